// The command tree: built once from the table, then walked read-only by dispatch, help and
// completion.
#include <algorithm>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "base/flags.h"
#include "base/format.h"
#include "verbs/config.h"
#include "verbs/tree_internal.h"
#include "verbs/verbs.h"

namespace kiv::verbs {

using internal::Arity;
using internal::Node;

// Hangs ErrUsage on the error as its mark. IsUsageError finds the mark and ExitStatus turns it
// into 2, so a refusal of the words must be built here to get that status.
Error UsageError(std::string text) { return Error(std::move(text), &ErrUsage, {}, {}); }

bool IsUsageError(const Error& err) { return Is(err, ErrUsage); }

// Runs of whitespace count as one separator and no empty word comes out: "  a  b " gives "a" and
// "b", a blank string gives an empty vector. The words are copies, so they may outlive s.
std::vector<std::string> Fields(std::string_view s) {
  std::vector<std::string> out;
  size_t i = 0;
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (i < s.size()) {
    while (i < s.size() && space(s[i])) ++i;
    size_t j = i;
    while (j < s.size() && !space(s[j])) ++j;
    if (j > i) out.emplace_back(s.substr(i, j - i));
    i = j;
  }
  return out;
}

// Just the first "--" goes; a later one is part of the text: "a", "--", "b", "--" becomes "a",
// "b", "--".
std::vector<std::string> WithoutFlagEnd(const std::vector<std::string>& words) {
  std::vector<std::string> out = words;
  if (auto it = std::ranges::find(out, "--"); it != out.end()) out.erase(it);
  return out;
}

// A from at or past the end gives an empty string. HelpTextFor uses it to name the words left over
// after the known ones.
std::string JoinWords(const std::vector<std::string>& words, size_t from) {
  std::string out;
  for (size_t i = from; i < words.size(); ++i) {
    if (i > from) out += ' ';
    out += words[i];
  }
  return out;
}

namespace {

// Takes off one slash at most, so "//x" becomes "/x" and still matches no command "x".
std::string stripSlash(std::string_view s) {
  if (!s.empty() && s.front() == '/') s.remove_prefix(1);
  return std::string(s);
}

// The match is exact and covers aliases and hidden commands too. The pointer belongs to the
// parent's list of children and lives as long as the tree.
Node* childFor(const Node& n, std::string_view name) {
  for (const auto& c : n.children)
    if (c->name == name) return c.get();
  return nullptr;
}

// Whether some row's command begins with the word and a blank.
bool hasChildren(const std::vector<Verb>& table, const std::string& word) {
  for (const auto& v : table)
    if (v.Command.starts_with(word + " ")) return true;
  return false;
}

// A hidden one-word row whose word also opens other rows. BuildTree leaves such a row out, so the
// group's node has no leaf and DispatchWith answers it with the group's listing. "chat" and
// "prompt" are excepted and keep a leaf of their own.
bool isGroupDispatcher(const std::vector<Verb>& table, const Verb& v, const std::vector<std::string>& words) {
  return words.size() == 1 && v.Hidden && words[0] != "chat" && words[0] != "prompt" && hasChildren(table, words[0]);
}

// A row without a bound panics while the tree is built, not when its command is first used.
Arity arityOf(const std::map<std::string, Arity>& arity, const std::string& command) {
  auto it = arity.find(command);
  if (it == arity.end()) Panic("verbs: no positional-arity bound for " + command);
  return it->second;
}

// Whether a usage ends in free text: a repeated word ("<message...>", "[prompt ...]"), which may
// itself say "-h". A repeated flag ("[--set <name>=<value>]...") or a repeated id
// ("<id>|<start>-<end> ...") is no text.
bool freeTextUsage(std::string_view usage) {
  // Looks at the character before the dots. "<message...>" has the letter "e" there and is text,
  // while "[--set <name>=<value>]..." has "]" and "<id>|<start>-<end> ..." has ">" once the blank
  // is skipped.
  for (std::string_view dots : {std::string_view("..."), std::string_view("…")}) {
    for (size_t at = usage.find(dots); at != std::string_view::npos; at = usage.find(dots, at + dots.size())) {
      size_t before = at;
      if (before > 0 && usage[before - 1] == ' ') --before;
      if (before == 0) continue;
      const char c = usage[before - 1];
      if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
    }
  }
  return false;
}

// Keeps the address of the row, so the table must outlive the tree and its rows must not move.
// Everything the argument checks need is worked out here once; alias nodes go through the same
// step and so behave like their command.
void setLeaf(Node& n, const Verb& v, const std::map<std::string, Arity>& arity) {
  n.leaf = &v;
  Arity a = arityOf(arity, v.Command);
  n.minArgs = a.min;
  n.maxArgs = a.max;
  n.valFlags = internal::ValueFlags(v.Usage, v.Command);
  n.namesFlags = internal::UsageNamesFlags(v.Usage, v.Command);
  n.freeText = freeTextUsage(v.Usage);
  if (auto it = internal::UnlistedFlags().find(v.Command); it != internal::UnlistedFlags().end()) {
    n.unlistedFlags = it->second;
  }
}

// Summaries are looked up by the full path, such as "session", and just for nodes with children.
// It therefore has to run after the last node has been added.
void setSummaries(Node& n, const std::map<std::string, std::string>& summaries) {
  if (!n.name.empty() && !n.children.empty()) {
    if (auto it = summaries.find(JoinWords(n.path)); it != summaries.end()) n.summary = it->second;
  }
  for (auto& c : n.children) setSummaries(*c, summaries);
}

// Splits at the characters `sep` accepts outside <...> and [...], brackets staying in their piece.
// With keep_empty every piece is kept (n separators give n+1 pieces); without, empty ones drop.
std::vector<std::string> splitOutsideBrackets(std::string_view s, bool (*sep)(char), bool keep_empty) {
  // Both kinds of bracket share one depth and are not matched by kind. "a [x|y]|b" split at "|"
  // gives "a [x|y]" and "b", since the first "|" stands at depth 1.
  std::vector<std::string> out;
  std::string cur;
  int depth = 0;
  for (char c : s) {
    if (c == '<' || c == '[') ++depth;
    if (c == '>' || c == ']') --depth;
    if (depth == 0 && sep(c)) {
      if (keep_empty || !cur.empty()) out.push_back(cur);
      cur.clear();
      continue;
    }
    cur += c;
  }
  if (keep_empty || !cur.empty()) out.push_back(cur);
  return out;
}

// Splits at "|" outside brackets; the last alternative is always kept, even when empty.
std::vector<std::string> splitUsageAlternatives(std::string_view s) {
  return splitOutsideBrackets(s, [](char c) { return c == '|'; }, true);
}

// Blanks and tabs outside brackets separate tokens; brackets stay in their token.
std::vector<std::string> usageTokens(std::string_view s) {
  return splitOutsideBrackets(s, [](char c) { return c == ' ' || c == '\t'; }, false);
}

// Takes the text between the first "[" and the last "]", so inner brackets and anything after the
// group stay out of the way: "[--set <n>]..." gives "--set <n>". Without such a pair the view is
// empty. It points into tok, which must live on.
std::string_view flagGroupInner(std::string_view tok) {
  auto open = tok.find('[');
  auto close = tok.rfind(']');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open) return {};
  return tok.substr(open + 1, close - open - 1);
}

// A maxArgs of -1 means no upper bound. Flags and the values they take are not counted.
bool argvOK(const Node& n, const Args& args) {
  int count = internal::PositionalArgs(args, n.valFlags);
  return count >= n.minArgs && (n.maxArgs == -1 || count <= n.maxArgs);
}

// Walks from the root through exact child names; returns the node reached and how many words
// matched.
std::pair<const Node*, size_t> walk(const Node& root, const std::vector<std::string>& words) {
  // Stops at the first word that is no child; the words from there on are the arguments. "session
  // list --live" gives the node of "session list" and 2. If nothing matches, the root comes back
  // with 0, which callers test before they use the node.
  const Node* n = &root;
  size_t i = 0;
  while (i < words.size()) {
    const Node* c = childFor(*n, words[i]);
    if (c == nullptr) break;
    n = c;
    ++i;
  }
  return {n, i};
}

// A hidden command still appears when something visible lies below it, hence the recursion. A
// group without a command of its own is listed in any case.
std::vector<const Node*> visibleChildren(const Node& n) {
  std::vector<const Node*> out;
  for (const auto& c : n.children) {
    if (c->alias) continue;
    if (c->leaf != nullptr && c->leaf->Hidden && visibleChildren(*c).empty()) continue;
    out.push_back(c.get());
  }
  return out;
}

// What a command is written after: "/" in a client, nothing from the shell (whose messages open
// with the program's name already).
std::string_view formPrefix(Form form) { return form == Form::kShell ? "" : "/"; }

// Needs a node with a leaf. The part of the usage after the command is repeated for each alias:
// usage "a b <id>" with alias "b" gives "/a b <id>, /b <id>" in a client. HasCommand reads
// CommandTree, so this must not run while that tree is being built.
std::string commandLine(const Node& n, Form form) {
  std::string cmd = JoinWords(n.path);
  const std::string& usage = n.leaf->Usage;
  std::string tail = usage.starts_with(cmd) ? usage.substr(cmd.size()) : usage;
  const std::string_view prefix = formPrefix(form);
  std::string line = std::string(prefix) + cmd + tail;
  for (const auto& a : n.leaf->Aliases) {
    // The shell takes only commands whose first word is a command of its own: the one-word
    // root aliases (`new`, `end`) are slash commands.
    if (form == Form::kShell && !HasCommand(Fields(a).front())) continue;
    line += ", " + std::string(prefix) + a + tail;
  }
  return line;
}

// A node with children gets its path and group summary, even when it also runs a command;
// renderHelp on that node shows the command's own line. Usage is printed for childless commands.
std::string helpLine(const Node& c, std::string_view indent, Form form) {
  if (c.leaf == nullptr || !c.children.empty()) {
    std::string out = std::string(indent) + std::string(formPrefix(form)) + JoinWords(c.path);
    if (!c.summary.empty()) out += "  " + c.summary;
    return out + "\n";
  }
  return fmt::format("{}{}  {}\n", indent, commandLine(c, form), c.leaf->Summary);
}

std::string renderHelp(const Node& n, Form form) {
  bool is_leaf = n.leaf != nullptr && n.children.empty();
  // A hidden command with nothing visible below it still gets its line when asked for by name;
  // without this case it would print a listing with no entries.
  bool is_hidden_leaf = n.leaf != nullptr && n.leaf->Hidden && visibleChildren(n).empty();
  if (is_leaf || is_hidden_leaf) return fmt::format("{}  {}\n", commandLine(n, form), n.leaf->Summary);
  std::string out;
  if (!n.name.empty()) {
    out = std::string(formPrefix(form)) + JoinWords(n.path);
    if (!n.summary.empty()) out += "  " + n.summary;
    out += "\n";
  } else {
    out = "commands (same operations as the kiv-agent verbs):\n";
  }
  // A group that runs a command of its own (`chat`) shows that command's line first.
  if (!n.name.empty() && n.leaf != nullptr && !n.leaf->Hidden) {
    out += fmt::format("  {}  {}\n", commandLine(n, form), n.leaf->Summary);
  }
  for (const Node* c : visibleChildren(n)) out += helpLine(*c, "  ", form);
  return out;
}

// Only the first word can carry the slash, so an argument such as a path keeps its own.
std::vector<std::string> withoutSlash(const std::vector<std::string>& words) {
  std::vector<std::string> w = words;
  if (!w.empty()) w[0] = stripSlash(w[0]);
  return w;
}

}  // namespace

