// Formatting: the chosen layout for each kind of request, every refusal, the
// bytes written into the boot region, FAT and root directory, the handling of
// failed writes, and independent checks of formatted image files.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "blockdev.h"
#include "internal.h"
#include "oracles.h"
#include "ramdrive.h"
#include "scoped_temp_dir.h"

namespace {

// FORMAT_NO_PARTITION puts the volume at sector 0 of the drive, so with these option sets a sector
// number within the volume is also a sector number on the drive. The layout tables and the direct
// sector reads below rely on that.
constexpr uint8_t FAT_ONLY = FORMAT_FAT | FORMAT_NO_PARTITION;
constexpr uint8_t FAT32_ONLY = FORMAT_FAT32 | FORMAT_NO_PARTITION;
constexpr uint8_t FAT_ANY = FORMAT_FAT | FORMAT_FAT32 | FORMAT_NO_PARTITION;
constexpr uint64_t MIB = 1048576;

// Shared by the calls that go through format(). 262144 bytes hold 512 sectors, and this size
// decides how many writes a FAT takes, so changing it shifts the transfer numbers in
// OnlyCheckedWritesFailTheFormat.
std::vector<uint8_t> work(262144);

// A cluster_bytes of 0 leaves the cluster size to the formatter. A forced value of 0 leaves the
// FAT type to it as well, while 1 demands FAT12 and 2 demands FAT16.
FRESULT format(uint8_t options, uint32_t cluster_bytes, uint8_t forced = 0)
{
    return fat_format("/", options, cluster_bytes, work.data(), static_cast<uint32_t>(work.size()),
                      forced);
}

// Mount registration, root entry count, armed write failure and open output file all outlive a
// single test, so TearDown puts each of them back even when an assertion has ended the test early.
class FormatTest : public ::testing::Test {
protected:
    void SetUp() override { blockdev_fail_transfer(0); }
    void TearDown() override
    {
        fat_unmount("");
        // Only RootEntryCountIsWrittenAsGiven changes this count. The expected layouts elsewhere
        // assume 512 entries of 32 bytes, which fill 32 sectors.
        fat_set_root_entries(512);
        blockdev_fail_transfer(0);
        blockdev_close_output();
    }
    // Mounted by the tests; a member, so that the engine still finds it when
    // TearDown unregisters it (which writes back into the record).
    FatVolume volume{};
};

// One format request followed by the layout it must give. The request runs from image_bytes to
// forced, leaving out type, which is the first expected value.
struct Geometry {
    const char *what;
    uint64_t image_bytes;
    uint8_t options;
    uint32_t cluster_bytes;
    uint8_t forced;
    uint8_t type;
    uint16_t cluster_size;
    uint32_t reserved;
    uint32_t fat_size;
    // Data clusters only, without the two reserved FAT entries that the mounted record includes in
    // its entry count.
    uint32_t clusters;
    uint32_t data_start;
};

// The numbers of a row depend on each other. For 2 MiB, 1 reserved, 12 FAT and 32 root sectors put
// the data at sector 45, and 4096 - 45 leaves 4051 clusters. With larger clusters the remainder is
// dropped: on 64 MiB, (131072 - 98) / 8 gives 16371. FAT32 has no fixed root area, so its data
// starts at 32 + 1025 = 1057.
const Geometry GEOMETRIES[] = {
    {"2 MiB with single-sector clusters is FAT12", 2 * MIB, FAT_ONLY, 512, 0, FS_FAT12, 1, 1, 12,
     4051, 45},
    {"4135 sectors is the smallest FAT16", 4135 * 512, FAT_ONLY, 512, 0, FS_FAT16, 1, 1, 17, 4085,
     50},
    {"forced FAT16 on 4 MiB", 4 * MIB, FAT_ONLY, 512, 2, FS_FAT16, 1, 1, 33, 8126, 66},
    {"forced FAT12 on 2 MiB sizes the FAT by two bytes an entry", 2 * MIB, FAT_ONLY, 512, 1,
     FS_FAT12, 1, 1, 16, 4047, 49},
    {"chosen cluster on 4 MiB doubles to 4 sectors", 4 * MIB, FAT_ONLY, 0, 0, FS_FAT12, 4, 1, 7,
     2038, 40},
    {"64 sectors is the smallest volume", 64 * 512, FAT_ONLY, 512, 0, FS_FAT12, 1, 1, 1, 30, 34},
    {"chosen cluster on 64 MiB FAT16", 64 * MIB, FAT_ONLY, 0, 0, FS_FAT16, 8, 1, 65, 16371, 98},
    {"chosen cluster on 1 GiB FAT16", 1024 * MIB, FAT_ONLY, 0, 0, FS_FAT16, 64, 1, 129, 32765,
     162},
    {"FAT32 on 64 MiB", 64 * MIB, FAT32_ONLY, 512, 0, FS_FAT32, 1, 32, 1025, 130015, 1057},
    {"chosen FAT32 cluster halves until enough clusters", 64 * MIB, FAT32_ONLY, 0, 0, FS_FAT32, 1,
     32, 1025, 130015, 1057},
    {"too many clusters for FAT16 switches to FAT32", 64 * MIB, FAT_ANY, 512, 0, FS_FAT32, 1, 32,
     1025, 130015, 1057},
};

TEST_F(FormatTest, ChoosesTheLayout)
{
    for (const Geometry &g : GEOMETRIES) {
        SCOPED_TRACE(g.what);
        ASSERT_TRUE(ramdrive::reset(g.image_bytes));
        ASSERT_EQ(FR_OK, format(g.options, g.cluster_bytes, g.forced));
        FatVolume vol = {};
        ASSERT_EQ(FR_OK, fat_mount(&vol, "", 1));
        EXPECT_EQ(g.type, vol.fat_type);
        EXPECT_EQ(g.cluster_size, vol.cluster_size);
        EXPECT_EQ(g.reserved, vol.fat_start);
        EXPECT_EQ(g.fat_size, vol.fat_size);
        EXPECT_EQ(g.clusters + 2, vol.fat_entry_count);
        EXPECT_EQ(g.data_start, vol.data_start);
        EXPECT_EQ(1, vol.fat_count);
        EXPECT_EQ(g.type == FS_FAT32 ? 0 : 512, vol.root_entry_count);
        EXPECT_EQ(g.type == FS_FAT32 ? 0u : g.reserved + g.fat_size, vol.root_dir_sector);
        EXPECT_EQ(g.type == FS_FAT32 ? 2u : 0u, vol.root_dir_cluster);
        if (g.type == FS_FAT32) {
            EXPECT_EQ(g.clusters - 1, vol.free_count);
            EXPECT_EQ(2u, vol.last_cluster);
        }
        fat_unmount("");  // the engine must not keep the record past its scope
    }
}

// An erase block moves the data region onto its boundary through the
// reserved sectors alone: the FAT keeps the size its clusters need, and the
// clusters are what the padded system area leaves.
struct AlignedGeometry {
    const char *what;
    uint64_t image_bytes;
    uint8_t options;
    uint8_t forced;
    uint32_t erase_block;  // sectors
    // expected
    uint8_t type;
    uint32_t reserved;
    uint32_t fat_size;
    uint32_t clusters;
    uint64_t data_start;
};

const AlignedGeometry ALIGNED_GEOMETRIES[] = {
    {"FAT12 on 2 MiB with 4 KiB erase blocks", 2 * MIB, FAT_ONLY, 0, 8, FS_FAT12, 4, 12, 4048, 48},
    {"FAT16 on 24 MiB with a 1 MiB erase block", 24 * MIB, FAT_ONLY, 2, 2048, FS_FAT16, 1823, 193, 47104, 2048},
    {"FAT32 on 64 MiB with a 4 MiB erase block", 64 * MIB, FAT32_ONLY, 0, 8192, FS_FAT32, 7167, 1025, 122880,
     8192},
    {"an erase block that is no power of two counts as one sector", 24 * MIB, FAT_ONLY, 2, 3000, FS_FAT16, 1, 193,
     48926, 226},
};

TEST(FormatLayout, EraseBlockPadsTheReservedSectors)
{
    for (const AlignedGeometry &g : ALIGNED_GEOMETRIES) {
        SCOPED_TRACE(g.what);
        FatFormatRequest request = {g.options, g.forced, 512, g.image_bytes / 512, g.image_bytes, g.erase_block, 512};
        FatLayout l;
        ASSERT_EQ(FR_OK, fat_format_layout(&request, &l));
        EXPECT_EQ(g.type, l.type);
        EXPECT_EQ(g.reserved, l.reserved);
        EXPECT_EQ(g.reserved, l.fat_start);
        EXPECT_EQ(g.fat_size, l.fat_size);
        EXPECT_EQ(g.clusters, l.clusters);
        EXPECT_EQ(g.data_start, l.fat_start + l.fat_size + l.root_size);
    }
}

TEST_F(FormatTest, RefusesBeforeWritingAnything)
{
    struct Refusal {
        const char *what;
        const char *path;
        uint64_t image_bytes;
        uint8_t options;
        uint32_t cluster_bytes;
        uint32_t work_bytes;
        uint8_t forced;
        FRESULT expected;
    };
    const Refusal refusals[] = {
        {"volume number out of range", "8:", 2 * MIB, FAT_ONLY, 512, 262144, 0, FR_INVALID_DRIVE},
        {"drive that does not exist", "1:", 2 * MIB, FAT_ONLY, 512, 262144, 0, FR_NOT_READY},
        {"63 sectors", "/", 63 * 512, FAT_ONLY, 512, 262144, 0, FR_MKFS_ABORTED},
        {"a partitioned volume, which the disk layer makes", "/", 2 * MIB, FORMAT_FAT, 512, 262144, 0,
         FR_INVALID_PARAMETER},
        {"a partitioned exFAT volume", "/", 2 * MIB, FORMAT_EXFAT, 0, 262144, 0, FR_INVALID_PARAMETER},
        {"cluster not a power of two", "/", 2 * MIB, FAT_ONLY, 1536, 262144, 0,
         FR_INVALID_PARAMETER},
        {"cluster below one sector", "/", 2 * MIB, FAT_ONLY, 256, 262144, 0, FR_INVALID_PARAMETER},
        {"cluster above 16 MiB", "/", 2 * MIB, FAT_ONLY, 0x2000000, 262144, 0,
         FR_INVALID_PARAMETER},
        {"cluster above 128 sectors", "/", 2 * MIB, FAT_ONLY, 131072, 262144, 0,
         FR_INVALID_PARAMETER},
        {"no FAT type allowed", "/", 2 * MIB, FORMAT_NO_PARTITION, 512, 262144, 0,
         FR_INVALID_PARAMETER},
        {"forced type that is none", "/", 2 * MIB, FAT_ONLY, 512, 262144, 3, FR_INVALID_PARAMETER},
        {"exFAT cluster above 32 MiB", "/", 2 * MIB, FORMAT_EXFAT | FORMAT_NO_PARTITION, 0x4000000, 262144,
         0, FR_INVALID_PARAMETER},
        {"exFAT with no cluster beside its system objects", "/", 48 * 512, FORMAT_EXFAT | FORMAT_NO_PARTITION, 0,
         262144, 0, FR_MKFS_ABORTED},
        {"work buffer below one sector", "/", 2 * MIB, FAT_ONLY, 512, 511, 0,
         FR_NOT_ENOUGH_CORE},
        {"no work buffer", "/", 2 * MIB, FAT_ONLY, 512, 0, 0, FR_NOT_ENOUGH_CORE},
        {"4096 sectors but not exactly 2 MiB", "/", 2 * MIB + 100, FAT_ONLY, 512, 262144, 0,
         FR_MKFS_ABORTED},
        {"FAT32 with too few clusters", "/", 64 * MIB, FAT32_ONLY, 1024, 262144, 0,
         FR_MKFS_ABORTED},
        {"FAT32 on a small volume", "/", 16 * MIB, FAT32_ONLY, 0, 262144, 0, FR_MKFS_ABORTED},
        {"too many FAT16 clusters, FAT32 not allowed", "/", 64 * MIB, FAT_ONLY, 512, 262144, 0,
         FR_MKFS_ABORTED},
        {"too many FAT16 clusters, FAT16 forced", "/", 64 * MIB, FAT_ANY, 512, 262144, 2,
         FR_MKFS_ABORTED},
        {"forced FAT12 with too many clusters", "/", 4 * MIB, FAT_ONLY, 512, 262144, 1,
         FR_MKFS_ABORTED},
        {"forced FAT16 with too few clusters", "/", 2 * MIB, FAT_ONLY, 512, 262144, 2,
         FR_MKFS_ABORTED},
        // Readers take 4085 clusters as FAT16 and 65525 as too many for FAT16.
        {"forced FAT12 with 4085 clusters", "/", 4135 * 512, FAT_ONLY, 512, 262144, 1,
         FR_MKFS_ABORTED},
        {"forced FAT16 with 65525 clusters", "/", 65816 * 512, FAT_ONLY, 512, 262144, 2,
         FR_MKFS_ABORTED},
    };
    for (const Refusal &r : refusals) {
        SCOPED_TRACE(r.what);
        ASSERT_TRUE(ramdrive::reset(r.image_bytes));
        blockdev_fail_transfer(0);
        void *buffer = r.work_bytes ? work.data() : nullptr;
        EXPECT_EQ(r.expected,
                  fat_format(r.path, r.options, r.cluster_bytes, buffer, r.work_bytes, r.forced));
        EXPECT_EQ(0u, blockdev_transfer_count());
    }
}

// With 1 reserved, 17 FAT and 32 root sectors, 4134 sectors leave 4134 - 50 = 4084 clusters. One
// sector more gives 4085, the smallest FAT16 row in GEOMETRIES.
TEST_F(FormatTest, FixedClusterSizeCannotBridgeTheFat12Fat16Gap)
{
    // Between 4097 and 4134 sectors the FAT16 sizing leaves 4047 to 4084
    // clusters, too few for FAT16, and a given cluster size may not change.
    for (uint32_t sectors = 4097; sectors <= 4134; ++sectors) {
        SCOPED_TRACE(sectors);
        ASSERT_TRUE(ramdrive::reset(sectors * 512ull));
        EXPECT_EQ(FR_MKFS_ABORTED, format(FAT_ONLY, 512));
    }
}

TEST_F(FormatTest, RootEntryCountIsWrittenAsGiven)
{
    // Has to come before format(), which takes the count from this setting and not from an
    // argument.
    fat_set_root_entries(100);
    ASSERT_TRUE(ramdrive::reset(2 * MIB));
    ASSERT_EQ(FR_OK, format(FAT_ONLY, 512));
    std::vector<uint8_t> boot = ramdrive::read(0);
    // The boot sector keeps 100 although 100 * 32 = 3200 bytes is not a whole number of sectors.
    // Formatting still reports success; it is the mount below that turns the volume down.
    EXPECT_EQ(100, ld16(&boot[BS_ROOT_ENTRIES]));
    EXPECT_EQ(12, ld16(&boot[BS_FAT_SIZE_16]));
    // 100 entries take 6 whole sectors; a reader refuses the odd count.
    FatVolume &vol = volume;
    // The failed mount must also leave the record without a type, so it cannot be taken for a
    // usable volume.
    EXPECT_EQ(FR_NO_FILESYSTEM, fat_mount(&vol, "", 1));
    EXPECT_EQ(FS_NONE, vol.fat_type);
}

struct Written {
    const char *what;
    uint64_t image_bytes;
    uint8_t options;
    std::vector<uint8_t> fat_head;  // reserved FAT entries as bytes
    const char *type_text;
    uint8_t media;
    uint16_t sectors_per_track;
    uint16_t heads;
};

// The drive is filled with 0xFF first, so sectors that formatting must leave
// alone keep that mark, and a small work buffer makes the FAT go out in
// several pieces.
TEST_F(FormatTest, WritesBootRegionFatAndRootOnly)
{
    const Written cases[] = {
        {"FAT12", 2 * MIB, FAT_ONLY, {0xF8, 0xFF, 0xFF}, "FAT12   ", 0xF8, 63, 255},
        {"FAT16", 8 * MIB, FAT_ONLY, {0xF8, 0xFF, 0xFF, 0xFF}, "FAT16   ", 0xF8, 63, 255},
        {"FAT32", 64 * MIB, FAT32_ONLY,
         {0xF8, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x0F}, "FAT32   ", 0xF8, 63, 255},
        {"FAT12 on a 1.44 MB floppy", 1474560, FAT_ONLY, {0xF0, 0xFF, 0xFF}, "FAT12   ", 0xF0, 18, 2},
        {"FAT16 on a 2.88 MB floppy", 2949120, FAT_ONLY, {0xF0, 0xFF, 0xFF, 0xFF}, "FAT16   ", 0xF0, 36, 2},
    };
    for (const Written &c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(ramdrive::reset(c.image_bytes));
        const uint32_t total = static_cast<uint32_t>(c.image_bytes / 512);
        ASSERT_TRUE(ramdrive::write(0, std::vector<uint8_t>(c.image_bytes, 0xFF)));
        uint32_t before = fat_timestamp();
        std::vector<uint8_t> small(1024);
        ASSERT_EQ(FR_OK, fat_format("", c.options, 512, small.data(), 1024, 0));
        uint32_t after = fat_timestamp();

        const bool fat32 = std::string(c.what) == "FAT32";
        std::vector<uint8_t> boot = ramdrive::read(0);
        const uint8_t head[11] = {0xEB, 0xFE, 0x90, 'M', 'S', 'D', 'O', 'S', '5', '.', '0'};
        EXPECT_TRUE(std::equal(head, head + 11, boot.begin()));
        EXPECT_EQ(512, ld16(&boot[BS_BYTES_PER_SECTOR]));
        EXPECT_EQ(1, boot[BS_FAT_COUNT]);
        EXPECT_EQ(c.media, boot[BS_MEDIA]);
        EXPECT_EQ(c.sectors_per_track, ld16(&boot[BS_SECTORS_PER_TRACK]));
        EXPECT_EQ(c.heads, ld16(&boot[BS_HEADS]));
        EXPECT_EQ(0u, ld32(&boot[BS_HIDDEN_SECTORS]));
        EXPECT_EQ(total < 65536 ? total : 0, ld16(&boot[BS_TOTAL_SECTORS_16]));
        EXPECT_EQ(total < 65536 ? 0 : total, ld32(&boot[BS_TOTAL_SECTORS_32]));
        EXPECT_EQ(BOOT_SIGNATURE, ld16(&boot[BS_SIGNATURE]));
        const uint32_t drive_at = fat32 ? BS32_DRIVE_NUMBER : BS16_DRIVE_NUMBER;
        const uint32_t type_at = fat32 ? BS32_FS_TYPE : BS16_FS_TYPE;
        EXPECT_EQ(0x80, boot[drive_at]);
        EXPECT_EQ(0x29, boot[drive_at + 2]);
        uint32_t serial = ld32(&boot[drive_at + 3]);
        EXPECT_TRUE(serial >= before && serial <= after) << std::hex << serial;
        EXPECT_EQ("NO NAME    ", std::string(boot.begin() + drive_at + 7, boot.begin() + drive_at + 18));
        EXPECT_EQ(c.type_text, std::string(boot.begin() + type_at, boot.begin() + type_at + 8));
        EXPECT_EQ(std::vector<uint8_t>(510 - type_at - 8, 0),
                  std::vector<uint8_t>(boot.begin() + type_at + 8, boot.begin() + 510));

        FatVolume vol = {};
        ASSERT_EQ(FR_OK, fat_mount(&vol, "", 1));
        std::vector<uint8_t> fat = ramdrive::read(vol.fat_start, vol.fat_size);
        std::vector<uint8_t> expected_fat(fat.size(), 0);
        std::copy(c.fat_head.begin(), c.fat_head.end(), expected_fat.begin());
        EXPECT_EQ(expected_fat, fat);
        uint32_t root_sectors = fat32 ? vol.cluster_size : vol.data_start - vol.root_dir_sector;
        uint32_t root_at = vol.fat_start + vol.fat_size;
        EXPECT_EQ(std::vector<uint8_t>(root_sectors * 512, 0), ramdrive::read(root_at, root_sectors));
        EXPECT_EQ(std::vector<uint8_t>(8 * 512, 0xFF), ramdrive::read(root_at + root_sectors, 8));

        if (fat32) {
            EXPECT_EQ(boot, ramdrive::read(6));
            std::vector<uint8_t> fsinfo = ramdrive::read(1);
            EXPECT_EQ(fsinfo, ramdrive::read(7));
            EXPECT_EQ(FSI_LEAD_VALUE, ld32(&fsinfo[FSI_LEAD_SIGNATURE]));
            EXPECT_EQ(FSI_STRUCT_VALUE, ld32(&fsinfo[FSI_STRUCT_SIGNATURE]));
            EXPECT_EQ(vol.fat_entry_count - 3, ld32(&fsinfo[FSI_FREE_COUNT]));
            EXPECT_EQ(2u, ld32(&fsinfo[FSI_NEXT_FREE]));
            EXPECT_EQ(std::vector<uint8_t>(4 * 512, 0xFF), ramdrive::read(2, 4));
            EXPECT_EQ(std::vector<uint8_t>(24 * 512, 0xFF), ramdrive::read(8, 24));
        }
        fat_unmount("");
    }
}

// Diskette geometry goes only to a bare volume of 512-byte sectors whose size
// is exactly a standard diskette's; a sector more or less, another sector
// size or a place inside a partition keeps the hard disk's.
TEST(MediaGeometry, StandardDiskettesOnly)
{
    struct Case {
        uint32_t sectors, sector_size, hidden;
        uint8_t media;
        uint16_t sectors_per_track, heads;
    };
    const Case cases[] = {
        {720, 512, 0, 0xF0, 9, 2},      {1440, 512, 0, 0xF0, 9, 2},     {2400, 512, 0, 0xF0, 15, 2},
        {2880, 512, 0, 0xF0, 18, 2},    {5760, 512, 0, 0xF0, 36, 2},    {2879, 512, 0, 0xF8, 63, 255},
        {2881, 512, 0, 0xF8, 63, 255},  {1440, 1024, 0, 0xF8, 63, 255}, {2880, 512, 2048, 0xF8, 63, 255},
        {4096, 512, 0, 0xF8, 63, 255},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.sectors << " sectors of " << c.sector_size << ", hidden " << c.hidden);
        const FatMediaGeometry g = fat_media_geometry(c.sectors, c.sector_size, c.hidden);
        EXPECT_EQ(c.media, g.media);
        EXPECT_EQ(c.sectors_per_track, g.sectors_per_track);
        EXPECT_EQ(c.heads, g.heads);
    }
}

