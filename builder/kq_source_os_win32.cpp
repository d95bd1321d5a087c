// Windows side of the source readers: every file is opened by its full path
// through QFile, unbuffered, and examined through it. There is no opening
// relative to a directory, so the opener keeps nothing between files, and
// no batches.
#include "kq_source_os.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

// The opener below takes no notice of these: QFile gets its mode in the open call itself.
const int KQ_SOURCE_OPEN_FLAGS = 0;

namespace {

QFile *as_file(kq_source_file file)
{
    // The handle is the QFile pointer itself, so it must come from open and not be closed yet;
    // KQ_SOURCE_NONE must not be passed on to a read.
    return reinterpret_cast<QFile *>(file);
}

}  // namespace

KQ_SourceOpener::~KQ_SourceOpener()
{
    closeDirectory();
}

kq_source_file KQ_SourceOpener::directoryOf(const QByteArray &, int *pi32Name, kq_source_file *)
{
    *pi32Name = 0;
    // With no directory to start from, the name begins at 0, the start of the full path.
    return KQ_SOURCE_NONE;
}

kq_source_file KQ_SourceOpener::open(const QString &qsPath, QString *pqsError)
{
    QFile *file = new QFile(qsPath);
    if (!file->open(QIODevice::ReadOnly | QIODevice::Unbuffered)) {
        // The text is taken before the delete, as it belongs to the QFile. Callers that want no
        // reason pass no string.
        if (pqsError)
            *pqsError = file->errorString();
        delete file;
        return KQ_SOURCE_NONE;
    }
    // From here the caller owns the QFile, until kq_source_close deletes it.
    return reinterpret_cast<kq_source_file>(file);
}

void KQ_SourceOpener::closeDirectory()
{
}

qint64 kq_source_read(kq_source_file file, char *pData, qint64 i64Count)
{
    return as_file(file)->read(pData, i64Count);
}

bool kq_source_ranges_known()
{
    return false;
}

// Everything from i64From to the end counts as one stretch of data: from 4096 in a file of 10000
// bytes it is 4096 to 10000.
void kq_source_next_data(kq_source_file, qint64 i64From, qint64 i64Size, qint64 *pi64Start, qint64 *pi64End)
{
    *pi64Start = i64From;
    *pi64End = i64Size;
}

bool kq_source_read_at(kq_source_file file, char *pData, qint64 i64Count, qint64 i64Offset)
{
    QFile *pFile = as_file(file);
    // The position is shared with kq_source_read, so it is put back even after a failure, or the
    // next sequential read would go on from the wrong place. A short read counts as failed.
    const qint64 i64Was = pFile->pos();
    const bool bRead = pFile->seek(i64Offset) && pFile->read(pData, i64Count) == i64Count;
    pFile->seek(i64Was);
    return bRead;
}

bool kq_source_examine(kq_source_file file, bool, KQ_SourceStatus *pStatus)
{
    // A directory does not open as a file here, so whatever opened is one.
    QFile *pFile = as_file(file);
    const qint64 i64Ms = pFile->fileTime(QFileDevice::FileModificationTime).toMSecsSinceEpoch();
    pStatus->kind = KQ_SourceKind::File;
    pStatus->i64Size = pFile->size();
    // Division rounds toward zero, so a time before 1970 needs one second less to keep the
    // nanoseconds from going negative: -1500 ms gives -2 s and 500000000 ns.
    pStatus->i64Modified = i64Ms / 1000 - (i64Ms % 1000 < 0 ? 1 : 0);
    pStatus->i32Nanoseconds = static_cast<qint32>(i64Ms - pStatus->i64Modified * 1000) * 1000000;
    return true;
}

void kq_source_close(kq_source_file file)
{
    // Closing without an open file is allowed: KQ_SourceFile::close does so before the first open.
    if (file != KQ_SOURCE_NONE)
        delete as_file(file);
}