namespace internal {

// Commands go in first and aliases second, so the collision check below sees every command. Rows
// with a common beginning share nodes: "session list" and "session end" both hang under one
// "session" node.
std::unique_ptr<Node> BuildTree(const std::vector<Verb>& table, const std::map<std::string, Arity>& arity,
                                const std::map<std::string, std::string>& summaries) {
  auto root = std::make_unique<Node>();
  for (const auto& v : table) {
    auto words = Fields(v.Command);
    if (words.empty() || isGroupDispatcher(table, v, words)) continue;
    // This raw pointer stays good while the lists of children grow, because each node sits in its
    // own unique_ptr and moving that does not move the node.
    Node* n = root.get();
    for (const auto& w : words) {
      Node* c = childFor(*n, w);
      if (c == nullptr) {
        auto made = std::make_unique<Node>();
        made->name = w;
        made->path = n->path;
        made->path.push_back(w);
        // The address has to be taken before the move below empties made.
        c = made.get();
        n->children.push_back(std::move(made));
      }
      n = c;
    }
    setLeaf(*n, v, arity);
  }
  for (const auto& v : table) {
    for (const auto& alias : v.Aliases) {
      auto words = Fields(alias);
      Node* n = root.get();
      for (const auto& w : words) {
        Node* c = childFor(*n, w);
        if (c == nullptr) {
          auto made = std::make_unique<Node>();
          made->name = w;
          // A node made on the way to an alias is marked too, so visibleChildren and HasCommand
          // pass it over. It gets no path and no leaf unless the alias ends at it.
          made->alias = true;
          c = made.get();
          n->children.push_back(std::move(made));
        }
        n = c;
        // Tested at each step, not just the last: an alias may not even pass through another row's
        // command, or its remaining words could shadow that command's arguments.
        if (n->leaf != nullptr && n->leaf != &v) {
          Panic(fmt::format("verbs: alias {} collides with existing command {}", Quote(JoinWords(words)),
                            Quote(n->leaf->Command)));
        }
      }
      // An alias without words would otherwise turn the root itself into a command.
      if (n == root.get()) continue;
      n->alias = true;
      // The path is the real command's, so help and refusals name the command even when the alias
      // was typed.
      n->path = Fields(v.Command);
      setLeaf(*n, v, arity);
    }
  }
  setSummaries(*root, summaries);
  return root;
}

const Node& CommandTree() {
  // Built on the first call, and the language makes concurrent first calls wait for that one
  // build. Afterwards the tree is handed out as const.
  static const std::unique_ptr<Node> tree = BuildTree(Verbs(), ArityTable(), GroupSummaries());
  return *tree;
}

// Collects the flags whose value is the next word, which PositionalArgs must skip. In "[--seed
// <id>] [--seed-window]" the first group holds two words and yields --seed; the second holds one,
// so its flag takes no value.
std::set<std::string> ValueFlags(std::string_view usage, std::string_view command) {
  std::set<std::string> out;
  std::string_view rest = usage;
  if (rest.starts_with(command)) rest.remove_prefix(command.size());
  rest = TrimSpace(rest);
  if (rest.empty()) return out;
  for (const auto& alt : splitUsageAlternatives(rest)) {
    auto toks = usageTokens(TrimSpace(alt));
    for (size_t i = 0; i < toks.size(); ++i) {
      const std::string& t = toks[i];
      if (t.starts_with("[")) {
        std::string_view inner = TrimSpace(flagGroupInner(t));
        // A bracket that does not open with a dash is an optional argument, such as "[name]", and
        // is passed over.
        if (!inner.starts_with("-")) continue;
        // Each alternative in a group stands alone: "[--a <x>|--b]" yields --a and not --b.
        for (const auto& galt : splitUsageAlternatives(inner)) {
          auto words = Fields(galt);
          if (words.size() >= 2 && words[0].starts_with("-")) out.insert(words[0]);
        }
      } else if (t.starts_with("-")) {
        // Outside brackets the value is the next token, as in "--turn N". A following flag or
        // optional group is no value.
        if (i + 1 < toks.size() && !toks[i + 1].starts_with("-") && !toks[i + 1].starts_with("[")) out.insert(t);
      }
    }
  }
  return out;
}

// A lone "-" and "--" count as flag words here. PositionalArgs therefore looks for "--" first, and
// StrayFlag adds a length test of its own.
bool FlagWord(std::string_view w) {
  if (w.empty() || w[0] != '-') return false;
  // A negative number (-1, -5m) is a value.
  return !(w.size() >= 2 && w[1] >= '0' && w[1] <= '9');
}

// With --turn among val_flags, "12 --turn 3 foo" counts 2: the 12 and foo. A value flag without
// its value, as the last word, simply ends the loop.
int PositionalArgs(const Args& args, const std::set<std::string>& val_flags) {
  int count = 0;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& w = args[i];
    // What follows "--" is the command's own text, flags or not.
    if (w == "--") return count + static_cast<int>(args.size() - i - 1);
    if (FlagWord(w)) {
      // "--turn=3" already holds its value, so the word after it must still be counted.
      if (w.find('=') == std::string::npos && val_flags.contains(w)) ++i;
      continue;
    }
    ++count;
  }
  return count;
}

