// Source files are read relative to a directory kept open between files. A
// sequence of opens that moves between directories must still read each
// file from its own directory, and only regular files are taken: a pipe or a
// directory standing where a file was listed is refused at once.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <string>
#include <vector>

#include "kq_sourcefile.h"
#include "oracles.h"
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
    ASSERT_EQ(0, mkfifo((root + "/a/pipe").c_str(), 0644));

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

}  // namespace
