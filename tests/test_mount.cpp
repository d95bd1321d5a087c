// Volume numbers, registration, boot-sector recognition, mounting of FAT and
// exFAT volumes (crafted, damaged, and made by independent tools), FSInfo,
// the sector window and the FAT time stamp.
#include <gtest/gtest.h>

#include <ctime>
#include <functional>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "blockdev.h"
#include "internal.h"
#include "oracles.h"
#include "ramdrive.h"
#include "scoped_temp_dir.h"

namespace {

using Sector = std::vector<uint8_t>;

// Unregisters every volume at the end of a scope, while the records that a
// test registered still exist: unregistering writes back what the engine
// keeps for a mounted volume.
struct SlotsReleased {
    // Locals are destroyed in reverse order of declaration, so this object must be declared after
    // the FatVolume records it protects; its destructor then runs while they are still alive. It
    // also runs when an ASSERT leaves the test early.
    ~SlotsReleased()
    {
        // The loop builds the paths "0:", "1:" and so on from a single digit, which holds as long
        // as VOLUME_SLOTS is at most 10.
        for (int n = 0; n < VOLUME_SLOTS; ++n)
            fat_unmount(std::string(1, static_cast<char>('0' + n)).append(":").c_str());
    }
};

class MountTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Passing 0 disarms a planned drive failure and sets the transfer count back to zero; the
        // tests call it for either purpose.
        blockdev_fail_transfer(0);
        // The drive has 1 MiB, or 2048 sectors of 512 bytes. Several layouts below describe larger
        // volumes; that works because mounting them touches just the first sectors.
        ASSERT_TRUE(ramdrive::reset(1 << 20));
    }
    void TearDown() override
    {
        // TearDown runs after the locals of the test body are gone. Tests therefore release their
        // own records first, by SlotsReleased or by fat_unmount, and this loop clears whatever is
        // still registered.
        for (int n = 0; n < VOLUME_SLOTS; ++n)
            fat_unmount(std::string(1, static_cast<char>('0' + n)).append(":").c_str());
        blockdev_fail_transfer(0);
    }
};

// A FAT boot sector with the given layout; FAT32 when root_entries is 0.
struct BootLayout {
    // fat_size is in sectors for one FAT, cluster_size in sectors, and total counts all sectors of
    // the volume, system area included.
    uint16_t reserved;
    uint8_t fat_count;
    uint32_t fat_size;
    uint16_t root_entries;
    uint8_t cluster_size;
    uint32_t total;
};

Sector fat_boot_sector(const BootLayout &b)
{
    Sector s(512, 0);
    s[BS_JUMP] = 0xEB;
    s[BS_JUMP + 1] = 0x3C;
    s[BS_JUMP + 2] = 0x90;
    st16(&s[BS_BYTES_PER_SECTOR], 512);
    s[BS_SECTORS_PER_CLUSTER] = b.cluster_size;
    st16(&s[BS_RESERVED_SECTORS], b.reserved);
    s[BS_FAT_COUNT] = b.fat_count;
    st16(&s[BS_ROOT_ENTRIES], b.root_entries);
    // A total that fits 16 bits goes into the short field; otherwise that field stays 0 and the
    // 32-bit one is used. FAT12_2MIB with 4096 sectors takes the first way, FAT32_SMALL with 32 +
    // 1040 + 66000 = 67072 the second.
    if (b.total < 65536)
        st16(&s[BS_TOTAL_SECTORS_16], static_cast<uint16_t>(b.total));
    else
        st32(&s[BS_TOTAL_SECTORS_32], b.total);
    // On FAT32 the 16-bit FAT size stays 0, the root directory is a cluster chain starting at
    // cluster 2, the first one of the data area, and FSInfo is placed in sector 1, where the
    // FSInfo tests write it.
    if (b.root_entries == 0) {
        st32(&s[BS32_FAT_SIZE], b.fat_size);
        st32(&s[BS32_ROOT_CLUSTER], 2);
        st16(&s[BS32_FSINFO_SECTOR], 1);
        std::string tag = "FAT32   ";
        std::copy(tag.begin(), tag.end(), s.begin() + BS32_FS_TYPE);
    } else {
        st16(&s[BS_FAT_SIZE_16], static_cast<uint16_t>(b.fat_size));
        // The FAT12 layouts carry this tag too. It serves to recognise a FAT boot sector; the type
        // comes from the number of clusters, as ClusterCountDecidesTheType checks.
        std::string tag = "FAT16   ";
        std::copy(tag.begin(), tag.end(), s.begin() + BS16_FS_TYPE);
    }
    st16(&s[BS_SIGNATURE], BOOT_SIGNATURE);
    return s;
}

// The system area is 1 + 12 + 32 = 45 sectors, which leaves 4096 - 45 = 4051 clusters. They need
// 4053 FAT entries of 12 bits; 12 sectors hold 4096, while 11 hold just 3754, the basis of a case
// in DamagedBootSectorsAreRefused.
const BootLayout FAT12_2MIB = {1, 1, 12, 512, 1, 4096};
// 66000 clusters are above the FAT16 limit. One FAT of 520 sectors holds 520 * 128 = 66560
// entries, enough for the 66002 needed.
const BootLayout FAT32_SMALL = {32, 2, 520, 0, 1, 32 + 2 * 520 + 66000};

