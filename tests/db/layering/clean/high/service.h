#pragma once
#include "ext/store.h"
#include "pkg/mid/calls.h"
