// How a file's data reaches the image: a large source is copied range by
// range, its holes left unwritten and its data shared with the image
// (cloned) where the output's file system allows it; whatever path a range
// takes, the image holds the bytes the plain copy gives. Also the layout
// that --align asks for and the bmaptool map of --bmap. The clone rows make
// XFS and btrfs file systems of their own on loop devices, which needs root.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/fiemap.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "exfat_reader.h"
#include "kq_fatfs.h"
#include "loop_device.h"
#include "oracles.h"
#include "platform.h"
#include "tool_fixtures.h"

namespace fs = std::filesystem;

namespace {

constexpr uint64_t KIB = 1024;
constexpr uint64_t MIB = 1024 * KIB;
constexpr qint64 EPOCH = 1700000000;

QString q(const std::string &text)
{
    return QString::fromStdString(text);
}

uint32_t le16(const std::vector<uint8_t> &b, size_t at)
{
    return static_cast<uint32_t>(b[at] | (b[at + 1] << 8));
}

uint32_t le32(const std::vector<uint8_t> &b, size_t at)
{
    return le16(b, at) | (le16(b, at + 2) << 16);
}

struct Range {
    uint64_t offset;
    uint64_t bytes;
};

// A file of `size` bytes whose data is only in the ranges given (patterned
// bytes, different in each), holes everywhere else.
bool makeSparse(const std::string &path, uint64_t size, const std::vector<Range> &data, unsigned seed = 1)
{
    const int fd = ::open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0644);
    if (fd < 0)
        return false;
    bool ok = ::ftruncate(fd, static_cast<off_t>(size)) == 0;
    for (const Range &r : data) {
        const std::string bytes = fixture::pattern(r.bytes, seed++);
        ok = ok && ::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(r.offset)) ==
                       static_cast<ssize_t>(bytes.size());
    }
    return ::close(fd) == 0 && ok;
}

// The bytes of the file that are holes, as the system reports them.
uint64_t holeBytes(const std::string &path)
{
    const int fd = ::open(path.c_str(), O_RDONLY);
    if (fd < 0)
        return 0;
    const off_t end = ::lseek(fd, 0, SEEK_END);
    uint64_t holes = 0;
    off_t at = 0;
    while (at < end) {
        const off_t hole = ::lseek(fd, at, SEEK_HOLE);
        if (hole < 0 || hole >= end)
            break;
        off_t data = ::lseek(fd, hole, SEEK_DATA);
        if (data < 0)
            data = end;
        holes += static_cast<uint64_t>(data - hole);
        at = data;
    }
    ::close(fd);
    return holes;
}

// The bytes of the file whose blocks it shares with another file.
uint64_t sharedBytes(const std::string &path)
{
    const int fd = ::open(path.c_str(), O_RDONLY);
    if (fd < 0)
        return 0;
    constexpr unsigned EXTENTS = 512;
    std::vector<uint8_t> room(sizeof(fiemap) + EXTENTS * sizeof(fiemap_extent));
    uint64_t shared = 0;
    uint64_t start = 0;
    for (bool last = false; !last;) {
        std::memset(room.data(), 0, room.size());
        fiemap *map = reinterpret_cast<fiemap *>(room.data());
        map->fm_start = start;
        map->fm_length = ~0ULL;
        map->fm_flags = FIEMAP_FLAG_SYNC;
        map->fm_extent_count = EXTENTS;
        if (::ioctl(fd, FS_IOC_FIEMAP, map) != 0 || map->fm_mapped_extents == 0)
            break;
        for (unsigned i = 0; i < map->fm_mapped_extents; ++i) {
            const fiemap_extent &e = map->fm_extents[i];
            if (e.fe_flags & FIEMAP_EXTENT_SHARED)
                shared += e.fe_length;
            last = (e.fe_flags & FIEMAP_EXTENT_LAST) != 0;
            start = e.fe_logical + e.fe_length;
        }
    }
    ::close(fd);
    return shared;
}

