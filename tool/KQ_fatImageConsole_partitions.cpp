// Disks of several partitions: the "--partition" values, the boot code of
// "--mbr-boot-code", the options that describe a disk rather than a volume,
// and the run that collects each partition's items and builds the disk.
#include "KQ_fatImageConsole.h"

#include <QFile>
#include <QFileInfo>

#include <algorithm>

#include "kq_fatfs.h"
#include "kq_fattype.h"
#include "kq_partitions.h"
#include "kq_platform.h"

namespace {

// The MBR's boot code ends where the disk signature starts.
constexpr int BOOT_CODE_BYTES = 440;
// After the 440 bytes of code come 72 more: the disk signature with two bytes after it (6), the
// four table entries (64) and the closing mark (2).
constexpr int MBR_BYTES = 512;
// A GPT partition name holds this many UTF-16 units.
constexpr int NAME_UNITS = 36;

// The items of a "--partition" value, split at the commas that are not written "\,", with
// "\," and "\\" read as the characters they stand for. False for a '\'
// before anything else or at the end.
bool splitItems(const QString &qsText, QStringList *pqslItems)
{
    // The items gather in a local list that reaches the caller only at the end, so a refused text
    // leaves *pqslItems as it was.
    QStringList qslItems;
    QString qsItem;
    for (int i = 0; i < qsText.size(); ++i) {
        const QChar c = qsText.at(i);
        if (c == QLatin1Char('\\')) {
            // The size test has to come first: for a '\' that ends the text, at(i + 1) would read
            // past the end.
            if (i + 1 == qsText.size() || (qsText.at(i + 1) != QLatin1Char(',') && qsText.at(i + 1) != QLatin1Char('\\')))
                return false;
            // The index moves on to the escaped character, which is taken as it stands and so
            // never reaches the branch that splits. "label=A\,B,size=1G" gives the two items
            // "label=A,B" and "size=1G".
            qsItem += qsText.at(++i);
        } else if (c == QLatin1Char(',')) {
            qslItems << qsItem;
            qsItem.clear();
        } else {
            qsItem += c;
        }
    }
    // No comma follows the last item, so it is added here, even when empty: "a," gives "a" and "",
    // and an empty text gives one empty item. parsePartitionOptions() refuses such items.
    qslItems << qsItem;
    *pqslItems = qslItems;
    return true;
}

// The one-volume options that "--partition" gives for each partition instead,
// and its key for each.
struct VolumeOption {
    // Both strings are printed as they stand in the refusal, so a key carries its "="; a plain
    // switch such as "--esp" maps to a whole item, "type=esp".
    const char *option;
    const char *key;
};
// checkPartitions() stops at the first of these it finds on the command line, so the order here
// decides which one is named when several are given.
constexpr VolumeOption VOLUME_OPTIONS[] = {
    {"--type", "fs="},
    {"--volume-name", "label="},
    {"--sectors-per-cluster", "sectors-per-cluster="},
    {"--reserve", "reserve="},
    {"--volume-id", "volume-id="},
    {"--esp", "type=esp"},
    {"--partition-guid", "guid="},
    {"--boot-sector", "boot-sector="},
};

}  // namespace

