// FAT entries, cluster chains and the exFAT allocation bitmap. Every FAT and
// bitmap access goes through the volume window; only the first FAT copy is
// addressed, the window flush mirrors it into the second.
#include <cstring>

#include "blockdev.h"
#include "cache.h"
#include "fat.h"

namespace {

constexpr uint32_t FAT12_MASK = 0xFFF;
constexpr uint32_t FAT32_MASK = 0x0FFFFFFF;
constexpr uint32_t FAT32_KEPT_BITS = 0xF0000000;
constexpr uint32_t EXFAT_MASK = 0x7FFFFFFF;
constexpr uint32_t EXFAT_END = 0x7FFFFFFF;   // end of chain as read back on exFAT
constexpr uint32_t BITMAP_BITS_PER_SECTOR = SECTOR_SIZE * 8;

bool cluster_valid(const FatVolume *vol, uint32_t cluster)
{
    return cluster >= 2 && cluster < vol->fat_entry_count;
}

// The chain kind (contiguous, fragmented, in the FAT) without the
// "directory stretched" mark that directories carry alongside it.
uint8_t chain_kind(const FatObjectInfo *obj)
{
    return obj->chain_status & 0x03;
}

void set_chain_kind(FatObjectInfo *obj, uint8_t kind)
{
    obj->chain_status = static_cast<uint8_t>((obj->chain_status & CHAIN_DIR_STRETCHED) | kind);
}

// Byte `offset` of the FAT through the window; CLUSTER_DISK_ERR when it cannot be loaded.
uint32_t fat_byte(FatVolume *vol, uint32_t offset)
{
    if (window_move(vol, vol->fat_start + offset / SECTOR_SIZE) != FR_OK)
        return CLUSTER_DISK_ERR;
    return vol->window[offset % SECTOR_SIZE];
}

// A FAT12 entry may straddle two sectors, so it is read byte by byte.
uint32_t fat12_read(FatVolume *vol, uint32_t cluster)
{
    uint32_t offset = cluster + cluster / 2;
    uint32_t low = fat_byte(vol, offset);
    if (low == CLUSTER_DISK_ERR)
        return CLUSTER_DISK_ERR;
    uint32_t high = fat_byte(vol, offset + 1);
    if (high == CLUSTER_DISK_ERR)
        return CLUSTER_DISK_ERR;
    uint32_t word = low | (high << 8);
    return (cluster & 1) ? word >> 4 : word & FAT12_MASK;
}

// The raw FAT entry of a cluster already known to be in range.
uint32_t fat_read(FatVolume *vol, uint32_t cluster)
{
    switch (vol->fat_type) {
    case FS_FAT12:
        return fat12_read(vol, cluster);
    case FS_FAT16:
        if (window_move(vol, vol->fat_start + cluster / (SECTOR_SIZE / 2)) != FR_OK)
            return CLUSTER_DISK_ERR;
        return ld16(vol->window + cluster % (SECTOR_SIZE / 2) * 2);
    case FS_FAT32:
    case FS_EXFAT:
        if (window_move(vol, vol->fat_start + cluster / (SECTOR_SIZE / 4)) != FR_OK)
            return CLUSTER_DISK_ERR;
        return ld32(vol->window + cluster % (SECTOR_SIZE / 4) * 4) &
               (vol->fat_type == FS_FAT32 ? FAT32_MASK : EXFAT_MASK);
    default:
        return CLUSTER_INT_ERR;
    }
}

// exFAT chains may live outside the FAT: a contiguous chain is described by
// its start and size alone, and links of a chain still growing are pending.
uint32_t exfat_read(FatObjectInfo *obj, uint32_t cluster)
{
    FatVolume *vol = obj->volume;
    bool known = (obj->size != 0 && obj->start_cluster != 0) || chain_kind(obj) == CHAIN_IN_FAT;
    if (!known)
        return CLUSTER_INT_ERR;
    uint32_t offset = cluster - obj->start_cluster;
    uint64_t last = obj->size == 0 ? 0 : (obj->size - 1) / SECTOR_SIZE / vol->cluster_size;
    uint8_t kind = chain_kind(obj);
    if (kind == CHAIN_CONTIGUOUS) {
        if (offset < last)
            return cluster + 1;
        return offset == last ? EXFAT_END : CLUSTER_INT_ERR;
    }
    if (kind == CHAIN_FRAGMENTED && offset < obj->first_fragment_length)
        return cluster + 1;
    if (obj->last_fragment_length != 0)
        return EXFAT_END;
    return fat_read(vol, cluster);
}

FRESULT fat12_write(FatVolume *vol, uint32_t cluster, uint32_t value)
{
    uint32_t offset = cluster + cluster / 2;
    if (window_move(vol, vol->fat_start + offset / SECTOR_SIZE) != FR_OK)
        return FR_DISK_ERR;
    uint8_t *p = vol->window + offset % SECTOR_SIZE;
    *p = (cluster & 1) ? static_cast<uint8_t>((*p & 0x0F) | ((value << 4) & 0xF0))
                       : static_cast<uint8_t>(value);
    vol->window_dirty = 1;
    // The first byte is already in the window (and dirty) before the second
    // byte's sector is loaded, which flushes it.
    offset++;
    if (window_move(vol, vol->fat_start + offset / SECTOR_SIZE) != FR_OK)
        return FR_DISK_ERR;
    p = vol->window + offset % SECTOR_SIZE;
    *p = (cluster & 1) ? static_cast<uint8_t>(value >> 4)
                       : static_cast<uint8_t>((*p & 0xF0) | ((value >> 8) & 0x0F));
    vol->window_dirty = 1;
    return FR_OK;
}

// Maps a FRESULT of a FAT write onto the cluster results of chain_extend.
uint32_t chain_result(FRESULT res)
{
    return res == FR_DISK_ERR ? CLUSTER_DISK_ERR : CLUSTER_INT_ERR;
}

// Linear search for a free FAT entry after `start`, wrapping to cluster 2.
// A start below 2 means "no hint": the table is scanned once from 2.
uint32_t fat_find_free(FatObjectInfo *obj, uint32_t start)
{
    FatVolume *vol = obj->volume;
    uint32_t c = start;
    for (;;) {
        c++;
        if (c >= vol->fat_entry_count) {
            c = 2;
            if (start < 2)
                return CLUSTER_NONE;
        }
        uint32_t value = fat_entry_get(obj, c);
        if (value == 0)
            return c;
        if (is_chain_error(value))
            return value;
        if (c == start)
            return CLUSTER_NONE;
    }
}

// FAT12/16/32: find a cluster, mark it as the end and link it behind `cluster`.
uint32_t fat_allocate(FatObjectInfo *obj, uint32_t cluster, uint32_t start)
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
        c = fat_find_free(obj, start);
        if (is_chain_failure(c))
            return c;
    }
    FRESULT res = fat_entry_put(vol, c, CHAIN_END);
    if (res == FR_OK && cluster != 0)
        res = fat_entry_put(vol, cluster, c);
    return res == FR_OK ? c : chain_result(res);
}