// fsck.exfat over a sparse copy of the image made as long as its volume.
bool exfatClean(const std::string &image)
{
    std::vector<uint8_t> boot(512);
    {
        const int fd = ::open(image.c_str(), O_RDONLY);
        if (fd < 0 || ::pread(fd, boot.data(), boot.size(), 0) != 512) {
            if (fd >= 0)
                ::close(fd);
            return false;
        }
        ::close(fd);
    }
    const uint64_t bytes = (uint64_t{le32(boot, 72)} | uint64_t{le32(boot, 76)} << 32) << boot[108];
    const std::string copy = image + ".check";
    std::string report;
    const bool clean = oracle::run_command("cp --sparse=always " + oracle::shell_quote(image) + " " +
                                           oracle::shell_quote(copy) + " && truncate -s " + std::to_string(bytes) +
                                           " " + oracle::shell_quote(copy)) == 0 &&
                       oracle::fsck_exfat(copy, &report);
    fs::remove(copy);
    return clean;
}

// How a build is asked for.
struct Request {
    KQ_FatType type;
    quint32 sectorsPerCluster;
    quint64 capacity;   // 0: automatic
    quint32 align = 0;  // --align
};

// Builds the tree at source into output in process, with the shortcuts on
// or off; the build's log in *log.
// verify: the output is read back once it is built (--verify), which must
// find what the shortcuts wrote, shared and left unwritten.
FRESULT build(const std::string &source, const std::string &output, const Request &r, bool shortcuts,
              QString *log = nullptr, bool verify = false)
{
    kq_fatfs::setShortcuts(shortcuts);
    FRESULT result = FR_INT_ERR;
    {
        kq_fatfs builder;
        if (log)
            QObject::connect(&builder, &kq_fatfs::message, [log](const QString &text) { *log += text; });
        builder.setFatType(r.type);
        builder.setSourceDateEpoch(EPOCH);
        builder.setAlign(r.align);
        builder.setVerify(verify);
        KQ_Items items;
        if (builder.setOutputFile(q(output)) == 0 && builder.checkOutput() &&
            builder.addFiles(QStringList{q(source)}, items) == 0) {
            result = builder.generate(items, r.capacity, r.sectorsPerCluster);
            if (result == FR_OK && builder.finishOutput() != 0)
                result = FR_DISK_ERR;
        }
        builder.closeOutputFile();
    }
    kq_fatfs::setShortcuts(true);
    return result;
}

class DataPaths : public ::testing::Test
{
protected:
    void SetUp() override
    {
        NEEDS_LINUX_ORACLES();
        root = oracle::make_temp_dir();
        ASSERT_FALSE(root.empty());
    }
    void TearDown() override
    {
        kq_fatfs::setSkipHopelessCapacities(true);
        if (!root.empty())
            fs::remove_all(root);
    }
    std::string root;
};

// ---------------------------------------------------------------------------
// Holes
// ---------------------------------------------------------------------------

struct HoleCase {
    const char *name;
    uint64_t size;
    std::vector<Range> data;
    Request request;
    // Bytes of the source's holes that fill whole clusters of the image, and
    // so stay holes of it, at least.
    uint64_t image_holes;
};

class Holes : public DataPaths, public ::testing::WithParamInterface<HoleCase>
{
};

