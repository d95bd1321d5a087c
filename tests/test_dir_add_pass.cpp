// A new name with a numbered tail gets its tail and its entries from one pass
// over the directory (or from what the lookup before it gathered). Both must
// be what the plain rules give: the first candidate ~1, ~2, ... that no short
// entry holds, and the first run of free entries counted from the start,
// stretching the directory only at the end of its chain. The cases put taken
// candidates past the first few, a free run in the middle of the table and a
// table filled to the end of its last cluster, and create both files (whose
// lookup gathers ahead) and directories (which allocate in between).
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "cache.h"
#include "engine_fixture.h"
#include "internal.h"

using enginefx::EngineVolume;
using enginefx::VolumeLayout;

namespace {

const VolumeLayout kFat16{8192, 1, FORMAT_FAT | FORMAT_NO_PARTITION, 2, 512, true};
const char LONG_NAME[] = "longfilename.txt";   // 8.3 stem LONGFI, extension TXT
const uint32_t NEW_ENTRIES = 3;                   // two long-name entries and the short one

struct AddCase {
    const char *name;
    std::vector<uint32_t> taken;   // candidates held by plain 8.3 files
    uint32_t expected_tail;
    uint32_t fillers;              // further plain files
    uint32_t deleted_from;         // the first filler marked deleted (fillers: none)
    uint32_t deleted;              // how many fillers in a row are deleted
    bool directory;                // create a directory instead of a file
};

class AddPass : public ::testing::TestWithParam<AddCase>
{
protected:
    void SetUp() override { ASSERT_EQ(FR_OK, ev.create(kFat16)); }
    void TearDown() override { fat_set_use_lfn(1); }

    // The 8.3 candidate with tail n for LONG_NAME, as 11 bytes.
    std::string candidate(uint32_t n)
    {
        FatDir probe = {};
        probe.obj.volume = &ev.vol;
        const char *pos = LONG_NAME;
        EXPECT_EQ(FR_OK, name_parse_segment(&probe, &pos));
        uint8_t name[12];
        short_name_number(name, probe.short_name, ev.vol.name_buffer, n);
        return std::string(reinterpret_cast<char *>(name), 11);
    }
    // A plain file whose short entry is exactly `name83`.
    void plain(const std::string &name83)
    {
        std::string body = name83.substr(0, 8);
        body.erase(body.find_last_not_of(' ') + 1);
        std::string path = "/d/" + body + "." + name83.substr(8);
        ASSERT_EQ(FR_OK, enginefx::write_whole_file(path.c_str(), {})) << path;
    }
    uint32_t dir_cluster()
    {
        std::vector<uint8_t> entry;
        EXPECT_EQ(FR_OK, ev.entry("/d", &entry));
        return ld16(&entry[DIR_CLUSTER_LOW]);
    }
    // Every 32-byte entry of /d, cluster by cluster.
    std::vector<std::string> entries()
    {
        std::vector<std::string> all;
        for (uint32_t c : ev.chain(dir_cluster())) {
            std::vector<uint8_t> bytes = ev.sectors(cluster_first_sector(&ev.vol, c), ev.vol.cluster_size);
            for (size_t at = 0; at < bytes.size(); at += DIR_ENTRY_SIZE)
                all.emplace_back(reinterpret_cast<const char *>(&bytes[at]), DIR_ENTRY_SIZE);
        }
        return all;
    }

