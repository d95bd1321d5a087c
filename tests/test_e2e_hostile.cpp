// Hostile command lines and source trees, run through the built program: each
// ends, in bounded time, with its exit code and its lines, and a failed run never
// claims success. The trees whose sources change between listing and copying
// are driven through the builder itself, which is the only way to change them
// at exactly that moment.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <QStringList>
#include <algorithm>
#include <map>
#include <filesystem>
#include <string>
#include <vector>

#include "kq_fatfs.h"
#include "oracles.h"
#include "scoped_temp_dir.h"
#include "tool_fixtures.h"

namespace fs = std::filesystem;

namespace {

using fixture::holds_lines_in_order;
using fixture::replace_all;

const std::string SUCCESS = "Successfully generated FAT file system data.";
// The folder of the hostile tree that holds each name FAT refuses.
const std::map<std::string, std::string> REFUSED_FOLDER = {{"co:lon.txt", "colon"}, {"q?.txt", "question"},
                                                           {"a*b", "star"},          {"<", "less"},
                                                           {">", "greater"},         {"|", "bar"},
                                                           {"\"", "quote"}};
constexpr int DEPTH = 100;  // directory levels of the deep tree
// 21 levels of 200-character names: paths past the 4096 bytes that system
// calls accept, while the image path itself is fine.
constexpr int LONG_LEVELS = 21;
constexpr size_t LONG_LEVEL_NAME = 200;

// A chain of directories d1/d2/... (each name padded with x to name_length)
// below base, made step by step through directory handles so that paths
// longer than the system allows can be built.
void make_chain(const std::string &base, int levels, size_t name_length, const std::string &leaf)
{
    fs::create_directories(base);
    int dir = ::open(base.c_str(), O_RDONLY | O_DIRECTORY);
    for (int i = 1; i <= levels && dir >= 0; i++) {
        std::string name = "d" + std::to_string(i);
        name.resize(std::max(name.size(), name_length), 'x');
        ::mkdirat(dir, name.c_str(), 0755);
        const int next = ::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY);
        ::close(dir);
        dir = next;
    }
    ASSERT_GE(dir, 0);
    const int file = ::openat(dir, leaf.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(file, 0);
    ASSERT_EQ(5, ::write(file, "leaf\n", 5));
    ::close(file);
    ::close(dir);
}

void make_socket(const std::string &path)
{
    const int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(s, 0);
    sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    ASSERT_LT(path.size(), sizeof address.sun_path);
    path.copy(address.sun_path, path.size());
    ASSERT_EQ(0, ::bind(s, reinterpret_cast<sockaddr *>(&address), sizeof address));
    ::close(s);
}

// One tree for the whole table; every case reads from it and writes its own
// image into out/.
class HostileTree : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        root = oracle::make_temp_dir();
        fixture::make_tree(root, {{"src/a.txt", "a\n"},
                                  {"src/sub/b.txt", "b\n"},
                                  {"special/a.txt", "a\n"},
                                  {"special_expected/a.txt", "a\n"},
                                  {"long/" + std::string(251, 'L') + ".txt", "long\n"},
                                  {"long/" + replace_all(std::string(85, '#'), "#", "中"), "cp936\n"},
                                  {"long/" + std::string(254, 'x'), ""},
                                  {"locked/readable.txt", "r\n"},
                                  {"locked/sealed/inside.txt", "s\n"},
                                  {"noread/readable.txt", "r\n"},
                                  {"noread/sealed.txt", "s\n"},
                                  {"out/"}});
        // Names FAT cannot hold, one folder each, and names that lose their
        // trailing dots and spaces.
        for (const char *name : {"co:lon.txt", "q?.txt", "a*b", "<", ">", "|", "\""})
            fixture::make_tree(root, {{std::string("refused/") + REFUSED_FOLDER.at(name) + "/" + name, "x\n"}});
        fixture::make_tree(root, {{"trailing/trail.", "t\n"},
                                  {"trailing/name ", "n\n"},
                                  {"trailing/dir. /in.txt", "i\n"},
                                  {"trailing_expected/trail", "t\n"},
                                  {"trailing_expected/name", "n\n"},
                                  {"trailing_expected/dir/in.txt", "i\n"},
                                  {"spaces/ ", "s\n"}});
        make_chain(root + "/deep", DEPTH, 0, "leaf.txt");
        make_chain(root + "/toodeep", LONG_LEVELS, LONG_LEVEL_NAME, "leaf.txt");
        // Sparse: 5 GiB that take no room.
        fs::create_directories(root + "/huge");
        oracle::write_file(root + "/huge/huge.bin", std::string());
        fs::resize_file(root + "/huge/huge.bin", 5ull << 30);
        ::mkfifo((root + "/special/fifo").c_str(), 0644);
        make_socket(root + "/special/socket");
        fs::create_symlink("/dev/zero", root + "/special/zero");
        fs::create_symlink(root + "/nowhere", root + "/special/dangling");
        // Another user must reach the tree and the program and write its
        // image (the build tree may be closed to others); the sealed items
        // stay closed to everyone but root.
        fs::copy_file(FATIMAGE_BINARY, root + "/fatimage");
        fs::permissions(root, fs::perms::all, fs::perm_options::add);
        fs::permissions(root + "/out", fs::perms::all, fs::perm_options::add);
        ::chmod((root + "/locked/sealed").c_str(), 0);
        ::chmod((root + "/noread/sealed.txt").c_str(), 0);
    }

    static void TearDownTestSuite()
    {
        ::chmod((root + "/locked/sealed").c_str(), 0755);
        ::chmod((root + "/noread/sealed.txt").c_str(), 0644);
        // rm copes with the paths longer than the system's limit.
        oracle::run_command("rm -rf " + oracle::shell_quote(root));
    }

    static std::string root;
};

