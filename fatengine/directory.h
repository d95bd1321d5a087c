// What the engine's directory files share: walking (dir_walk.cpp), FAT names,
// lookup and adding (dir_names.cpp), labels (dir_label.cpp) and exFAT entry
// sets (exfat_dir.cpp), with the files (file.cpp) and the operations of each
// kind of volume (fat_ops.cpp, exfat_ops.cpp). Internal to the engine.
#ifndef FAT_DIRECTORY_H
#define FAT_DIRECTORY_H

#include <cstdint>

#include "internal.h"

constexpr uint8_t DOT = '.';

// An exFAT entry set: a file entry, a stream entry and as many name entries
// as the name needs, at least one.
constexpr uint32_t XNAME_UNITS_PER_ENTRY = 15;
constexpr uint32_t XSET_MIN_ENTRIES = 3;
// The entries of the set of a name of `units` UTF-16 units.
inline uint32_t exfat_set_entries(uint32_t units)
{
    return (units + XNAME_UNITS_PER_ENTRY - 1) / XNAME_UNITS_PER_ENTRY + 2;
}
// Bits of a stream entry's general flags.
constexpr uint8_t XFLAG_ALLOCATION_POSSIBLE = 0x01;
constexpr uint8_t XFLAG_NO_FAT_CHAIN = 0x02;   // the data is one contiguous run

// Loads the sector of the current entry into the window.
FRESULT dir_load_entry(FatDir *dir);
bool dir_entry_is_free(const FatVolume *vol, const uint8_t *entry);

// Absolute paths known to lead to directories (dir_walk.cpp). Paths end at
// the first control character.
uint32_t dir_path_length(const char *path);
// The key under which an absolute path would be known as a directory, or
// nullptr when it cannot be (a relative path, a trailing separator).
const char *dir_absolute_known_form(const FatVolume *vol, const char *path);

// Finds the volume of `path` (checked for `mode`) and resolves the rest of
// the path in `dir`: path_resolve's result, except that the root itself, which
// has no entry, is FR_INVALID_NAME. *vol stays null when the volume failed.
FRESULT dir_resolve_path(const char *path, uint8_t mode, FatVolume **vol, FatDir *dir);

// FAT directories (dir_names.cpp).
FRESULT fat_lookup(FatDir *dir);
FRESULT fat_add_entry(FatDir *dir);

// Whether a lookup is the one before a name is added (the last segment of
// a path): such a lookup builds the directory's names index on its way.
bool dir_lookup_gathers_for_add(const FatDir *dir);
// Reserves `count` entries for a new name: right after the last entry in
// use when the names index of the directory holds, else the first free run
// from the start (and the index is forgotten).
FRESULT dir_reserve_for_name(FatDir *dir, uint32_t count);

// exFAT directories (exfat_dir.cpp).
FRESULT exfat_lookup(FatDir *dir);
FRESULT exfat_add_entry(FatDir *dir);
// A directory that was stretched gets its pending FAT links written and,
// unless it is the root, its grown size recorded in its own entry set.
FRESULT exfat_commit_stretch(FatDir *dir);
// Records `stamp` (FAT date and time) and `ten_ms` (10 ms steps beyond its
// two seconds) as the modification and access time of the entry set in the
// volume's buffer, and as its creation time when `create`, each with the
// engine's time zone.
void exfat_record_times(uint8_t *set, uint32_t stamp, bool create, uint8_t ten_ms);
// Fills in the entry set of a directory just made.
FRESULT exfat_finish_new_directory(FatDir *dir, uint32_t cluster, uint32_t stamp);
// Resets a file's entry set (found by `dir`) to an empty archive file and
// frees its old chain.
FRESULT exfat_truncate_file_set(FatFile *file, FatDir *dir, EntryChange change);
// Records a file's chain, size and times (`kept`: the creation time too) in
// its entry set.
FRESULT exfat_sync_file_set(FatFile *file, uint32_t stamp, bool kept);

#endif