TEST_P(Holes, StayHolesAndReadAsThePlainCopy)
{
    const HoleCase &c = GetParam();
    fs::create_directories(root + "/src");
    ASSERT_TRUE(makeSparse(root + "/src/sparse.bin", c.size, c.data));
    // A small file beside it goes through the reader as before.
    ASSERT_TRUE(oracle::write_file(root + "/src/small.txt", fixture::pattern(5000, 9)));
    QString log;
    ASSERT_EQ(build(root + "/src", root + "/fast.img", c.request, true, &log), FR_OK) << log.toStdString();
    ASSERT_EQ(build(root + "/src", root + "/plain.img", c.request, false), FR_OK);
    EXPECT_TRUE(oracle::read_file(root + "/fast.img") == oracle::read_file(root + "/plain.img"));
    EXPECT_EQ(fs::file_size(root + "/fast.img"), fs::file_size(root + "/plain.img"));
    EXPECT_GE(holeBytes(root + "/fast.img"), c.image_holes);
    // The data is there, the holes read as zeros: the file reads back whole.
    const std::string out = root + "/out";
    fs::create_directories(out);
    if (c.request.type == KQ_FatType::ExFat) {
        EXPECT_TRUE(exfatClean(root + "/fast.img"));
    } else {
        EXPECT_TRUE(oracle::fsck_fat(root + "/fast.img"));
        ASSERT_TRUE(oracle::mtools_extract(root + "/fast.img", out));
        EXPECT_TRUE(oracle::read_file(out + "/src/sparse.bin") == oracle::read_file(root + "/src/sparse.bin"));
    }
}

const Request EXFAT_4K{KQ_FatType::ExFat, 8, 64 * MIB};
const Request EXFAT_64K{KQ_FatType::ExFat, 128, 64 * MIB};
// FAT32 takes 65526 clusters at least: 4 KiB ones need 256 MiB.
const Request FAT32_4K{KQ_FatType::Fat32, 8, 300 * MIB};
const Request FAT32_4K_ALIGNED{KQ_FatType::Fat32, 8, 300 * MIB, 65536};

INSTANTIATE_TEST_SUITE_P(
    E2E, Holes,
    ::testing::Values(
        HoleCase{"AtTheStart", 6 * MIB, {{3 * MIB, 3 * MIB}}, EXFAT_4K, 5 * MIB / 2},
        HoleCase{"InTheMiddle", 6 * MIB, {{0, MIB}, {5 * MIB, MIB}}, EXFAT_64K, 7 * MIB / 2},
        HoleCase{"AtTheEndWithATail", 6 * MIB + 77, {{0, MIB + 123}}, FAT32_4K, 9 * MIB / 2},
        HoleCase{"AlignedFat32", 6 * MIB, {{2 * MIB, MIB}}, FAT32_4K_ALIGNED, 9 * MIB / 2},
        // Holes smaller than a cluster are written as zeros, larger ones
        // keep the clusters they fill whole.
        HoleCase{"BelowAndAboveACluster", 5 * MIB,
                 {{0, 4 * KIB}, {12 * KIB, 100 * KIB}, {512 * KIB, 4 * KIB}, {3 * MIB, 2 * MIB}},
                 EXFAT_64K, 2 * MIB},
        HoleCase{"NothingButAHole", 8 * MIB, {}, EXFAT_64K, 7 * MIB}),
    [](const ::testing::TestParamInfo<HoleCase> &info) { return std::string(info.param.name); });

TEST_F(DataPaths, RetriedAttemptsLeaveNoStaleBytesInHoles)
{
    // Every size from the estimate up is built, so the last attempt's file
    // lies over clusters earlier ones filled with data.
    kq_fatfs::setSkipHopelessCapacities(false);
    fs::create_directories(root + "/src");
    ASSERT_TRUE(makeSparse(root + "/src/a.bin", 5 * MIB, {{0, 5 * MIB}}, 3));
    ASSERT_TRUE(makeSparse(root + "/src/b.bin", 6 * MIB, {{5 * MIB, MIB}}, 4));
    const Request r{KQ_FatType::Fat16, 8, 0};
    ASSERT_EQ(build(root + "/src", root + "/fast.img", r, true), FR_OK);
    ASSERT_EQ(build(root + "/src", root + "/plain.img", r, false), FR_OK);
    EXPECT_TRUE(oracle::read_file(root + "/fast.img") == oracle::read_file(root + "/plain.img"));
}

