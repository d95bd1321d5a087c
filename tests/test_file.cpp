// File creation, writing, synchronising and closing.
#include <gtest/gtest.h>

#include <algorithm>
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
using enginefx::VolumeLayout;

namespace {

// Tests the engine's file layer through two views of the same volume: the API's results and
// counters, and the bytes, directory entries and cluster chains found on the drive afterwards. A
// test lays out a fresh volume, opens files by path, writes and closes them, then follows the
// chain from the cluster recorded in the directory entry. Errors are provoked by scheduling a
// failing drive transfer or by a device that copies clusters and can refuse. The CREATE mode below
// empties an existing file or makes a new one, open for both reading and writing.
constexpr uint8_t CREATE = OPEN_READ | OPEN_WRITE | OPEN_CREATE_ALWAYS;

// FAT16 with one sector per cluster.
VolumeLayout fat16()
{
    return {8192, 1, FORMAT_FAT | FORMAT_NO_PARTITION, 2, 512, true};
}

// The sector count grows with the cluster size, so the number of clusters stays about the same and
// the volume remains FAT16: 4 sectors per cluster gives 32768 sectors, again room for roughly 8192
// clusters.
VolumeLayout fat16_clusters(uint32_t sectors_per_cluster)
{
    return {8192 * sectors_per_cluster, sectors_per_cluster, FORMAT_FAT | FORMAT_NO_PARTITION, 2, 512, true};
}

// The bytes of a file as the drive holds them, following its chain. Only
// sectors inside the file are read: an output file may end before the rest.
std::vector<uint8_t> read_back(EngineVolume &ev, const char *path)
{
    std::vector<uint8_t> entry;
    // A missing entry gives an empty vector, the same answer as an empty file, so callers that
    // care about the difference look at the entry themselves.
    if (ev.entry(path, &entry) != FR_OK)
        return {};
    uint32_t size = ld32(&entry[DIR_FILE_SIZE]);
    std::vector<uint8_t> bytes;
    for (uint32_t c : ev.chain(entry_read_cluster(&ev.vol, entry.data()))) {
        // The size is tested before every sector, not once per cluster. A 1000-byte file in a
        // cluster of 4 sectors is read as two sectors, 1024 bytes, and the other two are left
        // alone.
        for (uint32_t s = 0; s < ev.vol.cluster_size && bytes.size() < size; s++) {
            std::vector<uint8_t> data = ev.sectors(cluster_first_sector(&ev.vol, c) + s);
            bytes.insert(bytes.end(), data.begin(), data.end());
        }
    }
    // A chain too short for the recorded size yields nothing at all, so a comparison with the
    // expected data fails instead of matching a part of it.
    if (bytes.size() < size)
        return {};
    bytes.resize(size);
    return bytes;
}

// Gives 0 both for a path without an entry and for a file that owns no cluster; 0 is never a data
// cluster, as those are numbered from 2.
uint32_t first_cluster(EngineVolume &ev, const char *path)
{
    std::vector<uint8_t> entry;
    return ev.entry(path, &entry) == FR_OK ? entry_read_cluster(&ev.vol, entry.data()) : 0;
}

TEST(FileCreate, EmptyFileHasNoClusterAndBothTimes)
{
    EngineVolume ev;
    ASSERT_EQ(FR_OK, ev.create(fat16()));
    FatFile file = {};
    ASSERT_EQ(FR_OK, fat_open(&file, "/empty.txt", CREATE));
    ASSERT_EQ(FR_OK, fat_close(&file));
    std::vector<uint8_t> entry;
    ASSERT_EQ(FR_OK, ev.entry("/empty.txt", &entry));
    EXPECT_EQ(ATTR_ARCHIVE, entry[DIR_ATTR]);
    EXPECT_EQ(0u, entry_read_cluster(&ev.vol, entry.data()));
    EXPECT_EQ(0u, ld32(&entry[DIR_FILE_SIZE]));
    // Each 32-bit load covers the 16-bit time and the 16-bit date stored right after it, so the
    // check fails only when both are zero.
    EXPECT_NE(0u, ld32(&entry[DIR_CREATE_TIME]));
    EXPECT_NE(0u, ld32(&entry[DIR_MODIFY_TIME]));
}

// One way of cutting a file into fat_write calls on a volume of a given shape.
struct WriteCase {
    const char *name;
    uint32_t volume_sectors;
    uint32_t sectors_per_cluster;
    uint32_t size;
    uint32_t piece;   // bytes per fat_write call
};

void PrintTo(const WriteCase &c, std::ostream *os)
{
    *os << c.name;
}

class WritePatterns : public ::testing::TestWithParam<WriteCase> {};

// Runs on an output file, as the builder does: a sector that was never
// written cannot be read back, so any needless read-before-write fails.
TEST_P(WritePatterns, DataArrivesInOneContiguousChain)
{
    NEEDS_LINUX_ORACLES();
    const WriteCase &c = GetParam();
    enginefx::TempDir temp;
    std::string image = temp.path + "/image.bin";
    EngineVolume ev;
    VolumeLayout layout{c.volume_sectors, c.sectors_per_cluster, FORMAT_FAT | FORMAT_NO_PARTITION, 0, 512, true};
    ASSERT_EQ(FR_OK, ev.create(layout, image));
    std::vector<uint8_t> data = pattern(c.size, c.size);

    FatFile file = {};
    ASSERT_EQ(FR_OK, fat_open(&file, "/data.bin", CREATE));
    for (uint32_t at = 0; at < c.size; at += c.piece) {
        // The final call carries what remains: 9000 bytes in pieces of 700 are twelve full calls
        // and one of 600.
        uint32_t n = std::min(c.piece, c.size - at);
        uint32_t written = 0;
        ASSERT_EQ(FR_OK, fat_write(&file, data.data() + at, n, &written)) << at;
        ASSERT_EQ(n, written);
    }
    // Size and position are checked while the file is still open, since they have to be right in
    // the object before the directory entry is brought up to date by closing.
    EXPECT_EQ(c.size, file.obj.size);
    EXPECT_EQ(c.size, file.position);
    ASSERT_EQ(FR_OK, fat_close(&file));

    uint32_t cluster_bytes = c.sectors_per_cluster * SECTOR_SIZE;
    std::vector<uint32_t> chain = ev.chain(first_cluster(ev, "/data.bin"));
    // The cluster count is rounded up: 9000 bytes in clusters of 2048 need (9000 + 2047) / 2048 =
    // 5. A longer chain would mean that clusters were allocated and never used.
    ASSERT_EQ((c.size + cluster_bytes - 1) / cluster_bytes, chain.size());
    for (size_t k = 1; k < chain.size(); k++)
        EXPECT_EQ(chain[0] + k, chain[k]);
    EXPECT_EQ(data, read_back(ev, "/data.bin"));
    // The checker opens the image file by itself, so the engine lets go of it first.
    ev.release();
    std::string report;
    EXPECT_TRUE(oracle::fsck_fat(image, &report)) << report;
}

// The sizes put piece borders in different places. With pieces of 700 and clusters of 2048 the
// third call covers bytes 1400 to 2099 and so crosses into the second cluster; 5000 bytes in
// pieces of 512 are nine whole sectors and a tail of 392.
INSTANTIATE_TEST_SUITE_P(
    Pieces, WritePatterns,
    ::testing::Values(WriteCase{"OneCallSmallClusters", 8192, 1, 1000, 1000},
                      WriteCase{"ThreeClustersInOneCall", 8192, 4, 3 * 4 * 512, 3 * 4 * 512},
                      WriteCase{"ByteByByte", 8192, 1, 1500, 1},
                      WriteCase{"OddPiecesAcrossClusters", 8192, 4, 9000, 700},
                      WriteCase{"SectorPiecesAfterAnOddStart", 16384, 2, 5000, 512},
                      WriteCase{"LargePieces", 8192, 8, 300000, 0x10000}),
    [](const auto &info) { return std::string(info.param.name); });

// With 512-byte clusters, 1000 bytes are one whole sector and a tail of 488. The whole sector is
// expected on the drive as soon as the write returns, the tail only after fat_sync.
TEST(FileBuffer, WholeSectorsGoStraightToTheDriveAndTheTailWaitsForSync)
{
    EngineVolume ev;
    ASSERT_EQ(FR_OK, ev.create(fat16()));
    std::vector<uint8_t> data = pattern(1000, 7);
    FatFile file = {};
    ASSERT_EQ(FR_OK, fat_open(&file, "/a.bin", CREATE));
    uint32_t written = 0;
    ASSERT_EQ(FR_OK, fat_write(&file, data.data(), 1000, &written));
    ASSERT_EQ(2u, ev.chain(file.obj.start_cluster).size());
    uint32_t first = cluster_first_sector(&ev.vol, file.obj.start_cluster);
    // Adding one to the start cluster is enough to find the second one, because a fresh volume
    // hands out neighbouring clusters.
    uint32_t second = cluster_first_sector(&ev.vol, file.obj.start_cluster + 1);
    EXPECT_EQ(std::vector<uint8_t>(data.begin(), data.begin() + 512), ramdrive::read(first));
    // The sector is read from the drive itself, so bytes that wait in the file's buffer do not
    // show; it still holds the zeros of a fresh drive.
    EXPECT_EQ(std::vector<uint8_t>(512, 0), ramdrive::read(second));
    EXPECT_EQ(second, file.sector);
    EXPECT_TRUE(file.flags & FILE_BUFFER_DIRTY);

    ASSERT_EQ(FR_OK, fat_sync(&file));
    // Both flags have to go: one stands for data not yet written, the other for a directory entry
    // that is behind the file.
    EXPECT_FALSE(file.flags & (FILE_BUFFER_DIRTY | FILE_MODIFIED));
    std::vector<uint8_t> tail = ramdrive::read(second);
    // Just the 488 bytes that belong to the file are compared; the rest of the sector lies past
    // its end.
    EXPECT_TRUE(std::equal(data.begin() + 512, data.end(), tail.begin()));
    std::vector<uint8_t> entry;
    ASSERT_EQ(FR_OK, ev.entry("/a.bin", &entry));
    EXPECT_EQ(1000u, ld32(&entry[DIR_FILE_SIZE]));
    EXPECT_EQ(ATTR_ARCHIVE, entry[DIR_ATTR]);
    EXPECT_EQ(0u, ld16(&entry[DIR_ACCESS_DATE]));
    ASSERT_EQ(FR_OK, fat_close(&file));
}

struct LastPieceCase {
    const char *name;
    uint32_t sectors_per_cluster;
    uint32_t before;   // bytes written by fat_write first
    uint32_t last;     // then the last piece
    uint32_t after;    // bytes appended by fat_write after it
    // True where a plain write needs one transfer for the whole sectors and another for the tail,
    // and fat_write_last joins them. There is nothing to join for whole sectors alone or for a
    // single byte, and a write that follows has to write the tail's sector again, which uses up
    // the gain.
    bool saves_a_transfer;
};

void PrintTo(const LastPieceCase &c, std::ostream *os)
{
    *os << c.name;
}

class LastPiece : public ::testing::TestWithParam<LastPieceCase> {
protected:
    // The fixed time is not tied to a volume, so it is taken back here to keep it from reaching
    // later tests.
    void TearDown() override { fat_set_fixed_time(0); }

