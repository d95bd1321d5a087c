// Feeds arbitrary bytes to the path-segment parser and to the label rules.
// Every call must return a result code, whatever the bytes.
#include <cstddef>
#include <cstdint>

#include "fuzz_names_run.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzznames::run(data, size);
    return 0;
}
