// The tool's options: declaration, validation, the usage page and the
// listing of "--fat-dir".
#include "KQ_fatImageConsole.h"

#include <QDir>
#include <QFileInfo>
#include <QVector>
#include <algorithm>

#include "KQ_ARGSPARSE.h"
#include "kq_attributes.h"
#include "kq_fatfs.h"
#include "kq_fattype.h"

namespace {

// parseSize's answer to a text that is no size. The largest 64-bit number is given up for it:
// parseSize refuses that number when it is typed out as well, so the value keeps one meaning.
constexpr quint64 INVALID_SIZE = ~0ULL;
// A size beyond 64 bits: no volume can have it, and the check of the layout
// says it is too large rather than building at whatever the product wrapped to.
constexpr quint64 OVERFLOWING_SIZE = INVALID_SIZE - 1;
// The fixed root directory of FAT12/16: whole sectors of 16 entries, counted
// in a 16-bit field.
constexpr quint32 ROOT_ENTRY_BYTES = 32;
// 65535 is not a whole number of sectors, so largestRootEntries rounds it down to the sector size
// in use: 65520 entries at 512 bytes.
constexpr quint32 ROOT_ENTRY_FIELD_MAX = 65535;
// parseArguments checks "--sector-size" against this list, and checkBootOptions uses it to decide
// whether the length of a boot sector file can stand for a sector size.
constexpr quint32 SECTOR_SIZES[] = {512, 1024, 2048, 4096};
// readSourceDateEpoch's answer to a value that is set but not a time.
constexpr qint64 MALFORMED_EPOCH = -2;
// "--align": from a 4 KiB page to the largest erase block a layout pads to.
constexpr quint64 ALIGN_LEAST_BYTES = 4096;
// 16777216 fits in 32 bits, which the narrowing to u32AlignBytes relies on. Both special answers
// of parseSize lie far above it, so the range check on "--align" refuses them without naming them.
constexpr quint64 ALIGN_MOST_BYTES = 16 * 1048576;

}  // namespace

// An epoch of -1 stands for "not set" until parseArguments reads the environment. A size of 0
// stays in place when "--size" is left out, AUTO or "device".
KQ_fatImageConsole::KQ_fatImageConsole(int &argc, char **argv)
    : KQ_Console(argc, argv),
      u64Size(0),
      i64SourceDateEpoch(-1)
{
}

// Works in two passes: the first splits words at '=', the second gathers the options that may be
// repeated. "--files a --lfn --files=b" becomes "--files a b --lfn". The program's path stays the
// first word, so callers that look at positions start at 1.
QStringList KQ_fatImageConsole::normalisedArguments(const QStringList &qslArguments)
{
    // "--name=value" is "--name value"; "--name=" alone is the option without
    // its value, which the parser then reports. Every "--files" adds its
    // values to one list, in order, at the place of the first.
    QStringList qslWords;
    for (const QString &qsWord : qslArguments) {
        // The first '=' alone splits a word, so a value may hold more of them:
        // "--attributes=*.SYS=rhs" gives "--attributes" and "*.SYS=rhs".
        const int i32Equals = qsWord.indexOf(QLatin1Char('='));
        // The '=' must lie behind at least one letter of a name: in "--=x" it is at index 2 and
        // the word stays whole. A value such as "*.SYS=rhs" has no leading dashes and is not split
        // either.
        if (qsWord.startsWith(QLatin1String("--")) && i32Equals > 2) {
            qslWords << qsWord.left(i32Equals);
            if (i32Equals + 1 < qsWord.size())
                qslWords << qsWord.mid(i32Equals + 1);
        } else {
            qslWords << qsWord;
        }
    }
    // Every "--attributes" is gathered the same way: its rules keep their
    // order, which decides between them; so is every "--partition", whose
    // order is the disk's.
    static const QStringList GATHERED = {QStringLiteral("--files"), QStringLiteral("--attributes"),
                                         QStringLiteral("--partition")};
    QStringList qslResult;
    // Each position is one past the last value gathered so far for that option, counted in
    // qslResult. It goes stale with an insertion further forward unless it is moved along.
    QHash<QString, int> ends;  // where the next value of each gathered option goes
    QString qsGathering;       // the gathered option whose values follow
    for (const QString &qsWord : qslWords) {
        // A lone "-" counts as a value, since it names standard input; another word with a leading
        // dash starts a new option and ends the gathering before it.
        if (qsWord.startsWith(QLatin1Char('-')) && qsWord != QLatin1String("-")) {
            qsGathering = GATHERED.contains(qsWord) ? qsWord : QString();
            // A repeated gathered option is not written again; qsGathering alone is set, and the
            // values that follow go to the place its first occurrence holds.
            if (qsGathering.isEmpty() || !ends.contains(qsGathering)) {
                qslResult << qsWord;
                if (!qsGathering.isEmpty())
                    ends.insert(qsGathering, qslResult.size());
            }
        } else if (!qsGathering.isEmpty()) {
            const int i32At = ends.value(qsGathering);
            qslResult.insert(i32At, qsWord);
            // An insertion shifts what lies behind it. In "--files a --attributes r --files b" the
            // ends are 2 and 4 when b arrives; b goes in at 2, and the ends become 3 and 5.
            // Without this a later rule would land in front of r and change which one wins. Two
            // options cannot share an end, as each end lies behind its own option's word.
            for (auto it = ends.begin(); it != ends.end(); ++it) {
                if (it.value() >= i32At)
                    ++it.value();
            }
        } else {
            // The program's path, stray words in front of the first option and the values of
            // options that are not gathered keep their places.
            qslResult << qsWord;
        }
    }
    return qslResult;
}

