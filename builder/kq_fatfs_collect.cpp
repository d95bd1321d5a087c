// Turns the top-level files and directories into the item tree, in the order
// they are copied, refusing any two items that would land on one name in the
// image.
#include "kq_fatfs_collect.h"

#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <algorithm>

#include "fat.h"
#include "kq_archivesource.h"
#include "kq_fatnames.h"
#include "kq_manifest.h"
#include "kq_sourcefile.h"

namespace {

// addFiles' result for a path that does not exist.
constexpr int MISSING_PATH = 2;
constexpr quint64 FAT_FILE_SIZE_LIMIT = 0xFFFFFFFFu;
// Files that report 0 bytes (procfs, sysfs) are read whole into memory; one
// that gives more than this is not such a file.
constexpr qint64 REPORTED_EMPTY_LIMIT = 64 * 1024 * 1024;
constexpr int REPORTED_EMPTY_PIECE = 65536;

// The path of an entry of a directory whose path is clean: what QDir's
// listing would give as the entry's file path.
QString childPath(const QString &qsDirectory, const QString &qsName)
{
    if (qsDirectory.endsWith(QLatin1Char('/')))
        return qsDirectory + qsName;
    return qsDirectory + QLatin1Char('/') + qsName;
}

// The time a listing of a folder sorts an entry modified at this instant by
// (see KQ_SourceEntry::i64SortTime), clamped to the source date epoch where
// one is set: a tree of an archive is put in the order of the same tree as
// a folder.
qint64 sortTime(qint64 i64Seconds, qint32 i32Nanoseconds, qint64 i64SourceDateEpoch)
{
    const qint64 i64Ms = i64Seconds * 1000 + i32Nanoseconds / 1000000;
    if (i64SourceDateEpoch >= 0)
        return std::min(i64Ms, i64SourceDateEpoch * 1000);
    const QDateTime local = QDateTime::fromMSecsSinceEpoch(i64Ms, Qt::LocalTime);
    return QDateTime(local.date(), local.time(), Qt::UTC).toMSecsSinceEpoch();
}

// The order of a folder's listing: subdirectories first, each group newest
// first, equal times by name.
template <typename Entry>
bool listedBefore(const Entry &a, const Entry &b)
{
    if (a.bDirectory != b.bDirectory)
        return a.bDirectory;
    if (a.i64SortTime != b.i64SortTime)
        return a.i64SortTime > b.i64SortTime;
    return a.qsName.compare(b.qsName) < 0;
}

// The record a described item (an archive's member, a manifest's entry)
// starts from: the default attributes of its kind with those it names.
KQ_Collector::Entry describedItem(KQ_ItemKind kind, const QString &qsShown, bool bTimeGiven, qint64 i64Modified,
                                  qint32 i32Nanoseconds, bool bAttributesGiven, quint8 u8Attributes)
{
    KQ_Collector::Entry entry;
    KQ_Item &item = entry.item;
    item.kind = kind;
    item.u8Attributes = kind == KQ_ItemKind::Directory ? ATTR_DIRECTORY : ATTR_ARCHIVE;
    if (bAttributesGiven)
        item.u8Attributes |= u8Attributes;
    entry.source.qsPath = qsShown;
    item.bDescribed = true;
    item.bExamined = bTimeGiven;
    item.i64Modified = bTimeGiven ? i64Modified : 0;
    item.i32Nanoseconds = bTimeGiven ? i32Nanoseconds : 0;
    return entry;
}

}  // namespace

// One entry of an archive's tree as a listing of a folder would give it.
struct KQ_Collector::ArchiveNode {
    int i32Member = -1;  // -1: the root
    QString qsName;
    bool bDirectory = true;
    bool bTimed = false;  // the member has a time of its own
    uint8_t u8Hidden = 0;  // ATTR_HIDDEN for a name kept by --include-hidden
    qint64 i64SortTime = 0;
    QVector<int> children;  // in the order of a listing
};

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
QVector<KQ_SourceEntry> KQ_Collector::sortedListing(const QString &qsPath, qint64 i64SourceDateEpoch,
                                                    QString *pqsUndecodable, bool *pbListed, bool bIncludeHidden)
{
    const bool bClamped = i64SourceDateEpoch >= 0;
    QVector<KQ_SourceEntry> entries;
    const bool bListed = kq_listSourceDirectory(qsPath, bClamped, &entries, pqsUndecodable, bIncludeHidden);
    if (pbListed)
        *pbListed = bListed;
    if (bClamped) {
        for (KQ_SourceEntry &entry : entries)
            entry.i64SortTime = std::min(entry.i64SortTime, i64SourceDateEpoch * 1000);
    }
    std::sort(entries.begin(), entries.end(), listedBefore<KQ_SourceEntry>);
    return entries;
}

