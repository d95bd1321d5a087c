// exFAT: chains that may live outside the FAT (a contiguous chain is
// described by its start and size alone), allocation in the bitmap, and the
// parts of entry sets and labels that the shared code reaches through the
// volume's operations. Entry sets themselves live in exfat_dir.cpp.
#include <cstring>

#include "cache.h"
#include "directory.h"
#include "volume_ops.h"

namespace {

constexpr uint32_t EXFAT_MASK = 0x7FFFFFFF;
constexpr uint32_t EXFAT_END = 0x7FFFFFFF;   // end of chain as read back on exFAT
constexpr uint64_t EXFAT_FILE_LIMIT = 0xFFFFFFFFFFFFFFFF;

// The chain kind (contiguous, fragmented, in the FAT) without the
// "directory stretched" mark that directories carry alongside it.
uint8_t chain_kind(const FatObjectInfo *obj)
{
    return obj->exfat.chain_status & CHAIN_KIND_MASK;
}

void set_chain_kind(FatObjectInfo *obj, uint8_t kind)
{
    obj->exfat.chain_status = static_cast<uint8_t>((obj->exfat.chain_status & CHAIN_DIR_STRETCHED) | kind);
}

fat_sector_t bitmap_sector(const FatVolume *vol, uint32_t index)
{
    return vol->bitmap_start + index / (vol->sector_size * 8);
}

// The bitmap is read and changed 64 clusters at a time: the little-endian
// word at a multiple of 8 bytes holds bit `index % 64` of cluster `index`
// (counted from cluster 2) as its bit of that number, and a sector holds a
// whole number of words. *word points into the window, which holds the
// word's sector.
FRESULT bitmap_word(FatVolume *vol, uint32_t index, uint8_t **word)
{
    if (window_move(vol, bitmap_sector(vol, index)) != FR_OK)
        return FR_DISK_ERR;
    *word = vol->window + index / 64 * 8 % vol->sector_size;
    return FR_OK;
}

FRESULT bitmap_word(FatVolume *vol, uint32_t index, const uint8_t **word)
{
    uint8_t *w = nullptr;
    FRESULT res = bitmap_word(vol, index, &w);
    *word = w;
    return res;
}

// The first free cluster index in [from, end) (end when there is none).
FRESULT bitmap_first_free(FatVolume *vol, uint32_t from, uint32_t end, uint32_t *found)
{
    uint32_t index = from;
    while (index < end) {
        const uint8_t *word = nullptr;
        if (bitmap_word(vol, index, &word) != FR_OK)
            return FR_DISK_ERR;
        const uint32_t bit = index % 64;
        const uint64_t free_bits = ~ld64(word) >> bit;
        if (free_bits != 0) {
            const uint32_t at = index + static_cast<uint32_t>(__builtin_ctzll(free_bits));
            *found = at < end ? at : end;
            return FR_OK;
        }
        index += 64 - bit;
    }
    *found = end;
    return FR_OK;
}

// How many of the `most` clusters from index `from` on are free in a row.
FRESULT bitmap_free_run_index(FatVolume *vol, uint32_t from, uint32_t most, uint32_t *count)
{
    uint32_t n = 0;
    while (n < most) {
        const uint32_t index = from + n;
        const uint8_t *word = nullptr;
        if (bitmap_word(vol, index, &word) != FR_OK)
            return FR_DISK_ERR;
        const uint32_t bit = index % 64;
        const uint64_t used_bits = ld64(word) >> bit;
        const uint32_t free_here = used_bits != 0 ? static_cast<uint32_t>(__builtin_ctzll(used_bits)) : 64 - bit;
        if (free_here >= most - n) {
            n = most;
            break;
        }
        n += free_here;
        if (used_bits != 0)
            break;
    }
    *count = n;
    return FR_OK;
}

// --- FAT entries -------------------------------------------------------------
uint32_t raw_get(FatVolume *vol, uint32_t cluster)
{
    const uint8_t *p = fat_byte_at(vol, cluster * 4);
    return p ? ld32(p) & EXFAT_MASK : CLUSTER_DISK_ERR;
}

// Links of a chain still growing are pending in the object, and a
// contiguous chain has none in the FAT at all.
uint32_t entry_get(FatObjectInfo *obj, uint32_t cluster)
{
    FatVolume *vol = obj->volume;
    bool known = (obj->size != 0 && obj->start_cluster != 0) || chain_kind(obj) == CHAIN_IN_FAT;
    if (!known)
        return CLUSTER_INT_ERR;
    uint32_t offset = cluster - obj->start_cluster;
    uint64_t last = obj->size == 0 ? 0 : (obj->size - 1) / vol->sector_size / vol->cluster_size;
    uint8_t kind = chain_kind(obj);
    if (kind == CHAIN_CONTIGUOUS) {
        if (offset < last)
            return cluster + 1;
        return offset == last ? EXFAT_END : CLUSTER_INT_ERR;
    }
    if (kind == CHAIN_FRAGMENTED && offset < obj->exfat.first_fragment_length)
        return cluster + 1;
    if (obj->exfat.last_fragment_length != 0)
        return EXFAT_END;
    return raw_get(vol, cluster);
}

FRESULT entry_put(FatVolume *vol, uint32_t cluster, uint32_t value)
{
    uint8_t *p = fat_byte_at(vol, cluster * 4);
    if (!p)
        return FR_DISK_ERR;
    st32(p, value);
    vol->window_dirty = 1;
    return FR_OK;
}

// --- Chains ------------------------------------------------------------------
// Clusters are taken in the bitmap only; the FAT is written just for the
// links of fragmented chains. The first cluster is the first free one from
// `start` on; the rest of the run are the free clusters right behind it,
// which is what taking them one at a time, each searched from the one
// before, would give.
uint32_t allocate(FatObjectInfo *obj, uint32_t cluster, uint32_t start, uint32_t want, uint32_t *count)
{
    FatVolume *vol = obj->volume;
    uint32_t c = bitmap_find_free(vol, start, 1);
    if (c == CLUSTER_NONE || c == CLUSTER_DISK_ERR)
        return c;
    uint32_t n = 1;
    if (want > 1) {
        // A run does not wrap from the last cluster to the first.
        const uint32_t behind = vol->fat_entry_count - c - 1;
        uint32_t more = 0;
        if (bitmap_free_run(vol, c + 1, want - 1 < behind ? want - 1 : behind, &more) != FR_OK)
            return CLUSTER_DISK_ERR;
        n += more;
    }
    FRESULT res = bitmap_set_run(vol, c, n, 1);
    if (res != FR_OK)
        return chain_result(res);
    *count = n;
    if (cluster == 0) {
        set_chain_kind(obj, CHAIN_CONTIGUOUS);
    } else if (chain_kind(obj) == CHAIN_CONTIGUOUS && c != start + 1) {
        set_chain_kind(obj, CHAIN_FRAGMENTED);
        obj->exfat.first_fragment_length = start - obj->start_cluster;
    }
    if (chain_kind(obj) == CHAIN_CONTIGUOUS)
        return c;
    // The links of the last fragment wait in the object until it ends; the
    // clusters of the run behind the first one only lengthen it.
    if (c == cluster + 1) {
        obj->exfat.last_fragment_length = obj->exfat.last_fragment_length ? obj->exfat.last_fragment_length + 1 : 2;
        obj->exfat.last_fragment_length += n - 1;
        return c;
    }
    if (obj->exfat.last_fragment_length == 0)
        obj->exfat.last_fragment_length = 1;
    res = chain_write_last_fragment(obj, cluster, c);
    if (res != FR_OK)
        return chain_result(res);
    obj->exfat.last_fragment_length = n;
    return c;
}

// A contiguous chain ends where its size says; only a chain in the FAT
// needs an end mark.
FRESULT cut_chain(FatObjectInfo *obj, uint32_t previous)
{
    if (previous == 0 || chain_kind(obj) == CHAIN_CONTIGUOUS)
        return FR_OK;
    return fat_entry_put(obj->volume, previous, CHAIN_END);
}

FRESULT release_run(FatVolume *vol, uint32_t first, uint32_t count)
{
    return bitmap_set_run(vol, first, count, 0);
}

// After a chain was shortened: whether what is left is contiguous again, so
// that it can be recorded without FAT links.
FRESULT chain_released(FatObjectInfo *obj, uint32_t previous)
{
    if (previous == 0) {
        set_chain_kind(obj, CHAIN_IN_FAT);
        return FR_OK;
    }
    if (chain_kind(obj) == CHAIN_IN_FAT) {
        uint32_t c = obj->start_cluster;
        for (uint32_t steps = 0; c != previous; steps++) {
            if (steps >= obj->volume->fat_entry_count)
                return FR_INT_ERR;
            uint32_t next = fat_entry_get(obj, c);
            if (next == CLUSTER_DISK_ERR)
                return FR_DISK_ERR;
            if (next < 2)
                return FR_INT_ERR;
            if (next != c + 1)
                return FR_OK;
            c = next;
        }
        set_chain_kind(obj, CHAIN_CONTIGUOUS);
    } else if (chain_kind(obj) == CHAIN_FRAGMENTED && previous >= obj->start_cluster &&
               previous <= obj->start_cluster + obj->exfat.first_fragment_length) {
        set_chain_kind(obj, CHAIN_CONTIGUOUS);
    }
    return FR_OK;
}

FRESULT count_free(FatVolume *vol, uint32_t *count)
{
    const uint32_t clusters = vol->fat_entry_count - 2;
    uint32_t used = 0;
    for (uint32_t index = 0; index < clusters;) {
        const uint8_t *word = nullptr;
        if (bitmap_word(vol, index, &word) != FR_OK)
            return FR_DISK_ERR;
        // Bits past the last cluster are no clusters at all.
        uint64_t bits = ld64(word);
        const uint32_t take = clusters - index < 64 ? clusters - index : 64;
        if (take < 64)
            bits &= (uint64_t{1} << take) - 1;
        used += static_cast<uint32_t>(__builtin_popcountll(bits));
        index += take;
    }
    *count = clusters - used;
    return FR_OK;
}

// --- Directories -------------------------------------------------------------
uint32_t root_cluster(FatDir *dir)
{
    dir->obj.exfat.chain_status = CHAIN_IN_FAT;
    return dir->obj.volume->root_dir_cluster;
}

bool entry_is_free(const uint8_t *entry)
{
    return (entry[XDIR_TYPE] & 0x80) == 0;
}

FRESULT fetch_match(FatDir *dir, bool label)
{
    const uint8_t type = dir->entry[XDIR_TYPE];
    if (label)
        return type == XTYPE_LABEL ? FR_OK : FR_NO_FILE;
    if (type != XTYPE_FILE)
        return FR_NO_FILE;
    dir->entry_set_offset = dir->position;
    FRESULT res = entry_set_read(dir);
    if (res != FR_OK)
        return res;
    dir->obj.attributes = dir->obj.volume->entry_set_buffer[XDIR_ATTR] & ATTR_MASK;
    return FR_OK;
}

void enter_directory(FatDir *dir)
{
    FatObjectInfo *obj = &dir->obj;
    obj->exfat.parent_cluster = obj->start_cluster;
    obj->exfat.parent_size = static_cast<uint32_t>(obj->size);
    obj->exfat.parent_chain_status = obj->exfat.chain_status;
    obj->exfat.parent_offset = dir->entry_set_offset;
    object_from_entry_set(obj->volume, obj);
}

// An exFAT walk needs the directory's whole object: its chain is bounded by
// its size, and a stretch records the new size in the directory's own set,
// which its parent's fields locate.
void enter_known(FatDir *dir, const FatObjectInfo *known)
{
    FatObjectInfo *obj = &dir->obj;
    obj->start_cluster = known->start_cluster;
    obj->size = known->size;
    obj->exfat = known->exfat;
    obj->exfat.first_fragment_length = 0;
    obj->exfat.last_fragment_length = 0;
}

// The new directory's set is still in the volume's buffer.
void enter_made(FatDir *dir, uint32_t)
{
    enter_directory(dir);
}

// A chain is bounded by the object's size, so the size follows the chain at
// once: one entry set may stretch a table twice.
void dir_stretched(FatDir *dir)
{
    dir->obj.exfat.chain_status |= CHAIN_DIR_STRETCHED;
    dir->obj.size += volume_cluster_bytes(dir->obj.volume);
}

// --- Entries of names --------------------------------------------------------
// exFAT labels are up to 11 UTF-16 units; returns the length, or -1.
int label_encode(const char *label, uint8_t *buffer)
{
    std::memset(buffer, 0, 22);
    uint32_t used = 0;
    const char *p = label;
    while (static_cast<uint8_t>(*p) >= 0x20) {
        uint32_t u = path_decode_char(&p);
        if (u == 0 || u == 0xFFFFFFFF || is_forbidden_in_name(u))
            return -1;
        uint32_t units = u > 0xFFFF ? 2 : 1;
        if (used + units > 11)
            return -1;
        if (units == 2) {
            u -= 0x10000;
            st16(buffer + used++ * 2, static_cast<uint16_t>(0xD800 + (u >> 10)));
            u = 0xDC00 + (u & 0x3FF);
        }
        st16(buffer + used++ * 2, static_cast<uint16_t>(u));
    }
    return static_cast<int>(used);
}

// An empty label keeps its entry, with length 0.
void label_store(uint8_t *entry, const uint8_t *buffer, int length, bool fresh)
{
    if (fresh)
        entry[XDIR_TYPE] = XTYPE_LABEL;
    entry[XLABEL_LENGTH] = static_cast<uint8_t>(length);
    std::memcpy(entry + XLABEL_TEXT, buffer, 22);
}

FRESULT no_label_copies(FatVolume *, const uint8_t *, int)
{
    return FR_OK;
}

// The new directory's cluster holds no entries; its set says what it is.
void new_directory(FatVolume *, uint32_t, uint32_t, uint32_t)
{
}

FRESULT set_times(FatDir *dir, uint32_t stamp, uint8_t ten_ms)
{
    uint8_t *set = dir->obj.volume->entry_set_buffer;
    exfat_record_times(set, stamp, true, ten_ms);
    return entry_set_write(dir, ENTRY_RECORD);
}

// The set's checksum is made anew as the set is written.
FRESULT set_attributes(FatDir *dir, uint8_t attributes)
{
    uint8_t *set = dir->obj.volume->entry_set_buffer;
    set[XDIR_ATTR] = given_attributes(set[XDIR_ATTR], attributes);
    return entry_set_write(dir, ENTRY_RECORD);
}

// --- Files -------------------------------------------------------------------
FRESULT load_object(FatFile *file, FatDir *dir)
{
    FatObjectInfo *obj = &file->obj;
    obj->exfat.first_fragment_length = 0;
    obj->exfat.last_fragment_length = 0;
    obj->exfat.parent_cluster = dir->obj.start_cluster;
    obj->exfat.parent_size = static_cast<uint32_t>(dir->obj.size);
    obj->exfat.parent_chain_status = dir->obj.exfat.chain_status;
    obj->exfat.parent_offset = dir->entry_set_offset;
    object_from_entry_set(dir->obj.volume, obj);
    return FR_OK;
}

constexpr VolumeOps make_exfat_ops()
{
    VolumeOps o{};
    o.entry_get = entry_get;
    o.entry_put = entry_put;
    o.allocate = allocate;
    o.cut_chain = cut_chain;
    o.release_run = release_run;
    o.chain_released = chain_released;
    o.count_free = count_free;

    o.dir_limit = EXFAT_DIR_LIMIT;
    o.knows_directories = true;
    o.wide_entry_cluster = false;   // its entry sets keep clusters elsewhere
    o.root_cluster = root_cluster;
    o.entry_is_free = entry_is_free;
    o.lookup = exfat_lookup;
    o.add_entry = exfat_add_entry;
    o.fetch_match = fetch_match;
    o.enter_directory = enter_directory;
    o.enter_known = enter_known;
    o.enter_made = enter_made;
    o.dir_stretched = dir_stretched;
    o.commit_stretch = exfat_commit_stretch;

    o.label_encode = label_encode;
    o.label_store = label_store;
    o.label_copies = no_label_copies;
    o.new_directory = new_directory;
    o.finish_new_directory = exfat_finish_new_directory;
    o.set_times = set_times;
    o.set_attributes = set_attributes;

    o.file_limit = EXFAT_FILE_LIMIT;
    o.truncate = exfat_truncate_file_set;
    o.load_object = load_object;
    o.sync_entry = exfat_sync_file_set;
    return o;
}

constexpr VolumeOps EXFAT_FILLED = make_exfat_ops();
VOLUME_OPS_CHECK(EXFAT_FILLED, "an operation of exFAT is not set");

}  // namespace

