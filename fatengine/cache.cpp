// The engine's one cache: sector copies with write-back, and the directories
// that absolute paths are known to lead to. See cache.h for the rules.
#include "cache.h"

#include <algorithm>
#include <cstring>

#include "blockdev.h"

namespace {

uint32_t last_generation = 0;
// Every entry write so far, whatever the change (cache_entry_written).
uint32_t entry_writes = 0;

// FNV-1a over n bytes: the key hash of both the known paths and the 8.3 names.
uint32_t bytes_hash(const uint8_t *bytes, uint32_t n)
{
    uint32_t h = 2166136261u;
    for (uint32_t i = 0; i < n; ++i)
        h = (h ^ bytes[i]) * 16777619u;
    return h;
}

// 0 means "none". One process never hands out 2^32 generations: that would
// take that many mounts, formats and directory changes.
uint32_t next_generation()
{
    if (++last_generation == 0)
        ++last_generation;
    return last_generation;
}

// --- Sector copies ---------------------------------------------------------
// A sector's copy can only sit in the set its number picks, so finding one
// looks at a few slots, not all of them. 4 MiB of copies (8,192 sectors of
// 512 bytes, fewer of larger ones) hold the FAT sectors that a file of a few
// hundred MiB changes and the directory being filled, so that the write-back
// at the end writes each of them once.
constexpr uint32_t COPY_WAYS = 8;
constexpr uint32_t COPY_BYTES = 4 * 1024 * 1024;
constexpr uint32_t COPY_SLOTS = COPY_BYTES / MIN_SECTOR_SIZE;  // with the smallest sectors
constexpr uint32_t NO_SLOT = 0xFFFFFFFF;
constexpr uint16_t NO_FRAME = 0xFFFF;
static_assert(COPY_SLOTS <= NO_FRAME, "a frame number fits 16 bits");

struct SectorCopies {
    uint32_t generation;  // of the volume served, 0: none
    // What the write-back needs of that volume.
    const FatDevice *device;
    uint8_t fat_count;
    fat_sector_t fat_start;
    fat_sector_t fat_size;
    uint32_t sector_size;
    uint32_t sets;   // COPY_BYTES / sector_size / COPY_WAYS
    uint32_t slots;  // sets * COPY_WAYS
    uint32_t clock;
    uint32_t changed_count;
    uint32_t frames_used;
    // A write-back failed: the drive is failing, and every later one of this
    // generation reports that at once rather than writing the same sectors
    // again.
    bool failed;
    // The numbers are kept apart from the bytes: forgetting every copy
    // clears 32 KiB, and a search reads the numbers of one set only.
    fat_sector_t sector[COPY_SLOTS];  // SECTOR_NONE: unused
    uint32_t last_use[COPY_SLOTS];
    uint8_t changed[COPY_SLOTS];
    // Where a slot's bytes lie: frames are handed out in the order slots are
    // first used, so the memory touched is as much as the copies held, not
    // spread over the whole store (each page touched first costs a fault).
    uint16_t frame[COPY_SLOTS];  // NO_FRAME: none yet
    uint8_t bytes[COPY_BYTES];   // frame n at n * sector_size
};
SectorCopies copies = {};

// Write-back: target sector and slot, a sector of the first FAT twice; sorted
// by sector (no two entries share one).
struct WriteOrder {
    fat_sector_t sector;
    uint32_t slot;
};
WriteOrder write_order[2 * COPY_SLOTS];
uint8_t run_bytes[BLOCKDEV_TRANSFER_BYTES];

void copies_reset(uint32_t generation)
{
    copies.generation = generation;
    copies.changed_count = 0;
    copies.failed = false;
    for (fat_sector_t &s : copies.sector)
        s = SECTOR_NONE;
    std::memset(copies.changed, 0, sizeof copies.changed);
    std::memset(copies.frame, 0xFF, sizeof copies.frame);
    copies.frames_used = 0;
}

bool is_mounted(const FatVolume *vol)
{
    return vol->fat_type != FS_NONE && vol->generation != 0;
}

bool serves(const FatVolume *vol)
{
    return is_mounted(vol) && copies.generation == vol->generation;
}

// Makes the cache serve a mounted volume; anything it held belongs to an
// older generation and is dropped. false for a volume that is not mounted.
bool attach(const FatVolume *vol)
{
    if (!is_mounted(vol))
        return false;
    if (copies.generation == vol->generation)
        return true;
    copies_reset(vol->generation);
    copies.device = volume_device(vol);
    copies.fat_count = vol->fat_count;
    copies.fat_start = vol->fat_start;
    copies.fat_size = vol->fat_size;
    copies.sector_size = vol->sector_size;
    copies.slots = COPY_BYTES / vol->sector_size;
    copies.sets = copies.slots / COPY_WAYS;
    return true;
}

uint8_t *bytes_of(uint32_t slot)
{
    return copies.bytes + static_cast<size_t>(copies.frame[slot]) * copies.sector_size;
}

// The ways of a set lie a set count apart, so that neighbouring sectors (a
// run of FAT sectors) fill neighbouring slots in turn.
uint32_t set_of(fat_sector_t sector)
{
    return static_cast<uint32_t>(sector % copies.sets);
}

uint32_t find(fat_sector_t sector)
{
    const uint32_t first = set_of(sector);
    for (uint32_t slot = first; slot < copies.slots; slot += copies.sets) {
        if (copies.sector[slot] == sector)
            return slot;
    }
    return NO_SLOT;
}

bool in_first_fat(fat_sector_t sector)
{
    return sector - copies.fat_start < copies.fat_size;
}

void forget(uint32_t slot)
{
    if (copies.changed[slot]) {
        copies.changed[slot] = 0;
        --copies.changed_count;
    }
    copies.sector[slot] = SECTOR_NONE;
}

FRESULT write_back()
{
    if (copies.failed)
        return FR_DISK_ERR;
    if (copies.changed_count == 0)
        return FR_OK;
    uint32_t n = 0;
    for (uint32_t slot = 0; slot < copies.slots; ++slot) {
        if (!copies.changed[slot])
            continue;
        const fat_sector_t s = copies.sector[slot];
        write_order[n++] = {s, slot};
        if (copies.fat_count == 2 && in_first_fat(s))
            write_order[n++] = {s + copies.fat_size, slot};
    }
    std::sort(write_order, write_order + n,
              [](const WriteOrder &a, const WriteOrder &b) { return a.sector < b.sector; });
    const uint32_t run_limit = BLOCKDEV_TRANSFER_BYTES / copies.sector_size;
    for (uint32_t i = 0; i < n;) {
        const fat_sector_t first = write_order[i].sector;
        uint32_t count = 0;
        while (i + count < n && count < run_limit && write_order[i + count].sector == first + count) {
            const uint32_t slot = write_order[i + count].slot;
            std::memcpy(run_bytes + count * copies.sector_size, bytes_of(slot), copies.sector_size);
            ++count;
        }
        if (copies.device->write(copies.device, run_bytes, first, count) != BLOCKDEV_OK) {
            copies.failed = true;
            return FR_DISK_ERR;
        }
        i += count;
    }
    std::memset(copies.changed, 0, sizeof copies.changed);
    copies.changed_count = 0;
    return FR_OK;
}

// --- Known directories -------------------------------------------------------
constexpr uint32_t KNOWN_SLOTS = 4096;              // a power of two
constexpr uint32_t KNOWN_LIMIT = KNOWN_SLOTS / 2;   // kept sparse for short probes
constexpr uint32_t KNOWN_BYTES = 256 * 1024;

struct KnownDirectory {
    uint32_t hash;
    uint32_t offset;   // of the path in `text`
    uint32_t length;   // 0: unused
    uint32_t cluster;
    bool made;
};

struct KnownDirectories {
    uint32_t generation;
    uint32_t count;
    uint32_t used;
    KnownDirectory slot[KNOWN_SLOTS];
    char text[KNOWN_BYTES];
};
KnownDirectories known = {};

void known_reset(uint32_t generation)
{
    known.generation = generation;
    known.count = 0;
    known.used = 0;
    for (KnownDirectory &d : known.slot)
        d.length = 0;
}

uint32_t path_hash(const char *path, uint32_t length)
{
    return bytes_hash(reinterpret_cast<const uint8_t *>(path), length);
}

// The slot that holds the path, or the unused slot where it would go.
KnownDirectory *known_slot(const char *path, uint32_t length, uint32_t hash)
{
    for (uint32_t i = hash;; ++i) {
        KnownDirectory &d = known.slot[i & (KNOWN_SLOTS - 1)];
        if (d.length == 0 ||
            (d.hash == hash && d.length == length && std::memcmp(known.text + d.offset, path, length) == 0))
            return &d;
    }
}

// --- Names of the directory being filled ----------------------------------
// Two open-addressed tables, never more than half full. They start small, so
// that the few names of a small directory stay in the processor's cache, and
// double as names come (rebuilt from the lists of names in the order they
// came), up to twice as many slots as a FAT directory has entries. A slot
// counts only when it carries the stamp of the current table: starting a
// pass or rebuilding clears nothing.
constexpr uint32_t NAME_SLOTS = 2 * (FAT_DIR_LIMIT / DIR_ENTRY_SIZE);
constexpr uint32_t NAME_SLOTS_FIRST = 256;

struct ShortSlot {
    uint32_t stamp;
    uint8_t name[11];
};

struct LongSlot {
    uint32_t stamp;
    uint64_t hash;
};

struct NameIndex {
    uint32_t generation;   // 0: none
    const FatVolume *volume;
    uint32_t start_cluster;
    bool complete;
    uint32_t stamp;
    uint32_t mask;         // slots in use - 1
    uint32_t shorts_used;
    uint32_t longs_used;
    CacheDirEnd end;
    uint8_t short_list[NAME_SLOTS / 2][11];
    uint64_t long_list[NAME_SLOTS / 2];
    ShortSlot shorts[NAME_SLOTS];
    LongSlot longs[NAME_SLOTS];
};
NameIndex names = {};

uint32_t short_hash(const uint8_t *name)
{
    return bytes_hash(name, 11);
}

ShortSlot *short_slot(const uint8_t *name)
{
    for (uint32_t i = short_hash(name);; ++i) {
        ShortSlot &s = names.shorts[i & names.mask];
        if (s.stamp != names.stamp || std::memcmp(s.name, name, 11) == 0)
            return &s;
    }
}

LongSlot *long_slot(uint64_t hash)
{
    for (uint32_t i = static_cast<uint32_t>(hash);; ++i) {
        LongSlot &s = names.longs[i & names.mask];
        if (s.stamp != names.stamp || s.hash == hash)
            return &s;
    }
}

void new_stamp()
{
    // A stamp that wraps would make slots of an old table count again.
    if (++names.stamp == 0) {
        std::memset(names.shorts, 0, sizeof names.shorts);
        std::memset(names.longs, 0, sizeof names.longs);
        names.stamp = 1;
    }
}

// Room for one more name in a table holding `used`: false when the tables
// are as large as they get (a damaged directory), and the index is given up.
bool names_room(uint32_t used)
{
    if (2 * (used + 1) <= names.mask + 1)
        return true;
    if (names.mask + 1 == NAME_SLOTS)
        return false;
    names.mask = 2 * names.mask + 1;
    new_stamp();
    for (uint32_t k = 0; k < names.shorts_used; ++k) {
        ShortSlot *s = short_slot(names.short_list[k]);
        s->stamp = names.stamp;
        std::memcpy(s->name, names.short_list[k], 11);
    }
    for (uint32_t k = 0; k < names.longs_used; ++k) {
        LongSlot *s = long_slot(names.long_list[k]);
        s->stamp = names.stamp;
        s->hash = names.long_list[k];
    }
    return true;
}

// The volume's window holds one sector, maybe changed: dropped with the
// other copies, it holds nothing, and nothing of it is written.
void forget_window(FatVolume *vol)
{
    vol->window_sector = SECTOR_NONE;
    vol->window_dirty = 0;
}

}  // namespace

