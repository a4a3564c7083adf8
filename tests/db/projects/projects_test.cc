/*
 * Checks the project tree in the database: which names and values are accepted, how a project
 * takes unset fields from its ancestors, and how adding, cloning and deleting keep the tree whole.
 * Tests add projects through the fixture, then read them back resolved, or read the stored columns
 * with plain SQL. Plain SQL also creates states that the add call refuses or would not write, such
 * as broken JSON, a missing parent or a cycle. Many error texts are compared in full, so a
 * reworded message has to change here as well. Project counts include the three built-in rows,
 * __legacy__, __setup__ and local.
 */
#include "db/projects/projects.h"

#include <functional>
#include <memory>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "db/projects/config_sync.h"
#include "db/core/db.h"
#include "db/projects/purposes.h"
#include "db/transcript/sessions.h"
#include "db/projects/workspace.h"
#include "db/store_fixture.h"

namespace kiv::db {
namespace {

class ProjectsTest : public testing::StoreTest {
 protected:
  // An ended_at of 0 makes a live session, which blocks deleting its project. The non-zero values
  // used in these tests make an ended one, which moves to __legacy__ when its project is deleted.
  int64_t AddSession(int64_t project_id, int64_t ended_at) {
    return InsertSession({.project_id = project_id, .ended_at = ended_at});
  }
  int64_t SessionProject(int64_t session_id) {
    // Starts at -1 so that a query that finds nothing cannot yield a number that looks like a real
    // project id.
    int64_t pid = -1;
    auto st = db_->QueryRow(ctx_, "SELECT project_id FROM sessions WHERE id = ?", session_id).Scan({&pid});
    // EXPECT rather than ASSERT, because a gtest ASSERT can only be used in a function that
    // returns void.
    EXPECT_TRUE(st) << st.error().message();
    return pid;
  }
  // Keeps the order of the list, so comparing the result checks sorting as well as membership.
  std::vector<std::string> Names(const std::vector<Project>& list) {
    std::vector<std::string> out;
    for (const auto& p : list) out.push_back(p.Name);
    return out;
  }
};

// ---- names ----

TEST(ProjectNameTest, Rules) {
  const std::string empty_seg = " is not a path: empty segment (want segments of [A-Za-z0-9._-] joined by /)";
  const std::string bad_char = " is not in [A-Za-z0-9._-] (want segments of [A-Za-z0-9._-] joined by /)";
  // Segments are checked from left to right: in "a b//c" the space is reported before the empty
  // segment. A bad character is reported whole, so "é" appears as one character and not as its
  // first byte. The lone byte 0xff is not valid UTF-8: the quoted name shows it as \xff, while the
  // offending character is shown as U+FFFD. Dots have no special meaning, which is why "." and
  // "../.." pass.
  struct Case {
    std::string name, want;  // want "" means valid
  } cases[] = {
      {"", "project name is required"},
      {"a//b", "project name \"a//b\"" + empty_seg},
      {"/a", "project name \"/a\"" + empty_seg},
      {"a/", "project name \"a/\"" + empty_seg},
      {"a b", "project name \"a b\" is not a path: \" \"" + bad_char},
      {"a b//c", "project name \"a b//c\" is not a path: \" \"" + bad_char},
      {"x/é", "project name \"x/é\" is not a path: \"é\"" + bad_char},
      {"a\xff", "project name \"a\\xff\" is not a path: \"\uFFFD\"" + bad_char},
      {"a\nb", "project name \"a\\nb\" is not a path: \"\\n\"" + bad_char},
      {"myapp", ""},
      {"my.app_1-x/review", ""},
      {".", ""},
      {"../..", ""},
      {"__x__", ""},
  };
  for (const auto& c : cases) {
    auto st = ValidProjectName(c.name);
    if (c.want.empty()) {
      EXPECT_TRUE(st) << c.name << ": " << st.error().message();
    } else {
      // ASSERT, because the next line reads the error, which exists only when the call failed. It
      // also ends the test, so later cases do not run after such a failure.
      ASSERT_FALSE(st) << c.name;
      EXPECT_EQ(st.error().message(), c.want);
    }
  }
  // The parent is the text before the last slash, so "a/b/c" gives "a/b". A name without a slash
  // is a root and has no parent, which is told apart from an empty name by nullopt.
  EXPECT_EQ(ParentProjectName("a/b/c"), "a/b");
  EXPECT_EQ(ParentProjectName("a"), std::nullopt);
  EXPECT_EQ(WatcherProjectName("app"), "app/watcher");
}

TEST(ProjectNameTest, EnvNames) {
  // An empty want means the name is valid, the word "credential" means that only the key phrase of
  // the message is checked, and other text is the full message. The pairs show how narrow the
  // rules are: KIV_X is reserved but kiv_lower is not, API_KEY counts as a credential but MY_KEYS
  // does not, and github_token is caught in lower case too.
  struct Case {
    std::string name, want;
  } cases[] = {
      {"GOFLAGS", ""},
      {"_x9", ""},
      {"kiv_lower", ""},
      {"MY_KEYS", ""},
      {"9X", "env name \"9X\" is not in [A-Za-z_][A-Za-z0-9_]*"},
      {"", "env name \"\" is not in [A-Za-z_][A-Za-z0-9_]*"},
      {"A-B", "env name \"A-B\" is not in [A-Za-z_][A-Za-z0-9_]*"},
      {"KIV_X", "env name \"KIV_X\" is kiv-agent's own (KIV_SESSION_ID, KIV_JOB_NOTIFY)"},
      {"TMPDIR",
       "env name \"TMPDIR\" is the session scratch's: kiv-agent sets it per session, so a project's value would be "
       "overridden and mislead"},
      {"github_token",
       "env name \"github_token\" looks like a credential; secrets do not belong here — the values print in project "
       "show and config export, and the credentials node kind is where they go"},
      {"API_KEY", "credential"},
      {"DB_PASSWD", "credential"},
      {"AWS_CREDENTIALS", "credential"},
  };
  for (const auto& c : cases) {
    auto st = ValidEnvName(c.name);
    if (c.want.empty()) {
      // This marker has to be tested before the general branch below, which would compare the
      // message with the single word "credential".
      EXPECT_TRUE(st) << c.name;
    } else if (c.want == "credential") {
      ASSERT_FALSE(st) << c.name;
      EXPECT_NE(st.error().message().find("looks like a credential"), std::string::npos) << c.name;
    } else {
      ASSERT_FALSE(st) << c.name;
      EXPECT_EQ(st.error().message(), c.want);
    }
  }
}

TEST(ProjectNameTest, Strategies) {
  // The order matters as well as the content, and the error text below lists the names in the same
  // order.
  EXPECT_EQ(Strategies(), (std::vector<std::string>{"shared", "worktree", "clone", "attach"}));
  EXPECT_TRUE(ValidStrategy("attach"));
  EXPECT_FALSE(ValidStrategy("Shared"));
  EXPECT_FALSE(ValidStrategy(""));
  EXPECT_EQ(StrategyError("tree").message(),
            "unknown workspace strategy \"tree\" (want shared, worktree, clone or attach)");
  // One project is changed step by step: clone without a base, with a relative base, then with an
  // absolute one. The path need not exist for the check to pass.
  Project p;
  p.Name = "app";
  p.Strategy = "clone";
  EXPECT_EQ(requireGitBase(p).error().message(),
            "workspace strategy \"clone\" needs a base path (the repository its workspaces come from) — set one "
            "(project set app base <abs-path>)");
  p.Base = "src";
  EXPECT_EQ(requireGitBase(p).error().message(),
            "workspace strategy \"clone\" needs an absolute base path, got \"src\"");
  p.Base = "/src";
  EXPECT_TRUE(requireGitBase(p));
  // A shared workspace is accepted with no base at all, so the requirement depends on the strategy
  // and not on the field alone.
  p.Strategy = "shared";
  p.Base = "";
  EXPECT_TRUE(requireGitBase(p));
}

// ---- adding ----

TEST_F(ProjectsTest, AddRefusalsInOrder) {
  // Has to exist first: one case below adds it again, and the app/x cases need it as their parent.
  MustAddProject("app");
  // Several cases break two rules at once, so the message shows which check comes first. The order
  // is: name, built-in, already existing, missing parent, purpose, strategy, absolute base, model,
  // env, and last the base that a strategy needs. For example, app/x with purpose "nope" and
  // strategy "bad" is refused for its purpose. The built-in local gets the "already exists" text,
  // because unlike __setup__ and __legacy__ it is not refused as built-in here.
  struct Case {
    std::string name;
    std::function<void(Project&)> fill;
    std::string want;
  } cases[] = {
      {"a b", [](Project& p) { p.Strategy = "bad"; },
       "project name \"a b\" is not a path: \" \" is not in [A-Za-z0-9._-] (want segments of [A-Za-z0-9._-] joined "
       "by /)"},
      {"__setup__", {}, "project \"__setup__\" is built-in and cannot be re-created"},
      {"__legacy__", {}, "project \"__legacy__\" is built-in and cannot be re-created"},
      {"local", {},
       "project \"local\" already exists; project show \"local\" prints it and project set \"local\" <field> <value> "
       "changes it"},
      {"app", [](Project& p) { p.Purpose = "nope"; },
       "project \"app\" already exists; project show \"app\" prints it and project set \"app\" <field> <value> "
       "changes it"},
      {"myapp/code", [](Project& p) { p.Purpose = "nope"; },
       "project \"myapp/code\": no project is named \"myapp\" (create it first: project add myapp)"},
      {"app/x", [](Project& p) { p.Purpose = "nope"; p.Strategy = "bad"; },
       "no purpose \"nope\"; `purpose list` shows the ones that exist"},
      {"app/x", [](Project& p) { p.Strategy = "Shared"; p.Base = "rel"; },
       "unknown workspace strategy \"Shared\" (want shared, worktree, clone or attach)"},
      {"app/x", [](Project& p) { p.Base = "rel"; p.Model = "a b"; }, "project base \"rel\" is not an absolute path"},
      {"app/x", [](Project& p) { p.Model = "a b"; p.Env = StringMap{{"KIV_A", "1"}}; },
       "project model: invalid alias \"a b\" (want [A-Za-z0-9._:+-]+)"},
      {"app/x", [](Project& p) { p.Env = StringMap{{"OK", "1"}, {"TMP", "x"}}; },
       "project app/x: env name \"TMP\" is the session scratch's: kiv-agent sets it per session, so a project's "
       "value would be overridden and mislead"},
      {"app/x", [](Project& p) { p.Strategy = "worktree"; },
       "workspace strategy \"worktree\" needs a base path (the repository its workspaces come from) — set one "
       "(project set app/x base <abs-path>)"},
  };
  for (const auto& c : cases) {
    auto r = TryAddProject(c.name, c.fill);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().message(), c.want);
  }
  // Nothing of the refused adds is left, not even the row that the base check removed again.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM projects"), 4);
}

// An empty text, a zero and an empty map are stored as NULL, which means "not set, inherit". An
// empty spawns list is the exception: it is stored as [] because allowing no target differs from
// having no opinion.
TEST_F(ProjectsTest, AddStoresOnlyWhatIsSet) {
  Project p = MustAddProject("app", [](Project& p) {
    p.Spawns = StringList{};
    p.ContextBudget = 0;
    p.SkillsDir = "";
    p.Env = StringMap{};
    p.Languages = StringList{"go", "c++"};
    p.CostCeiling = 2.5;
    p.Env = StringMap{};
    p.Builtin = false;
  });
  // Optional targets let the test tell a NULL column from one that holds an empty value.
  std::optional<std::string> spawns, skills, env, langs, remotes;
  std::optional<int64_t> budget;
  std::optional<double> ceiling;
  ASSERT_TRUE(db_->QueryRow(ctx_,
                            "SELECT spawns, skills_dir, env, languages, git_remotes, context_budget, cost_ceiling "
                            "FROM projects WHERE name = 'app'")
                  .Scan({&spawns, &skills, &env, &langs, &remotes, &budget, &ceiling}));
  EXPECT_EQ(spawns, "[]");
  EXPECT_EQ(skills, std::nullopt);
  EXPECT_EQ(env, std::nullopt);
  EXPECT_EQ(langs, R"(["go","c++"])");
  EXPECT_EQ(remotes, std::nullopt);
  EXPECT_EQ(budget, std::nullopt);
  EXPECT_EQ(ceiling, 2.5);

  // A spawns list set to nothing allows no target; an unset one inherits (any target at the root).
  EXPECT_FALSE(p.AllowsSpawn("other"));
  EXPECT_EQ(p.FieldSource("spawns"), "app");
  // The child has no spawns of its own, so the closed list of app applies to it too. A root
  // without a list, as in "free" below, allows any target.
  Project child = MustAddProject("app/x");
  EXPECT_FALSE(child.AllowsSpawn("other"));
  EXPECT_EQ(child.FieldSource("spawns"), "app");
  EXPECT_TRUE(MustAddProject("free").AllowsSpawn("other"));

  auto row = projectRowByName(*db_, ctx_, "app");
  ASSERT_TRUE(row) << row.error().message();
  // The set member names the columns this row fills itself. Skills_dir, env and context_budget
  // were assigned empty or zero values above, and so do not appear.
  EXPECT_EQ(row->set, (std::set<std::string>{"spawns", "languages", "cost_ceiling"}));
  EXPECT_FALSE(row->Resolved());
  auto fields = row->RowFields();
  ASSERT_TRUE(fields);
  // ASSERT protects the indexing below. The fields come in an order of their own and not
  // alphabetically, since cost_ceiling follows languages and spawns.
  ASSERT_EQ(fields->size(), 3u);
  EXPECT_EQ((*fields)[0].Name, "languages");
  EXPECT_EQ((*fields)[1].Name, "spawns");
  EXPECT_EQ((*fields)[2].Name, "cost_ceiling");
}

TEST_F(ProjectsTest, EnvStoredSortedAndReadBack) {
  MustAddProject("app", [](Project& p) { p.Env = StringMap{{"Z", "1"}, {"A", "a=b"}}; });
  std::string env;
  ASSERT_TRUE(db_->QueryRow(ctx_, "SELECT env FROM projects WHERE name = 'app'").Scan({&env}));
  // Keys are written in sorted order, so the same map gives the same stored text however it was
  // filled. The "=" inside a value is kept as it is.
  EXPECT_EQ(env, R"({"A":"a=b","Z":"1"})");
  Project p = MustGetProject("app");
  EXPECT_EQ(p.Env, (StringMap{{"A", "a=b"}, {"Z", "1"}}));
}

// Adding returns the project with its inherited values filled in, not the bare row, so a caller
// need not look it up again to see them.
TEST_F(ProjectsTest, ReturnedProjectIsResolved) {
  MustAddProject("app", [](Project& p) { p.TestCmd = "make test"; });
  Project child = MustAddProject("app/x", [](Project& p) { p.Purpose = "code"; });
  EXPECT_EQ(child.TestCmd, "make test");
  EXPECT_EQ(child.FieldSource("test_command"), "app");
  EXPECT_EQ(child.FieldSource("purpose"), "app/x");
  ASSERT_TRUE(child.ParentID);
  EXPECT_EQ(*child.ParentID, MustGetProject("app").ID);
  EXPECT_GT(child.CreatedAt, 0);
  EXPECT_EQ(child.CreatedAt, child.UpdatedAt);
}

TEST_F(ProjectsTest, StoredListsAndEnvThatDoNotDecode) {
  MustAddProject("app");
  // Three kinds of damage: text that is not JSON, a JSON null, and a list with an element of the
  // wrong type.
  Exec("UPDATE projects SET languages = 'not json', git_remotes = 'null', attributes = '[\"a\", 5]' "
       "WHERE name = 'app'");
  Project p = MustGetProject("app");
  EXPECT_FALSE(p.Languages.has_value());
  EXPECT_EQ(p.FieldSource("languages"), "app") << "a column that is not NULL is set, decodable or not";
  EXPECT_FALSE(p.GitRemotes.has_value());
  EXPECT_EQ(p.FieldSource("git_remotes"), "app");
  // An element that is not a string becomes an empty string, so the list keeps its length and the
  // rest of its values.
  EXPECT_EQ(p.Attributes, (StringList{"a", ""}));

  // Env is stricter than the lists: when it does not decode, the whole look-up fails instead of
  // treating the field as absent.
  Exec("UPDATE projects SET env = '{\"A\":' WHERE name = 'app'");
  auto bad = ProjectByName(*db_, ctx_, "app");
  ASSERT_FALSE(bad);
  // Count serves here to fetch the id, since the project itself can no longer be looked up. The
  // message names the row by id.
  int64_t id = Count("SELECT id FROM projects WHERE name = 'app'");
  EXPECT_TRUE(bad.error().message().starts_with(fmt::format("project {}: env: ", id))) << bad.error().message();
}

// ---- resolution ----

TEST_F(ProjectsTest, RootThatSetsNothing) {
  Project p = MustAddProject("app");
  // Host, strategy and model fall back to fixed defaults when no project in the chain sets them.
  // Their source is then empty, which is how a default is told from a value that a project chose.
  EXPECT_EQ(p.Host, "caller");
  EXPECT_EQ(p.Strategy, "shared");
  EXPECT_EQ(p.Model, "main");
  EXPECT_EQ(p.Base, "");
  EXPECT_FALSE(p.ContextFiles.has_value());
  EXPECT_EQ(p.ContextBudget, 0);
  EXPECT_EQ(p.CostCeiling, 0);
  ASSERT_TRUE(p.Sources);
  for (const auto& [field, source] : *p.Sources) EXPECT_EQ(source, "") << field;
  // Instructions and env are gathered from the whole chain and have no default, so when they are
  // not set they have no entry at all rather than an empty one.
  EXPECT_FALSE(p.Sources->contains("instructions"));
  EXPECT_FALSE(p.Sources->contains("env"));
  EXPECT_EQ(p.Ancestry, StringList{"app"});
  EXPECT_FALSE(p.Env.has_value());
  EXPECT_FALSE(p.EnvSources.has_value());
  auto text = json::Encode(p.ToJSON());
  // An absent env is left out of the JSON entirely, neither null nor an empty object.
  EXPECT_EQ(text.find("\"env\""), std::string::npos) << text;
}

// Most fields come whole from the nearest project that sets them. Two are combined instead:
// instructions are joined from the root down, and env is merged key by key with the nearer project
// winning.
TEST_F(ProjectsTest, NearestSetterWins) {
  MustAddProject("myapp", [](Project& p) {
    p.TestCmd = "go test ./...";
    p.Base = "/src/myapp";
    p.ContextFiles = StringList{"AGENTS.md", "README.md"};
    p.Instructions = "A";
    p.Env = StringMap{{"A", "1"}, {"B", "2"}};
    p.Spawns = StringList{};
  });
  MustAddProject("myapp/review", [](Project& p) {
    p.Strategy = "worktree";
    p.Model = "cheap";
    p.ContextFiles = StringList{"REVIEW.md"};
    p.Instructions = "B";
    p.Env = StringMap{{"B", "3"}};
  });
  Project p = MustGetProject("myapp/review");
  EXPECT_EQ(p.Base, "/src/myapp");
  EXPECT_EQ(p.FieldSource("base"), "myapp");
  EXPECT_EQ(p.TestCmd, "go test ./...");
  EXPECT_EQ(p.FieldSource("test_command"), "myapp");
  EXPECT_EQ(p.Strategy, "worktree");
  EXPECT_EQ(p.FieldSource("strategy"), "myapp/review");
  EXPECT_EQ(p.Model, "cheap");
  EXPECT_EQ(p.FieldSource("model"), "myapp/review");
  EXPECT_EQ(p.Host, "caller");
  EXPECT_EQ(p.FieldSource("host"), "");
  EXPECT_EQ(p.ContextFiles, StringList{"REVIEW.md"}) << "a child's list replaces the parent's";
  EXPECT_EQ(p.Instructions, "A\n\nB");
  EXPECT_EQ(p.InstructionsByProject, (std::vector<InstructionText>{{"myapp", "A"}, {"myapp/review", "B"}}));
  EXPECT_EQ(p.FieldSource("instructions"), "myapp/review");
  // The parent gives A=1 and B=2, the child gives B=3: A survives from the parent and B is
  // overridden. EnvSources records the origin of each key, while the source of the field as a
  // whole names the nearest project that sets any env.
  EXPECT_EQ(p.Env, (StringMap{{"A", "1"}, {"B", "3"}}));
  EXPECT_EQ(p.EnvSources, (StringMap{{"A", "myapp"}, {"B", "myapp/review"}}));
  EXPECT_EQ(p.FieldSource("env"), "myapp/review");
  EXPECT_EQ(p.Ancestry, (StringList{"myapp", "myapp/review"}));
  // The inherited empty list still means that no target is allowed, although Spawns itself arrives
  // absent. Code that decides on spawning must therefore ask the project and not read a missing
  // Spawns as "no limit".
  EXPECT_EQ(p.SpawnTargetsText(), "none");
  EXPECT_EQ(p.FieldSource("spawns"), "myapp");
  EXPECT_FALSE(p.Spawns.has_value()) << "a list inherited set-but-empty arrives absent";
  EXPECT_EQ(p.set, (std::set<std::string>{"strategy", "model", "context_files", "instructions", "env"}))
      << "resolution leaves the row's own set flags alone";

  // The parent sets an empty text instead: the joined text is the child's alone, and the parent
  // still has its line.
  Exec("UPDATE projects SET instructions = '' WHERE name = 'myapp'");
  // The project is a snapshot from its look-up, so it has to be read again to show the change.
  p = MustGetProject("myapp/review");
  EXPECT_EQ(p.Instructions, "B");
  auto lines = p.ShowFields();
  std::vector<ProjectField> instr;
  for (const auto& l : lines) {
    if (l.Name == "instructions") instr.push_back(l);
  }
  // Instructions get one line for each project that sets them, root first. An empty text is shown
  // as a pair of quotes so that the line is not blank.
  EXPECT_EQ(instr, (std::vector<ProjectField>{{"instructions", "\"\"", "myapp"}, {"instructions", "B", "myapp/review"}}));
}

// Inherited values are worked out at look-up time and are not copied into the child's row, so
// editing an ancestor needs no update of its descendants.
TEST_F(ProjectsTest, ChangeToAncestorShowsAtNextLookUp) {
  MustAddProject("a", [](Project& p) { p.LintCmd = "one"; });
  MustAddProject("a/b");
  MustAddProject("a/b/c");
  EXPECT_EQ(MustGetProject("a/b/c").LintCmd, "one");
  Exec("UPDATE projects SET lint_command = 'two' WHERE name = 'a'");
  EXPECT_EQ(MustGetProject("a/b/c").LintCmd, "two");
  // The middle project now sets the field too and hides the value of "a" from "a/b/c", because it
  // is nearer.
  Exec("UPDATE projects SET lint_command = 'mid' WHERE name = 'a/b'");
  Project c = MustGetProject("a/b/c");
  EXPECT_EQ(c.LintCmd, "mid");
  EXPECT_EQ(c.FieldSource("lint_command"), "a/b");
  EXPECT_EQ(c.Ancestry, (StringList{"a", "a/b", "a/b/c"}));
}

TEST_F(ProjectsTest, ChainDeeperThanOneStatementReads) {
  // The chain is read in one statement up to a bound; a deeper one is walked row by row.
  std::string name;
  // Builds p0, p0/p1 and so on, each the child of the one before. The base sits at the very top
  // and the instructions in the middle, so losing either end of the chain or a row in between
  // would show.
  for (int i = 0; i < 70; ++i) {
    name += (i ? "/p" : "p") + std::to_string(i);
    MustAddProject(name, [i](Project& p) {
      if (i == 0) p.Base = "/deep";
      if (i == 40) p.Instructions = "forty";
    });
  }
  Project leaf = MustGetProject(name);
  EXPECT_EQ(leaf.Ancestry.size(), 70u);
  EXPECT_EQ(leaf.Base, "/deep");
  EXPECT_EQ(leaf.FieldSource("base"), "p0");
  EXPECT_EQ(leaf.Instructions, "forty");
  auto list = ListProjects(*db_, ctx_);
  ASSERT_TRUE(list);
  // Seventy projects in the chain and three built-in ones.
  EXPECT_EQ(list->size(), 73u);
}

// Breaks parent links on purpose, to check that reads of a damaged tree end with a clear error.
class CorruptTreeTest : public ProjectsTest {
 protected:
  void Relink(const std::string& name, int64_t parent) {
    Exec("PRAGMA foreign_keys = OFF");
    auto r = db_->Exec(ctx_, "UPDATE projects SET parent_id = ? WHERE name = ?", parent, name);
    Exec("PRAGMA foreign_keys = ON");
    ASSERT_TRUE(r) << r.error().message();
  }
};

TEST_F(CorruptTreeTest, MissingParentNamesTheChild) {
  MustAddProject("a");
  MustAddProject("a/b");
  MustAddProject("a/b/c");
  Relink("a/b", 999);
  const std::string want = "project \"a/b\" names parent 999, which does not exist";
  // Both look-ups report a/b, the row that holds the broken link, even when a/b/c was asked for.
  for (const std::string name : {"a/b", "a/b/c"}) {
    auto r = ProjectByName(*db_, ctx_, name);
    ASSERT_FALSE(r) << name;
    EXPECT_EQ(r.error().message(), want);
    // A damaged tree must not look like a missing project, or a caller could answer it by creating
    // one.
    EXPECT_FALSE(Is(r.error(), ErrNotFound));
  }
  auto list = ListProjects(*db_, ctx_);
  ASSERT_FALSE(list);
  EXPECT_EQ(list.error().message(), want);
  // The raw rows still read.
  auto rows = ProjectRows(*db_, ctx_);
  ASSERT_TRUE(rows) << rows.error().message();
  // Three built-in rows and three added ones. Reading raw rows does not follow parent links, so
  // the broken one does no harm.
  EXPECT_EQ(rows->size(), 6u);
  // "a" lies above the broken link, so its own chain is intact.
  EXPECT_TRUE(ProjectByName(*db_, ctx_, "a"));
}

TEST_F(CorruptTreeTest, CycleIsReportedNotWalkedForever) {
  int64_t a = MustAddProject("a").ID;
  int64_t b = MustAddProject("a/b").ID;
  MustAddProject("a/b/c");
  // Now a and a/b are each other's parent, and a/b/c hangs below the loop.
  Relink("a", b);
  auto r = ProjectByName(*db_, ctx_, "a/b/c");
  ASSERT_FALSE(r);
  // From a/b/c the walk goes to a/b, then a, then to a/b again, so b is the parent that closes the
  // cycle. Starting at "a" it goes to a/b and back to "a", so the next message names a instead.
  EXPECT_EQ(r.error().message(), fmt::format("project \"a/b/c\": parent {} closes a cycle; the tree is corrupt", b));
  r = ProjectByName(*db_, ctx_, "a");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), fmt::format("project \"a\": parent {} closes a cycle; the tree is corrupt", a));
  EXPECT_FALSE(ListProjects(*db_, ctx_));
  EXPECT_FALSE(DeleteProjectTree(*db_, ctx_, "a"));
  // The subtree walk itself ends on a cycle too.
  auto sub = projectSubtree(*db_, ctx_, a);
  ASSERT_TRUE(sub) << sub.error().message();
  // Each row is counted once although the links form a loop.
  EXPECT_EQ(sub->size(), 3u);
  // A project naming itself.
  int64_t d = MustAddProject("d").ID;
  // The shortest cycle: the first step up already leads back to the start.
  Relink("d", d);
  r = ProjectByName(*db_, ctx_, "d");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), fmt::format("project \"d\": parent {} closes a cycle; the tree is corrupt", d));
}