    // The drive after writing the file, and the transfers that took.
    std::vector<uint8_t> write_file(bool last_call, uint32_t *transfers)
    {
        const LastPieceCase &c = GetParam();
        // Both runs get the same timestamps. With a running clock their directory entries could
        // differ, and the byte comparison of the volumes would fail for that alone.
        fat_set_fixed_time(0x5A214C00);
        EngineVolume ev;
        // EXPECT is used throughout because ASSERT returns without a value, which does not compile
        // in a function that returns the drive's bytes.
        EXPECT_EQ(FR_OK, ev.create({8192, c.sectors_per_cluster, FORMAT_FAT | FORMAT_NO_PARTITION, 0, 512, true}));
        const std::vector<uint8_t> data = pattern(c.before + c.last + c.after, 11);
        // The last piece as the builder hands it over: zeros up to a whole
        // sector, in a buffer that held other bytes before.
        std::vector<uint8_t> piece(c.last + SECTOR_SIZE, 0xA5);
        std::copy(data.begin() + c.before, data.begin() + c.before + c.last, piece.begin());
        // For 1000 bytes the end is rounded up to 1511 / 512 * 512 = 1024, so 24 zeros follow the
        // data. Everything behind stays 0xA5, and a write that reached past the last sector would
        // show in the comparison. For 1024 bytes the range is empty.
        std::fill(piece.begin() + c.last, piece.begin() + (c.last + SECTOR_SIZE - 1) / SECTOR_SIZE * SECTOR_SIZE, 0);
        FatFile file = {};
        EXPECT_EQ(FR_OK, fat_open(&file, "/f.bin", CREATE));
        // No failure is scheduled here; the call is made to start the transfer count again, which
        // leaves formatting and opening out of the result.
        blockdev_fail_transfer(0);
        uint32_t written = 0;
        // Cases with nothing before or after the piece pass a length of zero, which must succeed
        // and write nothing.
        EXPECT_EQ(FR_OK, fat_write(&file, data.data(), c.before, &written));
        written = 0;
        EXPECT_EQ(FR_OK, last_call ? fat_write_last(&file, piece.data(), c.last, &written)
                                   : fat_write(&file, piece.data(), c.last, &written));
        EXPECT_EQ(c.last, written);
        EXPECT_EQ(c.before + c.last, file.position);
        EXPECT_EQ(FR_OK, fat_write(&file, data.data() + c.before + c.last, c.after, &written));
        // Closing belongs to the measured part: the tail of a plain write waits in the file's
        // buffer until now. The reads made by read_back and dump come after the count has been
        // taken.
        EXPECT_EQ(FR_OK, fat_close(&file));
        *transfers = blockdev_transfer_count();
        EXPECT_EQ(data, read_back(ev, "/f.bin"));
        std::vector<uint8_t> drive = ev.dump(8192ull * SECTOR_SIZE);
        ev.release();
        return drive;
    }
};

// The last piece leaves the same volume as a plain write, byte for byte, a
// write after it included. Whole sectors and a partial one from a sector
// boundary take one transfer rather than two.
TEST_P(LastPiece, LeavesTheVolumeAPlainWriteLeaves)
{
    uint32_t plain_transfers = 0, last_transfers = 0;
    const std::vector<uint8_t> plain = write_file(false, &plain_transfers);
    const std::vector<uint8_t> last = write_file(true, &last_transfers);
    EXPECT_TRUE(plain == last);
    // The saving is expected to be exactly one transfer or none, so an additional read or write
    // anywhere fails the case as well.
    EXPECT_EQ(plain_transfers - (GetParam().saves_a_transfer ? 1 : 0), last_transfers);
}

INSTANTIATE_TEST_SUITE_P(
    Files, LastPiece,
    ::testing::Values(LastPieceCase{"SmallFile", 1, 0, 1000, 0, true},
                      LastPieceCase{"WholeSectorsOnly", 1, 0, 1024, 0, false},
                      LastPieceCase{"AfterWholeSectors", 1, 1536, 700, 0, true},
                      LastPieceCase{"FromTheMiddleOfASector", 1, 100, 700, 0, false},
                      LastPieceCase{"AcrossClusters", 4, 0, 5000, 0, true},
                      LastPieceCase{"WrittenOnAfterwards", 4, 0, 700, 900, false},
                      LastPieceCase{"OneByte", 1, 0, 1, 0, false}),
    [](const auto &info) { return std::string(info.param.name); });

// The second file sits right behind the first, so its contents show whether freeing or rewriting
// the first strays beyond its own clusters. The old start cluster also has to be used again,
// rather than free space behind both files.
TEST(FileTruncate, ReopeningFreesTheChainAndReusesItFromTheOldFirstCluster)
{
    EngineVolume ev;
    ASSERT_EQ(FR_OK, ev.create(fat16()));
    ASSERT_EQ(FR_OK, enginefx::write_whole_file("/a.bin", pattern(3 * 512, 1)));
    ASSERT_EQ(FR_OK, enginefx::write_whole_file("/b.bin", pattern(2 * 512, 2)));
    uint32_t old_first = first_cluster(ev, "/a.bin");
    // fat_entry_get reaches the table through an object; one with just its volume set is enough to
    // look at entries.
    FatObjectInfo probe = {};
    probe.volume = &ev.vol;

    std::vector<uint8_t> shorter = pattern(2 * 512, 3);
    ASSERT_EQ(FR_OK, enginefx::write_whole_file("/a.bin", shorter));
    EXPECT_EQ(old_first, first_cluster(ev, "/a.bin"));
    EXPECT_EQ((std::vector<uint32_t>{old_first, old_first + 1}), ev.chain(old_first));
    // The new contents need two of the three old clusters, so the third has to remain free, which
    // the table shows as 0.
    EXPECT_EQ(0u, fat_entry_get(&probe, old_first + 2));
    EXPECT_EQ(shorter, read_back(ev, "/a.bin"));
    EXPECT_EQ(pattern(2 * 512, 2), read_back(ev, "/b.bin"));

    // Truncating to nothing leaves no chain at all.
    ASSERT_EQ(FR_OK, enginefx::write_whole_file("/a.bin", {}));
    EXPECT_EQ(0u, first_cluster(ev, "/a.bin"));
    EXPECT_EQ(0u, fat_entry_get(&probe, old_first));
    EXPECT_EQ(0u, fat_entry_get(&probe, old_first + 1));
}

class OpenModes : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(FR_OK, ev.create(fat16()));
        ASSERT_EQ(FR_OK, enginefx::write_whole_file("/file.txt", original));
        ASSERT_EQ(FR_OK, fat_mkdir("/dir"));
        ASSERT_EQ(FR_OK, enginefx::write_whole_file("/ro.txt", {'r'}));
        FatDir dir = {};
        dir.obj.volume = &ev.vol;
        ASSERT_EQ(FR_OK, path_resolve(&dir, "/ro.txt"));
        // The entry pointer leads into the volume's window. The sector has to be loaded there when
        // the attribute is changed, and marking the window dirty afterwards is what gets the
        // change written.
        ASSERT_EQ(FR_OK, window_move(&ev.vol, dir.sector));
        dir.entry[DIR_ATTR] |= ATTR_READ_ONLY;
        ev.vol.window_dirty = 1;
    }
    EngineVolume ev;
    std::vector<uint8_t> original = pattern(1000, 11);
};