TEST_F(DataPaths, AVolumeTooSmallIsReportedAsThePlainCopyReportsIt)
{
    // exFAT finds the volume full at the write that runs out of clusters:
    // a run of clusters, here, which ends the same way a write does.
    fs::create_directories(root + "/src");
    ASSERT_TRUE(makeSparse(root + "/src/sparse.bin", 12 * MIB, {{0, MIB}, {11 * MIB, MIB}}, 10));
    const Request small{KQ_FatType::ExFat, 8, 8 * MIB};
    QString fastLog;
    QString plainLog;
    const FRESULT fast = build(root + "/src", root + "/fast.img", small, true, &fastLog);
    EXPECT_EQ(fast, build(root + "/src", root + "/plain.img", small, false, &plainLog));
    EXPECT_NE(fast, FR_OK);
    EXPECT_EQ(fastLog.toStdString(), plainLog.toStdString());
    EXPECT_TRUE(fastLog.contains(QStringLiteral("has no room left for the file"))) << fastLog.toStdString();
}

// ---------------------------------------------------------------------------
// Clones
// ---------------------------------------------------------------------------

// A file system of its own, made on a loop device over a file and mounted
// under `at`; unmounted and detached when the object goes. Empty reason:
// mounted.
class LoopFileSystem
{
public:
    LoopFileSystem(const std::string &backing, const std::string &kind, const std::string &at) : at(at)
    {
        if (::geteuid() != 0) {
            reason = "mounting a file system needs root";
            return;
        }
        if (oracle::run_command("command -v mkfs." + kind + " >/dev/null") != 0) {
            reason = "mkfs." + kind + " is not installed";
            return;
        }
        fs::create_directories(at);
        if (oracle::run_command("truncate -s 600M " + oracle::shell_quote(backing) + " && mkfs." + kind + " -q " +
                                (kind == "btrfs" ? "-f " : "") + oracle::shell_quote(backing) +
                                " >/dev/null 2>&1") != 0) {
            reason = "mkfs." + kind + " failed";
            return;
        }
        if (oracle::run_command("mount -o loop " + oracle::shell_quote(backing) + " " + oracle::shell_quote(at) +
                                " 2>/dev/null") != 0) {
            reason = "mounting a loop device is not allowed here";
            return;
        }
        mounted = true;
    }
    ~LoopFileSystem()
    {
        if (mounted)
            oracle::run_command("umount " + oracle::shell_quote(at));
    }
    LoopFileSystem(const LoopFileSystem &) = delete;
    LoopFileSystem &operator=(const LoopFileSystem &) = delete;
    std::string at;
    std::string reason;
    bool mounted = false;
};

struct CloneCase {
    const char *name;
    const char *kind;       // the file system made: xfs or btrfs
    bool source_outside;    // the source on the test's own folder (another file system)
    Request request;
    bool shares;            // the image's data is shared with the source
};

class Clones : public DataPaths, public ::testing::WithParamInterface<CloneCase>
{
};

TEST_P(Clones, ShareBlocksOnlyWhereTheyCanAndGiveThePlainBytes)
{
    const CloneCase &c = GetParam();
    LoopFileSystem mounted(root + "/" + c.kind + ".fs", c.kind, root + "/mnt");
    if (!mounted.reason.empty())
        GTEST_SKIP() << mounted.reason;
    const std::string src = (c.source_outside ? root : mounted.at) + "/src";
    fs::create_directories(src);
    // Data, a hole and data again, with a tail that is no whole block.
    ASSERT_TRUE(makeSparse(src + "/data.bin", 12 * MIB + 1000, {{0, 6 * MIB}, {8 * MIB, 4 * MIB + 1000}}, 5));
    const std::string fast = mounted.at + "/fast.img";
    const std::string plain = mounted.at + "/plain.img";
    ASSERT_EQ(build(src, fast, c.request, true, nullptr, true), FR_OK);
    ASSERT_EQ(build(src, plain, c.request, false), FR_OK);
    const std::vector<uint8_t> image = oracle::read_file(fast);
    EXPECT_TRUE(image == oracle::read_file(plain));
    if (c.shares)
        EXPECT_GE(sharedBytes(fast), 9 * MIB);
    else
        EXPECT_EQ(sharedBytes(fast), 0u);
    // Written after the build, the source leaves the image as it was.
    ASSERT_TRUE(makeSparse(src + "/data.bin", 12 * MIB + 1000, {{0, 12 * MIB + 1000}}, 77));
    EXPECT_TRUE(oracle::read_file(fast) == image);
    EXPECT_TRUE(c.request.type == KQ_FatType::ExFat ? exfatClean(fast) : oracle::fsck_fat(fast));
}

