// Whole turns in process against the mock: what is stored, what is reported, and how a session
// that cannot resolve its model fails.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent/event.h"
#include "agent/service.h"
#include "agent/tools.h"
#include "agent/turn_run.h"
#include "agent_fixture.h"
#include "db/transcript/attribute_pile.h"
#include "db/transcript/elision.h"
#include "db/work/activities.h"
#include "db/work/notices.h"
#include "prompt/prompt.h"

namespace kiv::agent::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Runs whole agent turns against the mock provider and checks what each leaves behind: rows in the
// store, events and log lines, and the value or error returned. A test that expects an answer
// first binds the project's alias to a model, because a session records its model at its first
// turn. It then enters through Send, which stores typed text before the turn, or through SendTurn,
// which runs on what is already stored. The later tests seed large transcripts by hand and compare
// the elision pass's stored verdict with the line it logs.
class TurnTest : public AgentTest {};

TEST_F(TurnTest, MessageRunsAWholeTurnAndStoresBothSides) {
  BindMain(model_.ID, "high");
  std::vector<Event> events;
  std::string streamed;
  // The two callbacks see different things: the first gets the answer's pieces as text, the second
  // gets the phase and usage events. Later tests pass null for whichever they do not need.
  auto r = svc_->Send(
      ctx_, session_, "hello there", nullptr, [&](std::string_view t) { streamed += t; },
      [&](const Event& e) { events.push_back(e); });
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->Role, "assistant");
  EXPECT_THAT(r->Content, ::testing::StartsWith("[mock] hello there"));
  EXPECT_EQ(r->ProviderName, "mock");
  EXPECT_EQ(r->ModelName, "echo");
  // The streamed text must begin with the answer rather than equal it, so a lost or reordered
  // piece fails while text after the answer would still pass.
  EXPECT_THAT(streamed, ::testing::StartsWith(r->Content)) << "every piece reached the text callback";

  auto msgs = Messages(session_);
  ASSERT_EQ(msgs.size(), 2u);
  EXPECT_EQ(msgs[0].Role, "user");
  EXPECT_EQ(msgs[0].Content, "hello there");
  EXPECT_EQ(msgs[1].Role, "assistant");
  EXPECT_EQ(msgs[1].ModelID, model_.ID);
  EXPECT_GT(msgs[1].TokensIn, 0);
  EXPECT_GT(msgs[1].TokensOut, 0);
  EXPECT_EQ(msgs[1].ReasoningContent, "mock reasoning");
  EXPECT_TRUE(msgs[1].ReasoningPresent);

  EXPECT_THAT(Phases(events), ElementsAre("working", "idle"));
  int usage = 0;
  // The list mixes kinds of event, so the usage ones are picked out and counted. The count of 1
  // after the loop keeps these checks from passing on a list with no usage event, and comparing
  // TokensIn with the stored row ties both records to the same call.
  for (const auto& e : events) {
    if (e.Kind != EventKind::kUsage) continue;
    ++usage;
    ASSERT_TRUE(e.Usage);
    EXPECT_EQ(e.Usage->Provider, "mock");
    EXPECT_EQ(e.Usage->Model, "echo");
    EXPECT_EQ(e.Usage->TokensIn, msgs[1].TokensIn);
    EXPECT_FALSE(e.Usage->Cost) << "the model has no price row";
  }
  EXPECT_EQ(usage, 1);

  // One model call leaves a request row and then its response row, which is why the two can be
  // read by position here.
  auto log = Log(session_);
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].Direction, "request");
  EXPECT_FALSE(log[0].Pinned);
  EXPECT_THAT(log[0].Payload, HasSubstr("hello there"));
  EXPECT_EQ(log[1].Direction, "response");
  EXPECT_FALSE(log[1].Pinned);
  EXPECT_THAT(log[1].Payload, HasSubstr("[mock] hello there"));
  EXPECT_EQ(msgs[1].Content, r->Content);
}

