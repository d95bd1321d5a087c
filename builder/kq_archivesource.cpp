// Reads an archive through libarchive into a tree of members whose data can
// be read back in any order (kq_archivesource.h says what the tree may hold).
#include "kq_archivesource.h"
#include "kq_archiveread.h"
#include "kq_source_os.h"

#include "fat.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QHash>
#include <QMutex>
#include <QRegularExpression>
#include <archive.h>
#include <archive_entry.h>
#include <cstring>

#ifdef _WIN32
#include <windows.h>
#endif

namespace {

QString tr(const char *pText)
{
    return QCoreApplication::translate("KQ_ArchiveSource", pText);
}


// Where one member's data is. Holes (of a sparse member, or what a member
// never wrote) read as zeros.
struct Data {
    bool bInMemory = false;
    QByteArray memory;      // the whole data, holes zeroed
    qint64 i64Spool = 0;    // its start in the spool file
    qint64 i64Size = 0;
};

enum class NodeKind : quint8 { Directory, File, SymLink, HardLink };

struct Node {
    QString qsName;  // its segment
    int i32Parent = -1;
    NodeKind kind = NodeKind::Directory;
    QVector<int> children;        // in archive order
    QHash<QString, int> byName;
    KQ_ArchiveMember info;        // path, status and name as listed
    int i32Data = -1;
    QString qsTarget;             // a link's target as the archive has it
    QStringList qslHardTarget;    // a hard link's target path
    // Resolving a link: 0 not yet, 1 under way, 2 done.
    int i32State = 0;
    int i32Resolved = -1;         // the file or directory it leads to
};

const char *nodeKindName(NodeKind kind)
{
    switch (kind) {
    case NodeKind::Directory:
        return QT_TRANSLATE_NOOP("KQ_ArchiveSource", "directory");
    case NodeKind::SymLink:
        return QT_TRANSLATE_NOOP("KQ_ArchiveSource", "symbolic link");
    default:
        return QT_TRANSLATE_NOOP("KQ_ArchiveSource", "file");
    }
}

// Results of resolving a link besides a node.
constexpr int RESOLVE_NOWHERE = -1;  // to nothing, or round in a loop of links
constexpr int RESOLVE_OUTSIDE = -2;  // above the archive's root

QString escapedBytes(const QByteArray &bytes)
{
    QString qsText;
    for (const char c : bytes) {
        const unsigned char u8 = static_cast<unsigned char>(c);
        if (u8 < 0x20 || u8 >= 0x7F)
            qsText += QStringLiteral("\\x%1").arg(u8, 2, 16, QLatin1Char('0'));
        else
            qsText += QLatin1Char(c);
    }
    return qsText;
}

}  // namespace

bool kq_validUtf8(const QByteArray &bytes)
{
    // Qt replaces every malformed sequence (an overlong form, a surrogate, a
    // stray continuation byte) on the way in: valid text alone comes back.
    return QString::fromUtf8(bytes).toUtf8() == bytes;
}

bool kq_entryName(const char *pUtf8, const char *pRaw, QString *pqsName, QString *pqsShown)
{
    if (pUtf8) {
        const QByteArray bytes(pUtf8);
        if (kq_validUtf8(bytes)) {
            *pqsName = *pqsShown = QString::fromUtf8(bytes);
            return true;
        }
    }
    const QByteArray raw(pRaw ? pRaw : "");
    *pqsShown = escapedBytes(raw);
    if (!pRaw || !kq_validUtf8(raw))
        return false;
    *pqsName = QString::fromUtf8(raw);
    return true;
}

void kq_enableFilters(struct archive *pArchive)
{
    // Only filters libarchive runs itself: one that would fall back to an
    // external program (its library missing from this build) says so with a
    // warning, and is left out, so that no program is ever started on what
    // an archive holds.
    static int (*const filters[])(struct archive *) = {
        archive_read_support_filter_gzip, archive_read_support_filter_bzip2, archive_read_support_filter_xz,
        archive_read_support_filter_lzma, archive_read_support_filter_lzip,  archive_read_support_filter_zstd,
        archive_read_support_filter_lz4,  archive_read_support_filter_compress};
    static const QVector<int> usable = [] {
        QVector<int> list;
        for (int i = 0; i < int(sizeof filters / sizeof filters[0]); ++i) {
            struct archive *pProbe = archive_read_new();
            if (filters[i](pProbe) == ARCHIVE_OK)
                list.append(i);
            archive_read_free(pProbe);
        }
        return list;
    }();
    for (const int i : usable)
        filters[i](pArchive);
}

