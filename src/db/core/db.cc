#include "db/core/db.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>

#include <fmt/core.h>

#include "base/format.h"
#include "base/log.h"
#include "base/process.h"
#include "db/core/conn.h"

namespace kiv::db {

namespace {

// Built on first open, not while the process starts.
const std::vector<std::string>& readWriteSettings() {
  static const std::vector<std::string> settings = {
      "PRAGMA busy_timeout = 5000",
      "PRAGMA journal_mode = WAL",
      "PRAGMA foreign_keys = 1",
      "PRAGMA synchronous = NORMAL",
  };
  return settings;
}
const std::vector<std::string>& readOnlySettings() {
  static const std::vector<std::string> settings = {
      "PRAGMA busy_timeout = 5000",
      "PRAGMA query_only = 1",
  };
  return settings;
}

// SQLite here treats a name starting "file:" as a URI; the path is always a plain path.
std::string PlainPath(const std::string& path) {
  if (path.rfind("file:", 0) != 0) return path;
  std::string out = "./";
  out.append(path);
  return out;
}

Error ErrnoError(int err) { return Error(std::strerror(err)); }

// Creates dir and every missing parent with mode 0700; existing directories keep their mode.
Status MakeDirs(const std::string& dir) {
  std::string cur;
  size_t pos = 0;
  while (pos != std::string::npos) {
    size_t next = dir.find('/', pos + 1);
    cur = dir.substr(0, next);
    pos = next;
    if (cur.empty() || cur == "/") continue;
    struct stat st;
    if (::stat(cur.c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode)) return Fail(Errorf("mkdir {}: not a directory", cur));
      continue;
    }
    if (::mkdir(cur.c_str(), 0700) != 0 && errno != EEXIST) {
      return Fail(Errorf("mkdir {}: {}", cur, std::strerror(errno)));
    }
  }
  return Ok();
}

// The database holds secrets: a new file starts private. SQLite's -wal and -shm files take the
// main file's mode. An existing file keeps its mode; one that cannot be made here is left to
// SQLite, which then reports the failure.
void PrecreatePrivate(const std::string& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd >= 0) ::close(fd);
}

// The store holds provider keys and the bearer token: a directory others may write into (they
// could swap the file) or a file others may read or write, or that another user owns, is used
// still, but not without a word.
void WarnLooseStore(const std::string& path, const std::string& dir) {
  struct stat st;
  const std::string d = dir.empty() ? "." : dir;
  if (::stat(d.c_str(), &st) == 0 && (st.st_mode & 022) != 0) {
    // A directory shared on purpose (/tmp: sticky) or someone else's is not this user's to close:
    // the store moves instead.
    if ((st.st_mode & S_ISVTX) != 0 || st.st_uid != ::geteuid()) {
      DefaultLogger()->Warn(
          "the store's directory is shared with other users: keep the store in a directory of your own (-db)",
          {{"dir", d}, {"mode", fmt::format("{:04o}", st.st_mode & 07777)}});
    } else {
      DefaultLogger()->Warn("the store's directory is writable by other users: run chmod 700 on it",
                            {{"dir", d}, {"mode", fmt::format("{:04o}", st.st_mode & 07777)}});
    }
  }
  if (::stat(path.c_str(), &st) != 0) return;
  if (st.st_uid != ::geteuid()) {
    DefaultLogger()->Warn("the store belongs to another user: use a store of your own (-db)",
                          {{"path", path}, {"uid", static_cast<unsigned>(st.st_uid)}});
  }
  if ((st.st_mode & 066) != 0) {
    DefaultLogger()->Warn("the store is open to other users: run chmod 600 on it",
                          {{"path", path}, {"mode", fmt::format("{:04o}", st.st_mode & 07777)}});
  }
}