// The alias is consulted at the session's first turn and the result kept in the session row, from
// which later turns run. After the rebinding to "other" at medium, the old session still answers
// as echo at high, while a fresh one gets "other" at medium. LastEffort shows what reached the
// mock, not merely what was stored.
TEST_F(TurnTest, ModelAndEffortAreRecordedAtTheFirstTurnOnly) {
  BindMain(model_.ID, "high");
  ASSERT_TRUE(svc_->Send(ctx_, session_, "one", nullptr, nullptr, nullptr));
  EXPECT_EQ(Session(session_).ModelID, model_.ID);
  EXPECT_EQ(Session(session_).ModelEffort, "high");
  EXPECT_EQ(mock_->LastEffort(), "high");

  // Rebinding the alias to another model and effort moves no session that already ran.
  auto other = db::AddModel(*db_, ctx_, model_.ProviderID, "other", "");
  ASSERT_TRUE(other);
  BindMain(other->ID, "medium");
  auto r = svc_->Send(ctx_, session_, "two", nullptr, nullptr, nullptr);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->ModelName, "echo");
  EXPECT_EQ(mock_->LastEffort(), "high");
  EXPECT_EQ(Session(session_).ModelEffort, "high");

  // A new session takes the new binding.
  int64_t fresh = NewSession();
  auto r2 = svc_->Send(ctx_, fresh, "three", nullptr, nullptr, nullptr);
  ASSERT_TRUE(r2) << r2.error().message();
  EXPECT_EQ(r2->ModelName, "other");
  EXPECT_EQ(Session(fresh).ModelEffort, "medium");
}

// An empty effort in the binding falls back to the model's own. The "low" expected here is set
// nowhere in this test, so it depends on the model the fixture creates.
TEST_F(TurnTest, BindingWithoutEffortTakesTheModelsOwn) {
  BindMain(model_.ID, "");
  ASSERT_TRUE(svc_->Send(ctx_, session_, "one", nullptr, nullptr, nullptr));
  EXPECT_EQ(Session(session_).ModelEffort, "low");
}

// The typed message is stored before the model is resolved. The failure therefore leaves that one
// row, but no recorded model and no log row, since no request was made.
TEST_F(TurnTest, UnboundAliasFailsBeforeAnythingIsStored) {
  std::vector<Event> events;
  auto r = svc_->Send(ctx_, session_, "hi", nullptr, nullptr, [&](const Event& e) { events.push_back(e); });
  ASSERT_FALSE(r);
  // The remedies are built with the same alias and session the service uses, so rewording them
  // does not break the exact comparison below. The separate check for "main" makes sure the shared
  // text is not empty.
  const std::string remedies = prompt::Remedies({.Alias = "main", .SessionID = session_});
  EXPECT_EQ(r.error().message(),
            "project \"app\" uses alias \"main\", which no model is bound to\n" + remedies);
  EXPECT_THAT(remedies, HasSubstr("main"));
  EXPECT_TRUE(As<UnboundAliasError>(r.error()));
  EXPECT_THAT(Phases(events), ElementsAre("working", "error"));
  auto msgs = Messages(session_);
  ASSERT_EQ(msgs.size(), 1u) << "only the typed message";
  EXPECT_FALSE(Session(session_).ModelID);
  EXPECT_TRUE(Log(session_).empty());
}

TEST_F(TurnTest, RecordedModelWhoseProviderLostItsClientNamesTheRepair) {
  BindMain(model_.ID, "");
  ASSERT_TRUE(svc_->Send(ctx_, session_, "one", nullptr, nullptr, nullptr));
  // A second service with no provider clients is opened on the same store. The session row still
  // names mock/echo from the first turn, so resolving gets as far as the provider and fails there.
  // Bound is set because the alias does have a model here, unlike in the unbound case above.
  ProviderTable empty;
  auto bare = NewService(*db_, std::move(empty));
  auto r = bare->Send(ctx_, session_, "", nullptr, nullptr, nullptr);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            fmt::format("session {} runs on mock/echo, whose provider \"mock\" has no client on this server\n{}",
                        session_, prompt::Remedies({.Alias = "main", .SessionID = session_, .Bound = true})))
      << "the project's alias resolves to its default, main";
}

