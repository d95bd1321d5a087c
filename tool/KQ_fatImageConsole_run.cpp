// The tool's run: options, one builder, its progress on the console, one
// result line and the exit code.
#include "KQ_fatImageConsole.h"


#include "kq_fatfs.h"
#include "kq_platform.h"

int KQ_fatImageConsole::run()
{
    const int i32Parsed = parseArguments();
    errorCode = i32Parsed;
    if (i32Parsed != 0 || options.bHelp || options.bVersion)
        return i32Parsed;

    // The image would take the place of a file it is to hold: refuse before
    // anything is touched. (An output inside a source directory is only left
    // out of the image.)
    if (options.qsFatDir.isEmpty() || bFatDirArchive) {
        const QStringList qslSources = options.qsFatDir.isEmpty() ? options.qslFiles : QStringList{options.qsFatDir};
        for (const QString &qsFile : qslSources) {
            if (kq_same_file(options.qsOutput.toUtf8().constData(), qsFile.toUtf8().constData())) {
                sendOutputLineMessage(tr("ERROR: The output file \"%1\" is also a source file (\"%2\"); "
                                         "choose another output file.")
                                          .arg(options.qsOutput, qsFile));
                return -1;
            }
        }
    }

    kq_fatfs builder;
    const bool bSilent = (options.u32Silent & 1) != 0;
    builder.setUseLfn(options.bLfn);
    builder.setVolumeName(options.qsVolumeName);
    builder.setFatType(options.fatType);
    builder.setRootEntries(options.u32RootEntries);
    builder.setSourceDateEpoch(i64SourceDateEpoch);
    builder.setKeepTimes(options.bKeepTimes);
    builder.setFullSize(options.bFullSize);
    builder.setAlign(u32AlignBytes);
    builder.setSectorSize(options.u32SectorSize, bSectorSizeGiven);
    builder.setFillDevice(bFillDevice);
    const QStringList qslWords = normalisedArguments(QCoreApplication::arguments());
    builder.setVolumeId(qslWords.contains(QStringLiteral("--volume-id")), u32VolumeId);
    builder.setDiskGuid(kq_fatfs::guidBytes(options.qsDiskGuid));
    builder.setPartitionGuid(kq_fatfs::guidBytes(options.qsPartitionGuid));
    builder.setHiddenSectors(bHiddenSectorsGiven, u64HiddenSectors);
    builder.setBootSector(baBootSector, options.qsBootSector);
    if (options.qsPartitionTable == QLatin1String("mbr"))
        builder.setPartitionTable(kq_fatfs::TableMbr);
    else if (options.qsPartitionTable == QLatin1String("gpt"))
        builder.setPartitionTable(kq_fatfs::TableGpt);
    builder.setEsp(options.bEsp);
    builder.setIncludeHidden(options.bIncludeHidden);
    if (attributeRules)
        builder.setAttributeRules(*attributeRules);
    builder.setReserve(u64ReserveBytes, u32ReservePercent, u32ReserveFiles);
    builder.setArchivesAsFiles(options.bArchivesAsFiles);
    builder.setMbrBootCode(baMbrBootCode);
    if (diskPartitions) {
        builder.setPartitions(*diskPartitions);
        builder.setDiskSize(bDiskSizeGiven ? u64Size : 0);
    }
    builder.setVerify(options.bVerify);
    // Without its output file the image would only be built in memory, and
    // the run would end in a success that saved nothing.
    const int i32OsError = builder.setOutputFile(options.qsOutput);
    if (i32OsError != 0) {
        sendOutputLineMessage(builder.outputOpenFailure(i32OsError));
        return -1;
    }
    // An output that cannot take the image is refused before the sources are
    // read.
    if (!builder.checkOutput()) {
        sendOutputLineMessage(builder.lastErrorText());
        builder.closeOutputFile();
        return -1;
    }
    if (!builder.outputNote().isEmpty())
        sendOutputLineMessage(builder.outputNote());
    // Onto a device at a terminal, one line redrawn in place says how far
    // the writing is, instead of a line for every item; the errors and
    // warnings follow the build, as they do silenced.
    bProgressInPlace = kq_output_is_terminal();
    const bool bItemLines = !bSilent && !(bProgressInPlace && builder.outputIsDevice());
    if (bItemLines)
        connect(&builder, &kq_fatfs::message, this, &KQ_fatImageConsole::message);
    if (!bSilent) {
        qsProgressTarget = options.qsOutput;
        connect(&builder, &kq_fatfs::progress, this, &KQ_fatImageConsole::progress);
    }
    if (!options.qsBmap.isEmpty() && builder.outputIsDevice()) {
        sendOutputLineMessage(tr("ERROR: \"%1\" maps an image file, and the output \"%2\" is a device. Nothing was "
                                 "written.")
                                  .arg(QStringLiteral("--bmap"), options.qsOutput));
        builder.closeOutputFile();
        return -1;
    }

    if (diskPartitions && !bOneVolumeAsPartition)
        return runDisk(builder);
    if (bOneVolumeAsPartition && !builder.checkPartitions()) {
        sendOutputLineMessage(builder.lastErrorText());
        builder.closeOutputFile();
        return -1;
    }

    KQ_Items items;
    // An archive named by "--fat-dir" is its tree's root, which is the
    // image's: what "--files" makes of it.
    const int i32Added = !options.qsManifest.isEmpty() ? builder.addManifest(options.qsManifest, options.qsSourceDir, items)
                         : options.qsFatDir.isEmpty() ? builder.addFiles(options.qslFiles, items)
                         : bFatDirArchive             ? builder.addFiles(QStringList{options.qsFatDir}, items)
                                                      : builder.addListedFiles(options.qsFatDir, *fatDirEntries, items);
    for (const QString &qsWarning : builder.warningTexts())
        sendOutputLineMessage(qsWarning);
    if (i32Added != 0) {
        sendOutputLineMessage(builder.lastErrorText());
        sendOutputLineMessage(QString("ret = %1").arg(i32Added));
        builder.closeOutputFile();
        return -1;
    }

    if (bOneVolumeAsPartition) {
        std::vector<KQ_Items> disk;
        disk.push_back(std::move(items));
        errorCode = static_cast<int>(builder.generateDisk(disk));
    } else {
        errorCode = static_cast<int>(builder.generate(items, u64Size, options.u32SectorsPerCluster));
    }
    // Errors and warnings are among the progress lines; silenced, they still
    // say what went wrong.
    if (!bItemLines) {
        endOpenLine();
        for (const QString &qsNotice : builder.noticeTexts())
            sendOutputLineMessage(qsNotice);
    }
    errorCode = finishOutput(builder, errorCode);
    reportResult(errorCode, builder.outputFailureText(), builder.denial(), builder.deniedFolder());
    builder.closeOutputFile();
    return writeBmapOf(builder, errorCode);
}

