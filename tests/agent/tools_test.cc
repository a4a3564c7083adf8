// The tool registry and the checks a call's argument text goes through: aliases, shape repairs,
// the schema-key and value refusals and the decoder of a server tool's arguments.
#include <set>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agent/tools.h"
#include "agent_fixture.h"
#include "db/transcript/digests.h"

namespace kiv::agent {
namespace {

using ::testing::ElementsAre;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing::AgentTest;

class RegistryTest : public AgentTest {
 protected:
  const Tool& T(const std::string& name) {
    const Tool* t = svc_->tool(name);
    EXPECT_NE(t, nullptr) << name;
    static const Tool none;
    return t ? *t : none;
  }
};

TEST_F(RegistryTest, HoldsTheTwentyEightToolsWithTheirLoci) {
  const auto tools = toolList(*svc_);
  ASSERT_EQ(tools.size(), 28u);
  EXPECT_EQ(tools.front().Name, "ask_parent");
  EXPECT_EQ(tools.back().Name, "write_file");
  int host = 0, client = 0, server = 0;
  for (const auto& t : tools) {
    ASSERT_TRUE(t.Parameters) << t.Name;
    EXPECT_EQ((*t.Parameters)["type"], "object") << t.Name;
    if (t.Locus == kLocusServer) {
      ++server;
      EXPECT_TRUE(t.Server) << t.Name;
    } else {
      EXPECT_FALSE(t.Server) << t.Name;
      EXPECT_TRUE(t.Requires.empty()) << t.Name;
      t.Locus == kLocusClient ? ++client : ++host;
      if (t.Locus == kLocusClient) {
        EXPECT_EQ(t.Name, "question");
      }
      EXPECT_THAT(t.Description, EndsWith(" limit.")) << t.Name;
    }
  }
  EXPECT_EQ(host, 11);
  EXPECT_EQ(client, 1);
  EXPECT_EQ(server, 16);
}

TEST_F(RegistryTest, RecordFlagsAndSelectors) {
  std::set<std::string> keep_whole, keep_args, read_only, bounded;
  for (const auto& t : toolList(*svc_)) {
    if (t.KeepWhole) keep_whole.insert(t.Name);
    if (t.KeepArgs) keep_args.insert(t.Name);
    if (t.ReadOnly) read_only.insert(t.Name);
    if (t.ModelBounded) bounded.insert(t.Name);
  }
  EXPECT_EQ(keep_whole, std::set<std::string>{"todo"});
  EXPECT_EQ(keep_args, std::set<std::string>{"think"});
  EXPECT_EQ(bounded, (std::set<std::string>{"forge", "tool_output"}));
  for (const char* w : {"shell", "write_file", "edit", "delete_file", "project-command", "forge", "todo", "job"}) {
    EXPECT_FALSE(read_only.count(w)) << w;
  }
  EXPECT_EQ(read_only.size(), 20u);
  // The store keeps the same sets, so elision spares what the registry says.
  EXPECT_THAT(db::KeepWholeTools(*db_), ElementsAre("todo"));
  EXPECT_THAT(db::KeepArgsTools(*db_), ElementsAre("think"));

  EXPECT_THAT(T("configure-project").Requires, ElementsAre("purpose:setup"));
  EXPECT_THAT(T("forge-store-adapter").Requires, ElementsAre("purpose:setup"));
  EXPECT_THAT(T("look_at").Requires, ElementsAre("vision:available"));
  EXPECT_THAT(T("keep_watching").Requires, ElementsAre("purpose:monitor"));
  EXPECT_EQ(T("read_file").Timeout, std::chrono::seconds(10));
  EXPECT_EQ(T("question").Timeout, std::chrono::minutes(10));
  EXPECT_EQ(T("job").Timeout, std::chrono::seconds(3660));
  EXPECT_EQ(T("keep_watching").Timeout, std::chrono::seconds(3600));

  EXPECT_TRUE(T("job").ModelBoundedVerb(R"({"verb":" output "})"));
  EXPECT_FALSE(T("job").ModelBoundedVerb(R"({"verb":"status"})"));
  EXPECT_TRUE(T("subagent").ModelBoundedVerb(R"({"verb":"output"})"));
  EXPECT_FALSE(T("subagent").ModelBoundedVerb("not json"));
}

TEST_F(RegistryTest, ReadIdentitiesAndWriteTargets) {
  auto r = T("read_file").ReadIdentity(R"({"path":"a.go","start":10,"limit":5})");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Kind, "file");
  EXPECT_EQ(r->Release, "file:a.go");
  EXPECT_EQ(r->From, 10);
  EXPECT_EQ(r->To, 14);
  r = T("read_file").ReadIdentity(R"({"path":"a.go","start":-2})");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->From, 1);
  EXPECT_EQ(r->To, 0);
  EXPECT_FALSE(T("read_file").ReadIdentity(R"({"path":""})"));
  auto g = T("grep").ReadIdentity(R"({"pattern":"x","path":"b"})");
  ASSERT_TRUE(g);
  EXPECT_EQ(g->Key, R"({"path":"b","pattern":"x"})");
  EXPECT_FALSE(T("grep").ReadIdentity("{}"));
  EXPECT_FALSE(T("shell").ReadIdentity);

