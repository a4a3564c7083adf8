// The reader of git command lines held against real git: every option of its tables, written as a
// model might write it (its letter, its long name, the negation, an abbreviation where the command
// takes one), followed by a word neither knows, is read by the reader and by git 2.39 in a scratch
// repository. Both must agree on whether the option is one the command takes, and on whether the
// word after it is an option of its own or the option's value; and no line the guard lets through
// at `none` writes the file its --output names or runs the program the repository's configuration
// names under every program key.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "git_fixture.h"
#include "toolhost/git/gitargs.h"
#include "toolhost/git/gitguard.h"
#include "toolhost/core/toolhost.h"

extern char** environ;

namespace kiv::toolhost {
namespace {

using ::testing::IsEmpty;

// A word no command knows: where git reads it as an option it names it in its refusal.
constexpr std::string_view kProbe = "--zz-probe";

struct Line {
  std::vector<std::string> argv;  // without "git"
  size_t form_at = 0;             // the index of the option under test
  std::string form;               // the option as written
};

// What one reader made of a line.
struct Reading {
  bool form_taken = false;   // the option is one the command takes
  bool probe_option = false; // the word after it was read as an option, not as its value
  bool probe_known = true;   // what was made of the word after it is known
  bool form_known = true;    // what was made of the option is known
  std::string detail;
};

bool contains(std::string_view s, std::string_view part) { return s.find(part) != std::string_view::npos; }

Reading byParser(const Line& l) {
  Reading r;
  const GitCommandLine c = ParseGitCommandLine(l.argv);
  const GitOption* form = nullptr;
  for (const auto& o : c.options) {
    if (o.at == l.form_at && form == nullptr) form = &o;
    if (o.at == l.form_at + 1) r.probe_option = true;
  }
  const bool ambiguous = contains(c.problem, "ambiguous") || contains(c.problem, "takes no value");
  r.form_taken = form != nullptr && form->known && !ambiguous;
  r.detail = form == nullptr ? "no option" : form->name + (form->negated ? " (negated)" : "");
  if (form != nullptr && form->value) r.detail += " value " + *form->value;
  if (!c.problem.empty()) r.detail += "; " + c.problem;
  return r;
}

// git's own reading, from what it says when it refuses a word.
Reading byGit(const Line& l, const std::string& dir, const std::vector<std::string>& env) {
  Reading r;
  std::string err;
  process::RunOptions opts;
  opts.on_output = [&](process::Stream s, std::string_view b) {
    if (s == process::Stream::kStderr && err.size() < 4096) err.append(b);
  };
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), std::chrono::seconds(60));
  auto ran = process::Run(ctx, {.program = "git", .args = l.argv, .dir = dir, .env = env}, opts);
  cancel();
  const std::string body = l.form.substr(l.form.starts_with("--") ? 2 : 1);
  const std::string probe(kProbe.substr(2));
  r.probe_option = contains(err, "unknown option `" + probe + "'") || contains(err, "unknown option `--" + probe + "'") ||
                   contains(err, "unrecognized argument: --" + probe) || contains(err, "invalid option: --" + probe);
  const bool refused = contains(err, "unknown option `" + body + "'") ||
                       contains(err, "unknown option `" + l.form + "'") ||
                       contains(err, "unknown switch `" + body + "'") ||
                       contains(err, "unrecognized argument: " + l.form) || contains(err, "invalid option: " + l.form) ||
                       contains(err, "ambiguous option: " + body) ||
                       contains(err, "option `" + body + "' takes no value");
  r.form_taken = ran.has_value() && !refused;
  // rev-list answers a word it does not know with its usage alone, naming none.
  r.form_known = !(err.starts_with("usage:") && !contains(err, probe));
  // Whether git read the next word is known when it names it or runs the line; else it stopped
  // on something else first.
  r.probe_known = contains(err, probe) || (ran.has_value() && ran->status.Success());
  r.detail = std::string(TrimSpace(err.substr(0, err.find('\n'))));
  return r;
}

