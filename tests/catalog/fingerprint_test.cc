/*
 * Checks how an observed system fingerprint is filed in the ledger and compared with a catalog
 * block. An observation enters through Observe, ForModel reads it back by provider and model name,
 * and ClassifyStaleness sets its fingerprint against the block's, giving current, stale or
 * unknown. One test takes the whole path, from a stubbed HTTP stream through the client into the
 * ledger and on to the built-in block; another has several threads write and read one ledger.
 */
#include <gtest/gtest.h>

#include <thread>

#include <nlohmann/json.hpp>

#include "base/context.h"
#include "catalog/catalog.h"
#include "catalog/fingerprint.h"
#include "llm/openai.h"
#include "testing/http_stub.h"

namespace kiv::catalog {
namespace {

TEST(Staleness, Classes) {
  Model with;
  with.system_fingerprint = "fp_abc";
  Model without;
  // One empty side is enough for unknown: with nothing to compare, calling the block stale would
  // claim a change that was not seen.
  EXPECT_EQ(ClassifyStaleness("", with), Staleness::StaleUnknown);
  EXPECT_EQ(ClassifyStaleness("fp_abc", without), Staleness::StaleUnknown);
  EXPECT_EQ(ClassifyStaleness("fp_abc", with), Staleness::Current);
  // The comparison is by exact text, so a difference in case alone makes the block stale.
  EXPECT_EQ(ClassifyStaleness("FP_ABC", with), Staleness::Stale);
  EXPECT_STREQ(String(Staleness::Current), "current");
  EXPECT_STREQ(String(Staleness::Stale), "stale");
  EXPECT_STREQ(String(Staleness::StaleUnknown), "unknown");
  // A value outside the enum still gets a printable word.
  EXPECT_STREQ(String(static_cast<Staleness>(7)), "unknown");
}

TEST(Ledger, FilingRules) {
  auto ledger = NewFingerprintLedger();
  EXPECT_FALSE(ledger->ForModel("p", "m"));

  ledger->Observe("p", "m", "m", "fp1", 10);
  auto e = ledger->ForModel("p", "m");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->fingerprint, "fp1");
  EXPECT_EQ(e->at_ms, 10);

  // A served name that differs files the observation under both names.
  ledger->Observe("p", "alias", "real-2", "fp2", 20);
  auto a = ledger->ForModel("p", "alias");
  auto r = ledger->ForModel("p", "real-2");
  ASSERT_TRUE(a && r);
  // Each entry keeps the name it is filed under in model, while both carry the same pair of
  // requested and served names.
  EXPECT_EQ(a->model, "alias");
  EXPECT_EQ(r->model, "real-2");
  EXPECT_EQ(a->requested_model, "alias");
  EXPECT_EQ(a->served_model_name, "real-2");
  EXPECT_EQ(r->requested_model, "alias");

  // No served name: the requested one only.
  ledger->Observe("p", "only-req", "", "fp3", 30);
  EXPECT_TRUE(ledger->ForModel("p", "only-req"));
  EXPECT_FALSE(ledger->ForModel("p", ""));

  // Changes nothing: no names, no provider, no fingerprint.
  ledger->Observe("p", "", "", "fp4", 40);
  ledger->Observe("", "m", "m", "fp4", 40);
  ledger->Observe("p", "m", "m", "", 40);
  EXPECT_EQ(ledger->ForModel("p", "m")->fingerprint, "fp1");
  EXPECT_FALSE(ledger->ForModel("", "m"));

