// Attributes and room the program gives an image, read back by independent
// readers: "--attributes" rules (mattrib on FAT, the raw entry sets on
// exFAT), hidden source files kept with "--include-hidden", and the free
// room "--reserve" keeps (fsck.fat's and dump.exfat's counts, and mcopy
// adding the reserved files to the root).
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "exfat_reader.h"
#include "oracles.h"
#include "platform.h"
#include "scoped_temp_dir.h"
#include "tool_fixtures.h"

namespace fs = std::filesystem;

namespace {

// The attributes field of an exFAT file entry, the first of its set.
constexpr size_t EXFAT_FILE_ATTRIBUTES = 4;

// Shared base of the tests here: each one builds a source tree below root, runs the program on it
// with run(), and reads the finished image back with tools other than the program itself.
class Attributes : public ::testing::Test
{
protected:
    struct Run {
        int status;
        std::string output;
    };

    // Runs the program with root as its working directory, which is why the tests can pass
    // relative arguments such as "--fat-dir src" and ".named". The argument string is split into
    // words by platform::words, and the output is converted from the console's form before any
    // test compares it.
    Run run(const std::string &args) const
    {
        platform::RunOptions options;
        options.directory = root;
        // A fixed locale and a fixed timestamp take the surroundings out of the result. The test
        // that compares whole images byte for byte depends on this, since its runs happen at
        // different moments.
        options.environment = {"LC_ALL=C.UTF-8", "SOURCE_DATE_EPOCH=1700000000"};
        const platform::ProgramRun r = platform::run_program(FATIMAGE_BINARY, platform::words(args), options);
        return Run{r.status, platform::from_console(r.output)};
    }

    // Every path of a FAT image with the attribute letters mattrib shows for
    // it (A, S, H, R), sorted.
    std::map<std::string, std::string> fatAttributes(const std::string &image) const
    {
        std::string listing;
        // EXPECT and not ASSERT, because an ASSERT returns without a value and cannot stand in a
        // function that returns a map. If mattrib fails, the test is marked failed and whatever
        // was listed is still parsed.
        EXPECT_EQ(0, oracle::run_command("MTOOLS_SKIP_CHECK=1 mattrib -i " + oracle::shell_quote(image) + " -/ ::/",
                                         &listing))
            << listing;
        std::map<std::string, std::string> found;
        std::istringstream lines(listing);
        for (std::string line; std::getline(lines, line);) {
            // The attribute letters stand before "::/" and the path follows it, so this position
            // splits the line in two.
            const size_t at = line.find("::/");
            // Lines without a path are skipped, and so is the root itself, whose line ends right
            // after "::/".
            if (at == std::string::npos || line.size() == at + 3)
                continue;
            std::string letters;
            // Searching just the part before the path keeps letters of a file name from counting
            // as attributes. Going through A, H, R, S in this order gives every result the
            // alphabetical spelling that the expected tables use, whatever the order in mattrib's
            // columns.
            for (const char c : std::string("AHRS")) {
                if (line.substr(0, at).find(c) != std::string::npos)
                    letters += c;
            }
            // Skips the two colons but keeps the slash: a line ending in "::/boot/kernel.bin" is
            // stored under "/boot/kernel.bin".
            found[line.substr(at + 2)] = letters;
        }
        return found;
    }

