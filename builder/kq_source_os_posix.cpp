// POSIX side of the source readers: files are opened relative to the
// directory kept open (openat), read with read(2) and examined with the
// stat family.
#include "kq_source_os.h"

#include <QFile>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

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
