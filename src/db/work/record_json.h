// JSON forms of the report records: a list that holds nothing is null, not [].
#pragma once

#include <vector>

#include <nlohmann/json.hpp>

namespace kiv::db {

// Each item's ToJSON() in order, or null when there are none.
template <class T>
nlohmann::ordered_json RecordsOrNull(const std::vector<T>& items) {
  if (items.empty()) return nullptr;
  auto list = nlohmann::ordered_json::array();
  for (const auto& item : items) list.push_back(item.ToJSON());
  return list;
}

}  // namespace kiv::db
