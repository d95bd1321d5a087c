// Source files are read relative to a directory kept open between files. A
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
#include <cctype>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "kq_sourcefile.h"
#include "oracles.h"
#include "platform.h"
#include "scoped_temp_dir.h"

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
    const KQ_SourceDirectory directory(qsRoot);
    const QFileInfoList list = QDir(qsRoot).entryInfoList(QDir::Files | QDir::NoDotAndDotDot);
    ASSERT_EQ(static_cast<int>(sizeof STAMPS / sizeof STAMPS[0]) + 1, list.size());
    for (const QFileInfo &info : list) {
        SCOPED_TRACE(info.fileName().toStdString());
        QDateTime expected = info.lastModified();
        expected.setTimeSpec(Qt::UTC);
        qint64 time = 0;
        qint64 size = 0;
        directory.examine(info, &time, &size);
        EXPECT_EQ(expected.toMSecsSinceEpoch(), time);
        EXPECT_EQ(info.size(), size);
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

}  // namespace
