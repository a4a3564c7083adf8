#include "toolhost/workspace/skills.h"

#include <dirent.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <set>

#include <re2/re2.h>

#include "base/format.h"
#include "base/paths.h"
#include "base/process.h"
#include "catalog/read.h"
#include "toolhost/core/internal.h"

namespace kiv::toolhost {

namespace {

using catalog::YamlNode;

constexpr size_t kMaxSkillName = 64;
constexpr size_t kMaxDescription = 1024;

struct skillFrontmatter {
  std::string name;
  std::string description;
};

std::string lastElement(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

std::string_view kindName(const YamlNode& n) {
  switch (n.kind) {
    case YamlNode::Kind::kSequence: return "list";
    case YamlNode::Kind::kMapping: return "mapping";
    case YamlNode::Kind::kAlias: return "alias";
    default: return "text";
  }
}

bool isNull(const YamlNode& n) {
  return n.kind == YamlNode::Kind::kEmpty ||
         (n.kind == YamlNode::Kind::kScalar && n.tag == "!!null");
}

// The frontmatter's own line of a node (the block starts on the SKILL.md's second line).
int lineOf(const YamlNode& n) { return n.line + 2; }

// Decodes the YAML between the delimiters into the frontmatter; an error text when the YAML does
// not parse or a known key holds a value of the wrong shape.
std::string decodeFrontmatter(std::string_view yaml, skillFrontmatter& fm) {
  auto doc = catalog::ReadYaml(yaml);
  if (!doc) {
    return doc.error().message();
  }
  const YamlNode& root = catalog::DocumentChild(*doc);
  if (root.kind == YamlNode::Kind::kDocument || isNull(root)) return {};
  if (root.kind != YamlNode::Kind::kMapping) {
    return fmt::format("line {}: the frontmatter is a {}, not a mapping of keys", lineOf(root),
                       kindName(root));
  }
  std::set<std::string> seen;
  for (size_t i = 0; i + 1 < root.children.size(); i += 2) {
    const YamlNode& key = root.children[i];
    const YamlNode& value = root.children[i + 1];
    if (key.kind != YamlNode::Kind::kScalar) continue;
    if (!seen.insert(key.value).second) {
      return fmt::format("line {}: mapping key {} already defined", lineOf(key), Quote(key.value));
    }
    const std::string& k = key.value;
    if (k == "name" || k == "description" || k == "license" || k == "compatibility") {
      if (isNull(value)) continue;
      if (value.kind != YamlNode::Kind::kScalar) {
        return fmt::format("line {}: {} must be a text, not a {}", lineOf(value), k,
                           kindName(value));
      }
      if (k == "name") fm.name = value.value;
      if (k == "description") fm.description = value.value;
    } else if (k == "metadata") {
      if (!isNull(value) && value.kind != YamlNode::Kind::kMapping) {
        return fmt::format("line {}: metadata must be a mapping, not a {}", lineOf(value),
                           kindName(value));
      }
    }
  }
  return {};
}

size_t runeCount(std::string_view s) {
  size_t n = 0;
  while (!s.empty()) {
    DecodedRune r = DecodeRune(s);
    s.remove_prefix(std::max<size_t>(r.width, 1));
    ++n;
  }
  return n;
}

std::string homeDir() {
  if (const char* h = std::getenv("HOME"); h && *h) return h;
  struct passwd pw, *found = nullptr;
  std::vector<char> buf(16384);
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found &&
      found->pw_dir) {
    return found->pw_dir;
  }
  return {};
}

bool isDir(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

std::string parseFrontmatter(std::string_view text, std::string& name, std::string& description) {
  std::vector<std::string_view> lines;
  for (size_t i = 0; i <= text.size();) {
    size_t j = text.find('\n', i);
    if (j == std::string_view::npos) j = text.size();
    lines.push_back(text.substr(i, j - i));
    i = j + 1;
  }
  auto bare = [](std::string_view l) {
    while (!l.empty() && l.back() == '\r') l.remove_suffix(1);
    return l;
  };
  if (lines.empty() || bare(lines[0]) != "---") {
    return "SKILL.md does not start with a --- frontmatter block";
  }
  size_t close = 0;
  for (size_t i = 1; i < lines.size(); ++i) {
    if (bare(lines[i]) == "---") {
      close = i;
      break;
    }
  }
  if (close == 0) return "SKILL.md has no closing --- frontmatter delimiter";
  std::string yaml;
  for (size_t i = 1; i < close; ++i) {
    if (i > 1) yaml.push_back('\n');
    yaml.append(lines[i]);
  }
  skillFrontmatter fm;
  if (std::string err = decodeFrontmatter(yaml, fm); !err.empty()) {
    return "the frontmatter does not parse: " + err;
  }
  name = std::move(fm.name);
  description = std::move(fm.description);
  return {};
}

std::string skillNameError(std::string_view name, std::string_view dir_name) {
  static const RE2 kGrammar("^[a-z0-9]+(-[a-z0-9]+)*$");
  if (name.size() > kMaxSkillName || !RE2::FullMatch(name, kGrammar)) {
    return fmt::format(
        "the name {} is not valid: lowercase letters, numbers and single hyphens only, 1-{} "
        "characters",
        Quote(name), kMaxSkillName);
  }
  if (!dir_name.empty() && name != dir_name) {
    return fmt::format("the frontmatter name {} does not match the directory name {}", Quote(name),
                       Quote(dir_name));
  }
  return {};
}

std::string parseSkill(const std::string& dir, SkillEntry& out) {
  int64_t size = 0;
  std::string file = JoinPath(dir, "SKILL.md");
  auto text = readRegularFile(file, kMaxSkillFileBytes, &size, "the skills scan");
  if (!text) return "no readable SKILL.md: " + text.error().message();
  if (size > static_cast<int64_t>(text->size())) {
    return fmt::format("no readable SKILL.md: {} is {} bytes, over the {} bytes a skill file may "
                       "hold",
                       file, size, kMaxSkillFileBytes);
  }
  std::string name, description;
  if (std::string reason = parseFrontmatter(*text, name, description); !reason.empty()) {
    return reason;
  }
  if (name.empty()) return "the frontmatter has no name field";
  std::string dir_name = lastElement(dir);
  if (std::string reason = skillNameError(name, dir_name); !reason.empty()) return reason;
  if (TrimSpace(description).empty()) return "the frontmatter has no description";
  if (runeCount(description) > kMaxDescription) {
    return fmt::format("the description is longer than the {} characters the specification allows",
                       kMaxDescription);
  }
  out.name = dir_name;
  out.dir = dir;
  out.description = std::move(description);
  return {};
}

namespace {

void scanSkillDir(const std::string& dir, std::string_view source, SkillScanResult& result) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) {
    Error err = process::OsError("open " + dir, errno);
    result.notes.push_back(fmt::format("the {} skills directory {} could not be read: {}", source,
                                       Quote(dir), err.message()));
    return;
  }
  std::vector<std::string> names;
  while (struct dirent* e = ::readdir(d)) names.emplace_back(e->d_name);
  ::closedir(d);
  std::sort(names.begin(), names.end());
  for (const auto& name : names) {
    if (name.starts_with(".")) continue;
    std::string path = JoinPath(dir, name);
    if (!isDir(path)) continue;
    SkillEntry entry;
    if (std::string reason = parseSkill(path, entry); !reason.empty()) {
      result.malformed.push_back({.path = path, .reason = std::move(reason)});
      continue;
    }
    entry.source = std::string(source);
    result.skills.push_back(std::move(entry));
  }
}

}  // namespace

SkillScanResult ScanSkills(int64_t, const std::string& cwd, const std::string& skills_dir) {
  SkillScanResult result;
  if (!cwd.empty() && !skills_dir.empty()) {
    std::string dir = CleanPath(JoinPath(cwd, skills_dir));
    if (!isDir(dir)) {
      result.notes.push_back(
          fmt::format("the project's skills_dir {} is not a directory on this host (under {})",
                      Quote(skills_dir), Quote(cwd)));
    } else {
      scanSkillDir(dir, "repo", result);
    }
  }
  if (std::string home = homeDir(); !home.empty()) {
    std::string dir = JoinPath(home, ".kiv-agent/skills");
    if (isDir(dir)) scanSkillDir(dir, "host", result);
  }
  std::stable_sort(result.skills.begin(), result.skills.end(),
                   [](const SkillEntry& a, const SkillEntry& b) {
                     if (a.source != b.source) return a.source < b.source;
                     return a.name < b.name;
                   });
  return result;
}

// ---- wire records ----

kiv::Result<SkillScanParams> SkillScanParams::FromJSON(const json::Value& v) {
  auto r = json::RecordReader::Of(v);
  if (!r) return Fail(r.error());
  SkillScanParams p;
  for (Status st :
       {r->Int("session_id", p.session_id), r->String("cwd", p.cwd), r->String("skills_dir", p.skills_dir)}) {
    if (!st) return Fail(st.error());
  }
  return p;
}

json::Value SkillScanParams::ToJSON() const {
  json::Value v = json::Value::object();
  if (session_id != 0) v["session_id"] = session_id;
  v["cwd"] = cwd;
  if (!skills_dir.empty()) v["skills_dir"] = skills_dir;
  return v;
}

json::Value SkillEntry::ToJSON() const {
  json::Value v = json::Value::object();
  v["name"] = name;
  v["dir"] = dir;
  v["description"] = description;
  v["source"] = source;
  return v;
}

json::Value SkillMalformed::ToJSON() const {
  json::Value v = json::Value::object();
  v["path"] = path;
  v["reason"] = reason;
  return v;
}

json::Value SkillScanResult::ToJSON() const {
  json::Value v = json::Value::object();
  if (!skills.empty()) {
    json::Value a = json::Value::array();
    for (const auto& s : skills) a.push_back(s.ToJSON());
    v["skills"] = std::move(a);
  }
  if (!malformed.empty()) {
    json::Value a = json::Value::array();
    for (const auto& m : malformed) a.push_back(m.ToJSON());
    v["malformed"] = std::move(a);
  }
  if (!notes.empty()) v["notes"] = notes;
  return v;
}

}  // namespace kiv::toolhost
