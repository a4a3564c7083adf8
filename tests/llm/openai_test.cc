/*
 * Plays scripted HTTP answers to an OpenAI chat client and checks both sides of the exchange: the
 * request the stub received and the outcome the caller gets. Most tests queue one or more answers
 * on stub_, run a ChatRequest through the fixture's Call, then read out.result and out.error,
 * which may both be set when a call fails partway. A request without tools is streamed as
 * server-sent events, while one with tools is answered by a single JSON body, so many rules are
 * checked on both paths. Settings on client_ last for the rest of a test, so the order of steps
 * within a test matters. The later groups check the request writer directly, without a server.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <atomic>
#include <ctime>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/context.h"
#include "base/json.h"
#include "client_fixture.h"
#include "llm/errors.h"
#include "llm/openai.h"
#include "llm/text.h"
#include "llm/wire.h"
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

// Objects are written compactly with their keys in sorted order, whatever order the braces name
// them in. dump() throws on text that is not valid UTF-8, so tests that need broken bytes write
// their JSON by hand.
std::string Chunk(const nlohmann::json& j) { return j.dump(); }

// The extra brace level around the choice makes a one-element array. Delta("a") gives
// {"choices":[{"delta":{"content":"a"}}],"model":"served-1"}, so a stream built from it also names
// a served model. Around the text stand 57 bytes, which matters where tests count wire bytes.
std::string Delta(std::string text) {
  return Chunk({{"model", "served-1"}, {"choices", {{{"delta", {{"content", text}}}}}}});
}

// The delta is an empty object, so this chunk adds no text and only carries the reason the answer
// ended. It names no model.
std::string Finish(std::string reason) {
  return Chunk({{"choices", {{{"delta", nlohmann::json::object()}, {"finish_reason", reason}}}}});
}

// The bodies expected below spell out both messages, so a change to the system text here breaks
// those exact comparisons. The user text is message 1, since messages are counted from zero.
ChatRequest UserRequest(std::string text) {
  ChatRequest req;
  req.model = "m1";
  req.messages = {Message{.role = "system", .content = "be brief"}, Message{.role = "user", .content = text}};
  return req;
}

// Adding this tool to a request is how tests switch to the whole, unstreamed answer. The
// parameters are JSON text that goes into the body as written: "type" stays ahead of "properties",
// although the members around it are sorted.
Tool ReadTool() {
  return Tool{"read_file", "Reads a file", R"({"type":"object","properties":{"path":{"type":"string"}}})"};
}

// The base path ends in a slash, yet requests must arrive at /v1/chat/completions with a single
// one. The key is the text that the redaction checks look for in errors.
class OpenAITest : public ClientFixture<OpenAI> {
 protected:
  OpenAITest() : ClientFixture("/v1/", "sk-test-secret") {}
};

// Mixes the real deltas with things a reader has to step over: a comment line, event, id and retry
// fields, a CRLF line ending and a data line that is not JSON. None of them may end the stream or
// leave a mark on the text. The usage arrives in a chunk whose choices array is empty, so counts
// must be read even when there is no choice.
TEST_F(OpenAITest, StreamsTextWithUsageFromTheLastChunk) {
  stub_.Enqueue(StubResponse::Raw({
      {": keep-alive comment\n\n", milliseconds(0)},
      {"event: message\nid: 1\nretry: 100\n", milliseconds(0)},
      {"data: " + Chunk({{"system_fingerprint", "fp_1"},
                         {"choices", {{{"delta", {{"reasoning_content", ""}}}}}}}) + "\r\n\r\n",
       milliseconds(0)},
      {"data: " + Delta("Hello") + "\n\n", milliseconds(5)},
      {"data: not json at all\n\n", milliseconds(0)},
      {"data: " + Chunk({{"choices", {{{"delta", {{"reasoning_content", nullptr}, {"reasoning", "think"}}}}}}}) + "\n\n",
       milliseconds(0)},
      {"data: " + Delta(", world") + "\n\n", milliseconds(5)},
      {"data: " + Chunk({{"choices", {{{"delta", nlohmann::json::object()}, {"finish_reason", "stop"}}}}}) + "\n\n",
       milliseconds(0)},
      {"data: " + Chunk({{"choices", nlohmann::json::array()},
                         {"usage",
                          {{"prompt_tokens", 100},
                           {"completion_tokens", 7},
                           {"prompt_tokens_details", {{"cached_tokens", 40}, {"cache_write_tokens", 9}}},
                           {"cost", 0.0125}}}}) + "\n\n",
       milliseconds(0)},
      {"data: " + Delta("") + "\n\n", milliseconds(0)},  // no usage: earlier counts stay
      {"data: [DONE]\n\n", milliseconds(0)},
  }));
  // Effort and the token cap become members of the body, while the session key travels only as a
  // header.
  ChatRequest req = UserRequest("hi");
  req.effort = "high";
  req.max_tokens = 4096;
  req.session_key = "abc123";
  SeenHeaders seen;
  WatchHeaders(req, seen);
  auto out = Call(req);
  ASSERT_TRUE(out.ok()) << out.error->message();
  ASSERT_TRUE(out.result);
  const Result& r = *out.result;
  EXPECT_EQ(r.content, "Hello, world");
  // The empty delta near the end must not reach the callback, so two pieces are seen, not three.
  EXPECT_THAT(pieces_, ElementsAre("Hello", ", world"));
  EXPECT_TRUE(r.reasoning_present);
  // One chunk has reasoning_content null and reasoning "think". The null must not hide the second
  // spelling of the field.
  EXPECT_EQ(r.reasoning, "think");
  // The result keeps the requested name apart from the one the provider reports: model is "m1"
  // from the request, served_model_name is "served-1" from the chunks.
  EXPECT_EQ(r.model, "m1");
  EXPECT_EQ(r.served_model_name, "served-1");
  EXPECT_EQ(r.fingerprint, "fp_1");
  EXPECT_EQ(r.finish_reason, "stop");
  EXPECT_EQ(r.tokens_in, 100);
  EXPECT_EQ(r.tokens_out, 7);
  EXPECT_EQ(r.cached_in, 40);
  EXPECT_EQ(r.cache_write, 9);
  EXPECT_DOUBLE_EQ(r.cost, 0.0125);
  EXPECT_THAT(r.raw, HasSubstr(": keep-alive comment"));
  EXPECT_THAT(r.raw, HasSubstr("[DONE]"));

  auto reqs = stub_.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].path, "/v1/chat/completions");
  EXPECT_EQ(reqs[0].Header("Authorization"), "Bearer sk-test-secret");
  EXPECT_EQ(reqs[0].Header("Content-Type"), "application/json");
  EXPECT_EQ(reqs[0].Header("x-kiv-session-id"), "abc123");
  EXPECT_EQ(reqs[0].Header("User-Agent"), UserAgent);
  // Compared as exact text, so the order of the members is part of what is checked, not just their
  // values.
  EXPECT_EQ(reqs[0].body,
            R"({"max_tokens":4096,"messages":[{"role":"system","content":"be brief"},{"role":"user","content":"hi"}],)"
            R"("model":"m1",)"
            R"("reasoning_effort":"high","stream":true,"stream_options":{"include_usage":true}})");
  // The body handed to the wire observer is the same bytes that the stub received, and it is
  // handed over once per call.
  ASSERT_EQ(wire_.size(), 1u);
  EXPECT_EQ(wire_[0], reqs[0].body);
  EXPECT_EQ(seen.calls, 1);
  // The header observer sees the key redacted, although the stub received the real one above. The
  // session id is shown as it is.
  EXPECT_EQ(seen.headers["Authorization"], std::vector<std::string>{"Bearer <redacted>"});
  EXPECT_EQ(seen.headers["x-kiv-session-id"], std::vector<std::string>{"abc123"});
}

// Chunks of the plain shape are read where they stand; every other shape goes to the whole reader.
// Both must give what the whole reader gives: duplicate members (the last one counts, a nested
// object whole), escapes in texts and keys, nulls, and the chunks it skips.
TEST_F(OpenAITest, ChunksReadAsTheWholeReaderReadsThem) {
  // served and reasoning default to empty, so a case names them only when it expects something
  // there. An empty content means either that the chunk was skipped or that the last duplicate had
  // no text: in "a delta twice" the second delta replaces the first whole, so "x" is lost and not
  // merged with the role.
  struct Case {
    const char* name;
    std::string payload;
    std::string content;
    std::string served = "";
    std::string reasoning = "";
  } cases[] = {
      {"plain", R"({"id":"c","object":"chunk","created":1,"model":"m","choices":[{"index":0,"delta":{"content":"a"},"finish_reason":null}]})", "a", "m"},
      {"a member twice", R"({"choices":[{"delta":{"content":"x","content":"y"}}]})", "y"},
      {"a delta twice", R"({"choices":[{"delta":{"content":"x"},"delta":{"role":"assistant"}}]})", ""},
      {"choices twice", R"({"choices":[{"delta":{"content":"x"}}],"choices":[{"delta":{"content":"z"}}]})", "z"},
      {"a model and then null", R"({"model":"a","model":null,"choices":[{"delta":{"content":"m"}}]})", "m"},
      {"escapes", R"({"choices":[{"delta":{"content":"a\nb\u00e9\ud83d\ude00\"\\\/"}}]})",
       "a\nb\xC3\xA9\xF0\x9F\x98\x80\"\\/"},
      {"an escaped key", R"({"choices":[{"delta":{"cont\u0065nt":"k"}}]})", "k"},
      {"reasoning beside text", R"({"choices":[{"delta":{"reasoning":"r","content":"c"}}]})", "c", "", "r"},
      {"the first choice null", R"({"choices":[null,{"delta":{"content":"n"}}]})", ""},
      {"a choice that is no object", R"({"choices":[5]})", ""},
      {"text that is no string", R"({"choices":[{"delta":{"content":5}}]})", ""},
      {"an escape JSON does not know", R"({"choices":[{"delta":{"content":"a\qb"}}]})", ""},
      {"a control character", "{\"choices\":[{\"delta\":{\"content\":\"a\x01z\"}}]}", ""},
      {"more after the object", R"({"choices":[{"delta":{"content":"t"}}]} x)", ""},
      {"a broken byte in a member not read", "{\"id\":\"\xff\",\"choices\":[{\"delta\":{\"content\":\"u\"}}]}", "u"},
      {"a usage beside text", R"({"choices":[{"delta":{"content":"v"}}],"usage":{"prompt_tokens":3}})", "v"},
  };
  for (const Case& c : cases) {
    // The closing [DONE] is needed: with a skipped chunk alone, the stream would end with neither
    // [DONE] nor a finish reason and the call would fail for that instead.
    stub_.Enqueue(StubResponse::Raw({{"data: " + c.payload + "\n\ndata: [DONE]\n\n", milliseconds(0)}}));
    pieces_.clear();
    auto out = Call(UserRequest("hi"));
    // A chunk that cannot be used is passed over without failing the call, so even the malformed
    // payloads must end in success.
    ASSERT_TRUE(out.ok()) << c.name << ": " << out.error->message();
    EXPECT_EQ(out.result->content, c.content) << c.name;
    EXPECT_EQ(out.result->served_model_name, c.served) << c.name;
    EXPECT_EQ(out.result->reasoning, c.reasoning) << c.name;
  }
}

// Checks the path for requests with tools, where text, reasoning, tool calls and usage are all
// taken from one message object. The usage holds two cache counts, 30 and 10, to show which one is
// preferred.
TEST_F(OpenAITest, ToolsReadOneWholeAnswer) {
  stub_.Enqueue(StubResponse::Json(Chunk({
      {"model", "served-2"},
      {"system_fingerprint", "fp_2"},
      {"choices",
       {{{"message",
          {{"content", "calling"},
           {"reasoning", "because"},
           {"tool_calls",
            {{{"id", "call_1"},
              {"type", "function"},
              {"function", {{"name", "read_file"}, {"arguments", R"({"path":"a.go"})"}}}}}}}},
         {"finish_reason", "tool_calls"}}}},
      {"usage",
       {{"prompt_tokens", 50},
        {"completion_tokens", 5},
        {"prompt_cache_hit_tokens", 30},
        {"prompt_tokens_details", {{"cached_tokens", 10}}}}},
  })));
  ChatRequest req = UserRequest("read it");
  req.tools = {ReadTool()};
  // A session key is set but the header name "none" turns the header off; it must not be sent as a
  // header called "none" either. Clearing the API key must drop the Authorization header
  // altogether and not send an empty bearer value.
  req.session_key = "k";
  req.session_header = "none";
  client_.api_key.clear();
  auto out = Call(req);
  ASSERT_TRUE(out.ok()) << out.error->message();
  const Result& r = *out.result;
  EXPECT_TRUE(pieces_.empty()) << "no text callback on the tools path";
  EXPECT_EQ(r.content, "calling");
  ASSERT_EQ(r.tool_calls.size(), 1u);
  EXPECT_EQ(r.tool_calls[0].id, "call_1");
  EXPECT_EQ(r.tool_calls[0].function.arguments, R"({"path":"a.go"})");
  EXPECT_EQ(r.reasoning, "because");
  EXPECT_TRUE(r.reasoning_present);
  EXPECT_EQ(r.finish_reason, "tool_calls");
  EXPECT_EQ(r.cached_in, 30);  // the DeepSeek count wins
  EXPECT_EQ(r.tokens_in, 50);
  EXPECT_EQ(r.fingerprint, "fp_2");
  EXPECT_EQ(r.served_model_name, "served-2");

  auto reqs = stub_.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_FALSE(reqs[0].HasHeader("Authorization"));
  EXPECT_FALSE(reqs[0].HasHeader("x-kiv-session-id"));
  EXPECT_FALSE(reqs[0].HasHeader("none"));
  // Without an effort or a cap the body has neither member, and an unstreamed request carries no
  // stream_options.
  EXPECT_EQ(reqs[0].body,
            R"({"messages":[{"role":"system","content":"be brief"},{"role":"user","content":"read it"}],)"
            R"("model":"m1","stream":false,"tools":[{"function":{"description":"Reads a file","name":"read_file",)"
            R"("parameters":{"type":"object","properties":{"path":{"type":"string"}}}},"type":"function"}]})");
}

TEST_F(OpenAITest, StatusErrorsKeepStatusLineRetryAfterAndBodyHead) {
  // The wait is given as a range so that one table can hold exact and absent values. A number is
  // taken as seconds, a missing header gives zero, and a date already past gives zero and not a
  // negative wait.
  struct Case {
    std::string retry_after;
    std::chrono::seconds min_wait, max_wait;
  } cases[] = {
      {"7", std::chrono::seconds(7), std::chrono::seconds(7)},
      {"", std::chrono::seconds(0), std::chrono::seconds(0)},
      {"Wed, 21 Oct 2015 07:28:00 GMT", std::chrono::seconds(0), std::chrono::seconds(0)},
  };
  for (const Case& c : cases) {
    std::vector<std::pair<std::string, std::string>> headers;
    if (!c.retry_after.empty()) headers.emplace_back("Retry-After", c.retry_after);
    // The white space around the body shows where trimming happens: the error's body and message
    // lose it, while result->raw keeps it after the status line.
    stub_.Enqueue(StubResponse::Status(429, "  {\"error\":\"slow down\"}\n", headers));
    auto out = Call(UserRequest("x"));
    ASSERT_FALSE(out.ok());
    const StatusError* s = As<StatusError>(*out.error);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->code, 429);
    EXPECT_EQ(s->status, "429 Too Many Requests");
    EXPECT_EQ(s->body, "{\"error\":\"slow down\"}");
    EXPECT_GE(s->retry_after, c.min_wait);
    EXPECT_LE(s->retry_after, c.max_wait);
    EXPECT_EQ(out.error->message(), "llm status 429 Too Many Requests: {\"error\":\"slow down\"}");
    EXPECT_TRUE(Transient(*out.error));
    // A refused call still hands back a result, so the caller has the model name and the raw
    // answer to log.
    ASSERT_TRUE(out.result);
    EXPECT_EQ(out.result->model, "m1");
    EXPECT_TRUE(out.result->raw.starts_with("429 Too Many Requests\n  {\"error\""));
  }
  // A date a minute ahead asks for about a minute.
  std::time_t ahead = std::time(nullptr) + 60;
  // The format is the HTTP date form, such as "Wed, 21 Oct 2015 07:28:00 GMT", 29 characters and a
  // terminator, so 64 bytes leave ample room. gmtime is used because the header is read as GMT;
  // local time would shift the wait by the zone's offset.
  char date[64];
  std::strftime(date, sizeof date, "%a, %d %b %Y %H:%M:%S GMT", std::gmtime(&ahead));
  stub_.Enqueue(StubResponse::Status(503, "busy", {{"Retry-After", date}}));
  auto out = Call(UserRequest("x"));
  const StatusError* s = As<StatusError>(*out.error);
  ASSERT_NE(s, nullptr);
  // The bounds allow for time passing between writing the date and reading it. If the exchange
  // takes 2 s, about 58 s remain, which is inside the range.
  EXPECT_GT(s->retry_after, std::chrono::seconds(50));
  EXPECT_LE(s->retry_after, std::chrono::seconds(61));

  // Only the first 4096 bytes of a failed answer are kept; a key echoed back is hidden.
  stub_.Enqueue(StubResponse::Status(401, "bad key sk-test-secret " + std::string(10000, 'x')));
  out = Call(UserRequest("x"));
  // The pointer is fetched again because out was assigned a new outcome; the one held before came
  // from the previous error.
  s = As<StatusError>(*out.error);
  ASSERT_NE(s, nullptr);
  EXPECT_THAT(out.error->message(), ::testing::Not(HasSubstr("sk-test-secret")));
  EXPECT_THAT(out.error->message(), HasSubstr("bad key <redacted>"));
  EXPECT_FALSE(Transient(*out.error));
  // The body is over 10,000 bytes, so this holds only if it was cut. The status line is added on
  // top of the 4096 bytes and does not count towards them.
  EXPECT_LE(out.result->raw.size(), std::string("401 Unauthorized\n").size() + 4096);
}

// A provider may echo the key with JSON escapes: no spelling of it reaches the error or the raw
// answer the API log keeps, whether it refuses the call or reports the error inside a 200 answer.
TEST_F(OpenAITest, AnEscapedEchoOfTheKeyIsHiddenToo) {
  // The key contains a slash, which JSON allows to be written as / or as \/, so a plain search for
  // the key would miss some of its spellings.
  client_.api_key = "sk-proj/secret-1";
  for (const auto& k : testing::KeySpellings(client_.api_key)) {
    const std::string said = R"({"error":{"message":"Incorrect API key provided: )";
    const std::string body = said + k.text + R"(","type":"invalid_request_error"}})";
    const std::string hidden = said + R"(<redacted>","type":"invalid_request_error"}})";
    // First the refused call: the echoed spelling must be replaced in both the message and the raw
    // text, while the rest of the body stays exactly as sent.
    stub_.Enqueue(StubResponse::Status(401, body));
    auto out = Call(UserRequest("x"));
    ASSERT_FALSE(out.ok()) << k.name;
    EXPECT_EQ(out.error->message(), "llm status 401 Unauthorized: " + hidden) << k.name;
    ASSERT_TRUE(out.result) << k.name;
    EXPECT_EQ(out.result->raw, "401 Unauthorized\n" + hidden) << k.name;

    // Now the key stands twice, once in the message and once in the metadata, because both end up
    // in the error text. The code is the string "401", which must still be read as a number.
    stub_.Enqueue(StubResponse::Json(R"({"error":{"code":"401","message":"key )" + k.text +
                                     R"( revoked","metadata":{"key":")" + k.text + R"("}}})"));
    ChatRequest whole = UserRequest("x");  // with tools the answer comes whole, not streamed
    whole.tools = {ReadTool()};
    out = Call(whole);
    ASSERT_FALSE(out.ok()) << k.name;
    EXPECT_EQ(out.error->message(), R"(llm error in 200 body (code 401): key <redacted> revoked metadata: {"key":"<redacted>"})")
        << k.name;
    // The raw text is searched for the spelling that was sent, as the plain key alone would not
    // reveal an escaped copy.
    if (out.result) {
      EXPECT_THAT(out.result->raw, ::testing::Not(HasSubstr(k.text))) << k.name;
    }
  }
}

TEST_F(OpenAITest, ErrorEnvelopes) {
  // Inside a whole 200 answer.
  stub_.Enqueue(StubResponse::Json(R"({"error":{"code":"402","message":"Insufficient credits","metadata":{"z":1,"a":2}}})"));
  ChatRequest tools = UserRequest("x");
  tools.tools = {ReadTool()};
  auto out = Call(tools);
  ASSERT_FALSE(out.ok());
  const BodyError* b = As<BodyError>(*out.error);
  ASSERT_NE(b, nullptr);
  // The code came as the string "402" and is read as an integer, which is what lets the error be
  // recognised as a budget refusal. The metadata is written anew with sorted keys, so
  // {"z":1,"a":2} is shown as {"a":2,"z":1}.
  EXPECT_EQ(b->code, 402);
  EXPECT_EQ(out.error->message(), R"(llm error in 200 body (code 402): Insufficient credits metadata: {"a":2,"z":1})");
  EXPECT_TRUE(BudgetRefused(*out.error));

  // In stream chunks: the first envelope wins and later chunks are still applied.
  stub_.Enqueue(StubResponse::Sse({
      Delta("part"),
      Chunk({{"error", {{"code", 500}, {"message", "upstream failed"}}}}),
      Chunk({{"error", {{"code", 429}, {"message", "second"}}}, {"system_fingerprint", "fp_late"}}),
      Delta(" more"),
      "[DONE]",
  }));
  // The error does not stop the reading: content holds the text from both sides of the envelope,
  // and the fingerprint comes from the chunk whose own error was passed over. The message names
  // code 500, not the later 429.
  out = Call(UserRequest("x"));
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error->message(), "llm error in 200 body (code 500): upstream failed");
  EXPECT_TRUE(Transient(*out.error));
  EXPECT_EQ(out.result->content, "part more");
  EXPECT_EQ(out.result->fingerprint, "fp_late");

  // A blank envelope is no error.
  stub_.Enqueue(StubResponse::Sse({Chunk({{"error", {{"code", nullptr}, {"message", " "}}}}), Delta("fine"), "[DONE]"}));
  // A null code with a message of white space only counts as no error, so the text after it makes
  // a normal answer.
  out = Call(UserRequest("x"));
  EXPECT_TRUE(out.ok());
}

// An answer that reports usage was billed, whatever its envelope says: the counts go with the error.
TEST_F(OpenAITest, AnEnvelopeWithUsageKeepsTheCounts) {
  // The envelope has no code here, only a message, and the counts stand beside it at the top
  // level.
  stub_.Enqueue(StubResponse::Json(
      R"({"error":{"message":"upstream failed"},"usage":{"prompt_tokens":1000,"completion_tokens":10}})"));
  ChatRequest tools = UserRequest("x");
  tools.tools = {ReadTool()};
  auto out = Call(tools);
  ASSERT_FALSE(out.ok());
  ASSERT_TRUE(out.result);
  EXPECT_EQ(out.result->tokens_in, 1000);
  EXPECT_EQ(out.result->tokens_out, 10);
}

// A refusal and the content filter fail the call with why, streamed or whole; neither is retried.
TEST_F(OpenAITest, ARefusalAndTheContentFilterFailTheCall) {
  // The refusal is quoted in the error. In the streamed case it comes as "not " and "this", which
  // must be joined before the message is built.
  const std::string refused =
      "openai: the model refused the request: \"not this\"; rephrase the message and send it again";
  const std::string filtered =
      "openai: the provider's content filter stopped the answer (finish_reason \"content_filter\"); rephrase the "
      "message and send it again";
  // The tools flag has to agree with the shape of the answer: a JSON body needs a request with
  // tools, an event stream one without.
  struct Case {
    std::string name;
    StubResponse answer;
    bool tools;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"a whole refusal",
       StubResponse::Json(Chunk({{"choices", {{{"message", {{"content", nullptr}, {"refusal", "not this"}}},
                                               {"finish_reason", "stop"}}}}})),
       true, refused},
      {"a streamed refusal",
       StubResponse::Sse({Chunk({{"choices", {{{"delta", {{"refusal", "not "}}}}}}}),
                          Chunk({{"choices", {{{"delta", {{"refusal", "this"}}}, {"finish_reason", "stop"}}}}}),
                          "[DONE]"}),
       false, refused},
      {"a whole answer filtered",
       StubResponse::Json(Chunk({{"choices", {{{"message", {{"content", ""}}}, {"finish_reason", "content_filter"}}}}})),
       true, filtered},
      {"a streamed answer filtered",
       StubResponse::Sse({Delta("par"), Finish("content_filter"), "[DONE]"}), false, filtered},
  };
  for (const Case& c : cases) {
    stub_.Enqueue(c.answer);
    ChatRequest req = UserRequest("x");
    if (c.tools) req.tools = {ReadTool()};
    auto out = Call(req);
    // The refusals end with the ordinary finish reason "stop", and the filtered stream had already
    // delivered "par" and reached [DONE]. None of that may turn the call into a success.
    ASSERT_FALSE(out.ok()) << c.name;
    EXPECT_EQ(out.error->message(), c.error) << c.name;
    EXPECT_FALSE(Transient(*out.error)) << c.name;
    // The result accompanies the error, so whatever was read is still at hand.
    EXPECT_TRUE(out.result) << c.name;
  }
}

// A provider may signal failure with the finish reason alone. Both paths must report it in the
// same words, and [DONE] after it does not make the stream a success.
TEST_F(OpenAITest, FinishReasonErrorWithoutEnvelope) {
  const std::string want =
      "llm error in 200 body: finish_reason \"error\": the provider reported a failure without an error envelope";
  stub_.Enqueue(StubResponse::Sse({Chunk({{"choices", {{{"delta", {{"content", "a"}}}, {"finish_reason", "error"}}}}}), "[DONE]"}));
  auto out = Call(UserRequest("x"));
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error->message(), want);
  stub_.Enqueue(StubResponse::Json(Chunk({{"choices", {{{"message", {{"content", "a"}}}, {"finish_reason", "error"}}}}})));
  ChatRequest tools = UserRequest("x");
  tools.tools = {ReadTool()};
  out = Call(tools);
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error->message(), want);
  // Text that came with the failure is kept, as for the other errors found inside a 200 answer.
  EXPECT_EQ(out.result->content, "a");
}

// The rule checked here is that a stream is complete once it has shown either [DONE] or a finish
// reason. Without both, the end of the body is a failure that may be tried again, even if the
// connection closed in good order.
TEST_F(OpenAITest, StreamEndings) {
  // An abrupt close mid-stream is a stream failure that keeps what arrived.
  StubResponse cut = StubResponse::Sse({Delta("one"), Delta(" two")});
  // The connection is dropped without a proper end to the body, so the failure comes from the
  // transport and not from the missing [DONE].
  cut.abrupt_close = true;
  stub_.Enqueue(cut);
  auto out = Call(UserRequest("x"));
  ASSERT_FALSE(out.ok());
  EXPECT_TRUE(Is(*out.error, ErrStream)) << out.error->message();
  EXPECT_TRUE(out.error->message().starts_with("llm stream: "));
  EXPECT_TRUE(Transient(*out.error));
  ASSERT_TRUE(out.result);
  EXPECT_EQ(out.result->content, "one two");

  // A stream cut cleanly between two chunks, with neither [DONE] nor a finish reason, is no whole
  // answer: a transient stream failure that keeps what arrived.
  stub_.Enqueue(StubResponse::Sse({Delta("half")}));
  out = Call(UserRequest("x"));
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error->message(), "llm stream: the event stream ended without [DONE] and without a finish reason");
  EXPECT_TRUE(Transient(*out.error));
  EXPECT_EQ(out.result->content, "half");

  // A finish reason without [DONE] is a whole answer.
  stub_.Enqueue(StubResponse::Sse({Delta("whole"), Finish("stop")}));
  out = Call(UserRequest("x"));
  ASSERT_TRUE(out.ok()) << out.error->message();
  EXPECT_EQ(out.result->content, "whole");

  // A body closed by the connection's end, with a last line lacking its line feed.
  StubResponse closing =
      StubResponse::Raw({{"data: " + Delta("tail") + "\n\ndata: [DONE]", milliseconds(0)}});
  // With this framing the body has no declared end except the close of the connection. The last
  // line, "data: [DONE]", has no line feed, so it must be handled when the input ends; if it were
  // dropped, the stream would have no finish of any kind and the call would fail.
  closing.framing = StubResponse::Framing::kClose;
  stub_.Enqueue(closing);
  out = Call(UserRequest("x"));
  ASSERT_TRUE(out.ok()) << out.error->message();
  EXPECT_EQ(out.result->content, "tail");
}

TEST_F(OpenAITest, LinesSplitAcrossPieces) {
  // Delays keep the pieces apart on the wire, so the client sees each line arrive in parts.
  std::string line = "data: " + Delta("hello") + "\r\n";
  // The first piece stops after 20 bytes, inside the JSON. The second runs to the carriage return,
  // since 20 + (size - 21) = size - 1, and the line feed comes alone in the third. The [DONE]
  // marker is cut in the middle as well. Text after the marker must be ignored, so " ignored"
  // appears neither in the content nor in the pieces.
  stub_.Enqueue(StubResponse::Raw({
      {line.substr(0, 20), milliseconds(0)},
      {line.substr(20, line.size() - 21), milliseconds(20)},
      {"\n", milliseconds(20)},
      {"\ndata: " + Delta(" there") + "\n\ndata: [DO", milliseconds(20)},
      {"NE]\n\ndata: " + Delta(" ignored") + "\n\n", milliseconds(20)},
  }));
  auto out = Call(UserRequest("x"));
  ASSERT_TRUE(out.ok()) << out.error->message();
  EXPECT_EQ(out.result->content, "hello there");
  EXPECT_THAT(pieces_, ElementsAre("hello", " there"));
}

// A body that cannot be parsed fails the call but is kept in raw, where it can be looked at later.
TEST_F(OpenAITest, WholeAnswerThatIsNotJSON) {
  stub_.Enqueue(StubResponse::Json("<html>gateway</html>"));
  ChatRequest tools = UserRequest("x");
  tools.tools = {ReadTool()};
  auto out = Call(tools);
  ASSERT_FALSE(out.ok());
  EXPECT_TRUE(Is(*out.error, ErrResponse));
  ASSERT_TRUE(out.result);
  EXPECT_EQ(out.result->raw, "<html>gateway</html>");

  // Only the first JSON value counts.
  stub_.Enqueue(StubResponse::Json(R"({"choices":[{"message":{"content":"ok"}}]} trailing)"));
  // The trailing text is tolerated here, whereas a stream chunk with text after its object is
  // skipped.
  out = Call(tools);
  ASSERT_TRUE(out.ok()) << out.error->message();
  EXPECT_EQ(out.result->content, "ok");
}

// One data line has a length limit of its own, below the bound on the answer. With 63 bytes around
// the text, a line of 1,000,063 bytes must pass and one of 1,048,639 must fail the stream, so the
// limit lies between them.
TEST_F(OpenAITest, LongDataLines) {
  std::string big(1000 * 1000, 'a');
  stub_.Enqueue(StubResponse::Sse({Delta(big), "[DONE]"}));
  auto out = Call(UserRequest("x"));
  ASSERT_TRUE(out.ok()) << out.error->message();
  EXPECT_EQ(out.result->content.size(), big.size());

  stub_.Enqueue(StubResponse::Sse({Delta(std::string(1 << 20, 'b')), "[DONE]"}));
  out = Call(UserRequest("x"));
  ASSERT_FALSE(out.ok());
  EXPECT_TRUE(Is(*out.error, ErrStream)) << out.error->message();
}

// Requests that cannot succeed are refused before anything leaves the client. Three observers
// confirm it at the end: the header callback, the wire record and the stub's own list.
TEST_F(OpenAITest, RefusalsSendNothing) {
  ChatRequest req = UserRequest("x");
  // The last message has neither content nor tool calls. It is the fourth, and the error calls it
  // message 3 because messages are counted from zero.
  req.messages = {Message{.role = "system", .content = "s"}, Message{.role = "user", .content = "u"},
                  Message{.role = "assistant", .content = "a"}, Message{.role = "assistant"}};
  bool observed = false;
  // The hook belongs to req and so covers the first two refusals. The third call builds a new
  // request without it and is covered by the other two checks.
  req.on_headers = [&](const Headers&) { observed = true; };
  auto out = Call(req);
  ASSERT_FALSE(out.ok());
  EXPECT_FALSE(out.result);
  EXPECT_EQ(out.error->message(),
            "llm: message 3 is an assistant message with neither content nor tool_calls, which no endpoint accepts "
            "(\"content or tool_calls must be set\"); the history pass that produced it left a turn with nothing "
            "sendable");

  // A message made of parts has each part checked too, and the error names the message before it
  // gives the reason for the part.
  Message parts{.role = "user"};
  parts.parts = {ImagePart("ftp://x/y.png")};
  req.messages = {parts};
  out = Call(req);
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error->message(),
            "llm: message 0: llm: image part URL \"ftp://x/y.png\" is neither a data image URI nor an http(s) URL");

  // The client appends the endpoint path itself, so a base URL that already has it would lead to
  // /chat/completions twice.
  client_.base_url = stub_.url() + "/v1/chat/completions";
  out = Call(UserRequest("x"));
  ASSERT_FALSE(out.ok());
  EXPECT_THAT(out.error->message(), HasSubstr("already ends in /chat/completions"));
  EXPECT_FALSE(Transient(*out.error));

  EXPECT_FALSE(observed);
  EXPECT_TRUE(wire_.empty());
  EXPECT_TRUE(stub_.Requests().empty());
}

TEST_F(OpenAITest, BaseURLSlashes) {
  client_.base_url = stub_.url() + "/p//";
  stub_.Enqueue(StubResponse::Sse({"[DONE]"}));
  ASSERT_TRUE(Call(UserRequest("x")).ok());
  // Just one trailing slash is removed before the path is added: "/p//" becomes "/p/", and with
  // "/chat/completions" that gives "/p//chat/completions". Removing them all would change a path
  // the user may have meant.
  EXPECT_EQ(stub_.Requests().at(0).path, "/p//chat/completions");
}

// Runs without the fixture because no server may be listening. Nothing was received, so there is
// no result, and null callbacks are accepted.
TEST(OpenAINoServer, ConnectionRefusedIsATransientRequestError) {
  int port = ClosedPort();
  OpenAI client;
  client.base_url = "http://127.0.0.1:" + std::to_string(port);
  auto out = client.Chat(Context::Background(), UserRequest("x"), nullptr, nullptr);
  ASSERT_FALSE(out.ok());
  EXPECT_FALSE(out.result);
  EXPECT_TRUE(Is(*out.error, ErrRequest));
  EXPECT_TRUE(out.error->message().starts_with("llm request: ")) << out.error->message();
  EXPECT_TRUE(Transient(*out.error));
}

// Gives one piece at once and the next 30 s later, with no [DONE]. Tests that use it must end the
// call in the gap, and they tell success by the time taken. Sse() adds the "data: " framing to its
// payloads, but a chunk pushed straight onto the list has to bring its own.
StubResponse SlowStream() {
  StubResponse slow = StubResponse::Sse({Delta("first")});
  slow.chunks.push_back({"data: " + Delta("late") + "\n\n", milliseconds(30000)});
  return slow;
}

TEST_F(OpenAITest, CancelStopsTheTransferAtOnce) {
  stub_.Enqueue(SlowStream());
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  // The canceller is kept in a variable so that it lives through the call. Cancelling only after
  // the first piece makes sure the stream is under way and not still being connected.
  auto canceller = CancelAfterFirstPiece(cancel);
  auto start = std::chrono::steady_clock::now();
  auto out = Call(UserRequest("x"), ctx);
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(out.ok());
  EXPECT_LT(took, std::chrono::seconds(25));  // the stalled piece is scripted 30 s out
  // The error matches both the cancellation and the stream failure. The cancellation decides about
  // retries: other stream failures are transient, but a call the user stopped must not be sent
  // again.
  EXPECT_TRUE(Is(*out.error, Canceled)) << out.error->message();
  EXPECT_TRUE(Is(*out.error, ErrStream)) << out.error->message();
  EXPECT_FALSE(Transient(*out.error));
  EXPECT_THAT(pieces_, ElementsAre("first"));
  // What streamed is handed back, with the output it took counted from its bytes: the usage of a
  // stream comes last, so none came.
  ASSERT_TRUE(out.result);
  EXPECT_TRUE(out.result->partial);
  EXPECT_EQ(out.result->content, "first");
  EXPECT_EQ(out.result->tokens_out, TokensOfBytes(std::string_view("first").size()));

  // Ended before the call: nothing is sent.
  auto out2 = Call(UserRequest("x"), ctx);
  ASSERT_FALSE(out2.ok());
  EXPECT_TRUE(Is(*out2.error, ErrRequest));
  EXPECT_TRUE(Is(*out2.error, Canceled));
  EXPECT_EQ(stub_.Requests().size(), 1u);
}

TEST_F(OpenAITest, TimeoutBoundsTheWholeCall) {
  stub_.Enqueue(SlowStream());
  // The first piece arrives well within 300 ms, and the call must still end at its deadline, so
  // progress on the stream does not extend this limit. Unlike a cancellation, a passed deadline
  // counts as transient.
  client_.timeout = milliseconds(300);
  auto start = std::chrono::steady_clock::now();
  auto out = Call(UserRequest("x"));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  ASSERT_FALSE(out.ok());
  EXPECT_TRUE(Is(*out.error, DeadlineExceeded)) << out.error->message();
  EXPECT_TRUE(Transient(*out.error));
}

TEST_F(OpenAITest, ConcurrentCallsShareOneClient) {
  constexpr int kCalls = 8;
  // The answers are identical because there is no telling which thread gets which one. The delay
  // helps the calls overlap.
  for (int i = 0; i < kCalls; ++i) stub_.Enqueue(StubResponse::Sse({Delta("same"), "[DONE]"}, milliseconds(10)));
  std::vector<std::jthread> threads;
  // The threads add to an atomic counter and leave the assertions to the main thread. They pass
  // null callbacks, as a shared list of pieces would need a lock.
  std::atomic<int> ok{0};
  for (int i = 0; i < kCalls; ++i) {
    threads.emplace_back([&] {
      auto out = client_.Chat(Context::Background(), UserRequest("x"), nullptr, nullptr);
      if (out.ok() && out.result->content == "same") ok.fetch_add(1);
    });
  }
  // Clearing the vector destroys the jthreads, which joins them, so the counter is final when it
  // is read below.
  threads.clear();
  EXPECT_EQ(ok.load(), kCalls);
}

// ---- hostile and broken streams ----

TEST_F(OpenAITest, DeepNestingFailsTheCallNotTheProcess) {
  // About 200 kB: a chunk nested 100,000 levels under a key the client never reads.
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  // Unlike a chunk that is merely malformed, one nested too deeply ends the call. Its own text "x"
  // is not applied even though it stands before the deep part, and "never" after it is not read,
  // so the content stays "kept". A reader that recursed once per level could run out of stack
  // here.
  stub_.Enqueue(StubResponse::Sse({Delta("kept"), R"({"choices":[{"delta":{"content":"x"}}],"junk":)" + deep + "}",
                                   Delta("never"), "[DONE]"}));
  auto out = Call(UserRequest("x"));
  ASSERT_FALSE(out.ok());
  EXPECT_TRUE(Is(*out.error, ErrResponse)) << out.error->message();
  EXPECT_TRUE(Is(*out.error, json::ErrTooDeep)) << out.error->message();
  EXPECT_THAT(out.error->message(), HasSubstr("json nests deeper than 512 levels"));
  EXPECT_TRUE(Transient(*out.error));
  EXPECT_EQ(out.result->content, "kept");

  // The whole answer goes through the same depth limit, so the same nesting must give the same two
  // error kinds.
  ChatRequest tools = UserRequest("x");
  tools.tools = {ReadTool()};
  stub_.Enqueue(StubResponse::Json(R"({"choices":[{"message":{"content":"x"}}],"junk":)" + deep + "}"));
  out = Call(tools);
  ASSERT_FALSE(out.ok());
  EXPECT_TRUE(Is(*out.error, ErrResponse)) << out.error->message();
  EXPECT_TRUE(Is(*out.error, json::ErrTooDeep)) << out.error->message();
}

TEST_F(OpenAITest, BrokenTextIsDecodedLeniently) {
  auto raw = [](const std::string& key, const std::string& literal) {
    return R"({"choices":[{"delta":{")" + key + R"(":")" + literal + R"("}}]})";
  };
  stub_.Enqueue(StubResponse::Sse({
      raw("content", "a\xFF" "b "),
      raw("content", R"(smile \ud83d)"),
      raw("content", R"(\ude00!)"),
      raw("content", "\xE2\x82"),
      raw("content", "\xAC"),
      raw("content", R"( \ud800x )"),
      raw("reasoning_content", R"(hm \ud83d)"),
      raw("reasoning_content", R"(\ude00)"),
      raw("content", R"(end \ud83d)"),
      Finish("stop"),
      "[DONE]",
  }));
  auto out = Call(UserRequest("x"));
  ASSERT_TRUE(out.ok()) << out.error->message();
  const std::string fffd = "\xEF\xBF\xBD";
  EXPECT_EQ(out.result->content, "a" + fffd + "b smile \xF0\x9F\x98\x80!€ " + fffd + "x end " + fffd);
  EXPECT_EQ(out.result->reasoning, "hm \xF0\x9F\x98\x80");
  // The pieces are joined before comparing, since a half character held back moves text from one
  // piece to the next and the borders are not fixed.
  std::string streamed;
  for (const auto& p : pieces_) streamed += p;
  EXPECT_EQ(streamed, out.result->content) << "the text callback saw every character, once";

  // The whole answer: the text is kept with replacements, and an answer that is no JSON at all
  // fails with an error text that is valid UTF-8.
  ChatRequest tools = UserRequest("x");
  tools.tools = {ReadTool()};
  stub_.Enqueue(StubResponse::Json("{\"choices\":[{\"message\":{\"content\":\"x\xC3(\\ud83d\"}}]}"));
  out = Call(tools);
  ASSERT_TRUE(out.ok()) << out.error->message();
  EXPECT_EQ(out.result->content, "x" + fffd + "(" + fffd);
  stub_.Enqueue(StubResponse::Json("\xFF\xFE garbage"));
  out = Call(tools);
  ASSERT_FALSE(out.ok());
  EXPECT_TRUE(Is(*out.error, ErrResponse));
  // Passing the message through ValidText must change nothing, which shows that the broken bytes
  // of the body did not get into it.
  EXPECT_EQ(ValidText(out.error->message()), out.error->message());
}

TEST_F(OpenAITest, SilenceIsBounded) {
  // A stream that goes quiet after its first chunk ends on the idle bound, with no timeout set.
  client_.idle_timeout = milliseconds(300);
  stub_.Enqueue(SlowStream());
  auto start = std::chrono::steady_clock::now();
  auto out = Call(UserRequest("x"));
  // The next piece is 30 s away, so finishing within 20 s means the idle bound ended the call and
  // not the arrival of more data.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
  ASSERT_FALSE(out.ok());
  EXPECT_TRUE(Is(*out.error, ErrStream)) << out.error->message();
  EXPECT_TRUE(Is(*out.error, ErrNetTimeout)) << out.error->message();
  EXPECT_TRUE(Transient(*out.error));
  EXPECT_THAT(pieces_, ElementsAre("first"));

  // A provider that never sends its status line ends on the call's deadline.
  client_.idle_timeout = std::chrono::nanoseconds(0);
  // The idle bound was set to zero above, which turns it off, so only the timeout can end this
  // wait. No status line came, hence a request error and no result.
  client_.timeout = milliseconds(300);
  stub_.Enqueue(StubResponse::Silent());
  out = Call(UserRequest("x"));
  ASSERT_FALSE(out.ok());
  EXPECT_FALSE(out.result);
  EXPECT_TRUE(Is(*out.error, ErrRequest)) << out.error->message();
  EXPECT_TRUE(Is(*out.error, DeadlineExceeded)) << out.error->message();
  EXPECT_TRUE(Transient(*out.error));

  // A whole answer is not streamed: a long wait for it is no silence, and the idle bound leaves it
  // alone.
  client_.timeout = std::chrono::nanoseconds(0);
  // The idle bound of 100 ms is shorter than the 400 ms the answer takes. If it applied to whole
  // answers, this call would fail.
  client_.idle_timeout = milliseconds(100);
  StubResponse late = StubResponse::Json(R"({"choices":[{"message":{"content":"slow"}}]})");
  late.chunks[0].delay = milliseconds(400);
  late.framing = StubResponse::Framing::kClose;
  stub_.Enqueue(late);
  ChatRequest tools = UserRequest("x");
  tools.tools = {ReadTool()};
  out = Call(tools);
  ASSERT_TRUE(out.ok()) << out.error->message();
  EXPECT_EQ(out.result->content, "slow");
}

// A whole answer that never comes ends on its own bound, as a broken answer worth another try,
// without the caller's context or the call's timeout ending it; one that comes in time is read.
TEST_F(OpenAITest, AWholeAnswerIsAwaitedWithinItsBound) {
  // This bound belongs to requests with tools only; for a stream WholeAnswerBound returns zero,
  // meaning none.
  client_.whole_answer_timeout = milliseconds(300);
  ChatRequest tools = UserRequest("x");
  tools.tools = {ReadTool()};
  EXPECT_EQ(client_.WholeAnswerBound(tools), milliseconds(300));
  EXPECT_EQ(client_.WholeAnswerBound(UserRequest("x")), std::chrono::nanoseconds(0)) << "a stream has its silence bound";

  stub_.Enqueue(StubResponse::Silent());
  auto start = std::chrono::steady_clock::now();
  auto out = Call(tools);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
  ASSERT_FALSE(out.ok());
  // The failure is reported as a broken response and not as a passed deadline, because neither the
  // context nor the timeout ran out.
  EXPECT_EQ(out.error->message(),
            "llm response: no whole answer within 300ms: the provider took the request and did not finish answering");
  EXPECT_TRUE(Is(*out.error, ErrResponse));
  EXPECT_TRUE(Transient(*out.error));

  // An answer that comes late but within its bound is taken. The bound leaves a loaded machine
  // (or a sanitized build) most of a minute for the exchange around the delay: the stub may still
  // be letting go of the silent exchange before it.
  client_.whole_answer_timeout = milliseconds(60000);
  StubResponse late = StubResponse::Json(R"({"choices":[{"message":{"content":"in time"}}]})");
  // A delay of 1 s is longer than the 300 ms used before, so the answer would be lost if the new
  // bound had not taken effect.
  late.chunks[0].delay = milliseconds(1000);
  stub_.Enqueue(late);
  out = Call(tools);
  ASSERT_TRUE(out.ok()) << out.error->message();
  EXPECT_EQ(out.result->content, "in time");
}

// A tool without parameters may be called with empty arguments: they are the empty object, and a
// stored call without them goes back with them, as the wire requires.
TEST_F(OpenAITest, EmptyArgumentsAreTheEmptyObject) {
  // The call names a tool the request did not offer. The test depends on such a call being passed
  // through, because it is about the arguments alone.
  stub_.Enqueue(StubResponse::Json(Chunk(
      {{"choices",
        {{{"message",
           {{"content", nullptr},
            {"tool_calls",
             {{{"id", "call_1"}, {"type", "function"}, {"function", {{"name", "now"}, {"arguments", ""}}}}}}}},
          {"finish_reason", "tool_calls"}}}}})));
  ChatRequest req = UserRequest("what time is it");
  req.tools = {ReadTool()};
  auto out = Call(req);
  ASSERT_TRUE(out.ok()) << out.error->message();
  ASSERT_EQ(out.result->tool_calls.size(), 1u);
  EXPECT_EQ(out.result->tool_calls[0].function.arguments, "{}");

  Message stored{.role = "assistant"};
  // The stored call has empty arguments of its own, so the second half checks the writer and does
  // not lean on what the reader did. The assistant message has no content, and that member is left
  // out of the body.
  stored.tool_calls = {ToolCall{"call_1", "function", ToolCallFunction{"now", ""}}};
  req.messages.push_back(stored);
  req.messages.push_back(Message{.role = "tool", .content = "noon", .tool_call_id = "call_1"});
  stub_.Enqueue(StubResponse::Json(R"({"choices":[{"message":{"content":"noon"}}]})"));
  ASSERT_TRUE(Call(req).ok());
  EXPECT_THAT(stub_.Requests().back().body,
              HasSubstr(R"({"role":"assistant","tool_calls":[{"id":"call_1","type":"function",)"
                        R"("function":{"name":"now","arguments":"{}"}}]})"));
}

// The model's output cap goes out as max_tokens when one is set, streamed or not.
TEST_F(OpenAITest, TheOutputCapIsSent) {
  // The cap is compared at the start of the body, where "max_tokens" sorts ahead of "messages".
  // The queued answer has to match the path that each round takes.
  for (bool with_tools : {false, true}) {
    ChatRequest req = UserRequest("x");
    if (with_tools) req.tools = {ReadTool()};
    req.max_tokens = 1234;
    stub_.Enqueue(with_tools ? StubResponse::Json(R"({"choices":[{"message":{"content":"ok"}}]})")
                             : StubResponse::Sse({Delta("ok"), Finish("stop")}));
    ASSERT_TRUE(Call(req).ok()) << with_tools;
    EXPECT_THAT(stub_.Requests().back().body, ::testing::StartsWith(R"({"max_tokens":1234,"messages":[)"))
        << with_tools;
  }
  // With no cap set the member must be absent, not sent as zero.
  stub_.Enqueue(StubResponse::Sse({Delta("ok"), Finish("stop")}));
  ASSERT_TRUE(Call(UserRequest("x")).ok());
  EXPECT_THAT(stub_.Requests().back().body, ::testing::Not(HasSubstr("max_tokens")));
}

// Reasoning models refuse max_tokens: their cap goes out as max_completion_tokens.
TEST_F(OpenAITest, ReasoningModelsTakeTheirCapAsMaxCompletionTokens) {
  // A provider prefix before the slash does not hide the family, as in "openai/o4-mini". A family
  // name must also end where expected: "o10x" starts with "o1" but is a different name, so it
  // keeps max_tokens.
  struct Case {
    const char* model;
    bool completion;
  } cases[] = {{"o1", true},           {"o3-mini", true},  {"openai/o4-mini", true}, {"gpt-5", true},
               {"gpt-5.1-codex", true}, {"gpt-4o", false}, {"o10x", false},          {"deepseek-chat", false},
               // The family is told whatever the case the name is written in.
               {"GPT-5", true},          {"azure/O3-mini", true}, {"GPT-4o", false}};
  for (const Case& c : cases) {
    // The predicate and the body sent are checked side by side, so the writer cannot drift from
    // the rule it is meant to follow.
    EXPECT_EQ(TakesMaxCompletionTokens(c.model), c.completion) << c.model;
    ChatRequest req = UserRequest("x");
    req.model = c.model;
    req.max_tokens = 900;
    stub_.Enqueue(StubResponse::Sse({Delta("ok"), Finish("stop")}));
    ASSERT_TRUE(Call(req).ok()) << c.model;
    EXPECT_THAT(stub_.Requests().back().body,
                ::testing::StartsWith(c.completion ? R"({"max_completion_tokens":900,"messages":[)"
                                                   : R"({"max_tokens":900,"messages":[)"))
        << c.model;
  }
}

TEST_F(OpenAITest, LongWholeAnswers) {
  ChatRequest tools = UserRequest("x");
  tools.tools = {ReadTool()};
  const std::string fffd = "\xEF\xBF\xBD";
  // Texts longer than the reader takes in one piece are decoded from the body, leniently, and
  // land where they stood; a short text that begins with an escaped NUL is the provider's own.
  std::string long_text(kLongString + 10, 'a');
  stub_.Enqueue(StubResponse::Json(
      R"({"model":"m","choices":[{"message":{"content":")" + long_text + R"(\n\u00e9\ud83d\ude00\ud800)" +
      "\xFF" + R"(","tool_calls":[{"id":"c1","type":"function","function":{"name":"f","arguments":"\u0000x"}}]},)" +
      R"("finish_reason":"tool_calls"}],")" + long_text + R"(":1})"));
  auto out = Call(tools);
  ASSERT_TRUE(out.ok()) << out.error->message();
  EXPECT_EQ(out.result->content, long_text + "\né\xF0\x9F\x98\x80" + fffd + fffd);
  ASSERT_EQ(out.result->tool_calls.size(), 1u);
  // The length is given because the text starts with a NUL; built from the bare literal, the
  // string would be empty and the check would lose its meaning.
  EXPECT_EQ(out.result->tool_calls[0].function.arguments, std::string("\0x", 2));
  EXPECT_EQ(out.result->served_model_name, "m");

  // An answer longer than the bound is refused once the bound is passed, with no length declared.
  client_.max_answer_bytes = size_t{1} << 20;
  // The third value repeats the chunk: 24 times 64 KiB is 1.5 MiB. The error speaks of 1.1 MiB, so
  // reading stopped soon after the 1 MiB bound and did not go on to the end.
  StubResponse whole = StubResponse::Raw({{R"({"choices":[{"message":{"content":")"},
                                          {std::string(64 << 10, 'a'), milliseconds(0), 24},
                                          {"\"}}]}"}});
  stub_.Enqueue(std::move(whole));
  out = Call(tools);
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error->message(), "the model's answer is 1.1 MiB, over the 1 MiB a turn keeps");
  EXPECT_FALSE(Transient(*out.error));
  EXPECT_TRUE(out.result->raw.empty());
}

// A provider may answer far more than any frame carries. Whole or streamed, the answer is refused
// as soon as it passes the bound, and none of it is kept.
TEST_F(OpenAITest, AnswerOverTheBoundIsRefusedWhileRead) {
  // Pieces of 64 KiB keep each data line under the limit for one line, so the bound on the answer
  // is what ends the stream.
  const std::string piece(64 << 10, 'a');
  const size_t kPieces = 1600;  // 100 MiB
  // Streamed at the default bound: each chunk carries 64 KiB of text.
  StubResponse stream;
  // Chunked framing declares no total length, so the client can learn the size only by counting as
  // it reads. At 24 MiB, 384 pieces fit and the next one goes over.
  stream.framing = StubResponse::Framing::kChunked;
  stream.chunks.push_back({"data: " + Delta(piece) + "\n\n", milliseconds(0), kPieces});
  stream.chunks.push_back({"data: " + Finish("stop") + "\n\ndata: [DONE]\n\n"});
  stub_.Enqueue(std::move(stream));
  auto out = Call(UserRequest("write a lot"));
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error->message(), "the model's answer is 24.1 MiB, over the 24 MiB a turn keeps");
  EXPECT_FALSE(Transient(*out.error));
  ASSERT_TRUE(out.result.has_value());
  EXPECT_EQ(out.result->model, "m1");
  EXPECT_TRUE(out.result->raw.empty());
  EXPECT_TRUE(out.result->content.empty());
  // The callback must not be given more than the bound either, so the piece that passes it is not
  // delivered.
  size_t passed = 0;
  for (const auto& p : pieces_) passed += p.size();
  EXPECT_LE(passed, kMaxAnswerBytes);

  // Whole, with its length declared: refused before a byte of it is kept.
  StubResponse whole;
  // 1600 pieces and 40 bytes of JSON around them make just over 100 MiB, shown as 100.1 because
  // the size is rounded up. The message names the full length and not 24.1, which shows that it
  // was taken from the declaration and not from counting.
  whole.chunks = {{R"({"choices":[{"message":{"content":")"}, {piece, milliseconds(0), kPieces}, {"\"}}]}"}};
  stub_.Enqueue(std::move(whole));
  ChatRequest tools = UserRequest("write a lot");
  tools.tools = {ReadTool()};
  out = Call(tools);
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error->message(), "the model's answer is 100.1 MiB, over the 24 MiB a turn keeps");
  EXPECT_TRUE(out.result->raw.empty());

  // Reasoning counts with the text: a bound of 1 MiB, half of it thinking, half text.
  client_.max_answer_bytes = size_t{1} << 20;
  StubResponse mixed;
  mixed.framing = StubResponse::Framing::kChunked;
  // Eight pieces of reasoning are 512 KiB and nine of text are 576 KiB. Neither passes 1 MiB
  // alone; together they make 1088 KiB, so the seventeenth piece is the one refused.
  mixed.chunks.push_back(
      {"data: " + Chunk({{"choices", {{{"delta", {{"reasoning_content", piece}}}}}}}) + "\n\n", milliseconds(0), 8});
  mixed.chunks.push_back({"data: " + Delta(piece) + "\n\n", milliseconds(0), 9});
  stub_.Enqueue(std::move(mixed));
  out = Call(UserRequest("think"));
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error->message(), "the model's answer is 1.1 MiB, over the 1 MiB a turn keeps");
}

// The wire bytes of a long stream of small deltas are kept for the log only up to the bound.
TEST_F(OpenAITest, StreamRawIsKeptUpToTheBound) {
  client_.max_answer_bytes = size_t{1} << 20;
  StubResponse stream;
  stream.framing = StubResponse::Framing::kChunked;
  // About 60 bytes of wire per byte of text: 2 MiB of wire for some 35 KiB of text.
  stream.chunks.push_back({"data: " + Delta("x") + "\n\n", milliseconds(0), 35000});
  // The finish chunk comes after the log is full, so the stream must still be parsed to its end
  // once its bytes are no longer kept.
  stream.chunks.push_back({"data: " + Finish("stop") + "\n\ndata: [DONE]\n\n"});
  stub_.Enqueue(std::move(stream));
  auto out = Call(UserRequest("many small pieces"));
  // Going over the bound in wire bytes does not fail the call, because the answer's size is
  // measured by its text, here 35,000 bytes. Only the raw copy is cut.
  ASSERT_TRUE(out.ok()) << out.error->message();
  EXPECT_EQ(out.result->content, std::string(35000, 'x'));
  // The extra 100 bytes leave room for the note that says how much was left out.
  EXPECT_LT(out.result->raw.size(), (size_t{1} << 20) + 100);
  EXPECT_THAT(out.result->raw, HasSubstr("more bytes of the stream were not kept"));
}

// Appending the endpoint path to such a URL would put it inside the query. The query may hold a
// key, as it does here, so the error says that something follows without quoting it.
TEST_F(OpenAITest, BaseURLWithAQueryIsRefusedUnseen) {
  client_.base_url = stub_.url() + "/v1?api-key=sk-test-secret";
  auto out = Call(UserRequest("x"));
  ASSERT_FALSE(out.ok());
  EXPECT_THAT(out.error->message(), HasSubstr("is followed by a query or a fragment (not shown)"));
  EXPECT_THAT(out.error->message(), ::testing::Not(HasSubstr("sk-test-secret")));
  EXPECT_TRUE(stub_.Requests().empty());
}

}  // namespace
}  // namespace kiv::llm

namespace kiv::llm {
namespace {

// A body written from a kept wire form of some of its messages is the body written from the
// messages alone, wherever the kept run starts and however it was cut back and grown again.
TEST(OpenAIWireMessages, KeptFormsWriteTheSameBody) {
  // The messages cover what makes the written forms differ: quotes, a line feed, a control byte,
  // non-ASCII text, a tool call with its answer, reasoning and empty content.
  std::vector<Message> msgs{
      {.role = "system", .content = "be brief"},
      {.role = "user", .content = "a \"quoted\" line\nwith \xC3\xA9 and \x01"},
      {.role = "assistant", .content = "", .tool_calls = {{"c1", "function", {"read", R"({"path":"a<b"})"}}}},
      {.role = "tool", .content = "contents", .tool_call_id = "c1"},
      {.role = "assistant", .content = "done", .reasoning = "thinking", .reasoning_present = true},
      {.role = "user", .content = "next"},
  };
  const std::vector<Tool> tools{{.name = "read", .description = "reads", .parameters = R"({"type":"object"})"}};
  for (const auto& t : {std::vector<Tool>{}, tools}) {
    // The body written without a kept form is the reference for every combination below.
    auto want = MarshalRequest("m", msgs, t, "low");
    ASSERT_TRUE(want) << want.error().message();
    // The two loops try each start with each length that fits, including none kept and all kept.
    // For six messages that is 7+6+5+4+3+2 = 27 combinations for each set of tools.
    for (size_t first = 0; first < msgs.size(); ++first) {
      for (size_t kept = 0; kept + first <= msgs.size(); ++kept) {
        SCOPED_TRACE("first " + std::to_string(first) + " kept " + std::to_string(kept));
        WireMessages w;
        // The start has to be set before extending, as it decides which message the kept form
        // begins with. From there ends holds one entry per message covered.
        w.first = first;
        ASSERT_TRUE(ExtendWireMessages(w, msgs));
        EXPECT_EQ(w.ends.size(), msgs.size() - first);
        TruncateWireMessages(w, kept);
        EXPECT_EQ(w.ends.size(), kept);
        // After the cut the form covers only messages first to first + kept - 1. Those before and
        // after it must be written from msgs itself, with the separators still right at both
        // seams.
        auto cut = MarshalRequest("m", msgs, t, "low", &w);
        ASSERT_TRUE(cut) << cut.error().message();
        EXPECT_EQ(*cut, *want);
        // Extending again must add only the messages that were cut off, with no gap and no repeat.
        // With first 1 and kept 2 it takes up again at message 3.
        ASSERT_TRUE(ExtendWireMessages(w, msgs));
        auto grown = MarshalRequest("m", msgs, t, "low", &w);
        ASSERT_TRUE(grown) << grown.error().message();
        EXPECT_EQ(*grown, *want);
      }
    }
  }
  // The part after the messages follows every change of model, effort and tools, call after call.
  const std::vector<Message> one{{.role = "user", .content = "hi"}};
  std::vector<Tool> changed = tools;
  // The second round goes back to tools and settings already used, so a tail remembered from an
  // earlier call would show up as a wrong body.
  for (int round = 0; round < 2; ++round) {
    EXPECT_THAT(*MarshalRequest("m", one, tools, "low"), ::testing::HasSubstr(R"("parameters":{"type":"object"})"));
    changed[0].parameters = R"({"type":"object","required":["path"]})";
    EXPECT_THAT(*MarshalRequest("m", one, changed, "low"), ::testing::HasSubstr(R"("required":["path"])"));
    changed[0].description = "reads \"files\"";
    EXPECT_THAT(*MarshalRequest("m", one, changed, "low"), ::testing::HasSubstr(R"("description":"reads \"files\"")"));
    // An empty effort leaves reasoning_effort out. The tools decide the stream member: false here,
    // and true in the next call, which has none.
    EXPECT_THAT(*MarshalRequest("m2", one, changed, ""), ::testing::HasSubstr(R"("model":"m2","stream":false)"));
    EXPECT_THAT(*MarshalRequest("m", one, {}, "high"),
                ::testing::HasSubstr(R"("model":"m","reasoning_effort":"high","stream":true)"));
    // Parameters that are not valid JSON make the writer return an error and no body. The tools
    // are then restored for the next round.
    changed[0].parameters = "{broken";
    EXPECT_FALSE(MarshalRequest("m", one, changed, "low"));
    changed = tools;
  }
  // A form that covers more messages than the request holds is not used.
  WireMessages w;
  ASSERT_TRUE(ExtendWireMessages(w, msgs));
  // The form covers six messages but the request has three. Using it would send messages that the
  // caller has dropped, so the body must equal the one written without it.
  std::vector<Message> fewer(msgs.begin(), msgs.begin() + 3);
  EXPECT_EQ(*MarshalRequest("m", fewer, {}, "", &w), *MarshalRequest("m", fewer, {}, ""));
}

}  // namespace
}  // namespace kiv::llm

namespace kiv::llm {
namespace {

// Whole answers in the shapes the public service and its look-alikes send: each is read, its
// usage reported (so the call is billed, also when the answer fails), and a call cut at the output
// cap fails the call.
TEST_F(OpenAITest, WholeAnswerShapes) {
  using nlohmann::json;
  const json usage = {{"prompt_tokens", 11000}, {"completion_tokens", 40},
                      {"prompt_tokens_details", {{"cached_tokens", 1000}}}};
  // One row may succeed or fail, depending on whether error is set. Two rows carry arguments that
  // are not closed: with the finish "tool_calls" they are passed on as written, but with "length"
  // the call fails, since the output cap cut it short. Arguments sent as an object are turned into
  // compact JSON text.
  struct Case {
    const char* name;
    json message;
    std::string finish;
    std::string content;    // want
    std::string arguments;  // want, of the first call; "" when no call
    std::string error;      // want a failure naming this; "" when none
  } cases[] = {
      {"content as a list of parts",
       {{"role", "assistant"},
        {"content", json::array({{{"type", "text"}, {"text", "Hello, "}},
                                 {{"type", "refusal"}, {"refusal", ""}},
                                 {{"type", "text"}, {"text", "world"}}})}},
       "stop", "Hello, world", "", ""},
      {"arguments as an object",
       {{"role", "assistant"},
        {"tool_calls", json::array({{{"id", "call_1"}, {"type", "function"},
                                     {"function", {{"name", "read_file"}, {"arguments", {{"path", "a.go"}}}}}}})}},
       "tool_calls", "", R"({"path":"a.go"})", ""},
      {"arguments as text",
       {{"role", "assistant"},
        {"content", nullptr},
        {"tool_calls", json::array({{{"id", "call_1"}, {"type", "function"},
                                     {"function", {{"name", "read_file"}, {"arguments", R"({"path": "b")"}}}}})}},
       "tool_calls", "", R"({"path": "b")", ""},
      {"cut at the output cap inside a call",
       {{"role", "assistant"},
        {"tool_calls", json::array({{{"id", "call_1"}, {"type", "function"},
                                     {"function", {{"name", "write_file"}, {"arguments", R"({"text": "unfini)"}}}}})}},
       "length", "", R"({"text": "unfini)",
       "kiv-agent model max-tokens <provider>/<model> <tokens>"},
      {"content of no known shape",
       {{"role", "assistant"}, {"content", 42}},
       "stop", "", "", "the answer's fields are not of their types"},
  };
  for (const Case& c : cases) {
    stub_.Enqueue(StubResponse::Json(
        json({{"model", "m1"}, {"choices", {{{"message", c.message}, {"finish_reason", c.finish}}}}, {"usage", usage}})
            .dump()));
    ChatRequest req = UserRequest("go");
    req.tools = {ReadTool()};
    auto out = Call(req);
    // The result is demanded before looking at success, because the counts must be reported for
    // the failing rows as well.
    ASSERT_TRUE(out.result) << c.name;
    EXPECT_EQ(out.result->tokens_in, 11000) << c.name << ": the provider billed it";
    EXPECT_EQ(out.result->cached_in, 1000) << c.name;
    EXPECT_EQ(out.result->tokens_out, 40) << c.name;
    if (!c.error.empty()) {
      ASSERT_FALSE(out.ok()) << c.name;
      EXPECT_THAT(out.error->message(), HasSubstr(c.error)) << c.name;
      // Only the row cut at the cap is held to this; for other failures the check makes no claim
      // about retrying.
      EXPECT_FALSE(Transient(*out.error) && c.finish == "length") << c.name << ": a cut call is not sent again";
      continue;
    }
    ASSERT_TRUE(out.ok()) << c.name << ": " << out.error->message();
    EXPECT_EQ(out.result->content, c.content) << c.name;
    // No expected arguments means no calls at all, not a call with empty arguments.
    if (c.arguments.empty()) {
      EXPECT_TRUE(out.result->tool_calls.empty()) << c.name;
    } else {
      ASSERT_EQ(out.result->tool_calls.size(), 1u) << c.name;
      EXPECT_EQ(out.result->tool_calls[0].function.arguments, c.arguments) << c.name;
    }
  }
}

// Arguments that are no JSON object go back inside one, as every OpenAI-shaped endpoint parses
// them; an object goes back as written.
TEST(OpenAIHistory, ArgumentsThatAreNoObjectGoBackWrapped) {
  // Text that does not parse as exactly one object is put, escaped, into unparsed_arguments: [1,2]
  // becomes {"unparsed_arguments":"[1,2]"}. Trailing text after an object is enough to have it
  // wrapped. Empty text and null hold nothing worth keeping and become {}. The last row keeps its
  // space, which shows that a valid object is not written anew.
  struct Case {
    std::string args, sent;
  } cases[] = {
      {R"({"path": )", R"({"unparsed_arguments":"{\"path\":"})"},
      {R"("a bare string")", R"({"unparsed_arguments":"\"a bare string\""})"},
      {"[1,2]", R"({"unparsed_arguments":"[1,2]"})"},
      {"null", "{}"},
      {"", "{}"},
      {R"({"a":1} trailing)", R"({"unparsed_arguments":"{\"a\":1} trailing"})"},
      {R"({"a": 1})", R"({"a": 1})"},
  };
  for (const Case& c : cases) {
    std::vector<Message> msgs = {
        Message{.role = "user", .content = "go"},
        Message{.role = "assistant", .tool_calls = {ToolCall{"call_1", "function", ToolCallFunction{"grep", c.args}}}},
        Message{.role = "tool", .content = "failed", .tool_call_id = "call_1"},
    };
    auto body = MarshalRequest("m1", msgs, {}, "", nullptr, 0);
    ASSERT_TRUE(body) << c.args;
    auto parsed = nlohmann::json::parse(*body);
    // The arguments are a JSON string within the body, so parsing the body removes one layer of
    // escaping and leaves the text a provider would parse. The next checks compare that text and
    // parse it once more.
    const std::string sent = parsed["messages"][1]["tool_calls"][0]["function"]["arguments"];
    EXPECT_EQ(sent, c.sent) << c.args;
    EXPECT_TRUE(nlohmann::json::parse(sent).is_object()) << c.args;
  }
}

}  // namespace
}  // namespace kiv::llm
