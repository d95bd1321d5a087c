#include "kq_fatnames.h"

#include "fat.h"

int kq_toCodePage936(const QString &qsText, QByteArray *pBytes)
{
    QByteArray bytes;
    bytes.reserve(qsText.size() * 2);
    for (int i = 0; i < qsText.size(); ++i) {
        const uint32_t unit = qsText.at(i).unicode();
        if (unit < 0x20)
            return i;
        const uint16_t code = unicode_to_oem(unit, CODE_PAGE_936);
        if (code == 0)
            return i;
        if (code > 0xFF)
            bytes.append(static_cast<char>(code >> 8));
        bytes.append(static_cast<char>(code & 0xFF));
    }
    *pBytes = bytes;
    return -1;
}

QString kq_codePointText(const QString &qsText, int i32Index)
{
    uint code = qsText.at(i32Index).unicode();
    if (qsText.at(i32Index).isHighSurrogate() && i32Index + 1 < qsText.size() &&
        qsText.at(i32Index + 1).isLowSurrogate())
        code = QChar::surrogateToUcs4(qsText.at(i32Index), qsText.at(i32Index + 1));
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
