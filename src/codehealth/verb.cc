// `kiv-agent codehealth`: the weekly comparison of a checkout against its committed baseline.
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <filesystem>
#include <ostream>

#include <fmt/format.h>

#include "base/flags.h"
#include "base/format.h"
#include "base/process.h"
#include "codehealth/codehealth.h"

namespace kiv::codehealth {
namespace {

// Git's answers here are a commit id or a short status list.
constexpr size_t kMaxGitOutput = 16u << 20;

// Collects both output streams through the callback and turns failures into one error text. The
// exit status is tested before the size limit, so a git that failed reports its own reason even if
// it also printed too much.
Result<std::string> git(const Context& ctx, const std::vector<std::string>& args) {
  std::string out, err;
  bool over = false;
  process::RunOptions opts;
  opts.on_output = [&](process::Stream s, std::string_view b) {
    std::string& into = s == process::Stream::kStdout ? out : err;
    // The limit of 16777216 bytes holds for each stream separately. A chunk that would pass it is
    // dropped whole, and `over` then makes the call fail even if git succeeded, so a shortened
    // answer never reaches a caller.
    if (into.size() + b.size() > kMaxGitOutput) {
      over = true;
      return;
    }
    into.append(b);
  };
  auto r = process::Run(ctx, {.program = "git", .args = args}, opts);
  if (!r) return Fail(r.error());
  if (!r->status.Success()) {
    std::string why = r->status.signaled ? fmt::format("git killed by signal {}", r->status.signal)
                                         : fmt::format("git exited with status {}", r->status.code);
    std::string_view e = TrimSpace(err);
    if (!e.empty()) why += fmt::format(": {}", e);
    return Fail(why);
  }
  if (over) return Fail(Errorf("git printed more than {} bytes", kMaxGitOutput));
  return out;
}

// Returns an empty string on failure and leaves the reason in errno, so a caller has to read errno
// before it makes another system call.
std::string cwd() {
  char buf[PATH_MAX];
  if (::getcwd(buf, sizeof buf) == nullptr) return {};
  return buf;
}

}  // namespace

const std::string& CodeHealthUsage() {
  static const std::string text =
      "Usage: kiv-agent [global flags] codehealth [-runs <file.jsonl>] [-checkout <dir>] [-issue <n>]\n\n"
      "Compare the committed code-health baseline against the tree as it stands and\n"
      "print the comparison as a markdown comment: the watched metrics with their\n"
      "ratios and the benchmark's run records (kiv-agent manual health-setup). The\n"
      "checkout's health config (.kiv/health/config.json) names the baseline file and\n"
      "the metric commands; the commands are run in the checkout, and a command\n"
      "that fails is reported in the comment, never scored.\n\n"
      "With -issue the comment is also posted to that issue through the forge tool.\n"
      "When the trigger is due, the firing is resolved against the project's\n"
      "cleanup issue on its own forge: one is opened, an open one is commented on,\n"
      "and a round whose baseline has not moved stays quiet.\n";
  return text;
}

// Returns 0 when the comparison was made, due or not, 1 when a step failed and 2 for a negative
// issue number. The steps that read and measure come first, so nothing is printed to `out` or sent
// to the forge until all of them have succeeded.
int RunCodeHealth(const Context& ctx, const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  flags::FlagSet fs("codehealth");
  std::string runs_path, checkout;
  int64_t issue = 0;
  fs.String("runs", &runs_path, "",
            "the benchmark's state file, one run object per JSON line (navbench -out); optional — without it the "
            "benchmark trigger is reported as not evaluable");
  fs.String("checkout", &checkout, "", "the checkout to measure (default: the current directory)");
  fs.Int("issue", &issue, 0, "the tracking issue to post the comment on (0: print the comment, post nothing)");
  if (auto st = fs.Parse(args); !st) return flags::ParseFailed(st.error(), CodeHealthUsage(), out, err);
  if (issue < 0) {
    err << "kiv-agent: codehealth: -issue must be a non-negative issue number\n" << std::flush;
    return 2;
  }
  // Flushes `out` first so that text already printed appears ahead of the error, and returns the
  // exit status so that call sites can return it directly.
  auto fail = [&](const std::string& text) {
    out << std::flush;
    err << "kiv-agent: codehealth: " << text << "\n" << std::flush;
    return 1;
  };
  if (checkout.empty()) {
    checkout = cwd();
    if (checkout.empty()) return fail("the current directory: " + process::ErrnoText(errno));
  }
  // Git, the commands and the forge tool get the absolute form, so that a relative -checkout
  // names the same files for all of them; messages keep the checkout as given.
  std::string abs = checkout;
  // Indexing the first character needs a non-empty string, which the block above ensures. With the
  // current directory /work/tool, a checkout of ../app becomes /work/tool/../app and is normalised
  // to /work/app.
  if (abs[0] != '/') {
    std::string here = cwd();
    if (here.empty()) return fail("the current directory: " + process::ErrnoText(errno));
    abs = (std::filesystem::path(here) / checkout).lexically_normal().string();
  }
  if (!HasConfig(checkout)) {
    err << fmt::format(
               "kiv-agent: codehealth: {} carries no health config — a project declares itself measured by committing one\n",
               checkout)
        << std::flush;
    return 1;
  }
  auto config = LoadConfig(ConfigPath(checkout));
  if (!config) return fail(config.error().message());
  const std::string baseline_path = BaselinePath(*config, checkout);
  auto baseline = Load(baseline_path);
  if (!baseline) return fail(baseline.error().message());
  auto measured = MeasureCommands(ctx, abs, config->metrics);
  if (!measured) return fail(measured.error().message());
  std::vector<Run> runs;
  if (!runs_path.empty()) {
    auto loaded = LoadRuns(runs_path);
    // A runs file that does not exist counts as no runs, the same as leaving out -runs. Other
    // errors, such as content that cannot be read, end the command.
    if (loaded) {
      runs = std::move(*loaded);
    } else if (!IsNotExist(loaded.error())) {
      return fail(fmt::format("{}: {}", runs_path, loaded.error().message()));
    }
  }
  auto head = git(ctx, {"-C", abs, "rev-parse", "HEAD"});
  if (!head) return fail(fmt::format("{}: {}", checkout, head.error().message()));
  const std::string tree(TrimSpace(*head));
  // Built from the absolute checkout because git runs with -C and resolves a relative path against
  // that directory, which would apply a relative checkout twice.
  const std::string abs_baseline = BaselinePath(*config, abs);
  auto commit_out = git(ctx, {"-C", abs, "log", "-1", "--format=%H", "--", abs_baseline});
  if (!commit_out) return fail(fmt::format("{}: the baseline's commit: {}", checkout, commit_out.error().message()));
  const std::string commit(TrimSpace(*commit_out));
  // `git log` exits with 0 and prints nothing when no commit touches the path, so a baseline that
  // was never committed is caught here and not by the status test above.
  if (commit.empty()) return fail(fmt::format("{}: the baseline's commit: git named none", checkout));

  Verdict verdict = Evaluate(*baseline, &*measured, runs);
  std::string comment = Markdown(verdict, *baseline, tree, runs);
  int64_t dirty = 0;
  // The count serves just the note below. If git fails here, `dirty` stays 0 and the comment goes
  // out without the note.
  if (auto status = git(ctx, {"-C", abs, "status", "--porcelain"})) {
    std::string_view rest = *status;
    while (!rest.empty()) {
      size_t nl = rest.find('\n');
      // The last line may lack a line feed: `nl` is then npos, substr takes the whole rest and the
      // loop ends. Two status lines, one modified and one untracked path, give a count of 2.
      if (!TrimSpace(rest.substr(0, nl)).empty()) ++dirty;
      rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    }
  }
  // Added before the comment is used anywhere, so the printed text, the issue comment and the
  // cleanup body all carry the same note.
  if (dirty > 0) {
    comment += fmt::format(
        "\n*The numbers are the working tree as it stands — {} uncommitted path(s), not a clean commit.*\n", dirty);
  }
  // Printed before any forge call, so the comparison is still on the output when posting fails and
  // the command returns 1.
  out << comment << "\n" << std::flush;
  if (issue != 0) {
    if (auto st = PostForgeComment(ctx, abs, issue, comment); !st) return fail(st.error().message());
  }
  if (!verdict.due) return 0;
  std::string rel =
      std::filesystem::path(baseline_path).lexically_relative(std::filesystem::path(checkout).lexically_normal()).string();
  // lexically_relative gives an empty path when no relative form exists, for example between an
  // absolute and a relative path. The body then names the baseline by its full path.
  if (rel.empty()) rel = baseline_path;
  ForgeCleanup forge(ctx, abs);
  // The commit that last changed the baseline is handed over to identify the round, so a baseline
  // committed anew is presented under a different id.
  auto handled = Handle(forge, commit, CleanupBody(rel, commit, comment));
  if (!handled) return fail(handled.error().message());
  if (handled->action == "opened") {
    out << fmt::format("cleanup issue: opened #{}\n", handled->number);
  } else if (handled->action == "commented") {
    out << fmt::format("cleanup issue: commented on #{}\n", handled->number);
  } else {
    out << "cleanup issue: this baseline's round was already closed on the forge; the rewrite re-arms, this firing "
           "stays quiet\n";
  }
  out << std::flush;
  return 0;
}

}  // namespace kiv::codehealth
