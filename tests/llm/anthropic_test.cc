#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/context.h"
#include "client_fixture.h"
#include "base/log.h"
#include "llm/anthropic.h"
#include "llm/errors.h"
#include "testing/http_stub.h"
#include "testing/key_spellings.h"

namespace kiv::llm {
namespace {

using std::chrono::milliseconds;
using testing::HttpStub;
using testing::StubChunk;
using testing::StubResponse;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using Json = nlohmann::json;

// One server-sent event as the Messages API frames it.
std::string Ev(const Json& data) { return "event: " + data["type"].get<std::string>() + "\ndata: " + data.dump() + "\n\n"; }

Json Start(const std::string& model = "claude-served", Json usage = {{"input_tokens", 10}, {"output_tokens", 1}}) {
  return {{"type", "message_start"},
          {"message",
           {{"id", "msg_1"},
            {"type", "message"},
            {"role", "assistant"},
            {"model", model},
            {"content", Json::array()},
            {"stop_reason", nullptr},
            {"usage", usage}}}};
}
Json BlockStart(int index, Json block) {
  return {{"type", "content_block_start"}, {"index", index}, {"content_block", block}};
}
Json Delta(int index, Json delta) { return {{"type", "content_block_delta"}, {"index", index}, {"delta", delta}}; }
Json Text(int index, const std::string& t) { return Delta(index, {{"type", "text_delta"}, {"text", t}}); }
Json BlockStop(int index) { return {{"type", "content_block_stop"}, {"index", index}}; }
Json MessageDelta(const std::string& reason, Json usage = {{"output_tokens", 42}}, Json details = nullptr) {
  Json delta = {{"stop_reason", reason}, {"stop_sequence", nullptr}};
  if (!details.is_null()) delta["stop_details"] = details;
  return {{"type", "message_delta"}, {"delta", delta}, {"usage", usage}};
}
Json Stop() { return {{"type", "message_stop"}}; }

// A stream of events, each in a piece of its own.
StubResponse Stream(const std::vector<Json>& events, milliseconds delay = milliseconds(0)) {
  std::vector<StubChunk> pieces;
  for (const Json& e : events) pieces.push_back({Ev(e), delay});
  return StubResponse::Raw(std::move(pieces));
}

// A plain answer: one text block and a stop reason.
std::vector<Json> TextAnswer(const std::string& text, const std::string& reason = "end_turn") {
  return {Start(), BlockStart(0, {{"type", "text"}, {"text", ""}}), Text(0, text), BlockStop(0), MessageDelta(reason),
          Stop()};
}

ChatRequest Req(std::string text = "hi") {
  ChatRequest r;
  r.model = "claude-x";
  r.messages = {Message{.role = "system", .content = "be brief"}, Message{.role = "user", .content = std::move(text)}};
  return r;
}

std::string Body(const StubResponse& r) {
  std::string out;
  for (const auto& c : r.chunks) out += c.data;
  return out;
}

// Sends the process default logger's lines to memory while in scope.
class CapturedLog {
 public:
  CapturedLog() : previous_(DefaultLogger()) {
    SetDefaultLogger(std::make_shared<Logger>(sink_, Logger::Format::kDefault));
  }
  ~CapturedLog() { SetDefaultLogger(previous_); }
  const MemorySink& sink() const { return *sink_; }

 private:
  std::shared_ptr<MemorySink> sink_ = std::make_shared<MemorySink>();
  std::shared_ptr<Logger> previous_;
};

class AnthropicTest : public ClientFixture<Anthropic> {
 protected:
  AnthropicTest() : ClientFixture("/proxy/", "sk-ant-secret") {}
};

TEST_F(AnthropicTest, StreamsTextAndToolCallsIntoOneResult) {
  StubResponse answer = Stream({
      Start("claude-served", {{"input_tokens", 10},
                              {"cache_read_input_tokens", 1000},
                              {"cache_creation_input_tokens", 200},
                              {"output_tokens", 1}}),
      {{"type", "ping"}},
      BlockStart(0, {{"type", "text"}, {"text", ""}}),
      Text(0, "Let me "),
      Text(0, ""),
      Text(0, "look."),
      Delta(0, {{"type", "citations_delta"}, {"citation", {{"type", "char_location"}}}}),
      BlockStop(0),
      BlockStart(1, {{"type", "tool_use"}, {"id", "toolu_1"}, {"name", "read_file"}, {"input", Json::object()}}),
      Delta(1, {{"type", "input_json_delta"}, {"partial_json", ""}}),
      Delta(1, {{"type", "input_json_delta"}, {"partial_json", R"({"path":)"}}),
      Delta(1, {{"type", "input_json_delta"}, {"partial_json", R"( "a.go"})"}}),
      BlockStop(1),
      BlockStart(2, {{"type", "server_tool_use"}, {"id", "srv_1"}, {"name", "web_search"}, {"input", Json::object()}}),
      BlockStop(2),
      BlockStart(3, {{"type", "text"}, {"text", " Then"}}),
      Text(3, " more."),
      BlockStop(3),
      BlockStart(4, {{"type", "tool_use"}, {"id", "toolu_2"}, {"name", "now"}, {"input", Json::object()}}),
      BlockStop(4),
      MessageDelta("tool_use", {{"output_tokens", 42}}),
      Stop(),
  });
  const std::string stream_bytes = Body(answer);
  stub_.Enqueue(answer);

  ChatRequest req = Req();
  req.session_key = "abc123";
  SeenHeaders seen;
  WatchHeaders(req, seen);
  auto out = Call(req);
  ASSERT_TRUE(out.ok()) << out.error->message();
  const Result& r = *out.result;
  EXPECT_EQ(r.model, "claude-served");
  EXPECT_EQ(r.content, "Let me look. Then more.");
  EXPECT_THAT(pieces_, ElementsAre("Let me ", "look.", " more."));
  ASSERT_EQ(r.tool_calls.size(), 2u);
  EXPECT_EQ(r.tool_calls[0].id, "toolu_1");
  EXPECT_EQ(r.tool_calls[0].type, "function");
  EXPECT_EQ(r.tool_calls[0].function.name, "read_file");
  EXPECT_EQ(r.tool_calls[0].function.arguments, R"({"path": "a.go"})");
  EXPECT_EQ(r.tool_calls[1].function.arguments, "{}");
  EXPECT_EQ(r.finish_reason, "tool_calls");
  EXPECT_EQ(r.tokens_in, 1210);
  EXPECT_EQ(r.cached_in, 1000);
  EXPECT_EQ(r.cache_write, 200);
  EXPECT_EQ(r.tokens_out, 42);
  EXPECT_EQ(r.raw, stream_bytes);
  EXPECT_FALSE(r.reasoning_present);
  EXPECT_EQ(r.cost, 0);
  EXPECT_TRUE(r.fingerprint.empty());
  EXPECT_TRUE(r.served_model_name.empty());

  auto reqs = stub_.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].path, "/proxy/v1/messages");
  EXPECT_EQ(reqs[0].Header("X-Api-Key"), "sk-ant-secret");
  EXPECT_EQ(reqs[0].Header("anthropic-version"), "2023-06-01");
  EXPECT_EQ(reqs[0].Header("Content-Type"), "application/json");
  EXPECT_EQ(reqs[0].Header("x-kiv-session-id"), "abc123");
  EXPECT_EQ(reqs[0].Header("User-Agent"), UserAgent);
  EXPECT_FALSE(reqs[0].HasHeader("Authorization"));
  EXPECT_EQ(reqs[0].body,
            R"({"model":"claude-x","max_tokens":32000,)"
            R"("system":[{"type":"text","text":"be brief","cache_control":{"type":"ephemeral","ttl":"1h"}}],)"
            R"("messages":[{"role":"user","content":[{"type":"text","text":"hi"}]}],)"
            R"("thinking":{"type":"adaptive"},"stream":true})");
  ASSERT_EQ(wire_.size(), 1u);
  EXPECT_EQ(wire_[0], reqs[0].body);
  EXPECT_EQ(seen.calls, 1);
  EXPECT_EQ(seen.headers["X-Api-Key"], std::vector<std::string>{"<redacted>"});
  EXPECT_EQ(seen.headers["x-kiv-session-id"], std::vector<std::string>{"abc123"});
  EXPECT_EQ(seen.headers["User-Agent"], std::vector<std::string>{UserAgent});
  EXPECT_EQ(seen.headers["anthropic-version"], std::vector<std::string>{"2023-06-01"});
}