// Works in three steps: split the text and sort the items into a hash, refusing unknown, repeated
// and empty ones; refuse keys that do not go together; then convert each value. All of it goes
// into a local partition that is copied out at the very end, so *pPartition changes only on
// success. On failure *pqsReason holds a phrase that the caller sets into its own error line, so
// it needs no "ERROR:" and no full stop.
bool KQ_fatImageConsole::parsePartitionOptions(const QString &text, KQ_PartitionOptions *pPartition, QString *pqsReason)
{
    // A new key has to be added here and in the text of the "is no key" message below, and also in
    // VOLUME_KEYS if it means nothing for an image= partition.
    static const QStringList KEYS = {
        QStringLiteral("type"),     QStringLiteral("fat-dir"),  QStringLiteral("manifest"),
        QStringLiteral("source-dir"), QStringLiteral("image"),  QStringLiteral("fs"),
        QStringLiteral("size"),     QStringLiteral("label"),    QStringLiteral("sectors-per-cluster"),
        QStringLiteral("reserve"),  QStringLiteral("volume-id"), QStringLiteral("boot-sector"),
        QStringLiteral("name"),     QStringLiteral("guid"),     QStringLiteral("legacy-boot"),
    };
    // What only a volume built here has.
    static const QStringList VOLUME_KEYS = {QStringLiteral("fs"),        QStringLiteral("label"),
                                            QStringLiteral("sectors-per-cluster"), QStringLiteral("reserve"),
                                            QStringLiteral("volume-id"), QStringLiteral("boot-sector")};
    // The text is kept as it was typed, because runDisk() quotes it to say which partition could
    // not be made.
    KQ_PartitionOptions partition;
    partition.qsText = text;
    QStringList qslItems;
    if (!splitItems(text, &qslItems)) {
        *pqsReason = tr("a '\\' stands before a ',' or another '\\' only");
        return false;
    }
    QHash<QString, QString> values;
    // Duplicates are looked up in this list and not in the hash, since legacy-boot never enters
    // the hash and must not be given twice either.
    QStringList qslGiven;
    for (const QString &qsItem : qslItems) {
        // Only the first '=' parts key from value, so a value may hold more of them: "name=a=b" is
        // the key "name" with the value "a=b".
        const int i32Equals = qsItem.indexOf(QLatin1Char('='));
        const QString qsKey = i32Equals < 0 ? qsItem : qsItem.left(i32Equals);
        // Tested before the key lookup, which would otherwise report an empty item as an unknown
        // key "".
        if (qsItem.isEmpty()) {
            *pqsReason = tr("it has an empty item (two ',' in a row, or one at an end)");
            return false;
        }
        // The comparison is exact, case included: "Size=1G" is refused, though the values AUTO and
        // fill are taken in any case.
        if (!KEYS.contains(qsKey)) {
            *pqsReason = tr("\"%1\" is no key of a partition, which takes %2 and the flag legacy-boot")
                             .arg(qsKey, QStringLiteral("type=, fat-dir=, manifest=, source-dir=, image=, fs=, size=, "
                                                        "label=, sectors-per-cluster=, reserve=, volume-id=, "
                                                        "boot-sector=, name=, guid="));
            return false;
        }
        if (qslGiven.contains(qsKey)) {
            *pqsReason = tr("\"%1\" is given twice").arg(qsKey);
            return false;
        }
        qslGiven << qsKey;
        if (qsKey == QLatin1String("legacy-boot")) {
            // The test is for the '=' itself, so "legacy-boot=" with nothing after it is refused
            // too.
            if (i32Equals >= 0) {
                *pqsReason = tr("\"%1\" is a flag and takes no value").arg(qsKey);
                return false;
            }
            partition.bLegacyBoot = true;
            continue;
        }
        const QString qsValue = i32Equals < 0 ? QString() : qsItem.mid(i32Equals + 1);
        // Only label and name may be empty, written with or without the '='. For every other key
        // this check makes "present in the hash" mean "has a text", which the isEmpty() tests
        // further down rely on.
        if (qsValue.isEmpty() && qsKey != QLatin1String("label") && qsKey != QLatin1String("name")) {
            *pqsReason = tr("\"%1\" needs a value (\"%1=...\")").arg(qsKey);
            return false;
        }
        values.insert(qsKey, qsValue);
    }

    // Each contains() adds 0 or 1, so the sum is how many of the three sources were given, and
    // exactly one must be.
    const int i32Contents = values.contains(QStringLiteral("fat-dir")) + values.contains(QStringLiteral("manifest")) +
                            values.contains(QStringLiteral("image"));
    if (i32Contents != 1) {
        *pqsReason = i32Contents == 0 ? tr("it names nothing to hold: give fat-dir=DIR, manifest=FILE or image=FILE")
                                      : tr("it names more than one of fat-dir=, manifest= and image=");
        return false;
    }
    partition.qsFatDir = values.value(QStringLiteral("fat-dir"));
    partition.qsManifest = values.value(QStringLiteral("manifest"));
    partition.qsSourceDir = values.value(QStringLiteral("source-dir"));
    partition.qsImage = values.value(QStringLiteral("image"));
    if (values.contains(QStringLiteral("source-dir")) && partition.qsManifest.isEmpty()) {
        *pqsReason = tr("source-dir= names the folder of a manifest's files; it needs manifest=");
        return false;
    }
    // The keys are tried in the order of VOLUME_KEYS, so with several of them beside image= the
    // message names the first in that list, not the first one typed.
    if (!partition.built()) {
        for (const QString &qsKey : VOLUME_KEYS) {
            if (values.contains(qsKey)) {
                *pqsReason = tr("%1= describes a volume built here, and image= places a file's bytes as they are")
                                 .arg(qsKey);
                return false;
            }
        }
    }

    // Without type= the partition is "msdata", the same type a one-volume disk gets without
    // "--esp".
    QString qsType = values.value(QStringLiteral("type"), QStringLiteral("msdata"));
    QString qsTypeReason;
    if (!kq_partitionType(qsType, &partition.type, &qsTypeReason)) {
        *pqsReason = qsTypeReason;
        return false;
    }
    // The call also stores the type it reads, and runs only when fs= was given; otherwise fatType
    // keeps the value the struct starts with.
    if (values.contains(QStringLiteral("fs")) && !kq_fatTypeFromText(values.value(QStringLiteral("fs")), &partition.fatType)) {
        *pqsReason = tr("fs= takes FAT12, FAT16, FAT32, exFAT or AUTO, not \"%1\"").arg(values.value(QStringLiteral("fs")));
        return false;
    }
    // Three outcomes: "fill" sets bFill, "AUTO" (also the default) leaves both size fields as they
    // start, and anything else must parse as a size.
    const QString qsSize = values.value(QStringLiteral("size"), QStringLiteral("AUTO"));
    if (qsSize.compare(QLatin1String("fill"), Qt::CaseInsensitive) == 0) {
        partition.bFill = true;
    } else if (qsSize.compare(QLatin1String("AUTO"), Qt::CaseInsensitive) != 0) {
        partition.u64Size = parseSize(qsSize);
        // The two highest values and 0 are all refused, so none of them can go on to the builder
        // as a size the user asked for.
        if (partition.u64Size == ~0ULL || partition.u64Size == ~0ULL - 1 || partition.u64Size == 0) {
            *pqsReason = tr("size= takes AUTO, fill or a size (64M, 1G), not \"%1\"").arg(qsSize);
            return false;
        }
    }
    partition.qsLabel = values.value(QStringLiteral("label"));
    if (values.contains(QStringLiteral("sectors-per-cluster"))) {
        bool bOk = false;
        // Base 0 lets the prefix choose the notation, as in C: "0x10" is 16, and "010" is octal,
        // so 8.
        partition.u32SectorsPerCluster = values.value(QStringLiteral("sectors-per-cluster")).toUInt(&bOk, 0);
        if (!bOk) {
            *pqsReason = tr("sectors-per-cluster= takes a number, not \"%1\"")
                             .arg(values.value(QStringLiteral("sectors-per-cluster")));
            return false;
        }
    } else if (partition.fatType == KQ_FatType::ExFat) {
        // exFAT picks its cluster size from the volume size, as with "--type exFAT".
        partition.u32SectorsPerCluster = 0;
    }
    // The parts of a reserve are joined by ';' (or "\,"), as ',' parts the items.
    if (values.contains(QStringLiteral("reserve")) &&
        !parseReserve(QString(values.value(QStringLiteral("reserve"))).replace(QLatin1Char(';'), QLatin1Char(',')),
                      &partition.u64ReserveBytes, &partition.u32ReservePercent, &partition.u32ReserveFiles)) {
        *pqsReason = tr("reserve= takes what \"%1\" takes (16M, 20%, files=64), its parts joined by ';', not "
                        "\"%2\"")
                         .arg(QStringLiteral("--reserve"), values.value(QStringLiteral("reserve")));
        return false;
    }
    if (values.contains(QStringLiteral("volume-id"))) {
        // The flag is kept beside the number so that a given ID of 0 can be told from no ID at
        // all.
        partition.bVolumeIdGiven = parseVolumeId(values.value(QStringLiteral("volume-id")), &partition.u32VolumeId);
        if (!partition.bVolumeIdGiven) {
            *pqsReason = tr("volume-id= takes up to 8 hex digits (1A2B3C4D or 1A2B-3C4D), not \"%1\"")
                             .arg(values.value(QStringLiteral("volume-id")));
            return false;
        }
    }
    // Only the path is stored here; checkPartitions() reads the file and checks it once every
    // partition has parsed.
    partition.qsBootSector = values.value(QStringLiteral("boot-sector"));
    // An empty name is allowed, so this flag is what tells "name=" from a partition without the
    // key.
    partition.bNameGiven = values.contains(QStringLiteral("name"));
    partition.qsName = values.value(QStringLiteral("name"));
    // QString::size() counts UTF-16 units, the unit of the limit, so a character outside the basic
    // plane counts as two: 18 emoji of one code point each fill the name. The limit holds for an
    // MBR disk as well, since the table kind is not looked at here.
    if (partition.qsName.size() > NAME_UNITS) {
        *pqsReason = tr("name= holds at most %1 characters (UTF-16 units) in a GPT entry, and \"%2\" has %3")
                         .arg(NAME_UNITS)
                         .arg(partition.qsName)
                         .arg(partition.qsName.size());
        return false;
    }
    if (values.contains(QStringLiteral("guid"))) {
        partition.baGuid = kq_fatfs::guidBytes(values.value(QStringLiteral("guid")));
        // An empty array from guidBytes() and sixteen zero bytes are refused alike, under one
        // message.
        if (partition.baGuid.isEmpty() || partition.baGuid == QByteArray(16, '\0')) {
            *pqsReason = tr("guid= takes 32 hex digits in groups of 8, 4, 4, 4 and 12 joined by '-', not all "
                            "zeros, not \"%1\"")
                             .arg(values.value(QStringLiteral("guid")));
            return false;
        }
    }
    *pPartition = partition;
    return true;
}

