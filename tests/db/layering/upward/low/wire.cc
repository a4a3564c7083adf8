#include "pkg/low/wire.h"
#include "pkg/server.h"
