// Disk images (--partition-table mbr|gpt, --esp) checked by partitioners and
// FAT readers that know nothing of fatimage: sfdisk and fdisk read the table,
// sgdisk verifies the GPT and its CRCs, mtools reads the volume in place at
// 1 MiB and fsck.fat checks the partition's bytes. Disks of 1024- to
// 4096-byte sectors are read by the partitioners at that logical sector size
// (sgdisk through a loop device of that block size, where there is one).
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <memory>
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
constexpr uint64_t FIRST_BYTE = MIB;  // where the partition starts, whatever the sector size
// The GPT's 128 entries of 128 bytes, then its header, at the disk's end.
constexpr uint64_t GPT_ENTRY_BYTES = 128 * 128;
const char SUCCESS[] = "Successfully generated FAT file system data.\n";
const char ESP_TYPE[] = "C12A7328-F81F-11D2-BA4B-00A0C93EC93B";
const char BASIC_DATA_TYPE[] = "EBD0A0A2-B9E5-4433-87C0-68B6B72699C7";

uint32_t le32(const std::vector<uint8_t> &b, size_t at)
{
    return static_cast<uint32_t>(b[at] | (b[at + 1] << 8) | (b[at + 2] << 16)) | (static_cast<uint32_t>(b[at + 3]) << 24);
}

uint16_t le16(const std::vector<uint8_t> &b, size_t at)
{
    return static_cast<uint16_t>(b[at] | (b[at + 1] << 8));
}

// The first number after "key": in a JSON text, or -1.
long long jsonNumber(const std::string &json, const std::string &key)
{
    std::smatch m;
    if (!std::regex_search(json, m, std::regex("\"" + key + "\":\\s*(\\d+)")))
        return -1;
    return std::stoll(m[1]);
}

std::string jsonText(const std::string &json, const std::string &key)
{
    std::smatch m;
    if (!std::regex_search(json, m, std::regex("\"" + key + "\":\\s*\"([^\"]*)\"")))
        return std::string();
    return m[1];
}

std::vector<fixture::Node> bootTree()
{
    return {{"EFI/BOOT/BOOTX64.EFI", fixture::pattern(90000, 1)},
            {"loader/entries/linux.conf", "title Linux\nlinux /vmlinuz\n"},
            {"Long Name Folder/a file with a long name.txt", "long\n"},
            {"vmlinuz", fixture::pattern(700000, 2)},
            {"empty/"}};
}

class Disks : public ::testing::Test
{
protected:
    void SetUp() override
    {
        NEEDS_LINUX_ORACLES();
        if (oracle::run_command("command -v sfdisk && command -v sgdisk && command -v fdisk") != 0)
            GTEST_SKIP() << "sfdisk, sgdisk and fdisk are needed (tools/install-deps.sh installs them)";
        root = oracle::make_temp_dir();
        ASSERT_FALSE(root.empty());
        fixture::make_tree(root + "/src", bootTree());
    }
    void TearDown() override
    {
        if (!root.empty())
            fs::remove_all(root);
    }
    int build(const std::string &options, const std::string &image, std::string *output,
              const std::string &epoch = "1700000000")
    {
        platform::RunOptions run;
        run.environment = {"LC_ALL=C.UTF-8", "SOURCE_DATE_EPOCH=" + epoch};
        const platform::ProgramRun r = platform::run_program(
            FATIMAGE_BINARY,
            platform::words("--silent 1 --lfn --fat-dir " + root + "/src --output " + image + " " + options), run);
        *output = platform::from_console(r.output);
        return r.status;
    }
    // The partition's bytes as a file of their own.
    std::string partitionCopy(const std::string &image, uint64_t first, uint64_t sectors, unsigned sector = 512)
    {
        const std::string copy = image + ".partition";
        const std::string command = "dd status=none if=" + oracle::shell_quote(image) +
                                    " of=" + oracle::shell_quote(copy) + " bs=" + std::to_string(sector) +
                                    " skip=" + std::to_string(first) + " count=" + std::to_string(sectors);
        return oracle::run_command(command) == 0 ? copy : std::string();
    }

    std::string root;
};

struct DiskCase {
    const char *name;
    const char *options;
    const char *label;  // sfdisk's: "dos" or "gpt"
    const char *type;   // sfdisk's partition type
    const char *partition_name;
    unsigned sector = 512;  // the disk's logical sector size (--sector-size)
};

