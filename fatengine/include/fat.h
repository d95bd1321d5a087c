// The FAT engine: FAT12/16/32 and exFAT volumes, created, mounted and filled.
// Plain records and free functions; every operation returns a result code,
// nothing throws, nothing allocates. The records are owned by their callers;
// the engine keeps only references to the registered volumes.
//
// The declarations are grouped by the source file that implements them.
#ifndef FAT_ENGINE_H
#define FAT_ENGINE_H

#include <cstdint>

#include "byteorder.h"

// ---------------------------------------------------------------------------
// Result codes
// ---------------------------------------------------------------------------
enum FRESULT : uint32_t {
    FR_OK = 0,
    FR_DISK_ERR = 1,
    FR_INT_ERR = 2,
    FR_NOT_READY = 3,
    FR_NO_FILE = 4,
    FR_NO_PATH = 5,
    FR_INVALID_NAME = 6,
    FR_DENIED = 7,
    FR_EXIST = 8,
    FR_INVALID_OBJECT = 9,
    FR_WRITE_PROTECTED = 10,
    FR_INVALID_DRIVE = 11,
    FR_NOT_ENABLED = 12,
    FR_NO_FILESYSTEM = 13,
    FR_MKFS_ABORTED = 14,
    FR_TIMEOUT = 15,
    FR_LOCKED = 16,
    FR_NOT_ENOUGH_CORE = 17,
    FR_TOO_MANY_OPEN_FILES = 18,
    FR_INVALID_PARAMETER = 19,
    FR_TOO_BIG = 20,
    FR_RAM_FILE = 21,
};

// ---------------------------------------------------------------------------
// Sector numbers
// ---------------------------------------------------------------------------
// A sector number or a count of sectors on a device, wide enough for any
// volume and disk; on-disk fields of 32 bits are checked where they are
// written.
typedef uint64_t fat_sector_t;
// A window, a cached copy or a record that holds no sector.
constexpr fat_sector_t SECTOR_NONE = UINT64_MAX;
// FatDir::sector and FatFile::sector hold no sector (the end of a directory,
// an empty file buffer): sector 0 is the boot sector, never one of those.
constexpr fat_sector_t SECTOR_UNSET = 0;

// ---------------------------------------------------------------------------
// Constants
// ---------------------------------------------------------------------------
// Sector sizes the engine handles; a volume's is its drive's, read when it is
// mounted or formatted.
constexpr uint32_t MIN_SECTOR_SIZE = 512;
constexpr uint32_t MAX_SECTOR_SIZE = 4096;
inline bool is_sector_size(uint32_t bytes)
{
    return bytes >= MIN_SECTOR_SIZE && bytes <= MAX_SECTOR_SIZE && (bytes & (bytes - 1)) == 0;
}
constexpr int VOLUME_SLOTS = 8;
constexpr uint32_t NAME_BUFFER_UNITS = 256;      // 255 units + terminator
constexpr uint32_t ENTRY_SET_BUFFER_BYTES = 608;  // 19 entries of 32 bytes
constexpr uint32_t DIR_ENTRY_SIZE = 32;
constexpr uint32_t FAT_DIR_LIMIT = 0x200000;      // bytes of one FAT directory
constexpr uint32_t EXFAT_DIR_LIMIT = 0x10000000;  // bytes of one exFAT directory
constexpr uint8_t EXFAT_MAX_CLUSTER_SHIFT = 25;    // an exFAT cluster holds at most 32 MiB
constexpr uint32_t EXFAT_MAX_CLUSTER_BYTES = 1u << EXFAT_MAX_CLUSTER_SHIFT;
// The most clusters an exFAT volume of the engine has: cluster numbers stay
// clear of the values the engine gives chain results.
constexpr uint32_t EXFAT_CLUSTER_LIMIT = 0x7FFFFFFD;
// Readers take a volume of 4085 clusters or more as FAT16 and one of 65525
// or more as too big for FAT16, so FAT12 and FAT16 stop one short of those.
constexpr uint32_t FAT12_MAX_CLUSTERS = 4084;
constexpr uint32_t FAT16_MAX_CLUSTERS = 65524;
// FAT32 starts one above the count some readers still take as FAT16.
constexpr uint32_t FAT32_MIN_CLUSTERS = 65526;
// A layout whose first estimate is at most this many clusters sizes its FAT
// by the FAT12 rule (the system area then leaves fewer clusters than that).
constexpr uint32_t FAT12_SIZING_CLUSTERS = 4085;
constexpr uint32_t FAT32_MAX_CLUSTERS = 0x0FFFFFF5;
constexpr uint32_t CHAIN_END = 0xFFFFFFFF;        // end mark written into FAT entries
constexpr uint32_t CLUSTER_NONE = 0;              // chain results: no free cluster
constexpr uint32_t CLUSTER_INT_ERR = 1;           // chain results: inconsistency
constexpr uint32_t CLUSTER_DISK_ERR = 0xFFFFFFFF; // chain results: drive failure
constexpr uint32_t COUNT_UNKNOWN = 0xFFFFFFFF;    // free_count / last_cluster unknown
constexpr uint16_t CODE_PAGE_936 = 936;
constexpr uint32_t FAT_TIME_FIRST = 0x00210000;  // 1980-01-01 00:00:00
constexpr uint32_t FAT_TIME_LAST = 0xFF9FBF7D;   // 2107-12-31 23:59:58

