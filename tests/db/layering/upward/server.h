#pragma once
#include "pkg/high/service.h"
