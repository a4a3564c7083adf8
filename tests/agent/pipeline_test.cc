// One tool call from the model's reply to its stored answer, against a real store and host tools
// run in process by the real executor in a temp directory: what each outcome leaves in the
// tool-call log and the transcript, what the tool message holds, and the refetch pins.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "agent/local_runner.h"
#include "agent/subagents.h"
#include "agent/tool_pipeline.h"
#include "agent/tools.h"
#include "agent_fixture.h"
#include "base/format.h"
#include "base/process.h"
#include "db/config/providers.h"
#include "db/config/server_identity.h"
#include "db/projects/project_edits.h"
#include "db/projects/purposes.h"
#include "db/transcript/attribute_pile.h"
#include "db/transcript/digests.h"
#include "db/transcript/elision_pins.h"
#include "db/transcript/seed.h"
#include "db/transcript/session_workspace.h"
#include "base/json.h"
#include "toolhost/core/toolhost.h"

namespace kiv::agent {
namespace {

using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing::AgentTest;

// A runner that streams some output and then fails, as a host that drops the connection does.
class DroppingRunner : public ToolRunner {
 public:
  bool ClientLocus() const override { return false; }
  // Both lines go through out before the error comes back, so the pipeline ends up with streamed
  // text and a failure together. The cases that use this runner expect the error text, then
  // "partial output:", then both lines in the order they were streamed.
  Result<Outcome> Run(const Context&, const db::ToolCall&, const OutputFunc& out) override {
    out("stdout", "line one\n");
    out("stdout", "line two\n");
    return Fail(Error("tool host disconnected mid-call"));
  }
};

// The helpers share state: Call names each call, records its id in last_call_ and appends its
// events to events_, so a test reads the stored reply with Answer(sid, last_call_) right after the
// call. Sessions come from SessionWith, which takes the name of a purpose. The fixtures further
// down derive from this one and inherit the same purposes.
class PipelineTest : public AgentTest {
 protected:
  // The base SetUp has to come first, because db_, ctx_ and model_ are used right after it. The
  // three purposes added here differ in their write level, and tests pick a level by passing one
  // of these names to SessionWith; "code" and "setup" are used as well but are not added here.
  void SetUp() override {
    AgentTest::SetUp();
    BindMain(model_.ID, "low");
    AddPurpose("open", "any");
    AddPurpose("ro", "none");
    AddPurpose("nc", "no-commit");
  }

  // Tools is left unset, unlike the purpose "nc-git" in the last test, which lists its tools and
  // so has no shell. A failed ASSERT returns from this helper alone, not from SetUp.
  void AddPurpose(const std::string& name, const std::string& write) {
    db::Purpose p;
    p.Name = name;
    p.Write = write;
    auto r = db::AddPurpose(*db_, ctx_, p);
    ASSERT_TRUE(r) << r.error().message();
  }

  // A session of the purpose whose recorded pile has a tool host up.
  int64_t SessionWith(const std::string& purpose) {
    // The function returns a value, and gtest's ASSERT macros need a void function, so a failure
    // is recorded with EXPECT and the session id 0 is returned. An empty purpose name is passed on
    // as it is; the case "no purpose, no write-level guard" depends on that.
    auto s = db::CreateSession(*db_, ctx_, "t", project_.ID, purpose);
    EXPECT_TRUE(s) << s.error().message();
    if (!s) return 0;
    std::vector<db::Attribute> pile{{"host:up", std::string(db::SourceCaller)}};
    auto st = db::RecordTurnAttributes(*db_, ctx_, s->ID, 1, 0, pile);
    EXPECT_TRUE(st) << st.error().message();
    return s->ID;
  }

  // The name is taken relative to tmp_, which is also the directory most tests give their
  // LocalRunner, so a tool call can name the file without a path. The temporary stream is closed
  // at the end of its statement, so the content is on disk before the path is returned. Binary
  // mode keeps the byte counts exact.
  std::string WriteFile(const std::string& name, const std::string& content) {
    std::string path = tmp_.Join(name);
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }

  // Runs one call the way a turn does: an assistant message that asks for it, then the pipeline.
  Result<std::string> Call(int64_t sid, const std::string& tool, const std::string& args, ToolRunner* runner,
                           const std::string& call_id = "") {
    llm::ToolCall call;
    // Without a call_id the counter supplies one: "c1" for the first call of a test, "c2" for the
    // next. Ids have to differ within a session, because Answer finds the tool message by session
    // and call id.
    call.id = call_id.empty() ? "c" + std::to_string(++calls_) : call_id;
    call.type = "function";
    call.function.name = tool;
    call.function.arguments = args;
    db::NewMessage m;
    m.SessionID = sid;
    m.Role = "assistant";
    m.ModelID = model_.ID;
    // The assistant message is stored with the encoded call before the pipeline runs, since
    // runOneTool takes the id of the message that asked for the call.
    m.ToolCalls = llm::EncodeToolCalls({call});
    auto msg = db::AddMessage(*db_, ctx_, m);
    if (!msg) return Fail(Wrap("add the calling message", msg.error()));
    // Set before the pipeline runs, so Answer(sid, last_call_) names this call whatever its
    // outcome. If the message could not be stored, the id of the previous call stays.
    last_call_ = call.id;
    // Events pile up over all the calls of a test. A test that counts them for a later call clears
    // events_ first.
    return runOneTool(*svc_, ctx_, sid, msg->ID, call, runner, [this](const Event& e) { events_.push_back(e); });
  }

  // Two things can be missing: the lookup itself may fail, or it may succeed and find no message.
  // Either one fails the test and gives an empty string, so the caller can go on without
  // dereferencing an empty value.
  std::string Answer(int64_t sid, const std::string& call_id) {
    auto m = db::ToolMessageForCall(*db_, ctx_, sid, call_id);
    EXPECT_TRUE(m && *m) << call_id;
    return m && *m ? (*m)->Content : "";
  }

  // The tests index this list by the order of their calls and take back() as the row of the latest
  // one. A failed lookup fails the test and gives an empty list, so code that uses back() or an
  // index asserts the size first or relies on a call that has just left a row.
  std::vector<db::ToolCall> Rows(int64_t sid) {
    auto r = db::ListToolCalls(*db_, ctx_, sid);
    EXPECT_TRUE(r);
    return r ? *r : std::vector<db::ToolCall>{};
  }

  std::vector<db::RefetchPin> Pins(int64_t sid) {
    auto p = db::RefetchPins(*db_, ctx_, sid);
    EXPECT_TRUE(p);
    return p ? *p : std::vector<db::RefetchPin>{};
  }

  // Runs a shell command in the test's directory; the test fails unless it exits 0. Its output,
  // trimmed.
  std::string Sh(const std::string& cmd) {
    // The callback ignores which stream a piece came from, so error text is gathered along with
    // normal output and shows up in the failure message. Trimming lets a test compare a commit id
    // directly, or compare with "" to ask whether a command printed nothing.
    std::string out;
    process::RunOptions opts;
    opts.on_output = [&](process::Stream, std::string_view b) { out.append(b); };
    auto r = process::Run(ctx_, {.program = "sh", .args = {"-c", cmd}, .dir = tmp_.path()}, opts);
    EXPECT_TRUE(r && r->status.Success()) << cmd << ": " << out;
    return std::string(TrimSpace(out));
  }