// A dash opens a flag just at the start or after a blank, "[" or "|", and when a dash or letter
// follows. The dashes in "<start>-<end>" and "read-only" are therefore not taken for flags.
bool UsageNamesFlags(std::string_view usage, std::string_view command) {
  std::string_view rest = usage;
  if (rest.starts_with(command)) rest.remove_prefix(command.size());
  for (size_t i = 0; i + 1 < rest.size(); ++i) {
    if (rest[i] != '-') continue;
    const bool opens = i == 0 || rest[i - 1] == ' ' || rest[i - 1] == '[' || rest[i - 1] == '|';
    const char next = rest[i + 1];
    if (opens && (next == '-' || (next >= 'a' && next <= 'z') || (next >= 'A' && next <= 'Z'))) return true;
  }
  return false;
}

// Returns the first flag the row does not take, or an empty string. Rows whose usage names flags
// are left to their own parsing.
std::string StrayFlag(const Node& n, const Args& args) {
  if (n.namesFlags || n.maxArgs == 0) return "";
  // A lone "-" (standard input) and a negative number are values, not flags.
  auto flagLike = [](const std::string& w) { return w.size() >= 2 && FlagWord(w); };
  // "--" ends the flags; before a chat's message it is no flag the row takes.
  const bool message = n.leaf != nullptr && n.leaf->Command == "chat";
  int given = 0;
  for (const auto& w : args) {
    if (w == "--" && !message) break;
    if (!flagLike(w)) {
      ++given;
      continue;
    }
    // Flags the row takes although its usage does not show them.
    if (n.unlistedFlags.contains(w)) continue;
    // In a free-text row a flag is text once the required arguments are there. With minArgs 2, "5
    // hello -x" passes because two words came before -x, while "5 -x hello" is refused.
    if (!n.freeText || given < n.minArgs) return w;
  }
  return "";
}

