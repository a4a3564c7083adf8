// The tool_output tool: the model reads back a logged call's full output and arguments, which the
// transcript keeps only as digests, headers or markers, in windows bounded by the room its
// context has left.
#include <fmt/format.h>

#include "agent/service.h"
#include "agent/subagents.h"
#include "agent/tool_pipeline.h"
#include "base/format.h"
#include "db/core/db.h"
#include "db/transcript/digests.h"
#include "db/transcript/seed.h"

namespace kiv::agent {
namespace {

// Used when a call leaves max out or passes zero or less; kMaxFetch caps a larger request before
// the session's own bound is worked out.
constexpr int64_t kDefaultFetch = 65536;
constexpr int64_t kMaxFetch = 1048576;

// One value's window and where it sits in the whole value.
struct valueWindow {
  std::string text;
  int64_t start = 0;
  int64_t end = 0;
  int64_t next = 0;  // 0 when the window reaches the end
};

// Start and end come from the page, not from the offset asked for, so the receipt describes the
// bytes served. For a value of 100 bytes, a page starting at 40 with 30 bytes gives end 70 and
// next 70, while a page that ends at 100 gives next 0.
valueWindow windowOf(std::string_view value, int64_t offset, int64_t budget) {
  db::OutputPage page = db::OutputWindow(value, offset, budget);
  valueWindow w;
  w.start = page.Start;
  w.end = page.Start + static_cast<int64_t>(page.Window.size());
  w.next = w.end < static_cast<int64_t>(value.size()) ? w.end : 0;
  w.text = std::move(page.Window);
  return w;
}

// The range part of a receipt, when the window does not simply hold the whole value.
std::string rangeOf(const valueWindow& w, int64_t offset) {
  // An offset above zero gets a range even when the window reaches the end, because the bytes
  // before it are missing from the answer.
  if (w.next == 0 && offset <= 0) return "";
  std::string out = fmt::format(", bytes {}-{}", w.start, w.end);
  if (w.next != 0) out += fmt::format(", next offset {}", w.next);
  return out;
}

// The output is cut first and the arguments get what is left: with a budget of 1000 and an output
// window of 700 bytes, 300 remain for the arguments. One offset applies to both values, so paging
// through just one of them takes `only`. An empty `only` asks for both.
std::string compose(const db::ToolCall& row, const std::string& only, int64_t offset, int64_t budget) {
  const bool want_output = only != "arguments";
  const bool want_args = only != "output";
  valueWindow out;
  if (want_output) {
    out = windowOf(row.Output, offset, budget);
    budget -= static_cast<int64_t>(out.text.size());
  }
  std::string text = fmt::format("tool_output {}: tool {}, status {}", row.ID, row.Tool, row.Status);
  if (row.ExitCode) text += fmt::format(", exit {}", *row.ExitCode);
  text += fmt::format(", {} bytes output", row.Output.size());
  if (want_output) text += rangeOf(out, offset);
  text += "\n";
  text += out.text;
  const std::string& args = row.Arguments;
  if (want_args && !args.empty() && args != "null" && args != "{}") {
    valueWindow aw = windowOf(args, offset, budget);
    if (!aw.text.empty()) {
      text += fmt::format("\narguments ({} bytes){}:\n", args.size(), rangeOf(aw, offset));
      text += aw.text;
    }
  }
  return text;
}

}  // namespace

// A session's own call is settled without a database read. A failed ancestor lookup is returned as
// an error and so denies access as well.
Status canReadToolOutput(Service& s, const Context& ctx, int64_t session_id, int64_t owner) {
  if (owner == session_id) return Ok();
  auto ok = db::SeedChainIncludes(s.DB, ctx, session_id, owner);
  if (!ok) return Fail(ok.error());
  if (!*ok) {
    return Fail(Errorf("tool_output: the call belongs to session {}, which is not this session or a seed ancestor",
                       owner));
  }
  return Ok();
}

Result<std::string> toolOutput(Service& s, const Context& ctx, int64_t session_id, const std::string& args) {
  int64_t id = 0, offset = 0, max = 0;
  std::string only;
  if (auto st = decodeToolArgs("tool_output", args, {{"id", &id}, {"offset", &offset}, {"max", &max}, {"only", &only}});
      !st) {
    return Fail(st.error());
  }
  if (!only.empty() && only != "output" && only != "arguments") {
    return Fail(Errorf("tool_output: only is {}, {} or omitted, not {}", Quote("output"), Quote("arguments"),
                       Quote(only)));
  }
  if (id == 0) {
    return Fail(Error(
        "tool_output: id is required (the tool_calls row id named in the digest, elided header or argument marker)"));
  }
  if (offset < 0) return Fail(Error("tool_output: offset must not be negative"));
  // After these two lines max lies between 1 and 1048576, the range boundRead is given.
  if (max <= 0) max = kDefaultFetch;
  if (max > kMaxFetch) max = kMaxFetch;

  auto bound = boundRead(s, ctx, session_id, max);
  if (!bound) return Fail(bound.error());
  if (bound->refuse) {
    // With room left a smaller max can succeed, so the refusal names the largest to ask for;
    // without room no size would do, and the advice is to wait for a smaller prompt.
    if (bound->room > 0) {
      return Fail(Errorf(
          "tool_output: max {} is more than twice this fetch's bound ({} bytes — the headroom this session has left, "
          "capped at a quarter of its usable window). A fetch that large would be re-sent on every request for the "
          "rest of the session, so ask for at most {} and page with `offset` (the receipt names the next offset to "
          "pass)",
          max, bound->room, bound->room));
    }
    return Fail(Errorf(
        "tool_output: this session has no room for a fetch — its model's usable context is {} tokens and the prompt "
        "the provider last counted was {}, which leaves none of the fetch's bound. Nothing is served until the "
        "prompt is smaller: the elision pass rewrites the transcript on the next request, which is what frees the "
        "window",
        bound->usable, bound->tokensIn));
  }
  const int64_t budget = bound->limit;

  auto row = db::ToolCallByID(s.DB, ctx, id);
  if (!row) {
    if (Is(row.error(), db::ErrNotFound)) return Fail(Errorf("tool_output: no tool call {}", id));
    return Fail(row.error());
  }
  // The owner is known only once the row is loaded, so this check sits between the read and the
  // first use of the row's text.
  if (auto st = canReadToolOutput(s, ctx, session_id, row->SessionID); !st) return Fail(st.error());

  std::string text = compose(*row, only, offset, budget);
  const int64_t room = bound->room;
  // The excess over the room comes off the budget: with budget and room both 1000 and a first text
  // of 1080 bytes, the second pass gets 1000 - 1080 + 1000 = 920.
  if (room > 0 && static_cast<int64_t>(text.size()) > room) {
    // The receipt lines count against the room too.
    text = compose(*row, only, offset, budget - static_cast<int64_t>(text.size()) + room);
  }
  return text;
}

}  // namespace kiv::agent
