// Turns the top-level files and directories into the ordered list of
// (image path, source path) pairs, refusing any two items that would land on
// one name in the image.
#include "kq_fatfs.h"

#include <QDateTime>
#include <QVector>
#include <algorithm>

#include "kq_fatnames.h"
#include "kq_sourcefile.h"

namespace {

// addFiles' result for a path that does not exist.
constexpr int MISSING_PATH = 2;
constexpr quint64 FAT_FILE_SIZE_LIMIT = 0xFFFFFFFFu;
// Files that report 0 bytes (procfs, sysfs) are read whole into memory; one
// that gives more than this is not such a file.
constexpr qint64 REPORTED_EMPTY_LIMIT = 64 * 1024 * 1024;
constexpr int REPORTED_EMPTY_PIECE = 65536;

// Size of the output file when the current addFiles began. A source file of
// another size cannot be the output file, which spares resolving its
// canonical path (a system call per path segment).
qint64 g_i64OutputSize = -1;

// The directory's entries in QDir's order for QDir::DirsFirst | QDir::Time:
// subdirectories first, each group newest first, equal times by name. The
// directory is listed once and each entry examined once; QDir's own sort
// takes both times again at every comparison, converting each to local time.
//
// With a source date epoch (not -1) the times compared are the UTC times
// clamped to it, so the order depends neither on the time zone nor on when
// files newer than the epoch (a fresh checkout) were touched: those sort by
// name.
//
// *pqsUndecodable: an entry left out because its name cannot be read in the
// system's encoding. *pbListed: false when the directory could not be listed.
QVector<KQ_SourceEntry> sortedListing(const QString &qsPath, qint64 i64SourceDateEpoch, QString *pqsUndecodable,
                                      bool *pbListed = nullptr)
{
    const bool bClamped = i64SourceDateEpoch >= 0;
    QVector<KQ_SourceEntry> entries;
    const bool bListed = kq_listSourceDirectory(qsPath, bClamped, &entries, pqsUndecodable);
    if (pbListed)
        *pbListed = bListed;
    if (bClamped) {
        for (KQ_SourceEntry &entry : entries)
            entry.i64SortTime = std::min(entry.i64SortTime, i64SourceDateEpoch * 1000);
    }
    std::sort(entries.begin(), entries.end(), [](const KQ_SourceEntry &a, const KQ_SourceEntry &b) {
        if (a.bDirectory != b.bDirectory)
            return a.bDirectory;
        if (a.i64SortTime != b.i64SortTime)
            return a.i64SortTime > b.i64SortTime;
        return a.qsName.compare(b.qsName) < 0;
    });
    return entries;
}

// The path of an entry of a directory whose path is clean: what QDir's
// listing would give as the entry's file path.
QString childPath(const QString &qsDirectory, const QString &qsName)
{
    if (qsDirectory.endsWith(QLatin1Char('/')))
        return qsDirectory + qsName;
    return qsDirectory + QLatin1Char('/') + qsName;
}

}  // namespace

QVector<KQ_SourceEntry> kq_fatfs::listing(const QString &qsPath, qint64 i64SourceDateEpoch, QString *pqsUndecodable)
{
    QString qsUndecodable;
    const QVector<KQ_SourceEntry> entries = sortedListing(qsPath, i64SourceDateEpoch, &qsUndecodable);
    if (pqsUndecodable)
        *pqsUndecodable = qsUndecodable;
    return entries;
}

void kq_fatfs::startCollecting()
{
    qsLastError.clear();
    entries.clear();
    entryStates.clear();
    addedPaths.clear();
    qslWarnings.clear();
    qsWarnedNames.clear();
    qslAncestors.clear();
    qsLastClaimedParent.clear();
    qhReadWhole.clear();
    g_i64OutputSize = qsOutputCanonical.isEmpty() ? -1 : QFileInfo(qsOutputCanonical).size();
}

