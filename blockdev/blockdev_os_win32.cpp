// Windows side of the disk layer: every transfer carries its own 64-bit
// position in an OVERLAPPED record on a synchronous handle.
#ifdef _WIN32

#include "blockdev_os.h"

#include <cwchar>
#include <windows.h>
#include <winioctl.h>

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

// Windows has no call that starts the write-out of a range without waiting
// for it; the flush at the end does all of it.
void os_file_write_behind(os_file, uint64_t, uint64_t) {}

int os_file_extend(os_file file, uint64_t bytes)
{
    // Devices and pipes have no end to move.
    if (GetFileType(as_handle(file)) != FILE_TYPE_DISK)
        return 0;
    LARGE_INTEGER size = {};
    if (!GetFileSizeEx(as_handle(file), &size) || static_cast<uint64_t>(size.QuadPart) >= bytes)
        return 0;
    // Without the sparse mark NTFS gives the new end real clusters: a large
    // volume would take its whole size on disk before a sector of it is
    // written. A file system without sparse files refuses the mark; the file
    // is then extended all the same.
    DWORD returned = 0;
    DeviceIoControl(as_handle(file), FSCTL_SET_SPARSE, nullptr, 0, nullptr, 0, &returned, nullptr);
    LARGE_INTEGER end = {};
    end.QuadPart = static_cast<LONGLONG>(bytes);
    if (!SetFilePointerEx(as_handle(file), end, nullptr, FILE_BEGIN) || !SetEndOfFile(as_handle(file)))
        return static_cast<int>(GetLastError());
    return 0;
}

// Windows copies every byte: no clones, and a file's unwritten range is
// written as zeros.
int os_file_clone(os_file, os_file, uint64_t, uint64_t, uint64_t)
{
    return ERROR_NOT_SUPPORTED;
}

int os_file_punch(os_file, uint64_t, uint64_t)
{
    return ERROR_NOT_SUPPORTED;
}

uint32_t os_file_block_size(os_file)
{
    return 0;
}

uint64_t os_file_size(os_file file)
{
    LARGE_INTEGER size = {};
    if (GetFileType(as_handle(file)) != FILE_TYPE_DISK || !GetFileSizeEx(as_handle(file), &size))
        return 0;
    return static_cast<uint64_t>(size.QuadPart);
}

int os_file_sync(os_file file)
{
    // Devices and pipes that keep nothing back cannot be flushed.
    if (!FlushFileBuffers(as_handle(file)) && GetFileType(as_handle(file)) == FILE_TYPE_DISK)
        return static_cast<int>(GetLastError());
    return 0;
}

// A disk opened as a device is read past the system's file cache already;
// a file's cached pages cannot be dropped through its handle, so a file is
// read back through the cache.
void os_file_drop_cache(os_file) {}

// Every byte of a file counts as stored: the zeros of its unwritten ranges
// are read like the rest.
void os_file_next_data(os_file, uint64_t from, uint64_t *data, uint64_t *hole)
{
    *data = from;
    *hole = UINT64_MAX;
}

int os_file_kind(os_file file, OsFileKind *kind)
{
    *kind = {OS_KIND_FILE, 0, 0};
    // Pipes, consoles and NUL are not of the disk type and keep nothing.
    if (GetFileType(as_handle(file)) != FILE_TYPE_DISK) {
        kind->kind = OS_KIND_STREAM;
        return 0;
    }
    // Files and disk volumes alike are of the disk type; only a volume or
    // drive opened as a device answers with its length.
    GET_LENGTH_INFORMATION length = {};
    DWORD returned = 0;
    if (!DeviceIoControl(as_handle(file), IOCTL_DISK_GET_LENGTH_INFO, nullptr, 0, &length, sizeof length,
                         &returned, nullptr))
        return 0;
    kind->kind = OS_KIND_DISK;
    kind->bytes = static_cast<uint64_t>(length.Length.QuadPart);
    kind->logical_block = 512;
    // The answer may carry partition and detection records after the
    // geometry: room for them keeps the call from failing for want of it.
    union {
        DISK_GEOMETRY_EX geometry;
        uint8_t room[1024];
    } answer = {};
    if (DeviceIoControl(as_handle(file), IOCTL_DISK_GET_DRIVE_GEOMETRY_EX, nullptr, 0, &answer, sizeof answer,
                        &returned, nullptr) &&
        answer.geometry.Geometry.BytesPerSector != 0)
        kind->logical_block = answer.geometry.Geometry.BytesPerSector;
    return 0;
}

