// What an image is made of: one record per file and directory, in a tree that
// the collection builds once and that sizing and copying read. The tree gives
// every item its parent, so nothing works a parent out of a path again.
#ifndef KQ_ITEM_H
#define KQ_ITEM_H

#include <QByteArray>
#include <QHash>
#include <QPair>
#include <QString>
#include <QStringList>
#include <QVector>
#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

#include "fat.h"

class KQ_ArchiveSource;

// Where an item's bytes come from, for an item whose source is not its
// parent directory's path with its own name appended: a path of the system
// named to be copied (a file or a directory); for a file that reports 0
// bytes but holds data (procfs and sysfs files), the bytes it gave when it
// was read whole at collection; or a member of an archive, read through the
// archive's spool. Most items of a walked tree have none: their paths follow
// from the tree.
struct KQ_ItemSource {
    // The system path; for an archive member, the archive and the member's
    // name, as messages show it.
    QString qsPath;
    QByteArray baContent;
    bool bInMemory = false;  // the bytes are baContent's
    // The archive that holds the item's data (a file) and the member's index
    // among its members; null for anything else.
    std::shared_ptr<const KQ_ArchiveSource> archive;
    int i32Member = -1;
    // How messages about the item's name name it, where qsPath would not
    // (a manifest's entry, whose file has a name of its own); empty: qsPath.
    QString qsShown;
    // The path the records below it follow from, where it is not qsPath (a
    // directory found under another path before it was met); null: qsPath.
    QString qsListed;

    bool isMember() const { return archive != nullptr; }
    const QString &shown() const { return qsShown.isEmpty() ? qsPath : qsShown; }
};

enum class KQ_ItemKind : uint8_t { File, Directory };

// What a description of a tree (an archive's member, a manifest's entry)
// says of one of its files and directories.
struct KQ_Description {
    QStringList qslPath;  // image path segments below the root
    KQ_ItemKind kind = KQ_ItemKind::File;
    qint64 i64Size = 0;  // bytes of data; 0 for a directory
    // The modification time in seconds since 1970 (UTC) and nanoseconds in
    // that second, where the description gives one (bTimeGiven).
    bool bTimeGiven = false;
    qint64 i64Modified = 0;
    qint32 i32Nanoseconds = 0;
    // FAT attribute bits, where the description gives flags
    // (bAttributesGiven).
    bool bAttributesGiven = false;
    quint8 u8Attributes = 0;
    // A directory only implied by the entries below it.
    bool bImplied = false;

    // "/a/b"; "/" never (the root is not listed).
    QString imagePath() const;
};

// One file or directory of the tree. A million of them are held at once,
// so a record keeps numbers only: its name lies in the tree's name store,
// its image path and source path follow from its parent chain, and what few
// items have (an archive member, bytes read at collection) lies beside the
// records (KQ_ItemSource).
struct KQ_Item {
    KQ_ItemKind kind = KQ_ItemKind::Directory;
    // A directory that only the items below it imply: it is made with them
    // and is no item of the copy order itself.
    bool bImplied = false;
    // The walk found the modification time below (bExamined).
    bool bExamined = false;
    // The item was described (by an archive's member or a manifest's entry)
    // rather than found by a walk: its kind is the description's, and so is
    // its time where the item has one (bExamined), with no path of the system
    // looked at again for either. A described item without a time keeps the
    // build's.
    bool bDescribed = false;
    // The attributes the entry gets: the engine marks a new file for the
    // archive and a directory as a directory, and nothing else is asked of it.
    uint8_t u8Attributes = ATTR_DIRECTORY;
    // The tree's own: the item has a KQ_ItemSource beside the records, and
    // its name is stored in 16-bit units (some unit is above U+00FF).
    bool bOwnSource = false;
    bool bWideName = false;
    // The record's parent, -1 for the root.
    int i32Parent = -1;
    // Where the name lies in the name store, and its length in UTF-16 units.
    quint32 u32NameAt = 0;
    quint32 u32NameLength = 0;
    qint32 i32Nanoseconds = 0;
    // A file's bytes as collected; -1 for a directory.
    qint64 i64Size = -1;
    // The modification time the walk found (seconds since 1970, UTC, and
    // nanoseconds above), where bExamined says it found one.
    qint64 i64Modified = 0;
    // Of a directory: the entries it holds, its dot entries included, as
    // the sizing of the current generate counts them.
    quint32 u32Entries = 0;
    // Of a directory: the copy attempt that made it (0: none yet).
    quint32 u32MadeBy = 0;