// Stands in for a command's own bare "usage:" refusal: it names what was given and adds the help.
// The count of the words has already been accepted by then, so the message speaks of the fit, not
// of a number.
std::string Misfit(const Node& n, const Args& args, Form form) {
  const std::string cmd = JoinWords(n.path);
  if (args.empty()) return fmt::format("{}: missing arguments\n{}", cmd, HelpTextFor(n.path, form));
  return fmt::format("{}: {} does not fit its usage\n{}", cmd, Quote(JoinWords(args)), HelpTextFor(n.path, form));
}

Result<std::string> DispatchWith(const std::vector<std::string>& words, const Invoke& invoke, Form form) {
  if (words.empty()) return Fail(UsageError("no command"));
  // Help comes before all checks of the arguments, so asking for it succeeds even when required
  // arguments are missing.
  if (auto help = HelpAsked(words, form)) return *help;
  auto w = withoutSlash(words);
  auto [n, used] = walk(CommandTree(), w);
  // This must come before the leaf test: with no word matched the node is the root, and its whole
  // listing would be printed instead of a short refusal.
  if (used == 0) return Fail(UsageError("unknown command: " + JoinWords(w)));
  // A group's listing; a word the group does not know is named above it.
  if (n->leaf == nullptr) return Fail(UsageError(HelpTextFor(used < w.size() ? w : n->path, form)));
  Args rest(w.begin() + static_cast<std::ptrdiff_t>(used), w.end());
  // What is wrong comes first, then the command's help. A group that runs a command of its own
  // (prompt) takes a word past its arguments for a subcommand it does not have.
  if (!argvOK(*n, rest)) {
    const int given = PositionalArgs(rest, n->valFlags);
    // Passing w instead of the node's path makes HelpTextFor name the extra word as an unknown
    // command above the group's listing.
    if (!n->children.empty() && given > n->maxArgs && n->maxArgs != -1) {
      return Fail(UsageError(HelpTextFor(w, form)));
    }
    std::string what;
    if (given < n->minArgs) {
      what = fmt::format("{}: missing arguments (want at least {}, got {})", JoinWords(n->path), n->minArgs, given);
    } else if (n->maxArgs == 0) {
      what = fmt::format("{} takes no arguments, got {}", JoinWords(n->path), given);
    } else {
      what = fmt::format("{}: too many arguments (want at most {}, got {})", JoinWords(n->path), n->maxArgs, given);
    }
    return Fail(UsageError(what + "\n" + HelpTextFor(n->path, form)));
  }
  // The arity check counts flags out: a flag the row does not take would otherwise pass unread.
  if (auto stray = StrayFlag(*n, rest); !stray.empty()) {
    return Fail(UsageError(fmt::format("unknown flag: {} (usage: {})", stray, n->leaf->Usage)));
  }
  // Reached just when the path, the argument count and the flags have passed, so no request is
  // sent for a command line refused above.
  auto out = invoke(*n->leaf, rest);
  if (out) return out;
  // The prefix tells a bare usage text from a refusal that explains itself. The bare one is
  // swapped for Misfit's fuller text and remains a usage error; others, such as "is not a memory
  // id", go out unchanged.
  if (IsUsageError(out.error()) && out.error().message().starts_with("usage:")) {
    return Fail(UsageError(Misfit(*n, rest, form)));
  }
  return Fail(out.error());
}

}  // namespace internal

