/*
 * Runs the config verbs against a recorder that notes each call as a method name with its
 * parameters and hands back the answer stored under that name, so a test can check both the
 * request and the printed text. A test stores an answer, runs the verb, compares the text or
 * error, and then looks at the calls. Linting works on the file alone and must leave the call list
 * empty, while import, check and sync send the file's content in encoded form along with its path.
 * Misused words are told from other failures by IsUsageError.
 */
#include "verbs/config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <ctime>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "config/deprecation.h"
#include "db/projects/config_sync.h"
#include "db/projects/project_fields.h"
#include "testing/temp_dir.h"
#include "recorder.h"

namespace kiv::verbs {
namespace {

using Json = nlohmann::ordered_json;

using Recorder = RecordingCaller;

// Shared by all the import refusals, whether the file is missing, given twice, or a flag is
// unknown or lacks its value.
constexpr const char* kImportUsage = "usage: config import <file> [--set <name>=<value>]… [--skip-refused] [--apply]";

TEST(ConfigVerbs, UsageRefusals) {
  Recorder c;
  // The verbs have one signature, so a plain function pointer lets a single loop run different
  // verbs with their own arguments.
  struct Case {
    Result<std::string> (*run)(const Context&, Caller&, const Args&);
    Args args;
    std::string want;
  };
  // The flags are not common to all verbs: tree takes -v, but show refuses it and so answers as if
  // no path had been given properly.
  for (const Case& k : std::vector<Case>{
           {ConfigTree, {"-x"}, "usage: config tree [-v] [<path>]"},
           {ConfigTree, {"a", "b"}, "usage: config tree [-v] [<path>]"},
           {ConfigShow, {}, "usage: config show <path>"},
           {ConfigShow, {"-v"}, "usage: config show <path>"},
           {ConfigExport, {"-o"}, "usage: config export [<path>] [-o <file>]"},
           {ConfigExport, {"a", "b"}, "usage: config export [<path>] [-o <file>]"},
           {ConfigLint, {}, "usage: config lint <file>"},
           {ConfigImport, {}, kImportUsage},
           {ConfigImport, {"f", "--set"}, kImportUsage},
           {ConfigImport, {"f", "g"}, kImportUsage},
           {ConfigImport, {"f", "--force"}, kImportUsage},
       }) {
    auto r = k.run(kCtx, c, k.args);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(IsUsageError(r.error()));
    EXPECT_EQ(r.error().message(), k.want);
  }
  // Checked once after the loop, on a recorder shared by all cases, so a single request from any
  // refused command would fail the test.
  EXPECT_TRUE(c.calls.empty());
}

TEST(ConfigVerbs, TreeAndShow) {
  Recorder c;
  c.answers["config.tree"] = Json::parse(R"({"nodes": []})");
  // The verbose flag travels as "values": true. Without it, as in the call after this one, the key
  // is absent rather than false, while the path is sent even when empty.
  auto r = ConfigTree(kCtx, c, {"--verbose", "projects/x"});
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, "no configuration nodes under projects/x");
  EXPECT_EQ(c.calls.back().second, Json::parse(R"({"path": "projects/x", "values": true})"));
  EXPECT_EQ(*ConfigTree(kCtx, c, {}), "no configuration nodes");
  EXPECT_EQ(c.calls.back().second, Json::parse(R"({"path": ""})"));
  c.answers["config.tree"] = Json::parse(
      R"({"nodes": [{"path": "projects/app", "kind": "projects", "identity": "app", "fields": ["base"], "children": 1},
                    {"path": "projects/app/web", "kind": "projects", "identity": "web"}]})");
  // The child is indented by two spaces under its parent but still shows its full path. The
  // brackets list the fields a node sets, and a node without any gets no brackets.
  EXPECT_EQ(*ConfigTree(kCtx, c, {}), "projects/app  (base)\n  projects/app/web");

  // The three fields cover the three endings. Not set gives "(unset)" whatever the value holds; a
  // source equal to the node's own path gives "set here"; another source, here the parent
  // models/o, is named as the origin.
  c.answers["config.show"] = Json::parse(R"({"path": "models/o/m", "kind": "models", "identity": "o/m", "fields": [
      {"name": "capabilities", "value": "", "set": false},
      {"name": "input", "value": "3", "set": true, "source": "models/o/m"},
      {"name": "output", "value": "1", "set": true, "source": "models/o"}]})");
  EXPECT_EQ(*ConfigShow(kCtx, c, {"models/o/m"}),
            "models/o/m\n  capabilities: (unset)\n  input: 3  (set here)\n  output: 1  (from models/o)");
}

