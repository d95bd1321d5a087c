/*
 * Moves raw sector images in and out of drive 0 through the blockdev calls. load resets the drive
 * and then hands the bytes to write, and read and write both take the sector size from the drive
 * itself, so a reset must come first.
 */
#include "ramdrive.h"

#include "blockdev.h"
#include "oracles.h"

namespace ramdrive {

uint32_t sector_size()
{
    uint16_t size = 0;
    blockdev_ioctl(0, BLOCKDEV_GET_SECTOR_SIZE, &size);
    return size;
}

bool reset(uint64_t bytes, uint32_t sector_size)
{
    blockdev_close_output();
    return blockdev_init(bytes, sector_size) == 1;
}

bool load(const std::vector<uint8_t> &image, uint32_t sector_size)
{
    // The size checks run before reset, so an empty image or one with a partial sector leaves the
    // current drive as it was.
    if (image.empty() || image.size() % sector_size != 0 || !reset(image.size(), sector_size))
        return false;
    return write(0, image);
}

bool load_file(const std::string &path)
{
    return load(oracle::read_file(path));
}

std::vector<uint8_t> read(uint64_t sector, uint32_t count)
{
    std::vector<uint8_t> bytes(static_cast<size_t>(count) * sector_size());
    if (blockdev_read(0, bytes.data(), sector, count) != BLOCKDEV_OK)
        bytes.clear();
    return bytes;
}

bool write(uint64_t sector, const std::vector<uint8_t> &bytes)
{
    const uint32_t size = sector_size();
    return bytes.size() % size == 0 &&
           blockdev_write(0, bytes.data(), sector, static_cast<uint32_t>(bytes.size() / size)) == BLOCKDEV_OK;
}

}  // namespace ramdrive
