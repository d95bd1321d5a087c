// Archives and manifests as the sources of an image, through the program:
// the same tree as a folder, a tar (plain and compressed), a cpio, a zip, an
// mtree manifest and a tar on standard input gives the same image byte for
// byte; a manifest puts its files in its own order, each in one run of
// clusters; hostile archives and bad manifest entries are refused by name
// before anything is written.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>

#include "exfat_reader.h"
#include "oracles.h"
#include "scoped_temp_dir.h"
#include "tool_fixtures.h"

namespace fs = std::filesystem;

namespace {

// The build time handed to the program by sh(). It lies after the times given to the test tree,
// which end at T0 + 500, so a clamp to the epoch would leave those times as they are.
constexpr int64_t EPOCH = 1700000000;
// The manifest text below spells these times out as literals, so T0 + 400 for docs appears there
// as 1600000400.0. Changing T0 or an offset means changing TREE_MANIFEST with it.
constexpr int64_t T0 = 1600000000;

// The ASSERT leaves only this helper: a failure marks the test as failed, but the caller runs on.
// The helper must return void for ASSERT to compile here.
void set_time(const std::string &path, int64_t seconds)
{
    // UTIME_OMIT leaves the access time alone and only the modification time is set. With
    // AT_SYMLINK_NOFOLLOW a symbolic link would be stamped itself, not its target.
    const struct timespec times[2] = {{0, UTIME_OMIT}, {static_cast<time_t>(seconds), 0}};
    ASSERT_EQ(0, utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW)) << path;
}

// Runs a shell command line in dir with SOURCE_DATE_EPOCH set; its status
// and output.
int sh(const std::string &dir, const std::string &line, std::string *output = nullptr)
{
    // The line goes to the shell unquoted, so callers may use pipes, && and redirections, and must
    // quote paths themselves. In a chain of commands, env applies to the first one only and 2>&1
    // to the last one only, so a call that runs the program has to put it first.
    const std::string command = "cd " + oracle::shell_quote(dir) + " && env LC_ALL=C.UTF-8 SOURCE_DATE_EPOCH=" +
                                std::to_string(EPOCH) + " " + line + " 2>&1";
    std::string out;
    const int status = oracle::run_command(command, &out);
    if (output)
        *output = out;
    return status;
}

std::string fatimage()
{
    return oracle::shell_quote(FATIMAGE_BINARY);
}

// A tree whose folder order (subdirectories first, newest first, equal
// times by name) differs from its names' order at every level, with an
// empty directory, a long name with spaces and files of several clusters.
struct TreeFile {
    const char *path;
    size_t bytes;
    int64_t time;
};
// docs (T0 + 400) is newer than boot (T0 + 300) and so comes first although its name sorts later;
// a.txt and b.txt share T0 + 500 and fall back to their names. A file's position here also fixes
// the seed of its contents, counted from 1.
const TreeFile TREE_FILES[] = {
    {"boot/kernel.bin", 20000, T0 + 100}, {"boot/initrd.img", 9000, T0 + 200},
    {"boot/grub/grub.cfg", 300, T0 + 50},  {"docs/readme.txt", 700, T0 + 10},
    {"docs/Long name file.txt", 1200, T0 + 10}, {"a.txt", 5, T0 + 500},
    {"b.txt", 6, T0 + 500},
};
const std::pair<const char *, int64_t> TREE_DIRS[] = {
    {"boot/grub", T0 + 50}, {"boot", T0 + 300}, {"docs", T0 + 400}, {"empty", T0},
};
// The tree as a manifest, in the folder's order, with the times it has.
const char TREE_MANIFEST[] = "#mtree\n"
                             "/set type=file\n"
                             "./docs type=dir time=1600000400.0\n"
                             "./docs/Long\\040name\\040file.txt time=1600000010.0\n"
                             "./docs/readme.txt time=1600000010.0\n"
                             "./boot type=dir time=1600000300.0\n"
                             "./boot/grub type=dir time=1600000050.0\n"
                             "./boot/grub/grub.cfg time=1600000050.0\n"
                             "./boot/initrd.img time=1600000200.0\n"
                             "./boot/kernel.bin time=1600000100.0\n"
                             "./empty type=dir time=1600000000.0\n"
                             "./a.txt time=1600000500.0\n"
                             "./b.txt time=1600000500.0\n";

