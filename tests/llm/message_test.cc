#include <gtest/gtest.h>

#include "llm/llm.h"
#include "llm/wire.h"

namespace kiv::llm {
namespace {

// A call stored without arguments carries the empty object: the wire requires the member.
TEST(MessageJSON, AssistantWithToolCallsHasNoContentKey) {
  Message m;
  m.role = "assistant";
  m.tool_calls = {{"c1", "function", {"read_file", R"({"path":"a<b"})"}}, {"c2", "function", {"ls", ""}}};
  auto j = m.MarshalJSON();
  ASSERT_TRUE(j) << j.error().message();
  EXPECT_EQ(*j,
            R"({"role":"assistant","tool_calls":[{"id":"c1","type":"function","function":{"name":"read_file",)"
            R"("arguments":"{\"path\":\"a\u003cb\"}"}},{"id":"c2","type":"function","function":{"name":"ls",)"
            R"("arguments":"{}"}}]})");
}

TEST(MessageJSON, ToolMessageAndPresentEmptyReasoning) {
  Message tool{.role = "tool", .content = "ok", .tool_call_id = "c1"};
  EXPECT_EQ(*tool.MarshalJSON(), R"({"role":"tool","content":"ok","tool_call_id":"c1"})");

  Message a{.role = "assistant", .content = "hi"};
  a.reasoning_present = true;
  a.reasoning_signature = "sig";  // never written
  std::string text = *a.MarshalJSON();
  EXPECT_EQ(text, R"({"role":"assistant","content":"hi","reasoning_content":""})");

  Message back;
  ASSERT_TRUE(back.UnmarshalJSON(text));
  EXPECT_EQ(back.reasoning, "");
  EXPECT_FALSE(back.reasoning_present);
  EXPECT_EQ(back.content, "hi");
}

TEST(MessageJSON, UserPartsRoundTrip) {
  Message m{.role = "user"};
  m.parts = {Part{"look", nullptr}, ImagePart("data:image/png;base64,AAAA")};
  auto j = m.MarshalJSON();
  ASSERT_TRUE(j) << j.error().message();
  EXPECT_EQ(*j, R"({"role":"user","content":[{"type":"text","text":"look"},)"
                R"({"type":"image_url","image_url":{"url":"data:image/png;base64,AAAA"}}]})");
  Message back;
  ASSERT_TRUE(back.UnmarshalJSON(*j));
  ASSERT_EQ(back.parts.size(), 2u);
  EXPECT_EQ(back.parts[0].text, "look");
  ASSERT_TRUE(back.parts[1].image);
  EXPECT_EQ(back.parts[1].image->url, "data:image/png;base64,AAAA");
}

TEST(MessageJSON, ContentPartRefusals) {
  Message a{.role = "assistant"};
  a.parts = {Part{"x", nullptr}};
  EXPECT_EQ(a.MarshalJSON().error().message(),
            "llm: message with role \"assistant\" carries content parts; this wire takes a part array only on a "
            "user message");
  Message both{.role = "user", .content = "text"};
  both.parts = {Part{"x", nullptr}};
  EXPECT_EQ(both.MarshalJSON().error().message(),
            "llm: message carries content parts and a Content string together; the parts are the content, so a "
            "message carries one or the other");
  Message empty{.role = "user"};
  empty.parts = {Part{"", nullptr}};
  EXPECT_EQ(empty.MarshalJSON().error().message(),
            "llm: empty text part, which has no sendable content on this wire");
}

TEST(ImageParts, Validation) {
  struct Case {
    std::string url;
    std::string error;  // "" when accepted
  } cases[] = {
      {"data:image/png;charset=utf-8;base64,QUJD", ""},
      {"https://example.com/a.png", ""},
      {"HTTPS://example.com/a.png", ""},
      {"data:image/svg+xml;base64,PHN2Zz4=",
       "llm: image part's data URI media type \"image/svg+xml\" is not one the providers accept (jpeg, png, gif, "
       "webp)"},
      {"data:image/png,rawbytes",
       "llm: image part URL \"data:image/png,rawbytes\" is neither a data image URI nor an http(s) URL"},
      {"ftp://example.com/a.png",
       "llm: image part URL \"ftp://example.com/a.png\" is neither a data image URI nor an http(s) URL"},
      {"data:IMAGE/PNG;base64,AA",
       "llm: image part's data URI media type \"IMAGE/PNG\" is not one the providers accept (jpeg, png, gif, webp)"},
  };
  for (const Case& c : cases) {
    auto st = ImagePart(c.url).Validate();
    if (c.error.empty()) {
      EXPECT_TRUE(st) << c.url << ": " << st.error().message();
    } else {
      ASSERT_FALSE(st) << c.url;
      EXPECT_EQ(st.error().message(), c.error);
    }
  }
  auto d = ImageDataURI("data:image/png;charset=utf-8;base64,QUJD;base64,x");
  ASSERT_TRUE(d);
  EXPECT_EQ(d->media_type, "image/png");
  EXPECT_EQ(d->data, "QUJD;base64,x");
  EXPECT_FALSE(ImageDataURI("DATA:image/png;base64,AA"));
}

TEST(MessageText, JoinsTextPartsOnly) {
  Message m{.role = "user"};
  m.parts = {Part{"a", nullptr}, ImagePart("https://x/y.png"), Part{"b", nullptr}};
  EXPECT_EQ(m.Text(), "ab");
  EXPECT_EQ((Message{.role = "user", .content = "plain"}).Text(), "plain");
}

TEST(MessageDecode, ContentShapes) {
  Message m;
  EXPECT_EQ(m.UnmarshalJSON(R"({"role":"user","content":5})").error().message(),
            "llm: message content is neither a string nor a part array");
  ASSERT_TRUE(m.UnmarshalJSON(R"({"role":"user","content":[]})"));
  EXPECT_TRUE(m.parts.empty());
  EXPECT_TRUE(m.content.empty());
  ASSERT_TRUE(m.UnmarshalJSON(R"({"role":"user","content":[{"type":"text"}]})"));
  ASSERT_EQ(m.parts.size(), 1u);
  EXPECT_EQ(m.parts[0].text, "");
  EXPECT_EQ(m.UnmarshalJSON(R"({"role":"user","content":[{"type":"image_url"}]})").error().message(),
            "llm: image_url content part carries no image_url object");
  EXPECT_EQ(m.UnmarshalJSON(R"({"role":"user","content":[{"type":"audio"}]})").error().message(),
            "llm: content part type \"audio\" is not one this decoder round-trips");
  EXPECT_FALSE(m.UnmarshalJSON("not json"));
  // Decoding accepts what encoding would refuse: parts on an assistant message.
  ASSERT_TRUE(m.UnmarshalJSON(R"({"role":"assistant","content":[{"type":"text","text":"x"}],"extra":1})"));
  EXPECT_EQ(m.role, "assistant");
}

TEST(StoredLists, ToolCallsAndReasoningBlocks) {
  EXPECT_EQ(EncodeToolCalls({}), "");
  EXPECT_EQ(EncodeToolCalls({ToolCall{"x", "", {}}}), R"([{"id":"x","function":{}}])");
  auto calls = DecodeToolCalls(R"([{"id":"x","type":"function","function":{"name":"n","arguments":"{}"}}])");
  ASSERT_TRUE(calls);
  ASSERT_EQ(calls->size(), 1u);
  EXPECT_EQ((*calls)[0].function.name, "n");

  std::vector<ReasoningBlock> blocks = {{"thinking", "t", "s", ""}, {"redacted_thinking", "", "", "opaque"}};
  std::string text = EncodeReasoningBlocks(blocks);
  EXPECT_EQ(text, R"([{"kind":"thinking","text":"t","signature":"s"},{"kind":"redacted_thinking","data":"opaque"}])");
  auto back = DecodeReasoningBlocks(text);
  ASSERT_TRUE(back);
  ASSERT_EQ(back->size(), 2u);
  EXPECT_EQ((*back)[1].data, "opaque");
  EXPECT_TRUE(DecodeReasoningBlocks("")->empty());
  EXPECT_TRUE(DecodeReasoningBlocks("null")->empty());
  EXPECT_FALSE(DecodeReasoningBlocks("{"));
}

TEST(ReasoningPredicates, SignedAndSent) {
  Message m{.role = "assistant"};
  EXPECT_FALSE(m.AnthropicThinking());
  EXPECT_FALSE(m.ReasoningSent());
  m.reasoning_blocks = {{"redacted_thinking", "", "", "d"}};
  EXPECT_TRUE(m.AnthropicThinking());
  m.reasoning_present = true;
  EXPECT_TRUE(m.ReasoningSent());
}

TEST(SessionHeadersTest, Rules) {
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  std::string saved = UserAgent;
  UserAgent = "kiv-agent/test";
  EXPECT_EQ(SessionHeaders("", "x-custom"), (Pairs{{"User-Agent", "kiv-agent/test"}}));
  EXPECT_EQ(SessionHeaders("k", ""), (Pairs{{"x-kiv-session-id", "k"}, {"User-Agent", "kiv-agent/test"}}));
  EXPECT_EQ(SessionHeaders("k", "none"), (Pairs{{"User-Agent", "kiv-agent/test"}}));
  EXPECT_EQ(SessionHeaders("k", "None"), (Pairs{{"None", "k"}, {"User-Agent", "kiv-agent/test"}}));
  UserAgent = saved;
}

}  // namespace
}  // namespace kiv::llm

