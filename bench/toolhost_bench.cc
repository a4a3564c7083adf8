// Streaming a large command output through the shell tool, against the same pipeline writing to
// /dev/null (and through one more pipe hop), and the memory the tool host holds while doing it
// (bounded by the output cap, not by what the command prints).
//
// The grep tool over a copy of /usr/include against ripgrep (`rg`, when installed; else those
// runs say "skipped") and GNU `grep -rn`, each printing every matching line into a pipe so that
// none can stop at the first match; the counter `matches` of each run must agree, save that the
// grep tool also searches symbolic links to files (ripgrep and `grep -r` pass them over), which
// adds the matches in /usr/include's linked headers. The glob tool against `find -name`.
//
// A `git status` call at write level `none` on a small repository, with and without the listing
// of the repository's configuration the tool host now makes first; and the whole call as the
// server and the host make it (the guard's judgement, the level's form, the run) beside the bare
// `git status` it stands for.
//
// A read_file call of a small file (2 KiB, 40 lines) in a session's worktree, the whole call as
// the executor makes it (guards, the open and the judgement of what it opened, the read, the
// cache), with the agent's store in place in the home directory.
#include "bench_main.h"
#include <stdlib.h>
#include <sys/resource.h>

#include <algorithm>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/json.h"
#include "base/process.h"
#include "toolhost/git/gitguard.h"
#include "toolhost/core/hoststate.h"
#include "toolhost/core/internal.h"
#include "toolhost/git/refguard.h"
#include "toolhost/core/toolhost.h"

namespace KIV_BENCH_ID {

constexpr int64_t kBytes = 100ll << 20;  // head -c 100M

double MaxRSSMiB() {
  struct rusage ru {};
  getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_maxrss) / 1024.0;
}

void BM_PlainPipe(benchmark::State& state) {
  kiv::process::Spec spec{.program = "sh", .args = {"-c", "yes | head -c 100M > /dev/null"}};
  for (auto _ : state) {
    auto r = kiv::process::Run(kiv::Context::Background(), spec);
    if (!r || !r->status.Success()) state.SkipWithError("the plain pipe failed");
  }
  state.SetBytesProcessed(state.iterations() * kBytes);
}
BENCHMARK(BM_PlainPipe)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same with one more pipe hop into a reader that only copies: the floor for any consumer.
void BM_PipeThroughCat(benchmark::State& state) {
  kiv::process::Spec spec{.program = "sh", .args = {"-c", "yes | head -c 100M | cat > /dev/null"}};
  for (auto _ : state) {
    auto r = kiv::process::Run(kiv::Context::Background(), spec);
    if (!r || !r->status.Success()) state.SkipWithError("the pipe failed");
  }
  state.SetBytesProcessed(state.iterations() * kBytes);
}
BENCHMARK(BM_PipeThroughCat)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ShellToolStream(benchmark::State& state) {
  kiv::toolhost::Executor ex;
  double rss_before = MaxRSSMiB();
  int64_t streamed = 0, lines = 0;
  size_t output = 0;
  for (auto _ : state) {
    auto r = ex.Run(kiv::Context::Background(), "/", "shell", R"({"cmd":"yes | head -c 100M"})",
                    [&](std::string_view, std::string_view text) {
                      streamed += static_cast<int64_t>(text.size());
                      ++lines;
                    });
    if (!r || r->ExitCode != 0) {
      state.SkipWithError("the shell tool failed");
      break;
    }
    output = r->Output.size();
  }
  state.SetBytesProcessed(state.iterations() * kBytes);
  state.counters["result_MiB"] = static_cast<double>(output) / (1 << 20);
  // How many times the stream was handed on per call: each costs a consumer a lock and a wake.
  state.counters["handoffs_per_call"] = static_cast<double>(lines) / static_cast<double>(state.iterations());
  state.counters["streamed_MiB_per_call"] =
      static_cast<double>(streamed) / static_cast<double>(state.iterations()) / (1 << 20);
  state.counters["maxrss_MiB"] = MaxRSSMiB();
  state.counters["maxrss_growth_MiB"] = MaxRSSMiB() - rss_before;
}
BENCHMARK(BM_ShellToolStream)->Unit(benchmark::kMillisecond)->UseRealTime();

