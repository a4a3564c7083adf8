// The subagent verbs that follow children (status, output, send, wait, extend, kill) and the
// ask_parent tool, against a real store with recording Wake and CancelTurn hooks.
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "db/config/models.h"
#include "db/work/jobs.h"
#include "subagent_fixture.h"

namespace kiv::agent {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::StartsWith;
using testing::SubagentTest;

using VerbTest = SubagentTest;

// Calls the subagent tool's verbs and ask_parent with JSON arguments, as a session would, and
// compares the answers with full texts, since the calling model sees nothing but that text. A test
// builds a small family in the store: session_ is the parent, Child adds a session with an
// activity under it, Say adds to a transcript and Notify puts a notice in an inbox. The verb then
// runs, and the test reads back the answer, the activity rows, the pending inboxes and the
// recorded wakes and cancels. The store assigns the ids, so expected texts are put together at run
// time with this helper.
std::string Id(int64_t id) { return std::to_string(id); }

// ---- status ----

TEST_F(VerbTest, StatusListsChildrenWithTheirFigures) {
  EXPECT_EQ(SubOK(R"({"verb":"status"})"), "no subagents");
  db::Activity act;
  int64_t a = Child(session_, "fixer", "running", &act);
  // Twelve messages of 10 and 5 tokens give the 12 turns and 12 × 15 = 180 tokens expected below.
  // User and assistant messages both count as turns, or the figure would be 6.
  for (int i = 0; i < 12; ++i) Say(a, i % 2 ? "assistant" : "user", "m", 10, 5);
  // These two rows add to the extension record and leave the deadline alone: the status below
  // still shows the full 1h0m0s. 600000 ms is printed as +10m0s, 60000 ms as +1m0s, and the empty
  // reason as a dash.
  ASSERT_TRUE(db::AddActivityExtension(*db_, ctx_, act.ID, session_, 600000, "tests pass"));
  ASSERT_TRUE(db::AddActivityExtension(*db_, ctx_, act.ID, session_, 60000, ""));
  std::string one = SubOK(R"({"verb":"status","id":)" + Id(a) + "}");
  // MatchesRegex must match the whole answer, so an extra line or a trailing newline would fail
  // here. Just the clock times are left open, as they depend on when the test runs.
  EXPECT_THAT(one, MatchesRegex("subagent " + Id(a) +
                                " \"fixer\" — running, alias main, 0s elapsed, 1h0m0s remaining, 12 turns, 180 tokens, "
                                "deadline [0-9][0-9]:[0-9][0-9]:[0-9][0-9]\n  extensions:\n"
                                "    \\+10m0s by session " +
                                Id(session_) + " at [0-9:]+: tests pass\n    \\+1m0s by session " + Id(session_) +
                                " at [0-9:]+: -"));

  int64_t f = Child(session_, "", "running");
  ASSERT_TRUE(db::SetActivityFailure(*db_, ctx_, ActivityOf(f).ID, "failed", "provider_refused"));
  // Blank lines and doubled spaces test the folding: each run of whitespace has to become one
  // space. At 20 + 100 × 12 = 1220 characters the text is also long enough to be cut, which the
  // ellipsis check below relies on.
  std::string long_error = "the provider said:\n\n";
  for (int i = 0; i < 100; ++i) long_error += "overloaded  ";
  Say(f, "error", long_error);
  int64_t plain = NewSession();  // a child without an activity is left out
  ASSERT_TRUE(db::SetSessionSubagent(*db_, ctx_, plain, session_, "", 1, "", "", "", "", 0));
  std::string all = SubOK(R"({"verb":"status"})");
  // The tail starts at the failed child's entry and runs to the end of the answer. The EndsWith
  // check on it therefore also shows that this child is listed last and that nothing follows its
  // error line.
  auto lines = all.substr(all.find("subagent " + Id(f)));
  EXPECT_THAT(lines, StartsWith("subagent " + Id(f) + " \"-\" — failed (provider_refused), alias main,"));
  // 15 is the length of the searched marker: a newline, two spaces and the twelve characters of
  // "last error: ". Change both together.
  std::string last = lines.substr(lines.find("\n  last error: ") + 15);
  EXPECT_THAT(last, StartsWith("the provider said: overloaded overloaded"));
  EXPECT_THAT(last, ::testing::EndsWith("…"));
  EXPECT_EQ(all.find("subagent " + Id(plain)), std::string::npos);
  EXPECT_NE(all.back(), '\n');

  // Two different refusals: a session that exists but has another place in the tree is "not a
  // child", while an id without a row is "not found".
  int64_t stranger = NewSession();
  EXPECT_EQ(SubErr(R"({"verb":"status","id":)" + Id(stranger) + "}"),
            "session " + Id(stranger) + " is not a child of this session");
  EXPECT_EQ(SubErr(R"({"verb":"status","id":99999})"), "session 99999: not found");
}

TEST_F(VerbTest, StatusGivesTimeRemainingOnlyWhileAChildIsLive) {
  struct Case {
    std::string state;
    bool remaining;
  } cases[] = {{"running", true}, {"idle", true},   {"exited", false},
               {"killed", false}, {"timed_out", false}, {"failed", false}};
  for (const auto& c : cases) {
    // Ten minutes before its deadline, or fifteen seconds past it.
    int64_t id = Child(session_, c.state, "running", nullptr, c.remaining ? 600000 : -15000);
    // The child is created running, so that it gets a deadline, and is then moved to the state
    // under test. A few milliseconds pass before status reads the clock, so the remaining time has
    // to be rounded: 599.99 s must show as 10m0s, not 9m59s.
    SetState(id, c.state);
    std::string line = SubOK(R"({"verb":"status","id":)" + Id(id) + "}");
    if (c.remaining) {
      EXPECT_THAT(line, HasSubstr(" elapsed, 10m0s remaining, 0 turns")) << c.state;
    } else {
      EXPECT_THAT(line, HasSubstr(" elapsed, 0 turns")) << c.state;
      EXPECT_THAT(line, ::testing::Not(HasSubstr("remaining"))) << c.state;
    }
  }
}

// An ended child's time stopped at its end: one that timed out 20 s after it started, fifteen
// minutes ago, shows 20s, not the time since it started.
TEST_F(VerbTest, StatusOfAnEndedChildCountsToItsEnd) {
  int64_t id = Child(session_, "late", "running");
  SetState(id, "timed_out");
  const int64_t started = NowMs() - 15 * 60000;
  // The update comes after SetState so that the times chosen here are the ones that stand.
  // Counting to the present would print 15m0s; finished_at minus created_at is 20000 ms, hence
  // 20s.
  ASSERT_TRUE(db_->Exec(ctx_, "UPDATE activities SET created_at = ?, finished_at = ? WHERE id = ?", started,
                        started + 20000, ActivityOf(id).ID));
  EXPECT_THAT(SubOK(R"({"verb":"status","id":)" + Id(id) + "}"), HasSubstr(" — timed_out, alias main, 20s elapsed, "));
}

// ---- output ----

class OutputTest : public SubagentTest {
 protected:
  // Gives the caller a model with the usable window and a last request of tokens_in.
  void Window(int usable, int64_t tokens_in) {
    // The read bound needs all three rows: the usable context on the model, the model on the
    // session, and an assistant message whose TokensIn stands for the last prompt the provider
    // counted. Headroom is usable minus tokens_in, so Window(10000, 7000) leaves 3000 tokens.
    ASSERT_TRUE(db::SetModelUsableContext(*db_, ctx_, model_.ProviderID, model_.Name, usable));
    ASSERT_TRUE(db::SetSessionModel(*db_, ctx_, session_, model_.ID, ""));
    db::NewMessage m;
    m.SessionID = session_;
    m.Role = "assistant";
    m.Content = "measured";
    m.ModelID = model_.ID;
    m.TokensIn = tokens_in;
    ASSERT_TRUE(db::AddMessage(*db_, ctx_, m));
  }
  // The extra text is pasted in right after the id, so it has to begin with a comma, as in
  // ,"max":15000. An answer that isn't JSON makes parse throw, which fails the test.
  nlohmann::json Read(int64_t child, const std::string& extra = "") {
    std::string out = SubOK(R"({"verb":"output","id":)" + Id(child) + extra + "}");
    return nlohmann::json::parse(out);
  }
};

TEST_F(OutputTest, PagesThroughAChildsTranscript) {
  int64_t c = Child(session_, "w", "exited");
  int64_t m1 = Say(c, "user", "hello <there>");
  int64_t m2 = Say(c, "assistant", "hi");
  std::string raw = SubOK(R"({"verb":"output","id":)" + Id(c) + "}");
  EXPECT_EQ(raw, R"({"from":0,"next":)" + Id(m2) + R"(,"truncated":false,"messages":[{"id":)" + Id(m1) +
                     R"(,"role":"user","content":"hello \u003cthere\u003e"},{"id":)" + Id(m2) +
                     R"(,"role":"assistant","content":"hi"}]})");
  // `from` is exclusive. Reading from the last id gives an empty array, not null, and `next` stays
  // at that id, so a reader can repeat the same call until something new arrives.
  auto rest = Read(c, R"(,"from":)" + Id(m2));
  EXPECT_EQ(rest["next"], m2);
  EXPECT_EQ(rest["messages"], nlohmann::json::array());
  EXPECT_EQ(rest["truncated"], false);

  EXPECT_EQ(SubErr(R"({"verb":"output"})"), "subagent.output: id is required");
  int64_t stranger = NewSession();
  EXPECT_EQ(SubErr(R"({"verb":"output","id":)" + Id(stranger) + "}"),
            "session " + Id(stranger) + " is not a child of this session");
}

TEST_F(OutputTest, MaxDefaultsAndCapsWithoutAWindow) {
  int64_t c = Child(session_, "w", "running");
  // One message of 40000 bytes fits the default of 65536 and two, at 80000, do not. All three come
  // to about 120000, well within 1 MiB. The 2000000 asked for below lies between the largest read,
  // 1048576, and its double, 2097152, so it is cut down; 2097153 is the first value refused.
  for (int i = 0; i < 3; ++i) Say(c, "assistant", std::string(40000, 'a' + i));
  // Default 65536: the first message only, as two would pass it.
  auto doc = Read(c);
  EXPECT_EQ(doc["messages"].size(), 1u);
  EXPECT_EQ(doc["truncated"], true);
  // Cut to 1 MiB: all three.
  EXPECT_EQ(Read(c, R"(,"max":2000000)")["messages"].size(), 3u);
  // More than twice the largest read is refused, not cut.
  for (const char* max : {"2097153", "5000000", "100000000"}) {
    EXPECT_EQ(SubErr(R"({"verb":"output","id":)" + Id(c) + R"(,"max":)" + max + "}"),
              std::string("subagent.output: max ") + max +
                  " is more than twice the largest read (1048576 bytes). Ask for at most 1048576 and page with "
                  "`from` (the returned `next`) for more — or read the child's work where it belongs, on the pull "
                  "request");
  }
}

TEST_F(OutputTest, TheReadersRoomBoundsTheWindow) {
  // usable 10000 tokens, last prompt 7000: headroom 3000 tokens = 11992 bytes, a quarter 2500 tokens
  // = 9992 bytes.
  Window(10000, 7000);
  // Of the two figures above the smaller one is the bound, 9992 bytes. Twenty messages of 900
  // bytes hold 18000 bytes of content alone, so the window has to be truncated. The max of 15000
  // is over the bound but under its double, 19984, so it is lowered without an error, while 25000
  // is refused.
  int64_t c = Child(session_, "w", "running");
  std::vector<int64_t> ids;
  for (int i = 0; i < 20; ++i) ids.push_back(Say(c, "assistant", std::string(900, 'x')));
  auto doc = Read(c, R"(,"max":15000)");
  // The same read again as raw text, because the bound applies to the bytes the caller receives,
  // with keys and escapes. Dumping the parsed document again need not give the same length.
  std::string text = SubOK(R"({"verb":"output","id":)" + Id(c) + R"(,"max":15000})");
  EXPECT_LE(text.size(), 9992u);
  EXPECT_EQ(doc["truncated"], true);
  // The exact count isn't pinned, as it depends on how many digits the ids have. The lower limit
  // of 5 also keeps ids[n - 1] in range when n would be 0.
  size_t n = doc["messages"].size();
  ASSERT_GT(n, 5u);
  EXPECT_EQ(doc["next"], ids[n - 1]);
  // The next page continues right after.
  auto next = Read(c, R"(,"max":15000,"from":)" + Id(ids[n - 1]));
  EXPECT_EQ(next["messages"][0]["id"], ids[n]);

  EXPECT_EQ(SubErr(R"({"verb":"output","id":)" + Id(c) + R"(,"max":25000})"),
            "subagent.output: max 25000 is more than twice this read's bound (9992 bytes — the headroom this session "
            "has left, capped at a quarter of its usable window). A read that large would be re-sent on every request "
            "for the rest of the session, so ask for at most 9992 and page with `from` (the returned `next`) for more "
            "— or read the child's work where it belongs, on the pull request");
  // The max asked for is weighed, not the 1 MiB it would have been cut to.
  EXPECT_THAT(SubErr(R"({"verb":"output","id":)" + Id(c) + R"(,"max":100000000})"),
              StartsWith("subagent.output: max 100000000 is more than twice this read's bound (9992 bytes"));

  int64_t big = Child(session_, "big", "running");
  // Each quote is escaped to two bytes, so 9000 characters become at least 18000 and pass the
  // bound of 9992, although the plain content would fit. A message too large to be sent alone
  // gives an error that names it. As `from` is exclusive, passing its own id skips it.
  int64_t huge = Say(big, "assistant", std::string(9000, '"'));
  EXPECT_THAT(SubErr(R"({"verb":"output","id":)" + Id(big) + R"(,"max":10000})"),
              StartsWith("subagent.output: message " + Id(huge) + " lands as "));
  EXPECT_THAT(SubErr(R"({"verb":"output","id":)" + Id(big) + R"(,"max":10000})"),
              HasSubstr("Page past it with `from` " + Id(huge) + " to read what follows"));
}

TEST_F(OutputTest, AFullWindowLeavesNoRoom) {
  // The last prompt already fills the usable context, so headroom is 0. A quarter of the window
  // would still be 2500 tokens, but the smaller figure counts, and the call is refused instead of
  // returning an empty window.
  Window(10000, 10000);
  int64_t c = Child(session_, "w", "running");
  EXPECT_EQ(SubErr(R"({"verb":"output","id":)" + Id(c) + "}"),
            "subagent.output: this session has no room for a transcript window — its model's usable context is "
            "10000 tokens and the prompt the provider last counted was 10000, which leaves none of the read's bound. "
            "A child's work belongs on the pull request; reading its transcript is for diagnosing one that "
            "went wrong, once the loop has stopped for it");
}

TEST(FitSubagentWindow, KeepsTheLongestPrefixThatFits) {
  subagentWindowDoc doc{5, 9, false, {}};
  // The document starts after id 5 and holds messages 6 to 9, so `next` is 9. A limit equal to the
  // encoded size leaves it untouched, which makes the limit inclusive.
  for (int64_t id = 6; id <= 9; ++id) doc.messages.push_back({id, "user", std::string(100, 'q'), ""});
  std::string whole = encodeWindowDoc(doc);
  auto same = fitSubagentWindow(doc, static_cast<int64_t>(whole.size()));
  EXPECT_EQ(same.messages.size(), 4u);
  EXPECT_FALSE(same.truncated);
  EXPECT_EQ(same.next, 9);

  // One byte too few costs the whole last message, as messages are not split. `next` has to fall
  // back to 8 with it; if it stayed at 9, the following page would skip message 9.
  auto cut = fitSubagentWindow(doc, static_cast<int64_t>(whole.size()) - 1);
  ASSERT_EQ(cut.messages.size(), 3u);
  EXPECT_TRUE(cut.truncated);
  EXPECT_EQ(cut.next, 8);
  EXPECT_LE(encodeWindowDoc(cut).size(), whole.size() - 1);

  // Ten bytes do not even hold the empty envelope, yet one message is kept, so the result can be
  // larger than the limit. A caller that needs a hard bound has to measure the encoded result
  // itself.
  auto first = fitSubagentWindow(doc, 10);
  EXPECT_EQ(first.messages.size(), 1u) << "the first message always stays";
  auto none = fitSubagentWindow(subagentWindowDoc{5, 5, false, {}}, 10);
  EXPECT_EQ(none.next, 5);
  EXPECT_EQ(encodeWindowDoc(none), R"({"from":5,"next":5,"truncated":false,"messages":[]})");
}

// ---- send ----

TEST_F(VerbTest, SendQueuesASteerAndSaysWhenItIsRead) {
  db::Activity act;
  int64_t c = Child(session_, "w", "running", &act);
  // TurnRunning is set further down, so at this point the answer has to name both moments at which
  // the child may read the text. Once the hook can tell, the wording becomes "sent" or "queued".
  EXPECT_EQ(SubOK(R"({"verb":"send","id":)" + Id(c) + R"(,"text":"stop"})"),
            "held for subagent " + Id(c) +
                " — it will read this at its next model-iteration boundary if its turn is running, else when its next "
                "turn begins");
  auto inbox = Pending(c);
  ASSERT_EQ(inbox.size(), 1u);
  EXPECT_EQ(inbox[0].Kind, "steer");
  EXPECT_EQ(inbox[0].ActivityID, act.ID);
  EXPECT_EQ(inbox[0].Body, "stop");
  // One send gives one wake, and it goes to the child that has to read the message, not to the
  // sender.
  EXPECT_THAT(hooks_->wakes(), ElementsAre(c));

  // The hook holds its own reference to the flag, so the flag lives as long as the service keeps
  // the hook, even after this test body has returned.
  auto running = std::make_shared<std::atomic<bool>>(true);
  svc_->TurnRunning = [running](int64_t) { return running->load(); };
  EXPECT_THAT(SubOK(R"({"verb":"send","id":)" + Id(c) + R"(,"text":"x"})"),
              StartsWith("sent to subagent " + Id(c) + " — its turn is running"));
  running->store(false);
  EXPECT_EQ(SubOK(R"({"verb":"send","id":)" + Id(c) + R"(,"text":"x"})"),
            "queued for subagent " + Id(c) +
                " — its turn is not running, so it will read this when its next turn begins");

  EXPECT_EQ(SubErr(R"({"verb":"send","id":)" + Id(c) + "}"), "subagent.send: id and text are required");
  SetState(c, "exited");
  EXPECT_EQ(SubErr(R"({"verb":"send","id":)" + Id(c) + R"(,"text":"x"})"), "subagent is not live (state exited)");
  // The grandchild is live, so its refusal comes from parentage alone: send reaches direct
  // children, not the whole tree below the caller.
  int64_t grandchild = Child(c, "g", "running");
  EXPECT_EQ(SubErr(R"({"verb":"send","id":)" + Id(grandchild) + R"(,"text":"x"})"),
            "session " + Id(grandchild) + " is not a child of this session");
}

// ---- wait ----

TEST_F(VerbTest, WaitHandsOverChildrenInActivityOrderThenDrainsDuplicates) {
  EXPECT_EQ(SubErr(R"({"verb":"wait","up_to":"1s"})"),
            "subagent.wait: this session has no subagent children to wait on");
  db::Activity a1, a2;
  int64_t c1 = Child(session_, "one", "exited", &a1);
  int64_t c2 = Child(session_, "two", "running", &a2);
  Say(c1, "assistant", "answer one");
  ASSERT_TRUE(db::SetActivityFailure(*db_, ctx_, a2.ID, "failed", "budget_refused"));
  Say(c2, "error", "too costly");
  // up_to is checked here with children present. Without it the call is refused, even though an
  // outcome is ready to be handed over.
  EXPECT_EQ(SubErr(R"({"verb":"wait"})"),
            "subagent.wait: up_to is required and must be a positive duration like \"2m\"");

  // The notice reports the same outcome that the wait is about to hand over, so the wait consumes
  // it and the answer doesn't repeat it.
  Notify(session_, "finished", a1.ID, "subagent one finished");
  EXPECT_EQ(SubOK(R"({"verb":"wait","up_to":"2m"})"), "finished: answer one");
  // A second copy of the outcome arrives after the handover: the next wait drains it.
  Notify(session_, "finished", a1.ID, "subagent one finished again ");
  // One call hands over one child's outcome, here that of the second. The late copy about the
  // first child is appended as a notice, and the trailing space of its body is trimmed.
  EXPECT_EQ(SubOK(R"({"verb":"wait","up_to":"2m"})"), "subagent " + Id(c2) +
                                                         " failed (budget_refused): too costly\n⚠ notice (finished): "
                                                         "subagent one finished again");
  // Both outcomes are gone, so the answer has to come at once. A wait that slept here would hold
  // the test for three hours.
  EXPECT_EQ(SubOK(R"({"verb":"wait","up_to":"3h"})"), "no live subagent children to wait for");
}

TEST_F(VerbTest, WaitEndsWhenTheTestMarksTheChildExited) {
  int64_t c = Child(session_, "w", "running");
  Say(c, "assistant", "done and dusted");
  // This local does not get in the way of db::SetActivityState in the lambda: a name before :: is
  // looked up among namespaces and types, not variables.
  auto db = db_.get();
  int64_t act = ActivityOf(c).ID;
  auto ctx = ctx_;
  // The child ends while the wait polls (or before its first poll: the handover is the same).
  std::thread finisher([db, ctx, act] { (void)db::SetActivityState(*db, ctx, act, "exited"); });
  // The result is kept and the thread joined before anything is asserted. A failed ASSERT returns
  // from the test, and destroying a thread that is still joinable ends the whole program.
  auto r = Sub(R"({"verb":"wait","up_to":"30s"})");
  finisher.join();
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, "finished: done and dusted");
  auto again = Sub(R"({"verb":"wait","up_to":"1s"})");
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, "no live subagent children to wait for") << "an outcome is handed over once";
}