// Volume types (FatVolume::fat_type)
enum : uint8_t { FS_NONE = 0, FS_FAT12 = 1, FS_FAT16 = 2, FS_FAT32 = 3, FS_EXFAT = 4 };

// Attribute bits
enum : uint8_t {
    ATTR_READ_ONLY = 0x01,
    ATTR_HIDDEN = 0x02,
    ATTR_SYSTEM = 0x04,
    ATTR_VOLUME_ID = 0x08,
    ATTR_DIRECTORY = 0x10,
    ATTR_ARCHIVE = 0x20,
    ATTR_LONG_NAME = 0x0F,
    ATTR_MASK = 0x3F,
};

// FatDir::short_name holds the 8.3 name in bytes 0-10 and its status byte here.
constexpr uint32_t SFN_STATUS = 11;

// Name status byte (FatDir::short_name[SFN_STATUS])
enum : uint8_t {
    SFN_LOSSY = 0x01,
    SFN_NEEDS_LFN = 0x02,
    SFN_LAST_SEGMENT = 0x04,
    SFN_BODY_LOWER = 0x08,
    SFN_EXT_LOWER = 0x10,
    SFN_DOT_NAME = 0x20,
    SFN_MATCH_SHORT_ONLY = 0x40,
    SFN_NO_NAME = 0x80,
};

// Why the last engine call that may run out of room did so (fat_last_full).
enum FatFull : uint8_t {
    FULL_NONE = 0,       // it did not, or it failed for another reason (the drive among them)
    FULL_VOLUME = 1,     // no free cluster was left
    FULL_DIRECTORY = 2,  // a directory at its largest, or with no numbered tail left for a name
    FULL_ROOT = 3,       // the fixed root directory of a FAT12/16 volume
};

// FatVolume::fsinfo_flags
enum : uint8_t {
    FSINFO_DIRTY = 0x01,           // free_count or last_cluster changed since the last FSInfo write
    FSINFO_NOT_MAINTAINED = 0x80,  // the volume has no usable FSInfo sector
};

// FatDir::entry_set_offset while the walk stands on no long name or entry set.
constexpr uint32_t ENTRY_SET_NONE = 0xFFFFFFFF;

// Open mode and file state bits (FatFile::flags)
enum : uint8_t {
    OPEN_READ = 0x01,
    OPEN_WRITE = 0x02,
    OPEN_CREATE_NEW = 0x04,
    OPEN_CREATE_ALWAYS = 0x08,
    OPEN_OR_CREATE = 0x10,
    FILE_MODIFIED = 0x40,
    FILE_BUFFER_DIRTY = 0x80,
};

// Format option bits
enum : uint8_t {
    FORMAT_FAT = 0x01,
    FORMAT_FAT32 = 0x02,
    FORMAT_EXFAT = 0x04,
    // A bare volume from the device's first sector, the only kind the engine
    // lays out (partition tables are the disk layer's): a request must carry it.
    FORMAT_NO_PARTITION = 0x08,
};

// exFAT chain status (FatObjectInfo::chain_status)
enum : uint8_t {
    CHAIN_IN_FAT = 0,
    CHAIN_CONTIGUOUS = 2,
    CHAIN_FRAGMENTED = 3,
    CHAIN_KIND_MASK = 0x03,      // the bits that hold one of the three kinds above
    CHAIN_DIR_STRETCHED = 0x04,
};