// The cases share one volume, so none may alter it: those that succeed open for reading, and the
// others must fail without touching anything. The comparison at the end shows that the refused
// modes left the data alone.
TEST_F(OpenModes, ModeAndExistingObjectDecideTheResult)
{
    struct Case {
        const char *path;
        uint8_t mode;
        FRESULT expected;
    };
    // The result depends on the mode as well as the object. A directory opened for reading counts
    // as no file, but a mode that could create one finds the name taken and is denied. Creating
    // below a missing directory is a path error, not a file error.
    const Case cases[] = {
        {"/file.txt", OPEN_READ, FR_OK},
        {"/file.txt", OPEN_WRITE | OPEN_CREATE_NEW, FR_EXIST},
        {"/missing.txt", OPEN_READ | OPEN_WRITE, FR_NO_FILE},
        {"/nodir/x.txt", CREATE, FR_NO_PATH},
        {"/dir", OPEN_READ, FR_NO_FILE},
        {"/dir", CREATE, FR_DENIED},
        {"/dir", OPEN_WRITE | OPEN_OR_CREATE, FR_DENIED},
        {"/ro.txt", OPEN_READ, FR_OK},
        {"/ro.txt", OPEN_READ | OPEN_WRITE, FR_DENIED},
        {"/ro.txt", CREATE, FR_DENIED},
        {"/", CREATE, FR_INVALID_NAME},
        {"/bad|name", CREATE, FR_INVALID_NAME},
        {"5:/file.txt", OPEN_READ, FR_NOT_ENABLED},
    };
    for (const Case &c : cases) {
        FatFile file = {};
        FRESULT res = fat_open(&file, c.path, c.mode);
        EXPECT_EQ(c.expected, res) << c.path << " mode " << int(c.mode);
        if (res != FR_OK) {
            // After a failed open the object has no volume, and that is what makes later calls on
            // it return FR_INVALID_OBJECT.
            EXPECT_EQ(nullptr, file.obj.volume) << c.path;
        }
    }
    EXPECT_EQ(FR_INVALID_OBJECT, fat_open(nullptr, "/file.txt", OPEN_READ));
    EXPECT_EQ(original, read_back(ev, "/file.txt"));
}

