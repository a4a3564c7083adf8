// Turns from the outside: Send and SendTurn, and the notices and steering a turn takes in.
#include <fmt/format.h>

#include "agent/service.h"
#include "agent/turn_run.h"
#include "base/format.h"
#include "db/core/db.h"
#include "db/transcript/messages.h"
#include "db/transcript/repair.h"
#include "db/work/activities.h"
#include "db/work/notices.h"

namespace kiv::agent {
namespace {

EventFunc turnEmitter(const EventFunc& on_event) {
  if (!on_event) return [](const Event&) {};
  return on_event;
}

Result<db::Message> addUserMessage(Service& s, const Context& ctx, int64_t session_id, const std::string& text) {
  db::NewMessage m;
  m.SessionID = session_id;
  m.Role = "user";
  m.Content = text;
  return db::AddMessage(s.DB, ctx, m);
}

Result<db::Message> addUserMessageOn(db::Executor& ex, const Context& ctx, const db::SharedRepairLock& guard,
                                     int64_t session_id, const std::string& text) {
  db::NewMessage m;
  m.SessionID = session_id;
  m.Role = "user";
  m.Content = text;
  return db::addMessageOn(ex, ctx, guard, m);
}

}  // namespace

Result<db::Message> Service::Send(const Context& ctx, int64_t session_id, const std::string& content,
                                  ToolRunner* runner, const TextCallback& on_text, const EventFunc& on_event) {
  // Calls an ended turn left unanswered are answered before anything new closes their window, so
  // their answers take new ids and no stored message moves.
  if (auto r = db::RepairSessionOrphanedToolMessages(DB, ctx, session_id); !r) {
    return Fail(Wrap("repair session", r.error()));
  }
  if (auto st = DrainNotices(ctx, session_id, on_event); !st) return Fail(st.error());
  // Blank text is no message, as empty text is not: no provider takes it as one.
  if (!llm::BlankText(content)) {
    if (auto m = addUserMessage(*this, ctx, session_id, content); !m) return Fail(m.error());
  }
  return SendTurn(ctx, session_id, runner, on_text, on_event, nullptr, false);
}

Result<db::Message> Service::SendTurn(const Context& ctx, int64_t session_id, ToolRunner* runner,
                                      const TextCallback& on_text, const EventFunc& on_event,
                                      const HeartbeatFunc& heartbeat, bool driven) {
  TurnRun tr(*this, session_id, turnEmitter(on_event));
  Result<db::Message> result = Fail(Error("turn did not run"));
  {
    Event e;
    e.Kind = EventKind::kPhase;
    e.Phase = "working";
    tr.emit(e);
  }
  if (auto st = tr.begin(ctx, runner, driven); !st) {
    result = Fail(st.error());
  } else {
    result = tr.turn(ctx, runner, on_text, heartbeat);
  }
  tr.epilogue(ctx, runner, result);
  return result;
}

Status Service::DrainNotices(const Context& ctx, int64_t session_id, const EventFunc& on_event) {
  auto notices = db::UndeliveredNotices(DB, ctx, session_id);
  if (!notices) return Fail(notices.error());
  for (const auto& n : *notices) {
    // The message and the delivery stamp commit together: a crash or a failed write neither
    // delivers a notice twice nor loses one. The guard comes before Begin (lock order).
    db::SharedRepairLock guard(DB);
    auto tx = DB.Begin(ctx, db::DB::TxMode::kImmediate);
    if (!tx) return Fail(tx.error());
    std::string text;
    if (n.Kind == "steer") {
      auto steer = db::consumeSteerNoticeOn(**tx, ctx, session_id);
      if (!steer) {
        if (Is(steer.error(), db::ErrNotFound)) continue;
        return Fail(steer.error());
      }
      text = steer->Body;
    } else {
      // Delivered meanwhile (a wait took it): it must not enter the transcript a second time.
      auto marked = db::markNoticeDeliveredOn(**tx, ctx, n.ID);
      if (!marked) return Fail(marked.error());
      if (!*marked) continue;
      text = db::IsInputNoticeKind(n.Kind) ? n.Body : fmt::format("⚠ notice ({}): {}", n.Kind, n.Body);
    }
    if (auto m = addUserMessageOn(**tx, ctx, guard, session_id, text); !m) return Fail(m.error());
    if (auto st = (*tx)->Commit(); !st) return Fail(st.error());
    if (n.Kind == "steer" && on_event) {
      Event e;
      e.Kind = EventKind::kInput;
      e.Text = text;
      on_event(e);
    }
  }
  return Ok();
}

Result<std::optional<std::string>> Service::takeSteerInput(const Context& ctx, int64_t session_id) {
  db::SharedRepairLock guard(DB);
  auto tx = DB.Begin(ctx, db::DB::TxMode::kImmediate);
  if (!tx) return Fail(tx.error());
  auto steer = db::consumeSteerNoticeOn(**tx, ctx, session_id);
  if (!steer) {
    if (Is(steer.error(), db::ErrNotFound)) return std::optional<std::string>{};
    return Fail(steer.error());
  }
  if (auto m = addUserMessageOn(**tx, ctx, guard, session_id, steer->Body); !m) return Fail(m.error());
  if (auto st = (*tx)->Commit(); !st) return Fail(st.error());
  return std::optional<std::string>{steer->Body};
}

Result<std::string> Service::interruptedByNotice(const Context& ctx, int64_t session_id) {
  auto notices = db::UndeliveredNotices(DB, ctx, session_id);
  if (!notices) return Fail(notices.error());
  for (const auto& n : *notices) {
    if (n.Kind == "steer") return std::string("interrupted by operator input");
    if (!db::IsNewsNoticeKind(n.Kind)) continue;
    auto dup = db::OutcomeNoticeIsDuplicate(DB, ctx, session_id, n);
    if (!dup) return Fail(dup.error());
    if (*dup) continue;
    if (auto st = db::MarkNoticeDelivered(DB, ctx, n.ID); !st) return Fail(st.error());
    return fmt::format("interrupted by notice ({}): {}", n.Kind, TrimSpace(n.Body));
  }
  return std::string();
}

void Service::recordAnswer(const Context& ctx, int64_t session_id, int64_t message_id) {
  if (auto r = db::RecordActivityAnswer(DB, ctx, session_id, message_id); !r) {
    log().Warn("record the session's answer on its activity", {{"session", session_id}, {"err", r.error()}});
  }
}

}  // namespace kiv::agent
