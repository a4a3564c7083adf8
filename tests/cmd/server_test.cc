// The server role: its pieces (lock, set-up, questions, addresses) in process, and the real
// binary started as a server on 127.0.0.1 with a temporary home and store.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/context.h"
#include "base/format.h"
#include "base/log.h"
#include "cmd/kiv-agent/server.h"
#include "cmd/kiv-agent/toolhost.h"
#include "db/config/server_identity.h"
#include "db/core/db.h"
#include "db/transcript/messages.h"
#include "db/transcript/repair.h"
#include "db/transcript/toolcalls.h"
#include "netcfg/blob.h"
#include "netcfg/cert.h"
#include "rpc/transport/client.h"
#include "rpc/transport/wsconn.h"
#include "rpc/turns/turn_stop.h"
#include "testing/child_process.h"
#include "testing/deadline.h"
#include "testing/files.h"
#include "testing/pty_screen.h"
#include "testing/temp_dir.h"

namespace kiv::cmd {
namespace {

using kiv::testing::ReadFileText;

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

std::shared_ptr<Logger> memoryLogger(std::shared_ptr<MemorySink> sink) {
  return std::make_shared<Logger>(std::move(sink), Logger::Format::kStructured);
}

using kiv::testing::Within;

// ---- addresses, terminals, questions ----

TEST(ServerPieces, SplitHostPort) {
  struct Case {
    std::string in, host, port, err;
  };
  const Case cases[] = {
      {"example:7373", "example", "7373", ""},
      {"127.0.0.1:0", "127.0.0.1", "0", ""},
      {":7373", "", "7373", ""},
      {"[::1]:7373", "::1", "7373", ""},
      {"example:", "example", "", ""},
      {"example", "", "", "address example: missing port in address"},
      {"a:b:c", "", "", "address a:b:c: too many colons in address"},
      {"::1", "", "", "address ::1: too many colons in address"},
      {"[::1", "", "", "address [::1: missing ']' in address"},
      {"[::1]", "", "", "address [::1]: missing port in address"},
      {"a]:1", "", "", "address a]:1: unexpected ']' in address"},
  };
  for (const auto& c : cases) {
    auto r = SplitHostPort(c.in);
    if (c.err.empty()) {
      ASSERT_TRUE(r) << c.in << ": " << r.error().message();
      EXPECT_EQ(r->first, c.host) << c.in;
      EXPECT_EQ(r->second, c.port) << c.in;
    } else {
      ASSERT_FALSE(r) << c.in;
      EXPECT_EQ(r.error().message(), c.err);
    }
  }
}

TEST(ServerPieces, TerminalIsACharacterDevice) {
  testing::TempDir dir;
  int null = ::open("/dev/null", O_RDONLY);
  int file = ::open(dir.Join("f").c_str(), O_RDWR | O_CREAT, 0600);
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  EXPECT_TRUE(IsTerminal(null));
  EXPECT_FALSE(IsTerminal(file));
  EXPECT_FALSE(IsTerminal(p[0]));
  EXPECT_FALSE(IsTerminal(-1));
  for (int fd : {null, file, p[0], p[1]}) ::close(fd);
}

TEST(ServerPieces, PromptTakesTheTrimmedAnswerOrTheDefault) {
  std::istringstream in("  box:1  \n\n");
  std::ostringstream err;
  Answer a = Prompt(in, err, "Q", "d:1");
  EXPECT_EQ(a.text, "box:1");
  EXPECT_FALSE(a.eof);
  Answer empty = Prompt(in, err, "Q", "d:1");
  EXPECT_EQ(empty.text, "d:1");
  EXPECT_FALSE(empty.eof);
  Answer end = Prompt(in, err, "Q", "d:1");
  EXPECT_EQ(end.text, "d:1");
  EXPECT_TRUE(end.eof);
  EXPECT_EQ(err.str(), "Q [d:1]: Q [d:1]: Q [d:1]: ");
}

// ---- first-run set-up ----

class SetupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = db::DB::Open(dir_.Join("agent.db"));
    ASSERT_TRUE(opened) << opened.error().message();
    db_ = std::move(*opened);
  }
  Result<db::ServerConfig> setup(const std::string& input, bool terminal, const std::string& alias = "",
                                 const std::string& host = "", const std::string& listen = "") {
    in_.str(input);
    in_.clear();
    err_.str("");
    return SetupServer(Context::Background(), *db_, alias, host, listen, SetupIO{&in_, &err_, terminal, "box"});
  }
  bool stored() { return db::GetServerConfig(*db_, Context::Background()).has_value(); }

  testing::TempDir dir_;
  std::unique_ptr<db::DB> db_;
  std::istringstream in_;
  std::ostringstream err_;
};

TEST_F(SetupTest, WithoutATerminalTheAddressMustBeGiven) {
  auto r = setup("", false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "no server configured for this user — run setup once: 'kiv-agent server -alias NAME -host HOST:PORT' "
            "(add -listen to change the bind address)");
  EXPECT_EQ(err_.str(), "");
  EXPECT_FALSE(stored());

  auto bad = setup("", true, "", "example");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "-host \"example\" must be host:port: address example: missing port in address");
  EXPECT_FALSE(stored());
}

