// The service itself: which client a provider row gets, the provider table, hooks left unset,
// notices that interrupt a wait, and the standing block of a session's live work.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent/service.h"
#include "agent/tools.h"
#include "agent/turn_run.h"
#include "prompt/prompt.h"
#include "agent_fixture.h"
#include "base/clock.h"
#include "db/projects/purposes.h"
#include "db/work/activities.h"
#include "db/transcript/apilog.h"
#include "db/transcript/messages.h"
#include "db/work/notices.h"
#include "llm/anthropic.h"
#include "llm/errors.h"
#include "llm/mock.h"
#include "llm/openai.h"

namespace kiv::agent::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

enum class Client { kMock, kOpenAI, kAnthropic };

// Probes for the mock and Anthropic types first and treats what is left as OpenAI. The last check
// is non-fatal, so a null pointer or an unknown client records a failure and still returns
// kOpenAI.
Client KindOf(const std::shared_ptr<Provider>& p) {
  if (dynamic_cast<llm::Mock*>(p.get())) return Client::kMock;
  if (dynamic_cast<llm::Anthropic*>(p.get())) return Client::kAnthropic;
  EXPECT_TRUE(dynamic_cast<llm::OpenAI*>(p.get()));
  return Client::kOpenAI;
}

// A recognised kind decides the client alone, so a row named "mock" with kind "openai" gets the
// OpenAI client. Only when the kind is not recognised does the name count: "mock" with kind
// "other" gives the mock, while "x" with "other" or an empty kind falls back to OpenAI.
TEST(ClientForTest, KindFirstThenName) {
  struct Case {
    std::string name, kind;
    Client want;
  };
  for (const auto& c : std::vector<Case>{{"x", "mock", Client::kMock},
                                         {"mock", "openai", Client::kOpenAI},
                                         {"mock", "anthropic", Client::kAnthropic},
                                         {"x", "anthropic", Client::kAnthropic},
                                         {"mock", "other", Client::kMock},
                                         {"x", "other", Client::kOpenAI},
                                         {"x", "", Client::kOpenAI}}) {
    db::Provider row;
    row.Name = c.name;
    row.Kind = c.kind;
    row.BaseURL = "http://127.0.0.1:1/v1";
    row.APIKey = "k";
    auto client = ClientFor(row);
    ASSERT_TRUE(client);
    EXPECT_EQ(KindOf(client), c.want) << c.name << "/" << c.kind;
    // The row's address and key are checked on the OpenAI client only; for the mock it is the
    // reply prefix that later tests rely on to tell which client answered.
    if (auto* o = dynamic_cast<llm::OpenAI*>(client.get())) {
      EXPECT_EQ(o->base_url, row.BaseURL);
      EXPECT_EQ(o->api_key, "k");
    }
    if (auto* m = dynamic_cast<llm::Mock*>(client.get())) {
      EXPECT_EQ(m->prefix, "[mock] ");
    }
  }
}

TEST(SpawnFailureReasonTest, Classifies) {
  // Builds a provider failure as the classifier meets it, with the status error wrapped under the
  // ErrRequest sentinel. The three errors made here share that sentinel, so the reason has to come
  // from the status beneath it.
  auto status = [](int code) {
    llm::StatusError st;
    st.code = code;
    st.status = std::to_string(code);
    return llm::WrapSentinel(llm::ErrRequest, st.ToError());
  };
  // A null error means nothing failed, and a cancellation is no failure either, even when wrapped
  // under another message. Both give the empty reason.
  EXPECT_EQ(SpawnFailureReason(nullptr), "");
  Error canceled = Wrap("llm", Error(Canceled));
  EXPECT_EQ(SpawnFailureReason(&canceled), "");
  // 402 has a reason of its own, and 503 counts as unavailability rather than refusal. An error
  // that carries no status at all falls into the same reason as a 400.
  Error e402 = status(402), e400 = status(400), e503 = status(503), plain("something else");
  EXPECT_EQ(SpawnFailureReason(&e402), "budget_refused");
  EXPECT_EQ(SpawnFailureReason(&e400), "provider_refused");
  EXPECT_EQ(SpawnFailureReason(&e503), "provider_unavailable");
  EXPECT_EQ(SpawnFailureReason(&plain), "provider_refused");
}

