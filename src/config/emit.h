// The configuration document writer: a Document as YAML text in the format the reader reads.
#pragma once

#include <string>

#include "base/error.h"
#include "config/document.h"

namespace kiv::config {

// The YAML text of the document, which is first put into canonical order in place. Block style,
// two spaces per level, scalars written by hand so that every text, number and flag reads back
// as itself.
Result<std::string> Emit(Document* doc);

}  // namespace kiv::config