int kq_fatfs::addFiles(const QStringList &qslPaths, KQ_FileItems &fileItems)
{
    startCollecting();
    int i32Result = 0;
    for (const QString &qsPath : qslPaths) {
        const QFileInfo info(qsPath);
        if (!info.exists()) {
            qsLastError = tr("ERROR: The file \"%1\" does not exist.").arg(qsPath);
            i32Result = MISSING_PATH;
        } else if (info.isFile()) {
            if (!isOutputFile(info.absoluteFilePath(), info.size()))
                i32Result = addFile(info.fileName(), info.absoluteFilePath(), info.size());
        } else if (info.isDir()) {
            const QString qsDir = QDir::cleanPath(info.absoluteFilePath());
            i32Result = addDirectory(QFileInfo(qsDir).fileName(), qsDir);
        } else {
            // Named, so not to be left out quietly as the walk of a folder
            // leaves such entries out.
            qsLastError = tr("ERROR: \"%1\" is neither a file nor a folder (a pipe, a device or a socket); it "
                             "cannot be copied into the image.")
                              .arg(qsPath);
            i32Result = FR_DENIED;
        }
        if (i32Result != 0)
            return i32Result;
    }
    fileItems = entries;
    return 0;
}

int kq_fatfs::addListedFiles(const QString &qsDirectory, const QVector<KQ_SourceEntry> &listed,
                             KQ_FileItems &fileItems)
{
    startCollecting();
    // The listing examined every entry: only the directory's own canonical
    // path is resolved, and each entry's follows from it unless it is a link.
    const QFileInfo directory(qsDirectory);
    const QString qsAbsolute = directory.absoluteFilePath();
    const QString qsCanonical = directory.canonicalFilePath();
    for (const KQ_SourceEntry &entry : listed) {
        const QString qsPath = QDir::cleanPath(childPath(qsAbsolute, entry.qsName));
        int i32Result = 0;
        if (entry.bFile) {
            if (!isOutputFile(qsPath, entry.i64Size))
                i32Result = addFile(entry.qsName, qsPath, entry.i64Size, &entry);
        } else if (entry.bBrokenLink) {
            brokenLinkWarning(qsPath);
        } else if (entry.bDirectory) {
            const QString qsChildCanonical =
                entry.bSymLink || qsCanonical.isEmpty() ? QString() : childPath(qsCanonical, entry.qsName);
            i32Result = addDirectory(entry.qsName, qsPath, qsChildCanonical);
        }
        if (i32Result != 0)
            return i32Result;
    }
    fileItems = entries;
    return 0;
}

int kq_fatfs::addDirectory(const QString &qsName, const QString &qsPath, const QString &qsKnownCanonical)
{
    // A directory link back to one of the directories being walked would make
    // the tree endless.
    const QString qsCanonical =
        qsKnownCanonical.isEmpty() ? QFileInfo(qsPath).canonicalFilePath() : qsKnownCanonical;
    if (qslAncestors.contains(qsCanonical)) {
        qsLastError = tr("ERROR: The directory \"%1\" links back to \"%2\", which contains it; "
                         "the tree would never end.")
                          .arg(qsPath, qsCanonical);
        return FR_DENIED;
    }
    qslAncestors.append(qsCanonical);
    const int i32Before = entries.size();
    QString qsUndecodable;
    bool bListed = false;
    const QVector<KQ_SourceEntry> list = sortedListing(qsPath, i64SourceDateEpoch, &qsUndecodable, &bListed);
    if (!qsUndecodable.isEmpty()) {
        qslAncestors.removeLast();
        qsLastError = undecodableText(qsPath, qsUndecodable);
        return FR_INVALID_NAME;
    }
    // A directory that cannot be opened (no permission, a path longer than
    // the system takes) lists nothing; copying it as an empty directory would
    // lose its contents without a word.
    if (!bListed || (list.isEmpty() && !QDir(qsPath).isReadable())) {
        qslAncestors.removeLast();
        qsLastError = tr("ERROR: The directory \"%1\" cannot be read.").arg(qsPath);
        return FR_DENIED;
    }
    int i32Result = 0;
    for (const KQ_SourceEntry &entry : list) {
        const QString qsEntryPath = childPath(qsPath, entry.qsName);
        if (entry.bDirectory) {
            // Below a canonical path, a subdirectory that is not a link (nor
            // a junction) has its own name appended: no need to resolve every
            // segment again.
            QString qsChildCanonical;
            if (!entry.bSymLink && !qsCanonical.isEmpty())
                qsChildCanonical = childPath(qsCanonical, entry.qsName);
            i32Result = addDirectory(qsName + QLatin1Char('/') + entry.qsName, qsEntryPath, qsChildCanonical);
        } else if (entry.bFile && !isOutputFile(qsEntryPath, entry.i64Size)) {
            // qsName is this directory's path below the top directory's
            // parent, so this is the top directory's name and the file's
            // path relative to it, without working the relative path out.
            i32Result = addFile(qsName + QLatin1Char('/') + entry.qsName, qsEntryPath, entry.i64Size, &entry);
        } else if (entry.bBrokenLink) {
            brokenLinkWarning(qsEntryPath);
        } else if (!entry.bFile && !entry.bSymLink && !QFileInfo::exists(qsEntryPath)) {
            // Listed, but the system cannot even tell what it is (its path is
            // longer than the system takes): skipping it would lose it
            // silently.
            qsLastError = tr("ERROR: The directory \"%1\" cannot be read.").arg(qsEntryPath);
            i32Result = FR_DENIED;
        }
        if (i32Result != 0)
            break;
    }
    qslAncestors.removeLast();
    // A directory that gives no item of its own contents (it is empty, or held
    // only the output file) is an item itself, so that it exists in the image.
    if (i32Result == 0 && entries.size() == i32Before)
        i32Result = addEntry(qsName, qsPath, true);
    return i32Result;
}