TEST(ReadRoomTest, AQuarterOfTheWindowBoundedByTheHeadroomLeft) {
  struct Case {
    int64_t usable, tokens_in, want;
  };
  // The room is the smaller of a quarter of the usable window and what the input leaves free,
  // times 4, less 8. With 100000 usable and 10000 used, 90000 are free, so the quarter wins: 25000
  // * 4 - 8 = 99992. With 99000 used only 1000 are free, giving 3992. A full or overrun window
  // gives 0, and so does a window of 3, whose quarter rounds down to nothing; the result never
  // drops to -8.
  for (const auto& c : std::vector<Case>{{0, 500, 0},
                                        {-4, 0, 0},
                                        {100000, 0, 25000 * 4 - 8},
                                        {100000, 10000, 25000 * 4 - 8},
                                        {100000, 99000, 1000 * 4 - 8},
                                        {100000, 100000, 0},
                                        {100000, 120000, 0},
                                        {3, 0, 0}}) {
    EXPECT_EQ(readRoom(c.usable, c.tokens_in), c.want) << c.usable << "/" << c.tokens_in;
  }
}

// Each message costs the length of its content plus a fixed 8, so "hello" measures 13. Reasoning
// adds 22 for the field, and the second argument decides whether its text is counted as well: with
// "abcd" the total is 35 without the text and 39 with it.
TEST(MessageTokensTest, StoredMessagesAreMeasuredAsTheWireCarriesThem) {
  db::Message plain;
  plain.Content = "hello";
  EXPECT_EQ(dbMessageTokens(plain, false), 5 + 8);

  db::Message thought = plain;
  thought.ReasoningContent = "abcd";
  EXPECT_EQ(dbMessageTokens(thought, false), 5 + 22 + 8) << "the field counts even when its text is dropped";
  EXPECT_EQ(dbMessageTokens(thought, true), 5 + 22 + 4 + 8);
  // The presence flag alone is enough to charge the 22 for the field, even though there is no
  // reasoning text to add.
  db::Message flagged = plain;
  flagged.ReasoningPresent = true;
  EXPECT_EQ(dbMessageTokens(flagged, true), 5 + 22 + 8);

  std::vector<llm::ToolCall> calls(1);
  calls[0].id = "c1";
  calls[0].type = "function";
  calls[0].function.name = "job";
  calls[0].function.arguments = R"({"verb":"status"})";
  // The expected size comes from the same encoder, not from the stored string, so the measure has
  // to decode the stored calls and encode them again before counting.
  const std::string wire = llm::EncodeToolCalls(calls);
  db::Message caller = plain;
  caller.ToolCalls = "  " + wire + "\n";  // stored spacing is not what the wire sends
  EXPECT_EQ(dbMessageTokens(caller, false), static_cast<int64_t>(5 + wire.size() + 8));
  caller.ToolCalls = "{not calls";
  EXPECT_EQ(dbMessageTokens(caller, false), 5 + 8) << "unreadable calls are never sent";
}

// Broken JSON, an array, a missing verb and a verb that is not a string all give the same empty
// string, so a caller cannot tell these cases apart from the result.
TEST(ToolVerbTest, TrimmedVerbOrNothing) {
  EXPECT_EQ(toolVerbOf(R"({"verb":"  wait\n"})"), "wait");
  EXPECT_EQ(toolVerbOf(R"({"verb":3})"), "");
  EXPECT_EQ(toolVerbOf(R"(["verb"])"), "");
  EXPECT_EQ(toolVerbOf("{broken"), "");
  EXPECT_EQ(toolVerbOf(R"({"id":1})"), "");
}

