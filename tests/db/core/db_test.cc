/*
 * Runs the store handle, its statements, transactions, backups and connection pool against real
 * SQLite files in temporary directories, and checks results, error texts and file modes. Most
 * tests start from MustOpen, which applies the one-table list kTiny, and then work through the
 * returned handle. Statements on one handle share a connection, so an open cursor or transaction
 * makes the next statement wait, and several tests depend on when it is released. The working
 * directory, umask and default logger belong to the whole process, so tests swap them around the
 * calls concerned; a changed mount or file identity is confined to a short-lived thread.
 */
#include "db/core/db.h"

#include <sched.h>
#include <sys/fsuid.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include <sqlite3.h>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "base/log.h"
#include "db/core/conn.h"
#include "testing/temp_dir.h"

namespace kiv::db {
namespace {

using kiv::testing::TempDir;

// A store opened with this list holds two tables, items and the ledger schema_migrations. The name
// column refuses NULL while note accepts it, which the NULL scanning test relies on.
const std::vector<Migration> kTiny = {
    {.name = "items", .sql = "CREATE TABLE items (id INTEGER PRIMARY KEY, name TEXT NOT NULL, note TEXT)"},
};

// Reports a failed open with ADD_FAILURE because the fatal ASSERT macros need a function returning
// void. The test goes on with a null pointer, so a caller has to check the result before using it.
// Where a test writes ASSERT_TRUE(MustOpen(path)) without keeping the handle, the temporary dies
// at the end of that statement, which leaves a migrated file with no handle of the test's on it.
std::unique_ptr<DB> MustOpen(const std::string& path, std::span<const Migration> list = kTiny) {
  auto db = DB::OpenWithMigrations(path, list);
  if (!db) ADD_FAILURE() << db.error().message();
  return db ? std::move(*db) : nullptr;
}

mode_t ModeOf(const std::string& path) {
  struct stat st;
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  // The mask drops the file type and keeps the permission bits together with setuid, setgid and
  // sticky: a regular file's 0100600 becomes 0600, and a sticky directory still shows as 01777.
  return st.st_mode & 07777;
}

// Neither a nor a/b exists beforehand, so the open has to make both levels, and each one is
// checked for the private mode, not just the last.
TEST(OpenTest, CreatesMissingDirectoriesPrivateAndFile0600) {
  TempDir tmp;
  std::string path = tmp.Join("a/b/agent.db");
  auto db = MustOpen(path);
  ASSERT_TRUE(db);
  EXPECT_EQ(ModeOf(tmp.Join("a")), 0700u);
  EXPECT_EQ(ModeOf(tmp.Join("a/b")), 0700u);
  EXPECT_EQ(ModeOf(path), 0600u);
  // In WAL mode a write puts its pages in the -wal file, so after this insert there is one to look
  // at. The handle must still be open for the check below, since the last connection to close
  // normally removes that file.
  ASSERT_TRUE(db->Exec(Context::Background(), "INSERT INTO items(name) VALUES (?)", "x"));
  // SQLite gives the WAL the main file's mode.
  EXPECT_EQ(ModeOf(path + "-wal"), 0600u);
}

// The private modes apply to what an open creates. Here the directory exists before the first open
// and the file before the second, so 0755 and 0640 must both come through unchanged.
TEST(OpenTest, ExistingFileAndDirectoryKeepTheirModes) {
  TempDir tmp;
  std::string dir = tmp.Join("d");
  ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
  std::string path = dir + "/agent.db";
  { ASSERT_TRUE(MustOpen(path)); }
  ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
  ASSERT_TRUE(MustOpen(path));
  EXPECT_EQ(ModeOf(dir), 0755u);
  EXPECT_EQ(ModeOf(path), 0640u);
}

// A store others could read, write or swap is still opened, with a warning naming the fix.
TEST(OpenTest, AStoreOpenToOtherUsersIsUsedWithAWarning) {
  struct Case {
    // Modes put on the directory and the file after the store exists and before the open whose log
    // is examined.
    mode_t dir_mode, file_mode;
    std::vector<std::string> warnings;  // parts of the log, in order; none when empty
  };
  // The 0755 row draws no warning because other users can list that directory but not change it,
  // and the file itself is private. The sticky 01777 row gets a different text from plain 0777, so
  // the two directory cases have to be told apart by that bit.
  const Case cases[] = {
      {0700, 0600, {}},
      {0755, 0600, {}},
      {0777, 0600, {"the store's directory is writable by other users: run chmod 700 on it", "mode=0777"}},
      // Shared on purpose, as /tmp is: closing it would break the machine; the store moves.
      {01777, 0600, {"the store's directory is shared with other users: keep the store in a directory of your own",
                     "mode=1777"}},
      {0700, 0666, {"the store is open to other users: run chmod 600 on it", "mode=0666"}},
      {0700, 0640, {"the store is open to other users", "mode=0640"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{:o} {:o}", c.dir_mode, c.file_mode));
    TempDir tmp;
    std::string dir = tmp.Join("store");
    // The first open runs with a private directory and the default logger still in place, so
    // nothing it might log can reach the sink that is inspected later.
    ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
    std::string path = dir + "/agent.db";
    { ASSERT_TRUE(MustOpen(path)); }
    // chmod sets the exact mode, whereas the mode given to mkdir is filtered by the umask: 0777
    // under a umask of 022 would come out as 0755 and test a different row.
    ASSERT_EQ(::chmod(dir.c_str(), c.dir_mode), 0);
    ASSERT_EQ(::chmod(path.c_str(), c.file_mode), 0);
    auto sink = std::make_shared<MemorySink>();
    auto saved = DefaultLogger();
    SetDefaultLogger(std::make_shared<Logger>(sink, Logger::Format::kStructured));
    { EXPECT_TRUE(MustOpen(path)); }
    // The previous logger goes back before anything is compared, so later tests and iterations do
    // not write into this sink.
    SetDefaultLogger(saved);
    const std::string log = sink->Text();
    if (c.warnings.empty()) {
      EXPECT_EQ(log, "");
      continue;
    }
    for (const auto& w : c.warnings) EXPECT_NE(log.find(w), std::string::npos) << log;
    // A warning must also say which store it means; the directory's path is a prefix of the
    // file's, so naming either one satisfies this.
    EXPECT_NE(log.find(dir), std::string::npos) << log;
  }
}

// What cannot be a store is refused with what it is, never replaced: a directory, and a file that
// holds something other than an SQLite database (SQLite would take one shorter than a page for an
// empty database and write a store over it). An empty file is a new store.
TEST(OpenTest, WhatIsNotAStoreIsRefusedAndKept) {
  // One temporary directory serves the whole test: a directory in the file's place first, then
  // three kinds of foreign content under one name, and last an empty file, which must open.
  TempDir tmp;
  ASSERT_EQ(::mkdir(tmp.Join("dir.db").c_str(), 0700), 0);
  auto dir = DB::OpenWithMigrations(tmp.Join("dir.db"), kTiny);
  ASSERT_FALSE(dir.has_value());
  EXPECT_NE(dir.error().message().find("is a directory: pass -db the path of the store's file"), std::string::npos)
      << dir.error().message();
  // The lengths matter: 1 byte and 32 bytes are both shorter than SQLite's 100-byte header, while
  // 4096 bytes fill a whole page of the default size. The error has to quote the length in each
  // case.
  for (const std::string& bytes : {std::string("x"), std::string("not a database, just some notes\n"),
                                   std::string(4096, 'z')}) {
    SCOPED_TRACE(bytes.size());
    const std::string path = tmp.Join("notes.db");
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // the open reads the file. Truncation clears the previous round's bytes from the shared path.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
    auto db = DB::OpenWithMigrations(path, kTiny);
    ASSERT_FALSE(db.has_value());
    EXPECT_NE(db.error().message().find(path + " is not a kiv-agent store: its " + std::to_string(bytes.size()) +
                                        " bytes are not an SQLite database"),
              std::string::npos)
        << db.error().message();
    std::ifstream in(path, std::ios::binary);
    // The extra parentheses around the first iterator keep this from being parsed as a function
    // declaration. Comparing the full content shows that the refused open wrote nothing into the
    // file.
    std::string kept((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(kept, bytes);
  }
  std::ofstream(tmp.Join("empty.db"), std::ios::binary);
  EXPECT_TRUE(MustOpen(tmp.Join("empty.db")));
}

// A name without a slash has an empty parent path, which the step that creates missing directories
// has to cope with.
TEST(OpenTest, BareFileNameCreatesNoDirectory) {
  TempDir tmp;
  auto old = std::filesystem::current_path();
  std::filesystem::current_path(tmp.path());
  {
    auto db = MustOpen("agent.db");
    // A non-fatal check, so that a failed open still reaches the line that restores the working
    // directory.
    EXPECT_TRUE(db);
  }
  std::filesystem::current_path(old);
  std::vector<std::string> names;
  for (auto& e : std::filesystem::directory_iterator(tmp.path())) names.push_back(e.path().filename());
  // rfind with position 0 can match only at the start, so this is a prefix test. It lets SQLite's
  // side files such as agent.db-wal pass and fails on any other entry.
  for (auto& n : names) EXPECT_TRUE(n.rfind("agent.db", 0) == 0) << n;
}

// With URI handling on, SQLite would read this name as the file x.db opened read-only. The insert
// proves the handle is writable, and the check at the end proves that the whole string, question
// mark included, became the file's name.
TEST(OpenTest, FileColonPrefixIsAPlainPath) {
  TempDir tmp;
  auto old = std::filesystem::current_path();
  std::filesystem::current_path(tmp.path());
  {
    auto db = MustOpen("file:x.db?mode=ro");
    ASSERT_TRUE(db);
    EXPECT_TRUE(db->Exec(Context::Background(), "INSERT INTO items(name) VALUES ('a')"));
  }
  std::filesystem::current_path(old);
  EXPECT_TRUE(std::filesystem::exists(tmp.Join("file:x.db?mode=ro")));
}

TEST(OpenTest, NotADatabaseIsReportedBeforeAnyStatement) {
  TempDir tmp;
  std::string path = tmp.Join("junk.db");
  FILE* f = fopen(path.c_str(), "w");
  fputs("this is not a database file, just some text that is long enough to look like a header", f);
  fclose(f);
  auto db = DB::OpenWithMigrations(path, kTiny);
  ASSERT_FALSE(db);
  // Only the start of the message is compared: the path and the verdict have to come first,
  // whatever detail follows the colon.
  EXPECT_EQ(db.error().message().rfind(path + " is not a kiv-agent store: ", 0), 0u) << db.error().message();
}

// Opens path in a mount namespace of this thread's own in which dir is mounted read-only, as a
// store on a read-only file system is opened; the mount goes with the thread. Empty with the
// error's text, or the reason the mount cannot be made here.
struct ReadOnlyOpen {
  // When this is not empty the open was never attempted, so the other two fields say nothing and
  // the caller should skip its test.
  std::string skipped;
  std::string error;
  bool opened = false;
};
ReadOnlyOpen OpenOnReadOnlyMount(const std::string& dir, const std::string& path) {
  ReadOnlyOpen out;
  std::thread t([&] {
    // A thread of its own: unsharing the mount namespace takes only this thread into the new one.
    if (::unshare(CLONE_NEWNS) != 0) {
      out.skipped = std::string("a mount namespace of its own is not permitted here: ") + std::strerror(errno);
      return;
    }
    // The order counts. Private propagation comes first, so that the later mounts do not spread
    // back to the namespace this one was copied from. The bind of dir onto itself then turns it
    // into a mount point, and the read-only flag needs a remount of its own because Linux ignores
    // it on the first bind.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount(dir.c_str(), dir.c_str(), nullptr, MS_BIND, nullptr) != 0 ||
        ::mount(nullptr, dir.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0) {
      out.skipped = std::string("a read-only bind mount is not permitted here: ") + std::strerror(errno);
      return;
    }
    auto db = DB::OpenWithMigrations(path, kTiny);
    out.opened = db.has_value();
    if (!db) out.error = db.error().message();
  });
  // The thread writes to out by reference, so the result may be read only after the join.
  t.join();
  return out;
}

// Opens path on a thread whose file-system identity is the unprivileged user uid: root's rights
// over files go with it (for this thread only), as when another user's store is opened.
std::string OpenAs(uid_t uid, const std::string& path) {
  // Returned unchanged if the open succeeds, so a test expecting an error text then fails showing
  // the word opened instead of an empty string.
  std::string error = "opened";
  // The two calls below change the calling thread alone, unlike setuid, which glibc applies to
  // every thread. Ending the thread is therefore enough to drop the identity, and the test keeps
  // root for its own work.
  std::thread t([&] {
    ::setfsgid(uid);
    ::setfsuid(uid);
    auto db = DB::OpenWithMigrations(path, kTiny);
    if (!db) error = db.error().message();
  });
  t.join();
  return error;
}

TEST(OpenTest, AStoreThisUserCannotWriteIsNamedWithTheCauseAndTheFix) {
  if (::geteuid() != 0) GTEST_SKIP() << "taking another user's identity for one thread needs root";
  const uid_t nobody = 65534;
  TempDir tmp;
  // The execute bit for others lets the second identity pass through the temporary directory to
  // reach the store; without it the open would fail on the path and not on the file's mode.
  ASSERT_EQ(::chmod(tmp.path().c_str(), 0711), 0);
  const std::string dir = tmp.Join("store");
  ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
  const std::string path = dir + "/agent.db";
  { ASSERT_TRUE(MustOpen(path)); }
  ASSERT_EQ(::chown(dir.c_str(), nobody, nobody), 0);
  ASSERT_EQ(::chown(path.c_str(), nobody, nobody), 0);
  // The new owner may read the file but not write it, while the directory remains writable for
  // that user, so the file's mode is the one obstacle. The store had to be made earlier, as root,
  // because this mode would stop the owner from migrating it.
  ASSERT_EQ(::chmod(path.c_str(), 0400), 0);
  EXPECT_EQ(OpenAs(nobody, path), "the store " + path +
                                      " is not writable by this user (permission denied): give it write permission "
                                      "(chmod u+w), or copy the store to a writable place and pass -db with the "
                                      "copy's path");
}

// A store on a read-only file system fails to open with its path, the cause and the fix, not
// with SQLite's "unable to open database file" behind the first statement it runs.
TEST(OpenTest, AStoreOnAReadOnlyFileSystemIsNamedWithTheCauseAndTheFix) {
  TempDir tmp;
  const std::string dir = tmp.Join("store");
  ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
  const std::string path = dir + "/agent.db";
  {
    auto db = MustOpen(path);
    ASSERT_TRUE(db);
    ASSERT_TRUE(db->Exec(Context::Background(), "INSERT INTO items(name) VALUES ('kept')"));
    // An explicit close moves the committed row out of the WAL into the main file, so the
    // read-only open starts from a complete store with no write pending.
    ASSERT_TRUE(db->Close());
  }
  ReadOnlyOpen got = OpenOnReadOnlyMount(dir, path);
  // A container or an ordinary user may lack the right to mount. That is a limit of the machine,
  // so the test is skipped and not failed.
  if (!got.skipped.empty()) GTEST_SKIP() << got.skipped;
  ASSERT_FALSE(got.opened);
  EXPECT_EQ(got.error, "the store " + path +
                           " is on a read-only file system: remount it read-write, or copy the store to a writable "
                           "place and pass -db with the copy's path");
  // The store itself is untouched.
  auto db = MustOpen(path);
  ASSERT_TRUE(db);
  std::string name;
  // Reading the row through a normal open, outside the read-only mount, shows that the failed
  // attempt did not damage the data.
  ASSERT_TRUE(db->QueryRow(Context::Background(), "SELECT name FROM items").Scan({&name}));
  EXPECT_EQ(name, "kept");
}

// A regular file stands where a parent directory is needed. This blocks creation even for root,
// which permission bits would not do.
TEST(OpenTest, DirectoryThatCannotBeMadeFails) {
  TempDir tmp;
  std::string blocker = tmp.Join("file");
  FILE* f = fopen(blocker.c_str(), "w");
  fclose(f);
  auto db = DB::OpenWithMigrations(blocker + "/sub/agent.db", kTiny);
  ASSERT_FALSE(db);
  EXPECT_EQ(db.error().message().rfind("create db dir: ", 0), 0u) << db.error().message();
}

TEST(OpenTest, ConnectionSettings) {
  TempDir tmp;
  auto db = MustOpen(tmp.Join("s.db"));
  ASSERT_TRUE(db);
  // Foreign keys, the busy timeout and the synchronous level belong to a connection and are not
  // stored in the file, so they are read through the handle under test; a second connection would
  // report its own values. The timeout is in milliseconds.
  auto ctx = Context::Background();
  std::string mode;
  int64_t fk = 0, timeout = 0, sync = 0;
  ASSERT_TRUE(db->QueryRow(ctx, "PRAGMA journal_mode").Scan({&mode}));
  ASSERT_TRUE(db->QueryRow(ctx, "PRAGMA foreign_keys").Scan({&fk}));
  ASSERT_TRUE(db->QueryRow(ctx, "PRAGMA busy_timeout").Scan({&timeout}));
  ASSERT_TRUE(db->QueryRow(ctx, "PRAGMA synchronous").Scan({&sync}));
  EXPECT_EQ(mode, "wal");
  EXPECT_EQ(fk, 1);
  EXPECT_EQ(timeout, 5000);
  EXPECT_EQ(sync, 1);  // NORMAL
}

// An SQLite open that allows creation would leave a new file here. The last check makes sure that
// asking for a read-only handle does not.
TEST(OpenReadOnlyTest, MissingFileFailsAndCreatesNothing) {
  TempDir tmp;
  std::string path = tmp.Join("none.db");
  auto db = DB::OpenReadOnly(path);
  ASSERT_FALSE(db);
  EXPECT_EQ(db.error().message(), "open " + path + " read-only: stat " + path + ": No such file or directory");
  EXPECT_FALSE(std::filesystem::exists(path));
}

TEST(OpenReadOnlyTest, RefusesWritesThatAReadWriteHandleAccepts) {
  TempDir tmp;
  std::string path = tmp.Join("ro.db");
  // The writing handle stays open throughout, so the two handles use one WAL file side by side.
  auto rw = MustOpen(path);
  ASSERT_TRUE(rw);
  auto ro = DB::OpenReadOnly(path);
  ASSERT_TRUE(ro) << ro.error().message();
  auto ctx = Context::Background();
  auto bad = (*ro)->Exec(ctx, "INSERT INTO items(name) VALUES ('x')");
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().message().find("readonly"), std::string::npos) << bad.error().message();
  ASSERT_TRUE(rw->Exec(ctx, "INSERT INTO items(name) VALUES ('y')"));
  int64_t n = 0;
  ASSERT_TRUE((*ro)->QueryRow(ctx, "SELECT COUNT(*) FROM items").Scan({&n}));
  // The count is 1 because only 'y' was stored: the refused 'x' left nothing behind, and the
  // read-only handle sees a row committed after it was opened.
  EXPECT_EQ(n, 1);
  EXPECT_TRUE((*ro)->read_only());
}

TEST(OpenReadOnlyTest, OpensAnOlderSchemaWithoutMigrating) {
  TempDir tmp;
  std::string path = tmp.Join("old.db");
  { ASSERT_TRUE(MustOpen(path)); }
  // OpenReadOnly takes no migration list, so this longer list comes into play only at the
  // read-write open further down, where the table more appears.
  std::vector<Migration> longer = kTiny;
  longer.push_back({.name = "more", .sql = "CREATE TABLE more (id INTEGER)"});
  auto ro = DB::OpenReadOnly(path);
  ASSERT_TRUE(ro);
  auto tables = (*ro)->Tables(Context::Background());
  ASSERT_TRUE(tables);
  EXPECT_EQ(*tables, (std::vector<std::string>{"items", "schema_migrations"}));
  // Gives up the read-only handle before the file is migrated, so the later open works without a
  // second connection on it.
  ro->reset();
  // The file was behind the longer list: a read-write open with it does migrate.
  auto rw = MustOpen(path, longer);
  ASSERT_TRUE(rw);
  EXPECT_EQ(*rw->Tables(Context::Background()),
            (std::vector<std::string>{"items", "more", "schema_migrations"}));
}

TEST(StatementTest, ScanConversionsAndNulls) {
  TempDir tmp;
  auto db = MustOpen(tmp.Join("scan.db"));
  ASSERT_TRUE(db);
  auto ctx = Context::Background();
  auto r = db->Exec(ctx, "INSERT INTO items(name, note) VALUES (?, ?)", "alpha", nullptr);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->rows_affected, 1);
  EXPECT_EQ(r->last_insert_id, 1);

  int64_t id = 0;
  std::string name;
  // Starts with a value so that the check below proves a NULL clears the optional and does not
  // merely leave it untouched.
  std::optional<std::string> note = "set";
  ASSERT_TRUE(db->QueryRow(ctx, "SELECT id, name, note FROM items").Scan({&id, &name, &note}));
  EXPECT_EQ(id, 1);
  EXPECT_EQ(name, "alpha");
  EXPECT_FALSE(note.has_value());

  // A plain string has no way to show NULL, so the scan must fail here, where the optional above
  // accepted the same stored value.
  std::string s;
  auto st = db->QueryRow(ctx, "SELECT note FROM items").Scan({&s});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "read column \"note\" (index 0): the stored NULL cannot be read as text");

  bool b = false;
  ASSERT_TRUE(db->QueryRow(ctx, "SELECT 1").Scan({&b}));
  EXPECT_TRUE(b);
  double d = 0;
  ASSERT_TRUE(db->QueryRow(ctx, "SELECT 2.5").Scan({&d}));
  EXPECT_EQ(d, 2.5);

  // Query errors and an empty result both surface at Scan. A missing row has its own error,
  // ErrNoRows, so callers can tell it from a failure.
  auto none = db->QueryRow(ctx, "SELECT id FROM items WHERE id = ?", 99).Scan({&id});
  ASSERT_FALSE(none);
  EXPECT_TRUE(Is(none.error(), ErrNoRows));
}

// A value that does not fit its destination names the column, what is stored and what was wanted.
TEST(StatementTest, ConversionErrorsNameColumnStoredAndWantedType) {
  TempDir tmp;
  auto db = MustOpen(tmp.Join("conv.db"));
  ASSERT_TRUE(db);
  auto ctx = Context::Background();
  int64_t i64 = 0;
  int i32 = 0;
  bool b = false;
  double d = 0;
  std::optional<int64_t> opt;
  // Each case holds a pointer to one of the locals above, which therefore have to outlive the
  // table. The destination's type decides the error: 5000000000 fits a 64-bit integer but is above
  // 2147483647, so it is refused for the int, and 2 is refused for the bool because only 0 and 1
  // count.
  struct Case {
    std::string sql;
    ScanDest dest;
    std::string want;
  } cases[] = {
      {"SELECT 'abc' AS name", &i64, "read column \"name\" (index 0): the stored text \"abc\" cannot be read as an integer"},
      {"SELECT 1e300 AS budget", &i64, "read column \"budget\" (index 0): the stored real 1e+300 cannot be read as an integer"},
      {"SELECT 2.5 AS n", &opt, "read column \"n\" (index 0): the stored real 2.5 cannot be read as an integer"},
      {"SELECT 5000000000 AS n", &i32, "read column \"n\" (index 0): the stored integer 5000000000 cannot be read as a 32-bit integer"},
      {"SELECT 2 AS flag", &b, "read column \"flag\" (index 0): the stored integer 2 cannot be read as a boolean (0 or 1)"},
      {"SELECT x'00ff' AS rate", &d, "read column \"rate\" (index 0): the stored blob \"\\x00\\xff\" cannot be read as a real number"},
      {"SELECT NULL AS n", &i64, "read column \"n\" (index 0): the stored NULL cannot be read as an integer"},
  };
  for (const auto& c : cases) {
    Status st = db->QueryRow(ctx, c.sql).Scan({c.dest});
    ASSERT_FALSE(st) << c.sql;
    EXPECT_EQ(st.error().message(), c.want);
  }
  // Two columns for one destination is an error of its own, so a query that gains a column cannot
  // lose it unnoticed.
  Status st = db->QueryRow(ctx, "SELECT 1, 2").Scan({&i64});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "read row: 2 columns but 1 destinations");
}

// The statement has one parameter; it is run with no argument and then with two, and both must
// fail.
TEST(StatementTest, ArgumentCountMismatchIsAnError) {
  TempDir tmp;
  auto db = MustOpen(tmp.Join("args.db"));
  ASSERT_TRUE(db);
  auto r = db->Exec(Context::Background(), "INSERT INTO items(name) VALUES (?)");
  ASSERT_FALSE(r);
  auto r2 = db->Exec(Context::Background(), "INSERT INTO items(name) VALUES (?)", "a", "b");
  ASSERT_FALSE(r2);
}

TEST(StatementTest, UniqueViolationIsRecognised) {
  TempDir tmp;
  auto db = MustOpen(tmp.Join("u.db"));
  ASSERT_TRUE(db);
  auto ctx = Context::Background();
  // The list kTiny puts no uniqueness on name, so the test adds the index that makes the second
  // insert collide.
  ASSERT_TRUE(db->Exec(ctx, "CREATE UNIQUE INDEX items_name ON items(name)"));
  ASSERT_TRUE(db->Exec(ctx, "INSERT INTO items(name) VALUES ('a')"));
  auto r = db->Exec(ctx, "INSERT INTO items(name) VALUES ('a')");
  ASSERT_FALSE(r);
  EXPECT_TRUE(IsUniqueViolation(r.error()));
  // This is SQLite's extended code SQLITE_CONSTRAINT_UNIQUE, built from the general constraint
  // code: 19 + 8 * 256 = 2067. The general code alone would not tell a duplicate from a missing
  // NOT NULL value.
  EXPECT_EQ(As<SqliteError>(r.error())->extended_code, 2067);
}

TEST(StatementTest, CursorHoldsTheConnectionUntilClosed) {
  TempDir tmp;
  auto db = MustOpen(tmp.Join("cur.db"));
  ASSERT_TRUE(db);
  auto ctx = Context::Background();
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(db->Exec(ctx, "INSERT INTO items(name) VALUES (?)", "n" + std::to_string(i)));
  auto rows = db->Query(ctx, "SELECT name FROM items ORDER BY id");
  ASSERT_TRUE(rows);
  // Another statement on the handle waits for the cursor; with a short deadline it gives up.
  auto [short_ctx, cancel] = Context::WithTimeout(ctx, std::chrono::milliseconds(50));
  auto blocked = db->Exec(short_ctx, "INSERT INTO items(name) VALUES ('late')");
  ASSERT_FALSE(blocked);
  EXPECT_TRUE(Is(blocked.error(), DeadlineExceeded));
  std::vector<std::string> names;
  // The cursor goes on reading after the other statement gave up; 'late' must not show up among
  // its rows.
  while (rows->Next()) {
    std::string n;
    ASSERT_TRUE(rows->Scan({&n}));
    names.push_back(n);
  }
  // Next returns false both at the end and on failure, so Err is what separates a complete read
  // from one that was cut short.
  ASSERT_TRUE(rows->Err());
  EXPECT_EQ(names, (std::vector<std::string>{"n0", "n1", "n2"}));
  // The cursor object is still in scope, yet this insert goes through: reading to the end has
  // already released the connection.
  EXPECT_TRUE(db->Exec(ctx, "INSERT INTO items(name) VALUES ('now')"));
}

TEST(TxTest, RollsBackOnEveryPathOut) {
  TempDir tmp;
  auto db = MustOpen(tmp.Join("tx.db"));
  ASSERT_TRUE(db);
  auto ctx = Context::Background();
  {
    // The inner block ends the transaction before WithTx needs the same connection. No commit is
    // called, so destroying it must roll the row back.
    auto tx = db->Begin(ctx);
    ASSERT_TRUE(tx);
    ASSERT_TRUE((*tx)->Exec(ctx, "INSERT INTO items(name) VALUES ('dropped')"));
  }  // destroyed unfinished
  auto st = db->WithTx(ctx, DB::TxMode::kImmediate, [&](Tx& tx) -> Status {
    if (auto r = tx.Exec(ctx, "INSERT INTO items(name) VALUES ('also dropped')"); !r) return Fail(r.error());
    return Fail(std::string("step failed"));
  });
  ASSERT_FALSE(st);
  ASSERT_TRUE(db->WithTx(ctx, DB::TxMode::kDeferred, [&](Tx& tx) -> Status {
    if (auto r = tx.Exec(ctx, "INSERT INTO items(name) VALUES ('kept')"); !r) return Fail(r.error());
    return Ok();
  }));
  std::string names;
  ASSERT_TRUE(db->QueryRow(ctx, "SELECT group_concat(name) FROM items").Scan({&names}));
  // Either of the two abandoned inserts would show up in this joined list, so the single name
  // proves that both were undone.
  EXPECT_EQ(names, "kept");
}

TEST(TxTest, TwoThreadsNeverInterleaveTransactions) {
  TempDir tmp;
  auto db = MustOpen(tmp.Join("par.db"));
  ASSERT_TRUE(db);
  auto ctx = Context::Background();
  // The seq column records the order of insertion across both threads, which is what the check at
  // the end reads back.
  ASSERT_TRUE(db->Exec(ctx, "CREATE TABLE log (seq INTEGER PRIMARY KEY AUTOINCREMENT, who TEXT, step INTEGER)"));
  auto worker = [&](std::string who) {
    for (int round = 0; round < 20; ++round) {
      auto st = db->WithTx(ctx, DB::TxMode::kImmediate, [&](Tx& tx) -> Status {
        for (int step = 0; step < 5; ++step) {
          if (auto r = tx.Exec(ctx, "INSERT INTO log(who, step) VALUES (?, ?)", who, step); !r) return Fail(r.error());
        }
        return Ok();
      });
      // A fatal failure inside the lambda returns from the lambda alone, ending this worker while
      // the other runs on; the row count further down then catches the shortfall.
      ASSERT_TRUE(st) << st.error().message();
    }
  };
  std::thread a(worker, "a"), b(worker, "b");
  a.join();
  b.join();
  auto rows = db->Query(ctx, "SELECT who, step FROM log ORDER BY seq");
  ASSERT_TRUE(rows);
  std::vector<std::pair<std::string, int64_t>> log;
  while (rows->Next()) {
    std::string who;
    int64_t step;
    ASSERT_TRUE(rows->Scan({&who, &step}));
    log.emplace_back(who, step);
  }
  ASSERT_EQ(log.size(), 200u);
  // Two workers with 20 rounds of 5 steps give 200 rows, read in groups of five: rows 0 to 4, then
  // 5 to 9. Each group must carry one name and steps 0 to 4; a sequence such as a0, b0, a1 would
  // fail at index 1.
  for (size_t i = 0; i < log.size(); i += 5) {
    for (size_t j = 0; j < 5; ++j) {
      EXPECT_EQ(log[i + j].first, log[i].first) << "interleaved at " << i + j;
      EXPECT_EQ(log[i + j].second, static_cast<int64_t>(j));
    }
  }
}

TEST(DBTest, BackupToAPathWithAQuote) {
  TempDir tmp;
  auto db = MustOpen(tmp.Join("src.db"));
  ASSERT_TRUE(db);
  auto ctx = Context::Background();
  ASSERT_TRUE(db->Exec(ctx, "INSERT INTO items(name) VALUES ('copied')"));
  // An apostrophe ends an SQL string literal, so a path placed in the statement without quoting
  // would break it.
  std::string dest = tmp.Join("it's a copy.db");
  ASSERT_TRUE(db->Backup(ctx, dest));
  auto copy = DB::OpenReadOnly(dest);
  ASSERT_TRUE(copy);
  std::string name;
  ASSERT_TRUE((*copy)->QueryRow(ctx, "SELECT name FROM items").Scan({&name}));
  EXPECT_EQ(name, "copied");
  auto again = db->Backup(ctx, dest);  // VACUUM INTO refuses an existing file
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message().rfind("backup to " + dest + ": ", 0), 0u);
}

// The copy holds every secret of the store: private whatever the umask, and never written over
// a file that is already there.
TEST(DBTest, BackupIsPrivate) {
  TempDir tmp;
  auto db = MustOpen(tmp.Join("src.db"));
  ASSERT_TRUE(db);
  auto ctx = Context::Background();
  // Under this umask an ordinary new file stays readable by others, so 0600 has to come from
  // Backup itself. The umask is shared by the whole process and is put back before anything is
  // asserted.
  const mode_t old = ::umask(022);
  const std::string dest = tmp.Join("copy.db");
  auto st = db->Backup(ctx, dest);
  ::umask(old);
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(ModeOf(dest), 0600u);

  // VACUUM INTO accepts an existing file if it is empty, so SQLite would not refuse this one; the
  // expected text comes from a check on the destination.
  const std::string empty = tmp.Join("empty.db");
  { std::ofstream(empty).flush(); }
  auto again = db->Backup(ctx, empty);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(),
            "backup to " + empty + ": the destination already exists; choose a new path");
  EXPECT_TRUE(std::filesystem::exists(empty));
  // Unlike opening a store, a backup does not create missing parent directories, not even the
  // topmost one.
  auto missing_dir = db->Backup(ctx, tmp.Join("no/such/dir/copy.db"));
  ASSERT_FALSE(missing_dir);
  EXPECT_FALSE(std::filesystem::exists(tmp.Join("no")));
}

