// Walking directory tables: positioning, stepping from sector to sector and
// cluster to cluster (stretching a table at the end of its chain when asked),
// fetching entries, and resolving paths segment by segment, with the
// directories that absolute paths are known to lead to. A FatDir points into
// the volume window; its sector is loaded before its entry is used.
#include <cstring>

#include "cache.h"
#include "directory.h"
#include "volume_ops.h"

namespace {

// Moves a directory walk into the next cluster of its chain; at the end of
// the chain the table is stretched by a cleared cluster when allowed.
FRESULT step_to_next_cluster(FatDir *dir, bool stretch)
{
    FatVolume *vol = dir->obj.volume;
    uint32_t c = fat_entry_get(&dir->obj, dir->cluster);
    if (c <= 1)
        return FR_INT_ERR;
    if (c == CLUSTER_DISK_ERR)
        return FR_DISK_ERR;
    if (c >= vol->fat_entry_count) {
        if (!stretch) {
            dir->sector = SECTOR_UNSET;
            return FR_NO_FILE;
        }
        c = chain_extend(&dir->obj, dir->cluster);
        if (is_chain_failure(c))
            return cluster_error(c);
        // A new directory cluster must read as empty entries.
        if (cluster_zero_fill(vol, c) != FR_OK)
            return FR_DISK_ERR;
        vol->ops->dir_stretched(dir);
    }
    dir->cluster = c;
    dir->sector = cluster_first_sector(vol, c);
    return FR_OK;
}

// Where positionings in a directory's chain arrived: the next one in the
// same directory (an entry set read again to record a file's size, the
// names that follow) goes on from there rather than from the chain's first
// cluster. Kept for the generation it was found in, during which the chain
// only grows, so the cluster at a given place of it stays the same. A few
// chains are kept at once, each at the furthest place reached, since filling
// a directory also positions in its parent (to record its grown size) and at
// its start: with one place for all, every entry set written at the end of
// a long chain would walk it from the start again.
struct ChainPlace {
    CacheStamp stamp;
    uint32_t start;     // the chain's first cluster
    uint32_t index;     // which cluster of the chain
    uint32_t cluster;
    uint32_t last_use;
};
constexpr uint32_t CHAIN_PLACES = 8;
ChainPlace chain_places[CHAIN_PLACES] = {};
uint32_t chain_clock = 0;

const ChainPlace *chain_place_find(const FatVolume *vol, uint32_t start)
{
    for (const ChainPlace &p : chain_places) {
        if (p.start == start && cache_stamp_generation_holds(p.stamp, vol))
            return &p;
    }
    return nullptr;
}

void chain_place_keep(const FatVolume *vol, uint32_t start, uint32_t index, uint32_t cluster)
{
    ChainPlace *slot = &chain_places[0];
    for (ChainPlace &p : chain_places) {
        if (p.start == start && cache_stamp_generation_holds(p.stamp, vol)) {
            if (p.index > index)
                return;
            slot = &p;
            break;
        }
        if (p.last_use < slot->last_use)
            slot = &p;
    }
    *slot = {cache_stamp(vol), start, index, cluster, ++chain_clock};
}

// Absolute paths of a volume whose kind remembers them are kept with the
// directories they lead to (in the engine's cache, for the volume's current
// generation): items are copied directory by directory, so the next path
// nearly always runs through directories that an earlier walk found already.
// The keys are the path bytes after the leading separators.
bool knows_directories(const FatVolume *vol)
{
    return vol->ops->knows_directories;
}

// Where the walk of `rest` (an absolute path past its leading separators)
// may start: past the longest run of leading segments known to lead to a
// directory, when at least the last segment remains to be looked up.
const char *known_prefix_skip(FatDir *dir, const char *rest)
{
    const FatVolume *vol = dir->obj.volume;
    uint32_t end = dir_path_length(rest);
    // A path that ends in a separator must still meet its empty last segment.
    if (!knows_directories(vol) || end == 0 || is_path_separator(rest[end - 1]))
        return rest;
    for (;;) {
        while (end > 0 && !is_path_separator(rest[end - 1]))
            end--;
        uint32_t length = end;
        while (length > 0 && is_path_separator(rest[length - 1]))
            length--;
        if (length == 0)
            return rest;
        FatObjectInfo known = {};
        if (cache_directory_known(vol, rest, length, &known, nullptr)) {
            vol->ops->enter_known(dir, &known);
            return rest + end;
        }
        end = length;
    }
}

// Remembers that the segments of `rest` up to the end of `segment` lead to
// the directory the walk has just entered.
void known_prefix_learn(const FatDir *dir, const char *rest, const char *segment)
{
    const FatVolume *vol = dir->obj.volume;
    if (!knows_directories(vol))
        return;
    const char *end = segment;
    while (static_cast<uint8_t>(*end) >= 0x20 && !is_path_separator(*end))
        end++;
    cache_directory_learnt(vol, rest, static_cast<uint32_t>(end - rest), &dir->obj, false);
}

}  // namespace

