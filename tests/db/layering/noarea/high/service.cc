#include "pkg/wire.h"