void KQ_Collector::start(const QString &qsOutput)
{
    log.qsLastError.clear();
    tree = KQ_Items();
    index = NameIndex();
    frames.clear();
    qslWarnings.clear();
    qsWarnedNames.clear();
    qslAncestors.clear();
    qsOutputCanonical = qsOutput;
    i64OutputSize = qsOutputCanonical.isEmpty() ? -1 : QFileInfo(qsOutputCanonical).size();
}

int KQ_Collector::finish(int i32Result, KQ_Items *pItems)
{
    if (i32Result == 0) {
        // A rule that matches nothing is most likely mistyped.
        qslUnmatchedRules.clear();
        for (const KQ_AttributeRule &rule : kq_applyAttributeRules(settings.attributeRules, tree)) {
            qslUnmatchedRules.append(rule.qsText);
            if (settings.i32Partition < 0)
                qslWarnings.append(tr("WARNING: The attribute rule \"%1\" matches nothing in the image.").arg(rule.qsText));
        }
        *pItems = std::move(tree);
    }
    tree = KQ_Items();
    index = NameIndex();
    frames.clear();
    return i32Result;
}

bool KQ_Collector::takesAsArchive(const QString &qsPath, bool bArchivesAsFiles)
{
    if (bArchivesAsFiles)
        return false;
    return qsPath == QLatin1String("-") || kq_isArchive(qsPath);
}

int KQ_Collector::addFiles(const QStringList &qslPaths, const QString &qsOutput, KQ_Items *pItems)
{
    start(qsOutput);
    int i32Result = 0;
    for (const QString &qsPath : qslPaths) {
        const QFileInfo info(qsPath);
        if (takesAsArchive(qsPath, settings.bArchivesAsFiles)) {
            i32Result = addArchive(qsPath);
        } else if (!info.exists()) {
            log.qsLastError = tr("ERROR: The file \"%1\" does not exist.").arg(qsPath);
            i32Result = MISSING_PATH;
        } else if (info.isFile()) {
            if (!isOutputFile(info.absoluteFilePath(), info.size()))
                i32Result = addFile(info.fileName(), info.absoluteFilePath(), info.size(), nullptr,
                                    hiddenAttributes(info.absoluteFilePath()));
        } else if (info.isDir()) {
            const QString qsDir = QDir::cleanPath(info.absoluteFilePath());
            i32Result = addDirectory(QFileInfo(qsDir).fileName(), qsDir, QString(), hiddenAttributes(qsDir));
        } else {
            // Named, so not to be left out quietly as the walk of a folder
            // leaves such entries out.
            log.qsLastError = tr("ERROR: \"%1\" is neither a file nor a folder (a pipe, a device or a socket); it "
                                 "cannot be copied into the image.")
                                  .arg(qsPath);
            i32Result = FR_DENIED;
        }
        if (i32Result != 0)
            break;
    }
    return finish(i32Result, pItems);
}

int KQ_Collector::addListedFiles(const QString &qsDirectory, const QVector<KQ_SourceEntry> &listed,
                                 const QString &qsOutput, KQ_Items *pItems)
{
    start(qsOutput);
    // The listing examined every entry: only the directory's own canonical
    // path is resolved, and each entry's follows from it unless it is a link.
    const QFileInfo directory(qsDirectory);
    const QString qsAbsolute = directory.absoluteFilePath();
    const QString qsCanonical = directory.canonicalFilePath();
    int i32Result = 0;
    for (const KQ_SourceEntry &entry : listed) {
        const QString qsPath = QDir::cleanPath(childPath(qsAbsolute, entry.qsName));
        if (entry.bFile) {
            if (!isOutputFile(qsPath, entry.i64Size))
                i32Result = addFile(entry.qsName, qsPath, entry.i64Size, &entry, hiddenAttributes(entry));
        } else if (entry.bBrokenLink) {
            brokenLinkWarning(qsPath);
        } else if (entry.bDirectory) {
            const QString qsChildCanonical =
                entry.bSymLink || qsCanonical.isEmpty() ? QString() : childPath(qsCanonical, entry.qsName);
            i32Result = addDirectory(entry.qsName, qsPath, qsChildCanonical, hiddenAttributes(entry));
        }
        if (i32Result != 0)
            break;
    }
    return finish(i32Result, pItems);
}

