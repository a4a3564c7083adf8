#include "pkg/misc/helper.h"
