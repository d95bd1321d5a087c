// Reads an mtree manifest through libarchive and checks the sources it names
// (kq_manifest.h says what a manifest may hold).
#include "kq_manifest.h"
#include "kq_archiveread.h"
#include "kq_source_os.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <archive.h>
#include <archive_entry.h>
#include <cstdio>
#include <cstring>

namespace {

QString tr(const char *pText)
{
    return QCoreApplication::translate("KQ_Manifest", pText);
}

// libarchive's mtree reader keeps contents= to itself: it uses it only to
// open the file, relative to the process's current folder, when asked to
// look at the file system, which it must never do here. So before the text
// is handed over, every word contents= or content= becomes link=, which the
// reader gives back (archive_entry_symlink) with the same escapes decoded;
// a link= of the manifest's own becomes cksum=, which it ignores (links are
// refused by their type=, which stays). Words are split where the reader
// splits them, on spaces and tabs of a line whose continuations ("\" at the
// end) are joined as the reader joins them; everything else is left to it.
QByteArray relabelContents(const QByteArray &text)
{
    static const QByteArray contents("contents="), content("content="), link("link=");
    QByteArray out;
    out.reserve(text.size() + text.size() / 16);
    bool bWordStart = true;
    for (int i = 0; i < text.size();) {
        const char c = text.at(i);
        if (c == '\\' && i + 1 < text.size()) {
            if (text.at(i + 1) != '\n')
                out.append(text.constData() + i, 2);
            i += 2;
            bWordStart = false;
            continue;
        }
        if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
            out.append(c);
            ++i;
            bWordStart = true;
            continue;
        }
        if (bWordStart) {
            bWordStart = false;
            const QByteArray rest = QByteArray::fromRawData(text.constData() + i, text.size() - i);
            if (rest.startsWith(contents) || rest.startsWith(content)) {
                out.append(link);
                i += rest.startsWith(contents) ? contents.size() : content.size();
                continue;
            }
            if (rest.startsWith(link)) {
                out.append("cksum=");
                i += link.size();
                continue;
            }
        }
        out.append(c);
        ++i;
    }
    return out;
}

bool isBelow(const QString &qsPath, const QString &qsRoot)
{
    return qsPath == qsRoot || qsPath.startsWith(qsRoot.endsWith(QLatin1Char('/')) ? qsRoot : qsRoot + QLatin1Char('/'));
}

}  // namespace

bool KQ_Manifest::fail(const QString &qsLine)
{
    if (qsError.isEmpty())
        qsError = qsLine;
    return false;
}

QString KQ_Manifest::entryLine(const QString &qsEntry, const QString &qsWhat) const
{
    return tr("ERROR: The entry \"%1\" of the manifest \"%2\" %3.").arg(qsEntry, qsManifest, qsWhat);
}

QString KQ_Manifest::notRegular(const QString &qsEntry, const QString &qsSource) const
{
    return entryLine(qsEntry, tr("names the source \"%1\", which is not a regular file (a folder, a pipe, a "
                                 "device or a socket)")
                                  .arg(qsSource));
}