// exFAT: clusters are taken in the bitmap only; the FAT is written just for
// the links of fragmented chains.
uint32_t exfat_allocate(FatObjectInfo *obj, uint32_t cluster, uint32_t start)
{
    FatVolume *vol = obj->volume;
    uint32_t c = bitmap_find_free(vol, start, 1);
    if (c == CLUSTER_NONE || c == CLUSTER_DISK_ERR)
        return c;
    FRESULT res = bitmap_set_run(vol, c, 1, 1);
    if (res != FR_OK)
        return chain_result(res);
    if (cluster == 0) {
        set_chain_kind(obj, CHAIN_CONTIGUOUS);
    } else if (chain_kind(obj) == CHAIN_CONTIGUOUS && c != start + 1) {
        set_chain_kind(obj, CHAIN_FRAGMENTED);
        obj->first_fragment_length = start - obj->start_cluster;
    }
    if (chain_kind(obj) == CHAIN_CONTIGUOUS)
        return c;
    if (c == cluster + 1) {
        obj->last_fragment_length = obj->last_fragment_length ? obj->last_fragment_length + 1 : 2;
        return c;
    }
    if (obj->last_fragment_length == 0)
        obj->last_fragment_length = 1;
    res = chain_write_last_fragment(obj, cluster, c);
    if (res != FR_OK)
        return chain_result(res);
    obj->last_fragment_length = 1;
    return c;
}

