/*
 * Hides the differences between Windows and POSIX hosts from the tests: many helpers exist twice
 * with the same signature, once on each side of the _WIN32 switch, so a change to one usually
 * means looking at its counterpart. Both forms of run_program start a child with the environment
 * built by environment_with and return its output and status. ZoneScope changes the time zone of
 * the whole process and puts it back in its destructor, as FileSizeLimit does with the POSIX file
 * size limit, so such scopes have to nest.
 */
#include "platform.h"

#include <QProcess>
#include <QProcessEnvironment>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <thread>

#ifdef _WIN32
#include <windows.h>
#include <winioctl.h>
#else
#include <cerrno>
#include <csignal>
#include <cstring>
#include <sys/resource.h>
#include <sys/stat.h>
#endif

namespace fs = std::filesystem;

namespace platform {

#ifdef _WIN32

int missing_directory_error()
{
    return ERROR_PATH_NOT_FOUND;
}

QString missing_directory_text()
{
    return qt_error_string(ERROR_PATH_NOT_FOUND);
}

QString io_error_text()
{
    return qt_error_string(ERROR_IO_DEVICE);
}

// Converts by way of UTF-16, calling each function twice: once without a buffer to learn the
// length, then again to fill one of that size. The early return is needed because the conversion
// functions reject a length of 0.
static std::string recode(const std::string &text, UINT from, UINT to)
{
    if (text.empty())
        return text;
    const int units = MultiByteToWideChar(from, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring wide(static_cast<size_t>(units), L'\0');
    MultiByteToWideChar(from, 0, text.data(), static_cast<int>(text.size()), &wide[0], units);
    const int bytes = WideCharToMultiByte(to, 0, wide.data(), units, nullptr, 0, nullptr, nullptr);
    std::string result(static_cast<size_t>(bytes), '\0');
    WideCharToMultiByte(to, 0, wide.data(), units, &result[0], bytes, nullptr, nullptr);
    return result;
}

// Gives the UTF-8 text in the ANSI code page with a carriage return before each line feed.
// Characters that code page lacks are replaced, so from_console cannot always restore the original
// text.
std::string console_text(const std::string &text)
{
    std::string crlf;
    for (char c : recode(text, CP_UTF8, CP_ACP)) {
        if (c == '\n')
            crlf += '\r';
        crlf += c;
    }
    return crlf;
}

std::string from_console(const std::string &bytes)
{
    std::string lf;
    for (size_t i = 0; i < bytes.size(); ++i) {
        if (!(bytes[i] == '\r' && i + 1 < bytes.size() && bytes[i + 1] == '\n'))
            lf += bytes[i];
    }
    return recode(lf, CP_ACP, CP_UTF8);
}

int exit_status(int code)
{
    return code;
}

bool make_fifo(const std::string &)
{
    return true;
}

void set_write_time(const std::string &path, fs::file_time_type when)
{
    using Ticks = std::chrono::duration<int64_t, std::ratio<1, 10000000>>;
    // The library's clock counts from an epoch of its own, a whole number of
    // seconds away from the system clock's; taken once, the offset is exact.
    static const std::chrono::seconds epochs = std::chrono::round<std::chrono::seconds>(
        std::chrono::system_clock::now().time_since_epoch() - fs::file_time_type::clock::now().time_since_epoch());
    // FILETIME counts 100 ns steps from 1601; the system clock from 1970.
    const int64_t ticks = std::chrono::duration_cast<Ticks>(when.time_since_epoch() + epochs).count() +
                          116444736000000000LL;
    FILETIME time;
    // FILETIME takes the 64-bit count as two halves. One second after the start of 1970 is
    // 116444736000000000 + 10000000 = 116444736010000000 steps.
    time.dwLowDateTime = static_cast<DWORD>(ticks);
    time.dwHighDateTime = static_cast<DWORD>(static_cast<uint64_t>(ticks) >> 32);
    // Only a handle opened with backup semantics reaches a directory.
    HANDLE h = CreateFileW(fs::u8path(path).c_str(), FILE_WRITE_ATTRIBUTES,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                           FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    const bool done = h != INVALID_HANDLE_VALUE && SetFileTime(h, nullptr, nullptr, &time);
    const DWORD error = GetLastError();
    if (h != INVALID_HANDLE_VALUE)
        CloseHandle(h);
    if (!done)
        throw fs::filesystem_error("cannot set file time", fs::u8path(path),
                                   std::error_code(static_cast<int>(error), std::system_category()));
}

bool host_allows_name(const std::string &name)
{
    // Tested as unsigned, so UTF-8 bytes of 0x80 and above do not count as control characters. A
    // forward slash is not in the list, which lets relative paths through, while a:b is refused.
    for (unsigned char c : name) {
        if (c < 0x20 || std::string("\\:*?\"<>|").find(static_cast<char>(c)) != std::string::npos)
            return false;
    }
    return true;
}

const bool CASE_SENSITIVE_NAMES = false;

bool send_signal(long long, int)
{
    return false;
}

void resize_sparse(const std::string &path, uint64_t bytes)
{
    HANDLE h = CreateFileW(fs::u8path(path).c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0,
                           nullptr);
    DWORD returned = 0;
    LARGE_INTEGER end;
    end.QuadPart = static_cast<LONGLONG>(bytes);
    // The order matters: the file is made sparse before its end moves, so the added range need not
    // take up disk space. The first step to fail stops the others and leads to the exception.
    const bool done = h != INVALID_HANDLE_VALUE &&
                      DeviceIoControl(h, FSCTL_SET_SPARSE, nullptr, 0, nullptr, 0, &returned, nullptr) &&
                      SetFilePointerEx(h, end, nullptr, FILE_BEGIN) && SetEndOfFile(h);
    const DWORD error = GetLastError();
    if (h != INVALID_HANDLE_VALUE)
        CloseHandle(h);
    if (!done)
        throw fs::filesystem_error("cannot resize", fs::u8path(path),
                                   std::error_code(static_cast<int>(error), std::system_category()));
}

const char *const NULL_DEVICE = "\\\\.\\NUL";

bool is_device(const std::string &path)
{
    HANDLE h = CreateFileW(fs::u8path(path).c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                           0, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        return false;
    const bool device = GetFileType(h) == FILE_TYPE_CHAR;
    CloseHandle(h);
    return device;
}

uint64_t allocated_bytes(const std::string &path)
{
    HANDLE h = CreateFileW(fs::u8path(path).c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, OPEN_EXISTING, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        return 0;
    FILE_STANDARD_INFO info = {};
    const bool known = GetFileInformationByHandleEx(h, FileStandardInfo, &info, sizeof info);
    CloseHandle(h);
    return known ? static_cast<uint64_t>(info.AllocationSize.QuadPart) : 0;
}

// The sign in TZ counts westwards, so -5:30 means a local time 5 hours 30 minutes ahead of UTC.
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

QString missing_directory_text()
{
    return qt_error_string(ENOENT);
}

QString io_error_text()
{
    return QString::fromLocal8Bit(std::strerror(EIO));
}

std::string console_text(const std::string &text)
{
    return text;
}

std::string from_console(const std::string &bytes)
{
    return bytes;
}

int exit_status(int code)
{
    // POSIX passes on only the low 8 bits of an exit code: -1 arrives as 255 and 256 as 0.
    return code & 0xFF;
}

bool make_fifo(const std::string &path)
{
    return mkfifo(path.c_str(), 0644) == 0;
}

void set_write_time(const std::string &path, fs::file_time_type when)
{
    fs::last_write_time(fs::u8path(path), when);
}

bool host_allows_name(const std::string &)
{
    return true;
}

const bool CASE_SENSITIVE_NAMES = true;

bool send_signal(long long process, int signal)
{
    // 0 and negative numbers name process groups (0: our own, the test
    // runner's): never a single child.
    if (process <= 0)
        return false;
    return ::kill(static_cast<pid_t>(process), signal) == 0;
}

void resize_sparse(const std::string &path, uint64_t bytes)
{
    fs::resize_file(fs::u8path(path), bytes);
}

const char *const NULL_DEVICE = "/dev/null";

bool is_device(const std::string &path)
{
    return fs::is_character_file(path);
}

uint64_t allocated_bytes(const std::string &path)
{
    struct stat status;
    if (::stat(path.c_str(), &status) != 0)
        return 0;
    // st_blocks counts units of 512 bytes whatever the block size of the file system: 8 blocks are
    // 4096 bytes.
    return static_cast<uint64_t>(status.st_blocks) * 512;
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

std::string through_console(const std::string &text)
{
    return from_console(console_text(text));
}

namespace {

QProcessEnvironment environment_with(const std::vector<std::string> &changes)
{
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // Changes apply in order to a copy of this process's environment. Only the first equals sign
    // splits, so A=b=c sets A to b=c; A= sets it to an empty value, and A alone removes it.
    for (const std::string &change : changes) {
        const size_t equals = change.find('=');
        if (equals == std::string::npos)
            environment.remove(QString::fromStdString(change));
        else
            environment.insert(QString::fromStdString(change.substr(0, equals)),
                               QString::fromStdString(change.substr(equals + 1)));
    }
    return environment;
}

}  // namespace

#ifdef _WIN32

namespace {

// One argument as the runtime's command-line parser of the child reads it
// back: quoted when it has blanks or quotes, backslashes doubled only where
// they stand before a quote.
std::wstring quote_argument(const std::wstring &argument)
{
    // Backslashes without a quote after them are read literally, so an argument free of blanks and
    // quotes passes unchanged; an empty one needs the quotes or it would vanish.
    if (!argument.empty() && argument.find_first_of(L" \t\n\v\"") == std::wstring::npos)
        return argument;
    std::wstring quoted = L"\"";
    for (size_t i = 0;; ++i) {
        size_t backslashes = 0;
        for (; i < argument.size() && argument[i] == L'\\'; ++i)
            ++backslashes;
        if (i == argument.size()) {
            quoted.append(backslashes * 2, L'\\');
            break;
        }
        // A quote takes one more backslash after the doubled ones, so \" becomes \\\" and the
        // child reads one backslash and a quote.
        if (argument[i] == L'"')
            quoted.append(backslashes * 2 + 1, L'\\');
        else
            quoted.append(backslashes, L'\\');
        quoted += argument[i];
    }
    return quoted + L'"';
}

HANDLE open_null_device(DWORD access)
{
    SECURITY_ATTRIBUTES inherited = {sizeof inherited, nullptr, TRUE};
    return CreateFileW(L"NUL", access, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherited, OPEN_EXISTING, 0, nullptr);
}

}  // namespace

// The child's output comes through an anonymous pipe read with plain
// synchronous calls, so every byte the child wrote is read, whatever the order
// in which its exit and the completion of a read are reported.
ProgramRun run_program(const std::string &program, const std::vector<std::string> &arguments,
                       const RunOptions &options)
{
    ProgramRun run;
    std::wstring command = quote_argument(fs::u8path(program).make_preferred().wstring());
    for (const std::string &argument : arguments)
        command += L' ' + quote_argument(QString::fromStdString(argument).toStdWString());
    // The block is a run of NAME=value strings, each ended by a null character, with one more to
    // end the whole.
    std::wstring block;
    for (const QString &variable : environment_with(options.environment).toStringList())
        block += variable.toStdWString() + L'\0';
    block += L'\0';
    const std::wstring directory = fs::u8path(options.directory).wstring();

    SECURITY_ATTRIBUTES inherited = {sizeof inherited, nullptr, TRUE};
    HANDLE readEnd = nullptr, writeEnd = nullptr;
    if (!CreatePipe(&readEnd, &writeEnd, &inherited, 0))
        return run;
    // Both pipe ends were created inheritable; the reading end is taken out of that set so that
    // the child does not get a copy of it.
    SetHandleInformation(readEnd, HANDLE_FLAG_INHERIT, 0);
    HANDLE input = open_null_device(GENERIC_READ);
    HANDLE errors = options.with_errors ? writeEnd : open_null_device(GENERIC_WRITE);
    STARTUPINFOW startup = {};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = input;
    startup.hStdOutput = writeEnd;
    startup.hStdError = errors;
    PROCESS_INFORMATION process = {};
    // As a program started from a console-less parent: without a window.
    const DWORD flags = CREATE_UNICODE_ENVIRONMENT | (GetConsoleWindow() ? 0 : CREATE_NO_WINDOW);
    // CreateProcessW may write to the command line, so it gets the string's own buffer and not a
    // constant. With no application name given, the first word of the command names the program.
    const bool started = CreateProcessW(nullptr, &command[0], nullptr, nullptr, TRUE, flags, &block[0],
                                        directory.empty() ? nullptr : directory.c_str(), &startup, &process) != 0;
    // Only the child keeps the writing end: the pipe ends when the child does.
    CloseHandle(writeEnd);
    if (errors != writeEnd && errors != INVALID_HANDLE_VALUE)
        CloseHandle(errors);
    if (input != INVALID_HANDLE_VALUE)
        CloseHandle(input);
    if (started) {
        // Read what is in the pipe while the child runs. Once it has ended,
        // every write it made is in the pipe (a write to a pipe returns when
        // the bytes are there): take them and stop. Waiting for the pipe's
        // end instead would wait for any process that inherited the child's
        // handles, such as the desktop process wine starts for the first
        // program that needs one.
        char buffer[4096];
        // The ended flag is tested only when the pipe is empty, so output written between the last
        // look and the exit is still read on another round. The 10 ms wait also paces the polling
        // while there is nothing to read.
        for (bool ended = false;;) {
            DWORD available = 0;
            if (!PeekNamedPipe(readEnd, nullptr, 0, nullptr, &available, nullptr))
                break;  // every writer has closed it
            if (available > 0) {
                DWORD got = 0;
                if (!ReadFile(readEnd, buffer, available < sizeof buffer ? available : sizeof buffer, &got, nullptr))
                    break;
                run.output.append(buffer, got);
                continue;
            }
            if (ended)
                break;
            ended = WaitForSingleObject(process.hProcess, 10) == WAIT_OBJECT_0;
        }
        // The loop can also end because the pipe was closed while the child still runs, and the
        // exit code is final only after this wait.
        WaitForSingleObject(process.hProcess, INFINITE);
        DWORD code = 0;
        // Exception codes (0xC0000000 and up, such as an access violation)
        // mean the child crashed.
        if (GetExitCodeProcess(process.hProcess, &code) && (code & 0xF0000000u) != 0xC0000000u)
            run.status = static_cast<int>(code);
        CloseHandle(process.hThread);
        CloseHandle(process.hProcess);
    }
    CloseHandle(readEnd);
    return run;
}

#else

// Arguments go to QProcess as a list without a shell, so they need no quoting here. The waits have
// no time limit: a child that does not end blocks the caller. The status is set only on a normal
// exit, so a failed start or a crash leaves its initial value.
ProgramRun run_program(const std::string &program, const std::vector<std::string> &arguments,
                       const RunOptions &options)
{
    QProcess process;
    QStringList qslArguments;
    for (const std::string &argument : arguments)
        qslArguments << QString::fromStdString(argument);
    process.setProcessEnvironment(environment_with(options.environment));
    if (!options.directory.empty())
        process.setWorkingDirectory(QString::fromStdString(options.directory));
    process.setStandardInputFile(QProcess::nullDevice());
    if (options.with_errors)
        process.setProcessChannelMode(QProcess::MergedChannels);
    else
        process.setStandardErrorFile(QProcess::nullDevice());
    process.start(QString::fromStdString(program), qslArguments);
    ProgramRun run;
    if (!process.waitForStarted(-1))
        return run;
    process.waitForFinished(-1);
    const QByteArray bytes = process.readAllStandardOutput();
    run.output.assign(bytes.constData(), static_cast<size_t>(bytes.size()));
    if (process.exitStatus() == QProcess::NormalExit)
        run.status = process.exitCode();
    return run;
}

#endif

bool remove_tree(const std::string &path)
{
    // Up to 101 tries with 100 pauses of 20 ms give a passing error about 2 seconds to clear. A
    // path that does not exist counts as removed, since remove_all reports no error for it.
    for (int attempt = 0;; ++attempt) {
        std::error_code error;
        fs::remove_all(fs::u8path(path), error);
        if (!error)
            return true;
        if (attempt == 100)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

// Splits at spaces outside single quotes; the quotes themselves are dropped and a backslash is an
// ordinary character. The text a 'b c' '' gives a, b c and an empty word, and inWord is what lets
// that empty word through.
std::vector<std::string> words(const std::string &text)
{
    std::vector<std::string> result;
    std::string word;
    bool inWord = false, quoted = false;
    for (char c : text) {
        if (c == '\'') {
            quoted = !quoted;
            inWord = true;
        } else if (c == ' ' && !quoted) {
            if (inWord)
                result.push_back(word);
            word.clear();
            inWord = false;
        } else {
            word += c;
            inWord = true;
        }
    }
    if (inWord)
        result.push_back(word);
    return result;
}

ZoneScope::ZoneScope(const char *zone)
{
    const char *old = std::getenv("TZ");
    // Keeps apart a TZ that was unset and one that was empty. The text is copied because set_zone
    // may invalidate the pointer from getenv.
    had_ = old != nullptr;
    if (had_)
        old_ = old;
    set_zone(zone);
}

ZoneScope::~ZoneScope()
{
    set_zone(had_ ? old_.c_str() : nullptr);
}

#ifdef _WIN32
FileSizeLimit::FileSizeLimit(uint64_t) {}
FileSizeLimit::~FileSizeLimit() {}
#else
FileSizeLimit::FileSizeLimit(uint64_t bytes)
{
    // By default SIGXFSZ would end the process; with it ignored, a write past the limit fails with
    // EFBIG instead. It stays ignored after the object is gone.
    std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit limit;
    if (::getrlimit(RLIMIT_FSIZE, &limit) != 0)
        return;
    old_ = limit.rlim_cur;
    // Only the soft limit is lowered. The hard one stays, so the destructor may raise the soft
    // limit again without privileges.
    limit.rlim_cur = static_cast<rlim_t>(bytes);
    set_ = ::setrlimit(RLIMIT_FSIZE, &limit) == 0;
}

FileSizeLimit::~FileSizeLimit()
{
    if (!set_)
        return;
    struct rlimit limit;
    ::getrlimit(RLIMIT_FSIZE, &limit);
    limit.rlim_cur = static_cast<rlim_t>(old_);
    ::setrlimit(RLIMIT_FSIZE, &limit);
}
#endif

}  // namespace platform
