#include "fat.h"
