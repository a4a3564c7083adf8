// The static table of host tools: names, descriptions, argument schemas, limits and bodies.
#include <nlohmann/json.hpp>

#include "base/format.h"
#include "toolhost/core/internal.h"
#include "toolhost/forge/forge.h"

namespace kiv::toolhost {

namespace {

using namespace std::chrono_literals;
using json::Value;

// Bodies that arrive with later parts of the tool host answer that they are not here yet.
Tool::RunFunc NotYet(std::string name) {
  // The closure captures the name by value because it outlives this call: it sits in the static
  // registry and runs whenever the tool is called. Its parameters stay unnamed, so arguments are
  // neither parsed nor checked before it fails.
  return [name](Executor&, const Context&, const std::string&, std::string_view,
                const OutputFunc&) -> kiv::Result<Result> {
    return Fail(Errorf("{}: this tool is not implemented on this host yet", name));
  };
}

// One property of an argument schema. An empty description leaves the key out instead of storing
// an empty string, so Prop("string") gives {"type":"string"} and nothing more.
Value Prop(std::string_view type, std::string_view description = {}) {
  Value p = Value::object();
  p["type"] = type;
  if (!description.empty()) p["description"] = description;
  return p;
}

// The list counterpart of Prop: the element type goes under "items", so without a description the
// result is {"type":"array","items":{"type":"string"}}.
Value StringArray(std::string_view description = {}) {
  Value p = Value::object();
  p["type"] = "array";
  Value items = Value::object();
  items["type"] = "string";
  p["items"] = items;
  if (!description.empty()) p["description"] = description;
  return p;
}

// Wraps finished properties into the top-level object schema of a tool. The result is shared and
// const because copies of a Tool copy only the pointer: the entries Tools() hands out and the
// registry's own refer to one schema, which nobody may change after this point. With with_required
// false the names in required are ignored and the key is absent.
std::shared_ptr<const Value> Schema(Value properties, std::vector<std::string> required,
                                    bool with_required = true) {
  Value s = Value::object();
  s["type"] = "object";
  s["properties"] = std::move(properties);
  if (with_required) {
    // Starts as an explicit array, so that an empty list with with_required true still yields
    // "required":[] and not a null value.
    Value req = Value::array();
    for (auto& r : required) req.push_back(r);
    s["required"] = std::move(req);
  }
  return std::make_shared<const Value>(std::move(s));
}

// Text for the model, like the other descriptions here. The time limit is left out on purpose of
// layout: Tools() appends that sentence from Timeout, so a limit written here would appear twice
// and could disagree with the table. The guards in Executor::Run, tempBackupRefusal among them,
// are asked before the tool's body runs.
const char* const kShellDescription =
    "Run a shell command on the tool host: `cmd` is given to `sh -c` in the working directory and "
    "its output is streamed back. Standard output and standard error both reach the result, "
    "combined in the order this host read them, with the exit status: stderr is not dropped, so "
    "no `2>&1` is needed. Put intermediate files in `$TMPDIR`, this session's private scratch "
    "directory, never in a fixed `/tmp` path that every other session and user shares; a backup "
    "goes to \"$TMPDIR/<name>.bak\" and its restore is joined with `&&`. A backup path directly in "
    "the shared temp directory is refused, whichever tool names it. Split work of minutes over "
    "several calls, or run it as a background job (`job.start`, then `job.wait`). Search the "
    "repository with `grep` and `glob`, which skip hidden directories and so the sessions' "
    "worktrees under `.kiv/`, while a bare `grep -r` or `find .` from the base reaches all of "
    "them.";

// The default window of 800 lines is stated here and again in the `limit` property in
// BuildRegistry. Both are plain text that nothing ties to readFileTool at build time, so a change
// of the window has to reach all three.
const char* const kReadFileDescription =
    "Read a text file (hard cap 1 MiB). `start` and `limit` select a slice of lines; with neither, "
    "the first 800 lines come back, never the whole file. A cut output ends in the marker \"…N "
    "more line(s) (read_file with start=K to continue)\". A file read before in this session and "
    "unchanged since answers \"unchanged since call N\" with its content hash; fetch the earlier "
    "text with `tool_output(N)`. A path starting with `$TMPDIR` (or `$TMP`/`$TEMP`) names this "
    "session's scratch directory.";

// The promise that both names mean one directory rests on scratchDirForSession: SessionScratchEnv
// puts its result into the command's TMPDIR, and expandScratchTokens puts the same result in place
// of the token in a path.
const char* const kWriteFileDescription =
    "Write `content` to the file at `path`, creating parent directories and replacing whatever "
    "the file held. A path starting with `$TMPDIR` (or `$TMP`/`$TEMP`) names this session's "
    "scratch directory, the same directory a shell command sees as `$TMPDIR`.";

const char* const kEditDescription =
    "Replace the exact, unique string `old` with `new` in the file at `path`: use it for targeted "
    "edits instead of rewriting the whole file. A path starting with `$TMPDIR` (or `$TMP`/`$TEMP`) "
    "names this session's scratch directory.";

const char* const kGitDescription =
    "Run git with the given arguments in the working directory, each argument a separate string "
    "(not one command line). A non-zero exit is reported as a trailing `exit code N` line. "
    "`stdin` is fed verbatim to the command's standard input, which is how `-F -` gets its text.";

const char* const kSystemInfoDescription =
    "uname-like info about the tool host: the system, kernel and architecture, and which common "
    "tool programs are installed. Use it to decide what the host can do before planning.";

// The default of 50 matches is repeated in the `max_results` property. Unlike the line and file
// limits, it is not covered by the assertion below, so the two texts and grepTool must be kept in
// step by hand.
const char* const kGrepDescription =
    "Search a file or a directory tree for lines matching `pattern` (RE2 syntax) and return "
    "\"file:line:match\" lines, bounded to `max_results` (default 50, then \"…N more\"). A "
    "directory is searched recursively, skipping `.git` and hidden directories, `.kiv/` included. "
    "Prefer it over `grep -rn` in the shell. A match line longer than 1000 bytes is cut, with a "
    "mark saying so; only the first 32 MiB of a file are searched. A path starting with `$TMPDIR` "
    "(or `$TMP`/`$TEMP`) names this session's scratch directory.";

// The description is a fixed literal, not formatted from the constants, so the build stops when a
// limit changes and the text does not. 32ll << 20 is 33,554,432 bytes, the 32 MiB the text speaks
// of; kMaxMatchLine is compared in bytes as well.
static_assert(kMaxMatchLine == 1000 && kMaxFileBytes == 32ll << 20,
              "the grep description states these limits");

// The default of 100 entries is written here and in the `max_results` property, with no assertion
// behind it.
const char* const kGlobDescription =
    "List files under `path` matching a glob (not a regular expression), bounded to "
    "`max_results` (default 100, then \"…N more\"). A pattern without a slash matches base names "
    "at any depth; one with slashes matches the path relative to the search directory; `**` "
    "matches any number of components. `.git` and hidden directories are skipped unless the "
    "pattern targets them, and `.kiv/` is skipped even then unless the pattern names `.kiv` as a "
    "literal component. A path starting with `$TMPDIR` (or `$TMP`/`$TEMP`) names this session's "
    "scratch directory.";

const char* const kDeleteFileDescription =
    "Delete the single file at `path`. Glob and wildcard characters (`*`, `?`, `[`, `{`, `}`) and "
    "directories are refused. A path starting with `$TMPDIR` (or `$TMP`/`$TEMP`) names this "
    "session's scratch directory.";

const char* const kProjectCommandDescription =
    "Run the bound project's configured test, lint or build command and return \"<which>: ok "
    "(exit 0)\" or \"<which>: FAIL (exit N)\" with the first 40 lines of output, plus a second "
    "line "
    "naming the revision (branch, commit, clean or not). The commands come from the project "
    "configuration.";

// Ends in a space because kForgeChecksWaitNote is appended directly behind it. The split between
// read and write verbs can only be told in words: Tool::ReadOnly holds one value for the whole
// tool, and the forge entry has it false.
const char* const kForgeDescription =
    "Run a forge workflow operation — list issues, read an issue or pull with its comments "
    "inlined, create an issue, comment, create a PR, merge a PR with a chosen strategy, post a "
    "review — against the project's forge, using the tool host's own credentials. The call is "
    "forge-agnostic: the verb names an operation, not a backend, and the backend (Gitea/Forgejo, "
    "GitHub, GitLab) is resolved from the project's origin remote host. Read verbs (list-*, get-*, "
    "current-user, list-repos, discover) are safe in read-only sessions; the write verbs are not, "
    "except the comment verbs (comment-issue, comment-pull), which a read-only session may call. ";

// A format string whose four placeholders are filled by position: the default wait, the cap, the
// margin and the tool limit. It goes through fmt::runtime, so the compiler does not check it: a
// placeholder without an argument throws while the registry is being built, and a surplus argument
// is dropped silently. A literal brace added to the text would have to be doubled.
const char* const kForgeChecksWaitNote =
    "get-pull-checks reads a pull's CI checks and may block until they finish: the wait is {} "
    "by default, `wait` asks for a different one (a duration like \"90m\", or a bare number of "
    "seconds; 0 takes the snapshot without waiting), a wait past {} is refused, and for that verb "
    "the host kills the call at its wait plus {} — every other verb keeps the {} default.";

const char* const kQuestionDescription =
    "Ask the user `prompt` and wait for the answer. `options` are shown as a numbered list; a "
    "free-form answer is allowed while `allow_custom` is true (the default). Use it sparingly, but "
    "in preference to guessing when the answer changes what you do.";

// Filled with the verb of the tool, "read", "write" or "edit", so the three path properties share
// one wording. The pointer is no constant expression, which is why the uses need fmt::runtime.
const char* const kPathInTree =
    "path of the file to {}: relative to the working directory, or absolute";

// One flat schema serves every verb. Only `verb` is required, because the other arguments depend
// on it: get-issue works with `id`, while current-user has no use for one. Which verb takes which
// argument is told in the descriptions, so the schema alone does not reject a mismatched pair.
std::shared_ptr<const Value> ForgeSchema() {
  Value p = Value::object();
  // The verbs are listed in prose and not as an "enum", as project-command does for `which`; the
  // schema itself therefore accepts any string here. A new verb has to be added to this list for
  // the model to learn of it.
  p["verb"] = Prop("string",
                   "the operation, one of: current-user, list-repos, list-issues, get-issue, "
                   "list-issue-comments, get-issue-timeline, list-pulls, get-pull, get-pull-diff, "
                   "get-pull-commits, get-pull-files, get-pull-checks, list-pull-reviews, "
                   "list-pull-comments, create-issue, edit-issue, comment-issue, create-pull, "
                   "edit-pull, merge-pull, review-pull, comment-pull, edit-comment, "
                   "delete-comment, discover");
  p["host"] =
      Prop("string", "override the forge host; defaults to the project's origin remote host");
  p["id"] =
      Prop("string",
           "issue or pull number for get-*/edit-*/comment-*/merge-*/review-*. A listing "
           "reports the number as a JSON number, and a call may pass it back that way: a "
           "bare number is read as its digits, so {\"id\": 403} and {\"id\": \"403\"} are the "
           "same call");
  p["comment_id"] =
      Prop("string",
           "edit-comment/delete-comment: the id of a comment in an issue's or a pull's "
           "own conversation, a bare JSON number being read as its digits. Both verbs "
           "write that resource, and an id that names no such comment is refused "
           "rather than written to whatever comment carries the number");
  p["review_id"] = Prop("string",
                        "list-pull-comments: narrow the list to one review — its own comment and "
                        "its inline review comments; a bare JSON number is read as its digits");
  p["owner"] = Prop("string", "repo owner for list-repos when it differs from the project's owner");
  p["state"] = Prop("string", "filter: open/closed/all/merged");
  p["title"] = Prop("string");
  p["body"] = Prop("string");
  p["labels"] = StringArray(
      "label names: the filter for list-issues, the labels to set for create-issue/edit-issue");
  p["query"] = Prop("string",
                    "for list-issues: text to search issue titles and bodies for; the result is a "
                    "compact match list (number, title, state, labels, assignees). A backend whose "
                    "issue listing cannot search refuses the query");
  p["assignee"] =
      Prop("string",
           "list-issues: a user login to filter the listing to the issues assigned to "
           "them. A login that resolves to nobody fails the call, never the whole "
           "unfiltered listing. A backend with no verified assignee filter refuses "
           "the argument");
  p["head"] =
      Prop("string",
           "create-pull: the pull head branch, defaulting to the current branch. list-pulls "
           "has no branch filter and refuses it");
  p["base"] = Prop("string",
                   "create-pull: the pull base branch, defaulting to the repo default branch. "
                   "list-pulls has no branch filter and refuses it");
  p["draft"] = Prop("boolean",
                    "create-pull/edit-pull: a draft pull request. Present true makes the pull a "
                    "draft, present false clears the flag (a draft is made ready for review), and "
                    "an omitted draft leaves the state alone — the key's presence is the third "
                    "state a boolean value cannot carry, and without it a draft could be set but "
                    "never cleared. A backend whose pull options carry no draft field refuses the "
                    "key rather than letting the forge drop it");
  // Kept apart from `state`, which only filters listings. With two keys, a filter can't be
  // mistaken for a request to close or reopen something.
  p["set_state"] = Prop("string", "open/closed; the one way a close happens");
  p["merge_strategy"] = Prop("string",
                             "merge/squash/rebase; omitted, the merge carries the repository's own "
                             "default_merge_style, read from the repository first");
  p["delete_branch"] = Prop("boolean");
  p["review_event"] = Prop("string", "approve/request-changes/comment");
  // Built by hand because StringArray can only describe string elements. The items are declared as
  // plain objects, so the schema says nothing about the members an inline comment needs.
  Value inline_comments = Value::object();
  inline_comments["type"] = "array";
  Value obj = Value::object();
  obj["type"] = "object";
  inline_comments["items"] = obj;
  p["inline_comments"] = inline_comments;
  p["limit"] = Prop("integer");
  p["page"] = Prop("integer");
  p["fields"] = StringArray(
      "subset of the shape a read verb returns to keep; a name the shape does not carry is "
      "refused, naming the keys it does carry. A write returns the object it wrote and takes none");
  // This text names the default wait and the hard cap without their values. The figures appear
  // only in the tool's description, where they are formatted from the constants, so a changed
  // constant needs no edit here.
  p["wait"] =
      Prop("string",
           "get-pull-checks: how long to block for the pull's checks to finish — a duration "
           "(\"90m\") or a bare number of seconds; 0 takes the snapshot without waiting; "
           "omitted, the default wait applies; a wait past the hard cap is refused");
  return Schema(std::move(p), {"verb"});
}

// Builds the table in the order that Tools() returns and that Executor::Run searches. The search
// stops at the first equal name, so a second entry under the same name would never run. Each block
// has its own p, which is moved into the schema and must not be used afterwards.
std::vector<Tool> BuildRegistry() {
  std::vector<Tool> r;
  // The two flags are positional, read_only before model_bounded, and the compiler can't notice a
  // swap. CallTimeout is no parameter; an entry that needs one sets it after the call.
  auto add = [&r](std::string name, std::string description, std::shared_ptr<const Value> params,
                  std::chrono::nanoseconds timeout, bool read_only, bool model_bounded,
                  Tool::RunFunc run) {
    Tool t;
    t.Name = std::move(name);
    t.Description = std::move(description);
    t.Parameters = std::move(params);
    t.Timeout = timeout;
    t.ReadOnly = read_only;
    t.ModelBounded = model_bounded;
    // An empty function falls back to NotYet, so Run is callable for every entry and Executor::Run
    // need not test it. The name is read from t because the parameter was moved from above.
    t.Run = run ? std::move(run) : NotYet(t.Name);
    r.push_back(std::move(t));
  };

  {
    Value p = Value::object();
    p["cmd"] = Prop("string", "the program and its arguments, one string, given to sh -c");
    add("shell", kShellDescription, Schema(std::move(p), {"cmd"}), 60s, false, false, shellTool);
  }
  {
    Value p = Value::object();
    p["path"] = Prop("string", fmt::format(fmt::runtime(kPathInTree), "read"));
    p["start"] = Prop("integer", "1-based line number to start from (default 1)");
    p["limit"] = Prop("integer",
                      "maximum lines to return; if omitted the default window is 800 lines, never "
                      "the rest of the file");
    add("read_file", kReadFileDescription, Schema(std::move(p), {"path"}), 10s, true, false,
        readFileTool);
  }
  {
    Value p = Value::object();
    p["path"] = Prop("string", fmt::format(fmt::runtime(kPathInTree), "write"));
    p["content"] = Prop("string", "the whole text to write, replacing whatever the file held");
    add("write_file", kWriteFileDescription, Schema(std::move(p), {"path", "content"}), 10s, false,
        false, writeFileTool);
  }
  {
    Value p = Value::object();
    p["path"] = Prop("string", fmt::format(fmt::runtime(kPathInTree), "edit"));
    p["old"] = Prop("string", "the text to replace; it must appear exactly once in the file");
    p["new"] = Prop("string", "the replacement text");
    add("edit", kEditDescription, Schema(std::move(p), {"path", "old", "new"}), 10s, false, false,
        editTool);
  }
  {
    Value p = Value::object();
    p["args"] = StringArray(
        "git arguments, one per array element, not a single command line; for example "
        "[\"status\", \"--short\", \"--branch\"]");
    p["stdin"] = Prop("string",
                      "text fed verbatim to the command's standard input (default: empty, i.e. "
                      "immediate EOF — the command never waits for input)");
    // The read_only flag is true although git can also change a repository, so the flag alone
    // doesn't tell what a call may write. The write level travels separately, through
    // WithRefGuardArgs and WithWriteLevel.
    add("git", kGitDescription, Schema(std::move(p), {"args"}), 60s, true, false, gitTool);
  }
  // Takes no arguments: the properties are an explicit empty object, so the schema carries {}
  // there, and "required" is left out.
  add("system-info", kSystemInfoDescription, Schema(Value::object(), {}, false), 10s, true, false,
      systemInfoTool);
  {
    Value p = Value::object();
    p["pattern"] = Prop("string", "regular expression (RE2 syntax) matched against each line");
    p["path"] = Prop("string", "file or directory to search (default: the working directory)");
    p["include"] = Prop("string",
                        "optional glob: only files whose base name matches are searched (for "
                        "example \"*.go\")");
    p["max_results"] = Prop("integer", "maximum matches to return (default 50)");
    add("grep", kGrepDescription, Schema(std::move(p), {"pattern"}), 60s, true, false, grepTool);
  }
  {
    Value p = Value::object();
    p["pattern"] =
        Prop("string", "glob to match file base names (no slash) or relative paths (with slashes)");
    p["path"] = Prop("string", "directory to list (default: the working directory)");
    p["max_results"] = Prop("integer", "maximum entries to return (default 100)");
    // No argument is required by the schema, not even `pattern`, so a call that leaves it out
    // reaches globTool and has to be handled there.
    add("glob", kGlobDescription, Schema(std::move(p), {}, false), 30s, true, false, globTool);
  }
  {
    Value p = Value::object();
    p["path"] = Prop("string");
    add("delete_file", kDeleteFileDescription, Schema(std::move(p), {"path"}), 10s, false, false,
        deleteFileTool);
  }
  {
    Value p = Value::object();
    Value which = Prop("string", "which configured command to run");
    which["enum"] = Value::array({"test", "lint", "build"});
    p["which"] = std::move(which);
    add("project-command", kProjectCommandDescription, Schema(std::move(p), {"which"}), 5min, false,
        false, projectCommandTool);
  }
  // The only entry with model_bounded true, and the only one whose description is put together at
  // run time. ForgeWaitNote turns the four durations into text, in the order of the placeholders
  // in kForgeChecksWaitNote.
  add("forge",
      std::string(kForgeDescription) +
          fmt::format(fmt::runtime(kForgeChecksWaitNote), ForgeWaitNote(kForgeDefaultWait),
                      ForgeWaitNote(kForgeWaitCap), ForgeWaitNote(kForgeWaitMargin),
                      ForgeWaitNote(kForgeToolLimit)),
      ForgeSchema(), kForgeToolLimit, false, true, forgeTool);
  // Has to follow the forge entry directly: r.back() is whatever was added last, so an add in
  // between would give that tool the forge limit. Executor::Run sets no deadline and does not read
  // CallTimeout; it is there for the caller that sets one. Timeout keeps the fixed limit, which
  // Tools() prints.
  r.back().CallTimeout = ForgeCallTimeout;
  {
    Value p = Value::object();
    p["prompt"] = Prop("string", "the text to show the user");
    p["options"] = StringArray("numbered choices presented to the user");
    p["allow_custom"] =
        Prop("boolean", "whether the user may type a free-form answer (default true)");
    add("question", kQuestionDescription, Schema(std::move(p), {"prompt"}), 10min, true, false,
        questionTool);
  }
  return r;
}

}  // namespace

// Built on the first call, and the language makes that initialization happen once even when
// several threads arrive together. The vector is const and never grows, so the reference, and the
// pointer to an entry that Executor::Run holds during a call, stay valid.
const std::vector<Tool>& registry() {
  static const std::vector<Tool> r = BuildRegistry();
  return r;
}

// Works on a copy because it appends to the descriptions: doing so in the static table would add
// the sentence again with each call.
std::vector<Tool> Tools() {
  std::vector<Tool> out = registry();
  for (auto& t : out) {
    // A limit of zero or less means none, the same test Executor::Run makes before it reports a
    // passed limit, so such a tool gets no sentence.
    if (t.Timeout <= std::chrono::nanoseconds::zero()) continue;
    // Trimming first leaves exactly one space before the sentence, whatever the description ends
    // in. toolLimit writes whole minutes only from 120 s up: the shell's 60 s becomes "60 s",
    // while the 5 min of project-command become "5 min".
    t.Description = std::string(TrimSpace(t.Description)) + " The host kills the call at the " +
                    toolLimit(t.Timeout) + " limit.";
  }
  return out;
}

}  // namespace kiv::toolhost
