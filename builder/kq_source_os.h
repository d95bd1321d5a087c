// The few operating-system services the readers of source files need: a
// file opened for reading, relative to its directory where the system allows
// it, read from start to end and examined. POSIX and Windows each implement
// this interface in their own source file; the build compiles the one of the
// system it builds for.
#ifndef KQ_SOURCE_OS_H
#define KQ_SOURCE_OS_H

#include <QByteArray>
#include <QString>

class QFileInfo;
#include <QVector>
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

// Whether an open source file is a handle of the system that the disk layer
// can read and share blocks of (blockdev_copy_part), and the system tells a
// file's holes: then large files are copied range by range, holes left out
// and data shared where the output allows it. POSIX only; Windows copies
// every byte.
bool kq_source_ranges_known();
// The next range of the file, from i64From on, that holds data: its start
// (*pi64Start, i64Size when only a hole follows) and end (*pi64End). Where
// the system does not tell holes, the whole rest is data.
void kq_source_next_data(kq_source_file file, qint64 i64From, qint64 i64Size, qint64 *pi64Start, qint64 *pi64End);
// Reads i64Count bytes at the byte i64Offset without moving the file's
// position: false when not all of them could be read.
bool kq_source_read_at(kq_source_file file, char *pData, qint64 i64Count, qint64 i64Offset);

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

// One entry of a source directory as the walk of the tree found it: the one
// look at it that collecting, sizing and copying share.
struct KQ_SourceEntry {
    QString qsName;
    qint64 i64Size = 0;
    // The modification time the listing is sorted by, in milliseconds, the
    // way QDir's time sort compares it: the local wall-clock time read as
    // UTC, or the UTC time when the listing is asked for UTC times.
    qint64 i64SortTime = 0;
    // The modification time itself, in seconds since 1970 (UTC) and
    // nanoseconds within that second, where bExamined says the system gave
    // the walk the entry's own status (not a listing's answer through Qt).
    qint64 i64Modified = 0;
    qint32 i32Nanoseconds = 0;
    bool bExamined = false;
    bool bDirectory = false;  // what the entry is, links followed
    bool bFile = false;
    bool bSymLink = false;
    // A link that leads to nothing or round in a loop: neither a file nor a
    // directory, listed only so that leaving it out can be said.
    bool bBrokenLink = false;
    // What the system marks as kept out of sight: a name that begins with a
    // dot on POSIX, the hidden and the system attribute on Windows. Only a
    // listing asked for hidden entries lists such entries.
    bool bHidden = false;
    bool bSystem = false;
};

// Whether the system marks the file or directory at qsPath as hidden or as a
// system file, as kq_listSourceDirectory's entries say it (KQ_SourceEntry).
void kq_sourceHiddenFlags(const QString &qsPath, bool *pbHidden, bool *pbSystem);

// Lists the directory at qsPath once: every entry but the hidden ones (these
// too with bIncludeHidden; never "." and "..") that is a directory or a
// regular file (links followed), and any entry that cannot
// be examined (neither flag set, not a link), each with its size and time.
// Pipes, sockets and devices are left out; links that lead nowhere or in a
// loop are listed with bBrokenLink set. *pqsUndecodable:
// the first entry (hidden ones aside) whose name the system's encoding
// cannot read back to the same bytes, those bytes written as \xHH; a QDir
// listing would leave it out without a word. The listing stops there. False when
// the directory cannot be listed.
bool kq_listSourceDirectory(const QString &qsPath, bool bUtcTimes, QVector<KQ_SourceEntry> *pEntries,
                            QString *pqsUndecodable, bool bIncludeHidden = false);
// What the file information of an entry says of it, looked up by its path:
// its modification time in milliseconds as the listing compares times (bUtc
// as kq_listSourceDirectory's bUtcTimes) and its size.
void kq_examineByPath(const QFileInfo &info, bool bUtc, qint64 *pi64Time, qint64 *pi64Size);

// A temporary file for data that waits to be copied (an archive's members):
// written at offsets while it is filled, read back at offsets from any
// thread. It has no name (POSIX: unlinked once made; Windows: deleted when
// it closes, and opened by no one else until then).
class KQ_Spool
{
public:
    KQ_Spool() = default;
    ~KQ_Spool() { close(); }
    KQ_Spool(const KQ_Spool &) = delete;
    KQ_Spool &operator=(const KQ_Spool &) = delete;

    bool isOpen() const;
    // Makes the file in qsFolder; false with the system's reason.
    bool create(const QString &qsFolder, QString *pqsError);
    bool writeAt(qint64 i64Offset, const char *pData, qint64 i64Count, QString *pqsError);
    // Bytes read (fewer only at the end of the file), -1 on a failure.
    qint64 readAt(qint64 i64Offset, char *pData, qint64 i64Count, QString *pqsError) const;
    void close();

private:
    static constexpr qintptr NONE = -1;
    qintptr handle = NONE;  // the descriptor, or the Windows handle
};

#endif
