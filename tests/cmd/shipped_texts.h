// The texts the binary shows a user without asking a server: the roles' usage texts, the help of
// every verb and group, the slash help and the manual's chapters. One list, so that every test
// that reads what ships reads all of it.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "cmd/kiv-agent/entry.h"
#include "cmd/kiv-agent/forgecmd.h"
#include "cmd/kiv-agent/toolhost.h"
#include "codehealth/codehealth.h"
#include "docs/manual.h"
#include "healthsetup/healthsetup.h"
#include "navbench/navbench.h"
#include "verbs/tree_internal.h"
#include "verbs/verbs.h"

namespace kiv::cmd {

// Each text with where it comes from; the manual's chapters as the binary carries them. Call
// verbs::Init first.
inline std::vector<std::pair<std::string, std::string>> AllShippedTexts() {
  std::vector<std::pair<std::string, std::string>> texts = {
      {"usage", UsageText()},
      {"long help", LongHelpText()},
      {"forge usage", ForgeUsageText()},
      {"tool-host usage", ToolHostUsage()},
      {"codehealth usage", codehealth::CodeHealthUsage()},
      {"health-setup usage", healthsetup::HealthSetupUsage()},
      {"navbench usage", navbench::Usage()},
      {"slash help", verbs::SlashHelp()},
  };
  for (const auto& v : verbs::Verbs()) {
    texts.emplace_back("help " + v.Command, verbs::HelpTextFor(verbs::Fields(v.Command)));
    texts.emplace_back("row " + v.Command, v.Usage + "\n" + v.Summary);
  }
  for (const auto& [group, summary] : verbs::internal::GroupSummaries()) texts.emplace_back("group " + group, summary);
  if (auto chapters = docs::Chapters()) {
    for (const auto& c : *chapters) texts.emplace_back("manual " + c.Name, c.Text);
  } else {
    texts.emplace_back("manual", "");
  }
  return texts;
}

}  // namespace kiv::cmd
