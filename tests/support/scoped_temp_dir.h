// A temporary directory that is removed with everything in it at scope end.
#ifndef TEST_SCOPED_TEMP_DIR_H
#define TEST_SCOPED_TEMP_DIR_H

#include <filesystem>
#include <string>
#include <system_error>

#include "oracles.h"
#include "platform.h"

class ScopedTempDir {
public:
    ScopedTempDir() : path_(oracle::make_temp_dir()) {}
    ~ScopedTempDir()
    {
        if (!path_.empty())
            platform::remove_tree(path_);
    }
    ScopedTempDir(const ScopedTempDir &) = delete;
    ScopedTempDir &operator=(const ScopedTempDir &) = delete;
    const std::string &path() const { return path_; }
    std::string file(const std::string &name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

#endif