TEST_F(AnthropicTest, ReasoningBlocksKeepTheirOrderAndSignatures) {
  stub_.Enqueue(Stream({
      Start(),
      BlockStart(0, {{"type", "thinking"}, {"thinking", ""}, {"signature", ""}}),
      Delta(0, {{"type", "thinking_delta"}, {"thinking", "first "}}),
      Delta(0, {{"type", "thinking_delta"}, {"thinking", "idea"}}),
      Delta(0, {{"type", "signature_delta"}, {"signature", "sigA"}}),
      BlockStop(0),
      BlockStart(1, {{"type", "redacted_thinking"}, {"data", "opaque=="}}),
      BlockStop(1),
      BlockStart(2, {{"type", "thinking"}, {"thinking", "second"}, {"signature", ""}}),
      Delta(2, {{"type", "signature_delta"}, {"signature", "sig"}}),
      Delta(2, {{"type", "signature_delta"}, {"signature", "B"}}),
      BlockStop(2),
      BlockStart(3, {{"type", "text"}, {"text", "ok"}}),
      BlockStop(3),
      MessageDelta("end_turn"),
      Stop(),
  }));
  auto out = Call(Req());
  ASSERT_TRUE(out.ok()) << out.error->message();
  const Result& r = *out.result;
  EXPECT_EQ(r.content, "ok");
  EXPECT_TRUE(pieces_.empty()) << "text that comes in a block's start is no delta";
  EXPECT_EQ(r.reasoning, "second");
  EXPECT_EQ(r.reasoning_signature, "sigB");
  EXPECT_FALSE(r.reasoning_present);
  ASSERT_EQ(r.reasoning_blocks.size(), 3u);
  EXPECT_EQ(EncodeReasoningBlocks(r.reasoning_blocks),
            R"([{"kind":"thinking","text":"first idea","signature":"sigA"},)"
            R"({"kind":"redacted_thinking","data":"opaque=="},{"kind":"thinking","text":"second","signature":"sigB"}])");
  EXPECT_EQ(r.finish_reason, "stop");
}

// A thinking block that came without a signature cannot be sent back: its text is the answer's
// reasoning, kept as this provider's thinking (no other provider's, whose tool exchanges a
// request drops), and the next request leaves it out.
TEST_F(AnthropicTest, UnsignedThinkingIsKeptAsThisProvidersAndNotSent) {
  stub_.Enqueue(Stream({
      Start(),
      BlockStart(0, {{"type", "thinking"}, {"thinking", ""}}),
      Delta(0, {{"type", "thinking_delta"}, {"thinking", "unsigned"}}),
      BlockStop(0),
      BlockStart(1, {{"type", "text"}, {"text", "ok"}}),
      BlockStop(1),
      MessageDelta("end_turn"),
      Stop(),
  }));
  auto out = Call(Req());
  ASSERT_TRUE(out.ok()) << out.error->message();
  EXPECT_EQ(out.result->reasoning, "unsigned");
  EXPECT_EQ(out.result->reasoning_signature, "");
  ASSERT_EQ(out.result->reasoning_blocks.size(), 1u);
  EXPECT_EQ(out.result->reasoning_blocks[0].kind, "thinking");
  EXPECT_EQ(out.result->reasoning_blocks[0].signature, "");
  Message replay{.role = "assistant", .content = out.result->content, .reasoning = out.result->reasoning};
  replay.reasoning_blocks = out.result->reasoning_blocks;
  EXPECT_TRUE(replay.AnthropicThinking());
  ChatRequest next = Req();
  next.messages = {Message{.role = "user", .content = "hi"}, replay, Message{.role = "user", .content = "on"}};
  auto body = AnthropicRequestBody(next);
  ASSERT_TRUE(body) << body.error().message();
  EXPECT_THAT(*body, ::testing::Not(HasSubstr("\"type\":\"thinking\"")));
  EXPECT_THAT(*body, HasSubstr("\"text\":\"ok\""));
}

// Cache writes are reported by how long they are kept; the hour-long ones are counted apart.
TEST_F(AnthropicTest, HourLongCacheWritesAreCountedApart) {
  stub_.Enqueue(Stream({
      Start("claude-served", {{"input_tokens", 10},
                              {"cache_read_input_tokens", 100},
                              {"cache_creation_input_tokens", 3000},
                              {"cache_creation", {{"ephemeral_5m_input_tokens", 1000},
                                                  {"ephemeral_1h_input_tokens", 2000}}},
                              {"output_tokens", 1}}),
      BlockStart(0, {{"type", "text"}, {"text", "ok"}}),
      BlockStop(0),
      MessageDelta("end_turn"),
      Stop(),
  }));
  auto out = Call(Req());
  ASSERT_TRUE(out.ok()) << out.error->message();
  EXPECT_EQ(out.result->tokens_in, 3110);
  EXPECT_EQ(out.result->cache_write, 3000);
  EXPECT_EQ(out.result->cache_write_1h, 2000);
}