namespace {

// The image being made: its temporary file and the file it will replace.
// The console handler reads temp_path only while temp_armed is set.
wchar_t temp_path[MAX_PATH * 2];
wchar_t target_path[MAX_PATH * 2];
volatile LONG temp_armed = 0;
bool temp_pending = false;
bool handler_installed = false;
constexpr int TEMP_NAME_TRIES = 100;

bool widen(const char *utf8, wchar_t *wide, int capacity)
{
    return MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8, -1, wide, capacity) > 0;
}

// Runs on a thread of its own when the console is interrupted or closed. The
// temporary file is open with delete sharing, so it is marked for deletion
// here and goes when the process ends with its handles.
BOOL WINAPI remove_temp_and_exit(DWORD event)
{
    const bool interrupted = event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT;
    if (InterlockedCompareExchange(&temp_armed, 0, 0))
        DeleteFileW(temp_path);
    ExitProcess(128 + (interrupted ? 2 : 1));
    return TRUE;
}

void forget_temp()
{
    InterlockedExchange(&temp_armed, 0);
    temp_pending = false;
    if (handler_installed)
        SetConsoleCtrlHandler(remove_temp_and_exit, FALSE);
    handler_installed = false;
}

// Devices (\\.\ paths, consoles, pipes) are written directly; a file that
// exists is followed through links to the file itself.
int resolve_target(const wchar_t *path, bool *direct)
{
    *direct = wcsncmp(path, L"\\\\.\\", 4) == 0;
    if (*direct)
        return 0;
    HANDLE h = CreateFileW(path, 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        wcsncpy(target_path, path, sizeof target_path / sizeof target_path[0] - 1);
        return 0;
    }
    *direct = GetFileType(h) != FILE_TYPE_DISK;
    const DWORD length =
        GetFinalPathNameByHandleW(h, target_path, sizeof target_path / sizeof target_path[0], 0);
    CloseHandle(h);
    if (length == 0 || length >= sizeof target_path / sizeof target_path[0])
        wcsncpy(target_path, path, sizeof target_path / sizeof target_path[0] - 1);
    return 0;
}

// A number as the temporary names carry one: decimal digits without a sign
// or a leading zero. Moves at past it.
bool read_number(const wchar_t **at, unsigned long *value)
{
    const wchar_t *digit = *at;
    if (*digit < L'0' || *digit > L'9' || (digit[0] == L'0' && digit[1] >= L'0' && digit[1] <= L'9'))
        return false;
    unsigned long number = 0;
    for (; *digit >= L'0' && *digit <= L'9'; ++digit) {
        if (number > (0xFFFFFFFFul - 9) / 10)
            return false;
        number = number * 10 + static_cast<unsigned long>(*digit - L'0');
    }
    *at = digit;
    *value = number;
    return true;
}

// Only "no such process" says a process has ended; one that is not ours to
// open still runs. A process that has exited can live on as an object while
// someone holds it; its exit code tells.
bool process_running(DWORD pid)
{
    HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
    if (!process)
        return GetLastError() != ERROR_INVALID_PARAMETER;
    DWORD code = 0;
    const bool running = !GetExitCodeProcess(process, &code) || code == STILL_ACTIVE;
    CloseHandle(process);
    return running;
}