class DiskImages : public Disks, public ::testing::WithParamInterface<DiskCase>
{
};

TEST_P(DiskImages, PartitionersAndFatReadersAgree)
{
    const DiskCase &c = GetParam();
    const uint64_t sector = c.sector;
    const uint64_t first = FIRST_BYTE / sector;
    const std::string image = root + "/disk.img";
    std::string output;
    const std::string sectorOption = sector == 512 ? "" : " --sector-size " + std::to_string(sector);
    ASSERT_EQ(0, build(c.options + sectorOption, image, &output)) << output;
    EXPECT_EQ(SUCCESS, output);

    // The volume sits at 1 MiB, its boot sector counting the sectors (of the
    // disk's size) before it.
    const std::vector<uint8_t> bytes = oracle::read_file(image);
    ASSERT_GT(bytes.size(), FIRST_BYTE + sector);
    const size_t boot = FIRST_BYTE;
    EXPECT_EQ(0xAA55, le16(bytes, boot + 510));
    EXPECT_EQ(sector, le16(bytes, boot + 11)) << "bytes per sector";
    EXPECT_EQ(first, le32(bytes, boot + 28)) << "hidden sectors";
    const uint64_t volume = le16(bytes, boot + 19) ? le16(bytes, boot + 19) : le32(bytes, boot + 32);

    // The file is the whole disk in MiB, the GPT's backup room at its end
    // (also on an MBR disk, which can then become a GPT one), written sparse.
    const uint64_t backup = GPT_ENTRY_BYTES + sector;
    const uint64_t disk = (FIRST_BYTE + volume * sector + backup + MIB - 1) / MIB * MIB;
    EXPECT_EQ(disk, bytes.size());
    struct stat status = {};
    ASSERT_EQ(0, ::stat(image.c_str(), &status));
    EXPECT_LT(static_cast<uint64_t>(status.st_blocks) * 512, bytes.size()) << "the gaps take room";

    // The partitioners read the table in sectors of the disk's size: sfdisk
    // and sgdisk take a file's sectors as 512 bytes, so other sizes are read
    // through a loop device of that block size (where one can be had).
    std::unique_ptr<LoopDevice> loop;
    std::string table = image;
    if (sector != 512) {
        if (::geteuid() == 0)
            loop.reset(new LoopDevice(image, c.sector));
        table = loop ? loop->device : std::string();
    }
    std::string report;
    if (!table.empty()) {
        std::string json;
        ASSERT_EQ(0, oracle::run_command("sfdisk --json " + oracle::shell_quote(table), &json)) << json;
        EXPECT_EQ(c.label, jsonText(json, "label")) << json;
        EXPECT_EQ(static_cast<long long>(first), jsonNumber(json, "start")) << json;
        EXPECT_EQ(static_cast<long long>(volume), jsonNumber(json, "size")) << json;
        EXPECT_EQ(c.type, jsonText(json, "type")) << json;
        if (std::string(c.label) == "gpt") {
            EXPECT_EQ(c.partition_name, jsonText(json, "name")) << json;
            EXPECT_EQ(static_cast<long long>(disk / sector - 1 - backup / sector), jsonNumber(json, "lastlba"))
                << json;
        }
        EXPECT_EQ(0, oracle::run_command("sgdisk -v " + oracle::shell_quote(table), &report)) << report;
        EXPECT_NE(std::string::npos, report.find("No problems found")) << report;
    }
    loop.reset();

    // fdisk: "<image>1  <first>  <end>  <sectors> ..."
    ASSERT_EQ(0, oracle::run_command("LC_ALL=C fdisk -b " + std::to_string(sector) + " -l " +
                                         oracle::shell_quote(image), &report))
        << report;
    std::smatch row;
    ASSERT_TRUE(std::regex_search(report, row, std::regex("disk\\.img1\\s+\\*?\\s*(\\d+)\\s+(\\d+)\\s+(\\d+)")))
        << report;
    EXPECT_EQ(std::to_string(first), row[1].str()) << report;
    EXPECT_EQ(std::to_string(first + volume - 1), row[2].str()) << report;
    EXPECT_EQ(std::to_string(volume), row[3].str()) << report;

    const std::string partition = partitionCopy(image, first, volume, c.sector);
    ASSERT_FALSE(partition.empty());
    EXPECT_EQ(0, oracle::run_command("fsck.fat -n " + oracle::shell_quote(partition), &report)) << report;
    const std::string out = root + "/extracted";
    fs::create_directories(out);
    ASSERT_EQ(0, oracle::run_command("MTOOLS_SKIP_CHECK=1 LC_ALL=C.UTF-8 mcopy -s -n -m -i " +
                                         oracle::shell_quote(image + "@@1M") + " ::/ " +
                                         oracle::shell_quote(out + "/"),
                                     &report))
        << report;
    EXPECT_TRUE(oracle::trees_equal(root + "/src", out, &report)) << report;
}

