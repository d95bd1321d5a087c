// Attributes given to entries: by path for files and directories after they
// are made, and to an open file for its syncs to record, on FAT and exFAT
// (whose entry set must keep a right checksum). Only read-only, hidden,
// system and archive are the caller's.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine_fixture.h"
#include "exfat_reader.h"
#include "ondisk.h"

using enginefx::EngineVolume;
using enginefx::VolumeLayout;

namespace {

struct AttributeLayout {
    const char *name;
    VolumeLayout layout;
};

class EntryAttributes : public ::testing::TestWithParam<AttributeLayout> {
protected:
    void SetUp() override { ASSERT_EQ(FR_OK, ev.create(GetParam().layout)); }

    bool exfat() const { return (GetParam().layout.options & FORMAT_EXFAT) != 0; }

    // The attribute byte of the path's entry as the drive holds it after a
    // fresh mount.
    uint8_t attributes(const char *path)
    {
        std::vector<uint8_t> e;
        EXPECT_EQ(FR_OK, ev.entry(path, &e)) << path;
        if (e.empty())
            return 0xFF;
        return exfat() ? e[XDIR_ATTR] : e[DIR_ATTR];
    }

    // Every exFAT entry set still holds together (its checksum among others).
    void expectSound()
    {
        if (exfat()) {
            EXPECT_EQ("", oracle::RawExfat(ev.dump(GetParam().layout.sectors * SECTOR_SIZE)).faults());
        }
    }

    EngineVolume ev;
};

TEST_P(EntryAttributes, PathFormReplacesTheSettableBitsOfFilesAndDirectories)
{
    ASSERT_EQ(FR_OK, fat_mkdir("/boot"));
    ASSERT_EQ(FR_OK, enginefx::write_whole_file("/boot/IO.SYS", {1, 2, 3}));
    ASSERT_EQ(FR_OK, enginefx::write_whole_file("/plain.txt", {4}));
    ASSERT_EQ(FR_OK, fat_set_attributes("/boot/IO.SYS", ATTR_READ_ONLY | ATTR_HIDDEN | ATTR_SYSTEM));
    ASSERT_EQ(FR_OK, fat_set_attributes("/boot", ATTR_HIDDEN));
    // A later call replaces, it does not add.
    ASSERT_EQ(FR_OK, fat_set_attributes("/plain.txt", ATTR_HIDDEN | ATTR_ARCHIVE));
    ASSERT_EQ(FR_OK, fat_set_attributes("/plain.txt", ATTR_READ_ONLY));
    ASSERT_EQ(FR_OK, ev.remount());

    EXPECT_EQ(ATTR_READ_ONLY | ATTR_HIDDEN | ATTR_SYSTEM, attributes("/boot/IO.SYS"));
    EXPECT_EQ(ATTR_DIRECTORY | ATTR_HIDDEN, attributes("/boot"));
    EXPECT_EQ(ATTR_READ_ONLY, attributes("/plain.txt"));
    // A read-only file keeps its data and refuses writing.
    FatFile file = {};
    EXPECT_EQ(FR_DENIED, fat_open(&file, "/plain.txt", OPEN_WRITE));
    expectSound();
}

// The sync records the given bits, the last sync too: the archive bit the
// engine adds otherwise does not come back.
TEST_P(EntryAttributes, OpenFileFormHoldsThroughLaterSyncs)
{
    const struct {
        const char *path;
        uint8_t given;
    } rows[] = {{"/none.bin", 0}, {"/hidden.bin", ATTR_HIDDEN}, {"/all.bin", ATTR_SETTABLE}};
    for (const auto &row : rows) {
        FatFile file = {};
        ASSERT_EQ(FR_OK, fat_open(&file, row.path, OPEN_WRITE | OPEN_CREATE_NEW));
        uint32_t written = 0;
        ASSERT_EQ(FR_OK, fat_write(&file, "abc", 3, &written));
        ASSERT_EQ(FR_OK, fat_set_file_attributes(&file, row.given));
        ASSERT_EQ(FR_OK, fat_sync(&file));
        ASSERT_EQ(FR_OK, fat_write(&file, "defg", 4, &written));
        ASSERT_EQ(FR_OK, fat_close(&file));
    }
    ASSERT_EQ(FR_OK, enginefx::write_whole_file("/default.bin", {1}));
    ASSERT_EQ(FR_OK, ev.remount());
    for (const auto &row : rows)
        EXPECT_EQ(row.given, attributes(row.path)) << row.path;
    EXPECT_EQ(ATTR_ARCHIVE, attributes("/default.bin"));
    expectSound();
}

TEST_P(EntryAttributes, RefusesBitsThatAreTheEnginesAndPathsWithoutAnEntry)
{
    ASSERT_EQ(FR_OK, enginefx::write_whole_file("/file.txt", {}));
    for (const uint8_t bits : {uint8_t(ATTR_DIRECTORY), uint8_t(ATTR_VOLUME_ID), uint8_t(0x40), uint8_t(0x80)}) {
        EXPECT_EQ(FR_INVALID_PARAMETER, fat_set_attributes("/file.txt", bits)) << int(bits);
        FatFile file = {};
        ASSERT_EQ(FR_OK, fat_open(&file, "/file.txt", OPEN_WRITE));
        EXPECT_EQ(FR_INVALID_PARAMETER, fat_set_file_attributes(&file, bits)) << int(bits);
        ASSERT_EQ(FR_OK, fat_close(&file));
    }
    EXPECT_EQ(FR_INVALID_NAME, fat_set_attributes("/", ATTR_HIDDEN));
    EXPECT_EQ(FR_NO_FILE, fat_set_attributes("/missing.txt", ATTR_HIDDEN));
    EXPECT_EQ(FR_NO_PATH, fat_set_attributes("/none/x", ATTR_HIDDEN));
    FatFile reading = {};
    ASSERT_EQ(FR_OK, fat_open(&reading, "/file.txt", OPEN_READ));
    EXPECT_EQ(FR_DENIED, fat_set_file_attributes(&reading, ATTR_HIDDEN));
    ASSERT_EQ(FR_OK, fat_close(&reading));
    FatFile closed = {};
    EXPECT_EQ(FR_INVALID_OBJECT, fat_set_file_attributes(&closed, ATTR_HIDDEN));
    ASSERT_EQ(FR_OK, ev.remount());
    EXPECT_EQ(ATTR_ARCHIVE, attributes("/file.txt"));
}

INSTANTIATE_TEST_SUITE_P(
    Types, EntryAttributes,
    ::testing::Values(AttributeLayout{"Fat12", {4096, 1, FORMAT_FAT | FORMAT_NO_PARTITION, 1, 512, true}},
                      AttributeLayout{"Fat16", {8192, 1, FORMAT_FAT | FORMAT_NO_PARTITION, 2, 512, true}},
                      AttributeLayout{"Fat32", {140000, 1, FORMAT_FAT32 | FORMAT_NO_PARTITION, 0, 512, true}},
                      AttributeLayout{"Exfat", {8192, 8, FORMAT_EXFAT | FORMAT_NO_PARTITION, 0, 512, true}}),
    [](const ::testing::TestParamInfo<AttributeLayout> &info) { return std::string(info.param.name); });

}  // namespace
