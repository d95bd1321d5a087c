// What the tests expect differently on POSIX systems and on Windows, in one
// place: marks for tests that apply to one kind of system only (each with its
// reason), the system's own error codes and texts, and console text as a
// redirected standard output receives it.
#ifndef TEST_PLATFORM_H
#define TEST_PLATFORM_H

#include <gtest/gtest.h>

#include <QString>
#include <string>

#ifdef _WIN32
#define POSIX_ONLY(reason) GTEST_SKIP() << "POSIX only: " << (reason)
#else
#define POSIX_ONLY(reason) static_cast<void>(reason)
#endif

// fsck.fat, mkfs.fat, mtools and the exFAT tools are Linux programs: tests that
// check images with them run on Linux; under wine, tests/wine/image_table.sh
// checks fatimage.exe's images with them from the Linux side.
#define NEEDS_LINUX_ORACLES() POSIX_ONLY("checks its images with the Linux programs fsck.fat and mtools")

namespace platform {

// The system's error code for a path whose directory does not exist.
int missing_directory_error();
// The system's text for a transfer the device could not carry out, as the
// tool prints it.
QString io_error_text();
// Console text as it reaches a redirected standard output: the runtime's
// text mode on Windows turns each "\n" into "\r\n".
std::string console_text(const std::string &text);
// A named pipe at path. Windows has none in the file system: nothing is made
// there and the path stays missing, which a reader refuses just the same.
bool make_fifo(const std::string &path);

// The C library's time zone (TZ) for the lifetime of the object, restored after.
class ZoneScope
{
public:
    explicit ZoneScope(const char *zone);
    ~ZoneScope();
    ZoneScope(const ZoneScope &) = delete;
    ZoneScope &operator=(const ZoneScope &) = delete;

private:
    bool had_ = false;
    std::string old_;
};

// A zone 5 h 30 min ahead of UTC without daylight saving, as the C library
// reads TZ: POSIX needs the name in angle brackets, Windows takes letters only.
extern const char *const ZONE_AHEAD_0530;

}  // namespace platform

#endif