void cache_volume_mounted(FatVolume *vol)
{
    vol->generation = next_generation();
}

FRESULT cache_volume_unmounted(FatVolume *vol)
{
    FRESULT res = serves(vol) ? write_back() : FR_OK;
    if (serves(vol))
        copies_reset(0);
    vol->generation = next_generation();
    return res;
}

void cache_device_formatted(const FatDevice *device, FatVolume *registered)
{
    if (copies.generation != 0 && copies.device == device)
        copies_reset(0);
    if (registered) {
        forget_window(registered);
        registered->generation = next_generation();
    }
}

CacheStamp cache_stamp(const FatVolume *vol)
{
    return {vol ? vol->generation : last_generation, entry_writes};
}

bool cache_stamp_generation_holds(const CacheStamp &stamp, const FatVolume *vol)
{
    return stamp.generation != 0 && stamp.generation == vol->generation;
}

bool cache_stamp_entries_hold(const CacheStamp &stamp, const FatVolume *vol)
{
    return cache_stamp_generation_holds(stamp, vol) && stamp.entry_writes == entry_writes;
}

void cache_entry_written(FatVolume *vol, EntryChange change)
{
    vol->window_dirty = 1;
    ++entry_writes;
    if (change == ENTRY_APPEND || change == ENTRY_RECORD)
        return;
    const bool carried = serves(vol);
    vol->generation = next_generation();
    // Every change went through the sector copies, so they still equal what
    // the drive holds or is about to hold.
    if (carried)
        copies.generation = vol->generation;
}