INSTANTIATE_TEST_SUITE_P(
    E2E, DiskImages,
    ::testing::Values(DiskCase{"MbrFat12", "--type FAT12 --partition-table mbr", "dos", "1", ""},
                      DiskCase{"MbrFat16", "--type FAT16 --size 20M --partition-table mbr", "dos", "6", ""},
                      DiskCase{"MbrFat32", "--type FAT32 --partition-table mbr", "dos", "c", ""},
                      DiskCase{"MbrEsp", "--type FAT32 --partition-table mbr --esp", "dos", "ef", ""},
                      DiskCase{"GptBasicData", "--partition-table gpt --volume-name 'BOOT FILES'", "gpt",
                               BASIC_DATA_TYPE, "BOOT FILES"},
                      DiskCase{"GptEsp", "--type FAT32 --partition-table gpt --esp", "gpt", ESP_TYPE,
                               "EFI System Partition"},
                      // Small ESPs exist; the table's text is taken in any case.
                      DiskCase{"GptFat12Esp", "--type FAT12 --partition-table GPT --esp", "gpt", ESP_TYPE,
                               "EFI System Partition"},
                      // Disks of 4096-byte ("4Kn") and 2048-byte logical sectors.
                      DiskCase{"GptEspSectors4096", "--type FAT32 --partition-table gpt --esp", "gpt", ESP_TYPE,
                               "EFI System Partition", 4096},
                      DiskCase{"MbrFat32Sectors4096", "--type FAT32 --partition-table mbr", "dos", "c", "", 4096},
                      DiskCase{"MbrFat12Sectors4096", "--type FAT12 --partition-table mbr", "dos", "1", "", 4096},
                      DiskCase{"GptBasicDataSectors2048", "--partition-table gpt --volume-name DATA", "gpt",
                               BASIC_DATA_TYPE, "DATA", 2048}),
    [](const ::testing::TestParamInfo<DiskCase> &info) { return std::string(info.param.name); });

// The identifiers come from the volume serial and SOURCE_DATE_EPOCH: the
// same tree and time give the same bytes, another time another disk GUID;
// each GUID is a version-4 one, as sgdisk prints it.
TEST_F(Disks, IdentifiersAreReproducibleVersion4Guids)
{
    std::string output;
    ASSERT_EQ(0, build("--partition-table gpt --esp", root + "/a.img", &output)) << output;
    ASSERT_EQ(0, build("--partition-table gpt --esp", root + "/b.img", &output)) << output;
    ASSERT_EQ(0, build("--partition-table gpt --esp", root + "/c.img", &output, "1700000001")) << output;
    EXPECT_TRUE(oracle::read_file(root + "/a.img") == oracle::read_file(root + "/b.img"));

    auto guids = [](const std::string &image) {
        std::string text;
        oracle::run_command("sgdisk -p -i 1 " + oracle::shell_quote(image), &text);
        std::smatch disk, unique;
        std::regex_search(text, disk, std::regex("Disk identifier \\(GUID\\): (\\S+)"));
        std::regex_search(text, unique, std::regex("Partition unique GUID: (\\S+)"));
        return std::vector<std::string>{disk[1], unique[1]};
    };
    const std::vector<std::string> a = guids(root + "/a.img");
    const std::vector<std::string> c = guids(root + "/c.img");
    const std::regex version4("[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}");
    for (const std::string &guid : {a[0], a[1], c[0], c[1]})
        EXPECT_TRUE(std::regex_match(guid, version4)) << guid;
    EXPECT_NE(a[0], a[1]);
    EXPECT_NE(a[0], c[0]);

    // The MBR signature is set for an MBR disk, and reproducible too.
    ASSERT_EQ(0, build("--partition-table mbr", root + "/m1.img", &output)) << output;
    ASSERT_EQ(0, build("--partition-table mbr", root + "/m2.img", &output)) << output;
    const std::vector<uint8_t> m1 = oracle::read_file(root + "/m1.img");
    EXPECT_NE(0u, le32(m1, 440));
    EXPECT_TRUE(m1 == oracle::read_file(root + "/m2.img"));
}

