/*
 * Tests the table that describes each project field and the record methods built on it, without a
 * database. One table entry carries the field's name and the functions that set, copy, default,
 * show and export it, so listing, lookup, display and row export share one order and one set of
 * names. Much of the testing is about telling unset from set to nothing, since lists, maps,
 * sources and JSON each treat that differently. The last tests cover the JSON form in both
 * directions and the range checks on incoming numbers.
 */
#include "db/projects/project_fields.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/json.h"

namespace kiv::db {
namespace {

// Lookup is exact, case included. A name that isn't a field maps to the empty string, so callers
// can test the result for emptiness.
TEST(ProjectFieldsTest, CanonicalNames) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"test", "test_command"}, {"test_command", "test_command"}, {"lint", "lint_command"},
      {"build", "build_command"}, {"setup", "setup_command"},     {"env", "env"},
      {"Test", ""},               {"colour", ""},                 {"", ""},
      {"TEST_COMMAND", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(CanonicalProjectField(c.in), c.want) << c.in;
  EXPECT_EQ(fieldByName("nope"), nullptr);
  // Lookup takes short names as well and answers with the entry under its full name. It gives null
  // for an unknown name, so this check has to stop the test before the pointer is used.
  ASSERT_NE(fieldByName("setup"), nullptr);
  EXPECT_EQ(fieldByName("setup")->name, "setup_command");
}

TEST(ProjectFieldsTest, NamesInTableOrder) {
  std::vector<std::string> want = {"base",          "host",           "strategy",      "model",
                                   "purpose",       "test_command",   "lint_command",  "build_command",
                                   "skills_dir",    "context_files",  "git_remotes",   "languages",
                                   "attributes",    "env",            "instructions",  "spawns",
                                   "default_branch", "setup_command", "context_budget", "max_turn_iterations",
                                   "cost_ceiling"};
  EXPECT_EQ(ProjectFieldNames(), want);
  // Code such as the tests below calls these functions straight from an entry, so a new field has
  // to fill in every one of them.
  for (const auto& f : projectFields()) {
    EXPECT_TRUE(f.set && f.copy && f.deflt && f.show && f.row) << f.name;
  }
}

TEST(ProjectFieldsTest, ShowTexts) {
  // A plain default record shows how unset values print: an empty text as a quoted pair, a list as
  // [], env as nothing at all. A zero limit prints the default that applies, 500000 or 1000, and a
  // zero ceiling means no limit.
  Project p;
  auto show = [&](std::string_view field) { return fieldByName(field)->show(p); };
  EXPECT_EQ(show("base"), "\"\"");
  EXPECT_EQ(show("context_files"), "[]");
  EXPECT_EQ(show("env"), "");
  EXPECT_EQ(show("context_budget"), "500000");
  EXPECT_EQ(show("max_turn_iterations"), "1000");
  EXPECT_EQ(show("cost_ceiling"), "unlimited");

  p.ContextFiles = StringList{};
  EXPECT_EQ(show("context_files"), "[]");
  p.ContextFiles = StringList{"AGENTS.md", "docs/NOTES.md"};
  EXPECT_EQ(show("context_files"), "AGENTS.md, docs/NOTES.md");
  p.ContextBudget = 64000;
  EXPECT_EQ(show("context_budget"), "64000");
  p.Base = "/src/app";
  EXPECT_EQ(show("base"), "/src/app");

  // The defaults a resolved record holds: texts, absent lists and zero limits.
  Project d;
  // The limits stay 0 in the record; 500000 appears when the value is shown. Code that reads
  // ContextBudget directly has to treat 0 as "use the default".
  for (const auto& f : projectFields()) f.deflt(d);
  EXPECT_EQ(d.Host, "caller");
  EXPECT_EQ(d.Strategy, "shared");
  EXPECT_EQ(d.Model, "main");
  EXPECT_FALSE(d.ContextFiles.has_value());
  EXPECT_EQ(d.ContextBudget, 0);
  EXPECT_EQ(d.CostCeiling, 0);
}

TEST(ProjectFieldsTest, NumberTexts) {
  struct Case {
    double v;
    std::string want;
  } ceilings[] = {{0, "unlimited"}, {-0.0, "unlimited"}, {2.5, "2.5"}, {10, "10"}, {100, "100"}, {12.5, "12.5"},
                  {0.0001, "0.0001"}};
  // Negative zero counts as zero. Zeros are trimmed after the decimal point alone, so 10 and 100
  // keep theirs.
  for (const auto& c : ceilings) {
    EXPECT_EQ(ceilingAmount(c.v), c.want) << c.v;
    EXPECT_EQ(ProjectCeilingValue(c.v), c.want) << c.v;
  }
  // Just zero is replaced by the default; a negative number is printed as it is. ProjectLimitValue
  // also marks a replaced value with "(default)".
  EXPECT_EQ(limitNumber(0, 500000), "500000");
  EXPECT_EQ(limitNumber(-3, 500000), "-3");
  EXPECT_EQ(ProjectLimitValue(0, 500000), "500000 (default)");
  EXPECT_EQ(ProjectLimitValue(7, 500000), "7");
  EXPECT_EQ(ProjectDefaultBranchValue(""), "(unset: what origin/HEAD names)");
  EXPECT_EQ(ProjectDefaultBranchValue("trunk"), "trunk");
}

TEST(ProjectFieldsTest, EnvPairsText) {
  // Pairs come out by key, not in the order they were given.
  EXPECT_EQ(envPairsText(StringMap{{"B", "2"}, {"A", "1"}}), "A=1, B=2");
  EXPECT_EQ(envPairsText(StringMap{}), "");
  EXPECT_EQ(envPairsText(std::nullopt), "");
  EXPECT_EQ(envPairsText(StringMap{{"X", ""}}), "X=");
}

TEST(ProjectFieldsTest, CopyByKind) {
  // Lists and maps copy differently. An empty list arrives as absent, so the old value in dst is
  // dropped and not replaced by []. An empty map stays present.
  const projectField* ctxf = fieldByName("context_files");
  Project src, dst;
  dst.ContextFiles = StringList{"old"};
  src.ContextFiles = StringList{};
  ctxf->copy(dst, src);
  EXPECT_FALSE(dst.ContextFiles.has_value()) << "a present empty list copies as absent";
  src.ContextFiles = StringList{"a", "b"};
  ctxf->copy(dst, src);
  EXPECT_EQ(dst.ContextFiles, (StringList{"a", "b"}));

  const projectField* env = fieldByName("env");
  src.Env = StringMap{};
  env->copy(dst, src);
  ASSERT_TRUE(dst.Env.has_value()) << "a present empty map stays present";
  EXPECT_TRUE(dst.Env->empty());
  src.Env.reset();
  env->copy(dst, src);
  EXPECT_FALSE(dst.Env.has_value());

  // The row form has no absent state: an unset list or map turns into an empty one of the same
  // type.
  EXPECT_EQ(std::get<StringList>(ctxf->row(Project{})), StringList{});
  EXPECT_EQ(std::get<StringMap>(env->row(Project{})), StringMap{});
}

TEST(ProjectFieldsTest, SpawnRule) {
  Project p;
  // An empty source means that no project on the chain sets the field, and then every target is
  // allowed. Once a source is named, the list decides, even an empty one. The text is "none" in
  // both cases, so it can't be used to tell them apart.
  p.Sources = StringMap{{"spawns", ""}};
  EXPECT_TRUE(p.AllowsSpawn("anything")) << "no project on the chain sets spawns";
  EXPECT_EQ(p.SpawnTargetsText(), "none");
  p.Sources = StringMap{{"spawns", "app"}};
  EXPECT_FALSE(p.AllowsSpawn("app/x")) << "spawns set to nothing allows none";
  p.Spawns = StringList{"app/x", "lib"};
  EXPECT_TRUE(p.AllowsSpawn("lib"));
  // Targets match by whole name and with their case: app/x on the list does not admit app.
  EXPECT_FALSE(p.AllowsSpawn("app"));
  EXPECT_FALSE(p.AllowsSpawn("Lib"));
  EXPECT_EQ(p.SpawnTargetsText(), "app/x, lib");
}

TEST(ProjectFieldsTest, FieldSourceAndValueNames) {
  Project p;
  p.TestCmd = "make check";
  p.Sources = StringMap{{"test_command", "app"}};
  EXPECT_EQ(p.FieldSource("test_command"), "app");
  // FieldValue turns a short name into the full one first, while FieldSource looks the name up as
  // given.
  EXPECT_EQ(p.FieldSource("test"), "") << "sources are keyed by table names only";
  EXPECT_EQ(p.FieldValue("test"), "make check");
  EXPECT_EQ(p.FieldValue("colour"), std::nullopt);
}

TEST(ProjectFieldsTest, ShowFieldsEnvAndInstructionsLines) {
  Project p;
  for (const auto& f : projectFields()) f.deflt(p);
  auto lines = p.ShowFields();
  // One line per field in table order, which puts env at index 13 and instructions at 14. The
  // indexes below shift when a field is added before them.
  ASSERT_EQ(lines.size(), 21u);
  EXPECT_EQ(lines[13], (ProjectField{"env", "\"\"", ""}));
  EXPECT_EQ(lines[14], (ProjectField{"instructions", "\"\"", ""}));

  // Env now takes one line per key and instructions one per project, two each, so 21 lines become
  // 23. Each line names the project its own value came from.
  p.Env = StringMap{{"B", "3"}, {"A", "1"}};
  p.EnvSources = StringMap{{"A", "app"}, {"B", "app/x"}};
  p.InstructionsByProject = {{"app", ""}, {"app/x", "be brief"}};
  lines = p.ShowFields();
  ASSERT_EQ(lines.size(), 23u);
  EXPECT_EQ(lines[13], (ProjectField{"env", "A=1", "app"}));
  EXPECT_EQ(lines[14], (ProjectField{"env", "B=3", "app/x"}));
  EXPECT_EQ(lines[15], (ProjectField{"instructions", "\"\"", "app"}));
  EXPECT_EQ(lines[16], (ProjectField{"instructions", "be brief", "app/x"}));
  EXPECT_EQ(json::Encode(lines[16].ToJSON()), R"({"name":"instructions","value":"be brief","source":"app/x"})");
  // An empty source is left out of the JSON.
  EXPECT_EQ(json::Encode(lines[0].ToJSON()), R"({"name":"base","value":"\"\""})");
}

