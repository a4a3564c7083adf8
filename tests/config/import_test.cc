/*
 * Drives the import of a configuration text into a store: the plan, the refusals and conflicts,
 * the write, and the wording users read about each. An import compares the text's nodes with the
 * store and marks them to be created, skipped or in conflict, and it writes only when asked to and
 * when nothing stands against it. The fixture holds a store with an importer over it, and its
 * helpers feed text in, take an export out and open a second store. Other tests call single steps
 * of a run directly, or fill a result by hand to pin its plan text, report and JSON.
 */
#include "config/import.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

#include <nlohmann/json.hpp>

#include "config/emit.h"
#include "db/config/aliases.h"
#include "db/config/costs.h"
#include "db/config/fragments.h"
#include "db/config/models.h"
#include "db/config/providers.h"
#include "db/core/db.h"
#include "db/projects/projects.h"
#include "testing/citations.h"
#include "testing/temp_dir.h"

namespace kiv::config {
namespace {

using ::testing::HasSubstr;

// Members are destroyed in reverse order: first the importer, then the store it was built on, then
// the directory with the store's file. Keep the declarations in this order.
class ImportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto db = db::DB::Open(dir_.Join("agent.db"));
    ASSERT_TRUE(db.has_value()) << db.error().message();
    db_ = std::move(*db);
    st_ = std::make_unique<DBImporter>(*db_);
  }

  // An ASSERT in a helper returns from the helper only, so a test body that calls this goes on
  // after a failed add, with the failure recorded.
  void AddProject(const std::string& name, const std::function<void(db::Project&)>& fill) {
    db::Project p;
    p.Name = name;
    fill(p);
    auto r = db::AddProject(*db_, ctx_, p);
    ASSERT_TRUE(r.has_value()) << name << ": " << r.error().message();
  }

  // Refusals and conflicts are part of a successful result, so this fails only when Import itself
  // returns an error, as it does for a text that cannot be read. A test that expects such an error
  // calls Import directly.
  ImportResult Run(std::string_view text, ImportOptions opts = {}) {
    auto r = Import(ctx_, *st_, text, opts);
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message());
    return r ? *r : ImportResult{};
  }

  // The whole store as an exported file's text; empty on failure (reported).
  std::string ExportAll() {
    DBSource src(*db_);
    auto exported = Export(ctx_, src, "");
    EXPECT_TRUE(exported.has_value()) << (exported ? "" : exported.error().message());
    if (!exported) return "";
    auto text = Emit(&*exported);
    EXPECT_TRUE(text.has_value());
    return text ? *text : "";
  }

  // A second install in a store of its own, binding the alias the built-in projects name, as every
  // install does.
  std::unique_ptr<db::DB> OtherInstall(const std::string& file) {
    // Each step needs the result of the one before, so a failed step is recorded and gives null
    // instead of going on. The callers assert on the pointer before they use it.
    auto other = db::DB::Open(dir_.Join(file));
    EXPECT_TRUE(other.has_value()) << (other ? "" : other.error().message());
    if (!other) return nullptr;
    auto mock = db::AddProvider(**other, ctx_, "mock", "http://127.0.0.1:9/", "", "mock");
    EXPECT_TRUE(mock.has_value());
    if (!mock) return nullptr;
    auto echo = db::AddModel(**other, ctx_, mock->ID, "echo", "");
    EXPECT_TRUE(echo.has_value());
    if (!echo) return nullptr;
    EXPECT_TRUE(db::AddModelAlias(**other, ctx_, "main", echo->ID, ""));
    return std::move(*other);
  }

  // Returns the first node with this path, or null. The pointer leads into r, so r has to outlive
  // it.
  static const PlanNode* NodeOf(const ImportResult& r, std::string_view path) {
    for (const auto& n : r.Nodes) {
      if (n.Path == path) return &n;
    }
    return nullptr;
  }

  // Gives a copy of the text, so a temporary result may be passed in, as in Action(Run(other),
  // ...). A missing node reads "(none)", which equals no real action and shows up plainly in a
  // failure.
  static std::string Action(const ImportResult& r, std::string_view path) {
    const PlanNode* n = NodeOf(r, path);
    return n == nullptr ? "(none)" : n->Action;
  }

  // Matches the whole text of a refusal wherever it stands in the list, so a test that uses this
  // does not depend on the order of refusals.
  static bool HasRefusal(const ImportResult& r, std::string_view text) {
    for (const auto& s : r.Refusals) {
      if (s == text) return true;
    }
    return false;
  }

  // Joins the refusals for failure messages. The separator is a line of its own because one
  // refusal can run over several lines.
  static std::string Refusals(const ImportResult& r) {
    std::string out;
    for (const auto& s : r.Refusals) out += s + "\n---\n";
    return out;
  }

  kiv::testing::TempDir dir_;
  Context ctx_ = Context::Background();
  std::unique_ptr<db::DB> db_;
  std::unique_ptr<DBImporter> st_;
};

// Refusals, warnings and plans name no document that does not ship and no requirement tag.
TEST_F(ImportTest, RefusalsAndPlansCiteNothingUsersCannotOpen) {
  // One document that runs into many refusals at once: kinds that are never imported, a purpose
  // that does not exist, a placeholder on a field that takes none, a strategy without a base, a
  // provider without an address and a fragment without a category. The more wordings it provokes,
  // the more the search below covers.
  const std::string doc =
      "config: 1\n"
      "placeholders:\n"
      "  checkout: {description: where the checkout is}\n"
      "  spare: {description: nothing uses it}\n"
      "projects:\n"
      "  app:\n"
      "    base: {placeholder: checkout}\n"
      "    purpose: nosuch\n"
      "    strategy: {placeholder: checkout}\n"
      "  lone:\n"
      "    strategy: worktree\n"
      "providers:\n"
      "  p: {kind: openai}\n"
      "prompt-fragments:\n"
      "  f: {content: x}\n"
      "purposes:\n"
      "  triage: {description: d, write: none, tools: open, instructions: i, bare: false}\n"
      "settings:\n"
      "  default_model: {value: x}\n"
      "system-prompts:\n"
      "  version: 3\n"
      "  content: hi\n"
      "model-aliases:\n"
      "  main: {model: p/m}\n"
      "tool-hosts:\n"
      "  box: {hostname: h, user: u}\n"
      "forge-adapters:\n"
      "  fa: {host: h, enabled: true, spec: s}\n"
      "credentials:\n"
      "  svc:\n"
      "    key: {fields: [token]}\n";
  // With skipping on, kinds that never import are passed over with a warning instead of a refusal,
  // so both settings are needed to see both wordings.
  for (bool skip : {false, true}) {
    ImportOptions o;
    o.Apply = true;
    o.SkipRefused = skip;
    // An answer to a name that the document does not declare adds one more refusal.
    o.Set = {{"undeclared", {"x"}}};
    auto r = Import(ctx_, *st_, doc, o);
    ASSERT_TRUE(r.has_value()) << r.error().message();
    std::string all = r->Report() + "\n" + PlanText("f.yaml", *r);
    for (const auto& w : r->Warnings) all += "\n" + w;
    // Makes sure there was something to search: without refusals the check after it would prove
    // little.
    ASSERT_FALSE(r->Refusals.empty());
    EXPECT_EQ(kiv::testing::Citation(all), "") << all;
  }
}

