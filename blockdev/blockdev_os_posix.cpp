// POSIX side of the disk layer: pread/pwrite give explicit 64-bit positioning
// on every transfer, so no shared file position can go stale.
#ifndef _WIN32

#include "blockdev_os.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <limits>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#ifdef __linux__
#include <linux/fs.h>
#endif

int os_file_create(const char *path, os_file *file)
{
    int fd;
    do {
        fd = ::open(path, O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        *file = OS_FILE_NONE;
        return errno;
    }
    *file = fd;
    return 0;
}

namespace {

// The sector size a disk takes reads and writes in. Linux says it; where the
// system has no such query the disk is taken to have the usual 512 bytes.
uint32_t logical_block_of(int fd)
{
#ifdef BLKSSZGET
    int bytes = 0;
    if (::ioctl(fd, BLKSSZGET, &bytes) == 0 && bytes > 0)
        return static_cast<uint32_t>(bytes);
#else
    static_cast<void>(fd);
#endif
    return 512;
}

}  // namespace

int os_file_kind(os_file file, OsFileKind *kind)
{
    *kind = {OS_KIND_FILE, 0, 0};
    const int fd = static_cast<int>(file);
    struct stat status;
    if (::fstat(fd, &status) != 0)
        return errno;
    if (S_ISREG(status.st_mode))
        return 0;
    kind->kind = OS_KIND_STREAM;
    if (!S_ISBLK(status.st_mode) && !S_ISCHR(status.st_mode))
        return 0;
    // A disk's end is where seeking to the end goes. Some systems have disks
    // only as character devices; a character device without an end (a
    // terminal, /dev/null, /dev/zero) does not keep what is written to it.
    const off_t end = ::lseek(fd, 0, SEEK_END);
    if (end < 0 || (!S_ISBLK(status.st_mode) && end == 0))
        return 0;
    *kind = {OS_KIND_DISK, static_cast<uint64_t>(end), logical_block_of(fd)};
    return 0;
}

namespace {

// Moves count bytes at offset with move (pread or pwrite), going on after a
// signal and after a partial transfer: the next call then reports the real
// cause (for example a full disk) instead of a bare short count. 0, the
// system's error code, or -1 when nothing more moves (reading: the end of the
// file, a sector that was never written).
template <typename Byte, typename Move>
int move_all(Byte *at, uint32_t count, uint64_t offset, Move move)
{
    while (count > 0) {
        const ssize_t moved = move(at, count, static_cast<off_t>(offset));
        if (moved < 0 && errno == EINTR)
            continue;
        if (moved < 0)
            return errno;
        if (moved == 0)
            return -1;
        at += moved;
        count -= static_cast<uint32_t>(moved);
        offset += static_cast<uint64_t>(moved);
    }
    return 0;
}

}  // namespace

int os_file_read_at(os_file file, void *buffer, uint32_t count, uint64_t offset)
{
    return move_all(static_cast<uint8_t *>(buffer), count, offset, [file](uint8_t *at, uint32_t n, off_t from) {
        return ::pread(static_cast<int>(file), at, n, from);
    });
}

int os_file_write_at(os_file file, const void *data, uint32_t count, uint64_t offset)
{
    return move_all(static_cast<const uint8_t *>(data), count, offset,
                    [file](const uint8_t *at, uint32_t n, off_t from) {
                        return ::pwrite(static_cast<int>(file), at, n, from);
                    });
}

void os_file_close(os_file file)
{
    ::close(static_cast<int>(file));
}

void os_file_write_behind(os_file file, uint64_t offset, uint64_t length)
{
#if defined(__linux__) && defined(SYNC_FILE_RANGE_WRITE)
    // A failure (a file system without it) leaves the flush at the end to do
    // the work, as it would have anyway.
    static_cast<void>(::sync_file_range(static_cast<int>(file), static_cast<off_t>(offset),
                                        static_cast<off_t>(length), SYNC_FILE_RANGE_WRITE));
#else
    static_cast<void>(file);
    static_cast<void>(offset);
    static_cast<void>(length);
#endif
}

int os_file_clone(os_file file, os_file source, uint64_t from, uint64_t length, uint64_t to)
{
#if defined(__linux__) && defined(FICLONERANGE)
    struct file_clone_range range = {};
    range.src_fd = static_cast<int64_t>(source);
    range.src_offset = from;
    range.src_length = length;
    range.dest_offset = to;
    int result;
    do {
        result = ::ioctl(static_cast<int>(file), FICLONERANGE, &range);
    } while (result != 0 && errno == EINTR);
    return result == 0 ? 0 : errno;
#else
    static_cast<void>(file);
    static_cast<void>(source);
    static_cast<void>(from);
    static_cast<void>(length);
    static_cast<void>(to);
    return EOPNOTSUPP;
#endif
}

int os_file_punch(os_file file, uint64_t offset, uint64_t length)
{
#if defined(__linux__) && defined(FALLOC_FL_PUNCH_HOLE)
    int result;
    do {
        result = ::fallocate(static_cast<int>(file), FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE,
                             static_cast<off_t>(offset), static_cast<off_t>(length));
    } while (result != 0 && errno == EINTR);
    return result == 0 ? 0 : errno;
#else
    static_cast<void>(file);
    static_cast<void>(offset);
    static_cast<void>(length);
    return EOPNOTSUPP;
#endif
}

uint32_t os_file_block_size(os_file file)
{
    struct stat status;
    if (::fstat(static_cast<int>(file), &status) != 0 || status.st_blksize <= 0)
        return 0;
    return static_cast<uint32_t>(status.st_blksize);
}

uint64_t os_file_size(os_file file)
{
    struct stat status;
    if (::fstat(static_cast<int>(file), &status) != 0 || !S_ISREG(status.st_mode))
        return 0;
    return static_cast<uint64_t>(status.st_size);
}

int os_file_sync(os_file file)
{
    int result;
    do {
        result = ::fsync(static_cast<int>(file));
    } while (result != 0 && errno == EINTR);
    return result == 0 || errno == EINVAL || errno == ENOTSUP ? 0 : errno;
}

void os_file_drop_cache(os_file file)
{
#ifdef POSIX_FADV_DONTNEED
    // For a disk this drops the pages of the device itself, which every
    // descriptor of it shares; pages still waiting to be written are kept,
    // which after a flush are none.
    static_cast<void>(::posix_fadvise(static_cast<int>(file), 0, 0, POSIX_FADV_DONTNEED));
#else
    static_cast<void>(file);
#endif
}

void os_file_next_data(os_file file, uint64_t from, uint64_t *data, uint64_t *hole)
{
    *data = from;
    *hole = UINT64_MAX;
#if defined(SEEK_DATA) && defined(SEEK_HOLE)
    const int fd = static_cast<int>(file);
    const off_t start = ::lseek(fd, static_cast<off_t>(from), SEEK_DATA);
    if (start < 0) {
        // No data after `from` (ENXIO); any other answer (a file system
        // that cannot tell) leaves everything counted as stored.
        if (errno == ENXIO)
            *data = UINT64_MAX;
        return;
    }
    const off_t end = ::lseek(fd, start, SEEK_HOLE);
    *data = static_cast<uint64_t>(start);
    if (end > start)
        *hole = static_cast<uint64_t>(end);
#else
    static_cast<void>(file);
#endif
}

int os_file_extend(os_file file, uint64_t bytes)
{
    struct stat status;
    if (::fstat(static_cast<int>(file), &status) != 0)
        return errno;
    if (!S_ISREG(status.st_mode) || static_cast<uint64_t>(status.st_size) >= bytes)
        return 0;
    int result;
    do {
        result = ::ftruncate(static_cast<int>(file), static_cast<off_t>(bytes));
    } while (result != 0 && errno == EINTR);
    return result == 0 ? 0 : errno;
}

namespace {

// Links followed before giving up, as the system does.
constexpr int MAX_LINK_HOPS = 40;
// Room for the rest of the temporary file's name: "." + name + ".<pid>-<n>".
constexpr size_t TEMP_NAME_SPARE = 40;
constexpr size_t NAME_BYTES = NAME_MAX;
constexpr int TEMP_NAME_TRIES = 100;
const int CLEANUP_SIGNALS[] = {SIGHUP, SIGINT, SIGTERM};
constexpr size_t CLEANUP_SIGNAL_COUNT = sizeof CLEANUP_SIGNALS / sizeof CLEANUP_SIGNALS[0];

// Where the image being made is kept until it takes the place of its path.
enum TempKind {
    NO_TEMP,       // no image begun, or one written directly to a device
    UNNAMED_TEMP,  // a file without a name: it goes with its last descriptor
    NAMED_TEMP,    // a file under temp_path, to be removed if not finished
};

// The image being made: its temporary file and the file it will replace.
// The signal handler reads temp_path only while temp_armed is set, and
// temp_path is never changed while it is.
char temp_path[PATH_MAX];
char target_path[PATH_MAX];
volatile sig_atomic_t temp_armed = 0;
TempKind temp_kind = NO_TEMP;
bool handlers_installed = false;
struct sigaction previous_actions[CLEANUP_SIGNAL_COUNT];

void remove_temp_and_exit(int signal_number)
{
    if (temp_armed)
        ::unlink(temp_path);
    ::_exit(128 + signal_number);
}

// A signal that was ignored when the program started (nohup, a background
// job) stays ignored: whoever started us asked for that.
void install_handlers()
{
    if (handlers_installed)
        return;
    struct sigaction action;
    std::memset(&action, 0, sizeof action);
    action.sa_handler = remove_temp_and_exit;
    sigemptyset(&action.sa_mask);
    for (size_t i = 0; i < CLEANUP_SIGNAL_COUNT; ++i) {
        ::sigaction(CLEANUP_SIGNALS[i], nullptr, &previous_actions[i]);
        if (previous_actions[i].sa_handler != SIG_IGN)
            ::sigaction(CLEANUP_SIGNALS[i], &action, nullptr);
    }
    handlers_installed = true;
}

void restore_handlers()
{
    if (!handlers_installed)
        return;
    for (size_t i = 0; i < CLEANUP_SIGNAL_COUNT; ++i)
        ::sigaction(CLEANUP_SIGNALS[i], &previous_actions[i], nullptr);
    handlers_installed = false;
}

void forget_temp()
{
    temp_armed = 0;
    temp_kind = NO_TEMP;
    restore_handlers();
}

bool copy_path(char *destination, const char *source, size_t source_length)
{
    if (source_length >= PATH_MAX)
        return false;
    std::memcpy(destination, source, source_length);
    destination[source_length] = '\0';
    return true;
}

// The file that an output path stands for: links are followed one by one,
// so that a link whose target does not exist yet also names it.
int resolve_target(const char *path, char *target)
{
    if (!copy_path(target, path, std::strlen(path)))
        return ENAMETOOLONG;
    for (int hop = 0; hop < MAX_LINK_HOPS; ++hop) {
        struct stat status;
        if (::lstat(target, &status) != 0 || !S_ISLNK(status.st_mode))
            return 0;
        char link[PATH_MAX];
        const ssize_t length = ::readlink(target, link, sizeof link);
        if (length < 0)
            return errno;
        if (static_cast<size_t>(length) >= sizeof link)
            return ENAMETOOLONG;
        if (link[0] == '/') {
            copy_path(target, link, static_cast<size_t>(length));
            continue;
        }
        // A relative link is read from the directory that holds it.
        const char *slash = std::strrchr(target, '/');
        const size_t directory = slash ? static_cast<size_t>(slash - target) + 1 : 0;
        if (directory + static_cast<size_t>(length) >= PATH_MAX)
            return ENAMETOOLONG;
        std::memcpy(target + directory, link, static_cast<size_t>(length));
        target[directory + static_cast<size_t>(length)] = '\0';
    }
    return ELOOP;
}

// Length of the directory part of path, its last slash included.
size_t directory_length(const char *path)
{
    const char *slash = std::strrchr(path, '/');
    return slash ? static_cast<size_t>(slash - path) + 1 : 0;
}

// The directory that holds path, as a path of its own.
void directory_of(const char *path, char *directory)
{
    const size_t length = directory_length(path);
    if (length == 0) {
        copy_path(directory, ".", 1);
    } else {
        copy_path(directory, path, length == 1 ? 1 : length - 1);
    }
}

// How much of the file name goes into a temporary name: all of it, unless
// the rest would make the name longer than a directory entry can be.
size_t temp_base_length(const char *name)
{
    return std::min(std::strlen(name), NAME_BYTES - TEMP_NAME_SPARE);
}

// "<directory>/.<name>.<pid>-<try>": hidden, so that a listing of the
// directory (which may be a source of the build) passes it by, and unique to
// this process.
bool make_temp_name(const char *target, int attempt, char *name)
{
    const size_t directory = directory_length(target);
    const size_t base = temp_base_length(target + directory);
    const int written = std::snprintf(name, PATH_MAX, "%.*s.%.*s.%ld-%d", static_cast<int>(directory), target,
                                      static_cast<int>(base), target + directory, static_cast<long>(::getpid()),
                                      attempt);
    return written > 0 && written < PATH_MAX;
}

// A number as make_temp_name writes one: decimal digits without a sign or a
// leading zero. Moves at past it.
bool read_number(const char **at, unsigned long *value)
{
    const char *digit = *at;
    if (*digit < '0' || *digit > '9' || (digit[0] == '0' && digit[1] >= '0' && digit[1] <= '9'))
        return false;
    unsigned long number = 0;
    for (; *digit >= '0' && *digit <= '9'; ++digit) {
        if (number > (std::numeric_limits<unsigned long>::max() - 9) / 10)
            return false;
        number = number * 10 + static_cast<unsigned long>(*digit - '0');
    }
    *at = digit;
    *value = number;
    return true;
}

// A build ended by a signal that cannot be caught (or by a power cut) leaves
// its named temporary file behind. The next build into the same output
// removes those whose process no longer exists: one listing of a directory,
// cheap enough for every build. A live process's file is still being made,
// and a name of any other form is not one of ours.
void remove_stale_temps(const char *target)
{
    char directory[PATH_MAX];
    directory_of(target, directory);
    const char *name = target + directory_length(target);
    const size_t base = temp_base_length(name);
    DIR *listing = ::opendir(directory);
    if (!listing)
        return;
    const int directory_fd = ::dirfd(listing);
    while (const struct dirent *entry = ::readdir(listing)) {
        const char *at = entry->d_name;
        if (at[0] != '.' || std::strncmp(at + 1, name, base) != 0 || at[1 + base] != '.')
            continue;
        at += base + 2;
        unsigned long pid = 0;
        unsigned long attempt = 0;
        if (!read_number(&at, &pid) || *at != '-')
            continue;
        ++at;
        if (!read_number(&at, &attempt) || *at != '\0')
            continue;
        if (pid == 0 || pid > static_cast<unsigned long>(std::numeric_limits<pid_t>::max()))
            continue;
        struct stat status;
        if (::fstatat(directory_fd, entry->d_name, &status, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(status.st_mode))
            continue;
        // Only "no such process" says it has ended; a process of another
        // user answers "not permitted".
        if (::kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH)
            continue;
        ::unlinkat(directory_fd, entry->d_name, 0);
    }
    ::closedir(listing);
}

// Tries the temporary names in turn until create makes a file under one; a
// name that is taken belongs to someone else. The signal handler is armed
// while create runs, so that a file made just before a signal goes with it.
// 0 (temp_path then names the file) or the system's error code.
template <typename Create>
int create_under_temp_name(Create create)
{
    for (int attempt = 0; attempt < TEMP_NAME_TRIES; ++attempt) {
        temp_armed = 0;
        if (!make_temp_name(target_path, attempt, temp_path))
            return ENAMETOOLONG;
        temp_armed = 1;
        const int error = create();
        if (error == 0)
            return 0;
        temp_armed = 0;
        if (error != EEXIST)
            return error;
    }
    return EEXIST;
}

// The file under which /proc shows an open descriptor.
void descriptor_path(int fd, char (&path)[32])
{
    std::snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
}

// The image as a file without a name in the directory of the file it
// replaces: a build killed outright leaves nothing behind, as the file goes
// with the process. -1 where the system or the file system has no such files
// (or /proc, through which the finished image is given its name, is missing).
int open_unnamed(const char *target, mode_t mode)
{
#ifdef O_TMPFILE
    char directory[PATH_MAX];
    directory_of(target, directory);
    int fd;
    do {
        fd = ::open(directory, O_TMPFILE | O_RDWR | O_CLOEXEC, mode);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0)
        return -1;
    char path[32];
    descriptor_path(fd, path);
    if (::access(path, F_OK) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
#else
    static_cast<void>(target);
    static_cast<void>(mode);
    return -1;
#endif
}

// Gives the finished unnamed image a temporary name beside its target, from
// which it is renamed over the target as a named one would be. Linking the
// descriptor's /proc entry needs no privilege, unlike linking the descriptor
// itself. 0 or the system's error code.
int name_unnamed(int fd)
{
    char path[32];
    descriptor_path(fd, path);
    const int error = create_under_temp_name([&path]() {
        return ::linkat(AT_FDCWD, path, AT_FDCWD, temp_path, AT_SYMLINK_FOLLOW) == 0 ? 0 : errno;
    });
    if (error == 0)
        temp_kind = NAMED_TEMP;
    return error;
}

void sync_directory_of(const char *path)
{
    char directory[PATH_MAX];
    directory_of(path, directory);
    const int fd = ::open(directory, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return;
    ::fsync(fd);
    ::close(fd);
}

}  // namespace

namespace {

bool temp_failed = false;

}  // namespace

bool os_output_temp_failed(void)
{
    return temp_failed;
}

int os_output_begin(const char *path, os_file *file)
{
    *file = OS_FILE_NONE;
    temp_failed = false;
    os_output_drop();
    const int resolved = resolve_target(path, target_path);
    if (resolved != 0)
        return resolved;
    // No file name to put the image under: what opening the path would say.
    const char *slash = std::strrchr(target_path, '/');
    if (target_path[0] == '\0')
        return ENOENT;
    if (slash && slash[1] == '\0')
        return EISDIR;
    struct stat status;
    const bool exists = ::stat(target_path, &status) == 0;
    if (exists && !S_ISREG(status.st_mode))
        return os_file_create(path, file);
    // A new image gets the mode that creating the file gives; one that
    // replaces a file keeps that file's permissions.
    const mode_t mode = exists ? (status.st_mode & 07777) : 0666;
    const mode_t created = exists ? 0600 : mode;
    remove_stale_temps(target_path);
    // Even with nothing to remove, a signal ends the build with 128 + its
    // number, as it does while a named file is being made.
    install_handlers();
    int fd = open_unnamed(target_path, created);
    if (fd >= 0) {
        temp_kind = UNNAMED_TEMP;
    } else {
        // Whatever kept the file from being made without a name, a named one
        // is made the way that works everywhere; should that fail too, its
        // error is the one to report.
        const int error = create_under_temp_name([&fd, created]() {
            do {
                fd = ::open(temp_path, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, created);
            } while (fd < 0 && errno == EINTR);
            return fd < 0 ? errno : 0;
        });
        if (error != 0) {
            forget_temp();
            temp_failed = true;
            return error;
        }
        temp_kind = NAMED_TEMP;
    }
    if (exists)
        ::fchmod(fd, mode);
    *file = fd;
    return 0;
}

int os_output_finish(os_file file)
{
    int error = 0;
    if (::fsync(static_cast<int>(file)) != 0 && (temp_kind != NO_TEMP || (errno != EINVAL && errno != ENOTSUP)))
        error = errno;  // devices that cannot be flushed need not be
    if (error == 0 && temp_kind == UNNAMED_TEMP)
        error = name_unnamed(static_cast<int>(file));
    os_file_close(file);
    if (temp_kind == NO_TEMP)
        return error;
    if (error == 0 && ::rename(temp_path, target_path) != 0)
        error = errno;
    if (error != 0) {
        os_output_drop();
        return error;
    }
    forget_temp();
    sync_directory_of(target_path);
    return 0;
}

void os_output_drop(void)
{
    // An unnamed image went when its descriptor was closed.
    if (temp_kind == NAMED_TEMP)
        ::unlink(temp_path);
    forget_temp();
}

int os_io_error(void)
{
    return EIO;
}

void *os_pages_alloc(size_t bytes)
{
    void *pages = ::mmap(nullptr, bytes ? bytes : 1, PROT_READ | PROT_WRITE,
                         MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    return pages == MAP_FAILED ? nullptr : pages;
}

void os_pages_free(void *pages, size_t bytes)
{
    if (pages)
        ::munmap(pages, bytes ? bytes : 1);
}

#endif