// ---------------------------------------------------------------------------
// On-disk offsets
// ---------------------------------------------------------------------------
// Boot sector, common part
enum : uint32_t {
    BS_JUMP = 0,
    BS_OEM_NAME = 3,
    BS_BYTES_PER_SECTOR = 11,
    BS_SECTORS_PER_CLUSTER = 13,
    BS_RESERVED_SECTORS = 14,
    BS_FAT_COUNT = 16,
    BS_ROOT_ENTRIES = 17,
    BS_TOTAL_SECTORS_16 = 19,
    BS_MEDIA = 21,
    BS_FAT_SIZE_16 = 22,
    BS_SECTORS_PER_TRACK = 24,
    BS_HEADS = 26,
    BS_HIDDEN_SECTORS = 28,
    BS_TOTAL_SECTORS_32 = 32,
    BS_SIGNATURE = 510,
    // FAT12/16
    BS16_DRIVE_NUMBER = 36,
    BS16_BOOT_SIGNATURE = 38,
    BS16_SERIAL = 39,
    BS16_LABEL = 43,
    BS16_FS_TYPE = 54,
    // FAT32
    BS32_FAT_SIZE = 36,
    BS32_FLAGS = 40,
    BS32_VERSION = 42,
    BS32_ROOT_CLUSTER = 44,
    BS32_FSINFO_SECTOR = 48,
    BS32_BACKUP_BOOT = 50,
    BS32_DRIVE_NUMBER = 64,
    BS32_BOOT_SIGNATURE = 66,
    BS32_SERIAL = 67,
    BS32_LABEL = 71,
    BS32_FS_TYPE = 82,
    // exFAT
    BSX_PARTITION_OFFSET = 64,
    BSX_VOLUME_LENGTH = 72,
    BSX_FAT_OFFSET = 80,
    BSX_FAT_LENGTH = 84,
    BSX_HEAP_OFFSET = 88,
    BSX_CLUSTER_COUNT = 92,
    BSX_ROOT_CLUSTER = 96,
    BSX_SERIAL = 100,
    BSX_REVISION = 104,
    BSX_VOLUME_FLAGS = 106,
    BSX_SECTOR_SHIFT = 108,
    BSX_CLUSTER_SHIFT = 109,
    BSX_FAT_COUNT = 110,
    BSX_DRIVE_SELECT = 111,
    BSX_PERCENT_IN_USE = 112,
    BSX_BOOT_CODE = 120,
    // FSInfo
    FSI_LEAD_SIGNATURE = 0,
    FSI_STRUCT_SIGNATURE = 484,
    FSI_FREE_COUNT = 488,
    FSI_NEXT_FREE = 492,
};

constexpr uint16_t BOOT_SIGNATURE = 0xAA55;
constexpr uint32_t FSI_LEAD_VALUE = 0x41615252;
constexpr uint32_t FSI_STRUCT_VALUE = 0x61417272;

// Short directory entry
enum : uint32_t {
    DIR_NAME = 0,
    DIR_ATTR = 11,
    DIR_CASE = 12,
    DIR_CREATE_TENTHS = 13,
    DIR_CREATE_TIME = 14,
    DIR_ACCESS_DATE = 18,
    DIR_CLUSTER_HIGH = 20,
    DIR_MODIFY_TIME = 22,
    DIR_CLUSTER_LOW = 26,
    DIR_FILE_SIZE = 28,
};

// Long-name entry
enum : uint32_t {
    LDIR_ORDER = 0,
    LDIR_ATTR = 11,
    LDIR_TYPE = 12,
    LDIR_CHECKSUM = 13,
    LDIR_CLUSTER = 26,
};
constexpr uint8_t LDIR_LAST_FLAG = 0x40;
constexpr uint8_t DELETED_MARK = 0xE5;
constexpr uint8_t E5_STAND_IN = 0x05;

// exFAT entry set (offsets within the set buffer)
enum : uint32_t {
    XDIR_TYPE = 0,
    XDIR_SECONDARY_COUNT = 1,
    XDIR_SET_CHECKSUM = 2,
    XDIR_ATTR = 4,
    XDIR_CREATE_TIME = 8,
    XDIR_MODIFY_TIME = 12,
    XDIR_ACCESS_TIME = 16,
    XDIR_CREATE_TENTHS = 20,
    XDIR_MODIFY_TENTHS = 21,
    XDIR_CREATE_ZONE = 22,
    XDIR_MODIFY_ZONE = 23,
    XDIR_ACCESS_ZONE = 24,
    XDIR_STREAM_TYPE = 32,
    XDIR_GENERAL_FLAGS = 33,
    XDIR_NAME_LENGTH = 35,
    XDIR_NAME_HASH = 36,
    XDIR_VALID_LENGTH = 40,
    XDIR_FIRST_CLUSTER = 52,
    XDIR_DATA_LENGTH = 56,
    XDIR_NAME_ENTRIES = 64,
    // label entry (0x83) and bitmap entry (0x81), offsets within the entry
    XLABEL_LENGTH = 1,
    XLABEL_TEXT = 2,
    XBITMAP_FIRST_CLUSTER = 20,
    XBITMAP_SIZE = 24,
    XUPCASE_CHECKSUM = 4,
    XUPCASE_FIRST_CLUSTER = 20,
    XUPCASE_SIZE = 24,
};
enum : uint8_t {
    XTYPE_BITMAP = 0x81,
    XTYPE_UPCASE = 0x82,
    XTYPE_LABEL = 0x83,
    XTYPE_FILE = 0x85,
    XTYPE_STREAM = 0xC0,
    XTYPE_NAME = 0xC1,
};

