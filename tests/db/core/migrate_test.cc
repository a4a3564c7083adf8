/*
 * Opens real store files with various migration lists and checks which migrations run, what the
 * ledger table schema_migrations records, and what is left after a failure. A migration is known
 * by its name, and its fingerprint guards against later edits; the version only numbers the ledger
 * rows. The usual pattern is to open once to prepare a file, close it, and open it again with a
 * changed list or ledger. The last tests let several threads or processes migrate one file
 * together and count the effects.
 */
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <span>
#include <thread>

#include <gtest/gtest.h>

#include "base/crypto.h"
#include "base/log.h"
#include "db/core/db.h"
#include "testing/temp_dir.h"

namespace kiv::db {
namespace {

using kiv::testing::TempDir;

// One ledger row as the tests compare it. The column applied_at is left out because it depends on
// the clock, and the defaulted comparison lets whole ledgers be matched against an expected list.
struct LedgerRow {
  int64_t version;
  std::string name;
  std::string fingerprint;
  bool operator==(const LedgerRow&) const = default;
};

// Reads the ledger in version order through any handle, including a read-only one. A failed query
// is reported and yields an empty list, since the loop tests rows before using it. The cursor ends
// with the function, which frees the handle's connection for the caller.
std::vector<LedgerRow> Ledger(DB& db) {
  std::vector<LedgerRow> out;
  auto rows = db.Query(Context::Background(), "SELECT version, name, fingerprint FROM schema_migrations ORDER BY version");
  EXPECT_TRUE(rows);
  while (rows && rows->Next()) {
    LedgerRow r;
    EXPECT_TRUE(rows->Scan({&r.version, &r.name, &r.fingerprint}));
    out.push_back(r);
  }
  return out;
}

// Builds the list anew at each call, so a test can edit its copy. The order matters because b
// refers to a, and seed_a needs a to exist. That last entry has both SQL and a step: the SQL runs
// first, so a receives 'one' and then 'two'.
std::vector<Migration> ThreeMigrations() {
  return {
      {.name = "create_a", .sql = "CREATE TABLE a (id INTEGER PRIMARY KEY, x TEXT)"},
      {.name = "create_b", .sql = "CREATE TABLE b (id INTEGER PRIMARY KEY, a_id INTEGER REFERENCES a(id))"},
      {.name = "seed_a",
       .sql = "INSERT INTO a(x) VALUES ('one')",
       .run = [](const Context& ctx, Tx& tx) -> Status {
         if (auto r = tx.Exec(ctx, "INSERT INTO a(x) VALUES ('two')"); !r) return Fail(r.error());
         return Ok();
       }},
  };
}

// Captures the process default logger for the life of the object.
class CaptureLog {
 public:
  // The current logger is saved while the members are initialised, before the body replaces it. An
  // open is captured only if this object was created before it.
  CaptureLog() : sink_(std::make_shared<MemorySink>()), old_(DefaultLogger()) {
    SetDefaultLogger(std::make_shared<Logger>(sink_, Logger::Format::kDefault));
  }
  ~CaptureLog() { SetDefaultLogger(old_); }
  std::string Text() const { return sink_->Text(); }

