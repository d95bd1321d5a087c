// Windows side of the disk layer: every transfer carries its own 64-bit
// position in an OVERLAPPED record on a synchronous handle.
#ifdef _WIN32

#include "blockdev_os.h"

#include <windows.h>

static HANDLE as_handle(os_file file)
{
    return reinterpret_cast<HANDLE>(file);
}

static OVERLAPPED at_offset(uint64_t offset)
{
    OVERLAPPED where = {};
    where.Offset = static_cast<DWORD>(offset);
    where.OffsetHigh = static_cast<DWORD>(offset >> 32);
    return where;
}

// Longest path the wide calls accept, in UTF-16 units with the terminator.
constexpr int WIDE_PATH_MAX = 32768;

// Paths arrive as UTF-8. The narrow calls would read the same bytes in the
// ANSI code page and make a garbled name of anything beyond ASCII, so every
// path goes to the system through the wide calls. 0 or the system's error code.
static int widen(const char *path, wchar_t (&wide)[WIDE_PATH_MAX])
{
    if (MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, path, -1, wide, WIDE_PATH_MAX) == 0)
        return static_cast<int>(GetLastError());
    return 0;
}

int os_file_create(const char *path, os_file *file)
{
    *file = OS_FILE_NONE;
    static wchar_t wide[WIDE_PATH_MAX];
    if (int error = widen(path, wide))
        return error;
    HANDLE h = CreateFileW(wide, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                           CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        return static_cast<int>(GetLastError());
    *file = reinterpret_cast<os_file>(h);
    return 0;
}

int os_file_read_at(os_file file, void *buffer, uint32_t count, uint64_t offset)
{
    OVERLAPPED where = at_offset(offset);
    DWORD got = 0;
    if (!ReadFile(as_handle(file), buffer, count, &got, &where)) {
        DWORD error = GetLastError();
        return error == ERROR_HANDLE_EOF ? -1 : static_cast<int>(error);
    }
    return got == count ? 0 : -1;
}

int os_file_write_at(os_file file, const void *data, uint32_t count, uint64_t offset)
{
    OVERLAPPED where = at_offset(offset);
    DWORD put = 0;
    if (!WriteFile(as_handle(file), data, count, &put, &where))
        return static_cast<int>(GetLastError());
    return put == count ? 0 : -1;
}

void os_file_close(os_file file)
{
    CloseHandle(as_handle(file));
}

int os_file_extend(os_file file, uint64_t bytes)
{
    // Devices and pipes have no end to move.
    if (GetFileType(as_handle(file)) != FILE_TYPE_DISK)
        return 0;
    LARGE_INTEGER size = {};
    if (!GetFileSizeEx(as_handle(file), &size) || static_cast<uint64_t>(size.QuadPart) >= bytes)
        return 0;
    LARGE_INTEGER end = {};
    end.QuadPart = static_cast<LONGLONG>(bytes);
    if (!SetFilePointerEx(as_handle(file), end, nullptr, FILE_BEGIN) || !SetEndOfFile(as_handle(file)))
        return static_cast<int>(GetLastError());
    return 0;
}

int os_io_error(void)
{
    return ERROR_IO_DEVICE;
}

void *os_pages_alloc(size_t bytes)
{
    return VirtualAlloc(nullptr, bytes ? bytes : 1, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE);
}

void os_pages_free(void *pages, size_t)
{
    if (pages)
        VirtualFree(pages, 0, MEM_RELEASE);
}

#endif