TEST(ConfigVerbs, ShowProjectPrintsTheProjectPage) {
  Recorder c;
  // An answer that carries a "project" object switches show from the field list to the project
  // page, which then needs a second request to learn about the tool host.
  c.answers["config.show"] = Json::parse(R"({"path": "projects/app/web", "kind": "projects", "identity": "app/web",
      "project": {"name": "app/web", "host": "builder", "base": "/src", "sources": {"base": "app", "host": "app/web"}},
      "children": ["app/web/api"]})");
  c.answers["toolhost.list"] = Json::parse(R"({"hosts": [{"name": "builder", "hostname": "m1", "username": "u", "pid": 7}]})");
  auto r = ConfigShow(kCtx, c, {"projects/app/web"});
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_TRUE(r->starts_with("project \"app/web\"\n")) << *r;
  // The registration details come from the second answer, matched by the host name "builder". "set
  // here" follows from the sources entry for host, which names this same project.
  EXPECT_NE(r->find("  tool host: builder (registered: u@m1, pid 7) (set here)"), std::string::npos) << *r;
  // The children in the answer are left off the project page.
  EXPECT_EQ(r->find("app/web/api"), std::string::npos) << *r;
  EXPECT_EQ(c.calls.back().first, "toolhost.list");
}

TEST(ConfigVerbs, ExportToStdoutAndFile) {
  Recorder c;
  c.answers["config.export"] = Json{{"text", "config: 1\nsettings:\n  a:\n    value: x\n"}};
  // The final newline is dropped when the text is returned for printing, but the file written
  // below keeps it byte for byte.
  EXPECT_EQ(*ConfigExport(kCtx, c, {"settings"}), "config: 1\nsettings:\n  a:\n    value: x");
  EXPECT_EQ(c.calls.back().second, Json::parse(R"({"path": "settings"})"));
  kiv::testing::TempDir dir;
  std::string file = dir.Join("out.yaml");
  // Both spellings of the flag set the same value and the last one wins, so only out.yaml is
  // reported as written.
  auto r = ConfigExport(kCtx, c, {"-o=" + dir.Join("ignored.yaml"), "--output=" + file});
  ASSERT_TRUE(r.has_value()) << r.error().message();
  // The count covers the text with its final newline: 10 + 10 + 5 + 13 bytes over four lines make
  // 38.
  EXPECT_EQ(*r, "wrote " + file + " (4 line(s), 38 byte(s))");
  std::ifstream in(file);
  std::stringstream s;
  s << in.rdbuf();
  EXPECT_EQ(s.str(), "config: 1\nsettings:\n  a:\n    value: x\n");
  // A new file is made for its owner alone, whatever the umask.
  const mode_t old_mask = ::umask(0);
  // The umask belongs to the whole process. It is put back right after this call and before any
  // assertion, because a failed ASSERT leaves the test at once and would let later tests run with
  // a mask of 0.
  auto open_mask = ConfigExport(kCtx, c, {"-o", dir.Join("open.yaml")});
  ::umask(old_mask);
  ASSERT_TRUE(open_mask.has_value()) << open_mask.error().message();
  struct stat st;
  ASSERT_EQ(::stat(dir.Join("open.yaml").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Missing parent directories are not created; the export fails instead.
  auto bad = ConfigExport(kCtx, c, {"-o", dir.Join("no/such/dir.yaml")});
  EXPECT_FALSE(bad.has_value());
}

TEST(ConfigVerbs, LintRunsWithoutTheServer) {
  Recorder c;
  kiv::testing::TempDir dir;
  std::string file = dir.Join("config.yaml");
  // The stream is a temporary that closes at the end of the statement, so the content is on disk
  // before the verb opens the file. Writing the same way again further down replaces the old
  // content.
  std::ofstream(file) << "config: 1\nprojects:\n  app:\n    purpose: monitor\n";
  auto r = ConfigLint(kCtx, c, {file});
  ASSERT_FALSE(r.has_value());
  // The message leads with the file and then the project, so a finding can be traced to its place.
  EXPECT_EQ(r.error().message(), file + ": app: purpose \"monitor\" is none of the seeded purposes");
  std::ofstream(file) << "config: 1\nprojects:\n  app:\n    purpose: code\n";
  r = ConfigLint(kCtx, c, {file});
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(*r, file + ": sound");
  EXPECT_FALSE(ConfigLint(kCtx, c, {dir.Join("missing.yaml")}).has_value());
  EXPECT_TRUE(c.calls.empty());
}

TEST(ConfigVerbs, ProjectPageLabelsFieldsAndCarriesTheSyncLine) {
  // The sync time is printed in local time, so the zone is fixed first, and tzset makes the C
  // library take up the new value. With UTC, 1772355900 gives 2026-03-01 09:05.
  setenv("TZ", "UTC", 1);
  tzset();
  auto p = db::Project::FromJSON(Json::parse(R"({"name": "app", "host": "builder", "test_command": "make check",
      "cost_ceiling": 2.5, "sources": {"host": "app", "test_command": "app", "cost_ceiling": "app"},
      "config_sync": {"root": "app", "commit": "0123456789abcdef", "blob": "fedcba9876543210", "synced_at": 1772355900,
                      "notice_only": true, "keep_local": [], "drift": ["app.base", "app.host"]}})"));
  ASSERT_TRUE(p.has_value()) << p.error().message();
  // With no host information passed in, the tool host line shows only the name, without the
  // "registered" part that the page in the earlier test has.
  std::string page = formatProject(*p, std::nullopt, false);
  EXPECT_NE(page.find("\n  tool host: builder (set here)\n"), std::string::npos) << page;
  EXPECT_NE(page.find("\n  test: make check (set here)\n"), std::string::npos) << page;
  EXPECT_NE(page.find("\n  cost ceiling: 2.5 (set here)\n"), std::string::npos) << page;
  // The strategy line appears although the JSON gives no strategy, so a field left unset is still
  // listed.
  EXPECT_NE(page.find("\n  strategy: "), std::string::npos) << page;
  // Blob and commit are cut to their first twelve digits, so fedcba9876543210 prints as
  // fedcba987654. The empty keep_local list adds nothing, and the page ends on this line without a
  // newline.
  EXPECT_TRUE(page.ends_with("\n  config sync: last synced 2026-03-01 09:05 from blob fedcba987654 (commit "
                             "0123456789ab); notice-only; out of sync: app.base, app.host"))
      << page;
  std::string verbose = formatProject(*p, std::nullopt, true);
  EXPECT_NE(verbose.find("  tool host: builder (set here)  # the named tool host this project pins its sessions to\n"),
            std::string::npos)
      << verbose;
  // The sync line has no description, also when verbose.
  EXPECT_TRUE(verbose.ends_with("out of sync: app.base, app.host")) << verbose;

  // A record that has a root but no sync yet gets its own wording instead of a line with an empty
  // time and hashes.
  db::ConfigSyncRecord fresh;
  fresh.Root = "app";
  EXPECT_EQ(formatConfigSync(fresh), "recorded, never synced");
  // Without a record the line disappears altogether, which differs from the "never synced" case
  // above.
  p->ConfigSync.reset();
  EXPECT_EQ(formatProject(*p, std::nullopt, false).find("config sync"), std::string::npos);
}

TEST(ConfigVerbs, LintOfTheLegacyFileNameCarriesTheNote) {
  Recorder c;
  kiv::testing::TempDir dir;
  std::string file = dir.Join("kiv.config.yaml");
  const std::string note = config::DeprecationLine(file) + "\n";
  // Guards the comparisons below: if the notice were empty they would still hold, and the test
  // would pass without showing that a notice is printed.
  ASSERT_GT(note.size(), 1u);
  std::ofstream(file) << "config: 1\nprojects:\n  app:\n    purpose: code\n";
  auto r = ConfigLint(kCtx, c, {file});
  ASSERT_TRUE(r.has_value()) << r.error().message();
  // The notice goes in front of the text both here, on success, and in the error further down, so
  // neither outcome hides it.
  EXPECT_EQ(*r, note + file + ": sound");
  std::ofstream(file) << "config: 1\nprojects:\n  app:\n    purpose: monitor\n";
  r = ConfigLint(kCtx, c, {file});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), note + file + ": app: purpose \"monitor\" is none of the seeded purposes");
}

