// POSIX side of the disk layer: pread/pwrite give explicit 64-bit positioning
// on every transfer, so no shared file position can go stale.
#ifndef _WIN32

#include "blockdev_os.h"

#include <cerrno>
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

int os_file_read_at(os_file file, void *buffer, uint32_t count, uint64_t offset)
{
    uint8_t *at = static_cast<uint8_t *>(buffer);
    while (count > 0) {
        ssize_t got = ::pread(static_cast<int>(file), at, count, static_cast<off_t>(offset));
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return errno;
        if (got == 0)
            return -1;  // end of file: the sector was never written
        at += got;
        count -= static_cast<uint32_t>(got);
        offset += static_cast<uint64_t>(got);
    }
    return 0;
}

int os_file_write_at(os_file file, const void *data, uint32_t count, uint64_t offset)
{
    const uint8_t *at = static_cast<const uint8_t *>(data);
    // A partial write is continued: the next call then reports the real cause
    // (for example a full disk) instead of a bare short count.
    while (count > 0) {
        ssize_t put = ::pwrite(static_cast<int>(file), at, count, static_cast<off_t>(offset));
        if (put < 0 && errno == EINTR)
            continue;
        if (put < 0)
            return errno;
        if (put == 0)
            return -1;
        at += put;
        count -= static_cast<uint32_t>(put);
        offset += static_cast<uint64_t>(put);
    }
    return 0;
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
