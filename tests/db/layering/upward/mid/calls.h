#pragma once
#include "pkg/low/wire.h"
#if defined(PKG_WITH_SERVICE)
#  include "pkg/high/service.h"
#endif
