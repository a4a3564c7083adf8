// Model calls against a loopback provider stand-in: retries and their waits, the API log of
// failed and recovered calls, the session header, and the tool-call step of a turn.
#include <chrono>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agent/service.h"
#include "agent/turn_run.h"
#include "agent_fixture.h"
#include "base/crypto.h"
#include "db/config/costs.h"
#include "db/config/settings.h"
#include "db/work/token_profile.h"
#include "db/work/usage.h"
#include "llm/openai.h"
#include "llm/errors.h"
#include "testing/anthropic_events.h"
#include "testing/http_stub.h"
#include "testing/key_spellings.h"

namespace kiv::agent::testing {
namespace {

using std::chrono::milliseconds;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using kiv::testing::HttpStub;
using kiv::testing::StubChunk;
using kiv::testing::StubResponse;
using Json = nlohmann::json;

// Anthropic's streamed answer, one event per piece.
std::string Ev(const Json& data) {
  // The event name in the frame is read out of the payload's own "type", so the two cannot
  // disagree. A payload without a "type" string cannot be framed by this helper. The blank line at
  // the end is what closes a server-sent event.
  return "event: " + data["type"].get<std::string>() + "\ndata: " + data.dump() + "\n\n";
}
// Keeps one chunk per event with no delay between them, so the order of the vector is the order on
// the wire.
StubResponse Stream(const std::vector<Json>& events) {
  std::vector<StubChunk> pieces;
  for (const Json& e : events) pieces.push_back({Ev(e), milliseconds(0)});
  return StubResponse::Raw(std::move(pieces));
}
// The usage here is the base of the token figures the tests expect: 120 fresh input tokens and 30
// cache reads are reported apart and add up to TokensIn 150, with TokensCached 30. The output
// count of 1 is provisional; the message_delta at the end of the answer replaces it.
Json Start() {
  return kiv::testing::AnthropicMessageStart(
      {{"input_tokens", 120}, {"cache_read_input_tokens", 30}, {"output_tokens", 1}});
}
// The index ties the start, deltas and stop of one content block together, so a caller has to pass
// the same number to all three helpers and count up from 0 across the blocks of an answer.
Json BlockStart(int i, Json block) { return {{"type", "content_block_start"}, {"index", i}, {"content_block", block}}; }
Json Delta(int i, Json d) { return {{"type", "content_block_delta"}, {"index", i}, {"delta", d}}; }
Json BlockStop(int i) { return {{"type", "content_block_stop"}, {"index", i}}; }
// Carries the final output count. Tests built on it expect TokensOut 7, not 8: the count replaces
// the 1 from message_start and is not added to it.
Json MessageDelta(const std::string& reason) {
  return {{"type", "message_delta"},
          {"delta", {{"stop_reason", reason}, {"stop_sequence", nullptr}}},
          {"usage", {{"output_tokens", 7}}}};
}
Json Stop() { return {{"type", "message_stop"}}; }

// The smallest complete answer: one text block that opens empty and gets its whole text in a
// single delta, ended by "end_turn" so that the turn finishes after this call.
StubResponse TextAnswer(const std::string& text) {
  return Stream({Start(), BlockStart(0, {{"type", "text"}, {"text", ""}}),
                 Delta(0, {{"type", "text_delta"}, {"text", text}}), BlockStop(0), MessageDelta("end_turn"), Stop()});
}

// An answer that asks for the tool open_file and stops with "tool_use", so the turn needs a
// further model call unless a cap ends it. With narration the text block takes index 0 and the
// call index 1; with an empty string the text block is left out and the call moves to index 0.
StubResponse ToolAnswer(const std::string& narration) {
  std::vector<Json> ev{Start()};
  int i = 0;
  if (!narration.empty()) {
    ev.push_back(BlockStart(i, {{"type", "text"}, {"text", ""}}));
    ev.push_back(Delta(i, {{"type", "text_delta"}, {"text", narration}}));
    ev.push_back(BlockStop(i));
    ++i;
  }
  // The block opens with an empty input object; the real arguments follow as a piece of JSON text
  // in an input_json_delta, which the client has to collect and parse itself.
  ev.push_back(BlockStart(i, {{"type", "tool_use"}, {"id", "toolu_1"}, {"name", "open_file"}, {"input", Json::object()}}));
  ev.push_back(Delta(i, {{"type", "input_json_delta"}, {"partial_json", R"({"path": "a.go"})"}}));
  ev.push_back(BlockStop(i));
  ev.push_back(MessageDelta("tool_use"));
  ev.push_back(Stop());
  return Stream(ev);
}

// A 503 counts as transient, so each one queued costs an attempt and, below the attempt limit,
// leads to a retry.
StubResponse Overloaded() { return StubResponse::Status(503, R"({"type":"error","error":{"type":"overloaded_error","message":"busy"}})"); }

// Fixture that binds the agent's main model to a local HTTP stub. A test queues the stub's answers
// before it calls the model, and they are used up in order, one per attempt, so the number queued
// has to match the number of attempts expected. Retry delay and default logger are process-wide
// and are swapped for the length of a test.
class ModelCallTest : public AgentTest {
 protected:
  void SetUp() override {
    AgentTest::SetUp();
    // The key given here, "sk-test", is the string the redaction tests search for in logs and
    // errors; changing it means changing those expectations too.
    auto row = db::AddProvider(*db_, ctx_, "stub", stub_.url(), "sk-test", "anthropic");
    ASSERT_TRUE(row) << row.error().message();
    auto model = db::AddModel(*db_, ctx_, row->ID, "claude-x", "");
    ASSERT_TRUE(model) << model.error().message();
    svc_->SetProvider("stub", ClientFor(*row));
    BindMain(model->ID, "");
    // The delay function is global, so the old one is kept for TearDown. One millisecond keeps the
    // retry tests quick: the default back-off waits at least 9.6 seconds before the second retry
    // and at least 19.2 before the third.
    saved_delay_ = providerRetryDelay;
    providerRetryDelay = [](int) { return std::chrono::nanoseconds(milliseconds(1)); };
    saved_default_ = DefaultLogger();
    // Lines written through the default logger land in memory, where the tests look for "llm call
    // recovered", "llm call failed" and the alias retry line.
    SetDefaultLogger(std::make_shared<Logger>(default_sink_, Logger::Format::kDefault));
  }
  // Puts the globals back so that tests run later in the same process see the real back-off and
  // their own logger.
  void TearDown() override {
    providerRetryDelay = saved_delay_;
    SetDefaultLogger(saved_default_);
    stub_.Stop();
  }

