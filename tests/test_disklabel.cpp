// The partition-table module on its own: where the partition and the disk's
// end go for each table and sector size, and the sectors it writes, read
// back from a disk held in memory. Outside readers (sfdisk, sgdisk, fdisk)
// check the builder's 512-byte-sector disks in test_e2e_disks; 4096-byte
// sectors, the MBR limit and the CHS rules are checked here, and disks of
// several partitions are read back by sfdisk and sgdisk from an image file.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <QCryptographicHash>

#include "disklabel.h"
#include "oracles.h"
#include "platform.h"
#include "scoped_temp_dir.h"

namespace {

struct PlanCase {
    const char *name;
    uint8_t table;
    uint32_t sector_size;
    uint64_t volume_sectors;
    uint64_t device_sectors;  // 0: an image file
    int result;
    uint64_t first_sector;
    uint64_t disk_sectors;
};

class Plans : public ::testing::TestWithParam<PlanCase>
{
};

TEST_P(Plans, PartitionAndDiskEnd)
{
    const PlanCase &c = GetParam();
    DiskLayout layout{};
    ASSERT_EQ(c.result, disk_plan(c.table, c.sector_size, c.volume_sectors, c.device_sectors, &layout));
    if (c.result != DISK_OK)
        return;
    EXPECT_EQ(c.first_sector, layout.first_sector);
    EXPECT_EQ(c.volume_sectors, layout.volume_sectors);
    EXPECT_EQ(c.disk_sectors, layout.disk_sectors);
}

constexpr uint64_t MBR_END = 0x100000000ULL;
// Identifiers for tables whose other fields are under test.
constexpr uint8_t SOME_DIGEST[DISK_ID_DIGEST_BYTES] = {7, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17,
                                                       18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32, 33, 34, 35};

INSTANTIATE_TEST_SUITE_P(
    Disk, Plans,
    ::testing::Values(
        PlanCase{"NoTableIsTheVolume", DISK_TABLE_NONE, 512, 20480, 0, DISK_OK, 0, 20480},
        // 2048 + 20480 sectors are exactly 11 MiB; the GPT's 33-sector backup
        // needs a 12th. An MBR disk keeps the same room, to become a GPT one.
        PlanCase{"GptBackupTakesAnotherMiB", DISK_TABLE_GPT, 512, 20480, 0, DISK_OK, 2048, 24576},
        PlanCase{"GptBackupFitsTheLastMiB", DISK_TABLE_GPT, 512, 20480 - 33, 0, DISK_OK, 2048, 22528},
        PlanCase{"MbrKeepsTheGptRoom", DISK_TABLE_MBR, 512, 20480, 0, DISK_OK, 2048, 24576},
        PlanCase{"MbrGptRoomFitsTheLastMiB", DISK_TABLE_MBR, 512, 20480 - 33, 0, DISK_OK, 2048, 22528},
        // 4096-byte sectors: 1 MiB is 256 of them; the entries take 4.
        PlanCase{"Gpt4096", DISK_TABLE_GPT, 4096, 2560, 0, DISK_OK, 256, 3072},
        PlanCase{"Gpt4096BackupFits", DISK_TABLE_GPT, 4096, 2560 - 5, 0, DISK_OK, 256, 2816},
        PlanCase{"Mbr4096", DISK_TABLE_MBR, 4096, 2560 - 5, 0, DISK_OK, 256, 2816},
        // MBR sector numbers are 32-bit: the partition must end by 2^32.
        PlanCase{"MbrUpTo2To32", DISK_TABLE_MBR, 512, MBR_END - 2048, 0, DISK_OK, 2048, MBR_END + 2048},
        PlanCase{"MbrPast2To32", DISK_TABLE_MBR, 512, MBR_END - 2047, 0, DISK_BEYOND_MBR, 0, 0},
        PlanCase{"GptPast2To32", DISK_TABLE_GPT, 512, MBR_END - 2047, 0, DISK_OK, 2048, MBR_END + 2048},
        // A device: the table describes all of it, if it holds the partition
        // and a GPT's backup.
        PlanCase{"GptDevice", DISK_TABLE_GPT, 512, 20480, 65536, DISK_OK, 2048, 65536},
        PlanCase{"GptDeviceJustLargeEnough", DISK_TABLE_GPT, 512, 20480, 2048 + 20480 + 33, DISK_OK, 2048,
                 2048 + 20480 + 33},
        PlanCase{"GptDeviceOneSectorShort", DISK_TABLE_GPT, 512, 20480, 2048 + 20480 + 32, DISK_DEVICE_TOO_SMALL, 0,
                 0},
        PlanCase{"MbrDeviceJustLargeEnough", DISK_TABLE_MBR, 512, 20480, 22528, DISK_OK, 2048, 22528},
        PlanCase{"MbrDeviceOneSectorShort", DISK_TABLE_MBR, 512, 20480, 22527, DISK_DEVICE_TOO_SMALL, 0, 0},
        PlanCase{"SectorSizeNotAPowerOfTwo", DISK_TABLE_GPT, 3072, 20480, 0, DISK_BAD_SECTOR_SIZE, 0, 0},
        PlanCase{"SectorSizeBelow512", DISK_TABLE_GPT, 256, 20480, 0, DISK_BAD_SECTOR_SIZE, 0, 0}),
    [](const ::testing::TestParamInfo<PlanCase> &info) { return std::string(info.param.name); });

TEST(DiskCrc32, MatchesTheStandardCheckValue)
{
    const char text[] = "123456789";
    EXPECT_EQ(0xCBF43926u, disk_crc32(0, reinterpret_cast<const uint8_t *>(text), 9));
    // Continued in two pieces, the same.
    const uint32_t half = disk_crc32(0, reinterpret_cast<const uint8_t *>(text), 4);
    EXPECT_EQ(0xCBF43926u, disk_crc32(half, reinterpret_cast<const uint8_t *>(text) + 4, 5));
}

// The digest's bytes go where the README says: a change here changes every
// disk that anyone has built reproducibly.
TEST(DiskIdentifiers, TakeTheDigestBytesAsDocumented)
{
    uint8_t digest[DISK_ID_DIGEST_BYTES];
    for (uint32_t i = 0; i < DISK_ID_DIGEST_BYTES; ++i)
        digest[i] = static_cast<uint8_t>(i);
    DiskIdentifiers ids{};
    disk_identifiers(digest, &ids);
    const uint8_t disk[16] = {0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x47,
                              0x88, 0x09, 0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f};
    const uint8_t partition[16] = {0x10, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x47,
                                   0x98, 0x19, 0x1a, 0x1b, 0x1c, 0x1d, 0x1e, 0x1f};
    EXPECT_EQ(0, std::memcmp(disk, ids.disk_guid, 16));
    EXPECT_EQ(0, std::memcmp(partition, ids.partition_guid, 16));
    EXPECT_EQ(0x23222120u, ids.mbr_signature);

    // 0 means "no signature": never the one a disk gets.
    const uint8_t zeros[DISK_ID_DIGEST_BYTES] = {};
    disk_identifiers(zeros, &ids);
    EXPECT_EQ(1u, ids.mbr_signature);
}

struct TypeCase {
    const char *name;
    uint8_t kind;
    bool esp;
    uint64_t volume_sectors;
    uint8_t type;
};

class MbrTypes : public ::testing::TestWithParam<TypeCase>
{
};

TEST_P(MbrTypes, ByFileSystemAndSize)
{
    const TypeCase &c = GetParam();
    DiskLayout layout{};
    ASSERT_EQ(DISK_OK, disk_plan(DISK_TABLE_MBR, 512, c.volume_sectors, 0, &layout));
    DiskLabel label{};
    label.volume_kind = c.kind;
    label.esp = c.esp;
    EXPECT_EQ(c.type, disk_mbr_type(label, layout));
}

// 1024 cylinders of 255 heads and 63 sectors: the end of what CHS reaches.
constexpr uint64_t CHS_END = 1024ULL * 255 * 63;

INSTANTIATE_TEST_SUITE_P(
    Disk, MbrTypes,
    ::testing::Values(TypeCase{"Fat12", DISK_VOLUME_FAT12, false, 4096, 0x01},
                      TypeCase{"Fat16", DISK_VOLUME_FAT16, false, 40960, 0x06},
                      TypeCase{"Fat16EndingAtTheChsLimit", DISK_VOLUME_FAT16, false, CHS_END - 2048, 0x06},
                      TypeCase{"Fat16EndingPastTheChsLimit", DISK_VOLUME_FAT16, false, CHS_END - 2047, 0x0E},
                      TypeCase{"Fat32", DISK_VOLUME_FAT32, false, 131072, 0x0C},
                      TypeCase{"ExFat", DISK_VOLUME_EXFAT, false, 131072, 0x07},
                      TypeCase{"EspWhateverTheFileSystem", DISK_VOLUME_FAT12, true, 4096, 0xEF}),
    [](const ::testing::TestParamInfo<TypeCase> &info) { return std::string(info.param.name); });

uint32_t le32(const std::vector<uint8_t> &b, size_t at)
{
    return static_cast<uint32_t>(b[at]) | (static_cast<uint32_t>(b[at + 1]) << 8) |
           (static_cast<uint32_t>(b[at + 2]) << 16) | (static_cast<uint32_t>(b[at + 3]) << 24);
}

// A disk in memory that the module writes through its callback.
struct MemoryDisk {
    uint32_t sector_size;
    std::vector<uint8_t> bytes;
    int writes = 0;
    int fail_at = 0;  // the n-th write (1-based) fails; 0 none