const VolumeOps EXFAT_OPS = EXFAT_FILLED;

FRESULT bitmap_set_run(FatVolume *vol, uint32_t cluster, uint32_t count, int value)
{
    if (cluster < 2 || cluster >= vol->fat_entry_count || count == 0 || count > vol->fat_entry_count - cluster)
        return FR_INT_ERR;
    uint32_t index = cluster - 2;
    while (count > 0) {
        uint8_t *word = nullptr;
        if (bitmap_word(vol, index, &word) != FR_OK)
            return FR_DISK_ERR;
        const uint32_t bit = index % 64;
        const uint32_t take = 64 - bit < count ? 64 - bit : count;
        const uint64_t mask = (take == 64 ? ~uint64_t{0} : (uint64_t{1} << take) - 1) << bit;
        const uint64_t bits = ld64(word);
        if ((bits & mask) != (value != 0 ? 0 : mask))
            return FR_INT_ERR;   // allocated or freed twice
        st64(word, bits ^ mask);
        vol->window_dirty = 1;
        index += take;
        count -= take;
    }
    return FR_OK;
}

FRESULT bitmap_free_run(FatVolume *vol, uint32_t cluster, uint32_t most, uint32_t *count)
{
    *count = 0;
    if (most == 0)
        return FR_OK;
    if (cluster < 2 || cluster >= vol->fat_entry_count || most > vol->fat_entry_count - cluster)
        return FR_INT_ERR;
    return bitmap_free_run_index(vol, cluster - 2, most, count);
}

