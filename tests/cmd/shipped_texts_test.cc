// The texts a user reads without asking the server — the usage texts, every verb's help, the
// manual — point at what ships (`kiv-agent manual <chapter>`), never at documents that do not or
// at requirement tags nobody can look up.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cmd/kiv-agent/entry.h"
#include "cmd/kiv-agent/forgecmd.h"
#include "cmd/kiv-agent/toolhost.h"
#include "codehealth/codehealth.h"
#include "docs/manual.h"
#include "healthsetup/healthsetup.h"
#include "navbench/navbench.h"
#include "testing/citations.h"
#include "verbs/tree_internal.h"
#include "verbs/verbs.h"

namespace kiv::cmd {
namespace {

TEST(ShippedTexts, CiteNothingUsersCannotOpen) {
  verbs::Init();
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
  auto chapters = docs::Chapters();
  ASSERT_TRUE(chapters) << chapters.error().message();
  for (const auto& c : *chapters) texts.emplace_back("manual " + c.Name, c.Text);
  for (const auto& [what, text] : texts) EXPECT_EQ(kiv::testing::Citation(text), "") << what;
}

}  // namespace
}  // namespace kiv::cmd
