/*
 * Maps file system types to and from text, with a table for reading and a switch for messages.
 */
#include "kq_fattype.h"

namespace {

const struct {
    const char *pszName;  // as --type takes it, in capitals
    KQ_FatType type;
} TYPE_NAMES[] = {{"AUTO", KQ_FatType::Auto},
                  {"FAT12", KQ_FatType::Fat12},
                  {"FAT16", KQ_FatType::Fat16},
                  {"FAT32", KQ_FatType::Fat32},
                  {"EXFAT", KQ_FatType::ExFat}};

}  // namespace

// Compares the whole text, so "exfat" matches but "FAT12/16/32", the message text for Auto, does
// not. *pType is written only on a match.
bool kq_fatTypeFromText(const QString &qsText, KQ_FatType *pType)
{
    for (const auto &name : TYPE_NAMES) {
        if (qsText.compare(QLatin1String(name.pszName), Qt::CaseInsensitive) == 0) {
            *pType = name.type;
            return true;
        }
    }
    return false;
}

QString kq_fatTypeText(KQ_FatType type)
{
    switch (type) {
    case KQ_FatType::Fat12:
        return QStringLiteral("FAT12");
    case KQ_FatType::Fat16:
        return QStringLiteral("FAT16");
    case KQ_FatType::Fat32:
        return QStringLiteral("FAT32");
    case KQ_FatType::ExFat:
        return QStringLiteral("exFAT");
    // Auto lands here, as the size has yet to decide among the three.
    default:
        return QStringLiteral("FAT12/16/32");
    }
}
