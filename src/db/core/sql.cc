/*
 * Runs SQL on a SQLite connection and moves values between C++ and the database. A lease from the
 * pool gives one holder at a time the single connection; the connection prepares or reuses a
 * statement, binds the arguments, steps it and releases it. Rows are copied into cells, which are
 * converted to the caller's types only when scanned. A cursor keeps its statement, and its lease
 * if it has one, until it is closed or runs out of rows, so an open cursor can hold up other users
 * of the pool.
 */
#include <sqlite3.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <thread>

#include <fmt/core.h>

#include "base/format.h"
#include "db/core/conn.h"

namespace kiv::db {

// Needs the extended code, because the primary code is the same for every kind of constraint. A
// NOT NULL or foreign key failure answers false.
bool IsUniqueViolation(const Error& err) {
  const SqliteError* e = As<SqliteError>(err);
  return e != nullptr &&
         (e->extended_code == SQLITE_CONSTRAINT_UNIQUE || e->extended_code == SQLITE_CONSTRAINT_PRIMARYKEY);
}

// Call it right after the failure, since it reads the connection's latest error. The payload holds
// the primary and the extended code: a unique violation, 2067, gives 19 and 2067. Without a
// connection only rc is used.
Error SqliteErr(sqlite3* db, int rc) {
  int ext = db ? sqlite3_extended_errcode(db) : rc;
  const char* msg = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  // sqlite3_errmsg may describe an older failure when rc came from elsewhere.
  if ((ext & 0xff) != (rc & 0xff)) {
    ext = rc;
    msg = sqlite3_errstr(rc);
  }
  return Error(msg ? msg : "sqlite error").WithPayload(SqliteError{rc & 0xff, ext});
}

// ---- scanning ----

namespace {

// The stored type as SQLite names it.
const char* CellTypeName(const Cell& c) {
  switch (c.index()) {
    case 0: return "NULL";
    case 1: return "integer";
    case 2: return "real";
    case 3: return "text";
    default: return "blob";
  }
}

// What a cell holds, for an error text: its type and, when short, its value.
std::string Stored(const Cell& c) {
  std::string value;
  if (auto i = std::get_if<int64_t>(&c)) value = std::to_string(*i);
  if (auto d = std::get_if<double>(&c)) value = FloatGeneral(*d);
  if (auto t = std::get_if<std::string>(&c); t && t->size() <= 64) value = Quote(*t);
  if (auto b = std::get_if<Blob>(&c); b && b->size() <= 64) value = Quote(std::string(b->begin(), b->end()));
  if (value.empty()) return fmt::format("the stored {}", CellTypeName(c));
  return fmt::format("the stored {} {}", CellTypeName(c), value);
}

Error ScanError(int index, std::string_view column, const std::string& why) {
  return Error(fmt::format("read column {} (index {}): {}", Quote(column), index, why));
}

Error NotA(const Cell& c, const char* wanted) {
  return Error(fmt::format("{} cannot be read as {}", Stored(c), wanted));
}

// Converts only without loss: 3.0 reads as 3, while 3.5 and NULL are refused. The target text
// serves the error message alone.
Result<int64_t> CellInt(const Cell& c, const char* target) {
  if (auto p = std::get_if<int64_t>(&c)) return *p;
  std::string text;
  if (auto d = std::get_if<double>(&c)) {
    // The limit lies just under 2^63, about 9.22e18, so the cast cannot overflow. NaN fails the
    // first test and infinity the second.
    if (std::floor(*d) == *d && std::abs(*d) < 9.2e18) return static_cast<int64_t>(*d);
    return Fail(NotA(c, target));
  } else if (auto s = std::get_if<std::string>(&c)) {
    text = *s;
  } else if (auto b = std::get_if<Blob>(&c)) {
    text.assign(b->begin(), b->end());
  } else {
    return Fail(NotA(c, target));
  }
  int64_t v = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // The whole text must be a number: "42" passes, while "42x", "+42", " 42" and the empty text are
  // refused.
  if (ec != std::errc() || ptr != text.data() + text.size()) return Fail(NotA(c, target));
  return v;
}

// Integers beyond 2^53 may be rounded to the nearest double.
Result<double> CellFloat(const Cell& c) {
  if (auto p = std::get_if<double>(&c)) return *p;
  if (auto p = std::get_if<int64_t>(&c)) return static_cast<double>(*p);
  std::string text;
  if (auto s = std::get_if<std::string>(&c)) {
    text = *s;
  } else if (auto b = std::get_if<Blob>(&c)) {
    text.assign(b->begin(), b->end());
  } else {
    return Fail(NotA(c, "a real number"));
  }
  // strtod sets errno only on failure, so an old value must be cleared first. It skips leading
  // spaces but not trailing ones: " 1.5" is read and "1.5 " is refused by the end check, as is
  // text with a NUL byte inside.
  errno = 0;
  char* end = nullptr;
  double v = std::strtod(text.c_str(), &end);
  if (text.empty() || end != text.c_str() + text.size() || errno == ERANGE) return Fail(NotA(c, "a real number"));
  return v;
}

// Strict on purpose of the type: the integers 0 and 1 and the exact spellings below pass, while 2,
// "yes", a real, a blob and NULL are errors.
Result<bool> CellBool(const Cell& c) {
  if (auto p = std::get_if<int64_t>(&c)) {
    if (*p == 0 || *p == 1) return *p == 1;
    return Fail(NotA(c, "a boolean (0 or 1)"));
  }
  if (auto s = std::get_if<std::string>(&c)) {
    static const char* kTrue[] = {"1", "t", "T", "true", "TRUE", "True"};
    static const char* kFalse[] = {"0", "f", "F", "false", "FALSE", "False"};
    for (const char* t : kTrue) if (*s == t) return true;
    for (const char* f : kFalse) if (*s == f) return false;
  }
  return Fail(NotA(c, "a boolean (0 or 1)"));
}

// Any stored type but NULL has a text form. A blob's bytes are taken as they are, without a UTF-8
// check.
Result<std::string> CellText(const Cell& c) {
  if (auto s = std::get_if<std::string>(&c)) return *s;
  if (auto b = std::get_if<Blob>(&c)) return std::string(b->begin(), b->end());
  if (auto i = std::get_if<int64_t>(&c)) return std::to_string(*i);
  if (auto d = std::get_if<double>(&c)) return FloatGeneral(*d);
  return Fail(NotA(c, "text"));
}

// On failure the destination keeps its old value and the error names the column.
template <class T, class F>
Status Put(T* dst, F&& convert, int index, std::string_view column) {
  auto v = convert();
  if (!v) return Fail(ScanError(index, column, v.error().message()));
  *dst = static_cast<T>(*v);
  return Ok();
}

// NULL empties the optional before convert is called, which matters because the Cell functions
// refuse NULL.
template <class T, class F>
Status PutOpt(std::optional<T>* dst, const Cell& c, F&& convert, int index, std::string_view column) {
  if (std::holds_alternative<std::monostate>(c)) {
    dst->reset();
    return Ok();
  }
  auto v = convert();
  if (!v) return Fail(ScanError(index, column, v.error().message()));
  *dst = static_cast<T>(*v);
  return Ok();
}

}  // namespace

// The destination's pointer type selects the conversion, and a null pointer skips the column. NULL
// is an error for plain destinations other than Blob; a column that may be NULL needs an optional.
Status ConvertCell(const Cell& c, const ScanDest& dest, int index, std::string_view column) {
  return std::visit(
      [&](auto dst) -> Status {
        using P = std::decay_t<decltype(dst)>;
        if constexpr (std::is_same_v<P, std::nullptr_t>) {
          return Ok();
        } else if constexpr (std::is_same_v<P, int64_t*>) {
          return Put(dst, [&] { return CellInt(c, "an integer"); }, index, column);
        } else if constexpr (std::is_same_v<P, int*>) {
          auto v = CellInt(c, "a 32-bit integer");
          // Checked before Put narrows the value: 3000000000 fits int64_t but would be changed by
          // the cast to int.
          if (v && (*v < INT32_MIN || *v > INT32_MAX)) {
            return Fail(ScanError(index, column, NotA(c, "a 32-bit integer").message()));
          }
          return Put(dst, [&] { return v; }, index, column);
        } else if constexpr (std::is_same_v<P, bool*>) {
          return Put(dst, [&] { return CellBool(c); }, index, column);
        } else if constexpr (std::is_same_v<P, double*>) {
          return Put(dst, [&] { return CellFloat(c); }, index, column);
        } else if constexpr (std::is_same_v<P, std::string*>) {
          return Put(dst, [&] { return CellText(c); }, index, column);
        } else if constexpr (std::is_same_v<P, Blob*>) {
          // A NULL and an empty blob look the same to the caller here.
          if (std::holds_alternative<std::monostate>(c)) {
            dst->clear();
            return Ok();
          }
          auto t = CellText(c);
          if (!t) return Fail(ScanError(index, column, t.error().message()));
          dst->assign(t->begin(), t->end());
          return Ok();
        } else if constexpr (std::is_same_v<P, std::optional<int64_t>*>) {
          return PutOpt(dst, c, [&] { return CellInt(c, "an integer"); }, index, column);
        } else if constexpr (std::is_same_v<P, std::optional<int>*>) {
          return PutOpt(dst, c, [&] { return CellInt(c, "a 32-bit integer"); }, index, column);
        } else if constexpr (std::is_same_v<P, std::optional<bool>*>) {
          return PutOpt(dst, c, [&] { return CellBool(c); }, index, column);
        } else if constexpr (std::is_same_v<P, std::optional<double>*>) {
          return PutOpt(dst, c, [&] { return CellFloat(c); }, index, column);
        } else {
          // A pointer type added to ScanDest without a branch above stops the build here.
          static_assert(std::is_same_v<P, std::optional<std::string>*>);
          return PutOpt(dst, c, [&] { return CellText(c); }, index, column);
        }
      },
      dest);
}

static Status ScanCells(const std::vector<std::string>& columns, const std::vector<Cell>& cells,
                        std::span<const ScanDest> dests) {
  // Guards the indexing below. When a later column fails to convert, the destinations before it
  // have already been written.
  if (dests.size() != cells.size()) {
    return Fail(Errorf("read row: {} columns but {} destinations", cells.size(), dests.size()));
  }
  int i = 0;
  for (const ScanDest& d : dests) {
    if (auto st = ConvertCell(cells[i], d, i, columns[i]); !st) return st;
    ++i;
  }
  return Ok();
}

Status Row::Scan(std::initializer_list<ScanDest> dests) {
  // QueryRow puts its failures into the row, so they surface here, ErrNoRows included.
  if (err_) return Fail(*err_);
  return ScanCells(columns_, cells_, std::span<const ScanDest>(dests.begin(), dests.size()));
}

// ---- statements ----

namespace {

// The type is asked first, since reading a value in another form may convert it. The byte count is
// taken after the value's pointer, and using it keeps NUL bytes inside text.
Cell ReadCell(sqlite3_stmt* st, int i) {
  switch (sqlite3_column_type(st, i)) {
    case SQLITE_INTEGER: return Cell(static_cast<int64_t>(sqlite3_column_int64(st, i)));
    case SQLITE_FLOAT: return Cell(sqlite3_column_double(st, i));
    case SQLITE_TEXT: {
      const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(st, i));
      return Cell(std::string(p ? p : "", sqlite3_column_bytes(st, i)));
    }
    case SQLITE_BLOB: {
      const auto* p = static_cast<const unsigned char*>(sqlite3_column_blob(st, i));
      int n = sqlite3_column_bytes(st, i);
      return Cell(Blob(p, p + n));
    }
    default: return Cell();
  }
}

// The names are copied because SQLite's own strings do not outlive the statement.
std::vector<std::string> ColumnNames(sqlite3_stmt* st) {
  int n = sqlite3_column_count(st);
  std::vector<std::string> out;
  out.reserve(n);
  for (int i = 0; i < n; ++i) {
    const char* name = sqlite3_column_name(st, i);
    out.emplace_back(name ? name : "");
  }
  return out;
}

// Tells whether anything is left to prepare, so a trailing "; " does not count as a second
// statement. A comment is not blank; SQLite prepares it to a null statement.
bool Blank(std::string_view s) {
  for (char c : s) {
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r' && c != ';' && c != '\f' && c != '\v') return false;
  }
  return true;
}

// Interrupts the connection's running statement when ctx ends.
Context::Registration InterruptOnDone(const Context& ctx, sqlite3* db) {
  // The interrupt hits whatever runs on the connection, so the registration must end before
  // another caller can use it.
  return ctx.AfterFunc([db] { sqlite3_interrupt(db); });
}

}  // namespace