// The rows hold addresses of fields in *pOptions, so that object has to stay in place for as long
// as the table is used. The last column is the value of an option left out. The "stringlist" rows
// are the ones normalisedArguments gathers; a new one has to be added to GATHERED too, or its
// repeats are not joined.
QVector<KQ_ARGSPARSE_ITEM> KQ_fatImageConsole::optionTable(Options *pOptions)
{
    return {
        {"--help", "bool", &pOptions->bHelp, QVariant()},
        {"--silent", "uint32", &pOptions->u32Silent, 0},
        {"--lfn", "bool", &pOptions->bLfn, QVariant()},
        {"--type", "string", &pOptions->qsType, "AUTO"},
        {"--n-root", "uint32", &pOptions->u32RootEntries, 512},
        {"--size", "string", &pOptions->qsSize, "AUTO"},
        {"--volume-name", "string", &pOptions->qsVolumeName, QString()},
        {"--files", "stringlist", &pOptions->qslFiles, QVariant()},
        {"--output", "string", &pOptions->qsOutput, "disk.ram"},
        {"--fat-dir", "string", &pOptions->qsFatDir, QString()},
        {"--sectors-per-cluster", "uint32", &pOptions->u32SectorsPerCluster, 1},
        {"--keep-times", "bool", &pOptions->bKeepTimes, QVariant()},
        {"--full-size", "bool", &pOptions->bFullSize, QVariant()},
        {"--version", "bool", &pOptions->bVersion, QVariant()},
        {"--partition-table", "string", &pOptions->qsPartitionTable, "none"},
        {"--esp", "bool", &pOptions->bEsp, QVariant()},
        {"--sector-size", "uint32", &pOptions->u32SectorSize, 512},
        {"--volume-id", "string", &pOptions->qsVolumeId, QString()},
        {"--disk-guid", "string", &pOptions->qsDiskGuid, QString()},
        {"--partition-guid", "string", &pOptions->qsPartitionGuid, QString()},
        {"--attributes", "stringlist", &pOptions->qslAttributes, QVariant()},
        {"--include-hidden", "bool", &pOptions->bIncludeHidden, QVariant()},
        {"--reserve", "string", &pOptions->qsReserve, QString()},
        {"--manifest", "string", &pOptions->qsManifest, QString()},
        {"--source-dir", "string", &pOptions->qsSourceDir, QString()},
        {"--archives-as-files", "bool", &pOptions->bArchivesAsFiles, QVariant()},
        {"--align", "string", &pOptions->qsAlign, QString()},
        {"--bmap", "string", &pOptions->qsBmap, QString()},
        {"--partition", "stringlist", &pOptions->qslPartitions, QVariant()},
        {"--mbr-boot-code", "string", &pOptions->qsMbrBootCode, QString()},
        {"--hidden-sectors", "string", &pOptions->qsHiddenSectors, QString()},
        {"--boot-sector", "string", &pOptions->qsBootSector, QString()},
        {"--verify", "bool", &pOptions->bVerify, QVariant()},
    };
}

