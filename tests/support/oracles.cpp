/*
 * Gives tests an outside view of a FAT image: file and shell helpers, a reader that follows the
 * volume's own structures, and wrappers that hand a copy of the image to fsck.fat or mcopy. The
 * size volume_bytes takes from the boot sector decides how far pad_copy extends that copy.
 * volume_content runs the reader in a fixed order, open, markWritten and then clearClock, because
 * each step uses fields filled in by the ones before. trees_equal loads both host trees into
 * memory, file contents included, and compares the maps.
 */
#include "oracles.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#ifndef _WIN32
#include <sys/wait.h>
#endif

namespace fs = std::filesystem;

namespace oracle {

// Tries up to 100 random names and returns an empty string when none could be created, so callers
// have to check for that.
std::string make_temp_dir()
{
    // A name nobody else has taken: create_directory fails on an existing one.
    static std::mt19937_64 random{std::random_device{}()};
    const fs::path base = fs::temp_directory_path();
    for (int attempt = 0; attempt < 100; attempt++) {
        const fs::path candidate = base / ("fatimage-test-" + std::to_string(random() % 100000000));
        std::error_code ec;
        if (fs::create_directory(candidate, ec))
            return candidate.generic_u8string();
    }
    return std::string();
}

// Wraps the text in single quotes, inside which a POSIX shell takes each character literally. A
// single quote in the text closes the quoting, adds an escaped quote and opens it again: it's
// becomes 'it'\''s'.
std::string shell_quote(const std::string &text)
{
    std::string quoted = "'";
    for (char c : text) {
        if (c == '\'')
            quoted += "'\\''";
        else
            quoted += c;
    }
    return quoted + "'";
}

// The status pclose gives: the command's exit code itself from cmd.exe, a
// wait status to decode on POSIX.
static int exit_code(int status)
{
#ifdef _WIN32
    return status;
#else
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
#endif
}

int run_command(const std::string &command, std::string *output)
{
    FILE *pipe = popen((command + " 2>&1").c_str(), "r");
    if (!pipe)
        return -1;
    std::array<char, 4096> chunk;
    std::string text;
    size_t n;
    // The pipe is drained before pclose, which waits for the command to end: a command blocked on
    // a full pipe would never get there.
    while ((n = fread(chunk.data(), 1, chunk.size(), pipe)) > 0)
        text.append(chunk.data(), n);
    int status = pclose(pipe);
    if (output)
        *output = text;
    return exit_code(status);
}

bool write_file(const std::string &path, const std::vector<uint8_t> &bytes)
{
    std::ofstream out(fs::u8path(path), std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return static_cast<bool>(out);
}

bool write_file(const std::string &path, const std::string &text)
{
    return write_file(path, std::vector<uint8_t>(text.begin(), text.end()));
}

std::vector<uint8_t> read_file(const std::string &path)
{
    std::ifstream in(fs::u8path(path), std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

uint64_t volume_bytes(const std::string &image)
{
    std::ifstream in(fs::u8path(image), std::ios::binary);
    unsigned char boot[512] = {};
    in.read(reinterpret_cast<char *>(boot), sizeof boot);
    if (in.gcount() != 512 || boot[510] != 0x55 || boot[511] != 0xAA)
        return 0;
    // A zero in the 16-bit sector count means the 32-bit count at offset 32 holds the size. Bytes
    // 0x40 0x0B at offset 19 are 2880 sectors, which at 512 bytes each make 1474560 bytes.
    uint64_t sectors = static_cast<uint64_t>(boot[19] | (boot[20] << 8));
    if (sectors == 0)
        sectors = static_cast<uint64_t>(boot[32]) | (static_cast<uint64_t>(boot[33]) << 8) |
                  (static_cast<uint64_t>(boot[34]) << 16) | (static_cast<uint64_t>(boot[35]) << 24);
    return sectors * static_cast<uint64_t>(boot[11] | (boot[12] << 8));
}

namespace {

// A FAT volume read from an image file, enough to follow its directories.
class VolumeReader
{
public:
    // Keeps only a reference to the bytes, so the vector has to outlive the reader.
    explicit VolumeReader(const std::vector<uint8_t> &bytes) : image(bytes) {}

    // Derives the layout, in sectors, and must succeed before the other methods are used. With 1
    // reserved sector, 2 FATs of 9 sectors and 224 root entries, the root starts at sector 19,
    // takes 14 sectors, and the data starts at 33; 2880 sectors in all and one per cluster then
    // leave 2847 clusters, so type is 12.
    bool open()
    {
        if (image.size() < 512 || image[510] != 0x55 || image[511] != 0xAA || u16(11) != 512)
            return false;
        cluster = image[13];
        const uint32_t reserved = u16(14);
        const uint32_t fats = image[16];
        const uint32_t rootEntries = u16(17);
        const uint32_t total = u16(19) ? u16(19) : u32(32);
        const uint32_t fatSize = u16(22) ? u16(22) : u32(36);
        if (cluster == 0 || fats == 0 || fatSize == 0)
            return false;
        fatStart = reserved;
        rootStart = reserved + fats * fatSize;
        rootSectors = rootEntries * 32 / 512;
        dataStart = rootStart + rootSectors;
        if (total <= dataStart)
            return false;
        clusters = (total - dataStart) / cluster;
        type = clusters <= 4085 ? 12 : clusters <= 65525 ? 16 : 32;
        rootCluster = type == 32 ? u32(44) : 0;
        return true;
    }

    // Marks every sector a one-pass build writes.
    void markWritten(std::vector<bool> &written)
    {
        if (type == 32) {
            // Only these four sectors of the reserved region count as written for type 32, while
            // the other types mark everything up to the data area. The root directory is an
            // ordinary cluster chain here.
            for (uint32_t s : {0u, 1u, 6u, 7u})
                written[s] = true;
            for (uint32_t s = fatStart; s < dataStart; ++s)
                written[s] = true;
            markDirectory(rootCluster, written, 0);
        } else {
            for (uint32_t s = 0; s < dataStart; ++s)
                written[s] = true;
            markEntries(rootStart, rootSectors, written, 0);
        }
    }

    uint64_t sectorsInImage() const
    {
        return image.size() / 512;
    }

    // Zeroes the serial numbers and the entries' times and dates in content.
    void clearClock(std::vector<uint8_t> &content) const
    {
        auto clear = [&content](size_t at, size_t count) {
            for (size_t k = at; k < at + count && k < content.size(); ++k)
                content[k] = 0;
        };
        if (type == 32) {
            clear(67, 4);
            clear(6 * 512 + 67, 4);
        } else {
            clear(39, 4);
        }
        // The offsets are collected by markWritten; without that call first the directory entries
        // would keep their times.
        for (size_t at : shortEntries) {
            clear(at + 13, 7);  // creation time and date, access date
            clear(at + 22, 4);  // modification time and date
        }
    }

private:
    uint32_t u16(size_t at) const
    {
        // Reads beyond the image give 0, which inChain rejects, so a chain whose table entry lies
        // past the end of the file simply ends.
        return at + 2 <= image.size() ? static_cast<uint32_t>(image[at] | image[at + 1] << 8) : 0;
    }
    uint32_t u32(size_t at) const
    {
        return u16(at) | u16(at + 2) << 16;
    }
    uint32_t next(uint32_t c) const
    {
        const size_t base = static_cast<size_t>(fatStart) * 512;
        // Twelve-bit entries share bytes: entry c starts at byte c + c / 2, and an odd one takes
        // the upper 12 bits of the pair. Entry 2 is the low 12 bits at byte 3, entry 3 the high 12
        // bits at byte 4.
        if (type == 12) {
            const uint32_t pair = u16(base + c + c / 2);
            return c & 1 ? pair >> 4 : pair & 0xFFF;
        }
        return type == 16 ? u16(base + c * 2) : u32(base + c * 4) & 0x0FFFFFFF;
    }
    bool inChain(uint32_t c) const
    {
        // Data clusters are numbered from 2, so 2847 clusters run from 2 to 2848. The bound also
        // keeps firstSector within the sectors the volume declares.
        return c >= 2 && c < clusters + 2;
    }
    uint32_t firstSector(uint32_t c) const
    {
        return dataStart + (c - 2) * cluster;
    }
    void markDirectory(uint32_t first, std::vector<bool> &written, int depth)
    {
        // Counts the steps so that a chain looping back on itself ends after about as many
        // clusters as the volume has.
        uint32_t guard = 0;
        for (uint32_t c = first; inChain(c) && guard++ <= clusters; c = next(c)) {
            for (uint32_t k = 0; k < cluster; ++k)
                written[firstSector(c) + k] = true;
            markEntries(firstSector(c), cluster, written, depth);
        }
    }
    void markEntries(uint32_t sector, uint32_t count, std::vector<bool> &written, int depth)
    {
        // Goes through every 32-byte slot of the range and does not stop at the first unused one;
        // the walk ends early only where the image file does.
        for (size_t at = static_cast<size_t>(sector) * 512; at < static_cast<size_t>(sector + count) * 512 &&
                                                             at + 32 <= image.size();
             at += 32) {
            const uint8_t *e = &image[at];
            const uint8_t attr = e[11];
            // Deleted entries and the dot entries are recorded too, as their time fields are also
            // part of the content; only unused slots and long-name parts (attribute 0x0F) are left
            // out.
            if (e[0] != 0 && attr != 0x0F)
                shortEntries.push_back(at);
            // Skipping the dot entries keeps the recursion from going back to the directory itself
            // or its parent.
            if (e[0] == 0 || e[0] == 0xE5 || e[0] == '.' || attr == 0x0F || (attr & 0x08))
                continue;
            uint32_t first = u16(at + 26) | (type == 32 ? u16(at + 20) << 16 : 0);
            if (attr & 0x10) {
                if (depth < 64)
                    markDirectory(first, written, depth + 1);
                continue;
            }
            // Rounds the size up to whole sectors: 1000 bytes take 2, so with 4 sectors per
            // cluster the last 2 of the cluster stay unmarked.
            uint64_t sectors = (static_cast<uint64_t>(u32(at + 28)) + 511) / 512;
            uint32_t guard = 0;
            for (uint32_t c = first; sectors > 0 && inChain(c) && guard++ <= clusters; c = next(c))
                for (uint32_t k = 0; k < cluster && sectors > 0; ++k, --sectors)
                    written[firstSector(c) + k] = true;
        }
    }

    const std::vector<uint8_t> &image;
    uint32_t cluster = 0, fatStart = 0, rootStart = 0, rootSectors = 0, dataStart = 0;
    uint32_t clusters = 0, rootCluster = 0, type = 0;
    std::vector<size_t> shortEntries;  // offsets of the short entries met
};

}  // namespace

std::vector<uint8_t> volume_content(const std::string &image, bool without_clock)
{
    std::vector<uint8_t> bytes = read_file(image);
    VolumeReader reader(bytes);
    if (!reader.open())
        return {};
    // The image file may be shorter or longer than the volume its boot sector declares; the larger
    // size covers every index that is marked or copied.
    const uint64_t total = std::max<uint64_t>(volume_bytes(image) / 512, reader.sectorsInImage());
    std::vector<bool> written(total, false);
    reader.markWritten(written);
    uint64_t end = 0;
    for (uint64_t s = 0; s < total; ++s)
        if (written[s])
            end = s + 1;
    std::vector<uint8_t> content(end * 512, 0);
    for (uint64_t s = 0; s < end && s < reader.sectorsInImage(); ++s)
        if (written[s])
            std::copy_n(bytes.begin() + static_cast<std::ptrdiff_t>(s * 512), 512,
                        content.begin() + static_cast<std::ptrdiff_t>(s * 512));
    if (without_clock)
        reader.clearClock(content);
    return content;
}

std::string pad_copy(const std::string &image, uint64_t bytes)
{
    std::string copy = image + ".padded";
    std::error_code ec;
    fs::copy_file(image, copy, fs::copy_options::overwrite_existing, ec);
    if (ec)
        return std::string();
    // A size of 0, which volume_bytes gives for an image without a boot signature, leaves the copy
    // as it is.
    if (fs::file_size(copy) < bytes)
        fs::resize_file(copy, bytes, ec);
    return ec ? std::string() : copy;
}

bool fsck_fat(const std::string &image, std::string *report)
{
    std::string padded = pad_copy(image, volume_bytes(image));
    if (padded.empty()) {
        if (report)
            *report = "cannot copy " + image;
        return false;
    }
    int status = run_command("fsck.fat -n " + shell_quote(padded), report);
    fs::remove(padded);
    return status == 0;
}

bool mtools_extract(const std::string &image, const std::string &dest_dir, std::string *output)
{
    fs::create_directories(dest_dir);
    // mtools refuses images whose size does not match the geometry unless told not to check;
    // a padded copy keeps the reader away from the short end of the file.
    std::string padded = pad_copy(image, volume_bytes(image));
    std::string command = "MTOOLS_SKIP_CHECK=1 LC_ALL=C.UTF-8 mcopy -s -n -m -i " + shell_quote(padded) +
                          " ::/ " + shell_quote(dest_dir + "/");
    int status = run_command(command, output);
    fs::remove(padded);
    return status == 0;
}

static void collect(const fs::path &root, std::map<std::string, std::string> &items)
{
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
        std::string rel = fs::relative(it->path(), root).generic_u8string();
        if (it->is_directory()) {
            items[rel] = "<dir>";
        } else {
            std::vector<uint8_t> bytes = read_file(it->path().u8string());
            items[rel] = std::string(bytes.begin(), bytes.end());
        }
    }
}

bool trees_equal(const std::string &a, const std::string &b, std::string *difference)
{
    std::map<std::string, std::string> left, right;
    collect(fs::u8path(a), left);
    collect(fs::u8path(b), right);
    for (const auto &[path, content] : left) {
        auto other = right.find(path);
        if (other == right.end()) {
            if (difference)
                *difference = "only in " + a + ": " + path;
            return false;
        }
        if (other->second != content) {
            if (difference)
                *difference = "contents differ: " + path;
            return false;
        }
    }
    // Shared paths were compared above, so only presence matters here.
    for (const auto &[path, content] : right) {
        if (!left.count(path)) {
            if (difference)
                *difference = "only in " + b + ": " + path;
            return false;
        }
    }
    return true;
}

}  // namespace oracle