  // Sends one user message and collects the turn's events. events_ is not cleared between calls,
  // so after two runs in one test it holds the events of both.
  Result<db::Message> Run(const std::string& text) {
    return svc_->Send(ctx_, session_, text, nullptr, nullptr, [&](const Event& e) { events_.push_back(e); });
  }
  // Lists the attempt numbers of the retry events in the order they came. Comparing the whole list
  // catches a missing, doubled or misnumbered retry, which a plain count would not.
  std::vector<int> RetryAttempts() const {
    std::vector<int> out;
    for (const auto& e : events_) {
      if (e.Kind == EventKind::kRetry) out.push_back(e.RetryAttempt);
    }
    return out;
  }
  // (direction, pinned) of every API log row.
  std::vector<std::pair<std::string, bool>> Rows() {
    std::vector<std::pair<std::string, bool>> out;
    for (const auto& e : Log(session_)) out.emplace_back(e.Direction, e.Pinned);
    return out;
  }

  HttpStub stub_;
  std::vector<Event> events_;
  std::function<std::chrono::nanoseconds(int)> saved_delay_;
  std::shared_ptr<Logger> saved_default_;
  // Created with the fixture object, so it exists before SetUp hands it to the logger. GoogleTest
  // builds a new fixture for each test, which gives each one an empty sink.
  std::shared_ptr<MemorySink> default_sink_ = std::make_shared<MemorySink>();
};

using Row = std::pair<std::string, bool>;

TEST_F(ModelCallTest, FirstAttemptSuccessLogsOneRequestAndOneResponse) {
  stub_.Enqueue(TextAnswer("fine"));
  auto r = Run("hi");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->Content, "fine");
  // 120 fresh tokens plus 30 cache reads, as sent by Start().
  EXPECT_EQ(r->TokensIn, 150) << "input tokens include the cache reads";
  EXPECT_EQ(r->TokensCached, 30);
  EXPECT_EQ(r->TokensOut, 7);
  EXPECT_TRUE(RetryAttempts().empty());
  // Neither row is pinned when the first attempt succeeds; a failed attempt is what pins the
  // request row.
  EXPECT_THAT(Rows(), ElementsAre(Row{"request", false}, Row{"response", false}));
  auto log = Log(session_);
  EXPECT_THAT(log[0].Headers, HasSubstr("x-kiv-session-id"));
  EXPECT_THAT(log[0].Headers, ::testing::Not(HasSubstr("sk-test"))) << "credentials are redacted";
}

TEST_F(ModelCallTest, TransientFailuresAreRetriedAndTheRecoveryLogged) {
  stub_.Enqueue(Overloaded());
  stub_.Enqueue(Overloaded());
  stub_.Enqueue(Overloaded());
  stub_.Enqueue(TextAnswer("at last"));
  auto r = Run("hi");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->Content, "at last");
  // Three failures give three retry events, numbered from 1, while the log line below says
  // attempts=4 because it counts the first try as well.
  EXPECT_THAT(RetryAttempts(), ElementsAre(1, 2, 3));
  for (const auto& e : events_) {
    if (e.Kind == EventKind::kRetry) {
      EXPECT_THAT(e.RetryCause, HasSubstr("503"));
    }
  }
  // One request row for the whole call, pinned by the failures; a pinned response per failure.
  EXPECT_THAT(Rows(), ElementsAre(Row{"request", true}, Row{"response", true}, Row{"response", true},
                                  Row{"response", true}, Row{"response", false}));
  EXPECT_EQ(stub_.Requests().size(), 4u);
  EXPECT_THAT(default_sink_->Text(), HasSubstr("llm call recovered session=" + std::to_string(session_) + " attempts=4"));
  // Retries leave the phase alone: the turn stays "working" through all four attempts and goes to
  // "idle" once.
  EXPECT_THAT(Phases(events_), ElementsAre("working", "idle"));
}

// Fixes the attempt limit at six: the first try plus five retries. The sixth failure is returned
// as the error and brings no further retry event.
TEST_F(ModelCallTest, SixTransientFailuresEndTheTurn) {
  for (int i = 0; i < 6; ++i) stub_.Enqueue(Overloaded());
  auto r = Run("hi");
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().message(), StartsWith("llm status 503 "));
  EXPECT_THAT(RetryAttempts(), ElementsAre(1, 2, 3, 4, 5));
  auto rows = Rows();
  // One request row plus six response rows. No attempt succeeded, so there is no unpinned response
  // as there is after a recovery.
  ASSERT_EQ(rows.size(), 7u);
  for (const auto& row : rows) EXPECT_TRUE(row.second);
  EXPECT_THAT(default_sink_->Text(), HasSubstr("llm call failed session=" + std::to_string(session_) + " attempts=6"));
  EXPECT_THAT(Phases(events_), ElementsAre("working", "error"));
  auto msgs = Messages(session_);
  // The one message left is the user's own, stored although the call failed.
  ASSERT_EQ(msgs.size(), 1u) << "a failed call leaves no assistant message";
}

