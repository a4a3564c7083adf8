// Prompt fragments: extra pieces of system prompt stored on the server, each with a selector over
// the session's attribute pile (all of `requires` present, none of `forbids`), and the table of
// category orders by which every piece of the prompt, stored or built in, is placed.
//
// Selection is the turn engine's; the store keeps, validates and lists fragments in prompt order
// (sort order, then name). Names and categories are stored without surrounding white space, and a
// look-up by either form finds the fragment. Times are Unix seconds.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/context.h"
#include "base/error.h"

namespace kiv::db {

class DB;
class Executor;

struct PromptFragment {
  int64_t ID = 0;
  std::string Name;
  std::string Content;
  std::vector<std::string> Requires;  // attribute names that must all be present
  std::vector<std::string> Forbids;   // attribute names none of which may be present
  std::string Category;
  int SortOrder = 0;  // lower comes first
  bool Enabled = true;
  int64_t CreatedAt = 0;  // Unix seconds
  int64_t UpdatedAt = 0;  // Unix seconds

  nlohmann::ordered_json ToJSON() const;
  // Reads the JSON form; missing members keep their zero values (the caller applies defaults).
  static Result<PromptFragment> FromJSON(const nlohmann::ordered_json& j);
  bool operator==(const PromptFragment&) const = default;
};

// One category of the prompt and its order.
struct FragmentCategory {
  std::string_view Category;
  int Order;
};
// The nine categories in order: base 0, project 10, write 20, purpose 30, model 40, memory 50,
// context 60, skills 70, standing 100.
const std::vector<FragmentCategory>& fragmentCategoryOrders();
// The order of the category (surrounding white space removed) and whether it is in the table.
std::pair<int, bool> FragmentCategoryOrder(std::string_view category);

// The stored forms: surrounding white space removed.
std::string CanonicalFragmentName(std::string_view name);
std::string CanonicalFragmentCategory(std::string_view category);

// Stores a new fragment (its id and times are ignored) and returns the row id.
Result<int64_t> AddPromptFragment(DB& db, const Context& ctx, const PromptFragment& f);
// The same through an executor (the configuration import's transaction).
Result<int64_t> addPromptFragmentOn(Executor& ex, const Context& ctx, const PromptFragment& f);
// Replaces content, requires, forbids, category, sort order and enabled of the named fragment.
Status SetPromptFragment(DB& db, const Context& ctx, std::string_view name, const PromptFragment& f);
Status DeletePromptFragment(DB& db, const Context& ctx, std::string_view name);
// The fragment, or "not found: prompt fragment <name>" holding ErrNotFound.
Result<PromptFragment> GetPromptFragment(DB& db, const Context& ctx, std::string_view name);
// Every fragment, by sort order, then name in byte order.
Result<std::vector<PromptFragment>> ListPromptFragments(DB& db, const Context& ctx);

}  // namespace kiv::db
