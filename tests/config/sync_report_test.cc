/*
 * Pins the wording of the check and sync reports and the JSON form of their results, using results
 * filled in by hand, so neither a store nor a YAML text is involved. CheckText renders a
 * CheckResult; SyncText starts with that same block and goes on to the plan or to what was
 * applied, with Outstanding naming the differences the run leaves. Most expected strings are
 * compared whole, so padding, order and punctuation count. Several tests change one SyncResult
 * step by step, so a step depends on what the earlier ones left in it.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "config/check.h"
#include "config/sync.h"

namespace kiv::config {
namespace {

// Arguments follow the member order of DiffEntry. An empty field makes the entry about the whole
// node, and update marks a difference that a sync run would write; it defaults to false.
DiffEntry Entry(std::string node, std::string field, std::string_view cls, std::string here, std::string file,
                bool update = false) {
  return {std::move(node), std::move(field), std::string(cls), std::move(here), std::move(file), update};
}

// The heading of the block of differences a run leaves.
std::string outstandingHead(int n) {
  return "outstanding (" + std::to_string(n) +
         ", not written by this run — answer a placeholder with --set <name>=<value>, or pin the install's value "
         "with --keep-local <node>.<field>):";
}

TEST(CheckReport, Layouts) {
  struct Case {
    std::string name;
    CheckResult res;
    std::string text;
  };
  // With no roots set, the heading drops its "(roots: ...)" part; the warning does not change the
  // "in sync" verdict.
  CheckResult warned;
  warned.Warnings = {"warning: the file declares no project nodes, so there is nothing to compare"};
  // Both install-only classes are printed, yet the verdict stays "in sync": what only the install
  // has is never a reason to fail.
  CheckResult informational;
  informational.Roots = {"app"};
  informational.Diffs = {Entry("app", "lint_command", kInstallOnlyField, "\"make lint\"", ""),
                         Entry("app/x", "", kInstallOnlyNode, "present in the install, not in the file", "")};
  // The classes are spread over two roots, which shows that the report groups by class and not by
  // root: app/web and lib.test_command end up in one file-only block. The pinned entry is listed
  // but is not part of what fails.
  CheckResult drifting;
  drifting.Roots = {"app", "lib"};
  drifting.Diffs = {Entry("app", "purpose", kDrift, "\"code\"", "review", true),
                    Entry("app", "instructions", kDrift, "\"old\"", "new", true),
                    Entry("app/web", "", kFileOnly, "", "new project"),
                    Entry("lib", "test_command", kFileOnly, "unset", "make t", true),
                    Entry("lib", "model", kPinnedLocal, "\"main\"", "cheap")};
  drifting.Warnings = {"warning: the kind \"settings\" (1 node(s): x) is refused on import — carry it with "
                       "`config import`"};
  CheckResult agreeing;
  agreeing.Roots = {"app"};
  // Keys are padded per block. The longest drift key, app.instructions, has 16 characters, so
  // app.purpose with 11 gets five more plus the gap of two. A whole-node entry that is the longest
  // in its block, such as app/x, is followed by three spaces.
  const std::vector<Case> cases = {
      {"in sync", agreeing,
       "check: f.yaml → this server (roots: app)\n"
       "  in sync: the file and the install agree on every field the check compares\n"
       "in sync."},
      {"warnings only", warned,
       "check: f.yaml → this server\n"
       "  in sync: the file and the install agree on every field the check compares\n"
       "  warning: the file declares no project nodes, so there is nothing to compare\n"
       "in sync."},
      {"install-only entries never fail", informational,
       "check: f.yaml → this server (roots: app)\n"
       "  install-only field (1) — informational: the install's, the file does not claim it:\n"
       "    app.lint_command  here \"make lint\", file \n"
       "  install-only node (1) — informational: never proposed for removal:\n"
       "    app/x   present in the install, not in the file\n"
       "in sync."},
      {"every failing block padded to its longest key", drifting,
       "check: f.yaml → this server (roots: app, lib)\n"
       "  drift (2) — run `config sync` to reconcile, or --keep-local to pin the install's value:\n"
       "    app.purpose       here \"code\", file review\n"
       "    app.instructions  here \"old\", file new\n"
       "  file-only (2) — run `config sync` to reconcile, or --keep-local to pin the install's value:\n"
       "    app/web           new project\n"
       "    lib.test_command  here unset, file make t\n"
       "  pinned local (1) — the install's, by the operator's choice:\n"
       "    lib.model  here \"main\", file cheap\n"
       "  warning: the kind \"settings\" (1 node(s): x) is refused on import — carry it with `config import`\n"
       "out of sync — exit non-zero. `config sync` carries the repository's fields; `--keep-local <node>.<field>` "
       "pins an install's value."},
  };
  for (const Case& c : cases) EXPECT_EQ(CheckText("f.yaml", c.res), c.text) << c.name;
}

TEST(SyncReport, PlanAndApplied) {
  SyncResult r;
  r.Check.Roots = {"app"};
  // The two ways a difference gets settled: the instructions are a field update, while app/web is
  // a node to create and so carries no update flag.
  r.Check.Diffs = {Entry("app", "instructions", kDrift, "\"old\"", "line one\nline two", true),
                   Entry("app/web", "", kFileOnly, "", "new project")};
  // The false marks a node that is not a root, which the report prints as "project" instead of
  // "root project".
  r.Creates = {{"projects/app/web", "create", false, {{"test", "t"}}}};
  // A value with several lines continues on an indented line in the summary, and its final newline
  // adds no empty line. The check block above prints the same break without indenting.
  r.Summary = {{"what is run", {{"projects/app/web", "test_command", "t"}}},
               {"what is told", {{"projects/app", "instructions", "line one\nline two\n"}}}};
  r.Warnings = {"warning: w"};
  r.KeptLocal = {"app.model"};
  r.Notice = "off";
  r.Updated = {"app.instructions"};
  // Holds the check block without its verdict, because the verdict line differs before and after
  // applying while the rest stays the same.
  const std::string check =
      "check: f → this server (roots: app)\n"
      "  drift (1) — run `config sync` to reconcile, or --keep-local to pin the install's value:\n"
      "    app.instructions  here \"old\", file line one\nline two\n"
      "  file-only (1) — run `config sync` to reconcile, or --keep-local to pin the install's value:\n"
      "    app/web   new project\n";
  const std::string plan =
      "\n"
      "  nodes to create (1):\n"
      "    projects/app/web  project\n"
      "  field updates (1, the repository's fields; the install's are never touched):\n"
      "    app.instructions\n"
      "  capability summary (every field the run writes, by the effect it has):\n"
      "    what is run:\n"
      "      projects/app/web  test_command t\n"
      "    what is told:\n"
      "      projects/app  instructions line one\n"
      "        line two\n"
      "  warning: w\n"
      "  pinned local (1, recorded — check stops proposing these):\n"
      "    app.model\n"
      "  notice-only for the file's roots: turned off\n";
  // Without Applied the check's own verdict stands, and the report closes by saying nothing was
  // written.
  EXPECT_EQ(SyncText("f", r), check +
                                  "out of sync — exit non-zero. `config sync` carries the repository's fields; "
                                  "`--keep-local <node>.<field>` pins an install's value.\n" +
                                  plan + "Nothing has been written. Re-run with --apply to write the plan.");
  // A run that wrote every difference leaves the two in sync, and its report ends saying so: the
  // check's verdict is how things stood before it.
  r.Applied = true;
  r.Created = {"projects/app/web"};
  // The update settles app.instructions and the created path projects/app/web settles the node
  // app/web, so nothing is left over.
  EXPECT_TRUE(r.Outstanding().empty());
  EXPECT_EQ(SyncText("f", r),
            check + "out of sync before this run; what it wrote and what it left follow.\n" + plan +
                "applied: created 1 node(s), updated 1 field(s):\n  projects/app/web\n  app.instructions\nin sync.");
  EXPECT_EQ(SyncText("f", r).find("exit non-zero"), std::string::npos) << SyncText("f", r);
  // With Updated empty, app.instructions is unsettled again. Created is kept, so app/web remains
  // settled and the outstanding count is 1.
  r.Updated.clear();
  r.Summary.clear();
  r.KeptLocal.clear();
  r.Notice.clear();
  r.Warnings.clear();
  // The drift the run no longer writes stays outstanding, and says so.
  EXPECT_TRUE(SyncText("f", r).ends_with("\napplied: created 1 node(s):\n  projects/app/web\n" + outstandingHead(1) +
                                         "\n  app.instructions\nout of sync — exit non-zero."))
      << SyncText("f", r);
}

// A run that writes nothing while the file and the install still differ says what is left, and
// never that they agree.
TEST(SyncReport, WhatNoRunWritesIsOutstanding) {
  // Neither drift entry carries the update flag, so this run could not write them. The pinned and
  // the install-only entry are not outstanding, which leaves two of the four.
  SyncResult r;
  r.Check.Roots = {"app"};
  r.Check.Diffs = {Entry("app", "languages", kDrift, "[go, sql]", "{placeholder: langs}"),
                   Entry("app", "cost_ceiling", kDrift, "5", "9"),
                   Entry("app", "model", kPinnedLocal, "\"main\"", "cheap"),
                   Entry("app", "lint_command", kInstallOnlyField, "\"make lint\"", "")};
  EXPECT_EQ(r.Outstanding(), (std::vector<std::string>{"app.languages", "app.cost_ceiling"}));
  // CheckText ends without a newline, so two are needed to get the blank line that separates it
  // from what follows.
  const std::string head = CheckText("f", r.Check) + "\n\n";
  EXPECT_EQ(SyncText("f", r), head + outstandingHead(2) +
                                  "\n  app.languages\n  app.cost_ceiling\n"
                                  "Nothing to write: no difference above is one this run writes.");
  r.Applied = true;
  std::string before = head;
  // Replaces from the verdict to the end of the string, including the blank line added in head, so
  // the new text has to bring its own.
  before.replace(before.find("out of sync — exit non-zero."), std::string::npos,
                 "out of sync before this run; what it wrote and what it left follow.\n\n");
  EXPECT_EQ(SyncText("f", r), before + "applied: nothing written.\n" + outstandingHead(2) +
                                  "\n  app.languages\n  app.cost_ceiling\nout of sync — exit non-zero.");
  // Only what is written settles a difference.
  r.Check.Diffs[1].Update = true;
  r.Updated = {"app.cost_ceiling"};
  EXPECT_EQ(r.Outstanding(), std::vector<std::string>{"app.languages"});
  // The same Updated list is only a proposal once Applied is false, so both keys are outstanding
  // again.
  r.Applied = false;
  EXPECT_EQ(r.Outstanding(), (std::vector<std::string>{"app.languages", "app.cost_ceiling"}));
}

// A --notice run without --apply cannot flag a root the install does not have yet: it says so.
TEST(SyncReport, ANoticeForARootNotYetCreatedIsNamed) {
  SyncResult r;
  r.Check.Roots = {"fresh"};
  r.Check.Diffs = {Entry("fresh", "", kFileOnly, "", "new project")};
  // Here the flag is true, which gives "root project" in the listing.
  r.Creates = {{"projects/fresh", "create", true, {{"test", "t"}}}};
  // Roots whose notice flag could not be recorded yet. The report turns them into the "notice-only
  // not recorded" line.
  r.NoticeWaits = {"fresh"};
  EXPECT_EQ(SyncText("f", r), CheckText("f", r.Check) +
                                  "\n\n  nodes to create (1):\n    projects/fresh  root project\n"
                                  "  notice-only not recorded for fresh: the install has no such root yet — --apply "
                                  "creates it and records the flag\n"
                                  "Nothing has been written. Re-run with --apply to write the plan.");
  auto j = r.ToJSON();
  EXPECT_EQ(j["notice_waits"], nlohmann::ordered_json::array({"fresh"}));
  // The waiting roots must survive the trip through JSON, or a report rendered from the parsed
  // result would lose that line.
  auto back = SyncResult::FromJSON(j);
  ASSERT_TRUE(back.has_value()) << back.error().message();
  EXPECT_EQ(back->NoticeWaits, r.NoticeWaits);
}

TEST(SyncWire, ResultsRoundTrip) {
  // NoticeWaits is left empty, and its key is accordingly absent from the dump below.
  SyncResult r;
  r.Check.Roots = {"app"};
  r.Check.Diffs = {Entry("app", "instructions", kDrift, "\"old\"", "new", true),
                   Entry("app/web", "", kFileOnly, "", "new project")};
  r.Check.Warnings = {"warning: x"};
  r.Creates = {{"projects/app/web", "create", false, {{"test", "t"}}}};
  r.Summary = {{"what is run", {{"projects/app/web", "test_command", "t"}}}};
  r.Refusals = {"refused: y"};
  r.Warnings = {"warning: x"};
  r.KeptLocal = {"app.model"};
  r.Notice = "on";
  r.Applied = true;
  r.Updated = {"app.instructions"};
  r.Created = {"projects/app/web"};
  auto j = r.ToJSON();
  // Comparing the dumped string fixes the key order too, since ordered_json keeps insertion order.
  // The second entry shows what is left out: an empty field, an empty here and a false update. A
  // create's root is written even when false.
  EXPECT_EQ(j.dump(),
            R"({"check":{"roots":["app"],"diffs":[{"node":"app","field":"instructions","class":"drift","here":"\"old\"",)"
            R"("file":"new","update":true},{"node":"app/web","class":"file-only","file":"new project"}],)"
            R"("warnings":["warning: x"]},"creates":[{"path":"projects/app/web","action":"create","root":false,)"
            R"("fields":[{"field":"test","value":"t"}]}],"summary":[{"group":"what is run","lines":[{"node":)"
            R"("projects/app/web","field":"test_command","value":"t"}]}],"refusals":["refused: y"],)"
            R"("warnings":["warning: x"],"kept_local":["app.model"],"notice":"on","applied":true,)"
            R"("updated":["app.instructions"],"created":["projects/app/web"]})");
  auto back = SyncResult::FromJSON(j);
  ASSERT_TRUE(back.has_value()) << back.error().message();
  // Comparing the JSON again covers every member that is serialized, without needing an equality
  // operator on SyncResult.
  EXPECT_EQ(back->ToJSON(), j);
  EXPECT_EQ(back->Check.Diffs, r.Check.Diffs);

  SyncResult empty;
  // Empty lists and strings are omitted, but the roots appear as null and applied is written even
  // when false.
  EXPECT_EQ(empty.ToJSON().dump(), R"({"check":{"roots":null},"applied":false})");
  // The braces build {"check": {"diffs": "x"}}. The fault sits in the nested object, and its
  // message must come through the outer parser unchanged.
  auto bad = SyncResult::FromJSON(nlohmann::ordered_json{{"check", {{"diffs", "x"}}}});
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(), "check result: diffs is not a list");
  // A value of the wrong kind at the top is answered with an error result, not an exception.
  EXPECT_FALSE(CheckResult::FromJSON(nlohmann::ordered_json::array()).has_value());
}

}  // namespace
}  // namespace kiv::config
