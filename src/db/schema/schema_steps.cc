// The code steps of the migration list other than the built-in purposes (purpose_seeds.cc): pairing
// tool-call rows with their messages, collapsing duplicate model rows, moving role bindings to
// aliases, recording the tool hosts that projects pin, linking the project tree, and the guarded
// column adds.
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "base/format.h"
#include "base/json.h"
#include "base/log.h"
#include "db/schema/schema_steps.h"
#include "prompt/prompt.h"
#include "db/core/string_list.h"

namespace kiv::db::schema_steps {

Result<bool> ColumnExists(const Context& ctx, Tx& tx, std::string_view table, std::string_view column) {
  auto rows = tx.Query(ctx, "SELECT name FROM pragma_table_info(?)", table);
  if (!rows) return Fail(rows.error());
  while (rows->Next()) {
    std::string name;
    if (auto st = rows->Scan({&name}); !st) return Fail(st.error());
    if (name == column) return true;
  }
  // Next() returning false means either the end of the rows or a read failure. Without this check
  // a failed read would come back as "column missing", and a step would then try to add a column
  // that is already there.
  if (auto st = rows->Err(); !st) return Fail(st.error());
  return false;
}

Result<bool> HasColumn(const Context& ctx, Tx& tx, std::string_view table, std::string_view column) {
  auto rows = tx.Query(ctx, fmt::format("PRAGMA table_info(`{}`)", table));
  if (!rows) return Fail(rows.error());
  while (rows->Next()) {
    int64_t cid = 0, notnull = 0, pk = 0;
    std::string name, type;
    std::optional<std::string> dflt;
    if (auto st = rows->Scan({&cid, &name, &type, &notnull, &dflt, &pk}); !st) return Fail(st.error());
    if (name == column) return true;
  }
  if (auto st = rows->Err(); !st) return Fail(st.error());
  return false;
}

// Counts catalog entries of type table only, so a view or an index of that name does not count.
// COUNT returns a row even when nothing matches, so the scan finds 0 for an absent table.
Result<bool> TableExists(const Context& ctx, Tx& tx, std::string_view table) {
  int64_t n = 0;
  if (auto st = tx.QueryRow(ctx, "SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name = ?", table)
                    .Scan({&n});
      !st) {
    return Fail(st.error());
  }
  return n > 0;
}

namespace {

// One column a step adds when it is missing: ALTER TABLE <table> ADD COLUMN <column> <def>.
struct ColumnAdd {
  std::string_view table;
  std::string_view column;
  // Everything after the column name: type, constraints, default. SQLite accepts NOT NULL in an
  // added column only with a non-NULL default, and with foreign keys enforced a REFERENCES column
  // must default to NULL. That is why the lists below pair NOT NULL with DEFAULT and leave the
  // reference columns nullable.
  std::string_view definition;
};

// Identifiers cannot be bound, so all three parts are pasted in unquoted and have to be plain
// literals such as those in the kAdds lists. For projects, cost_ceiling and REAL the result is
// "ALTER TABLE projects ADD COLUMN cost_ceiling REAL".
std::string AddColumnSQL(const ColumnAdd& c) {
  return fmt::format("ALTER TABLE {} ADD COLUMN {} {}", c.table, c.column, c.definition);
}

// Checks and adds the columns one by one, in order; a column that exists is skipped. Failures
// read "<prefix>check <table>.<column>: <cause>" and "<prefix>add <table>.<column>: <cause>".
// *added tells whether anything was added.
Status AddMissingColumns(const Context& ctx, Tx& tx, std::string_view prefix, std::span<const ColumnAdd> cols,
                         bool* added = nullptr) {
  // Reset before the first check, so that an early failure does not leave the caller with an old
  // value.
  if (added) *added = false;
  for (const ColumnAdd& c : cols) {
    // A missing table does not fail here: HasColumn says false for it, and the error then comes
    // from the ALTER below with the "add" wording.
    auto has = HasColumn(ctx, tx, c.table, c.column);
    if (!has) return Fail(Wrap(fmt::format("{}check {}.{}", prefix, c.table, c.column), has.error()));
    if (*has) continue;
    // Nothing in this loop commits or rolls back. When a later column fails, the earlier ones stay
    // added inside the caller's transaction, and its owner decides what becomes of them.
    if (auto r = tx.Exec(ctx, AddColumnSQL(c)); !r) {
      return Fail(Wrap(fmt::format("{}add {}.{}", prefix, c.table, c.column), r.error()));
    }
    if (added) *added = true;
  }
  return Ok();
}

// Hands the autoincrement high-water mark of a table about to be dropped to the table that
// replaces it, so an id of a deleted newest row is never handed out again.
Status CarrySequence(const Context& ctx, Tx& tx, std::string_view from, std::string_view to) {
  // sqlite_sequence has no unique constraint on name, and copying rows into the new table has
  // already made an entry for it. Without this delete the insert below would leave two entries for
  // one table.
  if (auto r = tx.Exec(ctx, "DELETE FROM sqlite_sequence WHERE name = ?", to); !r) return Fail(r.error());
  // Has to run before the old table is dropped, because SQLite removes that table's entry with it.
  // Example: ids went up to 7 and row 7 was deleted, so a copy alone leaves the new table at 6 and
  // would hand out 7 again; carrying the 7 makes the next id 8. If the old table has no entry,
  // nothing is inserted.
  if (auto r = tx.Exec(ctx, "INSERT INTO sqlite_sequence (name, seq) SELECT ?, seq FROM sqlite_sequence WHERE name = ?",
                       to, from);
      !r) {
    return Fail(r.error());
  }
  return Ok();
}

}  // namespace

// ---- migration 20: pair tool-call rows with the assistant message that asked for them ----

Status MigrateV20(const Context& ctx, Tx& tx) {
  // Call ids rewritten as "<anything>#<message id>" (or a bare message id) name their message
  // outright; the message must be an assistant message whose tool calls carry that id.
  if (auto r = tx.Exec(ctx, R"sql(
UPDATE tool_calls SET message_id = COALESCE((
  SELECT m.id FROM messages m
  WHERE m.id = CAST(CASE WHEN instr(tool_calls.call_id, '#') > 0
                         THEN substr(tool_calls.call_id, instr(tool_calls.call_id, '#') + 1)
                         ELSE tool_calls.call_id END AS INTEGER)
    AND m.role = 'assistant'
    AND instr(m.tool_calls, '"id":"' || tool_calls.call_id || '"') > 0), 0)
WHERE message_id = 0)sql");
      !r) {
    return Fail(Wrap("backfill rewritten call ids", r.error()));
  }

  // A call id such as "call_7#42" was looked up above as message 42. Where the lookup found no
  // match, the COALESCE wrote 0 back, so those rows still count as unpaired and are picked up
  // here, to be paired by time instead.
  std::vector<int64_t> sessions;
  {
    // The session ids are read in full before any update, since the loop below changes the
    // message_id that this query filters on. The surrounding braces end the life of rows before
    // that loop starts.
    auto rows = tx.Query(ctx, "SELECT DISTINCT session_id FROM tool_calls WHERE message_id = 0 ORDER BY session_id");
    if (!rows) return Fail(Wrap("list sessions with unpaired rows", rows.error()));
    while (rows->Next()) {
      int64_t id = 0;
      if (auto st = rows->Scan({&id}); !st) return st;
      sessions.push_back(id);
    }
    if (auto st = rows->Err(); !st) return st;
  }

  struct Message {
    int64_t id;
    std::string role;
    // Kept as the raw stored text; the walk below only asks whether it is empty.
    std::string tool_calls;
    int64_t created_at;
  };
  struct Call {
    int64_t id;
    int64_t created_at;
  };
  // Each session is paired on its own, with a fresh position and marker, so a call is never
  // attached to a message of another session.
  for (int64_t session : sessions) {
    std::vector<Message> messages;
    {
      // Both this list and the list of calls are sorted by created_at and then id. The walk below
      // is a merge of the two and gives wrong pairs if either order changes.
      auto rows = tx.Query(ctx,
                           "SELECT id, role, tool_calls, created_at FROM messages WHERE session_id = ? ORDER BY "
                           "created_at, id",
                           session);
      if (!rows) return Fail(Wrap(fmt::format("list messages of session {}", session), rows.error()));
      while (rows->Next()) {
        Message m{};
        if (auto st = rows->Scan({&m.id, &m.role, &m.tool_calls, &m.created_at}); !st) return st;
        messages.push_back(std::move(m));
      }
      if (auto st = rows->Err(); !st) return st;
    }
    std::vector<Call> calls;
    {
      auto rows = tx.Query(ctx,
                           "SELECT id, created_at FROM tool_calls WHERE session_id = ? AND message_id = 0 ORDER BY "
                           "created_at, id",
                           session);
      if (!rows) return Fail(Wrap(fmt::format("list tool rows of session {}", session), rows.error()));
      while (rows->Next()) {
        Call c{};
        if (auto st = rows->Scan({&c.id, &c.created_at}); !st) return st;
        calls.push_back(c);
      }
      if (auto st = rows->Err(); !st) return st;
    }
    // Walk both in time order. The marker is the assistant message whose calls are running: set
    // by an assistant message with tool calls, kept through tool answers, cleared by anything
    // else. A message of the same millisecond as a row counts as earlier.
    size_t next = 0;
    int64_t current = 0;  // 0: no marker (message ids start at 1)
    for (const Call& c : calls) {
      // Example: message 5 is an assistant message with tool calls at time 100, a tool answer
      // follows at 110 and a user message at 120. Calls at 105 and 115 both get message 5, because
      // the tool answer keeps the marker. A call at 125 first consumes the user message, which
      // clears the marker, and stays unpaired.
      while (next < messages.size() && messages[next].created_at <= c.created_at) {
        const Message& m = messages[next++];
        if (m.role == "assistant") {
          // An assistant message without tool calls ends the run just as a user message does, so
          // later calls are not credited to an older request.
          current = m.tool_calls.empty() ? 0 : m.id;
        } else if (m.role != "tool") {
          current = 0;
        }
      }
      // The row keeps message_id 0. This also covers calls that are older than the first message
      // of the session.
      if (current == 0) continue;
      if (auto r = tx.Exec(ctx, "UPDATE tool_calls SET message_id = ? WHERE id = ?", current, c.id); !r) {
        return Fail(Wrap(fmt::format("backfill message_id for tool call {}", c.id), r.error()));
      }
    }
  }
  return Ok();
}

// ---- migration 27: the built-in local project ----

Status MigrateV27(const Context& ctx, Tx& tx) {
  // This step writes nothing. It counts the built-in rows named local, warns when there is not
  // exactly one, and succeeds in either case; only a failed query stops the migration.
  int64_t n = 0;
  if (auto st = tx.QueryRow(ctx, "SELECT COUNT(*) FROM projects WHERE name = 'local' AND builtin = 1").Scan({&n});
      !st) {
    return Fail(Wrap("check local built-in", st.error()));
  }
  if (n != 1) {
    // A project the user named local before this record keeps its row; there is then no
    // built-in local, and nothing seeds one later.
    DefaultLogger()->Warn(
        "built-in project local was not seeded: a project named local already exists and stays an ordinary project",
        {{"builtin_local_rows", n}});
  }
  return Ok();
}

// ---- migration 28: one model row per provider and name; role bindings move to model_roles ----

Status MigrateV28(const Context& ctx, Tx& tx) {
  // The role column added here is the one MigrateV38 later renames to projects.model. The sessions
  // reference has no default, so existing sessions start with NULL, meaning no model of their own.
  static const ColumnAdd kAdds[] = {
      {"projects", "role", "TEXT NOT NULL DEFAULT 'main'"},
      {"sessions", "model_id", "INTEGER REFERENCES models(id)"},
      {"sessions", "model_effort", "TEXT NOT NULL DEFAULT ''"},
  };
  for (const ColumnAdd& c : kAdds) {
    auto has = ColumnExists(ctx, tx, c.table, c.column);
    if (!has) return Fail(Wrap(fmt::format("model design: {}.{}", c.table, c.column), has.error()));
    if (*has) continue;
    // The check and the add report under the same text, "model design: <table>.<column>", unlike
    // AddMissingColumns, which tells the two apart.
    if (auto r = tx.Exec(ctx, AddColumnSQL(c)); !r) {
      return Fail(Wrap(fmt::format("model design: {}.{}", c.table, c.column), r.error()));
    }
  }
  auto has_role = ColumnExists(ctx, tx, "models", "role");
  if (!has_role) return Fail(Wrap("model design: models.role", has_role.error()));
  // models.role exists only in the old shape of the table, because the rebuild below leaves it
  // out. Its absence means the rebuild is done, and running it again would fail on the missing
  // column.
  if (!*has_role) return Ok();

  // One row of the old table. The provider's name is joined in for the log lines only; grouping
  // goes by provider_id.
  struct Model {
    int64_t id = 0;
    int64_t provider_id = 0;
    std::string provider;
    std::string name;
    std::string role;
    std::string effort;
    int64_t created_at = 0;
  };
  // The maps below hold pointers into this vector, so it must not grow or be reordered once they
  // are filled.
  std::vector<Model> models;
  {
    // The order by id is what makes the first row met the lowest id in the maps below. It has to
    // agree with the MIN(id) used in the SQL further down, or the bindings would name rows that
    // were not copied.
    auto rows = tx.Query(ctx,
                         "SELECT m.id, m.provider_id, p.name, m.name, m.role, m.reasoning_effort, m.created_at FROM "
                         "models m JOIN providers p ON p.id = m.provider_id ORDER BY m.id");
    if (!rows) return Fail(Wrap("model design: list models", rows.error()));
    while (rows->Next()) {
      Model m;
      if (auto st = rows->Scan({&m.id, &m.provider_id, &m.provider, &m.name, &m.role, &m.effort, &m.created_at});
          !st) {
        return st;
      }
      models.push_back(std::move(m));
    }
    if (auto st = rows->Err(); !st) return st;
  }

  // The provider id is a number, so the first slash always ends it, and a model name that contains
  // slashes cannot collide with another pair: "3/a/b" can only be provider 3 with model "a/b".
  auto pair_key = [](const Model& m) { return fmt::format("{}/{}", m.provider_id, m.name); };
  // Example: row 1 is model x with role main, row 2 is x again with role fast, row 3 is y with
  // role main, all of one provider. Row 1 survives for x and row 3 for y. Role main is won by row
  // 1, so row 3 loses its binding. Role fast is won by row 2, but is bound to row 1 because row 2
  // is not copied.
  std::map<std::string, const Model*> survivor;  // by pair: the lowest id
  std::map<std::string, const Model*> winner;    // by role: the lowest id carrying it
  std::vector<std::string> roles;                // in order of first appearance
  for (const Model& m : models) {
    // emplace leaves an existing entry alone, so later rows of the same pair do not displace the
    // first. The next line uses the same property, and its second member is true once per role.
    survivor.emplace(pair_key(m), &m);
    if (winner.emplace(m.role, &m).second) roles.push_back(m.role);
  }
  // A separate pass that only logs. It can use at() without a check because the loop above entered
  // a survivor and a winner for each row.
  for (const Model& m : models) {
    const Model* s = survivor.at(pair_key(m));
    // Compares addresses, not contents: a row is its own survivor exactly when the map points back
    // at it.
    if (s != &m) {
      DefaultLogger()->Warn(
          "model design migration: a duplicate model row was collapsed and its messages re-pointed at the survivor",
          {{"model", m.provider + "/" + m.name}, {"id", m.id}, {"survivor_id", s->id}});
    }
    // Checked apart from the collapse above, so one row can give both warnings, once as a
    // duplicate and once for a lost role.
    const Model* w = winner.at(m.role);
    if (w != &m) {
      DefaultLogger()->Warn(
          "model design migration: a role lost a model binding to an earlier row; the binding now names the survivor",
          {{"role", m.role},
           {"lost_model", m.provider + "/" + m.name},
           {"lost_id", m.id},
           {"winner_model", w->provider + "/" + w->name},
           {"winner_id", w->id},
           {"binding_model_id", survivor.at(pair_key(*w))->id}});
    }
  }

  // The table is rebuilt under another name because SQLite's ALTER TABLE cannot add a UNIQUE
  // constraint. The duplicates have to be left out of the copy, or that constraint would reject
  // it.
  if (auto r = tx.Exec(ctx, R"sql(CREATE TABLE models_new (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  provider_id INTEGER NOT NULL REFERENCES providers(id) ON DELETE CASCADE,
  name TEXT NOT NULL,
  reasoning_effort TEXT NOT NULL DEFAULT '',
  created_at INTEGER NOT NULL,
  UNIQUE (provider_id, name)
))sql");
      !r) {
    return Fail(Wrap("model design: create models_new", r.error()));
  }
  // Survivors keep their ids, so references to them stay valid and only those to collapsed rows
  // need to be moved.
  if (auto r = tx.Exec(ctx, R"sql(
INSERT INTO models_new (id, provider_id, name, reasoning_effort, created_at)
SELECT id, provider_id, name, reasoning_effort, created_at FROM models
WHERE id IN (SELECT MIN(id) FROM models GROUP BY provider_id, name))sql");
      !r) {
    return Fail(Wrap("model design: copy survivors", r.error()));
  }
  // Placed after the copy, which sets a mark of its own for models_new, and before the drop, which
  // removes the mark of models.
  if (auto st = CarrySequence(ctx, tx, "models", "models_new"); !st) {
    return Fail(Wrap("model design: copy survivors", st.error()));
  }
  // Joins the old table with itself to get from a message's model to the lowest id of the same
  // pair, so it has to run while the duplicates still exist. With rows 1 and 2 as duplicates,
  // messages of either end up at 1. A model_id that matches no row is left as it is.
  if (auto r = tx.Exec(ctx, R"sql(
UPDATE messages SET model_id = (
  SELECT MIN(s.id) FROM models m JOIN models s ON s.provider_id = m.provider_id AND s.name = m.name
  WHERE m.id = messages.model_id)
WHERE model_id IS NOT NULL AND EXISTS (SELECT 1 FROM models m WHERE m.id = messages.model_id))sql");
      !r) {
    return Fail(Wrap("model design: re-point messages", r.error()));
  }
  for (const std::string& role : roles) {
    // A model row with an empty role was bound to nothing, so there is no binding to write for it.
    if (role.empty()) continue;
    const Model* w = winner.at(role);
    // The model id is the survivor's but the effort is the winner's. The two can be different
    // rows, and the effort belongs to the row that carried the role. A binding already stored for
    // the role is replaced.
    auto r = tx.Exec(ctx, "INSERT OR REPLACE INTO model_roles (role, model_id, effort) VALUES (?, ?, ?)", role,
                     survivor.at(pair_key(*w))->id, w->effort);
    if (!r) return Fail(Wrap(fmt::format("model design: bind role {}", Quote(role)), r.error()));
  }
  if (auto r = tx.Exec(ctx, "DROP TABLE models"); !r) return Fail(Wrap("model design: drop old models", r.error()));
  // SQLite foreign keys refer to their parent table by name, so references to models(id), such as
  // the one in sessions, apply to the new table as soon as it takes the name.
  if (auto r = tx.Exec(ctx, "ALTER TABLE models_new RENAME TO models"); !r) {
    return Fail(Wrap("model design: rename models", r.error()));
  }
  return Ok();
}

