#include "toolhost/workspace/contextfetch.h"

#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "base/format.h"
#include "toolhost/forge/forge.h"
#include "toolhost/core/internal.h"

namespace kiv::toolhost {

namespace {

constexpr std::string_view kMethod = "project.context.fetch";

kiv::Result<std::string> gitBlob(const Context& ctx, const std::string& dir,
                                 const std::string& object) {
  auto r = gitCapture(ctx, dir, {"cat-file", "blob", object}, false);
  if (!r) return Fail(r.error());
  if (!r->status.Success()) return Fail(runFailure(r->status));
  return std::move(r->out);
}

kiv::Result<std::string> gitRevParse(const Context& ctx, const std::string& dir,
                                     const std::string& name) {
  auto r = gitCapture(ctx, dir, {"rev-parse", "--verify", name}, false);
  if (!r) return Fail(r.error());
  if (!r->status.Success()) return Fail(runFailure(r->status));
  std::string id = std::move(r->out);
  while (!id.empty() && (id.back() == '\n' || id.back() == '\r')) id.pop_back();
  return id;
}

// A branch from the request must be a branch name as git reads one, so that it cannot become an
// option or a revision expression (git answers "@{-1}" with another name: refused too).
Status checkBranchName(const Context& ctx, const std::string& dir, const std::string& branch) {
  auto r = gitCapture(ctx, dir, {"check-ref-format", "--branch", branch}, false);
  if (r && r->status.Success() && TrimSpace(r->out) == branch && !branch.starts_with("-")) {
    return Ok();
  }
  return Fail(Errorf("{}: {} is not a valid branch name", kMethod, Quote(branch)));
}

kiv::Result<std::string> discoverOriginDefault(const Context& ctx, const std::string& dir) {
  if (auto head = OriginDefaultBranch(ctx, dir); head && !head->empty()) return head;
  auto ls = gitCapture(ctx, dir, {"ls-remote", "--symref", "origin", "HEAD"}, false);
  if (!ls || !ls->status.Success()) {
    Error cause = ls ? runFailure(ls->status) : ls.error();
    return Fail(WrapText(
        fmt::format("{}: cannot determine origin's default branch (no origin/HEAD and the symref "
                    "query failed): {}",
                    kMethod, cause.message()),
        cause));
  }
  for (const auto& line : splitNonEmptyLines(ls->out)) {
    std::string_view t = TrimSpace(line);
    if (!t.starts_with("ref: ")) continue;
    t.remove_prefix(5);
    size_t tab = t.find('\t');
    if (tab == std::string_view::npos) continue;
    std::string_view ref = t.substr(0, tab);
    if (ref.starts_with("refs/heads/") && ref.size() > 11) return std::string(ref.substr(11));
  }
  return Fail(Errorf("{}: origin answered the symref query without naming a branch", kMethod));
}

struct originRef {
  std::string ref;
  std::string branch;
};

kiv::Result<originRef> fetchOriginDefault(const Context& ctx, const std::string& dir,
                                          const std::string& wanted) {
  if (!wanted.empty()) {
    if (auto st = checkBranchName(ctx, dir, wanted); !st) return Fail(st.error());
  }
  if (auto st = runGit(ctx, dir, {"fetch", "--quiet", "origin"}); !st) {
    return Fail(WrapText(fmt::format("{}: fetch origin: {}", kMethod, st.error().message()),
                         st.error()));
  }
  originRef out;
  out.branch = wanted;
  if (out.branch.empty()) {
    auto b = discoverOriginDefault(ctx, dir);
    if (!b) return Fail(b.error());
    out.branch = std::move(*b);
  }
  out.ref = "refs/remotes/origin/" + out.branch;
  if (!gitRevParse(ctx, dir, out.ref + "^{commit}")) {
    // The fetch rule may name other branches only: fetch this one by name.
    const std::string spec = "+refs/heads/" + out.branch + ":" + out.ref;
    if (auto st = runGit(ctx, dir, {"fetch", "--quiet", "--", "origin", spec}); !st) {
      return Fail(WrapText(fmt::format("{}: origin has no branch {}: {}", kMethod,
                                       Quote(out.branch), st.error().message()),
                           st.error()));
    }
  }
  return out;
}

}  // namespace

json::Value ProjectContextReadEntry::ToJSON() const {
  json::Value v = json::Value::object();
  v["file"] = file;
  v["content"] = content;
  if (!blob.empty()) v["blob"] = blob;
  return v;
}

kiv::Result<ContextFetch> FetchContextFiles(const Context& ctx, const std::string& dir,
                                            const std::vector<std::string>& files,
                                            const std::string& branch) {
  if (dir.empty()) return Fail(Errorf("{}: no directory to read from", kMethod));
  struct stat st;
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return Fail(Errorf("{}: {} is not a directory on this host", kMethod, dir));
  }
  auto origin = fetchOriginDefault(ctx, dir, branch);
  if (!origin) return Fail(origin.error());
  ContextFetch out;
  out.branch = origin->branch;
  if (auto rev = gitRevParse(ctx, dir, origin->ref + "^{commit}")) out.rev = std::move(*rev);
  for (const auto& name : files) {
    if (name.empty()) continue;
    const std::string object = origin->ref + ":" + name;
    auto bytes = gitBlob(ctx, dir, object);
    if (!bytes) continue;
    ProjectContextReadEntry e;
    e.file = name;
    e.content = std::move(*bytes);
    if (auto id = gitRevParse(ctx, dir, object)) e.blob = std::move(*id);
    out.files.push_back(std::move(e));
  }
  return out;
}

}  // namespace kiv::toolhost