TEST_F(ModelCallTest, NonTransientFailureIsNotRetried) {
  // A 401 will not change by asking again, so a single answer is queued and the first failure ends
  // the call.
  stub_.Enqueue(StubResponse::Status(401, R"({"type":"error","error":{"type":"authentication_error","message":"bad key"}})"));
  auto r = Run("hi");
  ASSERT_FALSE(r);
  EXPECT_TRUE(RetryAttempts().empty());
  auto log = Log(session_);
  ASSERT_EQ(log.size(), 2u);
  EXPECT_TRUE(log[0].Pinned);
  EXPECT_EQ(log[1].Direction, "response");
  EXPECT_TRUE(log[1].Pinned);
  // The stored answer of a failed call is the error's text, which carries the provider's body.
  EXPECT_EQ(log[1].Payload,
            R"(error: llm status 401 Unauthorized: {"type":"error","error":{"type":"authentication_error","message":"bad key"}})");
  // The "llm call failed" line goes with a call that used up its retries; a refusal on the first
  // attempt does not write it to the default logger.
  EXPECT_THAT(default_sink_->Text(), ::testing::Not(HasSubstr("llm call failed")));
  // The reason is derived from the error: a 401 reads as refused, while the 503 in the cancel test
  // reads as "provider_unavailable".
  EXPECT_EQ(SpawnFailureReason(&r.error()), "provider_refused");
}

// A provider that echoes the key back, in a refusal's body and in an error event of a stream,
// and a message that quotes it: the key reaches neither the API log nor the error texts.
TEST_F(ModelCallTest, AnEchoedKeyNeverReachesTheLog) {
  // The first of two routes by which a provider's text gets into an error: the body of a failed
  // HTTP status. The user message of this call quotes the key too, which covers the request row.
  stub_.Enqueue(StubResponse::Status(
      401, R"({"type":"error","error":{"type":"authentication_error","message":"invalid x-api-key sk-test"}})"));
  auto refused = Run("my key is sk-test");
  ASSERT_FALSE(refused);
  // The second route: the stream begins normally and then carries an error event, so the text
  // arrives after a good HTTP status and passes through the stream reader instead of the status
  // check.
  stub_.Enqueue(Stream({Start(), {{"type", "error"},
                                  {"error", {{"type", "invalid_request_error"}, {"message", "key sk-test revoked"}}}}}));
  auto broken = Run("again");
  ASSERT_FALSE(broken);
  ASSERT_TRUE(stub_.WaitForRequests(2, milliseconds(5000)));
  // Redaction applies to what is recorded. The header on the wire has to keep the real key, or the
  // provider could not authenticate the call.
  EXPECT_EQ(stub_.Requests()[0].Header("x-api-key"), "sk-test") << "the key is still sent";

  auto log = Log(session_);
  // Two turns without a retry give request, response, request, response, so index 1 is the refusal
  // and index 3 the broken stream.
  ASSERT_EQ(log.size(), 4u);
  for (const auto& e : log) {
    EXPECT_THAT(e.Payload, Not(HasSubstr("sk-test"))) << e.Direction << ": " << e.Payload;
    EXPECT_THAT(e.Headers, Not(HasSubstr("sk-test")));
  }
  // Only the key itself is replaced; the words around it stay, so the log can still be used to
  // find out what went wrong.
  EXPECT_THAT(log[0].Payload, HasSubstr("my key is <redacted>"));
  EXPECT_THAT(log[1].Payload, HasSubstr("invalid x-api-key <redacted>"));
  EXPECT_THAT(log[3].Payload, HasSubstr("key <redacted> revoked"));
  EXPECT_THAT(refused.error().message(), Not(HasSubstr("sk-test")));
  EXPECT_THAT(broken.error().message(), Not(HasSubstr("sk-test")));
}

// The same with the key echoed in JSON escapes: no spelling of it reaches the API log, the error
// or the server's log lines.
TEST_F(ModelCallTest, AnEscapedEchoOfTheKeyNeverReachesTheLog) {
  // Each spelling uses up three answers: a 401 that fails a turn, then a 503 and a success that
  // make up a recovered one. All rounds share a session and its sinks, so later rounds search the
  // earlier rounds' text as well.
  for (const auto& k : kiv::testing::KeySpellings("sk-test")) {
    // Stops in the middle of a JSON string, so that the spelling can be appended raw and the
    // string closed afterwards. Building it with the JSON library would escape the spelling a
    // second time.
    const std::string said = R"({"type":"error","error":{"type":"authentication_error","message":"invalid key )";
    stub_.Enqueue(StubResponse::Status(401, said + k.text + R"("}})"));
    auto refused = Run("hi");
    ASSERT_FALSE(refused) << k.name;
    // The x delimiter is needed because the text contains a parenthesis followed by a quote, which
    // would end a plain raw string after "(busy". The added "(busy)" also tells this failure apart
    // from the 401 in the log.
    stub_.Enqueue(StubResponse::Status(503, said + k.text + R"x( (busy)"}})x"));
    stub_.Enqueue(TextAnswer("ok"));
    ASSERT_TRUE(Run("again")) << k.name;
    // Compares the entire message, so a redaction that took too much or left part of an escape
    // behind would fail here.
    EXPECT_EQ(refused.error().message(), "llm status 401 Unauthorized: " + said + R"(<redacted>"}})") << k.name;
    std::string logged;
    for (const auto& e : Log(session_)) logged += e.Payload + "\n" + e.Headers + "\n";
    EXPECT_THAT(logged, HasSubstr("invalid key <redacted>\"}}")) << k.name;
    EXPECT_THAT(logged, HasSubstr("invalid key <redacted> (busy)")) << k.name;
    // Both sinks are searched because log lines may go through the fixture's own logger or through
    // the default one. The spelling as sent and the plain key are looked for separately, since
    // decoding could turn the first into the second.
    for (const std::string& text : {logged, sink_->Text(), default_sink_->Text()}) {
      EXPECT_THAT(text, Not(HasSubstr(k.text))) << k.name;
      EXPECT_THAT(text, Not(HasSubstr("sk-test"))) << k.name;
    }
  }
  EXPECT_THAT(default_sink_->Text(), HasSubstr("llm call recovered")) << "the retried call was logged";
}

