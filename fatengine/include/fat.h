// The FAT engine: FAT12/16/32 and exFAT volumes, created, mounted and filled.
// Plain records and free functions; every operation returns a result code,
// nothing throws, nothing allocates. The records are owned by their callers;
// the engine keeps only references to the registered volumes.
//
// This header is what the engine's users see: result codes, the records they
// allocate, the entry points and the settings. The on-disk layout
// (fatengine/ondisk.h) and the engine's internal functions
// (fatengine/internal.h) stay inside the engine.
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
    // Running out of room, by what ran out: no free cluster was left (for a
    // file's data, a new directory or a directory that had to grow); a
    // directory at its largest, or with no numbered tail left for a name; the
    // fixed root directory of a FAT12/16 volume, which only a larger root
    // (not a larger volume) helps.
    FR_VOLUME_FULL = 22,
    FR_DIRECTORY_FULL = 23,
    FR_ROOT_FULL = 24,
};
// The code's name as written above ("FR_OK"), or null for a number that is no
// result code.
const char *fat_result_name(uint32_t code);

// ---------------------------------------------------------------------------
// Sector numbers
// ---------------------------------------------------------------------------
// A sector number or a count of sectors on a device, wide enough for any
// volume and disk; on-disk fields of 32 bits are checked where they are
// written.
typedef uint64_t fat_sector_t;
// A window, a cached copy or a record that holds no sector.
constexpr fat_sector_t SECTOR_NONE = UINT64_MAX;
// A walk's or an open file's sector that holds no sector (the end of a
// directory, an empty file buffer): sector 0 is the boot sector, never one
// of those.
constexpr fat_sector_t SECTOR_UNSET = 0;

// ---------------------------------------------------------------------------
// Sizes and limits
// ---------------------------------------------------------------------------
// Sector sizes the engine handles; a volume's is its drive's, read when it is
// mounted or formatted.
constexpr uint32_t MIN_SECTOR_SIZE = 512;
constexpr uint32_t MAX_SECTOR_SIZE = 4096;
inline bool is_sector_size(uint32_t bytes)
{
    return bytes >= MIN_SECTOR_SIZE && bytes <= MAX_SECTOR_SIZE && (bytes & (bytes - 1)) == 0;
}
// Volumes registered at a time (fat_mount's slots 0-7).
constexpr int VOLUME_SLOTS = 8;
// Bytes of one directory entry, on every kind of volume.
constexpr uint32_t DIR_ENTRY_SIZE = 32;
// A FAT12/16/32 cluster holds at most this many sectors.
constexpr uint32_t FAT_MAX_CLUSTER_SECTORS = 128;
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
// The entries a new exFAT root directory holds before any name: the label,
// the allocation bitmap and the up-case table.
constexpr uint32_t EXFAT_ROOT_RESERVED_ENTRIES = 3;
// The longest name, in UTF-16 units; a FAT label holds this many bytes of
// code page 936 and an exFAT label this many UTF-16 units.
constexpr uint32_t FAT_NAME_MAX_UNITS = 255;
constexpr uint32_t FAT_LABEL_MAX_BYTES = 11;
constexpr uint32_t EXFAT_LABEL_MAX_UNITS = 11;
constexpr uint32_t FAT_TIME_FIRST = 0x00210000;  // 1980-01-01 00:00:00
constexpr uint32_t FAT_TIME_LAST = 0xFF9FBF7D;   // 2107-12-31 23:59:58

// Volume types (FatVolume::fat_type)
enum : uint8_t { FS_NONE = 0, FS_FAT12 = 1, FS_FAT16 = 2, FS_FAT32 = 3, FS_EXFAT = 4 };

// Attribute bits of a directory entry, the same on FAT and exFAT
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
// The attribute bits a caller may give an entry (fat_set_attributes,
// fat_set_file_attributes); the directory and volume bits say what the entry
// is, and only the engine sets them.
constexpr uint8_t ATTR_SETTABLE = ATTR_READ_ONLY | ATTR_HIDDEN | ATTR_SYSTEM | ATTR_ARCHIVE;

// Open mode bits (fat_open), and the file state bits the engine keeps beside
// them in FatFile::flags.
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

