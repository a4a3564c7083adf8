// Turns against stand-ins of both provider kinds that refuse what the public services refuse
// (tool ids outside [A-Za-z0-9_-], arguments that are no JSON object, unsigned thinking, too many
// cache markers): over answers of every shape, each next request is one the provider takes, the
// turn ends as the manual says, and the session's tokens and costs are the provider's usage at the
// model's rates.
#include <atomic>
#include <chrono>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agent/service.h"
#include "agent/tools.h"
#include "agent/turn_run.h"
#include "agent_fixture.h"
#include "base/toolcall.h"
#include "db/config/costs.h"
#include "db/transcript/apilog.h"
#include "db/transcript/sessions.h"
#include "db/work/token_profile.h"
#include "db/work/usage.h"
#include "llm/openai.h"
#include "testing/anthropic_events.h"
#include "testing/http_stub.h"
#include "testing/strict_provider.h"

namespace kiv::agent::testing::strict {
namespace {

using std::chrono::milliseconds;
using ::testing::HasSubstr;
using kiv::testing::HttpStub;
using kiv::testing::StubChunk;
using kiv::testing::StubResponse;
using Json = nlohmann::json;

// What the provider billed for one answer: uncached input, cache reads, cache writes kept five
// minutes and kept an hour, output.
struct Billed {
  int64_t in = 0, read = 0, write5m = 0, write1h = 0, out = 0;
  int64_t TokensIn() const { return in + read + write5m + write1h; }
};

// Rates per million tokens.
struct Rates {
  double in, read, write, out, write1h;
  double Of(const Billed& b) const {
    return (b.in * in + b.read * read + b.write5m * write + b.write1h * write1h + b.out * out) / 1e6;
  }
};
constexpr Rates kClaudeRates{3, 0.3, 3.75, 15, 6};
constexpr Rates kCompatRates{2, 0.5, 0, 8, 0};

// ---- Anthropic answers ----

std::string Event(const Json& data) {
  return "event: " + data["type"].get<std::string>() + "\ndata: " + data.dump() + "\n\n";
}
Json BlockStart(int i, Json block) { return {{"type", "content_block_start"}, {"index", i}, {"content_block", block}}; }
Json Delta(int i, Json d) { return {{"type", "content_block_delta"}, {"index", i}, {"delta", d}}; }
Json BlockStop(int i) { return {{"type", "content_block_stop"}, {"index", i}}; }

std::vector<Json> Text(int i, const std::string& text) {
  return {BlockStart(i, {{"type", "text"}, {"text", ""}}), Delta(i, {{"type", "text_delta"}, {"text", text}}),
          BlockStop(i)};
}
std::vector<Json> ToolUse(int i, const std::string& id, const std::string& partial) {
  return {BlockStart(i, {{"type", "tool_use"}, {"id", id}, {"name", "open_file"}, {"input", Json::object()}}),
          Delta(i, {{"type", "input_json_delta"}, {"partial_json", partial}}), BlockStop(i)};
}
// A thinking block; an empty signature sends none.
std::vector<Json> Thinking(int i, const std::string& text, const std::string& signature) {
  std::vector<Json> out{BlockStart(i, {{"type", "thinking"}, {"thinking", ""}}),
                        Delta(i, {{"type", "thinking_delta"}, {"thinking", text}})};
  if (!signature.empty()) out.push_back(Delta(i, {{"type", "signature_delta"}, {"signature", signature}}));
  out.push_back(BlockStop(i));
  return out;
}

// The event that opens a streamed answer, with the usage it reports so far.
std::string MessageStart(const Json& usage) { return Event(kiv::testing::AnthropicMessageStart(usage)); }

StubResponse Claude(std::initializer_list<std::vector<Json>> blocks, const std::string& stop, const Billed& b) {
  Json usage = {{"input_tokens", b.in},
                {"cache_read_input_tokens", b.read},
                {"cache_creation_input_tokens", b.write5m + b.write1h},
                {"cache_creation", {{"ephemeral_5m_input_tokens", b.write5m}, {"ephemeral_1h_input_tokens", b.write1h}}},
                {"output_tokens", 1}};
  std::vector<StubChunk> pieces;
  pieces.push_back({MessageStart(usage)});
  for (const auto& group : blocks) {
    for (const Json& e : group) pieces.push_back({Event(e)});
  }
  pieces.push_back({Event({{"type", "message_delta"},
                           {"delta", {{"stop_reason", stop}, {"stop_sequence", nullptr}}},
                           {"usage", {{"output_tokens", b.out}}}})});
  pieces.push_back({Event({{"type", "message_stop"}})});
  return StubResponse::Raw(std::move(pieces));
}

// ---- OpenAI-compatible answers (a call with tools is answered whole) ----

Json CompatCall(const std::string& id, Json arguments) {
  return {{"id", id}, {"type", "function"}, {"function", {{"name", "open_file"}, {"arguments", arguments}}}};
}
StubResponse Compat(Json message, const std::string& finish, const Billed& b) {
  message["role"] = "assistant";
  Json body = {{"model", "m1"},
               {"choices", {{{"index", 0}, {"message", message}, {"finish_reason", finish}}}},
               {"usage",
                {{"prompt_tokens", b.TokensIn()},
                 {"completion_tokens", b.out},
                 {"prompt_tokens_details", {{"cached_tokens", b.read}}}}}};
  return StubResponse::Json(body.dump());
}

struct Answer {
  StubResponse response;
  Billed billed;
};
struct Step {
  std::string say;
  std::vector<Answer> answers;
  std::string fails;  // the turn fails naming this; "" when it ends well
};
struct Case {
  std::string name;
  bool compat;  // the OpenAI-compatible provider, else Anthropic
  std::vector<Step> steps;
};

class StrictProviderTest : public AgentTest {
 protected:
  void SetUp() override {
    AgentTest::SetUp();
    auto claude = db::AddProvider(*db_, ctx_, "anth", stub_.url(), "sk-test", "anthropic");
    ASSERT_TRUE(claude) << claude.error().message();
    auto cm = db::AddModel(*db_, ctx_, claude->ID, "claude-x", "");
    ASSERT_TRUE(cm) << cm.error().message();
    claude_ = *cm;
    ASSERT_TRUE(db::SetModelCost(*db_, ctx_, claude->ID, "claude-x", kClaudeRates.in, kClaudeRates.read,
                                 kClaudeRates.write, kClaudeRates.out, "$", kClaudeRates.write1h));
    svc_->SetProvider("anth", ClientFor(*claude));

    auto compat = db::AddProvider(*db_, ctx_, "compat", stub_.url(), "sk-test", "openai");
    ASSERT_TRUE(compat) << compat.error().message();
    auto om = db::AddModel(*db_, ctx_, compat->ID, "m1", "");
    ASSERT_TRUE(om) << om.error().message();
    compat_ = *om;
    ASSERT_TRUE(db::SetModelCost(*db_, ctx_, compat->ID, "m1", kCompatRates.in, kCompatRates.read,
                                 kCompatRates.write, kCompatRates.out, "$"));
    svc_->SetProvider("compat", ClientFor(*compat));

    saved_delay_ = providerRetryDelay;
    providerRetryDelay = [](int) { return std::chrono::nanoseconds(milliseconds(1)); };
  }
  void TearDown() override {
    providerRetryDelay = saved_delay_;
    stub_.Stop();
  }

