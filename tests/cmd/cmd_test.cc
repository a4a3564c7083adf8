// The executable's front door, run as the real built binary in a temporary HOME.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <map>
#include <mutex>
#include <regex>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/context.h"
#include "cmd/kiv-agent/entry.h"
#include "db/core/db.h"
#include "db/config/server_identity.h"
#include "docs/manual.h"
#include "llm/llm.h"
#include "netcfg/cert.h"
#include "rpc/transport/client.h"
#include "rpc/server.h"
#include "base/log.h"
#include "testing/child_process.h"
#include "testing/files.h"
#include "testing/temp_dir.h"
#include "verbs/verbs.h"

namespace kiv::cmd {
namespace {

using kiv::testing::ReadFileText;
using kiv::testing::WriteFileText;

using ::testing::HasSubstr;
using ::testing::StartsWith;

using Outcome = kiv::testing::Finished;

// The store logs its schema migrations on the process's default logger when it creates a
// database; those lines are not the verbs' output.
std::string withoutLogLines(const std::string& text) {
  static const std::regex log_line(
      R"(^(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} (DEBUG|INFO|WARN|ERROR) |time=\S+ level=(DEBUG|INFO|WARN|ERROR) ).*)");
  std::istringstream in(text);
  std::string line, out;
  while (std::getline(in, line)) {
    if (std::regex_match(line, log_line)) continue;
    out += line + "\n";
  }
  if (!text.empty() && text.back() != '\n' && !out.empty()) out.pop_back();
  return out;
}

bool exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

// The process runs with HOME set to the home directory, KIV_SERVER and KIV_DB only as given, and
// the standard input read from a file.
class Binary : public ::testing::Test {
 protected:
  std::string home() const { return dir_.Join("home"); }
  std::string defaultDB() const { return home() + "/.kiv-agent/agent.db"; }

  void SetUp() override { ASSERT_EQ(::mkdir(home().c_str(), 0700), 0); }