TEST_F(VerbTest, WaitIsCutShortByNewsAndRunsOut) {
  db::Activity act;
  int64_t c = Child(session_, "w", "running", &act);
  // Running out of time is a normal answer, not an error, and leaves the child as it was. The next
  // wait can then still be cut short by its message.
  EXPECT_EQ(SubOK(R"({"verb":"wait","up_to":"300ms"})"), "still running");
  Notify(session_, "message", act.ID, "subagent " + Id(c) + " asks: which branch?");
  EXPECT_EQ(SubOK(R"({"verb":"wait","up_to":"1m"})"),
            "interrupted by notice (message): subagent " + Id(c) + " asks: which branch?");
  // A cancelled turn ends the wait with the context's error.
  auto cancelled = Context::WithCancel(Context::Background());
  // The context is cancelled before the call, so the wait has to notice it without sleeping
  // through its minute. The tool is called directly here to pass this context in.
  cancelled.second();
  auto r = svc_->tool("subagent")->Server(cancelled.first, session_, nullptr, R"({"verb":"wait","up_to":"1m"})");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "context canceled");
}

// ---- extend ----

TEST_F(VerbTest, ExtendClampsToTheDeclaredSpanAndTheCallersDeadline) {
  db::Activity act;
  int64_t c = Child(session_, "w", "running", &act, 30 * 60 * 1000);
  EXPECT_EQ(SubErr(R"({"verb":"extend","id":)" + Id(c) + R"(,"duration":"5m"})"),
            "subagent.extend: id and reason are required");
  EXPECT_EQ(SubErr(R"({"verb":"extend","id":)" + Id(c) + R"(,"duration":"0s","reason":"r"})"),
            "subagent.extend: duration is required and must be a positive duration like \"30m\"");

  // The answer names how far the deadline moved: capped at the declared 30m, a fresh child's
  // deadline stays where it was; 5m from now brings it 25m closer.
  EXPECT_EQ(SubOK(R"({"verb":"extend","id":)" + Id(c) + R"(,"duration":"2h","reason":"progress"})"),
            "subagent " + Id(c) + " deadline extended by 0s (reason: progress); 30m0s remaining");
  EXPECT_EQ(SubOK(R"({"verb":"extend","id":)" + Id(c) + R"(,"duration":"5m","reason":"wrap up"})"),
            "subagent " + Id(c) + " deadline shortened by 25m0s (reason: wrap up); 5m0s remaining");
  // The stored deadline must agree with the answer: 5 minutes is 300000 ms. The 2000 ms of
  // tolerance covers the time that passes between the call and this reading of the clock.
  db::Activity now = ActivityOf(c);
  EXPECT_NEAR(now.DeadlineAt - NowMs(), 300000, 2000);
  EXPECT_FALSE(now.WarningSent);
  auto ext = db::ActivityExtensions(*db_, ctx_, act.ID);
  ASSERT_TRUE(ext);
  // The first call moved the deadline by 0s and is recorded all the same. Its duration is the
  // granted 30m, 1800000 ms counted from the call, and neither the 2h asked for nor the time
  // gained.
  ASSERT_EQ(ext->size(), 2u);
  EXPECT_EQ((*ext)[0].Reason, "progress");
  EXPECT_NEAR((*ext)[0].DurationMs, 1800000, 2000);

  // Inside a supervised caller with 10 minutes left, at most 10 minutes.
  int64_t mid = Child(session_, "mid", "running", nullptr, 10 * 60 * 1000);
  // The leaf declared 60 minutes and asks for 1h, but its caller is `mid`, which has 10 minutes
  // left. The smallest of the three counts, so the deadline moves from 60 minutes to 10, shortened
  // by 50.
  int64_t leaf = Child(mid, "leaf", "running", nullptr, 60 * 60 * 1000);
  EXPECT_EQ(SubOK(R"({"verb":"extend","id":)" + Id(leaf) + R"(,"duration":"1h","reason":"r"})", mid),
            "subagent " + Id(leaf) + " deadline shortened by 50m0s (reason: r); 10m0s remaining");
  // A child of 10m with 9m51s left, given 10m, has gained 9s.
  db::Activity late;
  int64_t nine = Child(session_, "nine", "running", &late, 10 * 60 * 1000);
  // This moves the deadline and not the declared span: the cap is still 10m in the answer below,
  // otherwise the child could not get back to 10m0s.
  ASSERT_TRUE(db::ExtendActivityDeadline(*db_, ctx_, late.ID, NowMs() + 591000));
  EXPECT_EQ(SubOK(R"({"verb":"extend","id":)" + Id(nine) + R"(,"duration":"10m","reason":"r"})"),
            "subagent " + Id(nine) + " deadline extended by 9s (reason: r); 10m0s remaining");
  SetState(c, "exited");
  EXPECT_EQ(SubErr(R"({"verb":"extend","id":)" + Id(c) + R"(,"duration":"5m","reason":"r"})"),
            "subagent is not live (state exited)");
}