// Rounds up to a whole number of units (a unit of 0 leaves the value).
inline uint64_t round_up_u64(uint64_t value, uint64_t unit)
{
    if (unit == 0)
        return value;
    uint64_t rest = value % unit;
    return rest == 0 ? value : value + (unit - rest);
}

// ---------------------------------------------------------------------------
// Records
// ---------------------------------------------------------------------------
// Fields marked "engine's own" are kept by the engine for itself: a caller
// allocates the record (zeroed) and leaves them alone.
struct VolumeOps;   // the engine's: what differs between the kinds of volume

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
    // Optional (nullptr where the owner has none): fills count sectors from
    // `sector` on with the bytes of the owner's source `source` from byte
    // `offset` on, or with zeros for FAT_SOURCE_ZEROS, in whatever way the
    // owner can do it best (sharing the source's blocks, leaving a range
    // that reads as zeros already unwritten). fat_append_clusters hands it
    // whole runs of a file's clusters; any count, not only a transfer's.
    int (*copy)(const FatDevice *device, intptr_t source, uint64_t offset, fat_sector_t sector, uint64_t count);
};
// The source of a copy that is all zeros (FatDevice::copy).
constexpr intptr_t FAT_SOURCE_ZEROS = -1;

// A mounted volume. The caller owns the record and names the device; every
// other field is the engine's own, filled in when the volume is mounted.
struct FatVolume {
    uint8_t fat_type;          // FS_NONE .. FS_EXFAT
    const VolumeOps *ops;      // engine's own: of the kind of volume mounted; nullptr while none is
    // The device the volume is mounted on, the caller's; nullptr mounts drive
    // 0 of the disk layer.
    const FatDevice *device;
    uint8_t fat_count;         // 1 or 2
    uint8_t window_dirty;      // engine's own
    uint8_t fsinfo_flags;      // engine's own: FSInfo not maintained, counters changed
    uint32_t mount_id;         // engine's own: the cache generation the mount began with
    uint16_t root_entry_count; // FAT12/16 root entries, 0 on FAT32
    uint32_t cluster_size;     // sectors (not bytes) per cluster, up to 65536 (exFAT)
    uint32_t sector_size;      // bytes per sector: 512, 1024, 2048 or 4096
    uint16_t *name_buffer;     // engine's own: shared by all volumes
    uint8_t *entry_set_buffer; // engine's own: shared by all volumes
    uint32_t last_cluster;     // engine's own: allocation hint, unknown at first
    uint32_t free_count;       // engine's own: free clusters, unknown at first
    uint32_t fat_entry_count;  // clusters + 2
    fat_sector_t fat_size;     // sectors per FAT copy
    fat_sector_t volume_start;
    fat_sector_t total_sectors;  // of the volume, as its boot sector states
    fat_sector_t fat_start;
    fat_sector_t root_dir_sector;  // first sector of the fixed root (FAT12/16); 0 elsewhere
    uint32_t root_dir_cluster;     // first cluster of the root (FAT32/exFAT); 0 on FAT12/16
    fat_sector_t data_start;   // first sector of cluster 2
    fat_sector_t bitmap_start; // exFAT allocation bitmap sector
    fat_sector_t window_sector;  // engine's own: SECTOR_NONE = holds nothing
    uint32_t serial;           // volume serial number, from the boot sector
    uint8_t window[MAX_SECTOR_SIZE];  // engine's own
    // Engine's own: what the engine's cache knows of the volume is valid for
    // this value only; 0 while the volume was never mounted.
    uint32_t generation;
};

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

// Engine's own, part of every open file: what an exFAT object knows beyond
// the shared header, how its chain is recorded and where its entry set lies.
// Unused on FAT12/16/32.
struct FatExfatObject {
    uint8_t chain_status;           // how the chain is recorded (internal.h: CHAIN_*)
    uint32_t first_fragment_length; // clusters of the first, contiguous fragment
    uint32_t last_fragment_length;  // clusters of the last one, links pending
    uint32_t parent_cluster;        // directory holding the entry set
    uint32_t parent_size;           // its size in bytes, a multiple of 256
    uint8_t parent_chain_status;    // its chain status
    uint32_t parent_offset;         // offset of the entry set in it
};