TEST_F(TurnTest, MissingSessionReportsWorkingThenError) {
  BindMain(model_.ID, "");
  std::vector<Event> events;
  // The working phase is reported before the session is looked up, so even an id with no session
  // gives observers a complete pair of phases. The error keeps db::ErrNotFound inside its "session
  // 9999: " prefix, so callers can test for it without reading the text.
  auto r = svc_->SendTurn(ctx_, 9999, nullptr, nullptr, [&](const Event& e) { events.push_back(e); }, nullptr, false);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().message(), ::testing::StartsWith("session 9999: "));
  EXPECT_TRUE(Is(r.error(), db::ErrNotFound));
  EXPECT_THAT(Phases(events), ElementsAre("working", "error"));
}

TEST_F(TurnTest, ResolveProjectModelTexts) {
  // The unbound case has to run before BindMain below, which changes the alias for the rest of the
  // test. Its message is compared whole because it tells the reader which command to run.
  auto unbound = svc_->ResolveProjectModel(ctx_, "app");
  ASSERT_FALSE(unbound);
  EXPECT_EQ(unbound.error().message(),
            "model alias \"main\" is unbound — no model is bound to it, so the run would measure nothing and cannot "
            "be compared; bind one first (model alias set \"main\" <provider>/<model>)");
  auto missing = svc_->ResolveProjectModel(ctx_, "nope");
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error().message(), ::testing::StartsWith("project \"nope\": "));
  EXPECT_TRUE(Is(missing.error(), db::ErrNotFound));
  BindMain(model_.ID, "high");
  auto ok = svc_->ResolveProjectModel(ctx_, "app");
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(ok->alias, "main");
  EXPECT_EQ(ok->model.Name, "echo");
  EXPECT_EQ(ok->model.ReasoningEffort, "high");
  // A turn would have written the model into the session row. This lookup goes by project name and
  // leaves the row as it was, so it can be used as a check before a run.
  EXPECT_FALSE(Session(session_).ModelID) << "resolving a project records nothing";
}

TEST_F(TurnTest, EveryTurnStoresItsAttributePile) {
  BindMain(model_.ID, "");
  ASSERT_TRUE(svc_->Send(ctx_, session_, "one", nullptr, nullptr, nullptr));
  ASSERT_TRUE(svc_->Send(ctx_, session_, "two", nullptr, nullptr, nullptr));
  auto n = db::CountTurnAttributes(*db_, ctx_, session_);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 2);
  // Turn numbers start at 1, and each Send adds one record.
  auto first = db::GetTurnAttributes(*db_, ctx_, session_, 1);
  ASSERT_TRUE(first) << first.error().message();
  auto second = db::GetTurnAttributes(*db_, ctx_, session_, 2);
  ASSERT_TRUE(second) << second.error().message();
  // The model is resolved before the pile, so even the first record names it.
  bool has_model = false;
  for (const auto& a : first->Attrs) has_model = has_model || a.Name == "model:echo";
  EXPECT_TRUE(has_model);
  for (const auto& a : first->Attrs) {
    EXPECT_NE(a.Name, "host:up") << "no runner, no tool host";
    EXPECT_NE(a.Name, "client:attached");
    EXPECT_NE(a.Name, "turn:driven");
  }
  // Send stores the typed text before the attributes are gathered, so the highest id at the first
  // turn is that of "one", not of its answer. By the second turn the answer and "two" have been
  // added, hence the larger id below.
  EXPECT_EQ(first->MessageID, Messages(session_)[0].ID) << "the highest id when the turn began";
  EXPECT_GT(second->MessageID, first->MessageID);
  // The two records differ in their message id but not in their attributes, and a change is logged
  // for attributes alone.
  EXPECT_THAT(sink_->Text(), ::testing::Not(HasSubstr("session attribute pile changed")));
}

TEST_F(TurnTest, DrivenTurnCarriesTheDrivenAttributeAndItsChangeIsLogged) {
  BindMain(model_.ID, "");
  ASSERT_TRUE(svc_->Send(ctx_, session_, "one", nullptr, nullptr, nullptr));
  int beats = 0;
  // SendTurn takes no text, so the message it is to answer is put into the store first.
  ASSERT_TRUE(db::AddMessage(*db_, ctx_, {.SessionID = session_, .Role = "user", .Content = "wake"}));
  // The last argument marks the turn as driven, and the callback before it is called once in this
  // turn. Against the first turn's record the sole difference is turn:driven, so the logged change
  // has one addition and an empty removed list.
  auto r = svc_->SendTurn(ctx_, session_, nullptr, nullptr, nullptr, [&] { ++beats; }, true);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(beats, 1);
  auto second = db::GetTurnAttributes(*db_, ctx_, session_, 2);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->Attrs.back().Name, "turn:driven");
  EXPECT_THAT(sink_->Text(), HasSubstr("session attribute pile changed"));
  EXPECT_THAT(sink_->Text(), HasSubstr("added=[turn:driven] removed=[]"));
}

