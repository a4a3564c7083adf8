// The session verbs that create, list, stop, end, delete, arm and print sessions.
#include "verbs/sessions.h"

#include <algorithm>
#include <charconv>
#include <ctime>
#include <filesystem>
#include <functional>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "base/format.h"
#include "rpc/transport/client.h"
#include "rpc/admin/dispatch_session.h"
#include "rpc/turns/turn_stop.h"
#include "verbs/chat.h"
#include "verbs/project_context.h"
#include "verbs/report.h"

namespace kiv::verbs {

using Json = nlohmann::ordered_json;

namespace {

// A missing key, or a value that is no number, reads as 0, so the printers below need no checks of
// their own. Callers therefore cannot tell an absent figure from a real 0.
int64_t IntOf(const Json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_number()) return 0;
  return it->is_number_integer() ? it->get<int64_t>() : static_cast<int64_t>(it->get<double>());
}
double NumOf(const Json& obj, const char* key) {
  auto it = obj.find(key);
  return it != obj.end() && it->is_number() ? it->get<double>() : 0;
}
// Absent, of another type and empty all come back as the empty string; callers test empty() for
// all three.
std::string StrOf(const Json& obj, const char* key) {
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}
bool BoolOf(const Json& obj, const char* key) {
  auto it = obj.find(key);
  return it != obj.end() && it->is_boolean() && it->get<bool>();
}

// Accepted and refused ids of one bulk operation, in the order they were sent.
struct BulkSessions {
  // The word that completes "session N ...", such as "deleted" or "ended".
  std::string outcome;
  std::vector<int64_t> done;
  // The whole error is kept, not just its text, because report() looks for the server's own error
  // inside it.
  std::vector<std::pair<int64_t, Error>> refused;
  std::vector<std::string> notes;  // "session N: " and what the server says stayed behind

  // Three outcomes. With nothing refused the result is plain text. A single id that was refused
  // gives just its own error. Otherwise the call fails with a summary that also says what did
  // succeed: deleting 1, 2 and 3 with 2 refused reads "2 of 3 sessions deleted; 1 refused:"
  // followed by the reason for session 2.
  Result<std::string> report() const {
    if (refused.empty()) {
      std::string text = done.size() == 1 ? fmt::format("session {} {}", done[0], outcome)
                                          : fmt::format("{} sessions {}", done.size(), outcome);
      for (const auto& n : notes) text += "\n  " + n;
      return text;
    }
    auto one = [](int64_t id, const Error& err) {
      // The server's refusal often names the session already ("session 5: not found").
      const std::string name = fmt::format("session {}", id);
      // If adding the prefix leaves the message unchanged, it already begins with the session's
      // name. The error is then returned as it is, which avoids "session 5: session 5: not found".
      if (const auto* remote = As<rpc::RPCError>(err); remote && PrefixOnce(name, remote->message) == remote->message) {
        return err;
      }
      return WrapText(fmt::format("{}: {}", name, err.message()), err);
    };
    if (refused.size() == 1 && done.empty()) return Fail(one(refused[0].first, refused[0].second));
    std::string text = fmt::format("{} of {} sessions {}", done.size(), done.size() + refused.size(), outcome);
    for (const auto& n : notes) text += "\n  " + n;
    // Notes sit on lines of their own, so after them the refusals start a new line; without notes
    // they continue the sentence.
    text += fmt::format("{}{} refused:", notes.empty() ? "; " : "\n", refused.size());
    std::vector<Error> errs;
    for (const auto& [id, err] : refused) {
      errs.push_back(one(id, err));
      text += "\n  " + errs.back().message();
    }
    // The individual refusals go into the error beside the text, so they remain available as
    // errors and not just as words.
    return Fail(Error(std::move(text), nullptr, {}, std::move(errs)));
  }
};

// Sends one request per id, in the given order, and goes on after a refusal. The operation is not
// atomic: sessions handled before a refusal stay handled, which is why the report names both
// groups. An id given twice is sent twice.
Result<std::string> Bulk(const Context& ctx, Caller& c, const std::vector<int64_t>& ids, const std::string& method,
                         std::string outcome, const std::function<Json(int64_t)>& params) {
  BulkSessions b{std::move(outcome), {}, {}, {}};
  for (int64_t id : ids) {
    Json out;
    if (auto st = c.Call(ctx, method, params(id), &out); !st) {
      b.refused.emplace_back(id, st.error());
    } else {
      b.done.push_back(id);
      // An accepted request may still report something left behind; that becomes a note and does
      // not count as a refusal.
      if (const std::string left = StrOf(out, "left"); !left.empty()) {
        b.notes.push_back(fmt::format("session {}: {}", id, left));
      }
    }
  }
  return b.report();
}

}  // namespace

