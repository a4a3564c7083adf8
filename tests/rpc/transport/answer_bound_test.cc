// Model answers and stored texts larger than a frame: a provider's huge answer fails its turn
// with nothing kept, and texts already stored over the frame size reach peers cut, over a real
// TLS server on 127.0.0.1, without a connection dropping.
#include <gtest/gtest.h>

#include "agent/service.h"
#include "db/config/aliases.h"
#include "db/config/models.h"
#include "db/config/providers.h"
#include "db/core/db.h"
#include "db/projects/projects.h"
#include "db/transcript/apilog.h"
#include "db/transcript/messages.h"
#include "db/transcript/session_workspace.h"
#include "db/transcript/sessions.h"
#include "llm/mock.h"
#include "llm/openai.h"
#include "llm/text.h"
#include "rpc/transport/frame_fit.h"
#include "rpc/turns/chat_client.h"
#include "rpc_fixture.h"
#include "testing/http_stub.h"
#include "testing/temp_dir.h"
#include "toolhost/workspace/clientprotocol.h"

namespace kiv::rpc {
namespace {

using std::chrono::milliseconds;

class AnswerBoundTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto d = db::DB::Open(tmp_.Join("agent.db"));
    ASSERT_TRUE(d) << d.error().message();
    db_ = std::move(*d);
    agent::ProviderTable table;
    for (const char* kind : {"openai", "mock"}) {
      auto prov = db::AddProvider(*db_, ctx_, kind, stub_.url(), "", kind);
      ASSERT_TRUE(prov) << prov.error().message();
      auto model = db::AddModel(*db_, ctx_, prov->ID, "m1", "");
      ASSERT_TRUE(model) << model.error().message();
      models_[kind] = model->ID;
    }
    auto openai = std::make_shared<llm::OpenAI>();
    openai->base_url = stub_.url();
    table["openai"] = openai;
    auto mock = std::make_shared<llm::Mock>();
    mock->prefix = "[mock] ";
    table["mock"] = mock;
    svc_ = agent::NewService(*db_, std::move(table));
    sink_ = std::make_shared<MemorySink>();
    server_ = ServeOnLoopback(db_.get(), svc_.get(), sink_, &url_);
    ASSERT_TRUE(server_);
    db::Project p;
    p.Name = "app";
    p.Host = "caller";
    p.ContextBudget = int64_t{1} << 30;  // room for a history of tens of MiB
    ASSERT_TRUE(db::AddProject(*db_, ctx_, p));
    auto c = Client::Dial(Within(5s), url_, kToken, Ident().fp);
    ASSERT_TRUE(c) << c.error().message();
    toolhost::RegisterWorkspaceHandlers(**c);
    client_ = std::move(*c);
  }
  void TearDown() override {
    if (HasFailure() && sink_) {
      for (const auto& l : sink_->Lines()) {
        if (l.find("migration") == std::string::npos) std::fprintf(stderr, "server: %.300s\n", l.c_str());
      }
    }
    if (client_) client_->Close();
    if (server_) server_->Shutdown();
  }
  int64_t NewSession(const char* kind) {
    EXPECT_TRUE(db::AddModelAlias(*db_, ctx_, "main", models_[kind], ""));
    auto p = db::ProjectByName(*db_, ctx_, "app");
    EXPECT_TRUE(p) << p.error().message();
    auto s = db::CreateSession(*db_, ctx_, "t", p->ID, "");
    EXPECT_TRUE(s) << s.error().message();
    EXPECT_TRUE(db::SetSessionWorkspace(*db_, ctx_, s->ID, tmp_.path()));
    EXPECT_TRUE(client_->Call(Within(5s), "session.attach", json::Value{{"session_id", s->ID}}));
    return s->ID;
  }
  Result<json::Value> Messages(int64_t sid) {
    json::Value out;
    // The bound guards against a hang only: the listing carries many MiB, slow on a sanitized build.
    if (auto st = client_->Call(Within(300s), "session.messages", json::Value{{"session_id", sid}}, &out); !st) {
      return Fail(st.error());
    }
    return out;
  }

  kiv::testing::TempDir tmp_;
  kiv::testing::HttpStub stub_;
  Context ctx_ = Context::Background();
  std::unique_ptr<db::DB> db_;
  std::map<std::string, int64_t> models_;
  std::unique_ptr<agent::Service> svc_;
  std::shared_ptr<MemorySink> sink_;
  std::unique_ptr<Server> server_;
  std::string url_;
  std::unique_ptr<Client> client_;
};