TEST_F(ModelCallTest, CancelDuringTheWaitReturnsTheProviderErrorAtOnce) {
  // The first retry starts at once and the second would wait an hour. The test can therefore
  // finish in time only if cancelling interrupts the wait.
  providerRetryDelay = [](int attempt) {
    return attempt <= 1 ? std::chrono::nanoseconds(0) : std::chrono::nanoseconds(std::chrono::hours(1));
  };
  stub_.Enqueue(Overloaded());
  stub_.Enqueue(Overloaded());
  auto [ctx, cancel] = Context::WithCancel(ctx_);
  const auto start = std::chrono::steady_clock::now();
  // The init capture gives the lambda an ordinary reference to the structured binding, which not
  // every compiler accepts through a default capture.
  auto r = svc_->Send(ctx, session_, "hi", nullptr, nullptr, [&, &cancel = cancel](const Event& e) {
    events_.push_back(e);
    // The first retry is immediate; cancel while the second wait runs.
    if (e.Kind == EventKind::kRetry && e.RetryAttempt == 2) cancel();
  });
  ASSERT_FALSE(r);
  // Thirty seconds is slack for a slow machine; against a wait of one hour it still shows clearly
  // that the wait was cut.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
  // The caller gets the provider's last error and not the cancellation, so the cause of the
  // waiting is not lost and the failure reason below can still be derived.
  EXPECT_FALSE(Is(r.error(), Canceled)) << r.error().message();
  EXPECT_THAT(r.error().message(), HasSubstr("503"));
  EXPECT_THAT(RetryAttempts(), ElementsAre(1, 2));
  // The third request is not sent: the second retry was announced, but the cancel came before it.
  EXPECT_EQ(stub_.Requests().size(), 2u);
  // The turn was cancelled from outside: it ends stopped, not failed.
  EXPECT_THAT(Phases(events_), ElementsAre("working", "stopped"));
  EXPECT_EQ(SpawnFailureReason(&r.error()), "provider_unavailable");
}

TEST_F(ModelCallTest, RequestsCarryTheSessionKey) {
  stub_.Enqueue(TextAnswer("ok"));
  ASSERT_TRUE(Run("hi"));
  auto install = db::InstallID(*db_, ctx_);
  ASSERT_TRUE(install);
  ASSERT_EQ(stub_.Requests().size(), 1u);
  const std::string key = stub_.Requests()[0].Header("x-kiv-session-id");
  // The header is a SHA-256 over the installation's ID, a slash and the session number, so it
  // stays the same for a session and differs between installations that use the same number. In
  // hex the 32 bytes give the 64 characters checked next.
  EXPECT_EQ(key, Sha256Hex(*install + "/" + std::to_string(session_)));
  EXPECT_EQ(key.size(), 64u);
}

TEST_F(ModelCallTest, ToolCallIsAnsweredWithARefusalAndTheTurnGoesOn) {
  stub_.Enqueue(ToolAnswer("Let me look."));
  stub_.Enqueue(TextAnswer("done"));
  auto r = Run("read it");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->Content, "done");
  auto msgs = Messages(session_);
  // In order: the user's message, the assistant's narration with its call, the tool's refusal, and
  // the final answer.
  ASSERT_EQ(msgs.size(), 4u);
  EXPECT_EQ(msgs[1].Role, "assistant");
  EXPECT_EQ(msgs[1].Content, "Let me look.");
  auto calls = Json::parse(msgs[1].ToolCalls);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0]["id"], "toolu_1");
  EXPECT_EQ(calls[0]["function"]["name"], "open_file");
  // The arguments are stored as a string holding JSON, hence the second parse. Comparing parsed
  // values ignores spacing: the model sent a space after the colon and the expected text has none.
  EXPECT_EQ(Json::parse(calls[0]["function"]["arguments"].get<std::string>()), Json::parse(R"({"path":"a.go"})"));
  EXPECT_EQ(msgs[2].Role, "tool");
  EXPECT_EQ(msgs[2].ToolCallID, "toolu_1");
  // An unknown tool does not fail the turn. The refusal is stored as the result of call toolu_1,
  // so the model can read it and go on.
  EXPECT_EQ(msgs[2].Content, "ERROR: tool \"open_file\" is not in the registry");
  EXPECT_EQ(msgs[3].Content, "done");

  // The call is logged against the message that asked for it.
  int64_t paired = -1;
  ASSERT_TRUE(db_->QueryRow(ctx_, "SELECT message_id FROM tool_calls WHERE call_id = 'toolu_1'").Scan({&paired}));
  // The row has to point at the assistant message, msgs[1], and not at the tool result that
  // answers it.
  EXPECT_EQ(paired, msgs[1].ID);

  // The second request carries the refusal back to the model.
  ASSERT_EQ(stub_.Requests().size(), 2u);
  EXPECT_THAT(stub_.Requests()[1].body, HasSubstr("is not in the registry"));

  int narrations = 0;
  for (const auto& e : events_) {
    if (e.Kind == EventKind::kNarration) {
      ++narrations;
      EXPECT_EQ(e.Narration, "Let me look.");
    }
  }
  // Text that comes with a tool call is reported as narration. The closing "done" is text too but
  // is the turn's answer, so the count stays at one.
  EXPECT_EQ(narrations, 1);
  EXPECT_THAT(Phases(events_), ElementsAre("working", "idle"));
}

// An answer that holds nothing but a call must not produce an event with empty text.
TEST_F(ModelCallTest, ToolCallWithoutTextEmitsNoNarration) {
  stub_.Enqueue(ToolAnswer(""));
  stub_.Enqueue(TextAnswer("done"));
  ASSERT_TRUE(Run("read it"));
  for (const auto& e : events_) EXPECT_NE(e.Kind, EventKind::kNarration);
}