// ---- grep and glob over a copy of /usr/include ----

// The copy, made once on first use and removed when the program ends.
class IncludeCopy {
 public:
  static const std::string& Path() {
    static IncludeCopy copy;
    return copy.path_;
  }
  ~IncludeCopy() {
    if (path_.empty()) return;
    kiv::process::Run(kiv::Context::Background(),
                      {.program = "rm", .args = {"-rf", path_.substr(0, path_.rfind('/'))}});
  }

 private:
  IncludeCopy() {
    char tmpl[] = "/tmp/kiv-grep-bench-XXXXXX";
    if (!mkdtemp(tmpl)) return;
    std::string dir = std::string(tmpl) + "/include";
    auto r = kiv::process::Run(kiv::Context::Background(),
                               {.program = "cp", .args = {"-a", "/usr/include", dir}});
    if (!r || !r->status.Success()) return;
    path_ = dir;
  }
  std::string path_;
};

// Runs a shell pipeline; its standard output, trimmed.
std::string Shell(const std::string& cmd, bool* ok) {
  std::string out;
  auto r = kiv::process::Run(
      kiv::Context::Background(), {.program = "sh", .args = {"-c", cmd}},
      {.on_output = [&](kiv::process::Stream s, std::string_view b) {
        if (s == kiv::process::Stream::kStdout) out.append(b);
      }});
  *ok = r && r->status.Success();
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

std::string ShellQuote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out.push_back(c);
    }
  }
  return out + "'";
}

struct Pattern {
  const char* name;
  const char* re2;      // the grep tool's pattern (ripgrep reads the same)
  const char* gnu;      // the same for GNU grep -E
  bool gnu_ignore_case;
};

const Pattern kPatterns[] = {
    {"literal_common", "static inline", "static inline", false},
    {"literal_rare", "kiv_no_such_token_anywhere", "kiv_no_such_token_anywhere", false},
    {"regex_anchored", R"(^#\s*define\s+[A-Z0-9_]+_H\b)", R"(^#[[:space:]]*define[[:space:]]+[A-Z0-9_]+_H\b)", false},
    {"regex_word_call", R"(\w+_lock\()", R"(\w+_lock\()", false},
    {"ignore_case", "(?i)mutex", "mutex", true},
};

// The total a grep tool answer reports: its match lines plus the "…N more" count.
int64_t GrepTotal(const std::string& out) {
  if (out == "(no matches)") return 0;
  int64_t lines = 0;
  int64_t more = 0;
  size_t start = 0;
  while (start < out.size()) {
    size_t end = out.find('\n', start);
    if (end == std::string::npos) end = out.size();
    std::string_view line(out.data() + start, end - start);
    if (line.starts_with("…")) {
      more = std::atoll(std::string(line.substr(3)).c_str());
    } else {
      ++lines;
    }
    start = end + 1;
  }
  return lines + more;
}

