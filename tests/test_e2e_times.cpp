// The times in images built by the fatimage program: the build time by
// default, SOURCE_DATE_EPOCH in its place (images that do not depend on the
// clock, the time zone or the order in which the sources were touched), and
// the sources' own times with --keep-times. Entries are read straight from the
// image, with their seconds.
#include <gtest/gtest.h>

#include <cstdint>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>

#include "oracles.h"
#include "scoped_temp_dir.h"
#include "tool_fixtures.h"

namespace fs = std::filesystem;

namespace {

uint32_t le16(const std::vector<uint8_t> &b, size_t at)
{
    return at + 2 <= b.size() ? static_cast<uint32_t>(b[at] | b[at + 1] << 8) : 0;
}

uint32_t le32(const std::vector<uint8_t> &b, size_t at)
{
    return at + 4 <= b.size() ? le16(b, at) | le16(b, at + 2) << 16 : 0;
}

// A directory entry of the image: its 8.3 path, kind and both time stamps.
struct Entry {
    std::string path;
    bool directory;
    uint32_t created;
    uint32_t modified;
};

// Walks every directory of a FAT12/16/32 image without the engine. The image
// may end before the volume does; what lies beyond reads as zeros.
class FatReader {
public:
    explicit FatReader(std::vector<uint8_t> image) : b_(std::move(image))
    {
        spc_ = b_.size() > 13 ? b_[13] : 0;
        const uint32_t reserved = le16(b_, 14);
        const uint32_t fats = b_.size() > 16 ? b_[16] : 0;
        root_entries_ = le16(b_, 17);
        const uint32_t total = le16(b_, 19) ? le16(b_, 19) : le32(b_, 32);
        const uint32_t fat_size = le16(b_, 22) ? le16(b_, 22) : le32(b_, 36);
        fat_start_ = reserved;
        root_start_ = reserved + fats * fat_size;
        data_start_ = root_start_ + (root_entries_ * 32 + 511) / 512;
        const uint32_t clusters = spc_ ? (total - data_start_) / spc_ : 0;
        bits_ = clusters < 4085 ? 12 : clusters < 65525 ? 16 : 32;
    }
    bool fat32() const { return bits_ == 32; }
    uint32_t serial() const { return le32(b_, fat32() ? 67 : 39); }
    std::vector<Entry> entries()
    {
        std::vector<Entry> found;
        walk(fat32() ? le32(b_, 44) : 0, "", &found);
        return found;
    }

private:
    uint32_t next(uint32_t c) const
    {
        const size_t fat = static_cast<size_t>(fat_start_) * 512;
        if (bits_ == 12) {
            const uint32_t v = le16(b_, fat + c + c / 2);
            return c & 1 ? v >> 4 : v & 0xFFF;
        }
        return bits_ == 16 ? le16(b_, fat + c * 2) : le32(b_, fat + c * 4) & 0x0FFFFFFF;
    }
    uint32_t end_mark() const { return bits_ == 12 ? 0xFF8 : bits_ == 16 ? 0xFFF8 : 0x0FFFFFF8; }

