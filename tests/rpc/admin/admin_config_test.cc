// The configuration family over the wire: a real client over TLS on loopback against a server on
// a real store file.
#include <gtest/gtest.h>

#include "agent/service.h"
#include "config/document.h"
#include "db/config/providers.h"
#include "db/core/db.h"
#include "db/projects/config_sync.h"
#include "db/projects/projects.h"
#include "llm/anthropic.h"
#include "llm/mock.h"
#include "llm/openai.h"
#include "rpc/admin/dispatch_config.h"
#include "store_server_fixture.h"
#include "toolhost/workspace/clientprotocol.h"

namespace kiv::rpc {
namespace {

// Every test starts from the same store: project app with base /src/app, its child app/web with
// languages [go], and provider relay with a known key. Requests go out through Call, while db_ and
// svc_ are read directly, so a test can compare what an answer claims with what the store and the
// live client table hold. Changing a seeded value changes the expected diffs and conflicts in the
// tests below.
class ConfigFamilyTest : public StoreServerTest {
 protected:
  void Seed() override {
    db::Project app;
    app.Name = "app";
    app.Base = "/src/app";
    ASSERT_TRUE(db::AddProject(*db_, ctx_, app));
    db::Project web;
    // The slash in the name is what puts this project below app: the tree reports it as the one
    // child of projects/app, with identity web.
    web.Name = "app/web";
    web.Languages = db::StringList{"go"};
    ASSERT_TRUE(db::AddProject(*db_, ctx_, web));
    // The key is a recognisable string so that the export can be searched for it.
    ASSERT_TRUE(db::AddProvider(*db_, ctx_, "relay", "http://127.0.0.1:9/v1", "sk-wire-secret", "openai"));
  }
};

TEST_F(ConfigFamilyTest, TreeShowExport) {
  auto tree = Call("config.tree", ConfigPathParams{"projects/app", true}.ToJSON());
  ASSERT_TRUE(tree) << tree.error().message();
  const auto& nodes = (*tree)["nodes"];
  // An assertion rather than an expectation, because the lines below index both entries. The
  // parent comes first, then the node under it.
  ASSERT_EQ(nodes.size(), 2u);
  EXPECT_EQ(nodes[0]["path"], "projects/app");
  EXPECT_EQ(nodes[0]["children"], 1);
  EXPECT_EQ(nodes[0]["values"][0], "base: /src/app");
  EXPECT_EQ(nodes[1]["identity"], "web");

  auto shown = Call("config.show", ConfigPathParams{"projects/app/web", false}.ToJSON());
  ASSERT_TRUE(shown) << shown.error().message();
  EXPECT_EQ((*shown)["path"], "projects/app/web");
  EXPECT_TRUE((*shown)["project"].is_object());

  // Export accepts an empty path, which names no node.
  auto exported = Call("config.export", ConfigPathParams{"", false}.ToJSON());
  ASSERT_TRUE(exported) << exported.error().message();
  std::string text = (*exported)["text"];
  EXPECT_TRUE(text.starts_with("config: 1\n")) << text;
  EXPECT_EQ(text.find("sk-wire-secret"), std::string::npos);
  // The exported text has to be readable by the same parser that imports use, so an export that
  // merely looks right does not pass.
  auto doc = config::Parse(text);
  ASSERT_TRUE(doc) << doc.error().message() << "\n" << text;

  // Each row is a refusal: a kind given where a node is needed, an identity that does not exist, a
  // path of the wrong JSON type, and an unknown method. The wanted text is matched as a substring,
  // so the message may carry other words around it.
  for (const auto& [method, params, want] : std::vector<std::tuple<std::string, json::Value, std::string>>{
           {"config.show", ConfigPathParams{"providers", false}.ToJSON(),
            "config show needs a node: providers is a kind, and its nodes are addressed providers/<identity>"},
           {"config.export", ConfigPathParams{"tool-hosts/nosuch", false}.ToJSON(),
            "no tool-hosts node \"nosuch\"; `config tree tool-hosts` shows the ones that exist"},
           {"config.tree", json::Value{{"path", 5}}, "path"},
           {"config.nosuch", ConfigPathParams{}.ToJSON(), "method not found: config.nosuch"},
       }) {
    auto r = Call(method, params);
    ASSERT_FALSE(r) << method;
    EXPECT_NE(r.error().message().find(want), std::string::npos) << method << ": " << r.error().message();
  }
}

TEST_F(ConfigFamilyTest, ImportPlansThenAppliesAndMakesProvidersLive) {
  // One project and three providers make the four nodes counted below; the placeholder declaration
  // is not a node. Only claude states its kind, so mock and plain also show which client is chosen
  // when the kind is left out.
  const std::string doc =
      "config: 1\n"
      "placeholders:\n"
      "  where: {description: the checkout}\n"
      "projects:\n"
      "  svc:\n"
      "    base: {placeholder: where}\n"
      "providers:\n"
      "  mock:\n"
      "    base_url: http://127.0.0.1:6/v1\n"
      "  claude:\n"
      "    base_url: http://127.0.0.1:5/v1\n"
      "    kind: anthropic\n"
      "  plain:\n"
      "    base_url: http://127.0.0.1:4/v1\n";
  ConfigImportParams p;
  p.path = "fragment.yaml";
  p.text = doc;
  // The split is at the first "=", giving the name where and the value /src/svc=1.
  p.set = {"where=/src/svc=1"};
  // Without apply: the plan, nothing created, no client registered.
  auto planned = Call("config.import", p.ToJSON());
  ASSERT_TRUE(planned) << planned.error().message();
  EXPECT_EQ((*planned)["applied"], false);
  EXPECT_EQ((*planned)["nodes"].size(), 4u);
  // An answered placeholder shows its answer: the path the run would write.
  EXPECT_EQ((*planned)["nodes"][0]["fields"][0]["value"], "/src/svc=1");
  // The store and the client table are read directly, since the answer alone would not prove that
  // planning had no effect.
  EXPECT_FALSE(db::ProjectByName(*db_, ctx_, "svc"));
  EXPECT_EQ(svc_->provider("claude"), nullptr);

  // The same parameters are sent again with only this flag changed, so any difference in outcome
  // comes from apply.
  p.apply = true;
  auto applied = Call("config.import", p.ToJSON());
  ASSERT_TRUE(applied) << applied.error().message();
  // A successful call can still report that nothing was applied, as the conflict below does, so
  // the flag is checked separately from the call.
  ASSERT_EQ((*applied)["applied"], true) << applied->dump();
  EXPECT_EQ((*applied)["created"].size(), 4u);
  auto svc = db::ProjectByName(*db_, ctx_, "svc");
  ASSERT_TRUE(svc);
  EXPECT_EQ(svc->Base, "/src/svc=1");  // the value keeps every "=" after the first
  // The casts check the concrete client class. A missing provider and one of another class both
  // give null, so either fails here.
  EXPECT_NE(dynamic_cast<llm::Anthropic*>(svc_->provider("claude").get()), nullptr);
  EXPECT_NE(dynamic_cast<llm::Mock*>(svc_->provider("mock").get()), nullptr);
  EXPECT_NE(dynamic_cast<llm::OpenAI*>(svc_->provider("plain").get()), nullptr);

  // The same document again is all identical and writes nothing.
  auto again = Call("config.import", p.ToJSON());
  ASSERT_TRUE(again) << again.error().message();
  // The parameters still ask for apply, so false means there was nothing to write.
  EXPECT_EQ((*again)["applied"], false);
  for (const auto& n : (*again)["nodes"]) EXPECT_EQ(n["action"], "skip");

  // A refused plan is an answer, not an error.
  ConfigImportParams clash;
  // The seeded app already has base /src/app, so this document disagrees with the store instead of
  // adding to it.
  clash.text = "config: 1\nprojects:\n  app:\n    base: /elsewhere\n";
  clash.apply = true;
  auto refused = Call("config.import", clash.ToJSON());
  ASSERT_TRUE(refused) << refused.error().message();
  // The stored value is shown with its own quotation marks, which are part of the compared string.
  EXPECT_EQ((*refused)["conflicts"][0]["here"], "\"/src/app\"");
  EXPECT_EQ((*refused)["applied"], false);
}

TEST_F(ConfigFamilyTest, ImportParameterRefusals) {
  ConfigImportParams ok;
  ok.text = "config: 1\n";
  // The struct holds plain text and ToJSON encodes it as base64. An empty set is left out of the
  // object altogether.
  EXPECT_EQ(ok.ToJSON()["text"], "Y29uZmlnOiAxCg==");
  EXPECT_EQ(ok.ToJSON().contains("set"), false);
  // The rows are raw JSON because the struct would always encode its text correctly. The last row
  // is valid base64 around a document that is refused, so it gets past decoding and fails on its
  // content.
  for (const auto& [params, want] : std::vector<std::pair<json::Value, std::string>>{
           {json::Value{{"path", "f"}, {"text", "not base64!"}}, "text: base64"},
           {json::Value{{"path", "f"}, {"text", "Y29uZmlnOiAxCg=="}, {"set", {"novalue"}}},
            "--set \"novalue\": want name=value"},
           {json::Value{{"path", "f"}, {"text", "Y29uZmlnOiAxCg=="}, {"set", {"=x"}}},
            "--set \"=x\": the placeholder name is empty"},
           {json::Value{{"path", "f"}, {"text", toolhost::Base64Encode("config: 9\n")}}, "config"},
       }) {
    auto r = Call("config.import", params);
    ASSERT_FALSE(r) << params.dump();
    EXPECT_NE(r.error().message().find(want), std::string::npos) << r.error().message();
  }
  // A repeated name collects its values in order, an empty value is kept, and only the first "="
  // separates: "a=2=3" adds "2=3" to the list for a.
  auto split = splitSet({"a=1", "b=", "a=2=3"});
  ASSERT_TRUE(split);
  EXPECT_EQ((*split)["a"], (std::vector<std::string>{"1", "2=3"}));
  EXPECT_EQ((*split)["b"], (std::vector<std::string>{""}));
}

TEST_F(ConfigFamilyTest, CheckAndSyncOverTheWire) {
  // Against the seeded store this differs in three places: app gains instructions, kid does not
  // exist yet, and web adds sql to its languages. The base matches and so must not be reported.
  const std::string doc =
      "config: 1\n"
      "projects:\n"
      "  app:\n"
      "    base: /src/app\n"
      "    instructions: new\n"
      "    children:\n"
      "      kid:\n"
      "        test: t\n"
      "      web:\n"
      "        languages: [go, sql]\n";
  ConfigCheckParams check;
  check.path = ".kiv/config.yaml";
  check.text = doc;
  auto checked = Call("config.check", check.ToJSON());
  ASSERT_TRUE(checked) << checked.error().message();
  // Comparing the dumped text pins the order of keys and entries as well as the values. A new
  // project is a single entry without a field, however many fields the document gives it.
  EXPECT_EQ(checked->dump(),
            R"({"roots":["app"],"diffs":[{"node":"app","field":"instructions","class":"file-only","here":"unset",)"
            R"("file":"new","update":true},{"node":"app/kid","class":"file-only","file":"new project"},)"
            R"({"node":"app/web","field":"languages","class":"drift","here":"[go]","file":"[go, sql]","update":true}]})");

  ConfigSyncParams sync;
  sync.path = check.path;
  sync.text = doc;
  auto planned = Call("config.sync", sync.ToJSON());
  ASSERT_TRUE(planned) << planned.error().message();
  EXPECT_EQ((*planned)["applied"], false);
  // Changed fields are named <node>.<field>, the same form that keep_local takes, while projects
  // to create are listed apart under their full path.
  EXPECT_EQ((*planned)["updated"], json::Value({"app.instructions", "app/web.languages"}));
  EXPECT_EQ((*planned)["creates"][0]["path"], "projects/app/kid");
  EXPECT_FALSE(db::ProjectByName(*db_, ctx_, "app/kid"));

  sync.apply = true;
  sync.notice = true;
  // Pinning this field moves it from updated to kept_local, and the stored languages stay [go]
  // although the document says [go, sql].
  sync.keep_local = {"app/web.languages"};
  auto applied = Call("config.sync", sync.ToJSON());
  ASSERT_TRUE(applied) << applied.error().message();
  EXPECT_EQ((*applied)["applied"], true);
  EXPECT_EQ((*applied)["kept_local"], json::Value({"app/web.languages"}));
  EXPECT_EQ((*applied)["notice"], "on");
  EXPECT_EQ((*applied)["created"], json::Value({"projects/app/kid"}));
  EXPECT_EQ((*applied)["updated"], json::Value({"app.instructions"}));
  auto rec = db::ConfigSyncState(*db_, ctx_, "app");
  // Two levels are checked: that the read succeeded, and that it found a record for this root.
  ASSERT_TRUE(rec && *rec);
  EXPECT_TRUE((*rec)->NoticeOnly);
  EXPECT_EQ((*rec)->KeepLocal, std::vector<std::string>{"app/web.languages"});
  // The pinned difference is not recorded as drift, although store and document still disagree on
  // it.
  EXPECT_TRUE((*rec)->Drift.empty());
  EXPECT_EQ((*rec)->Blob.size(), 40u);
  auto web = db::ProjectByName(*db_, ctx_, "app/web");
  ASSERT_TRUE(web);
  EXPECT_EQ(web->Languages, db::StringList{"go"});

  // The check now honours the pin and is clean.
  checked = Call("config.check", check.ToJSON());
  ASSERT_TRUE(checked) << checked.error().message();
  // The pinned field is still listed, but under a class of its own instead of drift; the other two
  // differences are gone.
  EXPECT_EQ((*checked)["diffs"].size(), 1u);
  EXPECT_EQ((*checked)["diffs"][0]["class"], "pinned local");

  // No notice key leaves the flag; false clears it.
  ConfigSyncParams again;
  again.text = doc;
  ASSERT_TRUE(Call("config.sync", again.ToJSON()));
  EXPECT_TRUE((*db::ConfigSyncState(*db_, ctx_, "app"))->NoticeOnly);
  again.notice = false;
  auto cleared = Call("config.sync", again.ToJSON());
  ASSERT_TRUE(cleared) << cleared.error().message();
  EXPECT_EQ((*cleared)["notice"], "off");
  EXPECT_FALSE((*db::ConfigSyncState(*db_, ctx_, "app"))->NoticeOnly);
}

TEST_F(ConfigFamilyTest, CheckAndSyncParameters) {
  ConfigSyncParams p;
  p.text = "config: 1\n";
  // Unset options do not appear in the object, while path is written even when empty.
  EXPECT_EQ(p.ToJSON().dump(), R"({"path":"","text":"Y29uZmlnOiAxCg=="})");
  // Absent, true and false are three different requests: absent keeps the stored flag and false
  // clears it. If the round trip turned absent into false, an ordinary sync would switch the
  // notice off.
  for (std::optional<bool> notice : {std::optional<bool>{}, std::optional<bool>{true}, std::optional<bool>{false}}) {
    p.notice = notice;
    auto back = ConfigSyncParams::FromJSON(p.ToJSON());
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(back->notice, notice);
    EXPECT_EQ(back->text, p.text);
  }
  // The document itself is valid, so the rows using it are refused for their other parameter.
  const std::string doc = toolhost::Base64Encode("config: 1\nprojects:\n  app:\n    instructions: x\n");
  // Both methods share the text and set rules. "x=1" is well formed but names an undeclared
  // placeholder, "app" names a node without a field, and notice must be a boolean, not the word
  // "yes".
  for (const auto& [method, params, want] : std::vector<std::tuple<std::string, json::Value, std::string>>{
           {"config.check", json::Value{{"path", "f"}, {"text", "not base64!"}}, "text: base64"},
           {"config.sync", json::Value{{"path", "f"}, {"text", "not base64!"}}, "text: base64"},
           {"config.check", json::Value{{"text", doc}, {"set", {"novalue"}}}, "--set \"novalue\": want name=value"},
           {"config.sync", json::Value{{"text", doc}, {"set", {"x=1"}}},
            "--set x=… names a placeholder the document does not declare"},
           {"config.sync", json::Value{{"text", doc}, {"keep_local", {"app"}}},
            "--keep-local \"app\": want <node>.<field>, for example kiv/review.context_budget"},
           {"config.sync", json::Value{{"text", doc}, {"notice", "yes"}}, "notice"},
       }) {
    auto r = Call(method, params);
    ASSERT_FALSE(r) << method << " " << params.dump();
    EXPECT_NE(r.error().message().find(want), std::string::npos) << r.error().message();
  }
}

}  // namespace
}  // namespace kiv::rpc