bool cache_sector_load(FatVolume *vol, fat_sector_t sector, uint8_t *dst)
{
    if (!serves(vol))
        return false;
    const uint32_t slot = find(sector);
    if (slot == NO_SLOT)
        return false;
    copies.last_use[slot] = ++copies.clock;
    std::memcpy(dst, bytes_of(slot), copies.sector_size);
    return true;
}

FRESULT cache_sector_keep(FatVolume *vol, fat_sector_t sector, const uint8_t *src, bool changed)
{
    if (!attach(vol)) {
        if (!changed)
            return FR_OK;
        // Not mounted: straight to the drive, into both FATs.
        if (device_write(vol, src, sector, 1) != BLOCKDEV_OK)
            return FR_DISK_ERR;
        if (vol->fat_count == 2 && sector - vol->fat_start < vol->fat_size &&
            device_write(vol, src, sector + vol->fat_size, 1) != BLOCKDEV_OK)
            return FR_DISK_ERR;
        return FR_OK;
    }
    uint32_t slot = find(sector);
    if (slot == NO_SLOT) {
        // An unused slot of the set, else the unchanged one used longest ago;
        // a set of changed sectors only is a full cache: write back.
        const uint32_t first = set_of(sector);
        for (int pass = 0; pass < 2 && slot == NO_SLOT; ++pass) {
            for (uint32_t s = first; s < copies.slots; s += copies.sets) {
                if (copies.sector[s] == SECTOR_NONE) {
                    slot = s;
                    break;
                }
                if (!copies.changed[s] && (slot == NO_SLOT || copies.last_use[s] < copies.last_use[slot]))
                    slot = s;
            }
            if (slot == NO_SLOT && write_back() != FR_OK)
                return FR_DISK_ERR;
        }
    }
    if (copies.sector[slot] != sector)
        forget(slot);
    if (copies.frame[slot] == NO_FRAME)
        copies.frame[slot] = static_cast<uint16_t>(copies.frames_used++);
    copies.sector[slot] = sector;
    copies.last_use[slot] = ++copies.clock;
    std::memcpy(bytes_of(slot), src, copies.sector_size);
    if (changed && !copies.changed[slot]) {
        copies.changed[slot] = 1;
        ++copies.changed_count;
    }
    return FR_OK;
}

