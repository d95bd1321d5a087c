// The FAT image builder: collects the items to copy, chooses the capacity,
// then formats, mounts, labels and fills volume 0, whose sectors go straight
// into the output file.
#ifndef KQ_FATFS_H
#define KQ_FATFS_H

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QList>
#include <QObject>
#include <QPair>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QVector>

#include "fat.h"
#include "kq_copychunks.h"
#include "kq_sourcefile.h"
#include "kq_sourcereader.h"
#include <memory>

struct DiskLayout;  // disklabel.h

// One item to copy: (image path, source path). Image paths start with "/"
// and use "/" between segments.
using KQ_FileItem = QPair<QString, QString>;
using KQ_FileItems = QList<KQ_FileItem>;

class kq_fatfs : public QObject
{
    Q_OBJECT

public:
    explicit kq_fatfs(QObject *parent = nullptr);
    ~kq_fatfs() override;

    // The settings hold for every generate after them, and only for this
    // builder: each generate gives all of them to the engine.
    void setUseLfn(bool bUseLfn);
    void setVolumeName(const QString &qsVolumeName);
    void setFatType(const QString &qsFatType);
    void setRootEntries(quint32 u32RootEntries);
    // Seconds since 1970 (UTC) that stand for "now" in the image, or -1 for
    // the clock: every time written is then this one, in UTC, and listings
    // compare modification times clamped to it.
    void setSourceDateEpoch(qint64 i64Seconds);
    // Entries take their source's modification time (clamped to the source
    // date epoch when one is set) instead of the time of the build.
    void setKeepTimes(bool bKeepTimes);
    // A successful build extends the output file to the whole volume (the
    // sectors never written read as zeros) instead of ending it at the last
    // sector written.
    void setFullSize(bool bFullSize);
    // Bytes per sector of the volume and of the drive under it: 512, 1024,
    // 2048 or 4096. Sectors per cluster count sectors of this size. A size
    // not given (bGiven false) is the one an output disk has, 512 on a file;
    // a given one must be the output disk's.
    void setSectorSize(quint32 u32Bytes, bool bGiven = true);
    // The volume (with a partition table: the partition) fills the output
    // disk; the capacity given to generate is not used. Refused for an output
    // that is not a disk.
    void setFillDevice(bool bFill);
    // Identifiers given instead of derived: the volume serial number, and
    // the disk GUID and the partition GUID in their on-disk byte order (16
    // bytes; empty: derived).
    void setVolumeId(bool bGiven, quint32 u32Serial);
    void setDiskGuid(const QByteArray &baGuid);
    void setPartitionGuid(const QByteArray &baGuid);
    // A GUID as text (8-4-4-4-12 hex digits, in either letter case) in its
    // on-disk byte order; empty when the text is not one.
    static QByteArray guidBytes(const QString &qsText);
    static QString guidText(const QByteArray &baGuid);
    // Learns what the output is, before anything is built or written: a
    // pipe or character device (which cannot be read back) is refused, a
    // sector size given for a disk must be the disk's, a size not given
    // becomes it, and filling the device needs one. False with the error line
    // in lastErrorText; outputNote is a line to show (the sector size taken
    // from the disk), or empty. generate does it when the caller did not.
    bool checkOutput();
    QString outputNote() const;
    // The table around the volume: none (a bare volume from sector 0, the
    // default), or an MBR or a GPT whose one partition starts at 1 MiB and
    // holds the volume.
    enum PartitionTable { TableNone, TableMbr, TableGpt };
    void setPartitionTable(PartitionTable table);
    // The partition is an EFI system partition (MBR type 0xEF, the GPT's EFI
    // System type) instead of one typed by its file system.
    void setEsp(bool bEsp);
    // Starts the output image: 0 or the system's error code. Whatever the
    // path holds stays untouched until finishOutput.
    int setOutputFile(const QString &qsPath);
    // The error line for a failed setOutputFile.
    QString outputOpenFailure(int i32Error) const;
    // The build succeeded: the image is flushed to the disk and put at the
    // output path. 0 or the system's error code (outputFailureText says it).
    int finishOutput();
    // Closes the output; an image that was not finished is thrown away.
    int closeOutputFile();

