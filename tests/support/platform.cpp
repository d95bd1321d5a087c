#include "platform.h"

#include <cstdlib>
#include <ctime>

#ifdef _WIN32
#include <windows.h>
#else
#include <cerrno>
#include <cstring>
#include <sys/stat.h>
#endif

namespace platform {

#ifdef _WIN32

int missing_directory_error()
{
    return ERROR_PATH_NOT_FOUND;
}

QString io_error_text()
{
    return qt_error_string(ERROR_IO_DEVICE);
}

std::string console_text(const std::string &text)
{
    std::string crlf;
    for (char c : text) {
        if (c == '\n')
            crlf += '\r';
        crlf += c;
    }
    return crlf;
}

bool make_fifo(const std::string &)
{
    return true;
}

const char *const ZONE_AHEAD_0530 = "IST-5:30";

static void set_zone(const char *zone)
{
    // An empty value removes the variable.
    _putenv_s("TZ", zone ? zone : "");
    _tzset();
}

#else

int missing_directory_error()
{
    return ENOENT;
}

QString io_error_text()
{
    return QString::fromLocal8Bit(std::strerror(EIO));
}

std::string console_text(const std::string &text)
{
    return text;
}

bool make_fifo(const std::string &path)
{
    return mkfifo(path.c_str(), 0644) == 0;
}

const char *const ZONE_AHEAD_0530 = "<+0530>-5:30";

static void set_zone(const char *zone)
{
    if (zone)
        setenv("TZ", zone, 1);
    else
        unsetenv("TZ");
    tzset();
}

#endif

ZoneScope::ZoneScope(const char *zone)
{
    const char *old = std::getenv("TZ");
    had_ = old != nullptr;
    if (had_)
        old_ = old;
    set_zone(zone);
}

ZoneScope::~ZoneScope()
{
    set_zone(had_ ? old_.c_str() : nullptr);
}

}  // namespace platform