// Closing waits for the statement or transaction in progress; one that outlasts the wait is
// reported, and the pool it leases from stays alive until it ends.
TEST(PoolTest, CloseNeverFreesThePoolUnderALease) {
  TempDir tmp;
  const std::string path = tmp.Join("pool.db");
  // The pool gets a function that opens a connection, so this test works on a bare file with no
  // migrations and no DB handle around it.
  auto pool = Pool::Make([path] {
    return Conn::Open(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, {}, nullptr);
  });
  auto ctx = Context::Background();
  auto lease = pool->Acquire(ctx);
  ASSERT_TRUE(lease) << lease.error().message();
  auto st = pool->Close(std::chrono::milliseconds(20));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(),
            "close database: a statement or transaction still holds the connection; it is closed when that ends");
  // A weak pointer watches the pool without keeping it alive, so expired() tells exactly when the
  // last owner has gone.
  std::weak_ptr<Pool> alive = pool;
  pool.reset();  // the handle lets go; the lease still owns the pool
  ASSERT_FALSE(alive.expired());
  EXPECT_TRUE((*lease)->conn().Exec(ctx, "CREATE TABLE t (x)", {}));
  // Dropping the lease removes the last owner. Only now may the pool be freed, and the statement
  // above has shown that its connection worked until then, even after the failed Close.
  lease->reset();
  EXPECT_TRUE(alive.expired());
}

