// The migration list against the final schema, the seeds, the frozen fingerprints, and the
// upgrade steps on small fixtures: a database is opened with the first N records of the list,
// given old rows in that shape, then brought forward by the rest of the list.
#include <sqlite3.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <set>

#include <fmt/core.h>
#include <gtest/gtest.h>

#include "base/crypto.h"
#include "base/log.h"
#include "db/core/db.h"
#include "prompt/prompt.h"
#include "schema_golden.h"
#include "testing/citations.h"
#include "testing/temp_dir.h"

namespace kiv::db {
namespace {

using kiv::testing::TempDir;

// Runs the migration list against real database files in temporary directories, first on a fresh
// file and then on old data. The fresh tests open a file with the whole list and compare its
// schema, ledger, seeds and constraints with expected text. Most upgrade tests open one path
// twice: an inner scope applies the first N records and writes rows in that shape, its end
// releases the handle, and the next open with a longer list runs the records under test. Lines and
// One bring results back as text, so the SQL does the formatting, and SchemaDump is built on them.
const Context& Bg() {
  static const Context ctx = Context::Background();
  return ctx;
}

// The first n records of the list, as an older build had them.
std::span<const Migration> Upto(size_t n) { return std::span<const Migration>(Migrations()).first(n); }

// The 1-based position of a record in the list.
size_t Position(std::string_view name) {
  // Upto(Position(name) - 1) stops just before a record and Upto(Position(name)) includes it. For
  // "orchestrate_handoff_channel", at position 57, the first form applies 56 records. Tests that
  // look records up by name need no change when the list grows.
  const auto& list = Migrations();
  for (size_t i = 0; i < list.size(); ++i) {
    if (list[i].name == name) return i + 1;
  }
  // ADD_FAILURE is used because a fatal ASSERT needs a function that returns void. The 0 that
  // follows is no real position, since positions start at 1.
  ADD_FAILURE() << "no migration named " << name;
  return 0;
}

// Returns null when the open or a migration fails, with the error already recorded, so callers
// follow it with ASSERT_TRUE(db) before using the pointer. Tests that expect a migration to refuse
// call DB::OpenWithMigrations themselves, because here a refusal counts as a test failure.
std::unique_ptr<DB> MustOpenMigrated(const std::string& path, std::span<const Migration> list = Migrations()) {
  auto db = DB::OpenWithMigrations(path, list);
  if (!db) {
    ADD_FAILURE() << db.error().message();
    return nullptr;
  }
  // The result object owns the unique_ptr, which can't be copied, so ownership has to be moved out
  // to the caller.
  return std::move(*db);
}

// ASSERT_TRUE returns from this helper and not from the test that called it. After a failed
// fixture statement the test runs on with the failure recorded, so read the first failure in the
// output before the later ones.
void MustExec(DB& db, std::string_view sql) {
  auto r = db.Exec(Bg(), sql);
  ASSERT_TRUE(r) << sql << ": " << r.error().message();
}

// Every row of a query whose single column is text (build it with printf/quote in the SQL).
std::vector<std::string> Lines(DB& db, std::string_view sql) {
  // A query that can't be started records a failure and yields an empty list. A test that expects
  // no rows still fails in that case, because of the recorded failure.
  std::vector<std::string> out;
  auto rows = db.Query(Bg(), sql);
  if (!rows) {
    ADD_FAILURE() << sql << ": " << rows.error().message();
    return out;
  }
  while (rows->Next()) {
    // Scanning into an optional lets a SQL NULL through. It comes back as the text NULL, the same
    // spelling that quote() gives, so expected values look alike with and without quote().
    std::optional<std::string> v;
    EXPECT_TRUE(rows->Scan({&v}));
    out.push_back(v.value_or("NULL"));
  }
  // Checked after the loop so that a result which broke off midway isn't taken for a short but
  // complete one.
  EXPECT_TRUE(rows->Err());
  return out;
}

std::string One(DB& db, std::string_view sql) {
  auto lines = Lines(db, sql);
  if (lines.size() != 1) {
    ADD_FAILURE() << sql << ": " << lines.size() << " rows";
    return "";
  }
  return lines[0];
}

// The schema as the golden spells it: per table (by name) its columns in stored order, then its
// indexes sorted, then its foreign keys by column.
std::string SchemaDump(DB& db) {
  std::string out;
  // sqlite_master lists sqlite_sequence too, so that table appears in the dump. Ordering by name
  // makes the output independent of the order in which the records created the tables.
  for (const std::string& table : Lines(db, "SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name")) {
    out += "TABLE " + table + "\n";
    std::string sql = One(db, "SELECT sql FROM sqlite_master WHERE type = 'table' AND name = '" + table + "'");
    bool autoinc = sql.find("AUTOINCREMENT") != std::string::npos;
    // The default is optional because a column without one differs from a column whose default is
    // the empty string. SQLite hands defaults back as SQL text, so the latter arrives as two quote
    // characters and prints as DEFAULT ''.
    struct Column {
      std::string name, type;
      int64_t notnull = 0, pk = 0;
      std::optional<std::string> dflt;
    };
    std::vector<Column> cols;
    {
      // The inner scope ends this query before the index and foreign-key queries start. "notnull"
      // needs its quotes because NOTNULL is an SQLite keyword, and cid is the column's stored
      // position.
      auto rows = db.Query(Bg(), "SELECT name, type, \"notnull\", dflt_value, pk FROM pragma_table_info(?) ORDER BY cid",
                           table);
      if (!rows) {
        ADD_FAILURE() << rows.error().message();
        return out;
      }
      while (rows->Next()) {
        Column c;
        EXPECT_TRUE(rows->Scan({&c.name, &c.type, &c.notnull, &c.dflt, &c.pk}));
        cols.push_back(std::move(c));
      }
    }
    for (const Column& c : cols) {
      std::string line = "  " + c.name;
      // The two columns of sqlite_sequence are declared without a type, so they print as bare
      // names with no trailing space.
      if (!c.type.empty()) line += " " + c.type;
      if (c.notnull) line += " NOT NULL";
      if (c.dflt) line += " DEFAULT " + *c.dflt;
      // pk is 0 outside the primary key and otherwise the 1-based place within it. In
      // project_context, project_id prints PK1 and file prints PK2.
      if (c.pk > 0) line += " PK" + std::to_string(c.pk);
      if (c.pk == 1 && autoinc) line += " AUTOINCREMENT";
      out += line + "\n";
    }
    std::vector<std::string> indexes;
    // Name, uniqueness and origin are packed into one text because Lines reads a single column.
    // The origin is "pk" for a primary key, "u" for a UNIQUE clause and "c" for a CREATE INDEX
    // statement.
    for (const std::string& idx : Lines(db, "SELECT printf('%s|%d|%s', name, \"unique\", origin) FROM "
                                            "pragma_index_list('" +
                                                table + "')")) {
      // Splits at the first and the last bar. "idx_jobs_session|0|c" gives the name
      // idx_jobs_session, not unique, origin c.
      size_t a = idx.find('|'), b = idx.rfind('|');
      std::string name = idx.substr(0, a);
      bool unique = idx.substr(a + 1, b - a - 1) == "1";
      std::string origin = idx.substr(b + 1);
      std::string cols;
      for (const std::string& c : Lines(db, "SELECT printf('%s%s', name, CASE WHEN coll <> 'BINARY' THEN ' "
                                            "COLLATE ' || coll ELSE '' END) FROM pragma_index_xinfo('" +
                                                name + "') WHERE key = 1 ORDER BY seqno")) {
        cols += (cols.empty() ? "" : ", ") + c;
      }
      std::string line;
      // Indexes made by a PRIMARY KEY or UNIQUE clause carry names that SQLite generates, so their
      // columns are printed and the name is dropped. An INTEGER PRIMARY KEY is the rowid itself
      // and has no index, so sessions shows no PRIMARY KEY line while settings does.
      if (origin == "pk") {
        line = "PRIMARY KEY (" + cols + ")";
      } else if (origin == "u") {
        line = "UNIQUE (" + cols + ")";
      } else {
        line = std::string(unique ? "UNIQUE " : "") + "INDEX " + name + " (" + cols + ")";
        std::string isql = One(db, "SELECT sql FROM sqlite_master WHERE type = 'index' AND name = '" + name + "'");
        if (size_t w = isql.find(" WHERE "); w != std::string::npos) line += isql.substr(w);
      }
      indexes.push_back("  " + line);
    }
    // Sorting the finished lines removes the order of creation. By character order INDEX lines
    // come first, then PRIMARY KEY, then "UNIQUE (", then "UNIQUE INDEX", since an opening
    // parenthesis sorts before a letter.
    std::sort(indexes.begin(), indexes.end());
    for (const std::string& l : indexes) out += l + "\n";
    // "from", "table" and "to" are SQL keywords and need quotes. "to" is NULL when a foreign key
    // names a parent table without a column, and COALESCE then prints empty parentheses. The
    // delete action is part of the line because the cascade tests below depend on it.
    for (const std::string& fk : Lines(db, "SELECT printf('  FK %s -> %s(%s) ON DELETE %s', \"from\", \"table\", "
                                           "COALESCE(\"to\", ''), on_delete) FROM pragma_foreign_key_list('" +
                                               table + "') ORDER BY \"from\"")) {
      out += fk + "\n";
    }
  }
  return out;
}

// ---- the fresh database ----

TEST(SchemaTest, FreshDatabaseHasExactlyTheFinalSchema) {
  TempDir tmp;
  auto db = DB::Open(tmp.Join("agent.db"));
  ASSERT_TRUE(db) << db.error().message();
  // Compares the whole text at once, so a changed table, index or delete action shows up as a
  // difference in its own line. A record that alters the final schema has to change the golden
  // text with it.
  EXPECT_EQ(SchemaDump(**db), golden::kFinalSchema);
}

// The list is exact in both directions: a table that a record forgets to create and a helper table
// that a record leaves behind both fail. model_roles, for example, exists after record 28 and must
// be gone, because record 38 turns it into model_aliases.
TEST(SchemaTest, FreshDatabaseHasThe37TablesAndNoIntermediateOnes) {
  TempDir tmp;
  auto db = DB::Open(tmp.Join("agent.db"));
  ASSERT_TRUE(db) << db.error().message();
  auto tables = (*db)->Tables(Bg());
  ASSERT_TRUE(tables);
  const std::vector<std::string> want = {
      "activities",     "activity_extensions", "api_log",  "api_log_bodies",  "call_usage", "client_settings", "config_sync",
      "credentials",    "elide_decisions",     "elide_pins",        "forge_adapters",     "install_identity",
      "jobs",           "memories",            "messages",          "model_aliases",      "model_costs",
      "models",         "notices",             "project_context",   "projects",           "prompt_fragments",
      "providers",      "purposes",            "schema_migrations", "server_auth",        "server_config",
      "session_attributes", "session_summaries", "sessions",        "settings",           "system_prompts",
      "todo_items",     "todo_lists",          "tool_calls",        "tool_hosts",         "tool_output_chunks",
  };
  // Compares whole vectors, so order and duplicates count as well as membership. sqlite_sequence
  // isn't expected from Tables(); the next query accounts for it.
  EXPECT_EQ(*tables, want);
  // The one match is sqlite_sequence, which SQLite creates along with the first AUTOINCREMENT
  // table. A second match would be another internal table that the list above doesn't show.
  EXPECT_EQ(One(**db, "SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name LIKE 'sqlite%'"), "1");
  // SchemaDump looks at tables, indexes and foreign keys, so a view or trigger left by a migration
  // would go unnoticed without this count.
  EXPECT_EQ(One(**db, "SELECT COUNT(*) FROM sqlite_master WHERE type IN ('view', 'trigger')"), "0");
}

// Some records run with foreign keys switched off, during which SQLite accepts dangling
// references. The structure, the references and the switch itself are therefore checked after the
// whole list has run.
TEST(SchemaTest, FreshDatabaseIsConsistent) {
  TempDir tmp;
  auto db = DB::Open(tmp.Join("agent.db"));
  ASSERT_TRUE(db) << db.error().message();
  // integrity_check answers with the single row "ok" when it finds nothing, and with one row for
  // each problem otherwise.
  EXPECT_EQ(Lines(**db, "PRAGMA integrity_check"), std::vector<std::string>{"ok"});
  // foreign_key_check returns one row for each reference without a parent, whether or not
  // enforcement is on. The printf turns such a row into its table and rowid, and an empty result
  // means every reference resolves.
  EXPECT_TRUE(Lines(**db, "SELECT printf('%s %d', \"table\", rowid) FROM pragma_foreign_key_check").empty());
  EXPECT_EQ(One(**db, "PRAGMA foreign_keys"), "1");  // switched back on after the FK-off records
}

// Fingerprints of the 96 records as shipped. A record's SQL and the presence of its step are
// frozen: a changed byte here makes every database that applied it refuse to open.
const char* const kGoldenFingerprints[] = {
    "02f39ba2b193e313bca5ffde8e4f440f9d41d5ca8a84a46700d0e14cae672317",  // v1
    "754ae82b3709d0769dd688691170f848aa7584d311cb8ea31e80aa39674a7a20",  // v2
    "136f27f74f89ae742789405c5383eec4aea883c5f4c23c6a2c8211f42dd38a3e",  // v3
    "c5234eff2d44bc186e70320468ad86ed8215377244b0ac08abc86431c91db857",  // v4
    "8337b73ba4655e413f43060457b784f4844c2f294f541f411d115521a8d34a40",  // v5
    "cd8a820872e54ba7c4ca5607aeb57cd84c1d5c9008eecbe835e13dbf0f373bf7",  // v6
    "2fbc55f0a14dabe48e9e5c37cfcf9f4496124e6a2e36c4ceaaa10e692ebf51bc",  // v7
    "f208b9fba763a9033a33bd0bd8da3df31dae34712dcf7066e2f7fa5e6ff0293b",  // v8
    "16c5c28ae613f7cb0801a6a11aeb8ec135ac7b71ff4383cef14a11a36c471b5b",  // v9
    "49503720c8c13aa372ccd6084b235733471e8351ce33411bf1d47a433afa9b2a",  // v10
    "9736462242ef22a20987da0170ba7604cf56863c84ec22bb41d7ec6c3ae75bbd",  // v11
    "e36585d773cf4b50a432dd15e04103541d8558da8c35a72c50e993aa0bbbadca",  // v12
    "b20ba73172d121370efa86bb1991e776a888078a4e84203f262b28b106021bf6",  // v13
    "dde119b59ff5e15b0e23d3e4e87fb5811dc99395018c52cb3c5ea716d77c39f7",  // v14
    "b20faa662d715317343d1302a6c533736b004bf29e75c9f841007e3f5f88b620",  // v15
    "eeeab8729a43f0d1a7b327b71d88fdc2aab5b2976a4a520e1c21000b9bff9ad9",  // v16
    "07a69ca0e9197bf80f1f61bf4785bf913c9f8ff3160e767df6636bc247d1a658",  // v17
    "1fe9e790336e5ff148300fc956eb604e8ab98dff566079b90113cefd5e684a06",  // v18
    "c5b2016e075e5b8228d5947552c3072eaf9ec6ddd531be8c07347d6ce9dd7444",  // v19
    "fa68cfa4ee509d0ca611bd7828d407a9c853e2852dd7a64c7f945eb02e6e9443",  // v20
    "445ccfafab4a072b729d7de21cbd56af3534251949df80e15f2eeac69b0ef9a9",  // v21
    "8ab78e9ad8adcf5ffbd9ad491e365dc319d6807374f211094602f23982c288fb",  // v22
    "a4a25641b7f79d58970e61e9461785d77cc260f06f42ea7f9df5c4f76019d6b8",  // credentials
    "eda25de457b4eed54565616ad31e1ee7c6be205727c9b3ecfc22d4c792ad93f9",  // sessions_ended
    "6e09e00461d2f5bee1fdd6dd09b963f6224ac0a86fc9f3901438e8f87e1e333d",  // activity_cleanup_turns
    "9f7305a3faba1cabfc2e748489028c82e18efbc30aff40751ca1ca7078714032",  // sessions_project_restrict
    "6bf9fb977fbc8a3680380c4a780b69459321bcfeb8fea4c35d06052f128c96d5",  // projects_builtin
    "691ca1bdd0c9b866b672da5d424b2bcfdcc384f3c3354c766c713353b78ac96a",  // model_roles
    "4c83ea66ac138ee0d3cb7675bbfbd813c29e7bf97b71ad46c218a84f7bb7f633",  // context_budget
    "2a0456f3ccb5044475ab9dc7a1e1939aace19ec1ca56353ba279655414df81d8",  // forge_adapters
    "4247e070d915a1b57627e14570769206a9264881664f0be175740fb86d524acf",  // forge_adapters_host
    "e02aa5e64458fc81c5667db1dfec2a8e0c4499c99bf88211ad94a2de64dbcc5c",  // session_attributes
    "bd3df497261c7264e716e00563d7f9d4434e2ea1b07233c8f2d45f9ae40737aa",  // prompt_fragments
    "d9f2dcfcd1e1c408bbcd9146aaf25bf748c81e07908fc2622166ef3535153472",  // tool_selectors
    "483c289577a9669d328c5b9d28300148c429caaa40b88bdb76044a3cb8d061ed",  // derived_projects
    "cdef7b2faa1e358451bb49800cad5f58d741483aa1ba182dc7b0ca32b44b2c9d",  // jobs
    "b7ef96cc88fb5398e5c7af5a488c7214546cef2a24848dfdce052cc29f23520e",  // jobs_stopped_by_session
    "452987e9375454d93ca9e6262af7075da9d054b5b9653006e60591f53b422a44",  // model_aliases
    "937f2fda44cf575546a41cfa1a091ee03d2f90fc9e9c6da8799725dfe86c3956",  // tool_hosts
    "d5bd4e8b3b181758903f874c04b9cab5ceba8121f6636053a91a9fdc40b5bc08",  // project_tree
    "9edf5783ef0d91e73a314522e7aee00a2c034a0804641d5346048ac7100e60ae",  // project_fields
    "f8fa5894e5281a66832ab9860cfc28024e5c2c9d3d4039167e7660fcf769f2c1",  // purposes
    "6a218eadc08c2f211635be3b9d96cfa56898dada4fc67c4111e7f2048bf61a84",  // prompt_fragment_replaces
    "1ed14891c2539353994b4df93d5395c29b2de8d4374c712b89149af0d6812d94",  // session_workspace_baseline
    "b9d3cce0b401918325c0b34244b2fc9c38ec5068fea3f8869ade858d11c2280e",  // derived_projects_gone
    "b9d3cce0b401918325c0b34244b2fc9c38ec5068fea3f8869ade858d11c2280e",  // anthropic_provider
    "b9d3cce0b401918325c0b34244b2fc9c38ec5068fea3f8869ade858d11c2280e",  // messages_cache_write_tokens
    "b9d3cce0b401918325c0b34244b2fc9c38ec5068fea3f8869ade858d11c2280e",  // model_reasoning_roundtrip
    "b9d3cce0b401918325c0b34244b2fc9c38ec5068fea3f8869ade858d11c2280e",  // activity_outcome_reported
    "fad1a57e09f7582552c371b52efe3f1ba90cd41c39283e5f2cd8cabf4f2f1b8e",  // jobs_watcher_session
    "2977ae18048bd60bb326fb1c3988ab60c70930a90de89cc2871040f0421c6e95",  // jobs_record_outlives_session
    "f11a3a37b67fd55f6387593a1e5f4ec07cd059e4f04b55922a224bcf1cfb0174",  // configure_project_force
    "b9d3cce0b401918325c0b34244b2fc9c38ec5068fea3f8869ade858d11c2280e",  // messages_reasoning_present
    "8aa6fe3df1e9d4d20c78b9eb5358cf90d18445a9f664de3c98dc9e49931d8001",  // elide_decisions
    "b9d3cce0b401918325c0b34244b2fc9c38ec5068fea3f8869ade858d11c2280e",  // model_usable_context
    "4038353a2be6782acd11047bf6fd7f34f8c912cfd2bd5f6a897e1da33e3f17b8",  // tool_call_arg_aliases
    "05ce4854a321647fa5b00f2665fc8eaade9fc25241c480bc941adf31e07838a3",  // orchestrate_handoff_channel
    "b9d3cce0b401918325c0b34244b2fc9c38ec5068fea3f8869ade858d11c2280e",  // subagent_answer_message
    "b9d3cce0b401918325c0b34244b2fc9c38ec5068fea3f8869ade858d11c2280e",  // elide_rent_and_realized_cost
    "fcae0eeb6b582cf62312ea87773c7ae82d95609c9a5dd540e542e7b9f2e41aab",  // install_identity
    "b9d3cce0b401918325c0b34244b2fc9c38ec5068fea3f8869ade858d11c2280e",  // withheld_signatures
    "b9d3cce0b401918325c0b34244b2fc9c38ec5068fea3f8869ade858d11c2280e",  // messages_reasoning_blocks
    "6819a72f64796476b32f26f6bc9b0cdfa3ac80730e619fb8e84424187f4e18f5",  // todo_lists
    "664b2874b6e5c2bff6d031608bee63b4111f39d275d32c2ba7b60247ea8f1d40",  // api_log_headers
    "b9d3cce0b401918325c0b34244b2fc9c38ec5068fea3f8869ade858d11c2280e",  // messages_stop_reasons
    "b9d3cce0b401918325c0b34244b2fc9c38ec5068fea3f8869ade858d11c2280e",  // models_serving
    "0efbc6eebfd4bf7b2dd9df4f63b22c4beccae7c95ee324ccd5f9fae755e6bb00",  // sessions_restart_wake
    "406236f1152f867ce890d81a35f032fb20662158d1eb2a6246b1899155317579",  // api_log_origin
    "04f5b60adb504753f6b136027fba68a0fa30ca50556c37255f3f32c68ff01034",  // skill_expansion_quoting
    "b9d3cce0b401918325c0b34244b2fc9c38ec5068fea3f8869ade858d11c2280e",  // models_system_prompt_budget
    "8c1fae7d93ff8a2f2071a573e19fe2611b61c514d62ac38017630a60a857880c",  // session_summaries
    "b9d3cce0b401918325c0b34244b2fc9c38ec5068fea3f8869ade858d11c2280e",  // purposes_health_setup
    "b9d3cce0b401918325c0b34244b2fc9c38ec5068fea3f8869ade858d11c2280e",  // activities_failure_reason
    "b9d3cce0b401918325c0b34244b2fc9c38ec5068fea3f8869ade858d11c2280e",  // purposes_setup_manual
    "2c3dad3f3c14faa163474eed72a7c23d7a742de2dab6af2c716b166fdcf3bde1",  // skill_configure_cli
    "b9d3cce0b401918325c0b34244b2fc9c38ec5068fea3f8869ade858d11c2280e",  // purposes_orchestrate_merge
    "b9d3cce0b401918325c0b34244b2fc9c38ec5068fea3f8869ade858d11c2280e",  // messages_measured_cost
    "b9d3cce0b401918325c0b34244b2fc9c38ec5068fea3f8869ade858d11c2280e",  // purposes_monitor_grep
    "0b16e92f416b524a230d6757007e238b5bb7930d0c2a7cfa53c3b968efaca899",  // purposes_setup_manual_chapters
    "5118b3eba985e86e923a1b84edb14b3834b60b507ae15024b8cedfd2f36b77b8",  // skills_configure_project_retired
    "462097a79fd7ee9fd873d6606d28481374577fa4ee0fc5a143b2305cbdc435fa",  // skills_table_retired
    "05d930698fad1668928b8ddfb84e83d39d8f6c0f672dde95ed5fe45370520626",  // config_sync_record
    "67d57a94d2cf8a92f2412baa202d5799be1e9e90c38244c0c8c55323483a18e2",  // projects_env
    "dc8a746b415b7071b589e8676f9a9edd98667b16b74cd34338db48a3cb02b36f",  // projects_setup_command
    "9d1cdd8d19c6cab3fcbf5c1c8d40638da7b107427b2cabc3100cbc8122ec86dc",  // elide_refetch_pins
    "4b0f5d6ad63af612973581e93572a964090fa296338256271576e759aae928bf",  // server_settings
    "b9d3cce0b401918325c0b34244b2fc9c38ec5068fea3f8869ade858d11c2280e",  // purposes_monitor_job_tool
    "b9d3cce0b401918325c0b34244b2fc9c38ec5068fea3f8869ade858d11c2280e",  // purposes_health_setup_tool_explain
    "b9d3cce0b401918325c0b34244b2fc9c38ec5068fea3f8869ade858d11c2280e",  // sessions_allowed_tools_job_verbs
    "b9d3cce0b401918325c0b34244b2fc9c38ec5068fea3f8869ade858d11c2280e",  // purposes_monitor_tools_seed_blob
    "3129a57f9dd928e9b5e50d388dfcb916632c6211215183c356a64ac4283df9da",  // messages_history_indexes
    "1ad6c0c80770d17823bcf6db196b8e1a95c94d2cee796261809cb7a67ac85594",  // api_log_bodies
    "0ee710aa0484d2d73e726a2514bc9a952a89ae969022d7d649d525697184798f",  // tool_output_chunks
    "ea7050a20fd7b401573bf2b0ea93d45392a506f7e9d7ecc202e8f1565ab440c8",  // call_usage
    "b9d3cce0b401918325c0b34244b2fc9c38ec5068fea3f8869ade858d11c2280e",  // purposes_texts_uncited
    "b9d3cce0b401918325c0b34244b2fc9c38ec5068fea3f8869ade858d11c2280e",  // cache_write_1h
};

// Checks the fingerprints twice, as stored in the ledger of a new database and as computed from
// the list in memory. Adding a record means adding its fingerprint at the end of the array and
// raising the counts; the existing entries stay as they are.
TEST(SchemaTest, LedgerRecordsEveryMigrationInOrderUnderItsFrozenFingerprint) {
  TempDir tmp;
  auto db = DB::Open(tmp.Join("agent.db"));
  ASSERT_TRUE(db) << db.error().message();
  const auto& list = Migrations();
  // The loop below uses one index for the list, the array and the ledger, so all three lengths are
  // asserted first. ASSERT stops the test before an index could run past the shorter one.
  ASSERT_EQ(list.size(), 96u);
  ASSERT_EQ(std::size(kGoldenFingerprints), 96u);
  auto ledger = Lines(**db, "SELECT printf('%d %s %s', version, name, fingerprint) FROM schema_migrations ORDER BY version");
  ASSERT_EQ(ledger.size(), 96u);
  // The length 4 is given because the literal begins with a NUL character, at which an ordinary C
  // string would end. This is the fingerprint of a record that has a step and no SQL.
  const std::string step_only = Sha256Hex(std::string_view("\0run", 4));
  for (size_t i = 0; i < list.size(); ++i) {
    SCOPED_TRACE(list[i].name);
    // The ledger's version is the 1-based position: for i = 22 the expected line begins "23
    // credentials". Inserting a record in the middle would shift all later versions and fail here.
    EXPECT_EQ(ledger[i], std::to_string(i + 1) + " " + list[i].name + " " + kGoldenFingerprints[i]);
    EXPECT_EQ(Fingerprint(list[i]), kGoldenFingerprints[i]);
    // Records without SQL share one fingerprint, so for them it says that a step exists and
    // nothing about what the step does. A change inside such a step isn't caught here; the upgrade
    // tests below check steps by their effect on data.
    if (list[i].sql.empty()) {
      EXPECT_EQ(kGoldenFingerprints[i], step_only);
    }
  }
}

// Pins which records carry a step, which run with foreign keys off and which hold just an SQL
// comment. The fingerprint test covers the SQL and the presence of a step, but the foreign-key
// switch is checked here.
TEST(SchemaTest, ListCarriesItsStepsAndForeignKeySwitches) {
  const auto& list = Migrations();
  ASSERT_EQ(list.size(), 96u);
  // Positions count from 1, to match the ledger's version column. Record 26 is in fk_off without
  // being here: it has its foreign keys off while plain SQL runs.
  const std::set<size_t> with_step = {20, 27, 28, 32, 33, 34, 35, 37, 38, 39, 40, 42, 43, 45, 46, 47, 48, 49, 50, 53,
                                      55, 58, 59, 61, 62, 65, 66, 70, 72, 73, 74, 76, 77, 78, 79, 80, 87, 88, 89, 90,
                                      95, 96};
  const std::set<size_t> fk_off = {26, 28, 40, 42, 43, 45};
  const std::set<size_t> comment_only = {34, 35, 37, 50};
  std::set<std::string> names;
  size_t no_sql = 0;
  for (size_t i = 0; i < list.size(); ++i) {
    size_t pos = i + 1;
    SCOPED_TRACE(list[i].name);
    // The cast turns the step into a plain yes or no, so both sides of the comparison are bool.
    EXPECT_EQ(static_cast<bool>(list[i].run), with_step.contains(pos));
    EXPECT_EQ(list[i].noFK, fk_off.contains(pos));
    // The first 22 records are named by number alone, "v1" to "v22"; from position 23 on, names
    // are words.
    if (pos <= 22) {
      EXPECT_EQ(list[i].name, "v" + std::to_string(pos));
    }
    // insert reports false for a name already in the set. Names must be unique because ledger rows
    // are looked up and dropped by name, and the ledger has a unique index on it.
    EXPECT_TRUE(names.insert(list[i].name).second);
    if (list[i].sql.empty()) ++no_sql;
    // These four records have SQL text that begins with a line break and an SQL comment. The text
    // isn't empty, so each has a fingerprint of its own and doesn't count in no_sql.
    if (comment_only.contains(pos)) {
      EXPECT_EQ(list[i].sql.rfind("\n--", 0), 0u) << list[i].sql;
    }
  }
  EXPECT_EQ(with_step.size(), 42u);
  // Each of the 26 records without SQL has a step, which leaves 42 - 26 = 16 records that carry
  // both. The total also guards against an SQL text that became empty by accident.
  EXPECT_EQ(no_sql, 26u);
}

// Checks the rows a new store starts with, after the whole list has run. Seeds written by an early
// record and rewritten by later ones are compared in their final form, so a change to any purpose
// text in the list shows up here.
TEST(SchemaTest, FreshDatabaseHoldsTheSeeds) {
  TempDir tmp;
  auto db = DB::Open(tmp.Join("agent.db"));
  ASSERT_TRUE(db) << db.error().message();
  DB& d = **db;

  // quote() keeps NULL apart from the empty string. The three built-in projects hold '' or '[]' in
  // most fields, while the two limits, the instructions and the parent are NULL. Ids 1 to 3 are
  // relied on by fixtures below that insert sessions with a literal project id.
  EXPECT_EQ(Lines(d, "SELECT printf('%d|%s|%s|%s|%s|%s|%s|%s|%s|%s|%s|%s|%s|%s|%s|%s|%s|%s|%d|%s|%d|%d', id, name, "
                     "quote(base), quote(git_remotes), quote(test_command), quote(lint_command), "
                     "quote(build_command), quote(skills_dir), quote(languages), quote(context_files), quote(host), "
                     "quote(strategy), quote(model), quote(purpose), quote(attributes), quote(context_budget), "
                     "quote(max_turn_iterations), quote(instructions), builtin, quote(parent_id), created_at, "
                     "updated_at) FROM projects ORDER BY id"),
            (std::vector<std::string>{
                "1|__legacy__|''|'[]'|''|''|''|''|'[]'|'[]'|'caller'|'shared'|'main'|'freehand'|'[]'|NULL|NULL|NULL|1|NULL|0|0",
                "2|__setup__|''|'[]'|''|''|''|''|'[]'|'[]'|'caller'|'shared'|'main'|'setup'|'[]'|NULL|NULL|NULL|1|NULL|0|0",
                "3|local|''|'[]'|''|''|''|''|'[]'|'[]'|'caller'|'shared'|'main'|'freehand'|'[]'|NULL|NULL|NULL|1|NULL|0|0",
            }));

  // Ordered by rowid, so the order of seeding counts too. For tools, NULL and a list are different
  // values: monitor is the one purpose with a list, and the one with bare set to 1.
  EXPECT_EQ(Lines(d, "SELECT printf('%s|%s|%s|%d', name, write, quote(tools), bare) FROM purposes ORDER BY rowid"),
            (std::vector<std::string>{
                "freehand|any|NULL|0",
                "code|branch|NULL|0",
                "review|no-commit|NULL|0",
                "research|none|NULL|0",
                "orchestrate|no-commit|NULL|0",
                "monitor|none|'[\"keep_watching\",\"job\",\"ask_parent\"]'|1",
                "setup|none|NULL|0",
                "health-setup|branch|NULL|0",
            }));
  // A list stored as a BLOB can hold the same bytes and still be another type to SQLite.
  // OldSeedsAreBroughtUpToDate starts from such a row and expects it to become text.
  EXPECT_EQ(One(d, "SELECT typeof(tools) FROM purposes WHERE name = 'monitor'"), "text");
  // Compared with the function's result and not with a copy of the text, so the stored setup
  // instructions must equal what the program builds today.
  EXPECT_EQ(One(d, "SELECT instructions FROM purposes WHERE name = 'setup'"), prompt::SetupBlock());
  EXPECT_EQ(One(d, "SELECT description FROM purposes WHERE name = 'research'"), "look and report");
  EXPECT_EQ(One(d, "SELECT instructions FROM purposes WHERE name = 'freehand'"),
            "Make changes directly on the default branch from the user's prompts, and commit there immediately. Do "
            "not create feature branches or pull requests.");
  // Pins the first line and the number of line breaks of the watcher text, so its wording can vary
  // within that shape. rfind with position 0 tests for a prefix.
  std::string watcher = One(d, "SELECT instructions FROM purposes WHERE name = 'monitor'");
  EXPECT_EQ(watcher.rfind("You are a watcher.\n", 0), 0u);
  EXPECT_EQ(std::count(watcher.begin(), watcher.end(), '\n'), 6);
  // The comma straight after "transcript" matters: an earlier seed had a rule label in between,
  // and this phrase isn't found while the label is there.
  std::string orchestrator = One(d, "SELECT instructions FROM purposes WHERE name = 'orchestrate'");
  EXPECT_NE(orchestrator.find("read what they hand off on the pull request rather than a child's transcript,"),
            std::string::npos);
  // The tool list must name the manual tool, and the retired name must not appear anywhere in the
  // text, not just be missing from that list.
  std::string health = One(d, "SELECT instructions FROM purposes WHERE name = 'health-setup'");
  EXPECT_NE(health.find(R"(tools: ["manual"])"), std::string::npos);
  EXPECT_EQ(health.find("tool_explain"), std::string::npos);
  // A built-in text points only at what a user can open.
  for (const std::string& text : Lines(d, "SELECT name || ': ' || description || ' ' || instructions FROM purposes")) {
    // An empty string means that no citation was found. All the joined columns are NOT NULL, so
    // the concatenation can't turn into NULL and skip a purpose unnoticed.
    EXPECT_EQ(kiv::testing::Citation(text), "") << text;
  }
  // The seeds were written at one moment, by the step, not left at zero.
  EXPECT_EQ(One(d, "SELECT COUNT(*) FROM purposes WHERE created_at <= 0 OR updated_at < created_at"), "0");

  // The prompt contains line breaks but is one row, so it stays one element of the list. Its
  // created_at is 0, unlike the purposes, whose times are set when the step runs.
  EXPECT_EQ(Lines(d, "SELECT printf('%d|%d|%d|%s', version, active, created_at, content) FROM system_prompts"),
            std::vector<std::string>{"1|1|0|You are kiv-agent, a personal coding assistant.\n"
                                     "Be concise, factual and direct.\n"
                                     "Use the available tools to inspect and modify the workspace.\n"
                                     "Never claim that something happened unless a tool's output confirms it."});
  // prompt_fragments is empty here although record 33 seeds it: its texts move into purposes and
  // the rows are removed later in the list. The other tables start without rows.
  for (const char* empty : {"prompt_fragments", "tool_hosts", "model_aliases", "sessions", "providers", "models",
                            "memories", "settings", "install_identity"}) {
    EXPECT_EQ(One(d, std::string("SELECT COUNT(*) FROM ") + empty), "0") << empty;
  }
}

// Reopening an up-to-date file applies nothing and commits nothing: another connection sees the
// same data version before and after.
TEST(SchemaTest, ReopenWritesNothing) {
  // Guards against a record or seed that runs at every start. Comparing the contents wouldn't be
  // enough, since a write of the same values leaves them equal, so the test also watches for
  // commits.
  TempDir tmp;
  std::string path = tmp.Join("agent.db");
  std::vector<std::string> ledger;
  {
    auto db = DB::Open(path);
    ASSERT_TRUE(db) << db.error().message();
    // applied_at is part of the text, so a ledger row that was deleted and written again with a
    // new time would differ even when its name and fingerprint match.
    ledger = Lines(**db, "SELECT printf('%d %s %s %d', version, name, fingerprint, applied_at) FROM schema_migrations");
  }
  sqlite3* raw = nullptr;
  ASSERT_EQ(sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  // Prepares and finalizes the statement on each call, so no open read is left on the file while
  // the store is opened again.
  auto data_version = [&] {
    sqlite3_stmt* st = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(raw, "PRAGMA data_version", -1, &st, nullptr), SQLITE_OK);
    EXPECT_EQ(sqlite3_step(st), SQLITE_ROW);
    int64_t v = sqlite3_column_int64(st, 0);
    sqlite3_finalize(st);
    return v;
  };
  // Taken after the first handle was closed, so anything committed while creating or closing the
  // file is already counted.
  int64_t before = data_version();
  {
    auto db = DB::Open(path);
    ASSERT_TRUE(db) << db.error().message();
    EXPECT_EQ(Lines(**db, "SELECT printf('%d %s %s %d', version, name, fingerprint, applied_at) FROM schema_migrations"),
              ledger);
  }
  EXPECT_EQ(data_version(), before);
  sqlite3_close(raw);
}

// ---- constraints of the final schema ----

TEST(SchemaTest, ConstraintsRefuseWhatTheSchemaForbids) {
  // Builds one valid set of rows, tries statements that each break a rule, then deletes the
  // parents to see what goes with them. The accepted inserts matter as well: they show that the
  // rules aren't stricter than intended.
  TempDir tmp;
  auto opened = DB::Open(tmp.Join("agent.db"));
  ASSERT_TRUE(opened) << opened.error().message();
  DB& db = **opened;
  // Parents are inserted before children because foreign keys are enforced. The tables are empty,
  // so the provider, the model and the session each get id 1, which the later statements use as a
  // literal.
  MustExec(db, "INSERT INTO providers (name, base_url, created_at) VALUES ('p', 'u', 1)");
  MustExec(db, "INSERT INTO models (provider_id, name, created_at) VALUES (1, 'm', 1)");
  MustExec(db, "INSERT INTO model_costs (provider_id, model_name, input, cache_read, output, created_at, updated_at) "
               "VALUES (1, 'm', 1, 1, 1, 1, 1)");
  // Project 3 is the seeded "local", and this session is what makes its deletion fail below.
  MustExec(db, "INSERT INTO sessions (created_at, updated_at, project_id) VALUES (1, 1, 3)");
  // Naming model 1 here is what keeps that model from being deleted in the refused cases.
  MustExec(db, "INSERT INTO messages (session_id, role, created_at, model_id, tool_call_id) VALUES (1, 'assistant', 1, 1, '')");
  MustExec(db, "INSERT INTO messages (session_id, role, created_at, tool_call_id) VALUES (1, 'tool', 1, 'c1')");
  // Two tool messages with an empty call id in one session are both accepted, because the unique
  // index on answers covers non-empty ids. Without that condition the second insert would fail.
  MustExec(db, "INSERT INTO messages (session_id, role, created_at, tool_call_id) VALUES (1, 'tool', 1, '')");
  MustExec(db, "INSERT INTO messages (session_id, role, created_at, tool_call_id) VALUES (1, 'tool', 1, '')");
  // List 2 becomes the child of an item in list 1, which sets up the refused deletion of a list
  // that is named as a child.
  MustExec(db, "INSERT INTO todo_lists (id, title, created_at) VALUES (1, 'Groceries', 1), (2, 'child', 1)");
  MustExec(db, "INSERT INTO todo_items (list_id, seq, title, prompt, child_list_id, created_at) VALUES (1, 1, 't', 'p', 2, 1)");
  MustExec(db, "INSERT INTO server_config (id, alias, host, cert_pem, key_pem, token, created_at) VALUES (1, 'a', 'h', 'c', 'k', 't', 1)");
  MustExec(db, "INSERT INTO install_identity (id, install_id) VALUES (1, 'x')");

  // The short name is printed when a statement is accepted, since the SQL alone wouldn't say which
  // rule was expected to stop it.
  struct Case {
    const char* what;
    const char* sql;
  };
  // Each statement is valid apart from one point. 'GROCERIES' collides with 'Groceries' because
  // the title index ignores case, and the session insert leaves out a NOT NULL project_id. The
  // second rows for server_config and install_identity use a new id, which no key or index in the
  // schema dump forbids, so the one-row rule is tested here and not by the dump.
  const Case refused[] = {
      {"second server_config row", "INSERT INTO server_config (id, alias, host, cert_pem, key_pem, token, created_at) VALUES (2, 'a', 'h', 'c', 'k', 't', 1)"},
      {"second install_identity row", "INSERT INTO install_identity (id, install_id) VALUES (2, 'y')"},
      {"model in use by a message", "DELETE FROM models WHERE id = 1"},
      {"project with sessions", "DELETE FROM projects WHERE id = 3"},
      {"session without project", "INSERT INTO sessions (created_at, updated_at) VALUES (1, 1)"},
      {"second answer to one call", "INSERT INTO messages (session_id, role, created_at, tool_call_id) VALUES (1, 'tool', 1, 'c1')"},
      {"list title differing in case", "INSERT INTO todo_lists (title, created_at) VALUES ('GROCERIES', 1)"},
      {"list named as a child", "DELETE FROM todo_lists WHERE id = 2"},
      {"duplicate model", "INSERT INTO models (provider_id, name, created_at) VALUES (1, 'm', 1)"},
      {"duplicate model cost", "INSERT INTO model_costs (provider_id, model_name, input, cache_read, output, created_at, updated_at) VALUES (1, 'm', 1, 1, 1, 1, 1)"},
      {"duplicate project", "INSERT INTO projects (name, created_at, updated_at) VALUES ('local', 1, 1)"},
  };
  for (const Case& c : refused) EXPECT_FALSE(db.Exec(Bg(), c.sql)) << c.what;

  // A project row that names only its name and times leaves every field unset.
  MustExec(db, "INSERT INTO projects (name, created_at, updated_at) VALUES ('bare', 1, 1)");
  // A project created with little more than a name holds NULL in these fields, where the seeded
  // projects hold empty strings. The two states must stay distinct, so the columns can have no
  // default.
  EXPECT_EQ(One(db, "SELECT printf('%s %s %s %d', quote(base), quote(model), quote(setup_command), builtin) FROM "
                    "projects WHERE name = 'bare'"),
            "NULL NULL NULL 0");
  // Deleting the session takes its messages; the provider takes its models and prices.
  MustExec(db, "DELETE FROM sessions WHERE id = 1");
  EXPECT_EQ(One(db, "SELECT COUNT(*) FROM messages"), "0");
  // This works because the session and its messages are gone. While a message named model 1, the
  // cascade from provider to models would have been refused, as the single delete of the model was
  // above.
  MustExec(db, "DELETE FROM providers WHERE id = 1");
  // Counts can't be negative, so a sum of 0 means that both tables are empty.
  EXPECT_EQ(One(db, "SELECT (SELECT COUNT(*) FROM models) + (SELECT COUNT(*) FROM model_costs)"), "0");
}

// Deleting a session cascades to its own rows and detaches the rows that only point at it.
TEST(SchemaTest, SessionDeleteCascadesAndDetaches) {
  // Session 1 gets a row in every table that belongs to a session here, and session 2, a job and
  // an activity merely point at it. One delete then shows which foreign keys cascade and which are
  // set to NULL.
  TempDir tmp;
  auto opened = DB::Open(tmp.Join("agent.db"));
  ASSERT_TRUE(opened) << opened.error().message();
  DB& db = **opened;
  MustExec(db, "INSERT INTO sessions (id, created_at, updated_at, project_id) VALUES (1, 1, 1, 1)");
  // Session 2 refers to session 1 twice, as parent and as seed, so both columns must be cleared
  // for it to survive.
  MustExec(db, "INSERT INTO sessions (id, created_at, updated_at, project_id, parent_id, seed_from) VALUES (2, 1, 1, 1, 1, 1)");
  MustExec(db, "INSERT INTO messages (id, session_id, role, created_at) VALUES (1, 1, 'user', 1)");
  MustExec(db, "INSERT INTO tool_calls (session_id, call_id, tool, created_at) VALUES (1, 'c', 't', 1)");
  MustExec(db, "INSERT INTO api_log (session_id, direction, bytes, payload, created_at) VALUES (1, 'request', 1, 'x', 1)");
  MustExec(db, "INSERT INTO session_summaries (session_id) VALUES (1)");
  MustExec(db, "INSERT INTO session_attributes (session_id, turn_no, created_at) VALUES (1, 1, 1)");
  MustExec(db, "INSERT INTO elide_decisions (session_id) VALUES (1)");
  // The pin hangs on both the session and message 1, which is why that message was given an
  // explicit id. Deleting the session removes the pin along either path.
  MustExec(db, "INSERT INTO elide_pins (session_id, kind, key, message_id, refetched_at) VALUES (1, 'k', 'x', 1, 1)");
  MustExec(db, "INSERT INTO notices (session_id, kind, created_at) VALUES (1, 'poke', 1)");
  MustExec(db, "INSERT INTO activities (kind, owner_session, deadline_at, original_duration_ms, heartbeat_interval_ms, created_at) VALUES ('job', 1, 1, 1, 1, 1)");
  // activity_id 1 is the activity from the line before. by_session also names session 1 but isn't
  // a foreign key, so it doesn't tie this row to the session.
  MustExec(db, "INSERT INTO activity_extensions (activity_id, by_session, duration_ms, created_at) VALUES (1, 1, 1, 1)");
  MustExec(db, "INSERT INTO jobs (session_id, watcher_session_id) VALUES (1, 1)");
  // created_at differs from the accepted row, so the refusal comes from the unique pair of session
  // and turn number.
  EXPECT_FALSE(db.Exec(Bg(), "INSERT INTO session_attributes (session_id, turn_no, created_at) VALUES (1, 1, 2)"));
  // A notice that hasn't been delivered holds NULL and not 0, unlike many other time columns in
  // this schema, which default to 0.
  EXPECT_EQ(One(db, "SELECT quote(delivered_at) FROM notices"), "NULL");

  MustExec(db, "DELETE FROM sessions WHERE id = 1");
  for (const char* gone : {"messages", "tool_calls", "api_log", "session_summaries", "session_attributes",
                           "elide_decisions", "elide_pins", "notices"}) {
    // Joins the table name into the query, because SQLite can't bind a name as a parameter. The
    // names are the literals in the list above.
    EXPECT_EQ(One(db, std::string("SELECT COUNT(*) FROM ") + gone), "0") << gone;
  }
  EXPECT_EQ(One(db, "SELECT printf('%s %s', quote(parent_id), quote(seed_from)) FROM sessions WHERE id = 2"), "NULL NULL");
  EXPECT_EQ(One(db, "SELECT printf('%s %s', quote(session_id), quote(watcher_session_id)) FROM jobs"), "NULL NULL");
  EXPECT_EQ(One(db, "SELECT quote(owner_session) FROM activities"), "NULL");
  // The extension belongs to the activity and not to the session. The activity stays with its
  // owner cleared, so its extension stays too; an activity that cascaded would have taken it
  // along.
  EXPECT_EQ(One(db, "SELECT COUNT(*) FROM activity_extensions"), "1");
}

// ---- upgrade steps on small fixtures ----

TEST(SchemaUpgradeTest, WorkflowRewritesAndContextFiles) {
  TempDir tmp;
  std::string path = tmp.Join("agent.db");
  {
    // Seven records give projects its old workflow and read_agents columns, which the rows below
    // fill with all the values that the next two records handle.
    auto db = MustOpenMigrated(path, Upto(7));
    ASSERT_TRUE(db);
    MustExec(*db, "INSERT INTO projects (name, workflow, read_agents, created_at, updated_at) VALUES "
                  "('a', 'always-pr', 1, 1, 1), ('b', 'issues-only', 0, 1, 1), ('c', 'always-on-main', 0, 1, 1), "
                  "('d', 'readonly', 0, 1, 1)");
  }
  auto db = MustOpenMigrated(path, Upto(9));
  ASSERT_TRUE(db);
  // Project a had read_agents = 1 and gets ["AGENTS.md"], while the others had 0 and get an empty
  // list. always-pr and issues-only both become issue-to-pr, always-on-main becomes freehand, and
  // readonly is kept.
  EXPECT_EQ(Lines(*db, "SELECT printf('%s %s %s', name, workflow, context_files) FROM projects ORDER BY name"),
            (std::vector<std::string>{"a issue-to-pr [\"AGENTS.md\"]", "b issue-to-pr []", "c freehand []",
                                      "d readonly []"}));
}

// The old shape accepts several answers to one tool call, which the later unique index on tool
// answers would refuse. The duplicates have to be removed, but without touching rows that merely
// look alike.
TEST(SchemaUpgradeTest, DuplicateToolAnswersKeepTheNewest) {
  TempDir tmp;
  std::string path = tmp.Join("agent.db");
  {
    auto db = MustOpenMigrated(path, Upto(14));
    ASSERT_TRUE(db);
    MustExec(*db, "INSERT INTO sessions (id, created_at, updated_at) VALUES (1, 1, 1), (2, 1, 1)");
    // Messages 1 to 3 answer the same call in the same session, so the highest id, 3, is kept.
    // Message 4 has the same call id in another session, 5 and 6 have no call id, and 7 isn't a
    // tool message, so none of them is a duplicate.
    MustExec(*db, "INSERT INTO messages (id, session_id, role, created_at, tool_call_id) VALUES "
                  "(1, 1, 'tool', 1, 'c'), (2, 1, 'tool', 1, 'c'), (3, 1, 'tool', 1, 'c'), (4, 2, 'tool', 1, 'c'), "
                  "(5, 1, 'tool', 1, ''), (6, 1, 'tool', 1, ''), (7, 1, 'user', 1, 'c')");
  }
  auto db = MustOpenMigrated(path, Upto(15));
  ASSERT_TRUE(db);
  EXPECT_EQ(Lines(*db, "SELECT id FROM messages ORDER BY id"),
            (std::vector<std::string>{"3", "4", "5", "6", "7"}));
}

// Old tool calls don't say which message asked for them, so record 20 has to work it out from
// times and ids. A message_id of 0 means that no message was found.
TEST(SchemaUpgradeTest, ToolCallsArePairedWithTheirAssistantMessage) {
  TempDir tmp;
  std::string path = tmp.Join("agent.db");
  {
    auto db = MustOpenMigrated(path, Upto(19));
    ASSERT_TRUE(db);
    MustExec(*db, "INSERT INTO sessions (id, created_at, updated_at) VALUES (1, 1, 1), (2, 1, 1)");
    // Session 1, in time order: user, assistant with calls, tool answer, assistant without calls.
    MustExec(*db, "INSERT INTO messages (id, session_id, role, created_at, tool_calls) VALUES "
                  "(10, 1, 'user', 100, ''), (11, 1, 'assistant', 200, '[{\"id\":\"a\"}]'), "
                  "(12, 1, 'tool', 300, ''), (13, 1, 'assistant', 400, '')");
    // Call 1, at 50, comes before every message and gets 0. Call 2, at 200, matches assistant
    // message 11 made at the same moment, and call 3, at 350, still belongs to 11, since the tool
    // answer in between doesn't count. Calls 4 and 5 fall at or after message 13, an assistant
    // message without calls, and get 0 instead of reaching back to 11.
    MustExec(*db, "INSERT INTO tool_calls (id, session_id, call_id, tool, created_at) VALUES "
                  "(1, 1, 'early', 't', 50), (2, 1, 'x', 't', 200), (3, 1, 'y', 't', 350), (4, 1, 'z', 't', 400), "
                  "(5, 1, 'w', 't', 500)");
    // Session 2: a call id rewritten to name its message outright.
    MustExec(*db, "INSERT INTO messages (id, session_id, role, created_at, tool_calls) VALUES "
                  "(20, 2, 'assistant', 100, '[{\"id\":\"call#20\"}]'), (21, 2, 'user', 150, '')");
    MustExec(*db, "INSERT INTO tool_calls (id, session_id, call_id, tool, created_at) VALUES (6, 2, 'call#20', 't', 900)");
  }
  auto db = MustOpenMigrated(path, Upto(20));
  ASSERT_TRUE(db);
  EXPECT_EQ(Lines(*db, "SELECT printf('%d:%d', id, message_id) FROM tool_calls ORDER BY id"),
            (std::vector<std::string>{"1:0", "2:11", "3:11", "4:0", "5:0", "6:20"}));
}

// Record 26 rebuilds sessions with foreign keys off. The test looks for three things such a
// rebuild can lose: the rows that refer to the table, the AUTOINCREMENT counter, and the
// foreign-key switch.
TEST(SchemaUpgradeTest, SessionsRebuildMovesOrphansToLegacyAndKeepsIdsUnused) {
  TempDir tmp;
  std::string path = tmp.Join("agent.db");
  {
    auto db = MustOpenMigrated(path, Upto(25));
    ASSERT_TRUE(db);
    // Two built-in projects exist by now, so this one gets id 3, the id that sessions 1 and 3
    // name.
    MustExec(*db, "INSERT INTO projects (name, created_at, updated_at) VALUES ('p', 1, 1)");
    MustExec(*db, "INSERT INTO sessions (id, created_at, updated_at, project_id) VALUES (1, 1, 1, 3), (2, 1, 1, NULL), (3, 1, 1, 3)");
    MustExec(*db, "INSERT INTO messages (session_id, role, created_at) VALUES (1, 'user', 1), (2, 'user', 1)");
    // Leaves the highest session id as 2 while the AUTOINCREMENT counter stays at 3. The last
    // check of the test depends on this gap.
    MustExec(*db, "DELETE FROM sessions WHERE id = 3");
  }
  auto db = MustOpenMigrated(path, Upto(26));
  ASSERT_TRUE(db);
  EXPECT_EQ(Lines(*db, "SELECT printf('%d:%s', s.id, p.name) FROM sessions s JOIN projects p ON p.id = s.project_id ORDER BY s.id"),
            (std::vector<std::string>{"1:p", "2:__legacy__"}));
  EXPECT_EQ(One(*db, "SELECT COUNT(*) FROM messages"), "2");  // the rebuild took no transcript with it
  // The switch must be back on after a record that ran without it, or later writes on this
  // connection would accept dangling references.
  EXPECT_EQ(One(*db, "PRAGMA foreign_keys"), "1");
  MustExec(*db, "INSERT INTO sessions (created_at, updated_at, project_id) VALUES (1, 1, 1)");
  // The new id is 4 although the highest existing one is 2, so the counter of 3 was carried over.
  // A rebuilt table that started from its copied rows would hand out 3, the id of the deleted
  // session.
  EXPECT_EQ(One(*db, "SELECT MAX(id) FROM sessions"), "4");
}

// Before record 28 a model's role was a column, so one model used in two roles took two rows. The
// record keeps one row for each provider and name, moves the roles into a table of their own and
// points the messages at the surviving rows.
TEST(SchemaUpgradeTest, ModelRowsCollapseAndRolesBindTheSurvivor) {
  TempDir tmp;
  std::string path = tmp.Join("agent.db");
  {
    auto db = MustOpenMigrated(path, Upto(27));
    ASSERT_TRUE(db);
    MustExec(*db, "INSERT INTO providers (id, name, base_url, created_at) VALUES (1, 'p', 'u', 1)");
    // Rows 1 and 2 are the same model in two roles, and rows 1 and 3 both claim the role main. One
    // insert thus covers both conflicts that the step has to settle.
    MustExec(*db, "INSERT INTO models (id, provider_id, name, role, reasoning_effort, created_at) VALUES "
                  "(1, 1, 'x', 'main', 'low', 1), (2, 1, 'x', 'cheap', 'high', 1), (3, 1, 'y', 'main', '', 1)");
    MustExec(*db, "INSERT INTO sessions (id, created_at, updated_at, project_id) VALUES (1, 1, 1, 1)");
    MustExec(*db, "PRAGMA foreign_keys = OFF");  // an old store may hold a message of a vanished model
    MustExec(*db, "INSERT INTO messages (session_id, role, created_at, model_id) VALUES (1, 'assistant', 1, 2), "
                  "(1, 'assistant', 1, 3), (1, 'assistant', 1, 99)");
  }
  // Catches the log lines of the migration. The saved logger goes back before the first assertion,
  // because a fatal failure in between would leave later tests writing into this sink.
  auto sink = std::make_shared<MemorySink>();
  auto saved = DefaultLogger();
  SetDefaultLogger(std::make_shared<Logger>(sink, Logger::Format::kDefault));
  auto db = MustOpenMigrated(path, Upto(28));
  SetDefaultLogger(saved);
  ASSERT_TRUE(db);
  EXPECT_EQ(Lines(*db, "SELECT printf('%d %s %s', id, name, reasoning_effort) FROM models ORDER BY id"),
            (std::vector<std::string>{"1 x low", "3 y "}));
  // The message of the collapsed row 2 now names row 1, and the one for model 3 is unchanged. 99
  // never matched a model and is kept as it was, so the step doesn't rewrite references it can't
  // resolve.
  EXPECT_EQ(Lines(*db, "SELECT model_id FROM messages ORDER BY id"), (std::vector<std::string>{"1", "3", "99"}));
  // cheap points at survivor 1 but keeps the effort "high" of the collapsed row 2. main went to
  // row 1 with "low"; row 3 stays as a model but loses its claim to the role.
  EXPECT_EQ(Lines(*db, "SELECT printf('%s %d %s', role, model_id, effort) FROM model_roles ORDER BY role"),
            (std::vector<std::string>{"cheap 1 high", "main 1 low"}));
  std::string log = sink->Text();
  EXPECT_NE(log.find("a duplicate model row was collapsed"), std::string::npos) << log;
  // These ids tie the log to the fixture: row 1 survives the duplicate, and row 3 loses the role
  // main to model 1. The operator has no other trace of a dropped binding, because the role column
  // is gone afterwards.
  EXPECT_NE(log.find("survivor_id=1"), std::string::npos) << log;
  EXPECT_NE(log.find("lost_id=3"), std::string::npos) << log;
  EXPECT_NE(log.find("binding_model_id=1"), std::string::npos) << log;
  EXPECT_EQ(One(*db, "SELECT COUNT(*) FROM pragma_table_info('models') WHERE name = 'role'"), "0");
}

// Record 39 moves a tool host's details from the projects that pin it into one record for each
// host. Two projects that disagree can't both be right, so the open fails with a message naming
// them instead of choosing one.
TEST(SchemaUpgradeTest, ToolHostPinsAreRecordedOrRefusedWhenTheyDisagree) {
  struct Case {
    // Project a has "x"; this is the value for project b on the same host. An empty value counts
    // as a disagreement too, so it isn't filled in from the other project.
    const char* hostname_b;
    const char* want_error;  // empty: succeeds
  };
  const Case cases[] = {
      {"x", ""},
      {"", "migrate tool host records: projects \"a\" and \"b\" both pin tool host \"h\" but disagree about its "
           "hostname (\"x\" vs \"\"): set the same hostname on both (or clear one) and start again"},
  };
  for (const Case& c : cases) {
    TempDir tmp;
    std::string path = tmp.Join("agent.db");
    {
      auto db = MustOpenMigrated(path, Upto(38));
      ASSERT_TRUE(db);
      // Project c uses the host "caller" and its hostname is expected to leave no record, so the
      // successful case ends with the single row for h.
      MustExec(*db, std::string("INSERT INTO projects (name, host, hostname, \"user\", created_at, updated_at) VALUES "
                                "('a', 'h', 'x', 'ua', 1, 1), ('b', 'h', '") +
                        c.hostname_b + "', 'ua', 1, 1), ('c', 'caller', 'ignored', '', 1, 1)");
    }
    // Opened without MustOpenMigrated because the second case must fail. Each case uses its own
    // directory, so a refused upgrade can't affect the other.
    auto db = DB::OpenWithMigrations(path, Upto(39));
    if (*c.want_error == '\0') {
      ASSERT_TRUE(db) << db.error().message();
      EXPECT_EQ(Lines(**db, "SELECT printf('%s %s %s', name, hostname, \"user\") FROM tool_hosts"),
                std::vector<std::string>{"h x ua"});
      // After the move the details live in tool_hosts alone; the old columns must be gone so that
      // there aren't two places to read them from.
      EXPECT_EQ(One(**db, "SELECT COUNT(*) FROM pragma_table_info('projects') WHERE name IN ('hostname', 'user', "
                          "'git_identity')"),
                "0");
    } else {
      ASSERT_FALSE(db);
      // Looks for the message inside the error text, so a prefix added on the way up doesn't
      // matter, but the project names and both hostnames must be there.
      EXPECT_NE(db.error().message().find(c.want_error), std::string::npos) << db.error().message();
    }
  }
}

// Record 40 turns a path in a project's name into a parent link, so "a/b/c" becomes a child of
// "a/b". The first block checks the links on a full tree, the second a tree whose parent is
// missing.
TEST(SchemaUpgradeTest, ProjectTreeLinksParentsByPathOrRefuses) {
  {
    TempDir tmp;
    std::string path = tmp.Join("agent.db");
    {
      auto db = MustOpenMigrated(path, Upto(39));
      ASSERT_TRUE(db);
      // The deepest project is inserted first and has the lowest id, so the step can't depend on
      // parents coming before children. The zeros in the two limits are there to be turned into
      // NULL.
      MustExec(*db, "INSERT INTO projects (name, context_budget, max_turn_iterations, created_at, updated_at) VALUES "
                    "('a/b/c', 0, 5, 1, 1), ('a', 100, 0, 1, 1), ('a/b', 0, 0, 1, 1)");
    }
    auto db = MustOpenMigrated(path, Upto(40));
    ASSERT_TRUE(db);
    // The LEFT JOIN keeps "a", which has no parent and prints as "-". The limits 100 and 5 are
    // kept and each 0 becomes NULL, so 0 no longer stands for an unset limit. The name filter
    // leaves out the built-in projects.
    EXPECT_EQ(Lines(*db, "SELECT printf('%s<%s %s %s', c.name, COALESCE(p.name, '-'), quote(c.context_budget), "
                         "quote(c.max_turn_iterations)) FROM projects c LEFT JOIN projects p ON p.id = c.parent_id "
                         "WHERE c.name LIKE 'a%' ORDER BY c.name"),
              (std::vector<std::string>{"a<- 100 NULL", "a/b<a NULL NULL", "a/b/c<a/b NULL 5"}));
  }
  {
    TempDir tmp;
    std::string path = tmp.Join("agent.db");
    {
      auto db = MustOpenMigrated(path, Upto(39));
      ASSERT_TRUE(db);
      // "a/b" implies a parent "a" that doesn't exist. The step refuses and names both, and
      // doesn't create a parent or leave the project at the top level.
      MustExec(*db, "INSERT INTO projects (name, created_at, updated_at) VALUES ('a/b', 1, 1)");
    }
    auto db = DB::OpenWithMigrations(path, Upto(40));
    ASSERT_FALSE(db);
    EXPECT_NE(db.error().message().find("migrate project tree: project \"a/b\" has a / in its name but no project is "
                                        "named \"a\""),
              std::string::npos)
        << db.error().message();
  }
}

// Record 42 replaces a project's workflow with a purpose. The fixture mixes projects that have
// their own value, that take it from a parent, and that form a loop, to show when a purpose is
// written and when it is left unset.
TEST(SchemaUpgradeTest, WorkflowsMapToPurposes) {
  TempDir tmp;
  std::string path = tmp.Join("agent.db");
  {
    auto db = MustOpenMigrated(path, Upto(41));
    ASSERT_TRUE(db);
    // Ids start at 10 to stay clear of the built-in rows. All rows go in with one statement
    // because SQLite checks these references when the statement ends; in separate inserts, loop1
    // would name row 17 before it existed.
    MustExec(*db, "INSERT INTO projects (id, name, workflow, purpose, kind, parent_id, created_at, updated_at) VALUES "
                  "(10, 'code', 'issue-to-pr', NULL, '', NULL, 1, 1), "
                  "(11, 'code/sub', NULL, NULL, '', 10, 1, 1), "
                  "(12, 'code/watcher', NULL, NULL, 'watcher', 10, 1, 1), "
                  "(13, 'rev', 'readonly', 'review', '', NULL, 1, 1), "
                  "(14, 'ro', 'readonly', NULL, '', NULL, 1, 1), "
                  "(15, 'odd', 'always-pr', NULL, '', NULL, 1, 1), "
                  "(16, 'loop1', NULL, NULL, '', 17, 1, 1), (17, 'loop2', NULL, NULL, '', 16, 1, 1)");
    // loop1 and loop2 are each other's parent: both map to freehand, equal to their parent's, so
    // neither column is written.
    MustExec(*db, "PRAGMA foreign_keys = OFF");  // session 3 names a project that is gone
    MustExec(*db, "INSERT INTO sessions (id, created_at, updated_at, project_id, purpose) VALUES "
                  "(1, 1, 1, 10, 'review'), (2, 1, 1, 10, ''), (3, 1, 1, 99, 'own'), (4, 1, 1, 14, 'stale')");
  }
  auto db = MustOpenMigrated(path, Upto(42));
  ASSERT_TRUE(db);
  // issue-to-pr becomes code and readonly becomes research, while rev keeps the purpose it already
  // had. code/sub would equal its parent and stays NULL, the watcher kind becomes monitor, and
  // always-pr, which record 8 had already replaced, falls back to freehand.
  EXPECT_EQ(Lines(*db, "SELECT printf('%s=%s', name, quote(purpose)) FROM projects WHERE id >= 10 ORDER BY id"),
            (std::vector<std::string>{"code='code'", "code/sub=NULL", "code/watcher='monitor'", "rev='review'",
                                      "ro='research'", "odd='freehand'", "loop1=NULL", "loop2=NULL"}));
  // Session 2 had no purpose and takes that of project 10. Session 3 names a project that is gone,
  // so there is nothing to take and its own value stays. Session 4 had 'stale' and ends with
  // research, the purpose of project 14.
  EXPECT_EQ(Lines(*db, "SELECT printf('%d=%s', id, purpose) FROM sessions ORDER BY id"),
            (std::vector<std::string>{"1=review", "2=code", "3=own", "4=research"}));
  EXPECT_EQ(One(*db, "SELECT COUNT(*) FROM pragma_table_info('projects') WHERE name = 'workflow'"), "0");
}

// Up to record 41 the purpose texts live in prompt_fragments, where an operator could edit them.
// The test changes one and deletes another, then runs the rest of the list to see which text ends
// up in purposes.
TEST(SchemaUpgradeTest, EditedFragmentsBecomeThePurposeTexts) {
  TempDir tmp;
  std::string path = tmp.Join("agent.db");
  {
    auto db = MustOpenMigrated(path, Upto(41));
    ASSERT_TRUE(db);
    MustExec(*db, "UPDATE prompt_fragments SET content = 'my watcher' WHERE name = 'purpose-monitor'");
    MustExec(*db, "DELETE FROM prompt_fragments WHERE name = 'setup-help'");
  }
  auto db = MustOpenMigrated(path);
  ASSERT_TRUE(db);
  // The edited text must get through the move and through all the later records that rewrite the
  // seeded watcher text.
  EXPECT_EQ(One(*db, "SELECT instructions FROM purposes WHERE name = 'monitor'"), "my watcher");
  // The fragment for setup was deleted, so there was nothing to carry over and the purpose gets
  // the built-in text.
  EXPECT_EQ(One(*db, "SELECT instructions FROM purposes WHERE name = 'setup'"), prompt::SetupBlock());
  EXPECT_EQ(One(*db, "SELECT COUNT(*) FROM prompt_fragments"), "0");
}

// Several late records rewrite purpose texts and settings. This test goes through the list in
// three stages, making an edit just before the record that might overwrite it, and checks what is
// changed inside an edited row and what is left alone.
TEST(SchemaUpgradeTest, OperatorEditsOfPurposesSurviveTheRewrites) {
  TempDir tmp;
  std::string path = tmp.Join("agent.db");
  {
    auto db = MustOpenMigrated(path, Upto(Position("orchestrate_handoff_channel") - 1));
    ASSERT_TRUE(db);
    // Keeps the phrase "read what they return", which record 57 replaces, inside a text that is
    // otherwise the operator's. It also changes write, which no later record should set back.
    MustExec(*db, "UPDATE purposes SET instructions = 'Mine: read what they return, then think.', write = 'any' "
                  "WHERE name = 'orchestrate'");
    MustExec(*db, "UPDATE purposes SET instructions = 'my own watcher' WHERE name = 'monitor'");
  }
  {
    // Stops just before the record that seeds health-setup, so that the operator's row of that
    // name is there first. The time of 1 will show whether the row was written again.
    auto db = MustOpenMigrated(path, Upto(Position("purposes_health_setup") - 1));
    ASSERT_TRUE(db);
    MustExec(*db, "INSERT INTO purposes (name, write, instructions, created_at, updated_at) VALUES "
                  "('health-setup', 'none', 'operator text', 1, 1)");
  }
  auto db = MustOpenMigrated(path);
  ASSERT_TRUE(db);
  // The phrase was replaced in place, and the words around it and write = 'any' are kept. The
  // label in parentheses also stays, because the record that removes it acts on texts still equal
  // to the seed.
  EXPECT_EQ(One(*db, "SELECT printf('%s|%s', write, instructions) FROM purposes WHERE name = 'orchestrate'"),
            "any|Mine: read what they hand off on the pull request rather than a child's transcript (RLM-12), then "
            "think.");
  // The tool list is brought up to date although the instructions were edited, so the two columns
  // of a row are handled apart from each other.
  EXPECT_EQ(One(*db, "SELECT printf('%s|%s', tools, instructions) FROM purposes WHERE name = 'monitor'"),
            "[\"keep_watching\",\"job\",\"ask_parent\"]|my own watcher");
  EXPECT_EQ(One(*db, "SELECT printf('%s|%s|%d', write, instructions, updated_at) FROM purposes WHERE name = "
                     "'health-setup'"),
            "none|operator text|1");
}

// Starts just before record 87, the first of the records that replace the separate job tools and
// the retired tool_explain. The rows are put into older forms that those records must recognise.
TEST(SchemaUpgradeTest, OldSeedsAreBroughtUpToDate) {
  TempDir tmp;
  std::string path = tmp.Join("agent.db");
  {
    auto db = MustOpenMigrated(path, Upto(Position("purposes_monitor_job_tool") - 1));
    ASSERT_TRUE(db);
    // A tool list stored as a blob, and a health-setup text naming the retired tool.
    MustExec(*db, "UPDATE purposes SET tools = CAST('[\"keep_watching\",\"job_output\",\"job_ps\",\"ask_parent\","
                  "\"job_kill\",\"job_grep\"]' AS BLOB) WHERE name = 'monitor'");
    MustExec(*db, "UPDATE purposes SET instructions = 'spawn with tools: [\"tool_explain\"] only' WHERE name = "
                  "'health-setup'");
  }
  auto db = MustOpenMigrated(path);
  ASSERT_TRUE(db);
  // Six tools become three: job_output, job_ps, job_kill and job_grep all fold into "job", which
  // stands where the first of them stood. The type must be text as well, though the list was
  // stored as a blob.
  EXPECT_EQ(One(*db, "SELECT printf('%s %s', typeof(tools), tools) FROM purposes WHERE name = 'monitor'"),
            "text [\"keep_watching\",\"job\",\"ask_parent\"]");
  // Just the tool's name changes, inside a text that isn't the seed, so this replacement also
  // reaches instructions that an operator has edited.
  EXPECT_EQ(One(*db, "SELECT instructions FROM purposes WHERE name = 'health-setup'"),
            "spawn with tools: [\"manual\"] only");
}

// Earlier releases seeded two purpose texts that cite a design document that does not ship or a
// rule label nobody can look up. A text still as seeded becomes the current one; an edited one is
// the operator's and stays.
TEST(SchemaUpgradeTest, SeededPurposeTextsLoseTheirCitationsAndEditsStay) {
  // The two phrases allow the test to rebuild the earlier seed from the current one, so it needn't
  // carry two full copies of each text.
  struct Case {
    const char* purpose;
    const char* now;   // a phrase of the current seed
    const char* then;  // what the earlier seed said in its place
  };
  const Case cases[] = {
      {"orchestrate", "rather than a child's transcript, and merge",
       "rather than a child's transcript (RLM-12), and merge"},
      {"health-setup",
       "The steps below are the method, and `kiv-agent manual health-setup` describes the verbs they run; follow "
       "their order and do not skip a step.",
       "The method is the one the health-setup design document describes (docs/design/health-setup.md); follow "
       "its order and do not skip a step."},
  };
  // Read from a fresh database, so the expected texts follow the seeds when their wording changes
  // elsewhere.
  std::map<std::string, std::string> current;
  {
    TempDir tmp;
    auto db = MustOpenMigrated(tmp.Join("agent.db"));
    ASSERT_TRUE(db);
    for (const Case& c : cases) {
      current[c.purpose] = One(*db, fmt::format("SELECT instructions FROM purposes WHERE name = '{}'", c.purpose));
    }
  }
  for (const Case& c : cases) {
    // Two purposes, each once as seeded and once edited, give four separate upgrades, each in its
    // own directory. The trace line tells them apart in a failure.
    for (bool edited : {false, true}) {
      SCOPED_TRACE(fmt::format("{} edited={}", c.purpose, edited));
      TempDir tmp;
      std::string path = tmp.Join("agent.db");
      std::string earlier = current[c.purpose];
      {
        // Applies 93 records, up to and including tool_output_chunks, which is before the record
        // at position 95 that removes the citations.
        auto db = MustOpenMigrated(path, Upto(Position("tool_output_chunks")));
        ASSERT_TRUE(db);
        if (size_t at = earlier.find(c.now); at != std::string::npos) earlier.replace(at, strlen(c.now), c.then);
        // Adds a line and leaves the citation in place. The text then differs from the earlier
        // seed by this line alone, which must be enough to mark it as the operator's.
        if (edited) earlier += "\nAsk the user before each merge.";
        // The text is bound as a parameter because it may contain quotes. Setting updated_at to 1
        // makes any later write to the row visible.
        auto r = db->Exec(Bg(), "UPDATE purposes SET instructions = ?, updated_at = 1 WHERE name = ?", earlier,
                          std::string(c.purpose));
        ASSERT_TRUE(r) << r.error().message();
      }
      auto db = MustOpenMigrated(path);
      ASSERT_TRUE(db);
      std::string query = fmt::format("SELECT instructions FROM purposes WHERE name = '{}'", c.purpose);
      // For an edited text the time is checked too: equal text with a new updated_at would mean
      // that the record had written a row it should have passed over.
      if (edited) {
        EXPECT_EQ(One(*db, query), earlier);
        EXPECT_EQ(One(*db, fmt::format("SELECT updated_at FROM purposes WHERE name = '{}'", c.purpose)), "1");
      } else {
        EXPECT_EQ(One(*db, query), current[c.purpose]);
        EXPECT_EQ(kiv::testing::Citation(One(*db, query)), "");
      }
    }
  }
}

// Record 45 ends the special watcher kind: such a project becomes an ordinary child that states
// what makes it a watcher in its own fields. The fixture holds a parent and one watcher row with
// values that must be kept, cleared or replaced.
TEST(SchemaUpgradeTest, WatcherRowsBecomeOrdinaryChildren) {
  TempDir tmp;
  std::string path = tmp.Join("agent.db");
  {
    auto db = MustOpenMigrated(path, Upto(44));
    ASSERT_TRUE(db);
    MustExec(*db, "INSERT INTO projects (id, name, base, host, model, kind, parent_id, builtin, context_budget, "
                  "instructions, created_at, updated_at) VALUES "
                  "(10, 'p', '/src', 'h', 'main', '', NULL, 0, NULL, NULL, 5, 6), "
                  "(11, 'p/watcher', '/src', 'h', 'main', 'watcher', 10, 1, 777, 'x', 7, 8)");
  }
  auto db = MustOpenMigrated(path, Upto(45));
  ASSERT_TRUE(db);
  // Purpose, model and strategy are written out as monitor, watcher and attach. base, host and
  // instructions are cleared to NULL although they were filled, and builtin drops to 0. The budget
  // of 777 and both times are kept.
  EXPECT_EQ(One(*db, "SELECT printf('%s %d %s %s %s %s %s %d %d %s %s %d %d', name, parent_id, purpose, model, "
                     "strategy, quote(base), quote(host), builtin, context_budget, quote(instructions), "
                     "quote(context_files), created_at, updated_at) FROM projects WHERE id = 11"),
            "p/watcher 10 monitor watcher attach NULL NULL 0 777 NULL NULL 7 8");
  EXPECT_EQ(One(*db, "SELECT COUNT(*) FROM sqlite_master WHERE name = 'idx_projects_derived'"), "0");
}

// Record 53 adds a flag for old messages that can only be inferred. It goes by the message's model
// where one is recorded, and by the session where none is.
TEST(SchemaUpgradeTest, ReasoningPresentIsBackfilledByModelThenSession) {
  TempDir tmp;
  std::string path = tmp.Join("agent.db");
  {
    auto db = MustOpenMigrated(path, Upto(52));
    ASSERT_TRUE(db);
    MustExec(*db, "INSERT INTO providers (id, name, base_url, created_at) VALUES (1, 'p', 'u', 1)");
    MustExec(*db, "INSERT INTO models (id, provider_id, name, created_at) VALUES (1, 1, 'r', 1), (2, 1, 'n', 1)");
    MustExec(*db, "INSERT INTO sessions (id, created_at, updated_at, project_id) VALUES (1, 1, 1, 1), (2, 1, 1, 1)");
    MustExec(*db, "INSERT INTO messages (id, session_id, role, created_at, model_id, reasoning_content) VALUES "
                  "(1, 1, 'assistant', 1, 1, 'thought'), (2, 2, 'assistant', 1, 1, ''), (3, 2, 'assistant', 1, 2, ''), "
                  "(4, 1, 'assistant', 1, NULL, ''), (5, 2, 'assistant', 1, NULL, ''), (6, 1, 'user', 1, 1, '')");
  }
  auto db = MustOpenMigrated(path, Upto(53));
  ASSERT_TRUE(db);
  // Message 1 has reasoning, which marks model 1, so message 2 gets the flag too although its own
  // text is empty. Model 2 never shows reasoning, so 3 stays 0. Message 4 has no model but shares
  // session 1 with message 1 and gets 1, while 5 gets 0: the flag of message 2 doesn't count as
  // reasoning in session 2. Message 6 is the user's.
  EXPECT_EQ(Lines(*db, "SELECT printf('%d:%d', id, reasoning_present) FROM messages ORDER BY id"),
            (std::vector<std::string>{"1:1", "2:1", "3:0", "4:1", "5:0", "6:0"}));
}

// Record 89 renames tools inside the JSON lists stored with sessions. Texts it can't read as a
// list of names must come through byte for byte, because a half-converted list would change what a
// session may use.
TEST(SchemaUpgradeTest, AllowedToolListsNameTheToolVerbs) {
  TempDir tmp;
  std::string path = tmp.Join("agent.db");
  {
    auto db = MustOpenMigrated(path, Upto(88));
    ASSERT_TRUE(db);
    MustExec(*db, "INSERT INTO sessions (id, created_at, updated_at, project_id, allowed_tools) VALUES "
                  "(1, 1, 1, 1, '[\"job_start\",\"job.start\",\"read_file\"]'), "
                  "(2, 1, 1, 1, '[\"read_file\",\"read_file\"]'), "
                  "(3, 1, 1, 1, 'not json'), (4, 1, 1, 1, '[\"job_kill\", 3]'), (5, 1, 1, 1, ''), "
                  "(6, 1, 1, 1, '[\"subagent_spawn\", \"job_grep\"]')");
  }
  auto db = MustOpenMigrated(path, Upto(89));
  ASSERT_TRUE(db);
  // In row 1 job_start becomes job.start, which is already listed, and the two merge. Row 2 has
  // nothing to rename, so even its duplicate stays. Row 3 isn't JSON and row 4 holds a number, so
  // neither is touched, not even its job_kill. Row 6 is written anew and loses the space after its
  // comma.
  EXPECT_EQ(Lines(*db, "SELECT allowed_tools FROM sessions ORDER BY id"),
            (std::vector<std::string>{"[\"job.start\",\"read_file\"]", "[\"read_file\",\"read_file\"]", "not json",
                                      "[\"job_kill\", 3]", "", "[\"subagent.spawn\",\"job.grep\"]"}));
}

// Record 27 seeds a built-in project named "local", a name a user may already have taken. Names
// are unique, so the user's project has to win and must not be marked as built in.
TEST(SchemaUpgradeTest, UserProjectNamedLocalStaysTheUsers) {
  TempDir tmp;
  std::string path = tmp.Join("agent.db");
  {
    auto db = MustOpenMigrated(path, Upto(26));
    ASSERT_TRUE(db);
    MustExec(*db, "INSERT INTO projects (name, base, created_at, updated_at) VALUES ('local', '/mine', 5, 5)");
  }
  auto db = MustOpenMigrated(path, Upto(27));
  ASSERT_TRUE(db);
  // Exactly one "local" remains, with builtin 0 and the user's base. The two older built-in
  // projects are marked with 1.
  EXPECT_EQ(Lines(*db, "SELECT printf('%s %d %s', name, builtin, base) FROM projects ORDER BY id"),
            (std::vector<std::string>{"__legacy__ 1 ", "__setup__ 1 ", "local 0 /mine"}));
}

// Record 38 turns role bindings into aliases and a project's role into its model. It is then run a
// second time on a store where both columns exist, and there the value already moved must win.
TEST(SchemaUpgradeTest, RoleBindingsBecomeAliasesAndAReplayKeepsModel) {
  TempDir tmp;
  std::string path = tmp.Join("agent.db");
  {
    auto db = MustOpenMigrated(path, Upto(37));
    ASSERT_TRUE(db);
    MustExec(*db, "INSERT INTO providers (id, name, base_url, created_at) VALUES (1, 'p', 'u', 1)");
    MustExec(*db, "INSERT INTO models (id, provider_id, name, created_at) VALUES (1, 1, 'x', 1)");
    MustExec(*db, "INSERT INTO model_roles (role, model_id, effort) VALUES ('main', 1, 'low'), ('cheap', 1, '')");
    MustExec(*db, "UPDATE projects SET role = 'cheap' WHERE name = 'local'");
  }
  {
    auto db = MustOpenMigrated(path, Upto(38));
    ASSERT_TRUE(db);
    EXPECT_EQ(Lines(*db, "SELECT printf('%s %d %s', alias, model_id, effort) FROM model_aliases ORDER BY alias"),
              (std::vector<std::string>{"cheap 1 ", "main 1 low"}));
    EXPECT_EQ(One(*db, "SELECT COUNT(*) FROM sqlite_master WHERE name = 'model_roles'"), "0");
    // The projects come in id order: __legacy__, __setup__ and local. local had the role cheap and
    // keeps that as its model.
    EXPECT_EQ(Lines(*db, "SELECT model FROM projects ORDER BY id"),
              (std::vector<std::string>{"main", "main", "cheap"}));
    // A store whose ledger lost the record and that has both columns again.
    MustExec(*db, "ALTER TABLE projects ADD COLUMN role TEXT NOT NULL DEFAULT 'stale'");
    // Without its ledger row the record counts as not applied, so the next open runs it again. The
    // data stays as the first run left it.
    ASSERT_TRUE(db->DropMigrationLedgerRow(Bg(), "model_aliases"));
  }
  auto db = MustOpenMigrated(path, Upto(38));
  ASSERT_TRUE(db);
  EXPECT_EQ(One(*db, "SELECT COUNT(*) FROM pragma_table_info('projects') WHERE name = 'role'"), "0");
  // The column added above gave every project the role 'stale'. Copying it again would have
  // overwritten the model; "cheap" shows that the second run dropped the column without reading
  // it.
  EXPECT_EQ(One(*db, "SELECT model FROM projects WHERE name = 'local'"), "cheap");
}

// Record 46 adds the provider's kind and sets it for the provider named mock. These are two
// actions, and the test checks that the second still happens when the first has nothing to add.
TEST(SchemaUpgradeTest, MockProviderGetsItsKindEvenWhenTheColumnExists) {
  TempDir tmp;
  std::string path = tmp.Join("agent.db");
  {
    auto db = MustOpenMigrated(path, Upto(45));
    ASSERT_TRUE(db);
    MustExec(*db, "INSERT INTO providers (name, base_url, created_at) VALUES ('mock', 'u', 1), ('other', 'u', 1)");
  }
  {
    auto db = MustOpenMigrated(path, Upto(46));
    ASSERT_TRUE(db);
    EXPECT_EQ(Lines(*db, "SELECT printf('%s %s', name, kind) FROM providers ORDER BY id"),
              (std::vector<std::string>{"mock mock", "other openai"}));
    // Puts the data back to how it would be if the column had been added but the update had not
    // run, then makes the record pending again.
    MustExec(*db, "UPDATE providers SET kind = 'openai'");
    ASSERT_TRUE(db->DropMigrationLedgerRow(Bg(), "anthropic_provider"));
  }
  auto db = MustOpenMigrated(path, Upto(46));
  ASSERT_TRUE(db);
  EXPECT_EQ(Lines(*db, "SELECT printf('%s %s', name, kind) FROM providers ORDER BY id"),
              (std::vector<std::string>{"mock mock", "other openai"}));
}

// Makes the seeding record pending again after one fragment was edited and the other deleted. The
// second run may fill the gap but must not put the edited text back.
TEST(SchemaUpgradeTest, FragmentSeedRunAgainAddsOnlyTheMissingOne) {
  TempDir tmp;
  std::string path = tmp.Join("agent.db");
  {
    auto db = MustOpenMigrated(path, Upto(33));
    ASSERT_TRUE(db);
    MustExec(*db, "UPDATE prompt_fragments SET content = 'edited' WHERE name = 'purpose-monitor'");
    MustExec(*db, "DELETE FROM prompt_fragments WHERE name = 'setup-help'");
    ASSERT_TRUE(db->DropMigrationLedgerRow(Bg(), "prompt_fragments"));
  }
  auto db = MustOpenMigrated(path, Upto(33));
  ASSERT_TRUE(db);
  // Compares the fields around the text, so the fragment that was added again must have the same
  // conditions, category and order as at first. Two rows in the result also show that nothing was
  // doubled.
  EXPECT_EQ(Lines(*db, "SELECT printf('%s|%s|%s|%d', name, requires, category, sort_order) FROM prompt_fragments "
                       "ORDER BY name"),
            (std::vector<std::string>{"purpose-monitor|[\"purpose:monitor\"]|purpose|30",
                                      "setup-help|[\"project:name:__setup__\"]|project|25"}));
  EXPECT_EQ(One(*db, "SELECT content FROM prompt_fragments WHERE name = 'purpose-monitor'"), "edited");
  EXPECT_EQ(One(*db, "SELECT content FROM prompt_fragments WHERE name = 'setup-help'"), prompt::SetupBlock());
}

// A guarded step re-run on a database that has everything it adds changes nothing.
TEST(SchemaUpgradeTest, GuardedStepsRunAgainChangeNothing) {
  TempDir tmp;
  std::string path = tmp.Join("agent.db");
  std::string before;
  // Most of these records have a step that checks what is already there. messages_history_indexes,
  // tool_output_chunks and call_usage have SQL and no step, so their SQL itself must bear running
  // twice. A new record that can be repeated belongs in this list.
  const char* const rerun[] = {
      "session_attributes",       "jobs_stopped_by_session",     "prompt_fragment_replaces",
      "derived_projects_gone",    "anthropic_provider",          "messages_cache_write_tokens",
      "model_reasoning_roundtrip", "activity_outcome_reported",  "jobs_watcher_session",
      "messages_reasoning_present", "model_usable_context",      "subagent_answer_message",
      "elide_rent_and_realized_cost", "withheld_signatures",     "messages_reasoning_blocks",
      "messages_stop_reasons",    "models_serving",              "models_system_prompt_budget",
      "purposes_health_setup",    "activities_failure_reason",   "messages_measured_cost",
      "purposes_monitor_job_tool", "sessions_allowed_tools_job_verbs", "purposes_monitor_tools_seed_blob",
      "messages_history_indexes", "tool_output_chunks",          "call_usage",
      "purposes_texts_uncited",   "cache_write_1h",
  };
  std::string purposes;
  {
    auto db = MustOpenMigrated(path);
    ASSERT_TRUE(db);
    before = SchemaDump(*db);
    // Joins all purposes into one text for a single comparison. COALESCE is needed because a NULL
    // tools value would make the whole concatenation NULL, and group_concat skips NULLs, so most
    // purposes would drop out unnoticed.
    purposes = One(*db, "SELECT group_concat(name || write || COALESCE(tools, '') || instructions, '|') FROM purposes");
    // All the ledger rows are dropped before the reopen, so one open runs the 29 records again, in
    // list order, on a finished database.
    for (const char* name : rerun) ASSERT_TRUE(db->DropMigrationLedgerRow(Bg(), name)) << name;
  }
  auto db = MustOpenMigrated(path);
  ASSERT_TRUE(db);
  EXPECT_EQ(SchemaDump(*db), before);
  EXPECT_EQ(One(*db, "SELECT group_concat(name || write || COALESCE(tools, '') || instructions, '|') FROM purposes"),
            purposes);
  // Each repeated record must be entered in the ledger again, which brings the count back to the
  // full list.
  EXPECT_EQ(One(*db, "SELECT COUNT(*) FROM schema_migrations"), "96");
}

// Every record that only adds columns is written so that the runner can recognise it: applied
// again on a database that has its columns, it is recorded instead of failing.
TEST(SchemaUpgradeTest, ColumnOnlyRecordsAreRecordedWhenTheirColumnsExist) {
  TempDir tmp;
  std::string path = tmp.Join("agent.db");
  std::vector<std::string> column_only;
  {
    auto db = MustOpenMigrated(path);
    ASSERT_TRUE(db);
    for (const Migration& m : Migrations()) {
      // Picks the records by their SQL text: no step, at least one ADD COLUMN, and none of the
      // words for other changes. A record that also creates an index or updates rows is left out,
      // because having its columns doesn't prove that the rest was done.
      if (m.run || m.sql.empty() || m.sql.find("ADD COLUMN") == std::string::npos) continue;
      if (m.sql.find("CREATE") != std::string::npos || m.sql.find("UPDATE") != std::string::npos ||
          m.sql.find("INSERT") != std::string::npos || m.sql.find("DROP") != std::string::npos ||
          m.sql.find("RENAME") != std::string::npos) {
        continue;
      }
      column_only.push_back(m.name);
      // Removes the ledger entry but leaves the columns in place, so running the SQL again as it
      // stands would fail on a duplicate column.
      ASSERT_TRUE(db->DropMigrationLedgerRow(Bg(), m.name));
    }
  }
  // Shows that the filter still finds what it should; with an empty selection the rest of the test
  // would pass without testing anything. A new record of this kind raises the number.
  EXPECT_EQ(column_only.size(), 17u);
  auto db = MustOpenMigrated(path);
  ASSERT_TRUE(db);
  EXPECT_EQ(One(*db, "SELECT COUNT(*) FROM schema_migrations"), "96");
}

}  // namespace
}  // namespace kiv::db
