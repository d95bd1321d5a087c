// The fatimage program end to end: its console output and exit code, and
// images that independent FAT readers accept and read back as the source tree.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "exfat_reader.h"
#include "oracles.h"
#include "platform.h"
#include "tool_fixtures.h"

namespace fs = std::filesystem;

namespace {

// Runs the built fatimage binary on small source trees and compares its console text and exit
// code, then hands the image to outside readers. Most suites derive from Tool, which gives each
// test its own temporary folder, a run() that stands in for the command line and
// expectImageHolds() for the read-back; MergedFolders makes its folder and starts the program by
// itself. A test first makes its source tree, then runs the program, then looks at the text and
// the image. Parameter tables hold the options and the results expected, so a new case is usually
// one more table row.
struct Outcome {
    int exit;
    std::string output;
};

// Works on its own copy of the text, so the caller's string stays as it is. With "$D" standing for
// /tmp/t1, "$D/src $D/o.img" becomes "/tmp/t1/src /tmp/t1/o.img".
std::string replaceAll(std::string text, const std::string &from, const std::string &to)
{
    // The search goes on behind the inserted text, so a replacement that itself contains the
    // searched string is not replaced again. The searched string must not be empty: it would be
    // found at every position and the loop would not end.
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

// The usage page names the program by its file name.
const std::string PROGRAM = fs::u8path(FATIMAGE_BINARY).filename().u8string();
// Compared as a whole with what the program prints, so a change to an option's help text has to be
// made here too. It is built from PROGRAM, which must stay above it: namespace-scope strings in
// one source file are initialised in the order they are declared.
const std::string USAGE = PROGRAM + "\n"
    "Usage:\n"
    "\t --silent 1                      do not show progress\n"
    "\t --lfn                           use long file name\n"
    "\t --type                          set the FAT type: FAT12,FAT16,FAT32,exFAT,AUTO, default is AUTO "
    "(AUTO never chooses exFAT)\n"
    "\t --n-root <number>               number of root directory folders\n"
    "\t --size <size>                   set the maximum file system capacity, default is AUTO (as large as the type "
    "reaches: FAT32 2^32 - 1 sectors, exFAT beyond 2 TiB); device: fill the device written to\n"
    "\t --volume-name <name>            set volume label\n"
    "\t --output <file>                 set output image file\n"
    "\t --fat-dir <dir>                 set file directory of file system\n"
    "\t --sectors-per-cluster <number>  set the number of sectors per cluster, default is 1 (exFAT: by volume "
    "size), in sectors of --sector-size\n"
    "\t --help                          show this page\n"
    "\t --keep-times                    keep the source modification times, not later than SOURCE_DATE_EPOCH "
    "when set\n"
    "\t --full-size                     extend the output file to the whole volume size\n"
    "\t --version                       show the version and build date; nothing is built\n"
    "\t --partition-table <table>       none (default: a bare volume), mbr or gpt: a disk whose one partition, "
    "from 1 MiB on, holds the volume\n"
    "\t --esp                           mark the partition as an EFI system partition\n"
    "\t --sector-size <bytes>           set the sector size: 512, 1024, 2048 or 4096, default is the device's, 512 "
    "on a file\n"
    "\t --volume-id <hex>               set the volume serial number (up to 8 hex digits), default is derived from "
    "the image\n"
    "\t --disk-guid <guid>              set the GPT disk GUID, default is derived from the image\n"
    "\t --partition-guid <guid>         set the GPT partition GUID, default is derived from the image\n"
    "\t                                 --fat-dir and --files also take an archive (tar under any compression, "
    "cpio, zip, ISO 9660; -: one on standard input), whose tree goes into the root\n"
    "\t --manifest <file>               build from an mtree manifest, in its order (-: standard input); not with "
    "--fat-dir or --files\n"
    "\t --source-dir <dir>              the folder the manifest's files are found in, default is the manifest's "
    "folder\n"
    "\t --archives-as-files             copy archives named by --files or --fat-dir as files, not as their trees\n"
    "\t --attributes <pattern=flags>    give the files and folders whose image paths match the pattern the "
    "attributes r (read-only), h (hidden), s (system), a (archive), those after '-' cleared: '*.SYS=rhs-a'; "
    "repeatable, a later rule wins\n"
    "\t --include-hidden                copy hidden files and folders too (names that begin with a dot; on Windows "
    "hidden and system files), with their hidden attribute\n"
    "\t --reserve <room>                keep room free beyond the files: a size (16M), a share of the bytes the "
    "files take in clusters (20%), files=N more files in the root directory, or these joined by ','\n"
    "\t --align <size>                  start the data region and every cluster on a multiple of size (a power of "
    "two, 4K to 16M) of the volume, as memory cards want; on a disk its partitions too (at least on 1 MiB)\n"
    "\t --bmap <file>                   write the bmaptool map of the image file's blocks that hold data\n"
    "\t --partition <items>             a partition of a disk, repeated for each in disk order (not with --fat-dir, "
    "--files or --manifest; the table is gpt unless given): key=value items joined by ',': type= (esp, msdata, "
    "linux, root-x86-64, root-arm64, a GPT type GUID, or a hex type such as 0x83 on mbr), fat-dir=, manifest= (with "
    "source-dir=) or image= (a file's bytes as they are), fs=, size= (AUTO, a size, or fill for the last, to the end "
    "of --size or the device), label=, sectors-per-cluster=, reserve=, volume-id=, name=, guid=, and legacy-boot to "
    "mark it for BIOS boot\n"
    "\t --mbr-boot-code <file>          put the first 440 bytes of the file (of 440 or 512 bytes: syslinux's mbr.bin "
    "or gptmbr.bin) into the MBR as its boot code\n"
    "\t --verify                        read back every byte written (from the disk, not the cache) and fail if any "
    "differs\n"
    "\t --hidden-sectors <number>       record this many sectors before a bare volume, for a tool that places it in "
    "a disk at that sector\n"
    "\t --boot-sector <file>            keep the boot code of this FAT boot sector (512 bytes, e.g. a boot loader's) "
    "around the volume's own fields\n"
    "\t \n"
    "Example:\n"
    "\t " + PROGRAM + " --type AUTO --lfn --n-root 512 --size AUTO --volume-name MY_FAT --fat-dir my_fat_dir "
    "--sectors-per-cluster 0x8 --output my_fat.img\n"
    "\t \n";

// The version banner, its build time written as "<date> - <time>" (see
// maskBuildTime).
const std::string BANNER_RULE = std::string(78, '*') + "\n";
const std::string VERSION = BANNER_RULE + "*\n*    fatimage\n"
    "*    version " FATIMAGE_VERSION ": turns a folder into a FAT12, FAT16, FAT32 or exFAT image\n"
    "*    Built on <date> - <time>\n"
    "*    " FATIMAGE_COPYRIGHT "\n*\n" + BANNER_RULE;

// The build time in the banner as "<date> - <time>", when it has the form of
// __DATE__ and __TIME__ ("Jan  2 2026 - 03:04:05"); any other form stays.
std::string maskBuildTime(const std::string &output)
{
    // Static, so the pattern is compiled once. The day may begin with a space because __DATE__
    // pads days below ten that way, as in "Jan  2 2026". The star is escaped, being an operator in
    // a regular expression.
    static const std::regex BUILT(R"(\*    Built on [A-Z][a-z]{2} [ 1-3][0-9] [0-9]{4} - [0-2][0-9]:[0-5][0-9]:[0-6][0-9]\n)");
    // Text without a match comes back unchanged, so console output that has no banner can pass
    // through here as well. A build time in another form stays in the text and then fails the
    // comparison with VERSION.
    return std::regex_replace(output, BUILT, "*    Built on <date> - <time>\n");
}

// The line that ends a run which built an image; progress settings do not remove it. The Console
// test also searches for it in the expected text to decide whether an image file must exist.
const char SUCCESS[] = "Successfully generated FAT file system data.\n";
// Follows one "WARNING: Unknown arg" line in the cases below. With --help or --version on the
// command line the warning is still expected, but this line is not.
const std::string UNKNOWN = "ERROR: Unknown options; nothing was built. \"--help\" lists the options.\n";
// Expected whichever of the two options comes first on the command line, so neither wins over the
// other by its position.
const std::string BOTH_SOURCES = "ERROR: \"--fat-dir\" and \"--files\" cannot be used together: \"--fat-dir\" copies "
                                 "the contents of one folder, \"--files\" the files and folders named.\n";
// Names the file by its path in the image, not by its path on the host, so it holds for any
// temporary folder and needs no "$D".
const std::string NO_ROOM_FOR_BIG = "ERROR: The volume has no room left for the file /big.bin.\n";
// Comes after the line that names the file. Progress output is no part of it, which lets the
// silent and the talking case share it.
const std::string VOLUME_FULL = "ERROR: Failed to generate FAT image file: the volume is full.\n"
                                "Please use the \"--size\" parameter to set a larger capacity.\n";

// Base of nearly all suites here. Since each test gets a new folder, tests can use the same names,
// such as src and o.img, without seeing each other's files.
class Tool : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // An empty path means that no folder could be made. The fatal check then keeps GoogleTest
        // from running the test body, which would otherwise build paths such as "/src" at the root
        // of the file system.
        root = oracle::make_temp_dir();
        ASSERT_FALSE(root.empty());
    }
    void TearDown() override
    {
        // A folder that cannot be removed fails the test, so leftovers do not pile up unnoticed.
        EXPECT_TRUE(platform::remove_tree(root)) << root;
    }
    // Runs the program in root (or in cwd) with "$D" in args standing for root.
    Outcome run(const std::string &args, const std::string &cwd = std::string()) const
    {
        // "$D" is replaced before the line is split into words, and the splitting honours quotes:
        // --volume-name 'MY DISK' reaches the program as one value. With no cwd given the program
        // starts in root, so relative paths in args are found there.
        platform::RunOptions options;
        options.directory = cwd.empty() ? root : cwd;
        // A fixed locale keeps messages and the reading of non-ASCII names independent of the
        // settings of the machine that runs the tests.
        options.environment = {"LC_ALL=C.UTF-8"};
        const platform::ProgramRun run = platform::run_program(FATIMAGE_BINARY, platform::words(expand(args)), options);
        return Outcome{run.status, platform::from_console(run.output)};
    }
    // Used on the arguments and also on expected console text, so a message that quotes a path
    // matches whatever name the temporary folder got.
    std::string expand(const std::string &text) const
    {
        return replaceAll(text, "$D", root);
    }
    // fsck.fat accepts the image and mcopy reads back exactly the source tree.
    void expectImageHolds(const std::string &image, const std::string &source) const
    {
        // Each tool's own report goes into the failure message, so a refusal can be understood
        // from the test log. An ASSERT in this helper returns from the helper alone; the calling
        // test goes on, which is why the tests call it as their last check of an image.
        std::string report;
        EXPECT_TRUE(oracle::fsck_fat(image, &report)) << report;
        const std::string out = root + "/extracted";
        // One test can call this more than once, as LiteralShortNames does. Files left from the
        // first extraction could stand in for files that the second image lacks.
        fs::remove_all(out);
        // Fatal, because after a failed extraction a comparison of the trees would only add
        // misleading differences.
        ASSERT_TRUE(oracle::mtools_extract(image, out, &report)) << report;
        EXPECT_TRUE(oracle::trees_equal(source, out, &report)) << report;
    }