// ---- kill ----

TEST_F(VerbTest, KillTerminatesTheTreeDepthFirst) {
  int64_t c = Child(session_, "w", "running");
  int64_t g1 = Child(c, "g1", "running");
  int64_t g2 = Child(c, "g2", "idle");
  EXPECT_EQ(SubErr(R"({"verb":"kill"})"), "subagent.kill: id is required");
  // A grandchild can't be killed directly, although killing its parent takes it down too. The
  // refusal comes before any change, so the tree is still whole for the next call.
  EXPECT_EQ(SubErr(R"({"verb":"kill","id":)" + Id(g1) + "}"), "session " + Id(g1) + " is not a child of this session");
  EXPECT_EQ(SubOK(R"({"verb":"kill","id":)" + Id(c) + "}"),
            "subagent " + Id(c) + " killed; descendants terminated: [" + Id(g1) + " " + Id(g2) + " " + Id(c) + "]");
  for (int64_t id : {c, g1, g2}) EXPECT_EQ(ActivityOf(id).State, "killed") << id;
  // The cancels run in the order the answer lists them: both children, then their parent. The idle
  // child is included, so the kill doesn't depend on a running turn.
  EXPECT_THAT(hooks_->cancels(), ElementsAre(g1, g2, c));
  // Each killed session is reported to its own parent. The two grandchildren give `c` two notices
  // and two wakes; the report on `c` itself would go to session_, which made the kill.
  auto notes = Pending(c);
  ASSERT_EQ(notes.size(), 2u);
  EXPECT_EQ(notes[0].Kind, "killed");
  EXPECT_EQ(notes[0].Body, "subagent " + Id(g1) + " killed by session " + Id(session_));
  EXPECT_TRUE(Pending(session_).empty()) << "the killer hears nothing of its own kill";
  EXPECT_THAT(hooks_->wakes(), ElementsAre(c, c));
  EXPECT_TRUE(Session(c).live()) << "the kill ends no session";

  // An ended child stays as it was and is still named.
  int64_t done = Child(session_, "done", "exited");
  EXPECT_EQ(SubOK(R"({"verb":"kill","id":)" + Id(done) + "}"),
            "subagent " + Id(done) + " killed; descendants terminated: [" + Id(done) + "]");
  EXPECT_EQ(ActivityOf(done).State, "exited");
}