Sector fsinfo_sector(uint32_t free_count, uint32_t hint)
{
    Sector s(512, 0);
    st32(&s[FSI_LEAD_SIGNATURE], FSI_LEAD_VALUE);
    st32(&s[FSI_STRUCT_SIGNATURE], FSI_STRUCT_VALUE);
    st32(&s[FSI_FREE_COUNT], free_count);
    st32(&s[FSI_NEXT_FREE], hint);
    st16(&s[BS_SIGNATURE], BOOT_SIGNATURE);
    return s;
}

TEST(PathVolumeNumber, TakesTheDigitPrefix)
{
    struct Case {
        const char *path;
        int expected;
        int consumed;
    };
    // A path without a colon belongs to volume 0 and is not advanced. A colon anywhere makes the
    // part before it a volume prefix, which must be one digit from 0 to 7, so "/a:b" and "12:" are
    // refused. A control character ends the search before the colon is seen, but bytes above 0x7F
    // do not.
    const Case cases[] = {
        {"", 0, 0},          {"/", 0, 0},        {"/dir/file.txt", 0, 0}, {"7:", 7, 2},
        {"0:/a", 0, 2},      {"3:/a/b", 3, 2},   {"8:", -1, 0},           {"9:/", -1, 0},
        {"12:", -1, 0},      {"a:", -1, 0},      {":", -1, 0},            {"/a:b", -1, 0},
        {"ab\x01:", 0, 0},   {"\xC4\xE3:", -1, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.path);
        // path_volume_number moves the pointer it is given past the prefix, so a copy is passed
        // and c.path stays as the base. After "3:/a/b" the copy is 2 characters on; after a
        // refusal it has not moved.
        const char *p = c.path;
        EXPECT_EQ(c.expected, path_volume_number(&p));
        EXPECT_EQ(c.path + c.consumed, p);
    }
    const char *none = nullptr;
    EXPECT_EQ(-1, path_volume_number(&none));
    EXPECT_EQ(-1, path_volume_number(nullptr));
}

TEST_F(MountTest, RegistrationAndVolumeLookup)
{
    FatVolume a = {}, b = {};
    const SlotsReleased release_slots;  // before the records above go
    EXPECT_EQ(FR_INVALID_DRIVE, fat_mount(&a, "8:", 1));
    // found starts out non-null so that the check below proves volume_for_path cleared it, rather
    // than just leaving it alone.
    FatVolume *found = &a;
    const char *path = "3:/x";
    EXPECT_EQ(FR_NOT_ENABLED, volume_for_path(&path, &found, 0));
    EXPECT_EQ(nullptr, found);
    // Volume 1 uses drive 1, which the disk layer does not have.
    EXPECT_EQ(FR_NOT_READY, fat_mount(&b, "1:", 1));
    EXPECT_EQ(FS_NONE, b.fat_type);

    ASSERT_TRUE(ramdrive::write(0, fat_boot_sector(FAT12_2MIB)));
    blockdev_fail_transfer(0);
    ASSERT_EQ(FR_OK, fat_mount(&a, "/", 0));  // deferred: nothing is read
    EXPECT_EQ(0u, blockdev_transfer_count());
    EXPECT_EQ(&a, volume_slot(0));
    path = "0:/dir";
    // The first lookup carries out the deferred mount: the type is known afterwards, the name
    // buffers are attached, and path has moved past "0:".
    ASSERT_EQ(FR_OK, volume_for_path(&path, &found, 0));
    EXPECT_EQ(&a, found);
    EXPECT_STREQ("/dir", path);
    EXPECT_EQ(FS_FAT12, a.fat_type);
    EXPECT_NE(nullptr, a.name_buffer);
    EXPECT_NE(nullptr, a.entry_set_buffer);

    // A mounted volume is used as it is, for reading or writing.
    blockdev_fail_transfer(0);
    path = "/";
    EXPECT_EQ(FR_OK, volume_for_path(&path, &found, OPEN_WRITE));
    EXPECT_EQ(0u, blockdev_transfer_count());

    // Replacing the registration unmounts the old volume; every mount gets a
    // new id and both volumes share the engine's name buffers.
    ASSERT_EQ(FR_OK, fat_mount(&b, "", 1));
    EXPECT_EQ(FS_NONE, a.fat_type);
    EXPECT_EQ(FS_FAT12, b.fat_type);
    EXPECT_NE(a.mount_id, b.mount_id);
    EXPECT_EQ(a.name_buffer, b.name_buffer);
    EXPECT_EQ(a.entry_set_buffer, b.entry_set_buffer);
    // An empty path means volume 0, just as "/" and "0:" do.
    EXPECT_EQ(FR_OK, fat_unmount(""));
    EXPECT_EQ(FS_NONE, b.fat_type);
    EXPECT_EQ(nullptr, volume_slot(0));
}

