#include "kq_platform.h"

#ifdef _WIN32

#include <cstdio>
#include <io.h>
#include <windows.h>

void kq_attach_parent_console()
{
    // Started from a console the process already has one and the call fails;
    // the inherited streams are then left alone.
    if (!AttachConsole(ATTACH_PARENT_PROCESS))
        return;
    // A GUI-subsystem start leaves the streams without descriptors; point them
    // at the console we just attached to.
    FILE *stream = nullptr;
    if (_fileno(stdin) < 0)
        freopen_s(&stream, "CONIN$", "rb", stdin);
    if (_fileno(stdout) < 0)
        freopen_s(&stream, "CONOUT$", "wb", stdout);
    if (_fileno(stderr) < 0)
        freopen_s(&stream, "CONOUT$", "wb", stderr);
}

void kq_keep_time_zone_loaded()
{
    // The runtime library reads its zone from the system once.
}

int32_t kq_current_thread_id()
{
    return static_cast<int32_t>(GetCurrentThreadId());
}

bool kq_output_is_terminal()
{
    return _isatty(_fileno(stdout)) != 0;
}

namespace {

bool file_identity(const char *path, BY_HANDLE_FILE_INFORMATION *info)
{
    wchar_t wide[MAX_PATH * 2];
    if (MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, path, -1, wide, MAX_PATH * 2) == 0)
        return false;
    HANDLE h = CreateFileW(wide, 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                           FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        return false;
    const bool ok = GetFileInformationByHandle(h, info) != 0;
    CloseHandle(h);
    return ok;
}

}  // namespace

bool kq_same_file(const char *pathA, const char *pathB)
{
    BY_HANDLE_FILE_INFORMATION a, b;
    return file_identity(pathA, &a) && file_identity(pathB, &b) &&
           a.dwVolumeSerialNumber == b.dwVolumeSerialNumber && a.nFileIndexHigh == b.nFileIndexHigh &&
           a.nFileIndexLow == b.nFileIndexLow;
}

#else

#include <cstdlib>
#include <sys/stat.h>
#include <unistd.h>
#if defined(__linux__)
#include <sys/syscall.h>
#else
#include <pthread.h>
#endif

void kq_attach_parent_console()
{
    // POSIX processes inherit their parent's standard streams; nothing to repair.
}

bool kq_output_is_terminal()
{
    return ::isatty(STDOUT_FILENO) != 0;
}

void kq_keep_time_zone_loaded()
{
    // The leading colon names a zone file, here the system's default one.
    if (std::getenv("TZ") == nullptr)
        setenv("TZ", ":/etc/localtime", 0);
}

int32_t kq_current_thread_id()
{
#if defined(__linux__)
    return static_cast<int32_t>(syscall(SYS_gettid));
#else
    return static_cast<int32_t>(reinterpret_cast<uintptr_t>(pthread_self()));
#endif
}

bool kq_same_file(const char *pathA, const char *pathB)
{
    struct stat a, b;
    return ::stat(pathA, &a) == 0 && ::stat(pathB, &b) == 0 && a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

#endif