TEST_F(ImportTest, DocumentsWithoutImportableKinds) {
  // A document without nodes is neither refused nor applied, and its node list goes into the JSON
  // as null, not as an empty array.
  auto r = Run("config: 1\n", {{}, true});
  EXPECT_TRUE(r.Nodes.empty());
  EXPECT_FALSE(r.Applied);
  EXPECT_FALSE(r.Refused());
  EXPECT_TRUE(r.ToJSON()["nodes"].is_null());

  r = Run(
      "config: 1\nsettings:\n  default_model:\n    value: x\npurposes:\n  triage:\n    description: d\n    write: none\n"
      "    tools: open\n    instructions: i\n    bare: false\n");
  // One refusal for each of the two kinds, then the closing advice. purposes comes first although
  // the text names settings first, so the order is not that of the text.
  ASSERT_EQ(r.Refusals.size(), 3u) << Refusals(r);
  EXPECT_TRUE(r.Refusals[0].starts_with("refused: the kind \"purposes\" (1 node(s): triage) is never imported: "
                                        "a purpose is defined by a human"))
      << r.Refusals[0];
  EXPECT_TRUE(r.Refusals[1].starts_with("refused: the kind \"settings\" (1 node(s): default_model)")) << r.Refusals[1];
  // Last, what does work.
  EXPECT_EQ(r.Refusals[2],
            "refused: only the kinds \"projects\", \"providers\", \"models\" and \"prompt-fragments\" import; `config "
            "import <file> --skip-refused` imports the file's nodes of those kinds and passes over the others");
  EXPECT_TRUE(r.Nodes.empty());
  // The kind whose one node has no identity is counted, not listed with an empty name.
  r = Run("config: 1\nsystem-prompts:\n  version: 3\n  content: hi\n");
  ASSERT_FALSE(r.Refusals.empty()) << Refusals(r);
  EXPECT_TRUE(r.Refusals[0].starts_with("refused: the kind \"system-prompts\" (1 node(s)) is never imported"))
      << r.Refusals[0];

  // A version the reader does not take is an error of Import itself, not a result with a refusal
  // in it.
  auto bad = Import(ctx_, *st_, "config: 2\n", {});
  EXPECT_FALSE(bad.has_value());
}

TEST_F(ImportTest, PlanCreateSkipAndConflict) {
  // The document below repeats the base and the test command and says nothing of the lint command,
  // so this row has one field the file does not know.
  AddProject("app", [](db::Project& p) {
    p.Base = "/src/app";
    p.LintCmd = "make lint";
    p.TestCmd = "make test";
  });
  auto prov = db::AddProvider(*db_, ctx_, "local", "http://127.0.0.1:9/v1", "", "openai");
  ASSERT_TRUE(prov.has_value());
  ASSERT_TRUE(db::AddModel(*db_, ctx_, prov->ID, "coder", "").has_value());
  // The file will give only the input rate of 3. The stored 0.3 and 15 are not in it and must not
  // count as a difference.
  ASSERT_TRUE(db::SetModelCost(*db_, ctx_, prov->ID, "coder", 3, 0.3, 0, 15, "$").has_value());

  // Only the fields a node carries are compared with the store. For coder that is an input equal
  // to the stored one and two values that mean the same as leaving the field out, so the node is
  // skipped.
  const std::string doc =
      "config: 1\n"
      "projects:\n"
      "  app:\n"
      "    base: /src/app\n"
      "    test: make test\n"       // the alias lands on test_command
      "    children:\n"
      "      web:\n"
      "        purpose: code\n"
      "models:\n"
      "  local:\n"
      "    coder:\n"
      "      reasoning_roundtrip: all\n"
      "      usable_context: 0\n"
      "      input: 3\n"
      "    other:\n"
      "      output: 15\n";
  auto r = Run(doc);
  EXPECT_FALSE(r.Refused()) << Refusals(r);
  EXPECT_EQ(Action(r, "projects/app"), "skip");  // the stored lint_command is the install's own
  EXPECT_EQ(Action(r, "projects/app/web"), "create");
  EXPECT_EQ(Action(r, "models/local/coder"), "skip");  // defaults match absent fields
  EXPECT_EQ(Action(r, "models/local/other"), "create");
  // Root marks a project at the top level of the tree. web hangs below app, so it is not one, even
  // though app is only skipped.
  EXPECT_FALSE(NodeOf(r, "projects/app/web")->Root);
  EXPECT_TRUE(NodeOf(r, "projects/app")->Root);

  auto conflicted = Run(
      "config: 1\nprojects:\n  app:\n    base: /elsewhere\n    build_command: make\nmodels:\n  local:\n"
      "    coder: {input: 4}\n");
  // In order: a base that differs, a build command that is unset here, and an input of 4 against
  // 3. An unset field counts as a conflict too, because filling it in would edit an existing node.
  ASSERT_EQ(conflicted.Conflicts.size(), 3u);
  EXPECT_EQ(conflicted.Conflicts[0].Node, "projects/app");
  EXPECT_EQ(conflicted.Conflicts[0].Field, "base");
  // Strings are shown in quotes and numbers bare, which keeps a stored text apart from the word
  // unset.
  EXPECT_EQ(conflicted.Conflicts[0].Here, "\"/src/app\"");
  EXPECT_EQ(conflicted.Conflicts[0].Fragment, "\"/elsewhere\"");
  EXPECT_EQ(conflicted.Conflicts[1].Here, "unset");
  EXPECT_EQ(conflicted.Conflicts[2].Here, "3");
  EXPECT_EQ(conflicted.Conflicts[2].Fragment, "4");
  EXPECT_EQ(Action(conflicted, "projects/app"), "conflict");
  EXPECT_EQ(Action(conflicted, "models/local/coder"), "conflict");
  EXPECT_TRUE(conflicted.Refused());
  // Nothing is written while a conflict stands.
  auto applied = Import(ctx_, *st_, "config: 1\nprojects:\n  app:\n    base: /x\n  fresh: {}\n", {{}, true});
  ASSERT_TRUE(applied.has_value());
  EXPECT_FALSE(applied->Applied);
  // fresh has no conflict of its own, yet it is not created either: one conflict holds back the
  // whole document.
  EXPECT_FALSE(db::ProjectByName(*db_, ctx_, "fresh").has_value());
}

