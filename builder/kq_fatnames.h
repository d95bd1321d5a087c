// How names reach the engine: image paths and the label are code page 936
// byte strings, and the engine treats two names as one when they differ only
// in letter case or in trailing dots and spaces.
#ifndef KQ_FATNAMES_H
#define KQ_FATNAMES_H

#include <QByteArray>
#include <QString>

// Converts text to code page 936 bytes. Returns -1 on success; otherwise the
// index of the first UTF-16 unit that has no code page 936 form or is a
// control character (which the engine would read as the end of the path).
int kq_toCodePage936(const QString &qsText, QByteArray *pBytes);

// The character at index i32Index of qsText as "U+XXXX" (a surrogate pair is
// combined into one code point), for error texts.
QString kq_codePointText(const QString &qsText, int i32Index);

// The form under which the engine finds an image path: every segment without
// trailing dots and spaces and upper-cased unit by unit. Two paths with the
// same key name the same object in the image.
QString kq_fatNameKey(const QString &qsImagePath);

#endif
