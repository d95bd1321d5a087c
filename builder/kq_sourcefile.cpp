/*
 * Presents one source file at a time as a sequential QIODevice. openSource closes the previous
 * file, opens the next through the opener and records its status; size and times answer from that
 * record, and changedSinceOpened compares it with a fresh one. Closing a file resets the record
 * but leaves the opener's directory alone, which closeDirectory releases.
 */
#include "kq_sourcefile.h"

#include <cerrno>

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
        // The reason is chosen before close(), which resets the kind it depends on.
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
    // A status that cannot be had counts as unchanged.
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
        // Bytes already read are handed over first; a lasting error shows at the next call.
        if (n < 0)
            return i64Done > 0 ? i64Done : -1;
        if (n == 0)
            break;
        i64Done += n;
    }
    return i64Done;
}
