/*
 * Tests edits of single project fields: setting one from text, clearing it so that the parent's
 * value applies again, and removing one env key. An edit names a project, a field and a text; the
 * store parses and checks the text, writes one column, and answers with the project resolved along
 * its chain of parents. The tests therefore look at two things, the raw column through SQL and the
 * resolved record that comes back. Refusals are compared by their exact wording, because the
 * messages tell the user which command to run next. The parsing helpers, the attribute check and
 * the rule on aborting a turn are tested directly at the end.
 */
#include "db/projects/project_edits.h"

#include <fmt/core.h>
#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include "db/projects/attributes.h"
#include "db/core/db.h"
#include "db/projects/projects.h"
#include "db/projects/purposes.h"
#include "db/store_fixture.h"

namespace kiv::db {
namespace {

class ProjectEditsTest : public testing::StoreTest {
 protected:
  // On failure this records the error and returns a default Project, so the caller's later checks
  // may fail as well; the first message is the one to read.
  Project MustSet(const std::string& name, const std::string& field, const std::string& value) {
    auto r = UpdateProjectField(*db_, ctx_, name, field, value);
    EXPECT_TRUE(r) << name << " " << field << "=" << value << ": " << r.error().message();
    return r ? *r : Project{};
  }
  // Reads the row itself, with no inheritance. The cast lets one helper serve text, integer and
  // real columns. SQL NULL comes back as nullopt, which keeps an unset field apart from one that
  // stores an empty text. The column name is spliced into the statement because a bind parameter
  // can stand for a value but not for a name.
  std::optional<std::string> Column(const std::string& name, const std::string& column) {
    std::optional<std::string> v;
    auto st = db_->QueryRow(ctx_, "SELECT CAST(" + column + " AS TEXT) FROM projects WHERE name = ?", name).Scan({&v});
    EXPECT_TRUE(st) << st.error().message();
    return v;
  }
  int64_t UpdatedAt(const std::string& name) {
    int64_t v = 0;
    auto st = db_->QueryRow(ctx_, "SELECT updated_at FROM projects WHERE name = ?", name).Scan({&v});
    EXPECT_TRUE(st) << st.error().message();
    return v;
  }
};

// Values that are stored, and the column text they leave.
TEST_F(ProjectEditsTest, StoresEachKindOfField) {
  // The cases below share this one project and run in order, so each starts from what the earlier
  // ones left. The worktree strategy needs a base path, so the case that sets /src/other has to
  // stay ahead of it.
  MustAddProject("app", [](Project& p) { p.Base = "/src/app"; });
  struct Case {
    std::string field, value, column, stored;
  };
  // An empty list is stored as the JSON text null, not as SQL NULL, so the field still counts as
  // set and hides the parent's value. Lists drop blank items but keep duplicates: "go,go" stays
  // two entries. Env pairs split at the first equals sign, so "B==2" gives B the value "=2"; keys
  // are stored sorted, and of two pairs with the same name the last one wins. An empty host
  // becomes "caller". The ceiling column holds a real number, hence "0.0" for 0 and "10.0" for
  // 1e1.
  const Case cases[] = {
      {"host", "", "host", "caller"},
      {"host", "build-box", "host", "build-box"},
      {"base", "", "base", ""},
      {"base", "/src/other", "base", "/src/other"},
      {"strategy", "worktree", "strategy", "worktree"},
      {"strategy", "shared", "strategy", "shared"},
      {"model", "cheap-1.5:x+y", "model", "cheap-1.5:x+y"},
      {"purpose", "review", "purpose", "review"},
      {"purpose", "", "purpose", ""},
      {"test", "make test", "test_command", "make test"},
      {"setup", "", "setup_command", ""},
      {"instructions", "be brief", "instructions", "be brief"},
      {"context_files", "alpha , ,beta,", "context_files", R"(["alpha","beta"])"},
      {"languages", "go,go", "languages", R"(["go","go"])"},
      {"git_remotes", " , ", "git_remotes", "null"},
      {"spawns", "", "spawns", "null"},
      {"spawns", "app/review, other", "spawns", R"(["app/review","other"])"},
      {"attributes", "team:infra,kiv_x", "attributes", R"(["team:infra","kiv_x"])"},
      {"env", "B==2 A=1 C=", "env", R"({"A":"1","B":"=2","C":""})"},
      {"env", "A=1 A=2", "env", R"({"A":"2"})"},
      {"env", "kiv_x=1", "env", R"({"kiv_x":"1"})"},
      {"context_budget", "0", "context_budget", "0"},
      {"context_budget", "+64000", "context_budget", "64000"},
      {"max_turn_iterations", "12", "max_turn_iterations", "12"},
      {"cost_ceiling", "2.5", "cost_ceiling", "2.5"},
      {"cost_ceiling", "0", "cost_ceiling", "0.0"},
      {"cost_ceiling", "1e1", "cost_ceiling", "10.0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.field + "=" + c.value);
    MustSet("app", c.field, c.value);
    // The column must hold a text here: nullopt, which stands for SQL NULL, equals none of the
    // expected strings.
    EXPECT_EQ(Column("app", c.column), c.stored);
  }
}

TEST_F(ProjectEditsTest, WriteStampsUpdatedAtAndAnswersResolved) {
  MustAddProject("app");
  MustAddProject("app/child");
  // Pushing the stamp back to 1 makes a later one certain to be greater, however quickly the write
  // follows the insert.
  ASSERT_TRUE(db_->Exec(ctx_, "UPDATE projects SET updated_at = 1 WHERE name = 'app/child'"));
  auto p = MustSet("app/child", "test", "make check");
  EXPECT_GT(UpdatedAt("app/child"), 1);
  // The write answers with the resolved record, not the bare row. Its source is filed under the
  // column name test_command, although the edit used the short name test.
  EXPECT_TRUE(p.Resolved());
  EXPECT_EQ(p.TestCmd, "make check");
  EXPECT_EQ(p.FieldSource("test_command"), "app/child");
  EXPECT_EQ(p.Host, "caller");
}

TEST_F(ProjectEditsTest, EmptySpawnsAllowsNoTarget) {
  MustAddProject("app");
  // Setting spawns to nothing differs from leaving it unset: the project may then start no session
  // anywhere, not even in itself.
  auto p = MustSet("app", "spawns", "");
  EXPECT_FALSE(p.AllowsSpawn("app"));
  EXPECT_EQ(p.SpawnTargetsText(), "none");
}

TEST_F(ProjectEditsTest, EmptyBaseShadowsParentAndClearRestoresIt) {
  MustAddProject("app", [](Project& p) { p.Base = "/src/app"; });
  MustAddProject("app/child");
  // The empty text is a value of its own and hides /src/app from the child. Clearing writes SQL
  // NULL instead, and with the child's column empty the parent's path shows through again.
  auto p = MustSet("app/child", "base", "");
  EXPECT_EQ(p.Base, "");
  EXPECT_EQ(p.FieldSource("base"), "app/child");
  auto c = ClearProjectField(*db_, ctx_, "app/child", "base");
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ(c->Base, "/src/app");
  EXPECT_EQ(Column("app/child", "base"), std::nullopt);
}

// Every refusal of a write, with its exact text; the row stays unchanged.
TEST_F(ProjectEditsTest, RefusesBadValues) {
  MustAddProject("app");
  // wt/child has no base or strategy of its own and takes both from wt. That is what the case with
  // the empty base relies on: the check looks at the resolved strategy, so a child can't blank the
  // path that its inherited worktree strategy needs.
  MustAddProject("wt", [](Project& p) {
    p.Base = "/src/wt";
    p.Strategy = "worktree";
  });
  MustAddProject("wt/child");
  struct Case {
    std::string project, field, value, want;
  };
  // The order is that of the field table, which the refusal of an unknown field prints in full. A
  // new field changes this text too.
  const std::string names =
      "base, host, strategy, model, purpose, test_command, lint_command, build_command, skills_dir, context_files, "
      "git_remotes, languages, attributes, env, instructions, spawns, default_branch, setup_command, context_budget, "
      "max_turn_iterations, cost_ceiling";
  // An empty want asks for a refusal without comparing the text. One bad item refuses the whole
  // value, as "A=1 B" and "team:x, write:none" show. Numbers fail when they don't fit: the twenty
  // nines exceed a 64-bit integer, and 1e999 exceeds a double. Field names are matched with their
  // case, so Base is unknown. Case counts for the KIV_ prefix as well: KIV_X is refused here,
  // while kiv_x is stored in the test of accepted values. Names that were renamed or removed get a
  // message of their own instead of the list of fields.
  const Case cases[] = {
      {"app", "base", "src/app", "project base \"src/app\" is not an absolute path"},
      {"wt/child", "base", "",
       "project \"wt/child\" uses strategy \"worktree\", which needs an absolute base path — clear the strategy first "
       "(project set wt/child strategy shared)"},
      {"app", "strategy", "Shared", "unknown workspace strategy \"Shared\" (want shared, worktree, clone or attach)"},
      {"app", "strategy", "clone",
       "workspace strategy \"clone\" needs a base path (the repository its workspaces come from) — set one (project "
       "set app base <abs-path>)"},
      {"app", "model", "", "project model: invalid alias \"\" (want [A-Za-z0-9._:+-]+)"},
      {"app", "model", "a b", "project model: invalid alias \"a b\" (want [A-Za-z0-9._:+-]+)"},
      {"app", "purpose", "nosuch", "no purpose \"nosuch\"; `purpose list` shows the ones that exist"},
      {"app", "spawns", "ok, bad name", ""},
      {"app", "attributes", "team:x, write:none",
       "attribute \"write:none\" uses the reserved \"write:\" namespace owned by the purpose source"},
      {"app", "env", "  ",
       "env needs NAME=value pairs (project set <project> env NAME=value [MORE...]; project unset <project> env NAME "
       "removes one)"},
      {"app", "env", "A=1 B",
       "env pair \"B\" has no =: the form is NAME=value (a value may not carry whitespace — it separates the pairs)"},
      {"app", "env", "MY_api_key=x",
       "env name \"MY_api_key\" looks like a credential; secrets do not belong here — the values print in project "
       "show and config export, and the credentials node kind is where they go"},
      {"app", "env", "TMP=/x",
       "env name \"TMP\" is the session scratch's: kiv-agent sets it per session, so a project's value would be "
       "overridden and mislead"},
      {"app", "env", "KIV_X=1", "env name \"KIV_X\" is kiv-agent's own (KIV_SESSION_ID, KIV_JOB_NOTIFY)"},
      {"app", "env", "1A=1", "env name \"1A\" is not in [A-Za-z_][A-Za-z0-9_]*"},
      {"app", "context_budget", "-1", "context_budget must be a non-negative integer (tokens), got \"-1\""},
      {"app", "context_budget", "1.5", "context_budget must be a non-negative integer (tokens), got \"1.5\""},
      {"app", "context_budget", "abc", "context_budget must be a non-negative integer (tokens), got \"abc\""},
      {"app", "context_budget", "99999999999999999999",
       "context_budget must be a non-negative integer (tokens), got \"99999999999999999999\""},
      {"app", "context_budget", "", "context_budget must be a non-negative integer (tokens), got \"\""},
      {"app", "max_turn_iterations", "+-3", "max_turn_iterations must be a non-negative integer, got \"+-3\""},
      {"app", "cost_ceiling", "NaN",
       "cost_ceiling must be a non-negative amount in the model's currency (0 = unlimited), got \"NaN\""},
      {"app", "cost_ceiling", "Inf",
       "cost_ceiling must be a non-negative amount in the model's currency (0 = unlimited), got \"Inf\""},
      {"app", "cost_ceiling", "-0.5",
       "cost_ceiling must be a non-negative amount in the model's currency (0 = unlimited), got \"-0.5\""},
      {"app", "cost_ceiling", "1e999",
       "cost_ceiling must be a non-negative amount in the model's currency (0 = unlimited), got \"1e999\""},
      {"app", "colour", "x", "unknown project field \"colour\" (want " + names + ")"},
      {"app", "Base", "/x", "unknown project field \"Base\" (want " + names + ")"},
      {"app", "role", "x",
       "project field \"role\" was renamed: the model alias is the `model` field now — project set app model <alias>"},
      {"app", "user", "x",
       "project field \"user\" was removed: the machine and unix user are the host record's, and project \"app\" pins "
       "no host (host = \"caller\") — project set app host <name> first"},
      {"app", "git_identity", "x",
       "project field \"git_identity\" was removed: a git identity is not part of a project — it is read from the "
       "host user's git config at registration (`tool-host list` shows what a host reports)"},
      {"app", "workflow", "x",
       "project field \"workflow\" was removed: a project names a purpose now, and the purpose carries the write level "
       "— `purpose list` shows them, and project set app purpose <name> rebinds sessions created after the change (a "
       "live session keeps its own)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.project + " " + c.field + "=" + c.value);
    // A successful write stamps updated_at, so an equal stamp after the refusal shows that the row
    // was not written.
    int64_t before = UpdatedAt(c.project);
    auto r = UpdateProjectField(*db_, ctx_, c.project, c.field, c.value);
    ASSERT_FALSE(r);
    if (!c.want.empty()) {
      EXPECT_EQ(r.error().message(), c.want);
    }
    EXPECT_EQ(UpdatedAt(c.project), before);
  }
  // The exact text for this value isn't pinned in the table; here its prefix is, so the user can
  // still tell which field was at fault.
  auto spawns = UpdateProjectField(*db_, ctx_, "app", "spawns", "ok, bad name");
  ASSERT_FALSE(spawns);
  EXPECT_TRUE(spawns.error().message().starts_with("project spawns: ")) << spawns.error().message();
}

TEST_F(ProjectEditsTest, HostFieldAnswersPinnedHost) {
  // With a pinned host the advice can name it, so the message points at build-box. The "user" case
  // in the table above covers the other branch, where the host is "caller" and there is no host
  // record to name.
  MustAddProject("app", [](Project& p) {
    p.Host = "build-box";
    p.Base = "/src";
  });
  auto r = UpdateProjectField(*db_, ctx_, "app", "hostname", "x");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "project field \"hostname\" was removed: it belongs to the host record — tool-host set build-box hostname "
            "<value>");
}

TEST_F(ProjectEditsTest, MissingProjectIsNotFoundBeforeFieldTest) {
  // One real field and one unknown one give the same answer, which fixes the order of the checks:
  // the project is looked up before the field name is judged. Otherwise "colour" would report an
  // unknown field.
  for (const char* field : {"base", "colour"}) {
    auto r = UpdateProjectField(*db_, ctx_, "nosuch", field, "/x");
    ASSERT_FALSE(r);
    EXPECT_TRUE(Is(r.error(), ErrNotFound));
    EXPECT_EQ(r.error().message(), "not found");
    auto c = ClearProjectField(*db_, ctx_, "nosuch", field);
    ASSERT_FALSE(c);
    EXPECT_TRUE(Is(c.error(), ErrNotFound));
  }
}

TEST_F(ProjectEditsTest, BuiltinAcceptsOnlyTheLimits) {
  // A limit can be both set and cleared on a built-in project; the refusals below cover the other
  // fields.
  auto ok = UpdateProjectField(*db_, ctx_, "local", "context_budget", "100");
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(ok->ContextBudget, 100);
  ASSERT_TRUE(ClearProjectField(*db_, ctx_, "local", "context_budget"));
  // The two refusals differ in one word, "set" or "unset", so the rest is shared.
  const std::string tail =
      " changes only its limits (context_budget, max_turn_iterations, cost_ceiling) on it; for any other field add "
      "a project of your own (`project add <project> <dir>`) and start the session in it";
  const std::string set_refusal = "project \"local\" is built-in: the server defines it, and project set" + tail;
  const std::string unset_refusal = "project \"local\" is built-in: the server defines it, and project unset" + tail;
  // A current field, a renamed one and an unknown one all meet the same refusal, so the built-in
  // rule must come before any look at the field name.
  for (const char* field : {"model", "role", "colour"}) {
    auto r = UpdateProjectField(*db_, ctx_, "local", field, "x");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), set_refusal) << field;
  }
  auto c = ClearProjectField(*db_, ctx_, "local", "env");
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().message(), unset_refusal);
  // Removing a single key counts as an unset, and the built-in refusal comes ahead of the message
  // about a key that isn't set.
  auto k = ClearProjectEnvKey(*db_, ctx_, "local", "A");
  ASSERT_FALSE(k);
  EXPECT_EQ(k.error().message(), unset_refusal);
}