  Outcome run(const std::vector<std::string>& args, const std::string& input = "",
          const std::map<std::string, std::string>& env = {}, const std::string& argv0 = KIV_AGENT_PATH) {
    std::string in = dir_.Join("stdin"), out = dir_.Join("stdout"), err = dir_.Join("stderr");
    WriteFileText(in, input);
    std::vector<std::string> envs = {"HOME=" + home(), "PATH=/usr/bin:/bin"};
    for (const auto& [k, v] : env) envs.push_back(k + "=" + v);
    std::vector<std::string> argv = {argv0};
    argv.insert(argv.end(), args.begin(), args.end());
    // Everything the child needs is built before the fork.
    std::vector<char*> cargv, cenv;
    for (auto& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    for (auto& e : envs) cenv.push_back(e.data());
    cenv.push_back(nullptr);
    pid_t pid = ::fork();
    if (pid == 0) {
      // A watchdog that outlives execve: a verb that blocks fails its test instead of hanging it.
      ::alarm(60);
      int fin = ::open(in.c_str(), O_RDONLY);
      int fout = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      int ferr = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      ::dup2(fin, 0);
      ::dup2(fout, 1);
      ::dup2(ferr, 2);
      ::execve(KIV_AGENT_PATH, cargv.data(), cenv.data());
      ::_exit(127);
    }
    Outcome r;
    int st = 0;
    ::waitpid(pid, &st, 0);
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    r.out = ReadFileText(out);
    r.err = withoutLogLines(ReadFileText(err));
    return r;
  }

  testing::TempDir dir_;
};

TEST_F(Binary, NoVerbPrintsTheShortUsage) {
  Outcome r = run({});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, UsageText());
  EXPECT_THAT(r.err, ::testing::EndsWith("text does, when no heading does), or \"all\"\n"));
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 30);
}

// The usage and the manual name every global flag the parser takes, and the parser takes every
// flag they name: both come from the one table.
TEST_F(Binary, HelpAndManualNameEveryGlobalFlag) {
  auto chapters = docs::Chapters();
  ASSERT_TRUE(chapters) << chapters.error().message();
  std::string clients;
  for (const auto& c : *chapters) {
    if (c.Name == "clients") clients = c.Text;
  }
  ASSERT_FALSE(clients.empty());
  const std::string usage = UsageText();
  ASSERT_EQ(GlobalFlags().size(), 3u);
  for (const GlobalFlag& f : GlobalFlags()) {
    const std::string flag = "-" + std::string(f.name);
    SCOPED_TRACE(flag);
    EXPECT_THAT(usage, HasSubstr("\n  " + flag + " " + std::string(f.value) + "  "));
    EXPECT_THAT(clients, HasSubstr("| `" + flag + " " + std::string(f.value) + "` |"));
    // The binary takes it before the verb, with its default as the value.
    Outcome r = run({flag + "=" + f.def(), "version"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_THAT(r.out, StartsWith("kiv-agent "));
  }
  // The usage lists no flag the table does not hold.
  const auto start = usage.find("Global flags");
  const auto end = usage.find("\n\n", start);
  std::istringstream lines(usage.substr(start, end - start));
  for (std::string line; std::getline(lines, line);) {
    if (!line.starts_with("  -")) continue;
    const std::string name = line.substr(3, line.find(' ', 3) - 3);
    EXPECT_TRUE(std::any_of(GlobalFlags().begin(), GlobalFlags().end(),
                            [&](const GlobalFlag& f) { return f.name == name; }))
        << line;
  }
  // A command the shell takes is in the help: chat, with its own help.
  Outcome help = run({"help"});
  EXPECT_THAT(help.out, HasSubstr("\n  chat  "));
  Outcome chat = run({"help", "chat"});
  EXPECT_THAT(chat.out, HasSubstr("\n  chat <session_id> <message...>  send one message"));
}

TEST_F(Binary, HelpForms) {
  for (std::string verb : {"help", "-h", "--help"}) {
    Outcome r = run({verb});
    EXPECT_EQ(r.status, 0) << verb;
    EXPECT_EQ(r.out, LongHelpText()) << verb;
    EXPECT_EQ(r.err, "");
  }
  Outcome job = run({"help", "job"});
  EXPECT_EQ(job.status, 0);
  EXPECT_THAT(job.out, StartsWith("job  list and manage background jobs\n"));
  // Help for a word the tree does not know is a usage error, as the command itself would be.
  Outcome unknown = run({"help", "frob"});
  EXPECT_EQ(unknown.status, 2);
  EXPECT_EQ(unknown.out, "");
  EXPECT_THAT(unknown.err,
              StartsWith("kiv-agent: unknown command: frob\ncommands (same operations as the kiv-agent verbs):\n"));
}

TEST_F(Binary, VersionForms) {
  const std::string want = "kiv-agent " + VersionText() + "\n";
  for (std::vector<std::string> args : std::vector<std::vector<std::string>>{
           {"version"}, {"-v"}, {"-db", "/tmp/x.db", "-v"}, {"--", "version"}, {"--db=/tmp/x.db", "version"}}) {
    Outcome r = run(args);
    EXPECT_EQ(r.status, 0) << ::testing::PrintToString(args);
    EXPECT_EQ(r.out, want) << ::testing::PrintToString(args);
  }
  // The build is stamped from the checkout's commit, or says it is not.
  EXPECT_THAT(want, ::testing::MatchesRegex(
                        "kiv-agent ([0-9a-f]+ [0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}Z|dev \\(unstamped\\))\n"));
}

TEST_F(Binary, FlagErrorsEndWithTheShortUsage) {
  struct Case {
    std::vector<std::string> args;
    std::string message;  // before the usage; empty for a usage request
  };
  const Case cases[] = {
      {{"-x"}, "flag provided but not defined: -x\n"},
      {{"--frob=1", "version"}, "flag provided but not defined: -frob\n"},
      {{"-db"}, "flag needs an argument: -db\n"},
      {{"-help"}, ""},
      {{"--h"}, ""},
      {{"-db", "/tmp/x.db"}, ""},  // no verb left
  };
  for (const auto& c : cases) {
    Outcome r = run(c.args);
    EXPECT_EQ(r.status, 2) << ::testing::PrintToString(c.args);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.message + UsageText()) << ::testing::PrintToString(c.args);
  }
}

TEST_F(Binary, UnknownVerbs) {
  for (std::string verb : {"sessions", "jobs", "new", "frob", "Session"}) {
    Outcome r = run({verb, "list"});
    EXPECT_EQ(r.status, 2) << verb;
    EXPECT_EQ(r.err, "kiv-agent: unknown verb \"" + verb + "\"\n\n" + LongHelpText()) << verb;
  }
}

TEST_F(Binary, GlobalServerAndDatabaseFlags) {
  // session list runs through the one-shot runner, which resolves the server in the database.
  Outcome env_only = run({"session", "list"}, "", {{"KIV_SERVER", "alpha"}});
  EXPECT_EQ(env_only.status, 1);
  EXPECT_THAT(env_only.err, StartsWith("kiv-agent: no server named \"alpha\""));
  // Looking for a server makes no store: the server's first run and login do.
  EXPECT_FALSE(exists(defaultDB()));

  Outcome both = run({"-server", "beta", "session", "list"}, "", {{"KIV_SERVER", "alpha"}});
  EXPECT_EQ(both.status, 1);
  EXPECT_THAT(both.err, StartsWith("kiv-agent: no server named \"beta\""));

  Outcome none = run({"session", "list"}, "", {{"KIV_SERVER", ""}});
  EXPECT_EQ(none.status, 1);
  EXPECT_THAT(none.err, StartsWith("kiv-agent: no server configured"));

  std::string env_db = dir_.Join("env.db"), flag_db = dir_.Join("flag.db");
  run({"auth"}, "", {{"KIV_DB", env_db}});
  EXPECT_TRUE(exists(env_db));
  run({"-db", flag_db, "auth"}, "", {{"KIV_DB", env_db + ".other"}});
  EXPECT_TRUE(exists(flag_db));
  EXPECT_FALSE(exists(env_db + ".other"));
}

TEST_F(Binary, EmptyKIVDBKeepsTheDefaultPath) {
  Outcome r = run({"auth"}, "", {{"KIV_DB", ""}});
  EXPECT_EQ(r.status, 2);
  EXPECT_TRUE(exists(defaultDB()));
}

TEST_F(Binary, ProcessNameIsTheProgramsBaseName) {
  // login without a file waits for its standard input, which keeps the process alive to look at.
  int in[2];
  ASSERT_EQ(::pipe(in), 0);
  std::string home_env = "HOME=" + home();
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(in[0], 0);
    ::close(in[1]);
    int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 1);
    ::dup2(null, 2);
    const char* argv[] = {"/some/where/kiv-agent-with-a-long-name", "login", nullptr};
    const char* envp[] = {home_env.c_str(), nullptr};
    ::execve(KIV_AGENT_PATH, const_cast<char**>(argv), const_cast<char**>(envp));
    ::_exit(127);
  }
  ::close(in[0]);
  // The name is set early in start-up, which on a sanitized build under load takes seconds: the
  // bound only guards against a hang.
  std::string comm;
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(2);
  while (std::chrono::steady_clock::now() < give_up) {
    comm = ReadFileText("/proc/" + std::to_string(pid) + "/comm");
    if (comm == "kiv-agent-with-\n") break;
    ::usleep(10000);
  }
  ::close(in[1]);
  int st = 0;
  ::waitpid(pid, &st, 0);
  EXPECT_EQ(comm, "kiv-agent-with-\n");
}

