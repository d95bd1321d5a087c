// Directory tables: room in the fixed root, growth of sub-directories, the
// "." and ".." entries, path walking, mkdir failures, numbered tails and labels.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "engine_fixture.h"
#include "internal.h"
#include "ramdrive.h"

using enginefx::EngineVolume;
using enginefx::VolumeLayout;

namespace {

const VolumeLayout kFat16{8192, 1, FORMAT_FAT | FORMAT_NO_PARTITION, 2, 512, true};
const VolumeLayout kFat32{140000, 1, FORMAT_FAT32 | FORMAT_NO_PARTITION, 0, 512, true};

std::string name83(const uint8_t *entry)
{
    return std::string(reinterpret_cast<const char *>(entry), 11);
}

FRESULT create_empty(const std::string &path)
{
    return enginefx::write_whole_file(path.c_str(), {});
}

// The 32-byte entries of the fixed FAT12/16 root directory.
std::vector<std::string> root_entries(EngineVolume &ev)
{
    uint32_t sectors = ev.vol.root_entry_count * DIR_ENTRY_SIZE / SECTOR_SIZE;
    std::vector<uint8_t> bytes = ev.sectors(ev.vol.root_dir_sector, sectors);
    std::vector<std::string> entries;
    for (size_t at = 0; at + DIR_ENTRY_SIZE <= bytes.size(); at += DIR_ENTRY_SIZE)
        entries.emplace_back(reinterpret_cast<const char *>(&bytes[at]), DIR_ENTRY_SIZE);
    return entries;
}

struct RootFillCase {
    const char *name;
    bool long_names;
    uint32_t files_that_fit;
};

void PrintTo(const RootFillCase &c, std::ostream *os)
{
    *os << c.name;
}

class FixedRootFill : public ::testing::TestWithParam<RootFillCase> {};

// Names of at most 13 characters take one long-name entry plus the short
// entry while long names are on, so the root holds half as many.
TEST_P(FixedRootFill, CreationBeyondTheLastEntryFindsTheRootFull)
{
    VolumeLayout layout = kFat16;
    layout.long_names = GetParam().long_names;
    EngineVolume ev;
    ASSERT_EQ(FR_OK, ev.create(layout));
    char path[32];
    for (uint32_t i = 0; i < GetParam().files_that_fit; i++) {
        snprintf(path, sizeof path, "/F%05u.TXT", static_cast<unsigned>(i));
        ASSERT_EQ(FR_OK, create_empty(path)) << path;
    }
    EXPECT_EQ(FR_ROOT_FULL, create_empty("/ONEMORE.TXT"));
    // The failed mkdir gives back the cluster it had taken.
    EXPECT_EQ(FR_ROOT_FULL, fat_mkdir("/ONEDIR"));
    FatObjectInfo probe = {};
    probe.volume = &ev.vol;
    EXPECT_EQ(0u, fat_entry_get(&probe, ev.vol.last_cluster));
    // The files that made it are all still found.
    FatFile file = {};
    EXPECT_EQ(FR_OK, fat_open(&file, "/F00000.TXT", OPEN_READ));
    EXPECT_EQ(FR_OK, fat_open(&file, path, OPEN_READ));
}

INSTANTIATE_TEST_SUITE_P(Switch, FixedRootFill,
                         ::testing::Values(RootFillCase{"ShortEntriesOnly", false, 512},
                                           RootFillCase{"WithLongNames", true, 256}),
                         [](const auto &info) { return std::string(info.param.name); });

// A sub-directory on one-sector clusters holds 16 entries per cluster.
class SubDirectory : public ::testing::Test {
protected:
    void SetUp() override
    {
        VolumeLayout layout = kFat16;
        layout.long_names = false;
        ASSERT_EQ(FR_OK, ev.create(layout));
        ASSERT_EQ(FR_OK, fat_mkdir("/D"));
        std::vector<uint8_t> entry;
        ASSERT_EQ(FR_OK, ev.entry("/D", &entry));
        dir_cluster = entry_read_cluster(&ev.vol, entry.data());
    }
    // Fills the directory's first cluster: "." and ".." plus 14 files.
    void fill_first_cluster()
    {
        char path[32];
        for (int i = 0; i < 14; i++) {
            snprintf(path, sizeof path, "/D/F%02d", i);
            ASSERT_EQ(FR_OK, create_empty(path));
        }
        ASSERT_EQ(1u, ev.chain(dir_cluster).size());
    }
    EngineVolume ev;
    uint32_t dir_cluster = 0;
};

TEST_F(SubDirectory, GrowsByAZeroFilledClusterWhenItsLastEntryIsUsed)
{
    fill_first_cluster();
    // Leftovers in the cluster that will be taken must not show up as entries.
    uint32_t next = ev.vol.last_cluster + 1;
    ASSERT_TRUE(ramdrive::write(cluster_first_sector(&ev.vol, next),
                                std::vector<uint8_t>(SECTOR_SIZE, 'X')));

    ASSERT_EQ(FR_OK, create_empty("/D/LAST"));
    std::vector<uint32_t> chain = ev.chain(dir_cluster);
    ASSERT_EQ(2u, chain.size());
    EXPECT_EQ(next, chain[1]);
    std::vector<uint8_t> grown = ev.sectors(cluster_first_sector(&ev.vol, chain[1]));
    EXPECT_EQ("LAST       ", name83(grown.data()));
    EXPECT_EQ(std::vector<uint8_t>(SECTOR_SIZE - DIR_ENTRY_SIZE, 0),
              std::vector<uint8_t>(grown.begin() + DIR_ENTRY_SIZE, grown.end()));

    // Every file is found again, across the cluster boundary.
    FatFile file = {};
    EXPECT_EQ(FR_OK, fat_open(&file, "/D/F00", OPEN_READ));
    EXPECT_EQ(FR_OK, fat_open(&file, "/D/F13", OPEN_READ));
    EXPECT_EQ(FR_OK, fat_open(&file, "/D/LAST", OPEN_READ));
    EXPECT_EQ(FR_NO_FILE, fat_open(&file, "/D/NONE", OPEN_READ));
}

TEST_F(SubDirectory, GrowthWithoutAFreeClusterFindsTheVolumeFull)
{
    fill_first_cluster();
    for (uint32_t c = 2; c < ev.vol.fat_entry_count; c++) {
        FatObjectInfo probe = {};
        probe.volume = &ev.vol;
        if (fat_entry_get(&probe, c) == 0) {
            ASSERT_EQ(FR_OK, fat_entry_put(&ev.vol, c, CHAIN_END));
        }
    }
    ev.vol.free_count = COUNT_UNKNOWN;
    EXPECT_EQ(FR_VOLUME_FULL, create_empty("/D/LAST"));
    EXPECT_EQ(FR_VOLUME_FULL, fat_mkdir("/D2"));
    EXPECT_EQ(1u, ev.chain(dir_cluster).size());
}

struct DotCase {
    const char *name;
    VolumeLayout layout;
};

void PrintTo(const DotCase &c, std::ostream *os)
{
    *os << c.name;
}

class DotEntries : public ::testing::TestWithParam<DotCase> {};

TEST_P(DotEntries, PointAtTheDirectoryAndItsParentWithTheSameTime)
{
    EngineVolume ev;
    ASSERT_EQ(FR_OK, ev.create(GetParam().layout));
    ASSERT_EQ(FR_OK, fat_mkdir("/outer"));
    ASSERT_EQ(FR_OK, fat_mkdir("/outer/inner"));
    std::vector<uint8_t> outer, inner;
    ASSERT_EQ(FR_OK, ev.entry("/outer", &outer));
    ASSERT_EQ(FR_OK, ev.entry("/outer/inner", &inner));
    EXPECT_EQ(ATTR_DIRECTORY, outer[DIR_ATTR]);
    EXPECT_EQ(0u, ld32(&outer[DIR_CREATE_TIME]));
    EXPECT_EQ(0u, ld32(&outer[DIR_FILE_SIZE]));
    uint32_t outer_cluster = entry_read_cluster(&ev.vol, outer.data());
    uint32_t inner_cluster = entry_read_cluster(&ev.vol, inner.data());

    struct Expect {
        uint32_t cluster, self, parent;
        const uint8_t *entry;
    };
    // The root's cluster is written as 0, on FAT32 too.
    for (const Expect &e : {Expect{outer_cluster, outer_cluster, 0, outer.data()},
                            Expect{inner_cluster, inner_cluster, outer_cluster, inner.data()}}) {
        std::vector<uint8_t> first = ev.sectors(cluster_first_sector(&ev.vol, e.cluster));
        const uint8_t *dot = first.data();
        const uint8_t *dotdot = dot + DIR_ENTRY_SIZE;
        EXPECT_EQ(".          ", name83(dot));
        EXPECT_EQ("..         ", name83(dotdot));
        EXPECT_EQ(e.self, entry_read_cluster(&ev.vol, dot));
        EXPECT_EQ(e.parent, entry_read_cluster(&ev.vol, dotdot));
        for (const uint8_t *d : {dot, dotdot}) {
            EXPECT_EQ(ATTR_DIRECTORY, d[DIR_ATTR]);
            EXPECT_EQ(ld32(e.entry + DIR_MODIFY_TIME), ld32(d + DIR_MODIFY_TIME));
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Types, DotEntries,
                         ::testing::Values(DotCase{"FAT16", kFat16}, DotCase{"FAT32", kFat32}),
                         [](const auto &info) { return std::string(info.param.name); });

class Paths : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(FR_OK, ev.create(kFat16));
        ASSERT_EQ(FR_OK, fat_mkdir("/a"));
        ASSERT_EQ(FR_OK, fat_mkdir("/a/b"));
        ASSERT_EQ(FR_OK, create_empty("/a/file.txt"));
    }
    EngineVolume ev;
};

TEST_F(Paths, MkdirRefusesExistingNamesMissingParentsAndBadNames)
{
    struct Case {
        const char *path;
        FRESULT expected;
    };
    const Case cases[] = {
        {"/a", FR_EXIST},
        {"/A", FR_EXIST},              // names compare without case
        {"a/b", FR_EXIST},
        {"/a/file.txt", FR_EXIST},
        {"/", FR_EXIST},               // the root itself
        {"", FR_EXIST},
        {".", FR_EXIST},
        {"/missing/b", FR_NO_PATH},
        {"/a/file.txt/b", FR_NO_PATH},
        {"/a/", FR_INVALID_NAME},
        {"/a/x*y", FR_INVALID_NAME},
        {"/a/...", FR_INVALID_NAME},
        {"9:/x", FR_INVALID_DRIVE},
        {"1:/x", FR_NOT_ENABLED},
    };
    for (const Case &c : cases)
        EXPECT_EQ(c.expected, fat_mkdir(c.path)) << c.path;
}

TEST_F(Paths, DotAndDotDotWalkThroughTheTree)
{
    struct Case {
        const char *path;
        FRESULT expected;
    };
    const Case cases[] = {
        {"/a/b/../file.txt", FR_OK},
        {"\\a\\.\\b\\..\\FILE.TXT", FR_OK},
        {"//a//file.txt", FR_OK},
        {"/../a/file.txt", FR_OK},     // the root has no parent entry
        {"/./a/b/./../file.txt", FR_OK},
        {"/a/b/file.txt", FR_NO_FILE},
        {"/a/b/../../a/file.txt", FR_OK},
    };
    for (const Case &c : cases) {
        FatFile file = {};
        EXPECT_EQ(c.expected, fat_open(&file, c.path, OPEN_READ)) << c.path;
    }
    // Names of directories are not files, and the root is not a file either.
    FatFile file = {};
    EXPECT_EQ(FR_NO_FILE, fat_open(&file, "/a/b", OPEN_READ));
    EXPECT_EQ(FR_INVALID_NAME, fat_open(&file, "/", OPEN_READ));
    EXPECT_EQ(FR_INVALID_NAME, fat_open(&file, "/.", OPEN_READ | OPEN_WRITE | OPEN_CREATE_ALWAYS));
    // In a sub-directory ".." is an entry of its own: a directory.
    EXPECT_EQ(FR_DENIED, fat_open(&file, "/a/..", OPEN_READ | OPEN_WRITE | OPEN_CREATE_ALWAYS));
}

TEST_F(Paths, NewDirectoryIsUsableAtOnceAndAfterARemount)
{
    ASSERT_EQ(FR_OK, fat_mkdir("/a/b/c"));
    ASSERT_EQ(FR_OK, create_empty("/a/b/c/deep.bin"));
    ASSERT_EQ(FR_OK, ev.remount());
    FatFile file = {};
    EXPECT_EQ(FR_OK, fat_open(&file, "/a/b/c/deep.bin", OPEN_READ));
    EXPECT_EQ(FR_OK, fat_open(&file, "/A/B/C/DEEP.BIN", OPEN_READ));
}

// When every candidate for a lossy 8.3 name is taken, creation fails.
TEST(NumberedTails, FirstFiveAreCountedThenHashedAndAllTakenFillsTheDirectory)
{
    VolumeLayout layout = kFat16;
    EngineVolume ev;
    ASSERT_EQ(FR_OK, ev.create(layout));
    const char *long_name = "longfilename.txt";
    for (int i = 0; i < 7; i++)
        ASSERT_EQ(FR_OK, fat_mkdir((std::string("/d") + char('0' + i)).c_str()));
    // The same stem in one directory: ~1 ... ~5, then tails from a hash.
    std::vector<std::string> shorts;
    for (int i = 0; i < 7; i++) {
        std::string path = "/d0/" + std::to_string(i) + long_name;
        ASSERT_EQ(FR_OK, create_empty(path));
        std::vector<uint8_t> entry;
        ASSERT_EQ(FR_OK, ev.entry(path.c_str(), &entry));
        shorts.push_back(name83(entry.data()));
    }
    EXPECT_EQ("0LONGF~1TXT", shorts[0]);
    EXPECT_EQ("1LONGF~1TXT", shorts[1]);

    std::vector<std::string> same;
    for (int i = 0; i < 7; i++) {
        std::string path = std::string("/d1/longfilename") + char('a' + i) + ".txt";
        ASSERT_EQ(FR_OK, create_empty(path));
        std::vector<uint8_t> entry;
        ASSERT_EQ(FR_OK, ev.entry(path.c_str(), &entry));
        same.push_back(name83(entry.data()));
    }
    for (size_t i = 0; i < 5; i++)
        EXPECT_EQ(std::string("LONGFI~") + static_cast<char>('1' + i) + "TXT", same[i]);
    EXPECT_EQ("~", same[5].substr(3, 1));
    EXPECT_NE(same[5], same[6]);

    // Occupy all 99 candidates for one long name with plain 8.3 files.
    FatDir probe = {};
    probe.obj.volume = &ev.vol;
    const char *pos = long_name;
    ASSERT_EQ(FR_OK, name_parse_segment(&probe, &pos));
    std::vector<uint16_t> units(ev.vol.name_buffer, ev.vol.name_buffer + NAME_BUFFER_UNITS);
    uint8_t base[12];
    std::memcpy(base, probe.short_name, sizeof base);
    fat_set_use_lfn(0);
    for (uint32_t n = 1; n <= 99; n++) {
        uint8_t candidate[12];
        short_name_number(candidate, base, units.data(), n);
        std::string body(reinterpret_cast<char *>(candidate), 8);
        body.erase(body.find_last_not_of(' ') + 1);
        ASSERT_EQ(FR_OK, create_empty("/d2/" + body + ".TXT")) << body;
    }
    fat_set_use_lfn(1);
    EXPECT_EQ(FR_DIRECTORY_FULL, create_empty(std::string("/d2/") + long_name));
    EXPECT_EQ(FR_OK, create_empty("/d2/longfilename.tx"));   // another extension is free
}

// The long name a short entry of the fixed root carries: the units of the
// long-name entries just before it, order 1 nearest.
std::u16string long_name_before(const std::vector<std::string> &entries, size_t at)
{
    static const int offsets[13] = {1, 3, 5, 7, 9, 14, 16, 18, 20, 22, 24, 28, 30};
    std::u16string name;
    for (size_t k = at; k-- > 0 && static_cast<uint8_t>(entries[k][DIR_ATTR]) == ATTR_LONG_NAME;) {
        const uint8_t *e = reinterpret_cast<const uint8_t *>(entries[k].data());
        for (int offset : offsets) {
            uint16_t unit = ld16(e + offset);
            if (unit == 0)
                return name;
            name += static_cast<char16_t>(unit);
        }
    }
    return name;
}

// Names in several scripts as the entries hold them: code page 936 in the
// short name where a character has an upper-case form there, '_' with a
// numbered tail where it has none (or where its trail byte would read as a
// backslash or a bar), and every UTF-16 unit in the long name.
TEST(UnicodeEntries, ShortAndLongNamesOnDisk)
{
    EngineVolume ev;
    ASSERT_EQ(FR_OK, ev.create(kFat16));
    const struct {
        const char *path;
        std::string short_name;
        std::u16string long_name;
    } cases[] = {
        {"/中文.txt", "\xD6\xD0\xCE\xC4    TXT", u"中文.txt"},
        {"/αβγ.txt", "\xA6\xA1\xA6\xA2\xA6\xA3  TXT", u"αβγ.txt"},
        {"/Über.txt", "_BER~1  TXT", u"Über.txt"},
        {"/Ñber.txt", "_BER~2  TXT", u"Ñber.txt"},
        {"/ß.bin", "_~1     BIN", u"ß.bin"},
        {"/😀.txt", "_~1     TXT", u"\U0001F600.txt"},
        {"/😀😀.txt", "__~1    TXT", u"\U0001F600\U0001F600.txt"},
        {"/한국.txt", "__~2    TXT", u"한국.txt"},
        {"/ｶﾀｶﾅ.txt", "____~1  TXT", u"ｶﾀｶﾅ.txt"},
        {"/東京.txt", "_\xBE\xA9~1   TXT", u"東京.txt"},
        {"/億", "_~1        ", u"億"},
    };
    for (const auto &c : cases)
        ASSERT_EQ(FR_OK, create_empty(c.path)) << c.path;
    const std::vector<std::string> entries = root_entries(ev);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.path);
        std::vector<uint8_t> entry;
        ASSERT_EQ(FR_OK, ev.entry(c.path, &entry));
        EXPECT_EQ(c.short_name, name83(entry.data()));
        size_t at = 0;
        while (at < entries.size() && entries[at].compare(0, 32, reinterpret_cast<char *>(entry.data()), 32) != 0)
            at++;
        ASSERT_LT(at, entries.size());
        EXPECT_EQ(c.long_name, long_name_before(entries, at));
    }
}

