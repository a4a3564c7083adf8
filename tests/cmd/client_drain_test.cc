// A stop signal while a line client's turn is in flight: the real server binary and the real
// client binary on 127.0.0.1. The turn is held open by a question the client asks at its prompt,
// so the signal lands mid-turn without any timing guess.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <regex>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/context.h"
#include "db/core/db.h"
#include "testing/child_process.h"
#include "testing/temp_dir.h"

namespace kiv::cmd {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

class ClientDrain : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const auto& d : {serverHome(), home(), work()}) ASSERT_EQ(::mkdir(d.c_str(), 0700), 0) << d;
    std::ofstream(dir_.Join("empty")).flush();
  }
  void TearDown() override {
    if (typed_ >= 0) ::close(typed_);
  }

  std::string serverHome() const { return dir_.Join("server-home"); }
  std::string home() const { return dir_.Join("home"); }
  std::string work() const { return dir_.Join("work"); }
  std::string storePath() const { return serverHome() + "/.kiv-agent/agent.db"; }

  // A one-shot command of the client's home, run to its end.
  kiv::testing::Finished run(const std::vector<std::string>& args, const std::string& input = "") {
    auto r = kiv::testing::RunToEnd(KIV_AGENT_PATH, args, home(), dir_.path(), input);
    r.err = kiv::testing::WithoutLogLines(r.err);
    return r;
  }
  void type(const std::string& text) {
    ASSERT_EQ(::write(typed_, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  }

  kiv::testing::TempDir dir_;
  int typed_ = -1;  // the write end of the client's input
};

TEST_F(ClientDrain, SIGTERMLetsTheTurnInFlightFinishAndRefusesNewOnes) {
  kiv::testing::Child server(KIV_AGENT_PATH,
                             {"server", "-host", "example.test:7373", "-alias", "home", "-listen", "127.0.0.1:0"},
                             serverHome(), dir_.Join("empty"), dir_.Join("server.out"));
  auto addr = server.WaitMatch(std::regex("msg=listening addr=(\\S+) "));
  ASSERT_TRUE(addr) << server.Err();
  auto token = server.WaitMatch(std::regex("\ntoken: ([0-9a-f]{64})\n"));
  auto fingerprint = server.WaitMatch(std::regex("\nfingerprint: ([0-9a-f]{64})\n"));
  ASSERT_TRUE(token && fingerprint) << server.Err();
  auto login = run({"login"}, "kiv-agent login\nalias: home\nhost: " + *addr + "\ntoken: " + *token +
                                  "\nfingerprint: " + *fingerprint + "\n");
  ASSERT_EQ(login.status, 0) << login.err;
  for (std::vector<std::string> args : std::vector<std::vector<std::string>>{
           {"provider", "add", "mock", "http://127.0.0.1:9", "--kind", "mock"},
           {"model", "add", "mock/echo"},
           {"model", "alias", "set", "main", "mock/echo"}}) {
    auto r = run(args);
    ASSERT_EQ(r.status, 0) << ::testing::PrintToString(args) << "\n" << r.err;
  }

  // The client's output joins its standard error, where the test can wait for it.
  const std::string fifo = dir_.Join("typed");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  kiv::testing::Child client(
      "/bin/sh", {"-c", "cd \"$1\" && shift && exec \"$@\" 1>&2", "sh", work(), KIV_AGENT_PATH, "client", "-text"},
      home(), fifo, dir_.Join("client.out"));
  typed_ = ::open(fifo.c_str(), O_WRONLY);
  ASSERT_GE(typed_, 0);
  type("TOOL:question:{\"prompt\":\"keep going?\",\"options\":[\"yes\",\"no\"]}\n");
  ASSERT_TRUE(client.WaitFor("? keep going?\n  1) yes\n  2) no\n")) << client.Err();

  server.Signal(SIGTERM);
  ASSERT_TRUE(server.WaitFor("level=INFO msg=\"shutting down (draining)\"\n")) << server.Err();
  // A new turn is refused while the one in flight still runs.
  auto refused = run({"chat", "1", "are you there?"});
  EXPECT_EQ(refused.status, 1) << refused.err;
  EXPECT_THAT(refused.err, HasSubstr("server is draining; retry after it restarts"));
  EXPECT_FALSE(server.Wait(std::chrono::milliseconds(0)).has_value()) << "the server left before the turn ended";

  // The answer ends the tool call; the drain starts no model call after it, so the turn ends with
  // the drain's stop note; then the server finishes its drain and exits cleanly.
  type("1\n");
  ASSERT_TRUE(client.WaitFor("→ tool question done (exit 0)\n")) << client.Err();
  ASSERT_TRUE(client.WaitFor("the server shut down (drain) before the turn ended")) << client.Err();
  EXPECT_EQ(client.Err().find("[mock] tool result (ok): yes"), std::string::npos) << client.Err();
  auto status = server.Wait();
  ASSERT_TRUE(status) << server.Err();
  EXPECT_EQ(*status, 0) << server.Err();
  EXPECT_THAT(server.Err(), Not(HasSubstr("server exited")));
  EXPECT_THAT(server.Err(), Not(HasSubstr("msg=drain ")));

  type("/exit\n");
  ::close(typed_);
  typed_ = -1;
  EXPECT_EQ(client.Wait(), 0) << client.Err();
  EXPECT_THAT(client.Err(), Not(HasSubstr("the turn failed")));

  // The whole turn is in the store: the question's answer, and the drain's stop note where a
  // reply would have come.
  auto db = db::DB::OpenReadOnly(storePath());
  ASSERT_TRUE(db) << db.error().message();
  auto row = (*db)->QueryRow(Context::Background(),
                             "SELECT role, content FROM messages WHERE session_id = 1 ORDER BY id DESC LIMIT 1");
  std::string role, content;
  ASSERT_TRUE(row.Scan({&role, &content}));
  EXPECT_EQ(role, "error");
  EXPECT_EQ(content,
            "stopped: the server shut down (drain) before the turn ended; /retry resumes it once the server is back");
  auto calls = (*db)->QueryRow(Context::Background(),
                               "SELECT status FROM tool_calls WHERE session_id = 1 AND tool = 'question'");
  std::string call_status;
  ASSERT_TRUE(calls.Scan({&call_status}));
  EXPECT_EQ(call_status, "done");
  (void)(*db)->Close();
}

}  // namespace
}  // namespace kiv::cmd