TEST(DecodeToolArgsTest, FillsTheRecordOrSaysWhatIsWrong) {
  struct Case {
    std::string raw;
    std::string err;  // empty: decodes
  };
  // Unknown keys are ignored, and null is accepted both for a single field and for the whole
  // argument text. In the case with two wrong fields the error names "n" although "thought" comes
  // first in the bindings, so the order of the bindings does not pick the error. For a list, the
  // complaint is about the element: in ["a",2] it is the number that fails.
  for (const auto& c : std::vector<Case>{
           {R"({"thought":"plan","n":3,"deep":true,"extra":1})", ""},
           {"null", ""},
           {R"({"thought":null})", ""},
           {R"({"n":"3","thought":5})", R"(think: argument "n" must be an integer, got a string)"},
           {R"({"n":1.5})", R"(think: argument "n" must be an integer, got the number 1.5)"},
           {R"({"deep":"yes"})", R"(think: argument "deep" must be a boolean, got a string)"},
           {R"({"tags":["a",2]})", R"(think: argument "tags" must be a string, got a number)"},
           {R"(["plan"])", "think: arguments must be a JSON object, got an array"},
           {R"("plan")", "think: arguments must be a JSON object, got a string"},
       }) {
    SCOPED_TRACE(c.raw);
    std::string thought = "unset";
    int64_t n = -1;
    bool deep = false;
    std::vector<std::string> tags;
    auto st = decodeToolArgs("think", c.raw,
                             {{"thought", &thought}, {"n", &n}, {"deep", &deep}, {"tags", &tags}});
    if (c.err.empty()) {
      EXPECT_TRUE(st) << st.error().message();
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().message(), c.err);
      // Well-formed JSON of the wrong shape gives an ordinary error. ArgsParseError is kept for
      // text that does not parse, which the next test covers.
      EXPECT_EQ(As<ArgsParseError>(st.error()), nullptr);
    }
  }
  std::string thought;
  int64_t n = 0;
  ASSERT_TRUE(decodeToolArgs("think", R"({"thought":"plan","n":3})", {{"thought", &thought}, {"n", &n}}));
  EXPECT_EQ(thought, "plan");
  EXPECT_EQ(n, 3);
}