// Engine's own, part of every open file: the header shared by directory and
// file objects.
struct FatObjectInfo {
    FatVolume *volume;
    uint32_t mount_id;              // the volume's mount_id when the object was made
    uint8_t attributes;
    uint32_t start_cluster;         // 0: root directory, or no cluster yet
    uint64_t size;                  // bytes
    FatExfatObject exfat;
};

// One open file. The caller allocates it (zeroed) and hands it to fat_open;
// every field is the engine's own until fat_close.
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
    uint8_t kept_attributes;    // attributes a sync records (fat_set_file_attributes); 0: the engine's
    uint8_t buffer[MAX_SECTOR_SIZE];
};

// ---------------------------------------------------------------------------
// Volumes (volume.cpp)
// ---------------------------------------------------------------------------
// Registers vol (or unregisters with nullptr) for the path's volume number
// (an optional "N:" prefix, 0-7); opt != 0 mounts at once.
FRESULT fat_mount(FatVolume *vol, const char *path, uint8_t opt);
// Unregisters the volume of the path's volume number, writing back first
// what the engine keeps changed for it; the record is the caller's again.
FRESULT fat_unmount(const char *path);
// Writes the window and every FAT and directory sector that the engine keeps
// changed in its cache to the drive. The engine does so by itself only when
// the cache is full and when the volume is unmounted or replaced; callers
// that read the drive behind the engine call it first.
FRESULT volume_write_back(FatVolume *vol);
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

// ---------------------------------------------------------------------------
// Settings (volume.cpp)
// ---------------------------------------------------------------------------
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
// Whether FAT names always get long-name entries (on), or only when their
// 8.3 form cannot hold them (off).
void fat_set_use_lfn(uint8_t on);
uint32_t fat_use_lfn(void);
// The entries of the fixed root directory that formatting gives a FAT12/16 volume.
void fat_set_root_entries(uint32_t count);
uint32_t fat_root_entries(void);

// ---------------------------------------------------------------------------
// Names and labels (names.cpp)
// ---------------------------------------------------------------------------
// Paths, names and labels reach the engine's entry points as UTF-8 byte
// strings; the checks below take UTF-16 units, the form names are kept in.

// Why the engine refuses a name or a label.
enum FatRefusal : uint8_t {
    FAT_TEXT_OK = 0,
    FAT_TEXT_CONTROL,        // a control character (below U+0020)
    FAT_TEXT_HALF,           // one half of a surrogate pair standing alone
    FAT_TEXT_SEPARATOR,      // a name: "\", which splits it into directories like "/"
    FAT_TEXT_FORBIDDEN,      // " * : < > ? | DEL in a name; in a label also / \ and, on FAT, + , . ; = [ ]
    FAT_TEXT_NO_CODE,        // a FAT label: the character has no code page 936 form
    FAT_TEXT_UPPER_NO_CODE,  // a FAT label: its upper-case form has none (it has one itself)
    FAT_TEXT_TRAIL_BYTE,     // a FAT label: its code ends in the byte of \ or |, which checkers refuse
    FAT_TEXT_TOO_LONG,       // longer than a name or a label holds
    FAT_TEXT_DELETED_MARK,   // a FAT label: its first byte would mark a deleted entry
};

// What a check found: the first UTF-16 unit refused (`at`, for reasons that
// name a character) and the room the text takes (`length`: UTF-16 units of a
// name or an exFAT label, bytes of a FAT label in code page 936, a character
// without a code counting as one).
struct FatTextCheck {
    FatRefusal reason;
    uint32_t at;
    uint32_t length;
};

