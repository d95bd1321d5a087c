// How names reach the engine: image paths and the label are UTF-8 byte
// strings, the label must also have a code page 936 form, and the engine
// treats two names as one when they differ only in letter case or in trailing
// dots and spaces.
#ifndef KQ_FATNAMES_H
#define KQ_FATNAMES_H

#include <QByteArray>
#include <QString>

// Converts an image path or the label to the UTF-8 bytes the engine reads.
// Returns -1 on success; otherwise the index of the first UTF-16 unit that
// cannot reach the engine: a control character (which the engine would read
// as the end of the path) or one half of a surrogate pair standing alone.
int kq_toEngineText(const QString &qsText, QByteArray *pBytes);
// The same test without the conversion.
int kq_engineTextRefusal(const QString &qsText);

// Where a FAT label, stored in code page 936 alone, cannot hold the text:
// the index of the first UTF-16 unit that is a control character or has no
// code page 936 form a label may hold; -1 when every character fits.
int kq_labelUnstorableAt(const QString &qsLabel);

// A FAT volume label holds 11 bytes of code page 936; an exFAT label 11
// UTF-16 units.
constexpr int FAT_LABEL_BYTES = 11;
constexpr int EXFAT_LABEL_UNITS = 11;

// Whether a FAT name (long or short) can never hold the UTF-16 unit:
// " * : < > ? | and DEL; "/" separates names and "\\" is refused apart.
bool kq_isRefusedInName(ushort unit);

// The index of the first character of a label that FAT labels refuse (those
// of kq_isRefusedInName and + , . ; = [ ]), or -1.
int kq_labelRefusedAt(const QString &qsLabel);

// The bytes a label takes in code page 936 once upper-cased; characters
// without a code page 936 form count as one.
int kq_labelBytes(const QString &qsLabel);

// The character at index i32Index of qsText as "U+XXXX" (a surrogate pair is
// combined into one code point), for error texts.
QString kq_codePointText(const QString &qsText, int i32Index);

// The form under which the engine finds an image path: every segment without
// trailing dots and spaces and upper-cased unit by unit. Two paths with the
// same key name the same object in the image.
QString kq_fatNameKey(const QString &qsImagePath);

#endif
