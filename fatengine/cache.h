// The engine's cache: copies of FAT, directory and boot-region sectors (some
// of them changed and not yet written), the directories that absolute paths
// lead to, and the names index of the directory being filled. It serves one
// mounted volume at a time, and everything it keeps belongs to one
// generation of that volume, a 32-bit number from one counter:
// - mount, unmount and format start a new generation, and nothing kept under
//   an earlier one is used again (changed sectors are written back first on
//   unmount; a mount or a format drops them);
// - every write of a directory entry goes through cache_entry_written, which
//   says what kind of change it is; an append or a record keeps the
//   generation, a rewrite in place, a removal or a deleted entry used again
//   starts a new one. The sector copies alone outlive that, because every
//   change goes through them;
// - the volume's window is one more sector copy: a drop (a write that goes
//   around the cache) and a format forget it, changed or not, and a mount
//   starts with it empty;
// - an open file belongs to the mount it was opened on: it keeps the
//   generation that mount began with (FatVolume::mount_id), which directory
//   changes leave alone;
// - what the directory layer remembers from one walk or call for a later one
//   (where a directory's chain was last positioned, what the lookup before
//   an add gathered, the 8.3 names reserved for the next call) carries the
//   stamp it was made under (cache_stamp) and is used only while that stamp
//   holds: the same generation, and for what depends on the entries
//   themselves, no entry written since.
//
// Changed sectors reach the drive at sync points only: when the cache has no
// room for another changed sector, when the volume is unmounted or formatted
// over, and when the caller asks (cache_write_back). They go in sector order,
// neighbours in one transfer, and a sector of the first FAT also into the
// second FAT when there is one.
//
// Fixed-size static storage; nothing is allocated.
#ifndef FAT_CACHE_H
#define FAT_CACHE_H

#include <cstdint>

#include "internal.h"

// --- Generations -----------------------------------------------------------
// A volume that was just mounted: a new generation, and nothing cached from
// any earlier one (the drive may have changed in between).
void cache_volume_mounted(FatVolume *vol);
// The volume stops being mounted (replaced, unregistered): its changed
// sectors are written back first. FR_OK or FR_DISK_ERR; the cache is empty
// afterwards either way.
FRESULT cache_volume_unmounted(FatVolume *vol);
// The device is being formatted: whatever is cached for it is void, changed
// sectors included, and a volume registered on it gets a new generation.
void cache_device_formatted(const FatDevice *device, FatVolume *registered);
// Every write of a directory entry held in the volume's window goes through
// here, saying what kind of change it is: the window holds a change, and
// any change but an append or a record ends the generation. An append adds
// what the names index learns with it; a record keeps every name, where the
// free entries begin and which directory each path leads to.
void cache_entry_written(FatVolume *vol, EntryChange change);

// --- Stamps of the directory layer's memories -----------------------------
// A memory made now holds while the volume's generation lasts (a chain only
// grows then: a directory is freed only with its entry, which ends it) or,
// where it depends on the entries themselves, while no entry of any volume
// has been written either. Generations come from one counter, so equal
// generations are the same volume's.
struct CacheStamp {
    uint32_t generation;    // 0: holds nothing
    uint32_t entry_writes;  // entry writes made so far
};
// The stamp of a memory about `vol` made now; with nullptr, of one that is
// bound to no volume yet: it then holds for the volume whose generation is
// the newest now.
CacheStamp cache_stamp(const FatVolume *vol);
bool cache_stamp_generation_holds(const CacheStamp &stamp, const FatVolume *vol);
bool cache_stamp_entries_hold(const CacheStamp &stamp, const FatVolume *vol);

// --- Sector copies ---------------------------------------------------------
// Copies the cached sector into `dst`; false when it is not cached.
bool cache_sector_load(FatVolume *vol, fat_sector_t sector, uint8_t *dst);
// Keeps `src` as the content of the sector. `changed`: the drive does not
// hold it yet. Making room may write changed sectors back: FR_OK or
// FR_DISK_ERR. A volume that the cache does not serve (not mounted) gets
// its changed sector written at once.
FRESULT cache_sector_keep(FatVolume *vol, fat_sector_t sector, const uint8_t *src, bool changed);
// Forgets the count sectors from `sector` on, changed or not: the caller is
// about to write them another way.
void cache_sector_drop(FatVolume *vol, fat_sector_t sector, uint32_t count);
// Writes every changed sector of the volume to the drive.
FRESULT cache_write_back(FatVolume *vol);

// --- Known directories -----------------------------------------------------
// Absolute paths (as given, volume prefix taken off) that lead to a
// directory, with the directory's object as a walk that entered it left it
// (FAT needs its first cluster only; exFAT its size and chain and where its
// own entry set lies too). `made`: fat_mkdir created it under exactly this
// path. At most 16,384 paths of 1 MiB in all are kept; when they are full,
// they are forgotten and learnt again.
void cache_directory_learnt(const FatVolume *vol, const char *path, uint32_t length, const FatObjectInfo *obj,
                            bool made);
// The object of the directory that the first `length` bytes of `path` lead
// to, or false when that is not known.
bool cache_directory_known(const FatVolume *vol, const char *path, uint32_t length, FatObjectInfo *obj,
                           bool *made);
// A directory's entry now records a new size and chain (an exFAT directory
// that was stretched): every path known to lead to it learns them.
void cache_directory_grown(const FatVolume *vol, const FatObjectInfo *obj);

// --- Names of the directories being filled --------------------------------
// What one full pass over a directory found: every 8.3 name in use, a
// hash of every long name (of every name on exFAT, case-blind), and where
// the free entries at its end begin.
// While it holds (same volume generation, no deleted entry met, and every
// later entry added through cache_names_appended), a name it does not hold
// is not in the directory, and a new entry goes at the end. Up to 16
// directories keep an index at once (the one used longest ago gives way),
// in 48 MiB of fixed storage shared by all of them; an index that outgrows
// it is given up. The calls after cache_names_begin and after a
// cache_names_ready that was true are about that directory's index (the
// current one); a ready that was false leaves none current.
struct CacheDirEnd {
    uint32_t position;
    uint32_t cluster;
    fat_sector_t sector;
    // The spot is the last entry in use (or the last entry of the chain):
    // the free entries start right after it.
    bool past;
};
void cache_names_begin(const FatVolume *vol, uint32_t start_cluster);
// Entries of the pass under way, in directory order.
void cache_names_add_short(const uint8_t *name);
void cache_names_add_long(uint64_t hash);
// The pass reached the end of the directory.
void cache_names_complete(const CacheDirEnd &end);
// Forgets the current index.
void cache_names_forget();
// Forgets the index of the directory, current or not.
void cache_names_forget_directory(const FatVolume *vol, uint32_t start_cluster);
// The pass under way still builds an index (it gives up when a directory
// holds more names than the tables take).
bool cache_names_gathering();
bool cache_names_ready(const FatVolume *vol, uint32_t start_cluster);
bool cache_names_has_short(const uint8_t *name);
bool cache_names_may_have_long(uint64_t hash);
CacheDirEnd cache_names_end();
// A name was added at the end; `end` is its short entry (its last entry on
// exFAT). `has_long`: it has long-name entries, with `long_hash` (every
// exFAT name is one). `short_name` is null on exFAT, which has none.
void cache_names_appended(const uint8_t *short_name, bool has_long, uint64_t long_hash, const CacheDirEnd &end);

#endif