TEST(DecodeToolArgsTest, TextThatIsNotJSONKeepsAnEchoOfWhatCame) {
  std::string thought;
  // Three ways of not being JSON: nothing at all, an object cut off inside a string, and a text
  // longer than the echo may be.
  for (const std::string& raw : {std::string(), std::string(R"({"thought":"pla)"), std::string(2000, '{')}) {
    SCOPED_TRACE(raw.substr(0, 20));
    auto st = decodeToolArgs("think", raw, {{"thought", &thought}});
    ASSERT_FALSE(st);
    const auto* pe = As<ArgsParseError>(st.error());
    ASSERT_NE(pe, nullptr);
    EXPECT_EQ(pe->Tool, "think");
    // RawTotal holds the full length while Raw holds at most the first 512 bytes, so a reader of
    // the error can tell that the echo was cut. For the 2000 braces that is 512 bytes kept out of
    // 2000, and only then does the message mention the cut.
    EXPECT_EQ(pe->RawTotal, static_cast<int64_t>(raw.size()));
    EXPECT_EQ(pe->Raw, raw.substr(0, 512));
    EXPECT_THAT(st.error().message(), ::testing::StartsWith("think: arguments do not parse: "));
    if (raw.size() > 512) {
      EXPECT_THAT(st.error().message(), HasSubstr("the first 512 of 2000 bytes"));
    }
  }
}

TEST(WireHeadersTest, NamesToValueLists) {
  EXPECT_EQ(wireHeadersJSON(std::nullopt), "");
  EXPECT_EQ(wireHeadersJSON(llm::Headers{}), "");
  EXPECT_EQ(wireHeadersJSON(llm::Headers{{"b", {"2"}}, {"a", {"1", "<x>"}}}),
            R"({"a":["1","\u003cx\u003e"],"b":["2"]})");
}

class ServiceTest : public AgentTest {};

TEST_F(ServiceTest, SetProviderReplacesTheClientForLaterTurns) {
  BindMain(model_.ID, "");
  // This turn runs on the original client first, so the second one shows that the same session
  // picks up the replacement by provider name and does not hold on to the client it started with.
  ASSERT_TRUE(svc_->Send(ctx_, session_, "one", nullptr, nullptr, nullptr));
  auto other = std::make_shared<llm::Mock>();
  other->prefix = "[other] ";
  svc_->SetProvider("mock", other);
  EXPECT_EQ(svc_->provider("mock"), other);
  auto r = svc_->Send(ctx_, session_, "two", nullptr, nullptr, nullptr);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_THAT(r->Content, ::testing::StartsWith("[other] two"));
}

TEST_F(ServiceTest, LoadProvidersFillsTheTableAndKeepsItOnFailure) {
  ASSERT_TRUE(db::AddProvider(*db_, ctx_, "remote", "http://127.0.0.1:2/v1", "", "openai"));
  ProviderTable table;
  // Seeds an entry under a name that also has a stored row. Loading must overwrite it, which shows
  // in the prefix, and must add "remote" beside it, hence two entries.
  table["mock"] = std::make_shared<llm::Mock>();
  ASSERT_TRUE(LoadProviders(ctx_, *db_, table));
  ASSERT_EQ(table.size(), 2u);
  EXPECT_EQ(KindOf(table["remote"]), Client::kOpenAI);
  EXPECT_EQ(dynamic_cast<llm::Mock*>(table["mock"].get())->prefix, "[mock] ") << "the stored row replaces it";

  // A context cancelled beforehand makes the load fail. The table passed in must still hold its
  // single entry, so it may not be emptied before the rows have been read.
  auto [done, cancel] = Context::WithCancel(ctx_);
  cancel();
  ProviderTable kept;
  kept["x"] = nullptr;
  EXPECT_FALSE(LoadProviders(done, *db_, kept));
  EXPECT_EQ(kept.size(), 1u);
}

TEST_F(ServiceTest, TurnsRunWithEveryHookUnset) {
  BindMain(model_.ID, "");
  // These checks confirm that the fixture left the hooks empty; without them the turn below would
  // prove nothing about running unhooked. An empty hook has to be tested before it is called.
  EXPECT_FALSE(svc_->Wake);
  EXPECT_FALSE(svc_->Jobs);
  EXPECT_FALSE(svc_->CancelTurn);
  EXPECT_FALSE(svc_->TurnRunning);
  EXPECT_FALSE(svc_->WorkspaceCreate);
  EXPECT_FALSE(svc_->WorkspaceDestroy);
  EXPECT_FALSE(svc_->WorkspaceStatus);
  EXPECT_FALSE(svc_->ContextFiles);
  EXPECT_FALSE(svc_->Catalog);
  svc_->Logger = nullptr;  // the process default stands in
  auto r = svc_->Send(ctx_, session_, "hooks", nullptr, nullptr, nullptr);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_THAT(r->Content, ::testing::StartsWith("[mock] hooks"));
}

// The three kinds of notice are treated differently. Input does not interrupt and stays pending; a
// poke interrupts, is quoted with its body trimmed, and is used up; steering interrupts with a
// fixed text but stays pending, so that its content can still reach the turn.
TEST_F(ServiceTest, WaitIsInterruptedBySteeringAndNewsButNotInput) {
  auto add = [&](const std::string& kind, const std::string& body) {
    db::Notice n;
    n.SessionID = session_;
    n.Kind = kind;
    n.Body = body;
    auto r = db::AddNotice(*db_, ctx_, n);
    EXPECT_TRUE(r) << r.error().message();
  };
  add("input", "brief");
  auto none = svc_->interruptedByNotice(ctx_, session_);
  ASSERT_TRUE(none);
  // Success with an empty string means there is nothing to interrupt the wait; an error is a
  // separate outcome.
  EXPECT_EQ(*none, "");

  add("poke", "  look at the job\n");
  auto poke = svc_->interruptedByNotice(ctx_, session_);
  ASSERT_TRUE(poke);
  EXPECT_EQ(*poke, "interrupted by notice (poke): look at the job");
  auto pending = db::UndeliveredNotices(*db_, ctx_, session_);
  ASSERT_TRUE(pending);
  ASSERT_EQ(pending->size(), 1u) << "the poke is delivered, the input stays";
  EXPECT_EQ((*pending)[0].Kind, "input");

  add("steer", "stop");
  auto steer = svc_->interruptedByNotice(ctx_, session_);
  ASSERT_TRUE(steer);
  EXPECT_EQ(*steer, "interrupted by operator input");
  pending = db::UndeliveredNotices(*db_, ctx_, session_);
  ASSERT_TRUE(pending);
  // The two are the input from the start and the new steer. The older input did not hide the steer
  // from the check.
  EXPECT_EQ(pending->size(), 2u) << "the steer notice waits for the running turn";
}

// A refused message write must leave the notice pending, and a later delivery must store it once.
TEST_F(ServiceTest, ANoticeAndItsMessageCommitTogether) {
  struct Case {
    std::string kind;
    bool drain;  // DrainNotices, or the turn's one-per-iteration steering take
    std::string stored;
  };
  // Steering and input are stored as the bare body, while a poke gets a marker and its kind in
  // front. Steering appears twice because it can reach the transcript by two paths, and both must
  // keep the notice and its message together.
  for (const auto& c : std::vector<Case>{{"steer", true, "go left"},
                                        {"steer", false, "go left"},
                                        {"input", true, "go left"},
                                        {"poke", true, "⚠ notice (poke): go left"}}) {
    SCOPED_TRACE(c.kind + (c.drain ? " drained" : " taken"));
    // A fresh session for each case keeps the counts of one notice and one message exact.
    const int64_t sid = NewSession();
    db::Notice n;
    n.SessionID = sid;
    n.Kind = c.kind;
    n.Body = "go left";
    ASSERT_TRUE(db::AddNotice(*db_, ctx_, n));
    // Brings both delivery paths to one Status. The steering take also returns whether it took a
    // notice, which must be true once it succeeds; its error returns before that check, as the
    // refused attempt below needs.
    auto deliver = [&]() -> Status {
      if (c.drain) return svc_->DrainNotices(ctx_, sid, nullptr);
      auto t = svc_->takeSteerInput(ctx_, sid);
      if (!t) return Fail(t.error());
      EXPECT_TRUE(*t);
      return Ok();
    };
    // The trigger aborts each insert into messages, so the delivery fails at the message write. If
    // the notice were marked delivered outside the same transaction, it would be lost here. SQLite
    // shows a TEMP trigger only to the connection that created it, so this relies on the delivery
    // writing through that same connection.
    ASSERT_TRUE(db_->Exec(ctx_,
                          "CREATE TEMP TRIGGER refuse_messages BEFORE INSERT ON messages "
                          "BEGIN SELECT RAISE(ABORT, 'disk full'); END"));
    EXPECT_FALSE(deliver());
    ASSERT_TRUE(db_->Exec(ctx_, "DROP TRIGGER refuse_messages"));
    auto pending = db::UndeliveredNotices(*db_, ctx_, sid);
    ASSERT_TRUE(pending);
    EXPECT_EQ(pending->size(), 1u) << "the failed write must not use up the notice";

    ASSERT_TRUE(deliver());
    // A further drain after the successful delivery would store a second message if the notice had
    // been left pending, which matters most for the steering take.
    ASSERT_TRUE(svc_->DrainNotices(ctx_, sid, nullptr));
    auto msgs = db::ListMessages(*db_, ctx_, sid);
    ASSERT_TRUE(msgs);
    ASSERT_EQ(msgs->size(), 1u) << "delivered exactly once";
    EXPECT_EQ((*msgs)[0].Content, c.stored);
    EXPECT_EQ((*msgs)[0].Role, "user");
  }
}

// A news notice a wait already reported stays out of the transcript.
TEST_F(ServiceTest, ANoticeDeliveredByAWaitIsNotDrainedAgain) {
  db::Notice n;
  n.SessionID = session_;
  n.Kind = "finished";
  n.Body = "job 4 ended";
  ASSERT_TRUE(db::AddNotice(*db_, ctx_, n));
  auto w = svc_->interruptedByNotice(ctx_, session_);
  ASSERT_TRUE(w);
  EXPECT_EQ(*w, "interrupted by notice (finished): job 4 ended");
  // The wait has already used up the notice, so this drain succeeds with nothing to do and writes
  // no row.
  ASSERT_TRUE(svc_->DrainNotices(ctx_, session_, nullptr));
  auto msgs = db::ListMessages(*db_, ctx_, session_);
  ASSERT_TRUE(msgs);
  EXPECT_TRUE(msgs->empty());
}

// Thoughts are kept whole across the cutoff, so each one and the session's total are capped.
TEST_F(ServiceTest, ThinkTakesThoughtsWithinTheirCaps) {
  {
    // The set is shared and guarded by keepArgsMu, so the change takes the exclusive lock. The
    // inner scope releases it before the database calls below, which could otherwise block on the
    // same mutex.
    std::unique_lock lock(db_->keepArgsMu);
    db_->keepArgs.insert("think");
  }
  // The pipeline logs a call before it runs; these stand in for that log.
  auto logCall = [&](const std::string& args) {
    ASSERT_TRUE(db_->Exec(ctx_,
                          "INSERT INTO tool_calls (session_id, call_id, tool, arguments, created_at) "
                          "VALUES (?, 'c', 'think', ?, 1)",
                          session_, args));
  };
  auto call = [&](const std::string& args) {
    logCall(args);
    return think(*svc_, ctx_, session_, args);
  };
  auto ok = call(R"({"thought":"plan the fix"})");
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(*ok, "ok");

  auto empty = call(R"({"thought":""})");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "the think call carried no thought");

  // One byte over the limit. The limit applies to the thought itself, not to the JSON around it,
  // which makes the arguments 2063 bytes. Calling think directly skips the log row, so this
  // attempt adds nothing to the session's total.
  auto big = think(*svc_, ctx_, session_, R"({"thought":")" + std::string(2049, 'x') + R"("})");
  ASSERT_FALSE(big);
  EXPECT_THAT(big.error().message(), ::testing::StartsWith("this thought is 2049 bytes; the think tool takes at most 2048"));

  auto wrong = think(*svc_, ctx_, session_, R"({"thought":7})");
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().message(), R"(think: argument "thought" must be a string, got a number)");

  // Fill the store close to its cap, then one thought too many.
  const std::string filler = R"({"thought":")" + std::string(2000, 'y') + R"("})";
  // Each filler is 2014 bytes of arguments: 2000 of thought and 14 of JSON around it. Eight make
  // 16112, which leaves at most 272 bytes under the cap of 16384, so a ninth of that size cannot
  // fit although it is within the limit for a single thought.
  for (int i = 0; i < 8; ++i) ASSERT_TRUE(call(filler));
  auto total = db::SessionKeepArgsBytes(*db_, ctx_, session_);
  ASSERT_TRUE(total);
  ASSERT_LE(*total, 16384);
  const std::string last = R"({"thought":")" + std::string(2000, 'z') + R"("})";
  auto full = call(last);
  ASSERT_FALSE(full);
  // The call is logged before think runs, yet the standing figure must equal the total read before
  // it. The call's own row therefore has to be left out of that sum, or it would be counted twice.
  EXPECT_EQ(full.error().message(),
            fmt::format("the session's thinking store is at its 16384-byte cap ({} bytes standing; this thought adds "
                        "{}) \u2014 nothing fits, and consolidating would not help because nothing is removed. Work "
                        "from the thoughts already standing",
                        *total, last.size()));
}

