// What the parts of the builder share: the settings of the builds, and the
// lines a build says (progress, errors and warnings), which the lines of an
// attempt that is retried at a larger size are held back among.
#ifndef KQ_BUILDCONTEXT_H
#define KQ_BUILDCONTEXT_H

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <cstdint>
#include <functional>

#include "kq_attributes.h"
#include "kq_fattype.h"

// What a progress report is of (KQ_BuildLog::progress).
enum KQ_ProgressPhase { KQ_PhaseWriting = 0, KQ_PhaseVerifying = 1 };

struct KQ_BuildSettings {
    enum PartitionTable { TableNone, TableMbr, TableGpt };

    bool bUseLfn = true;
    QString qsVolumeName;
    KQ_FatType fatType = KQ_FatType::Auto;
    quint32 u32RootEntries = 512;    // of a FAT12/16 root directory
    qint64 i64SourceDateEpoch = -1;  // -1: the clock
    bool bKeepTimes = false;
    bool bFullSize = false;
    // The boundary of the image the data region and every cluster start on
    // (bytes, a power of two); 0 lays the volume out as it always was.
    quint32 u32AlignBytes = 0;
    quint32 u32SectorSize = 512;
    bool bSectorSizeGiven = true;
    bool bFillDevice = false;
    bool bVolumeIdGiven = false;
    quint32 u32VolumeId = 0;
    QByteArray baDiskGuid;  // given, on-disk order; empty: derived
    QByteArray baPartitionGuid;
    PartitionTable partitionTable = TableNone;
    bool bEsp = false;
    // On a disk of several partitions: the partition whose volume is being
    // built (from 0; -1 for the one-volume forms), its first sector on the
    // disk and the sectors the volume may take (0: as many as it needs).
    int i32Partition = -1;
    quint64 u64PartitionFirst = 0;
    quint64 u64PartitionRoom = 0;
    // A bare volume that another tool places in a disk records where it will
    // lie there (the sectors before it) instead of 0.
    bool bHiddenSectorsGiven = false;
    quint64 u64HiddenSectors = 0;
    // A FAT boot sector made elsewhere whose boot code the volume keeps
    // (kq_bootcode.h); empty: the engine's own.
    QByteArray baBootSector;
    // The output is read back once it is flushed, and a build whose output
    // does not hold what was written to it fails.
    bool bVerify = false;
    // Hidden source files and folders are collected too (with their hidden
    // and system attributes), not left out.
    bool bIncludeHidden = false;
    // Applied to the collected tree, in order (kq_attributes.h).
    QVector<KQ_AttributeRule> attributeRules;
    // Room the volume keeps free beyond what the items take: bytes, a share
    // in percent of the bytes the files take in clusters, and more files in
    // the root directory (names of up to 13 characters on FAT, 15 on exFAT;
    // room for bytes is room for one such file at least).
    quint64 u64ReserveBytes = 0;
    quint32 u32ReservePercent = 0;
    quint32 u32ReserveFiles = 0;
    // A named path that holds an archive is copied as the file it is, not
    // taken as the tree it holds.
    bool bArchivesAsFiles = false;

    bool reserves() const { return u64ReserveBytes != 0 || u32ReservePercent != 0 || u32ReserveFiles != 0; }
    bool exfat() const { return fatType == KQ_FatType::ExFat; }
    // The exFAT time-zone field of the times the build records.
    uint8_t timeZoneField() const;
    // The same field for a time kept from a source, modified at i64Seconds
    // (since 1970): the offset the zone had at that instant.
    uint8_t timeZoneFieldAt(qint64 i64Seconds) const;
    // The FAT date and time an item modified at i64Modified (seconds since
    // 1970) keeps.
    uint32_t keptStamp(qint64 i64Modified) const;
    // exFAT's 10 ms steps (0-199) beyond that stamp's two seconds.
    uint8_t keptTenMs(qint64 i64Modified, int i32Milliseconds) const;
};

class KQ_BuildLog
{
public:
    // Where the lines go (the builder's message signal), and whether anyone
    // receives them: the progress lines of every item are only put together
    // for a listener.
    std::function<void(const QString &)> emitText;
    std::function<bool()> listening;

    // The progress of writing a device and of reading the output back
    // (kq_fatfs::progress): the phase, the bytes done of all there are (a
    // write's total is an estimate, never below what is done), the
    // milliseconds since the phase began, and whether it is done. Unset:
    // no one listens.
    std::function<void(int i32Phase, quint64 u64Done, quint64 u64Total, qint64 i64Elapsed, bool bDone)> progress;

    bool reporting() const { return listening(); }
    // Emits the text, or keeps it while the lines of an attempt are held.
    void say(const QString &qsText)
    {
        if (!bHold)
            emitText(qsText);
        else if (reporting())
            qsHeld += qsText;
    }
    void line(const QString &qsText) { say(qsText + QLatin1Char('\n')); }
    // An error or warning line: a progress line, and a notice.
    void notice(const QString &qsLine)
    {
        qslNotices.append(qsLine);
        line(qsLine);
    }
    // Holds the lines from now on, and lets those of the last attempt go.
    void hold() { bHold = true; }
    void startAttempt()
    {
        qsHeld.clear();
        qslNotices.clear();
    }
    // Stops holding the lines and lets those held go unsaid: the caller
    // says them its own way (as an error line of its own).
    void drop()
    {
        bHold = false;
        qsHeld.clear();
    }
    void release()
    {
        bHold = false;
        if (!qsHeld.isEmpty())
            emitText(qsHeld);
        qsHeld.clear();
    }

    QStringList qslNotices;  // of the current generate (its last attempt)
    // The error line of the last collection or output check that failed.
    QString qsLastError;

private:
    bool bHold = false;
    QString qsHeld;
};

#endif
