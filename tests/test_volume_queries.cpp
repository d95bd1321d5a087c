// What the engine tells its callers about a mounted volume: its layout, its
// free clusters (exact on every kind of volume, also where the volume does
// not record them) and why the last call ran out of room.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "blockdev.h"
#include "engine_fixture.h"
#include "internal.h"
#include "oracles.h"
#include "platform.h"

using enginefx::EngineVolume;
using enginefx::VolumeLayout;

namespace {

constexpr uint8_t CREATE = OPEN_READ | OPEN_WRITE | OPEN_CREATE_ALWAYS;

// Free clusters as a walk over every FAT entry finds them.
uint32_t free_by_walk(EngineVolume &ev)
{
    // Only the volume is filled in: the walk asks for entries by number and follows no file's
    // chain.
    FatObjectInfo probe = {};
    probe.volume = &ev.vol;
    uint32_t free = 0;
    // Data clusters are numbered from 2, and fat_entry_count is two more than their number, so the
    // loop meets each cluster once. An entry of 0 marks a free one.
    for (uint32_t c = 2; c < ev.vol.fat_entry_count; c++)
        free += fat_entry_get(&probe, c) == 0;
    return free;
}

FRESULT write_file(const char *path, uint32_t bytes)
{
    return enginefx::write_whole_file(path, enginefx::pattern(bytes, bytes));
}

struct CountCase {
    const char *name;
    VolumeLayout layout;
};

// GoogleTest finds this by argument-dependent lookup. Without it, a failure would print the struct
// as raw bytes.
void PrintTo(const CountCase &c, std::ostream *os)
{
    *os << c.name;
}

class FreeClusters : public ::testing::TestWithParam<CountCase> {};

// A FAT12/16 volume records no count and a FAT32 volume may not either: the
// first question counts, and every allocation and release after keeps it.
TEST_P(FreeClusters, AreExactWhereTheVolumeRecordsNone)
{
    EngineVolume ev;
    ASSERT_EQ(FR_OK, ev.create(GetParam().layout));
    ASSERT_EQ(FR_OK, fat_mkdir("/d"));
    ASSERT_EQ(FR_OK, write_file("/d/a.bin", 5000));
    ASSERT_EQ(FR_OK, write_file("/b.bin", 700));
    ev.vol.free_count = COUNT_UNKNOWN;   // as a volume without a record mounts

    uint32_t count = 0;
    // fat_free_clusters_known only reports whether a count is at hand. It must say no here, and
    // after fat_free_clusters has counted it must say yes with the same figure.
    EXPECT_FALSE(fat_free_clusters_known("/", &count));
    ASSERT_EQ(FR_OK, fat_free_clusters("/", &count));
    EXPECT_EQ(free_by_walk(ev), count);
    uint32_t known = 0;
    EXPECT_TRUE(fat_free_clusters_known("/", &known));
    EXPECT_EQ(count, known);
    // One write takes clusters and the next, which recreates /b.bin at length 0, returns some. An
    // update forgotten in either direction leaves the kept count different from the fresh walk
    // below.
    ASSERT_EQ(FR_OK, write_file("/c.bin", 3000));
    ASSERT_EQ(FR_OK, write_file("/b.bin", 0));   // gives its cluster back
    ASSERT_EQ(FR_OK, fat_free_clusters("/", &count));
    EXPECT_EQ(free_by_walk(ev), count);
}

// With one sector per cluster, the sector count comes close to the cluster count, and that decides
// the type: fewer than 4085 clusters are FAT12, 65525 or more are FAT32. 4096 sectors drop below
// 4085 clusters once the FAT and root directory are taken off, 8192 fall in between, and 140000
// lie well above.
INSTANTIATE_TEST_SUITE_P(
    Types, FreeClusters,
    ::testing::Values(CountCase{"Fat12", {4096, 1, FORMAT_FAT | FORMAT_NO_PARTITION, 1, 512, true}},
                      CountCase{"Fat16", {8192, 1, FORMAT_FAT | FORMAT_NO_PARTITION, 2, 512, true}},
                      CountCase{"Fat32", {140000, 1, FORMAT_FAT32 | FORMAT_NO_PARTITION, 0, 512, true}}),
    [](const ::testing::TestParamInfo<CountCase> &info) { return std::string(info.param.name); });

TEST(FreeClustersExfat, AreCountedFromTheBitmap)
{
    NEEDS_LINUX_ORACLES();
    enginefx::TempDir dir;
    const std::string image = dir.path + "/x.img";
    std::string output;
    // The volume is made by mkfs.exfat and not by the engine, so the count is tested on a layout
    // the engine did not choose.
    ASSERT_EQ(0, oracle::run_command("truncate -s 4M " + oracle::shell_quote(image) + " && mkfs.exfat -c 4096 " +
                                         oracle::shell_quote(image),
                                     &output))
        << output;
    EngineVolume ev;
    ASSERT_EQ(FR_OK, ev.load(oracle::read_file(image)));
    uint32_t before = 0;
    ASSERT_EQ(FR_OK, fat_free_clusters("/", &before));
    FatVolumeInfo info = {};
    ASSERT_EQ(FR_OK, fat_volume_info("/", &info));
    EXPECT_EQ(FS_EXFAT, info.type);
    EXPECT_LT(before, info.clusters);   // the bitmap, up-case table and root take some
    ASSERT_EQ(FR_OK, write_file("/a.bin", 3 * 4096 + 1));
    uint32_t after = 0;
    ASSERT_EQ(FR_OK, fat_free_clusters("/", &after));
    // 3 * 4096 + 1 bytes run one byte past three clusters of 4096 and so take four. The new
    // directory entry fits in the cluster the root already has and costs nothing more.
    EXPECT_EQ(before - 4, after);
}

TEST(VolumeInfo, DescribesTheMountedLayout)
{
    EngineVolume ev;
    ASSERT_EQ(FR_OK, ev.create({40000, 4, FORMAT_FAT | FORMAT_NO_PARTITION, 2, 512, true}));
    FatVolumeInfo info = {};
    ASSERT_EQ(FR_OK, fat_volume_info("/", &info));
    EXPECT_EQ(FS_FAT16, info.type);
    EXPECT_EQ(4u * SECTOR_SIZE, info.cluster_bytes);
    // The first two FAT entries belong to no cluster, hence the 2.
    EXPECT_EQ(ev.vol.fat_entry_count - 2, info.clusters);
    // A volume without a partition table starts at the first sector of the disk.
    EXPECT_EQ(0u, info.volume_start);
    EXPECT_EQ(40000u, info.total_sectors);
}

// Each way of running out of room has a result of its own; a failing drive
// is none of them.
struct FullCase {
    const char *name;
    VolumeLayout layout;
    FRESULT (*fill)();       // runs until the engine refuses
    FRESULT result;
};

void PrintTo(const FullCase &c, std::ostream *os)
{
    *os << c.name;
}

// Empty files take a directory entry but no cluster, so the fixed root fills up while the data
// area still has room. The names are capitals in 8.3 form and need no extra entries for a long
// name. The loop has no bound of its own: it ends when the engine refuses.
FRESULT fill_fixed_root()
{
    char path[32];
    for (uint32_t i = 0;; i++) {
        snprintf(path, sizeof path, "/F%05u.TXT", static_cast<unsigned>(i));
        FRESULT res = write_file(path, 0);
        if (res != FR_OK)
            return res;
    }
}

// Every numbered tail that the name could take is reserved for later names.
FRESULT fill_tails()
{
    FRESULT res = fat_mkdir("/d");
    const char *name = "a long name.txt";
    uint8_t source[12];
    if (res == FR_OK)
        res = name_short_form(name, source);
    if (res != FR_OK)
        return res;
    uint16_t units[NAME_BUFFER_UNITS] = {};
    // Widened through uint8_t so that a character above 127 would not be sign-extended. The array
    // starts zeroed, which leaves the terminator in place.
    for (uint32_t i = 0; name[i]; i++)
        units[i] = static_cast<uint8_t>(name[i]);
    // Static, so that the address handed to the engine stays valid after this function returns.
    // Each name is 11 bytes, 8 for the name and 3 for the extension, without a dot.
    static uint8_t reserved[99][11];
    for (uint32_t n = 1; n <= 99; n++)
        short_name_number(reserved[n - 1], source, units, n);
    fat_set_reserved_short_names(&reserved[0][0], 99);
    FatFile file = {};
    // The volume and /d have plenty of room, so a refusal here can come only from the lack of an
    // unused short name.
    return fat_open(&file, "/d/a long name.txt", CREATE);
}

// Stops at the first result other than FR_OK; the count in written is not looked at, so a full
// volume has to show in the return code.
FRESULT fill_with_data()
{
    FatFile file = {};
    FRESULT res = fat_open(&file, "/big.bin", CREATE);
    const std::vector<uint8_t> block(4096, 0x5A);
    while (res == FR_OK) {
        uint32_t written = 0;
        res = fat_write(&file, block.data(), static_cast<uint32_t>(block.size()), &written);
    }
    return res;
}

FRESULT fill_with_directories()
{
    uint32_t free = 0;
    FRESULT res = fat_free_clusters("/", &free);
    // The volume has one sector per cluster, so this file takes all but ten of the free clusters.
    // Each new directory needs a cluster of its own, and the volume is full after a few of them,
    // long before the root runs out of entries.
    if (res == FR_OK)
        res = write_file("/big.bin", (free - 10) * SECTOR_SIZE);
    char path[32];
    for (uint32_t i = 0; res == FR_OK; i++) {
        snprintf(path, sizeof path, "/D%u", static_cast<unsigned>(i));
        res = fat_mkdir(path);
    }
    return res;
}

FRESULT fail_the_drive()
{
    FatFile file = {};
    FRESULT res = fat_open(&file, "/a.bin", CREATE);
    if (res != FR_OK)
        return res;
    const std::vector<uint8_t> block(8192, 0x5A);
    // Armed only after the open, so that it is the write that fails, and disarmed before
    // returning, because the setting would otherwise hit the transfers of whatever runs next.
    blockdev_fail_transfer(1);
    uint32_t written = 0;
    res = fat_write(&file, block.data(), static_cast<uint32_t>(block.size()), &written);
    blockdev_fail_transfer(0);
    return res;
}

class RunningOutOfRoom : public ::testing::TestWithParam<FullCase> {};

TEST_P(RunningOutOfRoom, ResultNamesTheKindOfFull)
{
    const FullCase &c = GetParam();
    EngineVolume ev;
    ASSERT_EQ(FR_OK, ev.create(c.layout));
    EXPECT_EQ(c.result, c.fill());
}

const VolumeLayout kSmallFat12{4096, 1, FORMAT_FAT | FORMAT_NO_PARTITION, 1, 512, true};

INSTANTIATE_TEST_SUITE_P(
    Kinds, RunningOutOfRoom,
    ::testing::Values(
        FullCase{"FixedRoot", {4096, 1, FORMAT_FAT | FORMAT_NO_PARTITION, 1, 32, false}, fill_fixed_root,
                 FR_ROOT_FULL},
        FullCase{"NumberedTails", kSmallFat12, fill_tails, FR_DIRECTORY_FULL},
        FullCase{"FileData", kSmallFat12, fill_with_data, FR_VOLUME_FULL},
        FullCase{"NewDirectories", kSmallFat12, fill_with_directories, FR_VOLUME_FULL},
        FullCase{"FailingDrive", kSmallFat12, fail_the_drive, FR_DISK_ERR}),
    [](const ::testing::TestParamInfo<FullCase> &info) { return std::string(info.param.name); });

}  // namespace