void BM_GrepTool(benchmark::State& state) {
  const std::string& dir = IncludeCopy::Path();
  if (dir.empty()) return state.SkipWithError("could not copy /usr/include");
  const Pattern& p = kPatterns[state.range(0)];
  state.SetLabel(p.name);
  kiv::toolhost::Executor ex;
  kiv::json::Value args = kiv::json::Value::object();
  args["pattern"] = p.re2;
  std::string raw = kiv::json::Encode(args);
  int64_t total = 0;
  for (auto _ : state) {
    auto r = ex.Run(kiv::Context::Background(), dir, "grep", raw);
    if (!r) return state.SkipWithError(r.error().message().c_str());
    total = GrepTotal(r->Output);
  }
  state.counters["matches"] = static_cast<double>(total);
}
BENCHMARK(BM_GrepTool)->DenseRange(0, 4)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Ripgrep(benchmark::State& state) {
  const std::string& dir = IncludeCopy::Path();
  if (dir.empty()) return state.SkipWithError("could not copy /usr/include");
  const Pattern& p = kPatterns[state.range(0)];
  state.SetLabel(p.name);
  if (!kiv::process::LookPath("rg")) return state.SkipWithError("skipped: rg is not installed");
  // No ignore files, hidden entries skipped (as the grep tool skips hidden directories), binary
  // files skipped, every line printed into a pipe.
  std::string cmd = "cd " + ShellQuote(dir) + " && rg -n --no-heading --no-ignore -e " +
                    ShellQuote(p.re2) + " . | wc -l";
  std::string count;
  for (auto _ : state) {
    bool ok = false;
    count = Shell(cmd, &ok);
    if (!ok) return state.SkipWithError("rg failed");
  }
  state.counters["matches"] = std::atof(count.c_str());
}
BENCHMARK(BM_Ripgrep)->DenseRange(0, 4)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_GnuGrep(benchmark::State& state) {
  const std::string& dir = IncludeCopy::Path();
  if (dir.empty()) return state.SkipWithError("could not copy /usr/include");
  const Pattern& p = kPatterns[state.range(0)];
  state.SetLabel(p.name);
  std::string cmd = "cd " + ShellQuote(dir) + " && grep -rnIE " +
                    std::string(p.gnu_ignore_case ? "-i " : "") + "-e " + ShellQuote(p.gnu) +
                    " . | wc -l";
  std::string count;
  for (auto _ : state) {
    bool ok = false;
    count = Shell(cmd, &ok);
    if (!ok) return state.SkipWithError("grep failed");
  }
  state.counters["matches"] = std::atof(count.c_str());
}
BENCHMARK(BM_GnuGrep)->DenseRange(0, 4)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_GlobTool(benchmark::State& state) {
  const std::string& dir = IncludeCopy::Path();
  if (dir.empty()) return state.SkipWithError("could not copy /usr/include");
  kiv::toolhost::Executor ex;
  std::string out;
  for (auto _ : state) {
    auto r = ex.Run(kiv::Context::Background(), dir, "glob", R"({"pattern":"*.h"})");
    if (!r) return state.SkipWithError(r.error().message().c_str());
    out = r->Output;
  }
  size_t more = out.rfind("…");
  state.counters["matches"] =
      100 + (more == std::string::npos ? 0 : std::atof(out.c_str() + more + 3));
}
BENCHMARK(BM_GlobTool)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Find(benchmark::State& state) {
  const std::string& dir = IncludeCopy::Path();
  if (dir.empty()) return state.SkipWithError("could not copy /usr/include");
  std::string cmd = "find " + ShellQuote(dir) + " -name '*.h' | wc -l";
  std::string count;
  for (auto _ : state) {
    bool ok = false;
    count = Shell(cmd, &ok);
    if (!ok) return state.SkipWithError("find failed");
  }
  state.counters["matches"] = std::atof(count.c_str());
}
BENCHMARK(BM_Find)->Unit(benchmark::kMillisecond)->UseRealTime();

// ---- a git status tool call at write level none ----

// A small repository (20 files in 5 commits), made once and removed when the program ends; the
// second one's configuration names a filter driver for every file, as a repository that sets
// programs of its own does, so that its calls have one to turn off.
class SmallRepo {
 public:
  static const std::string& Path(bool with_filter) {
    static SmallRepo plain(false), filtered(true);
    return with_filter ? filtered.path_ : plain.path_;
  }
  ~SmallRepo() {
    if (!path_.empty()) kiv::process::Run(kiv::Context::Background(), {.program = "rm", .args = {"-rf", path_}});
  }