TEST_F(ModelCallTest, IterationCapStopsTheNextIterationWithItsNote) {
  // With a cap of 1, the iteration that asks for the tool uses up the allowance. Just one answer
  // is queued because the second model call must not happen.
  ASSERT_TRUE(db_->Exec(ctx_, "UPDATE projects SET max_turn_iterations = 1 WHERE name = 'app'"));
  stub_.Enqueue(ToolAnswer(""));
  auto r = Run("read it");
  ASSERT_TRUE(r) << r.error().message();
  // Reaching the cap is not an error: Send succeeds and returns a message whose StopKind says why
  // the turn ended, and the phase goes to "idle". The note names the command that raises the cap,
  // proposing 2 where the cap was 1.
  EXPECT_EQ(r->StopKind, "iteration-cap");
  EXPECT_THAT(r->Content, StartsWith("Turn stopped:"));
  EXPECT_THAT(r->Content, HasSubstr("/project set app max_turn_iterations 2"));
  EXPECT_THAT(r->Content, HasSubstr("open_file")) << "the last call named a tool the session lacks";
  EXPECT_EQ(stub_.Requests().size(), 1u);
  EXPECT_THAT(Phases(events_), ElementsAre("working", "idle"));
}

TEST_F(ModelCallTest, ReasoningWithoutTextIsStoredWithItsBlocks) {
  // A thinking block with no text block after it. The signature comes in a delta of its own, after
  // the thinking text, and has to end up on the same stored block.
  stub_.Enqueue(Stream({Start(), BlockStart(0, {{"type", "thinking"}, {"thinking", ""}}),
                        Delta(0, {{"type", "thinking_delta"}, {"thinking", "weighing it"}}),
                        Delta(0, {{"type", "signature_delta"}, {"signature", "sig-1"}}), BlockStop(0),
                        MessageDelta("end_turn"), Stop()}));
  auto r = Run("think");
  ASSERT_TRUE(r) << r.error().message();
  // Empty text is still a successful answer; the message is stored because it carries reasoning.
  EXPECT_EQ(r->Content, "");
  auto msgs = Messages(session_);
  ASSERT_EQ(msgs.size(), 2u);
  EXPECT_EQ(msgs[1].ReasoningContent, "weighing it");
  auto blocks = Json::parse(msgs[1].ReasoningBlocks);
  ASSERT_EQ(blocks.size(), 1u);
  EXPECT_EQ(blocks[0]["kind"], "thinking");
  EXPECT_EQ(blocks[0]["signature"], "sig-1");
}

TEST_F(ModelCallTest, UsageCarriesTheModelsPriceRow) {
  auto prov = db::ProviderByName(*db_, ctx_, "stub");
  ASSERT_TRUE(prov);
  // The prices are per million tokens. As the sums in EveryBilledCallIsCountedAndPriced show, 3
  // applies to fresh input, 0.3 to cache reads and 15 to output; 3.75 enters none of those sums.
  ASSERT_TRUE(db::SetModelCost(*db_, ctx_, prov->ID, "claude-x", 3, 0.3, 3.75, 15, "$"));
  stub_.Enqueue(TextAnswer("priced"));
  ASSERT_TRUE(Run("hi"));
  int seen = 0;
  for (const auto& e : events_) {
    if (e.Kind != EventKind::kUsage) continue;
    ++seen;
    // Usage is tested before Cost because the second check reads through the first, and the lines
    // below dereference both.
    ASSERT_TRUE(e.Usage && e.Usage->Cost);
    EXPECT_EQ(e.Usage->Provider, "stub");
    EXPECT_EQ(e.Usage->TokensIn, 150);
    EXPECT_EQ(e.Usage->CachedIn, 30);
    EXPECT_EQ(e.Usage->TokensOut, 7);
    EXPECT_EQ((*e.Usage->Cost)["currency"], "$");
  }
  EXPECT_EQ(seen, 1);
}

TEST(RetryDelayTest, ProviderAskedDelayIsTakenUpToTheCap) {
  // Builds the error a rate-limited provider leads to, with its requested wait, in the general
  // form that retryDelay takes.
  auto asked = [](std::chrono::seconds s) {
    llm::StatusError st;
    st.code = 429;
    st.retry_after = s;
    return st.ToError();
  };
  // The requested 5 seconds replace the back-off, which for attempt 3 would lie between 19.2 and
  // 28.8. A request for 600 seconds is cut to the cap of 90.
  EXPECT_EQ(retryDelay(3, asked(std::chrono::seconds(5))), std::chrono::seconds(5));
  EXPECT_EQ(retryDelay(3, asked(std::chrono::seconds(600))), std::chrono::seconds(90));
}

TEST(RetryDelayTest, DefaultBackOffDoublesWithJitterUnderTheCap) {
  using std::chrono::duration;
  EXPECT_EQ(defaultProviderRetryDelay(1), std::chrono::nanoseconds(0));
  EXPECT_EQ(defaultProviderRetryDelay(0), std::chrono::nanoseconds(0));
  // The delay is random, so the bounds are checked over many draws. Attempt 2 centres on 12
  // seconds with 20 percent either way, which gives 9.6 to 14.4; attempt 3 doubles that to 24,
  // giving 19.2 to 28.8. From there the cap of 90 takes over, and it must still hold for a number
  // as large as 40.
  for (int i = 0; i < 50; ++i) {
    auto d2 = duration<double>(defaultProviderRetryDelay(2)).count();
    EXPECT_GE(d2, 9.6);
    EXPECT_LE(d2, 14.4);
    auto d3 = duration<double>(defaultProviderRetryDelay(3)).count();
    EXPECT_GE(d3, 19.2);
    EXPECT_LE(d3, 28.8);
    auto d6 = duration<double>(defaultProviderRetryDelay(6)).count();
    EXPECT_GE(d6, 76.8);
    EXPECT_LE(d6, 90.0);
    EXPECT_LE(duration<double>(defaultProviderRetryDelay(40)).count(), 90.0);
  }
  EXPECT_EQ(defaultProviderRetryDelay(66), std::chrono::nanoseconds(0));
}