TEST_F(ServiceTest, LiveWorkIsListedInAStandingRowBeforeTheFirstCall) {
  BindMain(model_.ID, "");
  int64_t child = NewSession();
  ASSERT_TRUE(db_->Exec(ctx_, "UPDATE sessions SET title = 'fix tests' WHERE id = ?", child));
  // The activity ties the child session to the one that owns it: RefID is the id shown in the
  // block, and the child's title is looked up for the quoted text. The deadline lies ten minutes
  // ahead, so it does not pass during the turn.
  db::Activity a;
  a.Kind = "subagent";
  a.RefID = child;
  a.OwnerSession = session_;
  a.State = "running";
  a.DeadlineAt = NowMs() + 600000;
  auto act = db::CreateActivity(*db_, ctx_, a);
  ASSERT_TRUE(act) << act.error().message();
  auto r = svc_->Send(ctx_, session_, "status?", nullptr, nullptr, nullptr);
  ASSERT_TRUE(r) << r.error().message();
  auto msgs = Messages(session_);
  // The block is stored as a row of its own, after the user's message and before the answer, so it
  // is already in the transcript when the model is called.
  ASSERT_EQ(msgs.size(), 3u);
  EXPECT_EQ(msgs[0].Role, "user");
  EXPECT_EQ(msgs[1].Role, "standing");
  EXPECT_THAT(msgs[1].Content, HasSubstr(fmt::format("subagent {} \"fix tests\"", child)));
  EXPECT_THAT(msgs[1].Content, HasSubstr(fmt::format("subagent verb output, id {}, to read its transcript", child)));
  EXPECT_EQ(msgs[2].Role, "assistant");
}

}  // namespace
}  // namespace kiv::agent::testing

