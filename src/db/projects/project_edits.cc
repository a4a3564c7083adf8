/*
 * Turns text into checked column values of the projects table and writes them one field at a time.
 * A set reads the project, refuses built-in, removed and unknown fields in that order, validates
 * the value by field and stores it; a clear passes the same gates and stores NULL. The field table
 * supplies the column, so an alias lands on its canonical name. The handle versions run these
 * steps inside a transaction callback and carry the project out through a captured result.
 */
#include "db/projects/project_edits.h"

#include <fmt/core.h>
#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <map>
#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "base/format.h"
#include "base/json.h"
#include "db/config/aliases.h"
#include "db/projects/attributes.h"
#include "db/core/db.h"
#include "db/projects/projects.h"
#include "db/projects/purposes.h"
#include "db/projects/workspace.h"
#include "db/core/string_list.h"

namespace kiv::db {

namespace {

// Says which fields the edit may change, so the refusal leaves nobody guessing.
Error BuiltinEditError(std::string_view name, std::string_view verb) {
  return Errorf(
      "project {} is built-in: the server defines it, and {} changes only its limits (context_budget, "
      "max_turn_iterations, cost_ceiling) on it; for any other field add a project of your own (`project add "
      "<project> <dir>`) and start the session in it",
      Quote(name), verb);
}

// Must list the same names that removedFieldError answers: updateProjectFieldOn dereferences that
// answer without testing it, once this returns true.
bool RemovedFieldName(std::string_view f) {
  return f == "role" || f == "user" || f == "hostname" || f == "identity" || f == "git_identity" || f == "workflow";
}

// A decimal integer with an optional sign, within the 64-bit range.
std::optional<int64_t> ParseInt(std::string_view s) {
  // from_chars accepts a leading minus but no plus, so one plus is dropped first. "+12" gives 12,
  // while "12k" fails because parsing stops before the end of the text.
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (s.empty() || s[0] == '+') return std::nullopt;
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v, 10);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// A 64-bit real in plain or exponent notation with an optional sign; out of range fails.
std::optional<double> ParseReal(std::string_view s) {
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (s.empty() || s[0] == '+') return std::nullopt;
  double v = 0;
  // The general format also reads "inf" and "nan", so a caller that needs a finite number has to
  // test for them.
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v, std::chars_format::general);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

std::string EncodeList(const std::vector<std::string>& items) {
  // No item at all is the JSON literal null: the row sets the field, to nothing.
  if (items.empty()) return "null";
  return EncodeStringList(items);
}

std::string EncodeEnv(const StringMap& env) {
  // Starts as an object because a default json value is null. Neither caller passes an empty map:
  // parseEnvPairs fails without pairs, and ClearProjectEnvKey clears the field instead.
  json::Sorted j = json::Sorted::object();
  for (const auto& [k, v] : env) j[k] = v;
  return json::Encode(j);
}

Result<Project> ClearProjectFieldOn(Executor& ex, const Context& ctx, std::string_view name, std::string_view field) {
  auto cur = projectByNameNoSyncOn(ex, ctx, name);
  if (!cur) return Fail(cur.error());
  if (cur->Builtin && !builtinLimitField(field)) return Fail(BuiltinEditError(name, "project unset"));
  // Asked before the table lookup, which no longer knows these names and would answer with the
  // plain unknown-field text.
  if (auto removed = removedFieldError(*cur, name, field)) return Fail(*removed);
  const projectField* entry = fieldByName(field);
  if (entry == nullptr) return Fail(unknownFieldError(field));

  if (entry->name == "base") {
    // The base the project would inherit must still satisfy its strategy.
    Project after = *cur;
    // Works out the base that would remain: the parent's resolved base, or empty without a parent.
    // A project with base /srv/a under a parent with base /srv is checked as if its base were
    // /srv.
    after.Base.clear();
    if (cur->ParentID) {
      auto parent = projectByIDOn(ex, ctx, *cur->ParentID);
      if (!parent) return Fail(parent.error());
      after.Base = parent->Base;
    }
    if (auto st = requireGitBase(after); !st) return Fail(st.error());
  }

  // The column is the field table's own name, never the caller's text.
  const std::string sql = fmt::format("UPDATE projects SET {} = NULL, updated_at = ? WHERE name = ?", entry->name);
  auto res = ex.Exec(ctx, sql, NowMs(), name);
  if (!res) return Fail(WrapText(fmt::format("unset project {}: {}", entry->name, res.error().message()), res.error()));
  return ProjectByNameOn(ex, ctx, name);
}

}  // namespace

// ---- texts ----

std::vector<std::string> splitList(std::string_view text) {
  std::vector<std::string> out;
  size_t start = 0;
  // The bound includes text.size() so that the piece after the last comma is visited too. For "a,
  // ,b" the starts are 0, 2 and 4, giving "a", a blank that is dropped, and "b"; start then
  // becomes 6, past the size of 5, and the loop ends.
  while (start <= text.size()) {
    size_t comma = text.find(',', start);
    if (comma == std::string_view::npos) comma = text.size();
    std::string_view item = TrimSpace(text.substr(start, comma - start));
    if (!item.empty()) out.emplace_back(item);
    start = comma + 1;
  }
  return out;
}

Result<StringMap> parseEnvPairs(std::string_view value) {
  // Pieces are runs of non-white-space (Unicode white space, as the trimming elsewhere).
  std::vector<std::string_view> pieces;
  // start is npos between pieces and otherwise marks where the current piece began; a piece that
  // runs to the end of the text is added after the loop.
  size_t i = 0, start = std::string_view::npos;
  while (i < value.size()) {
    auto [r, w] = DecodeRune(value.substr(i));
    if (IsSpace(r)) {
      if (start != std::string_view::npos) pieces.push_back(value.substr(start, i - start));
      start = std::string_view::npos;
    } else if (start == std::string_view::npos) {
      start = i;
    }
    // A decoded width of zero still moves on by one byte, so the loop cannot stall.
    i += w == 0 ? 1 : w;
  }
  if (start != std::string_view::npos) pieces.push_back(value.substr(start));
  if (pieces.empty()) {
    return Fail(
        Error("env needs NAME=value pairs (project set <project> env NAME=value [MORE...]; project unset <project> env "
              "NAME removes one)"));
  }
  StringMap out;
  for (std::string_view piece : pieces) {
    // Only the first = separates, so "OPTS=a=b" sets OPTS to "a=b", and "OPTS=" sets it to the
    // empty string.
    size_t eq = piece.find('=');
    if (eq == std::string_view::npos) {
      return Fail(Errorf(
          "env pair {} has no =: the form is NAME=value (a value may not carry whitespace — it separates the pairs)",
          Quote(piece)));
    }
    std::string_view name = piece.substr(0, eq);
    if (auto st = ValidEnvName(name); !st) return Fail(st.error());
    out[std::string(name)] = std::string(piece.substr(eq + 1));
  }
  return out;
}

std::optional<Error> removedFieldError(const Project& cur, std::string_view name, std::string_view field) {
  if (field == "role") {
    return Errorf(
        "project field {} was renamed: the model alias is the `model` field now — project set {} model "
        "<alias>",
        Quote(field), name);
  }
  if (field == "user" || field == "hostname") {
    // The advice depends on the resolved host: with a host pinned it can name the record to
    // change, but with none, or "caller", there is no record yet and the project needs a host
    // first.
    if (cur.Host.empty() || cur.Host == "caller") {
      return Errorf(
          "project field {} was removed: the machine and unix user are the host record's, and project {} "
          "pins no host (host = {}) — project set {} host <name> first",
          Quote(field), Quote(name), Quote(cur.Host), name);
    }
    return Errorf("project field {} was removed: it belongs to the host record — tool-host set {} {} <value>",
                  Quote(field), cur.Host, field);
  }
  if (field == "identity" || field == "git_identity") {
    return Errorf(
        "project field {} was removed: a git identity is not part of a project — it is read from the host "
        "user's git config at registration (`tool-host list` shows what a host reports)",
        Quote(field));
  }
  if (field == "workflow") {
    return Errorf(
        "project field {} was removed: a project names a purpose now, and the purpose carries the write "
        "level — `purpose list` shows them, and project set {} purpose <name> rebinds sessions created "
        "after the change (a live session keeps its own)",
        Quote(field), name);
  }
  return std::nullopt;
}

Error unknownFieldError(std::string_view field) {
  return Errorf("unknown project field {} (want {})", Quote(field), fmt::join(ProjectFieldNames(), ", "));
}

bool builtinLimitField(std::string_view field) {
  return field == "context_budget" || field == "max_turn_iterations" || field == "cost_ceiling";
}

bool FieldAbortsTurn(std::string_view field) { return field != "model" && field != "purpose"; }

EditAdvice ProjectSetAdvice(const Project& p, std::string_view field, std::string_view value) {
  if (!p.Builtin || builtinLimitField(field)) return {{fmt::format("project set {} {} {}", p.Name, field, value)}, {}};
  return {{"project add <project> <dir>", fmt::format("project set <project> {} {}", field, value)},
          fmt::format("and start the session in <project> (project {} is built-in and takes no edit but its limits)",
                      p.Name)};
}

std::string EditAdvice::Text(std::string_view form) const {
  std::string out;
  for (const std::string& c : commands) {
    if (!out.empty()) out += ", then ";
    // The form is known only at run time, hence fmt::runtime; a malformed one makes fmt throw
    // format_error. With form "`x {}`" the commands "a" and "b" become "`x a`, then `x b`".
    out += fmt::format(fmt::runtime(form), c);
  }
  if (!after.empty()) out += ", " + after;
  return out;
}

// ---- writes ----

Result<Project> updateProjectFieldOn(Executor& ex, const Context& ctx, std::string_view name, std::string_view field,
                                     std::string_view value) {
  auto cur = projectByNameNoSyncOn(ex, ctx, name);
  if (!cur) return Fail(cur.error());
  if (cur->Builtin && !builtinLimitField(field)) return Fail(BuiltinEditError(name, "project set"));
  if (RemovedFieldName(field)) return Fail(*removedFieldError(*cur, name, field));
  const projectField* entry = fieldByName(field);
  if (entry == nullptr) return Fail(unknownFieldError(field));
  // From here on the canonical name counts: a caller's "test" has become "test_command", and both
  // the branches below and the column use that.
  const std::string& f = entry->name;

  Arg stored{std::string(value)};
  if (f == "base") {
    if (!value.empty() && value[0] != '/') return Fail(Errorf("project base {} is not an absolute path", Quote(value)));
    // An empty base is a stored value, not a return to inheriting, so a strategy that needs a base
    // would be left without one.
    if (value.empty() && StrategyNeedsBase(cur->Strategy)) {
      return Fail(
          Errorf("project {} uses strategy {}, which needs an absolute base path — clear the strategy first "
                 "(project set {} strategy shared)",
                 Quote(name), Quote(cur->Strategy), name));
    }
  } else if (f == "host") {
    // Empty text is stored as the default host by name, so the row still overrides whatever host
    // its parent has.
    if (value.empty()) stored = Arg("caller");
  } else if (f == "strategy") {
    if (!ValidStrategy(value)) return Fail(StrategyError(value));
    // The new strategy is tried on a copy together with the current base, so a pair that does not
    // fit is refused before anything is written.
    Project after = *cur;
    after.Strategy = std::string(value);
    if (auto st = requireGitBase(after); !st) return Fail(st.error());
  } else if (f == "model") {
    if (!ValidAlias(value)) {
      return Fail(Errorf("project model: invalid alias {} (want [A-Za-z0-9._:+-]+)", Quote(value)));
    }
  } else if (f == "purpose") {
    // An empty purpose names nothing and is stored unchecked; a name has to exist at the time of
    // the write, read through the same executor.
    if (!value.empty()) {
      if (auto pur = purposeByNameOn(ex, ctx, value); !pur) return Fail(purposeMustExist(value, pur.error()));
    }
  } else if (f == "spawns") {
    auto items = splitList(value);
    for (const auto& item : items) {
      if (auto st = ValidProjectName(item); !st) return Fail(Wrap("project spawns", st.error()));
    }
    stored = Arg(EncodeList(items));
  } else if (f == "attributes") {
    auto items = splitList(value);
    for (const auto& item : items) {
      if (auto st = ValidateAttribute(item); !st) return Fail(st.error());
    }
    stored = Arg(EncodeList(items));
  } else if (f == "env") {
    auto env = parseEnvPairs(value);
    if (!env) return Fail(env.error());
    // The pairs given become the row's whole map. They are not merged with the keys it held: with
    // A=1 stored, setting "B=2" leaves only B in this row.
    stored = Arg(EncodeEnv(*env));
  } else if (f == "context_budget" || f == "max_turn_iterations") {
    auto n = ParseInt(value);
    if (!n || *n < 0) {
      if (f == "context_budget") {
        return Fail(Errorf("context_budget must be a non-negative integer (tokens), got {}", Quote(value)));
      }
      return Fail(Errorf("max_turn_iterations must be a non-negative integer, got {}", Quote(value)));
    }
    stored = Arg(*n);
  } else if (f == "cost_ceiling") {
    auto v = ParseReal(value);
    // ParseReal lets "nan" and "inf" through, and a NaN would also pass the sign test because
    // every ordered comparison with it is false.
    if (!v || std::isnan(*v) || std::isinf(*v) || *v < 0) {
      return Fail(Errorf("cost_ceiling must be a non-negative amount in the model's currency (0 = unlimited), got {}",
                         Quote(value)));
    }
    stored = Arg(*v + 0.0);  // -0 is stored as 0
  } else if (entry->kind == FieldKind::kList) {
    // Serves the list fields without a check of their own items, such as languages. The branches
    // for spawns and attributes must come earlier, or their validation would be skipped.
    stored = Arg(EncodeList(splitList(value)));
  }
  // Every other text field is stored as given.

  // The column is the field table's own name, never the caller's text.
  const std::string sql = fmt::format("UPDATE projects SET {} = ?, updated_at = ? WHERE name = ?", f);
  const Arg args[] = {stored, Arg(NowMs()), Arg(name)};
  auto res = ex.ExecArgs(ctx, sql, args);
  if (!res) return Fail(Wrap("update project", res.error()));
  return projectByNameNoSyncOn(ex, ctx, name);
}

Result<Project> UpdateProjectField(DB& db, const Context& ctx, std::string_view name, std::string_view field,
                                   std::string_view value) {
  // A starting value for the callback to overwrite; it is not returned as it stands, since a
  // callback that succeeds has stored a project here.
  Result<Project> out = Fail(ErrNotFound);
  auto st = db.WithTx(ctx, DB::TxMode::kImmediate, [&](Tx& tx) -> Status {
    out = updateProjectFieldOn(tx, ctx, name, field, value);
    if (!out) return Fail(out.error());
    return Ok();
  });
  // Tested before out is used, so a failure reported by WithTx wins even when the callback had
  // already filled out with a project.
  if (!st) return Fail(st.error());
  return out;
}

Result<Project> ClearProjectField(DB& db, const Context& ctx, std::string_view name, std::string_view field) {
  Result<Project> out = Fail(ErrNotFound);
  auto st = db.WithTx(ctx, DB::TxMode::kImmediate, [&](Tx& tx) -> Status {
    out = ClearProjectFieldOn(tx, ctx, name, field);
    if (!out) return Fail(out.error());
    return Ok();
  });
  if (!st) return Fail(st.error());
  return out;
}

Result<Project> ClearProjectEnvKey(DB& db, const Context& ctx, std::string_view name, std::string_view key) {
  Result<Project> out = Fail(ErrNotFound);
  auto st = db.WithTx(ctx, DB::TxMode::kImmediate, [&](Tx& tx) -> Status {
    out = [&]() -> Result<Project> {
      auto row = projectRowByNameOn(tx, ctx, name);
      if (!row) return Fail(row.error());
      if (row->Builtin) return Fail(BuiltinEditError(name, "project unset"));
      // Works on the row's own settings, not the resolved map: a key inherited from a parent
      // cannot be removed here, as this row holds nothing to erase.
      if (!row->set.contains("env")) {
        return Fail(Errorf("project {} does not set env at all; project unset {} env clears the whole field",
                           Quote(name), name));
      }
      StringMap env = row->Env.value_or(StringMap{});
      auto it = env.find(std::string(key));
      if (it == env.end()) {
        return Fail(Errorf("project {} does not set env {}; project show {} lists the keys it sets", Quote(name),
                           Quote(key), Quote(name)));
      }
      env.erase(it);
      // With no key left the column goes back to NULL instead of an empty object, so the row no
      // longer sets env. It runs on the same transaction as the read above.
      if (env.empty()) return ClearProjectFieldOn(tx, ctx, name, "env");
      auto res =
          tx.Exec(ctx, "UPDATE projects SET env = ?, updated_at = ? WHERE name = ?", EncodeEnv(env), NowMs(), name);
      if (!res) return Fail(Wrap("unset project env", res.error()));
      return ProjectByNameOn(tx, ctx, name);
    }();
    if (!out) return Fail(out.error());
    return Ok();
  });
  if (!st) return Fail(st.error());
  return out;
}

// ---- what a base write moves ----

Result<std::set<std::string>> movedByBaseWrite(DB& db, const Context& ctx, std::string_view root) {
  auto all = ListProjects(db, ctx);
  if (!all) return Fail(all.error());
  std::set<std::string> subtree = {std::string(root)};
  std::vector<Project> members;
  for (const auto& p : *all) {
    if (p.Name == root) members.push_back(p);
  }
  for (auto& d : DescendantsOf(*all, root)) {
    // The name is copied before d is moved into members, which leaves d's strings unspecified.
    subtree.insert(d.Name);
    members.push_back(std::move(d));
  }
  std::set<std::string> moved;
  for (const auto& p : members) {
    // Say root and its child A take their base from a project above root, while child B sets its
    // own and C inherits from B. A write to root moves root and A, whose source lies outside the
    // subtree. B and C stay, because their source is B, a member other than root.
    std::string src = p.FieldSource("base");
    // A member that takes its base from another member is shielded by it.
    if (src == root || src.empty() || !subtree.contains(src)) moved.insert(p.Name);
  }
  return moved;
}

}  // namespace kiv::db