TEST_F(TurnTest, EmptyContentRunsOnTheStoredTranscript) {
  BindMain(model_.ID, "");
  ASSERT_TRUE(db::AddMessage(*db_, ctx_, {.SessionID = session_, .Role = "user", .Content = "stored"}));
  // Empty content adds no user row: the two messages counted below are the seeded one and its
  // answer.
  auto r = svc_->Send(ctx_, session_, "", nullptr, nullptr, nullptr);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_THAT(r->Content, ::testing::StartsWith("[mock] stored"));
  EXPECT_EQ(Messages(session_).size(), 2u);
}

TEST_F(TurnTest, PendingNoticesEnterTheTranscriptBeforeTheTypedMessage) {
  BindMain(model_.ID, "");
  // The three kinds are delivered differently. An input or steer body enters the transcript as it
  // stands, while a finished notice gets a prefix that sets it apart from the user's own words.
  // With the typed line and the answer that makes five rows, the notices in the order they were
  // queued.
  for (const auto& [kind, body] : std::vector<std::pair<std::string, std::string>>{
           {"input", "brief"}, {"finished", "job 3 ended"}, {"steer", "go left"}}) {
    db::Notice n;
    n.SessionID = session_;
    n.Kind = kind;
    n.Body = body;
    ASSERT_TRUE(db::AddNotice(*db_, ctx_, n));
  }
  std::vector<Event> events;
  auto r = svc_->Send(ctx_, session_, "typed", nullptr, nullptr, [&](const Event& e) { events.push_back(e); });
  ASSERT_TRUE(r) << r.error().message();
  auto msgs = Messages(session_);
  ASSERT_EQ(msgs.size(), 5u);
  EXPECT_EQ(msgs[0].Content, "brief");
  EXPECT_EQ(msgs[1].Content, "⚠ notice (finished): job 3 ended");
  EXPECT_EQ(msgs[2].Content, "go left");
  EXPECT_EQ(msgs[3].Content, "typed");
  ASSERT_FALSE(events.empty());
  // Send delivers the waiting notices before the turn reports its working phase, so the input
  // event comes first. Of the three notices the steer is the one announced here.
  EXPECT_EQ(events[0].Kind, EventKind::kInput);
  EXPECT_EQ(events[0].Text, "go left");
  auto left = db::UndeliveredNotices(*db_, ctx_, session_);
  ASSERT_TRUE(left);
  EXPECT_TRUE(left->empty());
}

TEST_F(TurnTest, SteeringQueuedBeforeTheLoopIsTakenAtItsFirstIteration) {
  BindMain(model_.ID, "");
  ASSERT_TRUE(db::AddMessage(*db_, ctx_, {.SessionID = session_, .Role = "user", .Content = "start"}));
  db::Notice n;
  n.SessionID = session_;
  n.Kind = "steer";
  n.Body = "and also this";
  ASSERT_TRUE(db::AddNotice(*db_, ctx_, n));
  std::vector<Event> events;
  // Calling SendTurn directly leaves the notice to the turn's own loop. The order of events is
  // therefore the reverse of the test above: working first, then the input event. The answer
  // echoes the steering and not "start", which shows it was taken before the model was called.
  auto r = svc_->SendTurn(ctx_, session_, nullptr, nullptr, [&](const Event& e) { events.push_back(e); }, nullptr,
                          false);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_THAT(r->Content, ::testing::StartsWith("[mock] and also this"));
  ASSERT_GE(events.size(), 2u);
  EXPECT_EQ(events[0].Phase, "working");
  EXPECT_EQ(events[1].Kind, EventKind::kInput);
  EXPECT_EQ(events[1].Text, "and also this");
}

