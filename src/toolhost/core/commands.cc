// The shell, git and system-info tools and the command runner the first two share.
#include <stdlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include "base/format.h"
#include "base/process.h"
#include "toolhost/confine/domain.h"
#include "toolhost/core/internal.h"
#include "toolhost/git/refguard.h"
#include "toolhost/core/middle_drop.h"

namespace kiv::toolhost {

namespace {

// Tool arguments must be one JSON object.
kiv::Result<json::Value> decodeObject(std::string_view raw) {
  auto v = json::Parse(raw);
  if (!v) return Fail(v.error());
  if (!v->is_object()) return Fail(Error("arguments must be a JSON object"));
  return std::move(*v);
}

// A string member; absent or null reads as empty, any other kind is an error.
kiv::Result<std::string> stringMember(const json::Value& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return std::string();
  if (!it->is_string()) {
    return Fail(Errorf("argument {} must be a string, got {}", Quote(key), it->type_name()));
  }
  return it->get<std::string>();
}

std::string_view osName() {
#if defined(__linux__)
  return "linux";
#elif defined(__APPLE__)
  return "darwin";
#elif defined(__FreeBSD__)
  return "freebsd";
#else
  return "unknown";
#endif
}

std::string_view archName() {
#if defined(__x86_64__)
  return "amd64";
#elif defined(__aarch64__)
  return "arm64";
#elif defined(__i386__)
  return "386";
#elif defined(__arm__)
  return "arm";
#elif defined(__riscv) && __riscv_xlen == 64
  return "riscv64";
#elif defined(__powerpc64__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  return "ppc64le";
#elif defined(__s390x__)
  return "s390x";
#else
  return "unknown";
#endif
}

constexpr const char* kInstalledTools[] = {
    "git",   "gh",     "glab",    "tea",     "gitlab", "yq",   "jq",   "go",   "gofmt", "make",
    "gcc",   "clang",  "cmake",   "python3", "pip3",   "node", "npm",  "pnpm", "yarn",  "cargo",
    "rustc", "docker", "kubectl", "rg",      "fd",     "tmux", "curl", "wget"};

}  // namespace

// ---- line writer ----

void lineWriter::Pieces(std::string_view s) {
  while (s.size() > kMaxLine) {
    cb_(s.substr(0, kMaxLine));
    s.remove_prefix(kMaxLine);
  }
  if (!s.empty()) cb_(s);
}

void lineWriter::Write(std::string_view bytes) {
  while (!bytes.empty()) {
    if (!buf_.empty()) {
      // The held line first: it ends at the first break, or grows (in bounded pieces) without one.
      const void* nl = std::memchr(bytes.data(), '\n', bytes.size());
      const size_t n = nl ? static_cast<size_t>(static_cast<const char*>(nl) - bytes.data()) + 1 : bytes.size();
      buf_.append(bytes.substr(0, n));
      bytes.remove_prefix(n);
      if (nl) {
        Pieces(buf_);
        buf_.clear();
      } else if (buf_.size() >= kMaxLine) {
        const size_t whole = buf_.size() - buf_.size() % kMaxLine;
        Pieces(std::string_view(buf_).substr(0, whole));
        buf_.erase(0, whole);
      }
      continue;
    }
    // The whole lines among the next kMaxLine bytes, in one call.
    const size_t span = std::min(bytes.size(), kMaxLine);
    if (const void* last = memrchr(bytes.data(), '\n', span)) {
      const size_t n = static_cast<size_t>(static_cast<const char*>(last) - bytes.data()) + 1;
      cb_(bytes.substr(0, n));
      bytes.remove_prefix(n);
    } else if (span == kMaxLine) {
      cb_(bytes.substr(0, kMaxLine));  // a line longer than any call carries
      bytes.remove_prefix(kMaxLine);
    } else {
      buf_.assign(bytes);
      return;
    }
  }
}

void lineWriter::Flush() {
  if (buf_.empty()) return;
  std::string rest;
  rest.swap(buf_);
  cb_(rest);
}

// ---- the runner ----

namespace {

// The combined output of one command: both streams in the order read, a newline put in where the
// stream changes after an unfinished line, kept within max_output by dropping its middle
// (MiddleDrop), so memory stays bounded whatever the command prints.
class Collector {
 public:
  Collector(size_t max_output, const OutputFunc& on_output)
      : on_output_(on_output),
        max_output_(max_output),
        bound_(max_output, [max_output](size_t n) {
          return fmt::format("[… {} bytes of output dropped here: the command printed more than the {} a "
                             "result keeps; its beginning is above and its end below …]",
                             n, SizeText(max_output));
        }) {}

