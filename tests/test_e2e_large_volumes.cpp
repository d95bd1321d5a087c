// Volumes and disks beyond 2 TiB, in sparse image files: exFAT and FAT32
// volumes whose files lie past 2^32 sectors (or past 2 TiB of bytes), read by
// fsck and by readers of our own and of others, and a GPT disk of 3 TiB. The
// images are removed as soon as they are checked.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "blockdev.h"
#include "engine_fixture.h"
#include "exfat_reader.h"
#include "internal.h"
#include "oracles.h"
#include "platform.h"
#include "scoped_temp_dir.h"

namespace fs = std::filesystem;

namespace {

constexpr uint64_t MIB = 1024 * 1024;
constexpr uint64_t TIB = 1024 * 1024 * MIB;
constexpr uint64_t SECTOR_LIMIT_32 = 1ull << 32;

struct LargeCase {
    const char *name;
    uint64_t bytes;
    uint32_t sector_size;
    uint32_t sectors_per_cluster;
    uint8_t options;
    // The first sector (exFAT) or byte (FAT32 of 4 KiB sectors) of every
    // file's data lies at or beyond this.
    uint64_t sector_beyond;
    uint64_t byte_beyond;
};

class LargeVolume : public ::testing::TestWithParam<LargeCase> {
protected:
    void TearDown() override { blockdev_close_output(); }
};

const std::vector<std::pair<std::string, std::vector<uint8_t>>> &files()
{
    static const std::vector<std::pair<std::string, std::vector<uint8_t>>> list = {
        {"/far/one.bin", enginefx::pattern(3 * 1024 * 1024 + 17, 1)},
        {"/far/two.txt", {'t', 'w', 'o', '\n'}},
        {"/end.bin", enginefx::pattern(70000, 2)},
    };
    return list;
}

uint32_t first_cluster(enginefx::EngineVolume &ev, const std::string &path)
{
    std::vector<uint8_t> entry;
    if (ev.entry(path.c_str(), &entry) != FR_OK)
        return 0;
    if (ev.vol.fat_type == FS_EXFAT)
        return ld32(&entry[XDIR_FIRST_CLUSTER]);
    return static_cast<uint32_t>(ld16(&entry[DIR_CLUSTER_HIGH])) << 16 | ld16(&entry[DIR_CLUSTER_LOW]);
}

// The engine formats the sparse image, then writes its files from near the
// end of the volume on (the allocation hint put there, as a nearly full
// volume would have it).
TEST_P(LargeVolume, FilesBeyondTwoTiBReadBack)
{
    NEEDS_LINUX_ORACLES();
    const LargeCase &c = GetParam();
    ScopedTempDir dir;
    const std::string image = dir.file("large.img");
    enginefx::VolumeLayout layout;
    layout.sectors = c.bytes / c.sector_size;
    layout.sector_size = c.sector_size;
    layout.sectors_per_cluster = c.sectors_per_cluster;
    layout.options = c.options;
    enginefx::EngineVolume ev;
    ASSERT_EQ(FR_OK, ev.create(layout, image));
    const bool exfat = ev.vol.fat_type == FS_EXFAT;
    ASSERT_EQ(exfat ? FS_EXFAT : FS_FAT32, ev.vol.fat_type);
    ev.vol.last_cluster = ev.vol.fat_entry_count - 64;
    ASSERT_EQ(FR_OK, fat_mkdir("/far"));
    for (const auto &[path, data] : files())
        ASSERT_EQ(FR_OK, enginefx::write_whole_file(path.c_str(), data)) << path;
    for (const auto &[path, data] : files()) {
        const uint32_t cluster = first_cluster(ev, path);
        const fat_sector_t sector = cluster_first_sector(&ev.vol, cluster);
        EXPECT_GE(sector, c.sector_beyond) << path;
        EXPECT_GE(sector * c.sector_size, c.byte_beyond) << path;
    }
    ASSERT_EQ(0, blockdev_extend_output(c.bytes));
    ev.release();
    std::string report;
    if (exfat) {
        EXPECT_TRUE(oracle::fsck_exfat(image, &report)) << report;
        oracle::RawExfat reader = oracle::RawExfat::from_file(image);
        EXPECT_EQ("", reader.faults());
        const std::map<std::string, std::string> tree = reader.tree();
        EXPECT_EQ("<dir>", tree.at("/far"));
        for (const auto &[path, data] : files())
            EXPECT_EQ(std::string(data.begin(), data.end()), tree.at(path)) << path;
    } else {
        // The image has its whole size already; a padded copy of terabytes
        // would only cost time.
        EXPECT_EQ(0, oracle::run_command("fsck.fat -n " + oracle::shell_quote(image), &report)) << report;
        for (const auto &[path, data] : files()) {
            std::string back;
            EXPECT_EQ(0, oracle::run_command("MTOOLS_SKIP_CHECK=1 mcopy -n -i " + oracle::shell_quote(image) + " ::" +
                                                 path + " - 2>/dev/null",
                                             &back));
            EXPECT_EQ(std::string(data.begin(), data.end()), back) << path;
        }
    }
    fs::remove(image);
}

INSTANTIATE_TEST_SUITE_P(
    Sparse, LargeVolume,
    ::testing::Values(
        // Clusters of 1 MiB and 32 MiB keep the FAT that formatting writes
        // small; 16 TiB less 1 MiB is the largest file ext4 holds.
        LargeCase{"Exfat3TiB", 3 * TIB, 512, 2048, FORMAT_EXFAT | FORMAT_NO_PARTITION, SECTOR_LIMIT_32, 0},
        LargeCase{"Exfat16TiB", 16 * TIB - MIB, 512, 65536, FORMAT_EXFAT | FORMAT_NO_PARTITION, SECTOR_LIMIT_32, 0},
        LargeCase{"Fat32FourTiBOf4096ByteSectors", 4 * TIB, 4096, 128, FORMAT_FAT32 | FORMAT_NO_PARTITION, 0,
                  SECTOR_LIMIT_32 * 512}),
    [](const ::testing::TestParamInfo<LargeCase> &info) { return std::string(info.param.name); });

// The tool makes a GPT disk of 3 TiB around an exFAT volume: the partition
// table is whole at both ends for sgdisk, and the volume fills its partition.
TEST(LargeDisk, GptOfThreeTiB)
{
    NEEDS_LINUX_ORACLES();
    ScopedTempDir dir;
    ASSERT_EQ(0, oracle::run_command("mkdir -p " + oracle::shell_quote(dir.file("src")) + " && echo hello > " +
                                     oracle::shell_quote(dir.file("src/a.txt"))));
    std::string output;
    ASSERT_EQ(0, oracle::run_command("cd " + oracle::shell_quote(dir.path()) + " && " FATIMAGE_BINARY
                                     " --type exFAT --size 3072G --partition-table gpt --sectors-per-cluster 2048"
                                     " --fat-dir src --output disk.img </dev/null 2>&1",
                                     &output))
        << output;
    const std::string image = dir.file("disk.img");
    EXPECT_GT(fs::file_size(image), 3 * TIB);
    std::string report;
    EXPECT_EQ(0, oracle::run_command("sgdisk -v " + oracle::shell_quote(image), &report)) << report;
    EXPECT_NE(std::string::npos, report.find("No problems found")) << report;
    EXPECT_EQ(0, oracle::run_command("sfdisk -d " + oracle::shell_quote(image), &report)) << report;
    EXPECT_NE(std::string::npos, report.find("size=  6442450944")) << report;
    fs::remove(image);
}

}  // namespace