int KQ_Collector::addArchive(const QString &qsPath)
{
    auto source = std::make_shared<KQ_ArchiveSource>();
    if (!source->open(qsPath)) {
        log.qsLastError = source->errorText();
        return FR_DENIED;
    }
    qslWarnings += source->warningTexts();
    archive = source;
    qsArchiveShown = qsPath == QLatin1String("-") ? tr("standard input") : qsPath;
    // The members as a folder's tree: each directory's entries in the order
    // its listing would give them. Hidden entries are left out, as the walk
    // of a folder leaves them out, and so is everything below them, unless
    // hidden entries are kept: then they are hidden in the image too.
    const QVector<KQ_ArchiveMember> &members = source->members();
    QVector<ArchiveNode> nodes(1);
    QHash<QString, int> byPath;  // "a/b" to its node
    for (int i = 0; i < members.size(); ++i) {
        const KQ_ArchiveMember &member = members.at(i);
        const QString &qsName = member.qslPath.constLast();
        const bool bDotName = qsName.startsWith(QLatin1Char('.'));
        if (bDotName && !settings.bIncludeHidden)
            continue;
        const int i32Parent =
            member.qslPath.size() == 1 ? 0 : byPath.value(member.qslPath.mid(0, member.qslPath.size() - 1).join(QLatin1Char('/')), -1);
        if (i32Parent < 0)
            continue;
        ArchiveNode node;
        node.i32Member = i;
        node.qsName = qsName;
        node.bDirectory = member.kind == KQ_ItemKind::Directory;
        node.bTimed = member.bTimeGiven;
        node.u8Hidden = bDotName ? ATTR_HIDDEN : 0;
        if (member.bTimeGiven)
            node.i64SortTime = sortTime(member.i64Modified, member.i32Nanoseconds, settings.i64SourceDateEpoch);
        if (node.bDirectory)
            byPath.insert(member.qslPath.join(QLatin1Char('/')), nodes.size());
        nodes[i32Parent].children.append(nodes.size());
        nodes.append(node);
    }
    // A directory with no time of its own (one the members only imply) sorts
    // by the newest entry below it. Children come after their parents.
    for (int i = nodes.size() - 1; i > 0; --i) {
        ArchiveNode &node = nodes[i];
        if (!node.bTimed) {
            for (int k : node.children)
                node.i64SortTime = std::max(node.i64SortTime, nodes.at(k).i64SortTime);
        }
        std::sort(node.children.begin(), node.children.end(),
                  [&nodes](int a, int b) { return listedBefore(nodes.at(a), nodes.at(b)); });
    }
    std::sort(nodes[0].children.begin(), nodes[0].children.end(),
              [&nodes](int a, int b) { return listedBefore(nodes.at(a), nodes.at(b)); });
    const int i32Result = addArchiveDirectory(nodes, 0);
    archive.reset();
    return i32Result;
}