TEST_F(CorruptTreeTest, AncestorRowErrorIsWrappedWithItsId) {
  int64_t a = MustAddProject("a").ID;
  MustAddProject("a/b");
  MustAddProject("a/b/c");
  Exec("UPDATE projects SET env = 'nope' WHERE name = 'a'");
  auto r = ProjectByName(*db_, ctx_, "a/b/c");
  ASSERT_FALSE(r);
  // Two layers of context: the outer one names the project asked for and the id of the ancestor
  // being read, the inner one is the error that reading that ancestor gives by itself.
  EXPECT_TRUE(r.error().message().starts_with(
      fmt::format("project \"a/b/c\": read parent {}: project {}: env: ", a, a)))
      << r.error().message();
}

TEST_F(CorruptTreeTest, ResolutionThroughATransaction) {
  MustAddProject("a", [](Project& p) { p.Model = "cheap"; });
  MustAddProject("a/b");
  // An immediate transaction takes SQLite's write lock at the start, rather than at the first
  // write.
  auto tx = db_->Begin(ctx_, DB::TxMode::kImmediate);
  ASSERT_TRUE(tx) << tx.error().message();
  ASSERT_TRUE((*tx)->Exec(ctx_, "UPDATE projects SET model = 'inner' WHERE name = 'a'"));
  auto p = projectByNameNoSyncOn(**tx, ctx_, "a/b");
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_EQ(p->Model, "inner") << "reads see the transaction's own writes";
  Project q;
  q.Name = "a/b/c";
  auto added = addProjectOn(**tx, ctx_, q);
  ASSERT_TRUE(added) << added.error().message();
  // The new project inherits the uncommitted model, so adding resolves through the transaction it
  // was given and not through another view of the database.
  EXPECT_EQ(added->Model, "inner");
  auto all = listProjectsOn(**tx, ctx_);
  ASSERT_TRUE(all);
  // Three built-in projects, a, a/b and the a/b/c added within the transaction.
  EXPECT_EQ(all->size(), 6u);
  ASSERT_TRUE((*tx)->Rollback());
  // After the rollback the old model is back and a/b/c is gone.
  EXPECT_EQ(MustGetProject("a/b").Model, "cheap");
  EXPECT_FALSE(ProjectByName(*db_, ctx_, "a/b/c"));

  // A corrupt chain reports the same texts inside a transaction.
  Relink("a/b", 777);
  auto tx2 = db_->Begin(ctx_);
  ASSERT_TRUE(tx2);
  auto bad = projectByNameNoSyncOn(**tx2, ctx_, "a/b");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "project \"a/b\" names parent 777, which does not exist");
}