// ---- migrations 32 to 37: guarded adds and the two fragment seeds ----

Status MigrateV32(const Context& ctx, Tx& tx) {
  // The '[]' defaults are empty JSON lists, so existing rows hold a valid list and not an empty
  // text.
  static const ColumnAdd kAdds[] = {
      {"projects", "purpose", "TEXT NOT NULL DEFAULT ''"},
      {"projects", "attributes", "TEXT NOT NULL DEFAULT '[]'"},
      {"sessions", "purpose", "TEXT NOT NULL DEFAULT ''"},
      {"models", "capabilities", "TEXT NOT NULL DEFAULT '[]'"},
  };
  // The prefix ends in a colon and a space because the helper appends directly to it, giving for
  // example "migrate session_attributes: add projects.purpose: <cause>".
  return AddMissingColumns(ctx, tx, "migrate session_attributes: ", kAdds);
}

// Seeds two prompt fragments, each only when no fragment of that name exists. Running it again
// therefore adds nothing, and a row whose content was changed keeps that content.
Status MigrateV33(const Context& ctx, Tx& tx) {
  struct Fragment {
    const char* name;
    std::string content;
    // JSON list text that goes into the requires column as it stands. The forbids column gets an
    // empty list for both seeds.
    const char* requires_json;
    const char* category;
    int sort_order;
  };
  // Not static, unlike the column lists, so the setup text is built anew on each call.
  const Fragment fragments[] = {
      {"purpose-monitor", std::string(kWatcherText), R"(["purpose:monitor"])", "purpose", 30},
      {"setup-help", prompt::SetupBlock(), R"(["project:name:__setup__"])", "project", 25},
  };
  // The clock gives milliseconds and the fragments store whole seconds; the integer division drops
  // the rest, so 1999 becomes 1. Both seeds share the one timestamp.
  const int64_t now_s = NowMs() / 1000;
  for (const Fragment& f : fragments) {
    int64_t n = 0;
    if (auto st = tx.QueryRow(ctx, "SELECT COUNT(*) FROM prompt_fragments WHERE name = ?", f.name).Scan({&n}); !st) {
      return Fail(Wrap(fmt::format("migrate prompt_fragments: check {}", Quote(f.name)), st.error()));
    }
    // Goes on to the next fragment instead of returning, so a store that has only one of the two
    // still gets the other.
    if (n > 0) continue;
    auto r = tx.Exec(ctx,
                     "INSERT INTO prompt_fragments (name, content, requires, forbids, category, sort_order, enabled, "
                     "created_at, updated_at) VALUES (?, ?, ?, '[]', ?, ?, 1, ?, ?)",
                     f.name, f.content, f.requires_json, f.category, f.sort_order, now_s, now_s);
    if (!r) return Fail(Wrap(fmt::format("migrate prompt_fragments: seed {}", Quote(f.name)), r.error()));
  }
  return Ok();
}

