/*
 * Moves one file's data piece by piece through the reader's own buffer, stopping at the first
 * failed read or write; an empty file calls neither.
 */
#include "kq_copychunks.h"

#include <cstring>

namespace {

constexpr quint64 CHUNK_BYTES = 1048576;
constexpr quint64 DOT_BYTES = 100 * CHUNK_BYTES;

}  // namespace

KQ_CopyResult kq_copyChunks(quint64 u64Size, const KQ_PieceReader &read, const KQ_ChunkWriter &write,
                            const std::function<void()> &progressDot)
{
    quint64 u64Remaining = u64Size;
    while (u64Remaining > 0) {
        const uint32_t u32Chunk = static_cast<uint32_t>(qMin(u64Remaining, CHUNK_BYTES));
        char *data = read(u32Chunk);
        if (!data)
            return {KQ_CopyResult::ReadFailed, FR_OK};
        const bool bLast = u32Chunk == u64Remaining;
        if (bLast)
            std::memset(data + u32Chunk, 0, round_up_u64(u32Chunk, MAX_SECTOR_SIZE) - u32Chunk);
        uint32_t u32Written = 0;
        const FRESULT r = write(data, u32Chunk, bLast, &u32Written);
        // A short write fails even with FR_OK, so writeResult alone does not tell success.
        if (r != FR_OK || u32Written != u32Chunk)
            return {KQ_CopyResult::WriteFailed, r};
        u64Remaining -= u32Chunk;
        // Rounding up counts a partial piece as whole: 250.5 MiB gives dots with 199.5, 99.5 and 0
        // MiB left.
        if (round_up_u64(u64Remaining, CHUNK_BYTES) % DOT_BYTES == 0)
            progressDot();
    }
    return {KQ_CopyResult::Done, FR_OK};
}
