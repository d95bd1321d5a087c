// Partition tables: where partitions go on a disk, and the MBR or GPT
// sectors that describe them. Plain functions over caller records and
// buffers; the sectors reach the disk through the caller's write function.
// Two layers share the writer: disk_plan/disk_write_table place and describe
// one volume at 1 MiB (the single-volume disk), disk_plan_partitions and
// disk_write_plan place and describe up to 128 (GPT) or 4 (MBR) partitions.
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
    // Only disk_plan_partitions refuses these:
    DISK_BAD_TABLE = 4,           // DISK_TABLE_NONE: a bare volume has no partitions to place
    DISK_TOO_MANY_PARTITIONS = 5, // more than 4 on an MBR, more than 128 on a GPT
    DISK_BAD_ALIGNMENT = 6,       // not a whole multiple of the sector size, or above 4 GiB
    DISK_FILL_NOT_LAST = 7,       // a partition that fills the disk is not the last one
    DISK_EMPTY_PARTITION = 8,     // a partition of no sectors
    DISK_NO_TYPE = 9,             // MBR type 0 or a GPT type of zeros: readers skip the entry as unused
    DISK_SEVERAL_ACTIVE = 10,     // more than one MBR partition marked for legacy boot
    DISK_TOO_LARGE = 11,          // the disk would pass 2^63 bytes, what a file offset reaches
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

// --- Disks of several partitions ---

// MBR partition entries; the code in the MBR's first bytes, before the disk
// signature; the partitions a plan can hold (the GPT's entries).
constexpr uint32_t DISK_MBR_PARTITIONS = 4;
constexpr uint32_t DISK_MBR_BOOT_CODE_BYTES = 440;
constexpr uint32_t DISK_MAX_PARTITIONS = DISK_GPT_ENTRY_COUNT;
// Partitions start and end on multiples of this many bytes unless the plan
// says otherwise (align_bytes 0).
constexpr uint64_t DISK_DEFAULT_ALIGN_BYTES = 1048576;
// The largest alignment taken.
constexpr uint64_t DISK_MAX_ALIGN_BYTES = 0x100000000ULL;
// GPT attribute bit 2: BIOS boot code that reads a GPT (syslinux's gptmbr.bin)
// starts the partition that carries it.
constexpr uint64_t DISK_GPT_LEGACY_BIOS_BOOTABLE = 1ULL << 2;

// One partition: what is asked for, and where the planner put it.
struct DiskPartition {
    // Asked for. size_sectors: what the partition must hold, rounded up to
    // the alignment; with fill, the least it must get.
    uint64_t size_sectors;
    bool fill;               // the last partition only: it runs to the last aligned end the disk has room for
    uint8_t type_guid[16];   // GPT partition type, on-disk (mixed-endian) byte order
    uint8_t unique_guid[16]; // GPT partition GUID, on-disk byte order
    uint16_t name[DISK_GPT_NAME_UNITS];  // GPT partition name, UTF-16, unused units 0
    uint64_t attributes;     // GPT attribute bits as written (legacy_boot adds bit 2)
    uint8_t mbr_type;        // MBR partition type
    // The partition legacy BIOS boot code starts: on an MBR the active flag
    // (0x80, at most one partition), on a GPT the legacy-BIOS-bootable bit.
    bool legacy_boot;
    // Placed by disk_plan_partitions, in sectors of the plan's size.
    uint64_t first_sector;
    uint64_t sectors;        // a multiple of the alignment
};

// A disk of several partitions, placed in order. About 20 KB; start from a
// zeroed one (DiskPlan plan{}), so that unused names, attributes and boot
// code are zeros.
struct DiskPlan {
    // Asked for.
    uint8_t table;            // DISK_TABLE_MBR or DISK_TABLE_GPT
    uint32_t sector_size;     // bytes: a power of two from 512 to 4096
    // Partitions start and end on multiples of this many bytes: any whole
    // multiple of the sector size up to DISK_MAX_ALIGN_BYTES (1 MiB, 4 MiB,
    // but also 3 MiB for a stripe of three); 0 for DISK_DEFAULT_ALIGN_BYTES.
    uint64_t align_bytes;
    // 0: the disk is as large as its partitions need, plus the room of a
    // GPT's backup (kept on an MBR disk too), rounded up to a whole MiB (an
    // image file); a fill partition then gets its least. Otherwise the disk's
    // size, which the table describes and which must hold every partition.
    uint64_t device_sectors;
    uint8_t disk_guid[16];    // GPT, on-disk byte order
    uint32_t mbr_signature;   // MBR disk signature (a GPT's protective MBR carries 0)
    // Code for BIOS boot from the MBR (syslinux's mbr.bin or gptmbr.bin);
    // all zeros for none. On a GPT disk it goes into the protective MBR.
    uint8_t boot_code[DISK_MBR_BOOT_CODE_BYTES];
    uint32_t count;           // partitions used, in disk order
    DiskPartition partitions[DISK_MAX_PARTITIONS];
    // Placed by disk_plan_partitions.
    uint64_t disk_sectors;    // of the whole disk: its last sector holds the GPT backup header
};

// Places the plan's partitions in order, each at the first aligned sector
// after the table (or the partition before it) and ending on an aligned
// sector, and sets first_sector and sectors of each and disk_sectors.
// A fill partition runs to the last aligned sector before a GPT's backup
// (or the disk's end on an MBR; with a disk past 2^32 sectors, the last
// aligned sector within them). An MBR partition must end within 2^32
// sectors. DISK_OK, or the first refusal found (the placed fields are then
// unspecified).
int disk_plan_partitions(DiskPlan *plan);

// Writes the plan's table: the MBR (boot code, disk signature, one entry per
// partition, 0xAA55), or the protective MBR (boot code, one 0xEE entry over
// the disk), the primary GPT header and entries and their backup at the
// disk's end, with their CRCs. The plan is one disk_plan_partitions
// accepted. work: DISK_WORK_BYTES bytes. 0, or the first failing write's
// result.
int disk_write_plan(const DiskPlan &plan, uint8_t *work, DiskWrite write, void *context);

// A partition type known by name: its GPT type GUID (on-disk byte order)
// and the MBR type that goes with it.
struct DiskType {
    const char *name;
    uint8_t guid[16];
    uint8_t mbr_type;
};

// The types known by name, for listing them: "esp" (EFI System), "msdata"
// and "data" (Microsoft basic data; MBR 0x07 - a FAT volume built here takes
// disk_mbr_volume_type's instead), "linux" (Linux file system), "root-x86-64"
// and "root-arm64" (the Linux root file systems that systemd finds by type).
extern const DiskType disk_types[];
extern const uint32_t disk_type_count;

// The type of that name, compared without regard to ASCII case; nullptr
// for an unknown name.
const DiskType *disk_type_by_name(const char *name);

// A GUID written as 8-4-4-4-12 hex digits (either case), as sgdisk prints
// them, into its on-disk byte order: the first three fields little-endian.
// False, with guid untouched, for any other text.
bool disk_parse_guid(const char *text, uint8_t guid[16]);

// The text of an on-disk GUID: 36 characters, upper-case hex, and a 0.
void disk_format_guid(const uint8_t guid[16], char text[37]);

// The MBR type of a FAT or exFAT volume (DISK_VOLUME_*) whose partition
// ends at end_sector (its last sector + 1), or of an EFI system partition.
uint8_t disk_mbr_volume_type(uint8_t volume_kind, bool esp, uint64_t end_sector);

#endif
