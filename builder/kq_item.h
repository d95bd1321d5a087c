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

#include "fat.h"

class KQ_ArchiveSource;

// Where an item's bytes come from: a path of the system (a file or a
// directory); for a file that reports 0 bytes but holds data (procfs and
// sysfs files), the bytes it gave when it was read whole at collection; or a
// member of an archive, read through the archive's spool.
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
    // The item was described (by an archive's member or a manifest's entry)
    // rather than found by a walk: its kind is the description's, and so is
    // its time where the item has one (bExamined), with no path of the system
    // looked at again for either. A described item without a time keeps the
    // build's.
    bool bDescribed = false;
    // How messages about the item's name name it, where qsPath would not
    // (a manifest's entry, whose file has a name of its own); empty: qsPath.
    QString qsShown;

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

struct KQ_Item {
    // "/" and the segments with "/" between them; "" for the root.
    QString qsImagePath;
    int i32NameStart = 0;  // where the item's own name begins in qsImagePath
    KQ_ItemSource source;
    KQ_ItemKind kind = KQ_ItemKind::Directory;
    // A directory that only the items below it imply: it is made with them
    // and is no item of the copy order itself.
    bool bImplied = false;
    // A file's bytes as collected; -1 for a directory.
    qint64 i64Size = -1;
    // The modification time the walk found (seconds since 1970, UTC, and
    // nanoseconds), where bExamined says it found one.
    qint64 i64Modified = 0;
    qint32 i32Nanoseconds = 0;
    bool bExamined = false;
    // The attributes the entry gets: the engine marks a new file for the
    // archive and a directory as a directory, and nothing else is asked of it.
    uint8_t u8Attributes = ATTR_DIRECTORY;
    // The tree: indexes into the tree's records, -1 for none.
    int i32Parent = -1;
    int i32FirstChild = -1;
    int i32LastChild = -1;
    int i32NextSibling = -1;
    // Of a directory: its children's names that are valid 8.3 names with a
    // '~', as the engine stores them, 11 bytes each. A numbered tail given to
    // another name must not take one of them.
    QByteArray baLiteralShortNames;
    // Of a directory: the entries it holds, its dot entries included, as
    // the sizing of the current generate counts them.
    quint32 u32Entries = 0;
    // Of a directory: the copy attempt that made it (0: none yet).
    quint32 u32MadeBy = 0;

    bool isDirectory() const { return kind == KQ_ItemKind::Directory; }
    QString name() const { return qsImagePath.mid(i32NameStart); }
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
    KQ_Item &at(int i) { return records[static_cast<size_t>(order.at(i))]; }
    const KQ_Item &at(int i) const { return records[static_cast<size_t>(order.at(i))]; }

    // Every record: the root at 0, then each directory and file in the order
    // the collection met it.
    static constexpr int ROOT = 0;
    int recordCount() const { return static_cast<int>(records.size()); }
    KQ_Item &record(int i) { return records[static_cast<size_t>(i)]; }
    const KQ_Item &record(int i) const { return records[static_cast<size_t>(i)]; }
    const KQ_Item *parentOf(const KQ_Item &item) const
    {
        return item.i32Parent < 0 ? nullptr : &records[static_cast<size_t>(item.i32Parent)];
    }

    // The collection's side. The child of i32Parent whose name has the name
    // key qsKey (kq_fatNameKey), or -1.
    int child(int i32Parent, const QString &qsKey) const { return index.value(qMakePair(i32Parent, qsKey), -1); }
    // Adds a record below i32Parent under the name key; its index.
    int add(int i32Parent, const QString &qsKey, KQ_Item item);
    // Puts the record at the end of the copy order.
    void appendItem(int i32Record) { order.append(i32Record); }

private:
    std::deque<KQ_Item> records;  // a deque: records stay where they are as it grows
    QVector<int> order;
    QHash<QPair<int, QString>, int> index;
};

#endif