// The advice to set a field names an edit the store takes: the project's own for a project of the
// user's or a limit of a built-in one, else a project of the user's own (the shell tests run them).
TEST_F(ProjectEditsTest, SetAdviceNamesAnEditTheStoreTakes) {
  MustAddProject("web", [](Project& p) { p.Base = "/src/web"; });
  struct Case {
    std::string project, field, value, form, want;
  };
  // The form is a template whose {} takes a command. For a built-in project's other fields the
  // advice holds two commands, and each is wrapped separately, so the backquotes close around the
  // first before ", then". The field name is printed as given: "test" is not turned into
  // test_command. The ceiling of local gets the direct form because it is one of the limits.
  const std::vector<Case> cases = {
      {"web", "host", "<name>", "{}", "project set web host <name>"},
      {"web", "test", "<command>", "`kiv-agent {}`", "`kiv-agent project set web test <command>`"},
      {"local", "cost_ceiling", "5", "{}", "project set local cost_ceiling 5"},
      {"local", "host", "NAME", "`kiv-agent {}`",
       "`kiv-agent project add <project> <dir>`, then `kiv-agent project set <project> host NAME`, and start the "
       "session in <project> (project local is built-in and takes no edit but its limits)"},
      {"__setup__", "strategy", "worktree", "{}",
       "project add <project> <dir>, then project set <project> strategy worktree, and start the session in "
       "<project> (project __setup__ is built-in and takes no edit but its limits)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.project + " " + c.field);
    auto p = ProjectByName(*db_, ctx_, c.project);
    ASSERT_TRUE(p) << p.error().message();
    EXPECT_EQ(ProjectSetAdvice(*p, c.field, c.value).Text(c.form), c.want);
  }
}

TEST_F(ProjectEditsTest, ClearRefusals) {
  // The root's strategy is clone, which needs a base path, and the child inherits that strategy
  // while setting a base of its own. Whether a base may be cleared therefore depends on what the
  // chain still supplies afterwards.
  MustAddProject("wt", [](Project& p) {
    p.Base = "/src/wt";
    p.Strategy = "clone";
  });
  MustAddProject("wt/child", [](Project& p) { p.Base = "/src/child"; });
  // The child may drop its own base: the parent supplies one.
  ASSERT_TRUE(ClearProjectField(*db_, ctx_, "wt/child", "base"));
  // No parent stands above wt, so clearing would leave clone without a path. The refusal uses the
  // same words as setting the strategy without a base.
  auto root = ClearProjectField(*db_, ctx_, "wt", "base");
  ASSERT_FALSE(root);
  EXPECT_EQ(root.error().message(),
            "workspace strategy \"clone\" needs a base path (the repository its workspaces come from) — set one "
            "(project set wt base <abs-path>)");
  EXPECT_EQ(Column("wt", "base"), "/src/wt");
  // Clearing judges field names as setting does: an unknown one gets the list, a renamed one its
  // own message.
  auto unknown = ClearProjectField(*db_, ctx_, "wt", "colour");
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(unknown.error().message().starts_with("unknown project field \"colour\" (want base, host,"));
  auto removed = ClearProjectField(*db_, ctx_, "wt", "role");
  ASSERT_FALSE(removed);
  EXPECT_TRUE(removed.error().message().starts_with("project field \"role\" was renamed"));
  // The short name works for clearing too, and it is no error that this project was added without
  // a test command.
  auto alias = ClearProjectField(*db_, ctx_, "wt", "test");
  ASSERT_TRUE(alias) << alias.error().message();
}

TEST_F(ProjectEditsTest, ClearEnvKey) {
  // Env merges key by key along the chain, unlike a plain field, where the nearest value hides the
  // rest. The child therefore sees P from app beside its own A and B, and app/other sees P without
  // setting anything.
  MustAddProject("app", [](Project& p) { p.Env = StringMap{{"P", "1"}}; });
  MustAddProject("app/child", [](Project& p) { p.Env = StringMap{{"A", "1"}, {"B", "2"}}; });
  MustAddProject("app/other");

  // P is visible in the child but set by app. Removal works on the project's own keys, so an
  // inherited one is refused instead of being hidden.
  auto inherited = ClearProjectEnvKey(*db_, ctx_, "app/child", "P");
  ASSERT_FALSE(inherited);
  EXPECT_EQ(inherited.error().message(),
            "project \"app/child\" does not set env \"P\"; project show \"app/child\" lists the keys it sets");
  // A project with no env of its own gets a different message from one that has env but lacks the
  // key.
  auto none = ClearProjectEnvKey(*db_, ctx_, "app/other", "P");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(),
            "project \"app/other\" does not set env at all; project unset app/other env clears the whole field");
  auto missing = ClearProjectEnvKey(*db_, ctx_, "nosuch", "P");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(Is(missing.error(), ErrNotFound));

  // The column keeps B alone, while the answer is resolved and so still shows P from app.
  auto one = ClearProjectEnvKey(*db_, ctx_, "app/child", "A");
  ASSERT_TRUE(one) << one.error().message();
  EXPECT_EQ(Column("app/child", "env"), R"({"B":"2"})");
  EXPECT_EQ(one->Env, (StringMap{{"B", "2"}, {"P", "1"}}));

  // Removing the last key leaves SQL NULL, not an empty map. The field then counts as unset, and
  // its source goes back to app.
  auto last = ClearProjectEnvKey(*db_, ctx_, "app/child", "B");
  ASSERT_TRUE(last) << last.error().message();
  EXPECT_EQ(Column("app/child", "env"), std::nullopt);
  EXPECT_EQ(last->FieldSource("env"), "app");
}

