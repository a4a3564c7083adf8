// Chat turns on a store whose disk fills up while they run: a real store file on a small tmpfs
// that the model's call fills, a real TLS WebSocket server on 127.0.0.1 and a real client.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "agent/service.h"
#include "db/core/db.h"
#include "db/projects/projects.h"
#include "db/transcript/messages.h"
#include "rpc/supervision/drivers.h"
#include "rpc/transport/protocol.h"
#include "rpc/turns/chat_client.h"
#include "rpc_fixture.h"
#include "testing/served_store.h"
#include "testing/small_disk.h"
#include "testing/temp_dir.h"

namespace kiv::rpc {
namespace {

// A model that answers each call with a fixed text; the call it is told to fill the disk in does
// so first, as another program filling the disk while the model thinks would.
class FillingModel : public agent::Provider {
 public:
  explicit FillingModel(kiv::testing::SmallDisk& disk) : disk_(disk) {}
  std::atomic<bool> fill_next{false};

  agent::ChatOutcome Chat(const Context&, const llm::ChatRequest&, const agent::TextCallback& on_text,
                          const agent::WireCallback&) override {
    if (fill_next.exchange(false)) disk_.Fill();
    llm::Result r;
    r.content = "an answer";
    r.finish_reason = "stop";
    r.tokens_in = 10;
    r.tokens_out = 2;
    if (on_text) on_text(r.content);
    agent::ChatOutcome out;
    out.result = std::move(r);
    return out;
  }

 private:
  kiv::testing::SmallDisk& disk_;
};

class FullStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!disk_.mounted()) GTEST_SKIP() << "no tmpfs can be mounted here";
    model_ = std::make_shared<FillingModel>(disk_);
    auto store = kiv::testing::OpenModelStore(tmp_.Join("disk/agent.db"), model_);
    ASSERT_TRUE(store.db);
    db_ = std::move(store.db);
    svc_ = std::move(store.svc);
    db::Project p;
    p.Name = "app";
    p.Host = "caller";
    ASSERT_TRUE(db::AddProject(*db_, ctx_, p));
    sink_ = std::make_shared<MemorySink>();
    server_ = ServeOnLoopback(db_.get(), svc_.get(), sink_, &url_);
    ASSERT_TRUE(server_);
  }
  void TearDown() override {
    if (client_) client_->Close();
    if (server_) server_->Shutdown();
    server_.reset();
    svc_.reset();
    db_.reset();
  }

  int64_t NewSession() { return kiv::testing::NewSessionIn(*db_, "app", tmp_.path()); }
  Client& Dial() {
    client_ = kiv::testing::DialOrThrow(Within(5s), url_, kToken, Ident().fp);
    return *client_;
  }
  // The transcript as role: content, without the rows a turn keeps for itself.
  std::vector<std::string> Transcript(int64_t sid) {
    auto m = db::ListMessages(*db_, ctx_, sid);
    EXPECT_TRUE(m) << m.error().message();
    std::vector<std::string> out;
    if (!m) return out;
    for (const auto& row : *m) {
      if (row.Role == "standing" || row.Role == "system") continue;
      out.push_back(row.Role + ": " + row.Content);
    }
    return out;
  }

  kiv::testing::TempDir tmp_;
  kiv::testing::SmallDisk disk_{tmp_.Join("disk"), "16m"};
  Context ctx_ = Context::Background();
  std::unique_ptr<db::DB> db_;
  std::shared_ptr<FillingModel> model_;
  std::unique_ptr<agent::Service> svc_;
  std::shared_ptr<MemorySink> sink_;
  std::unique_ptr<Server> server_;
  std::string url_;
  std::unique_ptr<Client> client_;
};