  auto f = T("forge").ReadIdentity(R"({"verb":"get-issue","id":"0012"})");
  ASSERT_TRUE(f);
  EXPECT_EQ(f->Key, "get-issue:0012");
  EXPECT_EQ(f->Release, "forge:0012");
  EXPECT_FALSE(T("forge").ReadIdentity(R"({"verb":"comment-issue","id":12})")) << "a write verb reads nothing";
  auto w = T("forge").WriteTarget(R"({"verb":"comment-issue","id":12})");
  ASSERT_TRUE(w);
  EXPECT_EQ(w->Key, "forge:12");
  for (const char* bad : {R"({"verb":"get-issue","id":12.0})", R"({"verb":"get-issue","id":-3})",
                          R"({"verb":"get-issue","id":null})", R"({"verb":"get-issue","id":""})",
                          R"({"verb":"get-issue","id":"1a"})", R"({"verb":"","id":1})"}) {
    EXPECT_FALSE(forgeVerbNumber(bad)) << bad;
  }
  auto e = T("edit").WriteTarget(R"({"path":"x.go","old":"a","new":"b"})");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->Key, "file:x.go");
  EXPECT_FALSE(T("write_file").WriteTarget(R"({"content":"x"})"));
}

TEST_F(RegistryTest, CallDeadlineFallsBackToTheToolLimit) {
  Tool t;
  t.Timeout = std::chrono::seconds(30);
  EXPECT_EQ(t.CallDeadline("{}"), std::chrono::seconds(30));
  for (auto d : {std::chrono::nanoseconds(0), std::chrono::nanoseconds(-5)}) {
    t.CallTimeout = [d](std::string_view) { return d; };
    EXPECT_EQ(t.CallDeadline("{}"), std::chrono::seconds(30));
  }
  t.CallTimeout = [](std::string_view) { return std::chrono::nanoseconds(std::chrono::minutes(7)); };
  EXPECT_EQ(t.CallDeadline("{}"), std::chrono::minutes(7));
}

TEST_F(RegistryTest, TheBackgroundToolsAndThinkRunTheirBodies) {
  auto job = T("job").Server(ctx_, session_, nullptr, "{}");
  ASSERT_FALSE(job);
  EXPECT_THAT(job.error().message(), ::testing::StartsWith("job: verb is required (one of start, status,"));
  auto watch = T("keep_watching").Server(ctx_, session_, nullptr, "{}");
  ASSERT_FALSE(watch);
  EXPECT_EQ(watch.error().message(), "keep_watching: id is required (the job id you were started for)");
  auto ok = T("think").Server(ctx_, session_, nullptr, R"({"thought":"plan the change"})");
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(*ok, "ok");
}

TEST_F(RegistryTest, ModelDefinitionsCarryTheSchemas) {
  const auto defs = toolDefs({T("read_file"), T("think")});
  ASSERT_EQ(defs.size(), 2u);
  EXPECT_EQ(defs[0].name, "read_file");
  auto schema = nlohmann::json::parse(defs[0].parameters);
  EXPECT_TRUE(schema["properties"].contains("path"));
  EXPECT_EQ(nlohmann::json::parse(defs[1].parameters)["required"], nlohmann::json::array({"thought"}));
}

// ---- aliases ----