// Loads the sector of the current entry into the window.
FRESULT dir_load_entry(FatDir *dir)
{
    if (dir->sector == SECTOR_UNSET)
        return FR_INT_ERR;
    return window_move(dir->obj.volume, dir->sector);
}

bool dir_entry_is_free(const FatVolume *vol, const uint8_t *entry)
{
    return vol->ops->entry_is_free(entry);
}

uint32_t dir_path_length(const char *path)
{
    uint32_t n = 0;
    while (static_cast<uint8_t>(path[n]) >= 0x20)
        n++;
    return n;
}

// The key under which an absolute path would be known as a directory, or
// nullptr when it cannot be (a relative path, a trailing separator).
const char *dir_absolute_known_form(const FatVolume *vol, const char *path)
{
    if (!knows_directories(vol) || !is_path_separator(*path))
        return nullptr;
    while (is_path_separator(*path))
        path++;
    uint32_t length = dir_path_length(path);
    if (length == 0 || is_path_separator(path[length - 1]))
        return nullptr;
    return path;
}

FRESULT dir_set_position(FatDir *dir, uint32_t offset)
{
    FatVolume *vol = dir->obj.volume;
    if (!vol->ops || offset >= vol->ops->dir_limit || offset % DIR_ENTRY_SIZE != 0)
        return FR_INT_ERR;
    dir->position = offset;
    uint32_t c = dir->obj.start_cluster;
    if (c == 0)
        c = vol->ops->root_cluster(dir);
    fat_sector_t sector;
    if (c == 0) {
        if (offset / DIR_ENTRY_SIZE >= vol->root_entry_count)
            return FR_INT_ERR;
        sector = vol->root_dir_sector;
    } else {
        uint32_t bytes = volume_cluster_bytes(vol);
        const uint32_t start = c;
        const uint32_t index = offset / bytes;
        uint32_t at = 0;
        const ChainPlace *p = index != 0 ? chain_place_find(vol, start) : nullptr;
        if (p && p->index <= index) {
            c = p->cluster;
            at = p->index;
        }
        for (; at < index; at++) {
            c = fat_entry_get(&dir->obj, c);
            if (c == CLUSTER_DISK_ERR)
                return FR_DISK_ERR;
            if (c < 2 || c >= vol->fat_entry_count)
                return FR_INT_ERR;
        }
        offset -= index * bytes;
        if (index != 0)
            chain_place_keep(vol, start, index, c);
        sector = cluster_first_sector(vol, c);
        if (sector == SECTOR_UNSET)
            return FR_INT_ERR;
    }
    dir->cluster = c;
    dir->sector = sector + offset / vol->sector_size;
    dir->entry = vol->window + offset % vol->sector_size;
    return FR_OK;
}