#ifndef _WIN32
kq_Utf8Locale::kq_Utf8Locale()
{
    utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
    if (utf8 != static_cast<locale_t>(0))
        previous = uselocale(utf8);
}

kq_Utf8Locale::~kq_Utf8Locale()
{
    if (utf8 != static_cast<locale_t>(0)) {
        uselocale(previous);
        freelocale(utf8);
    }
}
#endif

quint8 kq_attributesFromFlags(const QString &qsFlags)
{
    static const QHash<QString, quint8> names = {
        {QStringLiteral("uhidden"), ATTR_HIDDEN},      {QStringLiteral("hidden"), ATTR_HIDDEN},
        {QStringLiteral("usystem"), ATTR_SYSTEM},      {QStringLiteral("system"), ATTR_SYSTEM},
        {QStringLiteral("urdonly"), ATTR_READ_ONLY},   {QStringLiteral("rdonly"), ATTR_READ_ONLY},
        {QStringLiteral("readonly"), ATTR_READ_ONLY},  {QStringLiteral("uarch"), ATTR_ARCHIVE},
        {QStringLiteral("uarchive"), ATTR_ARCHIVE},    {QStringLiteral("arch"), ATTR_ARCHIVE},
        {QStringLiteral("archived"), ATTR_ARCHIVE}};
    quint8 u8Attributes = 0;
    const QStringList qslNames = qsFlags.split(QRegularExpression(QStringLiteral("[,\\s]+")), Qt::SkipEmptyParts);
    for (const QString &qsName : qslNames) {
        // "nodump" is a name of its own, not "dump" cleared: try the name as
        // it is first.
        const auto it = names.constFind(qsName);
        if (it != names.constEnd())
            u8Attributes |= it.value();
        else if (qsName.startsWith(QLatin1String("no")))
            u8Attributes &= static_cast<quint8>(~names.value(qsName.mid(2), 0));
    }
    return u8Attributes;
}

bool kq_imagePathSegments(const QString &qsPath, QStringList *pSegments)
{
    QStringList qslSegments;
    for (const QString &qsSegment : qsPath.split(QLatin1Char('/'), Qt::SkipEmptyParts)) {
        if (qsSegment == QLatin1String("."))
            continue;
        if (qsSegment == QLatin1String("..")) {
            if (qslSegments.isEmpty())
                return false;
            qslSegments.removeLast();
            continue;
        }
        qslSegments.append(qsSegment);
    }
    *pSegments = qslSegments;
    return true;
}

struct KQ_ArchiveSource::Private {
    Limits limits;
    QString qsArchive;  // as shown in messages
    QString qsLastMember;
    QString qsError;
    QStringList qslWarnings;
    QVector<KQ_ArchiveMember> members;
    QVector<int> memberData;  // data of each member, -1 for a directory
    QVector<Data> data;
    KQ_Spool spool;
    qint64 i64SpoolEnd = 0;
    qint64 i64MemoryUsed = 0;
    qint64 i64DataTotal = 0;
    mutable QMutex readMutex;
    mutable QString qsReadError;

    // While reading.
    QVector<Node> nodes;

    void reset();
    QString memberLine(const QString &qsMember, const QString &qsWhat) const;
    bool fail(const QString &qsLine);
    bool readAll(struct archive *pArchive);
    bool addEntry(struct archive *pArchive, struct archive_entry *pEntry);
    bool spoolData(struct archive *pArchive, struct archive_entry *pEntry, const QString &qsMember, bool bHardLink,
                   int *pi32Data);
    int findNode(const QStringList &qslPath) const;
    int resolve(int i32Link);
    int resolveHardLink(int i32Node, QVector<int> *pVisiting);
    bool build();
    bool emitNode(int i32Node, const QStringList &qslPath, QVector<int> *pChain, bool bRecurse);
    bool push(const KQ_ArchiveMember &member, int i32Data);
};

void KQ_ArchiveSource::Private::reset()
{
    qsError.clear();
    qslWarnings.clear();
    members.clear();
    memberData.clear();
    data.clear();
    nodes.clear();
    spool.close();
    i64SpoolEnd = i64MemoryUsed = i64DataTotal = 0;
    qsLastMember.clear();
}