// Checks run from the general to the particular: the parser's own errors, "--version" and
// "--help", words nobody knows, options that exclude one another, then single values. The source
// folder is read last, so a refused command line costs no listing. A result of 0 also follows
// "--version" and "--help", so it does not by itself mean that a build is wanted.
int KQ_fatImageConsole::parseArguments()
{
    KQ_ARGSPARSE args(normalisedArguments(QCoreApplication::arguments()));
    // The program's own name is only shown by the usage text: resolving the
    // program's path takes a system call for every segment of it.
    const auto programName = [] { return QFileInfo(QCoreApplication::applicationFilePath()).fileName(); };
    // This returns before stray words are collected: when the parser is left with no option, the
    // usage page is the whole answer.
    if (args.isEmpty()) {
        printUsage(programName());
        return -1;
    }
    // Words before the first option belong to none (the parser drops them
    // with the program's path): a folder whose "--fat-dir" was forgotten.
    QStringList qslStray;
    {
        // Starts at 1 to pass over the program's path and stops at the first word with a leading
        // dash. For "tool src --lfn" it finds "src".
        const QStringList qslWords = normalisedArguments(QCoreApplication::arguments());
        for (int i = 1; i < qslWords.size() && !qslWords.at(i).startsWith(QLatin1Char('-')); ++i)
            qslStray << qslWords.at(i);
    }
    // An empty value reads as the option left out.
    const bool bFatDirGiven = args.exists(QStringLiteral("--fat-dir"));
    // Noted before getArgs runs, because what is left in args afterwards is taken for unknown
    // options.
    const bool bManifestGiven = args.exists(QStringLiteral("--manifest"));
    const bool bSourceDirGiven = args.exists(QStringLiteral("--source-dir"));
    QVector<KQ_ARGSPARSE_ITEM> qvOptions = optionTable(&options);
    // The table points into the member `options`, so this call fills it directly; the checks below
    // read and adjust that same object.
    const int i32Result = args.getArgs(qvOptions);
    errorCode = i32Result;
    // This comes before "--version" and "--help" are looked at, so a malformed option fails the
    // run even when one of them is present.
    if (i32Result != 0) {
        sendOutputLineMessage(args.errorText());
        return i32Result;
    }
    QStringList qslUnknown;
    // Whatever getArgs left behind has no row in optionTable. It is named here as a warning and
    // turned into a refusal further down, so that "--help" and "--version" still answer beside a
    // mistyped option.
    if (!args.isEmpty()) {
        qslUnknown = args.getUnparsedArgs();
        for (const QString &qsKey : qslUnknown)
            sendOutputLineMessage(tr("WARNING: Unknown arg %1").arg(qsKey));
    }
    for (const QString &qsWord : qslStray)
        sendOutputLineMessage(tr("WARNING: \"%1\" belongs to no option").arg(qsWord));
    // With both options given the version wins. Both return 0 ahead of the refusals of unknown and
    // stray words.
    if (options.bVersion) {
        printVersion();
        return 0;
    }
    if (options.bHelp) {
        printUsage(programName());
        return 0;
    }
    // A mistyped option would otherwise leave its value unused and build
    // something other than what was asked for.
    if (!qslUnknown.isEmpty()) {
        sendOutputLineMessage(tr("ERROR: Unknown options; nothing was built. \"%1\" lists the options.")
                                  .arg(QStringLiteral("--help")));
        return KQ_ARGSPARSE::ARGS_NO_VALUE;
    }
    if (!qslStray.isEmpty()) {
        sendOutputLineMessage(tr("ERROR: Words that belong to no option; nothing was built. \"%1\" lists the "
                                 "options.")
                                  .arg(QStringLiteral("--help")));
        return KQ_ARGSPARSE::ARGS_NO_VALUE;
    }
    // A quoted shell variable that is unset gives such an empty value. Without this check the run
    // would go on as if the option had not been written, and the message about a missing source
    // would mislead.
    if (bFatDirGiven && options.qsFatDir.isEmpty()) {
        sendOutputLineMessage(tr("ERROR: \"%1\" names no folder: its value is empty.")
                                  .arg(QStringLiteral("--fat-dir")));
        return -1;
    }
    if (bManifestGiven && options.qsManifest.isEmpty()) {
        sendOutputLineMessage(tr("ERROR: \"%1\" names no manifest: its value is empty.")
                                  .arg(QStringLiteral("--manifest")));
        return -1;
    }
    // A manifest says all that the image holds, and in which order: the
    // files and folders of other options would have no place in that order.
    if (bManifestGiven && (!options.qsFatDir.isEmpty() || !options.qslFiles.isEmpty())) {
        sendOutputLineMessage(tr("ERROR: \"%1\" cannot be used with \"%2\" or \"%3\": the manifest lists "
                                 "everything the image holds; list those files in it.")
                                  .arg(QStringLiteral("--manifest"), QStringLiteral("--fat-dir"),
                                       QStringLiteral("--files")));
        return KQ_ARGSPARSE::ARGS_NO_VALUE;
    }
    // This is asked before the test for an empty value, so "--source-dir" without a manifest is
    // told what it lacks whatever its value is.
    if (bSourceDirGiven && !bManifestGiven) {
        sendOutputLineMessage(tr("ERROR: \"%1\" names the folder of the files a manifest lists; it needs "
                                 "\"%2\".")
                                  .arg(QStringLiteral("--source-dir"), QStringLiteral("--manifest")));
        return KQ_ARGSPARSE::ARGS_NO_VALUE;
    }
    if (bSourceDirGiven && options.qsSourceDir.isEmpty()) {
        sendOutputLineMessage(tr("ERROR: \"%1\" names no folder: its value is empty.")
                                  .arg(QStringLiteral("--source-dir")));
        return -1;
    }
    // A disk of partitions names what each holds in its own "--partition".
    const bool bPartitionsGiven = args.exists(QStringLiteral("--partition")) || !options.qslPartitions.isEmpty();
    if (bPartitionsGiven && (bFatDirGiven || !options.qslFiles.isEmpty() || bManifestGiven)) {
        sendOutputLineMessage(tr("ERROR: \"%1\" cannot be used with \"%2\", \"%3\" or \"%4\": each partition "
                                 "names what it holds in its own (\"%1 fat-dir=DIR\", \"manifest=FILE\" or "
                                 "\"image=FILE\").")
                                  .arg(QStringLiteral("--partition"), QStringLiteral("--fat-dir"),
                                       QStringLiteral("--files"), QStringLiteral("--manifest")));
        return KQ_ARGSPARSE::ARGS_NO_VALUE;
    }
    // An image of nothing is most likely a forgotten source; an empty folder
    // still makes one on purpose.
    if (!bPartitionsGiven && options.qsFatDir.isEmpty() && options.qslFiles.isEmpty() && !bManifestGiven) {
        sendOutputLineMessage(tr("ERROR: Nothing to build from: \"%1\" names the folder whose contents become "
                                 "the image, \"%2\" the files and folders to copy (an empty folder makes an "
                                 "empty image).")
                                  .arg(QStringLiteral("--fat-dir"), QStringLiteral("--files")));
        return -1;
    }
    // Both would fill the same root directory; the combinations with "--partition" and
    // "--manifest" have been refused by now, which leaves this pair.
    if (!options.qsFatDir.isEmpty() && !options.qslFiles.isEmpty()) {
        sendOutputLineMessage(tr("ERROR: \"%1\" and \"%2\" cannot be used together: \"%1\" copies the "
                                 "contents of one folder, \"%2\" the files and folders named.")
                                  .arg(QStringLiteral("--fat-dir"), QStringLiteral("--files")));
        return KQ_ARGSPARSE::ARGS_NO_VALUE;
    }
    // This has to come before the root directory is worked out: rootEntriesPerSector gives 0 for a
    // size below 32, and largestRootEntries divides by that result.
    if (std::find(std::begin(SECTOR_SIZES), std::end(SECTOR_SIZES), options.u32SectorSize) ==
        std::end(SECTOR_SIZES)) {
        sendOutputLineMessage(tr("ERROR: Invalid sector size %1: the sector size is 512, 1024, 2048 or 4096 "
                                 "bytes (\"%2\").")
                                  .arg(options.u32SectorSize)
                                  .arg(QStringLiteral("--sector-size")));
        return -1;
    }
    // The root directory takes whole sectors; the count says how many, in a
    // 16-bit field.
    const quint32 u32PerSector = rootEntriesPerSector(options.u32SectorSize);
    const quint32 u32MaxRoot = largestRootEntries(options.u32SectorSize);
    // A count below one full sector is accepted, though the message gives whole sectors as the
    // range: 1 passes and is rounded up below. At 512 bytes the range shown is 16 to 65520.
    if (options.u32RootEntries == 0 || options.u32RootEntries > u32MaxRoot) {
        sendOutputLineMessage(tr("ERROR: Invalid root directory size %1: the root directory of FAT12/16 holds "
                                 "%2 to %3 entries (\"%4\").")
                                  .arg(options.u32RootEntries)
                                  .arg(u32PerSector)
                                  .arg(u32MaxRoot)
                                  .arg(QStringLiteral("--n-root")));
        return -1;
    }
    // Rounds up to whole sectors: 100 entries at 512 bytes give (100 + 15) / 16 * 16 = 112. The
    // result cannot pass u32MaxRoot, because that is itself a multiple of u32PerSector, and the
    // range check above keeps the sum from wrapping.
    options.u32RootEntries = (options.u32RootEntries + u32PerSector - 1) / u32PerSector * u32PerSector;
    // Has to be settled before listFatDir at the end, since listFolder hands the epoch on to the
    // listing. An unset variable gives -1 and the run goes on; the malformed answer alone stops
    // it.
    i64SourceDateEpoch = readSourceDateEpoch();
    if (i64SourceDateEpoch == MALFORMED_EPOCH)
        return -1;
    // Left out, the sector size is the output device's (512 on a file).
    bSectorSizeGiven =
        normalisedArguments(QCoreApplication::arguments()).contains(QStringLiteral("--sector-size"));
    // "device" is matched in any mix of capitals and small letters, AUTO in capitals alone. For
    // both, u64Size keeps the 0 of the constructor.
    bFillDevice = options.qsSize.compare(QLatin1String("device"), Qt::CaseInsensitive) == 0;
    if (!bFillDevice && !options.qsSize.isEmpty() && options.qsSize != QLatin1String("AUTO")) {
        u64Size = parseSize(options.qsSize);
        // A size too large for 64 bits is not stopped here: it stays in u64Size as
        // OVERFLOWING_SIZE, for the check of the layout to refuse.
        if (u64Size == INVALID_SIZE) {
            sendOutputLineMessage(tr("ERROR: Invalid size %1").arg(options.qsSize));
            return -1;
        }
    }
    // An unknown type falls back with a warning, whereas an unknown partition table below ends the
    // run. Later checks read fatType, while qsType keeps the text as it was typed.
    if (!kq_fatTypeFromText(options.qsType, &options.fatType)) {
        sendOutputLineMessage(
            tr("WARNING: Unknown FAT type %1; the type is chosen automatically.").arg(options.qsType));
        options.fatType = KQ_FatType::Auto;
    }
    const QString qsTable = options.qsPartitionTable.toLower();
    if (qsTable != QLatin1String("none") && qsTable != QLatin1String("mbr") && qsTable != QLatin1String("gpt")) {
        sendOutputLineMessage(tr("ERROR: Unknown partition table \"%1\": \"%2\" takes none, mbr or gpt.")
                                  .arg(options.qsPartitionTable, QStringLiteral("--partition-table")));
        return -1;
    }
    // The lower-case form is stored because later checks compare it exactly with "none" and "gpt";
    // "GPT" left as typed would make checkIdentifiers warn that a GUID sets nothing.
    options.qsPartitionTable = qsTable;
    // Presence is looked up in the words because the default is an empty text, which is also what
    // an empty value gives. That way an empty "--align" reaches parseSize and is refused.
    if (normalisedArguments(QCoreApplication::arguments()).contains(QStringLiteral("--align"))) {
        // On a disk the partitions start and end on the boundary too, so
        // that it is one of the disk as well as of each volume.
        const quint64 u64Align = parseSize(options.qsAlign);
        // A power of two has one bit set, so taking 1 away leaves no bit in common: 1M passes. 6K
        // is 6144, and 6144 & 6143 is 4096, so it is refused.
        if (u64Align < ALIGN_LEAST_BYTES || u64Align > ALIGN_MOST_BYTES || (u64Align & (u64Align - 1)) != 0) {
            sendOutputLineMessage(tr("ERROR: Invalid alignment \"%1\": \"%2\" takes a power of two from 4K to %3 "
                                     "(\"%2 1M\"). Nothing was built.")
                                      .arg(options.qsAlign, QStringLiteral("--align"), QStringLiteral("16M")));
            return KQ_ARGSPARSE::ARGS_NO_VALUE;
        }
        u32AlignBytes = static_cast<quint32>(u64Align);
    }
    // The checks from here on need the partition table and the FAT type in their final form:
    // checkIdentifiers and checkBootOptions both decide by them. A result other than 0 is passed
    // on unchanged.
    if (const int i32Partitions = checkPartitions())
        return i32Partitions;
    if (const int i32Identifiers = checkIdentifiers())
        return i32Identifiers;
    if (const int i32Rules = checkRulesAndReserve())
        return i32Rules;
    if (const int i32Boot = checkBootOptions())
        return i32Boot;
    // Firmware boots a bare volume too, but there is no partition to mark.
    if (options.bEsp && options.qsPartitionTable == QLatin1String("none"))
        sendOutputLineMessage(tr("WARNING: \"%1\" marks nothing without a partition table (\"%2 gpt\" or "
                                 "\"%2 mbr\"); the image is a bare volume.")
                                  .arg(QStringLiteral("--esp"), QStringLiteral("--partition-table")));
    // Refusing would fail a user whose firmware does read exFAT.
    if (options.bEsp && options.fatType == KQ_FatType::ExFat)
        sendOutputLineMessage(tr("WARNING: UEFI firmware expects an EFI system partition in FAT32 (\"%1\"); many "
                                 "firmwares do not boot from an exFAT one.")
                                  .arg(QStringLiteral("--type FAT32")));
    // exFAT picks its cluster size from the volume size unless one is given;
    // the option's default of one sector is FAT's.
    if (options.fatType == KQ_FatType::ExFat &&
        !normalisedArguments(QCoreApplication::arguments()).contains(QStringLiteral("--sectors-per-cluster")))
        options.u32SectorsPerCluster = 0;
    // An archive, a list of files, a manifest or a disk of partitions has no folder to list here;
    // a plain folder is listed now, so a missing one is reported before anything is built.
    return options.qsFatDir.isEmpty() ? 0 : listFatDir();
}

