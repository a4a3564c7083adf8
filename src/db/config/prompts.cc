#include "db/config/prompts.h"

#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "db/core/db.h"

namespace kiv::db {

nlohmann::ordered_json SystemPrompt::ToJSON() const {
  nlohmann::ordered_json j;
  j["id"] = ID;
  j["version"] = Version;
  j["content"] = Content;
  j["active"] = Active;
  j["created_at"] = CreatedAt;
  return j;
}

nlohmann::ordered_json Memory::ToJSON() const {
  nlohmann::ordered_json j;
  j["id"] = ID;
  j["content"] = Content;
  j["created_at"] = CreatedAt;
  j["updated_at"] = UpdatedAt;
  return j;
}

namespace {

constexpr std::string_view kPromptColumns = "id, version, content, active, created_at";

Status ScanPrompt(RowScanner& row, SystemPrompt& p) {
  return row.Scan({&p.ID, &p.Version, &p.Content, &p.Active, &p.CreatedAt});
}

}  // namespace

Result<SystemPrompt> ActiveSystemPrompt(DB& db, const Context& ctx) {
  SystemPrompt p;
  auto row = db.QueryRow(ctx, fmt::format("SELECT {} FROM system_prompts WHERE active = 1 "
                                          "ORDER BY version DESC LIMIT 1",
                                          kPromptColumns));
  if (auto st = ScanPrompt(row, p); !st) {
    if (Is(st.error(), ErrNoRows)) return Fail(ErrNotFound);
    return Fail(st.error());
  }
  return p;
}

Result<std::vector<SystemPrompt>> ListSystemPrompts(DB& db, const Context& ctx) {
  auto rows = db.Query(ctx, fmt::format("SELECT {} FROM system_prompts ORDER BY version DESC", kPromptColumns));
  if (!rows) return Fail(rows.error());
  std::vector<SystemPrompt> out;
  while (rows->Next()) {
    SystemPrompt p;
    if (auto st = ScanPrompt(*rows, p); !st) return Fail(st.error());
    out.push_back(std::move(p));
  }
  if (auto st = rows->Err(); !st) return Fail(st.error());
  return out;
}

Result<int> SetSystemPrompt(DB& db, const Context& ctx, const std::string& content) {
  if (content.empty()) return Fail(Error("system prompt cannot be empty"));
  int version = 0;
  // Immediate: the next version is computed from a read, and two writers must not both see it.
  auto st = db.WithTx(ctx, DB::TxMode::kImmediate, [&](Tx& tx) -> Status {
    int highest = 0;
    if (auto st = tx.QueryRow(ctx, "SELECT COALESCE(MAX(version), 0) FROM system_prompts").Scan({&highest}); !st) {
      return st;
    }
    if (auto r = tx.Exec(ctx, "UPDATE system_prompts SET active = 0 WHERE active = 1"); !r) return Fail(r.error());
    version = highest + 1;
    auto r = tx.Exec(ctx, "INSERT INTO system_prompts (version, content, active, created_at) VALUES (?, ?, 1, ?)",
                     version, content, NowMs());
    if (!r) return Fail(r.error());
    return Ok();
  });
  if (!st) return Fail(st.error());
  return version;
}

Status UseSystemPrompt(DB& db, const Context& ctx, int version) {
  int64_t n = 0;
  if (auto st = db.QueryRow(ctx, "SELECT COUNT(*) FROM system_prompts WHERE version = ?", version).Scan({&n}); !st) {
    return st;
  }
  if (n == 0) return Fail(ErrNotFound);
  return db.WithTx(ctx, DB::TxMode::kImmediate, [&](Tx& tx) -> Status {
    if (auto r = tx.Exec(ctx, "UPDATE system_prompts SET active = 0 WHERE active = 1"); !r) return Fail(r.error());
    if (auto r = tx.Exec(ctx, "UPDATE system_prompts SET active = 1 WHERE version = ?", version); !r) {
      return Fail(r.error());
    }
    return Ok();
  });
}

Result<Memory> AddMemory(DB& db, const Context& ctx, const std::string& content) {
  int64_t now = NowMs();
  auto r = db.Exec(ctx, "INSERT INTO memories (content, created_at, updated_at) VALUES (?, ?, ?)", content, now, now);
  if (!r) return Fail(Wrap("add memory", r.error()));
  return Memory{r->last_insert_id, content, now, now};
}

Result<std::vector<Memory>> ListMemories(DB& db, const Context& ctx) {
  auto rows = db.Query(ctx, "SELECT id, content, created_at, updated_at FROM memories ORDER BY id DESC");
  if (!rows) return Fail(rows.error());
  std::vector<Memory> out;
  while (rows->Next()) {
    Memory m;
    if (auto st = rows->Scan({&m.ID, &m.Content, &m.CreatedAt, &m.UpdatedAt}); !st) return Fail(st.error());
    out.push_back(std::move(m));
  }
  if (auto st = rows->Err(); !st) return Fail(st.error());
  return out;
}

Status DeleteMemory(DB& db, const Context& ctx, int64_t id) {
  auto r = db.Exec(ctx, "DELETE FROM memories WHERE id = ?", id);
  if (!r) return Fail(Wrap("delete memory", r.error()));
  if (r->rows_affected == 0) return Fail(ErrNotFound);
  return Ok();
}

}  // namespace kiv::db
