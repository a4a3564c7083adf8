// A session's tool set, the reasons for what it lacks, the gates a call passes, the write levels
// and the tool report, against a real store.
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent/tools.h"
#include "agent_fixture.h"
#include "db/projects/attributes.h"
#include "db/projects/purposes.h"
#include "db/transcript/attribute_pile.h"
#include "db/transcript/elision_pins.h"
#include "toolhost/git/gitguard.h"

namespace kiv::agent {
namespace {

using ::testing::ElementsAre;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;
using testing::AgentTest;

// Checks what a session is offered and what happens when it calls a tool. toolsForSession works
// from the attribute pile passed to it together with the session's stored purpose, parent and
// allowed list, and gives a reason for each tool these tests find missing. The gates judge one
// call and use the pile last recorded in the store, so a test has to call RecordPile, or run a
// turn, before it can expect a membership refusal. For gates and guards an empty string means the
// call may go on. These texts are shared because the same words serve as reason in the set and as
// refusal at the gate.
const char* const kNoHost = "dropped by structural filter: no tool host connected";
const char* const kNoClient = "dropped by structural filter: no attached interactive client";
const char* const kRoot = "dropped by structural filter: root session asks the human, not a parent";
const char* const kNarrowed = "dropped by structural filter: narrowed by subagent's allowed list";
const char* const kNoneLevel = "dropped by structural filter: write level none";

class ToolSetTest : public AgentTest {
 protected:
  // The base class comes first, as AddPurpose writes to the store it sets up. The purpose "open"
  // allows all writes and has no tools list, so a tool missing from such a session is missing for
  // some other reason.
  void SetUp() override {
    AgentTest::SetUp();
    AddPurpose("open", "any", std::nullopt);
  }

  // For `tools`, nullopt and an empty vector are opposites: without a list the purpose restricts
  // nothing, while an empty list closes it and leaves no tool at all.
  void AddPurpose(const std::string& name, const std::string& write, std::optional<std::vector<std::string>> tools) {
    db::Purpose p;
    p.Name = name;
    p.Write = write;
    p.Tools = std::move(tools);
    auto r = db::AddPurpose(*db_, ctx_, p);
    ASSERT_TRUE(r) << r.error().message();
  }

  // Fatal assertions can't be used in a function that returns a value, so a failure is recorded
  // with EXPECT and the caller goes on with id 0.
  int64_t SessionWith(const std::string& purpose) {
    auto s = db::CreateSession(*db_, ctx_, "t", project_.ID, purpose);
    EXPECT_TRUE(s) << s.error().message();
    return s ? s->ID : 0;
  }

  // `allowed` is the stored text of a JSON array. An entry such as read_file grants a whole tool,
  // one such as job.status a single verb of it, and an empty string means that nothing is
  // narrowed.
  int64_t ChildOf(int64_t parent, const std::string& purpose, const std::string& allowed) {
    int64_t id = SessionWith(purpose);
    auto st = db::SetSessionSubagent(*db_, ctx_, id, parent, "helper", 1, "", "", "", allowed, 0);
    EXPECT_TRUE(st) << st.error().message();
    return id;
  }

  static std::vector<db::Attribute> Pile(std::initializer_list<const char*> names) {
    std::vector<db::Attribute> out;
    for (const char* n : names) out.push_back({n, std::string(db::SourceCaller)});
    return out;
  }

  // Puts the pile where the gates and the tool chapter look for it. A pile given to
  // toolsForSession is not recorded by the tests, so one that needs both has to pass it twice.
  void RecordPile(int64_t session, const std::vector<db::Attribute>& pile) {
    auto st = db::RecordTurnAttributes(*db_, ctx_, session, 1, 0, pile);
    ASSERT_TRUE(st) << st.error().message();
  }

  // Keeps the order of the set, so ElementsAre on the result also checks the order in which tools
  // are offered.
  static std::vector<std::string> Names(const SessionToolSet& set) {
    std::vector<std::string> out;
    for (const auto& t : set.tools) out.push_back(t.Name);
    return out;
  }

