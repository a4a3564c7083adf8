// Seeded transcripts for the elision tests: rounds of one tool call each (an assistant message
// listing the call, its log row, and the "tool" message answering it), narration, and the model
// rows that set the cache price ratio and the pressure.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "db/config/costs.h"
#include "db/config/models.h"
#include "db/config/providers.h"
#include "db/store_fixture.h"
#include "db/transcript/elision.h"
#include "db/transcript/toolcalls.h"

namespace kiv::db::testing {

// One round as seeded.
struct SeededRound {
  Message assistant;
  ToolCall row;
  Message answer;
};

struct RoundSpec {
  std::string tool = "bash";
  std::string output;          // the tool message's content (and the row's output)
  std::string status = "done";  // "done" or "failed"
  std::string narration;        // the assistant message's content
  std::string arguments = "{}";
  std::optional<int64_t> model_id;
  int64_t tokens_in = 0;
  std::string signature;  // the assistant message's reasoning signature
};

class ElisionTest : public SessionStoreTest {
 protected:
  // The JSON text of a list with one call.
  static std::string CallList(const std::string& id, const std::string& tool, const std::string& arguments) {
    nlohmann::ordered_json call = {{"id", id},
                                   {"type", "function"},
                                   {"function", {{"name", tool}, {"arguments", arguments}}}};
    return nlohmann::ordered_json::array({call}).dump();
  }

  SeededRound AddRound(int64_t session, const RoundSpec& spec) {
    SeededRound out;
    const std::string call_id = "c" + std::to_string(++calls_);
    NewMessage a;
    a.SessionID = session;
    a.Role = "assistant";
    a.Content = spec.narration;
    a.ToolCalls = CallList(call_id, spec.tool, spec.arguments);
    a.ModelID = spec.model_id;
    a.TokensIn = spec.tokens_in;
    a.ReasoningSignature = spec.signature;
    auto am = AddMessage(*db_, ctx_, a);
    EXPECT_TRUE(am) << am.error().message();
    if (!am) return out;
    out.assistant = *am;
    auto row = CreateToolCall(*db_, ctx_, session, am->ID, call_id, spec.tool, spec.arguments, {});
    EXPECT_TRUE(row) << row.error().message();
    if (!row) return out;
    EXPECT_TRUE(SetToolOutput(*db_, ctx_, row->ID, spec.output));
    if (spec.status == "done") {
      EXPECT_TRUE(FinishToolCall(*db_, ctx_, row->ID, 0));
    } else {
      EXPECT_TRUE(FailToolCall(*db_, ctx_, row->ID, "it broke"));
    }
    auto read = ToolCallByID(*db_, ctx_, row->ID);
    EXPECT_TRUE(read);
    out.row = read ? *read : *row;
    out.answer = MustAddMessage(session, "tool", spec.output, call_id);
    return out;
  }

  // n rounds whose answers are `bytes` bytes each.
  std::vector<SeededRound> AddRounds(int64_t session, int n, size_t bytes, std::optional<int64_t> model = {}) {
    std::vector<SeededRound> out;
    for (int i = 0; i < n; ++i) {
      out.push_back(AddRound(session, {.output = std::string(bytes, static_cast<char>('a' + i % 26)),
                                       .model_id = model}));
    }
    return out;
  }

  // A model of provider "p" with a cost row whose ratio is (input - cache_read) / cache_read.
  int64_t ModelWithCost(const std::string& name, double input, double cache_read, double cache_write,
                        int usable_context = 0) {
    if (provider_ == 0) {
      auto p = AddProvider(*db_, ctx_, "p", "http://127.0.0.1:8080/v1", "", "");
      EXPECT_TRUE(p) << p.error().message();
      provider_ = p ? p->ID : 0;
    }
    auto m = AddModel(*db_, ctx_, provider_, name, "");
    EXPECT_TRUE(m) << m.error().message();
    if (!m) return 0;
    auto c = SetModelCost(*db_, ctx_, provider_, name, input, cache_read, cache_write, 1, "$");
    EXPECT_TRUE(c) << c.error().message();
    if (usable_context > 0) {
      EXPECT_TRUE(SetModelUsableContext(*db_, ctx_, provider_, name, usable_context));
    }
    return m->ID;
  }

  void BindModel(int64_t session, int64_t model) {
    Exec("UPDATE sessions SET model_id = " + std::to_string(model) + " WHERE id = " + std::to_string(session));
  }

  int64_t Decisions(int64_t session) {
    return Count("SELECT COUNT(*) FROM elide_decisions WHERE session_id = " + std::to_string(session));
  }

  std::string ContentOf(int64_t id) {
    return Text("SELECT content FROM messages WHERE id = " + std::to_string(id));
  }

  ElideDecision MustElide(int64_t session) {
    auto d = ElideIfNeeded(*db_, ctx_, session);
    EXPECT_TRUE(d) << d.error().message();
    return d ? *d : ElideDecision{};
  }

  int64_t provider_ = 0;
  int calls_ = 0;
};

}  // namespace kiv::db::testing
