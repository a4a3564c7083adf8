// The headless tool host: its spool layout and registration pieces, and the real binary from the
// shell against a real server on loopback (registration, tools and jobs of pinned projects,
// reconnection, detaching, refusals). Every host started here, detached copies included, is
// killed by its pid before the test ends.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include <fmt/core.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent/service.h"
#include "base/clock.h"
#include "base/crypto.h"
#include "base/format.h"
#include "base/json.h"
#include "base/landlock.h"
#include "base/log.h"
#include "cmd/kiv-agent/entry.h"
#include "cmd/kiv-agent/toolhost.h"
#include "db/config/aliases.h"
#include "db/config/models.h"
#include "db/config/providers.h"
#include "db/core/db.h"
#include "db/projects/projects.h"
#include "db/transcript/digests.h"
#include "db/transcript/elision_pins.h"
#include "db/transcript/session_workspace.h"
#include "db/transcript/toolcalls.h"
#include "db/transcript/sessions.h"
#include "db/work/activities.h"
#include "db/work/jobs.h"
#include "llm/mock.h"
#include "netcfg/cert.h"
#include "rpc/transport/client.h"
#include "rpc/server.h"
#include "testing/child_process.h"
#include "testing/files.h"
#include "testing/mock_server.h"
#include "testing/temp_dir.h"