// One name (no separators) as a new entry would take it: its first unit that
// cannot stand in a name, or FAT_TEXT_TOO_LONG beyond FAT_NAME_MAX_UNITS.
// Trailing dots and spaces, which the engine drops, count for neither.
FatTextCheck fat_check_name(const uint16_t *units, uint32_t count);
// A volume label for a volume of `type` (FS_FAT12 .. FS_EXFAT). A FAT label
// is stored upper-cased in code page 936 alone: first the units it cannot
// store at all (control, half, no code, upper-case without code, trail
// byte), then those it refuses (FAT_TEXT_FORBIDDEN), then the length
// (FAT_LABEL_MAX_BYTES), then its first byte. An exFAT label is UTF-16, unit
// by unit: control, forbidden or half; then the length
// (EXFAT_LABEL_MAX_UNITS).
FatTextCheck fat_check_label(uint8_t type, const uint16_t *units, uint32_t count);

// The key under which the engine finds a name: trailing dots and spaces
// dropped, every unit upper-cased. Two names with the same key are one name
// in a directory. Writes at most `count` units to `key` (which may be
// `units` itself) and returns how many.
uint32_t fat_name_key(const uint16_t *units, uint32_t count, uint16_t *key);

// The 8.3 name a new FAT entry named `name` (one segment, UTF-8) gets under
// the current long-name switch, before its directory is known.
enum FatShortForm : uint8_t {
    FAT_SHORT_EXACT = 0,     // stored under exactly these 11 bytes
    FAT_SHORT_NUMBERED = 1,  // lossy: the directory gives it a numbered tail
    FAT_SHORT_NONE = 2,      // refused, or "." or "..": no entry is made
};
FatShortForm fat_short_name(const char *name, uint8_t *short_name);
// The directory entries a new entry named `segment` (UTF-8) takes on FAT
// under the current long-name switch: the short entry and one long-name
// entry per 13 units when it has them; 0 for a name that cannot be created
// ("." or "..", or refused).
uint32_t fat_name_entries(const char *segment);
// The directory entries a new exFAT entry named by `count` UTF-16 units
// takes: its file and stream entries and one name entry per 15 units, with
// trailing dots and spaces dropped.
uint32_t exfat_name_entries(const uint16_t *units, uint32_t count);

// ---------------------------------------------------------------------------
// Directories and labels (dir_names.cpp, dir_label.cpp)
// ---------------------------------------------------------------------------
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
// Gives the file or directory at path the read-only, hidden, system and
// archive bits of `attributes`, in place of those its entry has; any bit
// outside ATTR_SETTABLE is refused (FR_INVALID_PARAMETER). The root
// directory has no entry to hold them. A file that is still open records
// its own at its next sync (fat_set_file_attributes).
FRESULT fat_set_attributes(const char *path, uint8_t attributes);
// The 8.3 names (11 bytes each, as stored) that the directory in which the
// next fat_open or fat_mkdir creates a name will receive later as names of
// their own: a numbered tail never takes one of them, so that creating them
// later cannot fail. The setting holds for that one call (it is cleared when
// the call ends) on the volume as it is mounted now; the caller owns the
// buffer and keeps it until then.
void fat_set_reserved_short_names(const uint8_t *names, uint32_t count);

// ---------------------------------------------------------------------------
// Formatting (format.cpp)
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

// What a volume's boot sector carries beyond its layout (fat_format_boot).
struct FatBootRecord {
    // The sectors before the volume on the disk it will be read from, as
    // the boot sector records them (FAT: the hidden sectors, in 32 bits;
    // exFAT: the partition offset), when hidden_given is set; otherwise the
    // device's first sector on its medium plus the volume's start, as
    // fat_format_on records it. A volume that another tool places inside a
    // disk is built bare and told where it will lie.
    uint8_t hidden_given;
    fat_sector_t hidden_sectors;
    // A FAT boot sector made elsewhere (a boot loader's), code_bytes long (512
    // or the sector size), whose boot code the volume keeps: its jump and
    // every byte after the fields the engine fills (fat_boot_fields_end) are
    // its, the rest of the sector the engine's. nullptr: the engine's own.
    const uint8_t *boot_code;
    uint32_t boot_code_bytes;
};