TEST_F(ImportTest, PlaceholdersAndAnswers) {
  AddProject("app", [](db::Project& p) { p.Base = "/src/app"; });
  // checkout stands on a stored project and on a new one, remotes on a list field, port both on
  // strategy, which takes no placeholder, and in an env entry, and unused stands nowhere.
  const std::string doc =
      "config: 1\n"
      "placeholders:\n"
      "  checkout: {description: where the app lives}\n"
      "  remotes: {description: the remotes}\n"
      "  port: {description: the port}\n"
      "  unused: {description: nobody uses this}\n"
      "projects:\n"
      "  app:\n"
      "    base: {placeholder: checkout}\n"
      "  svc:\n"
      "    host: {placeholder: checkout}\n"
      "    strategy: {placeholder: port}\n"
      "    git_remotes: {placeholder: remotes}\n"
      "    env:\n"
      "      PORT: {placeholder: port}\n"
      "      MODE: fast\n";
  ImportOptions o;
  // checkout gets no answer, port gets two where an env entry takes one, and zzz and aaa are not
  // declared. Two answers to remotes are fine because its field is a list.
  o.Set = {{"remotes", {"origin", "backup"}}, {"port", {"80", "81"}}, {"zzz", {"1"}}, {"aaa", {"2"}}};
  auto r = Run(doc, o);
  // The existing project with an unanswered placeholder conflicts, shown as the placeholder.
  EXPECT_EQ(Action(r, "projects/app"), "conflict");
  ASSERT_FALSE(r.Conflicts.empty());
  EXPECT_EQ(r.Conflicts[0].Fragment, "the placeholder checkout in the fragment");
  // Undeclared names are refused in name order.
  auto at_aaa = std::find(r.Refusals.begin(), r.Refusals.end(),
                          "refused: --set aaa=… names a placeholder the document does not declare");
  auto at_zzz = std::find(r.Refusals.begin(), r.Refusals.end(),
                          "refused: --set zzz=… names a placeholder the document does not declare");
  ASSERT_NE(at_aaa, r.Refusals.end()) << Refusals(r);
  ASSERT_NE(at_zzz, r.Refusals.end());
  EXPECT_LT(at_aaa, at_zzz);
  EXPECT_TRUE(HasRefusal(r, "refused: projects/svc: strategy: a placeholder is not allowed on this field: only "
                            "base, host, git_remotes and env name something only this installation has"))
      << Refusals(r);
  EXPECT_TRUE(HasRefusal(r, "refused: projects/svc: env: the placeholder \"port\" is answered 2 times and an env pair "
                            "takes one value"))
      << Refusals(r);
  // Fields that were refused are left out of the node, but the node is still planned as a create
  // with the remaining ones.
  const PlanNode* svc = NodeOf(r, "projects/svc");
  ASSERT_NE(svc, nullptr);
  EXPECT_EQ(svc->Action, "create");
  ASSERT_EQ(svc->Fields.size(), 2u);  // git_remotes and host; env and strategy refused
  EXPECT_EQ(svc->Fields[0].Field, "git_remotes");
  // Each answer becomes one entry of the list, in the order given.
  EXPECT_EQ(svc->Fields[0].Value, "[origin, backup]");
  // Placeholders are listed by name, not as declared, so port comes before remotes and unused is
  // last. Count is the number of places that use one, while Nodes names each node once.
  ASSERT_EQ(r.Placeholders.size(), 4u);
  EXPECT_EQ(r.Placeholders[0].Name, "checkout");
  EXPECT_EQ(r.Placeholders[0].Count, 2);
  EXPECT_EQ(r.Placeholders[0].Nodes, (std::vector<std::string>{"projects/app", "projects/svc"}));
  EXPECT_FALSE(r.Placeholders[0].Answered);
  EXPECT_EQ(r.Placeholders[1].Name, "port");
  EXPECT_EQ(r.Placeholders[1].Count, 2);  // strategy and the env entry, one node
  EXPECT_EQ(r.Placeholders[1].Nodes, (std::vector<std::string>{"projects/svc"}));
  EXPECT_TRUE(r.Placeholders[1].Answered);
  EXPECT_EQ(r.Placeholders[3].Count, 0);
  ASSERT_EQ(r.Warnings.size(), 1u);
  EXPECT_EQ(r.Warnings[0],
            "warning: placeholder \"unused\" is declared but no field references it — drop the declaration or "
            "use it");
  // One refusal lists every unanswered placeholder, without --apply as with it: a dry run refuses
  // what the write would.
  EXPECT_TRUE(std::any_of(r.Refusals.begin(), r.Refusals.end(), [](const std::string& s) {
    // The two are checkout and unused. A declared placeholder needs an answer even when no field
    // refers to it, as b with its 0 places shows below.
    return s.starts_with("refused: 2 placeholder(s) the invocation does not answer:\n  checkout — ");
  })) << Refusals(r);
  for (bool applying : {false, true}) {
    ImportOptions apply;
    apply.Apply = applying;
    auto ra = Run("config: 1\nplaceholders:\n  a: {description: first}\n  b: {description: second}\nprojects:\n"
                  "  svc:\n    base: {placeholder: a}\n",
                  apply);
    EXPECT_TRUE(HasRefusal(ra, "refused: 2 placeholder(s) the invocation does not answer:\n  a — first (1 "
                               "place(s): projects/svc)\n  b — second (0 place(s): )\n  answer them with `--set "
                               "<name>=<value>` (repeat the flag to build a list), or edit the file"))
        << applying << Refusals(ra);
    EXPECT_FALSE(ra.Applied);
  }
}

