// The "--version" banner: the product, its version and when it was built.
#include "KQ_fatImageConsole.h"

void KQ_fatImageConsole::printVersion()
{
    // The build system names the build time when it must not depend on the
    // clock (SOURCE_DATE_EPOCH at configure time); otherwise the compiler does.
#if defined(FATIMAGE_BUILD_DATE) && defined(FATIMAGE_BUILD_TIME)
    const QString qsDate = QStringLiteral(FATIMAGE_BUILD_DATE);
    const QString qsTime = QStringLiteral(FATIMAGE_BUILD_TIME);
#else
    const QString qsDate = QStringLiteral(__DATE__);
    const QString qsTime = QStringLiteral(__TIME__);
#endif
    showVersionInfo(QStringLiteral("fatimage"), QStringLiteral(FATIMAGE_COPYRIGHT),
                    tr("version %1: turns a folder into a FAT12, FAT16, FAT32 or exFAT image")
                        .arg(QStringLiteral(FATIMAGE_VERSION)),
                    qsDate, qsTime);
}
