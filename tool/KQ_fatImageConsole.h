// The image tool: reads its options, builds one FAT image with kq_fatfs and
// reports the result as one line and the exit code.
#ifndef KQ_FATIMAGECONSOLE_H
#define KQ_FATIMAGECONSOLE_H

#include <QString>
#include <QStringList>
#include <QVector>
#include <memory>

#include "KQ_ARGSPARSE.h"
#include "KQ_Console.h"
#include "fat.h"

struct KQ_SourceEntry;
struct KQ_AttributeRule;  // kq_attributes.h
struct KQ_PartitionOptions;  // kq_partitions.h
class KQ_Items;           // kq_item.h
class kq_fatfs;
enum class KQ_FatType : uint8_t;  // kq_fattype.h

class KQ_fatImageConsole : public KQ_Console
{
    Q_OBJECT

public:
    // What the command line sets: one member for each option.
    struct Options {
        bool bHelp = false;
        quint32 u32Silent = 0;
        bool bLfn = false;
        QString qsType;
        KQ_FatType fatType{};  // what qsType names
        quint32 u32RootEntries = 0;
        QString qsSize;
        QString qsVolumeName;
        QStringList qslFiles;
        QString qsOutput;
        QString qsFatDir;
        quint32 u32SectorsPerCluster = 0;
        bool bKeepTimes = false;
        bool bFullSize = false;
        bool bVersion = false;
        quint32 u32SectorSize = 0;
        QString qsPartitionTable;
        bool bEsp = false;
        QString qsVolumeId;
        QString qsDiskGuid;
        QString qsPartitionGuid;
        QStringList qslAttributes;
        bool bIncludeHidden = false;
        QString qsReserve;
        QString qsManifest;
        QString qsSourceDir;
        bool bArchivesAsFiles = false;
        QString qsAlign;
        QString qsBmap;
        QStringList qslPartitions;
        QString qsMbrBootCode;
        QString qsHiddenSectors;
        QString qsBootSector;
        bool bVerify = false;
    };

    KQ_fatImageConsole(int &argc, char **argv);