// A plan shows what the run would write: an answered placeholder's answer, in the node's fields,
// the capability summary, the plan text and a conflict's fragment side; the placeholder's name
// stands only where no answer was given.
TEST_F(ImportTest, APlanShowsTheAnswerWhereAPlaceholderIsAnswered) {
  // The document gives this stored project another base, which makes a conflict in every case,
  // while svc is new and shows the plain plan.
  AddProject("old", [](db::Project& p) { p.Base = "/src/old"; });
  const std::string doc =
      "config: 1\n"
      "placeholders:\n"
      "  checkout: {description: where the checkout lives}\n"
      "  remotes: {description: the remotes}\n"
      "projects:\n"
      "  old:\n"
      "    base: {placeholder: checkout}\n"
      "  svc:\n"
      "    base: {placeholder: checkout}\n"
      "    git_remotes: {placeholder: remotes}\n";
  struct Case {
    std::string name;
    std::map<std::string, std::vector<std::string>> set;
    std::string base, remotes, conflict;
  };
  // An answered single field shows the answer, an answered list shows its entries in brackets, and
  // an unanswered one shows the placeholder's bare name. The last column is the fragment side of
  // the conflict on old, which spells an unanswered placeholder out in words.
  const std::vector<Case> cases = {
      {"both answered", {{"checkout", {"/src/svc"}}, {"remotes", {"origin", "backup"}}},
       "/src/svc", "[origin, backup]", "\"/src/svc\""},
      {"one answered", {{"remotes", {"origin"}}}, "checkout", "[origin]",
       "the placeholder checkout in the fragment"},
      {"none answered", {}, "checkout", "remotes", "the placeholder checkout in the fragment"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ImportOptions o;
    o.Set = c.set;
    auto r = Run(doc, o);
    const PlanNode* svc = NodeOf(r, "projects/svc");
    ASSERT_NE(svc, nullptr);
    ASSERT_EQ(svc->Fields.size(), 2u);
    EXPECT_EQ(svc->Fields[0].Value, c.base);
    EXPECT_EQ(svc->Fields[1].Value, c.remotes);
    std::vector<std::string> summary;
    // The lines for svc are collected across all groups and compared without regard to order, so
    // the case does not depend on which group a field falls in.
    for (const auto& g : r.Summary) {
      for (const auto& l : g.Lines) {
        if (l.Node == "projects/svc") summary.push_back(l.Field + " " + l.Value);
      }
    }
    EXPECT_THAT(summary, ::testing::UnorderedElementsAre("base " + c.base, "git_remotes " + c.remotes));
    EXPECT_THAT(PlanText("f.yaml", r), HasSubstr("projects/svc  base " + c.base + "\n"));
    // Neither the answer /src/svc nor a missing answer equals the stored /src/old, so there is one
    // conflict each time and its stored side never changes.
    ASSERT_EQ(r.Conflicts.size(), 1u);
    EXPECT_EQ(r.Conflicts[0].Here, "\"/src/old\"");
    EXPECT_EQ(r.Conflicts[0].Fragment, c.conflict);
  }
}

TEST_F(ImportTest, SummaryGroupsAndPromptFragmentKeys) {
  // To the reader ' intro' and 'intro ' are two different keys, so it accepts both. Both trim to
  // intro, the name the row would get, and the clash is only found when the plan is made.
  auto r = Run(
      "config: 1\n"
      "projects:\n"
      "  app:\n"
      "    test: make test\n"
      "    default_branch: main\n"
      "prompt-fragments:\n"
      "  ' intro':\n"
      "    category: context\n"
      "    content: a\n"
      "  'intro ':\n"
      "    category: context\n"
      "    content: b\n"
      "  own:\n"
      "    category: context\n"
      "    sort_order: 5\n"
      "  odd:\n"
      "    category: nosuchcat\n");
  EXPECT_TRUE(HasRefusal(r, "refused: prompt-fragments/intro: the document names the prompt fragment \"intro\" twice — "
                            "a node's key is its name, and the two spellings trim to the row's; keep one "
                            "node"))
      << Refusals(r);
  std::vector<std::string> groups;
  for (const auto& g : r.Summary) groups.push_back(g.Group);
  // The fragments make up the first group and test_command the second, which leaves default_branch
  // for the third.
  EXPECT_EQ(groups, (std::vector<std::string>{"what is told", "what is run", "what is protected"}));
  std::vector<std::string> told;
  for (const auto& l : r.Summary[0].Lines) told.push_back(l.Node + " " + l.Field + " " + l.Value);
  // A sort_order that the file leaves out is shown with the number the row would get: 60 for the
  // category context, 0 for nosuchcat, while own keeps its written 5. Both spellings of intro are
  // listed, although they are refused.
  EXPECT_EQ(told, (std::vector<std::string>{
                      "prompt-fragments/intro category context", "prompt-fragments/intro content a",
                      "prompt-fragments/intro sort_order 60", "prompt-fragments/intro category context",
                      "prompt-fragments/intro content b", "prompt-fragments/intro sort_order 60",
                      "prompt-fragments/odd category nosuchcat", "prompt-fragments/odd sort_order 0",
                      "prompt-fragments/own category context", "prompt-fragments/own sort_order 5"}));
  // The file says test and the plan says test_command: the short key is an alias, and the plan
  // uses the field's own name.
  ASSERT_EQ(r.Summary[1].Lines.size(), 1u);
  EXPECT_EQ(r.Summary[1].Lines[0].Field, "test_command");
}

TEST_F(ImportTest, EffectiveValuesByFieldType) {
  // effectiveValue is tried on a run that holds nothing but answers; it needs neither a store nor
  // a document here.
  importRun run;
  run.answers = {{"one", {"/abs"}}, {"two", {"a", "b"}}, {"num", {"12"}}, {"bad", {"x1"}}};
  struct Case {
    std::string kind, field;
    Value written;
    std::string want;  // Text of the value, or the error
  };
  // Answers are texts and are turned into the type of the field: 12 becomes a number for
  // context_budget, while x1 is refused. Two answers fit a list but not a single value. A
  // placeholder without an answer is not an error at this step: the reference is handed back as it
  // is, so a plan can still show it.
  for (const Case& c : std::vector<Case>{
           {"projects", "base", Ref("one"), "/abs"},
           {"projects", "git_remotes", Ref("two"), "a, b"},
           {"projects", "base", Ref("two"), "the placeholder \"two\" is answered 2 times and \"base\" takes one value"},
           {"projects", "context_budget", Ref("num"), "12"},
           {"projects", "context_budget", Ref("bad"), "the answer to \"bad\" is not a number \"context_budget\" takes"},
           {"projects", "cost_ceiling", Ref("num"), "12"},
           {"prompt-fragments", "enabled", Ref("one"), "the placeholder \"one\" answers \"enabled\", which takes no placeholder"},
           {"projects", "base", Ref("unanswered"), "{placeholder: unanswered}"},
           {"projects", "nope", Ref("one"), "field \"nope\" is not a field of the projects kind"},
           {"nokind", "base", Ref("one"), "kind \"nokind\" is not a kind of the tree"},
       }) {
    auto v = run.effectiveValue(c.kind, c.field, c.written);
    // The same column holds either the expected value's text or the expected error, whichever the
    // call gives.
    EXPECT_EQ(v ? v->Text() : v.error().message(), c.want) << c.kind << "." << c.field;
  }
  // True when a written value says the same as leaving the field out, so a file that spells out a
  // default does not conflict with a row that never set it. An empty base is not such a default.
  EXPECT_TRUE(absenceEqual("reasoning_roundtrip", Str("all")));
  EXPECT_TRUE(absenceEqual("capabilities", Strs({})));
  EXPECT_FALSE(absenceEqual("base", Str("")));
}

TEST_F(ImportTest, ReferencesAndGuards) {
  auto prov = db::AddProvider(*db_, ctx_, "here", "http://127.0.0.1:9/v1", "", "openai");
  ASSERT_TRUE(prov.has_value());
  // Nearly every node here breaks a rule of its own, so one run shows that the checks go on after
  // the first refusal. Project b names purpose twice for the first import below, which the reader
  // has to turn down.
  const std::string doc =
      "config: 1\n"
      "projects:\n"
      "  a:\n"
      "    purpose: nosuch\n"
      "    model: nobind\n"
      "    strategy: worktree\n"
      "    cost_ceiling: -0.5\n"
      "    attributes: [ok, 'x,y']\n"
      "    spawns: ['b c']\n"
      "  b:\n"
      "    purpose: nosuch\n"
      "    base: relative/path\n"
      "    purpose: code\n"
      "providers:\n"
      "  made:\n"
      "    base_url: http://127.0.0.1:8/v1\n"
      "  nourl:\n"
      "    kind: openai\n"
      "  noscheme:\n"
      "    base_url: just-a-host\n"
      "models:\n"
      "  here: {m: {input: -1}}\n"
      "  made: {m: {currency: ''}}\n"
      "  gone: {m: {capabilities: ['bad cap']}}\n"
      "prompt-fragments:\n"
      "  blank:\n"
      "    category: '   '\n"
      "    content: x\n"
      "  nocat:\n"
      "    content: x\n";
  auto bad = Import(ctx_, *st_, doc, {});
  // The reader refuses a key given twice before any plan is made.
  ASSERT_FALSE(bad.has_value());
  std::string fixed = doc;
  // The search text reaches into the next line because purpose: nosuch also stands in project a,
  // where model follows it. Only the length of the purpose line is cut, so the base line stays.
  fixed.replace(fixed.find("    purpose: nosuch\n    base"), std::string("    purpose: nosuch\n").size(), "");
  auto r = Run(fixed);
  // References come grouped by kind and sorted by name within a kind: code and nosuch, then the
  // alias, then gone, here and made.
  ASSERT_EQ(r.References.size(), 6u);
  EXPECT_EQ(r.References[0].kindLine(), "purposes/code exists");
  EXPECT_EQ(r.References[1].kindLine(), "purposes/nosuch missing");
  EXPECT_EQ(r.References[2].kindLine(), "model-aliases/nobind missing");
  EXPECT_EQ(r.References[3].kindLine(), "providers/gone missing");
  EXPECT_EQ(r.References[4].kindLine(), "providers/here exists");
  // made/m's provider is created by the fragment itself.
  EXPECT_EQ(r.References[5].kindLine(), "providers/made created here");
  // Missing references are gathered into one refusal, each with the nodes that need it and a
  // command that fits its kind. A need that comes from a field names the field; a model needs its
  // provider through its identity, so no field is named.
  EXPECT_TRUE(HasRefusal(r,
                         "refused: 3 reference(s) this server does not have:\n"
                         "  purposes/nosuch missing\n"
                         "    needed by: projects/a (field purpose)\n"
                         "    fix: define it here, with the level *you* choose —\n"
                         "         `purpose add nosuch --write <level>`, then `purpose set nosuch instructions …`\n"
                         "  model-aliases/nobind missing\n"
                         "    needed by: projects/a (field model)\n"
                         "    fix: bind it here — `model alias set nobind <provider>/<name>[/<effort>]`\n"
                         "  providers/gone missing\n"
                         "    needed by: models/gone/m\n"
                         "    fix: register it here — `provider add gone --base-url <url>`"))
      << Refusals(r);
  // These texts are matched in full. The empty currency is refused because the store would keep $
  // in its place, which is not what the file says.
  for (const char* want : {
           "refused: projects/a: strategy: strategy \"worktree\" needs a base — a base literal or a placeholder",
           "refused: projects/a: cost_ceiling: cost_ceiling -0.5 is not a non-negative number",
           "refused: projects/b: base: base \"relative/path\" is not an absolute path",
           "refused: providers/nourl: a created provider carries a base_url — the store's setter refuses a row "
           "without an endpoint; drop the node or carry the endpoint",
           "refused: models/here/m: input: rates must be non-negative: input -1",
           "refused: models/made/m: currency: the empty currency lands as the store's default ($) — drop the field "
           "or say the symbol",
           "refused: models/gone/m: capabilities: invalid capability \"bad cap\" (must match ^[A-Za-z0-9._:+-]+$)",
           "refused: prompt-fragments/nocat: a created prompt fragment carries a category — the store's add refuses "
           "a row without one; name the category or drop the node",
       }) {
    EXPECT_TRUE(HasRefusal(r, want)) << want << "\n" << Refusals(r);
  }
  // Numbers the store keeps in 32 bits are refused, never cut.
  auto wide = Run("config: 1\nproviders:\n  big:\n    base_url: http://127.0.0.1:7/v1\nmodels:\n  big:\n    m:\n"
                  "      max_output_tokens: 4294967296\nprompt-fragments:\n  f:\n    category: context\n"
                  "    sort_order: -4294967296\n");
  // 4294967296 is 2 to the power of 32. Its low 32 bits are all zero, so a cut number would have
  // been stored as a harmless-looking 0.
  EXPECT_TRUE(HasRefusal(wide, "refused: models/big/m: max_output_tokens: max_output_tokens 4294967296 is above the "
                               "store's limit of 2147483647"))
      << Refusals(wide);
  EXPECT_TRUE(HasRefusal(wide, "refused: prompt-fragments/f: sort_order: sort_order -4294967296 is outside the store's "
                               "range of -2147483648 to 2147483647"))
      << Refusals(wide);
  // Only the beginning of the next messages is pinned, up to the field and, for the lists, the
  // entry they complain about.
  auto starts = [&](std::string_view prefix) {
    return std::any_of(r.Refusals.begin(), r.Refusals.end(), [&](const std::string& s) { return s.starts_with(prefix); });
  };
  EXPECT_TRUE(starts("refused: projects/a: attributes: entry \"x,y\" cannot be spelled")) << Refusals(r);
  EXPECT_TRUE(starts("refused: projects/a: spawns: spawns entry \"b c\": ")) << Refusals(r);
  EXPECT_TRUE(starts("refused: providers/noscheme: base_url: ")) << Refusals(r);
  EXPECT_TRUE(starts("refused: prompt-fragments/blank: category: a prompt fragment's category names the text"))
      << Refusals(r);
}

TEST_F(ImportTest, InheritedBaseSatisfiesTheStrategyGuard) {
  AddProject("app", [](db::Project& p) { p.Base = "/src/app"; });
  // web has a strategy and no base of its own. Its parent in the file has none either, but the
  // stored row of app does, and that one counts.
  auto r = Run("config: 1\nprojects:\n  app:\n    children:\n      web:\n        strategy: clone\n");
  EXPECT_FALSE(r.Refused()) << Refusals(r);
  ImportOptions answered;
  // Here the base comes from a parent that the file itself creates, through an answered
  // placeholder, so the guard has to look at the answer and not only at the store.
  answered.Set["b"] = {"/src/new"};
  r = Run("config: 1\nplaceholders:\n  b: {description: base}\nprojects:\n  new:\n    base: {placeholder: b}\n"
          "    children:\n      web:\n        strategy: worktree\n",
          answered);
  EXPECT_FALSE(r.Refused()) << Refusals(r);
  // Without a base on the node, on its parent in the file or in the store, the strategy is
  // refused.
  r = Run("config: 1\nprojects:\n  new:\n    children:\n      web:\n        strategy: worktree\n");
  EXPECT_TRUE(r.Refused());
}

TEST_F(ImportTest, ApplyWritesEveryNodeAndReimportOfTheExportSkips) {
  // Mixes the shapes that could change on the way through the store: a placeholder, lists, a map,
  // a block text, a large round number, a model name with a slash and a fragment name with blanks
  // around it.
  const std::string doc =
      "config: 1\n"
      "placeholders:\n"
      "  root: {description: the checkout}\n"
      "projects:\n"
      "  a:\n"
      "    base: {placeholder: root}\n"
      "    languages: [go, sql]\n"
      "    cost_ceiling: 1000000\n"
      "    env: {A: '1', B: '2'}\n"
      "    children:\n"
      "      b:\n"
      "        instructions: |\n"
      "          be careful\n"
      "        attributes: [x, y]\n"
      "        context_budget: 5000\n"
      "providers:\n"
      "  p:\n"
      "    base_url: http://127.0.0.1:7/v1\n"
      "    kind: anthropic\n"
      "  mock:\n"
      "    base_url: http://127.0.0.1:6/v1\n"
      "models:\n"
      "  p:\n"
      "    x/y:\n"
      "      capabilities: [vision]\n"
      "      input: 3\n"
      "      max_output_tokens: 4096\n"
      "    plain:\n"
      "      output: 15\n"
      "prompt-fragments:\n"
      "  ' intro ':\n"
      "    category: ' context '\n"
      "    content: hello\n";
  ImportOptions o;
  o.Apply = true;
  o.Set = {{"root", {"/src/a"}}};
  auto r = Run(doc, o);
  ASSERT_FALSE(r.Refused()) << Refusals(r) << r.Report();
  ASSERT_TRUE(r.Applied);
  // Creation does not follow the file, which begins with projects: providers come before their
  // models and a before a/b, since the store refuses a child without its parent. The fragment is
  // listed under its trimmed name.
  EXPECT_EQ(r.Created, (std::vector<std::string>{"providers/mock", "providers/p", "models/p/plain", "models/p/x/y",
                                                  "projects/a", "projects/a/b", "prompt-fragments/intro"}));
  auto a = db::ProjectByName(*db_, ctx_, "a");
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(a->Base, "/src/a");
  // A ceiling of 1000000 is spelled 1e+06 when it is handed to its setter, and has to arrive as
  // the same number.
  EXPECT_EQ(a->CostCeiling, 1e6);
  ASSERT_TRUE(a->Env.has_value());
  EXPECT_EQ(a->Env->at("B"), "2");
  auto b = db::ProjectByName(*db_, ctx_, "a/b");
  ASSERT_TRUE(b.has_value());
  EXPECT_EQ(b->ContextBudget, 5000);
  EXPECT_EQ(b->Attributes, (db::StringList{"x", "y"}));
  auto mock = db::ProviderByName(*db_, ctx_, "mock");
  ASSERT_TRUE(mock.has_value());
  // The file gives this provider no kind and no key; the row ends up with the kind mock and an
  // empty key.
  EXPECT_EQ(mock->Kind, "mock");
  EXPECT_EQ(mock->APIKey, "");
  auto costs = db::ListModelCosts(*db_, ctx_);
  ASSERT_TRUE(costs.has_value());
  // Notes that the row was found at all; without it a missing row would pass the loop with no
  // check made.
  bool plain = false;
  for (const auto& c : *costs) {
    if (c.ModelName != "plain") continue;
    plain = true;
    EXPECT_EQ(c.Output, 15);
    // Only the output rate is in the file. The row still gets an input rate of 0 and the currency
    // $.
    EXPECT_EQ(c.Input, 0);
    EXPECT_EQ(c.Currency, "$");
  }
  EXPECT_TRUE(plain);
  auto frags = db::ListPromptFragments(*db_, ctx_);
  ASSERT_TRUE(frags.has_value());
  bool intro = false;
  for (const auto& f : *frags) {
    if (f.Name != "intro") continue;
    intro = true;
    EXPECT_EQ(f.Category, "context");
    // The file leaves the order out, and the stored 60 is the number the plan shows for the
    // category context.
    EXPECT_EQ(f.SortOrder, 60);
  }
  EXPECT_TRUE(intro);

  // The same document again: every node is identical, nothing is written, nothing is an error.
  auto again = Run(doc, o);
  // For this to hold, the answered placeholder, the trimmed names and the filled-in defaults must
  // compare equal to the stored rows. With nothing left to create, Applied stays false even though
  // the options ask for a write.
  for (const auto& n : again.Nodes) EXPECT_EQ(n.Action, "skip") << n.Path;
  EXPECT_FALSE(again.Applied);
  EXPECT_TRUE(again.Created.empty());

  // The export of what the import created re-imports as identical.
  DBSource src(*db_);
  // The paths cover a project with its child, a single provider, a whole kind and a single
  // fragment. The export of models carries no providers, so those references have to be found in
  // the store.
  for (std::string_view path : {"projects/a", "providers/p", "models", "prompt-fragments/intro"}) {
    auto exported = Export(ctx_, src, path);
    ASSERT_TRUE(exported.has_value()) << exported.error().message();
    auto text = Emit(&*exported);
    ASSERT_TRUE(text.has_value());
    auto back = Run(*text);
    EXPECT_FALSE(back.Refused()) << path << "\n" << *text << back.Report();
    for (const auto& n : back.Nodes) EXPECT_EQ(n.Action, "skip") << path << ": " << n.Path << "\n" << *text;
  }
}

// The rate of cache writes kept for an hour travels with the file: it is written, exported,
// compared and checked like the other rates.
TEST_F(ImportTest, TheHourLongCacheWriteRateTravelsWithTheFile) {
  // Ends right below the provider's key under models, so each text appended to it starts with a
  // model indented by four blanks.
  const std::string head =
      "config: 1\n"
      "providers:\n"
      "  p:\n"
      "    base_url: http://127.0.0.1:7/v1\n"
      "    kind: anthropic\n"
      "models:\n"
      "  p:\n";
  const std::string doc = head +
                          "    claude:\n"
                          "      input: 3\n"
                          "      cache_write: 3.75\n"
                          "      cache_write_1h: 6\n"
                          "      output: 15\n";
  ImportOptions o;
  o.Apply = true;
  auto r = Run(doc, o);
  ASSERT_FALSE(r.Refused()) << Refusals(r) << r.Report();
  auto cost = db::ModelCostFor(*db_, ctx_, "p", "claude");
  ASSERT_TRUE(cost.has_value()) << cost.error().message();
  // This rate is optional in the row, unlike the others checked here, so its presence is tested
  // before its value is read.
  ASSERT_TRUE(cost->CacheWrite1h.has_value());
  EXPECT_EQ(*cost->CacheWrite1h, 6);
  EXPECT_EQ(cost->CacheWrite, 3.75);

  DBSource src(*db_);
  auto exported = Export(ctx_, src, "models");
  ASSERT_TRUE(exported.has_value()) << exported.error().message();
  auto text = Emit(&*exported);
  ASSERT_TRUE(text.has_value());
  // Checking the text itself shows that the rate left the store. A skip alone would not, since a
  // rate missing from the file is simply not compared.
  EXPECT_THAT(*text, HasSubstr("cache_write_1h: 6"));
  auto back = Run(*text);
  for (const auto& n : back.Nodes) EXPECT_EQ(n.Action, "skip") << n.Path << "\n" << *text;

  // Another rate in the file is a difference, as any other rate is.
  std::string other = doc;
  // Only the digit changes, from 6 to 7, so the conflict can come from nothing but this rate.
  other.replace(other.find("cache_write_1h: 6"), std::string("cache_write_1h: 6").size(), "cache_write_1h: 7");
  EXPECT_EQ(Action(Run(other), "models/p/claude"), "conflict");

  // Rates are never negative.
  auto bad = Run(head + "    fresh: {cache_write_1h: -1}\n");
  EXPECT_TRUE(HasRefusal(bad, "refused: models/p/fresh: cache_write_1h: rates must be non-negative: cache_write_1h -1"))
      << Refusals(bad);
}

// An export of the whole install holds kinds that never import: refused as it is, its importable
// part imports when those kinds are passed over.
TEST_F(ImportTest, TheImportablePartOfAWholeExportImports) {
  AddProject("web", [](db::Project& p) {
    p.Base = "/src/web";
    p.TestCmd = "make test";
  });
  auto prov = db::AddProvider(*db_, ctx_, "local", "http://127.0.0.1:9/v1", "", "openai");
  ASSERT_TRUE(prov.has_value()) << prov.error().message();
  auto coder = db::AddModel(*db_, ctx_, prov->ID, "coder", "");
  ASSERT_TRUE(coder.has_value()) << coder.error().message();
  ASSERT_TRUE(db::AddModelAlias(*db_, ctx_, "main", coder->ID, ""));
  // The export also holds kinds that never import, such as purposes, and that mixture is what the
  // test is about.
  const std::string text = ExportAll();
  ASSERT_FALSE(text.empty());

  auto other = OtherInstall("other.db");
  ASSERT_TRUE(other);
  // This importer writes into the second store, while Run keeps using the fixture's own.
  DBImporter there(*other);
  ImportOptions o;
  o.Apply = true;
  // Asking for the write changes nothing here: the kinds that never import refuse the whole file,
  // and the importable nodes are not written either.
  auto refused = Import(ctx_, there, text, o);
  ASSERT_TRUE(refused.has_value()) << refused.error().message();
  ASSERT_TRUE(refused->Refused());
  EXPECT_FALSE(refused->Applied);
  EXPECT_THAT(refused->Refusals, ::testing::Contains("refused: " + ImportableKindsAdvice())) << Refusals(*refused);

  o.SkipRefused = true;
  auto r = Import(ctx_, there, text, o);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  ASSERT_FALSE(r->Refused()) << Refusals(*r) << text;
  EXPECT_TRUE(r->Applied);
  // A superset is asked for because the export carries more than these two nodes, the model among
  // them.
  EXPECT_THAT(r->Created, ::testing::IsSupersetOf({"projects/web", "providers/local"}));
  auto web = db::ProjectByName(*other, ctx_, "web");
  ASSERT_TRUE(web.has_value()) << web.error().message();
  EXPECT_EQ(web->TestCmd, "make test");
  // The passed-over kind has to be reported, not silently dropped. Only the ends of the warning
  // are matched, since the middle counts and names the nodes that the store holds.
  bool purposes_passed_over = false;
  for (const auto& w : r->Warnings) {
    if (w.starts_with("warning: the kind \"purposes\" (") && w.ends_with("is never imported; passed over")) {
      purposes_passed_over = true;
    }
  }
  EXPECT_TRUE(purposes_passed_over) << ::testing::PrintToString(r->Warnings);
  EXPECT_THAT(PlanText("all.yaml", *r), HasSubstr("is never imported; passed over"));

  // Back into the install it came from: every node is already here.
  auto back = Run(text, o);
  // The same text and options as for the other store, but this one already has the nodes: nothing
  // is refused and there is nothing to write.
  EXPECT_FALSE(back.Refused()) << Refusals(back);
  EXPECT_FALSE(back.Applied);
}

// Whatever names the store takes come back through a whole export: a provider named with blanks,
// dots and any script, a model whose own name holds "/". The names the store refuses (empty, a
// "/" in a provider's name, a control character) are refused by the file's reader the same way.
TEST_F(ImportTest, EveryNameTheStoreTakesSurvivesTheRoundTrip) {
  // The blank, the dot and the non-ASCII letters all have to survive as a key in the text and
  // again as a segment of the model's identity.
  auto prov = db::AddProvider(*db_, ctx_, "my provider.v2 模型", "http://127.0.0.1:9/v1", "", "openai");
  ASSERT_TRUE(prov.has_value()) << prov.error().message();
  auto coder = db::AddModel(*db_, ctx_, prov->ID, "vendor/coder-7b é", "");
  ASSERT_TRUE(coder.has_value()) << coder.error().message();
  // The string is split after \x01 because a hex escape takes every hex digit that follows, and d
  // is one. The lone \xff is not valid UTF-8.
  for (const char* bad : {"", "a/b", "c\x01" "d", "e\x1b[2J", "f\xff" "g"}) {
    EXPECT_FALSE(db::AddProvider(*db_, ctx_, bad, "http://127.0.0.1:9/v1", "", "openai").has_value()) << bad;
  }
  // a/b is missing from this list because a model's name may hold a slash. A provider's may not,
  // as the first slash is where the two names are divided.
  for (const char* bad : {"", "c\x01" "d", "e\x1b[2J", "f\xff" "g"}) {
    EXPECT_FALSE(db::AddModel(*db_, ctx_, prov->ID, bad, "").has_value()) << bad;
  }
  const std::string text = ExportAll();
  ASSERT_FALSE(text.empty());

  auto other = OtherInstall("fresh.db");
  ASSERT_TRUE(other);
  DBImporter there(*other);
  ImportOptions o;
  o.Apply = true;
  // ExportAll brings kinds that never import, which would otherwise refuse the file before the
  // names were put to the test.
  o.SkipRefused = true;
  auto r = Import(ctx_, there, text, o);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  ASSERT_FALSE(r->Refused()) << Refusals(*r) << text;
  EXPECT_TRUE(r->Applied);
  EXPECT_THAT(r->Created, ::testing::IsSupersetOf({"providers/my provider.v2 模型",
                                                   "models/my provider.v2 模型/vendor/coder-7b é"}));

  // These are keys as written in the file. There a quoted \x takes exactly two digits, so \x01d is
  // the control character followed by a d and needs no split.
  for (const char* bad : {"\"\"", "a/b", "\"c\\x01d\""}) {
    SCOPED_TRACE(bad);
    auto refused = Import(ctx_, there,
                          std::string("config: 1\nproviders:\n  ") + bad + ":\n    base_url: http://127.0.0.1:9/v1\n",
                          {});
    // The name may be turned down by the reader, as an error, or by the plan, as a refusal. Only a
    // result without refusals fails the check.
    EXPECT_FALSE(refused.has_value() && !refused->Refused());
  }
}

TEST_F(ImportTest, AFailedWriteLeavesNothing) {
  // The store refuses a child whose parent is absent; the provider written before it is rolled back.
  importRun run;
  run.ctx = ctx_;
  run.st = st_.get();
  auto doc = Parse("config: 1\nproviders:\n  p:\n    base_url: http://127.0.0.1:7/v1\n");
  ASSERT_TRUE(doc.has_value());
  run.doc = *doc;
  run.opts.Apply = true;
  // The first run writes a provider through the same importer, which shows that it works before it
  // is given a record that must fail.
  ASSERT_TRUE(run.run(st_.get()).has_value());
  ASSERT_TRUE(run.res.Applied);
  // A second run whose record carries an element the store refuses.
  db::ImportConfig rec;
  rec.Providers.push_back({"q", "http://127.0.0.1:7/v1", ""});
  db::Project orphan;
  // The parent called missing is neither in the store nor in the record.
  orphan.Name = "missing/child";
  rec.ProjectAdds.push_back(orphan);
  // The provider q in this record would be fine by itself. That it is absent afterwards shows that
  // the record is written as a whole or not at all.
  EXPECT_FALSE(st_->ImportConfig(ctx_, rec).has_value());
  EXPECT_FALSE(db::ProviderByName(*db_, ctx_, "q").has_value());
}

TEST_F(ImportTest, CreationOrderAndTheCycleRefusal) {
  importRun run;
  // Makes a node with an identity and nothing else; the order depends on kinds and identities, not
  // on fields.
  auto node = [](std::string id) {
    auto n = std::make_shared<Node>();
    n->Identity = std::move(id);
    return n;
  };
  // Children listed before their parents and a model before its provider still come out in order.
  run.frag = {{"projects", "a/b", node("b"), false, "projects/a/b"},
              {"models", "p/m", node("p/m"), true, "models/p/m"},
              {"projects", "a", node("a"), true, "projects/a"},
              {"providers", "p", node("p"), true, "providers/p"}};
  auto order = run.createOrder();
  ASSERT_TRUE(order.has_value());
  std::vector<std::string> got;
  for (const auto* n : *order) got.push_back(n->addr);
  // The result reads like passes over the list: a and p wait for nothing and come first, then a/b
  // and p/m follow in the order in which they were given.
  EXPECT_EQ(got, (std::vector<std::string>{"projects/a", "providers/p", "projects/a/b", "models/p/m"}));
  // Two nodes with one path: the second is never placed.
  run.frag = {{"providers", "p", node("p"), true, "providers/p"}, {"providers", "p", node("p"), true, "providers/p"}};
  auto cycle = run.createOrder();
  // A node that cannot be placed makes the whole order an error, so no partial list is handed on
  // to the write.
  ASSERT_FALSE(cycle.has_value());
  EXPECT_EQ(cycle.error().message(),
            "refused: the fragment's references close a cycle, which no order writes:");
}

TEST(ImportSpelling, FieldStringsAndLists) {
  struct Case {
    std::string field;
    Value v;
    std::string want;
  };
  // setFieldString spells a value the way the field's setter reads it: lists joined by commas, env
  // as pairs with blanks between. An entry that holds the separator is therefore refused: a,b
  // would come back as two entries, and the blank in x y would split the pair. A placeholder still
  // without an answer has nothing to write.
  for (const Case& c : std::vector<Case>{
           {"attributes", Strs({"a", "b"}), "a,b"},
           {"attributes", Strs({"a,b"}),
            "entry \"a,b\" cannot be spelled the way attributes's setter reads a list (comma-separated); land it with "
            "`project set` after the import, or change the entry"},
           {"languages", Strs({}), ""},
           {"cost_ceiling", Float(1000000), "1e+06"},
           {"cost_ceiling", Num(2), "2"},
           {"context_budget", Num(5000), "5000"},
           {"env", Map({{"A", Str("1")}, {"B", Str("2")}}), "A=1 B=2"},
           {"env", Map({{"A", Str("1")}, {"B", Str("x y")}}),
            "env: the value of B=\"x y\" holds whitespace — an env value is one word (the format carries \"B\"'s "
            "answer as a pair, and whitespace would split it)"},
           {"instructions", Str("two\nlines"), "two\nlines"},
           {"default_branch", Ref("p"), "default_branch: the placeholder \"p\" has no answer, so there is no value to write"},
       }) {
    // As with the effective values above, want holds either the spelling or the error's text.
    auto s = setFieldString(c.field, c.v);
    EXPECT_EQ(s ? *s : s.error().message(), c.want) << c.field;
  }
  // setCreateField fills the row that a creation call takes and keeps a list as a list, with no
  // joined spelling. A field such as instructions is not part of that call, so it is an error here
  // and not ignored.
  db::Project row;
  EXPECT_TRUE(setCreateField(row, "context_files", Strs({"a.md"})).has_value());
  EXPECT_EQ(row.ContextFiles, (db::StringList{"a.md"}));
  auto bad = setCreateField(row, "instructions", Str("x"));
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(), "field \"instructions\" is not a field a creation call carries");
}

