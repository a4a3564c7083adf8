#pragma once
#include "ext/store.h"