// ---------------------------------------------------------------------------
// Helpers shared by the engine's source files
// ---------------------------------------------------------------------------
inline bool is_path_separator(uint32_t c)
{
    return c == '/' || c == '\\';
}

// Characters that no name and no label may hold.
inline bool is_forbidden_in_name(uint32_t c)
{
    return c == '"' || c == '*' || c == ':' || c == '<' || c == '>' || c == '?' || c == '|' ||
           c == 0x7F || is_path_separator(c);
}

// Whether a chain result is a failure other than "no free cluster".
inline bool is_chain_error(uint32_t value)
{
    return value == CLUSTER_INT_ERR || value == CLUSTER_DISK_ERR;
}

// Whether a chain request gave no cluster at all (none free, or a failure).
inline bool is_chain_failure(uint32_t value)
{
    return value == CLUSTER_NONE || is_chain_error(value);
}

// The result code for a failed chain request (CLUSTER_NONE, CLUSTER_INT_ERR
// or CLUSTER_DISK_ERR); `when_full` is what running out of clusters means to
// the caller.
inline FRESULT cluster_error(uint32_t c, FRESULT when_full)
{
    if (c == CLUSTER_NONE)
        return when_full;
    return c == CLUSTER_INT_ERR ? FR_INT_ERR : FR_DISK_ERR;
}

// ---------------------------------------------------------------------------
// Records
// ---------------------------------------------------------------------------
struct VolumeOps;   // volume_ops.h: what differs between the kinds of volume

// The storage a volume lives on, filled in by its owner: where the device
// starts on its medium, how many sectors of what size it has, and how to
// read, write and flush them. The engine addresses the device's sectors
// 0 .. sector_count - 1 and never sees the medium; the callbacks add
// first_sector. Each callback returns 0 on success, anything else on
// failure; a transfer carries at most BLOCKDEV_TRANSFER_BYTES.
struct FatDevice {
    void *context;              // the owner's, handed back untouched
    int (*read)(const FatDevice *device, void *buffer, fat_sector_t sector, uint32_t count);
    int (*write)(const FatDevice *device, const void *data, fat_sector_t sector, uint32_t count);
    int (*flush)(const FatDevice *device);
    fat_sector_t first_sector;  // the device's first sector on its medium (a partition's start)
    fat_sector_t sector_count;
    uint32_t sector_size;       // bytes: 512, 1024, 2048 or 4096
    uint32_t erase_block;       // sectors; unusable sizes count as 1
};

struct FatVolume {
    uint8_t fat_type;          // FS_NONE .. FS_EXFAT
    const VolumeOps *ops;      // of the kind of volume mounted; nullptr while none is
    // The device the volume is mounted on, the caller's; nullptr mounts drive
    // 0 of the disk layer.
    const FatDevice *device;
    uint8_t fat_count;         // 1 or 2
    uint8_t window_dirty;
    uint8_t fsinfo_flags;      // bit 7: FSInfo not maintained; bit 0: counters changed
    uint32_t mount_id;         // the cache generation the mount began with
    uint16_t root_entry_count; // FAT12/16 root entries, 0 on FAT32
    uint32_t cluster_size;     // sectors (not bytes) per cluster, up to 65536 (exFAT)
    uint32_t sector_size;      // bytes per sector: 512, 1024, 2048 or 4096
    uint16_t *name_buffer;     // NAME_BUFFER_UNITS units, shared by all volumes
    uint8_t *entry_set_buffer; // ENTRY_SET_BUFFER_BYTES, shared by all volumes
    uint32_t last_cluster;     // allocation hint, COUNT_UNKNOWN when unknown
    uint32_t free_count;       // free clusters, COUNT_UNKNOWN when unknown
    uint32_t fat_entry_count;  // clusters + 2
    fat_sector_t fat_size;     // sectors per FAT copy
    fat_sector_t volume_start;
    fat_sector_t total_sectors;  // of the volume, as its boot sector states
    fat_sector_t fat_start;
    fat_sector_t root_dir_start; // first sector of the fixed root (FAT12/16), first cluster of the root (FAT32/exFAT)
    fat_sector_t data_start;   // first sector of cluster 2
    fat_sector_t bitmap_start; // exFAT allocation bitmap sector
    fat_sector_t window_sector;  // SECTOR_NONE = holds nothing
    uint32_t serial;           // volume serial number, from the boot sector
    uint8_t window[MAX_SECTOR_SIZE];
    // What the engine's cache knows of the volume is valid for this value
    // only; 0 while the volume was never mounted.
    uint32_t generation;
};

inline uint32_t volume_cluster_bytes(const FatVolume *vol)
{
    return static_cast<uint32_t>(vol->cluster_size) * vol->sector_size;
}

