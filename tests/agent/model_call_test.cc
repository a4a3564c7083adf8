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
#include "llm/errors.h"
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
  return "event: " + data["type"].get<std::string>() + "\ndata: " + data.dump() + "\n\n";
}
StubResponse Stream(const std::vector<Json>& events) {
  std::vector<StubChunk> pieces;
  for (const Json& e : events) pieces.push_back({Ev(e), milliseconds(0)});
  return StubResponse::Raw(std::move(pieces));
}
Json Start() {
  return {{"type", "message_start"},
          {"message",
           {{"id", "msg_1"},
            {"type", "message"},
            {"role", "assistant"},
            {"model", "claude-x"},
            {"content", Json::array()},
            {"stop_reason", nullptr},
            {"usage", {{"input_tokens", 120}, {"cache_read_input_tokens", 30}, {"output_tokens", 1}}}}}};
}
Json BlockStart(int i, Json block) { return {{"type", "content_block_start"}, {"index", i}, {"content_block", block}}; }
Json Delta(int i, Json d) { return {{"type", "content_block_delta"}, {"index", i}, {"delta", d}}; }
Json BlockStop(int i) { return {{"type", "content_block_stop"}, {"index", i}}; }
Json MessageDelta(const std::string& reason) {
  return {{"type", "message_delta"},
          {"delta", {{"stop_reason", reason}, {"stop_sequence", nullptr}}},
          {"usage", {{"output_tokens", 7}}}};
}
Json Stop() { return {{"type", "message_stop"}}; }

StubResponse TextAnswer(const std::string& text) {
  return Stream({Start(), BlockStart(0, {{"type", "text"}, {"text", ""}}),
                 Delta(0, {{"type", "text_delta"}, {"text", text}}), BlockStop(0), MessageDelta("end_turn"), Stop()});
}

StubResponse ToolAnswer(const std::string& narration) {
  std::vector<Json> ev{Start()};
  int i = 0;
  if (!narration.empty()) {
    ev.push_back(BlockStart(i, {{"type", "text"}, {"text", ""}}));
    ev.push_back(Delta(i, {{"type", "text_delta"}, {"text", narration}}));
    ev.push_back(BlockStop(i));
    ++i;
  }
  ev.push_back(BlockStart(i, {{"type", "tool_use"}, {"id", "toolu_1"}, {"name", "open_file"}, {"input", Json::object()}}));
  ev.push_back(Delta(i, {{"type", "input_json_delta"}, {"partial_json", R"({"path": "a.go"})"}}));
  ev.push_back(BlockStop(i));
  ev.push_back(MessageDelta("tool_use"));
  ev.push_back(Stop());
  return Stream(ev);
}

StubResponse Overloaded() { return StubResponse::Status(503, R"({"type":"error","error":{"type":"overloaded_error","message":"busy"}})"); }

class ModelCallTest : public AgentTest {
 protected:
  void SetUp() override {
    AgentTest::SetUp();
    auto row = db::AddProvider(*db_, ctx_, "stub", stub_.url(), "sk-test", "anthropic");
    ASSERT_TRUE(row) << row.error().message();
    auto model = db::AddModel(*db_, ctx_, row->ID, "claude-x", "");
    ASSERT_TRUE(model) << model.error().message();
    svc_->SetProvider("stub", ClientFor(*row));
    BindMain(model->ID, "");
    saved_delay_ = providerRetryDelay;
    providerRetryDelay = [](int) { return std::chrono::nanoseconds(milliseconds(1)); };
    saved_default_ = DefaultLogger();
    SetDefaultLogger(std::make_shared<Logger>(default_sink_, Logger::Format::kDefault));
  }
  void TearDown() override {
    providerRetryDelay = saved_delay_;
    SetDefaultLogger(saved_default_);
    stub_.Stop();
  }

  Result<db::Message> Run(const std::string& text) {
    return svc_->Send(ctx_, session_, text, nullptr, nullptr, [&](const Event& e) { events_.push_back(e); });
  }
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
  std::shared_ptr<MemorySink> default_sink_ = std::make_shared<MemorySink>();
};

