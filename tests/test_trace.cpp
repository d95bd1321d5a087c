// The trace log: line format, indentation, opening and failing to open the log,
// records from other threads, and the parser's hooks.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QStringList>
#include <thread>

#include "KQ_ARGSPARSE.h"
#include "KQ_TRACE.h"
#include "kq_platform.h"
#include "oracles.h"

namespace {

// Every test runs in a fresh current directory, where the log is created.
class TraceLog : public ::testing::Test
{
protected:
    // The old directory is saved before anything can fail, because TearDown runs even when an
    // assertion here ends the set-up, and it needs a path to go back to.
    void SetUp() override
    {
        qsPreviousDir = QDir::currentPath();
        qsDir = QString::fromStdString(oracle::make_temp_dir());
        ASSERT_FALSE(qsDir.isEmpty());
        ASSERT_TRUE(QDir::setCurrent(qsDir));
    }
    void TearDown() override
    {
        // Leave the directory before deleting it: some systems refuse to remove the current
        // directory of a running process.
        QDir::setCurrent(qsPreviousDir);
        QDir(qsDir).removeRecursively();
    }

    // A log that does not exist reads as empty, so a test that must prove there is no log asks
    // QFile::exists instead.
    QByteArray logBytes() const
    {
        QFile file(qsDir + "/trace_log.txt");
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }

    // The log's lines with the " tid:0x.. time:.." stamp checked and cut off.
    QStringList logTexts(int32_t tid = kq_current_thread_id()) const
    {
        // The id is converted to unsigned first, so a negative id is matched as eight hex digits
        // rather than with a minus sign.
        const QString qsStamp = QString(" tid:0x%1 time:-?\\d+$").arg(QString::number(uint32_t(tid), 16));
        const QRegularExpression stamp(qsStamp);
        QStringList qslTexts;
        const QString qsLog = QString::fromUtf8(logBytes());
        for (QString qsLine : qsLog.split("\r\n", Qt::SkipEmptyParts)) {
            // A line with a wrong stamp fails here but is still added with the stamp in place, so
            // the caller's comparison shows it in full.
            EXPECT_TRUE(stamp.match(qsLine).hasMatch()) << qsLine.toStdString();
            qslTexts.append(qsLine.remove(stamp));
        }
        return qslTexts;
    }