// Existing skills get empty lists for both selectors, which stay valid JSON for whatever reads the
// columns.
Status MigrateV34(const Context& ctx, Tx& tx) {
  static const ColumnAdd kAdds[] = {
      {"skills", "requires", "TEXT NOT NULL DEFAULT '[]'"},
      {"skills", "forbids", "TEXT NOT NULL DEFAULT '[]'"},
  };
  return AddMissingColumns(ctx, tx, "migrate tool selectors: ", kAdds);
}

// Adds the parent link and the kind, then the index over both. The parent link has no default, so
// existing projects start as roots, and the RESTRICT rule keeps a parent from being deleted while
// children point at it, as long as foreign keys are enforced.
Status MigrateV35(const Context& ctx, Tx& tx) {
  static const ColumnAdd kAdds[] = {
      {"projects", "parent_id", "INTEGER REFERENCES projects(id) ON DELETE RESTRICT"},
      {"projects", "kind", "TEXT NOT NULL DEFAULT ''"},
  };
  // The index below names both columns, so it can be created only after they exist.
  if (auto st = AddMissingColumns(ctx, tx, "migrate derived projects: ", kAdds); !st) return st;
  // A parent has at most one derived project of each kind.
  if (auto r = tx.Exec(ctx,
                       "CREATE UNIQUE INDEX IF NOT EXISTS idx_projects_derived ON projects(parent_id, kind) WHERE "
                       "parent_id IS NOT NULL");
      !r) {
    return Fail(Wrap("migrate derived projects: create identity index", r.error()));
  }
  return Ok();
}