TEST_F(SetupTest, FlagsWithoutATerminalTakeTheDefaultsAndPrintTheBlob) {
  auto r = setup("ignored\n", false, "", "example:7373");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->Alias, "box");
  EXPECT_EQ(r->Host, "example:7373");
  EXPECT_EQ(r->Listen, "127.0.0.1:7373");
  EXPECT_THAT(r->Token, ::testing::MatchesRegex("[0-9a-f]{64}"));
  auto row = db::GetServerConfig(*db_, Context::Background());
  ASSERT_TRUE(row);
  EXPECT_EQ(row->Token, r->Token);
  auto fp = netcfg::Fingerprint(row->CertPEM);
  ASSERT_TRUE(fp);
  const std::string blob = netcfg::Blob{"box", "example:7373", row->Token, *fp}.String();
  EXPECT_EQ(err_.str(), "\nServer \"box\" configured (TLS cert + bearer token generated).\n"
                        "Hand this blob to clients so they can log in:\n\n" +
                            blob + "\n");
}

TEST_F(SetupTest, ATypedAddressIsCheckedAndAskedAgain) {
  auto r = setup("example\n  example:9000 \nhome\n\n", true);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->Host, "example:9000");
  EXPECT_EQ(r->Alias, "home");
  EXPECT_EQ(r->Listen, "127.0.0.1:9000");
  const std::string q = "Externally visible address clients will use (host:port) [box:7373]: ";
  EXPECT_THAT(err_.str(), ::testing::StartsWith(
                              q + "\"example\" must be host:port: address example: missing port in address — try again\n" +
                              q + "Server alias [box]: Local listen address [127.0.0.1:9000]: \n"));
}

// A port nobody can dial or listen on is asked for again, like an address without one.
TEST_F(SetupTest, TypedPortsOutOfRangeAreAskedAgain) {
  auto r = setup("example:\nexample:70000\nexample:9000\nhome\n127.0.0.1:\n127.0.0.1:0\n", true);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->Host, "example:9000");
  EXPECT_EQ(r->Listen, "127.0.0.1:0");
  const std::string q = "Externally visible address clients will use (host:port) [box:7373]: ";
  const std::string l = "Local listen address [127.0.0.1:9000]: ";
  EXPECT_THAT(err_.str(),
              ::testing::StartsWith(
                  q + "\"example:\" must be host:port: address example:: port \"\" is not a number from 1 to 65535 — try "
                      "again\n" +
                  q + "\"example:70000\" must be host:port: address example:70000: port \"70000\" is not a number from "
                      "1 to 65535 — try again\n" +
                  q + "Server alias [box]: " + l +
                  "\"127.0.0.1:\" must be host:port: port \"\" is not a number from 0 to 65535 — try again\n" + l +
                  "\n"));
}

// Unless it is answered, the listen address takes the port clients are told to dial, so the
// blob's address reaches the server on this machine.
TEST_F(SetupTest, TheListenDefaultTakesTheClientsPort) {
  struct Case {
    std::string input;
    bool terminal;
    std::string host, listen;  // flags
    std::string want;
    std::string asked;  // the listen question's default; empty when it is not asked
  } cases[] = {
      {"127.0.0.1:47315\n\n\n", true, "", "", "127.0.0.1:47315", "127.0.0.1:47315"},
      {"\n\n", true, "box.example:8443", "", "127.0.0.1:8443", "127.0.0.1:8443"},
      {"[::1]:9443\n\n\n", true, "", "", "127.0.0.1:9443", "127.0.0.1:9443"},
      {"example:9000\n\n0.0.0.0:7000\n", true, "", "", "0.0.0.0:7000", "127.0.0.1:9000"},
      {"", false, "example:9000", "", "127.0.0.1:9000", ""},
      {"", false, "example:9000", "127.0.0.1:7373", "127.0.0.1:7373", ""},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(db_->Exec(Context::Background(), "DELETE FROM server_config"));
    auto r = setup(c.input, c.terminal, "", c.host, c.listen);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->Listen, c.want) << c.input << c.host;
    if (!c.asked.empty()) {
      EXPECT_THAT(err_.str(), HasSubstr("Local listen address [" + c.asked + "]: ")) << c.input << c.host;
    } else {
      EXPECT_THAT(err_.str(), Not(HasSubstr("Local listen address"))) << c.input << c.host;
    }
  }
}

TEST_F(SetupTest, EndOfInputTakesEveryDefault) {
  auto r = setup("", true);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->Host, "box:7373");
  EXPECT_EQ(r->Alias, "box");
  EXPECT_EQ(r->Listen, "127.0.0.1:7373");
  EXPECT_THAT(err_.str(), ::testing::StartsWith("Externally visible address clients will use (host:port) [box:7373]: "
                                                "Server alias [box]: Local listen address [127.0.0.1:7373]: \n"));
  // Flags answer their own questions.
  ASSERT_TRUE(db_->Exec(Context::Background(), "DELETE FROM server_config"));
  auto flags = setup("", true, "a", "h:1", "127.0.0.1:0");
  ASSERT_TRUE(flags);
  EXPECT_EQ(flags->Listen, "127.0.0.1:0");
  EXPECT_THAT(err_.str(), Not(HasSubstr("[")));
}

// ---- the lock ----

