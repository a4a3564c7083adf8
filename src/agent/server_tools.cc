// The reserved names of the skills inventory.
#include "agent/server_tools.h"

#include "agent/tools.h"

namespace kiv::agent {

const std::set<std::string, std::less<>>& reservedVerbNames() {
  // Built on the first call and kept until exit, so the returned reference stays valid.
  static const std::set<std::string, std::less<>> names = {
      "catalog", "chat",    "config",   "settings", "job",      "key",
      "memory",  "model",   "onboard-tool-host",    "onboard-tool-host-to-forge-from-project",
      "project", "prompt",  "provider", "purpose",  "raw-log",  "session",
      "todo",    "tool",    "tool-host",
  };
  return names;
}

const std::set<std::string, std::less<>>& reservedToolNames() {
  // The lambda runs once, on the first call. Names come from the tool definitions themselves, so a
  // renamed tool stays reserved without an edit here, and a name found in two sources is kept
  // once.
  static const std::set<std::string, std::less<>> names = [] {
    std::set<std::string, std::less<>> out;
    for (const auto& t : DefaultTools()) out.insert(t.Name);
    out.insert(subagentTool().Name);
    out.insert(askParentTool().Name);
    out.insert(keepWatchingTool().Name);
    for (const auto& t : webTools()) out.insert(t.Name);
    return out;
  }();
  return names;
}

}  // namespace kiv::agent
