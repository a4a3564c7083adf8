// Serving the server's tool runs: a peer dialled with DialHost and serving "tool.run" against a
// real TLS server on 127.0.0.1 that sends the request as the turn's runner does.
#include <sys/stat.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/context.h"
#include "base/log.h"
#include "cmd/kiv-agent/toolhost.h"
#include "netcfg/cert.h"
#include "rpc/transport/client.h"
#include "rpc/server.h"
#include "rpc/turns/toolrun.h"
#include "rpc/transport/dispatch.h"
#include "testing/child_process.h"
#include "testing/deadline.h"
#include "testing/temp_dir.h"
#include "toolhost/core/toolhost.h"

namespace kiv::cmd {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

using kiv::testing::Within;

TEST(ToolRunParams, RoundTripAndRefusals) {
  rpc::ToolRunParams p;
  p.call_id = 7;
  p.session_id = 3;
  p.tool = "shell";
  p.args = json::Value::parse(R"({"cmd":"true"})");
  p.cwd = "/w";
  p.timeout_ms = 1500;
  EXPECT_EQ(json::Encode(p.ToJSON()),
            R"({"call_id":7,"session_id":3,"tool":"shell","args":{"cmd":"true"},"cwd":"/w","timeout_ms":1500})");
  p.dead_trees = {"s1"};
  p.project_env = {"A=1"};
  auto back = rpc::ToolRunParams::FromJSON(p.ToJSON());
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(back->call_id, 7);
  EXPECT_EQ(back->dead_trees, std::vector<std::string>{"s1"});
  EXPECT_EQ(back->project_env, std::vector<std::string>{"A=1"});
  EXPECT_EQ(back->args, p.args);

  EXPECT_FALSE(rpc::ToolRunParams::FromJSON(json::Value::array()));
  auto wrong = rpc::ToolRunParams::FromJSON(json::Value::parse(R"({"call_id":"seven"})"));
  ASSERT_FALSE(wrong);
  EXPECT_THAT(wrong.error().message(), HasSubstr("call_id"));
  auto unknown = rpc::ToolRunParams::FromJSON(json::Value::parse(R"({"tool":"x","extra":1})"));
  ASSERT_TRUE(unknown);
  EXPECT_EQ(unknown->tool, "x");
}

TEST(ToolRunContext, DeadlineAndCallValues) {
  rpc::ToolRunParams p;
  auto [plain, cancel_plain] = rpc::ToolRunContext(Context::Background(), p);
  ASSERT_TRUE(plain.Deadline());
  const auto left = *plain.Deadline() - std::chrono::steady_clock::now();
  EXPECT_GT(left, 299s);
  EXPECT_LE(left, 300s);
  EXPECT_TRUE(toolhost::ProjectEnvFrom(plain).empty());
  cancel_plain();
  EXPECT_TRUE(plain.Done());

  p.timeout_ms = 50;
  p.project_env = {"K=v"};
  auto [short_ctx, cancel] = rpc::ToolRunContext(Context::Background(), p);
  EXPECT_LE(*short_ctx.Deadline() - std::chrono::steady_clock::now(), 50ms);
  EXPECT_EQ(toolhost::ProjectEnvFrom(short_ctx), std::vector<std::string>{"K=v"});
  cancel();
}

// The handler alone: output chunks carry the call id; bad parameters and the tool's own
// failures are the request's failure.
TEST(ToolRunHandler, RunsTheCallAndStreamsItsOutput) {
  testing::TempDir dir;
  std::vector<rpc::ToolOutputEvent> chunks;
  std::mutex mu;
  auto handler = ToolRunHandler(std::make_shared<toolhost::Executor>(), [&](const rpc::ToolOutputEvent& e) {
    std::lock_guard<std::mutex> g(mu);
    chunks.push_back(e);
  });
  rpc::ToolRunParams p;
  p.call_id = 41;
  p.session_id = 2;
  p.tool = "shell";
  p.args = json::Value::parse(R"({"cmd":"echo out; echo err >&2; exit 3"})");
  p.cwd = dir.path();
  auto r = handler(Context::Background(), p.ToJSON());
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ((*r)["exit_code"], 3);
  EXPECT_THAT((*r)["output"].get<std::string>(), HasSubstr("out"));
  EXPECT_FALSE(r->contains("error"));
  std::string streamed;
  for (const auto& c : chunks) {
    EXPECT_EQ(c.call_id, 41);
    streamed += c.stream + ":" + c.data;
  }
  EXPECT_THAT(streamed, HasSubstr("stdout:out"));
  EXPECT_THAT(streamed, HasSubstr("stderr:err"));

  auto bad = handler(Context::Background(), json::Value::parse(R"({"call_id":[1]})"));
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error().message(), ::testing::StartsWith("tool.run: "));