// The lines for every option of every table.
std::vector<Line> generatedLines() {
  std::vector<Line> out;
  std::set<std::vector<std::string>> seen;
  for (const auto& cmd : GitTabledCommands()) {
    std::vector<std::string> head = {cmd.subcommand};
    if (!cmd.verb.empty()) head.push_back(cmd.verb);
    // diff compares with a commit, where every option it documents applies.
    if (cmd.subcommand == "diff") head.emplace_back("HEAD");
    // rev-parse hands every word on, as git does; whatchanged and `reflog show` read as log and reflog.
    if (cmd.subcommand == "rev-parse" || cmd.subcommand == "whatchanged" ||
        (cmd.subcommand == "reflog" && cmd.verb == "show")) {
      continue;
    }
    auto add = [&](const std::string& form) {
      Line l;
      l.argv = head;
      l.form_at = head.size();
      l.form = form;
      l.argv.push_back(form);
      l.argv.emplace_back(kProbe);
      if (seen.insert(l.argv).second) out.push_back(std::move(l));
    };
    for (const auto& o : cmd.options) {
      if (o.letter != 0) add(std::string("-") + o.letter);
      if (o.name.empty()) continue;
      add("--" + o.name);
      if (o.negates) add("--no-" + o.name);
      if (o.abbreviates && o.name.size() > 3) add("--" + o.name.substr(0, o.name.size() - 1));
    }
    // Clusters of diff options, which the revision reader hands to the diff options' parser
    // (in log and blame, which read them as every revision command does).
    if (cmd.subcommand == "log" || cmd.subcommand == "blame") {
      for (const auto& a : cmd.options) {
        for (const auto& b : cmd.options) {
          if (a.diff && b.diff && a.letter != 0 && b.letter != 0 && a.letter != b.letter &&
              a.takes == GitTableOption::Takes::kNothing) {
            add(std::string("-") + a.letter + b.letter);
          }
        }
      }
    }
    // Clusters of the letters of blame's and shortlog's own that take no value.
    for (const auto& a : cmd.options) {
      for (const auto& b : cmd.options) {
        if (a.own && b.own && a.letter != 0 && b.letter != 0 && a.letter != b.letter &&
            a.takes == GitTableOption::Takes::kNothing) {
          add(std::string("-") + a.letter + b.letter);
        }
      }
    }
  }
  return out;
}

class GitReadingTest : public GitFixture {
 protected:
  // The environment git runs in: no editor, pager, prompt or terminal.
  std::vector<std::string> GitEnv() {
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
    for (const char* kv : {"GIT_EDITOR=false", "GIT_SEQUENCE_EDITOR=false", "GIT_PAGER=cat", "PAGER=cat",
                           "GIT_TERMINAL_PROMPT=0", "GIT_ASKPASS=false", "SSH_ASKPASS=false", "BROWSER=false",
                           "TERM=dumb"}) {
      env.emplace_back(kv);
    }
    return env;
  }
};

TEST_F(GitReadingTest, TheReaderReadsEveryTabledOptionAsGitDoes) {
  MakeOriginAndBase();
  const std::vector<Line> lines = generatedLines();
  ASSERT_GT(lines.size(), 1000u);
  // Each worker has a clone of its own, since a line whose last word git takes as a value runs.
  constexpr int kWorkers = 4;
  for (int w = 0; w < kWorkers; ++w) {
    Sh(tmp_.path(), "git clone -q origin.git w" + std::to_string(w) + " && cd w" + std::to_string(w) +
                        " && git commit -q --allow-empty -m second && echo more >> README && git stash -q");
  }
  const std::vector<std::string> env = GitEnv();
  std::atomic<size_t> next{0};
  std::mutex mu;
  std::vector<std::string> disagreements;  // guarded by mu
  {
    std::vector<std::jthread> workers;
    for (int w = 0; w < kWorkers; ++w) {
      workers.emplace_back([&, w] {
        const std::string dir = tmp_.Join("w" + std::to_string(w));
        for (size_t i = next++; i < lines.size(); i = next++) {
          const Line& l = lines[i];
          const Reading p = byParser(l), g = byGit(l, dir, env);
          std::string what;
          if (!g.form_known) continue;
          if (p.form_taken != g.form_taken) {
            what = p.form_taken ? "the reader takes the option, git refuses it" : "git takes the option, the reader does not";
          } else if (g.form_taken && g.probe_known && p.probe_option != g.probe_option) {
            what = p.probe_option ? "git takes the next word as the option's value"
                                  : "git reads the next word as an option of its own";
          }
          if (what.empty()) continue;
          std::string shown = "git";
          for (const auto& a : l.argv) shown += " " + a;
          std::lock_guard lock(mu);
          disagreements.push_back(shown + ": " + what + " (reader: " + p.detail + "; git: " + g.detail + ")");
        }
      });
    }
  }
  std::sort(disagreements.begin(), disagreements.end());
  std::string all;
  for (const auto& d : disagreements) all += d + "\n";
  EXPECT_THAT(disagreements, IsEmpty()) << disagreements.size() << " of " << lines.size() << " lines:\n" << all;
}