// A provider streams 100 MiB of text: the turn fails with the refusal, nothing of the answer is
// stored (not in the transcript, not in the API log), and the session stays readable.
TEST_F(AnswerBoundTest, AHugeAnswerFailsItsTurnAndKeepsTheSessionReadable) {
  const int64_t sid = NewSession("openai");
  const std::string piece(64 << 10, 'a');
  kiv::testing::StubResponse stream;
  stream.framing = kiv::testing::StubResponse::Framing::kChunked;
  stream.chunks.push_back(
      {"data: {\"choices\":[{\"delta\":{\"content\":\"" + piece + "\"}}]}\n\n", milliseconds(0), 1600});
  stream.chunks.push_back({"data: [DONE]\n\n"});
  stub_.Enqueue(std::move(stream));

  size_t streamed = 0;
  auto r = rpc::ChatSend(
      *client_, Within(120s), sid, "write a lot", [&](const std::string& d) { streamed += d.size(); }, nullptr);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "rpc -32000: llm: the model's answer is 24.1 MiB, over the 24 MiB a turn keeps");
  EXPECT_LE(streamed, llm::kMaxAnswerBytes);
  EXPECT_EQ(stub_.Requests().size(), 1u) << "a refusal is not retried";

  auto got = Messages(sid);
  ASSERT_TRUE(got) << got.error().message();
  const json::Value& msgs = (*got)["messages"];
  ASSERT_EQ(msgs.size(), 2u);
  EXPECT_EQ(msgs[0]["role"], "user");
  EXPECT_EQ(msgs[1]["role"], "error");
  EXPECT_EQ(msgs[1]["content"], "llm: the model's answer is 24.1 MiB, over the 24 MiB a turn keeps");

  auto log = db::APILog(*db_, ctx_, sid);
  ASSERT_TRUE(log) << log.error().message();
  size_t logged = 0;
  for (const auto& e : *log) {
    if (e.Direction == "response") {
      EXPECT_EQ(e.Payload, "error: the model's answer is 24.1 MiB, over the 24 MiB a turn keeps");
    }
    logged += e.Payload.size();
  }
  EXPECT_LT(logged, size_t{1} << 20);
}

// Texts stored before the bound existed can be larger than a frame once escaped: a listing and
// the API log still arrive, their longest texts cut with a marker, the store unchanged. The share
// of a frame an answer may take is lowered to 4 MiB so that the texts stay small enough to encode
// and decode quickly on a slow (sanitized) build; the cut is the same at any share.
TEST_F(AnswerBoundTest, StoredTextsOverAFrameAreSentCut) {
  constexpr size_t kShare = size_t{4} << 20;
  server_->conns().SetMaxResultBytesForTest(kShare);
  const int64_t sid = NewSession("mock");
  // 2 MiB of '<' is 12 MiB once escaped; the short message beside it goes out whole.
  const std::string huge(size_t{2} << 20, '<');
  ASSERT_TRUE(db::AddMessage(*db_, ctx_, {.SessionID = sid, .Role = "user", .Content = "hi"}));
  auto big = db::AddMessage(*db_, ctx_, {.SessionID = sid, .Role = "assistant", .Content = huge});
  ASSERT_TRUE(big) << big.error().message();
  ASSERT_TRUE(db::AppendAPILogPinned(*db_, ctx_, sid, "response", huge));

  auto got = Messages(sid);
  ASSERT_TRUE(got) << got.error().message();
  const json::Value& msgs = (*got)["messages"];
  ASSERT_EQ(msgs.size(), 2u);
  EXPECT_EQ(msgs[0]["content"], "hi");
  const std::string cut = msgs[1]["content"];
  const size_t marker = cut.rfind("\n[cut here: ");
  ASSERT_NE(marker, std::string::npos);
  EXPECT_TRUE(cut.starts_with("<<<<"));
  EXPECT_TRUE(cut.ends_with("<<<<")) << "the end is kept too";
  const std::string line = "\n[cut here: " + std::to_string(huge.size() - (cut.size() - (cut.find("]\n", marker) + 2 - marker))) +
                           " bytes of the middle of this text are stored but not sent: too long for one answer]\n";
  EXPECT_EQ(cut.substr(marker, line.size()), line) << "what was left out and what was kept add up to the text";
  // Each '<' takes 6 bytes encoded: the cut keeps nearly all that the share holds, half at each end.
  const size_t kept = cut.size() - line.size();
  EXPECT_GT(kept, kShare / 6 * 9 / 10) << "the cut keeps as much as the frame holds";
  EXPECT_LT(kept, kShare / 6);
  EXPECT_NEAR(static_cast<double>(marker), static_cast<double>(kept) / 2, 8.0);

  json::Value log;
  ASSERT_TRUE(client_->Call(Within(300s), "api.log", json::Value{{"session_id", sid}}, &log));
  ASSERT_EQ(log["entries"].size(), 1u);
  EXPECT_NE(log["entries"][0]["payload"].get<std::string>().find("\n[cut here: "), std::string::npos);

  // The connection stayed up, and the store still holds the whole text.
  json::Value again;
  ASSERT_TRUE(client_->Call(Within(300s), "session.get", json::Value{{"session_id", sid}}, &again));
  auto stored = db::ListMessages(*db_, ctx_, sid);
  ASSERT_TRUE(stored);
  EXPECT_EQ((*stored)[1].Content.size(), huge.size());
}

