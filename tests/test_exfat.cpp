// exFAT volumes made by mkfs.exfat: the engine adds directories, files and a
// label; fsck.exfat must accept the result and an independent reader of the
// raw structures must find exactly what was written.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "engine_fixture.h"
#include "exfat_reader.h"
#include "internal.h"
#include "oracles.h"

using enginefx::EngineVolume;
using enginefx::pattern;
using oracle::fsck_exfat;
using oracle::RawExfat;

namespace {

constexpr uint8_t CREATE = OPEN_READ | OPEN_WRITE | OPEN_CREATE_ALWAYS;

// An empty exFAT image of `bytes` bytes with clusters of `cluster_bytes`.
std::vector<uint8_t> make_exfat(const std::string &dir, uint64_t bytes, uint32_t cluster_bytes)
{
    std::string image = dir + "/fresh.img";
    std::string output;
    std::string command = "truncate -s " + std::to_string(bytes) + " " + oracle::shell_quote(image) +
                          " && mkfs.exfat -c " + std::to_string(cluster_bytes) + " " +
                          oracle::shell_quote(image);
    if (oracle::run_command(command, &output) != 0)
        return {};
    return oracle::read_file(image);
}

// A fresh mkfs.exfat volume mounted by the engine, and the tree expected
// on it.
class ExfatFixture : public ::testing::Test {
protected:
    void open(uint32_t cluster_bytes)
    {
        std::vector<uint8_t> fresh = make_exfat(dir, image_bytes, cluster_bytes);
        ASSERT_FALSE(fresh.empty()) << "mkfs.exfat failed";
        ASSERT_EQ(FR_OK, ev.load(fresh));
        ASSERT_EQ(FS_EXFAT, ev.vol.fat_type);
    }

    // Writes the drive back into an image file and runs fsck.exfat over it.
    std::vector<uint8_t> check_with_fsck()
    {
        std::vector<uint8_t> image = ev.dump(image_bytes);
        std::string path = temp.path + "/after.img";
        EXPECT_TRUE(oracle::write_file(path, image));
        std::string report;
        EXPECT_TRUE(fsck_exfat(path, &report)) << report;
        EXPECT_EQ("", RawExfat(image).faults());
        return image;
    }

    FRESULT put(const std::string &engine_path, const std::string &host_path, size_t size)
    {
        std::vector<uint8_t> data = pattern(size, static_cast<uint32_t>(expected.size() + 1));
        expected[host_path] = std::string(data.begin(), data.end());
        return enginefx::write_whole_file(engine_path.c_str(), data);
    }
    FRESULT mkdir(const std::string &engine_path, const std::string &host_path)
    {
        expected[host_path] = "<dir>";
        return fat_mkdir(engine_path.c_str());
    }