int KQ_Collector::addArchiveDirectory(const QVector<ArchiveNode> &nodes, int i32Node)
{
    const ArchiveNode &node = nodes.at(i32Node);
    const QVector<KQ_ArchiveMember> &members = archive->members();
    Entry directory;
    const int i32Before = tree.size();
    if (node.i32Member >= 0) {
        const KQ_ArchiveMember &member = members.at(node.i32Member);
        const QString qsShown = qsArchiveShown + QLatin1Char(':') + member.qslPath.join(QLatin1Char('/'));
        directory = describedItem(KQ_ItemKind::Directory, qsShown, member.bTimeGiven, member.i64Modified,
                                  member.i32Nanoseconds, member.bAttributesGiven || node.u8Hidden != 0,
                                  static_cast<quint8>(member.u8Attributes | node.u8Hidden));
        const QString qsImage = imagePath(node.qsName);
        frames.append(Frame{qsImage, qsShown, qsImage.size() - node.qsName.size(), -1, 0, &directory});
    }
    int i32Result = 0;
    for (int k : node.children) {
        const ArchiveNode &child = nodes.at(k);
        if (child.bDirectory) {
            i32Result = addArchiveDirectory(nodes, k);
        } else {
            const KQ_ArchiveMember &member = members.at(child.i32Member);
            const QString qsShown = qsArchiveShown + QLatin1Char(':') + member.qslPath.join(QLatin1Char('/'));
            if (!sizeFits(qsShown, member.i64Size)) {
                i32Result = FR_TOO_BIG;
                break;
            }
            Entry item = describedItem(KQ_ItemKind::File, qsShown, member.bTimeGiven, member.i64Modified,
                                       member.i32Nanoseconds, member.bAttributesGiven || child.u8Hidden != 0,
                                       static_cast<quint8>(member.u8Attributes | child.u8Hidden));
            item.item.i64Size = member.i64Size;
            item.source.archive = archive;
            item.source.i32Member = child.i32Member;
            i32Result = addEntry(child.qsName, std::move(item));
        }
        if (i32Result != 0)
            break;
    }
    if (node.i32Member < 0)
        return i32Result;
    frames.removeLast();
    // An empty directory is an item of its own, as that of a folder is.
    if (i32Result == 0 && tree.size() == i32Before)
        i32Result = addEntry(node.qsName, directory);
    return i32Result;
}

int KQ_Collector::addManifest(const QString &qsManifest, const QString &qsSourceFolder, const QString &qsOutput,
                              KQ_Items *pItems)
{
    start(qsOutput);
    KQ_Manifest manifest;
    if (!manifest.read(qsManifest, qsSourceFolder)) {
        log.qsLastError = manifest.errorText();
        return finish(FR_NO_FILE, pItems);
    }
    const QString qsShownManifest = qsManifest == QLatin1String("-") ? tr("standard input") : qsManifest;
    const QVector<KQ_ManifestEntry> &entries = manifest.entries();
    // The records the directories are made from, by their paths ("a/b"):
    // frames point at them while their entries are collected.
    std::deque<Entry> directories;
    QHash<QString, const Entry *> directoryOf;
    int i32Result = 0;
    for (int i = 0; i < entries.size() && i32Result == 0; ++i) {
        const KQ_ManifestEntry &entry = entries.at(i);
        const QString qsKey = entry.qslPath.join(QLatin1Char('/'));
        const QString qsShown = qsShownManifest + QLatin1Char(':') + qsKey;
        // The entry goes into its directory, which the frames stand for.
        frames.clear();
        QString qsImage;
        for (int k = 0; k + 1 < entry.qslPath.size(); ++k) {
            qsImage += QLatin1Char('/') + entry.qslPath.at(k);
            const Entry *pDirectory = directoryOf.value(entry.qslPath.mid(0, k + 1).join(QLatin1Char('/')));
            frames.append(Frame{qsImage, pDirectory ? pDirectory->source.qsPath : qsImage,
                                qsImage.size() - entry.qslPath.at(k).size(), -1, 0, pDirectory});
        }
        const QString &qsName = entry.qslPath.constLast();
        if (entry.kind == KQ_ItemKind::Directory) {
            directories.push_back(describedItem(KQ_ItemKind::Directory, qsShown, entry.bTimeGiven, entry.i64Modified,
                                                entry.i32Nanoseconds, entry.bAttributesGiven, entry.u8Attributes));
            directoryOf.insert(qsKey, &directories.back());
            if (entry.bImplied)
                continue;
            // A directory whose next entry lies inside it is made by that
            // entry, in the same place: as in the tree of a folder, it is no
            // item of its own. Any other takes its place in the order here.
            int j = i + 1;
            while (j < entries.size() && entries.at(j).bImplied)
                ++j;
            const bool bFilled = j < entries.size() && entries.at(j).qslPath.size() > entry.qslPath.size() &&
                                 entries.at(j).qslPath.mid(0, entry.qslPath.size()) == entry.qslPath;
            if (bFilled)
                continue;
            i32Result = addEntry(qsName, directories.back());
            continue;
        }
        if (isOutputFile(entry.qsSource, entry.i64Size))
            continue;
        if (!sizeFits(qsShown, entry.i64Size)) {
            i32Result = FR_TOO_BIG;
            break;
        }
        Entry item = describedItem(KQ_ItemKind::File, entry.qsSource, true, entry.i64Modified,
                                   entry.i32Nanoseconds, entry.bAttributesGiven, entry.u8Attributes);
        item.source.qsShown = qsShown;
        item.item.i64Size = entry.i64Size;
        i32Result = addEntry(qsName, std::move(item));
    }
    frames.clear();
    return finish(i32Result, pItems);
}