    QString qsPreviousDir;
    QString qsDir;
};

TEST_F(TraceLog, FirstRecordStartsFreshLogAndNestingIndents)
{
    // Text from an earlier run lies in the log beforehand. The pattern below is anchored at both
    // ends, so it matches only if the first record replaced that text instead of following it.
    ASSERT_TRUE(oracle::write_file((qsDir + "/trace_log.txt").toStdString(), "earlier run\r\n"));
    KQ_TRACE trace;
    EXPECT_FALSE(trace.isEnabled());

    trace.traceEnter("X");
    EXPECT_TRUE(trace.isEnabled());
    const QByteArray first = logBytes();
    const QString qsExpected =
        QString("^---> X function enter tid:0x%1 time:\\d+\r\n$").arg(QString::number(uint32_t(kq_current_thread_id()), 16));
    EXPECT_TRUE(QRegularExpression(qsExpected).match(QString::fromUtf8(first)).hasMatch()) << first.toStdString();

    trace.traceEnter("Y");
    trace.traceReturn("Y returns 1 in 10");
    trace.traceReturn("X returns in 20");
    // The first line has no tab, and each line written inside X has one. A return must step back
    // out before it is written, or "<---" would not line up with its "--->". traceEnter adds "
    // function enter" itself, while traceReturn writes its text as given.
    EXPECT_EQ(logTexts(), (QStringList{"---> X function enter", "\t---> Y function enter", "\t<--- Y returns 1 in 10",
                                       "<--- X returns in 20"}));
}

TEST_F(TraceLog, TextIsWrittenAsGivenInUtf8)
{
    KQ_TRACE trace;
    QStringList qslErrors;
    QObject::connect(&trace, &KQ_TRACE::sendErrorMessage, [&](const QString &qs) { qslErrors.append(qs); });
    // "%2" looks like a placeholder of QString::arg, so a log line put together with chained arg()
    // calls could swallow or replace it. The byte check after this also shows that no byte order
    // mark precedes the text.
    trace.postItem(QString::fromUtf8("目录 100%2 done"));
    EXPECT_EQ(logTexts(), QStringList{QString::fromUtf8("目录 100%2 done")});
    EXPECT_TRUE(logBytes().startsWith("\xe7\x9b\xae\xe5\xbd\x95 100%2"));
    EXPECT_TRUE(qslErrors.isEmpty()) << qslErrors.join("\n").toStdString();
}

TEST_F(TraceLog, LogThatCannotBeOpenedLeavesTracingOffAndIsRetried)
{
    // A directory that already has the log's name makes the open fail whatever rights the user
    // running the test has.
    ASSERT_TRUE(QDir(qsDir).mkdir("trace_log.txt"));
    KQ_TRACE trace;
    QStringList qslErrors;
    QObject::connect(&trace, &KQ_TRACE::sendErrorMessage, [&](const QString &qs) { qslErrors.append(qs); });

    trace.postItem("dropped");
    EXPECT_FALSE(trace.isEnabled());
    ASSERT_EQ(qslErrors.size(), 1);
    EXPECT_TRUE(qslErrors.first().startsWith(
        QString("KQ_TRACE module internal error: Failed to open log file - trace_log.txt, error code:%1, "
                "error message:")
            .arg(int(QFileDevice::OpenError))))
        << qslErrors.first().toStdString();
    // "error message:" is 14 characters long, so this asks for at least one character of system
    // text after it without fixing the wording, which differs between systems.
    EXPECT_GT(qslErrors.first().size(), qslErrors.first().indexOf("error message:") + 14);

    // With the obstacle gone, the same object must open the log on its next record. The comparison
    // is exact, so it also shows that "dropped" was discarded and not held back for later.
    ASSERT_TRUE(QDir(qsDir).rmdir("trace_log.txt"));
    trace.postItem("kept");
    EXPECT_TRUE(trace.isEnabled());
    EXPECT_EQ(logTexts(), QStringList{"kept"});
}

TEST_F(TraceLog, RecordFromWorkerThreadIsWrittenByMainLoopWithWorkerId)
{
    int argc = 1;
    // QCoreApplication keeps references to argc and argv, so these variables are declared before
    // it and outlive it.
    char name[] = "test_trace";
    char *argv[] = {name, nullptr};
    QCoreApplication app(argc, argv);
    KQ_TRACE trace;
    trace.postItem("main");

    // Written by the worker and read here only after join(), which orders the two accesses; no
    // atomic is needed.
    int32_t workerTid = 0;
    std::thread worker([&] {
        workerTid = kq_current_thread_id();
        trace.postItem("worker");
    });
    worker.join();
    EXPECT_EQ(logTexts(), QStringList{"main"});  // queued, not yet written

    // The worker's record waits in the main thread's event queue, and this call delivers it. The
    // stamp must still carry the id of the thread that posted the record, not of the one that
    // writes it.
    QCoreApplication::processEvents();
    // logTexts() checks all stamps against a single thread id, and this log holds two, so the
    // lines are split by hand.
    const QStringList qslLines = QString::fromUtf8(logBytes()).split("\r\n", Qt::SkipEmptyParts);
    ASSERT_EQ(qslLines.size(), 2);
    EXPECT_TRUE(qslLines[1].startsWith(QString("worker tid:0x%1 ").arg(QString::number(uint32_t(workerTid), 16))))
        << qslLines[1].toStdString();
    // Were both ids equal, the check of the worker's stamp would prove nothing.
    EXPECT_NE(workerTid, kq_current_thread_id());
}

// The parser reports to the global trace only once tracing is on; while it is
// off no log appears at all.
TEST_F(TraceLog, ParserHooksReportOnlyWhileTracingIsOn)
{
    // g_trace is shared by the whole process. This test relies on finding it off and has to leave
    // it off, or parsers in later tests would write logs of their own.
    ASSERT_FALSE(g_trace.isEnabled());
    {
        // The inner scope destroys the parser before the check for a log, so its destructor is
        // covered too.
        KQ_ARGSPARSE parser({"prog", "--a", "1"});
        QString qsValue;
        parser.getArgString("--a", &qsValue, "");
    }
    EXPECT_FALSE(QFile::exists(qsDir + "/trace_log.txt"));

    // A hook call made without the test opens the log and switches tracing on.
    g_trace.traceEnter("probe");
    // Pairs with the traceEnter before it and brings the nesting back to zero; otherwise the
    // parser's lines below would all be indented by one more tab.
    g_trace.traceReturn("probe");
    ASSERT_TRUE(g_trace.isEnabled());

    KQ_ARGSPARSE parser({"prog", "--a", "1", "--b"});
    parser.exists("--b");
    QString qsValue;
    parser.getArgString("--b", &qsValue, "");
    parser.getUnparsedArgs();

    // Durations change from run to run, so the number at the end of a line is replaced by N.
    // Return values come before " in " and are still compared.
    const QRegularExpression line(" in \\d+$");
    QStringList qslTexts = logTexts();
    for (QString &qsText : qslTexts)
        qsText.replace(line, " in N");
    // "--b" is the last word and has no value, hence -20, first from getArgStringList and then
    // passed on by getArgString. The parser is still alive when the log is read, so nothing about
    // its destruction can appear.
    EXPECT_EQ(qslTexts, (QStringList{
                            "---> probe function enter",
                            "<--- probe",
                            "---> KQ_ARGSPARSE::KQ_ARGSPARSE function enter",
                            "\t---> KQ_ARGSPARSE::parseArgs function enter",
                            "\t<--- KQ_ARGSPARSE::parseArgs returns in N",
                            "<--- KQ_ARGSPARSE::KQ_ARGSPARSE returns in N",
                            "---> KQ_ARGSPARSE::exists function enter",
                            "<--- KQ_ARGSPARSE::exists returns 1 in N",
                            "---> KQ_ARGSPARSE::getArgString function enter",
                            "\t---> KQ_ARGSPARSE::getArgStringList function enter",
                            "\t<--- KQ_ARGSPARSE::getArgStringList returns -20 in N",
                            "<--- KQ_ARGSPARSE::getArgString returns -20 in N",
                            "---> KQ_ARGSPARSE::getUnparsedArgs function enter",
                            "<--- KQ_ARGSPARSE::getUnparsedArgs returns var in N",
                        }));
    // A failed open switches tracing off again for whatever runs next.
    EXPECT_NE(g_trace.openLog(qsDir + "/missing/trace_log.txt"), 0);
    EXPECT_FALSE(g_trace.isEnabled());
}

}  // namespace
