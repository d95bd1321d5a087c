// Runs the engine over an arbitrary drive: the input bytes are the first
// sectors of drive 0 in RAM mode. Mounting, path lookups, directory creation,
// the label and a file write must end in result codes, whatever the boot
// region, FAT and directory entries hold.
#include <cstddef>
#include <cstdint>

#include "fuzz_volume_run.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzzvolume::run(data, size);
    return 0;
}