TEST(ServerLock, CreatesTheFileAndRefusesASecondHolder) {
  testing::TempDir dir;
  const std::string path = dir.Join("a/b/agent.db");
  auto sink = std::make_shared<MemorySink>();
  auto log = memoryLogger(sink);
  auto first = LockDBWithRetry(Context::Background(), *log, path, 0s);
  ASSERT_TRUE(first) << first.error().message();
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(dir.Join("a/b").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  auto second = LockDBWithRetry(Context::Background(), *log, path, 30ms, 5ms);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(), "database " + path +
                                          " is locked by another running server process (is one already running?): "
                                          "resource temporarily unavailable");
  auto lines = sink->Lines();
  ASSERT_EQ(lines.size(), 1u);  // once, however many retries
  EXPECT_THAT(lines[0], HasSubstr("level=INFO msg=\"database locked, waiting for a draining predecessor\" budget=30ms"));
}

TEST(ServerLock, TakesTheLockOnceThePredecessorLetsGo) {
  testing::TempDir dir;
  const std::string path = dir.Join("agent.db");
  auto sink = std::make_shared<MemorySink>();
  auto log = memoryLogger(sink);
  auto first = LockDBWithRetry(Context::Background(), *log, path, 0s);
  ASSERT_TRUE(first);
  Result<std::unique_ptr<DBLock>> second = Fail(std::string("not run"));
  std::thread waiter([&] { second = LockDBWithRetry(Context::Background(), *log, path, 30s, 5ms); });
  // Released only once the waiter has been refused at least once.
  while (sink->Lines().empty()) std::this_thread::sleep_for(1ms);
  first->reset();
  waiter.join();
  EXPECT_TRUE(second) << second.error().message();
}

// ---- the binary ----

struct Login {
  std::string token, fingerprint;
};

// A TCP socket bound to a free port of 127.0.0.1, listening when asked; its host:port in addr.
// -1 when the system refuses.
int LoopbackSocket(bool listen, std::string* addr) {
  int sock = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (sock < 0) return -1;
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sa;
  if (::bind(sock, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || (listen && ::listen(sock, 1) != 0) ||
      ::getsockname(sock, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
    ::close(sock);
    return -1;
  }
  *addr = "127.0.0.1:" + std::to_string(ntohs(sa.sin_port));
  return sock;
}

class ServerBinary : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::mkdir(home().c_str(), 0700), 0);
    std::ofstream(dir_.Join("empty")).flush();
  }
  std::string home() const { return dir_.Join("home"); }
  std::string dbPath() const { return dir_.Join("store/agent.db"); }

  std::unique_ptr<testing::Child> start(std::vector<std::string> args, const std::string& stdin_path = "") {
    std::vector<std::string> all = {"-db", dbPath(), "server"};
    all.insert(all.end(), args.begin(), args.end());
    auto c = std::make_unique<testing::Child>(KIV_AGENT_PATH, all, home(),
                                              stdin_path.empty() ? dir_.Join("empty") : stdin_path,
                                              dir_.Join("stdout"));
    EXPECT_TRUE(c->started());
    return c;
  }
  // A store with an identity listening on listen, one session, and a shell call c1 a previous
  // process left running with output printed (requested: listed by an assistant message). The
  // call's row id, 0 after a failure.
  int64_t SeedRunningCall(const std::string& listen, bool requested, const std::string& output) {
    auto db = db::DB::Open(dbPath());
    EXPECT_TRUE(db) << db.error().message();
    if (!db) return 0;
    const Context ctx = Context::Background();
    auto cert = netcfg::GenerateCert("example:1");
    EXPECT_TRUE(cert);
    if (!cert) return 0;
    EXPECT_TRUE(db::SetServerConfig(**db, ctx, db::ServerConfig{0, "home", "example:1", listen, cert->CertPEM,
                                                                 cert->KeyPEM, std::string(64, 'a'), 0}));
    auto p = (*db)->Exec(ctx, "INSERT INTO projects (name, created_at, updated_at) VALUES ('app', 1, 1)");
    EXPECT_TRUE(p) << p.error().message();
    if (!p) return 0;
    auto s = (*db)->Exec(ctx, "INSERT INTO sessions (title, created_at, updated_at, project_id) VALUES ('t', 1, 1, ?)",
                         p->last_insert_id);
    EXPECT_TRUE(s) << s.error().message();
    if (!s) return 0;
    int64_t asked_at = 0;
    if (requested) {
      db::NewMessage ask;
      ask.SessionID = s->last_insert_id;
      ask.Role = "assistant";
      ask.ToolCalls = R"([{"id":"c1","type":"function","function":{"name":"shell","arguments":"{}"}}])";
      auto asked = db::AddMessage(**db, ctx, ask);
      EXPECT_TRUE(asked) << asked.error().message();
      if (!asked) return 0;
      asked_at = asked->ID;
    }
    auto call = db::CreateToolCall(**db, ctx, s->last_insert_id, asked_at, "c1", "shell", "{}", {});
    EXPECT_TRUE(call) << call.error().message();
    if (!call) return 0;
    EXPECT_TRUE(db::MarkToolRunning(**db, ctx, call->ID));
    if (!output.empty()) {
      EXPECT_TRUE(db::AppendToolOutput(**db, ctx, call->ID, output));
    }
    EXPECT_TRUE((*db)->Close());
    return call->ID;
  }

  // The address the server listens on, from its "listening" line.
  std::string listening(testing::Child& c) {
    auto addr = c.WaitMatch(std::regex("msg=listening addr=(\\S+) "));
    EXPECT_TRUE(addr) << c.Err();
    return addr.value_or("");
  }
  Login blob(testing::Child& c) {
    Login l;
    l.token = c.WaitMatch(std::regex("\ntoken: ([0-9a-f]{64})\n")).value_or("");
    l.fingerprint = c.WaitMatch(std::regex("\nfingerprint: ([0-9a-f]{64})\n")).value_or("");
    return l;
  }
  Login stored() {
    auto db = db::DB::OpenReadOnly(dbPath());
    EXPECT_TRUE(db) << db.error().message();
    if (!db) return {};
    auto id = db::GetServerConfig(**db, Context::Background());
    EXPECT_TRUE(id);
    if (!id) return {};
    return Login{id->Token, netcfg::Fingerprint(id->CertPEM).value_or("")};
  }

  testing::TempDir dir_;
};

