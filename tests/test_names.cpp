// Path segments, 8.3 names, numbered tails, long-name entries, exFAT entry
// sets, checksums and upper-casing.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "internal.h"
#include "volume_ops.h"

namespace {

using Units = std::u16string;

// In these tables a character dropped, replaced or cut from the short name sets both bits, because
// only a long-name entry can then hold the real name.
constexpr uint8_t LOSSY = SFN_LOSSY | SFN_NEEDS_LFN;
// Both case flags together: body and extension are each wholly lower case, so upper-case storage
// plus two bits restores the name without a long entry.
constexpr uint8_t CASE_BITS = SFN_BODY_LOWER | SFN_EXT_LOWER;

// An 8.3 name as stored: body and extension padded with spaces.
std::string short83(const std::string &body, const std::string &ext = "")
{
    // Body must have at most 8 bytes and ext at most 3: the subtraction is unsigned, so a longer
    // part would wrap to a huge padding count. Sizes are in bytes, so a double-byte character
    // counts as two. "README" and "TXT" give "README  TXT", with no dot.
    return (body + std::string(8 - body.size(), ' ')) + (ext + std::string(3 - ext.size(), ' '));
}

// Comparisons go through this text so that a failure shows the bytes themselves; code page 936
// bytes and padding would be hard to read in raw output.
std::string hex_bytes(const uint8_t *bytes, size_t count)
{
    std::string out;
    // Two digits, a space and the terminator fill the four bytes exactly.
    char two[4];
    for (size_t k = 0; k < count; ++k) {
        snprintf(two, sizeof two, "%02X ", bytes[k]);
        out += two;
    }
    return out;
}

// The text is repeated as bytes, so a multi-byte UTF-8 character stays whole. A count of zero or
// less gives an empty string.
std::string repeat(const std::string &text, int times)
{
    std::string out;
    for (int k = 0; k < times; ++k) out += text;
    return out;
}

std::string hex_bytes(const std::string &bytes)
{
    // The cast to unsigned bytes matters: a negative char such as 0xD6 would be widened to
    // FFFFFFD6 by the format instead of printing as D6.
    return hex_bytes(reinterpret_cast<const uint8_t *>(bytes.data()), bytes.size());
}

// A FatDir wired to a volume that owns nothing but a name buffer: enough for
// the parser, which touches no disk.
class NameParse : public ::testing::Test {
protected:
    // The parser gets only the directory and reaches the long-name buffer through its volume, so
    // both links must be in place before the first parse.
    void SetUp() override
    {
        volume.name_buffer = buffer;
        dir.obj.volume = &volume;
    }
    // The switch is not part of the fixture's objects and outlives them, so a test that turned it
    // off must not leave it off for the next one.
    void TearDown() override { fat_set_use_lfn(1); }

    // Moves the caller's pointer on to the next segment, which lets a test walk a whole path by
    // calling it repeatedly.
    FRESULT parse(const char **pos) { return name_parse_segment(&dir, pos); }
    // Parses one segment from the start and drops the end position. Results stay in dir and buffer
    // until the next parse overwrites them.
    FRESULT parse(const std::string &path)
    {
        const char *pos = path.c_str();
        return parse(&pos);
    }
    // The stored name has no terminator and is followed directly by the status byte, so the length
    // of 11 must be given.
    std::string sfn() const { return std::string(reinterpret_cast<const char *>(dir.short_name), 11); }
    uint8_t status() const { return dir.short_name[11]; }
    // Reads up to the first zero unit, so it relies on the parser ending the name; a missing
    // terminator would show here as a name that is too long.
    Units long_name() const { return Units(reinterpret_cast<const char16_t *>(buffer)); }