TEST_F(AnthropicTest, StopReasons) {
  struct Case {
    std::string reason;
    Json details;
    std::string finish;
    std::string error;  // empty: success
  } cases[] = {
      {"end_turn", nullptr, "stop", ""},
      {"stop_sequence", nullptr, "stop", ""},
      // A paused answer says so: the turn sends the history again for the model to go on.
      {"pause_turn", nullptr, "pause", ""},
      {"model_context_window_exceeded", nullptr, "",
       "anthropic: the answer stopped at the end of the model's context window (stop reason "
       "\"model_context_window_exceeded\"): the request leaves it no room to answer; lower the project's "
       "context_budget (project set <project> context_budget <tokens>) or go on in a new session"},
      {"max_tokens", nullptr, "length", ""},
      {"refusal", {{"type", "refusal"}, {"category", "cyber"}, {"explanation", "  not this one \n"}}, "",
       "anthropic refused the request (category \"cyber\"): not this one"},
  };
  CapturedLog log;  // the max_tokens case warns
  for (const Case& c : cases) {
    std::vector<Json> events = TextAnswer("partial");
    events[4] = MessageDelta(c.reason, {{"output_tokens", 7}}, c.details);
    stub_.Enqueue(Stream(events));
    auto out = Call(Req());
    ASSERT_TRUE(out.result) << c.reason;
    EXPECT_EQ(out.result->finish_reason, c.finish) << c.reason;
    EXPECT_EQ(out.result->content, "partial") << c.reason;
    if (c.error.empty()) {
      EXPECT_TRUE(out.ok()) << c.reason << ": " << out.error->message();
    } else {
      ASSERT_FALSE(out.ok()) << c.reason;
      EXPECT_EQ(out.error->message(), c.error);
      EXPECT_FALSE(Transient(*out.error));
    }
  }
}

TEST_F(AnthropicTest, MaxTokensWithoutToolCallsWarns) {
  CapturedLog log;
  stub_.Enqueue(Stream(TextAnswer("cut off", "max_tokens")));
  ChatRequest req = Req();
  req.max_tokens = 100;
  auto out = Call(req);
  ASSERT_TRUE(out.ok()) << out.error->message();
  EXPECT_EQ(out.result->finish_reason, "length");
  ASSERT_EQ(log.sink().Lines().size(), 1u);
  EXPECT_THAT(log.sink().Text(), HasSubstr("WARN anthropic response truncated at max_tokens model=claude-served "
                                      "max_tokens=100 tokens_out=42"));
}

TEST_F(AnthropicTest, MaxTokensWhileCallingToolsFails) {
  stub_.Enqueue(Stream({
      Start(),
      BlockStart(0, {{"type", "tool_use"}, {"id", "toolu_9"}, {"name", "write"}, {"input", Json::object()}}),
      Delta(0, {{"type", "input_json_delta"}, {"partial_json", R"({"text":"unfini)"}}),
      BlockStop(0),
      MessageDelta("max_tokens"),
      Stop(),
  }));
  auto out = Call(Req());
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error->message(),
            "anthropic: the response hit max_tokens (32000) while emitting 1 tool call(s), so at least one call's "
            "arguments are truncated: raise the model's output cap (kiv-agent model max-tokens <provider>/<model> "
            "<tokens>) or shorten the turn");
  EXPECT_FALSE(Transient(*out.error));
  ASSERT_TRUE(out.result);
  ASSERT_EQ(out.result->tool_calls.size(), 1u);
  EXPECT_EQ(out.result->tool_calls[0].function.arguments, R"({"text":"unfini)");
  EXPECT_EQ(out.result->finish_reason, "length");
}

TEST_F(AnthropicTest, StatusErrors) {
  StubResponse overloaded = StubResponse::Status(529, R"( {"type":"error","error":{"type":"overloaded_error"}} )",
                                                 {{"Retry-After", "30"}});
  overloaded.reason = "Site Overloaded";
  stub_.Enqueue(overloaded);
  auto out = Call(Req());
  ASSERT_FALSE(out.ok());
  const StatusError* s = As<StatusError>(*out.error);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->code, 529);
  EXPECT_EQ(s->status, "529 Site Overloaded");
  EXPECT_EQ(s->body, R"({"type":"error","error":{"type":"overloaded_error"}})");
  EXPECT_EQ(s->retry_after, std::chrono::seconds(30));
  EXPECT_EQ(out.error->message(), R"(llm status 529 Site Overloaded: {"type":"error","error":{"type":"overloaded_error"}})");
  EXPECT_TRUE(Transient(*out.error));
  ASSERT_TRUE(out.result);
  EXPECT_EQ(out.result->model, "claude-x");
  EXPECT_EQ(out.result->raw, "529 Site Overloaded\n" + overloaded.chunks[0].data);
  EXPECT_TRUE(out.result->content.empty());

  // A long body is cut to its first 4096 bytes; a key echoed back is hidden in the error and in
  // the raw answer the API log keeps.
  std::string big = "bad key sk-ant-secret " + std::string(10000, 'x');
  stub_.Enqueue(StubResponse::Status(401, big));
  out = Call(Req());
  s = As<StatusError>(*out.error);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(out.result->raw, "401 Unauthorized\nbad key <redacted> " + big.substr(22, 4096 - 22));
  EXPECT_THAT(s->body, StartsWith("bad key <redacted> xxx"));
  EXPECT_THAT(out.error->message(), ::testing::Not(HasSubstr("sk-ant-secret")));
  EXPECT_FALSE(Transient(*out.error));
  EXPECT_EQ(stub_.Requests().size(), 2u) << "one request per call, no retries";
}

TEST_F(AnthropicTest, ErrorEvents) {
  struct Case {
    std::string type;
    bool passing;
  } cases[] = {{"overloaded_error", true},     {"api_error", true},       {"rate_limit_error", true},
               {"timeout_error", true},        {"invalid_request_error", false}, {"permission_error", false}};
  for (const Case& c : cases) {
    std::vector<StubChunk> pieces = {{Ev(Start()), milliseconds(0)},
                                     {Ev(BlockStart(0, {{"type", "text"}, {"text", ""}})), milliseconds(0)},
                                     {Ev(Text(0, "so far")), milliseconds(0)},
                                     {"event: error\ndata: " +
                                          Json{{"type", "error"}, {"error", {{"type", c.type}, {"message", "Nope"}}}}.dump() +
                                          "\n\n",
                                      milliseconds(0)}};
    std::string bytes;
    for (const auto& p : pieces) bytes += p.data;
    stub_.Enqueue(StubResponse::Raw(pieces));
    auto out = Call(Req());
    ASSERT_FALSE(out.ok()) << c.type;
    EXPECT_EQ(Transient(*out.error), c.passing) << c.type;
    if (c.passing) {
      EXPECT_TRUE(Is(*out.error, ErrStream)) << c.type;
      EXPECT_EQ(out.error->message(), "llm stream: received an \"error\" event: Nope");
    } else {
      EXPECT_EQ(out.error->message(), "anthropic: stream failed with " + c.type + ": received an \"error\" event: Nope");
    }
    const auto* api = As<AnthropicStreamError>(*out.error);
    ASSERT_NE(api, nullptr) << c.type;
    EXPECT_EQ(api->type, c.type);
    ASSERT_TRUE(out.result);
    EXPECT_EQ(out.result->model, "claude-x");
    EXPECT_EQ(out.result->raw, bytes);
    // A stream that broke off hands back what streamed before it did, marked as cut.
    EXPECT_TRUE(out.result->partial) << c.type;
    EXPECT_EQ(out.result->content, "so far") << c.type;
    EXPECT_TRUE(out.result->tool_calls.empty()) << c.type;
  }
  // An error event that does not read as an API error still ends the stream, as a passing failure.
  stub_.Enqueue(StubResponse::Raw({{"event: error\ndata: upstream hiccup\n\n", milliseconds(0)}}));
  auto out = Call(Req());
  ASSERT_FALSE(out.ok());
  EXPECT_TRUE(Is(*out.error, ErrStream));
  EXPECT_EQ(out.error->message(), "llm stream: received an \"error\" event: upstream hiccup");
}