// Why what the path names cannot be a store, if it cannot: a directory, or a file that holds
// something other than an SQLite database. SQLite would take a file shorter than one page for an
// empty database and write a new store over it.
std::optional<std::string> NotAStore(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::nullopt;  // missing, or unreadable: the open below says why
  struct stat st;
  std::optional<std::string> why;
  if (::fstat(fd, &st) == 0) {
    if (S_ISDIR(st.st_mode)) {
      why = fmt::format("the store path {} is a directory: pass -db the path of the store's file (by default "
                        "$HOME/.kiv-agent/agent.db)",
                        path);
    } else if (S_ISREG(st.st_mode) && st.st_size > 0) {
      static constexpr char kMagic[] = "SQLite format 3";  // and its terminating zero: 16 bytes
      char head[sizeof kMagic] = {};
      const ssize_t n = ::pread(fd, head, sizeof head, 0);
      if (n != static_cast<ssize_t>(sizeof head) || std::memcmp(head, kMagic, sizeof head) != 0) {
        why = fmt::format(
            "{} is not a kiv-agent store: its {} bytes are not an SQLite database; pass -db the store's path, or "
            "move the file away to start a new store there",
            path, static_cast<int64_t>(st.st_size));
      }
    }
  }
  ::close(fd);
  return why;
}

// Why what is named cannot be written, when access failed with err for that reason.
std::optional<std::string> WriteRefusal(const std::string& what, int err) {
  if (err == EROFS) {
    return fmt::format(
        "{} is on a read-only file system: remount it read-write, or copy the store to a writable place and pass -db "
        "with the copy's path",
        what);
  }
  if (err == EACCES || err == EPERM) {
    return fmt::format(
        "{} is not writable by this user ({}): give it write permission (chmod u+w), or copy the store to a "
        "writable place and pass -db with the copy's path",
        what, process::ErrnoText(err));
  }
  return std::nullopt;
}

// Why the store file cannot be written, if it cannot. SQLite would open such a file read-only
// without a word and fail at the first write, or say only "unable to open database file": neither
// names the file or the cause.
std::optional<std::string> StoreNotWritable(const std::string& path) {
  if (::faccessat(AT_FDCWD, path.c_str(), W_OK, AT_EACCESS) == 0) return std::nullopt;
  return WriteRefusal("the store " + path, errno);
}

// Why the directory the store's journal is made in cannot be written, if it cannot.
std::optional<std::string> StoreDirNotWritable(const std::string& path) {
  std::string dir = std::filesystem::path(path).parent_path().string();
  if (dir.empty()) dir = ".";
  if (::faccessat(AT_FDCWD, dir.c_str(), W_OK | X_OK, AT_EACCESS) == 0) return std::nullopt;
  return WriteRefusal("the directory " + dir + " of the store " + path, errno);
}

// The handle as an executor: each call holds the connection for its length.
class PoolExecutor final : public Executor {
 public:
  explicit PoolExecutor(Pool* pool) : pool_(pool) {}
  Result<ExecResult> ExecArgs(const Context& ctx, std::string_view sql, std::span<const Arg> args) override {
    auto lease = pool_->Acquire(ctx);
    if (!lease) return Fail(lease.error());
    return (*lease)->conn().Exec(ctx, sql, args);
  }
  Row QueryRowArgs(const Context& ctx, std::string_view sql, std::span<const Arg> args) override {
    auto lease = pool_->Acquire(ctx);
    if (!lease) return Row(lease.error());
    return (*lease)->conn().QueryRow(ctx, sql, args);
  }
  Result<Rows> QueryArgs(const Context& ctx, std::string_view sql, std::span<const Arg> args) override {
    auto lease = pool_->Acquire(ctx);
    if (!lease) return Fail(lease.error());
    Conn& c = (*lease)->conn();
    return c.Query(ctx, sql, args, std::move(*lease));
  }

 private:
  Pool* pool_;
};

}  // namespace

Result<std::unique_ptr<DB>> DB::Open(const std::string& path) {
  return OpenWithMigrations(path, Migrations());
}

