// What a confined command cannot reach outside its own domain, on a kernel that scopes signals
// and abstract unix sockets: the tool host, a process outside every domain (a job's keeper, the
// server) and another session's command are beyond its signals, and an abstract socket the host
// listens on is beyond its connect; its own processes stay within reach, and the host serves the
// next call.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>
#include <fstream>
#include <string>

#include <fmt/format.h>

#include "base/json.h"
#include "base/landlock.h"
#include "base/process.h"
#include "git_fixture.h"
#include "toolhost/confine/domain.h"
#include "toolhost/core/toolhost.h"

namespace kiv::toolhost {
namespace {

// A process the test started, killed and reaped on every path out.
struct Started {
  pid_t pid = -1;
  ~Started() {
    if (pid <= 0) return;
    ::kill(pid, SIGKILL);
    int st;
    while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
  }
};

// The state letter of /proc/<pid>/stat ('T' when stopped).
char State(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(f, line);
  size_t close = line.rfind(')');
  return close == std::string::npos || close + 2 >= line.size() ? '?' : line[close + 2];
}

class ScopesTest : public GitFixture {
 protected:
  void SetUp() override {
    GitFixture::SetUp();
    if (landlock::Abi() < 6) GTEST_SKIP() << "this kernel does not scope signals and abstract sockets";
    env_.Set("HOME", tmp_.Join("home"));
    Sh(tmp_.path(), "mkdir -p home work");
  }
  Context Call(int64_t session) {
    return WithWriteLevel(WithDeadTrees(WithSessionID(Context::Background(), session), {}), "no-commit");
  }
};

TEST_F(ScopesTest, ACommandSignalsAndConnectsOnlyWithinItsOwnDomain) {
  // Outside every domain, as a job's keeper and the server are.
  Started outside;
  auto o = process::Start({.program = "sleep", .args = {"1000"}}, {});
  ASSERT_TRUE(o.has_value()) << o.error().message();
  outside.pid = *o;
  // Another session's command, in its own domain.
  Started other;
  auto dom = CommandDomain(Call(1), {.level = "no-commit", .cwd = tmp_.Join("work")});
  ASSERT_TRUE(dom.has_value() && dom->has_value());
  auto s1 = process::Start({.program = "sleep", .args = {"1000"}, .landlock = (*dom)->fd()}, {});
  ASSERT_TRUE(s1.has_value()) << s1.error().message();
  other.pid = *s1;
  // An abstract socket the host listens on.
  const std::string name = "kiv-scopes-test-" + std::to_string(::getpid());
  int lfd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(lfd, 0);
  struct sockaddr_un sa {};
  sa.sun_family = AF_UNIX;
  std::memcpy(sa.sun_path + 1, name.data(), name.size());
  const socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  ASSERT_EQ(::bind(lfd, reinterpret_cast<sockaddr*>(&sa), len), 0);
  ASSERT_EQ(::listen(lfd, 4), 0);

  const std::string cmd = fmt::format(
      "kill -STOP {0}; echo outside=$?; kill -STOP {1}; echo other=$?; kill -0 {2}; echo host=$?; "
      "perl -MSocket -e 'socket(my $s, AF_UNIX, SOCK_STREAM, 0) or die; "
      "connect($s, pack_sockaddr_un(\"\\0{3}\")) or exit 1; exit 0'; echo abstract=$?; "
      "sleep 100 & kill $!; echo own=$?",
      outside.pid, other.pid, ::getpid(), name);
  auto r = Executor().Run(Call(6), tmp_.Join("work"), "shell", json::Encode(json::Value{{"cmd", cmd}}));
  ::close(lfd);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  for (const char* refused : {"outside=1", "other=1", "host=1", "abstract=1"}) {
    EXPECT_NE(r->Output.find(refused), std::string::npos) << refused << "\n" << r->Output;
  }
  EXPECT_NE(r->Output.find("own=0"), std::string::npos) << r->Output;
  EXPECT_NE(State(outside.pid), 'T');
  EXPECT_NE(State(other.pid), 'T');

  // The host serves the next call.
  auto next = Executor().Run(Call(6), tmp_.Join("work"), "shell", json::Encode(json::Value{{"cmd", "echo still here"}}));
  ASSERT_TRUE(next.has_value()) << next.error().message();
  EXPECT_EQ(next->Output, "still here");
}

}  // namespace
}  // namespace kiv::toolhost