TEST_F(MountTest, BootSectorRecognition)
{
    struct Case {
        const char *what;
        std::function<void(Sector &)> change;
        uint32_t expected;
    };
    // The expected codes are 0 for a FAT boot sector, 1 for exFAT, 2 for a sector with the
    // signature but no recognised file system, and 3 for a missing signature. An unreadable sector
    // gives 4, tested after the loop.
    const Case cases[] = {
        {"FAT boot sector", [](Sector &) {}, 0},
        {"jump byte E8", [](Sector &s) { s[0] = 0xE8; }, 0},
        {"jump byte E9", [](Sector &s) { s[0] = 0xE9; }, 0},
        {"jump byte 90", [](Sector &s) { s[0] = 0x90; }, 2},
        {"no FAT tag", [](Sector &s) { s[BS16_FS_TYPE] = 'X'; }, 2},
        {"FAT32 tag only",
         [](Sector &s) {
             // Clearing the first byte is enough to spoil the tag at the FAT12/16 position, so the
             // sector can be recognised only by the one at the FAT32 position.
             s[BS16_FS_TYPE] = 0;
             std::string tag = "FAT32";
             std::copy(tag.begin(), tag.end(), s.begin() + BS32_FS_TYPE);
         },
         0},
        {"no signature", [](Sector &s) { s[511] = 0; }, 3},
        {"exFAT start",
         [](Sector &s) {
             // Only the first 11 bytes are replaced, the jump and the file system name; the
             // signature at the end is kept from the FAT sector and is still needed.
             const uint8_t start[11] = {0xEB, 0x76, 0x90, 'E', 'X', 'F', 'A', 'T', ' ', ' ', ' '};
             std::copy(start, start + 11, s.begin());
         },
         1},
    };
    FatVolume vol = {};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Sector s = fat_boot_sector(FAT12_2MIB);
        c.change(s);
        ASSERT_TRUE(ramdrive::write(5, s));
        vol.window_dirty = 1;  // a dirty window is dropped, not written
        // The window claims a sector other than the one checked. Were sector 9 written back first,
        // the count below would be 2 instead of 1.
        vol.window_sector = 9;
        blockdev_fail_transfer(0);
        EXPECT_EQ(c.expected, boot_sector_check(&vol, 5));
        EXPECT_EQ(5u, vol.window_sector);
        EXPECT_EQ(0, vol.window_dirty);
        EXPECT_EQ(1u, blockdev_transfer_count());
    }
    EXPECT_EQ(4u, boot_sector_check(&vol, 2048));  // beyond the 1 MiB drive
    EXPECT_EQ(SECTOR_NONE, vol.window_sector);
}

TEST_F(MountTest, ClusterCountDecidesTheType)
{
    struct Case {
        uint32_t clusters;
        uint16_t root_entries;
        uint32_t fat_size;
        uint8_t type;
    };
    // The cases sit on both sides of the limits: 4084 clusters are the last FAT12 count, 4085 the
    // first FAT16, 65524 the last FAT16 and 65525 the first FAT32. The FAT sizes are just large
    // enough: 4085 clusters need 4087 entries of 16 bits, which at 256 per sector take 16 sectors.
    const Case cases[] = {
        {4084, 512, 12, FS_FAT12},  {4085, 512, 16, FS_FAT16},  {65524, 512, 256, FS_FAT16},
        {65525, 0, 512, FS_FAT32},  {65526, 0, 512, FS_FAT32},  {1, 16, 1, FS_FAT12},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.clusters);
        // One reserved sector, one FAT, and the root directory with 16 entries of 32 bytes per
        // sector. The first case gives 1 + 12 + 32 = 45, so its total is 45 + 4084 = 4129.
        uint32_t system = 1 + c.fat_size + c.root_entries / 16;
        ASSERT_TRUE(ramdrive::write(0, fat_boot_sector({1, 1, c.fat_size, c.root_entries, 1,
                                                        system + c.clusters})));
        FatVolume vol = {};
        ASSERT_EQ(FR_OK, fat_mount(&vol, "", 1));
        EXPECT_EQ(c.type, vol.fat_type);
        // FAT entries 0 and 1 belong to no cluster, so there are always two more entries than
        // clusters.
        EXPECT_EQ(c.clusters + 2, vol.fat_entry_count);
        fat_unmount("");  // the engine must not keep the record past its scope
    }

    // The common 2 MiB FAT12 layout.
    ASSERT_TRUE(ramdrive::write(0, fat_boot_sector(FAT12_2MIB)));
    FatVolume vol = {};
    const SlotsReleased release_slots;  // before the records above go
    ASSERT_EQ(FR_OK, fat_mount(&vol, "", 1));
    EXPECT_EQ(4051u + 2, vol.fat_entry_count);
    EXPECT_EQ(1u, vol.fat_start);
    // The root directory follows the FAT at 1 + 12 = 13, and its 512 entries fill 32 sectors, so
    // the data starts at 45.
    EXPECT_EQ(13u, vol.root_dir_sector);
    EXPECT_EQ(45u, vol.data_start);
    EXPECT_EQ(512, vol.root_entry_count);
    // The top bit says that the volume keeps no FSInfo sector; FAT12 has none, so both counters
    // start as unknown.
    EXPECT_EQ(0x80, vol.fsinfo_flags);
    EXPECT_EQ(COUNT_UNKNOWN, vol.free_count);
    EXPECT_EQ(COUNT_UNKNOWN, vol.last_cluster);
}