// An unknown count (COUNT_UNKNOWN) stays unknown.
void free_count_up(FatVolume *vol)
{
    if (vol->free_count < vol->fat_entry_count - 2) {
        vol->free_count++;
        vol->fsinfo_flags |= FSINFO_DIRTY;
    }
}

// exFAT: after a chain was shortened, decide whether what is left is contiguous
// again, so that it can be recorded without FAT links.
FRESULT exfat_recheck_contiguous(FatObjectInfo *obj, uint32_t previous)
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
               previous <= obj->start_cluster + obj->first_fragment_length) {
        set_chain_kind(obj, CHAIN_CONTIGUOUS);
    }
    return FR_OK;
}

uint32_t bitmap_sector(const FatVolume *vol, uint32_t index)
{
    return vol->bitmap_start + index / BITMAP_BITS_PER_SECTOR;
}

}  // namespace

uint32_t fat_entry_get(FatObjectInfo *obj, uint32_t cluster)
{
    FatVolume *vol = obj->volume;
    if (!cluster_valid(vol, cluster))
        return CLUSTER_INT_ERR;
    if (vol->fat_type == FS_EXFAT)
        return exfat_read(obj, cluster);
    return fat_read(vol, cluster);
}

FRESULT fat_entry_put(FatVolume *vol, uint32_t cluster, uint32_t value)
{
    if (!cluster_valid(vol, cluster))
        return FR_INT_ERR;
    uint8_t *p;
    switch (vol->fat_type) {
    case FS_FAT12:
        return fat12_write(vol, cluster, value);
    case FS_FAT16:
        if (window_move(vol, vol->fat_start + cluster / (SECTOR_SIZE / 2)) != FR_OK)
            return FR_DISK_ERR;
        st16(vol->window + cluster % (SECTOR_SIZE / 2) * 2, static_cast<uint16_t>(value));
        break;
    case FS_FAT32:
    case FS_EXFAT:
        if (window_move(vol, vol->fat_start + cluster / (SECTOR_SIZE / 4)) != FR_OK)
            return FR_DISK_ERR;
        p = vol->window + cluster % (SECTOR_SIZE / 4) * 4;
        // FAT32 entries are 28 bits wide; the top four bits belong to the reader.
        if (vol->fat_type == FS_FAT32)
            value = (ld32(p) & FAT32_KEPT_BITS) | (value & FAT32_MASK);
        st32(p, value);
        break;
    default:
        return FR_INT_ERR;
    }
    vol->window_dirty = 1;
    return FR_OK;
}

uint32_t chain_extend(FatObjectInfo *obj, uint32_t cluster)
{
    FatVolume *vol = obj->volume;
    uint32_t start;
    if (cluster == 0) {
        start = vol->last_cluster;
        if (start == 0 || start >= vol->fat_entry_count)
            start = 1;
    } else {
        uint32_t next = fat_entry_get(obj, cluster);
        if (next < 2)
            return CLUSTER_INT_ERR;
        if (next == CLUSTER_DISK_ERR)
            return CLUSTER_DISK_ERR;
        if (next < vol->fat_entry_count)
            return next;   // the chain already goes on: nothing to allocate
        start = cluster;
    }
    if (vol->free_count == 0)
        return CLUSTER_NONE;

    uint32_t c;
    if (vol->fat_type == FS_EXFAT)
        c = exfat_allocate(obj, cluster, start);
    else if (vol->fat_type >= FS_FAT12 && vol->fat_type <= FS_FAT32)
        c = fat_allocate(obj, cluster, start);
    else
        return CLUSTER_INT_ERR;
    if (is_chain_failure(c))
        return c;

    vol->last_cluster = c;
    if (vol->free_count <= vol->fat_entry_count - 2)
        vol->free_count--;
    vol->fsinfo_flags |= FSINFO_DIRTY;
    return c;
}