TEST(ProjectFieldsTest, RowFieldsOnlyOnRows) {
  Project row;
  row.Name = "app";
  row.Base = "/src";
  row.Env = StringMap{{"A", "1"}};
  // The fields are listed here against table order, and the result still has base first. Fields
  // not named in set are left out.
  row.set = {"env", "base"};
  auto fields = row.RowFields();
  ASSERT_TRUE(fields) << fields.error().message();
  ASSERT_EQ(fields->size(), 2u);
  EXPECT_EQ((*fields)[0], (RowField{"base", std::string("/src")}));
  EXPECT_EQ((*fields)[1], (RowField{"env", StringMap{{"A", "1"}}}));

  // Having Sources at all marks a record as resolved, even when the map is empty.
  row.Sources = StringMap{};
  auto refused = row.RowFields();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "project \"app\": RowFields needs an unresolved row (db.ProjectRows) — this one has been resolved, so its "
            "unset fields hold inherited values");
}

TEST(ProjectFieldsTest, JSONForm) {
  Project p;
  p.ID = 4;
  p.Name = "app";
  p.Host = "caller";
  p.Strategy = "shared";
  p.Model = "main";
  p.ContextFiles = StringList{};
  p.Spawns = StringList{};  // empty: left out like an absent one
  p.Attributes = StringList{"lang:go"};
  p.CostCeiling = 2.5;
  p.CreatedAt = 1;
  p.UpdatedAt = 2;
  // Absent lists print as null and an empty context_files as [], but spawns, purpose and other
  // empty fields are left out altogether.
  EXPECT_EQ(json::Encode(p.ToJSON()),
            R"({"id":4,"name":"app","base":"","host":"caller","strategy":"shared","git_remotes":null,)"
            R"("test_command":"","lint_command":"","build_command":"","skills_dir":"","context_files":[],)"
            R"("languages":null,"builtin":false,"attributes":["lang:go"],"model":"main","context_budget":0,)"
            R"("max_turn_iterations":0,"cost_ceiling":2.5,"created_at":1,"updated_at":2})");

  p.ParentID = 1;
  p.Env = StringMap{{"Z", "1"}, {"A", "<2>"}};
  p.EnvSources = StringMap{{"Z", "app"}, {"A", "root"}};
  p.Sources = StringMap{{"host", ""}, {"base", "root"}};
  p.InstructionsByProject = {{"root", "x"}};
  p.Instructions = "x";
  p.Ancestry = {"root", "app"};
  p.ConfigSync = ConfigSyncRecord{.Root = "app", .KeepLocal = {"app.base"}};
  std::string text = json::Encode(p.ToJSON());
  EXPECT_NE(text.find(R"("env":{"A":"\u003c2\u003e","Z":"1"})"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("sources":{"base":"root","host":""})"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("config_sync":{"root":"app","commit":"","blob":"","synced_at":0,"notice_only":false,)"
                      R"("keep_local":["app.base"],"drift":[]})"),
            std::string::npos)
      << text;

  // Comparing the second encoding with the first covers all the fields at once. The checks after
  // it confirm that null and [] come back as different states.
  auto back = Project::FromJSON(p.ToJSON());
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(json::Encode(back->ToJSON()), text);
  EXPECT_FALSE(back->GitRemotes.has_value());
  ASSERT_TRUE(back->ContextFiles.has_value());
  EXPECT_TRUE(back->ContextFiles->empty());
  EXPECT_TRUE(back->Resolved());

  EXPECT_FALSE(Project::FromJSON(nlohmann::ordered_json::parse(R"({"name":5})")));
  EXPECT_FALSE(Project::FromJSON(nlohmann::ordered_json::array()));
}