// 999 stays "999", 2000 gives "2k" and 1234 gives "1.2k". Rounding can reach the next step: 1999
// prints as "2.0k", and the exact thousand alone goes without a decimal.
std::string formatCtx(int64_t n) {
  if (n < 1000) return std::to_string(n);
  if (n % 1000 == 0) return fmt::format("{}k", n / 1000);
  return fmt::format("{:.1f}k", static_cast<double>(n) / 1000);
}

std::string formatAmount(double v) {
  if (v >= 1) return fmt::format("{:.2f}", v);
  std::string s = fmt::format("{:.4f}", v);
  while (!s.empty() && s.back() == '0') s.pop_back();
  if (!s.empty() && s.back() == '.') s.pop_back();
  return s;
}

// Amounts in different currencies cannot be added, so they are listed side by side. Sorting makes
// the text independent of the order of the keys in the answer.
std::string mixedCurrencies(const Json& by_currency) {
  std::vector<std::string> parts;
  if (by_currency.is_object()) {
    for (const auto& [cur, amt] : by_currency.items()) {
      parts.push_back(cur + formatAmount(amt.is_number() ? amt.get<double>() : 0.0));
    }
  }
  std::sort(parts.begin(), parts.end());
  return fmt::format("mixed currencies ({}) — not summed", fmt::join(parts, ", "));
}

// Works in two stages with different failures. If the session cannot be created, the call fails.
// If it was created but its first prompt fails, the call still succeeds and the cause is put in
// prompt_error, because the session exists and the caller needs its id. SessionNew and
// SessionNewArgs each decide how to present that case.
Result<SessionNewReport> SessionNewWithOutcome(const Context& ctx, rpc::Client& client, const std::string& name,
                                               const std::string& project, const std::string& prompt,
                                               std::optional<int64_t> seed, bool seed_window) {
  ClientCaller c(client);
  rpc::SessionCreateParams params;
  params.title = name;
  params.project = project;
  std::error_code ec;
  // An unreadable working directory is sent as none; the server then binds without it.
  if (auto cwd = std::filesystem::current_path(ec); !ec) params.cwd = cwd.string();
  params.seed_from = seed;
  params.seed_window = seed_window;
  Json created;
  if (auto st = c.Call(ctx, "session.create", params.ToJSON(), &created); !st) return Fail(st.error());
  SessionNewReport out;
  out.id = IntOf(created, "id");
  const std::string title = StrOf(created, "title");
  out.text = title.empty() ? fmt::format("session {} created", out.id)
                           : fmt::format("session {} created ({})", out.id, title);
  if (!project.empty()) out.text += "; bound to " + project;
  // Goes by the project the server reports, not by the project word, so the note can also appear
  // when no project was named and the answer still carries one.
  if (const std::string bound = StrOf(created, "project_name"); !bound.empty()) {
    out.text += sessionContextSyncNote(ctx, c, bound);
  }
  if (!prompt.empty()) {
    auto reply = Chat(ctx, client, out.id, prompt);
    if (!reply) {
      out.prompt_error = reply.error();
    } else if (!reply->empty()) {
      out.text += "\nassistant: " + *reply;
    }
  }
  return out;
}

// Reports a failed first prompt as a line of the text and still returns success; SessionNewArgs
// turns the same case into an error.
Result<std::string> SessionNew(const Context& ctx, rpc::Client& client, const std::string& name,
                               const std::string& project, const std::string& prompt, std::optional<int64_t> seed,
                               bool seed_window) {
  auto r = SessionNewWithOutcome(ctx, client, name, project, prompt, seed, seed_window);
  if (!r) return Fail(r.error());
  if (r->prompt_error) r->text += "\ninitial prompt failed: " + r->prompt_error->message();
  return std::move(r->text);
}

Result<std::string> SessionNewArgs(const Context& ctx, rpc::Client& client, const Args& args) {
  auto a = ParseNewArgs(args);
  if (!a) return Fail(a.error());
  auto r = SessionNewWithOutcome(ctx, client, a->Name, a->Project, a->Prompt, a->Seed, a->SeedWindow);
  if (!r) return Fail(r.error());
  if (r->prompt_error) {
    const Error& cause = *r->prompt_error;
    // The session exists although the verb fails, so the creation text travels on the error as its
    // report. Moving the text out leaves prompt_error alone, so the cause stays valid.
    return Fail(WithReport(
        WrapText(fmt::format("session {}: initial prompt failed: {}", r->id, cause.message()), cause),
        std::move(r->text)));
  }
  return std::move(r->text);
}

