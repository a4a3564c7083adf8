/*
 * Checks how a list of chat messages becomes the system blocks and turns of an Anthropic request,
 * and which lists are refused. Small builders make the messages, AnthropicHistory translates them,
 * and Render turns the result into one string that the tables compare with the exact text
 * expected. Further tests call the helpers under that translation directly: ToolInput for call
 * arguments, AssistantBlocks for block order, ToolResultsFirst for user turns and PortableIDOf for
 * ids. The histories have to pair each call with a result, since an unpaired one is refused before
 * anything can be rendered.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/toolcall.h"
#include "llm/anthropic_wire.h"
#include "llm/errors.h"
#include "messages.h"

namespace kiv::llm {
namespace {

using ::testing::HasSubstr;

Message Sys(std::string text) { return Message{.role = "system", .content = std::move(text)}; }
Message Asst(std::string text) { return Message{.role = "assistant", .content = std::move(text)}; }
// The id has to equal the id of a Call in the assistant message before it; that match is what
// pairs a result with its call.
Message ToolMsg(std::string id, std::string text) {
  return Message{.role = "tool", .content = std::move(text), .tool_call_id = std::move(id)};
}
ToolCall Call(std::string id, std::string name, std::string args) {
  return ToolCall{std::move(id), "function", ToolCallFunction{std::move(name), std::move(args)}};
}
// With the default empty text the turn renders as tool_use blocks alone, with no text block in
// front of them.
Message Calls(std::vector<ToolCall> calls, std::string text = "") {
  Message m = Asst(std::move(text));
  m.tool_calls = std::move(calls);
  return m;
}

// The translated history as compact JSON: the system blocks, then the turns.
std::string Render(const AnthropicHistoryOut& h) {
  // Made an array explicitly, so a history without system messages renders as [] and not as null.
  json::Value sys = json::Value::array();
  for (const auto& b : h.system) sys.push_back(b);
  std::string out = json::Encode(sys) + " ";
  // The turns go through the wire writer and not through Encode, so the tests that look for exact
  // tool input in this string check what that writer emits.
  AppendAnthropicMessages(out, h.messages);
  return out;
}

// A refusal comes back as text, so in a table it shows up as a readable mismatch and the missing
// result is never dereferenced.
std::string Translate(const std::vector<Message>& msgs) {
  auto h = AnthropicHistory(msgs);
  if (!h) return "error: " + h.error().message();
  return Render(*h);
}

// Each expected string is the system array, a space, then the turn array. In the first case six
// messages become one system block and three turns: both results and "next" share the last user
// turn. The empty result for b is written without a content key, and the blank arguments of b
// become {}.
TEST(AnthropicHistory, Translations) {
  // No block list is set here, so the reasoning text and its signature are the only source of the
  // thinking block.
  Message thinking_reply = Asst("answer");
  thinking_reply.reasoning = "old style";
  thinking_reply.reasoning_signature = "sig0";

  // Has both forms of reasoning at once. The block list wins, so neither "ignored" string may
  // appear in the output.
  Message blocks_reply = Calls({Call("c1", "ls", "")}, "listing");
  blocks_reply.reasoning = "ignored when blocks exist";
  blocks_reply.reasoning_signature = "ignored";
  // The fields are kind, text, signature and data. A thinking block uses the middle two and a
  // redacted one only the last. The entry of unknown kind has all of them filled, so its absence
  // from the output comes from its kind and not from an empty field.
  blocks_reply.reasoning_blocks = {{"thinking", "t1", "s1", ""},
                                   {"redacted_thinking", "", "", "opaque"},
                                   {"future_kind", "x", "y", "z"},
                                   {"thinking", "t2", "s2", ""}};

  // A redacted block is enough to keep a turn that has no text. It may also merge behind an
  // earlier assistant turn, giving "one", r1, "two" in a single turn, while a signed thinking
  // block in that place is refused.
  Message redacted_only = Asst("");
  redacted_only.reasoning_blocks = {{"redacted_thinking", "", "", "r1"}};

  // Thinking that came without a signature cannot be replayed: it is left out, and an answer that
  // held nothing else is left out whole.
  Message unsigned_block = Asst("x");
  unsigned_block.reasoning_blocks = {{"redacted_thinking", "", "", "d"}, {"thinking", "t", "", ""}};
  // Once this answer is dropped, the user messages on either side of it become neighbours and
  // merge into one turn with the blocks "u" and "v".
  Message only_unsigned = Asst("");
  only_unsigned.reasoning = "t";
  only_unsigned.reasoning_blocks = {{"thinking", "t", "", ""}};

  // The content string stays empty because parts and content together are refused. The charset
  // parameter in the data URI must not reach media_type, which is expected to be plain image/png.
  Message picture{.role = "user"};
  picture.parts = {Part{.text = "look"}, ImagePart("data:image/png;charset=x;base64,AAAA"),
                   ImagePart("https://example.com/a.jpg")};

  // The case with odd ids builds its expected text by calling PortableIDOf, so it fixes that the
  // use and its result agree without fixing what the replacement looks like.
  struct Case {
    const char* name;
    std::vector<Message> in;
    std::string want;
  } cases[] = {
      {"tool results lead the user turn that follows them",
       {Sys("be brief"), User("hi"), Calls({Call("a", "read", R"({"p":1})"), Call("b", "ls", " ")}), ToolMsg("a", "A"),
        ToolMsg("b", ""), User("next")},
       R"([{"type":"text","text":"be brief"}] [{"role":"user","content":[{"type":"text","text":"hi"}]},)"
       R"({"role":"assistant","content":[{"type":"tool_use","id":"a","name":"read","input":{"p":1}},)"
       R"({"type":"tool_use","id":"b","name":"ls","input":{}}]},)"
       R"({"role":"user","content":[{"type":"tool_result","tool_use_id":"a","content":[{"type":"text","text":"A"}]},)"
       R"({"type":"tool_result","tool_use_id":"b"},{"type":"text","text":"next"}]}])"},
      {"a user message before the tool results is moved behind them",
       {User("go"), Calls({Call("a", "x", "null"), Call("b", "y", "{}")}), User("steer"), ToolMsg("a", "1"),
        ToolMsg("b", "2")},
       R"([] [{"role":"user","content":[{"type":"text","text":"go"}]},)"
       R"({"role":"assistant","content":[{"type":"tool_use","id":"a","name":"x","input":{}},)"
       R"({"type":"tool_use","id":"b","name":"y","input":{}}]},)"
       R"({"role":"user","content":[{"type":"tool_result","tool_use_id":"a","content":[{"type":"text","text":"1"}]},)"
       R"({"type":"tool_result","tool_use_id":"b","content":[{"type":"text","text":"2"}]},)"
       R"({"type":"text","text":"steer"}]}])"},
      {"a signature without a block list replays one thinking block first",
       {User("q"), thinking_reply},
       R"([] [{"role":"user","content":[{"type":"text","text":"q"}]},)"
       R"({"role":"assistant","content":[{"type":"thinking","thinking":"old style","signature":"sig0"},)"
       R"({"type":"text","text":"answer"}]}])"},
      {"reasoning blocks in order, then text, then calls; unknown kinds passed over",
       {User("q"), blocks_reply, ToolMsg("c1", "out")},
       R"([] [{"role":"user","content":[{"type":"text","text":"q"}]},)"
       R"({"role":"assistant","content":[{"type":"thinking","thinking":"t1","signature":"s1"},)"
       R"({"type":"redacted_thinking","data":"opaque"},{"type":"thinking","thinking":"t2","signature":"s2"},)"
       R"({"type":"text","text":"listing"},{"type":"tool_use","id":"c1","name":"ls","input":{}}]},)"
       R"({"role":"user","content":[{"type":"tool_result","tool_use_id":"c1","content":[{"type":"text","text":"out"}]}]}])"},
      {"consecutive assistant turns merge when the second has no thinking",
       {User("q"), Asst("one"), redacted_only, Asst("two"), User("ok")},
       R"([] [{"role":"user","content":[{"type":"text","text":"q"}]},)"
       R"({"role":"assistant","content":[{"type":"text","text":"one"},{"type":"redacted_thinking","data":"r1"},)"
       R"({"type":"text","text":"two"}]},{"role":"user","content":[{"type":"text","text":"ok"}]}])"},
      {"a failed call's result says so",
       {User("go"), Calls({Call("a", "x", "{}")}), ToolMsg("a", "ERROR: no such file")},
       R"([] [{"role":"user","content":[{"type":"text","text":"go"}]},)"
       R"({"role":"assistant","content":[{"type":"tool_use","id":"a","name":"x","input":{}}]},)"
       R"({"role":"user","content":[{"type":"tool_result","tool_use_id":"a",)"
       R"("content":[{"type":"text","text":"ERROR: no such file"}],"is_error":true}]}])"},
      {"an unsigned thinking block is left out",
       {User("u"), unsigned_block, User("v")},
       R"([] [{"role":"user","content":[{"type":"text","text":"u"}]},)"
       R"({"role":"assistant","content":[{"type":"redacted_thinking","data":"d"},{"type":"text","text":"x"}]},)"
       R"({"role":"user","content":[{"type":"text","text":"v"}]}])"},
      {"an answer of unsigned thinking alone is left out",
       {User("u"), only_unsigned, User("v")},
       R"([] [{"role":"user","content":[{"type":"text","text":"u"},{"type":"text","text":"v"}]}])"},
      {"ids outside [A-Za-z0-9_-] go in a form the API takes, the same on the use and its result",
       {User("go"), Calls({Call("call_0#184", "x", "{}"), Call("functions.read:1", "y", "{}")}),
        ToolMsg("call_0#184", "1"), ToolMsg("functions.read:1", "2")},
       std::string(R"([] [{"role":"user","content":[{"type":"text","text":"go"}]},)"
                   R"({"role":"assistant","content":[{"type":"tool_use","id":")") +
           toolcall::PortableIDOf("call_0#184") + R"(","name":"x","input":{}},{"type":"tool_use","id":")" +
           toolcall::PortableIDOf("functions.read:1") +
           R"(","name":"y","input":{}}]},{"role":"user","content":[{"type":"tool_result","tool_use_id":")" +
           toolcall::PortableIDOf("call_0#184") + R"(","content":[{"type":"text","text":"1"}]},)" +
           R"({"type":"tool_result","tool_use_id":")" + toolcall::PortableIDOf("functions.read:1") +
           R"(","content":[{"type":"text","text":"2"}]}]}])"},
      {"images: a data URI as base64, a URL as a url source",
       {picture},
       R"([] [{"role":"user","content":[{"type":"text","text":"look"},)"
       R"({"type":"image","source":{"type":"base64","media_type":"image/png","data":"AAAA"}},)"
       R"({"type":"image","source":{"type":"url","url":"https://example.com/a.jpg"}}]}])"},
  };
  // The comparison is exact, so key order, spacing and absent keys such as is_error on a normal
  // result are all part of what is checked.
  for (const Case& c : cases) EXPECT_EQ(Translate(c.in), c.want) << c.name;
}

TEST(AnthropicHistory, PortableIDs) {
  // Ids made only of letters, digits, _ and - must come back unchanged, or calls that already have
  // a usable id would be renamed.
  for (std::string_view id : {"toolu_01AbC-9", "call_0", "x"}) EXPECT_EQ(toolcall::PortableIDOf(id), id);
  // The rest cover punctuation, the empty id, quotes with a space, and a letter outside ASCII.
  // Only the result's form is checked, not its exact text.
  for (std::string_view id : {"call_0#184", "functions.read:1", "", "call \"7\"", "caf\u00e9"}) {
    const std::string p = toolcall::PortableIDOf(id);
    EXPECT_TRUE(toolcall::PortableID(p)) << id << " -> " << p;
  }
  // Replacing each bad character with one fixed character would turn both ids into the same
  // string, such as a_1, and two calls in a turn could then no longer be told apart by their
  // results.
  EXPECT_NE(toolcall::PortableIDOf("a#1"), toolcall::PortableIDOf("a:1")) << "ids apart stay apart";
}

// Message and part numbers in the errors count from zero over the input list, system messages
// included: in Sys, User, Sys the late one is message 2.
TEST(AnthropicHistory, Refusals) {
  // The block is signed on purpose. An unsigned one would be left out and could not cause the
  // ordering refusal.
  Message thinking_turn = Asst("second");
  thinking_turn.reasoning_blocks = {{"thinking", "t", "s", ""}};
  Message parts_and_text = User("text");
  parts_and_text.parts = {Part{.text = "p"}};
  // The first part is valid, so the error has to name part 1, which shows that the position is
  // counted and not just assumed to be 0.
  Message empty_part{.role = "user"};
  empty_part.parts = {Part{.text = "a"}, Part{.text = ""}};
  // The URI is well formed and only its media type is not accepted. The expected error keeps the
  // image check's own "llm:" message behind the message and part position.
  Message svg{.role = "user"};
  svg.parts = {ImagePart("data:image/svg+xml;base64,PHN2Zz4=")};
  Message asst_parts{.role = "assistant"};
  asst_parts.parts = {Part{.text = "p"}};
  Message sys_parts{.role = "system"};
  sys_parts.parts = {Part{.text = "p"}};
  Message tool_parts = ToolMsg("a", "");
  tool_parts.parts = {Part{.text = "p"}};

  // Some inputs break two rules, and the expected text fixes which is reported. With call a
  // answered only by a result for b, the unanswered call is named, not the stray result. A missing
  // answer also has two wordings: one for a call in the last message, another when more messages
  // follow.
  struct Case {
    const char* name;
    std::vector<Message> in;
    std::string want;
  } cases[] = {
      {"system after the conversation started",
       {Sys("s"), User("u"), Sys("late")},
       "anthropic: message 2 is role \"system\" after the conversation has started: system messages must lead the "
       "request"},
      {"only system messages", {Sys("a"), Sys("b")},
       "anthropic: the request has no messages (2 system blocks, no conversation)"},
      {"nothing", {}, "anthropic: the request has no messages (0 system blocks, no conversation)"},
      {"empty system", {Sys(""), User("u")},
       "anthropic: message 0 is an empty system message, which has no sendable content (the API rejects an empty "
       "text block)"},
      {"system with parts", {sys_parts, User("u")},
       "anthropic: message 0 is a system message with content parts, and a system block is a text block with no "
       "part form"},
      {"thinking after an assistant turn", {User("u"), Asst("first"), thinking_turn},
       "anthropic: message 2 carries a thinking block and follows another assistant message: consecutive assistant "
       "turns merge and a merged turn would put this turn's thinking after the earlier turn's content, an "
       "order the API refuses"},
      {"empty assistant", {User("u"), Asst("")},
       "anthropic: message 1 is an empty assistant message — no text, no tool calls, no thinking block"},
      {"assistant with parts", {User("u"), asst_parts},
       "anthropic: message 1 is an assistant message with content parts; the Messages API takes image blocks on "
       "user turns only, and a response never carries parts back"},
      {"empty user", {User("")},
       "anthropic: message 0 is an empty user message, which has no sendable content (the API rejects an empty "
       "text block)"},
      {"parts and content", {parts_and_text},
       "anthropic: message 0 carries content parts and a Content string together; the parts are the content, so a "
       "message carries one or the other"},
      {"empty text part", {empty_part}, "anthropic: message 0 part 1 is an empty text block, which the API rejects"},
      {"bad image", {svg},
       "anthropic: message 0 part 0: llm: image part's data URI media type \"image/svg+xml\" is not one the "
       "providers accept (jpeg, png, gif, webp)"},
      {"tool message with parts", {User("u"), Calls({Call("a", "t", "")}), ToolMsg("a", "ok"), tool_parts},
       "anthropic: message 3 is a tool message with content parts; tool_result content is the text the harness "
       "sends"},
      {"unknown role", {User("u"), Message{.role = "error", .content = "x"}},
       "anthropic: message 1 has role \"error\", which has no Anthropic equivalent"},
      {"a tool message first", {ToolMsg("x", "r"), User("u")},
       "anthropic: tool_result \"x\" in message 0 has no matching tool_use in the preceding assistant message: the "
       "assistant turn that called it was cut away from its results"},
      {"a result for another call: the call is found unanswered first",
       {User("u"), Calls({Call("a", "t", "")}), ToolMsg("b", "r")},
       "anthropic: tool_use \"a\" in message 1 has no tool_result in the message that follows it: the call was "
       "separated from its answer, or only some of a parallel call's results were persisted"},
      {"a result after a plain assistant turn", {User("u"), Asst("hm"), ToolMsg("b", "r")},
       "anthropic: tool_result \"b\" in message 2 has no matching tool_use in the preceding assistant message: the "
       "assistant turn that called it was cut away from its results"},
      {"unanswered last call", {User("u"), Calls({Call("a", "t", "")})},
       "anthropic: tool_use \"a\" in message 1 (the last message) is unanswered: an assistant turn's tool calls and "
       "the results answering them are one group — send all of it or none of it"},
      {"one of two parallel results missing",
       {User("u"), Calls({Call("a", "t", ""), Call("b", "t", "")}), ToolMsg("a", "r"), Asst("done")},
       "anthropic: tool_use \"b\" in message 1 has no tool_result in the message that follows it: the call was "
       "separated from its answer, or only some of a parallel call's results were persisted"},
  };
  for (const Case& c : cases) {
    auto h = AnthropicHistory(c.in);
    // The streamed text is evaluated only when the assertion fails, which is when h holds a value,
    // so Render has something to read. ASSERT also leaves the test there, so h.error() below is
    // reached only with an error.
    ASSERT_FALSE(h) << c.name << ": " << Render(*h);
    EXPECT_EQ(h.error().message(), c.want) << c.name;
    // The refusal comes from the messages themselves, so sending the same history again would meet
    // it again; it must not be classed as transient.
    EXPECT_FALSE(Transient(h.error())) << c.name;
  }
}

TEST(AnthropicHistory, ToolInputKeepsAnObjectByteForByte) {
  // Re-encoding would round the big number, merge the duplicate key and respace the text.
  const std::string object = R"({"b":[1, {"c":null}],"n":123456789012345678901234567890,"a":"<x>","a":"\u00e9"})";
  EXPECT_EQ(ToolInput(Call("c", "t", "\n " + object + " \t")), object);
  auto h = AnthropicHistory({User("go"), Calls({Call("c", "t", object)}), ToolMsg("c", "done")});
  ASSERT_TRUE(h) << h.error().message();
  // The same bytes must also survive the whole translation, not just the helper, so the object is
  // looked for in the rendered request.
  EXPECT_THAT(Render(*h), HasSubstr(R"({"type":"tool_use","id":"c","name":"t","input":)" + object + "}"));
}

// Arguments the API would refuse as a tool_use input go back inside an object it takes, holding the
// model's text, so a session whose model once wrote a call badly goes on and the model sees what
// it wrote.
TEST(AnthropicHistory, ArgumentsThatAreNoObjectGoBackWrapped) {
  // The 100000 opening brackets are never closed. A parser that recursed once per bracket would
  // have that many levels to go down before it could fail.
  const std::string deep = "{\"x\":" + std::string(100000, '[') + "}";
  struct Case {
    const char* name;
    std::string args;
    std::string input;
  } cases[] = {
      {"cut off", R"({"path": "notes.txt", "x": )", R"({"unparsed_arguments":"{\"path\": \"notes.txt\", \"x\":"})"},
      {"an array", " [1,2] ", R"({"unparsed_arguments":"[1,2]"})"},
      {"a string", R"("a")", R"({"unparsed_arguments":"\"a\""})"},
      {"markup", "<b>&", R"({"unparsed_arguments":"\u003cb\u003e\u0026"})"},
      {"too deep to read", deep, ""},
      {"empty", "  ", "{}"},
      {"null", "null", "{}"},
  };
  for (const Case& c : cases) {
    const std::string input = ToolInput(Call("c9", "grep", c.args));
    // An empty expected input marks the deep case, since even blank arguments yield {}. Its
    // wrapper is parsed and the member compared with the original, which proves that the text came
    // through whole without spelling out a string of that length.
    if (c.input.empty()) {
      auto back = json::Parse(input);
      ASSERT_TRUE(back) << c.name;
      EXPECT_EQ((*back)["unparsed_arguments"], deep) << c.name;
    } else {
      EXPECT_EQ(input, c.input) << c.name;
    }
    // The result for c9 is needed, because an unanswered call would have the history refused
    // before its input was rendered. Its text is not JSON either, and has no need to be.
    auto h = AnthropicHistory({User("u"), Calls({Call("c9", "grep", c.args)}), ToolMsg("c9", "not JSON"), User("again")});
    ASSERT_TRUE(h) << c.name << ": " << h.error().message();
    // Searching for the input computed above ties the two together: the request must carry exactly
    // what ToolInput returned.
    EXPECT_THAT(Render(*h), HasSubstr(R"({"type":"tool_use","id":"c9","name":"grep","input":)" + input + "}"))
        << c.name;
  }
}

// A recorded block order is followed; a text that a merge changed stands where the first text
// stood, and a call the order does not name follows the rest.
TEST(AnthropicHistory, ARecordedOrderIsFollowed) {
  const ReasoningBlock think{"thinking", "t", "s", ""};
  const ReasoningBlock text_a{"text", "A.", "", ""};
  const ReasoningBlock text_b{"text", "B.", "", ""};
  // For a tool_use entry the last field holds the id of the call, while name and arguments come
  // from the message's own call list.
  const ReasoningBlock use_1{"tool_use", "", "", "c1"};
  // In the first case "A." and "B." join to exactly the content "A.B.", so each text keeps its own
  // place. In the second the content is longer than the recorded texts, so all of it goes where
  // text_a stood and text_b yields no block.
  struct Case {
    const char* name;
    std::string content;
    std::vector<ReasoningBlock> order;
    std::vector<ToolCall> calls;
    std::string want;
  } cases[] = {
      {"as sent", "A.B.", {text_a, use_1, think, text_b}, {Call("c1", "ls", "")},
       R"([{"type":"text","text":"A."},{"type":"tool_use","id":"c1","name":"ls","input":{}},)"
       R"({"type":"thinking","thinking":"t","signature":"s"},{"type":"text","text":"B."}])"},
      {"text changed by a merge", "earlier\n\nA.B.", {text_a, use_1, text_b}, {Call("c1", "ls", "")},
       R"([{"type":"text","text":"earlier\n\nA.B."},{"type":"tool_use","id":"c1","name":"ls","input":{}}])"},
      {"a call the order does not name", "A.", {think, text_a}, {Call("c1", "ls", "")},
       R"([{"type":"thinking","thinking":"t","signature":"s"},{"type":"text","text":"A."},)"
       R"({"type":"tool_use","id":"c1","name":"ls","input":{}}])"},
  };
  for (const Case& c : cases) {
    Message m = Calls(c.calls, c.content);
    // Calls sets the content and the call list; the order is added afterwards, and AssistantBlocks
    // has to reconcile all three.
    m.reasoning_blocks = c.order;
    auto blocks = AssistantBlocks(1, m);
    ASSERT_TRUE(blocks) << c.name << ": " << blocks.error().message();
    std::string got;
    // Wrapping the blocks in a single assistant turn lets the request writer render them, so the
    // expected text only has to spell out the content array.
    AppendAnthropicMessages(got, {AnthropicMessage{"assistant", *blocks}});
    EXPECT_EQ(got, R"([{"role":"assistant","content":)" + c.want + "}]") << c.name;
  }
}

TEST(AnthropicHistory, ToolResultsFirstLeavesLeadingResultsAlone) {
  // The tag is there for the test alone: it lets the order of the blocks be read back as a short
  // string.
  auto block = [](const char* type, const char* tag) {
    json::Value b = json::Value::object();
    b["type"] = type;
    b["tag"] = tag;
    return b;
  };
  auto tags = [](const std::vector<json::Value>& blocks) {
    std::string out;
    for (const auto& b : blocks) out += b["tag"].get<std::string>();
    return out;
  };
  // Results that already lead stay as they are.
  EXPECT_EQ(tags(ToolResultsFirst({block("tool_result", "1"), block("tool_result", "2"), block("text", "a")})), "12a");
  // Results move to the front, and both groups keep their own order: a, 1, b, 2 becomes 1, 2, a,
  // b.
  EXPECT_EQ(tags(ToolResultsFirst({block("text", "a"), block("tool_result", "1"), block("image", "b"),
                                   block("tool_result", "2")})),
            "12ab");
}

}  // namespace
}  // namespace kiv::llm
