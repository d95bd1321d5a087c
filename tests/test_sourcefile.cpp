// Source files are read relative to a directory kept open between files, and
// ahead of the copy on a thread of their own. A
// sequence of opens that moves between directories must still read each
// file from its own directory, and only regular files are taken: a pipe or a
// directory standing where a file was listed is refused at once. Entry times
// read relative to their directory must be the times QDir's sort compares,
// in every zone, around daylight-saving changes and at the ends of the range
// the C library converts.
#include <gtest/gtest.h>

#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#endif

#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <algorithm>
#include <cctype>
#include <cstring>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "kq_sourcefile.h"
#include "kq_sourcereader.h"
#include "oracles.h"
#include "platform.h"
#include "scoped_temp_dir.h"
#include "tool_fixtures.h"

namespace {

struct OpenStep {
    const char *path;      // below the temporary directory
    const char *contents;  // nullptr: the open is refused
};

struct SourceCase {
    const char *name;
    std::vector<OpenStep> steps;
};

class SourceFiles : public ::testing::TestWithParam<SourceCase>
{
};

TEST_P(SourceFiles, ReadEachFileFromItsOwnDirectory)
{
    ScopedTempDir dir;
    const std::string &root = dir.path();
    for (const char *sub : {"/a", "/a/sub", "/b"})
        ASSERT_TRUE(std::filesystem::create_directory(root + sub));
    for (const char *file : {"/a/x", "/a/y", "/a/sub/x", "/b/x", "/top"})
        ASSERT_TRUE(oracle::write_file(root + file, std::string("data of ") + file));
    ASSERT_TRUE(platform::make_fifo(root + "/a/pipe"));

    KQ_SourceFile source;
    for (const OpenStep &step : GetParam().steps) {
        SCOPED_TRACE(step.path);
        const bool opened = source.openSource(QString::fromStdString(root + step.path));
        ASSERT_EQ(step.contents != nullptr, opened);
        if (!opened)
            continue;
        const std::string expected(step.contents);
        ASSERT_EQ(static_cast<qint64>(expected.size()), source.size());
        std::string read(expected.size() + 8, '\0');
        // Asking for more than the file holds gives exactly the file.
        const qint64 got = source.read(&read[0], static_cast<qint64>(read.size()));
        ASSERT_EQ(static_cast<qint64>(expected.size()), got);
        read.resize(static_cast<size_t>(got));
        EXPECT_EQ(expected, read);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Builder, SourceFiles,
    ::testing::Values(
        SourceCase{"SameNameInEveryDirectory",
                   {{"/a/x", "data of /a/x"},
                    {"/a/sub/x", "data of /a/sub/x"},
                    {"/a/y", "data of /a/y"},
                    {"/b/x", "data of /b/x"},
                    {"/a/x", "data of /a/x"},
                    {"/top", "data of /top"}}},
        SourceCase{"RefusedOpensLeaveTheNextOneRight",
                   {{"/a/pipe", nullptr},
                    {"/a/x", "data of /a/x"},
                    {"/a/sub", nullptr},
                    {"/a/missing", nullptr},
                    {"/missing/x", nullptr},
                    {"/a/y", "data of /a/y"}}}),
    [](const ::testing::TestParamInfo<SourceCase> &info) { return std::string(info.param.name); });

#ifdef _WIN32
TEST(EntryTimes, AreTheTimesQDirSortsBy)
{
    POSIX_ONLY("entry times are read relative to their directory only on POSIX; Windows takes QFileInfo's, "
               "the very times compared here");
}
#else
// Modification times, in seconds and nanoseconds since 1970 (UTC).
struct Stamp {
    const char *name;
    long long seconds;
    long nanoseconds;
};

const Stamp STAMPS[] = {
    {"summer", 1686830400, 123456789},          // 2023-06-15 12:00:00.123
    {"fall-back-first", 1699162200, 0},         // 2023-11-05 05:30 UTC: 01:30 EDT in New York
    {"fall-back-second", 1699165800, 999999999}, // an hour later: 01:30 EST again
    {"spring-forward", 1678606200, 500000000},  // 2023-03-12 07:30 UTC
    {"epoch", 0, 500000000},
    {"before-1970", -315619200, 0},             // 1960-01-01
    {"last-libc-second", 2145916799, 0},        // 2037-12-31 23:59:59
    {"after-2037", 2224965600, 0},              // 2040-07-04
};

class EntryTimes : public ::testing::TestWithParam<const char *>
{
protected:
    void TearDown() override
    {
        if (saved.empty())
            unsetenv("TZ");
        else
            setenv("TZ", saved.c_str(), 1);
        tzset();
    }
    std::string saved = std::getenv("TZ") ? std::getenv("TZ") : "";
};

TEST_P(EntryTimes, AreTheTimesQDirSortsBy)
{
    setenv("TZ", GetParam(), 1);
    tzset();
    ScopedTempDir dir;
    const std::string &root = dir.path();
    for (const Stamp &stamp : STAMPS) {
        const std::string path = root + "/" + stamp.name;
        ASSERT_TRUE(oracle::write_file(path, std::string(stamp.name)));
        const timespec times[2] = {{0, UTIME_OMIT}, {static_cast<time_t>(stamp.seconds), stamp.nanoseconds}};
        ASSERT_EQ(0, utimensat(AT_FDCWD, path.c_str(), times, 0));
    }
    // A link is examined as what it points to.
    ASSERT_EQ(0, symlink((root + "/summer").c_str(), (root + "/link").c_str()));

    const QString qsRoot = QString::fromStdString(root);
    QVector<KQ_SourceEntry> entries;
    QString qsUndecodable;
    ASSERT_TRUE(kq_listSourceDirectory(qsRoot, false, &entries, &qsUndecodable));
    EXPECT_TRUE(qsUndecodable.isEmpty());
    ASSERT_EQ(static_cast<int>(sizeof STAMPS / sizeof STAMPS[0]) + 1, entries.size());
    for (const KQ_SourceEntry &entry : entries) {
        SCOPED_TRACE(entry.qsName.toStdString());
        const QFileInfo info(qsRoot + QLatin1Char('/') + entry.qsName);
        QDateTime expected = info.lastModified();
        expected.setTimeSpec(Qt::UTC);
        EXPECT_EQ(expected.toMSecsSinceEpoch(), entry.i64SortTime);
        EXPECT_EQ(info.size(), entry.i64Size);
    }
}

INSTANTIATE_TEST_SUITE_P(Builder, EntryTimes,
                         ::testing::Values("UTC", "America/New_York", "Asia/Shanghai", "Australia/Lord_Howe",
                                           ":/etc/localtime"),
                         [](const ::testing::TestParamInfo<const char *> &info) {
                             std::string name;
                             for (const char *c = info.param; *c; ++c)
                                 name += std::isalnum(static_cast<unsigned char>(*c)) ? *c : '_';
                             return name;
                         });
#endif


// Files read ahead on the reader's thread must reach the copy whole and in
// order: larger than all of its buffers together, larger than a slot's own
// buffer, changed since the walk looked at them, gone, or replaced by a
// directory.
struct ReadAheadFile {
    const char *name;
    long long bytes;   // what the file holds when it is read; -1: nothing there, -2: a directory,
                       // -3: a pipe whose writer keeps it open and writes nothing (nothing there on Windows)
    long long listed;  // the size the walk found; -1: the walk did not examine it
};

struct ReadAheadCase {
    const char *name;
    std::vector<ReadAheadFile> files;
};

class ReadAhead : public ::testing::TestWithParam<ReadAheadCase>
{
};

constexpr long long PIECE = KQ_SourceReader::PIECE_BYTES;
constexpr long long RING = PIECE * KQ_SourceReader::RING_PIECES;

TEST_P(ReadAhead, DeliversEveryFileWholeAndInOrder)
{
    ScopedTempDir dir;
    const std::vector<ReadAheadFile> &files = GetParam().files;
    QVector<KQ_SourceReader::Job> jobs;
    std::vector<int> writers;
    for (size_t i = 0; i < files.size(); ++i) {
        const ReadAheadFile &file = files[i];
        const std::string path = dir.file(file.name);
        std::filesystem::create_directories(std::filesystem::path(path).parent_path());
        if (file.bytes == -3) {
#ifndef _WIN32
            ASSERT_EQ(0, ::mkfifo(path.c_str(), 0600));
            writers.push_back(::open(path.c_str(), O_RDWR | O_NONBLOCK));
            ASSERT_GE(writers.back(), 0);
#endif
        } else if (file.bytes == -2) {
            ASSERT_TRUE(std::filesystem::create_directory(path));
        } else if (file.bytes >= 0) {
            ASSERT_TRUE(oracle::write_file(path, fixture::pattern(static_cast<size_t>(file.bytes),
                                                                  static_cast<unsigned>(i + 1))));
        }
        KQ_SourceReader::Job job{QString::fromStdString(path), file.listed, 0, 0, false};
#ifndef _WIN32
        // The walk's look at the file, where the reader trusts one.
        struct stat status;
        job.bExamined = file.listed >= 0 && (file.bytes < 0 || ::stat(path.c_str(), &status) == 0);
        if (file.bytes >= 0 && job.bExamined) {
            job.i64Modified = status.st_mtim.tv_sec;
            job.i32Nanoseconds = static_cast<qint32>(status.st_mtim.tv_nsec);
        }
#endif
        jobs.append(job);
    }
    // Small files go in batches where the system takes them; every case is
    // read that way and one file at a time.
    for (const bool bBatches : {true, false}) {
    SCOPED_TRACE(bBatches ? "in batches" : "one at a time");
    KQ_SourceReader::setBatches(bBatches);
    KQ_SourceReader reader;
    // Twice: a reader runs once for every build attempt.
    for (int run = 0; run < 2; ++run) {
        reader.start(jobs);
        for (size_t i = 0; i < files.size(); ++i) {
            const ReadAheadFile &file = files[i];
            SCOPED_TRACE(file.name);
            ASSERT_EQ(file.bytes >= 0, reader.openNext());
            if (file.bytes < 0)
                continue;
            ASSERT_EQ(file.bytes, reader.size());
            const std::string expected = fixture::pattern(static_cast<size_t>(file.bytes), static_cast<unsigned>(i + 1));
            std::string got;
            for (long long remaining = file.bytes; remaining > 0;) {
                const uint32_t count = static_cast<uint32_t>(std::min(remaining, PIECE));
                const char *data = reader.nextPiece(count);
                ASSERT_NE(nullptr, data);
                got.append(data, count);
                remaining -= count;
            }
            EXPECT_TRUE(got == expected);
            EXPECT_FALSE(reader.changedSinceOpened());
            reader.closeFile();
        }
        // More than there were files: nothing, rather than a wait forever.
        EXPECT_FALSE(reader.openNext());
    }
    }
    KQ_SourceReader::setBatches(true);
#ifndef _WIN32
    for (const int i32Fd : writers)
        ::close(i32Fd);
#endif
}

// Small files of several folders, more than the ring holds, so that batches
// span folders and slots are filled again; one in the middle shrank since
// the walk, so that the files after it in its batch are read again.
std::vector<ReadAheadFile> smallFilesOfFolders()
{
    static const char *const names[] = {"d0/f0", "d0/f1", "d0/f2", "d1/f0", "d1/f1", "d1/f2", "d1/f3", "d1/f4", "d1/f5",
                                        "d2/f0", "d2/f1", "d2/f2", "d2/f3", "d3/f0", "d3/f1", "d3/f2", "d3/f3", "d3/f4",
                                        "d3/f5", "d3/f6", "d3/f7", "d3/f8", "d3/f9", "d4/f0", "d4/f1"};
    std::vector<ReadAheadFile> files;
    long long bytes = 1;
    for (const char *name : names) {
        files.push_back({name, bytes, bytes});
        bytes = bytes * 7 % 60001 + 1;
    }
    files[11].listed = files[11].bytes + 100;
    return files;
}

INSTANTIATE_TEST_SUITE_P(
    Builder, ReadAhead,
    ::testing::Values(
        ReadAheadCase{"LargerThanAllBuffers",
                      {{"a", 100, 100},
                       {"big", RING + PIECE + 12345, RING + PIECE + 12345},
                       {"empty", 0, 0},
                       {"piece", PIECE, PIECE},
                       {"between", 200000, 200000},
                       {"b", 5000, 5000}}},
        ReadAheadCase{"ChangedSinceTheWalk",
                      {{"shrunk", 10, 3000}, {"grown", 300000, 3000}, {"grown-past-a-piece", PIECE + 1, 3000},
                       {"same", 7, 7}, {"now-empty", 0, 5}}},
        ReadAheadCase{"GoneOrNoFile",
                      {{"gone", -1, 10}, {"a", 10, 10}, {"now-a-directory", -2, 10}, {"dir-listed-empty", -2, 0},
                       {"b", 20, -1}, {"gone-unexamined", -1, -1}, {"c", 30, 30}}},
        ReadAheadCase{"PipeWithAnIdleWriter", {{"a", 10, 10}, {"pipe", -3, 10}, {"b", 20, 20}}},
        ReadAheadCase{"SmallFilesOfSeveralFolders", smallFilesOfFolders()}),
    [](const ::testing::TestParamInfo<ReadAheadCase> &info) { return std::string(info.param.name); });

// A copy that ends halfway (a failed write) leaves files read ahead and not
// taken; stopping lets them go, and the next run reads from the start.
TEST(ReadAheadStop, HalfwayThenAgain)
{
    ScopedTempDir dir;
    QVector<KQ_SourceReader::Job> jobs;
    for (int i = 0; i < 20; ++i) {
        const std::string path = dir.file("f" + std::to_string(i));
        ASSERT_TRUE(oracle::write_file(path, fixture::pattern(PIECE * 2 + 1, static_cast<unsigned>(i + 1))));
        jobs.append(KQ_SourceReader::Job{QString::fromStdString(path), -1, 0, 0, false});
    }
    KQ_SourceReader reader;
    reader.start(jobs);
    ASSERT_TRUE(reader.openNext());
    ASSERT_NE(nullptr, reader.nextPiece(static_cast<uint32_t>(PIECE)));
    reader.stop();
    reader.start(jobs);
    for (int i = 0; i < 2; ++i) {
        ASSERT_TRUE(reader.openNext());
        const std::string expected = fixture::pattern(PIECE * 2 + 1, static_cast<unsigned>(i + 1));
        const char *data = reader.nextPiece(static_cast<uint32_t>(PIECE));
        ASSERT_NE(nullptr, data);
        EXPECT_EQ(0, memcmp(data, expected.data(), PIECE));
        data = reader.nextPiece(static_cast<uint32_t>(PIECE));
        ASSERT_NE(nullptr, data);
        EXPECT_EQ(0, memcmp(data, expected.data() + PIECE, PIECE));
        data = reader.nextPiece(1);
        ASSERT_NE(nullptr, data);
        EXPECT_EQ(expected.back(), data[0]);
        reader.closeFile();
    }
    // Destroyed while the thread waits for room.
}

}  // namespace