// An empty optional means help was not asked for and the words should run as usual; that includes
// an unknown command and a command with nothing after it.
std::optional<std::string> HelpAsked(const std::vector<std::string>& words, Form form) {
  auto w = withoutSlash(words);
  auto [n, used] = walk(internal::CommandTree(), w);
  if (used == 0) return std::nullopt;
  const Args rest(w.begin() + static_cast<std::ptrdiff_t>(used), w.end());
  if (rest.empty()) return std::nullopt;
  // Right after the command path it always asks for help, and anywhere before a "--" too; only a
  // chat message is text throughout (it may well say "-h").
  const bool leaf = n->leaf != nullptr;
  const bool message = leaf && n->leaf->Command == "chat";
  // "chat -h" therefore prints help while "chat hello -h" is a message. For a group without a
  // command of its own just the first word after the path counts.
  const bool asked = flags::IsHelpWord(rest[0]) || (leaf && !message && flags::HelpAmong(rest));
  if (!asked) return std::nullopt;
  return renderHelp(*n, form);
}

// Tries three sources in turn: the help text passed in own, then a prepared command, then the
// tree. The first two answer just when a help word is among the arguments. "/help" itself is left
// out, because its arguments name what to explain.
std::optional<std::string> SlashHelpAsked(const std::vector<std::string>& words, std::string_view own) {
  if (words.size() < 2 || stripSlash(words[0]) == "help") return std::nullopt;
  const std::vector<std::string> args(words.begin() + 1, words.end());
  if (!own.empty()) {
    if (!flags::HelpAmong(args)) return std::nullopt;
    return std::string(own);
  }
  if (const PreparedPrompt* p = LookupPreparedCommand(stripSlash(words[0]))) {
    if (!flags::HelpAmong(args)) return std::nullopt;
    return fmt::format("/{}  {}\n", p->Usage, p->Summary);
  }
  return HelpAsked(words, Form::kSlash);
}