TEST_F(ServerBinary, FirstRunRefusalsLeaveNoIdentity) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const Case cases[] = {
      {{}, "no server configured for this user — run setup once: 'kiv-agent server -alias NAME -host HOST:PORT' "
           "(add -listen to change the bind address)"},
      {{"-host", "example"}, "-host \"example\" must be host:port: address example: missing port in address"},
      // A port nobody can dial is refused before it is stored, not found out at every later start.
      {{"-host", "127.0.0.1:"},
       "-host \"127.0.0.1:\" must be host:port: address 127.0.0.1:: port \"\" is not a number from 1 to 65535"},
      {{"-host", "box:0"}, "-host \"box:0\" must be host:port: address box:0: port \"0\" is not a number from 1 to 65535"},
      {{"-host", "box:7373", "-listen", "127.0.0.1:"},
       "-listen \"127.0.0.1:\" must be host:port: port \"\" is not a number from 0 to 65535"},
  };
  for (const auto& c : cases) {
    auto child = start(c.args);
    auto status = child->Wait();
    ASSERT_TRUE(status);
    EXPECT_EQ(*status, 1);
    // The whole error, as the log line quotes it.
    EXPECT_THAT(child->Err(), HasSubstr(" level=ERROR msg=\"server exited\" err=" + Quote(c.err) + "\n"));
    auto db = db::DB::OpenReadOnly(dbPath());
    ASSERT_TRUE(db);
    auto id = db::GetServerConfig(**db, Context::Background());
    ASSERT_FALSE(id);
    EXPECT_TRUE(Is(id.error(), db::ErrNotFound));
  }
  // Help asked for is no misuse: it goes to standard output, exit 0.
  auto usage = start({"-h"});
  EXPECT_EQ(usage->Wait(), 0);
  std::ifstream printed(dir_.Join("stdout"));
  const std::string usage_out((std::istreambuf_iterator<char>(printed)), std::istreambuf_iterator<char>());
  EXPECT_THAT(usage_out, ::testing::StartsWith("Usage: kiv-agent server [-db PATH] [-listen ADDR] [-alias NAME] "
                                                  "[-host HOST:PORT]\n\n  -alias string\n"));
  auto bad = start({"-frob"});
  EXPECT_EQ(bad->Wait(), 2);
  EXPECT_THAT(bad->Err(), ::testing::StartsWith("flag provided but not defined: -frob\nUsage: kiv-agent server"));
}

TEST_F(ServerBinary, ServesTheTokenHolderAndDrainsOnSIGTERM) {
  auto server = start({"-host", "example.test:7373", "-alias", "home", "-listen", "127.0.0.1:0"});
  const std::string addr = listening(*server);
  ASSERT_FALSE(addr.empty());
  const std::string err = server->Err();
  Login login = blob(*server);
  EXPECT_EQ(login.token, stored().token);
  EXPECT_EQ(login.fingerprint, stored().fingerprint);
  EXPECT_THAT(err, HasSubstr("\nServer \"home\" configured (TLS cert + bearer token generated).\n"
                             "Hand this blob to clients so they can log in:\n\nkiv-agent login\nalias: home\n"
                             "host: example.test:7373\n"));
  EXPECT_THAT(err, ::testing::ContainsRegex("level=INFO msg=\"server started\" db=\\S+agent.db providers=0 models=[0-9]+ "
                                            "sessions=0 \"?catalog providers\"?=[1-9][0-9]* \"?catalog models\"?=[1-9]"));
  EXPECT_THAT(err, HasSubstr("msg=listening addr=" + addr + " alias=home scheme=wss\n"));
  EXPECT_THAT(err, Not(HasSubstr("level=WARN")));
  EXPECT_LT(err.find("server started"), err.find("msg=listening"));

  // A wrong token is refused at the upgrade.
  auto refused = rpc::Client::Dial(Within(10s), "wss://" + addr, std::string(64, '0'), login.fingerprint);
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().message(), HasSubstr("HTTP 401 unauthorized"));

  // Declared before the client: its hook may still run while the client shuts down.
  std::mutex mu;
  std::vector<std::string> served;
  auto client = DialHost(Within(10s), "wss://" + addr, login.token, login.fingerprint);
  ASSERT_TRUE(client) << client.error().message();
  (*client)->SetTrafficHook([&](const rpc::TrafficEvent& ev) {
    std::lock_guard<std::mutex> g(mu);
    if (!ev.Out && !ev.Done && !ev.OneWay) served.push_back(ev.Method);
  });
  auto st = (*client)->Call(Within(10s), "frob.nothing", std::nullopt);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "rpc -32601: method not found: frob.nothing");

  server->Signal(SIGTERM);
  auto status = server->Wait();
  ASSERT_TRUE(status) << server->Err();
  EXPECT_EQ(*status, 0) << server->Err();
  EXPECT_TRUE(server->WaitFor("level=INFO msg=\"shutting down (draining)\"\n"));
  EXPECT_THAT(server->Err(), Not(HasSubstr("server exited")));
  // The peer was asked to drain, then closed with 1000 "bye".
  {
    auto [closed, cancel] = Context::WithTimeout((*client)->DoneContext(), 10s);
    std::mutex wmu;
    std::condition_variable cv;
    std::unique_lock<std::mutex> lk(wmu);
    (void)closed.Wait(lk, cv, [] { return false; });
    cancel();
  }
  auto cause = (*client)->Err();
  ASSERT_TRUE(cause);
  const rpc::CloseInfo* close = As<rpc::CloseInfo>(*cause);
  ASSERT_NE(close, nullptr) << cause->message();
  EXPECT_EQ(close->code, 1000);
  EXPECT_EQ(close->reason, "bye");
  std::lock_guard<std::mutex> g(mu);
  EXPECT_THAT(served, ::testing::Contains("drain"));
  EXPECT_EQ(ReadFileText(dir_.Join("stdout")), "");
}