    ScopedTempDir dir;
    // Must stay declared after dir: members are initialised in the order of declaration, and this
    // one calls dir.path().
    const std::string root = dir.path();
};

struct RuleCase {
    const char *name;
    const char *rules;
    // Paths whose letters are not a plain file's "A" (directories: "").
    std::map<std::string, std::string> changed;
    // When not empty it carries its own newline, since the test puts it straight in front of the
    // success message and compares the whole output.
    const char *warning;  // a line the run prints, or ""
};

// GoogleTest finds this by the argument's type, so it has to stay in the same namespace as
// RuleCase. It prints the case's name in place of a dump of the bytes.
void PrintTo(const RuleCase &c, std::ostream *os)
{
    *os << c.name;
}

class AttributeRules : public Attributes, public ::testing::WithParamInterface<RuleCase>
{
};

// Builds the same tree as each of three file system types under one set of rules, then compares
// the letters of each path with a plain image's letters overlaid with the case's changes.
TEST_P(AttributeRules, GiveFilesAndFoldersTheirLetters)
{
    NEEDS_LINUX_ORACLES();
    const RuleCase &c = GetParam();
    fixture::make_tree(root + "/src", {{"IO.SYS", "io"},
                                       {"MSDOS.SYS", "dos"},
                                       {"boot/grub/grub.cfg", "cfg"},
                                       {"boot/kernel.bin", "k"},
                                       {"docs/a.txt", "a"},
                                       {"empty/"}});
    for (const char *type : {"FAT12", "FAT32", "exFAT"}) {
        SCOPED_TRACE(type);
        const std::string image = root + "/" + type + ".img";
        const Run r = run(std::string("--silent 1 --full-size --type ") + type + " --fat-dir src --output " + image +
                          " " + c.rules);
        ASSERT_EQ(0, r.status) << r.output;
        // The whole output is compared, so a warning that a case does not list fails the test. The
        // message says "FAT" for both FAT12 and FAT32.
        EXPECT_EQ(std::string(c.warning) + "Successfully generated " + (std::string(type) == "exFAT" ? "exFAT" : "FAT") +
                      " file system data.\n",
                  r.output);
        // What an image without rules holds: files carry the archive letter, folders carry none.
        // The case's changes then replace single entries.
        std::map<std::string, std::string> expected = {
            {"/IO.SYS", "A"},    {"/MSDOS.SYS", "A"}, {"/boot", ""}, {"/boot/grub", ""}, {"/boot/grub/grub.cfg", "A"},
            {"/boot/kernel.bin", "A"}, {"/docs", ""},  {"/docs/a.txt", "A"}, {"/empty", ""}};
        for (const auto &change : c.changed)
            expected[change.first] = change.second;
        if (std::string(type) != "exFAT") {
            std::string report;
            EXPECT_TRUE(oracle::fsck_fat(image, &report)) << report;
            // Comparing whole maps also catches a path that is in the image but not expected.
            EXPECT_EQ(expected, fatAttributes(image));
            continue;
        }
        std::string report;
        EXPECT_TRUE(oracle::fsck_exfat(image, &report)) << report;
        oracle::RawExfat raw = oracle::RawExfat::from_file(image);
        EXPECT_EQ("", raw.faults());
        for (const auto &entry : expected) {
            const std::vector<uint8_t> set = raw.entry_set(entry.first);
            // Has to stop the test here, because the byte at offset 4 is read from this set next.
            ASSERT_FALSE(set.empty()) << entry.first;
            std::string letters;
            // The field is 16 bits wide and little-endian, and all four attributes lie in its low
            // byte, so one byte is enough. A hidden file with the archive bit reads 0x22 and
            // becomes "AH".
            const uint8_t bits = set[EXFAT_FILE_ATTRIBUTES];
            // The letters are appended in the order A, H, R, S, the same spelling fatAttributes()
            // gives, so one expected table serves both branches.
            if (bits & 0x20)
                letters += 'A';
            if (bits & 0x02)
                letters += 'H';
            if (bits & 0x01)
                letters += 'R';
            if (bits & 0x04)
                letters += 'S';
            EXPECT_EQ(entry.second, letters) << entry.first;
        }
    }
}

// In LaterRuleWins, /IO.SYS starts as "A", becomes "AH" by the first rule and "AR" by the second,
// which also shows that a path matches in any case. /MSDOS.SYS meets just the first rule and stays
// "AH". The case names become parts of test names, so they must be unique and made of letters,
// digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    E2E, AttributeRules,
    ::testing::Values(
        RuleCase{"ExactPath", "--attributes /IO.SYS=rhs", {{"/IO.SYS", "AHRS"}}, ""},
        // A pattern without '/' names an item in any folder; letters after
        // '-' are cleared.
        RuleCase{"NameInAnyFolder", "--attributes *.SYS=rhs-a", {{"/IO.SYS", "HRS"}, {"/MSDOS.SYS", "HRS"}}, ""},
        // "**" crosses folders, the folder itself is not below itself.
        RuleCase{"EverythingBelow",
                 "--attributes /boot/**=h",
                 {{"/boot/grub", "H"}, {"/boot/grub/grub.cfg", "AH"}, {"/boot/kernel.bin", "AH"}},
                 ""},
        RuleCase{"LaterRuleWins",
                 "--attributes *.SYS=h --attributes /io.sys=-h+r --attributes /docs/*=-a",
                 {{"/IO.SYS", "AR"}, {"/MSDOS.SYS", "AH"}, {"/docs/a.txt", ""}},
                 ""},
        RuleCase{"FoldersByPathInAnyCase", "--attributes /BOOT=s --attributes empty=h",
                 {{"/boot", "S"}, {"/empty", "H"}}, ""},
        RuleCase{"RuleThatMatchesNothingWarns", "--attributes /nothing=h --attributes /IO.SYS=r",
                 {{"/IO.SYS", "AR"}},
                 "WARNING: The attribute rule \"/nothing=h\" matches nothing in the image.\n"}),
    [](const ::testing::TestParamInfo<RuleCase> &info) { return std::string(info.param.name); });

