#include "blockdev.h"