// Jobs recorded before this step read 0 in the new column.
Status MigrateV37(const Context& ctx, Tx& tx) {
  static const ColumnAdd kAdds[] = {{"jobs", "stopped_by_session", "INTEGER NOT NULL DEFAULT 0"}};
  return AddMissingColumns(ctx, tx, "migrate stopped jobs: ", kAdds);
}

// ---- migration 38: role bindings become aliases; projects.role becomes projects.model ----

Status MigrateV38(const Context& ctx, Tx& tx) {
  // The table is dropped right after it is copied, so finding none means there is nothing left to
  // move. The step then goes on to the projects column, which has checks of its own.
  auto roles = TableExists(ctx, tx, "model_roles");
  if (!roles) return Fail(Wrap("migrate model aliases: check model_roles", roles.error()));
  if (*roles) {
    // A role whose name is already taken as an alias overwrites that alias, including its effort.
    // The copy has to come before the drop, since model_roles is the only source.
    if (auto r = tx.Exec(ctx,
                         "INSERT OR REPLACE INTO model_aliases (alias, model_id, effort) SELECT role, model_id, effort "
                         "FROM model_roles");
        !r) {
      return Fail(Wrap("migrate model aliases: copy model_roles", r.error()));
    }
    if (auto r = tx.Exec(ctx, "DROP TABLE model_roles"); !r) {
      return Fail(Wrap("migrate model aliases: drop model_roles", r.error()));
    }
  }
  auto has_role = HasColumn(ctx, tx, "projects", "role");
  if (!has_role) return Fail(Wrap("migrate model aliases: check projects.role", has_role.error()));
  // No role column means the rename or the drop below has been done already.
  if (!*has_role) return Ok();
  auto has_model = HasColumn(ctx, tx, "projects", "model");
  if (!has_model) return Fail(Wrap("migrate model aliases: check projects.model", has_model.error()));
  if (*has_model) {  // the step ran before: model is the column that stays
    // Both columns can exist together because MigrateV28 adds projects.role whenever it is
    // missing, even on a store where it was already renamed. The values in role are then discarded
    // in favour of those in model.
    if (auto r = tx.Exec(ctx, "ALTER TABLE projects DROP COLUMN role"); !r) {
      return Fail(Wrap("migrate model aliases: drop replayed projects.role", r.error()));
    }
    return Ok();
  }
  // The rename keeps the stored values and the column's default. A project with role main now has
  // model main, which names the alias copied from that role above.
  if (auto r = tx.Exec(ctx, "ALTER TABLE projects RENAME COLUMN role TO model"); !r) {
    return Fail(Wrap("migrate model aliases: rename projects.role", r.error()));
  }
  return Ok();
}