namespace kiv::cmd {
namespace {

using kiv::testing::ReadFileText;

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

constexpr int64_t kJobSpanMs = 3'600'000;  // a test job's deadline, from its start
using namespace std::chrono_literals;
using Outcome = kiv::testing::Finished;

mode_t modeOf(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

bool lexists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// Polls until pred holds or limit passes (the waits are on other processes, which tell nothing).
template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = 30s) {
  const auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (pred()) return true;
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(20ms);
  }
}

// ---- pieces ----

TEST(ToolHostPieces, SanitizedNames) {
  const std::string fifty(50, 'a');
  struct Case {
    std::string in, want;
  };
  for (const auto& c : std::vector<Case>{
           {"box-1_x", "box-1_x"},
           {"my.host", "my.host"},
           {".hidden", "_hidden"},
           {"büro", "b_ro"},
           {"a b/c", "a_b_c"},
           {"", "host"},
           {fifty, std::string(40, 'a')},
           {std::string(39, 'x') + "éé", std::string(39, 'x') + "_"},
       }) {
    EXPECT_EQ(SanitizeName(c.in), c.want) << c.in;
  }
}

TEST(ToolHostPieces, SpoolRootIsKeyedByNameAndServer) {
  const netcfg::Endpoint pinned{"wss://127.0.0.1:1/", "t", std::string(64, 'f')};
  const netcfg::Endpoint other{"wss://127.0.0.1:1/", "t", std::string(64, 'e')};
  const netcfg::Endpoint url_only{"ws://127.0.0.1:9/", "", ""};
  EXPECT_EQ(SpoolKey("box", pinned), "box-" + Sha256Hex(std::string(64, 'f')).substr(0, 8));
  EXPECT_EQ(SpoolKey("box", url_only), "box-" + Sha256Hex("ws://127.0.0.1:9/").substr(0, 8));
  EXPECT_NE(SpoolKey("box", pinned), SpoolKey("box", other));
  EXPECT_EQ(SpoolKey(std::string(50, 'n'), pinned).size(), 40u + 1 + 8);

  const std::string key = SpoolKey("box", pinned);
  EXPECT_EQ(JobsRoot("box", pinned, "/home/ann", "/var/tmp", 1000), "/home/ann/.kiv-agent/jobs/" + key);
  EXPECT_EQ(JobsRoot("box", pinned, "", "/var/tmp", 1000), "/var/tmp/kiv-agent-1000/jobs/" + key);
  EXPECT_EQ(JobsRoot("box", pinned, "", "", 1000), "/tmp/kiv-agent-1000/jobs/" + key);
}

TEST(ToolHostPieces, EveryFormOfTheDetachFlagIsTakenOut) {
  EXPECT_EQ(WithoutDetach({"-db", "x", "tool-host", "-detach", "--detach", "-detach=true", "--detach=1", "-name", "d"}),
            (std::vector<std::string>{"-db", "x", "tool-host", "-name", "d"}));
  EXPECT_EQ(WithoutDetach({"tool-host", "-detached", "list"}), (std::vector<std::string>{"tool-host", "-detached", "list"}));
}

TEST(ToolHostPieces, RegistrationLeavesOutWhatIsEmpty) {
  ToolHostRegisterParams p{.name = "box", .hostname = "m", .username = "ann", .pid = 12};
  EXPECT_EQ(json::Encode(p.ToJSON()), R"({"name":"box","hostname":"m","username":"ann","pid":12})");
  jobs::Status s;
  s.id = 3;
  s.state = "running";
  p.git_identity = "Ann <ann@example.test>";
  p.jobs = {s};
  p.version = "dev (unstamped)";
  json::Value v = p.ToJSON();
  EXPECT_EQ(v["git_identity"], "Ann <ann@example.test>");
  ASSERT_EQ(v["jobs"].size(), 1u);
  EXPECT_EQ(v["jobs"][0]["id"], 3);
  EXPECT_EQ(v["version"], "dev (unstamped)");
}

TEST(ToolHostPieces, TheDetachWaitIsTenSecondsUnlessSet) {
  EXPECT_EQ(DetachWait("").value(), std::chrono::seconds(10));
  EXPECT_EQ(DetachWait("90s").value(), std::chrono::seconds(90));
  for (const std::string bad : {"soon", "0s", "-5s"}) {
    auto w = DetachWait(bad);
    ASSERT_FALSE(w) << bad;
    EXPECT_EQ(w.error().message(), "KIV_AGENT_DETACH_WAIT=" + Quote(bad) + ": want a positive duration such as 30s");
  }
}

TEST(ToolHostPieces, IdentityNeverEmpty) {
  EXPECT_FALSE(Hostname().empty());
  EXPECT_FALSE(Username().empty());
}

// ---- the binary against a served store ----

class ToolHostShell : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const auto& d : {home(), work()}) ASSERT_EQ(::mkdir(d.c_str(), 0700), 0) << d;
    auto cert = netcfg::GenerateCert("127.0.0.1");
    ASSERT_TRUE(cert.has_value());
    cert_ = cert->CertPEM;
    key_ = cert->KeyPEM;
    auto fp = netcfg::Fingerprint(cert_);
    ASSERT_TRUE(fp.has_value());
    fp_ = *fp;
    auto db = db::DB::Open(dir_.Join("server.db"));
    ASSERT_TRUE(db) << db.error().message();
    db_ = std::move(*db);
    auto prov = db::AddProvider(*db_, ctx_, "mock", "http://127.0.0.1:9/", "", "mock");
    ASSERT_TRUE(prov) << prov.error().message();
    auto model = db::AddModel(*db_, ctx_, prov->ID, "echo", "");
    ASSERT_TRUE(model) << model.error().message();
    ASSERT_TRUE(db::AddModelAlias(*db_, ctx_, "main", model->ID, ""));
    StartServer();
    Login();
  }
  void TearDown() override {
    children_.clear();
    // Detached copies are nobody's child here: killed by the pid they printed or registered
    // with, also when the test stopped before it read one.
    if (server_) {
      for (const auto& [name, h] : Hosts()) {
        if ((name == "d1" || name.starts_with("detach-")) && h["pid"].is_number_integer()) {
          daemons_.push_back(h["pid"].get<pid_t>());
        }
      }
    }
    for (pid_t pid : daemons_) KillAndWait(pid);
    for (pid_t pgid : job_groups_) ::kill(-pgid, SIGKILL);
    if (watcher_) watcher_->Close();
    watcher_.reset();
    StopServer();
  }

  void StartServer() {
    auto bound = kiv::testing::StartMockServer(*db_, kToken, cert_, key_, svc_, server_);
    ASSERT_TRUE(bound.has_value()) << bound.error().message();
    port_ = *bound;
  }
  void StopServer() {
    if (watcher_) watcher_->Close();
    watcher_.reset();
    if (server_) server_->Shutdown();
    server_.reset();
    svc_.reset();
  }
  void Login() {
    Outcome login = kiv::testing::RunToEnd(KIV_AGENT_PATH, {"login"}, home(), dir_.path(),
                                           "kiv-agent login\nalias: local\nhost: 127.0.0.1:" + std::to_string(port_) +
                                               "\ntoken: " + kToken + "\nfingerprint: " + fp_ + "\n");
    ASSERT_EQ(login.status, 0) << login.err;
  }

  std::string home() const { return dir_.Join("home"); }
  std::string work() const { return dir_.Join("work"); }
  std::string userDB() const { return home() + "/.kiv-agent/agent.db"; }

  Outcome run(const std::vector<std::string>& args, const std::string& input = "",
              const std::map<std::string, std::string>& env = {},
              std::chrono::nanoseconds limit = std::chrono::seconds(60)) {
    Outcome r = kiv::testing::RunToEnd(KIV_AGENT_PATH, args, home(), dir_.path(), input, env, limit);
    EXPECT_NE(r.status, -1) << "killed or still running: " << ::testing::PrintToString(args);
    return r;
  }

  // A serving host in the background, its standard output in a file of its own.
  kiv::testing::Child& StartHost(const std::vector<std::string>& args,
                                 const std::map<std::string, std::string>& env = {}) {
    const std::string out = dir_.Join("host" + std::to_string(children_.size()) + ".out");
    children_.push_back(std::make_unique<kiv::testing::Child>(KIV_AGENT_PATH, args, home(), "/dev/null", out, env));
    outs_.push_back(out);
    EXPECT_TRUE(children_.back()->started());
    return *children_.back();
  }
  std::string HostOut(size_t i) { return ReadFileText(outs_.at(i)); }
  bool WaitHostOut(size_t i, const std::string& text, int times = 1) {
    return eventually([&] {
      const std::string got = HostOut(i);
      int n = 0;
      for (size_t at = got.find(text); at != std::string::npos; at = got.find(text, at + 1)) ++n;
      return n >= times;
    });
  }

  // The hosts the server lists, by name.
  std::map<std::string, json::Value> Hosts() {
    if (!watcher_) {
      auto c = rpc::Client::Dial(ctx_, "wss://127.0.0.1:" + std::to_string(port_) + "/", kToken, fp_);
      if (!c) return {};
      watcher_ = std::move(*c);
    }
    json::Value listed;
    std::map<std::string, json::Value> out;
    if (!watcher_->Call(ctx_, "toolhost.list", json::Value::object(), &listed)) return out;
    for (const auto& h : listed["hosts"]) out[h["name"].get<std::string>()] = h;
    return out;
  }

  Result<jobs::Status> StartJob(int64_t sid, const std::string& host, const std::vector<std::string>& argv,
                                int64_t* id, bool notify = false);

  // A new session of the project pinned to host ("app-<host>", made by the first call).
  int64_t PinnedSession(const std::string& host) {
    db::Project p;
    p.Name = "app-" + host;
    p.Host = host;
    auto proj = db::ProjectByName(*db_, ctx_, p.Name);
    if (!proj) proj = db::AddProject(*db_, ctx_, p);
    EXPECT_TRUE(proj) << proj.error().message();
    if (!proj) return 0;
    auto s = db::CreateSession(*db_, ctx_, "t", proj->ID, "");
    EXPECT_TRUE(s) << s.error().message();
    if (!s) return 0;
    EXPECT_TRUE(db::SetSessionWorkspace(*db_, ctx_, s->ID, work()));
    return s->ID;
  }

  // SIGKILL to a process that is not this one's child, then waits until it is gone (or only a
  // zombie waiting for its reaper).
  static void KillAndWait(pid_t pid) {
    if (pid <= 0) return;
    ::kill(pid, SIGKILL);
    eventually([pid] {
      std::string stat = ReadFileText("/proc/" + std::to_string(pid) + "/stat");
      if (stat.empty()) return true;
      auto close = stat.rfind(')');
      return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z';
    }, 10s);
  }

  const std::string kToken = std::string(64, 'h');
  const Context ctx_ = Context::Background();
  kiv::testing::TempDir dir_;
  std::string cert_, key_, fp_;
  uint16_t port_ = 0;
  std::unique_ptr<db::DB> db_;
  std::unique_ptr<agent::Service> svc_;
  std::unique_ptr<rpc::Server> server_;
  std::unique_ptr<rpc::Client> watcher_;
  std::vector<std::unique_ptr<kiv::testing::Child>> children_;
  std::vector<std::string> outs_;
  std::vector<pid_t> daemons_;
  std::vector<pid_t> job_groups_;
};

