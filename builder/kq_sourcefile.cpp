#include "kq_sourcefile.h"

#include <QDate>
#include <QDateTime>
#include <QDir>

#include <QTextCodec>
#include <cerrno>

#if defined(__linux__)
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace {

// What the listing's own file information says, through the full path.
void examineByPath(const QFileInfo &info, bool bUtc, qint64 *pi64Time, qint64 *pi64Size)
{
    QDateTime modified = info.lastModified();
    if (!bUtc)
        modified.setTimeSpec(Qt::UTC);
    *pi64Time = modified.toMSecsSinceEpoch();
    *pi64Size = info.size();
}

#if defined(__linux__)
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
#endif

}  // namespace

KQ_SourceFile::~KQ_SourceFile()
{
    close();
    closeDirectory();
}

bool KQ_SourceFile::openSource(const QString &qsPath)
{
    close();
    qsOpenError.clear();
    file = opener.open(qsPath, &qsOpenError);
    if (file == KQ_SOURCE_NONE)
        return false;
    if (!kq_source_examine(file, false, &opened) || opened.kind != KQ_SourceKind::File) {
        qsOpenError =
            opened.kind == KQ_SourceKind::Directory ? qt_error_string(EISDIR) : QStringLiteral("not a regular file");
        close();
        return false;
    }
    return QIODevice::open(QIODevice::ReadOnly | QIODevice::Unbuffered);
}

bool KQ_SourceFile::changedSinceOpened() const
{
    KQ_SourceStatus now;
    if (file == KQ_SOURCE_NONE || !kq_source_examine(file, false, &now))
        return false;
    return now.i64Size != opened.i64Size || now.i64Modified != opened.i64Modified ||
           now.i32Nanoseconds != opened.i32Nanoseconds;
}

qint64 KQ_SourceFile::size() const
{
    return opened.i64Size;
}

qint64 KQ_SourceFile::modifiedTime() const
{
    return opened.i64Modified;
}

int KQ_SourceFile::modifiedMilliseconds() const
{
    return opened.i32Nanoseconds / 1000000;
}

void KQ_SourceFile::close()
{
    QIODevice::close();
    kq_source_close(file);
    file = KQ_SOURCE_NONE;
    opened = KQ_SourceStatus();
}

void KQ_SourceFile::closeDirectory()
{
    opener.closeDirectory();
}

qint64 KQ_SourceFile::readData(char *pData, qint64 i64MaxSize)
{
    qint64 i64Done = 0;
    while (i64Done < i64MaxSize) {
        const qint64 n = kq_source_read(file, pData + i64Done, i64MaxSize - i64Done);
        if (n < 0)
            return i64Done > 0 ? i64Done : -1;
        if (n == 0)
            break;
        i64Done += n;
    }
    return i64Done;
}

#if defined(__linux__)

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
                            QString *pqsUndecodable)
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
            if (name[0] == '.')
                continue;
            if (!decodable(name)) {
                *pqsUndecodable = escapedName(QByteArray(name));
                break;
            }
            KQ_SourceEntry item;
            item.qsName = QFile::decodeName(name);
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
                examineByPath(QFileInfo(qsPath + QLatin1Char('/') + item.qsName), bUtcTimes, &item.i64SortTime,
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

#else

bool kq_listSourceDirectory(const QString &qsPath, bool bUtcTimes, QVector<KQ_SourceEntry> *pEntries,
                            QString *pqsUndecodable)
{
    pEntries->clear();
    pqsUndecodable->clear();
    const QDir dir(qsPath);
    if (!dir.exists())
        return false;
    const QFileInfoList list = dir.entryInfoList(QDir::Dirs | QDir::Files | QDir::NoDotAndDotDot, QDir::Unsorted);
    pEntries->reserve(list.size());
    for (const QFileInfo &info : list) {
        KQ_SourceEntry item;
        item.qsName = info.fileName();
        item.bDirectory = info.isDir();
        item.bFile = info.isFile();
        item.bSymLink = info.isSymLink() || info.isJunction();
        if (item.bSymLink && !item.bDirectory && !item.bFile) {
            item.bBrokenLink = true;
            pEntries->append(item);
            continue;
        }
        examineByPath(info, bUtcTimes, &item.i64SortTime, &item.i64Size);
        if (!item.bFile)
            item.i64Size = 0;
        pEntries->append(item);
    }
    return true;
}

#endif
