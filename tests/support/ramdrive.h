// Test helpers that put raw images into drive 0 in RAM mode and read it back.
#ifndef TEST_RAMDRIVE_H
#define TEST_RAMDRIVE_H

#include <cstdint>
#include <string>
#include <vector>

namespace ramdrive {

// Closes any output file and makes drive 0 a fresh zero-filled RAM drive of
// `bytes` bytes in sectors of `sector_size`; false when the disk layer could
// not be set up.
bool reset(uint64_t bytes, uint32_t sector_size = 512);
// A fresh RAM drive of the image's size holding the image's bytes.
bool load(const std::vector<uint8_t> &image, uint32_t sector_size = 512);
bool load_file(const std::string &path);
// count sectors of drive 0 (of its sector size) from `sector` on; empty when
// the read fails.
std::vector<uint8_t> read(uint64_t sector, uint32_t count = 1);
bool write(uint64_t sector, const std::vector<uint8_t> &bytes);
// Drive 0's sector size in bytes.
uint32_t sector_size();

}  // namespace ramdrive

#endif
