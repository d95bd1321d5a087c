#include "oracles.h"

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
    uint64_t sectors = static_cast<uint64_t>(boot[19] | (boot[20] << 8));
    if (sectors == 0)
        sectors = static_cast<uint64_t>(boot[32]) | (static_cast<uint64_t>(boot[33]) << 8) |
                  (static_cast<uint64_t>(boot[34]) << 16) | (static_cast<uint64_t>(boot[35]) << 24);
    return sectors * 512;
}

std::string pad_copy(const std::string &image, uint64_t bytes)
{
    std::string copy = image + ".padded";
    std::error_code ec;
    fs::copy_file(image, copy, fs::copy_options::overwrite_existing, ec);
    if (ec)
        return std::string();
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