    int run() override;
    // 0 when the run may go on (also after "--help"); otherwise the exit code,
    // its reason already printed.
    int parseArguments();
    void printUsage(const QString &programName);
    void printVersion();
    // The "--size" text as a byte count; all bits set when it is not one, all
    // bits but the lowest when it is one beyond 64 bits.
    static quint64 parseSize(const QString &text);
    // The command line as the parser reads it: "--name=value" split in two,
    // the values of every "--files" joined under the first, and those of
    // every "--attributes" under its first.
    static QStringList normalisedArguments(const QStringList &qslArguments);
    // The tool's options as the parser declares them, each row bound to its
    // member of *pOptions.
    static QVector<KQ_ARGSPARSE_ITEM> optionTable(Options *pOptions);
    // The name of a result code, or the code in decimal when it has none.
    static QString resultName(int i32Code);
    // A SOURCE_DATE_EPOCH value as seconds since 1970; -1 when it is not a
    // plain decimal count of them (up to the end of the year 9999).
    static qint64 parseSourceDateEpoch(const QString &text);
    // The root directory of FAT12/16 in whole sectors of entries: how many
    // one sector holds, and the most its 16-bit count allows.
    static quint32 rootEntriesPerSector(quint32 u32SectorSize);
    static quint32 largestRootEntries(quint32 u32SectorSize);
    // A "--volume-id" value: 1 to 8 hex digits, or two groups of 4 with a '-'
    // between them as readers print the serial; false when it is neither.
    static bool parseVolumeId(const QString &text, quint32 *pu32Serial);
    // A "--reserve" value: a size as "--size" takes it, a whole percent
    // ("20%") and "files=N", alone or joined by ',' (each kind once); false
    // when it is none of these.
    static bool parseReserve(const QString &text, quint64 *pu64Bytes, quint32 *pu32Percent, quint32 *pu32Files);
    // A "--partition" value: comma-separated key=value items and flags (a ','
    // or '\' within a value written "\," or "\\"); false with *pqsReason
    // (what is wrong, for an error line) when the text is none.
    static bool parsePartitionOptions(const QString &text, KQ_PartitionOptions *pPartition, QString *pqsReason);

private slots:
    void message(QString qsMessage);
    // A report of kq_fatfs::progress: at a terminal one line redrawn in place,
    // elsewhere a line at the end of each phase.
    void progress(int i32Phase, quint64 u64Done, quint64 u64Total, qint64 i64Elapsed, bool bDone);

private:
    int listFatDir();
    // The identifier options: 0, or the exit code of a malformed one (its
    // line printed).
    int checkIdentifiers();
    // The attribute rules and the reserve: 0, or the exit code of a
    // malformed one (its line printed).
    int checkRulesAndReserve();
    // "--partition", "--mbr-boot-code" and the options that go with a disk:
    // 0, or the exit code of a refusal (its line printed).
    int checkPartitions();
    // Lists a folder that becomes a volume (qsOption names where it was
    // given, for messages) into *pEntries; 0 or -1 (its line printed).
    int listFolder(const QString &qsFolder, const QString &qsOption, QVector<KQ_SourceEntry> *pEntries);
    // Collects and builds the disk of "--partition" values: the exit code.
    int runDisk(kq_fatfs &builder);
    // "--hidden-sectors" and "--boot-sector" (whose file is read here): 0,
    // or the exit code of a refused one (its line printed).
    int checkBootOptions();
    qint64 readSourceDateEpoch();
    void reportResult(int i32Result, const QString &qsOutputFailure, int i32Denial, const QString &qsDeniedFolder);
    // The built image put in place of what the output path held (a failed
    // one never is) and what the build chose noted: the run's result.
    int finishOutput(kq_fatfs &builder, int errorCode);
    // The block map of a built image, when one is asked: the run's result.
    int writeBmapOf(kq_fatfs &builder, int errorCode);
    // Ends the line that progress text left open, if any.
    void endOpenLine();

    Options options;
    // The entries of the "--fat-dir" folder as its one listing found them.
    std::shared_ptr<QVector<KQ_SourceEntry>> fatDirEntries;
    // "--fat-dir" names an archive (or standard input), whose tree is the
    // image's.
    bool bFatDirArchive = false;
    quint64 u64Size;
    bool bFillDevice = false;     // "--size device"
    bool bSectorSizeGiven = false;
    quint32 u32VolumeId = 0;
    // The "--attributes" rules as read, in their order.
    std::shared_ptr<QVector<KQ_AttributeRule>> attributeRules;
    quint32 u32AlignBytes = 0;  // "--align", 0 when not given
    bool bHiddenSectorsGiven = false;
    quint64 u64HiddenSectors = 0;
    QByteArray baBootSector;  // the "--boot-sector" file's bytes; empty when not given
    quint64 u64ReserveBytes = 0;
    quint32 u32ReservePercent = 0;
    quint32 u32ReserveFiles = 0;
    qint64 i64SourceDateEpoch;  // -1: the clock
    quint32 u32RootEntriesNeeded = 0;  // by the last build denied for a full root
    bool bLineOpen = false;  // the last progress text did not end its line
    // The partitions of a disk; empty for a disk of one volume. Given as
    // "--partition" values, or made of the one-volume options where the disk
    // needs a plan of partitions (an alignment beyond 1 MiB).
    std::shared_ptr<QVector<KQ_PartitionOptions>> diskPartitions;
    bool bOneVolumeAsPartition = false;
    bool bDiskSizeGiven = false;  // "--size" with "--partition": the disk's
    QByteArray baMbrBootCode;     // 440 bytes, or empty
    bool bProgressInPlace = false;  // the output is a terminal
    bool bProgressShown = false;    // a progress line drawn in place, not yet ended
    int i32ProgressWidth = 0;       // its length
    QString qsProgressTarget;       // the output the reports name
};

#endif
