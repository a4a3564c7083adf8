/*
 * Drives import records holding providers, models, model settings, projects, project settings and
 * prompt fragments into the store. One call is one transaction: later stages can use rows that
 * earlier ones just made, and a failure in one stage undoes them all. The call returns the paths
 * of what it created, and an error carries a prefix naming the element that failed. SyncConfig
 * runs the same creates followed by project updates in a single transaction. The change feed's
 * generation number tells the tests whether a commit took place.
 */
#include "db/projects/config_import.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "db/config/capabilities.h"
#include "db/config/costs.h"
#include "db/core/db.h"
#include "db/config/models.h"
#include "db/projects/projects.h"
#include "db/config/providers.h"
#include "db/store_fixture.h"

namespace kiv::db {
namespace {

using Strings = std::vector<std::string>;

class ConfigImportTest : public testing::StoreTest {
 protected:
  // Clears the fragments that are already in the store, so the names added by the tests cannot
  // collide with them.
  void Seed() override { ASSERT_TRUE(db_->Exec(ctx_, "DELETE FROM prompt_fragments")); }
  // Hides the base class's Count, which takes a whole statement; here callers pass a bare table
  // name. The name is pasted into the SQL, so pass fixed table names only.
  int64_t Count(const std::string& table) { return StoreTest::Count("SELECT COUNT(*) FROM " + table); }
  // Row counts of every table an import writes.
  std::vector<int64_t> Counts() {
    // Row counts reveal added or removed rows but not changed values. A test about a rolled-back
    // update has to read the field as well.
    return {Count("providers"), Count("models"), Count("model_costs"), Count("projects"), Count("prompt_fragments")};
  }
  static Project NewProject(const std::string& name) {
    Project p;
    p.Name = name;
    return p;
  }
  // The defaults make a fragment the import accepts; passing a blank category is the way to
  // provoke its refusal.
  static PromptFragment Fragment(const std::string& name, const std::string& category = "purpose") {
    PromptFragment f;
    f.Name = name;
    f.Content = "c";
    f.Category = category;
    f.SortOrder = 30;
    return f;
  }
  // Field decides which member the import reads: Num for the sizes, Str for serving and
  // reasoning_roundtrip, Caps for capabilities, Cost for costs. Callers fill in that one member
  // and leave the others at their defaults.
  static ImportModelSet Set(const std::string& field, const std::string& provider = "p",
                            const std::string& model = "m") {
    ImportModelSet s;
    s.ProviderName = provider;
    s.Name = model;
    s.Field = field;
    return s;
  }
  // A record that touches every stage and succeeds on a fresh store.
  static ImportConfig Full() {
    ImportConfig rec;
    // The third value is the provider kind. Leaving it empty is accepted, while an unknown word
    // such as "bogus" is refused.
    rec.Providers = {{"p", "http://127.0.0.1:9/v1", ""}};
    rec.Models = {{"p", "m", "high"}};
    ImportModelSet cost = Set("costs");
    cost.Cost.Input = 3;
    cost.Cost.Output = 15;
    ImportModelSet ctxset = Set("usable_context");
    ctxset.Num = 100000;
    rec.ModelSets = {cost, ctxset};
    // The parent stands before its child. The failure table below adds "orphan/child", whose
    // parent is in neither the store nor the record, and expects an error.
    rec.ProjectAdds = {NewProject("app"), NewProject("app/web")};
    // Targets a project added by this same record, so it only works if the adds run before the
    // sets.
    rec.ProjectSets = {{"app/web", "lint", "make lint"}};
    // The padded name covers trimming: the returned path is "prompt-fragments/notes".
    rec.Prompts = {Fragment(" notes ")};
    return rec;
  }
};

TEST_F(ConfigImportTest, ProviderModelAndCost) {
  ImportConfig rec;
  rec.Providers = {{"p", "http://127.0.0.1:9/v1", "anthropic"}};
  rec.Models = {{"p", "m", ""}};
  ImportModelSet cost = Set("costs");
  // Currency is left out here and reads back as "$" below.
  cost.Cost = ModelCost{.Input = 1, .CacheRead = 0.1, .CacheWrite = 1.25, .Output = 5};
  rec.ModelSets = {cost};
  EXPECT_FALSE(rec.NothingToWrite());
  auto paths = ApplyImportConfig(*db_, ctx_, rec);
  ASSERT_TRUE(paths) << paths.error().message();
  // The cost entry adds no path, since only created providers, models, projects and fragments are
  // listed.
  EXPECT_EQ(*paths, (Strings{"providers/p", "models/p/m"}));

  auto prov = ProviderByName(*db_, ctx_, "p");
  ASSERT_TRUE(prov);
  EXPECT_EQ(prov->Kind, "anthropic");
  EXPECT_EQ(prov->APIKey, "");
  auto c = ModelCostFor(*db_, ctx_, "p", "m");
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ(c->CacheWrite, 1.25);
  EXPECT_EQ(c->Currency, "$");
}

TEST_F(ConfigImportTest, FullRecordIsOneCommitInOrder) {
  auto feed = db_->SubscribeChanges();
  // Taken before the import, so that the whole record must raise the generation by exactly one. A
  // separate commit for each stage would raise it further.
  const uint64_t before = feed->Gen();
  auto paths = ApplyImportConfig(*db_, ctx_, Full());
  ASSERT_TRUE(paths) << paths.error().message();
  EXPECT_EQ(*paths, (Strings{"providers/p", "models/p/m", "projects/app", "projects/app/web",
                             "prompt-fragments/notes"}));
  EXPECT_EQ(feed->Gen(), before + 1);
  // Waiting from the old generation returns the tables changed since then. The loop looks up each
  // name on its own, so neither the order nor an additional table matters.
  auto update = feed->Wait(ctx_, before);
  ASSERT_TRUE(update) << update.error().message();
  for (const char* t : {"model_costs", "models", "projects", "prompt_fragments", "providers"}) {
    EXPECT_NE(std::find(update->tables.begin(), update->tables.end(), t), update->tables.end()) << t;
  }

  // Models are looked up by the provider's row id, which the import does not return, so the
  // provider has to be fetched by name first.
  auto prov = ProviderByName(*db_, ctx_, "p");
  ASSERT_TRUE(prov);
  auto m = GetModel(*db_, ctx_, prov->ID, "m");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->ReasoningEffort, "high");
  EXPECT_EQ(m->UsableContext, 100000);
  auto web = ProjectByName(*db_, ctx_, "app/web");
  ASSERT_TRUE(web) << web.error().message();
  EXPECT_EQ(web->LintCmd, "make lint");
}

TEST_F(ConfigImportTest, EmptyRecordStillCommits) {
  ImportConfig rec;
  EXPECT_TRUE(rec.NothingToWrite());
  // An empty record is no error: the call succeeds and returns an empty path list.
  auto paths = ApplyImportConfig(*db_, ctx_, rec);
  ASSERT_TRUE(paths) << paths.error().message();
  EXPECT_TRUE(paths->empty());
}

TEST_F(ConfigImportTest, AnyFailingStageLeavesNoRow) {
  // Each spoil function appends one bad element to an otherwise valid record, so valid elements
  // come before it and there are rows to roll back. The expected text is compared as a prefix, and
  // entries ending in a colon and a blank leave the rest of the message open.
  struct Case {
    std::string stage;
    std::function<void(ImportConfig&)> spoil;
    std::string want;
  };
  // The duplicate rows clash with an element of the same record, not with stored data.
  // Fragment("notes") collides with " notes " because the name is trimmed before it is stored.
  const Case cases[] = {
      {"provider", [](ImportConfig& r) { r.Providers.push_back({"q", "http://127.0.0.1:9", "bogus"}); },
       "import add provider \"q\": unknown kind \"bogus\" (valid: openai | anthropic | mock)"},
      {"provider url", [](ImportConfig& r) { r.Providers.push_back({"q", "", ""}); },
       "import add provider \"q\": add provider \"q\": "},
      {"duplicate provider", [](ImportConfig& r) { r.Providers.push_back(r.Providers[0]); },
       "import add provider \"p\": add provider: "},
      {"model provider", [](ImportConfig& r) { r.Models.push_back({"zz", "m", ""}); },
       "import add model \"zz/m\": provider \"zz\": not found"},
      {"model effort", [](ImportConfig& r) { r.Models.push_back({"p", "m2", "huge"}); },
       "import add model \"p/m2\": add model: invalid reasoning_effort \"huge\" "
       "(valid: none | minimal | low | medium | high | xhigh | max)"},
      {"duplicate model", [](ImportConfig& r) { r.Models.push_back(r.Models[0]); },
       "import add model \"p/m\": add model: "},
      {"model set", [](ImportConfig& r) { r.ModelSets.push_back(Set("reasoning_effort")); },
       "import set model \"p/m\" reasoning_effort: unknown model set field \"reasoning_effort\""},
      {"project add", [](ImportConfig& r) { r.ProjectAdds.push_back(NewProject("orphan/child")); },
       "import add \"orphan/child\": "},
      {"duplicate project", [](ImportConfig& r) { r.ProjectAdds.push_back(NewProject("app")); },
       "import add \"app\": "},
      {"project set", [](ImportConfig& r) { r.ProjectSets.push_back({"ghost", "lint", "x"}); },
       "import set \"ghost\" lint: not found"},
      {"project set field", [](ImportConfig& r) { r.ProjectSets.push_back({"app", "colour", "x"}); },
       "import set \"app\" colour: unknown project field \"colour\""},
      {"fragment", [](ImportConfig& r) { r.Prompts.push_back(Fragment("f", " ")); },
       "import add prompt fragment \"f\": prompt fragment: category is required"},
      {"duplicate fragment", [](ImportConfig& r) { r.Prompts.push_back(Fragment("notes")); },
       "import add prompt fragment \"notes\": prompt fragment \"notes\": "},
  };
  // One snapshot serves all cases, since each of them has to leave the store as it found it.
  const auto before = Counts();
  for (const auto& c : cases) {
    // The record is built afresh for each case, so an element appended by one spoil function does
    // not carry over to the next.
    ImportConfig rec = Full();
    c.spoil(rec);
    auto feed = db_->SubscribeChanges();
    const uint64_t gen = feed->Gen();
    auto paths = ApplyImportConfig(*db_, ctx_, rec);
    ASSERT_FALSE(paths) << c.stage;
    EXPECT_TRUE(paths.error().message().starts_with(c.want)) << c.stage << ": " << paths.error().message();
    EXPECT_EQ(Counts(), before) << c.stage;
    EXPECT_EQ(feed->Gen(), gen) << c.stage;  // a rolled-back import publishes nothing
  }
  // The same record without the spoiled element still goes through afterwards.
  ASSERT_TRUE(ApplyImportConfig(*db_, ctx_, Full()));
}

TEST_F(ConfigImportTest, NotFoundStaysTestable) {
  ImportConfig rec;
  rec.ProjectSets = {{"ghost", "lint", "x"}};
  auto r = ApplyImportConfig(*db_, ctx_, rec);
  ASSERT_FALSE(r);
  // The import puts its own prefix before the message but must keep the cause, so that callers can
  // test for ErrNotFound instead of comparing text.
  EXPECT_TRUE(Is(r.error(), ErrNotFound));
}

TEST_F(ConfigImportTest, ModelSetRefusals) {
  // The provider and model are committed up front, so that "p/m" exists and a refused value is the
  // only reason for a failure on it.
  auto prov = AddProvider(*db_, ctx_, "p", "http://127.0.0.1:9/v1", "", "");
  ASSERT_TRUE(prov);
  ASSERT_TRUE(AddModel(*db_, ctx_, prov->ID, "m", ""));
  // Takes the set by value, changes that copy and returns it, which lets each table row be built
  // in a single expression.
  auto with = [](ImportModelSet s, const std::function<void(ImportModelSet&)>& f) {
    f(s);
    return s;
  };
  struct Case {
    ImportModelSet set;
    std::string want;
  };
  // Each row breaks one rule at a time. The empty model names come with an acceptable number or no
  // value at all, and the "nosuch" rows carry valid values, so the model look-up is what fails.
  // Costs are keyed by name, so an unknown provider is reported as "zz/m" there.
  const Case cases[] = {
      {with(Set("usable_context", "p", ""), [](auto&) {}), "set model usable context: model name is empty"},
      {with(Set("usable_context"), [](auto& s) { s.Num = -1; }),
       "set model usable context: -1 is negative (0 means no measured window)"},
      {with(Set("max_output_tokens", "p", ""), [](auto&) {}), "set model max output tokens: model name is empty"},
      {with(Set("max_output_tokens"), [](auto& s) { s.Num = -2; }),
       "set model max output tokens: -2 is negative (0 means the client's default)"},
      {with(Set("max_system_prompt_kib", "p", ""), [](auto&) {}), "set model budget: model name is empty"},
      {with(Set("max_system_prompt_kib"), [](auto& s) { s.Num = -3; }),
       "set model budget: -3 is negative (0 means no declared budget)"},
      {with(Set("reasoning_roundtrip", "p", ""), [](auto&) {}),
       "set model reasoning roundtrip: model name is empty"},
      {with(Set("reasoning_roundtrip"), [](auto& s) { s.Str = "some"; }),
       "set model reasoning roundtrip: invalid reasoning_roundtrip \"some\" "
       "(valid: all | current-turn | last-K-rounds | none)"},
      {with(Set("serving", "p", ""), [](auto&) {}), "set model serving: model name is empty"},
      {with(Set("serving"), [](auto& s) { s.Str = ""; }), "set model serving: "},
      {with(Set("serving"), [](auto& s) { s.Str = "[1]"; }), "set model serving: "},
      {with(Set("serving"), [](auto& s) { s.Str = "42"; }), "set model serving: "},
      {with(Set("capabilities"), [](auto& s) { s.Caps = {"vision", ""}; }),
       "invalid capability \"\" (must match ^[A-Za-z0-9._:+-]+$)"},
      {with(Set("capabilities"), [](auto& s) { s.Caps = {"long context"}; }),
       "invalid capability \"long context\" (must match ^[A-Za-z0-9._:+-]+$)"},
      {with(Set("costs"), [](auto& s) { s.Cost.CacheRead = -0.5; }),
       "set model cost: cache_read -0.5 is negative — rates must be non-negative"},
      {with(Set("costs"), [](auto& s) { s.Cost.Output = -1e6; }),
       "set model cost: output -1e+06 is negative — rates must be non-negative"},
      {with(Set("costs", "zz"), [](auto&) {}), "model \"zz/m\": not found"},
      {with(Set("usable_context", "p", "nosuch"), [](auto& s) { s.Num = 5; }), "not found"},
      {with(Set("serving", "p", "nosuch"), [](auto& s) { s.Str = "{}"; }), "not found"},
      {with(Set("capabilities", "p", "nosuch"), [](auto& s) { s.Caps = {"x"}; }), "not found"},
  };
  for (const auto& c : cases) {
    ImportConfig rec;
    rec.ModelSets = {c.set};
    auto r = ApplyImportConfig(*db_, ctx_, rec);
    ASSERT_FALSE(r) << c.want;
    // The stage prefix names provider, model and field. An empty model name with usable_context
    // gives: import set model "p/" usable_context: set model usable context: model name is empty.
    const std::string prefix =
        fmt::format("import set model \"{}/{}\" {}: ", c.set.ProviderName, c.set.Name, c.set.Field);
    EXPECT_TRUE(r.error().message().starts_with(prefix + c.want)) << r.error().message();
  }
  // Apart from costs, a model that does not exist ends in the bare not found.
  ImportConfig rec;
  // The table compares prefixes only and would accept more text after "not found". Here the whole
  // message must match.
  rec.ModelSets = {with(Set("usable_context", "p", "nosuch"), [](auto& s) { s.Num = 5; })};
  auto r = ApplyImportConfig(*db_, ctx_, rec);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "import set model \"p/nosuch\" usable_context: not found");
  EXPECT_TRUE(Is(r.error(), ErrNotFound));
}