  // The pointer is dereferenced unchecked, so the name must be that of a registered tool.
  const Tool& T(const std::string& name) { return *svc_->tool(name); }
};

TEST_F(ToolSetTest, RootSessionWithoutClientOrHostHasOnlyServerTools) {
  const int64_t sid = SessionWith("open");
  // The empty pile says neither that a host is up nor that a client is attached, so what is left
  // are the tools the server runs itself.
  const auto set = toolsForSession(*svc_, ctx_, sid, {});
  EXPECT_FALSE(set.read_error);
  for (const auto& t : set.tools) EXPECT_EQ(t.Locus, kLocusServer) << t.Name;
  EXPECT_THAT(Names(set), ElementsAre("job", "manual", "project-config", "subagent", "think", "todo", "tool_output"));
  for (const char* host : {"shell", "read_file", "git", "forge", "project-command"}) {
    EXPECT_EQ(set.reasons.at(host), kNoHost) << host;
  }
  // The reasons are read with at(), which throws for a missing key. A tool that is dropped without
  // a reason therefore fails the test too.
  EXPECT_EQ(set.reasons.at("question"), kNoClient);
  EXPECT_EQ(set.reasons.at("ask_parent"), kRoot);
  EXPECT_EQ(set.reasons.at("websearch"), "dropped by structural filter: web tools not configured");
  // Reasons come in two forms. The structural filter drops a tool for what the session is or
  // lacks, while a selector names the attribute it requires and did not find in the pile.
  EXPECT_EQ(set.reasons.at("configure-project"),
            "not in this session's set: selector `requires [purpose:setup]` unmet (no `purpose:setup` in the pile)");
  EXPECT_EQ(set.reasons.at("look_at"),
            "not in this session's set: selector `requires [vision:available]` unmet (no `vision:available` in the "
            "pile)");
}

TEST_F(ToolSetTest, QuestionNeedsAnAttachedClientOnATurnItDidNotDrive) {
  const int64_t sid = SessionWith("open");
  EXPECT_TRUE(toolsForSession(*svc_, ctx_, sid, Pile({"client:attached", "host:up"})).has("question"));
  // The one difference from the pile above is turn:driven. It takes away `question` although a
  // client is attached, and leaves host tools such as shell alone.
  const auto driven = toolsForSession(*svc_, ctx_, sid, Pile({"client:attached", "host:up", "turn:driven"}));
  EXPECT_FALSE(driven.has("question"));
  EXPECT_EQ(driven.reasons.at("question"), kNoClient);
  EXPECT_TRUE(driven.has("shell"));
  // The session's purpose is still "open"; the attribute in the pile is what satisfies the
  // selector.
  EXPECT_TRUE(toolsForSession(*svc_, ctx_, sid, Pile({"purpose:setup", "host:up"})).has("configure-project"));
}

TEST_F(ToolSetTest, ChildSessionsAreNarrowedAndEndWithTheWayToTheirParent) {
  const int64_t parent = SessionWith("open");
  const int64_t child = ChildOf(parent, "open", R"(["job.status","read_file"])");
  const auto set = toolsForSession(*svc_, ctx_, child, Pile({"host:up", "client:attached"}));
  // ask_parent and tool_output are offered although the allowed list does not name them. They come
  // last, outside the alphabetical order of the rest, with which tool_output would otherwise agree
  // only by chance.
  EXPECT_THAT(Names(set), ElementsAre("job", "read_file", "ask_parent", "tool_output"));
  EXPECT_EQ(set.reasons.at("shell"), kNarrowed);
  EXPECT_EQ(set.reasons.at("question"),
            "dropped by structural filter: subagent (no interactive client answers question; ask_parent replaces it)");

  // A call of a narrowed verb tool runs only with a granted verb.
  EXPECT_EQ(subagentVerbRefusal(*svc_, ctx_, child, R"({"verb":"status"})", T("job")), "");
  // The tool is in the set because one of its verbs is granted, so its presence alone doesn't
  // settle a call. A call without a verb, as in the next check, is refused in the same way.
  EXPECT_EQ(subagentVerbRefusal(*svc_, ctx_, child, R"({"verb":"start"})", T("job")),
            "not in this session's set: narrowed by subagent's allowed list — the list grants verbs status of job, "
            "not this call's verb");
  EXPECT_THAT(subagentVerbRefusal(*svc_, ctx_, child, "{}", T("job")), HasSubstr("grants verbs status of job"));
  EXPECT_EQ(subagentVerbRefusal(*svc_, ctx_, child, "{}", T("shell")),
            "not in this session's set: narrowed by subagent's allowed list");
  // The child's own pair passes without being listed, and read_file passes without a verb because
  // it was granted as a whole.
  EXPECT_EQ(subagentVerbRefusal(*svc_, ctx_, child, "{}", T("ask_parent")), "");
  EXPECT_EQ(subagentVerbRefusal(*svc_, ctx_, child, "{}", T("read_file")), "");
  EXPECT_EQ(subagentVerbRefusal(*svc_, ctx_, parent, "{}", T("shell")), "") << "a root session is never narrowed";

  // An empty allowed list narrows nothing; the pair still closes the list.
  const int64_t free_child = ChildOf(parent, "open", "");
  const auto all = toolsForSession(*svc_, ctx_, free_child, Pile({"host:up"}));
  // Guards the index below: size() is unsigned, so size() - 2 on a shorter list would wrap around
  // to a huge number.
  ASSERT_GE(all.tools.size(), 2u);
  EXPECT_EQ(all.tools[all.tools.size() - 2].Name, "ask_parent");
  EXPECT_EQ(all.tools.back().Name, "tool_output");
  EXPECT_TRUE(all.has("shell"));
  EXPECT_FALSE(all.has("question"));
}

TEST_F(ToolSetTest, AClosedPurposeWithNoToolsLeavesNothing) {
  AddPurpose("shut", "any", std::vector<std::string>{});
  const int64_t root = SessionWith("shut");
  // Host and client are both present here, so the empty set can come from nothing but the purpose.
  const auto set = toolsForSession(*svc_, ctx_, root, Pile({"host:up", "client:attached"}));
  EXPECT_THAT(set.tools, IsEmpty());
  EXPECT_EQ(set.reasons.at("shell"),
            "dropped by structural filter: purpose \"shut\" is closed, and shell is not in its tools list");
  const int64_t child = ChildOf(root, "shut", "");
  const auto child_set = toolsForSession(*svc_, ctx_, child, Pile({"host:up"}));
  EXPECT_THAT(child_set.tools, IsEmpty()) << "a closed purpose drops even the child's pair";
  EXPECT_THAT(child_set.reasons.at("ask_parent"), HasSubstr("purpose \"shut\" is closed"));
}

TEST_F(ToolSetTest, WriteLevelNoneKeepsReadOnlyToolsAndTheVerbTools) {
  AddPurpose("look", "none", std::nullopt);
  const int64_t sid = SessionWith("look");
  const auto set = toolsForSession(*svc_, ctx_, sid, Pile({"host:up", "client:attached"}));
  for (const char* kept : {"forge", "todo", "job", "read_file", "git", "grep", "question", "think"}) {
    EXPECT_TRUE(set.has(kept)) << kept;
  }
  for (const char* dropped : {"edit", "shell", "write_file", "delete_file", "project-command"}) {
    EXPECT_EQ(set.reasons.at(dropped), kNoneLevel) << dropped;
  }
}

TEST_F(ToolSetTest, ToolReportAndChapter) {
  const int64_t sid = SessionWith("open");
  const auto rows = ToolReport(*svc_, ctx_, sid, Pile({"host:up"}));
  // The report has a row for each tool, present or absent, so this count changes when a tool is
  // added or removed. The strict comparison below checks the sorting and also rules out duplicate
  // names.
  ASSERT_EQ(rows.size(), 28u);
  for (size_t i = 1; i < rows.size(); ++i) EXPECT_LT(rows[i - 1].Name, rows[i].Name);
  for (const auto& r : rows) {
    // A reason and presence exclude each other: a present tool has an empty reason and no "reason"
    // key in its JSON, an absent one has both.
    EXPECT_EQ(r.Reason.empty(), r.Present) << r.Name;
    auto j = r.ToJSON();
    EXPECT_EQ(j.contains("reason"), !r.Present);
  }

  // Nothing is recorded for this session yet. The chapter says so and still lists a set, the same
  // seven tools that an empty pile gives.
  auto chapter = toolSetChapter(*svc_, ctx_, sid);
  ASSERT_TRUE(chapter) << chapter.error().message();
  EXPECT_THAT(*chapter, StartsWith("# Your tool set\n\nGenerated for this session"));
  EXPECT_THAT(*chapter, HasSubstr("\n\nNo attribute pile is recorded for this session"));
  EXPECT_THAT(*chapter, HasSubstr("\n\nIn your set: job, manual, project-config, subagent, think, todo, tool_output\n\n"));
  EXPECT_THAT(*chapter, HasSubstr("Absent, with the reason each was dropped:\n"));
  EXPECT_THAT(*chapter, HasSubstr(std::string("- `read_file` — ") + kNoHost + "\n"));
  EXPECT_THAT(*chapter, HasSubstr(std::string("- `question` — ") + kNoClient + "\n"));
  EXPECT_THAT(*chapter, EndsWith("\n"));

  // With both attributes recorded the note disappears. Finding "question, read_file" side by side
  // shows that the client tool and the host tool have both moved into the list.
  RecordPile(sid, Pile({"host:up", "client:attached"}));
  chapter = toolSetChapter(*svc_, ctx_, sid);
  ASSERT_TRUE(chapter);
  EXPECT_THAT(*chapter, ::testing::Not(HasSubstr("No attribute pile")));
  EXPECT_THAT(*chapter, HasSubstr("question, read_file"));
}

// ---- gates ----

TEST_F(ToolSetTest, MembershipFollowsTheLatestRecordedPile) {
  const int64_t sid = SessionWith("open");
  EXPECT_EQ(membershipRefusal(*svc_, ctx_, sid, "{}", T("read_file")), "") << "no pile recorded: pass";
  // Recording a pile is what switches the membership gate on. This one has no host:up, so
  // read_file, which passed a moment ago, is now refused, while a server tool such as think still
  // passes.
  RecordPile(sid, Pile({"client:attached"}));
  EXPECT_EQ(membershipRefusal(*svc_, ctx_, sid, "{}", T("read_file")), kNoHost);
  EXPECT_EQ(membershipRefusal(*svc_, ctx_, sid, "{}", T("think")), "");
  auto g = sessionToolGates(*svc_, ctx_, sid, R"({"path":"a"})", T("read_file"));
  EXPECT_TRUE(g.refused);
  EXPECT_EQ(g.refusal, kNoHost);
  // A refused result carries no session, and one that passes carries the session that was loaded,
  // so callers must look at `refused` before using it.
  EXPECT_FALSE(g.session);
  // Client tools pass the membership gate: the client that is asked decides.
  g = sessionToolGates(*svc_, ctx_, sid, R"({"prompt":"?"})", T("question"));
  EXPECT_FALSE(g.refused);
  ASSERT_TRUE(g.session);
  EXPECT_EQ(g.session->ID, sid);
}

TEST_F(ToolSetTest, ReadOnlyGateComesFirstAtLevelNone) {
  AddPurpose("look", "none", std::nullopt);
  const int64_t sid = SessionWith("look");
  RecordPile(sid, Pile({"host:up", "client:attached"}));
  // `edit` would fail twice at this level: it isn't read-only, and it is missing from the set. The
  // two gates use different texts, so the text shows which one ran first.
  auto g = sessionToolGates(*svc_, ctx_, sid, R"({"path":"a","old":"x","new":"y"})", T("edit"));
  EXPECT_TRUE(g.refused);
  EXPECT_EQ(g.refusal, "tool \"edit\" is not read-only and is unavailable in this read-only session")
      << "the read-only text, not the tool set's reason";
  g = sessionToolGates(*svc_, ctx_, sid, R"({"path":"a"})", T("read_file"));
  EXPECT_FALSE(g.refused) << g.refusal;
  ASSERT_TRUE(g.session);
  EXPECT_EQ(g.session->Purpose, "look");
}

TEST(ReadOnlyGateTest, VerbToolsAreJudgedPerVerb) {
  // The tools are built by hand with just a name and the read-only flag, as the message function
  // needs no store. The first three are recognised by name and judged by verb; shell and grep are
  // judged by the flag.
  Tool forge, todo, job, shell, grep;
  forge.Name = "forge";
  todo.Name = "todo";
  job.Name = "job";
  shell.Name = "shell";
  grep.Name = "grep";
  grep.ReadOnly = true;
  const std::string todo_tail = ", which may use create, list, next, read; edit is refused, so a correction is a corrected list";
  struct Case {
    const Tool* tool;
    const char* args;
    std::string want;
  };
  const std::vector<Case> cases = {
      {&forge, R"({"verb":"comment-issue"})", ""},
      {&forge, R"({"verb":"get-pull-diff"})", ""},
      {&forge, R"({"verb":"create-pull"})",
       "forge verb \"create-pull\" is not read-only and is not one of the comment verbs, and is unavailable in this "
       "read-only session"},
      {&forge, R"({"id":3})",
       "forge verb \"(missing)\" is not read-only and is not one of the comment verbs, and is unavailable in this "
       "read-only session"},
      {&forge, R"({"verb":" get-issue"})",
       "forge verb \"get-issue\" is not read-only and is not one of the comment verbs, and is unavailable in this "
       "read-only session"},
      {&todo, R"({"verb":"read"})", ""},
      {&todo, R"({"verb":"edit"})", "todo verb \"edit\" is not available in this read-only session" + todo_tail},
      {&todo, R"({"verb":" read "})", "todo verb \"read\" is not available in this read-only session" + todo_tail},
      {&job, R"({"verb":" status "})", ""},
      {&job, R"({"verb":"kill"})", ""},
      {&job, R"({"verb":"start"})",
       "job verb \"start\" is not read-only: the job verbs that change only server state are extend, grep, kill, "
       "output, ps, status, wait; start runs a program, input writes into one and signal delivers a signal, so "
       "\"start\" is unavailable in this read-only session"},
      {&shell, R"({"cmd":"ls"})", "tool \"shell\" is not read-only and is unavailable in this read-only session"},
      {&grep, R"({"pattern":"x"})", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(readOnlyGateMessage(c.args, *c.tool), c.want) << c.tool->Name << c.args;
}

TEST_F(ToolSetTest, GatesFailClosedOnStoreErrorsButNotOnAbsence) {
  AddPurpose("look", "none", std::nullopt);
  const int64_t sid = SessionWith("look");
  RecordPile(sid, Pile({"host:up"}));

  // A purpose row that cannot be read refuses instead of opening up.
  ASSERT_TRUE(db_->Exec(ctx_, "UPDATE purposes SET tools = 'not json' WHERE name = 'look'"));
  auto g = sessionToolGates(*svc_, ctx_, sid, R"({"path":"a"})", T("read_file"));
  EXPECT_TRUE(g.refused);
  EXPECT_THAT(g.refusal, HasSubstr("decode tools"));
  // The same broken row, seen by the function that builds the offer: it sets read_error and
  // carries on. Code that uses the set must not take it as permission to run a call.
  auto set = toolsForSession(*svc_, ctx_, sid, Pile({"host:up"}));
  ASSERT_TRUE(set.read_error);
  EXPECT_TRUE(set.has("write_file")) << "the offered set degrades as for no purpose; the gate is what refuses";

  // An attribute pile that does not decode refuses too.
  const int64_t other = SessionWith("open");
  ASSERT_TRUE(db_->Exec(ctx_,
                        "INSERT INTO session_attributes (session_id, turn_no, message_id, attributes, created_at) "
                        "VALUES (?, 1, 0, 'not json', 0)",
                        other));
  // think needs no host and changes nothing, and the call is refused all the same, because
  // membership can't be decided without a readable pile.
  g = sessionToolGates(*svc_, ctx_, other, "{}", T("think"));
  EXPECT_TRUE(g.refused);
  EXPECT_THAT(g.refusal, HasSubstr("decode attributes"));

  // A store that cannot answer at all refuses every call.
  auto [dead, cancel] = Context::WithCancel(ctx_);
  // Cancelling before the call makes the store reads fail on a context that is already done, which
  // stands in for a store that gives no answer.
  cancel();
  g = sessionToolGates(*svc_, dead, sid, "{}", T("think"));
  EXPECT_TRUE(g.refused);
  EXPECT_THAT(g.refusal, HasSubstr("context canceled"));

  // A purpose that does not exist is no purpose: no gate.
  const int64_t ghost = SessionWith("open");
  // The session is created with a real purpose and then pointed at a name without a row. A missing
  // row is a valid answer and not a failed read, so it opens the gate where the broken row above
  // closed it.
  ASSERT_TRUE(db_->Exec(ctx_, "UPDATE sessions SET purpose = 'ghost' WHERE id = ?", ghost));
  g = sessionToolGates(*svc_, ctx_, ghost, R"({"cmd":"ls"})", T("shell"));
  EXPECT_FALSE(g.refused) << g.refusal;
  auto level = writeLevelFor(*svc_, ctx_, ghost);
  ASSERT_TRUE(level);
  EXPECT_EQ(*level, "");
  // A session id without a row behaves like a missing purpose: the result succeeds with an empty
  // level, which restricts nothing.
  level = writeLevelFor(*svc_, ctx_, 999999);
  ASSERT_TRUE(level);
  EXPECT_EQ(*level, "");
}

// A tool host that is up but must never be reached by a refused call.
class CountingHost : public ToolRunner {
 public:
  bool ClientLocus() const override { return false; }
  Result<Outcome> Run(const Context&, const db::ToolCall&, const OutputFunc&) override {
    // Counted before the failure is returned, so a call that gets this far shows up in `runs`
    // whatever the caller does with the error.
    ++runs;
    return Fail(Errorf("the host was reached"));
  }
  int runs = 0;
};

TEST_F(ToolSetTest, ATurnOffersItsSetAndItsCallsMeetTheGates) {
  BindMain(model_.ID, "low");
  AddPurpose("look", "none", std::nullopt);
  const int64_t sid = SessionWith("look");
  CountingHost host;
  // The TOOL: form makes the mock model issue exactly this call, so the refusal is tested through
  // a whole turn and not by calling the gate. The host is connected, so its absence can't be the
  // reason for the refusal.
  auto r = svc_->Send(ctx_, sid, R"(TOOL:write_file:{"path":"a","content":"b"})", &host, nullptr, nullptr);
  ASSERT_TRUE(r) << r.error().message();
  const auto msgs = Messages(sid);
  std::vector<std::string> answers;
  for (const auto& m : msgs) {
    if (m.Role == "tool") answers.push_back(m.Content);
  }
  EXPECT_THAT(answers,
              ElementsAre("ERROR: tool \"write_file\" is not read-only and is unavailable in this read-only session"));
  EXPECT_EQ(host.runs, 0);
  // Starts at -1 so that a count that was never read can't pass for the expected 0.
  int64_t rows = -1;
  ASSERT_TRUE(db_->QueryRow(ctx_, "SELECT COUNT(*) FROM tool_calls WHERE session_id = ?", sid).Scan({&rows}));
  EXPECT_EQ(rows, 0) << "a gate refusal leaves no row";

  // A call is mended before it is judged, and the mend is told behind the refusal's prefix.
  r = svc_->Send(ctx_, sid, R"(TOOL:todo:{"op":"rename","list":"a","title":"b"})", &host, nullptr, nullptr);
  ASSERT_TRUE(r) << r.error().message();
  auto todo = db::ToolMessageForCall(*db_, ctx_, sid, "mock-call-2");
  // Two things are checked: that the read succeeded, and that it found a message for the second
  // call. The line below dereferences both.
  ASSERT_TRUE(todo && *todo);
  EXPECT_EQ((*todo)->Content,
            "ERROR: NOTE: todo: no verb was sent; op is the edit verb's key, so the call runs as verb edit\n"
            "todo verb \"edit\" is not available in this read-only session, which may use create, list, next, read; "
            "edit is refused, so a correction is a corrected list");

  // The turn recorded its pile (host up, no client), which the membership gate now reads.
  EXPECT_EQ(membershipRefusal(*svc_, ctx_, sid, "{}", T("read_file")), "");
  EXPECT_EQ(membershipRefusal(*svc_, ctx_, sid, "{}", T("question")), kNoClient);
  // The host was up during the turn, so the reason for shell is the write level and not a missing
  // host.
  EXPECT_EQ(membershipRefusal(*svc_, ctx_, sid, "{}", T("shell")), kNoneLevel);
}

// ---- write levels ----

class WriteLevelTest : public ToolSetTest {
 protected:
  // ToolSetTest::SetUp has to run first, as it creates the service, the store and the purpose
  // "open". One purpose is added for each guarded level.
  void SetUp() override {
    ToolSetTest::SetUp();
    AddPurpose("ro", "none", std::nullopt);
    AddPurpose("nc", "no-commit", std::nullopt);
    AddPurpose("br", "branch", std::nullopt);
    // Replaces the question to the tool host. It reads the members at each call, so a test can
    // switch branch or silence the host between two guards. The counter goes up before the failure
    // check, so failed requests count too.
    svc_->WorkspaceStatus = [this](const Context&, ToolRunner*, const db::WorkspaceSnapshot&, const std::string&,
                                   const std::string&, const std::string&,
                                   const std::string&) -> Result<WorkspaceStatus> {
      ++status_calls_;
      if (!host_answers_) return Fail(Errorf("tool host is gone"));
      WorkspaceStatus st;
      st.exists = true;
      st.branch = branch_;
      st.default_branch = "main";
      return st;
    };
  }

  // Makes a new session for each call, so nothing carries over between checks. An empty result
  // normally means the call is allowed; when the session can't be loaded it is empty as well, but
  // by then the EXPECT has failed the test.
  std::string Guard(const std::string& purpose, const std::string& tool, const std::string& args) {
    auto sess = db::GetSession(*db_, ctx_, SessionWith(purpose));
    EXPECT_TRUE(sess) << sess.error().message();
    if (!sess) return "";
    return writeLevelCallGuard(*svc_, ctx_, *sess, tool, args);
  }

  std::string branch_ = "main";
  bool host_answers_ = true;
  int status_calls_ = 0;
};

TEST_F(WriteLevelTest, GitAtNoneAndNoCommit) {
  EXPECT_EQ(Guard("ro", "git", R"({"args":["status"]})"), "");
  EXPECT_THAT(Guard("ro", "git", R"({"args":["commit","-m","x"]})"), HasSubstr("commit"));
  EXPECT_EQ(Guard("nc", "git", R"({"args":["log"]})"), "");
  EXPECT_THAT(Guard("nc", "git", R"({"args":["commit","-m","x"]})"), HasSubstr("never commit"));
  // A command line sent as bare text is judged as the host will run it.
  EXPECT_THAT(Guard("nc", "git", R"({"args": commit -m x})"), HasSubstr("never commit"));
  // no-commit restricts git and not the files: the same session that may not commit can write to
  // its workspace.
  EXPECT_EQ(Guard("nc", "write_file", R"({"path":"a","content":"b"})"), "");
  EXPECT_EQ(Guard("open", "git", R"({"args":["push","--force"]})"), "");
  EXPECT_EQ(status_calls_, 0) << "only level branch asks the tool host";
}

TEST_F(WriteLevelTest, BranchLevelAsksTheWorkspacesBranch) {
  const std::string on_default = Guard("br", "write_file", R"({"path":"a","content":"b"})");
  EXPECT_EQ(on_default,
            "`write_file` is refused: this is a `br` session (write level `branch`) — its HEAD is the default branch "
            "`main`. Create a branch first: `git switch -c <name>`");
  EXPECT_THAT(Guard("br", "git", R"({"args":["commit","-m","x"]})"), HasSubstr("HEAD is the default branch"));
  // shell is not guarded at this level and causes no status request. The count below is therefore
  // 2, for write_file and commit, although three calls were made.
  EXPECT_EQ(Guard("br", "shell", R"({"cmd":"ls"})"), "");
  EXPECT_EQ(status_calls_, 2) << "one status request per guarded call";

  branch_ = "feature";
  EXPECT_EQ(Guard("br", "edit", R"({"path":"a","old":"x","new":"y"})"), "");
  EXPECT_EQ(Guard("br", "git", R"({"args":["commit","-m","x"]})"), "");
  // HEAD is on a feature branch now, so the target of the push is what gets refused. Checking HEAD
  // alone would let this one through.
  EXPECT_THAT(Guard("br", "git", R"({"args":["push","origin","main"]})"), HasSubstr("never the default branch"));

  // When the branch can't be read, calls that write are refused, because nothing shows that HEAD
  // is off the default branch. A git command that just reads still passes.
  host_answers_ = false;
  EXPECT_EQ(Guard("br", "delete_file", R"({"path":"a"})"),
            "`delete_file` is refused: this is a `br` session (write level `branch`) — the workspace's branch could "
            "not be read, so the write cannot be verified");
  EXPECT_THAT(Guard("br", "git", R"({"args":["commit","-m","x"]})"), HasSubstr("could not be read"));
  EXPECT_EQ(Guard("br", "git", R"({"args":["status"]})"), "");
}

TEST(WriteRuleTest, OnlyGuardedLevelsHaveARule) {
  const std::string none = writeRule("none");
  EXPECT_THAT(none, StartsWith("Write level \"none\""));
  EXPECT_THAT(none, HasSubstr("(comment-issue, comment-pull)"));
  EXPECT_THAT(none, HasSubstr("(current-user, discover, get-issue, get-issue-timeline, get-pull,"));
  EXPECT_THAT(none, HasSubstr("the verbs create, list, next, read,"));
  EXPECT_THAT(none, HasSubstr("(extend, grep, kill, output, ps, status, wait)"));
  // The expected list is taken from the git guard itself, so the rule shown to the model and the
  // commands the guard accepts can't drift apart unnoticed.
  EXPECT_THAT(none, HasSubstr(toolhost::GitReadSubcommandList()));
  EXPECT_THAT(writeRule("no-commit"), StartsWith("Write level \"no-commit\""));
  EXPECT_THAT(writeRule("branch"), StartsWith("Write level \"branch\""));
  // Level names are matched exactly. An unknown name or one in another case gives no rule, the
  // same as "any" and the empty level.
  for (const char* open : {"any", "", "ANY", "bogus"}) EXPECT_EQ(writeRule(open), "") << open;
}

TEST(WorktreeDirectiveTest, ReplacesGitsRefusalOfAHeldBranch) {
  const std::string out =
      "Preparing worktree\nfatal: 'fix-1' is already used by worktree at '/repo/.kiv/wt/s7'\n";
  // The refusal stands on the second line of git's output, after its progress text, so each line
  // has to be looked at. Branch and path are taken from between the quotes: fix-1 and
  // /repo/.kiv/wt/s7.
  const std::string d = gitWorktreeRefusalDirective(out);
  EXPECT_THAT(d, StartsWith("Git refused: branch `fix-1` is already used by the worktree at '/repo/.kiv/wt/s7'"));
  EXPECT_THAT(d, HasSubstr("--no-track origin/fix-1"));
  // The older git's words for the same refusal.
  EXPECT_THAT(gitWorktreeRefusalDirective("fatal: 'main' is already checked out at '/repo'\n"),
              StartsWith("Git refused: branch `main` is already used by the worktree at '/repo'"));
  EXPECT_EQ(gitWorktreeRefusalDirective("error: fatal: 'x' is already used by worktree at '/p'"), "")
      << "only at the start of a line";
  // Other fatal errors give an empty string, so the directive is limited to the one refusal it can
  // explain.
  EXPECT_EQ(gitWorktreeRefusalDirective("fatal: not a git repository"), "");
}

}  // namespace
}  // namespace kiv::agent