// A name that is itself a valid 8.3 name and equals the first numbered tail
// of a long name: reserved before the long name is created, it keeps its
// name whichever comes first, and the long name takes the next tail.
TEST(ReservedShortNames, LiteralNameKeepsItsTailInEitherOrder)
{
    const uint8_t reserved[] = "LONGFI~1TXT";
    const char *long_name = "/longfilename.txt";
    const char *literal = "/LONGFI~1.TXT";
    auto create_new = [](const char *path) {
        FatFile file = {};
        FRESULT res = fat_open(&file, path, OPEN_READ | OPEN_WRITE | OPEN_CREATE_NEW);
        return res == FR_OK ? fat_close(&file) : res;
    };
    for (bool long_first : {true, false}) {
        SCOPED_TRACE(long_first ? "long name first" : "literal name first");
        EngineVolume ev;
        ASSERT_EQ(FR_OK, ev.create(kFat16));
        for (const char *path : long_first ? std::vector<const char *>{long_name, literal}
                                           : std::vector<const char *>{literal, long_name}) {
            fat_set_reserved_short_names(reserved, 1);
            ASSERT_EQ(FR_OK, create_new(path)) << path;
        }
        std::vector<uint8_t> entry;
        ASSERT_EQ(FR_OK, ev.entry(long_name, &entry));
        EXPECT_EQ("LONGFI~2TXT", name83(entry.data()));
        ASSERT_EQ(FR_OK, ev.entry(literal, &entry));
        EXPECT_EQ("LONGFI~1TXT", name83(entry.data()));
    }

    // Unreserved, the long name takes ~1 and the literal name then finds it.
    // The setting holds for one call only: the directory made here uses it up.
    EngineVolume ev;
    ASSERT_EQ(FR_OK, ev.create(kFat16));
    fat_set_reserved_short_names(reserved, 1);
    ASSERT_EQ(FR_OK, fat_mkdir("/PLAIN"));
    ASSERT_EQ(FR_OK, create_new(long_name));
    std::vector<uint8_t> entry;
    ASSERT_EQ(FR_OK, ev.entry(long_name, &entry));
    EXPECT_EQ("LONGFI~1TXT", name83(entry.data()));
    EXPECT_EQ(FR_EXIST, create_new(literal));
}

