// The partition-table module on its own: where the partition and the disk's
// end go for each table and sector size, and the sectors it writes, read
// back from a disk held in memory. Outside readers (sfdisk, sgdisk, fdisk)
// check 512-byte-sector disks in test_e2e_disks; 4096-byte sectors, the MBR
// limit and the CHS rules are checked here.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <QCryptographicHash>

#include "disklabel.h"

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
        for (int i = 7; i >= 0; --i)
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
        std::vector<uint8_t> copy(disk.bytes.begin() + header, disk.bytes.begin() + header + 92);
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

}  // namespace
