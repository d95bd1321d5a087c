// The work of the names harness, shared with the regression test that replays
// saved inputs: the bytes are a path for the segment parser and a label for a
// small FAT volume in RAM.
#ifndef FUZZ_NAMES_RUN_H
#define FUZZ_NAMES_RUN_H

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "blockdev.h"
#include "internal.h"

namespace fuzznames {

constexpr size_t TEXT_LIMIT = 1024;

// Volume 0 on a freshly formatted 64 KiB RAM drive, made on first use.
inline bool label_volume_ready()
{
    static FatVolume volume;
    static bool ready = false;
    if (ready && volume_slot(0) == &volume)
        return true;
    static uint8_t work[BLOCKDEV_TRANSFER_BYTES];
    if (blockdev_init(64 * 1024, MIN_SECTOR_SIZE) != 1)
        return false;
    if (fat_format("/", FORMAT_FAT | FORMAT_NO_PARTITION, 512, work, sizeof work, 0) != FR_OK)
        return false;
    ready = fat_mount(&volume, "/", 1) == FR_OK;
    return ready;
}

// Walks the text segment by segment the way a path lookup does, and derives
// the numbered short names that a clash would need.
inline void parse_segments(const char *text, uint32_t seed)
{
    static uint16_t name_buffer[NAME_BUFFER_UNITS];
    std::unique_ptr<FatVolume> detached(new FatVolume());
    detached->name_buffer = name_buffer;
    detached->fat_type = FS_FAT16;
    std::unique_ptr<FatDir> dir(new FatDir());
    dir->obj.volume = detached.get();
    const char *position = text;
    for (int segment = 0; segment < 64 && *position; segment++) {
        const char *before = position;
        // The same segment parsed on its own, as the builder does ahead of
        // creating it.
        uint8_t alone[12];
        name_short_form(before, alone);
        fat_name_entries(before);
        if (name_parse_segment(dir.get(), &position) != FR_OK || position == before)
            break;
        uint8_t tailed[11];
        short_name_number(tailed, dir->short_name, name_buffer, 1 + seed % 999999);
        short_name_checksum(tailed);
        entry_set_name_hash(name_buffer);
        uint8_t set[ENTRY_SET_BUFFER_BYTES];
        entry_set_build(set, name_buffer);
        entry_set_checksum(set);
    }
}

inline void run(const uint8_t *data, size_t size)
{
    if (size > TEXT_LIMIT)
        return;
    // Exactly as long as the input, so that reading past its end is caught.
    std::unique_ptr<char[]> text(new char[size + 1]);
    memcpy(text.get(), data, size);
    text[size] = '\0';

    const char *prefixed = text.get();
    path_volume_number(&prefixed);
    const char *decoding = text.get();
    for (;;) {
        uint32_t unit = path_decode_char(&decoding);
        if (unit == 0 || unit == 0xFFFFFFFF)
            break;
    }
    parse_segments(text.get(), static_cast<uint32_t>(size * 2654435761u));
    if (label_volume_ready()) {
        fat_set_label(text.get());
        fat_set_label("");
    }
}

}  // namespace fuzznames

#endif
