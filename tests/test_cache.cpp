// The engine's cache: what it keeps is used only for the generation of the
// volume it was learnt in, and changed sectors reach the drive at the sync
// points (unmount, an explicit write-back, a full cache) in sector order.
// Each rule that ends a generation has a test here that fails without it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "blockdev.h"
#include "cache.h"
#include "engine_fixture.h"
#include "exfat_reader.h"
#include "internal.h"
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
    const uint32_t root = ev.vol.root_dir_sector;
    EXPECT_FALSE(root_sector_has(ramdrive::read(root), "KEPT       "));
    ASSERT_EQ(FR_OK, fat_unmount("/"));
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
    const uint32_t root = ev.vol.root_dir_sector;
    ASSERT_EQ(FR_OK, fat_unmount("/"));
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
    EXPECT_EQ(FR_OK, fat_unmount("/"));
    EXPECT_FALSE(root_sector_has(ramdrive::read(ev.vol.root_dir_sector), "GONE       "));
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
    cache_entry_written(&ev.vol, ENTRY_REWRITE);

    EXPECT_EQ(FR_OK, fat_mkdir("/A/INB"));
    std::vector<uint8_t> inb;
    EXPECT_EQ(FR_OK, ev.entry("/B/INB", &inb));
    // The change itself stays: it reaches the drive at the next sync point.
    ASSERT_EQ(FR_OK, fat_unmount("/"));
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
    ASSERT_EQ(FR_OK, fat_unmount("/"));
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
    EXPECT_EQ(FR_DISK_ERR, fat_unmount("/"));
    EXPECT_EQ(FR_OK, fat_mount(&ev.vol, "/", 1));
    EXPECT_EQ(FR_OK, fat_mkdir("/Y"));
    EXPECT_EQ(FR_OK, volume_write_back(&ev.vol));
    ev.release();
}

// --- Names index of the directory being filled ------------------------------

// 8.3 names only, so that each name takes one entry.
const VolumeLayout SHORT_NAMES{4096, 1, FORMAT_FAT | FORMAT_NO_PARTITION, 0, 512, false};

FRESULT create_new(const std::string &path)
{
    FatFile file = {};
    FRESULT res = fat_open(&file, path.c_str(), OPEN_WRITE | OPEN_CREATE_NEW);
    if (res != FR_OK)
        return res;
    return fat_close(&file);
}

// Positions of the short entries (not long-name, not label) of a directory
// held in `sectors`, by their 8.3 name.
int short_entry_at(const std::vector<uint8_t> &sectors, const char *name11)
{
    for (size_t at = 0; at + DIR_ENTRY_SIZE <= sectors.size(); at += DIR_ENTRY_SIZE) {
        if (sectors[at] == 0)
            break;
        if (sectors[at + DIR_ATTR] != ATTR_LONG_NAME && std::memcmp(&sectors[at], name11, 11) == 0)
            return static_cast<int>(at / DIR_ENTRY_SIZE);
    }
    return -1;
}

struct FillCase {
    const char *label;
    VolumeLayout layout;
    const char *folder;   // "" for the root
    std::vector<std::string> names;
};

std::vector<std::string> numbered(const char *pattern, int count)
{
    std::vector<std::string> names;
    for (int i = 0; i < count; ++i) {
        char buffer[96];
        std::snprintf(buffer, sizeof buffer, pattern, i);
        names.push_back(buffer);
    }
    return names;
}

std::vector<std::string> mixed_names()
{
    return {"A.TXT", "readme.txt", "README.TXT", "Readme.Txt", "Thirteen_chr", "Thirteen_char",
            "Twenty-six characters long", "Twenty-six characters lon", "a+b.txt", "a+c.txt", "名字.txt",
            "名字.TXT", "longfilename.txt", "LONGFI~1.TXT", "longfilename.txt2", "x.y.z", "X.Y.Z"};
}

class NameIndexFill : public ::testing::TestWithParam<FillCase> {
protected:
    void TearDown() override { fat_set_fixed_time(0); }