TEST_F(ToolHostShell, UsageRefusals) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const std::string usage = ToolHostUsage();
  for (const auto& c : std::vector<Case>{
           {{"tool-host", "-bogus"}, "flag provided but not defined: -bogus\n" + usage},
           {{"tool-host", "-name", "a", "extra"}, "kiv-agent: unknown tool-host subcommand \"extra\"\n\n" + usage},
           {{"tool-host", "project", "x"},
            "kiv-agent: tool-host no longer takes project targets — a host announces a name and projects pin it. Use: "
            "kiv-agent tool-host [-detach] [-name <name>]\n" +
                usage},
           {{"tool-host", "-detach", "session", "1"},
            "kiv-agent: tool-host no longer takes session targets — a host announces a name and projects pin it. "
            "Use: kiv-agent tool-host [-detach] [-name <name>]\n" +
                usage},
       }) {
    Outcome r = run(c.args);
    EXPECT_EQ(r.status, 2) << ::testing::PrintToString(c.args);
    EXPECT_EQ(r.out, "") << ::testing::PrintToString(c.args);
    EXPECT_EQ(kiv::testing::WithoutLogLines(r.err), c.err) << ::testing::PrintToString(c.args);
  }
  // Help asked for is the answer: standard output, exit 0.
  Outcome help = run({"tool-host", "-h"});
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.out, usage);
  EXPECT_EQ(kiv::testing::WithoutLogLines(help.err), "");
  // The administration words run their verbs and never detach.
  Outcome listed = run({"tool-host", "list", "--detach"});
  EXPECT_EQ(listed.status, 0) << listed.err;
  EXPECT_EQ(listed.out, "no tool hosts registered\n");
  EXPECT_THAT(listed.err, Not(HasSubstr("tool host starting")));
}

TEST_F(ToolHostShell, RegistersRunsPinnedToolsAndReconnectsAfterARestart) {
  kiv::testing::Child& host = StartHost({"tool-host", "-name", "box"});
  ASSERT_TRUE(WaitHostOut(0, "will use it\n")) << host.Err();
  const std::string first = HostOut(0);
  const std::string reg = "tool host registered: box (" + Username() + "@" + Hostname() + ", pid " +
                          std::to_string(host.pid()) + ", build " + VersionText() +
                          ") — projects pinning \"box\" will use it\n";
  const std::string warn = "warning: no git identity for user " + Username() +
                           ": commits made on this host will fail — set one with 'git config --global user.name "
                           "<name>' and 'git config --global user.email <email>'\n";
  ASSERT_TRUE(WaitHostOut(0, warn)) << HostOut(0);
  EXPECT_EQ(HostOut(0), reg + warn);
  auto hosts = Hosts();
  ASSERT_TRUE(hosts.contains("box"));
  EXPECT_EQ(hosts["box"]["pid"], host.pid());
  EXPECT_EQ(hosts["box"]["version"], VersionText());

  // The spool root: a private jobs directory holding the name's key for this server.
  const std::string jobs_dir = home() + "/.kiv-agent/jobs";
  EXPECT_EQ(modeOf(jobs_dir), 0700u);
  EXPECT_EQ(modeOf(jobs_dir + "/box-" + Sha256Hex(fp_).substr(0, 8)), 0700u);

  // A tool of a project pinned to the host runs in the host, with the session's scratch variables.
  const int64_t sid = PinnedSession("box");
  Outcome chat = run({"chat", std::to_string(sid),
                      R"(TOOL:shell:{"cmd":"echo sid=$KIV_SESSION_ID tmp=$TMPDIR ppid=$PPID"})"});
  ASSERT_EQ(chat.status, 0) << chat.err;
  EXPECT_THAT(chat.out, HasSubstr("sid=" + std::to_string(sid) + " tmp=" + home() + "/.kiv-agent/tmp/s" +
                                  std::to_string(sid) + " ppid=" + std::to_string(host.pid())));

  // The server goes away and comes back elsewhere; meanwhile the user sets a git identity, which
  // the next registration reads.
  StopServer();
  std::ofstream(home() + "/.gitconfig") << "[user]\n\tname = Ann Example\n\temail = ann@example.test\n";
  ASSERT_TRUE(host.WaitFor("tool host: connection lost")) << host.Err();
  EXPECT_TRUE(std::regex_search(host.Err(), std::regex("— reconnecting in [0-9.]+m?s\n"))) << host.Err();
  StartServer();
  Login();
  ASSERT_TRUE(WaitHostOut(0, "will use it\n", 2)) << host.Err();
  EXPECT_EQ(HostOut(0), reg + warn + reg);
  hosts = Hosts();
  ASSERT_TRUE(hosts.contains("box"));
  EXPECT_EQ(hosts["box"]["git_identity"], "Ann Example <ann@example.test>");
}

// Where the kernel offers no Landlock the host says so once when it starts and in the host list,
// and its tools still run, judged by their words only; where it does, the list names its ABI.
TEST_F(ToolHostShell, TheHostSaysHowItConfinesItsCommands) {
  kiv::testing::Child& host = StartHost({"tool-host", "-name", "box"}, {{"KIV_LANDLOCK", "off"}});
  ASSERT_TRUE(WaitHostOut(0, "will use it\n")) << host.Err();
  const std::string why = "no landlock: turned off by KIV_LANDLOCK=off; commands are judged by their words only";
  ASSERT_TRUE(host.WaitFor("commands not confined by the kernel")) << host.Err();
  EXPECT_THAT(host.Err(), HasSubstr(why));
  // In the server's one log form.
  EXPECT_THAT(host.Err(),
              ::testing::ContainsRegex("time=\\S+ level=WARN msg=\"tool host: commands not confined by the kernel\""));
  auto hosts = Hosts();
  ASSERT_TRUE(hosts.contains("box"));
  EXPECT_EQ(hosts["box"]["confinement"], why);
  Outcome listed = run({"tool-host", "list"});
  ASSERT_EQ(listed.status, 0) << listed.err;
  EXPECT_THAT(listed.out, HasSubstr(why));
  Outcome verbose = run({"tool-host", "list", "-v"});
  ASSERT_EQ(verbose.status, 0) << verbose.err;
  EXPECT_THAT(verbose.out, HasSubstr(why));
  const int64_t sid = PinnedSession("box");
  Outcome chat = run({"chat", std::to_string(sid), R"(TOOL:shell:{"cmd":"echo ran-unconfined"})"});
  ASSERT_EQ(chat.status, 0) << chat.err;
  EXPECT_THAT(chat.out, HasSubstr("ran-unconfined"));

  if (landlock::Abi() < 1) return;
  kiv::testing::Child& confined = StartHost({"tool-host", "-name", "box2"});
  ASSERT_TRUE(WaitHostOut(1, "will use it\n")) << confined.Err();
  EXPECT_THAT(confined.Err(), HasSubstr("commands confined by the kernel"));
  hosts = Hosts();
  ASSERT_TRUE(hosts.contains("box2"));
  EXPECT_EQ(hosts["box2"]["confinement"], "landlock ABI " + std::to_string(landlock::Abi()));
}