TEST_F(MountTest, DamagedBootSectorsAreRefused)
{
    struct Case {
        const char *what;
        BootLayout layout;
        std::function<void(Sector &)> change;
    };
    // Each case spoils one property of a layout that otherwise mounts. The totals 44 and 45 lie
    // around the 45 sectors of the system area: the first is smaller than it, the second leaves
    // room for no cluster. With 500 sectors the FAT32 FAT holds 64000 entries, too few for about
    // 66000 clusters.
    const Case cases[] = {
        {"wrong signature", FAT12_2MIB, [](Sector &s) { st16(&s[BS_SIGNATURE], 0x55AA); }},
        {"not a boot sector", FAT12_2MIB, [](Sector &s) { s[0] = 0; }},
        {"1024 bytes per sector", FAT12_2MIB,
         [](Sector &s) { st16(&s[BS_BYTES_PER_SECTOR], 1024); }},
        {"no sectors per cluster", FAT12_2MIB, [](Sector &s) { s[BS_SECTORS_PER_CLUSTER] = 0; }},
        {"3 sectors per cluster", FAT12_2MIB, [](Sector &s) { s[BS_SECTORS_PER_CLUSTER] = 3; }},
        {"no FAT", FAT12_2MIB, [](Sector &s) { s[BS_FAT_COUNT] = 0; }},
        {"three FATs", FAT12_2MIB, [](Sector &s) { s[BS_FAT_COUNT] = 3; }},
        {"root entries not a multiple of 16", FAT12_2MIB,
         [](Sector &s) { st16(&s[BS_ROOT_ENTRIES], 100); }},
        {"no root entries on FAT12", FAT12_2MIB, [](Sector &s) { st16(&s[BS_ROOT_ENTRIES], 0); }},
        {"no reserved sectors", FAT12_2MIB, [](Sector &s) { st16(&s[BS_RESERVED_SECTORS], 0); }},
        {"total below the system area", FAT12_2MIB,
         [](Sector &s) { st16(&s[BS_TOTAL_SECTORS_16], 44); }},
        {"no cluster at all", FAT12_2MIB, [](Sector &s) { st16(&s[BS_TOTAL_SECTORS_16], 45); }},
        {"FAT too small for the clusters", FAT12_2MIB,
         [](Sector &s) { st16(&s[BS_FAT_SIZE_16], 11); }},
        {"FAT32 version not 0", FAT32_SMALL, [](Sector &s) { st16(&s[BS32_VERSION], 1); }},
        {"FAT32 with root entries", FAT32_SMALL, [](Sector &s) { st16(&s[BS_ROOT_ENTRIES], 16); }},
        {"FAT32 FAT too small", FAT32_SMALL, [](Sector &s) { st32(&s[BS32_FAT_SIZE], 500); }},
        {"too many clusters for FAT32", {1, 1, 0x200000, 0, 1, 0xF0000000}, [](Sector &) {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Sector s = fat_boot_sector(c.layout);
        c.change(s);
        ASSERT_TRUE(ramdrive::write(0, s));
        FatVolume vol = {};
        EXPECT_EQ(FR_NO_FILESYSTEM, fat_mount(&vol, "", 1));
        EXPECT_EQ(FS_NONE, vol.fat_type);
        fat_unmount("");  // the engine must not keep the record past its scope
    }

    // The argument n makes the nth transfer from now on fail; here that is the read of the boot
    // sector. The result must be a drive error, distinct from the missing file system in the loop
    // above.
    blockdev_fail_transfer(1);
    FatVolume vol = {};
    const SlotsReleased release_slots;  // before the record above goes
    EXPECT_EQ(FR_DISK_ERR, fat_mount(&vol, "", 1));
}

// The device is the volume: a partition table in its first sector is not
// followed, even to a sound boot sector.
TEST_F(MountTest, PartitionTableIsNoVolume)
{
    constexpr size_t FIRST_ENTRY = 446;  // of the table in a disk's first sector
    constexpr size_t ENTRY_TYPE = 4;
    constexpr size_t ENTRY_FIRST_SECTOR = 8;
    Sector mbr(512, 0);
    mbr[FIRST_ENTRY + ENTRY_TYPE] = 0x06;
    // The entry points at sector 100, where a boot sector that would mount is written below, so
    // following the table would turn the expected refusal into a success.
    st32(&mbr[FIRST_ENTRY + ENTRY_FIRST_SECTOR], 100);
    st16(&mbr[BS_SIGNATURE], BOOT_SIGNATURE);
    ASSERT_TRUE(ramdrive::write(0, mbr));
    ASSERT_TRUE(ramdrive::write(100, fat_boot_sector(FAT12_2MIB)));
    FatVolume vol = {};
    const SlotsReleased release_slots;  // before the record above goes
    EXPECT_EQ(FR_NO_FILESYSTEM, fat_mount(&vol, "", 1));
}

TEST_F(MountTest, Fat32TakesFsInfoCountersOnlyWhenIntact)
{
    struct Case {
        const char *what;
        std::function<void(Sector &boot, Sector &fsinfo)> change;
        uint32_t fail_transfer;
        uint8_t flags;
        uint32_t free_count;
        uint32_t last_cluster;
    };
    // Two outcomes are told apart. A sector with a wrong signature gives unknown counters but
    // flags 0, so it can still be rewritten later. An FSInfo that is not in sector 1 or cannot be
    // read sets 0x80. Transfer 1 reads the boot sector and transfer 2 the FSInfo, hence the 2 in
    // the last case.
    const Case cases[] = {
        {"intact", [](Sector &, Sector &) {}, 0, 0, 1234, 77},
        {"wrong lead signature", [](Sector &, Sector &f) { f[0] ^= 1; }, 0, 0, COUNT_UNKNOWN,
         COUNT_UNKNOWN},
        {"wrong structure signature", [](Sector &, Sector &f) { f[FSI_STRUCT_SIGNATURE] ^= 1; },
         0, 0, COUNT_UNKNOWN, COUNT_UNKNOWN},
        {"no sector signature", [](Sector &, Sector &f) { f[510] = 0; }, 0, 0, COUNT_UNKNOWN,
         COUNT_UNKNOWN},
        {"FSInfo elsewhere", [](Sector &b, Sector &) { st16(&b[BS32_FSINFO_SECTOR], 2); }, 0, 0x80,
         COUNT_UNKNOWN, COUNT_UNKNOWN},
        {"FSInfo unreadable", [](Sector &, Sector &) {}, 2, 0x80, COUNT_UNKNOWN, COUNT_UNKNOWN},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Sector boot = fat_boot_sector(FAT32_SMALL);
        Sector fsinfo = fsinfo_sector(1234, 77);
        c.change(boot, fsinfo);
        ASSERT_TRUE(ramdrive::write(0, boot));
        ASSERT_TRUE(ramdrive::write(1, fsinfo));
        blockdev_fail_transfer(c.fail_transfer);
        FatVolume vol = {};
        ASSERT_EQ(FR_OK, fat_mount(&vol, "", 1));
        EXPECT_EQ(FS_FAT32, vol.fat_type);
        EXPECT_EQ(c.flags, vol.fsinfo_flags);
        EXPECT_EQ(c.free_count, vol.free_count);
        EXPECT_EQ(c.last_cluster, vol.last_cluster);
        EXPECT_EQ(2u, vol.root_dir_cluster);
        EXPECT_EQ(2, vol.fat_count);
        EXPECT_EQ(32u + 2 * 520, vol.data_start);
        fat_unmount("");  // the engine must not keep the record past its scope
    }
}

TEST_F(MountTest, SyncRewritesFsInfoOnlyWhenCountersChanged)
{
    Sector boot = fat_boot_sector(FAT32_SMALL);
    Sector damaged = fsinfo_sector(1, 1);
    // The lead signature is spoiled, so the mount ignores the counters. This also makes a rewrite
    // visible: the sector written later must be whole again, not merely have new counters.
    damaged[0] = 0;
    ASSERT_TRUE(ramdrive::write(0, boot));
    ASSERT_TRUE(ramdrive::write(1, damaged));
    FatVolume vol = {};
    ASSERT_EQ(FR_OK, fat_mount(&vol, "", 1));

    // Bit 0 of fsinfo_flags marks changed counters. It is still clear here, so the damaged sector
    // must stay byte for byte as it was.
    EXPECT_EQ(FR_OK, volume_sync(&vol));
    EXPECT_EQ(damaged, ramdrive::read(1));

    vol.free_count = 500;
    vol.last_cluster = 42;
    vol.fsinfo_flags |= 1;
    EXPECT_EQ(FR_OK, volume_sync(&vol));
    EXPECT_EQ(FR_OK, volume_write_back(&vol));
    EXPECT_EQ(fsinfo_sector(500, 42), ramdrive::read(1));
    EXPECT_EQ(0, vol.fsinfo_flags);
    EXPECT_EQ(1u, vol.window_sector);
    EXPECT_EQ(0, vol.window_dirty);

    // A volume whose FSInfo is not maintained never gets one written.
    vol.fsinfo_flags = 0x81;
    vol.free_count = 7;
    EXPECT_EQ(FR_OK, volume_sync(&vol));
    EXPECT_EQ(FR_OK, volume_write_back(&vol));
    EXPECT_EQ(fsinfo_sector(500, 42), ramdrive::read(1));

    FatVolume again = {};
    const SlotsReleased release_slots;  // before the records above go
    // Mounting again replaces vol, which is still alive because it was declared earlier. The 500
    // read here shows that unmounting vol did not write its free_count of 7 either.
    ASSERT_EQ(FR_OK, fat_mount(&again, "", 1));
    EXPECT_EQ(500u, again.free_count);
    EXPECT_EQ(42u, again.last_cluster);
}

// A volume record with two FATs of 4 sectors from sector 1, not mounted, so
// the window can be driven directly.
class WindowTest : public MountTest {
protected:
    // The first FAT covers sectors 1 to 4 and the second 5 to 8, so a sector's mirror lies 4
    // further on.
    void SetUp() override
    {
        MountTest::SetUp();
        vol.device = nullptr;  // drive 0
        vol.fat_count = 2;
        vol.fat_start = 1;
        vol.fat_size = 4;
        vol.window_sector = SECTOR_NONE;
    }
    // Loads a sector and marks its first byte in the window alone; nothing reaches the drive until
    // a move or flush. The sector must be readable, or the ASSERT returns with the window
    // unchanged by the mark.
    void change(uint32_t sector, uint8_t mark)
    {
        ASSERT_EQ(FR_OK, window_move(&vol, sector));
        vol.window[0] = mark;
        vol.window_dirty = 1;
    }
    uint8_t on_disk(uint32_t sector) { return ramdrive::read(sector)[0]; }
    FatVolume vol = {};
};

TEST_F(WindowTest, MovingWritesBackTheDirtySectorFirst)
{
    change(7, 0x77);
    blockdev_fail_transfer(0);
    ASSERT_EQ(FR_OK, window_move(&vol, 9));
    EXPECT_EQ(2u, blockdev_transfer_count());  // write 7, read 9; not mirrored
    EXPECT_EQ(0x77, on_disk(7));
    // Sector 7 is in the second FAT. If it were mirrored like one of the first, the copy would
    // land in 7 + 4 = 11.
    EXPECT_EQ(0, on_disk(11));
    EXPECT_EQ(9u, vol.window_sector);

    blockdev_fail_transfer(0);
    // The window already holds sector 9 and is clean, so neither the move nor the flush has
    // anything to transfer.
    EXPECT_EQ(FR_OK, window_move(&vol, 9));
    EXPECT_EQ(FR_OK, window_flush(&vol));
    EXPECT_EQ(0u, blockdev_transfer_count());
}

TEST_F(WindowTest, FatSectorsAreMirroredIntoTheSecondFat)
{
    struct Case {
        uint8_t fat_count;
        uint32_t sector;
        uint32_t mirror;  // 0: none expected
    };
    // The first two cases are the edges of the first FAT, 1 to 5 and 4 to 8. Sector 5 is just
    // behind it, sector 0 just before it, and with a single FAT even sector 2 has no mirror.
    const Case cases[] = {{2, 1, 5}, {2, 4, 8}, {2, 5, 0}, {2, 0, 0}, {1, 2, 0}};
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.fat_count << " FATs, sector " << c.sector);
        ASSERT_TRUE(ramdrive::reset(1 << 20));
        vol.fat_count = c.fat_count;
        // The drive was just cleared, so the window must forget its sector; a move to a sector it
        // still held would skip the read and keep old bytes.
        vol.window_sector = SECTOR_NONE;
        change(c.sector, 0xAB);
        ASSERT_EQ(FR_OK, window_flush(&vol));
        // Twelve sectors reach past the second FAT, so a mirror wrongly made for sector 5, in
        // sector 9, would be seen too.
        for (uint32_t s = 0; s < 12; ++s) {
            const int expected = s == c.sector || (c.mirror && s == c.mirror) ? 0xAB : 0;
            EXPECT_EQ(expected, on_disk(s)) << "sector " << s;
        }
    }
}