// ---- the tree ----

TEST_F(ProjectsTest, LookUps) {
  auto missing = ProjectByName(*db_, ctx_, "nope");
  ASSERT_FALSE(missing);
  // The error is matched by identity as well as by text, since callers tell a missing project from
  // other failures that way.
  EXPECT_TRUE(Is(missing.error(), ErrNotFound));
  EXPECT_EQ(missing.error().message(), "not found");
  EXPECT_TRUE(Is(ProjectByID(*db_, ctx_, 12345).error(), ErrNotFound));
  EXPECT_TRUE(Is(projectRowByName(*db_, ctx_, "nope").error(), ErrNotFound));

  Project local = MustGetProject("local");
  EXPECT_TRUE(local.Builtin);
  auto by_id = ProjectByID(*db_, ctx_, local.ID);
  ASSERT_TRUE(by_id);
  EXPECT_EQ(by_id->Name, "local");
  EXPECT_TRUE(by_id->Resolved());
  EXPECT_EQ(IsBuiltinProject(*db_, ctx_, "__setup__"), true);
  MustAddProject("mine");
  EXPECT_EQ(IsBuiltinProject(*db_, ctx_, "mine"), false);
  // A name that does not exist is an error here, not a plain "false".
  EXPECT_TRUE(Is(IsBuiltinProject(*db_, ctx_, "gone").error(), ErrNotFound));
}