    const uint64_t image_bytes = 8 << 20;
    enginefx::TempDir temp;
    const std::string &dir = temp.path;
    EngineVolume ev;
    std::map<std::string, std::string> expected;
};

class ExfatVolume : public ExfatFixture, public ::testing::WithParamInterface<uint32_t> {
protected:
    void SetUp() override
    {
        NEEDS_LINUX_ORACLES();
        open(GetParam());
    }
};

class ExfatSmallClusters : public ExfatFixture {
protected:
    void SetUp() override
    {
        NEEDS_LINUX_ORACLES();
        open(512);
    }
};

TEST_P(ExfatVolume, DirectoriesFilesAndLabelPassFsckAndReadBack)
{
    const uint32_t cluster = GetParam();
    ASSERT_EQ(FR_OK, fat_set_label("exFAT Vol"));
    ASSERT_EQ(FR_OK, mkdir("/a", "/a"));
    ASSERT_EQ(FR_OK, mkdir("/a/b", "/a/b"));
    ASSERT_EQ(FR_OK, mkdir("/中文目录", "/中文目录"));
    ASSERT_EQ(FR_OK, put("/a/b/small.txt", "/a/b/small.txt", 100));
    ASSERT_EQ(FR_OK, put("/a/empty.txt", "/a/empty.txt", 0));
    ASSERT_EQ(FR_OK, put("/中文目录/中文.txt", "/中文目录/中文.txt", 5000));
    ASSERT_EQ(FR_OK, put("/Mixed Case Name.Data", "/Mixed Case Name.Data", 3 * cluster + 17));
    // Rewriting a file frees its old, longer chain.
    ASSERT_EQ(FR_OK, put("/a/shrinks.bin", "/a/shrinks.bin", 9 * cluster));
    ASSERT_EQ(FR_OK, put("/a/shrinks.bin", "/a/shrinks.bin", cluster + 1));

    // A directory filled beyond its first clusters, and the longest name.
    ASSERT_EQ(FR_OK, mkdir("/many", "/many"));
    for (int i = 0; i < 60; i++) {
        std::string name = "/many/f" + std::to_string(i);
        ASSERT_EQ(FR_OK, put(name, name, static_cast<size_t>(i)));
    }
    std::string longest(255, 'n');
    ASSERT_EQ(FR_OK, put("/many/" + longest, "/many/" + longest, 10));
    EXPECT_EQ(FR_EXIST, fat_mkdir("/MANY"));
    EXPECT_EQ(FR_NO_PATH, fat_mkdir("/a/small.txt/x"));

    // Reopen everything through the engine after a remount.
    ASSERT_EQ(FR_OK, ev.remount());
    FatFile file = {};
    EXPECT_EQ(FR_OK, fat_open(&file, "/A/B/SMALL.TXT", OPEN_READ));
    EXPECT_EQ(100u, file.obj.size);
    EXPECT_EQ(FR_OK, fat_open(&file, ("/many/" + longest).c_str(), OPEN_READ));

    std::vector<uint8_t> image = check_with_fsck();
    RawExfat raw(image);
    EXPECT_EQ("exFAT Vol", raw.label());
    std::map<std::string, std::string> found = raw.tree();
    EXPECT_EQ(expected.size(), found.size());
    for (const auto &[path, content] : expected) {
        auto it = found.find(path);
        ASSERT_NE(found.end(), it) << path;
        EXPECT_TRUE(it->second == content) << path;
    }
}

// Two files written in turns: the first one's chain jumps over the second's
// cluster, so its links must reach the FAT when it is synchronised.
TEST_P(ExfatVolume, InterleavedWritesLeaveAFragmentedChainInTheFat)
{
    const uint32_t cluster = GetParam();
    FatFile a = {}, b = {};
    ASSERT_EQ(FR_OK, fat_open(&a, "/a.bin", CREATE));
    ASSERT_EQ(FR_OK, fat_open(&b, "/b.bin", CREATE));
    std::vector<uint8_t> data_a = pattern(4 * cluster, 1);
    std::vector<uint8_t> data_b = pattern(cluster, 2);
    uint32_t written = 0;
    ASSERT_EQ(FR_OK, fat_write(&a, data_a.data(), 2 * cluster, &written));
    EXPECT_EQ(CHAIN_CONTIGUOUS, a.obj.exfat.chain_status);
    ASSERT_EQ(FR_OK, fat_write(&b, data_b.data(), cluster, &written));
    ASSERT_EQ(FR_OK, fat_write(&a, data_a.data() + 2 * cluster, 2 * cluster, &written));
    EXPECT_EQ(CHAIN_FRAGMENTED, a.obj.exfat.chain_status);
    EXPECT_EQ(1u, a.obj.exfat.first_fragment_length);
    uint32_t start = a.obj.start_cluster;
    ASSERT_EQ(FR_OK, fat_close(&a));
    ASSERT_EQ(FR_OK, fat_close(&b));
    EXPECT_EQ(CHAIN_IN_FAT, a.obj.exfat.chain_status);

    std::vector<uint8_t> image = check_with_fsck();
    RawExfat raw(image);
    EXPECT_EQ(start + 1, raw.fat(start));
    EXPECT_EQ(start + 3, raw.fat(start + 1));
    EXPECT_EQ(start + 4, raw.fat(start + 3));
    EXPECT_EQ(0xFFFFFFFFu, raw.fat(start + 4));
    std::map<std::string, std::string> found = raw.tree();
    EXPECT_TRUE(found["/a.bin"] == std::string(data_a.begin(), data_a.end()));
    EXPECT_TRUE(found["/b.bin"] == std::string(data_b.begin(), data_b.end()));
}

// A set of 19 entries stretches a full one-sector-cluster directory twice.
// fsck.exfat 1.2.0 cannot read a set that spans three clusters, so the
// independent reader alone judges the result.
TEST_F(ExfatSmallClusters, OneEntrySetMayStretchADirectoryTwice)
{
    ASSERT_EQ(FR_OK, mkdir("/d", "/d"));
    // Five sets of three entries leave the last slot of the first cluster;
    // their data clusters make the directory's chain jump when it grows.
    for (int i = 0; i < 5; i++)
        ASSERT_EQ(FR_OK, put("/d/" + std::to_string(i), "/d/" + std::to_string(i), 1));
    std::string longest(255, 'L');
    ASSERT_EQ(FR_OK, put("/d/" + longest, "/d/" + longest, 1));
    ASSERT_EQ(FR_OK, put("/d/after", "/d/after", 1));
    ASSERT_EQ(FR_OK, ev.remount());
    FatFile file = {};
    EXPECT_EQ(FR_OK, fat_open(&file, ("/d/" + longest).c_str(), OPEN_READ));
    std::map<std::string, std::string> found = RawExfat(ev.dump(image_bytes)).tree();
    EXPECT_EQ(expected, found);
}

// Both times go into the file entry of the set, whose checksum must follow:
// fsck.exfat checks it, and the engine refuses a set whose sum is wrong.
TEST_P(ExfatVolume, SetTimesRewritesTheEntrySet)
{
    ASSERT_EQ(FR_OK, mkdir("/d", "/d"));
    ASSERT_EQ(FR_OK, put("/d/a long file name.txt", "/d/a long file name.txt", 10));
    const uint32_t stamp = 0x2A430000 | 11 << 11 | 55 << 5 | 25;
    // Every time carries the engine's zone: UTC+1 is four steps of 15 minutes.
    fat_set_time_zone(0x80 | 4);
    // The file's time is one second and 370 ms past the stamp's two seconds.
    ASSERT_EQ(FR_OK, fat_set_times("/d/a long file name.txt", stamp >> 16, stamp & 0xFFFF, 137));
    ASSERT_EQ(FR_OK, fat_set_times("/d", stamp >> 16, stamp & 0xFFFF, 0));
    EXPECT_EQ(FR_INVALID_NAME, fat_set_times("/", stamp >> 16, stamp & 0xFFFF, 0));
    ASSERT_EQ(FR_OK, ev.remount());
    for (const char *path : {"/d/a long file name.txt", "/d"}) {
        std::vector<uint8_t> set;
        ASSERT_EQ(FR_OK, ev.entry(path, &set)) << path;
        EXPECT_EQ(stamp, ld32(&set[XDIR_CREATE_TIME])) << path;
        EXPECT_EQ(stamp, ld32(&set[XDIR_MODIFY_TIME])) << path;
        EXPECT_EQ(stamp, ld32(&set[XDIR_ACCESS_TIME])) << path;
        const uint8_t ten_ms = std::string(path) == "/d" ? 0 : 137;
        EXPECT_EQ(ten_ms, set[XDIR_CREATE_TENTHS]) << path;
        EXPECT_EQ(ten_ms, set[XDIR_MODIFY_TENTHS]) << path;
        for (uint32_t zone : {XDIR_CREATE_ZONE, XDIR_MODIFY_ZONE, XDIR_ACCESS_ZONE})
            EXPECT_EQ(0x84, set[zone]) << path;
    }
    fat_set_time_zone(0);
    std::map<std::string, std::string> found = RawExfat(check_with_fsck()).tree();
    EXPECT_EQ(expected, found);
}

TEST_P(ExfatVolume, LabelRulesAndRemoval)
{
    EXPECT_EQ(FR_INVALID_NAME, fat_set_label("TWELVE CHARS"));
    EXPECT_EQ(FR_INVALID_NAME, fat_set_label("a*b"));
    ASSERT_EQ(FR_OK, fat_set_label("中文 mixed"));
    EXPECT_EQ("中文 mixed", RawExfat(check_with_fsck()).label());
    ASSERT_EQ(FR_OK, fat_set_label(""));
    EXPECT_EQ("", RawExfat(check_with_fsck()).label());
}

INSTANTIATE_TEST_SUITE_P(ClusterBytes, ExfatVolume, ::testing::Values(512u, 4096u),
                         [](const auto &info) { return std::to_string(info.param); });

// The allocation bitmap refuses double allocation and double freeing; the
// free search starts where it is told and wraps around.
TEST(ExfatBitmap, SetRunAndFindFree)
{
    NEEDS_LINUX_ORACLES();
    enginefx::TempDir temp;
    std::vector<uint8_t> fresh = make_exfat(temp.path, 8 << 20, 4096);
    ASSERT_FALSE(fresh.empty());
    EngineVolume ev;
    ASSERT_EQ(FR_OK, ev.load(fresh));
    FatVolume *vol = &ev.vol;
    const uint32_t last = vol->fat_entry_count - 1;

    uint32_t first_free = bitmap_find_free(vol, 2, 1);
    ASSERT_GE(first_free, 2u);
    EXPECT_EQ(FR_INT_ERR, bitmap_set_run(vol, first_free - 1, 1, 1));   // already in use
    EXPECT_EQ(FR_INT_ERR, bitmap_set_run(vol, first_free, 1, 0));       // already free
    EXPECT_EQ(FR_INT_ERR, bitmap_set_run(vol, last, 2, 1));             // beyond the volume

    // A run across a byte boundary, then searching for runs around it.
    ASSERT_EQ(FR_OK, bitmap_set_run(vol, 100, 10, 1));
    EXPECT_EQ(110u, bitmap_find_free(vol, 100, 1));
    EXPECT_EQ(110u, bitmap_find_free(vol, 95, 6));
    EXPECT_EQ(95u, bitmap_find_free(vol, 95, 5));
    ASSERT_EQ(FR_OK, bitmap_set_run(vol, 100, 10, 0));
    EXPECT_EQ(100u, bitmap_find_free(vol, 100, 10));

    // From the last cluster the search wraps to the start of the heap.
    ASSERT_EQ(FR_OK, bitmap_set_run(vol, last, 1, 1));
    EXPECT_EQ(first_free, bitmap_find_free(vol, last, 1));
    EXPECT_EQ(first_free, bitmap_find_free(vol, 0, 1));
}

TEST(ExfatChains, ContiguousChainsLiveOutsideTheFatUntilTheyJump)
{
    NEEDS_LINUX_ORACLES();
    enginefx::TempDir temp;
    std::vector<uint8_t> fresh = make_exfat(temp.path, 8 << 20, 4096);
    ASSERT_FALSE(fresh.empty());
    EngineVolume ev;
    ASSERT_EQ(FR_OK, ev.load(fresh));
    FatObjectInfo obj = {};
    obj.volume = &ev.vol;
    const uint32_t bytes = ev.vol.cluster_size * 512;

    uint32_t c = chain_extend(&obj, 0);
    ASSERT_GE(c, 2u);
    obj.start_cluster = c;
    obj.size = bytes;
    EXPECT_EQ(CHAIN_CONTIGUOUS, obj.exfat.chain_status);
    EXPECT_EQ(0x7FFFFFFFu, fat_entry_get(&obj, c));
    EXPECT_EQ(c + 1, chain_extend(&obj, c));
    obj.size = 2 * bytes;
    EXPECT_EQ(CHAIN_CONTIGUOUS, obj.exfat.chain_status);
    EXPECT_EQ(c + 1, fat_entry_get(&obj, c));
    EXPECT_EQ(CLUSTER_INT_ERR, fat_entry_get(&obj, c + 2));   // beyond the object

    // Another chain takes the next cluster: the first one must jump.
    FatObjectInfo other = {};
    other.volume = &ev.vol;
    ASSERT_EQ(c + 2, chain_extend(&other, 0));
    ASSERT_EQ(c + 3, chain_extend(&obj, c + 1));
    obj.size = 3 * bytes;
    EXPECT_EQ(CHAIN_FRAGMENTED, obj.exfat.chain_status);
    EXPECT_EQ(1u, obj.exfat.first_fragment_length);
    EXPECT_EQ(1u, obj.exfat.last_fragment_length);
    ASSERT_EQ(FR_OK, chain_write_first_fragment(&obj));
    ASSERT_EQ(FR_OK, chain_write_last_fragment(&obj, c + 3, CHAIN_END));
    EXPECT_EQ(CHAIN_IN_FAT, obj.exfat.chain_status);
    EXPECT_EQ((std::vector<uint32_t>{c, c + 1, c + 3}), ev.chain(c));

    // Cutting the jump off makes the rest contiguous again; freeing all of
    // it returns every cluster to the bitmap.
    ASSERT_EQ(FR_OK, chain_free(&obj, c + 3, c + 1));
    EXPECT_EQ(CHAIN_CONTIGUOUS, obj.exfat.chain_status);
    EXPECT_EQ(c + 3, bitmap_find_free(&ev.vol, c, 1));
    obj.size = 2 * bytes;
    ASSERT_EQ(FR_OK, chain_free(&obj, c, 0));
    EXPECT_EQ(c, bitmap_find_free(&ev.vol, c, 2));
    EXPECT_EQ(CHAIN_IN_FAT, obj.exfat.chain_status);
}

}  // namespace
