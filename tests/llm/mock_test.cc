#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "base/context.h"
#include "llm/mock.h"
#include "messages.h"

namespace kiv::llm {
namespace {

using ::testing::ElementsAre;

Message ToolMsg(std::string text) { return Message{.role = "tool", .content = std::move(text), .tool_call_id = "c"}; }

class MockTest : public ::testing::Test {
 protected:
  MockTest() { mock_.prefix = "[mock] "; }

  agent::ChatOutcome Call(const ChatRequest& req, const Context& ctx = Context::Background()) {
    pieces_.clear();
    return mock_.Chat(ctx, req, [this](std::string_view t) { pieces_.emplace_back(t); }, nullptr);
  }

  Mock mock_;
  std::vector<std::string> pieces_;
};

TEST_F(MockTest, EchoesWordByWordPastStatusBlocksAndSystem) {
  ChatRequest req;
  req.model = "mock-1";
  req.effort = "low";
  req.messages = {Message{.role = "system", .content = "sys"}, User("hello   world"),
                  User("Live activities: none"), Message{.role = "system", .content = "late"}};
  auto out = Call(req);
  ASSERT_TRUE(out.ok());
  const Result& r = *out.result;
  EXPECT_THAT(pieces_, ElementsAre("[mock] ", "hello ", "world "));
  EXPECT_EQ(r.content, "[mock] hello world");
  EXPECT_EQ(r.tokens_out, 3);
  EXPECT_EQ(r.tokens_in, static_cast<int64_t>(std::string("sys hello   world Live activities: none late").size()));
  EXPECT_EQ(r.cached_in, 3);
  EXPECT_EQ(r.reasoning, "mock reasoning");
  EXPECT_TRUE(r.reasoning_present);
  EXPECT_EQ(r.model, "mock-1");
  EXPECT_EQ(r.raw, R"({"content":"[mock] hello world","model":"mock-1","tool_calls":null})");
  EXPECT_EQ(r.fingerprint, "");
  EXPECT_EQ(mock_.LastEffort(), "low");
}

TEST_F(MockTest, ToolResultSummaries) {
  struct Case {
    std::string content;
    std::string want;
  } cases[] = {
      {"ERROR: no such file", "[mock] tool result (errored): ERROR: no such file"},
      {std::string(80, 'x'), "[mock] tool result (ok): " + std::string(80, 'x')},
      {std::string(100, 'y'), "[mock] tool result (ok): " + std::string(80, 'y') + "..."},
  };
  for (const Case& c : cases) {
    ChatRequest req;
    req.model = "m";
    req.messages = {User("go"), ToolMsg(c.content)};
    auto out = Call(req);
    ASSERT_TRUE(out.ok());
    EXPECT_EQ(out.result->content, c.want);
    EXPECT_TRUE(pieces_.empty());
  }
  ChatRequest req;
  req.messages = {ToolMsg("three little words")};
  EXPECT_EQ(Call(req).result->tokens_out, 6);
}

TEST_F(MockTest, ToolCallsFromUserText) {
  ChatRequest req;
  req.model = "m";
  req.tools = {Tool{"read_file", "", "{}"}};
  mock_.tool_call_content = "let me look";
  req.messages = {User("a"), ToolMsg("r1"), ToolMsg("r2"), User(R"(TOOL:read_file:{"path":"x"})")};
  auto out = Call(req);
  ASSERT_TRUE(out.ok());
  ASSERT_EQ(out.result->tool_calls.size(), 1u);
  const ToolCall& call = out.result->tool_calls[0];
  EXPECT_EQ(call.id, "mock-call-3");
  EXPECT_EQ(call.type, "function");
  EXPECT_EQ(call.function.name, "read_file");
  EXPECT_EQ(call.function.arguments, R"({"path":"x"})");
  EXPECT_EQ(out.result->content, "let me look");
  EXPECT_EQ(out.result->tokens_out, 3);
  EXPECT_TRUE(pieces_.empty());
  EXPECT_EQ(out.result->raw,
            R"({"content":"let me look","model":"m","tool_calls":[{"id":"mock-call-3","type":"function",)"
            R"("function":{"name":"read_file","arguments":"{\"path\":\"x\"}"}}]})");

  req.messages = {User("TOOL:ls")};
  out = Call(req);
  EXPECT_EQ(out.result->tool_calls.at(0).function.name, "ls");
  EXPECT_EQ(out.result->tool_calls.at(0).function.arguments, "{}");
  EXPECT_EQ(out.result->tool_calls.at(0).id, "mock-call-1");

  req.messages = {User("TOOL: spaced:")};
  out = Call(req);
  EXPECT_EQ(out.result->tool_calls.at(0).function.name, " spaced");
  EXPECT_EQ(out.result->tool_calls.at(0).function.arguments, "{}");

  req.tools.clear();
  req.messages = {User("TOOL:ls:{}")};
  out = Call(req);
  EXPECT_TRUE(out.result->tool_calls.empty());
  EXPECT_EQ(out.result->content, "[mock] TOOL:ls:{}");
}