// The result has two layers. The outer one tells whether the command can be handled without a
// server at all, and the inner one holds the verb's text or error, so both must be checked before
// the text is read.
TEST(ConfigVerbs, LintDispatchesWithoutAServer) {
  kiv::testing::TempDir dir;
  std::string file = dir.Join("config.yaml");
  std::ofstream(file) << "config: 1\nprojects:\n  app:\n    purpose: code\n";
  auto r = DispatchLocal(kCtx, {"config", "lint", file});
  ASSERT_TRUE(r.has_value());
  ASSERT_TRUE(r->has_value()) << (*r).error().message();
  EXPECT_EQ(**r, file + ": sound");
  // A leading slash on the verb is accepted. Misused words still count as handled locally: the
  // outer layer is filled and the inner one holds the usage error.
  auto usage = DispatchLocal(kCtx, {"/config", "lint"});
  ASSERT_TRUE(usage.has_value());
  ASSERT_FALSE(usage->has_value());
  EXPECT_TRUE(IsUsageError(usage->error()));
  // An empty outer layer is no failure; it says that this command has to go to a server.
  EXPECT_FALSE(DispatchLocal(kCtx, {"config", "tree"}).has_value());
  EXPECT_FALSE(DispatchLocal(kCtx, {"session", "list"}).has_value());
}