// The layout of a mounted volume, as the engine's callers see it.
struct FatVolumeInfo {
    uint8_t type;             // FS_FAT12 .. FS_EXFAT
    uint32_t cluster_bytes;
    uint32_t clusters;        // data clusters
    fat_sector_t volume_start;   // first sector of the volume on its device
    fat_sector_t total_sectors;  // sectors of the volume
    uint32_t sector_size;     // bytes
    uint32_t serial;          // the volume serial number its boot sector holds
};

// What an exFAT object knows beyond the shared header: how its chain is
// recorded and where its entry set lies. Unused on FAT12/16/32.
struct FatExfatObject {
    uint8_t chain_status;           // CHAIN_* kind, | CHAIN_DIR_STRETCHED
    uint32_t first_fragment_length; // clusters of the first, contiguous fragment
    uint32_t last_fragment_length;  // clusters of the last one, links pending
    uint32_t parent_cluster;        // directory holding the entry set
    uint32_t parent_size_status;    // its size (bits 31-8) | chain status
    uint32_t parent_offset;         // offset of the entry set in it
};

// Header shared by directory and file objects.
struct FatObjectInfo {
    FatVolume *volume;
    uint32_t mount_id;              // the volume's mount_id when the object was made
    uint8_t attributes;
    uint32_t start_cluster;         // 0: root directory, or no cluster yet
    uint64_t size;                  // bytes
    FatExfatObject exfat;
};

// How one write changes a directory entry (cache_entry_written).
enum EntryChange : uint8_t {
    ENTRY_APPEND = 0,  // a new entry after the last one in use
    ENTRY_RECORD = 1,  // an entry records its object anew (chain, size, times, attributes),
                       // keeping its name, its place and, for a directory, its first cluster
    ENTRY_REWRITE = 2, // anything else changed in place: a label, a file emptied for re-creation
    ENTRY_REUSE = 3,   // a deleted entry used again
};

// A position in one directory table.
struct FatDir {
    FatObjectInfo obj;
    uint32_t position;          // byte offset of the current entry
    uint32_t cluster;           // 0 for the fixed FAT12/16 root
    fat_sector_t sector;        // SECTOR_UNSET = end of the directory reached
    uint8_t *entry;             // current entry inside volume->window
    uint8_t short_name[12];     // 8.3 name + status byte
    uint32_t entry_set_offset;  // 0xFFFFFFFF = none
    uint8_t change;             // EntryChange of the entries the last reservation found
};

// One open file.
struct FatFile {
    FatObjectInfo obj;
    uint8_t flags;
    uint8_t error;              // sticky FRESULT
    uint64_t position;
    uint32_t cluster;
    fat_sector_t sector;        // sector held in buffer, SECTOR_UNSET = none
    fat_sector_t dir_sector;    // FAT: sector of the short entry
    uint8_t *dir_entry;         // FAT: the short entry inside volume->window
    uint32_t kept_stamp;        // times a sync records (fat_set_file_times); 0: the clock's
    uint8_t kept_ten_ms;        // exFAT: 10 ms steps (0-199) beyond kept_stamp's two seconds
    uint8_t buffer[MAX_SECTOR_SIZE];
};