std::string HostileTree::root;

struct HostileCase {
    const char *name;
    std::string args;                // "$D" stands for the tree's root
    int exit;                        // as the shell sees it: the low 8 bits
    std::vector<std::string> lines;  // whole lines the output must hold, in this order
    std::string expected_tree = std::string();  // for a success: what the image must hold
    bool unprivileged = false;                  // run as a user whom permissions bind
    std::string error_naming = std::string();   // an "ERROR: " line must name this
};

class Hostile : public HostileTree, public ::testing::WithParamInterface<HostileCase>
{
protected:
    // Root reads anything whatever its permissions, so unreadable sources
    // are tried as the user "nobody".
    bool runAs(bool unprivileged, std::string *prefix)
    {
        prefix->clear();
        if (!unprivileged || ::geteuid() != 0)
            return true;
        if (oracle::run_command("command -v setpriv >/dev/null") != 0)
            return false;
        *prefix = "setpriv --reuid=65534 --regid=65534 --clear-groups ";
        return true;
    }
};

bool has_error_naming(const std::string &output, const std::string &text)
{
    for (size_t at = 0; at < output.size();) {
        size_t end = output.find('\n', at);
        if (end == std::string::npos)
            end = output.size();
        const std::string line = output.substr(at, end - at);
        if (line.rfind("ERROR: ", 0) == 0 && line.find(text) != std::string::npos)
            return true;
        at = end + 1;
    }
    return false;
}

TEST_P(Hostile, EndsWithItsCodeAndLines)
{
    const HostileCase &c = GetParam();
    std::string prefix;
    if (!runAs(c.unprivileged, &prefix))
        GTEST_SKIP() << "no way to drop root's right to read everything";
    // Each case writes into a folder of its own, over the output of an
    // earlier run, which a failed run must leave as it was.
    const std::string out = root + "/out/" + c.name;
    fs::create_directories(out);
    fs::permissions(out, fs::perms::all, fs::perm_options::add);
    const std::string image = out + "/image.img";
    const std::string previous = "the output of an earlier run\n";
    oracle::write_file(image, previous);
    const std::string args = replace_all(replace_all(c.args, "$D", root), "$O", image);
    // timeout turns a hang into exit status 124, which no case expects.
    const std::string command = "cd " + oracle::shell_quote(root) + " && LC_ALL=C.UTF-8 " + prefix +
                                "timeout 120 ./fatimage " + args + " </dev/null";
    std::string output;
    const int exit = oracle::run_command(command, &output);
    EXPECT_EQ(c.exit, exit) << output;
    std::vector<std::string> lines;
    for (const std::string &line : c.lines)
        lines.push_back(replace_all(line, "$D", root));
    EXPECT_TRUE(holds_lines_in_order(output, lines)) << output;
    if (c.exit != 0) {
        EXPECT_EQ(std::string::npos, output.find(SUCCESS)) << output;
        EXPECT_TRUE(oracle::read_file(image) == std::vector<uint8_t>(previous.begin(), previous.end()));
        EXPECT_EQ(fixture::entry_names(out), std::vector<std::string>({"image.img"}));
    }
    if (!c.error_naming.empty()) {
        EXPECT_TRUE(has_error_naming(output, replace_all(c.error_naming, "$D", root))) << output;
    }
    if (c.exit == 0 && !c.expected_tree.empty()) {
        std::string report;
        EXPECT_TRUE(oracle::fsck_fat(image, &report)) << report;
        const std::string extracted = out + "/extracted";
        ASSERT_TRUE(oracle::mtools_extract(image, extracted, &report)) << report;
        EXPECT_TRUE(oracle::trees_equal(root + "/" + c.expected_tree, extracted, &report)) << report;
    }
}