    // When a create finds the index gone (the volume was mounted again), so
    // that it walks the directory again and builds the index from the
    // entries as written.
    enum Rebuild { NEVER, HALFWAY, EVERY_NAME };

    // Creates every name in turn.
    std::vector<uint8_t> fill(Rebuild rebuild, std::vector<FRESULT> *results)
    {
        const FillCase &c = GetParam();
        fat_set_fixed_time(0x5A214C00);
        EngineVolume ev;
        EXPECT_EQ(FR_OK, ev.create(c.layout));
        EXPECT_EQ(FR_OK, fat_mkdir("/OTHER"));
        const std::string folder = c.folder;
        if (!folder.empty()) {
            EXPECT_EQ(FR_OK, fat_mkdir(folder.c_str()));
        }
        for (size_t k = 0; k < c.names.size(); ++k) {
            const std::string &name = c.names[k];
            if (rebuild == EVERY_NAME || (rebuild == HALFWAY && k == c.names.size() / 2)) {
                EXPECT_EQ(FR_OK, ev.remount());
            }
            results->push_back(create_new(folder + "/" + name));
        }
        // Every name made is found, and has an entry of its own (an 8.3 name
        // on FAT, an entry set on exFAT).
        const bool exfat = ev.vol.fat_type == FS_EXFAT;
        std::set<std::string> entries;
        for (size_t k = 0; k < c.names.size(); ++k) {
            std::vector<uint8_t> entry;
            if ((*results)[k] == FR_OK && ev.entry((folder + "/" + c.names[k]).c_str(), &entry) == FR_OK)
                entries.insert(std::string(entry.begin(), exfat ? entry.end() : entry.begin() + 11));
        }
        EXPECT_EQ(static_cast<size_t>(std::count(results->begin(), results->end(), FR_OK)), entries.size());
        std::vector<uint8_t> image = ev.dump(static_cast<uint64_t>(c.layout.sectors) * SECTOR_SIZE);
        ev.release();
        if (exfat) {
            EXPECT_EQ("", oracle::RawExfat(image).faults());
        }
        return image;
    }
};

// An index kept up by the appends themselves, or built by one walk over a
// directory half full and kept up from there, gives the same directory,
// byte for byte, as one built afresh from the directory before every name:
// the same numbered tails, the same entries, the same stretches, the same
// refusals when the names find an existing one or the table is full.
TEST_P(NameIndexFill, KeptByAppendsEqualsBuiltAfresh)
{
    std::vector<FRESULT> kept_results, halfway_results, rebuilt_results;
    const std::vector<uint8_t> kept = fill(NEVER, &kept_results);
    const std::vector<uint8_t> halfway = fill(HALFWAY, &halfway_results);
    const std::vector<uint8_t> rebuilt = fill(EVERY_NAME, &rebuilt_results);
    EXPECT_EQ(rebuilt_results, kept_results);
    EXPECT_EQ(rebuilt_results, halfway_results);
    EXPECT_TRUE(kept == rebuilt);
    EXPECT_TRUE(halfway == rebuilt);
    // Each case makes at least one name that was there already in another
    // case, or fills its table; the index must have said so.
    EXPECT_NE(kept_results.end(), std::find_if(kept_results.begin(), kept_results.end(),
                                               [](FRESULT r) { return r != FR_OK; }));
}

