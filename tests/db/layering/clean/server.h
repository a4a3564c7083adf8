#pragma once
#include "pkg/high/service.h"
#include "pkg/low/wire.h"
