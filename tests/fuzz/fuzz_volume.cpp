// Runs the engine over an arbitrary drive: the input bytes are the sectors of
// drive 0 in RAM mode. Mounting, path lookups, directory creation and a file
// write must end in result codes, whatever the boot region, FAT and directory
// entries hold.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "blockdev.h"
#include "fat.h"

static bool load_drive(const uint8_t *data, size_t size)
{
    // At least one sector so that a mount has something to read; at most 4 MiB.
    size_t sectors = (size + SECTOR_SIZE - 1) / SECTOR_SIZE;
    if (sectors == 0 || sectors > 8192)
        return false;
    blockdev_image_size = sectors * SECTOR_SIZE;
    if (blockdev_init() != 1)
        return false;
    uint8_t sector[SECTOR_SIZE];
    for (size_t s = 0; s < sectors; s++) {
        size_t offset = s * SECTOR_SIZE;
        size_t n = size - offset < SECTOR_SIZE ? size - offset : SECTOR_SIZE;
        memset(sector, 0, sizeof sector);
        memcpy(sector, data + offset, n);
        if (blockdev_write(0, sector, static_cast<uint32_t>(s), 1) != BLOCKDEV_OK)
            return false;
    }
    return true;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (!load_drive(data, size))
        return 0;
    static FatVolume volume;
    memset(&volume, 0, sizeof volume);
    if (fat_mount(&volume, "/", 1) == FR_OK) {
        static const char *const paths[] = {"/a", "/dir/sub", "/Long file name.txt", "/\xD6\xD0\xCE\xC4"};
        for (const char *path : paths) {
            FatFile probe;
            memset(&probe, 0, sizeof probe);
            fat_open(&probe, path, OPEN_READ);
        }
        fat_mkdir("/newdir");
        fat_mkdir("/newdir/deeper");
        fat_set_label("FUZZ");
        FatFile file;
        memset(&file, 0, sizeof file);
        if (fat_open(&file, "/newdir/data.bin", OPEN_READ | OPEN_WRITE | OPEN_CREATE_ALWAYS) == FR_OK) {
            static uint8_t payload[3000];
            uint32_t written = 0;
            fat_write(&file, payload, sizeof payload, &written);
            fat_sync(&file);
            fat_close(&file);
        }
    }
    fat_mount(nullptr, "/", 0);
    return 0;
}
