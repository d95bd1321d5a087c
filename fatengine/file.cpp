// File operations: create/open, append-style writing through the file's own
// sector buffer (or straight from the caller's memory for whole sectors),
// synchronising the directory entry, and closing.
#include <cstring>

#include "blockdev.h"
#include "cache.h"
#include "directory.h"
#include "internal.h"
#include "volume_ops.h"

namespace {

constexpr uint8_t OPEN_MODE_BITS = 0x3F;
constexpr uint8_t CREATE_BITS = OPEN_CREATE_NEW | OPEN_CREATE_ALWAYS | OPEN_OR_CREATE;

// A file object is usable only while the mount it was opened on is alive.
bool file_valid(const FatFile *file)
{
    if (!file || !file->obj.volume)
        return false;
    const FatVolume *vol = file->obj.volume;
    return vol->fat_type != FS_NONE && file->obj.mount_id == vol->mount_id &&
           !(device_status(vol->device) & DRIVE_NOT_INITIALISED);
}

// Stops the file: every later write returns the same failure.
FRESULT fail(FatFile *file, FRESULT res)
{
    file->error = static_cast<uint8_t>(res);
    return res;
}

// Applies the creation bits of the mode to the lookup result in `res`.
FRESULT open_create(FatFile *file, FatDir *dir, FRESULT res, uint8_t *mode)
{
    const bool existed = res == FR_OK;
    if (existed) {
        if (dir->obj.attributes & (ATTR_READ_ONLY | ATTR_DIRECTORY))
            return FR_DENIED;
        if (*mode & OPEN_CREATE_NEW)
            return FR_EXIST;
    } else {
        if (res != FR_NO_FILE)
            return res;
        res = dir_add_entry(dir);
        if (res != FR_OK)
            return res;
        *mode |= OPEN_CREATE_ALWAYS;
    }
    if (!(*mode & OPEN_CREATE_ALWAYS))
        return FR_OK;
    *mode |= FILE_MODIFIED;
    // An existing entry emptied in place is a rewrite; a new file's entry,
    // just made and empty already, goes the same way as part of its add.
    const EntryChange change = existed ? ENTRY_REWRITE : static_cast<EntryChange>(dir->change);
    return dir->obj.volume->ops->truncate(file, dir, change);
}

FRESULT open_existing(const FatDir *dir, FRESULT res, uint8_t mode)
{
    if (res != FR_OK)
        return res;
    if (dir->obj.attributes & ATTR_DIRECTORY)
        return FR_NO_FILE;
    if ((mode & OPEN_WRITE) && (dir->obj.attributes & ATTR_READ_ONLY))
        return FR_DENIED;
    return FR_OK;
}

// Takes the file's chain and size from its directory entry.
FRESULT load_object(FatFile *file, FatDir *dir)
{
    return dir->obj.volume->ops->load_object(file, dir);
}

FRESULT open_file(FatFile *file, const char *path, uint8_t mode)
{
    FatVolume *vol = nullptr;
    FatDir dir;
    FRESULT res = dir_resolve_path(path, mode, &vol, &dir);
    if (!vol || res == FR_INVALID_NAME)
        return res;
    if (mode & CREATE_BITS)
        res = open_create(file, &dir, res, &mode);
    else
        res = open_existing(&dir, res, mode);
    if (res == FR_OK)
        res = load_object(file, &dir);
    if (res != FR_OK)
        return res;

    file->obj.volume = vol;
    file->obj.mount_id = vol->mount_id;
    file->obj.attributes = dir.obj.attributes;
    file->flags = mode;
    file->error = 0;
    file->position = 0;
    file->cluster = 0;
    file->sector = SECTOR_UNSET;
    file->kept_stamp = 0;
    file->kept_ten_ms = 0;
    file->kept_attributes = 0;
    std::memset(file->buffer, 0, vol->sector_size);
    return FR_OK;
}

// The clusters that hold the data from `position` on: the next one of the
// chain, or where the chain ends, a run of up to `want` new ones that follow
// each other on the drive. *first: the run's first cluster, *count its
// length; file->cluster becomes its last.
FRESULT next_clusters(FatFile *file, uint32_t want, uint32_t *first, uint32_t *count)
{
    uint32_t c;
    uint32_t n = 1;
    if (file->position == 0)
        c = file->obj.start_cluster ? file->obj.start_cluster : chain_extend_run(&file->obj, 0, want, &n);
    else
        c = chain_extend_run(&file->obj, file->cluster, want, &n);
    if (is_chain_failure(c))
        return cluster_error(c);
    file->cluster = c + n - 1;
    if (file->obj.start_cluster == 0)
        file->obj.start_cluster = c;
    *first = c;
    *count = n;
    return FR_OK;
}

// The cluster that holds the sector starting at `position`: the next one of
// the chain, or a new one when the chain ends.
FRESULT next_cluster(FatFile *file)
{
    uint32_t first = 0;
    uint32_t count = 0;
    return next_clusters(file, 1, &first, &count);
}

FRESULT flush_buffer(FatFile *file)
{
    if (!(file->flags & FILE_BUFFER_DIRTY))
        return FR_OK;
    if (volume_write_sectors(file->obj.volume, file->buffer, file->sector, 1) != BLOCKDEV_OK)
        return FR_DISK_ERR;
    file->flags &= static_cast<uint8_t>(~FILE_BUFFER_DIRTY);
    return FR_OK;
}

// Stretches a run of whole sectors that fills its cluster into the clusters
// that follow it on the drive, so that one transfer carries them all. The
// clusters are asked of the chain as the next passes of fat_write would ask
// for them one by one, with the size each pass would have reached (an exFAT
// chain is read through the size), but a run of new ones at once; a cluster
// that does not follow on is left linked for the next pass, and a failure is
// handed to it in *pending.
uint32_t extend_run(FatFile *file, uint32_t sectors, uint32_t whole, FRESULT *pending)
{
    FatVolume *vol = file->obj.volume;
    const uint32_t limit = BLOCKDEV_TRANSFER_BYTES / vol->sector_size;
    // The clusters the transfer can still take: whole ones while the data
    // fills them, and the one the data ends in. A cluster larger than one
    // transfer takes none.
    const uint32_t reach = whole < limit ? whole : limit;
    if (sectors >= reach)
        return sectors;
    const uint32_t fits = reach - sectors;
    uint32_t want = whole - sectors <= fits ? (whole - sectors + vol->cluster_size - 1) / vol->cluster_size
                                            : fits / vol->cluster_size;
    while (want > 0) {
        uint64_t reached = file->position + static_cast<uint64_t>(sectors) * vol->sector_size;
        if (file->obj.size < reached)
            file->obj.size = reached;
        uint32_t n = 0;
        uint32_t c = chain_extend_run(&file->obj, file->cluster, want, &n);
        if (is_chain_failure(c)) {
            *pending = cluster_error(c);
            break;
        }
        if (c != file->cluster + 1)
            break;
        file->cluster = c + n - 1;
        want -= n;
        // The size the pass for the run's last cluster would have reached.
        reached += static_cast<uint64_t>(n - 1) * vol->cluster_size * vol->sector_size;
        if (file->obj.size < reached)
            file->obj.size = reached;
        const uint64_t added = static_cast<uint64_t>(n) * vol->cluster_size;
        sectors = whole - sectors < added ? whole : sectors + static_cast<uint32_t>(added);
    }
    return sectors;
}

// At a sector boundary: finds the target sector and writes as many whole
// sectors as the cluster (and the clusters right behind it) allow straight
// from `data`. *chunk receives the bytes written that way (0 when the data
// goes through the buffer).
FRESULT write_at_sector_start(FatFile *file, const uint8_t *data, uint32_t count, uint32_t *chunk,
                              FRESULT *pending)
{
    FatVolume *vol = file->obj.volume;
    *chunk = 0;
    uint32_t s = static_cast<uint32_t>(file->position / vol->sector_size) & (vol->cluster_size - 1u);
    FRESULT res = FR_OK;
    if (s == 0)
        res = next_cluster(file);
    if (res == FR_OK)
        res = flush_buffer(file);
    if (res != FR_OK)
        return res;
    fat_sector_t d = cluster_first_sector(vol, file->cluster);
    if (d == SECTOR_UNSET)
        return FR_INT_ERR;
    d += s;
    const uint32_t whole = count / vol->sector_size;
    uint32_t n = whole;
    if (n > 0) {
        const uint64_t size = file->obj.size;
        if (n > vol->cluster_size - s)
            n = extend_run(file, vol->cluster_size - s, whole, pending);
        // A cluster may be larger than one transfer carries (exFAT's up to
        // 32 MiB, FAT's of 128 sectors of 4 KiB): the rest of it goes in the
        // next pass.
        const uint32_t limit = BLOCKDEV_TRANSFER_BYTES / vol->sector_size;
        if (n > limit)
            n = limit;
        if (volume_write_sectors(vol, data, d, n) != BLOCKDEV_OK) {
            file->obj.size = size;   // none of the run reached the drive
            return FR_DISK_ERR;
        }
        // Keep the buffer coherent when it holds one of the sectors just written.
        if (file->sector - d < n) {
            std::memcpy(file->buffer, data + (file->sector - d) * vol->sector_size, vol->sector_size);
            file->flags &= static_cast<uint8_t>(~FILE_BUFFER_DIRTY);
        }
        *chunk = n * vol->sector_size;
        return FR_OK;
    }
    // Only a sector that already holds file data needs reading first.
    if (file->sector != d && file->position < file->obj.size &&
        device_read(vol, file->buffer, d, 1) != BLOCKDEV_OK)
        return FR_DISK_ERR;
    file->sector = d;
    return FR_OK;
}

}  // namespace

