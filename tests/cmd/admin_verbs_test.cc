// The credential, catalogue, tool-host, purpose and model-fact verbs run from the shell: the real
// binary as a one-shot command against a real server on loopback with a real store file. A marker
// secret is stored and searched for in every output, the server's log and the API log.
#include <sys/stat.h>
#include <time.h>

#include <fstream>
#include <regex>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent/service.h"
#include "base/format.h"
#include "base/log.h"
#include "catalog/catalog.h"
#include "db/config/credentials.h"
#include "db/core/db.h"
#include "db/projects/projects.h"
#include "db/projects/toolhosts.h"
#include "netcfg/cert.h"
#include "rpc/transport/client.h"
#include "rpc/server.h"
#include "testing/child_process.h"
#include "testing/temp_dir.h"
#include "served_store.h"

namespace kiv::cmd {
namespace {

using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// Long and distinctive, so that finding it anywhere can only mean a leak. Tests append "-env" or
// "-file" to tell the sources apart, and a search for the marker still matches those.
const std::string kMarker = "MARKER-sk-41c9e2-never-printed";

using kiv::testing::WithoutLogLines;

using Outcome = kiv::testing::Finished;

// One shell command: its words, what its standard input is, its environment, and what it must do.
struct Case {
  // The words after the program's name, passed as separate arguments, so no shell splits or
  // expands them.
  std::vector<std::string> args;
  std::string input;        // standard input from a file holding this
  // Takes precedence over input. It tells an input that is empty from the start apart from a file
  // that holds blank lines.
  bool null_stdin = false;  // standard input on the null device instead
  // Variables for this command; a TZ given here replaces the default that run would set.
  std::map<std::string, std::string> env;
  // The tables use 0 for success, 1 for a request that was refused, by the command or by the
  // server, and 2 for words the command cannot make sense of.
  int status = 0;
  // Compared in full, the final newline included. The refused commands leave it empty: their
  // message goes to standard error.
  std::string out;        // exact standard output
  std::string err_start;  // standard error begins with this ("" = empty)
};

// Runs the commands as child processes against a server that lives in the test's own process. A
// test can therefore look into the store through db_ and reach the service through svc_ while the
// command sees nothing but the network. The search for the secret happens in TearDown, so it
// covers a test without the test asking for it.
class AdminVerbs : public ServedStoreTest {
 protected:
  AdminVerbs() : ServedStoreTest('e') {}
  void SetUp() override { ServeAndLogin(); }
  // The order matters: the registered hosts hang up first, then the server stops, and only then
  // are its log and the API log searched, so that what was written during the shutdown is searched
  // as well.
  void TearDown() override {
    for (auto& c : hosts_) c->Close();
    if (server_) server_->Shutdown();
    // Nothing any command printed, and nothing the server logged, holds the secret.
    EXPECT_THAT(seen_, Not(HasSubstr(kMarker)));
    // The sink holds the server's log text, a separate place from the output of the commands.
    EXPECT_THAT(sink_->Text(), Not(HasSubstr(kMarker)));
    // Starts at -1, so a scan that left it untouched would not pass for a count of zero.
    int64_t in_api_log = -1;
    // instr looks for the marker as a literal substring of the payload, with no wildcards, and the
    // marker is bound as a parameter.
    ASSERT_TRUE(db_->QueryRow(Context::Background(), "SELECT COUNT(*) FROM api_log WHERE instr(payload, ?) > 0",
                              kMarker)
                    .Scan({&in_api_log}));
    EXPECT_EQ(in_api_log, 0);
  }
  // A context that ends five seconds from now.
  Context within() {
    auto [ctx, cancel] = Context::WithTimeout(Context::Background(), std::chrono::seconds(5));
    // Kept in the fixture, so the cancel function outlives this method together with the context
    // it belongs to.
    cancels_.push_back(cancel);
    return ctx;
  }