// A device that is a partition of a larger disk: the boot sector (and the
// FAT32 backup) count the sectors before the volume on the disk, which a
// loader reading through the whole disk needs; the volume itself still
// starts at the device's sector 0, and its serial number is reported.
int partition_write(const FatDevice *, const void *data, fat_sector_t sector, uint32_t count)
{
    return blockdev_write(0, data, sector, count);  // drive 0 holds the partition alone
}

int partition_flush(const FatDevice *)
{
    return BLOCKDEV_OK;
}

TEST_F(FormatTest, HiddenSectorsAreTheDevicesPlaceOnTheDisk)
{
    const uint8_t EXFAT_ONLY = FORMAT_EXFAT | FORMAT_NO_PARTITION;
    for (const uint8_t options : {FAT_ONLY, FAT32_ONLY, EXFAT_ONLY}) {
        SCOPED_TRACE(options);
        const uint64_t bytes = options == FAT32_ONLY ? 64 * MIB : 4 * MIB;
        ASSERT_TRUE(ramdrive::reset(bytes));
        const FatDevice partition = {nullptr, nullptr, partition_write, partition_flush, 2048, bytes / 512, 512, 1, nullptr};
        const FatFormatRequest request = {options, 0, options == EXFAT_ONLY ? 4096u : 512u, bytes / 512, bytes, 1,
                                          512};
        FatLayout layout;
        ASSERT_EQ(FR_OK, fat_format_layout(&request, &layout));
        ASSERT_EQ(FR_OK, fat_format_on(&partition, options, &layout, work.data(), static_cast<uint32_t>(work.size())));
        const std::vector<uint8_t> boot = ramdrive::read(0);
        uint32_t serial_at = BS16_SERIAL;
        if (options == EXFAT_ONLY) {
            EXPECT_EQ(2048u, ld64(&boot[BSX_PARTITION_OFFSET]));
            serial_at = BSX_SERIAL;
        } else {
            EXPECT_EQ(2048u, ld32(&boot[BS_HIDDEN_SECTORS]));
        }
        if (options == FAT32_ONLY) {
            EXPECT_EQ(2048u, ld32(&ramdrive::read(6)[BS_HIDDEN_SECTORS]));
            serial_at = BS32_SERIAL;
        }
        ASSERT_EQ(FR_OK, fat_mount(&volume, "", 1));
        FatVolumeInfo info{};
        ASSERT_EQ(FR_OK, fat_volume_info("", &info));
        EXPECT_EQ(0u, info.volume_start);
        EXPECT_EQ(ld32(&boot[serial_at]), info.serial);
        fat_unmount("");
    }
}

