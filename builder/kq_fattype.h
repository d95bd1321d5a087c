// The file system an image is made as: chosen by size (FAT12, FAT16 or
// FAT32, never exFAT), or one type asked for.
#ifndef KQ_FATTYPE_H
#define KQ_FATTYPE_H

#include <QString>
#include <cstdint>

enum class KQ_FatType : uint8_t { Auto, Fat12, Fat16, Fat32, ExFat };

// The type a --type text names (AUTO, FAT12, FAT16, FAT32 or EXFAT, in any
// letter case); false for any other text.
bool kq_fatTypeFromText(const QString &qsText, KQ_FatType *pType);

// The type as messages name it: "FAT12", "FAT16", "FAT32", "exFAT", and
// "FAT12/16/32" for the type chosen by size.
QString kq_fatTypeText(KQ_FatType type);

#endif