    // Path of the test's folder, without a slash at its end: the code appends "/src" and the like.
    // Empty until SetUp has run.
    std::string root;
};

// Names of every kind the image must keep: 8.3 names in one case, mixed case,
// long names with spaces, Chinese names, a deep path, an empty directory, an
// empty file, a file over many clusters and a directory over several clusters.
std::vector<fixture::Node> mixedTree()
{
    // A path that ends in a slash makes a folder, any other path a file with the text given. The
    // 70000 bytes of big.bin take 137 clusters of 512 bytes, so its cluster chain is long enough
    // to show errors in the linking of clusters.
    std::vector<fixture::Node> nodes = {
        {"Readme.TXT", "mixed case\n"},
        {"lower.txt", "lower\n"},
        {"UPPER.TXT", "upper\n"},
        {"Long File Name.data", fixture::pattern(1500, 2)},
        {"中文名.txt", "chinese\n"},
        {"目录/文件.bin", fixture::pattern(700, 3)},
        {"a/b/c/deep.bin", fixture::pattern(3000, 4)},
        {"a/empty/"},
        {"z.bin", ""},
        {"big.bin", fixture::pattern(70000, 5)},
    };
    // Forty files and the two dot entries need at least 42 directory entries of 32 bytes, 1344
    // bytes. That is more than two 512-byte clusters, so the folder itself must be a chain of
    // clusters when clusters are one sector.
    for (int i = 0; i < 40; ++i)
        nodes.push_back({"many/item_" + std::to_string(i) + ".txt", std::to_string(i)});
    return nodes;
}

// The name becomes part of the GoogleTest test name, so it must be unique in its table and made of
// letters and digits. The options are appended to a common command line and may be empty.
struct RoundTrip {
    const char *name;
    const char *options;
};

// Tool is already a ::testing::Test, so the parameter comes in through WithParamInterface.
// Deriving from TestWithParam as well would bring in a second Test base.
class RoundTrips : public Tool, public ::testing::WithParamInterface<RoundTrip>
{
};

TEST_P(RoundTrips, ImageHoldsTheSourceTree)
{
    // expectImageHolds depends on fsck.fat and mtools, so their presence is settled before any
    // work is done.
    NEEDS_LINUX_ORACLES();
    fixture::make_tree(root + "/src", mixedTree());
    const Outcome r = run(std::string("--silent 1 --fat-dir $D/src --output $D/disk.img ") + GetParam().options);
    EXPECT_EQ(r.exit, 0);
    EXPECT_EQ(r.output, SUCCESS);
    expectImageHolds(root + "/disk.img", root + "/src");
}