TEST_F(ProjectsTest, ListsAndWalks) {
  // Added out of name order, so a sorted list cannot come from insertion order. The name "a-b"
  // begins with "a" but is a root of its own: a walk that matched on the bare prefix would wrongly
  // take it in.
  for (const char* n : {"a", "a-b", "a/d", "a/b", "a/b/c"}) MustAddProject(n);
  auto list = ListProjects(*db_, ctx_);
  ASSERT_TRUE(list) << list.error().message();
  // Sorting is by byte value, and "-" comes before "/". So a-b stands between "a" and a/b, and a
  // subtree is not one unbroken run of the list.
  EXPECT_EQ(Names(*list), (std::vector<std::string>{"__legacy__", "__setup__", "a", "a-b", "a/b", "a/b/c", "a/d",
                                                    "local"}));
  for (const auto& p : *list) EXPECT_TRUE(p.Resolved()) << p.Name;
  EXPECT_EQ((*list)[5].Ancestry, (StringList{"a", "a/b", "a/b/c"}));

  auto rows = ProjectRows(*db_, ctx_);
  ASSERT_TRUE(rows);
  EXPECT_EQ(Names(*rows), Names(*list));
  for (const auto& p : *rows) EXPECT_FALSE(p.Resolved()) << p.Name;

  auto desc = Descendants(*db_, ctx_, "a");
  ASSERT_TRUE(desc);
  // The project itself is left out, and so is a-b.
  EXPECT_EQ(Names(*desc), (std::vector<std::string>{"a/b", "a/b/c", "a/d"}));
  // An unknown name gives an empty list and not an error, unlike a look-up by name.
  EXPECT_TRUE(Descendants(*db_, ctx_, "zzz")->empty());

  Project a = MustGetProject("a");
  auto kids = ProjectChildren(*db_, ctx_, a.ID);
  ASSERT_TRUE(kids);
  // Direct children only: a/b/c is missing because its parent is a/b.
  EXPECT_EQ(Names(*kids), (std::vector<std::string>{"a/b", "a/d"}));
  EXPECT_TRUE((*kids)[0].Resolved());

  auto sub = projectSubtree(*db_, ctx_, a.ID);
  ASSERT_TRUE(sub);
  ASSERT_EQ(sub->size(), 4u);
  // The deepest project comes first and the start of the subtree last, an order in which no row is
  // deleted before its children.
  EXPECT_EQ(sub->front(), MustGetProject("a/b/c").ID);
  EXPECT_EQ(sub->back(), a.ID);
}