// An answer under the bound that escapes to more than an answer's share of a frame (the mock
// echoing one long word of '>', stored as the user's message), with that share lowered to 4 MiB:
// the chat answer and the streamed token reach the caller cut, the store keeps it whole.
TEST_F(AnswerBoundTest, AChatAnswerOverAFrameOnceEscapedArrivesCut) {
  server_->conns().SetMaxResultBytesForTest(size_t{4} << 20);
  const int64_t sid = NewSession("mock");
  const std::string word(size_t{1} << 20, '>');  // 6 MiB once escaped
  ASSERT_TRUE(db::AddMessage(*db_, ctx_, {.SessionID = sid, .Role = "user", .Content = word}));
  size_t streamed = 0;
  auto r = rpc::ChatResend(*client_, Within(120s), sid, [&](const std::string& d) { streamed += d.size(); }, nullptr);
  ASSERT_TRUE(r) << r.error().message();
  const std::string content = (*r)["content"];
  EXPECT_NE(content.find("\n[cut here: "), std::string::npos);
  EXPECT_GT(streamed, size_t{1} << 19);
  EXPECT_LT(content.size(), size_t{4} << 20);
  auto stored = db::ListMessages(*db_, ctx_, sid);
  ASSERT_TRUE(stored);
  EXPECT_TRUE(stored->back().Content == "[mock] " + word) << "the store keeps the whole answer";
}

// The cut: nothing changes when the answer fits; otherwise the longest texts are cut to one
// length in their middle (the beginning and the end stay), a character is never split, and the
// encoded answer fits the budget.
TEST(FitResult, CutsTheLongestTextsToOneLength) {
  json::Value v{{"a", std::string(1000, 'x')}, {"b", "BEGIN" + std::string(3000, 'y') + "3 tests FAILED"}, {"c", "short"}};
  json::Value same = v;
  ASSERT_TRUE(FitResult(v, {&v["a"], &v["b"], &v["c"]}, 10000));
  EXPECT_EQ(v, same);

  ASSERT_TRUE(FitResult(v, {&v["a"], &v["b"], &v["c"]}, 2000));
  EXPECT_LE(json::Encode(v).size(), 2000u);
  EXPECT_EQ(v["c"], "short");
  EXPECT_NE(v["a"].get<std::string>().find("[cut here: "), std::string::npos);
  const std::string b = v["b"];
  EXPECT_NE(b.find("[cut here: "), std::string::npos);
  EXPECT_TRUE(b.starts_with("BEGINyyy")) << b;
  EXPECT_TRUE(b.ends_with("yyy3 tests FAILED")) << b;
  // What was dropped and what was kept add up to the text.
  const size_t said = std::stoul(b.substr(b.find("[cut here: ") + 11));
  EXPECT_EQ(b.size() - (b.find("]\n") + 2 - b.find("\n[cut here: ")) + said, 5 + 3000 + 14u);

  // Three-byte characters and escapes: the cut lands on a character boundary.
  std::string mixed;
  for (int i = 0; i < 2000; ++i) mixed += i % 2 ? "\xE2\x82\xAC" : "<";
  json::Value m{{"t", mixed}};
  EXPECT_EQ(EncodedTextBytes(mixed), 1000u * 3 + 1000u * 6);
  ASSERT_TRUE(FitResult(m, {&m["t"]}, 1500));
  const std::string t = m["t"];
  EXPECT_LE(json::Encode(m).size(), 1500u);
  EXPECT_TRUE(llm::IsValidText(t)) << "no character was split";

  // Entries that cannot be cut small enough: refused, not sent over the frame.
  json::Value many = json::Value::array();
  for (int i = 0; i < 100; ++i) many.push_back(i);
  EXPECT_FALSE(FitResult(many, {}, 50));
}

}  // namespace
}  // namespace kiv::rpc
