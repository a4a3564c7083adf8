// The project verbs: what each sends, what it refuses before sending anything, and what it
// prints of the answers.
#include "verbs/projects.h"

#include <gtest/gtest.h>

#include <filesystem>

#include <nlohmann/json.hpp>

#include "testing/temp_dir.h"
#include "verbs/projectstate.h"

#include "recorder.h"

namespace kiv::verbs {
namespace {

using Json = nlohmann::ordered_json;

using Recorder = RecordingCaller;

// A resolved project as the server answers it.
Json project(const std::string& name, std::map<std::string, std::string> sources = {},
             std::function<void(db::Project&)> fill = {}) {
  db::Project p;
  p.Name = name;
  // The callback is optional, and calling an empty std::function throws, hence the test. It runs
  // before Sources is assigned, so anything it put there would be overwritten; sources belong in
  // the second argument.
  if (fill) fill(p);
  p.Sources = db::StringMap(sources.begin(), sources.end());
  return p.ToJSON();
}

// Each verb must reject bad words before it talks to the server. The verbs share one signature, so
// a single table of function pointers can run them all.
TEST(ProjectVerbs, RefusedWordsSendNothing) {
  using Run = Result<std::string> (*)(const Context&, Caller&, const Args&);
  struct Case {
    Run run;
    Args args;
    std::string want;
  };
  const std::string set_usage =
      "usage: project set <name> <field> <value> (the fields are the lines of `project show <name>`; env takes "
      "NAME=value pairs, whitespace-separated)";
  // Too few or too many words give the plain usage line, while an unknown flag is named with the
  // usage in brackets after it. `project unset` with a key on a field other than env has its own
  // message, which shows the form that would work.
  for (const auto& c : std::vector<Case>{
           {ProjectAddArgs, {}, "usage: project add <name> [base-path]"},
           {ProjectAddArgs, {"a", "b", "c"}, "usage: project add <name> [base-path]"},
           {ProjectAddArgs, {"a", "-x"}, "unknown flag: -x (usage: project add <name> [base-path])"},
           {ProjectShowArgs, {}, "usage: project show [-v|--verbose] <name>"},
           {ProjectShowArgs, {"a", "b"}, "usage: project show [-v|--verbose] <name>"},
           {ProjectShowArgs, {"-x", "a"}, "unknown flag: -x (usage: project show [-v|--verbose] <name>)"},
           {ProjectSet, {"a", "test"}, set_usage},
           {ProjectUnset, {"a"},
            "usage: project unset <name> <field> [<key>] (the fields are the lines of `project show <name>`; only env "
            "takes a key)"},
           {ProjectUnset, {"a", "test", "PATH"},
            "usage: project unset <name> <field> — only env takes a key: project unset <name> env <key>"},
           {projectAttribute, {"add", "a"},
            "usage: project attribute add <name> <attr> | project attribute rm <name> <attr>"},
           {projectAttribute, {"list", "a", "x"}, "usage: project attribute add|rm <name> <attr> (unknown subcommand \"list\")"},
           {ProjectDeleteArgs, {}, "usage: project rm [-r] <name>"},
           {ProjectDeleteArgs, {"a", "b"}, "usage: project rm [-r] <name>"},
           {ProjectDeleteArgs, {"--all", "a"}, "unknown flag: --all (usage: project rm [-r] <name>)"},
           {ProjectClone, {"a"}, "usage: project template <new-name> <from-project>"},
           {ProjectClone, {"a", "-b"}, "unknown flag: -b (usage: project template <new-name> <from-project>)"},
           {ProjectDetect, {}, "usage: project detect [--force] <name> [path]"},
           {ProjectDetect, {"a", "b", "c"}, "usage: project detect [--force] <name> [path]"},
           {ProjectDetect, {"--bogus", "a"}, "unknown flag: --bogus (usage: project detect [--force] <name> [path])"},
           {ProjectContextSyncArgs, {}, "usage: project context sync <name>"},
           {ProjectContextRefreshArgs, {"now"}, "usage: project context refresh"},
       }) {
    // A new recorder for each row keeps one verb's calls from being blamed on the next.
    Recorder r;
    auto out = c.run(kCtx, r, c.args);
    ASSERT_FALSE(out) << c.want;
    EXPECT_TRUE(IsUsageError(out.error())) << c.want;
    EXPECT_EQ(out.error().message(), c.want);
    EXPECT_TRUE(r.calls.empty()) << c.want;
  }
}

TEST(ProjectVerbs, AddReportsCreatedExistingAndBuiltinProjects) {
  Recorder r;
  r.answers["project.add"] = Json{{"project", project("web", {}, [](db::Project& p) {
                                     p.Host = "build";
                                     p.Base = "/src/web";
                                   })},
                                  {"created", true}};
  // The path is cleaned before it is sent: "/src/./tmp/../web/" loses its dot, its parent step and
  // its last slash and becomes "/src/web". The printed host is "build" from the answer, although
  // the request carries an empty one.
  auto out = ProjectAddArgs(kCtx, r, {"web", "/src/./tmp/../web/"});
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(*out, "project \"web\" configured (purpose (none), host build)");
  ASSERT_EQ(r.calls.size(), 1u);
  EXPECT_EQ(r.calls[0].second["name"], "web");
  EXPECT_EQ(r.calls[0].second["base"], "/src/web");
  EXPECT_EQ(r.calls[0].second["host"], "");
  // A host that was not given goes out as an empty string, but setup_command is left out of the
  // request altogether.
  EXPECT_FALSE(r.calls[0].second.contains("setup_command"));

  // A relative base is made absolute against the working directory.
  r.calls.clear();
  ASSERT_TRUE(ProjectAddArgs(kCtx, r, {"web", "sub/../dir"}));
  EXPECT_EQ(r.calls[0].second["base"], (std::filesystem::current_path() / "dir").string());

  // A project that already exists is a success, not an error: the text says what is there and how
  // to change it. The missing base is shown as a dash.
  r.answers["project.add"] = Json{{"project", project("web")}, {"created", false}};
  out = ProjectAddArgs(kCtx, r, {"web"});
  ASSERT_TRUE(out);
  EXPECT_EQ(*out, "project \"web\" already configured (base -, purpose (none)) — left as it is; project set \"web\" "
                  "<field> <value> changes it");

  // The same `created: false` turns into an error if the answered project is built in, since the
  // advice to change it with `project set` is not given for one of those.
  r.answers["project.add"] =
      Json{{"project", project("local", {}, [](db::Project& p) { p.Builtin = true; })}, {"created", false}};
  out = ProjectAddArgs(kCtx, r, {"local"});
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().message(), "project \"local\" is built-in and cannot be re-created");
}

TEST(ProjectVerbs, ListPrintsTheTreeOrVerboseBlocks) {
  Recorder r;
  Json list = Json::array();
  // These names form a tree by their slashes. "x/y" has no "x" in the list, and the checks below
  // expect it in neither form of the output.
  for (const char* n : {"a", "a/b", "a/b/c", "x/y", "z"}) {
    list.push_back(project(n, {}, [&](db::Project& p) {
      if (std::string(n) == "a") {
        p.Purpose = "freehand";
        p.Languages = db::StringList{"go", "c"};
      }
    }));
  }
  r.answers["project.list"] = Json{{"projects", list}};
  auto out = ProjectList(kCtx, r, false);
  ASSERT_TRUE(out) << out.error().message();
  // Each level is indented by two spaces, and the padding shrinks by as much, so the purpose
  // column stays in line. Children keep their full names, and an unset language list is a dash.
  EXPECT_EQ(*out,
            "a                    purpose=freehand      lang=go, c\n"
            "  a/b                purpose=(none)        lang=-\n"
            "    a/b/c            purpose=(none)        lang=-\n"
            "z                    purpose=(none)        lang=-");
  out = ProjectList(kCtx, r, true);
  ASSERT_TRUE(out);
  // The verbose form walks the same tree, parent before child, but starts each block at the margin
  // and explains every field after a #.
  EXPECT_TRUE(out->starts_with(
      "project a\n"
      "  name: a  # the project's name; a name with a / in it is a child project, and it inherits what it does not "
      "set\n"
      "  purpose: freehand  # the purpose this project's sessions run under: its write level and instructions "
      "(`purpose list`)\n"
      "  languages: go, c  # the languages the project is written in\n"
      "project a/b\n"))
      << *out;
  EXPECT_TRUE(out->ends_with("project z\n  name: z  # the project's name; a name with a / in it is a child project, "
                             "and it inherits what it does not set\n  purpose: (none)  # the purpose this project's "
                             "sessions run under: its write level and instructions (`purpose list`)\n  "
                             "languages: -  # the languages the project is written in"))
      << *out;
  EXPECT_EQ(out->find("x/y"), std::string::npos);

  // A null list is read like an empty one, so the verb gives its "no projects" text instead of
  // failing.
  r.answers["project.list"] = Json{{"projects", nullptr}};
  out = ProjectList(kCtx, r, false);
  ASSERT_TRUE(out);
  EXPECT_EQ(*out, "no projects configured");
}

TEST(ProjectVerbs, ShowNotesWhetherThePinnedHostIsRegistered) {
  Recorder r;
  // The source of the host is the project itself, which is what makes the page say "(set here)"
  // instead of naming a parent.
  r.answers["project.get"] = project("app", {{"host", "app"}}, [](db::Project& p) { p.Host = "box1"; });
  r.answers["toolhost.list"] = Json{{"hosts", Json::array()}};
  auto out = ProjectShowArgs(kCtx, r, {"app"});
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_NE(out->find("\n  tool host: box1 (NOT registered — start it: kiv-agent tool-host -name box1) (set here)\n"),
            std::string::npos)
      << *out;
  // Once the list holds a host with the pinned name, the note changes from how to start it to who
  // runs it: user, machine and pid.
  r.answers["toolhost.list"] =
      Json{{"hosts", Json::array({Json{{"name", "box1"}, {"hostname", "m1"}, {"username", "ann"}, {"pid", 42}}})}};
  out = ProjectShowArgs(kCtx, r, {"--verbose", "app"});
  ASSERT_TRUE(out);
  EXPECT_NE(out->find("  tool host: box1 (registered: ann@m1, pid 42) (set here)  # the named tool host"),
            std::string::npos)
      << *out;
  // Without the host list the page still prints.
  r.answers.erase("toolhost.list");
  out = ProjectShowArgs(kCtx, r, {"app"});
  ASSERT_TRUE(out);
  EXPECT_NE(out->find("\n  tool host: box1 (set here)\n"), std::string::npos) << *out;

  // HostPinState: a caller-run project pins nothing; a named one is looked up.
  EXPECT_EQ(HostPinState(kCtx, r, "app").host, "box1");
  // With no host list, `known` is false and the page above says nothing about registration. This
  // keeps "could not find out" apart from "not registered", which would wrongly tell the user to
  // start the host.
  EXPECT_FALSE(HostPinState(kCtx, r, "app").known);
  // The name alone is enough for a match; the entry has no hostname, user or pid.
  r.answers["toolhost.list"] = Json{{"hosts", Json::array({Json{{"name", "box1"}}})}};
  auto pin = HostPinState(kCtx, r, "app");
  EXPECT_TRUE(pin.registered && pin.known);
}

TEST(ProjectVerbs, EditsPrintTheAnsweredValues) {
  Recorder r;
  r.answers["project.set"] = project("app/x");
  auto out = ProjectSet(kCtx, r, {"app/x", "test", "make t"});
  ASSERT_TRUE(out);
  // The answered project carries no test command, so the value printed here is the one from the
  // command line.
  EXPECT_EQ(*out, "project \"app/x\": test = \"make t\"");
  EXPECT_EQ(r.calls.back().second, (Json{{"name", "app/x"}, {"field", "test"}, {"value", "make t"}}));

  // After an unset the verb reports what the field now reads as, and where that comes from. The
  // request carries the short word "test", while the source is looked up under "test_command": it
  // is "app", so the value is inherited.
  r.answers["project.unset"] = project("app/x", {{"test_command", "app"}}, [](db::Project& p) { p.TestCmd = "make"; });
  out = ProjectUnset(kCtx, r, {"app/x", "test"});
  ASSERT_TRUE(out);
  EXPECT_EQ(*out, "project \"app/x\": test unset, reads as \"make\" (from app)");
  EXPECT_EQ(r.calls.back().second, (Json{{"name", "app/x"}, {"field", "test"}}));
  r.answers["project.unset"] = project("app/x");
  out = ProjectUnset(kCtx, r, {"app/x", "lint_command"});
  ASSERT_TRUE(out);
  // The shown value of an unset text is its mark, two double quotes, not quoted again.
  EXPECT_EQ(*out, "project \"app/x\": lint_command unset, reads as \"\" (default)");
  // Removing one key sends it along with the field, and the text then shows what is left of env,
  // here B=2.
  r.answers["project.unset"] =
      project("app/x", {}, [](db::Project& p) { p.Env = db::StringMap{{"B", "2"}}; });
  out = ProjectUnset(kCtx, r, {"app/x", "env", "PATH"});
  ASSERT_TRUE(out);
  EXPECT_EQ(r.calls.back().second, (Json{{"name", "app/x"}, {"field", "env"}, {"key", "PATH"}}));
  EXPECT_EQ(*out, "project \"app/x\": env \"PATH\" removed; env reads as \"B=2\"");

  r.answers["project.attribute.rm"] = Json{{"project", "app"}, {"attributes", Json::array({"a:1", "b:2"})}};
  // "remove" is accepted for "rm" and reaches the same method. The fourth word is not sent, and
  // the list printed is the one in the answer.
  out = projectAttribute(kCtx, r, {"remove", "app", "c:3", "ignored"});
  ASSERT_TRUE(out);
  EXPECT_EQ(r.calls.back(), (std::pair<std::string, Json>{"project.attribute.rm", Json{{"project", "app"}, {"attr", "c:3"}}}));
  EXPECT_EQ(*out, "project \"app\" attributes:\n  a:1\n  b:2");
  // Null attributes are taken as none, and the text is then a single line without a list.
  r.answers["project.attribute.add"] = Json{{"project", "app"}, {"attributes", nullptr}};
  out = projectAttribute(kCtx, r, {"add", "app", "x"});
  ASSERT_TRUE(out);
  EXPECT_EQ(*out, "project \"app\": no attributes");

  r.answers["project.delete"] = Json{{"name", "app"}};
  // The subtree is removed only on request: -r adds `recursive` to the call and the subtree to the
  // text. Without it the key is absent, not sent as false.
  out = ProjectDeleteArgs(kCtx, r, {"-r", "app"});
  ASSERT_TRUE(out);
  EXPECT_EQ(*out, "project \"app\" and its subtree removed");
  EXPECT_EQ(r.calls.back().second, (Json{{"name", "app"}, {"recursive", true}}));
  out = ProjectDeleteArgs(kCtx, r, {"app"});
  ASSERT_TRUE(out);
  EXPECT_EQ(*out, "project \"app\" removed");
  EXPECT_EQ(r.calls.back().second, (Json{{"name", "app"}}));

  r.answers["project.clone"] = project("copy", {}, [](db::Project& p) { p.Purpose = "review"; });
  // The new name comes first on the command line and the project to copy from second. Swapping
  // them in the request would copy in the wrong direction, so both keys are checked.
  out = ProjectClone(kCtx, r, {"copy", "app"});
  ASSERT_TRUE(out);
  EXPECT_EQ(r.calls.back().second, (Json{{"from", "app"}, {"name", "copy"}}));
  EXPECT_EQ(*out, "project \"copy\" cloned from \"app\" (purpose review)");

  // A server refusal passes unchanged.
  r.answers.erase("project.set");
  out = ProjectSet(kCtx, r, {"a", "b", "c"});
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().message(), "rpc -32601: method not found: project.set");
}