std::string failed(const char *code)
{
    return std::string("ERROR: Failed to generate FAT image file, error code = ") + code;
}

std::string rootRefused(const char *count)
{
    return std::string("ERROR: Invalid root directory size ") + count +
           ": the root directory of FAT12/16 holds 16 to 65520 entries (\"--n-root\").";
}

std::string clusterRefused(const char *count)
{
    return std::string("ERROR: Invalid number of sectors per cluster ") + count +
           ": clusters are 1, 2, 4, 8, 16, 32, 64 or 128 sectors of 512 bytes.";
}

std::string sectorRefused(const char *size)
{
    return std::string("ERROR: Invalid sector size ") + size +
           ": the sector size is 512, 1024, 2048 or 4096 bytes (\"--sector-size\").";
}

std::string nameRefused(const std::string &path, const std::string &character)
{
    return "ERROR: The name of \"$D/refused/" + path + "\" cannot be stored in the image: the character " +
           character + " cannot stand in a FAT name.";
}

const std::string BUILD = "--silent 1 --fat-dir $D/src --output $O ";
const std::string HUGE_FILE = "ERROR: The file \"$D/huge/huge.bin\" is 5368709120 bytes; a file in a FAT image "
                              "holds at most 4294967295 bytes (4 GiB - 1).";
// Progress on: the builder's own error lines are progress lines.
const std::string LOUD = "--fat-dir $D/src --output $O ";
// Another source folder follows.
const std::string QUIET = "--silent 1 --output $O ";

