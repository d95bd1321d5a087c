// The frame's output path and version banner.
#include "KQ_Console.h"

#include <QTextStream>
#include <cstdio>

namespace {

const int BANNER_WIDTH = 78;
const char kBannerPrefix[] = "*    ";

}  // namespace

void KQ_Console::showOutputMessage(QString qsMessage)
{
    // A fresh stream per message with the locale's codec; the text carries its
    // own line ends, and flushing at once lets progress lines appear as they come.
    QTextStream stream(stdout, QIODevice::ReadWrite);
    stream << qsMessage;
    stream.flush();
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