// The default is today's bare volume, byte for byte.
TEST_F(Disks, NoTableIsTheBareVolume)
{
    std::string output;
    ASSERT_EQ(0, build("", root + "/plain.img", &output)) << output;
    ASSERT_EQ(0, build("--partition-table none", root + "/none.img", &output)) << output;
    EXPECT_TRUE(oracle::read_file(root + "/plain.img") == oracle::read_file(root + "/none.img"));
    EXPECT_EQ(0u, le32(oracle::read_file(root + "/none.img"), 28)) << "hidden sectors";
}

// The checkers catch a damaged table: a GPT whose entries no longer match
// their CRC is reported, so their "no problems" above means something.
TEST_F(Disks, DamagedEntriesCrcIsCaught)
{
    const std::string image = root + "/disk.img";
    std::string output;
    ASSERT_EQ(0, build("--partition-table gpt --esp", image, &output)) << output;
    std::vector<uint8_t> bytes = oracle::read_file(image);
    bytes[2 * 512 + 56] ^= 0x20;  // a letter of the primary entry's name
    ASSERT_TRUE(oracle::write_file(image, bytes));
    std::string report;
    oracle::run_command("sgdisk -v " + oracle::shell_quote(image), &report);
    EXPECT_EQ(std::string::npos, report.find("No problems found")) << report;
    EXPECT_NE(std::string::npos, report.find("CRC")) << report;
}

// An output that is a device (here a loop device): the table describes the
// whole device, the GPT backup in its last sector; a device too small for
// the disk is refused and keeps every byte it had.
TEST_F(Disks, DeviceGetsATableForItsWholeSize)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "loop devices need root";
    const std::string backing = root + "/device.bin";
    ASSERT_TRUE(oracle::write_file(backing, std::string()));
    fs::resize_file(backing, 40 * MIB);
    {
        LoopDevice loop(backing);
        if (loop.device.empty())
            GTEST_SKIP() << "no loop device to be had";
        std::string output;
        ASSERT_EQ(0, build("--partition-table gpt --esp", loop.device, &output)) << output;
        std::string json;
        ASSERT_EQ(0, oracle::run_command("sfdisk --json " + oracle::shell_quote(loop.device), &json)) << json;
        EXPECT_EQ(static_cast<long long>(40 * MIB / 512 - 34), jsonNumber(json, "lastlba")) << json;
        std::string report;
        oracle::run_command("sgdisk -v " + oracle::shell_quote(loop.device), &report);
        EXPECT_NE(std::string::npos, report.find("No problems found")) << report;
    }
    std::string report;
    const std::string out = root + "/extracted";
    fs::create_directories(out);
    ASSERT_EQ(0, oracle::run_command("MTOOLS_SKIP_CHECK=1 LC_ALL=C.UTF-8 mcopy -s -n -m -i " +
                                         oracle::shell_quote(backing + "@@1M") + " ::/ " +
                                         oracle::shell_quote(out + "/"),
                                     &report))
        << report;
    EXPECT_TRUE(oracle::trees_equal(root + "/src", out, &report)) << report;

    const std::string small = root + "/small.bin";
    const std::vector<uint8_t> before(4 * MIB, 0x5A);
    ASSERT_TRUE(oracle::write_file(small, before));
    {
        LoopDevice loop(small);
        ASSERT_FALSE(loop.device.empty());
        std::string output;
        EXPECT_EQ(19, build("--partition-table gpt --size 8M", loop.device, &output)) << output;
        EXPECT_NE(std::string::npos, output.find("is too small for a volume of 8388608 bytes")) << output;
    }
    EXPECT_TRUE(oracle::read_file(small) == before);
}

}  // namespace