namespace kiv::agent::testing {
namespace {

llm::Message Msg(std::string role, std::string content) {
  llm::Message m;
  m.role = std::move(role);
  m.content = std::move(content);
  return m;
}
// An assistant message with exactly one tool call. The signature is empty by default, and
// reasoning without a signature is what makes the exchange impossible to replay.
llm::Message Calling(std::string id, std::string content, std::string reasoning, std::string signature = "") {
  llm::Message m = Msg("assistant", std::move(content));
  m.tool_calls = {llm::ToolCall{.id = id, .type = "function", .function = {"bash", "{}"}}};
  m.reasoning = std::move(reasoning);
  m.reasoning_signature = std::move(signature);
  return m;
}
llm::Message Answer(std::string id) {
  // The content is built from the id before the id is moved into the message; swapping the two
  // statements would leave the text reading a moved-from string.
  llm::Message m = Msg("tool", "out " + id);
  m.tool_call_id = std::move(id);
  return m;
}

// An exchange is an assistant message with calls plus its answers. Unsigned "a" and "d" have no
// text and shrink to a note each; "b" keeps its text as a plain assistant message with a note
// after it; signed "c" stays whole. Ten messages become eight.
TEST(UnreplayableGroupsTest, UnsignedExchangesGiveWayToNotes) {
  std::vector<llm::Message> in{Msg("user", "go"),        Calling("a", "", "thought a"), Answer("a"),
                               Calling("b", "let me", "thought b"), Answer("b"),
                               Calling("c", "", "thought c", "sig"), Answer("c"),
                               Calling("d", "", "thought d"), Answer("d"), Msg("assistant", "done")};
  auto [out, groups] = dropUnreplayableToolGroups(in, "anthro");
  EXPECT_EQ(groups, 3);
  // Every note states the total of 3, the first one included, so the exchanges must all be counted
  // before any note is worded. Only the first note uses the First wording.
  const std::string first = prompt::UnreplayableThinking({.Groups = 3, .Provider = "anthro", .First = true});
  const std::string later = prompt::UnreplayableThinking({.Groups = 3, .Provider = "anthro", .First = false});
  std::vector<std::pair<std::string, std::string>> got;
  for (const auto& m : out) got.emplace_back(m.role, m.content);
  EXPECT_THAT(got, ElementsAre(std::pair<std::string, std::string>{"user", "go"},
                               std::pair<std::string, std::string>{"user", first},
                               std::pair<std::string, std::string>{"assistant", "let me"},
                               std::pair<std::string, std::string>{"user", later},
                               std::pair<std::string, std::string>{"assistant", ""},
                               std::pair<std::string, std::string>{"tool", "out c"},
                               std::pair<std::string, std::string>{"user", later},
                               std::pair<std::string, std::string>{"assistant", "done"}));
  EXPECT_TRUE(out[2].tool_calls.empty()) << "the kept text loses its calls";
  EXPECT_EQ(out[2].reasoning, "thought b");
  EXPECT_EQ(out[4].tool_calls.size(), 1u) << "signed reasoning replays";

  auto [same, none] = dropUnreplayableToolGroups({Msg("user", "x"), Calling("s", "", "t", "sig"), Answer("s")}, "p");
  EXPECT_EQ(none, 0);
  EXPECT_EQ(same.size(), 3u);
}

TEST(MergeAssistantsTest, AnAnswerFollowedByAnotherAssistantBecomesOne) {
  // The joined message takes over the calls and reasoning of the second one, so the tool answer
  // after it still follows the call it belongs to. Six messages with two merges leave four.
  llm::Message second = Calling("x", "second", "why");
  auto [out, merges] = mergeAdjacentAssistants({Msg("user", "u"), Msg("assistant", "first"), second, Answer("x"),
                                                Msg("assistant", ""), Msg("assistant", "tail")});
  EXPECT_EQ(merges, 2);
  ASSERT_EQ(out.size(), 4u);
  EXPECT_EQ(out[1].content, "first\n\nsecond");
  EXPECT_EQ(out[1].tool_calls.size(), 1u);
  EXPECT_EQ(out[1].reasoning, "why");
  EXPECT_EQ(out[2].role, "tool") << "an assistant with tool calls is never merged into";
  EXPECT_EQ(out[3].content, "tail") << "an empty text takes the other's";

  // The empty text may also come second. Either way no blank line is added, since the separator
  // goes only between two texts that both have content.
  auto [joined, n] = mergeAdjacentAssistants({Msg("assistant", "only"), Msg("assistant", "")});
  EXPECT_EQ(n, 1);
  ASSERT_EQ(joined.size(), 1u);
  EXPECT_EQ(joined[0].content, "only");
}

}  // namespace
}  // namespace kiv::agent::testing