    QString lastErrorText() const;
    // Warnings of the last addFiles, each a line of its own.
    QStringList warningTexts() const;
    // The error and warning lines of the last generate (of its last attempt),
    // in order. They are also among the progress lines of message; a caller
    // that does not show those still shows these.
    QStringList noticeTexts() const;
    // The system's refusal of an output-file write in the last generate or
    // finishOutput, as an "ERROR: ..." line; empty when the output file took
    // every write.
    QString outputFailureText() const;
    // Build attempts made by the last generate.
    int attemptCount() const;
    // The capacity in bytes of the last attempt (after raising it for a
    // forced type).
    quint64 capacity() const;
    // Why the last attempt got FR_DENIED: the volume had no cluster left, the
    // fixed root directory of FAT12/16 had no entry left, another directory
    // had no entry left (deniedFolder(): its path in the image, "/" for a
    // FAT32 root), or none of these.
    enum Denial { DeniedOther, DeniedVolumeFull, DeniedRootFull, DeniedDirectoryFull };
    Denial denial() const;
    QString deniedFolder() const;
    // The error line for an entry of qsDirectory whose name (qsEscapedName,
    // undecodable bytes written as \xHH) the system's encoding cannot read.
    static QString undecodableText(const QString &qsDirectory, const QString &qsEscapedName);
    // The warning for a link of the tree that is left out.
    static QString brokenLinkText(const QString &qsPath);

    // Automatic capacity passes over the sizes that cannot hold the items
    // (on by default); off, every size from the estimate up is built.
    void setSkipHopelessCapacities(bool bSkip);

    int addFiles(const QStringList &qslPaths, KQ_FileItems &fileItems);
    // addFiles for the entries of qsDirectory as listing gave them: what the
    // listing found of each entry is not looked up again.
    int addListedFiles(const QString &qsDirectory, const QVector<KQ_SourceEntry> &listed, KQ_FileItems &fileItems);
    // The directory's files and subdirectories in collection order:
    // subdirectories first, each group newest first, equal times by name.
    // With a source date epoch (not -1) the times compared are the
    // modification times clamped to it. *pqsUndecodable (when given): an
    // entry left out because its name cannot be read in the system's
    // encoding, its bytes escaped; empty when there is none.
    static QVector<KQ_SourceEntry> listing(const QString &qsPath, qint64 i64SourceDateEpoch = -1,
                                           QString *pqsUndecodable = nullptr);
    FRESULT generate(const KQ_FileItems &fileItems, quint64 u64Capacity,
                     quint32 u32SectorsPerCluster);
    // After a build denied for a full root directory: the root entries the
    // items need (the label's included), under the current settings.
    quint32 rootEntriesNeeded() const { return u32RootEntriesNeeded; }
    // The sector size and root entries the build used: a device's own sector
    // size, when none was given, rounds the root to its sectors.
    quint32 sectorSize() const { return u32SectorSize; }
    quint32 rootEntries() const { return u32RootEntries; }

signals:
    void message(QString qsText);

private:
    // What a path is known as while items are collected.
    struct Claim {
        QString qsImagePath;
        QString qsSource;
        bool bDirectory;  // a directory item, or a directory the items imply
        bool bImplied;    // only implied by the items below it
    };

    void startCollecting();
    // qsCanonical: the directory's canonical path when the caller knows it.
    int addDirectory(const QString &qsName, const QString &qsPath, const QString &qsCanonical = QString());
    // pListed: what the walk found of the file, when it was listed.
    int addFile(const QString &qsName, const QString &qsSource, qint64 i64Size,
                const KQ_SourceEntry *pListed = nullptr);
    int addEntry(const QString &qsName, const QString &qsSource, bool bDirectory);
    int claimParents(const QString &qsImagePath, const QString &qsSource);
    int refuseClash(const Claim &claim, const QString &qsImagePath, const QString &qsSource, bool bDirectory);
    int checkName(const QString &qsImagePath, const QString &qsSource);
    bool isOutputFile(const QString &qsPath, qint64 i64Size);

    struct TreeNeeds;
    // How a capacity is formatted: the options and forced type for fat_format
    // and the layout they give. The type may raise the capacity.
    struct FormatChoice {
        uint8_t u8Options;
        uint8_t u8Forced;
        FatLayout layout;
    };

