// Volume labels: the label entry of the root directory and, on FAT, its copy
// in the boot sectors.
#include <cstring>

#include "cache.h"
#include "directory.h"

namespace {

// exFAT labels are up to 11 UTF-16 units; returns the length, or -1.
int label_encode_exfat(const char *label, uint8_t *buffer)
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

// FAT labels are 11 upper-case code page 936 bytes padded with spaces;
// returns the length without trailing spaces, or -1.
int label_encode_fat(const char *label, uint8_t *buffer)
{
    std::memset(buffer, ' ', 11);
    uint32_t used = 0;
    const char *p = label;
    while (static_cast<uint8_t>(*p) >= 0x20) {
        uint32_t u = path_decode_char(&p);
        if (u == 0 || u == 0xFFFFFFFF)
            return -1;
        uint32_t code = short_name_code(u);
        if (code == 0 || is_forbidden_in_name(code) ||
            (code < 0x80 && std::strchr("+.,;=[]", static_cast<int>(code))))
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

void label_store(const FatVolume *vol, uint8_t *entry, const uint8_t *buffer, int length)
{
    if (volume_is_exfat(vol)) {
        entry[XLABEL_LENGTH] = static_cast<uint8_t>(length);
        std::memcpy(entry + XLABEL_TEXT, buffer, 22);
    } else {
        std::memcpy(entry + DIR_NAME, buffer, 11);
    }
}

// FAT: the boot sector (and the FAT32 backup boot sector) carry a copy of
// the label, which readers such as fsck.fat expect to match the root entry.
FRESULT label_to_boot_sectors(FatVolume *vol, const uint8_t *buffer, int length)
{
    static const uint8_t NO_LABEL[11] = {'N', 'O', ' ', 'N', 'A', 'M', 'E', ' ', ' ', ' ', ' '};
    const uint8_t *text = length > 0 ? buffer : NO_LABEL;
    bool fat32 = vol->fat_type == FS_FAT32;
    uint32_t offset = fat32 ? BS32_LABEL : BS16_LABEL;
    uint32_t sector = vol->volume_start;
    for (int copy = 0; copy < (fat32 ? 2 : 1); copy++) {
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

}  // namespace

FRESULT fat_set_label(const char *label)
{
    full_reset();
    FatVolume *vol = nullptr;
    FRESULT res = volume_for_path(&label, &vol, OPEN_WRITE);
    if (res != FR_OK)
        return res;
    uint8_t buffer[22];
    int length = volume_is_exfat(vol) ? label_encode_exfat(label, buffer) : label_encode_fat(label, buffer);
    if (length < 0)
        return FR_INVALID_NAME;

    FatDir dir = {};
    dir.obj.volume = vol;
    res = dir_set_position(&dir, 0);
    if (res == FR_OK)
        res = dir_fetch_entry(&dir, true);
    if (res == FR_OK) {
        cache_directory_changed(vol);
        if (length > 0 || volume_is_exfat(vol))
            label_store(vol, dir.entry, buffer, length);
        else
            dir.entry[DIR_NAME] = DELETED_MARK;   // an empty label removes the entry
    } else if (res == FR_NO_FILE) {
        if (length == 0)
            return FR_OK;
        res = dir_reserve_entries(&dir, 1);
        if (res == FR_OK)
            res = exfat_commit_stretch(&dir);
        if (res == FR_OK)
            res = dir_load_entry(&dir);
        if (res != FR_OK)
            return res;
        std::memset(dir.entry, 0, DIR_ENTRY_SIZE);
        if (volume_is_exfat(vol))
            dir.entry[XDIR_TYPE] = XTYPE_LABEL;
        else
            dir.entry[DIR_ATTR] = ATTR_VOLUME_ID;
        label_store(vol, dir.entry, buffer, length);
    } else {
        return res;
    }
    vol->window_dirty = 1;
    if (!volume_is_exfat(vol)) {
        res = label_to_boot_sectors(vol, buffer, length);
        if (res != FR_OK)
            return res;
    }
    return volume_sync(vol);
}