TEST_F(AnthropicTest, EventsThatCannotBeFolded) {
  struct Case {
    const char* name;
    std::vector<Json> events;
    std::string why;
  } cases[] = {
      {"a block out of order",
       {Start(), BlockStart(1, {{"type", "text"}, {"text", ""}})},
       "content block 1 started out of order (the next is 0)"},
      {"a delta for a block never started", {Start(), Text(0, "x")}, "content block 0 was never started"},
      {"a delta after its block stopped",
       {Start(), BlockStart(0, {{"type", "text"}}), BlockStop(0), Text(0, "x")},
       "content block 0 was already stopped"},
      {"a usage count that is not a number",
       {Start(), MessageDelta("end_turn", {{"output_tokens", "many"}})},
       "a usage count is not an integer"},
  };
  for (const Case& c : cases) {
    stub_.Enqueue(Stream(c.events));
    auto out = Call(Req());
    ASSERT_FALSE(out.ok()) << c.name;
    EXPECT_TRUE(Is(*out.error, ErrResponse)) << c.name << ": " << out.error->message();
    EXPECT_THAT(out.error->message(), HasSubstr(c.why)) << c.name;
    EXPECT_TRUE(Transient(*out.error));
    ASSERT_TRUE(out.result);
    EXPECT_EQ(out.result->model, "claude-x");
    EXPECT_FALSE(out.result->raw.empty());
  }
  stub_.Enqueue(StubResponse::Raw({{"event: message_start\ndata: {not json\n\n", milliseconds(0)}}));
  auto out = Call(Req());
  ASSERT_FALSE(out.ok());
  EXPECT_TRUE(Is(*out.error, ErrResponse));
  EXPECT_EQ(out.error->message(), "llm response: anthropic: event message_start is not JSON");
}

// Text deltas of the plain shape are read where they stand, the rest by the whole reader; both
// fold what the whole reader reads, and refuse what it refuses with the same words.
TEST_F(AnthropicTest, TextDeltasReadAsTheWholeReaderReadsThem) {
  auto event = [](const std::string& data) { return "event: content_block_delta\ndata: " + data + "\n\n"; };
  struct Case {
    const char* name;
    std::string data;
    std::string text;  // the answer's text
    std::string why;   // or the refusal
  } cases[] = {
      {"plain", R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"a"}})", "a", ""},
      {"a member twice", R"({"index":0,"delta":{"type":"text_delta","text":"x","text":"y"}})", "y", ""},
      {"a delta twice", R"({"index":0,"delta":{"type":"text_delta","text":"x"},"delta":{"type":"ping"}})", "", ""},
      {"an escaped key", R"({"index":0,"delta":{"type":"text_delta","te\u0078t":"k"}})", "k", ""},
      {"escapes", R"({"index":0,"delta":{"type":"text_delta","text":"\u00e9\t\ud83d\ude00"}})",
       "\xC3\xA9\t\xF0\x9F\x98\x80", ""},
      {"null text", R"({"index":0,"delta":{"type":"text_delta","text":null}})", "", ""},
      {"a delta this client does not read", R"({"index":0,"delta":{"type":"citations_delta","citation":{}}})", "", ""},
      {"an index in quotes", R"({"index":"0","delta":{"type":"text_delta","text":"q"}})", "", "it has no index"},
      {"an index never started", R"({"index":3,"delta":{"type":"text_delta","text":"q"}})", "",
       "content block 3 was never started"},
      {"text that is no string", R"({"index":0,"delta":{"type":"text_delta","text":7}})", "", "its text is not text"},
  };
  for (const Case& c : cases) {
    std::vector<StubChunk> pieces;
    pieces.push_back({Ev(Start()) + Ev(BlockStart(0, {{"type", "text"}, {"text", ""}})), milliseconds(0)});
    pieces.push_back({event(c.data), milliseconds(0)});
    pieces.push_back({Ev(BlockStop(0)) + Ev(MessageDelta("end_turn")) + Ev(Stop()), milliseconds(0)});
    stub_.Enqueue(StubResponse::Raw(std::move(pieces)));
    auto out = Call(Req());
    if (!c.why.empty()) {
      ASSERT_FALSE(out.ok()) << c.name;
      EXPECT_EQ(out.error->message(), "llm response: anthropic: event content_block_delta cannot be folded: " + c.why)
          << c.name;
      continue;
    }
    ASSERT_TRUE(out.ok()) << c.name << ": " << out.error->message();
    EXPECT_EQ(out.result->content, c.text) << c.name;
  }
}

TEST_F(AnthropicTest, StreamFraming) {
  // Events named only in their data, CRLF line ends, comments, and lines split across pieces.
  std::string text = "data: " + Text(0, "split").dump() + "\r\n\r\n";
  stub_.Enqueue(StubResponse::Raw({
      {": hello\r\n\r\ndata: " + Start().dump() + "\r\n\r\n", milliseconds(0)},
      {"data: " + BlockStart(0, {{"type", "text"}, {"text", ""}}).dump() + "\n\n" + text.substr(0, 17),
       milliseconds(0)},
      {text.substr(17, 10), milliseconds(20)},
      {text.substr(27), milliseconds(20)},
      {"event: content_block_stop\nid: 7\nretry: 10\ndata: " + BlockStop(0).dump() + "\n\n", milliseconds(0)},
      {"event: message_delta\ndata: " + MessageDelta("end_turn").dump() + "\n\n", milliseconds(0)},
      {"event: message_stop\ndata: {\"type\":\"message_stop\"}", milliseconds(0)},  // no blank line at the end
  }));
  auto out = Call(Req());
  ASSERT_TRUE(out.ok()) << out.error->message();
  EXPECT_EQ(out.result->content, "split");
  EXPECT_THAT(pieces_, ElementsAre("split"));
}

