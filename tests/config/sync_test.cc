/*
 * Runs Sync against a real database and checks what each run reports, writes and records. A run
 * compares the text with the install, stores pins and the notice flag, plans the missing nodes and
 * the field updates, and writes those in one transaction when applying; the provenance record
 * comes last. Tests look at three things together: the returned result, the rows and sync record
 * read straight from the database, and the counters of the faulty store. That separates what was
 * only proposed from what was really written.
 */
#include "config/sync.h"

#include <gtest/gtest.h>

#include <fstream>

#include <nlohmann/json.hpp>

#include "db/projects/project_fields.h"
#include "sync_fixture.h"
#include "testing/child_process.h"

namespace kiv::config {
namespace {

using SyncTest = SyncStoreTest;

// Set against a row with old instructions and a ceiling of 5, this text gives one of each outcome:
// two fields to update, a cost ceiling that is reported but not written, and a child node to
// create. Its exact bytes matter, as the recorded blob id is computed from them.
const std::string kAppDoc =
    "config: 1\n"
    "projects:\n"
    "  app:\n"
    "    cost_ceiling: 7\n"
    "    instructions: new\n"
    "    test: t\n"
    "    children:\n"
    "      web:\n"
    "        test: t\n";

// Ends each key with a semicolon, so one string comparison covers content, order and count; an
// empty list gives an empty string.
std::string Keys(const std::vector<std::string>& keys) {
  std::string out;
  for (const auto& k : keys) out += k + ";";
  return out;
}

// One line per group in the order given. A group name can occur twice, once from the create plan
// and once from the updates.
std::string Groups(const std::vector<PlanSummaryGroup>& groups) {
  std::string out;
  for (const auto& g : groups) {
    out += g.Group + ":";
    for (const auto& l : g.Lines) out += " " + l.Node + " " + l.Field + "=" + l.Value;
    out += "\n";
  }
  return out;
}

TEST_F(SyncTest, APlanWithoutApplyWritesNothing) {
  Add("app", {{"instructions", "old"}, {"cost_ceiling", "5"}});
  auto r = RunSync(kAppDoc);
  EXPECT_FALSE(r.Applied);
  EXPECT_FALSE(r.Refused());
  // In a plan, Updated names what would be written. The cost ceiling is missing although it
  // differs, and the short name "test" is reported as test_command.
  EXPECT_EQ(Keys(r.Updated), "app.instructions;app.test_command;");
  ASSERT_EQ(r.Creates.size(), 1u);
  EXPECT_EQ(r.Creates[0].Path, "projects/app/web");
  EXPECT_EQ(r.Creates[0].Action, "create");
  EXPECT_FALSE(r.Creates[0].Root);
  // The create plan's groups, then the updates'.
  EXPECT_EQ(Groups(r.Summary),
            "what is run: projects/app/web test_command=t\n"
            "what is told: projects/app instructions=new\n"
            "what is run: projects/app test_command=t\n");
  // The old row, the missing child, the missing record and the zero counters together show that
  // planning left no trace in the store.
  EXPECT_EQ(Row("app").Instructions, "old");
  EXPECT_FALSE(db::projectRowByName(*db_, ctx_, "app/web").has_value());
  EXPECT_FALSE(Record("app").has_value());
  EXPECT_EQ(st_->syncs + st_->provenances + st_->pins + st_->sets, 0);
  EXPECT_TRUE(SyncText("f.yaml", r).ends_with("Nothing has been written. Re-run with --apply to write the plan."));
}

TEST_F(SyncTest, ApplyCreatesUpdatesAndRecordsProvenance) {
  Add("app", {{"instructions", "old"}, {"cost_ceiling", "5"}});
  SyncOptions o;
  // Apply is the only difference from the plan test above: same row, same text.
  o.Apply = true;
  auto r = RunSync(kAppDoc, o);
  EXPECT_TRUE(r.Applied);
  EXPECT_EQ(Keys(r.Created), "projects/app/web;");
  EXPECT_EQ(Keys(r.Updated), "app.instructions;app.test_command;");
  db::Project app = Row("app");
  EXPECT_EQ(app.Instructions, "new");
  EXPECT_EQ(app.TestCmd, "t");
  EXPECT_EQ(app.CostCeiling, 5);  // the install's field: reported, never written
  EXPECT_EQ(Row("app/web").TestCmd, "t");
  auto rec = Record("app");
  ASSERT_TRUE(rec.has_value());
  // No source commit was passed, so the record holds an empty one, while the blob id is computed
  // from the text itself.
  EXPECT_EQ(rec->Commit, "");
  EXPECT_EQ(rec->Blob, blobHash(kAppDoc));
  EXPECT_GT(rec->SyncedAt, 0);
  // Drift stores what the run left unsettled, not what it found: the two updated fields and the
  // created node are gone from it.
  EXPECT_EQ(rec->Drift, std::vector<std::string>{"app.cost_ceiling"});
  EXPECT_TRUE(SyncText("f.yaml", r).ends_with(
      "applied: created 1 node(s), updated 2 field(s):\n  projects/app/web\n  app.instructions\n  app.test_command\n"
      "outstanding (1, not written by this run — answer a placeholder with --set <name>=<value>, or pin the install's "
      "value with --keep-local <node>.<field>):\n  app.cost_ceiling\nout of sync — exit non-zero."))
      << SyncText("f.yaml", r);
  // Checked again, only the install's own difference is left.
  EXPECT_EQ(Lines(RunCheck(kAppDoc)), "drift app.cost_ceiling 5|7\n");
}

// Git itself is the reference here, so the ids stay comparable with those of a checked-in file.
TEST_F(SyncTest, BlobIdIsTheOneGitGives) {
  // The length is needed because the text contains a NUL, where the plain constructor would stop
  // after three characters. The 12 bytes are 3 for "nul", 1 for the NUL, 4 for "byte", 1 space, 2
  // for é in UTF-8 and 1 newline.
  const std::vector<std::string> texts = {"", "hello\n", kAppDoc, std::string("nul\0byte é\n", 12)};
  for (size_t i = 0; i < texts.size(); ++i) {
    std::string path = dir_.Join("blob" + std::to_string(i));
    // Binary mode keeps the bytes unchanged, and the temporary stream closes at the end of the
    // statement, so git reads a complete file.
    std::ofstream(path, std::ios::binary) << texts[i];
    auto run = kiv::testing::RunToEnd("/usr/bin/git", {"hash-object", path}, dir_.path(), dir_.path());
    ASSERT_EQ(run.status, 0) << run.err;
    // git prints the id followed by a newline, hence the one added here.
    EXPECT_EQ(blobHash(texts[i]) + "\n", run.out) << i;
  }
}

TEST_F(SyncTest, KeepLocalPinsAreValidatedFirstAndWrittenWithoutApply) {
  // Against the text below, instructions and test_command differ and lint_command agrees, which
  // gives a pin something to accept and something to refuse.
  Add("app", {{"instructions", "old"}, {"test_command", "t0"}, {"lint_command", "l"}});
  const std::string doc = "config: 1\nprojects:\n  app:\n    instructions: new\n    lint: l\n    test: t1\n";
  SyncOptions o;
  o.KeepLocal = {"app.instructions"};
  auto r = RunSync(doc, o);
  EXPECT_EQ(Keys(r.KeptLocal), "app.instructions;");
  // The pin already counts in the run that sets it: the result shows the field as pinned, and the
  // update list no longer has it.
  EXPECT_EQ(Lines(r.Check),
            "pinned local app.instructions \"old\"|new\n"
            "drift app.test_command \"t0\"|t1|update\n");
  EXPECT_EQ(Keys(r.Updated), "app.test_command;");
  EXPECT_FALSE(r.Applied);
  // Pinning alone is not a sync, so no provenance is written even though the record for the root
  // now exists.
  EXPECT_EQ(st_->provenances, 0);
  auto rec = Record("app");
  ASSERT_TRUE(rec.has_value());
  EXPECT_EQ(rec->KeepLocal, std::vector<std::string>{"app.instructions"});
  EXPECT_EQ(Row("app").Instructions, "old");

  const std::string no_diff =
      ": the file sets no differing value for it: a pin keeps a difference the file and the install disagree "
      "on, and is refused for a field they agree on or one the file does not set";
  const std::string want = ": want <node>.<field>, for example kiv/review.context_budget";
  struct Case {
    std::string arg, message;
  };
  const std::vector<Case> cases = {
      {"appinstructions", "--keep-local \"appinstructions\"" + want},
      {".test_command", "--keep-local \".test_command\"" + want},
      {"app.", "--keep-local \"app.\"" + want},
      {"app.lint_command", "--keep-local app.lint_command" + no_diff},  // the two agree
      {"app.model", "--keep-local app.model" + no_diff},                // the file does not set it
      {"app.instructions", "--keep-local app.instructions" + no_diff},  // pinned already
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arg);
    SyncOptions bad;
    // The valid pin stands first on purpose of order: if pins were stored one by one as they were
    // checked, app.test_command would turn up in the record before the bad argument failed the
    // call.
    bad.KeepLocal = {"app.test_command", c.arg};
    auto res = Sync(ctx_, *st_, doc, bad);
    ASSERT_FALSE(res.has_value());
    EXPECT_EQ(res.error().message(), c.message);
    EXPECT_EQ(Record("app")->KeepLocal, std::vector<std::string>{"app.instructions"});
  }
  // A short field name pins the field it stands for.
  SyncOptions alias;
  alias.KeepLocal = {"app.test"};
  EXPECT_EQ(Keys(RunSync(doc, alias).KeptLocal), "app.test_command;");
  // Pins add up over runs. The earlier one on instructions still holds beside this one on
  // test_command, so no difference is left to report.
  EXPECT_TRUE(RunCheck(doc).Clean());
}

TEST_F(SyncTest, TheContextRefreshWritesOnlyItsFields) {
  Add("app", {{"instructions", "old"}, {"test_command", "t0"}, {"context_files", "a.md"}});
  const std::string doc =
      "config: 1\nprojects:\n  app:\n    context_files: [a.md, b.md]\n    instructions: new\n    test: t1\n"
      "    children:\n      web:\n        test: t\n";
  SyncOptions o;
  // The filter limits the run to these two fields. The test command differs and the web child is
  // missing, but neither is touched, and no node is created at all.
  o.Fields = {"context_files", "instructions"};
  o.Apply = true;
  o.SourceCommit = "c0ffee";
  o.SourceBlob = "0123456789abcdef0123456789abcdef01234567";
  auto r = RunSync(doc, o);
  EXPECT_TRUE(r.Creates.empty());
  EXPECT_TRUE(r.Created.empty());
  EXPECT_EQ(Keys(r.Updated), "app.context_files;app.instructions;");
  db::Project app = Row("app");
  EXPECT_EQ(app.ContextFiles, (db::StringList{"a.md", "b.md"}));
  EXPECT_EQ(app.TestCmd, "t0");
  auto rec = Record("app");
  ASSERT_TRUE(rec.has_value());
  EXPECT_EQ(rec->Commit, "c0ffee");
  // A blob id supplied by the caller is recorded as given, in place of one computed from the text.
  EXPECT_EQ(rec->Blob, o.SourceBlob);
  // What the filter held back is still recorded as drift: a field by its key, a missing node by
  // its name alone.
  EXPECT_EQ(rec->Drift, (std::vector<std::string>{"app.test_command", "app/web"}));

  // Recorded without applying: the proposed updates stay outstanding, and the id comes from the text.
  o.Apply = false;
  // With the supplied id cleared and Apply off, the run still carries the commit, and it refreshes
  // the record without touching the rows.
  o.SourceBlob.clear();
  o.Fields = {"test_command"};
  r = RunSync(doc, o);
  EXPECT_FALSE(r.Applied);
  EXPECT_EQ(Keys(r.Updated), "app.test_command;");
  rec = Record("app");
  EXPECT_EQ(rec->Blob, blobHash(doc));
  // The proposed update of test_command is in Updated and in the drift as well, because a proposal
  // settles nothing. The two fields written by the first run no longer appear.
  EXPECT_EQ(rec->Drift, (std::vector<std::string>{"app.test_command", "app/web"}));
  EXPECT_EQ(Row("app").TestCmd, "t0");
}

TEST_F(SyncTest, TheNoticeFlagIsWrittenOnlyWhenItChanges) {
  Add("app");
  const std::string doc = "config: 1\nprojects:\n  app:\n    instructions: x\n";
  struct Step {
    // Three states: no value leaves the flag alone, true turns it on, false turns it off.
    std::optional<bool> notice;
    std::string answer;
    bool flag;
    // The running total of flag writes after this step, not the number made by it.
    int writes;
  };
  // The steps share one store, so their order matters: the second true finds the flag already on,
  // answers nothing and keeps the total at 1.
  const std::vector<Step> steps = {
      {std::nullopt, "", false, 0}, {true, "on", true, 1}, {true, "", true, 1},
      {std::nullopt, "", true, 1},  {false, "off", false, 2},
  };
  for (size_t i = 0; i < steps.size(); ++i) {
    SCOPED_TRACE(i);
    SyncOptions o;
    o.Notice = steps[i].notice;
    auto r = RunSync(doc, o);
    EXPECT_EQ(r.Notice, steps[i].answer);
    auto rec = Record("app");
    // Before the first write there is no record at all, which counts as the flag being off.
    EXPECT_EQ(rec.has_value() && rec->NoticeOnly, steps[i].flag);
    EXPECT_EQ(st_->sets, steps[i].writes);
  }
  SyncOptions on;
  // The last step left the flag off, so this is a real change again and the report has something
  // to say.
  on.Notice = true;
  EXPECT_TRUE(SyncText("f", RunSync(doc, on)).find("  notice-only for the file's roots: turned on\n") !=
              std::string::npos);
}

TEST_F(SyncTest, AnEnvEntryLeftToAPlaceholderKeepsTheInstallsValue) {
  // The setter takes a map as space-separated pairs. D is there to show removal, B to show a kept
  // value.
  Add("svc", {{"env", "A=2 B=z D=4"}});
  const std::string doc =
      "config: 1\nplaceholders:\n  secret: {description: a token}\n  other: {description: unset here}\n"
      "projects:\n  svc:\n    env:\n      A: \"1\"\n      B: {placeholder: secret}\n      C: \"3\"\n"
      "      E: {placeholder: other}\n";
  SyncOptions o;
  o.Apply = true;
  auto r = RunSync(doc, o);
  // Open placeholders on a node that already exists do not make the sync refuse.
  ASSERT_FALSE(r.Refused()) << r.Report();
  // The whole map is one field, so changing several entries counts as a single update.
  EXPECT_EQ(Keys(r.Updated), "svc.env;");
  // B keeps the install's z and E, which the install does not have, is left out; the file's map
  // is the field's value, so D, which the file does not carry, goes.
  EXPECT_EQ(Row("svc").Env, (db::StringMap{{"A", "1"}, {"B", "z"}, {"C", "3"}}));
}

TEST_F(SyncTest, ApplyingWhenEverythingAgrees) {
  Add("app", {{"instructions", "same"}});
  const std::string doc = "config: 1\nprojects:\n  app:\n    instructions: same\n";
  auto plan = RunSync(doc);
  EXPECT_TRUE(SyncText("f", plan).ends_with(
      "\nNothing to write: the file and the install already agree on every field the repository owns."));
  SyncOptions o;
  o.Apply = true;
  auto r = RunSync(doc, o);
  EXPECT_TRUE(r.Applied);
  EXPECT_TRUE(r.Updated.empty());
  // Applying with nothing to write still leaves a record: an empty drift and the id of the text,
  // which states that this text was reconciled.
  auto rec = Record("app");
  ASSERT_TRUE(rec.has_value());
  EXPECT_TRUE(rec->Drift.empty());
  EXPECT_EQ(rec->Blob, blobHash(doc));
  EXPECT_TRUE(SyncText("f", r).ends_with("\napplied: nothing to write — the file and the install already agree."));
}

TEST_F(SyncTest, WhatIsWrittenBeforeAFailingStepStaysWritten) {
  Add("app", {{"instructions", "old"}, {"test_command", "t0"}});
  const std::string doc = "config: 1\nprojects:\n  app:\n    instructions: new\n    test: t1\n";
  SyncOptions o;
  o.Apply = true;
  // One run with all three kinds of write, so the failing transaction shows which of them come
  // before it.
  o.KeepLocal = {"app.test_command"};
  o.Notice = true;
  st_->fail_sync = true;
  auto r = Sync(ctx_, *st_, doc, o);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "injected: sync transaction");
  // The pin and the flag are stored by their own calls ahead of the transaction, and its failure
  // does not take them back.
  auto rec = Record("app");
  ASSERT_TRUE(rec.has_value());
  EXPECT_EQ(rec->KeepLocal, std::vector<std::string>{"app.test_command"});
  EXPECT_TRUE(rec->NoticeOnly);
  EXPECT_EQ(Row("app").Instructions, "old");

