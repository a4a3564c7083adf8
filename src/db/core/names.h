// The one rule for the names that identify a node of the configuration (a provider, a model, a
// prompt fragment, a credential): the same when a verb creates the node and when an import
// reads it back, so whatever the store holds survives an export and an import.
#pragma once

#include <string_view>

#include "base/error.h"

namespace kiv::db {

// A name must be present, valid UTF-8 (JSON would carry a stray byte as U+FFFD, a different
// name) and free of control characters; unless slash_allowed (a model's name, the part after
// its provider), it must hold no "/", which separates the segments of a node's path. what names
// the kind in the message ("provider").
Status ValidNodeName(std::string_view what, std::string_view name, bool slash_allowed = false);

}  // namespace kiv::db