TEST_F(WindowTest, DriveFailures)
{
    // Failed write-back: reported, the window keeps its change.
    change(2, 0x22);
    blockdev_fail_transfer(1);
    EXPECT_EQ(FR_DISK_ERR, window_move(&vol, 9));
    EXPECT_EQ(2u, vol.window_sector);
    EXPECT_EQ(1, vol.window_dirty);

    // Failed mirror write: reported like any other (an image with one FAT
    // copy stale is not the one meant), the window keeps its change.
    blockdev_fail_transfer(2);
    // The first write, to sector 2, succeeds and the second, to its mirror 2 + 4 = 6, fails. The
    // window must stay dirty so that a later flush writes both copies again.
    EXPECT_EQ(FR_DISK_ERR, window_flush(&vol));
    EXPECT_EQ(0x22, on_disk(2));
    EXPECT_EQ(0, on_disk(6));
    EXPECT_EQ(1, vol.window_dirty);
    blockdev_fail_transfer(0);
    EXPECT_EQ(FR_OK, window_flush(&vol));

    // Failed read: the window holds nothing afterwards.
    blockdev_fail_transfer(1);
    // The flush above left the window clean, so the first transfer of this move is the read
    // itself, not a write-back.
    EXPECT_EQ(FR_DISK_ERR, window_move(&vol, 9));
    EXPECT_EQ(SECTOR_NONE, vol.window_sector);
}