// Files get the seeds 1, 2, 3 and so on in the order of TREE_FILES, so no two are filled from the
// same seed. The exFAT check works the seed out again from a file's index, so both places must
// count alike.
void make_tree(const std::string &root)
{
    unsigned seed = 1;
    for (const TreeFile &f : TREE_FILES) {
        const std::string path = root + "/" + f.path;
        fs::create_directories(fs::path(path).parent_path());
        ASSERT_TRUE(oracle::write_file(path, fixture::pattern(f.bytes, seed++)));
    }
    // No file lies in this folder, so the loop above does not create it as some file's parent.
    fs::create_directories(root + "/empty");
    // Times are set once the whole tree exists. Creating a file or folder moves the modification
    // time of the folder it lands in, so a folder stamped earlier would lose its time again.
    for (const TreeFile &f : TREE_FILES)
        set_time(root + "/" + f.path, f.time);
    for (const auto &d : TREE_DIRS)
        set_time(root + "/" + d.first, d.second);
}

struct SameTreeCase {
    const char *name;
    // Passed to --type as it stands, and compared with "exFAT" to choose the extra option and the
    // tools that read the image back.
    const char *type;
    bool keep_times;
};

class SameTree : public ::testing::TestWithParam<SameTreeCase> {};

TEST_P(SameTree, GivesTheImageOfTheFolder)
{
    NEEDS_LINUX_ORACLES();
    const SameTreeCase &c = GetParam();
    ScopedTempDir dir;
    make_tree(dir.file("src"));
    // The manifest and the archives are written beside src, not in it; inside, they would become
    // files of the folder image. The cpio step changes directory in a subshell, so the bsdtar step
    // after it still starts from the test's folder.
    ASSERT_TRUE(oracle::write_file(dir.file("tree.mtree"), std::string(TREE_MANIFEST)));
    // The archives, each made by another program than the one reading it.
    ASSERT_EQ(0, sh(dir.path(), "tar -C src -cf tree.tar . && tar -C src --zstd -cf tree.tar.zst . && "
                                "(cd src && find . | cpio --quiet -o -H newc > ../tree.cpio) && "
                                "bsdtar -C src --format zip -cf tree.zip ."));
    // exFAT checkers want the image as large as its volume.
    const std::string options = std::string(" --silent 1 --lfn --size 8M --type ") + c.type +
                                (std::string(c.type) == "exFAT" ? " --full-size" : "") +
                                (c.keep_times ? " --keep-times" : "") + " --output ";
    std::string output;
    // The image made from the plain folder is the reference that each other source is compared
    // with.
    ASSERT_EQ(0, sh(dir.path(), fatimage() + options + "folder.img --fat-dir src", &output)) << output;
    const std::vector<uint8_t> folder = oracle::read_file(dir.file("folder.img"));
    // An empty reference would equal any other empty image, and the comparisons below would then
    // prove nothing.
    ASSERT_FALSE(folder.empty());
    // The second string is pasted into the shell line after the image name. In the case of
    // standard input, "<" is therefore a redirection made by the shell, and the program itself
    // sees only "-" as its source.
    const std::pair<const char *, const char *> sources[] = {
        {"tar", "--fat-dir tree.tar"},
        {"tar.zst", "--fat-dir tree.tar.zst"},
        {"cpio", "--fat-dir tree.cpio"},
        {"zip", "--fat-dir tree.zip"},
        {"zip through --files", "--files tree.zip"},
        {"tar on standard input", "--fat-dir - < tree.tar"},
        {"manifest", "--manifest tree.mtree --source-dir src"},
    };
    for (const auto &source : sources) {
        // The address difference gives the index in the table, so tar writes from-0.img and the
        // manifest from-6.img. This works only while the loop variable is a reference into the
        // array.
        const std::string image = std::string("from-") + std::to_string(&source - sources) + ".img";
        ASSERT_EQ(0, sh(dir.path(), fatimage() + options + image + " " + source.second, &output))
            << source.first << "\n" << output;
        // Comparing inside EXPECT_TRUE keeps a mismatch from printing megabytes of bytes, and
        // being an EXPECT it lets the remaining sources be tried too.
        EXPECT_TRUE(oracle::read_file(dir.file(image)) == folder) << source.first << " differs from the folder";
    }
    // What the images hold, read by independent tools.
    std::string report;
    // Only the folder's image is examined from here on. The others have just been compared with it
    // byte for byte, so what holds for it holds for each image that matched.
    if (std::string(c.type) == "exFAT") {
        EXPECT_TRUE(oracle::fsck_exfat(dir.file("folder.img"), &report)) << report;
        const std::map<std::string, std::string> tree = oracle::RawExfat::from_file(dir.file("folder.img")).tree();
        for (const TreeFile &f : TREE_FILES) {
            const auto found = tree.find(std::string("/") + f.path);
            ASSERT_NE(found, tree.end()) << f.path;
            // The seed is the index plus one, as in make_tree: docs/readme.txt stands at index 3
            // and was written with seed 4.
            EXPECT_EQ(found->second, fixture::pattern(f.bytes, static_cast<unsigned>(&f - TREE_FILES) + 1)) << f.path;
        }
        // No file path runs through this folder, so its own entry is the only sign that it reached
        // the image.
        EXPECT_EQ(tree.count("/empty"), 1u);
    } else {
        EXPECT_TRUE(oracle::fsck_fat(dir.file("folder.img"), &report)) << report;
        ASSERT_TRUE(oracle::mtools_extract(dir.file("folder.img"), dir.file("out"), &report)) << report;
        EXPECT_TRUE(oracle::trees_equal(dir.file("src"), dir.file("out"), &report)) << report;
    }
}

