#include "db/config/models.h"

#include <functional>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/format.h"
#include "base/json.h"
#include "db/config/aliases.h"
#include "db/config/capabilities.h"
#include "db/config/costs.h"
#include "db/core/db.h"
#include "db/config/providers.h"
#include "db/store_fixture.h"
#include "db/work/usage.h"

namespace kiv::db {
namespace {

class ModelsTest : public testing::ProviderStoreTest {
 protected:
  void AddMessage(int64_t session_id, std::optional<int64_t> model_id) {
    InsertMessage({.session_id = session_id, .model_id = model_id});
  }
  std::string Column(const std::string& column, const std::string& name) {
    std::string v;
    auto st = db_->QueryRow(ctx_, "SELECT " + column + " FROM models WHERE name = ?", name).Scan({&v});
    EXPECT_TRUE(st) << st.error().message();
    return v;
  }
  // Rows changed by writes on the handle's connection so far.
  int64_t Writes() { return Count("SELECT total_changes()"); }
};

const char* kEfforts = "none | minimal | low | medium | high | xhigh | max";

TEST_F(ModelsTest, AddReturnsTheNewModel) {
  Model m = MustAddModel("gpt/4o", "high");
  EXPECT_GT(m.ID, 0);
  EXPECT_EQ(m.ProviderID, p_.ID);
  EXPECT_EQ(m.ProviderName, "p");
  EXPECT_EQ(m.Name, "gpt/4o");
  EXPECT_EQ(m.ReasoningEffort, "high");
  EXPECT_EQ(m.ReasoningRoundtrip, "all");
  EXPECT_TRUE(m.Capabilities.empty());
  EXPECT_GT(m.CreatedAt, 0);
  EXPECT_EQ(m.Path(), "p/gpt/4o");

  auto got = GetModel(*db_, ctx_, p_.ID, "gpt/4o");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->ID, m.ID);
  EXPECT_EQ(got->ReasoningRoundtrip, "all");
  EXPECT_EQ(got->CreatedAt, m.CreatedAt);
}

TEST_F(ModelsTest, AddRefusals) {
  MustAddModel("m");
  auto bad = AddModel(*db_, ctx_, p_.ID, "x", "extreme");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), std::string("add model: invalid reasoning_effort \"extreme\" (valid: ") + kEfforts + ")");

  auto dup = AddModel(*db_, ctx_, p_.ID, "m", "");
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().message(), "add model: model \"m\" already exists for this provider");
  EXPECT_TRUE(IsUniqueViolation(dup.error()));

  auto orphan = AddModel(*db_, ctx_, p_.ID + 100, "m", "");
  ASSERT_FALSE(orphan);
  EXPECT_TRUE(orphan.error().message().starts_with("add model: ")) << orphan.error().message();
  EXPECT_EQ(Count("SELECT COUNT(*) FROM models"), 1);
}

TEST_F(ModelsTest, LookUpsSkipCapabilitiesAndBudget) {
  Model m = MustAddModel("m");
  ASSERT_TRUE(SetModelCapability(*db_, ctx_, p_.ID, "m", "vision"));
  ASSERT_TRUE(SetModelBudget(*db_, ctx_, p_.ID, "m", 12));
  ASSERT_TRUE(SetModelUsableContext(*db_, ctx_, p_.ID, "m", 64000));

  auto by_name = GetModel(*db_, ctx_, p_.ID, "m");
  auto by_id = ModelByID(*db_, ctx_, m.ID);
  auto list = ListModels(*db_, ctx_);
  ASSERT_TRUE(by_name && by_id && list);
  ASSERT_EQ(list->size(), 1u);
  for (const Model& got : {*by_name, *by_id, (*list)[0]}) {
    EXPECT_TRUE(got.Capabilities.empty());
    EXPECT_EQ(got.MaxSystemPromptKib, 0);
    EXPECT_EQ(got.UsableContext, 64000);
    EXPECT_EQ(got.ProviderName, "p");
  }
}

