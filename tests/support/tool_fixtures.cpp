/*
 * Builds source trees in two passes, contents first and times second, and supplies repeatable file
 * bytes.
 */
#include "tool_fixtures.h"

#include <chrono>
#include <filesystem>

#include "oracles.h"
#include "platform.h"

namespace fs = std::filesystem;

namespace fixture {

// Counts back from the time of the first call, so a larger age means an older file.
void set_age(const std::string &path, int seconds)
{
    // One reference time for the whole run, so that equal ages give equal times.
    static const auto base = fs::file_time_type::clock::now();
    const auto when = base - std::chrono::seconds(seconds);
    platform::set_write_time(path, when);
}

void make_tree(const std::string &root, const std::vector<Node> &nodes)
{
    for (const Node &node : nodes) {
        const fs::path path = fs::u8path(root) / fs::u8path(node.path);
        if (!node.path.empty() && node.path.back() == '/') {
            fs::create_directories(path);
        } else {
            fs::create_directories(path.parent_path());
            oracle::write_file(path.u8string(), node.content);
        }
    }
    // Age 0 is skipped, which leaves such nodes the time they were created with.
    for (const Node &node : nodes) {
        if (node.age != 0)
            set_age((fs::u8path(root) / fs::u8path(node.path)).u8string(), node.age);
    }
}

std::string pattern(size_t bytes, unsigned seed)
{
    std::string data(bytes, '\0');
    unsigned value = seed;
    for (char &c : data) {
        // The unsigned product wraps by design. Seed 1 gives 1103527590 (0x41C67EA6), whose bits
        // 16 to 23 make the first byte 0xC6.
        value = value * 1103515245u + 12345u;
        c = static_cast<char>(value >> 16);
    }
    return data;
}

}  // namespace fixture