using Row = std::pair<std::string, bool>;

TEST_F(ModelCallTest, FirstAttemptSuccessLogsOneRequestAndOneResponse) {
  stub_.Enqueue(TextAnswer("fine"));
  auto r = Run("hi");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->Content, "fine");
  EXPECT_EQ(r->TokensIn, 150) << "input tokens include the cache reads";
  EXPECT_EQ(r->TokensCached, 30);
  EXPECT_EQ(r->TokensOut, 7);
  EXPECT_TRUE(RetryAttempts().empty());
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
  EXPECT_THAT(Phases(events_), ElementsAre("working", "idle"));
}

TEST_F(ModelCallTest, SixTransientFailuresEndTheTurn) {
  for (int i = 0; i < 6; ++i) stub_.Enqueue(Overloaded());
  auto r = Run("hi");
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().message(), StartsWith("llm: "));
  EXPECT_THAT(r.error().message(), HasSubstr("503"));
  EXPECT_THAT(RetryAttempts(), ElementsAre(1, 2, 3, 4, 5));
  auto rows = Rows();
  ASSERT_EQ(rows.size(), 7u);
  for (const auto& row : rows) EXPECT_TRUE(row.second);
  EXPECT_THAT(default_sink_->Text(), HasSubstr("llm call failed session=" + std::to_string(session_) + " attempts=6"));
  EXPECT_THAT(Phases(events_), ElementsAre("working", "error"));
  auto msgs = Messages(session_);
  ASSERT_EQ(msgs.size(), 1u) << "a failed call leaves no assistant message";
}

TEST_F(ModelCallTest, NonTransientFailureIsNotRetried) {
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
  EXPECT_THAT(default_sink_->Text(), ::testing::Not(HasSubstr("llm call failed")));
  EXPECT_EQ(SpawnFailureReason(&r.error()), "provider_refused");
}

// A provider that echoes the key back, in a refusal's body and in an error event of a stream,
// and a message that quotes it: the key reaches neither the API log nor the error texts.
TEST_F(ModelCallTest, AnEchoedKeyNeverReachesTheLog) {
  stub_.Enqueue(StubResponse::Status(
      401, R"({"type":"error","error":{"type":"authentication_error","message":"invalid x-api-key sk-test"}})"));
  auto refused = Run("my key is sk-test");
  ASSERT_FALSE(refused);
  stub_.Enqueue(Stream({Start(), {{"type", "error"},
                                  {"error", {{"type", "invalid_request_error"}, {"message", "key sk-test revoked"}}}}}));
  auto broken = Run("again");
  ASSERT_FALSE(broken);
  ASSERT_TRUE(stub_.WaitForRequests(2, milliseconds(5000)));
  EXPECT_EQ(stub_.Requests()[0].Header("x-api-key"), "sk-test") << "the key is still sent";

  auto log = Log(session_);
  ASSERT_EQ(log.size(), 4u);
  for (const auto& e : log) {
    EXPECT_THAT(e.Payload, Not(HasSubstr("sk-test"))) << e.Direction << ": " << e.Payload;
    EXPECT_THAT(e.Headers, Not(HasSubstr("sk-test")));
  }
  EXPECT_THAT(log[0].Payload, HasSubstr("my key is <redacted>"));
  EXPECT_THAT(log[1].Payload, HasSubstr("invalid x-api-key <redacted>"));
  EXPECT_THAT(log[3].Payload, HasSubstr("key <redacted> revoked"));
  EXPECT_THAT(refused.error().message(), Not(HasSubstr("sk-test")));
  EXPECT_THAT(broken.error().message(), Not(HasSubstr("sk-test")));
}

