// Times the engine writes: seconds since 1970 turned into FAT date and time
// (UTC or local, clamped into the years FAT can hold), a fixed time that
// replaces the clock everywhere, and fat_set_times on files and directories.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "engine_fixture.h"
#include "internal.h"
#include "platform.h"

using enginefx::EngineVolume;
using enginefx::VolumeLayout;
using platform::ZoneScope;

namespace {

// Packs a date and time the way FAT stores them: years since 1980, month and day in the upper 16
// bits; hour, minute and second in the lower 16. For example, 2023-11-14 22:13:20 gives 0x576E
// above and 0xB1AA below, the 20 seconds stored as 10. Halving drops an odd second, and only the
// years 1980 to 2107 fit the seven year bits.
constexpr uint32_t stamp(uint32_t year, uint32_t month, uint32_t day, uint32_t hour, uint32_t minute,
                         uint32_t second)
{
    return (year - 1980) << 25 | month << 21 | day << 16 | hour << 11 | minute << 5 | second / 2;
}

struct ConversionCase {
    const char *name;
    // Needs 64 bits: the last second of 2107 is 4354819199, which is more than 32 bits can hold.
    int64_t seconds;
    bool utc;
    uint32_t expected;
};

class UnixToFat : public ::testing::TestWithParam<ConversionCase> {};

// Local times are taken in a zone 5:30 ahead of UTC (a POSIX zone string
// counts westwards), so that they differ from UTC in both hours and minutes.
TEST_P(UnixToFat, RoundsDownAndClampsIntoTheFatYears)
{
    // The zone is in force for the UTC rows too, so a conversion that ignored the flag would give
    // 03:43 instead of 22:13 in the first row.
    ZoneScope zone(platform::ZONE_AHEAD_0530);
    EXPECT_EQ(GetParam().expected, fat_time_from_unix(GetParam().seconds, GetParam().utc ? 1 : 0));
}

// Pairs of rows sit on either side of each limit. The local rows show that clamping follows the
// shifted time: 19:00 UTC plus 5:30 is 00:30 on the first day of 1980, so it is kept as it is and
// not clamped.
INSTANTIATE_TEST_SUITE_P(
    Engine, UnixToFat,
    ::testing::Values(
        ConversionCase{"OddSecondRoundsDown", 1700000001, true, stamp(2023, 11, 14, 22, 13, 20)},
        ConversionCase{"LocalZoneApplies", 1700000001, false, stamp(2023, 11, 15, 3, 43, 20)},
        ConversionCase{"FirstFatSecond", 315532800, true, FAT_TIME_FIRST},
        ConversionCase{"OneSecondBefore1980", 315532799, true, FAT_TIME_FIRST},
        // 1979-12-31 19:00 UTC is already 1980 in the zone ahead of UTC.
        ConversionCase{"LocalNewYear1980", 315532800 - 5 * 3600, false, stamp(1980, 1, 1, 0, 30, 0)},
        ConversionCase{"Epoch1970", 0, true, FAT_TIME_FIRST},
        ConversionCase{"Before1970", -86400 * 400, false, FAT_TIME_FIRST},
        ConversionCase{"LastFatSecond", 4354819199, true, FAT_TIME_LAST},
        ConversionCase{"After2107", 4354819200, true, FAT_TIME_LAST},
        // 2107-12-31 20:00 UTC is already 2108 in the zone ahead of UTC.
        ConversionCase{"LocalAfter2107", 4354819200 - 4 * 3600, false, FAT_TIME_LAST},
        ConversionCase{"FarFuture", 253402300799, true, FAT_TIME_LAST}),
    [](const ::testing::TestParamInfo<ConversionCase> &info) { return std::string(info.param.name); });

const VolumeLayout kFat16{8192, 1, FORMAT_FAT | FORMAT_NO_PARTITION, 2, 512, true};
const VolumeLayout kFat32{140000, 1, FORMAT_FAT32 | FORMAT_NO_PARTITION, 0, 512, true};

struct LayoutCase {
    const char *name;
    VolumeLayout layout;
    // Byte offset of the volume serial in the boot sector, which differs between FAT16 and FAT32.
    uint32_t serial_offset;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// LayoutCase.
void PrintTo(const LayoutCase &c, std::ostream *os)
{
    *os << c.name;
}

class FixedTime : public ::testing::TestWithParam<LayoutCase> {
protected:
    // The fixed time outlives the volume, and a failed ASSERT leaves the test body early. Clearing
    // it here keeps it from leaking into later tests.
    void TearDown() override { fat_set_fixed_time(0); }
};

TEST_P(FixedTime, ReplacesTheClockInSerialDirectoriesAndFiles)
{
    const uint32_t fixed = stamp(2001, 2, 3, 4, 5, 6);
    // Must come before create, because formatting already takes the serial from the time.
    fat_set_fixed_time(fixed);
    EngineVolume ev;
    ASSERT_EQ(FR_OK, ev.create(GetParam().layout));
    // Without a partition table, sector 0 is the boot sector itself.
    EXPECT_EQ(fixed, ld32(ev.sectors(0).data() + GetParam().serial_offset));
    ASSERT_EQ(FR_OK, fat_mkdir("/dir"));
    ASSERT_EQ(FR_OK, enginefx::write_whole_file("/dir/file.txt", {1, 2, 3}));

    std::vector<uint8_t> e;
    ASSERT_EQ(FR_OK, ev.entry("/dir", &e));
    // The time word lies just before the date word, so one little-endian 32-bit read yields the
    // same layout as stamp.
    EXPECT_EQ(fixed, ld32(&e[DIR_MODIFY_TIME]));
    // The dot entry is a separate record inside the new directory, with times of its own.
    ASSERT_EQ(FR_OK, ev.entry("/dir/.", &e));
    EXPECT_EQ(fixed, ld32(&e[DIR_MODIFY_TIME]));
    ASSERT_EQ(FR_OK, ev.entry("/dir/file.txt", &e));
    EXPECT_EQ(fixed, ld32(&e[DIR_CREATE_TIME]));
    EXPECT_EQ(fixed, ld32(&e[DIR_MODIFY_TIME]));

    fat_set_fixed_time(0);
    // With zero set the clock is back, and it should not read a moment in 2001.
    EXPECT_NE(fixed, fat_timestamp());
}

class SetTimes : public ::testing::TestWithParam<LayoutCase> {};

TEST_P(SetTimes, GivesFilesAndDirectoriesBothTimes)
{
    EngineVolume ev;
    ASSERT_EQ(FR_OK, ev.create(GetParam().layout));
    ASSERT_EQ(FR_OK, fat_mkdir("/dir"));
    ASSERT_EQ(FR_OK, enginefx::write_whole_file("/dir/file.txt", {1, 2, 3}));
    const uint32_t file_time = stamp(1999, 12, 31, 23, 59, 58);
    const uint32_t dir_time = stamp(2010, 6, 7, 8, 9, 10);
    ASSERT_EQ(FR_OK, fat_set_times("/dir/file.txt", file_time >> 16, file_time & 0xFFFF, 0));
    ASSERT_EQ(FR_OK, fat_set_times("/dir", dir_time >> 16, dir_time & 0xFFFF, 0));
    // Filling the directory past its first cluster changes nothing in its
    // own entry: its times may be set before its contents are written.
    for (int i = 0; i < 40; i++) {
        // Each name has 30 or 31 characters, so it takes three long-name entries of 13 characters
        // plus the short one, 128 bytes in all. Forty of them need 5120 bytes, which makes the
        // directory grow.
        const std::string name = "/dir/a long name for entry number " + std::to_string(i);
        ASSERT_EQ(FR_OK, enginefx::write_whole_file(name.c_str(), {}));
    }
    ASSERT_EQ(FR_OK, ev.remount());

    std::vector<uint8_t> e;
    ASSERT_EQ(FR_OK, ev.entry("/dir/file.txt", &e));
    EXPECT_EQ(file_time, ld32(&e[DIR_CREATE_TIME]));
    EXPECT_EQ(file_time, ld32(&e[DIR_MODIFY_TIME]));
    EXPECT_EQ(0, e[DIR_CREATE_TENTHS]);
    // Size and attributes are checked as well, since setting times must leave the rest of the
    // entry alone.
    EXPECT_EQ(3u, ld32(&e[DIR_FILE_SIZE]));
    ASSERT_EQ(FR_OK, ev.entry("/dir", &e));
    EXPECT_EQ(dir_time, ld32(&e[DIR_CREATE_TIME]));
    EXPECT_EQ(dir_time, ld32(&e[DIR_MODIFY_TIME]));
    EXPECT_EQ(ATTR_DIRECTORY, e[DIR_ATTR]);
}

// Times given to an open file are what its syncs record, the last one too,
// not the clock's.
TEST_P(SetTimes, OpenFileKeepsItsTimesThroughLaterSyncs)
{
    EngineVolume ev;
    ASSERT_EQ(FR_OK, ev.create(GetParam().layout));
    const uint32_t kept = stamp(1995, 5, 6, 7, 8, 10);
    FatFile file = {};
    ASSERT_EQ(FR_OK, fat_open(&file, "/kept.bin", OPEN_WRITE | OPEN_CREATE_NEW));
    uint32_t written = 0;
    ASSERT_EQ(FR_OK, fat_write(&file, "abc", 3, &written));
    fat_set_file_times(&file, kept >> 16, kept & 0xFFFF, 0);
    ASSERT_EQ(FR_OK, fat_sync(&file));
    // Writing again after the sync gives the close something new to record, which is where the
    // clock could replace the given times.
    ASSERT_EQ(FR_OK, fat_write(&file, "defg", 4, &written));
    ASSERT_EQ(FR_OK, fat_close(&file));
    ASSERT_EQ(FR_OK, ev.remount());

    std::vector<uint8_t> e;
    ASSERT_EQ(FR_OK, ev.entry("/kept.bin", &e));
    EXPECT_EQ(kept, ld32(&e[DIR_CREATE_TIME]));
    EXPECT_EQ(kept, ld32(&e[DIR_MODIFY_TIME]));
    EXPECT_EQ(0, e[DIR_CREATE_TENTHS]);
    // Three bytes plus four: the size shows that the close did update the entry after the first
    // sync.
    EXPECT_EQ(7u, ld32(&e[DIR_FILE_SIZE]));
}

TEST_P(SetTimes, RefusesPathsWithoutAnEntry)
{
    EngineVolume ev;
    ASSERT_EQ(FR_OK, ev.create(GetParam().layout));
    ASSERT_EQ(FR_OK, enginefx::write_whole_file("/file.txt", {}));
    // 0x21 is a valid date, 1 January 1980 (month 1 shifted left by 5, plus day 1), so the
    // refusals come from the paths. A missing last name gives FR_NO_FILE; a missing parent, or a
    // file used as one, gives FR_NO_PATH.
    EXPECT_EQ(FR_INVALID_NAME, fat_set_times("/", 0x21, 0, 0));
    EXPECT_EQ(FR_NO_FILE, fat_set_times("/missing.txt", 0x21, 0, 0));
    EXPECT_EQ(FR_NO_PATH, fat_set_times("/file.txt/x", 0x21, 0, 0));
    EXPECT_EQ(FR_NO_PATH, fat_set_times("/none/x", 0x21, 0, 0));
}

INSTANTIATE_TEST_SUITE_P(Types, FixedTime,
                         ::testing::Values(LayoutCase{"Fat16", kFat16, BS16_SERIAL},
                                           LayoutCase{"Fat32", kFat32, BS32_SERIAL}),
                         [](const ::testing::TestParamInfo<LayoutCase> &info) { return std::string(info.param.name); });
INSTANTIATE_TEST_SUITE_P(Types, SetTimes,
                         ::testing::Values(LayoutCase{"Fat16", kFat16, BS16_SERIAL},
                                           LayoutCase{"Fat32", kFat32, BS32_SERIAL}),
                         [](const ::testing::TestParamInfo<LayoutCase> &info) { return std::string(info.param.name); });

}  // namespace