 private:
  explicit SmallRepo(bool with_filter) {
    char tmpl[] = "/tmp/kiv-git-bench-XXXXXX";
    if (!mkdtemp(tmpl)) return;
    std::string cmd = "cd " + ShellQuote(tmpl) +
                      " && git init -q -b main && for c in 1 2 3 4 5; do for f in 1 2 3 4; do "
                      "echo \"$c $f\" > f$c$f.txt; done; git add . && git -c user.name=b -c user.email=b@example.invalid "
                      "commit -qm c$c; done";
    if (with_filter) cmd += " && git config filter.own.clean cat && echo '* filter=own' > .git/info/attributes";
    // Files older than the index are not racily clean: a status compares their stat data only.
    cmd += " && touch -d 2001-01-01 *.txt && git update-index -q --refresh";
    bool ok = false;
    Shell(cmd, &ok);
    if (ok) path_ = tmpl;
  }
  std::string path_;
};

// `git status` as a session at `none` makes it: its read-only form through the executor (after:
// the tool host first lists the repository's configuration to turn off the programs it names),
// beside the same git command run as the host ran it before it did (the read-only form without
// the marker that asks for the listing, GIT_OPTIONAL_LOCKS=0 standing in for it so git does the
// same work). Argument "after" is 0 for the one and 1 for the other; "filter" picks the repository
// with a program to turn off.
void BM_GitStatusAtNone(benchmark::State& state) {
  const bool after = state.range(0) == 1;
  const std::string& dir = SmallRepo::Path(state.range(1) == 1);
  if (dir.empty()) return state.SkipWithError("could not make the repository");
  std::string args = kiv::toolhost::ReadOnlyGitArgs(R"({"args":["status"]})");
  if (!after) {
    auto v = kiv::json::Parse(args);
    auto& argv = (*v)["args"];
    argv.erase(argv.begin());  // --no-optional-locks
    args = kiv::json::Encode(*v);
    setenv("GIT_OPTIONAL_LOCKS", "0", 1);
  }
  kiv::toolhost::Executor ex;
  size_t out = 0;
  for (auto _ : state) {
    auto r = ex.Run(kiv::Context::Background(), dir, "git", args);
    if (!r || r->ExitCode != 0) {
      state.SkipWithError("git status failed");
      break;
    }
    out = r->Output.size();
  }
  unsetenv("GIT_OPTIONAL_LOCKS");
  state.counters["output_bytes"] = static_cast<double>(out);
}
BENCHMARK(BM_GitStatusAtNone)
    ->ArgsProduct({{0, 1}, {0, 1}})
    ->ArgNames({"after", "filter"})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// The whole `git status` call at `none` (argument "call" 1): the guard judges it, the level gives
// its form, the executor runs it; against the bare `git status` in the same repository (0). The
// repository's configuration names a filter driver, so the host has a program to turn off.
void BM_GitStatusCallVsBare(benchmark::State& state) {
  const bool call = state.range(0) == 1;
  const std::string& dir = SmallRepo::Path(true);
  if (dir.empty()) return state.SkipWithError("could not make the repository");
  const std::string raw = R"({"args":["status"]})";
  kiv::toolhost::Executor ex;
  for (auto _ : state) {
    if (call) {
      if (!kiv::toolhost::GitGuardRefusal(raw, "none", "research", "", "", dir).empty()) {
        state.SkipWithError("the guard refused git status");
        break;
      }
      auto r = ex.Run(kiv::Context::Background(), dir, "git", kiv::toolhost::GuardedGitArgs(raw, "none", dir));
      if (!r || r->ExitCode != 0) {
        state.SkipWithError("git status failed");
        break;
      }
    } else {
      auto r = kiv::process::Run(kiv::Context::Background(), {.program = "git", .args = {"status"}, .dir = dir});
      if (!r || !r->status.Success()) {
        state.SkipWithError("git status failed");
        break;
      }
    }
  }
}
BENCHMARK(BM_GitStatusCallVsBare)->Arg(0)->Arg(1)->ArgName("call")->Unit(benchmark::kMillisecond)->UseRealTime();