// The Fat32FourSectorClusters case needs its large size: 160 MiB in clusters of 2048 bytes gives
// about 81900 clusters, above the 65525 that FAT32 needs at least. With 8 sectors per cluster the
// same size would give about 40900 and be too small. The quotes in the Label case keep the two
// words one value.
INSTANTIATE_TEST_SUITE_P(E2E, RoundTrips,
                         ::testing::Values(RoundTrip{"Defaults", ""}, RoundTrip{"LongNames", "--lfn"},
                                           RoundTrip{"Fat12", "--type FAT12"}, RoundTrip{"Fat16", "--type FAT16"},
                                           RoundTrip{"Fat32", "--type FAT32 --lfn"},
                                           RoundTrip{"GivenSize", "--size 2M"},
                                           RoundTrip{"TwoSectorClusters", "--sectors-per-cluster 2"},
                                           RoundTrip{"EightSectorClusters", "--sectors-per-cluster 8 --lfn"},
                                           RoundTrip{"Fat32FourSectorClusters",
                                                     "--type FAT32 --size 160M --sectors-per-cluster 4"},
                                           RoundTrip{"Label", "--volume-name 'MY DISK'"}),
                         [](const ::testing::TestParamInfo<RoundTrip> &info) { return std::string(info.param.name); });

// The flag full does two things: it adds --full-size to the command line and selects which of the
// two outcomes the test expects.
struct FullSizeCase {
    const char *name;
    const char *options;
    bool full;
};

class FullSize : public Tool, public ::testing::WithParamInterface<FullSizeCase>
{
};

// With --full-size the file is exactly the volume, taken as it is by
// fsck.fat, and the sectors never written take no room on the disk.
// Without it the file still ends at the last sector written.
TEST_P(FullSize, OutputFileHoldsTheWholeVolumeWithoutWritingIt)
{
    // The case without --full-size compares file sizes and nothing else, so it does not ask for
    // the Linux tools and can run elsewhere.
    const FullSizeCase &c = GetParam();
    if (c.full)
        NEEDS_LINUX_ORACLES();
    fixture::make_tree(root + "/src", mixedTree());
    const Outcome r = run(std::string("--silent 1 --fat-dir $D/src --output $D/disk.img ") + c.options +
                          (c.full ? " --full-size" : ""));
    EXPECT_EQ(r.exit, 0);
    EXPECT_EQ(r.output, SUCCESS);
    const std::string image = root + "/disk.img";
    // The volume's size is taken from the image, not from the options, since two of the cases give
    // no --size. It must be above zero or the comparisons that follow would say nothing.
    const uint64_t volume = oracle::volume_bytes(image);
    ASSERT_GT(volume, 0u);
    // The size has to be strictly smaller here. If it were equal, the option would have no visible
    // effect and the other cases would prove nothing.
    if (!c.full) {
        EXPECT_LT(fs::file_size(image), volume);
        return;
    }
    EXPECT_EQ(fs::file_size(image), volume);
    // Half the volume is a loose limit that leaves room for the host's block size and for the file
    // system's own tables. In the smallest case the volume is 2 MiB, so the limit is 1 MiB, while
    // the source files hold about 75 KB.
    EXPECT_LT(platform::allocated_bytes(image), volume / 2);
    std::string report;
    // fsck.fat runs here directly on the output file. With -n it changes nothing, and an exit
    // status of 0 means that it found no errors.
    EXPECT_EQ(0, oracle::run_command("fsck.fat -n " + oracle::shell_quote(image), &report)) << report;
    expectImageHolds(image, root + "/src");
}

// NotAsked has the same options as Fat32, so the two cases differ in --full-size alone.
INSTANTIATE_TEST_SUITE_P(E2E, FullSize,
                         ::testing::Values(FullSizeCase{"Fat12", "--type FAT12 --size 2M", true},
                                           FullSizeCase{"Fat16", "--type FAT16 --size 16M --lfn", true},
                                           FullSizeCase{"Fat32", "--type FAT32 --lfn", true},
                                           FullSizeCase{"NotAsked", "--type FAT32 --lfn", false}),
                         [](const ::testing::TestParamInfo<FullSizeCase> &info) { return std::string(info.param.name); });

// A small tree whose listing order is fixed by its modification times.
void orderedTree(const std::string &root)
{
    // The third value is the age of a file, and the smallest age is listed first. note.txt is the
    // oldest at 50 and yet comes second in the output, because its folder docs, with age 20,
    // decides where its contents are listed.
    fixture::make_tree(root, {{"src/docs/note.txt", "hello", 50},
                              {"src/empty/"},
                              {"src/readme.txt", "hi", 30},
                              {"src/zero.bin", "", 40}});
    // The folders get their ages after all files exist. Creating note.txt changes the modification
    // time of docs, so an age set earlier would be lost and with it the fixed order.
    fixture::set_age(root + "/src/empty", 10);
    fixture::set_age(root + "/src/docs", 20);
}

// Four items give steps of 25 percent. The empty folder counts as an item of its own, while docs
// has no line because its file brings it along. The label line stands between the list of
// additions and the first write.
const char PROGRESS[] =
    "add /empty\n"
    "add /docs/note.txt\n"
    "add /readme.txt\n"
    "add /zero.bin\n"
    "Set label name: DISK\n"
    "Create dir [ 25%] /empty ... OK\n"
    "Save file  [ 50%] /docs/note.txt .... OK\n"
    "Save file  [ 75%] /readme.txt .... OK\n"
    "Save file  [100%] /zero.bin ... OK\n";

// The field silent holds the whole option with its value, or nothing, so the case where the option
// is absent fits into the same table.
struct SilentCase {
    const char *name;
    const char *silent;
    bool progress;
};

class Silence : public Tool, public ::testing::WithParamInterface<SilentCase>
{
};

// The value is read as bits. 1 and 3 (binary 01 and 11) have the lowest bit set and hide the
// progress; 2 (binary 10) does not, and its output equals that of a run without the option.
TEST_P(Silence, HidesProgressOnlyWithBitZero)
{
    orderedTree(root);
    const Outcome r = run(std::string("--fat-dir $D/src --volume-name DISK --output $D/disk.img ") + GetParam().silent);
    EXPECT_EQ(r.exit, 0);
    // The std::string around the choice is needed: both of its results are C strings, and two of
    // those cannot be added. The success line is expected in each case, so silence covers progress
    // alone.
    EXPECT_EQ(r.output, std::string(GetParam().progress ? PROGRESS : "") + SUCCESS);
}

INSTANTIATE_TEST_SUITE_P(E2E, Silence,
                         ::testing::Values(SilentCase{"NotGiven", "", true}, SilentCase{"One", "--silent 1", false},
                                           SilentCase{"Two", "--silent 2", true},
                                           SilentCase{"Three", "--silent 3", false}),
                         [](const ::testing::TestParamInfo<SilentCase> &info) { return std::string(info.param.name); });

// Whole runs that end before or instead of an image: the exact console text
// and exit code ("$D" is the test's folder); an image is left at $D/o.img
// exactly when the run says it built one.
struct ConsoleCase {
    // Part of the test's name in GoogleTest, so letters and digits only and no duplicates in the
    // table.
    const char *name;
    // The complete command line after the program's name. It is also searched for "/dev/full" and
    // "$D/o.img", so the way these are spelled decides how the case is handled.
    const char *args;
    // The status as the parent process sees it. The program's negative codes go through
    // platform::exit_status, since POSIX keeps only the low eight bits: -20 arrives as 236 there.
    // Positive numbers can be written as they are.
    int exit;
    // A std::string and not a C string, because many rows join shared texts or add a message that
    // the platform supplies at run time.
    std::string output;
};