INSTANTIATE_TEST_SUITE_P(
    E2E, Clones,
    ::testing::Values(
        CloneCase{"ExfatOnXfs", "xfs", false, EXFAT_4K, true},
        CloneCase{"ExfatOnBtrfs", "btrfs", false, EXFAT_64K, true},
        CloneCase{"AlignedFat32OnXfs", "xfs", false, FAT32_4K_ALIGNED, true},
        CloneCase{"AlignedFat32OnBtrfs", "btrfs", false, FAT32_4K_ALIGNED, true},
        // The data region of a FAT32 volume of 512-byte sectors starts off
        // any block boundary: written.
        CloneCase{"UnalignedFat32OnXfs", "xfs", false, FAT32_4K, false},
        CloneCase{"FromAnotherFileSystem", "btrfs", true, EXFAT_4K, false}),
    [](const ::testing::TestParamInfo<CloneCase> &info) { return std::string(info.param.name); });

TEST_F(DataPaths, Ext4SharesNothingAndGivesThePlainBytes)
{
    std::string kind;
    oracle::run_command("stat -f -c %T " + oracle::shell_quote(root), &kind);
    if (kind.rfind("ext2/ext3", 0) != 0)
        GTEST_SKIP() << "the test folder is not on ext4 (" << kind << ")";
    fs::create_directories(root + "/src");
    ASSERT_TRUE(makeSparse(root + "/src/data.bin", 6 * MIB, {{0, 6 * MIB}}, 6));
    ASSERT_EQ(build(root + "/src", root + "/fast.img", EXFAT_4K, true), FR_OK);
    ASSERT_EQ(build(root + "/src", root + "/plain.img", EXFAT_4K, false), FR_OK);
    EXPECT_TRUE(oracle::read_file(root + "/fast.img") == oracle::read_file(root + "/plain.img"));
    EXPECT_EQ(sharedBytes(root + "/fast.img"), 0u);
}

TEST_F(DataPaths, ADeviceGetsItsHolesWrittenAsZeros)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "loop devices need root";
    // The device holds other bytes everywhere before the build.
    ASSERT_TRUE(oracle::write_file(root + "/device.bin", std::vector<uint8_t>(64 * MIB, 0xA5)));
    LoopDevice loop(root + "/device.bin");
    if (loop.device.empty())
        GTEST_SKIP() << "no loop device to be had (losetup failed)";
    fs::create_directories(root + "/src");
    ASSERT_TRUE(makeSparse(root + "/src/sparse.bin", 8 * MIB, {{MIB, MIB}, {7 * MIB, MIB}}, 7));
    ASSERT_EQ(build(root + "/src", loop.device, EXFAT_4K, true, nullptr, true), FR_OK);
    ASSERT_EQ(build(root + "/src", root + "/plain.img", EXFAT_4K, false), FR_OK);
    const std::vector<uint8_t> plain = oracle::read_file(root + "/plain.img");
    std::vector<uint8_t> written = oracle::read_file(root + "/device.bin");
    ASSERT_GE(written.size(), plain.size());
    written.resize(plain.size());
    EXPECT_TRUE(written == plain);
}

// ---------------------------------------------------------------------------
// --align and --bmap, through the program
// ---------------------------------------------------------------------------

int runTool(const std::string &options, std::string *output)
{
    return oracle::run_command("LC_ALL=C.UTF-8 SOURCE_DATE_EPOCH=1700000000 " FATIMAGE_BINARY " --silent 1 " +
                                   options + " </dev/null 2>&1",
                               output);
}