    static int write(void *context, const uint8_t *data, uint64_t sector, uint32_t count)
    {
        MemoryDisk &disk = *static_cast<MemoryDisk *>(context);
        if (++disk.writes == disk.fail_at)
            return 5;
        const uint64_t at = sector * disk.sector_size;
        const uint64_t length = static_cast<uint64_t>(count) * disk.sector_size;
        if (at + length > disk.bytes.size())
            return 7;
        std::memcpy(disk.bytes.data() + at, data, length);
        return 0;
    }
    uint64_t u64(uint64_t at) const
    {
        uint64_t v = 0;
        for (uint64_t i = 8; i-- > 0;)
            v = (v << 8) | bytes[at + i];
        return v;
    }
    uint32_t u32(uint64_t at) const
    {
        return static_cast<uint32_t>(u64(at) & 0xFFFFFFFF);
    }
    uint32_t crc(uint64_t at, uint32_t length) const
    {
        return disk_crc32(0, bytes.data() + at, length);
    }
};

DiskLabel espLabel()
{
    DiskLabel label{};
    label.volume_kind = DISK_VOLUME_FAT32;
    label.esp = true;
    disk_identifiers(SOME_DIGEST, &label.ids);
    const char name[] = "EFI System Partition";
    for (size_t i = 0; i < sizeof name - 1; ++i)
        label.name[i] = static_cast<uint16_t>(name[i]);
    return label;
}

class GptSectorSizes : public ::testing::TestWithParam<uint32_t>
{
};

// Both headers, both entry arrays and every CRC, for the sector size given:
// the header is in the disk's second logical block whatever its size.
TEST_P(GptSectorSizes, HeadersEntriesAndCrcs)
{
    const uint32_t size = GetParam();
    DiskLayout layout{};
    ASSERT_EQ(DISK_OK, disk_plan(DISK_TABLE_GPT, size, 10 * 1048576 / size, 0, &layout));
    MemoryDisk disk{size, std::vector<uint8_t>(layout.disk_sectors * size)};
    std::vector<uint8_t> work(DISK_WORK_BYTES);
    const DiskLabel label = espLabel();
    ASSERT_EQ(0, disk_write_table(layout, label, work.data(), MemoryDisk::write, &disk));

    const uint64_t last = layout.disk_sectors - 1;
    const uint32_t entry_sectors = 16384 / size;
    // Protective MBR: one inactive 0xEE partition from sector 1 to the end.
    EXPECT_EQ(0x00, disk.bytes[446]);
    EXPECT_EQ(0xEE, disk.bytes[446 + 4]);
    EXPECT_EQ(1u, disk.u32(446 + 8));
    EXPECT_EQ(last, disk.u32(446 + 12));
    EXPECT_EQ(0x55, disk.bytes[510]);
    EXPECT_EQ(0xAA, disk.bytes[511]);

    const uint64_t primary = size;
    const uint64_t backup = last * size;
    for (const uint64_t header : {primary, backup}) {
        const bool is_backup = header == backup;
        SCOPED_TRACE(is_backup ? "backup header" : "primary header");
        EXPECT_EQ(0, std::memcmp(disk.bytes.data() + header, "EFI PART", 8));
        EXPECT_EQ(92u, disk.u32(header + 12));
        std::vector<uint8_t> copy(disk.bytes.data() + header, disk.bytes.data() + header + 92);
        std::memset(copy.data() + 16, 0, 4);
        EXPECT_EQ(disk.u32(header + 16), disk_crc32(0, copy.data(), 92)) << "header CRC";
        EXPECT_EQ(is_backup ? last : 1, disk.u64(header + 24));
        EXPECT_EQ(is_backup ? 1 : last, disk.u64(header + 32));
        EXPECT_EQ(2 + entry_sectors, disk.u64(header + 40));
        EXPECT_EQ(last - 1 - entry_sectors, disk.u64(header + 48));
        EXPECT_EQ(0, std::memcmp(disk.bytes.data() + header + 56, label.ids.disk_guid, 16));
        const uint64_t entries = disk.u64(header + 72);
        EXPECT_EQ(is_backup ? last - entry_sectors : 2, entries);
        EXPECT_EQ(128u, disk.u32(header + 80));
        EXPECT_EQ(128u, disk.u32(header + 84));
        EXPECT_EQ(disk.u32(header + 88), disk.crc(entries * size, 16384)) << "entries CRC";
        // The one entry: the EFI System type, the volume's sectors, the name.
        const uint64_t e = entries * size;
        const uint8_t esp_type[4] = {0x28, 0x73, 0x2A, 0xC1};
        EXPECT_EQ(0, std::memcmp(disk.bytes.data() + e, esp_type, 4));
        EXPECT_EQ(0, std::memcmp(disk.bytes.data() + e + 16, label.ids.partition_guid, 16));
        EXPECT_EQ(1048576 / size, disk.u64(e + 32));
        EXPECT_EQ(1048576 / size + layout.volume_sectors - 1, disk.u64(e + 40));
        EXPECT_EQ('E', disk.bytes[e + 56]);
        EXPECT_EQ('n', disk.bytes[e + 56 + 2 * 19]);
        EXPECT_EQ(0, disk.bytes[e + 56 + 2 * 20]);
        EXPECT_EQ(0u, disk.u32(e + 128)) << "a second entry";
    }
    // Nothing else was written: the partition itself is the caller's.
    for (uint64_t at = (2 + entry_sectors) * size; at < (last - entry_sectors) * size; ++at)
        ASSERT_EQ(0, disk.bytes[at]) << at;
}

INSTANTIATE_TEST_SUITE_P(Disk, GptSectorSizes, ::testing::Values(512u, 4096u));

// An MBR disk: the partition entry as partitioners write it for LBA disks,
// with the CHS address of its first sector and 1023/254/63 past cylinder 1023,
// marked active so that standard MBR boot code starts it.
TEST(DiskMbr, EntryAddressesAndSignature)
{
    DiskLayout layout{};
    const uint64_t sectors = 17000000;  // ends past the CHS limit
    ASSERT_EQ(DISK_OK, disk_plan(DISK_TABLE_MBR, 512, sectors, 0, &layout));
    MemoryDisk disk{512, std::vector<uint8_t>(512)};
    std::vector<uint8_t> work(DISK_WORK_BYTES);
    DiskLabel label{};
    label.volume_kind = DISK_VOLUME_FAT32;
    disk_identifiers(SOME_DIGEST, &label.ids);
    ASSERT_EQ(0, disk_write_table(layout, label, work.data(), MemoryDisk::write, &disk));
    EXPECT_EQ(label.ids.mbr_signature, disk.u32(440));
    const uint64_t e = 446;
    EXPECT_EQ(0x80, disk.bytes[e]);
    // Sector 2048: cylinder 0, head 32, sector 33.
    EXPECT_EQ(32, disk.bytes[e + 1]);
    EXPECT_EQ(33, disk.bytes[e + 2]);
    EXPECT_EQ(0, disk.bytes[e + 3]);
    EXPECT_EQ(0x0C, disk.bytes[e + 4]);
    EXPECT_EQ(254, disk.bytes[e + 5]);
    EXPECT_EQ(0xFF, disk.bytes[e + 6]);
    EXPECT_EQ(0xFF, disk.bytes[e + 7]);
    EXPECT_EQ(2048u, disk.u32(e + 8));
    EXPECT_EQ(sectors, disk.u32(e + 12));
    EXPECT_EQ(0u, disk.u32(e + 16)) << "a second entry";
    EXPECT_EQ(1, disk.writes);
}

// A refused write ends the table there, with its result.
TEST(DiskWrites, FirstFailureIsReturned)
{
    DiskLayout layout{};
    ASSERT_EQ(DISK_OK, disk_plan(DISK_TABLE_GPT, 512, 20480, 0, &layout));
    std::vector<uint8_t> work(DISK_WORK_BYTES);
    for (int fail_at = 1; fail_at <= 5; ++fail_at) {
        MemoryDisk disk{512, std::vector<uint8_t>(layout.disk_sectors * 512)};
        disk.fail_at = fail_at;
        EXPECT_EQ(5, disk_write_table(layout, espLabel(), work.data(), MemoryDisk::write, &disk));
        EXPECT_EQ(fail_at, disk.writes);
    }
}

// The single-volume disks as they were first written, byte for byte: the
// builder's images with a table carry these sectors, and the hashes of the
// whole disks stand for them.
struct SingleVolumeCase {
    const char *name;
    uint8_t table;
    uint32_t sector_size;
    uint8_t kind;
    bool esp;
    uint64_t volume_sectors;
    uint64_t device_sectors;
    const char *sha256;
};

class SingleVolumeDisks : public ::testing::TestWithParam<SingleVolumeCase>
{
};

TEST_P(SingleVolumeDisks, StayByteForByte)
{
    const SingleVolumeCase &c = GetParam();
    DiskLayout layout{};
    ASSERT_EQ(DISK_OK, disk_plan(c.table, c.sector_size, c.volume_sectors, c.device_sectors, &layout));
    DiskLabel label = espLabel();
    label.volume_kind = c.kind;
    label.esp = c.esp;
    MemoryDisk disk{c.sector_size, std::vector<uint8_t>(layout.disk_sectors * c.sector_size)};
    std::vector<uint8_t> work(DISK_WORK_BYTES);
    ASSERT_EQ(0, disk_write_table(layout, label, work.data(), MemoryDisk::write, &disk));
    const QByteArray bytes(reinterpret_cast<const char *>(disk.bytes.data()), static_cast<int>(disk.bytes.size()));
    EXPECT_EQ(c.sha256, QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex().toStdString());
}

INSTANTIATE_TEST_SUITE_P(
    Disk, SingleVolumeDisks,
    ::testing::Values(
        SingleVolumeCase{"MbrFat32", DISK_TABLE_MBR, 512, DISK_VOLUME_FAT32, false, 20480, 0, 
                         "f7c6c019494a1308ea3a1395e22b7e04ff6c991d728840f393270df6069ac7ed"},
        SingleVolumeCase{"MbrFat16", DISK_TABLE_MBR, 512, DISK_VOLUME_FAT16, false, 40960, 0, 
                         "72c3aec8c210b83cf7346b2d0aaa51d042fde5119cc0c088ffb66752d809b7cf"},
        SingleVolumeCase{"MbrEsp4096", DISK_TABLE_MBR, 4096, DISK_VOLUME_FAT12, true, 2555, 0, 
                         "ef18385d4579f03034487972bf57e39409d95709d2479f9f02fc950470479a74"},
        SingleVolumeCase{"GptEsp", DISK_TABLE_GPT, 512, DISK_VOLUME_FAT32, true, 20480, 0, 
                         "e3725ac634b7794268851d1f0d77dd87222222c45e774fd4134aa723fff5451e"},
        SingleVolumeCase{"GptBasicData4096", DISK_TABLE_GPT, 4096, DISK_VOLUME_EXFAT, false, 2560, 0, 
                         "827102fcccba3f547ba2779897c6a9a2caab9844c72dc206bb132c3d3a2c1175"},
        SingleVolumeCase{"GptDevice", DISK_TABLE_GPT, 512, DISK_VOLUME_FAT16, false, 20480, 65536, 
                         "a6494dbf91ecbf5f3c4d44c1ea8b7be07aa888dce8d34c02ca99653fd06d7ac2"},
        SingleVolumeCase{"MbrDevice", DISK_TABLE_MBR, 512, DISK_VOLUME_FAT12, false, 4096, 8192, 
                         "0a2e00e132edfb7db5740a510827422213500b8cfa36bc6f67e9b6f9ca87d73a"}),
    [](const ::testing::TestParamInfo<SingleVolumeCase> &info) { return std::string(info.param.name); });

// --- Disks of several partitions ---

// A size with this bit set asks the partition to fill the disk, with the
// other bits as its least.
constexpr uint64_t FILL = 1ULL << 63;

const uint8_t *espType()
{
    return disk_type_by_name("esp")->guid;
}

void ask(DiskPartition *part, uint64_t size)
{
    part->fill = (size & FILL) != 0;
    part->size_sectors = size & ~FILL;
}

struct PartitionPlanCase {
    const char *name;
    uint8_t table;
    uint32_t sector_size;
    uint64_t align_bytes;  // 0: the default, 1 MiB
    uint64_t device_sectors;
    std::vector<uint64_t> sizes;
    int result;
    std::vector<uint64_t> starts;
    std::vector<uint64_t> sectors;
    uint64_t disk_sectors;
    uint32_t legacy_boot = 0;  // bit i: partition i
    int untyped = -1;          // a partition given no type
};

class PartitionPlans : public ::testing::TestWithParam<PartitionPlanCase>
{
};

TEST_P(PartitionPlans, PlacedInOrderOnTheAlignment)
{
    const PartitionPlanCase &c = GetParam();
    auto plan = std::make_unique<DiskPlan>();
    plan->table = c.table;
    plan->sector_size = c.sector_size;
    plan->align_bytes = c.align_bytes;
    plan->device_sectors = c.device_sectors;
    plan->count = static_cast<uint32_t>(c.sizes.size());
    for (uint32_t i = 0; i < plan->count; ++i) {
        DiskPartition &part = plan->partitions[i];
        ask(&part, c.sizes[i]);
        if (static_cast<int>(i) != c.untyped) {
            std::memcpy(part.type_guid, espType(), 16);
            part.mbr_type = 0x0C;
        }
        part.legacy_boot = (c.legacy_boot >> i & 1) != 0;
    }
    ASSERT_EQ(c.result, disk_plan_partitions(plan.get()));
    if (c.result != DISK_OK)
        return;
    ASSERT_EQ(c.starts.size(), c.sizes.size());
    for (uint32_t i = 0; i < plan->count; ++i) {
        SCOPED_TRACE("partition " + std::to_string(i + 1));
        EXPECT_EQ(c.starts[i], plan->partitions[i].first_sector);
        EXPECT_EQ(c.sectors[i], plan->partitions[i].sectors);
    }
    EXPECT_EQ(c.disk_sectors, plan->disk_sectors);
}

constexpr uint64_t MIB_4 = 4 * 1048576;

INSTANTIATE_TEST_SUITE_P(
    Disk, PartitionPlans,
    ::testing::Values(
        // 512-byte sectors: 1 MiB is 2048. Ends round up to the alignment; an
        // image file ends on the MiB after the last partition and a GPT's backup.
        PartitionPlanCase{"Gpt2", DISK_TABLE_GPT, 512, 0, 0, {20480, 5000}, DISK_OK, {2048, 22528}, {20480, 6144},
                          30720},
        PartitionPlanCase{"Mbr3", DISK_TABLE_MBR, 512, 0, 0, {2048, 4096, 100}, DISK_OK, {2048, 4096, 8192},
                          {2048, 4096, 2048}, 12288},
        PartitionPlanCase{"Gpt3Align4MiB", DISK_TABLE_GPT, 512, MIB_4, 0, {8192, 1, 10000}, DISK_OK,
                          {8192, 16384, 24576}, {8192, 8192, 16384}, 43008},
        PartitionPlanCase{"Mbr4Align4MiB", DISK_TABLE_MBR, 512, MIB_4, 0, {1, 8193, 8192, 1}, DISK_OK,
                          {8192, 16384, 32768, 40960}, {8192, 16384, 8192, 8192}, 51200},
        // A small alignment: the first partition goes right after the GPT's
        // entries (sector 34), or after the MBR itself.
        PartitionPlanCase{"GptAlign4KiB", DISK_TABLE_GPT, 512, 4096, 0, {9, 8}, DISK_OK, {40, 56}, {16, 8}, 2048},
        PartitionPlanCase{"MbrAlignOneSector", DISK_TABLE_MBR, 512, 512, 0, {100}, DISK_OK, {1}, {100}, 2048},
        // Any multiple of the sector size, not only powers of two.
        PartitionPlanCase{"GptAlign3MiB", DISK_TABLE_GPT, 512, 3 * 1048576, 0, {1, 6145}, DISK_OK, {6144, 12288},
                          {6144, 12288}, 26624},
        // 4096-byte sectors: 1 MiB is 256, the GPT's entries take 4.
        PartitionPlanCase{"Gpt4096", DISK_TABLE_GPT, 4096, 0, 0, {300, 10}, DISK_OK, {256, 768}, {512, 256}, 1280},
        // The last partition fills a disk of a given size, to the last aligned
        // sector before the GPT's backup (the disk's end on an MBR).
        PartitionPlanCase{"GptFillDevice", DISK_TABLE_GPT, 512, 0, 65536, {4096, FILL}, DISK_OK, {2048, 6144},
                          {4096, 57344}, 65536},
        PartitionPlanCase{"GptFillDeviceAlign4MiB", DISK_TABLE_GPT, 512, MIB_4, 100000, {1, FILL | 8192}, DISK_OK,
                          {8192, 16384}, {8192, 81920}, 100000},
        PartitionPlanCase{"MbrFillDevice", DISK_TABLE_MBR, 512, 0, 65536, {FILL}, DISK_OK, {2048}, {63488}, 65536},
        PartitionPlanCase{"MbrFillStopsAt2To32", DISK_TABLE_MBR, 512, 0, MBR_END + 100000, {2048, FILL}, DISK_OK,
                          {2048, 4096}, {2048, MBR_END - 4096}, MBR_END + 100000},
        PartitionPlanCase{"GptFillGoesPast2To32", DISK_TABLE_GPT, 512, 0, MBR_END + 100000, {FILL}, DISK_OK, {2048},
                          {MBR_END + 96256}, MBR_END + 100000},
        // An image file has no end to fill to: the partition gets its least.
        PartitionPlanCase{"FillImageGetsItsLeast", DISK_TABLE_GPT, 512, 0, 0, {FILL | 5000}, DISK_OK, {2048}, {6144},
                          10240},
        PartitionPlanCase{"FillLeastBeyondTheDevice", DISK_TABLE_GPT, 512, 0, 65536, {FILL | 61441},
                          DISK_DEVICE_TOO_SMALL, {}, {}, 0},
        PartitionPlanCase{"FillFindsNoRoomLeft", DISK_TABLE_GPT, 512, 0, 4096 + 33, {2048, FILL},
                          DISK_DEVICE_TOO_SMALL, {}, {}, 0},
        PartitionPlanCase{"GptDeviceJustLargeEnough", DISK_TABLE_GPT, 512, 0, 2048 + 4096 + 33, {2048, 2048},
                          DISK_OK, {2048, 4096}, {2048, 2048}, 2048 + 4096 + 33},
        PartitionPlanCase{"GptDeviceOneSectorShort", DISK_TABLE_GPT, 512, 0, 2048 + 4096 + 32, {2048, 2048},
                          DISK_DEVICE_TOO_SMALL, {}, {}, 0},
        PartitionPlanCase{"MbrDeviceOneSectorShort", DISK_TABLE_MBR, 512, 0, 6143, {2048, 2048},
                          DISK_DEVICE_TOO_SMALL, {}, {}, 0},
        // MBR sector numbers are 32-bit: every partition ends by 2^32.
        PartitionPlanCase{"MbrEndsAt2To32", DISK_TABLE_MBR, 512, 0, 0, {MBR_END - 4096, 2048}, DISK_OK,
                          {2048, MBR_END - 2048}, {MBR_END - 4096, 2048}, MBR_END + 2048},
        PartitionPlanCase{"MbrSecondPast2To32", DISK_TABLE_MBR, 512, 0, 0, {MBR_END - 4096, 2049}, DISK_BEYOND_MBR,
                          {}, {}, 0},
        PartitionPlanCase{"FiveOnMbr", DISK_TABLE_MBR, 512, 0, 0, {1, 1, 1, 1, 1}, DISK_TOO_MANY_PARTITIONS, {}, {},
                          0},
        PartitionPlanCase{"FiveOnGpt", DISK_TABLE_GPT, 512, 0, 0, {1, 1, 1, 1, 1}, DISK_OK,
                          {2048, 4096, 6144, 8192, 10240}, {2048, 2048, 2048, 2048, 2048}, 14336},
        PartitionPlanCase{"FillNotLast", DISK_TABLE_GPT, 512, 0, 65536, {FILL, 2048}, DISK_FILL_NOT_LAST, {}, {}, 0},
        PartitionPlanCase{"TwoFills", DISK_TABLE_MBR, 512, 0, 65536, {FILL, FILL}, DISK_FILL_NOT_LAST, {}, {}, 0},
        PartitionPlanCase{"EmptyPartition", DISK_TABLE_GPT, 512, 0, 0, {2048, 0}, DISK_EMPTY_PARTITION, {}, {}, 0},
        PartitionPlanCase{"EmptyFillOfAnImage", DISK_TABLE_GPT, 512, 0, 0, {FILL}, DISK_EMPTY_PARTITION, {}, {}, 0},
        PartitionPlanCase{"AlignNotASectorMultiple", DISK_TABLE_GPT, 512, 1000, 0, {1}, DISK_BAD_ALIGNMENT, {}, {},
                          0},
        PartitionPlanCase{"AlignBelowTheSectorSize", DISK_TABLE_GPT, 4096, 2048, 0, {1}, DISK_BAD_ALIGNMENT, {}, {},
                          0},
        PartitionPlanCase{"Align4GiB", DISK_TABLE_GPT, 512, 1ULL << 32, 0, {1}, DISK_OK, {1ULL << 23},
                          {1ULL << 23}, (1ULL << 24) + 2048},
        PartitionPlanCase{"AlignAbove4GiB", DISK_TABLE_GPT, 512, (1ULL << 32) + 512, 0, {1}, DISK_BAD_ALIGNMENT, {},
                          {}, 0},
        PartitionPlanCase{"NoMbrType", DISK_TABLE_MBR, 512, 0, 0, {1, 1}, DISK_NO_TYPE, {}, {}, 0, 0, 1},
        PartitionPlanCase{"NoGptType", DISK_TABLE_GPT, 512, 0, 0, {1, 1}, DISK_NO_TYPE, {}, {}, 0, 0, 0},
        PartitionPlanCase{"TwoActiveOnMbr", DISK_TABLE_MBR, 512, 0, 0, {1, 1, 1}, DISK_SEVERAL_ACTIVE, {}, {}, 0, 5},
        PartitionPlanCase{"TwoLegacyBootOnGpt", DISK_TABLE_GPT, 512, 0, 0, {1, 1}, DISK_OK, {2048, 4096},
                          {2048, 2048}, 8192, 3},
        PartitionPlanCase{"NoTable", DISK_TABLE_NONE, 512, 0, 0, {1}, DISK_BAD_TABLE, {}, {}, 0},
        PartitionPlanCase{"BadSectorSize", DISK_TABLE_GPT, 1000, 0, 0, {1}, DISK_BAD_SECTOR_SIZE, {}, {}, 0},
        // Sizes a file offset cannot reach are refused, not wrapped around.
        PartitionPlanCase{"PartitionPast2To63Bytes", DISK_TABLE_GPT, 512, 0, 0, {1ULL << 60}, DISK_TOO_LARGE, {},
                          {}, 0},
        PartitionPlanCase{"DisksPast2To63Bytes", DISK_TABLE_GPT, 512, 0, 0, {1ULL << 53, 1ULL << 53},
                          DISK_TOO_LARGE, {}, {}, 0}),
    [](const ::testing::TestParamInfo<PartitionPlanCase> &info) { return std::string(info.param.name); });

// A GPT has 128 entries: all of them can be used, no more.
TEST(PartitionPlanLimits, GptTakes128Partitions)
{
    for (const uint32_t count : {128u, 129u}) {
        auto plan = std::make_unique<DiskPlan>();
        plan->table = DISK_TABLE_GPT;
        plan->sector_size = 512;
        plan->count = count;
        for (uint32_t i = 0; i < count && i < DISK_MAX_PARTITIONS; ++i) {
            plan->partitions[i].size_sectors = 1;
            std::memcpy(plan->partitions[i].type_guid, espType(), 16);
        }
        EXPECT_EQ(count == 128 ? DISK_OK : DISK_TOO_MANY_PARTITIONS, disk_plan_partitions(plan.get())) << count;
        if (count == 128) {
            EXPECT_EQ(128u * 2048, plan->partitions[127].first_sector);
        }
    }
}

TEST(DiskTypes, NamesAndMbrTypes)
{
    struct Row {
        const char *name;
        const char *guid;
        uint8_t mbr_type;
    };
    const Row rows[] = {
        {"esp", "C12A7328-F81F-11D2-BA4B-00A0C93EC93B", 0xEF},
        {"ESP", "C12A7328-F81F-11D2-BA4B-00A0C93EC93B", 0xEF},
        {"msdata", "EBD0A0A2-B9E5-4433-87C0-68B6B72699C7", 0x07},
        {"data", "EBD0A0A2-B9E5-4433-87C0-68B6B72699C7", 0x07},
        {"linux", "0FC63DAF-8483-4772-8E79-3D69D8477DE4", 0x83},
        {"root-x86-64", "4F68BCE3-E8CD-4DB1-96E7-FBCAF984B709", 0x83},
        {"Root-ARM64", "B921B045-1DF0-41C3-AF44-4C6F280D3FAE", 0x83},
    };
    for (const Row &row : rows) {
        const DiskType *type = disk_type_by_name(row.name);
        ASSERT_NE(nullptr, type) << row.name;
        char text[37];
        disk_format_guid(type->guid, text);
        EXPECT_STREQ(row.guid, text) << row.name;
        EXPECT_EQ(row.mbr_type, type->mbr_type) << row.name;
    }
    for (const char *unknown : {"", "es", "espx", "root"})
        EXPECT_EQ(nullptr, disk_type_by_name(unknown)) << unknown;
    EXPECT_EQ(6u, disk_type_count);
}

// GUID text: the stored bytes of a known GUID, either case; anything but
// 8-4-4-4-12 hex digits is refused and leaves the bytes alone.
TEST(DiskGuidText, ParsedIntoStoredOrder)
{
    const uint8_t esp[16] = {0x28, 0x73, 0x2A, 0xC1, 0x1F, 0xF8, 0xD2, 0x11,
                             0xBA, 0x4B, 0x00, 0xA0, 0xC9, 0x3E, 0xC9, 0x3B};
    for (const char *text : {"C12A7328-F81F-11D2-BA4B-00A0C93EC93B", "c12a7328-f81f-11d2-ba4b-00a0c93ec93b"}) {
        uint8_t guid[16] = {};
        ASSERT_TRUE(disk_parse_guid(text, guid)) << text;
        EXPECT_EQ(0, std::memcmp(esp, guid, 16)) << text;
    }
    char text[37];
    disk_format_guid(esp, text);
    EXPECT_STREQ("C12A7328-F81F-11D2-BA4B-00A0C93EC93B", text);

    for (const char *bad : {"", "C12A7328-F81F-11D2-BA4B-00A0C93EC93", "C12A7328-F81F-11D2-BA4B-00A0C93EC93B0",
                            "C12A7328F-81F-11D2-BA4B-00A0C93EC93B", "C12A7328-F81F-11D2-BA4B_00A0C93EC93B",
                            "G12A7328-F81F-11D2-BA4B-00A0C93EC93B", "{C12A7328-F81F-11D2-BA4B-00A0C93EC93B}",
                            "C12A7328-F81F-11D2-BA4B"}) {
        uint8_t guid[16];
        std::memset(guid, 0x5A, 16);
        EXPECT_FALSE(disk_parse_guid(bad, guid)) << bad;
        for (const uint8_t b : guid)
            ASSERT_EQ(0x5A, b) << bad;
    }
}

// Disks of several partitions written to an image file and read back: the
// bytes this module owns are checked directly, then sfdisk and sgdisk read
// the table (where they are installed).
struct WrittenPartition {
    uint64_t size;           // sectors, FILL to fill
    const char *type;        // a disk_types name, or GUID text
    const char *sfdisk_type; // sfdisk's name of a GPT type (as "sfdisk -T" lists it), or the MBR type in hex
    const char *name;
    bool legacy_boot;
};

struct WrittenCase {
    const char *name;
    uint8_t table;
    uint64_t align_bytes;
    uint64_t device_sectors;
    bool boot_code;
    std::vector<WrittenPartition> partitions;
};

// A disk file that the module writes through its callback; sparse where it
// is not written.
struct FileDisk {
    uint32_t sector_size;
    std::fstream file;