TEST(ConfigVerbs, ImportSendsTheFileAndPrintsThePlanOrTheReport) {
  Recorder c;
  kiv::testing::TempDir dir;
  std::string file = dir.Join("kiv.config.yaml");
  std::ofstream(file) << "config: 1\n";
  c.answers["config.import"] = Json::parse(R"({"nodes": [{"path": "projects/a", "action": "create", "root": true,
      "fields": null}], "applied": false})");
  // Both spellings of --set may be mixed and may stand before or after the file; the pairs are
  // sent in the order they were given. The stored answer says "applied": false, and the closing
  // sentence follows that answer, not the --apply flag.
  auto r = ConfigImport(kCtx, c, {"--set=a=b", file, "--set", "c=d", "--apply"});
  ASSERT_TRUE(r.has_value()) << r.error().message();
  const std::string note = config::DeprecationLine(file) + "\n";
  EXPECT_EQ(*r, note + "plan: " + file + " → this server\n  nodes to create (1):\n    projects/a  root project\n"
                "  conflicts: none\nNothing has been written. Re-run with --apply to create the 1 node(s).");
  EXPECT_EQ(c.calls.back().second,
            Json::parse(R"({"path": ")" + file + R"(", "text": "Y29uZmlnOiAxCg==", "set": ["a=b", "c=d"], "apply": true})"));

  // The kinds that never import are passed over when asked.
  r = ConfigImport(kCtx, c, {file, "--skip-refused"});
  ASSERT_TRUE(r.has_value()) << r.error().message();
  // Options that were not given are absent from the request, so neither "set" nor "apply" appears
  // here.
  EXPECT_EQ(c.calls.back().second,
            Json::parse(R"({"path": ")" + file + R"(", "text": "Y29uZmlnOiAxCg==", "skip_refused": true})"));

  // Refusals turn the whole call into an error that lists each one, with a blank line between
  // them, in place of the plan.
  c.answers["config.import"] = Json::parse(R"({"nodes": null, "refusals": ["refused: a", "refused: b"], "applied": false})");
  r = ConfigImport(kCtx, c, {file});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), note + "refused: a\n\nrefused: b");

  // A null answer is reported as its own error, without the notice about the file name, so it is
  // not mistaken for an empty plan.
  c.answers["config.import"] = Json();
  r = ConfigImport(kCtx, c, {file});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "config import: the server answered nothing");
  EXPECT_FALSE(ConfigImport(kCtx, c, {dir.Join("missing.yaml")}).has_value());
}

