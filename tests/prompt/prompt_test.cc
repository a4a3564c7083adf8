#include "prompt/prompt.h"

#include <functional>
#include <set>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace kiv::prompt {
namespace {

using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

std::vector<std::string> Lines(const std::string& s) {
  std::vector<std::string> out;
  size_t start = 0;
  while (true) {
    size_t nl = s.find('\n', start);
    out.push_back(s.substr(start, nl == std::string::npos ? std::string::npos : nl - start));
    if (nl == std::string::npos) return out;
    start = nl + 1;
  }
}

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// One rendering of a template and what its text must show.
struct RenderCase {
  std::string tmpl;  // the template the function renders
  std::string label;
  std::function<std::string()> render;
  std::string exact;  // when not empty, the whole text
  std::string prefix;
  std::string suffix;
  std::vector<std::string> contains;
  std::vector<std::string> absent;
};

std::vector<RenderCase> Cases() {
  std::vector<RenderCase> c;
  c.push_back({"branch_write_refusal", "with remedy",
               [] {
                 return BranchWriteRefusal({"write_file", "code", "its HEAD is the default branch `main`",
                                            "Create a branch first: `git switch -c <name>`"});
               },
               "`write_file` is refused: this is a `code` session (write level `branch`) — its HEAD is "
               "the default branch `main`. Create a branch first: `git switch -c <name>`"});
  c.push_back({"branch_write_refusal", "without remedy",
               [] {
                 return BranchWriteRefusal(
                     {"edit", "code", "the workspace's branch could not be read, so the write cannot be verified", ""});
               },
               "`edit` is refused: this is a `code` session (write level `branch`) — the workspace's branch "
               "could not be read, so the write cannot be verified"});
  c.push_back({"context_file_missing", "", [] { return ContextFileMissing(); }, "", "(", ")",
               {"no synced copy", "not in this prompt", "workspace", "checkout"}});
  c.push_back({"context_file_preamble", "",
               [] { return ContextFilePreamble({"docs/AGENTS \"x\".md", "line one\nline two"}); },
               "Project context file \"docs/AGENTS \\\"x\\\".md\":\nline one\nline two"});
  c.push_back({"elided_argument", "digest with row",
               [] {
                 return ElidedArgument({"edit", "old", "[truncated: 10 bytes total; full output: tool_output id=7]",
                                        7, "digest", false});
               },
               "edit: the \"old\" argument is a transcript elision marker, not a payload: \"[truncated: 10 bytes "
               "total; full output: tool_output id=7]\". The marker is how the transcript stands in for an output "
               "the transcript cut to a digest, so the call was refused rather than run with one. Send it again "
               "with the real value; tool_output(id=7) still holds what the marker stood for."});
  c.push_back({"elided_argument", "header embedded with row",
               [] { return ElidedArgument({"write_file", "content", "[elided: read 3+ rounds ago]", 12, "header", true}); },
               "", "write_file: the \"content\" argument carries a transcript elision marker inside a larger payload: "
               "\"[elided: read 3+ rounds ago]\". The marker is how the transcript stands in for content the elision "
               "pass replaced with a header, so the call was refused rather than run with one — marker text must "
               "never land as content",
               ". Send it again with the real value; tool_output(id=12) still holds what the marker stood for."});
  c.push_back({"elided_argument", "failed call with row",
               [] { return ElidedArgument({"shell", "command", "[m]", 5, "failed-call", false}); },
               "", "", "; tool_output(id=5, only: \"arguments\") still holds what the marker stood for.",
               {"a failed call the pass replaced with a note"},
               {"marker text must never land"}});
  c.push_back({"elided_argument", "other grammar without row",
               [] { return ElidedArgument({"edit", "new", "[elided: 900 bytes; full arguments: tool_output id=0]", 0, "argument", false}); },
               "", "", ", so the call was refused rather than run with one. Send it again with the real value.",
               {"an argument the elision pass removed from an earlier call"},
               {"tool_output(id="}});
  c.push_back({"exhaust_budget", "trimmed",
               [] { return ExhaustBudget({120000, 100000, "/project set web context_budget 150000", true}); },
               "", "Context budget exhausted:", "",
               {"120000 tokens", "100000", "trimmed", "/retry", "/project set web context_budget 150000", "/new --seed"},
               {"nothing in the transcript can be trimmed"}});
  // Trimmed, and what is left still does not fit: a retry alone would stop again, so none is offered.
  c.push_back({"exhaust_budget", "trimmed, still over",
               [] { return ExhaustBudget({120000, 100000, "/project set web context_budget 150000", true, 110000}); },
               "", "Context budget exhausted:", "",
               {"120000 tokens", "trimmed", "still about 110000 tokens",
                "/project set web context_budget 150000 and then run /retry", "/new --seed"},
               {"Run /retry to continue"}});
  c.push_back({"exhaust_budget", "not trimmed",
               [] { return ExhaustBudget({120000, 100000, "/project set web context_budget 150000", false}); },
               "", "Context budget exhausted:", "",
               {"120000 tokens", "100000", "nothing in the transcript can be trimmed",
                "/project set web context_budget 150000 and then run /retry", "/new --seed"}});
  c.push_back({"exhaust_cost_ceiling", "",
               [] { return ExhaustCostCeiling({"$", "12.5", "10", "/project set web cost_ceiling 15.63"}); },
               "", "Cost ceiling reached:", "",
               {"$12.5", "$10", "subagents", "logged token counts", "/retry", "/project set web cost_ceiling 15.63",
                "/new --seed"}});
  c.push_back({"exhaust_iterations", "repeats naming an unknown tool",
               [] {
                 return ExhaustIterations({50, "/project set web max_turn_iterations 100", {true, 4, "frobnicate"}});
               },
               "", "Turn stopped:", "",
               {"50 tool-call rounds", "without a final answer", "/project set web max_turn_iterations 100",
                "/retry", "/new --seed", "last 4 tool calls were identical",
                "`frobnicate`, which is not one of your available tools"}});
  c.push_back({"exhaust_iterations", "repeats only",
               [] { return ExhaustIterations({50, "/project set web max_turn_iterations 100", {true, 4, ""}}); },
               "", "Turn stopped:", "", {"last 4 tool calls were identical"}, {"available tools"}});
  c.push_back({"exhaust_iterations", "unknown tool only",
               [] { return ExhaustIterations({50, "R", {false, 0, "frobnicate"}}); },
               "", "Turn stopped:", "", {"The last call named `frobnicate`, which is not one of your available tools"},
               {"identical"}});
  c.push_back({"exhaust_iterations", "no diagnosis",
               [] { return ExhaustIterations({50, "R", {}}); }, "", "Turn stopped:", "", {"50 tool-call rounds"},
               {"identical", "available tools"}});
  c.push_back({"exhaust_tool_loop", "", [] { return ExhaustToolLoop({3, "grep"}); }, "", "Turn stopped:", "",
               {"last 3 rounds", "grep", "identical", "/retry", "/new --seed"}});
  c.push_back({"exit_status_warning", "", [] { return ExitStatusWarning({"echo done"}); }, "",
               "Warning: the command ran, but the exit status here is the final statement's", "`;` and `||` do not.",
               {"`echo done`", "cannot fail", "`&&`", "`cmd && echo ok`"}});
  c.push_back({"foreign_tree_directive_opening", "",
               [] { return ForeignTreeDirectiveOpening({"shell", "/w/s7/src", "/w/s7"}); },
               "Refused: shell references '/w/s7/src', which is inside another session's worktree '/w/s7'. "
               "Working in it would mutate a live session's checkout:"});
  c.push_back({"git_guard_refusal", "",
               [] { return GitGuardRefusal({"commit", "review", "no-commit", "it may build and test, but never commit"}); },
               "`git commit` is refused: this is a `review` session at write level `no-commit` — it may build and "
               "test, but never commit"});
  c.push_back({"git_worktree_refusal_opening", "",
               [] { return GitWorktreeRefusalOpening({"feature/x", "/w/s9"}); }, "", "Git refused:",
               "would mutate a live session's checkout:",
               {"`feature/x`", "'/w/s9'", "only one worktree", "drop the extra checkout"}});
  c.push_back({"grep_include_refusal", "", [] { return GrepIncludeRefusal({"grep", "src/*.go"}); }, "", "grep: ", "",
               {"base-name glob", "\"src/*.go\"", "\"(no matches)\"", "\"*.go\"", "`path`"}});
  c.push_back({"job_exit_status_warning", "", [] { return JobExitStatusWarning({"true"}); }, "", "Warning:", "",
               {"`true`", "exit code", "output", "`&&`"}});
  c.push_back({"memories_preamble", "", [] { return MemoriesPreamble({{"prefers tabs", "works on web"}}); }, "", "",
               "\n- prefers tabs\n- works on web", {"facts about the user and this project, learned over time"}});
  c.push_back({"no_tool_host_connected", "", [] { return NoToolHostConnected({"shell"}); },
               "no tool host connected; cannot execute shell"});
  c.push_back({"project_identity", "", [] { return ProjectIdentity({"web \"app\""}); }, "", "", "",
               {"\"web \\\"app\\\"\"", "`project-config`", "`kiv-agent manual`", "`kiv-agent manual projects`",
                "commands, remotes, languages, skills directory, context files"}});
  c.push_back({"raise_limit_suggestion", "", [] { return RaiseLimitSuggestion({"web", "max_turn_iterations", "100"}); },
               "/project set web max_turn_iterations 100"});
  c.push_back({"read_file_integer_refusal", "string value",
               [] { return ReadFileIntegerRefusal({"read_file", "start", "12", ""}); },
               "read_file: argument \"start\" must be an integer, got the string \"12\"; a line number is sent as a "
               "number, not a quoted one"});
  c.push_back({"read_file_integer_refusal", "empty string value",
               [] { return ReadFileIntegerRefusal({"read_file", "limit", "", ""}); },
               "read_file: argument \"limit\" must be an integer, got the string \"\"; a line number is sent as a "
               "number, not a quoted one"});
  c.push_back({"read_file_integer_refusal", "other kind",
               [] { return ReadFileIntegerRefusal({"read_file", "limit", "", "the number 1.5"}); },
               "read_file: argument \"limit\" must be an integer, got the number 1.5"});
  c.push_back({"readonly_forge_refusal", "", [] { return ReadOnlyForgeRefusal({"merge"}); },
               "forge verb \"merge\" is not read-only and is not one of the comment verbs, and is unavailable in "
               "this read-only session"});
  c.push_back({"readonly_job_refusal", "",
               [] { return ReadOnlyJobRefusal({"start", "extend, grep, kill, output, ps, status, wait"}); }, "",
               "job verb \"start\" is not read-only", "unavailable in this read-only session",
               {"extend, grep, kill, output, ps, status, wait", "start runs a program", "input writes into one",
                "signal delivers a signal"}});
  c.push_back({"readonly_todo_refusal", "",
               [] { return ReadOnlyTodoRefusal({"edit", "create, list, next, read"}); }, "",
               "todo verb \"edit\" is not available in this read-only session", "",
               {"create, list, next, read", "edit is refused", "corrected list"}});
  c.push_back({"readonly_tool_refusal", "", [] { return ReadOnlyToolRefusal({"shell"}); },
               "tool \"shell\" is not read-only and is unavailable in this read-only session"});
  c.push_back({"remedies", "", [] { return Remedies({"main", 42, true}); }, "", "  ", "",
               {"/model alias set main <provider>/<name>", "afterwards", "\n  ", "/session new <name> <project>",
                "--seed 42"}});
  c.push_back({"rolling_summary", "", [] { return RollingSummary({"We fixed the parser."}); }, "",
               "## Summary of earlier turns\n", "",
               {"We fixed the parser.", "no longer fit", "stands in", "newer turn wins",
                "\"[elided: read N+ rounds ago]\"", "\"[elided: diff output, read N+ rounds ago]\"",
                "\"full output: tool_output id=\""}});
  c.push_back({"setup_block", "", [] { return SetupBlock(); }, "", "", "",
               {"built-in setup project", "first time", "`question`", "`configure-project`", "project add",
                "project detect", "`kiv-agent project set`", "`kiv-agent project unset`",
                "`kiv-agent project show -v`", "`kiv-agent project list`", "`kiv-agent project template`",
                "`kiv-agent manual`", "`kiv-agent manual projects`", "/new <name> <project>"}});
  c.push_back({"skills_listing", "", [] { return SkillsListing({{"go (repo, .kiv/skills/go/): Go rules", "b"}}); },
               "", "Skills are directories of instructions.", "\n\n- go (repo, .kiv/skills/go/): Go rules\n- b",
               {"SKILL.md", "on demand", "When no skill matches"}});
  c.push_back({"skills_unavailable", "", [] { return SkillsUnavailable({"no tool host connected"}); }, "", "", "",
               {"(no tool host connected)", "no skills are offered this turn", "read again every turn"}});
  c.push_back({"standing_status_block", "",
               [] {
                 return StandingStatusBlock({"Live activities",
                                             {{"job 3", "running", "1m0s", "29m0s", 987654, "job tool"},
                                              {"subagent 8", "idle", "5s", "1h0m0s", 987655, "subagent tool"}}});
               },
               "", "Live activities (", "):\n- job 3: running, 1m0s elapsed, 29m0s remaining (job tool)\n"
               "- subagent 8: idle, 5s elapsed, 1h0m0s remaining (subagent tool)",
               {"90% deadline warning", "checkpoint", "extend its deadline", "subagent and job tools"},
               {"987654", "987655"}});
  c.push_back({"temp_backup_refusal", "", [] { return TempBackupRefusal({"/tmp/app.bak", "/tmp"}); }, "", "", "",
               {"`/tmp/app.bak`", "`/tmp`", "`$TMPDIR`", "private scratch directory", ".bak\"`", "`&&`",
                "state directory", "repository"}});
  c.push_back({"tool_argument_refusal", "the documented example",
               [] { return ToolArgumentRefusal({"think", {"x"}, {"thought"}, "thought"}); },
               "think: unknown argument \"x\"; missing required argument \"thought\" (arguments: thought)"});
  c.push_back({"tool_argument_refusal", "one unknown",
               [] { return ToolArgumentRefusal({"grep", {"x"}, {}, "include, path, pattern"}); },
               "grep: unknown argument \"x\" (arguments: include, path, pattern)"});
  c.push_back({"tool_argument_refusal", "two unknown, one missing",
               [] { return ToolArgumentRefusal({"edit", {"a", "b\"c"}, {"path"}, "new, old, path"}); },
               "edit: unknown arguments \"a\", \"b\\\"c\"; missing required argument \"path\" (arguments: new, old, path)"});
  c.push_back({"tool_argument_refusal", "two missing",
               [] { return ToolArgumentRefusal({"edit", {}, {"old", "path"}, "new, old, path"}); },
               "edit: missing required arguments \"old\", \"path\" (arguments: new, old, path)"});
  c.push_back({"tool_not_in_registry", "", [] { return ToolNotInRegistry({"she\"ll\n"}); },
               "tool \"she\\\"ll\\n\" is not in the registry"});
  c.push_back({"unreplayable_thinking", "first, one group",
               [] { return UnreplayableThinking({1, "anthropic", true}); }, "",
               "Harness fact: 1 earlier tool exchange of this session is not in this request", "",
               {"where it was", "anthropic", "signed", "cannot be replayed", "Re-run"},
               {"exchanges", "where each was"}});
  c.push_back({"unreplayable_thinking", "first, three groups",
               [] { return UnreplayableThinking({3, "anthropic", true}); }, "",
               "Harness fact: 3 earlier tool exchanges of this session are not in this request", "",
               {"where each was", "They were recorded before the session moved to anthropic"}});
  c.push_back({"unreplayable_thinking", "later note", [] { return UnreplayableThinking({3, "anthropic", false}); },
               "Harness fact: another tool exchange is missing here, for the reason given above."});
  c.push_back({"worktree_refusal_directive", "", [] { return WorktreeRefusalRemedy({"<branch>"}); }, "", "", "",
               {"`git -C`", "`--work-tree`", "`git fetch`", "`git switch -c <name> --no-track origin/<branch>`",
                "`git push -u origin <name>`", "origin/<branch> does not exist", "ended", "still running"}});
  c.push_back({"write_rule", "none",
               [] {
                 return WriteRule({"none", "read1, read2", "comment1", "log, show, status", "create, list, next, read",
                                   "extend, ps"});
               },
               "", "Write level \"none\"", "",
               {"only the read-only tools", "exactly this session's set", "reason the tool was dropped",
                "edit, write_file, delete_file, shell and project-command", "(read1, read2)", "(comment1)",
                "(log, show, status)", "branch, tag, remote, config, worktree and stash",
                "checkout, switch, clean, restore and a plain stash", "create, list, next, read", "edit is refused",
                "(extend, ps)", "start, input and signal"}});
  c.push_back({"write_rule", "no-commit", [] { return WriteRule({"no-commit", "x", "x", "x", "x", "x"}); }, "",
               "Write level \"no-commit\"", "", {"scratch files", "commit, push", "ref-moving", "uncommitted"}});
  c.push_back({"write_rule", "branch", [] { return WriteRule({"branch", "", "", "", "", ""}); }, "",
               "Write level \"branch\"", "", {"never commit to the default branch directly"}});
  return c;
}

TEST(PromptTest, EveryTemplateIsEmbeddedAndParsed) {
  std::set<std::string> files;
  for (const auto& f : EmbeddedTemplates()) files.insert(std::string(f.name));
  std::vector<std::string> names = Templates().Names();
  EXPECT_EQ(names.size(), 35u);
  EXPECT_EQ(files.size(), names.size());
  for (const auto& n : names) EXPECT_TRUE(files.contains(n + ".tmpl")) << n;
}

TEST(PromptTest, RendersEachTemplate) {
  std::set<std::string> covered;
  for (const RenderCase& c : Cases()) {
    SCOPED_TRACE(c.tmpl + " " + c.label);
    covered.insert(c.tmpl);
    std::string got = c.render();
    ASSERT_FALSE(got.empty());
    // Only remedies starts with white space, the indent its prefix names.
    if (c.prefix.empty() || !IsSpace(c.prefix.front())) {
      EXPECT_FALSE(IsSpace(got.front())) << "leading white space";
    }
    EXPECT_FALSE(IsSpace(got.back())) << "trailing white space";
    if (!c.exact.empty()) {
      EXPECT_EQ(got, c.exact);
    }
    EXPECT_THAT(got, StartsWith(c.prefix));
    EXPECT_THAT(got, EndsWith(c.suffix));
    for (const auto& s : c.contains) EXPECT_THAT(got, HasSubstr(s));
    for (const auto& s : c.absent) EXPECT_THAT(got, Not(HasSubstr(s)));
    EXPECT_THAT(got, Not(HasSubstr("&lt;"))) << "nothing is HTML-escaped";
  }
  std::vector<std::string> names = Templates().Names();
  EXPECT_EQ(covered, std::set<std::string>(names.begin(), names.end()));
}

TEST(PromptTest, SingleLineTextsHaveNoLineBreakAtAll) {
  // These are appended to tool output or joined to other texts on one line.
  for (const std::string& s :
       {ExitStatusWarning({"true"}), JobExitStatusWarning({"true"}), TempBackupRefusal({"/tmp/a.bak", "/tmp"}),
        ForeignTreeDirectiveOpening({"n", "r", "h"}), WorktreeRefusalRemedy({"<branch>"})}) {
    EXPECT_THAT(s, Not(HasSubstr("\n"))) << s;
  }
}

TEST(PromptTest, WriteRuleIsEmptyForOtherLevels) {
  for (const char* level : {"any", "", "None", "branch "}) {
    EXPECT_EQ(WriteRule({level, "r", "c", "g", "t", "j"}), "") << level;
  }
}

// The alias line says whom a binding reaches; with no model at all, adding one comes first.
TEST(PromptTest, RemediesFitWhatTheSessionAndTheStoreHold) {
  struct Case {
    RemediesData d;
    std::vector<std::string> want;
  } cases[] = {
      {{"fast", 3, false, false},
       {"  bind the alias: /model alias set fast <provider>/<name> (the next turn uses it)",
        "  or move this work: /session new <name> <project> --seed 3"}},
      {{"fast", 3, true, false},
       {"  rebind the alias: /model alias set fast <provider>/<name> (affects sessions created afterwards)",
        "  or move this work: /session new <name> <project> --seed 3"}},
      {{"main", 1, false, true},
       {"  no model exists yet: add one first with /provider add <name> <base_url> [api_key], then /model add "
        "<provider>/<name>",
        "  bind the alias: /model alias set main <provider>/<name> (the next turn uses it)",
        "  or move this work: /session new <name> <project> --seed 1"}},
  };
  for (const auto& c : cases) EXPECT_EQ(Lines(Remedies(c.d)), c.want) << c.d.Alias << c.d.Bound << c.d.NoModels;
}

TEST(PromptTest, RemediesIsTwoIndentedLines) {
  std::vector<std::string> lines = Lines(Remedies({"watcher", 7}));
  ASSERT_EQ(lines.size(), 2u);
  for (const auto& l : lines) {
    EXPECT_THAT(l, StartsWith("  "));
    EXPECT_NE(l[2], ' ');
  }
  EXPECT_THAT(lines[0], HasSubstr("/model alias set watcher"));
  EXPECT_THAT(lines[1], HasSubstr("--seed 7"));
}

TEST(PromptTest, ListTemplatesPutOneEntryPerLine) {
  std::vector<std::string> lines = Lines(MemoriesPreamble({{"a", "b: c"}}));
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[1], "- a");
  EXPECT_EQ(lines[2], "- b: c");
  EXPECT_EQ(Lines(MemoriesPreamble({})).size(), 1u);

