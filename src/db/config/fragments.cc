/*
 * Stores prompt fragments in prompt_fragments and converts them to and from JSON and table rows.
 * Names and categories are trimmed before they reach SQL, on writes and look-ups alike, so both
 * sides agree on one form. The two attribute lists live in text columns, encoded on write and
 * decoded by the row scanner that getting and listing share. Inserting works through an executor,
 * so it can run on the plain connection or inside a caller's transaction. A fixed table gives the
 * built-in order of the known categories.
 */
#include "db/config/fragments.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "base/format.h"
#include "base/json.h"
#include "db/core/db.h"
#include "db/core/wire.h"
#include "db/core/string_list.h"
#include "db/core/names.h"

namespace kiv::db {

// Writes each member, also when it is empty or zero, under the keys that FromJSON reads back.
nlohmann::ordered_json PromptFragment::ToJSON() const {
  nlohmann::ordered_json j;
  j["id"] = ID;
  j["name"] = Name;
  j["content"] = Content;
  j["requires"] = Requires;
  j["forbids"] = Forbids;
  j["category"] = Category;
  j["sort_order"] = SortOrder;
  j["enabled"] = Enabled;
  j["created_at"] = CreatedAt;
  j["updated_at"] = UpdatedAt;
  return j;
}

// Reads known keys and ignores others. Absent or null members keep the initial values of the
// struct, so leaving out enabled gives true. Required fields are not checked here;
// addPromptFragmentOn does that for name and category.
Result<PromptFragment> PromptFragment::FromJSON(const nlohmann::ordered_json& j) {
  if (!j.is_object()) return Fail(Error("prompt fragment: want a JSON object"));
  try {
    PromptFragment f;
    // The object is const, and indexing a const JSON object with a missing key is not allowed in
    // this library, so each read below must stay behind this test.
    auto has = [&](const char* key) {
      auto it = j.find(key);
      return it != j.end() && !it->is_null();
    };
    if (has("id")) f.ID = wireInt(j["id"], "id");
    if (has("name")) f.Name = j["name"].get<std::string>();
    if (has("content")) f.Content = j["content"].get<std::string>();
    if (has("requires")) f.Requires = j["requires"].get<std::vector<std::string>>();
    if (has("forbids")) f.Forbids = j["forbids"].get<std::vector<std::string>>();
    if (has("category")) f.Category = j["category"].get<std::string>();
    // The bounds passed are those of a 32-bit integer, because the value is then narrowed to int.
    if (has("sort_order")) f.SortOrder = static_cast<int>(wireInt(j["sort_order"], "sort_order", INT32_MIN, INT32_MAX));
    if (has("enabled")) f.Enabled = j["enabled"].get<bool>();
    if (has("created_at")) f.CreatedAt = wireInt(j["created_at"], "created_at");
    if (has("updated_at")) f.UpdatedAt = wireInt(j["updated_at"], "updated_at");
    return f;
  } catch (const WireFieldError& e) {
    // wireInt reports through its own exception type and the library's get through another; both
    // become an ordinary error, so callers need not catch them.
    return Fail(Errorf("prompt fragment: {}", e.what()));
  } catch (const nlohmann::json::exception& e) {
    return Fail(Errorf("prompt fragment: {}", e.what()));
  }
}

// Built once, on the first call, and shared afterwards. The views point at string literals, so
// they stay valid for the whole run.
const std::vector<FragmentCategory>& fragmentCategoryOrders() {
  static const std::vector<FragmentCategory> kOrders = {
      {"base", 0},    {"project", 10}, {"write", 20},  {"purpose", 30},   {"model", 40},
      {"memory", 50}, {"context", 60}, {"skills", 70}, {"standing", 100},
  };
  return kOrders;
}

// The flag is needed because 0 is also a real order: " base " gives {0, true}, while an unknown
// word gives {0, false}. Letter case must match.
std::pair<int, bool> FragmentCategoryOrder(std::string_view category) {
  category = TrimSpace(category);
  for (const auto& c : fragmentCategoryOrders()) {
    if (c.Category == category) return {c.Order, true};
  }
  return {0, false};
}

// Returns a copy, so the result does not depend on how long the argument's text lives.
std::string CanonicalFragmentName(std::string_view name) { return std::string(TrimSpace(name)); }
std::string CanonicalFragmentCategory(std::string_view category) { return std::string(TrimSpace(category)); }

namespace {

// The column order must match the scan in ScanFragment. The text ends after the table name so that
// a caller can append a condition.
constexpr std::string_view kFragmentSelect =
    "SELECT id, name, content, requires, forbids, category, sort_order, enabled, created_at, updated_at "
    "FROM prompt_fragments";

int64_t NowSeconds() { return NowMs() / 1000; }

// Scans the lists as text first and decodes them afterwards, when the name is known and can appear
// in a decoding error. Both lists must decode before either is moved into the record.
Status ScanFragment(RowScanner& row, PromptFragment& f) {
  std::string requires_text, forbids_text;
  if (auto st = row.Scan({&f.ID, &f.Name, &f.Content, &requires_text, &forbids_text, &f.Category, &f.SortOrder,
                          &f.Enabled, &f.CreatedAt, &f.UpdatedAt});
      !st) {
    return st;
  }
  auto req = DecodeStringListOrEmpty(requires_text);
  if (!req) {
    return Fail(WrapText(fmt::format("prompt fragment {} requires: {}", Quote(f.Name), req.error().message()),
                         req.error()));
  }
  auto forb = DecodeStringListOrEmpty(forbids_text);
  if (!forb) {
    return Fail(WrapText(fmt::format("prompt fragment {} forbids: {}", Quote(f.Name), forb.error().message()),
                         forb.error()));
  }
  f.Requires = std::move(*req);
  f.Forbids = std::move(*forb);
  return Ok();
}

// "not found: prompt fragment <name>", keeping ErrNotFound in the chain.
Error FragmentNotFound(std::string_view name) {
  Error nf(ErrNotFound);
  return WrapText(fmt::format("{}: prompt fragment {}", nf.message(), name), nf);
}

Error FragmentFailure(std::string_view name, const Error& cause) {
  // A broken unique constraint gets a plain "already exists" text in place of the database's
  // message; the cause stays attached for callers that test it.
  if (IsUniqueViolation(cause)) return WrapText(fmt::format("prompt fragment {}: already exists", Quote(name)), cause);
  return WrapText(fmt::format("prompt fragment {}: {}", Quote(name), cause.message()), cause);
}

}  // namespace

// The id and times in f are ignored. Name and category are checked after trimming, so one made of
// blanks counts as missing. The category need not be in the table of orders: any non-empty one is
// stored.
Result<int64_t> addPromptFragmentOn(Executor& ex, const Context& ctx, const PromptFragment& f) {
  std::string name = CanonicalFragmentName(f.Name);
  std::string category = CanonicalFragmentCategory(f.Category);
  if (name.empty()) return Fail(Error("prompt fragment: name is required"));
  if (auto st = ValidNodeName("prompt fragment", name); !st) return Fail(st.error());
  if (category.empty()) return Fail(Error("prompt fragment: category is required"));
  // One reading of the clock serves both times, so a new fragment starts with equal values.
  int64_t now = NowSeconds();
  auto r = ex.Exec(ctx,
                   "INSERT INTO prompt_fragments (name, content, requires, forbids, category, sort_order, enabled, "
                   "created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)",
                   name, f.Content, EncodeStringList(f.Requires), EncodeStringList(f.Forbids), category, f.SortOrder, f.Enabled,
                   now, now);
  if (!r) return Fail(FragmentFailure(name, r.error()));
  return r->last_insert_id;
}

Result<int64_t> AddPromptFragment(DB& db, const Context& ctx, const PromptFragment& f) {
  return addPromptFragmentOn(db.conn(), ctx, f);
}

// The name argument picks the row; f.Name is not read, so this cannot rename a fragment. Creation
// time and id stay as they are.
Status SetPromptFragment(DB& db, const Context& ctx, std::string_view name, const PromptFragment& f) {
  std::string trimmed = CanonicalFragmentName(name);
  auto r = db.Exec(ctx,
                   "UPDATE prompt_fragments SET content = ?, requires = ?, forbids = ?, category = ?, sort_order = ?, "
                   "enabled = ?, updated_at = ? WHERE name = ?",
                   f.Content, EncodeStringList(f.Requires), EncodeStringList(f.Forbids), CanonicalFragmentCategory(f.Category),
                   f.SortOrder, f.Enabled, NowSeconds(), trimmed);
  if (!r) return Fail(FragmentFailure(trimmed, r.error()));
  // An update that matches no row is no database error, so the count is what reveals an unknown
  // name.
  if (r->rows_affected == 0) return Fail(FragmentNotFound(trimmed));
  return Ok();
}

// Deleting a name that is not stored is an error here, found by the count of deleted rows.
Status DeletePromptFragment(DB& db, const Context& ctx, std::string_view name) {
  auto r = db.Exec(ctx, "DELETE FROM prompt_fragments WHERE name = ?", CanonicalFragmentName(name));
  if (!r) return Fail(FragmentFailure(name, r.error()));
  if (r->rows_affected == 0) return Fail(FragmentNotFound(name));
  return Ok();
}

Result<PromptFragment> GetPromptFragment(DB& db, const Context& ctx, std::string_view name) {
  auto row = db.QueryRow(ctx, fmt::format("{} WHERE name = ?", kFragmentSelect), CanonicalFragmentName(name));
  PromptFragment f;
  if (auto st = ScanFragment(row, f); !st) {
    // Only a missing row becomes "not found"; a list that fails to decode keeps its own error,
    // which already names the fragment.
    if (Is(st.error(), ErrNoRows)) return Fail(FragmentNotFound(name));
    return Fail(st.error());
  }
  return f;
}

Result<std::vector<PromptFragment>> ListPromptFragments(DB& db, const Context& ctx) {
  // The query asks for no order; the sort below sets it.
  auto rows = db.Query(ctx, kFragmentSelect);
  if (!rows) return Fail(Wrap("prompt fragments", rows.error()));
  std::vector<PromptFragment> out;
  while (rows->Next()) {
    PromptFragment f;
    if (auto st = ScanFragment(*rows, f); !st) return Fail(st.error());
    out.push_back(std::move(f));
  }
  if (auto st = rows->Err(); !st) return Fail(Wrap("prompt fragments", st.error()));
  // Orders by number, then by name: (10, b), (5, z), (10, a) come out as z, a, b. Negative orders
  // come before 0.
  std::stable_sort(out.begin(), out.end(), [](const PromptFragment& a, const PromptFragment& b) {
    if (a.SortOrder != b.SortOrder) return a.SortOrder < b.SortOrder;
    return a.Name < b.Name;
  });
  return out;
}

}  // namespace kiv::db