TEST_F(ModelsTest, LookUpsAnswerTheBareNotFound) {
  auto a = GetModel(*db_, ctx_, p_.ID, "nope");
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error().message(), "not found");
  EXPECT_TRUE(Is(a.error(), ErrNotFound));
  EXPECT_TRUE(Is(ModelByID(*db_, ctx_, 999), ErrNotFound));
  EXPECT_TRUE(Is(ModelBudgetByID(*db_, ctx_, 999), ErrNotFound));
  EXPECT_TRUE(Is(RmModel(*db_, ctx_, p_.ID, "nope"), ErrNotFound));
}

TEST_F(ModelsTest, ListIsByProviderThenName) {
  auto q = AddProvider(*db_, ctx_, "A", "http://h/", "", "");
  ASSERT_TRUE(q);
  MustAddModel("b");
  MustAddModel("a");
  ASSERT_TRUE(AddModel(*db_, ctx_, q->ID, "z", ""));
  auto list = ListModels(*db_, ctx_);
  ASSERT_TRUE(list);
  std::vector<std::string> paths;
  for (const auto& m : *list) paths.push_back(m.Path());
  EXPECT_EQ(paths, (std::vector<std::string>{"A/z", "p/a", "p/b"}));
}

using Setter = std::function<Result<Model>(DB&, const Context&, int64_t, const std::string&)>;

TEST_F(ModelsTest, SetterRefusals) {
  MustAddModel("m");
  struct Case {
    std::string label;
    Setter set;
    std::string words;    // the empty-name refusal's words
    std::string refusal;  // the bad value's refusal
  };
  const Case cases[] = {
      {"effort",
       [](DB& db, const Context& c, int64_t p, const std::string& n) { return SetModelEffort(db, c, p, n, "extreme"); },
       "set model effort", std::string("set model effort: invalid reasoning_effort \"extreme\" (valid: ") + kEfforts + ")"},
      {"max output",
       [](DB& db, const Context& c, int64_t p, const std::string& n) { return SetModelMaxOutputTokens(db, c, p, n, -1); },
       "set model max output tokens", "set model max output tokens: -1 is negative (0 means the client's default)"},
      {"usable context",
       [](DB& db, const Context& c, int64_t p, const std::string& n) { return SetModelUsableContext(db, c, p, n, -5); },
       "set model usable context", "set model usable context: -5 is negative (0 means no measured window)"},
      {"budget",
       [](DB& db, const Context& c, int64_t p, const std::string& n) { return SetModelBudget(db, c, p, n, -2); },
       "set model budget", "set model budget: -2 is negative (0 means no declared budget)"},
      {"serving",
       [](DB& db, const Context& c, int64_t p, const std::string& n) {
         return SetModelServing(db, c, p, n, ModelServing{.Context = 1, .OutputCap = -1});
       },
       "set model serving", "set model serving: a token count is negative (0 means not recorded)"},
      {"roundtrip empty",
       [](DB& db, const Context& c, int64_t p, const std::string& n) { return SetModelReasoningRoundtrip(db, c, p, n, ""); },
       "set model reasoning roundtrip",
       "set model reasoning roundtrip: invalid reasoning_roundtrip \"\" (valid: all | current-turn | last-K-rounds | none)"},
      {"roundtrip",
       [](DB& db, const Context& c, int64_t p, const std::string& n) { return SetModelReasoningRoundtrip(db, c, p, n, "All"); },
       "set model reasoning roundtrip",
       "set model reasoning roundtrip: invalid reasoning_roundtrip \"All\" (valid: all | current-turn | last-K-rounds | none)"},
  };
  int64_t before = Writes();
  for (const auto& c : cases) {
    auto empty = c.set(*db_, ctx_, p_.ID, "");
    ASSERT_FALSE(empty) << c.label;
    EXPECT_EQ(empty.error().message(), c.words + ": model name is empty") << c.label;
    auto bad = c.set(*db_, ctx_, p_.ID, "m");
    ASSERT_FALSE(bad) << c.label;
    EXPECT_EQ(bad.error().message(), c.refusal) << c.label;
  }
  EXPECT_EQ(Writes(), before);
}