TEST_F(ProjectsTest, FieldValuesOverASubtree) {
  MustAddProject("a", [](Project& p) { p.TestCmd = "t-a"; });
  MustAddProject("a/b");
  MustAddProject("a/b/c", [](Project& p) { p.TestCmd = "t-c"; });
  MustAddProject("a/d");
  MustAddProject("a-b", [](Project& p) { p.TestCmd = "other"; });
  // The field goes by the name "test" here, while FieldSource uses "test_command" for the same
  // value.
  auto v = FieldValues(*db_, ctx_, "a", "test");
  ASSERT_TRUE(v) << v.error().message();
  // Values are resolved: a/b and a/d set nothing and show the value of "a", while a/b/c shows its
  // own.
  EXPECT_EQ(*v, (std::map<std::string, std::string>{{"a", "t-a"}, {"a/b", "t-a"}, {"a/b/c", "t-c"}, {"a/d", "t-a"}}));
  // An unknown field gives an empty map, as does an unknown project below, so a caller cannot tell
  // the two apart from the result.
  EXPECT_TRUE(FieldValues(*db_, ctx_, "a", "colour")->empty());
  auto none = FieldValues(*db_, ctx_, "zzz", "base");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

TEST_F(ProjectsTest, SetupDone) {
  // The built-in projects alone do not count as a finished setup.
  EXPECT_EQ(SetupDone(*db_, ctx_), false);
  MustAddProject("local/child");
  EXPECT_EQ(SetupDone(*db_, ctx_), true) << "a child of a built-in project is the user's own";
}

TEST_F(ProjectsTest, WatcherCreatedOnce) {
  Project app = MustAddProject("app", [](Project& p) { p.Base = "/src/app"; p.TestCmd = "make"; });
  auto w = WatcherProject(*db_, ctx_, app);
  ASSERT_TRUE(w) << w.error().message();
  EXPECT_EQ(w->Name, "app/watcher");
  // The row sets just these three fields. Base and test command stay inherited, so a later change
  // to app reaches its watcher.
  EXPECT_EQ(w->set, (std::set<std::string>{"purpose", "model", "strategy"}));
  EXPECT_EQ(w->Purpose, "monitor");
  EXPECT_EQ(w->Model, "watcher");
  EXPECT_EQ(w->Strategy, "attach");
  EXPECT_EQ(w->Base, "/src/app");
  EXPECT_EQ(w->FieldSource("test_command"), "app");

  // Stands for a user's own edit, which a second call must not overwrite.
  Exec("UPDATE projects SET model = 'mine' WHERE name = 'app/watcher'");
  auto again = WatcherProject(*db_, ctx_, app);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->ID, w->ID);
  EXPECT_EQ(again->Model, "mine") << "an existing watcher is returned as it stands";
  EXPECT_EQ(Count("SELECT COUNT(*) FROM projects WHERE name = 'app/watcher'"), 1);

  // This project was never stored. The call takes a struct and not a name that it looks up, so the
  // gap is noticed when adding the child finds no parent.
  Project ghost;
  ghost.Name = "ghost";
  auto refused = WatcherProject(*db_, ctx_, ghost);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "create watcher project \"ghost/watcher\" from \"ghost\": project \"ghost/watcher\": no project is named "
            "\"ghost\" (create it first: project add ghost)");
}

