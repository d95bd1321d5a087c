// The frame's output path and version banner.
#include "KQ_Console.h"

#include <QTextCodec>
#include <cstdio>

namespace {

const int BANNER_WIDTH = 78;
const char kBannerPrefix[] = "*    ";

}  // namespace

void KQ_Console::showOutputMessage(QString qsMessage)
{
    // The locale's codec without a byte-order mark, exactly what a text
    // stream on stdout writes, converted here without building and tearing
    // down a stream for every message. The text carries its own line ends,
    // and flushing at once lets progress lines appear as they come.
    QTextCodec::ConverterState state(QTextCodec::IgnoreHeader);
    const QByteArray bytes =
        QTextCodec::codecForLocale()->fromUnicode(qsMessage.constData(), qsMessage.size(), &state);
    std::fwrite(bytes.constData(), 1, static_cast<size_t>(bytes.size()), stdout);
    std::fflush(stdout);
}

void KQ_Console::sendOutputLineMessage(QString qsMessage)
{
    emit sendOutputMessage(qsMessage + "\n");
}

void KQ_Console::showVersionInfo(QString qsProductName, QString qsCopyRightText, QString qsProductDescription,
                                 QString qsDate, QString qsTime)
{
    const QString qsRule = QString(BANNER_WIDTH, QLatin1Char('*')) + "\n";
    const QString qsPrefix = QString::fromLatin1(kBannerPrefix);
    emit sendOutputMessage(qsRule);
    emit sendOutputMessage("*\n");
    emit sendOutputMessage(qsPrefix + qsProductName + "\n");
    if (!qsProductDescription.isEmpty())
        emit sendOutputMessage(qsPrefix + qsProductDescription + "\n");
    emit sendOutputMessage(QString("*    Built on %1 - %2\n").arg(qsDate, qsTime));
    emit sendOutputMessage(qsPrefix + qsCopyRightText + "\n");
    emit sendOutputMessage("*\n");
    emit sendOutputMessage(qsRule);
}