// Every option of every table, followed by a marker under --output, judged by the guard at `none`;
// each line it lets through runs through the tool host as `none` runs it, in a repository whose
// configuration names a marker program under every program key: none writes the file or runs
// the program.
TEST_F(GitReadingTest, NoLineTheGuardLetsThroughAtNoneWritesOrRuns) {
  MakeOriginAndBase();
  const std::string ws = base_;
  const std::string marker = tmp_.Join("marker");
  const std::string ran = tmp_.Join("ran");
  Write(tmp_.Join("prog"), "#!/bin/sh\necho \"ran $0 $*\" >> " + ran + "\ncat\n");
  Sh(tmp_.path(), "chmod +x prog");
  const std::string prog = tmp_.Join("prog");
  Sh(ws, "echo '* diff=x filter=x' > .gitattributes && git add .gitattributes && "
         "git commit -qm attrs && echo more >> README && git stash -q");
  for (const char* key : {"core.pager", "pager.log", "pager.diff", "pager.show", "diff.external", "core.fsmonitor",
                          "diff.x.textconv", "filter.x.clean", "filter.x.smudge", "core.sshCommand", "core.editor",
                          "sequence.editor", "web.browser", "gpg.program", "core.hooksPath", "core.askPass",
                          "credential.helper", "remote.origin.uploadpack", "core.alternateRefsCommand"}) {
    Sh(ws, std::string("git config ") + key + " " + prog);
  }
  ::unlink(ran.c_str());  // what the set-up itself started
  Executor ex;
  int judged = 0, run = 0;
  for (const auto& cmd : GitTabledCommands()) {
    if (cmd.subcommand == "rev-parse") continue;
    std::vector<std::string> head = {cmd.subcommand};
    if (!cmd.verb.empty()) head.push_back(cmd.verb);
    std::vector<std::string> tail;
    if (cmd.subcommand == "blame") tail = {"README"};
    if (cmd.subcommand == "diff") tail = {"HEAD~1"};
    std::vector<std::string> forms;
    for (const auto& o : cmd.options) {
      if (o.letter != 0) forms.push_back(std::string("-") + o.letter);
      if (!o.name.empty()) forms.push_back("--" + o.name);
      if (!o.name.empty() && o.negates) forms.push_back("--no-" + o.name);
    }
    for (const auto& form : forms) {
      std::vector<std::string> argv = head;
      argv.push_back(form);
      argv.push_back("--output=" + marker);
      argv.insert(argv.end(), tail.begin(), tail.end());
      json::Value v = json::Value::object();
      v["args"] = argv;
      const std::string raw = json::Encode(v);
      ++judged;
      if (!GitGuardRefusal(raw, "none", "research", "", "", ws).empty()) continue;
      ++run;
      auto [ctx, cancel] = Context::WithTimeout(Context::Background(), std::chrono::seconds(60));
      auto r = ex.Run(ctx, ws, "git", GuardedGitArgs(raw, "none", ws));
      cancel();
      EXPECT_FALSE(Exists(marker)) << raw << ": git wrote what the guard let through";
      EXPECT_FALSE(Exists(ran)) << raw << ": git ran a program the guard let through: " << Read(ran)
                                << GuardedGitArgs(raw, "none", ws) << (r ? r->Output : r.error().message());
      ::unlink(marker.c_str());
      ::unlink(ran.c_str());
    }
  }
  EXPECT_GT(judged, 2000);
  EXPECT_GT(run, 0);
}

// blame's and shortlog's own letters cluster as their parser takes them, so `none` runs the
// clusters ordinary work writes; a cluster that reaches a program-running option is still refused.
TEST(GitClusterTest, BlameAndShortlogClustersRunAtNone) {
  auto args = [](std::vector<std::string> argv) {
    json::Value v = json::Value::object();
    v["args"] = std::move(argv);
    return json::Encode(v);
  };
  for (const auto& argv : std::vector<std::vector<std::string>>{{"blame", "-sw", "README"},
                                                                {"blame", "-ne", "README"},
                                                                {"blame", "-fnw", "-L", "1,2", "README"},
                                                                {"shortlog", "-sn", "HEAD"},
                                                                {"shortlog", "-sne", "HEAD"},
                                                                {"shortlog", "-sn5", "HEAD"}}) {
    EXPECT_EQ(GitGuardRefusal(args(argv), "none", "research", "", ""), "") << argv[0] << " " << argv[1];
  }
  EXPECT_NE(GitGuardRefusal(args({"blame", "-s", "--output=x", "README"}), "none", "research", "", ""), "");
}

}  // namespace
}  // namespace kiv::toolhost