TEST(ProjectVerbs, DetectWithForceWritesThroughTheServer) {
  kiv::testing::TempDir dir;  // not a git work tree
  Recorder r;
  r.answers["project.add"] = Json{{"project", project("web", {}, [&](db::Project& p) {
                                     p.Base = dir.path();
                                     p.Purpose = "freehand";
                                   })},
                                  {"created", false}};
  r.answers["project.set"] = project("web");
  // Without --force this directory is refused before a single call is made. The same words with
  // --force go through, so the flag is what lifts the check.
  auto refused = ProjectDetect(kCtx, r, {"web", dir.path()});
  ASSERT_FALSE(refused);
  EXPECT_TRUE(r.calls.empty());
  auto out = ProjectDetect(kCtx, r, {"--force", "web", dir.path()});
  ASSERT_TRUE(out) << out.error().message();
  ASSERT_FALSE(r.calls.empty());
  EXPECT_EQ(r.calls[0].first, "project.add");
  EXPECT_EQ(r.calls[0].second["name"], "web");
  EXPECT_EQ(r.calls[0].second["base"], dir.path());
  // The project is added first, and whatever follows must be a project.set marked as both detected
  // and forced. How many there are is left open: the loop also passes if detection found nothing
  // to set.
  for (size_t i = 1; i < r.calls.size(); ++i) {
    EXPECT_EQ(r.calls[i].first, "project.set");
    EXPECT_EQ(r.calls[i].second["detect"], true);
    EXPECT_EQ(r.calls[i].second["force"], true);
  }
}