// An image for which no attribute is asked is the image it always was, its
// identifiers too; an attribute asked for gives other identifiers.
TEST_F(Attributes, OnlyAskedAttributesChangeTheImageAndItsIdentifiers)
{
    NEEDS_LINUX_ORACLES();
    fixture::make_tree(root + "/src", {{"IO.SYS", "io"}, {"docs/a.txt", "a"}});
    // The first string names both the image file and its key in the map. "default" asks for the
    // archive attribute on a file that has it anyway, so its rule matches but changes nothing.
    const char *rows[][2] = {{"plain", ""},
                             {"unmatched", "--attributes /nothing=h"},
                             {"default", "--attributes *.SYS=a"},
                             {"hidden", "--attributes /IO.SYS=h"}};
    std::map<std::string, std::vector<uint8_t>> images;
    for (const auto &row : rows) {
        const std::string image = root + "/" + row[0] + ".img";
        // The GPT is asked for because the disk GUID compared at the end is stored in its header.
        const Run r = run(std::string("--silent 1 --partition-table gpt --fat-dir src --output ") + image + " " + row[1]);
        ASSERT_EQ(0, r.status) << r.output;
        images[row[0]] = oracle::read_file(image);
    }
    EXPECT_EQ(images["plain"], images["unmatched"]);
    EXPECT_EQ(images["plain"], images["default"]);
    // An attribute sits in an existing directory entry, so asking for one must not change the
    // image's size.
    ASSERT_EQ(images["plain"].size(), images["hidden"].size());
    // The GPT's disk GUID (at byte 56 of its header, in sector 1) comes from
    // the same digest as the serial.
    const auto guid = [](const std::vector<uint8_t> &image) {
        // Bytes 568 to 583, the 16 bytes of the GUID, counted with 512-byte sectors. The image
        // must be at least 584 bytes long.
        return std::vector<uint8_t>(image.begin() + 512 + 56, image.begin() + 512 + 72);
    };
    // The GUIDs are compared and not the whole images, which would differ by the attribute bit
    // alone and say nothing about the identifiers.
    EXPECT_NE(guid(images["plain"]), guid(images["hidden"]));
}

