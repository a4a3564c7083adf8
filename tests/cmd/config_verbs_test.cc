// config check and config sync run from the shell: the real binary as a one-shot command against
// a real server on loopback with a real store file, reading the repository's file from disk.
#include <fstream>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "config/deprecation.h"
#include "db/projects/config_sync.h"
#include "db/projects/project_edits.h"
#include "db/projects/projects.h"
#include "served_store.h"

namespace kiv::cmd {
namespace {

using Outcome = kiv::testing::Finished;

using ::testing::HasSubstr;
using ::testing::Not;
using kiv::testing::WithoutLogLines;

// Each test writes a YAML document under the fixture's directory, runs the binary on it as a
// separate process, then checks the exit status, both output streams and, after a write or a
// refusal, the store itself through db_. The expected counts follow from the project app that
// SetUp seeds, so changing a seeded value changes the reports the tests spell out. Where config
// check or config sync ends in 1, the report is expected on standard error, and where it ends in
// 0, on standard output. The heading below has its count fixed at 1, so it fits runs that leave a
// single field outstanding; callers append the newline and the field's line.
const std::string kOutstandingHead =
    "outstanding (1, not written by this run — answer a placeholder with --set <name>=<value>, or pin the install's "
    "value with --keep-local <node>.<field>):";

class ConfigFileVerbs : public ServedStoreTest {
 protected:
  ConfigFileVerbs() : ServedStoreTest('c') {}
  // GoogleTest builds a new fixture for each test, so every test starts from instructions old,
  // lint_command "make lint" and cost_ceiling 5, whatever another test applied.
  void SetUp() override {
    ServeAndLogin();
    add("app", {{"instructions", "old"}, {"lint_command", "make lint"}, {"cost_ceiling", "5"}});
  }

  // Returns void because ASSERT_TRUE leaves a function with a plain return. A failed assertion
  // here ends add, not its caller: under SetUp GoogleTest then skips the test body, but a test
  // that calls add itself runs on.
  void add(const std::string& name, std::initializer_list<std::pair<const char*, const char*>> fields) {
    db::Project p;
    p.Name = name;
    ASSERT_TRUE(db::AddProject(*db_, ctx_, p));
    // The project must exist before its fields are set, one by one, from text. A list is given as
    // comma-separated text: "go,sql" is later reported as [go, sql].
    for (const auto& [field, value] : fields) ASSERT_TRUE(db::UpdateProjectField(*db_, ctx_, name, field, value));
  }

  // The file under the test's directory, written with text; answers its path.
  std::string file(const std::string& name, const std::string& text) {
    std::string path = dir_.Join(name);
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before the binary opens it. Truncating lets a test reuse a name: the loop over refusals
    // rewrites import.yaml for each case.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
    return path;
  }

  Outcome run(const std::vector<std::string>& args) {
    return RunBinary(args);
  }