class Console : public Tool, public ::testing::WithParamInterface<ConsoleCase>
{
};

TEST_P(Console, PrintsItsLinesAndExitCode)
{
    const ConsoleCase &c = GetParam();
    // The device /dev/full is not found on every platform, so a case that names it is limited to
    // POSIX systems. This is also why that row can give its status as a plain 255, the POSIX form
    // of -1.
    if (std::string(c.args).find("/dev/full") != std::string::npos)
        POSIX_ONLY(REASON_FULL_DEVICE);
    // The same files serve all cases. big.bin, with 100000 bytes, is larger than the 65536 bytes
    // of --size 64K, which makes the two cases with too small a volume fail for lack of room.
    fixture::make_tree(root, {{"src/f.txt", "data"}, {"plain.txt", "plain"}, {"big.bin", fixture::pattern(100000)}});
    const Outcome r = run(c.args);
    EXPECT_EQ(r.exit, c.exit);
    // The two sides are treated differently: the build time is masked in the real output, while
    // the expected text gets its paths filled in and is then brought into the form in which this
    // platform's console can show it.
    EXPECT_EQ(maskBuildTime(r.output), platform::through_console(expand(c.output)));
    const bool bBuilt = c.output.find(SUCCESS) != std::string::npos;
    // Both conditions are needed: the run must report success and must have named $D/o.img. A run
    // that fails halfway, such as the one on a full volume, therefore has to leave no file behind,
    // and --version must not create one.
    EXPECT_EQ(fs::exists(fs::u8path(root + "/o.img")), bBuilt && std::string(c.args).find("$D/o.img") != std::string::npos);
}