Result<std::unique_ptr<DB>> DB::OpenWithMigrations(const std::string& path,
                                                   std::span<const Migration> migrations) {
  std::string dir = std::filesystem::path(path).parent_path().string();
  // A bare file name has no directory part to create.
  if (!dir.empty() && dir != ".") {
    if (auto st = MakeDirs(dir); !st) return Fail(Wrap("create db dir", st.error()));
  }
  if (auto why = NotAStore(path)) return Fail(std::move(*why));
  PrecreatePrivate(path);
  if (auto why = StoreNotWritable(path)) return Fail(std::move(*why));
  WarnLooseStore(path, dir);
  auto watch = std::make_shared<ChangeWatch>();
  std::string plain = PlainPath(path);
  auto pool = Pool::Make([plain, watch]() {
    return Conn::Open(plain, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, readWriteSettings(), watch);
  });
  std::unique_ptr<DB> db(new DB(path, std::move(pool), watch));
  if (auto st = db->Migrate(Context::Background(), migrations); !st) {
    (void)db->Close();
    // The file could not be made there, or its journal cannot be.
    if (auto why = StoreDirNotWritable(path)) return Fail(WrapText(*why, st.error()));
    return Fail(st.error());
  }
  return db;
}

Result<std::unique_ptr<DB>> DB::OpenReadOnly(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    return Fail(WrapText(fmt::format("open {} read-only: stat {}: {}", path, path, std::strerror(errno)),
                         ErrnoError(errno)));
  }
  std::string plain = PlainPath(path);
  auto pool = Pool::Make([plain]() {
    return Conn::Open(plain, SQLITE_OPEN_READWRITE, readOnlySettings(), nullptr);
  });
  return std::unique_ptr<DB>(new DB(path, std::move(pool), nullptr));
}

DB::DB(std::string path, std::shared_ptr<Pool> pool, std::shared_ptr<ChangeWatch> changes)
    : path_(std::move(path)),
      pool_(std::move(pool)),
      exec_(std::make_unique<PoolExecutor>(pool_.get())),
      changes_(std::move(changes)) {}

DB::~DB() { (void)Close(); }

Status DB::Close() { return pool_->Close(); }

Executor& DB::conn() { return *exec_; }

Result<std::unique_ptr<Tx>> DB::Begin(const Context& ctx, TxMode mode) {
  auto lease = pool_->Acquire(ctx);
  if (!lease) return Fail(lease.error());
  auto r = (*lease)->conn().Exec(ctx, mode == TxMode::kImmediate ? "BEGIN IMMEDIATE" : "BEGIN", {});
  if (!r) return Fail(r.error());
  return std::unique_ptr<Tx>(new Tx(std::move(*lease)));
}

Status DB::WithTx(const Context& ctx, TxMode mode, const std::function<Status(Tx&)>& fn) {
  auto tx = Begin(ctx, mode);
  if (!tx) return Fail(tx.error());
  if (auto st = fn(**tx); !st) {
    (void)(*tx)->Rollback();
    return st;
  }
  return (*tx)->Commit();
}

std::shared_ptr<ChangeFeed> DB::SubscribeChanges() {
  auto feed = std::make_shared<ChangeFeed>(changes_);
  if (changes_) changes_->Subscribe(feed);
  return feed;
}

Result<ChangeMark> DB::MarkChanges(const Context& ctx, Executor* in) {
  ChangeMark m;
  if (!changes_) return m;
  m.watch = changes_->id();
  m.seq = changes_->Seq();
  Executor& ex = in != nullptr ? *in : conn();
  if (auto st = ex.QueryRow(ctx, "PRAGMA data_version").Scan({&m.data_version}); !st) return Fail(st.error());
  return m;
}

Result<bool> DB::RowsChanged(const Context& ctx, const ChangeMark& mark, std::string_view table, int64_t upto) {
  if (!changes_ || mark.watch != changes_->id()) return true;
  if (changes_->RowsChangedSince(mark.seq, table, upto)) return true;
  int64_t version = 0;
  if (auto st = QueryRow(ctx, "PRAGMA data_version").Scan({&version}); !st) return Fail(st.error());
  return version != mark.data_version;
}