  st_->fail_sync = false;
  // Provenance is written after the transaction. Failing there returns an error although the new
  // instructions are already in the row, so an error does not mean that nothing was written.
  st_->fail_provenance = true;
  SyncOptions apply;
  apply.Apply = true;
  r = Sync(ctx_, *st_, doc, apply);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "injected: provenance");
  EXPECT_EQ(Row("app").Instructions, "new");

  st_->fail_provenance = false;
  st_->fail_set = true;
  SyncOptions off;
  // The flag was left on by the first run, so turning it off is a change and reaches the failing
  // write; a request without a change would not.
  off.Notice = false;
  r = Sync(ctx_, *st_, doc, off);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "injected: flag");
  st_->fail_set = false;
  st_->fail_pin = true;
  // A pin is accepted only where file and install differ, so the new row gets "a" against the
  // file's "b" to reach the store.
  Add("lib", {{"lint_command", "a"}});
  SyncOptions pin;
  pin.KeepLocal = {"lib.lint_command"};
  r = Sync(ctx_, *st_, "config: 1\nprojects:\n  lib:\n    lint: b\n", pin);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "injected: pin");
}

TEST_F(SyncTest, AFailedUpdateRollsBackTheCreatesToo) {
  Add("app", {{"instructions", "old"}});
  // The store refuses the update (no such purpose); the child planned with it is not created.
  const std::string doc =
      "config: 1\nprojects:\n  app:\n    instructions: new\n    purpose: nosuch\n    children:\n      web:\n"
      "        test: t\n";
  // The unknown purpose sits on the existing app node, so it is part of an update and surfaces as
  // an error from the transaction, not as a refused plan.
  SyncOptions o;
  o.Apply = true;
  auto r = Sync(ctx_, *st_, doc, o);
  ASSERT_FALSE(r.has_value());
  // Only the start is compared: it names the node and the field, and the store's own message
  // follows.
  EXPECT_TRUE(r.error().message().starts_with("sync set \"app\" purpose: ")) << r.error().message();
  EXPECT_EQ(Row("app").Instructions, "old");
  // The child was planned in the same transaction, so it must be gone along with the update.
  EXPECT_FALSE(db::projectRowByName(*db_, ctx_, "app/web").has_value());
  EXPECT_EQ(st_->provenances, 0);
}

