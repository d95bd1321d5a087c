// How names reach the engine: image paths and the label are UTF-8 byte
// strings, the label must also have a code page 936 form, and the engine
// treats two names as one when they differ only in letter case or in trailing
// dots and spaces.
#ifndef KQ_FATNAMES_H
#define KQ_FATNAMES_H

#include <QByteArray>
#include <QString>

#include "fat.h"

// Converts an image path or the label to the UTF-8 bytes the engine reads.
// Returns -1 on success; otherwise the index of the first UTF-16 unit that
// cannot reach the engine: a control character (which the engine would read
// as the end of the path) or one half of a surrogate pair standing alone.
int kq_toEngineText(const QString &qsText, QByteArray *pBytes);
// The same test without the conversion.
int kq_engineTextRefusal(const QString &qsText);

// The engine's checks of a name (one segment, or the units from i32Start on
// for i32Count units) and of a volume label for a volume of u8Type
// (FS_FAT12 .. FS_EXFAT): the first unit refused and why, and the room the
// text takes.
FatTextCheck kq_checkName(const QString &qsText, int i32Start, int i32Count);
FatTextCheck kq_checkLabel(uint8_t u8Type, const QString &qsLabel);

// Whether a label check refused a unit that a FAT label cannot store at all
// (rather than one it refuses to hold, or the length).
bool kq_labelUnstorable(const FatTextCheck &check);

// The character at index i32Index of qsText as "U+XXXX" (a surrogate pair is
// combined into one code point), for error texts.
QString kq_codePointText(const QString &qsText, int i32Index);

// The form under which the engine finds an image path: every segment without
// trailing dots and spaces and upper-cased unit by unit. Two paths with the
// same key name the same object in the image.
QString kq_fatNameKey(const QString &qsImagePath);

#endif
