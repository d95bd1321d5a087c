// Outputs that are devices, and outputs that are not files at all, through
// the built program: a device is measured before anything is written (its
// size, its logical block size), "--size device" fills it, pipes and
// character devices are refused; and the identifiers (volume serial, disk and
// partition GUIDs) tell images apart, stay the same for the same inputs and
// can be given. Device rows run on loop devices, which need root.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "loop_device.h"
#include "oracles.h"
#include "platform.h"
#include "tool_fixtures.h"

namespace fs = std::filesystem;

namespace {

constexpr uint64_t MIB = 1048576;
const char EPOCH[] = "1700000000";
const char SUCCESS[] = "Successfully generated FAT file system data.";
const char EXFAT_SUCCESS[] = "Successfully generated exFAT file system data.";
const char NOT_READABLE_BACK[] = "is neither a file nor a disk (a pipe or a character device such as /dev/null): an "
                                 "image is read back while it is built, which it cannot be there. Write to a file "
                                 "and copy that. Nothing was written.";

uint32_t le32(const std::vector<uint8_t> &b, size_t at)
{
    return static_cast<uint32_t>(b[at] | (b[at + 1] << 8) | (b[at + 2] << 16)) | (static_cast<uint32_t>(b[at + 3]) << 24);
}

std::vector<fixture::Node> smallTree()
{
    return {{"EFI/BOOT/BOOTX64.EFI", fixture::pattern(90000, 1)}, {"readme.txt", "read me\n"}, {"empty/"}};
}

class Devices : public ::testing::Test
{
protected:
    void SetUp() override
    {
        NEEDS_LINUX_ORACLES();
        root = oracle::make_temp_dir();
        ASSERT_FALSE(root.empty());
        fixture::make_tree(root + "/src", smallTree());
        // More root entries than a fixed root of one 4096-byte sector holds.
        std::vector<fixture::Node> many;
        for (int i = 0; i < 150; ++i)
            many.push_back({"f" + std::to_string(i) + ".txt", "x"});
        fixture::make_tree(root + "/many", many);
    }
    void TearDown() override
    {
        if (!root.empty()) {
            oracle::run_command("chmod -R u+rwx " + oracle::shell_quote(root));
            fs::remove_all(root);
        }
    }
    // The program's exit status as the shell sees it, its lines in *output.
    int build(const std::string &options, std::string *output, const std::string &prefix = std::string())
    {
        const std::string command = "cd " + oracle::shell_quote(root) + " && LC_ALL=C.UTF-8 SOURCE_DATE_EPOCH=" +
                                    EPOCH + " " + prefix + " " FATIMAGE_BINARY " --silent 1 " + options +
                                    " </dev/null 2>&1";
        return oracle::run_command(command, output);
    }
    std::string root;
};

// Where a row writes: a file (holding earlier bytes), a loop device over a
// file of the given size and logical block size, or something else.
enum Target { FileOutput, LoopOutput, NullDevice, Fifo, ReadOnlyFolder };

struct DeviceCase {
    const char *name;
    Target target;
    uint64_t device_bytes;  // LoopOutput
    uint32_t block;         // LoopOutput: logical block size
    const char *options;    // $OUT: the output
    int exit;
    std::vector<const char *> lines;  // in order, each within a line
    // A build that succeeds: the volume's first byte on the output, its
    // size in bytes (0: not checked), its kind, and the table sfdisk reads.
    uint64_t volume_offset;
    uint64_t volume_bytes;
    const char *kind;   // "fat" or "exfat"
    const char *table;  // "", "gpt" or "dos"
    // A failure found while the volume is filled: a device, written in
    // place, then holds the part written (a refusal writes nothing).
    bool fails_while_filling = false;
};

class DeviceRows : public Devices, public ::testing::WithParamInterface<DeviceCase>
{
};

// The volume's bytes of the output as a file of their own.
std::string volumeCopy(const std::string &output, uint64_t offset, uint64_t bytes, const std::string &copy)
{
    const std::string command = "dd status=none bs=1M iflag=skip_bytes,count_bytes if=" + oracle::shell_quote(output) +
                                " of=" + oracle::shell_quote(copy) + " skip=" + std::to_string(offset) +
                                " count=" + std::to_string(bytes);
    return oracle::run_command(command) == 0 ? copy : std::string();
}

TEST_P(DeviceRows, RefuseOrBuildWhatWasAsked)
{
    const DeviceCase &c = GetParam();
    const std::vector<uint8_t> before(c.target == LoopOutput ? c.device_bytes : 4096, 0x5A);
    std::string backing = root + "/output.bin";
    std::string out = backing;
    std::string prefix;
    std::unique_ptr<LoopDevice> loop;
    switch (c.target) {
    case FileOutput:
        ASSERT_TRUE(oracle::write_file(backing, before));
        break;
    case LoopOutput:
        if (::geteuid() != 0)
            GTEST_SKIP() << "loop devices need root";
        ASSERT_TRUE(oracle::write_file(backing, before));
        loop.reset(new LoopDevice(backing, c.block));
        if (loop->device.empty())
            GTEST_SKIP() << "no loop device to be had (losetup failed)";
        out = loop->device;
        break;
    case NullDevice:
        out = "/dev/null";
        break;
    case Fifo:
        out = root + "/pipe";
        ASSERT_TRUE(platform::make_fifo(out));
        break;
    case ReadOnlyFolder:
        // A writable output in a folder that takes no new file. Root may
        // write anywhere: the program then runs as nobody.
        fs::create_directories(root + "/ro");
        out = backing = root + "/ro/o.img";
        ASSERT_TRUE(oracle::write_file(backing, before));
        ASSERT_EQ(0, oracle::run_command("chmod 755 " + oracle::shell_quote(root) + " && chmod 666 " +
                                         oracle::shell_quote(backing) + " && chmod 555 " +
                                         oracle::shell_quote(root + "/ro")));
        if (::geteuid() == 0) {
            if (oracle::run_command("command -v setpriv") != 0)
                GTEST_SKIP() << "as root the folder's mode means nothing, and setpriv is missing";
            prefix = "setpriv --reuid=65534 --regid=65534 --clear-groups";
        }
        break;
    }
    std::string options = c.options;
    options.replace(options.find("$OUT"), 4, out);
    std::string output;
    const int exit = build("--fat-dir src " + options, &output, prefix);
    EXPECT_EQ(c.exit, exit) << output;
    size_t at = 0;
    for (const char *line : c.lines) {
        const size_t found = output.find(line, at);
        EXPECT_NE(std::string::npos, found) << "missing, in order: " << line << "\n" << output;
        if (found != std::string::npos)
            at = found;
    }
    std::string report;
    if (c.exit == 0 && *c.table) {
        // Read on the device itself: it has the logical block size the
        // table was written for.
        ASSERT_EQ(0, oracle::run_command("sfdisk --json " + oracle::shell_quote(out), &report)) << report;
        EXPECT_TRUE(std::regex_search(report, std::regex(std::string("\"label\":\\s*\"") + c.table + "\"")))
            << report;
        EXPECT_TRUE(std::regex_search(report, std::regex("\"sectorsize\":\\s*" + std::to_string(c.block))))
            << report;
        EXPECT_EQ(0, oracle::run_command("sfdisk --verify " + oracle::shell_quote(out), &report)) << report;
    }
    loop.reset();  // detached: the backing file holds what the device got
    if (c.exit != 0) {
        if (!c.fails_while_filling &&
            (c.target == FileOutput || c.target == LoopOutput || c.target == ReadOnlyFolder)) {
            EXPECT_TRUE(oracle::read_file(backing) == before) << "the output was written";
        }
        return;
    }
    const uint64_t bytes = c.volume_bytes ? c.volume_bytes : c.device_bytes - c.volume_offset;
    const std::string volume = volumeCopy(backing, c.volume_offset, bytes, root + "/volume.bin");
    ASSERT_FALSE(volume.empty());
    if (c.volume_bytes && std::string(c.kind) == "fat") {
        EXPECT_EQ(c.volume_bytes, oracle::volume_bytes(volume));
    }
    if (std::string(c.kind) == "exfat") {
        EXPECT_EQ(0, oracle::run_command("fsck.exfat -n " + oracle::shell_quote(volume), &report)) << report;
        return;
    }
    EXPECT_TRUE(oracle::fsck_fat(volume, &report)) << report;
    ASSERT_TRUE(oracle::mtools_extract(volume, root + "/extracted", &report)) << report;
    EXPECT_TRUE(oracle::trees_equal(root + "/src", root + "/extracted", &report)) << report;
}

// A GPT keeps 33 sectors of 512 bytes (5 of 4096) at the disk's end.
constexpr uint64_t GPT_TAIL_512 = 33 * 512;
constexpr uint64_t GPT_TAIL_4096 = 5 * 4096;

INSTANTIATE_TEST_SUITE_P(
    E2E, DeviceRows,
    ::testing::Values(
        DeviceCase{"BareVolumeLargerThanTheDevice", LoopOutput, 10 * MIB, 512, "--size 64M --output $OUT", 19,
                   {"(10485760 bytes) is too small for a volume of 67108864 bytes. Nothing was written."},
                   0, 0, "", ""},
        DeviceCase{"ExfatLargerThanTheDevice", LoopOutput, 10 * MIB, 512, "--type exFAT --size 64M --output $OUT",
                   19, {"(10485760 bytes) is too small for a volume of 67108864 bytes. Nothing was written."}, 0, 0,
                   "", ""},
        // The automatic size needs 1.1 MiB and more for the tree.
        DeviceCase{"TreeLargerThanTheDevice", LoopOutput, 64 * 1024, 512, "--output $OUT", 19,
                   {"(65536 bytes) is too small for a volume of"}, 0, 0, "", ""},
        DeviceCase{"SizeDeviceFillsABareDevice", LoopOutput, 40 * MIB, 512, "--type FAT32 --size device --output $OUT",
                   0, {SUCCESS}, 0, 40 * MIB, "fat", ""},
        DeviceCase{"SizeDeviceFillsTheGptPartition", LoopOutput, 40 * MIB, 512,
                   "--size DEVICE --partition-table gpt --output $OUT", 0, {SUCCESS}, MIB,
                   40 * MIB - MIB - GPT_TAIL_512, "fat", "gpt"},
        DeviceCase{"SizeDeviceFillsTheMbrPartition", LoopOutput, 40 * MIB, 512,
                   "--type exFAT --size device --partition-table mbr --output $OUT", 0, {EXFAT_SUCCESS}, MIB,
                   39 * MIB, "exfat", "dos"},
        DeviceCase{"SizeDeviceOnAFile", FileOutput, 0, 512, "--size device --output $OUT", 255,
                   {"ERROR: \"--size device\" makes the volume fill the device it is written to, and the output",
                    "is not a device: give the size (\"--size 64M\") or leave \"--size\" out."},
                   0, 0, "", ""},
        DeviceCase{"SectorSizeOtherThanTheDevices", LoopOutput, 40 * MIB, 4096,
                   "--sector-size 512 --partition-table gpt --output $OUT", 255,
                   {"has sectors of 4096 bytes, and \"--sector-size 512\" asks for 512: a disk of other sectors "
                    "than the device's cannot be read on it. Give \"--sector-size 4096\" or leave it out. Nothing "
                    "was written."},
                   0, 0, "", ""},
        DeviceCase{"SectorSizeOf512OnA512Device", LoopOutput, 40 * MIB, 512,
                   "--sector-size 4096 --output $OUT", 255,
                   {"has sectors of 512 bytes, and \"--sector-size 4096\" asks for 4096"}, 0, 0, "", ""},
        DeviceCase{"SectorSizeLeftOutTakesTheDevices", LoopOutput, 40 * MIB, 4096,
                   "--size device --partition-table gpt --output $OUT", 0,
                   {"has sectors of 4096 bytes: the image is made with them (\"--sector-size 4096\").", SUCCESS},
                   MIB, 40 * MIB - MIB - GPT_TAIL_4096, "fat", "gpt"},
        // The root is counted in the device's sectors that the build took.
        DeviceCase{"FullRootInTheDevicesSectors", LoopOutput, 40 * MIB, 4096,
                   "--type FAT16 --n-root 16 --fat-dir many --output $OUT", 7,
                   {"ERROR: The root directory holds 128 entries, and the files need 150", "\"--n-root 256\""}, 0,
                   0, "", "", true},
        DeviceCase{"NullDevice", NullDevice, 0, 512, "--output $OUT", 255, {"ERROR: The output \"/dev/null\" ",
                   NOT_READABLE_BACK}, 0, 0, "", ""},
        DeviceCase{"Pipe", Fifo, 0, 512, "--output $OUT", 255, {"/pipe\" ", NOT_READABLE_BACK}, 0, 0, "", ""},
        DeviceCase{"ReadOnlyFolderOfAWritableOutput", ReadOnlyFolder, 0, 512, "--output $OUT", 255,
                   {"/ro/o.img\": the image is made in a temporary file in the folder \"",
                    "/ro\" and takes the output's place once it is whole, and that temporary file cannot be made "
                    "there: Permission denied"},
                   0, 0, "", ""}),
    [](const ::testing::TestParamInfo<DeviceCase> &info) { return std::string(info.param.name); });

// What a disk image says of itself: the disk GUID, the partition GUID and the
// volume serial (read from the boot sector at 1 MiB).
struct Identifiers {
    std::string disk;
    std::string partition;
    uint32_t serial = 0;
};

Identifiers identifiersOf(const std::string &image)
{
    Identifiers ids;
    std::string json;
    oracle::run_command("sfdisk --json " + oracle::shell_quote(image), &json);
    std::smatch m;
    if (std::regex_search(json, m, std::regex("\"id\":\\s*\"([^\"]*)\"")))
        ids.disk = m[1];
    if (std::regex_search(json, m, std::regex("\"uuid\":\\s*\"([^\"]*)\"")))
        ids.partition = m[1];
    const std::vector<uint8_t> bytes = oracle::read_file(image);
    if (bytes.size() >= MIB + 512) {
        const std::vector<uint8_t> boot(bytes.begin() + MIB, bytes.begin() + MIB + 512);
        const bool exfat = std::string(boot.begin() + 3, boot.begin() + 11) == "EXFAT   ";
        const bool fat32 = std::string(boot.begin() + 82, boot.begin() + 87) == "FAT32";
        ids.serial = le32(boot, exfat ? 100 : fat32 ? 67 : 39);
    }
    return ids;
}

// Three different disks under one SOURCE_DATE_EPOCH differ in every
// identifier; the same tree twice gives the same bytes; one byte of one file
// name changes them all.
TEST_F(Devices, IdentifiersTellImagesApart)
{
    fixture::make_tree(root + "/data", {{"photos/a.jpg", fixture::pattern(5000, 7)}, {"notes.txt", "notes\n"}});
    struct Disk {
        const char *options;
        std::string image;
    };
    const std::vector<Disk> disks = {
        {"--type FAT32 --partition-table gpt --esp --fat-dir src", root + "/esp.img"},
        {"--type FAT32 --partition-table gpt --volume-name DATA --fat-dir data", root + "/data.img"},
        {"--type exFAT --partition-table gpt --fat-dir src", root + "/exfat.img"},
    };
    std::vector<Identifiers> seen;
    for (const Disk &disk : disks) {
        std::string output;
        ASSERT_EQ(0, build(std::string(disk.options) + " --output " + disk.image, &output)) << output;
        std::string report;
        EXPECT_EQ(0, oracle::run_command("sfdisk --verify " + oracle::shell_quote(disk.image), &report)) << report;
        seen.push_back(identifiersOf(disk.image));
        ASSERT_FALSE(seen.back().disk.empty()) << disk.options;
        ASSERT_FALSE(seen.back().partition.empty()) << disk.options;
    }
    for (size_t i = 0; i < seen.size(); ++i) {
        for (size_t j = i + 1; j < seen.size(); ++j) {
            SCOPED_TRACE(std::string(disks[i].options) + " / " + disks[j].options);
            EXPECT_NE(seen[i].disk, seen[j].disk);
            EXPECT_NE(seen[i].partition, seen[j].partition);
            EXPECT_NE(seen[i].serial, seen[j].serial);
        }
    }

    std::string output;
    ASSERT_EQ(0, build(std::string(disks[0].options) + " --output again.img", &output)) << output;
    EXPECT_TRUE(oracle::read_file(root + "/again.img") == oracle::read_file(disks[0].image));

    fs::rename(root + "/src/readme.txt", root + "/src/readme.txu");
    ASSERT_EQ(0, build(std::string(disks[0].options) + " --output renamed.img", &output)) << output;
    const Identifiers renamed = identifiersOf(root + "/renamed.img");
    EXPECT_NE(seen[0].disk, renamed.disk);
    EXPECT_NE(seen[0].partition, renamed.partition);
    EXPECT_NE(seen[0].serial, renamed.serial);
}

struct GivenCase {
    const char *name;
    const char *options;
    int exit;                // as the shell sees it
    const char *line;        // within the output
    const char *disk;        // expected disk GUID, or "" (not checked)
    const char *partition;   // expected partition GUID, or ""
    uint32_t serial;         // expected serial when exit is 0
};

class GivenIdentifiers : public Devices, public ::testing::WithParamInterface<GivenCase>
{
};

// Given identifiers are the ones the disk carries; a malformed one is
// refused as a malformed option (-20), and the previous output stays.
TEST_P(GivenIdentifiers, AreTakenOrRefused)
{
    const GivenCase &c = GetParam();
    const std::string image = root + "/o.img";
    const std::vector<uint8_t> before(4096, 0x5A);
    ASSERT_TRUE(oracle::write_file(image, before));
    std::string output;
    EXPECT_EQ(c.exit, build(std::string("--fat-dir src --partition-table gpt --output o.img ") + c.options, &output))
        << output;
    EXPECT_NE(std::string::npos, output.find(c.line)) << output;
    if (c.exit != 0) {
        EXPECT_TRUE(oracle::read_file(image) == before);
        return;
    }
    std::string report;
    EXPECT_EQ(0, oracle::run_command("sfdisk --verify " + oracle::shell_quote(image), &report)) << report;
    const Identifiers ids = identifiersOf(image);
    if (*c.disk) {
        EXPECT_EQ(c.disk, ids.disk);
    }
    if (*c.partition) {
        EXPECT_EQ(c.partition, ids.partition);
    }
    EXPECT_EQ(c.serial, ids.serial);
}

INSTANTIATE_TEST_SUITE_P(
    E2E, GivenIdentifiers,
    ::testing::Values(
        GivenCase{"AllThree",
                  "--volume-id 1a2b3c4d --disk-guid 0fc63daf-8483-4772-8e79-3d69d8477de4 "
                  "--partition-guid 12345678-9ABC-DEF0-1234-56789ABCDEF0",
                  0, SUCCESS, "0FC63DAF-8483-4772-8E79-3D69D8477DE4", "12345678-9ABC-DEF0-1234-56789ABCDEF0",
                  0x1A2B3C4D},
        GivenCase{"SerialAsReadersPrintIt", "--volume-id=DEAD-BEEF", 0, SUCCESS, "", "", 0xDEADBEEF},
        GivenCase{"ShortSerial", "--volume-id 7", 0, SUCCESS, "", "", 7},
        GivenCase{"SerialTooLong", "--volume-id 123456789", 236,
                  "ERROR: Invalid volume serial number \"123456789\": \"--volume-id\" takes up to 8 hex digits "
                  "(\"--volume-id 1A2B3C4D\" or \"--volume-id 1A2B-3C4D\"). Nothing was built.",
                  "", "", 0},
        GivenCase{"SerialNotHex", "--volume-id 12G4", 236, "Invalid volume serial number \"12G4\"", "", "", 0},
        GivenCase{"GuidWithoutDashes", "--disk-guid 0fc63daf848347728e793d69d8477de4", 236,
                  "ERROR: Invalid GUID \"0fc63daf848347728e793d69d8477de4\": \"--disk-guid\" takes 32 hex digits "
                  "in groups of 8, 4, 4, 4 and 12 joined by '-' (\"--disk-guid "
                  "0FC63DAF-8483-4772-8E79-3D69D8477DE4\"). Nothing was built.",
                  "", "", 0},
        GivenCase{"GuidNotHex", "--partition-guid 0fc63daf-8483-4772-8e79-3d69d8477dez", 236,
                  "Invalid GUID \"0fc63daf-8483-4772-8e79-3d69d8477dez\": \"--partition-guid\"", "", "", 0}),
    [](const ::testing::TestParamInfo<GivenCase> &info) { return std::string(info.param.name); });

// What a run says of its progress: at a terminal (a pseudo-terminal that
// script gives the program) one line redrawn in place for the writing of a
// device, in place of the lines of its items, and for the read-back of
// "--verify"; elsewhere a line at the end of each.
struct ProgressCase {
    const char *name;
    Target target;      // FileOutput or LoopOutput
    bool terminal;
    const char *options;  // $OUT: the output
    std::vector<const char *> present;  // $OUT: the output
    std::vector<const char *> absent;
};

class ProgressRows : public Devices, public ::testing::WithParamInterface<ProgressCase>
{
};

TEST_P(ProgressRows, SayHowFarTheRunIs)
{
    const ProgressCase &c = GetParam();
    if (c.terminal && oracle::run_command("command -v script") != 0)
        GTEST_SKIP() << "script (util-linux) is needed for a terminal";
    const std::string backing = root + "/card.bin";
    ASSERT_TRUE(oracle::write_file(backing, std::vector<uint8_t>(40 * MIB, 0)));
    std::unique_ptr<LoopDevice> loop;
    std::string out = backing;
    if (c.target == LoopOutput) {
        if (::geteuid() != 0)
            GTEST_SKIP() << "loop devices need root";
        loop.reset(new LoopDevice(backing, 512));
        if (loop->device.empty())
            GTEST_SKIP() << "no loop device to be had (losetup failed)";
        out = loop->device;
    }
    const std::string run = FATIMAGE_BINARY " --fat-dir src --output " + out + " " +
                            fixture::replace_all(c.options, "$OUT", out);
    const std::string command = "cd " + oracle::shell_quote(root) + " && LC_ALL=C.UTF-8 SOURCE_DATE_EPOCH=" + EPOCH +
                                (c.terminal ? " script -qec " + oracle::shell_quote(run) + " /dev/null"
                                            : " " + run + " </dev/null 2>&1");
    std::string output;
    EXPECT_EQ(0, oracle::run_command(command, &output)) << output;
    for (const char *text : c.present)
        EXPECT_NE(std::string::npos, output.find(fixture::replace_all(text, "$OUT", out))) << text << "\n" << output;
    for (const char *text : c.absent)
        EXPECT_EQ(std::string::npos, output.find(fixture::replace_all(text, "$OUT", out))) << text << "\n" << output;
}

INSTANTIATE_TEST_SUITE_P(
    E2E, ProgressRows,
    ::testing::Values(
        ProgressCase{"DeviceAtATerminal", LoopOutput, true, "--size device --verify",
                     {"\rWriting \"$OUT\": ", "\rWrote ", " MiB to \"$OUT\" in ", "\rVerifying \"$OUT\": ",
                      "\rVerified \"$OUT\": the ", SUCCESS},
                     {"Save file"}},
        ProgressCase{"DeviceOffATerminal", LoopOutput, false, "--size device --verify",
                     {"Save file", "\nWrote ", " MiB to \"$OUT\" in ", "\nVerified \"$OUT\": the ", SUCCESS},
                     {"\r", "Writing \"", "Verifying \""}},
        ProgressCase{"FileAtATerminal", FileOutput, true, "--verify",
                     {"Save file", "\rVerifying \"$OUT\": ", "\rVerified \"$OUT\": the ", SUCCESS},
                     {"Writing \"", "Wrote "}},
        ProgressCase{"SilencedDevice", LoopOutput, true, "--size device --verify --silent 1", {SUCCESS},
                     {"Writing", "Wrote", "Verif"}}),
    [](const ::testing::TestParamInfo<ProgressCase> &info) { return std::string(info.param.name); });

}  // namespace
