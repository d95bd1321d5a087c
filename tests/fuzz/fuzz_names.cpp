// Feeds arbitrary bytes to the path-segment parser and to the label rules. The
// parser works on a detached volume record (no drive needed); labels go to a
// small freshly formatted RAM volume.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "blockdev.h"
#include "fat.h"

static FatVolume label_volume;
static uint8_t work[BLOCKDEV_TRANSFER_BYTES];

static bool prepare_label_volume()
{
    static bool ready = false;
    if (ready)
        return true;
    blockdev_image_size = 64 * 1024;
    if (blockdev_init() != 1)
        return false;
    if (fat_format("/", FORMAT_FAT | FORMAT_NO_PARTITION, 512, work, sizeof work, 0) != FR_OK)
        return false;
    ready = fat_mount(&label_volume, "/", 1) == FR_OK;
    return ready;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > 1024)
        return 0;
    char text[1025];
    memcpy(text, data, size);
    text[size] = '\0';

    static uint16_t name_buffer[NAME_BUFFER_UNITS];
    static FatVolume detached;
    detached.name_buffer = name_buffer;
    detached.fat_type = FS_FAT16;
    FatDir dir;
    memset(&dir, 0, sizeof dir);
    dir.obj.volume = &detached;
    const char *position = text;
    for (int segment = 0; segment < 64 && *position; segment++) {
        const char *before = position;
        if (name_parse_segment(&dir, &position) != FR_OK || position == before)
            break;
        uint8_t tailed[11];
        short_name_number(tailed, dir.short_name, name_buffer, 1 + (size % 99));
        short_name_checksum(tailed);
        entry_set_name_hash(name_buffer);
    }

    if (prepare_label_volume()) {
        fat_set_label(text);
        fat_set_label("");
    }
    return 0;
}
