// "--verify" through whole runs of the tool in this process: a clean build
// reads back as written and leaves the image it would have made anyway; a
// write that the output reports done and then does not keep (a byte
// flipped, the old bytes kept) fails the run with the offset of the first
// bad byte and keeps what the output path held; and on a loop device, a
// byte the device changes after the build's flush and before the read-back
// is found there too.
#include <gtest/gtest.h>

#ifndef _WIN32
#include <fcntl.h>
#include <unistd.h>
#endif

#include <QRegularExpression>
#include <QString>
#include <QStringList>
#include <cstdint>
#include <string>
#include <vector>

#include "blockdev.h"
#include "fat.h"
#include "loop_device.h"
#include "oracles.h"
#include "platform.h"
#include "scoped_temp_dir.h"
#include "tool_fixtures.h"
#include "tool_in_process.h"

namespace {

const QString SUCCESS = QStringLiteral("Successfully generated");
const QString VERIFIED = QStringLiteral("read back as written");
const QString DIFFERS = QStringLiteral("does not read back as it was written: the first bad byte is at offset ");

struct ToolRun {
    int exit = 0;
    QString output;
    uint32_t writes = 0;
    uint64_t spoiled = UINT64_MAX;
};

// One run of the tool in this process, with the n-th write spoiled (0: none).
ToolRun run_tool(const std::vector<std::string> &arguments, uint32_t spoil_at = 0, uint8_t how = 0)
{
    const fixture::InProcessRun run =
        fixture::run_tool_in_process(arguments, [spoil_at, how]() { blockdev_spoil_write(spoil_at, how); });
    ToolRun result;
    result.exit = run.exit;
    result.output = run.output;
    result.writes = blockdev_write_count();
    result.spoiled = blockdev_spoiled_offset();
    blockdev_spoil_write(0, 0);
    return result;
}

// The first bad byte the run's error line names and the bytes after it
// that may hold it instead (0: the byte itself); false without such a line.
bool named_offset(const QString &output, uint64_t *offset, uint64_t *after)
{
    static const QRegularExpression LINE(
        QStringLiteral("the first bad byte is at offset ([0-9]+)(?: or among the ([0-9]+) bytes written after it)?"));
    const QRegularExpressionMatch match = LINE.match(output);
    if (!match.hasMatch())
        return false;
    *offset = match.captured(1).toULongLong();
    *after = match.captured(2).isEmpty() ? 0 : match.captured(2).toULongLong();
    return true;
}

uint64_t first_difference(const std::vector<uint8_t> &a, const std::vector<uint8_t> &b)
{
    const size_t common = a.size() < b.size() ? a.size() : b.size();
    for (size_t i = 0; i < common; ++i) {
        if (a[i] != b[i])
            return i;
    }
    return a.size() == b.size() ? UINT64_MAX : common;
}

// The tool lists each folder newest first; with a source date epoch before
// every file the order is by name, so each run repeats the clean one.
struct FixedBuildTime {
    FixedBuildTime() { qputenv("SOURCE_DATE_EPOCH", "1700000000"); }
    ~FixedBuildTime() { qunsetenv("SOURCE_DATE_EPOCH"); }
};

std::vector<fixture::Node> tree()
{
    std::vector<fixture::Node> nodes = {{"src/a.txt", "first file\n"},
                                        {"src/sub/Long File Name.bin", fixture::pattern(3000, 7)},
                                        {"src/sub/deep/x.txt", "x"},
                                        {"src/empty/"},
                                        {"src/big.bin", fixture::pattern(700 * 1024, 8)}};
    for (int i = 0; i < 20; i++)
        nodes.push_back({"src/many/entry number " + std::to_string(i) + ".txt", std::to_string(i)});
    return nodes;
}

struct VerifyCase {
    const char *name;
    std::vector<std::string> options;
};

class Verify : public ::testing::TestWithParam<VerifyCase>
{
};

// A clean build reads back as written, and the image is the one the same
// build without "--verify" makes.
TEST_P(Verify, CleanBuildReadsBackAsWritten)
{
    const FixedBuildTime fixed;
    ScopedTempDir dir;
    fixture::make_tree(dir.path(), tree());
    std::vector<std::string> arguments{"--fat-dir", dir.file("src"), "--output", dir.file("plain.img")};
    arguments.insert(arguments.end(), GetParam().options.begin(), GetParam().options.end());
    const ToolRun plain = run_tool(arguments);
    ASSERT_EQ(0, plain.exit) << plain.output.toStdString();
    arguments[3] = dir.file("verified.img");
    arguments.push_back("--verify");
    const ToolRun verified = run_tool(arguments);
    ASSERT_EQ(0, verified.exit) << verified.output.toStdString();
    EXPECT_TRUE(verified.output.contains(VERIFIED)) << verified.output.toStdString();
    EXPECT_FALSE(plain.output.contains(VERIFIED));
    EXPECT_EQ(oracle::read_file(dir.file("plain.img")), oracle::read_file(dir.file("verified.img")));
}

// Every write of a build spoiled in turn: a run whose output is left other
// than the clean image fails, naming the first byte that differs from it
// (or bytes that hold it), and keeps what the path held; a run whose spoiled
// bytes were written over again may pass, with the clean image, or fail
// naming the spoiled byte (the output did not keep it).
TEST_P(Verify, EverySpoiledWriteIsFoundWhereItIs)
{
    const FixedBuildTime fixed;
    ScopedTempDir dir;
    fixture::make_tree(dir.path(), tree());
    const std::string image = dir.file("out.img");
    std::vector<std::string> arguments{"--fat-dir", dir.file("src"), "--output", image};
    arguments.insert(arguments.end(), GetParam().options.begin(), GetParam().options.end());
    std::vector<std::string> verifying = arguments;
    verifying.push_back("--verify");

    const ToolRun clean = run_tool(verifying);
    ASSERT_EQ(0, clean.exit) << clean.output.toStdString();
    ASSERT_GT(clean.writes, 0u);
    const std::vector<uint8_t> good = oracle::read_file(image);
    std::string misreported;
    std::string first;
    for (const uint8_t how : {BLOCKDEV_SPOIL_FLIP, BLOCKDEV_SPOIL_LOSE}) {
        for (uint32_t n = 1; n <= clean.writes; n++) {
            // What the spoiled build leaves without a read-back; a build
            // that read the spoiled bytes back itself (a boot sector, a FAT
            // sector) fails without one, and must with one too.
            const ToolRun unchecked = run_tool(arguments, n, how);
            const std::vector<uint8_t> left = oracle::read_file(image);
            const uint64_t changed = first_difference(good, left);
            const ToolRun checked = run_tool(verifying, n, how);
            const bool kept = oracle::read_file(image) == left;
            uint64_t offset = 0;
            uint64_t after = 0;
            const bool named = named_offset(checked.output, &offset, &after);
            const uint64_t expected = changed != UINT64_MAX ? changed : checked.spoiled;
            const bool failed = checked.exit == FR_DISK_ERR && !checked.output.contains(SUCCESS) && named &&
                                checked.output.contains(QString::fromStdString(image)) && offset <= expected &&
                                expected <= offset + after && kept;
            const bool passed = checked.exit == 0 && changed == UINT64_MAX && kept;
            const bool refused = checked.exit != 0 && !checked.output.contains(SUCCESS) && kept;
            if (unchecked.exit == 0 ? failed || passed : refused)
                continue;
            if (first.empty())
                first = std::string(how == BLOCKDEV_SPOIL_FLIP ? "flipped" : "lost") + " write " +
                        std::to_string(n) + ": spoiled byte " + std::to_string(checked.spoiled) +
                        ", first change " + std::to_string(changed) + ", exit " + std::to_string(checked.exit) +
                        ", output:\n" + checked.output.toStdString();
            misreported += " " + std::to_string(n);
        }
    }
    EXPECT_TRUE(misreported.empty()) << "of " << clean.writes << " writes, spoiling these was misreported:"
                                     << misreported << "\nThe first: " << first;
}

INSTANTIATE_TEST_SUITE_P(
    Tool, Verify,
    ::testing::Values(VerifyCase{"Fat12", {"--size", "2M", "--lfn", "--volume-name", "VERIFY"}},
                      VerifyCase{"Fat32", {"--type", "FAT32", "--sectors-per-cluster", "2"}},
                      VerifyCase{"ExFat", {"--type", "exFAT", "--size", "8M"}},
                      VerifyCase{"GptDisk", {"--partition-table", "gpt", "--lfn"}},
                      VerifyCase{"FullSizeOf4096ByteSectors",
                                 {"--size", "8M", "--sector-size", "4096", "--full-size"}}),
    [](const ::testing::TestParamInfo<VerifyCase> &info) { return std::string(info.param.name); });

#ifndef _WIN32
// What the device does between the build's flush and the read-back: it
// changes the byte at `offset` (none: UINT64_MAX) through a descriptor of
// its own, as a card that keeps other bytes than it was given.
struct DeviceChange {
    std::string device;
    uint64_t offset;
    bool done = false;
};

void change_device(void *context)
{
    DeviceChange *change = static_cast<DeviceChange *>(context);
    if (change->offset == UINT64_MAX)
        return;
    const int fd = ::open(change->device.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0)
        return;
    uint8_t byte = 0;
    if (::pread(fd, &byte, 1, static_cast<off_t>(change->offset)) == 1) {
        byte = static_cast<uint8_t>(~byte);
        change->done = ::pwrite(fd, &byte, 1, static_cast<off_t>(change->offset)) == 1 && ::fsync(fd) == 0;
    }
    ::close(fd);
}

struct DeviceCase {
    const char *name;
    // Where the device changes a byte: in the data of the file that starts
    // with MARKER (found on the device), or nowhere.
    bool change;
};

class VerifyDevice : public ::testing::TestWithParam<DeviceCase>
{
protected:
    void TearDown() override { blockdev_before_verify(nullptr, nullptr); }
};

const std::string MARKER = "verify-marker:0123456789abcdef";

// The offset of the marker on the device, or UINT64_MAX.
uint64_t marker_offset(const std::string &device)
{
    std::vector<uint8_t> bytes(16 * 1048576);
    const int fd = ::open(device.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return UINT64_MAX;
    const ssize_t got = ::pread(fd, bytes.data(), bytes.size(), 0);
    ::close(fd);
    const std::string text(bytes.begin(), bytes.begin() + (got > 0 ? got : 0));
    const size_t at = text.find(MARKER);
    return at == std::string::npos ? UINT64_MAX : at;
}

TEST_P(VerifyDevice, ChangeAfterTheFlushIsFound)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "loop devices need root";
    const FixedBuildTime fixed;
    ScopedTempDir dir;
    fixture::make_tree(dir.path(), tree());
    fixture::make_tree(dir.path(), {{"src/marked.bin", MARKER + fixture::pattern(300000, 3)}});
    const std::string backing = dir.file("card.img");
    ASSERT_TRUE(oracle::write_file(backing, std::vector<uint8_t>(32 * 1048576, 0xA5)));
    LoopDevice loop(backing);
    if (loop.device.empty())
        GTEST_SKIP() << "no loop device to be had (losetup failed)";
    const std::vector<std::string> arguments{"--fat-dir", dir.file("src"), "--output", loop.device,
                                             "--size", "device", "--partition-table", "mbr"};

    // A first build tells where the marked file's data lies; the same build
    // again puts it there again.
    ASSERT_EQ(0, run_tool(arguments).exit);
    const uint64_t marker = marker_offset(loop.device);
    ASSERT_NE(UINT64_MAX, marker);
    DeviceChange change{loop.device, GetParam().change ? marker + 5 : UINT64_MAX};
    blockdev_before_verify(change_device, &change);
    std::vector<std::string> verifying = arguments;
    verifying.push_back("--verify");
    const ToolRun run = run_tool(verifying);
    const std::string output = run.output.toStdString();
    // The device's writing is said when it ends.
    EXPECT_TRUE(run.output.contains(QStringLiteral("MiB to \"") + QString::fromStdString(loop.device)))
        << output;
    if (!GetParam().change) {
        EXPECT_EQ(0, run.exit) << output;
        EXPECT_TRUE(run.output.contains(VERIFIED)) << output;
        return;
    }
    ASSERT_TRUE(change.done);
    EXPECT_EQ(FR_DISK_ERR, run.exit) << output;
    EXPECT_FALSE(run.output.contains(SUCCESS)) << output;
    EXPECT_TRUE(run.output.contains(QStringLiteral("The device holds what was written"))) << output;
    uint64_t offset = 0;
    uint64_t after = 0;
    ASSERT_TRUE(named_offset(run.output, &offset, &after)) << output;
    EXPECT_LE(offset, change.offset) << output;
    EXPECT_LE(change.offset, offset + after) << output;
}

INSTANTIATE_TEST_SUITE_P(Tool, VerifyDevice,
                         ::testing::Values(DeviceCase{"Clean", false}, DeviceCase{"ByteChangedOnTheDevice", true}),
                         [](const ::testing::TestParamInfo<DeviceCase> &info) { return std::string(info.param.name); });
#endif

}  // namespace
