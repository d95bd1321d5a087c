// The data copy of one file: the source is read and handed on in pieces of at
// most 1 MiB, with a progress dot after the last piece and each time the data
// still to come passes a 100 MiB boundary.
#ifndef KQ_COPYCHUNKS_H
#define KQ_COPYCHUNKS_H

#include <QtGlobal>
#include <functional>

#include "fat.h"

// Takes count bytes; reports the bytes it took in *written. The last piece
// of the file (`last`) is followed in `data` by zeros up to a whole sector.
using KQ_ChunkWriter = std::function<FRESULT(const char *data, uint32_t count, bool last, uint32_t *written)>;

struct KQ_CopyResult {
    enum Stop { Done, ReadFailed, WriteFailed } stop;
    FRESULT writeResult;  // what the writer returned when it failed
};

// The next count bytes of the source (at most a piece), in a buffer with room
// after them for zeros up to a whole sector, valid until the next call;
// nullptr when they cannot be read.
using KQ_PieceReader = std::function<char *(uint32_t count)>;

// Copies u64Size bytes, taken in pieces of at most 1 MiB from read.
KQ_CopyResult kq_copyChunks(quint64 u64Size, const KQ_PieceReader &read, const KQ_ChunkWriter &write,
                            const std::function<void()> &progressDot);


#endif