  Context ctx_ = Context::Background();
};

// Tells three statuses apart: 0 when the file's claims hold, 1 when a field drifts or the file
// cannot be opened, 2 when the command's words are wrong.
TEST_F(ConfigFileVerbs, CheckFailsOnlyOnDriftOrFileOnly) {
  // Claims one of the three seeded fields, with its seeded value. The other two are what the
  // report counts as install-only, and they do not make the check fail.
  std::string agree = file("agree.yaml", "config: 1\nprojects:\n  app:\n    instructions: old\n");
  Outcome ok = run({"config", "check", agree});
  EXPECT_EQ(ok.status, 0) << ok.err;
  // Compared whole, so layout counts too: an install-only line ends in "file " with a trailing
  // space, because the file has no value to show.
  EXPECT_EQ(ok.out,
            "check: " + agree +
                " → this server (roots: app)\n"
                "  install-only field (2) — informational: the install's, the file does not claim it:\n"
                "    app.lint_command  here \"make lint\", file \n"
                "    app.cost_ceiling  here 5, file \n"
                "in sync.\n");

  // Names all three seeded fields and changes just instructions, hence drift (1) and no
  // install-only lines. The document's key lint is the field reported and seeded as lint_command.
  std::string drift = file("drift.yaml", "config: 1\nprojects:\n  app:\n    instructions: new\n    lint: make lint\n"
                                         "    cost_ceiling: 5\n");
  Outcome bad = run({"config", "check", drift});
  EXPECT_EQ(bad.status, 1);
  EXPECT_EQ(bad.out, "");
  EXPECT_THAT(bad.err, HasSubstr("  drift (1) — run `config sync` to reconcile, or --keep-local to pin the install's "
                                 "value:\n    app.instructions  here \"old\", file new\nout of sync — exit non-zero."));

  // The legacy name puts its note first, in front of a failure's report too.
  std::string legacy = file("kiv.config.yaml", "config: 1\nprojects:\n  app:\n    instructions: new\n");
  Outcome noted = run({"config", "check", legacy});
  EXPECT_EQ(noted.status, 1);
  // One substring spans the note and the start of the report, so the match also proves that
  // nothing is printed between them.
  EXPECT_THAT(noted.err, HasSubstr(config::DeprecationLine(legacy) + "\ncheck: " + legacy));

  // Four misuses: no file, --set without its value, an unknown flag, and a second file.
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"config", "check"}, {"config", "check", drift, "--set"}, {"config", "check", drift, "--bogus"},
           {"config", "check", drift, drift}}) {
    Outcome usage = run(args);
    EXPECT_EQ(usage.status, 2) << ::testing::PrintToString(args);
    // A refused word prints the row's help.
    EXPECT_THAT(usage.err, HasSubstr("config check <file> [--set <name>=<value>]...  the drift check"));
  }
  // The words are right here and the file they name is absent, so this is a failure (1), not a
  // misuse (2).
  Outcome missing = run({"config", "check", dir_.Join("nosuch.yaml")});
  EXPECT_EQ(missing.status, 1);
  EXPECT_THAT(missing.err, HasSubstr("open " + dir_.Join("nosuch.yaml") + ": No such file or directory"));
}