// Takes one to eight hex digits, or eight with a dash in the middle: "1A2B-3C4D" gives 0x1A2B3C4D,
// and a shorter "1A2B" gives 0x00001A2B. A text refused for its length or its characters leaves
// *pu32Serial as it was.
bool KQ_fatImageConsole::parseVolumeId(const QString &text, quint32 *pu32Serial)
{
    // The dash is dropped at index 4 of exactly nine characters. In another place, as in
    // "1A2B3-C4D", it stays in the text and the digit test refuses it.
    QString qsDigits = text;
    if (text.size() == 9 && text.at(4) == QLatin1Char('-'))
        qsDigits.remove(4, 1);
    // Eight hex digits are 32 bits, so the conversion below cannot overflow.
    if (qsDigits.isEmpty() || qsDigits.size() > 8)
        return false;
    // Each character is tested by hand because toUInt with base 16 is more lenient: it would also
    // take spaces around the number and a "0x" in front.
    for (const QChar c : qsDigits) {
        const QChar lower = c.toLower();
        if (!(c >= QLatin1Char('0') && c <= QLatin1Char('9')) && !(lower >= QLatin1Char('a') && lower <= QLatin1Char('f')))
            return false;
    }
    bool bOk = false;
    *pu32Serial = qsDigits.toUInt(&bOk, 16);
    return bOk;
}