TEST(Start, CommFromArgv0) {
  struct Case {
    std::string argv0, want;
  };
  const Case cases[] = {{"/usr/bin/kiv-agent", "kiv-agent"},
                        {"kiv-agent-tool-host-svc", "kiv-agent-tool-"},
                        {"/opt/x/", "x"},
                        {"", ""},
                        {"/", ""},
                        {".", ""},
                        {"//", ""}};
  for (const auto& c : cases) EXPECT_EQ(CommFromArgv0(c.argv0), c.want) << c.argv0;
}

TEST(Start, BuildName) {
  EXPECT_EQ(BuildName("", ""), "dev (unstamped)");
  EXPECT_EQ(BuildName("", "2026-10-14T14:39:56Z"), "dev (unstamped)");
  EXPECT_EQ(BuildName("1f22ad6", ""), "1f22ad6");
  EXPECT_EQ(BuildName("1f22ad6", "2026-10-14T14:39:56Z"), "1f22ad6 2026-10-14T14:39:56Z");
}

TEST(Start, UserAgentNamesTheCommit) {
  std::string before = llm::UserAgent;
  EXPECT_EQ(before, "kiv-agent/dev");
  StampUserAgent("");
  EXPECT_EQ(llm::UserAgent, "kiv-agent/dev");
  StampUserAgent("1f22ad6");
  EXPECT_EQ(llm::UserAgent, "kiv-agent/1f22ad6");
  llm::UserAgent = before;
}

TEST(Start, PadRightCountsCodePoints) {
  EXPECT_EQ(PadRight("home", 6), "home  ");
  EXPECT_EQ(PadRight("héme", 6), "héme  ");
  EXPECT_EQ(PadRight("a-long-alias", 4), "a-long-alias");
}

