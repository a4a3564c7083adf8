/*
 * Turns the words of the prompt commands into server requests and the answers into printable text.
 * The functions ending in Args check the word list first and then hand over to the ones that make
 * the call; a malformed line ends in a usage error before any request is sent. Fragment add and
 * set share parseFragmentArgs, which builds the request object directly from the words. Setting a
 * prompt takes its text from a file descriptor, reads it to the end and only then calls PromptSet.
 * Nothing is stored here between calls.
 */
#include "verbs/prompts.h"

#include <errno.h>
#include <unistd.h>

#include <cstring>

#include <fmt/format.h>

#include "agent/prompt_assembly.h"
#include "base/format.h"
#include "rpc/transport/protocol.h"
#include "verbs/answers.h"

namespace kiv::verbs {
namespace {

using Json = nlohmann::ordered_json;
using answers::CallFor;
using answers::DropLastNewline;
using answers::Flag;
using answers::Items;
using answers::Member;
using answers::Num;
using answers::Str;
using answers::Strs;

constexpr const char* kPromptShowUsage = "usage: prompt show [session]";
constexpr const char* kGroupUsage =
    "usage: prompt show [session] | prompt set | prompt list | prompt use | prompt fragment list|add|set|rm";
constexpr const char* kFragmentUsage = "usage: prompt fragment list|add|set|rm";
constexpr const char* kFragmentRMUsage = "usage: prompt fragment rm <name>";
constexpr const char* kFragmentAddUsage =
    "usage: prompt fragment add <name> <content> [--requires a,b] [--forbids c] [--category <cat>] [--order N] "
    "[--enabled true|false] [--disabled]";
constexpr const char* kFragmentSetUsage =
    "usage: prompt fragment set <name> [<content>] [--requires a,b] [--forbids c] [--category <cat>] [--order N] "
    "[--enabled true|false] [--disabled]";
constexpr const char* kUseUsage = "usage: prompt use <version>";

// The most the summary of one message shows of its text.
constexpr size_t kSummaryBytes = 200;

// The truth values a flag accepts.
std::optional<bool> truth(std::string_view s) {
  for (std::string_view t : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (s == t) return true;
  }
  for (std::string_view f : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (s == f) return false;
  }
  return std::nullopt;
}

// The pieces between commas, trimmed, empty ones dropped.
std::vector<std::string> names(std::string_view s) {
  std::vector<std::string> out;
  size_t start = 0;
  // The bound includes s.size() so that a trailing comma leads to one last empty piece, which is
  // dropped. When no comma is left, start becomes s.size() + 1 and the loop ends.
  while (start <= s.size()) {
    size_t comma = s.find(',', start);
    if (comma == std::string_view::npos) comma = s.size();
    std::string piece(TrimSpace(s.substr(start, comma - start)));
    if (!piece.empty()) out.push_back(std::move(piece));
    start = comma + 1;
  }
  return out;
}

// The dash keeps an empty list visible in the listing, as in "requires=-"; {"a", "b"} gives "a,b".
std::string joinedOrDash(const std::vector<std::string>& list) {
  if (list.empty()) return "-";
  std::string out;
  for (size_t i = 0; i < list.size(); ++i) out += (i ? "," : "") + list[i];
  return out;
}

// A row of the assembly report as the server sent it.
agent::PromptFragmentRow fragmentRow(const Json& j) {
  agent::PromptFragmentRow r;
  r.Name = Str(j, "name");
  r.Category = Str(j, "category");
  r.Source = Str(j, "source");
  r.Content = Str(j, "content");
  r.Requires = Strs(j, "requires");
  r.Forbids = Strs(j, "forbids");
  r.SortOrder = Num(j, "sort_order");
  r.Matched = Flag(j, "matched");
  r.Disabled = Flag(j, "disabled");
  r.SuppressedBy = Str(j, "suppressed_by");
  r.Placement = Str(j, "placement");
  return r;
}


}  // namespace

// Accepts one optional sign followed by digits alone: "+7" gives 7, while "", "-", " 7" and "7x"
// give nullopt. The callers in this file turn nullopt into their usage error.
std::optional<int64_t> strictDecimal(std::string_view s) {
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char ch : s) {
    if (ch < '0' || ch > '9') return std::nullopt;
    const uint64_t d = static_cast<uint64_t>(ch - '0');
    // Tests before multiplying, because unsigned arithmetic would wrap silently. With v =
    // 1844674407370955161 a next digit of 5 still fits and gives UINT64_MAX, while a 6 is refused.
    if (v > (UINT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  constexpr uint64_t kMax = static_cast<uint64_t>(INT64_MAX);
  if (!neg && v > kMax) return std::nullopt;
  // The negative range reaches one further than the positive: 9223372036854775808 is accepted only
  // with a minus sign.
  if (neg && v > kMax + 1) return std::nullopt;
  // Negating in unsigned arithmetic keeps INT64_MIN well defined. There v is 2^63, 0 - v is again
  // 2^63, and the cast yields INT64_MIN; negating a signed value of that size would overflow.
  return neg ? static_cast<int64_t>(0 - v) : static_cast<int64_t>(v);
}

// A message with parts shows their text run together and then the number of parts. Images add no
// text but are counted, so the text "hi" plus one image becomes "hi [2 content parts]".
std::string summarize(const llm::Message& m) {
  std::string text;
  if (!m.parts.empty()) {
    for (const auto& p : m.parts) {
      if (!p.image) text += p.text;
    }
    text = fmt::format("{} [{} content parts]", text, m.parts.size());
  } else {
    text = m.content;
  }
  // The cut is in bytes and comes before quoting, so the quotes and any escapes are added on top
  // of the limit. It also covers the parts suffix, which long text pushes out.
  if (text.size() > kSummaryBytes) text.resize(kSummaryBytes);
  return Quote(text);
}

Result<std::string> PromptShow(const Context& ctx, Caller& c, const Args& words) {
  if (words.size() > 1) return Fail(UsageError(kPromptShowUsage));
  // Zero is sent when no session is given, so "prompt show" and "prompt show 0" make the same
  // request.
  int64_t session = 0;
  if (!words.empty()) {
    auto id = strictDecimal(words[0]);
    if (!id) return Fail(UsageError(kPromptShowUsage));
    session = *id;
  }
  auto v = CallFor(ctx, c, "prompt.show", Json{{"session_id", session}});
  if (!v) return Fail(v.error());
  std::string out = fmt::format("assembled prompt:{}\n", std::string(28, '='));
  size_t pos = 0;
  for (const auto& raw : Items(*v, "messages")) {
    llm::Message m;
    // One message that cannot be decoded fails the whole command, and the error carries its
    // zero-based position, the same number the printed lines show in brackets.
    if (auto st = m.UnmarshalJSON(raw.dump()); !st) {
      return Fail(Wrap(fmt::format("prompt show: message {}", pos), st.error()));
    }
    out += fmt::format("  [{}] {}\n", pos++, summarize(m));
  }
  const Json& rows = Items(*v, "fragments");
  if (rows.empty()) out += "(no fragments)\n";
  for (const auto& row : rows) out += fmt::format("  {}\n", fragmentRow(row).String());
  return DropLastNewline(std::move(out));
}

// Flags and positional words may be mixed in any order, and a repeated flag overwrites the earlier
// value. Only keys that were given enter the object, so a set request names just the fields to
// change. min_positional must be at least 1, since the name is read from positional[0] without a
// further check; add passes 2 and set passes 1.
Result<Json> parseFragmentArgs(const std::string& usage, const Args& words, size_t min_positional) {
  Json p = Json::object();
  std::vector<std::string> positional;
  auto refuse = [&usage]() { return Fail(UsageError(usage)); };
  for (size_t i = 0; i < words.size(); ++i) {
    const std::string& w = words[i];
    if (w == "--disabled") {
      // --disabled takes no value. Without this test, "set foo --disabled true" would take "true"
      // as the second positional word and send it as the fragment's new content.
      if (i + 1 < words.size() && (words[i + 1] == "true" || words[i + 1] == "false")) return refuse();
      p["enabled"] = false;
      continue;
    }
    if (w.starts_with("--")) {
      if (i + 1 >= words.size()) return refuse();
      // The next word is taken as the value whatever it looks like, even if it starts with "--".
      // Advancing i here keeps it from being read again as a flag or a positional word.
      const std::string& value = words[++i];
      if (w == "--order") {
        auto n = strictDecimal(value);
        if (!n) return refuse();
        p["sort_order"] = *n;
      } else if (w == "--enabled") {
        auto b = truth(value);
        if (!b) return refuse();
        p["enabled"] = *b;
      } else if (w == "--category") {
        p["category"] = value;
      } else if (w == "--requires") {
        // An empty value still sets the key, to an empty array, which differs from leaving the
        // flag out.
        p["requires"] = names(value);
      } else if (w == "--forbids") {
        p["forbids"] = names(value);
      } else {
        return refuse();
      }
      continue;
    }
    positional.push_back(w);
  }
  // More than two positional words usually means content that was not quoted, so the line is
  // refused and no word is dropped.
  if (positional.size() < min_positional || positional.size() > 2) return refuse();
  // The name and content lead the object, as a reader expects them.
  Json out = Json::object();
  out["name"] = positional[0];
  if (positional.size() > 1) out["content"] = positional[1];
  // The ordered JSON type keeps insertion order, so the flag keys follow name and content.
  for (auto& [k, v] : p.items()) out[k] = v;
  return out;
}

Result<std::string> PromptFragmentList(const Context& ctx, Caller& c) {
  auto v = CallFor(ctx, c, "prompt.fragment.list", std::nullopt);
  if (!v) return Fail(v.error());
  const Json& rows = Items(*v, "fragments");
  if (rows.empty()) return std::string("no prompt fragments");
  std::string out;
  for (const auto& f : rows) {
    // The widths pad but do not cut: a name longer than 24 characters is printed whole and shifts
    // the rest of its line.
    out += fmt::format("{:<24} {:<10} order={:<3} {:<4} requires={} forbids={}\n", Str(f, "name"),
                       Str(f, "category"), Num(f, "sort_order"), Flag(f, "enabled") ? "on" : "off",
                       joinedOrDash(Strs(f, "requires")), joinedOrDash(Strs(f, "forbids")));
  }
  return DropLastNewline(std::move(out));
}

Result<std::string> PromptFragmentAdd(const Context& ctx, Caller& c, const Args& words) {
  auto p = parseFragmentArgs(kFragmentAddUsage, words, 2);
  if (!p) return Fail(p.error());
  auto v = CallFor(ctx, c, "prompt.fragment.add", *p);
  if (!v) return Fail(v.error());
  return fmt::format("prompt fragment {} added (id {})", Quote(Str(*v, "name")), Num(*v, "id"));
}

Result<std::string> PromptFragmentSet(const Context& ctx, Caller& c, const Args& words) {
  auto p = parseFragmentArgs(kFragmentSetUsage, words, 1);
  if (!p) return Fail(p.error());
  auto v = CallFor(ctx, c, "prompt.fragment.set", *p);
  if (!v) return Fail(v.error());
  // The name comes from the request, where parseFragmentArgs has always put it, whereas add prints
  // the name and id from the server's answer.
  return fmt::format("prompt fragment {} updated", Quote((*p)["name"].get<std::string>()));
}

Result<std::string> PromptFragmentRM(const Context& ctx, Caller& c, const std::string& name) {
  if (name.empty()) return Fail(UsageError(kFragmentRMUsage));
  auto v = CallFor(ctx, c, "prompt.fragment.delete", Json{{"name", name}});
  if (!v) return Fail(v.error());
  return fmt::format("prompt fragment {} deleted", Quote(name));
}

// Reads until end of input, so on a terminal it waits until the user closes the input. The
// descriptor is left open for the caller.
Result<std::string> PromptSetFromFD(const Context& ctx, Caller& c, int fd) {
  std::string text;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    // A signal can interrupt read before any data arrives; that is no failure, so the read is
    // tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(Errorf("read prompt from stdin: {}", std::strerror(errno)));
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
    // One request carries at most this much; reading on would only fill memory.
    if (text.size() > rpc::kMaxMessageBytes / 2) {
      return Fail(Errorf("read prompt from stdin: the prompt is larger than {} bytes", rpc::kMaxMessageBytes / 2));
    }
  }
  // Trimming serves only this test for blank input; the text is sent exactly as read, with its
  // leading and trailing whitespace.
  if (TrimSpace(text).empty()) return Fail(UsageError("usage: prompt set — pipe the prompt via stdin: prompt set < prompt.txt"));
  return PromptSet(ctx, c, text);
}

Result<std::string> PromptSetStdin(const Context& ctx, Caller& c) { return PromptSetFromFD(ctx, c, STDIN_FILENO); }

Result<std::string> PromptSet(const Context& ctx, Caller& c, const std::string& text) {
  if (text.empty()) return Fail(UsageError("usage: prompt set <text...>"));
  auto v = CallFor(ctx, c, "prompt.set", Json{{"content", text}});
  if (!v) return Fail(v.error());
  return fmt::format("system prompt v{} is now active", Num(*v, "version"));
}

Result<std::string> PromptList(const Context& ctx, Caller& c) {
  auto v = CallFor(ctx, c, "prompt.list", std::nullopt);
  if (!v) return Fail(v.error());
  const Json& rows = Items(*v, "versions");
  if (rows.empty()) return std::string("no system prompt versions");
  std::string out;
  for (const auto& r : rows) {
    const std::string content = Str(r, "content");
    // Shows the first line of each version. Without a newline, find returns npos and substr takes
    // the whole text.
    out += fmt::format("{} v{}  {}\n", Flag(r, "active") ? "*" : " ", Num(r, "version"),
                       content.substr(0, content.find('\n')));
  }
  return DropLastNewline(std::move(out));
}

Result<std::string> PromptUse(const Context& ctx, Caller& c, int64_t version) {
  auto v = CallFor(ctx, c, "prompt.use", Json{{"version", version}});
  if (!v) return Fail(v.error());
  // Prints the version that was asked for, while PromptSet has to take the number from the answer,
  // since it sends only the content.
  return fmt::format("system prompt v{} is now active", version);
}

Result<std::string> PromptShowArgs(const Context& ctx, Caller& c, const Args& args) { return PromptShow(ctx, c, args); }

// The bare group word acts as "prompt show" without a session; any word that arrives here is
// answered with the group's usage.
Result<std::string> PromptGroupArgs(const Context& ctx, Caller& c, const Args& args) {
  if (!args.empty()) return Fail(UsageError(kGroupUsage));
  return PromptShow(ctx, c, {});
}

Result<std::string> PromptFragmentArgs(const Context& ctx, Caller& c, const Args& args) {
  if (args.empty()) return Fail(UsageError(kFragmentUsage));
  const std::string& op = args[0];
  if (op == "list") return PromptFragmentList(ctx, c);
  if (op == "rm" || op == "delete") {
    if (args.size() < 2) return Fail(UsageError(kFragmentRMUsage));
    return PromptFragmentRM(ctx, c, args[1]);
  }
  // args is known to be non-empty here, so begin() + 1 is valid; with the operation alone, rest is
  // empty and the parser refuses it for having no name.
  const Args rest(args.begin() + 1, args.end());
  if (op == "add") return PromptFragmentAdd(ctx, c, rest);
  if (op == "set") return PromptFragmentSet(ctx, c, rest);
  return Fail(UsageError(kFragmentUsage));
}

Result<std::string> PromptSetArgs(const Context& ctx, Caller& c, const Args& args) {
  // Words on the line are refused before stdin is touched, so "prompt set some text" fails at once
  // and does not wait for input.
  if (!args.empty()) {
    return Fail(
        UsageError("usage: prompt set — the prompt is read from stdin, not the argument line (prompt set < prompt.txt)"));
  }
  return PromptSetStdin(ctx, c);
}

Result<std::string> PromptUseArgs(const Context& ctx, Caller& c, const Args& args) {
  if (args.empty()) return Fail(UsageError(kUseUsage));
  auto version = strictDecimal(args[0]);
  if (!version) return Fail(UsageError(kUseUsage));
  return PromptUse(ctx, c, *version);
}

}  // namespace kiv::verbs