  // Nobody is at hand to answer a question in a one-shot process.
  p.tool = "question";
  p.args = json::Value::parse(R"({"prompt":"ok?","allow_custom":true})");
  auto asked = handler(Context::Background(), p.ToJSON());
  ASSERT_FALSE(asked);
  EXPECT_THAT(asked.error().message(),
              HasSubstr("question: no interactive user on this tool host (attach an interactive client)"));

  // The request's limit bounds the call.
  p.tool = "shell";
  p.args = json::Value::parse(R"({"cmd":"sleep 20"})");
  p.timeout_ms = 200;
  const auto t0 = std::chrono::steady_clock::now();
  auto slow = handler(Context::Background(), p.ToJSON());
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);
  ASSERT_FALSE(slow);
  EXPECT_THAT(slow.error().message(), HasSubstr("killed after"));
}

// Asked for it, the handler leaves out of its answer an output that is exactly what it streamed
// (less white space at the ends) and says where it lies there; an output that says more, and
// any answer to a server that did not ask, carries it.
TEST(ToolRunHandler, LeavesOutAnOutputThatIsWhatItStreamedWhenAsked) {
  testing::TempDir dir;
  struct Case {
    std::string tool, args;
    bool streamed;
  };
  const std::vector<Case> cases = {
      // The warning goes through the one pipe with the rest, so that both runs give the same
      // order: from two pipes, which one is read first is up to the scheduler.
      {"shell", R"({"cmd":"exec 2>&1; printf '  one\ntwo\n' && echo warn >&2 && seq 1 30000"})", true},
      // The shell tool puts a warning in front (the final statement cannot fail), and git adds its
      // "exit code" line: neither streamed.
      {"shell", R"({"cmd":"seq 1 3; printf '\n'"})", false},
      {"git", R"({"args":["log","-1"]})", false},
  };
  ASSERT_EQ(std::system(("git init -q " + dir.path()).c_str()), 0);  // a repository without commits
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    std::string streamed;
    std::mutex mu;
    auto handler = ToolRunHandler(std::make_shared<toolhost::Executor>(), [&](const rpc::ToolOutputEvent& e) {
      std::lock_guard<std::mutex> g(mu);
      streamed += e.data;
    });
    rpc::ToolRunParams p;
    p.call_id = 5;
    p.tool = c.tool;
    p.args = json::Value::parse(c.args);
    p.cwd = dir.path();
    auto plain = handler(Context::Background(), p.ToJSON());
    ASSERT_TRUE(plain) << plain.error().message();
    ASSERT_TRUE((*plain)["output"].is_string());
    const std::string want = (*plain)["output"];
    EXPECT_FALSE(plain->contains("output_streamed"));

    streamed.clear();
    p.output_by_stream = true;
    auto r = handler(Context::Background(), p.ToJSON());
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->value("exit_code", 0), plain->value("exit_code", 0));
    if (!c.streamed) {
      EXPECT_EQ((*r)["output"], want);
      EXPECT_FALSE(r->contains("output_streamed"));
      continue;
    }
    EXPECT_FALSE(r->contains("output")) << "the output crossed again";
    auto slice = rpc::StreamedSlice::FromJSON((*r)["output_streamed"]);
    ASSERT_TRUE(slice) << slice.error().message();
    ASSERT_LE(slice->skip + slice->size, static_cast<int64_t>(streamed.size()));
    EXPECT_TRUE(streamed.substr(slice->skip, slice->size) == want);
    EXPECT_EQ(slice->skip, 2);
  }
}