// Without the kernel's Landlock the words of a call keep the store from it: its literal path, the
// `~` and `$HOME` forms, a pattern that matches it and a /proc link of a process that holds it
// open, through `shell`; and at `none` a `git diff --no-index` of it. No byte of it comes back.
TEST_F(ToolHostShell, WithoutLandlockTheWordsOfACallKeepTheStore) {
  kiv::testing::Child& host = StartHost({"tool-host", "-name", "box"}, {{"KIV_LANDLOCK", "off"}});
  ASSERT_TRUE(WaitHostOut(0, "will use it\n")) << host.Err();
  // The store of the host's user, held open here as a server holds its own.
  const int held = ::open(userDB().c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  const std::string proc = fmt::format("/proc/{}/fd/{}", ::getpid(), held);
  const int64_t sid = PinnedSession("box");
  for (const std::string& cmd : {"head -c 16 " + userDB(), std::string("head -c 16 ~/.kiv-agent/agent.db"),
                                 std::string("head -c 16 \"$HOME\"/.kiv-agent/agent.db"),
                                 std::string("head -c 16 ${HOME}/.kiv-agent/agent.db"),
                                 std::string("head -c 16 ~/.kiv-agen?/agent.d[b]"), "head -c 16 " + proc}) {
    SCOPED_TRACE(cmd);
    Outcome chat = run({"chat", std::to_string(sid), "TOOL:shell:" + json::Encode(json::Value{{"cmd", cmd}})});
    EXPECT_THAT(chat.out, Not(HasSubstr("SQLite format 3")));
    EXPECT_THAT(chat.out, HasSubstr("Refused: shell names"));
  }
  db::Project p;
  p.Name = "app-box-none";
  p.Host = "box";
  p.Purpose = "research";
  auto proj = db::AddProject(*db_, ctx_, p);
  ASSERT_TRUE(proj) << proj.error().message();
  auto s = db::CreateSession(*db_, ctx_, "t", proj->ID, "");
  ASSERT_TRUE(s) << s.error().message();
  ASSERT_TRUE(db::SetSessionWorkspace(*db_, ctx_, s->ID, work()));
  json::Value args = json::Value::object();
  args["args"] = std::vector<std::string>{"diff", "--no-index", "--text", "/dev/null", userDB()};
  Outcome chat = run({"chat", std::to_string(s->ID), "TOOL:git:" + json::Encode(args)});
  EXPECT_THAT(chat.out, Not(HasSubstr("SQLite format 3")));
  EXPECT_THAT(chat.out, HasSubstr("Refused: git names"));
  ::close(held);
}

// Where the kernel offers no user and mount namespaces the host says so once when it starts and in
// the host list, naming what then keeps a repository; its tools still run.
TEST_F(ToolHostShell, TheHostSaysWhenTheKernelCannotKeepARepository) {
  kiv::testing::Child& host = StartHost({"tool-host", "-name", "box"}, {{"KIV_MOUNTNS", "off"}});
  ASSERT_TRUE(WaitHostOut(0, "will use it\n")) << host.Err();
  const std::string why =
      "no mount namespaces: turned off by KIV_MOUNTNS=off; a repository's configuration, hooks and other refs are "
      "kept by reading them before and after each call";
  ASSERT_TRUE(host.WaitFor("repositories not kept by the kernel")) << host.Err();
  EXPECT_THAT(host.Err(), HasSubstr(why));
  auto hosts = Hosts();
  ASSERT_TRUE(hosts.contains("box"));
  EXPECT_THAT(hosts["box"]["confinement"].get<std::string>(), HasSubstr(why));
  Outcome listed = run({"tool-host", "list"});
  ASSERT_EQ(listed.status, 0) << listed.err;
  EXPECT_THAT(listed.out, HasSubstr(why));
  const int64_t sid = PinnedSession("box");
  Outcome chat = run({"chat", std::to_string(sid), R"(TOOL:shell:{"cmd":"echo ran-without-namespaces"})"});
  ASSERT_EQ(chat.status, 0) << chat.err;
  EXPECT_THAT(chat.out, HasSubstr("ran-without-namespaces"));
}

TEST_F(ToolHostShell, WithoutAHomeTheRootLiesInAPrivateTemporaryDirectory) {
  const std::string tmp = dir_.Join("tmp");
  ASSERT_EQ(::mkdir(tmp.c_str(), 0755), 0);
  // The user database is named explicitly: without a home its default is a relative path.
  children_.push_back(std::make_unique<kiv::testing::Child>(
      "/bin/sh", std::vector<std::string>{"-c", "unset HOME; exec \"$@\"", "sh", KIV_AGENT_PATH, "-db", userDB(),
                                          "tool-host", "-name", "no.home"},
      home(), "/dev/null", dir_.Join("nohome.out"), std::map<std::string, std::string>{{"TMPDIR", tmp}}));
  outs_.push_back(dir_.Join("nohome.out"));
  ASSERT_TRUE(WaitHostOut(0, "will use it\n")) << children_[0]->Err();
  const std::string user_dir = tmp + "/kiv-agent-" + std::to_string(::getuid());
  EXPECT_EQ(modeOf(user_dir), 0700u);
  EXPECT_EQ(modeOf(user_dir + "/jobs"), 0700u);
  EXPECT_EQ(modeOf(user_dir + "/jobs/no.home-" + Sha256Hex(fp_).substr(0, 8)), 0700u);
  EXPECT_FALSE(lexists(home() + "/.kiv-agent/jobs"));
}

TEST_F(ToolHostShell, AnUnresolvableServerRetriesAndMakesNoSpool) {
  kiv::testing::Child& host = StartHost({"-server", "nowhere", "tool-host", "-name", "r"});
  auto delay = host.WaitMatch(std::regex("tool host: resolve server: [^\n]*nowhere[^\n]* — retrying in ([0-9.]+m?s)\n"));
  ASSERT_TRUE(delay) << host.Err();
  EXPECT_FALSE(lexists(home() + "/.kiv-agent/jobs"));
  EXPECT_EQ(HostOut(0), "");
}

TEST_F(ToolHostShell, DetachReturnsAtOnceAndItsCopyRegistersWithoutATerminal) {
  Outcome r = run({"tool-host", "-detach", "-name", "d1"});
  ASSERT_EQ(r.status, 0) << r.err;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(r.err, m, std::regex("tool host starting \\(pid ([0-9]+)\\)\n"))) << r.err;
  const pid_t pid = std::stoi(m[1].str());
  daemons_.push_back(pid);
  EXPECT_EQ(r.out, "");
  ASSERT_TRUE(eventually([&] { return Hosts().contains("d1"); }));
  EXPECT_EQ(Hosts()["d1"]["pid"], pid);
  // A session leader without a controlling terminal, its standard streams on the null device,
  // started without the flag.
  const std::string stat = ReadFileText("/proc/" + std::to_string(pid) + "/stat");
  std::istringstream fields(stat.substr(stat.rfind(')') + 2));
  std::string state, ppid, pgrp, session, tty;
  fields >> state >> ppid >> pgrp >> session >> tty;
  EXPECT_EQ(session, std::to_string(pid));
  EXPECT_EQ(tty, "0");
  for (int fd : {0, 1, 2}) {
    char target[256] = {};
    ASSERT_GT(::readlink(("/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd)).c_str(), target,
                         sizeof target - 1),
              0);
    EXPECT_STREQ(target, "/dev/null") << fd;
  }
  std::string cmdline = ReadFileText("/proc/" + std::to_string(pid) + "/cmdline");
  EXPECT_THAT(cmdline, HasSubstr(std::string("tool-host\0-name\0d1", 18)));
  EXPECT_THAT(cmdline, Not(HasSubstr("detach")));
}

TEST_F(ToolHostShell, SlashDetachHandsTheSessionToARegisteredHost) {
  const int64_t sid = PinnedSession("caller");
  // The started host registers within however long this machine takes, not 10s.
  Outcome r = run({"client", "-text", "-session", std::to_string(sid)}, "/detach\nnever sent\n",
                  {{kDetachWaitVar, "5m"}});
  ASSERT_EQ(r.status, 0) << r.err;
  std::smatch m;
  // The report names the host and its pid, and says what sends the session's tools there.
  ASSERT_TRUE(std::regex_search(
      r.out, m,
      std::regex("tool host (detach-" + std::to_string(sid) + "-[0-9a-f]+) started for session " +
                 std::to_string(sid) + " \\(pid ([0-9]+)\\); this client leaves, the session stays on the server\n"
                 "its tools still run where project app-caller sends them \\(its host setting\\), not on the new "
                 "host; to run them there: kiv-agent project set app-caller host (detach-[0-9a-f-]+)\n")))
      << r.out << r.err;
  const pid_t pid = std::stoi(m[2].str());
  daemons_.push_back(pid);
  EXPECT_EQ(m[1].str(), m[3].str());
  EXPECT_THAT(r.out, Not(HasSubstr("continues on the host")));
  EXPECT_THAT(r.out, Not(HasSubstr("never sent")));
  // The server lists the host under the session's detach name with that pid.
  bool found = false;
  for (const auto& [name, h] : Hosts()) {
    if (name.starts_with("detach-" + std::to_string(sid) + "-")) {
      found = true;
      EXPECT_EQ(h["pid"], pid);
      EXPECT_TRUE(std::regex_match(name, std::regex("detach-[0-9]+-[0-9a-f]+")));
    }
  }
  EXPECT_TRUE(found);
}

// A session of the built-in project local, which takes no host: the report sends the person to a
// project of their own, and its commands, run as printed, pin the started host there.
TEST_F(ToolHostShell, SlashDetachInABuiltInProjectAdvisesAProjectOfOnesOwn) {
  auto local = db::ProjectByName(*db_, ctx_, "local");
  ASSERT_TRUE(local) << local.error().message();
  ASSERT_TRUE(local->Builtin);
  auto s = db::CreateSession(*db_, ctx_, "t", local->ID, "");
  ASSERT_TRUE(s) << s.error().message();
  ASSERT_TRUE(db::SetSessionWorkspace(*db_, ctx_, s->ID, work()));
  Outcome r = run({"client", "-text", "-session", std::to_string(s->ID)}, "/detach\n", {{kDetachWaitVar, "5m"}});
  ASSERT_EQ(r.status, 0) << r.err;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(
      r.out, m,
      std::regex("\\(pid ([0-9]+)\\); this client leaves, the session stays on the server\n"
                 "its tools still run where project local sends them \\(its host setting\\), not on the new host; "
                 "to run them there: kiv-agent project add <project> <dir>, then kiv-agent project set <project> host "
                 "(detach-[0-9a-f-]+), and start the session in <project> \\(project local is built-in and takes no "
                 "edit but its limits\\)\n")))
      << r.out << r.err;
  daemons_.push_back(std::stoi(m[1].str()));
  EXPECT_THAT(r.out, Not(HasSubstr("project set local")));
  const std::string host = m[2].str();
  for (const auto& words : std::vector<std::vector<std::string>>{
           {"project", "add", "mine", work()}, {"project", "set", "mine", "host", host}, {"session", "new", "t", "mine"}}) {
    Outcome step = run(words);
    EXPECT_EQ(step.status, 0) << ::testing::PrintToString(words) << step.err;
  }
  EXPECT_EQ(db::ProjectByName(*db_, ctx_, "mine")->Host, host);
}