TEST_F(ConfigImportTest, ModelSetsStore) {
  auto prov = AddProvider(*db_, ctx_, "p", "http://127.0.0.1:9/v1", "", "");
  ASSERT_TRUE(prov);
  ASSERT_TRUE(AddModel(*db_, ctx_, prov->ID, "m", ""));
  ImportConfig rec;
  ImportModelSet serving = Set("serving");
  serving.Str = R"({ "sampler":"greedy",  "context": -5 })";  // kept as received, sign untested
  ImportModelSet caps = Set("capabilities");
  // The repeated "vision" must survive: capabilities are stored in the given order without
  // removing duplicates.
  caps.Caps = {"vision", "vision", "tools"};
  ImportModelSet rt = Set("reasoning_roundtrip");
  rt.Str = "current-turn";
  ImportModelSet out = Set("max_output_tokens");
  out.Num = 4096;
  ImportModelSet kib = Set("max_system_prompt_kib");
  kib.Num = 64;
  ImportModelSet ghost_cost = Set("costs", "p", "not-yet");
  ghost_cost.Cost.Input = 2;
  ghost_cost.Cost.Currency = "EUR";
  rec.ModelSets = {serving, caps, rt, out, kib, ghost_cost};
  auto r = ApplyImportConfig(*db_, ctx_, rec);
  ASSERT_TRUE(r) << r.error().message();
  // Settings create no listed object, so six successful sets still return no path.
  EXPECT_TRUE(r->empty());

  auto m = GetModel(*db_, ctx_, prov->ID, "m");
  ASSERT_TRUE(m);
  // Compared with the text as sent, including its uneven blanks, so the value must not be parsed
  // and written out again on the way in.
  EXPECT_EQ(m->Serving, serving.Str);
  EXPECT_EQ(m->ReasoningRoundtrip, "current-turn");
  EXPECT_EQ(m->MaxOutputTokens, 4096);
  EXPECT_EQ(*modelCapabilities(*db_, ctx_, prov->ID, "m"), (Strings{"vision", "vision", "tools"}));
  std::string caps_text;
  int64_t kib_value = 0;
  // Reads the columns directly to check the stored JSON text, which the decoded capability list
  // above does not show.
  ASSERT_TRUE(db_->QueryRow(ctx_, "SELECT capabilities, max_system_prompt_kib FROM models WHERE id = ?", m->ID)
                  .Scan({&caps_text, &kib_value}));
  EXPECT_EQ(caps_text, R"(["vision","vision","tools"])");
  EXPECT_EQ(kib_value, 64);
  // A price may name a model that does not exist.
  auto c = ModelCostFor(*db_, ctx_, "p", "not-yet");
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ(c->Currency, "EUR");

  // An empty capability list stores [].
  ImportConfig clear;
  // Caps stays at its empty default. The import takes that as a request to clear the list, not to
  // leave it alone, and overwrites the three entries stored above.
  clear.ModelSets = {Set("capabilities")};
  ASSERT_TRUE(ApplyImportConfig(*db_, ctx_, clear));
  ASSERT_TRUE(db_->QueryRow(ctx_, "SELECT capabilities FROM models WHERE id = ?", m->ID).Scan({&caps_text}));
  EXPECT_EQ(caps_text, "[]");
}