FRESULT dir_advance(FatDir *dir, bool stretch)
{
    FatVolume *vol = dir->obj.volume;
    uint32_t next = dir->position + DIR_ENTRY_SIZE;
    if (next >= vol->ops->dir_limit)
        dir->sector = SECTOR_UNSET;
    if (dir->sector == SECTOR_UNSET)
        return FR_NO_FILE;
    if (next % vol->sector_size == 0) {
        dir->sector++;
        if (dir->cluster == 0) {
            if (next / DIR_ENTRY_SIZE >= vol->root_entry_count) {
                dir->sector = SECTOR_UNSET;
                return FR_NO_FILE;
            }
        } else if ((next / vol->sector_size) % vol->cluster_size == 0) {
            FRESULT res = step_to_next_cluster(dir, stretch);
            if (res != FR_OK)
                return res;
        }
    }
    dir->position = next;
    dir->entry = vol->window + next % vol->sector_size;
    return FR_OK;
}

FRESULT dir_lookup(FatDir *dir)
{
    return dir->obj.volume->ops->lookup(dir);
}

FRESULT dir_fetch_entry(FatDir *dir, bool label)
{
    FatVolume *vol = dir->obj.volume;
    FRESULT res = FR_NO_FILE;
    while (dir->sector != SECTOR_UNSET) {
        res = dir_load_entry(dir);
        if (res != FR_OK)
            break;
        if (dir->entry[0] == 0) {
            res = FR_NO_FILE;
            break;
        }
        res = vol->ops->fetch_match(dir, label);
        if (res == FR_OK)
            return FR_OK;
        if (res != FR_NO_FILE)
            break;
        res = dir_advance(dir, false);
        if (res != FR_OK)
            break;
    }
    dir->sector = SECTOR_UNSET;
    return res;
}

FRESULT path_resolve(FatDir *dir, const char *path)
{
    FatVolume *vol = dir->obj.volume;
    const char *rest = nullptr;   // an absolute path past its leading separators
    if (is_path_separator(*path)) {
        while (is_path_separator(*path))
            path++;
        rest = path;
        dir->obj.start_cluster = 0;
        path = known_prefix_skip(dir, rest);
    } else {
        dir->obj.start_cluster = 0;   // there is no current directory: the root
    }
    dir->obj.exfat.last_fragment_length = 0;
    if (static_cast<uint8_t>(*path) < 0x20) {
        dir->short_name[SFN_STATUS] = SFN_NO_NAME;
        return dir_set_position(dir, 0);
    }
    for (;;) {
        const char *segment = path;
        FRESULT res = name_parse_segment(dir, &path);
        if (res != FR_OK)
            return res;
        uint8_t status = dir->short_name[SFN_STATUS];
        bool last = (status & SFN_LAST_SEGMENT) != 0;
        res = dir_lookup(dir);
        if (res == FR_NO_FILE) {
            // "." and ".." of the root have no entries: they name the root itself.
            if (status & SFN_DOT_NAME) {
                if (!last)
                    continue;
                dir->short_name[SFN_STATUS] = SFN_NO_NAME;
                return FR_OK;
            }
            return last ? FR_NO_FILE : FR_NO_PATH;
        }
        if (res != FR_OK || last)
            return res;
        if (!(dir->obj.attributes & ATTR_DIRECTORY))
            return FR_NO_PATH;
        vol->ops->enter_directory(dir);
        if (rest)
            known_prefix_learn(dir, rest, segment);
    }
}

FRESULT dir_resolve_path(const char *path, uint8_t mode, FatVolume **vol, FatDir *dir)
{
    *vol = nullptr;
    FatVolume *found = nullptr;
    FRESULT res = volume_for_path(&path, &found, mode);
    if (res != FR_OK)
        return res;
    *vol = found;
    *dir = {};
    dir->obj.volume = found;
    res = path_resolve(dir, path);
    // The root itself has no entry to open or change.
    if (res == FR_OK && (dir->short_name[SFN_STATUS] & SFN_NO_NAME))
        return FR_INVALID_NAME;
    return res;
}