INSTANTIATE_TEST_SUITE_P(E2E, SameTree,
                         ::testing::Values(SameTreeCase{"Fat32", "FAT32", false},
                                           SameTreeCase{"Fat32KeepTimes", "FAT32", true},
                                           SameTreeCase{"ExFat", "exFAT", false},
                                           SameTreeCase{"ExFatKeepTimes", "exFAT", true}),
                         [](const ::testing::TestParamInfo<SameTreeCase> &info) { return info.param.name; });

// The times an archive records are the ones kept, whatever the files it was
// made of say now.
TEST(ArchiveTimes, KeepTimesTakesTheMembersTimes)
{
    NEEDS_LINUX_ORACLES();
    ScopedTempDir dir;
    make_tree(dir.file("src"));
    // Older than the times make_tree sets and older than EPOCH, so the archive's times cannot be
    // mistaken for the files' own and are not cut back to the epoch.
    const int64_t recorded = 1500000000;
    ASSERT_EQ(0, sh(dir.path(), "tar -C src --mtime=@" + std::to_string(recorded) + " -cf tree.tar ."));
    const std::string options = fatimage() + " --silent 1 --lfn --size 8M --type FAT32 --keep-times --output ";
    ASSERT_EQ(0, sh(dir.path(), options + "own.img --fat-dir src"));
    ASSERT_EQ(0, sh(dir.path(), options + "tar.img --fat-dir tree.tar"));
    // The files on disk now get the time the archive recorded, so the folder should give the image
    // that the archive gave earlier.
    for (const auto &entry : fs::recursive_directory_iterator(dir.file("src")))
        set_time(entry.path().string(), recorded);
    // The iterator visits what lies below src but not src itself, which tar stored as the member
    // "." with the recorded time.
    set_time(dir.file("src"), recorded);
    ASSERT_EQ(0, sh(dir.path(), options + "retimed.img --fat-dir src"));
    const std::vector<uint8_t> tar = oracle::read_file(dir.file("tar.img"));
    EXPECT_TRUE(tar == oracle::read_file(dir.file("retimed.img")));
    // The control: if times never reached the image, the comparison above would hold as well, but
    // then this image of the untouched times would be equal too.
    EXPECT_FALSE(tar == oracle::read_file(dir.file("own.img")));
}

// A manifest's files in an order no listing gives: each directory holds its
// entries in that order, the files' clusters follow it, and every file lies
// in one run of clusters.
struct OrderedFile {
    const char *path;
    size_t bytes;
};
// The order must be that of the file lines in ORDERED_MANIFEST, because the test walks this array
// and expects each file to start after the end of the one before it.
const OrderedFile ORDERED[] = {
    {"zz.bin", 3000}, {"dir/b.bin", 7000}, {"a.bin", 5000}, {"dir/a.bin", 1500}, {"mid/x.bin", 2000},
};
// There is no line for ./dir: the folder first appears through ./dir/b.bin, which is why it stands
// second in the root, between zz.bin and a.bin. ./mid, in contrast, has a line of its own before
// its file. dir/sub is named here without a folder on disk behind it.
const char ORDERED_MANIFEST[] = "#mtree\n"
                                "./zz.bin type=file\n"
                                "./dir/b.bin type=file\n"
                                "./a.bin type=file\n"
                                "./dir/a.bin type=file\n"
                                "./dir/sub type=dir\n"
                                "./mid type=dir\n"
                                "./mid/x.bin type=file\n";
const std::map<std::string, std::vector<std::string>> ORDERED_DIRECTORIES = {
    {"/", {"zz.bin", "dir", "a.bin", "mid"}},
    {"/dir", {"b.bin", "a.bin", "sub"}},
    {"/mid", {"x.bin"}},
};