TEST_F(AnthropicTest, StreamsThatBreakOff) {
  // The connection drops mid-stream.
  StubResponse cut = Stream({Start(), BlockStart(0, {{"type", "text"}}), Text(0, "one")});
  cut.abrupt_close = true;
  const std::string bytes = Body(cut);
  stub_.Enqueue(cut);
  auto out = Call(Req());
  ASSERT_FALSE(out.ok());
  EXPECT_TRUE(Is(*out.error, ErrStream)) << out.error->message();
  EXPECT_THAT(out.error->message(), StartsWith("llm stream: "));
  EXPECT_TRUE(Transient(*out.error));
  ASSERT_TRUE(out.result);
  EXPECT_EQ(out.result->raw, bytes);
  EXPECT_THAT(pieces_, ElementsAre("one"));
  // What the events counted is kept: the provider bills a stream that broke off too.
  EXPECT_EQ(out.result->tokens_in, 10);
  EXPECT_EQ(out.result->tokens_out, 1);

  // The body ends cleanly but the message never did.
  stub_.Enqueue(Stream({Start(), BlockStart(0, {{"type", "text"}}), Text(0, "two")}));
  out = Call(Req());
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error->message(), "llm stream: the event stream ended before message_stop");
  EXPECT_TRUE(Transient(*out.error));

  // A 200 answer that is no event stream at all.
  stub_.Enqueue(StubResponse::Json(R"({"type":"message","content":[]})"));
  out = Call(Req());
  ASSERT_FALSE(out.ok());
  EXPECT_TRUE(Is(*out.error, ErrStream));
}

TEST_F(AnthropicTest, RefusalsSendNothing) {
  bool observed = false;
  ChatRequest req = Req();
  req.on_headers = [&](const Headers&) { observed = true; };
  req.messages.push_back(Message{.role = "system", .content = "late"});
  client_.base_url = stub_.url() + "/v1";
  // The history fault is reported before the base URL's.
  auto out = Call(req);
  ASSERT_FALSE(out.ok());
  EXPECT_FALSE(out.result);
  EXPECT_THAT(out.error->message(), HasSubstr("system messages must lead the request"));
  EXPECT_FALSE(Transient(*out.error));

  req.messages.pop_back();
  out = Call(req);
  ASSERT_FALSE(out.ok());
  EXPECT_FALSE(out.result);
  EXPECT_EQ(out.error->message(),
            "anthropic: provider base_url \"" + stub_.url() +
                "/v1\" already ends in /v1, which this client appends to it — every call would send that path twice; "
                "register \"" + stub_.url() + "\"");
  EXPECT_FALSE(Transient(*out.error));

  client_.base_url.clear();
  out = Call(req);
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error->message(), "anthropic: the provider has no base_url");

  client_.base_url = stub_.url();
  req.effort = "minimal";
  out = Call(req);
  ASSERT_FALSE(out.ok());
  EXPECT_THAT(out.error->message(), HasSubstr("reasoning effort \"minimal\""));

  EXPECT_FALSE(observed);
  EXPECT_TRUE(wire_.empty());
  EXPECT_TRUE(stub_.Requests().empty());
}

TEST_F(AnthropicTest, HeadersLeftOut) {
  struct Case {
    std::string key, header;
    std::string sent_as;  // empty: no session header
  } cases[] = {
      {"k1", "none", ""},
      {"", "", ""},
      {"k2", "None", "None"},
      {"k3", "X-Session-Key", "X-Session-Key"},
  };
  client_.api_key.clear();
  for (const Case& c : cases) {
    stub_.Enqueue(Stream(TextAnswer("ok")));
    ChatRequest req = Req();
    req.session_key = c.key;
    req.session_header = c.header;
    Headers seen;
    req.on_headers = [&](const Headers& h) { seen = h; };
    ASSERT_TRUE(Call(req).ok());
    const auto got = stub_.Requests().back();
    EXPECT_FALSE(got.HasHeader("X-Api-Key"));
    EXPECT_FALSE(got.HasHeader("x-kiv-session-id")) << c.header;
    if (c.sent_as.empty()) {
      EXPECT_FALSE(got.HasHeader("none"));
    } else {
      EXPECT_EQ(got.Header(c.sent_as), c.key);
      // Shown as sent, though its name holds "key".
      EXPECT_EQ(seen[c.sent_as], std::vector<std::string>{c.key});
    }
  }
}

TEST(AnthropicURL, KeepsAProxyPath) {
  struct Case {
    const char* base;
    const char* want;
  } cases[] = {
      {"https://api.anthropic.com", "https://api.anthropic.com/v1/messages"},
      {"https://api.anthropic.com/", "https://api.anthropic.com/v1/messages"},
      {"https://gw.example/anthropic", "https://gw.example/anthropic/v1/messages"},
      {"https://gw.example/anthropic/?team=1", "https://gw.example/anthropic/v1/messages"},
  };
  for (const Case& c : cases) EXPECT_EQ(AnthropicMessagesURL(c.base), c.want) << c.base;
}

TEST(AnthropicNoServer, ConnectionRefusedIsATransientRequestError) {
  int port = ClosedPort();
  Anthropic client;
  client.base_url = "http://127.0.0.1:" + std::to_string(port);
  auto out = client.Chat(Context::Background(), Req(), nullptr, nullptr);
  ASSERT_FALSE(out.ok());
  EXPECT_TRUE(Is(*out.error, ErrRequest));
  EXPECT_THAT(out.error->message(), StartsWith("llm request: "));
  EXPECT_TRUE(Transient(*out.error));
  ASSERT_TRUE(out.result);
  EXPECT_EQ(out.result->model, "claude-x");
  EXPECT_TRUE(out.result->raw.empty());
}

StubResponse Stalled() {
  StubResponse slow = Stream({Start(), BlockStart(0, {{"type", "text"}}), Text(0, "first")});
  slow.chunks.push_back({Ev(Text(0, "late")), milliseconds(30000)});
  return slow;
}

TEST_F(AnthropicTest, TimeoutEndsAStalledStream) {
  stub_.Enqueue(Stalled());
  // Long enough for the first piece to arrive on a loaded machine; far below the 30 s stall.
  client_.timeout = milliseconds(3000);
  auto start = std::chrono::steady_clock::now();
  auto out = Call(Req());
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(25));
  ASSERT_FALSE(out.ok());
  EXPECT_TRUE(Is(*out.error, DeadlineExceeded)) << out.error->message();
  EXPECT_TRUE(Is(*out.error, ErrStream));
  EXPECT_TRUE(Transient(*out.error));
  EXPECT_THAT(pieces_, ElementsAre("first"));

  // Without a timeout the call lives as long as its context; cancelling it is not worth a retry.
  client_.timeout = std::chrono::nanoseconds(0);
  stub_.Enqueue(Stalled());
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  piece_count_ = 0;
  auto canceller = CancelAfterFirstPiece(cancel);
  out = Call(Req(), ctx);
  ASSERT_FALSE(out.ok());
  EXPECT_TRUE(Is(*out.error, Canceled));
  EXPECT_FALSE(Transient(*out.error));
  // What streamed is handed back; message_start's output count is a placeholder, so the output is
  // at least what the streamed bytes take.
  ASSERT_TRUE(out.result);
  EXPECT_TRUE(out.result->partial);
  EXPECT_EQ(out.result->content, "first");
  EXPECT_EQ(out.result->tokens_out, TokensOfBytes(std::string_view("first").size()));
  EXPECT_EQ(out.result->tokens_in, 10) << "message_start's input count is billed";
}