INSTANTIATE_TEST_SUITE_P(
    E2E, Hostile,
    ::testing::Values(
        // Numbers and sizes that are not what they seem.
        HostileCase{"SizeWithHexPrefixOnly", BUILD + "--size 0x", 255, {"ERROR: Invalid size 0x"}},
        HostileCase{"NumberWithHexPrefixOnly", BUILD + "--n-root 0x", 236, {"ERROR: Invalid param to --n-root"}},
        HostileCase{"NumberPast32Bits", BUILD + "--n-root 4294967296", 236, {"ERROR: Invalid param to --n-root"}},
        HostileCase{"HexNumberPast32Bits", BUILD + "--sectors-per-cluster 0x100000000", 236,
                    {"ERROR: Invalid param to --sectors-per-cluster"}},
        HostileCase{"SizePast64Bits", BUILD + "--size 18446744073709551616", 255,
                    {"ERROR: Invalid size 18446744073709551616"}},
        HostileCase{"SizeThatLooksLikeAnOption", BUILD + "--size -5", 236, {"ERROR: --size need more params"}},
        HostileCase{"NegativeSize", BUILD + "--size ' -5'", 255, {"ERROR: Invalid size -5"}},
        HostileCase{"NegativeNumber", BUILD + "--n-root ' -1'", 236, {"ERROR: Invalid param to --n-root"}},
        // The parser's count wraps to 947912704, which no root directory holds.
        HostileCase{"MultipliedNumberWraps", BUILD + "--n-root 5000M", 255, {rootRefused("947912704")}},
        // Capacities at both ends: 2 TiB and beyond cannot be addressed with
        // 32-bit sector numbers and must not wrap round to a small volume.
        // Each refusal says which bound it passed.
        HostileCase{"SizeOf1Byte", BUILD + "--size 1", 14,
                    {"ERROR: The size 1 is too small for FAT12/16/32 with 1-sector clusters: the smallest is 32K.",
                     failed("FR_MKFS_ABORTED")}},
        HostileCase{"SizeOf512Bytes", BUILD + "--size 512", 14,
                    {"ERROR: The size 512 is too small for FAT12/16/32 with 1-sector clusters: the smallest is 32K.",
                     failed("FR_MKFS_ABORTED")}},
        HostileCase{"SizeOf2TiB", BUILD + "--size 2048G", 14,
                    {"ERROR: The size 2048G is too large for FAT12/16/32 with 1-sector clusters: the largest is "
                     "127G.",
                     failed("FR_MKFS_ABORTED")}},
        HostileCase{"Fat32Of2TiB", BUILD + "--type FAT32 --size 2048G --sectors-per-cluster 64", 14,
                    {"ERROR: The size 2048G is too large for FAT32 with 64-sector clusters: the largest is 2047G.",
                     failed("FR_MKFS_ABORTED")}},
        HostileCase{"SizeJustPast2TiB", BUILD + "--size 2199023288320 --sectors-per-cluster 128", 14,
                    {"ERROR: The size 2147483680K is too large for FAT12/16/32 with 128-sector clusters: the "
                     "largest is 2047G.",
                     failed("FR_MKFS_ABORTED")}},
        HostileCase{"SizePast64BitsOnceMultiplied", BUILD + "--size 99999999999G", 14,
                    {"ERROR: The size given is too large for FAT12/16/32 with 1-sector clusters: the largest is "
                     "127G.",
                     failed("FR_MKFS_ABORTED")}},
        HostileCase{"Fat16TooLarge", BUILD + "--type FAT16 --size 100M", 14,
                    {"ERROR: The size 100M is too large for FAT16 with 1-sector clusters: the largest is 32M.",
                     failed("FR_MKFS_ABORTED")}},
        HostileCase{"Fat32TooSmallForItsClusters", BUILD + "--type FAT32 --size 100M --sectors-per-cluster 8", 14,
                    {"ERROR: The size 100M is too small for FAT32 with 8-sector clusters: the smallest is 257M.",
                     failed("FR_MKFS_ABORTED")}},
        // Disk images: a table text that is none of the three, a volume past
        // what an MBR addresses, a device too small for the disk (/dev/null
        // has no room at all): refused before anything is written.
        HostileCase{"UnknownPartitionTable", BUILD + "--partition-table apm", 255,
                    {"ERROR: Unknown partition table \"apm\": \"--partition-table\" takes none, mbr or gpt."}},
        HostileCase{"MbrPast2To32Sectors",
                    BUILD + "--type FAT32 --size 2199023255040 --sectors-per-cluster 64 --partition-table mbr", 19,
                    {"ERROR: A volume of 2097152 MiB does not fit an MBR partition table, which ends at 2^32 "
                     "sectors (2 TiB with 512-byte sectors) and starts the partition at 1 MiB; use "
                     "\"--partition-table gpt\" or a smaller \"--size\".",
                     failed("FR_INVALID_PARAMETER")}},
        // The end of an MBR is 2^32 sectors of the sectors in use.
        HostileCase{"MbrPast2To32LargeSectors",
                    BUILD + "--type exFAT --sector-size 4096 --size 17592186044416 --partition-table mbr", 19,
                    {"ERROR: A volume of 16777216 MiB does not fit an MBR partition table, which ends at 2^32 "
                     "sectors (16 TiB with 4096-byte sectors) and starts the partition at 1 MiB; use "
                     "\"--partition-table gpt\" or a smaller \"--size\".",
                     failed("FR_INVALID_PARAMETER")}},
        // /dev/null keeps nothing: not a device to put a disk on.
        HostileCase{"DeviceTooSmallForTheDisk",
                    "--silent 1 --fat-dir $D/src --size 1M --partition-table gpt --output /dev/null", 255,
                    {"ERROR: The output \"/dev/null\" is neither a file nor a disk (a pipe or a character device "
                     "such as /dev/null): an image is read back while it is built, which it cannot be there. Write "
                     "to a file and copy that. Nothing was written."}},
        // Firmware boots a bare volume too; there is just nothing to mark.
        HostileCase{"EspWithoutTable", BUILD + "--esp", 0,
                    {"WARNING: \"--esp\" marks nothing without a partition table (\"--partition-table gpt\" or "
                     "\"--partition-table mbr\"); the image is a bare volume.",
                     SUCCESS},
                    "src"},
        // A forced type raises a small size, and says so; the image is built.
        HostileCase{"Fat32RaisesTheSize", BUILD + "--type FAT32 --size 1M", 0,
                    {"WARNING: The size 1M is too small for FAT32 with 1-sector clusters (at least 65526 clusters); "
                     "the volume is 33040K. A volume of 1M can be FAT12 (\"--type FAT12\" or AUTO).",
                     SUCCESS},
                    "src"},
        HostileCase{"Fat16RaisesTheSize", LOUD + "--type FAT16 --size 1M", 0,
                    {"WARNING: The size 1M is too small for FAT16 with 1-sector clusters (at least 4085 clusters); "
                     "the volume is 4M. A volume of 1M can be FAT12 (\"--type FAT12\" or AUTO).",
                     SUCCESS},
                    "src"},
        // Labels: the character at fault, or the length, is named; a colon
        // is not read as the name of a drive.
        HostileCase{"LabelWithForbiddenCharacter",
                    LOUD + "--volume-name 'A*B'",
                    6,
                    {"ERROR: Failed to set volume label name \"A*B\".",
                     "The character U+002A (*) cannot stand in a FAT volume label.", failed("FR_INVALID_NAME")}},
        HostileCase{"LabelWithDot",
                    BUILD + "--volume-name MY.LABEL",
                    6,
                    {"ERROR: Failed to set volume label name \"MY.LABEL\".",
                     "The character U+002E (.) cannot stand in a FAT volume label.", failed("FR_INVALID_NAME")}},
        HostileCase{"LabelTooLong",
                    BUILD + "--volume-name 中文中文中文",
                    6,
                    {"ERROR: Failed to set volume label name \"中文中文中文\".",
                     "The volume label name is too long: 12 bytes in code page 936, and a FAT volume label holds 11. "
                     "Please make the volume label name shorter.",
                     failed("FR_INVALID_NAME")}},
        HostileCase{"LabelWithColon",
                    LOUD + "--volume-name A:B",
                    6,
                    {"ERROR: Failed to set volume label name \"A:B\".",
                     "The character U+003A (:) cannot stand in a FAT volume label.", failed("FR_INVALID_NAME")}},
        HostileCase{"LabelWithVolumePrefix",
                    BUILD + "--volume-name 0:DATA",
                    6,
                    {"ERROR: Failed to set volume label name \"0:DATA\".",
                     "The character U+003A (:) cannot stand in a FAT volume label.", failed("FR_INVALID_NAME")}},
        // Root entries and cluster sizes the volume cannot have: refused
        // before anything is built, or rounded up to whole root sectors.
        HostileCase{"NoRootEntries", BUILD + "--n-root 0", 255, {rootRefused("0")}},
        HostileCase{"RootEntriesNotAMultipleOf16", BUILD + "--n-root 100", 0, {SUCCESS}, "src"},
        HostileCase{"OneRootEntry", BUILD + "--n-root 1", 0, {SUCCESS}, "src"},
        HostileCase{"LargestRootDirectory", BUILD + "--n-root 65520", 0, {SUCCESS}, "src"},
        HostileCase{"RootEntriesPast16BitsGivenSize", BUILD + "--n-root 70000 --size 4M", 255,
                    {rootRefused("70000")}},
        HostileCase{"RootEntriesJustPastTheLargest", BUILD + "--n-root 65521", 255, {rootRefused("65521")}},
        HostileCase{"ClusterOfThreeSectors", BUILD + "--sectors-per-cluster 3", 19,
                    {clusterRefused("3"), failed("FR_INVALID_PARAMETER")}},
        HostileCase{"ClusterOf256Sectors", BUILD + "--sectors-per-cluster 256", 19,
                    {clusterRefused("256"), failed("FR_INVALID_PARAMETER")}},
        HostileCase{"ClusterOfAllBitsSet", BUILD + "--sectors-per-cluster 0xFFFFFFFF", 19,
                    {clusterRefused("4294967295"), failed("FR_INVALID_PARAMETER")}},
        // Sector sizes: only the four that readers take; a layout that does
        // not fit names the sector size with the cluster size.
        HostileCase{"SectorSizeNotAllowed", BUILD + "--sector-size 1000", 255, {sectorRefused("1000")}},
        HostileCase{"SectorSizeBelow512", BUILD + "--sector-size 256", 255, {sectorRefused("256")}},
        HostileCase{"SectorSizeAbove4096", BUILD + "--sector-size 8192", 255, {sectorRefused("8192")}},
        HostileCase{"Fat12TooLargeFor4096ByteSectors", BUILD + "--type FAT12 --size 100M --sector-size 4096", 14,
                    {"ERROR: The size 100M is too large for FAT12 with 1-sector clusters of 4096-byte sectors: "
                     "the largest is 16364K.",
                     failed("FR_MKFS_ABORTED")}},
        HostileCase{"RootEntriesRoundedTo4096ByteSectors", BUILD + "--n-root 65500 --sector-size 4096", 255,
                    {"ERROR: Invalid root directory size 65500: the root directory of FAT12/16 holds 128 to 65408 "
                     "entries (\"--n-root\")."}},
        // Names FAT cannot hold are refused by name, silent or not, before
        // anything is built; trailing dots and spaces are dropped, with a word.
        HostileCase{"NameWithColon", "--output $O --fat-dir $D/refused/colon", 255,
                    {nameRefused("colon/co:lon.txt", "U+003A (:)"), "ret = 6"}},
        HostileCase{"NameWithQuestionMark", QUIET + "--fat-dir $D/refused/question", 255,
                    {nameRefused("question/q?.txt", "U+003F (?)"), "ret = 6"}},
        HostileCase{"NameWithStar", QUIET + "--fat-dir $D/refused/star", 255,
                    {nameRefused("star/a*b", "U+002A (*)"), "ret = 6"}},
        HostileCase{"NameWithLessThan", QUIET + "--fat-dir $D/refused/less", 255,
                    {nameRefused("less/<", "U+003C (<)"), "ret = 6"}},
        HostileCase{"NameWithGreaterThan", QUIET + "--fat-dir $D/refused/greater", 255,
                    {nameRefused("greater/>", "U+003E (>)"), "ret = 6"}},
        HostileCase{"NameWithBar", QUIET + "--fat-dir $D/refused/bar", 255,
                    {nameRefused("bar/|", "U+007C (|)"), "ret = 6"}},
        HostileCase{"NameWithQuote", QUIET + "--fat-dir $D/refused/quote", 255,
                    {nameRefused("quote/\"", "U+0022 (\")"), "ret = 6"}},
        HostileCase{"NamesEndingInDotsOrSpaces", QUIET + "--fat-dir $D/trailing", 0,
                    {"WARNING: \"/dir. \" is stored as \"/dir\": FAT names cannot end in dots or spaces.",
                     SUCCESS},
                    "trailing_expected"},
        HostileCase{"NameOfSpacesOnly", QUIET + "--files '$D/spaces/ '", 255,
                    {"ERROR: The name of \"$D/spaces/ \" cannot be stored in the image: it is made of dots and "
                     "spaces only, which FAT names drop at their end.",
                     "ret = 6"}},
        // Source trees.
        // In a folder, pipes, sockets and devices are left out, and a link
        // that leads nowhere is named as it is; named one by one, each is
        // refused.
        HostileCase{"SpecialFilesAreLeftOut", "--silent 1 --fat-dir $D/special --output $O", 0,
                    {"WARNING: The link \"$D/special/dangling\" leads nowhere or in a loop; it is left out of the "
                     "image.",
                     SUCCESS},
                    "special_expected"},
        HostileCase{"NamedPipeRefused", "--silent 1 --files $D/special/a.txt $D/special/fifo --output $O", 255,
                    {"ERROR: \"$D/special/fifo\" is neither a file nor a folder (a pipe, a device or a socket); it "
                     "cannot be copied into the image.",
                     "ret = 7"}},
        HostileCase{"NamedSocketRefused", "--silent 1 --files $D/special/socket --output $O", 255,
                    {"ERROR: \"$D/special/socket\" is neither a file nor a folder (a pipe, a device or a socket); "
                     "it cannot be copied into the image.",
                     "ret = 7"}},
        HostileCase{"NamedLinkToADeviceRefused", "--silent 1 --files $D/special/zero --output $O", 255,
                    {"ERROR: \"$D/special/zero\" is neither a file nor a folder (a pipe, a device or a socket); "
                     "it cannot be copied into the image.",
                     "ret = 7"}},
        HostileCase{"FileOf5GiB", "--silent 1 --fat-dir $D/huge --output $O", 255, {HUGE_FILE, "ret = 20"}},
        HostileCase{"FileOf5GiBOnAGivenFat32", "--fat-dir $D/huge --type FAT32 --size 64M --output $O", 255,
                    {HUGE_FILE, "ret = 20"}},
        HostileCase{"DanglingLinkNamed", "--silent 1 --files $D/special/dangling --output $O", 255,
                    {"ERROR: The file \"$D/special/dangling\" does not exist.", "ret = 2"}},
        HostileCase{"LongestNames", "--silent 1 --lfn --fat-dir $D/long --output $O", 0, {SUCCESS}, "long"},
        HostileCase{"LongestNamesWithoutTheLfnSwitch", "--silent 1 --fat-dir $D/long --output $O", 0, {SUCCESS},
                    "long"},
        HostileCase{"DeepNesting", "--silent 1 --lfn --fat-dir $D/deep --output $O", 0, {SUCCESS}, "deep"},
        // Directories that cannot be listed must not turn into empty ones in
        // an image reported as complete.
        HostileCase{"NestingPastThePathLimit", "--silent 1 --size 8M --fat-dir $D/toodeep --output $O", 255, {}, "",
                    false, "$D/toodeep/d1"},
        HostileCase{"UnreadableFile",
                    "--fat-dir $D/noread --output $O",
                    21,
                    {"ERROR: Failed to open source file $D/noread/sealed.txt: Permission denied", failed("FR_RAM_FILE")},
                    "",
                    true},
        HostileCase{"UnreadableDirectory", "--silent 1 --fat-dir $D/locked --output $O", 255, {}, "", true,
                    "$D/locked/sealed"}),
    [](const ::testing::TestParamInfo<HostileCase> &info) { return std::string(info.param.name); });