// The clusters of a FAT32 file as mshowfat prints them: "<first-last>" for
// each run.
std::vector<std::pair<uint32_t, uint32_t>> runs_of(const std::string &image, const std::string &path)
{
    // The status of mshowfat is not looked at. If it prints no run, the result is empty and the
    // caller's check for exactly one run fails.
    std::string output;
    oracle::run_command("mshowfat -i " + oracle::shell_quote(image) + " " + oracle::shell_quote("::/" + path),
                        &output);
    std::vector<std::pair<uint32_t, uint32_t>> runs;
    for (size_t at = output.find('<'); at != std::string::npos; at = output.find('<', at + 1)) {
        const size_t end = output.find('>', at);
        const std::string run = output.substr(at + 1, end - at - 1);
        const size_t dash = run.find('-');
        // Both ends belong to the run: "<5-10>" gives {5, 10}, which is six clusters, and "<7>"
        // has no dash and gives {7, 7}.
        const uint32_t first = static_cast<uint32_t>(std::stoul(run.substr(0, dash)));
        runs.push_back({first, dash == std::string::npos ? first : static_cast<uint32_t>(std::stoul(run.substr(dash + 1)))});
    }
    return runs;
}

// The names of a FAT directory in the order its entries stand.
std::vector<std::string> directory_order(const std::string &image, const std::string &path)
{
    std::string output;
    oracle::run_command("mdir -b -i " + oracle::shell_quote(image) + " " + oracle::shell_quote("::" + path), &output);
    std::vector<std::string> names;
    size_t start = 0;
    // mdir -b prints one full path per line, with a slash at the end of a folder. "::/dir/sub/"
    // loses that slash first, as otherwise the text after the last slash would be empty, and then
    // yields "sub".
    for (size_t end; (end = output.find('\n', start)) != std::string::npos; start = end + 1) {
        std::string line = output.substr(start, end - start);
        if (!line.empty() && line.back() == '/')
            line.pop_back();
        names.push_back(line.substr(line.rfind('/') + 1));
    }
    return names;
}

// Reads four bytes without a bounds check, so callers first assert that the buffer reaches at + 4.
uint32_t le32(const std::vector<uint8_t> &b, size_t at)
{
    // The top byte is widened to unsigned before its shift. As a promoted int, a byte of 0x80 or
    // more shifted by 24 would run into the sign bit.
    return static_cast<uint32_t>(b[at] | b[at + 1] << 8 | b[at + 2] << 16) | static_cast<uint32_t>(b[at + 3]) << 24;
}

class ManifestOrder : public ::testing::TestWithParam<const char *> {};