TEST_F(ModelCallTest, OneShotAliasCallRetriesTransientFailuresAndPinsTheRequest) {
  auto main = db::GetModelAlias(*db_, ctx_, "main");
  ASSERT_TRUE(main) << main.error().message();
  // Binds "cheap" to the model that "main" already uses, so the stub's provider serves this call
  // too.
  ASSERT_TRUE(db::AddModelAlias(*db_, ctx_, "cheap", main->ModelID, ""));
  stub_.Enqueue(Overloaded());
  stub_.Enqueue(TextAnswer("  digest  "));
  llm::ChatRequest req;
  req.messages.push_back(llm::Message{.role = "user", .content = "fold this"});
  // A call through an alias runs outside a turn but writes to the same session's API log, under
  // the same pinning rule: the failed attempt pins the request row and its own response, and the
  // recovery stays unpinned.
  auto a = CallAlias(*svc_, ctx_, session_, "cheap", req);
  ASSERT_TRUE(a) << a.error().message();
  EXPECT_EQ(*a, "  digest  ") << "the answer comes back as it came";
  EXPECT_THAT(Rows(), ElementsAre(Row{"request", true}, Row{"response", true}, Row{"response", false}));
  for (const auto& e : Log(session_)) {
    // The origin ties a log row to the alias that made the call as well as to the model and
    // provider it resolved to. Both the request and the response rows carry it.
    EXPECT_EQ(e.Origin, R"({"alias":"cheap","model":"claude-x","provider":"stub"})");
  }
  EXPECT_THAT(default_sink_->Text(), HasSubstr("alias call failed; retrying"));

  // A 400 is not retried here either, so one queued answer is enough.
  stub_.Enqueue(StubResponse::Status(400, R"({"type":"error","error":{"type":"invalid_request_error","message":"no"}})"));
  auto b = CallAlias(*svc_, ctx_, session_, "cheap", req);
  ASSERT_FALSE(b);
  EXPECT_THAT(b.error().message(), StartsWith("alias \"cheap\" is bound to stub/claude-x: "));
}


