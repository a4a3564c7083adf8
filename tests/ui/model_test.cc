// The full-screen client's model driven message by message with a scripted connection and a
// fake clock: start-up, chat turns, ticks, usage, tool runs, peeking and the session messages.
#include <regex>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fake_conn.h"
#include "rpc/transport/protocol.h"
#include "tui/text.h"
#include "ui/transcript.h"

namespace kiv::ui {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::FakeConn;
using testing::IsQuit;
using testing::J;
using testing::Posted;
using testing::RunCmd;

class ModelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    conn_ = std::make_shared<FakeConn>();
    m_ = New(conn_, nullptr, 5, true);
    m_.clock = clock_;
    auto posted = posted_;
    m_.SetSend([posted](tui::Msg msg) {
      std::lock_guard lk(posted->mu);
      posted->msgs.push_back(std::move(msg));
    });
    m_.Update(tui::WindowSizeMsg{80, 24});
  }

  // Applies the messages a command produces, and those posted meanwhile, until none is left.
  void Drain(tui::Cmd cmd) { testing::DrainInto(m_, *posted_, std::move(cmd)); }
  std::string Screen() { return tui::StripEscapes(m_.View()); }
  std::vector<std::string> Kinds() {
    std::vector<std::string> out;
    for (const auto& it : m_.items) out.push_back(std::to_string(it.Kind) + ":" + it.Content);
    return out;
  }
  static agent::Event PhaseEv(std::string p) {
    agent::Event e;
    e.Kind = agent::EventKind::kPhase;
    e.Phase = std::move(p);
    return e;
  }
  static J Transcript() {
    J msgs = J::array();
    msgs.push_back({{"role", "user"}, {"content", "list it"}});
    msgs.push_back({{"role", "assistant"},
                    {"content", ""},
                    {"tool_calls", "[{}]"},
                    {"reasoning_content", "hmm"},
                    {"provider_name", "mock"},
                    {"model_name", "echo"},
                    {"tokens_in", 1200},
                    {"tokens_out", 10}});
    msgs.push_back({{"role", "tool"}, {"content", "short [full output: tool_output id=3]"}, {"tool_call_id", "c1"}});
    msgs.push_back({{"role", "assistant"}, {"content", "**done**"}, {"provider_name", "mock"},
                    {"model_name", "echo"}, {"tokens_in", 1500}, {"tokens_out", 5}});
    J calls = J::array();
    calls.push_back({{"id", 3}, {"call_id", "c1"}, {"tool", "shell"}, {"arguments", R"({"cmd":"ls"})"},
                     {"status", "ok"}, {"output_bytes", 90000}});
    return J{{"messages", msgs}, {"tool_calls", calls}, {"cost", nullptr}};
  }

  std::shared_ptr<FakeClock> clock_ = std::make_shared<FakeClock>(1'700'000'000'000);
  std::shared_ptr<FakeConn> conn_;
  std::shared_ptr<Posted> posted_ = std::make_shared<Posted>();
  Model m_;
};

TEST(ModelStart, ConnectingUntilLaidOut) {
  Model m = New(nullptr, nullptr, 0, false);
  EXPECT_EQ(m.View(), "connecting...");
  EXPECT_EQ(m.input.placeholder(), "message or /command (ctrl+c to quit)");
  EXPECT_EQ(m.input.prompt(), "> ");
  EXPECT_EQ(m.input.char_limit(), 4096);
  // A load that arrives before any size lays the screen out at 80 by 24.
  m.Update(messagesMsg{});
  EXPECT_TRUE(m.ready);
  EXPECT_EQ(m.width, 80);
  EXPECT_EQ(m.height, 24);
  EXPECT_EQ(m.viewport.height(), 20);
  // Without a client the start loads but announces nothing.
  auto msgs = RunCmd(m.Init());
  ASSERT_EQ(msgs.size(), 2u);
  EXPECT_TRUE(std::any_cast<errMsg>(&msgs[0]));
  // A message of no known type changes nothing.
  EXPECT_FALSE(m.Update(std::string("stray")));
}

TEST(ModelStart, TinyTerminalAndZeroSize) {
  Model m = New(nullptr, nullptr, 1, false);
  m.Update(tui::WindowSizeMsg{30, 4});
  EXPECT_EQ(m.input.height(), 1);
  EXPECT_EQ(m.viewport.height(), 1);
  m.Update(tui::WindowSizeMsg{0, 0});
  EXPECT_EQ(m.width, 80);
  EXPECT_EQ(m.height, 24);
}

TEST_F(ModelTest, InitAnnouncesLoadsAndShowsTheHeader) {
  conn_->Answer("session.attach", J{{"session_id", 5}, {"turn_in_flight", true}});
  conn_->Answer("session.messages", Transcript());
  conn_->Answer("session.usage", J{{"usage", {{"cost_currency", "$"}, {"cost_amount", 0.5}}}});
  conn_->Answer("session.get", J{{"id", 5}, {"title", "fix\x1b[2Jbuild"}, {"project_name", "kiv"}});
  conn_->Answer("project.get", J{{"name", "kiv"}, {"host", "box"}});
  conn_->Answer("toolhost.list", J{{"hosts", J::array()}});
  conn_->Answer("config.sync.status", J{{"root", "kiv"}, {"out_of_sync", true}});
  Drain(m_.Init());
  EXPECT_THAT(conn_->Methods(), ElementsAre("session.attach", "session.messages", "session.usage", "session.get",
                                            "project.get", "toolhost.list", "config.sync.status"));
  EXPECT_EQ(m_.phase, "working");  // a turn was already running
  EXPECT_EQ(m_.sessionTitle, "fix\\x1b[2Jbuild");
  EXPECT_EQ(m_.hostWarn, "⚠ host box down │ Warning: `/config check`");
  EXPECT_EQ(m_.usage, "mock/echo │ ctx: 1.5k │ cost: $0.5");
  std::string screen = Screen();
  EXPECT_THAT(screen, HasSubstr("│ list it"));
  EXPECT_THAT(screen, HasSubstr("┆ thought"));
  EXPECT_THAT(screen, HasSubstr("· shell (ls) : ok, 87.9 KiB"));
  EXPECT_THAT(screen, HasSubstr("│ done"));
  EXPECT_THAT(screen, HasSubstr("Session: fix\\x1b[2Jbuild │ Project: kiv"));
  EXPECT_THAT(screen, HasSubstr("mock/echo │ ctx: 1.5k │ cost: $0.5"));
  EXPECT_THAT(screen, HasSubstr("> message or /command (ctrl+c to quit)"));
}