  int calls_ = 0;
  std::string last_call_;
  std::vector<Event> events_;
};

// Every row of the outcome table: what the log, the transcript and the turn are left with.
TEST_F(PipelineTest, EveryOutcomeLeavesItsRowMessageAndTurn) {
  // The lint command is the shell's true, which prints nothing and exits 0, so the answer "lint:
  // ok (exit 0)" has to come from the pipeline and not from the command.
  ASSERT_TRUE(db::UpdateProjectField(*db_, ctx_, "app", "lint", "true"));
  WriteFile("a", "1\n2\n3\n4\n");
  DroppingRunner dropping;
  // The rows below fill this struct by position, so a field put in the middle would shift the
  // values after it. A nullopt exit means that the row records no exit code, which is different
  // from 0. Of answer and answer_prefix the one left empty is not checked.
  struct Case {
    const char* name;
    const char* purpose;
    const char* tool;
    std::string args;
    bool no_runner = false;
    bool dropping = false;
    const char* status;  // "" = no row
    std::optional<int64_t> exit;
    std::string answer;         // exact
    std::string answer_prefix;  // or a prefix, when the text is long
    // Set for calls refused before they run, where the row's Error is the whole stored answer with
    // its "ERROR: " prefix. It stays false where a runner was missing or broke off:
    // CommandKilledAtItsLimitAnswersWithWhatItPrinted shows such a row holding the bare error,
    // with the streamed text kept apart in Output.
    bool error_is_answer = false;
  };
  const std::string not_ro = "ERROR: tool \"write_file\" is not read-only and is unavailable in this read-only session";
  // The status tells whether something ran. A command that exits 1 is "done" with exit 1, and so
  // is a server tool that answers with an error; arguments that cannot be parsed, a missing runner
  // or a dropped host give "failed" and no exit code. In the case without a purpose, exit 128 with
  // "not a git repository" shows that the commit did reach git. Refusals by the gate, the
  // write-level guard or a bad project-command name have the empty status and leave no row.
  std::vector<Case> cases = {
      {"unknown tool", "open", "nosuch", "{\"a\":1}", false, false, "failed", std::nullopt,
       "ERROR: tool \"nosuch\" is not in the registry", "", true},
      {"gate refusal", "ro", "write_file", R"({"path":"a","content":"b"})", false, false, "", std::nullopt, not_ro, ""},
      {"gate refusal after a repair", "ro", "todo", R"({"op":"rename","list":"a","title":"b"})", false, false, "",
       std::nullopt, "", "ERROR: NOTE: todo: no verb was sent"},
      {"schema-key refusal", "open", "read_file", R"({"path":"a","bogus":1})", false, false, "failed", std::nullopt,
       "", "ERROR: read_file", true},
      {"value refusal", "open", "grep", R"({"pattern":"x","include":"src/*.go"})", false, false, "failed",
       std::nullopt, "", "ERROR: grep", true},
      {"elided argument", "open", "write_file",
       R"({"path":"a","content":"[elided: 900 bytes; full arguments: tool_output id=7]"})", false, false, "failed",
       std::nullopt,
       "ERROR: write_file: the \"content\" argument is a transcript elision marker, not a payload: \"[elided: 900 "
       "bytes; full arguments: tool_output id=7]\". The marker is how the transcript stands in for an argument the "
       "elision pass removed from an earlier call, so the call was refused rather than run with one. Send it again "
       "with the real value; tool_output(id=7, only: \"arguments\") still holds what the marker stood for.",
       "", true},
      {"elided digest inside a payload", "open", "write_file",
       R"({"path":"a","content":"abc\n[truncated: 9000 bytes total; full output: tool_output id=12]\ndef"})", false,
       false, "failed", std::nullopt, "",
       "ERROR: write_file: the \"content\" argument carries a transcript elision marker inside a larger payload: ", true},
      {"host tool failure after a repair", "open", "read_file", R"({"path":"a","start":"3"})", false, true, "failed",
       std::nullopt,
       "ERROR: NOTE: read_file: start was sent as a string and is read as the integer 3\ntool host disconnected "
       "mid-call\npartial output:\nline one\nline two\n",
       ""},
      {"no runner after a repair", "open", "read_file", R"({"path":"a","start":"3"})", true, false, "failed",
       std::nullopt, "", "ERROR: NOTE: read_file: start was sent as a string and is read as the integer 3\nno tool host"},
      {"host tool success after a repair", "open", "read_file", R"({"path":"a","start":"3"})", false, false, "done", 0,
       "", "NOTE: read_file: start was sent as a string and is read as the integer 3\n"},
      {"no purpose, no write-level guard", "", "git", R"({"args":["commit","-m","x"]})", false, false, "done", 128,
       "", "fatal: not a git repository"},
      {"write-level guard", "nc", "git", R"({"args":["commit","-m","x"]})", false, false, "", std::nullopt, "",
       "ERROR: "},
      {"server tool, arguments do not parse", "open", "todo", "{\"verb\":", false, false, "failed", std::nullopt, "",
       "ERROR: todo: arguments do not parse: ", true},
      {"server tool, other error", "open", "todo", R"({"verb":"read","list":"nope"})", false, false, "done", 1,
       "ERROR: no todo list named \"nope\"", ""},
      {"server tool, success", "open", "todo", R"({"verb":"list"})", false, false, "done", 0, "no todo lists yet", ""},
      {"server tool error after a repair", "open", "todo", R"({"op":"remove-item"})", false, false, "done", 1,
       "NOTE: todo: no verb was sent; op is the edit verb's key, so the call runs as verb edit\nERROR: todo edit "
       "remove-item: pass the item id",
       ""},
      {"host tool, success", "open", "shell", R"({"cmd":"echo hello"})", false, false, "done", 0, "hello", ""},
      {"host tool, exit 1 with output", "open", "shell", R"({"cmd":"echo oops; exit 1"})", false, false, "done", 1,
       "oops", ""},
      {"host tool, no output", "open", "shell", R"({"cmd":"true"})", false, false, "done", 0, "(no output)", ""},
      {"host tool, no runner", "open", "shell", R"({"cmd":"true"})", true, false, "failed", std::nullopt,
       "ERROR: no tool host connected; cannot execute shell", ""},
      {"host tool, runner fails after output", "open", "shell", R"({"cmd":"true"})", false, true, "failed",
       std::nullopt, "ERROR: tool host disconnected mid-call\npartial output:\nline one\nline two\n", ""},
      {"project-command", "open", "project-command", R"({"which":"lint"})", false, false, "done", 0, "", "lint: ok (exit 0)"},
      {"project-command, bad which", "open", "project-command", R"({"which":"Test"})", false, false, "", std::nullopt,
       "ERROR: project-command: which must be test, lint or build, got \"Test\"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A session of its own for each case means that Rows below can hold at most this one call. The
    // runner carries the session id, so it is made anew here too.
    const int64_t sid = SessionWith(c.purpose);
    LocalRunner local(*svc_, sid, tmp_.path());
    // no_runner wins over dropping. The cast is needed because the last two choices are pointers
    // to different classes, and the conditional operator does not look for their common base by
    // itself.
    ToolRunner* runner = c.no_runner ? nullptr : c.dropping ? static_cast<ToolRunner*>(&dropping) : &local;
    auto r = Call(sid, c.tool, c.args, runner);
    // Refusals and tool failures come back as text for the model, not as an error of the Result,
    // so this holds for all the cases. An error here would mean that the turn itself broke off.
    ASSERT_TRUE(r) << "the turn goes on: " << r.error().message();
    const std::string answer = Answer(sid, last_call_);
    EXPECT_EQ(*r, answer) << "the loop detector compares what was stored";
    if (!c.answer.empty()) { EXPECT_EQ(answer, c.answer); }
    if (!c.answer_prefix.empty()) { EXPECT_THAT(answer, StartsWith(c.answer_prefix)); }
    const auto rows = Rows(sid);
    if (std::string(c.status).empty()) {
      EXPECT_TRUE(rows.empty()) << "a gate or guard refusal leaves no row";
      continue;
    }
    // Asserted before rows[0] is read, since indexing an empty vector is undefined.
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].Status, c.status);
    EXPECT_EQ(rows[0].ExitCode, c.exit);
    if (c.error_is_answer) { EXPECT_EQ(rows[0].Error, answer); }
    // Row and answer agree here because these answers are short enough to be stored whole.
    // LargeReadIsDigestedNamingItsRow shows them parting: the row keeps the full text while the
    // transcript gets a digest. Failed rows are left out, as their Output holds what streamed and
    // not the answer.
    if (rows[0].Status == "done") { EXPECT_EQ(rows[0].Output, answer) << "the log keeps the final text"; }
  }
}

// Five calls in one session leave four rows: the unknown tool, the refused read_file, git, and
// project-command once it has a command to run. The project-command call made before that leaves
// none, so its place is missing from the indexes used below.
TEST_F(PipelineTest, RowsKeepWhatRanAndTheRefusalsTheirRecords) {
  const int64_t sid = SessionWith("open");
  LocalRunner local(*svc_, sid, tmp_.path());

  // An unknown tool keeps the arguments as sent.
  ASSERT_TRUE(Call(sid, "nosuch", "{ \"b\" : 2 }", &local));
  // A refused call keeps the rewritten arguments and its alias record, then the repair's.
  ASSERT_TRUE(Call(sid, "read_file", R"({"file_path":"a","start":"3","bogus":true})", &local));
  // Repairs come before the check for unknown keys. The call first has file_path read as path and
  // "3" turned into 3, and is then refused for "bogus"; the answer therefore opens with the note
  // on the repair and names the bad key on the line after it.
  const std::string refused = Answer(sid, last_call_);
  EXPECT_THAT(refused, StartsWith("ERROR: NOTE: read_file: start was sent as a string and is read as the integer 3\n"));
  EXPECT_THAT(refused, HasSubstr("\nread_file: unknown argument \"bogus\""));
  // git written as one command line runs, and is logged, in its repaired form.
  ASSERT_TRUE(Call(sid, "git", R"({"args": version})", &local));
  // project-command without a configured command is answered without a row.
  ASSERT_TRUE(Call(sid, "project-command", R"({"which":"test"})", &local));
  EXPECT_EQ(Answer(sid, last_call_),
            "ERROR: project \"app\" has no test command configured (project set app test <command>)");
  // The command is set between two identical calls, so the difference in outcome comes from the
  // project's configuration alone.
  ASSERT_TRUE(db::UpdateProjectField(*db_, ctx_, "app", "test", "printf tested"));
  ASSERT_TRUE(Call(sid, "project-command", R"({"which":"test"})", &local));

  const auto rows = Rows(sid);
  ASSERT_EQ(rows.size(), 4u);
  // The odd spacing is deliberate in the input: it survives only if the text is stored as it came,
  // without being parsed and encoded again.
  EXPECT_EQ(rows[0].Arguments, "{ \"b\" : 2 }");
  EXPECT_TRUE(rows[0].ArgAliases.empty());
  // This one was encoded again: the keys are in sorted order, file_path has become path, and start
  // is the number 3. The key that caused the refusal is still there.
  EXPECT_EQ(rows[1].Arguments, R"({"bogus":true,"path":"a","start":3})");
  ASSERT_EQ(rows[1].ArgAliases.size(), 2u);
  // The records follow the order of the rewriting. The first is the renamed key, whose Kind is
  // empty; the second is the change of type, marked "coerce".
  EXPECT_EQ(rows[1].ArgAliases[0].Alias, "file_path");
  EXPECT_EQ(rows[1].ArgAliases[0].Kind, "");
  EXPECT_EQ(rows[1].ArgAliases[1].Kind, "coerce");
  EXPECT_EQ(rows[2].Tool, "git");
  EXPECT_EQ(rows[2].Arguments, R"({"args":["version"]})");
  EXPECT_EQ(rows[2].Status, "done");
  // The model sent just "which"; the pipeline put "cmd" in from the project's test command before
  // the row was written.
  EXPECT_EQ(rows[3].Arguments, R"({"cmd":"printf tested","which":"test"})") << "the model's own words are not run";
  EXPECT_THAT(rows[3].Output, StartsWith("test: ok (exit 0)"));
}

TEST_F(PipelineTest, EventsAndLogLinesOfAServerToolAndANoteFromTheAlias) {
  const int64_t sid = SessionWith("open");
  ASSERT_TRUE(Call(sid, "todo", R"({"verb":"list"})", nullptr));
  ASSERT_EQ(events_.size(), 2u);
  EXPECT_EQ(events_[0].Kind, EventKind::kTool);
  EXPECT_EQ(events_[0].Tool.Phase, "started");
  EXPECT_EQ(events_[0].Tool.Args, R"({"verb":"list"})");
  EXPECT_EQ(events_[1].Tool.Phase, "done");
  EXPECT_EQ(events_[1].Tool.CallID, events_[0].Tool.CallID);
  EXPECT_EQ(events_[1].Tool.OutputSize, 17);
  EXPECT_EQ(events_[1].Tool.ExitCode, 0);

  // Cleared so that the count of two below belongs to the next call alone. The log text in sink_
  // is not cleared and keeps growing through the test.
  events_.clear();
  ASSERT_TRUE(Call(sid, "todo", "not json", nullptr));
  ASSERT_EQ(events_.size(), 2u);
  // The event carries the bare error; the "ERROR: " prefix belongs to the text stored for the
  // model.
  EXPECT_THAT(events_[1].Tool.Error, StartsWith("todo: arguments do not parse"));
  EXPECT_THAT(sink_->Text(), HasSubstr("tool call refused: arguments do not parse"));
  EXPECT_THAT(sink_->Text(), HasSubstr("received=\"not json\""));

  // read_file is a host tool, so from here on a runner is needed. Its file_path is accepted as
  // another name for path, and the log has to say so.
  LocalRunner local(*svc_, sid, tmp_.path());
  WriteFile("a.txt", "x\n");
  ASSERT_TRUE(Call(sid, "read_file", R"({"file_path":"a.txt"})", &local));
  EXPECT_THAT(sink_->Text(), HasSubstr("argument alias accepted"));
}

TEST_F(PipelineTest, AQuestionIsAskedBetweenItsPhases) {
  const int64_t sid = SessionWith("open");
  LocalRunner local(*svc_, sid, tmp_.path());
  std::vector<std::string> seen;
  // The callback copies the phases at the moment the question is put. That seen holds "asking" and
  // not yet "working" proves the order: the first event is out before the operator is asked, the
  // second comes after the answer. Comparing the events after the call alone could not show this.
  local.executor.Ask = [&](const Context&, const std::string& prompt, const std::vector<std::string>&,
                           bool) -> Result<std::string> {
    seen = Phases(events_);
    return "yes, " + prompt;
  };
  auto r = Call(sid, "question", R"({"prompt":"go?"})", &local);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_THAT(*r, HasSubstr("yes, go?"));
  EXPECT_EQ(seen, std::vector<std::string>{"asking"});
  EXPECT_EQ(Phases(events_), (std::vector<std::string>{"asking", "working"}));
}

// A runner whose calls end sooner than the tool's own limit, so a deadline can pass in a test.
class ShortLimitRunner : public ToolRunner {
 public:
  // The wrapped runner is kept by reference and has to outlive this object; in the test below it
  // is declared first, so it is destroyed last.
  ShortLimitRunner(ToolRunner& inner, std::chrono::milliseconds limit) : inner_(inner), limit_(limit) {}
  bool ClientLocus() const override { return false; }
  Result<Outcome> Run(const Context& ctx, const db::ToolCall& call, const OutputFunc& out) override {
    // The deadline lies on a context derived for the inner call. The pipeline's own context stays
    // live, so it can still store the row and the message after the command has been cut off.
    auto [short_ctx, cancel] = Context::WithTimeout(ctx, limit_);
    auto r = inner_.Run(short_ctx, call, out);
    // The cancel comes after Run has returned, because cancelling earlier would end the command
    // before its limit.
    cancel();
    return r;
  }

 private:
  ToolRunner& inner_;
  std::chrono::milliseconds limit_;
};

// A runner that streams bytes of output in pieces of a quarter MiB, as a host printing a long
// log does, and answers with a short text of its own.
class LongLogRunner : public ToolRunner {
 public:
  // The size is rounded up to whole pieces of 262144 bytes. The 24 MiB used below divide evenly
  // into 96 of them.
  explicit LongLogRunner(size_t bytes) : bytes_(bytes) {}
  bool ClientLocus() const override { return false; }
  Result<Outcome> Run(const Context&, const db::ToolCall&, const OutputFunc& out) override {
    std::string piece(size_t{256} << 10, 'x');
    for (size_t sent = 0; sent < bytes_; sent += piece.size()) {
      // The first byte changes from piece to piece, so neighbouring pieces are not identical. It
      // runs from 'a' to 'z' and starts again at piece 26.
      piece.front() = static_cast<char>('a' + (sent / piece.size()) % 26);
      out("stdout", piece);
    }
    // This text takes the place of the streamed log in the finished row, as the test below checks.
    // SplittingRunner returns an empty text instead, and then the answer is what streamed.
    return Outcome{0, "the log is in the row"};
  }

 private:
  size_t bytes_;
};

// Reads one value in KiB from the process status, where a line looks like "VmRSS:   1234 kB". The
// colon is part of the match, so a key cannot match a longer name that starts the same way; stoll
// skips the blanks and stops before the unit. The result is -1 when the file or the key is
// missing.
int64_t StatusKB(const std::string& key) {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind(key + ":", 0) == 0) return std::stoll(line.substr(key.size() + 1));
  }
  return -1;
}

// The server keeps no second copy of what a call streams, and storing a piece does not rewrite
// what came before it: a 24 MiB log streamed through the pipeline raises this process's peak
// memory by far less than the log.
TEST_F(PipelineTest, AStreamedLogIsNotHeldInMemory) {
#if defined(__SANITIZE_ADDRESS__)
  // The address sanitizer keeps freed blocks aside (its quarantine, 256 MiB), so every piece the
  // call handled would count in the peak.
  GTEST_SKIP() << "not under the address sanitizer";
#elif defined(__SANITIZE_THREAD__)
  // The thread sanitizer's shadow of every byte touched counts in the resident size, and its
  // allocator reuses freed blocks later than the system's.
  GTEST_SKIP() << "not under the thread sanitizer";
#endif
  const int64_t sid = SessionWith("open");
  constexpr size_t kLog = size_t{24} << 20;
  LongLogRunner runner(kLog);
  std::ofstream("/proc/self/clear_refs") << "5";  // the peak starts afresh at the present size
  // Taken after the peak has been reset and before the call, so the difference from VmHWM below
  // covers what the call itself added.
  const int64_t idle = StatusKB("VmRSS");
  auto r = Call(sid, "shell", R"({"cmd":"make"})", &runner);
  // Read before the rows are listed and the results are checked, so memory used by those steps
  // does not count towards the peak.
  const int64_t peak = StatusKB("VmHWM");
  ASSERT_TRUE(r) << r.error().message();
  // Catches the -1 that StatusKB gives when it finds no value, with which the subtraction below
  // would mean nothing.
  ASSERT_GT(idle, 0);
  // The log is 24576 KiB and the limit is half of that, 12288 KiB. One full copy held in memory
  // would go over it; the single piece of 256 KiB in flight is far below.
  EXPECT_LT(peak - idle, static_cast<int64_t>(kLog / 1024 / 2)) << "KiB over the resident size before the call";
  const auto rows = Rows(sid);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].Output, "the log is in the row");
}

TEST_F(PipelineTest, CommandKilledAtItsLimitAnswersWithWhatItPrinted) {
  const int64_t sid = SessionWith("open");
  LocalRunner local(*svc_, sid, tmp_.path());
  ShortLimitRunner runner(local, std::chrono::milliseconds(1500));
  // exec makes sleep take the place of the shell, so there is one process to kill and no child is
  // left holding the output open. The two echoes finish well inside the 1.5 seconds, while sleep
  // would run for 30.
  auto r = Call(sid, "shell", R"({"cmd":"echo first; echo second; exec sleep 30"})", &runner);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_THAT(*r, StartsWith("ERROR: shell: "));
  EXPECT_THAT(*r, EndsWith("\npartial output:\nfirst\nsecond\n"));
  const auto rows = Rows(sid);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].Status, "failed");
  // In the row the error and the output are separate fields; the answer to the model joins them
  // under "partial output:". The row's error also lacks the "ERROR: " prefix that the answer has.
  EXPECT_THAT(rows[0].Error, StartsWith("shell: "));
  EXPECT_EQ(rows[0].Output, "first\nsecond\n") << "a failed row keeps what streamed";
}

// A question nobody answers is a plain answer, not a failure.
TEST_F(PipelineTest, UnansweredQuestionIsAPlainAnswer) {
  const int64_t sid = SessionWith("open");
  // This test calls hostToolFailure directly instead of going through Call, because the tool's
  // real wait is ten minutes. It therefore has to look up the tool and make the message and the
  // row itself, steps that runOneTool otherwise covers.
  const Tool* q = svc_->tool("question");
  ASSERT_NE(q, nullptr);
  llm::ToolCall call;
  call.id = "q1";
  call.function.name = "question";
  call.function.arguments = R"({"prompt":"go?"})";
  db::NewMessage m;
  m.SessionID = sid;
  m.Role = "assistant";
  m.ToolCalls = llm::EncodeToolCalls({call});
  auto msg = db::AddMessage(*db_, ctx_, m);
  ASSERT_TRUE(msg);
  // The failure handler finishes an existing row, so one has to be there first, tied to the
  // message and the call id under which Answer looks for the reply.
  auto row = db::CreateToolCall(*db_, ctx_, sid, msg->ID, call.id, "question", call.function.arguments, {});
  ASSERT_TRUE(row);
  // The deadline is one nanosecond away, and the loop after it waits until the context reports
  // that it has ended. Without that wait the handler could still see a live context and treat the
  // error as an ordinary failure.
  auto [expired, cancel] = Context::WithTimeout(ctx_, std::chrono::nanoseconds(1));
  while (!expired.Done()) {
  }
  // The struct gets the addresses of call and of the tool, so both must stay alive while it is
  // used. The empty list and the empty string stand for a call that was sent without aliases and
  // without a repair note.
  CheckedCall c{&call, q, call.function.arguments, {}, ""};
  // Two contexts go in: ctx_ is live and serves for storing the result, while expired shows how
  // the call ended. The text expected below says 10m0s although this context lasted a nanosecond,
  // so the wait it names is not taken from the context.
  auto r = hostToolFailure(*svc_, ctx_, sid, *row, expired, c, Error("context deadline exceeded"));
  cancel();
  ASSERT_TRUE(r);
  EXPECT_EQ(*r,
            "no answer arrived: the question waited 10m0s and nobody answered. The operator may be away from the "
            "terminal — decide from what you have, or end the turn and say what you need.");
  auto stored = db::ToolCallByID(*db_, ctx_, row->ID);
  ASSERT_TRUE(stored);
  // An expired wait is recorded as done with exit 0, so the row looks like one whose question was
  // answered. The text alone tells the two apart.
  EXPECT_EQ(stored->Status, "done");
  EXPECT_EQ(stored->ExitCode, 0);
  EXPECT_EQ(stored->Output, *r);
  EXPECT_EQ(Answer(sid, "q1"), *r);
}

TEST(StoredToolContentTest, DigestsAllButBoundedAndWholeTools) {
  Tool plain;
  plain.Name = "manual";
  Tool bounded = plain;
  bounded.ModelBounded = true;
  Tool whole = plain;
  whole.KeepWhole = true;
  Tool verb = plain;
  // Here the tool is not bounded as a whole: the choice depends on the verb found in the
  // arguments. The table below has the same tool and size with "output" kept whole and "status"
  // digested.
  verb.ModelBoundedVerb = [](std::string_view args) { return toolVerbOf(args) == "output"; };
  const std::string big(10000, 'x');
  struct Case {
    const char* name;
    const Tool* tool;
    const char* args;
    size_t size;
    bool whole;
  };
  // The short case has exactly 8192 bytes and stays whole, so the limit itself is still allowed.
  // The other cases have 10000 bytes and differ in the tool or the verb alone.
  for (const Case& c : {Case{"short", &plain, "{}", 8192, true}, Case{"long", &plain, "{}", 10000, false},
                        Case{"model-bounded", &bounded, "{}", 10000, true},
                        Case{"keep-whole", &whole, "{}", 10000, true},
                        Case{"verb output", &verb, R"({"verb":"output"})", 10000, true},
                        Case{"verb status", &verb, R"({"verb":"status"})", 10000, false}}) {
    SCOPED_TRACE(c.name);
    const std::string answer(c.size, 'x');
    const std::string stored = storedToolContent(c.args, answer, 42, *c.tool);
    if (c.whole) {
      EXPECT_EQ(stored, answer);
    } else {
      // The digest fills the limit exactly, its marker line included. The marker gives the full
      // size and the row id passed in, 42, under which tool_output can fetch the rest.
      EXPECT_EQ(stored.size(), 8192u);
      EXPECT_THAT(stored, HasSubstr("[truncated: 10000 bytes total; full output: tool_output id=42]"));
    }
  }
}

// The done-when road: a mock turn calls read_file and shell, run in process, and stores both.
TEST_F(PipelineTest, MockTurnRunsReadFileAndShellEndToEnd) {
  WriteFile("notes.txt", "alpha\nbeta\n");
  const int64_t sid = SessionWith("open");
  LocalRunner local(*svc_, sid, tmp_.path());
  // A message of the form TOOL:name:arguments makes the mock model ask for that call, so the whole
  // turn runs without a real provider.
  auto r = svc_->Send(ctx_, sid, R"(TOOL:read_file:{"path":"notes.txt"})", &local, nullptr, nullptr);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_THAT(r->Content, HasSubstr("tool result (ok)"));
  // The command prints its session id from the environment, which shows that the runner handed it
  // over. For session 1 the output would be "1", a line break and "hi"; printf adds no line break
  // at the end.
  r = svc_->Send(ctx_, sid, R"(TOOL:shell:{"cmd":"echo $KIV_SESSION_ID; printf hi"})", &local, nullptr, nullptr);
  ASSERT_TRUE(r) << r.error().message();
  const auto rows = Rows(sid);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].Tool, "read_file");
  EXPECT_EQ(rows[0].Status, "done");
  EXPECT_THAT(rows[0].Output, HasSubstr("alpha"));
  EXPECT_THAT(Answer(sid, rows[0].CallID), HasSubstr("beta"));
  EXPECT_EQ(rows[1].Tool, "shell");
  EXPECT_EQ(rows[1].Output, std::to_string(sid) + "\nhi");
  EXPECT_EQ(Answer(sid, rows[1].CallID), rows[1].Output);

  // A fresh store's first kind of session, setup at level none, reads but is not offered shell.
  const int64_t setup = SessionWith("setup");
  LocalRunner setup_local(*svc_, setup, tmp_.path());
  // The mock asks for shell all the same. The turn has to go through, with no row to show for the
  // call.
  r = svc_->Send(ctx_, setup, R"(TOOL:shell:{"cmd":"echo no"})", &setup_local, nullptr, nullptr);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(Rows(setup).empty());
}

// A runner that streams a secret cut between two pieces, then ends as asked.
class SplittingRunner : public ToolRunner {
 public:
  SplittingRunner(std::string secret, bool fail) : secret_(std::move(secret)), fail_(fail) {}
  bool ClientLocus() const override { return false; }
  Result<Outcome> Run(const Context&, const db::ToolCall&, const OutputFunc& out) override {
    // A secret of 27 bytes is cut into 13 and 14. Neither piece holds all of it, so a search made
    // on one piece at a time would let both through; the masking has to work across the cut.
    const size_t half = secret_.size() / 2;
    out("stdout", "key " + secret_.substr(0, half));
    out("stdout", secret_.substr(half) + " end\n");
    // The secret is put into the error text as well, which checks the road from a runner's error
    // to the row and the answer apart from that of the streamed output.
    if (fail_) return Fail(Error("host gave up after printing " + secret_));
    return Outcome{0, ""};  // the answer is what streamed
  }

 private:
  std::string secret_;
  bool fail_;
};

// What a command prints of the store's secrets (a provider key read from a file, the server's
// token) is masked before the row, the transcript or a model sees it.
TEST_F(PipelineTest, StoredSecretsAreMaskedOutOfToolOutput) {
  const std::string key = "sk-live-0123456789abcdefKEY";
  const std::string token = std::string(40, 't') + "TOKEN";
  // The key and the token have to be in the store before the calls, because what gets masked is
  // what the store holds. The command itself just prints text from a file.
  ASSERT_TRUE(db::AddProvider(*db_, ctx_, "paid", "https://api.example.invalid/", key, "openai"));
  db::ServerConfig cfg;
  cfg.Alias = "home";
  cfg.Host = "127.0.0.1:7373";
  cfg.Listen = "127.0.0.1:7373";
  cfg.Token = token;
  ASSERT_TRUE(db::SetServerConfig(*db_, ctx_, cfg));
  WriteFile("leak.txt", "api_key=" + key + "\ntoken=" + token + "\n");
  const int64_t sid = SessionWith("open");
  LocalRunner local(*svc_, sid, tmp_.path());
  SplittingRunner split(key, false), split_fail(key, true);
  struct Case {
    const char* tool;
    const char* args;
    ToolRunner* runner;
  };
  // Between them the cases cover the ways text can arrive: a command that succeeds, one that exits
  // 3, a file read, a secret split between two pieces, and a runner that fails after printing.
  const Case cases[] = {
      {"shell", R"({"cmd":"cat leak.txt"})", &local},
      {"shell", R"({"cmd":"cat leak.txt; exit 3"})", &local},
      {"read_file", R"({"path":"leak.txt"})", &local},
      {"shell", R"({"cmd":"true"})", &split},
      {"shell", R"({"cmd":"true"})", &split_fail},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.tool) + " " + c.args);
    auto r = Call(sid, c.tool, c.args, c.runner);
    ASSERT_TRUE(r) << r.error().message();
    const auto rows = Rows(sid);
    ASSERT_FALSE(rows.empty());
    // Four texts are checked for each call: the row's output and error, the stored tool message,
    // and the value handed back to the turn.
    for (const std::string& text : {rows.back().Output, rows.back().Error, Answer(sid, last_call_), *r}) {
      // The search is for a stretch from the middle of the secret, not for the whole of it. A text
      // with just the ends of the secret masked would pass a search for the full value but fails
      // this one.
      EXPECT_THAT(text, ::testing::Not(HasSubstr(key.substr(4, 16))));
      EXPECT_THAT(text, ::testing::Not(HasSubstr(token.substr(0, 30))));
    }
    // Shows that the output did arrive and was masked. The checks above would also pass if the
    // text had been lost.
    EXPECT_THAT(Answer(sid, last_call_), HasSubstr("<redacted>"));
  }
  // A server tool's answer too (here a todo item read back).
  ASSERT_TRUE(Call(sid, "todo", R"({"verb":"create","title":"Keys","items":[{"title":"a","prompt":"use )" + key +
                                    R"("}]})", nullptr));
  auto read = Call(sid, "todo", R"({"verb":"read","list":"Keys","item":1})", nullptr);
  ASSERT_TRUE(read) << read.error().message();
  EXPECT_EQ(*read, "use <redacted>");
  EXPECT_EQ(Rows(sid).back().Output, "use <redacted>");
}

// A read-only session's git calls leave the repositories as they found them: no index written
// back by a refresh, here or in another repository through -C, and no remote-tracking ref pruned,
// whether the call asks for it or the repository's configuration turns it on.
TEST_F(PipelineTest, ReadOnlyGitLeavesTheRepositoryAsItWas) {
  // Gives the index's modification time down to the nanosecond, so a rewrite within the same
  // second still shows. A file that cannot be examined gives "missing".
  auto stamp = [&](const std::string& repo) {
    struct stat st {};
    if (::stat(tmp_.Join(repo + "/.git/index").c_str(), &st) != 0) return std::string("missing");
    return std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec);
  };
  // README's stat data stale, its content unchanged: what makes git refresh the index.
  auto stale = [&](const std::string& repo) {
    // The old date is written into the index first and README is touched afterwards, so the
    // recorded time is sure to differ from the file's. Touching the file alone might leave both
    // times equal if it happened quickly enough.
    Sh("cd " + repo + " && touch -d 2001-01-01 README && git update-index -q --refresh && touch README");
  };
  const std::string id = "-c user.name=t -c user.email=t@example.invalid";
  // The repository w learns of origin/extra while that branch still exists on the remote, and then
  // has fetch.prune turned on. The identity for the commits is given on the command line, so the
  // test does not depend on the user's git settings.
  Sh("git init -q --bare -b main origin.git && git init -q -b main w && cd w && echo a > README && git add . && "
     "git " + id + " commit -qm one && git " + id + " tag -a -m v1 v1 && git remote add origin ../origin.git && "
     "git push -q origin main main:extra && git fetch -q origin && git config fetch.prune true");
  // Deleting the branch on the remote after w has fetched it leaves origin/extra stale there. A
  // fetch that prunes would now remove it, which is what the cases watch for.
  Sh("git clone -q origin.git other && git -C origin.git branch -D extra");
  const std::string extra = "git -C w for-each-ref refs/remotes/origin/extra";
  // If the ref were missing already, no case below could show that a fetch had spared it.
  ASSERT_NE(Sh(extra), "");

  const int64_t ro = SessionWith("ro");
  // The runner works inside w, so "../other" in the cases means the second repository.
  LocalRunner local(*svc_, ro, tmp_.Join("w"));
  // The first six calls run and the last three are refused, because they ask for pruning by a flag
  // or by a setting. The plain fetch has to run and still keep origin/extra, although the
  // repository's own configuration turns pruning on.
  struct Case {
    std::string args, answer;
  } cases[] = {
      {R"({"args":["status","--short"]})", "(no output)"},
      {R"({"args":["describe","--dirty"]})", "v1"},
      {R"({"args":["diff","--stat"]})", "(no output)"},
      {R"({"args":["-C","../other","status","--short"]})", "(no output)"},
      {R"({"args":["-C","../other","diff"]})", "(no output)"},
      {R"({"args":["fetch","origin"]})", "(no output)"},
      {R"({"args":"fetch --prune origin"})", "ERROR: `git fetch` is refused"},
      {R"({"args":["fetch","-p"]})", "ERROR: `git fetch` is refused"},
      {R"({"args":["-c","remote.origin.prune=true","fetch"]})", "ERROR: `git fetch` is refused"},
  };
  for (const auto& c : cases) {
    // Repeated for each case, so the index has a reason to be rewritten every time. The stamps are
    // taken after this step, since preparing the file writes the index itself.
    stale("w");
    stale("other");
    const std::string w = stamp("w"), other = stamp("other");
    ASSERT_TRUE(Call(ro, "git", c.args, &local));
    EXPECT_THAT(Answer(ro, last_call_), StartsWith(c.answer)) << c.args;
    EXPECT_EQ(stamp("w"), w) << c.args;
    EXPECT_EQ(stamp("other"), other) << c.args;
    EXPECT_NE(Sh(extra), "") << c.args << " pruned origin/extra";
  }
  // The log keeps each call as the model made it.
  const auto rows = Rows(ro);
  // Nine calls leave six rows, because the three refused fetches are not logged.
  ASSERT_EQ(rows.size(), 6u);
  EXPECT_EQ(rows[0].Arguments, R"({"args":["status","--short"]})");
  EXPECT_EQ(rows[5].Arguments, R"({"args":["fetch","origin"]})");

  // At level any the same calls write and prune as git does.
  const int64_t open = SessionWith("open");
  LocalRunner open_local(*svc_, open, tmp_.Join("w"));
  stale("w");
  // The control for the loop above: with the same stale file, git at level any does rewrite the
  // index. This shows that the equal stamps before came from the read-only form and not from git
  // having nothing to write.
  const std::string w = stamp("w");
  ASSERT_TRUE(Call(open, "git", R"({"args":["status","--short"]})", &open_local));
  EXPECT_NE(stamp("w"), w);
  // With fetch.prune still set, the plain fetch now drops origin/extra. The read-only session had
  // to come first, as it needed the ref to be there.
  ASSERT_TRUE(Call(open, "git", R"({"args":["fetch","origin"]})", &open_local));
  EXPECT_EQ(Sh(extra), "");

  // At `no-commit` a read pointed at another repository than the workspace runs in the same
  // read-only form: the file-system monitor that checkout's configuration names never runs, and a
  // write there is refused. In the workspace itself the level lets the configuration have its way.
  const int64_t nc = SessionWith("nc");
  // The recorded workspace is what tells the guard which repository is the session's own. Without
  // it, the call on ../other could not be set apart from the one on w.
  ASSERT_TRUE(db::SetSessionWorkspace(*db_, ctx_, nc, tmp_.Join("w")));
  LocalRunner nc_local(*svc_, nc, tmp_.Join("w"));
  const std::string ran = tmp_.Join("ran");
  // Both repositories name the same script, which leaves a file behind when it runs. So what
  // decides whether that file appears is the form in which git is called, not the configuration.
  Sh("printf '#!/bin/sh\\ntouch " + ran + "\\nexit 1\\n' > monitor && chmod +x monitor && "
     "git -C other config core.fsmonitor " + tmp_.Join("monitor") + " && git -C w config core.fsmonitor " +
     tmp_.Join("monitor"));
  ASSERT_TRUE(Call(nc, "git", R"({"args":["-C","../other","status","--short"]})", &nc_local));
  // The call on the other repository has to come before the one on the workspace. The file left by
  // the script is not removed in between, so in the reverse order the check that it is missing
  // would fail.
  EXPECT_EQ(Answer(nc, last_call_), "(no output)");
  EXPECT_FALSE(std::filesystem::exists(ran)) << "the other checkout's monitor ran";
  ASSERT_TRUE(Call(nc, "git", R"({"args":["-C","../other","add","."]})", &nc_local));
  EXPECT_THAT(Answer(nc, last_call_), HasSubstr("it names another repository than the session's workspace"));
  ASSERT_TRUE(Call(nc, "git", R"({"args":["status","--short"]})", &nc_local));
  EXPECT_TRUE(std::filesystem::exists(ran)) << "the workspace's own call is not made read-only";
}

// The write levels that let git write, through the pipeline on a real repository: at `branch`,
// with HEAD on the session's branch, a call that would write the default branch is refused before
// it runs and leaves no row, while the same call on another branch runs; at `no-commit` a fetch
// runs in the form that writes no local branch, whatever the repository configures, and one whose
// refspec writes a local branch is refused. The log keeps each call as the model made it.
TEST_F(PipelineTest, GitWritesStayWithinTheLevel) {
  const std::string id = "-c user.name=t -c user.email=t@example.invalid";
  // main and side stay at the first commit, while HEAD is on kiv/s1 at the second. As the commits
  // differ, a call that moved main or side to HEAD would show when the branch is resolved again.
  Sh("git init -q --bare -b main origin.git && git init -q -b main w && cd w && echo a > README && git add . && "
     "git " + id + " commit -qm one && git remote add origin ../origin.git && git push -q origin main && "
     "git branch side && git switch -q -c kiv/s1 && echo b > b && git add b && git " + id + " commit -qm two");
  const std::string main = Sh("git -C w rev-parse main"), side = Sh("git -C w rev-parse side");
  WorkspaceStatus facts;  // "code", a built-in purpose, is at `branch`
  facts.exists = true;
  facts.branch = "kiv/s1";
  facts.default_branch = "main";
  // The lookup of the workspace's state is replaced by a fixed answer. The lambda holds facts by
  // reference, so facts has to stay alive while the service can call it, here to the end of the
  // test.
  svc_->WorkspaceStatus = [&](const Context&, ToolRunner*, const db::WorkspaceSnapshot&, const std::string&,
                              const std::string&, const std::string&, const std::string&) -> Result<WorkspaceStatus> {
    return facts;
  };

  const int64_t code = SessionWith("code");
  ASSERT_TRUE(db::SetSessionWorkspace(*db_, ctx_, code, tmp_.Join("w")));
  LocalRunner code_local(*svc_, code, tmp_.Join("w"));
  // Four ways to change main: writing the ref directly, forcing the branch, fetching from the
  // repository itself into it, and deleting it. The second is given as one string, which is split
  // into words before the guard judges it. sub is the git command that the refusal has to name.
  struct Refused {
    const char* args;
    const char* sub;
  } refused[] = {{R"({"args":["update-ref","refs/heads/main","HEAD"]})", "update-ref"},
                 {R"({"args":"branch -f main HEAD"})", "branch"},
                 {R"({"args":["fetch",".","+HEAD:refs/heads/main"]})", "fetch"},
                 {R"({"args":["branch","-D","main"]})", "branch"}};
  for (const auto& [args, sub] : refused) {
    ASSERT_TRUE(Call(code, "git", args, &code_local));
    EXPECT_THAT(Answer(code, last_call_), StartsWith("ERROR: `git " + std::string(sub) +
                                                     "` is refused: this is a `code` session at write level `branch` "
                                                     "— it may"))
        << args;
    EXPECT_THAT(Answer(code, last_call_), EndsWith("the default branch `main`")) << args;
    // Checks the repository and not just the words: main is still at its first commit after each
    // refusal.
    EXPECT_EQ(Sh("git -C w rev-parse main"), main) << args;
  }
  EXPECT_TRUE(Rows(code).empty()) << "a refusal of the guard leaves no row";
  // Another branch that is not the session's own runs, and is put back: the level keeps every
  // local branch but the session's.
  ASSERT_TRUE(Call(code, "git", R"({"args":["branch","-f","side","HEAD"]})", &code_local));
  // Unlike the refused calls, this one runs and has a row with status done. The change to side is
  // undone afterwards and the answer says so, which means that "done" alone does not tell that a
  // branch was moved.
  EXPECT_EQ(Rows(code).back().Status, "done") << Answer(code, last_call_);
  EXPECT_THAT(Answer(code, last_call_), HasSubstr("each change was put back: `refs/heads/side`"));
  EXPECT_EQ(Sh("git -C w rev-parse side"), side);

  // At `no-commit`: origin moves on; the repository maps its branches onto local ones.
  Sh("git clone -q origin.git seed && cd seed && echo c > c && git add c && git " + id +
     " commit -qm three && git push -q origin main");
  // --add keeps the refspec made with the remote and puts a second one beside it that maps remote
  // branches onto local ones by force. As HEAD is on kiv/s1, an ordinary fetch would be free to
  // move main to the third commit.
  Sh("git -C w config --add remote.origin.fetch '+refs/heads/*:refs/heads/*'");
  const int64_t nc = SessionWith("nc");
  ASSERT_TRUE(db::SetSessionWorkspace(*db_, ctx_, nc, tmp_.Join("w")));
  LocalRunner nc_local(*svc_, nc, tmp_.Join("w"));
  ASSERT_TRUE(Call(nc, "git", R"({"args":["fetch",".","+kiv/s1:refs/heads/y2"]})", &nc_local));
  EXPECT_THAT(Answer(nc, last_call_), StartsWith("ERROR: `git fetch` is refused: this is a `nc` session at write "
                                                 "level `no-commit` — at `no-commit` a fetch writes nothing but"));
  // The refused refspec would have made y2, so an empty list shows that nothing was fetched into
  // it.
  EXPECT_EQ(Sh("git -C w branch --list y2"), "");
  ASSERT_TRUE(Call(nc, "git", R"({"args":["fetch","origin"]})", &nc_local));
  EXPECT_EQ(Rows(nc).back().Status, "done") << Answer(nc, last_call_);
  // The fetch runs in a changed form that leaves local branches alone, yet the row shows the
  // arguments as the model sent them.
  EXPECT_EQ(Rows(nc).back().Arguments, R"({"args":["fetch","origin"]})");
  EXPECT_EQ(Sh("git -C w rev-parse main"), main) << "the configured refspec moved main";
  // The fetch did its work: the remote-tracking branch has reached the new commit while the local
  // main, checked above, stayed behind. If neither had moved, the check on main would prove
  // nothing.
  EXPECT_EQ(Sh("git -C w rev-parse origin/main"), Sh("git -C seed rev-parse main"));
}

TEST_F(PipelineTest, LargeReadIsDigestedNamingItsRow) {
  std::string content;
  // 200 lines of 99 letters and a line break make 20000 bytes, well over the 8192 that a stored
  // answer may have.
  for (int i = 0; i < 200; ++i) content += std::string(99, 'a' + i % 26) + "\n";
  WriteFile("big.txt", content);
  const int64_t sid = SessionWith("open");
  LocalRunner local(*svc_, sid, tmp_.path());
  ASSERT_TRUE(Call(sid, "read_file", R"({"path":"big.txt"})", &local));
  const auto rows = Rows(sid);
  ASSERT_EQ(rows.size(), 1u);
  const std::string answer = Answer(sid, last_call_);
  EXPECT_EQ(answer.size(), 8192u);
  // The marker carries the id of the row that holds the full text, and that id is what a later
  // tool_output call needs to fetch it.
  EXPECT_THAT(answer, HasSubstr("; full output: tool_output id=" + std::to_string(rows[0].ID) + "]"));
  EXPECT_GE(rows[0].Output.size(), 20000u) << "the log keeps it whole";
}

// ---- refetch pins ----

class RefetchPinTest : public PipelineTest {
 protected:
  void SetUp() override {
    PipelineTest::SetUp();
    // Lines 1-50 are long, so their read is digested; the rest are short.
    std::string content;
    // The first 50 lines take 201 bytes each, 10050 together, which is over the 8192-byte limit. A
    // short line takes 11 bytes, so reads that reach mostly into the second half stay whole.
    for (int i = 1; i <= 100; ++i) content += i <= 50 ? std::string(200, 'l') + "\n" : "short line\n";
    WriteFile("f.txt", content);
  }
};

TEST_F(RefetchPinTest, OverlappingReReadIsPinnedAndAnEditReleasesIt) {
  const int64_t sid = SessionWith("open");
  LocalRunner local(*svc_, sid, tmp_.path());
  ASSERT_TRUE(Call(sid, "read_file", R"({"path":"f.txt","start":1,"limit":50})", &local));
  // A condition for the rest of the test: the first read must have been stored as a digest, so
  // that the next one fetches back text that is no longer in the transcript.
  ASSERT_TRUE(db::MessageContentElided(Answer(sid, last_call_)));
  ASSERT_TRUE(Call(sid, "read_file", R"({"path":"f.txt","start":40,"limit":41})", &local));
  auto pins = Pins(sid);
  ASSERT_EQ(pins.size(), 1u);
  EXPECT_EQ(pins[0].Kind, "file");
  EXPECT_EQ(pins[0].Key, "f.txt");
  EXPECT_EQ(pins[0].Release, "file:f.txt");
  // The pin moves forward to the next re-read of the same item.
  ASSERT_TRUE(Call(sid, "read_file", R"({"path":"f.txt","start":45,"limit":20})", &local));
  pins = Pins(sid);
  // Still one pin: the new read replaced the earlier one for the same file instead of adding a
  // second.
  ASSERT_EQ(pins.size(), 1u);
  // A failed write releases nothing; a successful one releases the pin.
  ASSERT_TRUE(Call(sid, "edit", R"({"path":"f.txt","old":"not there","new":"x"})", &local));
  // The edit fails because its old text is not in the file, so the pin stays.
  ASSERT_EQ(Pins(sid).size(), 1u) << Answer(sid, last_call_);
  ASSERT_TRUE(Call(sid, "write_file", R"({"path":"f.txt","content":"gone\n"})", &local));
  // Makes sure that the write went through, since an empty list of pins means a release only if it
  // did.
  EXPECT_EQ(Rows(sid).back().Status, "done") << Answer(sid, last_call_);
  EXPECT_TRUE(Pins(sid).empty());
}

TEST_F(RefetchPinTest, DisjointReReadIsNotPinned) {
  const int64_t sid = SessionWith("open");
  LocalRunner local(*svc_, sid, tmp_.path());
  ASSERT_TRUE(Call(sid, "read_file", R"({"path":"f.txt","start":1,"limit":50})", &local));
  ASSERT_TRUE(Call(sid, "read_file", R"({"path":"f.txt","start":60,"limit":21})", &local));
  EXPECT_TRUE(Pins(sid).empty());
}

TEST_F(RefetchPinTest, ToolOutputFetchPinsByTheRowsIdentity) {
  const int64_t sid = SessionWith("open");
  LocalRunner local(*svc_, sid, tmp_.path());
  // Prints 9000 times the letter z, more than the 8192 bytes a stored answer may have, so the
  // answer becomes a digest. The doubled backslash is for the JSON string; the shell sees a single
  // one.
  ASSERT_TRUE(Call(sid, "shell", R"({"cmd":"head -c 9000 /dev/zero | tr '\\0' z"})", &local));
  const int64_t shell_row = Rows(sid).back().ID;
  ASSERT_TRUE(db::MessageContentElided(Answer(sid, last_call_)));
  // Arguments alone pin nothing.
  ASSERT_TRUE(Call(sid, "tool_output", R"({"id":)" + std::to_string(shell_row) + R"(,"only":"arguments"})", &local));
  EXPECT_TRUE(Pins(sid).empty());
  ASSERT_TRUE(Call(sid, "tool_output", R"({"id":)" + std::to_string(shell_row) + R"(,"max":5000})", &local));
  auto pins = Pins(sid);
  ASSERT_EQ(pins.size(), 1u);
  EXPECT_EQ(pins[0].Kind, "row");
  // Output of a shell command belongs to no file, so the pin is keyed by the row that produced it.
  EXPECT_EQ(pins[0].Key, "row:" + std::to_string(shell_row));

  ASSERT_TRUE(Call(sid, "read_file", R"({"path":"f.txt","start":1,"limit":50})", &local));
  const int64_t read_row = Rows(sid).back().ID;
  // Here the fetched row came from read_file, so the pin takes the identity of the file and not of
  // the row. A later write to f.txt can then release it, just as if the file had been read again
  // directly.
  ASSERT_TRUE(Call(sid, "tool_output", R"({"id":)" + std::to_string(read_row) + "}", &local));
  pins = Pins(sid);
  // Pins on different items stand side by side, in the order they were made: the shell row first,
  // then the file.
  ASSERT_EQ(pins.size(), 2u);
  EXPECT_EQ(pins[1].Kind, "file");
  EXPECT_EQ(pins[1].Release, "file:f.txt");
}


// ---- the todo tool ----

class TodoToolTest : public PipelineTest {
 protected:
  // Calls the tool's server function directly, with no runner and without the pipeline. No row or
  // message is written, no argument is repaired and no gate is asked, which is why the errors
  // expected in this fixture have no "ERROR: " prefix.
  Result<std::string> Todo(const std::string& args) { return svc_->tool("todo")->Server(ctx_, session_, nullptr, args); }
  std::string Ok(const std::string& args) {
    auto r = Todo(args);
    EXPECT_TRUE(r) << args << ": " << r.error().message();
    return r ? *r : "";
  }
  // The mirror of Ok: it expects a failure and gives the message. gtest evaluates the streamed
  // text after a failed check alone, so *r is read just when the call did succeed against
  // expectation.
  std::string Err(const std::string& args) {
    auto r = Todo(args);
    EXPECT_FALSE(r) << args << " answered " << *r;
    return r ? "" : r.error().message();
  }
};

// One long story in which each step builds on the state left by those before it, so the order
// matters. Item ids run on across lists: Plan gets 1 and 2, Child gets 3, and the item added to
// Plan near the end gets 4, while seq counts within a list.
TEST_F(TodoToolTest, VerbsAnswerWithTheirTexts) {
  EXPECT_EQ(Ok(R"({"verb":"list"})"), "no todo lists yet");
  EXPECT_EQ(Err(R"({"verb":"create","title":"Plan"})"),
            "todo create: an item list is required — a list created without items is not a breakdown");
  EXPECT_EQ(Ok(R"({"verb":"create","title":" Plan ","items":[{"title":"a","prompt":"do a"},{"title":"b","prompt":"do b"}]})"),
            "created todo list \"Plan\" with 2 item(s):\n  item 1 (seq 1): a\n  item 2 (seq 2): b\nreference the list by "
            "its title in prose; hand an item out as: read item <id> of list \"Plan\" with the todo tool");
  EXPECT_EQ(Ok(R"({"verb":"create","title":"Child","items":[{"title":"c","prompt":"do c"}]})"),
            "created todo list \"Child\" with 1 item(s):\n  item 3 (seq 1): c\nreference the list by its title in prose; "
            "hand an item out as: read item <id> of list \"Child\" with the todo tool");
  // "plan" collides with "Plan", so titles are compared without regard to case, and the refusal
  // shows the title as it was first written.
  EXPECT_THAT(Err(R"({"verb":"create","title":"plan","items":[{"title":"x","prompt":"y"}]})"),
              HasSubstr("\"Plan\""));
  EXPECT_THAT(Err(R"({"verb":"create","title":"Other","items":[{"title":"x","prompt":"y"},{"title":"z","prompt":" "}]})"),
              HasSubstr("2"));
  EXPECT_EQ(Err(R"({"verb":"read","list":"Other"})"), "no todo list named \"Other\"") << "a create is all or nothing";

  EXPECT_EQ(Ok(R"({"verb":"read","list":"  PLAN "})"),
            "todo list \"Plan\" — 2 open of 2 item(s):\n  item 1 (seq 1, open): a\n  item 2 (seq 2, open): b");
  EXPECT_EQ(Ok(R"({"verb":"read","list":"Plan","item":1})"), "do a");
  // An item id is good for the whole store, so the tool can say where item 1 really is. Even so,
  // the read is refused if the list named does not hold it.
  EXPECT_EQ(Err(R"({"verb":"read","list":"Child","item":1})"), "item 1 is not in todo list \"Child\" (it is in list 1)");
  EXPECT_EQ(Err(R"({"verb":"read","list":"Plan","item":99})"), "no todo item 99");

  EXPECT_EQ(Ok(R"({"verb":"next","list":"Plan"})"), "do a");
  EXPECT_EQ(Ok(R"({"verb":"edit","op":"update-item","item":1,"state":"done"})"), "updated item 1 (list 1): a — done");
  EXPECT_EQ(Ok(R"({"verb":"next","list":"Plan"})"), "do b");
  EXPECT_EQ(Ok(R"({"verb":"edit","op":"update-item","item":2,"state":"done"})"), "updated item 2 (list 1): b — done");
  // A finished list is an answer and not an error, so Ok is used here and not Err.
  EXPECT_EQ(Ok(R"({"verb":"next","list":"Plan"})"), "todo list \"Plan\" has no open item: every item is done");
  EXPECT_EQ(Ok(R"({"verb":"edit","op":"update-item","item":2,"state":"open","item_title":"b2"})"),
            "updated item 2 (list 1): b2 — open");
  EXPECT_EQ(Ok(R"({"verb":"next","list":"Plan"})"), "do b") << "an absent prompt stays";

  EXPECT_EQ(Ok(R"({"verb":"edit","op":"attach-child","item":1,"child_list":"child"})"),
            "item 1 now references child list 2 \"Child\"");
  EXPECT_EQ(Ok(R"({"verb":"read","list":"Plan"})"),
            "todo list \"Plan\" — 1 open of 2 item(s):\n  item 1 (seq 1, done): a — child list 2 \"Child\"\n  item 2 (seq "
            "2, open): b2");
  // Item 3 belongs to Child, which already hangs below item 1 of Plan. Attaching Plan to it would
  // close a circle. The next case has item 2 pointing at the very list it is in.
  EXPECT_FALSE(Todo(R"({"verb":"edit","op":"attach-child","item":3,"child_list":"Plan"})")) << "one level only";
  EXPECT_FALSE(Todo(R"({"verb":"edit","op":"attach-child","item":2,"child_list":"Plan"})")) << "not its own list";
  EXPECT_EQ(Ok(R"({"verb":"edit","op":"detach-child","item":1})"), "item 1 no longer references a child list");
  EXPECT_EQ(Ok(R"({"verb":"edit","op":"add-item","list":"plan","item_title":"c2","item_prompt":"do c2","child_list":"Child"})"),
            "added item 4 (seq 3) to todo list \"Plan\": c2 — references child list 2");
  EXPECT_THAT(Err(R"({"verb":"edit","op":"add-item","list":"Plan","item_title":"t"})"), HasSubstr("prompt"));
  EXPECT_EQ(Ok(R"({"verb":"edit","op":"rename","list":"Plan","title":"Plan2"})"), "renamed todo list 1 to \"Plan2\"");
  EXPECT_EQ(Ok(R"({"verb":"edit","op":"remove-item","item":4})"), "removed item 4");
  // Plan2 has lost item 4, leaving item 1 done and item 2 open, hence 1 open of 2.
  EXPECT_EQ(Ok(R"({"verb":"list"})"),
            "todo lists, newest first:\n  \"Child\" — 1 open of 1 item(s)\n  \"Plan2\" — 1 open of 2 item(s)");
  EXPECT_EQ(Ok(R"({"verb":"edit","op":"remove-item","item":3})"), "removed item 3");
  EXPECT_EQ(Ok(R"({"verb":"read","list":"Child"})"), "todo list \"Child\" has no items");
}

TEST_F(TodoToolTest, RefusalsNameTheFix) {
  struct Case {
    const char* args;
    const char* error;
  };
  const char* ops = "rename, add-item, update-item, remove-item, attach-child, detach-child";
  // The list covers missing and unknown verbs, missing arguments for the verbs and ops, and values
  // of the wrong type. A verb with a blank in front is refused as unknown, while blanks around a
  // list title are dropped. A null error marks the two cases whose text ends in the list of ops
  // and is put together in the loop.
  for (const Case& c : {
           Case{R"({"verb":""})", "todo: missing verb — one of create, edit, read, next, list"},
           Case{R"({"verb":" list"})", "todo: unknown verb \" list\" — one of create, edit, read, next, list"},
           Case{R"({"verb":"edit"})", nullptr},
           Case{R"({"verb":"edit","op":"merge"})", nullptr},
           Case{R"({"verb":"edit","op":"rename","list":"a"})",
                "todo edit rename: pass the list's current title and the new title"},
           Case{R"({"verb":"edit","op":"add-item"})", "todo edit add-item: pass the list title"},
           Case{R"({"verb":"edit","op":"update-item"})", "todo edit update-item: pass the item id"},
           Case{R"({"verb":"edit","op":"remove-item"})", "todo edit remove-item: pass the item id"},
           Case{R"({"verb":"edit","op":"attach-child","item":1})",
                "todo edit attach-child: pass the item id and the child list's title"},
           Case{R"({"verb":"edit","op":"detach-child"})", "todo edit detach-child: pass the item id"},
           Case{R"({"verb":"read"})",
                "todo read: pass the list title (with an item id: that item's prompt; without: the list in full)"},
           Case{R"({"verb":"next"})", "todo next: pass the list title"},
           Case{R"({"verb":"next","list":"none"})", "no todo list named \"none\""},
           Case{R"({"verb":"create","items":[{"title":1}]})",
                "todo: argument \"items.title\" must be a string, got a number"},
           Case{R"({"verb":"create","items":["x"]})", "todo: argument \"items\" must be an object, got a string"},
       }) {
    SCOPED_TRACE(c.args);
    // The check for null is needed, because building a std::string from a null pointer is
    // undefined. For the two null cases the word "merge" in the arguments then tells an unknown op
    // from a missing one.
    std::string want = c.error ? c.error : "";
    if (!c.error) {
      want = std::string(c.args).find("merge") != std::string::npos
                 ? std::string("todo edit: unknown op \"merge\" — one of ") + ops
                 : std::string("todo edit: missing op — one of ") + ops;
    }
    EXPECT_EQ(Err(c.args), want);
  }
}

TEST_F(TodoToolTest, ReadOnlySessionMayCreateReadAndListButNotEdit) {
  const int64_t sid = SessionWith("ro");
  auto r = Call(sid, "todo", R"({"verb":"create","title":"L","items":[{"title":"t","prompt":"p"}]})", nullptr);
  ASSERT_TRUE(r);
  EXPECT_THAT(*r, StartsWith("created todo list \"L\""));
  r = Call(sid, "todo", R"({"verb":"edit","op":"rename","list":"L","title":"M"})", nullptr);
  ASSERT_TRUE(r);
  EXPECT_THAT(*r, StartsWith("ERROR: todo verb \"edit\" is not available in this read-only session"));
  // Ok asks as session_, a different session from sid, so a list can be read outside the session
  // that made it. That it is still found as "L" also shows that the refused rename changed
  // nothing.
  EXPECT_EQ(Ok(R"({"verb":"read","list":"L","item":1})"), "p");
  // Its answers are never digested.
  std::string prompt(12000, 'p');
  ASSERT_TRUE(Call(sid, "todo", R"({"verb":"create","title":"Big","items":[{"title":"t","prompt":")" + prompt + "\"}]}",
                   nullptr));
  r = Call(sid, "todo", R"({"verb":"next","list":"Big"})", nullptr);
  ASSERT_TRUE(r);
  // The prompt has 12000 bytes, more than the 8192 at which answers of other tools are cut, and
  // has to come back byte for byte.
  EXPECT_EQ(*r, prompt);
}

// ---- the tool_output tool ----

class ToolOutputTest : public PipelineTest {
 protected:
  // A finished row of session sid with this output and these arguments.
  int64_t Row(int64_t sid, const std::string& output, const std::string& args, std::optional<int64_t> exit = 0) {
    db::NewMessage m;
    m.SessionID = sid;
    m.Role = "assistant";
    auto msg = db::AddMessage(*db_, ctx_, m);
    EXPECT_TRUE(msg) << msg.error().message();
    if (!msg) return 0;
    // The ids run "r1", "r2" and so on, apart from the "c1" that Call hands out, so the two
    // helpers can be used in one session. The row is tied to the message made just before it.
    auto row = db::CreateToolCall(*db_, ctx_, sid, msg->ID, "r" + std::to_string(++rows_), "shell", args, {});
    EXPECT_TRUE(row) << row.error().message();
    if (!row) return 0;
    EXPECT_TRUE(db::SetToolOutput(*db_, ctx_, row->ID, output));
    EXPECT_TRUE(db::FinishToolCall(*db_, ctx_, row->ID, exit));
    return row->ID;
  }
  // Goes to toolOutput directly, without the pipeline's repair of arguments. That is why an id
  // sent as the string "1" is refused in this fixture, although the pipeline would read such a
  // string as a number for read_file.
  Result<std::string> Fetch(int64_t sid, const std::string& args) { return toolOutput(*svc_, ctx_, sid, args); }
  // The session's model has a usable window; its last call counted tokens_in.
  void Window(int64_t sid, int64_t usable, int64_t tokens_in) {
    // The usable context is set on the model, so it holds for any session that uses this model.
    // The message added last carries the token count, and calling the helper again gives the
    // session a newer one to go by.
    ASSERT_TRUE(db_->Exec(ctx_, "UPDATE models SET usable_context = ? WHERE id = ?", usable, model_.ID));
    ASSERT_TRUE(db_->Exec(ctx_, "UPDATE sessions SET model_id = ? WHERE id = ?", model_.ID, sid));
    db::NewMessage m;
    m.SessionID = sid;
    m.Role = "assistant";
    m.ModelID = model_.ID;
    m.TokensIn = tokens_in;
    ASSERT_TRUE(db::AddMessage(*db_, ctx_, m));
  }
  int rows_ = 0;
};

TEST_F(ToolOutputTest, ReceiptsAndWindows) {
  const int64_t sid = SessionWith("open");
  const std::string out200(200, 'o');
  const int64_t small = Row(sid, out200, R"({"cmd":"x"})");
  // With neither only nor offset, the receipt shows the output first and then the arguments. The
  // 11 bytes it counts are the length of {"cmd":"x"}.
  auto r = Fetch(sid, fmt::format(R"({{"id":{}}})", small));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, fmt::format("tool_output {}: tool shell, status done, exit 0, 200 bytes output\n{}\narguments (11 "
                            "bytes):\n{{\"cmd\":\"x\"}}",
                            small, out200));
  // Arguments that say nothing are left out; a row without an exit code says none.
  for (const char* args : {"", "null", "{}"}) {
    const int64_t id = Row(sid, "out", args, std::nullopt);
    r = Fetch(sid, fmt::format(R"({{"id":{}}})", id));
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, fmt::format("tool_output {}: tool shell, status done, 3 bytes output\nout", id)) << args;
  }

  // One offset for both values; a positive offset always shows the range.
  std::string out3000, args2000 = R"({"cmd":")" + std::string(1990, 'a') + "\"}";
  // The byte at offset n is the digit n mod 10, so a window that started one byte off would not
  // match. The arguments are 8 + 1990 + 2 = 2000 bytes long.
  for (int i = 0; i < 3000; ++i) out3000 += static_cast<char>('0' + i % 10);
  const int64_t big = Row(sid, out3000, args2000);
  // The output comes first and uses up the 500 bytes, so no arguments follow. The next offset is
  // 1000 + 500 = 1500.
  r = Fetch(sid, fmt::format(R"({{"id":{},"offset":1000,"max":500}})", big));
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, fmt::format("tool_output {}: tool shell, status done, exit 0, 3000 bytes output, bytes 1000-1500, "
                            "next offset 1500\n{}",
                            big, out3000.substr(1000, 500)))
      << "the output took the whole budget";
  // The offset applies to both values separately: the output from byte 1000 to its end at 3000,
  // and the arguments from byte 1000 to theirs at 2000. Nothing is left over, so no next offset is
  // given.
  r = Fetch(sid, fmt::format(R"({{"id":{},"offset":1000}})", big));
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, fmt::format("tool_output {}: tool shell, status done, exit 0, 3000 bytes output, bytes 1000-3000\n{}\n"
                            "arguments (2000 bytes), bytes 1000-2000:\n{}",
                            big, out3000.substr(1000), args2000.substr(1000)));
  // Although the offset is 0, the range is shown, because max cuts the value short and the model
  // needs to know where to go on.
  r = Fetch(sid, fmt::format(R"({{"id":{},"only":"arguments","max":100}})", big));
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, fmt::format("tool_output {}: tool shell, status done, exit 0, 3000 bytes output\n\narguments (2000 "
                            "bytes), bytes 0-100, next offset 100:\n{}",
                            big, args2000.substr(0, 100)));
  // An offset past the end is brought back to the length of the output. The answer is the empty
  // range 3000-3000 and not an error, so paging one step too far does no harm.
  r = Fetch(sid, fmt::format(R"({{"id":{},"only":"output","offset":5000}})", big));
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, fmt::format("tool_output {}: tool shell, status done, exit 0, 3000 bytes output, bytes 3000-3000\n",
                            big));

  // A character that straddles the window's end is left whole for the next one.
  const int64_t utf = Row(sid, "ab\xc3\xa9" "cd", "{}");
  // The text is six bytes long with a two-byte character at offsets 2 and 3. A window of 3 would
  // end inside that character, so it stops at 2 and gives 2 as the next offset. The literal above
  // is in two parts because the hex escape would otherwise take the letters c and d as further
  // digits.
  r = Fetch(sid, fmt::format(R"({{"id":{},"max":3}})", utf));
  ASSERT_TRUE(r);
  EXPECT_THAT(*r, EndsWith(", bytes 0-2, next offset 2\nab"));
}

TEST_F(ToolOutputTest, RefusalsAndWhoMayRead) {
  const int64_t sid = SessionWith("open");
  const int64_t own = Row(sid, "mine", "{}");
  struct Case {
    std::string args;
    std::string error;
  };
  // These are refused with a message that names the argument at fault. In the pipeline such a
  // message would get the "ERROR: " prefix; here it is the bare text.
  for (const Case& c : {
           Case{R"({"id":1,"only":"both"})", "tool_output: only is \"output\", \"arguments\" or omitted, not \"both\""},
           Case{R"({})", "tool_output: id is required (the tool_calls row id named in the digest, elided header or "
                         "argument marker)"},
           Case{R"({"id":1,"offset":-1})", "tool_output: offset must not be negative"},
           Case{R"({"id":999})", "tool_output: no tool call 999"},
           Case{R"({"id":"1"})", "tool_output: argument \"id\" must be an integer, got a string"},
       }) {
    auto r = Fetch(sid, c.args);
    ASSERT_FALSE(r) << c.args;
    EXPECT_EQ(r.error().message(), c.error);
  }
  // The sibling has the same purpose and project as the owner of the row, and that is not enough
  // to read it.
  const int64_t sibling = SessionWith("open");
  auto r = Fetch(sibling, fmt::format(R"({{"id":{}}})", own));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            fmt::format("tool_output: the call belongs to session {}, which is not this session or a seed ancestor", sid));
  const int64_t seeded = SessionWith("open");
  // Once the session is seeded from the owner, the same fetch that was refused to the sibling
  // succeeds.
  ASSERT_TRUE(db::SetSessionSeedFrom(*db_, ctx_, seeded, sid));
  r = Fetch(seeded, fmt::format(R"({{"id":{}}})", own));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_THAT(*r, EndsWith("\nmine"));
}

TEST_F(ToolOutputTest, FetchesAreBoundedByTheRoomLeft) {
  const int64_t sid = SessionWith("open");
  // With 200000 bytes the row is larger than any of the bounds below, so the size of an answer is
  // set by the bound and not by the row.
  const int64_t id = Row(sid, std::string(200000, 'x'), "{}");
  // No recorded window: served up to max.
  auto r = Fetch(sid, fmt::format(R"({{"id":{},"max":100}})", id));
  ASSERT_TRUE(r);
  EXPECT_THAT(*r, HasSubstr(", bytes 0-100, next offset 100\n"));

  Window(sid, 40000, 0);  // a quarter of 40000 tokens: 39992 bytes
  // 60000 bytes are asked for and 39992 granted. The request is cut down and not refused, because
  // it is below twice the bound, 79984.
  auto bound = boundRead(*svc_, ctx_, sid, 60000);
  ASSERT_TRUE(bound);
  EXPECT_EQ(bound->room, 39992);
  EXPECT_EQ(bound->limit, 39992);
  EXPECT_FALSE(bound->refuse);
  // 3 × 39992 = 119976 is above 79984, so this request is turned down, and the message gives the
  // size to ask for instead.
  r = Fetch(sid, fmt::format(R"({{"id":{},"max":{}}})", id, 3 * 39992));
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().message(),
              StartsWith("tool_output: max 119976 is more than twice this fetch's bound (39992 bytes — the headroom this "
                         "session has left, capped at a quarter of its usable window). A fetch that large would be "
                         "re-sent on every request for the rest of the session, so ask for at most 39992 and page"));
  // 59988 lies between the bound and twice the bound, so the fetch is served but cut to fit.
  r = Fetch(sid, fmt::format(R"({{"id":{},"max":{}}})", id, 39992 * 3 / 2));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->size(), 39992u) << "the receipt counts against the room too";

  // One token of the 40000 is left, too little for even a small fetch. The message says when to
  // try again, since repeating the call at once would give the same refusal.
  Window(sid, 40000, 39999);
  r = Fetch(sid, fmt::format(R"({{"id":{}}})", id));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "tool_output: this session has no room for a fetch — its model's usable context is 40000 tokens and the "
            "prompt the provider last counted was 39999, which leaves none of the fetch's bound. Nothing is served "
            "until the prompt is smaller: the elision pass rewrites the transcript on the next request, which is what "
            "frees the window");
}

}  // namespace
}  // namespace kiv::agent

namespace kiv::agent {
namespace {

// Runs each call in process as a tool host runs a session's call, the purpose's write level in
// its context (so the kernel's domain of the level holds); keeps the arguments each was sent with.
class LevelRunner : public ToolRunner {
 public:
  LevelRunner(int64_t session_id, std::string cwd, std::string level)
      : session_id_(session_id), cwd_(std::move(cwd)), level_(std::move(level)) {}
  bool ClientLocus() const override { return false; }
  Result<Outcome> Run(const Context& ctx, const db::ToolCall& call, const OutputFunc& out) override {
    // Recorded before the call runs, so an empty list proves that nothing reached the runner, and
    // a call that fails later is still listed.
    sent.push_back(call.Arguments);
    // The session id and the write level travel in the context, not in the arguments, so they do
    // not show up in what sent records.
    const Context run = toolhost::WithWriteLevel(toolhost::WithSessionID(ctx, session_id_), level_);
    auto r = executor_.Run(run, cwd_, call.Tool, call.Arguments, out);
    if (!r) return Fail(r.error());
    return Outcome{r->ExitCode, std::move(r->Output)};
  }
  // Holds the arguments as the pipeline passed them on, which may differ from the model's own: the
  // test below finds "shell":false added there.
  std::vector<std::string> sent;

 private:
  int64_t session_id_;
  std::string cwd_, level_;
  toolhost::Executor executor_;
};

// Whether the session's tools include a shell reaches the git guard and the tool host: without
// one, a git call naming a program of its choosing is refused by its words before it is sent,
// and what is sent tells the host so; with one, the same call runs as written.
TEST_F(PipelineTest, WhetherTheSessionHasAShellReachesGit) {
  // The script appends a line to a file named ran in the directory it is started in. The first
  // commit is empty, so the script stays untracked and no other file is needed.
  Sh("git init -q -b main w && cd w && git -c user.name=t -c user.email=t@example.invalid commit -q --allow-empty "
     "-m one && printf '#!/bin/sh\\necho ran >> ran\\n' > mark.sh && chmod +x mark.sh");
  const std::string w = tmp_.Join("w");
  // This purpose lists its tools and shell is not among them. Its level is the same as that of
  // "nc", so the two sessions below differ in the tools they have and not in what they may write.
  db::Purpose closed;
  closed.Name = "nc-git";
  closed.Write = "no-commit";
  closed.Tools = std::vector<std::string>{"git", "read_file"};
  ASSERT_TRUE(db::AddPurpose(*db_, ctx_, closed));
  const int64_t without = SessionWith("nc-git"), with = SessionWith("nc");
  ASSERT_TRUE(db::SetSessionWorkspace(*db_, ctx_, without, w));
  ASSERT_TRUE(db::SetSessionWorkspace(*db_, ctx_, with, w));
  // The arguments are encoded by the JSON library because they contain the path of the temp
  // directory, which a handwritten string would have to escape.
  const std::string args = json::Encode(json::Value{{"args", {"-c", "core.fsmonitor=" + w + "/mark.sh", "status"}}});

  LevelRunner no_shell(without, w, "no-commit");
  ASSERT_TRUE(Call(without, "git", args, &no_shell));
  EXPECT_THAT(Answer(without, last_call_),
              StartsWith("ERROR: `git status` is refused: this is a `nc-git` session at write level `no-commit` — the "
                         "setting `core.fsmonitor` names a program for git to start, and this session's tools "
                         "include no shell"));
  // The refusal happens in the server, before the runner is asked; the host did not have to turn
  // the call down.
  EXPECT_TRUE(no_shell.sent.empty());
  EXPECT_TRUE(Rows(without).empty()) << "a refusal of the guard leaves no row";
  // An ordinary status passes in the same session, so it was the setting on the command line that
  // was refused and not git as such. This call shows what the host is told: "shell":false is part
  // of the arguments it gets.
  ASSERT_TRUE(Call(without, "git", R"({"args":["status","--short"]})", &no_shell));
  EXPECT_EQ(Rows(without).back().Status, "done") << Answer(without, last_call_);
  ASSERT_EQ(no_shell.sent.size(), 1u);
  EXPECT_THAT(no_shell.sent[0], HasSubstr(R"("shell":false)"));
  // Has to be checked before the second session runs, because that one makes the same file.
  EXPECT_FALSE(std::filesystem::exists(w + "/ran"));

  LevelRunner shell(with, w, "no-commit");
  // The very same arguments as in the refused call, now from a session that has a shell. The
  // script's file appears in the end, which also proves that the setting does start the script
  // when it is let through.
  ASSERT_TRUE(Call(with, "git", args, &shell));
  EXPECT_EQ(Rows(with).back().Status, "done") << Answer(with, last_call_);
  ASSERT_EQ(shell.sent.size(), 1u);
  EXPECT_THAT(shell.sent[0], ::testing::Not(HasSubstr(R"("shell":false)")));
  EXPECT_TRUE(std::filesystem::exists(w + "/ran")) << "the call ran as written, its program with it";
}

}  // namespace
}  // namespace kiv::agent
