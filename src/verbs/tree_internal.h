// The command tree's inner form, for the tree code and its tests only.
#pragma once

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "verbs/verbs.h"

namespace kiv::verbs::internal {

struct Arity {
  int min = 0;
  int max = 0;  // -1: no upper bound
};

struct Node {
  std::string name;  // empty for the root
  bool alias = false;
  const Verb* leaf = nullptr;
  std::vector<std::unique_ptr<Node>> children;  // in creation order
  std::vector<std::string> path;                // canonical command path
  std::string summary;                          // group summary (nodes with children)
  int minArgs = 0;
  int maxArgs = 0;
  std::set<std::string> valFlags;
  bool namesFlags = false;  // the usage names some flag, which the row's function then parses
  bool freeText = false;    // the usage ends in repeated words, text that may begin with "-"
  std::set<std::string> unlistedFlags;  // flags the row's function reads though its usage hides them
};

// Builds the tree from a table; aborts with "verbs: no positional-arity bound for ..." or
// "verbs: alias \"...\" collides with existing command \"...\"" when the table is inconsistent.
std::unique_ptr<Node> BuildTree(const std::vector<Verb>& table, const std::map<std::string, Arity>& arity,
                                const std::map<std::string, std::string>& summaries);

const std::map<std::string, Arity>& ArityTable();
// Flags a row's function reads although its usage does not show them, by command.
const std::map<std::string, std::set<std::string>>& UnlistedFlags();
const std::map<std::string, std::string>& GroupSummaries();
const Node& CommandTree();

// The value flags of a usage text.
std::set<std::string> ValueFlags(std::string_view usage, std::string_view command);
// Whether a word is written as a flag: it begins with "-" and is no negative number. A lone "-"
// (standard input) is one.
bool FlagWord(std::string_view w);
// Positional words, skipping the values of the given value flags. Every word after "--" is one.
int PositionalArgs(const Args& args, const std::set<std::string>& val_flags);

// Whether a usage names any flag, in a bracket group or bare.
bool UsageNamesFlags(std::string_view usage, std::string_view command);

// The first word a row whose usage names no flag cannot take: a word written as a flag, either
// anywhere or, for a row that ends in free text, before its required words are given. Empty
// when there is none. Rows that take no positional words parse their words themselves.
std::string StrayFlag(const Node& n, const Args& args);

// Dispatch with the row's function call replaced (tests run rows without a server).
using Invoke = std::function<Result<std::string>(const Verb& verb, const Args& args)>;
// What is wrong with words a command refused with no more than its usage: no words at all, or
// the words it could not take; then its help.
std::string Misfit(const Node& n, const Args& args, Form form);
Result<std::string> DispatchWith(const std::vector<std::string>& words, const Invoke& invoke,
                                 Form form = Form::kSlash);

// The prepared prompts' help lines.
std::string PreparedHelpLines();

}  // namespace kiv::verbs::internal