    // Byte offsets of the directory's entries: the fixed root, or a chain.
    std::vector<size_t> slots(uint32_t cluster) const
    {
        std::vector<size_t> at;
        if (cluster == 0) {
            for (uint32_t i = 0; i < root_entries_; ++i)
                at.push_back(static_cast<size_t>(root_start_) * 512 + i * 32);
            return at;
        }
        for (uint32_t guard = 0; cluster >= 2 && cluster < end_mark() && guard < 100000; ++guard) {
            const size_t first = (static_cast<size_t>(data_start_) + (cluster - 2) * spc_) * 512;
            for (uint32_t i = 0; i < spc_ * 16; ++i)
                at.push_back(first + i * 32);
            cluster = next(cluster);
        }
        return at;
    }
    void walk(uint32_t cluster, const std::string &prefix, std::vector<Entry> *found)
    {
        for (size_t at : slots(cluster)) {
            if (at + 32 > b_.size() || b_[at] == 0)
                return;
            const uint8_t attr = b_[at + 11];
            if (b_[at] == 0xE5 || (attr & 0x3F) == 0x0F || (attr & 0x08))
                continue;
            std::string name(b_.data() + at, b_.data() + at + 8);
            name.erase(name.find_last_not_of(' ') + 1);
            std::string ext(b_.data() + at + 8, b_.data() + at + 11);
            ext.erase(ext.find_last_not_of(' ') + 1);
            if (!ext.empty())
                name += "." + ext;
            const bool directory = (attr & 0x10) != 0;
            found->push_back({prefix + "/" + name, directory, le32(b_, at + 14), le32(b_, at + 22)});
            if (directory && name != "." && name != "..")
                walk(le16(b_, at + 26) | le16(b_, at + 20) << 16, prefix + "/" + name, found);
        }
    }

    std::vector<uint8_t> b_;
    uint32_t spc_, root_entries_, fat_start_, root_start_, data_start_, bits_;
};

uint32_t pack(const std::tm &t)
{
    return static_cast<uint32_t>(t.tm_year - 80) << 25 | static_cast<uint32_t>(t.tm_mon + 1) << 21 |
           static_cast<uint32_t>(t.tm_mday) << 16 | static_cast<uint32_t>(t.tm_hour) << 11 |
           static_cast<uint32_t>(t.tm_min) << 5 | static_cast<uint32_t>(t.tm_sec) / 2;
}

// FAT time of a UTC calendar time.
uint32_t utc_stamp(int64_t seconds)
{
    const std::time_t t = static_cast<std::time_t>(seconds);
    std::tm broken = {};
    gmtime_r(&t, &broken);
    return pack(broken);
}

constexpr int64_t EPOCH = 1700000001;              // 2023-11-14 22:13:21 UTC
constexpr int64_t OLD = 981173107;                 // 2001-02-03 04:05:07 UTC
constexpr int64_t ANCIENT = 86400 * 365;           // 1971
constexpr int64_t FUTURE = 7258118400;             // 2200-01-01 UTC
constexpr uint32_t FAT_FIRST = 0x00210000;         // 1980-01-01 00:00:00
constexpr uint32_t FAT_LAST = 0xFF9FBF7D;          // 2107-12-31 23:59:58
// A zone 5:30 ahead of UTC (POSIX zone strings count westwards).
const char ZONE_AHEAD[] = "<+0530>-5:30";

void set_time(const std::string &path, int64_t seconds)
{
    const struct timespec times[2] = {{0, UTIME_OMIT}, {static_cast<time_t>(seconds), 0}};
    ASSERT_EQ(0, utimensat(AT_FDCWD, path.c_str(), times, 0)) << path;
}

class Times : public ::testing::Test {
protected:
    // Runs the program in the test's folder; env holds assignments such as
    // TZ=... and prefix a command such as faketime, which changes the clock
    // but not the file times the program reads. SOURCE_DATE_EPOCH of the
    // calling environment never leaks in.
    std::string run(const std::string &env, const std::string &args, const std::string &prefix = "")
    {
        const std::string command = "cd " + oracle::shell_quote(dir.path()) +
                                    " && unset SOURCE_DATE_EPOCH && env LC_ALL=C.UTF-8 NO_FAKE_STAT=1"
                                    " FAKETIME_DONT_FAKE_MONOTONIC=1"
                                    " ASAN_OPTIONS=\"${ASAN_OPTIONS:+$ASAN_OPTIONS:}verify_asan_link_order=0\" " +
                                    env + " " + prefix + " " + FATIMAGE_BINARY + " " + args + " </dev/null 2>&1";
        std::string output;
        const int status = oracle::run_command(command, &output);
        EXPECT_EQ(0, status) << command << "\n" << output;
        return output;
    }
    std::vector<uint8_t> image(const std::string &name) const { return oracle::read_file(dir.file(name)); }

