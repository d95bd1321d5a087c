// Requests the program must build as asked or refuse by name, run through
// the built program: each row gives the exit code and the lines it must
// print; a refusal leaves the previous output as it was, and a build that
// succeeds is checked with fsck.fat and mtools, or fsck.exfat.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "exfat_reader.h"
#include "oracles.h"
#include "tool_fixtures.h"

namespace fs = std::filesystem;

namespace {

using fixture::holds_lines_in_order;
using fixture::replace_all;

const std::string SUCCESS = "Successfully generated FAT file system data.";
const std::string EXFAT_SUCCESS = "Successfully generated exFAT file system data.";
// Written to the image path before each run. A refusal must leave exactly these bytes there, so a
// program that truncates its output before checking the request fails the row.
const std::string PREVIOUS = "the output of an earlier run\n";

// How far a successful image is examined: None stops after the exit code and the printed lines,
// Fat also runs the checker and compares the extracted files, Exfat runs only the checker.
enum Check { None, Fat, Exfat };

// One run of the program. The name doubles as the gtest parameter name and as the row's folder
// under out/, so it must be unique and keep to letters, digits and underscores. Rows fill the
// fields by position, so a new field belongs at the end, with a default.
struct RequestCase {
    const char *name;
    std::string environment;  // put before the program, e.g. "SOURCE_DATE_EPOCH=x"
    // Goes to the shell unquoted, so a row does its own quoting: '' passes an empty value.
    std::string args;         // "$D" stands for the tree, "$O" for the output
    // A shell keeps only the low 8 bits of a status, so a program that returns -1 is seen as 255.
    int exit;                 // as the shell sees it
    // Only "$D" is replaced in these, not "$O".
    std::vector<std::string> lines;
    Check check = None;
    // Relative to the shared root and read only when check is Fat. Such a row has to set it,
    // because an empty one would compare the image with the whole root.
    std::string expected_tree = std::string();  // what mtools must read back
};

// The rows share one source tree, built once for the suite because of the two 20 MiB files. They
// only read it; what a row writes goes to its own folder under out/.
class Requests : public ::testing::TestWithParam<RequestCase>
{
protected:
    static void SetUpTestSuite()
    {
        root = oracle::make_temp_dir();
        fixture::make_tree(root, {{"src/a.txt", "a\n"}, {"src/sub/b.txt", "b\n"}, {"empty/"}, {"out/"}});
        // 40 MB: more than FAT16 holds with 1-sector clusters.
        fixture::make_tree(root, {{"big/one.bin", fixture::pattern(20u << 20, 1)},
                                  {"big/two.bin", fixture::pattern(20u << 20, 2)}});
        // 20 names of 38 characters: 3 long-name entries and the short one each.
        for (int i = 0; i < 20; ++i)
            fixture::make_tree(root, {{"roots/a long name that takes three " + std::to_string(100 + i), "x"}});
        ::mkfifo((root + "/fifo").c_str(), 0644);
        // links_expected is what links must look like in the image once its three symbolic links
        // are left out: the one ordinary file.
        fixture::make_tree(root, {{"links/kept.txt", "k\n"}, {"links_expected/kept.txt", "k\n"}});
        // Nothing creates "nowhere", so this link has no target.
        fs::create_symlink(root + "/nowhere", root + "/links/dangling");
        // Relative targets resolve inside links/, so loop_a leads to loop_b and back again, and
        // following either one never reaches a file.
        fs::create_symlink("loop_b", root + "/links/loop_a");
        fs::create_symlink("loop_a", root + "/links/loop_b");
    }
    static void TearDownTestSuite()
    {
        oracle::run_command("rm -rf " + oracle::shell_quote(root));
    }
    // Still empty when the rows are constructed, since gtest generates the parameters before it
    // runs SetUpTestSuite. That is why rows write "$D" and the test body puts the path in.
    static std::string root;
};

std::string Requests::root;

TEST_P(Requests, EndWithTheirCodeAndLines)
{
    const RequestCase &c = GetParam();
    // A folder for each row lets the refusal branch list it and notice any stray file.
    const std::string out = root + "/out/" + c.name;
    fs::create_directories(out);
    const std::string image = out + "/image.img";
    oracle::write_file(image, PREVIOUS);
    const std::string args = replace_all(replace_all(c.args, "$D", root), "$O", image);
    // The program runs inside the row's folder, so files it creates under relative names are seen
    // too. env removes an inherited SOURCE_DATE_EPOCH before it applies the row's own assignments,
    // so only the row decides whether it is set. A hang ends after 120 seconds with status 124,
    // which no row expects, and the empty stdin keeps the program from waiting for input.
    const std::string command = "cd " + oracle::shell_quote(out) + " && env -u SOURCE_DATE_EPOCH LC_ALL=C.UTF-8 " +
                                c.environment + " timeout 120 " + FATIMAGE_BINARY + " " + args + " </dev/null";
    std::string output;
    EXPECT_EQ(c.exit, oracle::run_command(command, &output)) << output;
    std::vector<std::string> lines;
    for (const std::string &line : c.lines)
        lines.push_back(replace_all(line, "$D", root));
    EXPECT_TRUE(holds_lines_in_order(output, lines)) << output;
    // Any nonzero code counts as a refusal: no success line, the earlier bytes intact, and nothing
    // beside the image, so a leftover temporary file fails the row as well.
    if (c.exit != 0) {
        EXPECT_EQ(std::string::npos, output.find(SUCCESS)) << output;
        EXPECT_TRUE(oracle::read_file(image) == std::vector<uint8_t>(PREVIOUS.begin(), PREVIOUS.end()));
        EXPECT_EQ(fixture::entry_names(out), std::vector<std::string>({"image.img"}));
        return;
    }
    std::string report;
    if (c.check == Fat) {
        EXPECT_TRUE(oracle::fsck_fat(image, &report)) << report;
        const std::string extracted = out + "/extracted";
        // Fatal, unlike the checks around it: without an extracted tree the comparison below would
        // only report a second, misleading failure.
        ASSERT_TRUE(oracle::mtools_extract(image, extracted, &report)) << report;
        EXPECT_TRUE(oracle::trees_equal(root + "/" + c.expected_tree, extracted, &report)) << report;
    } else if (c.check == Exfat) {
        EXPECT_TRUE(oracle::fsck_exfat(image, &report)) << report;
    }
}

// The full refusal for a switch. An empty value shows as a pair of quotes with nothing between
// them: Invalid value "" to --full-size.
std::string switchRefused(const std::string &value, const std::string &option)
{
    return "ERROR: Invalid value \"" + value + "\" to " + option +
           ": a switch takes no value or one of 1/0, yes/no, true/false, on/off";
}

// The trailing space lets a row append its options directly. It already names a source and an
// output, so rows that test a missing or different source spell out their arguments instead.
const std::string BUILD = "--silent 1 --fat-dir $D/src --output $O ";
const std::string NOTHING = "ERROR: Nothing to build from: \"--fat-dir\" names the folder whose contents become the "
                            "image, \"--files\" the files and folders to copy (an empty folder makes an empty image).";

// The size rows follow from arithmetic. The big tree is 40960K: FAT12 has at most 4084 clusters,
// which makes 32672K at 16 sectors each and 65344K at 32, hence the advice of 32. A root name of
// 32 characters takes 3 long entries of 13 plus the short one, and 20 × 4 = 80. For FAT32, 65526
// clusters take 32763K with 512-byte sectors and 262104K with 4096-byte ones, before the tables
// are added. 253402300800 is the first second of the year 10000.
INSTANTIATE_TEST_SUITE_P(
    E2E, Requests,
    ::testing::Values(
        // Switches take a value from one set, in any case, or refuse it.
        RequestCase{"SwitchOffByValue", "", BUILD + "--full-size=no --lfn 0 --keep-times False --esp OFF", 0,
                    {SUCCESS}, Fat, "src"},
        RequestCase{"SwitchOnByValue", "", BUILD + "--full-size YES --lfn=true --keep-times on --esp 1", 0,
                    {"WARNING: \"--esp\" marks nothing without a partition table (\"--partition-table gpt\" or "
                     "\"--partition-table mbr\"); the image is a bare volume.",
                     SUCCESS},
                    Fat, "src"},
        RequestCase{"SwitchWithAWordAfterIt", "", "--silent 1 --lfn boot --output $O", 236,
                    {switchRefused("boot", "--lfn")}},
        RequestCase{"SwitchWithAnEmptyValue", "", BUILD + "--full-size ''", 236, {switchRefused("", "--full-size")}},
        RequestCase{"SwitchWithTwoValues", "", BUILD + "--keep-times no yes", 233,
                    {"ERROR: more params to --keep-times: \"yes\" belongs to no option"}},
        RequestCase{"SilentOneStillSilences", "", BUILD, 0, {SUCCESS}, Fat, "src"},
        // Words and sources that would be lost.
        RequestCase{"WordBeforeTheOptions", "", "stray " + BUILD, 236,
                    {"WARNING: \"stray\" belongs to no option",
                     "ERROR: Words that belong to no option; nothing was built. \"--help\" lists the options."}},
        RequestCase{"WordAfterAValue", "", BUILD + "--volume-name A B", 233,
                    {"ERROR: more params to --volume-name: \"B\" belongs to no option"}},
        RequestCase{"EmptyFatDir", "", "--silent 1 --fat-dir '' --output $O", 255,
                    {"ERROR: \"--fat-dir\" names no folder: its value is empty."}},
        RequestCase{"NoSource", "", "--silent 1 --output $O", 255, {NOTHING}},
        RequestCase{"EmptyFolderMakesAnEmptyImage", "", "--silent 1 --fat-dir $D/empty --output $O", 0, {SUCCESS},
                    Fat, "empty"},
        // Special files named, files that report 0 bytes, links left out.
        RequestCase{"NamedPipe", "", "--silent 1 --files $D/src/a.txt $D/fifo --output $O", 255,
                    {"ERROR: \"$D/fifo\" is neither a file nor a folder (a pipe, a device or a socket); it cannot be "
                     "copied into the image.",
                     "ret = 7"}},
        RequestCase{"NamedDevice", "", "--silent 1 --files /dev/null --output $O", 255,
                    {"ERROR: \"/dev/null\" is neither a file nor a folder (a pipe, a device or a socket); it cannot be "
                     "copied into the image.",
                     "ret = 7"}},
        RequestCase{"LinksThatLeadNowhere", "", "--silent 1 --fat-dir $D/links --output $O", 0,
                    {"WARNING: The link \"$D/links/dangling\" leads nowhere or in a loop; it is left out of the image.",
                     SUCCESS},
                    Fat, "links_expected"},
        // exFAT is no ESP for UEFI firmware, but some read it.
        RequestCase{"ExfatEsp", "", BUILD + "--type exFAT --esp --partition-table gpt", 0,
                    {"WARNING: UEFI firmware expects an EFI system partition in FAT32 (\"--type FAT32\"); many "
                     "firmwares do not boot from an exFAT one.",
                     EXFAT_SUCCESS}},
        // The source date epoch: a malformed one ends the run, an empty one
        // is unset.
        RequestCase{"MalformedEpoch", "SOURCE_DATE_EPOCH=17e8", BUILD, 255,
                    {"ERROR: SOURCE_DATE_EPOCH \"17e8\" is not a number of seconds since 1970 (up to the end of "
                     "9999); nothing was built."}},
        RequestCase{"EpochPastTheYear9999", "SOURCE_DATE_EPOCH=253402300800", BUILD, 255,
                    {"ERROR: SOURCE_DATE_EPOCH \"253402300800\" is not a number of seconds since 1970 (up to the end "
                     "of 9999); nothing was built."}},
        RequestCase{"EmptyEpochIsUnset", "SOURCE_DATE_EPOCH=", BUILD, 0, {SUCCESS}, Fat, "src"},
        // Messages that say what is wrong and what would do.
        RequestCase{"Fat16TooSmallForTheTree", "", "--silent 1 --type FAT16 --fat-dir $D/big --output $O", 14,
                    {"ERROR: FAT16 cannot hold the files: with 1-sector clusters its largest volume is 32M. "
                     "\"--sectors-per-cluster 2\" makes one that holds them, or \"--type FAT32\" another type.",
                     "ERROR: Failed to generate FAT image file, error code = FR_MKFS_ABORTED"}},
        RequestCase{"Fat12TooSmallForTheTree", "", "--silent 1 --type FAT12 --fat-dir $D/big --output $O", 14,
                    {"ERROR: FAT12 cannot hold the files: with 1-sector clusters its largest volume is 2067K. "
                     "\"--sectors-per-cluster 32\" makes one that holds them, or \"--type FAT32\" another type."}},
        RequestCase{"RootCountsEntries", "", "--silent 1 --lfn --n-root 32 --fat-dir $D/roots --output $O", 7,
                    {"ERROR: The root directory holds 32 entries, and the files need 80 (a long name takes one entry "
                     "more for every 13 characters, the label one).",
                     "Please use \"--n-root 80\" or more, or \"--type FAT32\", whose root directory has no fixed "
                     "size."}},
        RequestCase{"Fat32Of33MiB", "", BUILD + "--size 33M --type FAT32", 0, {SUCCESS}, Fat, "src"},
        RequestCase{"Fat32RaisedToItsSmallest", "", BUILD + "--size 1M --type FAT32", 0,
                    {"WARNING: The size 1M is too small for FAT32 with 1-sector clusters (at least 65526 clusters); "
                     "the volume is 33040K. A volume of 1M can be FAT12 (\"--type FAT12\" or AUTO).",
                     SUCCESS},
                    Fat, "src"},
        RequestCase{"Fat32RaisedAt4096ByteSectors", "", BUILD + "--size 1M --type FAT32 --sector-size 4096", 0,
                    {"WARNING: The size 1M is too small for FAT32 with 1-sector clusters of 4096-byte sectors (at "
                     "least 65526 clusters); the volume is 262492K. A volume of 1M can be FAT12 (\"--type FAT12\" or "
                     "AUTO).",
                     SUCCESS}}),
    [](const ::testing::TestParamInfo<RequestCase> &info) { return std::string(info.param.name); });

// A source that does not open says why, also where the reader thread
// opened it.
TEST(SourceReasons, UnreadableSourceNamesTheSystemsReason)
{
    // Root ignores the mode bits, so the sealed file would open and the test would prove nothing.
    // As root it therefore needs setpriv to run the program under another user.
    if (::geteuid() == 0 && oracle::run_command("command -v setpriv >/dev/null") != 0)
        GTEST_SKIP() << "no way to drop root's right to read everything";
    const std::string root = oracle::make_temp_dir();
    fixture::make_tree(root, {{"src/sealed.txt", "s\n"}});
    ::chmod((root + "/src/sealed.txt").c_str(), 0);
    // The program may run as uid 65534, which has to pass through this folder to reach the source.
    fs::permissions(root, fs::perms::all, fs::perm_options::add);
    // Dropping the user, the group and the supplementary groups leaves no right that could still
    // open the file. An ordinary user needs no prefix.
    const std::string prefix = ::geteuid() == 0 ? "setpriv --reuid=65534 --regid=65534 --clear-groups " : "";
    // The same file is reached once by walking its folder and once by name; both ways must end
    // with the same code and reason.
    for (const std::string &source : {"--fat-dir " + root + "/src", "--files " + root + "/src/sealed.txt"}) {
        std::string output;
        const int exit = oracle::run_command("cd " + oracle::shell_quote(root) + " && LC_ALL=C.UTF-8 " + prefix +
                                                 FATIMAGE_BINARY + " --silent 1 " + source + " --output o.img",
                                             &output);
        EXPECT_EQ(21, exit) << output;
        EXPECT_TRUE(holds_lines_in_order(output, {"ERROR: Failed to open source file " + root +
                                                      "/src/sealed.txt: Permission denied"}))
            << output;
    }
    // Removing a file needs write permission on its folder, not on the file, so mode 0 does not
    // get in the way.
    oracle::run_command("rm -rf " + oracle::shell_quote(root));
}

// A file whose size the system reports as 0 is read to its end.
TEST(ReportedEmpty, ProcFileIsCopiedWhole)
{
    // What cat reads is the reference, since the size in the file's status cannot tell how much
    // there is.
    std::string expected;
    if (oracle::run_command("cat /proc/version", &expected) != 0 || expected.empty())
        GTEST_SKIP() << "no /proc/version";
    const std::string root = oracle::make_temp_dir();
    std::string output;
    EXPECT_EQ(0, oracle::run_command("cd " + oracle::shell_quote(root) + " && " + FATIMAGE_BINARY +
                                         " --silent 1 --files /proc/version --output o.img",
                                     &output))
        << output;
    std::string report;
    EXPECT_TRUE(oracle::fsck_fat(root + "/o.img", &report)) << report;
    ASSERT_TRUE(oracle::mtools_extract(root + "/o.img", root + "/x", &report)) << report;
    const std::vector<uint8_t> copied = oracle::read_file(root + "/x/version");
    // A copy that relied on the reported size would come out empty here.
    EXPECT_EQ(std::string(copied.begin(), copied.end()), expected);
    oracle::run_command("rm -rf " + oracle::shell_quote(root));
}

// exFAT times kept from the sources carry the offset their own instant had
// in the zone, on both sides of its daylight-saving change; under the epoch
// they are UTC.
struct ZoneCase {
    const char *name;
    // Reaches the program as TZ, so the result does not depend on the zone of the machine running
    // the test.
    const char *zone;
    // An empty string leaves SOURCE_DATE_EPOCH unset.
    const char *epoch;
    // Named for the northern seasons: for Sydney this is the standard-time offset and the January
    // one is daylight saving.
    uint8_t summer;  // offset field of a June time
    uint8_t winter;  // of a January time
};

class KeptZones : public ::testing::TestWithParam<ZoneCase>
{
};

TEST_P(KeptZones, EachTimeCarriesTheOffsetOfItsInstant)
{
    const ZoneCase &c = GetParam();
    const std::string root = oracle::make_temp_dir();
    fixture::make_tree(root, {{"src/summer.txt", "s"}, {"src/winter.txt", "w"}, {"src/dir/in.txt", "i"}});
    // The file clock's epoch is unspecified in C++17, so the time is given as a distance from now
    // on both clocks. Rounding can shift it by about a second, which is harmless because only the
    // zone offset is checked.
    const auto set = [&](const std::string &path, std::time_t when) {
        fs::last_write_time(root + "/src/" + path,
                            fs::file_time_type::clock::now() +
                                std::chrono::seconds(when - std::time(nullptr)));
    };
    // Both instants lie far from any clock change, and one run holds both, so applying the current
    // offset to every file would fail one of them.
    constexpr std::time_t JUNE = 1718446151;    // 2024-06-15 10:09:11 UTC
    constexpr std::time_t JANUARY = 1705313351; // 2024-01-15 10:09:11 UTC
    set("summer.txt", JUNE);
    set("winter.txt", JANUARY);
    set("dir", JUNE);
    std::string output;
    const std::string environment = std::string("TZ=") + c.zone + (c.epoch[0] ? std::string(" SOURCE_DATE_EPOCH=") + c.epoch : "");
    ASSERT_EQ(0, oracle::run_command("cd " + oracle::shell_quote(root) + " && env -u SOURCE_DATE_EPOCH " +
                                         environment + " " + FATIMAGE_BINARY +
                                         " --silent 1 --type exFAT --keep-times --full-size --fat-dir src --output o.img",
                                     &output))
        << output;
    std::string report;
    EXPECT_TRUE(oracle::fsck_exfat(root + "/o.img", &report)) << report;
    oracle::RawExfat volume(oracle::read_file(root + "/o.img"));
    // Asks the test's own reader as well as the checker whether the volume is sound before its raw
    // bytes are used.
    EXPECT_EQ(volume.faults(), "");
    // The file entry's create, modify and access offsets.
    constexpr size_t ZONES[] = {22, 23, 24};
    for (const auto &item : {std::make_pair("/summer.txt", c.summer), std::make_pair("/winter.txt", c.winter),
                             std::make_pair("/dir", c.summer)}) {
        // The first 32 bytes are the file entry, which holds all three offset fields; the length
        // check keeps the indexing below inside the vector.
        const std::vector<uint8_t> entries = volume.entry_set(item.first);
        ASSERT_GE(entries.size(), 32u) << item.first;
        // One value is expected in all three fields, so the create and access times must carry the
        // offset of the instant set above too, not that of the moment the test runs.
        for (const size_t at : ZONES)
            EXPECT_EQ(entries[at], item.second) << item.first << " at " << at;
    }
    oracle::run_command("rm -rf " + oracle::shell_quote(root));
}

// Berlin in June is UTC+2, 120 minutes or 8 steps, giving 0x88; in January it is 4 steps, 0x84.
// Sydney has 40 steps for 10 hours and 44 for 11. Under the epoch the valid bit stands alone: a
// known offset of zero, which is UTC, although TZ still names Berlin.
INSTANTIATE_TEST_SUITE_P(E2E, KeptZones,
                         ::testing::Values(
                             // Valid bit and the offset in 15-minute steps.
                             ZoneCase{"Berlin", "Europe/Berlin", "", 0x80 | 8, 0x80 | 4},
                             ZoneCase{"Sydney", "Australia/Sydney", "", 0x80 | 40, 0x80 | 44},
                             ZoneCase{"BerlinUnderTheEpoch", "Europe/Berlin", "1800000000", 0x80, 0x80}),
                         [](const ::testing::TestParamInfo<ZoneCase> &info) { return std::string(info.param.name); });

}  // namespace
