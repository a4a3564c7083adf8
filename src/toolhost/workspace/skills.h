// The skills scan: the host side of the `skills.scan` request. A skill is a directory holding a
// SKILL.md whose YAML frontmatter names the skill and describes it; skills live under the
// project's skills_dir in the checkout and in the host user's ~/.kiv-agent/skills. The scan only
// reads the file system and never fails: an unreadable directory becomes a note, an unusable
// skill directory a malformed entry with its reason. No state; safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace kiv::toolhost {

struct SkillScanParams {
  int64_t session_id = 0;  // "session_id", left out when 0; not used by the scan
  std::string cwd;         // "cwd": the session's workspace on this host
  std::string skills_dir;  // "skills_dir", left out when empty: relative to cwd

  static kiv::Result<SkillScanParams> FromJSON(const json::Value& v);
  json::Value ToJSON() const;
};

struct SkillEntry {
  std::string name;         // equal to its directory's name
  std::string dir;          // the skill directory's path on this host
  std::string description;  // as written in the frontmatter
  std::string source;       // "repo" or "host"

  json::Value ToJSON() const;
};

struct SkillMalformed {
  std::string path;    // the skill directory
  std::string reason;  // why it was not accepted

  json::Value ToJSON() const;
};

struct SkillScanResult {
  std::vector<SkillEntry> skills;         // sorted by source, then name; left out when empty
  std::vector<SkillMalformed> malformed;  // left out when empty
  std::vector<std::string> notes;         // problems with a whole directory; left out when empty

  json::Value ToJSON() const;
};

// Scans the repo skills (cwd joined with skills_dir, when both are set) and the host user's.
SkillScanResult ScanSkills(int64_t session_id, const std::string& cwd,
                           const std::string& skills_dir);

// The longest SKILL.md the scan reads.
inline constexpr int64_t kMaxSkillFileBytes = 1 << 20;

}  // namespace kiv::toolhost