// ---- auth, login, gen-auth ----

std::string blob(const std::string& alias, const std::string& host, char fill) {
  return "kiv-agent login\nalias: " + alias + "\nhost: " + host + "\ntoken: " + std::string(64, fill) +
         "\nfingerprint: " + std::string(64, fill) + "\n";
}

TEST_F(Binary, AuthUsage) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const Case cases[] = {
      {{"auth"}, "usage: auth list | auth del <alias> | auth default <alias>\n"},
      {{"auth", "frob"}, "usage: auth list | auth del <alias> | auth default <alias>\n"},
      {{"auth", "rm"}, "usage: auth del <alias>\n"},
      {{"auth", "del"}, "usage: auth del <alias>\n"},
      {{"auth", "default"}, "usage: auth default <alias>\n"},
  };
  for (const auto& c : cases) {
    Outcome r = run(c.args);
    EXPECT_EQ(r.status, 2) << ::testing::PrintToString(c.args);
    EXPECT_EQ(r.err, c.err) << ::testing::PrintToString(c.args);
  }
  // The database is opened before the words are looked at.
  EXPECT_TRUE(exists(defaultDB()));
}

TEST_F(Binary, LoginsAndTheDefault) {
  Outcome first = run({"login"}, blob("home", "box.lan:7373", 'a'));
  EXPECT_EQ(first.status, 0) << first.err;
  EXPECT_EQ(first.out, "added server \"home\" (now the default)\n");

  std::string file = dir_.Join("work.blob");
  WriteFileText(file, "\r\n  kiv-agent login\r\n\r\n  alias: work\r\nhost: work.example:443\r\ntoken: " +
                          std::string(64, 'b') + "\r\nfingerprint: " + std::string(64, 'b') + "\r\n");
  Outcome second = run({"login", file, "ignored"});
  EXPECT_EQ(second.status, 0) << second.err;
  EXPECT_EQ(second.out, "added server \"work\" (use 'kiv-agent auth default work' to make it the default)\n");

  Outcome list = run({"auth", "list"});
  EXPECT_EQ(list.status, 0);
  EXPECT_EQ(list.out, "   work             work.example:443\n"
                      " * home             box.lan:7373\n"
                      "\n"
                      "* = default (what a bare 'kiv-agent client' connects to)\n");

  // The same alias again replaces what is kept for it, and says so.
  Outcome again = run({"login"}, blob("home", "box.lan:7474", 'c'));
  EXPECT_EQ(again.out, "replaced server \"home\" with the blob's host, token and fingerprint (the default)\n");
  Outcome twice = run({"login", file});
  EXPECT_EQ(twice.out,
            "replaced server \"work\" with the blob's host, token and fingerprint (use 'kiv-agent auth default work' "
            "to make it the default)\n");

  Outcome def = run({"auth", "default", "work"});
  EXPECT_EQ(def.status, 0);
  EXPECT_EQ(def.out, "default server is now \"work\"\n");

  Outcome del = run({"auth", "delete", "work", "extra"});
  EXPECT_EQ(del.status, 0);
  EXPECT_EQ(del.out, "forgot server \"work\"\n");
  list = run({"auth", "list"});
  EXPECT_THAT(list.out, StartsWith(" * home             box.lan:7474\n"));

  for (std::string sub : {"del", "default"}) {
    Outcome r = run({"auth", sub, "nosuch"});
    EXPECT_EQ(r.status, 1) << sub;
    // The refusal names the fix.
    EXPECT_EQ(r.err, "kiv-agent: no server named \"nosuch\" — run 'kiv-agent auth list' to see the ones configured\n")
        << sub;
  }
  list = run({"auth", "list"});
  EXPECT_THAT(list.out, StartsWith(" * home "));
}

TEST_F(Binary, LoginRefusals) {
  Outcome empty = run({"login"}, " \n\t\n");
  EXPECT_EQ(empty.status, 1);
  EXPECT_EQ(empty.err,
            "kiv-agent: no blob given — paste the output of 'kiv-agent gen-auth' (or pass a file: login <file>)\n");

  std::string missing = dir_.Join("missing.blob");
  Outcome nofile = run({"login", missing});
  EXPECT_EQ(nofile.status, 1);
  EXPECT_THAT(nofile.err, StartsWith("kiv-agent: read " + missing + ": "));

  Outcome bad = run({"login"}, "kiv-agent login\nalias home\n");
  EXPECT_EQ(bad.status, 1);
  EXPECT_THAT(bad.err, StartsWith("kiv-agent: bad login blob: unrecognized line"));

  Outcome partial = run({"login"}, "alias: home\nhost: h:1\nfingerprint: ff\n");
  EXPECT_EQ(partial.status, 1);
  EXPECT_EQ(partial.err, "kiv-agent: bad login blob: blob is missing \"token\"\n");

  EXPECT_EQ(run({"auth", "list"}).status, 1);  // nothing was stored
}

