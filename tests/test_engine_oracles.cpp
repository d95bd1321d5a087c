// Volumes built through the engine, as the builder builds them, must satisfy
// independent readers: fsck.fat finds nothing to repair and mtools copies out
// exactly the tree that was put in.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "engine_fixture.h"
#include "internal.h"
#include "oracles.h"

using enginefx::EngineVolume;
using enginefx::VolumeLayout;

namespace fs = std::filesystem;

namespace {

// One object of the tree: its engine path (code page 936 bytes), its host
// path (UTF-8), and its size in bytes, or -1 for a directory.
struct Item {
    std::string engine_path;
    std::string host_path;
    long size;
};

std::vector<Item> tree()
{
    std::vector<Item> items = {
        {"/docs", "docs", -1},
        {"/docs/ReadMe.Txt", "docs/ReadMe.Txt", 1200},
        {"/docs/lower.txt", "docs/lower.txt", 10},
        {"/docs/UPPER.TXT", "docs/UPPER.TXT", 0},
        {"/docs/archive.tar.gz", "docs/archive.tar.gz", 4000},
        {"/docs/x y.txt", "docs/x y.txt", 33},
        {"/docs/name+1.txt", "docs/name+1.txt", 1},
        {"/docs/.profile", "docs/.profile", 77},
        {"/docs/verylongfilename_number_one.text", "docs/verylongfilename_number_one.text", 513},
        {"/docs/verylongfilename_number_two.text", "docs/verylongfilename_number_two.text", 512},
        {"/中文.txt", "中文.txt", 2048},
        {"/文件夹", "文件夹", -1},
        {"/文件夹/长文件名测试文档.txt",
         "文件夹/长文件名测试文档.txt", 100},
        {"/文件夹/目录", "文件夹/目录", -1},
        {"/文件夹/目录/deep.bin", "文件夹/目录/deep.bin", 70000},
        {"/empty", "empty", -1},
        {"/many", "many", -1},
    };
    for (int i = 0; i < 150; i++) {
        std::string name = "entry number " + std::to_string(i) + ".dat";
        items.push_back({"/many/" + name, "many/" + name, i * 7});
    }
    return items;
}

struct OracleCase {
    const char *name;
    VolumeLayout layout;
    const char *label;         // code page 936
    const char *label_shown;   // UTF-8
};

// fsck.fat judges label bytes in its own code page, where code page 936
// double-byte characters are not valid.
const std::vector<std::string> kLabelInAnotherCodePage = {"stored in root directory is not valid"};

void PrintTo(const OracleCase &c, std::ostream *os)
{
    *os << c.name;
}

class EngineOracles : public ::testing::TestWithParam<OracleCase> {};

// Builds the tree in an output image and, beside it, on the host.
void build(const std::string &image, const std::string &host, const OracleCase &c)
{
    EngineVolume ev;
    ASSERT_EQ(FR_OK, ev.create(c.layout, image));
    ASSERT_EQ(FR_OK, fat_set_label(c.label));
    uint32_t seed = 1;
    for (const Item &item : tree()) {
        fs::path host_path = fs::path(host) / fs::u8path(item.host_path);
        if (item.size < 0) {
            ASSERT_EQ(FR_OK, fat_mkdir(item.engine_path.c_str())) << item.host_path;
            fs::create_directories(host_path);
            continue;
        }
        std::vector<uint8_t> data = enginefx::pattern(static_cast<size_t>(item.size), seed++);
        ASSERT_EQ(FR_OK, enginefx::write_whole_file(item.engine_path.c_str(), data)) << item.host_path;
        ASSERT_TRUE(oracle::write_file(host_path.string(), data));
    }
    ev.release();
}

TEST_P(EngineOracles, FsckAcceptsAndMtoolsReadsBackTheSameTree)
{
    NEEDS_LINUX_ORACLES();
    const OracleCase &c = GetParam();
    enginefx::TempDir temp;
    const std::string &dir = temp.path;
    std::string image = dir + "/image.img";
    std::string host = dir + "/host";
    ASSERT_NO_FATAL_FAILURE(build(image, host, c));

    std::string report;
    std::vector<std::string> tolerated;
    if (static_cast<uint8_t>(c.label[0]) >= 0x80)
        tolerated = kLabelInAnotherCodePage;
    EXPECT_TRUE(enginefx::fsck_fat_tolerating(image, tolerated, &report)) << report;

    std::string out = dir + "/out";
    ASSERT_TRUE(oracle::mtools_extract(image, out, &report)) << report;
    std::string difference;
    EXPECT_TRUE(oracle::trees_equal(host, out, &difference)) << difference;

    // mtools shows 8.3 names and labels in its configured code page.
    std::string padded = oracle::pad_copy(image, oracle::volume_bytes(image));
    ASSERT_TRUE(oracle::write_file(dir + "/mtoolsrc", std::string("default_codepage=936\n")));
    std::string listing;
    ASSERT_EQ(0, oracle::run_command("MTOOLSRC=" + oracle::shell_quote(dir + "/mtoolsrc") +
                                         " MTOOLS_SKIP_CHECK=1 LC_ALL=C.UTF-8 mdir -i " +
                                         oracle::shell_quote(padded) + " ::/",
                                     &listing));
    EXPECT_NE(std::string::npos, listing.find(std::string("Volume in drive : is ") + c.label_shown))
        << listing;
}

INSTANTIATE_TEST_SUITE_P(
    Types, EngineOracles,
    ::testing::Values(
        OracleCase{"Fat12LongNames", {4096, 1, FORMAT_FAT | FORMAT_NO_PARTITION, 0, 512, true}, "fat12 disk",
                   "FAT12 DISK"},
        OracleCase{"Fat12ShortNamesWhereTheyFit",
                   {4096, 1, FORMAT_FAT | FORMAT_NO_PARTITION, 0, 512, false}, "NOLFN", "NOLFN"},
        OracleCase{"Fat16", {16384, 2, FORMAT_FAT | FORMAT_NO_PARTITION, 0, 256, true},
                   "数据", "数据"},
        OracleCase{"Fat32", {140000, 1, FORMAT_FAT32 | FORMAT_NO_PARTITION, 0, 512, true}, "0:BIG32",
                   "BIG32"},
        // Larger sectors: every sector count of the layout counts sectors of
        // that size, and readers take the size from the boot sector.
        OracleCase{"Fat12Sectors4096", {2048, 1, FORMAT_FAT | FORMAT_NO_PARTITION, FS_FAT12, 512, true, 4096},
                   "S4096", "S4096"},
        OracleCase{"Fat16Sectors2048", {16384, 1, FORMAT_FAT | FORMAT_NO_PARTITION, FS_FAT16, 128, true, 2048},
                   "S2048", "S2048"},
        OracleCase{"Fat32Sectors1024", {140000, 1, FORMAT_FAT32 | FORMAT_NO_PARTITION, 0, 512, true, 1024},
                   "S1024", "S1024"},
        OracleCase{"Fat32Sectors4096", {70000, 1, FORMAT_FAT32 | FORMAT_NO_PARTITION, 0, 512, true, 4096},
                   "S4096", "S4096"}),
    [](const auto &info) { return std::string(info.param.name); });

}  // namespace