// A line sent while the model writes what would be its last answer is taken at the end of that
// answer: the turn goes on with it, rather than ending and leaving it to a turn no one may start
// (a session whose tools run in its client has no turn without the client).
TEST_F(TurnTest, SteeringSentDuringTheLastAnswerIsTakenBeforeTheTurnEnds) {
  BindMain(model_.ID, "");
  bool sent = false;
  std::vector<Event> events;
  auto r = svc_->Send(
      ctx_, session_, "start", nullptr,
      [&](std::string_view) {
        // The callback runs for every piece of text, in the second answer as well. The flag lets
        // the first piece alone queue the notice; otherwise each answer would queue another and
        // the turn would keep going.
        if (std::exchange(sent, true)) return;
        db::Notice n;
        n.SessionID = session_;
        n.Kind = "steer";
        n.Body = "and also this";
        ASSERT_TRUE(db::AddNotice(*db_, ctx_, n));
      },
      [&](const Event& e) { events.push_back(e); });
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_THAT(r->Content, ::testing::StartsWith("[mock] and also this"));
  auto msgs = Messages(session_);
  // One Send gives two exchanges: "start" with its answer, then the steering line, stored as a
  // user message, with the answer that Send returns.
  ASSERT_EQ(msgs.size(), 4u);
  EXPECT_EQ(msgs[0].Content, "start");
  EXPECT_THAT(msgs[1].Content, ::testing::StartsWith("[mock] start"));
  EXPECT_EQ(msgs[2].Content, "and also this");
  EXPECT_EQ(msgs[2].Role, "user");
  EXPECT_THAT(msgs[3].Content, ::testing::StartsWith("[mock] and also this"));
  EXPECT_TRUE(std::any_of(events.begin(), events.end(),
                          [](const Event& e) { return e.Kind == EventKind::kInput && e.Text == "and also this"; }));
  auto left = db::UndeliveredNotices(*db_, ctx_, session_);
  ASSERT_TRUE(left);
  EXPECT_TRUE(left->empty());
}

TEST_F(TurnTest, ContextBudgetStopsTheTurnWithItsNote) {
  BindMain(model_.ID, "");
  ASSERT_TRUE(db_->Exec(ctx_, "UPDATE projects SET context_budget = 10 WHERE name = 'app'"));
  std::vector<Event> events;
  // A message of 400 characters cannot fit a budget of 10 tokens, so the turn stops before the
  // model is called. That is not an error: Send succeeds and returns the stop note, which has the
  // user role and is told apart by its StopKind.
  auto r = svc_->Send(ctx_, session_, std::string(400, 'x'), nullptr, nullptr,
                      [&](const Event& e) { events.push_back(e); });
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->StopKind, "context-budget");
  EXPECT_EQ(r->Role, "user");
  EXPECT_THAT(r->Content, ::testing::StartsWith("Context budget exhausted:"));
  EXPECT_THAT(r->Content, HasSubstr("/project set app context_budget"));
  EXPECT_THAT(Phases(events), ElementsAre("working", "idle"));
  EXPECT_TRUE(Log(session_).empty()) << "no model call";
}