// ---- migration 39: the hosts that projects pin become tool-host records ----

Status MigrateV39(const Context& ctx, Tx& tx) {
  // What one project says about the host it pins; project is kept for the warnings and error
  // messages.
  struct Pin {
    std::string project, host, hostname, user, git_identity;
  };
  std::vector<Pin> pins;
  {
    // An empty host and the word caller do not name a tool host and are left out; the comparison
    // also leaves out NULL. The order by project name decides which project counts as the first to
    // pin a host.
    auto rows = tx.Query(ctx,
                         "SELECT name, host, hostname, \"user\", git_identity FROM projects WHERE host <> '' AND host "
                         "<> 'caller' ORDER BY name");
    if (!rows) return Fail(Wrap("migrate tool host records: read project pins", rows.error()));
    while (rows->Next()) {
      Pin p;
      if (auto st = rows->Scan({&p.project, &p.host, &p.hostname, &p.user, &p.git_identity}); !st) {
        return Fail(Wrap("migrate tool host records: scan project pins", st.error()));
      }
      pins.push_back(std::move(p));
    }
    if (auto st = rows->Err(); !st) return Fail(Wrap("migrate tool host records: read project pins", st.error()));
  }
  // Holds pointers into pins, as does the list after it, so pins must stay unchanged from here on.
  std::map<std::string, const Pin*> first;  // host -> the first project that pins it
  std::vector<const Pin*> order;
  for (const Pin& p : pins) {
    if (!p.git_identity.empty()) {
      // Logged for each project that has one, including later projects of the same host, because
      // the value is not copied anywhere and goes away with the column below.
      DefaultLogger()->Warn("tool host records: dropping a project's git identity",
                            {{"project", p.project},
                             {"host", p.host},
                             {"git_identity", p.git_identity},
                             {"note",
                              "the identity is read from the host user's git config at registration"}});
    }
    // Later pins of a host are compared with the first one only. That is enough, since each
    // accepted pin equals the first and so they all equal one another.
    auto [it, inserted] = first.emplace(p.host, &p);
    if (inserted) {
      order.push_back(&p);
      continue;
    }
    const Pin& f = *it->second;
    if (f.hostname != p.hostname) {
      // Both disagreement checks run before the first insert, so this step has written nothing
      // when it stops here.
      return Fail(Errorf(
          "migrate tool host records: projects {} and {} both pin tool host {} but disagree about its hostname ({} vs "
          "{}): set the same hostname on both (or clear one) and start again",
          Quote(f.project), Quote(p.project), Quote(p.host), Quote(f.hostname), Quote(p.hostname)));
    }
    if (f.user != p.user) {
      return Fail(Errorf(
          "migrate tool host records: projects {} and {} both pin tool host {} but disagree about its user ({} vs "
          "{}): set the same user on both (or clear one) and start again",
          Quote(f.project), Quote(p.project), Quote(p.host), Quote(f.user), Quote(p.user)));
    }
  }
  // One entry per host, in the order of the first project that pins it. A host that already has a
  // record keeps it, because the insert ignores conflicts.
  for (const Pin* p : order) {
    auto r = tx.Exec(ctx, "INSERT OR IGNORE INTO tool_hosts (name, hostname, \"user\") VALUES (?, ?, ?)", p->host,
                     p->hostname, p->user);
    if (!r) return Fail(Wrap(fmt::format("migrate tool host records: record {}", Quote(p->host)), r.error()));
  }
  // Runs last because the columns are the source of the records written above. The host column is
  // not in this list: it stays in projects and holds the name of the tool host.
  for (std::string_view column : {"hostname", "user", "git_identity"}) {
    auto has = HasColumn(ctx, tx, "projects", column);
    if (!has) return Fail(Wrap(fmt::format("migrate tool host records: check projects.{}", column), has.error()));
    if (!*has) continue;
    if (auto r = tx.Exec(ctx, fmt::format("ALTER TABLE projects DROP COLUMN \"{}\"", column)); !r) {
      return Fail(Wrap(fmt::format("migrate tool host records: drop projects.{}", column), r.error()));
    }
  }
  return Ok();
}

// ---- migration 40: link the project tree by path name ----