TEST_F(SyncTest, ARefusedCreatePlanStopsBeforeTheUpdates) {
  Add("app", {{"instructions", "old"}, {"test_command", "t0"}});
  const std::string doc =
      "config: 1\nprojects:\n  app:\n    instructions: new\n    test: t1\n    children:\n      web:\n"
      "        purpose: nosuch\n";
  SyncOptions o;
  o.Apply = true;
  o.KeepLocal = {"app.test_command"};
  // This time the unknown purpose belongs to the node to be created, and it is caught while
  // planning. A refusal is a result and not an error, which is why the helper can be used.
  auto r = RunSync(doc, o);
  ASSERT_TRUE(r.Refused());
  EXPECT_TRUE(r.Report().starts_with("refused: 1 reference(s) this server does not have:")) << r.Report();
  // The two fields of app are not even proposed once the create plan is refused.
  EXPECT_TRUE(r.Updated.empty());
  EXPECT_FALSE(r.Applied);
  EXPECT_EQ(Row("app").Instructions, "old");
  EXPECT_EQ(st_->provenances, 0);
  // Pins are stored before the plan is judged, so the refusal does not undo this one.
  EXPECT_EQ(Record("app")->KeepLocal, std::vector<std::string>{"app.test_command"});
  EXPECT_FALSE(r.ToJSON()["applied"].get<bool>());
}