int ExitStatus(const Error& err) { return IsUsageError(err) ? 2 : 1; }

// Builds the tree ahead of use, so a missing arity bound or an alias collision panics here rather
// than in the middle of a command.
void Init() { (void)internal::CommandTree(); }

// The lambda refers to ctx and client by reference, which holds because DispatchWith calls it
// before returning.
Result<std::string> Dispatch(const Context& ctx, rpc::Client& client, const std::vector<std::string>& words,
                             Form form) {
  return internal::DispatchWith(
      words, [&](const Verb& v, const Args& args) { return v.Run(ctx, client, args); }, form);
}

namespace {
// The caller of a command that runs without a server: any call is a fault of the command.
class NoServer : public Caller {
 public:
  Status Call(const Context&, const std::string& method, std::optional<nlohmann::ordered_json>,
              nlohmann::ordered_json*) override {
    return Fail(Errorf("{}: this command runs without a server", method));
  }
};
}  // namespace

// An empty optional tells the caller that the command is not handled here. An alias is recognised
// too, since ResolveCommand gives the real command. Going through DispatchWith keeps help,
// argument checks and refusals the same as with a server; just the row's Run is replaced by
// ConfigLint.
std::optional<Result<std::string>> DispatchLocal(const Context& ctx, const std::vector<std::string>& words,
                                                 Form form) {
  auto resolved = ResolveCommand(words);
  if (!resolved || resolved->command != "/config lint") return std::nullopt;
  NoServer c;
  return internal::DispatchWith(
      words, [&](const Verb&, const Args& args) { return ConfigLint(ctx, c, args); }, form);
}