// ---- ask_parent ----

class AskParentTest : public SubagentTest {
 protected:
  // The question is pasted into the JSON without escaping, so it must not contain quotes or
  // backslashes. The call blocks until there is an answer, a deadline or another end, which is why
  // tests that answer it run it on a thread of its own.
  Result<std::string> Ask(int64_t child, const std::string& question, const Context* ctx = nullptr) {
    return svc_->tool("ask_parent")->Server(ctx ? *ctx : ctx_, child, nullptr,
                                           R"({"question":")" + question + "\"}");
  }
};

TEST_F(AskParentTest, RefusesSessionsThatAreNotSubagents) {
  // This session has no parent either, yet the answer is about the question: the arguments are
  // checked before the place in the tree.
  auto none = svc_->tool("ask_parent")->Server(ctx_, session_, nullptr, "{}");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "ask_parent: question is required");
  auto orphan = Ask(session_, "hi");
  ASSERT_FALSE(orphan);
  EXPECT_EQ(orphan.error().message(), "ask_parent: session " + Id(session_) + " has no parent");
  // Having a parent is not enough. This session is linked to one but has no activity, and so no
  // deadline that could end the question.
  int64_t plain = NewSession();
  ASSERT_TRUE(db::SetSessionSubagent(*db_, ctx_, plain, session_, "", 1, "", "", "", "", 0));
  auto no_act = Ask(plain, "hi");
  ASSERT_FALSE(no_act);
  EXPECT_EQ(no_act.error().message(), "ask_parent: session " + Id(plain) + " is not a subagent");
}

