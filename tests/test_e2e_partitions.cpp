// Disks of several partitions (--partition), read by programs that know
// nothing of fatimage: sfdisk reads the table (types, starts, sizes, names,
// attributes, the active flag), sgdisk verifies a GPT, each FAT volume is
// checked by fsck.fat and read in place by mtools, each exFAT volume by
// fsck.exfat and the independent reader, and an image file's partition is
// compared with the file byte for byte. Alignment rows read the data region
// and the exFAT FAT and heap from the boot sectors.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "exfat_reader.h"
#include "oracles.h"
#include "platform.h"
#include "tool_fixtures.h"

namespace fs = std::filesystem;

namespace {

// Drives the built program through a shell with `--partition` options and checks the disks it
// writes, or its refusals, with outside tools and byte offsets worked out here. The base fixture
// makes a fresh directory for a test with three source trees and an ext4 image, and removes it
// afterwards. A test names these sources by placeholders, `run` turns them into quoted paths and
// starts the program, and `readTable` parses what sfdisk says of the result. Partition starts and
// sizes are then turned from 512-byte sectors into bytes, which locate the boot sectors, the
// slices cut out for the checkers and the volumes read in place. The parameter tables hold the
// options and expected results, so a new layout or refusal is usually a new row.
constexpr uint64_t MIB = 1048576;
// Type GUIDs are compared as text with sfdisk's output, so they are kept in the upper case it
// prints.
const char ESP_TYPE[] = "C12A7328-F81F-11D2-BA4B-00A0C93EC93B";
const char BASIC_DATA_TYPE[] = "EBD0A0A2-B9E5-4433-87C0-68B6B72699C7";
const char LINUX_TYPE[] = "0FC63DAF-8483-4772-8E79-3D69D8477DE4";
const char ROOT_X86_64_TYPE[] = "4F68BCE3-E8CD-4DB1-96E7-FBCAF984B709";
const char ROOT_ARM64_TYPE[] = "B921B045-1DF0-41C3-AF44-4C6F280D3FAE";

// The low three bytes fit in an int after promotion, but a top byte of 0x80 or more shifted by 24
// would run into its sign bit, so that one is made unsigned first. Bytes 55 AA 00 80 give
// 0x8000AA55. Indexing is unchecked: the caller must have four bytes from `at` on.
uint32_t le32(const std::vector<uint8_t> &b, size_t at)
{
    return static_cast<uint32_t>(b[at] | (b[at + 1] << 8) | (b[at + 2] << 16)) | (static_cast<uint32_t>(b[at + 3]) << 24);
}

uint16_t le16(const std::vector<uint8_t> &b, size_t at)
{
    return static_cast<uint16_t>(b[at] | (b[at + 1] << 8));
}

uint64_t le64(const std::vector<uint8_t> &b, size_t at)
{
    // The high half is widened before the shift, because shifting a 32-bit value by 32 is
    // undefined.
    return le32(b, at) | (static_cast<uint64_t>(le32(b, at + 4)) << 32);
}

// One partition as sfdisk --json prints it.
struct SfdiskPartition {
    // Start and size count 512-byte sectors, and the tests multiply them by 512 to get places in
    // the disk file.
    uint64_t start = 0;
    uint64_t size = 0;
    std::string type;
    std::string uuid;
    std::string name;
    std::string attrs;
    // Stays false when sfdisk prints no such key for the partition.
    bool bootable = false;
};

struct SfdiskTable {
    std::string label;
    std::string id;
    // The last sector a GPT partition may use. It stays 0 when the table prints none, so only a
    // GPT check should rely on it.
    uint64_t lastlba = 0;
    std::vector<SfdiskPartition> partitions;
};

// Returns the first quoted value under the key, or an empty string when there is none, so a
// missing name and an empty one look alike. The key goes into the pattern as it is and must hold
// no regex characters, and a value is taken to hold no escaped quote.
std::string jsonText(const std::string &json, const std::string &key)
{
    std::smatch m;
    if (!std::regex_search(json, m, std::regex("\"" + key + "\":\\s*\"([^\"]*)\"")))
        return std::string();
    return m[1];
}

// Matches bare digits only, not a quoted number. A missing key gives 0, which a caller cannot tell
// from a real zero.
uint64_t jsonNumber(const std::string &json, const std::string &key)
{
    std::smatch m;
    if (!std::regex_search(json, m, std::regex("\"" + key + "\":\\s*(\\d+)")))
        return 0;
    return std::stoull(m[1]);
}

// Partitions are appended to the table, so the caller passes a fresh one. The raw text goes out
// through `json` for failure messages, also when sfdisk fails and the result is false.
bool readTable(const std::string &disk, SfdiskTable *table, std::string *json)
{
    if (oracle::run_command("sfdisk --json " + oracle::shell_quote(disk), json) != 0)
        return false;
    const size_t list = json->find("\"partitions\"");
    // These searches run over the whole text and take the first match, which works because sfdisk
    // prints the table's own keys ahead of the partition list.
    table->label = jsonText(*json, "label");
    table->id = jsonText(*json, "id");
    table->lastlba = jsonNumber(*json, "lastlba");
    // A table without a partition list has still been read: the result is true with no partitions,
    // and the callers check the count.
    if (list == std::string::npos)
        return true;
    const std::string entries = json->substr(list);
    // Matches a brace pair with no braces inside, which is one partition's flat object. The text
    // starts at the list, past the opening brace of the table, so the outer object cannot match. A
    // brace in a partition name would break this.
    const std::regex object("\\{[^{}]*\\}");
    // The iterator keeps a pointer to the regex and iterators into the text, so both must be named
    // variables that outlive the loop and not temporaries.
    for (auto it = std::sregex_iterator(entries.begin(), entries.end(), object); it != std::sregex_iterator(); ++it) {
        const std::string text = it->str();
        SfdiskPartition p;
        p.start = jsonNumber(text, "start");
        p.size = jsonNumber(text, "size");
        p.type = jsonText(text, "type");
        p.uuid = jsonText(text, "uuid");
        p.name = jsonText(text, "name");
        p.attrs = jsonText(text, "attrs");
        // A JSON boolean has no quotes or digits, so neither helper can read it. It is matched as
        // literal text, the one space after the colon included.
        p.bootable = text.find("\"bootable\": true") != std::string::npos;
        table->partitions.push_back(p);
    }
    return true;
}

// What a partition holds: a FAT or exFAT volume of one of the trees, or the
// raw image's bytes.
enum class Holds { Fat, Exfat, Raw };

// Entry i of a case is compared with partition i of the table, so the entries stand in the order
// of the `--partition` options.
struct PartitionExpect {
    const char *type;  // sfdisk's: a GUID on GPT, hex digits on MBR
    Holds holds;
    const char *tree;  // "esp", "a" or "b"; unused for Raw
    // Compared on GPT only, as an MBR has no place for names. The MBR rows leave it empty.
    const char *name;  // GPT name
    bool legacy;       // the legacy-BIOS-bootable attribute, or the MBR active flag
};

struct PartitionsCase {
    // Becomes part of the test's name, so it must be unique in its suite and made of letters,
    // digits and underscores.
    const char *name;
    const char *options;  // {esp} {a} {b} {root} stand for the trees and the raw image
    const char *label;    // sfdisk's: "gpt" or "dos"
    uint64_t align;       // the boundary partitions and aligned volume layouts keep (0: 1 MiB, layouts as always)
    std::vector<PartitionExpect> partitions;
};

// Tests without parameters use this fixture directly, and the parameterized suites derive from it
// to share the sources and helpers.
class Partitions : public ::testing::Test
{
protected:
    void SetUp() override
    {
        NEEDS_LINUX_ORACLES();
        // The chain of `command -v` fails at the first tool that is missing, and the test is then
        // skipped instead of failing on a machine without the tools.
        if (oracle::run_command("command -v sfdisk && command -v sgdisk && command -v mkfs.ext4 && command -v "
                                "fsck.exfat") != 0)
            GTEST_SKIP() << "sfdisk, sgdisk, mkfs.ext4 and fsck.exfat are needed (tools/install-deps.sh)";
        root = oracle::make_temp_dir();
        ASSERT_FALSE(root.empty());
        // The keys serve three times: as the placeholder in the options, as the directory's name
        // under `root`, and as the `tree` of an expectation.
        trees["esp"] = {{"EFI/BOOT/BOOTX64.EFI", fixture::pattern(90000, 1)},
                        {"loader/entries/linux.conf", "title Linux\n"}};
        trees["a"] = {{"system/kernel.img", fixture::pattern(300000, 2)}, {"Long Name Folder/a long file name.txt", "a\n"}};
        // A path that ends in a slash is a directory of its own, here an empty one, which has to
        // survive the trip through the volume although no file needs it.
        trees["b"] = {{"data.bin", fixture::pattern(70000, 3)}, {"empty/"}};
        for (const auto &tree : trees)
            fixture::make_tree(root + "/" + tree.first, tree.second);
        // A root file system made by another tool: the partition holds its
        // bytes as they are.
        fixture::make_tree(root + "/rootfs", {{"etc/hostname", "board\n"}, {"usr/bin/tool", fixture::pattern(50000, 4)}});
        std::string output;
        // -F lets mkfs.ext4 work on a plain file, and -d fills the file system from the directory
        // without mounting it. Other rows count on the 8 MiB: `size=12M` leaves 4 MiB of zeros
        // behind the image, and `size=4M` is too small for it.
        ASSERT_EQ(0, oracle::run_command("mkfs.ext4 -q -F -d " + oracle::shell_quote(root + "/rootfs") + " " +
                                             oracle::shell_quote(rootImage()) + " 8M",
                                         &output))
            << output;
    }
    void TearDown() override
    {
        // TearDown runs even when SetUp has skipped before a directory was made, and `root` is
        // then still empty.
        if (!root.empty())
            fs::remove_all(root);
    }
    std::string rootImage() const { return root + "/root.img"; }
    // The paths are quoted because the result goes to a shell. Only the placeholder is quoted, so
    // in `{a}/missing.img` the shell joins the quoted path and the bare rest into one word. Text
    // without placeholders passes through as it is.
    std::string expand(const std::string &options) const
    {
        std::string text = fixture::replace_all(options, "{root}", oracle::shell_quote(rootImage()));
        for (const char *tree : {"esp", "a", "b"})
            text = fixture::replace_all(text, std::string("{") + tree + "}", oracle::shell_quote(root + "/" + tree));
        return text;
    }
    // Returns the exit status, with standard output and error together in `text`. The options
    // reach a shell unquoted, so a pattern such as `*.bin=r` needs its own quotes. A fixed build
    // time makes runs repeatable unless a test passes another, and input from /dev/null keeps the
    // program from waiting on a terminal.
    int run(const std::string &options, const std::string &output, std::string *text,
            const std::string &epoch = "1700000000")
    {
        return oracle::run_command("LC_ALL=C.UTF-8 SOURCE_DATE_EPOCH=" + epoch + " " FATIMAGE_BINARY " --silent 1 " +
                                       expand(options) + " --output " + oracle::shell_quote(output) + " </dev/null 2>&1",
                                   text);
    }
    // The bytes of the disk from `first` on, `bytes` of them, as a file.
    std::string slice(const std::string &disk, uint64_t first, uint64_t bytes, const std::string &name)
    {
        const std::string copy = root + "/" + name;
        // The two iflag values make dd read skip and count as bytes while it still copies in
        // blocks of 1 MiB. Without them `skip=1048576` would mean that many blocks, far past the
        // end of the disk.
        const std::string command = "dd status=none iflag=skip_bytes,count_bytes if=" + oracle::shell_quote(disk) +
                                    " of=" + oracle::shell_quote(copy) + " bs=1M skip=" + std::to_string(first) +
                                    " count=" + std::to_string(bytes);
        // A failed copy gives an empty path, so the check that follows has no file to pass on.
        return oracle::run_command(command) == 0 ? copy : std::string();
    }
    // The FAT volume at byte `at` of the disk holds the tree: mtools reads
    // it in place.
    void expectFatTree(const std::string &disk, uint64_t at, const std::string &tree)
    {
        // The offset is part of the directory's name, so the trees of two partitions of one disk
        // are not mixed together.
        const std::string out = root + "/extracted-" + std::to_string(at);
        fs::create_directories(out);
        std::string report;
        // `disk@@offset` is how mtools addresses a file system that starts inside a file. -s
        // copies the whole tree, -n overwrites without asking, which would stall a test, and -m
        // keeps the modification times.
        ASSERT_EQ(0, oracle::run_command("MTOOLS_SKIP_CHECK=1 LC_ALL=C.UTF-8 mcopy -s -n -m -i " +
                                             oracle::shell_quote(disk + "@@" + std::to_string(at)) + " ::/ " +
                                             oracle::shell_quote(out + "/"),
                                         &report))
            << report;
        EXPECT_TRUE(oracle::trees_equal(root + "/" + tree, out, &report)) << report;
    }
    // Builds the map the exFAT reader returns: absolute paths with a file's bytes or `<dir>` as
    // the value. The trees list mainly files, so the directories above them have to be added here.
    std::map<std::string, std::string> expectedExfatTree(const std::string &tree) const
    {
        std::map<std::string, std::string> expected;
        // `at` is needed in a const method, and it throws for an unknown tree name where `[]`
        // would add an empty tree.
        for (const fixture::Node &node : trees.at(tree)) {
            std::string path = "/" + node.path;
            const bool directory = path.back() == '/';
            if (directory)
                path.pop_back();
            expected[path] = directory ? "<dir>" : node.content;
            // Starts at index 1 to pass over the leading slash, then adds a directory at each
            // further one. `/EFI/BOOT/BOOTX64.EFI` has slashes at 4 and 9, which gives `/EFI` and
            // `/EFI/BOOT`. Files that share a directory set the same key again, which does no
            // harm.
            for (size_t slash = path.find('/', 1); slash != std::string::npos; slash = path.find('/', slash + 1))
                expected[path.substr(0, slash)] = "<dir>";
        }
        return expected;
    }