// Numbers from the wire are range-checked, never cast: the project's own and its sync record's.
TEST(ProjectFieldsTest, WireNumbersOutOfRangeAreRefused) {
  struct Case {
    std::string json, want;
  } cases[] = {
      {R"({"context_budget":1e300})", "project: context_budget: 1e+300 is out of range (from -9223372036854775808 to 9223372036854775807)"},
      {R"({"max_turn_iterations":9.3e18})", "project: max_turn_iterations: 9.3e+18 is out of range (from -9223372036854775808 to 9223372036854775807)"},
      {R"({"parent_id":0.5})", "project: parent_id: 0.5 is not a whole number"},
      {R"({"config_sync":{"synced_at":-1e19}})", "config sync record: synced_at: -1e+19 is out of range (from -9223372036854775808 to 9223372036854775807)"},
  };
  for (const auto& c : cases) {
    auto p = Project::FromJSON(nlohmann::ordered_json::parse(c.json));
    ASSERT_FALSE(p) << c.json;
    EXPECT_EQ(p.error().message(), c.want);
  }
  // A number written with a decimal point is accepted as long as it is whole: 200000.0 reads as
  // 200000.
  auto ok = Project::FromJSON(nlohmann::ordered_json::parse(R"({"context_budget":200000.0,"config_sync":{"synced_at":17}})"));
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(ok->ContextBudget, 200000);
  ASSERT_TRUE(ok->ConfigSync);
  EXPECT_EQ(ok->ConfigSync->SyncedAt, 17);
}

}  // namespace
}  // namespace kiv::db