  // text: one or more whole lines, or a piece of a long or unfinished one.
  void Line(std::string_view stream, std::string_view text) {
    std::string_view kept = text;
    if (NeedsBreak(stream)) {
      // The break belongs to the text that follows it, kept with it or held back with it.
      with_break_.assign("\n");
      with_break_.append(text);
      kept = with_break_;
    }
    last_ = stream;
    if (!text.empty()) last_char_ = text.back();
    if (bound_.full()) {
      (void)bound_.Add(kept);
      return;
    }
    const std::string_view head = bound_.Add(kept);
    if (!head.empty()) {
      // Past the first MiB, room for the whole result at once: doubling would hold the old and
      // the new buffer together, half again the cap. Untouched pages cost nothing.
      if (head_.size() + head.size() > head_.capacity() && head_.size() >= (1u << 20)) head_.reserve(max_output_);
      head_.append(head);
      if (on_output_) on_output_(stream, head);
    }
    if (bound_.full()) {
      if (on_output_) {
        on_output_(stream, fmt::format("\n[output past {} is not streamed; the result keeps its end]\n",
                                       SizeText(max_output_)));
      }
    }
  }

  std::string Take() {
    head_ += bound_.End();
    return Trimmed(std::move(head_));
  }

 private:
  bool NeedsBreak(std::string_view stream) const {
    return !last_.empty() && stream != last_ && last_char_ != '\n';
  }
  // s trimmed of white space at both ends, in place.
  static std::string Trimmed(std::string s) {
    std::string_view t = TrimSpace(s);
    if (t.size() == s.size()) return s;
    size_t start = static_cast<size_t>(t.data() - s.data());
    size_t len = t.size();
    s.erase(0, start);
    s.resize(len);
    return s;
  }
  static std::string SizeText(size_t n) {
    if (n % (1u << 20) == 0) return fmt::format("{} MiB", n >> 20);
    if (n % (1u << 10) == 0) return fmt::format("{} KiB", n >> 10);
    return fmt::format("{} bytes", n);
  }