// The second request cannot succeed, since 1024-byte clusters give 2 MiB at most 2048 of them, too
// few for forced FAT16. Even so the mounted record must be invalidated, while the slot goes on
// pointing to it.
TEST_F(FormatTest, UnmountsTheRegisteredVolume)
{
    ASSERT_TRUE(ramdrive::reset(2 * MIB));
    ASSERT_EQ(FR_OK, format(FAT_ONLY, 512));
    FatVolume &vol = volume;
    ASSERT_EQ(FR_OK, fat_mount(&vol, "", 1));
    ASSERT_EQ(FR_MKFS_ABORTED, format(FAT_ONLY, 1024, 2));
    EXPECT_EQ(FS_NONE, vol.fat_type);
    EXPECT_EQ(&vol, volume_slot(0));
}

TEST_F(FormatTest, OnlyCheckedWritesFailTheFormat)
{
    // FAT32 on 64 MiB writes: boot sector, backup boot, FSInfo copy, FSInfo,
    // the 1025 FAT sectors in pieces of 512, 512 and 1, and the root cluster.
    struct Failure {
        uint32_t transfer;
        FRESULT expected;
    };
    // Transfer 9 lies past the last write, so its failure never triggers and the row checks an
    // undisturbed format. Write 8 is the root directory, where success and failure give the same
    // count and only the result code tells them apart.
    const Failure failures[] = {{1, FR_DISK_ERR}, {2, FR_OK},       {3, FR_OK},
                                {4, FR_OK},       {5, FR_DISK_ERR}, {7, FR_DISK_ERR},
                                {8, FR_DISK_ERR}, {9, FR_OK}};
    for (const Failure &f : failures) {
        SCOPED_TRACE(f.transfer);
        ASSERT_TRUE(ramdrive::reset(64 * MIB));
        blockdev_fail_transfer(f.transfer);
        EXPECT_EQ(f.expected, format(FAT32_ONLY, 512));
        // A checked failure stops at once; the others let all 8 writes happen.
        EXPECT_EQ(f.expected == FR_OK ? 8 : f.transfer, blockdev_transfer_count());
    }
}

