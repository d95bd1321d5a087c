// The work of the volume harness, shared with the regression test that
// replays saved inputs: the bytes become drive 0 in RAM mode, the engine
// mounts it and changes it the way the builder does.
#ifndef FUZZ_VOLUME_RUN_H
#define FUZZ_VOLUME_RUN_H

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "blockdev.h"
#include "internal.h"

namespace fuzzvolume {

// Images are kept cut after their last non-zero sector (as the tool writes
// them), so the drive is padded with zeros up to the size that the boot
// sector claims. Capped so that a claim of terabytes still runs quickly; a
// volume larger than the cap meets the end of the drive, which is a case of
// its own.
constexpr uint64_t DRIVE_CAP = 64ull << 20;

inline uint64_t claimed_bytes(const uint8_t *data, size_t size)
{
    if (size < MIN_SECTOR_SIZE)
        return 0;
    uint64_t sectors = 0;
    if (memcmp(data + BS_OEM_NAME, "EXFAT   ", 8) == 0) {
        sectors = ld64(data + BSX_VOLUME_LENGTH);
    } else {
        sectors = ld16(data + BS_TOTAL_SECTORS_16);
        if (sectors == 0)
            sectors = ld32(data + BS_TOTAL_SECTORS_32);
    }
    return sectors > DRIVE_CAP / MIN_SECTOR_SIZE ? DRIVE_CAP : sectors * MIN_SECTOR_SIZE;
}

inline bool load_drive(const uint8_t *data, size_t size)
{
    if (size == 0 || size > DRIVE_CAP)
        return false;
    uint64_t sectors = (size + MIN_SECTOR_SIZE - 1) / MIN_SECTOR_SIZE;
    uint64_t drive = sectors * MIN_SECTOR_SIZE;
    uint64_t claimed = claimed_bytes(data, size);
    if (blockdev_init(claimed > drive ? claimed : drive, MIN_SECTOR_SIZE) != 1)
        return false;
    uint8_t sector[MIN_SECTOR_SIZE];
    for (uint64_t s = 0; s < sectors; s++) {
        size_t offset = static_cast<size_t>(s * MIN_SECTOR_SIZE);
        size_t n = size - offset < MIN_SECTOR_SIZE ? size - offset : MIN_SECTOR_SIZE;
        memset(sector, 0, sizeof sector);
        memcpy(sector, data + offset, n);
        if (blockdev_write(0, sector, static_cast<uint32_t>(s), 1) != BLOCKDEV_OK)
            return false;
    }
    return true;
}

// Creates a file and writes a few clusters into it, so that allocation and
// chain stretching run over whatever the FAT or bitmap holds.
inline FRESULT write_file(const char *path)
{
    std::unique_ptr<FatFile> file(new FatFile());
    FRESULT res = fat_open(file.get(), path, OPEN_READ | OPEN_WRITE | OPEN_CREATE_ALWAYS);
    if (res != FR_OK)
        return res;
    static uint8_t payload[5000];
    for (uint32_t i = 0; i < sizeof payload; i++)
        payload[i] = static_cast<uint8_t>(i * 7);
    uint32_t written = 0;
    res = fat_write(file.get(), payload, sizeof payload, &written);
    if (res == FR_OK)
        res = fat_write(file.get(), payload, 700, &written);
    FRESULT synced = fat_sync(file.get());
    FRESULT closed = fat_close(file.get());
    return res != FR_OK ? res : synced != FR_OK ? synced : closed;
}

// Opens an existing file, keeping its data, and writes over it: the writes
// follow the file's chain through whatever the FAT holds, and may run past
// its end.
inline void overwrite_file(const char *path)
{
    std::unique_ptr<FatFile> file(new FatFile());
    if (fat_open(file.get(), path, OPEN_WRITE) != FR_OK)
        return;
    static const uint8_t data[5000] = {1, 2, 3};
    uint32_t written = 0;
    fat_write(file.get(), data, sizeof data, &written);
    fat_close(file.get());
}

inline void run(const uint8_t *data, size_t size)
{
    if (!load_drive(data, size))
        return;
    // Both name modes, chosen by the input so that a saved input replays alike.
    fat_set_use_lfn(static_cast<uint8_t>(size & 1));
    // Heap records, so that the sanitizer sees any write past the window or
    // a file's sector buffer.
    std::unique_ptr<FatVolume> volume(new FatVolume());
    if (fat_mount(volume.get(), "/", 1) == FR_OK) {
        // Names that the seed images hold, so that lookups walk real
        // directories before they meet damage; one path is relative.
        static const char *const probes[] = {"/a.txt", "/sub/Long File Name.txt", "sub/x/y/z/deeper.txt",
                                             "/中文.txt", "/sub/x/y/z"};
        for (const char *path : probes) {
            std::unique_ptr<FatFile> probe(new FatFile());
            fat_open(probe.get(), path, OPEN_READ);
        }
        overwrite_file("/sub/Long File Name.txt");
        fat_mkdir("/newdir");
        fat_mkdir("/sub/newdir");
        fat_set_label("FUZZ LABEL");
        // Replaces an existing file: frees its chain first.
        write_file("/a.txt");
        write_file("/newdir/Data File.bin");
    }
    fat_unmount("/");
    fat_set_use_lfn(1);
}

}  // namespace fuzzvolume

#endif