// Once the budget trips, the trim leaves room for the turns after it: a long session goes on
// rather than stopping at nearly every turn; and the stop note is never sent as the user's words,
// so a retry answers the user's own last message.
TEST_F(TurnTest, ContextBudgetRecoversAfterItTrips) {
  BindMain(model_.ID, "");
  // Every request carries the tool definitions whole, and the budget counts them: 20000 tokens
  // are left for the rest.
  const int64_t tools = estimateRequestTokens({}, toolDefs(toolsForSession(*svc_, ctx_, session_, {}).tools));
  ASSERT_TRUE(db_->Exec(ctx_, fmt::format("UPDATE projects SET context_budget = {} WHERE name = 'app'", 20000 + tools)));
  // Each message is about 2000 characters long and starts with its own number, so an echo shows
  // which turn it answers. The filler letter changes with the turn as well: turn 27 gives 27 % 26
  // = 1, the letter b.
  auto say = [](int i) { return fmt::format("turn {} {}", i, std::string(2000, 'a' + i % 26)); };
  int turn = 0, first_stop = 0;
  // The increment runs before the condition is tested again, so after a stop at turn 12 the loop
  // leaves turn at 13. The loop further down goes on from there and never repeats a message.
  for (; turn < 200 && first_stop == 0; ++turn) {
    auto r = svc_->Send(ctx_, session_, say(turn), nullptr, nullptr, nullptr);
    ASSERT_TRUE(r) << r.error().message();
    if (r->StopKind == "context-budget") first_stop = turn;
  }
  ASSERT_GT(first_stop, 0) << "the budget never tripped";
  ASSERT_THAT(Messages(session_).back().Content, HasSubstr("oldest history has been trimmed"));

  // This is the retry: no text is typed, so the turn runs on the stored transcript, whose last row
  // is the stop note. The note must be passed over in favour of the message before it.
  auto resumed = svc_->SendTurn(ctx_, session_, nullptr, nullptr, nullptr, nullptr, false);
  ASSERT_TRUE(resumed) << resumed.error().message();
  EXPECT_EQ(resumed->StopKind, "");
  // rfind with position 0 tests for a prefix. For a stop at turn 12 the echo has to begin with
  // "turn 12 " and twelve letters m, which are the first 20 characters of that message.
  EXPECT_EQ(resumed->Content.rfind("[mock] " + say(first_stop).substr(0, 20), 0), 0u) << resumed->Content;

  int stops = 0;
  for (int i = 0; i < 30; ++i, ++turn) {
    auto r = svc_->Send(ctx_, session_, say(turn), nullptr, nullptr, nullptr);
    ASSERT_TRUE(r) << r.error().message();
    if (!r->StopKind.empty()) ++stops;
    // The mock echoes the last user message it was sent, so this text would appear if the stop
    // note had gone out as the user's words.
    EXPECT_THAT(r->Content, ::testing::Not(HasSubstr("[mock] Context budget exhausted")));
  }
  EXPECT_LE(stops, 2) << "turns after the first stop that stopped again";
}

// Each turn records the standing block of the session's live work, but a request carries only the
// newest, and only while its turn lasts: however many turns ran with live work, the block takes
// its room once, the budget trims past the old ones, and once the work has ended none is sent.
TEST_F(TurnTest, OneStandingBlockIsSentHoweverManyTurnsRanWithLiveWork) {
  BindMain(model_.ID, "");
  std::vector<int64_t> live;
  for (int i = 0; i < 8; ++i) {
    // Eight child sessions with long titles make the standing block large enough to matter. Their
    // activities stay in the running state, with deadlines an hour ahead (3'600'000 ms), so the
    // work is live through all forty turns.
    const int64_t child = NewSession();
    ASSERT_TRUE(db_->Exec(ctx_, "UPDATE sessions SET title = ? WHERE id = ?",
                          fmt::format("a long running piece of work number {} with a long title", i), child));
    auto act = db::CreateActivity(*db_, ctx_,
                                  db::Activity{.Kind = "subagent", .RefID = child, .OwnerSession = session_,
                                               .State = "running", .DeadlineAt = NowMs() + 3'600'000});
    ASSERT_TRUE(act) << act.error().message();
    live.push_back(act->ID);
  }
  // A block of some 1.4 KB: forty of them would take some 14000 tokens of a 4000-token budget
  // (left beside the tool definitions, which every request carries whole and the budget counts).
  const int64_t tools = estimateRequestTokens({}, toolDefs(toolsForSession(*svc_, ctx_, session_, {}).tools));
  ASSERT_TRUE(db_->Exec(ctx_, fmt::format("UPDATE projects SET context_budget = {} WHERE name = 'app'", 4000 + tools)));
  // Walks the whole log so that the last request overwrites the earlier ones, then counts the
  // block's heading in that payload. The log is read anew at each call, so the result belongs to
  // the latest turn that reached the model.
  auto blocks_in_last_request = [&] {
    std::string last;
    for (const auto& e : Log(session_)) {
      if (e.Direction == "request") last = e.Payload;
    }
    int n = 0;
    for (size_t at = last.find("Live activities"); at != std::string::npos; at = last.find("Live activities", at + 1)) {
      ++n;
    }
    return n;
  };
  int stops = 0;
  for (int turn = 0; turn < 40; ++turn) {
    auto r = svc_->Send(ctx_, session_, fmt::format("turn {}", turn), nullptr, nullptr, nullptr);
    ASSERT_TRUE(r) << r.error().message();
    if (!r->StopKind.empty()) {
      ++stops;
      EXPECT_THAT(r->Content, ::testing::Not(HasSubstr("nothing in the transcript can be trimmed"))) << turn;
      // A stopped turn may have sent no request, and the last one in the log would then belong to
      // an earlier turn, so the count of blocks is not checked for it.
      continue;
    }
    EXPECT_EQ(blocks_in_last_request(), 1) << "turn " << turn;
  }
  EXPECT_LE(stops, 1) << "turns stopped by the budget";
  int standing_rows = 0;
  for (const auto& m : Messages(session_)) standing_rows += m.Role == "standing" ? 1 : 0;
  // The blocks pile up in the store, about one for each of the forty turns, although each request
  // checked above carried a single one. The margin of one matches the single stop allowed above.
  EXPECT_GE(standing_rows, 39) << "each turn records its block";

  // The work ends: the next turn records no block, and sends none of the old ones.
  for (int64_t id : live) ASSERT_TRUE(db::SetActivityState(*db_, ctx_, id, "exited"));
  auto r = svc_->Send(ctx_, session_, "and now?", nullptr, nullptr, nullptr);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->StopKind, "");
  EXPECT_EQ(blocks_in_last_request(), 0);
}

}  // namespace
}  // namespace kiv::agent::testing

