// Partition types by name, GUID or MBR byte.
#include "kq_partitions.h"

#include <QCoreApplication>

#include "disklabel.h"

namespace {

class KQ_PartitionText
{
    // Gives the static functions below a tr() of their own, under the context kq_fatfs.
    Q_DECLARE_TR_FUNCTIONS(kq_fatfs)
public:
    static QString unknown(const QString &qsText)
    {
        // Both values go in by one arg() call, so a "%2" within the user's own text is shown as
        // typed and not replaced by the list.
        return tr("\"%1\" is no partition type: give one of %2, a GPT type GUID "
                  "(0FC63DAF-8483-4772-8E79-3D69D8477DE4) or an MBR type in hex (0x83)")
            .arg(qsText, kq_partitionTypeNames().join(QStringLiteral(", ")));
    }
    static QString unused(const QString &qsText)
    {
        return tr("\"%1\" is the type of an unused entry, which readers skip").arg(qsText);
    }
};

// False for empty text, so that a bare "0x" is refused as unknown.
bool isHexDigits(const QString &qsText)
{
    if (qsText.isEmpty())
        return false;
    for (const QChar c : qsText) {
        const QChar lower = c.toLower();
        if (!(c >= QLatin1Char('0') && c <= QLatin1Char('9')) && !(lower >= QLatin1Char('a') && lower <= QLatin1Char('f')))
            return false;
    }
    return true;
}

}  // namespace

QStringList kq_partitionTypeNames()
{
    QStringList qslNames;
    for (uint32_t i = 0; i < disk_type_count; ++i)
        qslNames << QString::fromLatin1(disk_types[i].name);
    return qslNames;
}

// Tries a name first, then a GUID, then a hex byte; *pType is written only on success, *pqsReason
// only on failure.
bool kq_partitionType(const QString &qsText, KQ_PartitionType *pType, QString *pqsReason)
{
    KQ_PartitionType type;
    const QByteArray baText = qsText.toUtf8();
    if (const DiskType *pNamed = disk_type_by_name(baText.constData())) {
        // The length is given because a GUID may hold zero bytes.
        type.baGuid = QByteArray(reinterpret_cast<const char *>(pNamed->guid), 16);
        type.u8Mbr = pNamed->mbr_type;
        const QLatin1String name(pNamed->name);
        // Compares the table's spelling, not the text as typed.
        type.bEsp = name == QLatin1String("esp");
        type.bTypedByVolume = type.bEsp || name == QLatin1String("msdata") || name == QLatin1String("data");
        *pType = type;
        return true;
    }
    uint8_t guid[16];
    if (disk_parse_guid(baText.constData(), guid)) {
        type.baGuid = QByteArray(reinterpret_cast<const char *>(guid), 16);
        if (type.baGuid == QByteArray(16, '\0')) {
            *pqsReason = KQ_PartitionText::unused(qsText);
            return false;
        }
        *pType = type;
        return true;
    }
    // One byte, with or without "0x": an MBR type as fdisk lists them.
    const QString qsDigits = qsText.startsWith(QLatin1String("0x"), Qt::CaseInsensitive) ? qsText.mid(2) : qsText;
    // Must come before toUInt, which gives 0 for text like "zz" and would have it reported as
    // unused. Two digits at most keep the value within a byte: "0x83" becomes "83", then 131,
    // while "0x083" is refused.
    if (!isHexDigits(qsDigits) || qsDigits.size() > 2) {
        *pqsReason = KQ_PartitionText::unknown(qsText);
        return false;
    }
    type.u8Mbr = static_cast<uint8_t>(qsDigits.toUInt(nullptr, 16));
    // Reached by "0", "00" and "0x0" alike.
    if (type.u8Mbr == 0) {
        *pqsReason = KQ_PartitionText::unused(qsText);
        return false;
    }
    *pType = type;
    return true;
}