  // The later observation wins, and the block turns stale.
  Model block;
  block.system_fingerprint = "fp1";
  EXPECT_EQ(ClassifyStaleness(ledger->ForModel("p", "m")->fingerprint, block), Staleness::Current);
  ledger->Observe("p", "m", "m", "fp9", 50);
  EXPECT_EQ(ClassifyStaleness(ledger->ForModel("p", "m")->fingerprint, block), Staleness::Stale);
  // Other providers are apart.
  EXPECT_FALSE(ledger->ForModel("q", "m"));
}

// What a client call to a stand-in provider files in the ledger, and how the built-in block then
// classifies: the fingerprint travels from the provider's stream through the client's result.
TEST(Ledger, FingerprintFromAClientCallDecidesWhetherTheBuiltInBlockIsCurrent) {
  auto cat = Load();
  ASSERT_TRUE(cat);
  auto flash = (*cat)->FindModel("deepseek/deepseek-flash");
  ASSERT_TRUE(flash);
  struct Case {
    std::string served_fingerprint;
    Staleness want;
  } cases[] = {
      {"3f9c2a7e5b1d4086a2c7e91f0b6d3a58", Staleness::Current},  // the deployment the block was measured on
      {"3f9c2a7e5b1d4086a2c7e91f0b6d3a59", Staleness::Stale},
      {"", Staleness::StaleUnknown},  // the provider reports none
  };
  for (const Case& c : cases) {
    testing::HttpStub stub;
    nlohmann::json chunk = {{"model", "deepseek-flash-0926"},
                            {"choices", {{{"delta", {{"content", "hi"}}}, {"finish_reason", "stop"}}}}};
    // In the empty case the key is left out of the chunk altogether, not sent as an empty string.
    if (!c.served_fingerprint.empty()) chunk["system_fingerprint"] = c.served_fingerprint;
    stub.Enqueue(testing::StubResponse::Sse({chunk.dump(), "[DONE]"}));
    llm::OpenAI client;
    client.base_url = stub.url();
    llm::ChatRequest req;
    req.model = "deepseek-flash";
    req.messages = {llm::Message{.role = "user", .content = "hello"}};
    auto out = client.Chat(Context::Background(), req, nullptr, nullptr);
    ASSERT_TRUE(out.ok()) << out.error->message();

    // A new ledger for each case: in a shared one the entry of an earlier case would still be
    // there when the last case expects nothing to be filed.
    FingerprintLedger ledger;
    // The requested name goes in next to the one the stream reported, so the lookups below find
    // the observation under either.
    ledger.Observe("deepseek", req.model, out.result->served_model_name, out.result->fingerprint, 1);
    auto requested = ledger.ForModel("deepseek", "deepseek-flash");
    auto served = ledger.ForModel("deepseek", "deepseek-flash-0926");
    if (c.served_fingerprint.empty()) {
      EXPECT_FALSE(requested) << "no fingerprint, nothing filed";
      EXPECT_EQ(ClassifyStaleness("", *flash), c.want);
      continue;
    }
    ASSERT_TRUE(requested && served);
    EXPECT_EQ(requested->served_model_name, "deepseek-flash-0926");
    EXPECT_EQ(ClassifyStaleness(requested->fingerprint, *flash), c.want) << c.served_fingerprint;
    EXPECT_EQ(ClassifyStaleness(served->fingerprint, *flash), c.want) << c.served_fingerprint;
  }
  // A block that names no fingerprint never turns current, whatever a provider reports.
  auto opus = (*cat)->FindModel("anthropic/claude-opus-5");
  ASSERT_TRUE(opus);
  EXPECT_EQ(ClassifyStaleness("3f9c2a7e5b1d4086a2c7e91f0b6d3a58", *opus), Staleness::StaleUnknown);
}

// Four writers share ten model names, so they overwrite each other's entries while also reading
// other names.
TEST(Ledger, ConcurrentObserversAndReaders) {
  FingerprintLedger ledger;
  {
    // The threads join at the end of this scope, before the final check reads the ledger.
    std::vector<std::jthread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&ledger, t] {
        for (int i = 0; i < 1000; ++i) {
          ledger.Observe("p", "m" + std::to_string(i % 10), "", "fp" + std::to_string(t), i);
          (void)ledger.ForModel("p", "m" + std::to_string((i + 3) % 10));
        }
      });
    }
  }
  // Which thread wrote last is open, so the check is that an entry exists, not which fingerprint
  // it holds.
  for (int i = 0; i < 10; ++i) EXPECT_TRUE(ledger.ForModel("p", "m" + std::to_string(i)));
}

}  // namespace
}  // namespace kiv::catalog
