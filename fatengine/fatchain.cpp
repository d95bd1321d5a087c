// Cluster chains over the volume's operations: reading and writing FAT
// entries, growing a chain by one cluster and releasing one, and the free
// count that both keep. How an entry is encoded and where a free cluster is
// found is the kind of volume's (fat_ops.cpp, exfat_ops.cpp).
#include <cstring>

#include "blockdev.h"
#include "cache.h"
#include "internal.h"
#include "volume_ops.h"

namespace {

bool cluster_valid(const FatVolume *vol, uint32_t cluster)
{
    return cluster >= 2 && cluster < vol->fat_entry_count;
}

// An unknown count (COUNT_UNKNOWN) stays unknown.
void free_count_up(FatVolume *vol)
{
    if (vol->free_count < vol->fat_entry_count - 2) {
        vol->free_count++;
        vol->fsinfo_flags |= FSINFO_DIRTY;
    }
}

}  // namespace

uint8_t *fat_byte_at(FatVolume *vol, uint32_t offset)
{
    if (window_move(vol, vol->fat_start + offset / vol->sector_size) != FR_OK)
        return nullptr;
    return vol->window + offset % vol->sector_size;
}

uint32_t chain_result(FRESULT res)
{
    return res == FR_DISK_ERR ? CLUSTER_DISK_ERR : CLUSTER_INT_ERR;
}

uint32_t fat_entry_get(FatObjectInfo *obj, uint32_t cluster)
{
    FatVolume *vol = obj->volume;
    if (!cluster_valid(vol, cluster) || !vol->ops)
        return CLUSTER_INT_ERR;
    return vol->ops->entry_get(obj, cluster);
}

FRESULT fat_entry_put(FatVolume *vol, uint32_t cluster, uint32_t value)
{
    if (!cluster_valid(vol, cluster) || !vol->ops)
        return FR_INT_ERR;
    return vol->ops->entry_put(vol, cluster, value);
}

uint32_t chain_extend(FatObjectInfo *obj, uint32_t cluster)
{
    uint32_t count = 0;
    return chain_extend_run(obj, cluster, 1, &count);
}

uint32_t chain_extend_run(FatObjectInfo *obj, uint32_t cluster, uint32_t want, uint32_t *count)
{
    FatVolume *vol = obj->volume;
    *count = 0;
    if (!vol->ops)
        return CLUSTER_INT_ERR;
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
        if (next < vol->fat_entry_count) {
            *count = 1;
            return next;   // the chain already goes on: nothing to allocate
        }
        start = cluster;
    }
    if (vol->free_count == 0)
        return CLUSTER_NONE;
    // A known count of free clusters stops single allocations when it runs
    // out, whatever the table holds; a run stops there too.
    const bool counted = vol->free_count <= vol->fat_entry_count - 2;
    if (want == 0)
        want = 1;
    if (counted && want > vol->free_count)
        want = vol->free_count;

    uint32_t taken = 0;
    const uint32_t c = vol->ops->allocate(obj, cluster, start, want, &taken);
    if (is_chain_failure(c))
        return c;

    vol->last_cluster = c + taken - 1;
    if (counted)
        vol->free_count -= taken;
    vol->fsinfo_flags |= FSINFO_DIRTY;
    *count = taken;
    return c;
}

FRESULT chain_free(FatObjectInfo *obj, uint32_t cluster, uint32_t previous)
{
    FatVolume *vol = obj->volume;
    if (!cluster_valid(vol, cluster) || !vol->ops)
        return FR_INT_ERR;
    const VolumeOps *ops = vol->ops;
    FRESULT res = ops->cut_chain(obj, previous);
    if (res != FR_OK)
        return res;

    // Neighbouring clusters are given back as one run.
    uint32_t run_start = cluster;
    uint32_t run_end = cluster;
    uint32_t c = cluster;
    // Bounded by the cluster count, so a looping chain ends in an error.
    for (uint32_t steps = 0;; steps++) {
        if (steps >= vol->fat_entry_count)
            return FR_INT_ERR;
        uint32_t next = fat_entry_get(obj, c);
        if (next == 0) {
            // The chain was already cut here: `c` is free, the run before it is not.
            if (c != run_start && (res = ops->release_run(vol, run_start, c - run_start)) != FR_OK)
                return res;
            return ops->chain_released(obj, previous);
        }
        if (next == CLUSTER_INT_ERR)
            return FR_INT_ERR;
        if (next == CLUSTER_DISK_ERR)
            return FR_DISK_ERR;
        free_count_up(vol);
        if (next == run_end + 1 && next < vol->fat_entry_count) {
            run_end = next;
        } else {
            res = ops->release_run(vol, run_start, run_end - run_start + 1);
            if (res != FR_OK)
                return res;
            run_start = run_end = next;
        }
        if (next >= vol->fat_entry_count)
            break;
        c = next;
    }
    return ops->chain_released(obj, previous);
}

fat_sector_t cluster_first_sector(const FatVolume *vol, uint32_t cluster)
{
    uint32_t index = cluster - 2;
    if (index >= vol->fat_entry_count - 2)
        return SECTOR_UNSET;
    return static_cast<fat_sector_t>(index) * vol->cluster_size + vol->data_start;
}

FRESULT cluster_zero_fill(FatVolume *vol, uint32_t cluster)
{
    const fat_sector_t sector = cluster_first_sector(vol, cluster);
    if (sector == SECTOR_UNSET)
        return FR_INT_ERR;
    if (window_flush(vol) != FR_OK)
        return FR_DISK_ERR;
    vol->window_sector = sector;
    std::memset(vol->window, 0, vol->sector_size);
    // The zeros are changed sectors like any other: the entries written into
    // the cluster next usually replace them before they reach the drive.
    for (uint32_t i = 0; i < vol->cluster_size; i++) {
        if (cache_sector_keep(vol, sector + i, vol->window, true) != FR_OK) {
            // The zeros are neither on the drive nor kept, so the window must not claim them.
            vol->window_sector = SECTOR_NONE;
            return FR_DISK_ERR;
        }
    }
    return FR_OK;
}

FRESULT volume_count_free(FatVolume *vol)
{
    if (vol->free_count <= vol->fat_entry_count - 2)
        return FR_OK;
    if (!vol->ops)
        return FR_INT_ERR;
    uint32_t free = 0;
    FRESULT res = vol->ops->count_free(vol, &free);
    if (res != FR_OK)
        return res;
    // Counting changes nothing on the volume: FSInfo is written only once
    // an allocation or a release has changed the number.
    vol->free_count = free;
    return FR_OK;
}
