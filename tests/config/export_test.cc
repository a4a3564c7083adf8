/*
 * Fills a store with projects, a provider, models, aliases and a credential, then checks three
 * views of it: Export builds a Document, Show describes one node, and TreeLines with TreeText
 * lists nodes as rows. They all read through a DBSource over the fixture's store and take a path
 * that says which part is wanted. The rows are made afresh for each test, so a change to them
 * shifts the counts and orders expected further down. The last test needs no store and checks
 * carrier, which wraps a node in its ancestors.
 */
#include "config/export.h"

#include <gtest/gtest.h>

#include "config/emit.h"
#include "config/show.h"

#include <nlohmann/json.hpp>
#include "db/core/db.h"
#include "testing/temp_dir.h"

namespace kiv::config {
namespace {

// Members are destroyed in reverse order of declaration, so the store goes before the directory
// that holds its file. Keep dir_ declared first.
class ExportTest : public ::testing::Test {
 protected:
  // A fatal failure during SetUp, also one inside AddProject, keeps the test body from running.
  // Parents are added before their children because the store refuses a project whose parent is
  // absent.
  void SetUp() override {
    auto db = db::DB::Open(dir_.Join("agent.db"));
    ASSERT_TRUE(db.has_value()) << db.error().message();
    db_ = std::move(*db);
    AddProject("app", [](db::Project& p) {
      p.Base = "/src/app";
      p.Purpose = "code";
    });
    // Base and purpose are left unset on purpose: Export has to leave them out, while Show has to
    // find the base on app.
    AddProject("app/web", [](db::Project& p) {
      p.Env = db::StringMap{{"Z_PORT", "1"}, {"A_HOST", "h"}};
      p.Languages = db::StringList{"go", "sql"};
      p.CostCeiling = 3;
    });
    AddProject("app/web/api", [](db::Project& p) { p.ContextBudget = 1000; });
    AddProject("zed", [](db::Project&) {});
    // The key and the credential value further down are distinctive strings, so that the exported
    // text can be searched for them.
    auto prov = db::AddProvider(*db_, ctx_, "relay", "http://127.0.0.1:9/v1", "sk-very-secret", "openai");
    ASSERT_TRUE(prov.has_value()) << prov.error().message();
    auto model = db::AddModel(*db_, ctx_, prov->ID, "vendor/model-x", "");
    ASSERT_TRUE(model.has_value()) << model.error().message();
    ASSERT_TRUE(db::AddModel(*db_, ctx_, prov->ID, "basic", "high").has_value());
    // The rates are input, cache read, cache write and output. The zero cache write and the empty
    // currency are part of the case: both fields appear in the export, the currency as $.
    ASSERT_TRUE(db::SetModelCost(*db_, ctx_, prov->ID, "vendor/model-x", 3, 0.3, 0, 15, "").has_value());
    // One alias carries an effort and the other does not, which covers both spellings of an alias
    // target.
    ASSERT_TRUE(db::AddModelAlias(*db_, ctx_, "fast", model->ID, "low").has_value());
    ASSERT_TRUE(db::AddModelAlias(*db_, ctx_, "plain", model->ID, "").has_value());
    ASSERT_TRUE(db::SetCredential(*db_, ctx_, "web", "search", {{"key", "cred-secret-value"}, {"user", "me"}}, {"user"})
                    .has_value());
  }

  // fill changes a blank row, so whatever it does not touch is stored as unset and must not turn
  // up in an export.
  template <class F>
  void AddProject(const std::string& name, F fill) {
    db::Project p;
    p.Name = name;
    fill(p);
    auto r = db::AddProject(*db_, ctx_, p);
    ASSERT_TRUE(r.has_value()) << name << ": " << r.error().message();
  }

  // A failed export is recorded as a non-fatal failure and gives an empty Document.
  Document MustExport(std::string_view path) {
    DBSource src(*db_);
    auto d = Export(ctx_, src, path);
    EXPECT_TRUE(d.has_value()) << path << ": " << (d ? "" : d.error().message());
    return d ? *d : Document{};
  }

  // The result points into d, so d has to outlive it. Null means the document does not hold the
  // kind at all.
  const KindNodes* KindOf(const Document& d, std::string_view kind) {
    for (const auto& kn : d.Tree.Kinds) {
      if (kn.Kind == kind) return &kn;
    }
    return nullptr;
  }