TEST_F(SyncTest, AnUnansweredReferenceIsNeverWritten) {
  Add("app", {{"languages", "go,sql"}, {"instructions", "old"}});
  const std::string doc =
      "config: 1\nplaceholders:\n  langs: {description: list}\n  words: {description: text}\nprojects:\n  app:\n"
      "    instructions: {placeholder: words}\n    languages: {placeholder: langs}\n";
  SyncOptions o;
  o.Apply = true;
  // Answers one of the two placeholders. The answered one is compared and written like a plain
  // value.
  o.Set = {{"words", {"answered"}}};
  auto r = RunSync(doc, o);
  // The unanswered reference would clear the list: it is reported and stays outstanding.
  EXPECT_EQ(Lines(r.Check),
            "drift app.instructions \"old\"|answered|update\n"
            "drift app.languages [go, sql]|langs\n");
  EXPECT_EQ(Keys(r.Updated), "app.instructions;");
  db::Project app = Row("app");
  EXPECT_EQ(app.Languages, (db::StringList{"go", "sql"}));
  EXPECT_EQ(app.Instructions, "answered");
  // The drift record keeps the unanswered field, so a later look at the root still shows it as
  // open.
  EXPECT_EQ(Record("app")->Drift, std::vector<std::string>{"app.languages"});
}