// The steps build on one another: the plan must see the untouched install, the check needs the pin
// the applied run recorded, and the last refusal needs the value that run wrote.
TEST_F(ConfigFileVerbs, SyncPlansThenAppliesWithPinsAndTheNoticeFlag) {
  // All three seeded fields differ from this file and app/web does not exist yet, so each field
  // can meet a different end: instructions is written, lint_command is pinned, cost_ceiling stays
  // the install's.
  std::string repo = file("config.yaml",
                          "config: 1\n"
                          "projects:\n"
                          "  app:\n"
                          "    cost_ceiling: 9\n"
                          "    instructions: new\n"
                          "    lint: make check\n"
                          "    children:\n"
                          "      web:\n"
                          "        test: go test ./...\n");
  // A plan leaves the file and the install apart: it says "out of sync — exit non-zero", and does.
  Outcome plan = run({"config", "sync", repo});
  EXPECT_EQ(plan.status, 1) << plan.out;
  EXPECT_EQ(plan.out, "");
  EXPECT_THAT(plan.err, HasSubstr("out of sync — exit non-zero. `config sync` carries"));
  // Three fields differ but two are counted: cost_ceiling (9 in the file, 5 here) belongs to the
  // install, so the plan does not offer to update it.
  EXPECT_THAT(plan.err, HasSubstr("\n\n  nodes to create (1):\n    projects/app/web  project\n"
                                  "  field updates (2, the repository's fields; the install's are never touched):\n"
                                  "    app.instructions\n    app.lint_command\n"));
  EXPECT_TRUE(plan.err.ends_with("Nothing has been written. Re-run with --apply to write the plan.\n")) << plan.err;
  // Reads the store directly instead of trusting the plan's own statement that nothing was
  // written.
  EXPECT_EQ(db::ProjectByName(*db_, ctx_, "app")->Instructions, "old");

  // Both notice flags are given on purpose: the later one wins, so the run reports notice-only as
  // turned on. Swapping them would change the expected report and the recorded flag.
  Outcome applied = run({"config", "sync", repo, "--apply", "--keep-local", "app.lint_command", "--no-notice",
                         "--notice"});
  // The install's own cost_ceiling still differs: the run says so and fails, as the check does.
  EXPECT_EQ(applied.status, 1) << applied.err;
  EXPECT_EQ(applied.out, "");
  // The three differences are all accounted for: one pinned, one updated, one outstanding. The
  // outstanding cost_ceiling is what keeps the status at 1 although the run did write.
  EXPECT_THAT(applied.err, HasSubstr("  pinned local (1, recorded — check stops proposing these):\n    "
                                     "app.lint_command\n  notice-only for the file's roots: turned on\n"
                                     "applied: created 1 node(s), updated 1 field(s):\n  projects/app/web\n"
                                     "  app.instructions\n" +
                                     kOutstandingHead + "\n  app.cost_ceiling\nout of sync — exit non-zero.\n"));
  auto app = db::projectRowByName(*db_, ctx_, "app");
  ASSERT_TRUE(app);
  EXPECT_EQ(app->Instructions, "new");
  EXPECT_EQ(app->LintCmd, "make lint");
  EXPECT_EQ(app->CostCeiling, 5);
  auto rec = db::ConfigSyncState(*db_, ctx_, "app");
  // Both levels are tested before the lines below reach through them: the lookup's result, then
  // the record inside it. ASSERT stops the test here, where going on would dereference nothing.
  ASSERT_TRUE(rec && *rec);
  EXPECT_TRUE((*rec)->NoticeOnly);
  // The pin and the outstanding field are recorded in separate lists, so a pinned field does not
  // also count as drift.
  EXPECT_EQ((*rec)->KeepLocal, std::vector<std::string>{"app.lint_command"});
  EXPECT_EQ((*rec)->Drift, std::vector<std::string>{"app.cost_ceiling"});

  // Only the install's own field differs now: the check still fails on it, as drift.
  Outcome check = run({"config", "check", repo});
  EXPECT_EQ(check.status, 1);
  // The pinned field still shows both values, but under its own heading; the failure comes from
  // cost_ceiling, still 5 here against 9 in the file.
  EXPECT_THAT(check.err, HasSubstr("  pinned local (1) — the install's, by the operator's choice:\n"
                                   "    app.lint_command  here \"make lint\", file make check\n"));

  // The applied run has already set instructions to new, so file and install agree on it and there
  // is no difference to pin. Before that run the field still differed.
  Outcome refused = run({"config", "sync", repo, "--keep-local", "app.instructions"});
  EXPECT_EQ(refused.status, 1);
  EXPECT_THAT(refused.err, HasSubstr("--keep-local app.instructions: the file sets no differing value for it"));

  for (const auto& args : std::vector<std::vector<std::string>>{
           {"config", "sync"}, {"config", "sync", repo, "--keep-local"}, {"config", "sync", repo, "-x"}}) {
    Outcome usage = run(args);
    EXPECT_EQ(usage.status, 2) << ::testing::PrintToString(args);
    EXPECT_THAT(usage.err, HasSubstr("config sync <file> [--set <name>=<value>]... [--apply] [--keep-local "
                                     "<node>.<field>]... [--notice|--no-notice]  plan the sync"));
  }
}

// An applied run that writes every difference ends saying the two now agree, and exits 0; the
// check after it agrees.
TEST_F(ConfigFileVerbs, AnAppliedSyncThatWritesEverythingSaysTheyAgree) {
  // lint and cost_ceiling repeat the seeded values, which leaves one field update and one new
  // node. With no difference in a field of the install's own, nothing can remain outstanding.
  std::string repo = file("config.yaml",
                          "config: 1\nprojects:\n  app:\n    instructions: new\n    lint: make lint\n"
                          "    cost_ceiling: 5\n    children:\n      web:\n        test: t\n");
  Outcome applied = run({"config", "sync", repo, "--apply"});
  EXPECT_EQ(applied.status, 0) << applied.err;
  EXPECT_EQ(applied.err, "");
  // The opening report describes the state before the write, so it must not carry the "exit
  // non-zero" wording of a plan: this run goes on to exit 0.
  EXPECT_THAT(applied.out, HasSubstr("out of sync before this run; what it wrote and what it left follow.\n"));
  EXPECT_THAT(applied.out, Not(HasSubstr("exit non-zero")));
  EXPECT_TRUE(applied.out.ends_with("applied: created 1 node(s), updated 1 field(s):\n  projects/app/web\n"
                                    "  app.instructions\nin sync.\n"))
      << applied.out;
  Outcome check = run({"config", "check", repo});
  EXPECT_EQ(check.status, 0) << check.err;
  EXPECT_TRUE(check.out.ends_with("\nin sync.\n")) << check.out;
}