FRESULT fat_open(FatFile *file, const char *path, uint8_t mode)
{
    if (!file)
        return FR_INVALID_OBJECT;
    FRESULT res = open_file(file, path, static_cast<uint8_t>(mode & OPEN_MODE_BITS));
    fat_set_reserved_short_names(nullptr, 0);
    if (res != FR_OK)
        file->obj.volume = nullptr;
    return res;
}

FRESULT fat_write(FatFile *file, const void *data, uint32_t count, uint32_t *written)
{
    uint32_t done = 0;
    if (written)
        *written = 0;
    if (!file_valid(file))
        return FR_INVALID_OBJECT;
    if (file->error)
        return static_cast<FRESULT>(file->error);
    if (!(file->flags & OPEN_WRITE))
        return FR_DENIED;
    const FatVolume *vol = file->obj.volume;
    const uint64_t limit = vol->ops->file_limit;
    if (file->position + count > limit)
        count = static_cast<uint32_t>(limit - file->position);

    const uint8_t *p = static_cast<const uint8_t *>(data);
    FRESULT pending = FR_OK;   // a cluster request that failed ahead of its pass
    while (count > 0) {
        uint32_t chunk = 0;
        if (pending != FR_OK)
            return fail(file, pending);
        if (file->position % vol->sector_size == 0) {
            FRESULT res = write_at_sector_start(file, p, count, &chunk, &pending);
            if (res != FR_OK)
                return fail(file, res);
        }
        if (chunk == 0) {
            uint32_t offset = static_cast<uint32_t>(file->position % vol->sector_size);
            chunk = vol->sector_size - offset < count ? vol->sector_size - offset : count;
            std::memcpy(file->buffer + offset, p, chunk);
            file->flags |= FILE_BUFFER_DIRTY;
        }
        done += chunk;
        if (written)
            *written = done;
        file->position += chunk;
        if (file->obj.size < file->position)
            file->obj.size = file->position;
        p += chunk;
        count -= chunk;
    }
    file->flags |= FILE_MODIFIED;
    return FR_OK;
}