// A file given to login must be a short regular file; whatever it holds never reaches the error.
TEST_F(Binary, LoginFileRefusals) {
  std::string fifo = dir_.Join("blob.fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::string sparse = dir_.Join("huge.blob");
  {
    int fd = ::open(sparse.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, off_t{1} << 30), 0);  // 1 GiB of zeros, none of it on disk
    ::close(fd);
  }
  std::string over = dir_.Join("over.blob");
  WriteFileText(over, blob("home", "box:1", 'a') + std::string(64 * 1024, '\n'));
  std::string secret = dir_.Join("netrc");
  WriteFileText(secret, "machine box.lan login me password SECRET-hunter2\n");
  std::string longline = dir_.Join("long.blob");
  WriteFileText(longline, "SECRET" + std::string(60 * 1024, 'x') + "\n");

  const std::string not_regular =
      "not a regular file (to pass a blob through a pipe, give it to 'kiv-agent login' on standard input)\n";
  const std::string too_large = "larger than 64 KiB; a login blob is five short lines\n";
  struct Case {
    std::string path, err;
  };
  const Case cases[] = {
      {dir_.path(), "kiv-agent: read " + dir_.path() + ": is a directory, not a login blob file\n"},
      {fifo, "kiv-agent: read " + fifo + ": " + not_regular},
      {"/dev/zero", "kiv-agent: read /dev/zero: " + not_regular},
      {sparse, "kiv-agent: read " + sparse + ": " + too_large},
      {over, "kiv-agent: read " + over + ": " + too_large},
      {secret, "kiv-agent: bad login blob: unrecognized line 1 (expected 'key: value')\n"},
      {longline, "kiv-agent: bad login blob: unrecognized line 1 (expected 'key: value')\n"},
  };
  for (const auto& c : cases) {
    Outcome r = run({"login", c.path});
    EXPECT_EQ(r.status, 1) << c.path;
    EXPECT_EQ(r.err, c.err) << c.path;
    EXPECT_EQ(r.out, "") << c.path;
  }

  // Standard input has the same bound.
  Outcome flood = run({"login"}, blob("home", "box:1", 'a') + std::string(64 * 1024, ' '));
  EXPECT_EQ(flood.status, 1);
  EXPECT_EQ(flood.err, "kiv-agent: read blob from stdin: " + too_large);

  // A blob just under the bound is still read.
  std::string padded = dir_.Join("padded.blob");
  std::string text = blob("home", "box:1", 'a');
  WriteFileText(padded, text + std::string(64 * 1024 - text.size(), '\n'));
  Outcome ok = run({"login", padded});
  EXPECT_EQ(ok.status, 0) << ok.err;
  EXPECT_EQ(ok.out, "added server \"home\" (now the default)\n");
}