// A parent of 0 or less means no parent filter. A missing or empty list gives "no sessions".
Result<std::string> SessionList(const Context& ctx, Caller& c, bool live_only, int64_t parent) {
  Json filter = Json::object();
  if (live_only) filter["live"] = true;
  if (parent > 0) {
    // The parent itself is listed with its direct children.
    filter["parent"] = parent;
    filter["ids"] = Json::array({parent});
  }
  Json out;
  if (auto st = c.Call(ctx, "session.list", filter, &out); !st) return Fail(st.error());
  const Json* rows = out.is_object() && out.contains("sessions") ? &out["sessions"] : nullptr;
  if (rows == nullptr || !rows->is_array() || rows->empty()) return std::string("no sessions");
  std::string text;
  for (const Json& r : *rows) {
    if (!r.is_object()) continue;
    std::string usage;
    // Context size and cost are shown together: a session without input tokens prints neither.
    // Mixed currencies are tested first, and a single amount is printed only if it is above 0 and
    // has a currency.
    if (int64_t in = IntOf(r, "tokens_in"); in > 0) {
      usage = "  ctx: " + formatCtx(in);
      const std::string cur = StrOf(r, "cost_currency");
      if (BoolOf(r, "cost_mixed")) {
        usage += "  cost: " + mixedCurrencies(r.contains("cost_by_currency") ? r["cost_by_currency"] : Json());
      } else if (const double amt = NumOf(r, "cost_amount"); !cur.empty() && amt > 0) {
        usage += "  cost: " + cur + formatAmount(amt);
      }
    }
    std::string extra;
    // An id of 0, which is also what a missing key gives, means the session has no parent.
    if (int64_t pid = IntOf(r, "parent_id"); pid != 0) {
      extra = fmt::format("  (subagent of {}, alias {})", pid, StrOf(r, "alias"));
    }
    if (BoolOf(r, "ended")) extra += "  [ended]";
    std::string title = StrOf(r, "title");
    if (title.empty()) title = "(untitled)";
    std::string project = StrOf(r, "project");
    if (project.empty()) project = "-";
    // The title is padded to 24 columns but not cut, so a longer one pushes the rest of its line
    // to the right.
    text += fmt::format("{}  {:<24}  {}{}{}\n", IntOf(r, "id"), title, project, usage, extra);
  }
  if (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

Result<std::string> SessionListArgs(const Context& ctx, Caller& c, const Args& args) {
  bool live = false;
  int64_t parent = 0;
  for (const auto& w : args) {
    if (w == "--live") {
      live = true;
    } else if (w.size() >= 9 && w.starts_with("--parent=")) {
      // The prefix is 9 characters long. The remainder must be a number above 0 to its last
      // character: 0 is refused here because SessionList would take it as "no filter". If the flag
      // is repeated, the last one counts.
      const std::string_view rest = std::string_view(w).substr(9);
      int64_t id = 0;
      auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), id);
      if (ec != std::errc() || end != rest.data() + rest.size() || rest.empty() || id <= 0) {
        return Fail(UsageError("usage: session list [--live] [--parent=<id>] (--parent takes a session number)"));
      }
      parent = id;
    } else {
      return Fail(UsageError("usage: session list [--live] [--parent=<id>]"));
    }
  }
  return SessionList(ctx, c, live, parent);
}

Result<std::string> SessionDeleteForce(const Context& ctx, Caller& c, const std::vector<int64_t>& ids, bool force) {
  // Here "force" is part of the request even when false, while SessionEndForce leaves the key out
  // unless it is set.
  return Bulk(ctx, c, ids, "session.delete", "deleted",
              [force](int64_t id) { return Json{{"session_id", id}, {"force", force}}; });
}

Result<std::string> SessionEndForce(const Context& ctx, Caller& c, const std::vector<int64_t>& ids, bool force) {
  return Bulk(ctx, c, ids, "session.end", "ended", [force](int64_t id) {
    Json p{{"session_id", id}};
    if (force) p["force"] = true;
    return p;
  });
}

Result<std::string> SessionEnd(const Context& ctx, Caller& c, const std::vector<int64_t>& ids) {
  return SessionEndForce(ctx, c, ids, false);
}

