// The system prompt of a session: its sources, selection and order, the budget a model declares,
// the prompt report, the standing block of live work, and the skills a turn offers.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "agent/prompt_assembly.h"
#include "agent/server_tools.h"
#include "agent/service.h"
#include "agent/tools.h"
#include "agent/turn_run.h"
#include "agent_fixture.h"
#include "base/clock.h"
#include "db/config/fragments.h"
#include "db/config/prompts.h"
#include "db/projects/context_cache.h"
#include "db/projects/purposes.h"
#include "db/transcript/session_workspace.h"
#include "db/work/activities.h"
#include "db/work/jobs.h"
#include "prompt/prompt.h"
#include "toolhost/workspace/skills.h"

namespace kiv::agent::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

namespace fs = std::filesystem;

// A model client that keeps every request and answers "ok".
class Recorder : public Provider {
 public:
  // Holds mu for the whole call, so calls from several threads are recorded one at a time. The
  // reply names the model that was asked for and has text but no tool call, so a test can count
  // one recorded request for each turn it sends.
  ChatOutcome Chat(const Context&, const llm::ChatRequest& req, const TextCallback&, const WireCallback&) override {
    std::lock_guard lock(mu);
    requests.push_back(req);
    llm::Result r;
    r.model = req.model;
    r.content = "ok";
    r.tokens_in = 10;
    r.tokens_out = 1;
    return ChatOutcome{.result = r, .error = std::nullopt};
  }
  std::mutex mu;
  std::vector<llm::ChatRequest> requests;  // guarded by mu
};

// The skills scan of a tool host, run in process over real directories; remembers what it was
// asked.
class LocalScanner : public SkillScanner {
 public:
  // Stores the parameters before the scan runs, so a scan that fails is still counted in asked.
  // had_deadline describes the latest call; it is overwritten each time.
  Result<toolhost::SkillScanResult> ScanSkills(const Context& ctx, const toolhost::SkillScanParams& p) override {
    asked.push_back(p);
    had_deadline = ctx.Deadline().has_value();
    return toolhost::ScanSkills(p.session_id, p.cwd, p.skills_dir);
  }
  std::vector<toolhost::SkillScanParams> asked;
  bool had_deadline = false;
};

// A scanner whose host is gone. NoInventoryThisTurnSaysWhy expects this error text to turn up word
// for word as the inventory's reason, so the two strings must change together.
class FailingScanner : public SkillScanner {
 public:
  Result<toolhost::SkillScanResult> ScanSkills(const Context&, const toolhost::SkillScanParams&) override {
    return Fail(Error("skills.scan: tool host \"build1\" is not connected"));
  }
};

// HOME points at a directory of the test's own while it lives.
class ScopedHome {
 public:
  // The old value is copied into a string before setenv runs, because the pointer from getenv may
  // no longer hold the old text after the variable changes. The environment belongs to the whole
  // process, so two of these must not overlap in different threads.
  explicit ScopedHome(const std::string& dir) {
    if (const char* h = std::getenv("HOME")) old_ = h;
    ::setenv("HOME", dir.c_str(), 1);
  }
  // An unset HOME and an empty HOME are different states. The optional keeps them apart, so the
  // destructor removes the variable when there was none before instead of leaving it as an empty
  // string.
  ~ScopedHome() {
    if (old_) {
      ::setenv("HOME", old_->c_str(), 1);
    } else {
      ::unsetenv("HOME");
    }
  }

 private:
  // Empty when HOME was not set at construction.
  std::optional<std::string> old_;
};