// The rows fix an order of precedence. A malformed option ends the run even beside --help or
// --version; --version wins over --help; both win over an unknown option, which leaves a warning.
// Wrong options give -20, a value that belongs to no option -23, and other refusals mostly -1.
// Once the volume is being built the exit code is the FatFs result: 6 for FR_INVALID_NAME, 19 for
// FR_INVALID_PARAMETER. The "ret =" lines carry a separate inner code, not the exit code.
INSTANTIATE_TEST_SUITE_P(
    E2E, Console,
    ::testing::Values(
        ConsoleCase{"NoArguments", "", platform::exit_status(-1), USAGE}, ConsoleCase{"NoOptionWord", "foo bar", platform::exit_status(-1), USAGE},
        ConsoleCase{"Help", "--help", 0, USAGE},
        ConsoleCase{"HelpWithUnknownOption", "--help --foo", 0, std::string("WARNING: Unknown arg --foo\n") + USAGE},
        // The version ends the run whatever else is asked for: nothing is built.
        ConsoleCase{"Version", "--version", 0, VERSION},
        ConsoleCase{"VersionWithABuild", "--files $D/plain.txt --output $D/o.img --version", 0, VERSION},
        ConsoleCase{"VersionWithHelpAndUnknownOption", "--help --fat-dir $D/src --output=$D/o.img --foo --version", 0,
                    std::string("WARNING: Unknown arg --foo\n") + VERSION},
        ConsoleCase{"MalformedOptionBeatsVersion", "--version --n-root", platform::exit_status(-20),
                    "ERROR: --n-root need more params\n"},
        ConsoleCase{"MalformedOptionBeatsHelp", "--help --n-root", platform::exit_status(-20), "ERROR: --n-root need more params\n"},
        ConsoleCase{"TooManyValues", "--output a b --files $D/plain.txt", platform::exit_status(-23),
                    "ERROR: more params to --output: \"b\" belongs to no option\n"},
        ConsoleCase{"NotANumber", "--sectors-per-cluster x --files $D/plain.txt", platform::exit_status(-20),
                    "ERROR: Invalid param to --sectors-per-cluster\n"},
        ConsoleCase{"LowerCaseSizeWord", "--size auto --fat-dir $D/src", platform::exit_status(-1), "ERROR: Invalid size auto\n"},
        ConsoleCase{"LowerCaseSuffix", "--size 1k --fat-dir $D/src", platform::exit_status(-1), "ERROR: Invalid size 1k\n"},
        ConsoleCase{"SizeAllBitsSet", "--size 18446744073709551615 --fat-dir $D/src", platform::exit_status(-1),
                    "ERROR: Invalid size 18446744073709551615\n"},
        // A malformed rule or reserve ends the run before anything is read.
        ConsoleCase{"AttributeRuleWithoutFlags", "--attributes /IO.SYS --fat-dir $D/src --output $D/o.img",
                    platform::exit_status(-20),
                    "ERROR: Invalid attribute rule \"/IO.SYS\": no '=' between the pattern and the flags. "
                    "\"--attributes\" takes PATTERN=FLAGS, the flags made of r (read-only), h (hidden), s (system) "
                    "and a (archive), those after a '-' cleared (\"--attributes '*.SYS=rhs-a'\"). Nothing was "
                    "built.\n"},
        ConsoleCase{"AttributeRuleWithAnUnknownLetter",
                    "--attributes *.SYS=rhs --attributes /x=rx --fat-dir $D/src --output $D/o.img",
                    platform::exit_status(-20),
                    "ERROR: Invalid attribute rule \"/x=rx\": 'x' is no attribute letter. \"--attributes\" takes "
                    "PATTERN=FLAGS, the flags made of r (read-only), h (hidden), s (system) and a (archive), those "
                    "after a '-' cleared (\"--attributes '*.SYS=rhs-a'\"). Nothing was built.\n"},
        ConsoleCase{"ReserveOfTwoSizes", "--reserve 1M,2M --fat-dir $D/src --output $D/o.img",
                    platform::exit_status(-20),
                    "ERROR: Invalid reserve \"1M,2M\": \"--reserve\" takes a size (16M, 512K, 1G), a share of the "
                    "bytes the files take in clusters (20%), room for more files in the root directory (files=64), "
                    "or these joined by ',' (\"--reserve 16M,files=32\"). Nothing was built.\n"},
        ConsoleCase{"MissingFatDir", "--fat-dir $D/nope", platform::exit_status(-1), "ERROR: The dir \"$D/nope\" does not exist.\n"},
        ConsoleCase{"FatDirIsAFile", "--fat-dir $D/plain.txt", platform::exit_status(-1),
                    "ERROR: \"$D/plain.txt\" is not a directory; \"--fat-dir\" names the folder whose contents "
                    "become the image.\n"},
        ConsoleCase{"MissingFile", "--files $D/plain.txt $D/nope --output $D/o.img --silent 1", platform::exit_status(-1),
                    "ERROR: The file \"$D/nope\" does not exist.\nret = 2\n"},
        // Nothing named is dropped: both sources together are refused, and
        // every --files adds to the list.
        ConsoleCase{"FatDirWithFilesIsRefused", "--fat-dir $D/src --files $D/plain.txt --output $D/o.img",
                    platform::exit_status(-20), BOTH_SOURCES},
        ConsoleCase{"FilesWithFatDirIsRefused", "--files $D/plain.txt --output $D/o.img --fat-dir $D/src",
                    platform::exit_status(-20), BOTH_SOURCES},
        ConsoleCase{"RepeatedFilesAddUp", "--files $D/plain.txt --output $D/o.img --files $D/src/f.txt", 0,
                    std::string("add /plain.txt\nadd /f.txt\nSave file  [ 50%] /plain.txt .... OK\n"
                                "Save file  [100%] /f.txt .... OK\n") +
                        SUCCESS},
        ConsoleCase{"EqualsForm", "--silent=1 --files=$D/plain.txt --output=$D/o.img --n-root=16", 0, SUCCESS},
        ConsoleCase{"EqualsFormWithoutValue", "--n-root= --files $D/plain.txt", platform::exit_status(-20),
                    "ERROR: --n-root need more params\n"},
        // A mistyped option ends the run before anything is built, whatever
        // else the command line holds.
        ConsoleCase{"UnknownOptionEndsTheRun", "--foo --silent 1 --files $D/plain.txt --output $D/o.img",
                    platform::exit_status(-20), std::string("WARNING: Unknown arg --foo\n") + UNKNOWN},
        ConsoleCase{"MistypedOutput", "--outptu $D/x.img --files $D/plain.txt", platform::exit_status(-20),
                    std::string("WARNING: Unknown arg --outptu\n") + UNKNOWN},
        ConsoleCase{"ShortOption", "-o $D/x.img --files $D/plain.txt", platform::exit_status(-20),
                    std::string("WARNING: Unknown arg -o\n") + UNKNOWN},
        // Options are whole words: a beginning of one, old or new, is an
        // unknown option of its own, and a switch drops what follows it.
        ConsoleCase{"NewSwitchTakesNoValue", "--keep-times yes --silent 1 --files $D/plain.txt --output $D/o.img",
                    0, SUCCESS},
        ConsoleCase{"PrefixOfOldOptions", "--f --silent 1 --files $D/plain.txt --output $D/o.img",
                    platform::exit_status(-20), std::string("WARNING: Unknown arg --f\n") + UNKNOWN},
        ConsoleCase{"PrefixOfNewOption", "--keep --silent 1 --files $D/plain.txt --output $D/o.img",
                    platform::exit_status(-20), std::string("WARNING: Unknown arg --keep\n") + UNKNOWN},
        ConsoleCase{"OutputCannotBeCreated", "--files $D/plain.txt --output $D/none/o.img", platform::exit_status(-1),
                    "ERROR: Failed to create the output file \"$D/none/o.img\": " +
                        platform::missing_directory_text().toStdString() + "\n"},
        // A character device does not keep what is written: refused before a write.
        ConsoleCase{"OutputRefusesWrites", "--silent 1 --files $D/plain.txt --output /dev/full", 255,
                    "ERROR: The output \"/dev/full\" is neither a file nor a disk (a pipe or a character device "
                    "such as /dev/null): an image is read back while it is built, which it cannot be there. Write "
                    "to a file and copy that. Nothing was written.\n"},
        ConsoleCase{"LabelCharacterCheckersRefuse", "--volume-name 東 --files $D/plain.txt --output $D/o.img", 6,
                    "add /plain.txt\n"
                    "ERROR: The volume label name \"東\" cannot be stored: the code page 936 form of the character "
                    "U+6771 ends in the byte of \\ or |, which checkers refuse.\n"
                    "ERROR: Failed to generate FAT image file, error code = FR_INVALID_NAME\n"},
        ConsoleCase{"LabelWithoutUpperCaseForm", "--volume-name ü --files $D/plain.txt --output $D/o.img", 6,
                    "add /plain.txt\n"
                    "ERROR: The volume label name \"ü\" cannot be stored: the upper-case form of the character "
                    "U+00FC has no code page 936 form.\n"
                    "ERROR: Failed to generate FAT image file, error code = FR_INVALID_NAME\n"},
        ConsoleCase{"LabelTooLongIsTriedOnce", "--volume-name TWELVE_CHARS --files $D/plain.txt --output $D/o.img",
                    6,
                    "add /plain.txt\n"
                    "ERROR: Failed to set volume label name \"TWELVE_CHARS\".\n"
                    "The volume label name is too long: 12 bytes in code page 936, and a FAT volume label holds 11. "
                    "Please make the volume label name shorter.\n"
                    "ERROR: Failed to generate FAT image file, error code = FR_INVALID_NAME\n"},
        // A given size that the files outgrow: the volume is full, and more
        // room is the cure.
        ConsoleCase{"GivenSizeTooSmall", "--size 64K --files $D/big.bin --output $D/o.img", 7,
                    std::string("add /big.bin\n"
                                "Save file  [100%] /big.bin ...\n") +
                        NO_ROOM_FOR_BIG + VOLUME_FULL},
        ConsoleCase{"GivenSizeTooSmallSilently", "--silent 1 --size 64K --files $D/big.bin --output $D/o.img", 7,
                    NO_ROOM_FOR_BIG + VOLUME_FULL},
        ConsoleCase{"InvalidClusterSize", "--silent 1 --sectors-per-cluster 3 --files $D/plain.txt --output $D/o.img",
                    19,
                    "ERROR: Invalid number of sectors per cluster 3: clusters are 1, 2, 4, 8, 16, 32, 64 or 128 "
                    "sectors of 512 bytes.\n"
                    "ERROR: Failed to generate FAT image file, error code = FR_INVALID_PARAMETER\n"}),
    [](const ::testing::TestParamInfo<ConsoleCase> &info) { return std::string(info.param.name); });

// The count named is the one the volume has: a count that does not fill
// whole root sectors is rounded up to one that does.
TEST_F(Tool, FullRootDirectoryNamesTheRootEntryOption)
{
    // The names F0.TXT to F16.TXT are upper-case 8.3 names, so each takes a single directory
    // entry. Seventeen files thus need 17 entries, one more than the root directory holds.
    for (int i = 0; i < 17; ++i)
        fixture::make_tree(root, {{"src/F" + std::to_string(i) + ".TXT", "x"}});
    // A root sector of 512 bytes holds 16 entries of 32 bytes. A count of 10 is rounded up to 16,
    // so both values must lead to the same message; the advice to use 32 is the next full sector.
    for (const char *count : {"16", "10"}) {
        SCOPED_TRACE(count);
        const Outcome r = run(std::string("--silent 1 --n-root ") + count + " --fat-dir $D/src --output $D/o.img");
        EXPECT_EQ(r.exit, 7);
        // The file that found no room comes first; which one it is depends on
        // the listing's order of equal times.
        const std::string tail =
            "ERROR: The root directory holds 16 entries, and the files need 17 (a long name takes one entry more for "
            "every 13 characters, the label one).\n"
            "Please use \"--n-root 32\" or more, or \"--type FAT32\", whose root directory has no fixed size.\n";
        // Searching backwards from position 0 can match nowhere but at the start, so this tests
        // the beginning of the output without fixing which file is named.
        EXPECT_EQ(r.output.rfind("ERROR: Failed to create file /F", 0), 0u) << r.output;
        // Everything behind the first line break is compared exactly, so an extra line before or
        // after the advice would be noticed.
        EXPECT_EQ(r.output.substr(r.output.find('\n') + 1), tail);
    }
}