TEST_F(Attributes, HiddenSourceEntriesAreKeptHiddenOnlyWhenAsked)
{
    NEEDS_LINUX_ORACLES();
    fixture::make_tree(root + "/src", {{"visible.txt", "v"}, {".profile", "p"}, {".git/config", "c"}, {".cache/"}});
    // Lies beside src and not in it, so the runs with "--fat-dir src" do not pick it up.
    fixture::make_tree(root, {{".named", "n"}});
    const std::string image = root + "/o.img";
    Run r = run("--silent 1 --full-size --fat-dir src --output " + image);
    ASSERT_EQ(0, r.status) << r.output;
    // The map must hold this one path: a dot-folder is left out together with what is in it, so
    // /.git/config is missing too.
    EXPECT_EQ((std::map<std::string, std::string>{{"/visible.txt", "A"}}), fatAttributes(image));

    r = run("--silent 1 --full-size --include-hidden --fat-dir src --output " + image);
    ASSERT_EQ(0, r.status) << r.output;
    // The hidden attribute goes to the entry whose own name starts with a dot. /.git is "H", while
    // /.git/config inside it stays "A".
    EXPECT_EQ((std::map<std::string, std::string>{{"/visible.txt", "A"},
                                                  {"/.profile", "AH"},
                                                  {"/.git", "H"},
                                                  {"/.git/config", "A"},
                                                  {"/.cache", "H"}}),
              fatAttributes(image));
    std::string report;
    EXPECT_TRUE(oracle::fsck_fat(image, &report)) << report;

    // A dot-file named on the command line is copied either way; asked for
    // hidden files, it is hidden as well.
    r = run("--silent 1 --full-size --include-hidden --files .named src/visible.txt --output " + image);
    ASSERT_EQ(0, r.status) << r.output;
    EXPECT_EQ((std::map<std::string, std::string>{{"/.named", "AH"}, {"/visible.txt", "A"}}), fatAttributes(image));
}

// The reserve string is what the program gets, and the numbers after it tell the test what to
// check. They are not derived from each other, so a change to one needs the same change in the
// other.
struct ReserveCase {
    const char *name;
    const char *type;
    const char *reserve;
    uint64_t bytes;    // asked for outright
    uint32_t percent;  // of the files' bytes in clusters
    // Used on FAT images alone, because the test returns before the mcopy steps for exFAT. That is
    // why ExfatCombined has 0 here although its argument says files=40.
    uint32_t files;    // more files mcopy must be able to add to the root
};

void PrintTo(const ReserveCase &c, std::ostream *os)
{
    *os << c.name;
}

class Reserve : public Attributes, public ::testing::WithParamInterface<ReserveCase>
{
};

// Free clusters and cluster bytes of a FAT image as fsck.fat counts them.
bool fatFree(const std::string &image, uint64_t *free, uint64_t *clusterBytes)
{
    std::string report;
    // With -n the image is left unchanged, and -v makes fsck.fat print the cluster size. A
    // non-zero exit counts as failure, and the outputs are then not set.
    if (oracle::run_command("fsck.fat -n -v " + oracle::shell_quote(image), &report) != 0)
        return false;
    // The matches point into report, so report must stay alive and unchanged until the numbers
    // have been read out of them.
    std::smatch m;
    if (!std::regex_search(report, m, std::regex(R"((\d+) bytes per cluster)")))
        return false;
    *clusterBytes = std::stoull(m[1]);
    // The summary gives used clusters before the total: "30/2000 clusters" means 1970 free.
    if (!std::regex_search(report, m, std::regex(R"((\d+)/(\d+) clusters)")))
        return false;
    *free = std::stoull(m[2]) - std::stoull(m[1]);
    return true;
}