// Code that logs without a logger of its own (the store's migrations here) writes into the
// server's log in the server's format.
TEST_F(ServerBinary, TheLogHasOneFormat) {
  auto server = start({"-host", "example.test:7373", "-alias", "home", "-listen", "127.0.0.1:0"});
  ASSERT_FALSE(listening(*server).empty());
  server->Signal(SIGTERM);
  ASSERT_EQ(server->Wait(), 0) << server->Err();
  const std::string err = server->Err();
  // A new store is one line, not one per migration.
  EXPECT_THAT(err, ::testing::StartsWith("time="));
  EXPECT_THAT(err, ::testing::ContainsRegex("^time=\\S+ level=INFO msg=\"created the store\" path=\\S+ migrations="));
  EXPECT_THAT(err, ::testing::Not(::testing::HasSubstr("schema migration")));
  std::istringstream lines(err);
  int logged = 0;
  for (std::string line; std::getline(lines, line);) {
    EXPECT_FALSE(std::regex_search(line, std::regex("^[0-9]{4}/[0-9]{2}/[0-9]{2} "))) << line;
    if (line.find(" level=") == std::string::npos) continue;
    ++logged;
    EXPECT_TRUE(std::regex_search(line, std::regex("^time=\\S+ level=(DEBUG|INFO|WARN|ERROR) msg="))) << line;
  }
  EXPECT_GT(logged, 3);
}

TEST_F(ServerBinary, LaterRunsKeepTheIdentity) {
  {
    auto first = start({"-host", "example.test:7373", "-alias", "home", "-listen", "127.0.0.1:0"});
    ASSERT_FALSE(listening(*first).empty());
    first->Signal(SIGINT);
    ASSERT_EQ(first->Wait(), 0);
  }
  const Login before = stored();
  auto again = start({"-alias", "other", "-host", "elsewhere:1", "-listen", "127.0.0.1:0"});
  const std::string addr = listening(*again);
  const std::string err = again->Err();
  EXPECT_THAT(err, HasSubstr("level=WARN msg=\"server identity already configured; -alias/-host ignored (they name a "
                             "new server only at its first run)\"\n"));
  EXPECT_THAT(err, HasSubstr("alias=home scheme=wss"));
  EXPECT_THAT(err, Not(HasSubstr("configured (TLS cert")));
  again->Signal(SIGTERM);
  EXPECT_EQ(again->Wait(), 0);
  EXPECT_EQ(stored().token, before.token);
  auto db = db::DB::OpenReadOnly(dbPath());
  ASSERT_TRUE(db);
  auto id = db::GetServerConfig(**db, Context::Background());
  ASSERT_TRUE(id);
  EXPECT_EQ(id->Alias, "home");
  EXPECT_EQ(id->Host, "example.test:7373");
  EXPECT_EQ(id->Listen, "127.0.0.1:0");  // the first run's -listen; later ones are for that run only
}

// A second server on a store another one holds waits for the lock; a stop signal ends that wait
// at once, with the lock's refusal, and leaves the first server serving.
TEST_F(ServerBinary, AStopSignalEndsTheWaitForTheLock) {
  auto first = start({"-host", "example.test:7373", "-alias", "home", "-listen", "127.0.0.1:0"});
  ASSERT_FALSE(listening(*first).empty()) << first->Err();
  for (int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(strsignal(sig));
    auto second = start({"-listen", "127.0.0.1:0"});
    ASSERT_TRUE(second->WaitFor("msg=\"database locked, waiting for a draining predecessor\" budget=35s"))
        << second->Err();
    const auto signalled = std::chrono::steady_clock::now();
    second->Signal(sig);
    auto status = second->Wait(10s);
    const auto took = std::chrono::steady_clock::now() - signalled;
    ASSERT_TRUE(status) << "still waiting 10s after the signal:\n" << second->Err();
    EXPECT_EQ(*status, 1);
    EXPECT_LT(took, 1s);
    EXPECT_THAT(second->Err(), HasSubstr(" level=ERROR msg=\"server exited\" err=" +
                                         Quote("database " + dbPath() +
                                               " is locked by another running server process (is one already "
                                               "running?): resource temporarily unavailable") +
                                         "\n"));
    EXPECT_THAT(second->Err(), Not(HasSubstr("server started")));
  }
  // The first server never noticed.
  first->Signal(SIGTERM);
  EXPECT_EQ(first->Wait(), 0) << first->Err();
  EXPECT_THAT(first->Err(), Not(HasSubstr("server exited")));
}