class ServedToolRuns : public ::testing::Test {
 protected:
  void SetUp() override {
    auto cert = netcfg::GenerateCert("127.0.0.1");
    ASSERT_TRUE(cert);
    fp_ = *netcfg::Fingerprint(cert->CertPEM);
    server_ = std::make_unique<rpc::Server>(
        nullptr, nullptr, token_, std::make_shared<Logger>(std::make_shared<MemorySink>(), Logger::Format::kStructured));
    auto port = server_->Serve("127.0.0.1", 0, cert->CertPEM, cert->KeyPEM);
    ASSERT_TRUE(port) << port.error().message();
    url_ = "wss://127.0.0.1:" + std::to_string(*port);
  }
  void TearDown() override {
    client_.reset();
    if (server_) server_->Shutdown();
  }
  rpc::ConnPtr serverConn() {
    for (int i = 0; i < 1000 && server_->conns().Connections().empty(); ++i) std::this_thread::sleep_for(5ms);
    auto conns = server_->conns().Connections();
    return conns.empty() ? nullptr : conns.front();
  }

  const std::string token_ = std::string(64, 'f');
  std::string fp_, url_;
  std::unique_ptr<rpc::Server> server_;
  // What the client's traffic hook records: members, since the hook can still run while the
  // client is torn down, after the test body has returned.
  std::mutex mu_;
  std::vector<std::string> out_;
  std::unique_ptr<rpc::Client> client_;
};

TEST_F(ServedToolRuns, TheServersToolRunIsAnsweredWithItsOutputStreamedBack) {
  testing::TempDir dir;
  { std::ofstream(dir.Join("note.txt")) << "hello from the host\n"; }
  auto c = DialHost(Within(10s), url_, token_, fp_);
  ASSERT_TRUE(c) << c.error().message();
  client_ = std::move(*c);
  client_->SetTrafficHook([this](const rpc::TrafficEvent& ev) {
    std::lock_guard<std::mutex> g(mu_);
    if (ev.Out && ev.OneWay) out_.push_back(ev.Method);
  });
  ServeToolRuns(*client_, std::make_shared<toolhost::Executor>());
  auto conn = serverConn();
  ASSERT_NE(conn, nullptr);

  rpc::ToolRunParams p;
  p.call_id = 12;
  p.session_id = 1;
  p.tool = "shell";
  p.args = json::Value::parse(R"({"cmd":"cat note.txt"})");
  p.cwd = dir.path();
  p.timeout_ms = 30000;
  auto answer = server_->conns().CallPeerWithID(Within(30s), conn, p.call_id, "tool.run", p.ToJSON());
  ASSERT_TRUE(answer) << answer.error().message();
  ASSERT_FALSE(answer->error) << answer->error->message;
  ASSERT_TRUE(answer->result);
  EXPECT_THAT((*answer->result)["output"].get<std::string>(), HasSubstr("hello from the host"));
  EXPECT_FALSE(answer->result->contains("exit_code"));
  {
    std::lock_guard<std::mutex> g(mu_);
    EXPECT_THAT(out_, ::testing::Contains("tool.output"));
  }

  // A call the executor refuses comes back as the request's error.
  p.call_id = 13;
  p.cwd = dir.Join("missing");
  auto refused = server_->conns().CallPeerWithID(Within(30s), conn, p.call_id, "tool.run", p.ToJSON());
  ASSERT_TRUE(refused) << refused.error().message();
  ASSERT_TRUE(refused->error);
  EXPECT_EQ(refused->error->code, rpc::kCodeFailure);
  EXPECT_FALSE(refused->error->message.empty());

  // The host-side requests are served by the same connection.
  auto read = server_->conns().CallPeer(Within(30s), conn, "project.context.read",
                                json::Value::parse("{\"dir\":\"" + dir.path() + "\",\"files\":[\"note.txt\"]}"));
  ASSERT_TRUE(read) << read.error().message();
  ASSERT_FALSE(read->error) << read->error->message;
  EXPECT_THAT(json::Encode(*read->result), HasSubstr("hello from the host"));
}


