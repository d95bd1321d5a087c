/*
 * Passes Qt strings to the engine as UTF-16 units or UTF-8 bytes and words its refusals. The name
 * and label checks hand over the string's own units, so an index the engine reports fits the
 * QString too. Conversion to bytes runs the refusal scan first.
 */
#include "kq_fatnames.h"

namespace {

// The pointer leads into qsText's own buffer, so it holds only while that string lives unchanged.
const uint16_t *unitsOf(const QString &qsText)
{
    return reinterpret_cast<const uint16_t *>(qsText.utf16());
}

}  // namespace

FatTextCheck kq_checkName(const QString &qsText, int i32Start, int i32Count)
{
    return fat_check_name(unitsOf(qsText) + i32Start, static_cast<uint32_t>(i32Count));
}

FatTextCheck kq_checkLabel(uint8_t u8Type, const QString &qsLabel)
{
    return fat_check_label(u8Type, unitsOf(qsLabel), static_cast<uint32_t>(qsLabel.size()));
}

bool kq_labelUnstorable(const FatTextCheck &check)
{
    switch (check.reason) {
    case FAT_TEXT_CONTROL:
    case FAT_TEXT_HALF:
    case FAT_TEXT_NO_CODE:
    case FAT_TEXT_UPPER_NO_CODE:
    case FAT_TEXT_TRAIL_BYTE:
        return true;
    default:
        return false;
    }
}

// On a refusal *pBytes keeps its old content.
int kq_toEngineText(const QString &qsText, QByteArray *pBytes)
{
    const int i32Bad = kq_engineTextRefusal(qsText);
    if (i32Bad < 0)
        *pBytes = qsText.toUtf8();
    return i32Bad;
}

int kq_engineTextRefusal(const QString &qsText)
{
    const int i32Size = qsText.size();
    for (int i = 0; i < i32Size; ++i) {
        const QChar unit = qsText.at(i);
        if (unit.unicode() < 0x20)
            return i;
        if (unit.isHighSurrogate() && i + 1 < i32Size && qsText.at(i + 1).isLowSurrogate()) {
            // Steps over the low half as well, which would otherwise be refused as standing alone.
            ++i;
            continue;
        }
        if (unit.isSurrogate())
            return i;
    }
    return -1;
}

QString kq_codePointText(const QString &qsText, int i32Index)
{
    uint code = qsText.at(i32Index).unicode();
    if (qsText.at(i32Index).isHighSurrogate() && i32Index + 1 < qsText.size() &&
        qsText.at(i32Index + 1).isLowSurrogate())
        code = QChar::surrogateToUcs4(qsText.at(i32Index), qsText.at(i32Index + 1));
    // Pads to at least four digits: 0x41 gives "U+0041", the pair D83D DE00 "U+1F600".
    return QStringLiteral("U+%1").arg(code, 4, 16, QLatin1Char('0')).toUpper();
}

QString kq_fatNameKey(const QString &qsImagePath)
{
    // Segment by segment, the engine's key of each name, "/" kept between.
    const int i32Size = qsImagePath.size();
    // Trimming and unit-by-unit upper-casing never lengthen a segment, so the path's own size is
    // room enough.
    QString qsKey(i32Size, Qt::Uninitialized);
    const uint16_t *pUnits = unitsOf(qsImagePath);
    uint16_t *pKey = reinterpret_cast<uint16_t *>(qsKey.data());
    int i32Length = 0;
    int i32Start = 0;
    // Runs one past the end to flush the last segment, which no "/" follows: "/a./B " becomes
    // "/A/B", cut from 6 units to 4.
    for (int i = 0; i <= i32Size; ++i) {
        if (i < i32Size && pUnits[i] != '/')
            continue;
        i32Length += static_cast<int>(fat_name_key(pUnits + i32Start, static_cast<uint32_t>(i - i32Start),
                                                   pKey + i32Length));
        if (i < i32Size)
            pKey[i32Length++] = '/';
        i32Start = i + 1;
    }
    qsKey.truncate(i32Length);
    return qsKey;
}