TEST_F(AskParentTest, AnsweredByTheParentsSend) {
  db::Activity act;
  int64_t c = Child(session_, "w", "running", &act);
  // Starts as a failure so that a thread that set nothing can't pass for an answer. The thread
  // writes it through a reference, and it is read after the join.
  Result<std::string> answer = Fail(Error("unset"));
  std::thread child([&] { answer = Ask(c, "which branch?"); });
  // The parent sees the question as news, then answers with send. The question is stored before
  // the parent is woken, so both are awaited: the order of the wakes below is then the story's.
  for (int i = 0; i < 3000 && (Pending(session_).empty() || hooks_->wakes().empty()); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  auto q = Pending(session_);
  ASSERT_EQ(q.size(), 1u);
  EXPECT_EQ(q[0].Kind, "message");
  EXPECT_EQ(q[0].ActivityID, act.ID);
  EXPECT_EQ(q[0].Body, "subagent " + Id(c) + " asks: which branch?");
  SubOK(R"({"verb":"send","id":)" + Id(c) + R"(,"text":"main"})");
  child.join();
  ASSERT_TRUE(answer) << answer.error().message();
  EXPECT_EQ(*answer, "parent: main");
  EXPECT_THAT(hooks_->wakes(), ElementsAre(session_, c));
  EXPECT_TRUE(Pending(c).empty()) << "the reply is taken once";
}

TEST_F(AskParentTest, AWaitingSteerAnswersAtOnce) {
  db::Activity act;
  int64_t c = Child(session_, "w", "running", &act);
  // The steer is in the inbox before the question is asked. ask_parent takes it as the answer
  // without waiting, so an answer need not be newer than its question.
  Notify(c, "steer", act.ID, "use main");
  auto r = Ask(c, "which?");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, "parent: use main");
}

