// POSIX side of the disk layer: pread/pwrite give explicit 64-bit positioning
// on every transfer, so no shared file position can go stale.
#ifndef _WIN32

#include "blockdev_os.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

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

// The image being made: its temporary file and the file it will replace.
// The signal handler reads temp_path only while temp_armed is set, and
// temp_path is never changed while it is.
char temp_path[PATH_MAX];
char target_path[PATH_MAX];
volatile sig_atomic_t temp_armed = 0;
bool temp_pending = false;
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
    temp_pending = false;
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

// "<directory>/.<name>.<pid>-<try>": hidden, so that a listing of the
// directory (which may be a source of the build) passes it by, and unique to
// this process.
bool make_temp_name(const char *target, int attempt, char *name)
{
    const char *slash = std::strrchr(target, '/');
    const size_t directory = slash ? static_cast<size_t>(slash - target) + 1 : 0;
    size_t base = std::strlen(target + directory);
    if (base > NAME_BYTES - TEMP_NAME_SPARE)
        base = NAME_BYTES - TEMP_NAME_SPARE;
    const int written = std::snprintf(name, PATH_MAX, "%.*s.%.*s.%ld-%d", static_cast<int>(directory), target,
                                      static_cast<int>(base), target + directory, static_cast<long>(::getpid()),
                                      attempt);
    return written > 0 && written < PATH_MAX;
}

void sync_directory_of(const char *path)
{
    char directory[PATH_MAX];
    const char *slash = std::strrchr(path, '/');
    if (!slash) {
        copy_path(directory, ".", 1);
    } else {
        copy_path(directory, path, slash == path ? 1 : static_cast<size_t>(slash - path));
    }
    const int fd = ::open(directory, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return;
    ::fsync(fd);
    ::close(fd);
}

}  // namespace

int os_output_begin(const char *path, os_file *file)
{
    *file = OS_FILE_NONE;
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
    for (int attempt = 0; attempt < TEMP_NAME_TRIES; ++attempt) {
        temp_armed = 0;
        if (!make_temp_name(target_path, attempt, temp_path))
            return ENAMETOOLONG;
        install_handlers();
        temp_armed = 1;
        int fd;
        do {
            fd = ::open(temp_path, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, exists ? 0600 : mode);
        } while (fd < 0 && errno == EINTR);
        if (fd < 0) {
            const int error = errno;
            // Another file of that name was there first: it is not ours to remove.
            temp_armed = 0;
            if (error == EEXIST)
                continue;
            forget_temp();
            return error;
        }
        if (exists)
            ::fchmod(fd, mode);
        temp_pending = true;
        *file = fd;
        return 0;
    }
    forget_temp();
    return EEXIST;
}

int os_output_finish(os_file file)
{
    int error = 0;
    if (::fsync(static_cast<int>(file)) != 0 && (temp_pending || (errno != EINVAL && errno != ENOTSUP)))
        error = errno;  // devices that cannot be flushed need not be
    os_file_close(file);
    if (!temp_pending)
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
    if (temp_pending)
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
