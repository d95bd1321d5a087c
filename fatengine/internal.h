// What the engine's source files share beyond the public header: internal
// constants and records (the directory walk), and the functions of each
// engine area that only the engine calls (the volume table and sector
// window, FAT entries and chains, the exFAT bitmap, names, directory
// walking and exFAT entry sets). Internal to the engine; its unit tests may
// use it too.
//
// The declarations are grouped by the source file that implements them.
#ifndef FAT_INTERNAL_H
#define FAT_INTERNAL_H

#include <cstdint>

#include "fat.h"
#include "ondisk.h"

// ---------------------------------------------------------------------------
// Constants
// ---------------------------------------------------------------------------
constexpr uint32_t NAME_BUFFER_UNITS = FAT_NAME_MAX_UNITS + 1;  // 255 units + terminator
constexpr uint32_t ENTRY_SET_BUFFER_BYTES = 608;  // 19 entries of 32 bytes
constexpr uint32_t FAT_DIR_LIMIT = 0x200000;      // bytes of one FAT directory
constexpr uint32_t EXFAT_DIR_LIMIT = 0x10000000;  // bytes of one exFAT directory
constexpr uint32_t CHAIN_END = 0xFFFFFFFF;        // end mark written into FAT entries
constexpr uint32_t CLUSTER_NONE = 0;              // chain results: no free cluster
constexpr uint32_t CLUSTER_INT_ERR = 1;           // chain results: inconsistency
constexpr uint32_t CLUSTER_DISK_ERR = 0xFFFFFFFF; // chain results: drive failure
constexpr uint32_t COUNT_UNKNOWN = 0xFFFFFFFF;    // free_count / last_cluster unknown
constexpr uint16_t CODE_PAGE_936 = 936;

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

// FatVolume::fsinfo_flags
enum : uint8_t {
    FSINFO_DIRTY = 0x01,           // free_count or last_cluster changed since the last FSInfo write
    FSINFO_NOT_MAINTAINED = 0x80,  // the volume has no usable FSInfo sector
};

// FatDir::entry_set_offset while the walk stands on no long name or entry set.
constexpr uint32_t ENTRY_SET_NONE = 0xFFFFFFFF;

// exFAT chain status (FatExfatObject::chain_status)
enum : uint8_t {
    CHAIN_IN_FAT = 0,
    CHAIN_CONTIGUOUS = 2,
    CHAIN_FRAGMENTED = 3,
    CHAIN_KIND_MASK = 0x03,      // the bits that hold one of the three kinds above
    CHAIN_DIR_STRETCHED = 0x04,
};

