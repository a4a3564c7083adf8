// What a person reads when a verb is refused: the whole text of each refusal, from the real binary
// against a served store, so that no step of the way names the same thing twice.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <map>
#include <sstream>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "cmd/kiv-agent/entry.h"
#include "db/projects/projects.h"
#include "db/transcript/messages.h"
#include "db/transcript/sessions.h"
#include "rpc/transport/client.h"
#include "rpc/turns/workspaces.h"
#include "served_store.h"

namespace kiv::cmd {
namespace {

class RefusalTexts : public ServedStoreTest {
 protected:
  RefusalTexts() : ServedStoreTest('r') {}
  void SetUp() override { ServeAndLogin(); }
};

std::string noSession(int64_t id) {
  return "session " + std::to_string(id) + " not found; `session list` shows the ones that exist";
}

std::string noJob(int64_t id) {
  return "job " + std::to_string(id) + " not found; `job list --all` shows the ones that exist";
}

TEST_F(RefusalTexts, EachPrefixIsGivenOnce) {
  const std::string kNoProvider =
      "provider \"nosuch\" not found; `provider list` shows the ones that exist, and `provider add \"nosuch\" "
      "<base_url> [api_key]` adds it";
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const std::vector<Case> cases = {
      {{"tool-host", "forget", "nosuch"},
       "kiv-agent: rpc -32000: tool host \"nosuch\" not found; `tool-host list` shows the ones that exist\n"},
      {{"tool-host", "set", "nosuch", "user", "x"},
       "kiv-agent: rpc -32000: tool host \"nosuch\" not found; `tool-host list` shows the ones that exist\n"},
      // The server names the session; the verb adds the id only where it does not.
      {{"session", "end", "999"}, "kiv-agent: rpc -32000: " + noSession(999) + "\n"},
      {{"session", "cancel", "999"}, "kiv-agent: rpc -32000: " + noSession(999) + "\n"},
      {{"session", "rm", "999"}, "kiv-agent: rpc -32000: " + noSession(999) + "\n"},
      {{"session", "end", "998", "999"},
       "kiv-agent: 0 of 2 sessions ended; 2 refused:\n  rpc -32000: " + noSession(998) + "\n  rpc -32000: " +
           noSession(999) + "\n"},
      {{"session", "restartable", "999"}, "kiv-agent: rpc -32000: " + noSession(999) + "\n"},
      {{"session", "new", "x", "nosuch"},
       "kiv-agent: rpc -32000: project \"nosuch\" not found; `project list` shows the ones that exist\n"},
      // A session or provider that does not exist is named as such, with where to find the ones
      // that do.
      {{"chat", "999", "hi"},
       "kiv-agent: rpc -32000: session 999 not found; `session list` shows the ones that exist\n"},
      {{"provider", "rm", "nosuch"},
       "kiv-agent: rpc -32000: provider \"nosuch\" not found; `provider list` shows the ones that exist\n"},
      {{"model", "add", "nosuch/m"}, "kiv-agent: rpc -32000: " + kNoProvider + "\n"},
      {{"model", "alias", "set", "x", "nosuch/m"}, "kiv-agent: rpc -32000: " + kNoProvider + "\n"},
      {{"project", "template", "nosuch", "new"},
       "kiv-agent: rpc -32000: project \"new\" not found; `project list` shows the ones that exist\n"},
      {{"config", "export", "projects/nosuch"},
       "kiv-agent: rpc -32000: no projects node \"nosuch\"; `config tree projects` shows the ones that exist\n"},
      {{"job", "kill", "999"}, "kiv-agent: rpc -32000: " + noJob(999) + "\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    auto r = RunBinary(c.args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
  }
}

// A subject that does not exist fails the verb (exit 1) with its kind and name and the verb that
// lists the ones that do, never as an empty success or a bare "not found".
TEST_F(RefusalTexts, AMissingSubjectIsNamedWithTheVerbThatListsThem) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  // A session with one turn recorded, on the offline model, and one with none.
  for (const auto& setup : std::vector<std::vector<std::string>>{{"provider", "add", "mock", "http://127.0.0.1:9",
                                                                  "--kind", "mock"},
                                                                 {"model", "add", "mock/echo"},
                                                                 {"model", "alias", "set", "main", "mock/echo"},
                                                                 {"session", "new", "one"},
                                                                 {"chat", "1", "hi"},
                                                                 {"session", "new", "two"}}) {
    auto r = RunBinary(setup);
    ASSERT_EQ(r.status, 0) << ::testing::PrintToString(setup) << r.err;
  }
  const std::string noProject = "project \"nosuch\" not found; `project list` shows the ones that exist";
  const std::string noModel = "model \"mock/nosuch\" not found; `model list` shows the ones that exist";
  const std::vector<Case> cases = {
      {{"chat", "resend", "999"}, noSession(999)},
      {{"raw-log", "999"}, noSession(999)},
      {{"prompt", "show", "999"}, noSession(999)},
      {{"session", "attributes", "1", "--turn", "999"},
       "turn 999 of session 1 not found; its last recorded turn is 1 (`session attributes 1 --turn 1` shows it)"},
      {{"tool", "list", "1", "--turn", "2"},
       "turn 2 of session 1 not found; its last recorded turn is 1 (`tool list 1 --turn 1` shows it)"},
      {{"session", "attributes", "2", "--turn", "1"},
       "turn 1 of session 2 not found; the session has recorded no turn yet (`session attributes 2` shows it as "
       "it stands)"},
      {{"config", "show", "projects/nosuch"},
       "no projects node \"nosuch\"; `config tree projects` shows the ones that exist"},
      {{"config", "show", "providers/nosuch"},
       "no providers node \"nosuch\"; `config tree providers` shows the ones that exist"},
      {{"model", "alias", "rm", "nosuch"}, "model alias \"nosuch\" not found; `model alias list` shows the ones that exist"},
      {{"settings", "set", "colour", "dark"},
       "setting \"colour\" not found; the known keys are [elision_notice] (`settings list` shows them)"},
      {{"model", "rm", "mock/nosuch"}, noModel},
      {{"model", "effort", "mock/nosuch"}, noModel},
      {{"model", "cap", "mock/nosuch", "vision"}, noModel},
      {{"model", "max-tokens", "mock/nosuch", "5"}, noModel},
      {{"model", "serving", "mock/nosuch", "clear"}, noModel},
      {{"model", "alias", "set", "x", "mock/nosuch"}, noModel},
      {{"provider", "set", "nosuch", "base_url", "http://127.0.0.1:9"},
       "provider \"nosuch\" not found; `provider list` shows the ones that exist"},
      {{"prompt", "fragment", "rm", "nosuch"},
       "prompt fragment \"nosuch\" not found; `prompt fragment list` shows the ones that exist"},
      {{"prompt", "fragment", "set", "nosuch", "x"},
       "prompt fragment \"nosuch\" not found; `prompt fragment list` shows the ones that exist"},
      {{"key", "show", "nosuch", "x"}, "no credential nosuch/x; `key list` shows the ones that exist"},
      {{"session", "messages", "999"}, noSession(999)},
      {{"job", "list", "999"}, noSession(999)},
      {{"job", "show", "999"}, noJob(999)},
      {{"job", "output", "999"}, noJob(999)},
      {{"job", "extend", "999", "5m", "the build needs longer"}, noJob(999)},
      {{"job", "rm", "999"}, noJob(999)},
      {{"tool", "list", "999"}, noSession(999)},
      {{"session", "profile", "999"}, noSession(999)},
      {{"session", "attributes", "999"}, noSession(999)},
      {{"project", "show", "nosuch"}, "project \"nosuch\" not found; `project list` shows the ones that exist"},
      {{"purpose", "show", "nosuch"}, "purpose \"nosuch\" not found; `purpose list` shows the ones that exist"},
      {{"memory", "rm", "99"}, "memory 99 not found; `memory list` shows the ones that exist"},
      {{"project", "rm", "nosuch"}, noProject},
      {{"project", "set", "nosuch", "description", "x"}, noProject},
      {{"project", "unset", "nosuch", "description"}, noProject},
      {{"project", "attribute", "add", "nosuch", "x"}, noProject},
      {{"project", "effort", "nosuch"}, noProject},
      {{"project", "clone", "copy", "nosuch"}, noProject},
      {{"prompt", "use", "99"}, "prompt version 99 not found; `prompt list` shows the ones that exist"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    auto r = RunBinary(c.args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "kiv-agent: rpc -32000: " + c.err + "\n");
  }
  // A session that is there and has no API log entries is an answer, not a refusal.
  auto logged = RunBinary({"raw-log", "2"});
  EXPECT_EQ(logged.status, 0) << logged.err;
  EXPECT_EQ(logged.out, "session 2: no raw API log entries\n");
  // Help for a word the tree does not know is a usage error, as the command would be.
  for (const auto& words : std::vector<std::vector<std::string>>{{"help", "nosuch"}, {"help", "job", "nosuch"}}) {
    auto help = RunBinary(words);
    EXPECT_EQ(help.status, 2) << ::testing::PrintToString(words);
    EXPECT_EQ(help.out, "");
    EXPECT_TRUE(help.err.starts_with("kiv-agent: unknown command: nosuch\n")) << help.err;
  }
  auto known = RunBinary({"help", "job"});
  EXPECT_EQ(known.status, 0);
  // The shell's help writes commands as the shell takes them.
  EXPECT_TRUE(known.out.starts_with("job  list and manage background jobs\n")) << known.out;
  EXPECT_EQ(known.out.find("/job"), std::string::npos) << known.out;
  // The line client does not open a prompt on a session that is not there.
  auto client = RunBinary({"client", "-text", "-session", "999"}, "hello\n");
  EXPECT_EQ(client.status, 1);
  EXPECT_EQ(client.out, "");
  EXPECT_EQ(client.err, "session: rpc -32000: " + noSession(999) + "\n");
}

// A tool host that registers and then answers nothing. The server gives up on it at its host-call
// deadline (short here), and a one-shot verb waits longer than that by default, so the person
// reads the server's words naming the host, not that the server said nothing.
class SilentHost : public ServedStoreTest {
 protected:
  SilentHost() : ServedStoreTest('h') {}
  void SetUp() override {
    ServeAndLogin([](rpc::Server& s) { s.workspaces().HostCallTimeout = std::chrono::seconds(1); });
    db::Project p;
    p.Name = "app";
    p.Base = dir_.path();
    p.Host = "build";
    p.Strategy = "worktree";
    ASSERT_TRUE(db::AddProject(*db_, Context::Background(), p));
    auto [ctx, cancel] = Context::WithTimeout(Context::Background(), std::chrono::seconds(5));
    auto c = rpc::Client::Dial(ctx, url_, kToken, fp_);
    cancel();
    ASSERT_TRUE(c) << c.error().message();
    host_ = std::move(*c);
    for (const char* m : {"workspace.status", "workspace.create"}) {
      host_->OnRequest(m, [gate = gate_](const Context& c, const json::Value&) -> Result<json::Value> {
        std::unique_lock<std::mutex> lk(gate->mu);
        (void)c.Wait(lk, gate->cv, [&] { return gate->open; });
        return json::Value::object();
      });
    }
    auto [rctx, rcancel] = Context::WithTimeout(Context::Background(), std::chrono::seconds(5));
    auto st = host_->Call(rctx, "toolhost.register",
                          json::Value{{"name", "build"}, {"hostname", "box"}, {"username", "ann"}, {"pid", 7}});
    rcancel();
    ASSERT_TRUE(st) << st.error().message();
  }
  void TearDown() override {
    {
      std::lock_guard<std::mutex> g(gate_->mu);
      gate_->open = true;
    }
    gate_->cv.notify_all();
    host_.reset();  // its handler threads end while the gate they wait on still stands
    ServedStoreTest::TearDown();
  }

  struct Gate {
    std::mutex mu;
    std::condition_variable cv;
    bool open = false;  // guarded by mu
  };
  std::shared_ptr<Gate> gate_ = std::make_shared<Gate>();
  std::unique_ptr<rpc::Client> host_;
};

TEST_F(SilentHost, SessionNewNamesTheHostAndLeavesNoSession) {
  auto r = RunBinary({"session", "new", "s1", "app"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err,
            "kiv-agent: rpc -32000: bind session 1 to project \"app\": workspace.status: tool host \"build\" gave no "
            "answer within 1s (it may still be running the work it accepted)\n");
  auto rows = db::ListSessions(*db_, Context::Background());
  ASSERT_TRUE(rows) << rows.error().message();
  EXPECT_TRUE(rows->empty());
}

TEST(OneShotCallBound, LeavesTheServerRoomToAnswerPastItsHostCallDeadline) {
  // The server's words about a silent host come after its whole deadline and the clean-up of what
  // the request had made (at most 30 s).
  EXPECT_GT(kDefaultCallTimeout, rpc::Workspaces::kDefaultHostCallTimeout + std::chrono::seconds(30));
}

// A flag a verb does not take is refused with status 2 before anything is sent, whichever way the
// verb reads its words: a list verb shows its help, a verb of positional words names the flag.
TEST_F(RefusalTexts, AFlagAVerbDoesNotTakeIsRefused) {
  for (const auto& setup : std::vector<std::vector<std::string>>{
           {"provider", "add", "mock", "http://127.0.0.1:9", "--kind", "mock"},
           {"model", "add", "mock/echo"},
           {"project", "add", "p"},
           {"session", "new", "s", "p"}}) {
    auto r = RunBinary(setup);
    ASSERT_EQ(r.status, 0) << r.err;
  }
  struct Case {
    std::vector<std::string> args;
    std::string err;  // the start of standard error
  };
  const std::vector<Case> cases = {
      {{"todo", "list", "--bogus"},
       "kiv-agent: todo list: \"--bogus\" does not fit its usage\ntodo list  list the shared todo lists with their "
       "item counts\n"},
      {{"memory", "list", "--bogus"},
       "kiv-agent: memory list: \"--bogus\" does not fit its usage\nmemory list  list shared memories\n"},
      {{"prompt", "list", "-x"}, "kiv-agent: prompt list: \"-x\" does not fit its usage\nprompt list  list prompt versions\n"},
      {{"prompt", "use", "1", "--bogus"}, "kiv-agent: unknown flag: --bogus (usage: prompt use <version>)\n"},
      {{"session", "messages", "1", "--bogus"},
       "kiv-agent: unknown flag: --bogus (usage: session messages <id>)\n"},
      {{"raw-log", "1", "--bogus"}, "kiv-agent: unknown flag: --bogus (usage: raw-log <session_id>)\n"},
      {{"model", "cap", "mock/echo", "vision", "--bogus"},
       "kiv-agent: unknown flag: --bogus (usage: model cap <provider>/<name> <cap> | model cap rm <provider>/<name> "
       "<cap>)\n"},
      {{"project", "attribute", "add", "p", "foo", "--bogus"},
       "kiv-agent: unknown flag: --bogus (usage: project attribute add <name> <attr> | project attribute rm <name> "
       "<attr>)\n"},
      {{"chat", "1", "--bogus", "hi"}, "kiv-agent: unknown flag: --bogus (usage: chat <session_id> <message...>)\n"},
      {{"memory", "add", "--bogus", "note"}, "kiv-agent: unknown flag: --bogus (usage: memory add <text...>)\n"},
      {{"provider", "add", "x", "http://127.0.0.1:9", "--bogus", "--kind", "mock"},
       "kiv-agent: unknown flag: --bogus (usage: provider add <name> <base_url> [api_key] [--kind "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    auto r = RunBinary(c.args);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err.substr(0, c.err.size()), c.err) << r.err;
  }
  // Nothing the refused words named was made or stored.
  auto providers = RunBinary({"provider", "list"});
  EXPECT_EQ(providers.out.find("provider x"), std::string::npos) << providers.out;
  auto caps = RunBinary({"model", "cap", "mock/echo", "vision"});
  EXPECT_EQ(caps.status, 0) << caps.err;
  EXPECT_EQ(caps.out.find("--bogus"), std::string::npos) << caps.out;
  // What a verb does take still runs: the list verbs' -v, and free text after the required words.
  auto listed = RunBinary({"todo", "list", "-v"});
  EXPECT_EQ(listed.status, 0) << listed.err;
  EXPECT_EQ(listed.out, "no todo lists\n");
  auto noted = RunBinary({"memory", "add", "build", "with", "-j3"});
  EXPECT_EQ(noted.status, 0) << noted.err;
  auto memories = RunBinary({"memory", "list"});
  EXPECT_NE(memories.out.find("build with -j3"), std::string::npos) << memories.out;
}

// A purpose at write level `branch` on a project whose workspace is the shared base is refused
// for what it is, default_branch or not, naming the strategy to set; no session is left behind.
TEST_F(RefusalTexts, ABranchPurposeOnASharedWorkspaceNamesTheStrategy) {
  const std::string base = dir_.Join("web");
  auto git = testing::RunToEnd("/bin/sh",
                               {"-c", "git init -q -b main \"$1\" && cd \"$1\" && git -c user.name=t -c "
                                      "user.email=t@t commit -q --allow-empty -m first",
                                "sh", base},
                               home(), dir_.path(), "");
  ASSERT_EQ(git.status, 0) << git.err;
  for (const auto& setup : std::vector<std::vector<std::string>>{{"project", "add", "web", base},
                                                                 {"project", "set", "web", "purpose", "code"},
                                                                 {"project", "set", "web", "default_branch", "main"}}) {
    auto r = RunBinary(setup);
    ASSERT_EQ(r.status, 0) << r.err;
  }
  auto r = RunBinary({"session", "new", "t", "web"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err,
            "kiv-agent: rpc -32000: bind session 1 to project \"web\": project \"web\" has strategy `shared`: its "
            "workspace is the project base, which reports no branch facts, so purpose \"code\" (write level "
            "`branch`) can never be met there; give the project a workspace per session (project set web strategy "
            "worktree), or bind a purpose at another write level\n");
  auto gone = db::GetSession(*db_, Context::Background(), 1);
  ASSERT_FALSE(gone);
  EXPECT_TRUE(Is(gone.error(), db::ErrNotFound)) << gone.error().message();
}

// Advice a refusal gives is run as printed (its placeholders filled in) and works: a built-in
// project, which takes no edit but its limits, is never the one told to change; a project of one's
// own is, and once set up as told the refused call goes through there.
TEST_F(RefusalTexts, EverySuggestedCommandRunsAsPrinted) {
  for (const auto& setup : std::vector<std::vector<std::string>>{
           {"provider", "add", "mock", "http://127.0.0.1:9", "--kind", "mock"},
           {"model", "add", "mock/echo"},
           {"model", "alias", "set", "main", "mock/echo"},
           {"project", "add", "web", dir_.path()},
           {"session", "new", "in-local", "local"},
           {"session", "new", "in-web", "web"}}) {
    auto r = RunBinary(setup);
    ASSERT_EQ(r.status, 0) << ::testing::PrintToString(setup) << r.err;
  }
  // The text of the last tool answer of a session after it ran the call.
  auto refusal = [&](int64_t sid, const std::string& call) {
    auto chat = RunBinary({"chat", std::to_string(sid), "TOOL:" + call});
    EXPECT_EQ(chat.status, 0) << chat.err;
    auto msgs = db::ListMessages(*db_, Context::Background(), sid);
    EXPECT_TRUE(msgs) << msgs.error().message();
    std::string last;
    for (const auto& m : msgs ? *msgs : std::vector<db::Message>{}) {
      if (m.Role == "tool") last = m.Content;
    }
    return last;
  };
  const std::string conflictFile = dir_.Join("local.yaml");
  {
    std::ofstream(conflictFile) << "config: 1\nprojects:\n  local:\n    cost_ceiling: 5\n";
  }
  auto imported = RunBinary({"config", "import", conflictFile});
  EXPECT_EQ(imported.status, 1);

  struct Case {
    std::string name;
    std::string text;                   // the refusal as the person reads it
    std::vector<std::string> commands;  // as printed, in order
    std::map<std::string, std::string> fill;
  };
  const std::vector<Case> cases = {
      {"project-command in a built-in project", refusal(1, R"(project-command:{"which":"test"})"),
       {"project add <project> <dir>", "project set <project> test <command>"},
       {{"<project>", "mine"}, {"<dir>", dir_.path()}, {"<command>", "true"}}},
      {"job start in a built-in project",
       refusal(1, R"(job:{"verb":"start","cmd":"true","timeout":"1h"})"),
       {"kiv-agent project add <project> <dir>", "kiv-agent project set <project> host NAME"},
       {{"<project>", "jobs"}, {"<dir>", dir_.path()}, {"NAME", "build"}}},
      {"subagent spawn into a built-in project",
       refusal(1, R"(subagent:{"verb":"spawn","name":"kid","project":"local","prompt":"look","timeout":"10m"})"),
       {"project add <project> <dir>", "project set <project> host <name>"},
       {{"<project>", "kids"}, {"<dir>", dir_.path()}, {"<name>", "build"}}},
      {"project-command in a project of one's own", refusal(2, R"(project-command:{"which":"lint"})"),
       {"project set web lint <command>"}, {{"<command>", "true"}}},
      {"import conflict on a built-in project", imported.err, {"project set local <field> …"},
       {{"<field> …", "cost_ceiling 5"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name + ": " + c.text);
    // No edit of a built-in project beyond its limits is ever suggested.
    EXPECT_EQ(c.text.find("project set local host"), std::string::npos);
    EXPECT_EQ(c.text.find("project set local test"), std::string::npos);
    EXPECT_EQ(c.text.find("project rm -r local"), std::string::npos);
    size_t at = 0;
    for (std::string command : c.commands) {
      at = c.text.find(command, at);
      ASSERT_NE(at, std::string::npos) << command;
      if (command.starts_with("kiv-agent ")) command.erase(0, 10);
      for (const auto& [placeholder, value] : c.fill) {
        for (size_t p; (p = command.find(placeholder)) != std::string::npos;) command.replace(p, placeholder.size(), value);
      }
      std::vector<std::string> words;
      std::istringstream in(command);
      for (std::string w; in >> w;) words.push_back(w);
      auto r = RunBinary(words);
      EXPECT_EQ(r.status, 0) << command << ": " << r.err;
    }
  }
  // Followed, the advice does what it said: the call refused in local goes through in the project
  // set up for it, and the limit landed on local.
  auto made = RunBinary({"session", "new", "there", "mine"});
  ASSERT_EQ(made.status, 0) << made.err;
  EXPECT_EQ(refusal(3, R"(project-command:{"which":"test"})").find("ERROR: "), std::string::npos);
  EXPECT_EQ(db::ProjectByName(*db_, Context::Background(), "jobs")->Host, "build");
  const std::string spawned =
      refusal(1, R"(subagent:{"verb":"spawn","name":"kid","project":"kids","prompt":"look","timeout":"10m"})");
  EXPECT_EQ(spawned.find("cannot run a session"), std::string::npos) << spawned;
  EXPECT_EQ(db::ProjectByName(*db_, Context::Background(), "local")->CostCeiling, 5);
  auto again = RunBinary({"config", "import", conflictFile});
  EXPECT_EQ(again.status, 0) << again.err;
}

}  // namespace
}  // namespace kiv::cmd