// Labels on the fixed root of a FAT16 volume.
class Labels : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(FR_OK, ev.create(kFat16)); }

    // The label entries of the root directory (deleted ones too).
    std::vector<std::string> label_entries()
    {
        std::vector<std::string> labels;
        for (const std::string &e : root_entries(ev))
            if (e[0] != 0 && (static_cast<uint8_t>(e[DIR_ATTR]) & ~ATTR_ARCHIVE) == ATTR_VOLUME_ID)
                labels.push_back(e.substr(0, 11));
        return labels;
    }
    std::string boot_label() { return name83(ev.sectors(0).data() + BS16_LABEL); }
    EngineVolume ev;
};

TEST_F(Labels, ValidTextIsStoredUpperCaseAndPadded)
{
    struct Case {
        const char *label;
        std::string stored;
    };
    const Case cases[] = {
        {"HELLO WORLD", "HELLO WORLD"},
        {"data", "DATA       "},
        {"0:DATA", "DATA       "},
        {"Disk 1  ", "DISK 1     "},
        // Five double-byte characters and one ASCII character fill 11 bytes.
        {"中文名字卷A", "\xD6\xD0\xCE\xC4\xC3\xFB\xD7\xD6\xBE\xED" "A"},
        {"中文", "\xD6\xD0\xCE\xC4       "},
    };
    for (const Case &c : cases) {
        ASSERT_EQ(FR_OK, fat_set_label(c.label)) << c.label;
        EXPECT_EQ(std::vector<std::string>{c.stored}, label_entries()) << c.label;
        EXPECT_EQ(c.stored, boot_label()) << c.label;
    }
    for (const std::string &e : root_entries(ev)) {
        if (e.substr(0, 11) == cases[5].stored) {
            EXPECT_EQ(ATTR_VOLUME_ID, static_cast<uint8_t>(e[DIR_ATTR]));
        }
    }
}