QString KQ_ArchiveSource::Private::memberLine(const QString &qsMember, const QString &qsWhat) const
{
    return tr("ERROR: The member \"%1\" of the archive \"%2\" %3.").arg(qsMember, qsArchive, qsWhat);
}

bool KQ_ArchiveSource::Private::fail(const QString &qsLine)
{
    if (qsError.isEmpty())
        qsError = qsLine;
    return false;
}

int KQ_ArchiveSource::Private::findNode(const QStringList &qslPath) const
{
    int i32Node = 0;
    for (const QString &qsSegment : qslPath) {
        i32Node = nodes[i32Node].byName.value(qsSegment, -1);
        if (i32Node < 0)
            return -1;
    }
    return i32Node;
}

bool KQ_ArchiveSource::Private::readAll(struct archive *pArchive)
{
    nodes.resize(1);  // the root
    for (;;) {
        struct archive_entry *pEntry = nullptr;
        const int i32Result = archive_read_next_header(pArchive, &pEntry);
        if (i32Result == ARCHIVE_EOF)
            return true;
        // A warning about a name that does not fit the locale's character
        // set is no matter: names are taken in UTF-8 and checked here. Any
        // other warning means the archive is not as it should be.
        const char *pWhy = archive_error_string(pArchive);
        if (i32Result != ARCHIVE_OK && !(i32Result == ARCHIVE_WARN && pWhy && strstr(pWhy, "convert"))) {
            const QString qsWhy = pWhy ? QString::fromLocal8Bit(pWhy) : tr("unknown error");
            if (qsLastMember.isEmpty())
                return fail(tr("ERROR: The archive \"%1\" cannot be read: %2.").arg(qsArchive, qsWhy));
            return fail(tr("ERROR: The archive \"%1\" is damaged or cut short after its member \"%2\": %3.")
                            .arg(qsArchive, qsLastMember, qsWhy));
        }
        if (!addEntry(pArchive, pEntry))
            return false;
    }
}