// Makes the missing parent directories first, since ofstream does not create them. The stream is a
// temporary, so it is flushed and closed at the end of the statement and a scan on the next line
// sees the full text.
void WriteFile(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// The description is pasted into the front matter as it is. A description of several lines
// therefore needs its later lines indented, as in "ship it\n  to prod", to stay part of the same
// value.
void WriteSkill(const fs::path& root, const std::string& name, const std::string& desc) {
  WriteFile(root / name / "SKILL.md", "---\nname: " + name + "\ndescription: " + desc + "\n---\nsteps\n");
}

std::vector<std::string> Contents(const std::vector<llm::Message>& msgs) {
  std::vector<std::string> out;
  for (const auto& m : msgs) out.push_back(m.content);
  return out;
}

class PromptTest : public AgentTest {
 protected:
  // The base fixture runs first because the next call uses its db_ and ctx_. Tests of this fixture
  // start with "BASE" as the active system prompt, and those that need a given size replace it.
  void SetUp() override {
    AgentTest::SetUp();
    ASSERT_TRUE(db::SetSystemPrompt(*db_, ctx_, "BASE"));
  }

  // Stores a fragment with an explicit order, which selection uses whatever the category is. A
  // failed ASSERT in a void helper returns from the helper alone, so the test is marked as failed
  // but goes on to its next line.
  void Fragment(const std::string& name, const std::string& category, int order, const std::string& content,
                std::vector<std::string> requires_attrs = {}, std::vector<std::string> forbids = {},
                bool enabled = true) {
    db::PromptFragment f;
    f.Name = name;
    f.Category = category;
    f.SortOrder = order;
    f.Content = content;
    f.Requires = std::move(requires_attrs);
    f.Forbids = std::move(forbids);
    f.Enabled = enabled;
    auto r = db::AddPromptFragment(*db_, ctx_, f);
    ASSERT_TRUE(r) << r.error().message();
  }

  // Stores a purpose. write is the level that writeRule turns into text, and bare marks a purpose
  // that suppresses most of the built-in categories.
  void AddPurpose(const std::string& name, const std::string& write, const std::string& instructions,
                  bool bare = false) {
    db::Purpose p;
    p.Name = name;
    p.Write = write;
    p.Instructions = instructions;
    p.Bare = bare;
    auto r = db::AddPurpose(*db_, ctx_, p);
    ASSERT_TRUE(r) << r.error().message();
  }

  // A project "svc" with the given fields and one session of it under purpose.
  int64_t ProjectSession(db::Project p, const std::string& purpose) {
    // The name is overwritten, so the caller's own p.Name has no effect. A test that calls this
    // again must first delete the earlier "svc", as the skills directory test does in its loop.
    p.Name = "svc";
    auto proj = db::AddProject(*db_, ctx_, p);
    EXPECT_TRUE(proj) << proj.error().message();
    if (!proj) return 0;
    // Kept so that a test can add further sessions to the same project, or fill its context cache,
    // both of which need the project's ID.
    svc_project_ = *proj;
    auto s = db::CreateSession(*db_, ctx_, "t", proj->ID, purpose);
    EXPECT_TRUE(s) << s.error().message();
    return s ? s->ID : 0;
  }

  PromptAssembly Assemble(int64_t sid, const std::vector<db::Attribute>& pile = {},
                          const SkillInventory* inv = nullptr) {
    // A failed assembly is recorded as a test failure and gives back an empty PromptAssembly, so
    // later expectations fail on missing rows instead of reading an error as a value.
    auto a = svc_->assemblePrompt(ctx_, sid, pile, inv);
    EXPECT_TRUE(a) << a.error().message();
    return a ? *a : PromptAssembly{};
  }

  static std::vector<std::string> RowNames(const std::vector<PromptFragmentRow>& rows) {
    std::vector<std::string> out;
    for (const auto& r : rows) out.push_back(r.Name);
    return out;
  }
  // Returns the first row of that name, or null. The pointer goes into the caller's vector, so the
  // vector must outlive it: comparing the result with null inside one expression is fine on a
  // temporary, but keeping the pointer needs a named assembly.
  static const PromptFragmentRow* Row(const std::vector<PromptFragmentRow>& rows, const std::string& name) {
    for (const auto& r : rows) {
      if (r.Name == name) return &r;
    }
    return nullptr;
  }

  // Set by ProjectSession; default constructed until then.
  db::Project svc_project_;
};

// ---- selection ----

fragment Cand(std::string name, std::string category, int64_t order, std::vector<std::string> req = {},
              std::vector<std::string> forbids = {}, bool disabled = false) {
  fragment f;
  f.name = std::move(name);
  f.category = std::move(category);
  f.order = order;
  // The content repeats the name, so a candidate needs no text of its own.
  f.content = f.name;
  f.requires_ = std::move(req);
  f.forbids = std::move(forbids);
  f.disabled = disabled;
  return f;
}

// Runs selectFragments on hand-made candidates, without a database. Each case checks two results:
// the names in their final order, and which candidates a bare purpose suppressed.
TEST(SelectFragmentsTest, SelectorsCategoriesAndOrder) {
  db::Purpose bare;
  bare.Name = "lean";
  bare.Bare = true;
  struct Case {
    const char* name;
    std::vector<fragment> candidates;
    std::set<std::string> pile;
    const db::Purpose* purpose;
    std::vector<std::string> selected;
    // The key is the index in candidates, not in selected. In the bare case 0, 3 and 8 (base,
    // purpose, style) survive and the other seven are listed. Index 9 requires an attribute the
    // pile lacks and is listed all the same, because suppression is recorded whether or not a
    // fragment matches.
    std::map<size_t, std::string> suppressed;
  };
  const std::vector<Case> cases = {
      {"an empty pile: requires never matches, forbids never excludes",
       {Cand("a", "x", 1, {"lang:go"}), Cand("b", "x", 2, {}, {"lang:go"})},
       {},
       nullptr,
       {"b"},
       {}},
      {"a fragment requiring and forbidding one attribute is never selected",
       {Cand("a", "x", 1, {"k"}, {"k"})},
       {"k"},
       nullptr,
       {},
       {}},
      {"equal order and name keep gathering order",
       {Cand("same", "base", 0), Cand("z", "x", 0), Cand("same", "x", 0)},
       {},
       nullptr,
       {"same", "same", "z"},
       {}},
      {"a stored fragment keeps its own order whatever its category",
       {Cand("base", "base", 0), Cand("project", "project", 10), Cand("mine", "skills", 5)},
       {},
       nullptr,
       {"base", "mine", "project"},
       {}},
      {"disabled is never selected", {Cand("off", "x", 1, {}, {}, true)}, {}, nullptr, {}, {}},
      {"a bare purpose drops six categories, matched or not",
       {Cand("base", "base", 0), Cand("project", "project", 10), Cand("write", "write", 20),
        Cand("purpose", "purpose", 30), Cand("m", "model", 40), Cand("memory", "memory", 50),
        Cand("context:a", "context", 60), Cand("skills", "skills", 70), Cand("style", "style", 35),
        Cand("gone", "memory", 5, {"never"})},
       {},
       &bare,
       {"base", "purpose", "style"},
       {{1, "the bare purpose \"lean\""},
        {2, "the bare purpose \"lean\""},
        {4, "the bare purpose \"lean\""},
        {5, "the bare purpose \"lean\""},
        {6, "the bare purpose \"lean\""},
        {7, "the bare purpose \"lean\""},
        {9, "the bare purpose \"lean\""}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The result is sorted by order and then by name, and ties keep the order of gathering. That
    // is why "same" of category x, gathered last, still comes before "z" at the same order 0.
    auto sel = selectFragments(c.candidates, c.pile, c.purpose);
    std::vector<std::string> names;
    for (const auto& f : sel.selected) names.push_back(f.name);
    EXPECT_EQ(names, c.selected);
    EXPECT_EQ(sel.suppressedBy, c.suppressed);
  }
  // Equal order and name: the built-in one (gathered first) stays first.
  auto sel = selectFragments({Cand("same", "base", 0), Cand("same", "x", 0)}, {}, nullptr);
  ASSERT_EQ(sel.selected.size(), 2u);
  EXPECT_EQ(sel.selected[0].category, "base");
}

TEST(FragOrderTest, BuiltinCategoriesHaveTheirOrders) {
  EXPECT_EQ(fragOrder("base"), 0);
  // Blanks around a category are ignored, so " context " gives the same 60 as "context".
  EXPECT_EQ(fragOrder(" context "), 60);
  EXPECT_EQ(fragOrder("skills"), 70);
  EXPECT_EQ(fragOrder("standing"), 100);
  // "style" is a good category for a stored fragment, which brings its own order, but it has no
  // built-in order. Asking for one ends the process, so the check runs as a death test in a child
  // process.
  EXPECT_DEATH(fragOrder("style"), "agent: the fragment category style is not in");
}

// ---- assembly ----

TEST_F(PromptTest, EverySourceLandsInItsPlace) {
  ASSERT_TRUE(db::AddMemory(*db_, ctx_, "likes tabs"));
  // Memories are listed newest first: this one is added second and comes before "likes tabs" in
  // the expected preamble.
  ASSERT_TRUE(db::AddMemory(*db_, ctx_, "works late"));
  AddPurpose("rev", "no-commit", "review only");
  db::Project p;
  p.Instructions = "use make";
  // The project lists two files but the cache below gets one, which brings out both the normal
  // preamble and the text for a file without cached contents.
  p.ContextFiles = db::StringList{"README.md", "docs/missing.md"};
  const int64_t sid = ProjectSession(p, "rev");
  // The cache is keyed by the project's ID, so it can be filled only after ProjectSession has
  // created the project.
  ASSERT_TRUE(db::ReplaceProjectContext(*db_, ctx_, svc_project_.ID, {{.File = "README.md", .Content = "# svc"}}));
  Fragment("tone", "style", 35, "be terse");
  Fragment("gated", "style", 1, "go only", {"lang:go"});
  Fragment("off", "style", 2, "disabled", {}, {}, false);
  SkillInventory inv;
  // The line break and indent in the description are deliberate. The listing must hold one line
  // for each skill, so this has to come out as "runs lint".
  inv.offered.push_back({.name = "lint", .dir = "/h/.kiv-agent/skills/lint", .description = "runs\n  lint",
                         .source = "host"});

  auto a = Assemble(sid, {}, &inv);
  const std::string identity = prompt::ProjectIdentity({.ProjectName = "svc"});
  const std::string memories = prompt::MemoriesPreamble({.Memories = {"works late", "likes tabs"}});
  // The order follows the sort orders, for example base 0, write 20, tone 35, README.md 60,
  // missing.md 61 and skills 70. Ten messages are expected here against thirteen report rows,
  // since "gated", "off" and "skill:lint" have rows but no message of their own.
  EXPECT_THAT(Contents(a.systemMsgs),
              ElementsAre("BASE", identity, "use make", writeRule("no-commit"), "review only", "be terse", memories,
                          prompt::ContextFilePreamble({.File = "README.md", .Content = "# svc"}),
                          prompt::ContextFilePreamble({.File = "docs/missing.md",
                                                       .Content = prompt::ContextFileMissing()}),
                          inv.listing()));
  for (const auto& m : a.systemMsgs) EXPECT_EQ(m.role, "system");
  EXPECT_FALSE(writeRule("no-commit").empty());
  EXPECT_THAT(inv.listing(), HasSubstr("- lint (host, /h/.kiv-agent/skills/lint/): runs lint"));

  // The report also keeps what was left out, at the place its order gives it: "gated" has order 1
  // and "off" has 2, so both stand between base at 0 and the project rows.
  EXPECT_THAT(RowNames(a.report),
              ElementsAre("base", "gated", "off", "project", "project-instructions", "write", "purpose", "tone",
                          "memory", "context:README.md", "context:docs/missing.md", "skill:lint", "skills"));
  const auto* gated = Row(a.report, "gated");
  ASSERT_TRUE(gated);
  EXPECT_FALSE(gated->Matched);
  EXPECT_EQ(gated->Requires, std::vector<std::string>{"lang:go"});
  EXPECT_EQ(gated->Source, "db");
  const auto* off = Row(a.report, "off");
  ASSERT_TRUE(off);
  // Matched speaks of the requires and forbids lists alone. This fragment has neither, so it
  // matches although it is disabled, and the two flags must be read together to tell whether it is
  // sent.
  EXPECT_TRUE(off->Matched);
  EXPECT_TRUE(off->Disabled);
  EXPECT_EQ(Row(a.report, "base")->Source, "system_prompts");
  EXPECT_EQ(Row(a.report, "purpose")->Source, "purpose");
  EXPECT_EQ(Row(a.report, "skills")->Source, "skills inventory");
  // Context files take 60 plus their position in the project's list, so the second file gets 61.
  EXPECT_EQ(Row(a.report, "context:docs/missing.md")->SortOrder, 61);

  const std::string log = sink_->Text();
  // A missing cache entry does not fail the assembly. It leaves a warning that names the files and
  // the project whose cache was searched.
  EXPECT_THAT(log, HasSubstr("prompt assembly: context files have no cached contents"));
  EXPECT_THAT(log, HasSubstr("files=docs/missing.md"));
  EXPECT_THAT(log, HasSubstr("cache=svc"));

  // The pile selects: with the attribute the gated fragment joins, first by its order.
  auto with_go = Assemble(sid, {{.Name = "lang:go", .Source = "project"}}, &inv);
  // The size is checked with ASSERT because the next line indexes the vector. The gated fragment
  // has order 1, so it lands directly after the base prompt, at index 1.
  ASSERT_GE(with_go.systemMsgs.size(), 2u);
  EXPECT_EQ(with_go.systemMsgs[1].content, "go only");
}

// The child "org/api" lists no context files and takes AGENTS.md from its parent "org". The
// contents are cached under the parent's ID, so a lookup under the child's ID would find nothing.
TEST_F(PromptTest, ContextFilesAreReadFromTheCacheOfTheProjectThatListsThem) {
  db::Project parent;
  parent.Name = "org";
  parent.ContextFiles = db::StringList{"AGENTS.md"};
  auto org = db::AddProject(*db_, ctx_, parent);
  ASSERT_TRUE(org) << org.error().message();
  ASSERT_TRUE(db::ReplaceProjectContext(*db_, ctx_, org->ID, {{.File = "AGENTS.md", .Content = "rules"}}));
  db::Project child;
  child.Name = "org/api";
  auto api = db::AddProject(*db_, ctx_, child);
  ASSERT_TRUE(api) << api.error().message();
  auto s = db::CreateSession(*db_, ctx_, "t", api->ID, "");
  ASSERT_TRUE(s);
  auto a = Assemble(s->ID);
  EXPECT_THAT(Contents(a.systemMsgs), ::testing::Contains(prompt::ContextFilePreamble({.File = "AGENTS.md",
                                                                                       .Content = "rules"})));
  // Finding the file text is not quite enough; this also shows that the search in the cache
  // reported no missing file along the way.
  EXPECT_THAT(sink_->Text(), Not(HasSubstr("no cached contents")));
}

// Orders of context files grow without a limit at the next category. With thirteen entries they
// run from 60 to 72 and pass the skills listing, which stays at 70.
TEST_F(PromptTest, ContextFilesPastTheTenthSortAroundTheSkillsListing) {
  db::Project p;
  db::StringList files;
  for (int i = 0; i < 12; ++i) files.push_back(fmt::format("f{:02}", i));
  files.push_back("f00");  // listed twice: two fragments of one name
  p.ContextFiles = files;
  const int64_t sid = ProjectSession(p, "");
  SkillInventory inv;
  inv.offered.push_back({.name = "lint", .dir = "/d/lint", .description = "d", .source = "repo"});
  auto a = Assemble(sid, {}, &inv);
  std::vector<std::string> names;
  for (const auto& r : a.report) {
    // Picks the context rows and the skills listing and leaves out the row "skill:lint", which
    // would otherwise stand among them. At order 70 the name decides, and "context:f10" sorts
    // before "skills".
    if (r.Category == "context" || r.Name == "skills") names.push_back(fmt::format("{}@{}", r.Name, r.SortOrder));
  }
  EXPECT_THAT(names, ElementsAre("context:f00@60", "context:f01@61", "context:f02@62", "context:f03@63",
                                 "context:f04@64", "context:f05@65", "context:f06@66", "context:f07@67",
                                 "context:f08@68", "context:f09@69", "context:f10@70", "skills@70",
                                 "context:f11@71", "context:f00@72"));
  const auto& msgs = a.systemMsgs;
  ASSERT_GE(msgs.size(), 4u);
  // Two files sort after the listing, f11 at 71 and the second f00 at 72, so the listing is third
  // from the end.
  EXPECT_EQ(msgs[msgs.size() - 3].content, inv.listing());
  EXPECT_THAT(msgs.back().content, StartsWith("Project context file \"f00\":"));
}

// The project has instructions, a context file, a memory, a guarded write level and a skill, so
// each category that a bare purpose drops has something to drop. The stored "model" fragment shows
// that the rule goes by category and not by where a fragment comes from.
TEST_F(PromptTest, ABarePurposeKeepsOnlyTheBaseItsInstructionsAndOtherCategories) {
  ASSERT_TRUE(db::AddMemory(*db_, ctx_, "likes tabs"));
  AddPurpose("lean", "branch", "just answer", true);
  db::Project p;
  p.Instructions = "use make";
  p.ContextFiles = db::StringList{"README.md"};
  const int64_t sid = ProjectSession(p, "lean");
  Fragment("mdl", "model", 41, "model tips");
  Fragment("tone", "style", 35, "be terse");
  Fragment("ctx", "context", 65, "unmatched", {"never"});
  SkillInventory inv;
  inv.offered.push_back({.name = "lint", .dir = "/d/lint", .description = "d", .source = "repo"});
  auto a = Assemble(sid, {}, &inv);
  EXPECT_THAT(Contents(a.systemMsgs), ElementsAre("BASE", "just answer", "be terse"));
  // These rows match and would have been sent under a normal purpose, so the report must give the
  // reason they are absent, both in the field and at the end of the printed line.
  for (const char* name : {"project", "project-instructions", "write", "memory", "context:README.md", "skills", "mdl"}) {
    const auto* r = Row(a.report, name);
    ASSERT_TRUE(r) << name;
    EXPECT_EQ(r->SuppressedBy, "the bare purpose \"lean\"") << name;
    EXPECT_THAT(r->String(), EndsWith("  [suppressed by the bare purpose \"lean\"]")) << name;
  }
  // This fragment is in a dropped category but does not match either. The report then shows "not
  // selected" and leaves the suppression reason empty, so a reason appears just where the purpose
  // made the difference.
  const auto* unmatched = Row(a.report, "ctx");
  ASSERT_TRUE(unmatched);
  EXPECT_EQ(unmatched->SuppressedBy, "");
  EXPECT_THAT(unmatched->String(), EndsWith("order=65  [not selected]"));
}

// Covers three states: level "any" and a session without a purpose give no "write" row at all,
// while "branch" gives one at order 20. The later sessions reuse svc_project_, because
// ProjectSession would add the project again.
TEST_F(PromptTest, WriteRuleOnlyForGuardedLevels) {
  AddPurpose("open", "any", "");
  AddPurpose("br", "branch", "");
  const int64_t any = ProjectSession({}, "open");
  EXPECT_EQ(Row(Assemble(any).report, "write"), nullptr);
  auto s = db::CreateSession(*db_, ctx_, "t", svc_project_.ID, "");
  ASSERT_TRUE(s);
  EXPECT_EQ(Row(Assemble(s->ID).report, "write"), nullptr) << "no purpose";
  auto br = db::CreateSession(*db_, ctx_, "t", svc_project_.ID, "br");
  ASSERT_TRUE(br);
  // The assembly is kept in a local because w points into its report and is read after this
  // statement.
  const auto assembled = Assemble(br->ID);
  const auto* w = Row(assembled.report, "write");
  ASSERT_TRUE(w);
  EXPECT_EQ(w->Content, writeRule("branch"));
  EXPECT_EQ(w->SortOrder, 20);
}

TEST_F(PromptTest, EveryModelCallCarriesThePromptAsTheStoreHoldsItThen) {
  // Shared ownership lets the test read the recorded requests after the service has used the
  // client.
  auto rec = std::make_shared<Recorder>();
  svc_->SetProvider("mock", rec);
  BindMain(model_.ID, "");
  AddPurpose("rev", "no-commit", "review only");
  const int64_t sid = ProjectSession({}, "rev");
  Fragment("tone", "style", 35, "be terse");
  ASSERT_TRUE(svc_->Send(ctx_, sid, "one", nullptr, nullptr, nullptr));
  // Added between the two turns, so it can reach the second request only if the prompt is
  // assembled again for that turn.
  ASSERT_TRUE(db::AddMemory(*db_, ctx_, "new fact"));
  ASSERT_TRUE(svc_->Send(ctx_, sid, "two", nullptr, nullptr, nullptr));

  ASSERT_EQ(rec->requests.size(), 2u);
  const std::string unavailable = prompt::SkillsUnavailable({.Reason = "no tool host connected"});
  const std::string identity = prompt::ProjectIdentity({.ProjectName = "svc"});
  std::vector<std::string> first;
  for (const auto& m : rec->requests[0].messages) {
    if (m.role == "system") first.push_back(m.content);
  }
  // Send gets no runner, so there is nothing that could scan for skills, and the prompt says so in
  // place of a listing.
  EXPECT_THAT(first, ElementsAre("BASE", identity, writeRule("no-commit"), "review only", "be terse", unavailable));
  // Indices 0 to 4 hold the same five messages as in the first request. The memory, at order 50,
  // comes in at 5 and moves the skills text to 6, and the conversation starts after the system
  // messages.
  const auto& second = rec->requests[1].messages;
  ASSERT_GE(second.size(), 7u);
  EXPECT_EQ(second[5].content, prompt::MemoriesPreamble({.Memories = {"new fact"}})) << "a memory reaches the next call";
  EXPECT_EQ(second[6].content, unavailable);
  EXPECT_EQ(second[7].role, "user");
}

// Clearing the active flag leaves the stored prompts in place but none to choose. The turn must
// fail during assembly, before a request is made, which the empty log confirms.
TEST_F(PromptTest, NoActivePromptFailsEveryTurn) {
  BindMain(model_.ID, "");
  ASSERT_TRUE(db_->Exec(ctx_, "UPDATE system_prompts SET active = 0"));
  auto r = svc_->Send(ctx_, session_, "hi", nullptr, nullptr, nullptr);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "prompt assembly: active system prompt: not found");
  EXPECT_TRUE(Log(session_).empty()) << "no model call";
}

// ---- budget ----

std::vector<std::string> RowNamesOf(const std::vector<PromptFragmentRow>& rows) {
  std::vector<std::string> out;
  for (const auto& r : rows) out.push_back(r.Name);
  return out;
}

// Builds a row whose content is exactly the given number of bytes, so totals can be worked out by
// hand. The defaults describe a row that is sent.
PromptFragmentRow RowOf(std::string name, size_t bytes, bool matched = true, bool disabled = false,
                        std::string suppressed = "", std::string placement = "") {
  PromptFragmentRow r;
  r.Name = std::move(name);
  r.Content = std::string(bytes, 'x');
  r.Matched = matched;
  r.Disabled = disabled;
  r.SuppressedBy = std::move(suppressed);
  r.Placement = std::move(placement);
  return r;
}

// The limit is inclusive: at 1 KiB, 1000 + 24 = 1024 bytes pass and 1025 are refused. A budget of
// 0 means none is declared, so even 1 MiB passes. In the last case four rows of 900 bytes are each
// left out for a different reason, and the total stays 1000.
TEST(PromptBudgetTest, CountsWhatTheModelIsSentAgainstTheBudget) {
  struct Case {
    const char* name;
    std::vector<PromptFragmentRow> rows;
    int64_t kib;
    bool refused;
  };
  const std::vector<Case> cases = {
      {"no declared budget", {RowOf("base", 1 << 20)}, 0, false},
      {"exactly the budget", {RowOf("base", 1000), RowOf("skill:a", 24)}, 1, false},
      {"one byte over", {RowOf("base", 1000), RowOf("skill:a", 25)}, 1, true},
      {"rows the model is not sent do not count",
       {RowOf("base", 1000), RowOf("off", 900, false), RowOf("dis", 900, true, true),
        RowOf("sup", 900, true, false, "the bare purpose \"x\""),
        RowOf("standing", 900, true, false, "", "transcript row, replayed as role=user")},
       1,
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto st = checkPromptBudget(7, c.rows, c.kib, "mock/echo");
    // checkPromptBudget gives an error when the prompt is over, so a false status means refused.
    EXPECT_EQ(!st, c.refused);
  }

  // The total is 10 + 1000 + 200 = 1210; the unmatched row of 5000 bytes is neither counted nor
  // listed. The message lists the rows from largest to smallest, which shows first what is worth
  // cutting.
  auto st = checkPromptBudget(7, {RowOf("small", 10), RowOf("base", 1000), RowOf("off", 5000, false),
                                  RowOf("memory", 200)},
                              1, "mock/echo");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(),
            "session 7: assembled system prompt is 1210 bytes, over the 1 KiB budget of mock/echo: the prompt "
            "is refused whole, never truncated. Fragment bytes:\n"
            "  base                           1000\n"
            "  memory                         200\n"
            "  small                          10\n"
            "Raise the budget (`model budget <provider>/<model> <kib>`) or shrink the assembly — a bare purpose, "
            "fewer context files or shorter memories is the usual cut.");
  // The error also carries its numbers and rows as a typed value, so a caller need not parse the
  // message. Its rows are already filtered and sorted in the same way as the text.
  const auto* refusal = As<PromptBudgetRefusal>(st.error());
  ASSERT_TRUE(refusal);
  EXPECT_EQ(refusal->total, 1210);
  EXPECT_EQ(refusal->budgetKib, 1);
  EXPECT_THAT(RowNamesOf(refusal->rows), ElementsAre("base", "memory", "small"));
}

TEST_F(PromptTest, ATurnPromptOverItsModelsBudgetIsRefusedWhole) {
  BindMain(model_.ID, "");
  ASSERT_TRUE(db::SetModelBudget(*db_, ctx_, model_.ProviderID, "echo", 1));
  // 1100 bytes exceed 1024 without help from the other fragments, so the refusal does not depend
  // on the length of the identity or skills texts.
  ASSERT_TRUE(db::SetSystemPrompt(*db_, ctx_, std::string(1100, 'b')));
  auto r = svc_->Send(ctx_, session_, "hi", nullptr, nullptr, nullptr);
  ASSERT_FALSE(r);
  // The expected size is computed from the three texts this prompt consists of: the base, the
  // identity of project "app" and the skills notice. A change of wording in either template
  // therefore leaves the test valid.
  EXPECT_THAT(r.error().message(),
              StartsWith(fmt::format("session {}: assembled system prompt is {} bytes, over the 1 KiB budget of "
                                     "mock/echo",
                                     session_,
                                     1100 + prompt::ProjectIdentity({.ProjectName = "app"}).size() +
                                         prompt::SkillsUnavailable({.Reason = "no tool host connected"}).size())));
  EXPECT_TRUE(As<PromptBudgetRefusal>(r.error())) << "the refusal itself, not wrapped again";
  EXPECT_TRUE(Log(session_).empty()) << "no model call";
}

TEST_F(PromptTest, SessionCreationHoldsThePromptAgainstTheModelItWillUse) {
  ASSERT_TRUE(db::SetModelBudget(*db_, ctx_, model_.ProviderID, "echo", 1));
  // 1500 bytes are over the 1 KiB budget from the start, so the check that follows passes for want
  // of a model to hold the prompt against, not because the prompt fits.
  ASSERT_TRUE(db::SetSystemPrompt(*db_, ctx_, std::string(1500, 'b')));
  EXPECT_TRUE(svc_->EnforcePromptBudget(ctx_, session_, nullptr)) << "an unbound alias skips the check";

  BindMain(model_.ID, "");
  auto refused = svc_->EnforcePromptBudget(ctx_, session_, nullptr);
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().message(), StartsWith(fmt::format("session {}: assembled system prompt is", session_)));
  EXPECT_TRUE(As<PromptBudgetRefusal>(refused.error()));

  // A fragment the empty pile of creation does not select is not counted there, but a turn's
  // pile selects it and the same session is refused then.
  ASSERT_TRUE(db::SetSystemPrompt(*db_, ctx_, "BASE"));
  // 1200 bytes are enough to break the 1 KiB budget alone, but the fragment requires "model:echo",
  // an attribute that is in a turn's pile and not in the empty one used at creation.
  Fragment("big", "style", 35, std::string(1200, 'g'), {"model:echo"});
  EXPECT_TRUE(svc_->EnforcePromptBudget(ctx_, session_, nullptr));
  auto turn = svc_->Send(ctx_, session_, "hi", nullptr, nullptr, nullptr);
  ASSERT_FALSE(turn);
  EXPECT_TRUE(As<PromptBudgetRefusal>(turn.error()));

  // A given model is the one held against, whatever the alias says.
  auto other = db::AddModel(*db_, ctx_, model_.ProviderID, "roomy", "");
  ASSERT_TRUE(other);
  auto fresh = NewSession();
  // "roomy" has no budget yet, so this passes although the alias points to a model that has one.
  // After the next two lines the same call is refused, and the message names "roomy", which shows
  // whose budget was used.
  EXPECT_TRUE(svc_->EnforcePromptBudget(ctx_, fresh, &*other));
  ASSERT_TRUE(db::SetModelBudget(*db_, ctx_, model_.ProviderID, "roomy", 1));
  ASSERT_TRUE(db::SetSystemPrompt(*db_, ctx_, std::string(1500, 'b')));
  auto small = svc_->EnforcePromptBudget(ctx_, fresh, &*other);
  ASSERT_FALSE(small);
  EXPECT_THAT(small.error().message(), HasSubstr("over the 1 KiB budget of mock/roomy"));
}

// ---- report ----

TEST(PromptFragmentRowTest, OneLineAndWireForms) {
  struct Case {
    PromptFragmentRow row;
    const char* text;
  };
  PromptFragmentRow base{.Name = "base", .Category = "base", .Source = "system_prompts", .Content = "c",
                         .SortOrder = 0, .Matched = true};
  PromptFragmentRow off = base;
  // Each variant is copied from an earlier row and changes a few fields, so "both" inherits the
  // disabled flag from "off" and prints two marks.
  off.Name = "off", off.Disabled = true;
  PromptFragmentRow both = off;
  both.Matched = false;
  PromptFragmentRow sup = base;
  sup.Name = "memory", sup.Category = "memory", sup.Source = "code", sup.SortOrder = 50;
  sup.SuppressedBy = "the bare purpose \"lean\"";
  PromptFragmentRow standing{.Name = "standing", .Category = "standing", .Source = "code", .Content = "x",
                             .SortOrder = 100, .Matched = true, .Placement = "transcript row, replayed as role=user"};
  PromptFragmentRow longname = base;
  // The columns are padded to 24, 8 and 8 characters and a longer value is not cut. A long name or
  // "system_prompts" pushes the rest of the line to the right.
  longname.Name = "context:docs/architecture/layers-and-threads.md";
  const std::vector<Case> cases = {
      {base, "  base                     base     system_prompts order=0"},
      {off, "  off                      base     system_prompts order=0  [disabled]"},
      {both, "  off                      base     system_prompts order=0  [not selected]  [disabled]"},
      {sup, "  memory                   memory   code     order=50  [suppressed by the bare purpose \"lean\"]"},
      {standing, "  standing                 standing code     order=100  [transcript row, replayed as role=user]"},
      {longname, "  context:docs/architecture/layers-and-threads.md base     system_prompts order=0"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.row.String(), c.text);

  // Empty lists, empty strings and a false disabled flag are left out of the JSON, while
  // sort_order is written even when it is 0. The row below sets every optional field to show the
  // complete form and the order of its keys.
  EXPECT_EQ(json::Encode(base.ToJSON()),
            R"({"name":"base","category":"base","source":"system_prompts","content":"c","sort_order":0,"matched":true})");
  PromptFragmentRow full = sup;
  full.Requires = {"a"};
  full.Forbids = {"b"};
  full.Disabled = true;
  full.Placement = "p";
  EXPECT_EQ(json::Encode(full.ToJSON()),
            R"({"name":"memory","category":"memory","source":"code","content":"c","requires":["a"],"forbids":["b"],)"
            R"("sort_order":50,"matched":true,"disabled":true,"suppressed_by":"the bare purpose \"lean\"","placement":"p"})");
}

TEST_F(PromptTest, ReportShowsSkillsAndTheStandingRowAndRefusesOverBudget) {
  BindMain(model_.ID, "");
  kiv::testing::TempDir home;
  // Declared after home, so it is destroyed first and HOME is restored before the temporary
  // directory object goes away. The scan looks for host skills under HOME, so the skill has to be
  // written below this directory.
  ScopedHome scoped(home.path());
  WriteSkill(fs::path(home.path()) / ".kiv-agent/skills", "deploy", "ship it");
  db::Activity act;
  act.Kind = "job";
  // There is no job row with this ID. An activity is enough for a standing line, so the test does
  // not need a real job.
  act.RefID = 41;
  act.OwnerSession = session_;
  act.State = "running";
  act.DeadlineAt = NowMs() + 60000;
  ASSERT_TRUE(db::CreateActivity(*db_, ctx_, act));

  LocalScanner scanner;
  auto rep = svc_->AssemblePromptReport(ctx_, session_, {}, &scanner);
  ASSERT_TRUE(rep) << rep.error().message();
  ASSERT_EQ(scanner.asked.size(), 1u);
  EXPECT_TRUE(scanner.had_deadline) << "the scan is bounded";
  const auto* skill = Row(rep->fragments, "skill:deploy");
  // Each offered skill has a row of its own with its bare description, next to the combined
  // listing that the model is sent.
  ASSERT_TRUE(skill);
  EXPECT_EQ(skill->Source, "host");
  EXPECT_EQ(skill->Content, "ship it");
  EXPECT_EQ(skill->SortOrder, 70);
  EXPECT_TRUE(skill->Matched);
  // The standing block has order 100, above the other built-in categories tested here, so it
  // closes the report. It is shown for information and is sent as a transcript row, not as part of
  // the system prompt.
  EXPECT_EQ(rep->fragments.back().Name, "standing");
  EXPECT_THAT(rep->fragments.back().Content, StartsWith("Live activities ("));
  EXPECT_THAT(rep->fragments.back().String(), EndsWith("[transcript row, replayed as role=user]"));
  for (const auto& m : rep->messages) EXPECT_THAT(m.content, Not(HasSubstr("Live activities"))) << "never a system message";
  EXPECT_THAT(Contents(rep->messages), ::testing::Contains(HasSubstr("deploy (host, ")));

  // The session gets bound at its first turn; from then on its report is held to the budget.
  ASSERT_TRUE(svc_->Send(ctx_, session_, "hi", nullptr, nullptr, nullptr));
  ASSERT_TRUE(db::SetModelBudget(*db_, ctx_, model_.ProviderID, "echo", 1));
  // The base alone is over 1024 bytes, so the report must be refused even without a scanner.
  ASSERT_TRUE(db::SetSystemPrompt(*db_, ctx_, std::string(1100, 'b')));
  auto over = svc_->AssemblePromptReport(ctx_, session_, {}, nullptr);
  ASSERT_FALSE(over);
  EXPECT_TRUE(As<PromptBudgetRefusal>(over.error()));
}

// ---- standing block ----

class StandingTest : public PromptTest {
 protected:
  // A fixed time in milliseconds, passed to standingBlockAt in place of the clock, so that elapsed
  // and remaining times can be compared exactly.
  static constexpr int64_t kNow = 1800000000000;
  // created and deadline are absolute times in milliseconds. ref is the session ID for kind
  // "subagent" and the job ID for kind "job".
  int64_t Activity(const std::string& kind, int64_t ref, const std::string& state, int64_t created, int64_t deadline) {
    db::Activity a;
    a.Kind = kind;
    a.RefID = ref;
    a.OwnerSession = session_;
    a.State = state;
    a.CreatedAt = created;
    a.DeadlineAt = deadline;
    auto r = db::CreateActivity(*db_, ctx_, a);
    EXPECT_TRUE(r) << r.error().message();
    return r ? r->ID : 0;
  }
  // Stores just the job row. The block lists activities, so a job appears there once an activity
  // refers to the ID returned here.
  int64_t Job(const std::string& command) {
    db::Job j;
    j.SessionID = session_;
    j.Host = "h";
    j.Command = command;
    auto r = db::CreateJob(*db_, ctx_, j);
    EXPECT_TRUE(r) << r.error().message();
    return r ? r->ID : 0;
  }
};

TEST_F(StandingTest, EachLiveActivityIsOneLine) {
  EXPECT_EQ(standingBlockAt(*svc_, ctx_, session_, kNow), "") << "no live activity, no block";

  const int64_t child = NewSession();
  const int64_t untitled = NewSession();
  // The quotes in the title check that it is escaped when it is printed between quotes. The empty
  // title of the other session must leave out the quoted part entirely.
  ASSERT_TRUE(db_->Exec(ctx_, "UPDATE sessions SET title = 'fix \"tests\"' WHERE id = ?", child));
  ASSERT_TRUE(db_->Exec(ctx_, "UPDATE sessions SET title = '' WHERE id = ?", untitled));
  // Commands of up to 60 bytes are shown whole. A longer one keeps at most 59 bytes followed by
  // "…", so the 61 bytes of sixty_one ("echo " and 56 letters) lose the last two.
  const std::string sixty(60, 'a');
  const std::string sixty_one = "echo " + std::string(56, 'b');
  // 58 letters, two bytes of "é" and an "x" make 61 bytes. Cutting at 59 would leave half a
  // character, so the cut moves back to 58 and the line stays valid UTF-8.
  const std::string wide = std::string(58, 'c') + "éx";  // the cut falls inside "é"
  const int64_t j60 = Job(sixty), j61 = Job(sixty_one), jwide = Job(wide), jempty = Job("");
  // 3723000 ms are 1h2m3s since creation, and 240000 ms are 4m0s to the deadline.
  Activity("subagent", child, "running", kNow - 3723000, kNow + 240000);
  // Times are rounded to the nearest second, so 45400 ms give 45s. A deadline that has passed is
  // shown as a negative remainder, here -12s.
  Activity("subagent", untitled, "idle", kNow - 45400, kNow - 12000);
  // Half a second rounds up: 500 ms remaining print as 1s, and the 1500 ms elapsed of the next job
  // print as 2s.
  Activity("job", j60, "starting", kNow, kNow + 500);
  Activity("job", j61, "running", kNow - 1500, kNow + 60000);
  Activity("job", jwide, "running", kNow, kNow);
  Activity("job", jempty, "running", kNow, kNow);
  Activity("job", 999, "running", kNow, kNow);  // no job row
  // Finished and failed activities get no line. Seven of the nine created here are live, which
  // with the heading makes the eight lines expected below.
  Activity("job", j60, "finished", kNow, kNow);
  Activity("subagent", child, "failed", kNow, kNow);

  const std::string block = standingBlockAt(*svc_, ctx_, session_, kNow);
  std::vector<std::string> lines;
  // The condition is <= so that a newline at the end of the block would add an empty last line.
  // The count of eight thus also shows that the block ends without one.
  for (size_t at = 0; at <= block.size();) {
    size_t nl = block.find('\n', at);
    if (nl == std::string::npos) nl = block.size();
    lines.push_back(block.substr(at, nl - at));
    at = nl + 1;
  }
  ASSERT_EQ(lines.size(), 8u) << block;
  EXPECT_THAT(lines[0], StartsWith("Live activities ("));
  EXPECT_THAT(lines[0], EndsWith(":"));
  const std::string sub = fmt::format("subagent verb output, id {}, to read its transcript", child);
  EXPECT_EQ(lines[1], fmt::format("- subagent {} \"fix \\\"tests\\\"\": running, 1h2m3s elapsed, 4m0s remaining ({})",
                                  child, sub));
  EXPECT_EQ(lines[2],
            fmt::format("- subagent {}: idle, 45s elapsed, -12s remaining (subagent verb output, id {}, to read its "
                        "transcript)",
                        untitled, untitled));
  EXPECT_EQ(lines[3], fmt::format("- job {} {}: starting, 0s elapsed, 1s remaining (job verb output, id {}, to read "
                                  "its spool)",
                                  j60, sixty, j60));
  EXPECT_EQ(lines[4], fmt::format("- job {} {}…: running, 2s elapsed, 1m0s remaining (job verb output, id {}, to read "
                                  "its spool)",
                                  j61, sixty_one.substr(0, 59), j61));
  // The expected text has the 58 letters and then the ellipsis, with no part of "é" before it.
  EXPECT_THAT(lines[5], StartsWith(fmt::format("- job {} {}…: running", jwide, std::string(58, 'c'))));
  // With an empty command the colon follows the ID directly, without a stray space. The activity
  // whose job row does not exist takes the same short form on the next line.
  EXPECT_THAT(lines[6], StartsWith(fmt::format("- job {}: running, 0s elapsed, 0s remaining", jempty)));
  EXPECT_THAT(lines[7], StartsWith("- job 999: running"));
}

TEST_F(StandingTest, EveryTurnStoresTheBlockWhileWorkIsLive) {
  BindMain(model_.ID, "");
  Activity("job", Job("make test"), "running", NowMs(), NowMs() + 600000);
  ASSERT_TRUE(svc_->Send(ctx_, session_, "one", nullptr, nullptr, nullptr));
  ASSERT_TRUE(svc_->Send(ctx_, session_, "two", nullptr, nullptr, nullptr));
  std::vector<std::string> roles;
  for (const auto& m : Messages(session_)) roles.push_back(m.Role);
  // The block is stored once per turn, between the user message and the answer. The second turn
  // stores a fresh one and leaves the first in the transcript.
  EXPECT_THAT(roles, ElementsAre("user", "standing", "assistant", "user", "standing", "assistant"));
  EXPECT_THAT(Messages(session_)[1].Content, HasSubstr("make test: running"));

  // Activities belong to their owner session. The job is still live here, but another session gets
  // neither a stored standing message nor a report row.
  const int64_t quiet = NewSession();
  ASSERT_TRUE(svc_->Send(ctx_, quiet, "hi", nullptr, nullptr, nullptr));
  for (const auto& m : Messages(quiet)) EXPECT_NE(m.Role, "standing");
  EXPECT_EQ(Row(Assemble(quiet).report, "standing"), nullptr);
}

// ---- skills ----

class SkillsTest : public PromptTest {
 protected:
  void SetUp() override {
    // The base sets up the database before HOME is changed. Both host_ and ws_ are temporary
    // directories, so skills installed for the real user cannot enter the results.
    PromptTest::SetUp();
    home_ = std::make_unique<ScopedHome>(home_dir_.path());
    host_ = fs::path(home_dir_.path()) / ".kiv-agent/skills";
    ws_ = fs::path(ws_dir_.path());
  }
  void TearDown() override { home_.reset(); }

  // A session of project "svc" with skills_dir, its workspace the test's checkout.
  db::Session SessionWithSkills(const std::string& skills_dir) {
    db::Project p;
    p.SkillsDir = skills_dir;
    const int64_t sid = ProjectSession(p, "");
    // The workspace is set on the stored session after it is created, so the session is read again
    // for the return value and carries the path a scan will use.
    EXPECT_TRUE(db::SetSessionWorkspace(*db_, ctx_, sid, ws_.string()));
    return Session(sid);
  }

  kiv::testing::TempDir home_dir_, ws_dir_;
  std::unique_ptr<ScopedHome> home_;
  fs::path host_, ws_;
};

// Sets up one skill for each way of being skipped: a reserved tool name, reserved verb names, a
// name the host already offers, and a directory without a SKILL.md. The rest must be offered, host
// skills first.
TEST_F(SkillsTest, OfferedSkippedAndWhy) {
  WriteSkill(host_, "deploy", "ship it\n  to prod");
  WriteSkill(host_, "review", "host review");
  WriteSkill(ws_ / "skills", "review", "repo review");
  WriteSkill(ws_ / "skills", "bench", "run benchmarks");
  WriteSkill(ws_ / "skills", "shell", "a tool's name");
  WriteSkill(ws_ / "skills", "session", "a verb's name");
  WriteSkill(ws_ / "skills", "job", "a verb and a tool");
  WriteFile(ws_ / "skills/broken/notes.txt", "no skill file");
  const db::Session sess = SessionWithSkills("skills");

  LocalScanner scanner;
  SkillInventory inv = svc_->scanSkills(ctx_, sess, &scanner);
  ASSERT_EQ(scanner.asked.size(), 1u);
  EXPECT_EQ(scanner.asked[0].skills_dir, "skills");
  EXPECT_EQ(scanner.asked[0].cwd, ws_.string());
  EXPECT_EQ(scanner.asked[0].session_id, sess.ID);
  EXPECT_EQ(inv.fail, "");

  std::vector<std::string> offered;
  for (const auto& s : inv.offered) offered.push_back(s.source + ":" + s.name);
  // "review" exists in both places and appears once, from the host. The repository's copy moves to
  // the skipped rows.
  EXPECT_THAT(offered, ElementsAre("host:deploy", "host:review", "repo:bench"));

  std::vector<std::string> rows;
  for (const auto& r : inv.rows()) rows.push_back(r.Name + " | " + r.Source + " | " + r.SuppressedBy);
  // Offered skills come first, then those with reserved names, the shadowed one and the malformed
  // one. A malformed entry has no source, because its row is not credited to the host or the
  // repository.
  EXPECT_THAT(rows, ElementsAre("skill:deploy | host | ", "skill:review | host | ", "skill:bench | repo | ",
                                "skill:job | repo | reserved name: a builtin verb has that name",
                                "skill:session | repo | reserved name: a builtin verb has that name",
                                "skill:shell | repo | reserved name: a registry tool has that name",
                                "skill:review | repo | shadowed by the host skill \"review\"",
                                StartsWith("skill:broken |  | malformed: no readable SKILL.md: ")));
  const auto all = inv.rows();
  EXPECT_EQ(all.back().Content, (ws_ / "skills/broken").string()) << "a malformed entry shows its path";
  EXPECT_FALSE(all.back().Matched);

  // The two-line description of "deploy" is folded into one line, and each directory is printed
  // with a closing slash.
  EXPECT_EQ(inv.listing(),
            prompt::SkillsListing({.Lines = {"deploy (host, " + (host_ / "deploy").string() + "/): ship it to prod",
                                             "review (host, " + (host_ / "review").string() + "/): host review",
                                             "bench (repo, " + (ws_ / "skills/bench").string() + "/): run benchmarks"}}));
  const std::string log = sink_->Text();
  EXPECT_THAT(log, HasSubstr("skill inventory: skipped, reserved name"));
  EXPECT_THAT(log, HasSubstr("skill inventory: skipped, shadowed by the host skill"));
  EXPECT_THAT(log, HasSubstr("host_dir="));
  EXPECT_THAT(log, HasSubstr("skill inventory: skipped, malformed: "));
}

TEST_F(SkillsTest, ReservedNamesAreTheProgramsOwn) {
  const auto& tools = reservedToolNames();
  for (const char* t : {"shell", "read_file", "think", "subagent", "ask_parent", "keep_watching", "websearch",
                        "webfetch"}) {
    EXPECT_TRUE(tools.contains(t)) << t;
  }
  // "job" is reserved as a verb and not as a tool, which fits the reason given for the skill of
  // that name in the test above.
  EXPECT_FALSE(tools.contains("job"));
  // An exact count, so adding or removing a reserved verb fails here until the number is changed
  // too.
  EXPECT_EQ(reservedVerbNames().size(), 19u);
  EXPECT_TRUE(reservedVerbNames().contains("onboard-tool-host-to-forge-from-project"));
}

// Paths are judged after they are normalised: "skills/../.." ends above the workspace and is
// refused, while "a/../skills" comes to "skills" and is used. A refused path reaches the scanner
// as an empty string, so the scan still runs and finds the host's skills.
TEST_F(SkillsTest, ASkillsDirOutsideTheWorkspaceIsIgnoredButHostSkillsStillCome) {
  WriteSkill(host_, "deploy", "ship it");
  struct Case {
    const char* configured;
    const char* asked;
    bool warned;
  };
  const Case cases[] = {
      {"../shared/skills", "", true}, {"/etc/skills", "", true},       {"skills/../..", "", true},
      {"./skills//", "skills", false}, {"a/../skills", "skills", false}, {"", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.configured);
    // Each case adds project "svc" again, so the one from the case before has to go. Its sessions
    // are deleted first because they refer to it.
    ASSERT_TRUE(db_->Exec(ctx_, "DELETE FROM sessions"));
    ASSERT_TRUE(db_->Exec(ctx_, "DELETE FROM projects WHERE name = 'svc'"));
    // The log sink keeps growing across cases. Remembering its length lets each case search its
    // own lines, so a warning from an earlier path is not taken for one of this path.
    const size_t before = sink_->Lines().size();
    const db::Session sess = SessionWithSkills(c.configured);
    LocalScanner scanner;
    SkillInventory inv = svc_->scanSkills(ctx_, sess, &scanner);
    ASSERT_EQ(scanner.asked.size(), 1u);
    EXPECT_EQ(scanner.asked[0].skills_dir, c.asked);
    ASSERT_EQ(inv.offered.size(), 1u);
    EXPECT_EQ(inv.offered[0].name, "deploy");
    std::string later;
    const auto lines = sink_->Lines();
    for (size_t i = before; i < lines.size(); ++i) later += lines[i];
    EXPECT_EQ(later.find("escapes the workspace root and is ignored") != std::string::npos, c.warned) << later;
  }
}

// Tells apart two outcomes that both offer no skills. When no scan succeeded, the listing tells
// the model why; when a scan succeeded and found nothing, fail and listing are both empty and the
// prompt has no skills fragment.
TEST_F(SkillsTest, NoInventoryThisTurnSaysWhy) {
  const db::Session sess = SessionWithSkills("");
  SkillInventory none = svc_->scanSkills(ctx_, sess, nullptr);
  EXPECT_EQ(none.fail, "no tool host connected");
  EXPECT_EQ(none.listing(), prompt::SkillsUnavailable({.Reason = "no tool host connected"}));
  EXPECT_TRUE(none.rows().empty());

  FailingScanner failing;
  SkillInventory failed = svc_->scanSkills(ctx_, sess, &failing);
  EXPECT_EQ(failed.fail, "skills.scan: tool host \"build1\" is not connected");
  EXPECT_THAT(failed.listing(), HasSubstr("(skills.scan: tool host \"build1\" is not connected)"));
  EXPECT_THAT(sink_->Text(), HasSubstr("skill inventory: the scan failed"));

  // A host with nothing to offer gives no skills fragment at all.
  LocalScanner empty;
  SkillInventory nothing = svc_->scanSkills(ctx_, sess, &empty);
  EXPECT_EQ(nothing.fail, "");
  EXPECT_EQ(nothing.listing(), "");
  EXPECT_EQ(Row(Assemble(sess.ID, {}, &nothing).report, "skills"), nullptr);
}

// A turn's runner that runs nothing; the scanning kind also answers skills.scan in process.
class IdleRunner : public ToolRunner {
 public:
  bool ClientLocus() const override { return false; }
  // Present because the interface needs it. Recorder answers without tool calls, so the turns
  // below have nothing to run.
  Result<Outcome> Run(const Context&, const db::ToolCall&, const OutputFunc&) override { return Outcome{}; }
};
// One object in two roles. Send takes just a runner, so the scanning ability has to be found on
// the runner itself, and a plain IdleRunner shows what happens when it is absent.
class ScanningRunner : public IdleRunner, public LocalScanner {};

TEST_F(SkillsTest, ATurnListsWhatItsRunnerScans) {
  auto rec = std::make_shared<Recorder>();
  svc_->SetProvider("mock", rec);
  BindMain(model_.ID, "");
  WriteSkill(host_, "deploy", "ship it");
  WriteSkill(ws_ / "skills", "bench", "run benchmarks");
  const db::Session sess = SessionWithSkills("skills");

  ScanningRunner scanning;
  ASSERT_TRUE(svc_->Send(ctx_, sess.ID, "one", &scanning, nullptr, nullptr));
  IdleRunner idle;
  ASSERT_TRUE(svc_->Send(ctx_, sess.ID, "two", &idle, nullptr, nullptr));

  // The second turn used the other runner, so this count covers the first turn alone.
  ASSERT_EQ(scanning.asked.size(), 1u) << "scanned once per turn";
  EXPECT_EQ(scanning.asked[0].skills_dir, "skills");
  ASSERT_EQ(rec->requests.size(), 2u);
  // Collects the system messages of one request in order. The skills text has the highest order of
  // those present, so back() is the message to compare.
  auto systemOf = [](const llm::ChatRequest& r) {
    std::vector<std::string> out;
    for (const auto& m : r.messages) {
      if (m.role == "system") out.push_back(m.content);
    }
    return out;
  };
  EXPECT_EQ(systemOf(rec->requests[0]).back(),
            prompt::SkillsListing({.Lines = {"deploy (host, " + (host_ / "deploy").string() + "/): ship it",
                                             "bench (repo, " + (ws_ / "skills/bench").string() + "/): run benchmarks"}}));
  // The listing of the first turn is not carried over. A turn whose runner cannot scan gets the
  // reason, even though the skills are still on disk.
  EXPECT_EQ(systemOf(rec->requests[1]).back(),
            prompt::SkillsUnavailable({.Reason = "the runner cannot scan for skills"}));
}

// White space at either end is dropped and not turned into a space, so text made of nothing but
// white space gives an empty string.
TEST(OneLineTest, RunsOfWhiteSpaceBecomeOneSpace) {
  EXPECT_EQ(oneLine("  ship\tit\r\n  to   prod \n"), "ship it to prod");
  EXPECT_EQ(oneLine(""), "");
  EXPECT_EQ(oneLine(" \n\t "), "");
  EXPECT_EQ(oneLine("one"), "one");
}

}  // namespace
}  // namespace kiv::agent::testing