TEST_F(ModelTest, AttachAndInfoFailures) {
  conn_->Refuse("session.attach", Error("rpc -32000: nope"));
  Drain(m_.announceAttach(5));
  EXPECT_EQ(m_.status, "warning: could not announce attachment: rpc -32000: nope");
  conn_->Refuse("session.get", Error("rpc -32000: session 5: not found"));
  Drain(m_.reloadSessionInfo());
  ASSERT_EQ(m_.blocks.size(), 1u);
  EXPECT_EQ(m_.blocks[0].item.Content, "error: rpc -32000: session 5: not found");
  // Look-ups of the warnings that fail leave their parts out.
  conn_->Answer("session.get", J{{"id", 5}, {"title", "t"}, {"project_name", "p"}});
  conn_->Refuse("project.get", Error("no"));
  conn_->Refuse("config.sync.status", Error("no"));
  Drain(m_.reloadSessionInfo());
  EXPECT_EQ(m_.hostWarn, "");
  EXPECT_EQ(m_.sessionProject, "p");
  // A turn already running keeps the working clock it has.
  m_.Update(phaseMsg{"working"});
  int64_t started = m_.phaseStart;
  clock_->Advance(5000);
  m_.Update(attachMsg{std::nullopt, true});
  EXPECT_EQ(m_.phaseStart, started);
  // Only a lost connection marks the quit as one to dial again after.
  EXPECT_FALSE(m_.connLost);
  EXPECT_TRUE(IsQuit(m_.Update(ConnLost{})));
  EXPECT_TRUE(m_.connLost);
}

TEST(SessionHeader, HostAndConfigurationWarnings) {
  struct Case {
    const char* name;
    J project;                       // the project.get answer; null refuses the call
    J hosts;                         // the toolhost.list answer; null refuses the call
    std::optional<bool> outOfSync;   // none refuses config.sync.status
    std::string want;
  } cases[] = {
      {"run by the caller", J{{"host", "caller"}}, nullptr, false, ""},
      {"no host", J{{"host", ""}}, nullptr, true, "Warning: `/config check`"},
      {"pinned and up", J{{"host", "box"}}, J{{"hosts", J::array({J{{"name", "box"}}})}}, false, ""},
      {"pinned and down", J{{"host", "box"}}, J{{"hosts", J::array()}}, false, "⚠ host box down"},
      {"host list unreadable", J{{"host", "box"}}, nullptr, std::nullopt, ""},
      {"project unknown", nullptr, nullptr, true, "Warning: `/config check`"},
  };
  for (const auto& c : cases) {
    auto conn = std::make_shared<FakeConn>();
    conn->Answer("session.get", J{{"id", 9}, {"title", "t"}, {"project_name", "p"}});
    if (c.project.is_null()) {
      conn->Refuse("project.get", Error("rpc -32000: project p: not found"));
    } else {
      conn->Answer("project.get", c.project);
    }
    if (c.hosts.is_null()) {
      conn->Refuse("toolhost.list", Error("rpc -32000: down"));
    } else {
      conn->Answer("toolhost.list", c.hosts);
    }
    if (c.outOfSync) {
      conn->Answer("config.sync.status", J{{"root", "p"}, {"out_of_sync", *c.outOfSync}});
    } else {
      conn->Refuse("config.sync.status", Error("rpc -32000: no root"));
    }
    Model m = New(conn, nullptr, 9, false);
    for (auto& msg : RunCmd(m.reloadSessionInfo())) m.Update(msg);
    EXPECT_EQ(m.hostWarn, c.want) << c.name;
    EXPECT_EQ(m.sessionProject, "p") << c.name;
    EXPECT_TRUE(m.blocks.empty()) << c.name;
  }
}

TEST_F(ModelTest, StreamingTurn) {
  agent::Event narr;
  narr.Kind = agent::EventKind::kNarration;
  narr.Narration = "looking";
  agent::Event usage;
  usage.Kind = agent::EventKind::kUsage;
  usage.Usage = agent::Usage{"mock", "echo", 3000, 0, 0, 20, 0.0675, std::nullopt};
  agent::Event retry;
  retry.Kind = agent::EventKind::kRetry;
  retry.RetryAttempt = 2;
  retry.RetryDelay = std::chrono::milliseconds(4700);
  retry.RetryCause = "busy";
  conn_->Turn({{"Hel", {}}, {"lo", {}}, {"", narr}, {"x", {}}, {"", retry}, {"y", {}}, {"", usage}},
              J{{"content", "Helloy"}});
  tui::Cmd cmd;
  m_.input.SetValue("hi there");
  cmd = m_.Update(tui::KeyMsg{tui::NamedKey("enter")});
  EXPECT_TRUE(m_.busy);
  EXPECT_EQ(m_.phase, "working");
  EXPECT_EQ(m_.input.Value(), "");
  EXPECT_THAT(m_.history, ElementsAre("hi there"));
  // Apply everything except the reload at the end.
  conn_->Answer("session.messages", J{{"messages", J::array()}});
  std::vector<tui::Msg> out = RunCmd(cmd);
  std::vector<tui::Msg> stream = posted_->Take();
  for (auto& p : stream) m_.Update(p);
  EXPECT_THAT(Kinds(), ElementsAre("0:hi there", "1:Hello", "1:looking", "1:y"));
  EXPECT_TRUE(m_.items[1].Streaming);
  EXPECT_TRUE(m_.items[2].Narration);
  EXPECT_EQ(m_.retryNote, "");  // the token after the retry cleared it
  EXPECT_EQ(m_.usage, "mock/echo │ ctx: 3k │ cost: $0.0675");
  EXPECT_EQ(m_.usageIn, 0);  // a measured call adds its cost, not its tokens
  ASSERT_EQ(out.size(), 1u);
  auto* done = std::any_cast<chatDoneMsg>(&out[0]);
  ASSERT_TRUE(done);
  EXPECT_TRUE(done->streamed);
  EXPECT_THAT(conn_->Methods(), ElementsAre("chat.send"));
  EXPECT_EQ(conn_->Calls()[0].params["content"], "hi there");
  tui::Cmd reload = m_.Update(out[0]);
  EXPECT_FALSE(m_.busy);
  EXPECT_EQ(m_.phase, "idle");
  EXPECT_FALSE(m_.items[1].Streaming);
  EXPECT_THAT(Kinds(), ElementsAre("0:hi there", "1:Hello", "1:looking", "1:y"));  // streamed: nothing added
  Drain(reload);
  EXPECT_TRUE(m_.items.empty());  // the stored transcript replaced the provisional items
}