  // Runs the case in a session of its own; the provider's refusals are counted into refused_.
  void RunCase(const Case& c) {
    SCOPED_TRACE(c.name);
    refused_ = 0;
    auto gate = c.compat ? kiv::testing::StrictOpenAIGate() : kiv::testing::StrictAnthropicGate();
    stub_.SetGate([this, gate](const kiv::testing::RecordedRequest& r) {
      auto refusal = gate(r);
      if (refusal) {
        ++refused_;
        ADD_FAILURE() << "the provider refuses the request: " << refusal->chunks.front().data;
      }
      return refusal;
    });
    BindMain(c.compat ? compat_.ID : claude_.ID, "");
    const int64_t session = NewSession();
    const size_t before = stub_.Requests().size();
    size_t answers = 0;
    int64_t want_in = 0;
    double want_cost = 0;
    const Rates& rates = c.compat ? kCompatRates : kClaudeRates;
    for (const Step& step : c.steps) {
      for (const Answer& a : step.answers) {
        stub_.Enqueue(a.response);
        ++answers;
        want_in += a.billed.TokensIn();
        want_cost += rates.Of(a.billed);
      }
      auto r = svc_->Send(ctx_, session, step.say, nullptr, nullptr, nullptr);
      if (step.fails.empty()) {
        EXPECT_TRUE(r) << step.say << ": " << (r ? "" : r.error().message());
      } else {
        ASSERT_FALSE(r) << step.say;
        EXPECT_THAT(r.error().message(), HasSubstr(step.fails)) << step.say;
      }
    }
    EXPECT_EQ(refused_.load(), 0);
    EXPECT_EQ(stub_.Requests().size() - before, answers) << "every scripted answer was asked for, once";
    // Every call's own result reaches the model, and no tool exchange is dropped for reasoning of
    // a provider the session never moved to.
    const auto requests = stub_.Requests();
    for (size_t i = before; i < requests.size(); ++i) {
      const std::string& body = requests[i].body;
      EXPECT_THAT(body, ::testing::Not(HasSubstr(std::string(llm::kResultNotKept)))) << "request " << i - before;
      EXPECT_THAT(body, ::testing::Not(HasSubstr("recorded before the session moved"))) << "request " << i - before;
    }

    // Every call is billed as the provider reported it, at the model's rates.
    auto p = db::GetSessionTokenProfile(*db_, ctx_, session, std::nullopt);
    ASSERT_TRUE(p) << p.error().message();
    EXPECT_EQ(p->Calls.size(), answers);
    int64_t in = 0;
    for (const auto& call : p->Calls) in += call.TokensIn;
    EXPECT_EQ(in, want_in);
    EXPECT_NEAR(p->CostAmount, want_cost, 1e-12);
    auto tree = db::SessionTreeCost(*db_, ctx_, session);
    ASSERT_TRUE(tree) << tree.error().message();
    EXPECT_NEAR(tree->CostAmount, want_cost, 1e-12) << "the cost ceiling reads the same sum";

    // The ids the store keeps are ones both providers take.
    for (const auto& m : Messages(session)) {
      if (!m.ToolCallID.empty()) {
        EXPECT_TRUE(toolcall::PortableID(m.ToolCallID)) << m.ToolCallID;
      }
      if (m.ToolCalls.empty()) continue;
      for (const auto& call : Json::parse(m.ToolCalls)) {
        EXPECT_TRUE(toolcall::PortableID(call["id"].get<std::string>())) << call["id"];
      }
    }
  }