// A turn the full disk ends after its message was stored: the store takes neither its answer nor
// its failure. The client is told so; the session takes no new message meanwhile (nothing of it
// is stored); once there is room the failure is stored where it belongs, and the next message
// follows it.
TEST_F(FullStoreTest, ATurnTheFullDiskEndsLeavesNoMessageUnansweredAndUntold) {
  const int64_t sid = NewSession();
  // Every write from here on takes new room: nothing the store wrote before is free to reuse.
  ASSERT_TRUE(db_->Exec(ctx_, "PRAGMA wal_checkpoint(TRUNCATE)"));
  Client& c = Dial();
  model_->fill_next = true;
  auto r = ChatSend(c, Within(60s), sid, "hello", nullptr, nullptr);
  ASSERT_FALSE(r);
  const RPCError* e = As<RPCError>(r.error());
  ASSERT_NE(e, nullptr) << r.error().message();
  EXPECT_FALSE(e->persisted);
  EXPECT_NE(e->message.find("database or disk is full"), std::string::npos) << e->message;
  EXPECT_NE(e->message.find("the store refused this failure's record too"), std::string::npos) << e->message;
  const std::string failure = e->message.substr(0, e->message.find(" (the store refused"));
  EXPECT_EQ(Transcript(sid), (std::vector<std::string>{"user: hello"}));

  // While the store still refuses the record, a new message is refused whole.
  auto refused = ChatSend(c, Within(60s), sid, "are you there", nullptr, nullptr);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message().find("this message was not kept"), std::string::npos)
      << refused.error().message();
  EXPECT_EQ(Transcript(sid), (std::vector<std::string>{"user: hello"}));

  // Room again: the session's driver stores the failure.
  disk_.Free();
  server_->drivers().wake(sid);
  ASSERT_TRUE(Eventually([&] { return Transcript(sid).size() == 2; }, 60s)) << sink_->Text();
  EXPECT_EQ(Transcript(sid), (std::vector<std::string>{"user: hello", "error: " + failure}));
  auto again = ChatSend(c, Within(60s), sid, "again", nullptr, nullptr);
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(Transcript(sid),
            (std::vector<std::string>{"user: hello", "error: " + failure, "user: again", "assistant: an answer"}));
}

// The same failure stored by the next message instead, when that comes first.
TEST_F(FullStoreTest, TheNextMessageStoresAKeptFailureBeforeItself) {
  const int64_t sid = NewSession();
  ASSERT_TRUE(db_->Exec(ctx_, "PRAGMA wal_checkpoint(TRUNCATE)"));
  Client& c = Dial();
  model_->fill_next = true;
  auto r = ChatSend(c, Within(60s), sid, "hello", nullptr, nullptr);
  ASSERT_FALSE(r);
  const std::string message = r.error().message();
  disk_.Free();
  auto again = ChatSend(c, Within(60s), sid, "again", nullptr, nullptr);
  ASSERT_TRUE(again) << again.error().message();
  auto t = Transcript(sid);
  ASSERT_EQ(t.size(), 4u) << ::testing::PrintToString(t);
  EXPECT_EQ(t[0], "user: hello");
  EXPECT_TRUE(t[1].starts_with("error: ") && t[1].find("database or disk is full") != std::string::npos) << t[1];
  EXPECT_EQ(t[2], "user: again");
  EXPECT_EQ(t[3], "assistant: an answer");
}

// A resend resumes the turn whose failure was kept, as it resumes one whose failure was stored:
// the kept record goes, and the message is answered.
TEST_F(FullStoreTest, AResendResumesATurnWhoseFailureWasKept) {
  const int64_t sid = NewSession();
  ASSERT_TRUE(db_->Exec(ctx_, "PRAGMA wal_checkpoint(TRUNCATE)"));
  Client& c = Dial();
  model_->fill_next = true;
  ASSERT_FALSE(ChatSend(c, Within(60s), sid, "hello", nullptr, nullptr));
  disk_.Free();
  auto resumed = ChatResend(c, Within(60s), sid, nullptr, nullptr);
  ASSERT_TRUE(resumed) << resumed.error().message();
  EXPECT_EQ(Transcript(sid), (std::vector<std::string>{"user: hello", "assistant: an answer"}));
  // Nothing of the failure is stored later.
  server_->drivers().wake(sid);
  auto again = ChatSend(c, Within(60s), sid, "again", nullptr, nullptr);
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(Transcript(sid), (std::vector<std::string>{"user: hello", "assistant: an answer", "user: again",
                                                       "assistant: an answer"}));
}

}  // namespace
}  // namespace kiv::rpc