TEST_P(ManifestOrder, IsTheDirectoryOrderAndTheClusterOrder)
{
    NEEDS_LINUX_ORACLES();
    const std::string type = GetParam();
    ScopedTempDir dir;
    // Each file gets its own seed, so contents that ended up under the wrong name would show when
    // the trees are compared.
    unsigned seed = 7;
    for (const OrderedFile &f : ORDERED) {
        fs::create_directories(fs::path(dir.file("src/" + std::string(f.path))).parent_path());
        ASSERT_TRUE(oracle::write_file(dir.file("src/" + std::string(f.path)), fixture::pattern(f.bytes, seed++)));
    }
    // The manifest lies in src and the command gives no --source-dir, though it runs one level
    // above. The paths in the manifest thus have to be found from the manifest's own folder.
    ASSERT_TRUE(oracle::write_file(dir.file("src/order.mtree"), std::string(ORDERED_MANIFEST)));
    std::string output;
    // One sector per cluster makes even the smallest file span several clusters. With larger
    // clusters, files could fit in one cluster each and the check for a single run would say
    // little.
    ASSERT_EQ(0, sh(dir.path(), fatimage() + " --silent 1 --lfn --size 8M --full-size --sectors-per-cluster 1 --type " + type +
                                    " --output o.img --manifest src/order.mtree",
                    &output))
        << output;
    const std::string image = dir.file("o.img");
    std::string report;
    // The last cluster of the file checked before. Data clusters are numbered from 2, so 0 lets
    // the first file pass.
    uint32_t previous_last = 0;
    if (type == "exFAT") {
        EXPECT_TRUE(oracle::fsck_exfat(image, &report)) << report;
        oracle::RawExfat volume = oracle::RawExfat::from_file(image);
        for (const OrderedFile &f : ORDERED) {
            // The stream entry: its flags say whether the FAT holds the chain.
            const std::vector<uint8_t> set = volume.entry_set(std::string("/") + f.path);
            // Two entries of 32 bytes are needed, the file entry and the stream entry after it;
            // the read of the first cluster below takes bytes 52 to 55.
            ASSERT_GE(set.size(), 64u) << f.path;
            const uint32_t first = le32(set, 32 + 20);
            // Rounds up to whole clusters: 3000 bytes in clusters of 512 make (3000 + 511) / 512 =
            // 6.
            const uint32_t clusters = static_cast<uint32_t>((f.bytes + volume.cluster_bytes() - 1) / volume.cluster_bytes());
            // With this bit set the clusters are contiguous by definition and the FAT says nothing
            // about them. Only when it is clear is the chain followed, each cluster having to
            // point to the next; the last one's end mark is left out.
            if ((set[32 + 1] & 0x02) == 0) {
                for (uint32_t k = 0; k + 1 < clusters; ++k)
                    EXPECT_EQ(volume.fat(first + k), first + k + 1) << f.path << " is not in one run";
            }
            EXPECT_GT(first, previous_last) << f.path << " lies before the file listed before it";
            previous_last = first + clusters - 1;
        }
        // What follows relies on mtools, which reads FAT volumes and not exFAT.
        return;
    }
    EXPECT_TRUE(oracle::fsck_fat(image, &report)) << report;
    for (const OrderedFile &f : ORDERED) {
        const auto runs = runs_of(image, f.path);
        // An ASSERT, because the lines below read runs[0].
        ASSERT_EQ(runs.size(), 1u) << f.path << " is not in one run of clusters";
        // The run counts both its ends, and a cluster is one sector of 512 bytes here: the 7000
        // bytes of dir/b.bin need 14 clusters, the 1500 of dir/a.bin need 3.
        EXPECT_EQ(runs[0].second - runs[0].first + 1, (f.bytes + 511) / 512) << f.path;
        EXPECT_GT(runs[0].first, previous_last) << f.path << " lies before the file listed before it";
        previous_last = runs[0].second;
    }
    for (const auto &directory : ORDERED_DIRECTORIES)
        EXPECT_EQ(directory_order(image, directory.first), directory.second) << directory.first;
    ASSERT_TRUE(oracle::mtools_extract(image, dir.file("out"), &report)) << report;
    // The source folder is brought in line with what the manifest describes before the trees are
    // compared: the manifest itself is not among its entries, and dir/sub was only ever named in
    // it.
    fs::remove(dir.file("src/order.mtree"));
    fs::create_directories(dir.file("src/dir/sub"));
    EXPECT_TRUE(oracle::trees_equal(dir.file("src"), dir.file("out"), &report)) << report;
}

INSTANTIATE_TEST_SUITE_P(E2E, ManifestOrder, ::testing::Values("FAT32", "exFAT"),
                         [](const ::testing::TestParamInfo<const char *> &info) { return std::string(info.param) == "FAT32" ? "Fat32" : "ExFat"; });

// The attribute letters mattrib shows for one path of a FAT image.
std::string mattrib_letters(const std::string &image, const std::string &path)
{
    std::string listing;
    // EXPECT rather than ASSERT, since ASSERT cannot be used in a function that returns a value.
    EXPECT_EQ(0, oracle::run_command("MTOOLS_SKIP_CHECK=1 mattrib -i " + oracle::shell_quote(image) + " " +
                                         oracle::shell_quote("::" + path),
                                     &listing))
        << listing;
    std::string letters;
    // The letters are looked up in this fixed order, so the result reads "AHS" whatever order
    // mattrib prints them in.
    for (const char c : std::string("AHRS")) {
        // Only the text before the path is searched. Otherwise the S in "::/IO.SYS" would count as
        // the system attribute.
        if (listing.substr(0, listing.find("::/")).find(c) != std::string::npos)
            letters += c;
    }
    return letters;
}