std::map<std::string, uint64_t> numbers_by_label(const std::string &text)
{
    std::map<std::string, uint64_t> fields;
    std::istringstream lines(text);
    std::string line;
    // A line counts when it is a label, a colon and one number, hexadecimal with 0x or decimal;
    // spaces around label and number are dropped, and other lines are skipped. stoull with base 0
    // picks the base from the prefix. If a label occurs twice, the later value stays.
    std::regex field(R"(^\s*([^:]+?)\s*:\s*(0x[0-9a-fA-F]+|\d+)\s*$)");
    while (std::getline(lines, line)) {
        std::smatch m;
        if (std::regex_match(line, m, field))
            fields[m[1]] = std::stoull(m[2], nullptr, 0);
    }
    return fields;
}

TEST_F(MountTest, MountsFat32MadeByMkfs)
{
    NEEDS_LINUX_ORACLES();
    ScopedTempDir dir;
    std::string image = dir.file("fat32.img");
    std::string out;
    // The size is given in blocks of 1024 bytes, so 34000 makes 68000 sectors. With one sector per
    // cluster that leaves more than 65525 clusters, enough for FAT32.
    ASSERT_EQ(0, oracle::run_command("mkfs.fat -v -F 32 -s 1 -S 512 -C " + oracle::shell_quote(image) +
                                         " 34000",
                                     &out))
        << out;
    std::smatch m;
    // The expected layout is taken from what mkfs.fat prints, not computed here. The matches refer
    // into out, so out must stay unchanged while they are read.
    ASSERT_TRUE(std::regex_search(out, m, std::regex(R"(FAT size is (\d+) sectors, and provides (\d+) clusters)")))
        << out;
    uint32_t fat_size = std::stoul(m[1]);
    uint32_t clusters = std::stoul(m[2]);
    ASSERT_TRUE(std::regex_search(out, m, std::regex(R"(There are (\d+) reserved sectors)")));
    uint32_t reserved = std::stoul(m[1]);

    ASSERT_TRUE(ramdrive::load_file(image));
    FatVolume vol = {};
    const SlotsReleased release_slots;  // before the records above go
    ASSERT_EQ(FR_OK, fat_mount(&vol, "", 1));
    EXPECT_EQ(FS_FAT32, vol.fat_type);
    EXPECT_EQ(1, vol.cluster_size);
    EXPECT_EQ(2, vol.fat_count);
    EXPECT_EQ(fat_size, vol.fat_size);
    EXPECT_EQ(clusters + 2, vol.fat_entry_count);
    EXPECT_EQ(reserved, vol.fat_start);
    EXPECT_EQ(reserved + 2 * fat_size, vol.data_start);
    EXPECT_EQ(2u, vol.root_dir_cluster);
    EXPECT_EQ(0, vol.fsinfo_flags);
    EXPECT_EQ(clusters - 1, vol.free_count);  // only the root directory is in use
}