// Sources that change after they were listed and before they are copied.
struct ChangeCase {
    const char *name;
    quint64 capacity;  // 0: automatic
    void (*change)(const std::string &src);
    FRESULT result;
    std::vector<std::string> lines;  // whole lines the builder emits, "$S" standing for the source tree
};

class ChangingSources : public ::testing::TestWithParam<ChangeCase>
{
};

TEST_P(ChangingSources, EndWithTheStateAtCopyTime)
{
    const ChangeCase &c = GetParam();
    ScopedTempDir dir;
    const std::string &root = dir.path();
    const std::string src = root + "/tree/src";
    fixture::make_tree(root + "/tree", {{"src/f.bin", fixture::pattern(3000, 9)}, {"src/empty/"}, {"src/z.txt", "z"}});
    const std::string image = root + "/image.img";

    std::string output;
    FRESULT result;
    {
        kq_fatfs builder;
        QObject::connect(&builder, &kq_fatfs::message,
                         [&output](QString text) { output += text.toStdString(); });
        ASSERT_EQ(0, builder.setOutputFile(QString::fromStdString(image)));
        KQ_Items items;
        ASSERT_EQ(0, builder.addFiles({QString::fromStdString(src)}, items));
        c.change(src);
        result = builder.generate(items, c.capacity, 1);
        if (result == FR_OK) {
            EXPECT_EQ(0, builder.finishOutput());
        }
        builder.closeOutputFile();
    }
    EXPECT_EQ(c.result, result) << output;
    std::vector<std::string> lines;
    for (const std::string &line : c.lines)
        lines.push_back(replace_all(line, "$S", src));
    EXPECT_TRUE(holds_lines_in_order(output, lines)) << output;
    if (c.result == FR_OK) {
        // The image holds the tree as it was when it was copied.
        std::string report;
        EXPECT_TRUE(oracle::fsck_fat(image, &report)) << report;
        ASSERT_TRUE(oracle::mtools_extract(image, root + "/extracted", &report)) << report;
        EXPECT_TRUE(oracle::trees_equal(root + "/tree", root + "/extracted", &report)) << report;
    }
}