    FatVolume volume{};
    uint16_t buffer[NAME_BUFFER_UNITS] = {};
    FatDir dir{};
};

// One row serves both switch settings: the status is written for the switch off, and the test
// derives the other value from it.
struct SegmentCase {
    const char *segment;  // code page 936 bytes
    std::string sfn;
    uint8_t status;       // with the long-name switch off, besides SFN_LAST_SEGMENT
    Units long_name;      // after trailing dots and spaces are removed
};

// Printed as hex because the segments hold many scripts; googletest calls this when it describes a
// failing row.
void PrintTo(const SegmentCase &c, std::ostream *os)
{
    *os << hex_bytes(std::string(c.segment));
}

class SegmentTable : public NameParse, public ::testing::WithParamInterface<SegmentCase> {};

TEST_P(SegmentTable, ShortNameAndStatusFollowTheLongNameSwitch)
{
    const SegmentCase &c = GetParam();
    // Both settings run on the same directory and buffer, so the second parse must also replace
    // whatever the first one left behind.
    for (uint8_t lfn_on : {0, 1}) {
        SCOPED_TRACE(lfn_on ? "long names on" : "long names off");
        fat_set_use_lfn(lfn_on);
        // A refused segment ends the test here, since the checks below would otherwise read the
        // result of the previous parse.
        ASSERT_EQ(parse(c.segment), FR_OK);
        EXPECT_EQ(hex_bytes(sfn()), hex_bytes(c.sfn));
        // For "readme.txt" the row holds both case flags: switched off, the status is those flags
        // plus SFN_LAST_SEGMENT; switched on, it is SFN_NEEDS_LFN plus SFN_LAST_SEGMENT.
        uint8_t expected = c.status | SFN_LAST_SEGMENT;
        // With the switch on every name gets long-name entries and no case flags.
        if (lfn_on) expected = (expected | SFN_NEEDS_LFN) & ~CASE_BITS;
        EXPECT_EQ(status(), expected);
        EXPECT_EQ(long_name(), c.long_name);
    }
}

// The last dot splits body from extension and earlier dots are dropped, so "a.b.x" gives AB and X.
// Case is judged per part: one wholly lower-case part sets its flag, while mixed case in either
// part needs the long name and clears both flags. Characters not allowed in 8.3 names turn into
// '_' one by one, so "[a];b,c=" becomes "_A__B_C_", exactly eight bytes.
INSTANTIATE_TEST_SUITE_P(
    Names, SegmentTable,
    ::testing::Values(
        SegmentCase{"readme.txt", short83("README", "TXT"), CASE_BITS, u"readme.txt"},
        SegmentCase{"README.TXT", short83("README", "TXT"), 0, u"README.TXT"},
        SegmentCase{"readme.TXT", short83("README", "TXT"), SFN_BODY_LOWER, u"readme.TXT"},
        SegmentCase{"ReadMe.txt", short83("README", "TXT"), SFN_NEEDS_LFN, u"ReadMe.txt"},
        SegmentCase{"README.Txt", short83("README", "TXT"), SFN_NEEDS_LFN, u"README.Txt"},
        SegmentCase{"abc.", short83("ABC"), SFN_BODY_LOWER, u"abc"},
        SegmentCase{"abc. . ", short83("ABC"), SFN_BODY_LOWER, u"abc"},
        SegmentCase{"a.b.x", short83("AB", "X"), LOSSY, u"a.b.x"},
        SegmentCase{"archive.tar.gz", short83("ARCHIVET", "GZ"), LOSSY, u"archive.tar.gz"},
        SegmentCase{"x..y", short83("X", "Y"), LOSSY, u"x..y"},
        SegmentCase{"name+1.txt", short83("NAME_1", "TXT"), LOSSY, u"name+1.txt"},
        SegmentCase{"[a];b,c=.txt", short83("_A__B_C_", "TXT"), LOSSY, u"[a];b,c=.txt"},
        SegmentCase{"x y.txt", short83("XY", "TXT"), LOSSY, u"x y.txt"},
        SegmentCase{"  x.txt", short83("X", "TXT"), LOSSY, u"  x.txt"},
        SegmentCase{".profile", short83("", "PRO"), LOSSY, u".profile"},
        SegmentCase{"verylongname.txt", short83("VERYLONG", "TXT"), LOSSY, u"verylongname.txt"},
        SegmentCase{"abcdefgh.txt", short83("ABCDEFGH", "TXT"), CASE_BITS, u"abcdefgh.txt"},
        SegmentCase{"abcdefghi", short83("ABCDEFGH"), LOSSY, u"abcdefghi"},
        SegmentCase{"x.jpeg", short83("X", "JPE"), LOSSY, u"x.jpeg"},
        SegmentCase{"中文.txt", short83("\xD6\xD0\xCE\xC4", "TXT"), SFN_NEEDS_LFN, u"中文.txt"},
        // the fifth character does not fit
        SegmentCase{"中中中中中.txt", short83("\xD6\xD0\xD6\xD0\xD6\xD0\xD6\xD0", "TXT"), LOSSY,
                    u"中中中中中.txt"},
        // one byte left for a double-byte character stays a space
        SegmentCase{"a中中中中.txt", short83("A\xD6\xD0\xD6\xD0\xD6\xD0", "TXT"), LOSSY, u"a中中中中.txt"},
        // full-width letters are upper-cased, not case-tracked
        SegmentCase{"Ｔｅｓｔ.txt", short83("\xA3\xD4\xA3\xC5\xA3\xD3\xA3\xD4", "TXT"), SFN_NEEDS_LFN,
                    u"Ｔｅｓｔ.txt"},
        // É, the upper-case form of é, has no code page 936 code
        SegmentCase{"aé.txt", short83("A_", "TXT"), LOSSY, u"aé.txt"},
        SegmentCase{"€.txt", short83("\x80", "TXT"), SFN_NEEDS_LFN, u"€.txt"},
        // a lead byte 0xE5 would read as a deleted entry
        SegmentCase{"濉.txt", short83("\x05\xA1", "TXT"), SFN_NEEDS_LFN, u"濉.txt"},
        // Greek and Cyrillic have upper-case forms in code page 936
        SegmentCase{"αβγ.txt", short83("\xA6\xA1\xA6\xA2\xA6\xA3", "TXT"), SFN_NEEDS_LFN, u"αβγ.txt"},
        SegmentCase{"дом", short83("\xA7\xA5\xA7\xB0\xA7\xAE"), SFN_NEEDS_LFN, u"дом"},
        // Characters without a code page 936 form are one '_' each
        SegmentCase{"Über.txt", short83("_BER", "TXT"), LOSSY, u"Über.txt"},
        SegmentCase{"mañana.doc", short83("MA_ANA", "DOC"), LOSSY, u"mañana.doc"},
        SegmentCase{"straße", short83("STRA_E"), LOSSY, u"straße"},
        SegmentCase{"Æble.txt", short83("_BLE", "TXT"), LOSSY, u"Æble.txt"},
        SegmentCase{"한국어.txt", short83("___", "TXT"), LOSSY, u"한국어.txt"},
        SegmentCase{"ｶﾀｶﾅ.txt", short83("____", "TXT"), LOSSY, u"ｶﾀｶﾅ.txt"},
        // a character beyond U+FFFF: a surrogate pair in the long name
        SegmentCase{"a😀b.txt", short83("A_B", "TXT"), LOSSY, u"a\U0001F600b.txt"},
        SegmentCase{"x.😀", short83("X", "_"), LOSSY, u"x.\U0001F600"},
        // a trail byte 0x7C or 0x5C would read as '|' or '\\' in the short name
        SegmentCase{"東京.txt", short83("_\xBE\xA9", "TXT"), LOSSY, u"東京.txt"},
        SegmentCase{"乗り.txt", short83("_\xA4\xEA", "TXT"), LOSSY, u"乗り.txt"}));

// Directory entries a new name takes, from the segment alone: the short
// entry, and one long-name entry per 13 UTF-16 units when it needs them.
TEST_F(NameParse, EntryCountOfASegment)
{
    // The count is 1 plus the units divided by 13, rounded up, when a long name is needed: 255
    // units take 20 + 1 = 21 entries. Dot names and refused names give 0, which no valid name can
    // give.
    const struct {
        std::string segment;
        uint32_t lfn_off;
        uint32_t lfn_on;
    } cases[] = {
        {"README.TXT", 1, 2},
        {"readme.txt", 1, 2},
        {"ReadMe.txt", 2, 2},                     // mixed case needs the long name
        {"abcdefghijklm", 2, 2},                  // 13 units
        {"abcdefghijklmn", 3, 3},                 // 14 units
        {"中文.txt", 2, 2},
        {"😀😀😀.txt", 2, 2},                      // 10 units
        {repeat("😀", 7), 3, 3},                   // 14 units
        {std::string(255, 'a'), 21, 21},
        {"dir/file.txt", 1, 2},                   // the first segment only
        {".", 0, 0},
        {"a?b", 0, 0},
        {"", 0, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.segment);
        // Must be set again for each row, because the previous round ended with the switch on.
        fat_set_use_lfn(0);
        EXPECT_EQ(fat_name_entries(c.segment.c_str()), c.lfn_off);
        fat_set_use_lfn(1);
        EXPECT_EQ(fat_name_entries(c.segment.c_str()), c.lfn_on);
    }
}

TEST_F(NameParse, SegmentsOfAPathEndAtSeparatorsAndOnlyTheLastIsMarked)
{
    // In memory this is dir1//sub\\/file.txt: both kinds of slash separate, and a run of them,
    // even mixed, counts as one. The segments therefore start at 0, 6 and 12, and the end is at
    // 20.
    const std::string path = "dir1//sub\\\\/file.txt";
    const char *pos = path.c_str();
    struct Step {
        std::string sfn;
        size_t next;  // offset of the next segment; the last stays on the end
        uint8_t last;
    } steps[] = {
        {short83("DIR1"), 6, 0},
        {short83("SUB"), 12, 0},
        {short83("FILE", "TXT"), 20, SFN_LAST_SEGMENT},
    };
    for (const Step &step : steps) {
        // Each step continues from the position the last one left, so after a failure the later
        // steps would mean nothing.
        ASSERT_EQ(parse(&pos), FR_OK);
        EXPECT_EQ(sfn(), step.sfn);
        EXPECT_EQ(static_cast<size_t>(pos - path.c_str()), step.next);
        EXPECT_EQ(status() & SFN_LAST_SEGMENT, step.last);
    }
}

TEST_F(NameParse, DotNamesAreMarkedAndKeepTheirDots)
{
    // The whole status byte is compared, so a dot name must carry neither case flags nor a request
    // for a long name. In "../x" the separator keeps the last-segment flag off.
    struct {
        const char *path;
        std::string sfn;
        uint8_t status;
    } cases[] = {
        {".", short83("."), SFN_DOT_NAME | SFN_LAST_SEGMENT},
        {"..", short83(".."), SFN_DOT_NAME | SFN_LAST_SEGMENT},
        {"../x", short83(".."), SFN_DOT_NAME},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.path);
        ASSERT_EQ(parse(c.path), FR_OK);
        EXPECT_EQ(sfn(), c.sfn);
        EXPECT_EQ(status(), c.status);
    }
}