std::vector<FillCase> fill_cases()
{
    std::vector<std::string> tails = numbered("Longfilename %02d.txt", 14);
    tails.push_back("longfilename 03.TXT");
    std::vector<std::string> stretch = numbered("Stretching directory entry %02d.dat", 40);
    stretch.push_back("STRETCHING DIRECTORY ENTRY 39.DAT");
    // Enough names for the index to outgrow its first tables twice.
    std::vector<std::string> many = numbered("Many names in the root %03d.bin", 600);
    many.push_back("many NAMES in the root 007.BIN");
    return {
        {"TailsInTheRoot", {4096, 1, FORMAT_FAT | FORMAT_NO_PARTITION, 1, 512, true}, "", tails},
        {"MixedNamesInASubdirectory", {4096, 1, FORMAT_FAT | FORMAT_NO_PARTITION, 1, 512, true}, "/SUB",
         mixed_names()},
        {"StretchedClusterByCluster", {4096, 1, FORMAT_FAT | FORMAT_NO_PARTITION, 1, 512, true}, "/S", stretch},
        {"FixedRootFillsUp", {4096, 1, FORMAT_FAT | FORMAT_NO_PARTITION, 1, 16, true}, "",
         numbered("Root name number %d.bin", 10)},
        {"Fat32Root", {70000, 1, FORMAT_FAT32 | FORMAT_NO_PARTITION, 0, 0, true}, "", many},
        // Every exFAT name is a long one; names that differ only in case
        // clash, and 600 names share some of their 16-bit set hashes.
        {"ExfatRoot", {4096, 1, FORMAT_EXFAT | FORMAT_NO_PARTITION, 0, 0, true}, "", tails},
        {"ExfatStretchedSubdirectory", {4096, 1, FORMAT_EXFAT | FORMAT_NO_PARTITION, 0, 0, true}, "/S", stretch},
        {"ExfatManyNames", {8192, 1, FORMAT_EXFAT | FORMAT_NO_PARTITION, 0, 0, true}, "/M", many},
    };
}

INSTANTIATE_TEST_SUITE_P(Cases, NameIndexFill, ::testing::ValuesIn(fill_cases()),
                         [](const ::testing::TestParamInfo<FillCase> &info) { return std::string(info.param.label); });

// A directory change other than an append ends the index with the
// generation: removing the label frees its entry, and the next name goes
// there rather than after the last entry.
TEST(NameIndexRules, ChangedDirectoryIsWalkedAgain)
{
    EngineVolume ev;
    ASSERT_EQ(FR_OK, ev.create(SHORT_NAMES));
    ASSERT_EQ(FR_OK, fat_set_label("DISK"));
    ASSERT_EQ(FR_OK, create_new("/FIRST.TXT"));
    ASSERT_EQ(FR_OK, create_new("/SECOND.TXT"));   // the index of the root is in use now
    ASSERT_EQ(FR_OK, fat_set_label(""));
    ASSERT_EQ(FR_OK, create_new("/THIRD.TXT"));
    const std::vector<uint8_t> root = ev.sectors(ev.vol.root_dir_sector);
    EXPECT_EQ(0, short_entry_at(root, "THIRD   TXT"));
    ev.release();
}

// Entries taken at the end of a directory by anything but a new name (here
// the label) are not handed out again to the next name.
TEST(NameIndexRules, OtherReservationsEndTheIndex)
{
    EngineVolume ev;
    ASSERT_EQ(FR_OK, ev.create(SHORT_NAMES));
    ASSERT_EQ(FR_OK, create_new("/FIRST.TXT"));
    ASSERT_EQ(FR_OK, create_new("/SECOND.TXT"));
    ASSERT_EQ(FR_OK, fat_set_label("DISK"));
    ASSERT_EQ(FR_OK, create_new("/THIRD.TXT"));
    const std::vector<uint8_t> root = ev.sectors(ev.vol.root_dir_sector);
    EXPECT_EQ(0, std::memcmp(&root[2 * DIR_ENTRY_SIZE], "DISK       ", 11));
    EXPECT_EQ(ATTR_VOLUME_ID, root[2 * DIR_ENTRY_SIZE + DIR_ATTR]);
    EXPECT_EQ(3, short_entry_at(root, "THIRD   TXT"));
    ev.release();
}

