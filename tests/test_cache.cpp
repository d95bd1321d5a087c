// The engine's cache: what it keeps is used only for the generation of the
// volume it was learnt in, and changed sectors reach the drive at the sync
// points (unmount, an explicit write-back, a full cache) in sector order.
// Each rule that ends a generation has a test here that fails without it.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "blockdev.h"
#include "cache.h"
#include "engine_fixture.h"
#include "fat.h"
#include "ramdrive.h"

using enginefx::EngineVolume;
using enginefx::VolumeLayout;

namespace {

const VolumeLayout SMALL{4096, 1, FORMAT_FAT | FORMAT_NO_PARTITION, 0, 512, true};

bool root_sector_has(const std::vector<uint8_t> &sector, const char *name11)
{
    for (uint32_t at = 0; at < SECTOR_SIZE; at += DIR_ENTRY_SIZE) {
        if (std::memcmp(&sector[at], name11, 11) == 0)
            return true;
    }
    return false;
}

// Unmounting is a sync point: what the engine kept changed is on the drive
// once the volume is unregistered, without any other call.
TEST(CacheRules, UnmountWritesTheChangedSectorsBack)
{
    EngineVolume ev;
    ASSERT_EQ(FR_OK, ev.create(SMALL));
    ASSERT_EQ(FR_OK, fat_mkdir("/KEPT"));
    const uint32_t root = ev.vol.root_dir_start;
    EXPECT_FALSE(root_sector_has(ramdrive::read(root), "KEPT       "));
    ASSERT_EQ(FR_OK, fat_mount(nullptr, "/", 0));
    EXPECT_TRUE(root_sector_has(ramdrive::read(root), "KEPT       "));
    ev.release();
}

// A mount starts from the drive: what was cached under an earlier mount of the
// same record is not used, although the record is the same.
TEST(CacheRules, MountReadsTheDriveAfresh)
{
    EngineVolume ev;
    ASSERT_EQ(FR_OK, ev.create(SMALL));
    ASSERT_EQ(FR_OK, fat_mkdir("/OLD"));
    const uint32_t root = ev.vol.root_dir_start;
    ASSERT_EQ(FR_OK, fat_mount(nullptr, "/", 0));
    // Behind the engine: the entry gets another name.
    std::vector<uint8_t> sector = ramdrive::read(root);
    for (uint32_t at = 0; at < SECTOR_SIZE; at += DIR_ENTRY_SIZE) {
        if (std::memcmp(&sector[at], "OLD        ", 11) == 0)
            std::memcpy(&sector[at], "NEW        ", 11);
    }
    ASSERT_TRUE(ramdrive::write(root, sector));
    ASSERT_EQ(FR_OK, fat_mount(&ev.vol, "/", 1));
    EXPECT_EQ(FR_EXIST, fat_mkdir("/NEW"));
    EXPECT_EQ(FR_OK, fat_mkdir("/OLD"));
    ev.release();
}

// A format replaces the volume: sectors changed under the old one are never
// written over the new one, and directories known in the old one are not.
TEST(CacheRules, FormatVoidsEverythingOfTheOldVolume)
{
    EngineVolume ev;
    ASSERT_EQ(FR_OK, ev.create(SMALL));
    ASSERT_EQ(FR_OK, fat_mkdir("/GONE"));
    ASSERT_EQ(FR_OK, fat_mkdir("/GONE/DEEP"));
    static uint8_t work[BLOCKDEV_TRANSFER_BYTES];
    ASSERT_EQ(FR_OK, fat_format("/", FORMAT_FAT | FORMAT_NO_PARTITION, SECTOR_SIZE, work, sizeof work, 0));
    EXPECT_EQ(FR_NO_PATH, fat_mkdir("/GONE/DEEP/X"));
    EXPECT_EQ(FR_OK, fat_mount(nullptr, "/", 0));
    EXPECT_FALSE(root_sector_has(ramdrive::read(ev.vol.root_dir_start), "GONE       "));
    ev.release();
}

// A directory change other than an append (here a directory's entry pointed
// elsewhere, as a rename or removal would) ends what was learnt about paths,
// but not the sector copies, which every change goes through.
TEST(CacheRules, DirectoryChangeEndsWhatWalksLearnt)
{
    EngineVolume ev;
    ASSERT_EQ(FR_OK, ev.create(SMALL));
    ASSERT_EQ(FR_OK, fat_mkdir("/A"));
    ASSERT_EQ(FR_OK, fat_mkdir("/B"));
    ASSERT_EQ(FR_OK, fat_mkdir("/A/INA"));   // "/A" is now known to lead to A's cluster
    std::vector<uint8_t> a, b;
    ASSERT_EQ(FR_OK, ev.entry("/A", &a));
    ASSERT_EQ(FR_OK, ev.entry("/B", &b));

    // "/A" is made to lead to B's cluster, through the window.
    FatDir dir = {};
    dir.obj.volume = &ev.vol;
    ASSERT_EQ(FR_OK, path_resolve(&dir, "/A"));
    ASSERT_EQ(FR_OK, window_move(&ev.vol, dir.sector));
    entry_write_cluster(&ev.vol, dir.entry, entry_read_cluster(&ev.vol, b.data()));
    ev.vol.window_dirty = 1;
    cache_directory_changed(&ev.vol);

    EXPECT_EQ(FR_OK, fat_mkdir("/A/INB"));
    std::vector<uint8_t> inb;
    EXPECT_EQ(FR_OK, ev.entry("/B/INB", &inb));
    // The change itself stays: it reaches the drive at the next sync point.
    ASSERT_EQ(FR_OK, fat_mount(nullptr, "/", 0));
    ASSERT_EQ(FR_OK, fat_mount(&ev.vol, "/", 1));
    EXPECT_EQ(FR_OK, ev.entry("/B/INB", &inb));
    EXPECT_EQ(FR_OK, ev.entry("/A/INB", &inb));
    ev.release();
}

// Changed sectors go out in sector order, neighbours in one transfer, and a
// sector of the first FAT also into the second FAT.
TEST(CacheWriteBack, NeighboursGoInOneTransferAndTheFatIsMirrored)
{
    EngineVolume ev;
    ASSERT_EQ(FR_OK, ev.create({8192, 1, FORMAT_FAT | FORMAT_NO_PARTITION, 2, 512, true}));
    // The engine formats with one FAT; this volume is told it has two.
    ASSERT_EQ(FR_OK, fat_mount(nullptr, "/", 0));
    std::vector<uint8_t> boot = ramdrive::read(0);
    boot[BS_FAT_COUNT] = 2;
    ASSERT_TRUE(ramdrive::write(0, boot));
    ASSERT_EQ(FR_OK, fat_mount(&ev.vol, "/", 1));
    ASSERT_EQ(2, ev.vol.fat_count);
    // Three neighbouring FAT sectors changed.
    for (uint32_t s = 0; s < 3; ++s) {
        ASSERT_EQ(FR_OK, window_move(&ev.vol, ev.vol.fat_start + s));
        ev.vol.window[100] = static_cast<uint8_t>(0xA0 + s);
        ev.vol.window_dirty = 1;
    }
    blockdev_fail_transfer(0);
    ASSERT_EQ(FR_OK, volume_write_back(&ev.vol));
    EXPECT_EQ(2u, blockdev_transfer_count());   // the run, and its mirror
    for (uint32_t s = 0; s < 3; ++s) {
        EXPECT_EQ(0xA0 + s, ramdrive::read(ev.vol.fat_start + s)[100]);
        EXPECT_EQ(0xA0 + s, ramdrive::read(ev.vol.fat_start + ev.vol.fat_size + s)[100]);
    }
    // Nothing left to write.
    blockdev_fail_transfer(0);
    ASSERT_EQ(FR_OK, volume_write_back(&ev.vol));
    EXPECT_EQ(0u, blockdev_transfer_count());
    ev.release();
}

// A failed write-back is reported, and every later one of the same mount too,
// without writing again; the next mount starts clean.
TEST(CacheWriteBack, FailureIsReportedAndSticks)
{
    EngineVolume ev;
    ASSERT_EQ(FR_OK, ev.create(SMALL));
    ASSERT_EQ(FR_OK, fat_mkdir("/X"));
    blockdev_fail_transfer(1);
    EXPECT_EQ(FR_DISK_ERR, volume_write_back(&ev.vol));
    blockdev_fail_transfer(0);
    EXPECT_EQ(FR_DISK_ERR, volume_write_back(&ev.vol));
    EXPECT_EQ(0u, blockdev_transfer_count());
    EXPECT_EQ(FR_DISK_ERR, fat_mount(nullptr, "/", 0));
    EXPECT_EQ(FR_OK, fat_mount(&ev.vol, "/", 1));
    EXPECT_EQ(FR_OK, fat_mkdir("/Y"));
    EXPECT_EQ(FR_OK, volume_write_back(&ev.vol));
    ev.release();
}

}  // namespace
