// The server tools against a real store: web search and fetch over a loopback stand-in of the
// provider, the manual, project-config, look_at through a local runner and the mock's vision
// alias, and configure-project over real git checkouts.
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agent/local_runner.h"
#include "agent/server_tools.h"
#include "agent/tools.h"
#include "agent_fixture.h"
#include "base/embed.h"
#include "base/process.h"
#include "db/config/credentials.h"
#include "db/projects/project_edits.h"
#include "docs/manual.h"
#include "testing/http_stub.h"

namespace kiv::agent {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using kiv::testing::HttpStub;
using kiv::testing::StubResponse;
using testing::AgentTest;

// Finds each tool by name in the service and calls its Server handler with raw JSON text, so
// argument decoding, checks and error wording are tested without a model turn. The service,
// database, context and default session come from AgentTest.
class ServerToolTest : public AgentTest {
 protected:
  // A negative session stands for the fixture's own session; any other id is passed through as
  // given, even one that no session has. A null runner stands for a turn that has no access to a
  // tool host.
  Result<std::string> Call(const std::string& tool, const std::string& args, ToolRunner* runner = nullptr,
                           int64_t session = -1) {
    const Tool* t = svc_->tool(tool);
    EXPECT_NE(t, nullptr) << tool;
    // EXPECT_NE records the failure but does not leave the function, and ASSERT_* cannot be used
    // in a function that returns a value, so this return is what prevents the null dereference
    // below.
    if (t == nullptr) return Fail(Error("no tool"));
    return t->Server(ctx_, session < 0 ? session_ : session, runner, args);
  }

  // For calls that must be refused. If the tool answers after all, the failure is recorded with
  // the answer and an empty string comes back, so the caller's comparison with a message fails too
  // instead of reading an error that is not there.
  std::string CallError(const std::string& tool, const std::string& args, ToolRunner* runner = nullptr) {
    auto r = Call(tool, args, runner);
    EXPECT_FALSE(r) << tool << " " << args << " answered " << (r ? *r : "");
    return r ? "" : r.error().message();
  }

  // The fields are free-form, so a test can store a credential that lacks api_key or has it empty.
  // A failed assertion leaves only this helper, not the test that called it.
  void StoreWebKey(const std::string& name, std::map<std::string, std::string> fields) {
    auto c = db::SetCredential(*db_, ctx_, "web", name, fields, {});
    ASSERT_TRUE(c) << c.error().message();
  }

  // Values go in as text for each kind of field: lists are separated by commas, env pairs by
  // spaces, and numbers are written as digits.
  void Set(const std::string& project, const std::string& field, const std::string& value) {
    auto r = db::UpdateProjectField(*db_, ctx_, project, field, value);
    ASSERT_TRUE(r) << r.error().message();
  }