TEST_F(OpenModes, ReadOnlyOpeningRefusesWrites)
{
    FatFile file = {};
    ASSERT_EQ(FR_OK, fat_open(&file, "/file.txt", OPEN_READ));
    // The start value is not zero, so the check below proves that the refused write sets the count
    // itself.
    uint32_t written = 99;
    EXPECT_EQ(FR_DENIED, fat_write(&file, "x", 1, &written));
    EXPECT_EQ(0u, written);
    EXPECT_EQ(FR_OK, fat_close(&file));
    EXPECT_EQ(original, read_back(ev, "/file.txt"));
}

TEST_F(OpenModes, OpenOrCreateKeepsData)
{
    FatFile file = {};
    ASSERT_EQ(FR_OK, fat_open(&file, "/file.txt", OPEN_WRITE | OPEN_OR_CREATE));
    EXPECT_EQ(1000u, file.obj.size);
    ASSERT_EQ(FR_OK, fat_close(&file));
    EXPECT_EQ(original, read_back(ev, "/file.txt"));

    // Overwriting the start keeps the rest of a partly overwritten sector.
    ASSERT_EQ(FR_OK, fat_open(&file, "/file.txt", OPEN_WRITE | OPEN_OR_CREATE));
    uint32_t written = 0;
    // The file is open for writing only, yet its first sector has to be loaded before 4 of its
    // bytes change; otherwise bytes 4 to 511 would be lost when it is written back.
    ASSERT_EQ(FR_OK, fat_write(&file, "HEAD", 4, &written));
    ASSERT_EQ(FR_OK, fat_close(&file));
    std::vector<uint8_t> expected = original;
    std::copy_n("HEAD", 4, expected.begin());
    EXPECT_EQ(expected, read_back(ev, "/file.txt"));

    ASSERT_EQ(FR_OK, fat_open(&file, "/new.txt", OPEN_WRITE | OPEN_OR_CREATE));
    ASSERT_EQ(FR_OK, fat_close(&file));
    // The vector merely receives the entry here; its old contents are no longer needed.
    EXPECT_EQ(FR_OK, ev.entry("/new.txt", &expected));
}

