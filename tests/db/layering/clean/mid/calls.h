#pragma once
#include "pkg/low/wire.h"