FRESULT fat_write_last(FatFile *file, const void *data, uint32_t count, uint32_t *written)
{
    if (!file_valid(file))
        return fat_write(file, data, count, written);
    FatVolume *vol = file->obj.volume;
    const uint32_t tail = count % vol->sector_size;
    if (tail == 0 || file->position % vol->sector_size != 0 || (file->flags & FILE_BUFFER_DIRTY))
        return fat_write(file, data, count, written);
    const uint32_t padded = count + (vol->sector_size - tail);
    const uint64_t start = file->position;
    if (start + padded > file->obj.volume->ops->file_limit)
        return fat_write(file, data, count, written);
    const uint64_t size = file->obj.size;
    uint32_t done = 0;
    FRESULT res = fat_write(file, data, padded, &done);
    if (written)
        *written = done < count ? done : count;
    if (res != FR_OK)
        return res;
    // Whole sectors from a sector boundary all went straight to the drive.
    // The file ends inside the last of them, which is what the buffer holds
    // for a file that ends there, so that a later write finds it.
    const uint32_t in_cluster = static_cast<uint32_t>((file->position - 1) / vol->sector_size) & (vol->cluster_size - 1u);
    file->sector = cluster_first_sector(vol, file->cluster) + in_cluster;
    std::memcpy(file->buffer, static_cast<const uint8_t *>(data) + padded - vol->sector_size, vol->sector_size);
    file->position = start + count;
    file->obj.size = size > file->position ? size : file->position;
    return FR_OK;
}