// A tiny volume: 128 sectors, one per cluster.
TEST(FileVolumeFull, WriteFindsTheVolumeFullStickilyAndCloseRecordsTheSizeReached)
{
    NEEDS_LINUX_ORACLES();
    enginefx::TempDir temp;
    EngineVolume ev;
    ASSERT_EQ(FR_OK, ev.create({128, 1, FORMAT_FAT | FORMAT_NO_PARTITION, 0, 16, true}));
    // Table entries 0 and 1 stand for no data cluster, so two are taken off. On FAT12 the root
    // directory lies outside the clusters, and the new file's entry costs none.
    uint32_t free_clusters = ev.vol.fat_entry_count - 2;
    std::vector<uint8_t> data = pattern((free_clusters + 5) * 512, 5);

    FatFile file = {};
    ASSERT_EQ(FR_OK, fat_open(&file, "/big.bin", CREATE));
    uint32_t written = 0;
    EXPECT_EQ(FR_VOLUME_FULL, fat_write(&file, data.data(), static_cast<uint32_t>(data.size()), &written));
    // The count is exact although the call fails: the caller learns how much of the data was
    // stored.
    EXPECT_EQ(free_clusters * 512, written);
    // A single byte is refused too, because the error stays with the file.
    EXPECT_EQ(FR_VOLUME_FULL, fat_write(&file, data.data(), 1, &written));
    EXPECT_EQ(0u, written);
    ASSERT_EQ(FR_OK, fat_close(&file));

    std::vector<uint8_t> entry;
    ASSERT_EQ(FR_OK, ev.entry("/big.bin", &entry));
    EXPECT_EQ(free_clusters * 512, ld32(&entry[DIR_FILE_SIZE]));
    data.resize(free_clusters * 512);
    EXPECT_EQ(data, read_back(ev, "/big.bin"));
    // A directory needs a cluster of its own, and the file has taken the last one.
    EXPECT_EQ(FR_VOLUME_FULL, fat_mkdir("/more"));

    std::string image = temp.path + "/full.img";
    ASSERT_TRUE(oracle::write_file(image, ev.dump(128 * 512)));
    std::string report;
    EXPECT_TRUE(oracle::fsck_fat(image, &report)) << report;
}

// Drive 0 as a device of the test's own that can copy: each copy it is
// asked for is recorded and fills its sectors from `source` (the bytes of a
// source file by offset) or with zeros; the copy numbered `fail_copy` (from
// 1) fails instead.
struct CopyingDevice {
    struct Copy {
        fat_sector_t sector;
        uint64_t sectors;
        uint64_t offset;
        bool zeros;
    };
    FatDevice device = {};
    std::vector<uint8_t> source;
    std::vector<Copy> copies;
    uint32_t fail_copy = 0;
};