// Looks for the options among the words instead of testing for empty values, so an option given
// with an empty value is refused rather than treated as left out. parseVolumeId stores the serial
// number in u32VolumeId as part of the test. Returns 0 when the run may go on, also after a
// warning.
int KQ_fatImageConsole::checkIdentifiers()
{
    const QStringList qslWords = normalisedArguments(QCoreApplication::arguments());
    if (qslWords.contains(QStringLiteral("--volume-id")) && !parseVolumeId(options.qsVolumeId, &u32VolumeId)) {
        sendOutputLineMessage(tr("ERROR: Invalid volume serial number \"%1\": \"%2\" takes up to 8 hex digits "
                                 "(\"%2 1A2B3C4D\" or \"%2 1A2B-3C4D\"). Nothing was built.")
                                  .arg(options.qsVolumeId, QStringLiteral("--volume-id")));
        return KQ_ARGSPARSE::ARGS_NO_VALUE;
    }
    // The two arrays run in parallel: index i pairs an option's value with its name, so an
    // addition has to go into both and into the loop's bound.
    const QString *pGuids[] = {&options.qsDiskGuid, &options.qsPartitionGuid};
    const QString qsNames[] = {QStringLiteral("--disk-guid"), QStringLiteral("--partition-guid")};
    for (int i = 0; i < 2; ++i) {
        const QString &qsGuid = *pGuids[i];
        if (!qslWords.contains(qsNames[i]))
            continue;
        // guidBytes answers with nothing for a text that is not a GUID. The bytes themselves are
        // not kept here; the text stays in options.
        if (kq_fatfs::guidBytes(qsGuid).isEmpty()) {
            sendOutputLineMessage(tr("ERROR: Invalid GUID \"%1\": \"%2\" takes 32 hex digits in groups of 8, "
                                     "4, 4, 4 and 12 joined by '-' (\"%2 %3\"). Nothing was built.")
                                      .arg(qsGuid, qsNames[i],
                                           QStringLiteral("0FC63DAF-8483-4772-8E79-3D69D8477DE4")));
            return KQ_ARGSPARSE::ARGS_NO_VALUE;
        }
        // Only a GPT has GUIDs; an MBR disk has its 32-bit signature.
        if (options.qsPartitionTable != QLatin1String("gpt"))
            sendOutputLineMessage(tr("WARNING: \"%1\" sets nothing without \"%2 gpt\": only a GPT disk has "
                                     "GUIDs.")
                                      .arg(qsNames[i], QStringLiteral("--partition-table")));
    }
    return 0;
}

// Turns the texts of "--attributes" and "--reserve" into values. The first bad rule ends the run
// with its reason, so a build does not start with part of the rules.
int KQ_fatImageConsole::checkRulesAndReserve()
{
    // A new list on each call, so rules from an earlier parse do not remain. It exists without any
    // rule too: readers find it empty rather than null.
    attributeRules = std::make_shared<QVector<KQ_AttributeRule>>();
    for (const QString &qsRule : options.qslAttributes) {
        KQ_AttributeRule rule;
        QString qsReason;
        if (!kq_parseAttributeRule(qsRule, &rule, &qsReason)) {
            sendOutputLineMessage(tr("ERROR: Invalid attribute rule \"%1\": %2. \"%3\" takes PATTERN=FLAGS, the "
                                     "flags made of r (read-only), h (hidden), s (system) and a (archive), those "
                                     "after a '-' cleared (\"%3 '*.SYS=rhs-a'\"). Nothing was built.")
                                      .arg(qsRule, qsReason, QStringLiteral("--attributes")));
            return KQ_ARGSPARSE::ARGS_NO_VALUE;
        }
        attributeRules->append(rule);
    }
    const bool bReserveGiven =
        normalisedArguments(QCoreApplication::arguments()).contains(QStringLiteral("--reserve"));
    // The three members are written only when the whole text is valid; after a refusal they hold
    // what they held before.
    if (bReserveGiven && !parseReserve(options.qsReserve, &u64ReserveBytes, &u32ReservePercent, &u32ReserveFiles)) {
        sendOutputLineMessage(tr("ERROR: Invalid reserve \"%1\": \"%2\" takes a size (16M, 512K, 1G), a share of "
                                 "the bytes the files take in clusters (20%), room for more files in the root "
                                 "directory (files=64), or these joined by ',' (\"%2 16M,files=32\"). Nothing was "
                                 "built.")
                                  .arg(options.qsReserve, QStringLiteral("--reserve")));
        return KQ_ARGSPARSE::ARGS_NO_VALUE;
    }
    return 0;
}