struct ImageCase {
    const char *what;
    uint64_t image_bytes;
    uint8_t options;
    uint32_t cluster_bytes;
    uint8_t forced;
    uint8_t type;
};

// Inherits the cleanup of FormatTest, so an image left open by a failed assertion is still closed.
class FormattedImageTest : public FormatTest, public ::testing::WithParamInterface<ImageCase> {};

// Formats straight into an image file, as the tool does, and lets fsck.fat
// judge it; the file ends with the root directory, the last sector written.
TEST_P(FormattedImageTest, PassesFsckAndMounts)
{
    NEEDS_LINUX_ORACLES();
    const ImageCase &c = GetParam();
    ScopedTempDir dir;
    std::string image = dir.file("image.img");
    ASSERT_EQ(0, blockdev_create_output(image.c_str()));
    ASSERT_EQ(1, blockdev_init(c.image_bytes, 512));
    ASSERT_EQ(FR_OK, format(c.options, c.cluster_bytes, c.forced));

    FatVolume &vol = volume;
    ASSERT_EQ(FR_OK, fat_mount(&vol, "", 1));
    EXPECT_EQ(c.type, vol.fat_type);
    uint64_t end = vol.data_start + (c.type == FS_FAT32 ? vol.cluster_size : 0);
    EXPECT_EQ(end * 512, std::filesystem::file_size(image));
    EXPECT_EQ(0, blockdev_close_output());

    std::string report;
    EXPECT_TRUE(oracle::fsck_fat(image, &report)) << report;
}