// Reads and writes are passed on to drive 0, so the data ends up where the fixture looks for it.
int copying_read(const FatDevice *, void *buffer, fat_sector_t sector, uint32_t count)
{
    return blockdev_read(0, buffer, sector, count);
}

int copying_write(const FatDevice *, const void *data, fat_sector_t sector, uint32_t count)
{
    return blockdev_write(0, data, sector, count);
}

int copying_flush(const FatDevice *)
{
    return 0;
}

// Returns 0 on success and 1 on failure. The source value is used just to tell zeros from data;
// the bytes come from the vector held by the device.
int copying_copy(const FatDevice *device, intptr_t source, uint64_t offset, fat_sector_t sector, uint64_t count)
{
    auto *self = static_cast<CopyingDevice *>(device->context);
    self->copies.push_back({sector, count, offset, source == FAT_SOURCE_ZEROS});
    // The request is recorded before it fails, so a failed copy still appears in the list. Numbers
    // start at 1, hence a fail_copy of 0 never matches.
    if (self->copies.size() == self->fail_copy)
        return 1;
    std::vector<uint8_t> bytes(count * SECTOR_SIZE, 0);
    if (source != FAT_SOURCE_ZEROS) {
        // A request past the end of the source fails the copy, so a wrong offset turns into a test
        // failure and not a read outside the vector.
        if (offset + bytes.size() > self->source.size())
            return 1;
        std::copy_n(self->source.begin() + static_cast<std::ptrdiff_t>(offset), bytes.size(), bytes.begin());
    }
    // One copy may be larger than a single transfer is allowed to be, so it is written in pieces,
    // the last one possibly shorter.
    const uint32_t piece = BLOCKDEV_TRANSFER_BYTES / SECTOR_SIZE;
    for (uint64_t done = 0; done < count; done += piece) {
        const uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(piece, count - done));
        if (blockdev_write(0, bytes.data() + done * SECTOR_SIZE, sector + done, n) != 0)
            return 1;
    }
    return 0;
}

// The number of free clusters is known only once the volume exists, so the table uses this mark
// and the test puts in the real count.
constexpr uint32_t REST = 0;   // a copy of all the clusters left free

// A layout, the clusters that are in the way, and the copies and final size that should follow.
// Cluster positions count from the file's first cluster, since the real number differs between
// volumes.
struct AppendCase {
    const char *name;
    VolumeLayout layout;
    std::vector<uint32_t> used;   // taken before, counted from where the file starts
    uint32_t clusters;            // appended; with REST, four more than are free
    bool zeros;
    uint32_t fail_copy;
    FRESULT result;
    std::vector<std::pair<uint32_t, uint32_t>> copies;   // first cluster (from the file's start), clusters
    uint32_t kept;                // clusters the file holds afterwards; REST: all that were free
};

void PrintTo(const AppendCase &c, std::ostream *os)
{
    *os << c.name;
}

class AppendClusters : public ::testing::TestWithParam<AppendCase> {};

