// The command table, and the session-id parsers the session verbs and the slash commands share.
#include "verbs/verbs.h"

#include <charconv>

#include <fmt/core.h>

#include "verbs/catalog.h"
#include "verbs/chat.h"
#include "verbs/config.h"
#include "verbs/credentials.h"
#include "verbs/jobs.h"
#include "verbs/model_facts.h"
#include "verbs/models.h"
#include "verbs/projects.h"
#include "verbs/prompts.h"
#include "verbs/purposes.h"
#include "verbs/reports.h"
#include "verbs/sessions.h"
#include "verbs/settings.h"
#include "verbs/toolreports.h"
#include "verbs/tree_internal.h"

namespace kiv::verbs {

namespace {

// The body of a verb whose operation this build does not carry yet: a clear failure (exit 1),
// never a silent success.
RunFunc notBuilt(std::string command) {
  // The command is captured by value because the returned function outlives this call. The
  // context, the client and the words are left unnamed: the answer depends on none of them.
  return [command](const Context&, rpc::Client&, const Args&) -> Result<std::string> {
    return Fail(Errorf("{}: this verb is not available in this build of kiv-agent yet", command));
  };
}

// A group row's function: its usage error whatever the words.
RunFunc groupUsage(std::string text) {
  // The text is copied into the function, which lives as long as the table row that holds it. No
  // request is made through the client, so a bare group name costs no call to the server.
  return [text](const Context&, rpc::Client&, const Args&) -> Result<std::string> { return Fail(UsageError(text)); };
}

// Makes a listed row that can already be called: Run starts as the notBuilt body and withRun swaps
// in the real function. A row pushed without withRun therefore fails with a message naming itself,
// where an empty function would throw when called.
Verb row(std::string command, std::vector<std::string> aliases, std::string usage, std::string summary,
         bool hidden = false) {
  // The values are given by position, so their order must match the member order of Verb: command,
  // aliases, usage, summary, hidden, function. A field added in the middle of Verb has to be added
  // here, in group and in the hand-made "prompt" row too.
  Verb v{std::move(command), std::move(aliases), std::move(usage), std::move(summary), hidden, nullptr};
  // This reads v.Command and not the parameter command, which the line above has moved from. The
  // name is copied again because notBuilt takes its string by value.
  v.Run = notBuilt(v.Command);
  return v;
}

// Makes the row for a bare group name such as "key". It is hidden and has no usage, summary or
// aliases; the one thing it holds is the error text, which its function returns. The text is used
// as it stands, so the caller supplies the leading "usage: ".
Verb group(std::string command, std::string usage_error) {
  Verb v{std::move(command), {}, "", "", true, nullptr};
  v.Run = groupUsage(std::move(usage_error));
  return v;
}

// Takes the row by value and hands it back with its function replaced, so it can wrap a row(...)
// temporary inside a push_back. Everything else in the row is kept; the earlier function is
// dropped.
Verb withRun(Verb v, RunFunc run) {
  v.Run = std::move(run);
  return v;
}

// A verb written against the Caller interface, run over the connected client.
RunFunc viaCaller(Result<std::string> (*run)(const Context&, Caller&, const Args&)) {
  // The capture is a plain function pointer, so the wrapper holds no state between calls. The
  // ClientCaller is built anew for each call and dies when the call returns; run must not keep the
  // Caller reference beyond that.
  return [run](const Context& ctx, rpc::Client& client, const Args& args) {
    ClientCaller c(client);
    return run(ctx, c, args);
  };
}

// A list verb: its words are only -v and --verbose.
RunFunc listVerb(Result<std::string> (*run)(const Context&, Caller&, bool), std::string usage) {
  // The usage is captured so that a refused word can be answered with the right text. The table
  // passes it as a second copy of the string given to row, and the two have to be changed
  // together.
  return [run, usage](const Context& ctx, rpc::Client& client, const Args& args) -> Result<std::string> {
    // The words are parsed before the caller is made, so a mistyped word ends the command with no
    // request sent.
    auto verbose = parseListFlags(args, usage);
    // This tests whether parsing succeeded, not whether verbose was asked for. A result that holds
    // false is a success and goes on to run; the flag itself is read with *verbose below.
    if (!verbose) return Fail(verbose.error());
    ClientCaller c(client);
    return run(ctx, c, *verbose);
  };
}

// A list verb without a verbose form: -v and --verbose change nothing, any other word is refused
// as every list verb refuses it.
RunFunc quietListVerb(Result<std::string> (*run)(const Context&, Caller&), std::string usage) {
  return [run, usage](const Context& ctx, rpc::Client& client, const Args& args) -> Result<std::string> {
    // The parsed flag is dropped on purpose: the result is looked at for its error alone, so
    // "memory list -v" runs just as "memory list" does.
    if (auto verbose = parseListFlags(args, usage); !verbose) return Fail(verbose.error());
    ClientCaller c(client);
    return run(ctx, c);
  };
}

// Builds the table in one pass, one push_back per command. The command string is also the key into
// ArityTable, so a new row needs an entry there under the same spelling or BuildTree aborts. The
// rows made with group() have no entry there, while the hidden "prompt" row does. Aliases are
// whole command paths and must not equal an existing command, which BuildTree also refuses.
std::vector<Verb> buildTable() {
  std::vector<Verb> t;
  // This is the number of rows pushed below. It is a size hint and no limit: if rows are added and
  // the number stays, the vector merely reallocates and the result is the same.
  t.reserve(97);
  // provider
  t.push_back(withRun(row("provider add", {}, ProviderAddUsage().substr(7),
                          "register an LLM provider (--kind is the wire format it speaks; default openai)"),
                      viaCaller(ProviderAdd)));
  // The usage is written twice, once for the row and once for listVerb, which quotes it when it
  // refuses a word. The same pairing holds for the other rows built with listVerb and
  // quietListVerb.
  t.push_back(withRun(row("provider list", {}, "provider list [-v|--verbose]", "list providers"),
                      listVerb(ProviderList, "provider list [-v|--verbose]")));
  t.push_back(withRun(row("provider set", {}, "provider set <name> <field> <value>",
                          "update one provider field (name, base_url, api_key, kind)"),
                      viaCaller(ProviderSet)));
  // An alias is spelled as a full path from the root, "provider delete" and not "delete".
  t.push_back(withRun(row("provider rm", {"provider delete"}, "provider rm <name>",
                          "remove a provider and its models (refused while a session or message names one)"),
                      viaCaller(ProviderRm)));
  // ProviderAddUsage already begins with "usage: ", so the appended text starts straight with " |
  // " and the whole reads as one usage line.
  t.push_back(group("provider", ProviderAddUsage() +
                                    " | provider list | provider set <name> <field> <value> | provider rm <name>"));
  // model
  t.push_back(withRun(row("model add", {}, "model add <provider>/<name>[/<effort>]",
                          "register a model (an effort in the path sets its default)"),
                      viaCaller(ModelAdd)));
  t.push_back(withRun(row("model rm", {"model delete"}, "model rm <provider>/<name>",
                          "remove a model and its bindings (refused while a session or message names it)"),
                      viaCaller(ModelRm)));
  // An alias need not sit under the same group or have the same number of words: "models" is a
  // one-word path for this two-word command.
  t.push_back(withRun(row("model list", {"models"}, "model list [-v|--verbose]",
                          "list models with the aliases bound to each"),
                      listVerb(ModelList, "model list [-v|--verbose]")));
  // One row covers three forms, which ModelCost has to tell apart from the words. Its arity of 1
  // to 7 spans them: "model cost list" leaves one word, and the full rate form with the optional
  // last rate has seven: the model, five required values and <cache-write-1h>.
  t.push_back(withRun(row("model cost", {},
                          "model cost <provider>/<name> <in> <cache-read> <cache-write> <out> <cur> [<cache-write-1h>] "
                          "| model cost show <provider>/<name> | model cost list",
                          "set per-1M-token rates (cache-write is 0 for providers that do not bill cache creation), or read "
                          "the table back"),
                      viaCaller(ModelCost)));
  t.push_back(withRun(row("model effort", {}, "model effort <provider>/<name> [effort]",
                          "set a model's default reasoning effort (low|medium|high|max; empty clears it to the provider's)"),
                      viaCaller(ModelEffort)));
  t.push_back(withRun(row("model max-tokens", {}, "model max-tokens <provider>/<name> [tokens]",
                          "cap the tokens one call may produce (empty or 0 = the provider client's default)"),
                      viaCaller(ModelMaxTokens)));
  t.push_back(withRun(row("model roundtrip", {}, "model roundtrip <provider>/<name> <all|current-turn|last-K-rounds|none>",
                          "set how much of the transcript's reasoning the model is sent back (a measured provider fact)"),
                      viaCaller(ModelRoundtrip)));
  t.push_back(withRun(row("model usable-context", {}, "model usable-context <provider>/<name> [tokens]",
                          "set the measured window past which the model stops following its instructions (empty or 0 = "
                          "none measured)"),
                      viaCaller(ModelUsableContext)));
  t.push_back(withRun(row("model budget", {}, "model budget <provider>/<name> [kib]",
                          "declare the model's system-prompt budget in KiB — the bound an assembled prompt is refused, never "
                          "truncated, over (empty or 0 = no declared budget)"),
                      viaCaller(ModelBudget)));
  // The arity here is 1 with no upper bound: the model alone is a valid form by the usage, and the
  // sampler words may repeat.
  t.push_back(withRun(row("model serving", {},
                          "model serving <provider>/<name> [<context> <output-cap> [sampler...]] | model serving "
                          "<provider>/<name> clear",
                          "record the serving settings the model runs under (context size, output cap, sampler) — the server "
                          "side of what a run measures"),
                      viaCaller(ModelServing)));
  // The "rm" form is not a command of its own but a first word that modelCap receives. That is why
  // the arity starts at 2, for a model and a capability, and leaves room for the extra word.
  t.push_back(withRun(row("model cap", {}, "model cap <provider>/<name> <cap> | model cap rm <provider>/<name> <cap>",
                          "declare or undeclare a model capability (e.g. vision), the axis behind a pile cap: attribute"),
                      viaCaller(modelCap)));
  // The three-word commands make "model alias" an inner step of the tree. It has a line in
  // GroupSummaries but no group() row of its own, unlike "model".
  t.push_back(withRun(row("model alias set", {}, "model alias set <alias> <provider>/<name>[/<effort>]",
                          "bind an alias to a model (the effort, if given, is the alias's override)"),
                      viaCaller(ModelAliasSet)));
  t.push_back(withRun(row("model alias rm", {"model alias delete"}, "model alias rm <alias>", "unbind an alias"),
                      viaCaller(ModelAliasRm)));
  t.push_back(withRun(row("model alias list", {"model aliases"}, "model alias list [-v|--verbose]",
                          "list alias bindings"),
                      listVerb(ModelAliasList, "model alias list [-v|--verbose]")));
  t.push_back(group("model",
                    "usage: model add|rm|list|cost|effort|max-tokens|cap | model alias set|rm|list  (all model verbs "
                    "take <provider>/<name>[/<effort>], except cap)"));
  // key
  t.push_back(withRun(row("key add", {},
                          "key add <service> <name> [--public name]... [--field name=value]... [- | --from-env VAR | "
                          "--from-file PATH]",
                          "store an API key (its value comes from stdin, --from-env or --from-file, never argv)"),
                      viaCaller(KeyAdd)));
  t.push_back(withRun(row("key list", {}, "key list [-v|--verbose]", "list stored credentials"),
                      listVerb(KeyList, "key list [-v|--verbose]")));
  t.push_back(withRun(row("key show", {}, "key show [-v|--verbose] <service> <name>",
                          "show a credential (public values, secret names only)"),
                      viaCaller(KeyShowArgs)));
  t.push_back(withRun(row("key rm", {"key delete"}, "key rm <service> <name>", "remove a credential"),
                      viaCaller(KeyRmArgs)));
  t.push_back(group("key", "usage: key add|list|show|rm"));
  // session
  t.push_back(withRun(row("session new", {"new"},
                          "session new [name] [project] [--seed <id>] [--seed-window] [initial prompt...]",
                          "create a session (optionally with a project, a seed and an initial prompt)"),
                      SessionNewArgs));
  t.push_back(withRun(row("session list", {"sessions"}, "session list [--live] [--parent=<id>]", "list sessions"),
                      viaCaller(SessionListArgs)));
  t.push_back(withRun(row("session rm", {"session delete"}, "session rm [--force] <id>|<start>-<end> ...",
                          "delete session(s), by number or range (--force discards a dirty workspace)"),
                      viaCaller(SessionRmArgs)));
  t.push_back(withRun(row("session end", {"end"}, "session end [--force] <id>|<start>-<end> ...",
                          "end session(s): release the claim and destroy the workspace, keep the transcript (--force "
                          "discards a dirty or unpushed workspace)"),
                      viaCaller(SessionEndArgs)));
  t.push_back(withRun(row("session gc", {}, "session gc [--dry-run]",
                  "run the retention pass: delete raw API logs older than 7 days and ended sessions older than 30 "
                  "days (retention docs); --dry-run reports what would go without deleting"),
                      viaCaller(SessionGC)));
  // The usage shows no force flag, yet the function reads one. UnlistedFlags has an entry for
  // exactly this command, under its canonical name and not under "cancel" or "session stop";
  // renaming the row means renaming that key.
  t.push_back(withRun(row("session cancel", {"cancel", "session stop"}, "session cancel <id>|<start>-<end> ...",
                          "stop session(s)' running turns (the emergency stop the subagent refusals name, the TUI's "
                          "esc): the sessions survive, restartable, transcript readable, workspace intact — where "
                          "session end destroys the workspace"),
                      viaCaller(SessionCancelArgs)));
  t.push_back(withRun(row("session restartable", {}, "session restartable [--clear] <id> [prompt ...]",
                  "wake the session with the prompt at the next server start (no prompt stores the default; --clear "
                  "removes a pending wake)"),
                      viaCaller(SessionRestartableArgs)));
  t.push_back(withRun(row("session messages", {"messages"}, "session messages <id>", "print a session transcript"),
                      viaCaller(SessionMessagesArgs)));
  t.push_back(withRun(row("session profile", {}, "session profile <id> [--price <provider>/<model>]",
                          "per-call token accounting for a session, costed at its models' rates (context-growth "
                          "diagnostic); --price reprices the recorded usage at another model's rates"),
                      viaCaller(SessionProfileArgs)));
  t.push_back(withRun(row("session attributes", {}, "session attributes <id> [--turn N]",
                          "the session's attribute pile, grouped by the source that produced each attribute"),
                      viaCaller(SessionAttributesArgs)));
  t.push_back(withRun(row("session orientation", {}, "session orientation [--days N]",
                          "orientation cost of code sessions: read bytes before the first edit (median, p75, share "
                          "of all reads)"),
                      viaCaller(SessionOrientationArgs)));
  // Although it stands among the session rows, this command's first word puts it under "tool",
  // which has a group summary but no group() row.
  t.push_back(withRun(row("tool list", {"tools"}, "tool list <id> [--turn N]",
                          "a session's assembled tool set, present/absent and why"),
                      viaCaller(ToolListArgs)));
  t.push_back(group("session",
                    "usage: session new [name] [project] [--seed <id> [--seed-window]] [initial prompt...] | session "
                    "list | session messages <id> | session profile <id> | session orientation [--days N] | session "
                    "attributes <id> [--turn N] | session rm <id>|<start>-<end> ... | session cancel "
                    "<id>|<start>-<end> ..."));
  // prompt
  t.push_back(withRun(
      row("prompt show", {}, "prompt show [session]", "show the assembled system prompt, annotated per fragment"),
      viaCaller(PromptShowArgs)));
  // The actions list, add, set and rm are words given to PromptFragmentArgs, not rows of the
  // table. Hence the arity of at least 1: in "prompt fragment list" the single counted word is
  // "list".
  t.push_back(withRun(row("prompt fragment", {},
                          "prompt fragment list|add <name> <content> [--requires a,b] [--forbids c] [--category <cat>] "
                          "[--order N] [--enabled true|false] [--disabled]|set <name> [<content>] …|rm <name>",
                          "manage the prompt-fragment store"),
                      viaCaller(PromptFragmentArgs)));
  // The arity is 0 to 0 because the prompt text comes from standard input; words on the command
  // line are not part of it.
  t.push_back(withRun(row("prompt set", {}, "prompt set", "store a new system prompt version (read from stdin)"),
                      viaCaller(PromptSetArgs)));
  t.push_back(withRun(row("prompt list", {}, "prompt list", "list prompt versions"),
                      quietListVerb(PromptList, "prompt list")));
  t.push_back(
      withRun(row("prompt use", {}, "prompt use <version>", "activate a prompt version (revert)"), viaCaller(PromptUseArgs)));
  // This row is written out by hand, since group() would give it a fixed usage error and bare
  // "prompt" runs a function of its own. It is hidden like the group rows, but as it has real
  // behaviour it also has an arity entry, 0 to 0.
  t.push_back(Verb{"prompt", {}, "", "", true, viaCaller(PromptGroupArgs)});
  // memory
  t.push_back(withRun(row("memory add", {}, "memory add <text...>", "store a shared memory"), viaCaller(MemoryAddArgs)));
  t.push_back(withRun(row("memory list", {}, "memory list", "list shared memories"),
                      quietListVerb(MemoryList, "memory list")));
  t.push_back(withRun(row("memory rm", {"memory delete"}, "memory rm <id>", "remove a memory"),
                      viaCaller(MemoryDeleteArgs)));
  t.push_back(group("memory", "usage: memory add|list|rm"));
  // todo
  t.push_back(withRun(row("todo list", {}, "todo list", "list the shared todo lists with their item counts"),
                      quietListVerb(TodoList, "todo list")));
  t.push_back(withRun(row("todo show", {}, "todo show <title...>", "show one todo list with its items"),
                      viaCaller(TodoShowArgs)));
  t.push_back(withRun(row("todo rm", {}, "todo rm <title...>", "delete a todo list and its items"),
                      viaCaller(TodoRemoveArgs)));
  // project
  t.push_back(withRun(row("project add", {}, "project add <name> [base-path]",
                          "configure a project; a name that is configured already is reported as it stands, not "
                          "re-created"),
                      viaCaller(ProjectAddArgs)));
  t.push_back(withRun(row("project list", {}, "project list [-v|--verbose]", "list projects"),
                      listVerb(ProjectList, "project list [-v|--verbose]")));
  t.push_back(withRun(row("project show", {}, "project show [-v|--verbose] <name>", "show a project config"),
                      viaCaller(ProjectShowArgs)));
  t.push_back(withRun(row("project effort", {}, "project effort <name> [--days N] [--min-sessions N] [--metrics]",
                          "the project's effort ledger from normal use: where the spend goes (median, p90, runaway "
                          "share), the split by activity, the research done twice — the project and its children; a "
                          "cold start says so instead of printing percentiles; --metrics prints the ledger's numbers "
                          "as the code-health loop reads them (kiv-agent manual health-setup), an empty object on a "
                          "cold start"),
                      viaCaller(ProjectEffortArgs)));
  t.push_back(withRun(row("project set", {}, "project set <name> <field> <value>",
                          "set one project config field on this project itself (values inherited from a parent are "
                          "set with `project set <parent> ...`; unset one with `project unset`)"),
                      viaCaller(ProjectSet)));
  t.push_back(withRun(row("project unset", {}, "project unset <name> <field>",
                          "unset one field: the project stops setting it and inherits the parent's value or the "
                          "server default"),
                      viaCaller(ProjectUnset)));
  // "add" and "rm" count as words here: "project attribute add <name> <attr>" gives three, the
  // lower bound. There is no upper bound, which leaves room for an attribute typed as several
  // words.
  t.push_back(withRun(row("project attribute", {},
                          "project attribute add <name> <attr> | project attribute rm <name> <attr>",
                          "add or remove a free-text project attribute (checked against the reserved namespaces)"),
                      viaCaller(projectAttribute)));
  t.push_back(withRun(row("project rm", {"project delete"}, "project rm [-r] <name>",
                          "remove a project; a project with child projects is refused, -r takes the whole subtree"),
                      viaCaller(ProjectDeleteArgs)));
  t.push_back(withRun(row("project detect", {}, "project detect [--force] <name> [path]",
                          "infer a config from a local checkout: create the project, or write the inferred fields "
                          "onto it; a base that is not a git work tree or that live work stands on is refused unless "
                          "forced"),
                      viaCaller(ProjectDetect)));
  // "project clone" is the second spelling; the tree's canonical path, and with it the arity key,
  // is "project template".
  t.push_back(withRun(row("project template", {"project clone"}, "project template <new> <from>",
                          "clone a project's config into a new one"),
                      viaCaller(ProjectClone)));
  // "project context" exists through this row and the next one. Like "model alias" it has a
  // summary but no row for the bare name.
  t.push_back(withRun(row("project context sync", {}, "project context sync <name>",
                          "upload the project's context files into the server cache from this host"),
                      viaCaller(ProjectContextSyncArgs)));
  t.push_back(withRun(row("project context refresh", {}, "project context refresh",
                          "replace every project's context-file cache with what origin's default branch serves now "
                          "— the checkouts themselves are not moved"),
                      viaCaller(ProjectContextRefreshArgs)));
  t.push_back(group("project", "usage: project add|list|show|set|attribute|rm|detect|template|context sync|context "
                               "refresh"));
  // settings
  t.push_back(withRun(row("settings list", {}, "settings list", "list the server settings with their effective values"),
                      quietListVerb(SettingsList, "settings list")));
  t.push_back(withRun(row("settings set", {}, "settings set <key> <value>",
                          "write one server setting (the store refuses an unknown key or value)"),
                      viaCaller(SettingsSet)));
  // purpose
  t.push_back(withRun(row("purpose list", {}, "purpose list [-v|--verbose]", "list the purposes: write level, tool set, bare flag"),
                      listVerb(PurposeList, "purpose list [-v|--verbose]")));
  t.push_back(withRun(row("purpose show", {}, "purpose show <name>",
                          "one purpose in full: instructions, tool list, and the projects that name it"),
                      viaCaller(PurposeShowArgs)));
  t.push_back(withRun(row("purpose add", {}, "purpose add <name> --write <level> [--tools open|a,b,c] [--bare]",
                          "add a purpose (levels: none, no-commit, branch, any)"),
                      viaCaller(PurposeAdd)));
  t.push_back(withRun(row("purpose set", {}, "purpose set <name> <field> <value...>",
                          "edit a purpose's description, write, tools, bare or instructions (aborts the running turns of the "
                          "sessions that recorded it)"),
                      viaCaller(PurposeSet)));
  t.push_back(withRun(row("purpose rm", {"purpose delete"}, "purpose rm <name>",
                          "delete a purpose (refused while a project names it or a live session has it; monitor and setup "
                          "cannot be deleted)"),
                      viaCaller(PurposeDelete)));
  t.push_back(group("purpose", "usage: purpose list|show|add|set|rm"));
  // tool-host
  t.push_back(withRun(row("tool-host list", {}, "tool-host list [-v|--verbose]",
                          "list tool hosts: registered ones (machine, user, git identity) and recorded ones"),
                      listVerb(ToolHostList, "tool-host list [-v|--verbose]")));
  t.push_back(withRun(row("tool-host set", {}, "tool-host set <name> <field> <value>",
                          "edit a host record: the field is hostname or user, the machine and unix user a host registering "
                          "under this name must report (empty unpins)"),
                      viaCaller(ToolHostSet)));
  t.push_back(withRun(row("tool-host forget", {}, "tool-host forget <name>",
                          "delete a host record (refused while a project pins the host)"),
                      viaCaller(ToolHostForget)));
  t.push_back(group("tool-host",
                    "usage: tool-host list | tool-host set <name> <field> <value> | tool-host forget <name> | "
                    "tool-host [-detach] [-name <name>] (the latter launches a process — run it from the shell, e.g. "
                    "'kiv-agent tool-host -detach &')"));
  // config
  t.push_back(withRun(row("config tree", {}, "config tree [-v|--verbose] [<path>]",
                          "the configuration tree: one line per node (with -v, each node's set values too), or the "
                          "subtree a path names"),
                      viaCaller(ConfigTree)));
  t.push_back(withRun(row("config show", {}, "config show <path>",
                          "one node's values with their sources (a project's are its resolved fields, as `project "
                          "show` prints them)"),
                      viaCaller(ConfigShow)));
  t.push_back(withRun(row("config export", {}, "config export [<path>] [-o <file>]",
                          "the configuration as a YAML document on stdout, or to a file (the fragment a repository "
                          "carries)"),
                      viaCaller(ConfigExport)));
  // The arity has no upper bound because --set may be repeated; the one required word is the file.
  // The check and sync rows are bounded in the same way.
  t.push_back(withRun(row("config import", {},
                          "config import <file> [--set <name>=<value>]... [--skip-refused] [--apply]",
                          "plan the import of a configuration fragment (writes nothing); --apply writes it, every node "
                          "or none"),
                      viaCaller(ConfigImport)));
  t.push_back(withRun(row("config check", {}, "config check <file> [--set <name>=<value>]...",
                          "the drift check: the file against this server, row to row, nothing written; fails when "
                          "they disagree (the sync is the fix)"),
                      viaCaller(ConfigCheck)));
  t.push_back(withRun(row("config sync", {},
                          "config sync <file> [--set <name>=<value>]... [--apply] [--keep-local <node>.<field>]... "
                          "[--notice|--no-notice]",
                          "plan the sync of a file (writes nothing); --apply updates the repository-owned fields and "
                          "creates the missing nodes, never deletes"),
                      viaCaller(ConfigSync)));
  t.push_back(withRun(row("config lint", {}, "config lint <file>",
                          "check a config file against the checkout it sits in; no server needed"),
                      viaCaller(ConfigLint)));
  t.push_back(group("config",
                    "usage: config tree [-v] [<path>] | config show <path> | config export [<path>] [-o <file>]"));
  // catalog
  t.push_back(withRun(row("catalog list", {}, "catalog list",
                          "the model catalog's blocks: what shipped data says about providers and models, with each block's "
                          "last-checked date"),
                      viaCaller(CatalogList)));
  t.push_back(withRun(row("catalog show", {}, "catalog show <provider-or-model>",
                          "one catalog block as stored — its facts, the evidence each was measured on, and the fingerprint it "
                          "was measured on"),
                      viaCaller(CatalogShow)));
  t.push_back(group("catalog", "usage: catalog list | catalog show <provider-or-model>"));
  // job
  t.push_back(withRun(row("job list", {"jobs"}, "job list [session] [--all]",
                          "list running jobs (all of them, or one session's; --all includes finished ones)"),
                      viaCaller(JobListArgsRun)));
  t.push_back(withRun(row("job show", {}, "job show <id>",
                          "one job in full: state, deadline, spool, and what its host measures now"),
                      viaCaller(JobShowArgs)));
  // Both aliases lead to this one row, so usage, arity and function are shared and a change here
  // reaches "job log" and "job logs" as well.
  t.push_back(withRun(row("job output", {"job log", "job logs"},
                          "job output <id> [--stream stdout|stderr|pty] [--from N] [--max N]",
                          "read a job's output from the host that wrote it (bounded; without --from it continues where "
                          "you last read)"),
                      viaCaller(JobOutputArgsRun)));
  t.push_back(withRun(row("job kill", {}, "job kill <id>",
                          "terminate a job's process group, and report anything that outlives both signals"),
                      viaCaller(JobKillArgs)));
  // The lower bound of 3 makes the reason mandatory: an id, a duration and at least one word of
  // text. More reason words are accepted without quotes.
  t.push_back(withRun(row("job extend", {}, "job extend <id> <duration> <reason...>",
                          "move a job's deadline (recorded, attributed, capped at its original duration)"),
                      viaCaller(JobExtendArgs)));
  t.push_back(withRun(row("job rm", {"job remove"}, "job rm <id>",
                          "reap a finished job's spool and its record; a spool the host cannot confirm is left "
                          "behind, named"),
                      viaCaller(JobRemoveArgs)));
  t.push_back(group("job", "usage: job list [session] [--all] | job show <id> | job kill <id> | job extend <id> "
                           "<duration> <reason> | job rm <id>"));
  // chat and the raw log
  t.push_back(withRun(row("chat", {}, "chat <session_id> <message...>",
                          "send one message and print the answer (this process runs the turn's caller tools)"),
                      RunChat));
  // This function, like those of "chat" and "session new", is passed without viaCaller. It already
  // has the shape of a RunFunc and receives the rpc::Client itself instead of a Caller.
  t.push_back(withRun(row("chat resend", {}, "chat resend <session_id>",
                          "re-run the last turn of a session whose previous turn failed"),
                      RunChatResend));
  t.push_back(withRun(row("raw-log", {}, "raw-log <session_id>",
                          "print a session's raw model-API exchanges, oldest first: each request as sent and each "
                          "answer as received"),
                      viaCaller(RawLogArgs)));
  return t;
}

// Strict decimal int64: the whole word, an optional sign.
std::optional<int64_t> parseInt64(std::string_view s) {
  // The sign is taken off by hand and the digits are read as an unsigned magnitude.
  // std::from_chars would not accept a leading "+", and the magnitude of the smallest int64 does
  // not fit a signed one.
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // Stops an empty word, a lone sign and a doubled sign such as "+-5" before the conversion.
  // Blanks are refused too: this function trims nothing.
  if (s.empty() || s[0] < '0' || s[0] > '9') return std::nullopt;
  uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // Two different failures meet here. ec is set when the digits exceed a uint64; p falls short of
  // the end when something follows the number, so "12x" stops at "x" and is refused instead of
  // being read as 12.
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  constexpr uint64_t kMax = static_cast<uint64_t>(INT64_MAX);
  // A positive value may reach 9223372036854775807 and no further; 9223372036854775808 still fits
  // the uint64, so from_chars accepted it and it must be refused here.
  if (!neg && v > kMax) return std::nullopt;
  // The negative side reaches one further, so a magnitude of 9223372036854775808 is allowed when a
  // minus sign came before it.
  if (neg && v > kMax + 1) return std::nullopt;
  // The negation is done on the unsigned value, where wrapping is defined: for 5, 0 - v is 2^64 -
  // 5, which converts to -5. Negating after the cast would overflow for the smallest int64.
  return neg ? static_cast<int64_t>(0 - v) : static_cast<int64_t>(v);
}

}  // namespace

// Joins the names in kProviderKinds with "|", so the usage text follows that list without a second
// copy to keep in step. The string is built at the first call and lives until the program ends, so
// the returned reference stays valid.
const std::string& KindAlternatives() {
  static const std::string s = [] {
    std::string out;
    // The separator goes before each name but the first, decided by whether anything has been
    // written yet: two kinds "a" and "b" give "a|b". The parentheses are needed, as + binds
    // tighter than ?:.
    for (auto k : kProviderKinds) out += (out.empty() ? "" : "|") + std::string(k);
    return out;
  }();
  return s;
}

// The text must begin with "usage: ", seven characters: buildTable cuts them off with substr(7) to
// get the usage of the "provider add" row and uses the whole text for the "provider" group.
// Changing the prefix means changing that number.
const std::string& ProviderAddUsage() {
  static const std::string s =
      "usage: provider add <name> <base_url> [api_key] [--kind " + KindAlternatives() + "]";
  return s;
}

// The table is built at the first call and never changed after, so the address of a Verb in it
// stays the same for the rest of the run. A tree node that points to its row through Node::leaf
// depends on that.
const std::vector<Verb>& Verbs() {
  static const std::vector<Verb> table = buildTable();
  return table;
}

namespace internal {

// The keys are canonical commands, never aliases, and each value is the least and the greatest
// number of positional words. The table is kept apart from the rows, so a change to a row's usage
// has to be carried over here by hand.
const std::map<std::string, Arity>& ArityTable() {
  // Matches the meaning of -1 in Arity::max. It is a marker and not a large number, so code that
  // compares against max must test for it first; otherwise no count would ever fit.
  constexpr int inf = -1;
  // A std::map built from a list keeps the first of two entries with the same key and drops the
  // second silently. Before adding a line, look for an existing one for that command.
  static const std::map<std::string, Arity> m = {
      {"provider add", {2, 3}}, {"provider list", {0, 0}}, {"provider set", {3, 3}}, {"provider rm", {1, 1}},
      {"model add", {1, 1}}, {"model rm", {1, 1}}, {"model list", {0, 0}}, {"model cost", {1, 7}},
      {"model effort", {1, 2}}, {"model max-tokens", {1, 2}}, {"model roundtrip", {2, 2}},
      {"model usable-context", {1, 2}}, {"model budget", {1, 2}}, {"model serving", {1, inf}},
      {"model cap", {2, inf}}, {"model alias set", {2, 2}}, {"model alias rm", {1, 1}},
      {"model alias list", {0, 0}},
      {"key add", {2, inf}}, {"key list", {0, 0}}, {"key show", {2, 2}}, {"key rm", {2, 2}},
      {"session new", {0, inf}}, {"session list", {0, 0}}, {"session rm", {1, inf}}, {"session end", {1, inf}},
      {"session gc", {0, 1}}, {"session cancel", {1, inf}}, {"session restartable", {1, inf}},
      {"session messages", {1, 1}}, {"session profile", {1, 1}}, {"session attributes", {1, inf}},
      {"session orientation", {0, 0}},
      {"tool list", {1, inf}},
      {"prompt", {0, 0}}, {"prompt show", {0, 1}}, {"prompt fragment", {1, inf}}, {"prompt set", {0, 0}},
      {"prompt list", {0, 0}}, {"prompt use", {1, 1}},
      {"memory add", {1, inf}}, {"memory list", {0, 0}}, {"memory rm", {1, 1}},
      {"todo list", {0, 0}}, {"todo show", {1, inf}}, {"todo rm", {1, inf}},
      {"project add", {1, 2}}, {"project list", {0, 0}}, {"project show", {1, 2}}, {"project effort", {1, 1}},
      {"project set", {3, 3}}, {"project unset", {2, 3}}, {"project attribute", {3, inf}}, {"project rm", {1, 2}},
      {"project detect", {1, 2}}, {"project template", {2, 2}}, {"project context sync", {1, 1}},
      {"project context refresh", {0, 0}},
      {"settings list", {0, 0}}, {"settings set", {2, 2}},
      {"purpose list", {0, 0}}, {"purpose show", {1, 1}}, {"purpose add", {1, inf}}, {"purpose set", {2, inf}},
      {"purpose rm", {1, 1}},
      {"tool-host list", {0, 0}}, {"tool-host set", {3, 3}}, {"tool-host forget", {1, 1}},
      {"config tree", {0, 1}}, {"config show", {1, 1}}, {"config export", {0, 1}}, {"config import", {1, inf}},
      {"config check", {1, inf}}, {"config sync", {1, inf}}, {"config lint", {1, inf}},
      {"catalog list", {0, 0}}, {"catalog show", {1, 1}},
      {"job list", {0, 2}}, {"job show", {1, 1}}, {"job output", {1, 6}}, {"job kill", {1, 1}},
      {"job extend", {3, inf}}, {"job rm", {1, 1}},
      {"chat", {2, inf}}, {"chat resend", {1, 1}}, {"raw-log", {1, inf}},
  };
  return m;
}

// Exceptions for flags that a usage does not show but the function must still see. Without its
// entry, the force flag of "session cancel" would count as a flag nobody reads. A command that is
// absent from the map has no such flags.
const std::map<std::string, std::set<std::string>>& UnlistedFlags() {
  // session cancel reads the force flag of the session verbs only to refuse it in its own words.
  static const std::map<std::string, std::set<std::string>> m = {
      {"session cancel", {"-f", "--force"}},
  };
  return m;
}

const std::map<std::string, std::string>& GroupSummaries() {
  static const std::map<std::string, std::string> m = {
      {"provider", "manage LLM providers"},
      {"model", "manage models, pricing, capabilities and alias bindings"},
      {"model alias", "manage alias bindings to models"},
      {"key", "store and manage API credentials"},
      {"session", "create, list and manage sessions"},
      {"tool", "inspect a session's assembled tool set"},
      {"prompt", "manage system prompt versions and fragments"},
      {"prompt fragment", "manage the prompt-fragment store"},
      {"memory", "store and list shared memories"},
      {"todo", "list and retire the shared todo lists"},
      {"project", "configure and inspect projects"},
      {"project context", "sync a project's context-file cache"},
      {"purpose", "manage the purposes a session may be created with"},
      {"job", "list and manage background jobs"},
      {"tool-host", "list registered tool hosts"},
      {"config", "the configuration tree, its reads, and `config import`"},
      {"catalog", "the model catalog: what shipped data says about a provider or model"},
      {"settings", "the server settings"},
      {"chat", "talk to a session from the shell, one message at a time"},
  };
  return m;
}

}  // namespace internal

// ---- session ids ----

Result<int64_t> ParseSessionID(std::string_view word) {
  // The message quotes the word as it was typed, sign and blanks included, because it uses word
  // and not the shortened view s.
  auto invalid = [&] { return Fail(UsageError("invalid session id: " + std::string(word))); };
  // Works on a second view, so that trimming leaves word whole for the error message. Only leading
  // blanks are dropped: " 12" is session 12, but "12 " is refused, since its two digits do not
  // reach the end of the word.
  std::string_view s = word;
  while (!s.empty() && (s[0] == ' ' || s[0] == '\t' || s[0] == '\n' || s[0] == '\r')) s.remove_prefix(1);
  bool neg = false;
  // A sign is accepted here although a negative id is refused in the end: "+7" is session 7, while
  // "-7" reads as a number and fails the test for a positive one below.
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  size_t n = 0;
  while (n < s.size() && s[n] >= '0' && s[n] <= '9') ++n;
  // The whole word is the number: "1.0" or "1x" names no session (it is no session 1).
  if (n == 0 || n != s.size()) return invalid();
  // The sign is already gone and the characters are known to be digits, so the one thing left that
  // can fail here is size: 9223372036854775808 is refused as an invalid id.
  auto v = parseInt64(s.substr(0, n));
  if (!v) return invalid();
  // The negation cannot overflow, because *v came from digits without a sign and is at most the
  // largest int64.
  int64_t id = neg ? -*v : *v;
  // Session ids start at 1, so "0" and negative numbers are refused with the same message as text.
  // Leading zeros are harmless: "007" is session 7.
  if (id <= 0) return invalid();
  return id;
}

// Turns the words into a flat list of ids in the order given, expanding ranges, plus the force
// flag. Repeated ids are kept: "2-4 3" yields 2, 3, 4, 3. One bad word fails the whole call and
// the ids gathered so far are dropped, so a caller gets either the full list or an error.
Result<SessionArgs> ParseSessionArgs(const std::vector<std::string>& words) {
  auto usage = [] { return Fail(UsageError("usage: session rm [--force] <id>|<start>-<end> ...")); };
  SessionArgs out;
  for (const auto& w : words) {
    // The flag has to be tested before the search for a dash. "--force" contains one at position 0
    // and would otherwise be split as a range with an empty start, ending in the usage error. It
    // may stand anywhere among the ids.
    if (w == "--force" || w == "-f") {
      out.force = true;
      continue;
    }
    // A dash anywhere makes the word a range, split at the first one: "5-9" gives 5 and 9. A word
    // such as "-5" has an empty start, which parseInt64 refuses, so negative ids never reach the
    // single-id branch below.
    if (auto dash = w.find('-'); dash != std::string::npos) {
      auto start = parseInt64(std::string_view(w).substr(0, dash));
      auto end = parseInt64(std::string_view(w).substr(dash + 1));
      // The end may equal the start, so "5-5" is one id; "9-5" is refused and not turned round.
      // Testing *start > 0 and *end >= *start is enough to make both positive.
      if (!start || !end || *start <= 0 || *end < *start) return usage();
      // Both ends are positive, so the span fits an int64.
      if (*end - *start >= kMaxSessionIDs - static_cast<int64_t>(out.ids.size())) {
        // Reached when the range holds more ids than there is room for. A range has one id more
        // than the difference of its ends, hence the >= in the test: with room for 2 ids, "5-6"
        // has difference 1 and passes, "5-7" has difference 2 and is refused. The test comes
        // before the loop, so a huge range never fills memory.
        return Fail(UsageError(fmt::format("session range {} is too large: at most {} session ids per command", w,
                                           kMaxSessionIDs)));
      }
      // The loop leaves from inside, after the last id is stored. A condition of id <= *end would
      // never turn false for a range ending at the largest int64, and ++id would overflow.
      for (int64_t id = *start;; ++id) {
        out.ids.push_back(id);
        if (id == *end) break;
      }
      continue;
    }
    // Here the word has no dash. Unlike ParseSessionID, this path trims no blanks, and a bad word
    // is answered with the usage instead of being quoted.
    auto id = parseInt64(w);
    if (!id || *id <= 0) return usage();
    // The test comes before the push, so exactly kMaxSessionIDs ids are accepted and the next one
    // is refused. Ids from ranges and single ids count towards the same limit, repeats included.
    if (static_cast<int64_t>(out.ids.size()) >= kMaxSessionIDs) {
      return Fail(UsageError(fmt::format("too many session ids: at most {} per command", kMaxSessionIDs)));
    }
    out.ids.push_back(*id);
  }
  // No words, or nothing but the force flag, is a usage error. An empty list is never returned, so
  // a caller need not decide what it would mean.
  if (out.ids.empty()) return usage();
  return out;
}

// Works in two steps: flags are taken out wherever they stand, then the remaining words are
// assigned by position. "alpha --seed 4 web fix it" gives the name "alpha", the project "web", the
// prompt "fix it" and the seed 4.
Result<NewArgs> ParseNewArgs(const std::vector<std::string>& words) {
  NewArgs out;
  std::vector<std::string> pos;
  bool text = false;  // after "--": the words are the name, project and prompt, flags or not
  for (size_t i = 0; i < words.size(); ++i) {
    const std::string& w = words[i];
    // Tested first, so that after "--" nothing is read as a flag any more: a later "--seed", and
    // even a second "--", becomes an ordinary word.
    if (text) {
      pos.push_back(w);
    } else if (w == "--") {
      // The "--" itself is dropped and does not take up a position.
      text = true;
    } else if (w == "--seed") {
      // Guards the read of the following word when --seed is the last one.
      if (i + 1 >= words.size()) return Fail(UsageError("--seed needs a session id"));
      // Advancing i consumes the value, which would otherwise be taken for the name, project or
      // prompt in the next round. The following word is read as the id whatever it looks like, so
      // "--seed --seed-window" fails as a bad id. If --seed is given twice, the later one wins.
      auto id = parseInt64(words[++i]);
      if (!id || *id <= 0) return Fail(UsageError("--seed needs a session id (a positive integer)"));
      out.Seed = *id;
    } else if (w == "--seed-window") {
      // Merely recorded: whether --seed was given too is not checked in this function.
      out.SeedWindow = true;
    } else {
      // Words that match no case above count as positional, those with a leading dash included;
      // this function refuses none of them.
      pos.push_back(w);
    }
  }
  // Missing words are no error: the fields keep the defaults of NewArgs, and an empty word list
  // succeeds. A project can be given only after a name, since the position alone tells them apart.
  if (pos.size() > 0) out.Name = pos[0];
  if (pos.size() > 1) out.Project = pos[1];
  // The prompt starts at the third positional word, and a space goes before each of its words but
  // the first. Spaces inside one quoted word are kept, but how the words were separated on the
  // command line is not. With two words or fewer the loop does not run and Prompt is left alone.
  for (size_t i = 2; i < pos.size(); ++i) out.Prompt += (i > 2 ? " " : "") + pos[i];
  return out;
}

}  // namespace kiv::verbs
