/*
 * Parses a configuration file, flattens its project nodes and gathers problem lines about their
 * context files, spawn targets and purposes. Lint first checks every listed context file against
 * the checkout and collects the cleaned names. The scan of .kiv/context compares against that
 * collection, so it has to run second. Spawn targets are then matched with the paths gathered from
 * the flattened nodes. Those nodes point into the parsed document, which must outlive them.
 */
#include "config/lint.h"

#include <algorithm>
#include <set>
#include <sys/stat.h>

#include <fmt/format.h>

#include "base/format.h"
#include "db/projects/projects.h"

#include <dirent.h>

namespace kiv::config {
namespace {

// The purposes every install is seeded with that a repository's file may name.
const std::set<std::string, std::less<>>& lintPurposes() {
  static const std::set<std::string, std::less<>> s = {"setup", "review", "code", "freehand", "research", "orchestrate"};
  return s;
}

}  // namespace

// Works on the text alone and never touches the disk, so links are not followed. "a/./b//../c"
// becomes "a/c", and a path that cancels out, such as "a/..", becomes ".".
std::string CleanPath(std::string_view p) {
  if (p.empty()) return ".";
  bool rooted = p.front() == '/';
  std::vector<std::string> out;
  size_t start = 0;
  // Runs once more when start equals the size, which handles a trailing slash as an empty segment;
  // start then passes the size and the loop ends.
  while (start <= p.size()) {
    size_t end = p.find('/', start);
    if (end == std::string_view::npos) end = p.size();
    std::string_view seg = p.substr(start, end - start);
    if (seg.empty() || seg == ".") {
    } else if (seg == "..") {
      // Only a real name can be cancelled. Leading ".." segments pile up in a relative path
      // ("../../x" stays), while in a rooted one they vanish: "/../x" becomes "/x".
      if (!out.empty() && out.back() != "..") {
        out.pop_back();
      } else if (!rooted) {
        out.emplace_back("..");
      }
    } else {
      out.emplace_back(seg);
    }
    start = end + 1;
  }
  std::string joined = fmt::format("{}", fmt::join(out, "/"));
  if (rooted) return "/" + joined;
  return joined.empty() ? "." : joined;
}

std::vector<lintNode> buildFrag(const KindNodes* projects) {
  std::vector<lintNode> out;
  if (projects == nullptr) return out;
  for (const auto& root : projects->Nodes) {
    // Reset for each top-level node, so only the first path visited in each tree is marked as
    // root.
    bool first = true;
    (void)walkPaths(*root, "", [&](const std::string& path, const Node& n) -> Status {
      out.push_back({path, first, "projects/" + path, &n});
      first = false;
      return Ok();
    });
  }
  return out;
}

Result<std::vector<std::string>> Lint(std::string_view file_name, std::string_view data, const std::string& root) {
  auto doc = Parse(data);
  if (!doc) return Fail(doc.error());
  const KindNodes* projects = nullptr;
  for (const auto& kn : doc->Tree.Kinds) {
    if (kn.Kind == "projects") {
      projects = &kn;
      break;
    }
  }
  std::vector<lintNode> frag = buildFrag(projects);
  std::set<std::string> known;
  for (const auto& f : frag) known.insert(f.path);

  std::vector<std::string> problems;
  auto problem = [&](std::string text) { problems.push_back(fmt::format("{}: {}", file_name, text)); };

  std::set<std::string> listed;
  for (const auto& f : frag) {
    for (const auto& field : f.node->Fields) {
      if (field.Name != "context_files" || field.Value.kind != ValueList) continue;
      for (const auto& entry : field.Value.list) {
        std::string clean = CleanPath(entry);
        // Recorded before the checks, so an entry reported below still counts as listed.
        listed.insert(clean);
        if (entry.starts_with("/")) {
          problem(fmt::format("{}: context_files {} is absolute; the list is the repository's", f.path, Quote(entry)));
          continue;
        }
        struct stat st;
        // An entry that climbs out of the checkout is not in the tree, whatever lies there.
        bool outside = clean == ".." || clean.starts_with("../");
        // The cleaned form is tested, so "docs/../../x" is caught as "../x" and never reaches
        // stat.
        if (outside || ::stat((root + "/" + clean).c_str(), &st) != 0) {
          problem(fmt::format("{}: context_files {} is not in the tree", f.path, Quote(entry)));
        }
      }
    }
  }

  // A checkout without this directory is no problem; the scan is simply skipped.
  if (DIR* dir = ::opendir((root + "/.kiv/context").c_str())) {
    while (dirent* e = ::readdir(dir)) {
      std::string name = e->d_name;
      if (name == "." || name == "..") continue;
      struct stat st;
      // lstat does not follow links, so symbolic links are passed over along with directories.
      if (::lstat((root + "/.kiv/context/" + name).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
      std::string rel = ".kiv/context/" + name;
      if (!listed.contains(rel)) problem(fmt::format("{}: no node lists {} in context_files", rel, Quote(rel)));
    }
    ::closedir(dir);
  }

  for (const auto& f : frag) {
    for (const auto& field : f.node->Fields) {
      if (field.Name == "spawns" && field.Value.kind == ValueList) {
        for (const auto& target : field.Value.list) {
          // The name's form is checked first, so a malformed target gives one line and not a
          // second one about a missing node.
          if (auto st = db::ValidProjectName(target); !st) {
            problem(fmt::format("{}: spawns {}: {}", f.path, Quote(target), st.error().message()));
          } else if (!known.contains(target)) {
            problem(fmt::format("{}: spawns {} names no node the file carries", f.path, Quote(target)));
          }
        }
      } else if (field.Name == "purpose" && field.Value.kind == ValueString && !field.Value.str.empty()) {
        if (!lintPurposes().contains(field.Value.str)) {
          problem(fmt::format("{}: purpose {} is none of the seeded purposes", f.path, Quote(field.Value.str)));
        }
      }
    }
  }
  // Directory entries arrive in no fixed order; sorting keeps the output the same between runs.
  std::sort(problems.begin(), problems.end());
  return problems;
}

}  // namespace kiv::config
