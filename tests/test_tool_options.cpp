// The tool's own conversions: "--size" texts, the command line's forms and
// result-code names.
#include <gtest/gtest.h>

#include "KQ_fatImageConsole.h"

namespace {

// The largest 64-bit value, 2^64 - 1, marks a text that is no size. A plain number of exactly that
// value therefore reads as INVALID too.
constexpr quint64 INVALID = ~0ULL;
// Marks a size whose suffix multiplies it past 64 bits: 17179869184G is 2^34 * 2^30 = 2^64. It is
// one below INVALID, so the plain number 18446744073709551614 gives the same result.
constexpr quint64 BEYOND_64_BITS = ~0ULL - 1;

struct SizeCase {
    const char *text;
    // Either the size in bytes or one of the two markers above.
    quint64 bytes;
};

class Sizes : public ::testing::TestWithParam<SizeCase>
{
};

TEST_P(Sizes, ParseAsTheLastCharacterAndBaseSay)
{
    EXPECT_EQ(KQ_fatImageConsole::parseSize(QString::fromLatin1(GetParam().text)), GetParam().bytes);
}

// The prefix sets the base before the suffix multiplies: 0x10K is 16 * 1024 = 16384, and 010 is
// octal 8. Suffixes count in capitals only and need digits before them. Digits that alone exceed
// 64 bits are INVALID, not BEYOND_64_BITS. There is no name generator here, so gtest numbers the
// cases and a row inserted in the middle renumbers those after it.
INSTANTIATE_TEST_SUITE_P(Tool, Sizes,
                         ::testing::Values(SizeCase{"16M", 16777216}, SizeCase{"0x100000", 1048576},
                                           SizeCase{"2G", 2147483648ULL}, SizeCase{"5K", 5120},
                                           SizeCase{"010", 8}, SizeCase{"0", 0}, SizeCase{"0x10K", 16384},
                                           SizeCase{"17179869184G", BEYOND_64_BITS},
                                           SizeCase{"99999999999G", BEYOND_64_BITS},
                                           SizeCase{"18446744073709551614", BEYOND_64_BITS},
                                           SizeCase{"", INVALID}, SizeCase{"auto", INVALID},
                                           SizeCase{"1k", INVALID}, SizeCase{"1m", INVALID},
                                           SizeCase{"16MB", INVALID}, SizeCase{"K", INVALID},
                                           SizeCase{"-1", INVALID}, SizeCase{"18446744073709551616", INVALID},
                                           SizeCase{"18446744073709551615", INVALID}));

struct WordsCase {
    // Becomes part of the test's name, so it must be unique in the table and hold only letters,
    // digits and underscores.
    const char *name;
    QStringList given;
    QStringList read;
};

class CommandLines : public ::testing::TestWithParam<WordsCase>
{
};

TEST_P(CommandLines, ReachTheParserInTheirOneForm)
{
    EXPECT_EQ(KQ_fatImageConsole::normalisedArguments(GetParam().given), GetParam().read);
}

// Values of a repeated option move to its first occurrence. In RepeatedFilesJoinInOrder, b, c and
// d join a ahead of --lfn, while --output ends the list and keeps its own o. An empty value after
// the equals sign adds no empty argument.
INSTANTIATE_TEST_SUITE_P(
    Tool, CommandLines,
    ::testing::Values(
        WordsCase{"EqualsSplits", {"p", "--fat-dir=uefi", "--output=y.img"}, {"p", "--fat-dir", "uefi", "--output", "y.img"}},
        WordsCase{"FirstEqualsOnly", {"--volume-name=A=B"}, {"--volume-name", "A=B"}},
        WordsCase{"EmptyValueLeavesTheOptionAlone", {"--n-root=", "--lfn"}, {"--n-root", "--lfn"}},
        WordsCase{"ValuesAndSingleDashUntouched", {"-o=x", "a=b", "--=x"}, {"-o=x", "a=b", "--=x"}},
        WordsCase{"RepeatedFilesJoinInOrder",
                  {"--files", "a", "--lfn", "--files", "b", "c", "--files=d", "--output", "o"},
                  {"--files", "a", "b", "c", "d", "--lfn", "--output", "o"}},
        WordsCase{"FilesWithoutValueStaysEmpty", {"--files", "--lfn"}, {"--files", "--lfn"}},
        WordsCase{"RepeatedPartitionsKeepTheDiskOrder",
                  {"--partition", "type=esp,fat-dir=e", "--lfn", "--partition=fat-dir=a,label=A", "--partition",
                   "image=r.img"},
                  {"--partition", "type=esp,fat-dir=e", "fat-dir=a,label=A", "image=r.img", "--lfn"}}),
    [](const ::testing::TestParamInfo<WordsCase> &info) { return std::string(info.param.name); });

struct EpochCase {
    const char *text;
    // The parsed seconds, or -1 for a refused text; negative input is refused as well, so -1
    // cannot be mistaken for a time.
    qint64 seconds;
};

class SourceDateEpochs : public ::testing::TestWithParam<EpochCase>
{
};

TEST_P(SourceDateEpochs, AreDecimalSecondsOnly)
{
    EXPECT_EQ(KQ_fatImageConsole::parseSourceDateEpoch(QString::fromLatin1(GetParam().text)), GetParam().seconds);
}

// Unlike sizes, a leading zero does not switch to octal: 0010 is 10. Signs, spaces, fractions and
// exponents are refused, and 253402300799 is the last value accepted.
INSTANTIATE_TEST_SUITE_P(Tool, SourceDateEpochs,
                         ::testing::Values(EpochCase{"1700000000", 1700000000}, EpochCase{"0", 0},
                                           EpochCase{"0010", 10},  // leading zeros are still decimal
                                           EpochCase{"253402300799", 253402300799LL}, EpochCase{"", -1},
                                           EpochCase{"253402300800", -1}, EpochCase{"99999999999999999999", -1},
                                           EpochCase{"-1", -1}, EpochCase{"+5", -1}, EpochCase{" 5", -1},
                                           EpochCase{"5 ", -1}, EpochCase{"0x10", -1}, EpochCase{"1.5", -1},
                                           EpochCase{"17e8", -1}));

TEST(Tool, ResultCodesPrintByName)
{
    EXPECT_EQ(KQ_fatImageConsole::resultName(0), "FR_OK");
    EXPECT_EQ(KQ_fatImageConsole::resultName(14), "FR_MKFS_ABORTED");
    EXPECT_EQ(KQ_fatImageConsole::resultName(20), "FR_TOO_BIG");
    EXPECT_EQ(KQ_fatImageConsole::resultName(21), "FR_RAM_FILE");
    EXPECT_EQ(KQ_fatImageConsole::resultName(22), "FR_VOLUME_FULL");
    EXPECT_EQ(KQ_fatImageConsole::resultName(24), "FR_ROOT_FULL");
    // A code without a name prints as its decimal number, so giving 25 a name would make this line
    // fail.
    EXPECT_EQ(KQ_fatImageConsole::resultName(25), "25");
    EXPECT_EQ(KQ_fatImageConsole::resultName(-1), "-1");
}

}  // namespace
