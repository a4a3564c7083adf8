// The configuration family over the wire: a real client over TLS on loopback against a server on
// a real store file.
#include <gtest/gtest.h>

#include "agent/service.h"
#include "config/document.h"
#include "db/config/providers.h"
#include "db/core/db.h"
#include "db/projects/projects.h"
#include "rpc/dispatch_config.h"
#include "store_server_fixture.h"

namespace kiv::rpc {
namespace {

// Seeds a store with a parent project, its child and a provider holding a key, then drives the
// config methods through a client. Seed writes straight to db_, while the test reads only through
// Call, so what it checks is what crosses the wire. The tree, show and export answers are compared
// with those seeded rows, and a table of bad requests then checks the refusals.
class ConfigFamilyTest : public StoreServerTest {
 protected:
  void Seed() override {
    db::Project app;
    app.Name = "app";
    app.Base = "/src/app";
    ASSERT_TRUE(db::AddProject(*db_, ctx_, app));
    db::Project web;
    web.Name = "app/web";
    web.Languages = db::StringList{"go"};
    ASSERT_TRUE(db::AddProject(*db_, ctx_, web));
    // The key is a distinctive literal, so the export check can search the whole text for it.
    ASSERT_TRUE(db::AddProvider(*db_, ctx_, "relay", "http://127.0.0.1:9/v1", "sk-wire-secret", "openai"));
  }
};

TEST_F(ConfigFamilyTest, TreeShowExport) {
  auto tree = Call("config.tree", ConfigPathParams{"projects/app", true}.ToJSON());
  ASSERT_TRUE(tree) << tree.error().message();
  const auto& nodes = (*tree)["nodes"];
  // Fatal on a wrong size, because both entries are indexed next: the node asked for comes first,
  // then its child.
  ASSERT_EQ(nodes.size(), 2u);
  EXPECT_EQ(nodes[0]["path"], "projects/app");
  EXPECT_EQ(nodes[0]["children"], 1);
  EXPECT_EQ(nodes[0]["values"][0], "base: /src/app");
  EXPECT_EQ(nodes[1]["identity"], "web");

  auto shown = Call("config.show", ConfigPathParams{"projects/app/web", false}.ToJSON());
  ASSERT_TRUE(shown) << shown.error().message();
  EXPECT_EQ((*shown)["path"], "projects/app/web");
  EXPECT_TRUE((*shown)["project"].is_object());

  auto exported = Call("config.export", ConfigPathParams{"", false}.ToJSON());
  ASSERT_TRUE(exported) << exported.error().message();
  std::string text = (*exported)["text"];
  EXPECT_TRUE(text.starts_with("config: 1\n")) << text;
  EXPECT_EQ(text.find("sk-wire-secret"), std::string::npos);
  // The exported text has to be readable by the program's own parser, not merely look right.
  auto doc = config::Parse(text);
  ASSERT_TRUE(doc) << doc.error().message() << "\n" << text;

  // Each row holds a method, its params and a fragment of the expected message. In turn: a kind
  // without an identity, an unknown identity, a path of the wrong type, and a method that is not
  // served.
  for (const auto& [method, params, want] : std::vector<std::tuple<std::string, json::Value, std::string>>{
           {"config.show", ConfigPathParams{"providers", false}.ToJSON(),
            "config show needs a node: providers is a kind, and its nodes are addressed providers/<identity>"},
           {"config.export", ConfigPathParams{"tool-hosts/nosuch", false}.ToJSON(), "no tool-hosts node \"nosuch\""},
           {"config.tree", json::Value{{"path", 5}}, "path"},
           {"config.import", ConfigPathParams{}.ToJSON(), "method not found: config.import"},
       }) {
    auto r = Call(method, params);
    ASSERT_FALSE(r) << method;
    EXPECT_NE(r.error().message().find(want), std::string::npos) << method << ": " << r.error().message();
  }
}

}  // namespace
}  // namespace kiv::rpc