// Attributes a manifest gives reach the entries, and are part of what the
// image holds, and so of what its identifiers are derived from.
TEST(ManifestAttributes, ReachTheEntriesAndTheIdentifiers)
{
    NEEDS_LINUX_ORACLES();
    ScopedTempDir dir;
    ASSERT_TRUE(oracle::write_file(dir.file("IO.SYS"), std::string("io")));
    ASSERT_TRUE(oracle::write_file(dir.file("plain.mtree"), std::string("#mtree\n./IO.SYS type=file\n")));
    ASSERT_TRUE(oracle::write_file(dir.file("system.mtree"),
                                   std::string("#mtree\n./IO.SYS type=file flags=uhidden,usystem\n")));
    // The type is fixed because the serial's place depends on it: byte 39 of the boot sector on
    // FAT12 and FAT16, byte 67 on FAT32.
    const std::string options = fatimage() + " --silent 1 --size 1M --type FAT12 --output ";
    ASSERT_EQ(0, sh(dir.path(), options + "plain.img --manifest plain.mtree"));
    ASSERT_EQ(0, sh(dir.path(), options + "system.img --manifest system.mtree"));
    const std::vector<uint8_t> plain = oracle::read_file(dir.file("plain.img"));
    const std::vector<uint8_t> system = oracle::read_file(dir.file("system.img"));
    // The serial takes the four bytes from 39 on, so 43 bytes must be there before le32 reads
    // them.
    ASSERT_GE(plain.size(), 43u);
    ASSERT_GE(system.size(), 43u);
    // Both manifests name the same file with the same contents and are built with the same epoch,
    // so the flags are the only difference that can change the serial.
    EXPECT_NE(le32(plain, 39), le32(system, 39)) << "the volume serial ignores the attributes";
    EXPECT_EQ("A", mattrib_letters(dir.file("plain.img"), "/IO.SYS"));
    EXPECT_EQ("AHS", mattrib_letters(dir.file("system.img"), "/IO.SYS"));
}

// A dot-file of an archive is left out as that of a folder is, and kept,
// hidden, with --include-hidden.
TEST(ArchiveHiddenMembers, AreKeptHiddenOnlyWhenAsked)
{
    NEEDS_LINUX_ORACLES();
    ScopedTempDir dir;
    fs::create_directories(dir.file("src/.config"));
    ASSERT_TRUE(oracle::write_file(dir.file("src/.profile"), std::string("hidden")));
    // A file with an ordinary name in a hidden folder: it shows whether the folder's attribute
    // spreads to what lies in it.
    ASSERT_TRUE(oracle::write_file(dir.file("src/.config/app.ini"), std::string("inside")));
    ASSERT_TRUE(oracle::write_file(dir.file("src/shown.txt"), std::string("shown")));
    ASSERT_EQ(0, sh(dir.path(), "tar -C src -cf tree.tar ."));
    const std::string options = fatimage() + " --silent 1 --type FAT32 --fat-dir tree.tar --output ";
    ASSERT_EQ(0, sh(dir.path(), options + "plain.img"));
    ASSERT_EQ(0, sh(dir.path(), options + "hidden.img --include-hidden"));
    std::string listing;
    // The -/ option lists subfolders as well, so a dot-name that slipped in at a deeper level
    // would be found too.
    ASSERT_EQ(0, oracle::run_command("MTOOLS_SKIP_CHECK=1 mdir -b -/ -i " + oracle::shell_quote(dir.file("plain.img")) +
                                         " ::/",
                                     &listing));
    EXPECT_EQ(listing.find(".profile"), std::string::npos) << listing;
    EXPECT_EQ(listing.find(".config"), std::string::npos) << listing;
    EXPECT_EQ("AH", mattrib_letters(dir.file("hidden.img"), "/.profile"));
    // Only the dot-names themselves become hidden. The folder carries no archive letter, and
    // app.ini inside it stays at plain "A".
    EXPECT_EQ("H", mattrib_letters(dir.file("hidden.img"), "/.config"));
    EXPECT_EQ("A", mattrib_letters(dir.file("hidden.img"), "/.config/app.ini"));
    EXPECT_EQ("A", mattrib_letters(dir.file("hidden.img"), "/shown.txt"));
}

