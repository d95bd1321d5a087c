// Small source trees for the image tool's tests: files and directories with
// chosen contents and modification times (the tool lists newest first).
#ifndef TOOL_FIXTURES_H
#define TOOL_FIXTURES_H

#include <string>
#include <vector>

namespace fixture {

struct Node {
    std::string path;     // relative to the tree root; a trailing "/" makes a directory
    std::string content = std::string();  // file bytes
    int age = 0;          // seconds before now; 0 leaves the time as created
};

// Creates the nodes under root (parents as needed), then applies the ages once
// everything exists, so that creating a child does not refresh its parent's age.
void make_tree(const std::string &root, const std::vector<Node> &nodes);
void set_age(const std::string &path, int seconds);
// A file of the given size made of a repeating byte pattern.
std::string pattern(size_t bytes, unsigned seed = 1);

// text with every from replaced by to (the placeholders of command lines
// written as tables).
std::string replace_all(std::string text, const std::string &from, const std::string &to);
// Whether output holds each of lines as a whole line, in this order.
bool holds_lines_in_order(const std::string &output, const std::vector<std::string> &lines);
// The names of a folder's entries, sorted.
std::vector<std::string> entry_names(const std::string &folder);

}  // namespace fixture

#endif
