#include "pkg/mid/calls.h"

#include "pkg/low/wire.h"