// Lets the program choose the size, measures the free room with an outside tool and compares it
// with what was asked. On FAT it then uses the room up, since a sufficient count does not prove
// that the root can take the entries.
TEST_P(Reserve, AutomaticSizeKeepsTheRoomFree)
{
    NEEDS_LINUX_ORACLES();
    const ReserveCase &c = GetParam();
    // None of these is a multiple of a cluster, so a share taken from the plain byte counts would
    // come out smaller than one taken from whole clusters.
    const std::vector<uint64_t> sizes = {10000, 3000, 1};
    for (size_t i = 0; i < sizes.size(); ++i)
        fixture::make_tree(root + "/src", {{"F" + std::to_string(i) + ".BIN", fixture::pattern(sizes[i])}});
    fixture::make_tree(root + "/src", {{"sub/inner.txt", "inner"}});
    const std::string image = root + "/o.img";
    const Run r = run(std::string("--silent 1 --full-size --type ") + c.type + " --reserve " + c.reserve +
                      " --fat-dir src --output " + image);
    ASSERT_EQ(0, r.status) << r.output;
    uint64_t free = 0;
    uint64_t clusterBytes = 0;
    if (std::string(c.type) == "exFAT") {
        std::string report;
        ASSERT_TRUE(oracle::fsck_exfat(image, &report)) << report;
        ASSERT_EQ(0, oracle::run_command("dump.exfat " + oracle::shell_quote(image), &report));
        std::smatch m;
        ASSERT_TRUE(std::regex_search(report, m, std::regex(R"(Free Clusters:\s*(\d+))"))) << report;
        free = std::stoull(m[1]);
        ASSERT_TRUE(std::regex_search(report, m, std::regex(R"(Cluster size:\s*(\d+))"))) << report;
        clusterBytes = std::stoull(m[1]);
    } else {
        ASSERT_TRUE(fatFree(image, &free, &clusterBytes));
    }
    uint64_t inClusters = 0;
    // Rounds each file up to whole clusters. With 512-byte clusters, 10000, 3000 and 1 bytes take
    // 10240, 3072 and 512.
    for (const uint64_t size : sizes)
        inClusters += (size + clusterBytes - 1) / clusterBytes * clusterBytes;
    // The 5 bytes of sub/inner.txt, which is not in sizes. With 512-byte clusters the sum becomes
    // 14336.
    inClusters += (5 + clusterBytes - 1) / clusterBytes * clusterBytes;
    // The share is rounded up to a whole byte: 20% of 14336 is 2867.2 and gives 2868. For 300% it
    // is 43008.
    const uint64_t asked = c.bytes + (inClusters * c.percent + 99) / 100;
    // A lower bound, as the chosen size may leave more room than was asked for.
    EXPECT_GE(free * clusterBytes, asked) << free << " clusters of " << clusterBytes;
    if (std::string(c.type) == "exFAT")
        return;
    // A file of the bytes asked for goes into the root.
    if (c.bytes != 0) {
        const std::string big = root + "/reserved.bin";
        // Creates the file empty and closes it, so that it exists when it is resized.
        std::ofstream(big, std::ios::binary).close();
        platform::resize_sparse(big, c.bytes);
        std::string report;
        EXPECT_EQ(0, oracle::run_command("MTOOLS_SKIP_CHECK=1 mcopy -i " + oracle::shell_quote(image) + " " +
                                             oracle::shell_quote(big) + " ::/",
                                         &report))
            << report;
        fs::remove(big);
    }
    // The big file is still in the image at this point, so Fat16Combined shows that the reserved
    // bytes and the reserved entries are there at the same time.
    if (c.files == 0)
        return;
    // The root takes that many more files, names of 13 characters each.
    fs::create_directories(root + "/more");
    std::string names;
    for (uint32_t i = 0; i < c.files; ++i) {
        // Starting at 10000 keeps the number at five digits, so each name has 13 characters. That
        // is too long for a short name and exactly fills one long-name entry, so each file takes
        // two directory entries.
        const std::string name = "reserved" + std::to_string(10000 + i);
        // The files are empty and need no data clusters of their own, so what is tested is room
        // for entries. On FAT12 and FAT16 the root has a fixed size. On FAT32 it grows by
        // clusters, and 300 files need 300 * 2 * 32 = 19200 bytes there.
        fixture::make_tree(root + "/more", {{name, ""}});
        names += " " + oracle::shell_quote(root + "/more/" + name);
    }
    std::string report;
    EXPECT_EQ(0, oracle::run_command("MTOOLS_SKIP_CHECK=1 mcopy -i " + oracle::shell_quote(image) + names + " ::/",
                                     &report))
        << report;
    // Checks the image again after mcopy has changed it, as a successful copy alone does not show
    // that the file system is still consistent.
    EXPECT_TRUE(oracle::fsck_fat(image, &report)) << report;
}