// Explains the deepest node the words reach and names what is left over: "session foo", where foo
// is no child, gives "unknown command: foo" and then the listing of session. No words give the
// listing of the root.
std::string HelpTextFor(const std::vector<std::string>& words, Form form) {
  auto w = withoutSlash(words);
  auto [n, used] = walk(internal::CommandTree(), w);
  std::string out;
  if (used < w.size()) out = fmt::format("unknown command: {}\n", JoinWords(w, used));
  return out + renderHelp(*n, form);
}

// True exactly when HelpTextFor would print no "unknown command" line, so a caller can tell the
// two outcomes apart without reading the text. No words count as known.
bool HelpNamesAll(const std::vector<std::string>& words) {
  auto w = withoutSlash(words);
  return walk(internal::CommandTree(), w).second == w.size();
}

std::string HelpText() { return HelpTextFor({}); }

std::string SlashHelpHead() { return HelpText() + "\n" + internal::PreparedHelpLines(); }

std::string SlashHelpLine(std::string_view left, std::string_view right) {
  // A long left part keeps two blanks before its text.
  if (left.size() > 39) return fmt::format("{}  {}\n", left, right);
  // The text starts in column 42. A left part of 39 still has two blanks before it; one of 40
  // would have a single blank, which is why the branch above takes over from there.
  return fmt::format("{:<41}{}\n", left, right);
}

std::string SlashHelpShortForms() {
  std::string out;
  for (const std::string& a : RootAliases()) {
    if (out.empty()) out = "short forms:\n";
    // An alias of several words also puts its first word at the root; no row answers to that word
    // alone, so the right side stays empty.
    const Verb* row = Lookup(a);
    out += SlashHelpLine("  /" + a, row != nullptr ? "/" + row->Command + ": " + row->Summary : "");
  }
  return out;
}

namespace {

// Every command the full-screen client takes itself.
constexpr std::pair<std::string_view, std::string_view> kLocal[] = {
    {"  /new [name] [project] [--seed <id>] [--seed-window] [initial prompt...]",
     "start a session in this one's project and attach to it"},
    {"  /rotate [name] [project] [--seed <id>] [--seed-window] [initial prompt...]",
     "the same, then end the session it leaves"},
    {"  /attach <id>", "attach this client to a session"},
    {"  /detach", "spawn a headless tool host for this session and exit"},
    {"  /retry", "re-run the last turn of a failed session"},
    {"  /messages", "load this session's transcript again"},
    {"  /tools", "this session's assembled tool set"},
    {"  /theme light|dark|auto", "the colours (auto: the terminal's, from the next start)"},
    {"  /help [verb]", "this help (expand a verb group)"},
    {"  /exit, /quit", "quit"},
    {"anything else", "send a chat message"},
};

}  // namespace