void remove_file(const std::string &src)
{
    fs::remove(src + "/f.bin");
}

void shrink_file(const std::string &src)
{
    fs::resize_file(src + "/f.bin", 10);
}

void grow_file(const std::string &src)
{
    oracle::write_file(src + "/f.bin", fixture::pattern(300000, 4));
}

void remove_empty_directory(const std::string &src)
{
    fs::remove(src + "/empty");
}

void file_to_directory(const std::string &src)
{
    fs::remove(src + "/f.bin");
    fs::create_directory(src + "/f.bin");
}

INSTANTIATE_TEST_SUITE_P(
    E2E, ChangingSources,
    ::testing::Values(
        ChangeCase{"FileVanishes", 0, remove_file, FR_RAM_FILE,
                   {"ERROR: Failed to open source file $S/f.bin: No such file or directory"}},
        ChangeCase{"FileVanishesGivenSize", 1 << 20, remove_file, FR_RAM_FILE,
                   {"ERROR: Failed to open source file $S/f.bin: No such file or directory"}},
        ChangeCase{"EmptyDirectoryVanishes", 0, remove_empty_directory, FR_RAM_FILE,
                   {"ERROR: Failed to open source file $S/empty: No such file or directory"}},
        ChangeCase{"FileBecomesDirectory", 0, file_to_directory, FR_RAM_FILE,
                   {"ERROR: Failed to open source file $S/f.bin: Is a directory"}},
        ChangeCase{"FileShrinks", 0, shrink_file, FR_OK, {}},
        // The estimate was made for the old size: a larger attempt follows.
        ChangeCase{"FileGrowsPastTheEstimate", 0, grow_file, FR_OK, {}},
        ChangeCase{"FileGrowsPastAGivenSize", 128 << 10, grow_file, FR_DENIED,
                   {"ERROR: The volume has no room left for the file /src/f.bin."}}),
    [](const ::testing::TestParamInfo<ChangeCase> &info) { return std::string(info.param.name); });

}  // namespace

