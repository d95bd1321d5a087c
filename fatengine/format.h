// The kinds of volume the format step lays out beside FAT12/16/32 (format.cpp
// chooses the entry by the request and keeps the shared preparation).
// Internal to the engine.
#ifndef FAT_FORMAT_H
#define FAT_FORMAT_H

#include <cstdint>

#include "internal.h"

// Shared by every kind of volume the format step lays out: the smallest
// volume and the erase blocks (in sectors) that alignment honours.
constexpr uint32_t MIN_VOLUME_SECTORS = 64;
constexpr uint32_t MAX_ERASE_BLOCK = 32768;

// The format step lays out a bare volume from the device's first sector;
// partition tables are the disk layer's. A request without
// FORMAT_NO_PARTITION is refused rather than laid out without the table it
// asks for.
inline bool bare_volume_requested(uint8_t options)
{
    return (options & FORMAT_NO_PARTITION) != 0;
}

// The erase block a layout aligns to; sizes that are not a power of two up to
// MAX_ERASE_BLOCK count as one sector.
inline uint32_t usable_erase_block(uint32_t size)
{
    return size == 0 || size > MAX_ERASE_BLOCK || (size & (size - 1)) != 0 ? 1 : size;
}

// Whether a request asks for exFAT: FORMAT_EXFAT without a FAT type bit, or
// the forced type FS_EXFAT.
bool exfat_requested(uint8_t options, uint8_t forced_type);
// The exFAT layout of a request; FR_INVALID_PARAMETER for a cluster size
// exFAT cannot take, FR_MKFS_ABORTED when the volume cannot be laid out.
FRESULT exfat_format_layout(const FatFormatRequest *request, FatLayout *layout);
// Writes boot regions, FAT, allocation bitmap, up-case table and root
// directory of a laid-out exFAT volume through `buf` (`chunk` sectors).
// partition_offset: the sectors before the volume on its disk.
FRESULT exfat_format_write(const FatDevice *device, uint8_t *buf, uint32_t chunk, const FatLayout &layout,
                           fat_sector_t partition_offset);

#endif