bool KQ_Manifest::read(const QString &qsPath, const QString &qsSourceRoot)
{
    qsError.clear();
    entryList.clear();
    taken.clear();
    qsRoot.clear();
    const bool bStdin = qsPath == QLatin1String("-");
    qsManifest = bStdin ? tr("standard input") : qsPath;

    QFile file;
    bool bOpen;
    if (bStdin) {
        bOpen = file.open(stdin, QIODevice::ReadOnly);
    } else {
        file.setFileName(qsPath);
        bOpen = file.open(QIODevice::ReadOnly);
    }
    if (!bOpen)
        return fail(tr("ERROR: The manifest \"%1\" cannot be read: %2.").arg(qsManifest, file.errorString()));
    const QByteArray text = file.readAll();
    if (file.error() != QFileDevice::NoError)
        return fail(tr("ERROR: The manifest \"%1\" cannot be read: %2.").arg(qsManifest, file.errorString()));

    const QString qsFolder = !qsSourceRoot.isEmpty() ? qsSourceRoot
                             : bStdin                ? QDir::currentPath()
                                                     : QFileInfo(qsPath).absolutePath();
    const QFileInfo folder(qsFolder);
    qsRoot = folder.canonicalFilePath();
    if (qsRoot.isEmpty() || !folder.isDir())
        return fail(tr("ERROR: The source folder \"%1\" of the manifest \"%2\" is not a folder.")
                        .arg(qsFolder, qsManifest));

    const QByteArray relabeled = relabelContents(text);
#ifndef _WIN32
    const kq_Utf8Locale utf8;
#endif
    struct archive *pArchive = archive_read_new();
    archive_read_support_format_mtree(pArchive);
    // Off by default; said here too, as it is what would make the reader
    // open the files the entries name.
    archive_read_set_format_option(pArchive, "mtree", "checkfs", nullptr);
    bool bRead = archive_read_open_memory(pArchive, relabeled.constData(), static_cast<size_t>(relabeled.size())) ==
                 ARCHIVE_OK;
    if (!bRead) {
        const char *pWhy = archive_error_string(pArchive);
        fail(tr("ERROR: The manifest \"%1\" cannot be read as an mtree manifest: %2.")
                 .arg(qsManifest, pWhy ? QString::fromLocal8Bit(pWhy) : tr("unknown error")));
    }
    while (bRead) {
        // Only headers are read: the data of an entry would be the reader's
        // own open of its file.
        struct archive_entry *pEntry = nullptr;
        const int i32Result = archive_read_next_header(pArchive, &pEntry);
        if (i32Result == ARCHIVE_EOF)
            break;
        const char *pWhy = archive_error_string(pArchive);
        if (i32Result != ARCHIVE_OK && !(i32Result == ARCHIVE_WARN && pWhy && strstr(pWhy, "convert"))) {
            const QString qsWhy = pWhy ? QString::fromLocal8Bit(pWhy) : tr("unknown error");
            QString qsName, qsShown;
            if (pEntry && i32Result == ARCHIVE_WARN)
                kq_entryName(archive_entry_pathname_utf8(pEntry), archive_entry_pathname(pEntry), &qsName, &qsShown);
            bRead = fail(qsShown.isEmpty()
                             ? tr("ERROR: The manifest \"%1\" cannot be read as an mtree manifest: %2.")
                                   .arg(qsManifest, qsWhy)
                             : entryLine(qsShown, tr("cannot be read: %1").arg(qsWhy)));
            break;
        }
        bRead = addEntry(pEntry);
    }
    archive_read_free(pArchive);
    taken.clear();
    if (!bRead)
        entryList.clear();
    return bRead;
}

bool KQ_Manifest::addEntry(struct archive_entry *pEntry)
{
    QString qsName, qsShown;
    if (!kq_entryName(archive_entry_pathname_utf8(pEntry), archive_entry_pathname(pEntry), &qsName, &qsShown))
        return fail(entryLine(qsShown, tr("has a name that is not valid UTF-8")));
    if (qsName.startsWith(QLatin1String("link=")) || qsName.startsWith(QLatin1String("cksum=")))
        return fail(entryLine(qsName, tr("has a name that reads as a keyword (contents=, content=, link= or cksum=); "
                                         "write it as \"./%1\"")
                                          .arg(qsName)));
    QStringList qslPath;
    if (!kq_imagePathSegments(qsName, &qslPath))
        return fail(entryLine(qsName, tr("leads out of the image: its \"..\" goes above the root")));

    KQ_ManifestEntry entry;
    switch (archive_entry_filetype(pEntry)) {
    case AE_IFREG:
        entry.kind = KQ_ItemKind::File;
        break;
    case AE_IFDIR:
        entry.kind = KQ_ItemKind::Directory;
        break;
    case AE_IFLNK:
        return fail(entryLine(qsName, tr("is a link, which an image cannot hold; name the file it leads to with "
                                         "contents=")));
    default:
        return fail(entryLine(qsName, tr("is a device, a fifo or a socket, which an image cannot hold")));
    }
    if (qslPath.isEmpty()) {
        if (entry.kind == KQ_ItemKind::Directory)
            return true;  // the root: nothing of it is recorded in an image
        return fail(entryLine(qsName, tr("names the root of the image, which can only be a directory")));
    }
    entry.qslPath = qslPath;
    if (archive_entry_mtime_is_set(pEntry)) {
        entry.bTimeGiven = true;
        entry.i64Modified = archive_entry_mtime(pEntry);
        entry.i32Nanoseconds = static_cast<qint32>(archive_entry_mtime_nsec(pEntry));
    }
    if (const char *pFlags = archive_entry_fflags_text(pEntry)) {
        entry.bAttributesGiven = true;
        entry.u8Attributes = kq_attributesFromFlags(QString::fromUtf8(pFlags));
    }
    if (entry.kind == KQ_ItemKind::File) {
        QString qsSource = qslPath.join(QLatin1Char('/'));
        const char *pUtf8 = archive_entry_symlink_utf8(pEntry);
        const char *pRaw = archive_entry_symlink(pEntry);
        if (pUtf8 || pRaw) {
            QString qsShownSource;
            if (!kq_entryName(pUtf8, pRaw, &qsSource, &qsShownSource))
                return fail(entryLine(qsName, tr("names a source \"%1\" that is not valid UTF-8").arg(qsShownSource)));
        }
        if (!checkSource(qsName, qsSource, &entry))
            return false;
    }

    // Its folders, implied where the manifest has not listed them yet.
    for (int i = 1; i < qslPath.size(); ++i) {
        const QString qsFolder = qslPath.mid(0, i).join(QLatin1Char('/'));
        const int i32Folder = taken.value(qsFolder, -1);
        if (i32Folder >= 0 && entryList[i32Folder].kind != KQ_ItemKind::Directory)
            return fail(entryLine(qsName, tr("lies below \"%1\", which the manifest lists as a file").arg(qsFolder)));
        if (i32Folder < 0) {
            KQ_ManifestEntry implied;
            implied.qslPath = qslPath.mid(0, i);
            implied.kind = KQ_ItemKind::Directory;
            implied.bImplied = true;
            taken.insert(qsFolder, entryList.size());
            entryList.append(implied);
        }
    }
    const QString qsKey = qslPath.join(QLatin1Char('/'));
    const int i32Existing = taken.value(qsKey, -1);
    if (i32Existing >= 0) {
        if (entryList[i32Existing].kind != entry.kind)
            return fail(entryLine(qsName, tr("is a %1, but the manifest lists it as a %2 before")
                                              .arg(entry.kind == KQ_ItemKind::File ? tr("file") : tr("directory"),
                                                   entry.kind == KQ_ItemKind::File ? tr("directory") : tr("file"))));
        entryList[i32Existing] = entry;
        return true;
    }
    taken.insert(qsKey, entryList.size());
    entryList.append(entry);
    return true;
}

