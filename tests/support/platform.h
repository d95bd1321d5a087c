// What the tests expect differently on POSIX systems and on Windows, in one
// place: marks for tests that apply to one kind of system only (each with its
// reason), the system's own error codes and texts, and console text as a
// redirected standard output receives it.
#ifndef TEST_PLATFORM_H
#define TEST_PLATFORM_H

#include <gtest/gtest.h>

#include <QString>
#include <filesystem>
#include <string>
#include <vector>

#ifdef _WIN32
#define POSIX_ONLY(reason) GTEST_SKIP() << "POSIX only: " << (reason)
#else
#define POSIX_ONLY(reason) static_cast<void>(reason)
#endif

// Reasons shared by the tests that apply to POSIX systems only.
#define REASON_SYMLINKS "makes symbolic links, which Windows allows only with a privilege test runs lack"
#define REASON_FULL_DEVICE "writes to /dev/full, which refuses every write; Windows has no such device"
#define REASON_FILE_SIZE_LIMIT "limits the size of the files the process writes, which Windows cannot"

// fsck.fat, mkfs.fat, mtools and the exFAT tools are Linux programs: tests that
// check images with them run on Linux; under wine, tests/wine/image_table.sh
// checks fatimage.exe's images with them from the Linux side.
#define NEEDS_LINUX_ORACLES() POSIX_ONLY("makes or checks its images with Linux programs (dosfstools, mtools, exfatprogs)")

namespace platform {

// The system's error code for a path whose directory does not exist.
int missing_directory_error();
// The system's text for that error, as the tool prints it.
QString missing_directory_text();
// The system's text for a transfer the device could not carry out, as the
// tool prints it.
QString io_error_text();
// UTF-8 text as it reaches a redirected standard output. Windows writes it
// in the system's ANSI code page ('?' for what the page lacks), and the
// runtime's text mode turns each "\n" into "\r\n".
std::string console_text(const std::string &text);
// The reverse: console output as UTF-8, each line ending in "\n" alone.
std::string from_console(const std::string &bytes);
// UTF-8 text as a test reads it back from the console: from_console of
// console_text, which loses what the code page lacks.
std::string through_console(const std::string &text);
// The exit status a parent sees for a program that returned code: POSIX keeps
// its low eight bits (-1 shows as 255), Windows the whole value.
int exit_status(int code);

// A run of another program: its exit status (-1 when it could not start or
// crashed) and what it wrote, line ends as written.
struct ProgramRun {
    int status = -1;
    std::string output;
};
struct RunOptions {
    std::string directory;                 // working directory; empty keeps the test's
    std::vector<std::string> environment;  // "NAME=VALUE" sets, "NAME" removes
    bool with_errors = true;               // standard error joins the output
};
// Runs program with the arguments (no shell between), standard input empty.
ProgramRun run_program(const std::string &program, const std::vector<std::string> &arguments,
                       const RunOptions &options = RunOptions());
// The words of text split at spaces, for command lines written as one text;
// 'single quotes' keep spaces in a word.
std::vector<std::string> words(const std::string &text);

// POSIX signals that end a program, by number; send_signal delivers one to
// one process (false where the system has none, for a number that names no
// single process, 0 or below, and for a process that has ended).
constexpr int SIGNAL_HANG_UP = 1;
constexpr int SIGNAL_INTERRUPT = 2;
constexpr int SIGNAL_TERMINATE = 15;
bool send_signal(long long process, int signal);

// Whether the host's file system can hold name: Windows refuses
// \ : * ? " < > | and control characters.
bool host_allows_name(const std::string &name);
#define REASON_HOST_NAME "makes a file whose name Windows refuses"
// Whether two names differing only in letter case name two files.
extern const bool CASE_SENSITIVE_NAMES;
#define REASON_CASE "needs two names differing only in case, which are one name on Windows"

// A device that takes every write, and whether path names a device.
extern const char *const NULL_DEVICE;
bool is_device(const std::string &path);

// Removes a tree. Windows refuses, for a moment after a program ended, to
// remove the directory it ran in, so a refusal is tried again for a while.
bool remove_tree(const std::string &path);

// Sets the modification time of a file or a directory (the library call
// refuses directories on Windows).
void set_write_time(const std::string &path, std::filesystem::file_time_type when);
// Sets a file's size; what it grows by is a hole that takes no room. (The
// library call writes zeros on Windows, gigabytes of them for a large file.)
void resize_sparse(const std::string &path, uint64_t bytes);
// The bytes a file takes on its disk, which a sparse file keeps below its size.
uint64_t allocated_bytes(const std::string &path);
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

// While the object lives, the process's files end at `bytes`: a write beyond
// fails with EFBIG (the signal that would end the process is ignored), as a
// full disk fails writes. Does nothing on Windows.
class FileSizeLimit
{
public:
    explicit FileSizeLimit(uint64_t bytes);
    ~FileSizeLimit();
    FileSizeLimit(const FileSizeLimit &) = delete;
    FileSizeLimit &operator=(const FileSizeLimit &) = delete;

private:
    uint64_t old_ = 0;
    bool set_ = false;
};

// A zone 5 h 30 min ahead of UTC without daylight saving, as the C library
// reads TZ: POSIX needs the name in angle brackets, Windows takes letters only.
extern const char *const ZONE_AHEAD_0530;

}  // namespace platform

#endif