// ---------------------------------------------------------------------------
// volume.cpp: volume table, mounting, sector window, synchronisation
// ---------------------------------------------------------------------------
// Takes an optional "N:" volume prefix off *path; 0-7, or -1 when invalid.
int path_volume_number(const char **path);
// Registers vol (or unregisters with nullptr) for the path's volume number;
// opt != 0 mounts at once.
FRESULT fat_mount(FatVolume *vol, const char *path, uint8_t opt);
// Unregisters the volume of the path's volume number, writing back first
// what the engine keeps changed for it; the record is the caller's again.
FRESULT fat_unmount(const char *path);
FRESULT volume_for_path(const char **path, FatVolume **vol, uint8_t mode);
// The device a volume lives on: its own, or drive 0 of the disk layer.
const FatDevice *volume_device(const FatVolume *vol);
// Transfers of the volume's device; 0 or the device's failure.
int device_read(const FatVolume *vol, void *buffer, fat_sector_t sector, uint32_t count);
int device_write(const FatVolume *vol, const void *data, fat_sector_t sector, uint32_t count);
// DRIVE_* state bits of a volume's device (nullptr: drive 0); a device
// record of the caller's is always ready.
uint8_t device_status(const FatDevice *device);
// Drive 0 as a device, its geometry read anew from the disk layer for the
// drive of volume number n (only 0 exists). FR_NOT_READY, FR_WRITE_PROTECTED
// (for a write access `mode`), FR_DISK_ERR or FR_OK. *image_bytes (when
// given): the drive's capacity in bytes, which may end inside a sector.
FRESULT drive0_refresh(int n, uint8_t mode, uint64_t *image_bytes);
const FatDevice *drive0_device(void);
// 0 FAT, 1 exFAT, 2 signature but no boot sector, 3 no signature, 4 read failure.
uint32_t boot_sector_check(FatVolume *vol, fat_sector_t sector);
FRESULT window_move(FatVolume *vol, fat_sector_t sector);
FRESULT window_flush(FatVolume *vol);
// Every write of the engine that does not go through the window: it drops
// the engine's copies of the sectors it overwrites, then hands the data to
// the drive. The disk layer's result.
int volume_write_sectors(FatVolume *vol, const void *data, fat_sector_t sector, uint32_t count);
FRESULT volume_sync(FatVolume *vol);
// Writes the window and every FAT and directory sector that the engine keeps
// changed in its cache to the drive. The engine does so by itself only when
// the cache is full and when the volume is unmounted or replaced; callers
// that read the drive behind the engine call it first.
FRESULT volume_write_back(FatVolume *vol);
// FAT date (bits 31-16) and time (bits 15-0) of now in local time, or the
// fixed time when one is set.
uint32_t fat_timestamp(void);
// Seconds since 1970 (UTC) as a FAT date and time, in UTC or in local time:
// two-second resolution rounded down, clamped into 1980 ... 2107.
uint32_t fat_time_from_unix(int64_t seconds, uint8_t utc);
// Makes fat_timestamp give this FAT date and time instead of the clock; 0
// returns to the clock.
void fat_set_fixed_time(uint32_t stamp);
// The serial number formatting gives a volume: with given set, this one;
// otherwise (the start) fat_timestamp's date and time of the format.
void fat_set_volume_serial(uint8_t given, uint32_t serial);
uint32_t fat_volume_serial(void);
// The zone of the times the engine records, as exFAT entry sets state it:
// 0x80 | the offset from UTC in steps of 15 minutes (7-bit two's
// complement); 0 says the zone is not known. FAT entries have no such field.
void fat_set_time_zone(uint8_t field);
uint8_t fat_time_zone(void);
void fat_set_use_lfn(uint8_t on);
void fat_set_root_entries(uint32_t count);
uint32_t fat_use_lfn(void);
uint32_t fat_root_entries(void);
// The volume registered in slot n (0-7), or nullptr.
FatVolume *volume_slot(int n);
// The layout of the volume of `path`, which is mounted first when it is
// registered only.
FRESULT fat_volume_info(const char *path, FatVolumeInfo *info);
// The free clusters of the volume of `path`, exact on every kind of volume:
// counted once when the volume does not record the number, kept up to date
// by every allocation and release after that.
FRESULT fat_free_clusters(const char *path, uint32_t *count);
// The same when the engine knows the number without reading the drive (the
// volume records it, or it was counted already); false otherwise.
bool fat_free_clusters_known(const char *path, uint32_t *count);
// Why the last fat_open, fat_write, fat_write_last, fat_mkdir or
// fat_set_label ran out of room; FULL_NONE when it did not. Such a failure
// is FR_DENIED, except for a file's data, which gets FR_DISK_ERR.
FatFull fat_last_full(void);
// The engine's side of it: a call that may run out of room starts clean,
// and the place that runs out names the kind and gets the call's result.
void full_reset(void);
FRESULT full_result(FatFull kind, FRESULT result);

// ---------------------------------------------------------------------------
// fatchain.cpp: FAT entries and cluster chains over the volume's operations;
// exfat_ops.cpp: the exFAT bitmap and pending fragments
// ---------------------------------------------------------------------------
// Byte `offset` of the first FAT, loaded into the window; nullptr when the
// drive fails.
uint8_t *fat_byte_at(FatVolume *vol, uint32_t offset);
// Maps a failed FAT write onto the cluster results of chain_extend.
uint32_t chain_result(FRESULT res);
uint32_t fat_entry_get(FatObjectInfo *obj, uint32_t cluster);
FRESULT fat_entry_put(FatVolume *vol, uint32_t cluster, uint32_t value);
uint32_t chain_extend(FatObjectInfo *obj, uint32_t cluster);
FRESULT chain_free(FatObjectInfo *obj, uint32_t cluster, uint32_t previous);
FRESULT bitmap_set_run(FatVolume *vol, uint32_t cluster, uint32_t count, int value);
uint32_t bitmap_find_free(FatVolume *vol, uint32_t cluster, uint32_t count);
FRESULT chain_write_first_fragment(FatObjectInfo *obj);
FRESULT chain_write_last_fragment(FatObjectInfo *obj, uint32_t last, uint32_t terminator);
fat_sector_t cluster_first_sector(const FatVolume *vol, uint32_t cluster);
FRESULT cluster_zero_fill(FatVolume *vol, uint32_t cluster);
uint64_t round_up_u64(uint64_t value, uint64_t unit);
// Makes vol->free_count exact when the volume did not record it.
FRESULT volume_count_free(FatVolume *vol);

