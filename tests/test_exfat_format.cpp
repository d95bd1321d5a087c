// Formatting exFAT: the layout chosen for each request and every refusal,
// and volumes that fsck.exfat and the independent reader accept both fresh
// and after the engine filled them to their last cluster.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "blockdev.h"
#include "engine_fixture.h"
#include "exfat_reader.h"
#include "internal.h"
#include "oracles.h"
#include "ramdrive.h"

using enginefx::EngineVolume;
using enginefx::pattern;
using oracle::RawExfat;

namespace {

// No partition table is written, so the volume starts at sector 0 of the drive: the expected
// layout sectors count from there, and a dump of the drive can go straight to fsck.exfat.
constexpr uint8_t EXFAT_ONLY = FORMAT_EXFAT | FORMAT_NO_PARTITION;
// 2048 sectors of 512 bytes make 1 MiB.
constexpr uint32_t MIB_SECTORS = 2048;

// One format request and the layout it must give. Positions and sizes count sectors, except
// cluster_bytes, which is in bytes.
struct LayoutCase {
    const char *what;
    uint32_t sectors;
    // Zero leaves the cluster size to the formatter.
    uint32_t cluster_bytes;
    // In sectors, so 2048 is a 1 MiB erase block and 1 asks for no alignment beyond a sector.
    uint32_t erase_block;
    uint8_t options;
    uint8_t forced;
    // expected
    uint32_t cluster;
    uint32_t fat_start;
    uint32_t fat_size;
    uint32_t heap_start;
    // Whole clusters between heap_start and the end of the volume; a partial one at the end is not
    // counted.
    uint32_t clusters;
    // Clusters taken by the allocation bitmap, the up-case table and the root directory together.
    uint32_t system_clusters;
};

// The first row works out like this: the FAT at 24 takes 16 sectors, so the heap starts at 40, and
// (16384 - 40) / 8 gives 2043 clusters. Their bitmap needs 256 bytes, which is one cluster, and
// the up-case table and root directory take one each, hence 3. fat_size may exceed the bare need:
// with single-sector clusters 16234 entries fill 127 sectors, yet 128 are expected.
const LayoutCase LAYOUTS[] = {
    {"8 MiB takes 4 KiB clusters", 8 * MIB_SECTORS, 0, 1, EXFAT_ONLY, 0, 8, 24, 16, 40, 2043, 3},
    {"forced type 4 is exFAT too", 8 * MIB_SECTORS, 0, 1, FORMAT_FAT | FORMAT_NO_PARTITION, FS_EXFAT, 8, 24, 16,
     40, 2043, 3},
    {"single-sector clusters: bitmap 4 and up-case table 6 clusters", 8 * MIB_SECTORS, 512, 1, EXFAT_ONLY, 0, 1,
     24, 128, 152, 16232, 11},
    {"256 MiB still takes 4 KiB clusters; its bitmap takes 2", 256 * MIB_SECTORS, 0, 1, EXFAT_ONLY, 0, 8, 24, 512, 536,
     65469, 4},
    {"above 256 MiB FAT and heap align to 32 KiB clusters", 300 * MIB_SECTORS, 0, 1, EXFAT_ONLY, 0, 64, 64, 76,
     192, 9597, 3},
    {"above 32 GiB 128 KiB clusters", 64u * 1024 * MIB_SECTORS, 0, 1, EXFAT_ONLY, 0, 256, 256, 4097, 4608, 524270,
     3},
    {"a 1 MiB erase block puts the FAT half way into one and the heap on its boundary", 8 * MIB_SECTORS, 4096,
     2048, EXFAT_ONLY, 0, 8, 1024, 16, 2048, 1792, 3},
    {"a FAT longer than half the erase block moves the heap to the next boundary", 8 * MIB_SECTORS, 512, 64,
     EXFAT_ONLY, 0, 1, 32, 128, 192, 16192, 11},
    {"a 4 KiB erase block half way after the boot regions", 8 * MIB_SECTORS, 512, 8, EXFAT_ONLY, 0, 1, 28, 128,
     160, 16224, 11},
    {"clusters of a whole erase block keep the FAT on a cluster boundary", 8 * MIB_SECTORS, 32768, 8, EXFAT_ONLY,
     0, 64, 64, 3, 128, 254, 3},
    {"32 MiB clusters", 1024 * MIB_SECTORS, 32 << 20, 1, EXFAT_ONLY, 0, 65536, 65536, 1, 131072, 30, 3},
    {"64 sectors hold the system objects and one cluster more", 64, 0, 1, EXFAT_ONLY, 0, 8, 24, 1, 32, 4, 3},
};

TEST(ExfatLayout, ChoosesFatAndHeapAndClusters)
{
    for (const LayoutCase &c : LAYOUTS) {
        SCOPED_TRACE(c.what);
        // The sector count is widened before the multiplication because the 64 GiB row gives 2^36
        // bytes, which a 32-bit product would lose.
        FatFormatRequest request = {c.options, c.forced, c.cluster_bytes, c.sectors,
                                    static_cast<uint64_t>(c.sectors) * SECTOR_SIZE, c.erase_block, SECTOR_SIZE};
        FatLayout l;
        // Stops the test on failure, since the layout has no initial value and the checks below
        // read it.
        ASSERT_EQ(FR_OK, fat_format_layout(&request, &l));
        EXPECT_EQ(FS_EXFAT, l.type);
        EXPECT_EQ(c.cluster, l.cluster);
        EXPECT_EQ(c.fat_start, l.fat_start);
        EXPECT_EQ(c.fat_size, l.fat_size);
        EXPECT_EQ(c.heap_start, l.heap_start);
        EXPECT_EQ(c.clusters, l.clusters);
        EXPECT_EQ(c.system_clusters, l.system_clusters);
        // The FAT has an entry for every cluster and the two reserved ones.
        EXPECT_GE(static_cast<uint64_t>(l.fat_size) * SECTOR_SIZE, (static_cast<uint64_t>(l.clusters) + 2) * 4);
    }
}

TEST(ExfatLayout, Refusals)
{
    struct Refusal {
        const char *what;
        uint32_t sectors;
        uint32_t cluster_bytes;
        FRESULT expected;
    };
    // For the alignment row, 32 MiB clusters are 65536 sectors each. With the FAT on one cluster
    // boundary the heap could start no earlier than sector 131072, past the volume's 100000.
    const Refusal refusals[] = {
        {"cluster not a power of two", 8 * MIB_SECTORS, 1536, FR_INVALID_PARAMETER},
        {"cluster below a sector", 8 * MIB_SECTORS, 256, FR_INVALID_PARAMETER},
        {"cluster above 32 MiB", 8 * MIB_SECTORS, 64 << 20, FR_INVALID_PARAMETER},
        {"63 sectors", 63, 0, FR_MKFS_ABORTED},
        {"no cluster left beside the system objects", 48, 0, FR_MKFS_ABORTED},
        {"FAT and heap alignment beyond the volume", 100000, 32 << 20, FR_MKFS_ABORTED},
        {"more clusters than a volume may count", 0xFFFFFFFF, 512, FR_MKFS_ABORTED},
    };
    for (const Refusal &r : refusals) {
        SCOPED_TRACE(r.what);
        FatFormatRequest request = {EXFAT_ONLY, 0, r.cluster_bytes, r.sectors,
                                    static_cast<uint64_t>(r.sectors) * SECTOR_SIZE, 1, SECTOR_SIZE};
        FatLayout l;
        EXPECT_EQ(r.expected, fat_format_layout(&request, &l));
    }
    // The largest addressable volume lays out with the default clusters.
    FatFormatRequest largest = {EXFAT_ONLY, 0, 0, 0xFFFFFFFF, 0xFFFFFFFFull * SECTOR_SIZE, 1, SECTOR_SIZE};
    FatLayout l;
    EXPECT_EQ(FR_OK, fat_format_layout(&largest, &l));
    // 256 sectors are 128 KiB, the same default as in the 64 GiB row.
    EXPECT_EQ(256u, l.cluster);
}

// Cluster and sector size in bytes.
struct ExfatCase {
    uint32_t cluster;
    uint32_t sector;
};

// A fresh 8 MiB volume on a RAM drive, checked through the engine's mount,
// the independent reader and fsck.exfat.
class ExfatFormat : public ::testing::TestWithParam<ExfatCase> {
protected:
    void SetUp() override
    {
        // Must come before the volume is created, because formatting takes the serial from this
        // time and a test compares it.
        fat_set_fixed_time(0x5A210000);
        enginefx::VolumeLayout layout;
        // Counts are in the volume's own sectors: with 4096-byte sectors, 8 MiB is 2048 of them
        // and a 4096-byte cluster is a single one.
        layout.sectors = (8 << 20) / GetParam().sector;
        layout.sectors_per_cluster = GetParam().cluster / GetParam().sector;
        layout.sector_size = GetParam().sector;
        layout.options = EXFAT_ONLY;
        ASSERT_EQ(FR_OK, ev.create(layout));
        ASSERT_EQ(FS_EXFAT, ev.vol.fat_type);
    }
    // The fixed time is engine-wide state, so it is cleared to keep it from reaching later tests.
    // GoogleTest runs this even when SetUp failed.
    void TearDown() override { fat_set_fixed_time(0); }