TEST_F(ModelTest, RetryEmptiesThePartialAnswer) {
  m_.Update(chatTokenMsg{"partial"});
  m_.Update(retryMsg{2, std::chrono::milliseconds(4700), "overloaded"});
  EXPECT_THAT(Kinds(), ElementsAre("1:"));
  EXPECT_EQ(m_.retryNote, "retry 2/5 in 4s: overloaded");
  EXPECT_THAT(Screen(), HasSubstr("retry 2/5 in 4s: overloaded"));
  m_.Update(chatTokenMsg{"again"});
  EXPECT_THAT(Kinds(), ElementsAre("1:again"));
  m_.Update(narrationMsg{"n"});
  m_.Update(retryMsg{0, {}, ""});
  EXPECT_EQ(m_.retryNote, "retrying…");
  EXPECT_THAT(Kinds(), ElementsAre("1:again", "1:n", "1:"));
}

TEST_F(ModelTest, FailedTurns) {
  m_.busy = true;
  m_.Update(chatTokenMsg{""});
  m_.items.push_back(m_.items.back());
  m_.Update(chatDoneMsg{Error("rpc -32000: provider down"), "", true});
  EXPECT_TRUE(m_.items.empty());
  ASSERT_EQ(m_.blocks.size(), 1u);
  EXPECT_EQ(m_.blocks[0].item.Content, "error: rpc -32000: provider down");
  EXPECT_EQ(m_.phase, "error");
  // A failure the server already stored adds no block but still marks the phase.
  m_.blocks.clear();
  m_.phase = "working";
  m_.Update(chatDoneMsg{rpc::RPCErrorAsError(rpc::RPCError{-32000, "stored", true}), "", false});
  EXPECT_TRUE(m_.blocks.empty());
  EXPECT_EQ(m_.phase, "error");
  // A stopped turn is no failure: its phase and its notice say so.
  const std::string stopped = "stopped: the turn was stopped before it ended; /retry resumes it";
  m_.phase = "working";
  m_.Update(chatDoneMsg{rpc::RPCErrorAsError(rpc::RPCError{-32000, stopped, false}), "", false});
  EXPECT_EQ(m_.phase, "stopped");
  ASSERT_EQ(m_.blocks.size(), 1u);
  EXPECT_EQ(m_.blocks[0].item.Content, stopped);
  EXPECT_FALSE(m_.blocks[0].item.IsErr);
  m_.blocks.clear();
  m_.Update(chatDoneMsg{rpc::RPCErrorAsError(rpc::RPCError{-32000, stopped, true}), "", false});
  EXPECT_EQ(m_.phase, "stopped");
  EXPECT_TRUE(m_.blocks.empty());
  // A provider that does not stream: the answer shows before the reload.
  m_.Update(chatDoneMsg{std::nullopt, "the answer", false});
  EXPECT_THAT(Kinds(), ElementsAre("1:the answer"));
  // /retry is refused while a turn runs or with no session.
  m_.busy = true;
  EXPECT_FALSE(m_.retry());
  EXPECT_EQ(m_.status, "a turn is running");
  m_.busy = false;
  m_.sessionID = 0;
  EXPECT_FALSE(m_.retry());
  EXPECT_EQ(m_.status, "no session attached");
}

// Model text, tool names, arguments and output, retry causes and errors all reach the screen
// through the cell grid: the frame holds the program's own colour codes and never a control
// from outside.
TEST_F(ModelTest, OutsideControlsNeverReachTheTerminal) {
  const std::string hostile = "\x1b]0;owned\x07\x1b[2J\x1b[31mred\xc2\x9b" "1m\r\b\x1bP+q\x1b\\";
  m_.Update(chatTokenMsg{"answer " + hostile});
  m_.Update(narrationMsg{"narration " + hostile});
  m_.Update(retryMsg{2, std::chrono::milliseconds(10), "cause " + hostile});
  m_.Update(ToolStarted("shell" + hostile, R"({"cmd":"x\u001b]0;owned\u0007"})", 1));
  m_.Update(ToolOutput("stdout", "output " + hostile));
  m_.Update(ToolDone("shell" + hostile, "done " + hostile, 0));
  m_.Update(ToolStarted("read_file", "{}", 2));
  m_.Update(ToolDoneErr("read_file", Error("failed " + hostile)));
  m_.Update(errMsg{Error("status " + hostile)});
  static const std::regex own_colours("\x1b\\[[0-9;:]*m");
  const std::string frame = std::regex_replace(m_.View(), own_colours, "");
  EXPECT_THAT(frame, HasSubstr("answer"));
  for (std::string_view control : {"\x1b", "\x07", "\xc2\x9b", "\r", "\b"}) {
    EXPECT_EQ(frame.find(control), std::string::npos) << ::testing::PrintToString(frame);
  }
}

