// The reading of "--attributes" rules and which image paths their globs
// match, and of "--reserve" values, case by case.
#include <gtest/gtest.h>

#include "KQ_fatImageConsole.h"
#include "fat.h"
#include "kq_attributes.h"

namespace {

// One pattern tried on one image path. The pattern stands without flags, because the loop adds
// them before parsing.
struct GlobCase {
    const char *pattern;
    const char *path;
    bool matches;
};

TEST(AttributeRules, GlobsMatchImagePaths)
{
    const GlobCase rows[] = {
        {"/IO.SYS", "/IO.SYS", true},
        {"/IO.SYS", "/dos/IO.SYS", false},
        {"*.SYS", "/dos/deep/io.sys", true},       // no '/': a name in any folder, any case
        {"*.SYS", "/dos.sys/readme", false},
        {"boot/*", "/boot/k.bin", true},           // a '/': from the root
        {"boot/*", "/x/boot/k.bin", false},
        {"/boot/*", "/boot/grub/grub.cfg", false}, // '*' stays within one name
        {"/boot/**", "/boot/grub/grub.cfg", true},
        {"/boot/**", "/boot", false},
        {"**/grub.cfg", "/grub.cfg", true},        // "**/" is no folder too
        {"**/grub.cfg", "/boot/grub/grub.cfg", true},
        {"/a?c", "/abc", true},
        {"/a?c", "/a/c", false},
        {"/[!x]*", "/abc", true},
        {"/[!x]*", "/xbc", false},
        {"/[a-c]1", "/B1", true},
        {"/[a", "/[a", true},                      // no closing ']': the '[' is itself
        {"/a.b", "/aXb", false},                   // other characters are themselves
        {"/(x)+", "/(x)+", true},
    };
    for (const GlobCase &row : rows) {
        KQ_AttributeRule rule;
        QString qsReason;
        // A rule without flags is refused, so "=h" is added to make the pattern parse; the flag
        // has no part in the match. ASSERT ends the test here, since a rule that did not parse has
        // nothing to match with.
        ASSERT_TRUE(kq_parseAttributeRule(QString::fromUtf8(row.pattern) + QStringLiteral("=h"), &rule, &qsReason))
            << row.pattern << ": " << qsReason.toStdString();
        EXPECT_EQ(row.matches, kq_attributeRuleMatches(rule, QString::fromUtf8(row.path)))
            << row.pattern << " on " << row.path;
    }
}

TEST(AttributeRules, FlagsSetAndClearInTheirOrder)
{
    // Letters before any sign set, and a sign holds until the next one. In "-rh+r" the minus puts
    // r and h in the clear mask, then "+r" moves r to the set mask, which leaves only hidden to
    // clear.
    const struct {
        const char *text;
        uint8_t set;
        uint8_t clear;
    } rows[] = {
        {"/x=rhs", ATTR_READ_ONLY | ATTR_HIDDEN | ATTR_SYSTEM, 0},
        {"/x=-a", 0, ATTR_ARCHIVE},
        {"/x=RHS-a", ATTR_READ_ONLY | ATTR_HIDDEN | ATTR_SYSTEM, ATTR_ARCHIVE},
        {"/x=-rh+r", ATTR_READ_ONLY, ATTR_HIDDEN},   // the later letter wins
        {"/a=b=h", ATTR_HIDDEN, 0},                   // a name may hold '='
    };
    for (const auto &row : rows) {
        KQ_AttributeRule rule;
        QString qsReason;
        ASSERT_TRUE(kq_parseAttributeRule(QString::fromUtf8(row.text), &rule, &qsReason)) << row.text;
        EXPECT_EQ(row.set, rule.u8Set) << row.text;
        EXPECT_EQ(row.clear, rule.u8Clear) << row.text;
    }
    // The reasons are compared word for word, so rewording a parser message means changing its row
    // too. In "+-h" the plus is reported, as no letter follows it before the next sign.
    const struct {
        const char *text;
        const char *reason;
    } refused[] = {
        {"/x", "no '=' between the pattern and the flags"},
        {"=h", "the pattern is empty"},
        {"/x=", "no flags after '='"},
        {"/x=r-", "no attribute letter after '-'"},
        {"/x=+-h", "no attribute letter after '+'"},
        {"/x=d", "'d' is no attribute letter"},
    };
    for (const auto &row : refused) {
        KQ_AttributeRule rule;
        QString qsReason;
        EXPECT_FALSE(kq_parseAttributeRule(QString::fromUtf8(row.text), &rule, &qsReason)) << row.text;
        EXPECT_EQ(row.reason, qsReason.toStdString()) << row.text;
    }
}

TEST(Reserve, ValuesAreSizesSharesAndFiles)
{
    // K, M and G count in powers of 1024, and a part left out comes back as 0. Each kind may
    // appear once, in any order. The last row is above 2^64 - 1, about 1.8e19, so 64 bits cannot
    // hold it.
    const struct {
        const char *text;
        bool valid;
        quint64 bytes;
        quint32 percent;
        quint32 files;
    } rows[] = {
        {"16M", true, 16 << 20, 0, 0},
        {"512K", true, 512 << 10, 0, 0},
        {"0x1000", true, 4096, 0, 0},
        {"20%", true, 0, 20, 0},
        {"files=64", true, 0, 0, 64},
        {"16M,files=32", true, 16 << 20, 0, 32},
        {"files=1,1G,5%", true, 1ull << 30, 5, 1},
        {"", false, 0, 0, 0},
        {"16m", false, 0, 0, 0},
        {"1M,2M", false, 0, 0, 0},
        {"5%,6%", false, 0, 0, 0},
        {"files=", false, 0, 0, 0},
        {"files=-1", false, 0, 0, 0},
        {"files=32768", false, 0, 0, 0},
        {"10001%", false, 0, 0, 0},
        {"16M,", false, 0, 0, 0},
        {"99999999999999999999", false, 0, 0, 0},
    };
    for (const auto &row : rows) {
        // No valid row expects 7, so an output the parser leaves untouched shows up: "20%" has to
        // turn both bytes and files from 7 to 0.
        quint64 bytes = 7;
        quint32 percent = 7;
        quint32 files = 7;
        EXPECT_EQ(row.valid, KQ_fatImageConsole::parseReserve(QString::fromUtf8(row.text), &bytes, &percent, &files))
            << row.text;
        // The zeros in refused rows are only fillers; what the outputs hold after a refusal is not
        // checked.
        if (!row.valid)
            continue;
        EXPECT_EQ(row.bytes, bytes) << row.text;
        EXPECT_EQ(row.percent, percent) << row.text;
        EXPECT_EQ(row.files, files) << row.text;
    }
}

}  // namespace