  // Writes the input to a file, starts the binary with that file and an output file as its
  // standard streams, waits, and reads the output back. Files instead of pipes mean that neither
  // side can block on a full buffer. Unless the caller sets TZ, the child runs in a zone nine
  // hours ahead of UTC, so a time printed in local form stands out.
  Outcome run(const std::vector<std::string>& args, const std::string& input = "", bool null_stdin = false,
              std::map<std::string, std::string> env = {}) {
    // The same two names serve the commands one after the other, so two runs in one fixture must
    // not overlap.
    const std::string in = dir_.Join("stdin"), out = dir_.Join("stdout");
    // The stream is a temporary: it is flushed and closed at the end of this statement, before the
    // child opens the file. Truncating drops the input of the previous command.
    std::ofstream(in, std::ios::binary | std::ios::trunc) << input;
    // Times must come out in UTC whatever the zone.
    env.emplace("TZ", "Asia/Tokyo");
    Outcome r;
    {
      testing::Child child(KIV_AGENT_PATH, args, home(), null_stdin ? "/dev/null" : in, out, env);
      // No exit status becomes -1, a value that no case expects, and the check below reports it
      // with the arguments.
      r.status = child.Wait().value_or(-1);
      // Read after the wait, when the child has nothing more to write. Log lines are taken out, so
      // the cases can compare the message alone.
      r.err = WithoutLogLines(child.Err());
    }
    // Opened once the child object is gone, and in binary mode, so the comparison sees the exact
    // bytes.
    std::ifstream f(out, std::ios::binary);
    std::ostringstream s;
    s << f.rdbuf();
    r.out = s.str();
    EXPECT_NE(r.status, -1) << "killed or still running: " << ::testing::PrintToString(args);
    // Collected here and searched in TearDown. Output that does not pass through this method is
    // not part of that search.
    seen_ += r.out + r.err;
    return r;
  }
  // Runs the table from top to bottom against one server and one store. Rows build on each other:
  // a credential is shown after the row that adds it and missing after the row that removes it, so
  // moving a row can change what the next ones must print.
  void runCases(const std::vector<Case>& cases) {
    for (const auto& c : cases) {
      // Puts the command's words into each failure message, since the checks below are shared by
      // the whole table.
      SCOPED_TRACE(::testing::PrintToString(c.args));
      Outcome r = run(c.args, c.input, c.null_stdin, c.env);
      EXPECT_EQ(r.status, c.status) << r.err;
      EXPECT_EQ(r.out, c.out);
      // An empty start matches any text, so this line alone would let unexpected error output
      // through. The next check closes that gap by asking for silence.
      EXPECT_THAT(r.err, StartsWith(c.err_start));
      if (c.err_start.empty()) {
        EXPECT_EQ(r.err, "");
      }
    }
  }
  // Places the file in the fixture's directory and returns its full path, ready to be used as an
  // argument or in an expected message.
  std::string writeFile(const std::string& name, const std::string& text) {
    const std::string path = dir_.Join(name);
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }
  // A tool host registered from this process, held until the test ends.
  void registerHost(const std::string& name, const std::string& hostname, const std::string& user, int64_t pid,
                    const std::string& identity, const std::string& version) {
    // Connects with the token and the certificate fingerprint of the served store, as a host on
    // another machine would have to.
    auto c = rpc::Client::Dial(within(), url_,
                               kToken, fp_);
    ASSERT_TRUE(c) << c.error().message();
    json::Value p{{"name", name}, {"hostname", hostname}, {"username", user}, {"pid", pid}};
    // An empty identity or version leaves its key out of the request, which is how a test gets a
    // host that has not reported it.
    if (!identity.empty()) p["git_identity"] = identity;
    if (!version.empty()) p["version"] = version;
    json::Value out;
    auto st = (*c)->Call(within(),
                         "toolhost.register", p, &out);
    ASSERT_TRUE(st) << st.error().message();
    // The registration lasts as long as the connection, so the client must be kept. The position
    // follows the order of the calls: the first host registered is hosts_[0].
    hosts_.push_back(std::move(*c));
  }
  // Builds the "created … updated …" part of a list line from the stored row, since the times are
  // not known when the test is written. A missing credential fails the test and gives an empty
  // string.
  std::string credentialTimes(const std::string& name) {
    auto c = db::GetCredential(*db_, Context::Background(), "web", name);
    EXPECT_TRUE(c) << name;
    if (!c) return "";
    return "created " + RFC3339(c->CreatedAt) + "  updated " + RFC3339(c->UpdatedAt);
  }

