// A manifest in the mtree format (as BSD makefs and libarchive read it)
// given instead of a folder: each entry is a path in the image, with
//   type=     file or dir (libarchive's reader wants it on every entry, or
//             from /set, when it does not look at the file system);
//   contents= the source file (content= alike), relative to the source
//             folder; without it the entry's own path there;
//   time=     the modification time (seconds[.nanoseconds]); without it a
//             file takes its source's time;
//   flags=    file flags, of which the FAT ones become attributes
//             (kq_attributesFromFlags).
// Everything else libarchive's mtree reader takes (/set and /unset, the
// relative form with "..", escapes, line continuations) works as it does
// there; keywords with no meaning in a FAT image (uid, mode, cksum, ...)
// are ignored.
//
// Links (type=link) are refused: an image holds no links, and the file a
// link leads to is named with contents=. Devices, fifos and sockets are
// refused too. The source folder is the manifest's own, or the one given.
// Before anything is built every file's source is checked, and an entry is
// refused by name when its source is missing, cannot be read, is not a
// regular file, or lies outside the source folder (by ".." or by a symbolic
// link anywhere on its path; links that stay inside are followed). The host
// files are looked at here only, through the source layer: libarchive reads
// the manifest's text from memory and is never let open a file itself.
//
// Entries keep the manifest's order; directories that the entries imply
// but the manifest does not list are listed, flagged as implied, before the
// first entry below them. A path listed twice as the same kind is taken once,
// in its first place, with what its last entry says; as different kinds it
// is refused.
#ifndef KQ_MANIFEST_H
#define KQ_MANIFEST_H

#include <QHash>
#include <QString>
#include <QStringList>
#include <QVector>

#include "kq_archivesource.h"

struct archive_entry;

// One entry of a manifest: its size is what the check found of its source,
// its time time= where the entry has it (bTimeGiven), else a file's
// source's, its attributes those of flags=.
struct KQ_ManifestEntry : KQ_Description {
    // A file's source: its canonical path (no link left in it), inside the
    // source folder. Empty for a directory.
    QString qsSource;
};

class KQ_Manifest
{
public:
    // Reads the manifest at qsPath ("-": standard input) and checks every
    // file's source, in the folder qsSourceRoot, or where it is empty the
    // manifest's folder (the current one for standard input). False with
    // the error line in errorText.
    bool read(const QString &qsPath, const QString &qsSourceRoot = QString());
    QString errorText() const { return qsError; }
    const QVector<KQ_ManifestEntry> &entries() const { return entryList; }
    // The canonical source folder of the last read.
    QString sourceRoot() const { return qsRoot; }

private:
    bool fail(const QString &qsLine);
    QString entryLine(const QString &qsEntry, const QString &qsWhat) const;
    // The refusal of a source that is a folder, a pipe, a device or a socket.
    QString notRegular(const QString &qsEntry, const QString &qsSource) const;
    bool addEntry(struct archive_entry *pEntry);
    bool checkSource(const QString &qsEntry, const QString &qsSource, KQ_ManifestEntry *pEntry);

    QString qsManifest;  // as shown in messages
    QString qsRoot;
    QString qsError;
    QVector<KQ_ManifestEntry> entryList;
    // Paths taken so far ("a/b"), each with its entry's index.
    QHash<QString, int> taken;
};

#endif
