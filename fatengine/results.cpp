// The names of the result codes, for messages that show a code by name.
#include "fat.h"

namespace {

// Indexed by the code; the list follows the enum.
const char *const RESULT_NAMES[] = {
    "FR_OK",
    "FR_DISK_ERR",
    "FR_INT_ERR",
    "FR_NOT_READY",
    "FR_NO_FILE",
    "FR_NO_PATH",
    "FR_INVALID_NAME",
    "FR_DENIED",
    "FR_EXIST",
    "FR_INVALID_OBJECT",
    "FR_WRITE_PROTECTED",
    "FR_INVALID_DRIVE",
    "FR_NOT_ENABLED",
    "FR_NO_FILESYSTEM",
    "FR_MKFS_ABORTED",
    "FR_TIMEOUT",
    "FR_LOCKED",
    "FR_NOT_ENOUGH_CORE",
    "FR_TOO_MANY_OPEN_FILES",
    "FR_INVALID_PARAMETER",
    "FR_TOO_BIG",
    "FR_RAM_FILE",
    "FR_VOLUME_FULL",
    "FR_DIRECTORY_FULL",
    "FR_ROOT_FULL",
};

static_assert(sizeof RESULT_NAMES / sizeof RESULT_NAMES[0] == FR_ROOT_FULL + 1, "a name for every result code");

}  // namespace

const char *fat_result_name(uint32_t code)
{
    return code < sizeof RESULT_NAMES / sizeof RESULT_NAMES[0] ? RESULT_NAMES[code] : nullptr;
}