bool KQ_ArchiveSource::Private::addEntry(struct archive *pArchive, struct archive_entry *pEntry)
{
    QString qsName, qsShown;
    if (!kq_entryName(archive_entry_pathname_utf8(pEntry), archive_entry_pathname(pEntry), &qsName, &qsShown))
        return fail(memberLine(qsShown, tr("has a name that is not valid UTF-8")));
    qsLastMember = qsName;
    QStringList qslPath;
    if (!kq_imagePathSegments(qsName, &qslPath))
        return fail(memberLine(qsName, tr("leads out of the archive: its \"..\" goes above the root")));

    const char *pHardUtf8 = archive_entry_hardlink_utf8(pEntry);
    const char *pHardRaw = archive_entry_hardlink(pEntry);
    NodeKind kind;
    QString qsTarget;
    QStringList qslHardTarget;
    if (pHardUtf8 || pHardRaw) {
        kind = NodeKind::HardLink;
        QString qsShownTarget;
        if (!kq_entryName(pHardUtf8, pHardRaw, &qsTarget, &qsShownTarget))
            return fail(memberLine(qsName, tr("is a hard link whose target's name is not valid UTF-8")));
        if (!kq_imagePathSegments(qsTarget, &qslHardTarget))
            return fail(memberLine(qsName, tr("is a hard link out of the archive, to \"%1\"").arg(qsTarget)));
    } else {
        switch (archive_entry_filetype(pEntry)) {
        case AE_IFREG:
            kind = NodeKind::File;
            break;
        case AE_IFDIR:
            kind = NodeKind::Directory;
            break;
        case AE_IFLNK: {
            kind = NodeKind::SymLink;
            QString qsShownTarget;
            if (!kq_entryName(archive_entry_symlink_utf8(pEntry), archive_entry_symlink(pEntry), &qsTarget,
                              &qsShownTarget))
                return fail(memberLine(qsName, tr("is a symbolic link whose target's name is not valid UTF-8")));
            if (qsTarget.isEmpty())
                return fail(memberLine(qsName, tr("is a symbolic link to nothing")));
            if (qsTarget.startsWith(QLatin1Char('/')) || qsTarget.startsWith(QLatin1Char('\\')) ||
                (qsTarget.size() > 1 && qsTarget.at(1) == QLatin1Char(':')))
                return fail(memberLine(qsName, tr("is a symbolic link to \"%1\", outside the archive; links are "
                                                  "followed only within the archive")
                                                   .arg(qsTarget)));
            break;
        }
        default:
            return fail(memberLine(qsName, tr("is a device, a fifo or a socket, which an image cannot hold")));
        }
    }
    if (qslPath.isEmpty()) {
        // The root itself ("./"): a FAT root has no time or attributes of
        // its own to take.
        if (kind == NodeKind::Directory)
            return true;
        return fail(memberLine(qsName, tr("names the root of the tree, which can only be a directory")));
    }

    // Its folders: implied where the archive has not listed them yet.
    int i32Parent = 0;
    for (int i = 0; i + 1 < qslPath.size(); ++i) {
        int i32Child = nodes[i32Parent].byName.value(qslPath[i], -1);
        if (i32Child >= 0 && nodes[i32Child].kind != NodeKind::Directory) {
            const Node &blocker = nodes[i32Child];
            return fail(memberLine(qsName, tr("lies below \"%1\", which the archive holds as a %2")
                                               .arg(blocker.info.qsMemberName, tr(nodeKindName(blocker.kind)))));
        }
        if (i32Child < 0) {
            Node folder;
            folder.qsName = qslPath[i];
            folder.i32Parent = i32Parent;
            folder.info.qslPath = qslPath.mid(0, i + 1);
            folder.info.kind = KQ_ItemKind::Directory;
            folder.info.bImplied = true;
            folder.info.qsMemberName = folder.info.qslPath.join(QLatin1Char('/'));
            i32Child = nodes.size();
            nodes.append(folder);
            nodes[i32Parent].children.append(i32Child);
            nodes[i32Parent].byName.insert(folder.qsName, i32Child);
        }
        i32Parent = i32Child;
    }

    KQ_ArchiveMember info;
    info.qslPath = qslPath;
    info.kind = kind == NodeKind::Directory ? KQ_ItemKind::Directory : KQ_ItemKind::File;
    info.qsMemberName = qsName;
    if (archive_entry_mtime_is_set(pEntry)) {
        info.bTimeGiven = true;
        info.i64Modified = archive_entry_mtime(pEntry);
        info.i32Nanoseconds = static_cast<qint32>(archive_entry_mtime_nsec(pEntry));
    }
    if (const char *pFlags = archive_entry_fflags_text(pEntry)) {
        info.bAttributesGiven = true;
        info.u8Attributes = kq_attributesFromFlags(QString::fromUtf8(pFlags));
    }

    int i32Data = -1;
    if (kind == NodeKind::File || kind == NodeKind::HardLink) {
        if (!spoolData(pArchive, pEntry, qsName, kind == NodeKind::HardLink, &i32Data))
            return false;
        info.i64Size = data[i32Data].i64Size;
    }

    const int i32Existing = nodes[i32Parent].byName.value(qslPath.last(), -1);
    if (i32Existing >= 0) {
        Node &node = nodes[i32Existing];
        const bool bBothFiles = (node.kind == NodeKind::File || node.kind == NodeKind::HardLink) &&
                                (kind == NodeKind::File || kind == NodeKind::HardLink);
        if (node.kind != kind && !bBothFiles)
            return fail(memberLine(qsName, tr("is a %1, but the archive holds \"%2\" as a %3 before it")
                                               .arg(tr(nodeKindName(kind)), node.info.qsMemberName,
                                                    tr(nodeKindName(node.kind)))));
        // Appending to an archive gives a path anew: as extracting it would,
        // the last one stands.
        node.kind = kind;
        node.info = info;
        node.i32Data = i32Data;
        node.qsTarget = qsTarget;
        node.qslHardTarget = qslHardTarget;
        return true;
    }
    Node node;
    node.qsName = qslPath.last();
    node.i32Parent = i32Parent;
    node.kind = kind;
    node.info = info;
    node.i32Data = i32Data;
    node.qsTarget = qsTarget;
    node.qslHardTarget = qslHardTarget;
    const int i32Node = nodes.size();
    nodes.append(node);
    nodes[i32Parent].children.append(i32Node);
    nodes[i32Parent].byName.insert(node.qsName, i32Node);
    if (nodes.size() > limits.i32EntryCap)
        return fail(tr("ERROR: The archive \"%1\" holds more than %2 entries.").arg(qsArchive).arg(limits.i32EntryCap));
    return true;
}

