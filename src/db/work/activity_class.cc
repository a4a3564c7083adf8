/*
 * Sorts a tool call into an activity word such as "reading", "editing" or "run:git", and derives a
 * key for calls that look something up. Each entry point wraps the raw argument text in a
 * LazyArgs, and the rules pick what they need from it by tool name. Arguments that cannot be read
 * are not an error: they lead to a fallback word or to no key. The word splitter is shared by the
 * shell rules and the key normalization, so both see the same word boundaries.
 */
#include "db/work/activity_class.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "base/format.h"
#include "base/json.h"

namespace kiv::db {

namespace {

// Exact, case-sensitive match over the whole table.
template <size_t N>
bool InTable(const std::array<std::string_view, N>& table, std::string_view word) {
  return std::find(table.begin(), table.end(), word) != table.end();
}

// The call's arguments, parsed at most once and only when a rule needs them.
class LazyArgs {
 public:
  // Keeps a view, not a copy: the argument text must stay alive until the last Member or Text
  // call.
  explicit LazyArgs(std::string_view text) : text_(text) {}

  // The member of that name when the arguments are a JSON object holding it, else nullptr. Names
  // match as everywhere this system reads JSON input: without regard to ASCII case, the last of
  // several matching members winning.
  const json::Value* Member(std::string_view name) {
    if (!parsed_) {
      // Set before parsing, so text that fails to parse is not tried again. value_ then stays null
      // and each lookup gives nullptr.
      parsed_ = true;
      auto v = json::Parse(text_);
      if (v && v->is_object()) value_ = std::move(*v);
    }
    if (!value_.is_object()) return nullptr;
    auto reader = json::RecordReader::Of(value_);
    return reader ? reader->Find(name) : nullptr;
  }
  // The member as a text, or nullopt when it is missing or of another type.
  std::optional<std::string_view> Text(std::string_view name) {
    const json::Value* m = Member(name);
    if (m == nullptr || !m->is_string()) return std::nullopt;
    // The view points into the parsed value, so it must not outlive this object.
    return std::string_view(m->get_ref<const std::string&>());
  }