bool KQ_Manifest::checkSource(const QString &qsEntry, const QString &qsSource, KQ_ManifestEntry *pEntry)
{
    if (qsSource.isEmpty())
        return fail(entryLine(qsEntry, tr("names an empty source")));
    const QString qsJoined =
        QDir::cleanPath(QDir::isAbsolutePath(qsSource) ? qsSource : qsRoot + QLatin1Char('/') + qsSource);
    if (!isBelow(qsJoined, qsRoot) || qsJoined == qsRoot)
        return fail(entryLine(qsEntry, tr("names the source \"%1\", which lies outside the source folder \"%2\"")
                                           .arg(qsSource, qsRoot)));
    const QFileInfo info(qsJoined);
    if (!info.exists()) {
        if (info.isSymLink())
            return fail(entryLine(qsEntry, tr("names the source \"%1\", a link that leads nowhere").arg(qsSource)));
        return fail(entryLine(qsEntry, tr("names the source \"%1\", which does not exist").arg(qsSource)));
    }
    // A link anywhere on the path, the file's own or a folder's, may lead
    // out of the source folder: the path with every link followed must
    // still be inside it.
    const QString qsCanonical = info.canonicalFilePath();
    if (qsCanonical.isEmpty() || !isBelow(qsCanonical, qsRoot) || qsCanonical == qsRoot)
        return fail(entryLine(qsEntry, tr("names the source \"%1\", which a symbolic link leads out of the source "
                                          "folder \"%2\" (to \"%3\")")
                                           .arg(qsSource, qsRoot, qsCanonical)));
    // A folder is refused for what it is before any open, which some
    // systems refuse for a folder with a reason of their own.
    if (info.isDir())
        return fail(notRegular(qsEntry, qsSource));
    KQ_SourceOpener opener;
    QString qsWhy;
    const kq_source_file file = opener.open(qsCanonical, &qsWhy);
    if (file == KQ_SOURCE_NONE)
        return fail(entryLine(qsEntry, tr("names the source \"%1\", which cannot be read: %2").arg(qsSource, qsWhy)));
    KQ_SourceStatus status;
    const bool bExamined = kq_source_examine(file, false, &status);
    kq_source_close(file);
    if (!bExamined || status.kind != KQ_SourceKind::File)
        return fail(notRegular(qsEntry, qsSource));
    pEntry->qsSource = qsCanonical;
    pEntry->i64Size = status.i64Size;
    if (!pEntry->bTimeGiven) {
        pEntry->i64Modified = status.i64Modified;
        pEntry->i32Nanoseconds = status.i32Nanoseconds;
    }
    return true;
}