TEST_F(Labels, InvalidTextIsRefusedAndChangesNothing)
{
    ASSERT_EQ(FR_OK, fat_set_label("KEEP"));
    struct Case {
        const char *label;
        FRESULT expected;
    };
    const Case cases[] = {
        {"TWELVE CHARS", FR_INVALID_NAME},
        {"中文名字卷标", FR_INVALID_NAME},   // six double-byte
        {"A+B", FR_INVALID_NAME},
        {"A.B", FR_INVALID_NAME},
        {"A[1]", FR_INVALID_NAME},
        {"WHAT?", FR_INVALID_NAME},
        {"濂", FR_INVALID_NAME},           // a first byte of 0xE5 would read as deleted
        {"\xE4\xB8", FR_INVALID_NAME},    // a character cut short
        {"\xFF", FR_INVALID_NAME},
        {"Ü", FR_INVALID_NAME},            // no code page 936 form
        {"😀", FR_INVALID_NAME},
        {"DA:TA", FR_INVALID_DRIVE},
        {"A:", FR_INVALID_DRIVE},
    };
    for (const Case &c : cases)
        EXPECT_EQ(c.expected, fat_set_label(c.label)) << c.label;
    EXPECT_EQ(std::vector<std::string>{"KEEP       "}, label_entries());
}