// A port held by another socket: the server ends before it repairs anything.
TEST_F(ServerBinary, AnAddressInUseChangesNothing) {
  std::string taken;
  const int sock = LoopbackSocket(true, &taken);
  ASSERT_GE(sock, 0);
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{sock};

  // A store with an identity and a tool call a previous process left running.
  const int64_t call_id = SeedRunningCall(taken, false, "");
  ASSERT_GT(call_id, 0);
  auto statusOf = [&] {
    auto db = db::DB::OpenReadOnly(dbPath());
    EXPECT_TRUE(db);
    if (!db) return std::string();
    auto row = (*db)->QueryRow(Context::Background(), "SELECT status FROM tool_calls WHERE id = ?", call_id);
    std::string status;
    EXPECT_TRUE(row.Scan({&status}));
    return status;
  };

  auto blocked = start({});
  EXPECT_EQ(blocked->Wait(), 1);
  EXPECT_THAT(blocked->Err(), HasSubstr("msg=\"server exited\" err=\"listen on " + taken + ": "));
  EXPECT_THAT(blocked->Err(), Not(HasSubstr("recovered tool calls")));
  EXPECT_EQ(statusOf(), "running");

  // The same store on a free port: the call is failed and the repair logged.
  auto server = start({"-listen", "127.0.0.1:0"});
  ASSERT_FALSE(listening(*server).empty());
  EXPECT_THAT(server->Err(),
              HasSubstr("level=WARN msg=\"recovered tool calls left in-flight by a previous server process\" count=1\n"));
  server->Signal(SIGTERM);
  EXPECT_EQ(server->Wait(), 0);
  EXPECT_EQ(statusOf(), "failed");
}

// A call a crashed server left running: the next start ends it before anything is served, and
// its answer carries what it had printed, not a claim that it never ran.
TEST_F(ServerBinary, ACallLeftRunningIsEndedWithWhatItPrinted) {
  const int64_t call_id = SeedRunningCall("127.0.0.1:0", true, "half way\n");
  ASSERT_GT(call_id, 0);
  auto server = start({});
  ASSERT_FALSE(listening(*server).empty());
  server->Signal(SIGTERM);
  EXPECT_EQ(server->Wait(), 0);

  auto db = db::DB::OpenReadOnly(dbPath());
  ASSERT_TRUE(db);
  auto row = db::ToolCallByID(**db, Context::Background(), call_id);
  ASSERT_TRUE(row) << row.error().message();
  EXPECT_EQ(row->Status, "failed");
  EXPECT_EQ(row->Error, db::kRecoveredToolError);
  EXPECT_EQ(row->Output, "half way\n");
  auto msgs = db::ListMessages(**db, Context::Background(), row->SessionID);
  ASSERT_TRUE(msgs);
  ASSERT_EQ(msgs->size(), 3u);
  EXPECT_EQ((*msgs)[1].Role, "tool");
  EXPECT_EQ((*msgs)[1].Content, std::string(db::kRecoveredToolAnswer) + "\npartial output:\nhalf way\n");
  // The turn that ran the call was cut with the process: its session says so.
  EXPECT_EQ((*msgs)[2].Role, "error");
  EXPECT_EQ((*msgs)[2].Content, rpc::kTurnCutText);
}

// Standard input on the null device counts as a terminal: the three questions are asked and the
// end of input answers each with its default.
TEST_F(ServerBinary, TheNullDeviceAnswersEveryQuestionWithItsDefault) {
  auto server = start({}, "/dev/null");
  ASSERT_TRUE(server->WaitFor("Local listen address [127.0.0.1:7373]: ")) << server->Err();
  ASSERT_TRUE(server->WaitFor("\nfingerprint: ")) << server->Err();
  char host[256] = {};
  ASSERT_EQ(::gethostname(host, sizeof host - 1), 0);
  const std::string h = host;
  // (after the store's migration lines)
  EXPECT_THAT(server->Err(), HasSubstr("\nExternally visible address clients will use (host:port) [" + h +
                                       ":7373]: Server alias [" + h + "]: Local listen address "
                                       "[127.0.0.1:7373]: \nServer \"" + h + "\" configured"));
  // The default address may be taken on this machine; either way the identity is stored.
  auto line = server->WaitMatch(std::regex("(msg=listening|msg=\"server exited\")"));
  ASSERT_TRUE(line) << server->Err();
  if (*line == "msg=listening") server->Signal(SIGTERM);
  ASSERT_TRUE(server->Wait());
  auto db = db::DB::OpenReadOnly(dbPath());
  ASSERT_TRUE(db);
  auto id = db::GetServerConfig(**db, Context::Background());
  ASSERT_TRUE(id);
  EXPECT_EQ(id->Host, h + ":7373");
  EXPECT_EQ(id->Alias, h);
  EXPECT_EQ(id->Listen, "127.0.0.1:7373");
}