// Runs after the options are parsed, as it reads their values, and settles whether the run makes a
// disk of partitions. It returns 0 to go on, -1 when a named file is missing or cannot be read,
// and ARGS_NO_VALUE when the options or a file's contents do not fit. What it finds is left in
// baMbrBootCode, diskPartitions, bOneVolumeAsPartition and bDiskSizeGiven; run() hands the first
// two to the builder and chooses its path by diskPartitions and bOneVolumeAsPartition.
int KQ_fatImageConsole::checkPartitions()
{
    // The words of the command line are searched because an option's value alone does not show
    // whether it was typed or is a default.
    const QStringList qslWords = normalisedArguments(QCoreApplication::arguments());
    const bool bPartitions = qslWords.contains(QStringLiteral("--partition"));
    const bool bTableGiven = qslWords.contains(QStringLiteral("--partition-table"));
    if (qslWords.contains(QStringLiteral("--mbr-boot-code"))) {
        QFile code(options.qsMbrBootCode);
        // The empty name is tested first, so open() is tried only on a named file, and the message
        // below can then take its reason from errorString().
        if (options.qsMbrBootCode.isEmpty() || !code.open(QIODevice::ReadOnly)) {
            sendOutputLineMessage(tr("ERROR: The boot code \"%1\" (\"%2\") cannot be read: %3")
                                      .arg(options.qsMbrBootCode, QStringLiteral("--mbr-boot-code"),
                                           options.qsMbrBootCode.isEmpty() ? tr("no file is named") : code.errorString()));
            return -1;
        }
        // The code alone, or a whole MBR whose table and signature are the
        // disk's own.
        const QByteArray baCode = code.read(MBR_BYTES + 1);
        // One byte more than an MBR was asked for, so a longer file shows up as 513 bytes without
        // being read whole; the message then says "more than 512" because its real size is not
        // known.
        if (baCode.size() != BOOT_CODE_BYTES && baCode.size() != MBR_BYTES) {
            sendOutputLineMessage(tr("ERROR: The boot code \"%1\" has %2 bytes: \"%3\" takes a file of %4 bytes (the "
                                     "code) or %5 (a whole MBR, whose first %4 are the code).")
                                      .arg(options.qsMbrBootCode)
                                      .arg(baCode.size() > MBR_BYTES ? tr("more than %1").arg(MBR_BYTES)
                                                                     : QString::number(baCode.size()))
                                      .arg(QStringLiteral("--mbr-boot-code"))
                                      .arg(BOOT_CODE_BYTES)
                                      .arg(MBR_BYTES));
            return KQ_ARGSPARSE::ARGS_NO_VALUE;
        }
        // Of a 512-byte file the last 72 bytes are dropped here. From now on a non-empty
        // baMbrBootCode means that boot code was given.
        baMbrBootCode = baCode.left(BOOT_CODE_BYTES);
        // Only the run without "--partition" is judged here: with it, a table not given becomes
        // GPT further down, and an explicit "none" is refused there.
        if (!bPartitions && options.qsPartitionTable == QLatin1String("none")) {
            sendOutputLineMessage(tr("ERROR: \"%1\" puts boot code into a disk's MBR, and a bare volume has none: "
                                     "give \"%2 mbr\" or \"%2 gpt\".")
                                      .arg(QStringLiteral("--mbr-boot-code"), QStringLiteral("--partition-table")));
            return KQ_ARGSPARSE::ARGS_NO_VALUE;
        }
    }
    // Without "--partition" this block always returns, and diskPartitions stays null unless the
    // wider alignment below calls for it.
    if (!bPartitions) {
        // A one-volume disk whose partition starts on a boundary beyond the
        // 1 MiB it has always started at is a disk of that one partition.
        if (options.qsPartitionTable != QLatin1String("none") && u32AlignBytes > 1048576) {
            // The one-volume options are carried over field by field, so an option that such a
            // disk must also honour has to be copied here as well. The volume's source is not
            // limited to these fields: run() still collects the items itself, from "--files" too.
            KQ_PartitionOptions partition;
            QString qsReason;
            kq_partitionType(options.bEsp ? QStringLiteral("esp") : QStringLiteral("msdata"), &partition.type, &qsReason);
            partition.qsFatDir = options.qsFatDir;
            partition.qsManifest = options.qsManifest;
            partition.fatType = options.fatType;
            partition.u64Size = u64Size;
            partition.bFill = bFillDevice;
            partition.qsLabel = options.qsVolumeName;
            partition.u32SectorsPerCluster = options.u32SectorsPerCluster;
            // Without "--reserve" the text "0" is parsed instead.
            parseReserve(options.qsReserve.isEmpty() ? QStringLiteral("0") : options.qsReserve, &partition.u64ReserveBytes,
                         &partition.u32ReservePercent, &partition.u32ReserveFiles);
            partition.bVolumeIdGiven = qslWords.contains(QStringLiteral("--volume-id"));
            parseVolumeId(options.qsVolumeId, &partition.u32VolumeId);
            partition.baGuid = kq_fatfs::guidBytes(options.qsPartitionGuid);
            // As on the disk of one volume at 1 MiB: active on an MBR.
            partition.bLegacyBoot = options.qsPartitionTable == QLatin1String("mbr");
            diskPartitions = std::make_shared<QVector<KQ_PartitionOptions>>(QVector<KQ_PartitionOptions>{partition});
            // With this flag run() keeps to its one-volume path for collecting items and
            // reporting, instead of runDisk(), and only the build goes through generateDisk(),
            // with a list of one.
            bOneVolumeAsPartition = true;
        }
        // The one partition of an MBR disk is active; a GPT's carries no
        // attributes.
        if (!baMbrBootCode.isEmpty() && options.qsPartitionTable == QLatin1String("gpt"))
            sendOutputLineMessage(tr("WARNING: The GPT disk's one partition is not marked legacy-BIOS-bootable, "
                                     "which boot code such as syslinux's gptmbr.bin looks for: give the disk as "
                                     "\"%1 fat-dir=DIR,legacy-boot\".")
                                      .arg(QStringLiteral("--partition")));
        return 0;
    }

    // The default has to be replaced before the test for "none", so that only a "none" the user
    // typed is refused.
    if (!bTableGiven)
        options.qsPartitionTable = QStringLiteral("gpt");
    if (options.qsPartitionTable == QLatin1String("none")) {
        sendOutputLineMessage(tr("ERROR: \"%1\" makes a disk of partitions, and \"%2 none\" a bare volume: give "
                                 "\"%2 gpt\" (the default with \"%1\") or \"%2 mbr\".")
                                  .arg(QStringLiteral("--partition"), QStringLiteral("--partition-table")));
        return KQ_ARGSPARSE::ARGS_NO_VALUE;
    }
    // The search is for the option's word, so it is refused even when its value equals the
    // default; otherwise it would look as if it applied to the partitions.
    for (const VolumeOption &volumeOption : VOLUME_OPTIONS) {
        const QString qsOption = QLatin1String(volumeOption.option);
        if (qslWords.contains(qsOption)) {
            sendOutputLineMessage(tr("ERROR: \"%1\" describes the one volume of an image; with \"%2\" each "
                                     "partition gives it in its own (\"%2 %3\").")
                                      .arg(qsOption, QStringLiteral("--partition"),
                                           QLatin1String(volumeOption.key)));
            return KQ_ARGSPARSE::ARGS_NO_VALUE;
        }
    }
    // The options' "--size" is the disk's.
    bDiskSizeGiven = !bFillDevice && u64Size != 0;
    // A pointer that is not null, with bOneVolumeAsPartition unset, is what sends run() to
    // runDisk().
    diskPartitions = std::make_shared<QVector<KQ_PartitionOptions>>();
    for (const QString &qsText : options.qslPartitions) {
        KQ_PartitionOptions partition;
        QString qsReason;
        if (!parsePartitionOptions(qsText, &partition, &qsReason)) {
            sendOutputLineMessage(tr("ERROR: Invalid partition \"%1\" (\"%2\"): %3. Nothing was built.")
                                      .arg(qsText, QStringLiteral("--partition"), qsReason));
            return KQ_ARGSPARSE::ARGS_NO_VALUE;
        }
        // Taken before the partition is appended, so the count starts at 1, as in the messages of
        // runDisk().
        const QString qsNumber = QString::number(diskPartitions->size() + 1);
        // isFile() is false for a folder as well as for a missing path; exists() then only chooses
        // between the two messages.
        if (!partition.qsImage.isEmpty() && !QFileInfo(partition.qsImage).isFile()) {
            sendOutputLineMessage(QFileInfo::exists(partition.qsImage)
                                      ? tr("ERROR: The image \"%1\" of partition %2 is not a file.").arg(partition.qsImage, qsNumber)
                                      : tr("ERROR: The image \"%1\" of partition %2 does not exist.").arg(partition.qsImage, qsNumber));
            return -1;
        }
        // "-" stands for standard input, so there is no path to look for.
        if (!partition.qsManifest.isEmpty() && partition.qsManifest != QLatin1String("-") && !QFileInfo::exists(partition.qsManifest)) {
            sendOutputLineMessage(tr("ERROR: The manifest \"%1\" of partition %2 does not exist.").arg(partition.qsManifest, qsNumber));
            return -1;
        }
        // This is a warning and the partition is kept. It needs fs=exFAT to be asked for, as AUTO
        // never chooses exFAT.
        if (partition.fatType == KQ_FatType::ExFat && partition.type.bEsp)
            sendOutputLineMessage(tr("WARNING: UEFI firmware expects an EFI system partition in FAT32 (\"%1\"); many "
                                     "firmwares do not boot from an exFAT one.")
                                      .arg(QStringLiteral("fs=FAT32")));
        diskPartitions->append(partition);
    }
    // A boot sector from another tool is read and checked against the
    // partition's FAT type now; one that fits only the other kind of FAT
    // than the one its size chooses is refused when it is laid out.
    for (int i = 0; i < diskPartitions->size(); ++i) {
        // A reference into the shared list, not a copy, so that the bytes read into baBootSector
        // are there when run() passes the list to the builder.
        KQ_PartitionOptions &partition = (*diskPartitions)[i];
        if (partition.qsBootSector.isEmpty())
            continue;
        QString qsError;
        if (!kq_fatfs::readBootSector(partition.qsBootSector, &partition.baBootSector, &qsError)) {
            sendOutputLineMessage(qsError);
            return -1;
        }
        // The answer is a message, and an empty one means the boot sector is accepted. The read
        // comes first because the check works on its bytes.
        qsError = kq_fatfs::bootSectorRefusal(partition.baBootSector, partition.qsBootSector, partition.fatType,
                                              options.u32SectorSize);
        if (!qsError.isEmpty()) {
            sendOutputLineMessage(qsError);
            return KQ_ARGSPARSE::ARGS_NO_VALUE;
        }
    }
    // A manifest read from standard input can be read once.
    int i32FromInput = 0;
    // The || yields one bool for each partition, so the sum counts partitions that read standard
    // input, and the message can state it as such.
    for (const KQ_PartitionOptions &partition : *diskPartitions)
        i32FromInput += partition.qsManifest == QLatin1String("-") || partition.qsFatDir == QLatin1String("-");
    if (i32FromInput > 1) {
        sendOutputLineMessage(tr("ERROR: Standard input (\"-\") can hold what one partition holds, and %1 "
                                 "partitions name it.")
                                  .arg(i32FromInput));
        return KQ_ARGSPARSE::ARGS_NO_VALUE;
    }
    // One marked partition is enough to keep the warning away, and the warning does not stop the
    // run.
    bool bLegacyBoot = false;
    for (const KQ_PartitionOptions &partition : *diskPartitions)
        bLegacyBoot = bLegacyBoot || partition.bLegacyBoot;
    if (!baMbrBootCode.isEmpty() && !bLegacyBoot)
        sendOutputLineMessage(tr("WARNING: No partition is marked \"%1\", and boot code such as syslinux's starts "
                                 "the marked one.")
                                  .arg(QStringLiteral("legacy-boot")));
    return 0;
}

