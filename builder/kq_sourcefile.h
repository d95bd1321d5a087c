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
    // The open file, for reads by range (kq_source_next_data,
    // kq_source_read_at) and the disk layer's copies.
    kq_source_file handle() const { return file; }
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