// A first run at a terminal that names its own port and takes the other defaults: the server
// listens where the blob sends clients, and a client's dial there is answered.
TEST_F(ServerBinary, AFirstRunWithItsOwnPortServesWhereTheBlobPoints) {
  // The port is probed free and closed again so that the server can take it; on a busy machine
  // another process may take it first. That run is not this test's subject: it is made again on
  // a fresh store and another port.
  for (int attempt = 1;; ++attempt) {
    std::string addr;
    const int sock = LoopbackSocket(false, &addr);
    ASSERT_GE(sock, 0);
    ::close(sock);
    std::filesystem::remove_all(dir_.Join("store"));

    testing::PtyScreen::Options o;
    o.argv = {"/usr/bin/env", "HOME=" + home(), KIV_AGENT_PATH, "-db", dbPath(), "server"};
    o.cols = 200;
    auto started = testing::PtyScreen::Start(o);
    ASSERT_TRUE(started) << started.error().message();
    auto& pty = **started;  // its destructor kills the server's group on every path out
    auto asked = [&](const std::string& text) {
      return pty.WaitFor([&] { return pty.Output().find(text) != std::string::npos; }, 60s);
    };
    ASSERT_TRUE(asked("Externally visible address clients will use (host:port) [")) << pty.Output();
    ASSERT_TRUE(pty.Type(addr + "\r"));
    ASSERT_TRUE(asked("Server alias [")) << pty.Output();
    ASSERT_TRUE(pty.Key("enter"));
    ASSERT_TRUE(asked("Local listen address [")) << pty.Output();
    ASSERT_TRUE(pty.Key("enter"));
    ASSERT_TRUE(pty.WaitFor(
        [&] {
          const std::string out = pty.Output();
          return out.find("msg=listening") != std::string::npos || out.find("msg=\"server exited\"") != std::string::npos;
        },
        60s))
        << pty.Output();
    EXPECT_THAT(pty.Output(), HasSubstr("Local listen address [" + addr + "]: "));
    EXPECT_THAT(pty.Output(), HasSubstr("\nhost: " + addr + "\r"));
    if (pty.Output().find("msg=listening") == std::string::npos && attempt < 5 &&
        pty.Output().find("listen on " + addr + ": ") != std::string::npos) {
      (void)pty.WaitExit(30s);
      continue;
    }
    EXPECT_THAT(pty.Output(), HasSubstr("msg=listening addr=" + addr + " "));

    Login login = stored();
    auto client = DialHost(Within(10s), "wss://" + addr, login.token, login.fingerprint);
    EXPECT_TRUE(client) << client.error().message();
    if (client) (*client)->Close();
    ASSERT_TRUE(pty.Signal(SIGTERM));
    EXPECT_EQ(pty.WaitExit(30s), 0) << pty.Output();
    return;
  }
}

// A second server on the same store waits for the first; once the first has stopped it starts.
TEST_F(ServerBinary, ASecondServerWaitsForTheLock) {
  auto first = start({"-host", "example.test:7373", "-listen", "127.0.0.1:0"});
  ASSERT_FALSE(listening(*first).empty());
  auto second = start({"-listen", "127.0.0.1:0"});
  ASSERT_TRUE(second->WaitFor("level=INFO msg=\"database locked, waiting for a draining predecessor\" budget=35s\n"))
      << second->Err();
  EXPECT_THAT(second->Err(), Not(HasSubstr("server started")));
  first->Signal(SIGTERM);
  EXPECT_EQ(first->Wait(), 0);
  ASSERT_FALSE(listening(*second).empty()) << second->Err();
  const std::string err = second->Err();
  // Logged once, however many times it retried.
  EXPECT_EQ(err.find("database locked"), err.rfind("database locked"));
  second->Signal(SIGTERM);
  EXPECT_EQ(second->Wait(), 0);
}

}  // namespace
}  // namespace kiv::cmd