// The same with the key echoed in JSON escapes: no spelling of it reaches the API log, the error
// or the server's log lines.
TEST_F(ModelCallTest, AnEscapedEchoOfTheKeyNeverReachesTheLog) {
  for (const auto& k : kiv::testing::KeySpellings("sk-test")) {
    const std::string said = R"({"type":"error","error":{"type":"authentication_error","message":"invalid key )";
    stub_.Enqueue(StubResponse::Status(401, said + k.text + R"("}})"));
    auto refused = Run("hi");
    ASSERT_FALSE(refused) << k.name;
    stub_.Enqueue(StubResponse::Status(503, said + k.text + R"x( (busy)"}})x"));
    stub_.Enqueue(TextAnswer("ok"));
    ASSERT_TRUE(Run("again")) << k.name;
    EXPECT_EQ(refused.error().message(), "llm: llm status 401 Unauthorized: " + said + R"(<redacted>"}})") << k.name;
    std::string logged;
    for (const auto& e : Log(session_)) logged += e.Payload + "\n" + e.Headers + "\n";
    EXPECT_THAT(logged, HasSubstr("invalid key <redacted>\"}}")) << k.name;
    EXPECT_THAT(logged, HasSubstr("invalid key <redacted> (busy)")) << k.name;
    for (const std::string& text : {logged, sink_->Text(), default_sink_->Text()}) {
      EXPECT_THAT(text, Not(HasSubstr(k.text))) << k.name;
      EXPECT_THAT(text, Not(HasSubstr("sk-test"))) << k.name;
    }
  }
  EXPECT_THAT(default_sink_->Text(), HasSubstr("llm call recovered")) << "the retried call was logged";
}

TEST_F(ModelCallTest, CancelDuringTheWaitReturnsTheProviderErrorAtOnce) {
  providerRetryDelay = [](int attempt) {
    return attempt <= 1 ? std::chrono::nanoseconds(0) : std::chrono::nanoseconds(std::chrono::hours(1));
  };
  stub_.Enqueue(Overloaded());
  stub_.Enqueue(Overloaded());
  auto [ctx, cancel] = Context::WithCancel(ctx_);
  const auto start = std::chrono::steady_clock::now();
  auto r = svc_->Send(ctx, session_, "hi", nullptr, nullptr, [&, &cancel = cancel](const Event& e) {
    events_.push_back(e);
    // The first retry is immediate; cancel while the second wait runs.
    if (e.Kind == EventKind::kRetry && e.RetryAttempt == 2) cancel();
  });
  ASSERT_FALSE(r);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
  EXPECT_FALSE(Is(r.error(), Canceled)) << r.error().message();
  EXPECT_THAT(r.error().message(), HasSubstr("503"));
  EXPECT_THAT(RetryAttempts(), ElementsAre(1, 2));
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
  ASSERT_EQ(msgs.size(), 4u);
  EXPECT_EQ(msgs[1].Role, "assistant");
  EXPECT_EQ(msgs[1].Content, "Let me look.");
  auto calls = Json::parse(msgs[1].ToolCalls);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0]["id"], "toolu_1");
  EXPECT_EQ(calls[0]["function"]["name"], "open_file");
  EXPECT_EQ(Json::parse(calls[0]["function"]["arguments"].get<std::string>()), Json::parse(R"({"path":"a.go"})"));
  EXPECT_EQ(msgs[2].Role, "tool");
  EXPECT_EQ(msgs[2].ToolCallID, "toolu_1");
  EXPECT_EQ(msgs[2].Content, "ERROR: tool \"open_file\" is not in the registry");
  EXPECT_EQ(msgs[3].Content, "done");

  // The call is logged against the message that asked for it.
  int64_t paired = -1;
  ASSERT_TRUE(db_->QueryRow(ctx_, "SELECT message_id FROM tool_calls WHERE call_id = 'toolu_1'").Scan({&paired}));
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
  EXPECT_EQ(narrations, 1);
  EXPECT_THAT(Phases(events_), ElementsAre("working", "idle"));
}

TEST_F(ModelCallTest, ToolCallWithoutTextEmitsNoNarration) {
  stub_.Enqueue(ToolAnswer(""));
  stub_.Enqueue(TextAnswer("done"));
  ASSERT_TRUE(Run("read it"));
  for (const auto& e : events_) EXPECT_NE(e.Kind, EventKind::kNarration);
}