bool KQ_ArchiveSource::Private::spoolData(struct archive *pArchive, struct archive_entry *pEntry,
                                          const QString &qsMember, bool bHardLink, int *pi32Data)
{
    const bool bDeclared = archive_entry_size_is_set(pEntry) != 0;
    const qint64 i64Declared = bDeclared ? archive_entry_size(pEntry) : -1;
    const qint64 i64Room = limits.i64DataCap - i64DataTotal;
    if (bDeclared && (i64Declared < 0 || i64Declared > i64Room))
        return fail(memberLine(qsMember, tr("declares %1 bytes, more than the %2 bytes the archive's members may "
                                            "hold together")
                                             .arg(i64Declared)
                                             .arg(limits.i64DataCap)));
    Data slot;
    // A member of unknown size goes to the spool file: it may be large.
    slot.bInMemory = bDeclared && i64Declared <= limits.i64MemoryMember &&
                     i64MemoryUsed + i64Declared <= limits.i64MemoryTotal;
    if (slot.bInMemory) {
        slot.memory = QByteArray(static_cast<int>(i64Declared), '\0');
        i64MemoryUsed += i64Declared;
    } else {
        if (!spool.isOpen()) {
            QString qsWhy;
            const QString qsFolder = limits.qsSpoolFolder.isEmpty() ? QDir::tempPath() : limits.qsSpoolFolder;
            if (!spool.create(qsFolder, &qsWhy))
                return fail(tr("ERROR: No temporary file can be made in \"%1\" to hold the data of the archive "
                               "\"%2\": %3.")
                                .arg(qsFolder, qsArchive, qsWhy));
        }
        // Whole blocks of the file system apart, so that what a sparse
        // member leaves out stays a hole in the spool file too.
        slot.i64Spool = (i64SpoolEnd + 4095) & ~qint64(4095);
    }

    qint64 i64End = 0;    // the furthest byte written
    qint64 i64Bytes = 0;  // the bytes written
    for (;;) {
        const void *pBlock = nullptr;
        size_t uLength = 0;
        la_int64_t i64Offset = 0;
        const int i32Result = archive_read_data_block(pArchive, &pBlock, &uLength, &i64Offset);
        if (i32Result == ARCHIVE_EOF)
            break;
        if (i32Result != ARCHIVE_OK) {
            const char *pWhy = archive_error_string(pArchive);
            return fail(memberLine(qsMember, tr("cannot be read: %1")
                                                 .arg(pWhy ? QString::fromLocal8Bit(pWhy) : tr("unknown error"))));
        }
        const qint64 i64Length = static_cast<qint64>(uLength);
        if (i64Offset < 0 || i64Offset > limits.i64DataCap || i64Length > limits.i64DataCap - i64Offset)
            return fail(memberLine(qsMember, tr("holds more than the %1 bytes the archive's members may hold "
                                                "together")
                                                 .arg(limits.i64DataCap)));
        const qint64 i64BlockEnd = i64Offset + i64Length;
        if (bDeclared && i64BlockEnd > i64Declared)
            return fail(memberLine(qsMember,
                                   tr("holds more data than the %1 bytes it declares").arg(i64Declared)));
        if (!bDeclared && i64BlockEnd > i64Room)
            return fail(memberLine(qsMember, tr("holds more than the %1 bytes the archive's members may hold "
                                                "together")
                                                 .arg(limits.i64DataCap)));
        if (i64Length == 0)
            continue;
        if (slot.bInMemory) {
            memcpy(slot.memory.data() + i64Offset, pBlock, uLength);
        } else {
            QString qsWhy;
            if (!spool.writeAt(slot.i64Spool + i64Offset, static_cast<const char *>(pBlock), i64Length, &qsWhy))
                return fail(tr("ERROR: The temporary file that holds the data of the archive \"%1\" cannot be "
                               "written: %2.")
                                .arg(qsArchive, qsWhy));
        }
        i64End = qMax(i64End, i64BlockEnd);
        i64Bytes += i64Length;
    }
    // A sparse member leaves its holes out, and a hard link may carry no
    // data of its own (it is its target's); anything else that gives fewer
    // bytes than it declared is damaged.
    if (bDeclared && !bHardLink && i64Bytes < i64Declared && archive_entry_sparse_count(pEntry) == 0)
        return fail(memberLine(qsMember, tr("holds %1 bytes of the %2 it declares").arg(i64Bytes).arg(i64Declared)));
    slot.i64Size = bDeclared && !(bHardLink && i64Bytes == 0) ? i64Declared : i64End;
    if (bHardLink && i64Bytes == 0)
        slot.i64Size = 0;
    if (slot.bInMemory && slot.memory.size() != slot.i64Size) {
        i64MemoryUsed -= slot.memory.size() - slot.i64Size;
        slot.memory.resize(static_cast<int>(slot.i64Size));
    }
    if (!slot.bInMemory)
        i64SpoolEnd = slot.i64Spool + slot.i64Size;
    i64DataTotal += slot.i64Size;
    *pi32Data = data.size();
    data.append(slot);
    return true;
}

