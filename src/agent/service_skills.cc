// The skills a turn offers: asked of the turn's tool host once per turn, filtered against the
// program's own names and the host user's skills, listed in the system prompt and shown in the
// prompt report. Nothing of it is stored, and nothing here fails a turn.
#include <fmt/format.h>

#include <algorithm>
#include <map>

#include "agent/prompt_assembly.h"
#include "agent/server_tools.h"
#include "agent/service.h"
#include "base/format.h"
#include "db/core/db.h"
#include "db/projects/projects.h"
#include "db/projects/project_fields.h"
#include "db/projects/workspace.h"
#include "prompt/prompt.h"

namespace kiv::agent {

namespace {

// Builds the inventory of skills for one turn and renders it in two forms. scanSkills asks the
// scanner, with the directory skillsDirFor has checked, then sorts each reported skill into
// offered or, with a reason, into states. listing turns the offered ones into prompt text, while
// rows reports both groups. A scan that fails sets only the fail text, which listing shows and for
// which rows returns nothing.
bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// The path with repeated separators collapsed, "." elements dropped and ".." resolved against
// the elements before it; "." for nothing left.
std::string cleanPath(std::string_view path) {
  const bool rooted = !path.empty() && path.front() == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view elem = path.substr(i, j - i);
    i = j + 1;
    if (elem.empty() || elem == ".") continue;
    if (elem == "..") {
      // A ".." cancels the element before it unless that is itself an unresolved "..". So
      // "a/../../b" drops "a", keeps one ".." and gives "../b", while in a rooted path the surplus
      // is discarded and "/../x" gives "/x".
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(elem);
      }
      continue;
    }
    parts.push_back(elem);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += '/';
    out += parts[k];
  }
  // The result is never empty, which lets skillsDirFor call front() on it without a check.
  return out.empty() ? "." : out;
}

std::string lastElement(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  const size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

}  // namespace

// Whitespace is only remembered when seen and written as one space before the next visible
// character, so runs collapse and both ends are trimmed: " a \n b " becomes "a b". This keeps a
// description with line breaks on its single line of the listing.
std::string oneLine(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool gap = false;
  for (char c : text) {
    if (isSpace(c)) {
      gap = true;
      continue;
    }
    if (gap && !out.empty()) out += ' ';
    gap = false;
    out += c;
  }
  return out;
}

std::string SkillInventory::listing() const {
  // A failed scan is told to the model with its reason, whereas a scan that found nothing to offer
  // adds no text at all.
  if (!fail.empty()) return prompt::SkillsUnavailable({.Reason = fail});
  if (offered.empty()) return "";
  prompt::SkillsListingData data;
  data.Lines.reserve(offered.size());
  for (const auto& sk : offered) {
    data.Lines.push_back(fmt::format("{} ({}, {}/): {}", sk.name, sk.source, sk.dir, oneLine(sk.description)));
  }
  return prompt::SkillsListing(data);
}

std::vector<PromptFragmentRow> SkillInventory::rows() const {
  std::vector<PromptFragmentRow> out;
  if (!fail.empty()) return out;
  const int64_t order = fragOrder("skills");
  for (const auto& sk : offered) {
    PromptFragmentRow r;
    r.Name = "skill:" + sk.name;
    r.Category = "skills";
    r.Source = sk.source;
    r.Content = sk.description;
    r.SortOrder = order;
    r.Matched = true;
    out.push_back(std::move(r));
  }
  for (const auto& st : states) {
    PromptFragmentRow r;
    // Malformed entries carry no name, so the last element of their path stands in: "skills/foo/"
    // is shown as "skill:foo".
    r.Name = "skill:" + (st.name.empty() ? lastElement(st.path) : st.name);
    r.Category = "skills";
    r.Source = st.source;
    r.Content = st.desc.empty() ? st.path : st.desc;
    r.SortOrder = order;
    r.Matched = false;
    r.SuppressedBy = st.why;
    out.push_back(std::move(r));
  }
  return out;
}