int KQ_fatImageConsole::finishOutput(kq_fatfs &builder, int errorCode)
{
    // Only a whole image replaces what the output path held.
    if (errorCode == FR_OK && builder.finishOutput() != 0)
        errorCode = FR_DISK_ERR;
    u32RootEntriesNeeded = builder.rootEntriesNeeded();
    options.u32SectorSize = builder.sectorSize();
    options.u32RootEntries = builder.rootEntries();
    return errorCode;
}

int KQ_fatImageConsole::writeBmapOf(kq_fatfs &builder, int errorCode)
{
    QString qsBmapError;
    if (errorCode == FR_OK && !options.qsBmap.isEmpty() &&
        !builder.writeBmap(options.qsOutput, options.qsBmap, &qsBmapError)) {
        sendOutputLineMessage(tr("ERROR: Failed to write the block map \"%1\": %2").arg(options.qsBmap, qsBmapError));
        return FR_DISK_ERR;
    }
    return errorCode;
}

void KQ_fatImageConsole::reportResult(int i32Result, const QString &qsOutputFailure, int i32Denial,
                                      const QString &qsDeniedFolder)
{
    endOpenLine();
    if (i32Result == FR_OK) {
        // The line names what was built: exFAT is never chosen by AUTO, so
        // only a type asked for makes one.
        if (options.fatType == KQ_FatType::ExFat)
            sendOutputLineMessage(tr("Successfully generated exFAT file system data."));
        else
            sendOutputLineMessage(tr("Successfully generated FAT file system data."));
    } else if (i32Result == FR_DENIED && i32Denial == kq_fatfs::DeniedVolumeFull) {
        sendOutputLineMessage(tr("ERROR: Failed to generate FAT image file: the volume is full."));
        sendOutputLineMessage(tr("Please use the \"%1\" parameter to set a larger capacity.")
                                  .arg(QStringLiteral("--size")));
    } else if (i32Result == FR_DENIED && i32Denial == kq_fatfs::DeniedRootFull) {
        // Entries, not files: a long name takes several.
        const quint32 u32PerSector = rootEntriesPerSector(options.u32SectorSize);
        const quint32 u32Largest = largestRootEntries(options.u32SectorSize);
        const quint32 u32Needed = (u32RootEntriesNeeded + u32PerSector - 1) / u32PerSector * u32PerSector;
        sendOutputLineMessage(tr("ERROR: The root directory holds %1 entries, and the files need %2 (a long name "
                                 "takes one entry more for every 13 characters, the label one).")
                                  .arg(options.u32RootEntries)
                                  .arg(u32RootEntriesNeeded));
        if (u32RootEntriesNeeded > options.u32RootEntries && u32Needed <= u32Largest)
            sendOutputLineMessage(tr("Please use \"%1 %2\" or more, or \"%3\", whose root directory has no fixed "
                                     "size.")
                                      .arg(QStringLiteral("--n-root"))
                                      .arg(u32Needed)
                                      .arg(QStringLiteral("--type FAT32")));
        else
            sendOutputLineMessage(tr("Please use \"%1\", whose root directory has no fixed size (\"%2\" goes up "
                                     "to %3).")
                                      .arg(QStringLiteral("--type FAT32"), QStringLiteral("--n-root"))
                                      .arg(u32Largest));
    } else if (i32Result == FR_DENIED && i32Denial == kq_fatfs::DeniedDirectoryFull) {
        sendOutputLineMessage(tr("ERROR: The folder \"%1\" has more entries than a FAT directory can hold "
                                 "(65536; a long name takes one more entry for every 13 characters).")
                                  .arg(qsDeniedFolder));
    } else if (!qsOutputFailure.isEmpty()) {
        sendOutputLineMessage(qsOutputFailure);
    } else {
        sendOutputLineMessage(
            tr("ERROR: Failed to generate FAT image file, error code = %1").arg(resultName(i32Result)));
    }
}

