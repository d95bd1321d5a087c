// FAT12, FAT16 and FAT32: the width of a FAT entry (the one thing in which
// the three differ), allocation by searching the FAT, and the 32-byte short
// entries that hold a name's cluster, size, times and the volume label.
// Every FAT access goes through the volume window; only the first FAT copy
// is addressed, the write-back mirrors it into the second.
#include <cstring>

#include "cache.h"
#include "directory.h"
#include "volume_ops.h"

namespace {

constexpr uint32_t FAT12_MASK = 0xFFF;
constexpr uint32_t FAT32_MASK = 0x0FFFFFFF;
constexpr uint32_t FAT32_KEPT_BITS = 0xF0000000;
constexpr uint32_t FAT_FILE_LIMIT = 0xFFFFFFFF;   // the short entry's size field is 32-bit

// --- FAT entries -------------------------------------------------------------
// A FAT12 entry takes a byte and a half and may straddle two sectors, so it
// is read and written byte by byte.
uint32_t fat12_get(FatObjectInfo *obj, uint32_t cluster)
{
    FatVolume *vol = obj->volume;
    const uint32_t offset = cluster + cluster / 2;
    const uint8_t *low = fat_byte_at(vol, offset);
    if (!low)
        return CLUSTER_DISK_ERR;
    const uint32_t first = *low;
    const uint8_t *high = fat_byte_at(vol, offset + 1);
    if (!high)
        return CLUSTER_DISK_ERR;
    const uint32_t word = first | static_cast<uint32_t>(*high) << 8;
    return (cluster & 1) ? word >> 4 : word & FAT12_MASK;
}

FRESULT fat12_put(FatVolume *vol, uint32_t cluster, uint32_t value)
{
    uint32_t offset = cluster + cluster / 2;
    uint8_t *p = fat_byte_at(vol, offset);
    if (!p)
        return FR_DISK_ERR;
    *p = (cluster & 1) ? static_cast<uint8_t>((*p & 0x0F) | ((value << 4) & 0xF0)) : static_cast<uint8_t>(value);
    vol->window_dirty = 1;
    // The first byte is already in the window (and dirty) before the second
    // byte's sector is loaded, which flushes it.
    p = fat_byte_at(vol, offset + 1);
    if (!p)
        return FR_DISK_ERR;
    *p = (cluster & 1) ? static_cast<uint8_t>(value >> 4) : static_cast<uint8_t>((*p & 0xF0) | ((value >> 8) & 0x0F));
    vol->window_dirty = 1;
    return FR_OK;
}

uint32_t fat16_get(FatObjectInfo *obj, uint32_t cluster)
{
    const uint8_t *p = fat_byte_at(obj->volume, cluster * 2);
    return p ? ld16(p) : CLUSTER_DISK_ERR;
}

FRESULT fat16_put(FatVolume *vol, uint32_t cluster, uint32_t value)
{
    uint8_t *p = fat_byte_at(vol, cluster * 2);
    if (!p)
        return FR_DISK_ERR;
    st16(p, static_cast<uint16_t>(value));
    vol->window_dirty = 1;
    return FR_OK;
}

// FAT32 entries are 28 bits wide; the top four bits belong to the reader.
uint32_t fat32_get(FatObjectInfo *obj, uint32_t cluster)
{
    const uint8_t *p = fat_byte_at(obj->volume, cluster * 4);
    return p ? ld32(p) & FAT32_MASK : CLUSTER_DISK_ERR;
}

FRESULT fat32_put(FatVolume *vol, uint32_t cluster, uint32_t value)
{
    uint8_t *p = fat_byte_at(vol, cluster * 4);
    if (!p)
        return FR_DISK_ERR;
    st32(p, (ld32(p) & FAT32_KEPT_BITS) | (value & FAT32_MASK));
    vol->window_dirty = 1;
    return FR_OK;
}

// --- Chains ------------------------------------------------------------------
// Searching and linking go a FAT sector at a time where entries have a fixed
// width (FAT16, FAT32: `Bits`); FAT12's packed entries, some of which
// straddle two sectors, go one by one through the entry's get and put.
template <uint32_t Bits>
struct WideEntries {
    static constexpr uint32_t BYTES = Bits / 8;