// Checks "--hidden-sectors" first and "--boot-sector" second; each is passed over when it is
// absent. It relies on parseArguments having settled fatType, the partition table and
// bSectorSizeGiven.
int KQ_fatImageConsole::checkBootOptions()
{
    const QStringList qslWords = normalisedArguments(QCoreApplication::arguments());
    const QString qsHidden = QStringLiteral("--hidden-sectors");
    // Kept as a flag of its own because 0 is a valid count, so the number alone could not tell
    // "given as 0" from "left out".
    bHiddenSectorsGiven = qslWords.contains(qsHidden);
    if (bHiddenSectorsGiven) {
        bool bOk = false;
        const QString &qsValue = options.qsHiddenSectors;
        // Base 0 follows the C prefixes: "2048" and "0x800" are the same count, and a leading 0
        // means octal, so "010" is 8.
        u64HiddenSectors = qsValue.toULongLong(&bOk, 0);
        if (!bOk || qsValue.startsWith(QLatin1Char('+')) || qsValue.startsWith(QLatin1Char('-'))) {
            sendOutputLineMessage(tr("ERROR: Invalid sector count \"%1\": \"%2\" takes the number of sectors before "
                                     "the volume on the disk it will be placed in (\"%2 2048\"). Nothing was built.")
                                      .arg(qsValue, qsHidden));
            return KQ_ARGSPARSE::ARGS_NO_VALUE;
        }
        // Inside a disk of ours, each volume records its partition's start.
        if (options.qsPartitionTable != QLatin1String("none")) {
            sendOutputLineMessage(tr("ERROR: \"%1\" says where a bare volume will lie on a disk that another tool "
                                     "makes; with \"%2\" the volume records its partition's start. Leave one of "
                                     "them out. Nothing was built.")
                                      .arg(qsHidden, QStringLiteral("--partition-table")));
            return KQ_ARGSPARSE::ARGS_NO_VALUE;
        }
        // 4294967295 still passes and 4294967296 needs exFAT. A type of AUTO is held to the 32-bit
        // limit too, as AUTO does not choose exFAT.
        if (options.fatType != KQ_FatType::ExFat && u64HiddenSectors > 0xFFFFFFFFULL) {
            sendOutputLineMessage(tr("ERROR: \"%1 %2\" is beyond what a FAT boot sector records (32 bits: at most "
                                     "4294967295 sectors); exFAT (\"%3\") records 64 bits. Nothing was built.")
                                      .arg(qsHidden, options.qsHiddenSectors, QStringLiteral("--type exFAT")));
            return KQ_ARGSPARSE::ARGS_NO_VALUE;
        }
    }
    const QString qsBoot = QStringLiteral("--boot-sector");
    if (!qslWords.contains(qsBoot))
        return 0;
    if (options.qsBootSector.isEmpty()) {
        sendOutputLineMessage(tr("ERROR: \"%1\" names no file: its value is empty.").arg(qsBoot));
        return -1;
    }
    QString qsError;
    // The file is read now and its bytes stay in baBootSector, so an unreadable file is reported
    // before the build starts.
    if (!kq_fatfs::readBootSector(options.qsBootSector, &baBootSector, &qsError)) {
        sendOutputLineMessage(qsError);
        return -1;
    }
    // The sector size of a device output is only known once it is opened:
    // a file of 512 bytes fits every size, and one of another sector size
    // is checked again when the volume is laid out.
    quint32 u32SectorSize = options.u32SectorSize;
    // The file's length replaces the sector size for this check alone; options.u32SectorSize is
    // not changed. Without "--sector-size" a file of 4096 bytes is checked against 4096; with
    // "--sector-size 512" the same file is checked against 512.
    if (!bSectorSizeGiven && std::find(std::begin(SECTOR_SIZES), std::end(SECTOR_SIZES),
                                       static_cast<quint32>(baBootSector.size())) != std::end(SECTOR_SIZES))
        u32SectorSize = static_cast<quint32>(baBootSector.size());
    // An empty text means that the boot sector is accepted; otherwise the text is the message for
    // the user.
    qsError = kq_fatfs::bootSectorRefusal(baBootSector, options.qsBootSector, options.fatType, u32SectorSize);
    if (!qsError.isEmpty()) {
        sendOutputLineMessage(qsError);
        return KQ_ARGSPARSE::ARGS_NO_VALUE;
    }
    return 0;
}

// Reads parts joined by ',' in any order, at most one of each kind: "16M,files=32" gives 16777216
// bytes, 0 percent and 32 files. The results are collected in locals and handed out at the end, so
// a refused text changes none of the caller's values.
bool KQ_fatImageConsole::parseReserve(const QString &text, quint64 *pu64Bytes, quint32 *pu32Percent,
                                      quint32 *pu32Files)
{
    // A FAT directory holds 65536 entries, two for each of these files.
    constexpr quint32 MOST_FILES = 32767;
    // The share may pass 100%: the limit is a hundred times what the files take.
    constexpr quint32 MOST_PERCENT = 10000;
    quint64 u64Bytes = 0;
    quint32 u32Percent = 0;
    quint32 u32Files = 0;
    bool bBytes = false;
    bool bPercent = false;
    bool bFiles = false;
    const QString qsFilesKey = QStringLiteral("files=");
    // split keeps empty parts, so "16M," and ",16M" have a part without text. It falls through to
    // parseSize, which refuses it.
    for (const QString &qsPart : text.split(QLatin1Char(','))) {
        bool bOk = false;
        // Tested before the '%' ending, so "files=5%" is judged as a count, and "5%" is not a
        // number.
        if (qsPart.startsWith(qsFilesKey)) {
            const QString qsCount = qsPart.mid(qsFilesKey.size());
            u32Files = qsCount.toUInt(&bOk, 10);
            // The flag still tells about earlier parts here, as it is set after the test; a second
            // "files=" is therefore refused even when its number is good. The '+' is tested
            // separately because toUInt accepts it.
            if (bFiles || !bOk || qsCount.startsWith(QLatin1Char('+')) || u32Files > MOST_FILES)
                return false;
            bFiles = true;
        } else if (qsPart.endsWith(QLatin1Char('%'))) {
            const QString qsShare = qsPart.left(qsPart.size() - 1);
            u32Percent = qsShare.toUInt(&bOk, 10);
            // Base 10 refuses "0x10%", and a lone "%" leaves an empty text that does not convert.
            if (bPercent || !bOk || qsShare.startsWith(QLatin1Char('+')) || u32Percent > MOST_PERCENT)
                return false;
            bPercent = true;
        } else {
            u64Bytes = parseSize(qsPart);
            // Unlike "--size", which passes an overflowing size on to the check of the layout, a
            // reserve that large is refused on the spot.
            if (bBytes || u64Bytes == INVALID_SIZE || u64Bytes == OVERFLOWING_SIZE)
                return false;
            bBytes = true;
        }
    }
    *pu64Bytes = u64Bytes;
    *pu32Percent = u32Percent;
    *pu32Files = u32Files;
    return true;
}

// Fills fatDirEntries for a folder. For an archive it sets bFatDirArchive, leaves the list
// untouched and reports success, so readers have to look at the flag before they use the list.
int KQ_fatImageConsole::listFatDir()
{
    // An archive's tree is read when the image is built, as named files are.
    bFatDirArchive = kq_fatfs::takesAsArchive(options.qsFatDir, options.bArchivesAsFiles);
    if (bFatDirArchive)
        return 0;
    fatDirEntries = std::make_shared<QVector<KQ_SourceEntry>>();
    return listFolder(options.qsFatDir, QStringLiteral("--fat-dir"), fatDirEntries.get());
}