// A tar member as its header and data: a ustar header, its size field in
// base 256 where it is too large for octal, the data padded to a block.
std::string tar_member(const std::string &name, char type, const std::string &data, const std::string &link = "",
                       uint64_t declared = UINT64_MAX)
{
    // Starting from zeros ends each shorter text field with a NUL. put() overwrites as many bytes
    // as it writes, so the header stays at 512.
    std::string h(512, '\0');
    const auto put = [&h](size_t at, const std::string &text) { h.replace(at, text.size(), text); };
    put(0, name.substr(0, 100));
    put(100, "0000644");
    put(108, "0000000");
    put(116, "0000000");
    // UINT64_MAX stands for the real length of the data. Any other value goes into the header as
    // given, so a case can declare 100 GiB and carry ten bytes.
    const uint64_t size = declared == UINT64_MAX ? data.size() : declared;
    if (size < 077777777777ULL) {
        char octal[13];
        snprintf(octal, sizeof octal, "%011llo", static_cast<unsigned long long>(size));
        put(124, octal);
    } else {
        // The high bit of the first byte marks a binary size, stored with its lowest byte last, at
        // 135. 100 GiB is 0x1900000000, so 0x19 lands in byte 131 and the other size bytes are
        // zero.
        h[124] = static_cast<char>(0x80);
        for (size_t i = 0; i < 8; ++i)
            h[135 - i] = static_cast<char>(size >> (8 * i));
    }
    put(136, "13727024000");  // 1600000000
    h[156] = type;
    put(157, link.substr(0, 100));
    // The explicit length keeps the NUL that belongs to the magic; from a plain literal the string
    // would end before it.
    put(257, std::string("ustar\0", 6));
    put(263, "00");
    // The checksum is defined over a header whose own checksum field holds eight spaces, so the
    // spaces go in before the sum, and the sum is taken after all other fields are filled.
    put(148, "        ");
    unsigned sum = 0;
    // Bytes are added as unsigned; where char is signed, the 0xFF in the case of the invalid name
    // would otherwise lower the sum.
    for (const char c : h)
        sum += static_cast<unsigned char>(c);
    char check[8];
    snprintf(check, sizeof check, "%06o", sum);
    put(148, check);
    // The field ends as six octal digits, this NUL and the last of the eight spaces, which is
    // still in byte 155.
    h[154] = '\0';
    std::string member = h + data;
    // Rounds up to whole blocks: two bytes of data make 514 in all and grow to 1024, while a
    // member without data stays at 512.
    member.resize((member.size() + 511) / 512 * 512, '\0');
    return member;
}

// Two blocks of zeros, the mark that ends a tar archive.
const std::string TAR_END(1024, '\0');

struct Refusal {
    const char *name;
    // The files of the case: a name and its bytes.
    std::vector<std::pair<std::string, std::string>> files;
    const char *arguments;
    int status;
    // Matched as a prefix from the beginning of a line, so a case may stop early where the rest of
    // the wording does not matter, as the truncated archive does after its name.
    const char *line;  // the start of the error line
};

class Refusals : public ::testing::TestWithParam<Refusal> {};

TEST_P(Refusals, NameTheCulpritAndLeaveTheOutputAlone)
{
    const Refusal &c = GetParam();
    // The archives come from tar_member() as bytes in the table, so these cases need no tar
    // program and can hold members that one would not normally write.
    ScopedTempDir dir;
    // Stays empty unless a case fills it; it serves the cases that pass src as a source folder.
    fs::create_directories(dir.file("src"));
    for (const auto &file : c.files)
        ASSERT_TRUE(oracle::write_file(dir.file(file.first), file.second));
    // A file already standing at the output path shows whether a refusal comes before the first
    // write: truncating, replacing or removing it would change what is read back at the end.
    ASSERT_TRUE(oracle::write_file(dir.file("out.img"), std::string("untouched")));
    std::string output;
    const int status = sh(dir.path(), fatimage() + " --silent 1 --size 4M --output out.img " + c.arguments, &output);
    EXPECT_EQ(status, c.status) << output;
    // The newline put in front of both strings ties the match to the start of a line and still
    // lets the very first line of the output match.
    EXPECT_NE(("\n" + output).find(std::string("\n") + c.line), std::string::npos) << output;
    EXPECT_EQ(oracle::read_file(dir.file("out.img")), std::vector<uint8_t>({'u', 'n', 't', 'o', 'u', 'c', 'h', 'e', 'd'}));
}

// Larger than what the truncated case keeps of it: cut at 1536 bytes, the archive holds the 512 of
// the header and 1024 of the 5000 bytes declared.
const std::string BIG(5000, 'y');