// A deleted entry met while the index is built is a free entry before the
// end: the directory gets no index, and the next name fills the hole.
TEST(NameIndexRules, DeletedEntryKeepsTheIndexFromForming)
{
    EngineVolume ev;
    ASSERT_EQ(FR_OK, ev.create(SHORT_NAMES));
    for (const char *name : {"/ONE.TXT", "/TWO.TXT", "/THREE.TXT"})
        ASSERT_EQ(FR_OK, create_new(name));
    ASSERT_EQ(FR_OK, fat_unmount("/"));
    std::vector<uint8_t> root = ramdrive::read(ev.vol.root_dir_sector);
    root[DIR_ENTRY_SIZE] = DELETED_MARK;   // TWO.TXT, behind the engine
    ASSERT_TRUE(ramdrive::write(ev.vol.root_dir_sector, root));
    ASSERT_EQ(FR_OK, fat_mount(&ev.vol, "/", 1));
    ASSERT_EQ(FR_OK, create_new("/FOUR.TXT"));
    ASSERT_EQ(FR_OK, create_new("/FIVE.TXT"));
    root = ev.sectors(ev.vol.root_dir_sector);
    EXPECT_EQ(1, short_entry_at(root, "FOUR    TXT"));
    EXPECT_EQ(3, short_entry_at(root, "FIVE    TXT"));
    ev.release();
}

// The index of a directory that is not being filled now is kept under the
// same rule as the one in use: a change other than an append ends it. Here
// /A's index is kept while /B is filled, then an entry of /A is freed; the
// next name in /A goes into the hole rather than after the last entry.
TEST(NameIndexRules, KeptIndexEndsWithItsGeneration)
{
    EngineVolume ev;
    ASSERT_EQ(FR_OK, ev.create(SHORT_NAMES));
    ASSERT_EQ(FR_OK, fat_mkdir("/A"));
    ASSERT_EQ(FR_OK, fat_mkdir("/B"));
    for (const char *name : {"/A/ONE.TXT", "/A/TWO.TXT", "/A/THREE.TXT", "/B/ONE.TXT", "/B/TWO.TXT"})
        ASSERT_EQ(FR_OK, create_new(name));
    FatDir dir = {};
    dir.obj.volume = &ev.vol;
    ASSERT_EQ(FR_OK, path_resolve(&dir, "/A/TWO.TXT"));
    ASSERT_EQ(FR_OK, window_move(&ev.vol, dir.sector));
    dir.entry[DIR_NAME] = DELETED_MARK;
    cache_entry_written(&ev.vol, ENTRY_REWRITE);
    ASSERT_EQ(FR_OK, create_new("/A/FOUR.TXT"));
    std::vector<uint8_t> entry;
    ASSERT_EQ(FR_OK, ev.entry("/A", &entry));
    const std::vector<uint8_t> a = ev.sectors(cluster_first_sector(&ev.vol, ld16(&entry[DIR_CLUSTER_LOW])));
    EXPECT_EQ(3, short_entry_at(a, "FOUR    TXT"));   // after "." and ".." and ONE.TXT
    ev.release();
}

// More directories than the indexes' storage holds at once: every one of
// them gets an index in turn, so the storage fills, the indexes still in
// use slide down over the ones given up and the oldest give way, while the
// root's own index (used for every new directory) grows and moves. Each
// name still lands right after the last one, and one already there is
// still found.
TEST(NameIndexRules, IndexesOutlastTheirStorageFillingUp)
{
    EngineVolume ev;
    ASSERT_EQ(FR_OK, ev.create({140000, 1, FORMAT_FAT32 | FORMAT_NO_PARTITION, 0, 0, false}));
    constexpr int DIRECTORIES = 10000;   // 768 words each: more than the 6 Mi words of storage
    char path[32];
    for (int k = 0; k < DIRECTORIES; ++k) {
        std::snprintf(path, sizeof path, "/D%05d", k);
        ASSERT_EQ(FR_OK, fat_mkdir(path));
        std::snprintf(path, sizeof path, "/D%05d/F.TXT", k);
        ASSERT_EQ(FR_OK, create_new(path));
    }
    for (int k : {0, 4999, DIRECTORIES - 1}) {
        std::snprintf(path, sizeof path, "/D%05d", k);
        EXPECT_EQ(FR_DENIED, create_new(path)) << path;   // found, and a directory
        std::snprintf(path, sizeof path, "/D%05d/F.TXT", k);
        EXPECT_EQ(FR_EXIST, create_new(path)) << path;
        std::snprintf(path, sizeof path, "/D%05d/G.TXT", k);
        ASSERT_EQ(FR_OK, create_new(path));
        std::vector<uint8_t> entry;
        std::snprintf(path, sizeof path, "/D%05d", k);
        ASSERT_EQ(FR_OK, ev.entry(path, &entry));
        const uint32_t cluster = ld16(&entry[DIR_CLUSTER_LOW]) | static_cast<uint32_t>(ld16(&entry[DIR_CLUSTER_HIGH])) << 16;
        const std::vector<uint8_t> d = ev.sectors(cluster_first_sector(&ev.vol, cluster));
        EXPECT_EQ(2, short_entry_at(d, "F       TXT")) << path;
        EXPECT_EQ(3, short_entry_at(d, "G       TXT")) << path;
    }
    ev.release();
}