// Lists one folder into *pEntries and returns 0, or reports the reason and returns -1. qsOption is
// used in the message alone. The dates depend on i64SourceDateEpoch and the choice of names on
// options.bIncludeHidden, so both must be set before the call.
int KQ_fatImageConsole::listFolder(const QString &qsFolder, const QString &qsOption, QVector<KQ_SourceEntry> *pEntries)
{
    const QDir dir(qsFolder);
    // QDir::exists is false for a missing path and for a file alike; the second question tells
    // them apart so that the message fits.
    if (!dir.exists()) {
        if (QFileInfo::exists(qsFolder))
            sendOutputLineMessage(tr("ERROR: \"%1\" is not a directory; \"%2\" names the folder whose "
                                     "contents become the image.")
                                      .arg(qsFolder, qsOption));
        else
            sendOutputLineMessage(tr("ERROR: The dir \"%1\" does not exist.").arg(qsFolder));
        return -1;
    }
    QString qsUndecodable;
    *pEntries = kq_fatfs::listing(qsFolder, i64SourceDateEpoch, &qsUndecodable, options.bIncludeHidden);
    // One name that cannot be decoded refuses the whole folder, as the image would otherwise lack
    // a file without notice. *pEntries has been filled by then, so a caller must go by the result.
    if (!qsUndecodable.isEmpty()) {
        sendOutputLineMessage(kq_fatfs::undecodableText(dir.absolutePath(), qsUndecodable));
        return -1;
    }
    // What cannot be examined is left out at the top, as it always was; a
    // link that leads nowhere is named.
    for (const KQ_SourceEntry &entry : *pEntries) {
        if (entry.bBrokenLink)
            sendOutputLineMessage(kq_fatfs::brokenLinkText(dir.absoluteFilePath(entry.qsName)));
    }
    // remove_if keeps the remaining entries in their order, so the order that the listing chose is
    // the one that stays. An empty result is still a success.
    pEntries->erase(std::remove_if(pEntries->begin(), pEntries->end(),
                                   [](const KQ_SourceEntry &entry) { return !entry.bDirectory && !entry.bFile; }),
                    pEntries->end());
    return 0;
}

// Has three kinds of answer: -1 for unset, MALFORMED_EPOCH for a value that is no time, and
// otherwise the seconds, where 0 is valid.
qint64 KQ_fatImageConsole::readSourceDateEpoch()
{
    // An empty value is taken as unset, as build systems export the name
    // with nothing in it.
    const QString qsValue = qEnvironmentVariable("SOURCE_DATE_EPOCH");
    if (qsValue.isEmpty())
        return -1;
    // parseSourceDateEpoch says -1 for a bad text, which here would read as unset; the branch
    // below turns it into MALFORMED_EPOCH so that the caller can tell the two apart.
    const qint64 i64Seconds = parseSourceDateEpoch(qsValue);
    // A build meant to be reproducible must not quietly take the clock.
    if (i64Seconds < 0) {
        sendOutputLineMessage(tr("ERROR: SOURCE_DATE_EPOCH \"%1\" is not a number of seconds since 1970 (up to "
                                 "the end of 9999); nothing was built.")
                                  .arg(qsValue));
        return MALFORMED_EPOCH;
    }
    return i64Seconds;
}

// 512 bytes hold 16 entries and 4096 hold 128. A size below 32 gives 0, which callers that divide
// by the result must keep out.
quint32 KQ_fatImageConsole::rootEntriesPerSector(quint32 u32SectorSize)
{
    return u32SectorSize / ROOT_ENTRY_BYTES;
}

quint32 KQ_fatImageConsole::largestRootEntries(quint32 u32SectorSize)
{
    const quint32 u32PerSector = rootEntriesPerSector(u32SectorSize);
    // Divides first to round down to whole sectors: at 4096 bytes 65535 / 128 is 511, and 511 *
    // 128 is 65408.
    return ROOT_ENTRY_FIELD_MAX / u32PerSector * u32PerSector;
}

// Returns the seconds, or -1 for a text that is empty, holds anything but digits or lies beyond
// the limit. A valid time cannot be negative, so -1 is free for this.
qint64 KQ_fatImageConsole::parseSourceDateEpoch(const QString &text)
{
    constexpr qint64 LAST_SECOND_OF_9999 = 253402300799;
    if (text.isEmpty())
        return -1;
    // toLongLong alone would also take a sign and spaces around the number.
    for (const QChar c : text) {
        if (c < QLatin1Char('0') || c > QLatin1Char('9'))
            return -1;
    }
    bool bOk = false;
    const qint64 i64Seconds = text.toLongLong(&bOk, 10);
    // A run of digits too long for 64 bits fails the conversion and ends as -1 as well, not as a
    // wrapped number.
    return bOk && i64Seconds <= LAST_SECOND_OF_9999 ? i64Seconds : -1;
}

// Reads a number with an optional K, M or G in powers of 1024: "2M" is 2097152 and "0x10K" is
// 16384. Small letters are not units, so "2m" is refused. Callers have to deal with two special
// answers, INVALID_SIZE and OVERFLOWING_SIZE.
quint64 KQ_fatImageConsole::parseSize(const QString &text)
{
    if (text.isEmpty())
        return INVALID_SIZE;
    QString qsNumber = text;
    quint64 u64Multiplier = 1;
    // The empty text was turned away above, so there is a last character to read. None of the
    // three letters is a hex digit, so a hex number cannot lose its end to the unit.
    const QChar last = text.at(text.size() - 1);
    if (last == QLatin1Char('K'))
        u64Multiplier = 1024;
    else if (last == QLatin1Char('M'))
        u64Multiplier = 1048576;
    else if (last == QLatin1Char('G'))
        u64Multiplier = 1073741824;
    // A unit without a number, such as "K", leaves an empty text here, and the conversion refuses
    // it.
    if (u64Multiplier != 1)
        qsNumber.chop(1);
    bool bOk = false;
    const quint64 u64Value = qsNumber.toULongLong(&bOk, 0);
    if (!bOk || u64Value == INVALID_SIZE)
        return INVALID_SIZE;
    // Divides instead of multiplying, so the test itself cannot wrap. "17179869184G" is 2^34 times
    // 2^30: the limit divided by 2^30 is 2^34 - 1, so it is reported as overflowing. What passes
    // is at most OVERFLOWING_SIZE, so a product cannot be mistaken for INVALID_SIZE.
    if (u64Value > OVERFLOWING_SIZE / u64Multiplier)
        return OVERFLOWING_SIZE;
    return u64Value * u64Multiplier;
}