namespace kiv::llm {
namespace {

// Model text and tool output can be any bytes: encoding replaces what is not UTF-8, decoding
// reports it, and neither throws.
TEST(MessageJSON, AnyBytes) {
  Message m{.role = "tool", .content = std::string("out \xff\xfe", 6), .tool_call_id = "c\xc3"};
  auto j = m.MarshalJSON();
  ASSERT_TRUE(j) << j.error().message();
  EXPECT_EQ(*j, "{\"role\":\"tool\",\"content\":\"out \xef\xbf\xbd\xef\xbf\xbd\",\"tool_call_id\":\"c\xef\xbf\xbd\"}");
  Message back;
  EXPECT_FALSE(back.UnmarshalJSON(std::string("{\"role\":\"user\",\"content\":\"\xff\"}")));
  EXPECT_EQ(EncodeToolCalls({ToolCall{"\xff", "", {"n", ""}}}), "[{\"id\":\"\xef\xbf\xbd\",\"function\":{\"name\":\"n\"}}]");
}

// Decoding is not a lossless round trip: what the wire form never carries stays unset.
TEST(MessageDecode, DropsWhatTheWireNeverCarries) {
  Message m;
  ASSERT_TRUE(m.UnmarshalJSON(R"({"role":"assistant","content":"x","reasoning_content":"r",)"
                              R"("reasoning_signature":"s","reasoning_blocks":[{"kind":"thinking"}],)"
                              R"("reasoning_present":true})"));
  EXPECT_EQ(m.reasoning, "r");
  EXPECT_FALSE(m.reasoning_present);
  EXPECT_EQ(m.reasoning_signature, "");
  EXPECT_TRUE(m.reasoning_blocks.empty());
  EXPECT_TRUE(m.ReasoningSent());
  EXPECT_FALSE(m.AnthropicThinking());
}

}  // namespace
}  // namespace kiv::llm