FRESULT chain_free(FatObjectInfo *obj, uint32_t cluster, uint32_t previous)
{
    FatVolume *vol = obj->volume;
    if (!cluster_valid(vol, cluster))
        return FR_INT_ERR;
    bool exfat = vol->fat_type == FS_EXFAT;
    if (previous != 0 && (!exfat || chain_kind(obj) != CHAIN_CONTIGUOUS)) {
        FRESULT res = fat_entry_put(vol, previous, CHAIN_END);
        if (res != FR_OK)
            return res;
    }

    uint32_t run_start = cluster;
    uint32_t run_end = cluster;
    uint32_t c = cluster;
    // Bounded by the cluster count, so a looping chain ends in an error.
    for (uint32_t steps = 0;; steps++) {
        if (steps >= vol->fat_entry_count)
            return FR_INT_ERR;
        uint32_t next = fat_entry_get(obj, c);
        if (next == 0)
            break;   // the chain was already cut here
        if (next == CLUSTER_INT_ERR)
            return FR_INT_ERR;
        if (next == CLUSTER_DISK_ERR)
            return FR_DISK_ERR;
        if (!exfat) {
            FRESULT res = fat_entry_put(vol, c, 0);
            if (res != FR_OK)
                return res;
        }
        free_count_up(vol);
        if (next == run_end + 1 && next < vol->fat_entry_count) {
            run_end = next;
        } else {
            if (exfat) {
                FRESULT res = bitmap_set_run(vol, run_start, run_end - run_start + 1, 0);
                if (res != FR_OK)
                    return res;
            }
            run_start = run_end = next;
        }
        if (next >= vol->fat_entry_count)
            break;
        c = next;
    }
    return exfat ? exfat_recheck_contiguous(obj, previous) : FR_OK;
}

FRESULT bitmap_set_run(FatVolume *vol, uint32_t cluster, uint32_t count, int value)
{
    if (!cluster_valid(vol, cluster) || count == 0 || count > vol->fat_entry_count - cluster)
        return FR_INT_ERR;
    uint32_t index = cluster - 2;
    uint32_t byte = index / 8 % SECTOR_SIZE;
    uint8_t bit = static_cast<uint8_t>(1u << (index % 8));
    uint32_t sector = bitmap_sector(vol, index);
    if (window_move(vol, sector) != FR_OK)
        return FR_DISK_ERR;
    for (uint32_t i = 0; i < count; i++) {
        bool set = (vol->window[byte] & bit) != 0;
        if (set == (value != 0))
            return FR_INT_ERR;   // allocated or freed twice
        vol->window[byte] ^= bit;
        vol->window_dirty = 1;
        if (i + 1 == count)
            break;
        bit = static_cast<uint8_t>(bit << 1);
        if (bit != 0)
            continue;
        bit = 1;
        if (++byte < SECTOR_SIZE)
            continue;
        byte = 0;
        if (window_move(vol, ++sector) != FR_OK)
            return FR_DISK_ERR;
    }
    return FR_OK;
}