TEST_F(Tool, DirectoryLinkCycleIsRefused)
{
    // The test needs a symbolic link to a folder, which cannot be counted on outside POSIX
    // systems.
    POSIX_ONLY(REASON_SYMLINKS);
    fixture::make_tree(root, {{"src/f.txt", "f"}});
    // The link is put inside the folder it points to, so a walk that follows links would find
    // src/loop/loop/loop and so on without end.
    fs::create_directory_symlink(root + "/src", root + "/src/loop");
    const Outcome r = run("--silent 1 --fat-dir $D/src --output $D/o.img");
    EXPECT_EQ(r.exit, platform::exit_status(-1));
    // The message names src/loop/loop, so the repetition is reported at the second step through
    // the link. It quotes both ends of the cycle, which lets the user find the link to remove.
    EXPECT_EQ(r.output, expand("ERROR: The directory \"$D/src/loop/loop\" links back to \"$D/src\", which contains "
                               "it; the tree would never end.\nret = 7\n"));
}

// Names in many scripts: the long names keep every character (emoji as
// surrogate pairs), the short names hold code page 936 or '_' with numbered
// tails, and checkers accept them all, also where a character's code page 936
// form ends in the byte of a backslash or a bar (東 乗 億).
std::vector<fixture::Node> unicodeTree()
{
    // Several names are close on purpose. ü1, ö1 and é1 differ in one accented letter, and 😀 and
    // 😀😀 only in length, so their short names can clash and need different tails. Über.txt and
    // über.dat share a stem apart from case, and the folder 東京/東 is empty, so folders without
    // content are covered in this script too.
    return {
        {"src/Über.txt", "u"},
        {"src/über.dat", "u2"},
        {"src/mañana.doc", fixture::pattern(900, 1)},
        {"src/straße", "s"},
        {"src/Æble.txt", "a"},
        {"src/Ελληνικά.txt", "greek"},
        {"src/αβγ.txt", "abc"},
        {"src/한국어.txt", "korean"},
        {"src/한국어 두번째.txt", "korean 2"},
        {"src/😀.txt", "smile"},
        {"src/😀😀.txt", "smiles"},
        {"src/ｶﾀｶﾅ.txt", "kana"},
        {"src/東京/乗り換え.txt", "tokyo"},
        {"src/東京/東/"},
        {"src/億.bin", fixture::pattern(3000, 2)},
        {"src/表十.txt", "x"},
        {"src/ü1.txt", "1"},
        {"src/ö1.txt", "2"},
        {"src/é1.txt", "3"},
        {"src/Party 🎉/file 🎈 with a long name.txt", fixture::pattern(1200, 3)},
    };
}

// Each case runs the same tree with other options, so names are tested both where short names
// suffice by default and where long names are asked for.
struct UnicodeCase {
    const char *name;
    const char *options;
};

class UnicodeNames : public Tool, public ::testing::WithParamInterface<UnicodeCase>
{
};

// mtools reads each half of a surrogate pair as '_': what it gives back has
// "__" for every character beyond U+FFFF (four UTF-8 bytes).
std::string asMtoolsReadsIt(const std::string &path)
{
    // The path must be valid UTF-8. Bytes of shorter characters are copied one by one, so Chinese
    // or Greek names come out unchanged.
    std::string out;
    for (size_t at = 0; at < path.size(); ++at) {
        // A byte of the form 11110xxx begins a four-byte character.
        if ((static_cast<unsigned char>(path[at]) & 0xF8) == 0xF0) {
            out += "__";
            // Together with the loop's own step this passes over all four bytes. "😀.txt" is F0 9F
            // 98 80 followed by ".txt" and becomes "__.txt".
            at += 3;
        } else {
            out += path[at];
        }
    }
    return out;
}

TEST_P(UnicodeNames, AreStoredAndReadBack)
{
    NEEDS_LINUX_ORACLES();
    std::vector<fixture::Node> nodes = unicodeTree();
    // The source tree is made before the loop below rewrites the paths in nodes; the same list
    // then serves for the tree to compare with.
    fixture::make_tree(root, nodes);
    // substr(4) cuts off the leading "src/", so each path in unicodeTree must begin with it.
    // "src/😀😀.txt" becomes "expected/____.txt", which stays distinct from "expected/__.txt" for
    // the single emoji.
    for (fixture::Node &node : nodes)
        node.path = "expected/" + asMtoolsReadsIt(node.path.substr(4));
    fixture::make_tree(root, nodes);
    const Outcome r = run(std::string("--silent 1 --fat-dir $D/src --output $D/disk.img ") + GetParam().options);
    EXPECT_EQ(r.exit, 0) << r.output;
    EXPECT_EQ(r.output, SUCCESS);
    // Compared with the expected tree and not with src, because mtools cannot give the emoji back.
    expectImageHolds(root + "/disk.img", root + "/expected");
}

INSTANTIATE_TEST_SUITE_P(E2E, UnicodeNames,
                         ::testing::Values(UnicodeCase{"ShortNamesWhereTheyFit", ""},
                                           UnicodeCase{"LongNames", "--lfn"},
                                           UnicodeCase{"Fat32LongNames", "--type FAT32 --lfn"}),
                         [](const ::testing::TestParamInfo<UnicodeCase> &info) { return std::string(info.param.name); });

TEST_F(Tool, NamesDifferingOnlyInCaseAreRefused)
{
    // The two files lie in different folders so that they can both exist on a host file system
    // that ignores letter case. They meet only in the root of the image.
    fixture::make_tree(root, {{"p/Notes.txt", "1"}, {"q/NOTES.TXT", "2"}});
    const Outcome r = run("--silent 1 --files $D/p/Notes.txt $D/q/NOTES.TXT --output $D/o.img");
    EXPECT_EQ(r.exit, platform::exit_status(-1));
    // The second file is the one refused, and the message gives both host paths, since the image
    // path alone would not tell which two files clash.
    EXPECT_EQ(r.output, expand("ERROR: The file \"/NOTES.TXT\" has been added, please check all added files.\n"
                               "\"$D/p/Notes.txt\" and \"$D/q/NOTES.TXT\" cannot both be copied: FAT names do not "
                               "tell letter case apart.\nret = 8\n"));
}

