// Reads the source files of a build, one after another. Where the system
// allows it, a file is opened relative to its directory, which stays open
// while files of that directory follow each other: for a tree of small files,
// resolving every directory of the full path again costs more than reading
// the file.
#ifndef KQ_SOURCEFILE_H
#define KQ_SOURCEFILE_H

#include <QByteArray>
#include <QFile>
#include <QFileInfo>
#include <QIODevice>
#include <QString>
#include <QVector>

#include "kq_source_os.h"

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
};

// Lists the directory at qsPath once: every entry but the hidden ones that is
// a directory or a regular file (links followed), and any entry that cannot
// be examined (neither flag set, not a link), each with its size and time.
// Pipes, sockets and devices are left out; links that lead nowhere or in a
// loop are listed with bBrokenLink set. *pqsUndecodable:
// the first entry (hidden ones aside) whose name the system's encoding
// cannot read back to the same bytes, those bytes written as \xHH; a QDir
// listing would leave it out without a word. The listing stops there. False when
// the directory cannot be listed.
bool kq_listSourceDirectory(const QString &qsPath, bool bUtcTimes, QVector<KQ_SourceEntry> *pEntries,
                            QString *pqsUndecodable);

class KQ_SourceFile : public QIODevice
{
public:
    KQ_SourceFile() = default;
    ~KQ_SourceFile() override;
    KQ_SourceFile(const KQ_SourceFile &) = delete;
    KQ_SourceFile &operator=(const KQ_SourceFile &) = delete;

    // Opens the file at qsPath for reading, closing the one open before.
    // Anything but a regular file (a directory, a pipe) is refused.
    bool openSource(const QString &qsPath);
    // Why the last openSource failed, in the system's words.
    const QString &openError() const { return qsOpenError; }
    // The size when the file was opened.
    qint64 size() const override;
    // Its modification time when it was opened, in seconds since 1970 (UTC),
    // and the milliseconds within that second.
    qint64 modifiedTime() const;
    int modifiedMilliseconds() const;
    // Whether the open file's size or modification time differs now from
    // when it was opened: something wrote to it meanwhile.
    bool changedSinceOpened() const;
    void close() override;
    // Also lets go of the directory kept open for the next file.
    void closeDirectory();

protected:
    qint64 readData(char *pData, qint64 i64MaxSize) override;
    qint64 writeData(const char *, qint64) override { return -1; }

private:
    QString qsOpenError;
    KQ_SourceOpener opener;
    kq_source_file file = KQ_SOURCE_NONE;
    KQ_SourceStatus opened;  // what the file was when it was opened
};

#endif