TEST_F(ProjectEditsTest, WriteRunsInsideCallersTransaction) {
  MustAddProject("app");
  // The edit runs on the transaction passed in and must leave the commit to the caller. Returning
  // a failure from the callback rolls everything back, so the column is NULL afterwards even
  // though the edit itself succeeded and its answer already showed the new command.
  auto st = db_->WithTx(ctx_, DB::TxMode::kImmediate, [&](Tx& tx) -> Status {
    auto p = updateProjectFieldOn(tx, ctx_, "app", "lint", "make lint");
    if (!p) return Fail(p.error());
    EXPECT_EQ(p->LintCmd, "make lint");
    return Fail(Error("roll back"));
  });
  ASSERT_FALSE(st);
  EXPECT_EQ(Column("app", "lint_command"), std::nullopt);
}

TEST_F(ProjectEditsTest, ParseEnvPairsKeepsEqualsInValue) {
  // Tabs, newlines and spaces all separate pairs, and a run of them counts as one. The first
  // equals sign ends the name, so a value may begin with another or be empty.
  auto m = parseEnvPairs("A=1\tB==2\n C=");
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ(*m, (StringMap{{"A", "1"}, {"B", "=2"}, {"C", ""}}));
  // Splitting at commas gives four pieces, two of them blank; blanks are dropped and the rest
  // trimmed.
  EXPECT_EQ(splitList("alpha , ,beta,"), (std::vector<std::string>{"alpha", "beta"}));
  EXPECT_TRUE(splitList(" ,, ").empty());
}

