// Fills a volume image with the names the volume harness looks up, through the
// engine itself: no host tool writes files into an exFAT image. Reads the
// image, creates the files and directories, and writes the drive back out.
// Usage: make_seed <image in> <image out>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <vector>

#include "fuzz_volume_run.h"

namespace {

bool save_drive(const char *path)
{
    uint64_t sectors = 0;
    if (blockdev_ioctl(0, BLOCKDEV_GET_SECTOR_COUNT, &sectors) != BLOCKDEV_OK)
        return false;
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    uint8_t sector[MIN_SECTOR_SIZE];
    for (uint64_t s = 0; s < sectors && out; s++) {
        if (blockdev_read(0, sector, s, 1) != BLOCKDEV_OK)
            return false;
        out.write(reinterpret_cast<const char *>(sector), sizeof sector);
    }
    return static_cast<bool>(out);
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: make_seed <image in> <image out>\n");
        return 2;
    }
    std::ifstream in(argv[1], std::ios::binary);
    const std::vector<uint8_t> image((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (!fuzzvolume::load_drive(image.data(), image.size()))
        return 1;
    FatVolume volume = {};
    if (fat_mount(&volume, "/", 1) != FR_OK)
        return 1;
    bool ok = fat_mkdir("/sub") == FR_OK && fat_mkdir("/sub/x") == FR_OK && fat_mkdir("/sub/x/y") == FR_OK &&
              fat_mkdir("/sub/x/y/z") == FR_OK;
    ok = ok && fuzzvolume::write_file("/a.txt") == FR_OK;
    ok = ok && fuzzvolume::write_file("/sub/Long File Name.txt") == FR_OK;
    ok = ok && fuzzvolume::write_file("/中文.txt") == FR_OK;
    fat_unmount("/");
    return ok && save_drive(argv[2]) ? 0 : 1;
}