TEST_F(ModelsTest, SettersOnAMissingModelAnswerNotFound) {
  const Setter setters[] = {
      [](DB& db, const Context& c, int64_t p, const std::string& n) { return SetModelEffort(db, c, p, n, "low"); },
      [](DB& db, const Context& c, int64_t p, const std::string& n) { return SetModelMaxOutputTokens(db, c, p, n, 1); },
      [](DB& db, const Context& c, int64_t p, const std::string& n) { return SetModelUsableContext(db, c, p, n, 1); },
      [](DB& db, const Context& c, int64_t p, const std::string& n) { return SetModelBudget(db, c, p, n, 1); },
      [](DB& db, const Context& c, int64_t p, const std::string& n) {
        return SetModelServing(db, c, p, n, ModelServing{.Context = 1});
      },
      [](DB& db, const Context& c, int64_t p, const std::string& n) {
        return SetModelReasoningRoundtrip(db, c, p, n, "none");
      },
  };
  for (const auto& set : setters) {
    auto r = set(*db_, ctx_, p_.ID, "nope");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "not found");
  }
}

TEST_F(ModelsTest, SettersWriteAndReadBack) {
  MustAddModel("m", "low");
  auto effort = SetModelEffort(*db_, ctx_, p_.ID, "m", "xhigh");
  ASSERT_TRUE(effort);
  EXPECT_EQ(effort->ReasoningEffort, "xhigh");
  auto cleared = SetModelEffort(*db_, ctx_, p_.ID, "m", "");
  ASSERT_TRUE(cleared);
  EXPECT_EQ(cleared->ReasoningEffort, "");

  auto zero = SetModelMaxOutputTokens(*db_, ctx_, p_.ID, "m", 0);
  ASSERT_TRUE(zero) << zero.error().message();
  EXPECT_EQ(zero->MaxOutputTokens, 0);
  auto tokens = SetModelMaxOutputTokens(*db_, ctx_, p_.ID, "m", 8192);
  ASSERT_TRUE(tokens);
  EXPECT_EQ(tokens->MaxOutputTokens, 8192);

  auto rt = SetModelReasoningRoundtrip(*db_, ctx_, p_.ID, "m", "last-K-rounds");
  ASSERT_TRUE(rt);
  EXPECT_EQ(rt->ReasoningRoundtrip, "last-K-rounds");

  auto budget = SetModelBudget(*db_, ctx_, p_.ID, "m", 24);
  ASSERT_TRUE(budget);
  EXPECT_EQ(budget->MaxSystemPromptKib, 24);
  EXPECT_EQ(GetModel(*db_, ctx_, p_.ID, "m")->MaxSystemPromptKib, 0);
}

TEST_F(ModelsTest, ServingIsStoredOnlyWhenSomethingIsRecorded) {
  MustAddModel("m");
  auto ctx_only = SetModelServing(*db_, ctx_, p_.ID, "m", ModelServing{.Context = 8192});
  ASSERT_TRUE(ctx_only);
  EXPECT_EQ(ctx_only->Serving, "{\"context\":8192}");
  EXPECT_EQ(ctx_only->ServingSpec().Context, 8192);

  auto all = SetModelServing(*db_, ctx_, p_.ID, "m", ModelServing{.Context = 1, .OutputCap = 2, .Sampler = "t=0.7"});
  ASSERT_TRUE(all);
  EXPECT_EQ(all->Serving, "{\"context\":1,\"output_cap\":2,\"sampler\":\"t=0.7\"}");

  auto none = SetModelServing(*db_, ctx_, p_.ID, "m", ModelServing{});
  ASSERT_TRUE(none);
  EXPECT_EQ(none->Serving, "");
  EXPECT_EQ(Column("serving", "m"), "");
  ModelServing spec = none->ServingSpec();
  EXPECT_EQ(spec.Context, 0);
  EXPECT_EQ(spec.OutputCap, 0);
  EXPECT_EQ(spec.Sampler, "");
}

