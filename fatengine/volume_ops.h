// What differs between the kinds of volume, behind one record of operations
// that mounting picks for the volume (FatVolume::ops): FAT12, FAT16 and FAT32
// share everything but the width of a FAT entry (fat_ops.cpp); exFAT keeps
// its chains and allocation apart from the FAT and its names in entry sets
// (exfat_ops.cpp, exfat_dir.cpp). The code that walks chains, directories and
// files calls through the record and never asks which kind it is on.
// Each kind fills its record slot by slot, by name, and checks at compile
// time that none is left out (volume_ops_complete).
// Internal to the engine.
#ifndef FAT_VOLUME_OPS_H
#define FAT_VOLUME_OPS_H

#include <cstdint>

#include "internal.h"

struct VolumeOps {
    // --- FAT entries and chains ---------------------------------------------
    // The entry of a cluster already known to be in range, as a chain result.
    uint32_t (*entry_get)(FatObjectInfo *obj, uint32_t cluster);
    FRESULT (*entry_put)(FatVolume *vol, uint32_t cluster, uint32_t value);
    // Takes a free cluster (searching from `start`) and the free clusters
    // right behind it, up to `want` in all, and links them behind `cluster`
    // (0: a new chain); the first of them, CLUSTER_NONE or a chain error.
    // *count: the clusters taken.
    uint32_t (*allocate)(FatObjectInfo *obj, uint32_t cluster, uint32_t start, uint32_t want, uint32_t *count);
    // Releasing a chain: the chain is cut behind `previous` (0: none), every
    // run of neighbouring clusters on it is given back, and the object learns
    // what is left of it.
    FRESULT (*cut_chain)(FatObjectInfo *obj, uint32_t previous);
    FRESULT (*release_run)(FatVolume *vol, uint32_t first, uint32_t count);
    FRESULT (*chain_released)(FatObjectInfo *obj, uint32_t previous);
    // Free clusters, counted on the drive.
    FRESULT (*count_free)(FatVolume *vol, uint32_t *count);

    // --- Directories ------------------------------------------------------
    uint32_t dir_limit;         // bytes one directory may hold
    bool knows_directories;     // absolute paths are remembered with their directories
    // A short entry keeps the high half of its first cluster too (FAT32);
    // where it does not, that field is left as it is (entry_read_cluster).
    bool wide_entry_cluster;
    // The first cluster of the root directory (0: the fixed FAT12/16 root),
    // set up in the walk's object.
    uint32_t (*root_cluster)(FatDir *dir);
    bool (*entry_is_free)(const uint8_t *entry);
    FRESULT (*lookup)(FatDir *dir);
    FRESULT (*add_entry)(FatDir *dir);
    // Whether the loaded entry is what dir_fetch_entry looks for (a label,
    // or any name): FR_OK, FR_NO_FILE to go on, or a failure.
    FRESULT (*fetch_match)(FatDir *dir, bool label);
    // Enters the directory whose entry the walk stands on.
    void (*enter_directory)(FatDir *dir);
    // Enters a directory the cache knows (its object as a walk that entered
    // it left it): what a walk takes of that object.
    void (*enter_known)(FatDir *dir, const FatObjectInfo *known);
    // Enters the directory just made in the walk's directory, with first
    // cluster `cluster`: as enter_directory would, from its entry just written.
    void (*enter_made)(FatDir *dir, uint32_t cluster);
    // The walk's directory was stretched by one cluster at the end of its chain.
    void (*dir_stretched)(FatDir *dir);
    // What a stretch leaves pending is recorded before the entries are used.
    FRESULT (*commit_stretch)(FatDir *dir);

    // --- Entries of names -------------------------------------------------
    // Encodes a label into `buffer` (22 bytes); its length, or -1.
    int (*label_encode)(const char *label, uint8_t *buffer);
    // Writes the label into its entry (`fresh`: an entry just reserved);
    // an empty label removes the entry where the kind has no empty label.
    void (*label_store)(uint8_t *entry, const uint8_t *buffer, int length, bool fresh);
    // Copies of the label outside the root directory.
    FRESULT (*label_copies)(FatVolume *vol, const uint8_t *buffer, int length);
    // What the first cluster of a new directory holds before its entry is
    // added, and its entry after.
    void (*new_directory)(FatVolume *vol, uint32_t cluster, uint32_t parent, uint32_t stamp);
    FRESULT (*finish_new_directory)(FatDir *dir, uint32_t cluster, uint32_t stamp);
    // Creation and modification time of the entry the walk found.
    FRESULT (*set_times)(FatDir *dir, uint32_t stamp, uint8_t ten_ms);
    // Read-only, hidden, system and archive bits of the entry the walk found.
    FRESULT (*set_attributes)(FatDir *dir, uint8_t attributes);

    // --- Files ------------------------------------------------------------
    uint64_t file_limit;        // bytes one file may hold
    // Resets an existing file's entry to an empty archive file and frees its chain.
    FRESULT (*truncate)(FatFile *file, FatDir *dir, EntryChange change);
    // Takes the file's chain and size from its entry.
    FRESULT (*load_object)(FatFile *file, FatDir *dir);
    // Records the file's chain, size and times (`kept`: the creation time too).
    FRESULT (*sync_entry)(FatFile *file, uint32_t stamp, bool kept);
};

// Whether every operation of a record is set, and its limits too. Each record
// is filled slot by slot by name and checked with this at compile time, so a
// slot left out fails the build rather than a call through a null pointer.
constexpr bool volume_ops_complete(const VolumeOps &o)
{
    return o.entry_get && o.entry_put && o.allocate && o.cut_chain && o.release_run && o.chain_released &&
           o.count_free && o.dir_limit != 0 && o.root_cluster && o.entry_is_free && o.lookup && o.add_entry &&
           o.fetch_match && o.enter_directory && o.enter_known && o.enter_made && o.dir_stretched && o.commit_stretch &&
           o.label_encode && o.label_store && o.label_copies && o.new_directory && o.finish_new_directory &&
           o.set_times && o.set_attributes && o.file_limit != 0 && o.truncate && o.load_object && o.sync_entry;
}

// The check at compile time. GCC's undefined-behaviour sanitizer does not
// take a function's address for a constant, so the sanitized build leaves
// it to the plain build, which every change is built with as well.
#ifdef FATIMAGE_SANITIZED
#define VOLUME_OPS_CHECK(record, text) static_assert(true, text)
#else
#define VOLUME_OPS_CHECK(record, text) static_assert(volume_ops_complete(record), text)
#endif

extern const VolumeOps FAT12_OPS;
extern const VolumeOps FAT16_OPS;
extern const VolumeOps FAT32_OPS;
extern const VolumeOps EXFAT_OPS;

// The operations of a FAT type (FS_FAT12 .. FS_EXFAT), nullptr for others.
const VolumeOps *volume_ops_for(uint8_t type);

#endif
