// The engine keeps copies of sectors that passed through its window so that
// coming back to them costs no read. A sector that the engine then writes
// another way (a file's whole sectors straight from the caller, a file's own
// sector buffer) must not come back from a stale copy: the window must hold
// what the drive holds.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "engine_fixture.h"
#include "internal.h"

using enginefx::EngineVolume;
using enginefx::pattern;
using enginefx::VolumeLayout;

namespace {

struct Overwrite {
    const char *name;
    uint32_t bytes;  // written again at the start of the file
};

class SectorCopies : public ::testing::TestWithParam<Overwrite>
{
};

TEST_P(SectorCopies, NeverOutliveAWriteThatBypassesTheWindow)
{
    const Overwrite &c = GetParam();
    EngineVolume ev;
    ASSERT_EQ(FR_OK, ev.create(VolumeLayout{8192, 1, FORMAT_FAT | FORMAT_NO_PARTITION, 2, 512, true}));
    const std::vector<uint8_t> before = pattern(2048, 1);
    const std::vector<uint8_t> after = pattern(2048, 2);
    FatFile file = {};
    uint32_t written = 0;
    ASSERT_EQ(FR_OK, fat_open(&file, "/f.bin", OPEN_READ | OPEN_WRITE | OPEN_CREATE_ALWAYS));
    ASSERT_EQ(FR_OK, fat_write(&file, before.data(), 2048, &written));
    const uint32_t first = cluster_first_sector(&ev.vol, file.obj.start_cluster);
    ASSERT_NE(0u, first);
    ASSERT_EQ(FR_OK, fat_close(&file));

    // The file's first data sector passes through the window, which then
    // moves on: the engine now holds a copy of it.
    ASSERT_EQ(FR_OK, window_move(&ev.vol, first));
    ASSERT_EQ(0, std::memcmp(ev.vol.window, before.data(), 512));
    ASSERT_EQ(FR_OK, window_move(&ev.vol, 0));

    ASSERT_EQ(FR_OK, fat_open(&file, "/f.bin", OPEN_READ | OPEN_WRITE));
    ASSERT_EQ(FR_OK, fat_write(&file, after.data(), c.bytes, &written));
    ASSERT_EQ(FR_OK, fat_close(&file));

    ASSERT_EQ(FR_OK, window_move(&ev.vol, first));
    std::vector<uint8_t> expected(before.begin(), before.begin() + 512);
    std::memcpy(expected.data(), after.data(), std::min<uint32_t>(c.bytes, 512));
    EXPECT_EQ(0, std::memcmp(ev.vol.window, expected.data(), 512));
    EXPECT_EQ(expected, ev.sectors(first));
}

INSTANTIATE_TEST_SUITE_P(Engine, SectorCopies,
                         ::testing::Values(Overwrite{"WholeSectorsFromTheCaller", 1024},
                                           Overwrite{"PartOfASectorThroughTheFileBuffer", 100}),
                         [](const ::testing::TestParamInfo<Overwrite> &info) { return std::string(info.param.name); });

}  // namespace