TEST(ImportText, PlanTextLayout) {
  // The result is filled in by hand, so the text is checked without a store and depends on these
  // fields alone.
  ImportResult r;
  // The flag after the action is Root, which decides between "root project" and "project" in the
  // plan.
  r.Nodes = {{"projects/a", "create", true, {}},
             {"projects/a/api", "create", false, {}},
             {"providers/p", "skip", true, {}}};
  // The two flags say that the target exists here and that the fragment creates it. A need without
  // a field, as the model has, comes from the node's identity.
  r.References = {{"purposes", "code", true, false, {{"projects/a", "purpose"}}},
                  {"providers", "pp", false, true, {{"models/pp/m", ""}}}};
  // The description ends in a line break, which must not leave an empty line in the plan. The same
  // goes for the instructions in the summary below.
  r.Placeholders = {{"root", "the checkout\n", 1, {"projects/a"}, true}};
  r.Summary = {{"what is told", {{"projects/a/api", "instructions", "line one\nline two\n"}}}};
  r.Warnings = {"warning: w"};
  // Paths are padded to the longest one plus two blanks: projects/a/api has 14 characters and
  // projects/a has 10, so six blanks follow the shorter one. A value of several lines goes on
  // below its first line, indented further.
  EXPECT_EQ(PlanText("f.yaml", r),
            "plan: f.yaml → this server\n"
            "  nodes (3: 2 to create, 1 skipped as identical):\n"
            "    projects/a      root project\n"
            "    projects/a/api  project\n"
            "    providers/p     skipped (identical)\n"
            "  references (must exist here, or be created by this fragment):\n"
            "    purposes/code exists\n"
            "    providers/pp  created here\n"
            "  placeholders (1, 1 places):\n"
            "    root  1 place(s)   projects/a   — answered\n"
            "        the checkout\n"
            "  capability summary (every set field, by the effect it has):\n"
            "    what is told:\n"
            "      projects/a/api  instructions line one\n"
            "        line two\n"
            "  warning: w\n"
            "  conflicts: none\n"
            "Nothing has been written. Re-run with --apply to create the 2 node(s).");
  r.Applied = true;
  // r.Created is empty here, so the closing list has to come from the nodes whose action is
  // create.
  EXPECT_TRUE(PlanText("f.yaml", r).ends_with("applied: created 2 node(s):\n  projects/a\n  projects/a/api"));
  // Removes the skipped provider. With only creations left, the heading has no need to split the
  // count and changes its wording.
  r.Nodes.erase(r.Nodes.begin() + 2);
  EXPECT_NE(PlanText("f.yaml", r).find("  nodes to create (2):\n"), std::string::npos);
  // An empty result leaves out every section but the conflicts, and the closing line says that
  // there was nothing to do.
  EXPECT_EQ(PlanText("f.yaml", ImportResult{}),
            "plan: f.yaml → this server\n  conflicts: none\nNothing has been written. The fragment carries no node.");
  ImportResult skipped;
  skipped.Nodes = {{"providers/p", "skip", true, {}}};
  // When all nodes are skipped, the closing line does not offer --apply, since a second run would
  // have nothing to create.
  EXPECT_TRUE(PlanText("f", skipped).ends_with("Every node the fragment carries is already here, identical."));
  ImportResult frag;
  frag.Nodes = {{"prompt-fragments/intro", "create", true, {}}};
  EXPECT_NE(PlanText("f", frag).find("prompt-fragments/intro  prompt fragment"), std::string::npos);
}