// The first member becomes part of the test name, and GoogleTest accepts only letters, digits and
// underscores there. That is why these cases have compact names and not sentences like the other
// tables.
INSTANTIATE_TEST_SUITE_P(
    Types, FormattedImageTest,
    ::testing::Values(ImageCase{"Fat12TwoMiB", 2 * MIB, FAT_ONLY, 512, 0, FS_FAT12},
                      ImageCase{"Fat12ForcedTwoMiB", 2 * MIB, FAT_ONLY, 512, 1, FS_FAT12},
                      ImageCase{"Fat16Forced", 4 * MIB, FAT_ONLY, 512, 2, FS_FAT16},
                      ImageCase{"Fat16Auto", 64 * MIB, FAT_ONLY, 0, 0, FS_FAT16},
                      ImageCase{"Fat32SingleSector", 64 * MIB, FAT32_ONLY, 512, 0, FS_FAT32},
                      ImageCase{"Fat32Auto", 256 * MIB, FAT32_ONLY, 0, 0, FS_FAT32}),
    [](const ::testing::TestParamInfo<ImageCase> &info) { return std::string(info.param.what); });

// A boot sector from elsewhere: where its jump lands decides whether its
// code can run around the fields of the type, the short jump counting from
// the byte after it, the near one from the byte after its 16-bit
// displacement, both signed.
struct BootCodeCase {
    const char *what;
    uint8_t jump[3];
    uint32_t bytes;
    uint32_t sector_size;
    uint8_t type;
    uint8_t verdict;
    uint32_t target;
};