TEST_F(ModelsTest, ServingSpecNeverFails) {
  for (const char* text : {"", "not json", "[1]", "{\"context\":\"big\"}"}) {
    Model m;
    m.Serving = text;
    ModelServing s = m.ServingSpec();
    EXPECT_TRUE(s.empty()) << text;
  }
  Model m;
  m.Serving = "{ \"output_cap\": 512, \"other\": true }";
  EXPECT_EQ(m.ServingSpec().OutputCap, 512);
}

TEST_F(ModelsTest, Budgets) {
  Model a = MustAddModel("a");
  MustAddModel("b");
  MustAddModel("c/d");
  ASSERT_TRUE(SetModelBudget(*db_, ctx_, p_.ID, "a", 16));
  ASSERT_TRUE(SetModelBudget(*db_, ctx_, p_.ID, "c/d", 8));
  auto one = ModelBudgetByID(*db_, ctx_, a.ID);
  ASSERT_TRUE(one);
  EXPECT_EQ(one->Kib, 16);
  EXPECT_EQ(one->Path, "p/a");
  auto all = AllModelBudgets(*db_, ctx_);
  ASSERT_TRUE(all);
  EXPECT_EQ(*all, (std::map<std::string, int>{{"p/a", 16}, {"p/c/d", 8}}));
}

TEST_F(ModelsTest, JSONFormLeavesEmptyFactsOut) {
  Model m;
  m.ID = 3;
  m.ProviderID = 1;
  m.ProviderName = "p";
  m.Name = "m";
  m.CreatedAt = 5;
  EXPECT_EQ(json::Encode(m.ToJSON()), R"({"id":3,"provider_id":1,"provider_name":"p","name":"m","created_at":5})");
  m.ReasoningEffort = "low";
  m.Capabilities = {"vision", "tools"};
  m.MaxOutputTokens = 100;
  m.ReasoningRoundtrip = "all";
  m.MaxSystemPromptKib = 4;
  m.UsableContext = 9000;
  m.Serving = R"({"context":8192})";
  EXPECT_EQ(json::Encode(m.ToJSON()),
            R"({"id":3,"provider_id":1,"provider_name":"p","name":"m","reasoning_effort":"low",)"
            R"("capabilities":["vision","tools"],"max_output_tokens":100,"reasoning_roundtrip":"all",)"
            R"("max_system_prompt_kib":4,"usable_context":9000,"serving":"{\"context\":8192}","created_at":5})");
}

TEST_F(ModelsTest, InUseTexts) {
  EXPECT_EQ(titleOrID("fix \"it\"", 7), "\"fix \\\"it\\\"\" (id 7)");
  EXPECT_EQ(titleOrID("", 7), "#7");
  ModelUser titled;
  titled.ID = 1;
  titled.Title = "a";
  ModelUser untitled;
  untitled.ID = 2;
  EXPECT_EQ(modelInUse("p/m", {titled, untitled}, 0),
            "model p/m is in use by 2 session(s) and cannot be removed:\n  - session \"a\" (id 1)\n  - session #2");
  EXPECT_EQ(modelInUse("p/m", {}, 3), "model p/m is referenced by 3 message(s) and cannot be removed");
}

TEST_F(ModelsTest, RmRefusesAModelInUse) {
  Model m = MustAddModel("m");
  int64_t titled = AddLocalSession("refactor", m.ID);
  int64_t untitled = AddLocalSession("", m.ID, /*ended_at=*/9);
  int64_t seed = AddLocalSession("seed", std::nullopt);
  for (int i = 0; i < 4; ++i) AddMessage(titled, m.ID);
  AddMessage(seed, m.ID);
  AddMessage(seed, std::nullopt);

  auto sessions = SessionsUsingModel(*db_, ctx_, m.ID);
  ASSERT_TRUE(sessions);
  ASSERT_EQ(sessions->size(), 2u);
  EXPECT_EQ((*sessions)[0].ID, titled);
  EXPECT_EQ((*sessions)[0].ProjectName, "local");
  EXPECT_EQ((*sessions)[1].ID, untitled);
  EXPECT_EQ(*MessagesUsingModel(*db_, ctx_, m.ID), 5);

  auto st = RmModel(*db_, ctx_, p_.ID, "m");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "model p/m is in use by 2 session(s) and cannot be removed:\n"
                                  "  - session \"refactor\" (id " + std::to_string(titled) + ")\n"
                                  "  - session #" + std::to_string(untitled) + "\n"
                                  "model p/m is referenced by 5 message(s) and cannot be removed\n"
                                  "  the messages are in session(s) " + std::to_string(titled) + ", " +
                                  std::to_string(seed) + ": delete those sessions (session rm) first");
  EXPECT_TRUE(GetModel(*db_, ctx_, p_.ID, "m"));
}

