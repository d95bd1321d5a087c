// A formatted and mounted engine volume for tests, on drive 0 either in RAM or
// in an output image file, plus small helpers that look at what the engine
// wrote. Only one EngineVolume may exist at a time (the engine has one drive).
#ifndef TEST_ENGINE_FIXTURE_H
#define TEST_ENGINE_FIXTURE_H

#include <cstdint>
#include <string>
#include <vector>

#include "fat.h"

// The sector size of the fixtures' volumes unless a layout gives another.
constexpr uint32_t SECTOR_SIZE = 512;

namespace enginefx {

struct VolumeLayout {
    uint64_t sectors = 4096;
    uint32_t sectors_per_cluster = 1;
    uint8_t options = FORMAT_FAT | FORMAT_NO_PARTITION;
    uint8_t forced_type = 0;       // 0 choose, 1 FAT12, 2 FAT16
    uint32_t root_entries = 512;
    bool long_names = true;
    uint32_t sector_size = SECTOR_SIZE;
};

class EngineVolume {
public:
    EngineVolume() = default;
    EngineVolume(const EngineVolume &) = delete;
    EngineVolume &operator=(const EngineVolume &) = delete;
    ~EngineVolume();

    // Formats drive 0 and mounts it as volume 0. With a non-empty `image`
    // path the drive is that output file, else a RAM drive.
    FRESULT create(const VolumeLayout &layout, const std::string &image = std::string());
    // Mounts an existing image (for example one made by mkfs.exfat) from RAM.
    FRESULT load(const std::vector<uint8_t> &image, uint32_t sector_size = SECTOR_SIZE);
    // Unmounts and mounts again (a new mount id).
    FRESULT remount();
    // Unregisters the volume and closes the output file, if any.
    void release();

    // Sectors of drive 0 as they are on the drive (the window is flushed first).
    std::vector<uint8_t> sectors(uint64_t first, uint32_t count = 1);
    // The whole drive as an image of `bytes` bytes (RAM drives).
    std::vector<uint8_t> dump(uint64_t bytes);

    // The 32-byte short entry (FAT) or the loaded entry set (exFAT) of a path;
    // FR_OK or the engine's lookup failure.
    FRESULT entry(const char *path, std::vector<uint8_t> *bytes);
    // The clusters of the chain from `start`, following the FAT.
    std::vector<uint32_t> chain(uint32_t start);

    FatVolume vol = {};

private:
    bool registered_ = false;
    bool output_open_ = false;
};

// A fresh temporary directory, removed with everything in it at the end of
// the scope.
struct TempDir {
    TempDir();
    ~TempDir();
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;
    std::string path;
};

// Creates (or truncates) a file and writes `data` into it in one call.
FRESULT write_whole_file(const char *path, const std::vector<uint8_t> &data);
// fsck.fat -n over the image. A notice that contains one of the `tolerated`
// texts, with its indented action line, does not count as a fault; anything
// else that fsck.fat reports does.
bool fsck_fat_tolerating(const std::string &image, const std::vector<std::string> &tolerated,
                         std::string *report);
// `count` bytes of a recognisable pattern that depends on `seed`.
std::vector<uint8_t> pattern(size_t count, uint32_t seed);

}  // namespace enginefx

#endif