namespace kiv::cmd {
namespace {

// A one-shot command that creates this user's store on its first run keeps the store's migration
// lines off the user's terminal: standard error holds its own message alone.
// A one-shot verb or a client looks for its server in the store and makes none: a mistyped -db
// creates neither a directory nor a file, and the answer names where it looked. The local login
// verbs keep their store (login writes it) and say the same without a path.
TEST_F(ServerBinary, ClientRolesMakeNoStoreAndLoginVerbsKeepTheirs) {
  const std::string db = dir_.Join("fresh/agent.db");
  {
    testing::Child c(KIV_AGENT_PATH, {"-db", db, "session", "list"}, home(), dir_.Join("empty"), dir_.Join("stdout"));
    EXPECT_EQ(c.Wait(), 1);
    EXPECT_EQ(c.Err(), "kiv-agent: no server configured: there is no per-user database at " + db +
                           " — run 'kiv-agent login' with a server's blob, or 'kiv-agent server' to set one up (or "
                           "check -db and KIV_DB)\n");
    EXPECT_FALSE(std::filesystem::exists(dir_.Join("fresh")));
  }
  {
    testing::Child c(KIV_AGENT_PATH, {"-db", db, "auth", "list"}, home(), dir_.Join("empty"), dir_.Join("stdout"));
    EXPECT_EQ(c.Wait(), 1);
    EXPECT_EQ(c.Err(),
              "kiv-agent: no server configured — run 'kiv-agent login' with a server's blob, or 'kiv-agent server' "
              "to set one up\n");
  }
}

// A file that holds no store is refused by the server as it is, never replaced by a fresh store.
TEST_F(ServerBinary, AFileThatIsNoStoreIsRefusedAndKept) {
  ASSERT_EQ(::mkdir(dir_.Join("store").c_str(), 0700), 0);
  std::ofstream(dbPath(), std::ios::binary) << "x";
  auto server = start({"-host", "example.test:7373", "-listen", "127.0.0.1:0"});
  EXPECT_EQ(server->Wait(), 1) << server->Err();
  EXPECT_THAT(server->Err(), HasSubstr(dbPath() + " is not a kiv-agent store: its 1 bytes are not an SQLite database"));
  EXPECT_EQ(ReadFileText(dbPath()), "x");
}

// `server 2>&1 | tee log` ended by one ctrl+c: the log's reader goes first, and the server still
// drains and exits 0 instead of dying of the write to the closed pipe.
TEST_F(ServerBinary, ALogPipeWhoseReaderWentDoesNotKillTheDrain) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  const std::vector<std::string> args = {KIV_AGENT_PATH, "-db", dbPath(), "server", "-host", "example.test:7373",
                                         "-listen", "127.0.0.1:0"};
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::alarm(900);
    int in = ::open(dir_.Join("empty").c_str(), O_RDONLY);
    ::dup2(in, 0);
    ::dup2(fds[1], 1);
    ::dup2(fds[1], 2);
    ::syscall(SYS_close_range, 3U, ~0U, 0U);
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    const std::string env_home = "HOME=" + home();
    char* envp[] = {const_cast<char*>(env_home.c_str()), const_cast<char*>("PATH=/usr/bin:/bin"), nullptr};
    ::execve(args[0].c_str(), argv.data(), envp);
    ::_exit(127);
  }
  ::close(fds[1]);
  // Stopped by pid on every way out.
  struct Reaper {
    pid_t pid;
    bool reaped = false;
    ~Reaper() {
      if (!reaped) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
      }
    }
  } reaper{pid};
  std::string log;
  char buf[4096];
  while (log.find("msg=listening") == std::string::npos) {
    ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    ASSERT_GT(n, 0) << log;
    log.append(buf, static_cast<size_t>(n));
  }
  ::close(fds[0]);  // the reader goes, as tee does on the same ctrl+c
  ASSERT_EQ(::kill(pid, SIGINT), 0);
  int st = 0;
  ASSERT_EQ(::waitpid(pid, &st, 0), pid);
  reaper.reaped = true;
  EXPECT_TRUE(WIFEXITED(st)) << "ended by signal " << (WIFSIGNALED(st) ? WTERMSIG(st) : 0);
  if (WIFEXITED(st)) {
    EXPECT_EQ(WEXITSTATUS(st), 0);
  }
}

}  // namespace
}  // namespace kiv::cmd

namespace kiv::cmd {
namespace {

// The drain waits for each peer's answer; a second stop signal meanwhile changes nothing.
TEST_F(ServerBinary, ASecondSignalDoesNotCutTheDrainShort) {
  auto server = start({"-host", "example.test:7373", "-listen", "127.0.0.1:0"});
  const std::string addr = listening(*server);
  ASSERT_FALSE(addr.empty());
  Login login = blob(*server);
  auto client = DialHost(Within(10s), "wss://" + addr, login.token, login.fingerprint);
  ASSERT_TRUE(client) << client.error().message();
  std::mutex mu;
  std::condition_variable cv;
  bool asked = false, release = false;
  // Released on every way out, so the client's request thread can be joined.
  struct Releaser {
    std::mutex& mu;
    std::condition_variable& cv;
    bool& release;
    ~Releaser() {
      std::lock_guard<std::mutex> g(mu);
      release = true;
      cv.notify_all();
    }
  } releaser{mu, cv, release};
  (*client)->OnRequest("drain", [&](const Context&, const json::Value&) -> Result<json::Value> {
    std::unique_lock<std::mutex> lk(mu);
    asked = true;
    cv.notify_all();
    cv.wait(lk, [&] { return release; });
    return json::Value("ok");
  });
  // The dial ends when the upgrade's answer arrives, which the server writes before it counts the
  // connection among those a drain asks: an answered call shows it counts this one.
  auto st = (*client)->Call(Within(10s), "frob.nothing", std::nullopt);
  ASSERT_FALSE(st);
  ASSERT_EQ(st.error().message(), "rpc -32601: method not found: frob.nothing");
  server->Signal(SIGTERM);
  {
    std::unique_lock<std::mutex> lk(mu);
    ASSERT_TRUE(cv.wait_for(lk, 30s, [&] { return asked; }));
  }
  server->Signal(SIGINT);
  // Still draining: the peer has not answered.
  EXPECT_FALSE(server->Wait(500ms).has_value());
  {
    std::lock_guard<std::mutex> g(mu);
    release = true;
    cv.notify_all();
  }
  auto status = server->Wait();
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 0) << server->Err();
  const std::string err = server->Err();
  EXPECT_EQ(err.find("shutting down (draining)"), err.rfind("shutting down (draining)"));
}

}  // namespace
}  // namespace kiv::cmd