TEST_F(ProjectsTest, CloneCopiesOnlyWhatTheTemplateSets) {
  MustAddProject("root", [](Project& p) { p.Base = "/src"; p.LintCmd = "lint"; });
  MustAddProject("root/tmpl", [](Project& p) {
    p.Purpose = "review";
    p.Strategy = "attach";
    p.Spawns = StringList{};
  });
  // The copy goes to the root, away from the template's parent, so a value it merely inherited
  // there cannot reach the copy by either route.
  auto c = CloneProject(*db_, ctx_, "root/tmpl", "copy");
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ(c->set, (std::set<std::string>{"purpose", "strategy"}))
      << "inherited values and a spawns list set to nothing are not copied";
  EXPECT_FALSE(c->ParentID.has_value());
  EXPECT_EQ(c->LintCmd, "");
  EXPECT_EQ(Count("SELECT builtin FROM projects WHERE name = 'copy'"), 0);
  // Copying a built-in project gives an ordinary one, so the copy stays free to be deleted.
  auto clone_local = CloneProject(*db_, ctx_, "local", "local2");
  ASSERT_TRUE(clone_local) << clone_local.error().message();
  EXPECT_FALSE(clone_local->Builtin);

  struct Case {
    std::string from, name, want;
  } cases[] = {
      {"missing", "x", "template project \"missing\": not found"},
      {"root/tmpl", "copy", "project \"copy\" already exists"},
      {"root/tmpl", "nowhere/x", "project \"nowhere/x\": no project is named \"nowhere\" (create it first: project add nowhere)"},
      {"root/tmpl", "bad name", "project name \"bad name\" is not a path: \" \" is not in [A-Za-z0-9._-] (want segments of [A-Za-z0-9._-] joined by /)"},
  };
  for (const auto& cs : cases) {
    auto r = CloneProject(*db_, ctx_, cs.from, cs.name);
    ASSERT_FALSE(r) << cs.name;
    EXPECT_EQ(r.error().message(), cs.want);
  }
  auto tmpl_missing = CloneProject(*db_, ctx_, "missing", "x");
  // The added context about the template does not hide the cause: the error still matches
  // ErrNotFound.
  EXPECT_TRUE(Is(tmpl_missing.error(), ErrNotFound));

  // The template's inherited base does not come along: a clone-strategy copy at the root has none.
  Exec("UPDATE projects SET strategy = 'clone' WHERE name = 'root/tmpl'");
  // The template itself can use the clone strategy because it inherits /src from root. The copy
  // has no parent to supply a base and is refused.
  auto no_base = CloneProject(*db_, ctx_, "root/tmpl", "copy2");
  ASSERT_FALSE(no_base);
  EXPECT_EQ(no_base.error().message(),
            "workspace strategy \"clone\" needs a base path (the repository its workspaces come from) — set one "
            "(project set copy2 base <abs-path>)");
  // A refused clone leaves no row behind.
  EXPECT_FALSE(ProjectByName(*db_, ctx_, "copy2"));
}

