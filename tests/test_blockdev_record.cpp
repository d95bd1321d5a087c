// The disk layer's record of what it wrote, read back by
// blockdev_verify_output: each row writes, rewrites and zeros sectors of an
// output file the way a build does (in place, or gathered into a temporary
// file), then changes the file behind the layer's back or has a write
// spoiled, and the read-back must find the first change (at its byte where
// nothing was written, within the bytes reported otherwise) or, for an
// output left as written, find nothing.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "blockdev.h"
#include "scoped_temp_dir.h"

namespace {

constexpr uint64_t SECTOR = 512;
constexpr uint64_t MIB = 1048576;
constexpr uint64_t NO_CHANGE = UINT64_MAX;

enum Kind {
    Write,     // sectors [at, at + count) with bytes made from seed, in transfers of 512 sectors
    Zeros,     // blockdev_copy_part of zeros over [at, at + count)
    Extend,    // the file made `at` bytes long
    Tamper,    // the byte at `at` of the file inverted behind the layer
    Swap,      // sectors at and count of the file trade places behind the layer
    SpoilNext, // the write after next `count` ones is spoiled (seed: how)
};

struct Step {
    Kind kind;
    uint64_t at;
    uint64_t count = 0;
    uint8_t seed = 0;
};

// How the output is opened: created in place (every write reaches the file
// as it comes, and the file has a name to change it through), or begun in a
// temporary file, where small writes are gathered.
enum Mode { InPlace, Gathered };

struct RecordCase {
    const char *name;
    Mode mode;
    std::vector<Step> steps;
    // NO_CHANGE: the output reads back as written; otherwise the byte that
    // differs first (SPOILED: the one the spoiled write changed), found
    // exactly when `exact`.
    uint64_t first_bad;
    bool exact;
};

constexpr uint64_t SPOILED = NO_CHANGE - 1;

std::vector<uint8_t> sector_bytes(uint64_t count, uint64_t at, uint8_t seed)
{
    std::vector<uint8_t> bytes(count * SECTOR);
    for (size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<uint8_t>(seed * 31 + (at * SECTOR + i) * 7 + (at * SECTOR + i) / 509);
    return bytes;
}

bool change_file(const std::string &path, uint64_t offset, const std::vector<uint8_t> &bytes)
{
    FILE *file = std::fopen(path.c_str(), "r+b");
    if (!file)
        return false;
    const bool ok = std::fseek(file, static_cast<long>(offset), SEEK_SET) == 0 &&
                    std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
    return std::fclose(file) == 0 && ok;
}

std::vector<uint8_t> file_bytes(const std::string &path, uint64_t offset, uint64_t length)
{
    std::vector<uint8_t> bytes(length, 0);
    FILE *file = std::fopen(path.c_str(), "rb");
    if (!file)
        return {};
    if (std::fseek(file, static_cast<long>(offset), SEEK_SET) == 0)
        bytes.resize(std::fread(bytes.data(), 1, bytes.size(), file));
    std::fclose(file);
    bytes.resize(length, 0);
    return bytes;
}

class Record : public ::testing::TestWithParam<RecordCase>
{
protected:
    void TearDown() override
    {
        blockdev_spoil_write(0, 0);
        blockdev_close_output();
        blockdev_keep_record(false);
    }
};

TEST_P(Record, ReadBackFindsTheFirstChange)
{
    const RecordCase &c = GetParam();
#ifdef _WIN32
    for (const Step &step : c.steps) {
        if (step.kind == Tamper || step.kind == Swap)
            GTEST_SKIP() << "the output is open without sharing its writes: nothing else can change it";
    }
#endif
    ScopedTempDir dir;
    const std::string path = dir.file("out.img");
    blockdev_keep_record(true);
    ASSERT_EQ(0, c.mode == InPlace ? blockdev_create_output(path.c_str()) : blockdev_begin_output(path.c_str()));
    // Room for offsets past 4 GiB; an output file needs no memory for it.
    ASSERT_EQ(1, blockdev_init(8 * 1024 * MIB, SECTOR));
    for (const Step &step : c.steps) {
        switch (step.kind) {
        case Write:
            // In transfers of at most 256 KiB, as the engine makes them.
            for (uint64_t done = 0; done < step.count; done += 512) {
                const uint64_t count = step.count - done < 512 ? step.count - done : 512;
                ASSERT_EQ(BLOCKDEV_OK, blockdev_write(0, sector_bytes(count, step.at + done, step.seed).data(),
                                                      step.at + done, static_cast<uint32_t>(count)));
            }
            break;
        case Zeros:
            ASSERT_EQ(BLOCKDEV_OK, blockdev_copy_part(0, -1, 0, step.at, step.count));
            break;
        case Extend:
            ASSERT_EQ(0, blockdev_extend_output(step.at));
            break;
        case Tamper: {
            std::vector<uint8_t> byte = file_bytes(path, step.at, 1);
            byte[0] = static_cast<uint8_t>(~byte[0]);
            ASSERT_TRUE(change_file(path, step.at, byte));
            break;
        }
        case Swap: {
            const std::vector<uint8_t> a = file_bytes(path, step.at * SECTOR, SECTOR);
            const std::vector<uint8_t> b = file_bytes(path, step.count * SECTOR, SECTOR);
            ASSERT_TRUE(change_file(path, step.at * SECTOR, b));
            ASSERT_TRUE(change_file(path, step.count * SECTOR, a));
            break;
        }
        case SpoilNext:
            blockdev_spoil_write(static_cast<uint32_t>(step.count) + 1, step.seed);
            break;
        }
    }
    BlockdevMismatch mismatch{};
    const int result = blockdev_verify_output(&mismatch, nullptr, nullptr);
    if (c.first_bad == NO_CHANGE) {
        EXPECT_EQ(0, result) << "reported from " << mismatch.offset;
        return;
    }
    const uint64_t bad = c.first_bad == SPOILED ? blockdev_spoiled_offset() : c.first_bad;
    ASSERT_NE(NO_CHANGE, bad) << "the spoiled write changed nothing";
    ASSERT_EQ(BLOCKDEV_OUTPUT_DIFFERS, result);
    EXPECT_EQ(c.exact, mismatch.exact);
    if (c.exact) {
        EXPECT_EQ(bad, mismatch.offset);
    } else {
        // Within one span of the record at most.
        EXPECT_LE(mismatch.offset, bad);
        EXPECT_LT(bad, mismatch.offset + mismatch.length);
        EXPECT_LE(mismatch.length, 256 * 1024u);
    }
}

// Zeros over written bytes of a fresh file become a hole where the system
// makes one (the record then expects zeros there and names the exact byte);
// on Windows they are written, and recorded as any bytes are.
#ifdef _WIN32
constexpr bool ZEROS_PUNCHED = false;
#else
constexpr bool ZEROS_PUNCHED = true;
#endif

const RecordCase CASES[] = {
    {"RewritesAcrossSpansReadBackClean", InPlace,
     {{Write, 0, 64, 1}, {Write, 3, 1, 2}, {Write, 100, 2, 3}, {Write, 60, 10, 4}, {Write, 500, 600, 5},
      {Write, 0, 512, 6}, {Zeros, 700, 50}, {Extend, 8 * MIB}},
     NO_CHANGE, false},
    {"GatheredRewritesReadBackClean", Gathered,
     {{Write, 0, 1, 1}, {Write, 1, 1, 2}, {Write, 2, 30, 3}, {Write, 1, 1, 4}, {Write, 4000, 9, 5},
      {Write, 40, 2000, 6}, {Zeros, 100, 1000}, {Write, 300, 1, 7}},
     NO_CHANGE, false},
    {"ByteOfAWrittenUnit", InPlace, {{Write, 0, 64, 1}, {Tamper, 5 * SECTOR + 7}}, 5 * SECTOR + 7, false},
    {"ByteNeverWrittenBetweenUnits", InPlace, {{Write, 0, 4, 1}, {Write, 8, 4, 2}, {Tamper, 6 * SECTOR + 9}},
     6 * SECTOR + 9, true},
    {"ByteInTheExtendedEnd", InPlace, {{Write, 0, 4, 1}, {Extend, 8 * MIB}, {Tamper, 6 * MIB + 1}}, 6 * MIB + 1,
     true},
    {"ByteInAHoleOfSparseGigabytes", InPlace,
     {{Write, 0, 4, 1}, {Write, 5 * 1024 * 2048, 8, 2}, {Tamper, 3 * 1024 * MIB + 5}}, 3 * 1024 * MIB + 5, true},
    {"ByteOfZerosOverWrittenData", InPlace, {{Write, 0, 600, 1}, {Zeros, 10, 500}, {Tamper, 20 * SECTOR + 3}},
     20 * SECTOR + 3, true},
    {"UnitsThatTradePlaces", InPlace, {{Write, 0, 2, 1}, {Write, 2, 1, 9}, {Swap, 0, 2}}, 0, false},
    // The rest of a span is read back when one of its units is rewritten:
    // summing it anew from the disk would make a change there look right.
    {"ChangeBeforeANeighbourIsRewritten", InPlace, {{Write, 0, 64, 1}, {Tamper, 3 * SECTOR}, {Write, 10, 1, 2}},
     3 * SECTOR, false},
    {"ChangeInTheSecondSpanOfAWrite", InPlace, {{Write, 300, 400, 1}, {Tamper, 600 * SECTOR}}, 600 * SECTOR,
     false},
    {"GatheredWriteFlipped", Gathered,
     {{Write, 0, 1, 1}, {Write, 1, 1, 2}, {SpoilNext, 0, 3, BLOCKDEV_SPOIL_FLIP}, {Write, 2, 1, 3},
      {Write, 3, 1, 4}, {Write, 4, 1, 5}, {Write, 5, 1, 6}, {Write, 2000, 3, 7}},
     SPOILED, false},
    {"GatheredWriteLost", Gathered,
     {{Write, 0, 64, 1}, {SpoilNext, 0, 0, BLOCKDEV_SPOIL_LOSE}, {Write, 64, 64, 2}, {Write, 128, 8, 3}},
     SPOILED, false},
    {"RewriteLostKeepsTheOldBytes", InPlace,
     {{Write, 0, 600, 1}, {SpoilNext, 0, 0, BLOCKDEV_SPOIL_LOSE}, {Write, 520, 16, 2}}, SPOILED, false},
    {"ZerosLostOverWrittenData", InPlace,
     {{Write, 0, 16, 1}, {SpoilNext, 0, 0, BLOCKDEV_SPOIL_LOSE}, {Zeros, 0, 16}}, SPOILED, ZEROS_PUNCHED},
};

INSTANTIATE_TEST_SUITE_P(Blockdev, Record, ::testing::ValuesIn(CASES),
                         [](const ::testing::TestParamInfo<RecordCase> &info) { return std::string(info.param.name); });

}  // namespace