TEST_F(RegistryTest, ArgumentAliases) {
  struct Case {
    const char* tool;
    std::string args;
    std::string want;
    std::vector<std::string> aliases;  // "from>to"
  };
  const std::vector<Case> cases = {
      {"read_file", R"({"file_path":"a.go"})", R"({"path":"a.go"})", {"file_path>path"}},
      {"read_file", R"({ "z":1.50, "file_path" : "a.go", "start": 1e2 })", R"({"path":"a.go","start":1e2,"z":1.50})",
       {"file_path>path"}},
      {"read_file", R"({"file_path":"a","filename":"b"})", R"({"filename":"b","path":"a"})", {"file_path>path"}},
      {"read_file", R"({"path":"a", "file_path":"b"})", R"({"path":"a", "file_path":"b"})", {}},
      {"shell", R"({"command":"a<b && c"})", R"({"cmd":"a\u003cb \u0026\u0026 c"})", {"command>cmd"}},
      {"edit", R"({"file_path":"x","old_string":"a","new_string":"b"})", R"({"new":"b","old":"a","path":"x"})",
       {"file_path>path", "new_string>new", "old_string>old"}},
      {"question", R"({"question":"why?"})", R"({"prompt":"why?"})", {"question>prompt"}},
      {"grep", R"({"query":"x"})", R"({"pattern":"x"})", {"query>pattern"}},
      {"tool_output", R"({"id":1,"offset":5})", R"({"id":1,"offset":5})", {}},
      {"websearch", R"({"query":"x"})", R"({"query":"x"})", {}},
      {"look_at", R"({"question":"x"})", R"({"question":"x"})", {}},
      {"ask_parent", R"({"question":"x"})", R"({"question":"x"})", {}},
      {"read_file", "[1,2]", "[1,2]", {}},
      {"read_file", "42", "42", {}},
      {"read_file", "null", "null", {}},
      {"read_file", R"({"file_path":)", R"({"file_path":)", {}},
  };
  for (const auto& c : cases) {
    auto [text, aliases] = rewriteToolArguments(c.args, T(c.tool));
    EXPECT_EQ(text, c.want) << c.tool << " " << c.args;
    std::vector<std::string> got;
    for (const auto& a : aliases) got.push_back(a.from + ">" + a.to);
    EXPECT_EQ(got, c.aliases) << c.args;
  }
  // The name left over after one alias took the schema's key is refused by the key check.
  auto [text, _] = rewriteToolArguments(R"({"file_path":"a","filename":"b"})", T("read_file"));
  EXPECT_EQ(toolArgumentRefusal(text, T("read_file")),
            "read_file: unknown argument \"filename\" (arguments: limit, path, start)");
}

// ---- shape repairs ----

TEST_F(RegistryTest, ShapeRepairs) {
  struct Case {
    const char* tool;
    std::string args;
    std::string want;
    std::vector<std::string> records;  // alias>argument:kind
    std::vector<std::string> notes;
  };
  const std::string todo_note = "NOTE: todo: no verb was sent; op is the edit verb's key, so the call runs as verb edit";
  const std::vector<Case> cases = {
      {"todo", R"({"op":"rename","list":"a"})", R"({"list":"a","op":"rename","verb":"edit"})", {"op>verb:fill"},
       {todo_note}},
      {"todo", R"({"op":"bogus","verb":null})", R"({"op":"bogus","verb":"edit"})", {"op>verb:fill"}, {todo_note}},
      {"todo", R"({"op":"rename","verb":""})", R"({"op":"rename","verb":"edit"})", {"op>verb:fill"}, {todo_note}},
      {"todo", R"({"op":"rename","verb":5})", R"({"op":"rename","verb":5})", {}, {}},
      {"todo", R"({"op":"","list":"a"})", R"({"op":"","list":"a"})", {}, {}},
      {"todo", R"({"op":3})", R"({"op":3})", {}, {}},
      {"forge", R"({"review_event":"approve","id":"4"})", R"({"id":"4","review_event":"approve","verb":"review-pull"})",
       {"review_event>verb:fill"},
       {"NOTE: forge: no verb was sent; review_event is the review-pull verb's key, so the call runs as verb "
        "review-pull"}},
      {"forge", R"({"review_event":"approve","verb":"get-pull"})", R"({"review_event":"approve","verb":"get-pull"})",
       {}, {}},
      {"read_file", R"({"path":"a","start":"12"})", R"({"path":"a","start":12})", {"start>start:coerce"},
       {"NOTE: read_file: start was sent as a string and is read as the integer 12"}},
      {"read_file", R"({"path":"a","limit":"-5","start" : "3" })", R"({"limit":-5,"path":"a","start":3})",
       {"start>start:coerce", "limit>limit:coerce"},
       {"NOTE: read_file: start was sent as a string and is read as the integer 3",
        "NOTE: read_file: limit was sent as a string and is read as the integer -5"}},
      {"read_file", R"({"path":"a","start":"12a"})", R"({"path":"a","start":"12a"})", {}, {}},
      {"read_file", R"({"path":"a","start":"007"})", R"({"path":"a","start":"007"})", {}, {}},
      {"read_file", R"({"path":"a","start":"99999999999999999999"})", R"({"path":"a","start":"99999999999999999999"})",
       {}, {}},
      {"read_file", R"({"path":"a","start":""})", R"({"path":"a","start":""})", {}, {}},
      {"shell", R"({"cmd":"ls","start":"12"})", R"({"cmd":"ls","start":"12"})", {}, {}},
      {"todo", "not json", "not json", {}, {}},
  };
  for (const auto& c : cases) {
    auto r = repairToolShape(c.args, T(c.tool));
    EXPECT_EQ(r.args, c.want) << c.args;
    std::vector<std::string> recs;
    for (const auto& a : r.records) recs.push_back(a.Alias + ">" + a.Argument + ":" + a.Kind);
    EXPECT_EQ(recs, c.records) << c.args;
    EXPECT_EQ(r.notes, c.notes) << c.args;
  }
}