std::string SlashHelp() {
  std::string out = SlashHelpHead() + SlashHelpShortForms();
  for (const auto& [left, right] : kLocal) out += SlashHelpLine(left, right);
  out += "(ctrl+c also quits; the TUI transcript is plain text so selecting and\n";
  out += "pasting shell commands keeps their whitespace)";
  return out;
}

// word is compared with its slash, as in "/attach", which gives "/attach <id>  attach this client
// to a session". An empty string means that the client has no such command.
std::string SlashLocalHelp(std::string_view word) {
  for (const auto& [left, right] : kLocal) {
    std::string_view l = left;
    while (l.starts_with(' ')) l.remove_prefix(1);
    // Drops the row that describes plain text, which is no command.
    if (!l.starts_with('/')) continue;
    // "/exit, /quit": each spelling with what follows the last.
    const size_t args_at = l.find(' ', l.rfind(", ") == std::string_view::npos ? 0 : l.rfind(", ") + 2);
    // For "/exit, /quit" the search for a blank starts after the last comma and finds none, so
    // args is empty and names holds both spellings. Fields then leaves "/exit," with its comma,
    // which is cut below.
    const std::string_view args = args_at == std::string_view::npos ? std::string_view() : l.substr(args_at);
    const std::string_view names = l.substr(0, args_at);
    for (const auto& name : Fields(std::string(names))) {
      std::string_view n = name;
      if (n.ends_with(',')) n.remove_suffix(1);
      if (n == word) return fmt::format("{}{}  {}\n", word, args, right);
    }
  }
  return "";
}

// The last word is the prefix to complete and may be empty, which offers every visible child. The
// words before it must be exact names without a slash; they may run through an alias or a hidden
// command, though neither is offered itself.
std::vector<std::string> CompleteCommand(const std::vector<std::string>& words) {
  if (words.empty()) return {};
  const Node* n = &internal::CommandTree();
  for (size_t i = 0; i + 1 < words.size(); ++i) {
    n = childFor(*n, words[i]);
    if (n == nullptr) return {};
  }
  std::vector<std::string> out;
  for (const Node* c : visibleChildren(*n))
    if (c->name.starts_with(words.back())) out.push_back(c->name);
  return out;
}

std::vector<std::string> RootAliases() {
  std::vector<std::string> out;
  for (const auto& c : internal::CommandTree().children)
    if (c->alias) out.push_back(c->name);
  return out;
}

// An unknown word or a bare group resolves to nothing, as neither has a leaf. The arguments are
// returned unchecked, and the command is the row's own even when an alias was typed.
std::optional<Resolved> ResolveCommand(const std::vector<std::string>& words) {
  if (words.empty()) return std::nullopt;
  auto w = withoutSlash(words);
  auto [n, used] = walk(internal::CommandTree(), w);
  if (n->leaf == nullptr) return std::nullopt;
  return Resolved{"/" + n->leaf->Command, Args(w.begin() + static_cast<std::ptrdiff_t>(used), w.end())};
}

// Searches the table, not the tree, so it also finds the group rows that BuildTree leaves out. The
// path must match in full, blanks included; the pointer leads into the table.
const Verb* Lookup(std::string_view path) {
  std::string p = stripSlash(path);
  for (const auto& v : Verbs()) {
    if (v.Command == p) return &v;
    for (const auto& a : v.Aliases)
      if (a == p) return &v;
  }
  return nullptr;
}

// Accepts aliases and a leading slash, where HasCommand accepts neither.
bool KnownCommand(std::string_view word) { return childFor(internal::CommandTree(), stripSlash(word)) != nullptr; }

bool HasCommand(std::string_view word) {
  const Node* c = childFor(internal::CommandTree(), word);
  return c != nullptr && !c->alias;
}

}  // namespace kiv::verbs