TEST_F(NameParse, InvalidSegmentsAreRefused)
{
    // Covers four kinds of refusal: nothing left after trimming dots and spaces, forbidden
    // characters, bytes that are not valid UTF-8, and length. The surrogate row has 2 + 127 * 2 =
    // 256 units, one over the limit, though it has only 129 characters.
    struct {
        const char *what;
        std::string path;
    } cases[] = {
        {"three dots", "..."},
        {"only spaces and dots", " . "},
        {"double quote", "a\"b"},
        {"asterisk", "a*b"},
        {"colon", "a:b"},
        {"less than", "a<b"},
        {"greater than", "a>b"},
        {"question mark", "a?b"},
        {"bar", "a|b"},
        {"delete", "a\x7F"},
        {"code page 936 bytes", "\xD6\xD0.txt"},
        {"sequence cut short", "a\xC3"},
        {"single byte 0xFF", "a\xFF"},
        {"256 characters", std::string(256, 'a')},
        {"256 units with surrogate pairs", "aa" + repeat("😀", 127)},
        {"empty segment", ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(parse(c.path), FR_INVALID_NAME);
    }
}

TEST_F(NameParse, TrailingSeparatorLeavesAnEmptySegment)
{
    // The separator keeps "a" from being marked as last, and the position then rests on the
    // terminator. The second call sees an empty segment and refuses it, so a caller walking a path
    // has to expect this for a trailing slash.
    const char *pos = "a/";
    ASSERT_EQ(parse(&pos), FR_OK);
    EXPECT_EQ(status() & SFN_LAST_SEGMENT, 0);
    EXPECT_EQ(parse(&pos), FR_INVALID_NAME);
}

// The longest long names: parsed, stored across 20 entries and found again.
TEST_F(NameParse, LongestNameIsStoredAndMatchedAgain)
{
    // Both names have exactly 255 units: 255 letters, or one letter and 127 surrogate pairs. The
    // odd start makes the pairs fall across entry borders, as 13 is odd too.
    std::string letters;
    for (int k = 0; k < 255; ++k) letters += static_cast<char>('a' + k % 26);
    for (const std::string &path : {letters, "a" + repeat("😀", 127)}) {
        ASSERT_EQ(parse(path), FR_OK);
        ASSERT_EQ(long_name().size(), 255u);
        // The terminator takes the unit after the longest name, so the buffer needs at least 256
        // units.
        EXPECT_EQ(buffer[255], 0);

        uint8_t entries[20][32];
        // Orders count from 1 while the array counts from 0. Entry 20 starts at unit 19 * 13 = 247
        // and holds the last 8 units, a terminator and four unused slots.
        for (uint8_t order = 1; order <= 20; ++order) {
            long_name_store(buffer, entries[order - 1], order, 0x5A);
            EXPECT_TRUE(long_name_match(buffer, entries[order - 1])) << "order " << int(order);
        }
        EXPECT_EQ(entries[19][LDIR_ORDER], 20 | LDIR_LAST_FLAG);
    }
}

// No character gives a short name that holds a backslash or a bar: every
// code page 936 character either keeps its code or becomes '_', and the long
// name keeps it unchanged.
TEST_F(NameParse, ShortNamesNeverHoldBackslashOrBar)
{
    uint32_t replaced = 0;
    // The table is a flat list of pairs with the Unicode unit first and its code second, hence the
    // index k * 2.
    for (uint32_t k = 0; k < CP936_PAIR_COUNT; ++k) {
        const uint32_t unit = cp936_unit_to_code[k * 2];
        // A surrogate has no valid UTF-8 form of its own, and the decoder refuses one, so such a
        // unit cannot be passed in a path.
        if (unit >= 0xD800 && unit <= 0xDFFF) continue;
        std::string path;
        // Encodes the unit as UTF-8 by hand; U+4E2D becomes E4 B8 AD. There is no one-byte branch,
        // so this relies on the table holding no unit below 0x80: such a unit would give an
        // overlong sequence and fail the parse below.
        if (unit < 0x800) {
            path = {static_cast<char>(0xC0 | unit >> 6), static_cast<char>(0x80 | (unit & 0x3F))};
        } else {
            path = {static_cast<char>(0xE0 | unit >> 12), static_cast<char>(0x80 | ((unit >> 6) & 0x3F)),
                    static_cast<char>(0x80 | (unit & 0x3F))};
        }
        ASSERT_EQ(parse(path), FR_OK) << std::hex << unit;
        ASSERT_EQ(long_name(), Units(1, static_cast<char16_t>(unit)));
        const std::string name = sfn();
        EXPECT_EQ(name.find_first_of("\\|"), std::string::npos) << std::hex << unit;
        // The expected code is that of the upper-case form, as the short name stores upper case; 0
        // means the character has no code.
        const uint32_t code = unicode_to_oem(unicode_upper(unit), CODE_PAGE_936);
        // A code above 0xFF is stored as two bytes, lead byte first, and a smaller one as a single
        // byte.
        std::string kept = code > 0xFF ? std::string{static_cast<char>(code >> 8), static_cast<char>(code)}
                                       : std::string(1, static_cast<char>(code));
        // 0xE5 in the first byte of an entry marks it as deleted, so 0x05 stands in for it. Only
        // the first byte needs this.
        if (kept[0] == '\xE5') kept[0] = '\x05';
        const bool bad_trail = code > 0xFF && (kept[1] == '\\' || kept[1] == '|');
        // Counts only characters that have a code but lose it because of the trail byte. The total
        // checked after the loop proves that this branch was really reached, and changes if the
        // table does.
        if (bad_trail) ++replaced;
        EXPECT_EQ(name, short83(code == 0 || bad_trail ? "_" : kept)) << std::hex << unit;
    }
    EXPECT_EQ(replaced, 236u);
}

// A unit of 0xFFFFFFFF means the bytes are refused; it lies beyond U+10FFFF, so it cannot be
// mistaken for a character.
struct DecodeCase {
    const char *bytes;
    uint32_t unit;
    long consumed;
};

TEST(PathDecodeChar, ReturnsOneCodePointAndMovesPastItsBytes)
{
    // The valid rows sit on the borders of each sequence length and the refused ones just outside.
    // "\xF4\x8F\xBF\xBF" is U+10FFFF, while "\xF4\x90\x80\x80" would be U+110000.
    const DecodeCase cases[] = {
        {"A", 'A', 1},
        {"", 0, 1},                              // the terminator is consumed too
        {"\xC2\x80", 0x80, 2},                   // lowest of two bytes
        {"é", 0xE9, 2},
        {"\xE0\xA0\x80", 0x800, 3},               // lowest of three bytes
        {"中", 0x4E2D, 3},
        {"\xEF\xBF\xBF", 0xFFFF, 3},
        {"😀", 0x1F600, 4},
        {"\xF4\x8F\xBF\xBF", 0x10FFFF, 4},        // the last code point
        {"\x80", 0xFFFFFFFF, 0},                   // continuation byte alone
        {"\xC0\xAF", 0xFFFFFFFF, 0},               // overlong '/'
        {"\xE0\x9F\xBF", 0xFFFFFFFF, 0},           // overlong
        {"\xF0\x8F\xBF\xBF", 0xFFFFFFFF, 0},       // overlong
        {"\xED\xA0\x80", 0xFFFFFFFF, 0},           // a surrogate
        {"\xF4\x90\x80\x80", 0xFFFFFFFF, 0},       // beyond U+10FFFF
        {"\xF5\x80\x80\x80", 0xFFFFFFFF, 0},
        {"\xFF", 0xFFFFFFFF, 0},
        {"\xE4\xB8", 0xFFFFFFFF, 0},               // cut short by the end
        {"\xE4\x41\x41", 0xFFFFFFFF, 0},           // cut short by ASCII
    };
    for (const DecodeCase &c : cases) {
        SCOPED_TRACE(hex_bytes(std::string(c.bytes)));
        const char *pos = c.bytes;
        EXPECT_EQ(path_decode_char(&pos), c.unit);
        // Where the pointer stands after a refusal is not checked, so callers should not build on
        // it; the 0 in those rows is only a filler.
        if (c.unit != 0xFFFFFFFF) {
            EXPECT_EQ(pos - c.bytes, c.consumed);
        }
    }
}

TEST(ShortNameNumber, TailFollowsTheBodyWithoutSplittingDoubleByteCharacters)
{
    const std::string chinese_body = "\xD6\xD0\xCE\xC4\xC3\xFB\xD7\xD6";  // 中文名字
    // The tail takes its room from the end of the eight-byte body. "~1" needs 2 bytes and leaves
    // 6, so three Chinese characters stay. "~8EA9" needs 5 and leaves 3: "LON" fits, but the
    // second Chinese character would be cut in half, so only one is kept and the eighth byte is a
    // space.
    struct {
        std::string source;
        Units long_name;
        uint32_t n;
        std::string expected;
    } cases[] = {
        {short83("LONGFI", "TXT"), u"longfilename.txt", 1, short83("LONGFI~1", "TXT")},
        {short83("LONGFI", "TXT"), u"longfilename.txt", 5, short83("LONGFI~5", "TXT")},
        // from 6 on the number is a hash of the long name
        {short83("LONGFI", "TXT"), u"longfilename.txt", 6, short83("LON~185D", "TXT")},
        {short83("X", "TXT"), u"x y.txt", 3, short83("X~3", "TXT")},
        {short83(chinese_body, "TXT"), u"\u4E2D\u6587\u540D\u5B57.txt", 1,
         short83("\xD6\xD0\xCE\xC4\xC3\xFB~1", "TXT")},
        {short83(chinese_body, "TXT"), u"\u4E2D\u6587\u540D\u5B57.txt", 6,
         short83("\xD6\xD0~8EA9", "TXT")},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.expected);
        // Exactly 11 bytes with no terminator, which is why the comparison passes the length.
        uint8_t out[11];
        short_name_number(out, reinterpret_cast<const uint8_t *>(c.source.data()),
                          reinterpret_cast<const uint16_t *>(c.long_name.c_str()), c.n);
        EXPECT_EQ(hex_bytes(out, 11), hex_bytes(c.expected));
    }
}

