// The FAT image builder: collects the items to copy, chooses the capacity,
// then formats, mounts, labels and fills volume 0, whose sectors go straight
// into the output file. Each job has its part: the collection
// (kq_fatfs_collect), the sizing (kq_fatfs_sizing), the copy
// (kq_fatfs_copy) and the disk and output (kq_fatfs_disk); this facade holds
// the settings and drives the build attempts.
#ifndef KQ_FATFS_H
#define KQ_FATFS_H

#include <QObject>
#include <QString>
#include <QStringList>
#include <QVector>
#include <memory>
#include <vector>

#include "fat.h"
#include "kq_buildcontext.h"
#include "kq_fattype.h"
#include "kq_item.h"
#include "kq_partitions.h"
#include "kq_source_os.h"

class KQ_Collector;
class KQ_Copier;
class KQ_DiskOutput;
class KQ_Sizer;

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
    void setFatType(KQ_FatType type);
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
    // The data region and the clusters (exFAT: the FAT and the cluster heap)
    // start on multiples of u32Bytes of the volume's device (a power of two
    // of at least 4 KiB; 0: as the layout always placed them).
    void setAlign(quint32 u32Bytes);
    // Writes the bmaptool map of the finished image file at qsImage (the
    // blocks of 4 KiB that hold data or the zeros of a file, with their
    // SHA-256) to qsMap. False with the reason in *pqsError.
    bool writeBmap(const QString &qsImage, const QString &qsMap, QString *pqsError) const;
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
    // Once the build succeeded, finishOutput reads the output back from the
    // disk (the system's copies in memory dropped first) and fails unless
    // every byte written reads back as it was written, and in an image
    // file every byte not written as zero.
    void setVerify(bool bVerify);
    // A bare volume records u64Sectors as the sectors before it on its disk
    // (FAT: the hidden sectors, at most 2^32 - 1; exFAT: the partition
    // offset), for a tool that places it there; not given, it records 0.
    void setHiddenSectors(bool bGiven, quint64 u64Sectors);
    // The volume keeps the boot code of baSector, a FAT boot sector read
    // from qsFile (which error lines name): its jump and the bytes after the
    // fields that describe the volume; empty: the engine's own. Check it
    // with bootSectorRefusal first: a build whose chosen type makes it
    // unfit is refused with that type's line.
    void setBootSector(const QByteArray &baSector, const QString &qsFile);
    // Why baSector cannot be the boot sector of a volume of the type (Auto:
    // any FAT type) and sector size, as an error line; empty when it can.
    static QString bootSectorRefusal(const QByteArray &baSector, const QString &qsFile, KQ_FatType type,
                                     quint32 u32SectorSize);
    // Reads a boot sector file (no more of it than a check needs); false
    // with the error line in *pqsError.
    static bool readBootSector(const QString &qsFile, QByteArray *pbaSector, QString *pqsError);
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
    // After checkOutput: the output is a disk, not a file.
    bool outputIsDevice() const;
    // The table around the volume: none (a bare volume from sector 0, the
    // default), or an MBR or a GPT whose one partition starts at 1 MiB and
    // holds the volume.
    using PartitionTable = KQ_BuildSettings::PartitionTable;
    static constexpr PartitionTable TableNone = KQ_BuildSettings::TableNone;
    static constexpr PartitionTable TableMbr = KQ_BuildSettings::TableMbr;
    static constexpr PartitionTable TableGpt = KQ_BuildSettings::TableGpt;
    void setPartitionTable(PartitionTable table);
    // The partition is an EFI system partition (MBR type 0xEF, the GPT's EFI
    // System type) instead of one typed by its file system.
    void setEsp(bool bEsp);
    // Hidden source files and folders (a name that begins with a dot; on
    // Windows the hidden and system attributes) are copied too, with their
    // hidden and system attributes, instead of being left out.
    void setIncludeHidden(bool bInclude);
    // Rules that change the attributes of the collected items (see
    // kq_attributes.h), applied when addFiles or addListedFiles has collected
    // them; a rule that matches nothing is among warningTexts.
    void setAttributeRules(const QVector<KQ_AttributeRule> &rules);
    // Room the volume has free beyond what the items take: bytes, a share of
    // the bytes the files take in clusters (percent) and more files in the
    // root directory. Automatic sizing chooses a volume that has it; a given
    // size that has not is refused.
    void setReserve(quint64 u64Bytes, quint32 u32Percent, quint32 u32Files);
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
    // The attribute rules (as given) that matched nothing in the last
    // addFiles; for a partition of a disk they are not among warningTexts.
    QStringList unmatchedRules() const;
    // The error and warning lines of the last generate (of its last attempt),
    // in order. They are also among the progress lines of message; a caller
    // that does not show those still shows these.
    QStringList noticeTexts() const;
    // The system's refusal of an output-file write in the last generate or
    // finishOutput, as an "ERROR: ..." line; empty when the output file took
    // every write.
    QString outputFailureText() const;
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

    // A named path that holds an archive (a tar under any compression, a
    // cpio, a zip or an ISO 9660 image) is copied as the file it is rather
    // than taken as its tree (see addFiles).
    void setArchivesAsFiles(bool bAsFiles);
    // Whether addFiles takes the named path as the tree of an archive: "-"
    // (standard input) or a file that holds one, unless archives are files.
    static bool takesAsArchive(const QString &qsPath, bool bArchivesAsFiles);

    // Collects the items of the named files and directories into *pItems,
    // which a failure leaves as it was. An archive's tree goes into the
    // image's root, with what the other paths give: its directories merge
    // with those of the same names, as two folders of one name do.
    int addFiles(const QStringList &qslPaths, KQ_Items &items);
    // Collects the entries of an mtree manifest ("-": standard input) in the
    // manifest's order, their files found in qsSourceFolder (empty: the
    // manifest's folder); every file's source is checked before anything is
    // built.
    int addManifest(const QString &qsManifest, const QString &qsSourceFolder, KQ_Items &items);
    // addFiles for the entries of qsDirectory as listing gave them: what the
    // listing found of each entry is not looked up again.
    int addListedFiles(const QString &qsDirectory, const QVector<KQ_SourceEntry> &listed, KQ_Items &items);
    // The directory's files and subdirectories in collection order:
    // subdirectories first, each group newest first, equal times by name.
    // With a source date epoch (not -1) the times compared are the
    // modification times clamped to it. *pqsUndecodable (when given): an
    // entry left out because its name cannot be read in the system's
    // encoding, its bytes escaped; empty when there is none.
    // bIncludeHidden: hidden entries are listed too (see setIncludeHidden).
    static QVector<KQ_SourceEntry> listing(const QString &qsPath, qint64 i64SourceDateEpoch = -1,
                                           QString *pqsUndecodable = nullptr, bool bIncludeHidden = false);
    // Builds the image of items that addFiles or addListedFiles collected;
    // what the builds find out about them (the sizing's counts, the
    // directories an attempt made) is kept in their records.
    FRESULT generate(KQ_Items &items, quint64 u64Capacity, quint32 u32SectorsPerCluster);
    // After a build denied for a full root directory: the root entries the
    // items need (the label's included), under the current settings.
    quint32 rootEntriesNeeded() const { return u32RootEntriesNeeded; }
    // The sector size and root entries the build used: a device's own sector
    // size, when none was given, rounds the root to its sectors.
    quint32 sectorSize() const { return settings.u32SectorSize; }
    quint32 rootEntries() const { return settings.u32RootEntries; }

    // --- A disk of several partitions (setPartitionTable names its table) ---
    // The partitions in disk order. A built one's volume takes the builder's
    // settings with those of its wanted in their place (type, size, label,
    // cluster size, reserve, serial, and an EFI system partition by type).
    void setPartitions(const QVector<KQ_PartitionOptions> &asked);
    // The disk's size in bytes (a size=fill partition runs to its end), 0
    // for as large as its partitions need; an output device is its own.
    void setDiskSize(quint64 u64Bytes);
    // The code legacy BIOS runs from the MBR, also of the one-volume disk:
    // 440 bytes, or empty for none.
    void setMbrBootCode(const QByteArray &baCode);
    // After checkOutput: what can be checked of the partitions before their
    // contents are read (their number on the table, their types, legacy-boot
    // marks, a fill partition's place and disk end). False with the error
    // line in lastErrorText.
    bool checkPartitions();
    // The settings of partition i take the place of the builder's (-1: the
    // builder's own again), so that addFiles, addListedFiles and addManifest
    // collect its items as its volume takes them.
    void selectPartition(int i);
    // Builds every partition in disk order: a volume of its items at its
    // place, or an image file's bytes; then the table. items: one list for
    // each partition (those of image partitions stay empty).
    FRESULT generateDisk(std::vector<KQ_Items> &items);
    // The partition the last generateDisk stopped at (from 0), -1 when none.
    int failedPartition() const { return i32FailedPartition; }