TEST_F(AskParentTest, AnEndedWatchedJobEndsTheQuestion) {
  db::Activity act;
  int64_t c = Child(session_, "watcher", "running", &act);
  db::Job j;
  j.SessionID = session_;
  j.Command = "make";
  auto job = db::CreateJob(*db_, ctx_, j);
  ASSERT_TRUE(job);
  ASSERT_TRUE(db::SetJobWatcher(*db_, ctx_, job->ID, c));
  // The job has already ended when the child asks, so the tool has to find that in the stored
  // state. The result is a normal answer, not an error, because the child is expected to go on and
  // report.
  ASSERT_TRUE(db::FinishJobUnaddressed(*db_, ctx_, job->ID, "lost", NowMs()));
  auto r = Ask(c, "still there?");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, "the job this session watches (job " + Id(job->ID) +
                    ") reached a terminal state (lost) while the question was pending: no parent answer is coming — "
                    "report what you have and finish");
}

TEST_F(AskParentTest, GivesUpAtItsDeadline) {
  int64_t c = Child(session_, "w", "running", nullptr, 300);
  auto r = Ask(c, "anyone?");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "ask_parent: parent did not answer before this session's deadline");
}

TEST_F(AskParentTest, AtTheDeadlineTheChildIsTimedOutThroughTheServer) {
  std::mutex mu;
  std::vector<int64_t> reached;
  svc_->DeadlineReached = [&](int64_t id) {
    std::lock_guard<std::mutex> g(mu);
    reached.push_back(id);
    return true;
  };
  int64_t c = Child(session_, "w", "running", nullptr, 300);
  auto r = Ask(c, "anyone?");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "ask_parent: parent did not answer before this session's deadline");
  EXPECT_THAT(reached, ElementsAre(c));

  // The wait follows the deadline as it is now: moved while the child asks, later or sooner, the
  // child waits until the new one and is timed out there.
  struct Case {
    std::string name;
    int64_t first_ms, moved_ms;
  };
  // The first case catches a wait that keeps the old deadline by returning too early, the second
  // by returning far too late. The move happens after about 100 ms, before either first deadline;
  // lengthened, the child should return about 1600 ms after the start instead of 300.
  for (const Case& k : std::vector<Case>{{"lengthened", 300, 1500}, {"shortened", 60000, 400}}) {
    SCOPED_TRACE(k.name);
    {
      // The lock has its own block because the hook takes the same mutex during Ask below. Held
      // any longer, it would block the hook.
      std::lock_guard<std::mutex> g(mu);
      reached.clear();
    }
    db::Activity act;
    int64_t d = Child(session_, "d", "running", &act, k.first_ms);
    int64_t moved = 0;
    std::thread mover([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      moved = NowMs() + k.moved_ms;
      (void)db::ExtendActivityDeadline(*db_, ctx_, act.ID, moved);
    });
    auto again = Ask(d, "anyone?");
    // Taken before the join, so that it measures when Ask returned and not when the other thread
    // ended. `moved` is read after the join, when its writer is done.
    const int64_t returned = NowMs();
    mover.join();
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().message(), "ask_parent: parent did not answer before this session's deadline");
    EXPECT_GE(returned, moved);
    EXPECT_LT(returned - moved, 1000);
    std::lock_guard<std::mutex> g(mu);
    EXPECT_THAT(reached, ElementsAre(d));
  }
}

}  // namespace
}  // namespace kiv::agent