TEST(ProjectVerbs, ContextRefreshPrintsOneLinePerCheckoutAndSkip) {
  Recorder r;
  // The first group names its branch and has two owners. The second has an error and no branch, so
  // it is shown under "origin's default branch", and the error takes the place of its file count.
  r.answers["project.context.refresh"] =
      Json{{"ConfigRuns", nullptr},
           {"pairs", Json::array({Json{{"host", "b1"},
                                       {"base", "/src/app"},
                                       {"branch", "main"},
                                       {"default", "main"},
                                       {"owners", Json::array({"app", "app/web"})},
                                       {"files", 3}},
                                  Json{{"host", "b2"},
                                       {"base", "/src/x"},
                                       {"owners", Json::array({"x"})},
                                       {"files", 0},
                                       {"error", "boom"}}})},
           {"skipped", Json::array({Json{{"project", "y"}, {"reason", "no base"}}})},
           {"cached", 2}};
  auto out = ProjectContextRefreshArgs(kCtx, r, {});
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(*out,
            "context refresh: 2 group(s) asked, 2 cache(s) replaced\n"
            "  host b1 base /src/app (origin/main): 3 file(s) into [app app/web]\n"
            "  host b2 base /src/x (origin's default branch): KEPT ITS OLD CACHE — boom\n"
            "  skipped y: no base");
  // With no pairs and nothing skipped, the summary line gives way to a sentence that says why
  // nothing happened.
  r.answers["project.context.refresh"] = Json{{"ConfigRuns", nullptr}, {"pairs", Json::array()},
                                              {"skipped", Json::array()}, {"cached", 0}};
  out = ProjectContextRefreshArgs(kCtx, r, {});
  ASSERT_TRUE(out);
  EXPECT_EQ(*out, "context refresh: nothing to do — no project lists context files");

  // Only project.get is given an answer here. The project it returns lists no context files, and
  // that is reported as a plain result, not as an error.
  r.answers["project.get"] = project("bare");
  out = ProjectContextSyncArgs(kCtx, r, {"bare"});
  ASSERT_TRUE(out);
  EXPECT_EQ(*out, "project \"bare\": no context files configured");
}