// ---- read_file of a small file ----

void BM_ReadFileTool(benchmark::State& state) {
  char tmpl[] = "/tmp/kiv-read-bench-XXXXXX";
  if (!mkdtemp(tmpl)) return state.SkipWithError("mkdtemp failed");
  const std::string root = tmpl, home = root + "/home", wt = root + "/base/.kiv/wt/s7";
  bool ok = false;
  Shell("mkdir -p " + ShellQuote(home) + "/.kiv-agent " + ShellQuote(wt) + " " + ShellQuote(root) +
            "/base/.kiv/wt/s8 && echo store > " + ShellQuote(home) + "/.kiv-agent/agent.db && cd " +
            ShellQuote(wt) + " && for i in $(seq 1 40); do printf 'line %02d of a small file, fifty bytes long......\\n' $i; done > small.txt",
        &ok);
  const char* old_home = getenv("HOME");
  std::string saved = old_home ? old_home : "";
  setenv("HOME", home.c_str(), 1);
  kiv::toolhost::Executor ex;
  const kiv::Context ctx = kiv::toolhost::WithSessionID(kiv::Context::Background(), 7);
  size_t bytes = 0;
  for (auto _ : state) {
    auto r = ex.Run(ctx, wt, "read_file", R"({"path":"small.txt"})");
    if (!r) {
      state.SkipWithError(r.error().message().c_str());
      break;
    }
    bytes = r->Output.size();
  }
  state.counters["bytes"] = static_cast<double>(bytes);
  if (old_home) setenv("HOME", saved.c_str(), 1);
  kiv::process::Run(kiv::Context::Background(), {.program = "rm", .args = {"-rf", root}});
  if (!ok) state.SkipWithError("could not make the files");
}
BENCHMARK(BM_ReadFileTool)->Unit(benchmark::kMicrosecond)->UseRealTime();

// ---- the refs a write level keeps ----

// A repository with 2,000 branches, a second worktree and a reflog, made once per layout.
class ManyRefs {
 public:
  static const std::string& Path(bool packed) {
    static ManyRefs loose(false), pack(true);
    return packed ? pack.path_ : loose.path_;
  }
  ~ManyRefs() {
    if (!path_.empty()) kiv::process::Run(kiv::Context::Background(), {.program = "rm", .args = {"-rf", root_}});
  }

 private:
  explicit ManyRefs(bool packed) {
    char tmpl[] = "/tmp/kiv-refs-bench-XXXXXX";
    if (!mkdtemp(tmpl)) return;
    root_ = tmpl;
    std::string cmd = "cd " + ShellQuote(root_) +
                      " && git init -q -b main r && cd r && git -c user.name=b -c user.email=b@example.invalid "
                      "commit -q --allow-empty -m one && h=$(git rev-parse HEAD) && "
                      "i=0; while [ $i -lt 2000 ]; do echo \"create refs/heads/b/$i $h\"; i=$((i+1)); done | "
                      "git update-ref --stdin && git worktree add -q -b s1 ../ws main";
    if (packed) cmd += " && git pack-refs --all";
    bool ok = false;
    Shell(cmd, &ok);
    if (ok) path_ = root_ + "/ws";
  }
  std::string root_, path_;
};

