// What a bare volume's boot sector carries for other tools, through the
// built program: "--hidden-sectors" (read back from offset 28 of a FAT boot
// sector, offset 64 of exFAT's with its boot checksum valid, and nothing
// else of the image changed) and "--boot-sector" (a boot loader's sector,
// made here as syslinux's is laid out, whose jump and code the volume keeps
// around the fields that describe it), each checked with fsck.fat or
// fsck.exfat and mtools; and the files either option refuses, each with its
// line.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "exfat_reader.h"
#include "oracles.h"
#include "platform.h"
#include "tool_fixtures.h"

namespace fs = std::filesystem;

namespace {

constexpr uint64_t SECTOR = 512;

uint64_t le(const std::vector<uint8_t> &b, size_t at, unsigned bytes)
{
    uint64_t value = 0;
    for (unsigned i = 0; i < bytes; ++i)
        value |= static_cast<uint64_t>(b.at(at + i)) << (8 * i);
    return value;
}

class BootSectors : public ::testing::Test
{
protected:
    void SetUp() override
    {
        NEEDS_LINUX_ORACLES();
        root = oracle::make_temp_dir();
        ASSERT_FALSE(root.empty());
        fixture::make_tree(root + "/src", {{"boot/syslinux/syslinux.cfg", "DEFAULT linux\n"},
                                           {"vmlinuz", fixture::pattern(200000, 4)},
                                           {"Long Name Folder/a long name.txt", "long\n"},
                                           {"empty/"}});
    }
    void TearDown() override
    {
        if (!root.empty())
            fs::remove_all(root);
    }
    // The program's exit status, its output in *output. The serial is
    // given, so that images built with and without an option compare byte
    // for byte, unless serial is empty.
    int build(const std::string &options, const std::string &image, std::string *output,
              const std::string &serial = "--volume-id 1234ABCD")
    {
        platform::RunOptions run;
        run.environment = {"LC_ALL=C.UTF-8", "SOURCE_DATE_EPOCH=1700000000"};
        const platform::ProgramRun r = platform::run_program(
            FATIMAGE_BINARY,
            platform::words("--silent 1 --lfn " + serial + " --fat-dir " + root + "/src --output " + image + " " +
                            options),
            run);
        *output = platform::from_console(r.output);
        return r.status;
    }
    // The image's files as mtools reads them are the source tree.
    void expectTreeRead(const std::string &image)
    {
        const std::string out = image + ".tree";
        std::string report;
        ASSERT_TRUE(oracle::mtools_extract(image, out, &report)) << report;
        EXPECT_TRUE(oracle::trees_equal(root + "/src", out, &report)) << report;
    }
    std::string root;
};

// The byte ranges a build with the option may change against one without:
// the field itself in every boot sector that carries it, and exFAT's boot
// checksum sectors, which follow it.
using Ranges = std::vector<std::pair<uint64_t, uint64_t>>;

bool within(const Ranges &ranges, uint64_t at)
{
    for (const auto &range : ranges) {
        if (at >= range.first && at < range.second)
            return true;
    }
    return false;
}

struct HiddenCase {
    const char *name;
    const char *options;
    uint64_t hidden;
    bool exfat;
    Ranges changes;
};

class HiddenSectors : public BootSectors, public ::testing::WithParamInterface<HiddenCase>
{
};

TEST_P(HiddenSectors, AreRecordedAndNothingElseChanges)
{
    const HiddenCase &c = GetParam();
    const std::string plain = root + "/plain.img";
    const std::string placed = root + "/placed.img";
    std::string output;
    ASSERT_EQ(0, build(std::string("--full-size ") + c.options, plain, &output)) << output;
    ASSERT_EQ(0, build(std::string("--full-size ") + c.options + " --hidden-sectors " + std::to_string(c.hidden),
                       placed, &output))
        << output;
    const std::vector<uint8_t> bytes = oracle::read_file(placed);
    std::string report;
    if (c.exfat) {
        EXPECT_EQ(c.hidden, le(bytes, 64, 8));
        EXPECT_EQ(c.hidden, le(bytes, 12 * SECTOR + 64, 8));  // the backup boot region's
        // fsck.exfat checks the boot checksum over the eleven sectors.
        EXPECT_TRUE(oracle::fsck_exfat(placed, &report)) << report;
    } else {
        EXPECT_EQ(c.hidden, le(bytes, 28, 4));
        EXPECT_TRUE(oracle::fsck_fat(placed, &report)) << report;
        expectTreeRead(placed);
    }
    const std::vector<uint8_t> before = oracle::read_file(plain);
    ASSERT_EQ(before.size(), bytes.size());
    for (uint64_t at = 0; at < bytes.size(); ++at) {
        if (before[at] != bytes[at] && !within(c.changes, at)) {
            ADD_FAILURE() << "byte " << at << " changed";
            break;
        }
    }
}

const HiddenCase HIDDEN_CASES[] = {
    {"Fat12", "--size 1M", 63, false, {{28, 32}}},
    {"Fat16", "--type FAT16 --size 32M", 2048, false, {{28, 32}}},
    {"Fat32AtTheLargestCount", "--type FAT32 --size 64M", 0xFFFFFFFF, false,
     {{28, 32}, {6 * SECTOR + 28, 6 * SECTOR + 32}}},
    {"ExFatBeyond32Bits", "--type exFAT --size 64M", 0x123456789ULL, true,
     {{64, 72}, {11 * SECTOR, 12 * SECTOR}, {12 * SECTOR + 64, 12 * SECTOR + 72}, {23 * SECTOR, 24 * SECTOR}}},
};

INSTANTIATE_TEST_SUITE_P(E2E, HiddenSectors, ::testing::ValuesIn(HIDDEN_CASES),
                         [](const ::testing::TestParamInfo<HiddenCase> &info) { return std::string(info.param.name); });

// No sectors before the volume are what a bare volume records anyway: the
// image, its derived serial included, is the one built without the option.
TEST_F(BootSectors, HiddenSectorsOfZeroChangeNothing)
{
    std::string output;
    ASSERT_EQ(0, build("--type FAT32 --size 64M", root + "/plain.img", &output, "")) << output;
    ASSERT_EQ(0, build("--type FAT32 --size 64M --hidden-sectors 0", root + "/zero.img", &output, "")) << output;
    EXPECT_TRUE(oracle::read_file(root + "/plain.img") == oracle::read_file(root + "/zero.img"));
}

// A volume with sectors before it is read through its disk's geometry, not
// a diskette's, even at a diskette's size.
TEST_F(BootSectors, DisketteSizeWithHiddenSectorsHasFixedDiskMedia)
{
    const std::string image = root + "/diskette.img";
    std::string output;
    ASSERT_EQ(0, build("--size 1440K --hidden-sectors 1", image, &output)) << output;
    const std::vector<uint8_t> bytes = oracle::read_file(image);
    EXPECT_EQ(0xF8, bytes.at(21));
    EXPECT_EQ(63u, le(bytes, 24, 2));
    EXPECT_EQ(255u, le(bytes, 26, 2));
}

// A boot sector as a boot loader lays it out: its jump, room for the fields
// a formatter fills (left zero here), its own code up to the signature.
std::vector<uint8_t> loaderSector(std::vector<uint8_t> jump, uint64_t code_from, uint64_t bytes = SECTOR)
{
    std::vector<uint8_t> sector(bytes, 0);
    for (size_t i = 0; i < jump.size(); ++i)
        sector[i] = jump[i];
    for (uint64_t i = code_from; i < bytes; ++i)
        sector[i] = static_cast<uint8_t>(0x40 + (i * 13) % 151);
    sector[510] = 0x55;
    sector[511] = 0xAA;
    return sector;
}

struct CodeCase {
    const char *name;
    const char *options;
    std::vector<uint8_t> jump;
    uint64_t fields_end;  // the first byte of the loader's that the volume keeps after the jump
    uint64_t file_bytes;
    uint64_t sector;      // the volume's
    bool fat32;
};

class BootCode : public BootSectors, public ::testing::WithParamInterface<CodeCase>
{
};

TEST_P(BootCode, IsKeptAroundTheVolumesFields)
{
    const CodeCase &c = GetParam();
    const std::vector<uint8_t> loader = loaderSector(c.jump, c.fields_end, c.file_bytes);
    const std::string file = root + "/loader.bin";
    ASSERT_TRUE(oracle::write_file(file, loader));
    const std::string plain = root + "/plain.img";
    const std::string booting = root + "/booting.img";
    std::string output;
    ASSERT_EQ(0, build(std::string("--full-size ") + c.options, plain, &output)) << output;
    ASSERT_EQ(0, build(std::string("--full-size ") + c.options + " --boot-sector " + file, booting, &output))
        << output;
    const std::vector<uint8_t> before = oracle::read_file(plain);
    const std::vector<uint8_t> bytes = oracle::read_file(booting);
    ASSERT_EQ(before.size(), bytes.size());
    for (uint64_t i = 0; i < c.sector; ++i) {
        // The jump and the code are the loader's; the fields, and what a
        // sector of 512 bytes leaves of a larger one, the volume's own.
        const bool loaders = i < 3 || (i >= c.fields_end && i < c.file_bytes);
        if (bytes[i] != (loaders ? loader[i] : before[i])) {
            ADD_FAILURE() << "byte " << i << " of the boot sector is " << int(bytes[i]) << ", not the "
                          << (loaders ? "loader's " : "volume's ") << int(loaders ? loader[i] : before[i]);
            break;
        }
    }
    EXPECT_EQ(0x55, bytes[510]);
    EXPECT_EQ(0xAA, bytes[511]);
    // FAT32's backup boot sector is the same sector; nothing else changes.
    const uint64_t backup = c.fat32 ? 6 * c.sector : 0;
    if (c.fat32) {
        EXPECT_TRUE(std::equal(bytes.begin(), bytes.begin() + static_cast<long>(c.sector),
                               bytes.begin() + static_cast<long>(backup)));
    }
    for (uint64_t at = c.sector; at < bytes.size(); ++at) {
        if (before[at] != bytes[at] && !(c.fat32 && at >= backup && at < backup + c.sector)) {
            ADD_FAILURE() << "byte " << at << " changed";
            break;
        }
    }
    std::string report;
    EXPECT_TRUE(oracle::fsck_fat(booting, &report)) << report;
    expectTreeRead(booting);
}

const CodeCase CODE_CASES[] = {
    // syslinux's FAT sector jumps past FAT32's fields, which suits FAT12/16
    // as well.
    {"SyslinuxLikeOnFat32", "--type FAT32 --size 64M", {0xEB, 0x58, 0x90}, 90, SECTOR, SECTOR, true},
    {"SyslinuxLikeOnFat16", "--type FAT16 --size 16M", {0xEB, 0x58, 0x90}, 62, SECTOR, SECTOR, false},
    {"Fat16SectorOnFat16", "--type FAT16 --size 16M", {0xEB, 0x3C, 0x90}, 62, SECTOR, SECTOR, false},
    {"NearJumpOnFat12", "--size 1M", {0xE9, 0x3B, 0x00}, 62, SECTOR, SECTOR, false},
    {"SectorOf512OnSectorsOf4096", "--type FAT16 --size 64M --sector-size 4096", {0xEB, 0x58, 0x90}, 62, SECTOR,
     4096, false},
    {"SectorOf4096OnSectorsOf4096", "--type FAT32 --size 300M --sector-size 4096", {0xEB, 0x58, 0x90}, 90, 4096,
     4096, true},
};

INSTANTIATE_TEST_SUITE_P(E2E, BootCode, ::testing::ValuesIn(CODE_CASES),
                         [](const ::testing::TestParamInfo<CodeCase> &info) { return std::string(info.param.name); });

struct RefusalCase {
    const char *name;
    const char *options;            // $FILE: the boot sector file written from `file`
    std::vector<uint8_t> file;      // empty: none written
    const char *line;               // in the output
};

class Refusals : public BootSectors, public ::testing::WithParamInterface<RefusalCase>
{
};

TEST_P(Refusals, NameTheReasonAndBuildNothing)
{
    const RefusalCase &c = GetParam();
    const std::string file = root + "/given.bin";
    if (!c.file.empty()) {
        ASSERT_TRUE(oracle::write_file(file, c.file));
    }
    const std::string image = root + "/refused.img";
    std::string output;
    EXPECT_NE(0, build(fixture::replace_all(c.options, "$FILE", file), image, &output));
    EXPECT_NE(std::string::npos, output.find(fixture::replace_all(c.line, "$FILE", file))) << output;
    EXPECT_EQ(std::string::npos, output.find("Successfully")) << output;
    EXPECT_FALSE(fs::exists(image));
}

std::vector<uint8_t> withByte(std::vector<uint8_t> bytes, size_t at, uint8_t value)
{
    bytes.at(at) = value;
    return bytes;
}

const std::vector<uint8_t> SYSLINUX_LIKE = loaderSector({0xEB, 0x58, 0x90}, 90);
const std::vector<uint8_t> FAT16_SECTOR = loaderSector({0xEB, 0x3C, 0x90}, 62);

const RefusalCase REFUSALS[] = {
    {"HiddenSectorsInADisk", "--partition-table mbr --hidden-sectors 2048", {},
     "\"--hidden-sectors\" says where a bare volume will lie on a disk that another tool makes; with "
     "\"--partition-table\" the volume records its partition's start."},
    {"HiddenSectorsBeyondFat", "--type FAT32 --hidden-sectors 4294967296", {},
     "\"--hidden-sectors 4294967296\" is beyond what a FAT boot sector records (32 bits: at most 4294967295 "
     "sectors)"},
    {"HiddenSectorsNotANumber", "--hidden-sectors 2k", {}, "Invalid sector count \"2k\""},
    {"BootSectorMissing", "--boot-sector $FILE", {}, "Cannot read the boot sector \"$FILE\""},
    {"BootSectorTooShort", "--boot-sector $FILE", std::vector<uint8_t>(500, 0xEB),
     "The boot sector \"$FILE\" has 500 bytes: \"--boot-sector\" takes a boot sector of 512 bytes (or of the sector "
     "size, 512)."},
    {"BootSectorOfTwoSectors", "--boot-sector $FILE", loaderSector({0xEB, 0x58, 0x90}, 90, 1024),
     "The boot sector \"$FILE\" has 1024 bytes"},
    {"BootSectorWithoutSignature", "--boot-sector $FILE", withByte(SYSLINUX_LIKE, 511, 0x00),
     "\"$FILE\" is not a boot sector: it does not end with the boot signature 0x55 0xAA"},
    {"BootSectorWithoutJump", "--boot-sector $FILE", withByte(SYSLINUX_LIKE, 0, 0x00),
     "\"$FILE\" is not a boot sector: it does not start with a jump to its boot code"},
    {"ShortJumpWithoutItsNop", "--boot-sector $FILE", withByte(SYSLINUX_LIKE, 2, 0x00),
     "\"$FILE\" is not a boot sector: it does not start with a jump to its boot code"},
    {"BootSectorForExFat", "--type exFAT --boot-sector $FILE", SYSLINUX_LIKE,
     "\"--boot-sector\" takes the boot sector of a FAT12, FAT16 or FAT32 volume: exFAT boot code is not supported "
     "that way"},
    {"Fat16SectorOnFat32", "--type FAT32 --boot-sector $FILE", FAT16_SECTOR,
     "The boot sector \"$FILE\" jumps to byte 62, and on FAT32 bytes 3 to 89 are the fields"},
    // The type is chosen by the size; the sector is refused once it is.
    {"Fat16SectorOnAChosenFat32", "--size 600M --boot-sector $FILE", FAT16_SECTOR,
     "The boot sector \"$FILE\" jumps to byte 62, and on FAT32 bytes 3 to 89 are the fields"},
    {"JumpIntoTheFields", "--boot-sector $FILE", withByte(SYSLINUX_LIKE, 1, 0x20),
     "jumps to byte 34, and on FAT12/16/32 bytes 3 to 61 are the fields"},
};

INSTANTIATE_TEST_SUITE_P(E2E, Refusals, ::testing::ValuesIn(REFUSALS),
                         [](const ::testing::TestParamInfo<RefusalCase> &info) { return std::string(info.param.name); });


// In a disk, the partition that names a boot sector keeps the loader's code;
// the other keeps the volume's own, and each partition is a sound volume.
TEST_F(BootSectors, PartitionKeepsTheLoaderItNames)
{
    const std::string file = root + "/loader.bin";
    ASSERT_TRUE(oracle::write_file(file, SYSLINUX_LIKE));
    const std::string disk = root + "/disk.img";
    platform::RunOptions run;
    run.environment = {"LC_ALL=C.UTF-8", "SOURCE_DATE_EPOCH=1700000000"};
    const std::string volume = "fat-dir=" + root + "/src,fs=FAT32,size=64M";
    platform::ProgramRun r = platform::run_program(
        FATIMAGE_BINARY,
        {"--silent", "1", "--lfn", "--partition-table", "mbr", "--partition", volume, "--partition",
         volume + ",boot-sector=" + file, "--output", disk},
        run);
    ASSERT_EQ(0, r.status) << platform::from_console(r.output);
    const std::vector<uint8_t> bytes = oracle::read_file(disk);
    for (unsigned p = 0; p < 2; ++p) {
        const uint64_t start = le(bytes, 446 + 16 * p + 8, 4) * SECTOR;
        const uint64_t length = le(bytes, 446 + 16 * p + 12, 4) * SECTOR;
        ASSERT_LE(start + length, bytes.size());
        const std::vector<uint8_t> part(bytes.begin() + static_cast<long>(start),
                                        bytes.begin() + static_cast<long>(start + length));
        const bool loaders = std::equal(SYSLINUX_LIKE.begin() + 90, SYSLINUX_LIKE.begin() + 510, part.begin() + 90);
        EXPECT_EQ(p == 1, loaders) << "partition " << p + 1;
        EXPECT_EQ(p == 1, std::equal(SYSLINUX_LIKE.begin(), SYSLINUX_LIKE.begin() + 3, part.begin()))
            << "partition " << p + 1;
        const std::string image = root + "/part" + std::to_string(p) + ".img";
        ASSERT_TRUE(oracle::write_file(image, part));
        std::string report;
        EXPECT_TRUE(oracle::fsck_fat(image, &report)) << "partition " << p + 1 << ": " << report;
        expectTreeRead(image);
    }
    r = platform::run_program(FATIMAGE_BINARY,
                              {"--silent", "1", "--partition", "fat-dir=" + root + "/src,fs=exFAT,boot-sector=" + file,
                               "--output", root + "/refused.img"},
                              run);
    EXPECT_NE(0, r.status);
    EXPECT_NE(std::string::npos, platform::from_console(r.output).find("exFAT boot code is not supported"))
        << platform::from_console(r.output);
    EXPECT_FALSE(fs::exists(root + "/refused.img"));
}

}  // namespace