TEST_F(ToolHostShell, SpawnGivesUpWhenNothingRegisters) {
  auto c = rpc::Client::Dial(ctx_, "wss://127.0.0.1:" + std::to_string(port_) + "/", kToken, fp_);
  ASSERT_TRUE(c) << c.error().message();
  // A program that starts nothing: the wait runs out.
  auto pid = SpawnToolHostFrom(ctx_, **c, "/bin/true", "local", userDB(), 4, 300ms);
  ASSERT_FALSE(pid);
  EXPECT_EQ(pid.error().message(),
            "tool host did not register within 300ms (is the server reachable? is the binary path current?)");
  auto missing = SpawnToolHostFrom(ctx_, **c, dir_.Join("no-such-binary"), "", "", 4, 300ms);
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error().message(), StartsWith("start tool host: "));
  (*c)->Close();
}

TEST_F(ToolHostShell, ASameNameHostRetriesThenGivesUp) {
  kiv::testing::Child& first = StartHost({"tool-host", "-name", "dup"});
  ASSERT_TRUE(WaitHostOut(0, "will use it\n")) << first.Err();
  // The second host runs in this process with a short budget and short delays.
  std::ostringstream out, err;
  ToolHostOptions opts{.collision_budget = 300ms, .delay_scale = 0.01, .home = dir_.Join("second")};
  int status = ServeToolHost(ctx_, "local", userDB(), "dup", opts, out, err);
  EXPECT_EQ(status, 3) << err.str();
  EXPECT_EQ(out.str(), "");
  const std::string text = err.str();
  EXPECT_TRUE(std::regex_search(text, std::regex("^tool host: register tool host: rpc -?[0-9]+: [^\n]*already taken by a "
                                                 "different host[^\n]* — retrying in [0-9.]+m?s\n")))
      << text;
  EXPECT_THAT(text, HasSubstr("— giving up after 300ms; pick another -name or stop that host first\n"));
  // The first host keeps its name.
  EXPECT_EQ(Hosts()["dup"]["pid"], first.pid());
}

// The text `seq 1 n` prints, as a command's result keeps it (its last newline trimmed).
std::string seqText(int n) {
  std::string out;
  for (int i = 1; i <= n; ++i) out += std::to_string(i) + "\n";
  out.pop_back();
  return out;
}

