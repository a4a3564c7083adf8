// Stored lists of strings: a column holding a JSON array of strings.
//
// One rule for the JSON literal null: it is no list (nullopt). A reader that has no use for the
// difference between no list and an empty one takes DecodeStringListOrEmpty.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace kiv::db {

// The list in text; nullopt for null. Text that is not JSON fails with the parser's error, any
// other value, or an item that is not a string, with "want a JSON array of strings".
Result<std::optional<std::vector<std::string>>> DecodeStringList(std::string_view text);
// The same with null read as the empty list.
Result<std::vector<std::string>> DecodeStringListOrEmpty(std::string_view text);
// The form for readers that never fail on a stored list: text that is not a JSON array reads
// as no list, an item that is not a string as the empty text.
std::optional<std::vector<std::string>> DecodeStringListLenient(std::string_view text);
// The canonical JSON array of the items (an empty list is []).
std::string EncodeStringList(const std::vector<std::string>& list);

}  // namespace kiv::db
