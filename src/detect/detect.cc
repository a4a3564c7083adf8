/*
 * Turns a checkout directory into project fields and stores them. Apply makes the path absolute,
 * refuses a directory outside a git work tree unless forced, lets Suggest build a proposal from
 * git output and marker files, and offers it to the Store as a new project. When the name is
 * taken, applyDetected writes the proposal over the stored project field by field. gitRemotes,
 * mkTarget and hasScript turn a failure into an empty or false answer, so a missing tool or file
 * only shortens the proposal. ImportHint works apart from all this, and its text is appended to
 * either success report.
 */
#include "detect/detect.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <set>

#include <fmt/format.h>

#include "base/format.h"
#include "base/paths.h"
#include "base/process.h"
#include "config/deprecation.h"

namespace kiv::detect {
namespace {

// Marker files and command output are outside bytes: read no more than this of either.
constexpr size_t kMaxReadBytes = 8u << 20;

// Starts git with args in dir and collects standard output and error together.
Result<std::string> run(const Context& ctx, const std::string& dir, const std::vector<std::string>& args) {
  // Serves the error messages only; git itself gets args as a list, so blanks in an argument need
  // no quoting.
  std::string cmdline = "git";
  for (const auto& a : args) cmdline += " " + a;
  auto [run_ctx, cancel] = Context::WithTimeout(ctx, kGitTimeout);
  std::string out;
  process::Spec spec{.program = "git", .args = args, .dir = dir};
  process::RunOptions opts;
  opts.on_output = [&out](process::Stream, std::string_view b) {
    // Bytes past the limit are dropped while the callback goes on accepting output, so a very long
    // listing is cut short and does not fail the run.
    if (out.size() < kMaxReadBytes) out.append(b.substr(0, kMaxReadBytes - out.size()));
  };
  auto r = process::Run(run_ctx, spec, opts);
  // Taken before cancel(), so that it tells how the run ended and not that it was cancelled
  // afterwards.
  auto ended = run_ctx.Err();
  cancel();
  if (!r) return Fail(WrapText(fmt::format("{}: {}", cmdline, r.error().message()), r.error()));
  // Covers the timeout and an end of the caller's own context. A process killed while the context
  // still stands is reported by its exit status below.
  if (r->killed && !ended) return Fail(WrapText(fmt::format("{}: {}", cmdline, ended.error().message()), ended.error()));
  if (!r->status.Success()) {
    return Fail(Errorf("{}: exit status {}: {}", cmdline, r->status.Code(), TrimSpace(out)));
  }
  return out;
}

// A marker exists when its status can be read, following links.
bool exists(const std::string& dir, std::string_view name) {
  // Any kind of entry counts, a directory too; regularFile is the stricter test.
  struct stat st {};
  return ::stat(JoinPath(dir, name).c_str(), &st) == 0;
}

bool regularFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::optional<std::string> readBounded(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string out(kMaxReadBytes, '\0');
  in.read(out.data(), static_cast<std::streamsize>(out.size()));
  // A file shorter than the buffer sets the eof and fail bits but not the bad bit, so only bad()
  // means a read error here. A longer file is cut at 8 MiB without notice, and gcount() gives the
  // true length in both cases.
  if (in.bad()) return std::nullopt;
  out.resize(static_cast<size_t>(in.gcount()));
  return out;
}

// The words are views into s, so the text behind it must outlive them.
std::vector<std::string_view> fields(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
    size_t j = i;
    while (j < s.size() && !std::isspace(static_cast<unsigned char>(s[j]))) ++j;
    // After trailing blanks j equals i, and no empty word is added.
    if (j > i) out.push_back(s.substr(i, j - i));
    i = j;
  }
  return out;
}

// An absent list and an empty one both give "", which applyDetected takes as nothing to write.
std::string joinList(const std::optional<db::StringList>& list, std::string_view sep) {
  std::string out;
  if (!list) return out;
  for (size_t i = 0; i < list->size(); ++i) out += (i > 0 ? std::string(sep) : "") + (*list)[i];
  return out;
}

// Gives one spelling per path, because applyDetected compares bases as text: "/srv/app/../app/"
// becomes "/srv/app". Normalizing is lexical, so symbolic links stay unresolved; "/" keeps its
// slash, and on an error dir comes back unchanged.
std::string absolute(const std::string& dir) {
  std::error_code ec;
  auto p = std::filesystem::absolute(dir, ec);
  if (ec) return dir;
  std::string out = p.lexically_normal().string();
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

}  // namespace

bool IsGitWorkTree(const Context& ctx, const std::string& dir) {
  auto out = run(ctx, dir, {"rev-parse", "--is-inside-work-tree"});
  // The text must be compared as well as the exit status: in a bare repository git succeeds and
  // prints "false". A git that cannot run or times out also counts as no work tree.
  return out && TrimSpace(*out) == "true";
}

std::vector<std::string> gitRemotes(const Context& ctx, const std::string& dir) {
  std::vector<std::string> urls;
  auto out = run(ctx, dir, {"remote", "-v"});
  if (!out) return urls;
  std::set<std::string, std::less<>> seen;
  size_t i = 0;
  std::string_view text = *out;
  while (i <= text.size()) {
    size_t nl = text.find('\n', i);
    std::string_view line = text.substr(i, nl == std::string_view::npos ? std::string_view::npos : nl - i);
    auto words = fields(line);
    // git prints a name, a URL and "(fetch)" or "(push)" on each line, so a remote normally shows
    // up twice with the same URL; the second word is kept once.
    if (words.size() >= 2 && !seen.count(words[1])) {
      seen.emplace(words[1]);
      urls.emplace_back(words[1]);
    }
    if (nl == std::string_view::npos) break;
    i = nl + 1;
  }
  return urls;
}

bool mkTarget(const std::string& dir, std::string_view target) {
  auto text = readBounded(JoinPath(dir, "Makefile"));
  if (!text) return false;
  const std::string with_colon = std::string(target) + ":";
  std::string_view all = *text;
  size_t i = 0;
  while (i <= all.size()) {
    size_t nl = all.find('\n', i);
    std::string_view line = TrimSpace(all.substr(i, nl == std::string_view::npos ? std::string_view::npos : nl - i));
    // Removing the prefix matters when no blank follows it: ".PHONY:test" would otherwise be one
    // word and match nothing. With ".PHONY: test build" the words left are "test" and "build".
    if (line.size() >= 7 && line.starts_with(".PHONY:")) line.remove_prefix(7);
    for (auto w : fields(line)) {
      if (w == target || w == with_colon) return true;
    }
    if (nl == std::string_view::npos) break;
    i = nl + 1;
  }
  return false;
}

bool hasScript(const std::string& dir, std::string_view name) {
  auto text = readBounded(JoinPath(dir, "package.json"));
  return text && text->find("\"" + std::string(name) + "\"") != std::string::npos;
}

// The order of the branches is the priority: a checkout with both go.mod and package.json is
// proposed as Go alone. A command that stays empty here is not written to an existing project
// later.
db::Project Suggest(const Context& ctx, const std::string& dir) {
  db::Project p;
  p.Base = dir;
  p.Purpose = "freehand";
  if (auto remotes = gitRemotes(ctx, dir); !remotes.empty()) p.GitRemotes = std::move(remotes);
  if (exists(dir, "go.mod")) {
    p.Languages = db::StringList{"Go"};
    const bool mk = exists(dir, "Makefile");
    // Each command is chosen by itself. A Makefile that names test but not lint gives "make test"
    // together with "go vet ./...".
    p.TestCmd = mk && mkTarget(dir, "test") ? "make test" : "go test ./...";
    p.LintCmd = mk && mkTarget(dir, "lint") ? "make lint" : "go vet ./...";
    p.BuildCmd = mk && mkTarget(dir, "build") ? "make build" : "go build ./...";
  } else if (exists(dir, "Cargo.toml")) {
    p.Languages = db::StringList{"Rust"};
    p.TestCmd = "cargo test";
    p.LintCmd = "cargo clippy --all-targets --all-features";
    p.BuildCmd = "cargo build";
  } else if (exists(dir, "package.json")) {
    p.Languages = db::StringList{"JavaScript"};
    // npm has no built-in fallback here as Go has, so a script that is not found leaves its
    // command empty.
    if (hasScript(dir, "test")) p.TestCmd = "npm test";
    if (hasScript(dir, "lint")) p.LintCmd = "npm run lint";
    if (hasScript(dir, "build")) p.BuildCmd = "npm run build";
  } else if (exists(dir, "pyproject.toml")) {
    p.Languages = db::StringList{"Python"};
    p.TestCmd = "pytest";
    p.LintCmd = "ruff check .";
  } else if (exists(dir, "Makefile")) {
    p.Languages = db::StringList{"Make"};
    if (mkTarget(dir, "test")) p.TestCmd = "make test";
    if (mkTarget(dir, "lint")) p.LintCmd = "make lint";
    if (mkTarget(dir, "build")) p.BuildCmd = "make build";
  }
  return p;
}

std::string ImportHint(const std::string& dir) {
  auto hint = [](const std::string& path) {
    return fmt::format(
        "\nthis checkout carries {} — `kiv-agent config import {}` imports it (a plan, nothing written until --apply; "
        "detection never imports)",
        path, path);
  };
  // The current path wins: when both files exist, the legacy one is not mentioned. A directory of
  // that name gives no hint.
  if (std::string p = JoinPath(dir, config::kConfigFilePath); regularFile(p)) return hint(p);
  if (std::string p = JoinPath(dir, config::kLegacyConfigName); regularFile(p)) {
    return hint(p) + "\n" + config::DeprecationLine(p);
  }
  return "";
}

std::string ConfiguredLine(const db::Project& p) {
  return fmt::format("project {} configured (purpose {}, host {})", Quote(p.Name),
                     p.Purpose.empty() ? std::string("(none)") : p.Purpose, p.Host);
}

namespace {

// Writes go through the Store one at a time and stop at the first failure; the fields sent before
// it are not taken back here.
Result<std::string> applyDetected(const Context& ctx, Store& store, bool force, const db::Project& detected,
                                  const db::Project& existing) {
  // Compared with the project as it was before any write, so the report can still name the old
  // base.
  const bool base_moves = !detected.Base.empty() && detected.Base != existing.Base;
  std::vector<std::pair<std::string, std::string>> writes;
  // The base goes first, so when the Store refuses to move it no other field is written. It is
  // sent even when unchanged, and is then listed like the rest.
  writes.emplace_back("base", detected.Base);
  if (!detected.TestCmd.empty()) writes.emplace_back("test", detected.TestCmd);
  if (!detected.LintCmd.empty()) writes.emplace_back("lint", detected.LintCmd);
  if (!detected.BuildCmd.empty()) writes.emplace_back("build", detected.BuildCmd);
  if (std::string v = joinList(detected.Languages, ","); !v.empty()) writes.emplace_back("languages", v);
  if (std::string v = joinList(detected.GitRemotes, ","); !v.empty()) writes.emplace_back("git_remotes", v);
  // A purpose already set is kept; detection only fills an empty one.
  if (existing.Purpose.empty()) writes.emplace_back("purpose", detected.Purpose);

  std::vector<std::string> reports;
  for (const auto& [field, value] : writes) {
    if (auto st = store.SetProjectField(ctx, detected.Name, field, value, force); !st) return Fail(st.error());
    // A moved base is left out of the list because the warning below names it.
    if (field == "base" && base_moves) continue;
    reports.push_back(fmt::format("{} {}", field, Quote(value)));
  }
  auto joined = [&reports] {
    std::string out;
    for (size_t i = 0; i < reports.size(); ++i) out += (i > 0 ? ", " : "") + reports[i];
    return out;
  };
  if (base_moves) {
    std::string out =
        existing.Base.empty()
            ? fmt::format("WARNING: project {} — detection set the base to {} (the project had none)",
                          Quote(detected.Name), Quote(detected.Base))
            : fmt::format("WARNING: project {} — detection re-pointed the base from {} to {}", Quote(detected.Name),
                          Quote(existing.Base), Quote(detected.Base));
    // The list is empty when the base was all there was to write, as in a checkout without markers
    // or remotes whose project has a purpose.
    if (!reports.empty()) out += "; it also wrote " + joined();
    return out + "; every other field is as it was";
  }
  return fmt::format("project {}: detection wrote {}; every other field is as it was", Quote(detected.Name),
                     joined());
}

}  // namespace

Result<std::string> Apply(const Context& ctx, Store& store, const std::string& name, const std::string& dir,
                          bool force) {
  const std::string abs = absolute(dir);
  const std::string hint = ImportHint(abs);
  // Nothing has been stored at this point, so a refusal leaves the project as it was. The same
  // force flag skips this check and is later handed to each field write.
  if (!force && !IsGitWorkTree(ctx, abs)) {
    return Fail(Errorf(
        "project detect: {} is not a git work tree, and detection reads a checkout (a bare repository has none) — "
        "the worktree and clone strategies need git there; force the write anyway (--force on the CLI, force true on "
        "the configure-project tool)",
        abs));
  }
  db::Project p = Suggest(ctx, abs);
  p.Name = name;
  p.Base = abs;
  // Also serves as the lookup: when the name exists, the second part of the pair is the stored
  // project that applyDetected compares against.
  auto added = store.AddProject(ctx, p);
  if (!added) return Fail(added.error());
  if (added->first) return ConfiguredLine(added->second) + hint;
  auto report = applyDetected(ctx, store, force, p, added->second);
  if (!report) return Fail(report.error());
  return *report + hint;
}

}  // namespace kiv::detect