#ifdef KQ_BUILDER_TEST_HOOKS
    // Build attempts made by the last generate.
    int attemptCount() const { return i32Attempts; }
    // Automatic capacity passes over the sizes that cannot hold the items
    // (on by default); off, every size from the estimate up is built. For
    // every builder of the process.
    static void setSkipHopelessCapacities(bool bSkip);
    // Whether large files are copied by range, with their holes left out and
    // their data shared where the output allows it (on by default); off,
    // every byte is read and written as on a system without these, the
    // image that the shortcuts must give byte for byte. For every builder of
    // the process.
    static void setShortcuts(bool bOn);
#endif

    // What progress reports are of.
    static constexpr int PhaseWriting = KQ_PhaseWriting;
    static constexpr int PhaseVerifying = KQ_PhaseVerifying;

signals:
    void message(QString qsText);
    // While a device is written (PhaseWriting: the bytes sent to it, of an
    // estimate of all an attempt sends, never below them) and while the
    // output is read back (PhaseVerifying: the bytes compared, of all
    // written), a few times a second; i64Elapsed: milliseconds since the
    // phase began; bDone: the phase's last report, its total exact.
    void progress(int i32Phase, quint64 u64Done, quint64 u64Total, qint64 i64Elapsed, bool bDone);

private:
    void applyEngineSettings();
    // Copies partition i's image file to the disk's sector u64First on,
    // followed by zeros to the end of its room; *pu64Sectors: the sectors it
    // holds.
    FRESULT copyImagePartition(int i, quint64 u64First, quint64 u64Room, quint64 *pu64Sectors);
    // The progress reports go to the signal while it has a receiver.
    void bindProgress();
    // About how many bytes an attempt at the layout writes.
    quint64 writeEstimate(KQ_Items &items, const FatLayout &layout);
    FRESULT generateImage(KQ_Items &items, quint64 u64Capacity, quint32 u32SectorsPerCluster);
    FRESULT attempt(KQ_Items &items, quint32 u32SectorsPerCluster);
    FRESULT buildImage(KQ_Items &items, quint32 u32SectorsPerCluster);

    KQ_BuildSettings settings;
    KQ_BuildLog log;
    // The device the volume is built on (the output, or the RAM drive
    // without one) and the volume.
    FatDevice device;
    FatVolume volume;
    std::unique_ptr<KQ_Collector> collector;
    std::unique_ptr<KQ_Sizer> sizer;
    std::unique_ptr<KQ_Copier> copier;
    std::unique_ptr<KQ_DiskOutput> disk;
    quint64 u64AttemptCapacity = 0;   // of the attempt being made, in bytes
    quint64 u64VolumeBytes = 0;       // the image size the volume of the last mount describes
    FatVolumeInfo builtVolume{};      // the volume of the last mount
    bool bSpaceMayHelp = false;       // the last attempt failed for lack of room
    quint32 u32RootEntriesNeeded = 0;
    // The root entries the reserve lacked in the last attempt.
    quint32 u32ReservedRootEntries = 0;
    Denial lastDenial = DeniedOther;
    QString qsDeniedFolder;
    int i32Attempts = 0;
    QVector<KQ_PartitionOptions> partitions;
    quint64 u64DiskBytes = 0;
    // The builder's own settings while a partition's are in their place.
    KQ_BuildSettings ownSettings;
    int i32Selected = -1;
    int i32FailedPartition = -1;
    QString qsBootSectorFile;  // the boot sector's file, as error lines name it
};

#endif
