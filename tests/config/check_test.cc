/*
 * Checks a configuration document against the projects stored in an install and pins the report
 * that results. The tests fill the store through Add, run the comparison through RunCheck or
 * Check, and compare the differences as the text Lines makes of them, so the order of the report
 * is tested along with its content. Warnings are compared apart from the differences, and Clean
 * tells whether the differences leave anything to act on. One separate table covers fitsField,
 * which decides whether a value has the kind its field takes.
 */
#include "config/check.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "sync_fixture.h"

namespace kiv::config {
namespace {

using CheckTest = SyncStoreTest;

// Having nothing to compare counts as clean. The provider gets no warning of its own here; the one
// about missing project nodes replaces it.
TEST_F(CheckTest, FileWithoutProjectNodes) {
  auto r = RunCheck("config: 1\nproviders:\n  local:\n    base_url: http://127.0.0.1:9/v1\n");
  EXPECT_TRUE(r.Roots.empty());
  EXPECT_TRUE(r.Diffs.empty());
  EXPECT_EQ(r.Warnings,
            std::vector<std::string>{"warning: the file declares no project nodes, so there is nothing to compare"});
  EXPECT_TRUE(r.Clean());
  // With nothing compared, the JSON keeps the roots key with a null value but leaves the diffs key
  // out.
  EXPECT_TRUE(r.ToJSON()["roots"].is_null());
  EXPECT_FALSE(r.ToJSON().contains("diffs"));
}

// The document names app alone, so app2 must not appear, although its name starts with the same
// letters. The base agrees and gives no line either.
TEST_F(CheckTest, EveryClassInReportOrder) {
  Add("app", {{"base", "/src/app"},
              {"instructions", "old"},
              {"lint_command", "make lint"},
              {"cost_ceiling", "5"},
              {"env", "A=2 B=z"}});
  Add("app/x");
  Add("app2", {{"test_command", "elsewhere"}});
  auto r = RunCheck(
      "config: 1\n"
      "projects:\n"
      "  app:\n"
      "    base: /src/app\n"
      "    cost_ceiling: 7\n"
      "    instructions: new\n"
      "    test: make test\n"
      "    children:\n"
      "      web:\n"
      "        test: make test\n");
  EXPECT_EQ(r.Roots, std::vector<std::string>{"app"});
  // The fields the file sets come first, then those set by the install alone, then nodes new in
  // the file, then nodes the file lacks. The document's `test` is reported under the stored name
  // test_command. The new child web gets a single line for the whole node, not one for its test
  // field.
  EXPECT_EQ(Lines(r),
            "drift app.cost_ceiling 5|7\n"
            "drift app.instructions \"old\"|new|update\n"
            "file-only app.test_command unset|make test|update\n"
            "install-only field app.lint_command \"make lint\"|\n"
            "file-only app/web. |new project\n"
            "install-only node app/x. present in the install, not in the file|\n");
  EXPECT_TRUE(r.Warnings.empty());
  EXPECT_FALSE(r.Clean());
}

TEST_F(CheckTest, AgreementAndInheritance) {
  Add("lib", {{"test_command", "make t"}, {"cost_ceiling", "2.5"}, {"languages", "go,sql"}});
  Add("lib/c");
  const std::string doc =
      "config: 1\n"
      "projects:\n"
      "  lib:\n"
      "    cost_ceiling: 2.5\n"
      "    languages: [go, sql]\n"
      "    test: make t\n"
      "    children:\n"
      "      c:\n"
      "        test: make t\n";
  // The stored strings are compared by meaning: "2.5" agrees with the number 2.5 and "go,sql" with
  // the list [go, sql], so lib itself gives no line.
  auto r = RunCheck(doc);
  // The child inherits the value but does not set it itself.
  EXPECT_EQ(Lines(r), "file-only lib/c.test_command unset|make t|update\n");
  EXPECT_FALSE(r.Clean());

  Add("solo", {{"instructions", "same"}});
  // The lib rows are still in the store, but a check covers just the roots its document names.
  auto same = RunCheck("config: 1\nprojects:\n  solo:\n    instructions: same\n");
  EXPECT_TRUE(same.Diffs.empty()) << Lines(same);
  EXPECT_TRUE(same.Clean());
}

TEST_F(CheckTest, PlaceholdersAndDeferredEnvEntries) {
  Add("svc", {{"base", "/old"}, {"env", "A=2 B=z"}, {"instructions", "hi"}});
  const std::string doc =
      "config: 1\n"
      "placeholders:\n"
      "  checkout: {description: where}\n"
      "  secret: {description: a token}\n"
      "  words: {description: text}\n"
      "projects:\n"
      "  svc:\n"
      "    base: {placeholder: checkout}\n"
      "    env:\n"
      "      A: \"1\"\n"
      "      B: {placeholder: secret}\n"
      "    instructions: {placeholder: words}\n";
  // A placeholder maps to a list of answers, so a case can give the same one twice.
  struct Case {
    std::string name;
    std::map<std::string, std::vector<std::string>> set;
    std::string lines;
    std::vector<std::string> warnings;
  };
  // The stored env is A=2 B=z and the file asks for A=1 with B taken from secret. Unanswered, B is
  // left out on both sides. Answered with z, B agrees but is still shown, because A differs and
  // the whole env is printed. Answered twice, the env is not compared at all, so even the drift of
  // A goes unreported. No case answers words, so the instructions line is in all four.
  const std::vector<Case> cases = {
      {"unanswered: base passed over, env compares A only, the reference compared as written", {},
       "drift svc.env A=2|A=1|update\n"
       "drift svc.instructions \"hi\"|words\n",
       {}},
      {"answered: base compared but the install's, shown as the answer the run would write",
       {{"checkout", {"/new"}}, {"secret", {"z"}}},
       "drift svc.base \"/old\"|/new\n"
       "drift svc.env A=2, B=z|A=1, B=z|update\n"
       "drift svc.instructions \"hi\"|words\n",
       {}},
      {"an answer equal to the install's value agrees", {{"checkout", {"/old"}}},
       "drift svc.env A=2|A=1|update\n"
       "drift svc.instructions \"hi\"|words\n",
       {}},
      {"an env answer given twice is a warning", {{"secret", {"x", "y"}}},
       "drift svc.instructions \"hi\"|words\n",
       {"warning: projects/svc: env: the placeholder \"secret\" is answered 2 times and an env pair takes one value"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = RunCheck(doc, {c.set});
    EXPECT_EQ(Lines(r), c.lines);
    EXPECT_EQ(r.Warnings, c.warnings);
  }
  // The one env pair in the file waits for an answer, which leaves nothing to compare; the
  // install's own A is not reported as a difference.
  auto only_deferred = RunCheck(
      "config: 1\nplaceholders:\n  secret: {description: a token}\nprojects:\n  svc:\n"
      "    env:\n      B: {placeholder: secret}\n    instructions: hi\n");
  EXPECT_TRUE(only_deferred.Diffs.empty()) << Lines(only_deferred);

  // An answer to an undeclared name fails the whole check rather than adding a warning.
  auto undeclared = Check(ctx_, *st_, doc, {{{"zzz", {"1"}}}});
  ASSERT_FALSE(undeclared.has_value());
  EXPECT_EQ(undeclared.error().message(), "--set zzz=… names a placeholder the document does not declare");
}

TEST_F(CheckTest, PinsAreHonouredOnlyByAStoreThatKeepsThem) {
  Add("app", {{"instructions", "old"}, {"test_command", "t"}, {"lint_command", "l"}});
  // A pin is written as the project path, a dot and the stored field name.
  db::ConfigSyncRecord rec;
  rec.Root = "app";
  rec.KeepLocal = {"app.instructions", "app.test_command", "app.lint_command"};
  ASSERT_TRUE(db::SetConfigSync(*db_, ctx_, rec).has_value());
  const std::string doc = "config: 1\nprojects:\n  app:\n    instructions: old\n    lint: other\n";
  auto pinned = RunCheck(doc);
  // A pinned field whose values agree is still pinned; one the file no longer sets is the
  // install's own field.
  EXPECT_EQ(Lines(pinned),
            "pinned local app.instructions \"old\"|old\n"
            "pinned local app.lint_command \"l\"|other\n"
            "install-only field app.test_command \"t\"|\n");
  // Neither a pinned difference nor a field set by the install alone makes the check unclean.
  EXPECT_TRUE(pinned.Clean());

  // The same rows read without the pins: lint_command turns from pinned into drift, and
  // instructions, whose values agree, drops out of the report.
  DBSource plain(*db_);  // reads only: no sync records
  auto r = Check(ctx_, plain, doc, {});
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(Lines(*r),
            "drift app.lint_command \"l\"|other|update\n"
            "install-only field app.test_command \"t\"|\n");
}

// Every node under the new root gets its own line, and the stored root other is not mentioned.
TEST_F(CheckTest, ARootTheInstallLacksIsANewProject) {
  Add("other");
  auto r = RunCheck("config: 1\nprojects:\n  fresh:\n    test: t\n    children:\n      a:\n        test: t\n");
  EXPECT_EQ(Lines(r),
            "file-only fresh. |new project\n"
            "file-only fresh/a. |new project\n");
  EXPECT_FALSE(r.Clean());
}

// The document lists providers before purposes, yet the purposes warning comes first, because the
// warnings follow the order of the tree and not that of the text.
TEST_F(CheckTest, OtherKindsAreWarnedAboutInTreeOrder) {
  Add("app", {{"instructions", "i"}});
  auto r = RunCheck(
      "config: 1\n"
      "providers:\n  local:\n    base_url: http://127.0.0.1:9/v1\n"
      "purposes:\n  triage:\n    description: d\n    write: none\n    tools: open\n    instructions: i\n    bare: false\n"
      "projects:\n  app:\n    instructions: i\n");
  // Ends the test here if the count is wrong, since the checks below index both entries.
  ASSERT_EQ(r.Warnings.size(), 2u);
  // A kind import refuses is not sent to import: it is set on each install.
  EXPECT_EQ(r.Warnings[0],
            "warning: the kind \"purposes\" (1 node(s): triage) is never imported, and check and sync pass it "
            "over: each install sets it with its own verbs");
  EXPECT_EQ(r.Warnings[1],
            "warning: the kind \"providers\" (1 node(s): local) is not carried by check or sync — carry it with "
            "`config import`");
  EXPECT_TRUE(r.Diffs.empty());
}

// Each injected failure is switched off before the next is switched on, so a message can be traced
// to one cause. The error comes back as it was raised, with no text put around it.
TEST_F(CheckTest, ErrorsEndTheCheckUnchanged) {
  Add("app");
  const std::string doc = "config: 1\nprojects:\n  app:\n    test: t\n";
  st_->fail_rows = true;
  auto rows = Check(ctx_, *st_, doc, {});
  ASSERT_FALSE(rows.has_value());
  EXPECT_EQ(rows.error().message(), "injected: project rows");
  st_->fail_rows = false;
  st_->fail_state = true;
  auto state = Check(ctx_, *st_, doc, {});
  ASSERT_FALSE(state.has_value());
  EXPECT_EQ(state.error().message(), "injected: sync state");
  st_->fail_state = false;
  // Both failures are off by now, so the refusal comes from the document's version.
  auto parse = Check(ctx_, *st_, "config: 2\n", {});
  EXPECT_FALSE(parse.has_value());
  // A file without projects reads nothing, so a failing store does not matter.
  st_->fail_rows = true;
  EXPECT_TRUE(Check(ctx_, *st_, "config: 1\n", {}).has_value());
}

// A reference does not fit, either as the value itself or inside an env pair. A whole number fits
// a field that takes fractions, but 2.5 does not fit the whole-number context_budget. A field name
// that is not known fits nothing.
TEST(CheckFits, ValuesOfTheFieldsOwnKind) {
  struct Case {
    std::string field;
    Value v;
    bool fits;
  };
  const std::vector<Case> cases = {
      {"instructions", Str("x"), true},
      {"instructions", Ref("p"), false},
      {"languages", Strs({"go"}), true},
      {"languages", Str("go"), false},
      {"env", Map({{"A", Str("1")}}), true},
      {"env", Map({{"A", Ref("p")}}), false},
      {"cost_ceiling", Num(3), true},
      {"cost_ceiling", Float(2.5), true},
      {"context_budget", Float(2.5), false},
      {"nosuch", Str("x"), false},
  };
  for (const Case& c : cases) EXPECT_EQ(fitsField(c.field, c.v), c.fits) << c.field << " " << c.v.Text();
}

}  // namespace
}  // namespace kiv::config
