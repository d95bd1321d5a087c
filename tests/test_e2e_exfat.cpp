// exFAT images built by the fatimage program: fsck.exfat and the independent
// reader accept them and find exactly the source tree; the options keep their
// meaning (or, for --lfn and --n-root, change nothing); times and bytes do not
// depend on the clock or the zone under SOURCE_DATE_EPOCH; bad labels,
// cluster sizes and names are refused before anything is built.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "byteorder.h"
#include "exfat_reader.h"
#include "oracles.h"
#include "scoped_temp_dir.h"
#include "tool_fixtures.h"

namespace fs = std::filesystem;

namespace {

std::vector<fixture::Node> mixedTree()
{
    std::vector<fixture::Node> nodes = {
        {"src/", "", 900},
        {"src/readme.txt", "read me\n", 10},
        {"src/Mixed Case Name.Data", fixture::pattern(1500, 2), 11},
        {"src/中文名.txt", "chinese\n", 12},
        {"src/zero.bin", "", 13},
        {"src/big.bin", fixture::pattern(300 * 1024 + 77, 4), 15},
        {"src/deep/", "", 800},
        {"src/deep/er/", "", 801},
        {"src/deep/er/still/bottom.txt", fixture::pattern(5000, 5), 16},
        {"src/empty/", "", 803},
        {"src/" + std::string(255, 'n'), "longest name", 17},
    };
    for (int i = 0; i < 40; ++i)
        nodes.push_back({"src/many/a name of entry number " + std::to_string(i) + ".txt",
                         fixture::pattern(static_cast<size_t>(100 + 37 * i), static_cast<unsigned>(10 + i)), 100 + i});
    return nodes;
}

// The source below `root` as the reader reports an image: path -> bytes,
// "<dir>" for a directory.
std::map<std::string, std::string> sourceTree(const std::string &root)
{
    std::map<std::string, std::string> items;
    for (const auto &entry : fs::recursive_directory_iterator(fs::u8path(root))) {
        // The leading slash and forward separators give the same keys as the reader's tree; the
        // root itself is not visited, so it has no item.
        const std::string path = "/" + fs::relative(entry.path(), fs::u8path(root)).generic_u8string();
        if (entry.is_directory()) {
            items[path] = "<dir>";
        } else {
            // Contents are kept as raw bytes, zeros included. An empty file maps to an empty
            // string, which keeps it distinct from a directory.
            std::vector<uint8_t> bytes = oracle::read_file(entry.path().u8string());
            items[path] = std::string(bytes.begin(), bytes.end());
        }
    }
    return items;
}

// Outcome of one run; output holds standard output and standard error together, so a message is
// found whichever stream it went to.
struct ToolRun {
    int status;
    std::string output;
};

// Both arguments and environment reach the shell unquoted. Callers therefore quote their own
// values, and environment may hold assignments for this one command or a whole statement such as
// an unset followed by an assignment.
ToolRun runTool(const std::string &dir, const std::string &arguments, const std::string &environment = std::string())
{
    ToolRun run;
    // Standard input is empty, so the program cannot sit waiting for an answer.
    const std::string command = "cd " + oracle::shell_quote(dir) + " && " + environment + " " FATIMAGE_BINARY " " +
                                arguments + " </dev/null 2>&1";
    run.status = oracle::run_command(command, &run.output);
    return run;
}

// fsck.exfat over the image, padded to the volume its boot sector states.
void expectFsckAccepts(const std::string &image)
{
    std::vector<uint8_t> boot = oracle::read_file(image);
    // The length read next occupies bytes 72 to 79, so a full boot sector must be there first.
    ASSERT_GE(boot.size(), 512u);
    // Offset 72 holds the volume length in sectors, 512 bytes each in these images. The file may
    // end before the volume does, hence the padded copy.
    const std::string padded = oracle::pad_copy(image, ld64(&boot[72]) * 512);
    ASSERT_FALSE(padded.empty());
    std::string report;
    EXPECT_TRUE(oracle::fsck_exfat(padded, &report)) << report;
    // Reached even when the check above fails, because EXPECT lets the function go on.
    fs::remove(fs::u8path(padded));
}

// One successful build. The options are pasted into the shell command as they stand, so quotes
// inside them work; the name becomes the test's suffix and must be unique and alphanumeric.
struct BuildCase {
    const char *name;
    const char *options;
    const char *label;         // as the image must hold it; "" when none is given
    uint32_t cluster_bytes;    // 0: not checked
};

class ExfatBuild : public ::testing::TestWithParam<BuildCase> {
};

TEST_P(ExfatBuild, FsckAndTheReaderFindTheSourceTree)
{
    NEEDS_LINUX_ORACLES();
    const BuildCase &c = GetParam();
    ScopedTempDir dir;
    fixture::make_tree(dir.path(), mixedTree());
    const ToolRun run = runTool(dir.path(), std::string("--fat-dir src --output x.img ") + c.options);
    ASSERT_EQ(0, run.status) << run.output;
    const std::string image = dir.file("x.img");
    expectFsckAccepts(image);
    std::vector<uint8_t> bytes = oracle::read_file(image);
    const uint64_t volume = ld64(&bytes[72]) * 512;
    // The reader gets the whole volume: a shorter file is extended with zeros in memory, a longer
    // one is left alone.
    if (bytes.size() < volume)
        bytes.resize(volume);
    oracle::RawExfat raw(bytes);
    EXPECT_EQ("", raw.faults());
    // Comparing whole maps catches missing, extra and altered items alike.
    EXPECT_EQ(sourceTree(dir.file("src")), raw.tree());
    EXPECT_EQ(c.label, raw.label());
    if (c.cluster_bytes != 0) {
        EXPECT_EQ(c.cluster_bytes, raw.cluster_bytes());
    }
    // Files go in contiguously, without FAT links.
    const std::vector<uint8_t> set = raw.entry_set("/big.bin");
    ASSERT_GE(set.size(), 64u);
    // Byte 33 is the flags byte of the stream extension, the set's second 32-byte entry: bit 0
    // says an allocation is possible, bit 1 that no FAT chain is used. The file is 307277 bytes,
    // so it spans several clusters in every case, from 601 of 512 bytes down to 3 of 131072.
    EXPECT_EQ(0x03, set[32 + 1] & 0x03);
}

// Expected cluster sizes follow from the options where given: 1 sector is 512 bytes, 256 sectors
// are 131072. The label is exactly 11 UTF-16 units but 15 bytes in UTF-8, so a limit counted in
// bytes would wrongly refuse it.
INSTANTIATE_TEST_SUITE_P(
    Options, ExfatBuild,
    ::testing::Values(BuildCase{"AutoSize", "--type exFAT", "", 4096},
                      BuildCase{"AnyLetterCase", "--type ExFaT --volume-name 'Ünïcode 卷 1'", "Ünïcode 卷 1", 4096},
                      BuildCase{"GivenSizeFullSize", "--type EXFAT --size 300M --full-size", "", 32768},
                      BuildCase{"SingleSectorClusters", "--type exfat --sectors-per-cluster 1", "", 512},
                      BuildCase{"LargeClusters", "--type exfat --sectors-per-cluster 256 --size 20M", "", 131072}),
    [](const ::testing::TestParamInfo<BuildCase> &info) { return std::string(info.param.name); });

// The same tree built twice, touched in between, in two time zones, with
// and without the options that mean nothing on exFAT: the same bytes.
TEST(ExfatReproducible, SameBytesUnderSourceDateEpoch)
{
    NEEDS_LINUX_ORACLES();
    ScopedTempDir dir;
    fixture::make_tree(dir.path(), mixedTree());
    const std::string epoch = "SOURCE_DATE_EPOCH=1700000000";
    ToolRun first = runTool(dir.path(), "--type exFAT --fat-dir src --output a.img", epoch + " TZ=UTC");
    ASSERT_EQ(0, first.status) << first.output;
    fixture::set_age(dir.file("src/readme.txt"), 1);
    fixture::set_age(dir.file("src/deep"), 2);
    ToolRun second = runTool(dir.path(), "--type exFAT --lfn --n-root 1024 --fat-dir src --output b.img",
                         epoch + " TZ=Asia/Kolkata");
    ASSERT_EQ(0, second.status) << second.output;
    const std::vector<uint8_t> a = oracle::read_file(dir.file("a.img"));
    EXPECT_TRUE(a == oracle::read_file(dir.file("b.img")));

    // Every time is the epoch (2023-11-14 22:13:20 UTC) and says UTC.
    oracle::RawExfat raw(a);
    const uint32_t stamp = (43u << 25) | (11u << 21) | (14u << 16) | (22u << 11) | (13u << 5) | 10u;
    for (const char *path : {"/readme.txt", "/deep", "/deep/er/still/bottom.txt"}) {
        SCOPED_TRACE(path);
        const std::vector<uint8_t> set = raw.entry_set(path);
        ASSERT_GE(set.size(), 32u);
        for (uint32_t at : {8u, 12u, 16u})
            EXPECT_EQ(stamp, ld32(&set[at]));
        for (uint32_t at : {22u, 23u, 24u})
            EXPECT_EQ(0x80, set[at]);
    }
}

// --keep-times keeps each source's modification time to 10 ms, in UTC under
// an epoch.
TEST(ExfatTimes, KeepTimesRecordsTheSourceTime)
{
    NEEDS_LINUX_ORACLES();
    ScopedTempDir dir;
    fixture::make_tree(dir.path(), {{"src/", "", 0}, {"src/old.txt", "old", 0}});
    // 2001-02-03 04:05:07.37 UTC
    ASSERT_EQ(0, oracle::run_command("touch -d @981173107.37 " + oracle::shell_quote(dir.file("src/old.txt"))));
    // The epoch lies in 2023, so a 2001 stamp in the image can come from the source file alone.
    ToolRun run = runTool(dir.path(), "--type exFAT --keep-times --fat-dir src --output x.img",
                      "SOURCE_DATE_EPOCH=1700000000");
    ASSERT_EQ(0, run.status) << run.output;
    oracle::RawExfat raw(oracle::read_file(dir.file("x.img")));
    const std::vector<uint8_t> set = raw.entry_set("/old.txt");
    ASSERT_GE(set.size(), 32u);
    // Two-second steps store second 7 as 3, which stands for 6; the second left over goes into the
    // 10 ms byte checked below.
    const uint32_t stamp = (21u << 25) | (2u << 21) | (3u << 16) | (4u << 11) | (5u << 5) | 3u;
    EXPECT_EQ(stamp, ld32(&set[12]));
    // In units of 10 ms: 100 for the left-over second plus 37 for .37.
    EXPECT_EQ(137, set[21]);  // the odd second and 370 ms
    EXPECT_EQ(0x80, set[23]);
}

// Without an epoch the times are local and carry the zone's offset.
TEST(ExfatTimes, ClockTimesCarryTheLocalOffset)
{
    NEEDS_LINUX_ORACLES();
    ScopedTempDir dir;
    fixture::make_tree(dir.path(), {{"src/", "", 0}, {"src/a.txt", "a", 0}});
    // The variable is unset because one inherited from the caller would replace the clock and
    // switch the times to UTC. Kolkata keeps no summer time, so the expected offset holds all
    // year.
    ToolRun run = runTool(dir.path(), "--type exFAT --fat-dir src --output x.img",
                      "unset SOURCE_DATE_EPOCH; TZ=Asia/Kolkata");
    ASSERT_EQ(0, run.status) << run.output;
    oracle::RawExfat raw(oracle::read_file(dir.file("x.img")));
    const std::vector<uint8_t> set = raw.entry_set("/a.txt");
    ASSERT_GE(set.size(), 32u);
    EXPECT_EQ(0x80 | 22, set[23]);  // +5:30 is 22 steps of 15 minutes
}

// One refused run: the exit status as the shell sees it, and a fragment the output must contain,
// so the rest of the message may change freely.
struct Refusal {
    const char *name;
    std::vector<fixture::Node> tree;
    const char *options;
    int status;
    const char *text;
};

class ExfatRefusal : public ::testing::TestWithParam<Refusal> {
};

TEST_P(ExfatRefusal, NothingIsBuilt)
{
    NEEDS_LINUX_ORACLES();
    const Refusal &r = GetParam();
    ScopedTempDir dir;
    fixture::make_tree(dir.path(), r.tree);
    const ToolRun run = runTool(dir.path(), std::string("--fat-dir src --output x.img ") + r.options);
    EXPECT_EQ(r.status, run.status) << run.output;
    EXPECT_NE(std::string::npos, run.output.find(r.text)) << run.output;
    // A refusal must come without leaving an output file behind.
    EXPECT_FALSE(fs::exists(fs::u8path(dir.file("x.img"))));
}

// An acceptable tree for the cases whose fault lies in the options, so that no name in it can
// cause the refusal.
const std::vector<fixture::Node> ONE_FILE = {{"src/", "", 0}, {"src/a.txt", "a", 0}};

// The bad values sit close to the limits: 'twelve units' is 12 characters against 11, and 131072
// sectors are 64 MiB, the next power of two above 32 MiB. The pair differing in case needs a
// temporary folder that tells case apart.
INSTANTIATE_TEST_SUITE_P(
    BadInput, ExfatRefusal,
    ::testing::Values(
        Refusal{"LabelTooLong", ONE_FILE, "--type exFAT --volume-name 'twelve units'", 6,
                "an exFAT volume label holds 11"},
        Refusal{"LabelWithAStar", ONE_FILE, "--type exFAT --volume-name 'a*b'", 6,
                "cannot stand in an exFAT volume label"},
        Refusal{"ClusterNotAPowerOfTwo", ONE_FILE, "--type exFAT --sectors-per-cluster 3", 19,
                "exFAT clusters are a power of two"},
        Refusal{"ClusterAbove32MiB", ONE_FILE, "--type exFAT --sectors-per-cluster 131072", 19,
                "exFAT clusters are a power of two"},
        Refusal{"NamesDifferOnlyInCase", {{"src/", "", 0}, {"src/Name.txt", "1", 0}, {"src/NAME.TXT", "2", 0}},
                "--type exFAT", 255, "do not tell letter case apart"},
        Refusal{"NameWithAColon", {{"src/", "", 0}, {"src/a:b", "1", 0}}, "--type exFAT", 255,
                "cannot be stored in the image"}),
    [](const ::testing::TestParamInfo<Refusal> &info) { return std::string(info.param.name); });

// A file of 4 GiB or more: FAT types refuse it and point to exFAT.
TEST(ExfatLargeFiles, FatRefusalNamesExfat)
{
    NEEDS_LINUX_ORACLES();
    ScopedTempDir dir;
    fixture::make_tree(dir.path(), {{"src/", "", 0}});
    // A sparse file of 4294967296 bytes, one more than a FAT file can hold, made without writing
    // that much data.
    ASSERT_EQ(0, oracle::run_command("truncate -s 4G " + oracle::shell_quote(dir.file("src/huge.bin"))));
    const ToolRun run = runTool(dir.path(), "--type FAT32 --fat-dir src --output x.img");
    EXPECT_NE(0, run.status);
    EXPECT_NE(std::string::npos, run.output.find("holds at most 4294967295 bytes")) << run.output;
    EXPECT_NE(std::string::npos, run.output.find("\"--type exFAT\" makes an exFAT image, which holds files of any size."))
        << run.output;
}

// No exFAT volume of the engine holds more than 2^31 - 3 clusters of 32 MiB
// (64 PiB): a tree beyond that is refused before anything is written. The
// sparse files are of the largest size the host's file systems hold (ext4:
// 16 TiB - 4 KiB).
TEST(ExfatLargeFiles, TreeBeyondTheLargestVolumeIsRefused)
{
    NEEDS_LINUX_ORACLES();
    ScopedTempDir dir;
    fixture::make_tree(dir.path(), {{"src/", "", 0}});
    if (oracle::run_command("cd " + oracle::shell_quote(dir.file("src")) +
                            " && seq -f 'f%g.bin' 4098 | xargs truncate -s 17592186040320") != 0)
        GTEST_SKIP() << "the temporary folder holds no sparse files of 16 TiB";
    const ToolRun run = runTool(dir.path(), "--type exFAT --fat-dir src --output x.img");
    EXPECT_EQ(20, run.status) << run.output;
    EXPECT_NE(std::string::npos, run.output.find("ERROR: The files need more room than the largest exFAT volume "
                                                 "offers (67108863G: 2147483645 clusters of 32 MiB)."))
        << run.output;
    EXPECT_FALSE(fs::exists(fs::u8path(dir.file("x.img"))));
}

}  // namespace
