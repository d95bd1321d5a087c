/*
 * Builds source trees with chosen contents and ages, and helps tests compare output text and
 * folder listings. make_tree works in two passes, first creating nodes and then setting ages
 * through set_age. The ages count back from one time fixed at the first set_age call.
 */
#include "tool_fixtures.h"

#include <algorithm>
#include <chrono>
#include <filesystem>

#include "oracles.h"
#include "platform.h"

namespace fs = std::filesystem;

namespace fixture {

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
        // Unsigned arithmetic wraps, so a seed gives the same bytes on each run. Seed 1 steps to
        // 1103527590, whose bits 16 to 23 give 0xC6 as the first byte.
        value = value * 1103515245u + 12345u;
        c = static_cast<char>(value >> 16);
    }
    return data;
}

std::string replace_all(std::string text, const std::string &from, const std::string &to)
{
    // The search resumes after the inserted text, so a replacement that contains from is not
    // replaced again.
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

bool holds_lines_in_order(const std::string &output, const std::vector<std::string> &lines)
{
    size_t from = 0;
    for (const std::string &line : lines) {
        const size_t at = ("\n" + output).find("\n" + line + "\n", from);
        if (at == std::string::npos)
            return false;
        // Stops on the newline that ends this line, since it also begins the next: for "a\nb\n",
        // "a" matches at 0 and the search for "b" starts at 2.
        from = at + line.size() + 1;
    }
    return true;
}

std::vector<std::string> entry_names(const std::string &folder)
{
    std::vector<std::string> names;
    for (const std::filesystem::directory_entry &entry : std::filesystem::directory_iterator(folder))
        names.push_back(entry.path().filename().string());
    // directory_iterator gives no fixed order.
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace fixture