 private:
  std::string_view text_;
  bool parsed_ = false;
  json::Value value_;
};

// Joins with single spaces from index from on; a from at or past the end gives an empty string.
std::string JoinWords(const std::vector<std::string_view>& words, size_t from) {
  std::string out;
  for (size_t i = from; i < words.size(); ++i) {
    if (i > from) out += ' ';
    out += words[i];
  }
  return out;
}

// Accepts both shapes of "args": the list ["log", "-n", "5"] and the text "log -n 5" both give
// "log". An empty list, a blank text or another type gives nullopt.
std::optional<std::string> GitSubcommand(LazyArgs& args) {
  const json::Value* a = args.Member("args");
  if (a == nullptr) return std::nullopt;
  if (a->is_array()) {
    if (a->empty()) return std::nullopt;
    // Only a list made wholly of texts names a subcommand.
    for (const auto& e : *a) {
      if (!e.is_string()) return std::nullopt;
    }
    return a->front().get<std::string>();
  }
  if (a->is_string()) {
    auto words = effortWords(a->get_ref<const std::string&>());
    if (words.empty()) return std::nullopt;
    return std::string(words.front());
  }
  return std::nullopt;
}

std::string ShellActivity(LazyArgs& args) {
  auto cmd = args.Text("cmd");
  if (!cmd) return "other";
  auto words = effortWords(*cmd);
  if (words.empty()) return "other";
  // Only the first word decides, whatever commands follow it in the line.
  const std::string_view first = words[0];
  if (first == "git") {
    // A bare "git", or a subcommand outside the read table, falls to "run:git".
    if (words.size() > 1 && InTable(effortGitReadSubcommands, words[1])) return "reading";
    return "run:git";
  }
  // The read-word test sees the word as written: "ls;" is no read word.
  if (InTable(effortReadShellWords, first)) return "reading";
  std::string_view word = first;
  // Takes off one semicolon, so "make; ls" is named after "make" and not "make;".
  if (word.ends_with(';')) word.remove_suffix(1);
  return "run:" + std::string(word);
}

std::string ClassifyActivity(std::string_view tool, LazyArgs& args) {
  if (tool == "git") {
    // Without a readable subcommand the call counts as a run, not as reading.
    auto sub = GitSubcommand(args);
    if (sub && InTable(effortGitReadSubcommands, *sub)) return "reading";
    return "run:git";
  }
  // These tools are settled by name alone, so their arguments are not parsed for the activity.
  if (tool == "edit" || tool == "write_file") return "editing";
  if (tool == "read_file" || tool == "glob" || tool == "grep") return "reading";
  if (tool == "webfetch" || tool == "websearch") return "research";
  if (tool == "shell") return ShellActivity(args);
  if (tool.starts_with(effortMonitorPrefix) || tool == "keep_watching") return "monitoring";
  return "other";
}

std::optional<EffortResearchKey> ResearchKey(std::string_view tool, LazyArgs& args) {
  if (tool == "webfetch" || tool == "websearch") {
    const bool fetch = tool == "webfetch";
    auto text = args.Text(fetch ? "url" : "query");
    // An empty url or query gives no key, so such calls are not treated as the same lookup.
    if (!text || text->empty()) return std::nullopt;
    return EffortResearchKey{fetch ? "url" : "query", effortKeyNormalize(*text)};
  }
  if (tool == "shell") {
    auto cmd = args.Text("cmd");
    if (!cmd) return std::nullopt;
    auto words = effortWords(*cmd);
    // A lone "psql" has nothing to look up. For "psql -c  foo" the program name is dropped and the
    // key text is "-c foo", of the same "query" kind as a web search.
    if (words.size() < 2 || words[0] != "psql") return std::nullopt;
    return EffortResearchKey{"query", JoinWords(words, 1)};
  }
  return std::nullopt;
}

}  // namespace

// Splits at white space, rune by rune. For "  git  log" the first word starts at 2 and is cut at
// 5, the second starts at 7 and runs to the end. The words are views into s and must not outlive
// it; blank input gives an empty list.
std::vector<std::string_view> effortWords(std::string_view s) {
  std::vector<std::string_view> words;
  size_t start = std::string_view::npos;
  size_t i = 0;
  while (i < s.size()) {
    const DecodedRune r = DecodeRune(s.substr(i));
    // Advances by at least one byte, so a decoded width of 0 cannot stall the loop.
    const size_t width = std::max<size_t>(r.width, 1);
    if (IsSpace(r.rune)) {
      if (start != std::string_view::npos) words.push_back(s.substr(start, i - start));
      start = std::string_view::npos;
    } else if (start == std::string_view::npos) {
      start = i;
    }
    i += width;
  }
  // A word that reaches the end of the text has no space after it to close it, so it is added
  // here.
  if (start != std::string_view::npos) words.push_back(s.substr(start));
  return words;
}

std::string effortActivity(std::string_view tool, std::string_view arguments) {
  LazyArgs args(arguments);
  return ClassifyActivity(tool, args);
}

std::optional<std::string> effortGitSubcommand(std::string_view arguments) {
  LazyArgs args(arguments);
  return GitSubcommand(args);
}

std::optional<EffortResearchKey> effortResearchKey(std::string_view tool, std::string_view arguments) {
  LazyArgs args(arguments);
  return ResearchKey(tool, args);
}

// Trims the ends and makes each run of white space one space, so calls differing only in spacing
// share a key; letter case is kept.
std::string effortKeyNormalize(std::string_view s) { return JoinWords(effortWords(s), 0); }

EffortCallClass effortClassify(std::string_view tool, std::string_view arguments) {
  // Both rules share this one object, so the arguments are parsed at most once, where separate
  // calls to effortActivity and effortResearchKey could parse them twice.
  LazyArgs args(arguments);
  EffortCallClass out;
  out.activity = ClassifyActivity(tool, args);
  out.research = ResearchKey(tool, args);
  return out;
}

}  // namespace kiv::db