  const OutputFunc& on_output_;
  const size_t max_output_;
  MiddleDrop bound_;
  std::string head_;        // the kept beginning
  std::string with_break_;  // a line with the break put before it
  std::string_view last_;   // the stream of the last line
  char last_char_ = '\n';   // the last byte of the last line
};

}  // namespace

kiv::Result<Result> runStreaming(const Context& ctx, const Command& cmd,
                                 const OutputFunc& on_output, size_t max_output) {
  Collector col(max_output, on_output);
  lineWriter out([&col](std::string_view t) { col.Line("stdout", t); });
  lineWriter err([&col](std::string_view t) { col.Line("stderr", t); });

  process::RunOptions opts;
  opts.input = cmd.input;
  opts.pipe_grace = pipeGrace;
  opts.on_output = [&](process::Stream s, std::string_view bytes) {
    (s == process::Stream::kStdout ? out : err).Write(bytes);
  };
  process::Spec spec = cmd.spec;
  if (spec.group == process::Group::kInherit) spec.group = process::Group::kOwnGroup;
  auto run = process::Run(ctx, spec, opts);
  if (!run) return Fail(run.error());
  out.Flush();
  err.Flush();
  // The leader's own end decides, also when a descendant kept the pipes open past the grace.
  Result r;
  r.Output = col.Take();
  r.ExitCode = run->status.Code();
  return r;
}

// ---- git arguments ----

kiv::Result<std::vector<std::string>> gitArgs(std::string_view raw) {
  if (TrimSpace(raw).empty()) return std::vector<std::string>{};
  auto v = json::Parse(raw);
  if (v) {
    if (v->is_null()) return std::vector<std::string>{};
    if (v->is_array()) {
      std::vector<std::string> out;
      bool all_strings = true;
      for (const auto& e : *v) {
        if (!e.is_string()) {
          all_strings = false;
          break;
        }
        out.push_back(e.get<std::string>());
      }
      if (all_strings) return out;
    } else if (v->is_string()) {
      return splitWords(v->get<std::string>());
    }
  }
  std::string shown(raw.substr(0, std::min<size_t>(raw.size(), 200)));
  if (raw.size() > 200) shown += "…";
  return Fail(Errorf(
      "git args: expected an array of strings or a single command-line string, got {}", shown));
}

Result gitResult(Result r) {
  if (r.ExitCode != 0) {
    std::string line = fmt::format("exit code {}", r.ExitCode);
    r.Output = r.Output.empty() ? line : r.Output + "\n" + line;
  }
  return r;
}

std::optional<std::vector<std::string>> gitArgsCommandLine(std::string_view raw) {
  std::string_view t = TrimSpace(raw);
  constexpr std::string_view kPrefix = "{\"args\":";
  if (t.substr(0, kPrefix.size()) != kPrefix) return std::nullopt;
  std::string_view rest = TrimSpace(t.substr(kPrefix.size()));
  if (rest.empty() || rest.back() != '}') return std::nullopt;
  std::string_view inner = TrimSpace(rest.substr(0, rest.size() - 1));
  if (inner.empty() || inner.find_first_of("\"'") != std::string_view::npos) return std::nullopt;
  if (inner.front() == '[' || inner.front() == '{') return std::nullopt;
  return splitWords(inner);
}

std::string NormalizeGitArgs(std::string_view raw) {
  if (json::Parse(raw)) return std::string(raw);
  auto argv = gitArgsCommandLine(raw);
  if (!argv) return std::string(raw);
  json::Value v = json::Value::object();
  v["args"] = *argv;
  return json::Encode(v);
}

// ---- a read-only git call's index ----

namespace {

// describe --dirty and diff refresh the index and write it back whenever they can take its lock:
// git's --no-optional-locks stops only status from doing so. A call that asks for no optional
// locks runs these two against a private copy of the index, so the repository's own file (and
// its lock) stay untouched while the answer is the same.
bool refreshesIndex(const std::vector<std::string>& argv) {
  const size_t at = gitSubcommandAt(argv);
  if (at == std::string::npos || (argv[at] != "describe" && argv[at] != "diff")) return false;
  return readOnlyGitCall(argv);
}

// The copy lives in a directory of its own under the host's temporary directory (git writes a
// lock file beside it), removed with everything in it when the call is over.
class IndexCopy {
 public:
  IndexCopy() = default;
  IndexCopy(const IndexCopy&) = delete;
  IndexCopy& operator=(const IndexCopy&) = delete;
  ~IndexCopy() {
    if (dir_.empty()) return;
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  // Points env's GIT_INDEX_FILE at a copy of the index that git with argv's global options would
  // use in cwd. Where git finds no repository there is no index to keep, and env is left alone.
  Status Use(const Context& ctx, const std::string& cwd, const std::vector<std::string>& argv,
             std::vector<std::string>& env) {
    const auto globals_end = argv.begin() + static_cast<long>(gitSubcommandAt(argv));
    std::vector<std::string> ask(argv.begin(), globals_end);
    for (const char* a : {"rev-parse", "--path-format=absolute", "--git-path", "index"}) {
      ask.emplace_back(a);
    }
    auto found = gitCapture(ctx, cwd, ask, false, env);
    if (!found) return Fail(Wrap("git: find the index to copy", found.error()));
    if (!found->status.Success()) return Ok();
    const std::string original(TrimSpace(found->out));
    if (original.empty() || original.find('\n') != std::string::npos) return Ok();

    std::string tmpl = (std::filesystem::path(hostTempDir()) / "kiv-index-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) {
      return Fail(Errorf("git: make a directory for a copy of the index in {}: {}", hostTempDir(),
                         std::strerror(errno)));
    }
    dir_ = tmpl;
    const std::string copy = dir_ + "/index";
    std::error_code ec;
    if (std::filesystem::exists(original, ec)) {
      std::filesystem::copy_file(original, copy, ec);
      if (ec) return Fail(Errorf("git: copy the index {}: {}", original, ec.message()));
    }
    std::erase_if(env, [](const std::string& e) { return envKey(e) == "GIT_INDEX_FILE"; });
    env.push_back("GIT_INDEX_FILE=" + copy);
    return Ok();
  }

  // The directory of the copy; empty when none was made.
  const std::string& dir() const { return dir_; }

 private:
  std::string dir_;
};

}  // namespace

// ---- what a guarded level holds every call to ----

namespace {

// The editor a guarded call gets: none can run without a terminal, so git fails at once and says
// how to give the text instead of waiting for an editor until the tool limit.
constexpr std::string_view kNoEditor =
    "echo 'kiv-agent: no editor runs for a tool call; give the message with -m (or -F), or keep the one git "
    "wrote with --no-edit' >&2; false";

// env with git's automatic housekeeping off (an auto-gc or maintenance run would expire reflogs
// and prune objects the whole repository shares) and the editors failing at once.
void holdGitEnv(std::optional<std::vector<std::string>>& env) {
  if (!env.has_value()) env = hostEnviron();
  auto& e = *env;
  long count = 0;
  for (const auto& kv : e) {
    if (envKey(kv) == "GIT_CONFIG_COUNT") count = std::strtol(kv.c_str() + 17, nullptr, 10);
  }
  if (count < 0 || count > 1000) count = 0;
  std::erase_if(e, [](const std::string& kv) {
    const std::string_view k = envKey(kv);
    return k == "GIT_CONFIG_COUNT" || k == "GIT_EDITOR" || k == "GIT_SEQUENCE_EDITOR";
  });
  const std::pair<const char*, const char*> held[] = {{"gc.auto", "0"}, {"maintenance.auto", "false"}};
  for (const auto& [k, v] : held) {
    e.push_back(fmt::format("GIT_CONFIG_KEY_{}={}", count, k));
    e.push_back(fmt::format("GIT_CONFIG_VALUE_{}={}", count, v));
    ++count;
  }
  e.push_back(fmt::format("GIT_CONFIG_COUNT={}", count));
  e.push_back(fmt::format("GIT_EDITOR={}", kNoEditor));
  e.push_back(fmt::format("GIT_SEQUENCE_EDITOR={}", kNoEditor));
}

// argv with the housekeeping settings as its last global options, so that they win over any -c
// the call gives.
void holdGitArgs(std::vector<std::string>& argv) {
  const size_t at = gitSubcommandAt(argv);
  if (at == std::string::npos) return;
  const std::vector<std::string> held = {"-c", "gc.auto=0", "-c", "maintenance.auto=false"};
  argv.insert(argv.begin() + static_cast<long>(at), held.begin(), held.end());
}

// Whether a git subcommand may reach a remote, and so ask a credential helper.
bool reachesRemote(std::string_view sub) {
  for (std::string_view s : {"fetch", "pull", "push", "clone", "ls-remote", "remote", "submodule", "archive"}) {
    if (sub == s) return true;
  }
  return false;
}

// The note a ref guard's finding adds to a call's answer.
void addGuardNote(std::string note, const OutputFunc& on_output, Result& r) {
  if (note.empty()) return;
  if (on_output) on_output("stderr", note + "\n");
  r.Output += (r.Output.empty() ? "" : "\n") + note;
}

}  // namespace

// ---- the tools ----

namespace {

// The guard's spec for a command that runs in view: where the kernel keeps the user's refs, a
// change to them during the call is not the call's, and nothing is put back.
RefGuardSpec keptByKernel(RefGuardSpec spec, const CommandConfinement& confined) {
  spec.kernel_keeps = confined.refs_kept();
  return spec;
}

}  // namespace

kiv::Result<Result> shellTool(Executor&, const Context& ctx, const std::string& cwd,
                              std::string_view args, const OutputFunc& on_output) {
  auto obj = decodeObject(args);
  if (!obj) return Fail(Wrap("shell args", obj.error()));
  auto cmd = stringMember(*obj, "cmd");
  if (!cmd) return Fail(Wrap("shell args", cmd.error()));
  if (cmd->empty()) return Fail(Error("shell: cmd is empty"));
  auto env = toolEnv(ctx);
  if (!env) return Fail(env.error());
  const auto spec = refGuardSpecOf(*obj);
  if (spec) holdGitEnv(*env);
  Command c;
  c.spec.program = "sh";
  c.spec.args = {"-c", *cmd};
  c.spec.dir = cwd;
  c.spec.env = std::move(*env);
  auto confined = ConfineCommand(ctx, {.level = writeLevelFrom(ctx), .cwd = cwd});
  if (!confined) return Fail(Wrap("shell", confined.error()));
  confined->Apply(c.spec);
  std::optional<RefGuard> guard;
  if (spec) guard.emplace(ctx, cwd, keptByKernel(*spec, *confined));
  auto r = runStreaming(ctx, c, on_output);
  if (guard) {
    std::string note = guard->Finish(ctx);
    if (r) addGuardNote(std::move(note), on_output, *r);
  }
  return r;
}

kiv::Result<Result> gitTool(Executor&, const Context& ctx, const std::string& cwd,
                            std::string_view args, const OutputFunc& on_output) {
  auto obj = decodeObject(args);
  if (!obj) return Fail(Wrap("git args", obj.error()));
  auto in = stringMember(*obj, "stdin");
  if (!in) return Fail(Wrap("git args", in.error()));
  std::string raw_args;
  if (auto it = obj->find("args"); it != obj->end()) raw_args = json::Encode(*it);
  auto argv = gitArgs(raw_args);
  if (!argv) return Fail(argv.error());
  auto keep = stringMember(*obj, std::string(kDefaultBranchMember).c_str());
  if (!keep) return Fail(Wrap("git args", keep.error()));
  auto env = toolEnv(ctx);
  if (!env) return Fail(env.error());
  const auto spec = refGuardSpecOf(*obj);
  if (spec) {
    holdGitEnv(*env);
    holdGitArgs(*argv);
  }
  if (!keep->empty()) {
    if (auto st = refuseConfiguredDefaultWrites(ctx, cwd, *argv, *keep, *env); !st) return Fail(st.error());
  }
  Command c;
  c.spec.program = "git";
  c.spec.dir = cwd;
  std::vector<std::string> turned_off;
  std::vector<std::string> user_programs;
  if (readOnlyGitCall(*argv)) {
    if (!env->has_value()) *env = hostEnviron();
    auto keys = turnOffRepositoryPrograms(ctx, cwd, *argv, **env, &user_programs);
    if (!keys) return Fail(keys.error());
    turned_off = std::move(*keys);
  }
  IndexCopy index;
  if (refreshesIndex(*argv)) {
    if (!env->has_value()) *env = hostEnviron();
    if (auto st = index.Use(ctx, cwd, *argv, **env); !st) return Fail(st.error());
  }
  // A call in the read-only form runs in the domain of `none`, whatever the session's level (at
  // `no-commit` and `branch` a call naming another repository comes in that form).
  DomainRequest dom{.level = readOnlyGitCall(*argv) ? "none" : writeLevelFrom(ctx), .cwd = cwd};
  const size_t sub_at = gitSubcommandAt(*argv);
  if (sub_at != std::string::npos) dom.fetches = (*argv)[sub_at] == "fetch";
  if (!index.dir().empty()) dom.extra_write.push_back(index.dir());
  // A session without a shell runs, through git, only what git itself needs: no setting or option
  // of the call or the repository starts a program the session could not start otherwise.
  dom.own_programs = spec && !spec->shell && (dom.level == "no-commit" || dom.level == "branch");
  if (dom.own_programs && sub_at != std::string::npos && reachesRemote((*argv)[sub_at])) {
    if (!env->has_value()) *env = hostEnviron();
    user_programs = userCredentialHelpers(ctx, cwd, *argv, **env);
  }
  dom.extra_exec = std::move(user_programs);
  auto confined = ConfineCommand(ctx, std::move(dom));
  if (!confined) return Fail(Wrap("git", confined.error()));
  confined->Apply(c.spec);
  c.spec.args = std::move(*argv);
  c.spec.env = std::move(*env);
  if (!in->empty()) c.input = std::move(*in);
  if (spec) {
    std::string r = RefGuardRefusal(ctx, cwd, *spec, c.spec.args, c.spec.env, c.spec.landlock);
    if (!r.empty()) return Fail(Error(r));
  }
  std::optional<RefGuard> guard;
  if (spec) guard.emplace(ctx, cwd, keptByKernel(*spec, *confined));
  auto r = runStreaming(ctx, c, on_output);
  std::string guard_note = guard ? guard->Finish(ctx) : std::string();
  if (!r) return r;
  addGuardNote(std::move(guard_note), on_output, *r);
  if (!turned_off.empty()) {
    // What ran differs from what the repository asks for: the answer says so.
    const std::string note = fmt::format(
        "note: this read-only call ran without the programs the repository's own configuration names under {}",
        fmt::join(turned_off, ", "));
    if (on_output) on_output("stderr", note + "\n");
    r->Output += (r->Output.empty() ? "" : "\n") + note;
  }
  return gitResult(std::move(*r));
}

kiv::Result<Result> systemInfoTool(Executor&, const Context& ctx, const std::string&,
                                   std::string_view, const OutputFunc&) {
  std::string out = fmt::format("OS: {}/{}\n", osName(), archName());
  process::Spec uname{.program = "uname", .args = {"-a"}, .group = process::Group::kInherit};
  std::string text;
  process::RunOptions opts;
  opts.on_output = [&text](process::Stream s, std::string_view b) {
    if (s == process::Stream::kStdout && text.size() < 64 * 1024) text.append(b);
  };
  opts.pipe_grace = pipeGrace;
  if (process::LookPath("uname")) {
    auto r = process::Run(ctx, uname, opts);
    if (r && r->status.Success()) out += fmt::format("kernel: {}\n", TrimSpace(text));
  }
  out += "\ninstalled tools:\n";
  for (const char* name : kInstalledTools) {
    if (process::LookPath(name)) out += fmt::format("  {}\n", name);
  }
  if (!out.empty() && out.back() == '\n') out.pop_back();
  Result r;
  r.Output = std::move(out);
  return r;
}

}  // namespace kiv::toolhost