  HttpStub stub_;
  db::Model claude_, compat_;
  std::atomic<int> refused_{0};
  std::function<std::chrono::nanoseconds(int)> saved_delay_;
};

constexpr Billed kSmall{100, 20, 0, 0, 10};

// An Anthropic answer stopped at an "error" event, having reported its usage.
StubResponse ClaudeBroken(const Billed& b) {
  Json usage = {{"input_tokens", b.in}, {"cache_read_input_tokens", b.read}, {"cache_creation_input_tokens", 0},
                {"output_tokens", b.out}};
  return StubResponse::Raw({{MessageStart(usage)},
                            {Event(BlockStart(0, {{"type", "text"}, {"text", ""}}))},
                            {Event({{"type", "error"},
                                    {"error", {{"type", "overloaded_error"}, {"message", "Overloaded"}}}})}});
}

TEST_F(StrictProviderTest, AnthropicAnswerShapes) {
  const std::string cut = "kiv-agent model max-tokens anth/claude-x <tokens>";
  const std::vector<Case> cases = {
      {"a tool-call id used again in a later turn",
       false,
       {{"first", {{Claude({ToolUse(0, "toolu_1", "{}")}, "tool_use", kSmall), kSmall},
                   {Claude({Text(0, "one")}, "end_turn", kSmall), kSmall}}},
        {"second", {{Claude({ToolUse(0, "toolu_1", "{}")}, "tool_use", kSmall), kSmall},
                    {Claude({Text(0, "two")}, "end_turn", kSmall), kSmall}}},
        {"third", {{Claude({Text(0, "three")}, "end_turn", kSmall), kSmall}}}}},
      {"a thinking block that came without a signature",
       false,
       {{"think", {{Claude({Thinking(0, "weighing", ""), Text(1, "answer")}, "end_turn", kSmall), kSmall}}},
        {"again", {{Claude({Thinking(0, "in a tool loop", ""), ToolUse(1, "toolu_2", "{}")}, "tool_use", kSmall), kSmall},
                   {Claude({Text(0, "done")}, "end_turn", kSmall), kSmall}}},
        {"and on", {{Claude({Text(0, "fine")}, "end_turn", kSmall), kSmall}}}}},
      {"arguments that are no JSON object",
       false,
       {{"go", {{Claude({ToolUse(0, "toolu_3", "[1,2]")}, "tool_use", kSmall), kSmall},
                {Claude({ToolUse(0, "toolu_4", R"({"path": )")}, "tool_use", kSmall), kSmall},
                {Claude({Text(0, "ok")}, "end_turn", kSmall), kSmall}}},
        {"on", {{Claude({Text(0, "fine")}, "end_turn", kSmall), kSmall}}}}},
      {"cache writes kept five minutes and an hour, each at its rate",
       false,
       {{"cache it", {{Claude({Text(0, "cached")}, "end_turn", {100, 0, 1000, 2000, 50}),
                       {100, 0, 1000, 2000, 50}}}},
        {"read it", {{Claude({Text(0, "read")}, "end_turn", {80, 3000, 400, 0, 20}), {80, 3000, 400, 0, 20}}}}}},
      {"the output cap reached inside a tool call",
       false,
       {{"write", {{Claude({ToolUse(0, "toolu_5", R"({"text": "unfini)")}, "max_tokens", kSmall), kSmall}}, cut},
        {"shorter", {{Claude({Text(0, "ok")}, "end_turn", kSmall), kSmall}}}}},
      {"blank and whitespace-only text",
       false,
       {{"hello", {{Claude({Text(0, "hi")}, "end_turn", kSmall), kSmall}}},
        {"   ", {{Claude({Text(0, "still here")}, "end_turn", kSmall), kSmall}}},
        {"look", {{Claude({Text(0, "\n\n"), ToolUse(1, "toolu_b1", "{}")}, "tool_use", kSmall), kSmall},
                  {Claude({Text(0, "  \n")}, "end_turn", kSmall), kSmall}}},
        {"on", {{Claude({Text(0, "fine")}, "end_turn", kSmall), kSmall}}}}},
      {"ids repeated within one answer",
       false,
       {{"two", {{Claude({ToolUse(0, "toolu_d", "{}"), ToolUse(1, "toolu_d", R"({"path":"b"})")}, "tool_use", kSmall),
                  kSmall},
                 {Claude({Text(0, "both read")}, "end_turn", kSmall), kSmall}}},
        {"on", {{Claude({Text(0, "fine")}, "end_turn", kSmall), kSmall}}}}},
      {"an id outside the pattern",
       false,
       {{"go", {{Claude({ToolUse(0, "toolu.x:0", "{}")}, "tool_use", kSmall), kSmall},
                {Claude({Text(0, "ok")}, "end_turn", kSmall), kSmall}}},
        {"on", {{Claude({Text(0, "fine")}, "end_turn", kSmall), kSmall}}}}},
      {"unsigned thinking with a tool call",
       false,
       {{"read", {{Claude({Thinking(0, "which file", ""), ToolUse(1, "toolu_u", "{}")}, "tool_use", kSmall), kSmall},
                  {Claude({Text(0, "read it")}, "end_turn", kSmall), kSmall}}},
        {"on", {{Claude({Thinking(0, "more", ""), Text(1, "fine")}, "end_turn", kSmall), kSmall}}}}},
      {"an error event after the usage",
       false,
       {{"go", {{ClaudeBroken({1000, 0, 0, 0, 10}), {1000, 0, 0, 0, 10}},
                {Claude({Text(0, "ok")}, "end_turn", kSmall), kSmall}}}}},
      {"each stop reason",
       false,
       {{"refuse", {{Claude({Text(0, "no")}, "refusal", kSmall), kSmall}}, "anthropic refused the request"},
        {"too long", {{Claude({Text(0, "part")}, "model_context_window_exceeded", kSmall), kSmall}},
         "model_context_window_exceeded"},
        {"pause", {{Claude({Text(0, "first half")}, "pause_turn", kSmall), kSmall},
                   {Claude({Text(0, "second half")}, "end_turn", kSmall), kSmall}}},
        {"on", {{Claude({Text(0, "fine")}, "end_turn", kSmall), kSmall}}}}},
  };
  for (const Case& c : cases) RunCase(c);
}

TEST_F(StrictProviderTest, OpenAICompatibleAnswerShapes) {
  const std::string cut = "kiv-agent model max-tokens compat/m1 <tokens>";
  Json no_id = CompatCall("", Json{{"path", "b"}});
  no_id.erase("id");
  const Json enveloped = {{"error", {{"message", "upstream failed"}, {"code", nullptr}}},
                          {"usage", {{"prompt_tokens", 1000}, {"completion_tokens", 10}}}};
  const Json parts = Json::array({{{"type", "text"}, {"text", "from "}}, {{"type", "text"}, {"text", "parts"}}});
  const std::vector<Case> cases = {
      {"a tool-call id used again in a later turn",
       true,
       {{"first", {{Compat({{"tool_calls", {CompatCall("call_0", "{}")}}}, "tool_calls", kSmall), kSmall},
                   {Compat({{"content", "one"}}, "stop", kSmall), kSmall}}},
        {"second", {{Compat({{"tool_calls", {CompatCall("call_0", "{}")}}}, "tool_calls", kSmall), kSmall},
                    {Compat({{"content", "two"}}, "stop", kSmall), kSmall}}},
        {"third", {{Compat({{"content", "three"}}, "stop", kSmall), kSmall}}}}},
      {"the output cap reached inside a tool call",
       true,
       {{"write",
         {{Compat({{"tool_calls", {CompatCall("call_1", R"({"text": "unfini)")}}}, "length", kSmall), kSmall}},
         cut},
        {"shorter", {{Compat({{"content", "ok"}}, "stop", kSmall), kSmall}}}}},
      {"content as a list of parts, with usage",
       true,
       {{"hi", {{Compat({{"content", parts}}, "stop", {11000, 0, 0, 0, 30}), {11000, 0, 0, 0, 30}}}},
        {"on", {{Compat({{"content", "fine"}}, "stop", kSmall), kSmall}}}}},
      {"arguments as an object",
       true,
       {{"go", {{Compat({{"tool_calls", {CompatCall("call_2", {{"path", "a.go"}})}}}, "tool_calls", kSmall), kSmall},
                {Compat({{"content", "ok"}}, "stop", kSmall), kSmall}}}}},
      {"arguments that are no JSON object",
       true,
       {{"go", {{Compat({{"tool_calls", {CompatCall("call_3", R"({"path": )"), CompatCall("call_4", "[1,2]"),
                                          CompatCall("call_5", "null"), CompatCall("call_6", R"({"a":1} more)")}}},
                        "tool_calls", kSmall),
                 kSmall},
                {Compat({{"content", "ok"}}, "stop", kSmall), kSmall}}},
        {"on", {{Compat({{"content", "fine"}}, "stop", kSmall), kSmall}}}}},
      {"blank and whitespace-only text",
       true,
       {{"hello", {{Compat({{"content", "hi"}}, "stop", kSmall), kSmall}}},
        {"   ", {{Compat({{"content", "still here"}}, "stop", kSmall), kSmall}}},
        {"look", {{Compat({{"content", "\n\n"}, {"tool_calls", {CompatCall("call_b", "{}")}}}, "tool_calls", kSmall),
                   kSmall},
                  {Compat({{"content", "  \n"}}, "stop", kSmall), kSmall}}},
        {"on", {{Compat({{"content", "fine"}}, "stop", kSmall), kSmall}}}}},
      {"ids repeated within one answer",
       true,
       {{"two", {{Compat({{"tool_calls", {CompatCall("call_0", "{}"), CompatCall("call_0", Json{{"path", "b"}})}}},
                         "tool_calls", kSmall),
                  kSmall},
                 {Compat({{"content", "both read"}}, "stop", kSmall), kSmall}}},
        {"on", {{Compat({{"content", "fine"}}, "stop", kSmall), kSmall}}}}},
      {"empty and missing ids",
       true,
       {{"two", {{Compat({{"tool_calls", {CompatCall("", "{}"), no_id}}}, "tool_calls", kSmall), kSmall},
                 {Compat({{"content", "both read"}}, "stop", kSmall), kSmall}}},
        {"again", {{Compat({{"tool_calls", {CompatCall("", "{}")}}}, "tool_calls", kSmall), kSmall},
                   {Compat({{"content", "read"}}, "stop", kSmall), kSmall}}},
        {"on", {{Compat({{"content", "fine"}}, "stop", kSmall), kSmall}}}}},
      {"an id outside the pattern",
       true,
       {{"go", {{Compat({{"tool_calls", {CompatCall("functions.glob:0", "{}")}}}, "tool_calls", kSmall), kSmall},
                {Compat({{"content", "ok"}}, "stop", kSmall), kSmall}}},
        {"on", {{Compat({{"content", "fine"}}, "stop", kSmall), kSmall}}}}},
      {"an error envelope with usage",
       true,
       {{"go", {{StubResponse::Json(enveloped.dump()), {1000, 0, 0, 0, 10}},
                {Compat({{"content", "ok"}}, "stop", kSmall), kSmall}}}}},
      {"each stop reason",
       true,
       {{"refuse", {{Compat({{"content", nullptr}, {"refusal", "I can't help with that."}}, "stop", kSmall), kSmall}},
         "refused the request: \"I can't help with that.\""},
        {"filtered", {{Compat({{"content", ""}}, "content_filter", kSmall), kSmall}}, "content filter"},
        {"on", {{Compat({{"content", "fine"}}, "stop", kSmall), kSmall}}}}},
  };
  for (const Case& c : cases) RunCase(c);
}

// A turn whose answer is cut inside a tool call stores no call and says which cap to raise.
TEST_F(StrictProviderTest, AnAnswerCutInsideAToolCallRunsNothing) {
  BindMain(compat_.ID, "");
  stub_.Enqueue(Compat({{"tool_calls", {CompatCall("call_1", R"({"text": "unfini)")}}}, "length", kSmall));
  auto r = svc_->Send(ctx_, session_, "write", nullptr, nullptr, nullptr);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().message(), HasSubstr("model max-tokens"));
  EXPECT_EQ(stub_.Requests().size(), 1u) << "a cut answer is not asked for again";
  for (const auto& m : Messages(session_)) EXPECT_TRUE(m.ToolCalls.empty()) << "no cut call is stored or run";
}

// The rolling summary: an answer cut at the summariser's output cap is asked for again with twice
// the room; one cut again is not stored as the digest, and the summary keeps its boundary.
TEST_F(StrictProviderTest, ASummaryCutAtItsCapIsNotStored) {
  ASSERT_TRUE(db::AddModelAlias(*db_, ctx_, "cheap", claude_.ID, ""));
  ASSERT_TRUE(db_->Exec(ctx_, fmt::format("UPDATE models SET max_output_tokens = 300 WHERE id = {}", claude_.ID)));
  stub_.SetGate(kiv::testing::StrictAnthropicGate());
  for (const char* role : {"user", "assistant", "user", "assistant"}) {
    db::NewMessage m;
    m.SessionID = session_;
    m.Role = role;
    m.Content = std::string(role) + " said something worth keeping";
    ASSERT_TRUE(db::AddMessage(*db_, ctx_, m));
  }
  const auto msgs = Messages(session_);
  const int64_t cutoff = msgs.back().ID;

  // Cut, then whole with more room.
  stub_.Enqueue(Claude({Text(0, "DIGEST: the user asked and the assi")}, "max_tokens", kSmall));
  stub_.Enqueue(Claude({Text(0, "DIGEST: the user asked; the assistant answered.")}, "end_turn", kSmall));
  ASSERT_TRUE(summarizeCutoff(*svc_, ctx_, session_, cutoff));
  auto rec = db::GetSessionSummary(*db_, ctx_, session_);
  ASSERT_TRUE(rec) << rec.error().message();
  EXPECT_EQ(rec->Summary, "DIGEST: the user asked; the assistant answered.");
  ASSERT_EQ(stub_.Requests().size(), 2u);
  EXPECT_EQ(Json::parse(stub_.Requests()[0].body)["max_tokens"], 300);
  EXPECT_EQ(Json::parse(stub_.Requests()[1].body)["max_tokens"], 600);

  // Cut twice: not stored, and the error names the cap to raise.
  db::NewMessage more;
  more.SessionID = session_;
  more.Role = "user";
  more.Content = "and then more";
  auto later = db::AddMessage(*db_, ctx_, more);
  ASSERT_TRUE(later);
  more.Role = "assistant";
  ASSERT_TRUE(db::AddMessage(*db_, ctx_, more));
  stub_.Enqueue(Claude({Text(0, "DIGEST: cut")}, "max_tokens", kSmall));
  stub_.Enqueue(Claude({Text(0, "DIGEST: cut again")}, "max_tokens", kSmall));
  auto st = summarizeCutoff(*svc_, ctx_, session_, later->ID + 1);
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().message(), HasSubstr("cut at its output cap"));
  EXPECT_THAT(st.error().message(), HasSubstr("kiv-agent model max-tokens anth/claude-x <tokens>"));
  rec = db::GetSessionSummary(*db_, ctx_, session_);
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->Summary, "DIGEST: the user asked; the assistant answered.") << "the cut digest is not kept";
  EXPECT_EQ(rec->Boundary, cutoff) << "the next pass folds the turns again";

  // Every summariser call was billed.
  auto p = db::GetSessionTokenProfile(*db_, ctx_, session_, std::nullopt);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->Calls.size(), 4u);
}

// A stop while the answer streams: the text the user saw is kept as the answer, marked as cut, and
// the call is billed for the input the provider counted and the output that streamed; the next
// turn sends that answer back in a form the provider takes.
TEST_F(StrictProviderTest, AStopWhileTheAnswerStreamsKeepsItsTextAndBillsIt) {
  BindMain(claude_.ID, "");
  stub_.SetGate(kiv::testing::StrictAnthropicGate());
  const std::vector<std::string> words = {"alpha ", "beta ", "gamma "};
  std::vector<StubChunk> pieces;
  pieces.push_back({MessageStart({{"input_tokens", 100},
                                  {"cache_read_input_tokens", 20},
                                  {"cache_creation_input_tokens", 0},
                                  {"output_tokens", 1}})});
  pieces.push_back({Event(BlockStart(0, {{"type", "text"}, {"text", ""}}))});
  for (const auto& w : words) pieces.push_back({Event(Delta(0, {{"type", "text_delta"}, {"text", w}}))});
  // The rest of the answer is far off: only the stop ends the call.
  pieces.push_back({Event(Delta(0, {{"type", "text_delta"}, {"text", "never"}})), milliseconds(120000)});
  stub_.Enqueue(StubResponse::Raw(std::move(pieces)));

  auto [ctx, cancel] = Context::WithCancel(ctx_);
  std::string seen;
  size_t deltas = 0;
  std::vector<kiv::agent::Event> events;
  auto r = svc_->Send(
      ctx, session_, "go", nullptr,
      [&, &cancel = cancel](std::string_view t) {
        seen += t;
        if (++deltas == words.size()) cancel();
      },
      [&](const kiv::agent::Event& e) { events.push_back(e); });
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), Canceled)) << r.error().message();
  EXPECT_EQ(seen, "alpha beta gamma ");
  EXPECT_THAT(Phases(events), ::testing::ElementsAre("working", "stopped"));

  const auto msgs = Messages(session_);
  ASSERT_EQ(msgs.size(), 2u);
  EXPECT_EQ(msgs[1].Role, "assistant");
  EXPECT_TRUE(msgs[1].Content.starts_with(seen)) << msgs[1].Content;
  EXPECT_THAT(msgs[1].Content, HasSubstr("[stopped: the turn was stopped while this answer was being written]"));
  EXPECT_TRUE(msgs[1].ToolCalls.empty());

  // Billed once, on the kept answer: the input counted at the start and the output that streamed.
  const Billed billed{100, 20, 0, 0, llm::TokensOfBytes(seen.size())};
  auto p = db::GetSessionTokenProfile(*db_, ctx_, session_, std::nullopt);
  ASSERT_TRUE(p) << p.error().message();
  ASSERT_EQ(p->Calls.size(), 1u);
  EXPECT_EQ(p->Calls[0].TokensIn, billed.TokensIn());
  EXPECT_EQ(p->Calls[0].TokensOut, billed.out);
  EXPECT_NEAR(p->CostAmount, kClaudeRates.Of(billed), 1e-12);
  auto tree = db::SessionTreeCost(*db_, ctx_, session_);
  ASSERT_TRUE(tree) << tree.error().message();
  EXPECT_NEAR(tree->CostAmount, kClaudeRates.Of(billed), 1e-12);
  bool usage_told = false;
  for (const auto& e : events) usage_told = usage_told || (e.Kind == EventKind::kUsage && e.Usage->TokensOut == billed.out);
  EXPECT_TRUE(usage_told) << "the peers' tally hears of the call";

  // The next turn replays the cut answer; the provider takes it.
  stub_.Enqueue(Claude({Text(0, "on we go")}, "end_turn", kSmall));
  auto next = svc_->Send(ctx_, session_, "go on", nullptr, nullptr, nullptr);
  ASSERT_TRUE(next) << next.error().message();
  EXPECT_EQ(next->Content, "on we go");
  EXPECT_THAT(stub_.Requests().back().body, HasSubstr("alpha beta gamma"));
}

// A call whose arguments alone are over the budget: the note that stops the turn tells the truth
// about the trim. The round that carries them is out of the window once the turn stops, so the
// note says the history was trimmed, and a retry runs on what is left rather than stopping again.
TEST_F(StrictProviderTest, TheBudgetNoteAfterAHugeArgumentSaysWhatATrimDoes) {
  BindMain(claude_.ID, "");
  stub_.SetGate(kiv::testing::StrictAnthropicGate());
  const int64_t tools = estimateRequestTokens({}, toolDefs(toolsForSession(*svc_, ctx_, session_, {}).tools));
  ASSERT_TRUE(db_->Exec(ctx_, fmt::format("UPDATE projects SET context_budget = {} WHERE name = 'app'", 20000 + tools)));
  // Streamed as the provider streams it, in small pieces.
  const std::string huge = Json{{"path", std::string(5 << 20, 'a')}}.dump();
  std::vector<Json> call{BlockStart(0, {{"type", "tool_use"}, {"id", "toolu_1"}, {"name", "open_file"},
                                        {"input", Json::object()}})};
  for (size_t at = 0; at < huge.size(); at += 64 << 10) {
    call.push_back(Delta(0, {{"type", "input_json_delta"}, {"partial_json", huge.substr(at, 64 << 10)}}));
  }
  call.push_back(BlockStop(0));
  stub_.Enqueue(Claude({call}, "tool_use", kSmall));
  auto r = svc_->Send(ctx_, session_, "write it all", nullptr, nullptr, nullptr);
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_EQ(r->StopKind, "context-budget") << r->Content;
  EXPECT_THAT(r->Content, ::testing::Not(HasSubstr("nothing in the transcript can be trimmed")));
  EXPECT_THAT(r->Content, HasSubstr("oldest history has been trimmed"));
  EXPECT_EQ(stub_.Requests().size(), 1u);

  // The retry the note offers runs, and what it sends is within the budget.
  stub_.Enqueue(Claude({Text(0, "smaller then")}, "end_turn", kSmall));
  auto again = svc_->SendTurn(ctx_, session_, nullptr, nullptr, nullptr, nullptr, false);
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(again->StopKind, "");
  EXPECT_EQ(again->Content, "smaller then");
  ASSERT_EQ(stub_.Requests().size(), 2u);
  EXPECT_LT(stub_.Requests().back().body.size(), size_t{1} << 20) << "the huge round stays out of the window";
}

// Attempts a turn tried again are told apart from a turn's failure in the profile, and the answer
// after them took the time since the last of them, not the whole wait.
TEST_F(StrictProviderTest, RetriedAttemptsAreToldApartAndTheAnswerTookItsOwnTime) {
  BindMain(compat_.ID, "");
  providerRetryDelay = [](int) { return std::chrono::nanoseconds(milliseconds(50)); };
  const Json enveloped = {{"error", {{"message", "upstream failed"}}},
                          {"usage", {{"prompt_tokens", 1000}, {"completion_tokens", 10}}}};
  stub_.Enqueue(StubResponse::Json(enveloped.dump()));
  stub_.Enqueue(Compat({{"content", "ok"}}, "stop", kSmall));
  auto r = svc_->Send(ctx_, session_, "go", nullptr, nullptr, nullptr);
  ASSERT_TRUE(r) << r.error().message();
  auto p = db::GetSessionTokenProfile(*db_, ctx_, session_, std::nullopt);
  ASSERT_TRUE(p) << p.error().message();
  ASSERT_EQ(p->Calls.size(), 2u);
  EXPECT_EQ(p->Calls[0].Purpose, "retried turn call");
  EXPECT_EQ(p->Calls[0].TokensIn, 1000);
  EXPECT_EQ(p->Calls[1].Purpose, "");
  ASSERT_TRUE(p->Calls[1].DurationMS);
  EXPECT_EQ(*p->Calls[1].DurationMS, p->Calls[1].CreatedAt - p->Calls[0].CreatedAt);
}

// A turn stopped while an answer that comes whole is awaited is billed for the request it sent.
TEST_F(StrictProviderTest, AStopWhileAWholeAnswerIsAwaitedBillsTheRequest) {
  BindMain(compat_.ID, "");
  const auto saved = wholeAnswerNoticeAfter;
  wholeAnswerNoticeAfter = milliseconds(1);
  // No answer comes: only the stop ends the call.
  stub_.Enqueue(StubResponse::Silent());
  auto [ctx, cancel] = Context::WithCancel(ctx_);
  auto r = svc_->Send(ctx, session_, "go", nullptr, nullptr, [&, &cancel = cancel](const kiv::agent::Event& e) {
    if (e.Kind == EventKind::kWait) cancel();
  });
  wholeAnswerNoticeAfter = saved;
  ASSERT_FALSE(r);
  auto p = db::GetSessionTokenProfile(*db_, ctx_, session_, std::nullopt);
  ASSERT_TRUE(p) << p.error().message();
  ASSERT_EQ(p->Calls.size(), 1u);
  EXPECT_EQ(p->Calls[0].Purpose, "stopped turn call");
  EXPECT_GT(p->Calls[0].TokensIn, 0);
  EXPECT_GT(p->CostAmount, 0);
}

// The request estimate counts the tool definitions a request carries whole.
TEST(RequestEstimate, CountsTheToolDefinitions) {
  std::vector<llm::Message> msgs = {llm::Message{.role = "user", .content = std::string(4000, 'x')}};
  std::vector<llm::Tool> tools = {llm::Tool{"big", std::string(40000, 'd'), R"({"type":"object"})"}};
  const int64_t bare = estimateRequestTokens(msgs);
  const int64_t with = estimateRequestTokens(msgs, tools);
  EXPECT_GE(with - bare, 10000);
  EXPECT_LE(with - bare, 10100);
}

// A first call whose tool definitions are most of the request: the estimate counts them, so the
// provider's measured count and the estimate agree across turns, and a usable window the
// transcript alone fits but the request does not is kept from the first call of the next turn on.
TEST_F(StrictProviderTest, TheEstimateAnchorsOnTheMeasuredCountAcrossTurns) {
  BindMain(claude_.ID, "");
  ASSERT_TRUE(db_->Exec(ctx_, fmt::format("UPDATE models SET usable_context = 1000000 WHERE id = {}", claude_.ID)));
  stub_.SetGate(kiv::testing::StrictAnthropicGate());
  stub_.Enqueue(Claude({Text(0, "hello")}, "end_turn", {13281, 0, 0, 0, 5}));
  ASSERT_TRUE(svc_->Send(ctx_, session_, "hi", nullptr, nullptr, nullptr));
  auto a = svc_->requestAnchor(session_);
  ASSERT_TRUE(a) << "the measured count is kept for the next turn";
  EXPECT_EQ(a->measured, 13281);
  // The estimate of that request counted the tools offered: the request's own body, in tokens,
  // is within a small factor of it.
  const auto body = stub_.Requests().back().body;
  const auto tools = Json::parse(body)["tools"].dump().size();
  EXPECT_GE(a->estimated * 4, static_cast<int64_t>(tools)) << "the tool definitions are in the estimate";
}

}  // namespace
}  // namespace kiv::agent::testing::strict