// A build log's worth of output (200,000 lines, 1.3 MB) through the real binary, as a headless
// host and as the calling client: the call succeeds, nobody's connection drops, the row holds the
// whole output and the transcript its head-and-tail digest naming the row.
TEST_F(ToolHostShell, ABuildLogsWorthOfOutputPassesThroughEitherRunner) {
  kiv::testing::Child& host = StartHost({"tool-host", "-name", "box"});
  ASSERT_TRUE(WaitHostOut(0, "will use it\n")) << host.Err();
  const std::string want = seqText(200000);
  for (const std::string pin : {"box", "caller"}) {
    SCOPED_TRACE(pin);
    const int64_t sid = PinnedSession(pin);
    Outcome chat = run({"chat", std::to_string(sid), R"(TOOL:shell:{"cmd":"seq 1 200000"})"});
    EXPECT_EQ(chat.status, 0) << chat.err;
    EXPECT_THAT(chat.out, StartsWith("[mock] tool result (ok): "));
    auto calls = db::ListToolCalls(*db_, ctx_, sid);
    ASSERT_TRUE(calls) << calls.error().message();
    ASSERT_EQ(calls->size(), 1u);
    const db::ToolCall& row = (*calls)[0];
    EXPECT_EQ(row.Status, "done") << row.Error;
    EXPECT_EQ(row.ExitCode, std::optional<int64_t>(0));
    EXPECT_EQ(row.Output.size(), want.size());
    EXPECT_TRUE(row.Output == want) << "the row does not hold the whole output";
    auto msg = db::ToolMessageForCall(*db_, ctx_, sid, row.CallID);
    ASSERT_TRUE(msg && *msg) << "no tool message";
    EXPECT_TRUE((*msg)->Content == db::DigestToolContent(want, row.ID)) << "the message is not the row's digest";
    EXPECT_THAT((*msg)->Content, StartsWith("1\n2\n3\n"));
    EXPECT_THAT((*msg)->Content, HasSubstr("full output: tool_output id=" + std::to_string(row.ID)));
  }
  // The host never lost its connection: registered once, by the same process.
  EXPECT_EQ(HostOut(0).find("will use it\n"), HostOut(0).rfind("will use it\n"));
  EXPECT_THAT(host.Err(), Not(HasSubstr("connection lost")));
  auto hosts = Hosts();
  ASSERT_TRUE(hosts.contains("box"));
  EXPECT_EQ(hosts["box"]["pid"], host.pid());
}

// Output past the bound a result keeps, through the real binary as a headless host and as the
// calling client, in three shapes: the row keeps the beginning and the end with the host's line
// about the middle between them, the whole within the bound, so the last line the command printed
// (why the build failed) reaches the row and the model; the server cuts nothing more.
TEST_F(ToolHostShell, AnOutputPastTheBoundKeepsItsEndOnEitherRunner) {
  kiv::testing::Child& host = StartHost({"tool-host", "-name", "box"});
  ASSERT_TRUE(WaitHostOut(0, "will use it\n")) << host.Err();
  struct Shape {
    const char* name;
    const char* cmd;
    const char* last;  // what the kept output ends with
    int64_t exit = 1;
  };
  std::vector<Shape> shapes = {
      {"many lines", "seq 1 4000000; seq 1 5 | sed s/^/END-/; echo '3 tests FAILED'; exit 1",
       "END-5\n3 tests FAILED"},
      {"one 20 MB line", "head -c 20000000 /dev/zero | tr '\\\\0' y; echo ' 3 tests FAILED'; exit 1",
       "yyy 3 tests FAILED"},
      // The warning that the status is the echo's goes in front of an output already at the bound.
      {"many lines, the status masked", "seq 1 4000000; seq 1 5 | sed s/^/END-/; echo '3 tests FAILED'",
       "END-5\n3 tests FAILED", 0},
  };
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
  // A sanitized host and server take minutes over 300 MB on a loaded machine; the shapes above
  // pass the bound all the same.
  constexpr auto kChatTakes = 5min;
#else
  shapes.push_back({"300 MB",
                    "yes 'a build log line of forty bytes, or so' | head -c 300000000; echo; echo '3 tests FAILED'; exit 1",
                    "\n3 tests FAILED"});
  constexpr auto kChatTakes = 60s;
#endif
  const std::string host_marker = " bytes of output dropped here: the command printed more than the 16 MiB a result "
                                  "keeps; its beginning is above and its end below …]\n";
  for (const std::string pin : {"box", "caller"}) {
    for (const Shape& shape : shapes) {
      SCOPED_TRACE(pin + ", " + shape.name);
      const int64_t sid = PinnedSession(pin);
      Outcome chat =
          run({"chat", std::to_string(sid), fmt::format(R"(TOOL:shell:{{"cmd":"{}"}})", shape.cmd)}, "", {}, kChatTakes);
      EXPECT_EQ(chat.status, 0) << chat.err << "\nthe host said:\n" << host.Err();
      auto calls = db::ListToolCalls(*db_, ctx_, sid);
      ASSERT_TRUE(calls) << calls.error().message();
      ASSERT_EQ(calls->size(), 1u);
      const db::ToolCall& row = (*calls)[0];
      EXPECT_EQ(row.Status, "done") << row.Error << "\nthe host said:\n" << host.Err();
      EXPECT_EQ(row.ExitCode, std::optional<int64_t>(shape.exit));
      const std::string& out = row.Output;
      EXPECT_LE(out.size(), toolhost::kMaxCommandOutput);
      EXPECT_EQ(out.starts_with("Warning: the command ran"), shape.exit == 0);
      EXPECT_TRUE(out.ends_with(shape.last)) << out.substr(out.size() - std::min<size_t>(out.size(), 300));
      const size_t marker = out.find(host_marker);
      ASSERT_NE(marker, std::string::npos) << "the host's line about the middle";
      EXPECT_EQ(out.rfind(host_marker), marker) << "said once";
      EXPECT_GT(marker, toolhost::kMaxCommandOutput - (2u << 20)) << "the beginning is kept";
      EXPECT_THAT(out, Not(HasSubstr("the tool host answered with"))) << "the server cut nothing more";
      EXPECT_THAT(out, Not(HasSubstr("the tool host streamed"))) << "the server cut nothing more";
      // The model reads the row's digest, whose end is the output's end.
      auto msg = db::ToolMessageForCall(*db_, ctx_, sid, row.CallID);
      ASSERT_TRUE(msg && *msg) << "no tool message";
      EXPECT_THAT((*msg)->Content, HasSubstr(shape.last));
    }
  }
  EXPECT_THAT(host.Err(), Not(HasSubstr("connection lost")));
}