int KQ_ArchiveSource::Private::resolve(int i32Link)
{
    Node &link = nodes[i32Link];
    if (link.i32State == 2)
        return link.i32Resolved;
    if (link.i32State == 1)
        return RESOLVE_NOWHERE;  // round in a loop
    link.i32State = 1;
    // Walked as the system walks a link: from the folder that holds it,
    // ".." going to the parent of where a link led, not of its name.
    int i32At = link.i32Parent;
    int i32Result = i32At;
    const QStringList qslSegments = link.qsTarget.split(QLatin1Char('/'), Qt::SkipEmptyParts);
    for (int i = 0; i < qslSegments.size(); ++i) {
        const QString &qsSegment = qslSegments[i];
        if (qsSegment == QLatin1String("."))
            continue;
        if (qsSegment == QLatin1String("..")) {
            if (i32At == 0) {
                i32Result = RESOLVE_OUTSIDE;
                break;
            }
            i32At = nodes[i32At].i32Parent;
            i32Result = i32At;
            continue;
        }
        int i32Child = nodes[i32At].byName.value(qsSegment, -1);
        if (i32Child >= 0 && nodes[i32Child].kind == NodeKind::SymLink)
            i32Child = resolve(i32Child);
        else if (i32Child >= 0 && nodes[i32Child].kind == NodeKind::HardLink) {
            QVector<int> visiting;
            i32Child = resolveHardLink(i32Child, &visiting);
        }
        if (i32Child < 0) {
            i32Result = i32Child == RESOLVE_OUTSIDE ? RESOLVE_OUTSIDE : RESOLVE_NOWHERE;
            break;
        }
        if (nodes[i32Child].kind != NodeKind::Directory && i + 1 < qslSegments.size()) {
            i32Result = RESOLVE_NOWHERE;  // a file taken as a folder
            break;
        }
        i32At = i32Child;
        i32Result = i32Child;
    }
    Node &done = nodes[i32Link];
    done.i32State = 2;
    done.i32Resolved = i32Result;
    return i32Result;
}

int KQ_ArchiveSource::Private::resolveHardLink(int i32Node, QVector<int> *pVisiting)
{
    // The file (never a directory) a hard link stands for; it is itself
    // when it carries data of its own.
    if (nodes[i32Node].kind != NodeKind::HardLink || data[nodes[i32Node].i32Data].i64Size > 0)
        return i32Node;
    if (pVisiting->contains(i32Node))
        return RESOLVE_NOWHERE;
    pVisiting->append(i32Node);
    int i32Target = findNode(nodes[i32Node].qslHardTarget);
    if (i32Target == i32Node)
        return RESOLVE_NOWHERE;
    if (i32Target >= 0 && nodes[i32Target].kind == NodeKind::SymLink)
        i32Target = resolve(i32Target);
    if (i32Target >= 0 && nodes[i32Target].kind == NodeKind::HardLink)
        i32Target = resolveHardLink(i32Target, pVisiting);
    return i32Target;
}

bool KQ_ArchiveSource::Private::push(const KQ_ArchiveMember &member, int i32Data)
{
    if (members.size() >= limits.i32EntryCap)
        return fail(tr("ERROR: The archive \"%1\" holds more than %2 entries once its directory links are "
                       "followed.")
                        .arg(qsArchive)
                        .arg(limits.i32EntryCap));
    members.append(member);
    memberData.append(i32Data);
    return true;
}

