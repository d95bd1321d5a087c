// What a run of the program does to its output path: a build that fails or is
// interrupted leaves whatever was there byte for byte and no file of its own;
// a source is never overwritten by the image; two builds into one path leave
// one whole image.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QProcess>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "oracles.h"
#include "platform.h"
#include "scoped_temp_dir.h"
#include "tool_fixtures.h"

#ifndef _WIN32
#include <fcntl.h>
#include <unistd.h>
#endif

namespace fs = std::filesystem;

namespace {

const std::string SUCCESS = "Successfully generated FAT file system data.\n";

std::string replaceAll(std::string text, const std::string &from, const std::string &to)
{
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

std::set<std::string> entriesOf(const std::string &directory)
{
    std::set<std::string> names;
    for (const fs::directory_entry &entry : fs::directory_iterator(fs::u8path(directory)))
        names.insert(entry.path().filename().u8string());
    return names;
}

// A started program whose output can be read as it comes.
using Child = std::unique_ptr<QProcess>;

Child start(const std::vector<std::string> &arguments)
{
    Child child(new QProcess);
    QStringList qslArguments;
    for (const std::string &argument : arguments)
        qslArguments << QString::fromStdString(argument);
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert("LC_ALL", "C.UTF-8");
    child->setProcessEnvironment(environment);
    child->setProcessChannelMode(QProcess::MergedChannels);
    child->setStandardInputFile(QProcess::nullDevice());
    child->start(FATIMAGE_BINARY, qslArguments);
    child->waitForStarted(-1);
    return child;
}

// Reads the child's output until it holds text (true) or ends (false); an
// empty text reads to the end.
bool readUntil(const Child &child, const std::string &text, std::string *output)
{
    while (text.empty() || output->find(text) == std::string::npos) {
        if (!child->waitForReadyRead(-1))
            return false;
        output->append(platform::from_console(child->readAll().toStdString()));
    }
    return true;
}

// Waits for the child's end; its exit status, or -1 when a signal ended it.
int finish(const Child &child, std::string *output)
{
    readUntil(child, std::string(), output);
    child->waitForFinished(-1);
    output->append(platform::from_console(child->readAll().toStdString()));
    return child->exitStatus() == QProcess::NormalExit ? child->exitCode() : -1;
}

class Output : public ::testing::Test
{
protected:
    int run(const std::string &args, std::string *output)
    {
        platform::RunOptions options;
        options.directory = dir.path();
        options.environment = {"LC_ALL=C.UTF-8"};
        const platform::ProgramRun run =
            platform::run_program(FATIMAGE_BINARY, platform::words(expand(args)), options);
        *output = platform::from_console(run.output);
        return run.status;
    }
    std::string expand(const std::string &text) const
    {
        return replaceAll(text, "$D", dir.path());
    }
    // A good image at out/disk.img, built from the tree good/.
    void buildPreviousImage()
    {
        fixture::make_tree(dir.path(), {{"out/"}, {"good/kept.txt", "the image before\n"}, {"good/sub/x.bin", "x"}});
        std::string output;
        ASSERT_EQ(0, run("--silent 1 --fat-dir $D/good --output $D/out/disk.img", &output)) << output;
        previous = oracle::read_file(image());
        ASSERT_FALSE(previous.empty());
    }
    std::string image() const
    {
        return dir.file("out/disk.img");
    }
    void expectPreviousImageKept() const
    {
        EXPECT_TRUE(oracle::read_file(image()) == previous) << "the image before the run was changed";
        EXPECT_EQ(entriesOf(dir.file("out")), std::set<std::string>({"disk.img"}));
    }

    ScopedTempDir dir;
    std::vector<uint8_t> previous;
};

// Builds that end in an error, each after the output was begun.
struct FailedBuild {
    const char *name;
    std::string args;
    int exit;
};

class FailedBuilds : public Output, public ::testing::WithParamInterface<FailedBuild>
{
};

TEST_P(FailedBuilds, LeaveThePreviousImageAsItWas)
{
    buildPreviousImage();
    fixture::make_tree(dir.path(), {{"src/f.txt", "data"},
                                    {"src/big.bin", fixture::pattern(100000)},
                                    {"p/Notes.txt", "1"},
                                    {"q/NOTES.TXT", "2"}});
    std::string output;
    EXPECT_EQ(GetParam().exit, run(GetParam().args + " --output $D/out/disk.img", &output)) << output;
    EXPECT_EQ(std::string::npos, output.find(SUCCESS)) << output;
    expectPreviousImageKept();
}

INSTANTIATE_TEST_SUITE_P(
    E2E, FailedBuilds,
    ::testing::Values(FailedBuild{"LabelRefused", "--fat-dir $D/src --volume-name TWELVE_CHARS", 6},
                      FailedBuild{"SizeTooSmall", "--fat-dir $D/src --size 512", 14},
                      FailedBuild{"FilesDoNotFit", "--fat-dir $D/src --size 64K", 7},
                      FailedBuild{"NamesDifferingOnlyInCase", "--files $D/p/Notes.txt $D/q/NOTES.TXT", platform::exit_status(-1)},
                      FailedBuild{"MissingSource", "--files $D/src/f.txt $D/src/nope", platform::exit_status(-1)}),
    [](const ::testing::TestParamInfo<FailedBuild> &info) { return std::string(info.param.name); });

// A signal no program can catch: the build ends where it stands, with no
// chance to remove anything.
constexpr int SIGNAL_KILL = 9;

// Whether the system makes files without a name in directory. Only there does
// a build ended outright leave nothing; elsewhere (a file system without
// them) it leaves a hidden file for the next build to remove.
bool makesUnnamedFiles(const std::string &directory)
{
#ifdef O_TMPFILE
    const int fd = ::open(directory.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd >= 0)
        ::close(fd);
    return fd >= 0;
#else
    static_cast<void>(directory);
    return false;
#endif
}

struct Interruption {
    const char *name;
    int signal;
    int exit;  // -1: ended by the signal itself
};

class Interruptions : public Output, public ::testing::WithParamInterface<Interruption>
{
};

TEST_P(Interruptions, LeaveThePreviousImageAndNoFileOfTheirOwn)
{
    buildPreviousImage();
    // Sparse: reading it costs nothing, writing it into the image takes a while.
    fixture::make_tree(dir.path(), {{"src/small.txt", "s"}, {"src/huge.bin", ""}});
    platform::resize_sparse(dir.file("src/huge.bin"), 256u << 20);
    POSIX_ONLY("ends the program with POSIX signals");
    if (GetParam().signal == SIGNAL_KILL && !makesUnnamedFiles(dir.file("out")))
        GTEST_SKIP() << "the output's file system makes no unnamed files: a kill leaves a file behind";
    const Child child = start({"--type", "FAT32", "--fat-dir", dir.file("src"), "--output", image()});
    // The number is taken once, while the program is known to run: QProcess
    // says 0 for one that has ended, and a signal sent to 0 would reach every
    // process of the group, the test runner included.
    const long long pid = child->processId();
    ASSERT_GT(pid, 0);
    std::string output;
    // The data of the large file is being written when its line appears.
    const bool underWay = readUntil(child, "/huge.bin ...", &output);
    if (!underWay || child->state() != QProcess::Running) {
        finish(child, &output);
        FAIL() << "the program ended before it could be interrupted:\n" << output;
    }
    ASSERT_TRUE(platform::send_signal(pid, GetParam().signal)) << output;
    const int exit = finish(child, &output);
    EXPECT_EQ(GetParam().exit, exit) << output;
    EXPECT_EQ(std::string::npos, output.find(SUCCESS)) << output;
    expectPreviousImageKept();
}

INSTANTIATE_TEST_SUITE_P(E2E, Interruptions,
                         ::testing::Values(Interruption{"Interrupt", platform::SIGNAL_INTERRUPT,
                                                        128 + platform::SIGNAL_INTERRUPT},
                                           Interruption{"Terminate", platform::SIGNAL_TERMINATE,
                                                        128 + platform::SIGNAL_TERMINATE},
                                           Interruption{"HangUp", platform::SIGNAL_HANG_UP,
                                                        128 + platform::SIGNAL_HANG_UP},
                                           Interruption{"Kill", SIGNAL_KILL, -1}),
                         [](const ::testing::TestParamInfo<Interruption> &info) {
                             return std::string(info.param.name);
                         });

// Hidden files like those a build ended outright leaves where it cannot make
// its image without a name: a later build into the same output removes the
// ones of processes that have ended, and nothing else.
TEST_F(Output, LaterBuildRemovesTheTemporaryFilesOfEndedProcesses)
{
    POSIX_ONLY("finds the number of an ended process with kill(pid, 0)");
    const long long self = QCoreApplication::applicationPid();
    long long ended = self - 1;
    while (ended > 1 && (platform::send_signal(ended, 0) || errno != ESRCH))
        --ended;
    ASSERT_GT(ended, 1);
    const std::string gone = std::to_string(ended);
    const std::string alive = std::to_string(self);
    struct Left {
        std::string name;
        bool removed;
    };
    const std::vector<Left> left = {
        {".disk.img." + gone + "-0", true},
        {".disk.img." + gone + "-17", true},
        {".disk.img." + alive + "-0", false},      // a process that still runs
        {".other.img." + gone + "-0", false},      // another output's
        {".disk.img.gz." + gone + "-0", false},    // the output disk.img.gz's
        {"disk.img." + gone + "-0", false},
        {".disk.img." + gone, false},
        {".disk.img." + gone + "-", false},
        {".disk.img." + gone + "-0.part", false},
        {".disk.img.+" + gone + "-0", false},
        {".disk.img.0" + gone + "-0", false},
    };
    fixture::make_tree(dir.path(), {{"out/"}, {"src/f.txt", "f"}});
    std::set<std::string> kept = {"disk.img"};
    for (const Left &file : left) {
        ASSERT_TRUE(oracle::write_file(dir.file("out/" + file.name), std::string("left behind")));
        if (!file.removed)
            kept.insert(file.name);
    }
    std::string output;
    ASSERT_EQ(0, run("--silent 1 --fat-dir $D/src --output $D/out/disk.img", &output)) << output;
    EXPECT_EQ(entriesOf(dir.file("out")), kept);
}

TEST_F(Output, ConcurrentBuildsLeaveOneWholeImage)
{
    NEEDS_LINUX_ORACLES();
    std::vector<fixture::Node> first, second;
    for (int i = 0; i < 40; ++i) {
        first.push_back({"a/first " + std::to_string(i) + ".bin", fixture::pattern(static_cast<size_t>(50000 + i), static_cast<unsigned>(1 + i))});
        second.push_back({"b/second " + std::to_string(i) + ".dat", fixture::pattern(static_cast<size_t>(60000 + i), static_cast<unsigned>(100 + i))});
    }
    fixture::make_tree(dir.path(), first);
    fixture::make_tree(dir.path(), second);
    fs::create_directory(dir.file("out"));
    const Child a = start({"--lfn", "--silent", "1", "--fat-dir", dir.file("a"), "--output", image()});
    const Child b = start({"--lfn", "--silent", "1", "--fat-dir", dir.file("b"), "--output", image()});
    std::string outputA, outputB;
    EXPECT_EQ(0, finish(a, &outputA)) << outputA;
    EXPECT_EQ(0, finish(b, &outputB)) << outputB;

    EXPECT_EQ(entriesOf(dir.file("out")), std::set<std::string>({"disk.img"}));
    std::string report;
    EXPECT_TRUE(oracle::fsck_fat(image(), &report)) << report;
    ASSERT_TRUE(oracle::mtools_extract(image(), dir.file("extracted"), &report)) << report;
    const bool isA = oracle::trees_equal(dir.file("a"), dir.file("extracted"));
    const bool isB = oracle::trees_equal(dir.file("b"), dir.file("extracted"));
    EXPECT_TRUE(isA || isB) << "the image holds neither tree whole";
}

// The output named as a source: by its own name or through a link.
struct SourceOutput {
    const char *name;
    const char *source;
};

class OutputAsSource : public Output, public ::testing::WithParamInterface<SourceOutput>
{
};

TEST_P(OutputAsSource, IsRefusedBeforeAnythingIsTouched)
{
    const std::string data = fixture::pattern(3000, 5);
    fixture::make_tree(dir.path(), {{"v.dat", data}, {"other.txt", "o"}});
    const std::string source = GetParam().source;
    fs::create_hard_link(dir.file("v.dat"), dir.file("hard.dat"));
    if (source == "$D/soft.dat") {
        POSIX_ONLY(REASON_SYMLINKS);
        fs::create_symlink(dir.file("v.dat"), dir.file("soft.dat"));
    }
    const std::set<std::string> before = entriesOf(dir.path());
    std::string output;
    EXPECT_EQ(platform::exit_status(-1), run("--files $D/other.txt " + source + " --output v.dat", &output));
    EXPECT_EQ(output, expand("ERROR: The output file \"v.dat\" is also a source file (\"" + source +
                             "\"); choose another output file.\n"));
    EXPECT_TRUE(oracle::read_file(dir.file("v.dat")) == std::vector<uint8_t>(data.begin(), data.end()));
    EXPECT_EQ(entriesOf(dir.path()), before);
}

INSTANTIATE_TEST_SUITE_P(E2E, OutputAsSource,
                         ::testing::Values(SourceOutput{"SameName", "v.dat"},
                                           SourceOutput{"HardLink", "$D/hard.dat"},
                                           SourceOutput{"SymbolicLink", "$D/soft.dat"}),
                         [](const ::testing::TestParamInfo<SourceOutput> &info) {
                             return std::string(info.param.name);
                         });

// An output that is a hard link of a source inside the tree: the image takes
// the output's name, the source keeps its bytes and is copied as they were.
TEST_F(Output, HardLinkOfASourceKeepsItsBytes)
{
    NEEDS_LINUX_ORACLES();
    const std::string data = fixture::pattern(5000, 6);
    fixture::make_tree(dir.path(), {{"src/data.bin", data}, {"src/note.txt", "n"}});
    fs::create_hard_link(dir.file("src/data.bin"), dir.file("linked.img"));
    std::string output;
    ASSERT_EQ(0, run("--silent 1 --fat-dir $D/src --output $D/linked.img", &output)) << output;
    EXPECT_TRUE(oracle::read_file(dir.file("src/data.bin")) == std::vector<uint8_t>(data.begin(), data.end()));
    std::string report;
    EXPECT_TRUE(oracle::fsck_fat(dir.file("linked.img"), &report)) << report;
    ASSERT_TRUE(oracle::mtools_extract(dir.file("linked.img"), dir.file("extracted"), &report)) << report;
    EXPECT_TRUE(oracle::trees_equal(dir.file("src"), dir.file("extracted"), &report)) << report;
}

// A symbolic link as the output: the file it points to gets the image, the
// link stays a link.
TEST_F(Output, SymbolicLinkOutputReplacesTheFileItNames)
{
    POSIX_ONLY(REASON_SYMLINKS);
    fixture::make_tree(dir.path(), {{"src/f.txt", "f"}, {"images/real.img", "old"}});
    fs::create_symlink("images/real.img", dir.file("link.img"));
    std::string output;
    ASSERT_EQ(0, run("--silent 1 --fat-dir $D/src --output link.img", &output)) << output;
    EXPECT_TRUE(fs::is_symlink(dir.file("link.img")));
    EXPECT_EQ(entriesOf(dir.file("images")), std::set<std::string>({"real.img"}));
    std::string report;
    EXPECT_TRUE(oracle::fsck_fat(dir.file("images/real.img"), &report)) << report;
}

// A name the system's encoding cannot read would be missing from the image
// without a word; the run names it with its bytes and ends.
struct UndecodableCase {
    const char *name;
    std::string args;
    std::string output;
};

class UndecodableNames : public Output, public ::testing::WithParamInterface<UndecodableCase>
{
};

TEST_P(UndecodableNames, AreRefusedByName)
{
    POSIX_ONLY("Windows file names are UTF-16 text: none holds bytes the system cannot read");
    fixture::make_tree(dir.path(), {{"top/ok.txt", "ok"},
                                    {"top/caf\xe9.txt", "latin-1"},
                                    {"tree/a/ok.txt", "ok"},
                                    {"tree/a/sub\xff/inner.txt", "below"}});
    std::string output;
    EXPECT_EQ(platform::exit_status(-1), run("--silent 1 " + GetParam().args + " --output $D/o.img", &output));
    EXPECT_EQ(output, expand(GetParam().output));
}

const std::string UNREADABLE = "ERROR: The name of \"$D/%s\" cannot be read in the system's encoding; it cannot "
                               "be copied into the image.\n";

INSTANTIATE_TEST_SUITE_P(
    E2E, UndecodableNames,
    ::testing::Values(UndecodableCase{"InTheSourceDirectory", "--fat-dir $D/top",
                                      replaceAll(UNREADABLE, "%s", "top/caf\\xE9.txt")},
                      UndecodableCase{"FolderBelow", "--fat-dir $D/tree",
                                      replaceAll(UNREADABLE, "%s", "tree/a/sub\\xFF") + "ret = 6\n"},
                      UndecodableCase{"InAGivenDirectory", "--files $D/top",
                                      replaceAll(UNREADABLE, "%s", "top/caf\\xE9.txt") + "ret = 6\n"}),
    [](const ::testing::TestParamInfo<UndecodableCase> &info) { return std::string(info.param.name); });

// The FAT type of an image, as every reader decides it: by its cluster count.
std::string fatType(const std::string &image)
{
    const std::vector<uint8_t> b = oracle::read_file(image);
    if (b.size() < 512)
        return std::string();
    auto u16 = [&b](size_t at) { return static_cast<uint32_t>(b[at] | (b[at + 1] << 8)); };
    auto u32 = [&u16](size_t at) { return u16(at) | (u16(at + 2) << 16); };
    const uint32_t total = u16(19) != 0 ? u16(19) : u32(32);
    const uint32_t fatSize = u16(22) != 0 ? u16(22) : u32(36);
    const uint32_t rootSectors = (u16(17) * 32 + 511) / 512;
    const uint32_t clusters = (total - u16(14) - b[16] * fatSize - rootSectors) / b[13];
    return clusters < 4085 ? "FAT12" : clusters < 65525 ? "FAT16" : "FAT32";
}

struct TypeCase {
    const char *name;
    const char *type;
    std::string built;
    std::string warning;
};

class TypeTexts : public Output, public ::testing::WithParamInterface<TypeCase>
{
};

TEST_P(TypeTexts, AreReadInAnyLetterCase)
{
    fixture::make_tree(dir.path(), {{"src/f.txt", "f"}});
    std::string output;
    EXPECT_EQ(0, run(std::string("--silent 1 --fat-dir $D/src --output $D/o.img --type ") + GetParam().type, &output));
    EXPECT_EQ(output, GetParam().warning + SUCCESS);
    EXPECT_EQ(fatType(dir.file("o.img")), GetParam().built);
}

INSTANTIATE_TEST_SUITE_P(
    E2E, TypeTexts,
    ::testing::Values(TypeCase{"Fat32", "fat32", "FAT32", ""}, TypeCase{"Fat16", "Fat16", "FAT16", ""},
                      TypeCase{"Auto", "auto", "FAT12", ""},
                      TypeCase{"Unknown", "FAT64", "FAT12",
                               "WARNING: Unknown FAT type FAT64; the type is chosen automatically.\n"}),
    [](const ::testing::TestParamInfo<TypeCase> &info) { return std::string(info.param.name); });

// A volume of a given size that runs out of clusters while a directory is
// made: the result says so and names the option that helps.
struct FullVolume {
    const char *name;
    const char *args;
};

class FullVolumes : public Output, public ::testing::WithParamInterface<FullVolume>
{
};

TEST_P(FullVolumes, SayTheVolumeIsFull)
{
    std::vector<fixture::Node> nodes = {{"big/a.bin", ""}};
    for (int i = 0; i < 120; ++i)
        nodes.push_back({"dirs/d" + std::to_string(i) + "/"});
    fixture::make_tree(dir.path(), nodes);
    // Leaves ten free clusters on a 64 MiB FAT32 volume.
    platform::resize_sparse(dir.file("big/a.bin"), (130014 - 10) * 512);
    std::string output;
    EXPECT_EQ(7, run(std::string("--silent 1 --output $D/o.img ") + GetParam().args, &output));
    // First the directory that found no room (which one depends on the
    // listing's order of equal times), then the result and the advice.
    const std::string made = "ERROR: Failed to create directory /";
    const std::string result = "ERROR: Failed to generate FAT image file: the volume is full.\n"
                               "Please use the \"--size\" parameter to set a larger capacity.\n";
    EXPECT_EQ(output.rfind(made, 0), 0u) << output;
    EXPECT_EQ(std::count(output.begin(), output.end(), '\n'), 3) << output;
    EXPECT_TRUE(output.size() > result.size() && output.compare(output.size() - result.size(), result.size(), result) == 0)
        << output;
}

INSTANTIATE_TEST_SUITE_P(
    E2E, FullVolumes,
    ::testing::Values(FullVolume{"Fat32", "--type FAT32 --size 64M --files $D/big/a.bin $D/dirs"},
                      FullVolume{"Fat12", "--size 64K --fat-dir $D/dirs"}),
    [](const ::testing::TestParamInfo<FullVolume> &info) { return std::string(info.param.name); });

struct FullDirectory {
    const char *name;
    const char *folder;   // where the names go, "" for the top of the tree
    const char *args;
    const char *named;    // the folder the error names
};

class FullDirectories : public Output, public ::testing::WithParamInterface<FullDirectory>
{
};

// 13,200 names of five entries each are more than the 65,536 entries of one
// FAT directory: the error names the folder, and no larger volume is tried.
TEST_P(FullDirectories, NameTheFolderThatIsFull)
{
    std::vector<fixture::Node> nodes;
    for (int i = 0; i < 13200; ++i)
        nodes.push_back({std::string("src/") + GetParam().folder + "Long file name number " + std::to_string(10000 + i) +
                         " of the test set.txt"});
    fixture::make_tree(dir.path(), nodes);
    std::string output;
    EXPECT_EQ(7, run(std::string("--silent 1 --lfn --fat-dir $D/src --output $D/o.img ") + GetParam().args, &output));
    const std::string tail = std::string("ERROR: The folder \"") + GetParam().named +
                             "\" has more entries than a FAT directory can hold (65536; a long name takes one more "
                             "entry for every 13 characters).\n";
    ASSERT_GE(output.size(), tail.size()) << output;
    EXPECT_EQ(output.substr(output.size() - tail.size()), tail) << output;
}

INSTANTIATE_TEST_SUITE_P(E2E, FullDirectories,
                         ::testing::Values(FullDirectory{"Subfolder", "many/", "", "/many"},
                                           FullDirectory{"Fat32Root", "", "--type FAT32", "/"}),
                         [](const ::testing::TestParamInfo<FullDirectory> &info) {
                             return std::string(info.param.name);
                         });

// The result line never runs on from a progress text that ended without one.
TEST_F(Output, ResultLineStartsALineOfItsOwn)
{
    for (int i = 0; i < 17; ++i)
        fixture::make_tree(dir.path(), {{"src/F" + std::to_string(i) + ".TXT", "x", 10 + i}});
    std::string output;
    EXPECT_EQ(7, run("--n-root 16 --fat-dir $D/src --output $D/o.img", &output));
    const std::string tail = "ERROR: Failed to create file /F16.TXT\n"
                             "ERROR: The root directory holds 16 entries, and the files need 17 (a long name takes "
                             "one entry more for every 13 characters, the label one).\n"
                             "Please use \"--n-root 32\" or more, or \"--type FAT32\", whose root directory has no "
                             "fixed size.\n";
    ASSERT_GE(output.size(), tail.size()) << output;
    EXPECT_EQ(output.substr(output.size() - tail.size()), tail) << output;
}

}  // namespace
