#include "pkg/low/wire.h"
#include "ext/store.h"