TEST_F(ConfigImportTest, SyncConfig) {
  // Nothing at all: no transaction, so no commit either.
  auto feed = db_->SubscribeChanges();
  uint64_t gen = feed->Gen();
  auto none = SyncConfig(*db_, ctx_, ImportConfig{}, {});
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  EXPECT_EQ(feed->Gen(), gen);

  ImportConfig creates;
  creates.ProjectAdds = {NewProject("app")};
  ASSERT_TRUE(ApplyImportConfig(*db_, ctx_, creates));

  // Updates only: creates nothing, returns an empty list.
  auto only = SyncConfig(*db_, ctx_, ImportConfig{}, {{"app", "lint", "make lint"}});
  ASSERT_TRUE(only) << only.error().message();
  EXPECT_TRUE(only->empty());
  EXPECT_EQ(ProjectByName(*db_, ctx_, "app")->LintCmd, "make lint");

  // Creates and updates together; an update may target a project created in the same call.
  ImportConfig more;
  more.ProjectAdds = {NewProject("app/api")};
  // The creates run first within the transaction; in the other order "app/api" would not be found.
  auto both = SyncConfig(*db_, ctx_, more, {{"app/api", "test", "go test ./..."}});
  ASSERT_TRUE(both) << both.error().message();
  EXPECT_EQ(*both, Strings{"projects/app/api"});
  EXPECT_EQ(ProjectByName(*db_, ctx_, "app/api")->TestCmd, "go test ./...");

  // A failing update rolls the creates back.
  ImportConfig again;
  again.ProjectAdds = {NewProject("app/cli")};
  const auto before = Counts();
  // The update of "app" is valid and comes first, then "nope" fails. Both the new "app/cli" row
  // and the value "x" must be gone afterwards.
  auto bad = SyncConfig(*db_, ctx_, again, {{"app", "lint", "x"}, {"nope", "lint", "y"}});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "sync set \"nope\" lint: not found");
  EXPECT_EQ(Counts(), before);
  // The row counts cannot show a changed command, so this checks that the earlier value is back.
  EXPECT_EQ(ProjectByName(*db_, ctx_, "app")->LintCmd, "make lint");

  // A failing create is returned unchanged.
  ImportConfig dup;
  dup.ProjectAdds = {NewProject("app")};
  auto r = SyncConfig(*db_, ctx_, dup, {});
  ASSERT_FALSE(r);
  // The message starts with "import add" and gets no additional "sync" prefix, unlike a failing
  // update, which starts with "sync set".
  EXPECT_TRUE(r.error().message().starts_with("import add \"app\": ")) << r.error().message();
}

}  // namespace
}  // namespace kiv::db