Status MigrateV40(const Context& ctx, Tx& tx) {
  // A project as stored, with the two tree columns nullable so that NULL can be told from a value.
  struct Project {
    int64_t id = 0;
    std::string name;
    std::optional<int64_t> parent_id;
    std::optional<std::string> kind;
    // NULL and the empty text both mean an ordinary project.
    bool derived() const { return kind && !kind->empty(); }
  };
  std::vector<Project> projects;
  {
    auto rows = tx.Query(ctx, "SELECT id, name, parent_id, kind FROM projects ORDER BY name");
    if (!rows) return Fail(Wrap("migrate project tree: read projects", rows.error()));
    while (rows->Next()) {
      Project p;
      if (auto st = rows->Scan({&p.id, &p.name, &p.parent_id, &p.kind}); !st) {
        return Fail(Wrap("migrate project tree: scan project", st.error()));
      }
      projects.push_back(std::move(p));
    }
    if (auto st = rows->Err(); !st) return Fail(Wrap("migrate project tree: read projects", st.error()));
  }
  // Built from the complete list before any row is checked, so a parent is found wherever it
  // stands in the order. The pointers rely on projects not changing afterwards.
  std::map<std::string, const Project*> by_name;
  for (const Project& p : projects) by_name[p.name] = &p;

  for (const Project& p : projects) {
    // The last slash separates the project's own name from its parent's path: "a/b/c" has the
    // parent "a/b". That parent must exist, and its own turn in the loop checks "a" in the same
    // way, so in the end the whole chain is known to exist.
    size_t slash = p.name.rfind('/');
    if (slash == std::string::npos) {
      // A name without a slash is a root. One that has no parent needs no write; one that has a
      // parent loses it, since the name decides.
      if (!p.parent_id) continue;
      if (auto r = tx.Exec(ctx, "UPDATE projects SET parent_id = NULL WHERE id = ?", p.id); !r) {
        return Fail(Wrap(fmt::format("migrate project tree: root {}", Quote(p.name)), r.error()));
      }
      continue;
    }
    std::string parent_path = p.name.substr(0, slash);
    auto it = by_name.find(parent_path);
    if (it == by_name.end()) {
      // Stops the migration like the case below, with a message of its own because the way out is
      // different: a derived row is restored or deleted, not renamed.
      if (p.derived()) {
        return Fail(Errorf(
            "migrate project tree: derived project {} does not name its parent {}; restore the row or delete it and "
            "start again",
            Quote(p.name), Quote(parent_path)));
      }
      return Fail(Errorf(
          "migrate project tree: project {} has a / in its name but no project is named {}: a project name is a path "
          "under the project tree — rename or remove the project (with sqlite3, or on a build "
          "before this one) and start the agent again",
          Quote(p.name), Quote(parent_path)));
    }
    const Project& parent = *it->second;
    // Holds for ordinary and derived children alike, so nothing can hang below a derived project.
    if (parent.derived()) {
      return Fail(Errorf(
          "migrate project tree: project {} is a child of derived project {}; derived projects are one level deep",
          Quote(p.name), Quote(parent.name)));
    }
    if (p.derived()) {
      // A derived project is only verified and never re-linked: its stored parent has to match the
      // one its name gives. A NULL parent_id compares unequal to any id and so fails too.
      if (p.parent_id != parent.id) {
        return Fail(Errorf(
            "migrate project tree: derived project {} names parent {} but its parent_id disagrees; restore the row or "
            "delete it and start again",
            Quote(p.name), Quote(parent_path)));
      }
      continue;
    }
    // For ordinary projects the path wins: the parent is written whatever parent_id held before.
    if (auto r = tx.Exec(ctx, "UPDATE projects SET parent_id = ? WHERE id = ?", parent.id, p.id); !r) {
      return Fail(Wrap(fmt::format("migrate project tree: parent {}", Quote(p.name)), r.error()));
    }
  }
  // A zero limit meant "not set"; NULL says so now.
  for (std::string_view column : {"context_budget", "max_turn_iterations"}) {
    // The column name goes into the text twice. A context_budget of 0 becomes NULL and one of 8000
    // stays; the columns have to accept NULL by the time this step runs.
    if (auto r = tx.Exec(ctx, fmt::format("UPDATE projects SET {0} = NULL WHERE {0} = 0", column)); !r) {
      return Fail(Wrap(fmt::format("migrate project tree: {}", column), r.error()));
    }
  }
  return Ok();
}

// ---- migrations 43 to 89 ----

Status MigrateV43(const Context& ctx, Tx& tx) {
  auto has = HasColumn(ctx, tx, "prompt_fragments", "replaces");
  if (!has) return Fail(Wrap("migrate prompt_fragment_replaces: check prompt_fragments.replaces", has.error()));
  // SQLite's DROP COLUMN has no IF EXISTS form, so the check stands in for it and a store without
  // the column passes.
  if (!*has) return Ok();
  if (auto r = tx.Exec(ctx, "ALTER TABLE prompt_fragments DROP COLUMN replaces"); !r) {
    return Fail(Wrap("migrate prompt_fragment_replaces: drop prompt_fragments.replaces", r.error()));
  }
  return Ok();
}

// Ends the kind column. The column also marks progress: it is dropped last, so its absence means
// the earlier parts are done. Unlike in most steps, the error texts here carry no migration
// prefix.
Status MigrateV45(const Context& ctx, Tx& tx) {
  auto has = HasColumn(ctx, tx, "projects", "kind");
  if (!has) return Fail(has.error());
  if (!*has) return Ok();
  // A derived watcher row becomes an ordinary child: its constants are written into its columns
  // and every other field is inherited from its parent.
  if (auto r = tx.Exec(ctx, R"sql(
UPDATE projects SET
  purpose = 'monitor', model = 'watcher', strategy = 'attach', builtin = 0,
  base = NULL, host = NULL, git_remotes = NULL, test_command = NULL, lint_command = NULL,
  build_command = NULL, skills_dir = NULL, context_files = NULL, languages = NULL, attributes = NULL,
  instructions = NULL, spawns = NULL, default_branch = NULL
WHERE kind = 'watcher')sql");
      !r) {
    return Fail(Wrap("write the derived rows' constants into their columns", r.error()));
  }
  // SQLite refuses to drop a column that an index uses, so the index goes first. The update above
  // has to precede both, because it finds its rows by kind.
  if (auto r = tx.Exec(ctx, "DROP INDEX IF EXISTS idx_projects_derived"); !r) {
    return Fail(Wrap("drop the derived-projects index", r.error()));
  }
  if (auto r = tx.Exec(ctx, "ALTER TABLE projects DROP COLUMN kind"); !r) {
    return Fail(Wrap("drop projects.kind", r.error()));
  }
  return Ok();
}

// Adds the columns and then corrects one provider. The default marks each existing provider as
// openai, which is wrong for the one named mock.
Status MigrateV46(const Context& ctx, Tx& tx) {
  static const ColumnAdd kAdds[] = {
      {"providers", "kind", "TEXT NOT NULL DEFAULT 'openai'"},
      {"messages", "reasoning_signature", "TEXT NOT NULL DEFAULT ''"},
      {"models", "max_output_tokens", "INTEGER NOT NULL DEFAULT 0"},
      {"model_costs", "cache_write", "REAL NOT NULL DEFAULT 0"},
      {"projects", "cost_ceiling", "REAL"},
  };
  if (auto st = AddMissingColumns(ctx, tx, "migrate anthropic_provider: ", kAdds); !st) return st;
  // Runs even when the column was there before; it then writes the same value again.
  if (auto r = tx.Exec(ctx, "UPDATE providers SET kind = 'mock' WHERE name = 'mock'"); !r) {
    return Fail(Wrap("migrate anthropic_provider: write the mock provider's kind into its column", r.error()));
  }
  return Ok();
}