void cache_sector_drop(FatVolume *vol, fat_sector_t sector, uint32_t count)
{
    // The window is one more copy, under the same rule.
    if (vol->window_sector - sector < count)
        forget_window(vol);
    if (!serves(vol))
        return;
    if (count < copies.sets) {
        for (uint32_t k = 0; k < count; ++k) {
            const uint32_t slot = find(sector + k);
            if (slot != NO_SLOT)
                forget(slot);
        }
        return;
    }
    for (uint32_t slot = 0; slot < copies.slots; ++slot) {
        if (copies.sector[slot] != SECTOR_NONE && copies.sector[slot] - sector < count)
            forget(slot);
    }
}

FRESULT cache_write_back(FatVolume *vol)
{
    return serves(vol) ? write_back() : FR_OK;
}

void cache_directory_learnt(const FatVolume *vol, const char *path, uint32_t length, uint32_t cluster,
                            bool made)
{
    if (!is_mounted(vol) || length == 0)
        return;
    if (known.generation != vol->generation)
        known_reset(vol->generation);
    if (length > KNOWN_BYTES)
        return;
    const uint32_t hash = path_hash(path, length);
    KnownDirectory *d = known_slot(path, length, hash);
    if (d->length != 0) {
        d->cluster = cluster;
        d->made = d->made || made;
        return;
    }
    if (known.count >= KNOWN_LIMIT || known.used + length > KNOWN_BYTES) {
        known_reset(vol->generation);
        d = known_slot(path, length, hash);
    }
    std::memcpy(known.text + known.used, path, length);
    *d = {hash, known.used, length, cluster, made};
    known.used += length;
    ++known.count;
}