// Every difference is left to an unanswered placeholder: an applied run names it and fails
// instead of reporting agreement.
TEST_F(ConfigFileVerbs, AnAppliedSyncThatLeavesDriftFails) {
  add("lib", {{"languages", "go,sql"}});
  // The placeholder is declared, but the run below passes no --set for it, so the file offers no
  // value to write for languages.
  std::string repo = file("lib.yaml", "config: 1\nplaceholders:\n  langs: {description: list}\nprojects:\n  lib:\n"
                                      "    languages: {placeholder: langs}\n");
  // An unanswered placeholder on a node that already exists is left outstanding and the run goes
  // on. On a node the sync would have to create, it refuses the whole run, as
  // ADryRunMeetsTheRefusalsTheWriteMeets shows.
  Outcome applied = run({"config", "sync", repo, "--apply"});
  EXPECT_EQ(applied.status, 1);
  EXPECT_EQ(applied.out, "");
  // With no answer to show, the file's side of the drift line gives the placeholder's name, langs.
  // The leading "kiv-agent: " belongs to the failure report; the successful check's output starts
  // at "check: ".
  EXPECT_EQ(applied.err, "kiv-agent: check: " + repo +
                             " → this server (roots: lib)\n"
                             "  drift (1) — run `config sync` to reconcile, or --keep-local to pin the install's value:\n"
                             "    lib.languages  here [go, sql], file langs\n"
                             "out of sync before this run; what it wrote and what it left follow.\n\n"
                             "applied: nothing written.\n" +
                             kOutstandingHead + "\n  lib.languages\nout of sync — exit non-zero.\n");

  // A root the install does not have yet cannot be flagged by a plan: the plan says so.
  std::string fresh = file("fresh.yaml", "config: 1\nprojects:\n  fresh:\n    test: t\n");
  Outcome plan = run({"config", "sync", fresh, "--notice"});
  // The install lacks the root: the two are out of sync until an applied run creates it.
  EXPECT_EQ(plan.status, 1) << plan.out;
  EXPECT_TRUE(plan.err.ends_with("\n  nodes to create (1):\n    projects/fresh  root project\n"
                                 "  capability summary (every field the run writes, by the effect it has):\n"
                                 "    what is run:\n      projects/fresh  test_command t\n"
                                 "  notice-only not recorded for fresh: the install has no such root yet — --apply "
                                 "creates it and records the flag\n"
                                 "Nothing has been written. Re-run with --apply to write the plan.\n"))
      << plan.err;
}

