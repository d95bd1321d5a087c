#include "ramdrive.h"

#include "blockdev.h"
#include "oracles.h"

namespace ramdrive {

bool reset(uint64_t bytes)
{
    blockdev_close_output();
    blockdev_image_size = bytes;
    return blockdev_init() == 1;
}

bool load(const std::vector<uint8_t> &image)
{
    if (image.empty() || image.size() % 512 != 0 || !reset(image.size()))
        return false;
    return write(0, image);
}

bool load_file(const std::string &path)
{
    return load(oracle::read_file(path));
}

std::vector<uint8_t> read(uint32_t sector, uint32_t count)
{
    std::vector<uint8_t> bytes(static_cast<size_t>(count) * 512);
    if (blockdev_read(0, bytes.data(), sector, count) != BLOCKDEV_OK)
        bytes.clear();
    return bytes;
}

bool write(uint32_t sector, const std::vector<uint8_t> &bytes)
{
    return bytes.size() % 512 == 0 &&
           blockdev_write(0, bytes.data(), sector, static_cast<uint32_t>(bytes.size() / 512)) ==
               BLOCKDEV_OK;
}

}  // namespace ramdrive