QString KQ_Collector::imagePath(const QString &qsName) const
{
    if (frames.isEmpty())
        return QLatin1Char('/') + qsName;
    return frames.constLast().qsImagePath + QLatin1Char('/') + qsName;
}

uint8_t KQ_Collector::hiddenAttributes(const KQ_SourceEntry &entry) const
{
    if (!settings.bIncludeHidden)
        return 0;
    return static_cast<uint8_t>((entry.bHidden ? ATTR_HIDDEN : 0) | (entry.bSystem ? ATTR_SYSTEM : 0));
}

uint8_t KQ_Collector::hiddenAttributes(const QString &qsPath) const
{
    if (!settings.bIncludeHidden)
        return 0;
    KQ_SourceEntry entry;
    kq_sourceHiddenFlags(qsPath, &entry.bHidden, &entry.bSystem);
    return hiddenAttributes(entry);
}

int KQ_Collector::addDirectory(const QString &qsName, const QString &qsPath, const QString &qsKnownCanonical,
                               uint8_t u8Hidden)
{
    // A directory link back to one of the directories being walked would make
    // the tree endless.
    const QString qsCanonical =
        qsKnownCanonical.isEmpty() ? QFileInfo(qsPath).canonicalFilePath() : qsKnownCanonical;
    if (qslAncestors.contains(qsCanonical)) {
        log.qsLastError = tr("ERROR: The directory \"%1\" links back to \"%2\", which contains it; "
                             "the tree would never end.")
                              .arg(qsPath, qsCanonical);
        return FR_DENIED;
    }
    qslAncestors.append(qsCanonical);
    const int i32Before = tree.size();
    QString qsUndecodable;
    bool bListed = false;
    const QVector<KQ_SourceEntry> list =
        sortedListing(qsPath, settings.i64SourceDateEpoch, &qsUndecodable, &bListed, settings.bIncludeHidden);
    if (!qsUndecodable.isEmpty()) {
        qslAncestors.removeLast();
        log.qsLastError = undecodableText(qsPath, qsUndecodable);
        return FR_INVALID_NAME;
    }
    // A directory that cannot be opened (no permission, a path longer than
    // the system takes) lists nothing; copying it as an empty directory would
    // lose its contents without a word.
    if (!bListed || (list.isEmpty() && !QDir(qsPath).isReadable())) {
        qslAncestors.removeLast();
        log.qsLastError = tr("ERROR: The directory \"%1\" cannot be read.").arg(qsPath);
        return FR_DENIED;
    }
    // The directory is claimed in the image by the first item below it, so
    // that what is wrong inside it is said before what is wrong with its name.
    const QString qsImage = imagePath(qsName);
    frames.append(Frame{qsImage, qsPath, qsImage.size() - qsName.size(), -1, u8Hidden});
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
            i32Result = addDirectory(entry.qsName, qsEntryPath, qsChildCanonical, hiddenAttributes(entry));
        } else if (entry.bFile && !isOutputFile(qsEntryPath, entry.i64Size)) {
            i32Result = addFile(entry.qsName, qsEntryPath, entry.i64Size, &entry, hiddenAttributes(entry));
        } else if (entry.bBrokenLink) {
            brokenLinkWarning(qsEntryPath);
        } else if (!entry.bFile && !entry.bSymLink && !QFileInfo::exists(qsEntryPath)) {
            // Listed, but the system cannot even tell what it is (its path is
            // longer than the system takes): skipping it would lose it
            // silently.
            log.qsLastError = tr("ERROR: The directory \"%1\" cannot be read.").arg(qsEntryPath);
            i32Result = FR_DENIED;
        }
        if (i32Result != 0)
            break;
    }
    frames.removeLast();
    qslAncestors.removeLast();
    // A directory that gives no item of its own contents (it is empty, or held
    // only the output file) is an item itself, so that it exists in the image.
    if (i32Result == 0 && tree.size() == i32Before) {
        Entry item;
        item.source.qsPath = qsPath;
        item.item.u8Attributes = static_cast<uint8_t>(ATTR_DIRECTORY | u8Hidden);
        i32Result = addEntry(qsName, std::move(item));
    }
    return i32Result;
}