namespace {

// Volumes that mkfs.fat made with larger sectors and mtools filled: the
// engine mounts them, finds what mtools wrote, adds to them, and the result
// is still what fsck.fat accepts and mtools reads.
struct ForeignCase {
    const char *name;
    int fat_bits;
    uint32_t sector_size;
    uint32_t sectors;
};

void PrintTo(const ForeignCase &c, std::ostream *os)
{
    *os << c.name;
}

class ForeignVolumes : public ::testing::TestWithParam<ForeignCase> {};

TEST_P(ForeignVolumes, EngineFindsWhatMtoolsWroteAndAddsToIt)
{
    NEEDS_LINUX_ORACLES();
    const ForeignCase &c = GetParam();
    enginefx::TempDir temp;
    const std::string image = temp.path + "/foreign.img";
    const std::string host = temp.path + "/host";
    fs::create_directories(fs::path(host) / "from mtools");
    const std::vector<uint8_t> data = enginefx::pattern(9000, 3);
    ASSERT_TRUE(oracle::write_file(host + "/from mtools/written by mtools.bin", data));
    std::string out;
    ASSERT_EQ(0, oracle::run_command("mkfs.fat -F " + std::to_string(c.fat_bits) + " -S " +
                                         std::to_string(c.sector_size) + " -s 1 -C " + oracle::shell_quote(image) +
                                         " " + std::to_string(static_cast<uint64_t>(c.sectors) * c.sector_size / 1024) +
                                         " && MTOOLS_SKIP_CHECK=1 mcopy -s -i " + oracle::shell_quote(image) + " " +
                                         oracle::shell_quote(host + "/from mtools") + " ::/",
                                     &out))
        << out;

    EngineVolume ev;
    ASSERT_EQ(FR_OK, ev.load(oracle::read_file(image), c.sector_size));
    EXPECT_EQ(c.sector_size, ev.vol.sector_size);
    FatFile file = {};
    ASSERT_EQ(FR_OK, fat_open(&file, "/from mtools/written by mtools.bin", OPEN_READ));
    EXPECT_EQ(data.size(), file.obj.size);
    ASSERT_EQ(FR_OK, fat_close(&file));
    ASSERT_EQ(FR_OK, fat_mkdir("/from the engine"));
    const std::vector<uint8_t> added = enginefx::pattern(3 * c.sector_size + 5, 4);
    ASSERT_EQ(FR_OK, enginefx::write_whole_file("/from the engine/added.bin", added));
    fs::create_directories(fs::path(host) / "from the engine");
    ASSERT_TRUE(oracle::write_file(host + "/from the engine/added.bin", added));
    const std::vector<uint8_t> after = ev.dump(static_cast<uint64_t>(c.sectors) * c.sector_size);
    ev.release();
    ASSERT_FALSE(after.empty());
    ASSERT_TRUE(oracle::write_file(image, after));

    std::string report;
    EXPECT_TRUE(oracle::fsck_fat(image, &report)) << report;
    ASSERT_TRUE(oracle::mtools_extract(image, temp.path + "/out", &report)) << report;
    std::string difference;
    EXPECT_TRUE(oracle::trees_equal(host, temp.path + "/out", &difference)) << difference;
}

INSTANTIATE_TEST_SUITE_P(Sectors, ForeignVolumes,
                         ::testing::Values(ForeignCase{"Fat12Of4096", 12, 4096, 2048},
                                           ForeignCase{"Fat16Of2048", 16, 2048, 8192},
                                           // FAT32's smallest volume of 4096-byte sectors is
                                           // 256 MiB, too much to copy in and out of memory here.
                                           ForeignCase{"Fat32Of1024", 32, 1024, 67000}),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