TEST_F(ModelCallTest, IterationCapStopsTheNextIterationWithItsNote) {
  ASSERT_TRUE(db_->Exec(ctx_, "UPDATE projects SET max_turn_iterations = 1 WHERE name = 'app'"));
  stub_.Enqueue(ToolAnswer(""));
  auto r = Run("read it");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->StopKind, "iteration-cap");
  EXPECT_THAT(r->Content, StartsWith("Turn stopped:"));
  EXPECT_THAT(r->Content, HasSubstr("/project set app max_turn_iterations 2"));
  EXPECT_THAT(r->Content, HasSubstr("open_file")) << "the last call named a tool the session lacks";
  EXPECT_EQ(stub_.Requests().size(), 1u);
  EXPECT_THAT(Phases(events_), ElementsAre("working", "idle"));
}

TEST_F(ModelCallTest, ReasoningWithoutTextIsStoredWithItsBlocks) {
  stub_.Enqueue(Stream({Start(), BlockStart(0, {{"type", "thinking"}, {"thinking", ""}}),
                        Delta(0, {{"type", "thinking_delta"}, {"thinking", "weighing it"}}),
                        Delta(0, {{"type", "signature_delta"}, {"signature", "sig-1"}}), BlockStop(0),
                        MessageDelta("end_turn"), Stop()}));
  auto r = Run("think");
  ASSERT_TRUE(r) << r.error().message();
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
  ASSERT_TRUE(db::SetModelCost(*db_, ctx_, prov->ID, "claude-x", 3, 0.3, 3.75, 15, "$"));
  stub_.Enqueue(TextAnswer("priced"));
  ASSERT_TRUE(Run("hi"));
  int seen = 0;
  for (const auto& e : events_) {
    if (e.Kind != EventKind::kUsage) continue;
    ++seen;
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
  auto asked = [](std::chrono::seconds s) {
    llm::StatusError st;
    st.code = 429;
    st.retry_after = s;
    return st.ToError();
  };
  EXPECT_EQ(retryDelay(3, asked(std::chrono::seconds(5))), std::chrono::seconds(5));
  EXPECT_EQ(retryDelay(3, asked(std::chrono::seconds(600))), std::chrono::seconds(90));
}

TEST(RetryDelayTest, DefaultBackOffDoublesWithJitterUnderTheCap) {
  using std::chrono::duration;
  EXPECT_EQ(defaultProviderRetryDelay(1), std::chrono::nanoseconds(0));
  EXPECT_EQ(defaultProviderRetryDelay(0), std::chrono::nanoseconds(0));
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
  ASSERT_TRUE(db::AddModelAlias(*db_, ctx_, "cheap", main->ModelID, ""));
  stub_.Enqueue(Overloaded());
  stub_.Enqueue(TextAnswer("  digest  "));
  llm::ChatRequest req;
  req.messages.push_back(llm::Message{.role = "user", .content = "fold this"});
  auto a = CallAlias(*svc_, ctx_, session_, "cheap", req);
  ASSERT_TRUE(a) << a.error().message();
  EXPECT_EQ(*a, "  digest  ") << "the answer comes back as it came";
  EXPECT_THAT(Rows(), ElementsAre(Row{"request", true}, Row{"response", true}, Row{"response", false}));
  for (const auto& e : Log(session_)) {
    EXPECT_EQ(e.Origin, R"({"alias":"cheap","model":"claude-x","provider":"stub"})");
  }
  EXPECT_THAT(default_sink_->Text(), HasSubstr("alias call failed; retrying"));

  stub_.Enqueue(StubResponse::Status(400, R"({"type":"error","error":{"type":"invalid_request_error","message":"no"}})"));
  auto b = CallAlias(*svc_, ctx_, session_, "cheap", req);
  ASSERT_FALSE(b);
  EXPECT_THAT(b.error().message(), StartsWith("alias \"cheap\" is bound to stub/claude-x: "));
}

}  // namespace
}  // namespace kiv::agent::testing