// Appending whole clusters by copy: each run of clusters that follow on the
// drive is one copy with the source offset of its first byte, and the file
// ends with what was copied when the volume runs out or a copy fails.
TEST_P(AppendClusters, EachRunIsOneCopyAndTheFileEndsWithWhatWasCopied)
{
    const AppendCase &c = GetParam();
    const bool exfat = c.layout.options & FORMAT_EXFAT;
    EngineVolume ev;
    ASSERT_EQ(FR_OK, ev.create(c.layout));
    CopyingDevice copier;
    copier.device = {&copier, copying_read, copying_write, copying_flush, 0, c.layout.sectors, SECTOR_SIZE, 1,
                     copying_copy};
    copier.fail_copy = c.fail_copy;
    // The device is exchanged before the remount, so the volume is mounted again with the copying
    // device already in place.
    ev.vol.device = &copier.device;
    ASSERT_EQ(FR_OK, ev.remount());

    // The file starts at the first free cluster; the used ones lie behind it.
    ev.vol.last_cluster = 0;
    FatObjectInfo probe = {};
    probe.volume = &ev.vol;
    uint32_t start = 2;
    // exFAT records allocation in its bitmap and keeps its own structures in the first clusters,
    // so the search starts at 2 but ends further on. On FAT a table entry of 0 marks a free
    // cluster.
    if (exfat)
        start = bitmap_find_free(&ev.vol, 2, 1);
    else
        while (fat_entry_get(&probe, start) != 0)
            start++;
    for (uint32_t k : c.used) {
        ASSERT_EQ(FR_OK, exfat ? bitmap_set_run(&ev.vol, start + k, 1, 1) : fat_entry_put(&ev.vol, start + k, CHAIN_END));
    }
    // The clusters above were marked directly, behind the back of the volume's count. Setting it
    // to unknown first makes the engine count again, and that total is what the REST cases build
    // on.
    ev.vol.free_count = COUNT_UNKNOWN;
    ASSERT_EQ(FR_OK, volume_count_free(&ev.vol));
    const uint32_t free_clusters = ev.vol.free_count;
    const uint32_t clusters = c.clusters == REST ? free_clusters + 4 : c.clusters;
    const uint64_t cluster_bytes = ev.vol.cluster_size * SECTOR_SIZE;
    // The file's data starts three clusters into the source, so an offset that was dropped or
    // counted from zero would not pass.
    const uint64_t base = 3 * cluster_bytes;   // where in the source the file's data begins
    const std::vector<uint8_t> data = pattern(base + clusters * cluster_bytes, 17);
    copier.source = data;

    FatFile file = {};
    ASSERT_EQ(FR_OK, fat_open(&file, "/f.bin", CREATE));
    uint64_t written = 0;
    EXPECT_EQ(c.result, fat_append_clusters(&file, clusters * cluster_bytes, c.zeros ? FAT_SOURCE_ZEROS : 0,
                                            base, &written));
    const uint32_t kept = c.kept == REST ? free_clusters : c.kept;
    // Bytes written and file size must agree even when the call fails: what was copied before the
    // failure belongs to the file.
    EXPECT_EQ(kept * cluster_bytes, written);
    EXPECT_EQ(kept * cluster_bytes, file.obj.size);

    ASSERT_EQ(c.copies.size(), copier.copies.size());
    uint64_t offset = base;
    for (size_t i = 0; i < c.copies.size(); i++) {
        // A REST copy takes what the earlier one left. In the full-volume case clusters 0 to 4 are
        // copied first and cluster 5 is in use, so the copy from 6 has free_clusters - 6 + 1
        // clusters, five fewer than were free.
        const uint32_t count = c.copies[i].second == REST ? free_clusters - c.copies[i].first + 1 : c.copies[i].second;
        EXPECT_EQ(cluster_first_sector(&ev.vol, start + c.copies[i].first), copier.copies[i].sector) << i;
        EXPECT_EQ(count * ev.vol.cluster_size, copier.copies[i].sectors) << i;
        EXPECT_EQ(c.zeros, copier.copies[i].zeros) << i;
        EXPECT_EQ(offset, copier.copies[i].offset) << i;
        // Zeros have no position in a source, so their offset stays the same for all copies; with
        // real data it moves on by the bytes of each copy.
        if (!c.zeros)
            offset += count * cluster_bytes;
    }
    ASSERT_EQ(FR_OK, fat_close(&file));
    // The clusters taken before belong to no file: they are given back.
    for (uint32_t k : c.used) {
        ASSERT_EQ(FR_OK, exfat ? bitmap_set_run(&ev.vol, start + k, 1, 0) : fat_entry_put(&ev.vol, start + k, 0));
    }

    std::vector<uint8_t> expected(kept * cluster_bytes, 0);
    if (!c.zeros)
        std::copy_n(data.begin() + static_cast<std::ptrdiff_t>(base), expected.size(), expected.begin());
    if (exfat) {
        // exFAT entries are laid out differently from those read_back understands, so the raw
        // volume goes to a separate reader.
        oracle::RawExfat raw(ev.dump(c.layout.sectors * SECTOR_SIZE));
        const std::map<std::string, std::string> tree = raw.tree();
        ASSERT_EQ(1u, tree.size());
        EXPECT_TRUE(tree.begin()->second == std::string(expected.begin(), expected.end()));
        // A failed copy leaves clusters in the bitmap that the file's size
        // does not reach; everything else must be whole.
        if (c.result != FR_DISK_ERR) {
            EXPECT_EQ("", raw.faults());
        }
    } else {
        EXPECT_TRUE(read_back(ev, "/f.bin") == expected);
    }
}

// A used cluster 3 splits six clusters into 0 to 2 and 4 to 6. When the second copy fails both are
// still listed as requested, but the file keeps just the first three clusters.
INSTANTIATE_TEST_SUITE_P(
    Layouts, AppendClusters,
    ::testing::Values(
        AppendCase{"FreeSpaceIsOneCopy", fat16_clusters(4), {}, 6, false, 0, FR_OK, {{0, 6}}, 6},
        AppendCase{"UsedClusterSplitsTheCopy", fat16_clusters(4), {3}, 6, false, 0, FR_OK, {{0, 3}, {4, 3}}, 6},
        AppendCase{"ZerosKeepTheirOffset", fat16_clusters(4), {3, 4}, 6, true, 0, FR_OK, {{0, 3}, {5, 3}}, 6},
        // The volume runs out: what was allocated is still copied.
        AppendCase{"VolumeFullPartWay", {128, 1, FORMAT_FAT | FORMAT_NO_PARTITION, 0, 16, true}, {5}, REST, false, 0,
                   FR_VOLUME_FULL, {{0, 5}, {6, REST}}, REST},
        AppendCase{"CopyFailsPartWay", fat16_clusters(4), {3}, 6, false, 2, FR_DISK_ERR, {{0, 3}, {4, 3}}, 3},
        AppendCase{"ExfatContiguous", {16384, 1, FORMAT_EXFAT | FORMAT_NO_PARTITION, 0, 512, true}, {}, 8, false, 0,
                   FR_OK, {{0, 8}}, 8},
        AppendCase{"ExfatJumpsOverAUsedCluster", {16384, 1, FORMAT_EXFAT | FORMAT_NO_PARTITION, 0, 512, true}, {3}, 8,
                   false, 0, FR_OK, {{0, 3}, {4, 5}}, 8},
        AppendCase{"ExfatCopyFailsPartWay", {16384, 1, FORMAT_EXFAT | FORMAT_NO_PARTITION, 0, 512, true}, {3}, 8,
                   false, 2, FR_DISK_ERR, {{0, 3}, {4, 5}}, 3}),
    [](const ::testing::TestParamInfo<AppendCase> &info) { return std::string(info.param.name); });