// Like the other one-column steps, this leans on AddMissingColumns to pass on a store that has the
// column. With a constant default SQLite does not rewrite the stored rows; older messages simply
// read 0.
Status MigrateV47(const Context& ctx, Tx& tx) {
  static const ColumnAdd kAdds[] = {{"messages", "tokens_cache_write", "INTEGER NOT NULL DEFAULT 0"}};
  return AddMissingColumns(ctx, tx, "migrate messages_cache_write_tokens: ", kAdds);
}

// Existing models take the value all from the default, so no backfill follows.
Status MigrateV48(const Context& ctx, Tx& tx) {
  static const ColumnAdd kAdds[] = {{"models", "reasoning_roundtrip", "TEXT NOT NULL DEFAULT 'all'"}};
  return AddMissingColumns(ctx, tx, "migrate model_reasoning_roundtrip: ", kAdds);
}

Status MigrateV49(const Context& ctx, Tx& tx) {
  static const ColumnAdd kAdds[] = {{"activities", "outcome_reported_to", "INTEGER NOT NULL DEFAULT 0"}};
  return AddMissingColumns(ctx, tx, "migrate activity_outcome_reported: ", kAdds);
}

// Existing jobs start with NULL. With foreign keys enforced, deleting the session clears the link
// and keeps the job.
Status MigrateV50(const Context& ctx, Tx& tx) {
  static const ColumnAdd kAdds[] = {
      {"jobs", "watcher_session_id", "INTEGER REFERENCES sessions(id) ON DELETE SET NULL"}};
  return AddMissingColumns(ctx, tx, "migrate jobs_watcher_session: ", kAdds);
}

// Adds a flag and fills it for old messages by inference, first by model and then, for messages
// with no model, by session.
Status MigrateV53(const Context& ctx, Tx& tx) {
  static const ColumnAdd kAdds[] = {{"messages", "reasoning_present", "INTEGER NOT NULL DEFAULT 0"}};
  // Tells a fresh add from a column that was already there. The backfill must run only in the
  // first case, or it would overwrite flags recorded since.
  bool added = false;
  if (auto st = AddMissingColumns(ctx, tx, "migrate messages_reasoning_present: ", kAdds, &added); !st) return st;
  if (!added) return Ok();  // a store that has the column keeps its flags as they are
  // One assistant message with reasoning text marks all assistant messages of that model, even
  // those whose own text is empty. Example: messages 1 and 2 came from model 4 and only message 1
  // has reasoning text; both get 1.
  if (auto r = tx.Exec(ctx, R"sql(
UPDATE messages SET reasoning_present = 1
WHERE role = 'assistant' AND model_id IS NOT NULL
  AND model_id IN (SELECT model_id FROM messages
                   WHERE role = 'assistant' AND model_id IS NOT NULL AND reasoning_content <> ''))sql");
      !r) {
    return Fail(Wrap("migrate messages_reasoning_present: backfill messages.reasoning_present by model", r.error()));
  }
  // Messages without a model cannot be grouped that way, so the session stands in. Any assistant
  // message with reasoning text in the session counts as evidence, including one that names a
  // model.
  if (auto r = tx.Exec(ctx, R"sql(
UPDATE messages SET reasoning_present = 1
WHERE role = 'assistant' AND model_id IS NULL
  AND session_id IN (SELECT session_id FROM messages WHERE role = 'assistant' AND reasoning_content <> ''))sql");
      !r) {
    return Fail(Wrap("migrate messages_reasoning_present: backfill messages.reasoning_present by session", r.error()));
  }
  return Ok();
}

// Spans two tables; each column is checked by itself, so a store that has some of them gets just
// the rest.
Status MigrateV55(const Context& ctx, Tx& tx) {
  static const ColumnAdd kAdds[] = {
      {"models", "usable_context", "INTEGER NOT NULL DEFAULT 0"},
      {"elide_decisions", "tokens_in", "INTEGER NOT NULL DEFAULT 0"},
      {"elide_decisions", "usable_context", "INTEGER NOT NULL DEFAULT 0"},
      {"elide_decisions", "pressure", "REAL NOT NULL DEFAULT 0"},
      {"elide_decisions", "overrode", "INTEGER NOT NULL DEFAULT 0"},
  };
  return AddMissingColumns(ctx, tx, "migrate model_usable_context: ", kAdds);
}

Status MigrateV58(const Context& ctx, Tx& tx) {
  static const ColumnAdd kAdds[] = {{"activities", "answer_message_id", "INTEGER NOT NULL DEFAULT 0"}};
  return AddMissingColumns(ctx, tx, "migrate subagent_answer_message: ", kAdds);
}

// The two realized columns are nullable, so a decision with no value recorded differs from one
// with a value of 0. The rent column makes no such distinction and reads 0 for older rows.
Status MigrateV59(const Context& ctx, Tx& tx) {
  static const ColumnAdd kAdds[] = {
      {"elide_decisions", "rent", "INTEGER NOT NULL DEFAULT 0"},
      {"elide_decisions", "realized_uncached", "INTEGER"},
      {"elide_decisions", "realized_next_uncached", "INTEGER"},
  };
  return AddMissingColumns(ctx, tx, "migrate elide_rent_and_realized_cost: ", kAdds);
}

Status MigrateV61(const Context& ctx, Tx& tx) {
  static const ColumnAdd kAdds[] = {{"elide_decisions", "withheld", "INTEGER NOT NULL DEFAULT 0"}};
  return AddMissingColumns(ctx, tx, "migrate withheld_signatures: ", kAdds);
}

// Cache writes kept for an hour are billed at a rate of their own: their share of the written
// tokens is counted apart, and a price may name that rate (NULL: the cache-write rate).
Status MigrateV96(const Context& ctx, Tx& tx) {
  static const ColumnAdd kAdds[] = {
      {"messages", "tokens_cache_write_1h", "INTEGER NOT NULL DEFAULT 0"},
      {"call_usage", "tokens_cache_write_1h", "INTEGER NOT NULL DEFAULT 0"},
      {"model_costs", "cache_write_1h", "REAL"},
  };
  return AddMissingColumns(ctx, tx, "migrate cache_write_1h: ", kAdds);
}