TEST(ConfigVerbs, CheckAndSyncUsageRefusals) {
  Recorder c;
  const std::string check = "usage: config check <file> [--set <name>=<value>]…";
  const std::string sync =
      "usage: config sync <file> [--set <name>=<value>]… [--apply] [--keep-local <node>.<field>]… "
      "[--notice|--no-notice]";
  struct Case {
    Result<std::string> (*run)(const Context&, Caller&, const Args&);
    Args args;
    std::string want;
  };
  // The two verbs differ in what they take: --apply is refused by check, which has nothing to
  // write, but belongs to sync.
  for (const Case& k : std::vector<Case>{
           {ConfigCheck, {}, check},
           {ConfigCheck, {"f", "--set"}, check},
           {ConfigCheck, {"f", "g"}, check},
           {ConfigCheck, {"f", "--apply"}, check},
           {ConfigSync, {}, sync},
           {ConfigSync, {"f", "--keep-local"}, sync},
           {ConfigSync, {"f", "--set"}, sync},
           {ConfigSync, {"f", "g"}, sync},
           {ConfigSync, {"f", "--force"}, sync},
       }) {
    auto r = k.run(kCtx, c, k.args);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(IsUsageError(r.error())) << r.error().message();
    EXPECT_EQ(r.error().message(), k.want);
  }
  EXPECT_TRUE(c.calls.empty());
  // The usage text is passed in so that several verbs can share this parser and still fail with
  // their own line. Pairs are kept whole, so "c=d=e" is not split here.
  auto words = configFileAndSet({"--set=a=b", "f", "--set", "c=d=e"}, check);
  ASSERT_TRUE(words.has_value());
  EXPECT_EQ(words->first, "f");
  EXPECT_EQ(words->second, (std::vector<std::string>{"a=b", "c=d=e"}));
}