    // The temporary directory of this test. It is empty until SetUp has made it.
    std::string root;
    std::map<std::string, std::vector<fixture::Node>> trees;
};

class PartitionedDisks : public Partitions, public ::testing::WithParamInterface<PartitionsCase>
{
};

// Checks the table as a whole first, then walks the partitions in disk order. Each one passes the
// checks common to all kinds, and then takes one of three ways: raw image, exFAT or FAT.
TEST_P(PartitionedDisks, PartitionersAndReadersAgree)
{
    const PartitionsCase &c = GetParam();
    const std::string disk = root + "/disk.img";
    std::string output;
    ASSERT_EQ(0, run(c.options, disk, &output)) << output;
    EXPECT_NE(std::string::npos, output.find("Successfully generated a disk of")) << output;

    SfdiskTable table;
    std::string json;
    ASSERT_TRUE(readTable(disk, &table, &json)) << json;
    EXPECT_EQ(c.label, table.label) << json;
    // The loop indexes both lists by the same i, so a different count has to end the test here.
    ASSERT_EQ(c.partitions.size(), table.partitions.size()) << json;
    const bool gpt = std::string(c.label) == "gpt";
    if (gpt) {
        std::string report;
        EXPECT_EQ(0, oracle::run_command("sgdisk -v " + oracle::shell_quote(disk), &report)) << report;
        EXPECT_NE(std::string::npos, report.find("No problems found")) << report;
    }
    // Partitions never use a boundary below 1 MiB: an align of 0 or 65536 gives 1 MiB, and 4 MiB
    // gives 4 MiB. The volume layouts further down are checked against `c.align` itself.
    const uint64_t boundary = c.align > MIB ? c.align : MIB;
    const std::vector<uint8_t> bytes = oracle::read_file(disk);
    // An insert that finds the GUID already present fails, which is how a repeat shows.
    std::set<std::string> uuids;
    // The byte after the previous partition. It starts at 0, so the first partition has nothing to
    // overlap.
    uint64_t end = 0;
    for (size_t i = 0; i < c.partitions.size(); ++i) {
        SCOPED_TRACE("partition " + std::to_string(i + 1));
        const PartitionExpect &e = c.partitions[i];
        const SfdiskPartition &p = table.partitions[i];
        EXPECT_EQ(e.type, p.type) << json;
        const uint64_t first = p.start * 512;
        // In disk order, each on the boundary, without overlap.
        EXPECT_EQ(0u, first % boundary);
        EXPECT_EQ(0u, p.size * 512 % boundary);
        EXPECT_GE(first, end);
        end = first + p.size * 512;
        // The iterators below are built from `first` and `end` without further checks, so a
        // partition that runs past the file must stop the test.
        ASSERT_LE(end, bytes.size());
        if (gpt) {
            EXPECT_EQ(e.name, p.name) << json;
            EXPECT_EQ(e.legacy, p.attrs.find("LegacyBIOSBootable") != std::string::npos) << json;
            EXPECT_TRUE(uuids.insert(p.uuid).second) << "a partition GUID repeats: " << p.uuid;
        } else {
            EXPECT_EQ(e.legacy, p.bootable) << json;
        }
        std::string report;
        if (e.holds == Holds::Raw) {
            const std::vector<uint8_t> image = oracle::read_file(rootImage());
            // Guards the zero check below, whose range would run backwards if the image were
            // larger than the partition. In the row with `size=12M` that range is the last 4 MiB.
            ASSERT_GE(p.size * 512, image.size());
            EXPECT_TRUE(std::equal(image.begin(), image.end(), bytes.begin() + static_cast<long>(first)));
            EXPECT_TRUE(std::all_of(bytes.begin() + static_cast<long>(first + image.size()),
                                    bytes.begin() + static_cast<long>(end), [](uint8_t b) { return b == 0; }))
                << "the rest of the partition is zeros";
            // The copy has exactly the image's length. With the zeros of the partition behind it
            // cmp would report a difference in length.
            const std::string copy = slice(disk, first, image.size(), "raw" + std::to_string(i));
            EXPECT_EQ(0, oracle::run_command("cmp " + oracle::shell_quote(copy) + " " + oracle::shell_quote(rootImage()),
                                             &report))
                << report;
            // An image partition holds no volume built here, so the boot sector checks do not
            // apply.
            continue;
        }
        const std::vector<uint8_t> boot(bytes.begin() + static_cast<long>(first),
                                        bytes.begin() + static_cast<long>(first + 512));
        // The signature is the bytes 55 AA, which read as a little-endian number give 0xAA55.
        EXPECT_EQ(0xAA55, le16(boot, 510));
        if (e.holds == Holds::Exfat) {
            // exFAT stores its own place on the disk at byte 64, in sectors. Comparing it with
            // sfdisk's start works as long as the volume's sectors have 512 bytes.
            EXPECT_EQ(p.start, le64(boot, 64)) << "the partition offset";
            // Byte 108 holds the sector size as a power of two: 9 gives 512 bytes. The length at
            // 72 and the offsets at 80 and 88 count these sectors.
            const uint64_t sector = uint64_t{1} << boot[108];
            const uint64_t volume = le64(boot, 72) * sector;
            EXPECT_LE(volume, p.size * 512);
            if (c.align != 0) {
                // With an align of 4 MiB the FAT must start 2 MiB past a boundary, with 64 KiB it
                // must be 32768 bytes past one. Offsets count from the start of the volume, which
                // is on the boundary when that is 1 MiB or more, and on a multiple of it when it
                // is smaller.
                EXPECT_EQ(c.align / 2, le32(boot, 80) * sector % c.align) << "the FAT, half way into a boundary";
                EXPECT_EQ(0u, le32(boot, 88) * sector % c.align) << "the cluster heap";
            }
            // Only the volume's own length is cut out, as it may be shorter than its partition.
            const std::string copy = slice(disk, first, volume, "exfat" + std::to_string(i));
            EXPECT_TRUE(oracle::fsck_exfat(copy, &report)) << report;
            EXPECT_EQ(expectedExfatTree(e.tree), oracle::RawExfat::from_file(copy).tree());
            continue;
        }
        // A FAT volume records the sectors in front of it at byte 28. In a partition that is the
        // partition's start.
        EXPECT_EQ(p.start, le32(boot, 28)) << "hidden sectors";
        const uint64_t sector = le16(boot, 11);
        // The 16-bit count at 19 is zero when the volume is too large for it or is FAT32, and the
        // 32-bit count at 32 then holds the number.
        const uint64_t volume = (le16(boot, 19) ? le16(boot, 19) : le32(boot, 32)) * sector;
        EXPECT_LE(volume, p.size * 512);
        if (c.align != 0) {
            // FAT32 leaves the 16-bit FAT size at 22 zero and keeps its size at 36.
            const uint32_t fatSize = le16(boot, 22) ? le16(boot, 22) : le32(boot, 36);
            // The data region follows the reserved sectors, the FATs and the fixed root directory
            // of 32-byte entries, which FAT32 does not have. With 4 reserved sectors, 2 FATs of 46
            // and 512 root entries it starts at (4 + 92) * 512 + 16384 = 65536, on a 64 KiB
            // boundary.
            const uint64_t data = (le16(boot, 14) + uint64_t{boot[16]} * fatSize) * sector + le16(boot, 17) * 32u;
            EXPECT_EQ(0u, data % c.align) << "the data region";
        }
        const std::string copy = slice(disk, first, volume, "fat" + std::to_string(i));
        EXPECT_TRUE(oracle::fsck_fat(copy, &report)) << report;
        // fsck.fat gets the cut-out copy, while mtools reads the volume at its place on the disk,
        // so the offset is tested too.
        expectFatTree(disk, first, e.tree);
    }
}

// Without `--partition-table` the disk is a GPT. An ESP given no name is expected to be called
// "EFI System Partition", while a data partition without one has an empty name. MBR types are
// written as sfdisk prints them, without 0x or a leading zero: the given `0x0b` comes back as `b`.
INSTANTIATE_TEST_SUITE_P(
    E2E, PartitionedDisks,
    ::testing::Values(
        PartitionsCase{"GptEspAndData",
                       "--lfn --partition type=esp,fat-dir={esp},fs=FAT32 --partition fat-dir={a},label=DATA,name=data",
                       "gpt",
                       0,
                       {{ESP_TYPE, Holds::Fat, "esp", "EFI System Partition", false},
                        {BASIC_DATA_TYPE, Holds::Fat, "a", "data", false}}},
        PartitionsCase{"GptEspAndRootImage",
                       "--lfn --partition type=esp,fat-dir={esp} --partition type=root-x86-64,image={root},name=root",
                       "gpt",
                       0,
                       {{ESP_TYPE, Holds::Fat, "esp", "EFI System Partition", false},
                        {ROOT_X86_64_TYPE, Holds::Raw, "", "root", false}}},
        // A/B: two data partitions of the same contents behind the ESP.
        PartitionsCase{"GptEspAndTwoSystems",
                       "--lfn --partition type=esp,fat-dir={esp},legacy-boot "
                       "--partition fat-dir={a},fs=exFAT,label=SYSTEM_A,name=system-a "
                       "--partition fat-dir={a},fs=exFAT,label=SYSTEM_B,name=system-b",
                       "gpt",
                       0,
                       {{ESP_TYPE, Holds::Fat, "esp", "EFI System Partition", true},
                        {BASIC_DATA_TYPE, Holds::Exfat, "a", "system-a", false},
                        {BASIC_DATA_TYPE, Holds::Exfat, "a", "system-b", false}}},
        PartitionsCase{"GptTypesByGuidAndName",
                       "--lfn --partition fat-dir={b},type=0FC63DAF-8483-4772-8E79-3D69D8477DE4 "
                       "--partition type=root-arm64,image={root},size=12M,name=root "
                       "--partition fat-dir={a},name=,label=STUFF",
                       "gpt",
                       0,
                       {{LINUX_TYPE, Holds::Fat, "b", "", false},
                        {ROOT_ARM64_TYPE, Holds::Raw, "", "root", false},
                        {BASIC_DATA_TYPE, Holds::Fat, "a", "", false}}},
        PartitionsCase{"MbrEspAndData",
                       "--lfn --partition-table mbr --partition type=esp,fat-dir={esp},legacy-boot "
                       "--partition fat-dir={a},fs=FAT16,size=20M",
                       "dos",
                       0,
                       {{"ef", Holds::Fat, "esp", "", true}, {"6", Holds::Fat, "a", "", false}}},
        PartitionsCase{"MbrFatExfatAndLinux",
                       "--lfn --partition-table mbr --partition fat-dir={a},fs=FAT32 "
                       "--partition fat-dir={b},fs=exFAT,legacy-boot --partition type=0x83,image={root}",
                       "dos",
                       0,
                       {{"c", Holds::Fat, "a", "", false}, {"7", Holds::Exfat, "b", "", true},
                        {"83", Holds::Raw, "", "", false}}},
        PartitionsCase{"MbrTypeGivenInHex",
                       "--lfn --partition-table mbr --partition type=0x0b,fat-dir={a},fs=FAT32 "
                       "--partition type=linux,image={root}",
                       "dos",
                       0,
                       {{"b", Holds::Fat, "a", "", false}, {"83", Holds::Raw, "", "", false}}},
        // Card layouts: partitions on 4 MiB boundaries, every volume's data
        // region (exFAT: its heap) on one, the exFAT FAT half way into one.
        PartitionsCase{"GptAlignedTo4MiB",
                       "--lfn --align 4M --partition type=esp,fat-dir={esp},fs=FAT32 "
                       "--partition fat-dir={a},fs=exFAT --partition fat-dir={b},fs=FAT16 "
                       "--partition type=linux,image={root}",
                       "gpt",
                       4 * MIB,
                       {{ESP_TYPE, Holds::Fat, "esp", "EFI System Partition", false},
                        {BASIC_DATA_TYPE, Holds::Exfat, "a", "", false},
                        {BASIC_DATA_TYPE, Holds::Fat, "b", "", false},
                        {LINUX_TYPE, Holds::Raw, "", "", false}}},
        PartitionsCase{"MbrAlignedTo4MiB",
                       "--lfn --align 4M --partition-table mbr --partition fat-dir={a},fs=exFAT,size=64M "
                       "--partition fat-dir={b},fs=FAT32,legacy-boot",
                       "dos",
                       4 * MIB,
                       {{"7", Holds::Exfat, "a", "", false}, {"c", Holds::Fat, "b", "", true}}},
        // A small boundary keeps the partitions at 1 MiB and aligns the layouts.
        PartitionsCase{"GptAlignedTo64KiB",
                       "--lfn --align 64K --partition fat-dir={a},fs=FAT16 --partition fat-dir={b},fs=exFAT",
                       "gpt",
                       65536,
                       {{BASIC_DATA_TYPE, Holds::Fat, "a", "", false},
                        {BASIC_DATA_TYPE, Holds::Exfat, "b", "", false}}}),
    [](const ::testing::TestParamInfo<PartitionsCase> &info) { return std::string(info.param.name); });

// The same sources and time give the same disk; partitions of the same
// contents still get their own GUIDs and volume serials, and another time
// another disk GUID.
TEST_F(Partitions, IdentifiersAreReproducibleAndApart)
{
    // The first two partitions have the same tree and label, so only their place on the disk can
    // make their identifiers differ.
    const std::string options = "--partition fat-dir={a},label=A --partition fat-dir={a},label=A --partition "
                                "type=linux,image={root}";
    std::string output;
    ASSERT_EQ(0, run(options, root + "/one.img", &output)) << output;
    ASSERT_EQ(0, run(options, root + "/two.img", &output)) << output;
    // One second later, with nothing else changed.
    ASSERT_EQ(0, run(options, root + "/later.img", &output, "1700000001")) << output;
    // Compared inside EXPECT_TRUE because EXPECT_EQ would try to print two whole disks when they
    // differ. The same is done for the other large files.
    EXPECT_TRUE(oracle::read_file(root + "/one.img") == oracle::read_file(root + "/two.img"));
    SfdiskTable one, later;
    std::string json;
    ASSERT_TRUE(readTable(root + "/one.img", &one, &json)) << json;
    ASSERT_TRUE(readTable(root + "/later.img", &later, &json)) << json;
    ASSERT_EQ(3u, one.partitions.size());
    EXPECT_NE(one.id, later.id);
    // A version 4 GUID has a 4 at the head of its third group and 8, 9, A or B at the head of its
    // fourth. Only upper case matches, as sfdisk prints it.
    const std::regex version4("[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}");
    EXPECT_TRUE(std::regex_match(one.id, version4)) << one.id;
    for (const SfdiskPartition &p : one.partitions)
        EXPECT_TRUE(std::regex_match(p.uuid, version4)) << p.uuid;
    EXPECT_NE(one.partitions[0].uuid, one.partitions[1].uuid);
    const std::vector<uint8_t> bytes = oracle::read_file(root + "/one.img");
    const uint64_t a = one.partitions[0].start * 512;
    const uint64_t b = one.partitions[1].start * 512;
    // FAT12/16 keep the serial at 39, FAT32 at 67.
    const size_t serial = le16(bytes, a + 22) != 0 ? 39 : 67;
    // One field offset serves both volumes because the same tree and options give them the same
    // kind of FAT. The serial is read from the whole disk, at the partition's first byte plus that
    // offset.
    EXPECT_NE(le32(bytes, a + serial), le32(bytes, b + serial));
    // An image partition takes the build time too, also as the first.
    const std::string imageFirst = "--partition type=linux,image={root} --partition fat-dir={b}";
    ASSERT_EQ(0, run(imageFirst, root + "/image-first.img", &output)) << output;
    ASSERT_EQ(0, run(imageFirst, root + "/image-first-later.img", &output, "1700000001")) << output;
    SfdiskTable first, firstLater;
    ASSERT_TRUE(readTable(root + "/image-first.img", &first, &json)) << json;
    ASSERT_TRUE(readTable(root + "/image-first-later.img", &firstLater, &json)) << json;
    ASSERT_EQ(2u, first.partitions.size());
    ASSERT_EQ(2u, firstLater.partitions.size());
    EXPECT_NE(first.partitions[0].uuid, firstLater.partitions[0].uuid);
    // An image of other bytes, the same size, is another partition.
    std::vector<uint8_t> image = oracle::read_file(rootImage());
    // One flipped bit in the middle keeps the size. The write below replaces the image that
    // `{root}` stands for, so the runs that need the original bytes have to come before it.
    image[image.size() / 2] ^= 1;
    ASSERT_TRUE(oracle::write_file(rootImage(), image));
    ASSERT_EQ(0, run(options, root + "/changed.img", &output)) << output;
    SfdiskTable changed;
    ASSERT_TRUE(readTable(root + "/changed.img", &changed, &json)) << json;
    ASSERT_EQ(3u, changed.partitions.size());
    // The first partition's source and build time are unchanged, so it keeps its GUID. The image
    // partition gets a new one, and so does the disk, whose GUID therefore depends on what its
    // partitions hold as well as on the time.
    EXPECT_EQ(one.partitions[0].uuid, changed.partitions[0].uuid);
    EXPECT_NE(one.partitions[2].uuid, changed.partitions[2].uuid);
    EXPECT_NE(one.id, changed.id);
    // Given GUIDs are kept as given.
    ASSERT_EQ(0, run("--disk-guid 11111111-2222-4333-8444-555555555555 --partition "
                     "fat-dir={a},guid=AAAAAAAA-BBBB-4CCC-8DDD-EEEEEEEEEEEE --partition fat-dir={b}",
                     root + "/given.img", &output))
        << output;
    SfdiskTable given;
    ASSERT_TRUE(readTable(root + "/given.img", &given, &json)) << json;
    EXPECT_EQ("11111111-2222-4333-8444-555555555555", given.id);
    ASSERT_EQ(2u, given.partitions.size());
    EXPECT_EQ("AAAAAAAA-BBBB-4CCC-8DDD-EEEEEEEEEEEE", given.partitions[0].uuid);
    // A GUID given for one partition does not take away the derived one of its neighbour.
    EXPECT_TRUE(std::regex_match(given.partitions[1].uuid, version4)) << given.partitions[1].uuid;
}

// A disk of a given size: its last partition fills it, the GPT's backup
// in its last sectors; an image partition of size=fill is zeros after the
// image.
struct FillCase {
    const char *name;
    const char *options;
    // Spelled as the option takes it, "gpt" or "mbr", where sfdisk's label for the latter would be
    // "dos".
    const char *table;
    // Bytes, passed on to `--size`. It need not be a whole number of sectors.
    uint64_t disk;
};

class FilledDisks : public Partitions, public ::testing::WithParamInterface<FillCase>
{
};

TEST_P(FilledDisks, LastPartitionRunsToTheEnd)
{
    const FillCase &c = GetParam();
    const std::string disk = root + "/disk.img";
    std::string output;
    ASSERT_EQ(0, run(std::string("--partition-table ") + c.table + " --size " + std::to_string(c.disk) + " " + c.options,
                     disk, &output))
        << output;
    // Whole sectors of it.
    const uint64_t sectors = c.disk / 512;
    // A part of a sector at the end is dropped: 50 MiB + 12345 bytes makes 102424 sectors, and the
    // last 57 bytes are left out of the file.
    ASSERT_EQ(sectors * 512, fs::file_size(disk));
    SfdiskTable table;
    std::string json;
    ASSERT_TRUE(readTable(disk, &table, &json)) << json;
    ASSERT_FALSE(table.partitions.empty()) << json;
    const SfdiskPartition &last = table.partitions.back();
    // A GPT's backup takes 33 sectors at the end, 32 of entries and one header. An 80 MiB disk has
    // 163840 sectors, less 33 is 163807, and rounded down to a multiple of 2048 the partition ends
    // at 161792. An MBR has no backup, so on a 40 MiB disk it ends at 81920, the very end.
    const uint64_t tail = std::string(c.table) == "gpt" ? 33 : 0;
    // The last whole MiB before the backup.
    EXPECT_EQ((sectors - tail) / 2048 * 2048, last.start + last.size) << json;
    if (std::string(c.table) == "gpt") {
        std::string report;
        EXPECT_EQ(0, oracle::run_command("sgdisk -v " + oracle::shell_quote(disk), &report)) << report;
        EXPECT_NE(std::string::npos, report.find("No problems found")) << report;
    }
    const std::vector<uint8_t> bytes = oracle::read_file(disk);
    const std::vector<uint8_t> boot(bytes.begin() + static_cast<long>(last.start * 512),
                                    bytes.begin() + static_cast<long>(last.start * 512 + 512));
    // Tells a volume from a raw image: ext4 leaves its first 1024 bytes alone, so the image row
    // has no signature here and is done after the table checks. Byte 3 begins the volume's OEM
    // name, and the E of EXFAT picks the exFAT length field and checker.
    if (boot[510] == 0x55 && boot[511] == 0xAA) {
        // A volume that fills its partition.
        const uint64_t volume = boot[3] == 'E' ? le64(boot, 72) : (le16(boot, 19) ? le16(boot, 19) : le32(boot, 32));
        // Both sides are sector counts and are compared without conversion, which takes 512-byte
        // sectors in the volume.
        EXPECT_EQ(last.size, volume);
        std::string report;
        const std::string copy = slice(disk, last.start * 512, last.size * 512, "last");
        EXPECT_TRUE(boot[3] == 'E' ? oracle::fsck_exfat(copy, &report) : oracle::fsck_fat(copy, &report)) << report;
    }
}

// The exFAT row has a size that is no multiple of a sector. The image row puts the 8 MiB image
// into a partition that must grow well beyond it.
INSTANTIATE_TEST_SUITE_P(
    E2E, FilledDisks,
    ::testing::Values(FillCase{"GptFat32", "--partition type=esp,fat-dir={esp} --partition fat-dir={a},size=fill",
                               "gpt", 80 * MIB},
                      FillCase{"GptExfatOddSize", "--partition fat-dir={a},fs=exFAT,size=fill", "gpt",
                               50 * MIB + 12345},
                      FillCase{"MbrFat16", "--partition fat-dir={b} --partition fat-dir={a},fs=FAT16,sectors-per-cluster=4,size=fill",
                               "mbr", 40 * MIB},
                      FillCase{"GptImage", "--partition fat-dir={b} --partition type=linux,image={root},size=fill",
                               "gpt", 30 * MIB}),
    [](const ::testing::TestParamInfo<FillCase> &info) { return std::string(info.param.name); });

// The boot code's bytes go into the MBR (a GPT's protective one too) and
// nothing else of it changes: the table and signature stay the disk's.
struct BootCodeCase {
    const char *name;
    const char *options;
    size_t file_bytes;  // 440: the code alone; 512: a whole MBR
};

class BootCode : public Partitions, public ::testing::WithParamInterface<BootCodeCase>
{
};

// Makes the same disk with and without boot code, then puts the plain disk's first 440 bytes over
// the coded one's. After that any remaining difference is a byte the option should not have
// touched.
TEST_P(BootCode, FillsTheCodeAreaOnly)
{
    const BootCodeCase &c = GetParam();
    std::vector<uint8_t> code(c.file_bytes);
    // Steps of 7 run through all 256 values before repeating, so misplaced code does not match. In
    // a 512-byte file the last two bytes come out as F3 FA, not 55 AA: copying the file whole
    // would spoil the signature and show in the comparison.
    for (size_t i = 0; i < code.size(); ++i)
        code[i] = static_cast<uint8_t>(i * 7 + 1);
    const std::string file = root + "/boot.bin";
    ASSERT_TRUE(oracle::write_file(file, code));
    std::string output;
    ASSERT_EQ(0, run(c.options, root + "/plain.img", &output)) << output;
    ASSERT_EQ(0, run(std::string(c.options) + " --mbr-boot-code " + oracle::shell_quote(file), root + "/coded.img",
                     &output))
        << output;
    const std::vector<uint8_t> plain = oracle::read_file(root + "/plain.img");
    std::vector<uint8_t> coded = oracle::read_file(root + "/coded.img");
    ASSERT_EQ(plain.size(), coded.size());
    // The first 440 bytes are the code area. The disk signature, the four table entries and the
    // boot signature come after it.
    EXPECT_TRUE(std::equal(code.begin(), code.begin() + 440, coded.begin()));
    std::copy(plain.begin(), plain.begin() + 440, coded.begin());
    EXPECT_TRUE(plain == coded) << "only the code area differs";
    std::string report;
    EXPECT_EQ(0, oracle::run_command("sfdisk --json " + oracle::shell_quote(root + "/coded.img"), &report)) << report;
}

// The 512-byte rows expect the same result as the 440-byte ones, so the rest of such a file must
// be ignored. The last two rows take the `--fat-dir` way to a disk of one volume instead of
// `--partition`.
INSTANTIATE_TEST_SUITE_P(
    E2E, BootCode,
    ::testing::Values(BootCodeCase{"MbrPartitions", "--partition-table mbr --partition fat-dir={a},legacy-boot", 440},
                      BootCodeCase{"MbrPartitionsWholeMbrFile",
                                   "--partition-table mbr --partition fat-dir={a},legacy-boot", 512},
                      BootCodeCase{"GptProtectiveMbr", "--partition fat-dir={a},legacy-boot --partition fat-dir={b}", 440},
                      BootCodeCase{"OneVolumeMbr", "--partition-table mbr --fat-dir {a}", 440},
                      BootCodeCase{"OneVolumeGpt", "--partition-table gpt --fat-dir {a}", 512}),
    [](const ::testing::TestParamInfo<BootCodeCase> &info) { return std::string(info.param.name); });

// A one-volume disk aligned beyond 1 MiB starts its partition on the
// boundary, as a disk of partitions does.
TEST_F(Partitions, OneVolumeDiskStartsOnItsBoundary)
{
    std::string output;
    ASSERT_EQ(0, run("--type FAT32 --align 4M --partition-table gpt --esp --fat-dir {esp}", root + "/disk.img", &output))
        << output;
    EXPECT_NE(std::string::npos, output.find("Successfully generated FAT file system data.")) << output;
    SfdiskTable table;
    std::string json;
    ASSERT_TRUE(readTable(root + "/disk.img", &table, &json)) << json;
    ASSERT_EQ(1u, table.partitions.size()) << json;
    // 4 MiB / 512 is sector 8192, where the default boundary would give 2048.
    EXPECT_EQ(4 * MIB / 512, table.partitions[0].start);
    EXPECT_EQ(ESP_TYPE, table.partitions[0].type);
    EXPECT_EQ("EFI System Partition", table.partitions[0].name);
    expectFatTree(root + "/disk.img", 4 * MIB, "esp");
}

// The options of every volume reach each partition's: an attribute rule
// that matches in one partition only is no mistake, one that matches in none
// is named once.
TEST_F(Partitions, AttributeRulesApplyToEveryPartition)
{
    std::string output;
    // Only tree b has a .bin file. The inner quotes keep the shell from expanding the star before
    // the program sees the rule.
    ASSERT_EQ(0, run("--lfn --attributes '*.bin=r' --attributes 'nowhere.txt=h' --partition fat-dir={a} "
                     "--partition fat-dir={b}",
                     root + "/disk.img", &output))
        << output;
    EXPECT_EQ(std::string::npos, output.find("\"*.bin=r\" matches nothing")) << output;
    const std::string nowhere = "WARNING: The attribute rule \"nowhere.txt=h\" matches nothing on the disk.";
    ASSERT_NE(std::string::npos, output.find(nowhere)) << output;
    // The first and last places of the text are the same only if it occurs once, so a warning
    // repeated for the second partition fails here.
    EXPECT_EQ(output.find(nowhere), output.rfind(nowhere)) << output;
    SfdiskTable table;
    std::string json;
    ASSERT_TRUE(readTable(root + "/disk.img", &table, &json)) << json;
    ASSERT_EQ(2u, table.partitions.size());
    std::string attributes;
    // Reads the attribute from the second partition, where the rule has its match, by giving
    // mtools that partition's byte offset.
    ASSERT_EQ(0, oracle::run_command("MTOOLS_SKIP_CHECK=1 mattrib -i " +
                                         oracle::shell_quote(root + "/disk.img@@" +
                                                             std::to_string(table.partitions[1].start * 512)) +
                                         " ::/data.bin",
                                     &attributes))
        << attributes;
    EXPECT_NE(std::string::npos, attributes.find("R")) << attributes;
}

// A disk whose partition would be made from the output itself is refused,
// and the file is left as it was.
TEST_F(Partitions, OutputThatIsAPartitionsSourceIsRefused)
{
    const std::string image = root + "/image.bin";
    ASSERT_TRUE(oracle::write_file(image, std::string(4096, 'i')));
    std::string output;
    // The same path is both the image and the output, so starting to write before the check would
    // destroy the source.
    EXPECT_NE(0, run("--partition type=linux,image=" + oracle::shell_quote(image), image, &output));
    EXPECT_NE(std::string::npos, output.find("is also a source file")) << output;
    EXPECT_TRUE(oracle::read_file(image) == std::vector<uint8_t>(4096, 'i'));
}

// A device is the whole disk: its table describes all of it, a fill
// partition runs to its end, and a disk size of another is refused.
TEST_F(Partitions, DeviceIsTheWholeDisk)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "loop devices need root";
    const std::string backing = root + "/device.bin";
    ASSERT_TRUE(oracle::write_file(backing, std::string()));
    // Growing an empty file gives 64 MiB of zeros without writing them.
    fs::resize_file(backing, 64 * MIB);
    std::string attached;
    if (oracle::run_command("losetup -f --show " + oracle::shell_quote(backing) + " 2>/dev/null", &attached) != 0)
        GTEST_SKIP() << "no loop device to be had";
    // losetup prints the name of the device it chose, and the newline after it must not become
    // part of the path.
    const std::string device = attached.substr(0, attached.find('\n'));
    // A failed ASSERT returns from the test at once, so the device is detached by a destructor.
    // That also happens before TearDown removes the backing file.
    struct Detach {
        std::string device;
        ~Detach() { oracle::run_command("losetup -d " + oracle::shell_quote(device)); }
    } detach{device};
    // 64 MiB is 131072 sectors. On GPT 33 go to the backup, and 131039 rounds down to 129024; on
    // MBR the partition reaches 131072.
    const struct {
        const char *table;
        uint64_t end;  // sectors: where the fill partition ends
    } rows[] = {{"gpt", (64 * MIB / 512 - 33) / 2048 * 2048}, {"mbr", 64 * MIB / 512}};
    // The rows use one device in turn, so the MBR disk is written over the GPT one. The different
    // end then also shows that the old table is no longer the one read.
    for (const auto &row : rows) {
        SCOPED_TRACE(row.table);
        std::string output;
        ASSERT_EQ(0, run(std::string("--partition-table ") + row.table +
                             " --partition type=esp,fat-dir={esp} --partition fat-dir={a},fs=FAT32,size=fill",
                         device, &output))
            << output;
        SfdiskTable table;
        std::string json;
        ASSERT_TRUE(readTable(device, &table, &json)) << json;
        ASSERT_EQ(2u, table.partitions.size()) << json;
        EXPECT_EQ(row.end, table.partitions[1].start + table.partitions[1].size) << json;
        if (std::string(row.table) == "gpt") {
            // The backup fills sectors 131039 to 131071, so the last usable one is 131038. A table
            // made for a smaller disk would give a lower number.
            EXPECT_EQ(64 * MIB / 512 - 34, table.lastlba) << json;
            std::string report;
            oracle::run_command("sgdisk -v " + oracle::shell_quote(device), &report);
            EXPECT_NE(std::string::npos, report.find("No problems found")) << report;
        }
        expectFatTree(backing, table.partitions[1].start * 512, "a");
    }
    std::string output;
    // 32 MiB is half of the device. The size has to agree with it, because a device cannot be cut
    // to length as a file can.
    EXPECT_NE(0, run("--size 32M --partition fat-dir={a}", device, &output));
    EXPECT_NE(std::string::npos, output.find("is a device, which is the whole disk")) << output;
}