// The search covers the clusters from `cluster` to the end and then those
// before it; a run lies wholly in one of the two stretches, so it never
// wraps from the last cluster to the first nor runs on into where the
// search began.
uint32_t bitmap_find_free(FatVolume *vol, uint32_t cluster, uint32_t count)
{
    const uint32_t total = vol->fat_entry_count - 2;
    if (total == 0 || count == 0)
        return CLUSTER_NONE;
    uint32_t v = cluster - 2;
    if (v >= total)
        v = 0;
    const uint32_t stretches[2][2] = {{v, total}, {0, v}};
    for (const auto &stretch : stretches) {
        const uint32_t end = stretch[1];
        uint32_t at = stretch[0];
        while (at < end) {
            uint32_t first = end;
            if (bitmap_first_free(vol, at, end, &first) != FR_OK)
                return CLUSTER_DISK_ERR;
            if (first == end || end - first < count)
                break;
            uint32_t run = 0;
            if (bitmap_free_run_index(vol, first, count, &run) != FR_OK)
                return CLUSTER_DISK_ERR;
            if (run == count)
                return first + 2;
            at = first + run;   // a used cluster
        }
    }
    return CLUSTER_NONE;
}

FRESULT chain_write_first_fragment(FatObjectInfo *obj)
{
    if (chain_kind(obj) != CHAIN_FRAGMENTED)
        return FR_OK;
    for (uint32_t k = 0; k < obj->exfat.first_fragment_length; k++) {
        uint32_t c = obj->start_cluster + k;
        FRESULT res = fat_entry_put(obj->volume, c, c + 1);
        if (res != FR_OK)
            return res;
    }
    set_chain_kind(obj, CHAIN_IN_FAT);
    return FR_OK;
}

FRESULT chain_write_last_fragment(FatObjectInfo *obj, uint32_t last, uint32_t terminator)
{
    while (obj->exfat.last_fragment_length > 0) {
        uint32_t k = obj->exfat.last_fragment_length;
        uint32_t c = last - k + 1;
        FRESULT res = fat_entry_put(obj->volume, c, k > 1 ? c + 1 : terminator);
        if (res != FR_OK)
            return res;
        obj->exfat.last_fragment_length = k - 1;
    }
    return FR_OK;
}
