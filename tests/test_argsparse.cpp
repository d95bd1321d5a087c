// The option parser: tokenising, typed rows walked by getArgs, and its errors.
#include <gtest/gtest.h>

#include <QByteArray>
#include <QStringList>
#include <QVariant>
#include <algorithm>

#include "KQ_ARGSPARSE.h"

namespace {

// Puts a program path in front, as argv has it; with no options after it the parser still counts
// as empty.
QStringList commandLine(const QStringList &qslOptions)
{
    return QStringList{"/usr/bin/fatimage"} + qslOptions;
}

// One variable of every row type, preset to values no row would produce, so a
// row that writes when it should not (or not when it should) shows up.
struct Targets
{
    QString qsValue = "untouched";
    QByteArray hexValue = "untouched";
    QStringList qslValue{"untouched"};
    // Starts as true because an absent bool row writes false, which a false preset would hide.
    bool bValue = true;
    uint32_t u32Value = 777;
    int32_t i32Value = -777;

    // The row carries an untyped pointer, so the type text alone decides what is written through
    // it: each text has to lead to the variable of that type. The pointer goes into this object,
    // which must outlive the getArgs call.
    void *pointerFor(const QString &qsType)
    {
        if (qsType == "string")
            return &qsValue;
        if (qsType == "hex")
            return &hexValue;
        if (qsType == "stringlist")
            return &qslValue;
        if (qsType == "bool")
            return &bValue;
        if (qsType == "int32")
            return &i32Value;
        return &u32Value;  // uint32, uint32_special, and unknown types
    }