// What a disk of partitions cannot be is refused with its reason, and no
// output is left.
struct RefusalCase {
    const char *name;
    const char *options;
    // A part of the message is enough, so a row can leave out paths that change with the temporary
    // directory.
    const char *message;
};

class PartitionRefusals : public Partitions, public ::testing::WithParamInterface<RefusalCase>
{
};

TEST_P(PartitionRefusals, NameTheirReason)
{
    const RefusalCase &c = GetParam();
    // 300 bytes is neither 440 nor 512, so this file is refused for its size. The other has a
    // valid size, which leaves the missing table as the reason in the row that uses it.
    ASSERT_TRUE(oracle::write_file(root + "/short.bin", std::string(300, 'c')));
    ASSERT_TRUE(oracle::write_file(root + "/code.bin", std::string(440, 'c')));
    // These two placeholders belong to this test alone. They are replaced here, before `run` fills
    // in the common ones, which would leave them as they are.
    std::string options = fixture::replace_all(c.options, "{short}", oracle::shell_quote(root + "/short.bin"));
    options = fixture::replace_all(options, "{code}", oracle::shell_quote(root + "/code.bin"));
    std::string output;
    EXPECT_NE(0, run(options, root + "/disk.img", &output));
    EXPECT_NE(std::string::npos, output.find(c.message)) << output;
    // The file did not exist before the run, so finding one means that a refused disk left
    // something behind.
    EXPECT_FALSE(fs::exists(root + "/disk.img"));
}