// Starts argv as a job of session sid on host, through the server, with its rows; the job's row
// id in *id. Its group is killed when the test ends. Like every job the job tool starts, it has a
// deadline, so a supervisor pass in a slow run does not end it.
Result<jobs::Status> ToolHostShell::StartJob(int64_t sid, const std::string& host,
                                             const std::vector<std::string>& argv, int64_t* id, bool notify) {
  db::Job j;
  j.SessionID = sid;
  j.Host = host;
  j.Command = argv.back();
  auto row = db::CreateJob(*db_, ctx_, j);
  if (!row) return Fail(row.error());
  auto act = db::CreateActivity(*db_, ctx_,
                                db::Activity{.Kind = "job", .RefID = row->ID, .OwnerSession = sid, .State = "starting",
                                             .DeadlineAt = NowMs() + kJobSpanMs, .OriginalDurationMs = kJobSpanMs,
                                             .HeartbeatInterval = 60000});
  if (!act) return Fail(act.error());
  if (auto st = db::SetJobActivity(*db_, ctx_, row->ID, act->ID); !st) return Fail(st.error());
  jobs::Spec spec;
  spec.id = row->ID;
  spec.argv = argv;
  spec.cwd = work();
  spec.mode = "pipe";
  spec.want_stdout = true;
  spec.notify = notify;
  spec.host = host;
  auto started = svc_->Jobs->JobStart(ctx_, sid, spec);
  if (started && started->pgid > 0) job_groups_.push_back(started->pgid);
  *id = row->ID;
  return started;
}

// A host ended by a signal (SIGKILL, or the stop signals SIGTERM and SIGINT, which a host does not
// wire) stops none of its jobs: the next host of the name adopts each, running.
TEST_F(ToolHostShell, AKilledHostsJobIsAdoptedByTheNextHost) {
  const std::vector<std::pair<int, std::string>> signals = {
      {SIGKILL, "jobber"}, {SIGTERM, "jobber-term"}, {SIGINT, "jobber-int"}};
  size_t host_index = 0;
  for (const auto& [sig, name] : signals) {
    SCOPED_TRACE(name);
    kiv::testing::Child& first = StartHost({"tool-host", "-name", name});
    ASSERT_TRUE(WaitHostOut(host_index++, "will use it\n")) << first.Err();
    const int64_t sid = PinnedSession(name);
    int64_t job_id = 0;
    auto started = StartJob(sid, name, {"sh", "-c", "echo \"$KIV_SESSION_ID\"; exec sleep 60"}, &job_id);
    ASSERT_TRUE(started) << started.error().message();
    ASSERT_GT(started->pgid, 0);
    EXPECT_FALSE(started->adopted);

    // The job's line is in its spool before its host goes.
    const std::string line = std::to_string(sid) + "\n";
    ASSERT_TRUE(eventually([&] {
      auto w = server_->jobs().JobOutput(ctx_, sid, job_id, "stdout", 0, 0);
      return w && w->data == line;
    }));

    // Ended by the signal, the host leaves its job running; the next host of the name adopts it.
    first.Signal(sig);
    ASSERT_TRUE(first.Wait().has_value());
    EXPECT_EQ(::kill(started->pid, 0), 0) << "the job died with its host";
    kiv::testing::Child& second = StartHost({"tool-host", "-name", name});
    ASSERT_TRUE(WaitHostOut(host_index++, "will use it\n")) << second.Err();
    auto hosts = Hosts();
    ASSERT_TRUE(hosts.contains(name));
    EXPECT_EQ(hosts[name]["pid"], second.pid());
    const json::Value& listed = hosts[name]["jobs"];
    ASSERT_EQ(listed.size(), 1u) << listed.dump();
    EXPECT_EQ(listed[0]["id"], job_id);
    EXPECT_EQ(listed[0]["pid"], started->pid);
    EXPECT_EQ(listed[0]["state"], "running");
    EXPECT_EQ(listed[0]["adopted"], true);
    // Its output, written under the first host, is read through the second.
    auto w = server_->jobs().JobOutput(ctx_, sid, job_id, "stdout", 0, 0);
    ASSERT_TRUE(w) << w.error().message();
    EXPECT_EQ(w->data, line);
  }
}

// A host that stays connected but stops answering (a separate process stopped by SIGSTOP, as a
// debugger or a suspended machine leaves it) holds up no other host: a job on a healthy host ends
// at its deadline while the stopped host is still stopped, and the stopped host's job is recorded
// lost once its kill's bound has run out, told why. The stopped host is continued, then killed,
// on every way out.
TEST_F(ToolHostShell, AStoppedHostHoldsUpNoOtherHostsDeadlines) {
  kiv::testing::Child& stuck = StartHost({"tool-host", "-name", "stuck"});
  ASSERT_TRUE(WaitHostOut(0, "will use it\n")) << stuck.Err();
  kiv::testing::Child& healthy = StartHost({"tool-host", "-name", "healthy"});
  ASSERT_TRUE(WaitHostOut(1, "will use it\n")) << healthy.Err();
  struct Job {
    std::string host;
    int64_t sid = 0, id = 0, activity = 0;
  };
  std::vector<Job> jobs = {{"stuck"}, {"healthy"}};
  for (Job& j : jobs) {
    j.sid = PinnedSession(j.host);
    auto started = StartJob(j.sid, j.host, {"sh", "-c", "exec sleep 600"}, &j.id);
    ASSERT_TRUE(started) << j.host << ": " << started.error().message();
    // Recorded as the job tool records a start.
    ASSERT_TRUE(db::SetJobStarted(*db_, ctx_, j.id, started->pid, started->pgid, started->spool, started->started_at));
    auto row = db::GetJob(*db_, ctx_, j.id);
    ASSERT_TRUE(row) << row.error().message();
    j.activity = row->ActivityID;
    ASSERT_TRUE(db_->Exec(ctx_, "UPDATE activities SET state = 'running' WHERE id = ?", j.activity));
  }
  auto row = [&](const Job& j) {
    auto r = db::GetJob(*db_, ctx_, j.id);
    return r ? *r : db::Job{};
  };
  for (const Job& j : jobs) ASSERT_EQ(row(j).State, "running") << j.host;

  stuck.Signal(SIGSTOP);
  struct Continue {
    kiv::testing::Child& c;
    ~Continue() { c.Signal(SIGCONT); }
  } continued{stuck};
  auto stopped = [&] {
    const std::string stat = ReadFileText("/proc/" + std::to_string(stuck.pid()) + "/stat");
    const auto close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'T';
  };
  ASSERT_TRUE(eventually(stopped));
  // Both deadlines are due at the next pass.
  const int64_t now = NowMs();
  for (const Job& j : jobs) {
    ASSERT_TRUE(db_->Exec(ctx_, "UPDATE activities SET deadline_at = ?, warning_sent = 1 WHERE id = ?", now,
                          j.activity));
  }
  server_->supervisor().superviseOnce(ctx_);

  // The healthy host's job ends, timed out, while the other host is still stopped.
  const Job& stuck_job = jobs[0];
  const Job& healthy_job = jobs[1];
  EXPECT_TRUE(eventually([&] { return row(healthy_job).State == "timed_out"; }, 60s)) << row(healthy_job).State;
  EXPECT_TRUE(stopped());
  // The stopped host's job is lost once the kill's bound has run out, its owner told why; a pass
  // meanwhile leaves it to its kill.
  server_->supervisor().superviseOnce(ctx_);
  EXPECT_TRUE(eventually([&] { return row(stuck_job).State == "lost"; }, 120s)) << row(stuck_job).State;
  EXPECT_TRUE(stopped());
  // It went lost after the healthy job had ended: its wait held the other up in nothing.
  EXPECT_LT(row(healthy_job).EndedAt, row(stuck_job).EndedAt);
  // Its owner's notice, delivered or not.
  auto told = db_->Query(ctx_, "SELECT kind, body FROM notices WHERE activity_id = ?", stuck_job.activity);
  ASSERT_TRUE(told) << told.error().message();
  int said = 0;
  while (told->Next()) {
    std::string kind, body;
    ASSERT_TRUE(told->Scan({&kind, &body}));
    ++said;
    EXPECT_EQ(kind, "lost");
    EXPECT_THAT(body, HasSubstr("could not be terminated: its host did not answer the kill within 10s")) << body;
  }
  EXPECT_EQ(said, 1);
}