namespace {

// A file still being written while it is copied (a log): the image holds it
// as it was when it was opened, the build succeeds, and a warning names it.
TEST(ChangingSources, FileWrittenWhileCopiedIsKeptAsOpenedWithAWarning)
{
    ScopedTempDir dir;
    const std::string src = dir.path() + "/src";
    const std::string first = fixture::pattern(3000, 9);
    fixture::make_tree(dir.path(), {{"src/log.txt", first}});
    const std::string image = dir.file("image.img");
    QStringList notices;
    {
        kq_fatfs builder;
        QObject::connect(&builder, &kq_fatfs::message, [&src](QString text) {
            if (text.startsWith(QLatin1String("Save file")))
                oracle::write_file(src + "/log.txt", fixture::pattern(5000, 9));
        });
        ASSERT_EQ(0, builder.setOutputFile(QString::fromStdString(image)));
        KQ_Items items;
        ASSERT_EQ(0, builder.addFiles({QString::fromStdString(src + "/log.txt")}, items));
        // A given size: the progress lines come as the copy goes.
        ASSERT_EQ(FR_OK, builder.generate(items, 1 << 20, 1));
        EXPECT_EQ(0, builder.finishOutput());
        builder.closeOutputFile();
        notices = builder.noticeTexts();
    }
    EXPECT_EQ(notices, QStringList(QString::fromStdString("WARNING: The file \"" + src +
                                                          "/log.txt\" changed while it was copied; the image "
                                                          "holds its first 3000 bytes.")));
    fixture::make_tree(dir.path(), {{"expected/log.txt", first}});
    std::string report;
    EXPECT_TRUE(oracle::fsck_fat(image, &report)) << report;
    ASSERT_TRUE(oracle::mtools_extract(image, dir.file("extracted"), &report)) << report;
    EXPECT_TRUE(oracle::trees_equal(dir.file("expected"), dir.file("extracted"), &report)) << report;
}

}  // namespace
