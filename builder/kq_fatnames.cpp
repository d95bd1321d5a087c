#include "kq_fatnames.h"

#include <QStringList>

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

static QString segmentKey(QString qsSegment)
{
    int i32End = qsSegment.size();
    while (i32End > 0 && (qsSegment.at(i32End - 1) == QLatin1Char(' ') ||
                          qsSegment.at(i32End - 1) == QLatin1Char('.')))
        --i32End;
    qsSegment.truncate(i32End);
    for (int i = 0; i < qsSegment.size(); ++i)
        qsSegment[i] = QChar(static_cast<ushort>(unicode_upper(qsSegment.at(i).unicode())));
    return qsSegment;
}

QString kq_fatNameKey(const QString &qsImagePath)
{
    QStringList qslSegments = qsImagePath.split(QLatin1Char('/'));
    for (QString &qsSegment : qslSegments)
        qsSegment = segmentKey(qsSegment);
    return qslSegments.join(QLatin1Char('/'));
}