namespace kiv::agent::testing {
namespace {

// Builds long transcripts straight in the store, without running turns, so that the next Send
// meets a large history. What the elision pass did is then read from the log sink and from its
// stored decision.
class ElisionPassTest : public AgentTest {
 protected:
  // rounds × (an assistant message calling one tool, its log row, a tool answer of `bytes`).
  void SeedRounds(int rounds, size_t bytes) {
    const std::string output(bytes, 'x');
    for (int i = 0; i < rounds; ++i) {
      const std::string id = "c" + std::to_string(i);
      // The arguments are a JSON string that itself holds JSON, hence the doubled escaping. Round
      // 0 gives the id c0 and the arguments {"command":"ls"} as a quoted string.
      const std::string calls = "[{\"id\":\"" + id +
                                "\",\"type\":\"function\",\"function\":{\"name\":\"bash\",\"arguments\":"
                                "\"{\\\"command\\\":\\\"ls\\\"}\"}}]";
      // The result is kept for its last_insert_id, which links the tool_calls row below to this
      // assistant message. The call id ties all three rows of a round together, and the tool
      // answer is inserted last so that it follows its call.
      auto a = db_->Exec(ctx_,
                         "INSERT INTO messages (session_id, role, content, tool_calls, created_at) "
                         "VALUES (?, 'assistant', 'looking', ?, 1)",
                         session_, calls);
      ASSERT_TRUE(a) << a.error().message();
      ASSERT_TRUE(db_->Exec(ctx_,
                            "INSERT INTO tool_calls (session_id, call_id, tool, arguments, status, output, exit_code, "
                            "message_id, created_at) VALUES (?, ?, 'bash', '{\"command\":\"ls\"}', 'done', ?, 0, ?, 1)",
                            session_, id, output, a->last_insert_id));
      ASSERT_TRUE(db_->Exec(ctx_,
                            "INSERT INTO messages (session_id, role, content, tool_call_id, created_at) "
                            "VALUES (?, 'tool', ?, ?, 1)",
                            session_, output, id));
    }
  }
  bool Logged(std::string_view what) { return sink_->Text().find(what) != std::string::npos; }
};

TEST_F(ElisionPassTest, SmallTranscriptLogsNothing) {
  BindMain(model_.ID, "");
  ASSERT_TRUE(svc_->Send(ctx_, session_, "hi", nullptr, nullptr, nullptr));
  EXPECT_FALSE(Logged("elision pass")) << sink_->Text();
  EXPECT_FALSE(Logged("elided consumed transcript")) << sink_->Text();
  auto last = db::LastElideDecision(*db_, ctx_, session_);
  ASSERT_TRUE(last) << last.error().message();
}

TEST_F(ElisionPassTest, LargeTranscriptDecisionIsLoggedByItsVerdict) {
  BindMain(model_.ID, "");
  // Sixty rounds of 4096 bytes make 245,760 bytes of tool output, enough for the pass to weigh the
  // transcript.
  SeedRounds(60, 4096);
  auto r = svc_->Send(ctx_, session_, "go on", nullptr, nullptr, nullptr);
  ASSERT_TRUE(r) << r.error().message();
  auto last = db::LastElideDecision(*db_, ctx_, session_);
  ASSERT_TRUE(last) << last.error().message();
  // The outer value says whether the lookup worked, the inner one whether a decision was recorded,
  // so both are checked before the verdict is read.
  ASSERT_TRUE(*last) << "a transcript over the threshold is weighed and the decision recorded";
  const std::string verdict = (*last)->Verdict;
  const std::string text = sink_->Text();
  const std::string sess = "session=" + std::to_string(session_);
  // The test does not fix which verdict is reached. It takes the stored one and requires the log
  // line that belongs to it, so tuning the costs may move the verdict without breaking the test.
  if (verdict == db::VerdictElided) {
    EXPECT_TRUE(Logged("level=INFO msg=\"elided consumed transcript\" " + sess + " n=" +
                       std::to_string((*last)->Shrunk) + " freed="))
        << text;
    // The request of the same iteration already carries the shrunk transcript: only the newest
    // rounds keep their whole output.
    auto log = Log(session_);
    ASSERT_FALSE(log.empty());
    const std::string whole(4096, 'x');
    int kept = 0;
    // Counts outputs that do not overlap. After a hit at 100, at moves to 4195 and the next search
    // starts at 4196, just past the 4096 bytes matched. Without the jump, adjoining runs of x
    // could be counted more than once.
    for (size_t at = log[0].Payload.find(whole); at != std::string::npos; at = log[0].Payload.find(whole, at + 1)) {
      ++kept;
      at += whole.size() - 1;
    }
    EXPECT_LT(kept, 60);
    EXPECT_GT((*last)->Shrunk, 0);
  } else if (verdict == db::VerdictDeclined) {
    EXPECT_TRUE(Logged("level=INFO msg=\"elision pass declined: the rewrite does not pay for itself\" " + sess +
                       " freed="))
        << text;
  } else if (verdict == db::VerdictConfigUnreachable) {
    EXPECT_TRUE(Logged("level=WARN msg=\"elision pass declined: the model's cache-miss premium")) << text;
  } else if (verdict == db::VerdictDeferred) {
    EXPECT_TRUE(Logged(" rent=")) << text;
  }
  // These three verdicts are exempt from the check for measurements; every other verdict must log
  // its token count, usable context and override.
  if (verdict != db::VerdictUnderThreshold && verdict != db::VerdictMemoSkipped && verdict != db::VerdictNoTargets) {
    EXPECT_TRUE(Logged(" tokens_in=")) << text;
    EXPECT_TRUE(Logged(" usable_context=")) << text;
    EXPECT_TRUE(Logged(" overrode=")) << text;
  }
  EXPECT_EQ(Messages(session_).back().Role, "assistant") << "the model call happens whatever the verdict";
}

// The store refuses the decision's record: the failure is logged, and so is what the pass did.
TEST_F(ElisionPassTest, AFailedRecordStillLogsTheVerdict) {
  BindMain(model_.ID, "");
  SeedRounds(60, 4096);
  // The trigger makes SQLite refuse each insert into elide_decisions with the text "disk full",
  // while the other tables still accept writes. The turn can therefore store its messages and must
  // succeed.
  ASSERT_TRUE(db_->Exec(ctx_, "CREATE TRIGGER no_record BEFORE INSERT ON elide_decisions BEGIN "
                              "SELECT RAISE(FAIL, 'disk full'); END"));
  auto r = svc_->Send(ctx_, session_, "go on", nullptr, nullptr, nullptr);
  ASSERT_TRUE(r) << r.error().message();
  const std::string sess = "session=" + std::to_string(session_);
  EXPECT_TRUE(Logged("level=ERROR msg=\"elide consumed transcript\" " + sess +
                     " err=\"record elide decision: disk full\"\n"))
      << sink_->Text();
  // With no stored decision to consult, either form of the verdict's line is accepted: the one for
  // an elision or one that starts with "elision pass".
  EXPECT_TRUE(Logged("msg=\"elided consumed transcript\" " + sess) || Logged("msg=\"elision pass "))
      << sink_->Text();
}

}  // namespace
}  // namespace kiv::agent::testing