  std::vector<std::unique_ptr<rpc::Client>> hosts_;
  std::string seen_;  // every output of every command
  std::vector<CancelFunc> cancels_;
};


// Follows a secret from its four sources into the store and out again through list and show, which
// name the secret fields but do not print their values.
TEST_F(AdminVerbs, KeysFromTheShell) {
  // The secret is the first line that holds text, without the spaces around it: the blank lines
  // and "second line" must not end up in the stored value.
  const std::string file_key = writeFile("key.txt", "\n  \n   " + kMarker + "-file  \nsecond line\n");
  // Lines of spaces and tabs count as no secret at all, which is a refusal and not an empty
  // credential.
  const std::string blank_file = writeFile("blank.txt", "\n   \n\t\n");
  // The path is not created, so the expected message ends with the system's own text for a missing
  // file.
  const std::string missing = dir_.Join("missing.txt");
  runCases({
      {{"key", "list"}, "", false, {}, 0, "no credentials configured\n", ""},
      // The four secret sources.
      {{"key", "add", "web", "fc", "-"}, "\n" + kMarker + "\n\n", false, {}, 0, "credential web/fc stored\n", ""},
      {{"key", "add", "web", "named"}, "\n  account=team-9 \n\napi_key=" + kMarker + "\nx = y\n", false, {}, 0,
       "credential web/named stored\n", ""},
      {{"key", "add", "web", "envk", "--public", "account", "--field", "account=team-1", "--from-env", "KIV_T_KEY"},
       "", false, {{"KIV_T_KEY", kMarker + "-env"}}, 0, "credential web/envk stored\n", ""},
      {{"key", "add", "web", "filek", "--from-file", file_key}, "", false, {}, 0, "credential web/filek stored\n", ""},
      // Refused words: the command's help, exit 2, nothing sent.
      {{"key", "add", "web"}, "", false, {}, 2, "", "kiv-agent: key add"},
      {{"key", "add", "web", "a", "b", "-"}, kMarker, false, {}, 2, "", "kiv-agent: key add"},
      {{"key", "add", "web", "a", "--bogus"}, "", false, {}, 2, "", "kiv-agent: key add"},
      {{"key", "add", "web", "a", "--public", "-", "-"}, kMarker, false, {}, 2, "", "kiv-agent: key add"},
      {{"key", "add", "web", "a", "--from-env"}, "", false, {}, 2, "", "kiv-agent: key add"},
      // Plain refusals, exit 1, nothing sent.
      {{"key", "add", "web", "a", "-", "--from-env", "KIV_T_KEY"}, "", false, {{"KIV_T_KEY", kMarker}}, 1, "",
       "kiv-agent: at most one secret source: '-' (the whole piped stdin as api_key), --from-env VAR or --from-file "
       "PATH\n"},
      {{"key", "add", "web", "a", "--field", "account=x", "-"}, kMarker, false, {}, 1, "",
       "kiv-agent: refusing --field account: its name is not declared with --public, so its value would be a secret "
       "written on the command line; read secret values from stdin, --from-env or --from-file\n"},
      {{"key", "add", "web", "a", "--field", "account", "-"}, kMarker, false, {}, 1, "",
       "kiv-agent: invalid --field \"account\": want name=value\n"},
      {{"key", "add", "web", "a", "--field", "account=", "-"}, kMarker, false, {}, 1, "",
       "kiv-agent: invalid --field \"account=\": want name=value\n"},
      {{"key", "add", "web", "a", "--public", "api_key", "--field", "api_key=shown", "-"}, kMarker, false, {}, 1, "",
       "kiv-agent: field \"api_key\" set twice (second source: -)\n"},
      {{"key", "add", "web", "a", "--public", "api_key", "--from-env", "KIV_T_KEY"}, "", false,
       {{"KIV_T_KEY", kMarker}}, 1, "",
       "kiv-agent: no secret field: the secret (the conventional api_key field) must come from stdin, --from-env VAR "
       "or --from-file PATH, never from the command line\n"},
      // /dev/null is no terminal: it is an empty input, and the refusal says so.
      {{"key", "add", "web", "a"}, "", true, {}, 1, "",
       "kiv-agent: no secret value read from stdin: pipe one name=value per line, or pass '-' to store the whole "
       "piped value (key add <service> <name> -)\n"},
      {{"key", "add", "web", "a", "-"}, "", true, {}, 1, "",
       "kiv-agent: no secret value read from stdin: pipe the api_key value in (key add <service> <name> - < key) or "
       "use --from-env/--from-file\n"},
      {{"key", "add", "web", "a", "-"}, " \n\n", false, {}, 1, "",
       "kiv-agent: no secret value read from stdin: pipe the api_key value in (key add <service> <name> - < key) or "
       "use --from-env/--from-file\n"},
      {{"key", "add", "web", "a"}, "\n \n\n", false, {}, 1, "",
       "kiv-agent: no secret value read from stdin: pipe one name=value per line, or pass '-' to store the whole "
       "piped value (key add <service> <name> -)\n"},
      {{"key", "add", "web", "a"}, "\n\nx=1\n\n  \ny=2\n" + kMarker + "\n", false, {}, 1, "",
       "kiv-agent: stdin line 3: not a name=value line; to store the whole piped value as the api_key field pass '-' "
       "(key add <service> <name> -), or use --from-env/--from-file\n"},
      {{"key", "add", "web", "a"}, "=" + kMarker + "\n", false, {}, 1, "",
       "kiv-agent: stdin line 1: empty field name in a name=value line\n"},
      {{"key", "add", "web", "a"}, "api_key=" + kMarker + "\nb=\n", false, {}, 1, "",
       "kiv-agent: stdin line 2: empty value in a name=value line\n"},
      {{"key", "add", "web", "a"}, "k=" + kMarker + "\nk=2\n", false, {}, 1, "",
       "kiv-agent: stdin line 2: a field set on an earlier line is set again\n"},
      {{"key", "add", "web", "a", "--public", "account", "--field", "account=1"}, "account=2\n", false, {}, 1, "",
       "kiv-agent: field \"account\" set twice (second source: stdin)\n"},
      {{"key", "add", "web", "a", "--from-env", "KIV_T_UNSET"}, "", false, {}, 1, "",
       "kiv-agent: environment variable KIV_T_UNSET is empty or unset\n"},
      {{"key", "add", "web", "a", "--from-file", blank_file}, "", false, {}, 1, "",
       "kiv-agent: file " + blank_file + " holds no secret value\n"},
      {{"key", "add", "web", "a", "--from-file", missing}, "", false, {}, 1, "",
       "kiv-agent: read " + missing + ": No such file or directory\n"},
      // The server's refusal comes back as it is.
      {{"key", "add", "mail", "a", "-"}, kMarker, false, {}, 1, "",
       "kiv-agent: rpc -32000: unknown credential service \"mail\" (services: web)\n"},
  });
  // None of the refused commands may have left something behind, not even those that carried a
  // usable secret next to a bad flag.
  EXPECT_FALSE(db::GetCredential(*db_, Context::Background(), "web", "a"));
  // A missing credential yields an empty map, so the comparison fails with a readable difference
  // instead of dereferencing nothing.
  auto stored = [&](const std::string& name) {
    auto c = db::GetCredential(*db_, Context::Background(), "web", name);
    EXPECT_TRUE(c) << name;
    return c ? c->Fields : std::map<std::string, std::string>{};
  };
  EXPECT_EQ(stored("fc"), (std::map<std::string, std::string>{{"api_key", kMarker}}));
  // Whole maps are compared, so an extra field would fail as well. The spaces in the last pair are
  // intended: they show that the line is split at the equals sign and not trimmed around it.
  EXPECT_EQ(stored("named"),
            (std::map<std::string, std::string>{{"account", "team-9"}, {"api_key", kMarker}, {"x ", " y"}}));
  // The public field and the secret one are stored side by side; being declared public changes
  // what may be shown, not where the value is kept.
  EXPECT_EQ(stored("envk"), (std::map<std::string, std::string>{{"account", "team-1"}, {"api_key", kMarker + "-env"}}));
  // The value came from the middle of the file, with the spaces on both sides gone.
  EXPECT_EQ(stored("filek"), (std::map<std::string, std::string>{{"api_key", kMarker + "-file"}}));

  // Read once, because several of the expected texts below contain it.
  const std::string envk = credentialTimes("envk");
  // The table is built before its first command runs, so the times of web/fc can still be read
  // although a later row removes it. The list is sorted by service and name. For web/named even
  // account is shown as secret, since a field is public only when it was declared with --public;
  // web/envk did that and gets its value printed. `delete` does the same as `rm`, and removing a
  // credential twice is refused.
  runCases({
      {{"key", "list"}, "", false, {}, 0,
       "web/envk  " + envk + "\nweb/fc  " + credentialTimes("fc") + "\nweb/filek  " + credentialTimes("filek") +
           "\nweb/named  " + credentialTimes("named") + "\n",
       ""},
      {{"key", "list", "--all"}, "", false, {}, 2, "", "kiv-agent: key list"},
      {{"key", "show", "web", "envk"}, "", false, {}, 0,
       "web/envk  " + envk + "\n  secret: api_key\n  public: account=team-1\n", ""},
      {{"key", "show", "web", "named"}, "", false, {}, 0,
       "web/named  " + credentialTimes("named") + "\n  secret: account, api_key, x \n", ""},
      {{"key", "show", "-v", "web", "envk"}, "", false, {}, 0,
       "key web/envk\n  service: web  # the credential service (which tool family the key belongs to)\n  name: envk  "
       "# the credential's name within the service\n  created: " +
           RFC3339(db::GetCredential(*db_, Context::Background(), "web", "envk")->CreatedAt) +
           "  # when the credential was stored\n  updated: " +
           RFC3339(db::GetCredential(*db_, Context::Background(), "web", "envk")->UpdatedAt) +
           "  # when the credential was last changed\n  secret: api_key  # the secret field names; values are never "
           "read back\n  public: account=team-1  # a public field and its value (not secret)\n",
       ""},
      {{"key", "show", "web", "envk", "--json"}, "", false, {}, 2, "",
       "kiv-agent: unknown flag: --json (usage: key show [-v|--verbose] <service> <name>)\n"},
      {{"key", "show", "web", "ghost"}, "", false, {}, 1, "",
       "kiv-agent: rpc -32000: no credential web/ghost; `key list` shows the ones that exist\n"},
      {{"key", "rm", "web", "fc"}, "", false, {}, 0, "credential web/fc removed\n", ""},
      {{"key", "delete", "web", "fc"}, "", false, {}, 1, "",
       "kiv-agent: rpc -32000: no credential web/fc; `key list` shows the ones that exist\n"},
      {{"key"}, "", false, {}, 2, "", "kiv-agent: "},
  });
  // The times in the long form vary, so the beginning and the end are checked and not the whole.
  auto verbose = run({"key", "list", "-v"});
  EXPECT_EQ(verbose.status, 0);
  EXPECT_THAT(verbose.out, StartsWith("key web/envk\n  key: web/envk  # the credential's service/name\n  created: "));
  EXPECT_THAT(verbose.out, EndsWith("  # when the credential was last changed\n"));
  // The child runs in a zone with this offset, so its presence would mean that a time was printed
  // in local form.
  EXPECT_THAT(verbose.out, Not(HasSubstr("+09:00")));
}

// Expected texts are taken from the catalog loaded in this process, so the test follows a change
// in the built-in blocks, except for the figures written out below.
TEST_F(AdminVerbs, CatalogFromTheShell) {
  auto cat = catalog::Load();
  ASSERT_TRUE(cat) << cat.error().message();
  auto list = run({"catalog", "list"});
  ASSERT_EQ(list.status, 0) << list.err;
  EXPECT_THAT(list.out, StartsWith("providers:\n  "));
  // The list lines its figures up behind the longest model key. Both built-in keys have 23
  // characters, so here each is followed by two spaces.
  size_t width = 0;
  for (const auto& [key, m] : (*cat)->models()) width = std::max(width, key.size());
  // Builds one expected row. The newline in front and the one at the end tie the match to a whole
  // line, so a row with something added to it would not match.
  auto modelLine = [&](const std::string& key, const std::string& figure) {
    return "\n  " + key + std::string(width + 2 - key.size(), ' ') + figure + "  last checked " +
           (*cat)->FindModel(key)->last_checked + "\n";
  };
  EXPECT_THAT(list.out, HasSubstr("\nmodels:\n"));
  EXPECT_THAT(list.out, HasSubstr(modelLine("deepseek/deepseek-flash", "usable_context 125000")));
  // A model without a measured window shows a dash, not 0.
  EXPECT_THAT(list.out, HasSubstr(modelLine("anthropic/claude-opus-5", "-")));
  // The provider's own row names the models that belong to it, apart from the models section
  // below.
  EXPECT_THAT(list.out, HasSubstr("models: deepseek/deepseek-flash"));

  // Dereferenced directly: these names are in the built-in catalog. The texts end without a
  // newline, so the expected output adds it.
  const std::string provider_yaml = *(*cat)->Render("deepseek");
  const std::string plain_yaml = *(*cat)->Render("anthropic/claude-opus-5");
  const std::string flash_yaml = *(*cat)->Render("deepseek/deepseek-flash");
  // The staleness line is for models only, hence the provider's text stands alone. The two models
  // are both unknown, for different reasons: one block names no fingerprint, so no observation
  // could settle it, while the other has one but nothing has been observed yet.
  runCases({
      {{"catalog", "show", "deepseek"}, "", false, {}, 0, provider_yaml + "\n", ""},
      {{"catalog", "show", "anthropic/claude-opus-5"}, "", false, {}, 0,
       plain_yaml +
           "\nstaleness (unknown): the block names no system_fingerprint: staleness cannot be judged, last checked "
           "is the only bound\n",
       ""},
      {{"catalog", "show", "deepseek/deepseek-flash"}, "", false, {}, 0,
       flash_yaml +
           "\nstaleness (unknown): no response through provider row \"deepseek\" has observed this model yet: "
           "nothing to compare the block's fingerprint against\n",
       ""},
      {{"catalog", "show", "-x"}, "", false, {}, 2, "", "kiv-agent: catalog show"},
      {{"catalog", "list", "all"}, "", false, {}, 2, "", "kiv-agent: catalog list"},
      {{"catalog", "show", "nosuch/model"}, "", false, {}, 1, "",
       "kiv-agent: rpc -32000: no model \"nosuch/model\" in the catalog (models: "},
      {{"catalog"}, "", false, {}, 2, "", "kiv-agent: "},
  });
  // 2026-03-14T09:26:53Z
  svc_->ObservedFingerprints().Observe("deepseek", "deepseek-flash", "deepseek-flash-0914",
                                       (*cat)->FindModel("deepseek/deepseek-flash")->system_fingerprint,
                                       1773480413000);
  // The observation was filed straight into the server's ledger in this process, so no model call
  // is needed. The same command as in the table now gives a different last line.
  auto observed = run({"catalog", "show", "deepseek/deepseek-flash"});
  EXPECT_EQ(observed.status, 0) << observed.err;
  // The fingerprint is the block's own, hence "current". The time was filed in milliseconds and is
  // printed in UTC, and the served name appears because it differs from the requested one.
  EXPECT_EQ(observed.out, flash_yaml + "\nstaleness (current): provider row \"deepseek\" last observed fingerprint " +
                              (*cat)->FindModel("deepseek/deepseek-flash")->system_fingerprint +
                              " at 2026-03-14T09:26:53Z, served as deepseek-flash-0914: it matches the block's — "
                              "observed by deepseek\n");
}

// Three kinds of host appear together: one that reports everything but its confinement, one that
// reports as little as it can, and one that exists as a record without a connection.
TEST_F(AdminVerbs, ToolHostsFromTheShell) {
  // Must run before the first registration, since a registration also creates a record that the
  // list would show.
  runCases({{{"tool-host", "list"}, "", false, {}, 0, "no tool hosts registered\n", ""}});
  registerHost("builder", "box1", "ci", 4242, "CI Bot <ci@example.test>", "abc123 2026-12-01");
  // At 39 characters it does not fit the padded name column. The row then runs on after two
  // spaces, with the name uncut.
  const std::string long_name = "a-tool-host-name-longer-than-28-columns";
  registerHost(long_name, "box2", "dev", 7, "", "");
  // A record made directly in the store, without a connection. Its two empty pins are printed as
  // any@any.
  ASSERT_TRUE(db::CreateHostRecord(*db_, Context::Background(), db::HostRecord{"old", "", ""}));
  // The project refers to the host by name, and that reference is what makes the server refuse to
  // forget "old" further down.
  db::Project pinned;
  pinned.Name = "app";
  pinned.Host = "old";
  ASSERT_TRUE(db::AddProject(*db_, Context::Background(), pinned));
  // Registration times, as the list shows them on this machine's clock in the child's zone.
  json::Value listed;
  // Asks the server itself for the registration times, over the connection of the first host,
  // because the test cannot know them in advance.
  ASSERT_TRUE(hosts_[0]->Call(within(),
                              "toolhost.list", std::nullopt, &listed));
  std::map<std::string, std::string> since;
  for (const auto& h : listed["hosts"]) {
    // From milliseconds to seconds, then nine hours on. gmtime_r applies no zone of its own, so
    // the shifted value formats as Tokyo time: a `since` of 0 would give 32400 seconds and print
    // as 09:00:00.
    time_t secs = h["since"].get<int64_t>() / 1000 + 9 * 3600;  // Asia/Tokyo has no daylight saving
    struct tm tm {};
    gmtime_r(&secs, &tm);
    char buf[16];
    // The text takes eight characters and the terminator, which the buffer of 16 holds.
    std::strftime(buf, sizeof buf, "%H:%M:%S", &tm);
    since[h["name"]] = buf;
  }
  // Follows the host that registered without an identity. The other connected host shows its
  // identity at the same place in the row.
  const std::string nogit =
      "  NO git identity — this host's commits will fail (set one as its unix user: git config --global "
      "user.name/user.email)";
  // The list is sorted by name, connected or not. Registering wrote the pins by itself, which is
  // why the rows show dev@box2 and ci@box1 without a `set`. `set` changes the record and not the
  // running host: it may pin box9 while the host stays connected from box1. An unknown field is
  // turned down as a usage error, an unknown host by the server, hence exit 2 against 1. "old"
  // cannot be forgotten while a project uses it, whereas "builder" can, even while connected.
  runCases({
      {{"tool-host", "list"}, "", false, {}, 0,
       long_name + "  dev@box2 (pid 7, since " + since[long_name] + ")" + nogit +
           "  build not reported  confinement not reported  record pins dev@box2\n"
           "builder                       ci@box1 (pid 4242, since " + since["builder"] +
           ")  identity CI Bot <ci@example.test>  build abc123 2026-12-01  confinement not reported  record pins ci@box1\n"
           "old                           recorded, not connected  record pins any@any\n",
       ""},
      {{"tool-host", "list", "-detach", "-v"}, "", false, {}, 0,
       "tool-host " + long_name + "\n  name: " + long_name +
           "  # the name the host announces itself under\n  hostname: box2  # the machine the host runs on\n  "
           "username: dev  # the unix user the host runs as\n  pid: 7  # the host's process id\n  since: " +
           since[long_name] +
           "  # when the host registered (client-local clock)\n  build: -  # the build the host was started from, as "
           "`kiv-agent version` prints it there; empty = the host reported none\n  git identity: -  # the git "
           "identity (name <email>) the host's unix user has configured, empty = commits will fail\n"
           "  confinement: -  # what keeps the host's git, shell and project-command processes to their write "
           "level: the kernel's Landlock (its ABI), or only the words of each call when the kernel has none\n"
           "  record pins: "
           "dev@box2  # the machine and unix user a host registering under this name must report (empty = not "
           "pinned)\n"
           "tool-host builder\n  name: builder  # the name the host announces itself under\n  hostname: box1  # the "
           "machine the host runs on\n  username: ci  # the unix user the host runs as\n  pid: 4242  # the host's "
           "process id\n  since: " +
           since["builder"] +
           "  # when the host registered (client-local clock)\n  build: abc123 2026-12-01  # the build the host was "
           "started from, as `kiv-agent version` prints it there; empty = the host reported none\n  git identity: CI "
           "Bot <ci@example.test>  # the git identity (name <email>) the host's unix user has configured, empty = "
           "commits will fail\n"
           "  confinement: -  # what keeps the host's git, shell and project-command processes to their write "
           "level: the kernel's Landlock (its ABI), or only the words of each call when the kernel has none\n"
           "  record pins: ci@box1  # the machine and unix user a host registering under this "
           "name must report (empty = not pinned)\n"
           "tool-host old\n  name: old  # the name the host announces itself under\n  state: recorded, not connected "
           " # the host is not registered right now: a session routed here is refused until it registers\n  record "
           "pins: any@any  # the machine and unix user a host registering under this name must report (empty = not "
           "pinned)\n",
       ""},
      {{"tool-host", "list", "--all"}, "", false, {}, 2, "", "kiv-agent: tool-host list"},
      {{"tool-host", "set", "builder", "hostname", "box9"}, "", false, {}, 0,
       "tool host \"builder\": hostname now box9 (record pins ci@box9)\n", ""},
      {{"tool-host", "set", "builder", "user", ""}, "", false, {}, 0,
       "tool host \"builder\": user unpinned — a host registering under the name is accepted on any machine as any "
       "user (name-only trust)\n",
       ""},
      {{"tool-host", "set", "builder", "colour", "red"}, "", false, {}, 2, "",
       "kiv-agent: unknown tool host field \"colour\" (want hostname or user)\n"},
      {{"tool-host", "set", "builder", "user"}, "", false, {}, 2, "", "kiv-agent: tool-host set"},
      {{"tool-host", "set", "ghost", "user", "x"}, "", false, {}, 1, "",
       "kiv-agent: rpc -32000: tool host \"ghost\" not found; `tool-host list` shows the ones that exist\n"},
      {{"tool-host", "forget", "old"}, "", false, {}, 1, "", "kiv-agent: rpc -32000: "},
      {{"tool-host", "forget"}, "", false, {}, 2, "", "kiv-agent: tool-host forget"},
      {{"tool-host", "forget", "builder"}, "", false, {}, 0,
       "forgot tool host \"builder\" — the next host to register under the name creates a fresh record\n", ""},
  });
  // The refused forget changed nothing; the other one took the record away.
  EXPECT_TRUE(db::GetHostRecord(*db_, Context::Background(), "old"));
  EXPECT_FALSE(db::GetHostRecord(*db_, Context::Background(), "builder"));
  // Run again because the table compares only the start of the error; this looks for the name of
  // the project that stands in the way.
  auto refused = run({"tool-host", "forget", "old"});
  EXPECT_THAT(refused.err, HasSubstr("app"));
  auto after = run({"tool-host", "list"});
  // Forgetting takes the record and leaves the connection: the host is still listed with its real
  // machine and user, and the pins give way to a note that no record exists.
  EXPECT_THAT(after.out, HasSubstr("builder                       ci@box1 (pid 4242, since " + since["builder"] +
                                   ")  identity CI Bot <ci@example.test>  build abc123 2026-12-01  confinement not reported  no record yet "
                                   "(the next registration creates one)\n"));
}

// Takes a purpose through add, set, show and removal. The later checks read what the earlier rows
// stored.
TEST_F(AdminVerbs, PurposesFromTheShell) {
  // Has no final newline, so the description printed later is this text and nothing more.
  const std::string desc_file = writeFile("desc.txt", "from a file");
  // The tool list is split at commas and trimmed, so " read, grep " gives two names. Instructions
  // may come as words, joined with a space ("read only" is 9 bytes), or from standard input with
  // the final newline kept: 10 + 1 + 1 + 5 + 1 = 18 bytes. A description does not read standard
  // input, so piping it is a usage error. With --from-file the extra words are ignored. `show`
  // indents each line of the instructions by four spaces, the empty one included.
  runCases({
      {{"purpose", "add", "docs", "--write", "none", "--tools", " read, grep "}, "", false, {}, 0,
       "purpose \"docs\" added (write none, tools closed: read, grep)\n", ""},
      {{"purpose", "add", "free", "-w", "any", "--bare", "--tools", "open"}, "", false, {}, 0,
       "purpose \"free\" added (write any, tools open)\n", ""},
      {{"purpose", "add", "x"}, "", false, {}, 2, "",
       "kiv-agent: purpose add needs a write level: usage: purpose add <name> --write <level> [--tools open|a,b,c] "
       "[--bare] (levels: none, no-commit, branch, any)\n"},
      {{"purpose", "add", "x", "-w"}, "", false, {}, 2, "", "kiv-agent: purpose add"},
      {{"purpose", "add", "x", "y", "-w", "none"}, "", false, {}, 2, "", "kiv-agent: purpose add"},
      {{"purpose", "add", "x", "-w", "none", "--colour"}, "", false, {}, 2, "",
       "kiv-agent: unknown flag: --colour (usage: purpose add"},
      {{"purpose", "add", "x", "-w", "none", "--tools", "a,b,a"}, "", false, {}, 2, "",
       "kiv-agent: --tools \"a,b,a\": tools list names \"a\" twice\n"},
      {{"purpose", "add", "x", "-w", "sometimes"}, "", false, {}, 1, "", "kiv-agent: rpc -32000: "},
      {{"purpose", "set", "docs", "instructions", "read", "only"}, "", false, {}, 0,
       "purpose \"docs\": instructions set (9 bytes)\n", ""},
      {{"purpose", "set", "docs", "instructions"}, "first line\n\nthird\n", false, {}, 0,
       "purpose \"docs\": instructions set (18 bytes)\n", ""},
      {{"purpose", "set", "docs", "instructions"}, "", true, {}, 2, "", "kiv-agent: purpose set"},
      {{"purpose", "set", "docs", "description"}, "piped text", false, {}, 2, "", "kiv-agent: purpose set"},
      {{"purpose", "set", "docs", "description", "--from-file", desc_file, "ignored", "words"}, "", false, {}, 0,
       "purpose \"docs\": description = \"from a file\"\n", ""},
      {{"purpose", "set", "docs", "description", "--from-file", dir_.Join("nofile")}, "", false, {}, 1, "",
       "kiv-agent: read " + dir_.Join("nofile") + ": No such file or directory\n"},
      {{"purpose", "set", "docs", "write", "branch"}, "", false, {}, 0, "purpose \"docs\": write = \"branch\"\n", ""},
      {{"purpose", "set", "ghost", "write", "none"}, "", false, {}, 1, "", "kiv-agent: rpc -32000: "},
      {{"purpose", "show", "docs"}, "", false, {}, 0,
       "purpose \"docs\"\n  description: from a file\n  write level: branch — commits, on a branch; the default "
       "branch is not its to move\n  tools: closed: read, grep\n  projects: (none)\n  instructions:\n    first "
       "line\n    \n    third\n",
       ""},
      {{"purpose", "show", "free"}, "", false, {}, 0,
       "purpose \"free\"\n  write level: any — commits anywhere the user asks, the default branch included\n  tools: "
       "open — every tool the structural filters allow\n  bare: yes — its instructions suppress the project, write, "
       "model, memory and context categories\n  projects: (none)\n  instructions: (none)\n",
       ""},
      {{"purpose", "show", "a", "b"}, "", false, {}, 2, "", "kiv-agent: purpose show"},
      {{"purpose", "rm", "free"}, "", false, {}, 0, "purpose \"free\" deleted\n", ""},
      {{"purpose", "delete", "free"}, "", false, {}, 1, "", "kiv-agent: rpc -32000: "},
      {{"purpose", "rm", "monitor"}, "", false, {}, 1, "", "kiv-agent: rpc -32000: "},
      {{"purpose"}, "", false, {}, 2, "", "kiv-agent: "},
  });
  auto list = run({"purpose", "list", "-v"});
  EXPECT_EQ(list.status, 0) << list.err;
  // write=branch shows that the `set` in the table replaced the "none" given at `add`. The
  // description has a line of its own, set under the second column.
  EXPECT_THAT(list.out, HasSubstr("docs         write=branch     tools=closed: read, grep\n             from a file\n"));
  // Without -v the description is left out, so the plain list keeps to one row per purpose.
  auto plain = run({"purpose", "list"});
  EXPECT_THAT(plain.out, Not(HasSubstr("from a file")));
  EXPECT_THAT(run({"purpose", "list", "docs"}).err, StartsWith("kiv-agent: purpose list"));
}

// Sets, reads and clears the facts kept for a model. Nothing here calls the model, so the
// provider's address need not answer.
TEST_F(AdminVerbs, ModelFactsFromTheShell) {
  // ASSERT, because the model below belongs to this provider and the whole table works on that
  // model.
  ASSERT_EQ(run({"provider", "add", "mock", "http://127.0.0.1:9"}).status, 0);
  ASSERT_EQ(run({"model", "add", "mock/m1"}).status, 0);
  // The tail of one long answer, kept apart so that its row stays readable. It goes with the
  // setting "current-turn".
  const std::string roundtrip_note =
      " — on a caching endpoint, a full-turn cache miss on every user message: the turn that just finished is "
      "re-sent without its reasoning";
  // Rates are printed in a short form that turns 1000000 into 1e+06 and 0.00001 into 1e-05. The
  // euro sign is one character but three bytes in UTF-8, so it fails the same check as "USD". A
  // fact is cleared by an empty value, a missing one or 0, depending on the verb, but serving
  // needs the word "clear" and refuses to run without it. An effort after the model name is
  // accepted where the fact belongs to the model as a whole, as in `cost show`, and refused by
  // `cap`.
  runCases({
      {{"model", "cost", "list"}, "", false, {}, 0, "no model costs set\n", ""},
      {{"model", "cost", "mock/m1", "3", "0.3", "3.75", "15", "$"}, "", false, {}, 0,
       "cost for mock/m1: $3/M in, $0.3/M cache read, $3.75/M cache write, $15/M out ($)\n", ""},
      {{"model", "cost", "show", "mock/m1/high"}, "", false, {}, 0,
       "mock/m1: $3/M in, $0.3/M cache read, $3.75/M cache write, $15/M out ($)\n", ""},
      {{"model", "cost", "mock/m1", "1000000", "0.00001", "0", "0.15", "$"}, "", false, {}, 0,
       "cost for mock/m1: $1e+06/M in, $1e-05/M cache read, $0/M cache write, $0.15/M out ($)\n", ""},
      {{"model", "cost", "list"}, "", false, {}, 0,
       "mock/m1: $1e+06/M in, $1e-05/M cache read, $0/M cache write, $0.15/M out ($)\n", ""},
      {{"model", "cost", "show", "mock/ghost"}, "", false, {}, 1, "", "kiv-agent: no cost set for mock/ghost\n"},
      {{"model", "cost", "mock/m1", "1", "1", "1", "1", "USD"}, "", false, {}, 2, "",
       "kiv-agent: currency \"USD\" must be one single-byte symbol, such as $\n"},
      {{"model", "cost", "mock/m1", "1", "1", "1", "1", "€"}, "", false, {}, 2, "",
       "kiv-agent: currency \"€\" must be one single-byte symbol, such as $\n"},
      {{"model", "cost", "mock/m1", "1", "-1", "1", "1", "$"}, "", false, {}, 2, "",
       "kiv-agent: rates must be non-negative\n"},
      {{"model", "cost", "mock/m1", "1", "abc", "1", "1", "$"}, "", false, {}, 2, "", "kiv-agent: model cost"},
      {{"model", "effort", "mock/m1", "high"}, "", false, {}, 0, "model mock/m1 reasoning effort: high\n", ""},
      {{"model", "effort", "mock/m1/high"}, "", false, {}, 0,
       "model mock/m1 uses the provider's default reasoning effort\n", ""},
      {{"model", "effort", "mock/m1", "extreme"}, "", false, {}, 2, "",
       "kiv-agent: invalid reasoning effort \"extreme\" (valid: none | minimal | low | medium | high | xhigh | max)\n"},
      {{"model", "effort", "ghost/m1", "low"}, "", false, {}, 1, "", "kiv-agent: rpc -32000: "},
      {{"model", "max-tokens", "mock/m1", "8192"}, "", false, {}, 0, "model mock/m1 max output tokens: 8192\n", ""},
      {{"model", "max-tokens", "mock/m1", ""}, "", false, {}, 0,
       "model mock/m1 uses the provider client's default output cap\n", ""},
      {{"model", "max-tokens", "mock/m1", "-5"}, "", false, {}, 2, "",
       "kiv-agent: max-tokens must be a non-negative integer (0 = the client's default), got \"-5\"\n"},
      {{"model", "roundtrip", "mock/m1", "current-turn"}, "", false, {}, 0,
       "model mock/m1 sends back reasoning: current-turn" + roundtrip_note + "\n", ""},
      {{"model", "roundtrip", "mock/m1", "some"}, "", false, {}, 2, "",
       "kiv-agent: invalid reasoning roundtrip \"some\" (valid: all | current-turn | last-K-rounds | none)\n"},
      {{"model", "usable-context", "mock/m1", "90000"}, "", false, {}, 0, "model mock/m1 usable context: 90000 tokens\n",
       ""},
      {{"model", "usable-context", "mock/m1"}, "", false, {}, 0,
       "model mock/m1 has no measured usable context window\n", ""},
      {{"model", "usable-context", "mock/m1", "lots"}, "", false, {}, 2, "",
       "kiv-agent: usable context must be a non-negative integer (0 = none measured), got \"lots\"\n"},
      {{"model", "budget", "mock/m1", "12"}, "", false, {}, 0, "model mock/m1 system-prompt budget: 12 KiB\n", ""},
      {{"model", "budget", "mock/m1", "0"}, "", false, {}, 0,
       "model mock/m1 has no declared system-prompt budget: its assembled prompt is not bounded\n", ""},
      {{"model", "budget", "mock/m1", "1.5"}, "", false, {}, 2, "",
       "kiv-agent: system-prompt budget must be a non-negative integer of KiB (0 = no declared budget), got "
       "\"1.5\"\n"},
      {{"model", "serving", "mock/m1", "32768", "4096", "temp", "0.2"}, "", false, {}, 0,
       "model mock/m1 serving: context 32768, output cap 4096, sampler temp 0.2\n", ""},
      {{"model", "serving", "mock/m1", "32768", "4096"}, "", false, {}, 0,
       "model mock/m1 serving: context 32768, output cap 4096\n", ""},
      {{"model", "serving", "mock/m1", "clear"}, "", false, {}, 0, "model mock/m1 records no serving settings\n", ""},
      {{"model", "serving", "mock/m1"}, "", false, {}, 2, "", "kiv-agent: model serving"},
      {{"model", "serving", "mock/m1", "clear", "5"}, "", false, {}, 2, "",
       "kiv-agent: context must be a positive integer (the window the server runs the model with), got \"clear\"\n"},
      {{"model", "serving", "mock/m1", "100", "0"}, "", false, {}, 2, "",
       "kiv-agent: output cap must be a positive integer (the cap one response is cut at), got \"0\"\n"},
      {{"model", "cap", "mock/m1", "vision"}, "", false, {}, 0, "model mock/m1 capabilities:\n  vision\n", ""},
      {{"model", "cap", "rm", "mock/m1", "vision"}, "", false, {}, 0, "model mock/m1: no capabilities\n", ""},
      {{"model", "cap", "rm", "mock/m1"}, "", false, {}, 2, "", "kiv-agent: model cap"},
      {{"model", "cap", "mock/m1/high", "vision"}, "", false, {}, 2, "",
       "kiv-agent: model cap does not take an effort: \"mock/m1/high\" has a third path segment\n"},
  });
}

}  // namespace
}  // namespace kiv::cmd