  // Sets nothing but the name. A name such as "app/sub" places the project under "app", and fields
  // it does not set itself are then resolved from there.
  db::Project AddProject(const std::string& name) {
    db::Project p;
    p.Name = name;
    auto r = db::AddProject(*db_, ctx_, p);
    EXPECT_TRUE(r) << r.error().message();
    return r ? *r : db::Project{};
  }
};

// ---- web search and fetch ----

class WebToolTest : public ServerToolTest {
 protected:
  void SetUp() override {
    ServerToolTest::SetUp();
    // The base SetUp must run first because svc_ is used here. The "/v2" stays part of the base
    // address, which is why a search shows up at the stub as "/v2/search".
    svc_->webFirecrawlBaseURL = stub_.url() + "/v2";
  }
  // Constructed with the fixture, so its address is known when SetUp runs. Each test gets a new
  // one, so recorded requests are counted from 0.
  HttpStub stub_;
};

// The whole expected error, shared by two cases that must read the same: no key stored, and a key
// stored under a name that is not a registered provider.
const char* const kSearchHint =
    "websearch is not configured: no web provider key is stored for it — add one with `key add web firecrawl -`";

// Offering a tool and running it are checked separately: the tool is missing from the session's
// set, and a direct call is still refused with a hint on how to add a key.
TEST_F(WebToolTest, NotOfferedAndNotConfiguredWithoutAKey) {
  auto set = toolsForSession(*svc_, ctx_, session_, {});
  EXPECT_FALSE(set.has("websearch"));
  // A dropped tool leaves its reason in the set under its name, so its absence can be explained.
  EXPECT_EQ(set.reasons["webfetch"], "dropped by structural filter: web tools not configured");
  EXPECT_EQ(CallError("websearch", R"({"query":"x"})"), kSearchHint);
  EXPECT_EQ(CallError("webfetch", R"({"url":"https://x.example/"})"),
            "webfetch is not configured: no web provider key is stored for it — add one with `key add web firecrawl "
            "-`");

  // A key under a name no provider has offers nothing.
  StoreWebKey("other", {{"api_key", "k"}});
  EXPECT_EQ(webOffered(*svc_, ctx_), std::make_pair(false, false));
  EXPECT_EQ(CallError("websearch", R"({"query":"x"})"), kSearchHint);

  StoreWebKey("firecrawl", {{"api_key", "k"}});
  EXPECT_EQ(webOffered(*svc_, ctx_), std::make_pair(true, true));
  // The set has to be built again after the key is stored; the one from the start of the test
  // still describes the time without a key.
  set = toolsForSession(*svc_, ctx_, session_, {});
  EXPECT_TRUE(set.has("websearch"));
  EXPECT_TRUE(set.has("webfetch"));
  // Neither working out the offer nor refusing a call contacts the provider.
  EXPECT_TRUE(stub_.Requests().empty());
}

// Pins which error wins when several apply. No key is stored for the first group, yet the messages
// are about the arguments and not about the missing configuration.
TEST_F(WebToolTest, OrderOfChecks) {
  // The query and the URL are judged before any provider or key.
  EXPECT_EQ(CallError("websearch", R"({"query":" \t "})"), "websearch: query is required");
  EXPECT_EQ(CallError("webfetch", R"({"url":"ftp://x.example/"})"),
            "webfetch: url must be an absolute http(s) URL, got \"ftp://x.example/\"");
  // There is no scheme, so the URL is refused. The message quotes the argument as it was given,
  // spaces included, although an accepted URL is trimmed before use.
  EXPECT_EQ(CallError("webfetch", R"({"url":" example.com "})"),
            "webfetch: url must be an absolute http(s) URL, got \" example.com \"");
  // The scheme is right but the host between the slashes is empty, which is not enough for an
  // absolute URL.
  EXPECT_EQ(CallError("webfetch", R"({"url":"http:///x"})"),
            "webfetch: url must be an absolute http(s) URL, got \"http:///x\"");
  // Argument decoding comes first of all.
  EXPECT_THAT(CallError("websearch", R"({"query":7})"), HasSubstr("query"));

  // The provider name is known, so this gets past the "not configured" answer and fails at the
  // missing field instead; the advice changes from adding a key to replacing it.
  StoreWebKey("firecrawl", {{"token", "k"}});
  EXPECT_EQ(CallError("websearch", R"({"query":"x"})"),
            "web provider \"firecrawl\": its credential has no api_key field — replace it with `key add web firecrawl "
            "-` (pipe the new key in)");
  // An empty api_key counts as an absent one.
  StoreWebKey("firecrawl", {{"api_key", ""}});
  EXPECT_THAT(CallError("webfetch", R"({"url":"https://x.example/"})"), HasSubstr("has no api_key field"));
  EXPECT_TRUE(stub_.Requests().empty());

  // Looking up a credential by a name with no stored key is reported as a key that was removed,
  // which differs from the message for web tools that have no key at all.
  auto removed = webCredential(*svc_, ctx_, "gone");
  ASSERT_FALSE(removed);
  EXPECT_EQ(removed.error().message(),
            "web provider \"gone\" is not configured: its key was removed; add it again with `key add web gone -`");
}

TEST_F(WebToolTest, SearchLimitsAndTheRenderedAnswer) {
  StoreWebKey("firecrawl", {{"api_key", "fc-secret"}});
  const std::string reply = R"({"success":true,"data":{"web":[{"title":"Kiv","url":"https://kiv.example/","description":"an   agent"}]}})";
  // One call: the arguments given and the limit that must arrive in the provider's request body.
  struct Row {
    std::string args;
    int limit;
  };
  // A missing, zero or negative limit becomes 5, and a limit above 10 is cut to 10, so 11 is sent
  // as 10. Values in between, such as 7, pass unchanged.
  const std::vector<Row> rows = {{R"({"query":"  kiv agent "})", 5},
                                 {R"({"query":"q","limit":0})", 5},
                                 {R"({"query":"q","limit":-3})", 5},
                                 {R"({"query":"q","limit":11})", 10},
                                 {R"({"query":"q","limit":7})", 7}};
  for (size_t i = 0; i < rows.size(); ++i) {
    // One reply is queued for each call, so the request at index i belongs to row i.
    stub_.Enqueue(StubResponse::Json(reply));
    auto r = Call("websearch", rows[i].args);
    ASSERT_TRUE(r) << r.error().message();
    auto req = stub_.Requests().at(i);
    EXPECT_EQ(req.path, "/v2/search");
    EXPECT_EQ(req.Header("Authorization"), "Bearer fc-secret");
    EXPECT_EQ(nlohmann::json::parse(req.body)["limit"], rows[i].limit) << rows[i].args;
    // The query is trimmed only to judge whether it is empty: it is sent and echoed with its outer
    // spaces. Runs of spaces in a result's description are collapsed, so "an   agent" is shown as
    // "an agent".
    if (i == 0) {
      EXPECT_EQ(nlohmann::json::parse(req.body)["query"], "  kiv agent ");
      EXPECT_EQ(*r, "websearch results for \"  kiv agent \":\n1. Kiv\n   https://kiv.example/\n   an agent");
    }
  }
}

TEST_F(WebToolTest, FetchTrimsTheURLAndFailuresReachTheModel) {
  StoreWebKey("firecrawl", {{"api_key", "k"}});
  stub_.Enqueue(StubResponse::Json(R"({"data":{"markdown":"Hello.","metadata":{"title":"Home"}}})"));
  auto r = Call("webfetch", R"({"url":"  HTTPS://site.example/a b  "})");
  ASSERT_TRUE(r) << r.error().message();
  // The URL is normalised before use: outer spaces go, the scheme becomes lower case and the inner
  // space becomes %20. The answer's source line and the request body must both carry this form.
  // The page title becomes the heading.
  EXPECT_EQ(*r, "# Home\n\nsource: https://site.example/a%20b\n\nHello.");
  EXPECT_EQ(nlohmann::json::parse(stub_.Requests().at(0).body)["url"], "https://site.example/a%20b");

  // A 401 is turned into advice about the key; the provider's own error body does not appear in
  // the message.
  stub_.Enqueue(StubResponse::Status(401, R"({"error":"Unauthorized"})"));
  EXPECT_EQ(CallError("webfetch", R"({"url":"https://site.example/"})"),
            "webfetch: web provider \"firecrawl\" rejected the request (HTTP 401): the configured key is wrong or "
            "revoked — replace it with `key add web firecrawl -` (pipe the new key in)");
}

TEST_F(WebToolTest, SeveralProvidersServeTheOldestAndSaySo) {
  // A copy of the working definition under a second id, with fetch turned off, gives a provider
  // that can search but cannot fetch.
  webProviderDef extra = svc_->webReg.at("firecrawl");
  extra.id = "zeta";
  extra.fetch = false;
  svc_->webReg.emplace("zeta", extra);
  // The order of these two calls matters: the credential stored first is the oldest and must be
  // the one used. The different key values let the Authorization header show which was picked.
  StoreWebKey("firecrawl", {{"api_key", "first"}});
  StoreWebKey("zeta", {{"api_key", "second"}});
  // The hint names just the providers that can serve the tool in question, so zeta appears for
  // websearch and not for webfetch.
  EXPECT_EQ(webAddHint(*svc_, "websearch"), "key add web firecrawl - or key add web zeta -");
  EXPECT_EQ(webAddHint(*svc_, "webfetch"), "key add web firecrawl -");
  stub_.Enqueue(StubResponse::Json(R"({"data":{"web":[]}})"));
  auto r = Call("websearch", R"({"query":"none"})");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, "websearch: no results for \"none\"");
  EXPECT_EQ(stub_.Requests().at(0).Header("Authorization"), "Bearer first");
  // The choice between several providers is written to the log, not to the tool's answer, so it is
  // looked for in the sink.
  EXPECT_THAT(sink_->Text(), HasSubstr("web tools: several providers serve this capability; serving the oldest "
                                       "credential"));
  EXPECT_THAT(sink_->Text(), HasSubstr("provider=firecrawl"));
}

// ---- manual ----

// A small manual of three chapters in the embedded layout.
std::vector<EmbeddedFile> SmallManual() {
  // The strings are static so that their bytes outlive this function, whatever the returned
  // entries refer to. The numbered lines supply the number, name and summary that the "no match"
  // listing prints later.
  static const std::string index =
      "# Manual\n\nIntro.\n\n## Chapters\n\n"
      "1. `kiv-agent manual server` — the server\n"
      "2. `kiv-agent manual projects` — projects and their fields\n"
      "3. `kiv-agent manual tools` — the tools\n\nEnd.\n";
  static const std::string server =
      "# The server\n\n## Opening ports\n\nRun it.\n\n### Ports\n\nuse 8443 here\n";
  // Holds two planted cases: a line in a code fence that looks like a heading, and a level 3 "Base
  // field" that competes with the level 2 "Base tools" of a later chapter.
  static const std::string projects =
      "# Projects\n\n## Fields\n\nSee below.\n\n```\n# not a heading\n```\n\n### Base field\n\nThe base.\n";
  static const std::string tools = "# Tools\n\n## Base tools\n\nread_file and friends.\n";
  return {{"user/manual.md", index}, {"user/server.md", server}, {"user/projects.md", projects},
          {"user/tools.md", tools}};
}

// Runs the lookup over the small manual with both sources passed in as functions, so no service or
// session is needed. The checks go through the lookup rules: exact names and numbers, then
// headings, then body text, then the chapter listing.
TEST(ManualToolTest, ArgumentsAndAnswers) {
  const auto files = SmallManual();
  auto chapters = [&files] { return docs::ChaptersFrom(files); };
  auto tool_set = [] { return Result<std::string>("the generated chapter"); };
  auto call = [&](const std::string& args) {
    auto r = manualToolOver(chapters, tool_set, args);
    EXPECT_TRUE(r) << args << ": " << r.error().message();
    return r ? *r : std::string();
  };
  const std::string index = files[0].data.data();
  // No arguments, an empty object, and an empty, blank or null arg all mean the index.
  for (const char* args : {"", "{}", R"({"arg":""})", R"({"arg":"   "})", R"({"arg":null})"}) {
    EXPECT_EQ(call(args), index) << args;
  }
  const std::string tools(files[3].data);
  // A chapter number may carry a section sign or leading zeros, and a name matches whatever its
  // letter case.
  for (const char* args : {R"({"arg":"3"})", R"({"arg":"§3"})", R"({"arg":"003"})", R"({"arg":"Tools"})"}) {
    EXPECT_EQ(call(args), tools) << args;
  }
  EXPECT_EQ(call(R"({"arg":"manual"})"), index);
  EXPECT_EQ(call(R"({"arg":"tool-set"})"), "the generated chapter");
  // The full text is the index and the chapters in order, with one extra newline between
  // neighbours.
  const std::string all = call(R"({"arg":"all"})");
  EXPECT_EQ(all, index + "\n" + std::string(files[1].data) + "\n" + std::string(files[2].data) + "\n" + tools);
  // A heading that starts with the words wins over a shallower one that only holds them.
  EXPECT_EQ(call(R"({"arg":"PORTS"})"), "### Ports\n\nuse 8443 here\n\n");
  // Two that start with them: the shallower, whatever the chapter order.
  EXPECT_EQ(call(R"({"arg":"base"})"), "## Base tools\n\nread_file and friends.\n\n");
  // No heading holds it: the smallest section whose text does.
  EXPECT_EQ(call(R"({"arg":"friends"})"), "## Base tools\n\nread_file and friends.\n\n");
  // A number is a chapter number or nothing: its digits are never searched.
  EXPECT_THAT(call(R"({"arg":"8443"})"), StartsWith("the manual has no chapter"));
  const std::string listing =
      "   1  server             the server\n"
      "   2  projects           projects and their fields\n"
      "   3  tools              the tools\n";
  EXPECT_EQ(call(R"({"arg":"17"})"),
            "the manual has no chapter, heading or body text matching \"17\"; chapters:\n" + listing);
  // A sign does not make a chapter number, so this ends in the listing as well.
  EXPECT_EQ(call(R"({"arg":"-1"})"),
            "the manual has no chapter, heading or body text matching \"-1\"; chapters:\n" + listing);
  // " all" is words, and "not a heading" sits in a fence.
  EXPECT_EQ(call(R"({"arg":" all"})"),
            "the manual has no chapter, heading or body text matching \" all\"; chapters:\n" + listing);
  // The fenced line is not taken as a heading, so it is found as body text. The smallest section
  // holding it is "## Fields", which runs on through its own subsection "### Base field".
  EXPECT_EQ(call(R"({"arg":"not a heading"})"),
            "## Fields\n\nSee below.\n\n```\n# not a heading\n```\n\n### Base field\n\nThe base.\n\n");

  // A JSON number is a decoding error, even though the string "3" is a valid chapter number.
  auto bad = manualToolOver(chapters, tool_set, R"({"arg":3})");
  ASSERT_FALSE(bad);
  // A failure to load the chapters is passed on as an error, not answered with an empty manual.
  auto broken = manualToolOver([] { return docs::ChaptersFrom({}); }, tool_set, "{}");
  ASSERT_FALSE(broken);
}

TEST_F(ServerToolTest, ManualToolReadsTheEmbeddedManualAndTheSessionsToolSet) {
  auto chapters = docs::Chapters();
  ASSERT_TRUE(chapters) << chapters.error().message();
  auto index = Call("manual", "");
  ASSERT_TRUE(index) << index.error().message();
  EXPECT_EQ(*index, chapters->front().Text);
  // The tool's "all" and docs::Manual() must give the same text.
  EXPECT_EQ(*Call("manual", R"({"arg":"all"})"), docs::Manual());
  const auto& last = chapters->back();
  EXPECT_EQ(*Call("manual", R"({"arg":")" + last.Name + R"("})"), last.Text);
  auto set = Call("manual", R"({"arg":"tool-set"})");
  ASSERT_TRUE(set) << set.error().message();
  // The chapter is generated for a session, so both sides must use the same one for the texts to
  // agree.
  auto want = toolSetChapter(*svc_, ctx_, session_);
  ASSERT_TRUE(want) << want.error().message();
  EXPECT_EQ(*set, *want);
}

// ---- project-config ----

TEST_F(ServerToolTest, ProjectConfigDefaultsAndMissingValues) {
  // With no project named, the one bound to the session is described, here "app". Unset values are
  // still printed, and limits that were not set are marked as defaults.
  auto r = Call("project-config", "{}");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r,
            "project \"app\":\n"
            "  purpose: (none)\n"
            "  test: -\n"
            "  lint: -\n"
            "  build: -\n"
            "  setup: -\n"
            "  git remotes: (none)\n"
            "  languages: -\n"
            "  env: (none)\n"
            "  default branch: (unset: what origin/HEAD names)\n"
            "  skills dir: -\n"
            "  context files: -\n"
            "  context budget: 500000 (default)\n"
            "  max turn iterations: 1000 (default)\n"
            "  cost ceiling: unlimited");

  // No session has this id, so there is no bound project to fall back on, and the error explains
  // how to name one.
  auto none = Call("project-config", "{}", nullptr, 987654);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(),
            "no project bound to this session; pass {\"project\":\"<name>\"} — and start future sessions bound to "
            "a project with /new <name> <project> (a binding is fixed at session create)");
  auto missing = Call("project-config", R"({"project":"nope"})");
  ASSERT_FALSE(missing);
  // The tool keeps the kind of the database error, so callers can test for it and need not match
  // its text.
  EXPECT_TRUE(Is(missing.error(), db::ErrNotFound)) << missing.error().message();
}

TEST_F(ServerToolTest, ProjectConfigResolvedValuesVerboseOrNot) {
  Set("app", "purpose", "freehand");
  Set("app", "test", "make test");
  Set("app", "git_remotes", "https://a.example/x.git,git@b.example:x.git");
  Set("app", "languages", "Go,Make");
  // The keys are given out of order on purpose: the output must list them sorted.
  Set("app", "env", "ZED=1 ALPHA=two");
  Set("app", "context_budget", "1234");
  Set("app", "cost_ceiling", "12.5");
  AddProject("app/sub");
  // Env is merged key by key along the project path, so MID joins the ALPHA and ZED of "app". The
  // other fields are taken whole: lint comes from "app/sub", while test, purpose and the limits
  // come from "app".
  Set("app/sub", "env", "MID=3");
  Set("app/sub", "lint", "make lint");

  auto r = Call("project-config", R"({"project":"app/sub"})");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r,
            "project \"app/sub\":\n"
            "  purpose: freehand\n"
            "  test: make test\n"
            "  lint: make lint\n"
            "  build: -\n"
            "  setup: -\n"
            "  git remote: https://a.example/x.git\n"
            "  git remote: git@b.example:x.git\n"
            "  languages: Go, Make\n"
            "  env: ALPHA=two\n"
            "  env: MID=3\n"
            "  env: ZED=1\n"
            "  default branch: (unset: what origin/HEAD names)\n"
            "  skills dir: -\n"
            "  context files: -\n"
            "  context budget: 1234\n"
            "  max turn iterations: 1000 (default)\n"
            "  cost ceiling: 12.5");

  auto v = Call("project-config", R"({"project":"app/sub","verbose":true})");
  ASSERT_TRUE(v) << v.error().message();
  std::vector<std::string> lines;
  // Splits on newlines. The last line has none, so j becomes the size, i moves one past it and the
  // loop ends. A trailing newline would add an empty line and break the count below.
  for (size_t i = 0, j; i <= v->size(); i = j + 1) {
    j = v->find('\n', i);
    if (j == std::string::npos) j = v->size();
    lines.push_back(v->substr(i, j - i));
  }
  // One heading line and 17 value lines, because the two remotes and the three env pairs each take
  // a line of their own.
  ASSERT_EQ(lines.size(), 18u);
  for (size_t i = 1; i < lines.size(); ++i) EXPECT_THAT(lines[i], HasSubstr("  # ")) << lines[i];
  EXPECT_EQ(lines[1],
            "  purpose: freehand  # the purpose sessions here are created with; write level any (purpose show "
            "freehand)");
  // The note for an env pair names the project that set it, so inherited and own pairs can be told
  // apart.
  EXPECT_EQ(lines[9], "  env: ALPHA=two  # added to every process this project's sessions run; set by app");
  EXPECT_EQ(lines[10], "  env: MID=3  # added to every process this project's sessions run; set by app/sub");
}

// ---- look_at ----

std::string PNG(size_t size) {
  // The length is given explicitly and zeros fill up to the wanted size. This is not a picture
  // that can be decoded, but the type is judged from the leading signature bytes, so it passes as
  // a PNG.
  std::string bytes("\x89PNG\r\n\x1a\n", 8);
  bytes.resize(size, '\0');
  return bytes;
}

class LookAtTest : public ServerToolTest {
 protected:
  void SetUp() override {
    ServerToolTest::SetUp();
    // The directory must exist before files are written to it; it is the root against which the
    // tool's relative paths are resolved.
    std::filesystem::create_directories(tmp_.Join("ws"));
    runner_ = std::make_unique<LocalRunner>(*svc_, session_, tmp_.Join("ws"));
  }
  void File(const std::string& name, const std::string& bytes) {
    std::ofstream(tmp_.Join("ws/" + name), std::ios::binary) << bytes;
  }
  // Kept out of SetUp because one test needs the alias to be unbound.
  void BindVision() {
    auto a = db::AddModelAlias(*db_, ctx_, "vision", model_.ID, "");
    ASSERT_TRUE(a) << a.error().message();
  }
  std::unique_ptr<LocalRunner> runner_;
};

TEST_F(LookAtTest, RefusalsComeBeforeAnyModelCall) {
  // With the alias bound, none of the refusals below can come from a missing model.
  BindVision();
  File("notes.txt", "plain words\n");
  File("doc.pdf", "%PDF-1.7\n...");
  File("big.png", PNG(lookAtMaxBytes + 1));
  struct Row {
    std::string args;
    bool with_runner;
    std::string want;  // the whole error, or a prefix ending in "…"
  };
  // The first rows name a.png, which is never created: the path, the question and the runner are
  // checked before any file is read. The later rows fail on the type, the size and a missing file.
  const std::vector<Row> rows = {
      {R"({"path":"","question":"q"})", true, "look_at: path is empty — name the image file to look at"},
      {R"({"path":"a.png","question":""})", true,
       "look_at: question is empty — say what the vision model should answer about a.png"},
      {R"({"path":"a.png","question":"q"})", false,
       "look_at: this runner cannot read the tool host's filesystem — no file.read capability on this turn's "
       "runner"},
      {R"({"path":"notes.txt","question":"q"})", true,
       "look_at: notes.txt is text/plain; charset=utf-8, not an image format the vision providers accept (jpeg, "
       "png, gif, webp)"},
      {R"({"path":"doc.pdf","question":"q"})", true,
       "look_at: doc.pdf is application/pdf, not an image format the vision providers accept (jpeg, png, gif, "
       "webp)"},
      {R"({"path":"big.png","question":"q"})", true, "look_at: …"},
      {R"({"path":"absent.png","question":"q"})", true, "look_at: …"},
  };
  for (const auto& row : rows) {
    std::string err = CallError("look_at", row.args, row.with_runner ? runner_.get() : nullptr);
    // The ellipsis takes more than one byte in UTF-8, so its byte length is removed before the
    // rest is used as a prefix.
    if (row.want.ends_with("…")) {
      EXPECT_THAT(err, StartsWith(row.want.substr(0, row.want.size() - std::string("…").size()))) << row.args;
    } else {
      EXPECT_EQ(err, row.want) << row.args;
    }
  }
  // 5242880 is 5 × 1024 × 1024 bytes.
  EXPECT_THAT(CallError("look_at", R"({"path":"big.png","question":"q"})", runner_.get()), HasSubstr("5242880"));
  // An empty log for the session shows that no request was made to a model.
  EXPECT_TRUE(Log(session_).empty());
}

TEST_F(LookAtTest, ImageGoesToTheVisionAliasAsADataURI) {
  BindVision();
  // A file of exactly the limit is read and sent.
  File("big.png", PNG(lookAtMaxBytes));
  auto big = Call("look_at", R"({"path":"big.png","question":"is it big?"})", runner_.get());
  ASSERT_TRUE(big) << big.error().message();
  // The mock's reply says nothing about its input, so what was really sent is checked below
  // through the API log.
  EXPECT_EQ(*big, "[mock]");

  File("shot.png", PNG(64));
  auto r = Call("look_at", R"({"path":"shot.png","question":"what does it show?"})", runner_.get());
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, "[mock]");
  db::APILogEntry req;
  // The log also holds the call for the big image, so the entry is picked by its question. If
  // nothing matches, req stays empty and the next assertion stops the test before its origin is
  // parsed.
  for (const auto& e : Log(session_)) {
    if (e.Direction == "request" && e.Payload.find("what does it show?") != std::string::npos) req = e;
  }
  ASSERT_EQ(req.Direction, "request");
  auto origin = nlohmann::json::parse(req.Origin);
  EXPECT_EQ(origin["alias"], "vision");
  EXPECT_EQ(origin["model"], "echo");
  // The text after the comma is the start of the base64 form of the PNG signature, so this shows
  // that the file's own bytes were sent.
  EXPECT_THAT(req.Payload, HasSubstr("data:image/png;base64,iVBORw0KGgo"));
}

TEST_F(LookAtTest, UnboundVisionAliasQuotesTheQuestion) {
  File("shot.png", PNG(64));
  std::string q160, q161;
  // Each "é" is two bytes, so this is 160 characters in 320 bytes. A limit counted in bytes would
  // cut it.
  for (int i = 0; i < 160; ++i) q160 += "é";
  q161 = q160 + "x";
  EXPECT_EQ(lookAtQuestionExcerpt(q160), q160);
  std::string cut;
  for (int i = 0; i < 159; ++i) cut += "é";
  // 161 characters are over the limit: 159 are kept and the ellipsis is the 160th, so the excerpt
  // never splits a character.
  EXPECT_EQ(lookAtQuestionExcerpt(q161), cut + "…");

  const std::string err =
      CallError("look_at", R"({"path":"shot.png","question":")" + q161 + R"("})", runner_.get());
  EXPECT_EQ(err, "look_at shot.png (question \"" + cut + "…\"): no model is bound to alias \"vision\"");
}

TEST(SniffTest, ContentTypes) {
  struct Row {
    std::string bytes;
    std::string want;
  };
  // Binary samples carry an explicit length because a zero byte would otherwise end the string
  // early. RIFF files are told apart by the name at byte 8, and "<pre>" stays plain text because
  // the tag "<p" must be followed by a space or ">". The video literal is split so that the "f" of
  // "ftyp" is not read as part of the hex escape.
  const std::vector<Row> rows = {
      {std::string("\x89PNG\r\n\x1a\n", 8), "image/png"},
      {std::string("\xff\xd8\xff\xe0", 4), "image/jpeg"},
      {"GIF89a...", "image/gif"},
      {std::string("RIFF\x10\x00\x00\x00WEBPVP8 ", 16), "image/webp"},
      {std::string("RIFF\x10\x00\x00\x00WAVEfmt ", 16), "audio/wave"},
      {"BM....", "image/bmp"},
      {"  <!DOCTYPE html><html>", "text/html; charset=utf-8"},
      {"<p>hi</p>", "text/html; charset=utf-8"},
      {"<pre>", "text/plain; charset=utf-8"},
      {"\n<?xml version=\"1.0\"?>", "text/xml; charset=utf-8"},
      {"%PDF-1.4", "application/pdf"},
      {"%!PS-Adobe-3.0", "application/postscript"},
      {std::string("\xef\xbb\xbfhi", 5), "text/plain; charset=utf-8"},
      {std::string("\xfe\xff\x00h", 4), "text/plain; charset=utf-16be"},
      {std::string("PK\x03\x04", 4), "application/zip"},
      {std::string("\x1f\x8b\x08\x00", 4), "application/x-gzip"},
      {std::string("\x00\x00\x00\x18" "ftypmp42\x00\x00\x00\x00mp42isom", 24), "video/mp4"},
      {"plain text\n", "text/plain; charset=utf-8"},
      {std::string("\x01\x02binary", 8), "application/octet-stream"},
      {"", "text/plain; charset=utf-8"},
  };
  for (const auto& row : rows) EXPECT_EQ(sniffContentType(row.bytes), row.want) << row.want;
}

// ---- configure-project ----

void Git(const std::string& dir, std::vector<std::string> args) {
  process::Spec spec{.program = "git", .args = std::move(args), .dir = dir};
  auto r = process::Run(Context::Background(), spec);
  ASSERT_TRUE(r) << r.error().message();
  // Run can succeed while git itself fails, so the exit status needs a check of its own.
  ASSERT_TRUE(r->status.Success());
}

class ConfigureProjectTest : public ServerToolTest {
 protected:
  // Makes a real work tree with an origin remote and empty files. Detection goes by the file
  // names, no commit is needed, and adding a remote only writes git configuration, so the address
  // is never contacted.
  std::string Checkout(const std::string& name, const std::vector<std::string>& files) {
    const std::string dir = tmp_.Join(name);
    std::filesystem::create_directories(dir);
    Git(dir, {"init", "-q"});
    Git(dir, {"remote", "add", "origin", "https://forge.example/" + name + ".git"});
    for (const auto& f : files) std::ofstream(dir + "/" + f) << "";
    return dir;
  }
  // Reads the stored project anew at each call, so it must be called after the edit whose effect
  // is being checked.
  db::Project Project(const std::string& name) {
    auto p = db::ProjectByName(*db_, ctx_, name);
    EXPECT_TRUE(p) << p.error().message();
    return p ? *p : db::Project{};
  }
};

TEST_F(ConfigureProjectTest, ArgumentChecksAndTheWorkTreeRefusal) {
  EXPECT_EQ(CallError("configure-project", R"({"path":"/x"})"), "configure-project needs a name");
  EXPECT_EQ(CallError("configure-project", R"({"name":"web"})"), "configure-project needs the path to the checkout");
  const std::string plain = tmp_.Join("plain");
  std::filesystem::create_directories(plain);
  EXPECT_EQ(CallError("configure-project", R"({"name":"web","path":")" + plain + R"("})"),
            "project detect: " + plain +
                " is not a git work tree, and detection reads a checkout (a bare repository has none) — the worktree "
                "and clone strategies need git there; force the write anyway (--force on the CLI, force true on the "
                "configure-project tool)");
  // The trailing "/." is there to show that the path is cleaned: the base stored is the plain
  // directory.
  auto forced = Call("configure-project", R"({"name":"web","path":")" + plain + R"(/.","force":true})");
  ASSERT_TRUE(forced) << forced.error().message();
  EXPECT_THAT(*forced, StartsWith("project \"web\" configured (purpose freehand, host "));
  db::Project p = Project("web");
  EXPECT_EQ(p.Base, plain);
  // The remotes may be unset or an empty list; both mean that none were found.
  EXPECT_FALSE(p.GitRemotes.has_value() && !p.GitRemotes->empty());
}

TEST_F(ConfigureProjectTest, NewAndExistingProjects) {
  const std::string dir = Checkout("svc", {"go.mod"});
  std::filesystem::create_directories(dir + "/.kiv");
  std::ofstream(dir + "/.kiv/config.yaml") << "version: 1\n";
  auto added = Call("configure-project", R"({"name":"svc","path":")" + dir + R"("})");
  ASSERT_TRUE(added) << added.error().message();
  EXPECT_EQ(*added, "project \"svc\" configured (purpose freehand, host " + Project("svc").Host +
                        ")\nthis checkout carries " + dir + "/.kiv/config.yaml — `kiv-agent config import " + dir +
                        "/.kiv/config.yaml` imports it (a plan, nothing written until --apply; detection never "
                        "imports)");
  db::Project p = Project("svc");
  EXPECT_EQ(p.TestCmd, "go test ./...");
  EXPECT_EQ(p.Languages, (db::StringList{"Go"}));
  EXPECT_EQ(p.GitRemotes, (db::StringList{"https://forge.example/svc.git"}));

  // The existing project "app" has a purpose of its own, which detection leaves alone.
  Set("app", "purpose", "freehand");
  // The base already points at the checkout, so this run does not move it and the answer carries
  // no warning.
  Set("app", "base", dir);
  Set("app", "purpose", "review");
  auto again = Call("configure-project", R"({"name":"app","path":")" + dir + R"("})");
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_THAT(*again, StartsWith("project \"app\": detection wrote base \"" + dir +
                                 "\", test \"go test ./...\", lint \"go vet ./...\", build \"go build ./...\", "
                                 "languages \"Go\", git_remotes \"https://forge.example/svc.git\"; every other field "
                                 "is as it was\nthis checkout carries "));
  EXPECT_EQ(Project("app").Purpose, "review");

  // A project without a base gets one, with the warning.
  AddProject("fresh");
  // This checkout has no .kiv/config.yaml, so the answer ends without the import hint and can be
  // compared as a whole.
  const std::string rust = Checkout("rust", {"Cargo.toml"});
  auto set = Call("configure-project", R"({"name":"fresh","path":")" + rust + R"("})");
  ASSERT_TRUE(set) << set.error().message();
  EXPECT_EQ(*set, "WARNING: project \"fresh\" — detection set the base to \"" + rust +
                      "\" (the project had none); it also wrote test \"cargo test\", lint \"cargo clippy --all-targets "
                      "--all-features\", build \"cargo build\", languages \"Rust\", git_remotes "
                      "\"https://forge.example/rust.git\", purpose \"freehand\"; every other field is as it was");
}

// Moving the base of a project with a live session is refused, and the refusal names that session.
// With force the base moves, the answer opens with a warning, and running turns are cancelled.
TEST_F(ConfigureProjectTest, BaseUnderLiveWorkMovesOnlyWhenForced) {
  const std::string first = Checkout("one", {"Makefile"});
  const std::string second = Checkout("two", {"Makefile"});
  Set("app", "base", first);
  Set("app", "strategy", "worktree");
  // session_ is live and takes its base from app.
  auto refused = Call("configure-project", R"({"name":"app","path":")" + second + R"("})");
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().message(), HasSubstr(std::to_string(session_)));
  // The refusal comes before any write, so the old base is still stored.
  EXPECT_EQ(Project("app").Base, first);

  std::vector<int64_t> cancelled;
  // Records the ids instead of cancelling real turns. The vector is captured by reference, so it
  // must live as long as the service may call this.
  svc_->CancelTurn = [&cancelled](int64_t id) { cancelled.push_back(id); };
  auto moved = Call("configure-project", R"({"name":"app","path":")" + second + R"(","force":true})");
  ASSERT_TRUE(moved) << moved.error().message();
  EXPECT_THAT(*moved, StartsWith("WARNING: project \"app\" — detection re-pointed the base from \"" + first +
                                 "\" to \"" + second + "\"; it also wrote languages \"Make\""));
  EXPECT_EQ(Project("app").Base, second);
  EXPECT_FALSE(cancelled.empty());
}

// An edit of "app" also changes what its child projects resolve to, unless they set the field
// themselves. Four sessions cover the cases: on the project itself, on a child that inherits, on a
// child with its own value, and one that has ended.
TEST_F(ConfigureProjectTest, EditsAbortOnlyTheTurnsOfSessionsThatInheritTheChange) {
  AddProject("app/inherits");
  AddProject("app/own");
  Set("app/own", "test", "own tests");
  auto session_of = [this](const std::string& project) {
    auto s = db::CreateSession(*db_, ctx_, "t", Project(project).ID, "");
    EXPECT_TRUE(s) << s.error().message();
    return s ? s->ID : 0;
  };
  const int64_t inherits = session_of("app/inherits");
  const int64_t own = session_of("app/own");
  // Belongs to the inheriting project too, so only its having ended keeps it out of the list.
  const int64_t ended = session_of("app/inherits");
  ASSERT_TRUE(db::EndSession(*db_, ctx_, ended));
  std::vector<int64_t> cancelled;
  svc_->CancelTurn = [&cancelled](int64_t id) { cancelled.push_back(id); };

  // The values must be read on both sides of the write, since the abort compares them to find
  // which projects really changed. Clearing the list first lets each check see this edit alone.
  auto edit = [&](const std::string& field, const std::string& value) {
    cancelled.clear();
    auto before = db::FieldValues(*db_, ctx_, "app", field);
    ASSERT_TRUE(before) << before.error().message();
    Set("app", field, value);
    auto after = db::FieldValues(*db_, ctx_, "app", field);
    ASSERT_TRUE(after) << after.error().message();
    abortTurnsOnProjectEdit(*svc_, ctx_, "app", field, *before, *after);
  };
  edit("test", "make check");
  // "app/own" keeps "own tests" before and after, so its session is left alone. The comparison
  // also fixes the order of the ids.
  EXPECT_EQ(cancelled, (std::vector<int64_t>{session_, inherits}));
  edit("test", "make check");  // no value changed
  EXPECT_TRUE(cancelled.empty());
  // Not every field interrupts work: edits of model and purpose cancel no turn.
  edit("model", "main");
  EXPECT_TRUE(cancelled.empty());
  edit("purpose", "freehand");
  EXPECT_TRUE(cancelled.empty());
  (void)own;
}

}  // namespace
}  // namespace kiv::agent