    static int write(void *context, const uint8_t *data, uint64_t sector, uint32_t count)
    {
        FileDisk &disk = *static_cast<FileDisk *>(context);
        disk.file.seekp(static_cast<std::streamoff>(sector * disk.sector_size));
        disk.file.write(reinterpret_cast<const char *>(data),
                        static_cast<std::streamsize>(count) * disk.sector_size);
        return disk.file ? 0 : 5;
    }
};

// The GUID sfdisk knows by that name ("EFI System"), from its own list.
std::string sfdiskTypeGuid(const std::string &name)
{
    std::string list;
    if (oracle::run_command("sfdisk --label gpt -T", &list) != 0)
        return std::string();
    std::istringstream lines(list);
    std::string line;
    const std::regex row("\\s*([0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12})\\s+(.*\\S)\\s*");
    std::smatch m;
    while (std::getline(lines, line))
        if (std::regex_match(line, m, row) && m[2] == name)
            return m[1];
    return std::string();
}

std::string jsonField(const std::string &object, const std::string &key)
{
    std::smatch m;
    if (!std::regex_search(object, m, std::regex("\"" + key + "\":\\s*(\"([^\"]*)\"|[^,}\\s]+)")))
        return std::string();
    return m[2].matched ? m[2].str() : m[1].str();
}

class WrittenDisks : public ::testing::TestWithParam<WrittenCase>
{
};

TEST_P(WrittenDisks, ReadBackAsPlanned)
{
    const WrittenCase &c = GetParam();
    const bool gpt = c.table == DISK_TABLE_GPT;
    auto plan = std::make_unique<DiskPlan>();
    plan->table = c.table;
    plan->sector_size = 512;
    plan->align_bytes = c.align_bytes;
    plan->device_sectors = c.device_sectors;
    DiskIdentifiers ids{};
    disk_identifiers(SOME_DIGEST, &ids);
    std::memcpy(plan->disk_guid, ids.disk_guid, 16);
    plan->mbr_signature = ids.mbr_signature;
    if (c.boot_code)
        for (uint32_t i = 0; i < DISK_MBR_BOOT_CODE_BYTES; ++i)
            plan->boot_code[i] = static_cast<uint8_t>(0x90 + i);
    plan->count = static_cast<uint32_t>(c.partitions.size());
    for (uint32_t i = 0; i < plan->count; ++i) {
        const WrittenPartition &w = c.partitions[i];
        DiskPartition &part = plan->partitions[i];
        ask(&part, w.size);
        if (const DiskType *type = disk_type_by_name(w.type)) {
            std::memcpy(part.type_guid, type->guid, 16);
            part.mbr_type = type->mbr_type;
        } else {
            ASSERT_TRUE(disk_parse_guid(w.type, part.type_guid)) << w.type;
        }
        std::memcpy(part.unique_guid, ids.partition_guid, 16);
        part.unique_guid[0] = static_cast<uint8_t>(i);
        for (size_t u = 0; w.name[u] != 0; ++u)
            part.name[u] = static_cast<uint16_t>(w.name[u]);
        part.legacy_boot = w.legacy_boot;
    }
    ASSERT_EQ(DISK_OK, disk_plan_partitions(plan.get()));
    const uint64_t align = (c.align_bytes ? c.align_bytes : 1048576) / 512;

    ScopedTempDir dir;
    ASSERT_FALSE(dir.path().empty());
    const std::string image = dir.file("disk.img");
    ASSERT_TRUE(oracle::write_file(image, std::string()));
    std::filesystem::resize_file(image, plan->disk_sectors * 512);
    FileDisk disk{512, std::fstream(image, std::ios::in | std::ios::out | std::ios::binary)};
    std::vector<uint8_t> work(DISK_WORK_BYTES);
    ASSERT_EQ(0, disk_write_plan(*plan, work.data(), FileDisk::write, &disk));
    disk.file.close();

    // Sector 0 and the primary GPT: the boot code before the disk signature
    // (none on a protective MBR), each MBR entry's active flag and type, each
    // GPT entry's attributes.
    std::vector<uint8_t> head(34 * 512);
    std::ifstream(image, std::ios::binary)
        .read(reinterpret_cast<char *>(head.data()), static_cast<std::streamsize>(head.size()));
    EXPECT_EQ(0, std::memcmp(head.data(), plan->boot_code, DISK_MBR_BOOT_CODE_BYTES));
    EXPECT_EQ(gpt ? 0u : ids.mbr_signature, le32(head, 440));
    EXPECT_EQ(0x55, head[510]);
    EXPECT_EQ(0xAA, head[511]);
    for (uint32_t i = 0; i < DISK_MBR_PARTITIONS && !gpt; ++i) {
        const uint8_t *e = head.data() + 446 + 16 * i;
        EXPECT_EQ(i < plan->count && plan->partitions[i].legacy_boot ? 0x80 : 0x00, e[0]) << i;
        EXPECT_EQ(i < plan->count ? plan->partitions[i].mbr_type : 0, e[4]) << i;
    }
    for (uint32_t i = 0; i < plan->count && gpt; ++i)
        EXPECT_EQ(plan->partitions[i].legacy_boot ? DISK_GPT_LEGACY_BIOS_BOOTABLE : 0,
                  le32(head, 1024 + 128 * i + 48)) << i;

    NEEDS_LINUX_ORACLES();
    if (oracle::run_command("command -v sfdisk && command -v sgdisk") != 0)
        GTEST_SKIP() << "sfdisk and sgdisk are needed (tools/install-deps.sh installs them)";
    std::string json;
    ASSERT_EQ(0, oracle::run_command("sfdisk --json " + oracle::shell_quote(image), &json)) << json;
    EXPECT_EQ(gpt ? "gpt" : "dos", jsonField(json, "label")) << json;
    std::vector<std::string> entries;
    const std::regex object("\\{[^{}]*\\}");
    for (auto m = std::sregex_iterator(json.begin(), json.end(), object); m != std::sregex_iterator(); ++m)
        entries.push_back(m->str());
    ASSERT_EQ(c.partitions.size(), entries.size()) << json;
    for (size_t i = 0; i < entries.size(); ++i) {
        SCOPED_TRACE("partition " + std::to_string(i + 1));
        const WrittenPartition &w = c.partitions[i];
        const std::string &e = entries[i];
        const uint64_t start = std::stoull(jsonField(e, "start"));
        const uint64_t end = start + std::stoull(jsonField(e, "size"));
        EXPECT_EQ(plan->partitions[i].first_sector, start) << e;
        EXPECT_EQ(plan->partitions[i].first_sector + plan->partitions[i].sectors, end) << e;
        EXPECT_EQ(0u, start % align) << e;
        EXPECT_EQ(0u, end % align) << e;
        if (w.size & FILL) {
            // The last aligned end before the GPT's backup, or the disk's end.
            const uint64_t room = gpt ? std::stoull(jsonField(json, "lastlba")) + 1 : c.device_sectors;
            EXPECT_EQ(room / align * align, end) << json;
        }
        if (gpt) {
            uint8_t given[16];
            const std::string type =
                disk_parse_guid(w.sfdisk_type, given) ? std::string(w.sfdisk_type) : sfdiskTypeGuid(w.sfdisk_type);
            EXPECT_FALSE(type.empty()) << w.sfdisk_type;
            EXPECT_EQ(type, jsonField(e, "type")) << e;
            EXPECT_EQ(w.name, jsonField(e, "name")) << e;
            EXPECT_EQ(w.legacy_boot ? "LegacyBIOSBootable" : "", jsonField(e, "attrs")) << e;
        } else {
            EXPECT_EQ(w.sfdisk_type, jsonField(e, "type")) << e;
            EXPECT_EQ(w.legacy_boot ? "true" : "", jsonField(e, "bootable")) << e;
        }
    }
    // sgdisk checks a GPT; on an MBR disk it would check the GPT it could
    // become, which a partition filling the disk leaves no room for.
    std::string report;
    if (gpt) {
        EXPECT_EQ(0, oracle::run_command("sgdisk -v " + oracle::shell_quote(image), &report)) << report;
        EXPECT_NE(std::string::npos, report.find("No problems found")) << report;
    } else {
        // Its status is 0 whatever it finds.
        oracle::run_command("sfdisk --verify " + oracle::shell_quote(image), &report);
        EXPECT_NE(std::string::npos, report.find("No errors detected")) << report;
    }
    for (uint32_t i = 0; i < plan->count && gpt; ++i) {
        ASSERT_EQ(0, oracle::run_command("sgdisk -i " + std::to_string(i + 1) + " " + oracle::shell_quote(image),
                                         &report))
            << report;
        EXPECT_NE(std::string::npos, report.find(std::string("Attribute flags: ") +
                                                  (c.partitions[i].legacy_boot ? "0000000000000004"
                                                                               : "0000000000000000")))
            << report;
    }
}

constexpr uint64_t MIB_40 = 40 * 2048;

INSTANTIATE_TEST_SUITE_P(
    Disk, WrittenDisks,
    ::testing::Values(
        WrittenCase{"Gpt2",
                    DISK_TABLE_GPT,
                    0,
                    0,
                    false,
                    {{20480, "esp", "EFI System", "EFI System Partition", false},
                     {8192, "linux", "Linux filesystem", "root", true}}},
        WrittenCase{"Gpt3Align4MiBFillBootCode",
                    DISK_TABLE_GPT,
                    MIB_4,
                    MIB_40,
                    true,
                    {{8192, "esp", "EFI System", "ESP", false},
                     {10000, "root-x86-64", "Linux root (x86-64)", "root-a", true},
                     {FILL, "root-arm64", "Linux root (ARM-64)", "root-b", false}}},
        WrittenCase{"GptTypeGivenAsGuid",
                    DISK_TABLE_GPT,
                    0,
                    0,
                    false,
                    {{2048, "data", "Microsoft basic data", "DATA", false},
                     {2048, "3b8f8425-20e0-4f3b-907f-1a25a76f98e8", "3B8F8425-20E0-4F3B-907F-1A25A76F98E8",
                      "a name of thirty-six characters long", false}}},
        WrittenCase{"Mbr2",
                    DISK_TABLE_MBR,
                    0,
                    0,
                    false,
                    {{20480, "esp", "ef", "", true}, {8192, "linux", "83", "", false}}},
        WrittenCase{"Mbr3Align4MiBFillBootCode",
                    DISK_TABLE_MBR,
                    MIB_4,
                    MIB_40,
                    true,
                    {{8192, "msdata", "7", "", false},
                     {8192, "linux", "83", "", false},
                     {FILL, "linux", "83", "", true}}},
        WrittenCase{"Mbr4", DISK_TABLE_MBR, 0, 0, false,
                    {{1, "esp", "ef", "", false},
                     {1, "data", "7", "", false},
                     {1, "linux", "83", "", true},
                     {1, "linux", "83", "", false}}}),
    [](const ::testing::TestParamInfo<WrittenCase> &info) { return std::string(info.param.name); });

}  // namespace
