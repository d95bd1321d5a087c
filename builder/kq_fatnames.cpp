/*
 * Checks and converts names before they are handed to the FAT code. The refusal checks scan UTF-16
 * units from the left and return the index of the first bad one or -1, so a caller can pass that
 * index to kq_codePointText for an error text. Nothing here keeps state, and the character tables
 * come from the engine's own functions.
 */
#include "kq_fatnames.h"

#include <cstring>

#include "fat.h"

int kq_labelUnstorableAt(const QString &qsLabel)
{
    for (int i = 0; i < qsLabel.size(); ++i) {
        const uint32_t unit = qsLabel.at(i).unicode();
        if (unit < 0x20 || short_name_code(unit) == 0)
            return i;
    }
    return -1;
}

bool kq_isRefusedInName(ushort unit)
{
    // Both slashes give false here, so a caller must test them itself, as kq_labelRefusedAt does.
    return unit != '/' && unit != '\\' && is_forbidden_in_name(unit);
}

int kq_labelRefusedAt(const QString &qsLabel)
{
    for (int i = 0; i < qsLabel.size(); ++i) {
        const ushort unit = qsLabel.at(i).unicode();
        // strchr narrows its argument to char: without the 0x80 bound, U+012B would become 0x2B
        // and be refused as "+".
        if (unit == '/' || unit == '\\' || kq_isRefusedInName(unit) ||
            (unit < 0x80 && std::strchr("+,.;=[]", unit) != nullptr))
            return i;
    }
    return -1;
}

int kq_labelBytes(const QString &qsLabel)
{
    int i32Bytes = 0;
    for (const QChar c : qsLabel)
        i32Bytes += short_name_code(c.unicode()) >= 0x100 ? 2 : 1;
    return i32Bytes;
}

int kq_toEngineText(const QString &qsText, QByteArray *pBytes)
{
    const int i32Bad = kq_engineTextRefusal(qsText);
    // On refusal *pBytes keeps its old content, so check the result first.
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
            // Steps over the low half, which would otherwise be refused as a lone surrogate.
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
    // Four digits are a minimum: D83D DE00 gives U+1F600.
    return QStringLiteral("U+%1").arg(code, 4, 16, QLatin1Char('0')).toUpper();
}

QString kq_fatNameKey(const QString &qsImagePath)
{
    // Segment by segment: trailing spaces and dots dropped (the engine drops
    // them too), every unit upper-cased the engine's way, "/" kept between.
    QString qsKey;
    qsKey.reserve(qsImagePath.size());
    const QChar *pUnits = qsImagePath.constData();
    const int i32Size = qsImagePath.size();
    int i32Start = 0;
    // Runs one past the end so that the last segment is closed too: "dir. /a.txt." gives
    // "DIR/A.TXT".
    for (int i = 0; i <= i32Size; ++i) {
        if (i < i32Size && pUnits[i] != QLatin1Char('/'))
            continue;
        int i32End = i;
        while (i32End > i32Start &&
               (pUnits[i32End - 1] == QLatin1Char(' ') || pUnits[i32End - 1] == QLatin1Char('.')))
            --i32End;
        for (int k = i32Start; k < i32End; ++k)
            qsKey.append(QChar(static_cast<ushort>(unicode_upper(pUnits[k].unicode()))));
        if (i < i32Size)
            qsKey.append(QLatin1Char('/'));
        i32Start = i + 1;
    }
    return qsKey;
}
