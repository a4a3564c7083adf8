#pragma once
#include "pkg/mid/calls.h"