// The rows on space follow from the layout: an 8 MiB GPT disk loses its first MiB to the table and
// its last to the backup, so 6 MiB are left. A 10M volume is too large for it, and a 6M one leaves
// nothing for a second partition. At 2 MiB the first boundary is already the last, so no partition
// fits. The name that is too long has 40 characters, four over the limit.
INSTANTIATE_TEST_SUITE_P(
    E2E, PartitionRefusals,
    ::testing::Values(
        RefusalCase{"FivePartitionsOnMbr",
                    "--partition-table mbr --partition fat-dir={a} --partition fat-dir={a} --partition fat-dir={a} "
                    "--partition fat-dir={a} --partition fat-dir={a}",
                    "An MBR holds at most 4 partitions"},
        RefusalCase{"FillNotLast", "--size 64M --partition fat-dir={a},size=fill --partition fat-dir={b}",
                    "Partition 1 has \"size=fill\", which only the last partition can have"},
        RefusalCase{"FillWithoutDiskSize", "--partition fat-dir={a},size=fill", "the end of the disk is not known"},
        RefusalCase{"UnknownType", "--partition fat-dir={a},type=swap", "\"swap\" is no partition type"},
        RefusalCase{"BadGuid", "--partition fat-dir={a},guid=0FC63DAF-8483-4772-8E79", "guid= takes 32 hex digits"},
        RefusalCase{"BadTypeGuid", "--partition fat-dir={a},type=0FC63DAF-8483-4772-8E79-3D69D8477DEX",
                    "is no partition type"},
        RefusalCase{"ImageMissing", "--partition type=linux,image={a}/missing.img",
                    "of partition 1 does not exist"},
        RefusalCase{"BootCodeOfWrongSize", "--partition fat-dir={a} --mbr-boot-code {short}",
                    "has 300 bytes: \"--mbr-boot-code\" takes a file of 440 bytes"},
        RefusalCase{"BootCodeTooLong", "--partition fat-dir={a} --mbr-boot-code {root}", "has more than 512 bytes"},
        RefusalCase{"BootCodeWithoutTable", "--fat-dir {a} --mbr-boot-code {code}", "and a bare volume has none"},
        RefusalCase{"WithFatDir", "--partition fat-dir={a} --fat-dir {b}",
                    "\"--partition\" cannot be used with \"--fat-dir\""},
        RefusalCase{"WithFiles", "--partition fat-dir={a} --files {b}",
                    "\"--partition\" cannot be used with \"--fat-dir\", \"--files\""},
        RefusalCase{"OneVolumeOption", "--volume-name X --partition fat-dir={a}",
                    "\"--volume-name\" describes the one volume of an image"},
        RefusalCase{"BareTable", "--partition-table none --partition fat-dir={a}", "\"--partition-table none\""},
        RefusalCase{"HexTypeOnGpt", "--partition fat-dir={a},type=0x83", "a GPT disk takes a type by name"},
        RefusalCase{"GuidTypeOnMbr",
                    "--partition-table mbr --partition fat-dir={a},type=0FC63DAF-8483-4772-8E79-3D69D8477DE4",
                    "an MBR disk takes a type by name"},
        RefusalCase{"TwoActiveOnMbr",
                    "--partition-table mbr --partition fat-dir={a},legacy-boot --partition fat-dir={b},legacy-boot",
                    "are both marked \"legacy-boot\""},
        RefusalCase{"NothingHeld", "--partition type=esp", "it names nothing to hold"},
        RefusalCase{"VolumeKeyOnImage", "--partition image={root},label=ROOT", "label= describes a volume built here"},
        RefusalCase{"UnknownKey", "--partition fat-dir={a},size=8M,colour=red", "\"colour\" is no key"},
        RefusalCase{"ImageLargerThanSize", "--partition type=linux,image={root},size=4M",
                    "has \"size=4194304\", and its image"},
        RefusalCase{"VolumeLargerThanTheDisk", "--size 8M --partition fat-dir={a},size=10M",
                    "Partition 1 needs 10 MiB for its volume, and the disk has 6 MiB left"},
        RefusalCase{"NoRoomLeft", "--size 8M --partition fat-dir={a},size=6M --partition fat-dir={b},size=4M",
                    "has no room left for partition 2"},
        RefusalCase{"NoRoomAtAll", "--size 2M --partition fat-dir={a} --partition fat-dir={b}",
                    "has no room for 2 partitions"},
        RefusalCase{"NameTooLong", "--partition fat-dir={a},name=0123456789012345678901234567890123456789",
                    "name= holds at most 36 characters"}),
    [](const ::testing::TestParamInfo<RefusalCase> &info) { return std::string(info.param.name); });

}  // namespace
