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

struct ListedEntry {
    QFileInfo info;
    qint64 i64Size;
};

// addFiles' result for a path that does not exist.
constexpr int MISSING_PATH = 2;
constexpr quint64 FAT_FILE_SIZE_LIMIT = 0xFFFFFFFFu;

// Size of the output file when the current addFiles began. A source file of
// another size cannot be the output file, which spares resolving its
// canonical path (a system call per path segment).
qint64 g_i64OutputSize = -1;

// The directory's entries in QDir's order for QDir::DirsFirst | QDir::Time:
// subdirectories first, each group newest first, equal times by name. Each
// entry's time is taken once here; QDir's own sort takes both times again at
// every comparison, converting each to local time. The sizes come with the
// times.
//
// With a source date epoch (not -1) the times compared are the UTC times
// clamped to it, so the order depends neither on the time zone nor on when
// files newer than the epoch (a fresh checkout) were touched: those sort by
// name.
//
// *pqsUndecodable: an entry the listing had to leave out because its name
// cannot be read in the system's encoding (see KQ_SourceDirectory).
QVector<ListedEntry> sortedListing(const QString &qsPath, qint64 i64SourceDateEpoch, QString *pqsUndecodable)
{
    struct Item {
        ListedEntry entry;
        bool bDirectory;
        qint64 i64Time;  // local wall-clock time read as UTC, as QDir compares it
        QString qsName;
    };
    const QFileInfoList list =
        QDir(qsPath).entryInfoList(QDir::Dirs | QDir::Files | QDir::NoDotAndDotDot, QDir::Unsorted);
    const bool bClamped = i64SourceDateEpoch >= 0;
    const KQ_SourceDirectory directory(qsPath, bClamped);
    *pqsUndecodable = directory.undecodableName();
    QVector<Item> items;
    items.reserve(list.size());
    for (const QFileInfo &info : list) {
        Item item{{info, 0}, info.isDir(), 0, info.fileName()};
        directory.examine(info, &item.i64Time, &item.entry.i64Size);
        if (bClamped)
            item.i64Time = std::min(item.i64Time, i64SourceDateEpoch * 1000);
        items.append(item);
    }
    std::sort(items.begin(), items.end(), [](const Item &a, const Item &b) {
        if (a.bDirectory != b.bDirectory)
            return a.bDirectory;
        if (a.i64Time != b.i64Time)
            return a.i64Time > b.i64Time;
        return a.qsName.compare(b.qsName) < 0;
    });
    QVector<ListedEntry> sorted;
    sorted.reserve(items.size());
    for (const Item &item : items)
        sorted.append(item.entry);
    return sorted;
}

}  // namespace

QFileInfoList kq_fatfs::listing(const QString &qsPath, qint64 i64SourceDateEpoch, QString *pqsUndecodable)
{
    QString qsUndecodable;
    QFileInfoList list;
    for (const ListedEntry &entry : sortedListing(qsPath, i64SourceDateEpoch, &qsUndecodable))
        list.append(entry.info);
    if (pqsUndecodable)
        *pqsUndecodable = qsUndecodable;
    return list;
}