TEST(Checksums, KnownValues)
{
    // The checksum runs over the padded 11-byte form without a dot, so the two spaces count.
    EXPECT_EQ(short_name_checksum(reinterpret_cast<const uint8_t *>("README  TXT")), 0x73);
    // Both spellings must give the same hash: the name is upper-cased before it is hashed, so a
    // search that ignores case can compare hashes first.
    EXPECT_EQ(entry_set_name_hash(reinterpret_cast<const uint16_t *>(u"abc")), 0xC82B);
    EXPECT_EQ(entry_set_name_hash(reinterpret_cast<const uint16_t *>(u"ABC")), 0xC82B);
}

// Long-name entries for names around the 13-unit boundaries.
class LongNameEntries : public ::testing::TestWithParam<size_t> {
protected:
    // Lower-case letters and a Cyrillic letter, so that matching must upper-case.
    static Units make_name(size_t length, bool upper)
    {
        // Every seventh unit from index 3 is U+0450, or U+0400 in the upper-case form, so five
        // units give a, b, c, U+0450, e. Handling only ASCII case would not be enough to match the
        // two.
        Units name;
        for (size_t k = 0; k < length; ++k) {
            if (k % 7 == 3) {
                name += static_cast<char16_t>(upper ? 0x0400 : 0x0450);
            } else {
                name += static_cast<char16_t>((upper ? 'A' : 'a') + k % 26);
            }
        }
        return name;
    }
    // The pointer is into the string itself and is zero-terminated. It lives only as long as the
    // string, so a temporary may be passed only within one full expression.
    static const uint16_t *units(const Units &name)
    {
        return reinterpret_cast<const uint16_t *>(name.c_str());
    }
};