TEST(ImportText, ReportAndAdvice) {
  ImportResult r;
  // Two conflicts fall on one node and one on another: all three are counted and listed, but the
  // advice is given once per node.
  r.Conflicts = {{"projects/app/api", "base", "\"/a\"", "\"/b\""},
                 {"projects/app/api", "host", "unset", "\"h\""},
                 {"models/local/coder", "input", "3", "4"}};
  r.Refusals = {"refused: one", "refused: two"};
  // The advice depends on the kind: a project can be removed or changed field by field, a model is
  // only changed field by field. The commands use the identity without its kind, app/api and not
  // projects/app/api.
  EXPECT_EQ(r.Report(),
            "conflicts (nothing has been written):\n"
            "  projects/app/api: base is \"/a\" here, \"/b\" in the fragment\n"
            "  projects/app/api: host is unset here, \"h\" in the fragment\n"
            "  models/local/coder: input is 3 here, 4 in the fragment\n"
            "\n"
            "refused: 3 conflict(s). An import never edits an existing node. To take the fragment's values for "
            "a node, remove it first or change it field by field, then re-run:\n"
            "  projects/app/api: remove it (`project rm -r app/api`) or change it field by field (`project set app/api "
            "<field> …`)\n"
            "  models/local/coder: change it field by field (`model effort local/coder [effort]`, `model roundtrip "
            "local/coder <policy>`, `model max-tokens local/coder [tokens]`, `model usable-context local/coder "
            "[tokens]`, `model cap local/coder <cap>`, `model cost local/coder <input> <cache_read> <cache_write> "
            "<output> <currency> [<cache_write_1h>]`)\n"
            "\n"
            "refused: one\n"
            "\n"
            "refused: two");
  // Without conflicts the report is just the refusals with an empty line between them, and an
  // empty result reports nothing at all.
  ImportResult only;
  only.Refusals = {"refused: a", "refused: b"};
  EXPECT_EQ(only.Report(), "refused: a\n\nrefused: b");
  EXPECT_EQ(ImportResult{}.Report(), "");
  // planValue writes a text bare, except that an empty one becomes a pair of quotes so that it can
  // be seen. conflictValue quotes texts and escapes line breaks, so a conflict stays on one line.
  EXPECT_EQ(planValue(Strs({})), "[]");
  EXPECT_EQ(planValue(Str("")), "\"\"");
  EXPECT_EQ(planValue(Str("/x")), "/x");
  EXPECT_EQ(planValue(Ref("root")), "root");
  EXPECT_EQ(conflictValue(Str("a\nb")), "\"a\\nb\"");
  EXPECT_EQ(conflictValue(Ref("root")), "the placeholder root in the fragment");
}

