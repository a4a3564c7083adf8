#include "pkg/low/wire.h"