TEST_F(ModelTest, TicksAndPhases) {
  tui::Cmd t1 = m_.Update(phaseMsg{"working"});
  ASSERT_TRUE(t1);
  EXPECT_EQ(m_.tickArmed, secondTickInterval);
  int64_t gen1 = m_.tickGen;
  int64_t started = m_.phaseStart;
  clock_->Advance(3000);
  EXPECT_FALSE(m_.Update(phaseMsg{"working"}));  // the pending tick is often enough
  EXPECT_EQ(m_.phaseStart, started);
  EXPECT_THAT(Screen(), HasSubstr("● working 0:03"));
  // A live tool wants a faster tick: a new generation; the old tick is stale when it comes.
  tui::Cmd t2 = m_.Update(ToolStarted("shell", R"({"cmd":"sleep 3"})", 9));
  ASSERT_TRUE(t2);
  EXPECT_EQ(m_.tickArmed, toolTickInterval);
  EXPECT_EQ(m_.tickGen, gen1 + 1);
  EXPECT_FALSE(m_.Update(tickMsg{gen1}));
  EXPECT_EQ(m_.spin, 0);
  EXPECT_TRUE(m_.Update(tickMsg{m_.tickGen}));
  EXPECT_EQ(m_.spin, 1);
  clock_->Advance(2500);
  m_.Update(tickMsg{m_.tickGen});
  EXPECT_THAT(Screen(), HasSubstr("· shell (sleep 3) : ⠹ 0:02"));
  // When nothing runs the ticking stops by itself.
  m_.Update(ToolDone("shell", "", 0));
  m_.Update(phaseMsg{"idle"});
  EXPECT_FALSE(m_.Update(tickMsg{m_.tickGen}));
  EXPECT_EQ(m_.tickArmed.count(), 0);
}

TEST_F(ModelTest, UsageOnTopOfTheTreeTotal) {
  J msgs = J::array();
  msgs.push_back({{"role", "assistant"}, {"content", "a"}, {"provider_name", "p"}, {"model_name", "m"},
                  {"tokens_in", 100}, {"tokens_out", 7}});
  conn_->Answer("session.messages", J{{"messages", msgs}});
  conn_->Answer("session.usage", J{{"usage", {{"cost_currency", "$"}, {"cost_amount", 0.50}}}});
  Drain(m_.reloadMessages());
  EXPECT_EQ(m_.usageBaseIn, 100);
  m_.Update(usageMsg{"p", "m", 200, 0, 0, 3, 0.10, std::nullopt});
  EXPECT_EQ(m_.usage, "p/m │ ctx: 200 │ cost: $0.6");
  m_.Update(usageMsg{"p", "m", 300, 50, 0, 3, 0, std::nullopt});
  EXPECT_EQ(m_.usageIn, 400);
  EXPECT_EQ(m_.usageCached, 50);
  EXPECT_EQ(m_.usageProvider, "p");
  // A transcript that names no model leaves the bar blank.
  conn_->Answer("session.messages", J{{"messages", J::array({{{"role", "user"}, {"content", "x"}}})}});
  conn_->Refuse("session.usage", Error("down"));
  Drain(m_.reloadMessages());
  EXPECT_EQ(m_.usage, "");
  EXPECT_EQ(m_.treeCurrency, "");
}

