// The few operating-system services the readers of source files need: a
// file opened for reading, relative to its directory where the system allows
// it, read from start to end and examined. POSIX and Windows each implement
// this interface in their own source file; the build compiles the one of the
// system it builds for.
#ifndef KQ_SOURCE_OS_H
#define KQ_SOURCE_OS_H

#include <QByteArray>
#include <QString>
#include <cstdint>

// An open source file as an integer; KQ_SOURCE_NONE is never a valid one. On
// POSIX it is the file descriptor, which batched opens, reads and closes
// (kq_uring.h) hand to the system as it is.
typedef intptr_t kq_source_file;
constexpr kq_source_file KQ_SOURCE_NONE = -1;

// Opens the source files of a build one after another. Where the system
// allows it (POSIX), a file is opened relative to its directory, which stays
// open while files of that directory follow each other: for a tree of small
// files, resolving every directory of the full path again costs more than
// reading the file. Windows opens every file by its full path.
class KQ_SourceOpener
{
public:
    KQ_SourceOpener() = default;
    ~KQ_SourceOpener();
    KQ_SourceOpener(const KQ_SourceOpener &) = delete;
    KQ_SourceOpener &operator=(const KQ_SourceOpener &) = delete;

    // Opens the file at qsPath for reading, without waiting for a writer: a
    // pipe put in a file's place must not stall the build; regular files
    // read the same either way. KQ_SOURCE_NONE when it cannot be opened, with
    // the system's reason in *pqsError where given. Whatever opens is
    // handed back; kq_source_examine tells what it is.
    kq_source_file open(const QString &qsPath, QString *pqsError = nullptr);
    // For opens the caller hands to the system itself (in batches): what to
    // open the file at path (its encoded bytes) relative to, and where its
    // name begins in path (0: the whole path, relative to the current
    // directory). The directory kept before is closed, or handed to *pLeft
    // where given, as opens relative to it may still be on their way.
    // Only POSIX opens relative to a directory; elsewhere no batches are
    // made (KQ_Uring::start fails) and this is never asked.
    kq_source_file directoryOf(const QByteArray &path, int *pi32Name, kq_source_file *pLeft = nullptr);
    // Lets go of the directory kept open for the next file.
    void closeDirectory();

private:
    kq_source_file directory = KQ_SOURCE_NONE;
    QByteArray directoryPath;  // what directory was opened from
};

// The flags of the opens that KQ_SourceOpener::open makes, for opens handed
// to the system in batches.
extern const int KQ_SOURCE_OPEN_FLAGS;

// Reads up to i64Count bytes from the file's position on and moves it: the
// bytes read (fewer at the end, 0 there), or -1 when the read failed.
qint64 kq_source_read(kq_source_file file, char *pData, qint64 i64Count);

enum class KQ_SourceKind : uint8_t { File, Directory, Other };

// What an open file is, its size and its modification time in seconds since
// 1970 (UTC) and nanoseconds within that second (whole milliseconds where
// the system gives no finer ones).
struct KQ_SourceStatus {
    KQ_SourceKind kind = KQ_SourceKind::Other;
    qint64 i64Size = 0;
    qint64 i64Modified = 0;
    qint32 i32Nanoseconds = 0;
};

// The open file's status; false when it cannot be examined. bAsListed asks
// for it the way the walk of the tree asked for the entry's (relative to a
// directory), so that both answers compare alike whatever stands between
// the program and the system (a library that shifts times); otherwise it is
// asked of the open file itself.
bool kq_source_examine(kq_source_file file, bool bAsListed, KQ_SourceStatus *pStatus);

void kq_source_close(kq_source_file file);

#endif