void kq_sourceHiddenFlags(const QString &qsPath, bool *pbHidden, bool *pbSystem)
{
    const QString qsNative = QDir::toNativeSeparators(qsPath);
    const DWORD attributes = GetFileAttributesW(reinterpret_cast<const wchar_t *>(qsNative.utf16()));
    // The failure value has every bit set, so unchecked it would report both hidden and system.
    const bool bKnown = attributes != INVALID_FILE_ATTRIBUTES;
    *pbHidden = bKnown && (attributes & FILE_ATTRIBUTE_HIDDEN) != 0;
    *pbSystem = bKnown && (attributes & FILE_ATTRIBUTE_SYSTEM) != 0;
}

// Windows deletes the file when its last handle closes; until then it has a
// name, under which no one else can open it (no sharing for others).
bool KQ_Spool::isOpen() const
{
    return handle != NONE;
}

bool KQ_Spool::create(const QString &qsFolder, QString *pqsError)
{
    // The try number changes the name even within one clock tick. Only a name already taken is
    // worth another try; any other error ends the loop. A spool already open is kept and reported
    // as success.
    for (int i32Try = 0; i32Try < 16 && handle == NONE; ++i32Try) {
        const QString qsPath = QDir::toNativeSeparators(
            qsFolder + QStringLiteral("/fatimage-spool-%1-%2").arg(GetCurrentProcessId()).arg(GetTickCount64() + i32Try));
        handle = reinterpret_cast<qintptr>(CreateFileW(reinterpret_cast<const wchar_t *>(qsPath.utf16()), GENERIC_READ | GENERIC_WRITE, 0,
                             nullptr, CREATE_NEW, FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr));
        if (handle == NONE && GetLastError() != ERROR_FILE_EXISTS)
            break;
    }
    if (handle == NONE)
        *pqsError = qt_error_string(static_cast<int>(GetLastError()));
    return handle != NONE;
}

bool KQ_Spool::writeAt(qint64 i64Offset, const char *pData, qint64 i64Count, QString *pqsError)
{
    while (i64Count > 0) {
        // The offset travels with each call, split into two halves: 5 GiB is 0x40000000 low and 1
        // high.
        OVERLAPPED at = {};
        at.Offset = static_cast<DWORD>(i64Offset);
        at.OffsetHigh = static_cast<DWORD>(i64Offset >> 32);
        // The call counts in 32 bits, so a larger block goes in parts of at most 1 GiB.
        const DWORD u32Part = static_cast<DWORD>(qMin<qint64>(i64Count, 1 << 30));
        DWORD u32Done = 0;
        // A write of nothing counts as failure, since the loop would otherwise never end.
        if (!WriteFile(reinterpret_cast<HANDLE>(handle), pData, u32Part, &u32Done, &at) || u32Done == 0) {
            *pqsError = qt_error_string(static_cast<int>(GetLastError()));
            return false;
        }
        pData += u32Done;
        i64Offset += u32Done;
        i64Count -= u32Done;
    }
    return true;
}

qint64 KQ_Spool::readAt(qint64 i64Offset, char *pData, qint64 i64Count, QString *pqsError) const
{
    qint64 i64Read = 0;
    while (i64Read < i64Count) {
        OVERLAPPED at = {};
        at.Offset = static_cast<DWORD>(i64Offset + i64Read);
        at.OffsetHigh = static_cast<DWORD>((i64Offset + i64Read) >> 32);
        const DWORD u32Part = static_cast<DWORD>(qMin<qint64>(i64Count - i64Read, 1 << 30));
        DWORD u32Done = 0;
        if (!ReadFile(reinterpret_cast<HANDLE>(handle), pData + i64Read, u32Part, &u32Done, &at)) {
            // Reading at or past the end is no error: the caller gets the shorter count, possibly
            // 0. Any other failure gives -1, even after some parts were read.
            if (GetLastError() == ERROR_HANDLE_EOF)
                break;
            *pqsError = qt_error_string(static_cast<int>(GetLastError()));
            return -1;
        }
        if (u32Done == 0)
            break;
        i64Read += u32Done;
    }
    return i64Read;
}

void KQ_Spool::close()
{
    if (handle != NONE)
        CloseHandle(reinterpret_cast<HANDLE>(handle));
    // Once reset, a second close does nothing and create can make a new file.
    handle = NONE;
}