TEST_F(ProjectsTest, DeleteOne) {
  MustAddProject("a");
  MustAddProject("a/b");
  MustAddProject("a/d");
  // Only a project without children can be deleted this way. The message names them, since their
  // unset fields depend on this row.
  auto r = DeleteProject(*db_, ctx_, "a");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "project \"a\" has 2 child project(s) — a/b, a/d — which inherit their unset fields from it: delete them "
            "first, or `project rm -r a` for the subtree");

  Project d = MustGetProject("a/d");
  int64_t ended = AddSession(d.ID, 5);
  ASSERT_TRUE(DeleteProject(*db_, ctx_, "a/d"));
  EXPECT_TRUE(Is(ProjectByName(*db_, ctx_, "a/d").error(), ErrNotFound));
  // History is kept: the ended session outlives its project and moves to __legacy__.
  EXPECT_EQ(SessionProject(ended), MustGetProject("__legacy__").ID);

  Project b = MustGetProject("a/b");
  // One live and one ended session on the same project, to check that a refusal undoes the whole
  // delete and not just part of it.
  int64_t live = AddSession(b.ID, 0);
  int64_t ended_b = AddSession(b.ID, 7);
  auto refused = DeleteProject(*db_, ctx_, "a/b");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().message().starts_with("delete project: ")) << refused.error().message();
  EXPECT_EQ(SessionProject(live), b.ID);
  EXPECT_EQ(SessionProject(ended_b), b.ID) << "the refused delete moved nothing";

  EXPECT_TRUE(Is(DeleteProject(*db_, ctx_, "nope").error(), ErrNotFound));
  // deleteProjectRow on a row that went away in between.
  Project gone = b;
  gone.ID = 99999;
  // The copy still carries the name a/b, which exists, but an id that does not. Getting
  // ErrNotFound shows that the row is picked by id.
  EXPECT_TRUE(Is(deleteProjectRow(*db_, ctx_, gone).error(), ErrNotFound));
}

TEST_F(ProjectsTest, BuiltinsAreProtected) {
  auto r = DeleteProject(*db_, ctx_, "local");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "project \"local\" is built-in and cannot be deleted");
  r = DeleteProjectTree(*db_, ctx_, "__legacy__");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "project \"__legacy__\" is built-in and cannot be deleted");

  // With a child present the refusal changes: the check for children comes before the one for
  // built-in projects. Deleting the tree skips the first check and meets the second.
  MustAddProject("local/kid");
  r = DeleteProject(*db_, ctx_, "local");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "project \"local\" has 1 child project(s) — local/kid — which inherit their unset fields from it: delete "
            "them first, or `project rm -r local` for the subtree");
  r = DeleteProjectTree(*db_, ctx_, "local");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "project \"local\" is built-in and cannot be deleted");
  // Protection covers the built-in row itself, not projects placed under it.
  EXPECT_TRUE(DeleteProject(*db_, ctx_, "local/kid"));
}