Status MigrateV62(const Context& ctx, Tx& tx) {
  static const ColumnAdd kAdds[] = {{"messages", "reasoning_blocks", "TEXT NOT NULL DEFAULT ''"}};
  return AddMissingColumns(ctx, tx, "migrate messages_reasoning_blocks: ", kAdds);
}

// The two columns are checked separately: a store that has finish_reason but not stop_kind gets
// only the second.
Status MigrateV65(const Context& ctx, Tx& tx) {
  static const ColumnAdd kAdds[] = {
      {"messages", "finish_reason", "TEXT NOT NULL DEFAULT ''"},
      {"messages", "stop_kind", "TEXT NOT NULL DEFAULT ''"},
  };
  return AddMissingColumns(ctx, tx, "migrate messages_stop_reasons: ", kAdds);
}

Status MigrateV66(const Context& ctx, Tx& tx) {
  static const ColumnAdd kAdds[] = {{"models", "serving", "TEXT NOT NULL DEFAULT ''"}};
  return AddMissingColumns(ctx, tx, "migrate models_serving: ", kAdds);
}

Status MigrateV70(const Context& ctx, Tx& tx) {
  static const ColumnAdd kAdds[] = {{"models", "max_system_prompt_kib", "INTEGER NOT NULL DEFAULT 0"}};
  return AddMissingColumns(ctx, tx, "migrate models_system_prompt_budget: ", kAdds);
}

Status MigrateV73(const Context& ctx, Tx& tx) {
  static const ColumnAdd kAdds[] = {{"activities", "reason", "TEXT NOT NULL DEFAULT ''"}};
  return AddMissingColumns(ctx, tx, "migrate activities_failure_reason: ", kAdds);
}

// The column does not admit NULL, so messages stored before this step read 0, the same as a cost
// of zero.
Status MigrateV77(const Context& ctx, Tx& tx) {
  static const ColumnAdd kAdds[] = {{"messages", "measured_cost", "REAL NOT NULL DEFAULT 0"}};
  return AddMissingColumns(ctx, tx, "migrate messages_measured_cost: ", kAdds);
}

// ---- migration 89: retired tool names in the sessions' allowed tool lists ----

namespace {

// A tool name the system no longer has, mapped to the tool verb that replaced it.
const std::map<std::string, std::string, std::less<>>& RetiredToolVerbs() {
  // Built once, on the first call, and shared afterwards. No replacement is itself a key, so a
  // single lookup per name is enough. A new entry has to keep to that.
  static const std::map<std::string, std::string, std::less<>> m = {
      {"job_start", "job.start"},
      {"job_status", "job.status"},
      {"job_output", "job.output"},
      {"job_grep", "job.grep"},
      {"job_ps", "job.ps"},
      {"job_input", "job.input"},
      {"job_signal", "job.signal"},
      {"job_wait", "job.wait"},
      {"job_extend", "job.extend"},
      {"job_kill", "job.kill"},
      {"subagent_spawn", "subagent.spawn"},
      {"subagent_status", "subagent.status"},
      {"subagent_output", "subagent.output"},
      {"subagent_send", "subagent.send"},
      {"subagent_wait", "subagent.wait"},
      {"subagent_extend", "subagent.extend"},
      {"subagent_kill", "subagent.kill"},
  };
  return m;
}

// The list with retired names replaced and repeats dropped, or none when it names no retired tool
// or is not a JSON list of strings.
std::optional<std::vector<std::string>> RewriteAllowedTools(std::string_view text) {
  auto parsed = DecodeStringList(text);
  // Two layers are tested: the decode may fail, or succeed without giving a list. Either way the
  // caller leaves the stored text as it is.
  if (!parsed || !*parsed) return std::nullopt;
  std::vector<std::string> names = std::move(**parsed);
  bool replaced = false;
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (std::string& name : names) {
    // The name is replaced before the check for repeats below, so that an old name and its
    // replacement count as the same tool.
    if (auto it = RetiredToolVerbs().find(name); it != RetiredToolVerbs().end()) {
      name = it->second;
      replaced = true;
    }
    // Keeps the first appearance and its place. The list job_start, read, job.start becomes
    // job.start, read.
    if (seen.insert(name).second) out.push_back(name);
  }
  // A list that merely repeats a current name is not rewritten: the shortened copy is thrown away
  // unless at least one retired name was found.
  if (!replaced) return std::nullopt;
  return out;
}

}  // namespace

// Reads the sessions first, working out the new lists in memory, and writes in a second loop. Only
// sessions whose list names a retired tool are touched.
Status MigrateV89(const Context& ctx, Tx& tx) {
  // Session id and new JSON text. The updates wait until the SELECT is finished, because changing
  // rows of a table while a query walks it can affect what the query still returns.
  std::vector<std::pair<int64_t, std::string>> updates;
  {
    // NULL and the empty text hold no list, so those sessions are skipped before any decoding.
    auto rows = tx.Query(ctx,
                         "SELECT id, allowed_tools FROM sessions WHERE allowed_tools IS NOT NULL AND allowed_tools <> "
                         "'' ORDER BY id");
    if (!rows) return Fail(Wrap("migrate sessions_allowed_tools_job_verbs: select", rows.error()));
    while (rows->Next()) {
      int64_t id = 0;
      std::string tools;
      if (auto st = rows->Scan({&id, &tools}); !st) {
        return Fail(Wrap("migrate sessions_allowed_tools_job_verbs: scan", st.error()));
      }
      auto rewritten = RewriteAllowedTools(tools);
      // Nothing to replace, or not a list of strings: the session keeps its text byte for byte,
      // with no re-encoding.
      if (!rewritten) continue;
      json::Value list = json::Value::array();
      for (const std::string& name : *rewritten) list.push_back(name);
      updates.emplace_back(id, json::Encode(list));
    }
    if (auto st = rows->Err(); !st) return Fail(Wrap("migrate sessions_allowed_tools_job_verbs: rows", st.error()));
  }
  for (const auto& [id, tools] : updates) {
    if (auto r = tx.Exec(ctx, "UPDATE sessions SET allowed_tools = ? WHERE id = ?", tools, id); !r) {
      return Fail(Wrap(fmt::format("migrate sessions_allowed_tools_job_verbs: update session {}", id), r.error()));
    }
  }
  return Ok();
}

}  // namespace kiv::db::schema_steps
