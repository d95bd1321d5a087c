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

}  // namespace fixture

#endif
