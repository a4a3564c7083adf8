// The statement layer under the store: bound values, one-row results, cursors, and the executor
// seam that lets one store routine run on the handle or inside an open transaction.
//
// Every statement of the program goes through Executor::Exec / QueryRow / Query with bound
// arguments; SQL is never built from outside text.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/context.h"
#include "base/error.h"

struct sqlite3;
struct sqlite3_stmt;

namespace kiv::db {

// "sql: no rows in result set": a one-row query that found no row, reported when it is scanned.
inline const ErrorKind ErrNoRows{"sql: no rows in result set"};

// The payload of every error that SQLite reported: its primary and extended result codes.
struct SqliteError {
  int code = 0;
  int extended_code = 0;
};
// A failed UNIQUE (or PRIMARY KEY) constraint: extended result code 2067 (or 1555).
bool IsUniqueViolation(const Error& err);

using Blob = std::vector<unsigned char>;

// Text bound where it lies, not copied: for a large text whose buffer outlives every step of the
// statement (an Exec's arguments, never a cursor read after the call that made it).
struct TextRef {
  std::string_view text;
};

// One bound argument. NULL, integer, real, text or blob; booleans bind as 0 and 1.
class Arg {
 public:
  Arg(std::nullptr_t) {}
  Arg(std::nullopt_t) {}
  Arg(bool v) : v_(int64_t{v ? 1 : 0}) {}
  Arg(int v) : v_(int64_t{v}) {}
  Arg(long v) : v_(int64_t{v}) {}
  Arg(long long v) : v_(int64_t{v}) {}
  Arg(unsigned v) : v_(int64_t{v}) {}
  Arg(unsigned long v) : v_(static_cast<int64_t>(v)) {}
  Arg(unsigned long long v) : v_(static_cast<int64_t>(v)) {}
  Arg(double v) : v_(v) {}
  Arg(std::string v) : v_(std::move(v)) {}
  Arg(std::string_view v) : v_(std::string(v)) {}
  Arg(const char* v) : v_(std::string(v)) {}
  Arg(Blob v) : v_(std::move(v)) {}
  Arg(TextRef v) : v_(v) {}
  template <class T>
  Arg(const std::optional<T>& v) {
    if (v) *this = Arg(*v);
  }

  using Variant = std::variant<std::monostate, int64_t, double, std::string, Blob, TextRef>;
  const Variant& value() const { return v_; }

 private:
  Variant v_;
};

// One destination of Scan. nullptr discards the column.
using ScanDest = std::variant<std::nullptr_t, int64_t*, int*, bool*, double*, std::string*, Blob*,
                              std::optional<int64_t>*, std::optional<int>*, std::optional<bool>*,
                              std::optional<double>*, std::optional<std::string>*>;

// A column value copied out of SQLite.
using Cell = std::variant<std::monostate, int64_t, double, std::string, Blob>;

// Fills destinations from the current row: implemented by a one-row result and a cursor, so one
// row reader serves single look-ups and listings.
class RowScanner {
 public:
  virtual ~RowScanner() = default;
  virtual Status Scan(std::initializer_list<ScanDest> dests) = 0;
};

// Converts one cell into a destination (the rules Scan applies); exposed for tests.
Status ConvertCell(const Cell& cell, const ScanDest& dest, int index, std::string_view column);

// The one-row result of QueryRow. Holds no connection: the row is copied out at once. A query
// that failed, or found no row (ErrNoRows), reports it when scanned.
class Row final : public RowScanner {
 public:
  explicit Row(Error err) : err_(std::move(err)) {}
  Row(std::vector<std::string> columns, std::vector<Cell> cells)
      : columns_(std::move(columns)), cells_(std::move(cells)) {}
  Status Scan(std::initializer_list<ScanDest> dests) override;
  // The query's own error, if any (ErrNoRows for no row).
  const std::optional<Error>& err() const { return err_; }

 private:
  std::optional<Error> err_;
  std::vector<std::string> columns_;
  std::vector<Cell> cells_;
};

struct ExecResult {
  int64_t rows_affected = 0;
  int64_t last_insert_id = 0;
};

class Conn;
class ConnLease;

// A cursor over a query's rows. It holds the connection (or its transaction's) until it is read
// to the end, closed or destroyed: read all rows and close before the next statement.
//
//   auto rows = db.Query(ctx, "SELECT id, name FROM t WHERE x = ?", x);
//   if (!rows) return Fail(rows.error());
//   while (rows->Next()) { if (auto st = rows->Scan({&id, &name}); !st) return st; }
//   if (auto st = rows->Err(); !st) return st;
class Rows final : public RowScanner {
 public:
  ~Rows() override;
  Rows(Rows&&) noexcept;
  Rows& operator=(Rows&&) = delete;
  Rows(const Rows&) = delete;

  // Advances to the next row; false at the end or on failure (then Err() says which).
  bool Next();
  Status Scan(std::initializer_list<ScanDest> dests) override;
  // The same with a destination list built at run time.
  Status ScanSpan(std::span<const ScanDest> dests);
  // The result's column names.
  const std::vector<std::string>& Columns() const;
  // The failure that ended iteration, if any.
  Status Err() const;
  void Close();

 private:
  friend class Conn;
  struct Impl;
  explicit Rows(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Reads the cursor to its end and returns every row's one column, in order: the listings of ids
// and names. A scan or iteration failure comes back as it is.
template <class T>
Result<std::vector<T>> ColumnValues(Rows& rows) {
  std::vector<T> out;
  while (rows.Next()) {
    T v{};
    if (auto st = rows.Scan({&v}); !st) return Fail(st.error());
    out.push_back(std::move(v));
  }
  if (auto st = rows.Err(); !st) return Fail(st.error());
  return out;
}

// Execute and query with positional arguments. Satisfied by the handle (each call takes the one
// connection for its length) and by an open transaction (all calls run inside it).
class Executor {
 public:
  virtual ~Executor() = default;
  virtual Result<ExecResult> ExecArgs(const Context& ctx, std::string_view sql,
                                      std::span<const Arg> args) = 0;
  virtual Row QueryRowArgs(const Context& ctx, std::string_view sql, std::span<const Arg> args) = 0;
  virtual Result<Rows> QueryArgs(const Context& ctx, std::string_view sql,
                                 std::span<const Arg> args) = 0;

  template <class... A>
  Result<ExecResult> Exec(const Context& ctx, std::string_view sql, const A&... a) {
    const Arg args[] = {Arg(a)..., Arg(nullptr)};
    return ExecArgs(ctx, sql, std::span<const Arg>(args, sizeof...(A)));
  }
  template <class... A>
  Row QueryRow(const Context& ctx, std::string_view sql, const A&... a) {
    const Arg args[] = {Arg(a)..., Arg(nullptr)};
    return QueryRowArgs(ctx, sql, std::span<const Arg>(args, sizeof...(A)));
  }
  template <class... A>
  Result<Rows> Query(const Context& ctx, std::string_view sql, const A&... a) {
    const Arg args[] = {Arg(a)..., Arg(nullptr)};
    return QueryArgs(ctx, sql, std::span<const Arg>(args, sizeof...(A)));
  }
};

// The transcript routines are written against this name; it is the same seam.
using SqlExecutor = Executor;

}  // namespace kiv::db
