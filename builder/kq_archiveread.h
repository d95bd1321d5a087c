// What the archive reader and the manifest reader share of their use of
// libarchive: how names are taken, which filters are used, and the character
// set libarchive is made to work in. Not for the builder's own use.
#ifndef KQ_ARCHIVEREAD_H
#define KQ_ARCHIVEREAD_H

#include <QByteArray>
#include <QString>

#ifndef _WIN32
#include <locale.h>
#endif

struct archive;

bool kq_validUtf8(const QByteArray &bytes);

// The name libarchive gives as UTF-8 (pUtf8, null where it could not make
// one) or, failing that, as the archive's own bytes (pRaw): true with the
// name in *pqsName when either is valid UTF-8. *pqsShown is the name for a
// message either way, bytes that are not text written as \xHH.
bool kq_entryName(const char *pUtf8, const char *pRaw, QString *pqsName, QString *pqsShown);

// Enables every decompression filter that libarchive runs itself.
void kq_enableFilters(struct archive *pArchive);

// A reader of the formats an image's tree comes in, and the opening of a
// path ("-": standard input) with it.
struct archive *kq_newArchiveReader();
int kq_openArchiveReader(struct archive *pArchive, const QString &qsPath);

#ifndef _WIN32
// For the life of the object, the calling thread works in UTF-8 (C.UTF-8),
// whatever the process's locale: libarchive converts names from the archive
// into the thread's character set, and in the C locale any name outside
// ASCII would fail to convert and come out mangled.
class kq_Utf8Locale
{
public:
    kq_Utf8Locale();
    ~kq_Utf8Locale();
    kq_Utf8Locale(const kq_Utf8Locale &) = delete;
    kq_Utf8Locale &operator=(const kq_Utf8Locale &) = delete;

private:
    locale_t utf8;
    locale_t previous = static_cast<locale_t>(0);
};
#endif

#endif