  lines = Lines(SkillsListing({{"one", "two"}}));
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[1], "");
  EXPECT_EQ(lines[2], "- one");
  EXPECT_EQ(lines[3], "- two");

  StandingStatusBlockData d{"Live activities", {}};
  for (int i = 0; i < 3; ++i) d.Activities.push_back({"w", "s", "1s", "2s", i, "h"});
  lines = Lines(StandingStatusBlock(d));
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_THAT(lines[0], EndsWith(":"));
  for (int i = 1; i <= 3; ++i) EXPECT_EQ(lines[i], "- w: s, 1s elapsed, 2s remaining (h)");
}

TEST(PromptTest, SetupBlockIsExactlyTheSeededText) {
  // The migration steps seed this text into the store and later compare stored texts with a fresh
  // rendering byte for byte: any edit of the template needs a migration that moves the old text on.
  EXPECT_EQ(
      SetupBlock(),
      "This is the built-in setup project. It applies to a session when a kiv-agent client starts for the first "
      "time, before the user has a real project.\n"
      "\n"
      "Help the user configure a first real project:\n"
      "\n"
      "1. Ask what they want to work on and where its checkout is, with the `question` tool.\n"
      "2. Set the project up with the `configure-project` tool, passing the name and the path from their answers. "
      "It runs project add and project detect on the server.\n"
      "3. Further configuration is command-line work the user does in their own shell: `kiv-agent project set`, "
      "`kiv-agent project unset`, `kiv-agent project show -v`, `kiv-agent project list` and `kiv-agent project "
      "template`. The manual's projects chapter documents every project field: `kiv-agent manual` lists the "
      "chapters and `kiv-agent manual projects` prints that one.\n"
      "4. Finally, tell the user to start a new session bound to the project: /new <name> <project>.");
}

TEST(PromptDeathTest, UnknownNamePanics) {
  EXPECT_DEATH(render("no_such_template", Value()), "prompt: render no_such_template: ");
}

TEST(PromptDeathTest, RecordThatDoesNotMatchPanics) {
  EXPECT_DEATH(render("tool_not_in_registry", Value::Record{{"Name", "x"}}),
               "prompt: render tool_not_in_registry: .*can't evaluate field Tool");
  EXPECT_DEATH(render("exhaust_budget", ExhaustCostCeilingData{}.ToValue()),
               "prompt: render exhaust_budget: ");
}

}  // namespace
}  // namespace kiv::prompt