// ---------------------------------------------------------------------------
// names.cpp: characters, path segments, short and long names, exFAT sets
// ---------------------------------------------------------------------------
// Paths, names and labels reach the engine as UTF-8 byte strings.
// Next character of a path as a Unicode code point; 0 at the end, 0xFFFFFFFF
// for bytes that are no UTF-8 character. Advances *pos past the bytes used.
uint32_t path_decode_char(const char **pos);
uint16_t oem_to_unicode(uint32_t code, uint16_t code_page);
uint16_t unicode_to_oem(uint32_t unit, uint16_t code_page);
uint32_t unicode_upper(uint32_t unit);
// The code page 936 code that a character takes in an 8.3 name or a FAT
// label: that of its upper-case form; 0 when it has none, or when the code's
// trail byte is that of a backslash or a bar.
uint32_t short_name_code(uint32_t c);
FRESULT name_parse_segment(FatDir *dir, const char **pos);
// The 8.3 name and status byte (12 bytes, as in FatDir::short_name) that the
// first segment of `segment` gets under the current long-name switch, without
// a volume. FR_OK or FR_INVALID_NAME.
FRESULT name_short_form(const char *segment, uint8_t *short_name);
// FAT directory entries that a new entry for a parsed name takes: the short
// entry and, when its status asks for them, one long-name entry per 13 units.
uint32_t name_fat_entries(const uint8_t *short_name, const uint16_t *long_name);
// The same for the first segment of `segment` under the current long-name
// switch; 0 for a name that cannot be created ("." or "..", or refused).
uint32_t name_entry_count(const char *segment);
void short_name_number(uint8_t *dst, const uint8_t *src, const uint16_t *long_name, uint32_t n);
uint8_t short_name_checksum(const uint8_t *name);
bool long_name_match(const uint16_t *name, const uint8_t *entry);
void long_name_store(const uint16_t *name, uint8_t *entry, uint8_t order, uint8_t checksum);
// A hash of a long name that ignores letter case, and the part of it that
// one long-name entry holds: the entries of a name add up to the name's
// hash, in whatever order they are met. Equal hashes say "maybe equal";
// different ones say "different".
uint64_t long_name_hash(const uint16_t *name);
uint64_t long_name_entry_hash(const uint8_t *entry);
void entry_set_build(uint8_t *buffer, const uint16_t *name);
uint16_t entry_set_checksum(const uint8_t *buffer);
uint16_t entry_set_name_hash(const uint16_t *name);
uint32_t entry_read_cluster(const FatVolume *vol, const uint8_t *entry);
void entry_write_cluster(const FatVolume *vol, uint8_t *entry, uint32_t cluster);

// Data tables (cp936_table.cpp, upcase_table.cpp)
constexpr uint32_t CP936_PAIR_COUNT = 21792;
// Pairs (code, unit) sorted by code, then one pair of zeros.
extern const uint16_t cp936_code_to_unit[(CP936_PAIR_COUNT + 1) * 2];
// Pairs (unit, code) sorted by unit, then one pair of zeros.
extern const uint16_t cp936_unit_to_code[(CP936_PAIR_COUNT + 1) * 2];
// Compressed upper-case rows for units below 0x1000 and from 0x1000 on.
extern const uint16_t upcase_rows_low[];
extern const uint16_t upcase_rows_high[];

// ---------------------------------------------------------------------------
// dir_walk.cpp, dir_names.cpp, dir_label.cpp, exfat_dir.cpp: walking and
// changing directory tables
// ---------------------------------------------------------------------------
FRESULT dir_set_position(FatDir *dir, uint32_t offset);
FRESULT dir_advance(FatDir *dir, bool stretch);
FRESULT dir_reserve_entries(FatDir *dir, uint32_t count);
FRESULT dir_lookup(FatDir *dir);
FRESULT dir_fetch_entry(FatDir *dir, bool label);
FRESULT dir_add_entry(FatDir *dir);
// dir->obj.volume must be set; resolves path from the root or current dir.
FRESULT path_resolve(FatDir *dir, const char *path);
FRESULT entry_set_read(FatDir *dir);
// Writes the set held in the volume's buffer back, as `change`.
FRESULT entry_set_write(FatDir *dir, EntryChange change);
FRESULT entry_set_read_parent(FatDir *dir, FatObjectInfo *obj);
void object_from_entry_set(FatVolume *vol, FatObjectInfo *obj);
FRESULT fat_mkdir(const char *path);
// Whether fat_mkdir created the directory at exactly this path since the last
// change of the volume other than an append.
bool fat_mkdir_made(const char *path);
FRESULT fat_set_label(const char *label);
// Gives the file or directory at path the creation and modification date and
// time (FAT format); the root directory has no entry to hold them.
// ten_ms: the 10 ms steps (0-199) beyond the two seconds of the FAT time,
// which exFAT entry sets keep and FAT entries do not.
FRESULT fat_set_times(const char *path, uint16_t date, uint16_t time, uint8_t ten_ms);
// The 8.3 names (11 bytes each, as stored) that the directory in which the
// next fat_open or fat_mkdir creates a name will receive later as names of
// their own: a numbered tail never takes one of them, so that creating them
// later cannot fail. The setting holds for that one call (it is cleared when
// the call ends); the caller owns the buffer and keeps it until then.
void fat_set_reserved_short_names(const uint8_t *names, uint32_t count);