TEST_F(Tool, OutputInsideTheSourceIsLeftOut)
{
    NEEDS_LINUX_ORACLES();
    // An old disk.img exists before the run, so the listing of the source is bound to meet the
    // output file. Without it the test would depend on when the output is created.
    fixture::make_tree(root, {{"src/a.txt", "a"}, {"src/sub/b.txt", "b"}, {"src/disk.img", "old image"}});
    // The program starts inside src and gets relative paths, while the warning is expected with
    // the full path. It must therefore recognise the output by its place and not by comparing the
    // words given.
    const Outcome r = run("--silent 1 --fat-dir . --output disk.img", root + "/src");
    EXPECT_EQ(r.exit, 0);
    EXPECT_EQ(r.output, expand("WARNING: The output file \"$D/src/disk.img\" is inside the source files; it is "
                               "left out of the image.\n") +
                            SUCCESS);
    // The image is moved out of src before the comparison. It was left out of the image, so the
    // source tree would otherwise hold one file more than the extracted one.
    fs::rename(root + "/src/disk.img", root + "/disk.img");
    expectImageHolds(root + "/disk.img", root + "/src");
}

// The label entry of the root directory of a FAT12/16 image: its 11 name bytes.
std::string labelEntry(const std::string &image)
{
    // Reads the boot sector's fields by hand and returns all 11 bytes, padding included, or an
    // empty string when no label entry is found. On FAT32 the 16-bit entry count is zero, so the
    // loop would not run at all.
    const std::vector<uint8_t> bytes = oracle::read_file(image);
    if (bytes.size() < 512)
        return std::string();
    // FAT stores its numbers with the low byte first. Offset 14 holds the count of reserved
    // sectors, 16 the number of FATs, 17 the root entries and 22 the sectors of one FAT.
    const uint32_t reserved = static_cast<uint32_t>(bytes[14] | (bytes[15] << 8));
    const uint32_t entries = static_cast<uint32_t>(bytes[17] | (bytes[18] << 8));
    const uint32_t fatSize = static_cast<uint32_t>(bytes[22] | (bytes[23] << 8));
    // The root directory follows the reserved sectors and all FATs. With 1 reserved sector and 2
    // FATs of 12 sectors it starts at sector 25, byte 12800. Sectors of 512 bytes are taken for
    // granted.
    const size_t start = (reserved + bytes[16] * fatSize) * 512;
    // The file may end before the root directory does, because without --full-size it stops at the
    // last sector written. The first condition keeps each read of 32 bytes inside the file.
    for (size_t at = start; at + 32 <= bytes.size() && at < start + entries * 32; at += 32) {
        // A first byte of 0 marks an unused entry and 0xE5 a deleted one. Comparing the whole
        // attribute value with 0x08 also passes over long-name entries, which have the label bit
        // set too but carry 0x0F.
        if (bytes[at] != 0 && bytes[at] != 0xE5 && (bytes[at + 11] & 0x3F) == 0x08)
            return std::string(bytes.data() + at, bytes.data() + at + 11);
    }
    return std::string();
}

// label is the text in UTF-8 as typed, while stored holds the 11 bytes on the disk: upper case,
// code page 936, filled up with spaces.
struct LabelCase {
    const char *name;
    const char *label;
    std::string stored;
};

class Labels : public Tool, public ::testing::WithParamInterface<LabelCase>
{
};

// Not run with --silent, so the console line is checked as well: it shows the label as the user
// typed it, although the image stores it in upper case.
TEST_P(Labels, AreStoredInCodePage936)
{
    fixture::make_tree(root, {{"f.txt", "f"}});
    const LabelCase &c = GetParam();
    const Outcome r = run(std::string("--files $D/f.txt --output $D/o.img --volume-name '") + c.label + "'");
    EXPECT_EQ(r.exit, 0);
    EXPECT_EQ(r.output, platform::through_console(std::string("add /f.txt\nSet label name: ") + c.label) +
                            "\nSave file  [100%] /f.txt .... OK\n" + SUCCESS);
    // The bytes are read straight from the image, so the check needs no outside tool and no
    // conversion that could hide a wrong byte.
    EXPECT_EQ(labelEntry(root + "/o.img"), c.stored);
}

// "my disk" has 7 bytes and gets 4 spaces. The two Chinese characters take 2 bytes each and get 7,
// the three Greek letters 6 bytes and 5 spaces. The Greek bytes are those of the capital letters,
// so upper-casing reaches beyond ASCII.
INSTANTIATE_TEST_SUITE_P(E2E, Labels,
                         ::testing::Values(LabelCase{"Ascii", "my disk", "MY DISK    "},
                                           LabelCase{"Chinese", "中文", "\xD6\xD0\xCE\xC4       "},
                                           LabelCase{"Greek", "αβγ", "\xA6\xA1\xA6\xA2\xA6\xA3     "}),
                         [](const ::testing::TestParamInfo<LabelCase> &info) { return std::string(info.param.name); });

// A 64 MiB FAT32 volume with one sector per cluster has 130015 clusters, one
// of them the root directory; a first file leaves exactly ten free.
struct FreeSpaceCase {
    const char *name;
    // Size of the second file in bytes. The ten free clusters of 512 bytes hold 5120, so the cases
    // stand on both sides of that limit.
    size_t second;
    int exit;
    // The part of the output that follows the first file's line, where the cases differ.
    std::string tail;
};

class FreeSpace : public Tool, public ::testing::WithParamInterface<FreeSpaceCase>
{
};

TEST_P(FreeSpace, IsCheckedBeforeAFileIsWritten)
{
    const FreeSpaceCase &c = GetParam();
    // The outside readers are used only when an image is expected to be complete; the failing case
    // checks nothing but text and status.
    if (c.exit == 0)
        NEEDS_LINUX_ORACLES();
    fixture::make_tree(root, {{"src/a.bin", ""}, {"src/b.bin", fixture::pattern(c.second)}});
    // Of 130014 clusters for files, a.bin takes 130004, that is 66562048 bytes. It is extended
    // sparsely, so it need not take that room on the host's disk. A change of the volume's layout
    // would change these numbers.
    platform::resize_sparse(root + "/src/a.bin", (130014 - 10) * 512);
    // --files keeps the order given, so a.bin is stored first and leaves its ten clusters for
    // b.bin. With --fat-dir the order would depend on the files' times.
    const Outcome r = run("--type FAT32 --size 64M --files $D/src/a.bin $D/src/b.bin --output $D/o.img");
    EXPECT_EQ(r.exit, c.exit);
    EXPECT_EQ(r.output, "add /a.bin\nadd /b.bin\nSave file  [ 50%] /a.bin .... OK\n" + c.tail);
    if (c.exit == 0)
        expectImageHolds(root + "/o.img", root + "/src");
}

// In the failing case no "Save file" line for b.bin is expected, which shows that the room is
// checked before the file is started. 0x1401 is 5121, the size of the file, and 0x1400 is 5120,
// the ten free clusters.
INSTANTIATE_TEST_SUITE_P(
    E2E, FreeSpace,
    ::testing::Values(FreeSpaceCase{"FillsTheVolume", 5120, 0,
                                    std::string("Save file  [100%] /b.bin .... OK\n") + SUCCESS},
                      FreeSpaceCase{"OneByteTooMany", 5121, 1,
                                    "ERROR: FAT FS does not have enough space to save the file /b.bin, file size = "
                                    "0x1401, free space = 0x1400\n"
                                    "ERROR: Failed to generate FAT image file, error code = FR_DISK_ERR\n"}),
    [](const ::testing::TestParamInfo<FreeSpaceCase> &info) { return std::string(info.param.name); });