// Every difference is a value left to an unanswered placeholder: applying writes nothing, and
// the report says what stays apart instead of claiming agreement.
TEST_F(SyncTest, ApplyingOnlyUnansweredReferencesLeavesThemOutstanding) {
  Add("app", {{"languages", "go,sql"}});
  const std::string doc =
      "config: 1\nplaceholders:\n  langs: {description: list}\nprojects:\n  app:\n    languages: {placeholder: langs}\n";
  SyncOptions o;
  o.Apply = true;
  auto r = RunSync(doc, o);
  // Applied tells that the run was asked to write and got through, not that it changed a row.
  EXPECT_TRUE(r.Applied);
  EXPECT_TRUE(r.Updated.empty());
  // An empty Updated alone would look like agreement; this list is what keeps the two cases apart.
  EXPECT_EQ(r.Outstanding(), std::vector<std::string>{"app.languages"});
  EXPECT_TRUE(SyncText("f", r).ends_with(
      "\napplied: nothing written.\noutstanding (1, not written by this run — answer a placeholder with --set "
      "<name>=<value>, or pin the install's value with --keep-local <node>.<field>):\n  app.languages\n"
      "out of sync — exit non-zero."))
      << SyncText("f", r);
  EXPECT_EQ(Record("app")->Drift, std::vector<std::string>{"app.languages"});
}