// ---------------------------------------------------------------------------
// Helpers shared by the engine's source files
// ---------------------------------------------------------------------------
inline bool is_path_separator(uint32_t c)
{
    return c == '/' || c == '\\';
}
// A byte of a UTF-8 path.
inline bool is_path_separator(char c)
{
    return is_path_separator(static_cast<uint32_t>(static_cast<uint8_t>(c)));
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

// The result code for a failed chain request: running out of clusters is
// FR_VOLUME_FULL, CLUSTER_INT_ERR and CLUSTER_DISK_ERR what they say.
inline FRESULT cluster_error(uint32_t c)
{
    if (c == CLUSTER_NONE)
        return FR_VOLUME_FULL;
    return c == CLUSTER_INT_ERR ? FR_INT_ERR : FR_DISK_ERR;
}

// FatFile::kept_attributes holds given attributes with this bit set, so
// that giving none at all (the archive bit cleared) is told from giving
// nothing.
constexpr uint8_t ATTRIBUTES_KEPT = 0x80;

// The attribute byte a file's sync leaves in its entry, whose byte is now
// `current`: the settable bits the file was given, or the archive bit added.
inline uint8_t synced_attributes(const FatFile *file, uint8_t current)
{
    if (!(file->kept_attributes & ATTRIBUTES_KEPT))
        return static_cast<uint8_t>(current | ATTR_ARCHIVE);
    return static_cast<uint8_t>((current & ~ATTR_SETTABLE) | (file->kept_attributes & ATTR_SETTABLE));
}

// The attribute byte an entry whose byte is `current` gets from
// fat_set_attributes.
inline uint8_t given_attributes(uint8_t current, uint8_t attributes)
{
    return static_cast<uint8_t>((current & ~ATTR_SETTABLE) | (attributes & ATTR_SETTABLE));
}

inline uint32_t volume_cluster_bytes(const FatVolume *vol)
{
    return static_cast<uint32_t>(vol->cluster_size) * vol->sector_size;
}

// ---------------------------------------------------------------------------
// Records
// ---------------------------------------------------------------------------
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

// ---------------------------------------------------------------------------
// volume.cpp: volume table, mounting, sector window, synchronisation
// ---------------------------------------------------------------------------
// Takes an optional "N:" volume prefix off *path; 0-7, or -1 when invalid.
int path_volume_number(const char **path);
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
// Grows the chain behind `cluster` (0: a new chain) by up to `want` clusters
// at once: those that `want` calls of chain_extend, each behind the cluster
// the call before gave, would take, for as long as each one follows the one
// before on the drive. The first of them (or a chain result as for
// chain_extend); *count: how many follow on from it (1 .. want). Where the
// chain already goes on, its next cluster alone (*count 1).
uint32_t chain_extend_run(FatObjectInfo *obj, uint32_t cluster, uint32_t want, uint32_t *count);
FRESULT chain_free(FatObjectInfo *obj, uint32_t cluster, uint32_t previous);
FRESULT bitmap_set_run(FatVolume *vol, uint32_t cluster, uint32_t count, int value);
// The first cluster from `cluster` on that starts `count` free clusters in a
// row, searching on from cluster 2 after the last one; CLUSTER_NONE or
// CLUSTER_DISK_ERR.
uint32_t bitmap_find_free(FatVolume *vol, uint32_t cluster, uint32_t count);
// How many of the `most` clusters from `cluster` on are free in a row.
FRESULT bitmap_free_run(FatVolume *vol, uint32_t cluster, uint32_t most, uint32_t *count);
FRESULT chain_write_first_fragment(FatObjectInfo *obj);
FRESULT chain_write_last_fragment(FatObjectInfo *obj, uint32_t last, uint32_t terminator);
fat_sector_t cluster_first_sector(const FatVolume *vol, uint32_t cluster);
FRESULT cluster_zero_fill(FatVolume *vol, uint32_t cluster);
// Makes vol->free_count exact when the volume did not record it.
FRESULT volume_count_free(FatVolume *vol);

// ---------------------------------------------------------------------------
// names.cpp: characters, path segments, short and long names, exFAT sets
// ---------------------------------------------------------------------------
// Next character of a path as a Unicode code point; 0 at the end, 0xFFFFFFFF
// for bytes that are no UTF-8 character. Advances *pos past the bytes used.
uint32_t path_decode_char(const char **pos);
uint16_t oem_to_unicode(uint32_t code, uint16_t code_page);
uint16_t unicode_to_oem(uint32_t unit, uint16_t code_page);
uint32_t unicode_upper(uint32_t unit);
// unicode_upper for units asked mostly in rising order, as a pass over every
// unit asks them: the walk remembers the row it reached and goes on from
// there (from the start again for a lower unit). A walk starts zeroed.
struct UpcaseWalk {
    const uint16_t *table;
    const uint16_t *row;
    uint32_t unit;
};
uint32_t unicode_upper_walk(UpcaseWalk *walk, uint32_t unit);
// The code page 936 code that a character takes in an 8.3 name or a FAT
// label: that of its upper-case form; 0 when it has none, or when the code's
// trail byte is that of a backslash or a bar.
uint32_t short_name_code(uint32_t c);
// Why a FAT label cannot hold the character c (a code point) at all, by its
// code page 936 form: FAT_TEXT_NO_CODE, FAT_TEXT_UPPER_NO_CODE or
// FAT_TEXT_TRAIL_BYTE; FAT_TEXT_OK when short_name_code gives it a code.
FatRefusal label_code_refusal(uint32_t c);
// Whether a FAT label refuses the character c (upper-cased) although it has a
// code: those no name holds and + , . ; = [ ].
bool fat_label_forbids(uint32_t c);
FRESULT name_parse_segment(FatDir *dir, const char **pos);
// The 8.3 name and status byte (12 bytes, as in FatDir::short_name) that the
// first segment of `segment` gets under the current long-name switch, without
// a volume. FR_OK or FR_INVALID_NAME.
FRESULT name_short_form(const char *segment, uint8_t *short_name);
// FAT directory entries that a new entry for a parsed name takes: the short
// entry and, when its status asks for them, one long-name entry per 13 units.
uint32_t name_fat_entries(const uint8_t *short_name, const uint16_t *long_name);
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

#endif
