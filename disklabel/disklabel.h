// Partition tables around one volume: where the partition goes on the disk,
// and the MBR or GPT sectors that describe it. Plain functions over caller
// buffers; the sectors reach the disk through the caller's write function.
#ifndef DISKLABEL_H
#define DISKLABEL_H

#include <cstddef>
#include <cstdint>

// The table a disk carries.
enum : uint8_t {
    DISK_TABLE_NONE = 0,  // a bare volume from sector 0 ("superfloppy")
    DISK_TABLE_MBR = 1,
    DISK_TABLE_GPT = 2,
};

// The kind of volume in the partition, for the MBR's partition type.
enum : uint8_t {
    DISK_VOLUME_FAT12 = 1,
    DISK_VOLUME_FAT16 = 2,
    DISK_VOLUME_FAT32 = 3,
    DISK_VOLUME_EXFAT = 4,
};

// Results of disk_plan.
enum : int {
    DISK_OK = 0,
    DISK_BAD_SECTOR_SIZE = 1,     // not a power of two from 512 to 4096 bytes
    DISK_BEYOND_MBR = 2,          // the partition ends beyond 2^32 sectors
    DISK_DEVICE_TOO_SMALL = 3,    // the device cannot hold the partition and the table
};

// The partition starts 1 MiB into the disk, in sectors of the disk's size.
constexpr uint64_t DISK_PARTITION_OFFSET_BYTES = 1048576;
// Every GPT has room for 128 entries of 128 bytes: 16 KiB, on either copy.
constexpr uint32_t DISK_GPT_ENTRY_COUNT = 128;
constexpr uint32_t DISK_GPT_ENTRY_BYTES = 128;
constexpr uint32_t DISK_GPT_ENTRIES_BYTES = DISK_GPT_ENTRY_COUNT * DISK_GPT_ENTRY_BYTES;
// A GPT partition name holds at most this many UTF-16 units.
constexpr uint32_t DISK_GPT_NAME_UNITS = 36;
// The work buffer disk_write_table needs, for sectors up to 4096 bytes.
constexpr uint32_t DISK_WORK_BYTES = DISK_GPT_ENTRIES_BYTES + 4096;

// Where everything lies, in sectors of sector_size bytes (logical blocks).
struct DiskLayout {
    uint8_t table;            // DISK_TABLE_*
    uint32_t sector_size;     // bytes; the LBA size of the disk, that of the volume
    uint64_t first_sector;    // of the partition (0 without a table)
    uint64_t volume_sectors;  // of the partition, the whole volume
    uint64_t disk_sectors;    // of the whole disk: its last sector holds the GPT backup header
};

// The identifiers of one disk; see disk_identifiers.
struct DiskIdentifiers {
    uint8_t disk_guid[16];       // on-disk (mixed-endian) byte order
    uint8_t partition_guid[16];  // on-disk byte order
    uint32_t mbr_signature;
};

// What the table says about its partition.
struct DiskLabel {
    uint8_t volume_kind;  // DISK_VOLUME_*
    bool esp;             // an EFI system partition
    DiskIdentifiers ids;
    uint16_t name[DISK_GPT_NAME_UNITS];  // GPT partition name, UTF-16, unused units 0
};

// Lays out a disk for a volume of volume_sectors. device_sectors: 0 for an
// image file, whose disk is the partition and the room of a GPT's backup
// after it (on an MBR disk too), rounded up to a whole MiB; otherwise the
// size of the device written to, which the table then describes and which
// must hold the partition (and a GPT's backup). Without a table the disk is
// the volume. DISK_OK or one of the refusals above.
int disk_plan(uint8_t table, uint32_t sector_size, uint64_t volume_sectors, uint64_t device_sectors,
              DiskLayout *layout);

// Bytes of a digest that disk_identifiers takes.
constexpr uint32_t DISK_ID_DIGEST_BYTES = 36;

// The disk GUID, the partition GUID and the MBR signature from 36 bytes of a
// digest of what the disk holds (the caller's hash): bytes 0-15 are the disk
// GUID and 16-31 the partition GUID as stored on the disk, each then marked
// as a version-4, RFC 4122 variant GUID (byte 7's high nibble 4, byte 8's
// top bits 10); bytes 32-35, little-endian, are the MBR signature (1 in
// place of 0, which means "none"). The same digest gives the same disk.
void disk_identifiers(const uint8_t *digest, DiskIdentifiers *ids);

// The MBR partition type of the label's volume on this layout.
uint8_t disk_mbr_type(const DiskLabel &label, const DiskLayout &layout);

// CRC-32 (the reflected 0x04C11DB7 polynomial of zlib and the GPT), continued
// from crc (0 to start).
uint32_t disk_crc32(uint32_t crc, const uint8_t *data, size_t bytes);

// Writes count sectors of the disk from data, at the disk's sector `sector`.
// Returns 0 on success.
typedef int (*DiskWrite)(void *context, const uint8_t *data, uint64_t sector, uint32_t count);

// Writes the table the layout names (nothing for DISK_TABLE_NONE): the MBR,
// or the protective MBR, the primary GPT header and entries and their backup
// at the disk's end. work: DISK_WORK_BYTES bytes. 0, or the first failing
// write's result.
int disk_write_table(const DiskLayout &layout, const DiskLabel &label, uint8_t *work, DiskWrite write,
                     void *context);

#endif