// The events of one answer: message_start with the given usage, the blocks, the stop reason.
StubResponse Answer(const std::vector<Json>& blocks, const std::string& reason, Json usage_in = nullptr,
                    int64_t out = 7) {
  Json start = Start();
  // The given usage replaces the default as a whole and is not merged into it. Passing just
  // input_tokens 40 therefore also drops the 30 cache reads, and the call counts 40 input tokens,
  // not 70.
  if (!usage_in.is_null()) start["message"]["usage"] = usage_in;
  std::vector<Json> ev{start};
  for (const Json& b : blocks) ev.push_back(b);
  ev.push_back({{"type", "message_delta"},
                {"delta", {{"stop_reason", reason}, {"stop_sequence", nullptr}}},
                {"usage", {{"output_tokens", out}}}});
  ev.push_back(Stop());
  return Stream(ev);
}
// The partial text is sent exactly as given, which lets a test pass arguments that are broken or
// cut off. The tool is read_file, unlike the open_file of ToolAnswer, which is refused as not in
// the registry.
std::vector<Json> ToolUse(int i, const std::string& id, const std::string& partial) {
  std::vector<Json> out{BlockStart(i, {{"type", "tool_use"}, {"id", id}, {"name", "read_file"}, {"input", Json::object()}})};
  out.push_back(Delta(i, {{"type", "input_json_delta"}, {"partial_json", partial}}));
  out.push_back(BlockStop(i));
  return out;
}
std::vector<Json> Thinking(int i, const std::string& text, const std::string& signature) {
  return {BlockStart(i, {{"type", "thinking"}, {"thinking", ""}, {"signature", ""}}),
          Delta(i, {{"type", "thinking_delta"}, {"thinking", text}}),
          Delta(i, {{"type", "signature_delta"}, {"signature", signature}}), BlockStop(i)};
}
// Puts the blocks' events one after another without renumbering them, so the caller has to give
// the parts rising indexes.
std::vector<Json> Join(std::initializer_list<std::vector<Json>> parts) {
  std::vector<Json> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// A call whose arguments are not JSON fails as a tool call; the session goes on, the next request
// carrying the model's text back in a form the API takes, and so do later turns.
TEST_F(ModelCallTest, ACallWithArgumentsThatAreNotJSONLeavesTheSessionUsable) {
  stub_.Enqueue(Answer(ToolUse(0, "toolu_bad", R"({"path": "notes.txt", "x": )"), "tool_use"));
  stub_.Enqueue(TextAnswer("let me write that again"));
  auto r = Run("read notes.txt");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->Content, "let me write that again");
  ASSERT_EQ(stub_.Requests().size(), 2u);
  // The API wants an object as input, so the broken text is wrapped as the string value of
  // unparsed_arguments. In the request it ends right after the colon, without the trailing space
  // the model sent.
  EXPECT_THAT(stub_.Requests()[1].body,
              HasSubstr(R"({"type":"tool_use","id":"toolu_bad","name":"read_file",)"
                        R"("input":{"unparsed_arguments":"{\"path\": \"notes.txt\", \"x\":"})"));
  auto msgs = Messages(session_);
  ASSERT_GE(msgs.size(), 2u);
  // The stored copy does keep that trailing space, so what is cut for the request is not cut in
  // the database.
  EXPECT_THAT(msgs[1].ToolCalls, HasSubstr(R"(\"x\": )")) << "the stored text is the model's own";

  // A later turn sends the history again with the bad call in it, which would fail here if the
  // wrapping were done for the first follow-up request alone.
  stub_.Enqueue(TextAnswer("still here"));
  auto later = Run("and now?");
  ASSERT_TRUE(later) << later.error().message();
  EXPECT_EQ(later->Content, "still here");
  EXPECT_EQ(stub_.Requests().size(), 3u);
}

// An answer whose thinking stands between its tool calls, or whose text comes after a call, is
// stored in order and replayed in order, thinking byte for byte with its signature.
TEST_F(ModelCallTest, BlocksAreReplayedInTheOrderTheModelSentThem) {
  stub_.Enqueue(Answer(Join({Thinking(0, "first \u00e9 <A>", "sig/A+=="), ToolUse(1, "toolu_1", R"({"path": "a"})"),
                             Thinking(2, "then B", "sig/B+=="), ToolUse(3, "toolu_2", R"({"path": "b"})")}),
                       "tool_use"));
  stub_.Enqueue(Answer(Join({{BlockStart(0, {{"type", "text"}, {"text", ""}}),
                              Delta(0, {{"type", "text_delta"}, {"text", "Let me check."}}), BlockStop(0)},
                             ToolUse(1, "toolu_3", R"({"path": "c"})"),
                             {BlockStart(2, {{"type", "text"}, {"text", ""}}),
                              Delta(2, {{"type", "text_delta"}, {"text", "Reading now."}}), BlockStop(2)}}),
                       "tool_use"));
  stub_.Enqueue(TextAnswer("done"));
  auto r = Run("read a and b");
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_EQ(stub_.Requests().size(), 3u);
  EXPECT_THAT(stub_.Requests()[1].body,
              HasSubstr(R"({"role":"assistant","content":[)"
                        R"({"type":"thinking","thinking":"first é \u003cA\u003e","signature":"sig/A+=="},)"
                        R"({"type":"tool_use","id":"toolu_1","name":"read_file","input":{"path": "a"}},)"
                        R"({"type":"thinking","thinking":"then B","signature":"sig/B+=="},)"
                        R"({"type":"tool_use","id":"toolu_2","name":"read_file","input":{"path": "b"})"));
  EXPECT_THAT(stub_.Requests()[2].body,
              HasSubstr(R"({"role":"assistant","content":[{"type":"text","text":"Let me check."},)"
                        R"({"type":"tool_use","id":"toolu_3","name":"read_file","input":{"path": "c"}},)"
                        R"({"type":"text","text":"Reading now.")"));
  auto msgs = Messages(session_);
  ASSERT_GE(msgs.size(), 5u);
  // Index 4 follows the user message, the first answer and its two tool results. The two texts
  // around the call are joined with nothing between them, although the replay above keeps them as
  // separate blocks.
  EXPECT_EQ(msgs[4].Content, "Let me check.Reading now.") << "the stored text reads as it was shown";
}

// Every call the provider billed counts in the session's costs: the one that stopped at
// max_tokens inside a tool call and failed the turn, and the one-shot calls through an alias bound
// to another model.
TEST_F(ModelCallTest, EveryBilledCallIsCountedAndPriced) {
  auto prov = db::ProviderByName(*db_, ctx_, "stub");
  ASSERT_TRUE(prov);
  ASSERT_TRUE(db::SetModelCost(*db_, ctx_, prov->ID, "claude-x", 3, 0.3, 3.75, 15, "$"));
  auto cheap = db::AddModel(*db_, ctx_, prov->ID, "claude-small", "");
  ASSERT_TRUE(cheap) << cheap.error().message();
  ASSERT_TRUE(db::SetModelCost(*db_, ctx_, prov->ID, "claude-small", 1, 0.1, 1.25, 5, "$"));
  ASSERT_TRUE(db::AddModelAlias(*db_, ctx_, "cheap", cheap->ID, ""));

  // The arguments break off inside a string and the stop reason is max_tokens, so there is no call
  // that could be run and the turn fails. The provider has still reported 40 input and 20 output
  // tokens, which must be counted.
  stub_.Enqueue(Answer(ToolUse(0, "toolu_9", R"({"text":"unfini)"), "max_tokens", {{"input_tokens", 40}}, 20));
  auto failed = Run("write it");
  ASSERT_FALSE(failed);
  EXPECT_THAT(failed.error().message(), HasSubstr("kiv-agent model max-tokens stub/claude-x <tokens>"));
  EXPECT_THAT(failed.error().message(), Not(HasSubstr("\u00a7")));

  // Two identical calls, so that a count which merged equal rows would come out short.
  for (int i = 0; i < 2; ++i) {
    stub_.Enqueue(Answer({BlockStart(0, {{"type", "text"}, {"text", ""}}),
                          Delta(0, {{"type", "text_delta"}, {"text", "digest"}}), BlockStop(0)},
                         "end_turn", {{"input_tokens", 111}}, 22));
    llm::ChatRequest req;
    req.messages.push_back(llm::Message{.role = "user", .content = "fold this"});
    ASSERT_TRUE(CallAlias(*svc_, ctx_, session_, "cheap", req));
  }
  stub_.Enqueue(TextAnswer("fine"));
  ASSERT_TRUE(Run("go on"));

  auto p = db::GetSessionTokenProfile(*db_, ctx_, session_, std::nullopt);
  ASSERT_TRUE(p) << p.error().message();
  ASSERT_EQ(p->Calls.size(), 4u);
  // The expected calls, oldest first. In units of a millionth the costs are 40*3 + 20*15 = 420 for
  // the failed call, 111 + 110 = 221 for each alias call, and 360 + 9 + 105 = 474 for the last,
  // whose 150 input tokens split into 120 fresh and 30 cached. An ordinary turn call has an empty
  // purpose.
  struct Want {
    int64_t in, out;
    std::string model, purpose;
    double cost;
  } want[] = {
      {40, 20, "claude-x", "failed turn call", (40 * 3 + 20 * 15) / 1e6},
      {111, 22, "claude-small", "alias cheap", (111 * 1 + 22 * 5) / 1e6},
      {111, 22, "claude-small", "alias cheap", (111 * 1 + 22 * 5) / 1e6},
      {150, 7, "claude-x", "", (120 * 3 + 30 * 0.3 + 7 * 15) / 1e6},
  };
  double total = 0;
  for (size_t i = 0; i < 4; ++i) {
    const auto& c = p->Calls[i];
    EXPECT_EQ(c.TokensIn, want[i].in) << i;
    EXPECT_EQ(c.TokensOut, want[i].out) << i;
    EXPECT_EQ(c.Model, want[i].model) << i;
    EXPECT_EQ(c.Purpose, want[i].purpose) << i;
    // The cost is optional, so it is checked before the next line dereferences it.
    ASSERT_TRUE(c.Cost) << i;
    EXPECT_NEAR(*c.Cost, want[i].cost, 1e-12) << i;
    total += want[i].cost;
  }
  EXPECT_NEAR(p->CostAmount, total, 1e-12);
  auto tree = db::SessionTreeCost(*db_, ctx_, session_);
  ASSERT_TRUE(tree) << tree.error().message();
  EXPECT_NEAR(tree->CostAmount, total, 1e-12) << "the cost ceiling reads the same sum";
  // 412 tokens: the failed turn call and both alias calls count towards the session's total
  // alongside the successful one.
  EXPECT_EQ(tree->TokensIn, 40 + 111 + 111 + 150);
}

// A 400 that names invalid_request_error is the request's own fault: one request, failed at once
// with the provider's words.
TEST_F(ModelCallTest, AnInvalidRequestIsNotSentAgain) {
  stub_.Enqueue(StubResponse::Status(
      400, R"({"type":"error","error":{"type":"invalid_request_error","message":"messages.1: bad block order"}})"));
  auto r = Run("hi");
  ASSERT_FALSE(r);
  // One request on the stub and no retry event show together that the 400 was neither repeated nor
  // announced as a retry.
  EXPECT_EQ(stub_.Requests().size(), 1u);
  EXPECT_TRUE(RetryAttempts().empty());
  EXPECT_THAT(r.error().message(), HasSubstr("messages.1: bad block order"));
}

// An answer cut at the output cap says so, on the screen as in the store.
TEST_F(ModelCallTest, AnAnswerCutAtTheOutputCapSaysSo) {
  stub_.Enqueue(Answer({BlockStart(0, {{"type", "text"}, {"text", ""}}),
                        Delta(0, {{"type", "text_delta"}, {"text", "This answer was cut sho"}}), BlockStop(0)},
                       "max_tokens"));
  std::string shown;
  // Here the text callback is passed in place of the event callback, so that shown collects what a
  // user would see on the screen.
  auto r = svc_->Send(ctx_, session_, "explain", nullptr, [&](std::string_view t) { shown += t; }, nullptr);
  ASSERT_TRUE(r) << r.error().message();
  // An answer cut inside its text still succeeds and gets a note appended, unlike one cut inside a
  // tool call, which fails the turn.
  EXPECT_EQ(r->Content,
            "This answer was cut sho\n\n[cut short: this answer reached the model's output cap; kiv-agent model "
            "max-tokens stub/claude-x <tokens> raises it]");
  // The note has to pass through the text callback as well; if it were added to the stored message
  // alone, the two would differ.
  EXPECT_EQ(shown, r->Content);
}

// A call with tools to an OpenAI-compatible provider is answered whole: a provider that takes the
// request and never answers ends the attempt within its bound, the attempt is made again, and the
// user is told meanwhile that the call waits.
TEST_F(ModelCallTest, AWholeAnswerThatNeverComesEndsWithinItsBound) {
  auto row = db::AddProvider(*db_, ctx_, "compat", stub_.url(), "sk-test", "openai");
  ASSERT_TRUE(row) << row.error().message();
  auto model = db::AddModel(*db_, ctx_, row->ID, "m1", "");
  ASSERT_TRUE(model) << model.error().message();
  // The client is built by hand, not through the fixture's ClientFor, so that its bound can be set
  // to 400 milliseconds.
  auto client = std::make_shared<llm::OpenAI>();
  client->base_url = stub_.url();
  client->api_key = "sk-test";
  client->whole_answer_timeout = milliseconds(400);
  svc_->SetProvider("compat", client);
  // Moves the main binding from the provider set up by the fixture to this one, so that Run goes
  // through the new client. Both providers share the stub and its queue.
  BindMain(model->ID, "");
  const auto saved = wholeAnswerNoticeAfter;
  // Well below the bound of 400 milliseconds, so the notice falls due while the first attempt is
  // still waiting.
  wholeAnswerNoticeAfter = milliseconds(50);

  // Takes the first request and sends nothing back, so the client's own bound has to end that
  // attempt; the second request gets the complete JSON answer.
  stub_.Enqueue(StubResponse::Silent());
  stub_.Enqueue(StubResponse::Json(R"({"choices":[{"message":{"content":"late but here"}}],)"
                                   R"("usage":{"prompt_tokens":5,"completion_tokens":2}})"));
  const auto start = std::chrono::steady_clock::now();
  auto r = Run("hi");
  // Restored straight after the call and before the first assertion that could leave the test
  // early, because TearDown does not put this global back.
  wholeAnswerNoticeAfter = saved;
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->Content, "late but here");
  EXPECT_EQ(stub_.Requests().size(), 2u);
  EXPECT_THAT(RetryAttempts(), ElementsAre(1));
  int waits = 0;
  for (const auto& e : events_) {
    if (e.Kind == EventKind::kRetry) {
      EXPECT_THAT(e.RetryCause, HasSubstr("no whole answer within 400ms"));
    }
    if (e.Kind != EventKind::kWait) continue;
    ++waits;
    // The notice tells the user the bound that applies to the attempt, not the time that has
    // already passed.
    EXPECT_EQ(e.WaitBound, milliseconds(400));
    EXPECT_THAT(e.Text, HasSubstr("not streamed"));
  }
  // A lower bound and not an exact count: the test requires that the user was told of the wait,
  // and leaves open how often.
  EXPECT_GE(waits, 1) << "the first attempt's wait was told";
}

}  // namespace
}  // namespace kiv::agent::testing