TEST_F(ProjectEditsTest, FieldAbortsTurn) {
  // Changes to the model and the purpose leave a running turn alone. A name that isn't a field
  // falls on the aborting side, so a caller should pass names it has already checked.
  EXPECT_FALSE(FieldAbortsTurn("model"));
  EXPECT_FALSE(FieldAbortsTurn("purpose"));
  EXPECT_TRUE(FieldAbortsTurn("base"));
  EXPECT_TRUE(FieldAbortsTurn("test"));
  EXPECT_TRUE(FieldAbortsTurn("colour"));
}

TEST_F(ProjectEditsTest, ValidateAttributeReservedNamespaces) {
  struct Case {
    std::string attr, want;
  };
  // An empty want means the attribute is accepted. Prefixes are compared with their case, so
  // Project:x passes. Where two namespaces fit, the longer one is reported: project:under:a names
  // "project:under:", while project:lang:x falls back to "project:".
  const Case cases[] = {
      {"team:infra", ""},
      {"", ""},
      {"nocolon", ""},
      {"Project:x", ""},
      {"project:under:a",
       "attribute \"project:under:a\" uses the reserved \"project:under:\" namespace owned by the project source"},
      {"project:lang:x",
       "attribute \"project:lang:x\" uses the reserved \"project:\" namespace owned by the project source"},
      {"purpose:x", "attribute \"purpose:x\" uses the reserved \"purpose:\" namespace owned by the session source"},
      {"write:none", "attribute \"write:none\" uses the reserved \"write:\" namespace owned by the purpose source"},
      {"cap:vision", "attribute \"cap:vision\" uses the reserved \"cap:\" namespace owned by the model source"},
      {"vision:available",
       "attribute \"vision:available\" uses the reserved \"vision:\" namespace owned by the server source"},
      {"turn:driven", "attribute \"turn:driven\" uses the reserved \"turn:\" namespace owned by the caller source"},
      {"host:up", "attribute \"host:up\" uses the reserved \"host:\" namespace owned by the host source"},
      {"lsp:go", "attribute \"lsp:go\" uses the reserved \"lsp:\" namespace owned by the lsp source"},
  };
  for (const auto& c : cases) {
    auto st = ValidateAttribute(c.attr);
    if (c.want.empty()) {
      EXPECT_TRUE(st) << c.attr;
    } else {
      ASSERT_FALSE(st) << c.attr;
      EXPECT_EQ(st.error().message(), c.want);
    }
  }
  // The cases above touch nine of the thirteen namespaces, so the sizes also catch an entry that
  // is added or dropped without a case here.
  EXPECT_EQ(reservedNamespaces().size(), 13u);
  EXPECT_EQ(SourceOrder().size(), 8u);
}

}  // namespace
}  // namespace kiv::db