class ExfatTest : public MountTest {
protected:
    void SetUp() override
    {
        MountTest::SetUp();
        NEEDS_LINUX_ORACLES();
        image = dir.file("exfat.img");
        std::string out;
        ASSERT_EQ(0, oracle::run_command("truncate -s 8M " + oracle::shell_quote(image) +
                                             " && mkfs.exfat -c 512 " + oracle::shell_quote(image),
                                         &out))
            << out;
        ASSERT_EQ(0, oracle::run_command("dump.exfat " + oracle::shell_quote(image), &out)) << out;
        info = numbers_by_label(out);
        // field() uses operator[], which would quietly supply 0 for a label that dump.exfat did
        // not print. Every label used by the tests is therefore checked here first.
        for (const char *key : {"FAT Offset(sector offset)", "Cluster Heap Offset (sector offset)",
                                "Root Cluster (cluster offset)", "Bitmap start cluster",
                                "Sector per Cluster bits", "Cluster Count"})
            ASSERT_EQ(1u, info.count(key)) << key << "\n" << out;
        bytes = oracle::read_file(image);
    }
    uint32_t field(const char *key) { return static_cast<uint32_t>(info[key]); }
    uint32_t cluster_sector(uint32_t cluster)
    {
        // Cluster numbers start at 2, which is the first cluster of the heap; cluster 5 with one
        // sector per cluster thus lies 3 sectors after the heap's start.
        return field("Cluster Heap Offset (sector offset)") +
               (cluster - 2) * (1u << field("Sector per Cluster bits"));
    }
    ScopedTempDir dir;
    std::string image;
    std::map<std::string, uint64_t> info;
    std::vector<uint8_t> bytes;
};

TEST_F(ExfatTest, MountsWithLayoutAndBitmap)
{
    ASSERT_TRUE(ramdrive::load(bytes));
    FatVolume vol = {};
    const SlotsReleased release_slots;  // before the records above go
    ASSERT_EQ(FR_OK, fat_mount(&vol, "", 1));
    EXPECT_EQ(FS_EXFAT, vol.fat_type);
    EXPECT_EQ(1u << field("Sector per Cluster bits"), vol.cluster_size);
    EXPECT_EQ(field("Root Cluster (cluster offset)"), vol.root_dir_cluster);
    EXPECT_EQ(field("Cluster Heap Offset (sector offset)"), vol.data_start);
    EXPECT_EQ(field("FAT Offset(sector offset)"), vol.fat_start);
    EXPECT_EQ(field("Cluster Count") + 2, vol.fat_entry_count);
    EXPECT_EQ(cluster_sector(field("Bitmap start cluster")), vol.bitmap_start);
    EXPECT_EQ(1, vol.fat_count);
    EXPECT_EQ(COUNT_UNKNOWN, vol.free_count);

    // Reading the root directory (transfer 2) or the bitmap's FAT sector
    // (transfer 3) fails: a drive error, not a missing file system.
    for (uint32_t transfer : {2u, 3u}) {
        SCOPED_TRACE(transfer);
        blockdev_fail_transfer(transfer);
        FatVolume other = {};
        const SlotsReleased release_other;  // before the record above goes
        EXPECT_EQ(FR_DISK_ERR, fat_mount(&other, "", 1));
    }
}

