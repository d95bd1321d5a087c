// An archive (tar under any compression libarchive reads, cpio, zip or an
// ISO 9660 image) read as the tree of a source folder. The members are
// listed once, in archive order, and their data spooled while listing, since
// an archive reads from start to end and the builder copies in an order of
// its own: small members are kept in memory, the rest go into one temporary
// file that has no name (it is gone with the process, whatever happens).
//
// What a tree of an archive may hold, and how it is taken:
// - Member paths are relative to the image's root: "./" and a leading "/"
//   are dropped ("/etc/x" is the image's /etc/x: nothing is ever written to
//   the host, so a tar made with absolute names is as good as any), "//"
//   collapses, and ".." is followed within the name; a name whose ".." goes
//   above the root is refused.
// - Hard links become files holding their target's data.
// - Symbolic links are followed within the archive's own tree, the way the
//   walk of a folder follows them on the host: a link to a file becomes a
//   file with that file's data and status; a link to a directory becomes a
//   directory holding copies of what that directory holds. A link whose
//   target is absolute or goes above the root through ".." is refused: the
//   host is never looked at. A link that leads to nothing in the archive or
//   round in a loop of links is left out with a warning, as the folder walk
//   leaves out such links; a directory link that leads to a directory
//   holding it is refused. A member below a symbolic link ("l/x" with "l" a
//   link) is refused.
// - Devices, fifos and sockets are refused, and so are a name that is not
//   valid UTF-8, a member that holds more data than it declares, or more than
//   the data cap, a truncated or corrupt archive, and one path given to
//   members of different kinds. A path given twice to the same kind is taken
//   once, in its first place, with what its last member says.
// - Directories that the members imply but the archive does not list are
//   listed, flagged as implied, before the first member below them.
#ifndef KQ_ARCHIVESOURCE_H
#define KQ_ARCHIVESOURCE_H

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <QVector>
#include <memory>

#include "kq_item.h"  // KQ_ItemKind

// The FAT attribute bits (read-only 0x01, hidden 0x02, system 0x04,
// archive 0x20) that a list of file flags sets, as libarchive gives it
// (archive_entry_fflags_text), mtree's flags= writes it and BSD's chflags
// names them: "uhidden"/"hidden", "usystem"/"system", "urdonly"/"rdonly"/
// "readonly", "uarch"/"uarchive"/"arch"/"archived", separated by commas or
// spaces. A "no" name ("nouhidden") clears; names that mean nothing on FAT
// ("nodump", "uchg") are ignored.
quint8 kq_attributesFromFlags(const QString &qsFlags);

// The segments of a path inside an image or an archive: empty segments and
// "." dropped, ".." taking the one before it off. False when a ".." would go
// above the root. An empty list is the root itself.
bool kq_imagePathSegments(const QString &qsPath, QStringList *pSegments);

// Whether the file at qsPath holds an archive this reader takes, judged by
// its content (a plain file, an empty one or a folder is not one). Standard
// input cannot be looked at without being used up: "-" is never judged an
// archive here; the caller decides what it reads from there.
bool kq_isArchive(const QString &qsPath);

// One entry of the tree an archive gives; its attributes come from the
// member's file flags.
struct KQ_ArchiveMember : KQ_Description {
    // The path in the archive it came from: its own, or the link it is
    // reached through, for messages.
    QString qsMemberName;
};

class KQ_ArchiveSource
{
public:
    // Defaults fit a build on a developer's machine; the builder can lower
    // the data cap to what the image can hold.
    struct Limits {
        // Members up to this size go to memory while the memory total
        // allows; the others into the spool file.
        qint64 i64MemoryMember = 256 * 1024;
        qint64 i64MemoryTotal = 64 * 1024 * 1024;
        // The most bytes the members may declare and hold together: past
        // it, a member is refused (a small archive that unpacks to far more
        // than any image holds).
        qint64 i64DataCap = qint64(64) * 1024 * 1024 * 1024;
        // The most entries the tree may have once directory links are
        // followed (a few links can copy a tree many times over).
        int i32EntryCap = 4 * 1024 * 1024;
        // Where the spool file goes; empty: the system's temporary folder.
        QString qsSpoolFolder;
    };

    KQ_ArchiveSource();
    ~KQ_ArchiveSource();
    KQ_ArchiveSource(const KQ_ArchiveSource &) = delete;
    KQ_ArchiveSource &operator=(const KQ_ArchiveSource &) = delete;

    void setLimits(const Limits &limits);

    // Reads the archive at qsPath ("-": standard input) to its end: lists
    // the members and spools their data. False with the error line (naming
    // the member where one is to blame) in errorText; what was read before
    // is dropped. Reading again drops the archive read before.
    bool open(const QString &qsPath);
    QString errorText() const;
    // Warning lines of the last open (links left out).
    QStringList warningTexts() const;

    const QVector<KQ_ArchiveMember> &members() const;
    // Copies up to i64Length bytes of the data of members()[i32Member] from
    // i64Offset on into pBuffer: the bytes copied (fewer at the end, 0 past
    // it), or -1 for a member that holds no data (a directory, an index out
    // of range) or a failed read of the spool file. Any order of calls is
    // fine, and calls from several threads at once.
    qint64 read(int i32Member, qint64 i64Offset, char *pBuffer, qint64 i64Length) const;
    // The system's reason for the last failed read of the spool file.
    QString readError() const;

    // Lets go of the members and their data.
    void close();

    struct Private;

private:
    std::unique_ptr<Private> d;
};

#endif