  kiv::testing::TempDir dir_;
  std::unique_ptr<db::DB> db_;
  Context ctx_ = Context::Background();
};

TEST_F(ExportTest, WholeInstallCarriesOwnFieldsAndNoSecrets) {
  Document d = MustExport("");
  EXPECT_EQ(d.Version, 1);
  EXPECT_TRUE(d.Placeholders.empty());
  const KindNodes* projects = KindOf(d, "projects");
  ASSERT_NE(projects, nullptr);
  // The store may hold projects of its own besides app and zed, so the count is a lower bound and
  // app is looked up by identity, not by index.
  ASSERT_GE(projects->Nodes.size(), 2u);
  const Node* app = nullptr;
  for (const auto& n : projects->Nodes) {
    if (n->Identity == "app") app = n.get();
  }
  ASSERT_NE(app, nullptr);
  EXPECT_EQ(app->FieldNames(), (std::vector<std::string>{"base", "purpose"}));
  ASSERT_EQ(app->Children.size(), 1u);
  const Node& web = *app->Children[0];
  EXPECT_EQ(web.Identity, "web");
  // Only what the row sets: no inherited base or purpose, no defaulted limits.
  EXPECT_EQ(web.FieldNames(), (std::vector<std::string>{"cost_ceiling", "env", "languages"}));
  // Z_PORT was stored first; a map's text lists its entries by key.
  EXPECT_EQ(web.Field("env")->Text(), "A_HOST=h, Z_PORT=1");
  // The ceiling was given as a whole 3 and must still come out as a real, not as an integer.
  EXPECT_EQ(web.Field("cost_ceiling")->kind, ValueFloat);
  ASSERT_EQ(web.Children.size(), 1u);
  EXPECT_EQ(web.Children[0]->Identity, "api");
  EXPECT_EQ(web.Children[0]->Field("context_budget")->i, 1000);

  const KindNodes* models = KindOf(d, "models");
  ASSERT_NE(models, nullptr);
  ASSERT_EQ(models->Nodes.size(), 2u);
  const Node& basic = *models->Nodes[0];
  EXPECT_EQ(basic.Identity, "relay/basic");
  EXPECT_EQ(basic.FieldNames(), (std::vector<std::string>{"reasoning_effort"}));
  const Node& x = *models->Nodes[1];
  // Once a cost is set, the rates come out together, cache_write included although it is 0.
  EXPECT_EQ(x.FieldNames(), (std::vector<std::string>{"cache_read", "cache_write", "currency", "input", "output"}));
  EXPECT_EQ(x.Field("currency")->str, "$");  // the store writes an empty currency as $

  const KindNodes* aliases = KindOf(d, "model-aliases");
  ASSERT_NE(aliases, nullptr);
  // The alias target is the model's full identity, with the effort added as one more segment only
  // when the alias has one.
  EXPECT_EQ(aliases->Nodes[0]->Field("model")->str, "relay/vendor/model-x/low");
  EXPECT_EQ(aliases->Nodes[1]->Field("model")->str, "relay/vendor/model-x");

  const KindNodes* creds = KindOf(d, "credentials");
  ASSERT_NE(creds, nullptr);
  EXPECT_EQ(creds->Nodes[0]->Identity, "web/search");
  // A credential is exported as the names of its fields and of its public ones; the values stay
  // behind.
  EXPECT_EQ(creds->Nodes[0]->Field("fields")->list, (std::vector<std::string>{"key", "user"}));
  EXPECT_EQ(creds->Nodes[0]->Field("public")->list, (std::vector<std::string>{"user"}));

  const KindNodes* providers = KindOf(d, "providers");
  ASSERT_NE(providers, nullptr);
  EXPECT_EQ(providers->Nodes[0]->FieldNames(), (std::vector<std::string>{"base_url", "kind"}));
  // SetUp adds no settings and no purposes, so these two kinds come from what the store holds by
  // itself.
  ASSERT_NE(KindOf(d, "settings"), nullptr);
  const KindNodes* purposes = KindOf(d, "purposes");
  ASSERT_NE(purposes, nullptr);
  EXPECT_EQ(purposes->Nodes[0]->FieldNames().size(), 5u);

  // Kinds in table order, and the written text reads back as the same tree with no secret in it.
  int last = -1;
  // Starting from -1 lets row 0 pass, and the strict comparison also rejects a kind that is listed
  // twice.
  for (const auto& kn : d.Tree.Kinds) {
    EXPECT_GT(KindByName(kn.Kind)->row, last);
    last = KindByName(kn.Kind)->row;
  }
  auto text = Emit(&d);
  ASSERT_TRUE(text.has_value()) << text.error().message();
  EXPECT_EQ(text->find("sk-very-secret"), std::string::npos);
  EXPECT_EQ(text->find("cred-secret-value"), std::string::npos);
  auto back = Parse(*text);
  ASSERT_TRUE(back.has_value()) << back.error().message() << "\n" << *text;
  EXPECT_EQ(back->Tree.Kinds.size(), d.Tree.Kinds.size());
}

TEST_F(ExportTest, PathsNarrow) {
  // A nested target keeps its place in the tree: app appears only as the way to web, with no
  // fields, while web keeps its own fields and its child api.
  Document d = MustExport("projects/app/web");
  ASSERT_EQ(d.Tree.Kinds.size(), 1u);
  ASSERT_EQ(d.Tree.Kinds[0].Nodes.size(), 1u);
  const Node& app = *d.Tree.Kinds[0].Nodes[0];
  EXPECT_EQ(app.Identity, "app");
  EXPECT_TRUE(app.Fields.empty());  // a carrier
  ASSERT_EQ(app.Children.size(), 1u);
  EXPECT_EQ(app.Children[0]->Identity, "web");
  EXPECT_FALSE(app.Children[0]->Fields.empty());
  EXPECT_EQ(app.Children[0]->Children.size(), 1u);

  d = MustExport("projects/app");
  EXPECT_EQ(d.Tree.Kinds[0].Nodes[0]->FieldNames(), (std::vector<std::string>{"base", "purpose"}));

  d = MustExport("projects/");
  EXPECT_GE(d.Tree.Kinds[0].Nodes.size(), 2u);

  // Everything after the kind is the identity, so the slashes inside a model's name do not start a
  // deeper level.
  d = MustExport("models/relay/vendor/model-x");
  ASSERT_EQ(d.Tree.Kinds.size(), 1u);
  ASSERT_EQ(d.Tree.Kinds[0].Nodes.size(), 1u);
  EXPECT_EQ(d.Tree.Kinds[0].Nodes[0]->Identity, "relay/vendor/model-x");

  // The empty path exports everything, but a lone slash between blanks gives a document without
  // kinds and without an error.
  d = MustExport(" / ");
  EXPECT_TRUE(d.Tree.Kinds.empty());

  DBSource src(*db_);
  struct Case {
    std::string path, want;
  };
  // projects/ap is the beginning of an existing name: a path has to match whole segments, not a
  // prefix of one.
  for (const Case& c : std::vector<Case>{
           {"tool-hosts/nosuch", "no tool-hosts node \"nosuch\"; `config tree tool-hosts` shows the ones that exist"},
           {"projects/app/nope", "no projects node \"app/nope\"; `config tree projects` shows the ones that exist"},
           {"projects/ap", "no projects node \"ap\"; `config tree projects` shows the ones that exist"},
           {"project/x", "unknown node kind \"project\"..."},
       }) {
    auto r = Export(ctx_, src, c.path);
    ASSERT_FALSE(r.has_value()) << c.path;
    // A want that ends in three dots is a prefix: the dots are cut off and the message only has to
    // begin with the rest.
    if (c.want.ends_with("...")) {
      EXPECT_TRUE(r.error().message().starts_with(c.want.substr(0, c.want.size() - 3))) << r.error().message();
    } else {
      EXPECT_EQ(r.error().message(), c.want);
    }
  }
}

TEST_F(ExportTest, ShowNodes) {
  // Added after app/web, yet expected before it: children are listed by name, each with its full
  // identity.
  AddProject("app/cli", [](db::Project& p) { p.Host = "h1"; });
  DBSource src(*db_);
  auto app = Show(ctx_, src, "projects/app");
  ASSERT_TRUE(app.has_value()) << app.error().message();
  EXPECT_EQ(app->Path, "projects/app");
  EXPECT_EQ(app->Identity, "app");
  EXPECT_EQ(app->Children, (std::vector<std::string>{"app/cli", "app/web"}));
  // A project is described through its resolved row in Project and not through Fields, and the
  // JSON leaves the empty list out.
  EXPECT_TRUE(app->Fields.empty());
  ASSERT_TRUE(app->Project.has_value());
  EXPECT_TRUE(app->Project->Resolved());
  auto web = Show(ctx_, src, "projects/app/web");
  ASSERT_TRUE(web.has_value());
  EXPECT_EQ(web->Project->Base, "/src/app");  // inherited
  // FieldSource names the project that the value was taken from, here the parent app.
  EXPECT_EQ(web->Project->FieldSource("base"), "app");
  auto j = app->ToJSON();
  EXPECT_EQ(j["children"][1], "app/web");
  EXPECT_FALSE(j.contains("fields"));

  // A model lists its 12 fields whether set or not. This one was added with nothing but an effort,
  // so that field alone is Set and has a Source.
  auto model = Show(ctx_, src, "models/relay/basic");
  ASSERT_TRUE(model.has_value()) << model.error().message();
  ASSERT_EQ(model->Fields.size(), 12u);
  EXPECT_EQ(model->Fields[0].Name, "capabilities");
  for (const auto& f : model->Fields) {
    if (f.Name == "reasoning_effort") {
      EXPECT_TRUE(f.Set);
      EXPECT_EQ(f.Value, "high");
      EXPECT_EQ(f.Source, "models/relay/basic");
    } else {
      EXPECT_FALSE(f.Set) << f.Name;
      EXPECT_EQ(f.Source, "") << f.Name;
    }
  }
  auto purpose = Show(ctx_, src, "purposes/code");
  ASSERT_TRUE(purpose.has_value());
  for (const auto& f : purpose->Fields) EXPECT_TRUE(f.Set) << f.Name;

  struct Case {
    std::string path, want;
  };
  for (const Case& c : std::vector<Case>{
           {"", "config show needs a path: a node kind and its identity, for example projects/kiv/code"},
           {"providers", "config show needs a node: providers is a kind, and its nodes are addressed providers/<identity>"},
           {"providers/nope", "no providers node \"nope\"; `config tree providers` shows the ones that exist"},
           {"projects/nope", "no projects node \"nope\"; `config tree projects` shows the ones that exist"},
       }) {
    auto r = Show(ctx_, src, c.path);
    ASSERT_FALSE(r.has_value()) << c.path;
    EXPECT_EQ(r.error().message(), c.want);
  }
}

TEST_F(ExportTest, TreeRowsAndText) {
  DBSource src(*db_);
  // The last argument asks for values as well; with false the rows keep their field names and
  // Values stays empty.
  auto rows = TreeLines(ctx_, src, "projects/app/web", true);
  ASSERT_TRUE(rows.has_value()) << rows.error().message();
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ((*rows)[0].Path, "projects/app/web");
  EXPECT_EQ((*rows)[0].Identity, "web");
  EXPECT_EQ((*rows)[0].Children, 1);
  EXPECT_EQ((*rows)[0].Values,
            (std::vector<std::string>{"cost_ceiling: 3", "env: A_HOST=h, Z_PORT=1", "languages: go, sql"}));
  // The indent follows the depth in the whole tree, not in this listing: app/web is the first row
  // and still starts two blanks in, its child four, and values two more than their row.
  EXPECT_EQ(TreeText(*rows),
            "  projects/app/web  (cost_ceiling, env, languages)\n"
            "    cost_ceiling: 3\n"
            "    env: A_HOST=h, Z_PORT=1\n"
            "    languages: go, sql\n"
            "    projects/app/web/api  (context_budget)\n"
            "      context_budget: 1000");
  auto back = TreeLine::FromJSON((*rows)[1].ToJSON());
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->Path, "projects/app/web/api");
  EXPECT_EQ(back->Fields, (*rows)[1].Fields);

