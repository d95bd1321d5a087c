// Helpers that check images with independent FAT readers (dosfstools, mtools)
// and compare host directory trees.
#ifndef TEST_ORACLES_H
#define TEST_ORACLES_H

#include <cstdint>
#include <string>
#include <vector>

#include "platform.h"

namespace oracle {

// A fresh, empty directory under the system temporary directory.
std::string make_temp_dir();
// Runs a shell command; returns its exit status (-1 if it could not run).
// Standard output and standard error are captured into *output when given.
int run_command(const std::string &command, std::string *output = nullptr);
std::string shell_quote(const std::string &text);
bool write_file(const std::string &path, const std::vector<uint8_t> &bytes);
bool write_file(const std::string &path, const std::string &text);
std::vector<uint8_t> read_file(const std::string &path);
// Copies image into a new file padded with zeros to `bytes` (never shortened).
std::string pad_copy(const std::string &image, uint64_t bytes);
// Volume size in bytes recorded in the boot sector of the image (0 if none).
uint64_t volume_bytes(const std::string &image);
// What the image holds as a volume: the boot region, the FATs, the root
// directory, every directory cluster and every file's data sectors as they
// are in the file; every other sector (free clusters, the rest of a file's
// last cluster) reads as zeros, and the result ends at the last of those
// sectors. An image written in one pass has no other sectors, so for it
// this is the file itself. Empty when the image holds no FAT volume.
// without_clock also zeroes what comes from the clock: the volume serial and
// the times and dates of every directory entry.
std::vector<uint8_t> volume_content(const std::string &image, bool without_clock = false);
// fsck.fat -n over a copy of the image padded to its volume size.
bool fsck_fat(const std::string &image, std::string *report = nullptr);
// mcopy -s of the whole image into dest_dir (created if missing).
bool mtools_extract(const std::string &image, const std::string &dest_dir,
                    std::string *output = nullptr);
// True when both trees hold the same relative paths, kinds and file bytes.
bool trees_equal(const std::string &a, const std::string &b, std::string *difference = nullptr);

}  // namespace oracle

#endif