Status DB::Backup(const Context& ctx, const std::string& dest) {
  auto fail = [&](const Error& cause) {
    return Fail(WrapText(fmt::format("backup to {}: {}", dest, cause.message()), cause));
  };
  // The copy holds every secret of the store: it is made private (0600) before SQLite writes to
  // it, never left to the umask. SQLite writes into an existing file only when it is empty.
  int fd = ::open(dest.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    const int err = errno;
    if (err == EEXIST) return fail(Error("the destination already exists; choose a new path"));
    return fail(WrapText(std::strerror(err), ErrnoError(err)));
  }
  if (::fchmod(fd, 0600) != 0) {
    const int err = errno;
    ::close(fd);
    ::unlink(dest.c_str());
    return fail(WrapText(fmt::format("make private: {}", std::strerror(err)), ErrnoError(err)));
  }
  ::close(fd);
  // VACUUM INTO takes its target as an expression; a bound parameter keeps the path inert.
  if (auto r = Exec(ctx, "VACUUM INTO ?", dest); !r) {
    ::unlink(dest.c_str());
    return fail(r.error());
  }
  return Ok();
}

Result<std::vector<std::string>> DB::Tables(const Context& ctx) {
  auto rows = Query(ctx, "SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%' ORDER BY name");
  if (!rows) return Fail(Wrap("list tables", rows.error()));
  std::vector<std::string> out;
  while (rows->Next()) {
    std::string name;
    if (auto st = rows->Scan({&name}); !st) return Fail(Wrap("list tables", st.error()));
    out.push_back(std::move(name));
  }
  if (auto st = rows->Err(); !st) return Fail(st.error());
  return out;
}

Status DB::DropMigrationLedgerRow(const Context& ctx, const std::string& name) {
  if (auto r = Exec(ctx, "DELETE FROM schema_migrations WHERE name = ?", name); !r) {
    return Fail(WrapText(fmt::format("drop migration ledger row {}: {}", Quote(name), r.error().message()),
                         r.error()));
  }
  return Ok();
}

// ---- transactions ----

Tx::Tx(std::unique_ptr<ConnLease> lease) : lease_(std::move(lease)) {}

Tx::~Tx() { (void)Rollback(); }

static Error TxDone() { return Error("sql: transaction has already been committed or rolled back"); }

Result<ExecResult> Tx::ExecArgs(const Context& ctx, std::string_view sql, std::span<const Arg> args) {
  if (done_) return Fail(TxDone());
  return lease_->conn().Exec(ctx, sql, args);
}

Row Tx::QueryRowArgs(const Context& ctx, std::string_view sql, std::span<const Arg> args) {
  if (done_) return Row(TxDone());
  return lease_->conn().QueryRow(ctx, sql, args);
}

Result<Rows> Tx::QueryArgs(const Context& ctx, std::string_view sql, std::span<const Arg> args) {
  if (done_) return Fail(TxDone());
  return lease_->conn().Query(ctx, sql, args, nullptr);
}

Status Tx::Commit() {
  if (done_) return Fail(TxDone());
  auto r = lease_->conn().Exec(Context::Background(), "COMMIT", {});
  if (!r) {
    // A failed COMMIT may leave the transaction open (busy): end it so the connection is clean.
    if (sqlite3_get_autocommit(lease_->conn().raw()) == 0) {
      (void)lease_->conn().Exec(Context::Background(), "ROLLBACK", {});
    }
  }
  done_ = true;
  lease_.reset();
  if (!r) return Fail(r.error());
  return Ok();
}

Status Tx::Rollback() {
  if (done_) return Ok();
  Status out = Ok();
  // SQLite may have rolled back already (some errors end the transaction by themselves).
  if (sqlite3_get_autocommit(lease_->conn().raw()) == 0) {
    auto r = lease_->conn().Exec(Context::Background(), "ROLLBACK", {});
    if (!r) out = Fail(r.error());
  }
  done_ = true;
  lease_.reset();
  return out;
}

}  // namespace kiv::db