bool cache_directory_known(const FatVolume *vol, const char *path, uint32_t length, uint32_t *cluster,
                           bool *made)
{
    if (!is_mounted(vol) || length == 0 || known.generation != vol->generation)
        return false;
    const KnownDirectory *d = known_slot(path, length, path_hash(path, length));
    if (d->length == 0)
        return false;
    *cluster = d->cluster;
    if (made)
        *made = d->made;
    return true;
}

void cache_names_begin(const FatVolume *vol, uint32_t start_cluster)
{
    new_stamp();
    names.generation = vol->generation;
    names.volume = vol;
    names.start_cluster = start_cluster;
    names.complete = false;
    names.mask = NAME_SLOTS_FIRST - 1;
    names.shorts_used = 0;
    names.longs_used = 0;
}

void cache_names_add_short(const uint8_t *name)
{
    if (names.generation == 0 || short_slot(name)->stamp == names.stamp)
        return;
    if (!names_room(names.shorts_used)) {
        cache_names_forget();
        return;
    }
    ShortSlot *s = short_slot(name);
    s->stamp = names.stamp;
    std::memcpy(s->name, name, 11);
    std::memcpy(names.short_list[names.shorts_used++], name, 11);
}

void cache_names_add_long(uint64_t hash)
{
    if (names.generation == 0 || long_slot(hash)->stamp == names.stamp)
        return;
    if (!names_room(names.longs_used)) {
        cache_names_forget();
        return;
    }
    LongSlot *s = long_slot(hash);
    s->stamp = names.stamp;
    s->hash = hash;
    names.long_list[names.longs_used++] = hash;
}

void cache_names_complete(const CacheDirEnd &end)
{
    if (names.generation == 0)
        return;
    names.end = end;
    names.complete = true;
}

bool cache_names_gathering()
{
    return names.generation != 0;
}

void cache_names_forget()
{
    names.generation = 0;
    names.complete = false;
}

bool cache_names_ready(const FatVolume *vol, uint32_t start_cluster)
{
    return names.complete && names.generation == vol->generation && names.volume == vol &&
           names.start_cluster == start_cluster && is_mounted(vol);
}

bool cache_names_has_short(const uint8_t *name)
{
    return short_slot(name)->stamp == names.stamp;
}

bool cache_names_may_have_long(uint64_t hash)
{
    return long_slot(hash)->stamp == names.stamp;
}

CacheDirEnd cache_names_end()
{
    return names.end;
}

void cache_names_appended(const uint8_t *short_name, bool has_long, uint64_t long_hash, const CacheDirEnd &end)
{
    if (short_name)
        cache_names_add_short(short_name);
    if (has_long)
        cache_names_add_long(long_hash);
    if (names.generation != 0)
        names.end = end;
}