// Where the entry set of an ASCII name starts in an exFAT directory held in
// `bytes`, in entries; -1 when it is not there.
int exfat_set_at(const std::vector<uint8_t> &bytes, const std::string &name)
{
    for (size_t at = 0; at + 3 * DIR_ENTRY_SIZE <= bytes.size(); at += DIR_ENTRY_SIZE) {
        if (bytes[at] == 0)
            break;
        const uint8_t *stream = &bytes[at + DIR_ENTRY_SIZE];
        if (bytes[at] != XTYPE_FILE || stream[0] != XTYPE_STREAM || stream[3] != name.size())
            continue;
        bool same = true;
        for (size_t k = 0; k < name.size() && same; ++k)
            same = bytes[at + 2 * DIR_ENTRY_SIZE + 2 + 2 * k] == static_cast<uint8_t>(name[k]);
        if (same)
            return static_cast<int>(at / DIR_ENTRY_SIZE);
    }
    return -1;
}

// The same on exFAT: a deleted entry set before the end keeps the index
// from forming, and the next set of its size goes into the hole.
TEST(NameIndexRules, DeletedExfatSetKeepsTheIndexFromForming)
{
    EngineVolume ev;
    ASSERT_EQ(FR_OK, ev.create({4096, 8, FORMAT_EXFAT | FORMAT_NO_PARTITION, 0, 0, true}));
    ASSERT_EQ(FR_OK, fat_mkdir("/D"));
    for (const char *name : {"/D/one.txt", "/D/two.txt", "/D/three.txt"})
        ASSERT_EQ(FR_OK, create_new(name));
    std::vector<uint8_t> set;
    ASSERT_EQ(FR_OK, ev.entry("/D", &set));
    const uint32_t first = cluster_first_sector(&ev.vol, ld32(&set[XDIR_FIRST_CLUSTER]));
    ASSERT_EQ(FR_OK, fat_unmount("/"));
    std::vector<uint8_t> dir = ramdrive::read(first);
    const int two = exfat_set_at(dir, "two.txt");
    ASSERT_EQ(3, two);
    for (int k = 0; k < 3; ++k)
        dir[static_cast<size_t>(two + k) * DIR_ENTRY_SIZE] &= 0x7F;   // deleted, behind the engine
    ASSERT_TRUE(ramdrive::write(first, dir));
    ASSERT_EQ(FR_OK, fat_mount(&ev.vol, "/", 1));
    ASSERT_EQ(FR_OK, create_new("/D/four.txt"));
    ASSERT_EQ(FR_OK, create_new("/D/five.txt"));
    dir = ev.sectors(first);
    EXPECT_EQ(3, exfat_set_at(dir, "four.txt"));
    EXPECT_EQ(9, exfat_set_at(dir, "five.txt"));
    ev.release();
}

}  // namespace