// The page is written by hand and not made from optionTable: a new option or a changed default has
// to be entered in both places.
void KQ_fatImageConsole::printUsage(const QString &programName)
{
    sendOutputLineMessage(programName);
    sendOutputLineMessage(tr("Usage:"));
    sendOutputLineMessage(tr("\t --silent 1                      do not show progress"));
    sendOutputLineMessage(tr("\t --lfn                           use long file name"));
    sendOutputLineMessage(
        tr("\t --type                          set the FAT type: FAT12,FAT16,FAT32,exFAT,AUTO, default is AUTO "
           "(AUTO never chooses exFAT)"));
    sendOutputLineMessage(tr("\t --n-root <number>               number of root directory folders"));
    sendOutputLineMessage(
        tr("\t --size <size>                   set the maximum file system capacity, default is AUTO (as large "
           "as the type reaches: FAT32 2^32 - 1 sectors, exFAT beyond 2 TiB); device: fill the device written to"));
    sendOutputLineMessage(tr("\t --volume-name <name>            set volume label"));
    sendOutputLineMessage(tr("\t --output <file>                 set output image file"));
    sendOutputLineMessage(tr("\t --fat-dir <dir>                 set file directory of file system"));
    sendOutputLineMessage(tr("\t --sectors-per-cluster <number>  set the number of sectors per cluster, "
                             "default is 1 (exFAT: by volume size), in sectors of --sector-size"));
    sendOutputLineMessage(tr("\t --help                          show this page"));
    sendOutputLineMessage(tr("\t --keep-times                    keep the source modification times, not later "
                             "than SOURCE_DATE_EPOCH when set"));
    sendOutputLineMessage(tr("\t --full-size                     extend the output file to the whole volume size"));
    sendOutputLineMessage(tr("\t --version                       show the version and build date; nothing is built"));
    sendOutputLineMessage(tr("\t --partition-table <table>       none (default: a bare volume), mbr or gpt: a disk "
                             "whose one partition, from 1 MiB on, holds the volume"));
    sendOutputLineMessage(tr("\t --esp                           mark the partition as an EFI system partition"));
    sendOutputLineMessage(tr("\t --sector-size <bytes>           set the sector size: 512, 1024, 2048 or 4096, "
                             "default is the device's, 512 on a file"));
    sendOutputLineMessage(tr("\t --volume-id <hex>               set the volume serial number (up to 8 hex digits), "
                             "default is derived from the image"));
    sendOutputLineMessage(tr("\t --disk-guid <guid>              set the GPT disk GUID, default is derived from the "
                             "image"));
    sendOutputLineMessage(tr("\t --partition-guid <guid>         set the GPT partition GUID, default is derived from "
                             "the image"));
    // This line has no option name of its own: the blanks put it in the column of the
    // descriptions, as a remark on two options.
    sendOutputLineMessage(tr("\t                                 --fat-dir and --files also take an archive (tar "
                             "under any compression, cpio, zip, ISO 9660; -: one on standard input), whose "
                             "tree goes into the root"));
    sendOutputLineMessage(tr("\t --manifest <file>               build from an mtree manifest, in its order (-: "
                             "standard input); not with --fat-dir or --files"));
    sendOutputLineMessage(tr("\t --source-dir <dir>              the folder the manifest's files are found in, "
                             "default is the manifest's folder"));
    sendOutputLineMessage(tr("\t --archives-as-files             copy archives named by --files or --fat-dir as "
                             "files, not as their trees"));
    sendOutputLineMessage(tr("\t --attributes <pattern=flags>    give the files and folders whose image paths match "
                             "the pattern the attributes r (read-only), h (hidden), s (system), a (archive), those "
                             "after '-' cleared: '*.SYS=rhs-a'; repeatable, a later rule wins"));
    sendOutputLineMessage(tr("\t --include-hidden                copy hidden files and folders too (names that begin "
                             "with a dot; on Windows hidden and system files), with their hidden attribute"));
    sendOutputLineMessage(tr("\t --reserve <room>                keep room free beyond the files: a size (16M), a share "
                             "of the bytes the files take in clusters (20%), files=N more files in the root "
                             "directory, or these joined by ','"));
    sendOutputLineMessage(tr("\t --align <size>                  start the data region and every cluster on a "
                             "multiple of size (a power of two, 4K to 16M) of the volume, as memory cards want; on a "
                             "disk its partitions too (at least on 1 MiB)"));
    sendOutputLineMessage(tr("\t --bmap <file>                   write the bmaptool map of the image file's blocks "
                             "that hold data"));
    sendOutputLineMessage(tr("\t --partition <items>             a partition of a disk, repeated for each in disk order "
                             "(not with --fat-dir, --files or --manifest; the table is gpt unless given): key=value "
                             "items joined by ',': type= (esp, msdata, linux, root-x86-64, root-arm64, a GPT type GUID, "
                             "or a hex type such as 0x83 on mbr), fat-dir=, manifest= (with source-dir=) or image= "
                             "(a file's bytes as they are), fs=, size= (AUTO, a size, or fill for the last, to the "
                             "end of --size or the device), label=, sectors-per-cluster=, reserve=, volume-id=, "
                             "name=, guid=, and legacy-boot to mark it for BIOS boot"));
    sendOutputLineMessage(tr("\t --mbr-boot-code <file>          put the first 440 bytes of the file (of 440 or 512 "
                             "bytes: syslinux's mbr.bin or gptmbr.bin) into the MBR as its boot code"));
    sendOutputLineMessage(tr("\t --verify                        read back every byte written (from the disk, not "
                             "the cache) and fail if any differs"));
    sendOutputLineMessage(tr("\t --hidden-sectors <number>       record this many sectors before a bare volume, for a "
                             "tool that places it in a disk at that sector"));
    sendOutputLineMessage(tr("\t --boot-sector <file>            keep the boot code of this FAT boot sector (512 "
                             "bytes, e.g. a boot loader's) around the volume's own fields"));
    sendOutputLineMessage(tr("\t "));
    sendOutputLineMessage(tr("Example:"));
    // The program's name is the one value filled in, so the example can be copied as it stands for
    // a renamed program too.
    sendOutputLineMessage(tr("\t %1 --type AUTO --lfn --n-root 512 --size AUTO --volume-name MY_FAT "
                             "--fat-dir my_fat_dir --sectors-per-cluster 0x8 --output my_fat.img")
                              .arg(programName));
    sendOutputLineMessage(tr("\t "));
}
