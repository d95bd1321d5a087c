// One build attempt after mounting: the volume label, then every item copied
// into the image with its parent directories and a progress line.
#include "kq_fatfs.h"

#include "kq_copychunks.h"
#include "kq_fatnames.h"

QString kq_fatfs::unstorableText(const QString &qsName, int i32Index) const
{
    const QString qsCode = kq_codePointText(qsName, i32Index);
    if (qsName.at(i32Index) == QLatin1Char('\\'))
        return tr("the character %1 would split the name into directories").arg(qsCode);
    if (qsName.at(i32Index).unicode() < 0x20)
        return tr("the control character %1 cannot stand in a FAT name").arg(qsCode);
    return tr("the character %1 has no code page 936 form").arg(qsCode);
}

FRESULT kq_fatfs::setLabel()
{
    if (qsVolumeName.isEmpty())
        return FR_OK;
    QByteArray label;
    const int i32Bad = kq_toCodePage936(qsVolumeName, &label);
    if (i32Bad >= 0) {
        emitLine(tr("ERROR: The volume label name \"%1\" cannot be stored: %2.")
                     .arg(qsVolumeName, unstorableText(qsVolumeName, i32Bad)));
        return FR_INVALID_NAME;
    }
    const FRESULT r = fat_set_label(label.constData());
    if (r != FR_OK) {
        emitLine(tr("ERROR: Failed to set volume label name \"%1\".").arg(qsVolumeName));
        emitLine(tr("The volume label name may be too long. Please make the volume label name shorter."));
        return r;
    }
    emitLine(tr("Set label name: %1").arg(qsVolumeName));
    return FR_OK;
}

FRESULT kq_fatfs::copyItem(const KQ_FileItem &item, int i32Percent)
{
    // The engine reads paths as code page 936; a name that has no such form
    // is refused rather than stored altered.
    QByteArray path;
    const int i32Bad = kq_toCodePage936(item.first, &path);
    if (i32Bad >= 0) {
        emitLine(tr("ERROR: The name of \"%1\" cannot be stored in the image: %2.")
                     .arg(item.second, unstorableText(item.first, i32Bad)));
        return FR_INVALID_NAME;
    }
    FRESULT r = makeParents(path, item.first);
    if (r != FR_OK)
        return r;
    if (!QFileInfo(item.second).isDir())
        return copyFile(path, item, i32Percent);
    r = fat_mkdir(path.constData());
    if (r != FR_OK) {
        emitLine(tr("ERROR: Failed to create directory %1").arg(item.first));
        return r;
    }
    emitLine(tr("Create dir [%0%] %1 ... OK").arg(i32Percent, 3).arg(item.first));
    return FR_OK;
}

FRESULT kq_fatfs::makeParents(const QByteArray &path, const QString &qsImagePath)
{
    // A '/' byte is always a separator: no code page 936 trail byte is 0x2F.
    for (int i = 1; i < path.size(); ++i) {
        if (path.at(i) != '/')
            continue;
        const FRESULT r = fat_mkdir(path.left(i).constData());
        if (r != FR_OK && r != FR_EXIST) {
            emitLine(tr("ERROR: Failed to create directory %1").arg(qsImagePath));
            return r;
        }
    }
    return FR_OK;
}

FRESULT kq_fatfs::copyFile(const QByteArray &path, const KQ_FileItem &item, int i32Percent)
{
    FatFile file{};
    FRESULT r = fat_open(&file, path.constData(), OPEN_READ | OPEN_WRITE | OPEN_CREATE_ALWAYS);
    if (r != FR_OK) {
        emit message(tr("ERROR: Failed to create file %1").arg(item.first));
        return r;
    }
    QFile source(item.second);
    if (!source.open(QIODevice::ReadOnly)) {
        emitLine(tr("ERROR: Failed to open source file %1").arg(item.second));
        return FR_RAM_FILE;
    }
    const quint64 u64Size = static_cast<quint64>(source.size());
    const quint64 u64ClusterBytes = static_cast<quint64>(volume.cluster_size) * 512;
    const quint64 u64Needed = (u64Size + u64ClusterBytes - 1) / u64ClusterBytes;
    if (u64Needed > volume.free_count) {
        const quint64 u64Free = u64ClusterBytes * volume.free_count;
        emitLine(tr("ERROR: FAT FS does not have enough space to save the file %1, file size = 0x%2, "
                    "free space = 0x%3")
                     .arg(item.first, QString::number(u64Size, 16), QString::number(u64Free, 16)));
        bSpaceMayHelp = true;
        return FR_DISK_ERR;
    }
    emit message(tr("Save file  [%0%] %1 ...").arg(i32Percent, 3).arg(item.first));
    r = copyData(file, source, item);
    if (r != FR_OK)
        return r;
    emitLine(tr(" OK"));
    r = fat_sync(&file);
    if (r != FR_OK) {
        emitLine(tr("ERROR: Failed to sync file %1").arg(item.first));
        return r;
    }
    r = fat_close(&file);
    if (r != FR_OK) {
        emitLine(tr("ERROR: Failed to close file %1").arg(item.first));
        return r;
    }
    return FR_OK;
}

FRESULT kq_fatfs::copyData(FatFile &file, QFile &source, const KQ_FileItem &item)
{
    const KQ_CopyResult result = kq_copyChunks(
        source, static_cast<quint64>(source.size()),
        [&file](const char *data, uint32_t u32Count, uint32_t *pu32Written) {
            return fat_write(&file, data, u32Count, pu32Written);
        },
        [this] { emit message(QStringLiteral(".")); });
    if (result.stop == KQ_CopyResult::ReadFailed) {
        emitLine(QLatin1Char('\n') + tr("ERROR: Failed to read data from file %1").arg(item.second));
        return FR_RAM_FILE;
    }
    if (result.stop == KQ_CopyResult::WriteFailed) {
        // A full volume is worth a larger attempt; a cut or refused write is not.
        bSpaceMayHelp = result.writeResult == FR_DISK_ERR && !outputRefused();
        emitLine(QLatin1Char('\n') + tr("ERROR: Failed to write data to file %1").arg(item.first));
        return FR_RAM_FILE;
    }
    return FR_OK;
}