Result<std::string> SessionCancel(const Context& ctx, Caller& c, const std::vector<int64_t>& ids) {
  return Bulk(ctx, c, ids, "session.cancel", "canceled", [](int64_t id) { return Json{{"session_id", id}}; });
}

Result<std::string> SessionRestartable(const Context& ctx, Caller& c, int64_t session_id, const std::string& prompt,
                                       bool clear) {
  // Clearing has no flag of its own in the request; it is sent as an empty prompt.
  // SessionRestartableArgs must therefore fill in a default when the user gave no text and did not
  // ask to clear.
  Json params{{"session_id", session_id}, {"prompt", clear ? std::string() : prompt}};
  Json out;
  if (auto st = c.Call(ctx, "session.restartable", params, &out); !st) return Fail(st.error());
  if (!out.is_object()) out = Json::object();
  const int64_t id = IntOf(out, "session_id");
  const std::string stored = StrOf(out, "prompt");
  // Judged by what the server says it stored, not by what was sent.
  if (clear || stored.empty()) return fmt::format("session {}: no restart wake pending", id);
  return fmt::format("session {}: will be woken at the next server start: {}", id, Quote(stored));
}

Result<std::string> SessionRestartableArgs(const Context& ctx, Caller& c, const Args& args) {
  bool clear = false;
  std::vector<std::string> kept;
  bool text = false;
  for (const auto& w : args) {
    // "--" ends the flags, so a prompt can contain them: "5 -- --clear the cache" keeps the id 5
    // and the prompt "--clear the cache".
    if (!text && w == "--") {
      text = true;
    } else if (!text && w == "--clear") {
      clear = true;
    } else {
      kept.push_back(w);
    }
  }
  if (kept.empty()) return Fail(UsageError("usage: session restartable [--clear] <id> [prompt ...]"));
  auto id = ParseSessionID(kept[0]);
  if (!id) return Fail(id.error());
  std::string prompt = JoinWords(kept, 1);
  // Without this an id alone would send an empty prompt, which is the request for clearing.
  if (!clear && prompt.empty()) prompt = std::string(kDefaultRestartWake);
  return SessionRestartable(ctx, c, *id, prompt, clear);
}

