// Function trace: instrumented operations report entry and return, and each
// report becomes one line of a log file, written on the trace object's thread.
#ifndef KQ_TRACE_H
#define KQ_TRACE_H

#include <QFile>
#include <QMetaType>
#include <QObject>
#include <QString>
#include <QTime>
#include <cstdint>

// One report, copied from the reporting thread to the trace object's thread.
struct KQ_TRACE_ITEM
{
    int time = 0;      // milliseconds since the trace object was made
    int32_t tid = 0;   // system id of the reporting thread
    QString text;      // already indented
};
Q_DECLARE_METATYPE(KQ_TRACE_ITEM)

class KQ_TRACE : public QObject
{
    Q_OBJECT

public:
    explicit KQ_TRACE(QObject *parent = nullptr);
    ~KQ_TRACE() override;

    // Callers test this before building any trace text.
    bool isEnabled() const;
    void traceEnter(const QString &qsFunction);
    void traceReturn(const QString &qsResult);
    void postItem(const QString &qsText);
    // 0 on success, the file's error code otherwise.
    int openLog(const QString &qsFileName);

signals:
    void trace(KQ_TRACE_ITEM item);
    void sendErrorMessage(QString qsErrorMessage);

private slots:
    void handleTrace(KQ_TRACE_ITEM item);

private:
    QString indentation() const;

    QString fileName;
    QFile logFile;
    QTime startTime;
    bool enabled;
    int depth;
};

// The process-wide trace, created during static initialisation.
extern KQ_TRACE g_trace;

#endif