    // Has to pick the same member as pointerFor for each type text, or a case would check a
    // variable its row never pointed at. Unknown types fall through to u32Value here too.
    QVariant valueFor(const QString &qsType) const
    {
        if (qsType == "string")
            return qsValue;
        if (qsType == "hex")
            return hexValue;
        if (qsType == "stringlist")
            return qslValue;
        if (qsType == "bool")
            return bValue;
        if (qsType == "int32")
            return i32Value;
        return u32Value;
    }
};

// One command line, the single row that reads it, and the outcome expected from both.
struct RowCase
{
    // Also becomes the test's name in the suite, so it must be unique and hold only letters,
    // digits and underscores.
    const char *title;
    QStringList qslOptions;
    // May list aliases separated by commas; their order in the row decides which one wins.
    QString qsName;
    QString qsType;
    // Stored only when the option is absent; an option given without its value is an error and
    // does not fall back to it.
    QVariant defaultValue;
    // What getArgs returns: 0 for success, -20 for a missing or invalid value, -23 for too many
    // values, -1 for bad hex text.
    int result;
    QString qsErrorText;  // empty: no error recorded
    QVariant expected;    // value found in the target afterwards
};

// GoogleTest finds this overload by the argument's type and prints the title for a failing case
// instead of the raw bytes of the struct.
void PrintTo(const RowCase &c, std::ostream *os)
{
    *os << c.title;
}

class GetArgsRow : public ::testing::TestWithParam<RowCase>
{
};

TEST_P(GetArgsRow, StoresValueOrReportsError)
{
    const RowCase &c = GetParam();
    KQ_ARGSPARSE parser(commandLine(c.qslOptions));
    Targets targets;
    // The target is chosen by the same type text the row carries, so pointer and type agree.
    QVector<KQ_ARGSPARSE_ITEM> rows{{c.qsName, c.qsType, targets.pointerFor(c.qsType), c.defaultValue}};

    EXPECT_EQ(parser.getArgs(rows), c.result);
    EXPECT_EQ(parser.errorText(), c.qsErrorText);
    // Checked after failures as well: a row that reports an error must have left the preset in
    // place.
    EXPECT_EQ(targets.valueFor(c.qsType), c.expected);
}

// Repeats the preset of Targets::u32Value, so the two have to change together.
const uint32_t u32Untouched = 777;

INSTANTIATE_TEST_SUITE_P(
    Cases, GetArgsRow,
    ::testing::Values(
        RowCase{"string_value", {"--output", "a.img"}, "--output", "string", "disk.ram", 0, "", QString("a.img")},
        RowCase{"string_absent_gives_default", {}, "--output", "string", "disk.ram", 0, "", QString("disk.ram")},
        RowCase{"string_without_value", {"--output"}, "--output", "string", "disk.ram", -20,
                "ERROR: --output need more params", QString("untouched")},
        RowCase{"string_two_values", {"--output", "a", "b"}, "--output", "string", "disk.ram", -23,
                "ERROR: more params to --output: \"b\" belongs to no option", QString("untouched")},
        RowCase{"string_repeated_last_wins", {"--output", "a", "--output", "b"}, "--output", "string", "", 0, "",
                QString("b")},
        RowCase{"value_is_trimmed", {"--output", "  a.img "}, "--output", "string", "", 0, "", QString("a.img")},
        RowCase{"uint32_hex", {"--n", "0x10"}, "--n", "uint32", 0, 0, "", 16u},
        RowCase{"uint32_octal", {"--n", "010"}, "--n", "uint32", 0, 0, "", 8u},
        RowCase{"uint32_kilo", {"--n", "2K"}, "--n", "uint32", 0, 0, "", 2048u},
        RowCase{"uint32_mega", {"--n", "1M"}, "--n", "uint32", 0, 0, "", 1048576u},
        RowCase{"uint32_kilo_replaces_mega", {"--n", "1MK"}, "--n", "uint32", 0, 0, "", 1024u},
        RowCase{"uint32_product_wraps", {"--n", "5000M"}, "--n", "uint32", 0, 0, "",
                static_cast<uint32_t>(5000ull * 1048576ull)},
        RowCase{"uint32_absent_gives_default", {}, "--n", "uint32", 512, 0, "", 512u},
        RowCase{"uint32_suffix_alone", {"--n", "K"}, "--n", "uint32", 512, -20, "ERROR: Invalid param to --n",
                u32Untouched},
        RowCase{"uint32_beyond_32_bits", {"--n", "4294967296"}, "--n", "uint32", 512, -20,
                "ERROR: Invalid param to --n", u32Untouched},
        RowCase{"uint32_bad_octal", {"--n", "08"}, "--n", "uint32", 512, -20, "ERROR: Invalid param to --n",
                u32Untouched},
        RowCase{"uint32_rejects_negative", {"--n", " -5"}, "--n", "uint32", 0, -20, "ERROR: Invalid param to --n",
                u32Untouched},
        RowCase{"int32_negative_after_space", {"--n", " -5"}, "--n", "int32", 0, 0, "", -5},
        RowCase{"int32_kilo_negative", {"--n", " -2K"}, "--n", "int32", 0, 0, "", -2048},
        RowCase{"alias_later_in_row_wins", {"-s", "4", "--size", "8"}, "--size,-s", "uint32", 0, 0, "", 4u},
        RowCase{"alias_first_alone", {"--size", "8"}, "--size,-s", "uint32", 0, 0, "", 8u},
        RowCase{"alias_second_alone", {"-s", "4"}, "--size,-s", "uint32", 0, 0, "", 4u},
        RowCase{"bool_absent_writes_false", {}, "--lfn", "bool", QVariant(), 0, "", false},
        // A switch takes one value from a fixed set, in any letter case; any
        // other word after it is refused, not dropped.
        RowCase{"bool_value_on", {"--lfn", "Yes"}, "--lfn", "bool", QVariant(), 0, "", true},
        RowCase{"bool_value_off", {"--lfn", "0"}, "--lfn", "bool", QVariant(), 0, "", false},
        RowCase{"bool_value_off_word", {"--lfn", "OFF"}, "--lfn", "bool", QVariant(), 0, "", false},
        RowCase{"bool_refuses_other_words", {"--lfn", "extra"}, "--lfn", "bool", QVariant(), -20,
                "ERROR: Invalid value \"extra\" to --lfn: a switch takes no value or one of 1/0, yes/no, "
                "true/false, on/off",
                true},
        RowCase{"bool_refuses_two_values", {"--lfn", "no", "boot"}, "--lfn", "bool", QVariant(), -23,
                "ERROR: more params to --lfn: \"boot\" belongs to no option", true},
        RowCase{"bool_any_alias", {"-l"}, "--lfn,-l", "bool", QVariant(), 0, "", true},
        RowCase{"hex_mixed_case", {"--key", "0a1B"}, "--key", "hex", QVariant(), 0, "", QByteArray("\x0a\x1b")},
        RowCase{"hex_absent_gives_default", {}, "--key", "hex", QByteArray("\x01\xff"), 0, "",
                QByteArray("\x01\xff")},
        RowCase{"hex_odd_length", {"--key", "abc"}, "--key", "hex", QVariant(), -1,
                "ERROR: Invalid value [abc] to [--key] ", QByteArray("untouched")},
        RowCase{"hex_not_digits", {"--key", "zz"}, "--key", "hex", QVariant(), -1,
                "ERROR: Invalid value [zz] to [--key] ", QByteArray("untouched")},
        RowCase{"hex_digits_around_junk", {"--key", "0g0a"}, "--key", "hex", QVariant(), -1,
                "ERROR: Invalid value [0g0a] to [--key] ", QByteArray("untouched")},
        RowCase{"stringlist_values", {"--files", "a", "b c"}, "--files", "stringlist", QVariant(), 0, "",
                QStringList{"a", "b c"}},
        RowCase{"stringlist_absent_gives_default", {}, "--files", "stringlist", QStringList{"x"}, 0, "",
                QStringList{"x"}},
        RowCase{"stringlist_without_value", {"--files"}, "--files", "stringlist", QStringList{"x"}, -20,
                "ERROR: --files need more params", QStringList{"untouched"}},
        RowCase{"unknown_type_skipped", {"--n", "5"}, "--n", "float", 1, 0, "", u32Untouched},
        RowCase{"special_glued_value", {"-D12"}, "-D", "uint32_special", 3, 0, "", 12u},
        RowCase{"special_absent_gives_default", {"-X12"}, "-D", "uint32_special", 3, 0, "", 3u}),
    [](const ::testing::TestParamInfo<RowCase> &info) { return std::string(info.param.title); });

// Takes a copy to sort, so that the tests do not depend on the order in which the parser lists its
// keys.
QStringList sorted(QStringList qslList)
{
    std::sort(qslList.begin(), qslList.end());
    return qslList;
}

TEST(ArgsParse, TokenisingKeepsKeysAsGivenAndLastOccurrence)
{
    KQ_ARGSPARSE empty(commandLine({}));
    EXPECT_TRUE(empty.isEmpty());

    // "--opt=value" is one key; "-5" can only be a key; "" is an empty value.
    KQ_ARGSPARSE parser(commandLine({"stray", "--opt=value", "--n", "-5", "", "x", "--n", "second"}));
    EXPECT_FALSE(parser.isEmpty());
    // "stray" stands before the first key and so belongs to none, and --n is listed once although
    // it was given twice.
    EXPECT_EQ(sorted(parser.getUnparsedArgs()), (QStringList{"--n", "--opt=value", "-5"}));
    QStringList qslValues;
    // The list holds everything up to the next key, including the empty string.
    EXPECT_EQ(parser.getArgStringList("-5", &qslValues), 0);
    EXPECT_EQ(qslValues, (QStringList{"", "x"}));
    EXPECT_EQ(parser.getArgStringList("--n", &qslValues), 0);
    // The second --n replaces the first, and the getter replaces the list's earlier contents
    // instead of adding to them.
    EXPECT_EQ(qslValues, QStringList{"second"});
    EXPECT_TRUE(parser.exists("--opt=value"));
    // Keys are compared with regard to letter case.
    EXPECT_FALSE(parser.exists("--OPT=value"));
}

TEST(ArgsParse, FailedKeysLeaveTableAsDocumented)
{
    // Three ways to fail: a key with no value, a key with one value too many, and a value that is
    // no number.
    KQ_ARGSPARSE parser(commandLine({"--alone", "--two", "a", "b", "--bad", "zz"}));
    QString qsValue;
    EXPECT_EQ(parser.getArgString("--alone", &qsValue, "d"), -20);
    EXPECT_TRUE(parser.exists("--alone"));  // a key without value stays
    EXPECT_EQ(parser.getArgString("--two", &qsValue, "d"), -23);
    // A getter called directly stores the default when it fails, unlike a getArgs row, which
    // leaves its target alone. The key is used up all the same, as the next check shows.
    EXPECT_EQ(qsValue, "d");
    EXPECT_FALSE(parser.exists("--two"));

    uint32_t u32Value = 0;
    EXPECT_EQ(parser.getArgUint32("--bad", &u32Value, 9, 0, false), -20);
    EXPECT_EQ(parser.errorCode, -23);  // recorded code differs from the returned one
    EXPECT_EQ(u32Value, 9u);
    EXPECT_FALSE(parser.exists("--bad"));

    // A null target gives -1 even though a default is at hand; the int32 call below, with a real
    // target, treats an absent option as success and stores its default.
    EXPECT_EQ(parser.getArgUint32("--missing", nullptr, 9, 0, false), -1);
    int32_t i32Value = 0;
    EXPECT_EQ(parser.getArgInt32("--missing", &i32Value, -9, 0, false), 0);
    EXPECT_EQ(i32Value, -9);
    QStringList qslValue{"kept"};
    // This call passes no default, so an absent option is reported as -19 and the list stays as it
    // was.
    EXPECT_EQ(parser.getArgStringList("--missing", &qslValue), -19);
    EXPECT_EQ(qslValue, QStringList{"kept"});
}

TEST(ArgsParse, WalkStopsAtFirstFailingRowAndConsumesWhatItRead)
{
    QString qsFirst, qsThird = "untouched";
    // Differs from the row's default of 2, so that a default stored by the failing row would be
    // noticed.
    uint32_t u32Second = 1;
    bool bFlag = false;
    QVector<KQ_ARGSPARSE_ITEM> rows{
        {"--first", "string", &qsFirst, "d1"},
        {"--second", "uint32", &u32Second, 2},
        {"--third", "string", &qsThird, "d3"},
    };
    // --second is followed directly by another key and so has no value. The walk ends there, and
    // --third is never read although its value is present.
    KQ_ARGSPARSE failing(commandLine({"--first", "a", "--second", "--third", "c"}));
    EXPECT_EQ(failing.getArgs(rows), -20);
    EXPECT_EQ(failing.errorCode, -20);
    EXPECT_EQ(qsFirst, "a");
    EXPECT_EQ(u32Second, 1u);  // the failing row stores nothing
    EXPECT_EQ(qsThird, "untouched");

    // The rows still point at the same variables, so the next walk overwrites what the failing one
    // left in them.
    rows.append({"--flag", "bool", &bFlag, QVariant()});
    KQ_ARGSPARSE parser(commandLine({"--first", "a", "--flag", "--unknown", "1", "--other"}));
    // The absent --second and --third take their defaults and count as success. The return value
    // therefore tells whether a walk failed; errorCode can be nonzero after a good one.
    EXPECT_EQ(parser.getArgs(rows), 0);
    EXPECT_EQ(parser.errorCode, -19);  // the last getter met an absent option
    EXPECT_TRUE(bFlag);
    // Only keys are listed: the value "1" of --unknown does not appear.
    EXPECT_EQ(sorted(parser.getUnparsedArgs()), (QStringList{"--other", "--unknown"}));

    // Everything asked for was consumed: a second walk delivers defaults.
    EXPECT_EQ(parser.getArgs(rows), 0);
    EXPECT_EQ(qsFirst, "d1");
    // The first walk used up --flag, so the second sees it as absent and writes false over the
    // true stored before. Results have to be kept from the first walk.
    EXPECT_FALSE(bFlag);
}

}  // namespace