TEST_F(Binary, LoginRefusesBadFieldsAndStoresNothing) {
  const std::string tok(64, 'a'), fp(64, 'b');
  auto text = [](const std::string& alias, const std::string& host, const std::string& token,
                 const std::string& fingerprint) {
    return "kiv-agent login\nalias: " + alias + "\nhost: " + host + "\ntoken: " + token +
           "\nfingerprint: " + fingerprint + "\n";
  };
  struct Case {
    const char* name;
    std::string blob, err;
  };
  const Case cases[] = {
      {"escape in alias", text("ho\x1b]0;pwned\x07me", "box:1", tok, fp),
       "blob field \"alias\" holds a control character"},
      {"escape in host", text("home", "box:1\x1b[2J", tok, fp), "blob field \"host\" holds a control character"},
      {"CR in token", text("home", "box:1", "SECRET\rX-Evil: 1", fp), "blob field \"token\" holds a control character"},
      {"blank in token", text("home", "box:1", "SECRET SECRET", fp),
       "blob field \"token\" holds a blank or a non-ASCII character (a bearer token is visible ASCII only)"},
      {"short fingerprint", text("home", "box:1", tok, "abc123"),
       "blob field \"fingerprint\" is not 64 lower-case hexadecimal digits (the certificate's SHA-256, as "
       "'kiv-agent gen-auth' prints it)"},
      // Without a port a client would dial 443 without a word.
      {"host without a port", text("home", "box.lan", tok, fp),
       "blob field \"host\" has no port — a server's blob names host:port, as 'kiv-agent gen-auth' prints it (to "
       "dial port 443 on purpose, write host:443)"},
      {"IPv6 host without a port", text("home", "[::1]", tok, fp),
       "blob field \"host\" has no port — a server's blob names host:port, as 'kiv-agent gen-auth' prints it (to "
       "dial port 443 on purpose, write host:443)"},
      {"IPv6 host with an empty port", text("home", "[::1]:", tok, fp),
       "blob field \"host\" is not host:port: address [::1]:: port \"\" is not a number from 1 to 65535"},
  };
  for (const auto& c : cases) {
    Outcome r = run({"login"}, c.blob);
    EXPECT_EQ(r.status, 1) << c.name;
    EXPECT_EQ(r.err, "kiv-agent: bad login blob: " + c.err + "\n") << c.name;
    EXPECT_EQ(r.err.find("SECRET"), std::string::npos) << c.name;
  }
  EXPECT_EQ(run({"auth", "list"}).status, 1);  // nothing was stored
}

// Entries an older build stored without checking are shown escaped and are not dialled.
TEST_F(Binary, UncheckedStoredEntries) {
  {
    auto db = db::DB::Open(defaultDB());
    ASSERT_TRUE(db.has_value()) << db.error().message();
    db::AuthEntry e;
    e.Alias = "ev\x1b[2Jil";
    e.Host = "box:1\r\n";
    e.Token = "tok\r\nX-Injected: 1";
    e.Fingerprint = std::string(64, 'b');
    ASSERT_TRUE(db::AddAuthEntry(**db, Context::Background(), e).has_value());
    ASSERT_TRUE((*db)->Close().has_value());
  }
  Outcome list = run({"auth", "list"});
  EXPECT_EQ(list.status, 0) << list.err;
  EXPECT_EQ(list.out, " * \"ev\\x1b[2Jil\"    \"box:1\\r\\n\"\n"
                      "\n"
                      "* = default (what a bare 'kiv-agent client' connects to)\n");

  Outcome verb = run({"job", "list"});
  EXPECT_EQ(verb.status, 1);
  EXPECT_EQ(verb.err, "kiv-agent: stored server \"ev\\x1b[2Jil\" is unusable: blob field \"alias\" holds a "
                      "control character — run 'kiv-agent login' with its blob again\n");
}

TEST_F(Binary, GenAuthAndTheOwnServer) {
  Outcome none = run({"gen-auth"});
  EXPECT_EQ(none.status, 1);
  EXPECT_EQ(none.err,
            "kiv-agent: no server configured for this user — run 'kiv-agent server' first (first run sets it up)\n");
  Outcome nolist = run({"auth", "list"});
  EXPECT_EQ(nolist.status, 1);
  EXPECT_THAT(nolist.err, StartsWith("kiv-agent: no server configured"));

  // The identity the server's first run would have stored.
  auto cert = netcfg::GenerateCert("127.0.0.1:7373");
  ASSERT_TRUE(cert.has_value());
  {
    auto db = db::DB::Open(defaultDB());
    ASSERT_TRUE(db.has_value()) << db.error().message();
    db::ServerConfig cfg;
    cfg.Alias = "mybox";
    cfg.Host = "127.0.0.1:7373";
    cfg.Listen = "127.0.0.1:7373";
    cfg.CertPEM = cert->CertPEM;
    cfg.KeyPEM = cert->KeyPEM;
    cfg.Token = std::string(64, 'd');
    ASSERT_TRUE(db::SetServerConfig(**db, Context::Background(), cfg).has_value());
    ASSERT_TRUE((*db)->Close().has_value());
  }
  auto fp = netcfg::Fingerprint(cert->CertPEM);
  ASSERT_TRUE(fp.has_value());

  Outcome gen = run({"gen-auth"});
  EXPECT_EQ(gen.status, 0) << gen.err;
  EXPECT_EQ(gen.out, "kiv-agent login\nalias: mybox\nhost: 127.0.0.1:7373\ntoken: " + std::string(64, 'd') +
                         "\nfingerprint: " + *fp + "\n");

  Outcome list = run({"auth", "list"});
  EXPECT_EQ(list.status, 0) << list.err;
  EXPECT_EQ(list.out, "no named servers; using the default at wss://127.0.0.1:7373\n");

  // The blob gen-auth printed logs another user in.
  Outcome other = run({"-db", dir_.Join("other.db"), "login"}, gen.out);
  EXPECT_EQ(other.out, "added server \"mybox\" (now the default)\n");

  // An identity whose blob login would refuse is not printed.
  {
    auto db = db::DB::Open(defaultDB());
    ASSERT_TRUE(db.has_value()) << db.error().message();
    auto cfg = db::GetServerConfig(**db, Context::Background());
    ASSERT_TRUE(cfg.has_value());
    cfg->Host = "127.0.0.1:7373\x1b[2J";
    ASSERT_TRUE(db::SetServerConfig(**db, Context::Background(), *cfg).has_value());
    ASSERT_TRUE((*db)->Close().has_value());
  }
  Outcome bad = run({"gen-auth"});
  EXPECT_EQ(bad.status, 1);
  EXPECT_EQ(bad.out, "");
  EXPECT_EQ(bad.err, "kiv-agent: the server identity in the per-user DB makes a bad login blob: blob field \"host\" "
                     "holds a control character\n");
  Outcome shown = run({"auth", "list"});
  EXPECT_EQ(shown.out, "no named servers; using the default at \"wss://127.0.0.1:7373\\x1b[2J\"\n");
}

