// The tool's options: declaration, validation, the usage page and the
// listing of "--fat-dir".
#include "KQ_fatImageConsole.h"

#include <QDir>
#include <QFileInfo>
#include <QVector>

#include "KQ_ARGSPARSE.h"
#include "kq_fatfs.h"

namespace {

constexpr quint64 INVALID_SIZE = ~0ULL;

}  // namespace

KQ_fatImageConsole::KQ_fatImageConsole(int &argc, char **argv)
    : KQ_Console(argc, argv),
      bHelp(false),
      u32Silent(0),
      bLfn(false),
      u32RootEntries(0),
      u32SectorsPerCluster(0),
      u64Size(0),
      bKeepTimes(false),
      bFullSize(false),
      i64SourceDateEpoch(-1)
{
}

int KQ_fatImageConsole::parseArguments()
{
    KQ_ARGSPARSE args(QCoreApplication::arguments());
    const QString qsProgram = QFileInfo(QCoreApplication::applicationFilePath()).fileName();
    if (args.isEmpty()) {
        printUsage(qsProgram);
        return -1;
    }
    QVector<KQ_ARGSPARSE_ITEM> qvOptions = {
        {"--help", "bool", &bHelp, QVariant()},
        {"--silent", "uint32", &u32Silent, 0},
        {"--lfn", "bool", &bLfn, QVariant()},
        {"--type", "string", &qsType, "AUTO"},
        {"--n-root", "uint32", &u32RootEntries, 512},
        {"--size", "string", &qsSize, "AUTO"},
        {"--volume-name", "string", &qsVolumeName, QString()},
        {"--files", "stringlist", &qslFiles, QVariant()},
        {"--output", "string", &qsOutput, "disk.ram"},
        {"--fat-dir", "string", &qsFatDir, QString()},
        {"--sectors-per-cluster", "uint32", &u32SectorsPerCluster, 1},
        {"--keep-times", "bool", &bKeepTimes, QVariant()},
        {"--full-size", "bool", &bFullSize, QVariant()},
    };
    const int i32Result = args.getArgs(qvOptions);
    errorCode = i32Result;
    if (i32Result != 0) {
        sendOutputLineMessage(args.errorText());
        return i32Result;
    }
    if (!args.isEmpty()) {
        for (const QString &qsKey : args.getUnparsedArgs())
            sendOutputLineMessage(tr("WARNING: Unknown arg %1").arg(qsKey));
    }
    if (bHelp) {
        printUsage(qsProgram);
        return 0;
    }
    i64SourceDateEpoch = readSourceDateEpoch();
    if (!qsSize.isEmpty() && qsSize != QLatin1String("AUTO")) {
        u64Size = parseSize(qsSize);
        if (u64Size == INVALID_SIZE) {
            sendOutputLineMessage(tr("ERROR: Invalid size %1").arg(qsSize));
            return -1;
        }
    }
    // The builder knows the type names in capitals only.
    const QString qsKnownType = qsType.toUpper();
    if (qsKnownType == QLatin1String("FAT12") || qsKnownType == QLatin1String("FAT16") ||
        qsKnownType == QLatin1String("FAT32") || qsKnownType == QLatin1String("AUTO")) {
        qsType = qsKnownType;
    } else {
        sendOutputLineMessage(tr("WARNING: Unknown FAT type %1; the type is chosen automatically.").arg(qsType));
        qsType = QStringLiteral("AUTO");
    }
    return qsFatDir.isEmpty() ? 0 : listFatDir();
}

int KQ_fatImageConsole::listFatDir()
{
    const QDir dir(qsFatDir);
    if (!dir.exists()) {
        sendOutputLineMessage(tr("ERROR: The dir \"%1\" does not exist.").arg(qsFatDir));
        return -1;
    }
    qslFiles.clear();
    QString qsUndecodable;
    const QFileInfoList list = kq_fatfs::listing(qsFatDir, i64SourceDateEpoch, &qsUndecodable);
    if (!qsUndecodable.isEmpty()) {
        sendOutputLineMessage(kq_fatfs::undecodableText(dir.absolutePath(), qsUndecodable));
        return -1;
    }
    for (const QFileInfo &info : list) {
        if (info.fileName() == QLatin1String(".") || info.fileName() == QLatin1String(".."))
            continue;
        if (info.isDir() || info.isFile())
            qslFiles.append(info.absoluteFilePath());
    }
    return 0;
}