void kq_fatfs::brokenLinkWarning(const QString &qsPath)
{
    qslWarnings.append(brokenLinkText(qsPath));
}

QString kq_fatfs::brokenLinkText(const QString &qsPath)
{
    return tr("WARNING: The link \"%1\" leads nowhere or in a loop; it is left out of the image.").arg(qsPath);
}

bool kq_fatfs::readReportedEmpty(const QString &qsSource, qint64 *pi64Size)
{
    // An empty file reads as nothing at once. A file that does not open is
    // left to the copy, which says why.
    KQ_SourceFile file;
    if (!file.openSource(qsSource) || file.size() != 0)
        return true;
    QByteArray content;
    for (;;) {
        const int i32Have = content.size();
        content.resize(i32Have + REPORTED_EMPTY_PIECE);
        const qint64 n = file.read(content.data() + i32Have, REPORTED_EMPTY_PIECE);
        if (n < 0) {
            qsLastError = tr("ERROR: The file \"%1\" reports 0 bytes and cannot be read to its end: %2")
                              .arg(qsSource, file.errorString());
            return false;
        }
        content.resize(i32Have + static_cast<int>(n));
        if (n == 0)
            break;
        if (content.size() > REPORTED_EMPTY_LIMIT) {
            qsLastError = tr("ERROR: The file \"%1\" reports 0 bytes but gives more than %2 bytes when read; it "
                             "cannot be copied into the image.")
                              .arg(qsSource)
                              .arg(REPORTED_EMPTY_LIMIT);
            return false;
        }
    }
    if (!content.isEmpty()) {
        *pi64Size = content.size();
        qhReadWhole.insert(qsSource, content);
    }
    return true;
}

QString kq_fatfs::undecodableText(const QString &qsDirectory, const QString &qsEscapedName)
{
    const QString qsSeparator = qsDirectory.endsWith(QLatin1Char('/')) ? QString() : QStringLiteral("/");
    return tr("ERROR: The name of \"%1\" cannot be read in the system's encoding; it cannot be copied into "
              "the image.")
        .arg(qsDirectory + qsSeparator + qsEscapedName);
}

bool kq_fatfs::isOutputFile(const QString &qsPath, qint64 i64Size)
{
    if (qsOutputCanonical.isEmpty() || i64Size != g_i64OutputSize ||
        QFileInfo(qsPath).canonicalFilePath() != qsOutputCanonical)
        return false;
    qslWarnings.append(tr("WARNING: The output file \"%1\" is inside the source files; "
                          "it is left out of the image.")
                           .arg(qsPath));
    return true;
}