TEST_P(LongNameEntries, StoreAndMatchRoundTrip)
{
    const size_t length = GetParam();
    const Units name = make_name(length, false);
    // Rounds up: 13 units give 25 / 13 = 1 entry, 14 give 26 / 13 = 2.
    const size_t count = (length + 12) / 13;
    // Byte offsets of the 13 units, in groups of five, six and two. The gaps hold the order byte,
    // the attribute, type and checksum bytes at 11 to 13, and the cluster field at 26.
    const uint16_t offsets[13] = {1, 3, 5, 7, 9, 14, 16, 18, 20, 22, 24, 28, 30};

    for (size_t order = 1; order <= count; ++order) {
        SCOPED_TRACE("order " + std::to_string(order));
        uint8_t entry[32];
        // The fill makes any byte that the store leaves unwritten show up in the checks below.
        memset(entry, 0xAA, sizeof entry);
        long_name_store(units(name), entry, static_cast<uint8_t>(order), 0x3C);
        EXPECT_EQ(entry[LDIR_ORDER], order | (order == count ? LDIR_LAST_FLAG : 0));
        EXPECT_EQ(entry[LDIR_ATTR], ATTR_LONG_NAME);
        EXPECT_EQ(entry[LDIR_TYPE], 0);
        EXPECT_EQ(entry[LDIR_CHECKSUM], 0x3C);
        EXPECT_EQ(ld16(entry + LDIR_CLUSTER), 0);
        for (size_t k = 0; k < 13; ++k) {
            size_t index = (order - 1) * 13 + k;
            // After the name comes one zero unit, then 0xFFFF to the end. With 14 units, entry 2
            // holds one unit, the zero and eleven times 0xFFFF; with 13 units the entry is full
            // and has no zero at all.
            uint16_t expected = index < length ? name[index] : index == length ? 0 : 0xFFFF;
            EXPECT_EQ(ld16(entry + offsets[k]), expected) << "slot " << k;
        }

        EXPECT_TRUE(long_name_match(units(name), entry));
        EXPECT_TRUE(long_name_match(units(make_name(length, true)), entry));
        Units changed = name;
        // Changes the first unit of this entry only. Flipping the lowest bit gives a different
        // character rather than another case of the same one, so the match must fail.
        changed[(order - 1) * 13] ^= 1;
        EXPECT_FALSE(long_name_match(units(changed), entry));
        // Only the last entry can reveal a different length, since earlier ones hold the same full
        // 13 units. When the name fills its last entry, the last flag is the only sign that it
        // ends there.
        if (order == count) {
            EXPECT_FALSE(long_name_match(units(name + u"z"), entry));
            EXPECT_FALSE(long_name_match(units(name.substr(0, length - 1)), entry));
        }
        // Comes last because it spoils the entry: a long-name entry with a cluster number other
        // than zero must not match, even if its text does.
        st16(entry + LDIR_CLUSTER, 1);
        EXPECT_FALSE(long_name_match(units(name), entry));
    }
}

