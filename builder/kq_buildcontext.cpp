#include "kq_buildcontext.h"

#include <QDateTime>

#include "fat.h"

uint8_t KQ_BuildSettings::timeZoneField() const
{
    // Under a source date epoch every time is UTC; otherwise times are local
    // and carry the zone's offset of the build, in steps of 15 minutes.
    constexpr uint8_t ZONE_VALID = 0x80;
    if (i64SourceDateEpoch >= 0)
        return ZONE_VALID;
    const int i32Steps = QDateTime::currentDateTime().offsetFromUtc() / (15 * 60);
    return static_cast<uint8_t>(ZONE_VALID | (i32Steps & 0x7F));
}

uint8_t KQ_BuildSettings::timeZoneFieldAt(qint64 i64Seconds) const
{
    // A summer time kept in winter is the summer's wall clock, and only the
    // summer's offset makes it the right instant again.
    constexpr uint8_t ZONE_VALID = 0x80;
    if (i64SourceDateEpoch >= 0)
        return ZONE_VALID;
    const int i32Steps = QDateTime::fromSecsSinceEpoch(i64Seconds, Qt::LocalTime).offsetFromUtc() / (15 * 60);
    return static_cast<uint8_t>(ZONE_VALID | (i32Steps & 0x7F));
}

uint32_t KQ_BuildSettings::keptStamp(qint64 i64Modified) const
{
    // With a source date epoch nothing in the image may be newer than it,
    // and its times are UTC so that the image does not depend on the zone.
    const bool bEpoch = i64SourceDateEpoch >= 0;
    return fat_time_from_unix(bEpoch ? qMin(i64Modified, i64SourceDateEpoch) : i64Modified, bEpoch ? 1 : 0);
}

uint8_t KQ_BuildSettings::keptTenMs(qint64 i64Modified, int i32Milliseconds) const
{
    // A time clamped to the epoch, or to the first or last time a FAT stamp
    // holds, keeps no fraction: there the stamp no longer moves with the time.
    if (i64SourceDateEpoch >= 0 && i64Modified >= i64SourceDateEpoch)
        return 0;
    const uint32_t u32Stamp = keptStamp(i64Modified);
    if (u32Stamp == keptStamp(i64Modified - 2) || u32Stamp == keptStamp(i64Modified + 2))
        return 0;
    // The stamp holds even seconds (zone offsets are whole quarter hours).
    return static_cast<uint8_t>((i64Modified & 1) * 100 + i32Milliseconds / 10);
}