// ---- refusals ----

TEST_F(RegistryTest, SchemaKeyRefusals) {
  struct Case {
    const char* tool;
    std::string args;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"think", R"({"x":1})", R"(think: unknown argument "x"; missing required argument "thought" (arguments: thought))"},
      {"read_file", R"({"b":1,"a":2})",
       R"(read_file: unknown arguments "a", "b"; missing required argument "path" (arguments: limit, path, start))"},
      {"edit", R"({"path":"x"})", R"(edit: missing required arguments "old", "new" (arguments: new, old, path))"},
      {"forge-list-adapters", R"({"x":1})", R"(forge-list-adapters: unknown argument "x" (arguments: ))"},
      {"think", R"({"thought":null})", ""},
      {"forge-list-adapters", "{}", ""},
      {"think", "[1]", ""},
      {"think", R"("text")", ""},
      {"think", R"({"thought":)", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(toolArgumentRefusal(c.args, T(c.tool)), c.want) << c.args;
}

TEST_F(RegistryTest, ValueRefusals) {
  const std::string quoted_remark = "; a line number is sent as a number, not a quoted one";
  struct Case {
    const char* tool;
    std::string args;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"read_file", R"({"path":"a","start":"12a"})",
       R"(read_file: argument "start" must be an integer, got the string "12a")" + quoted_remark},
      {"read_file", R"({"path":"a","start":""})",
       R"(read_file: argument "start" must be an integer, got the string "")" + quoted_remark},
      {"read_file", R"({"path":"a","start":1.5})", R"(read_file: argument "start" must be an integer, got the number 1.5)"},
      {"read_file", R"({"path":"a","start":1e3})", R"(read_file: argument "start" must be an integer, got the number 1e3)"},
      {"read_file", R"({"path":"a","limit":99999999999999999999})",
       R"(read_file: argument "limit" must be an integer, got the number 99999999999999999999)"},
      {"read_file", R"({"path":"a","start":[1]})", R"(read_file: argument "start" must be an integer, got an array)"},
      {"read_file", R"({"path":"a","limit":{}})", R"(read_file: argument "limit" must be an integer, got an object)"},
      {"read_file", R"({"path":"a","start":true})", R"(read_file: argument "start" must be an integer, got a boolean)"},
      {"read_file", R"({"path":"a","start":null,"limit":"x"})",
       R"(read_file: argument "limit" must be an integer, got the string "x")" + quoted_remark},
      {"read_file", R"({"path":"a","start":-4,"limit":20})", ""},
      {"grep", R"({"pattern":"x","include":"*.go"})", ""},
      {"grep", R"({"pattern":"x","include":7})", ""},
      {"shell", R"({"cmd":"x","start":"a"})", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(toolArgumentValueRefusal(c.args, T(c.tool)), c.want) << c.args;
  const std::string grep = toolArgumentValueRefusal(R"({"pattern":"x","include":"src/*.go"})", T("grep"));
  EXPECT_THAT(grep, StartsWith("grep: "));
  EXPECT_THAT(grep, HasSubstr("\"src/*.go\""));
  EXPECT_THAT(grep, HasSubstr("\"*.go\""));
}

TEST(DecodeToolArgsTest, NamesWhatIsWrong) {
  std::string verb;
  int64_t n = 0;
  struct Case {
    std::string raw;
    std::string want;
  };
  const std::vector<Case> cases = {
      {R"({"verb":5})", R"(todo: argument "verb" must be a string, got a number)"},
      {R"({"n":1.5})", R"(todo: argument "n" must be an integer, got the number 1.5)"},
      {R"({"n": 1.50 })", R"(todo: argument "n" must be an integer, got the number 1.50)"},
      {R"({"n":99999999999999999999})", R"(todo: argument "n" must be an integer, got the number 99999999999999999999)"},
      {R"({"n":18446744073709551615})", R"(todo: argument "n" must be an integer, got the number 18446744073709551615)"},
      {R"({"n":"3","verb":1})", R"(todo: argument "n" must be an integer, got a string)"},
      {"[1,2]", "todo: arguments must be a JSON object, got an array"},
      {R"("x")", "todo: arguments must be a JSON object, got a string"},
  };
  for (const auto& c : cases) {
    auto st = decodeToolArgs("todo", c.raw, {{"verb", &verb}, {"n", &n}});
    ASSERT_FALSE(st) << c.raw;
    EXPECT_EQ(st.error().message(), c.want);
    EXPECT_EQ(As<ArgsParseError>(st.error()), nullptr);
  }
  EXPECT_TRUE(decodeToolArgs("todo", "null", {{"verb", &verb}}));

  const std::string broken(600, 'x');
  auto st = decodeToolArgs("todo", broken, {{"verb", &verb}});
  ASSERT_FALSE(st);
  const auto* pe = As<ArgsParseError>(st.error());
  ASSERT_NE(pe, nullptr);
  EXPECT_EQ(pe->Raw.size(), 512u);
  EXPECT_EQ(pe->RawTotal, 600);
  EXPECT_THAT(st.error().message(), StartsWith("todo: arguments do not parse: "));
  EXPECT_THAT(st.error().message(), EndsWith("\" \u2014 the first 512 of 600 bytes)"));
}

// ---- verbs, allowed lists, closed purposes ----

TEST(ToolVerbTest, ReadsATrimmedTextVerb) {
  EXPECT_EQ(toolVerbOf(R"({"verb":" output "})"), "output");
  EXPECT_EQ(toolVerbOf(R"({"verb":5})"), "");
  EXPECT_EQ(toolVerbOf(R"({"id":5})"), "");
  EXPECT_EQ(toolVerbOf("not json"), "");
  EXPECT_EQ(toolVerbOf(R"(["verb"])"), "");
}

TEST(AllowedToolsTest, WholeToolsAndSingleVerbs) {
  for (const char* nothing : {"", "[]", "not json", "{}", R"(["a", 1])"}) {
    auto a = decodeAllowedTools(nothing);
    EXPECT_TRUE(a.names.empty() && a.verbs.empty()) << nothing;
    EXPECT_FALSE(a.grantsAny("read_file")) << nothing;
  }
  auto a = decodeAllowedTools(R"(["job.status","read_file","a.b.c"])");
  EXPECT_TRUE(a.allows("read_file", "anything"));
  EXPECT_TRUE(a.allows("job", "status"));
  EXPECT_FALSE(a.allows("job", "start"));
  EXPECT_TRUE(a.grantsAny("job"));
  EXPECT_TRUE(a.allows("a", "b.c"));
  EXPECT_FALSE(a.grantsAny("shell"));
}

TEST_F(RegistryTest, ClosedPurposeKeepsOnlyItsList) {
  const auto all = toolList(*svc_);
  std::map<std::string, std::string> reasons;
  EXPECT_EQ(applyClosedPurpose(all, nullptr, reasons).size(), all.size());
  db::Purpose open;
  open.Name = "open";
  EXPECT_EQ(applyClosedPurpose(all, &open, reasons).size(), all.size());
  EXPECT_TRUE(reasons.empty());

  db::Purpose some;
  some.Name = "narrow";
  some.Tools = std::vector<std::string>{"think", "grep"};
  auto kept = applyClosedPurpose(all, &some, reasons);
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(kept[0].Name, "grep") << "input order is kept";
  EXPECT_EQ(reasons["shell"], "dropped by structural filter: purpose \"narrow\" is closed, and shell is not in its tools list");

  db::Purpose empty;
  empty.Name = "shut";
  empty.Tools = std::vector<std::string>{};
  reasons.clear();
  EXPECT_TRUE(applyClosedPurpose(all, &empty, reasons).empty());
  EXPECT_EQ(reasons.size(), all.size());
}

}  // namespace
}  // namespace kiv::agent
