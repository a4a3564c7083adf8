// One SQLite connection with its prepared-statement cache, and the single-connection pool that
// lends it out. Internal to the store.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "db/core/changes.h"
#include "db/core/sql.h"

namespace kiv::db {

// An error from SQLite, with its codes as payload.
Error SqliteErr(sqlite3* db, int rc);

class Conn {
 public:
  // Opens path with the given flags and runs each setting statement in order.
  static Result<std::unique_ptr<Conn>> Open(const std::string& path, int flags,
                                            const std::vector<std::string>& settings,
                                            std::shared_ptr<ChangeWatch> watch);
  ~Conn();
  Conn(const Conn&) = delete;
  // Finalizes the cached statements and closes the file, returning SQLite's answer. A connection
  // that cannot close now (a statement still open) is closed as soon as it can be.
  Status Close();
  Conn& operator=(const Conn&) = delete;

  Result<ExecResult> Exec(const Context& ctx, std::string_view sql, std::span<const Arg> args);
  Row QueryRow(const Context& ctx, std::string_view sql, std::span<const Arg> args);
  // The cursor keeps `lease` (may be null when a transaction holds the connection).
  Result<Rows> Query(const Context& ctx, std::string_view sql, std::span<const Arg> args,
                     std::unique_ptr<ConnLease> lease);

  sqlite3* raw() const { return db_; }

 private:
  friend class Rows;
  struct CacheEntry {
    sqlite3_stmt* stmt = nullptr;
    bool in_use = false;
  };
  struct Stmt {
    sqlite3_stmt* stmt = nullptr;
    CacheEntry* cached = nullptr;  // its cache entry, which stays where it is until Close
  };
  explicit Conn(sqlite3* db, std::shared_ptr<ChangeWatch> watch) : db_(db), watch_(std::move(watch)) {}
  // Prepares the first statement of sql; *tail is set to the rest. A single-statement text is
  // served from the cache unless its cached statement is in use by an open cursor.
  Result<Stmt> Prepare(std::string_view sql, std::string_view* tail);
  void Release(Stmt s);
  Status Bind(sqlite3_stmt* stmt, std::span<const Arg> args, size_t* consumed);
  Error StepError(const Context& ctx, int rc);

  sqlite3* db_;
  std::shared_ptr<ChangeWatch> watch_;  // the hooks' target; lives as long as the connection
  // Looked up by the statement's text as given, without a copy of it.
  struct TextHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  std::unordered_map<std::string, CacheEntry, TextHash, std::equal_to<>> cache_;  // used only by the lease holder
};

// Owned through shared pointers: a lease keeps its pool alive, so a pool is never freed under a
// statement or transaction that still runs, whatever its handle does meanwhile.
class Pool : public std::enable_shared_from_this<Pool> {
 public:
  using Opener = std::function<Result<std::unique_ptr<Conn>>()>;
  static std::shared_ptr<Pool> Make(Opener open) { return std::shared_ptr<Pool>(new Pool(std::move(open))); }
  ~Pool();

  // Waits for the connection (making it on first use) until it is free or ctx ends.
  Result<std::unique_ptr<ConnLease>> Acquire(const Context& ctx);
  // Refuses new leases, waits up to `wait` for the one in use, then closes the connection and
  // returns what closing it gave. When the lease is still held after the wait, it says so and
  // the connection is closed when that lease ends.
  Status Close(std::chrono::milliseconds wait = std::chrono::seconds(10));

 private:
  friend class ConnLease;
  explicit Pool(Opener open) : open_(std::move(open)) {}
  void Release();

  Opener open_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool busy_ = false;            // guarded by mu_
  bool closed_ = false;          // guarded by mu_
  bool close_on_release_ = false;  // Close gave up waiting; the lease's end closes; guarded by mu_
  std::unique_ptr<Conn> conn_;   // made and used only by the lease holder; taken under mu_
};

// Exclusive use of the pool's connection until destroyed.
class ConnLease {
 public:
  ConnLease(std::shared_ptr<Pool> pool, Conn* conn) : pool_(std::move(pool)), conn_(conn) {}
  ~ConnLease() { pool_->Release(); }
  ConnLease(const ConnLease&) = delete;
  ConnLease& operator=(const ConnLease&) = delete;
  Conn& conn() const { return *conn_; }

 private:
  std::shared_ptr<Pool> pool_;
  Conn* conn_;
};

}  // namespace kiv::db
