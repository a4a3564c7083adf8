/*
 * Builds three reports on a session: its attributes, its tool set and its raw API log. Each takes
 * the same path: an Args function parses the words, a request function asks the server through
 * CallFor, and the answer is turned into text. formatPile and formatToolList need nothing but the
 * JSON, so they also work on an answer obtained elsewhere. On the way through the first two
 * reports a turn of 0 stands for the live state.
 */
#include "verbs/toolreports.h"

#include <map>

#include <fmt/format.h>

#include "base/format.h"
#include "db/projects/attributes.h"
#include "verbs/answers.h"
#include "verbs/prompts.h"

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

// The words of a per-session report: the id and an optional "--turn N". `verb` names the
// command in the unknown-flag refusal; `no_id` is the refusal when no id is given.
Result<std::pair<int64_t, int64_t>> sessionTurnArgs(const Args& words, std::string_view verb, std::string_view no_id) {
  // id stays unset until a word has been read as one, which tells "none given" from any number.
  // The order of the words is free: "12 --turn 3" and "--turn 3 12" both give (12, 3).
  std::optional<int64_t> id;
  int64_t turn = 0;
  const std::string usage = fmt::format("usage: {} <id> [--turn N]", verb);
  for (size_t i = 0; i < words.size(); ++i) {
    const std::string& w = words[i];
    if (w == "--turn") {
      if (i + 1 >= words.size()) return Fail(UsageError("--turn needs a turn number"));
      // Stepping i consumes the number, so the next round does not take it for a session id, and
      // the refusal below quotes that same word. 0 is refused because it already means live. A
      // repeated --turn replaces the earlier one.
      auto n = strictDecimal(words[++i]);
      if (!n || *n <= 0) {
        return Fail(UsageError(fmt::format("--turn {}: want a positive turn number", Quote(words[i]))));
      }
      turn = *n;
      continue;
    }
    // Every other word with a leading dash ends here, "--turn=3" and a negative id included: the
    // flag and its number must be two words.
    if (w.starts_with("-")) return Fail(UsageError(fmt::format("unknown flag {} ({})", Quote(w), usage)));
    // Comes before the parse, so a second word is refused as a second id whether or not it reads
    // as one.
    if (id) return Fail(UsageError(fmt::format("{}: one session id, got a second: {}", verb, Quote(w))));
    auto parsed = ParseSessionID(w);
    if (!parsed) return Fail(parsed.error());
    id = *parsed;
  }
  if (!id) return Fail(UsageError(std::string(no_id)));
  return std::make_pair(*id, turn);
}

// The request never carries a turn of 0: the live state is asked for by leaving the key out.
Json sessionTurnParams(int64_t session_id, int64_t turn) {
  Json p{{"session_id", session_id}};
  if (turn != 0) p["turn"] = turn;
  return p;
}


}  // namespace

Result<std::pair<int64_t, int64_t>> parseSessionAttributesArgs(const Args& words) {
  return sessionTurnArgs(words, "session attributes", "usage: session attributes <id> [--turn N]");
}

Result<std::pair<int64_t, int64_t>> parseToolListArgs(const Args& words) {
  // This refusal does not begin with "usage:", so DispatchWith passes it on unchanged, whereas the
  // one for session attributes would be replaced by the command's help.
  return sessionTurnArgs(words, "tool list", "a session id is required (the interactive clients inject the attached session)");
}

// The heading goes by "recorded" and the closing note by "live", two separate flags of the answer.
std::string formatPile(const Json& result) {
  std::string out = Flag(result, "recorded")
                        ? fmt::format("session {}, turn {} (recorded):\n", Num(result, "session_id"), Num(result, "turn_no"))
                        : fmt::format("session {} (live):\n", Num(result, "session_id"));
  // Groups by source, each keeping the order its names arrived in; the known sources in their
  // fixed order, any other source after them in the order it first appeared.
  std::vector<std::string> arrival;
  // A std::map iterates by key, so arrival records the order of first appearance beside it.
  std::map<std::string, std::vector<std::string>> groups;
  for (const auto& a : Items(result, "attributes")) {
    const std::string source = Str(a, "source");
    // fresh is true just when the group was created here, so a source enters arrival once, however
    // many attributes it has.
    auto [it, fresh] = groups.try_emplace(source);
    if (fresh) arrival.push_back(source);
    it->second.push_back(Str(a, "name"));
  }
  std::vector<std::string> order;
  // Known sources without attributes are passed over. With a fixed order of k1, k2, k3 and sources
  // arriving as x, k3, k1, order becomes k1, k3, x.
  for (std::string_view s : db::SourceOrder()) {
    if (groups.count(std::string(s))) order.emplace_back(s);
  }
  for (const auto& s : arrival) {
    bool known = false;
    for (std::string_view k : db::SourceOrder()) known = known || k == s;
    if (!known) order.push_back(s);
  }
  for (const auto& s : order) {
    out += fmt::format("  {}:\n", s);
    // groups[s] adds no key here, since each entry of order is already a key; the empty test below
    // therefore still speaks of the answer.
    for (const auto& name : groups[s]) out += fmt::format("    {}\n", name);
  }
  if (groups.empty()) out += "  (no attributes)\n";
  if (Flag(result, "live")) {
    out +=
        "  caller/host: turn:driven not evaluated — no turn in flight (client:attached and host:up reflect the "
        "current state)\n";
  }
  return out;
}