    EngineVolume ev;
};

// Where the run of free entries for the new name starts in `table`: the first
// run from the start, or one that goes on into a new, empty cluster.
size_t expected_run(std::vector<std::string> table, uint32_t count, uint32_t entries_per_cluster)
{
    table.insert(table.end(), entries_per_cluster, std::string(DIR_ENTRY_SIZE, '\0'));
    uint32_t run = 0;
    for (size_t i = 0; i < table.size(); i++) {
        const uint8_t first = static_cast<uint8_t>(table[i][0]);
        run = (first == 0 || first == DELETED_MARK) ? run + 1 : 0;
        if (run == count)
            return i + 1 - count;
    }
    return table.size();
}

TEST_P(AddPass, TailAndEntriesFollowThePlainRules)
{
    const AddCase &c = GetParam();
    ASSERT_EQ(FR_OK, fat_mkdir("/d"));
    fat_set_use_lfn(0);
    for (uint32_t i = 0; i < c.fillers; i++)
        ASSERT_EQ(FR_OK, enginefx::write_whole_file(("/d/F" + std::to_string(i) + ".BIN").c_str(), {}));
    for (uint32_t n : c.taken)
        plain(candidate(n));
    fat_set_use_lfn(1);
    // Deleting entries leaves a free run in the middle of the table.
    for (uint32_t i = c.deleted_from; i < c.deleted_from + c.deleted; i++) {
        FatDir dir = {};
        dir.obj.volume = &ev.vol;
        ASSERT_EQ(FR_OK, path_resolve(&dir, ("/d/F" + std::to_string(i) + ".BIN").c_str()));
        ASSERT_EQ(FR_OK, window_move(&ev.vol, dir.sector));
        dir.entry[DIR_NAME] = DELETED_MARK;
        // As the engine's own removals do: what it learnt of the directory ends.
        cache_entry_written(&ev.vol, ENTRY_REWRITE);
        ASSERT_EQ(FR_OK, volume_sync(&ev.vol));
    }
    const std::vector<std::string> before = entries();
    const size_t start = expected_run(before, NEW_ENTRIES, ev.vol.cluster_size * SECTOR_SIZE / DIR_ENTRY_SIZE);
    const std::string tail = candidate(c.expected_tail);

    const std::string path = std::string("/d/") + LONG_NAME;
    if (c.directory)
        ASSERT_EQ(FR_OK, fat_mkdir(path.c_str()));
    else
        ASSERT_EQ(FR_OK, enginefx::write_whole_file(path.c_str(), {1, 2, 3}));

    const std::vector<std::string> after = entries();
    ASSERT_GT(after.size(), start + NEW_ENTRIES - 1);
    EXPECT_EQ(tail, after[start + NEW_ENTRIES - 1].substr(0, 11));
    for (size_t i = start; i < start + NEW_ENTRIES - 1; i++)
        EXPECT_EQ(ATTR_LONG_NAME, static_cast<uint8_t>(after[i][DIR_ATTR])) << "entry " << i;
    // Nothing else moved.
    for (size_t i = 0; i < before.size(); i++) {
        if (i < start || i >= start + NEW_ENTRIES) {
            EXPECT_EQ(before[i], after[i]) << "entry " << i;
        }
    }
    std::vector<uint8_t> entry;
    ASSERT_EQ(FR_OK, ev.entry(path.c_str(), &entry));
    EXPECT_EQ(tail, std::string(reinterpret_cast<char *>(entry.data()), 11));
}

// A cluster holds 16 entries; "." and ".." take the first two.
INSTANTIATE_TEST_SUITE_P(
    Cases, AddPass,
    ::testing::Values(AddCase{"EmptyDirectory", {}, 1, 0, 0, 0, false},
                      AddCase{"GapInTheFirstTails", {1, 3, 4}, 2, 0, 0, 0, false},
                      AddCase{"FirstHashedTail", {1, 2, 3, 4, 5}, 6, 0, 0, 0, true},
                      AddCase{"GapAmongHashedTails", {1, 2, 3, 4, 5, 6, 8}, 7, 0, 0, 0, false},
                      AddCase{"PastTheFirstEight", {1, 2, 3, 4, 5, 6, 7, 8}, 9, 0, 0, 0, false},
                      AddCase{"PastTheFirstEightDirectory", {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, 11, 0, 0, 0, true},
                      AddCase{"FreeRunInTheMiddle", {1, 2}, 3, 10, 3, 4, false},
                      AddCase{"FreeRunTooShort", {1}, 2, 10, 3, 2, false},
                      AddCase{"TableEndsWithItsCluster", {1, 2, 3}, 4, 27, 0, 0, false},
                      AddCase{"TableEndsWithItsClusterDirectory", {1, 2, 3}, 4, 27, 0, 0, true},
                      AddCase{"RunGoesOnIntoANewCluster", {1}, 2, 28, 0, 0, false},
                      AddCase{"DeletedRunAtTheEndOfTheTable", {}, 1, 29, 27, 2, false}),
    [](const ::testing::TestParamInfo<AddCase> &info) { return std::string(info.param.name); });

}  // namespace
