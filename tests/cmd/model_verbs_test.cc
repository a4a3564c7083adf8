// The provider, model and alias verbs run from the shell: the real binary as a one-shot command
// against a real server on loopback with a real store file.
#include <sys/stat.h>

#include <fstream>
#include <regex>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent/service.h"
#include "base/log.h"
#include "db/config/providers.h"
#include "db/core/db.h"
#include "netcfg/cert.h"
#include "rpc/server.h"
#include "testing/child_process.h"
#include "testing/temp_dir.h"
#include "served_store.h"

namespace kiv::cmd {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

using Outcome = kiv::testing::Finished;

using kiv::testing::WithoutLogLines;

// Runs the agent binary once per command against a served store and checks exit status, standard
// output and standard error of the provider, model and alias verbs. The fixture serves and logs in
// before each test, and the commands then go through run, which strips log lines so the texts can
// be compared. The table tests walk their rows in order against one store, so a row may rely on
// what earlier rows registered, renamed or removed. Some checks bypass the binary and ask db_ or
// svc_ what the commands left behind.
class ModelVerbs : public ServedStoreTest {
 protected:
  ModelVerbs() : ServedStoreTest('f') {}
  void SetUp() override { ServeAndLogin(); }

  // A status of -1 marks a run that was killed or did not end; it is recorded as a failure but
  // does not stop the test, so the caller still gets the outcome. Log lines are dropped from
  // standard error because callers compare it from its first character or expect it to be empty.
  Outcome run(const std::vector<std::string>& args, const std::string& input = "") {
    Outcome r = testing::RunToEnd(KIV_AGENT_PATH, args, home(), dir_.path(), input);
    EXPECT_NE(r.status, -1) << "killed or still running: " << ::testing::PrintToString(args);
    r.err = WithoutLogLines(r.err);
    return r;
  }
  // Reads the key through db_ because provider list -v prints the name, base_url and kind but no
  // key. A failed lookup returns an empty string, as a blank key would, but also records a test
  // failure, so the two cannot be confused.
  std::string storedKey(const std::string& provider) {
    auto row = db::ProviderByName(*db_, Context::Background(), provider);
    EXPECT_TRUE(row) << row.error().message();
    return row ? row->APIKey : "";
  }

};

constexpr std::string_view kWarning =
    "kiv-agent: warning: an API key given on the command line is visible in the process list and the shell "
    "history; give - in its place to read it from standard input\n";

// The ids in the expected output show that refused adds use none up: the first oa and both
// malformed x rows fail, and the next accepted add still gets id 2. Near the end an is renamed to
// claude, claude is removed, and the same removal repeated has to fail.
TEST_F(ModelVerbs, ProvidersFromTheShell) {
  struct Case {
    std::vector<std::string> args;
    std::string input;
    // 2 is for words or values the command turns down itself, 1 for a refusal by the server or a
    // key missing from standard input. A base_url with a doubled path therefore gives 2 on
    // provider add but 1 on provider set, where the refusal arrives as an rpc error.
    int status;
    std::string out;        // exact standard output
    std::string err_start;  // standard error begins with this
  } cases[] = {
      {{"provider", "add", "mock", "http://127.0.0.1:9"}, "", 0, "provider \"mock\" registered (id 1, kind mock)\n", ""},
      // Refused before anything is sent.
      {{"provider", "add", "oa", "https://api.example.test/v1/chat/completions"}, "", 2, "",
       "kiv-agent: openai: provider base_url \"https://api.example.test/v1/chat/completions\" already ends in "
       "/chat/completions"},
      {{"provider", "add", "x", "http://h", "--kind", "gemini"}, "", 2, "",
       "kiv-agent: unknown provider kind \"gemini\" (valid: openai | anthropic | mock)\n"},
      {{"provider", "add", "x", "http://h", "--kind"}, "", 2, "", "kiv-agent: provider add"},
      {{"provider", "add", "x"}, "", 2, "", "kiv-agent: provider add"},
      // The key from standard input: no warning.
      {{"provider", "add", "oa", "https://api.example.test/v1", "-", "--kind", "openai"}, "sk-piped-1\n", 0,
       "provider \"oa\" registered (id 2, kind openai)\n", ""},
      {{"provider", "add", "an", "https://api.example.test", "sk-word-2", "--kind=anthropic"}, "", 0,
       "provider \"an\" registered (id 3, kind anthropic)\n", std::string(kWarning)},
      {{"provider", "add", "empty", "https://h", "-"}, "", 1, "", "kiv-agent: no API key on standard input"},
      {{"provider", "add", "oa", "https://h"}, "", 1, "", "kiv-agent: rpc -32000: "},
      {{"provider", "list"}, "", 0,
       "an https://api.example.test (anthropic)\nmock http://127.0.0.1:9 (mock)\noa https://api.example.test/v1 "
       "(openai)\n",
       ""},
      {{"provider", "list", "-v", "--verbose"}, "", 0,
       "provider an\n  name: an  # the provider's name\n  base_url: https://api.example.test  # the API endpoint "
       "the agent sends requests to\n  kind: anthropic  # the wire format this endpoint speaks "
       "(openai|anthropic|mock)\nprovider mock\n  name: mock  # the provider's name\n  base_url: "
       "http://127.0.0.1:9  # the API endpoint the agent sends requests to\n  kind: mock  # the wire format this "
       "endpoint speaks (openai|anthropic|mock)\nprovider oa\n  name: oa  # the provider's name\n  base_url: "
       "https://api.example.test/v1  # the API endpoint the agent sends requests to\n  kind: openai  # the wire "
       "format this endpoint speaks (openai|anthropic|mock)\n",
       ""},
      {{"provider", "list", "all"}, "", 2, "", "kiv-agent: provider list"},
      {{"provider", "set", "oa", "api_key", "-"}, "sk-piped-3\r\n", 0, "provider \"oa\": api_key updated\n", ""},
      {{"provider", "set", "an", "base_url", "https://api.example.test/v1"}, "", 1, "",
       "kiv-agent: rpc -32000: anthropic: provider base_url \"https://api.example.test/v1\" already ends in /v1"},
      {{"provider", "set", "an", "name", "claude"}, "", 0, "provider \"an\" renamed to \"claude\"\n", ""},
      {{"provider", "set", "claude", "colour"}, "", 2, "", "kiv-agent: provider set"},
      {{"provider", "rm", "claude"}, "", 0, "provider \"claude\" removed\n", ""},
      {{"provider", "rm", "claude"}, "", 1, "", "kiv-agent: rpc -32000: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    Outcome r = run(c.args, c.input);
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_EQ(r.out, c.out);
    EXPECT_THAT(r.err, StartsWith(c.err_start));
    // Every string starts with the empty one, so StartsWith alone would pass a row that expects no
    // error whatever was printed.
    if (c.err_start.empty()) {
      EXPECT_EQ(r.err, "");
    }
  }
  // The key was first piped in as sk-piped-1, then replaced by sk-piped-3 followed by \r\n; the
  // stored value shows that the line ending is cut off, carriage return included.
  EXPECT_EQ(storedKey("oa"), "sk-piped-3");
  EXPECT_EQ(svc_->provider("empty"), nullptr);
  // Keys reach the store and nothing else.
  for (const std::string key : {"sk-piped-1", "sk-word-2", "sk-piped-3"}) {
    // Searched after all rows have run, so it also covers the key that was replaced (sk-piped-1)
    // and the one whose provider is gone (sk-word-2).
    EXPECT_THAT(sink_->Text(), Not(HasSubstr(key)));
  }
}

// A name the configuration file could not carry back is refused where it is given: empty, a "/"
// (a path's separator), a control character, bytes that are not UTF-8 (JSON would carry them as
// U+FFFD, another name). What is refused is not stored.
TEST_F(ModelVerbs, NamesThatCannotMakeTheRoundTripAreRefused) {
  struct Case {
    std::string name;
    std::string says;
  };
  // The literal "c\x01" "d" is split because a hex escape takes in every hex digit that follows,
  // so "\x01d" would be the single byte 0x1d. The bytes c2 9b are valid UTF-8 for U+009B, a
  // control character outside ASCII, so that name breaks the control character rule and not the
  // UTF-8 one.
  const std::vector<Case> cases = {
      {"", "a provider name cannot be empty"},
      {"a/b", "provider name \"a/b\" holds \"/\""},
      {"c\x01" "d", "provider name \"c\\x01d\" holds a control character"},
      {"e\x7f", "provider name \"e\\x7f\" holds a control character"},
      {"f\xc2\x9bg", "holds a control character"},
      {"bad\xffutf", "provider name \"bad\\xffutf\" is not valid UTF-8"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.name));
    auto r = run({"provider", "add", c.name, "http://127.0.0.1:9", "--kind", "mock"});
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_THAT(r.err, HasSubstr(c.says));
    // Over the wire too (a byte that is not UTF-8 cannot reach the server as it is).
    if (c.name.find('\xff') == std::string::npos) {
      // Hands the same name straight to the store, so this refusal does not depend on the
      // command's own check.
      auto stored = db::AddProvider(*db_, Context::Background(), c.name, "http://127.0.0.1:9", "", "mock");
      EXPECT_FALSE(stored.has_value());
    }
  }
  // Neither the commands nor the direct store calls may have left a provider, so this has to run
  // before ok is added.
  EXPECT_EQ(run({"provider", "list"}).out, "no providers configured\n");
  ASSERT_EQ(run({"provider", "add", "ok", "http://127.0.0.1:9", "--kind", "mock"}).status, 0);
  auto renamed = run({"provider", "set", "ok", "name", "x/y"});
  EXPECT_EQ(renamed.status, 2) << renamed.err;
  EXPECT_THAT(renamed.err, HasSubstr("provider name \"x/y\" holds \"/\""));
  auto model = run({"model", "add", "ok/m\x1b[2J"});
  EXPECT_EQ(model.status, 2) << model.err;
  EXPECT_THAT(model.err, HasSubstr("holds a control character"));
  // A model's own name may hold "/" (vendor/model): the path splits at the first one.
  EXPECT_EQ(run({"model", "add", "ok/vendor/m1"}).status, 0);
}

// The rows show how a model path is read. In mock/m1/high the last part is an effort and the model
// is mock/m1; in mock/z-ai/glm-5 it is not, so the name stays z-ai/glm-5; /p2/m/ loses its outer
// slashes. An effort given with an alias belongs to the alias: main routes with low while mock/m1
// keeps its default high. Deleting mock/m1/high removes mock/m1 whatever the effort.
TEST_F(ModelVerbs, ModelsAndAliasesFromTheShell) {
  ASSERT_EQ(run({"provider", "add", "mock", "http://127.0.0.1:9"}).status, 0);
  ASSERT_EQ(run({"provider", "add", "p2", "http://127.0.0.1:9/v1", "--kind", "mock"}).status, 0);
  struct Case {
    std::vector<std::string> args;
    int status;
    // Listings are ordered by name, not by time of adding. The plain alias listing pads names to
    // eight characters plus a space, so main is followed by five spaces, while long-alias-name
    // overflows and gets one.
    std::string out;
    std::string err_start;
  } cases[] = {
      {{"model", "list"}, 0, "no models configured\n", ""},
      {{"model", "alias", "list"}, 0, "no aliases bound\n", ""},
      {{"model", "add", "mock/m1/high"}, 0, "model mock/m1 added (default effort high)\n", ""},
      {{"model", "add", "mock/z-ai/glm-5"}, 0, "model mock/z-ai/glm-5 added\n", ""},
      {{"model", "add", "/p2/m/"}, 0, "model p2/m added\n", ""},
      {{"model", "add", "nope/m"}, 1, "",
       "kiv-agent: rpc -32000: provider \"nope\" not found; `provider list` shows the ones that exist, and "
       "`provider add \"nope\" <base_url> [api_key]` adds it\n"},
      {{"model", "add", "m1"}, 2, "", "kiv-agent: model add"},
      // The path's own "usage:" refusal is shown as the command's help.
      {{"model", "add", "mock//"}, 2, "", "kiv-agent: model add"},
      {{"model", "alias", "set", "main", "mock/m1/low"}, 0, "alias main -> mock/m1 (effort low)\n", ""},
      {{"model", "alias", "set", "long-alias-name", "p2/m"}, 0, "alias long-alias-name -> p2/m\n", ""},
      {{"model", "alias", "set", "bad alias", "mock/m1"}, 2, "",
       "kiv-agent: invalid alias \"bad alias\" (want [A-Za-z0-9._:+-]+)\n"},
      {{"model", "alias", "set", "x", "mock/ghost"}, 1, "",
       "kiv-agent: rpc -32000: model \"mock/ghost\" not found; `model list` shows the ones that exist\n"},
      {{"model", "aliases"}, 0, "long-alias-name p2/m\nmain     mock/m1 (effort low)\n", ""},
      {{"model", "alias", "list", "-v"}, 0,
       "alias long-alias-name\n  alias: long-alias-name  # the routing alias name\n  model: p2/m  # the model "
       "this alias routes to\nalias main\n  alias: main  # the routing alias name\n  model: mock/m1  # the model "
       "this alias routes to\n  effort: low  # the alias's reasoning-effort override; blank means the model's "
       "default\n",
       ""},
      {{"model", "list"}, 0,
       "mock/m1 (default effort high) aliases: main (effort low)\nmock/z-ai/glm-5\np2/m aliases: long-alias-name\n",
       ""},
      {{"model", "alias", "rm", "main"}, 0, "alias main unbound\n", ""},
      {{"model", "alias", "rm", "main"}, 1, "",
       "kiv-agent: rpc -32000: model alias \"main\" not found; `model alias list` shows the ones that exist\n"},
      {{"model", "rm", "mock/z-ai/glm-5"}, 0, "model mock/z-ai/glm-5 removed\n", ""},
      {{"model", "delete", "mock/m1/high"}, 0, "model mock/m1 removed\n", ""},
      {{"provider", "rm", "p2"}, 0, "provider \"p2\" removed, with model p2/m\n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    Outcome r = run(c.args);
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_EQ(r.out, c.out);
    EXPECT_THAT(r.err, StartsWith(c.err_start));
    if (c.err_start.empty()) {
      EXPECT_EQ(r.err, "");
    }
  }
}

}  // namespace
}  // namespace kiv::cmd