// A name that is itself a valid 8.3 name keeps it, whether it comes before or
// after the long name whose first numbered tail it equals (the listing is
// newest first): the long name takes another tail.
struct LiteralShortName {
    // Describes in one word the order or the kind of name tested, and serves as the test's name.
    const char *name;
    // The ages in these nodes matter: they decide whether the long name or the literal one is
    // handled first.
    std::vector<fixture::Node> nodes;
};

class LiteralShortNames : public Tool, public ::testing::WithParamInterface<LiteralShortName>
{
};

TEST_P(LiteralShortNames, KeepTheirNameInEitherOrder)
{
    NEEDS_LINUX_ORACLES();
    fixture::make_tree(root, GetParam().nodes);
    // Both runs write to the same o.img in the same folder, so the second also replaces an
    // existing image.
    for (const char *options : {"", "--lfn"}) {
        SCOPED_TRACE(options);
        const Outcome r = run(std::string("--silent 1 --fat-dir $D/src --output $D/o.img ") + options);
        EXPECT_EQ(r.exit, 0) << r.output;
        EXPECT_EQ(r.output, SUCCESS);
        expectImageHolds(root + "/o.img", root + "/src");
    }
}

// An age of 10 is newer than 100 and so listed first. "longfilename.txt" would get LONGFI~1.TXT,
// the very name of the other file, and "ab long name.txt" loses its spaces and would get
// ABLONG~1.TXT. In the folder case the folders are listed again after their files, because making
// x.txt and y.txt changes the folders' times and the ages have to be set last.
INSTANTIATE_TEST_SUITE_P(
    E2E, LiteralShortNames,
    ::testing::Values(
        LiteralShortName{"FileAfterTheLongName",
                         {{"src/longfilename.txt", "long", 10}, {"src/LONGFI~1.TXT", "literal", 100}}},
        LiteralShortName{"FileBeforeTheLongName",
                         {{"src/longfilename.txt", "long", 100}, {"src/LONGFI~1.TXT", "literal", 10}}},
        LiteralShortName{"LowerCaseLiteral",
                         {{"src/ab long name.txt", "long", 10}, {"src/ablong~1.txt", "literal", 100}}},
        LiteralShortName{"DirectoryAfterTheLongName",
                         {{"src/ab long dir/x.txt", "x"},
                          {"src/ABLONG~1/y.txt", "y"},
                          {"src/ab long dir/", "", 10},
                          {"src/ABLONG~1/", "", 100}}},
        LiteralShortName{"UnicodeStem",
                         {{"src/한국어.txt", "long", 10}, {"src/___~1.TXT", "literal", 100}}}),
    [](const ::testing::TestParamInfo<LiteralShortName> &info) { return std::string(info.param.name); });

}  // namespace

namespace {

// Folders of one name given together merge into one directory of the image,
// whichever comes first: a full one before an empty one too, where the
// empty one's directory was made already for the files of the first.
struct MergeCase {
    // Names the order of the folders and the kind of volume; used as the test's name.
    const char *name;
    const char *given;  // the folders, in the order given
    // Passed to --type as it stands and compared with "exFAT" to choose the reader, so the
    // spelling must match that exactly.
    const char *type;
};

// Takes TestWithParam directly and not Tool, so the test itself makes the temporary folder, sets
// the working folder and removes the tree at its end.
class MergedFolders : public ::testing::TestWithParam<MergeCase>
{
};

TEST_P(MergedFolders, GiveOneDirectoryWithEverything)
{
    const MergeCase &c = GetParam();
    // exFAT images are read by RawExfat, FAT images by fsck.fat and mtools. Only the latter ask
    // for the Linux tools, so the exFAT cases can run without them.
    const bool exfat = std::string(c.type) == "exFAT";
    if (!exfat)
        NEEDS_LINUX_ORACLES();
    const std::string root = oracle::make_temp_dir();
    // All three folders are named d and lie in different parents. --files puts a folder into the
    // image under its last name, so all of them become /d.
    fixture::make_tree(root, {{"full/d/a.txt", "a\n"}, {"full/d/sub/b.txt", "b\n"}, {"empty/d/"}, {"other/d/c.txt", "c\n"}});
    platform::RunOptions options;
    // The folders in the table are relative paths, so the program has to start in the folder that
    // holds them.
    options.directory = root;
    const platform::ProgramRun run = platform::run_program(
        FATIMAGE_BINARY,
        platform::words(std::string("--silent 1 --lfn --full-size --type ") + c.type + " --files " + c.given +
                        " --output o.img"),
        options);
    // Fatal, since without an image the readers below would report errors that hide the program's
    // own message, which is shown here instead.
    ASSERT_EQ(0, run.status) << platform::from_console(run.output);
    // Image paths with the contents of files; "<dir>" stands for a folder. /d is listed once, so a
    // second directory of the same name would be a difference.
    std::map<std::string, std::string> expected = {{"/d", "<dir>"}, {"/d/a.txt", "a\n"}, {"/d/sub", "<dir>"},
                                                   {"/d/sub/b.txt", "b\n"}};
    // The third folder is part of one case only, so its file is expected only where the folder was
    // given.
    if (std::string(c.given).find("other") != std::string::npos)
        expected["/d/c.txt"] = "c\n";
    if (exfat) {
        oracle::RawExfat image = oracle::RawExfat::from_file(root + "/o.img");
        // An empty string means that the reader found nothing wrong in the volume's structures.
        // This is checked besides the tree, since files can be readable on a damaged volume.
        EXPECT_EQ("", image.faults());
        EXPECT_EQ(expected, image.tree());
    } else {
        std::string report;
        EXPECT_TRUE(oracle::fsck_fat(root + "/o.img", &report)) << report;
        ASSERT_TRUE(oracle::mtools_extract(root + "/o.img", root + "/read", &report)) << report;
        // The wanted tree is built on disk because trees_equal compares two folders. It leaves out
        // the empty folder's parent, as the image holds d and what lies in it.
        fixture::make_tree(root + "/want", {{"d/a.txt", "a\n"}, {"d/sub/b.txt", "b\n"}});
        if (expected.count("/d/c.txt"))
            fixture::make_tree(root + "/want", {{"d/c.txt", "c\n"}});
        EXPECT_TRUE(oracle::trees_equal(root + "/want", root + "/read", &report)) << report;
    }
    platform::remove_tree(root);
}

// Both orders are tried on FAT32, since the merge must not depend on which folder makes the
// directory. The last exFAT case puts the empty folder between two full ones, so files are still
// added to /d after an empty folder of that name was met.
INSTANTIATE_TEST_SUITE_P(E2E, MergedFolders,
                         ::testing::Values(MergeCase{"FullThenEmptyFat", "full/d empty/d", "FAT32"},
                                           MergeCase{"EmptyThenFullFat", "empty/d full/d", "FAT32"},
                                           MergeCase{"FullThenEmptyExfat", "full/d empty/d", "exFAT"},
                                           MergeCase{"FullEmptyAndAnotherExfat", "full/d empty/d other/d", "exFAT"}),
                         [](const ::testing::TestParamInfo<MergeCase> &info) { return std::string(info.param.name); });

}  // namespace