// 13 and 26 fill their entries exactly, while 14 and 27 open a new one for a single unit.
INSTANTIATE_TEST_SUITE_P(Lengths, LongNameEntries, ::testing::Values(1, 12, 13, 14, 26, 27, 255));

TEST(LongNameMatch, SlotsAfterTheTerminatorMustBeUnused)
{
    const Units name = u"abc";
    uint8_t entry[32];
    long_name_store(reinterpret_cast<const uint16_t *>(name.c_str()), entry, 1, 0);
    // The three letters use the slots at bytes 1, 3 and 5 and the terminator the one at 7, so byte
    // 9 starts the first slot after the end.
    st16(entry + 9, 0x0000);  // the fifth slot should hold 0xFFFF
    EXPECT_FALSE(long_name_match(reinterpret_cast<const uint16_t *>(name.c_str()), entry));
}

class EntrySetBuild : public ::testing::TestWithParam<size_t> {};

TEST_P(EntrySetBuild, BuildHoldsTheNameInFifteenUnitEntries)
{
    const size_t length = GetParam();
    Units name;
    // Every second unit is U+4E2D, whose two bytes both matter, so a swapped or lost high byte
    // would show.
    for (size_t k = 0; k < length; ++k) name += static_cast<char16_t>(k % 2 ? 0x4E2D : 'a' + k % 26);
    uint8_t set[ENTRY_SET_BUFFER_BYTES];
    // With this fill, the zero cluster and length checked below can only come from the build
    // itself.
    memset(set, 0xAA, sizeof set);
    entry_set_build(set, reinterpret_cast<const uint16_t *>(name.c_str()));

    // Rounds up: 16 units need 2 name entries, 255 need 17. The secondary count adds the stream
    // entry but not the file entry, so it reaches 18 at most here.
    const size_t name_entries = (length + 14) / 15;
    EXPECT_EQ(set[XDIR_TYPE], XTYPE_FILE);
    EXPECT_EQ(set[XDIR_SECONDARY_COUNT], 1 + name_entries);
    EXPECT_EQ(set[XDIR_STREAM_TYPE], XTYPE_STREAM);
    EXPECT_EQ(set[XDIR_NAME_LENGTH], length);
    EXPECT_EQ(ld16(set + XDIR_NAME_HASH),
              entry_set_name_hash(reinterpret_cast<const uint16_t *>(name.c_str())));
    EXPECT_EQ(ld32(set + XDIR_FIRST_CLUSTER), 0u);
    EXPECT_EQ(ld64(set + XDIR_DATA_LENGTH), 0u);
    Units stored;
    for (size_t e = 0; e < name_entries; ++e) {
        // Each entry is 32 bytes: the type, a zero byte and 15 units of two bytes.
        const uint8_t *entry = set + XDIR_NAME_ENTRIES + 32 * e;
        EXPECT_EQ(entry[0], XTYPE_NAME);
        EXPECT_EQ(entry[1], 0);
        for (size_t k = 0; k < 15; ++k) stored += static_cast<char16_t>(ld16(entry + 2 + 2 * k));
    }
    // Unused units are zero, not 0xFFFF as in FAT long-name entries; 16 units leave 14 zeros in
    // the second entry.
    EXPECT_EQ(stored, name + Units(name_entries * 15 - length, u'\0'));
}

INSTANTIATE_TEST_SUITE_P(Lengths, EntrySetBuild, ::testing::Values(3, 15, 16, 255));

TEST(EntrySet, ChecksumCoversTheSetExceptItsOwnField)
{
    uint8_t set[ENTRY_SET_BUFFER_BYTES] = {};
    entry_set_build(set, reinterpret_cast<const uint16_t *>(u"abc"));
    const uint16_t sum = entry_set_checksum(set);

    st16(set + XDIR_SET_CHECKSUM, 0xBEEF);
    EXPECT_EQ(entry_set_checksum(set), sum) << "own field summed";
    // "abc" makes a file, a stream and one name entry, 3 * 32 = 96 bytes. The function gets no
    // length, so it has to find the end from the set itself.
    set[96] = 0x77;  // past the three entries of the set
    EXPECT_EQ(entry_set_checksum(set), sum) << "bytes after the set summed";
    set[95] ^= 1;    // the last byte of the name entry
    EXPECT_NE(entry_set_checksum(set), sum);
    // Undoes the flip, so that the next comparison differs only in where the byte stands.
    set[95] ^= 1;
    // The rotation makes the sum depend on where a byte stands.
    set[XDIR_ATTR] = 1;
    const uint16_t first = entry_set_checksum(set);
    set[XDIR_ATTR] = 0;
    set[XDIR_ATTR + 1] = 1;
    EXPECT_NE(entry_set_checksum(set), first);
}

TEST(EntryCluster, HighHalfOnlyOnFat32)
{
    // On FAT12 and FAT16 the high field must stay untouched at 0xEEEE and also be ignored on
    // reading; otherwise the cluster would read back as 0xEEEEABCD.
    struct {
        uint8_t fat_type;
        uint32_t read_back;
        uint16_t high_field;
    } cases[] = {
        {FS_FAT12, 0xABCD, 0xEEEE},
        {FS_FAT16, 0xABCD, 0xEEEE},
        {FS_FAT32, 0x0012ABCD, 0x0012},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(int(c.fat_type));
        FatVolume volume{};
        volume.fat_type = c.fat_type;
        // The operations have to belong to the same type as fat_type, because the entry functions
        // get nothing but the volume to tell the formats apart.
        volume.ops = volume_ops_for(c.fat_type);
        uint8_t entry[32];
        memset(entry, 0xEE, sizeof entry);
        entry_write_cluster(&volume, entry, 0x0012ABCD);
        EXPECT_EQ(ld16(entry + DIR_CLUSTER_LOW), 0xABCD);
        EXPECT_EQ(ld16(entry + DIR_CLUSTER_HIGH), c.high_field);
        EXPECT_EQ(entry_read_cluster(&volume, entry), c.read_back);
        // The bytes on both sides keep their fill, so the low half is written as exactly two
        // bytes.
        EXPECT_EQ(entry[DIR_CLUSTER_LOW - 1], 0xEE);
        EXPECT_EQ(entry[DIR_CLUSTER_LOW + 2], 0xEE);
    }
}