TEST(ProjectVerbs, ConfigSyncStatusAndWarning) {
  Recorder r;
  r.answers["config.sync.status"] =
      Json{{"root", "app"},
           {"record", Json{{"root", "app"}, {"commit", "c"}, {"blob", "b"}, {"synced_at", 5}, {"notice_only", false},
                           {"keep_local", Json::array()}, {"drift", Json::array({"app.test_command"})}}},
           {"out_of_sync", true},
           {"report", "out of sync (1 field(s) recorded at the last check): app.test_command"}};
  // The project is sent under the name that was given, "app/web", while the answer speaks for its
  // root, "app". The last argument asks for a refresh and appears in the request only when it is
  // true, as the warning's call below shows.
  auto st = ConfigSyncStatus(kCtx, r, "app/web", true);
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(r.calls.back().second, (Json{{"project", "app/web"}, {"refresh", true}}));
  // The record is optional, so it has to be checked before the next line reads through it.
  ASSERT_TRUE(st->record);
  EXPECT_EQ(st->record->Drift, std::vector<std::string>{"app.test_command"});
  auto warn = ConfigSyncWarning(kCtx, r, "app");
  ASSERT_TRUE(warn);
  // The warning names only the command to run; the report and the drifted fields are not repeated
  // in it.
  EXPECT_EQ(*warn, "Warning: `/config check`");
  EXPECT_EQ(r.calls.back().second, (Json{{"project", "app"}}));
  // In sync, the warning is an empty string in a successful result, so a caller has to test the
  // text and not just the result.
  r.answers["config.sync.status"] = Json{{"root", "app"}, {"out_of_sync", false}};
  warn = ConfigSyncWarning(kCtx, r, "app");
  ASSERT_TRUE(warn);
  EXPECT_EQ(*warn, "");
}

}  // namespace
}  // namespace kiv::verbs