qint64 KQ_fatImageConsole::readSourceDateEpoch()
{
    if (!qEnvironmentVariableIsSet("SOURCE_DATE_EPOCH"))
        return -1;
    const QString qsValue = qEnvironmentVariable("SOURCE_DATE_EPOCH");
    const qint64 i64Seconds = parseSourceDateEpoch(qsValue);
    if (i64Seconds < 0)
        sendOutputLineMessage(tr("WARNING: SOURCE_DATE_EPOCH \"%1\" is not a number of seconds since 1970; "
                                 "the clock is used.")
                                  .arg(qsValue));
    return i64Seconds;
}

qint64 KQ_fatImageConsole::parseSourceDateEpoch(const QString &text)
{
    constexpr qint64 LAST_SECOND_OF_9999 = 253402300799;
    if (text.isEmpty())
        return -1;
    for (const QChar c : text) {
        if (c < QLatin1Char('0') || c > QLatin1Char('9'))
            return -1;
    }
    bool bOk = false;
    const qint64 i64Seconds = text.toLongLong(&bOk, 10);
    return bOk && i64Seconds <= LAST_SECOND_OF_9999 ? i64Seconds : -1;
}

quint64 KQ_fatImageConsole::parseSize(const QString &text)
{
    if (text.isEmpty())
        return INVALID_SIZE;
    QString qsNumber = text;
    quint64 u64Multiplier = 1;
    const QChar last = text.at(text.size() - 1);
    if (last == QLatin1Char('K'))
        u64Multiplier = 1024;
    else if (last == QLatin1Char('M'))
        u64Multiplier = 1048576;
    else if (last == QLatin1Char('G'))
        u64Multiplier = 1073741824;
    if (u64Multiplier != 1)
        qsNumber.chop(1);
    bool bOk = false;
    const quint64 u64Value = qsNumber.toULongLong(&bOk, 0);
    if (!bOk)
        return INVALID_SIZE;
    return u64Value * u64Multiplier;
}

void KQ_fatImageConsole::printUsage(const QString &programName)
{
    sendOutputLineMessage(programName);
    sendOutputLineMessage(tr("Usage:"));
    sendOutputLineMessage(tr("\t --silent 1                      do not show progress"));
    sendOutputLineMessage(tr("\t --lfn                           use long file name"));
    sendOutputLineMessage(
        tr("\t --type                          set the FAT type: FAT12,FAT16,FAT32,AUTO, default is AUTO"));
    sendOutputLineMessage(tr("\t --n-root <number>               number of root directory folders"));
    sendOutputLineMessage(
        tr("\t --size <size>                   set the maximum file system capacity, default is AUTO"));
    sendOutputLineMessage(tr("\t --volume-name <name>            set volume label"));
    sendOutputLineMessage(tr("\t --output <file>                 set output image file"));
    sendOutputLineMessage(tr("\t --fat-dir <dir>                 set file directory of file system"));
    sendOutputLineMessage(tr("\t --sectors-per-cluster <number>  set the number of sectors per cluster, "
                             "default is 1, sector size is 512"));
    sendOutputLineMessage(tr("\t --help                          show this page"));
    sendOutputLineMessage(tr("\t --keep-times                    keep the source modification times, not later "
                             "than SOURCE_DATE_EPOCH when set"));
    sendOutputLineMessage(tr("\t --full-size                     extend the output file to the whole volume size"));
    sendOutputLineMessage(tr("\t "));
    sendOutputLineMessage(tr("Example:"));
    sendOutputLineMessage(tr("\t %1 --type AUTO --lfn --n-root 512 --size AUTO --volume-name MY_FAT "
                             "--fat-dir my_fat_dir --sectors-per-cluster 0x8 --output my_fat.img")
                              .arg(programName));
    sendOutputLineMessage(tr("\t "));
}