TEST(UnicodeUpper, TellingRowsAndEveryRule)
{
    // Ranges are tested at their ends, where a wrong limit shows first. U+00B5, U+0131 and U+017F
    // stay unchanged although Unicode gives them upper-case forms, so this mapping must not be
    // replaced by a general one. In the paired ranges the odd unit maps to the even one before it:
    // 0x012F to 0x012E.
    const struct {
        uint32_t unit;
        uint32_t upper;
    } cases[] = {
        {'a', 'A'}, {'z', 'Z'}, {'A', 'A'}, {'{', '{'}, {0, 0},
        {0x00FF, 0x0178},                    // listed row of one
        {0xFF41, 0xFF21}, {0xFF5A, 0xFF3A},  // full-width, last row
        {0x0450, 0x0400}, {0x045F, 0x040F},  // minus 80
        {0x00B5, 0x00B5}, {0x0131, 0x0131}, {0x017F, 0x017F},
        {0x01C5, 0x01C5}, {0x01C8, 0x01C8}, {0x01CB, 0x01CB}, {0x01F2, 0x01F2},
        {0x023A, 0x2C65},
        {0x0100, 0x0100}, {0x0101, 0x0100}, {0x012F, 0x012E},  // case pairs
        {0x0180, 0x0243}, {0x01CC, 0x01CA},  // listed row of 77
        {0x01DD, 0x018E},                    // the row after a listed row
        {0x2170, 0x2160},                    // minus 16
        {0x0561, 0x0531},                    // minus 48
        {0x24D0, 0x24B6},                    // minus 26
        {0x1F00, 0x1F08}, {0x1FE1, 0x1FE9},  // plus 8
        {0x2D00, 0x10A0}, {0x2D25, 0x10C5},  // minus 0x1C60
        {0x1000, 0x1000}, {0xFFFF, 0xFFFF}, {0x1F441, 0x1F441},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(unicode_upper(c.unit), c.upper) << std::hex << "U+" << c.unit;
    }
}

TEST(UnicodeUpper, ChangesExactly874Units)
{
    uint32_t changed = 0;
    // The counter is wider than 16 bits on purpose; a uint16_t would wrap to 0 after 0xFFFF and
    // the loop would not end.
    for (uint32_t unit = 0; unit <= 0xFFFF; ++unit) {
        if (unicode_upper(unit) != unit) ++changed;
    }
    // The rows above only sample the mapping; the total also catches a range that is one unit too
    // long or a lost row elsewhere.
    EXPECT_EQ(changed, 874u);
}

// What the checks of names and labels report: the first unit refused and
// why, in the order the engine refuses them, and the room the text takes.
struct TextCase {
    // Becomes part of the test's name, so it must be unique in the table and made of letters and
    // digits.
    const char *name;
    uint8_t type;      // FS_FAT16 or FS_EXFAT: a label; FS_NONE: a name
    Units text;
    FatRefusal reason;
    // Index in UTF-16 units, not characters; it is compared only when the reason points at one
    // particular unit.
    uint32_t at;
    // Compared only for text that fits or is too long. Names and exFAT labels count units, but FAT
    // labels count code page 936 bytes: five Chinese characters and "A" take 11.
    uint32_t length;
};

void PrintTo(const TextCase &c, std::ostream *os)
{
    *os << c.name;
}

class TextChecks : public ::testing::TestWithParam<TextCase> {};

TEST_P(TextChecks, GiveTheFirstUnitRefusedAndWhy)
{
    const TextCase &c = GetParam();
    // Passed with a count rather than a terminator, so the checks can look at any unit, including
    // half of a surrogate pair.
    const uint16_t *units = reinterpret_cast<const uint16_t *>(c.text.data());
    const uint32_t count = static_cast<uint32_t>(c.text.size());
    const FatTextCheck check = c.type == FS_NONE ? fat_check_name(units, count) : fat_check_label(c.type, units, count);
    EXPECT_EQ(c.reason, check.reason);
    // Rows with one of these three reasons carry a 0 that is only a filler.
    if (c.reason != FAT_TEXT_OK && c.reason != FAT_TEXT_TOO_LONG && c.reason != FAT_TEXT_DELETED_MARK) {
        EXPECT_EQ(c.at, check.at);
    }
    if (c.reason == FAT_TEXT_OK || c.reason == FAT_TEXT_TOO_LONG) {
        EXPECT_EQ(c.length, check.length);
    }
}