TEST(PoolTest, CloseReportsAndRefusesLaterUse) {
  TempDir tmp;
  auto db = MustOpen(tmp.Join("closed.db"));
  ASSERT_TRUE(db);
  auto ctx = Context::Background();
  ASSERT_TRUE(db->Exec(ctx, "INSERT INTO items(name) VALUES ('a')"));
  auto st = db->Close();
  ASSERT_TRUE(st) << st.error().message();
  // Closing twice is allowed: the second call finds nothing to do and reports success.
  EXPECT_TRUE(db->Close());
  auto r = db->Exec(ctx, "INSERT INTO items(name) VALUES ('b')");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "database is closed");
}

TEST(DBTest, ConnectionWaitEndsWithTheContext) {
  TempDir tmp;
  auto db = MustOpen(tmp.Join("wait.db"));
  ASSERT_TRUE(db);
  // The open transaction holds the connection for the whole test, so the Exec below can end only
  // through its context.
  auto tx = db->Begin(Context::Background());
  ASSERT_TRUE(tx);
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  std::thread canceller([&, c = cancel] {
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    c();
  });
  auto r = db->Exec(ctx, "SELECT 1");
  // Joined before the assertions, because a fatal one returns from the test, and destroying a
  // thread that is still joinable terminates the process.
  canceller.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "context canceled");
}

}  // namespace
}  // namespace kiv::db