// The shifted values repeat the sizes in the strings: "1M" is 1 << 20 and "512K" is 512 << 10. The
// percent cases leave bytes at 0, which skips copying the big file.
INSTANTIATE_TEST_SUITE_P(
    E2E, Reserve,
    ::testing::Values(ReserveCase{"Fat12Bytes", "FAT12", "1M", 1 << 20, 0, 0},
                      ReserveCase{"Fat12Share", "FAT12", "300%", 0, 300, 0},
                      ReserveCase{"Fat12Files", "FAT12", "files=200", 0, 0, 200},
                      ReserveCase{"Fat16Bytes", "FAT16", "16M", 16 << 20, 0, 0},
                      ReserveCase{"Fat16Combined", "FAT16", "512K,20%,files=100", 512 << 10, 20, 100},
                      ReserveCase{"Fat32Bytes", "FAT32", "40M", 40 << 20, 0, 0},
                      ReserveCase{"Fat32Files", "FAT32", "files=300", 0, 0, 300},
                      ReserveCase{"ExfatBytes", "exFAT", "16M", 16 << 20, 0, 0},
                      ReserveCase{"ExfatShare", "exFAT", "1000%", 0, 1000, 0},
                      ReserveCase{"ExfatCombined", "exFAT", "64M,files=40", 64 << 20, 0, 0}),
    [](const ::testing::TestParamInfo<ReserveCase> &info) { return std::string(info.param.name); });

// A given size is built as it is: one too small for the files and the
// reserve is refused, saying how much is missing.
TEST_F(Attributes, GivenSizeWithoutTheReservedRoomIsRefused)
{
    NEEDS_LINUX_ORACLES();
    fixture::make_tree(root + "/src", {{"A.TXT", "a"}, {"B.TXT", "b"}});
    const std::string image = root + "/o.img";
    Run r = run("--silent 1 --size 1M --reserve 2M --fat-dir src --output " + image);
    EXPECT_EQ(7, r.status);
    // The free and missing amounts depend on the layout and are matched as any number. The request
    // is fixed: 2M is 2097152 bytes, or 4096 clusters of 512.
    EXPECT_TRUE(std::regex_search(
        r.output, std::regex("^ERROR: The volume has (\\d+) bytes free once the files are in \\((\\d+) clusters of 512 "
                             "bytes\\), and \"--reserve 2M\" asks for 2097152 bytes \\(4096 clusters\\): (\\d+) bytes "
                             "are missing\\.\n")))
        << r.output;
    // A refused run must not leave an image behind.
    EXPECT_FALSE(fs::exists(image));
    // The fixed root: 16 entries, 2 taken, 2 for each reserved file.
    r = run("--silent 1 --size 1M --n-root 16 --reserve files=8 --fat-dir src --output " + image);
    EXPECT_EQ(7, r.status);
    // Takes the first line with its newline. If the output has no newline, find() gives npos,
    // adding 1 wraps to 0, and the empty string fails the comparison.
    EXPECT_EQ(r.output.substr(0, r.output.find('\n') + 1),
              "ERROR: The root directory has room for 14 more entries once the files are in, and \"--reserve "
              "files=8\" asks for 16 (2 for each file).\n");
    EXPECT_FALSE(fs::exists(image));
    // The exact limit: 7 files need 14 entries and 14 are free. It also shows that 2K together
    // with files=7 asks for no entries beyond those of the 7 files.
    r = run("--silent 1 --size 1M --n-root 16 --reserve 2K,files=7 --fat-dir src --output " + image);
    EXPECT_EQ(0, r.status) << r.output;
    // Room for bytes is room for the file that holds them.
    for (int i = 0; i < 14; ++i)
        fixture::make_tree(root + "/src", {{"C" + std::to_string(i) + ".TXT", "c"}});
    // The 14 added files have short upper-case names that take one entry each, so with A.TXT and
    // B.TXT all 16 entries are used. Even 1K is then refused, for want of the two entries of the
    // file that would hold it.
    r = run("--silent 1 --size 1M --n-root 16 --reserve 1K --fat-dir src --output " + image);
    EXPECT_EQ(7, r.status);
    EXPECT_EQ(r.output.substr(0, r.output.find('\n') + 1),
              "ERROR: The root directory has room for 0 more entries once the files are in, and \"--reserve "
              "1K\" asks for 2 (2 for each file).\n");
}

}  // namespace
