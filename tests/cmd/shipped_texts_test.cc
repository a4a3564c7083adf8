// The texts a user reads without asking the server — the usage texts, every verb's help, the
// manual — point at what ships (`kiv-agent manual <chapter>`), never at documents that do not or
// at requirement tags nobody can look up.
#include <gtest/gtest.h>

#include "docs/manual.h"
#include "shipped_texts.h"
#include "testing/citations.h"
#include "verbs/verbs.h"

namespace kiv::cmd {
namespace {

TEST(ShippedTexts, CiteNothingUsersCannotOpen) {
  verbs::Init();
  ASSERT_TRUE(docs::Chapters()) << docs::Chapters().error().message();
  for (const auto& [what, text] : AllShippedTexts()) EXPECT_EQ(kiv::testing::Citation(text), "") << what;
}

}  // namespace
}  // namespace kiv::cmd