  auto all = TreeLines(ctx_, src, "", false);
  ASSERT_TRUE(all.has_value());
  ASSERT_FALSE(all->empty());
  EXPECT_EQ(all->back().Kind, "settings");
  EXPECT_EQ(all->back().Fields, (std::vector<std::string>{"value"}));
  EXPECT_TRUE(all->back().Values.empty());
  EXPECT_EQ(TreeDepth(all->back()), 0);

  auto missing = TreeLines(ctx_, src, "tool-hosts/nosuch", false);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(),
            "no tool-hosts node \"nosuch\"; `config tree tool-hosts` shows the ones that exist");
  // A row without fields prints its path with no brackets after it, and an empty list of rows
  // gives an empty text.
  TreeLine bare;
  bare.Path = "settings/x";
  bare.Kind = "settings";
  EXPECT_EQ(TreeText({bare}), "settings/x");
  EXPECT_EQ(TreeText({}), "");
}

// For a/b/c the wrappers are a and b, and the last segment is the leaf itself: the same pointer,
// not a copy. A name of one segment needs no wrapper, so the leaf comes straight back.
TEST(Carrier, WrapsInAncestors) {
  auto leaf = std::make_shared<Node>();
  leaf->Identity = "c";
  auto n = carrier("a/b/c", leaf);
  EXPECT_EQ(n->Identity, "a");
  ASSERT_EQ(n->Children.size(), 1u);
  EXPECT_EQ(n->Children[0]->Identity, "b");
  EXPECT_EQ(n->Children[0]->Children[0].get(), leaf.get());
  EXPECT_EQ(carrier("solo", leaf).get(), leaf.get());
}

}  // namespace
}  // namespace kiv::config