namespace {

// Every write of a directory entry says what kind of change it is; appends
// and records keep what the cache learnt, every other kind ends it.
struct EntryChangeCase {
    const char *name;
    FRESULT (*prepare)();   // nullptr: nothing beyond the common volume
    FRESULT (*change)();
    bool ends_generation;
};

void PrintTo(const EntryChangeCase &c, std::ostream *os)
{
    *os << c.name;
}

FRESULT write_old()
{
    FatFile file = {};
    FRESULT res = fat_open(&file, "/OLD.TXT", OPEN_READ | OPEN_WRITE);
    uint32_t written = 0;
    if (res == FR_OK)
        res = fat_write(&file, "more", 4, &written);
    return res == FR_OK ? fat_close(&file) : res;
}

FRESULT recreate_old()
{
    FatFile file = {};
    FRESULT res = fat_open(&file, "/OLD.TXT", OPEN_READ | OPEN_WRITE | OPEN_CREATE_ALWAYS);
    return res == FR_OK ? fat_close(&file) : res;
}

FRESULT label_then_none()
{
    FRESULT res = fat_set_label("FIRST");
    return res == FR_OK ? fat_set_label("") : res;
}

class EntryChanges : public ::testing::TestWithParam<EntryChangeCase> {};

TEST_P(EntryChanges, OnlyAppendsAndRecordsKeepTheGeneration)
{
    const EntryChangeCase &c = GetParam();
    EngineVolume ev;
    ASSERT_EQ(FR_OK, ev.create(SMALL));
    ASSERT_EQ(FR_OK, enginefx::write_whole_file("/OLD.TXT", {'o', 'l', 'd'}));
    if (c.prepare) {
        ASSERT_EQ(FR_OK, c.prepare());
    }
    const uint32_t before = ev.vol.generation;
    ASSERT_EQ(FR_OK, c.change());
    EXPECT_EQ(c.ends_generation, ev.vol.generation != before);
    ev.release();
}

INSTANTIATE_TEST_SUITE_P(
    CacheRules, EntryChanges,
    ::testing::Values(
        EntryChangeCase{"NewFileIsAnAppend", nullptr, [] { return enginefx::write_whole_file("/NEW.TXT", {'n'}); },
                        false},
        EntryChangeCase{"NewDirectoryIsAnAppend", nullptr, [] { return fat_mkdir("/NEWDIR"); }, false},
        EntryChangeCase{"FileSyncIsARecord", nullptr, write_old, false},
        EntryChangeCase{"NewTimesAreARecord", nullptr, [] { return fat_set_times("/OLD.TXT", 0x5A21, 0x6000, 0); },
                        false},
        EntryChangeCase{"LabelRewrittenInPlace", [] { return fat_set_label("FIRST"); },
                        [] { return fat_set_label("SECOND"); }, true},
        EntryChangeCase{"FileEmptiedForRecreation", nullptr, recreate_old, true},
        // The removed label leaves a deleted entry before the end of the root.
        EntryChangeCase{"DeletedEntryUsedAgain", label_then_none,
                        [] { return enginefx::write_whole_file("/REUSE.TXT", {'r'}); }, true}),
    [](const ::testing::TestParamInfo<EntryChangeCase> &info) { return std::string(info.param.name); });

// The window is one more copy of a sector: a write that goes around it (a
// file's data) drops it like the cache's copies, so that the next load reads
// what was written.
TEST(WindowRules, WritingAroundTheWindowDropsItsCopy)
{
    EngineVolume ev;
    ASSERT_EQ(FR_OK, ev.create(SMALL));
    const uint32_t sector = cluster_first_sector(&ev.vol, ev.vol.fat_entry_count - 1);
    ASSERT_EQ(FR_OK, window_move(&ev.vol, sector));
    std::vector<uint8_t> data(SECTOR_SIZE, 0x5A);
    ASSERT_EQ(BLOCKDEV_OK, volume_write_sectors(&ev.vol, data.data(), sector, 1));
    ASSERT_EQ(FR_OK, window_move(&ev.vol, sector));
    EXPECT_EQ(0x5A, ev.vol.window[0]);
    ev.release();
}

// Formatting voids what is kept of the drive's old content, the window's
// change included: nothing of it reaches the new volume.
TEST(WindowRules, FormatForgetsAChangedWindow)
{
    EngineVolume ev;
    ASSERT_EQ(FR_OK, ev.create(SMALL));
    const uint32_t root = ev.vol.root_dir_sector;
    ASSERT_EQ(FR_OK, window_move(&ev.vol, root));
    ev.vol.window[0] = 'Z';
    ev.vol.window_dirty = 1;
    static uint8_t work[64 * SECTOR_SIZE];
    ASSERT_EQ(FR_OK, fat_format("", FORMAT_FAT | FORMAT_NO_PARTITION, 0, work, sizeof work, 1));
    EXPECT_EQ(FR_OK, volume_write_back(&ev.vol));
    EXPECT_EQ(0, ramdrive::read(root)[0]);
    ev.release();
}

// Open files belong to the mount they were opened on, not to a generation
// of what the cache learnt: a directory change leaves them usable.
TEST(FileRules, AnOpenFileOutlivesADirectoryChange)
{
    EngineVolume ev;
    ASSERT_EQ(FR_OK, ev.create(SMALL));
    FatFile file = {};
    ASSERT_EQ(FR_OK, fat_open(&file, "/F.TXT", OPEN_READ | OPEN_WRITE | OPEN_CREATE_ALWAYS));
    ASSERT_EQ(FR_OK, fat_set_label("ONE"));
    ASSERT_EQ(FR_OK, fat_set_label("TWO"));   // a rewrite in place: a new generation
    uint32_t written = 0;
    EXPECT_EQ(FR_OK, fat_write(&file, "data", 4, &written));
    EXPECT_EQ(FR_OK, fat_close(&file));
    ev.release();
}

// What the directory layer remembers from one walk or call for a later one
// holds only under the stamp it was made with. Each memory has a test here
// that fails without its rule.
const VolumeLayout FAT16_SMALL{8192, 1, FORMAT_FAT | FORMAT_NO_PARTITION, 2, 512, true};

void put_fat16_entry(const FatVolume &vol, uint32_t cluster, uint16_t value)
{
    const uint32_t offset = cluster * 2;
    for (uint32_t copy = 0; copy < vol.fat_count; ++copy) {
        const fat_sector_t sector = vol.fat_start + copy * vol.fat_size + offset / SECTOR_SIZE;
        std::vector<uint8_t> bytes = ramdrive::read(sector);
        st16(&bytes[offset % SECTOR_SIZE], value);
        ASSERT_TRUE(ramdrive::write(sector, bytes));
    }
}

// Where a walk last stood in a directory's chain is not used once the
// generation it was found in ends: here the chain changed behind the engine
// between two mounts.
TEST(MemoryRules, ChainPlaceHoldsForItsGenerationOnly)
{
    EngineVolume ev;
    ASSERT_EQ(FR_OK, ev.create(FAT16_SMALL));
    ASSERT_EQ(FR_OK, fat_mkdir("/D"));
    char path[32];
    for (int i = 0; i < 20; ++i) {   // 42 entries: three clusters of 16
        snprintf(path, sizeof path, "/D/F%02d.TXT", i);
        ASSERT_EQ(FR_OK, enginefx::write_whole_file(path, {}));
    }
    std::vector<uint8_t> entry;
    ASSERT_EQ(FR_OK, ev.entry("/D", &entry));
    const uint32_t start = ld16(&entry[DIR_CLUSTER_LOW]);
    const std::vector<uint32_t> chain = ev.chain(start);
    ASSERT_EQ(3u, chain.size());
    FatDir dir = {};
    dir.obj.volume = &ev.vol;
    dir.obj.start_cluster = start;
    ASSERT_EQ(FR_OK, dir_set_position(&dir, 2 * SECTOR_SIZE));
    ASSERT_EQ(chain[2], dir.cluster);

    // Behind the engine: the third cluster moves to the last one.
    ASSERT_EQ(FR_OK, fat_unmount("/"));
    const uint32_t moved = ev.vol.fat_entry_count - 1;
    ASSERT_TRUE(ramdrive::write(cluster_first_sector(&ev.vol, moved),
                                ramdrive::read(cluster_first_sector(&ev.vol, chain[2]))));
    put_fat16_entry(ev.vol, chain[1], static_cast<uint16_t>(moved));
    put_fat16_entry(ev.vol, moved, 0xFFFF);
    put_fat16_entry(ev.vol, chain[2], 0);
    ASSERT_EQ(FR_OK, fat_mount(&ev.vol, "/", 1));

    ASSERT_EQ(FR_OK, dir_set_position(&dir, 2 * SECTOR_SIZE));
    EXPECT_EQ(moved, dir.cluster);
    EXPECT_EQ(FR_OK, ev.entry("/D/F19.TXT", &entry));
    ev.release();
}

// What a lookup gathered for the add after it (the free run, the taken
// tails) is not used once an entry has been written since: here a label took
// the free entries the lookup had found.
TEST(MemoryRules, AddMemoEndsWithAnEntryWrittenAfterTheLookup)
{
    EngineVolume ev;
    ASSERT_EQ(FR_OK, ev.create(SMALL));
    FatDir dir = {};
    dir.obj.volume = &ev.vol;
    ASSERT_EQ(FR_NO_FILE, path_resolve(&dir, "/NEW.TXT"));
    ASSERT_EQ(FR_OK, fat_set_label("LABEL"));
    ASSERT_EQ(FR_OK, dir_add_entry(&dir));
    ASSERT_EQ(FR_OK, volume_write_back(&ev.vol));
    const std::vector<uint8_t> root = ramdrive::read(ev.vol.root_dir_sector);
    EXPECT_TRUE(root_sector_has(root, "LABEL      "));
    EXPECT_TRUE(root_sector_has(root, "NEW     TXT"));
    ev.release();
}

// The 8.3 names reserved for the next call hold for the volume as it was
// mounted when they were set.
TEST(MemoryRules, ReservedNamesEndWithTheirGeneration)
{
    EngineVolume ev;
    ASSERT_EQ(FR_OK, ev.create(SMALL));
    auto first_tail = [](const char *name) {
        uint8_t source[12];
        EXPECT_EQ(FR_OK, name_short_form(name, source));
        uint16_t units[NAME_BUFFER_UNITS] = {};
        for (uint32_t i = 0; name[i]; i++)
            units[i] = static_cast<uint8_t>(name[i]);
        std::string tail(11, ' ');
        short_name_number(reinterpret_cast<uint8_t *>(&tail[0]), source, units, 1);
        return tail;
    };
    auto short_name_of = [&ev](const char *path) {
        std::vector<uint8_t> entry;
        EXPECT_EQ(FR_OK, ev.entry(path, &entry));
        return std::string(entry.begin(), entry.begin() + std::min<std::ptrdiff_t>(static_cast<std::ptrdiff_t>(entry.size()), 11));
    };

    const std::string kept = first_tail("a long name.txt");
    fat_set_reserved_short_names(reinterpret_cast<const uint8_t *>(kept.data()), 1);
    ASSERT_EQ(FR_OK, enginefx::write_whole_file("/a long name.txt", {}));
    EXPECT_EQ("ALONGN~2TXT", short_name_of("/a long name.txt"));

    const std::string ended = first_tail("another long name.txt");
    fat_set_reserved_short_names(reinterpret_cast<const uint8_t *>(ended.data()), 1);
    ASSERT_EQ(FR_OK, ev.remount());
    ASSERT_EQ(FR_OK, enginefx::write_whole_file("/another long name.txt", {}));
    EXPECT_EQ("ANOTHE~1TXT", short_name_of("/another long name.txt"));
    ev.release();
}

}  // namespace
