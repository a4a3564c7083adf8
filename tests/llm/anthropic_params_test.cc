#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "llm/anthropic.h"
#include "llm/anthropic_wire.h"
#include "llm/errors.h"
#include "messages.h"

namespace kiv::llm {
namespace {

using ::testing::HasSubstr;

ChatRequest Req(std::vector<Message> msgs) {
  ChatRequest r;
  r.model = "claude-x";
  r.messages = std::move(msgs);
  return r;
}


std::string Body(const ChatRequest& req) {
  auto b = AnthropicRequestBody(req);
  if (!b) return "error: " + b.error().message();
  return *b;
}

TEST(AnthropicParams, WholeBodyWithEveryBreakpoint) {
  Message asst{.role = "assistant", .content = "calling"};
  asst.reasoning_blocks = {{"thinking", "hmm", "sig", ""}};
  asst.tool_calls = {ToolCall{"t1", "function", {"read", R"({"path":"a"})"}}};
  ChatRequest req = Req({Message{.role = "system", .content = "rules"}, Message{.role = "system", .content = "more"},
                         User("read a"), asst, Message{.role = "tool", .content = "data", .tool_call_id = "t1"}});
  req.effort = "xhigh";
  req.max_tokens = 8192;
  req.tools = {Tool{"read", "Reads a file", R"({"type":"object","properties":{"path":{"type":"string"}},)"
                                            R"("required":["path"],"additionalProperties":false})"},
               Tool{"now", "", ""}};
  EXPECT_EQ(Body(req),
            R"({"model":"claude-x","max_tokens":8192,)"
            R"("system":[{"type":"text","text":"rules"},)"
            R"({"type":"text","text":"more","cache_control":{"type":"ephemeral","ttl":"1h"}}],)"
            R"("messages":[{"role":"user","content":[{"type":"text","text":"read a"}]},)"
            R"({"role":"assistant","content":[{"type":"thinking","thinking":"hmm","signature":"sig"},)"
            R"({"type":"text","text":"calling"},{"type":"tool_use","id":"t1","name":"read","input":{"path":"a"},)"
            R"("cache_control":{"type":"ephemeral","ttl":"5m"}}]},)"
            R"({"role":"user","content":[{"type":"tool_result","tool_use_id":"t1",)"
            R"("content":[{"type":"text","text":"data"}]}]}],)"
            R"("tools":[{"name":"read","description":"Reads a file","input_schema":{"type":"object",)"
            R"("properties":{"path":{"type":"string"}},"required":["path"],"additionalProperties":false}},)"
            R"({"name":"now","input_schema":{"type":"object","properties":{}},)"
            R"("cache_control":{"type":"ephemeral","ttl":"1h"}}],)"
            R"("thinking":{"type":"adaptive"},"output_config":{"effort":"xhigh"},"stream":true})");
}

TEST(AnthropicParams, DefaultsWithOneMessage) {
  // No system, no tools, no effort: no breakpoint anywhere, the default output cap.
  EXPECT_EQ(Body(Req({User("hi")})),
            R"({"model":"claude-x","max_tokens":32000,"messages":[{"role":"user","content":[{"type":"text",)"
            R"("text":"hi"}]}],"thinking":{"type":"adaptive"},"stream":true})");
}

TEST(AnthropicParams, MessageBreakpointSkipsReasoningBlocks) {
  Message redacted{.role = "assistant"};
  redacted.reasoning_blocks = {{"redacted_thinking", "", "", "x"}};
  Message signed_only{.role = "assistant"};
  signed_only.reasoning_signature = "s";
  struct Case {
    std::vector<Message> msgs;
    bool marked;
  } cases[] = {
      {{User("a"), Message{.role = "assistant", .content = "b"}}, true},
      {{User("a"), redacted, User("c")}, false},
      {{User("a"), signed_only, User("c")}, false},
  };
  for (const Case& c : cases) {
    auto p = ChatParams(Req(c.msgs));
    ASSERT_TRUE(p) << p.error().message();
    const auto& blocks = p->messages[p->messages.size() - 2].content;
    EXPECT_EQ(blocks.back().contains("cache_control"), c.marked) << json::Encode(blocks.back());
    if (c.marked) {
      EXPECT_EQ(json::Encode(blocks.back()["cache_control"]), R"({"type":"ephemeral","ttl":"5m"})");
    }
    // Nothing else carries one.
    EXPECT_FALSE(p->messages.back().content.back().contains("cache_control"));
  }
}

TEST(AnthropicParams, Efforts) {
  for (const char* ok : {"", "low", "medium", "high", "xhigh", "max"}) {
    auto e = EffortFor("m", ok);
    ASSERT_TRUE(e) << ok;
    EXPECT_EQ(*e, ok);
  }
  for (const char* bad : {"minimal", "High"}) {
    ChatRequest req = Req({User("x")});
    req.effort = bad;
    auto b = AnthropicRequestBody(req);
    ASSERT_FALSE(b) << bad;
    EXPECT_EQ(b.error().message(),
              "anthropic: model \"claude-x\" has reasoning effort \"" + std::string(bad) +
                  "\", which the Messages API has no equivalent for: set the model's effort to one of none, low, "
                  "medium, high, xhigh, max (or clear it for the model's default)");
  }
  // none: a request without thinking, for models that refuse the parameter.
  ChatRequest plain = Req({User("hi")});
  plain.effort = "none";
  auto b = AnthropicRequestBody(plain);
  ASSERT_TRUE(b) << b.error().message();
  EXPECT_EQ(*b, R"({"model":"claude-x","max_tokens":32000,"messages":[{"role":"user","content":[{"type":"text",)"
                R"("text":"hi"}]}],"stream":true})");
}

TEST(AnthropicParams, InputSchemas) {
  struct Case {
    std::string params;
    std::string want;  // the schema's JSON, or "error: ..."
  } cases[] = {
      {R"({"type":"object"})", R"({"type":"object","properties":{}})"},
      {"", R"({"type":"object","properties":{}})"},
      {"null", R"({"type":"object","properties":{}})"},
      {R"({"required":["a"]})", R"({"type":"object","required":["a"]})"},
      {R"({"$defs":{"x":{}},"properties":{"a":{}},"type":"object"})",
       R"({"type":"object","properties":{"a":{}},"$defs":{"x":{}}})"},
      {R"({"type":"array"})", R"(error: schema "type" is "array", and tool input_schema must be an object)"},
      {R"({"type":["object","null"]})",
       R"(error: schema "type" is ["object","null"], and tool input_schema must be an object)"},
      {R"({"required":"id"})",
       R"(error: schema "required" is "id", want an array of property names: json: cannot read string as an array of strings)"},
      {R"({"required":["a",2]})",
       R"(error: schema "required" is ["a",2], want an array of property names: json: element 1 is number, not a string)"},
      {R"([{"type":"object"}])",
       "error: parameters are not a JSON schema object: json: cannot read array as an object of members"},
  };
  for (const Case& c : cases) {
    auto s = InputSchema(c.params);
    std::string got = s ? json::Encode(*s) : "error: " + s.error().message();
    EXPECT_EQ(got, c.want) << c.params;
  }
  auto bad = InputSchema("{nope");
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error().message(), ::testing::StartsWith("parameters are not JSON-encodable: "));
}

TEST(AnthropicParams, RefusalOrder) {
  // History faults come first, then the effort, then schemas in tool order.
  ChatRequest req = Req({Message{.role = "assistant"}});
  req.effort = "turbo";
  req.tools = {Tool{"a", "", R"({"type":"string"})"}, Tool{"b", "", "[]"}};
  auto b = AnthropicRequestBody(req);
  ASSERT_FALSE(b);
  EXPECT_THAT(b.error().message(), HasSubstr("empty assistant message"));
  req.messages = {User("x")};
  b = AnthropicRequestBody(req);
  ASSERT_FALSE(b);
  EXPECT_THAT(b.error().message(), HasSubstr("reasoning effort \"turbo\""));
  req.effort.clear();
  b = AnthropicRequestBody(req);
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().message(),
            "anthropic: tool \"a\" has an unusable parameter schema: schema \"type\" is \"string\", and tool "
            "input_schema must be an object");
  EXPECT_FALSE(Transient(b.error()));
}

}  // namespace
}  // namespace kiv::llm