// The label check that callers ask before setting a label refuses exactly
// what setting it refuses, on both kinds of label.
TEST(LabelCheck, RefusesWhatSettingTheLabelRefuses)
{
    const char *labels[] = {"HELLO WORLD", "data", "中文名字卷A", "中文名字卷标", "TWELVE CHARS", "A+B", "A.B",
                            "A[1]", "WHAT?", "a/b", "a\\b", "濂", "Ü", "ü", "東", "😀", "eleven unit", "Data 😀"};
    const VolumeLayout kinds[] = {kFat16, {4096, 1, FORMAT_EXFAT | FORMAT_NO_PARTITION, 0, 0, true}};
    for (const VolumeLayout &layout : kinds) {
        EngineVolume ev;
        ASSERT_EQ(FR_OK, ev.create(layout));
        for (const char *label : labels) {
            std::vector<uint16_t> units;
            for (const char *p = label; *p;) {
                uint32_t c = path_decode_char(&p);
                if (c > 0xFFFF) {
                    units.push_back(static_cast<uint16_t>(0xD800 + ((c - 0x10000) >> 10)));
                    c = 0xDC00 + ((c - 0x10000) & 0x3FF);
                }
                units.push_back(static_cast<uint16_t>(c));
            }
            const FatTextCheck check =
                fat_check_label(ev.vol.fat_type, units.data(), static_cast<uint32_t>(units.size()));
            EXPECT_EQ(check.reason == FAT_TEXT_OK, fat_set_label(label) == FR_OK)
                << label << " on type " << int(ev.vol.fat_type) << ", reason " << int(check.reason);
        }
    }
}