int kq_fatfs::addFile(const QString &qsName, const QString &qsSource, qint64 i64Size,
                      const KQ_SourceEntry *pListed)
{
    // The size field of a FAT directory entry is 32 bits wide; a larger file
    // would only be found out after gigabytes of copying.
    // exFAT sizes are 64 bits wide.
    if (static_cast<quint64>(i64Size) > FAT_FILE_SIZE_LIMIT && qsFatType != QLatin1String("EXFAT")) {
        qsLastError = tr("ERROR: The file \"%1\" is %2 bytes; a file in a FAT image holds at most %3 bytes "
                         "(4 GiB - 1).")
                          .arg(qsSource)
                          .arg(i64Size)
                          .arg(FAT_FILE_SIZE_LIMIT) +
                      QLatin1Char('\n') +
                      tr("\"%1\" makes an exFAT image, which holds files of any size.")
                          .arg(QStringLiteral("--type exFAT"));
        return FR_TOO_BIG;
    }
    if (i64Size == 0 && !readReportedEmpty(qsSource, &i64Size))
        return FR_RAM_FILE;
    const int i32Result = addEntry(qsName, qsSource, false);
    if (i32Result == 0)
        entryStates.append(pListed && pListed->bExamined
                               ? ListedState{i64Size, pListed->i64Modified, pListed->i32Nanoseconds, true}
                               : ListedState{i64Size, 0, 0, false});
    return i32Result;
}

int kq_fatfs::addEntry(const QString &qsName, const QString &qsSource, bool bDirectory)
{
    qsLastError.clear();
    const QString qsImage = QLatin1Char('/') + qsName;
    int i32Result = checkName(qsImage, qsSource);
    if (i32Result == 0)
        i32Result = claimParents(qsImage, qsSource);
    if (i32Result != 0)
        return i32Result;
    const QString qsKey = kq_fatNameKey(qsImage);
    const auto it = addedPaths.constFind(qsKey);
    // A directory item may stand where other items already implied exactly
    // that directory; anything else on a taken name is a duplicate.
    if (it != addedPaths.constEnd() &&
        !(bDirectory && it->bImplied && it->qsImagePath == qsImage))
        return refuseClash(*it, qsImage, qsSource, bDirectory);
    addedPaths.insert(qsKey, Claim{qsImage, qsSource, bDirectory, false});
    entries.append(KQ_FileItem(qsImage, qsSource));
    if (bDirectory)
        entryStates.append(ListedState{-1, 0, 0, false});
    if (reporting())
        emitLine(tr("add %1").arg(qsImage));
    return 0;
}

int kq_fatfs::checkName(const QString &qsImagePath, const QString &qsSource)
{
    int i32Bad = kq_engineTextRefusal(qsImagePath);
    for (int i32Start = 1; i32Bad < 0 && i32Start <= qsImagePath.size();) {
        int i32End = qsImagePath.indexOf(QLatin1Char('/'), i32Start);
        if (i32End < 0)
            i32End = qsImagePath.size();
        const FatTextCheck check = kq_checkName(qsImagePath, i32Start, i32End - i32Start);
        if (check.reason == FAT_TEXT_SEPARATOR || check.reason == FAT_TEXT_FORBIDDEN)
            i32Bad = i32Start + static_cast<int>(check.at);
        i32Start = i32End + 1;
    }
    if (i32Bad >= 0) {
        qsLastError = tr("ERROR: The name of \"%1\" cannot be stored in the image: %2.")
                          .arg(qsSource, unstorableText(qsImagePath, i32Bad));
        return FR_INVALID_NAME;
    }
    // FAT names do not end in dots or spaces: every reader drops them. Each
    // segment that loses some is named once.
    for (int i32End = qsImagePath.size(); i32End > 0; i32End = qsImagePath.lastIndexOf(QLatin1Char('/'), i32End - 1)) {
        const int i32Start = qsImagePath.lastIndexOf(QLatin1Char('/'), i32End - 1) + 1;
        int i32Kept = i32End;
        while (i32Kept > i32Start &&
               (qsImagePath.at(i32Kept - 1) == QLatin1Char('.') || qsImagePath.at(i32Kept - 1) == QLatin1Char(' ')))
            --i32Kept;
        if (i32Kept == i32End)
            continue;
        const QString qsGiven = qsImagePath.left(i32End);
        if (i32Kept == i32Start) {
            qsLastError = tr("ERROR: The name of \"%1\" cannot be stored in the image: it is made of dots and "
                             "spaces only, which FAT names drop at their end.")
                              .arg(qsSource);
            return FR_INVALID_NAME;
        }
        if (qsWarnedNames.contains(qsGiven))
            continue;
        qsWarnedNames.insert(qsGiven);
        qslWarnings.append(tr("WARNING: \"%1\" is stored as \"%2\": FAT names cannot end in dots or spaces.")
                               .arg(qsGiven, qsImagePath.left(i32Kept)));
    }
    return 0;
}