void KQ_Collector::brokenLinkWarning(const QString &qsPath)
{
    qslWarnings.append(brokenLinkText(qsPath));
}

QString KQ_Collector::brokenLinkText(const QString &qsPath)
{
    return tr("WARNING: The link \"%1\" leads nowhere or in a loop; it is left out of the image.").arg(qsPath);
}

bool KQ_Collector::readReportedEmpty(const QString &qsSource, QByteArray *pContent)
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
            log.qsLastError = tr("ERROR: The file \"%1\" reports 0 bytes and cannot be read to its end: %2")
                                  .arg(qsSource, file.errorString());
            return false;
        }
        content.resize(i32Have + static_cast<int>(n));
        if (n == 0)
            break;
        if (content.size() > REPORTED_EMPTY_LIMIT) {
            log.qsLastError = tr("ERROR: The file \"%1\" reports 0 bytes but gives more than %2 bytes when read; "
                                 "it cannot be copied into the image.")
                                  .arg(qsSource)
                                  .arg(REPORTED_EMPTY_LIMIT);
            return false;
        }
    }
    *pContent = content;
    return true;
}

QString KQ_Collector::undecodableText(const QString &qsDirectory, const QString &qsEscapedName)
{
    const QString qsSeparator = qsDirectory.endsWith(QLatin1Char('/')) ? QString() : QStringLiteral("/");
    return tr("ERROR: The name of \"%1\" cannot be read in the system's encoding; it cannot be copied into "
              "the image.")
        .arg(qsDirectory + qsSeparator + qsEscapedName);
}

bool KQ_Collector::isOutputFile(const QString &qsPath, qint64 i64Size)
{
    if (qsOutputCanonical.isEmpty() || i64Size != i64OutputSize ||
        QFileInfo(qsPath).canonicalFilePath() != qsOutputCanonical)
        return false;
    qslWarnings.append(tr("WARNING: The output file \"%1\" is inside the source files; "
                          "it is left out of the image.")
                           .arg(qsPath));
    return true;
}

bool KQ_Collector::sizeFits(const QString &qsSource, qint64 i64Size)
{
    // The size field of a FAT directory entry is 32 bits wide; a larger file
    // would only be found out after gigabytes of copying.
    // exFAT sizes are 64 bits wide.
    if (static_cast<quint64>(i64Size) > FAT_FILE_SIZE_LIMIT && !settings.exfat()) {
        log.qsLastError = tr("ERROR: The file \"%1\" is %2 bytes; a file in a FAT image holds at most %3 bytes "
                             "(4 GiB - 1).")
                              .arg(qsSource)
                              .arg(i64Size)
                              .arg(FAT_FILE_SIZE_LIMIT) +
                          QLatin1Char('\n') +
                          tr("\"%1\" makes an exFAT image, which holds files of any size.")
                              .arg(QStringLiteral("--type exFAT"));
        return false;
    }
    return true;
}

int KQ_Collector::addFile(const QString &qsName, const QString &qsSource, qint64 i64Size,
                          const KQ_SourceEntry *pListed, uint8_t u8Hidden)
{
    if (!sizeFits(qsSource, i64Size))
        return FR_TOO_BIG;
    Entry entry;
    KQ_Item &item = entry.item;
    item.kind = KQ_ItemKind::File;
    item.u8Attributes = static_cast<uint8_t>(ATTR_ARCHIVE | u8Hidden);
    entry.source.qsPath = qsSource;
    if (i64Size == 0) {
        if (!readReportedEmpty(qsSource, &entry.source.baContent))
            return FR_RAM_FILE;
        if (!entry.source.baContent.isEmpty()) {
            entry.source.bInMemory = true;
            i64Size = entry.source.baContent.size();
        }
    }
    item.i64Size = i64Size;
    if (pListed && pListed->bExamined) {
        item.i64Modified = pListed->i64Modified;
        item.i32Nanoseconds = pListed->i32Nanoseconds;
        item.bExamined = true;
    }
    return addEntry(qsName, std::move(entry));
}