TEST_F(MockTest, WireLogAppliesHistoryRules) {
  ChatRequest req;
  req.model = "m";
  req.session_key = "sk";
  req.messages = {User("hi"), Message{.role = "assistant"}, User("again")};
  // Without observers any history is answered.
  EXPECT_TRUE(Call(req).ok());

  std::string body;
  auto out = mock_.Chat(Context::Background(), req, nullptr, [&](std::string_view b) { body = b; });
  ASSERT_FALSE(out.ok());
  EXPECT_THAT(out.error->message(), ::testing::HasSubstr("llm: message 1 is an assistant message"));
  EXPECT_TRUE(body.empty());

  req.messages = {User("hi")};
  Headers seen;
  req.on_headers = [&](const Headers& h) { seen = h; };
  out = mock_.Chat(Context::Background(), req, nullptr, [&](std::string_view b) { body = b; });
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(body, R"({"messages":[{"role":"user","content":"hi"}],"model":"m","stream":true,)"
                  R"("stream_options":{"include_usage":true}})");
  EXPECT_EQ(seen["Authorization"], std::vector<std::string>{"Bearer <redacted>"});
  EXPECT_EQ(seen["x-kiv-session-id"], std::vector<std::string>{"sk"});
  EXPECT_EQ(seen["Content-Type"], std::vector<std::string>{"application/json"});
}

TEST_F(MockTest, ConfiguredReportsAndCancellation) {
  mock_.system_fingerprint = "fp_mock";
  mock_.served_model_name = "served";
  mock_.finish_reason = "stop";
  ChatRequest req;
  req.messages = {User("a b")};
  auto out = Call(req);
  EXPECT_EQ(out.result->fingerprint, "fp_mock");
  EXPECT_EQ(out.result->served_model_name, "served");
  EXPECT_EQ(out.result->finish_reason, "stop");

  mock_.delay = std::chrono::seconds(30);
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  std::jthread canceller([&cancel] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    cancel();
  });
  auto start = std::chrono::steady_clock::now();
  out = Call(req, ctx);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  ASSERT_FALSE(out.ok());
  EXPECT_TRUE(Is(*out.error, Canceled));
  EXPECT_THAT(pieces_, ElementsAre("[mock] "));  // delivered pieces stay delivered
}

// The mock echoes what it is sent, so a message longer than the bound would make an answer over
// it: refused before a word is passed on. A tool result's short summary is never refused.
TEST_F(MockTest, AnswersOverTheBoundAreRefused) {
  mock_.max_answer_bytes = size_t{1} << 20;
  ChatRequest req;
  req.model = "mock-1";
  req.tools = {Tool{"shell", "runs", R"({"type":"object"})"}};
  const std::string big(size_t{3} << 19, 'w');  // 1.5 MiB
  for (const std::string& text : {big, "TOOL:shell:" + big}) {
    req.messages = {User(text)};
    auto out = Call(req);
    ASSERT_FALSE(out.ok());
    EXPECT_EQ(out.error->message(), "the model's answer is 1.6 MiB, over the 1 MiB a turn keeps");
    EXPECT_TRUE(pieces_.empty());
    EXPECT_TRUE(out.result->raw.empty());
  }
  req.messages = {User("run it"), Message{.role = "tool", .content = big, .tool_call_id = "mock-call-1"}};
  auto out = Call(req);
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(out.result->content, "[mock] tool result (ok): " + std::string(80, 'w') + "...");
}

}  // namespace
}  // namespace kiv::llm
