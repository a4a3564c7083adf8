// The store handle: the one door of a process to the per-user SQLite database.
//
// Open gives a read-write handle and brings the schema up to date on the way; OpenReadOnly gives
// a handle that never creates, migrates or writes. A handle has exactly one connection: every
// statement of the process runs on it, one statement or one transaction at a time. A thread that
// needs it while another holds it (for a statement, an open cursor or a whole transaction) waits
// until it is released or the waiting thread's context ends. So: inside a transaction issue every
// statement through the Tx; read a cursor to the end and close it before the next statement.
//
// Thread-safe. Store operations of every later package are methods of DB or functions taking an
// Executor.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <span>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "db/core/changes.h"
#include "db/core/elision_state.h"
#include "db/core/sql.h"

namespace kiv::db {

// "not found": most look-ups return it when no row matches; test with Is(err, ErrNotFound).
inline const ErrorKind ErrNotFound{"not found"};

class Tx;
class Pool;

// One entry of the ordered migration list.
struct Migration {
  std::string name;  // stable identity; unique in the list, never empty
  std::string sql;   // applied first; may hold several statements; may be empty
  // Code run after the script inside the same transaction; issues all statements through tx.
  std::function<Status(const Context& ctx, Tx& tx)> run;
  bool noFK = false;  // foreign keys are off on the connection while this is applied
};

// SHA-256 over sql, then "\0run" when a step is present; 64 lower-case hex digits.
std::string Fingerprint(const Migration& m);

// This build's list of migrations, in order.
const std::vector<Migration>& Migrations();

// What the built-in model catalogue knows of a model, when a model row lacks it.
struct CatalogFact {
  int64_t usable_context = 0;
  double cache_price_ratio = 0;
  bool found = false;
};

class DB {
 public:
  // Opens (creating the file 0600 and missing directories 0700) and migrates to this build's
  // schema. A failed migration closes the handle and returns the runner's error unchanged.
  static Result<std::unique_ptr<DB>> Open(const std::string& path);
  // Open with another migration list (tests).
  static Result<std::unique_ptr<DB>> OpenWithMigrations(const std::string& path,
                                                        std::span<const Migration> migrations);
  // Opens an existing file for reading only: nothing is created, migrated or hooked, and SQLite's
  // query-only mode refuses every write.
  static Result<std::unique_ptr<DB>> OpenReadOnly(const std::string& path);

  ~DB();
  DB(const DB&) = delete;
  DB& operator=(const DB&) = delete;

  Status Close();

  // The handle as an executor: each call takes the connection for its length.
  Executor& conn();

  // Convenience forwards to conn().
  template <class... A>
  Result<ExecResult> Exec(const Context& ctx, std::string_view sql, const A&... a) {
    return conn().Exec(ctx, sql, a...);
  }
  template <class... A>
  Row QueryRow(const Context& ctx, std::string_view sql, const A&... a) {
    return conn().QueryRow(ctx, sql, a...);
  }
  template <class... A>
  Result<Rows> Query(const Context& ctx, std::string_view sql, const A&... a) {
    return conn().Query(ctx, sql, a...);
  }

  // Begins a transaction that holds the connection until Commit or Rollback (or destruction,
  // which rolls back). Immediate takes the write lock at once (for read-then-write updates).
  enum class TxMode { kDeferred, kImmediate };
  Result<std::unique_ptr<Tx>> Begin(const Context& ctx, TxMode mode = TxMode::kDeferred);

  // Runs fn in a transaction: commits when it succeeds, rolls back on every other path.
  Status WithTx(const Context& ctx, TxMode mode, const std::function<Status(Tx&)>& fn);

  // A new feed of committed table changes. On a read-only handle it never wakes.
  std::shared_ptr<ChangeFeed> SubscribeChanges();

  // For memos of what is derived from stored rows: MarkChanges says where the record of row
  // changes stands; RowsChanged later says whether rows of table with a rowid at most upto may
  // differ from when the mark was taken (a commit through this handle changed one, another
  // connection committed to the file, or the mark is not this handle's). RowsChanged may not be
  // called inside a transaction of this handle; MarkChanges reads through `in` when given (a
  // transaction of this handle).
  Result<ChangeMark> MarkChanges(const Context& ctx, Executor* in = nullptr);
  Result<bool> RowsChanged(const Context& ctx, const ChangeMark& mark, std::string_view table, int64_t upto);

  // A consistent copy of the whole database at dest (VACUUM INTO).
  Status Backup(const Context& ctx, const std::string& dest);
  // Names of all tables except sqlite_%, sorted.
  Result<std::vector<std::string>> Tables(const Context& ctx);
  // Deletes a migration's ledger row so the next open applies it again.
  Status DropMigrationLedgerRow(const Context& ctx, const std::string& name);

  bool read_only() const { return changes_ == nullptr; }
  const std::string& path() const { return path_; }

  // ---- state owned by later parts of the store, kept here so it lives as long as the handle ----
  std::mutex elideMu;
  std::map<int64_t, ElideNoopMemo> elideNoop;              // guarded by elideMu
  std::map<int64_t, ElideRentClock> elideRentClock;        // guarded by elideMu
  std::map<int64_t, std::vector<ElideCostEntry>> elideCostPending;  // guarded by elideMu
  std::set<int64_t> elideNoticePending;                    // guarded by elideMu
  std::map<int64_t, ElideBytesMemo> elideBytes;            // guarded by elideMu
  mutable std::shared_mutex keepWholeMu;
  std::set<std::string> keepWhole;  // guarded by keepWholeMu
  mutable std::shared_mutex keepArgsMu;
  std::set<std::string> keepArgs;   // guarded by keepArgsMu
  // Set by the server right after opening, from the built-in model catalogue; absent elsewhere.
  std::function<CatalogFact(std::string_view provider, std::string_view model)> CatalogFacts;

 private:
  DB(std::string path, std::shared_ptr<Pool> pool, std::shared_ptr<ChangeWatch> changes);
  Status Migrate(const Context& ctx, std::span<const Migration> migrations);

  std::string path_;
  std::shared_ptr<Pool> pool_;  // shared with the leases it lends
  std::unique_ptr<Executor> exec_;        // forwards each call to pool_
  std::shared_ptr<ChangeWatch> changes_;  // none on a read-only handle
};

// An open transaction: every statement of it runs through this object. Rolled back when
// destroyed unfinished.
class Tx final : public Executor {
 public:
  ~Tx() override;
  Result<ExecResult> ExecArgs(const Context& ctx, std::string_view sql,
                              std::span<const Arg> args) override;
  Row QueryRowArgs(const Context& ctx, std::string_view sql, std::span<const Arg> args) override;
  Result<Rows> QueryArgs(const Context& ctx, std::string_view sql, std::span<const Arg> args) override;

  Status Commit();
  // Safe to call more than once and after Commit (then it does nothing).
  Status Rollback();
  bool done() const { return done_; }

 private:
  friend class DB;
  explicit Tx(std::unique_ptr<ConnLease> lease);
  std::unique_ptr<ConnLease> lease_;
  bool done_ = false;
};

}  // namespace kiv::db
