// Purposes: the record, write levels, validation, look-ups, and adding, editing and deleting
// purposes. The seeds of the built-in purposes are in schema/purpose_seeds.cc.
#include <fmt/core.h>
#include <fmt/format.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <set>

#include "base/clock.h"
#include "base/format.h"
#include "base/json.h"
#include "db/core/db.h"
#include "db/projects/projects.h"
#include "db/projects/purposes.h"
#include "db/core/string_list.h"

namespace kiv::db {

namespace {

// The one list behind WriteLevels, ValidWriteLevel and errBadWriteLevel, built on the first call
// and kept from then on. Its order shows in the error text and in WriteLevels, so a level added
// here is accepted, listed and reported at once.
const std::vector<std::string>& Levels() {
  static const std::vector<std::string> levels = {"none", "no-commit", "branch", "any"};
  return levels;
}

std::string JoinComma(const std::vector<std::string>& items) { return fmt::format("{}", fmt::join(items, ", ")); }

// The checks a closed tool list passes: no empty name, no name twice.
Status CheckToolList(const std::vector<std::string>& tools) {
  // Views into the strings of tools, which outlive the set. Names are compared byte for byte, so
  // "Grep" and "grep" count as two; whether a tool of that name exists is not checked.
  std::set<std::string_view> seen;
  for (const auto& t : tools) {
    if (t.empty()) return Fail(Error("tools list contains an empty name"));
    if (!seen.insert(t).second) return Fail(Errorf("tools list names {} twice", Quote(t)));
  }
  return Ok();
}

// Purposes that the server's own sessions need (the watcher's and guided setup's).
bool UndeletablePurpose(std::string_view name) { return name == "monitor" || name == "setup"; }

// "#<id> <quoted title>" of each live session carrying purpose name, by id.
Result<std::vector<std::string>> liveSessionLabelsOn(Executor& ex, const Context& ctx, std::string_view name) {
  // ended_at = 0 marks a live session, so ended sessions that still carry the purpose are left
  // out.
  auto rows = ex.Query(ctx, "SELECT id, title FROM sessions WHERE purpose = ? AND ended_at = 0 ORDER BY id", name);
  if (!rows) return Fail(rows.error());
  std::vector<std::string> out;
  while (rows->Next()) {
    int64_t id = 0;
    std::string title;
    if (auto st = rows->Scan({&id, &title}); !st) return Fail(st.error());
    out.push_back(fmt::format("#{} {}", id, Quote(title)));
  }
  // The loop also ends when reading breaks off. Without this check a partial list would pass for a
  // complete one, and DeletePurpose could miss a live session.
  if (auto st = rows->Err(); !st) return Fail(st.error());
  return out;
}

}  // namespace

// ---- the record ----

Result<Purpose> Purpose::FromJSON(const nlohmann::ordered_json& j) {
  if (!j.is_object()) return Fail(Error("purpose: want a JSON object"));
  // get throws when a value has the wrong type, such as a number for name or a non-string inside
  // tools. The catch below turns that into an ordinary failure, so no JSON exception leaves this
  // method.
  try {
    Purpose p;
    auto text = [&](const char* key, std::string& dst) {
      // A missing or null key leaves dst at its default. Nothing is validated here: a request
      // without write gives an empty level, which AddPurpose then refuses.
      if (auto it = j.find(key); it != j.end() && !it->is_null()) dst = it->get<std::string>();
    };
    text("name", p.Name);
    text("description", p.Description);
    text("write", p.Write);
    if (auto it = j.find("tools"); it != j.end() && !it->is_null()) p.Tools = it->get<std::vector<std::string>>();
    text("instructions", p.Instructions);
    if (auto it = j.find("bare"); it != j.end() && !it->is_null()) p.Bare = it->get<bool>();
    return p;
  } catch (const nlohmann::json::exception& e) {
    return Fail(Errorf("purpose: {}", e.what()));
  }
}

// ---- write levels ----

std::vector<std::string> WriteLevels() { return Levels(); }

bool ValidWriteLevel(std::string_view level) {
  return std::find(Levels().begin(), Levels().end(), level) != Levels().end();
}

Error errBadWriteLevel(std::string_view level) {
  return Errorf("write level {} is not one of {}", Quote(level), JoinComma(Levels()));
}

// ---- texts ----

Status ValidPurposeName(std::string_view name) {
  if (name.empty()) return Fail(Error("purpose name is required"));
  std::string_view rest = name;
  while (!rest.empty()) {
    // Steps by whole characters rather than bytes, so the message quotes a full character: "naïve"
    // is refused with ï shown, not with half of its encoding.
    auto [r, w] = DecodeRune(rest);
    if (!(r == '-' || (r >= '0' && r <= '9') || (r >= 'a' && r <= 'z'))) {
      return Fail(Errorf("purpose name {}: {} is not in [a-z0-9-]", Quote(name), Quote(rest.substr(0, w))));
    }
    rest.remove_prefix(w);
  }
  return Ok();
}

// Cannot yield a closed list without names: empty text means open, and any other text gives at
// least one item. The keyword counts only as the whole text and in lower case; "open, grep" is a
// closed list whose first tool is named open.
Result<std::optional<std::vector<std::string>>> ParsePurposeTools(std::string_view text) {
  std::string_view t = TrimSpace(text);
  if (t.empty() || t == "open") return std::optional<std::vector<std::string>>();
  std::vector<std::string> names;
  size_t start = 0;
  // The test is <= so that a trailing comma still produces its empty item. For "a,": the first
  // pass takes "a" and sets start to 2, the length of the text; the second finds no comma, takes
  // the empty rest and sets start to 3, which ends the loop. The check then refuses the list.
  while (start <= t.size()) {
    size_t comma = t.find(',', start);
    if (comma == std::string_view::npos) comma = t.size();
    // An empty item is kept so the check refuses it: a stray comma must not widen the list (a
    // list of nothing but commas would otherwise read as "open").
    names.emplace_back(TrimSpace(t.substr(start, comma - start)));
    start = comma + 1;
  }
  if (auto st = CheckToolList(names); !st) return Fail(st.error());
  return std::optional<std::vector<std::string>>(std::move(names));
}

// For display only: ParsePurposeTools does not strip the "closed: " prefix, so this text fed back
// would make it part of the first tool name.
std::string FormatPurposeTools(const std::optional<std::vector<std::string>>& tools) {
  if (!tools) return "open";
  return "closed: " + JoinComma(*tools);
}

// An absent list and an empty one must stay apart in the column: NULL is read back as the open
// set, an encoded empty list as a closed set without tools.
std::optional<std::string> encodePurposeTools(const std::optional<std::vector<std::string>>& tools) {
  if (!tools) return std::nullopt;
  return EncodeStringList(*tools);
}

Result<bool> parseBool(std::string_view value) {
  std::string v(TrimSpace(value));
  for (char& c : v) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (v.empty() || v == "0" || v == "no" || v == "off" || v == "false") return false;
  if (v == "1" || v == "on" || v == "yes" || v == "true") return true;
  return Fail(Errorf("{} is not a boolean (true or false)", Quote(value)));
}

std::string joinNames(const std::vector<std::string>& names, int limit) {
  // With limit 3 and the five names a to e the result is "a, b, c, … (2 more)"; with exactly three
  // names nothing is cut.
  if (limit <= 0 || names.size() <= static_cast<size_t>(limit)) return JoinComma(names);
  std::vector<std::string> shown(names.begin(), names.begin() + limit);
  return fmt::format("{}, … ({} more)", JoinComma(shown), names.size() - static_cast<size_t>(limit));
}

// ---- store operations ----

Result<std::string> PurposeWrite(DB& db, const Context& ctx, std::string_view name) {
  if (name.empty()) return std::string();
  // Only the level is read: a purpose whose tool list no longer decodes still has its level.
  std::string level;
  auto st = db.QueryRow(ctx, "SELECT write FROM purposes WHERE name = ?", name).Scan({&level});
  if (!st) {
    if (Is(st.error(), ErrNoRows)) return std::string();
    return Fail(Wrap(fmt::format("purpose {} write level", Quote(name)), st.error()));
  }
  return level;
}

Result<std::vector<Purpose>> ListPurposes(DB& db, const Context& ctx) {
  // Names first, then each row through the one row reader, so decoding stays in one place.
  auto rows = db.Query(ctx, "SELECT name FROM purposes ORDER BY name");
  if (!rows) return Fail(rows.error());
  auto names = ColumnValues<std::string>(*rows);
  if (!names) return Fail(names.error());
  // The cursor is closed before PurposeByName sends its own queries on the same handle.
  rows->Close();
  std::vector<Purpose> out;
  out.reserve(names->size());
  for (const auto& n : *names) {
    auto p = PurposeByName(db, ctx, n);
    if (!p) {
      if (Is(p.error(), ErrNotFound)) continue;  // deleted since the listing
      // Any other failure, such as a tool list that does not decode, ends the whole listing
      // instead of silently dropping that purpose from it.
      return Fail(p.error());
    }
    out.push_back(std::move(*p));
  }
  return out;
}

// Name, level and tool list are checked in that order before the database is touched, so the first
// violation is the one reported.
Result<Purpose> AddPurpose(DB& db, const Context& ctx, const Purpose& p) {
  if (auto st = ValidPurposeName(p.Name); !st) return Fail(st.error());
  if (!ValidWriteLevel(p.Write)) return Fail(errBadWriteLevel(p.Write));
  if (p.Tools) {
    if (auto st = CheckToolList(*p.Tools); !st) return Fail(st.error());
  }
  // A look-up that succeeds is the refusal here; only ErrNotFound lets the insert go ahead. Any
  // other error is returned, since it leaves open whether the name is taken.
  if (auto existing = PurposeByName(db, ctx, p.Name); existing) {
    return Fail(Errorf("purpose {} already exists", Quote(p.Name)));
  } else if (!Is(existing.error(), ErrNotFound)) {
    return Fail(existing.error());
  }
  int64_t now = NowMs();
  auto ins = db.Exec(ctx,
                     "INSERT INTO purposes (name, description, write, tools, instructions, bare, created_at, "
                     "updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
                     p.Name, p.Description, p.Write, encodePurposeTools(p.Tools), p.Instructions, p.Bare, now, now);
  if (!ins) {
    // Added by someone else between the look-up and the insert.
    if (IsUniqueViolation(ins.error())) return Fail(Errorf("purpose {} already exists", Quote(p.Name)));
    return Fail(Wrap("add purpose", ins.error()));
  }
  return PurposeByName(db, ctx, p.Name);
}

Result<Purpose> UpdatePurposeField(DB& db, const Context& ctx, std::string_view name, std::string_view field,
                                   std::string_view value) {
  if (auto cur = PurposeByName(db, ctx, name); !cur) return Fail(cur.error());
  std::string_view column;
  Arg stored(nullptr);
  if (field == "description" || field == "instructions") {
    column = field;
    stored = Arg(value);
  } else if (field == "write") {
    if (!ValidWriteLevel(value)) return Fail(errBadWriteLevel(value));
    column = "write";
    stored = Arg(value);
  } else if (field == "tools") {
    // Replaces the whole list; names are not added to the stored one. Empty text or "open" ends up
    // as NULL.
    auto tools = ParsePurposeTools(value);
    if (!tools) return Fail(tools.error());
    column = "tools";
    stored = Arg(encodePurposeTools(*tools));
  } else if (field == "bare") {
    auto b = parseBool(value);
    if (!b) return Fail(WrapText(fmt::format("purpose {} bare: {}", Quote(name), b.error().message()), b.error()));
    column = "bare";
    stored = Arg(*b);
  } else {
    return Fail(Errorf("purpose {} has no field {} — fields: description, write, tools, bare, instructions",
                       Quote(name), Quote(field)));
  }
  // column is one of the five names above, never the caller's text.
  const std::string sql = fmt::format("UPDATE purposes SET {} = ?, updated_at = ? WHERE name = ?", column);
  const Arg args[] = {stored, Arg(NowMs()), Arg(name)};
  auto res = db.conn().ExecArgs(ctx, sql, args);
  if (!res) return Fail(Wrap("update purpose", res.error()));
  if (res->rows_affected == 0) return Fail(ErrNotFound);  // deleted since the look-up
  return PurposeByName(db, ctx, name);
}

Status DeletePurpose(DB& db, const Context& ctx, std::string_view name) {
  if (UndeletablePurpose(name)) return Fail(Errorf("purpose {} is built in and cannot be deleted", Quote(name)));
  return db.WithTx(ctx, DB::TxMode::kImmediate, [&](Tx& tx) -> Status {
    // Everything in this block has to go through tx: a read through db would fall outside the
    // transaction that ties the checks to the delete.
    if (auto cur = purposeByNameOn(tx, ctx, name); !cur) return Fail(cur.error());
    // Inheriting projects count too: if myapp sets the purpose and myapp/review sets none, both
    // are named in the refusal, though changing myapp alone frees both.
    auto projects = purposeProjectsOn(tx, ctx, name);
    if (!projects) return Fail(projects.error());
    if (!projects->empty()) {
      return Fail(Errorf(
          "purpose {} is named by {} project(s) ({}): move them first (project set <project> purpose <other>) or "
          "unset it",
          Quote(name), projects->size(), joinNames(*projects, 3)));
    }
    auto labels = liveSessionLabelsOn(tx, ctx, name);
    if (!labels) return Fail(labels.error());
    if (!labels->empty()) {
      return Fail(Errorf(
          "purpose {} is set on {} live session(s) ({}): a purpose is session-fixed, so end or delete them first",
          Quote(name), labels->size(), joinNames(*labels, 3)));
    }
    if (auto del = tx.Exec(ctx, "DELETE FROM purposes WHERE name = ?", name); !del) {
      return Fail(Wrap("delete purpose", del.error()));
    }
    return Ok();
  });
}

// A query for the purpose column would find only the rows that set it themselves, so every project
// is resolved first and compared afterwards. The cost grows with the whole tree, not with the
// number of matches; the result keeps the name order of the list.
Result<std::vector<std::string>> purposeProjectsOn(Executor& ex, const Context& ctx, std::string_view name) {
  auto list = listProjectsOn(ex, ctx);
  if (!list) return Fail(list.error());
  std::vector<std::string> out;
  for (const auto& p : *list) {
    if (p.Purpose == name) out.push_back(p.Name);
  }
  return out;
}

Result<std::vector<std::string>> PurposeProjects(DB& db, const Context& ctx, std::string_view name) {
  return purposeProjectsOn(db.conn(), ctx, name);
}

// ---- look-ups ----

nlohmann::ordered_json Purpose::ToJSON() const {
  nlohmann::ordered_json j;
  j["name"] = Name;
  j["description"] = Description;
  j["write"] = Write;
  // Tests presence, not emptiness: writing null for an empty list would turn a closed purpose
  // without tools into an open one for a reader such as FromJSON.
  if (Tools) {
    j["tools"] = *Tools;
  } else {
    j["tools"] = nullptr;
  }
  j["instructions"] = Instructions;
  j["bare"] = Bare;
  j["created_at"] = CreatedAt;
  j["updated_at"] = UpdatedAt;
  return j;
}

// AddPurpose and UpdatePurposeField end with this read, by way of PurposeByName, so they return
// what the table holds rather than what they were given.
Result<Purpose> purposeByNameOn(Executor& ex, const Context& ctx, std::string_view name) {
  Purpose p;
  std::optional<std::string> tools;
  auto st = ex.QueryRow(ctx,
                        "SELECT name, description, write, tools, instructions, bare, created_at, updated_at "
                        "FROM purposes WHERE name = ?",
                        name)
                .Scan({&p.Name, &p.Description, &p.Write, &tools, &p.Instructions, &p.Bare, &p.CreatedAt,
                       &p.UpdatedAt});
  if (!st) {
    if (Is(st.error(), ErrNoRows)) return Fail(ErrNotFound);
    return Fail(st.error());
  }
  // A list that does not decode is a failure; leaving Tools absent instead would widen the purpose
  // to the open set.
  if (tools) {
    auto fail = [&](const Error& cause) {
      return Fail(WrapText(fmt::format("purpose {}: decode tools: {}", Quote(p.Name), cause.message()), cause));
    };
    auto list = DecodeStringList(*tools);
    if (!list) return fail(list.error());
    p.Tools = std::move(*list);
  }
  return p;
}

Result<Purpose> PurposeByName(DB& db, const Context& ctx, std::string_view name) {
  return purposeByNameOn(db.conn(), ctx, name);
}

Error purposeMustExist(std::string_view name, const Error& err) {
  if (Is(err, ErrNotFound)) {
    // Not a wrap: the project write failed on its value, not on a missing project.
    return Errorf("no purpose {}; `purpose list` shows the ones that exist", Quote(name));
  }
  return WrapText(fmt::format("purpose {}: {}", Quote(name), err.message()), err);
}

}  // namespace kiv::db
