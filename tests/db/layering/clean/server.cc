#include "pkg/server.h"
#include "pkg/mid/calls.h"
