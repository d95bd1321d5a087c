// POSIX side of the source readers: files are opened relative to the
// directory kept open (openat), read with read(2) and examined with the
// stat family.
#include "kq_source_os.h"

#include <QDate>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTextCodec>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#if defined(__linux__)
#include <ctime>
#include <dirent.h>
#endif

const int KQ_SOURCE_OPEN_FLAGS = O_RDONLY | O_CLOEXEC | O_NONBLOCK;

KQ_SourceOpener::~KQ_SourceOpener()
{
    closeDirectory();
}

kq_source_file KQ_SourceOpener::directoryOf(const QByteArray &path, int *pi32Name, kq_source_file *pLeft)
{
    const int i32Slash = path.lastIndexOf('/');
    if (i32Slash >= 0) {
        const int i32Length = i32Slash == 0 ? 1 : i32Slash;
        if (directory < 0 || directoryPath.size() != i32Length ||
            memcmp(directoryPath.constData(), path.constData(), static_cast<size_t>(i32Length)) != 0) {
            if (directory >= 0 && pLeft)
                *pLeft = directory;
            else if (directory >= 0)
                ::close(static_cast<int>(directory));
            directoryPath = path.left(i32Length);
            directory = ::open(directoryPath.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        }
    }
    // A directory that may be searched but not read cannot be opened itself;
    // its files still open by their full path.
    if (i32Slash >= 0 && directory >= 0) {
        *pi32Name = i32Slash + 1;
        return directory;
    }
    *pi32Name = 0;
    return AT_FDCWD;
}

kq_source_file KQ_SourceOpener::open(const QString &qsPath, QString *pqsError)
{
    const QByteArray path = QFile::encodeName(qsPath);
    int i32Name = 0;
    const kq_source_file at = directoryOf(path, &i32Name);
    const int i32Fd = ::openat(static_cast<int>(at), path.constData() + i32Name, KQ_SOURCE_OPEN_FLAGS);
    if (i32Fd < 0 && pqsError)
        *pqsError = qt_error_string(errno);
    return i32Fd < 0 ? KQ_SOURCE_NONE : i32Fd;
}

void KQ_SourceOpener::closeDirectory()
{
    if (directory >= 0)
        ::close(static_cast<int>(directory));
    directory = KQ_SOURCE_NONE;
    directoryPath.clear();
}

qint64 kq_source_read(kq_source_file file, char *pData, qint64 i64Count)
{
    for (;;) {
        const ssize_t n = ::read(static_cast<int>(file), pData, static_cast<size_t>(i64Count));
        if (n < 0 && errno == EINTR)
            continue;
        return n < 0 ? -1 : n;
    }
}

bool kq_source_ranges_known()
{
#if defined(__linux__) && defined(SEEK_DATA)
    return true;
#else
    return false;
#endif
}

void kq_source_next_data(kq_source_file file, qint64 i64From, qint64 i64Size, qint64 *pi64Start, qint64 *pi64End)
{
    *pi64Start = i64From;
    *pi64End = i64Size;
#if defined(__linux__) && defined(SEEK_DATA)
    // ENXIO: nothing but a hole up to the end. Any other failure (a file
    // system that cannot tell) takes the rest as data.
    const off_t start = ::lseek(static_cast<int>(file), static_cast<off_t>(i64From), SEEK_DATA);
    if (start < 0) {
        if (errno == ENXIO)
            *pi64Start = i64Size;
        return;
    }
    const off_t end = ::lseek(static_cast<int>(file), start, SEEK_HOLE);
    *pi64Start = qMin<qint64>(start, i64Size);
    *pi64End = end < 0 ? i64Size : qMin<qint64>(end, i64Size);
#else
    static_cast<void>(file);
#endif
}

bool kq_source_read_at(kq_source_file file, char *pData, qint64 i64Count, qint64 i64Offset)
{
    while (i64Count > 0) {
        const ssize_t n = ::pread(static_cast<int>(file), pData, static_cast<size_t>(i64Count), static_cast<off_t>(i64Offset));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        pData += n;
        i64Count -= n;
        i64Offset += n;
    }
    return true;
}

bool kq_source_examine(kq_source_file file, bool bAsListed, KQ_SourceStatus *pStatus)
{
    struct stat status;
#ifdef AT_EMPTY_PATH
    const int i32Result = bAsListed ? ::fstatat(static_cast<int>(file), "", &status, AT_EMPTY_PATH)
                                    : ::fstat(static_cast<int>(file), &status);
#else
    (void)bAsListed;
    const int i32Result = ::fstat(static_cast<int>(file), &status);
#endif
    if (i32Result != 0)
        return false;
    pStatus->kind = S_ISREG(status.st_mode)   ? KQ_SourceKind::File
                    : S_ISDIR(status.st_mode) ? KQ_SourceKind::Directory
                                              : KQ_SourceKind::Other;
    pStatus->i64Size = status.st_size;
    pStatus->i64Modified = status.st_mtim.tv_sec;
    pStatus->i32Nanoseconds = static_cast<qint32>(status.st_mtim.tv_nsec);
    return true;
}

void kq_source_close(kq_source_file file)
{
    if (file >= 0)
        ::close(static_cast<int>(file));
}


void kq_sourceHiddenFlags(const QString &qsPath, bool *pbHidden, bool *pbSystem)
{
    // POSIX hides by name alone, and has no system files.
    *pbHidden = QFileInfo(qsPath).fileName().startsWith(QLatin1Char('.'));
    *pbSystem = false;
}

#if defined(__linux__)

namespace {
// The name with every byte that is no part of a character of the system's
// encoding written as \xHH, so that an error line can show it.
QString escapedName(const QByteArray &name)
{
    constexpr int LONGEST_CHARACTER = 4;
    QTextCodec *codec = QTextCodec::codecForLocale();
    QString qsText;
    for (int i = 0; i < name.size();) {
        int i32Length = 0;
        for (int n = 1; n <= LONGEST_CHARACTER && i + n <= name.size() && i32Length == 0; ++n) {
            QTextCodec::ConverterState state;
            const QString qsPiece = codec->toUnicode(name.constData() + i, n, &state);
            if (state.invalidChars == 0 && state.remainingChars == 0 && !qsPiece.isEmpty() &&
                codec->fromUnicode(qsPiece) == name.mid(i, n)) {
                qsText += qsPiece;
                i32Length = n;
            }
        }
        if (i32Length == 0) {
            qsText += QStringLiteral("\\x") +
                      QString::number(static_cast<uchar>(name.at(i)), 16).rightJustified(2, QLatin1Char('0')).toUpper();
            i32Length = 1;
        }
        i += i32Length;
    }
    return qsText;
}

}  // namespace

namespace {

// The time QDir's sort compares for an entry of this status (the local
// wall-clock time read as UTC, or the UTC time when bUtc); false for the
// times that only Qt's own rules convert.
bool sortTime(const struct stat &status, bool bUtc, qint64 *pi64Time)
{
    // Qt turns a file time into local time with the C library from 1970 to
    // the end of 2037 and by rules of its own outside that range; those rare
    // times go through Qt.
    constexpr qint64 LAST_LOCALTIME_SECOND = 2145916799;
    if (bUtc) {
        *pi64Time = static_cast<qint64>(status.st_mtim.tv_sec) * 1000 + status.st_mtim.tv_nsec / 1000000;
        return true;
    }
    if (status.st_mtim.tv_sec < 0 || status.st_mtim.tv_sec > LAST_LOCALTIME_SECOND)
        return false;
    const time_t seconds = status.st_mtim.tv_sec;
    struct tm local;
    // A leap second (a zone with leap seconds) is not a time Qt can hold.
    if (!localtime_r(&seconds, &local) || local.tm_sec > 59)
        return false;
    constexpr qint64 JULIAN_DAY_1970 = 2440588;
    const qint64 i64Days =
        QDate(local.tm_year + 1900, local.tm_mon + 1, local.tm_mday).toJulianDay() - JULIAN_DAY_1970;
    const qint64 i64Seconds = ((i64Days * 24 + local.tm_hour) * 60 + local.tm_min) * 60 + local.tm_sec;
    *pi64Time = i64Seconds * 1000 + status.st_mtim.tv_nsec / 1000000;
    return true;
}

// Whether the raw name reads back to the same bytes in the system's encoding.
bool decodable(const char *name)
{
    // Plain ASCII reads the same in every encoding the system may use.
    const char *at = name;
    while (*at && !(static_cast<unsigned char>(*at) & 0x80))
        ++at;
    if (!*at)
        return true;
    const QByteArray raw(name);
    return QFile::encodeName(QFile::decodeName(raw)) == raw;
}

}  // namespace

bool kq_listSourceDirectory(const QString &qsPath, bool bUtcTimes, QVector<KQ_SourceEntry> *pEntries,
                            QString *pqsUndecodable, bool bIncludeHidden)
{
    pEntries->clear();
    pqsUndecodable->clear();
    const QByteArray path = QFile::encodeName(qsPath);
    const int i32Fd = ::open(path.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (i32Fd < 0)
        return false;
    // The zone as it is now, as Qt takes it at every conversion.
    if (!bUtcTimes)
        tzset();
    // The entries straight from the directory: a directory stream would
    // examine the directory and set its flags again first.
    alignas(dirent64) char buffer[32768];
    for (;;) {
        const qint64 n = ::getdents64(i32Fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        for (qint64 i64At = 0; i64At < n && pqsUndecodable->isEmpty();) {
            const dirent64 *entry = reinterpret_cast<const dirent64 *>(buffer + i64At);
            i64At += entry->d_reclen;
            const char *name = entry->d_name;
            const bool bDotName = name[0] == '.';
            if (bDotName && (!bIncludeHidden || name[1] == '\0' || (name[1] == '.' && name[2] == '\0')))
                continue;
            if (!decodable(name)) {
                *pqsUndecodable = escapedName(QByteArray(name));
                break;
            }
            KQ_SourceEntry item;
            item.qsName = QFile::decodeName(name);
            item.bHidden = bDotName;
            struct stat status;
            bool bSymLink = entry->d_type == DT_LNK;
            if (entry->d_type == DT_UNKNOWN && ::fstatat(i32Fd, name, &status, AT_SYMLINK_NOFOLLOW) == 0)
                bSymLink = S_ISLNK(status.st_mode);
            item.bSymLink = bSymLink;
            if (::fstatat(i32Fd, name, &status, 0) != 0) {
                // A dangling link is no file, but it is named when it is left
                // out; anything else that cannot be examined is kept, so that
                // it is not lost without a word.
                if (bSymLink) {
                    item.bBrokenLink = true;
                    pEntries->append(item);
                    continue;
                }
                item.bDirectory = entry->d_type == DT_DIR;
                item.bFile = entry->d_type == DT_REG;
                pEntries->append(item);
                continue;
            }
            item.bDirectory = S_ISDIR(status.st_mode);
            item.bFile = S_ISREG(status.st_mode);
            if (!item.bDirectory && !item.bFile)
                continue;
            item.i64Size = item.bFile ? static_cast<qint64>(status.st_size) : 0;
            item.i64Modified = status.st_mtim.tv_sec;
            item.i32Nanoseconds = static_cast<qint32>(status.st_mtim.tv_nsec);
            item.bExamined = true;
            if (!sortTime(status, bUtcTimes, &item.i64SortTime)) {
                qint64 i64Size = 0;
                kq_examineByPath(QFileInfo(qsPath + QLatin1Char('/') + item.qsName), bUtcTimes, &item.i64SortTime,
                              &i64Size);
            }
            pEntries->append(item);
        }
        if (!pqsUndecodable->isEmpty())
            break;
    }
    ::close(i32Fd);
    return true;
}

#endif

// The file is unlinked as soon as it is made: only the descriptor holds it.
bool KQ_Spool::isOpen() const
{
    return handle != NONE;
}

bool KQ_Spool::create(const QString &qsFolder, QString *pqsError)
{
    QByteArray path = QFile::encodeName(qsFolder + QStringLiteral("/fatimage-spool-XXXXXX"));
    const int fd = ::mkstemp(path.data());
    if (fd < 0) {
        *pqsError = qt_error_string(errno);
        return false;
    }
    ::unlink(path.constData());
    ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    handle = fd;
    return true;
}

bool KQ_Spool::writeAt(qint64 i64Offset, const char *pData, qint64 i64Count, QString *pqsError)
{
    while (i64Count > 0) {
        const ssize_t n = ::pwrite(static_cast<int>(handle), pData, static_cast<size_t>(i64Count), static_cast<off_t>(i64Offset));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            *pqsError = qt_error_string(n < 0 ? errno : ENOSPC);
            return false;
        }
        pData += n;
        i64Offset += n;
        i64Count -= n;
    }
    return true;
}

qint64 KQ_Spool::readAt(qint64 i64Offset, char *pData, qint64 i64Count, QString *pqsError) const
{
    qint64 i64Read = 0;
    while (i64Read < i64Count) {
        const ssize_t n = ::pread(static_cast<int>(handle), pData + i64Read, static_cast<size_t>(i64Count - i64Read),
                                  static_cast<off_t>(i64Offset + i64Read));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            *pqsError = qt_error_string(errno);
            return -1;
        }
        if (n == 0)
            break;
        i64Read += n;
    }
    return i64Read;
}

void KQ_Spool::close()
{
    if (handle != NONE)
        ::close(static_cast<int>(handle));
    handle = NONE;
}
