// The collection: walks the named files and directories into the item tree,
// refusing any two items that would land on one name in the image, with the
// warnings of what is left out or renamed.
#ifndef KQ_FATFS_COLLECT_H
#define KQ_FATFS_COLLECT_H

#include <QCoreApplication>
#include <QSet>
#include <QStringList>
#include <QVector>
#include <memory>
#include <vector>

#include "kq_buildcontext.h"
#include "kq_item.h"
#include "kq_source_os.h"

class KQ_Collector
{
    Q_DECLARE_TR_FUNCTIONS(kq_fatfs)

public:
    KQ_Collector(const KQ_BuildSettings &settings, KQ_BuildLog &log) : settings(settings), log(log) {}

    // qsOutputCanonical: the output file's canonical path, empty while there
    // is none. On success the tree replaces *pItems; on failure *pItems stays.
    int addFiles(const QStringList &qslPaths, const QString &qsOutputCanonical, KQ_Items *pItems);
    int addListedFiles(const QString &qsDirectory, const QVector<KQ_SourceEntry> &listed,
                       const QString &qsOutputCanonical, KQ_Items *pItems);
    // The entries of an mtree manifest, in its order, their files found in
    // qsSourceFolder (empty: the manifest's folder).
    int addManifest(const QString &qsManifest, const QString &qsSourceFolder, const QString &qsOutputCanonical,
                    KQ_Items *pItems);
    const QStringList &warnings() const { return qslWarnings; }
    // The attribute rules (as given) that matched nothing in the last
    // collection. A partition of a disk leaves their warning to the disk,
    // as its rules apply to every partition.
    const QStringList &unmatchedRules() const { return qslUnmatchedRules; }
    // Whether a named path is taken as the tree of the archive it holds.
    static bool takesAsArchive(const QString &qsPath, bool bArchivesAsFiles);

    // See kq_fatfs::listing.
    static QVector<KQ_SourceEntry> sortedListing(const QString &qsPath, qint64 i64SourceDateEpoch,
                                                 QString *pqsUndecodable, bool *pbListed = nullptr,
                                                 bool bIncludeHidden = false);
    static QString undecodableText(const QString &qsDirectory, const QString &qsEscapedName);
    static QString brokenLinkText(const QString &qsPath);
    // Why the name at i32Index of qsName cannot be stored, for error lines.
    static QString unstorableText(const QString &qsName, int i32Index);

    // An item on its way into the tree: its record and its source.
    struct Entry {
        KQ_Item item;
        KQ_ItemSource source;
    };

private:
    // A directory being walked: its place in the image and on the system, and
    // its record once an item below it claimed it.
    struct Frame {
        QString qsImagePath;
        QString qsSource;
        int i32NameStart;
        int i32Record;
        uint8_t u8Attributes;  // the directory's hidden and system bits
        // A directory of an archive or a manifest: its record is made from
        // this one (its source, time and attributes).
        const Entry *pDescribed = nullptr;
    };
    struct ArchiveNode;
    // The records of the tree by parent and name key: a table of record
    // indexes, each record's key computed again from its name when its hash
    // matches, so that no name is held twice. It lives for one collection.
    class NameIndex
    {
    public:
        static uint hashOf(int i32Parent, const QString &qsKey);
        // The record below i32Parent whose name has the key qsKey, or -1.
        int find(const KQ_Items &items, int i32Parent, const QString &qsKey, uint u32Hash) const;
        void insert(int i32Record, uint u32Hash);

    private:
        void grow();
        std::vector<int> table;    // record indexes, -1 where free; a power of two of them
        std::vector<uint> hashes;  // of each record, by its index
        size_t count = 0;
    };

    void start(const QString &qsOutputCanonical);
    int finish(int i32Result, KQ_Items *pItems);
    // qsCanonical: the directory's canonical path when the caller knows it.
    // u8Hidden: the hidden and system attributes the entry gets.
    int addDirectory(const QString &qsName, const QString &qsPath, const QString &qsCanonical = QString(),
                     uint8_t u8Hidden = 0);
    // pListed: what the walk found of the file, when it was listed.
    int addFile(const QString &qsName, const QString &qsSource, qint64 i64Size,
                const KQ_SourceEntry *pListed = nullptr, uint8_t u8Hidden = 0);
    // The hidden and system attributes of an entry the walk found, or of a
    // path named to be copied; none unless hidden entries are collected.
    uint8_t hiddenAttributes(const KQ_SourceEntry &entry) const;
    uint8_t hiddenAttributes(const QString &qsPath) const;
    int addEntry(const QString &qsName, Entry entry);
    // Adds a record to the tree and to the index.
    int addRecord(int i32Parent, const QString &qsName, uint u32Hash, Entry entry);
    // The tree of the archive at qsPath ("-": standard input) into the
    // directory being walked (the root outside any).
    int addArchive(const QString &qsPath);
    int addArchiveDirectory(const QVector<ArchiveNode> &nodes, int i32Node);
    // The size a file of the image may have; false with the error set.
    bool sizeFits(const QString &qsSource, qint64 i64Size);
    // The record of the innermost directory being walked (the root outside
    // any), claiming those not claimed yet: -1 when one is refused.
    int claimParents();
    int refuseClash(int i32Claim, const QString &qsImagePath, const QString &qsSource, bool bDirectory);
    int checkName(const QString &qsImagePath, const QString &qsSource);
    bool isOutputFile(const QString &qsPath, qint64 i64Size);
    void brokenLinkWarning(const QString &qsPath);
    // Reads a file that reports 0 bytes to its end into *pContent; false,
    // with the error text set, when it cannot be read or gives too much.
    bool readReportedEmpty(const QString &qsSource, QByteArray *pContent);
    // The image path of a name in the innermost directory being walked.
    QString imagePath(const QString &qsName) const;

    const KQ_BuildSettings &settings;
    KQ_BuildLog &log;
    KQ_Items tree;                   // being collected
    NameIndex index;                 // of tree
    // The archive whose tree is being collected, and how messages name it.
    std::shared_ptr<const KQ_ArchiveSource> archive;
    QString qsArchiveShown;
    QVector<Frame> frames;           // the directories being walked, outermost first
    QStringList qslWarnings;
    QStringList qslUnmatchedRules;
    QSet<QString> qsWarnedNames;     // image paths whose trailing dots a warning named
    QStringList qslAncestors;        // canonical paths of the directories being walked
    QString qsOutputCanonical;       // empty while no output file exists
    // Size of the output file when the collection began. A source file of
    // another size cannot be the output file, which spares resolving its
    // canonical path (a system call per path segment).
    qint64 i64OutputSize = -1;
};

#endif