QString KQ_fatImageConsole::resultName(int i32Code)
{
    const char *name = i32Code < 0 ? nullptr : fat_result_name(static_cast<uint32_t>(i32Code));
    return name ? QString::fromLatin1(name) : QString::number(i32Code);
}

void KQ_fatImageConsole::progress(int i32Phase, quint64 u64Done, quint64 u64Total, qint64 i64Elapsed, bool bDone)
{
    const auto mib = [](quint64 u64Bytes) { return QString::number(static_cast<double>(u64Bytes) / 1048576.0, 'f', 1); };
    const double dSeconds = static_cast<double>(i64Elapsed) / 1000.0;
    const QString qsRate = dSeconds > 0 ? mib(static_cast<quint64>(static_cast<double>(u64Done) / dSeconds))
                                        : QStringLiteral("-");
    const bool bWriting = i32Phase == kq_fatfs::PhaseWriting;
    QString qsText;
    if (bDone && bWriting)
        qsText = tr("Wrote %1 MiB to \"%2\" in %3 s, %4 MiB/s.")
                     .arg(mib(u64Done), qsProgressTarget, QString::number(dSeconds, 'f', 1), qsRate);
    else if (bDone)
        qsText = tr("Verified \"%1\": the %2 MiB written read back as written (%3 s, %4 MiB/s).")
                     .arg(qsProgressTarget, mib(u64Done), QString::number(dSeconds, 'f', 1), qsRate);
    else if (!bProgressInPlace)
        return;  // off a terminal, only the end of each phase is said
    else
        qsText = (bWriting ? tr("Writing \"%1\": %2 of %3 MiB (%4%), %5 MiB/s")
                           : tr("Verifying \"%1\": %2 of %3 MiB (%4%), %5 MiB/s"))
                     .arg(qsProgressTarget, mib(u64Done), mib(u64Total))
                     .arg(u64Total ? u64Done * 100 / u64Total : 100)
                     .arg(qsRate);
    // A line of items still open ends before a report of its own.
    if (!bProgressInPlace || !bProgressShown)
        endOpenLine();
    if (bProgressInPlace) {
        // The line is redrawn from its start, and what a longer one before it
        // left is covered with spaces.
        const int i32Cover = qMax(0, i32ProgressWidth - qsText.size());
        emit sendOutputMessage(QStringLiteral("\r") + qsText + QString(i32Cover, QLatin1Char(' ')) +
                               (bDone ? QStringLiteral("\n") : QString()));
        i32ProgressWidth = bDone ? 0 : qsText.size();
        bProgressShown = !bDone;
        bLineOpen = !bDone;
        return;
    }
    sendOutputLineMessage(qsText);
}

void KQ_fatImageConsole::endOpenLine()
{
    // A progress text may still wait for the end of its line, and a line
    // redrawn in place is one.
    if (bLineOpen)
        emit sendOutputMessage(QStringLiteral("\n"));
    bLineOpen = false;
    bProgressShown = false;
    i32ProgressWidth = 0;
}

void KQ_fatImageConsole::message(QString qsMessage)
{
    if (!qsMessage.isEmpty())
        bLineOpen = !qsMessage.endsWith(QLatin1Char('\n'));
    emit sendOutputMessage(qsMessage);
}