Result<std::string> SessionMessages(const Context& ctx, Caller& c, int64_t session_id) {
  Json out;
  if (auto st = c.Call(ctx, "session.messages", Json{{"session_id", session_id}}, &out); !st) return Fail(st.error());
  std::string text;
  if (out.is_object() && out.contains("messages") && out["messages"].is_array()) {
    for (const Json& m : out["messages"]) {
      if (!m.is_object()) continue;
      const std::string role = StrOf(m, "role");
      const std::string content = StrOf(m, "content");
      // The order of the branches matters: a stopped turn is stored under the role "error" too, so
      // it has to be recognized before the general error case. Rows with the role "system" are
      // printed as errors, and a role not listed here is left out of the output.
      if (role == "user" || role == "assistant") {
        text += "[" + role + "] " + content + "\n";
      } else if (role == "tool") {
        text += "[tool] " + content + "\n";
      } else if (role == "error" && rpc::IsTurnStop(content)) {
        // A turn stopped on request or by a shutdown did not fail.
        text += "[stopped] " + content.substr(std::string_view("stopped: ").size()) + "\n";
      } else if (role == "error" || role == "system") {
        text += "[error] " + content + "\n";
      } else if (role == "standing") {
        text += "[standing] " + content + "\n";
      }
    }
  }
  if (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

// Powers of 1024, named as such.
std::string humanBytes(int64_t n) {
  // The limits are compared as integers and the division is done in floating point: 1023 gives
  // "1023B" and 1536 gives "1.5KiB". One byte below a limit rounds up within its own unit, so
  // 1048575 prints as "1024.0KiB".
  constexpr double kGiB = 1 << 30, kMiB = 1 << 20;
  if (n >= (int64_t{1} << 30)) return fmt::format("{:.1f}GiB", static_cast<double>(n) / kGiB);
  if (n >= (int64_t{1} << 20)) return fmt::format("{:.1f}MiB", static_cast<double>(n) / kMiB);
  if (n < 1024) return fmt::format("{}B", n);
  return fmt::format("{:.1f}KiB", static_cast<double>(n) / 1024);
}

namespace {

// Unix ms as a local RFC 3339 time to the second.
std::string LocalRFC3339(int64_t ms) {
  const std::time_t t = static_cast<std::time_t>(ms / 1000);
  std::tm tm{};
  // If the time cannot be converted or formatted, the raw milliseconds are printed, so the report
  // still carries the value.
  if (localtime_r(&t, &tm) == nullptr) return std::to_string(ms);
  char buf[64];
  if (std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S%z", &tm) == 0) return std::to_string(ms);
  std::string s(buf);
  // %z gives +0100; the offset is written +01:00, and a zero offset as Z.
  if (s.size() >= 5) {
    // Cuts off the five characters of the offset and puts them back with a colon: "+0530" becomes
    // "+05:30".
    std::string off = s.substr(s.size() - 5);
    s.resize(s.size() - 5);
    s += off == "+0000" ? std::string("Z") : off.substr(0, 3) + ":" + off.substr(3);
  }
  return s;
}

}  // namespace

// Prints what the server removed, or with --dry-run what it would remove. The text is built from
// the answer alone, and missing figures read as 0.
Result<std::string> SessionGC(const Context& ctx, Caller& c, const Args& args) {
  bool dry = false;
  for (const auto& w : args) {
    if (w != "--dry-run") return Fail(UsageError("usage: session gc [--dry-run]"));
    dry = true;
  }
  Json params = Json::object();
  if (dry) params["dry_run"] = true;
  Json out;
  if (auto st = c.Call(ctx, "session.gc", params, &out); !st) return Fail(st.error());
  if (!out.is_object()) out = Json::object();
  const int64_t rows = IntOf(out, "raw_log_rows");
  const int64_t ended = IntOf(out, "ended_sessions");
  std::string text = fmt::format("{} {} raw-log row(s) ({})\n", dry ? "would delete" : "deleted", rows,
                                 humanBytes(IntOf(out, "raw_log_bytes")));
  if (dry && ended > 0) {
    // The count of ended sessions appears in a dry run; after a real run the sessions are listed
    // by id below.
    text += fmt::format("{} ended session(s) past the window; oldest ended {}\n", ended,
                        LocalRFC3339(IntOf(out, "oldest_ended")));
  }
  // Counted while printing, so the numbers cover the lines shown and entries of an unexpected type
  // are passed over.
  size_t deleted = 0, deferred = 0;
  if (auto it = out.find("deleted"); it != out.end() && it->is_array()) {
    for (const Json& id : *it) {
      if (!id.is_number_integer()) continue;
      text += fmt::format("  session {} deleted\n", id.get<int64_t>());
      ++deleted;
    }
  }
  if (auto it = out.find("deferred"); it != out.end() && it->is_array()) {
    for (const Json& d : *it) {
      if (!d.is_object()) continue;
      text += fmt::format("  session {} deferred: {}\n", IntOf(d, "session_id"), StrOf(d, "reason"));
      ++deferred;
    }
  }
  // Ended sessions are part of the test, so a dry run that has just announced some does not go on
  // to say there is nothing to do.
  if (rows == 0 && ended == 0 && deleted == 0 && deferred == 0) text += "nothing past the retention bounds\n";
  // SQLite keeps the pages it freed in the file, for its own later writes.
  if (!dry && (rows > 0 || deleted > 0)) {
    text += "the freed space stays in the store file for its next writes; to give it back to the disk, stop the "
            "server and run `sqlite3 <store file> VACUUM`\n";
  }
  // The closing newline stays on this text, whereas SessionList and SessionMessages remove theirs.
  return text;
}

Result<std::string> SessionRmArgs(const Context& ctx, Caller& c, const Args& args) {
  auto a = ParseSessionArgs(args);
  if (!a) return Fail(a.error());
  return SessionDeleteForce(ctx, c, a->ids, a->force);
}

Result<std::string> SessionEndArgs(const Context& ctx, Caller& c, const Args& args) {
  auto a = ParseSessionArgs(args);
  if (!a) return Fail(a.error());
  return SessionEndForce(ctx, c, a->ids, a->force);
}

Result<std::string> SessionCancelArgs(const Context& ctx, Caller& c, const Args& args) {
  auto a = ParseSessionArgs(args);
  if (!a) return Fail(a.error());
  // The parser is shared with the rm and end verbs and accepts the flag, so it has to be refused
  // here, before any turn is canceled.
  if (a->force) return Fail(UsageError("session cancel takes no --force: it stops a turn, it destroys nothing"));
  return SessionCancel(ctx, c, a->ids);
}

Result<std::string> SessionMessagesArgs(const Context& ctx, Caller& c, const Args& args) {
  if (args.empty()) return Fail(UsageError("usage: session messages <id>"));
  auto id = ParseSessionID(args[0]);
  if (!id) return Fail(id.error());
  return SessionMessages(ctx, c, *id);
}

}  // namespace kiv::verbs