TEST_F(SyncTest, ARootTheInstallLacksIsCreatedAndThenRecorded) {
  const std::string doc = "config: 1\nprojects:\n  fresh:\n    test: t\n    children:\n      a:\n        lint: l\n";
  SyncOptions plan;
  // Asks for the flag without applying, while the root it belongs to does not exist yet.
  plan.Notice = true;
  auto p = RunSync(doc, plan);
  EXPECT_EQ(p.Notice, "");
  // The flag waits for the root: the plan says so instead of dropping it.
  EXPECT_EQ(p.NoticeWaits, std::vector<std::string>{"fresh"});
  EXPECT_EQ(p.Creates.size(), 2u);
  // The root is planned ahead of its child, since a parent has to exist first; the checks below
  // rely on that order.
  EXPECT_TRUE(p.Creates[0].Root);
  EXPECT_EQ(st_->sets, 0);

  SyncOptions o;
  o.Apply = true;
  o.Notice = true;
  auto r = RunSync(doc, o);
  EXPECT_EQ(Keys(r.Created), "projects/fresh;projects/fresh/a;");
  // When applying, the root is created first and the flag recorded in the same run, so nothing is
  // left waiting.
  EXPECT_EQ(r.Notice, "on");
  EXPECT_TRUE(r.NoticeWaits.empty());
  auto rec = Record("fresh");
  ASSERT_TRUE(rec.has_value());
  EXPECT_TRUE(rec->NoticeOnly);
  EXPECT_TRUE(rec->Drift.empty());
  EXPECT_EQ(rec->Blob, blobHash(doc));
  EXPECT_EQ(Row("fresh/a").LintCmd, "l");
  // Paths are padded to the longest one: projects/fresh has 14 characters against 16, so it is
  // followed by four spaces.
  EXPECT_TRUE(SyncText("f", r).find("  nodes to create (2):\n    projects/fresh    root project\n"
                                    "    projects/fresh/a  project\n") != std::string::npos)
      << SyncText("f", r);
}

TEST_F(SyncTest, EveryRootGetsTheWholeOutstandingList) {
  Add("a", {{"cost_ceiling", "1"}});
  Add("b");
  SyncOptions o;
  o.Apply = true;
  // Only node a keeps a difference, as its cost ceiling is not written by a sync, while the test
  // command of b is.
  RunSync("config: 1\nprojects:\n  a:\n    cost_ceiling: 2\n  b:\n    test: t\n", o);
  EXPECT_EQ(Record("a")->Drift, std::vector<std::string>{"a.cost_ceiling"});
  // The record of b names a field of a: the list belongs to the whole file and is not split by
  // root.
  EXPECT_EQ(Record("b")->Drift, std::vector<std::string>{"a.cost_ceiling"});
  EXPECT_EQ(Row("b").TestCmd, "t");
}

