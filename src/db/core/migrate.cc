// The migration runner and its fingerprinted ledger.
//
// Every read-write open brings the file to this build's schema. Each migration is applied at most
// once per database, in its own transaction together with its ledger row, and the ledger keeps a
// fingerprint of what was applied so that an edited or reused migration is refused instead of
// silently diverging. Several processes may migrate one file at once: every migration transaction
// starts with a statement that takes SQLite's write lock and then checks the ledger again.
#include <chrono>
#include <map>
#include <set>

#include <fmt/core.h>
#include <re2/re2.h>

#include "base/clock.h"
#include "base/crypto.h"
#include "base/format.h"
#include "base/log.h"
#include "db/core/db.h"

namespace kiv::db {

// The hash covers the exact SQL text, so even an added space counts as a change. Of a migration's
// code it records only that there is some: adding or removing run changes the fingerprint, editing
// its body does not.
std::string Fingerprint(const Migration& m) {
  std::string data = m.sql;
  // The length is passed because the marker begins with a NUL byte, where a plain C string would
  // end; without it nothing would be appended.
  if (m.run) data.append(std::string_view("\0run", 4));
  return Sha256Hex(data);
}

namespace {

// Matches no row that RecordMigration writes, since those are numbered from 1 up, yet as a write
// statement it makes SQLite take the write lock. What is read after it in the same transaction
// stays true until commit.
constexpr std::string_view kWriteLock = "DELETE FROM schema_migrations WHERE version < 0";

Error IdentityError(const std::string& name) {
  return Errorf(
      "migration {} is recorded in schema_migrations under a different fingerprint than this build's "
      "migration of that name: the SQL changed after it was applied, or two branches reused the name for "
      "different migrations; restore the original SQL or rename one of them",
      Quote(name));
}

// "op: cause" where the design's form has the cause at the end.
Error WrapF(const std::string& prefix, const Error& cause) { return Wrap(prefix, cause); }

// A failed query also answers false. A caller that must tell it from a missing column passes err,
// which is left alone on success.
bool LedgerHasColumn(Executor& ex, const Context& ctx, const char* column, Status* err = nullptr) {
  int64_t n = 0;
  auto st = ex.QueryRow(ctx, "SELECT COUNT(*) FROM pragma_table_info('schema_migrations') WHERE name = ?", column)
                .Scan({&n});
  if (!st) {
    if (err) *err = st;
    return false;
  }
  return n > 0;
}

// Names the rows that legacy builds wrote by bare version numbers.
Status BackfillMigrationIdentities(const Context& ctx, Tx& tx, std::span<const Migration> list) {
  struct Legacy {
    int64_t version;
    std::string name;
  };
  // The rows are collected first and the cursor ends with the block below, so the updates do not
  // change the table under a running SELECT.
  std::vector<Legacy> legacy;
  {
    auto rows = tx.Query(ctx,
                         "SELECT version, COALESCE(name, '') FROM schema_migrations WHERE name IS NULL OR "
                         "name = '' OR fingerprint = ''");
    if (!rows) return Fail(WrapF("read legacy migrations", rows.error()));
    while (rows->Next()) {
      Legacy l;
      if (auto st = rows->Scan({&l.version, &l.name}); !st) return Fail(WrapF("scan legacy migration", st.error()));
      legacy.push_back(std::move(l));
    }
    if (auto st = rows->Err(); !st) return Fail(WrapF("read legacy migrations", st.error()));
  }
  std::map<std::string, std::string> fingerprints;
  for (const Migration& m : list) fingerprints[m.name] = Fingerprint(m);
  // A row that has a name keeps it; a nameless one is matched by position. With a list of 40,
  // version 3 becomes list[2] with its fingerprint, while version 50 becomes "v50" with an empty
  // one.
  for (const Legacy& l : legacy) {
    std::string name, fp;
    if (!l.name.empty()) {
      name = l.name;
      if (auto it = fingerprints.find(name); it != fingerprints.end()) fp = it->second;
    } else if (l.version >= 1 && l.version <= static_cast<int64_t>(list.size())) {
      name = list[l.version - 1].name;
      fp = Fingerprint(list[l.version - 1]);
    } else {
      name = fmt::format("v{}", l.version);
    }
    auto r = tx.Exec(ctx,
                     "UPDATE schema_migrations SET name = ?, fingerprint = ? WHERE version = ? AND (name IS NULL OR "
                     "name = '' OR fingerprint = '')",
                     name, fp, l.version);
    if (!r) return Fail(WrapF(fmt::format("backfill migration v{} identity", l.version), r.error()));
  }
  // Comes after the names are filled in. Two rows with the same name make it fail, and the caller
  // then rolls back the whole upgrade.
  if (auto r = tx.Exec(ctx, "CREATE UNIQUE INDEX IF NOT EXISTS idx_schema_migrations_name ON schema_migrations(name)");
      !r) {
    return Fail(WrapF("index schema_migrations.name", r.error()));
  }
  return Ok();
}

Status UpgradeMigrationLedger(DB& db, const Context& ctx, std::span<const Migration> list) {
  auto tx = db.Begin(ctx);
  if (!tx) return Fail(tx.error());
  Tx& t = **tx;
  if (auto r = t.Exec(ctx, kWriteLock); !r) {
    (void)t.Rollback();
    return Fail(WrapF("lock for ledger upgrade", r.error()));
  }
  // Stays false when another process upgraded the ledger between the caller's check and the lock
  // above; the names are then filled in already and only the commit is left.
  bool added = false;
  struct Col {
    const char* name;
    const char* ddl;
  };
  // SQLite adds a NOT NULL column to an existing table only with a non-null default. The empty
  // default also marks the rows whose fingerprint is still to be filled in.
  static const Col kCols[] = {
      {"name", "ALTER TABLE schema_migrations ADD COLUMN name TEXT"},
      {"fingerprint", "ALTER TABLE schema_migrations ADD COLUMN fingerprint TEXT NOT NULL DEFAULT ''"},
  };
  for (const Col& c : kCols) {
    Status err = Ok();
    bool has = LedgerHasColumn(t, ctx, c.name, &err);
    if (!err) {
      (void)t.Rollback();
      return Fail(WrapF("read schema_migrations columns", err.error()));
    }
    if (has) continue;
    if (auto r = t.Exec(ctx, c.ddl); !r) {
      (void)t.Rollback();
      return Fail(WrapF(fmt::format("add schema_migrations.{}", c.name), r.error()));
    }
    added = true;
  }
  if (added) {
    if (auto st = BackfillMigrationIdentities(ctx, t, list); !st) {
      (void)t.Rollback();
      return st;
    }
  }
  return t.Commit();
}

Status EnsureMigrationLedger(DB& db, const Context& ctx, std::span<const Migration> list) {
  // The usual open ends here without a write lock. A failed query reads as a missing column, which
  // leads to the upgrade, where the columns are checked again and errors are reported.
  if (LedgerHasColumn(db.conn(), ctx, "name") && LedgerHasColumn(db.conn(), ctx, "fingerprint")) return Ok();
  return UpgradeMigrationLedger(db, ctx, list);
}

// A NULL name is stored under "", a key PendingMigrations never looks up because it refuses
// nameless migrations.
Result<std::map<std::string, std::string>> AppliedMigrations(DB& db, const Context& ctx) {
  std::map<std::string, std::string> out;
  auto rows = db.Query(ctx, "SELECT name, fingerprint FROM schema_migrations");
  if (!rows) return Fail(WrapF("read schema_migrations", rows.error()));
  while (rows->Next()) {
    std::optional<std::string> name;
    std::string fp;
    if (auto st = rows->Scan({&name, &fp}); !st) return Fail(WrapF("read schema_migrations", st.error()));
    out[name.value_or("")] = fp;
  }
  if (auto st = rows->Err(); !st) return Fail(WrapF("read schema_migrations", st.error()));
  return out;
}

// Checks the whole list before anything is applied. The result keeps the list's order and points
// into it, so the list must outlive it. Ledger names that the list lacks are ignored.
Result<std::vector<const Migration*>> PendingMigrations(std::span<const Migration> list,
                                                        const std::map<std::string, std::string>& applied) {
  std::vector<const Migration*> pending;
  std::set<std::string> seen;
  int pos = 0;
  for (const Migration& m : list) {
    ++pos;
    if (m.name.empty()) {
      return Fail(Errorf("migration at position {} has no name; every migration needs a stable identity", pos));
    }
    if (!seen.insert(m.name).second) {
      return Fail(Errorf("migration list has two migrations named {}", Quote(m.name)));
    }
    if (auto it = applied.find(m.name); it != applied.end()) {
      if (it->second != Fingerprint(m)) return Fail(IdentityError(m.name));
      continue;
    }
    pending.push_back(&m);
  }
  return pending;
}

// Reads MAX(version) and writes the ledger row inside tx.
Status RecordMigration(const Context& ctx, Tx& tx, const Migration& m, int64_t* version_out,
                       const char* read_err, const char* record_err) {
  // The caller holds the write lock, so no other process can take the same number. Versions tell
  // the order of application, not the place in the list: if the list is a, b, c and the ledger has
  // a as 1 and c as 2, b becomes 3.
  int64_t max = 0;
  if (auto st = tx.QueryRow(ctx, "SELECT COALESCE(MAX(version), 0) FROM schema_migrations").Scan({&max}); !st) {
    // A null text passes the error on unwrapped.
    return Fail(read_err ? WrapF(fmt::format("{} {}", read_err, m.name), st.error()) : st.error());
  }
  auto r = tx.Exec(ctx, "INSERT INTO schema_migrations(version, name, fingerprint, applied_at) VALUES(?, ?, ?, ?)",
                   max + 1, m.name, Fingerprint(m), NowMs());
  if (!r) return Fail(record_err ? WrapF(fmt::format("{} {}", record_err, m.name), r.error()) : r.error());
  if (version_out) *version_out = max + 1;
  return Ok();
}

const RE2& AddColumnRe() {
  // Anchored at the start of one statement, with optional quotes around the names. After a quoted
  // column the word boundary falls between its last character and the closing quote, which may
  // stay unmatched. Type and constraints of the column are not looked at.
  static const RE2 re(R"re((?is)^\s*ALTER\s+TABLE\s+"?([A-Za-z_][A-Za-z0-9_]*)"?\s+ADD\s+COLUMN\s+"?([A-Za-z_][A-Za-z0-9_]*)"?\b)re");
  return re;
}

// A column-adding migration whose columns all exist already (an earlier, unrecorded application)
// is recorded instead of failing.
Result<bool> RecordIfAlreadyApplied(DB& db, const Context& ctx, const Migration& m) {
  // What a migration's code did cannot be read from the column list, so one with run is never
  // taken as applied.
  if (m.run) return false;
  std::vector<std::pair<std::string, std::string>> targets;
  size_t start = 0;
  // The bound includes the size itself, so text ending in ";" gives one last empty piece, which is
  // skipped; "A;" is cut into "A" and "".
  while (start <= m.sql.size()) {
    size_t end = m.sql.find(';', start);
    if (end == std::string::npos) end = m.sql.size();
    std::string_view piece(m.sql.data() + start, end - start);
    if (!TrimSpace(piece).empty()) {
      std::string table, column;
      // One statement of another kind rules out recovery, as nothing here could tell whether it
      // had taken effect.
      if (!RE2::PartialMatch(piece, AddColumnRe(), &table, &column)) return false;
      targets.emplace_back(std::move(table), std::move(column));
    }
    start = end + 1;
  }
  if (targets.empty()) return false;
  for (const auto& [table, column] : targets) {
    int64_t n = 0;
    if (auto st = db.QueryRow(ctx, "SELECT COUNT(*) FROM pragma_table_info(?) WHERE name = ?", table, column)
                      .Scan({&n});
        !st) {
      return Fail(st.error());
    }
    // A single absent column means the migration was not fully applied; the caller then reports
    // its original SQL error.
    if (n == 0) return false;
  }
  auto tx = db.Begin(ctx);
  if (!tx) return Fail(tx.error());
  Tx& t = **tx;
  if (auto r = t.Exec(ctx, kWriteLock); !r) {
    (void)t.Rollback();
    return Fail(r.error());
  }
  std::string fp;
  // Another process may have recorded the migration after the caller's rollback and before this
  // lock. The same fingerprint counts as success, a different one as a conflict.
  auto st = t.QueryRow(ctx, "SELECT fingerprint FROM schema_migrations WHERE name = ?", m.name).Scan({&fp});
  if (st) {
    (void)t.Rollback();
    if (fp == Fingerprint(m)) return true;
    return Fail(IdentityError(m.name));
  }
  if (!Is(st.error(), ErrNoRows)) {
    (void)t.Rollback();
    return Fail(st.error());
  }
  int64_t version = 0;
  if (auto rs = RecordMigration(ctx, t, m, &version, nullptr, nullptr); !rs) {
    (void)t.Rollback();
    return Fail(rs.error());
  }
  if (auto cs = t.Commit(); !cs) return Fail(cs.error());
  DefaultLogger()->Warn("migration was already present in the schema but unrecorded; recorded it",
                        {{"name", m.name}, {"version", version}, {"columns", static_cast<int64_t>(targets.size())}});
  return true;
}

// quiet: the migration is one of a new store's, which the caller reports as one line.
Status ApplyMigration(DB& db, const Context& ctx, const Migration& m, bool quiet) {
  struct FKRestore {
    DB* db = nullptr;
    ~FKRestore() {
      if (db) (void)db->Exec(Context::Background(), "PRAGMA foreign_keys = ON");
    }
  } fk_restore;
  if (m.noFK) {
    if (auto r = db.Exec(ctx, "PRAGMA foreign_keys = OFF"); !r) {
      return Fail(WrapF(fmt::format("disable foreign keys for migration {}", m.name), r.error()));
    }
    // Armed only once the switch has succeeded.
    fk_restore.db = &db;
  }
  auto tx = db.Begin(ctx);
  if (!tx) return Fail(tx.error());
  Tx& t = **tx;
  if (auto r = t.Exec(ctx, kWriteLock); !r) {
    (void)t.Rollback();
    return Fail(WrapF(fmt::format("lock for migration {}", m.name), r.error()));
  }
  std::string recorded;
  // The pending list was read without a lock, so the ledger is asked again now that no other
  // process can write to it.
  auto st = t.QueryRow(ctx, "SELECT fingerprint FROM schema_migrations WHERE name = ?", m.name).Scan({&recorded});
  if (st) {
    (void)t.Rollback();
    if (recorded == Fingerprint(m)) return Ok();  // another process applied it meanwhile
    return Fail(IdentityError(m.name));
  }
  if (!Is(st.error(), ErrNoRows)) {
    (void)t.Rollback();
    return Fail(WrapF(fmt::format("re-check migration {}", m.name), st.error()));
  }
  auto started = std::chrono::steady_clock::now();
  if (!quiet) DefaultLogger()->Info("applying schema migration", {{"name", m.name}});
  if (!m.sql.empty()) {
    if (auto r = t.Exec(ctx, m.sql); !r) {
      (void)t.Rollback();
      // The rollback has to come first: it undoes the columns that this attempt itself added, so
      // those found now come from an earlier application, and the recovery opens a transaction of
      // its own.
      auto rec = RecordIfAlreadyApplied(db, ctx, m);
      if (!rec) {
        return Fail(WrapText2(fmt::format("apply migration {}: {} (and recovery failed: {})", m.name,
                                          r.error().message(), rec.error().message()),
                              r.error(), rec.error()));
      }
      if (*rec) return Ok();
      return Fail(WrapF(fmt::format("apply migration {}", m.name), r.error()));
    }
  }
  // Runs after the SQL and in the same transaction, so it sees the schema that the SQL made. It
  // must leave the transaction open, since the ledger row still goes into it.
  if (m.run) {
    if (auto rs = m.run(ctx, t); !rs) {
      (void)t.Rollback();
      return Fail(WrapF(fmt::format("run migration {}", m.name), rs.error()));
    }
  }
  if (auto rs = RecordMigration(ctx, t, m, nullptr, "read schema version for migration", "record migration"); !rs) {
    (void)t.Rollback();
    return rs;
  }
  if (!quiet) {
    DefaultLogger()->Info("applied schema migration",
                          {{"name", m.name}, {"took", std::chrono::steady_clock::now() - started}});
  }
  return t.Commit();
}

}  // namespace

Status DB::Migrate(const Context& ctx, std::span<const Migration> migrations) {
  // Creates the table in its legacy shape, without name and fingerprint. A new store therefore
  // passes through UpgradeMigrationLedger too, which adds both columns and the unique index.
  if (auto r = Exec(ctx, "CREATE TABLE IF NOT EXISTS schema_migrations (version INTEGER PRIMARY KEY, applied_at INTEGER NOT NULL)");
      !r) {
    return Fail(WrapF("create schema_migrations", r.error()));
  }
  if (auto st = EnsureMigrationLedger(*this, ctx, migrations); !st) return st;
  auto applied = AppliedMigrations(*this, ctx);
  if (!applied) return Fail(applied.error());
  auto pending = PendingMigrations(migrations, *applied);
  if (!pending) return Fail(pending.error());
  // A new store is made by all its migrations at once: one line says so. An existing store's
  // upgrade names each migration it applies.
  const bool fresh = applied->empty() && !pending->empty();
  const auto started = std::chrono::steady_clock::now();
  for (const Migration* m : *pending) {
    // The first failure ends the run. Migrations before it stay committed, so the next open
    // resumes at the one that failed.
    if (auto st = ApplyMigration(*this, ctx, *m, fresh); !st) return st;
  }
  if (fresh) {
    DefaultLogger()->Info("created the store", {{"path", path_},
                                                {"migrations", static_cast<int64_t>(pending->size())},
                                                {"took", std::chrono::steady_clock::now() - started}});
  }
  return Ok();
}

}  // namespace kiv::db
