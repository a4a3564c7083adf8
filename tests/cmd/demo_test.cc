// scripts/demo, the README's run command, against the built binary (its install and build step
// skipped): the whole tour in a scratch home, and the server stopped on a way out that fails.
#include <signal.h>
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <regex>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/child_process.h"
#include "testing/temp_dir.h"

namespace kiv::cmd {
namespace {

using ::testing::HasSubstr;

const std::string kDemo = std::string(KIV_SOURCE_DIR) + "/scripts/demo";

std::vector<std::string> entries(const std::string& dir) {
  std::vector<std::string> names;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (dirent* e = ::readdir(d)) {
      std::string n = e->d_name;
      if (n != "." && n != "..") names.push_back(n);
    }
    ::closedir(d);
  }
  return names;
}

// The server is stopped: its pid is gone and nothing answers on its port.
bool stopped(pid_t pid, int port) {
  if (::kill(pid, 0) == 0 || errno != ESRCH) return false;
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool refused = ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 && errno == ECONNREFUSED;
  ::close(fd);
  return refused;
}

class Demo : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const auto& d : {home(), tmp()}) ASSERT_EQ(::mkdir(d.c_str(), 0700), 0) << d;
    std::ofstream(dir_.Join("empty")).flush();
  }
  std::string home() const { return dir_.Join("home"); }
  std::string tmp() const { return dir_.Join("tmp"); }

  // Runs the demo to its end; its standard output is read back into out.
  std::optional<int> demo(const std::string& bin, std::string& out, std::string& err, pid_t& server_pid, int& port) {
    const std::string out_path = dir_.Join("demo.out");
    std::optional<int> status;
    {
      kiv::testing::Child c(kDemo, {"--no-build", "--bin", bin}, home(), dir_.Join("empty"), out_path,
                            {{"TMPDIR", tmp()}, {"KIV_SERVER", "elsewhere"}});
      status = c.Wait(std::chrono::seconds(100));
      // A demo that hangs is asked to stop, so that its own trap stops its server.
      if (!status) {
        c.Signal(SIGTERM);
        (void)c.Wait(std::chrono::seconds(60));
      }
      err = c.Err();
    }
    std::ifstream f(out_path);
    std::stringstream s;
    s << f.rdbuf();
    out = s.str();
    std::smatch m;
    static const std::regex pid_line("server pid ([0-9]+) listening on 127\\.0\\.0\\.1:([0-9]+)\n");
    const bool found = std::regex_search(out, m, pid_line);
    server_pid = found ? std::stoi(m[1].str()) : 0;
    port = found ? std::stoi(m[2].str()) : 0;
    // Whatever the demo did, its server does not outlive the test.
    if (server_pid > 0 && ::kill(server_pid, 0) == 0) {
      ADD_FAILURE() << "the demo left its server (pid " << server_pid << ") running";
      ::kill(server_pid, SIGKILL);
    }
    return status;
  }

  kiv::testing::TempDir dir_;
};

TEST_F(Demo, ChatsAndReadsAFileThroughAServerItStopsItself) {
  std::string out, err;
  pid_t server = 0;
  int port = 0;
  auto status = demo(KIV_AGENT_PATH, out, err, server, port);
  ASSERT_TRUE(status) << "still running\n" << out << err;
  ASSERT_EQ(*status, 0) << out << err;
  ASSERT_GT(server, 0) << out;
  EXPECT_THAT(out, HasSubstr("alias main -> mock/echo\n"));
  EXPECT_THAT(out, HasSubstr("assistant: [mock] hello from the kiv-agent demo \n"));
  EXPECT_THAT(out, HasSubstr("\n→ tool: read_file\n"));
  // The mock's answer quotes what the tool read.
  EXPECT_THAT(out, HasSubstr("→ tool read_file done (exit 0)\n[mock] tool result (ok): kiv-agent demo: this line "
                             "was read from disk by the read_file tool\n"));
  EXPECT_THAT(out, HasSubstr("server drained and exited 0\n"));
  EXPECT_TRUE(stopped(server, port));
  // The caller's home is never written, and the scratch home is gone.
  EXPECT_THAT(entries(home()), ::testing::IsEmpty());
  EXPECT_THAT(entries(tmp()), ::testing::IsEmpty());
}

TEST_F(Demo, AFailedStepStillStopsTheServerAndRemovesTheScratch) {
  // An executable that serves but whose client fails: the demo stops midway.
  const std::string wrapper = dir_.Join("kiv-agent");
  std::ofstream(wrapper) << "#!/bin/sh\ncase \" $* \" in *\" client \"*) echo 'client refused' >&2; exit 7 ;; esac\n"
                            "exec '" KIV_AGENT_PATH "' \"$@\"\n";
  ASSERT_EQ(::chmod(wrapper.c_str(), 0700), 0);
  std::string out, err;
  pid_t server = 0;
  int port = 0;
  auto status = demo(wrapper, out, err, server, port);
  ASSERT_TRUE(status) << "still running\n" << out << err;
  EXPECT_EQ(*status, 7) << out << err;
  ASSERT_GT(server, 0) << out << err;
  EXPECT_THAT(err, HasSubstr("client refused\n"));
  EXPECT_THAT(err, HasSubstr("demo: server (pid " + std::to_string(server) + ") stopped\n"));
  EXPECT_TRUE(stopped(server, port));
  EXPECT_THAT(entries(tmp()), ::testing::IsEmpty());

  const std::string out_path = dir_.Join("usage.out");
  kiv::testing::Child bad(kDemo, {"--no-build", "--frob"}, home(), dir_.Join("empty"), out_path);
  EXPECT_EQ(bad.Wait(), 2);
  EXPECT_THAT(bad.Err(), HasSubstr("demo: unknown argument --frob"));
}

}  // namespace
}  // namespace kiv::cmd