// Several rows fix which refusal wins. In "A*\x01" the control character at 2 is reported before
// the star at 1, and in "TWELVE CHAR[" the bracket at 11 is reported although the text is also one
// byte over the limit of 11.
INSTANTIATE_TEST_SUITE_P(
    Table, TextChecks,
    ::testing::Values(
        TextCase{"NameFits", FS_NONE, u"Readme 1.txt", FAT_TEXT_OK, 0, 12},
        TextCase{"NameTrailingDotsAndSpacesDoNotCount", FS_NONE, u"name. . ", FAT_TEXT_OK, 0, 4},
        TextCase{"NameStar", FS_NONE, u"a*b", FAT_TEXT_FORBIDDEN, 1, 0},
        TextCase{"NameBackslash", FS_NONE, u"a\\b", FAT_TEXT_SEPARATOR, 1, 0},
        TextCase{"NameControl", FS_NONE, u"a\nb", FAT_TEXT_CONTROL, 1, 0},
        TextCase{"NameHalf", FS_NONE, Units{u'a', 0xD800, u'b'}, FAT_TEXT_HALF, 1, 0},
        TextCase{"NamePairIsOneCharacter", FS_NONE, u"a\U0001F600", FAT_TEXT_OK, 0, 3},
        TextCase{"NameLongest", FS_NONE, Units(255, u'a') + u"...", FAT_TEXT_OK, 0, 255},
        TextCase{"NameTooLong", FS_NONE, Units(256, u'a'), FAT_TEXT_TOO_LONG, 0, 256},
        TextCase{"FatLabelFits", FS_FAT16, u"中文名字卷A", FAT_TEXT_OK, 0, 11},
        TextCase{"FatLabelNoCode", FS_FAT16, u"AÜ", FAT_TEXT_NO_CODE, 1, 0},
        TextCase{"FatLabelUpperCaseNoCode", FS_FAT16, u"ü", FAT_TEXT_UPPER_NO_CODE, 0, 0},
        TextCase{"FatLabelTrailByte", FS_FAT16, u"A東", FAT_TEXT_TRAIL_BYTE, 1, 0},
        TextCase{"FatLabelPairHasNoCode", FS_FAT16, u"A\U0001F600", FAT_TEXT_NO_CODE, 1, 0},
        TextCase{"FatLabelHalf", FS_FAT16, Units{u'A', 0xDC00}, FAT_TEXT_HALF, 1, 0},
        // What a label cannot store at all comes before what it refuses.
        TextCase{"FatLabelUnstorableBeforeRefused", FS_FAT16, u"A*\x01", FAT_TEXT_CONTROL, 2, 0},
        TextCase{"FatLabelRefusedDot", FS_FAT16, u"A.B", FAT_TEXT_FORBIDDEN, 1, 0},
        TextCase{"FatLabelRefusedBeforeLength", FS_FAT16, u"TWELVE CHAR[", FAT_TEXT_FORBIDDEN, 11, 0},
        TextCase{"FatLabelTooLong", FS_FAT16, u"中文名字卷标", FAT_TEXT_TOO_LONG, 0, 12},
        TextCase{"FatLabelDeletedMark", FS_FAT16, u"濂", FAT_TEXT_DELETED_MARK, 0, 0},
        TextCase{"ExfatLabelFits", FS_EXFAT, u"A.B+[] \U0001F600", FAT_TEXT_OK, 0, 9},
        TextCase{"ExfatLabelControl", FS_EXFAT, u"a\x01", FAT_TEXT_CONTROL, 1, 0},
        TextCase{"ExfatLabelSlash", FS_EXFAT, u"a/b", FAT_TEXT_FORBIDDEN, 1, 0},
        TextCase{"ExfatLabelHalf", FS_EXFAT, Units{u'a', 0xDC00}, FAT_TEXT_HALF, 1, 0},
        TextCase{"ExfatLabelTooLong", FS_EXFAT, u"twelve units", FAT_TEXT_TOO_LONG, 0, 12}),
    [](const ::testing::TestParamInfo<TextCase> &info) { return std::string(info.param.name); });

// Names the engine takes for one: keys equal exactly then.
TEST(NameKey, DropsTrailingDotsAndSpacesAndIgnoresCase)
{
    auto key = [](const Units &name) {
        Units out(name.size(), u'\0');
        // The key is written into a buffer as long as the name, since trimming can only shorten
        // it. The returned length then cuts off the rest, and "..." ends up empty.
        out.resize(fat_name_key(reinterpret_cast<const uint16_t *>(name.data()), static_cast<uint32_t>(name.size()),
                                reinterpret_cast<uint16_t *>(&out[0])));
        return out;
    };
    EXPECT_EQ(key(u"README.TXT"), key(u"Readme.txt. ."));
    EXPECT_EQ(key(u"ÄRGER"), key(u"ärger"));
    EXPECT_EQ(key(u"ＡＢ"), key(u"ａｂ"));
    // Only trailing dots and spaces are dropped; an inner space or a leading dot still makes a
    // different name.
    EXPECT_NE(key(u"a b"), key(u"ab"));
    EXPECT_NE(key(u".a"), key(u"a"));
    EXPECT_EQ(Units(), key(u"..."));
}

// The 8.3 name a new entry gets before its directory is known.
TEST(ShortName, ExactOnlyWhereNoNumberedTailIsNeeded)
{
    // A '~' typed by the user is an ordinary character, so "ab~1.txt" is exact. "a long name.txt"
    // loses its spaces and is cut to ALONGNAM, and may therefore clash with other names, which
    // calls for a number. Dot names and refused names have no short form.
    const struct {
        const char *name;
        FatShortForm form;
        std::string stored;
    } cases[] = {
        {"README.TXT", FAT_SHORT_EXACT, short83("README", "TXT")},
        {"ab~1.txt", FAT_SHORT_EXACT, short83("AB~1", "TXT")},
        {"a long name.txt", FAT_SHORT_NUMBERED, short83("ALONGNAM", "TXT")},
        {"..", FAT_SHORT_NONE, ""},
        {"a?b", FAT_SHORT_NONE, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        uint8_t stored[11] = {};
        EXPECT_EQ(c.form, fat_short_name(c.name, stored));
        // Without a short form there is no stored name to compare, and the row leaves it empty.
        if (c.form != FAT_SHORT_NONE) {
            EXPECT_EQ(c.stored, std::string(reinterpret_cast<char *>(stored), 11));
        }
    }
}

// An exFAT name: file and stream entries, one name entry per 15 units.
TEST(ExfatNameEntries, FifteenUnitsPerNameEntryWithoutTrailingDots)
{
    // The count is 2 plus the units divided by 15, rounded up: 255 units take 2 + 17 = 19. The row
    // ending in ". ." has 18 units, but trimming leaves 15, so it still takes 3.
    const struct {
        Units name;
        uint32_t entries;
    } cases[] = {
        {u"a", 3}, {Units(15, u'a'), 3}, {Units(16, u'a'), 4}, {Units(15, u'a') + u". .", 3}, {Units(255, u'a'), 19},
    };
    for (const auto &c : cases)
        EXPECT_EQ(c.entries, exfat_name_entries(reinterpret_cast<const uint16_t *>(c.name.data()),
                                                static_cast<uint32_t>(c.name.size())))
            << c.name.size();
}

}  // namespace
