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
constexpr uint32_t KNOWN_SLOTS = 32768;             // a power of two
constexpr uint32_t KNOWN_LIMIT = KNOWN_SLOTS / 2;   // kept sparse for short probes
constexpr uint32_t KNOWN_BYTES = 1024 * 1024;
constexpr uint16_t KNOWN_NONE = 0xFFFF;
static_assert(KNOWN_LIMIT <= KNOWN_NONE, "a path's number fits 16 bits");

struct KnownDirectory {
    uint32_t hash;
    uint32_t offset;   // of the path in `text`
    uint32_t length;   // 0: unused
    bool made;
    // The next path that leads to the same directory (KNOWN_NONE: none), so
    // that a grown directory is found by its first cluster.
    uint16_t same_next;
    FatObjectInfo obj;
};

struct KnownDirectories {
    uint32_t generation;
    uint32_t count;
    uint32_t used;
    KnownDirectory slot[KNOWN_SLOTS];
    // By first cluster: the number of a path that leads there (KNOWN_NONE: unused).
    uint32_t by_cluster_key[KNOWN_SLOTS];
    uint16_t by_cluster[KNOWN_SLOTS];
    uint16_t numbered[KNOWN_LIMIT];   // path number -> slot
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
    std::memset(known.by_cluster, 0xFF, sizeof known.by_cluster);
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

// The place of the cluster in the table by first cluster, or the unused one
// where it goes.
uint32_t known_cluster_place(uint32_t cluster)
{
    for (uint32_t i = cluster * 2654435761u;; ++i) {
        const uint32_t at = i & (KNOWN_SLOTS - 1);
        if (known.by_cluster[at] == KNOWN_NONE || known.by_cluster_key[at] == cluster)
            return at;
    }
}

// --- Names of the directories being filled --------------------------------
// Up to NAME_INDEXES directories have an index at a time, the one used
// longest ago giving way to a new one: the builder makes a directory's
// subdirectories, then fills each, so the parents of the directory being
// filled are needed again soon. Each index is an open-addressed table of its
// own, never more than half full, in one region of a shared arena: it starts
// small, so that the few names of a small directory stay in the processor's
// cache, and doubles as names come (copied into a region twice as large).
// Regions that are given up leave holes; when the top of the arena is
// reached, the live regions slide down over them, and when that is not
// enough, the indexes used longest ago are dropped. An index too large for
// the arena (a directory of millions of names) is given up, and its
// directory walked as before.
//
// A slot is one word for a long-name hash (0: free) followed, on FAT, by two
// for an 8.3 name (its 11 bytes and a mark in the second word; 0: free). A
// short name must be held exactly: it decides which numbered tail is taken.
constexpr uint32_t NAME_INDEXES = 16;
constexpr uint32_t NAME_ARENA_WORDS = 6u << 20;   // 48 MiB
constexpr uint32_t NAME_SLOTS_FIRST = 256;
constexpr uint32_t NAME_ARENA_SLACK = 64 * 1024;  // words of holes let stand
constexpr uint64_t SHORT_MARK = 1ull << 24;

struct NameIndex {
    uint32_t generation;   // 0: none
    const FatVolume *volume;
    uint32_t start_cluster;
    bool complete;
    bool with_shorts;      // FAT: 8.3 names are kept too
    uint32_t last_use;
    uint32_t offset;       // of the region, in words
    uint32_t slots;        // a power of two
    uint32_t shorts_used;
    uint32_t longs_used;
    CacheDirEnd end;
};

struct NameIndexes {
    NameIndex index[NAME_INDEXES];
    NameIndex *current;    // what the queries and additions are about; nullptr: none
    uint32_t clock;
    uint32_t top;          // words of the arena handed out
    uint64_t arena[NAME_ARENA_WORDS];
};
NameIndexes names = {};

uint32_t region_words(bool with_shorts, uint32_t slots)
{
    return with_shorts ? 3 * slots : slots;
}

uint64_t *longs_of(const NameIndex &x)
{
    return names.arena + x.offset;
}

uint64_t *shorts_of(const NameIndex &x)
{
    return names.arena + x.offset + x.slots;
}

uint64_t long_key(uint64_t hash)
{
    return hash != 0 ? hash : 1;
}

uint32_t long_home(uint64_t key)
{
    return static_cast<uint32_t>((key * 0x9E3779B97F4A7C15ull) >> 32);
}

void short_key(const uint8_t *name, uint64_t *w0, uint64_t *w1)
{
    uint64_t a = 0;
    uint64_t b = 0;
    for (int i = 7; i >= 0; --i)
        a = a << 8 | name[i];
    for (int i = 10; i >= 8; --i)
        b = b << 8 | name[i];
    *w0 = a;
    *w1 = b | SHORT_MARK;
}

// The slot of the table that holds the key, or the free slot where it goes.
uint64_t *long_slot_in(uint64_t *table, uint32_t slots, uint64_t key)
{
    const uint32_t mask = slots - 1;
    for (uint32_t i = long_home(key);; ++i) {
        uint64_t *s = table + (i & mask);
        if (*s == 0 || *s == key)
            return s;
    }
}

uint64_t *short_slot_in(uint64_t *table, uint32_t slots, uint64_t w0, uint64_t w1)
{
    const uint32_t mask = slots - 1;
    uint8_t bytes[16];
    std::memcpy(bytes, &w0, 8);
    std::memcpy(bytes + 8, &w1, 8);
    for (uint32_t i = bytes_hash(bytes, 11);; ++i) {
        uint64_t *s = table + 2 * (i & mask);
        if (s[1] == 0 || (s[0] == w0 && s[1] == w1))
            return s;
    }
}

// The region of an index is given up: the space is left as a hole, unless
// it lies at the top.
void region_release(NameIndex &x)
{
    if (x.slots != 0 && x.offset + region_words(x.with_shorts, x.slots) == names.top)
        names.top = x.offset;
    x.slots = 0;
}

void index_drop(NameIndex &x)
{
    region_release(x);
    x.generation = 0;
    x.complete = false;
    if (names.current == &x)
        names.current = nullptr;
}

// Slides every live region down over the holes, keeping their order.
void arena_compact()
{
    NameIndex *order[NAME_INDEXES];
    uint32_t n = 0;
    for (NameIndex &x : names.index) {
        if (x.slots != 0)
            order[n++] = &x;
    }
    std::sort(order, order + n, [](const NameIndex *a, const NameIndex *b) { return a->offset < b->offset; });
    uint32_t at = 0;
    for (uint32_t k = 0; k < n; ++k) {
        NameIndex &x = *order[k];
        const uint32_t words = region_words(x.with_shorts, x.slots);
        if (x.offset != at)
            std::memmove(names.arena + at, names.arena + x.offset, words * sizeof(uint64_t));
        x.offset = at;
        at += words;
    }
    names.top = at;
}

// A cleared region of `words` for an index; the others may move, and those
// used longest ago (never `keep`) may be dropped for it. false when even
// that leaves too little room.
bool region_take(uint32_t words, const NameIndex *keep, uint32_t *offset)
{
    // Holes are closed up early, while they are still few, so that the
    // storage touched stays near what the live indexes hold.
    uint32_t live = 0;
    for (const NameIndex &x : names.index)
        live += x.slots != 0 ? region_words(x.with_shorts, x.slots) : 0;
    if (names.top + words > 2 * (live + words) + NAME_ARENA_SLACK)
        arena_compact();
    for (;;) {
        if (words <= NAME_ARENA_WORDS - names.top) {
            *offset = names.top;
            names.top += words;
            std::memset(names.arena + *offset, 0, words * sizeof(uint64_t));
            return true;
        }
        arena_compact();
        if (words <= NAME_ARENA_WORDS - names.top)
            continue;
        NameIndex *oldest = nullptr;
        for (NameIndex &x : names.index) {
            if (&x != keep && x.slots != 0 && (!oldest || x.last_use < oldest->last_use))
                oldest = &x;
        }
        if (!oldest)
            return false;
        index_drop(*oldest);
    }
}

// Room for one more name in an index holding `used`: the table doubles when
// it would be more than half full. false when it cannot (the index is then
// given up).
bool names_room(NameIndex &x, uint32_t used)
{
    if (2 * (used + 1) <= x.slots)
        return true;
    const uint32_t slots = 2 * x.slots;
    if (slots == 0 || region_words(x.with_shorts, slots) > NAME_ARENA_WORDS / 3 * 2)
        return false;
    uint32_t offset = 0;
    if (!region_take(region_words(x.with_shorts, slots), &x, &offset))
        return false;
    uint64_t *longs = names.arena + offset;
    const uint64_t *old_longs = longs_of(x);
    for (uint32_t k = 0; k < x.slots; ++k) {
        if (old_longs[k] != 0)
            *long_slot_in(longs, slots, old_longs[k]) = old_longs[k];
    }
    if (x.with_shorts) {
        uint64_t *shorts = longs + slots;
        const uint64_t *old_shorts = shorts_of(x);
        for (uint32_t k = 0; k < x.slots; ++k) {
            const uint64_t *s = old_shorts + 2 * k;
            if (s[1] == 0)
                continue;
            uint64_t *d = short_slot_in(shorts, slots, s[0], s[1]);
            d[0] = s[0];
            d[1] = s[1];
        }
    }
    region_release(x);
    x.offset = offset;
    x.slots = slots;
    return true;
}

bool index_holds(const NameIndex &x, const FatVolume *vol, uint32_t start_cluster)
{
    return x.generation != 0 && x.generation == vol->generation && x.volume == vol &&
           x.start_cluster == start_cluster;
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

void cache_directory_learnt(const FatVolume *vol, const char *path, uint32_t length, const FatObjectInfo *obj,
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
    if (d->length != 0 && d->obj.start_cluster == obj->start_cluster) {
        d->obj = *obj;
        d->made = d->made || made;
        return;
    }
    if (d->length != 0 || known.count >= KNOWN_LIMIT || known.used + length > KNOWN_BYTES) {
        // A path that leads elsewhere now cannot be: the directory it led to
        // would have been removed, which ends the generation. Start afresh
        // rather than keep a second record of it.
        known_reset(vol->generation);
        d = known_slot(path, length, hash);
    }
    const uint16_t number = static_cast<uint16_t>(known.count);
    const uint32_t place = known_cluster_place(obj->start_cluster);
    const uint16_t next = known.by_cluster[place];
    known.by_cluster_key[place] = obj->start_cluster;
    known.by_cluster[place] = number;
    known.numbered[number] = static_cast<uint16_t>(d - known.slot);
    std::memcpy(known.text + known.used, path, length);
    *d = {hash, known.used, length, made, next, *obj};
    known.used += length;
    ++known.count;
}

bool cache_directory_known(const FatVolume *vol, const char *path, uint32_t length, FatObjectInfo *obj,
                           bool *made)
{
    if (!is_mounted(vol) || length == 0 || known.generation != vol->generation)
        return false;
    const KnownDirectory *d = known_slot(path, length, path_hash(path, length));
    if (d->length == 0)
        return false;
    if (obj)
        *obj = d->obj;
    if (made)
        *made = d->made;
    return true;
}

void cache_directory_grown(const FatVolume *vol, const FatObjectInfo *obj)
{
    if (!is_mounted(vol) || known.generation != vol->generation)
        return;
    uint16_t number = known.by_cluster[known_cluster_place(obj->start_cluster)];
    while (number != KNOWN_NONE) {
        KnownDirectory &d = known.slot[known.numbered[number]];
        d.obj.size = obj->size;
        d.obj.exfat.chain_status = obj->exfat.chain_status;
        number = d.same_next;
    }
}

void cache_names_begin(const FatVolume *vol, uint32_t start_cluster)
{
    // The directory's old index, else a free one, else the one used longest
    // ago; an index of an ended generation counts as free.
    NameIndex *x = nullptr;
    for (NameIndex &y : names.index) {
        if (index_holds(y, vol, start_cluster))
            x = &y;
    }
    for (NameIndex &y : names.index) {
        if (!x && (y.generation == 0 || y.generation != vol->generation))
            x = &y;
    }
    if (!x) {
        x = &names.index[0];
        for (NameIndex &y : names.index) {
            if (y.last_use < x->last_use)
                x = &y;
        }
    }
    index_drop(*x);
    x->with_shorts = vol->fat_type != FS_EXFAT;
    x->slots = 0;
    names.current = x;
    uint32_t offset = 0;
    if (!region_take(region_words(x->with_shorts, NAME_SLOTS_FIRST), x, &offset)) {
        names.current = nullptr;
        return;
    }
    x->generation = vol->generation;
    x->volume = vol;
    x->start_cluster = start_cluster;
    x->complete = false;
    x->last_use = ++names.clock;
    x->offset = offset;
    x->slots = NAME_SLOTS_FIRST;
    x->shorts_used = 0;
    x->longs_used = 0;
}

void cache_names_add_short(const uint8_t *name)
{
    NameIndex *x = names.current;
    if (!x || !x->with_shorts)
        return;
    uint64_t w0 = 0;
    uint64_t w1 = 0;
    short_key(name, &w0, &w1);
    if (short_slot_in(shorts_of(*x), x->slots, w0, w1)[1] != 0)
        return;
    if (!names_room(*x, x->shorts_used)) {
        cache_names_forget();
        return;
    }
    uint64_t *s = short_slot_in(shorts_of(*x), x->slots, w0, w1);
    s[0] = w0;
    s[1] = w1;
    x->shorts_used++;
}

void cache_names_add_long(uint64_t hash)
{
    NameIndex *x = names.current;
    if (!x)
        return;
    const uint64_t key = long_key(hash);
    if (*long_slot_in(longs_of(*x), x->slots, key) != 0)
        return;
    if (!names_room(*x, x->longs_used)) {
        cache_names_forget();
        return;
    }
    *long_slot_in(longs_of(*x), x->slots, key) = key;
    x->longs_used++;
}

void cache_names_complete(const CacheDirEnd &end)
{
    NameIndex *x = names.current;
    if (!x)
        return;
    x->end = end;
    x->complete = true;
}

bool cache_names_gathering()
{
    return names.current != nullptr;
}

void cache_names_forget()
{
    if (names.current)
        index_drop(*names.current);
}

void cache_names_forget_directory(const FatVolume *vol, uint32_t start_cluster)
{
    for (NameIndex &x : names.index) {
        if (index_holds(x, vol, start_cluster))
            index_drop(x);
    }
}

bool cache_names_ready(const FatVolume *vol, uint32_t start_cluster)
{
    names.current = nullptr;
    if (!is_mounted(vol))
        return false;
    for (NameIndex &x : names.index) {
        if (x.complete && index_holds(x, vol, start_cluster)) {
            x.last_use = ++names.clock;
            names.current = &x;
            return true;
        }
    }
    return false;
}

bool cache_names_has_short(const uint8_t *name)
{
    const NameIndex *x = names.current;
    if (!x || !x->with_shorts)
        return false;
    uint64_t w0 = 0;
    uint64_t w1 = 0;
    short_key(name, &w0, &w1);
    return short_slot_in(shorts_of(*x), x->slots, w0, w1)[1] != 0;
}

bool cache_names_may_have_long(uint64_t hash)
{
    const NameIndex *x = names.current;
    return !x || *long_slot_in(longs_of(*x), x->slots, long_key(hash)) != 0;
}

CacheDirEnd cache_names_end()
{
    return names.current ? names.current->end : CacheDirEnd{};
}

void cache_names_appended(const uint8_t *short_name, bool has_long, uint64_t long_hash, const CacheDirEnd &end)
{
    if (short_name)
        cache_names_add_short(short_name);
    if (has_long)
        cache_names_add_long(long_hash);
    if (names.current)
        names.current->end = end;
}