 private:
  std::shared_ptr<MemorySink> sink_;
  std::shared_ptr<Logger> old_;
};

TEST(FingerprintTest, CoversSqlAndThePresenceOfAStep) {
  Migration plain{.name = "n", .sql = "CREATE TABLE t (x)"};
  EXPECT_EQ(Fingerprint(plain), Sha256Hex("CREATE TABLE t (x)"));
  Migration stepped = plain;
  stepped.run = [](const Context&, Tx&) { return Ok(); };
  // The explicit length is needed because the text contains a NUL byte, where a plain C string
  // would end: 18 characters of SQL, the NUL and "run" make 22.
  EXPECT_EQ(Fingerprint(stepped), Sha256Hex(std::string("CREATE TABLE t (x)\0run", 22)));
  Migration step_only{.name = "m", .run = [](const Context&, Tx&) { return Ok(); }};
  EXPECT_EQ(Fingerprint(step_only), Sha256Hex(std::string("\0run", 4)));
  Migration renamed = plain;
  // Neither the name nor noFK enters the fingerprint, so changing them leaves it equal, while the
  // single trailing space tested below changes it. The SQL is hashed as written, with no
  // normalising.
  renamed.name = "other";
  renamed.noFK = true;
  EXPECT_EQ(Fingerprint(renamed), Fingerprint(plain));
  Migration spaced{.name = "n", .sql = "CREATE TABLE t (x) "};
  EXPECT_NE(Fingerprint(spaced), Fingerprint(plain));
}

TEST(MigrateTest, FreshFileGetsTheFullLedger) {
  TempDir tmp;
  auto list = ThreeMigrations();
  auto db = DB::OpenWithMigrations(tmp.Join("f.db"), list);
  ASSERT_TRUE(db) << db.error().message();
  std::vector<LedgerRow> want;
  // On a fresh file versions follow list positions counted from 1, so the three entries get 1, 2
  // and 3.
  for (size_t i = 0; i < list.size(); ++i) want.push_back({int64_t(i + 1), list[i].name, Fingerprint(list[i])});
  EXPECT_EQ(Ledger(**db), want);

  auto ctx = Context::Background();
  std::vector<std::string> cols;
  auto rows = (*db)->Query(ctx, "SELECT name FROM pragma_table_info('schema_migrations') ORDER BY cid");
  ASSERT_TRUE(rows);
  while (rows->Next()) {
    std::string c;
    ASSERT_TRUE(rows->Scan({&c}));
    cols.push_back(c);
  }
  // The order is part of the check: a ledger from a legacy build has just the first two columns,
  // and the other two come after them.
  EXPECT_EQ(cols, (std::vector<std::string>{"version", "applied_at", "name", "fingerprint"}));
  int64_t unique = 0;
  // The column is called unique, which is an SQL keyword, so it has to be quoted.
  ASSERT_TRUE((*db)->QueryRow(ctx, "SELECT \"unique\" FROM pragma_index_list('schema_migrations') WHERE name = 'idx_schema_migrations_name'")
                  .Scan({&unique}));
  EXPECT_EQ(unique, 1);
  std::string xs;
  ASSERT_TRUE((*db)->QueryRow(ctx, "SELECT group_concat(x) FROM a").Scan({&xs}));
  EXPECT_EQ(xs, "one,two");
}

TEST(MigrateTest, ReopenAppliesAndWritesNothing) {
  TempDir tmp;
  auto list = ThreeMigrations();
  std::string path = tmp.Join("r.db");
  std::vector<int64_t> applied_at;
  {
    auto db = DB::OpenWithMigrations(path, list);
    ASSERT_TRUE(db);
  }
  // Created after the first open has finished, so the empty log asserted below speaks for the
  // second open alone.
  CaptureLog log;
  auto db = DB::OpenWithMigrations(path, list);
  ASSERT_TRUE(db);
  EXPECT_EQ(log.Text(), "");
  int64_t rows = 0;
  ASSERT_TRUE((*db)->QueryRow(Context::Background(), "SELECT COUNT(*) FROM a").Scan({&rows}));
  // The two rows are those seed_a inserted the first time. Running it again would give 4.
  EXPECT_EQ(rows, 2);
  EXPECT_EQ(Ledger(**db).size(), 3u);
}

// A new store says it was created in one line; an upgrade names each migration it applies.
TEST(MigrateTest, ANewStoreIsOneLineAndAnUpgradeNamesEachStep) {
  TempDir tmp;
  const std::string path = tmp.Join("log.db");
  auto list = ThreeMigrations();
  {
    CaptureLog log;
    // A span over the first entry alone leaves create_b and seed_a for the upgrade below.
    auto db = DB::OpenWithMigrations(path, std::span<const Migration>(list.data(), 1));
    ASSERT_TRUE(db) << db.error().message();
    const std::string text = log.Text();
    // Counting newlines proves there is exactly one line, so the migration inside a new store is
    // not announced separately.
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
    EXPECT_NE(text.find(" INFO created the store path=" + path + " migrations=1 took="), std::string::npos) << text;
    EXPECT_EQ(text.find("schema migration"), std::string::npos) << text;
  }
  CaptureLog log;
  auto db = DB::OpenWithMigrations(path, list);
  ASSERT_TRUE(db) << db.error().message();
  const std::string text = log.Text();
  // Each upgrade step logs a line before it runs and another once it is done, the second with the
  // time taken, so a slow or failing step can be identified by name.
  for (const char* name : {"create_b", "seed_a"}) {
    EXPECT_NE(text.find(std::string(" INFO applying schema migration name=") + name + "\n"), std::string::npos)
        << text;
    EXPECT_NE(text.find(std::string(" INFO applied schema migration name=") + name + " took="), std::string::npos)
        << text;
  }
  EXPECT_EQ(text.find("created the store"), std::string::npos) << text;
}

TEST(MigrateTest, LegacyLedgerIsUpgradedAndContinued) {
  TempDir tmp;
  std::string path = tmp.Join("legacy.db");
  auto list = ThreeMigrations();
  {
    // What a legacy build left: versions by position, no names, the first two applied, and a row
    // from a build that had more migrations than this one.
    std::vector<Migration> raw = {{.name = "raw", .sql = "CREATE TABLE a (id INTEGER PRIMARY KEY, x TEXT); "
                                                          "CREATE TABLE b (id INTEGER PRIMARY KEY, a_id INTEGER REFERENCES a(id))"}};
    auto db = DB::OpenWithMigrations(path, raw);
    ASSERT_TRUE(db);
    auto ctx = Context::Background();
    // Replaces the ledger with the two-column form while keeping tables a and b, so the data looks
    // migrated but the rows carry no names or fingerprints.
    ASSERT_TRUE((*db)->Exec(ctx, "DROP TABLE schema_migrations"));
    ASSERT_TRUE((*db)->Exec(ctx, "CREATE TABLE schema_migrations (version INTEGER PRIMARY KEY, applied_at INTEGER NOT NULL)"));
    ASSERT_TRUE((*db)->Exec(ctx, "INSERT INTO schema_migrations VALUES (1, 10), (2, 20), (7, 70)"));
  }
  auto db = DB::OpenWithMigrations(path, list);
  ASSERT_TRUE(db) << db.error().message();
  // Versions 1 and 2 match list positions and take those names and fingerprints. Version 7 has no
  // counterpart in a list of three, so it becomes v7 with an empty fingerprint. The missing seed_a
  // is then numbered after the highest version, 7 + 1 = 8, and not by its position 3. Had create_a
  // been run again, it would have failed on the existing table.
  std::vector<LedgerRow> want = {
      {1, "create_a", Fingerprint(list[0])},
      {2, "create_b", Fingerprint(list[1])},
      {7, "v7", ""},
      {8, "seed_a", Fingerprint(list[2])},
  };
  EXPECT_EQ(Ledger(**db), want);
}

TEST(MigrateTest, ChangedSqlIsRefusedByEveryOpen) {
  TempDir tmp;
  std::string path = tmp.Join("c.db");
  auto list = ThreeMigrations();
  { ASSERT_TRUE(DB::OpenWithMigrations(path, std::span(list).first(2))); }
  auto edited = list;
  // One added space is enough to change the fingerprint, although the SQL means the same.
  edited[1].sql += " ";
  // The second round shows that the first refusal did not rewrite the ledger and thereby let the
  // edited list through.
  for (int i = 0; i < 2; ++i) {
    auto db = DB::OpenWithMigrations(path, edited);
    ASSERT_FALSE(db);
    EXPECT_EQ(db.error().message(),
              "migration \"create_b\" is recorded in schema_migrations under a different fingerprint than this "
              "build's migration of that name: the SQL changed after it was applied, or two branches reused the "
              "name for different migrations; restore the original SQL or rename one of them");
  }
  auto ro = DB::OpenReadOnly(path);
  ASSERT_TRUE(ro);
  // The edited list also held a pending migration. It stayed out, so the fingerprint check has to
  // come before anything new is applied.
  EXPECT_EQ(Ledger(**ro).size(), 2u);  // seed_a was not applied
}

TEST(MigrateTest, ListErrorsStopTheOpenBeforeAnythingIsApplied) {
  struct Case {
    std::vector<Migration> list;
    std::string want;
  };
  // Both lists begin with a valid entry and go wrong at the second, so a runner that checked each
  // entry only on reaching it would already have created table a. Positions in the message count
  // from 1.
  std::vector<Case> cases = {
      {{{.name = "a", .sql = "CREATE TABLE a (x)"}, {.name = "a", .sql = "CREATE TABLE b (x)"}},
       "migration list has two migrations named \"a\""},
      {{{.name = "a", .sql = "CREATE TABLE a (x)"}, {.name = "", .sql = "CREATE TABLE b (x)"}},
       "migration at position 2 has no name; every migration needs a stable identity"},
  };
  for (const Case& c : cases) {
    TempDir tmp;
    auto db = DB::OpenWithMigrations(tmp.Join("l.db"), c.list);
    ASSERT_FALSE(db);
    EXPECT_EQ(db.error().message(), c.want);
    auto ro = DB::OpenReadOnly(tmp.Join("l.db"));
    ASSERT_TRUE(ro);
    auto tables = (*ro)->Tables(Context::Background());
    ASSERT_TRUE(tables);
    // The file and its ledger table exist by the time the list is rejected, but no migration has
    // left a table.
    EXPECT_EQ(*tables, std::vector<std::string>{"schema_migrations"});
  }
}

TEST(MigrateTest, AlreadyPresentColumnsAreRecordedWithAWarning) {
  TempDir tmp;
  std::string path = tmp.Join("cols.db");
  std::vector<Migration> base = {{.name = "t", .sql = "CREATE TABLE t (id INTEGER PRIMARY KEY, a TEXT, b TEXT)"}};
  { ASSERT_TRUE(DB::OpenWithMigrations(path, base)); }
  auto list = base;
  // Both columns are already in t. The second statement varies case, quoting and line breaks, so
  // recognising an added column must not depend on one spelling.
  list.push_back({.name = "add_ab", .sql = "ALTER TABLE t ADD COLUMN a TEXT;\n alter table \"t\" add column \"b\" TEXT;"});
  CaptureLog log;
  auto db = DB::OpenWithMigrations(path, list);
  ASSERT_TRUE(db) << db.error().message();
  // The migration counts as applied even though its SQL could not run: it is recorded as version 2
  // with its normal fingerprint, and later opens will skip it.
  EXPECT_EQ(Ledger(**db).back(), (LedgerRow{2, "add_ab", Fingerprint(list[1])}));
  EXPECT_NE(log.Text().find("WARN migration was already present in the schema but unrecorded; recorded it name=add_ab version=2 columns=2"),
            std::string::npos)
      << log.Text();
}

TEST(MigrateTest, RecoveryDoesNotCoverMissingColumnsOrOtherStatements) {
  struct Case {
    std::string sql;
    std::string want;
  };
  // In the first case a exists but c does not, so recording the migration would hide a missing
  // column. In the second the index might be missing too, and it is not an added column. Both must
  // end with SQLite's own error.
  std::vector<Case> cases = {
      {"ALTER TABLE t ADD COLUMN a TEXT; ALTER TABLE t ADD COLUMN c TEXT",
       "apply migration m: duplicate column name: a"},
      {"ALTER TABLE t ADD COLUMN a TEXT; CREATE INDEX t_a ON t(a)", "apply migration m: duplicate column name: a"},
  };
  for (const Case& c : cases) {
    TempDir tmp;
    std::string path = tmp.Join("m.db");
    std::vector<Migration> list = {{.name = "t", .sql = "CREATE TABLE t (id INTEGER PRIMARY KEY, a TEXT)"}};
    { ASSERT_TRUE(DB::OpenWithMigrations(path, list)); }
    list.push_back({.name = "m", .sql = c.sql});
    auto db = DB::OpenWithMigrations(path, list);
    ASSERT_FALSE(db);
    EXPECT_EQ(db.error().message(), c.want);
  }
}

TEST(MigrateTest, FailedStepLeavesNoTrace) {
  TempDir tmp;
  std::string path = tmp.Join("s.db");
  // The SQL of bad succeeds and only its step fails, so table half exists for a moment inside the
  // transaction and has to vanish with the rollback.
  std::vector<Migration> list = {
      {.name = "t", .sql = "CREATE TABLE t (x)"},
      {.name = "bad",
       .sql = "CREATE TABLE half (x)",
       .run = [](const Context&, Tx&) -> Status { return Fail(std::string("boom")); }},
  };
  auto db = DB::OpenWithMigrations(path, list);
  ASSERT_FALSE(db);
  EXPECT_EQ(db.error().message(), "run migration bad: boom");
  auto ro = DB::OpenReadOnly(path);
  ASSERT_TRUE(ro);
  auto tables = (*ro)->Tables(Context::Background());
  ASSERT_TRUE(tables);
  // Table t and its ledger row remain, because each migration commits on its own and a later
  // failure does not undo an earlier one.
  EXPECT_EQ(*tables, (std::vector<std::string>{"schema_migrations", "t"}));
  EXPECT_EQ(Ledger(**ro).size(), 1u);
}

TEST(MigrateTest, NoFKMigrationLeavesForeignKeysOnOnEveryPath) {
  auto fk_of = [](DB& db) {
    // Starts at -1 so that a failed read cannot pass for either on or off.
    int64_t fk = -1;
    EXPECT_TRUE(db.QueryRow(Context::Background(), "PRAGMA foreign_keys").Scan({&fk}));
    return fk;
  };
  TempDir tmp;
  std::vector<Migration> list = {
      {.name = "parent", .sql = "CREATE TABLE p (id INTEGER PRIMARY KEY)"},
      {.name = "rebuild",
       .sql = "CREATE TABLE c (id INTEGER PRIMARY KEY, p_id INTEGER REFERENCES p(id))",
       .run = [](const Context& ctx, Tx& tx) -> Status {
         int64_t fk = -1;
         // SQLite ignores a change to this setting inside a transaction, so it must have been
         // switched off before the one this step runs in. Reading 0 here confirms that.
         if (auto st = tx.QueryRow(ctx, "PRAGMA foreign_keys").Scan({&fk}); !st) return st;
         if (fk != 0) return Fail(std::string("foreign keys were on inside a noFK migration"));
         // Violates the reference; allowed while foreign keys are off.
         if (auto r = tx.Exec(ctx, "INSERT INTO c(p_id) VALUES (42)"); !r) return Fail(r.error());
         return Ok();
       },
       .noFK = true},
  };
  std::string path = tmp.Join("fk.db");
  {
    auto db = DB::OpenWithMigrations(path, list);
    ASSERT_TRUE(db) << db.error().message();
    // Back on after the migration, or the handle would go on accepting rows whose reference points
    // nowhere.
    EXPECT_EQ(fk_of(**db), 1);
  }
  {
    auto db = DB::OpenWithMigrations(path, list);  // skipped: already recorded
    ASSERT_TRUE(db);
    EXPECT_EQ(fk_of(**db), 1);
  }
  auto failing = list;
  // The unfinished statement is a syntax error, which makes a noFK migration fail after foreign
  // keys have been switched off.
  failing.push_back({.name = "fails", .sql = "CREATE TABLE nope (", .noFK = true});
  auto bad = DB::OpenWithMigrations(path, failing);
  ASSERT_FALSE(bad);
  // A failed open closes its handle; what it left on the file is checked through a new one.
  auto db = DB::OpenWithMigrations(path, list);
  ASSERT_TRUE(db);
  EXPECT_EQ(fk_of(**db), 1);
}

TEST(MigrateTest, DroppedLedgerRowIsAppliedAgain) {
  TempDir tmp;
  std::string path = tmp.Join("d.db");
  auto list = ThreeMigrations();
  {
    auto db = DB::OpenWithMigrations(path, list);
    ASSERT_TRUE(db);
    // Removes the record only; the rows that seed_a inserted stay in the table.
    ASSERT_TRUE((*db)->DropMigrationLedgerRow(Context::Background(), "seed_a"));
  }
  auto db = DB::OpenWithMigrations(path, list);
  ASSERT_TRUE(db);
  int64_t n = 0;
  ASSERT_TRUE((*db)->QueryRow(Context::Background(), "SELECT COUNT(*) FROM a").Scan({&n}));
  // Two rows from the first run and two from the second: the runner goes by the ledger and does
  // not look at the data.
  EXPECT_EQ(n, 4);
  // With its row gone the highest version left is 2, so seed_a is given 3 again.
  EXPECT_EQ(Ledger(**db).back(), (LedgerRow{3, "seed_a", Fingerprint(list[2])}));
}

// Each migration breaks or leaves a trace if it is applied twice: the CREATE TABLE would fail on
// the existing table, and a repeated INSERT would leave two rows where one is expected.
std::vector<Migration> ManyMigrations(int n) {
  std::vector<Migration> list;
  for (int i = 0; i < n; ++i) {
    list.push_back({.name = "m" + std::to_string(i),
                    .sql = "CREATE TABLE t" + std::to_string(i) + " (x); INSERT INTO t" + std::to_string(i) + " VALUES (1)"});
  }
  return list;
}

// Opens read-only so that the check cannot itself apply a migration that the racing openers
// missed. It needs n ledger rows and exactly one row in each table.
void ExpectEachRecordedOnce(const std::string& path, int n) {
  auto db = DB::OpenReadOnly(path);
  ASSERT_TRUE(db);
  auto ledger = Ledger(**db);
  ASSERT_EQ(ledger.size(), static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) {
    int64_t rows = 0;
    ASSERT_TRUE((*db)->QueryRow(Context::Background(), "SELECT COUNT(*) FROM t" + std::to_string(i)).Scan({&rows}));
    EXPECT_EQ(rows, 1) << i;
  }
}

TEST(MigrateTest, TwoHandlesMigratingOneFileAtOnceBothSucceed) {
  TempDir tmp;
  std::string path = tmp.Join("race.db");
  auto list = ManyMigrations(30);
  std::vector<std::thread> threads;
  // Atomic because the threads count their successes at the same time.
  std::atomic<int> ok{0};
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&] {
      auto db = DB::OpenWithMigrations(path, list);
      if (db) ++ok;
      else ADD_FAILURE() << db.error().message();
    });
  }
  // The threads use path and list by reference, so they have to finish before the test looks at
  // the file or returns.
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 4);
  ExpectEachRecordedOnce(path, 30);
}

TEST(MigrateTest, TwoProcessesMigratingOneFileAtOnceBothSucceed) {
  TempDir tmp;
  std::string path = tmp.Join("procs.db");
  auto list = ManyMigrations(30);
  std::vector<pid_t> pids;
  for (int i = 0; i < 2; ++i) {
    // The fork comes before this test opens the store in the parent, because an SQLite connection
    // must not be carried across a fork. Each child makes its own.
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      auto db = DB::OpenWithMigrations(path, list);
      // Leaves at once, without running exit handlers or the destructors of objects copied from
      // the parent, such as tmp and the test framework's state. The exit code is the child's whole
      // report.
      _exit(db ? 0 : 1);
    }
    pids.push_back(pid);
  }
  for (pid_t pid : pids) {
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    // The exit code means something only if the child ended normally, so that is tested first; a
    // child killed by a signal counts as a failure.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  ExpectEachRecordedOnce(path, 30);
}

}  // namespace
}  // namespace kiv::db