namespace kiv::agent::testing {
namespace {

// Checks what happens to a turn when the workspace holds local commits. SessionAt prepares the
// session and HostReports stands in for the host through the WorkspaceStatus hook, noting what it
// was asked, so a test can see both the verdict and whether the question was put at all.
class LocalCommitTest : public AgentTest {
 protected:
  // A session of a purpose at the write level, with a recorded baseline, whose host reports
  // the commits.
  int64_t SessionAt(const std::string& level, const std::string& baseline) {
    db::Purpose p;
    p.Name = "p-" + level;
    p.Write = level;
    // The purpose is named after its level and added only once, so a test can open several
    // sessions at the same level.
    if (!db::PurposeByName(*db_, ctx_, p.Name)) {
      auto added = db::AddPurpose(*db_, ctx_, p);
      EXPECT_TRUE(added) << added.error().message();
    }
    auto s = db::CreateSession(*db_, ctx_, "t", project_.ID, p.Name);
    EXPECT_TRUE(s) << s.error().message();
    // Fatal assertions need a void function, so a failed creation is recorded above and 0 is
    // returned in place of an id.
    if (!s) return 0;
    if (!baseline.empty()) {
      EXPECT_TRUE(db::SetWorkspaceBaseline(*db_, ctx_, s->ID, baseline));
    }
    return s->ID;
  }
  // Replaces any earlier hook. The commits are captured by value, so each later query gets the
  // same list even after the caller's vector is gone.
  void HostReports(std::vector<std::string> commits) {
    svc_->WorkspaceStatus = [this, commits](const Context&, ToolRunner*, const db::WorkspaceSnapshot&,
                                            const std::string&, const std::string& ref, const std::string& baseline,
                                            const std::string&) -> Result<WorkspaceStatus> {
      asked_ref_ = ref;
      asked_baseline_ = baseline;
      WorkspaceStatus st;
      st.exists = true;
      st.local_commits = commits;
      return st;
    };
  }
  std::string asked_ref_, asked_baseline_;
};

TEST_F(LocalCommitTest, CommitsAtNoCommitFailTheTurnAfterItsAnswer) {
  BindMain(model_.ID, "");
  std::vector<std::string> ids;
  // Eleven commits are one more than the error lists, so the message has to give the full count,
  // name c0 to c9 and sum up the rest as "1 more".
  for (int i = 0; i < 11; ++i) ids.push_back("c" + std::to_string(i));
  HostReports(ids);
  int64_t sid = SessionAt("no-commit", "base1");
  std::vector<Event> events;
  auto r = svc_->Send(ctx_, sid, "commit it", nullptr, nullptr, [&](const Event& e) { events.push_back(e); });
  ASSERT_FALSE(r);
  EXPECT_EQ(asked_ref_, "HEAD");
  EXPECT_EQ(asked_baseline_, "base1");
  EXPECT_THAT(r.error().message(),
              ::testing::StartsWith("local commits after a turn at write level no-commit: the workspace has 11 "
                                    "commit(s) reachable from no remote ref and not from the baseline recorded when "
                                    "this session was created: c0 c1 c2 c3 c4 c5 c6 c7 c8 c9 (and 1 more). "));
  EXPECT_THAT(r.error().message(), ::testing::EndsWith("This turn failed"));
  // The idle phase comes before the error: the answer is finished and stored first, and the commit
  // check fails the turn afterwards.
  EXPECT_THAT(Phases(events), ElementsAre("working", "idle", "error"));
  EXPECT_EQ(Messages(sid).back().Role, "assistant") << "the answer stays stored";
}

// With the same commit reported, "branch" fails after asking about the ref "default", where
// "no-commit" asks about HEAD, while "any" and "none" let the turn pass.
TEST_F(LocalCommitTest, OnlyGuardedLevelsWithABaselineAreChecked) {
  BindMain(model_.ID, "");
  HostReports({"c0"});
  auto branch = svc_->Send(ctx_, SessionAt("branch", "b"), "x", nullptr, nullptr, nullptr);
  ASSERT_FALSE(branch);
  EXPECT_EQ(asked_ref_, "default");
  EXPECT_TRUE(svc_->Send(ctx_, SessionAt("any", "b"), "x", nullptr, nullptr, nullptr));
  EXPECT_TRUE(svc_->Send(ctx_, SessionAt("none", "b"), "x", nullptr, nullptr, nullptr));
  // Clears the ref recorded by the earlier turns. If it is still empty after the next one, the
  // hook was not asked, so a session without a baseline skips the query rather than ignoring its
  // result.
  asked_ref_.clear();
  EXPECT_TRUE(svc_->Send(ctx_, SessionAt("no-commit", ""), "x", nullptr, nullptr, nullptr)) << "no baseline";
  EXPECT_EQ(asked_ref_, "");
  HostReports({});
  EXPECT_TRUE(svc_->Send(ctx_, SessionAt("no-commit", "b"), "x", nullptr, nullptr, nullptr)) << "nothing local";
  svc_->WorkspaceStatus = nullptr;
  // The hook left unset lets the turn stand.
  auto sid = SessionAt("no-commit", "b");
  EXPECT_TRUE(svc_->Send(ctx_, sid, "x", nullptr, nullptr, nullptr));
}

}  // namespace
}  // namespace kiv::agent::testing