// What fat_boot_code_check finds wrong with a boot sector made elsewhere.
enum : uint8_t {
    BOOT_CODE_OK = 0,
    BOOT_CODE_SIZE = 1,          // neither 512 bytes nor the sector size
    BOOT_CODE_SIGNATURE = 2,     // no 0x55 0xAA at bytes 510 and 511
    BOOT_CODE_JUMP = 3,          // does not start with EB xx 90 or E9 xx xx
    BOOT_CODE_EXFAT = 4,         // the volume is exFAT, whose boot code is not taken this way
    BOOT_CODE_LANDING = 5,       // the jump lands inside the fields the engine fills, or past the code
};
// Bytes 0 .. this - 1 of the boot sector of a volume of the type are the
// jump and the fields the engine fills (the BIOS parameter block and the
// extended fields up to the file-system type text): 90 on FAT32, 62 on
// FAT12/16.
uint32_t fat_boot_fields_end(uint8_t fat_type);
// Whether `code` (bytes long) can be the boot sector of a volume of the
// type (FS_FAT12 .. FS_EXFAT; 0: a FAT type not chosen yet, whose jump must
// land past the fields of FAT12/16) with sectors of sector_size bytes: a
// BOOT_CODE_* value. *jump_target (when given) is where the jump lands, in
// bytes from the start of the sector.
uint8_t fat_boot_code_check(const uint8_t *code, uint32_t bytes, uint32_t sector_size, uint8_t fat_type,
                            uint32_t *jump_target);
// Puts a checked boot sector's code into a boot sector the engine built for
// a volume of the type: bytes 0-2 and fat_boot_fields_end(fat_type) ..
// code_bytes - 1 come from `code`, the rest stays as it is.
void fat_merge_boot_code(uint8_t *boot_sector, const uint8_t *code, uint32_t code_bytes, uint8_t fat_type);
// fat_format_on with what the boot sector carries beyond the layout (boot
// nullptr: as fat_format_on). FR_INVALID_PARAMETER for boot code that
// fat_boot_code_check refuses for the layout, for hidden sectors beyond 32
// bits on FAT, and for any boot code on exFAT.
FRESULT fat_format_boot(const FatDevice *device, const FatLayout *layout, const FatBootRecord *boot, void *work,
                        uint32_t work_bytes);

// ---------------------------------------------------------------------------
// Files (file.cpp)
// ---------------------------------------------------------------------------
FRESULT fat_open(FatFile *file, const char *path, uint8_t mode);
// Writes data at the file's position. A volume with no free cluster left
// for the data gives FR_VOLUME_FULL.
FRESULT fat_write(FatFile *file, const void *data, uint32_t count, uint32_t *written);
// The same for the last piece of a file, from a buffer that holds zeros after
// `count` up to the next whole sector: from a sector boundary, the sector in
// which the file ends goes out with the others in one transfer rather than
// from the file's buffer at close.
FRESULT fat_write_last(FatFile *file, const void *data, uint32_t count, uint32_t *written);
// Appends `count` bytes, a whole number of clusters, to a file open for
// writing whose position is its end and a cluster boundary, without taking
// the data through memory: clusters are allocated as fat_write allocates
// them, and each run of them that follows on the drive goes to the device's
// copy callback with `source` and the offset in it of the run's first byte
// (`offset` for the first cluster appended). With FAT_SOURCE_ZEROS the file
// reads as zeros there. *written: the bytes appended, a whole number of
// clusters also on failure. FR_INVALID_PARAMETER when the file is not at
// such a boundary or count is not whole clusters, FR_NOT_ENABLED without a
// copy callback, FR_VOLUME_FULL when the clusters ran out (the clusters
// that could be allocated are copied first, and the file ends with them).
FRESULT fat_append_clusters(FatFile *file, uint64_t count, intptr_t source, uint64_t offset, uint64_t *written);
FRESULT fat_sync(FatFile *file);
// Gives an open file the creation and modification date and time (FAT
// format) that its syncs record, instead of the clock's.
// ten_ms as for fat_set_times.
void fat_set_file_times(FatFile *file, uint16_t date, uint16_t time, uint8_t ten_ms);
// Gives a file open for writing the read-only, hidden, system and archive
// bits that its syncs record, instead of the archive bit they add to what
// the entry has; bits outside ATTR_SETTABLE are refused.
FRESULT fat_set_file_attributes(FatFile *file, uint8_t attributes);
FRESULT fat_close(FatFile *file);

#endif
