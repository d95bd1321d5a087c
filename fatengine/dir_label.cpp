// Volume labels: the label entry of the root directory and the copies that
// the kind of volume keeps elsewhere (the boot sectors of FAT).
#include <cstring>

#include "cache.h"
#include "directory.h"
#include "volume_ops.h"

// Encodes the label before the root directory is read, so a bad name changes no entry; then
// rewrites the existing label entry or fills a newly reserved one, and only after that updates the
// other copies and syncs.
FRESULT fat_set_label(const char *label)
{
    FatVolume *vol = nullptr;
    FRESULT res = volume_for_path(&label, &vol, OPEN_WRITE);
    if (res != FR_OK)
        return res;
    const VolumeOps *ops = vol->ops;
    uint8_t buffer[22];
    int length = ops->label_encode(label, buffer);
    if (length < 0)
        return FR_INVALID_NAME;

    // The zeroed start cluster selects the root directory.
    FatDir dir = {};
    dir.obj.volume = vol;
    res = dir_set_position(&dir, 0);
    if (res == FR_OK)
        res = dir_fetch_entry(&dir, true);
    if (res == FR_OK) {
        ops->label_store(dir.entry, buffer, length, false);
        cache_entry_written(vol, ENTRY_REWRITE);
    } else if (res == FR_NO_FILE) {
        if (length == 0)
            return FR_OK;
        res = dir_reserve_entries(&dir, 1);
        if (res == FR_OK)
            res = ops->commit_stretch(&dir);
        // Committing the stretch may have moved the window, so the reserved entry is loaded again
        // before it is written.
        if (res == FR_OK)
            res = dir_load_entry(&dir);
        if (res != FR_OK)
            return res;
        std::memset(dir.entry, 0, DIR_ENTRY_SIZE);
        ops->label_store(dir.entry, buffer, length, true);
        // dir_reserve_entries set the change: ENTRY_REUSE if it took a deleted entry, which starts
        // a new generation, otherwise ENTRY_APPEND.
        cache_entry_written(vol, static_cast<EntryChange>(dir.change));
    } else {
        return res;
    }
    res = ops->label_copies(vol, buffer, length);
    if (res != FR_OK)
        return res;
    return volume_sync(vol);
}