TEST_F(AnthropicTest, ConcurrentCallsShareOneRecord) {
  constexpr int kCalls = 8;
  for (int i = 0; i < kCalls; ++i) stub_.Enqueue(Stream(TextAnswer("same"), milliseconds(5)));
  std::atomic<int> ok{0};
  {
    std::vector<std::jthread> threads;
    for (int i = 0; i < kCalls; ++i) {
      threads.emplace_back([&] {
        auto out = client_.Chat(Context::Background(), Req(), nullptr, nullptr);
        if (out.ok() && out.result->content == "same") ok.fetch_add(1);
      });
    }
  }
  EXPECT_EQ(ok.load(), kCalls);
  EXPECT_EQ(stub_.Requests().size(), static_cast<size_t>(kCalls));
}

// ---- hostile and broken streams ----

std::string Deep(size_t n) { return std::string(n, '[') + std::string(n, ']'); }

TEST_F(AnthropicTest, HostileStreamsFailTheCallNotTheProcess) {
  const std::string head = Ev(Start()) + Ev(BlockStart(0, {{"type", "text"}, {"text", ""}}));
  struct Case {
    const char* name;
    std::string body;
    const ErrorKind* sentinel;
    std::string why;
  } cases[] = {
      {"deep nesting under a key the client ignores",
       head + "event: content_block_delta\ndata: " +
           R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"x"},"junk":)" +
           Deep(100000) + "}\n\n",
       &ErrResponse, "json nests deeper than 512 levels"},
      {"a tool input nested too deep",
       head + "event: content_block_start\ndata: " +
           R"({"type":"content_block_start","index":1,"content_block":{"type":"tool_use","id":"t","name":"n","input":{"a":)" +
           Deep(600) + "}}}\n\n",
       &ErrResponse, "json nests deeper than 512 levels"},
      {"an event named with broken bytes and no JSON", head + "event: bad\xFF\ndata: {nope\n\n", &ErrResponse,
       "anthropic: event bad\xEF\xBF\xBD is not JSON"},
      {"a line of 2 MiB", head + "data: " + std::string(2 << 20, 'a') + "\n\n", &ErrStream,
       "server-sent line longer than 1048576 bytes"},
      {"an event of three lines of 400 kB",
       head + "event: content_block_delta\ndata: " + std::string(400000, 'a') + "\ndata: " +
           std::string(400000, 'a') + "\ndata: " + std::string(400000, 'a') + "\n\n",
       &ErrStream, "server-sent event longer than 1048576 bytes"},
  };
  for (const Case& c : cases) {
    stub_.Enqueue(StubResponse::Raw({{c.body, milliseconds(0)}}));
    auto out = Call(Req());
    ASSERT_FALSE(out.ok()) << c.name;
    EXPECT_TRUE(Is(*out.error, *c.sentinel)) << c.name << ": " << out.error->message();
    EXPECT_THAT(out.error->message(), HasSubstr(c.why)) << c.name;
    EXPECT_TRUE(Transient(*out.error)) << c.name;
    ASSERT_TRUE(out.result);
    EXPECT_LE(out.result->raw.size(), c.body.size());
  }
}

TEST_F(AnthropicTest, BrokenTextIsDecodedLeniently) {
  auto raw_text = [](int index, const std::string& type, const std::string& key, const std::string& literal) {
    return "event: content_block_delta\ndata: {\"type\":\"content_block_delta\",\"index\":" + std::to_string(index) +
           ",\"delta\":{\"type\":\"" + type + "\",\"" + key + "\":\"" + literal + "\"}}\n\n";
  };
  stub_.Enqueue(StubResponse::Raw({
      {Ev(Start()) + Ev(BlockStart(0, {{"type", "text"}, {"text", ""}})), milliseconds(0)},
      {raw_text(0, "text_delta", "text", "a\xFF" "b "), milliseconds(0)},
      {raw_text(0, "text_delta", "text", R"(smile \ud83d)"), milliseconds(0)},
      {raw_text(0, "text_delta", "text", R"(\ude00!)"), milliseconds(0)},
      {raw_text(0, "text_delta", "text", "\xE2\x82"), milliseconds(0)},
      {raw_text(0, "text_delta", "text", "\xAC"), milliseconds(0)},
      {raw_text(0, "text_delta", "text", R"( \ud800x)"), milliseconds(0)},
      {Ev(BlockStop(0)) + Ev(BlockStart(1, {{"type", "thinking"}, {"thinking", ""}})), milliseconds(0)},
      {raw_text(1, "thinking_delta", "thinking", R"(hm \ud83d)"), milliseconds(0)},
      {raw_text(1, "thinking_delta", "thinking", R"(\ude00)"), milliseconds(0)},
      {Ev(Delta(1, {{"type", "signature_delta"}, {"signature", "sig"}})) + Ev(BlockStop(1)), milliseconds(0)},
      {Ev(BlockStart(2, {{"type", "text"}, {"text", ""}})) + raw_text(2, "text_delta", "text", R"(end \ud83d)") +
           Ev(BlockStop(2)) + Ev(MessageDelta("end_turn")) + Ev(Stop()),
       milliseconds(0)},
  }));
  auto out = Call(Req());
  ASSERT_TRUE(out.ok()) << out.error->message();
  const std::string fffd = "\xEF\xBF\xBD";
  EXPECT_EQ(out.result->content, "a" + fffd + "b smile \xF0\x9F\x98\x80!€ " + fffd + "xend " + fffd);
  EXPECT_EQ(out.result->reasoning, "hm \xF0\x9F\x98\x80");
  std::string streamed;
  for (const auto& p : pieces_) streamed += p;
  EXPECT_EQ(streamed, out.result->content) << "the text callback saw every character, once";
}