bool KQ_ArchiveSource::Private::emitNode(int i32Node, const QStringList &qslPath, QVector<int> *pChain,
                                         bool bRecurse)
{
    const Node &node = nodes[i32Node];
    int i32Target = i32Node;
    if (node.kind == NodeKind::SymLink) {
        i32Target = resolve(i32Node);
        if (i32Target == RESOLVE_OUTSIDE)
            return fail(memberLine(node.info.qsMemberName,
                                   tr("is a symbolic link to \"%1\", which leads out of the archive; links are "
                                      "followed only within the archive")
                                       .arg(node.qsTarget)));
        if (i32Target < 0) {
            qslWarnings.append(tr("WARNING: The link \"%1\" of the archive \"%2\" leads nowhere or in a loop; it is "
                                  "left out of the image.")
                                   .arg(node.info.qsMemberName, qsArchive));
            return true;
        }
    } else if (node.kind == NodeKind::HardLink) {
        QVector<int> visiting;
        i32Target = resolveHardLink(i32Node, &visiting);
        if (i32Target < 0)
            return fail(memberLine(node.info.qsMemberName,
                                   tr("is a hard link to \"%1\", which the archive does not hold")
                                       .arg(node.qslHardTarget.join(QLatin1Char('/')))));
        if (nodes[i32Target].kind == NodeKind::Directory)
            return fail(memberLine(node.info.qsMemberName,
                                   tr("is a hard link to the directory \"%1\"")
                                       .arg(node.qslHardTarget.join(QLatin1Char('/')))));
    }
    const Node &target = nodes[i32Target];
    KQ_ArchiveMember member = target.info;
    member.qslPath = qslPath;
    member.qsMemberName = node.info.qsMemberName;
    if (node.kind == NodeKind::HardLink) {
        // A hard link is its target's data under its own name and status.
        member = node.info;
        member.i64Size = data[target.i32Data].i64Size;
        member.qslPath = qslPath;
    }
    if (target.kind != NodeKind::Directory)
        return push(member, target.i32Data);

    const bool bThroughLink = i32Target != i32Node;
    if (bThroughLink && pChain->contains(i32Target))
        return fail(tr("ERROR: The directory link \"%1\" of the archive \"%2\" leads to \"%3\", which contains it.")
                        .arg(node.info.qsMemberName, qsArchive,
                             QLatin1Char('/') + target.info.qslPath.join(QLatin1Char('/'))));
    member.bImplied = member.bImplied && !bThroughLink;
    if (!push(member, -1))
        return false;
    if (!bRecurse && !bThroughLink)
        return true;
    pChain->append(i32Target);
    for (const int i32Child : target.children) {
        if (!emitNode(i32Child, qslPath + QStringList(nodes[i32Child].qsName), pChain, true))
            return false;
    }
    pChain->removeLast();
    return true;
}

bool KQ_ArchiveSource::Private::build()
{
    // Every member in archive order; what a directory link leads to is
    // copied right after it.
    for (int i = 1; i < nodes.size(); ++i) {
        QVector<int> chain;
        for (int i32At = nodes[i].i32Parent; i32At >= 0; i32At = nodes[i32At].i32Parent)
            chain.prepend(i32At);
        if (!emitNode(i, nodes[i].info.qslPath, &chain, false))
            return false;
    }
    nodes.clear();
    return true;
}

KQ_ArchiveSource::KQ_ArchiveSource() : d(new Private) {}

KQ_ArchiveSource::~KQ_ArchiveSource() = default;

void KQ_ArchiveSource::setLimits(const Limits &limits)
{
    d->limits = limits;
}

struct archive *kq_newArchiveReader()
{
    struct archive *pArchive = archive_read_new();
    // The formats an image's tree comes in, and never mtree (whose entries
    // would name host files to read) nor raw or empty (which would take any
    // file as an archive).
    archive_read_support_format_tar(pArchive);
    archive_read_support_format_gnutar(pArchive);
    archive_read_support_format_cpio(pArchive);
    archive_read_support_format_zip(pArchive);
    archive_read_support_format_iso9660(pArchive);
    kq_enableFilters(pArchive);
#ifdef _WIN32
    // Names in tar, cpio and zip headers are UTF-8 bytes; Windows would read
    // them in its ANSI code page, where the thread's UTF-8 locale that other
    // systems switch to does not exist.
    archive_read_set_options(pArchive, "hdrcharset=UTF-8");
#endif
    return pArchive;
}