// Cache writes kept for an hour cost more than those kept five minutes: the live tally prices
// them at their own rate, from the usage event as from the stored messages.
TEST_F(ModelTest, TheLiveTallyPricesHourLongCacheWritesAtTheirRate) {
  db::ModelCost cost;
  cost.ProviderName = "p";
  cost.ModelName = "m";
  cost.Currency = "$";
  cost.Input = 3;
  cost.CacheWrite = 3.75;
  cost.CacheWrite1h = 6;
  cost.Output = 15;
  // 100,000 input tokens, all written to the cache, 80,000 of them for an hour; 1,000 out.
  const double want = (20'000 * 3.75 + 80'000 * 6.0 + 1'000 * 15.0) / 1e6;
  agent::Event ev;
  ev.Kind = agent::EventKind::kUsage;
  ev.Usage = agent::Usage{"p", "m", 100'000, 0, 100'000, 1'000, 0, json::Sorted::parse(cost.ToJSON().dump())};
  ev.Usage->CacheWrite1h = 80'000;
  auto msg = eventMsg(ev);
  ASSERT_TRUE(msg);
  m_.Update(*msg);
  EXPECT_EQ(m_.usage, usageLineFrom("p", "m", 100'000, "$", want));
  EXPECT_NE(m_.usage, usageLineFrom("p", "m", 100'000, "$", (100'000 * 3.75 + 1'000 * 15.0) / 1e6));

  // The same call as the stored transcript holds it.
  storedMessage a = storedMessageFromJSON(J{{"role", "assistant"}, {"content", "a"}, {"provider_name", "p"},
                                            {"model_name", "m"}, {"tokens_in", 100'000},
                                            {"tokens_cache_write", 100'000}, {"tokens_cache_write_1h", 80'000},
                                            {"tokens_out", 1'000}});
  auto held = modelCostFromJSON(J::parse(cost.ToJSON().dump()));
  ASSERT_TRUE(held);
  EXPECT_EQ(usageBarFromMessages({a}, held, std::nullopt), usageLineFrom("p", "m", 100'000, "$", want));
}

TEST_F(ModelTest, LocalAndRemoteToolRuns) {
  m_.Update(ToolStarted("shell", "{}", 1));
  m_.Update(ToolStarted("shell", "{}", 2));
  m_.Update(ToolOutput("stdout", "part"));
  m_.Update(ToolDone("shell", "", 0));  // no output: the streamed text stays
  EXPECT_EQ(m_.items[1].Kind, KindTool);
  EXPECT_EQ(m_.items[1].Content, "part");
  EXPECT_EQ(m_.items[0].Kind, KindToolLive);  // the end went to the newer one
  m_.Update(ToolDone("shell", "whole output", 3));
  EXPECT_EQ(m_.items[0].Content, "whole output");
  EXPECT_EQ(m_.items[0].ExitCode, 3);
  EXPECT_EQ(m_.items[0].OutBytes, 0);
  m_.Update(ToolDone("nothing_live", "x", 0));  // no live item: nothing changes
  m_.Update(ToolStarted("read_file", "{}", 4));
  m_.Update(narrationMsg{"meanwhile"});
  m_.Update(ToolOutput("stdout", "dropped"));
  EXPECT_EQ(m_.items[2].Content, "");  // the last item is not the live call
  EXPECT_EQ(m_.items[3].Content, "meanwhile");
  m_.items.pop_back();
  m_.Update(ToolDoneErr("read_file", Error("no such file")));
  EXPECT_EQ(m_.items[2].Err, "no such file");
  EXPECT_THAT(Screen(), HasSubstr("· read_file : error"));
  EXPECT_THAT(Screen(), HasSubstr("  no such file"));

  toolEventRecord other{6, 1, "started", "grep", "{}", 0, "", 0, ""};
  m_.Update(ToolEvent(other));
  EXPECT_EQ(m_.items.size(), 3u);
  m_.busy = true;
  m_.Update(ToolEvent({5, 11, "started", "grep", R"({"pattern":"x"})", 0, "", 0, ""}));
  EXPECT_EQ(m_.items.back().Kind, KindToolLive);
  m_.Update(ToolEvent({5, 11, "done", "grep", "", 1, "", 2048, ""}));
  EXPECT_EQ(m_.items.back().ExitCode, 1);
  EXPECT_EQ(m_.items.back().OutBytes, 2048);
  m_.Update(ToolEvent({5, 12, "started", "web", "{}", 0, "", 0, ""}));
  m_.Update(ToolEvent({5, 12, "done", "web", "", 7, "timed out", 99, ""}));
  EXPECT_EQ(m_.items.back().Err, "timed out");
  EXPECT_EQ(m_.items.back().ExitCode, 0);
  EXPECT_EQ(m_.items.back().OutBytes, 0);
  auto rec = toolEventRecord::FromJSON(J{{"session_id", 5}, {"phase", "done"}, {"exit_code", "x"}});
  EXPECT_FALSE(rec);
}

// Output streaming into an unfolded live call is drawn at the spinner's tick, once for all the
// chunks that came meanwhile, not once per chunk; the end of the call is drawn at once.
TEST_F(ModelTest, FastOutputOfAnUnfoldedCallIsDrawnAtTheTick) {
  m_.Update(ToolStarted("shell", "{}", 8));
  m_.cursor = m_.tailCursor();
  m_.Update(tui::KeyMsg{tui::NamedKey("ctrl+o")});
  ASSERT_TRUE(m_.items[0].Peeked);
  for (int i = 0; i < 200; ++i) m_.Update(ToolOutput("stdout", "row" + std::to_string(i) + "\n"));
  EXPECT_EQ(m_.items[0].Content.substr(0, 10), "row0\nrow1\n");
  EXPECT_THAT(Screen(), ::testing::Not(HasSubstr("row199")));
  m_.Update(tickMsg{m_.tickGen});
  EXPECT_THAT(Screen(), HasSubstr("row199"));
  m_.Update(ToolOutput("stdout", "last\n"));
  m_.Update(ToolDone("shell", "", 0));
  EXPECT_THAT(Screen(), HasSubstr("last"));
}

TEST_F(ModelTest, PeekingFetchesOnceAndSurvivesReloads) {
  conn_->Answer("session.messages", Transcript());
  conn_->Answer("session.usage", J{{"usage", nullptr}});
  Drain(m_.reloadMessages());
  // Put the cursor on the shell line and expand it.
  int shellLine = -1;
  for (int i = 0; i < m_.lineCount(); ++i) {
    int idx = m_.itemAtLine(i);
    if (idx >= 0 && m_.transOf[idx] >= 0 && m_.items[m_.transOf[idx]].Kind == KindTool) shellLine = i;
  }
  ASSERT_GE(shellLine, 0);
  m_.cursor = shellLine;
  conn_->Refuse("toolcall.output", Error("rpc -32000: gone"));
  tui::Cmd fetch = m_.Update(tui::KeyMsg{tui::NamedKey("ctrl+o")});
  ASSERT_TRUE(fetch);
  EXPECT_THAT(Screen(), HasSubstr("… fetching full output (87.9 KiB) …"));
  Drain(fetch);
  EXPECT_THAT(Screen(), HasSubstr("error fetching output: rpc -32000: gone"));
  auto calls = conn_->Calls();
  EXPECT_EQ(calls.back().params, (J{{"session_id", 5}, {"call_id", 3}, {"max", 65536}}));
  // A failed fetch is not tried again, not even after a reload; the call stays expanded.
  Drain(m_.reloadMessages());
  EXPECT_TRUE(m_.items[2].Peeked);
  EXPECT_EQ(conn_->Methods().back(), "session.usage");
  // A new session's worth of cache: a fetched output is shown and not fetched twice.
  m_.peekErr->clear();
  conn_->Answer("toolcall.output", J{{"output", "the whole output"}, {"output_format", "text"}});
  Drain(m_.ensurePeekFetches());
  EXPECT_THAT(Screen(), HasSubstr("the whole output"));
  size_t n = conn_->Calls().size();
  Drain(m_.reloadMessages());
  EXPECT_EQ(conn_->Calls().size(), n + 2);  // only the two load calls
  // ctrl+o on a rule line does nothing; on reasoning it unfolds the text.
  m_.cursor = 0;
  EXPECT_FALSE(m_.togglePeekAtCursor());
  for (int i = 0; i < m_.lineCount(); ++i) {
    int idx = m_.itemAtLine(i);
    if (idx >= 0 && m_.items[m_.transOf[idx]].Kind == KindReasoning) m_.cursor = i;
  }
  m_.Update(tui::KeyMsg{tui::NamedKey("ctrl+o")});
  EXPECT_THAT(Screen(), HasSubstr("┆ hmm"));
  // A notice block cannot be expanded.
  m_.Update(configMsg{"note"});
  m_.cursor = m_.tailCursor();
  EXPECT_FALSE(m_.togglePeekAtCursor());
}

TEST_F(ModelTest, CompleteOutputNeedsNoFetch) {
  m_.Update(ToolStarted("shell", "{}", 8));
  m_.Update(ToolDone("shell", "all of it", 0));
  m_.cursor = m_.tailCursor();
  EXPECT_FALSE(m_.Update(tui::KeyMsg{tui::NamedKey("ctrl+o")}));
  EXPECT_TRUE(m_.items[0].Peeked);
  EXPECT_THAT(Screen(), HasSubstr("all of it"));
  EXPECT_TRUE(conn_->Calls().empty());
}

TEST_F(ModelTest, PagingAndFollowingTheTail) {
  for (int i = 0; i < 30; ++i) m_.Update(configMsg{"notice " + std::to_string(i)});
  int lines = m_.viewport.TotalLines();
  ASSERT_GT(lines, m_.viewport.height());
  EXPECT_TRUE(m_.viewport.AtBottom());
  EXPECT_EQ(m_.cursor, m_.tailCursor());
  m_.Update(tui::KeyMsg{tui::NamedKey("pgup")});
  EXPECT_FALSE(m_.viewport.AtBottom());
  // The cursor goes to the first visible line, or the next one when that is a blank.
  EXPECT_GE(m_.cursor, m_.viewport.YOffset());
  EXPECT_LE(m_.cursor, m_.viewport.YOffset() + 1);
  EXPECT_GE(m_.itemAtLine(m_.cursor), 0);
  // New output does not move a pane that was scrolled up.
  int off = m_.viewport.YOffset();
  m_.Update(configMsg{"more"});
  EXPECT_EQ(m_.viewport.YOffset(), off);
  m_.Update(tui::KeyMsg{tui::NamedKey("end")});
  EXPECT_TRUE(m_.viewport.AtBottom());
  // Paging down on the last page puts the cursor on the last entry line, the pane stays.
  m_.cursor = 0;
  off = m_.viewport.YOffset();
  m_.input.SetValue("x");
  m_.Update(tui::KeyMsg{tui::NamedKey("ctrl+d")});
  EXPECT_EQ(m_.viewport.YOffset(), off);
  EXPECT_EQ(m_.cursor, m_.tailCursor());
  EXPECT_EQ(m_.input.Value(), "x");
}

// A long session costs what changed: a streamed delta lays out the answer alone, paging and
// stepping lay out nothing, and a new width lays out every entry once.
TEST_F(ModelTest, ADeltaOrAPageKeyLaysOutOnlyWhatChanged) {
  for (int i = 0; i < 2500; ++i) {
    m_.items.push_back(Item{.Kind = KindUser, .Content = "question " + std::to_string(i)});
    m_.items.push_back(Item{.Kind = KindAssistant, .Content = "**answer** " + std::to_string(i)});
  }
  int64_t seen = m_.layout.LaidOut();
  auto laidOut = [&] { return m_.layout.LaidOut() - std::exchange(seen, m_.layout.LaidOut()); };
  m_.Update(tui::WindowSizeMsg{100, 30});
  EXPECT_EQ(laidOut(), 5000);
  m_.Update(chatTokenMsg{"the answer"});
  EXPECT_EQ(laidOut(), 1);
  m_.Update(chatTokenMsg{" goes on"});
  EXPECT_EQ(laidOut(), 1);
  EXPECT_THAT(Screen(), HasSubstr("the answer goes on"));
  for (const char* key : {"pgup", "pgup", "alt+up", "alt+down", "pgdown", "end"}) {
    SCOPED_TRACE(key);
    const int before = m_.viewport.YOffset() * 100000 + m_.cursor;
    m_.Update(tui::KeyMsg{tui::NamedKey(key)});
    EXPECT_NE(m_.viewport.YOffset() * 100000 + m_.cursor, before);  // the key did move the view
    EXPECT_EQ(laidOut(), 0);
    EXPECT_EQ(static_cast<int>(tui::SplitLines(m_.outputView()).size()), m_.viewport.height());
  }
  EXPECT_TRUE(m_.viewport.AtBottom());
  m_.Update(chatTokenMsg{" and on"});
  EXPECT_EQ(laidOut(), 1);
  EXPECT_THAT(Screen(), HasSubstr("the answer goes on and on"));
  m_.Update(tui::WindowSizeMsg{90, 30});
  EXPECT_EQ(laidOut(), 5001);
}

// A call shown as this client ran or refused it stays when a read of the store lands meanwhile
// without it, and gives way to the stored one once the store holds it.
TEST_F(ModelTest, ACallShownHereSurvivesAReadThatDoesNotHoldIt) {
  m_.Update(ToolStarted("shell", R"({"cmd":"ls"})", 3));
  m_.Update(ToolDoneErr("shell", Error("shell: refused: not this client's turn")));
  conn_->Answer("session.messages", J{{"messages", J::array({{{"role", "user"}, {"content", "hello"}}})},
                                      {"tool_calls", J::array()}, {"cost", nullptr}});
  conn_->Answer("session.usage", J{{"usage", nullptr}});
  Drain(m_.reloadMessages());
  ASSERT_EQ(m_.items.size(), 2u);
  EXPECT_EQ(m_.items[0].Content, "hello");
  EXPECT_EQ(m_.items[1].CallID, 3);
  EXPECT_THAT(Screen(), HasSubstr("refused: not this client's turn"));
  // Once stored, the call is read like any other: one entry, not two.
  conn_->Answer("session.messages", Transcript());
  Drain(m_.reloadMessages());
  EXPECT_EQ(std::count_if(m_.items.begin(), m_.items.end(), [](const Item& it) { return it.CallID == 3; }), 1);
  EXPECT_EQ(m_.items.size(), 4u);
}

// Paging down to the bottom puts the cursor on the last entry's first line, as paging puts it on
// the start of every other entry, so ctrl+o has the whole of it under the cursor.
TEST_F(ModelTest, PagingToTheBottomPutsTheCursorOnTheLastEntrysStart) {
  for (const char* key : {"pgdown", "ctrl+d"}) {
    SCOPED_TRACE(key);
    for (int i = 0; i < 30; ++i) m_.Update(configMsg{"notice " + std::to_string(i)});
    m_.Update(configMsg{"the last notice\n  row 2\n  row 3\n  row 4\n  row 5"});
    m_.input.SetValue("x");  // ctrl+d pages only with something typed
    for (int i = 0; i < 3; ++i) m_.Update(tui::KeyMsg{tui::NamedKey("pgup")});
    ASSERT_FALSE(m_.viewport.AtBottom());
    for (int i = 0; i < 50 && !m_.viewport.AtBottom(); ++i) m_.Update(tui::KeyMsg{tui::NamedKey(key)});
    ASSERT_TRUE(m_.viewport.AtBottom());
    EXPECT_EQ(m_.entryStart(m_.cursor), m_.cursor);
    EXPECT_EQ(m_.entryEnd(m_.cursor), m_.viewport.TotalLines() - 2);  // the last entry, its blank line after
    const auto rows = tui::SplitLines(Screen());
    const int row = m_.cursor - m_.viewport.YOffset();
    ASSERT_GE(row, 0);
    ASSERT_LT(row, static_cast<int>(rows.size()));
    EXPECT_THAT(rows[row], HasSubstr("the last notice"));
    m_.Update(tui::KeyMsg{tui::NamedKey("end")});
  }
}

// Unfolding a large call at the bottom of the pane keeps the call's own line on screen, with the
// output below it; an output fetched cut at its end says what was left out.
TEST_F(ModelTest, UnfoldingABigCallKeepsItsLineAndMarksTheCut) {
  J msgs = J::array();
  msgs.push_back({{"role", "user"}, {"content", "dump it"}});
  for (int i = 0; i < 20; ++i) msgs.push_back({{"role", "assistant"}, {"content", "step " + std::to_string(i)}});
  msgs.push_back({{"role", "assistant"}, {"content", ""}, {"tool_calls", "[{}]"}});
  msgs.push_back({{"role", "tool"}, {"content", "head [full output: tool_output id=9]"}, {"tool_call_id", "c9"}});
  msgs.push_back({{"role", "assistant"}, {"content", "dumped"}});
  J calls = J::array();
  calls.push_back({{"id", 9}, {"call_id", "c9"}, {"tool", "shell"}, {"arguments", R"({"cmd":"dump"})"},
                   {"status", "ok"}, {"output_bytes", 10 << 20}});
  conn_->Answer("session.messages", J{{"messages", msgs}, {"tool_calls", calls}, {"cost", nullptr}});
  conn_->Answer("session.usage", J{{"usage", nullptr}});
  Drain(m_.reloadMessages());
  ASSERT_TRUE(m_.viewport.AtBottom());
  m_.Update(tui::KeyMsg{tui::NamedKey("alt+up")});  // onto the call, just above the last reply
  ASSERT_THAT(tui::SplitLines(Screen())[m_.cursor - m_.viewport.YOffset()], HasSubstr("shell"));
  // The first 64 KiB, as the server cuts them: inside a line.
  std::string head;
  for (int i = 0; head.size() < 65536; ++i) head += "output row " + std::to_string(i) + " of the dump\n";
  head.resize(65536);
  conn_->Answer("toolcall.output", J{{"output", head}, {"output_format", "text"}});
  tui::Cmd fetch = m_.Update(tui::KeyMsg{tui::NamedKey("ctrl+o")});
  ASSERT_TRUE(fetch);
  auto callRowShown = [&] {
    const auto rows = tui::SplitLines(Screen());
    const int r = m_.cursor - m_.viewport.YOffset();
    ASSERT_GE(r, 0);
    ASSERT_LT(r, m_.viewport.height());
    EXPECT_THAT(rows[r], HasSubstr("shell (dump)"));
  };
  callRowShown();
  Drain(fetch);
  callRowShown();
  EXPECT_THAT(Screen(), HasSubstr("output row 0 of the dump"));
  // The end of what was fetched is marked as cut.
  for (int i = 0; i < 10000 && !m_.viewport.AtBottom(); ++i) m_.Update(tui::KeyMsg{tui::NamedKey("pgdown")});
  ASSERT_TRUE(m_.viewport.AtBottom());
  EXPECT_THAT(Screen(), HasSubstr("… cut: " + formatBytes((10 << 20) - 65536) + " left out"));
}

// The cursor line belongs to an entry: resizes wrap every entry anew and the cursor stays on the
// entry the person put it on, so ctrl+o acts on what they picked.
TEST_F(ModelTest, TheCursorLineStaysOnItsEntryAcrossResizes) {
  for (int i = 0; i < 12; ++i) {
    Item it;
    it.Kind = i % 2 == 0 ? KindUser : KindAssistant;
    it.Content = "entry " + std::to_string(i) + ": " + std::string(static_cast<size_t>(40 + 17 * i), 'w');
    for (size_t at = 5; at < it.Content.size(); at += 9) it.Content[at] = ' ';
    m_.items.push_back(it);
  }
  for (int i = 0; i < 6; ++i) m_.Update(configMsg{"notice " + std::to_string(i) + std::string(60, '.')});
  auto entryAtCursor = [&]() -> std::string {
    if (m_.cursor < 0 || m_.cursor >= m_.lineCount()) return "<none>";
    int idx = m_.itemAtLine(m_.cursor);
    if (idx < 0) return "<blank>";
    int t = m_.transOf[idx];
    if (t >= 0) return m_.items[t].Content.substr(0, 9);
    return "block " + std::to_string(std::count(m_.transOf.begin(), m_.transOf.begin() + idx, -1));
  };
  for (int pages : {1, 3}) {
    SCOPED_TRACE(pages);
    m_.Update(tui::WindowSizeMsg{80, 24});
    m_.Update(tui::KeyMsg{tui::NamedKey("end")});
    for (int i = 0; i < pages; ++i) m_.Update(tui::KeyMsg{tui::NamedKey("pgup")});
    const std::string picked = entryAtCursor();
    ASSERT_NE(picked, "<none>");
    ASSERT_NE(picked, "<blank>");
    for (auto [w, h] : {std::pair{40, 24}, {120, 30}, {23, 10}, {200, 50}, {80, 24}}) {
      m_.Update(tui::WindowSizeMsg{w, h});
      EXPECT_EQ(entryAtCursor(), picked) << w << "x" << h;
      EXPECT_GE(m_.cursor, m_.viewport.YOffset()) << w << "x" << h;
      EXPECT_LT(m_.cursor, m_.viewport.YOffset() + m_.viewport.height()) << w << "x" << h;
    }
  }
}

// The cursor line steps entry by entry (alt+up / alt+down, ctrl+up / ctrl+down), so every tool
// call can be unfolded from the keyboard, whether the transcript fits the pane or not.
TEST_F(ModelTest, TheCursorLineStepsOntoEveryToolCall) {
  J msgs = J::array();
  J calls = J::array();
  msgs.push_back({{"role", "user"}, {"content", "read the four files"}});
  for (int i = 1; i <= 4; ++i) {
    const std::string id = "c" + std::to_string(i);
    msgs.push_back({{"role", "assistant"}, {"content", i == 1 ? "reading them" : ""}, {"tool_calls", "[{}]"}});
    msgs.push_back({{"role", "tool"}, {"content", "line one\nline two"}, {"tool_call_id", id}});
    calls.push_back({{"id", 10 + i}, {"call_id", id}, {"tool", "read_file"},
                     {"arguments", R"({"path":"f)" + std::to_string(i) + R"(.txt"})"}, {"status", "ok"},
                     {"output_bytes", 17}});
  }
  std::string answer = "all four read";
  for (int i = 0; i < 12; ++i) answer += "\n\nparagraph " + std::to_string(i);
  msgs.push_back({{"role", "assistant"}, {"content", answer}});
  struct Case {
    int width, height;
    const char* up;
    const char* down;
  } cases[] = {{80, 60, "alt+up", "alt+down"}, {80, 14, "ctrl+up", "ctrl+down"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.height);
    m_.Update(tui::WindowSizeMsg{c.width, c.height});
    m_.items.clear();  // nothing unfolded from the case before
    conn_->Answer("session.messages", J{{"messages", msgs}, {"tool_calls", calls}, {"cost", nullptr}});
    conn_->Answer("session.usage", J{{"usage", nullptr}});
    Drain(m_.reloadMessages());
    ASSERT_EQ(m_.viewport.TotalLines() <= m_.viewport.height(), c.height == 60);
    auto underCursor = [&]() -> const Item* {
      int merged = m_.itemAtLine(m_.cursor);
      if (merged < 0 || m_.transOf[merged] < 0) return nullptr;
      return &m_.items[m_.transOf[merged]];
    };
    // Up from the last answer: each press one entry, each seen once, in order, always in view.
    std::vector<int64_t> seen;
    int presses = 0;
    while (presses < 20) {
      int before = m_.cursor;
      m_.Update(tui::KeyMsg{tui::NamedKey(c.up)});
      if (m_.cursor == before) break;
      ++presses;
      ASSERT_GE(m_.cursor - m_.viewport.YOffset(), 0);
      ASSERT_LT(m_.cursor - m_.viewport.YOffset(), m_.viewport.height());
      const Item* it = underCursor();
      ASSERT_NE(it, nullptr);
      if (it->Kind == KindTool) seen.push_back(it->CallID);
    }
    EXPECT_EQ(seen, (std::vector<int64_t>{14, 13, 12, 11}));
    EXPECT_EQ(presses, 6);  // four calls, the narration, the question
    // Down to the second call, unfold it, and the cursor stays on it.
    for (int i = 0; i < 3; ++i) m_.Update(tui::KeyMsg{tui::NamedKey(c.down)});
    ASSERT_NE(underCursor(), nullptr);
    EXPECT_EQ(underCursor()->CallID, 12);
    m_.Update(tui::KeyMsg{tui::NamedKey("ctrl+o")});
    EXPECT_TRUE(m_.items[underCursor() - m_.items.data()].Peeked);
    EXPECT_EQ(underCursor()->CallID, 12);
    EXPECT_THAT(Screen(), HasSubstr("line two"));
    // End gives the tail back.
    m_.Update(tui::KeyMsg{tui::NamedKey("end")});
    EXPECT_EQ(m_.cursor, m_.tailCursor());
    EXPECT_FALSE(m_.cursorHeld);
  }
}

// The input taking rows (typing a long line, recalling one) or giving them back (sending) leaves
// a pane that followed the tail on the tail, so the line sent is in view; one scrolled up stays.
TEST_F(ModelTest, TheTailIsFollowedAcrossInputHeightChanges) {
  for (int i = 0; i < 30; ++i) m_.Update(configMsg{"notice " + std::to_string(i)});
  ASSERT_TRUE(m_.viewport.AtBottom());
  const int paneRows = m_.viewport.height();
  std::string longLine;
  for (int i = 0; i < 25; ++i) longLine += "word ";
  longLine += "end";
  m_.Update(tui::KeyMsg{tui::RunesKey(longLine)});
  ASSERT_GT(m_.input.height(), 1);
  ASSERT_LT(m_.viewport.height(), paneRows);
  EXPECT_TRUE(m_.viewport.AtBottom());
  EXPECT_THAT(Screen(), HasSubstr("notice 29"));
  m_.Update(tui::KeyMsg{tui::NamedKey("enter")});
  EXPECT_EQ(m_.viewport.height(), paneRows);
  EXPECT_TRUE(m_.viewport.AtBottom());
  EXPECT_THAT(Screen(), HasSubstr("│ word word"));
  // Recalled from the history, the long line takes its rows again: the tail stays in view.
  m_.Update(chatDoneMsg{std::nullopt, "done", false});
  m_.Update(tui::KeyMsg{tui::NamedKey("up")});
  ASSERT_EQ(m_.input.Value(), longLine);
  EXPECT_TRUE(m_.viewport.AtBottom());
  // A pane paged up keeps the lines it shows while the input shrinks back.
  m_.Update(tui::KeyMsg{tui::NamedKey("pgup")});
  const int off = m_.viewport.YOffset();
  ASSERT_FALSE(m_.viewport.AtBottom());
  m_.Update(tui::KeyMsg{tui::NamedKey("down")});
  ASSERT_EQ(m_.input.Value(), "");
  EXPECT_EQ(m_.input.height(), 1);
  EXPECT_EQ(m_.viewport.YOffset(), off);
}

}  // namespace
}  // namespace kiv::ui