// One reading of what a level keeps (argument "packed": 0 loose refs, 1 packed), against the
// same refs listed by one `git for-each-ref` (argument "git" 1).
void BM_RefReading(benchmark::State& state) {
  const std::string& dir = ManyRefs::Path(state.range(0) == 1);
  if (dir.empty()) return state.SkipWithError("could not make the repository");
  const bool by_git = state.range(1) == 1;
  size_t refs = 0;
  // One host's readings, which keep their watches and values from one to the next.
  const kiv::Context host =
      kiv::toolhost::WithHostState(kiv::Context::Background(), std::make_shared<kiv::toolhost::HostState>());
  for (auto _ : state) {
    if (by_git) {
      size_t lines = 0;
      kiv::process::RunOptions opts;
      opts.on_output = [&](kiv::process::Stream, std::string_view b) {
        lines += static_cast<size_t>(std::count(b.begin(), b.end(), '\n'));
      };
      auto r = kiv::process::Run(kiv::Context::Background(),
                                 {.program = "git",
                                  .args = {"for-each-ref", "--format=%(refname) %(objectname) %(symref)"},
                                  .dir = dir},
                                 opts);
      if (!r || !r->status.Success()) return state.SkipWithError("for-each-ref failed");
      refs = lines;
    } else {
      auto s = kiv::toolhost::ReadRefSnapshot(host, dir, "main");
      if (!s) return state.SkipWithError(s.error().message().c_str());
      refs = s->refs().size();
    }
  }
  state.counters["refs"] = static_cast<double>(refs);
}
BENCHMARK(BM_RefReading)
    ->ArgsProduct({{0, 1}, {0, 1}})
    ->ArgNames({"packed", "git"})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// A `git rev-parse HEAD` call through the executor at `branch` without (argument "guarded" 0) and
// with (1) the refs read before and after it: the difference is the reading's cost per call.
void BM_GitCallRefGuard(benchmark::State& state) {
  const std::string& dir = ManyRefs::Path(state.range(0) == 1);
  if (dir.empty()) return state.SkipWithError("could not make the repository");
  std::string raw = R"({"args":["rev-parse","HEAD"]})";
  if (state.range(1) == 1) raw = kiv::toolhost::WithRefGuardArgs(raw, "branch", "main");
  kiv::toolhost::Executor ex;
  const kiv::Context ctx = kiv::toolhost::WithSessionID(kiv::Context::Background(), 1);
  for (auto _ : state) {
    auto r = ex.Run(ctx, dir, "git", raw);
    if (!r || r->ExitCode != 0) return state.SkipWithError("rev-parse failed");
  }
}
BENCHMARK(BM_GitCallRefGuard)
    ->ArgsProduct({{0, 1}, {0, 1}})
    ->ArgNames({"packed", "guarded"})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// A `git status` (argument "shell" 0) and a small `shell` call (1) at `branch` in the worktree of
// the repository with 2,000 loose refs: unguarded (argument "mode" 0: no level, no ref guard),
// guarded as before the repository was kept by the kernel (1: the level's domain and the ref
// guard's readings), and guarded with the private view that keeps it (2).
void BM_KeptRepositoryCall(benchmark::State& state) {
  const std::string& dir = ManyRefs::Path(false);
  if (dir.empty()) return state.SkipWithError("could not make the repository");
  const bool shell = state.range(0) == 1;
  const int mode = static_cast<int>(state.range(1));
  std::string raw = shell ? R"({"cmd":"true"})" : R"({"args":["status","--porcelain"]})";
  kiv::Context ctx = kiv::toolhost::WithSessionID(kiv::Context::Background(), 1);
  if (mode > 0) {
    raw = kiv::toolhost::WithRefGuardArgs(raw, "branch", "main");
    ctx = kiv::toolhost::WithWriteLevel(ctx, "branch");
  }
  kiv::toolhost::Executor ex;
  ex.state().take_command_views = mode == 2;
  for (auto _ : state) {
    auto r = ex.Run(ctx, dir, shell ? "shell" : "git", raw);
    if (!r || r->ExitCode != 0) return state.SkipWithError(r ? r->Output.c_str() : r.error().message().c_str());
  }
  // Whole walks of the refs per call: a guard that follows them by their watches walks once.
  const auto counts = ex.state().loose_refs().Counts();
  state.counters["walks"] = static_cast<double>(counts.walks) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_KeptRepositoryCall)
    ->ArgsProduct({{0, 1}, {0, 1, 2}})
    ->ArgNames({"shell", "mode"})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// ---- the served checkouts and the other names of a linked file ----