uint32_t bitmap_find_free(FatVolume *vol, uint32_t cluster, uint32_t count)
{
    uint32_t total = vol->fat_entry_count - 2;
    if (total == 0 || count == 0)
        return CLUSTER_NONE;
    uint32_t v = cluster - 2;
    if (v >= total)
        v = 0;
    uint32_t start = v;
    uint32_t run = v;
    uint32_t found = 0;
    for (;;) {
        if (window_move(vol, bitmap_sector(vol, v)) != FR_OK)
            return CLUSTER_DISK_ERR;
        bool used = (vol->window[v / 8 % SECTOR_SIZE] >> (v % 8)) & 1;
        v++;
        if (v >= total) {
            v = 0;
        }
        if (used) {
            run = v;
            found = 0;
        } else if (++found == count) {
            return run + 2;
        } else if (v == 0) {
            // A run may not wrap from the last cluster to the first.
            run = 0;
            found = 0;
        }
        if (v == start)
            return CLUSTER_NONE;
    }
}

FRESULT chain_write_first_fragment(FatObjectInfo *obj)
{
    if (chain_kind(obj) != CHAIN_FRAGMENTED)
        return FR_OK;
    for (uint32_t k = 0; k < obj->first_fragment_length; k++) {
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
    while (obj->last_fragment_length > 0) {
        uint32_t k = obj->last_fragment_length;
        uint32_t c = last - k + 1;
        FRESULT res = fat_entry_put(obj->volume, c, k > 1 ? c + 1 : terminator);
        if (res != FR_OK)
            return res;
        obj->last_fragment_length = k - 1;
    }
    return FR_OK;
}

uint32_t cluster_first_sector(const FatVolume *vol, uint32_t cluster)
{
    uint32_t index = cluster - 2;
    if (index >= vol->fat_entry_count - 2)
        return 0;
    return index * vol->cluster_size + vol->data_start;
}

FRESULT cluster_zero_fill(FatVolume *vol, uint32_t cluster)
{
    uint32_t sector = cluster_first_sector(vol, cluster);
    if (sector == 0)
        return FR_INT_ERR;
    if (window_flush(vol) != FR_OK)
        return FR_DISK_ERR;
    vol->window_sector = sector;
    std::memset(vol->window, 0, SECTOR_SIZE);
    // The zeros are changed sectors like any other: the entries written into
    // the cluster next usually replace them before they reach the drive.
    for (uint32_t i = 0; i < vol->cluster_size; i++) {
        if (cache_sector_keep(vol, sector + i, vol->window, true) != FR_OK) {
            // The zeros are neither on the drive nor kept, so the window must not claim them.
            vol->window_sector = WINDOW_NONE;
            return FR_DISK_ERR;
        }
    }
    return FR_OK;
}

uint64_t round_up_u64(uint64_t value, uint64_t unit)
{
    if (unit == 0)
        return value;
    uint64_t rest = value % unit;
    return rest == 0 ? value : value + (unit - rest);
}

FRESULT volume_count_free(FatVolume *vol)
{
    const uint32_t clusters = vol->fat_entry_count - 2;
    if (vol->free_count <= clusters)
        return FR_OK;
    uint32_t free = 0;
    if (vol->fat_type == FS_EXFAT) {
        for (uint32_t index = 0; index < clusters; index++) {
            if (index % BITMAP_BITS_PER_SECTOR == 0 && window_move(vol, bitmap_sector(vol, index)) != FR_OK)
                return FR_DISK_ERR;
            if (!((vol->window[index / 8 % SECTOR_SIZE] >> (index % 8)) & 1))
                free++;
        }
    } else {
        FatObjectInfo probe = {};
        probe.volume = vol;
        for (uint32_t c = 2; c < vol->fat_entry_count; c++) {
            const uint32_t value = fat_entry_get(&probe, c);
            if (is_chain_error(value))
                return value == CLUSTER_DISK_ERR ? FR_DISK_ERR : FR_INT_ERR;
            if (value == 0)
                free++;
        }
    }
    // Counting changes nothing on the volume: FSInfo is written only once
    // an allocation or a release has changed the number.
    vol->free_count = free;
    return FR_OK;
}