    TreeNeeds treeNeeds(const KQ_FileItems &fileItems) const;
    quint64 estimateCapacity(const TreeNeeds &needs, int i32Items) const;
    // The first capacity of the automatic sequence from u64Capacity on that
    // may hold the items; 0 when none up to the limit can.
    quint64 firstHopefulCapacity(const TreeNeeds &needs, quint64 u64Capacity, quint32 u32SectorsPerCluster) const;
    void applyEngineSettings();
    // The exFAT time-zone field of the times the build records.
    uint8_t timeZoneField() const;
    // The same field for a time kept from a source, modified at i64Seconds
    // (since 1970): the offset the zone had at that instant.
    uint8_t timeZoneFieldAt(qint64 i64Seconds) const;
    FRESULT generateImage(const KQ_FileItems &fileItems, quint64 u64Capacity, quint32 u32SectorsPerCluster);
    // A forced FAT12/16 whose automatic sizes cannot hold the tree: what it
    // can make and what would hold the tree, as an error line.
    QString forcedTypeRefusal(const TreeNeeds &needs, quint64 u64Start, quint32 u32SectorsPerCluster) const;
    // The smallest capacity from u64Capacity on that lays out as FAT32 at
    // this cluster size; 0 when there is none.
    quint64 smallestFat32(quint64 u64Capacity, quint32 u32SectorsPerCluster, uint32_t u32EraseBlock) const;
    // The far end of the range of capacities that lay out, seen from
    // u64Capacity outside it (the smallest when it is below the range, the
    // largest when above); 0 when nothing lays out. *pbTooSmall tells which.
    quint64 layoutBound(quint64 u64Capacity, quint32 u32SectorsPerCluster, bool *pbTooSmall) const;
    FRESULT chooseFormat(quint64 *pu64Capacity, quint32 u32SectorsPerCluster, FormatChoice *pChoice) const;
    FRESULT attempt(const KQ_FileItems &fileItems, quint32 u32SectorsPerCluster);
    FRESULT buildImage(const KQ_FileItems &fileItems, quint32 u32SectorsPerCluster);
    FRESULT setLabel();
    QString labelRefusal() const;
    QString exfatLabelRefusal() const;
    // What a capacity refused by formatting lacks, as an error line: too
    // small or too large for the type at this cluster size.
    bool layoutFits(quint64 u64Capacity, quint32 u32SectorsPerCluster) const;
    QString capacityRefusal(quint64 u64Capacity, quint32 u32SectorsPerCluster) const;
    QString raisedCapacityWarning(quint64 u64Given, quint64 u64Used, quint32 u32SectorsPerCluster) const;
    // The largest volume of the type: 2^32 - 1 sectors of the set size for
    // FAT (its 32-bit sector count), the most clusters of 32 MiB for exFAT.
    quint64 largestVolume() const;
    FRESULT copyItem(int i32Item, const KQ_FileItem &item, int i32Percent);
    FRESULT makeParents(const QByteArray &path, const KQ_FileItem &item);
    // bReadAhead: the file is the reader's next.
    FRESULT copyFile(const QByteArray &path, const KQ_FileItem &item, int i32Percent, bool bReadAhead);
    // Reads a file that reports 0 bytes to its end; false, with the error
    // text set, when it cannot be read or gives too much.
    void brokenLinkWarning(const QString &qsPath);
    bool readReportedEmpty(const QString &qsSource, qint64 *pi64Size);
    // Why a source file did not open, looked at again; empty when it opens now.
    QString openFailureReason(const QString &qsSource);
    FRESULT copyData(FatFile &file, const KQ_PieceReader &source, quint64 u64Size, const KQ_FileItem &item);
    // Starts the reader on the listed files of fileItems, in copy order.
    void startReadAhead(const KQ_FileItems &fileItems);
    // The FAT date and time an item modified at i64Modified (seconds since
    // 1970) keeps; keepTime gives them to a directory of the image.
    uint32_t keptStamp(qint64 i64Modified) const;
    // exFAT's 10 ms steps (0-199) beyond that stamp's two seconds.
    uint8_t keptTenMs(qint64 i64Modified, int i32Milliseconds) const;
    // i64ModifiedMs: milliseconds since 1970.
    FRESULT keepTime(const QByteArray &path, const QString &qsImagePath, qint64 i64ModifiedMs);
    void findLiteralShortNames(const KQ_FileItems &fileItems);
    void reserveLiteralShortNames(const QString &qsImagePath, int i32End);
    QString unstorableText(const QString &qsName, int i32Index) const;
    QString outputFailure(int i32Error) const;
    // The disk around a volume of u64Capacity bytes, or its refusal as an
    // error line (a notice) and false.
    bool planDisk(quint64 u64Capacity, DiskLayout *pLayout);
    // Places the volume's device where it goes on the disk and takes the
    // build time the identifiers come from.
    void startDisk();
    // Writes the partition table around the volume just built, the output
    // file being made the whole disk first.
    FRESULT writeDisk();
    bool outputRefused();
    // The bytes of the output disk that the volume may take: all of it, or
    // with a partition table what the table leaves.
    quint64 deviceVolumeRoom() const;
    // The volume of capacity u64Capacity does not fit the output disk: the
    // error line, a notice; true when it fits (or the output is a file).
    bool fitsDevice(quint64 u64Capacity);
    // The records of what the image holds that the identifiers come from
    // (see kq_fatfs_ids.cpp): the items' part once per generate, then the
    // digest for the layout of one attempt, which sets the engine's serial.
    void describeItems(const KQ_FileItems &fileItems);
    void deriveIdentifiers(const FatLayout &layout);
    bool extendOutput();
    void emitLine(const QString &qsText);
    // An error or warning line: a progress line, and a notice.
    void notice(const QString &qsLine);
    // Emits the text, or keeps it while the lines of an attempt are held.
    void say(const QString &qsText);
    // Whether anyone receives message: the progress lines of every item are
    // only put together for a listener.
    bool reporting() const;

