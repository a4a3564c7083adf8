#pragma once
#include <string>
#include "base/errors.h"