TEST(FileDriveFailure, FailedDataWriteIsStickyAndSyncStillRecordsTheSize)
{
    EngineVolume ev;
    ASSERT_EQ(FR_OK, ev.create(fat16()));
    std::vector<uint8_t> data = pattern(4096, 9);
    FatFile file = {};
    ASSERT_EQ(FR_OK, fat_open(&file, "/f.bin", CREATE));
    uint32_t written = 0;
    ASSERT_EQ(FR_OK, fat_write(&file, data.data(), 1024, &written));
    // Whatever waits in the window is written now, so the scheduled failure hits the file's data
    // and not a table or directory sector.
    ASSERT_EQ(FR_OK, window_flush(&ev.vol));
    blockdev_fail_transfer(1);   // the next transfer: writing the third sector
    EXPECT_EQ(FR_DISK_ERR, fat_write(&file, data.data() + 1024, 1024, &written));
    blockdev_fail_transfer(0);
    // The count from the earlier write, 1024, must be replaced: nothing of this one was stored.
    EXPECT_EQ(0u, written);
    EXPECT_EQ(FR_DISK_ERR, file.error);
    EXPECT_EQ(FR_DISK_ERR, fat_write(&file, data.data(), 10, &written));
    // Closing succeeds despite the stored error, so the two sectors written before the failure
    // stay reachable.
    ASSERT_EQ(FR_OK, fat_close(&file));
    std::vector<uint8_t> entry;
    ASSERT_EQ(FR_OK, ev.entry("/f.bin", &entry));
    EXPECT_EQ(1024u, ld32(&entry[DIR_FILE_SIZE]));
}

TEST(FileSizeLimit, Fat32FileEndsAtExactlyFourGibibytesLessOne)
{
    EngineVolume ev;
    ASSERT_EQ(FR_OK, ev.create({140000, 1, FORMAT_FAT32 | FORMAT_NO_PARTITION, 0, 512, true}));
    FatFile file = {};
    ASSERT_EQ(FR_OK, fat_open(&file, "/huge.bin", CREATE));
    std::vector<uint8_t> data = pattern(1024, 4);
    uint32_t written = 0;
    ASSERT_EQ(FR_OK, fat_write(&file, data.data(), 512, &written));
    // Pretend the file already holds all but its last 512 bytes.
    file.position = file.obj.size = 0xFFFFFE00u;
    ASSERT_EQ(FR_OK, fat_write(&file, data.data(), 1024, &written));
    EXPECT_EQ(511u, written);
    EXPECT_EQ(0xFFFFFFFFu, file.obj.size);
    ASSERT_EQ(FR_OK, fat_write(&file, data.data(), 1, &written));
    EXPECT_EQ(0u, written);
    ASSERT_EQ(FR_OK, fat_close(&file));
    std::vector<uint8_t> entry;
    ASSERT_EQ(FR_OK, ev.entry("/huge.bin", &entry));
    EXPECT_EQ(0xFFFFFFFFu, ld32(&entry[DIR_FILE_SIZE]));
}

// Three ways for an object to be unusable: never opened, already closed, and opened before the
// volume was mounted again. A second close is refused like any other call.
TEST(FileObjects, ClosedUnopenedAndRemountedObjectsAreInvalid)
{
    EngineVolume ev;
    ASSERT_EQ(FR_OK, ev.create(fat16()));
    uint32_t written = 0;
    FatFile never = {};
    EXPECT_EQ(FR_INVALID_OBJECT, fat_write(&never, "x", 1, &written));
    EXPECT_EQ(FR_INVALID_OBJECT, fat_sync(&never));
    EXPECT_EQ(FR_INVALID_OBJECT, fat_close(&never));
    EXPECT_EQ(FR_INVALID_OBJECT, fat_close(nullptr));

    FatFile closed = {};
    ASSERT_EQ(FR_OK, fat_open(&closed, "/c.txt", CREATE));
    ASSERT_EQ(FR_OK, fat_close(&closed));
    EXPECT_EQ(FR_INVALID_OBJECT, fat_write(&closed, "x", 1, &written));
    EXPECT_EQ(FR_INVALID_OBJECT, fat_close(&closed));

    FatFile stale = {};
    ASSERT_EQ(FR_OK, fat_open(&stale, "/s.txt", CREATE));
    ASSERT_EQ(FR_OK, fat_write(&stale, "abc", 3, &written));
    // The object still points at the same volume, so the pointer alone cannot tell that the file
    // belongs to an earlier mount; it has to be refused all the same.
    ASSERT_EQ(FR_OK, ev.remount());
    EXPECT_EQ(FR_INVALID_OBJECT, fat_write(&stale, "x", 1, &written));
    EXPECT_EQ(FR_INVALID_OBJECT, fat_sync(&stale));
    EXPECT_EQ(FR_INVALID_OBJECT, fat_close(&stale));
    EXPECT_NE(nullptr, stale.obj.volume);   // a failed close leaves the object as it is
}

}  // namespace