    // The device the volume is built on (the output, or the RAM drive
    // without one) and the volume.
    FatDevice device;
    FatVolume volume;
    quint64 u64AttemptCapacity = 0;   // of the attempt being made, in bytes
    QString qsVolumeName;
    QString qsFatType;
    KQ_FileItems entries;
    // What the walk found of each of entries: its size (-1 for a directory)
    // and modification time, which the copy takes for the state of the file
    // when it is opened as long as it still ends at that size.
    struct ListedState {
        qint64 i64Size;
        qint64 i64Modified;
        qint32 i32Nanoseconds;
        bool bExamined;  // the time is known
    };
    QVector<ListedState> entryStates;
    // Reads the listed files ahead of their copy, on a thread of its own.
    std::unique_ptr<KQ_SourceReader> reader;
    bool bReadAhead = false;         // the current attempt copies the files through reader
    QHash<QString, Claim> addedPaths;
    QString qsLastClaimedParent;     // the parent path the last claimParents found claimed
    // For each directory of the image ("" is the root): the names of its
    // items that are valid 8.3 names with a '~', as the engine stores them,
    // 11 bytes each. A numbered tail given to another name must not take one.
    QHash<QString, QByteArray> qhLiteralShortNames;
    // Files that report 0 bytes but hold data (procfs and sysfs files),
    // read whole when they were collected, by source path.
    QHash<QString, QByteArray> qhReadWhole;
    KQ_SourceFile sourceFile;        // the source being copied
    QByteArray copyBuffer;           // its data on the way into the image
    // Whether generate copies exactly the items of the last addFiles:
    // copying then needs no second look at each source (entryStates).
    bool bListedItems = false;
    // Name keys of the directories that the current attempt made: an
    // existing directory of another key is a short-name clash.
    QSet<QString> qsMadeDirectoryKeys;
    // The parents (engine path, up to the last '/') of the last item whose
    // parents the current attempt has made or found.
    QByteArray baLastMadeParents;
    QString qsLastError;
    QStringList qslWarnings;
    QSet<QString> qsWarnedNames;     // image paths whose trailing dots a warning named
    QStringList qslNotices;          // of generate itself
    QStringList qslAttemptNotices;   // of the current attempt
    QStringList qslAncestors;        // canonical paths of the directories being walked
    QString qsOutputFile;            // as given
    QString qsOutputCanonical;       // empty while no output file exists
    QString qsOutputFailure;
    bool bSpaceMayHelp = false;      // the last attempt failed for lack of room
    bool bUseLfn = true;
    quint32 u32RootEntries = 512;    // of a FAT12/16 root directory
    quint32 u32RootEntriesNeeded = 0;
    // The capacity a forced FAT32 too small is raised to, for the cluster
    // size, erase block and sector size it was found for.
    struct RaisedFat32 {
        quint32 u32SectorsPerCluster = ~0u;
        uint32_t u32EraseBlock = 0;
        quint32 u32SectorSize = 0;
        quint64 u64Capacity = 0;
    };
    mutable RaisedFat32 raisedFat32;
    quint32 u32SectorSize = 512;
    qint64 i64SourceDateEpoch = -1;  // -1: the clock
    bool bKeepTimes = false;
    bool bFullSize = false;
    quint64 u64VolumeBytes = 0;      // the image size the volume of the last mount describes
    PartitionTable partitionTable = TableNone;
    bool bEsp = false;
    bool bDeviceOutput = false;      // the output is a disk, not a file
    uint64_t u64DeviceBytes = 0;     // its size
    uint32_t u32DeviceBlock = 0;     // its logical block size
    bool bOutputChecked = false;     // checkOutput ran for the current output
    bool bOutputRefused = false;     // and refused it
    QString qsOutputNote;
    bool bSectorSizeGiven = true;
    bool bFillDevice = false;
    bool bVolumeIdGiven = false;
    quint32 u32VolumeId = 0;
    QByteArray baDiskGuid;           // given, on-disk order; empty: derived
    QByteArray baPartitionGuid;
    QByteArray baItemRecords;        // the items' part of the identity records
    QByteArray baIdentity;           // the digest of the last attempt's records
    qint64 i64BuildTime = 0;         // seconds since 1970 the disk's identifiers come from
    FatVolumeInfo builtVolume{};     // the volume of the last mount
    Denial lastDenial = DeniedOther;
    QString qsDeniedFolder;
    int i32Attempts = 0;
    bool bSkipHopeless = true;
    bool bHoldMessages = false;
    QString qsHeldMessages;          // the lines of the attempt being made
};

#endif