int KQ_Collector::addEntry(const QString &qsName, Entry entry)
{
    log.qsLastError.clear();
    const QString qsImage = imagePath(qsName);
    const bool bDirectory = entry.item.isDirectory();
    int i32Result = checkName(qsImage, entry.source.shown());
    if (i32Result != 0)
        return i32Result;
    const int i32Parent = claimParents();
    if (i32Parent < 0)
        return FR_EXIST;
    const QString qsKey = kq_fatNameKey(qsName);
    const uint u32Hash = NameIndex::hashOf(i32Parent, qsKey);
    const int i32Taken = index.find(tree, i32Parent, qsKey, u32Hash);
    if (i32Taken >= 0) {
        // A directory item may stand where other items already implied exactly
        // that directory; anything else on a taken name is a duplicate.
        KQ_Item &claim = tree.record(i32Taken);
        if (!(bDirectory && claim.bImplied && tree.imagePath(i32Taken) == qsImage))
            return refuseClash(i32Taken, qsImage, entry.source.shown(), bDirectory);
        claim.bImplied = false;
        if (entry.item.bDescribed) {
            claim.bExamined = entry.item.bExamined;
            claim.i64Modified = entry.item.i64Modified;
            claim.i32Nanoseconds = entry.item.i32Nanoseconds;
            claim.u8Attributes = entry.item.u8Attributes;
        }
        claim.bDescribed = entry.item.bDescribed;
        tree.setSource(i32Taken, std::move(entry.source));
        tree.appendItem(i32Taken);
    } else {
        tree.appendItem(addRecord(i32Parent, qsName, u32Hash, std::move(entry)));
    }
    if (log.reporting())
        log.line(tr("add %1").arg(qsImage));
    return 0;
}

int KQ_Collector::addRecord(int i32Parent, const QString &qsName, uint u32Hash, Entry entry)
{
    const int i32Record = tree.add(i32Parent, qsName, entry.item, std::move(entry.source));
    index.insert(i32Record, u32Hash);
    return i32Record;
}