struct AlignCase {
    const char *type;
    const char *size;
    const char *align;
    uint64_t boundary;
};

class Align : public DataPaths, public ::testing::WithParamInterface<AlignCase>
{
};

TEST_P(Align, PutsTheDataRegionOnTheBoundary)
{
    const AlignCase &c = GetParam();
    fixture::make_tree(root + "/src", {{"a.bin", fixture::pattern(300000, 2)}, {"dir/b.txt", "b"}});
    const std::string image = root + "/image.img";
    std::string output;
    ASSERT_EQ(runTool(std::string("--type ") + c.type + " --size " + c.size + " --align " + c.align +
                          " --fat-dir " + oracle::shell_quote(root + "/src") + " --output " + oracle::shell_quote(image),
                      &output),
              0)
        << output;
    const std::vector<uint8_t> boot = oracle::read_file(image);
    ASSERT_GE(boot.size(), 512u);
    const uint32_t sector = std::string(c.type) == "exFAT" ? 1u << boot[108] : le16(boot, 11);
    if (std::string(c.type) == "exFAT") {
        // The FAT half way into a boundary, as card formatters place it.
        EXPECT_EQ(uint64_t{le32(boot, 80)} * sector % c.boundary, c.boundary / 2);
        EXPECT_EQ(uint64_t{le32(boot, 88)} * sector % c.boundary, 0u);  // the cluster heap
        EXPECT_TRUE(exfatClean(image));
    } else {
        const uint32_t fatSize = le16(boot, 22) != 0 ? le16(boot, 22) : le32(boot, 36);
        const uint64_t rootBytes = uint64_t{le16(boot, 17)} * 32;
        const uint64_t dataStart = (uint64_t{le16(boot, 14)} + uint64_t{boot[16]} * fatSize) * sector + rootBytes;
        EXPECT_EQ(dataStart % c.boundary, 0u);
        // Clusters are whole multiples of the boundary or divide it.
        const uint64_t cluster = uint64_t{boot[13]} * sector;
        EXPECT_TRUE(cluster % c.boundary == 0 || c.boundary % cluster == 0);
        EXPECT_TRUE(oracle::fsck_fat(image));
        ASSERT_TRUE(oracle::mtools_extract(image, root + "/out"));
        EXPECT_EQ(fixture::entry_names(root + "/out"), (std::vector<std::string>{"a.bin", "dir"}));
        EXPECT_TRUE(oracle::read_file(root + "/out/a.bin") == oracle::read_file(root + "/src/a.bin"));
    }
}

INSTANTIATE_TEST_SUITE_P(E2E, Align,
                         ::testing::Values(AlignCase{"FAT16", "24M", "4K", 4096},
                                           AlignCase{"FAT16", "24M", "1M", MIB},
                                           AlignCase{"FAT32", "100M", "64K", 65536},
                                           AlignCase{"FAT32", "100M", "4M", 4 * MIB},
                                           AlignCase{"exFAT", "100M", "1M", MIB}),
                         [](const ::testing::TestParamInfo<AlignCase> &info) {
                             return std::string(info.param.type) + "_" + info.param.align;
                         });

TEST_F(DataPaths, AlignRefusesWhatIsNoUsableBoundary)
{
    fixture::make_tree(root + "/src", {{"a.txt", "a"}});
    for (const char *options : {"--align 2K", "--align 12K", "--align 32M", "--align x",
                                "--align 3M --partition-table gpt"}) {
        std::string output;
        EXPECT_NE(runTool(std::string(options) + " --fat-dir " + oracle::shell_quote(root + "/src") + " --output " +
                              oracle::shell_quote(root + "/image.img"),
                          &output),
                  0)
            << options;
        EXPECT_NE(output.find("ERROR: Invalid alignment"), std::string::npos) << options << "\n" << output;
        EXPECT_FALSE(fs::exists(root + "/image.img")) << options;
    }
}