Result<std::unique_ptr<Conn>> Conn::Open(const std::string& path, int flags,
                                         const std::vector<std::string>& settings,
                                         std::shared_ptr<ChangeWatch> watch) {
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    // A failed open can still return a handle, which holds the message and has to be closed after
    // it is read.
    Error e = SqliteErr(db, rc);
    sqlite3_close_v2(db);
    return Fail(e);
  }
  sqlite3_extended_result_codes(db, 1);
  // From here the object owns the handle, so the early returns below close it.
  std::unique_ptr<Conn> c(new Conn(db, watch));
  for (const std::string& s : settings) {
    // Switching a new file to WAL takes a lock that SQLite does not wait for through the busy
    // handler, so connections racing to open a fresh file retry here within the same budget.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(5000);
    for (;;) {
      auto r = c->Exec(Context::Background(), s, {});
      if (r) break;
      const SqliteError* e = As<SqliteError>(r.error());
      // Only a busy error is retried. The time budget is counted anew for each setting.
      if (e == nullptr || e->code != SQLITE_BUSY || std::chrono::steady_clock::now() >= deadline) {
        return Fail(r.error());
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  // Attached last, so a connection whose settings failed is never watched.
  if (watch) watch->Attach(db);
  return c;
}

Conn::~Conn() {
  if (db_) (void)Close();
}

Status Conn::Close() {
  // sqlite3_close refuses while statements exist, so the cached ones go first. None of them may
  // still belong to an open cursor, which would later release a finalized statement.
  for (auto& [sql, e] : cache_) sqlite3_finalize(e.stmt);
  cache_.clear();
  sqlite3* db = db_;
  db_ = nullptr;
  const int rc = sqlite3_close(db);
  if (rc == SQLITE_OK) return Ok();
  Error err = SqliteErr(db, rc);
  // Still in use by a statement outside the cache: SQLite frees it when that one is finalized.
  sqlite3_close_v2(db);
  return Fail(err);
}

// The cache is keyed by the exact text. If the cached statement is in use, as when a query is
// repeated inside its own loop, the caller gets a separate one that Release finalizes. A null
// statement means the text held only a comment.
Result<Conn::Stmt> Conn::Prepare(std::string_view sql, std::string_view* tail) {
  const auto found = cache_.find(sql);
  if (found != cache_.end() && !found->second.in_use) {
    found->second.in_use = true;
    *tail = {};
    return Stmt{found->second.stmt, &found->second};
  }
  sqlite3_stmt* st = nullptr;
  const char* rest = nullptr;
  int rc = sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT,
                              &st, &rest);
  if (rc != SQLITE_OK) return Fail(SqliteErr(db_, rc));
  *tail = std::string_view(rest, sql.data() + sql.size() - rest);
  bool single = Blank(*tail);
  // Only text that is a single statement is cached. For "a; b" the first call caches nothing, and
  // Exec's second call caches " b". The entry's address is handed out, so it must stay put while
  // the statement is in use.
  if (single && st != nullptr && found == cache_.end()) {
    auto [it, added] = cache_.emplace(std::string(sql), CacheEntry{st, true});
    *tail = {};
    return Stmt{st, &it->second};
  }
  if (single) *tail = {};
  return Stmt{st, nullptr};
}

void Conn::Release(Stmt s) {
  if (s.stmt == nullptr) return;
  if (s.cached == nullptr) {
    sqlite3_finalize(s.stmt);
    return;
  }
  // Without the reset the statement could keep its read lock. Resetting leaves bindings in place,
  // so they are cleared too, or a cached statement would keep pointers to a caller's text.
  sqlite3_reset(s.stmt);
  sqlite3_clear_bindings(s.stmt);
  s.cached->in_use = false;
}

// The position in args carries over from one statement to the next: for two statements with 2 and
// 1 parameters, the first takes args[0] and args[1], the second args[2].
Status Conn::Bind(sqlite3_stmt* st, std::span<const Arg> args, size_t* consumed) {
  int n = sqlite3_bind_parameter_count(st);
  if (*consumed + n > args.size()) {
    return Fail(Errorf("statement takes {} arguments, {} given", *consumed + n, args.size()));
  }
  for (int i = 1; i <= n; ++i) {
    const Arg& a = args[(*consumed)++];
    int rc = std::visit(
        [&](const auto& v) -> int {
          using T = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<T, std::monostate>) {
            return sqlite3_bind_null(st, i);
          } else if constexpr (std::is_same_v<T, int64_t>) {
            return sqlite3_bind_int64(st, i, v);
          } else if constexpr (std::is_same_v<T, double>) {
            return sqlite3_bind_double(st, i, v);
          } else if constexpr (std::is_same_v<T, std::string>) {
            return sqlite3_bind_text64(st, i, v.data(), v.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
          } else if constexpr (std::is_same_v<T, TextRef>) {
            // A TextRef is not copied, so its text must stay unchanged until the statement is
            // released, which for a cursor means until it closes. The other text and blob
            // arguments are copied by SQLite.
            return sqlite3_bind_text64(st, i, v.text.data(), v.text.size(), SQLITE_STATIC, SQLITE_UTF8);
          } else {
            return sqlite3_bind_blob64(st, i, v.data(), v.size(), SQLITE_TRANSIENT);
          }
        },
        a.value());
    if (rc != SQLITE_OK) return Fail(SqliteErr(db_, rc));
  }
  return Ok();
}

// An interrupt caused by the end of ctx is reported as the context's own error, so callers can
// tell cancellation from a database failure.
Error Conn::StepError(const Context& ctx, int rc) {
  if ((rc & 0xff) == SQLITE_INTERRUPT) {
    if (auto st = ctx.Err(); !st) return st.error();
  }
  return SqliteErr(db_, rc);
}

// Runs every statement in the text in turn. It opens no transaction itself, so outside one the
// statements before a failure keep their effect.
Result<ExecResult> Conn::Exec(const Context& ctx, std::string_view sql, std::span<const Arg> args) {
  if (auto st = ctx.Err(); !st) return Fail(st.error());
  auto reg = InterruptOnDone(ctx, db_);
  size_t consumed = 0;
  ExecResult res;
  std::string_view rest = sql;
  while (!Blank(rest)) {
    std::string_view tail;
    auto stmt = Prepare(rest, &tail);
    if (!stmt) return Fail(stmt.error());
    if (stmt->stmt == nullptr) {  // only a comment
      rest = tail;
      continue;
    }
    if (auto st = Bind(stmt->stmt, args, &consumed); !st) {
      Release(*stmt);
      return Fail(st.error());
    }
    int rc;
    while ((rc = sqlite3_step(stmt->stmt)) == SQLITE_ROW) {
    }
    if (rc != SQLITE_DONE) {
      Error e = StepError(ctx, rc);
      Release(*stmt);
      return Fail(e);
    }
    Release(*stmt);
    // Overwritten by each statement, so the caller sees the numbers as they stand after the last
    // one.
    res.rows_affected = sqlite3_changes64(db_);
    res.last_insert_id = sqlite3_last_insert_rowid(db_);
    rest = tail;
  }
  // How many parameters the text has is known only once all of it is prepared, so leftover
  // arguments are reported after the statements have run.
  if (consumed != args.size()) {
    return Fail(Errorf("statement takes {} arguments, {} given", consumed, args.size()));
  }
  return res;
}

// Steps once and returns the first row; further rows are not read. Failures travel inside the Row
// until Scan.
Row Conn::QueryRow(const Context& ctx, std::string_view sql, std::span<const Arg> args) {
  if (auto st = ctx.Err(); !st) return Row(st.error());
  auto reg = InterruptOnDone(ctx, db_);
  std::string_view tail;
  auto stmt = Prepare(sql, &tail);
  if (!stmt) return Row(stmt.error());
  if (stmt->stmt == nullptr) return Row(Error(ErrNoRows));
  size_t consumed = 0;
  if (auto st = Bind(stmt->stmt, args, &consumed); !st) {
    Release(*stmt);
    return Row(st.error());
  }
  if (consumed != args.size()) {
    Release(*stmt);
    return Row(Errorf("statement takes {} arguments, {} given", consumed, args.size()));
  }
  int rc = sqlite3_step(stmt->stmt);
  if (rc == SQLITE_ROW) {
    int n = sqlite3_column_count(stmt->stmt);
    std::vector<Cell> cells;
    cells.reserve(n);
    // The cells are copied before Release, because resetting the statement invalidates SQLite's
    // column memory.
    for (int i = 0; i < n; ++i) cells.push_back(ReadCell(stmt->stmt, i));
    Row row(ColumnNames(stmt->stmt), std::move(cells));
    Release(*stmt);
    return row;
  }
  Error e = rc == SQLITE_DONE ? Error(ErrNoRows) : StepError(ctx, rc);
  Release(*stmt);
  return Row(e);
}

// ---- cursors ----

struct Rows::Impl {
  std::unique_ptr<ConnLease> lease;  // null when a transaction holds the connection
  Conn* conn = nullptr;
  Conn::Stmt stmt;
  Context ctx = Context::Background();
  Context::Registration reg;
  std::vector<std::string> columns;
  std::vector<Cell> cells;
  std::optional<Error> err;
  bool closed = false;

  // The order matters: the interrupt is unregistered first so that it cannot hit a later
  // statement, and the lease goes last, since it lets another thread use the connection. Repeated
  // calls do nothing.
  void Close() {
    if (closed) return;
    closed = true;
    reg.reset();
    conn->Release(stmt);
    stmt = {};
    lease.reset();
  }
};

// Prepares and binds but does not step, so errors of the run itself appear only through Next and
// Err.
Result<Rows> Conn::Query(const Context& ctx, std::string_view sql, std::span<const Arg> args,
                         std::unique_ptr<ConnLease> lease) {
  if (auto st = ctx.Err(); !st) return Fail(st.error());
  std::string_view tail;
  auto stmt = Prepare(sql, &tail);
  if (!stmt) return Fail(stmt.error());
  size_t consumed = 0;
  if (stmt->stmt != nullptr) {
    if (auto st = Bind(stmt->stmt, args, &consumed); !st) {
      Release(*stmt);
      return Fail(st.error());
    }
  }
  if (consumed != args.size()) {
    Release(*stmt);
    return Fail(Errorf("statement takes {} arguments, {} given", consumed, args.size()));
  }
  auto impl = std::make_unique<Rows::Impl>();
  impl->lease = std::move(lease);
  impl->conn = this;
  impl->stmt = *stmt;
  impl->ctx = ctx;
  impl->reg = InterruptOnDone(ctx, db_);
  if (stmt->stmt != nullptr) impl->columns = ColumnNames(stmt->stmt);
  return Rows(std::move(impl));
}

Rows::Rows(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Rows::Rows(Rows&& o) noexcept = default;
Rows::~Rows() {
  if (impl_) impl_->Close();
}

// Both the end and an error close the cursor at once and give false, so the caller must ask Err
// afterwards to tell them apart.
bool Rows::Next() {
  if (!impl_ || impl_->closed) return false;
  if (impl_->stmt.stmt == nullptr) {
    impl_->Close();
    return false;
  }
  int rc = sqlite3_step(impl_->stmt.stmt);
  if (rc == SQLITE_ROW) {
    int n = static_cast<int>(impl_->columns.size());
    impl_->cells.clear();
    for (int i = 0; i < n; ++i) impl_->cells.push_back(ReadCell(impl_->stmt.stmt, i));
    return true;
  }
  if (rc != SQLITE_DONE) impl_->err = impl_->conn->StepError(impl_->ctx, rc);
  impl_->Close();
  return false;
}

Status Rows::Scan(std::initializer_list<ScanDest> dests) {
  return ScanSpan(std::span<const ScanDest>(dests.begin(), dests.size()));
}

Status Rows::ScanSpan(std::span<const ScanDest> dests) {
  // The values can be read only between a Next that gave true and the following one.
  if (!impl_ || impl_->closed) return Fail(std::string("cursor is closed"));
  return ScanCells(impl_->columns, impl_->cells, dests);
}

const std::vector<std::string>& Rows::Columns() const {
  static const std::vector<std::string> kNone;
  return impl_ ? impl_->columns : kNone;
}

Status Rows::Err() const {
  if (impl_ && impl_->err) return Fail(*impl_->err);
  return Ok();
}

void Rows::Close() {
  if (impl_) impl_->Close();
}

// ---- the pool ----

Pool::~Pool() {
  // The last owner is gone, so no lease remains.
  if (conn_) (void)conn_->Close();
}

// Waits until the connection is free, the pool closes or ctx ends. The connection is opened on
// first use and kept for later leases.
Result<std::unique_ptr<ConnLease>> Pool::Acquire(const Context& ctx) {
  {
    std::unique_lock<std::mutex> lk(mu_);
    if (auto st = ctx.Wait(lk, cv_, [&] { return !busy_ || closed_; }); !st) return Fail(st.error());
    if (closed_) return Fail(std::string("database is closed"));
    busy_ = true;
  }
  // Runs outside the mutex; busy_ already keeps other callers away from conn_ while it opens.
  if (!conn_) {
    auto c = open_();
    if (!c) {
      // Frees the slot, so the next caller can try to open again.
      Release();
      return Fail(c.error());
    }
    conn_ = std::move(*c);
  }
  // The lease shares ownership of the pool, which therefore outlives it.
  return std::make_unique<ConnLease>(shared_from_this(), conn_.get());
}

void Pool::Release() {
  std::unique_ptr<Conn> late;  // a connection whose close waited for this lease
  {
    std::lock_guard<std::mutex> g(mu_);
    busy_ = false;
    // Set when Pool::Close ran out of time; the last holder then closes the connection, below and
    // outside the mutex.
    if (close_on_release_) late = std::move(conn_);
  }
  cv_.notify_all();
  if (late) (void)late->Close();
}

Status Pool::Close(std::chrono::milliseconds wait) {
  std::unique_ptr<Conn> conn;
  {
    std::unique_lock<std::mutex> lk(mu_);
    // A second call returns at once, even if the first timed out and the connection is still held.
    if (closed_) return Ok();
    closed_ = true;
    cv_.notify_all();  // waiters for the connection give up
    if (!cv_.wait_for(lk, wait, [&] { return !busy_; })) {
      close_on_release_ = true;
      return Fail(std::string(
          "close database: a statement or transaction still holds the connection; it is closed when that ends"));
    }
    conn = std::move(conn_);
  }
  // No connection was ever opened, so there is nothing to close.
  if (!conn) return Ok();
  if (auto st = conn->Close(); !st) return Fail(Wrap("close database", st.error()));
  return Ok();
}

}  // namespace kiv::db