int KQ_Collector::checkName(const QString &qsImagePath, const QString &qsSource)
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
        log.qsLastError = tr("ERROR: The name of \"%1\" cannot be stored in the image: %2.")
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
            log.qsLastError = tr("ERROR: The name of \"%1\" cannot be stored in the image: it is made of dots and "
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

int KQ_Collector::refuseClash(int i32Claim, const QString &qsImagePath, const QString &qsSource, bool bDirectory)
{
    log.qsLastError = tr("ERROR: The %0 \"%1\" has been added, please check all added files.")
                          .arg(bDirectory ? QStringLiteral("dir") : QStringLiteral("file"), qsImagePath);
    const QString qsClaimPath = tree.imagePath(i32Claim);
    QString qsWhy;
    if (qsClaimPath == qsImagePath)
        qsWhy = tr("both would be \"%1\" in the image").arg(qsImagePath);
    else if (qsClaimPath.compare(qsImagePath, Qt::CaseInsensitive) == 0)
        qsWhy = tr("FAT names do not tell letter case apart");
    else
        qsWhy = tr("FAT names do not tell letter case apart and drop trailing dots and spaces");
    log.qsLastError += QLatin1Char('\n') + tr("\"%1\" and \"%2\" cannot both be copied: %3.")
                                               .arg(tree.shownSource(i32Claim), qsSource, qsWhy);
    return FR_EXIST;
}

int KQ_Collector::claimParents()
{
    // Items come directory by directory: once a directory being walked is
    // claimed, so are those around it, and it stays claimed while it is
    // walked.
    if (frames.isEmpty())
        return KQ_Items::ROOT;
    if (frames.constLast().i32Record >= 0)
        return frames.constLast().i32Record;
    int i32Parent = KQ_Items::ROOT;
    for (Frame &frame : frames) {
        if (frame.i32Record >= 0) {
            i32Parent = frame.i32Record;
            continue;
        }
        const QString qsName = frame.qsImagePath.mid(frame.i32NameStart);
        const QString qsKey = kq_fatNameKey(qsName);
        const uint u32Hash = NameIndex::hashOf(i32Parent, qsKey);
        const int i32Taken = index.find(tree, i32Parent, qsKey, u32Hash);
        if (i32Taken >= 0) {
            if (!tree.record(i32Taken).isDirectory() || tree.imagePath(i32Taken) != frame.qsImagePath) {
                refuseClash(i32Taken, frame.qsImagePath, frame.qsSource, true);
                return -1;
            }
            frame.i32Record = i32Taken;
        } else {
            Entry directory;
            if (frame.pDescribed)
                directory = *frame.pDescribed;
            directory.source.qsPath = frame.qsSource;
            directory.item.u8Attributes = static_cast<uint8_t>(directory.item.u8Attributes | frame.u8Attributes);
            directory.item.bImplied = true;
            frame.i32Record = addRecord(i32Parent, qsName, u32Hash, std::move(directory));
        }
        i32Parent = frame.i32Record;
    }
    return i32Parent;
}

QString KQ_Collector::unstorableText(const QString &qsName, int i32Index)
{
    const QString qsCode = kq_codePointText(qsName, i32Index);
    // The engine's reason for the character alone (a surrogate pair is one),
    // as a name and, for what a name holds, as a FAT label.
    const bool bPair = qsName.at(i32Index).isHighSurrogate() && i32Index + 1 < qsName.size() &&
                       qsName.at(i32Index + 1).isLowSurrogate();
    const QString qsUnits = qsName.mid(i32Index, bPair ? 2 : 1);
    switch (kq_checkName(qsUnits, 0, qsUnits.size()).reason) {
    case FAT_TEXT_SEPARATOR:
        return tr("the character %1 would split the name into directories").arg(qsCode);
    case FAT_TEXT_FORBIDDEN:
        return tr("the character %1 (%2) cannot stand in a FAT name").arg(qsCode, qsName.at(i32Index));
    case FAT_TEXT_CONTROL:
        return tr("the control character %1 cannot stand in a FAT name").arg(qsCode);
    case FAT_TEXT_HALF:
        return tr("%1 is half of a character").arg(qsCode);
    default:
        break;
    }
    // Labels are stored upper-cased.
    switch (kq_checkLabel(FS_FAT32, qsUnits).reason) {
    case FAT_TEXT_TRAIL_BYTE:
        return tr("the code page 936 form of the character %1 ends in the byte of \\ or |, which "
                  "checkers refuse")
            .arg(qsCode);
    case FAT_TEXT_UPPER_NO_CODE:
        return tr("the upper-case form of the character %1 has no code page 936 form").arg(qsCode);
    default:
        return tr("the character %1 has no code page 936 form").arg(qsCode);
    }
}

uint KQ_Collector::NameIndex::hashOf(int i32Parent, const QString &qsKey)
{
    return qHash(qsKey, static_cast<uint>(i32Parent));
}

int KQ_Collector::NameIndex::find(const KQ_Items &items, int i32Parent, const QString &qsKey, uint u32Hash) const
{
    if (table.empty())
        return -1;
    const size_t uMask = table.size() - 1;
    for (size_t u = u32Hash & uMask;; u = (u + 1) & uMask) {
        const int i32Record = table[u];
        if (i32Record < 0)
            return -1;
        if (hashes[static_cast<size_t>(i32Record)] == u32Hash && items.record(i32Record).i32Parent == i32Parent &&
            kq_fatNameKey(items.name(i32Record)) == qsKey)
            return i32Record;
    }
}

void KQ_Collector::NameIndex::insert(int i32Record, uint u32Hash)
{
    // At most seven table in ten taken: a name not in the table is found
    // missing after a few looks.
    if ((count + 1) * 10 > table.size() * 7)
        grow();
    if (hashes.size() <= static_cast<size_t>(i32Record))
        hashes.resize(static_cast<size_t>(i32Record) + 1);
    hashes[static_cast<size_t>(i32Record)] = u32Hash;
    const size_t uMask = table.size() - 1;
    size_t u = u32Hash & uMask;
    while (table[u] >= 0)
        u = (u + 1) & uMask;
    table[u] = i32Record;
    ++count;
}

void KQ_Collector::NameIndex::grow()
{
    std::vector<int> old(table.empty() ? 1024 : table.size() * 2, -1);
    old.swap(table);
    const size_t uMask = table.size() - 1;
    for (const int i32Record : old) {
        if (i32Record < 0)
            continue;
        size_t u = hashes[static_cast<size_t>(i32Record)] & uMask;
        while (table[u] >= 0)
            u = (u + 1) & uMask;
        table[u] = i32Record;
    }
}