// A build ended outright (a killed process, a power cut) leaves its hidden
// temporary file behind. The next build into the same output removes those
// whose process has ended: one listing of a directory, cheap enough for every
// build. A live process's file is still being made, and a name of any other
// form is not one of ours. directory is the length of the directory part of
// target_path.
void remove_stale_temps(int directory)
{
    static wchar_t pattern[MAX_PATH * 3];
    static wchar_t stale[MAX_PATH * 3];
    const int count = sizeof pattern / sizeof pattern[0];
    const wchar_t *name = target_path + directory;
    const int written = _snwprintf(pattern, count, L"%.*ls.%ls.*", directory, target_path, name);
    if (written < 0 || written >= count)
        return;
    WIN32_FIND_DATAW found;
    HANDLE search = FindFirstFileW(pattern, &found);
    if (search == INVALID_HANDLE_VALUE)
        return;
    const size_t base = wcslen(name);
    do {
        const wchar_t *at = found.cFileName;
        if ((found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) || at[0] != L'.' ||
            wcsncmp(at + 1, name, base) != 0 || at[1 + base] != L'.')
            continue;
        at += base + 2;
        unsigned long pid = 0;
        unsigned long attempt = 0;
        if (!read_number(&at, &pid) || *at != L'-')
            continue;
        ++at;
        if (!read_number(&at, &attempt) || *at != L'\0' || pid == 0 || process_running(pid))
            continue;
        const int length = _snwprintf(stale, count, L"%.*ls%ls", directory, target_path, found.cFileName);
        if (length > 0 && length < count)
            DeleteFileW(stale);
    } while (FindNextFileW(search, &found));
    FindClose(search);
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
    wchar_t wide[MAX_PATH * 2];
    if (!widen(path, wide, sizeof wide / sizeof wide[0]))
        return ERROR_INVALID_NAME;
    bool direct = false;
    resolve_target(wide, &direct);
    if (direct)
        return os_file_create(path, file);
    const wchar_t *slash = wcsrchr(target_path, L'\\');
    const wchar_t *other = wcsrchr(target_path, L'/');
    if (other > slash)
        slash = other;
    const int directory = slash ? static_cast<int>(slash - target_path) + 1 : 0;
    remove_stale_temps(directory);
    for (int attempt = 0; attempt < TEMP_NAME_TRIES; ++attempt) {
        InterlockedExchange(&temp_armed, 0);
        _snwprintf(temp_path, sizeof temp_path / sizeof temp_path[0], L"%.*ls.%ls.%lu-%d", directory, target_path,
                   target_path + directory, static_cast<unsigned long>(GetCurrentProcessId()), attempt);
        temp_path[sizeof temp_path / sizeof temp_path[0] - 1] = L'\0';
        if (!handler_installed)
            handler_installed = SetConsoleCtrlHandler(remove_temp_and_exit, TRUE) != 0;
        InterlockedExchange(&temp_armed, 1);
        // Hidden while it is being made, so that a listing of its directory
        // (which may be a source of the build) passes it by.
        HANDLE h = CreateFileW(temp_path, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE,
                               nullptr, CREATE_NEW, FILE_ATTRIBUTE_HIDDEN, nullptr);
        if (h == INVALID_HANDLE_VALUE) {
            const DWORD error = GetLastError();
            InterlockedExchange(&temp_armed, 0);
            if (error == ERROR_FILE_EXISTS || error == ERROR_ALREADY_EXISTS)
                continue;
            forget_temp();
            temp_failed = true;
            return static_cast<int>(error);
        }
        temp_pending = true;
        *file = reinterpret_cast<os_file>(h);
        return 0;
    }
    forget_temp();
    return ERROR_FILE_EXISTS;
}

int os_output_finish(os_file file)
{
    int error = 0;
    if (!FlushFileBuffers(as_handle(file)) && temp_pending)
        error = static_cast<int>(GetLastError());
    os_file_close(file);
    if (!temp_pending)
        return error;
    if (error == 0 && (!SetFileAttributesW(temp_path, FILE_ATTRIBUTE_NORMAL) ||
                       !MoveFileExW(temp_path, target_path, MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)))
        error = static_cast<int>(GetLastError());
    if (error != 0) {
        os_output_drop();
        return error;
    }
    forget_temp();
    return 0;
}

void os_output_drop(void)
{
    if (temp_pending)
        DeleteFileW(temp_path);
    forget_temp();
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
