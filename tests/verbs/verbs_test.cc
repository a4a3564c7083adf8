/*
 * Checks the command table and what is derived from it: the tree of command words, dispatch, help,
 * completion and the parsers of session arguments. Command words are walked down the tree to a
 * row, the remaining words are checked against its flags and arity bounds, and then the row is
 * handed to an Invoke callback, which a recorder replaces here so that no server is needed. Much
 * of the expected text is spelled out in full, so a new row, alias or flag has to be entered in
 * several of these tests as well.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "db/config/providers.h"
#include "verbs/tree_internal.h"
#include "verbs/verbs.h"

namespace kiv::verbs {
namespace {

using internal::CommandTree;
using internal::DispatchWith;
using internal::Node;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Keeps the table's own order, which the comparison below depends on.
std::vector<std::string> commands() {
  std::vector<std::string> out;
  for (const auto& v : Verbs()) out.push_back(v.Command);
  return out;
}

TEST(Table, RowsInTheirFixedOrder) {
  const std::vector<std::string> want = {
      "provider add", "provider list", "provider set", "provider rm", "provider", "model add", "model rm",
      "model list", "model cost", "model effort", "model max-tokens", "model roundtrip", "model usable-context",
      "model budget", "model serving", "model cap", "model alias set", "model alias rm", "model alias list", "model",
      "key add", "key list", "key show", "key rm", "key", "session new", "session list", "session rm", "session end",
      "session gc", "session cancel", "session restartable", "session messages", "session profile",
      "session attributes", "session orientation", "tool list", "session", "prompt show", "prompt fragment",
      "prompt set", "prompt list", "prompt use", "prompt", "memory add", "memory list", "memory rm", "memory",
      "todo list", "todo show", "todo rm", "project add", "project list", "project show", "project effort",
      "project set", "project unset", "project attribute", "project rm", "project detect", "project template",
      "project context sync", "project context refresh", "project", "settings list", "settings set", "purpose list",
      "purpose show", "purpose add", "purpose set", "purpose rm", "purpose", "tool-host list", "tool-host set",
      "tool-host forget", "tool-host", "config tree", "config show", "config export", "config import",
      "config check", "config sync", "config lint", "config", "catalog list", "catalog show", "catalog", "job list",
      "job show", "job output", "job kill", "job extend", "job rm", "job", "chat", "chat resend", "raw-log"};
  EXPECT_EQ(commands(), want);
}

TEST(Table, AliasesAndHiddenRows) {
  std::map<std::string, std::vector<std::string>> aliases;
  std::vector<std::string> hidden;
  for (const auto& v : Verbs()) {
    if (!v.Aliases.empty()) aliases[v.Command] = v.Aliases;
    if (v.Hidden) hidden.push_back(v.Command);
    // A hidden one-word row stands for a group. Its usage and summary must stay empty, since the
    // group's help is put together from other text.
    if (v.Hidden && v.Command.find(' ') == std::string::npos && v.Command != "chat") {
      EXPECT_EQ(v.Usage, "") << v.Command;
      EXPECT_EQ(v.Summary, "") << v.Command;
    }
    // Hidden rows are held to this too: bare `prompt` is one of them and does run.
    EXPECT_TRUE(static_cast<bool>(v.Run)) << v.Command;
  }
  // A one-word alias becomes a word at the root (`jobs`), a longer one a word inside its group
  // (`job log`). One row may have both kinds, as `session cancel` does with `cancel` and `session
  // stop`.
  const std::map<std::string, std::vector<std::string>> want = {
      {"provider rm", {"provider delete"}},
      {"model rm", {"model delete"}},
      {"model list", {"models"}},
      {"model alias rm", {"model alias delete"}},
      {"model alias list", {"model aliases"}},
      {"key rm", {"key delete"}},
      {"session new", {"new"}},
      {"session list", {"sessions"}},
      {"session rm", {"session delete"}},
      {"session end", {"end"}},
      {"session cancel", {"cancel", "session stop"}},
      {"session messages", {"messages"}},
      {"tool list", {"tools"}},
      {"memory rm", {"memory delete"}},
      {"project rm", {"project delete"}},
      {"project template", {"project clone"}},
      {"purpose rm", {"purpose delete"}},
      {"job list", {"jobs"}},
      {"job output", {"job log", "job logs"}},
      {"job rm", {"job remove"}},
  };
  EXPECT_EQ(aliases, want);
  // ElementsAre compares in order, so the hidden rows must also come in the order of the table.
  EXPECT_THAT(hidden, ElementsAre("provider", "model", "key", "session", "prompt", "memory", "project", "purpose",
                                  "tool-host", "config", "catalog", "job"));
}

TEST(Table, ProviderAddUsageFromTheStoreKinds) {
  std::string kinds;
  // The kinds are joined with "|" from the store's own list, and the usage must be built from that
  // same list. The literal usage further down then fails when a kind is added, which makes the
  // change of the help text a visible one.
  for (auto k : db::ProviderKinds) kinds += (kinds.empty() ? "" : "|") + std::string(k);
  EXPECT_EQ(KindAlternatives(), kinds);
  // `provider add` has to stay the first row for this index to hold.
  EXPECT_EQ(Verbs()[0].Usage, "provider add <name> <base_url> [api_key] [--kind openai|anthropic|mock]");
  EXPECT_EQ(ProviderAddUsage(), "usage: " + Verbs()[0].Usage);
}

TEST(Table, ValueFlagsDerivedFromUsages) {
  // These are the flags whose value is the next word, read out of the usage text. The arity check
  // needs them in order to skip that word. `session list` is absent although it has
  // `--parent=<id>`: the value is part of the same word there, so nothing is to be skipped. `job
  // output` has just its long flags here, which matters for the counts in PositionalCount.
  const std::map<std::string, std::set<std::string>> want = {
      {"provider add", {"--kind"}},
      {"key add", {"--public", "--field", "--from-env", "--from-file"}},
      {"session new", {"--seed"}},
      {"session profile", {"--price"}},
      {"session attributes", {"--turn"}},
      {"session orientation", {"--days"}},
      {"tool list", {"--turn"}},
      {"prompt fragment", {"--requires", "--forbids", "--category", "--order", "--enabled"}},
      {"project effort", {"--days", "--min-sessions"}},
      {"purpose add", {"--write", "--tools"}},
      {"config export", {"-o"}},
      {"config import", {"--set"}},
      {"config check", {"--set"}},
      {"config sync", {"--set", "--keep-local"}},
      {"job output", {"--stream", "--from", "--max"}},
  };
  std::map<std::string, std::set<std::string>> got;
  for (const auto& v : Verbs()) {
    auto flags = internal::ValueFlags(v.Usage, v.Command);
    // Rows without such flags are left out, so one that gains a value flag appears as an extra key
    // and fails the comparison.
    if (!flags.empty()) got[v.Command] = flags;
  }
  EXPECT_EQ(got, want);
}

std::vector<std::string> childNames(const Node& n) {
  std::vector<std::string> out;
  for (const auto& c : n.children) out.push_back(c->name);
  return out;
}

// Looks one level down, not deeper. A missing name is recorded as a failure and the node itself is
// returned, so the caller holds a valid reference and the test can go on.
const Node& child(const Node& n, std::string_view name) {
  for (const auto& c : n.children)
    if (c->name == name) return *c;
  ADD_FAILURE() << "no child " << name;
  return n;
}

TEST(Tree, ShapeOfRootAndGroups) {
  const Node& root = CommandTree();
  // The 17 canonical words come first, in the order in which the table first uses them, followed
  // by the 8 one-word aliases in the order of their rows. `tool` follows `session` because `tool
  // list` stands among the session rows.
  EXPECT_THAT(childNames(root),
              ElementsAre("provider", "model", "key", "session", "tool", "prompt", "memory", "todo", "project",
                          "settings", "purpose", "tool-host", "config", "catalog", "job", "chat", "raw-log", "models",
                          "new", "sessions", "end", "cancel", "messages", "tools", "jobs"));
  // `alias` is a node without a row of its own, made by the three `model alias` rows. The aliases
  // `delete` and `aliases` come after the canonical words here as well. `models` is missing
  // because it hangs from the root.
  EXPECT_THAT(childNames(child(root, "model")),
              ElementsAre("add", "rm", "list", "cost", "effort", "max-tokens", "roundtrip", "usable-context", "budget",
                          "serving", "cap", "alias", "delete", "aliases"));
  const Node& jobs = child(root, "jobs");
  EXPECT_TRUE(jobs.alias);
  // An alias node holds the path of the command it stands for, which is how `jobs` gets the help
  // and the name of `job list`.
  EXPECT_THAT(jobs.path, ElementsAre("job", "list"));
  // `prompt` is a group that can also run by itself, so its node carries both children and a row.
  // The pointers are equal because both come from the same table.
  EXPECT_EQ(child(root, "prompt").leaf, Lookup("prompt"));
  // The table has 97 rows. Of its 12 hidden ones 11 are mere groups, and `prompt` is kept because
  // it runs, which leaves 86.
  EXPECT_EQ(internal::ArityTable().size(), 86u);
}

TEST(Tree, EveryKeptRowHasArityBounds) {
  // The rows the tree keeps are exactly the arity table's keys.
  std::set<std::string> kept;
  for (const auto& v : Verbs()) {
    // A group's row is never run, so it has no bounds. `prompt` is excepted because it runs with
    // no further word, and the other two names are excepted as commands in their own right.
    bool group = v.Hidden && v.Command.find(' ') == std::string::npos && v.Command != "chat" &&
                 v.Command != "prompt" && v.Command != "raw-log";
    if (!group) kept.insert(v.Command);
  }
  std::set<std::string> keys;
  for (const auto& [k, _] : internal::ArityTable()) keys.insert(k);
  // Equality works in both directions: a row without bounds fails, and so do bounds left behind by
  // a row that was removed or renamed.
  EXPECT_EQ(kept, keys);
}

TEST(TreeDeathTest, BuildRefusesAMissingArityBound) {
  std::vector<Verb> table = {{"x y", {}, "x y", "s", false, nullptr}};
  // The build ends the process instead of returning an error, so gtest runs it in a child process
  // and matches the text against its stderr.
  EXPECT_DEATH(internal::BuildTree(table, {}, {}), "verbs: no positional-arity bound for x y");
}

TEST(TreeDeathTest, BuildRefusesACollidingAlias) {
  // The second row's alias is the first row's command. Both rows have bounds in `arity`, so the
  // check for missing bounds cannot be what ends the process.
  std::vector<Verb> table = {{"a b", {}, "a b", "s", false, nullptr}, {"c", {"a b"}, "c", "s", false, nullptr}};
  std::map<std::string, internal::Arity> arity = {{"a b", {0, 0}}, {"c", {0, 0}}};
  EXPECT_DEATH(internal::BuildTree(table, arity, {}), R"(verbs: alias "a b" collides with existing command "a b")");
  // An alias whose path passes through another command's node collides too.
  std::vector<Verb> through = {{"a", {}, "a", "s", false, nullptr}, {"c", {"a x"}, "c", "s", false, nullptr}};
  std::map<std::string, internal::Arity> arity2 = {{"a", {0, 0}}, {"c", {0, 0}}};
  EXPECT_DEATH(internal::BuildTree(through, arity2, {}), R"(verbs: alias "a x" collides with existing command "a")");
}

TEST(Tree, PositionalCount) {
  struct Case {
    Args args;
    std::set<std::string> flags;
    int want;
  };
  // A value flag skips the word after it, so `--price p/m` adds nothing to the count, and neither
  // does the joined form. Short forms are not in the set: of `7 -f 10 -m 5 -s stdout` the words 7,
  // 10, 5 and stdout are counted, giving 4. The upper bound of `job output` must leave room for
  // that.
  const Case cases[] = {
      {{"5", "--price", "p/m"}, {"--price"}, 1},
      {{"5", "--price=p/m"}, {"--price"}, 1},
      {{"", "-"}, {}, 1},                      // the empty word is positional; a lone "-" is a flag
      {{"7", "-f", "10", "-m", "5", "-s", "stdout"}, {"--stream", "--from", "--max"}, 4},
      {{"--price"}, {"--price"}, 0},           // a value flag at the end has no value to skip
  };
  for (const auto& c : cases) EXPECT_EQ(internal::PositionalArgs(c.args, c.flags), c.want);
}

// Runs rows without a server: records the row and arguments, answers with the given result.
struct RowRecorder {
  // Stays empty until a row runs, which is how the tests show that a refused line ran nothing.
  std::string command;
  Args args;
  // Handed out as a copy on each call, so it can be replaced between two dispatches through the
  // same recorder.
  Result<std::string> answer = std::string("ran");
  // The callback holds a pointer to this recorder, which must therefore outlive it and stay where
  // it is.
  internal::Invoke invoke() {
    return [this](const Verb& v, const Args& a) -> Result<std::string> {
      command = v.Command;
      args = a;
      return answer;
    };
  }
};

TEST(Dispatch, Edges) {
  struct Case {
    std::vector<std::string> words;
    std::string ran;  // empty: nothing runs
    Args args;
    std::string usage_prefix;  // for refusals: the usage error's text begins with it
  };
  // One leading "/" is taken off the first word, so `/job` works and `//job` is looked up as
  // `/job` and not found. At the root an unknown line is named whole; within a group just the
  // unknown word is named, above the group's help. Counts leave out flags and their values: `4
  // --price p/m` is one argument, `4 5` is two and refused. For `model cost` the model, five rates
  // and the currency make seven, so an eighth word is too many.
  const Case cases[] = {
      {{}, "", {}, "no command"},
      {{"prompt"}, "prompt", {}, ""},
      {{"prompt", "frob"}, "", {}, "unknown command: frob\n/prompt  manage system prompt versions and fragments\n"},
      {{"job"}, "", {}, "/job  list and manage background jobs\n"},
      // A word the group does not know is named above its listing.
      {{"job", "frob"}, "", {}, "unknown command: frob\n/job  list and manage background jobs\n"},
      {{"session", "lst"}, "", {}, "unknown command: lst\n/session  create, list and manage sessions\n"},
      {{"frob", "x"}, "", {}, "unknown command: frob x"},
      {{"/job", "list"}, "job list", {}, ""},
      {{"//job", "list"}, "", {}, "unknown command: /job list"},
      {{"jobs", "3"}, "job list", {"3"}, ""},
      {{"session", "profile", "4", "--price", "p/m"}, "session profile", {"4", "--price", "p/m"}, ""},
      {{"session", "profile", "4", "5"}, "", {},
       "session profile: too many arguments (want at most 1, got 2)\n/session profile <id> [--price "
       "<provider>/<model>]  per-call"},
      {{"job", "output", "7", "-f", "10", "-m", "5", "-s", "stdout"}, "job output",
       {"7", "-f", "10", "-m", "5", "-s", "stdout"}, ""},
      {{"settings", "list", "x"}, "", {}, "settings list takes no arguments, got 1\n/settings list  list the server settings"},
      {{"settings", "list", "-v"}, "settings list", {"-v"}, ""},
      {{"chat", "4", "hello", "there"}, "chat", {"4", "hello", "there"}, ""},
      // The rates with the hour-long cache-write rate after the currency, in the shell and as a
      // slash word.
      {{"model", "cost", "anthropic/claude-opus-5", "5", "0.5", "6.25", "25", "$", "10"}, "model cost",
       {"anthropic/claude-opus-5", "5", "0.5", "6.25", "25", "$", "10"}, ""},
      {{"/model", "cost", "a/m", "5", "0.5", "6.25", "25", "$", "10"}, "model cost",
       {"a/m", "5", "0.5", "6.25", "25", "$", "10"}, ""},
      {{"model", "cost", "a/m", "5", "0.5", "6.25", "25", "$", "10", "11"}, "", {},
       "model cost: too many arguments (want at most 7, got 8)"},
      {{"project", "context"}, "", {}, "/project context  sync a project's context-file cache\n"},
      // A row whose usage names no flag takes none: the arity check counts flags out, so the
      // tree refuses them before the row runs. Free text after the required words may begin
      // with "-", as may a value that is a negative number or a lone "-".
      {{"prompt", "use", "1", "--bogus"}, "", {}, "unknown flag: --bogus (usage: prompt use <version>)"},
      {{"messages", "-v", "3"}, "", {}, "unknown flag: -v (usage: session messages <id>)"},
      {{"model", "cap", "p/m", "vision", "--x"}, "", {}, "unknown flag: --x (usage: model cap <provider>/<name>"},
      {{"memory", "add", "--x", "note"}, "", {}, "unknown flag: --x (usage: memory add <text...>)"},
      {{"chat", "4", "--", "hi"}, "", {}, "unknown flag: -- (usage: chat <session_id> <message...>)"},
      {{"memory", "add", "use", "-j3"}, "memory add", {"use", "-j3"}, ""},
      // session cancel reads the force flag only to refuse it in its own words.
      {{"cancel", "--force", "3"}, "session cancel", {"--force", "3"}, ""},
      {{"cancel", "-x", "3"}, "", {}, "unknown flag: -x (usage: session cancel"},
      {{"chat", "4", "hello", "--there"}, "chat", {"4", "hello", "--there"}, ""},
      {{"model", "max-tokens", "p/m", "-5"}, "model max-tokens", {"p/m", "-5"}, ""},
  };
  for (const auto& c : cases) {
    // A new recorder for each case, so that a row run by an earlier one cannot be taken for this
    // one's.
    RowRecorder rec;
    // No form is given, and the help in the refusals comes back with slashes.
    auto out = DispatchWith(c.words, rec.invoke());
    std::string label = ::testing::PrintToString(c.words);
    // Whether a case expects a refusal is read from its empty `ran`.
    if (c.ran.empty()) {
      // Must stop the test here, because reading the error of a result that holds a value is
      // undefined.
      ASSERT_FALSE(out.has_value()) << label;
      EXPECT_TRUE(IsUsageError(out.error())) << label;
      // A prefix is enough: the help below it may grow without touching these cases.
      EXPECT_THAT(out.error().message(), StartsWith(c.usage_prefix)) << label;
      EXPECT_EQ(rec.command, "") << label;
    } else {
      ASSERT_TRUE(out.has_value()) << label << ": " << out.error().message();
      EXPECT_EQ(rec.command, c.ran) << label;
      // The row gets the words after the command with flags and their values still in place and in
      // order. The tree checks them but does not take them out.
      EXPECT_EQ(rec.args, c.args) << label;
    }
  }
}

// A refused command line says what is wrong before the help, and writes commands as the place it
// was typed in does: with a slash in a client, without one from the shell.
TEST(Dispatch, ArityRefusalsSayWhatIsWrongInTheirForm) {
  // The same words appear under both forms for `session list`: the shell's help gives one
  // spelling, the slash form adds `/sessions`. The line that says what is wrong has no slash in
  // either form.
  struct Case {
    std::vector<std::string> words;
    Form form;
    std::string want;
  } cases[] = {
      // The shell's help leaves out the one-word root aliases (`sessions`): the shell does not take them.
      {{"session", "list", "extra"}, Form::kShell,
       "session list takes no arguments, got 1\nsession list [--live] [--parent=<id>]  list sessions\n"},
      {{"session", "list", "extra"}, Form::kSlash,
       "session list takes no arguments, got 1\n/session list [--live] [--parent=<id>], /sessions [--live] "
       "[--parent=<id>]  list sessions\n"},
      {{"job", "extend", "3"}, Form::kShell,
       "job extend: missing arguments (want at least 3, got 1)\njob extend <id> <duration> <reason...>  "},
      {{"catalog", "show", "a", "b"}, Form::kShell,
       "catalog show: too many arguments (want at most 1, got 2)\ncatalog show <provider-or-model>  "},
      {{"job"}, Form::kShell, "job  list and manage background jobs\n  job list [session] [--all]  list running jobs"},
  };
  for (const auto& c : cases) {
    RowRecorder rec;
    auto out = DispatchWith(c.words, rec.invoke(), c.form);
    const std::string label = ::testing::PrintToString(c.words);
    ASSERT_FALSE(out.has_value()) << label;
    EXPECT_TRUE(IsUsageError(out.error())) << label;
    EXPECT_THAT(out.error().message(), StartsWith(c.want)) << label;
    EXPECT_EQ(rec.command, "") << label;
  }
  // A verb's bare usage refusal becomes the help in the same form.
  RowRecorder rec;
  // The text begins with "usage:", which marks a refusal that says no more than how the command is
  // written. Dispatch swaps it for a line quoting the words and the help of the row.
  rec.answer = Fail(UsageError("usage: session messages <id>"));
  // Typed through the alias, answered under the canonical name, since the shell's help leaves
  // `messages` out.
  auto out = DispatchWith({"messages", "x"}, rec.invoke(), Form::kShell);
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().message(),
            "session messages: \"x\" does not fit its usage\nsession messages <id>  print a session transcript\n");
}

TEST(Dispatch, UsageRefusalsOfAVerb) {
  RowRecorder rec;
  // Same refusal as above without a form, so the help has slashes and lists the alias too.
  rec.answer = Fail(UsageError("usage: session messages <id>"));
  auto out = DispatchWith({"messages", "x"}, rec.invoke());
  ASSERT_FALSE(out.has_value());
  // The verb's own usage line is replaced by the help of the canonical command.
  EXPECT_EQ(out.error().message(),
            "session messages: \"x\" does not fit its usage\n/session messages <id>, /messages <id>  print a session "
            "transcript\n");

  // Also a usage error, but its text says what is wrong, so it is passed on unchanged.
  rec.answer = Fail(UsageError("invalid session id: x"));
  out = DispatchWith({"session", "messages", "x"}, rec.invoke());
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().message(), "invalid session id: x");
  EXPECT_TRUE(IsUsageError(out.error()));

  // An error from the call itself keeps its text and does not turn into a usage error on the way.
  rec.answer = Fail(Error("rpc -32000: boom"));
  out = DispatchWith({"session", "messages", "3"}, rec.invoke());
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().message(), "rpc -32000: boom");
  EXPECT_FALSE(IsUsageError(out.error()));
}

TEST(Help, Texts) {
  // The short help has one line for each canonical root word. Groups are not expanded in it.
  std::string all = HelpText();
  EXPECT_THAT(all, StartsWith("commands (same operations as the kiv-agent verbs):\n"
                              "  /provider  manage LLM providers\n"
                              "  /model  manage models, pricing, capabilities and alias bindings\n"));
  EXPECT_THAT(all, ::testing::EndsWith("  /job  list and manage background jobs\n"
                                       "  /chat  talk to a session from the shell, one message at a time\n"
                                       "  /raw-log <session_id>  print a session's raw model-API exchanges, oldest "
                                       "first: each request as sent and each answer as received\n"));
  // One heading and 17 root words. Aliases add no line, and neither does `chat resend`, which
  // shows up when `chat` is asked for.
  EXPECT_EQ(std::count(all.begin(), all.end(), '\n'), 18);
  EXPECT_THAT(HelpTextFor({"job"}),
              HasSubstr("\n  /job show <id>  one job in full: state, deadline, spool, and what its host measures now\n"));
  // Aliases stand on the line of their command, with the same flags repeated after each spelling.
  EXPECT_THAT(HelpTextFor({"model", "alias"}),
              HasSubstr("\n  /model alias list [-v|--verbose], /model aliases [-v|--verbose]  list alias bindings\n"));
  // chat runs a command of its own and has one below it: help names both.
  EXPECT_EQ(HelpTextFor({"chat"}),
            "/chat  talk to a session from the shell, one message at a time\n"
            "  /chat <session_id> <message...>  send one message and print the answer (this process runs the turn's "
            "caller tools)\n"
            "  /chat resend <session_id>  re-run the last turn of a session whose previous turn failed\n");
  // A leading slash is accepted in the question. A single command is printed without the indent
  // that subcommands get under their group.
  EXPECT_EQ(HelpTextFor({"/job", "rm"}), "/job rm <id>, /job remove <id>  reap a finished job's spool and its record; "
                                          "a spool the host cannot confirm is left behind, named\n");
  // Unknown words are named first, followed by the help of the deepest level that was found: the
  // whole list here, the group in the next check.
  EXPECT_THAT(HelpTextFor({"frob", "x"}), StartsWith("unknown command: frob x\ncommands (same operations"));
  EXPECT_THAT(HelpTextFor({"job", "frob"}), StartsWith("unknown command: frob\n/job  list and manage"));
  // An alias is answered with the text of its command, so the two cannot drift apart.
  EXPECT_EQ(HelpTextFor({"jobs"}), HelpTextFor({"job", "list"}));
  // raw-log is listed, and its own help says what it prints.
  EXPECT_EQ(HelpTextFor({"raw-log"}), "/raw-log <session_id>  print a session's raw model-API exchanges, oldest first: "
                                      "each request as sent and each answer as received\n");
}

TEST(Help, SlashHelp) {
  std::string s = SlashHelp();
  // The first part is compared with HelpText() itself, so a change in the table does not need
  // repeating here. The prepared commands follow right after it.
  EXPECT_THAT(s, StartsWith(HelpText() + "\n  /onboard-tool-host\n      onboard this machine"));
  EXPECT_THAT(s, HasSubstr("  /onboard-tool-host-to-forge-from-project <user> <project>\n      onboard a forge user"));
  // The client's own words are fixed text, pinned together with their column spacing and the lack
  // of a newline at the end. Some, such as `/new` and `/messages`, are also aliases in the table;
  // the lines here tell what they do inside an attached session.
  EXPECT_THAT(s, ::testing::EndsWith(
                     "  /new [name] [project] [--seed <id>] [--seed-window] [initial prompt...]  start a session in "
                     "this one's project and attach to it\n"
                     "  /rotate [name] [project] [--seed <id>] [--seed-window] [initial prompt...]  the same, then end "
                     "the session it leaves\n"
                     "  /attach <id>                           attach this client to a session\n"
                     "  /detach                                spawn a headless tool host for this session and exit\n"
                     "  /retry                                 re-run the last turn of a failed session\n"
                     "  /messages                              load this session's transcript again\n"
                     "  /tools                                 this session's assembled tool set\n"
                     "  /theme light|dark|auto                 the colours (auto: the terminal's, from the next start)\n"
                     "  /help [verb]                           this help (expand a verb group)\n"
                     "  /exit, /quit                           quit\n"
                     "anything else                            send a chat message\n"
                     "(ctrl+c also quits; the TUI transcript is plain text so selecting and\n"
                     "pasting shell commands keeps their whitespace)"));
}

TEST(Complete, Words) {
  // The last word is taken as a prefix. `sessions` begins with "se" as well but is an alias, and
  // aliases are not offered.
  EXPECT_THAT(CompleteCommand({"se"}), ElementsAre("session", "settings"));
  // An empty last word matches each canonical child, in table order. `delete` and `stop` are left
  // out as aliases.
  EXPECT_THAT(CompleteCommand({"session", ""}),
              ElementsAre("new", "list", "rm", "end", "gc", "cancel", "restartable", "messages", "profile",
                          "attributes", "orientation"));
  // `jobs` leads to a command without children, so there is nothing to offer.
  EXPECT_THAT(CompleteCommand({"jobs", ""}), ElementsAre());
  EXPECT_THAT(CompleteCommand({"frob", ""}), ElementsAre());
  EXPECT_THAT(CompleteCommand({"/job", ""}), ElementsAre());  // no "/" is removed here
  // No words at all is not the same as one empty word: this gives nothing, while the empty word
  // below lists the 17 canonical roots.
  EXPECT_THAT(CompleteCommand({}), ElementsAre());
  // raw-log is listed, and completed, like the other roots.
  EXPECT_EQ(CompleteCommand({""}).size(), 17u);
  EXPECT_THAT(CompleteCommand({"raw"}), ElementsAre("raw-log"));
}

TEST(Resolve, CanonicalCommands) {
  // The alias is replaced by the full command, written with a slash, and the words after it are
  // kept apart as arguments.
  auto r = ResolveCommand({"/jobs", "3"});
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->command, "/job list");
  EXPECT_THAT(r->args, ElementsAre("3"));
  // A bare group is known but runs nothing, so it does not resolve, though Lookup still finds its
  // hidden row.
  EXPECT_FALSE(ResolveCommand({"job"}).has_value());
  EXPECT_FALSE(ResolveCommand({"frob"}).has_value());
  EXPECT_FALSE(ResolveCommand({}).has_value());

  // A slash and an alias both lead to the same row, so the pointers can be compared directly.
  EXPECT_EQ(Lookup("/session new"), Lookup("new"));
  // Checked fatally because the next line dereferences the pointer.
  ASSERT_NE(Lookup("new"), nullptr);
  EXPECT_EQ(Lookup("new")->Command, "session new");
  ASSERT_NE(Lookup("job"), nullptr);
  EXPECT_TRUE(Lookup("job")->Hidden);
  EXPECT_EQ(Lookup("frob"), nullptr);

  EXPECT_TRUE(KnownCommand("/sessions"));
  EXPECT_TRUE(KnownCommand("session"));
  EXPECT_FALSE(KnownCommand("frob"));
  EXPECT_TRUE(HasCommand("session"));
  EXPECT_TRUE(HasCommand("raw-log"));
  // HasCommand knows the canonical root words and refuses their aliases; KnownCommand takes both.
  // These are the same eight words that close the root's children in the tree.
  for (auto a : {"models", "new", "sessions", "end", "cancel", "messages", "tools", "jobs"}) {
    EXPECT_FALSE(HasCommand(a)) << a;
    EXPECT_TRUE(KnownCommand(a)) << a;
  }
}

// Leading blanks and a plus sign are accepted, anything after the digits is not. A number beyond
// int64_t is refused rather than cut down to the maximum, while the maximum itself is still an id.
// Ids are positive, which leaves 0 free to mark the refused cases.
TEST(SessionIDs, ParseSessionID) {
  struct Case {
    std::string word;
    int64_t want;  // 0: refused
  };
  // A word with more than digits names no session: "1.0" is not session 1.
  const Case cases[] = {{"12", 12}, {"12abc", 0}, {"1.0", 0}, {"  7", 7}, {"+3", 3}, {"0", 0}, {"-4", 0}, {"x", 0}, {"", 0},
                        {"99999999999999999999", 0}, {"9223372036854775807", INT64_MAX}};
  for (const auto& c : cases) {
    auto r = ParseSessionID(c.word);
    if (c.want == 0) {
      ASSERT_FALSE(r.has_value()) << c.word;
      // The word is repeated as typed, so for the empty word the message ends after the blank.
      EXPECT_EQ(r.error().message(), "invalid session id: " + c.word);
      EXPECT_TRUE(IsUsageError(r.error()));
    } else {
      ASSERT_TRUE(r.has_value()) << c.word;
      EXPECT_EQ(*r, c.want);
    }
  }
}

TEST(SessionIDs, ParseSessionArgs) {
  // Ids keep the order of the words and repeats stay in: 3-5 gives 3, 4, 5, then come 8, 7 from
  // the one-element range, and 8 again. The flag may stand between them.
  auto r = ParseSessionArgs({"3-5", "8", "-f", "7-7", "8"});
  ASSERT_TRUE(r.has_value());
  EXPECT_THAT(r->ids, ElementsAre(3, 4, 5, 8, 7, 8));
  EXPECT_TRUE(r->force);
  // A range needs two positive ends in rising order. `-3` is not read as a range without a start,
  // and `--force` alone fails because it names no session.
  for (std::vector<std::string> bad : std::vector<std::vector<std::string>>{
           {"5-2"}, {"0"}, {"-3"}, {"a-b"}, {"x"}, {}, {"--force"}, {"3-"}, {"-"}, {"1-x"}}) {
    auto b = ParseSessionArgs(bad);
    ASSERT_FALSE(b.has_value()) << ::testing::PrintToString(bad);
    EXPECT_EQ(b.error().message(), "usage: session rm [--force] <id>|<start>-<end> ...");
  }
}

TEST(SessionIDs, RangesAreBounded) {
  // A range is expanded before any call: an unbounded one is refused, not allocated.
  auto huge = ParseSessionArgs({"1-9223372036854775807"});
  ASSERT_FALSE(huge.has_value());
  EXPECT_TRUE(IsUsageError(huge.error()));
  EXPECT_THAT(huge.error().message(), HasSubstr("too large"));
  EXPECT_FALSE(huge.error().message().starts_with("usage:"));  // shown as written through Dispatch

  // The bound is 10000 ids for the whole command line, not for each range: 10000 and one more is
  // 10001, and so is 5000 plus 5001. Exactly 10000 still passes.
  auto full = ParseSessionArgs({"1-10000"});
  ASSERT_TRUE(full.has_value());
  EXPECT_EQ(full->ids.size(), 10000u);
  EXPECT_FALSE(ParseSessionArgs({"1-10000", "5"}).has_value());
  EXPECT_FALSE(ParseSessionArgs({"1-5000", "1-5001"}).has_value());
}

TEST(SessionIDs, ParseNewArgs) {
  // The first two words are name and project; the rest is joined with single spaces, so a prompt
  // needs no quotes.
  auto r = ParseNewArgs({"a", "b", "c", "d"});
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->Name, "a");
  EXPECT_EQ(r->Project, "b");
  EXPECT_EQ(r->Prompt, "c d");
  EXPECT_FALSE(r->Seed.has_value());

  // The later `--seed` wins, and `--seed-window` takes no value, which leaves `x` as the name.
  // `-z` is not a flag known here, so it counts as an ordinary word and becomes the project.
  r = ParseNewArgs({"--seed", "4", "--seed-window", "x", "--seed", "6", "-z"});
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->Name, "x");
  EXPECT_EQ(r->Project, "-z");
  EXPECT_EQ(r->Seed, 6);
  EXPECT_TRUE(r->SeedWindow);

  // A missing value and a wrong one have different messages. `4x` is refused whole instead of
  // being read as 4.
  r = ParseNewArgs({"--seed"});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "--seed needs a session id");
  // Wrong words: a misuse (2 from the shell), with or without a server.
  EXPECT_TRUE(IsUsageError(r.error()));
  for (auto w : {"0", "abc", "4x"}) {
    r = ParseNewArgs({"--seed", w});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "--seed needs a session id (a positive integer)");
  }
}

TEST(Prepared, Prompts) {
  EXPECT_THAT(PreparedCommands(), ElementsAre("onboard-tool-host", "onboard-tool-host-to-forge-from-project"));
  auto none = PreparedSessionArgs("/frob", {});
  // The result has two layers: an error means the words were wrong, an empty optional means the
  // name is no prepared command. So a caller can try other commands after the second but not after
  // the first.
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());

  auto onboard = PreparedSessionArgs("/onboard-tool-host", {});
  // Both layers are checked before `words` is bound through them; it refers into `onboard`, which
  // has to stay alive.
  ASSERT_TRUE(onboard.has_value() && onboard->has_value());
  const auto& words = **onboard;
  // The words fit the order ParseNewArgs reads: a name, an empty project, and the prompt as one
  // word.
  ASSERT_EQ(words.size(), 3u);
  EXPECT_EQ(words[0], "onboard-tool-host");
  EXPECT_EQ(words[1], "");
  EXPECT_THAT(words[2], HasSubstr("never assume a default"));
  EXPECT_THAT(words[2], HasSubstr("`question` tool"));

  // The name is accepted without its slash, but the usage is written with it.
  auto refused = PreparedSessionArgs("onboard-tool-host", {"now"});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "usage: /onboard-tool-host");
  EXPECT_TRUE(IsUsageError(refused.error()));

  auto forge = PreparedSessionArgs("/onboard-tool-host-to-forge-from-project", {"robot", "web"});
  ASSERT_TRUE(forge.has_value() && forge->has_value());
  // The command line gives the user first and the project second; the prompt lists them the other
  // way round, each with its label, so swapped arguments would show here.
  EXPECT_THAT((**forge)[2], HasSubstr("Context from the command line:\n- project: web\n- new forge user: robot\n"));
  auto one = PreparedSessionArgs("/onboard-tool-host-to-forge-from-project", {"robot"});
  ASSERT_FALSE(one.has_value());
  EXPECT_EQ(one.error().message(), "usage: /onboard-tool-host-to-forge-from-project <user> <project>");
}

}  // namespace
}  // namespace kiv::verbs