TEST_F(SyncTest, APlaceholderReferencedOnlyByAnExistingNodeIsNotUnreferenced) {
  // The base is the install's own path, which the file leaves to the checkout placeholder.
  Add("app", {{"base", "/src/app"}});
  const std::string doc =
      "config: 1\nplaceholders:\n  checkout: {description: where}\n  spare: {description: nobody}\nprojects:\n"
      "  app:\n    base: {placeholder: checkout}\n    children:\n      web:\n        test: t\n";
  // The only node to create uses no placeholder. Counting references in the creates alone would
  // therefore report checkout as unused too; just spare may be named.
  auto r = RunSync(doc);
  EXPECT_EQ(r.Warnings, std::vector<std::string>{"warning: placeholder \"spare\" is declared but no field references "
                                                 "it — drop the declaration or use it"});
}

// The configuration chapter's example with its root already installed: the sync creates a child.
// A placeholder only the installed root uses is no reason to refuse; one the new child uses is.
TEST_F(SyncTest, OnlyAPlaceholderTheCreatesUseMustBeAnswered) {
  // Ends inside the api node, so a line appended with eight spaces of indentation becomes another
  // field of that child.
  const std::string head =
      "config: 1\n"
      "placeholders:\n"
      "  checkout:\n"
      "    description: absolute path of this repository's checkout on the install\n"
      "  endpoint:\n"
      "    description: the api's upstream\n"
      "projects:\n"
      "  web:\n"
      "    base: {placeholder: checkout}\n"
      "    languages: [go]\n"
      "    test_command: go test ./...\n"
      "    children:\n"
      "      api:\n"
      "        test_command: go test ./api/...\n";
  struct Case {
    std::string doc;
    std::string refusal;  // the start of the report; empty when the sync applies
  } cases[] = {
      // Refused first: a refused sync writes nothing, so the next case meets the same install.
      {head + "        env: {UPSTREAM_URL: {placeholder: endpoint}}\n",
       "refused: 1 placeholder(s) the invocation does not answer"},
      {head, ""},
  };
  // The languages and test command match the file, and the base is the one field left to an
  // unanswered placeholder, so the child is all there is to write.
  Add("web", {{"base", "/src/web"}, {"languages", "go"}, {"test_command", "go test ./..."}});
  for (const auto& c : cases) {
    SyncOptions o;
    o.Apply = true;
    auto r = RunSync(c.doc, o);
    if (c.refusal.empty()) {
      EXPECT_FALSE(r.Refused()) << r.Report();
      EXPECT_EQ(Keys(r.Created), "projects/web/api;");
      EXPECT_EQ(Row("web/api").TestCmd, "go test ./api/...");
      // The unanswered checkout reference leaves the installed path as it was.
      EXPECT_EQ(Row("web").Base, "/src/web");
    } else {
      // Stops the test if the sync is not refused, because the next case needs an install in which
      // web/api does not exist yet.
      ASSERT_TRUE(r.Refused());
      EXPECT_TRUE(r.Report().starts_with(c.refusal)) << r.Report();
      // The refusal names the placeholder the child uses, with its description and the number of
      // places, and leaves out the one used by the installed root alone.
      EXPECT_NE(r.Report().find("\n  endpoint — the api's upstream (1 place(s): "), std::string::npos) << r.Report();
      EXPECT_EQ(r.Report().find("checkout —"), std::string::npos) << r.Report();
      EXPECT_TRUE(r.Created.empty());
    }
  }
}

// Splits at the last separator, so "a/b.c.field" gives the node a/b.c and the field "field": a
// node name may itself contain dots.
TEST(SyncHelpers, CutLast) {
  struct Case {
    std::string in, before, after;
    bool found;
  };
  // "nodot" and "x." both return an empty second part, so only the flag tells a missing separator
  // from one at the end.
  const std::vector<Case> cases = {
      {"a/b.c.field", "a/b.c", "field", true}, {"nodot", "nodot", "", false}, {".x", "", "x", true}, {"x.", "x", "", true}};
  for (const Case& c : cases) {
    auto [before, after, found] = cutLast(c.in, ".");
    EXPECT_EQ(before, c.before) << c.in;
    EXPECT_EQ(after, c.after) << c.in;
    EXPECT_EQ(found, c.found) << c.in;
  }
}

}  // namespace
}  // namespace kiv::config