// run() calls this with the output already open and the partitions set in the builder. All sources
// are collected first, one KQ_Items for each partition, and generateDisk() then builds the disk in
// one go. Every early return closes the output file first, and a new one must do the same.
int KQ_fatImageConsole::runDisk(kq_fatfs &builder)
{
    const QVector<KQ_PartitionOptions> &partitions = *diskPartitions;
    // The disk would take the place of a file one of its partitions is made
    // from, as a one-volume image would.
    for (const KQ_PartitionOptions &partition : partitions) {
        // A partition fills only one of these three, so the empty ones are passed over.
        for (const QString &qsSource : {partition.qsImage, partition.qsManifest, partition.qsFatDir}) {
            if (!qsSource.isEmpty() && kq_same_file(options.qsOutput.toUtf8().constData(), qsSource.toUtf8().constData())) {
                sendOutputLineMessage(tr("ERROR: The output file \"%1\" is also a source file (\"%2\"); "
                                         "choose another output file.")
                                          .arg(options.qsOutput, qsSource));
                builder.closeOutputFile();
                return -1;
            }
        }
    }
    // A device is the whole disk: a table of another size would put a
    // GPT's backup short of its end.
    if (bDiskSizeGiven && builder.outputIsDevice()) {
        // "--size device" does not end up here, because bDiskSizeGiven is left false when the
        // device is to be filled.
        sendOutputLineMessage(tr("ERROR: The output \"%1\" is a device, which is the whole disk: leave \"%2\" out "
                                 "(or give \"%2 device\"). Nothing was written.")
                                  .arg(options.qsOutput, QStringLiteral("--size")));
        builder.closeOutputFile();
        return -1;
    }
    // Comes before the loop below, so a layout the builder refuses costs no reading of folders,
    // archives or manifests.
    if (!builder.checkPartitions()) {
        sendOutputLineMessage(builder.lastErrorText());
        builder.closeOutputFile();
        return -1;
    }
    // The list has a slot for every partition, those of image= included, whose slot stays empty.
    // That keeps slot i with partition i when generateDisk() takes the list.
    std::vector<KQ_Items> items(static_cast<size_t>(partitions.size()));
    // The attribute rules apply to every built volume: a rule is mistyped
    // when it matches nothing in any.
    QStringList qslUnmatched;
    bool bAnyBuilt = false;
    for (int i = 0; i < partitions.size(); ++i) {
        const KQ_PartitionOptions &partition = partitions.at(i);
        if (!partition.built())
            continue;
        // Each volume's items are collected as its type takes them.
        builder.selectPartition(i);
        KQ_Items &partitionItems = items[static_cast<size_t>(i)];
        int i32Added = 0;
        // The parser let through exactly one source, and image= was skipped above, so without a
        // manifest it must be fat-dir=: an archive to be opened as a tree, or else a folder to be
        // listed.
        if (!partition.qsManifest.isEmpty()) {
            i32Added = builder.addManifest(partition.qsManifest, partition.qsSourceDir, partitionItems);
        } else if (kq_fatfs::takesAsArchive(partition.qsFatDir, options.bArchivesAsFiles)) {
            i32Added = builder.addFiles(QStringList{partition.qsFatDir}, partitionItems);
        } else {
            QVector<KQ_SourceEntry> entries;
            if (listFolder(partition.qsFatDir, QStringLiteral("fat-dir="), &entries) != 0) {
                builder.closeOutputFile();
                return -1;
            }
            i32Added = builder.addListedFiles(partition.qsFatDir, entries, partitionItems);
        }
        // Printed before the result is tested, so the warnings are seen even when collecting
        // fails.
        for (const QString &qsWarning : builder.warningTexts())
            sendOutputLineMessage(qsWarning);
        if (i32Added != 0) {
            sendOutputLineMessage(builder.lastErrorText());
            sendOutputLineMessage(QString("ret = %1").arg(i32Added));
            builder.closeOutputFile();
            return -1;
        }
        // Only rules unmatched in every built volume stay in the list. If the first volume leaves
        // A and B unmatched and the second B and C, A and C each matched somewhere and only B is
        // reported. The first volume has to fill the list, since an empty one would stay empty
        // through every later step.
        const QStringList qslHere = builder.unmatchedRules();
        if (!bAnyBuilt)
            qslUnmatched = qslHere;
        qslUnmatched.erase(std::remove_if(qslUnmatched.begin(), qslUnmatched.end(),
                                          [&](const QString &qsRule) { return !qslHere.contains(qsRule); }),
                           qslUnmatched.end());
        bAnyBuilt = true;
    }
    // With image= partitions alone nothing was collected, so the list is empty and no rule is
    // called mistyped.
    for (const QString &qsRule : qslUnmatched)
        sendOutputLineMessage(tr("WARNING: The attribute rule \"%1\" matches nothing on the disk.").arg(qsRule));
    // Index -1 is no partition, so the choice made for the last volume does not carry over into
    // the build of the whole disk.
    builder.selectPartition(-1);
    errorCode = static_cast<int>(builder.generateDisk(items));
    if ((options.u32Silent & 1) != 0) {
        for (const QString &qsNotice : builder.noticeTexts())
            sendOutputLineMessage(qsNotice);
    }
    // This must come before the success line: the finished image takes its place at the output
    // path here, and a failure turns FR_OK into FR_DISK_ERR.
    errorCode = finishOutput(builder, errorCode);
    // A negative index means no partition is named as the cause, as the test below shows; the
    // general report then stands alone.
    const int i32Failed = builder.failedPartition();
    // Success has its own line here because reportResult() would speak of one file system;
    // failures still go through it for their details.
    if (errorCode == FR_OK) {
        if (bLineOpen)
            emit sendOutputMessage(QStringLiteral("\n"));
        sendOutputLineMessage(partitions.size() == 1 ? tr("Successfully generated a disk of one partition.")
                                                : tr("Successfully generated a disk of %1 partitions.").arg(partitions.size()));
    } else {
        // The index counts from 0 and the message from 1, so index 1 is reported as partition 2,
        // with the text it was given by.
        if (i32Failed >= 0)
            sendOutputLineMessage(tr("ERROR: Partition %1 (\"%2\") could not be made; the disk is not whole.")
                                      .arg(i32Failed + 1)
                                      .arg(partitions.at(i32Failed).qsText));
        reportResult(errorCode, builder.outputFailureText(), builder.denial(), builder.deniedFolder());
    }
    builder.closeOutputFile();
    // Called after the output is closed, in the same order as in run(). It writes a map only after
    // FR_OK and when "--bmap" names a file, and a map that fails turns a good result into
    // FR_DISK_ERR.
    return writeBmapOf(builder, errorCode);
}