TEST_F(ProjectsTest, DeleteTree) {
  for (const char* n : {"a", "a-b", "a/b", "a/b/c", "a/d"}) MustAddProject(n);
  // Ended sessions at the bottom and at the top of the subtree, so that the move to __legacy__ is
  // checked at both levels.
  int64_t s_c = AddSession(MustGetProject("a/b/c").ID, 3);
  int64_t s_a = AddSession(MustGetProject("a").ID, 4);
  int64_t legacy = MustGetProject("__legacy__").ID;

  // A live session anywhere in the subtree refuses the whole delete.
  int64_t live = AddSession(MustGetProject("a/d").ID, 0);
  auto r = DeleteProjectTree(*db_, ctx_, "a");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("delete project: ")) << r.error().message();
  // Three built-in projects and the five added here: none was removed before the live session was
  // met, or its removal was undone.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM projects"), 8);
  EXPECT_EQ(SessionProject(s_c), MustGetProject("a/b/c").ID);

  // Ending the session lifts the block, and the same delete now succeeds.
  ASSERT_TRUE(db_->Exec(ctx_, "UPDATE sessions SET ended_at = 9 WHERE id = ?", live));
  ASSERT_TRUE(DeleteProjectTree(*db_, ctx_, "a"));
  auto list = ListProjects(*db_, ctx_);
  ASSERT_TRUE(list);
  // The root a-b survives, since the subtree is found through parent links and not through how
  // names begin.
  EXPECT_EQ(Names(*list), (std::vector<std::string>{"__legacy__", "__setup__", "a-b", "local"}));
  EXPECT_EQ(SessionProject(s_c), legacy);
  EXPECT_EQ(SessionProject(s_a), legacy);
  EXPECT_EQ(SessionProject(live), legacy);
  EXPECT_TRUE(Is(DeleteProjectTree(*db_, ctx_, "a").error(), ErrNotFound));
}

// ---- purposes and the sync record ----

TEST_F(ProjectsTest, PurposeLookUps) {
  auto monitor = PurposeByName(*db_, ctx_, "monitor");
  ASSERT_TRUE(monitor) << monitor.error().message();
  EXPECT_EQ(monitor->Write, "none");
  EXPECT_TRUE(monitor->Closed());
  auto code = purposeByNameOn(db_->conn(), ctx_, "code");
  ASSERT_TRUE(code);
  EXPECT_FALSE(code->Closed());
  // A purpose that is not closed has no tools list, which shows in the JSON as null rather than as
  // an empty list.
  EXPECT_NE(json::Encode(code->ToJSON()).find(R"("tools":null)"), std::string::npos);
  auto missing = PurposeByName(*db_, ctx_, "nope");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(Is(missing.error(), ErrNotFound));
  EXPECT_EQ(missing.error().message(), "not found");

  // A missing purpose becomes advice for the user, while other errors keep their text behind the
  // purpose's name. Without that split a disk error would read as a misspelled name.
  EXPECT_EQ(purposeMustExist("x", missing.error()).message(),
            "no purpose \"x\"; `purpose list` shows the ones that exist");
  EXPECT_EQ(purposeMustExist("x", Error("disk I/O error")).message(), "purpose \"x\": disk I/O error");

  Exec("UPDATE purposes SET tools = '{' WHERE name = 'monitor'");
  auto bad = PurposeByName(*db_, ctx_, "monitor");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message().starts_with("purpose \"monitor\": decode tools: ")) << bad.error().message();
}

TEST_F(ProjectsTest, ConfigSyncState) {
  MustAddProject("app");
  MustAddProject("app/sub");
  // The result has two layers. Success with an empty optional means that the project exists but
  // has no record; a missing project and a malformed name are errors.
  auto none = db::ConfigSyncState(*db_, ctx_, "app");
  ASSERT_TRUE(none) << none.error().message();
  EXPECT_FALSE(none->has_value());
  EXPECT_TRUE(Is(db::ConfigSyncState(*db_, ctx_, "gone").error(), ErrNotFound));
  auto bad_name = db::ConfigSyncState(*db_, ctx_, "a//b");
  ASSERT_FALSE(bad_name);
  EXPECT_EQ(bad_name.error().message(),
            "project name \"a//b\" is not a path: empty segment (want segments of [A-Za-z0-9._-] joined by /)");

  Exec("INSERT INTO config_sync (root, commit_hash, blob_hash, synced_at, notice_only, keep_local, drift) "
       "VALUES ('app', 'c1', 'b1', 7, 1, '[\"app.base\"]', '[]')");
  auto rec = db::ConfigSyncState(*db_, ctx_, "app");
  ASSERT_TRUE(rec && rec->has_value());
  // The stored 1 becomes true and the JSON texts become lists, with [] read as an empty list.
  EXPECT_EQ(**rec, (ConfigSyncRecord{"app", "c1", "b1", 7, true, {"app.base"}, {}}));
  EXPECT_EQ(MustGetProject("app").ConfigSync, **rec) << "a root carries its record";
  Exec("INSERT INTO config_sync (root) VALUES ('app/sub')");
  EXPECT_FALSE(MustGetProject("app/sub").ConfigSync.has_value()) << "only a root name reads the record";

  // The text is not JSON. Asking for the record directly fails, but a project look-up carries on
  // without it.
  Exec("UPDATE config_sync SET drift = 'x' WHERE root = 'app'");
  auto broken = configSyncStateOn(db_->conn(), ctx_, "app");
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().message().starts_with("read config sync state for app: ")) << broken.error().message();
  auto still = ProjectByName(*db_, ctx_, "app");
  ASSERT_TRUE(still) << "a record that does not read does not fail the look-up";
  EXPECT_FALSE(still->ConfigSync.has_value());

  // A record outlives its project and applies again to a new project of the same name.
  Exec("UPDATE config_sync SET drift = '[\"app.host\"]' WHERE root = 'app'");
  // The record was made readable again just before this, so what follows depends on the deletion
  // and not on the broken text.
  ASSERT_TRUE(DeleteProjectTree(*db_, ctx_, "app"));
  EXPECT_TRUE(Is(db::ConfigSyncState(*db_, ctx_, "app").error(), ErrNotFound));
  // The value returned by adding does not carry the old record, but the next look-up does. Code
  // that needs the record must read the project again after adding it.
  ASSERT_TRUE(MustAddProject("app").ConfigSync.has_value() == false);
  auto back = MustGetProject("app");
  ASSERT_TRUE(back.ConfigSync.has_value());
  EXPECT_EQ(back.ConfigSync->Drift, StringList{"app.host"});
}

}  // namespace
}  // namespace kiv::db