// ---------------------------------------------------------------------------
// format.cpp
// ---------------------------------------------------------------------------
// What a volume is formatted from: fat_format reads the sector count and
// erase-block size from drive 0; fat_format_on takes the layout made of one.
struct FatFormatRequest {
    uint8_t options;         // FORMAT_* bits
    uint8_t forced_type;     // 0 = choose, 1 = FAT12, 2 = FAT16, 4 = exFAT
    uint32_t cluster_bytes;  // 0 = choose
    fat_sector_t sectors;    // the device's sector count
    uint64_t image_bytes;    // the capacity asked for, in bytes
    uint32_t erase_block;    // sectors; unusable sizes count as 1
    uint32_t sector_size;    // bytes; 0 = 512
};

// The layout a volume gets (all in sectors unless said otherwise).
struct FatLayout {
    uint8_t type;            // FS_FAT12, FS_FAT16, FS_FAT32 or FS_EXFAT
    fat_sector_t volume_start;
    fat_sector_t volume_size;
    uint32_t cluster;        // sectors per cluster
    uint32_t reserved;
    fat_sector_t fat_size;   // one FAT
    uint32_t root_size;      // the fixed root directory, 0 on FAT32
    fat_sector_t fat_start;
    uint32_t clusters;       // data clusters
    // exFAT only: the first sector of the cluster heap (cluster 2), and the
    // clusters formatting fills there (allocation bitmap, up-case table, root).
    fat_sector_t heap_start;
    uint32_t system_clusters;
    uint32_t sector_size;    // bytes
};

// The media byte and the geometry (sectors per track, heads) the boot sector
// of a FAT12/16/32 volume carries: a bare volume of 512-byte sectors the size
// of a standard diskette (360 KiB, 720 KiB, 1.2 MiB, 1.44 MiB, 2.88 MiB) gets
// the diskette's geometry and media 0xF0; every other volume, and any volume
// with sectors before it on its disk (hidden), a hard disk's 63 sectors, 255
// heads and media 0xF8.
struct FatMediaGeometry {
    uint8_t media;
    uint16_t sectors_per_track;
    uint16_t heads;
};
FatMediaGeometry fat_media_geometry(fat_sector_t volume_sectors, uint32_t sector_size, fat_sector_t hidden);

// The layout fat_format would lay down for the request, without a drive and
// without writing; refuses exactly what fat_format's layout step refuses.
FRESULT fat_format_layout(const FatFormatRequest *request, FatLayout *layout);
// cluster_bytes 0 = choose; forced_type 0 = choose, 1 = FAT12, 2 = FAT16,
// 4 = exFAT. FORMAT_EXFAT without FORMAT_FAT or FORMAT_FAT32 also asks for
// exFAT, whose clusters may be up to 32 MiB.
FRESULT fat_format(const char *path, uint8_t options, uint32_t cluster_bytes, void *work,
                   uint32_t work_bytes, uint8_t forced_type);
// Lays the layout that fat_format_layout chose down on the device (options:
// the FORMAT_* bits of that request, all of which the layout already
// carries); every volume registered on the device stops being mounted. work: at least one sector, lent for the writes.
FRESULT fat_format_on(const FatDevice *device, uint8_t options, const FatLayout *layout, void *work,
                      uint32_t work_bytes);

// ---------------------------------------------------------------------------
// file.cpp
// ---------------------------------------------------------------------------
FRESULT fat_open(FatFile *file, const char *path, uint8_t mode);
FRESULT fat_write(FatFile *file, const void *data, uint32_t count, uint32_t *written);
// The same for the last piece of a file, from a buffer that holds zeros after
// `count` up to the next whole sector: from a sector boundary, the sector in
// which the file ends goes out with the others in one transfer rather than
// from the file's buffer at close.
FRESULT fat_write_last(FatFile *file, const void *data, uint32_t count, uint32_t *written);
FRESULT fat_sync(FatFile *file);
// Gives an open file the creation and modification date and time (FAT
// format) that its syncs record, instead of the clock's.
// ten_ms as for fat_set_times.
void fat_set_file_times(FatFile *file, uint16_t date, uint16_t time, uint8_t ten_ms);
FRESULT fat_close(FatFile *file);

#endif
