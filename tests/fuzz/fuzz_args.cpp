// Feeds arbitrary argument lists to the option parser. It must return its
// codes and never crash, whatever the words.
#include <cstddef>
#include <cstdint>

#include "fuzz_args_run.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzzargs::run(data, size);
    return 0;
}