TEST_F(ExfatTest, DamagedVolumesAreRefused)
{
    // The FAT and root positions are turned into byte offsets into the image, since the cases
    // change the raw bytes; bitmap stays a cluster number, and its FAT entry lies at fat + bitmap
    // * 4.
    const uint32_t fat = field("FAT Offset(sector offset)") * 512;
    const uint32_t bitmap = field("Bitmap start cluster");
    const uint32_t root = cluster_sector(field("Root Cluster (cluster offset)")) * 512;
    struct Case {
        const char *what;
        std::function<void(std::vector<uint8_t> &)> change;
    };
    // A few values need arithmetic. A cluster shift of 17 on sectors of 2^9 bytes gives 2^26
    // bytes, or 64 MiB. 20000 clusters cannot fit in 8 MiB, which has 16384 sectors. The broken
    // chain skips a cluster by pointing to bitmap + 2 instead of bitmap + 1.
    const Case cases[] = {
        {"revision 2.0", [](std::vector<uint8_t> &b) { b[BSX_REVISION + 1] = 2; }},
        {"reserved boot bytes set", [](std::vector<uint8_t> &b) { b[40] = 1; }},
        {"4096-byte sectors", [](std::vector<uint8_t> &b) { b[BSX_SECTOR_SHIFT] = 12; }},
        {"two FATs", [](std::vector<uint8_t> &b) { b[BSX_FAT_COUNT] = 2; }},
        {"cluster above 32 MiB", [](std::vector<uint8_t> &b) { b[BSX_CLUSTER_SHIFT] = 17; }},
        {"heap beyond the volume", [](std::vector<uint8_t> &b) { st32(&b[BSX_CLUSTER_COUNT], 20000); }},
        {"root cluster out of range", [](std::vector<uint8_t> &b) { st32(&b[BSX_ROOT_CLUSTER], 1); }},
        {"no bitmap entry",
         [root](std::vector<uint8_t> &b) {
             // Directory entries are 32 bytes, so this visits the 16 entries in the first sector
             // of the root directory and gives any bitmap entry another type.
             for (uint32_t at = root; at < root + 512; at += 32)
                 if (b[at] == XTYPE_BITMAP)
                     b[at] = 0x01;
         }},
        {"bitmap chain broken",
         [fat, bitmap](std::vector<uint8_t> &b) { st32(&b[fat + bitmap * 4], bitmap + 2); }},
        {"bitmap chain never ends",
         [fat, bitmap](std::vector<uint8_t> &b) {
             uint32_t count = ld32(&b[BSX_CLUSTER_COUNT]);
             // Each entry points to the next cluster, up to the last one, count + 1, whose entry
             // names count + 2, outside the heap. No end mark is met on the way.
             for (uint32_t c = bitmap; c < count + 2; ++c)
                 st32(&b[fat + c * 4], c + 1);
         }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<uint8_t> damaged = bytes;
        c.change(damaged);
        ASSERT_TRUE(ramdrive::load(damaged));
        FatVolume vol = {};
        EXPECT_EQ(FR_NO_FILESYSTEM, fat_mount(&vol, "", 1));
        EXPECT_EQ(FS_NONE, vol.fat_type);
        fat_unmount("");  // the engine must not keep the record past its scope
    }
}

TEST(FatTimestamp, PacksTheLocalTime)
{
    // The stamp is compared with the time read just before it, which is valid only if the second
    // did not change during the call; otherwise another attempt is made, three at most.
    for (int attempt = 0; attempt < 3; ++attempt) {
        std::time_t now = std::time(nullptr);
        uint32_t stamp = fat_timestamp();
        if (std::time(nullptr) != now)
            continue;  // the second changed in between
        std::tm local = *std::localtime(&now);
        // tm_year counts from 1900 and the stamp from 1980, hence the 80: the year 2024 is 124 in
        // tm and 44 in the top 7 bits.
        EXPECT_EQ(static_cast<uint32_t>(local.tm_year - 80), stamp >> 25);
        EXPECT_EQ(static_cast<uint32_t>(local.tm_mon + 1), (stamp >> 21) & 0x0F);
        EXPECT_EQ(static_cast<uint32_t>(local.tm_mday), (stamp >> 16) & 0x1F);
        EXPECT_EQ(static_cast<uint32_t>(local.tm_hour), (stamp >> 11) & 0x1F);
        EXPECT_EQ(static_cast<uint32_t>(local.tm_min), (stamp >> 5) & 0x3F);
        // Five bits cannot hold 60 seconds, so the stamp counts in steps of two: second 37 is
        // stored as 18.
        EXPECT_EQ(static_cast<uint32_t>(local.tm_sec / 2), stamp & 0x1F);
        return;
    }
    FAIL() << "clock kept changing";
}

}  // namespace