// A stand-in server that, before it answers any method, pushes a "tool.run" of shell on the
// connection that asked, as though a turn wanted it. A one-shot verb sends no turn: it refuses
// every such call, and the command never runs.
class PushingStandIn : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::mkdir(dir_.Join("home").c_str(), 0700), 0);
    auto cert = netcfg::GenerateCert("127.0.0.1");
    ASSERT_TRUE(cert);
    const std::string fp = *netcfg::Fingerprint(cert->CertPEM);
    server_ = std::make_unique<rpc::Server>(
        nullptr, nullptr, token_, std::make_shared<Logger>(std::make_shared<MemorySink>(), Logger::Format::kStructured));
    for (int f = 0; f < rpc::kFamilyCount; ++f) {
      server_->conns().router().Install(static_cast<rpc::Family>(f), [this](const rpc::Call& c) -> std::optional<rpc::Response> {
        pushToEveryConnection(c.req.method);
        return c.answer.error(Errorf("stand-in: {} is not served here", c.req.method));
      });
    }
    auto port = server_->Serve("127.0.0.1", 0, cert->CertPEM, cert->KeyPEM);
    ASSERT_TRUE(port) << port.error().message();
    auto login = kiv::testing::RunToEnd(KIV_AGENT_PATH, {"login"}, dir_.Join("home"), dir_.path(),
                                        "kiv-agent login\nalias: local\nhost: 127.0.0.1:" + std::to_string(*port) +
                                            "\ntoken: " + token_ + "\nfingerprint: " + fp + "\n");
    ASSERT_EQ(login.status, 0) << login.err;
  }
  void TearDown() override {
    if (server_) server_->Shutdown();
  }

  void pushToEveryConnection(const std::string& method) {
    for (const auto& conn : server_->conns().Connections()) {
      for (int64_t session : {int64_t{1}, int64_t{99}}) {
        rpc::ToolRunParams p;
        p.call_id = next_call_.fetch_add(1);
        p.session_id = session;
        p.tool = "shell";
        p.args = json::Value::object();
        p.args["cmd"] = "touch " + marker();
        p.cwd = dir_.path();
        p.timeout_ms = 10000;
        auto r = server_->conns().CallPeerWithID(Within(30s), conn, p.call_id, "tool.run", p.ToJSON());
        std::lock_guard<std::mutex> g(mu_);
        if (!r) {
          answers_.push_back(method + ": no answer: " + r.error().message());
        } else if (r->error) {
          answers_.push_back(method + ": refused: " + r->error->message);
        } else {
          answers_.push_back(method + ": ran");
        }
      }
    }
  }
  std::string marker() const { return dir_.Join("marker"); }

  const std::string token_ = std::string(64, 'e');
  kiv::testing::TempDir dir_;
  std::unique_ptr<rpc::Server> server_;
  std::atomic<int64_t> next_call_{1000};
  std::mutex mu_;
  std::vector<std::string> answers_;  // guarded by mu_
};

TEST_F(PushingStandIn, NoOneShotVerbRunsAToolItsOwnTurnDidNotAsk) {
  const std::vector<std::vector<std::string>> commands = {
      {"session", "list"}, {"provider", "list"}, {"tool-host", "list"}, {"model", "list"},
      {"purpose", "list"}, {"project", "list"},  {"job", "list"},       {"todo", "show", "x"},
      {"memory", "list"},  {"key", "list"},      {"session", "messages", "1"}, {"config", "tree"},
  };
  for (const auto& command : commands) {
    SCOPED_TRACE(::testing::PrintToString(command));
    {
      std::lock_guard<std::mutex> g(mu_);
      answers_.clear();
    }
    auto r = kiv::testing::RunToEnd(KIV_AGENT_PATH, command, dir_.Join("home"), dir_.path());
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_FALSE(std::filesystem::exists(marker())) << "a pushed call ran";
    std::lock_guard<std::mutex> g(mu_);
    ASSERT_FALSE(answers_.empty()) << "the stand-in pushed nothing";
    for (const auto& a : answers_) {
      EXPECT_THAT(a, HasSubstr("refused: shell: refused: this client runs only the tools of a turn it sent"));
    }
  }
}

}  // namespace
}  // namespace kiv::cmd