Result<std::string> SessionAttributes(const Context& ctx, Caller& c, int64_t session_id, int64_t turn) {
  auto v = CallFor(ctx, c, "session.attributes", sessionTurnParams(session_id, turn));
  if (!v) return Fail(v.error());
  return formatPile(*v);
}

// Here "live" chooses the heading, not "recorded" as in formatPile. The name column is 24 wide; a
// longer name pushes the rest of its line to the right.
std::string formatToolList(const Json& result) {
  std::string out =
      Flag(result, "live")
          ? fmt::format(
                "session {} tool set (live — no turn in flight; client:attached and host:up reflect the current "
                "state):\n",
                Num(result, "session_id"))
          : fmt::format("session {} tool set, turn {} (recorded):\n", Num(result, "session_id"), Num(result, "turn_no"));
  for (const auto& t : Items(result, "tools")) {
    if (Flag(t, "present")) {
      out += fmt::format("  {:<24} present\n", Str(t, "name"));
      continue;
    }
    // A reason made of blanks alone counts as none, so an absent tool is never printed with
    // nothing after the dash.
    std::string reason(TrimSpace(Str(t, "reason")));
    if (reason.empty()) reason = "no reason recorded";
    out += fmt::format("  {:<24} absent  — {}\n", Str(t, "name"), reason);
  }
  return out;
}

Result<std::string> ToolList(const Context& ctx, Caller& c, int64_t session_id, int64_t turn) {
  auto v = CallFor(ctx, c, "tool.list", sessionTurnParams(session_id, turn));
  if (!v) return Fail(v.error());
  return formatToolList(*v);
}

// Entries are printed in the order of the answer, without sorting. The size in a header line is
// the payload's length in bytes, not characters. An empty log is a normal result with its own
// sentence, not an error.
Result<std::string> RawLog(const Context& ctx, Caller& c, int64_t session_id) {
  auto v = CallFor(ctx, c, "api.log", Json{{"session_id", session_id}});
  if (!v) return Fail(v.error());
  const Json& entries = Items(*v, "entries");
  if (entries.empty()) return fmt::format("session {}: no raw API log entries", session_id);
  std::string out;
  for (const auto& e : entries) {
    const std::string payload = Str(e, "payload");
    out += fmt::format("=== {} {} ({} bytes){} ===\n{}\n", RFC3339(Num(e, "created_at"), true), Str(e, "direction"),
                       payload.size(), Flag(e, "pinned") ? " [pinned]" : "", payload);
  }
  return DropLastNewline(std::move(out));
}

Result<std::string> SessionAttributesArgs(const Context& ctx, Caller& c, const Args& args) {
  auto p = parseSessionAttributesArgs(args);
  if (!p) return Fail(p.error());
  return SessionAttributes(ctx, c, p->first, p->second);
}

Result<std::string> ToolListArgs(const Context& ctx, Caller& c, const Args& args) {
  auto p = parseToolListArgs(args);
  if (!p) return Fail(p.error());
  return ToolList(ctx, c, p->first, p->second);
}

// A missing id is refused here, an unreadable one by ParseSessionID, whose error is passed on
// unchanged.
Result<std::string> RawLogArgs(const Context& ctx, Caller& c, const Args& args) {
  if (args.empty()) return Fail(UsageError("usage: raw-log <session_id>"));
  auto id = ParseSessionID(args[0]);
  if (!id) return Fail(id.error());
  return RawLog(ctx, c, *id);
}

}  // namespace kiv::verbs
