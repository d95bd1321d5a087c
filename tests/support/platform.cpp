#include "platform.h"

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

#endif

}  // namespace platform