    bool isDirectory() const { return kind == KQ_ItemKind::Directory; }
};

class KQ_Items
{
public:
    KQ_Items();
    KQ_Items(KQ_Items &&) = default;
    KQ_Items &operator=(KQ_Items &&) = default;
    KQ_Items(const KQ_Items &) = delete;
    KQ_Items &operator=(const KQ_Items &) = delete;

    // The items in collection order, which is the copy order: files and the
    // directories collected as items of their own (empty ones).
    int size() const { return order.size(); }
    bool isEmpty() const { return order.isEmpty(); }
    int recordAt(int i) const { return order.at(i); }
    KQ_Item &at(int i) { return records[static_cast<size_t>(order.at(i))]; }
    const KQ_Item &at(int i) const { return records[static_cast<size_t>(order.at(i))]; }

    // Every record: the root at 0, then each directory and file in the order
    // the collection met it.
    static constexpr int ROOT = 0;
    int recordCount() const { return static_cast<int>(records.size()); }
    KQ_Item &record(int i) { return records[static_cast<size_t>(i)]; }
    const KQ_Item &record(int i) const { return records[static_cast<size_t>(i)]; }

    // Of a record: its own name; "/" and the names from the root down with
    // "/" between them ("" for the root); the path its bytes come from (for
    // an archive member, the archive and the member's name), and how
    // messages name that source. These are built on each call, and only read
    // the tree: the read-ahead thread may ask while the copy runs.
    QString name(int i32Record) const;
    QString imagePath(int i32Record) const;
    QString sourcePath(int i32Record) const;
    QString shownSource(int i32Record) const;
    // The record's KQ_ItemSource, or null where its path follows from its
    // parent's (a file or directory found by a walk).
    const KQ_ItemSource *ownSource(int i32Record) const;

    // The collection's side. Adds a record named qsName below i32Parent, its
    // source being qsSource; its index.
    int add(int i32Parent, const QString &qsName, KQ_Item item, KQ_ItemSource source);
    // Gives a record another source (a directory implied before it was met).
    void setSource(int i32Record, KQ_ItemSource source);
    // Puts the record at the end of the copy order.
    void appendItem(int i32Record) { order.append(i32Record); }

private:
    // The names, one after another in blocks that never move: one byte per
    // unit where every unit of a name fits in one, two otherwise.
    static constexpr quint32 NAME_BLOCK_BYTES = 65536;
    const char *nameBytes(const KQ_Item &record) const;
    void storeName(KQ_Item *pRecord, const QString &qsName);
    // The path that the records below a record follow from.
    QString listedPath(int i32Record) const;
    // Whether qsPath is what the path of a record named qsName below
    // i32Parent would be without a source of its own, and whether a source
    // is a path of the system alone.
    bool follows(int i32Parent, const QString &qsName, const QString &qsPath);
    static bool plain(const KQ_Item &record, const KQ_ItemSource &source);

    std::deque<KQ_Item> records;  // a deque: records stay where they are as it grows
    QVector<int> order;
    std::vector<std::unique_ptr<char[]>> nameBlocks;  // null: covered by the block before
    quint64 u64NameEnd = 0;                            // where the next name goes
    QHash<int, KQ_ItemSource> sources;                 // by record, where bOwnSource
    // The source path of the parent records were last added under: items
    // come directory by directory.
    int i32PathParent = -1;
    QString qsParentPath;
};

#endif