// A job adopted by the next host that then ends on its own is recorded with its real exit, not
// as lost: its keeper, this binary in its job-keeper role, outlived the first host.
TEST_F(ToolHostShell, AnAdoptedJobThatEndsIsRecordedWithItsExit) {
  kiv::testing::Child& first = StartHost({"tool-host", "-name", "keeper"});
  ASSERT_TRUE(WaitHostOut(0, "will use it\n")) << first.Err();
  const int64_t sid = PinnedSession("keeper");
  const std::string flag = dir_.Join("go");
  int64_t job_id = 0;
  auto started = StartJob(
      sid, "keeper", {"sh", "-c", "echo up; while [ ! -e " + flag + " ]; do sleep 0.05; done; exit 3"}, &job_id);
  ASSERT_TRUE(started) << started.error().message();
  ASSERT_TRUE(eventually([&] {
    auto w = server_->jobs().JobOutput(ctx_, sid, job_id, "stdout", 0, 0);
    return w && w->data == "up\n";
  }));

  first.Signal(SIGKILL);
  ASSERT_TRUE(first.Wait().has_value());
  kiv::testing::Child& second = StartHost({"tool-host", "-name", "keeper"});
  ASSERT_TRUE(WaitHostOut(1, "will use it\n")) << second.Err();
  ASSERT_TRUE(eventually([&] {
    auto hosts = Hosts();
    return hosts.contains("keeper") && hosts["keeper"]["pid"] == second.pid() &&
           hosts["keeper"]["jobs"].size() == 1u && hosts["keeper"]["jobs"][0]["adopted"] == true;
  }));
  // A supervisor pass while the job is held (a slow run reaches the first one) leaves it alone.
  server_->supervisor().superviseOnce(ctx_);

  std::ofstream(flag) << "";
  db::Job ended;
  ASSERT_TRUE(eventually([&] {
    auto j = db::GetJob(*db_, ctx_, job_id);
    if (j) ended = *j;
    return j && j->State != "running" && j->State != "starting";
  })) << ended.State;
  EXPECT_EQ(ended.State, "failed");
  EXPECT_EQ(ended.ExitCode, 3);
  EXPECT_EQ(ended.TermSignal, "");
}

// A job that goes on printing after its host is SIGKILLed and ends before the next host of the
// name comes: it exits 0, every line it printed is in its spool (read through the next host), the
// line it wrote to its notify FIFO meanwhile reaches its owner, and the owner's end notice says
// that it ended while its host was away and carries its tail.
TEST_F(ToolHostShell, AJobThatPrintsAndEndsWhileItsHostIsAwayLosesNothing) {
  kiv::testing::Child& first = StartHost({"tool-host", "-name", "printer"});
  ASSERT_TRUE(WaitHostOut(0, "will use it\n")) << first.Err();
  const int64_t sid = PinnedSession("printer");
  int64_t job_id = 0;
  auto started = StartJob(sid, "printer",
                          {"sh", "-c",
                           "i=1; while [ $i -le 20 ]; do echo \"line $i\"; [ $i = 15 ] && echo half way > "
                           "\"$KIV_JOB_NOTIFY\"; i=$((i+1)); sleep 0.05; done"},
                          &job_id, true);
  ASSERT_TRUE(started) << started.error().message();
  ASSERT_TRUE(eventually([&] {
    auto w = server_->jobs().JobOutput(ctx_, sid, job_id, "stdout", 0, 0);
    return w && !w->data.empty();
  }));

  first.Signal(SIGKILL);
  ASSERT_TRUE(first.Wait().has_value());
  // The job prints on and ends while no host runs; its keeper leaves how.
  struct stat st;
  ASSERT_TRUE(eventually([&] { return ::stat((started->spool + "/exit").c_str(), &st) == 0; }));
  kiv::testing::Child& second = StartHost({"tool-host", "-name", "printer"});
  ASSERT_TRUE(WaitHostOut(1, "will use it\n")) << second.Err();
  db::Job ended;
  ASSERT_TRUE(eventually([&] {
    auto j = db::GetJob(*db_, ctx_, job_id);
    if (j) ended = *j;
    return j && j->State != "running" && j->State != "starting";
  })) << ended.State;
  EXPECT_EQ(ended.State, "exited");
  EXPECT_EQ(ended.ExitCode, 0);

  std::string want;
  for (int i = 1; i <= 20; ++i) want += "line " + std::to_string(i) + "\n";
  auto w = server_->jobs().JobOutput(ctx_, sid, job_id, "stdout", 0, 0);
  ASSERT_TRUE(w) << w.error().message();
  EXPECT_EQ(w->data, want);

  // The owner's notices (delivered or not: the owner's woken turn may have taken them).
  std::string body, said;
  ASSERT_TRUE(eventually([&] {
    auto row = db_->QueryRow(ctx_, "SELECT body FROM notices WHERE session_id = ? AND kind = 'exited'", sid);
    return static_cast<bool>(row.Scan({&body}));
  }));
  EXPECT_TRUE(body.starts_with(fmt::format("job {} (", job_id))) << body;
  EXPECT_THAT(body, ::testing::EndsWith("exited, exit code 0 (ended while its tool host was away): " +
                                        want.substr(0, want.size() - 1)));
  ASSERT_TRUE(static_cast<bool>(
      db_->QueryRow(ctx_, "SELECT body FROM notices WHERE session_id = ? AND kind = 'message'", sid).Scan({&said})));
  EXPECT_THAT(said, ::testing::EndsWith(") says: half way"));
}

}  // namespace
}  // namespace kiv::cmd