int kq_openArchiveReader(struct archive *pArchive, const QString &qsPath)
{
    const size_t uBlock = 128 * 1024;
    if (qsPath == QLatin1String("-"))
        return archive_read_open_filename(pArchive, nullptr, uBlock);
#ifdef _WIN32
    return archive_read_open_filename_w(pArchive, reinterpret_cast<const wchar_t *>(qsPath.utf16()), uBlock);
#else
    return archive_read_open_filename(pArchive, QFile::encodeName(qsPath).constData(), uBlock);
#endif
}

bool KQ_ArchiveSource::open(const QString &qsPath)
{
    d->reset();
    d->qsArchive = qsPath == QLatin1String("-") ? tr("standard input") : qsPath;
#ifndef _WIN32
    const kq_Utf8Locale utf8;
#endif
    struct archive *pArchive = kq_newArchiveReader();
    bool bRead = false;
    if (kq_openArchiveReader(pArchive, qsPath) != ARCHIVE_OK) {
        const char *pWhy = archive_error_string(pArchive);
        d->fail(tr("ERROR: The archive \"%1\" cannot be read: %2.")
                    .arg(d->qsArchive, pWhy ? QString::fromLocal8Bit(pWhy) : tr("unknown error")));
    } else {
        bRead = d->readAll(pArchive) && d->build();
    }
    archive_read_free(pArchive);
    if (!bRead) {
        const QString qsError = d->qsError;
        d->reset();
        d->qsError = qsError;
    }
    return bRead;
}

QString KQ_ArchiveSource::errorText() const
{
    return d->qsError;
}

QStringList KQ_ArchiveSource::warningTexts() const
{
    return d->qslWarnings;
}

const QVector<KQ_ArchiveMember> &KQ_ArchiveSource::members() const
{
    return d->members;
}

qint64 KQ_ArchiveSource::read(int i32Member, qint64 i64Offset, char *pBuffer, qint64 i64Length) const
{
    if (i32Member < 0 || i32Member >= d->members.size() || d->memberData[i32Member] < 0 || i64Offset < 0 ||
        i64Length < 0)
        return -1;
    const Data &slot = d->data[d->memberData[i32Member]];
    if (i64Offset >= slot.i64Size)
        return 0;
    const qint64 i64Count = qMin(i64Length, slot.i64Size - i64Offset);
    if (slot.bInMemory) {
        memcpy(pBuffer, slot.memory.constData() + i64Offset, static_cast<size_t>(i64Count));
        return i64Count;
    }
    QString qsWhy;
    const qint64 i64Read = d->spool.readAt(slot.i64Spool + i64Offset, pBuffer, i64Count, &qsWhy);
    if (i64Read < 0) {
        QMutexLocker lock(&d->readMutex);
        d->qsReadError = qsWhy;
        return -1;
    }
    // What was never written at the spool file's end (a hole that ends the
    // last member) reads as zeros.
    memset(pBuffer + i64Read, 0, static_cast<size_t>(i64Count - i64Read));
    return i64Count;
}

QString KQ_ArchiveSource::readError() const
{
    QMutexLocker lock(&d->readMutex);
    return d->qsReadError;
}

void KQ_ArchiveSource::close()
{
    d->reset();
}

bool kq_isArchive(const QString &qsPath)
{
    if (qsPath == QLatin1String("-") || !QFileInfo(qsPath).isFile())
        return false;
#ifndef _WIN32
    const kq_Utf8Locale utf8;
#endif
    struct archive *pArchive = kq_newArchiveReader();
    bool bArchive = false;
    if (kq_openArchiveReader(pArchive, qsPath) == ARCHIVE_OK) {
        // An archive without members is left out: an empty tar is blocks of
        // zeros, as is many a file that is no archive at all.
        struct archive_entry *pEntry = nullptr;
        // One whose first member is damaged is still an archive: reading
        // it says what is wrong.
        const int i32Result = archive_read_next_header(pArchive, &pEntry);
        bArchive = i32Result == ARCHIVE_OK || i32Result == ARCHIVE_WARN ||
                   (i32Result != ARCHIVE_EOF && archive_format(pArchive) != 0);
    }
    archive_read_free(pArchive);
    return bArchive;
}