    // Old, ancient and future files and directories; the directory times
    // are set last, as creating their contents moves them.
    void timedTree()
    {
        fixture::make_tree(dir.path(), {{"src/old.txt", "old"},
                                        {"src/ancient.txt", "ancient"},
                                        {"src/future.txt", "future"},
                                        {"src/olddir/inner.txt", "inner"},
                                        {"src/olddir/empty/"}});
        // Enough names to stretch the directory over several clusters.
        for (int i = 0; i < 30; ++i) {
            const std::string name = "src/olddir/a long name number " + std::to_string(i);
            fixture::make_tree(dir.path(), {{name, "x"}});
            set_time(dir.file(name), FUTURE);
        }
        set_time(dir.file("src/old.txt"), OLD);
        set_time(dir.file("src/ancient.txt"), ANCIENT);
        set_time(dir.file("src/future.txt"), FUTURE);
        set_time(dir.file("src/olddir/inner.txt"), FUTURE);
        set_time(dir.file("src/olddir/empty"), OLD + 2);
        set_time(dir.file("src/olddir"), OLD + 10);
    }

    ScopedTempDir dir;
};

const char SUCCESS[] = "Successfully generated FAT file system data.\n";

// The same sources touched in another order, built a day later on a machine
// in another time zone: not one byte of the image may change.
TEST_F(Times, SourceDateEpochMakesTheImageIndependentOfClockZoneAndTouchOrder)
{
    const std::vector<std::string> names = {"b.txt", "a.txt", "sub/c.txt", "sub/deeper/d.txt", "z.txt"};
    for (const char *options : {"--type FAT12", "--type FAT32 --lfn --volume-name REPRO", "--keep-times --lfn"}) {
        SCOPED_TRACE(options);
        fs::remove_all(dir.file("src"));
        std::vector<fixture::Node> nodes = {{"src/old.txt", "kept apart by its old time"}, {"src/empty/"}};
        for (const std::string &name : names)
            nodes.push_back({"src/" + name, name});
        fixture::make_tree(dir.path(), nodes);
        set_time(dir.file("src/old.txt"), OLD);
        const std::string args = std::string("--silent 1 --fat-dir src ") + options + " --output ";

        // Touched first to last, all after the epoch (a fresh checkout).
        for (size_t i = 0; i < names.size(); ++i)
            set_time(dir.file("src/" + names[i]), EPOCH + 100 + static_cast<int64_t>(i));
        EXPECT_EQ(SUCCESS, run("TZ=UTC SOURCE_DATE_EPOCH=1700000001", args + "first.img"));
        // Touched in the opposite order, directories too.
        for (size_t i = 0; i < names.size(); ++i)
            set_time(dir.file("src/" + names[i]), EPOCH + 5000 - static_cast<int64_t>(i));
        set_time(dir.file("src/sub"), EPOCH + 9000);
        EXPECT_EQ(SUCCESS, run("TZ=" + oracle::shell_quote(ZONE_AHEAD) + " SOURCE_DATE_EPOCH=1700000001",
                               args + "second.img", "faketime -f +1d"));
        const std::vector<uint8_t> first = image("first.img");
        ASSERT_FALSE(first.empty());
        EXPECT_TRUE(first == image("second.img"));
    }
}

struct StampCase {
    const char *name;
    const char *env;
    const char *options;
    const char *warning;   // printed before the success line
    bool epoch;            // times clamped to EPOCH, in UTC
    bool keep;             // --keep-times
};

class Stamps : public Times, public ::testing::WithParamInterface<StampCase> {};

// The time each entry must carry: the build time (faketime's, in UTC here),
// or the epoch, or with --keep-times its source's time, clamped.
TEST_P(Stamps, EveryEntryCarriesTheExpectedTime)
{
    const StampCase &c = GetParam();
    timedTree();
    const std::string output = run(c.env, std::string("--silent 1 --fat-dir src --output o.img ") + c.options,
                                   "faketime -f '2024-01-02 03:04:05'");
    EXPECT_EQ(std::string(c.warning) + SUCCESS, output);
    const uint32_t now = c.epoch ? utc_stamp(EPOCH) : utc_stamp(1704164645);  // 2024-01-02 03:04:05
    // Without the epoch the zone is TZ=UTC: local time equals UTC.
    auto source_time = [&](int64_t seconds) {
        if (c.epoch)
            seconds = std::min(seconds, EPOCH);
        return seconds < 315532800 ? FAT_FIRST : seconds > 4354819199 ? FAT_LAST : utc_stamp(seconds);
    };
    const std::vector<std::pair<std::string, int64_t>> sources = {
        {"/OLD.TXT", OLD},           {"/ANCIENT.TXT", ANCIENT},        {"/FUTURE.TXT", FUTURE},
        {"/OLDDIR", OLD + 10},       {"/OLDDIR/INNER.TXT", FUTURE},    {"/OLDDIR/EMPTY", OLD + 2}};

    FatReader reader(image("o.img"));
    const std::vector<Entry> entries = reader.entries();
    EXPECT_EQ(6u + 2 * 2 + 30, entries.size());
    for (const Entry &e : entries) {
        SCOPED_TRACE(e.path);
        const bool dot = e.path.size() >= 2 && e.path.compare(e.path.size() - 2, 2, "/.") == 0;
        const bool dotdot = e.path.size() >= 3 && e.path.compare(e.path.size() - 3, 3, "/..") == 0;
        // Entries not listed are the long names in /OLDDIR.
        int64_t seconds = FUTURE;
        for (const auto &source : sources) {
            if (source.first == e.path)
                seconds = source.second;
        }
        const uint32_t expected = c.keep ? source_time(seconds) : now;
        if (dot || dotdot) {
            // A new directory's own entries carry the time it was made.
            EXPECT_EQ(now, e.modified);
        } else if (e.directory && !c.keep) {
            EXPECT_EQ(0u, e.created);  // directories are made without a creation time
            EXPECT_EQ(now, e.modified);
        } else {
            EXPECT_EQ(expected, e.created);
            EXPECT_EQ(expected, e.modified);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    E2E, Stamps,
    ::testing::Values(StampCase{"BuildTime", "TZ=UTC", "", "", false, false},
                      StampCase{"Epoch", "TZ=UTC SOURCE_DATE_EPOCH=1700000001", "--type FAT32", "", true, false},
                      StampCase{"EpochIgnoresTheZone", "TZ='<+0530>-5:30' SOURCE_DATE_EPOCH=1700000001", "", "", true,
                                false},
                      StampCase{"KeepTimes", "TZ=UTC", "--keep-times --lfn", "", false, true},
                      StampCase{"KeepTimesClampedToEpoch", "TZ='<+0530>-5:30' SOURCE_DATE_EPOCH=1700000001",
                                "--keep-times --type FAT32 --lfn", "", true, true}),
    [](const ::testing::TestParamInfo<StampCase> &info) { return std::string(info.param.name); });

// Local time is what FAT holds without the epoch: an old file keeps its
// wall-clock time of the zone the image is built in.
TEST_F(Times, KeptTimesAreLocalWithoutTheEpoch)
{
    fixture::make_tree(dir.path(), {{"src/old.txt", "old"}});
    set_time(dir.file("src/old.txt"), OLD);
    EXPECT_EQ(SUCCESS, run("TZ=" + oracle::shell_quote(ZONE_AHEAD), "--silent 1 --keep-times --fat-dir src --output o.img"));
    const std::vector<Entry> entries = FatReader(image("o.img")).entries();
    ASSERT_EQ(1u, entries.size());
    EXPECT_EQ(utc_stamp(OLD + 5 * 3600 + 30 * 60), entries[0].modified);
}

}  // namespace
