// What a stored tool call was spent on, judged from the tool's name and the arguments the model
// gave it, nothing else: reading, editing, research, monitoring, running a command, other. Also
// the key of a research call (a fetched address, a web query, a database query run from the
// shell), so the same research done in several sessions can be found.
//
// Pure functions; the arguments are outside bytes and are read through the bounded JSON reader.
// Arguments that do not parse never fail a call: they only narrow the rules that can apply.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kiv::db {

// Git subcommands that only look.
inline constexpr std::array<std::string_view, 19> effortGitReadSubcommands = {
    "blame",     "cat-file", "count-objects", "describe", "diff",       "grep",     "help",
    "log",       "ls-files", "ls-remote",     "ls-tree",  "merge-base", "rev-list", "rev-parse",
    "shortlog",  "show",     "status",        "var",      "version"};

// First words of shell commands that only look.
inline constexpr std::array<std::string_view, 22> effortReadShellWords = {
    "cat", "ls",   "head", "tail", "wc", "stat",  "file", "find", "du",    "df",   "sort",
    "uniq", "diff", "grep", "rg",  "which", "env", "echo", "pwd",  "date", "uname", "gopls"};

// Tool names starting with this are background-job monitoring.
inline constexpr std::string_view effortMonitorPrefix = "job";

// The words of s: maximal runs of characters other than Unicode white space. Bytes that are not
// valid UTF-8 belong to the word they sit in.
std::vector<std::string_view> effortWords(std::string_view s);

// The activity class of one call: "reading", "editing", "research", "monitoring", "run:git",
// "run:<first word>" or "other".
std::string effortActivity(std::string_view tool, std::string_view arguments);

// The subcommand of a git call's arguments: the first element of an "args" list of texts, or the
// first word of an "args" text.
std::optional<std::string> effortGitSubcommand(std::string_view arguments);

// The key of a research call.
struct EffortResearchKey {
  std::string kind;  // "url" or "query"
  std::string key;
};
std::optional<EffortResearchKey> effortResearchKey(std::string_view tool, std::string_view arguments);

// Every run of white space made one blank, none at either end.
std::string effortKeyNormalize(std::string_view s);

// Both judgements of one call with one parse of its arguments: what the reports use per row.
struct EffortCallClass {
  std::string activity;
  std::optional<EffortResearchKey> research;
};
EffortCallClass effortClassify(std::string_view tool, std::string_view arguments);

}  // namespace kiv::db