TEST(ConfigVerbs, CheckPrintsTheReportAndFailsWithItOnDrift) {
  Recorder c;
  kiv::testing::TempDir dir;
  std::string file = dir.Join("config.yaml");
  std::ofstream(file) << "config: 1\n";
  // A field that only the install has is informational, so the check still succeeds and ends with
  // "in sync". The "here" value is printed as it came, quotes included, and the missing file side
  // prints as nothing.
  c.answers["config.check"] = Json::parse(R"({"roots": ["app"], "diffs": [{"node": "app", "field": "lint_command",
      "class": "install-only field", "here": "\"l\""}]})");
  auto r = ConfigCheck(kCtx, c, {file, "--set=a=b"});
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(*r, "check: " + file +
                    " → this server (roots: app)\n  install-only field (1) — informational: the install's, the file does "
                    "not claim it:\n    app.lint_command  here \"l\", file \nin sync.");
  EXPECT_EQ(c.calls.back().first, "config.check");
  EXPECT_EQ(c.calls.back().second,
            Json::parse(R"({"path": ")" + file + R"(", "text": "Y29uZmlnOiAxCg==", "set": ["a=b"]})"));

  // A project found only in the file is real drift. The verb then fails, with the full report as
  // its error message, so that a script sees a non-zero exit and a reader still gets the details.
  // A difference without a field name shows the node alone.
  c.answers["config.check"] = Json::parse(
      R"({"roots": ["app"], "diffs": [{"node": "app/web", "class": "file-only", "file": "new project"}]})");
  r = ConfigCheck(kCtx, c, {file});
  ASSERT_FALSE(r.has_value());
  EXPECT_FALSE(IsUsageError(r.error()));
  EXPECT_TRUE(r.error().message().starts_with("check: " + file)) << r.error().message();
  EXPECT_NE(r.error().message().find("    app/web   new project\nout of sync — exit non-zero."), std::string::npos);

  c.answers["config.check"] = Json();
  r = ConfigCheck(kCtx, c, {file});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "config check: the server answered nothing");
  auto missing = ConfigCheck(kCtx, c, {dir.Join("missing.yaml")});
  ASSERT_FALSE(missing.has_value());
  // A file that cannot be read fails with the system's own reason after its path.
  EXPECT_EQ(missing.error().message(), "open " + dir.Join("missing.yaml") + ": No such file or directory");
}

TEST(ConfigVerbs, SyncSendsItsOptionsAndPrintsThePlanOrTheRefusals) {
  Recorder c;
  kiv::testing::TempDir dir;
  std::string file = dir.Join("kiv.config.yaml");
  std::ofstream(file) << "config: 1\n";
  const std::string note = config::DeprecationLine(file) + "\n";
  c.answers["config.sync"] = Json::parse(R"({"check": {"roots": ["app"]}, "applied": false})");
  struct Case {
    Args args;
    std::string params;
  };
  const std::string text = R"("text": "Y29uZmlnOiAxCg==")";
  // The notice setting has three states: absent when no flag is given, so the server is told
  // nothing about it, and otherwise true or false by whichever flag came last. --keep-local may be
  // repeated and its values keep their order.
  for (const Case& k : std::vector<Case>{
           {{file}, R"({"path": ")" + file + R"(", )" + text + "}"},
           {{file, "--notice", "--no-notice"}, R"({"path": ")" + file + R"(", )" + text + R"(, "notice": false})"},
           {{"--no-notice", file, "--notice"}, R"({"path": ")" + file + R"(", )" + text + R"(, "notice": true})"},
           {{file, "--apply", "--keep-local", "a.b", "--set", "x=1", "--keep-local", "c/d.e"},
            R"({"path": ")" + file + R"(", )" + text +
                R"(, "set": ["x=1"], "apply": true, "keep_local": ["a.b", "c/d.e"]})"},
       }) {
    auto r = ConfigSync(kCtx, c, k.args);
    ASSERT_TRUE(r.has_value()) << r.error().message();
    // The text joins the check report and the plan with a blank line, and a check without "diffs"
    // reads as full agreement.
    EXPECT_EQ(*r, note + "check: " + file +
                      " → this server (roots: app)\n  in sync: the file and the install agree on every field the check "
                      "compares\nin sync.\n\nNothing to write: the file and the install already agree on every field "
                      "the repository owns.");
    EXPECT_EQ(c.calls.back().second, Json::parse(k.params));
  }

  // The answer holds both a check and refusals. Only the refusals reach the message, after the
  // file name notice, and the report is left out.
  c.answers["config.sync"] = Json::parse(R"({"check": {"roots": ["app"]}, "refusals": ["refused: a", "refused: b"],
      "applied": false})");
  auto r = ConfigSync(kCtx, c, {file, "--apply"});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), note + "refused: a\n\nrefused: b");

  c.answers["config.sync"] = Json();
  r = ConfigSync(kCtx, c, {file});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "config sync: the server answered nothing");
}

}  // namespace
}  // namespace kiv::verbs