    static uint32_t get(const uint8_t *p)
    {
        if constexpr (Bits == 16)
            return ld16(p);
        else
            return ld32(p) & FAT32_MASK;
    }

    // A FAT32 entry's top four bits are kept, as its single put keeps them.
    static void put(uint8_t *p, uint32_t value)
    {
        if constexpr (Bits == 16)
            st16(p, static_cast<uint16_t>(value));
        else
            st32(p, (ld32(p) & FAT32_KEPT_BITS) | (value & FAT32_MASK));
    }

    // Loads the sector of entry `e` into the window; *stop: the first entry
    // past that sector, or `end` when that comes first.
    static FRESULT load(FatVolume *vol, uint32_t e, uint32_t end, uint32_t *stop)
    {
        const uint32_t per_sector = vol->sector_size / BYTES;
        if (window_move(vol, vol->fat_start + e / per_sector) != FR_OK)
            return FR_DISK_ERR;
        const uint32_t sector_end = (e / per_sector + 1) * per_sector;
        *stop = sector_end < end ? sector_end : end;
        return FR_OK;
    }

    static uint8_t *at(FatVolume *vol, uint32_t e) { return vol->window + e % (vol->sector_size / BYTES) * BYTES; }
};

// The first entry in [from, end) that is free (`free` true) or in use
// (false); end when there is none.
template <uint32_t Bits>
FRESULT first_entry_that_is(FatObjectInfo *obj, bool free, uint32_t from, uint32_t end, uint32_t *found)
{
    FatVolume *vol = obj->volume;
    uint32_t e = from;
    while (e < end) {
        if constexpr (Bits == 12) {
            const uint32_t value = fat_entry_get(obj, e);
            if (is_chain_error(value))
                return value == CLUSTER_DISK_ERR ? FR_DISK_ERR : FR_INT_ERR;
            if ((value == 0) == free)
                break;
            e++;
        } else {
            using W = WideEntries<Bits>;
            uint32_t stop = end;
            if (W::load(vol, e, end, &stop) != FR_OK)
                return FR_DISK_ERR;
            while (e < stop && (W::get(W::at(vol, e)) == 0) != free)
                e++;
            if (e < stop)
                break;
        }
    }
    *found = e;
    return FR_OK;
}

// The first free entry in [from, end) (end when there is none).
template <uint32_t Bits>
FRESULT first_free_entry(FatObjectInfo *obj, uint32_t from, uint32_t end, uint32_t *found)
{
    return first_entry_that_is<Bits>(obj, true, from, end, found);
}

// How many of the `most` entries from `from` on are free in a row.
template <uint32_t Bits>
FRESULT free_entry_run(FatObjectInfo *obj, uint32_t from, uint32_t most, uint32_t *count)
{
    uint32_t used = from;
    const FRESULT res = first_entry_that_is<Bits>(obj, false, from, from + most, &used);
    *count = used - from;
    return res;
}

// Links the n clusters from `first` on into one chain that ends there and
// hangs it behind `cluster` (0: none).
template <uint32_t Bits>
FRESULT link_run(FatVolume *vol, uint32_t cluster, uint32_t first, uint32_t n)
{
    const uint32_t end = first + n;
    uint32_t e = first;
    while (e < end) {
        if constexpr (Bits == 12) {
            FRESULT res = fat_entry_put(vol, e, e + 1 == end ? CHAIN_END : e + 1);
            if (res != FR_OK)
                return res;
            e++;
        } else {
            using W = WideEntries<Bits>;
            uint32_t stop = end;
            if (W::load(vol, e, end, &stop) != FR_OK)
                return FR_DISK_ERR;
            for (; e < stop; e++)
                W::put(W::at(vol, e), e + 1 == end ? CHAIN_END : e + 1);
            vol->window_dirty = 1;
        }
    }
    return cluster != 0 ? fat_entry_put(vol, cluster, first) : FR_OK;
}

// Linear search for a free FAT entry after `start`, wrapping to cluster 2
// and ending with `start` itself. A start below 2 means "no hint": the
// table is scanned once from 2.
template <uint32_t Bits>
uint32_t find_free(FatObjectInfo *obj, uint32_t start)
{
    FatVolume *vol = obj->volume;
    uint32_t found = vol->fat_entry_count;
    if (first_free_entry<Bits>(obj, start + 1, vol->fat_entry_count, &found) != FR_OK)
        return CLUSTER_DISK_ERR;
    if (found < vol->fat_entry_count)
        return found;
    if (start < 2)
        return CLUSTER_NONE;
    if (first_free_entry<Bits>(obj, 2, start + 1, &found) != FR_OK)
        return CLUSTER_DISK_ERR;
    return found <= start ? found : CLUSTER_NONE;
}

// Finds a cluster and the free ones right behind it, links them into a
// chain that ends with the last and hangs that behind `cluster`.
template <uint32_t Bits>
uint32_t allocate(FatObjectInfo *obj, uint32_t cluster, uint32_t start, uint32_t want, uint32_t *count)
{
    FatVolume *vol = obj->volume;
    uint32_t c = CLUSTER_NONE;
    if (cluster != 0) {
        // The cluster right behind the chain keeps a growing file contiguous.
        uint32_t next = start + 1 >= vol->fat_entry_count ? 2 : start + 1;
        uint32_t value = fat_entry_get(obj, next);
        if (is_chain_error(value))
            return value;
        if (value == 0)
            c = next;
        else if (vol->last_cluster >= 2 && vol->last_cluster < vol->fat_entry_count)
            start = vol->last_cluster;
    }
    if (c == CLUSTER_NONE) {
        c = find_free<Bits>(obj, start);
        if (is_chain_failure(c))
            return c;
    }
    // Each cluster of the run is the one that the next single allocation,
    // looking right behind the one before, would take; a run stops at the
    // end of the table, where that one would wrap.
    uint32_t n = 1;
    if (want > 1) {
        const uint32_t behind = vol->fat_entry_count - c - 1;
        uint32_t more = 0;
        if (free_entry_run<Bits>(obj, c + 1, want - 1 < behind ? want - 1 : behind, &more) != FR_OK)
            return CLUSTER_DISK_ERR;
        n += more;
    }
    FRESULT res = link_run<Bits>(vol, cluster, c, n);
    *count = n;
    return res == FR_OK ? c : chain_result(res);
}

FRESULT cut_chain(FatObjectInfo *obj, uint32_t previous)
{
    return previous != 0 ? fat_entry_put(obj->volume, previous, CHAIN_END) : FR_OK;
}

FRESULT release_run(FatVolume *vol, uint32_t first, uint32_t count)
{
    for (uint32_t k = 0; k < count; k++) {
        FRESULT res = fat_entry_put(vol, first + k, 0);
        if (res != FR_OK)
            return res;
    }
    return FR_OK;
}

FRESULT chain_released(FatObjectInfo *, uint32_t)
{
    return FR_OK;
}

template <uint32_t Bits>
FRESULT count_free(FatVolume *vol, uint32_t *count)
{
    FatObjectInfo probe = {};
    probe.volume = vol;
    uint32_t free = 0;
    for (uint32_t c = 2; c < vol->fat_entry_count;) {
        uint32_t used = 0;
        FRESULT res = first_free_entry<Bits>(&probe, c, vol->fat_entry_count, &c);
        if (res == FR_OK && c < vol->fat_entry_count)
            res = free_entry_run<Bits>(&probe, c, vol->fat_entry_count - c, &used);
        if (res != FR_OK)
            return res;
        free += used;
        c += used;
    }
    *count = free;
    return FR_OK;
}

// --- Directories -------------------------------------------------------------
uint32_t fixed_root(FatDir *)
{
    return 0;
}

uint32_t chained_root(FatDir *dir)
{
    return dir->obj.volume->root_dir_cluster;
}

bool entry_is_free(const uint8_t *entry)
{
    return entry[DIR_NAME] == DELETED_MARK || entry[DIR_NAME] == 0;
}

// Names are found by fat_lookup; a fetch looks for the label only.
FRESULT fetch_match(FatDir *dir, bool label)
{
    if (!label)
        return FR_NO_FILE;
    const uint8_t *e = dir->entry;
    uint8_t attr = e[DIR_ATTR] & ATTR_MASK;
    dir->obj.attributes = attr;
    if (e[DIR_NAME] != DELETED_MARK && e[DIR_NAME] != DOT && (attr & ~ATTR_ARCHIVE) == ATTR_VOLUME_ID)
        return FR_OK;
    return FR_NO_FILE;
}

void enter_directory(FatDir *dir)
{
    dir->obj.start_cluster = entry_read_cluster(dir->obj.volume, dir->entry);
}

// A FAT walk knows a directory by its first cluster alone.
void enter_known(FatDir *dir, const FatObjectInfo *known)
{
    dir->obj.start_cluster = known->start_cluster;
}

void enter_made(FatDir *dir, uint32_t cluster)
{
    dir->obj.start_cluster = cluster;
}

// A FAT directory's new cluster is linked in the FAT already.
void stretched(FatDir *)
{
}

FRESULT nothing_pending(FatDir *)
{
    return FR_OK;
}

// --- Entries of names --------------------------------------------------------
// FAT labels are 11 upper-case code page 936 bytes padded with spaces;
// returns the length without trailing spaces, or -1.
int label_encode(const char *label, uint8_t *buffer)
{
    std::memset(buffer, ' ', 11);
    uint32_t used = 0;
    const char *p = label;
    while (static_cast<uint8_t>(*p) >= 0x20) {
        uint32_t u = path_decode_char(&p);
        if (u == 0 || u == 0xFFFFFFFF)
            return -1;
        uint32_t code = short_name_code(u);
        if (code == 0 || fat_label_forbids(code))
            return -1;
        // A double-byte character is never split at the end of the field.
        if (code >= 0x100) {
            if (used > 9)
                return -1;
            buffer[used++] = static_cast<uint8_t>(code >> 8);
            buffer[used++] = static_cast<uint8_t>(code);
        } else {
            if (used > 10)
                return -1;
            buffer[used++] = static_cast<uint8_t>(code);
        }
    }
    // A first byte of 0xE5 would read as a deleted entry.
    if (buffer[0] == DELETED_MARK)
        return -1;
    while (used > 0 && buffer[used - 1] == ' ')
        used--;
    return static_cast<int>(used);
}

// An empty label has no entry on FAT: the entry is removed.
void label_store(uint8_t *entry, const uint8_t *buffer, int length, bool fresh)
{
    if (fresh)
        entry[DIR_ATTR] = ATTR_VOLUME_ID;
    if (length > 0)
        std::memcpy(entry + DIR_NAME, buffer, 11);
    else
        entry[DIR_NAME] = DELETED_MARK;
}

// The boot sector (and the FAT32 backup boot sector) carry a copy of the
// label, which readers such as fsck.fat expect to match the root entry.
FRESULT label_copies_at(FatVolume *vol, const uint8_t *buffer, int length, uint32_t offset, int copies)
{
    static const uint8_t NO_LABEL[11] = {'N', 'O', ' ', 'N', 'A', 'M', 'E', ' ', ' ', ' ', ' '};
    const uint8_t *text = length > 0 ? buffer : NO_LABEL;
    fat_sector_t sector = vol->volume_start;
    for (int copy = 0; copy < copies; copy++) {
        FRESULT res = window_move(vol, sector);
        if (res != FR_OK)
            return res;
        std::memcpy(vol->window + offset, text, 11);
        vol->window_dirty = 1;
        // The backup lies in the reserved sectors, where its field says.
        uint32_t backup = ld16(vol->window + BS32_BACKUP_BOOT);
        if (backup == 0 || vol->volume_start + backup >= vol->fat_start)
            break;
        sector = vol->volume_start + backup;
    }
    return FR_OK;
}

FRESULT label_copies16(FatVolume *vol, const uint8_t *buffer, int length)
{
    return label_copies_at(vol, buffer, length, BS16_LABEL, 1);
}

FRESULT label_copies32(FatVolume *vol, const uint8_t *buffer, int length)
{
    return label_copies_at(vol, buffer, length, BS32_LABEL, 2);
}

// "." and ".." go into the zeroed first sector of a new directory held in
// the window.
void new_directory(FatVolume *vol, uint32_t cluster, uint32_t parent, uint32_t stamp)
{
    uint8_t *dot = vol->window;
    std::memset(dot, ' ', 11);
    dot[0] = DOT;
    dot[DIR_ATTR] = ATTR_DIRECTORY;
    st32(dot + DIR_MODIFY_TIME, stamp);
    entry_write_cluster(vol, dot, cluster);
    uint8_t *dotdot = dot + DIR_ENTRY_SIZE;
    std::memcpy(dotdot, dot, DIR_ENTRY_SIZE);
    dotdot[1] = DOT;
    entry_write_cluster(vol, dotdot, parent);
    cache_entry_written(vol, ENTRY_APPEND);
}

FRESULT finish_new_directory(FatDir *dir, uint32_t cluster, uint32_t stamp)
{
    FatVolume *vol = dir->obj.volume;
    FRESULT res = dir_load_entry(dir);
    if (res != FR_OK)
        return res;
    st32(dir->entry + DIR_MODIFY_TIME, stamp);
    entry_write_cluster(vol, dir->entry, cluster);
    dir->entry[DIR_ATTR] = ATTR_DIRECTORY;
    // Completes the entry just added.
    cache_entry_written(vol, static_cast<EntryChange>(dir->change));
    return FR_OK;
}

// FAT entries keep times to two seconds.
FRESULT set_times(FatDir *dir, uint32_t stamp, uint8_t)
{
    FRESULT res = dir_load_entry(dir);
    if (res != FR_OK)
        return res;
    st32(dir->entry + DIR_CREATE_TIME, stamp);
    st32(dir->entry + DIR_MODIFY_TIME, stamp);
    dir->entry[DIR_CREATE_TENTHS] = 0;
    cache_entry_written(dir->obj.volume, ENTRY_RECORD);
    return FR_OK;
}

FRESULT set_attributes(FatDir *dir, uint8_t attributes)
{
    FRESULT res = dir_load_entry(dir);
    if (res != FR_OK)
        return res;
    dir->entry[DIR_ATTR] = given_attributes(dir->entry[DIR_ATTR], attributes);
    cache_entry_written(dir->obj.volume, ENTRY_RECORD);
    return FR_OK;
}

// --- Files -------------------------------------------------------------------
FRESULT truncate(FatFile *, FatDir *dir, EntryChange change)
{
    FatVolume *vol = dir->obj.volume;
    FRESULT res = window_move(vol, dir->sector);
    if (res != FR_OK)
        return res;
    uint8_t *e = dir->entry;
    uint32_t old = entry_read_cluster(vol, e);
    st32(e + DIR_CREATE_TIME, fat_timestamp());
    e[DIR_ATTR] = ATTR_ARCHIVE;
    entry_write_cluster(vol, e, 0);
    st32(e + DIR_FILE_SIZE, 0);
    cache_entry_written(vol, change);
    if (old == 0)
        return FR_OK;
    const fat_sector_t entry_sector = vol->window_sector;
    res = chain_free(&dir->obj, old, 0);
    if (res == FR_OK)
        res = window_move(vol, entry_sector);
    // The next allocation starts its search at the old first cluster.
    vol->last_cluster = old - 1;
    return res;
}

FRESULT load_object(FatFile *file, FatDir *dir)
{
    FatVolume *vol = dir->obj.volume;
    FRESULT res = window_move(vol, dir->sector);
    if (res != FR_OK)
        return res;
    file->dir_sector = dir->sector;
    file->dir_entry = dir->entry;
    file->obj.start_cluster = entry_read_cluster(vol, dir->entry);
    file->obj.size = ld32(dir->entry + DIR_FILE_SIZE);
    file->obj.exfat = {};
    return FR_OK;
}

FRESULT sync_entry(FatFile *file, uint32_t stamp, bool kept)
{
    FatVolume *vol = file->obj.volume;
    FRESULT res = window_move(vol, file->dir_sector);
    if (res != FR_OK)
        return res;
    uint8_t *e = file->dir_entry;
    if (e < vol->window || e + DIR_ENTRY_SIZE > vol->window + vol->sector_size)
        return FR_INT_ERR;
    e[DIR_ATTR] = synced_attributes(file, e[DIR_ATTR]);
    entry_write_cluster(vol, e, file->obj.start_cluster);
    st32(e + DIR_FILE_SIZE, static_cast<uint32_t>(file->obj.size));
    st32(e + DIR_MODIFY_TIME, stamp);
    st16(e + DIR_ACCESS_DATE, 0);
    if (kept) {
        st32(e + DIR_CREATE_TIME, stamp);
        e[DIR_CREATE_TENTHS] = 0;
    }
    cache_entry_written(vol, ENTRY_RECORD);
    return FR_OK;
}

// The three FAT widths share every operation but the entry's get and put
// (and the searches and links made of them), where the root directory lies,
// where copies of the label are kept and how wide a short entry's first
// cluster is.
template <uint32_t Bits>
constexpr VolumeOps make_fat_ops(uint32_t (*get)(FatObjectInfo *, uint32_t),
                                 FRESULT (*put)(FatVolume *, uint32_t, uint32_t), uint32_t (*root)(FatDir *),
                                 FRESULT (*copies)(FatVolume *, const uint8_t *, int), bool wide_cluster)
{
    VolumeOps o{};
    o.entry_get = get;
    o.entry_put = put;
    o.allocate = allocate<Bits>;
    o.cut_chain = cut_chain;
    o.release_run = release_run;
    o.chain_released = chain_released;
    o.count_free = count_free<Bits>;

    o.dir_limit = FAT_DIR_LIMIT;
    o.knows_directories = true;
    o.wide_entry_cluster = wide_cluster;
    o.root_cluster = root;
    o.entry_is_free = entry_is_free;
    o.lookup = fat_lookup;
    o.add_entry = fat_add_entry;
    o.fetch_match = fetch_match;
    o.enter_directory = enter_directory;
    o.enter_known = enter_known;
    o.enter_made = enter_made;
    o.dir_stretched = stretched;
    o.commit_stretch = nothing_pending;

    o.label_encode = label_encode;
    o.label_store = label_store;
    o.label_copies = copies;
    o.new_directory = new_directory;
    o.finish_new_directory = finish_new_directory;
    o.set_times = set_times;
    o.set_attributes = set_attributes;

    o.file_limit = FAT_FILE_LIMIT;
    o.truncate = truncate;
    o.load_object = load_object;
    o.sync_entry = sync_entry;
    return o;
}

constexpr VolumeOps FAT12_FILLED = make_fat_ops<12>(fat12_get, fat12_put, fixed_root, label_copies16, false);
constexpr VolumeOps FAT16_FILLED = make_fat_ops<16>(fat16_get, fat16_put, fixed_root, label_copies16, false);
constexpr VolumeOps FAT32_FILLED = make_fat_ops<32>(fat32_get, fat32_put, chained_root, label_copies32, true);
VOLUME_OPS_CHECK(FAT12_FILLED, "an operation of FAT12 is not set");
VOLUME_OPS_CHECK(FAT16_FILLED, "an operation of FAT16 is not set");
VOLUME_OPS_CHECK(FAT32_FILLED, "an operation of FAT32 is not set");

}  // namespace

const VolumeOps FAT12_OPS = FAT12_FILLED;
const VolumeOps FAT16_OPS = FAT16_FILLED;
const VolumeOps FAT32_OPS = FAT32_FILLED;

const VolumeOps *volume_ops_for(uint8_t type)
{
    switch (type) {
    case FS_FAT12:
        return &FAT12_OPS;
    case FS_FAT16:
        return &FAT16_OPS;
    case FS_FAT32:
        return &FAT32_OPS;
    case FS_EXFAT:
        return &EXFAT_OPS;
    default:
        return nullptr;
    }
}