int kq_fatfs::addFiles(const QStringList &qslPaths, KQ_FileItems &fileItems)
{
    qsLastError.clear();
    entries.clear();
    addedPaths.clear();
    directorySources.clear();
    qslWarnings.clear();
    qsWarnedNames.clear();
    qslAncestors.clear();
    g_i64OutputSize = qsOutputCanonical.isEmpty() ? -1 : QFileInfo(qsOutputCanonical).size();
    int i32Result = 0;
    for (const QString &qsPath : qslPaths) {
        const QFileInfo info(qsPath);
        if (!info.exists()) {
            qsLastError = tr("ERROR: The file \"%1\" does not exist.").arg(qsPath);
            i32Result = MISSING_PATH;
        } else if (info.isFile()) {
            if (!isOutputFile(info, info.size()))
                i32Result = addFile(info.fileName(), info.absoluteFilePath(), info.size());
        } else if (info.isDir()) {
            const QString qsDir = QDir::cleanPath(info.absoluteFilePath());
            topDir = QDir(qsDir);
            i32Result = addDirectory(QFileInfo(qsDir).fileName(), qsDir);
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
    const QVector<ListedEntry> list = sortedListing(qsPath, i64SourceDateEpoch, &qsUndecodable);
    if (!qsUndecodable.isEmpty()) {
        qslAncestors.removeLast();
        qsLastError = undecodableText(qsPath, qsUndecodable);
        return FR_INVALID_NAME;
    }
    // An empty listing is also what a directory gives that cannot be opened
    // (no permission, a path longer than the system takes); copying it as an
    // empty directory would lose its contents without a word.
    if (list.isEmpty() && !QDir(qsPath).isReadable()) {
        qslAncestors.removeLast();
        qsLastError = tr("ERROR: The directory \"%1\" cannot be read.").arg(qsPath);
        return FR_DENIED;
    }
    int i32Result = 0;
    for (const ListedEntry &entry : list) {
        const QFileInfo &info = entry.info;
        if (info.isDir()) {
            // Below a canonical path, a subdirectory that is not a link (nor
            // a junction) has its own name appended: no need to resolve every
            // segment again.
            QString qsChildCanonical;
            if (!info.isSymLink() && !info.isJunction() && !qsCanonical.isEmpty())
                qsChildCanonical = (qsCanonical.endsWith(QLatin1Char('/')) ? qsCanonical
                                                                          : qsCanonical + QLatin1Char('/')) +
                                   info.fileName();
            i32Result = addDirectory(qsName + QLatin1Char('/') + info.fileName(),
                                     qsPath + QLatin1Char('/') + info.fileName(), qsChildCanonical);
        } else if (info.isFile() && !isOutputFile(info, entry.i64Size)) {
            // qsName is this directory's path below the top directory's
            // parent, so this is the top directory's name and the file's
            // path relative to it, without working the relative path out.
            i32Result = addFile(qsName + QLatin1Char('/') + info.fileName(), info.absoluteFilePath(), entry.i64Size);
        } else if (!info.isSymLink() && !QFileInfo::exists(info.absoluteFilePath())) {
            // Listed, but the system cannot even tell what it is (its path is
            // longer than the system takes): skipping it would lose it
            // silently. The listing's cached answer is not asked here.
            qsLastError = tr("ERROR: The directory \"%1\" cannot be read.").arg(info.absoluteFilePath());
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

QString kq_fatfs::undecodableText(const QString &qsDirectory, const QString &qsEscapedName)
{
    const QString qsSeparator = qsDirectory.endsWith(QLatin1Char('/')) ? QString() : QStringLiteral("/");
    return tr("ERROR: The name of \"%1\" cannot be read in the system's encoding; it cannot be copied into "
              "the image.")
        .arg(qsDirectory + qsSeparator + qsEscapedName);
}

bool kq_fatfs::isOutputFile(const QFileInfo &info, qint64 i64Size)
{
    if (qsOutputCanonical.isEmpty() || i64Size != g_i64OutputSize ||
        info.canonicalFilePath() != qsOutputCanonical)
        return false;
    qslWarnings.append(tr("WARNING: The output file \"%1\" is inside the source files; "
                          "it is left out of the image.")
                           .arg(info.absoluteFilePath()));
    return true;
}

int kq_fatfs::addFile(const QString &qsName, const QString &qsSource, qint64 i64Size)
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
    return addEntry(qsName, qsSource, false);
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
        directorySources.insert(qsSource);
    if (reporting())
        emitLine(tr("add %1").arg(qsImage));
    return 0;
}

int kq_fatfs::checkName(const QString &qsImagePath, const QString &qsSource)
{
    QByteArray unused;
    int i32Bad = kq_toEngineText(qsImagePath, &unused);
    for (int i = 0; i32Bad < 0 && i < qsImagePath.size(); ++i) {
        const ushort unit = qsImagePath.at(i).unicode();
        if (unit == '\\' || kq_isRefusedInName(unit))
            i32Bad = i;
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
    return 0;
}