// A model billed for calls no message keeps (a summary through "cheap") is not removed: the
// spend of the session, its profile and the cost ceiling all go by those rows.
TEST_F(ModelsTest, RmLeavesBilledSpendAlone) {
  Model cheap = MustAddModel("cheap");
  ASSERT_TRUE(SetModelCost(*db_, ctx_, p_.ID, "cheap", 1, 0.1, 1.25, 5, "$"));
  int64_t session = AddLocalSession("s", std::nullopt);
  NewCallUsage u;
  u.SessionID = session;
  u.ModelID = cheap.ID;
  u.Purpose = "alias cheap";
  u.TokensIn = 1000;
  u.TokensOut = 100;
  ASSERT_TRUE(AddCallUsage(*db_, ctx_, u));
  auto before = SessionTreeCost(*db_, ctx_, session);
  ASSERT_TRUE(before) << before.error().message();
  EXPECT_NEAR(before->CostAmount, (1000 * 1 + 100 * 5) / 1e6, 1e-12);

  for (const char* verb : {"model rm", "provider rm"}) {
    Status st = std::string(verb) == "model rm" ? RmModel(*db_, ctx_, p_.ID, "cheap") : [&]() -> Status {
      auto r = DeleteProvider(*db_, ctx_, "p");
      if (!r) return Fail(r.error());
      return Ok();
    }();
    ASSERT_FALSE(st) << verb;
    EXPECT_NE(st.error().message().find("model p/cheap is billed for 1 call(s) that no message keeps"),
              std::string::npos)
        << verb << ": " << st.error().message();
    if (std::string(verb) == "model rm") {
      EXPECT_NE(st.error().message().find("(session(s) " + std::to_string(session) + ")"), std::string::npos)
          << "the refusal names the sessions to delete: " << st.error().message();
    }
    auto after = SessionTreeCost(*db_, ctx_, session);
    ASSERT_TRUE(after) << verb;
    EXPECT_EQ(after->CostAmount, before->CostAmount) << verb;
    EXPECT_EQ(after->TokensIn, 1000) << verb;
    EXPECT_TRUE(GetModel(*db_, ctx_, p_.ID, "cheap")) << verb;
  }
}

TEST_F(ModelsTest, RmDeletesBindingsAndKeepsThePrice) {
  Model m = MustAddModel("m");
  Model other = MustAddModel("o");
  ASSERT_TRUE(AddModelAlias(*db_, ctx_, "main", m.ID, ""));
  ASSERT_TRUE(AddModelAlias(*db_, ctx_, "vision", m.ID, "high"));
  ASSERT_TRUE(AddModelAlias(*db_, ctx_, "cheap", other.ID, ""));
  ASSERT_TRUE(SetModelCost(*db_, ctx_, p_.ID, "m", 1, 0.1, 0, 3, ""));

  ASSERT_TRUE(RmModel(*db_, ctx_, p_.ID, "m"));
  EXPECT_TRUE(Is(GetModel(*db_, ctx_, p_.ID, "m"), ErrNotFound));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM model_aliases"), 1);
  EXPECT_TRUE(ModelCostByProviderModel(*db_, ctx_, p_.ID, "m"));

  // Added again under the same name, it is priced again at once.
  MustAddModel("m");
  EXPECT_TRUE(ModelCostFor(*db_, ctx_, "p", "m"));
}

}  // namespace
}  // namespace kiv::db