// ---- the one-shot runner against a real server on loopback ----

// A server on loopback under a fresh identity, with no store; stopped when the test ends. Install
// handlers on `server` before Serve.
struct LoopbackServer {
  const std::string token = std::string(64, 'e');
  std::string fp;
  std::string host;
  rpc::Server server{nullptr, nullptr, token,
                     std::make_shared<Logger>(std::make_shared<MemorySink>(), Logger::Format::kStructured)};
  bool served = false;

  ~LoopbackServer() {
    if (served) server.Shutdown();
  }
  ::testing::AssertionResult Serve() {
    auto cert = netcfg::GenerateCert("127.0.0.1");
    if (!cert) return ::testing::AssertionFailure() << cert.error().message();
    auto print = netcfg::Fingerprint(cert->CertPEM);
    if (!print) return ::testing::AssertionFailure() << print.error().message();
    auto port = server.Serve("127.0.0.1", 0, cert->CertPEM, cert->KeyPEM);
    if (!port) return ::testing::AssertionFailure() << port.error().message();
    served = true;
    fp = *print;
    host = "127.0.0.1:" + std::to_string(*port);
    return ::testing::AssertionSuccess();
  }
  // What `kiv-agent login` reads to store this server under the alias "local".
  std::string LoginBlob() const {
    return "kiv-agent login\nalias: local\nhost: " + host + "\ntoken: " + token + "\nfingerprint: " + fp + "\n";
  }
};

TEST_F(Binary, OneShotCommandsReachTheServer) {
  LoopbackServer ls;
  ASSERT_TRUE(ls.Serve());
  const std::string& host = ls.host;
  Outcome login = run({"login"}, ls.LoginBlob());
  ASSERT_EQ(login.status, 0) << login.err;

  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err_start;
  };
  const Case cases[] = {
      // Words the tree refuses are usage errors (exit 2), shown with the command's help.
      {{"job"}, 2, "kiv-agent: job  list and manage background jobs\n"},
      // A word the group does not know is named above its listing.
      {{"job", "frob"}, 2, "kiv-agent: unknown command: frob\njob  list and manage background jobs\n"},
      {{"session", "lst"}, 2, "kiv-agent: unknown command: lst\nsession  create, list and manage sessions\n"},
      {{"job", "show", "1", "2"}, 2,
       "kiv-agent: job show: too many arguments (want at most 1, got 2)\njob show <id>  one job in full"},
      {{"session", "messages", "x"}, 2, "kiv-agent: invalid session id: x\n"},
      {{"session", "cancel", "-f", "4"}, 2,
       "kiv-agent: session cancel takes no --force: it stops a turn, it destroys nothing\n"},
      {{"session", "end", "1-9223372036854775807"}, 2, "kiv-agent: session range 1-9223372036854775807 is too large"},
      // The server's refusal comes back as the command's failure (exit 1).
      {{"session", "list"}, 1, "kiv-agent: rpc -32000: session.list: the server has no store\n"},
      // A named server is reached the same way, and its refusal is the command's failure.
      {{"-server", "local", "job", "list"}, 1, "kiv-agent: rpc -32000: activity.list: the server has no store\n"},
  };
  for (const auto& c : cases) {
    Outcome r = run(c.args);
    EXPECT_EQ(r.status, c.status) << ::testing::PrintToString(c.args) << r.err;
    EXPECT_THAT(r.err, StartsWith(c.err_start)) << ::testing::PrintToString(c.args);
    EXPECT_EQ(r.out, "") << ::testing::PrintToString(c.args);
  }

  // The client seen as a Caller passes the server's refusal on as "rpc %d: %s".
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), std::chrono::seconds(10));
  auto client = rpc::Client::Dial(ctx, "wss://" + host, ls.token, ls.fp);
  ASSERT_TRUE(client.has_value()) << client.error().message();
  verbs::ClientCaller caller(**client);
  auto st = caller.Call(ctx, "no.such.method", std::nullopt, nullptr);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "rpc -32601: method not found: no.such.method");
  (*client)->Close();
  cancel();

  // A server that does not answer: the connection failure is reported as such.
  Outcome down = run({"-server", "wss://127.0.0.1:1", "session", "list"});
  EXPECT_EQ(down.status, 1);
  EXPECT_THAT(down.err, StartsWith("connect: "));
  // Nothing listens on that port: the refusal names the command that starts a server.
  EXPECT_THAT(down.err, HasSubstr("Connection refused — no server listens there; start one with 'kiv-agent server'\n"));
}