TEST_F(AnthropicTest, ErrorEventsNeverCarryTheKey) {
  struct Case {
    std::string data;
    std::string want;
  } cases[] = {
      {Json{{"type", "error"}, {"error", {{"type", "authentication_error"}, {"message", "bad key sk-ant-secret"}}}}.dump(),
       "anthropic: stream failed with authentication_error: received an \"error\" event: bad key <redacted>"},
      {"upstream echoed sk-ant-secret \xFF", "llm stream: received an \"error\" event: upstream echoed <redacted> \xEF\xBF\xBD"},
  };
  for (const Case& c : cases) {
    stub_.Enqueue(StubResponse::Raw({{Ev(Start()) + "event: error\ndata: " + c.data + "\n\n", milliseconds(0)}}));
    auto out = Call(Req());
    ASSERT_FALSE(out.ok());
    EXPECT_EQ(out.error->message(), c.want);
    if (const auto* api = As<AnthropicStreamError>(*out.error)) {
      EXPECT_EQ(api->message, "bad key <redacted>");
    }
  }
}

// A provider may echo the key with JSON escapes: no spelling of it reaches the error, the raw
// answer the API log keeps, or the message of an error event.
TEST_F(AnthropicTest, AnEscapedEchoOfTheKeyIsHiddenToo) {
  client_.api_key = "sk-ant/secret-1";
  for (const auto& k : testing::KeySpellings(client_.api_key)) {
    const std::string said = R"({"type":"error","error":{"type":"authentication_error","message":"invalid key )";
    const std::string body = said + k.text + R"("}})";
    const std::string hidden = said + R"(<redacted>"}})";
    stub_.Enqueue(StubResponse::Status(401, body));
    auto out = Call(Req());
    ASSERT_FALSE(out.ok()) << k.name;
    EXPECT_EQ(out.error->message(), "llm status 401 Unauthorized: " + hidden) << k.name;
    ASSERT_TRUE(out.result) << k.name;
    EXPECT_EQ(out.result->raw, "401 Unauthorized\n" + hidden) << k.name;

    stub_.Enqueue(StubResponse::Raw({{Ev(Start()) + "event: error\ndata: " + body + "\n\n", milliseconds(0)}}));
    out = Call(Req());
    ASSERT_FALSE(out.ok()) << k.name;
    EXPECT_EQ(out.error->message(),
              "anthropic: stream failed with authentication_error: received an \"error\" event: invalid key <redacted>")
        << k.name;
    if (out.result) {
      EXPECT_THAT(out.result->raw, ::testing::Not(HasSubstr(k.text))) << k.name;
    }
  }
}

TEST_F(AnthropicTest, SilenceIsBounded) {
  // A stream that goes quiet after its first event ends on the idle bound, with no timeout set.
  client_.idle_timeout = milliseconds(300);
  stub_.Enqueue(Stalled());
  auto start = std::chrono::steady_clock::now();
  auto out = Call(Req());
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
  ASSERT_FALSE(out.ok());
  EXPECT_TRUE(Is(*out.error, ErrStream)) << out.error->message();
  EXPECT_TRUE(Is(*out.error, ErrNetTimeout)) << out.error->message();
  EXPECT_THAT(out.error->message(), HasSubstr("no byte from the provider for 300ms"));
  EXPECT_TRUE(Transient(*out.error));
  EXPECT_THAT(pieces_, ElementsAre("first"));

  // A provider that never sends its status line: the idle bound, then the call's deadline.
  stub_.Enqueue(StubResponse::Silent());
  out = Call(Req());
  ASSERT_FALSE(out.ok());
  EXPECT_TRUE(Is(*out.error, ErrRequest)) << out.error->message();
  EXPECT_TRUE(Is(*out.error, ErrNetTimeout)) << out.error->message();
  EXPECT_TRUE(Transient(*out.error));

  client_.idle_timeout = std::chrono::nanoseconds(0);
  client_.timeout = milliseconds(300);
  stub_.Enqueue(StubResponse::Silent());
  out = Call(Req());
  ASSERT_FALSE(out.ok());
  EXPECT_TRUE(Is(*out.error, ErrRequest)) << out.error->message();
  EXPECT_TRUE(Is(*out.error, DeadlineExceeded)) << out.error->message();
  EXPECT_TRUE(Transient(*out.error));
  EXPECT_TRUE(out.result->raw.empty());
}

TEST_F(AnthropicTest, ToolArgumentsGoBackAsTheModelWroteThem) {
  const std::string args = R"({"n":123456789012345678901234567890, "a":1,"a":"<2>"})";
  stub_.Enqueue(Stream(TextAnswer("ok")));
  ChatRequest req = Req();
  Message call{.role = "assistant"};
  call.tool_calls = {ToolCall{"t1", "function", ToolCallFunction{"calc", args}}};
  req.messages.push_back(call);
  req.messages.push_back(Message{.role = "tool", .content = "3", .tool_call_id = "t1"});
  ASSERT_TRUE(Call(req).ok());
  EXPECT_THAT(stub_.Requests().at(0).body,
              HasSubstr(R"({"type":"tool_use","id":"t1","name":"calc","input":)" + args + ","));
}

// A tool without parameters may be called with an empty streamed input; that is the empty object,
// as it is when no fragment comes at all.
TEST_F(AnthropicTest, AnEmptyStreamedInputIsTheEmptyObject) {
  struct Case {
    const char* name;
    std::vector<Json> deltas;
  } cases[] = {
      {"one empty fragment", {Delta(0, {{"type", "input_json_delta"}, {"partial_json", ""}})}},
      {"blank fragments",
       {Delta(0, {{"type", "input_json_delta"}, {"partial_json", " "}}),
        Delta(0, {{"type", "input_json_delta"}, {"partial_json", "\n"}})}},
      {"no fragment", {}},
  };
  for (const Case& c : cases) {
    std::vector<Json> events{Start(), BlockStart(0, {{"type", "tool_use"}, {"id", "toolu_0"}, {"name", "now"},
                                                     {"input", Json::object()}})};
    for (const Json& d : c.deltas) events.push_back(d);
    for (const Json& e : {BlockStop(0), MessageDelta("tool_use"), Stop()}) events.push_back(e);
    stub_.Enqueue(Stream(events));
    auto out = Call(Req());
    ASSERT_TRUE(out.ok()) << c.name << ": " << out.error->message();
    ASSERT_EQ(out.result->tool_calls.size(), 1u) << c.name;
    EXPECT_EQ(out.result->tool_calls[0].function.arguments, "{}") << c.name;
  }
}