int kq_fatfs::refuseClash(const Claim &claim, const QString &qsImagePath, const QString &qsSource, bool bDirectory)
{
    qsLastError = tr("ERROR: The %0 \"%1\" has been added, please check all added files.")
                      .arg(bDirectory ? QStringLiteral("dir") : QStringLiteral("file"), qsImagePath);
    QString qsWhy;
    if (claim.qsImagePath == qsImagePath)
        qsWhy = tr("both would be \"%1\" in the image").arg(qsImagePath);
    else if (claim.qsImagePath.compare(qsImagePath, Qt::CaseInsensitive) == 0)
        qsWhy = tr("FAT names do not tell letter case apart");
    else
        qsWhy = tr("FAT names do not tell letter case apart and drop trailing dots and spaces");
    qsLastError += QLatin1Char('\n') +
                   tr("\"%1\" and \"%2\" cannot both be copied: %3.").arg(claim.qsSource, qsSource, qsWhy);
    return FR_EXIST;
}

int kq_fatfs::claimParents(const QString &qsImagePath, const QString &qsSource)
{
    // Items come directory by directory: the parents of the item before, when
    // they are this item's too, are claimed as directories already, and only
    // that item itself (no parent of this one) was claimed since.
    const int i32ParentEnd = qsImagePath.lastIndexOf(QLatin1Char('/'));
    if (i32ParentEnd > 0 && i32ParentEnd == qsLastClaimedParent.size() &&
        qsImagePath.startsWith(qsLastClaimedParent))
        return 0;
    // Each segment has its own key, so a parent's key is the path key up to
    // the same separator. The source path ends in the same segments as the
    // image path, so a parent's source is as many segments up.
    const QString qsPathKey = kq_fatNameKey(qsImagePath);
    const int i32Segments = qsImagePath.count(QLatin1Char('/'));
    int i32KeySlash = 0;
    int i32Depth = 1;
    for (int i = qsImagePath.indexOf(QLatin1Char('/'), 1); i > 0;
         i = qsImagePath.indexOf(QLatin1Char('/'), i + 1), ++i32Depth) {
        i32KeySlash = qsPathKey.indexOf(QLatin1Char('/'), i32KeySlash + 1);
        const QString qsParent = qsImagePath.left(i);
        const QString qsKey = qsPathKey.left(i32KeySlash);
        const auto it = addedPaths.constFind(qsKey);
        if (it != addedPaths.constEnd() && it->bDirectory && it->qsImagePath == qsParent)
            continue;
        QString qsParentSource = qsSource;
        for (int k = i32Depth; k < i32Segments; ++k)
            qsParentSource.truncate(qsParentSource.lastIndexOf(QLatin1Char('/')));
        if (it != addedPaths.constEnd())
            return refuseClash(*it, qsParent, qsParentSource, true);
        addedPaths.insert(qsKey, Claim{qsParent, qsParentSource, true, true});
    }
    qsLastClaimedParent = qsImagePath.left(qMax(0, i32ParentEnd));
    return 0;
}