TEST_F(Labels, EmptyLabelRemovesTheEntryOrDoesNothing)
{
    ASSERT_EQ(FR_OK, fat_set_label(""));
    EXPECT_TRUE(label_entries().empty());
    ASSERT_EQ(FR_OK, fat_set_label("GONE"));
    ASSERT_EQ(FR_OK, fat_set_label(""));
    std::vector<std::string> entries = root_entries(ev);
    EXPECT_EQ(static_cast<char>(DELETED_MARK), entries[0][0]);
    EXPECT_EQ("NO NAME    ", boot_label());
    // A new label reuses the free slot.
    ASSERT_EQ(FR_OK, fat_set_label("BACK"));
    EXPECT_EQ("BACK       ", root_entries(ev)[0].substr(0, 11));
}

TEST_F(Labels, LabelIsNotMistakenForAFileOfTheSameName)
{
    ASSERT_EQ(FR_OK, fat_set_label("README"));
    FatFile file = {};
    EXPECT_EQ(FR_NO_FILE, fat_open(&file, "/README", OPEN_READ));
    ASSERT_EQ(FR_OK, create_empty("/README"));
    EXPECT_EQ(FR_EXIST, fat_mkdir("/README"));
    EXPECT_EQ(std::vector<std::string>{"README     "}, label_entries());
}

TEST(Fat32Label, BootSectorAndItsBackupCarryTheLabel)
{
    EngineVolume ev;
    ASSERT_EQ(FR_OK, ev.create(kFat32));
    ASSERT_EQ(FR_OK, fat_set_label("Thirty Two"));
    uint32_t backup = ld16(ev.sectors(0).data() + BS32_BACKUP_BOOT);
    ASSERT_NE(0u, backup);
    for (uint32_t sector : {0u, backup})
        EXPECT_EQ("THIRTY TWO ", name83(ev.sectors(sector).data() + BS32_LABEL)) << sector;
    // The label entry sits in the root directory's cluster.
    std::vector<uint8_t> root = ev.sectors(cluster_first_sector(&ev.vol, ev.vol.root_dir_cluster));
    EXPECT_EQ("THIRTY TWO ", name83(root.data()));
    EXPECT_EQ(ATTR_VOLUME_ID, root[DIR_ATTR]);
}

}  // namespace