// In this table, 255 goes with sources that are refused and 236 with options that do not fit
// together. The invalid name is expected with its bad byte written out as the four characters
// \xff, not as the raw byte.
INSTANTIATE_TEST_SUITE_P(
    E2E, Refusals,
    ::testing::Values(
        Refusal{"MemberAboveTheRoot",
                {{"h.tar", tar_member("ok.txt", '0', "ok") + tar_member("../../etc/x", '0', "x") + TAR_END}},
                "--fat-dir h.tar", 255,
                "ERROR: The member \"../../etc/x\" of the archive \"h.tar\" leads out of the archive"},
        Refusal{"FileThroughALinkOutOfTheArchive",
                {{"h.tar", tar_member("l", '2', "", "/etc") + tar_member("l/shadow", '0', "x") + TAR_END}},
                "--fat-dir h.tar", 255, "ERROR: The member \"l\" of the archive \"h.tar\" is a symbolic link to \"/etc\""},
        Refusal{"LinkToAHostFile", {{"h.tar", tar_member("s", '2', "", "/etc/shadow") + TAR_END}}, "--files h.tar", 255,
                "ERROR: The member \"s\" of the archive \"h.tar\" is a symbolic link to \"/etc/shadow\""},
        Refusal{"Device", {{"h.tar", tar_member("null", '3', "") + TAR_END}}, "--fat-dir h.tar", 255,
                "ERROR: The member \"null\" of the archive \"h.tar\" is a device"},
        Refusal{"Truncated", {{"h.tar", tar_member("big", '0', BIG).substr(0, 1536)}}, "--fat-dir h.tar", 255,
                "ERROR: The member \"big\" of the archive \"h.tar\""},
        Refusal{"HugeDeclaredSize",
                {{"h.tar", tar_member("huge", '0', "0123456789", "", 100ULL << 30) + TAR_END}}, "--fat-dir h.tar", 255,
                "ERROR: The member \"huge\" of the archive \"h.tar\" declares 107374182400 bytes"},
        Refusal{"NameNotUtf8", {{"h.tar", tar_member("bad\xff.txt", '0', "x") + TAR_END}}, "--fat-dir h.tar", 255,
                "ERROR: The member \"bad\\xff.txt\" of the archive \"h.tar\" has a name that is not valid UTF-8"},
        Refusal{"NameTheImageCannotHold", {{"h.tar", tar_member("a:b.txt", '0', "x") + TAR_END}}, "--fat-dir h.tar",
                255, "ERROR: The name of \"h.tar:a:b.txt\" cannot be stored in the image"},
        Refusal{"NamesThatDifferInCaseOnly",
                {{"h.tar", tar_member("A.txt", '0', "x") + tar_member("a.txt", '0', "y") + TAR_END}},
                "--fat-dir h.tar", 255, "\"h.tar:A.txt\" and \"h.tar:a.txt\" cannot both be copied"},
        Refusal{"ManifestSourceMissing", {{"m.mtree", "#mtree\n./gone.txt type=file\n"}},
                "--manifest m.mtree --source-dir src", 255,
                "ERROR: The entry \"./gone.txt\" of the manifest \"m.mtree\" names the source \"gone.txt\", which "
                "does not exist"},
        Refusal{"ManifestSourceOutsideTheFolder",
                {{"m.mtree", "#mtree\n./x type=file contents=../m.mtree\n"}},
                "--manifest m.mtree --source-dir src", 255,
                "ERROR: The entry \"./x\" of the manifest \"m.mtree\" names the source \"../m.mtree\", which lies "
                "outside the source folder"},
        Refusal{"ManifestSourceAFolder", {{"m.mtree", "#mtree\n./x type=file contents=src\n"}},
                "--manifest m.mtree", 255,
                "ERROR: The entry \"./x\" of the manifest \"m.mtree\" names the source \"src\", which is not a "
                "regular file"},
        Refusal{"ManifestWithAFolder", {{"m.mtree", "#mtree\n"}}, "--manifest m.mtree --fat-dir src", 236,
                "ERROR: \"--manifest\" cannot be used with \"--fat-dir\" or \"--files\""},
        Refusal{"SourceFolderWithoutManifest", {}, "--fat-dir src --source-dir src", 236,
                "ERROR: \"--source-dir\" names the folder of the files a manifest lists; it needs \"--manifest\""}),
    [](const ::testing::TestParamInfo<Refusal> &info) { return info.param.name; });

// An archive named with --archives-as-files is the file it is.
TEST(ArchivesAsFiles, CopiesTheArchiveItself)
{
    NEEDS_LINUX_ORACLES();
    ScopedTempDir dir;
    const std::string tar = tar_member("inside.txt", '0', "x") + TAR_END;
    ASSERT_TRUE(oracle::write_file(dir.file("t.tar"), tar));
    std::string output;
    ASSERT_EQ(0, sh(dir.path(), fatimage() + " --silent 1 --lfn --size 1M --output o.img --archives-as-files --files t.tar",
                    &output))
        << output;
    ASSERT_TRUE(oracle::mtools_extract(dir.file("o.img"), dir.file("out"), &output)) << output;
    // The list must hold t.tar alone; had the archive been unpacked, inside.txt would stand here
    // in its place.
    EXPECT_EQ(fixture::entry_names(dir.file("out")), std::vector<std::string>{"t.tar"});
    EXPECT_TRUE(oracle::read_file(dir.file("out/t.tar")) == oracle::read_file(dir.file("t.tar")));
}

}  // namespace
