// The steering queue: a line typed while this client's turn runs goes to the server as steering
// input (chat.steer); esc takes every queued line back (chat.retract). Each call runs on a
// command thread of its own; their answers are applied here, on the loop, in arrival order.
#include "ui/steer.h"

#include <algorithm>

#include <fmt/core.h>

#include "ui/model.h"
#include "ui/status.h"

namespace kiv::ui {

using J = nlohmann::ordered_json;

namespace {

// The answer of chat.retract: how many were taken back and what the server still holds.
Status readRetract(const J& out, int64_t* retracted, std::vector<std::string>* pending) {
  if (!out.is_object()) return Fail(Error(std::string("chat.retract: the answer is not an object")));
  // A missing or null field is accepted and leaves the caller's value as it was, so the caller
  // must initialise both outputs.
  if (auto it = out.find("retracted"); it != out.end() && !it->is_null()) {
    if (!it->is_number_integer()) return Fail(Error(std::string("chat.retract: retracted is not an integer")));
    *retracted = it->get<int64_t>();
  }
  if (auto it = out.find("pending"); it != out.end() && !it->is_null()) {
    if (!it->is_array()) return Fail(Error(std::string("chat.retract: pending is not a list")));
    // Entries are appended as they are checked, so a bad one leaves the earlier ones in the list;
    // retractCmd clears them on failure.
    for (const auto& s : *it) {
      if (!s.is_string()) return Fail(Error(std::string("chat.retract: a pending entry is not text")));
      pending->push_back(s.get<std::string>());
    }
  }
  return Ok();
}

// The text travels back in the steerMsg because steerDone finds the queue entry to remove by its
// text.
tui::Cmd steerCmd(std::shared_ptr<Conn> c, std::string text, int64_t sid) {
  return [c = std::move(c), text = std::move(text), sid](const Context& ctx) -> tui::Msg {
    if (!c) return steerMsg{text, Error(std::string("not connected"))};
    J params = J::object();
    params["session_id"] = sid;
    params["content"] = text;
    if (auto st = c->Call(ctx, "chat.steer", params, nullptr); !st) return steerMsg{text, st.error()};
    return steerMsg{text, std::nullopt};
  };
}

}  // namespace

// Removes the first equal entry only: a line queued twice stays queued once. A text that is not in
// the list changes nothing.
std::vector<std::string> dropQueuedText(std::vector<std::string> list, const std::string& text) {
  if (auto it = std::find(list.begin(), list.end(), text); it != list.end()) list.erase(it);
  return list;
}

// The server's list comes first, in its order, then local lines it does not have: held "a" with
// local "a", "b" gives "a", "b". Lines are compared by text alone.
std::vector<std::string> heldWithArrivals(const std::vector<std::string>& held,
                                          const std::vector<std::string>& local) {
  std::vector<std::string> out = held;
  for (const auto& s : local) {
    if (std::find(out.begin(), out.end(), s) == out.end()) out.push_back(s);
  }
  return out;
}

// Asked 3 and retracted 1 reads "dropped 1 queued message; 2 already taken into the turn". The
// first branch also covers a server that took back more than was asked, which keeps the
// subtraction below from going negative.
std::string retractStatus(int64_t asked, int64_t retracted) {
  if (retracted > 0 && retracted >= asked) {
    return fmt::format("dropped {} queued message{}", retracted, pluralS(retracted));
  }
  if (retracted > 0) {
    return fmt::format("dropped {} queued message{}; {} already taken into the turn", retracted, pluralS(retracted),
                       asked - retracted);
  }
  if (asked > 0) return fmt::format("{} queued message{} already taken into the turn", asked, pluralS(asked));
  return "nothing was queued";
}

// The count, the dropped lines and the quiet flag ride along in the retractMsg, so retractDone can
// report or undo the call without extra state in the model.
tui::Cmd Model::retractCmd(int64_t count, std::vector<std::string> dropped, bool quiet) const {
  auto c = cl;
  int64_t sid = sessionID;
  return [c, sid, count, dropped = std::move(dropped), quiet](const Context& ctx) -> tui::Msg {
    retractMsg r{count, 0, {}, dropped, quiet, std::nullopt};
    if (!c) {
      r.err = Error(std::string("not connected"));
      return r;
    }
    J params = J::object();
    params["session_id"] = sid;
    params["count"] = count;
    J out;
    if (auto st = c->Call(ctx, "chat.retract", params, &out); !st) {
      r.err = st.error();
      return r;
    }
    if (auto st = readRetract(out, &r.retracted, &r.pending); !st) {
      // A half-read answer must not pass for a real one, so whatever was parsed before the error
      // is discarded.
      r.retracted = 0;
      r.pending.clear();
      r.err = st.error();
    }
    return r;
  };
}

// The line shows as queued before the server has answered; steerDone takes it out again if the
// call fails.
tui::Cmd Model::queueMessage(const std::string& text) {
  queued.push_back(text);
  input.Reset();
  status.clear();
  refresh();
  return steerCmd(cl, text, sessionID);
}

tui::Cmd Model::dropQueued() {
  if (queued.empty()) return {};
  // The queue is emptied at once, so lines typed while the call is out collect in a fresh list
  // that retractDone merges with the answer.
  std::vector<std::string> dropped = std::exchange(queued, {});
  refresh();
  // The count is taken before the move, since dropped may be empty afterwards.
  auto count = static_cast<int64_t>(dropped.size());
  return retractCmd(count, std::move(dropped), false);
}

// Success leaves the line queued: it stays until inputTaken removes it or a retract settles the
// queue.
tui::Cmd Model::steerDone(const steerMsg& m) {
  if (m.err) {
    queued = dropQueuedText(std::move(queued), m.text);
    status = "steer failed: " + sanitizeText(m.err->message());
  }
  refresh();
  return {};
}

tui::Cmd Model::retractDone(const retractMsg& m) {
  if (m.err) {
    status = "retract failed: " + sanitizeText(m.err->message());
    // A quiet call that fails stops here; sending another would loop for as long as the calls keep
    // failing.
    if (m.quiet) {
      refresh();
      return {};
    }
    // Nothing is lost: the dropped lines go back ahead of anything queued since, and a quiet
    // call then learns what the server really holds.
    queued.insert(queued.begin(), m.dropped.begin(), m.dropped.end());
    refresh();
    // A count of 0 with nothing dropped: the pending list in the answer is what matters, and the
    // quiet flag keeps the failure text in the status.
    return retractCmd(0, {}, true);
  }
  // Local lines are merged in, not overwritten, because one queued after the retract was sent may
  // be absent from the server's list.
  queued = heldWithArrivals(m.pending, queued);
  if (!m.quiet) status = retractStatus(m.asked, m.retracted);
  refresh();
  return {};
}

tui::Cmd Model::inputTaken(const std::string& text) {
  queued = dropQueuedText(std::move(queued), text);
  status = "message taken into the turn";
  Item it;
  it.Kind = KindUser;
  it.Role = "user";
  it.Content = text;
  // Inserted at liveEnd() instead of appended, so items from that index on stay below the message.
  items.insert(items.begin() + static_cast<std::ptrdiff_t>(liveEnd()), std::move(it));
  refresh();
  return {};
}

}  // namespace kiv::ui