TEST_F(ConfigFileVerbs, ARefusedSyncFailsWithItsRefusalsAndWritesNothing) {
  // Mixes a valid change, instructions, with a child whose purpose does not exist, so the test can
  // tell a refusal of the whole document from one that skips the bad node.
  std::string repo = file("config.yaml",
                          "config: 1\nprojects:\n  app:\n    instructions: new\n    children:\n      web:\n"
                          "        purpose: nosuch\n");
  Outcome r = run({"config", "sync", repo, "--apply"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_THAT(r.err, HasSubstr("refused: 1 reference(s) this server does not have:\n  purposes/nosuch missing"));
  // The valid update must be held back along with the refused child: a sync with any refusal
  // leaves the store as it was.
  EXPECT_EQ(db::ProjectByName(*db_, ctx_, "app")->Instructions, "old");
  EXPECT_FALSE(db::ProjectByName(*db_, ctx_, "app/web"));
}

// Without --apply an import or a sync reports every refusal --apply would meet, with the same exit
// code and the same words, and --apply writes nothing; what --apply takes, the dry run takes too.
TEST_F(ConfigFileVerbs, ADryRunMeetsTheRefusalsTheWriteMeets) {
  const std::string checkout =
      "placeholders:\n  checkout:\n    description: where the repository is checked out\n";
  // One document that must be refused. Each text also names a project web, so a single lookup
  // after both runs shows whether anything was created.
  struct Case {
    std::string name;
    std::string text;               // the document
    std::vector<std::string> extra;  // words after the file
    std::string refusal;            // a line standard error holds
  };
  // The conflict case relies on the seeded app: import refuses a document that gives the existing
  // app other instructions, where sync would plan an update.
  const std::vector<Case> cases = {
      {"unanswered placeholder",
       "config: 1\n" + checkout + "projects:\n  web:\n    base: {placeholder: checkout}\n",
       {},
       "refused: 1 placeholder(s) the invocation does not answer:"},
      {"undeclared answer", "config: 1\nprojects:\n  web:\n    test_command: make test\n", {"--set", "nope=x"},
       "refused: --set nope=… names a placeholder the document does not declare"},
      {"missing reference", "config: 1\nprojects:\n  web:\n    purpose: nosuch\n", {},
       "refused: 1 reference(s) this server does not have:"},
      {"placeholder on a field that takes none",
       "config: 1\n" + checkout + "projects:\n  web:\n    test_command: {placeholder: checkout}\n", {},
       "refused: projects/web: test_command: a placeholder is not allowed on this field"},
      {"conflict", "config: 1\nprojects:\n  app:\n    instructions: new\n  web:\n    test_command: make test\n", {},
       "refused: 1 conflict(s)."},
      {"kind that never imports", "config: 1\npurposes:\n  p:\n    write: none\nprojects:\n  web: {}\n", {},
       "refused: the kind \"purposes\" (1 node(s): p) is never imported"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = file("import.yaml", c.text);
    std::vector<std::string> dry = {"config", "import", path};
    dry.insert(dry.end(), c.extra.begin(), c.extra.end());
    // Copied from the dry run's words so that --apply is the sole difference. The shared file path
    // matters as well, since messages that quote it could not otherwise be equal.
    std::vector<std::string> apply = dry;
    apply.push_back("--apply");
    // The declarators are evaluated left to right, so the dry run finishes before the applied run
    // starts and sees the store before any write.
    Outcome planned = run(dry), applied = run(apply);
    EXPECT_EQ(applied.status, 1) << applied.out << applied.err;
    EXPECT_THAT(applied.err, HasSubstr(c.refusal));
    EXPECT_EQ(planned.status, applied.status) << planned.out;
    EXPECT_EQ(planned.out, applied.out);
    // Full equality, not just the expected refusal: a dry run that added or dropped a single line
    // would fail here.
    EXPECT_EQ(planned.err, applied.err);
    EXPECT_FALSE(db::ProjectByName(*db_, ctx_, "web"));
  }

  // A sync that would create a node meets its refusals the same way.
  const std::string repo =
      file("config.yaml", "config: 1\n" + checkout + "projects:\n  app:\n    children:\n      web:\n"
                          "        base: {placeholder: checkout}\n");
  Outcome planned = run({"config", "sync", repo}), applied = run({"config", "sync", repo, "--apply"});
  EXPECT_EQ(applied.status, 1);
  EXPECT_THAT(applied.err, HasSubstr("refused: 1 placeholder(s) the invocation does not answer:"));
  EXPECT_EQ(planned.status, applied.status) << planned.out;
  EXPECT_EQ(planned.err, applied.err);
  EXPECT_FALSE(db::ProjectByName(*db_, ctx_, "app/web"));

  // Answered, the same document plans, then lands.
  const std::string path = file("import.yaml", "config: 1\n" + checkout + "projects:\n  web:\n    base: {placeholder: "
                                                                          "checkout}\n");
  // The answer is given under the placeholder's declared name, checkout. No web exists yet,
  // because every import above was refused, so this plan has one node to create.
  Outcome ok = run({"config", "import", path, "--set", "checkout=" + dir_.path()});
  EXPECT_EQ(ok.status, 0) << ok.err;
  // The plan shows the path the run would write, not the placeholder's name.
  EXPECT_THAT(ok.out, HasSubstr("      projects/web  base " + dir_.path() + "\n"));
  EXPECT_THAT(ok.out, Not(HasSubstr("base checkout")));
  EXPECT_THAT(ok.out, HasSubstr("Nothing has been written. Re-run with --apply to create the 1 node(s)."));
  // The same words plus --apply, and the --set answer must be repeated: the earlier run was a plan
  // and wrote nothing.
  Outcome done = run({"config", "import", path, "--set", "checkout=" + dir_.path(), "--apply"});
  EXPECT_EQ(done.status, 0) << done.err;
  // The stored base is the answered path itself, so the placeholder is resolved before the write.
  EXPECT_EQ(db::ProjectByName(*db_, ctx_, "web")->Base, dir_.path());
}

}  // namespace
}  // namespace kiv::cmd