TEST(ImportWire, ResultRoundTrips) {
  // Each list gets at least one entry, so a list that is lost on the way out or back changes the
  // second JSON.
  ImportResult r;
  r.Nodes = {{"projects/a", "create", true, {{"base", "/x"}}}, {"providers/p", "skip", true, {}}};
  r.References = {{"providers", "p", true, false, {{"models/p/m", ""}}}};
  r.Placeholders = {{"root", "d", 0, {}, false}};
  r.Summary = {{"what is written", {{"projects/a", "base", "/x"}}}};
  r.Conflicts = {{"n", "f", "h", "g"}};
  r.Refusals = {"refused: x"};
  r.Warnings = {"warning: y"};
  r.Created = {"projects/a"};
  r.Applied = true;
  nlohmann::ordered_json j = r.ToJSON();
  // Empty inner lists are written as null too, and FromJSON has to take null for an empty list
  // when it reads them back.
  EXPECT_TRUE(j["nodes"][1]["fields"].is_null());
  EXPECT_TRUE(j["placeholders"][0]["nodes"].is_null());
  auto back = ImportResult::FromJSON(j);
  ASSERT_TRUE(back.has_value()) << back.error().message();
  // The two results are compared through their JSON, which covers every member that is written
  // without a check for each.
  EXPECT_EQ(back->ToJSON(), j);
  // In an empty result nodes and applied are still written, while the other lists are left out
  // altogether.
  EXPECT_EQ(ImportResult{}.ToJSON().dump(), R"({"nodes":null,"applied":false})");
  // A wrong type inside a node is an error that names the list and the member, not a value that is
  // skipped or converted.
  auto bad = ImportResult::FromJSON(nlohmann::ordered_json::parse(R"({"nodes": [{"path": 3}]})"));
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(), "import result: nodes: path is not a string");
}

}  // namespace
}  // namespace kiv::config
