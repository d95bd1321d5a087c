// Boot code from elsewhere: the checks of a boot sector file given for a
// volume, said as error lines, before the volume is formatted with it.
#ifndef KQ_BOOTCODE_H
#define KQ_BOOTCODE_H

#include <QByteArray>
#include <QCoreApplication>
#include <QString>

#include "fat.h"
#include "kq_fattype.h"

class KQ_BootCode
{
    Q_DECLARE_TR_FUNCTIONS(kq_fatfs)

public:
    // The largest boot sector file read: one sector of the largest size and
    // a byte more, which tells a longer file.
    static constexpr qint64 MOST_READ_BYTES = MAX_SECTOR_SIZE + 1;

    // Why baSector, the bytes of the file qsFile, cannot be the boot sector
    // of a volume of the type (Auto: a FAT type still to be chosen) with
    // sectors of u32SectorSize bytes, as an error line; empty when it can.
    static QString refusal(const QByteArray &baSector, const QString &qsFile, KQ_FatType type,
                           quint32 u32SectorSize);
    // The same for the engine's type of a laid-out volume (FS_*).
    static QString refusalFor(const QByteArray &baSector, const QString &qsFile, uint8_t u8FatType,
                              quint32 u32SectorSize);
    // Reads the boot sector file (at most MOST_READ_BYTES of it) into
    // *pbaSector; false with the error line in *pqsError.
    static bool read(const QString &qsFile, QByteArray *pbaSector, QString *pqsError);
};

#endif