// A read_file of a small file that has a second name in its own tree (so the other sessions'
// trees are searched for a third), and a `git status` at `none` in the session's worktree (its
// Landlock domain then also denies the other checkout's trees), each with the judgement of the
// other checkouts and of multiply-linked files ("new" 1) and without it (0), in one run. Beside
// the session's tree lie another live session's worktree of the checkout and a second checkout
// with a session tree of its own, both known to the host.
void BM_ServedCheckouts(benchmark::State& state) {
  const bool git = state.range(0) == 1;
  const bool judged = state.range(1) == 1;
  char tmpl[] = "/tmp/kiv-served-bench-XXXXXX";
  if (!mkdtemp(tmpl)) return state.SkipWithError("mkdtemp failed");
  const std::string root = tmpl;
  const char* old_home = getenv("HOME");
  const char* old_xdg = getenv("XDG_RUNTIME_DIR");
  const std::string saved_home = old_home ? old_home : "", saved_xdg = old_xdg ? old_xdg : "";
  setenv("HOME", (root + "/home").c_str(), 1);
  setenv("XDG_RUNTIME_DIR", (root + "/run").c_str(), 1);
  bool ok = false;
  Shell("cd " + ShellQuote(root) +
            " && mkdir -p home/.kiv-agent run && chmod 700 run && echo store > home/.kiv-agent/agent.db"
            " && git init -q -b main base && cd base && for f in $(seq 1 20); do echo $f > f$f.txt; done"
            " && git add . && git -c user.name=b -c user.email=b@example.invalid commit -qm c"
            " && git worktree add -q .kiv/wt/s7 && git worktree add -q .kiv/wt/s8"
            " && cd .kiv/wt/s7 && for i in $(seq 1 40); do printf 'line %02d of a small file, fifty bytes long......\\n' $i;"
            " done > small.txt && ln small.txt small-too.txt && cd " +
            ShellQuote(root) + " && mkdir -p other/.kiv/wt/s3 && cp -r base/.kiv/wt/s8/. other/.kiv/wt/s3/",
        &ok);
  kiv::toolhost::Executor ex;
  const std::string wt = root + "/base/.kiv/wt/s7";
  // The other checkout becomes known with a call of its session.
  (void)ex.Run(kiv::toolhost::WithSessionID(kiv::Context::Background(), 3), root + "/other/.kiv/wt/s3", "read_file",
               R"({"path":"f1.txt"})");
  const kiv::Context ctx =
      kiv::toolhost::WithWriteLevel(kiv::toolhost::WithSessionID(kiv::Context::Background(), 7), "none");
  const std::string args = git ? kiv::toolhost::ReadOnlyGitArgs(R"({"args":["status"]})") : R"({"path":"small.txt"})";
  ex.state().judge_served_checkouts = judged;
  for (auto _ : state) {
    auto r = ex.Run(ctx, wt, git ? "git" : "read_file", args);
    if (!r || r->ExitCode != 0) {
      state.SkipWithError(r ? r->Output.c_str() : r.error().message().c_str());
      break;
    }
  }
  old_home ? setenv("HOME", saved_home.c_str(), 1) : unsetenv("HOME");
  old_xdg ? setenv("XDG_RUNTIME_DIR", saved_xdg.c_str(), 1) : unsetenv("XDG_RUNTIME_DIR");
  kiv::process::Run(kiv::Context::Background(), {.program = "rm", .args = {"-rf", root}});
  if (!ok) state.SkipWithError("could not make the files");
}
BENCHMARK(BM_ServedCheckouts)
    ->ArgsProduct({{0, 1}, {0, 1}})
    ->ArgNames({"git", "new"})
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();

}  // namespace

KIV_BENCH_MAIN();