namespace kiv::llm {
namespace {

ToolCall NormCall(std::string id) { return ToolCall{std::move(id), "function", ToolCallFunction{"open_file", "{}"}}; }
Message NormAsst(std::string text, std::vector<ToolCall> calls) {
  return Message{.role = "assistant", .content = std::move(text), .tool_calls = std::move(calls)};
}
Message NormResult(std::string id, std::string text) {
  return Message{.role = "tool", .content = std::move(text), .tool_call_id = std::move(id)};
}
Message NormUser(std::string text) { return Message{.role = "user", .content = std::move(text)}; }

// The ids a history goes by: every call's, then every result's, in order.
std::vector<std::string> NormIds(const std::vector<Message>& msgs) {
  std::vector<std::string> out;
  for (const Message& m : msgs) {
    for (const ToolCall& c : m.tool_calls) out.push_back("call " + c.id);
    if (m.role == "tool") out.push_back("result " + m.tool_call_id + " " + m.content);
  }
  return out;
}

// Stored rows of any age go out in the one form both wires take: blank text left out, each call
// with an id of [A-Za-z0-9_-] of its own, each result after its own call; and a history already
// in that form is left as it is.
TEST(NormalizeHistory, OneFormForBothWires) {
  const std::string lost(kResultNotKept);
  struct Case {
    std::string name;
    std::vector<Message> in;
    std::vector<std::string> ids;
    size_t messages;
  };
  const std::vector<Case> cases = {
      {"ids repeated within one answer, one result kept",
       {NormUser("go"), NormAsst("", {NormCall("call_0"), NormCall("call_0")}), NormResult("call_0", "a"), NormUser("on")},
       {"call call_0", "call call_0_2", "result call_0 a", "result call_0_2 " + lost},
       5},
      {"ids repeated within one answer, both results kept",
       {NormUser("go"), NormAsst("", {NormCall("toolu_d"), NormCall("toolu_d")}), NormResult("toolu_d", "a"), NormResult("toolu_d", "b")},
       {"call toolu_d", "call toolu_d_2", "result toolu_d a", "result toolu_d_2 b"},
       4},
      {"empty ids and a result without one",
       {NormUser("go"), NormAsst("", {NormCall(""), NormCall("")}), NormResult("", "a"), NormResult("", "b"), NormUser("on")},
       {"call call_1", "call call_2", "result call_1 a", "result call_2 b"},
       5},
      {"an id outside the pattern",
       {NormUser("go"), NormAsst("", {NormCall("functions.glob:0")}), NormResult("functions.glob:0", "a")},
       {"call " + toolcall::PortableIDOf("functions.glob:0"), "result " + toolcall::PortableIDOf("functions.glob:0") + " a"},
       3},
      {"an id used again by a later answer",
       {NormUser("go"), NormAsst("", {NormCall("c1")}), NormResult("c1", "a"), NormAsst("", {NormCall("c1")}), NormResult("c1", "b")},
       {"call c1", "result c1 a", "call c1_1", "result c1_1 b"},
       5},
      {"a result that answers no call of its turn",
       {NormUser("go"), NormAsst("", {NormCall("c1")}), NormResult("c1", "a"), NormResult("c9", "stray")},
       {"call c1", "result c1 a"},
       3},
      {"blank text",
       {NormUser("   "), NormUser("go"), NormAsst("\n\n", {NormCall("c1")}), NormResult("c1", "a"), NormAsst("  \n", {}), NormUser("\t")},
       {"call c1", "result c1 a"},
       4},
      {"calls at the end wait for their results",
       {NormUser("go"), NormAsst("", {NormCall("c1")})},
       {"call c1"},
       2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Message> msgs = c.in;
    EXPECT_TRUE(NormalizeHistory(msgs) || c.name == "calls at the end wait for their results");
    EXPECT_EQ(NormIds(msgs), c.ids);
    EXPECT_EQ(msgs.size(), c.messages);
    for (const Message& m : msgs) {
      if (m.role == "user") {
        EXPECT_FALSE(BlankText(m.content));
      }
      if (m.role == "assistant") {
        EXPECT_TRUE(m.content.empty() || !BlankText(m.content));
      }
    }
    std::vector<Message> again = msgs;
    EXPECT_FALSE(NormalizeHistory(again)) << "a history in the form is left as it is";
    EXPECT_EQ(NormIds(again), NormIds(msgs));
  }
}

// A new answer is stored in that form too, its block order list renamed with its calls.
TEST(NormalizeAnswer, EachCallItsOwnID) {
  llm::Result r;
  r.content = " \n\n";
  r.tool_calls = {NormCall("toolu_d"), NormCall(""), NormCall("toolu_d"), NormCall("functions.glob:0")};
  r.reasoning_blocks = {{"thinking", "t", "sig", ""},
                        {std::string(kToolUseBlockKind), "", "", "toolu_d"},
                        {std::string(kToolUseBlockKind), "", "", ""},
                        {std::string(kToolUseBlockKind), "", "", "toolu_d"},
                        {std::string(kToolUseBlockKind), "", "", "functions.glob:0"}};
  NormalizeAnswer(r);
  EXPECT_EQ(r.content, "");
  const std::vector<std::string> want = {"toolu_d", "call_2", "toolu_d_3", toolcall::PortableIDOf("functions.glob:0")};
  ASSERT_EQ(r.tool_calls.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(r.tool_calls[i].id, want[i]);
    EXPECT_EQ(r.reasoning_blocks[i + 1].data, want[i]);
    EXPECT_TRUE(toolcall::PortableID(r.tool_calls[i].id));
  }
}

// Anthropic thinking seeded into, or carried over to, an OpenAI-compatible session is not sent as
// "reasoning_content"; reasoning that came as that field is.
TEST(MessageJSON, OnlyReasoningThatCameAsTheFieldGoesBackAsIt) {
  Message signed_thinking{.role = "assistant", .content = "x", .reasoning = "r", .reasoning_signature = "sig"};
  Message unsigned_thinking{.role = "assistant", .content = "x", .reasoning = "r"};
  unsigned_thinking.reasoning_blocks = {{"thinking", "r", "", ""}};
  Message field{.role = "assistant", .content = "x", .reasoning = "r", .reasoning_present = true};
  for (const Message* m : {&signed_thinking, &unsigned_thinking}) {
    auto j = m->MarshalJSON();
    ASSERT_TRUE(j);
    EXPECT_EQ(j->find("reasoning_content"), std::string::npos) << *j;
    std::string appended;
    ASSERT_TRUE(AppendMessageJSON(appended, *m));
    EXPECT_EQ(appended, *j);
  }
  auto j = field.MarshalJSON();
  ASSERT_TRUE(j);
  EXPECT_NE(j->find("\"reasoning_content\":\"r\""), std::string::npos) << *j;
}

}  // namespace
}  // namespace kiv::llm