std::string Service::skillsDirFor(const Context& ctx, const db::Session& session) {
  auto project = db::ProjectBySession(DB, ctx, session.ID);
  // A failed project lookup counts as no directory set; the scan still runs, with an empty
  // skills_dir.
  if (!project || project->SkillsDir.empty()) return "";
  // Cleaning comes before the test because unresolved ".." elements can then stand only at the
  // front of a relative path. "a/../../b" is caught as "../b", while a plain name such as
  // "..skills" passes, since the test wants the slash.
  std::string cleaned = cleanPath(project->SkillsDir);
  // The repo's skills are read inside the session's own checkout and nowhere else on the host.
  if (cleaned.front() == '/' || cleaned == ".." || cleaned.starts_with("../")) {
    log().Warn("skill inventory: the project's skills_dir escapes the workspace root and is ignored",
               {{"session", session.ID},
                {"project", project->Name},
                {"skills_dir", project->SkillsDir},
                {"workspace", session.WorkspacePath}});
    return "";
  }
  return cleaned;
}

SkillInventory Service::scanSkills(const Context& ctx, const db::Session& session, SkillScanner* scanner) {
  SkillInventory inv;
  if (!scanner) {
    inv.fail = "no tool host connected";
    return inv;
  }
  toolhost::SkillScanParams params;
  params.session_id = session.ID;
  params.cwd = session.WorkspacePath;
  params.skills_dir = skillsDirFor(ctx, session);
  // The scan gets its own time limit under the turn's context, so a slow tool host ends as a
  // failed inventory and does not hold the turn for longer.
  auto [scan_ctx, cancel] = Context::WithTimeout(ctx, skillsScanTimeout);
  auto r = scanner->ScanSkills(scan_ctx, params);
  cancel();
  if (!r) {
    log().Warn("skill inventory: the scan failed", {{"session", session.ID}, {"err", r.error()}});
    inv.fail = r.error().message();
    return inv;
  }
  for (const auto& note : r->notes) log().Warn("skill inventory: " + note, {{"session", session.ID}});

  std::vector<toolhost::SkillEntry> kept;
  for (auto& sk : r->skills) {
    std::string why;
    // Reserved names are taken out before shadowing is looked at, and whatever their source, so a
    // host skill cannot use one either.
    if (reservedToolNames().contains(sk.name)) {
      why = "reserved name: a registry tool has that name";
    } else if (reservedVerbNames().contains(sk.name)) {
      why = "reserved name: a builtin verb has that name";
    }
    if (why.empty()) {
      kept.push_back(std::move(sk));
      continue;
    }
    log().Warn("skill inventory: skipped, reserved name", {{"session", session.ID}, {"name", sk.name}, {"why", why}});
    inv.states.push_back({.name = sk.name, .path = sk.dir, .source = sk.source, .desc = sk.description, .why = why});
  }

  // The host user's own skill wins over a checkout's skill of the same name.
  std::map<std::string, std::string, std::less<>> host_dirs;
  // The map is filled in a pass of its own so that a repo skill is matched even if the scan lists
  // it ahead of the host one. It holds copies of the names and directories, because the next loop
  // moves entries out of kept.
  for (const auto& sk : kept) {
    if (sk.source == "host") host_dirs.emplace(sk.name, sk.dir);
  }
  for (auto& sk : kept) {
    if (sk.source != "repo") {
      inv.offered.push_back(std::move(sk));
      continue;
    }
    auto host = host_dirs.find(sk.name);
    if (host == host_dirs.end()) {
      inv.offered.push_back(std::move(sk));
      continue;
    }
    std::string why = fmt::format("shadowed by the host skill {}", Quote(sk.name));
    log().Warn("skill inventory: skipped, " + why,
               {{"session", session.ID}, {"name", sk.name}, {"dir", sk.dir}, {"host_dir", host->second}});
    inv.states.push_back({.name = sk.name, .path = sk.dir, .source = sk.source, .desc = sk.description, .why = why});
  }

  for (const auto& bad : r->malformed) {
    std::string why = "malformed: " + bad.reason;
    log().Warn("skill inventory: skipped, " + why, {{"session", session.ID}, {"path", bad.path}});
    inv.states.push_back({.name = "", .path = bad.path, .source = "", .desc = "", .why = std::move(why)});
  }

  // Sorting by source and then name puts "host" before "repo" and keeps the listing steady when
  // the scan order changes; entries equal in both keep the order they were scanned in.
  std::stable_sort(inv.offered.begin(), inv.offered.end(),
                   [](const toolhost::SkillEntry& a, const toolhost::SkillEntry& b) {
                     if (a.source != b.source) return a.source < b.source;
                     return a.name < b.name;
                   });
  return inv;
}

}  // namespace kiv::agent