// Thinking between tool calls, and text after a call, go back to the API in the order the model
// sent them, each thinking block byte for byte with its signature.
TEST_F(AnthropicTest, BlocksGoBackInTheOrderTheyCame) {
  const Json think_a = {{"type", "thinking"}, {"thinking", ""}, {"signature", ""}};
  struct Case {
    const char* name;
    std::vector<Json> blocks;  // the stream's events between message_start and message_delta
    std::string content;       // the answer's text, joined
    std::string replayed;      // the assistant turn's content as the next request carries it
  } cases[] = {
      {"interleaved thinking",
       {BlockStart(0, think_a), Delta(0, {{"type", "thinking_delta"}, {"thinking", "plan \u00e9 A"}}),
        Delta(0, {{"type", "signature_delta"}, {"signature", "sigA=="}}), BlockStop(0),
        BlockStart(1, {{"type", "tool_use"}, {"id", "toolu_1"}, {"name", "read_file"}, {"input", Json::object()}}),
        Delta(1, {{"type", "input_json_delta"}, {"partial_json", R"({"path": "a"})"}}), BlockStop(1),
        BlockStart(2, think_a), Delta(2, {{"type", "thinking_delta"}, {"thinking", "then B"}}),
        Delta(2, {{"type", "signature_delta"}, {"signature", "sigB=="}}), BlockStop(2),
        BlockStart(3, {{"type", "tool_use"}, {"id", "toolu_2"}, {"name", "read_file"}, {"input", Json::object()}}),
        Delta(3, {{"type", "input_json_delta"}, {"partial_json", R"({"path": "b"})"}}), BlockStop(3)},
       "",
       R"([{"type":"thinking","thinking":"plan é A","signature":"sigA=="},)"
       R"({"type":"tool_use","id":"toolu_1","name":"read_file","input":{"path": "a"}},)"
       R"({"type":"thinking","thinking":"then B","signature":"sigB=="},)"
       R"({"type":"tool_use","id":"toolu_2","name":"read_file","input":{"path": "b"}}])"},
      {"text on both sides of a call",
       {BlockStart(0, {{"type", "text"}, {"text", ""}}), Text(0, "Let me check."), BlockStop(0),
        BlockStart(1, {{"type", "tool_use"}, {"id", "toolu_1"}, {"name", "read_file"}, {"input", Json::object()}}),
        Delta(1, {{"type", "input_json_delta"}, {"partial_json", R"({"path": "a"})"}}), BlockStop(1),
        BlockStart(2, {{"type", "text"}, {"text", ""}}), Text(2, "Reading now."), BlockStop(2)},
       "Let me check.Reading now.",
       R"([{"type":"text","text":"Let me check."},)"
       R"({"type":"tool_use","id":"toolu_1","name":"read_file","input":{"path": "a"}},)"
       R"({"type":"text","text":"Reading now."}])"},
  };
  for (const Case& c : cases) {
    std::vector<Json> events{Start()};
    for (const Json& e : c.blocks) events.push_back(e);
    for (const Json& e : {MessageDelta("tool_use"), Stop()}) events.push_back(e);
    stub_.Enqueue(Stream(events));
    auto out = Call(Req());
    ASSERT_TRUE(out.ok()) << c.name << ": " << out.error->message();
    const Result& r = *out.result;
    EXPECT_EQ(r.content, c.content) << c.name;

    // The stored forms, read back, make the next request.
    auto blocks = DecodeReasoningBlocks(EncodeReasoningBlocks(r.reasoning_blocks));
    auto calls = DecodeToolCalls(EncodeToolCalls(r.tool_calls));
    ASSERT_TRUE(blocks && calls) << c.name;
    Message said{.role = "assistant", .content = r.content};
    said.reasoning = r.reasoning;
    said.reasoning_signature = r.reasoning_signature;
    said.reasoning_blocks = *blocks;
    said.tool_calls = *calls;
    ChatRequest next = Req();
    next.messages.push_back(said);
    for (const ToolCall& call : *calls) {
      next.messages.push_back(Message{.role = "tool", .content = "ok", .tool_call_id = call.id});
    }
    // Two turns more, so the cache breakpoint lands past the turn looked at.
    next.messages.push_back(Message{.role = "assistant", .content = "noted"});
    next.messages.push_back(Message{.role = "user", .content = "go on"});
    stub_.Enqueue(Stream(TextAnswer("done")));
    ASSERT_TRUE(Call(next).ok()) << c.name;
    const std::string body = stub_.Requests().back().body;
    EXPECT_THAT(body, HasSubstr(R"({"role":"assistant","content":)" + c.replayed + "}")) << c.name;
  }
}

TEST_F(AnthropicTest, BaseURLWithAQueryIsRefusedUnseen) {
  client_.base_url = stub_.url() + "/?key=sk-ant-secret";
  auto out = Call(Req());
  ASSERT_FALSE(out.ok());
  EXPECT_FALSE(out.result);
  EXPECT_THAT(out.error->message(), HasSubstr("is followed by a query or a fragment (not shown)"));
  EXPECT_THAT(out.error->message(), ::testing::Not(HasSubstr("sk-ant-secret")));
  EXPECT_TRUE(stub_.Requests().empty());
}

// An answer far over the bound is refused as soon as the reading passes it, and none of it is
// kept. Thinking and tool input count with the text.
TEST_F(AnthropicTest, AnswerOverTheBoundIsRefusedWhileRead) {
  const std::string piece(64 << 10, 'a');
  // 100 MiB of text at the default bound.
  StubResponse big = Stream({Start(), BlockStart(0, {{"type", "text"}, {"text", ""}})});
  big.chunks.push_back({Ev(Text(0, piece)), milliseconds(0), 1600});
  for (const Json& e : {BlockStop(0), MessageDelta("end_turn"), Stop()}) big.chunks.push_back({Ev(e)});
  stub_.Enqueue(std::move(big));
  auto out = Call(Req("write a lot"));
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error->message(), "the model's answer is 24.1 MiB, over the 24 MiB a turn keeps");
  EXPECT_FALSE(Transient(*out.error));
  ASSERT_TRUE(out.result.has_value());
  EXPECT_EQ(out.result->model, "claude-x");
  EXPECT_TRUE(out.result->raw.empty());
  size_t passed = 0;
  for (const auto& p : pieces_) passed += p.size();
  EXPECT_LE(passed, kMaxAnswerBytes);

  // At 1 MiB: half a MiB of thinking, then tool input past the rest.
  client_.max_answer_bytes = size_t{1} << 20;
  StubResponse mixed = Stream({Start(), BlockStart(0, {{"type", "thinking"}, {"thinking", ""}})});
  mixed.chunks.push_back({Ev(Delta(0, {{"type", "thinking_delta"}, {"thinking", piece}})), milliseconds(0), 8});
  mixed.chunks.push_back({Ev(BlockStop(0))});
  mixed.chunks.push_back({Ev(BlockStart(1, {{"type", "tool_use"}, {"id", "t1"}, {"name", "shell"}, {"input", Json::object()}}))});
  mixed.chunks.push_back(
      {Ev(Delta(1, {{"type", "input_json_delta"}, {"partial_json", piece}})), milliseconds(0), 9});
  for (const Json& e : {BlockStop(1), MessageDelta("tool_use"), Stop()}) mixed.chunks.push_back({Ev(e)});
  stub_.Enqueue(std::move(mixed));
  out = Call(Req("think, then call"));
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error->message(), "the model's answer is 1.1 MiB, over the 1 MiB a turn keeps");
  EXPECT_TRUE(out.result->raw.empty());
}

}  // namespace
}  // namespace kiv::llm