TEST_F(DataPaths, BmapCopiesTheImageOntoADevice)
{
    // Holes of a source larger than a cluster are clusters of the file that
    // the image leaves unwritten: the map must carry them as zeros.
    fs::create_directories(root + "/src");
    ASSERT_TRUE(makeSparse(root + "/src/sparse.bin", 16 * MIB, {{0, MIB}, {12 * MIB, 100 * KIB}}, 8));
    ASSERT_TRUE(oracle::write_file(root + "/src/small.txt", "small\n"));
    const std::string image = root + "/image.img";
    const std::string map = root + "/image.bmap";
    std::string output;
    ASSERT_EQ(runTool("--type FAT16 --sectors-per-cluster 8 --size 64M --full-size --fat-dir " +
                          oracle::shell_quote(root + "/src") + " --output " + oracle::shell_quote(image) + " --bmap " +
                          oracle::shell_quote(map),
                      &output),
              0)
        << output;
    const std::vector<uint8_t> text = oracle::read_file(map);
    const std::string bmap(text.begin(), text.end());
    EXPECT_NE(bmap.find("<BlocksCount> 16384 </BlocksCount>"), std::string::npos) << bmap;
    // The file's clusters are mapped, its holes too; the free ones are not.
    const size_t at = bmap.find("<MappedBlocksCount> ");
    ASSERT_NE(at, std::string::npos);
    const unsigned long mapped = std::stoul(bmap.substr(at + 20));
    EXPECT_GE(mapped, 16 * MIB / 4096);
    EXPECT_LT(mapped, 16 * MIB / 4096 + 200);
    if (::geteuid() != 0)
        GTEST_SKIP() << "copying onto a loop device needs root";
    if (oracle::run_command("command -v bmaptool >/dev/null") != 0)
        GTEST_SKIP() << "bmaptool is not installed";
    // Onto a device that held other bytes, the volume reads as the image's;
    // onto one of zeros, it is the image byte for byte.
    for (const uint8_t before : {uint8_t{0xA5}, uint8_t{0}}) {
        ASSERT_TRUE(oracle::write_file(root + "/device.bin", std::vector<uint8_t>(64 * MIB, before)));
        LoopDevice loop(root + "/device.bin");
        if (loop.device.empty())
            GTEST_SKIP() << "no loop device to be had (losetup failed)";
        ASSERT_EQ(oracle::run_command("bmaptool copy --bmap " + oracle::shell_quote(map) + " " +
                                          oracle::shell_quote(image) + " " + oracle::shell_quote(loop.device) +
                                          " >/dev/null 2>&1"),
                  0);
        if (before == 0) {
            EXPECT_TRUE(oracle::read_file(root + "/device.bin") == oracle::read_file(image));
            continue;
        }
        EXPECT_TRUE(oracle::fsck_fat(root + "/device.bin"));
        fs::remove_all(root + "/out");
        ASSERT_TRUE(oracle::mtools_extract(root + "/device.bin", root + "/out"));
        std::string difference;
        EXPECT_TRUE(oracle::trees_equal(root + "/src", root + "/out", &difference)) << difference;
    }
}

TEST_F(DataPaths, BmapRefusesADeviceOutput)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "loop devices need root";
    ASSERT_TRUE(oracle::write_file(root + "/device.bin", std::vector<uint8_t>(16 * MIB, 0)));
    LoopDevice loop(root + "/device.bin");
    if (loop.device.empty())
        GTEST_SKIP() << "no loop device to be had (losetup failed)";
    fixture::make_tree(root + "/src", {{"a.txt", "a"}});
    std::string output;
    EXPECT_NE(runTool("--size 8M --fat-dir " + oracle::shell_quote(root + "/src") + " --output " + loop.device +
                          " --bmap " + oracle::shell_quote(root + "/map.bmap"),
                      &output),
              0);
    EXPECT_NE(output.find("maps an image file"), std::string::npos) << output;
    EXPECT_FALSE(fs::exists(root + "/map.bmap"));
}

}  // namespace