FRESULT fat_append_clusters(FatFile *file, uint64_t count, intptr_t source, uint64_t offset, uint64_t *written)
{
    if (written)
        *written = 0;
    if (!file_valid(file))
        return FR_INVALID_OBJECT;
    if (file->error)
        return static_cast<FRESULT>(file->error);
    if (!(file->flags & OPEN_WRITE))
        return FR_DENIED;
    FatVolume *vol = file->obj.volume;
    const FatDevice *device = volume_device(vol);
    if (!device->copy)
        return FR_NOT_ENABLED;
    const uint64_t cluster_bytes = static_cast<uint64_t>(vol->cluster_size) * vol->sector_size;
    if (count % cluster_bytes != 0 || file->position % cluster_bytes != 0 || file->position != file->obj.size ||
        count > vol->ops->file_limit - file->position)
        return FR_INVALID_PARAMETER;
    // The last sector written through the buffer goes out first.
    FRESULT res = flush_buffer(file);
    if (res != FR_OK)
        return fail(file, res);
    // Runs go to the device whole; one stops where the next cluster does not
    // follow on the drive, and at 1 GiB, so that a failed copy loses little.
    // The clusters are allocated a run at a time, as many as the copy can
    // still take.
    const uint64_t run_limit = 1ull << 30;
    const uint64_t run_clusters = run_limit / cluster_bytes;
    fat_sector_t run_first = SECTOR_UNSET;
    uint64_t run_bytes = 0;
    uint64_t run_offset = offset;
    uint64_t done = 0;
    auto send_run = [&]() -> FRESULT {
        if (run_bytes == 0)
            return FR_OK;
        const uint64_t sectors = run_bytes / vol->sector_size;
        cache_sector_drop(vol, run_first, static_cast<uint32_t>(sectors));
        if (device->copy(device, source, run_offset, run_first, sectors) != 0)
            return FR_DISK_ERR;
        done += run_bytes;
        run_offset = source == FAT_SOURCE_ZEROS ? run_offset : run_offset + run_bytes;
        run_bytes = 0;
        return FR_OK;
    };
    while (done + run_bytes < count) {
        if (run_bytes >= run_limit) {
            res = send_run();
            if (res != FR_OK)
                break;
        }
        uint64_t want = (count - done - run_bytes) / cluster_bytes;
        const uint64_t room = run_clusters - run_bytes / cluster_bytes;
        if (want > room)
            want = room;
        // The chain is asked with the size a write would have reached here
        // (an exFAT chain is read through the size).
        file->obj.size = file->position;
        uint32_t c = 0;
        uint32_t n = 0;
        res = next_clusters(file, static_cast<uint32_t>(want), &c, &n);
        if (res != FR_OK)
            break;
        const fat_sector_t first = cluster_first_sector(vol, c);
        if (first == SECTOR_UNSET) {
            res = FR_INT_ERR;
            break;
        }
        if (run_bytes != 0 && first != run_first + run_bytes / vol->sector_size) {
            res = send_run();
            if (res != FR_OK)
                break;
        }
        if (run_bytes == 0)
            run_first = first;
        run_bytes += n * cluster_bytes;
        file->position += n * cluster_bytes;
        file->obj.size = file->position;
    }
    // A volume that ran out still takes the run allocated so far, as a write
    // fills what room there is.
    if (res == FR_OK || res == FR_VOLUME_FULL) {
        const FRESULT sent = send_run();
        if (sent != FR_OK)
            res = sent;
    }
    // What did not reach the drive is not the file's: its size ends at the
    // last run copied (the clusters allocated for the rest stay in the
    // chain, as after a failed write).
    if (res != FR_OK) {
        file->position -= run_bytes;
        file->obj.size = file->position;
    }
    if (written)
        *written = done;
    if (done != 0)
        file->flags |= FILE_MODIFIED;
    return res == FR_OK ? FR_OK : fail(file, res);
}

FRESULT fat_sync(FatFile *file)
{
    if (!file_valid(file))
        return FR_INVALID_OBJECT;
    if (!(file->flags & FILE_MODIFIED))
        return FR_OK;
    FRESULT res = flush_buffer(file);
    if (res != FR_OK)
        return res;
    FatVolume *vol = file->obj.volume;
    const bool kept = file->kept_stamp != 0;
    const uint32_t stamp = kept ? file->kept_stamp : fat_timestamp();
    res = vol->ops->sync_entry(file, stamp, kept);
    if (res != FR_OK)
        return res;
    file->flags &= static_cast<uint8_t>(~FILE_MODIFIED);
    return volume_sync(vol);
}

void fat_set_file_times(FatFile *file, uint16_t date, uint16_t time, uint8_t ten_ms)
{
    if (!file_valid(file))
        return;
    file->kept_stamp = static_cast<uint32_t>(date) << 16 | time;
    file->kept_ten_ms = ten_ms;
    file->flags |= FILE_MODIFIED;
}

FRESULT fat_set_file_attributes(FatFile *file, uint8_t attributes)
{
    if (!file_valid(file))
        return FR_INVALID_OBJECT;
    if (attributes & ~ATTR_SETTABLE)
        return FR_INVALID_PARAMETER;
    if (!(file->flags & OPEN_WRITE))
        return FR_DENIED;
    file->kept_attributes = static_cast<uint8_t>(attributes | ATTRIBUTES_KEPT);
    file->flags |= FILE_MODIFIED;
    return FR_OK;
}

FRESULT fat_close(FatFile *file)
{
    FRESULT res = fat_sync(file);
    if (res != FR_OK)
        return res;
    if (!file_valid(file))
        return FR_INVALID_OBJECT;
    file->obj.volume = nullptr;
    return FR_OK;
}
