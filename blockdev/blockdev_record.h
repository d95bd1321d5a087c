// The record of what was written to the output, against which the output is
// read back once it is flushed: no copy of the bytes, only a 64-bit sum of
// the hashes of the 512-byte units written in each 256 KiB of the disk and
// which of its units were written. A hash takes the unit's place on the disk
// in, so units that trade places do not cancel out. Internal to the disk
// layer; every call is made under the layer's lock.
#ifndef BLOCKDEV_RECORD_H
#define BLOCKDEV_RECORD_H

#include <cstdint>

#include "blockdev_os.h"

// The first bytes found not to be what was written: `length` bytes from
// `offset` on, of which the first bad byte is the one at `offset` when
// `exact` is set (a byte that reads as other than zero where nothing was
// written) and somewhere among them otherwise (a unit whose hash differs,
// only known as one of the units written in its 256 KiB).
struct RecordMismatch {
    uint64_t offset;
    uint64_t length;
    bool exact;
};

// Starts an empty record of the output `file`; `fresh`: a file this build
// made, which reads as zeros wherever nothing was written. Drops an earlier
// record.
void record_start(os_file file, bool fresh);
// Drops the record; nothing is recorded until the next record_start.
void record_stop();
bool record_active();

// The output's bytes [at, at + length) (whole units) are about to become
// `data`, or with data nullptr the zeros of a fresh file that nothing
// stores (a hole). Units written there before leave the record; when a
// 256 KiB span keeps some of its units, they are read back from the output
// first, checked against the record (a difference is kept for
// record_check to report) and summed anew. 0 or the system's error code of
// that read.
int record_replace(uint64_t at, const uint8_t *data, uint64_t length);
// The same for bytes placed without passing through memory (shared blocks
// of a clone): they are read from `source` at `from`. 0, the system's error
// code of reading the output, or -1 when the source could not be read.
int record_replace_from(uint64_t at, os_file source, uint64_t from, uint64_t length);

// The recorded bytes: what record_check reads back and compares.
uint64_t record_bytes();

// record_check's answers besides 0 and the system's error codes.
enum : int {
    RECORD_DIFFERS = -1,  // *first says where
    RECORD_LOST = -2,     // the record could not be kept (no memory for it)
};
// Reads back every recorded unit of the flushed output and compares each
// span's sum, and in a fresh file every byte not written with zero (ranges
// the file system keeps unstored read as zeros and are passed over). 0 when
// all is as written; RECORD_DIFFERS with *first the lowest bytes that are
// not (a difference found while the record was kept included);
// RECORD_LOST; or the system's error code of a read that failed. progress
// (when given) hears the recorded bytes compared so far, of record_bytes(),
// after every read.
int record_check(RecordMismatch *first, void (*progress)(void *context, uint64_t done, uint64_t total),
                 void *context);

#endif