const BootCodeCase BOOT_CODES[] = {
    {"ShortJumpPastFat32Fields", {0xEB, 0x58, 0x90}, 512, 512, FS_FAT32, BOOT_CODE_OK, 90},
    {"ShortJumpIntoFat32Fields", {0xEB, 0x3C, 0x90}, 512, 512, FS_FAT32, BOOT_CODE_LANDING, 62},
    {"ShortJumpPastFat16Fields", {0xEB, 0x3C, 0x90}, 512, 512, FS_FAT16, BOOT_CODE_OK, 62},
    {"ShortJumpOneShortOfFat16Code", {0xEB, 0x3B, 0x90}, 512, 512, FS_FAT12, BOOT_CODE_LANDING, 61},
    {"ShortJumpBackwards", {0xEB, 0xFE, 0x90}, 512, 512, FS_FAT16, BOOT_CODE_LANDING, 0},
    {"NearJumpPastFat32Fields", {0xE9, 0x57, 0x00}, 512, 512, FS_FAT32, BOOT_CODE_OK, 90},
    {"NearJumpToTheSignature", {0xE9, 0xFB, 0x01}, 512, 512, FS_FAT16, BOOT_CODE_LANDING, 510},
    {"NearJumpBackwards", {0xE9, 0xF0, 0xFF}, 512, 512, FS_FAT16, BOOT_CODE_LANDING, 0xFFF3},
    {"TypeNotChosenTakesFat16Fields", {0xEB, 0x3C, 0x90}, 512, 512, 0, BOOT_CODE_OK, 62},
    {"ShortJumpWithoutNop", {0xEB, 0x58, 0x00}, 512, 512, FS_FAT32, BOOT_CODE_JUMP, 0},
    {"NoJump", {0xFA, 0x31, 0xC0}, 512, 512, FS_FAT32, BOOT_CODE_JUMP, 0},
    {"SectorOfTheSectorSize", {0xEB, 0x58, 0x90}, 4096, 4096, FS_FAT32, BOOT_CODE_OK, 90},
    {"SectorOfAnotherSize", {0xEB, 0x58, 0x90}, 1024, 512, FS_FAT32, BOOT_CODE_SIZE, 0},
    {"AnyForExFat", {0xEB, 0x76, 0x90}, 512, 512, FS_EXFAT, BOOT_CODE_EXFAT, 0},
};

class BootCodeCheck : public ::testing::TestWithParam<BootCodeCase> {};

TEST_P(BootCodeCheck, JudgesWhereTheJumpLands)
{
    const BootCodeCase &c = GetParam();
    std::vector<uint8_t> sector(c.bytes, 0);
    std::copy(c.jump, c.jump + 3, sector.begin());
    sector[510] = 0x55;
    sector[511] = 0xAA;
    uint32_t target = 7;
    EXPECT_EQ(c.verdict, fat_boot_code_check(sector.data(), c.bytes, c.sector_size, c.type, &target));
    if (c.verdict == BOOT_CODE_OK || c.verdict == BOOT_CODE_LANDING) {
        EXPECT_EQ(c.target, target);
    }
    sector[511] = 0xAB;
    if (c.verdict == BOOT_CODE_OK) {
        EXPECT_EQ(BOOT_CODE_SIGNATURE, fat_boot_code_check(sector.data(), c.bytes, c.sector_size, c.type, nullptr));
    }
}

INSTANTIATE_TEST_SUITE_P(Format, BootCodeCheck, ::testing::ValuesIn(BOOT_CODES),
                         [](const ::testing::TestParamInfo<BootCodeCase> &info) { return std::string(info.param.what); });

}  // namespace
