#include "KQ_TRACE.h"

#include "kq_platform.h"

KQ_TRACE g_trace;

namespace {

int msecsOfDay(const QTime &time)
{
    return time.isValid() ? time.msecsSinceStartOfDay() : 0;
}

}  // namespace

KQ_TRACE::KQ_TRACE(QObject *parent)
    : QObject(parent),
      fileName(QStringLiteral("trace_log.txt")),
      startTime(QTime::currentTime()),
      enabled(false),
      depth(0)
{
    // Records from other threads travel through a queued connection, which
    // needs the type registered by name.
    qRegisterMetaType<KQ_TRACE_ITEM>("KQ_TRACE_ITEM");
    connect(this, &KQ_TRACE::trace, this, &KQ_TRACE::handleTrace);
}

KQ_TRACE::~KQ_TRACE()
{
    if (logFile.isOpen())
        logFile.close();
}

bool KQ_TRACE::isEnabled() const
{
    return enabled;
}

QString KQ_TRACE::indentation() const
{
    return depth > 0 ? QString(depth, QLatin1Char('\t')) : QString();
}

void KQ_TRACE::traceEnter(const QString &qsFunction)
{
    const QString qsIndent = indentation();
    ++depth;
    postItem(qsIndent + QStringLiteral("---> %1 function enter").arg(qsFunction));
}

void KQ_TRACE::traceReturn(const QString &qsResult)
{
    --depth;
    postItem(indentation() + QStringLiteral("<--- %1").arg(qsResult));
}

void KQ_TRACE::postItem(const QString &qsText)
{
    KQ_TRACE_ITEM item;
    // Not wrapped at midnight: a run that crosses it reports negative times.
    item.time = msecsOfDay(QTime::currentTime()) - msecsOfDay(startTime);
    item.tid = kq_current_thread_id();
    item.text = qsText;
    emit trace(item);
}

void KQ_TRACE::handleTrace(KQ_TRACE_ITEM item)
{
    if (!logFile.isOpen() && openLog(fileName) != 0)
        return;
    // One multi-argument fill, so that a "%" in the traced text stays as it is.
    const QString qsLine = QStringLiteral("%1 tid:0x%2 time:%3\r\n")
                               .arg(item.text, QString::number(static_cast<uint32_t>(item.tid), 16),
                                    QString::number(item.time));
    const QByteArray line = qsLine.toUtf8();
    const qint64 written = logFile.write(line);
    if (written != line.size()) {
        emit sendErrorMessage(
            QStringLiteral("KQ_TRACE module internal error: Failed to write trace log - %1, [%2!=%3]")
                .arg(qsLine, QString::number(written), QString::number(line.size())));
    }
    logFile.flush();
}

int KQ_TRACE::openLog(const QString &qsFileName)
{
    if (logFile.isOpen())
        logFile.close();
    logFile.setFileName(qsFileName);
    // Each run starts a fresh log; append mode keeps every write at the end.
    if (logFile.open(QIODevice::Append | QIODevice::Truncate)) {
        enabled = true;
        return 0;
    }
    enabled = false;
    const int code = static_cast<int>(logFile.error());
    emit sendErrorMessage(
        QStringLiteral("KQ_TRACE module internal error: Failed to open log file - %1, error code:%2, error message:%3")
            .arg(qsFileName, QString::number(code), logFile.errorString()));
    return code;
}
