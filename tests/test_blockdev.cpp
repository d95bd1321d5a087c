// Disk layer: drive table, RAM mode bounds, output-file mode transfers,
// control commands and the output file's lifecycle.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <set>
#include <vector>

#ifndef _WIN32
#include <csignal>
#include <sys/resource.h>
#endif

#include "blockdev.h"
#include "oracles.h"
#include "platform.h"
#include "ramdrive.h"
#include "scoped_temp_dir.h"

namespace fs = std::filesystem;

namespace {

std::vector<uint8_t> pattern(uint32_t sectors, uint8_t seed)
{
    std::vector<uint8_t> bytes(static_cast<size_t>(sectors) * 512);
    for (size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<uint8_t>(seed + i * 7 + i / 512);
    return bytes;
}

class BlockdevTest : public ::testing::Test {
protected:
    void SetUp() override { blockdev_fail_transfer(0); }
    void TearDown() override
    {
        blockdev_fail_transfer(0);
        blockdev_close_output();
    }
};

TEST_F(BlockdevTest, GeometryFollowsImageSize)
{
    struct Case {
        uint64_t image_bytes;
        uint64_t sectors;
    };
    const Case cases[] = {{1000, 1},
                          {524288, 1024},
                          {2097152 + 511, 4096},
                          {0x1FFFFFFFE00ull, 0xFFFFFFFF},
                          {0x20000000000ull, 0x100000000ull},
                          {0x20000000000ull + 32768, 0x100000040ull}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.image_bytes);
        // A huge size must not be allocated in RAM mode; output-file mode
        // needs no buffer, so the geometry can be checked there.
        ScopedTempDir dir;
        ASSERT_EQ(0, blockdev_create_output(dir.file("img").c_str()));
        ASSERT_EQ(1, blockdev_init(c.image_bytes, 512));
        uint64_t count = 7;
        uint16_t size = 7;
        uint32_t block = 7;
        EXPECT_EQ(BLOCKDEV_OK, blockdev_ioctl(0, BLOCKDEV_GET_SECTOR_COUNT, &count));
        EXPECT_EQ(BLOCKDEV_OK, blockdev_ioctl(0, BLOCKDEV_GET_SECTOR_SIZE, &size));
        EXPECT_EQ(BLOCKDEV_OK, blockdev_ioctl(0, BLOCKDEV_GET_BLOCK_SIZE, &block));
        EXPECT_EQ(c.sectors, count);  // the whole count, past 2^32 sectors too
        EXPECT_EQ(512, size);
        EXPECT_EQ(1u, block);
        EXPECT_EQ(0, blockdev_status(0));
        blockdev_close_output();
    }
}

// The geometry is the one of the last init, in sectors of its size.
TEST_F(BlockdevTest, InitSetsTheGeometry)
{
    ASSERT_EQ(1, blockdev_init(1048576, 4096));
    EXPECT_EQ(0, blockdev_init_drive(0));
    uint64_t count = 0;
    uint16_t size = 0;
    ASSERT_EQ(BLOCKDEV_OK, blockdev_ioctl(0, BLOCKDEV_GET_SECTOR_COUNT, &count));
    ASSERT_EQ(BLOCKDEV_OK, blockdev_ioctl(0, BLOCKDEV_GET_SECTOR_SIZE, &size));
    EXPECT_EQ(256u, count);
    EXPECT_EQ(4096, size);
}

TEST_F(BlockdevTest, ControlCommands)
{
    ASSERT_TRUE(ramdrive::reset(524288));
    uint32_t out = 0;
    EXPECT_EQ(BLOCKDEV_OK, blockdev_ioctl(0, BLOCKDEV_SYNC, nullptr));
    EXPECT_EQ(BLOCKDEV_BAD_PARAMETER, blockdev_ioctl(0, 7, &out));
    EXPECT_EQ(BLOCKDEV_BAD_PARAMETER, blockdev_ioctl(0, 255, &out));
}

TEST_F(BlockdevTest, OnlyDriveZeroExists)
{
    ASSERT_TRUE(ramdrive::reset(524288));
    uint8_t sector[512] = {};
    uint64_t out = 0;
    for (uint8_t drive : {1, 2, 7, 255}) {
        SCOPED_TRACE(drive);
        EXPECT_EQ(DRIVE_NOT_INITIALISED, blockdev_status(drive));
        EXPECT_EQ(DRIVE_NOT_INITIALISED, blockdev_init_drive(drive));
        EXPECT_EQ(BLOCKDEV_NOT_READY, blockdev_read(drive, sector, 0, 1));
        EXPECT_EQ(BLOCKDEV_NOT_READY, blockdev_write(drive, sector, 0, 1));
        EXPECT_EQ(BLOCKDEV_NOT_READY, blockdev_ioctl(drive, BLOCKDEV_SYNC, &out));
        EXPECT_EQ(BLOCKDEV_NOT_READY, blockdev_ioctl(drive, BLOCKDEV_GET_SECTOR_COUNT, &out));
    }
}

TEST_F(BlockdevTest, RamDriveStartsZeroedAndKeepsWrites)
{
    ASSERT_TRUE(ramdrive::reset(524288));
    std::vector<uint8_t> data = pattern(3, 1);
    ASSERT_TRUE(ramdrive::write(100, data));
    EXPECT_EQ(data, ramdrive::read(100, 3));
    EXPECT_EQ(std::vector<uint8_t>(512, 0), ramdrive::read(0));

    // Every init starts a new, zero-filled RAM buffer.
    ASSERT_EQ(1, blockdev_init(524288, 512));
    EXPECT_EQ(std::vector<uint8_t>(3 * 512, 0), ramdrive::read(100, 3));
}

TEST_F(BlockdevTest, RamTransfersStayInsideTheBuffer)
{
    struct Case {
        const char *what;
        uint64_t image_bytes;
        uint64_t sector;
        uint32_t count;
        int expected;
    };
    const Case cases[] = {
        {"last whole sector", 524288, 1023, 1, BLOCKDEV_OK},
        {"first sector past the end", 524288, 1024, 1, BLOCKDEV_ERROR},
        {"crosses the end", 524288, 1023, 2, BLOCKDEV_ERROR},
        {"far beyond", 524288, 0xFFFFFFFF, 1, BLOCKDEV_ERROR},
        {"beyond 2^32 sectors", 524288, 0x100000000ull, 1, BLOCKDEV_ERROR},
        {"length wraps in 32 bits", 524288, 0, 0x00800001, BLOCKDEV_ERROR},
        {"partial last sector", 1000, 1, 1, BLOCKDEV_ERROR},
        {"whole first sector of a short image", 1000, 0, 1, BLOCKDEV_OK},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(ramdrive::reset(c.image_bytes));
        // A refused write must not change the sectors that do lie inside;
        // refused transfers touch neither the drive nor this buffer.
        std::vector<uint8_t> data = pattern(2, 9);
        EXPECT_EQ(c.expected, blockdev_write(0, data.data(), c.sector, c.count));
        EXPECT_EQ(c.expected, blockdev_read(0, data.data(), c.sector, c.count));
        if (c.expected != BLOCKDEV_OK && c.sector < c.image_bytes / 512) {
            EXPECT_EQ(std::vector<uint8_t>(512, 0), ramdrive::read(c.sector));
        }
    }
}

class OutputFileTest : public BlockdevTest {
protected:
    void SetUp() override
    {
        BlockdevTest::SetUp();
        path = dir.file("image.bin");
        ASSERT_EQ(0, blockdev_create_output(path.c_str()));
        ASSERT_EQ(1, blockdev_init(64ull << 20, 512));
    }
    uint64_t file_size() { return fs::file_size(path); }
    ScopedTempDir dir;
    std::string path;
};

TEST_F(OutputFileTest, TransferLimitIs512Sectors)
{
    std::vector<uint8_t> data = pattern(513, 3);
    EXPECT_EQ(BLOCKDEV_OK, blockdev_write(0, data.data(), 0, 512));
    EXPECT_EQ(512u * 512, file_size());

    std::vector<uint8_t> back(513 * 512, 0xEE);
    EXPECT_EQ(BLOCKDEV_OK, blockdev_read(0, back.data(), 0, 512));
    EXPECT_TRUE(std::equal(back.begin(), back.begin() + 512 * 512, data.begin()));

    // One sector more is refused before anything is written or read.
    std::vector<uint8_t> other = pattern(513, 77);
    EXPECT_EQ(BLOCKDEV_BAD_PARAMETER, blockdev_write(0, other.data(), 0, 513));
    EXPECT_EQ(BLOCKDEV_BAD_PARAMETER, blockdev_write(0, other.data(), 0, 0x00800001));
    EXPECT_EQ(BLOCKDEV_BAD_PARAMETER, blockdev_read(0, back.data(), 0, 513));
    EXPECT_EQ(512u * 512, file_size());
    EXPECT_EQ(std::vector<uint8_t>(data.begin(), data.begin() + 512 * 512),
              oracle::read_file(path));
}

TEST_F(OutputFileTest, FileEndsAtHighestSectorWritten)
{
    std::vector<uint8_t> one = pattern(1, 5);
    ASSERT_EQ(BLOCKDEV_OK, blockdev_write(0, one.data(), 40, 1));
    EXPECT_EQ(41u * 512, file_size());
    ASSERT_EQ(BLOCKDEV_OK, blockdev_write(0, one.data(), 2, 1));
    EXPECT_EQ(41u * 512, file_size());

    uint8_t back[512];
    EXPECT_EQ(BLOCKDEV_OK, blockdev_read(0, back, 40, 1));
    EXPECT_TRUE(std::equal(one.begin(), one.end(), back));
    // Sectors beyond the end of the file were never written: short read.
    EXPECT_EQ(BLOCKDEV_ERROR, blockdev_read(0, back, 41, 1));
    EXPECT_EQ(BLOCKDEV_ERROR, blockdev_read(0, back, 40, 2));

    // A 64-bit offset: the sector lies beyond 4 GiB in the (sparse) file.
    ASSERT_EQ(BLOCKDEV_OK, blockdev_write(0, one.data(), 0x00900000, 1));
    EXPECT_EQ((0x00900000ull + 1) * 512, file_size());
    EXPECT_EQ(BLOCKDEV_OK, blockdev_read(0, back, 0x00900000, 1));
    EXPECT_TRUE(std::equal(one.begin(), one.end(), back));
}

// The file grows to the size asked for without the added bytes being
// written (they take no blocks), never shrinks, and reads back what it held.
TEST_F(OutputFileTest, ExtendGrowsSparselyAndNeverShrinks)
{
    std::vector<uint8_t> one = pattern(1, 5);
    ASSERT_EQ(BLOCKDEV_OK, blockdev_write(0, one.data(), 3, 1));
    ASSERT_EQ(0, blockdev_extend_output(8ull << 20));
    EXPECT_EQ(8ull << 20, file_size());
    EXPECT_LT(platform::allocated_bytes(path), 1ull << 20);
    uint8_t back[512];
    EXPECT_EQ(BLOCKDEV_OK, blockdev_read(0, back, 3, 1));
    EXPECT_TRUE(std::equal(one.begin(), one.end(), back));
    EXPECT_EQ(BLOCKDEV_OK, blockdev_read(0, back, 16383, 1));
    EXPECT_EQ(std::vector<uint8_t>(512, 0), std::vector<uint8_t>(back, back + 512));

    EXPECT_EQ(0, blockdev_extend_output(4096));
    EXPECT_EQ(8ull << 20, file_size());
}

// A device has no end to move (ftruncate would refuse it), and without an
// output file the RAM drive is whole already: nothing to do, no failure.
TEST_F(BlockdevTest, ExtendLeavesDevicesAndTheRamDriveAlone)
{
    ASSERT_EQ(0, blockdev_create_output(platform::NULL_DEVICE));
    EXPECT_EQ(0, blockdev_extend_output(1ull << 20));
    EXPECT_TRUE(platform::is_device(platform::NULL_DEVICE));
    ASSERT_EQ(0, blockdev_close_output());
    EXPECT_EQ(0, blockdev_extend_output(1ull << 20));
}

// Drive 0 as the partition at 1 MiB: its sectors land 2048 sectors into the
// file, the disk's own sectors around it are written apart, and formatting
// can ask where the drive starts.
TEST_F(OutputFileTest, PartitionPlacesItsSectorsOnTheDisk)
{
    const std::vector<uint8_t> volume = pattern(2, 9);
    const std::vector<uint8_t> table = pattern(1, 31);
    ASSERT_EQ(BLOCKDEV_OK, blockdev_write_part(2048, volume.data(), 0, 2));
    ASSERT_EQ(BLOCKDEV_OK, blockdev_write_disk(table.data(), 0, 1));
    std::vector<uint8_t> back(1024);
    ASSERT_EQ(BLOCKDEV_OK, blockdev_read_part(2048, back.data(), 0, 2));
    EXPECT_EQ(volume, back);
    const std::vector<uint8_t> file = oracle::read_file(path);
    ASSERT_EQ((2048u + 2) * 512, file.size());
    EXPECT_TRUE(std::equal(table.begin(), table.end(), file.begin()));
    EXPECT_TRUE(std::equal(volume.begin(), volume.end(), file.begin() + 2048 * 512));
    // The disk's writes have the drive's transfer limit.
    const std::vector<uint8_t> big = pattern(513, 1);
    EXPECT_EQ(BLOCKDEV_BAD_PARAMETER, blockdev_write_disk(big.data(), 4, 513));

    ASSERT_EQ(BLOCKDEV_OK, blockdev_read(0, back.data(), 0, 1));
    EXPECT_TRUE(std::equal(table.begin(), table.end(), back.begin()));
}

// In RAM the buffer is the partition alone; there is no disk around it.
TEST_F(BlockdevTest, RamDriveIsThePartitionAlone)
{
    ASSERT_EQ(1, blockdev_init(65536, 512));
    const std::vector<uint8_t> one = pattern(1, 4);
    ASSERT_EQ(BLOCKDEV_OK, blockdev_write_part(2048, one.data(), 127, 1));
    EXPECT_EQ(BLOCKDEV_OK, blockdev_write_disk(one.data(), 0, 1));
    uint8_t back[512];
    ASSERT_EQ(BLOCKDEV_OK, blockdev_read_part(2048, back, 127, 1));
    EXPECT_TRUE(std::equal(one.begin(), one.end(), back));
    ASSERT_EQ(BLOCKDEV_OK, blockdev_read(0, back, 0, 1));
    EXPECT_EQ(std::vector<uint8_t>(512, 0), std::vector<uint8_t>(back, back + 512));
}

// A disk's table is written for a device's size: the layer tells a device
// (here one with no room) from a regular file.
TEST_F(BlockdevTest, OutputTellsDevicesFromFiles)
{
    bool device = true;
    uint64_t bytes = 7;
    EXPECT_EQ(0, blockdev_output_device(&device, &bytes));
    EXPECT_FALSE(device);
    ScopedTempDir dir;
    ASSERT_EQ(0, blockdev_create_output(dir.file("img").c_str()));
    EXPECT_EQ(0, blockdev_output_device(&device, &bytes));
    EXPECT_FALSE(device);
    ASSERT_EQ(0, blockdev_create_output(platform::NULL_DEVICE));
    EXPECT_EQ(0, blockdev_output_device(&device, &bytes));
    EXPECT_TRUE(device);
    EXPECT_EQ(0u, bytes);
}

TEST_F(OutputFileTest, CreateTruncatesAndCloseReturnsToRam)
{
    std::vector<uint8_t> one = pattern(1, 5);
    ASSERT_EQ(BLOCKDEV_OK, blockdev_write(0, one.data(), 10, 1));
    ASSERT_EQ(0, blockdev_create_output(path.c_str()));
    EXPECT_EQ(0u, file_size());

    EXPECT_EQ(0, blockdev_close_output());
    EXPECT_EQ(6, blockdev_close_output());
    ASSERT_EQ(1, blockdev_init(524288, 512));
    EXPECT_EQ(BLOCKDEV_OK, blockdev_write(0, one.data(), 10, 1));
    EXPECT_EQ(0u, file_size());
}

TEST_F(BlockdevTest, CloseWithoutOutputFile)
{
    EXPECT_EQ(6, blockdev_close_output());
}

TEST_F(BlockdevTest, CreateOutputReportsTheSystemError)
{
    ScopedTempDir dir;
    std::string missing = dir.file("no/such/dir/image.bin");
    EXPECT_EQ(platform::missing_directory_error(), blockdev_create_output(missing.c_str()));
    EXPECT_EQ(6, blockdev_close_output());
}

// The output of a build: written beside its path, put in place only by a
// finish; the path stays as it was until then and after a close without one.
enum Place { Nothing, File, LinkToFile, DanglingLink };
struct BegunOutputCase {
    const char *name;
    Place place;
    bool finish;
};

void expectReplacedOnlyWhenFinished(const BegunOutputCase &c)
{
    const std::vector<uint8_t> sector = pattern(1, 9);
    SCOPED_TRACE(c.name);
    ScopedTempDir dir;
    const std::string path = dir.file("out.img");
    const std::string target = c.place == File || c.place == Nothing ? path : dir.file("real.img");
    fs::perms mode = fs::perms::none;
    if (c.place == File || c.place == LinkToFile) {
        oracle::write_file(target, std::string("old"));
        fs::permissions(target, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
        mode = fs::status(target).permissions();
    }
    if (c.place == LinkToFile || c.place == DanglingLink)
        fs::create_symlink("real.img", path);
    std::set<std::string> before;
    for (const fs::directory_entry &entry : fs::directory_iterator(dir.path()))
        before.insert(entry.path().filename().u8string());
    const std::vector<uint8_t> old = fs::exists(target) ? oracle::read_file(target) : std::vector<uint8_t>();

    ASSERT_EQ(0, blockdev_begin_output(path.c_str()));
    ASSERT_EQ(1, blockdev_init(524288, 512));
    ASSERT_EQ(BLOCKDEV_OK, blockdev_write(0, sector.data(), 0, 1));
    EXPECT_EQ(fs::exists(target) ? oracle::read_file(target) : std::vector<uint8_t>(), old);
    if (c.finish) {
        EXPECT_EQ(0, blockdev_finish_output());
    } else {
        EXPECT_EQ(0, blockdev_close_output());
    }

    std::set<std::string> after;
    for (const fs::directory_entry &entry : fs::directory_iterator(dir.path()))
        after.insert(entry.path().filename().u8string());
    if (c.place == Nothing && c.finish)
        before.insert("out.img");
    if (c.place == DanglingLink)
        before.insert("real.img");
    EXPECT_EQ(after, before);
    if (c.place == LinkToFile || c.place == DanglingLink) {
        EXPECT_TRUE(fs::is_symlink(path));
    }
    if (!c.finish) {
        EXPECT_EQ(fs::exists(target) ? oracle::read_file(target) : std::vector<uint8_t>(), old);
        return;
    }
    EXPECT_EQ(oracle::read_file(target), sector);
    // The image keeps the permissions of the file it replaces.
    if (c.place == File || c.place == LinkToFile) {
        EXPECT_EQ(fs::status(target).permissions(), mode);
    }
}

TEST_F(BlockdevTest, BegunOutputReplacesThePathOnlyWhenFinished)
{
    for (const BegunOutputCase &c : {BegunOutputCase{"new file", Nothing, true},
                                     BegunOutputCase{"new file, not finished", Nothing, false},
                                     BegunOutputCase{"existing file", File, true},
                                     BegunOutputCase{"existing file, not finished", File, false}})
        expectReplacedOnlyWhenFinished(c);
}

TEST_F(BlockdevTest, BegunOutputThroughALinkReplacesTheFileItNames)
{
    POSIX_ONLY(REASON_SYMLINKS);
    for (const BegunOutputCase &c :
         {BegunOutputCase{"link to a file", LinkToFile, true}, BegunOutputCase{"dangling link", DanglingLink, true}})
        expectReplacedOnlyWhenFinished(c);
}

TEST_F(BlockdevTest, BegunOutputOnADeviceIsWrittenDirectly)
{
    ASSERT_EQ(0, blockdev_begin_output(platform::NULL_DEVICE));
    ASSERT_EQ(1, blockdev_init(524288, 512));
    uint8_t sector[512] = {};
    EXPECT_EQ(BLOCKDEV_OK, blockdev_write(0, sector, 0, 1));
    EXPECT_EQ(0, blockdev_finish_output());
    EXPECT_TRUE(platform::is_device(platform::NULL_DEVICE));
}

TEST_F(BlockdevTest, BegunOutputInAMissingDirectoryFailsAtOnce)
{
    ScopedTempDir dir;
    EXPECT_EQ(platform::missing_directory_error(), blockdev_begin_output(dir.file("no/such/dir/image.bin").c_str()));
    EXPECT_EQ(6, blockdev_finish_output());
}

// Writes into a begun image are gathered while they follow on from one
// another: whatever the order, the finished file holds each byte where it was
// written, gaps stay zero, and a read before the finish sees the writes.
struct GatherStep {
    uint32_t sector;
    uint32_t count;  // 0: read back sectors [sector, sector + 2)
};
struct GatherCase {
    const char *name;
    std::vector<GatherStep> steps;
};

TEST_F(BlockdevTest, GatheredWritesLandWhereTheyWereWritten)
{
    std::vector<GatherStep> many;
    for (uint32_t s = 3; s < 3 + 700; ++s)
        many.push_back({s, 1});  // more than one transfer can carry
    const GatherCase cases[] = {
        {"neighbours", {{10, 1}, {11, 1}, {12, 3}, {15, 8}}},
        {"a gap between runs", {{10, 1}, {11, 1}, {13, 1}, {14, 2}}},
        {"backwards", {{20, 1}, {19, 1}, {18, 1}}},
        {"a gathered sector written again", {{10, 1}, {11, 1}, {10, 2}, {12, 1}}},
        {"an earlier run overwritten by a large write", {{10, 1}, {11, 1}, {8, 200}, {208, 1}}},
        {"a large write between small ones", {{5, 1}, {6, 1}, {7, 200}, {207, 1}, {300, 1}}},
        {"read back before the finish", {{30, 1}, {31, 1}, {30, 0}, {32, 1}, {31, 0}}},
        {"many neighbours", many},
    };
    for (const GatherCase &c : cases) {
        SCOPED_TRACE(c.name);
        ScopedTempDir dir;
        const std::string path = dir.file("out.img");
        ASSERT_EQ(0, blockdev_begin_output(path.c_str()));
        ASSERT_EQ(1, blockdev_init(4u << 20, 512));
        std::vector<uint8_t> model;
        uint8_t seed = 1;
        for (const GatherStep &step : c.steps) {
            if (step.count == 0) {
                std::vector<uint8_t> back(1024);
                ASSERT_EQ(BLOCKDEV_OK, blockdev_read(0, back.data(), step.sector, 2));
                EXPECT_TRUE(std::equal(back.begin(), back.end(), model.begin() + step.sector * 512));
                continue;
            }
            const std::vector<uint8_t> data = pattern(step.count, seed += 13);
            ASSERT_EQ(BLOCKDEV_OK, blockdev_write(0, data.data(), step.sector, step.count));
            const size_t end = static_cast<size_t>(step.sector + step.count) * 512;
            if (model.size() < end)
                model.resize(end, 0);
            std::copy(data.begin(), data.end(), model.begin() + step.sector * 512);
        }
        ASSERT_EQ(0, blockdev_finish_output());
        EXPECT_EQ(model, oracle::read_file(path));
    }
}

// A gathered write goes out after it was reported done. When the system then
// refuses it (here: the file may not grow past a limit), the next transfer or
// the finish fails with the system's error, and the path keeps what it had.
TEST_F(BlockdevTest, GatheredWriteThatFailsLaterFailsTheBuild)
{
#ifdef _WIN32
    GTEST_SKIP() << "POSIX only: limits the size of files a process may write";
#else
    for (const bool next_transfer : {true, false}) {
        SCOPED_TRACE(next_transfer ? "found by the next transfer" : "found by the finish");
        ScopedTempDir dir;
        const std::string path = dir.file("out.img");
        ASSERT_TRUE(oracle::write_file(path, std::string("old")));
        ASSERT_EQ(0, blockdev_begin_output(path.c_str()));
        ASSERT_EQ(1, blockdev_init(4u << 20, 512));
        struct rlimit previous;
        ASSERT_EQ(0, getrlimit(RLIMIT_FSIZE, &previous));
        void (*handler)(int) = std::signal(SIGXFSZ, SIG_IGN);
        struct rlimit limit = previous;
        limit.rlim_cur = 64 * 1024;
        ASSERT_EQ(0, setrlimit(RLIMIT_FSIZE, &limit));
        const std::vector<uint8_t> data = pattern(1, 3);
        EXPECT_EQ(BLOCKDEV_OK, blockdev_write(0, data.data(), 0, 1));
        // Beyond the limit, and gathered: reported done for now.
        EXPECT_EQ(BLOCKDEV_OK, blockdev_write(0, data.data(), 1000, 1));
        if (next_transfer) {
            EXPECT_EQ(BLOCKDEV_ERROR, blockdev_write(0, data.data(), 2000, 1));
            EXPECT_EQ(EFBIG, blockdev_last_os_error());
            EXPECT_EQ(BLOCKDEV_ERROR, blockdev_read(0, std::vector<uint8_t>(512).data(), 0, 1));
        }
        EXPECT_EQ(EFBIG, blockdev_finish_output());
        setrlimit(RLIMIT_FSIZE, &previous);
        std::signal(SIGXFSZ, handler);
        EXPECT_EQ(std::vector<uint8_t>({'o', 'l', 'd'}), oracle::read_file(path));
        EXPECT_EQ(6, blockdev_close_output());
    }
#endif
}

TEST_F(BlockdevTest, FailedTransferKeepsTheSystemError)
{
    POSIX_ONLY(REASON_FULL_DEVICE);
    // /dev/full accepts the open and refuses every write with "no space".
    ASSERT_EQ(0, blockdev_create_output("/dev/full"));
    ASSERT_EQ(1, blockdev_init(524288, 512));
    EXPECT_EQ(0, blockdev_last_os_error());
    uint8_t sector[512] = {};
    EXPECT_EQ(BLOCKDEV_ERROR, blockdev_write(0, sector, 0, 1));
    EXPECT_EQ(ENOSPC, blockdev_last_os_error());
    ASSERT_EQ(1, blockdev_init(524288, 512));
    EXPECT_EQ(0, blockdev_last_os_error());
}

TEST_F(BlockdevTest, InjectedFailureHitsTheNthTransfer)
{
    ASSERT_TRUE(ramdrive::reset(524288));
    std::vector<uint8_t> data = pattern(1, 3);
    blockdev_fail_transfer(3);
    EXPECT_EQ(BLOCKDEV_OK, blockdev_write(0, data.data(), 1, 1));
    EXPECT_EQ(BLOCKDEV_OK, blockdev_read(0, data.data(), 1, 1));
    EXPECT_EQ(BLOCKDEV_ERROR, blockdev_write(0, data.data(), 2, 1));
    EXPECT_EQ(BLOCKDEV_OK, blockdev_write(0, data.data(), 3, 1));
    EXPECT_EQ(4u, blockdev_transfer_count());
    EXPECT_EQ(std::vector<uint8_t>(512, 0), ramdrive::read(2));
}

}  // namespace