TEST_F(Binary, OneShotCallsEndAtTheirBound) {
  LoopbackServer ls;
  // A server that keeps the connection alive (it answers pings) but never answers a session call.
  ls.server.conns().router().Install(rpc::Family::kSession, [](const rpc::Call& c) -> std::optional<rpc::Response> {
    std::mutex m;
    std::condition_variable cv;
    std::unique_lock<std::mutex> lk(m);
    (void)c.req_ctx.Wait(lk, cv, [] { return false; });
    return std::nullopt;
  });
  ASSERT_TRUE(ls.Serve());
  const std::string& host = ls.host;
  Outcome login = run({"login"}, ls.LoginBlob());
  ASSERT_EQ(login.status, 0) << login.err;

  Outcome r = run({"-call-timeout", "300ms", "session", "list"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "kiv-agent: session.list: no answer from the server at wss://" + host + " within 300ms\n");
  EXPECT_EQ(r.out, "");

  Outcome bad = run({"-call-timeout", "soon", "session", "list"});
  EXPECT_EQ(bad.status, 2);
  EXPECT_EQ(bad.err, "kiv-agent: -call-timeout \"soon\": want a duration such as 30s or 5m (0 for no bound)\n");
}

// ---- manual ----

TEST_F(Binary, Manual) {
  auto chapters = docs::Chapters();
  ASSERT_TRUE(chapters.has_value()) << chapters.error().message();
  ASSERT_GE(chapters->size(), 2u);

  Outcome contents = run({"manual"});
  EXPECT_EQ(contents.status, 0);
  EXPECT_EQ(contents.out, chapters->front().Text);
  EXPECT_EQ(run({"manual", "0"}).out, chapters->front().Text);

  std::string whole;
  for (size_t i = 0; i < chapters->size(); ++i) whole += (i ? "\n" : "") + (*chapters)[i].Text;
  Outcome all = run({"manual", "all", "ignored"});
  EXPECT_EQ(all.status, 0);
  EXPECT_EQ(all.out, whole);

  std::string name = (*chapters)[1].Name;
  std::string upper = name;
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  EXPECT_EQ(run({"manual", upper}).out, (*chapters)[1].Text);
  EXPECT_EQ(run({"manual", "1"}).out, (*chapters)[1].Text);

  // Nothing by that name: a failure (1), not a misuse.
  Outcome miss = run({"manual", "99"});
  EXPECT_EQ(miss.status, 1);
  EXPECT_EQ(miss.out, "");
  EXPECT_EQ(miss.err, "kiv-agent: the manual has no chapter, heading or body text matching \"99\"; chapters:\n" +
                          docs::ChapterList(*chapters));
  Outcome words = run({"manual", "no", "such", "zebra-words"});
  EXPECT_EQ(words.status, 1);
  EXPECT_THAT(words.err, StartsWith("kiv-agent: the manual has no chapter, heading or body text matching "
                                    "\"no such zebra-words\"; chapters:\n"));
}

}  // namespace
}  // namespace kiv::cmd