    // fsck.exfat and the independent reader over the drive as it is now.
    void check(RawExfat *raw)
    {
        // The dump shows only what has reached the drive, so tests that changed the volume remount
        // before calling check.
        std::vector<uint8_t> image = ev.dump(8 << 20);
        std::string path = temp.path + "/image";
        // A failure here leaves only this method: the caller goes on with the raw reader it passed
        // in unchanged.
        ASSERT_TRUE(oracle::write_file(path, image));
#ifndef _WIN32
        std::string report;
        EXPECT_TRUE(oracle::fsck_exfat(path, &report)) << report;
#endif
        *raw = RawExfat(image);
        EXPECT_EQ("", raw->faults());
    }

    FRESULT put(const std::string &path, size_t size)
    {
        // The seed comes from the number of entries recorded so far, so successive new files get
        // different contents. With two entries recorded it is 9.
        std::vector<uint8_t> data = pattern(size, static_cast<uint32_t>(expected.size() + 7));
        // Recorded before the write and whatever its result, so callers must assert on the
        // returned code.
        expected[path] = std::string(data.begin(), data.end());
        return enginefx::write_whole_file(path.c_str(), data);
    }

    enginefx::TempDir temp;
    EngineVolume ev;
    // Full path to content, with "<dir>" standing for a directory, the same form the raw reader's
    // tree() returns, so the two maps compare directly.
    std::map<std::string, std::string> expected;
};

TEST_P(ExfatFormat, FreshVolumeIsEmptyAndWhole)
{
    RawExfat raw({});
    check(&raw);
    EXPECT_TRUE(raw.tree().empty());
    EXPECT_EQ("", raw.label());
    // The system objects are the only clusters in use.
    FatLayout l;
    // Repeats the geometry SetUp formatted with; the two must change together or the layout below
    // describes another volume.
    FatFormatRequest request = {EXFAT_ONLY, 0, GetParam().cluster, (8u << 20) / GetParam().sector, 8 << 20, 1,
                                GetParam().sector};
    ASSERT_EQ(FR_OK, fat_format_layout(&request, &l));
    uint32_t free = 0;
    ASSERT_EQ(FR_OK, fat_free_clusters("/", &free));
    // For 4096-byte clusters on 512-byte sectors this is 2043 - 3 = 2040.
    EXPECT_EQ(l.clusters - l.system_clusters, free);
    // Cluster numbers start at 2, so the entry count is two more than the clusters.
    EXPECT_EQ(l.clusters + 2, ev.vol.fat_entry_count);
    EXPECT_EQ(l.heap_start, ev.vol.data_start);
    // The serial is the formatting time.
    std::vector<uint8_t> boot = ev.sectors(0);
    EXPECT_EQ(0x5A210000u, ld32(&boot[BSX_SERIAL]));
    // The volume's up-case table folds every unit as the engine does when it
    // hashes and compares names.
    const std::vector<uint16_t> upper = raw.upcase_table();
    // Has to stop the test on a short table, because the loop below indexes every 16-bit value.
    ASSERT_EQ(0x10000u, upper.size());
    uint32_t differ = 0;
    // The counter is wider than 16 bits so that it can reach 0x10000 and end the loop. Differences
    // are summed to give one failure instead of thousands.
    for (uint32_t u = 0; u < 0x10000; u++)
        differ += upper[u] != unicode_upper(u);
    EXPECT_EQ(0u, differ);
}

// Files are written contiguously with no FAT links; the last file takes the
// volume's last cluster, after which a write finds the volume full.
TEST_P(ExfatFormat, FillsToTheLastClusterAndStaysWhole)
{
    const uint32_t cluster = GetParam().cluster;
    ASSERT_EQ(FR_OK, fat_set_label("Ünïcode 卷"));
    ASSERT_EQ(FR_OK, fat_mkdir("/dir"));
    expected["/dir"] = "<dir>";
    ASSERT_EQ(FR_OK, fat_mkdir("/dir/深い"));
    expected["/dir/深い"] = "<dir>";
    // One byte over three clusters makes the file take a fourth.
    ASSERT_EQ(FR_OK, put("/dir/深い/file.txt", 3 * cluster + 1));
    ASSERT_EQ(FR_OK, put("/empty", 0));
    ASSERT_EQ(FR_EXIST, fat_mkdir("/DIR"));
    uint32_t free = 0;
    ASSERT_EQ(FR_OK, fat_free_clusters("/", &free));
    // Sized from the count just read, so nothing that takes a cluster may come between the two
    // calls. Freeing a cluster earlier in the test could leave a hole and break the contiguity
    // checked below.
    ASSERT_EQ(FR_OK, put("/rest.bin", static_cast<size_t>(free) * cluster));
    FatFile file = {};
    // Creating the file must not need a cluster. With 512-byte clusters the root holds 16 entries:
    // bitmap, up-case table and label take three, and four sets of three bring it to 15. One more
    // name in the root would not fit.
    ASSERT_EQ(FR_OK, fat_open(&file, "/more", OPEN_WRITE | OPEN_CREATE_ALWAYS));
    uint32_t written = 0;
    uint8_t byte = 1;
    EXPECT_EQ(FR_VOLUME_FULL, fat_write(&file, &byte, 1, &written));
    fat_close(&file);
    // The refused write leaves the file in place with no content.
    expected["/more"] = "";
    ASSERT_EQ(FR_OK, ev.remount());

    RawExfat raw({});
    check(&raw);
    EXPECT_EQ("Ünïcode 卷", raw.label());
    EXPECT_EQ(expected, raw.tree());
    // Entries are 32 bytes each: the file entry comes first, then the stream entry at offset 32,
    // with its flags at byte 1 and its first cluster at byte 20.
    std::vector<uint8_t> set = raw.entry_set("/rest.bin");
    ASSERT_GE(set.size(), 64u);
    EXPECT_EQ(0x03, set[32 + 1] & 0x03);  // allocation possible, no FAT chain
    uint32_t first = ld32(&set[32 + 20]);
    EXPECT_EQ(0u, raw.fat(first));        // no links for a contiguous file
}

// Lookups read a set whole only when its stream entry has the name's hash:
// two names with one hash, and sets on either side, must still be told apart.
TEST_P(ExfatFormat, NamesSharingAHashAreToldApart)
{
    std::map<uint16_t, std::string> seen;
    std::string first, second;
    // Sure to end: a 16-bit hash has 65536 values, so among 65537 different names at least two
    // share one.
    for (int i = 0; second.empty(); i++) {
        const std::string name = "n" + std::to_string(i);
        std::vector<uint16_t> units(name.begin(), name.end());
        // The hash function gets no length, so the name has to end with a zero unit.
        units.push_back(0);
        const uint16_t hash = entry_set_name_hash(units.data());
        auto it = seen.find(hash);
        if (it == seen.end()) {
            seen[hash] = name;
        } else {
            first = it->second;
            second = name;
        }
    }
    ASSERT_EQ(FR_OK, fat_mkdir("/d"));
    expected["/d"] = "<dir>";
    ASSERT_EQ(FR_OK, put("/d/before", 10));
    ASSERT_EQ(FR_OK, put("/d/" + first, 20));
    // These 44 units need three name entries of up to 15 units, so this set has five entries where
    // the short names have three, and a lookup must step over sets of unequal length.
    ASSERT_EQ(FR_OK, put("/d/middle with a longer name than fifteen units", 30));
    ASSERT_EQ(FR_OK, put("/d/" + second, 40));
    ASSERT_EQ(FR_OK, put("/d/after", 50));
    ASSERT_EQ(FR_OK, ev.remount());
    for (const auto &[path, content] : expected) {
        if (content == "<dir>")
            continue;
        FatFile file = {};
        ASSERT_EQ(FR_OK, fat_open(&file, path.c_str(), OPEN_READ)) << path;
        // Each file has a size of its own, so opening the wrong one of the two colliding names
        // shows here.
        EXPECT_EQ(content.size(), file.obj.size) << path;
        fat_close(&file);
    }
    FatFile file = {};
    // A beginning shared with existing names must not count as a match.
    EXPECT_EQ(FR_NO_FILE, fat_open(&file, "/d/n", OPEN_READ));
    RawExfat raw({});
    check(&raw);
    EXPECT_EQ(expected, raw.tree());
}

INSTANTIATE_TEST_SUITE_P(ClusterBytes, ExfatFormat,
                         ::testing::Values(ExfatCase{512, 512}, ExfatCase{4096, 512}, ExfatCase{32768, 512},
                                           ExfatCase{4096, 4096}, ExfatCase{8192, 2048}, ExfatCase{1024, 1024}),
                         [](const auto &info) {
                             // The sector size joins the name only when it is not 512; without it
                             // the two 4096-byte cluster cases would have the same test name,
                             // which GoogleTest rejects.
                             return std::to_string(info.param.cluster) +
                                    (info.param.sector == 512 ? "" : "Sectors" + std::to_string(info.param.sector));
                         });

// A failed write while formatting is a drive error.
TEST(ExfatFormatFaults, FailedWriteIsADiskError)
{
    for (uint32_t transfer : {1u, 13u, 25u, 26u, 27u, 28u}) {
        SCOPED_TRACE(transfer);
        // Each pass starts from a newly reset drive, so nothing from the previous aborted format
        // is left on it.
        ASSERT_TRUE(ramdrive::reset(8 << 20));
        // Static keeps the 256 KiB buffer off the stack.
        static uint8_t work[262144];
        blockdev_fail_transfer(transfer);
        EXPECT_EQ(FR_DISK_ERR, fat_format("/", EXFAT_ONLY, 0, work, sizeof work, 0));
        // Disarms the fault so that it cannot reach the next pass or a later test.
        blockdev_fail_transfer(0);
    }
}

}  // namespace
