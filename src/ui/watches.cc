// Live watches: the attached session's row and activities, the live sessions, today's spend with
// its midnight turn, and the chat events of a turn of the attached session driven elsewhere.
#include "ui/watches.h"

#include <time.h>


#include "base/json.h"
#include "rpc/turns/turn_event.h"
#include "ui/model.h"
#include "verbs/sessions.h"

namespace kiv::ui {

using J = nlohmann::ordered_json;

namespace {

// Limits the context used to close a replaced watch. That close runs while the holder's start lock
// is held, so the holder's later start commands queue up behind it.
constexpr std::chrono::seconds kCloseLimit{5};

// The reuse-or-replace decision and the open of one watch of a holder. start serialises the
// holder's start commands; mu guards slot and key and is never held across a server call.
template <class M>
tui::Msg startWatch(const Context& ctx, std::mutex& start, std::mutex& mu, std::shared_ptr<LiveWatch>& slot,
                    int64_t* key, int64_t want, const std::function<std::optional<M>()>& readLocked,
                    const std::function<Result<std::unique_ptr<LiveWatch>>(const Context&)>& open,
                    const std::function<void(tui::Msg)>& send) {
  // Taken for the whole command. Two commands running at once could both find the slot empty and
  // both open a watch, and the second would overwrite the first without closing it.
  std::lock_guard serial(start);
  std::shared_ptr<LiveWatch> old;
  {
    std::lock_guard lk(mu);
    // A null key means the slot has a single possible target, so an unbroken watch there is
    // reused. Otherwise the keys must match: a slot on 7 is kept for 7 and replaced for 9. A
    // broken watch is replaced even when its key matches.
    if (slot && (key == nullptr || *key == want) && !slot->Broken()) {
      // Reuse answers from the rows already held, without a server call. Rows that do not decode
      // give an empty message.
      std::optional<M> r = readLocked();
      return r ? tui::Msg(std::move(*r)) : tui::Msg();
    }
    // The slot is emptied before the close, so a late callback of the old watch finds nothing to
    // read and posts nothing. If the open below then fails, the slot stays empty and the next
    // command tries again.
    old = std::move(slot);
    slot.reset();
    if (key != nullptr) *key = 0;
  }
  if (old) {
    // The result of the close is ignored, because the old watch is given up whether or not the
    // server confirms it.
    auto [cctx, cancel] = Context::WithTimeout(ctx, kCloseLimit);
    (void)old->Close(cctx);
    cancel();
  }
  auto w = open(ctx);
  if (!w) {
    if (send) send(errMsg{w.error()});
    return {};
  }
  // Slot and key change under one lock, so a reader cannot pair the new watch's rows with the old
  // key.
  std::lock_guard lk(mu);
  slot = std::move(*w);
  if (key != nullptr) *key = want;
  // A callback that fires before the slot is filled reads an empty slot and posts nothing. This
  // read makes up for it by returning the rows as they stand now.
  std::optional<M> r = readLocked();
  return r ? tui::Msg(std::move(*r)) : tui::Msg();
}

// The change callback: reads under the holder's lock, posts after releasing it. It holds the
// holder weakly, since the holder owns the watch that owns the callback.
template <class H, class M>
std::function<void()> onChange(const std::shared_ptr<H>& h, std::optional<M> (H::*read)() const,
                               std::function<void(tui::Msg)> send) {
  return [hw = std::weak_ptr<H>(h), read, send = std::move(send)] {
    // The holder stays alive for the length of this call. Once its last owner is gone, a late
    // change does nothing.
    auto holder = hw.lock();
    if (!holder) return;
    std::optional<M> r;
    {
      std::lock_guard lk(holder->mu);
      r = ((*holder).*read)();
    }
    if (r && send) send(std::move(*r));
  };
}

// Division rounded down, where the language rounds toward zero. For -1 and 1000 the quotient is 0,
// the remainder is not zero and the signs differ, so 1 is taken off and the result is -1. b must
// not be 0.
int64_t floorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

// Takes the process's time zone from the C library and holds no state of its own, so one instance
// can serve all callers.
class SystemZone : public Zone {
 public:
  CivilDay DayOf(int64_t unixSec) const override {
    time_t t = static_cast<time_t>(unixSec);
    struct tm tm {};
    localtime_r(&t, &tm);
    // struct tm counts years from 1900 and months from 0, so tm_year 125 with tm_mon 0 is January
    // 2025.
    return CivilDay{tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday};
  }
  int64_t Midnight(CivilDay d) const override {
    // Zeroing the struct leaves hour, minute and second at 0, which is what makes the result a
    // midnight.
    struct tm tm {};
    tm.tm_year = static_cast<int>(d.year - 1900);
    tm.tm_mon = d.month - 1;
    tm.tm_mday = d.day;
    tm.tm_isdst = -1;  // the zone decides whether summer time is in force
    // mktime carries overflowing fields onward, so 32 January becomes 1 February.
    // untilNextLocalDay relies on this.
    return static_cast<int64_t>(mktime(&tm));
  }
};

}  // namespace

std::shared_ptr<Zone> LocalZone() {
  static const std::shared_ptr<Zone> zone = std::make_shared<SystemZone>();
  return zone;
}

// Goes through the calendar date instead of rounding to 86400 seconds, so the zone's offset and
// clock changes are respected.
int64_t startOfLocalDay(const Zone& z, int64_t unixSec) { return z.Midnight(z.DayOf(unixSec)); }

// With a UTC zone and nowMs 86399000, the second is 86399 on 1 January 1970. The day becomes 2,
// its midnight is 86400, and the result is 86400000 - 86399000 = 1000.
int64_t untilNextLocalDay(const Zone& z, int64_t nowMs) {
  CivilDay d = z.DayOf(floorDiv(nowMs, 1000));
  ++d.day;
  return z.Midnight(d) * 1000 - nowMs;
}

// ---- row readers ----

std::optional<std::pair<int, int>> countActivities(const std::vector<J>& rows) {
  int subagents = 0, jobs = 0;
  for (const auto& row : rows) {
    auto r = json::RecordReader::Of(row);
    // One row that does not decode voids the whole count, so a partial number is not reported.
    if (!r) return std::nullopt;
    std::string kind;
    if (!r->String("kind", kind)) return std::nullopt;
    if (kind == "subagent") ++subagents;
    if (kind == "job") ++jobs;
  }
  return std::pair{subagents, jobs};
}

// The id is read under the same lock as the rows, so the counts go out with the session they
// belong to.
std::optional<activitiesMsg> activitiesWatch::countsLocked() const {
  if (!w) return std::nullopt;
  auto n = countActivities(w->Rows());
  if (!n) return std::nullopt;
  return activitiesMsg{id, n->first, n->second};
}

std::optional<sessionRowMsg> sessionWatch::rowLocked() const {
  if (!w) return std::nullopt;
  for (const auto& row : w->Rows()) {
    auto r = json::RecordReader::Of(row);
    if (!r) return std::nullopt;
    sessionRowMsg m;
    if (!r->Int("id", m.session)) return std::nullopt;
    // Rows of other sessions are passed over, and the search ends at the first row with the wanted
    // id.
    if (m.session != id) continue;
    if (!r->String("title", m.title) || !r->String("project", m.project) || !r->Bool("ended", m.ended) ||
        !r->Int("tokens_in", m.ctx) || !r->String("cost_currency", m.currency) ||
        !r->Double("cost_amount", m.amount)) {
      return std::nullopt;
    }
    return m;
  }
  return std::nullopt;
}

std::optional<liveMsg> wideWatch::countsLocked() const {
  if (!live) return std::nullopt;
  liveMsg m;
  for (const auto& row : live->Rows()) {
    if (!row.is_object()) return std::nullopt;
    ++m.sessions;
    // A subagent is counted in both numbers: three rows, one of them with a parent, give 3
    // sessions and 1 subagent.
    if (auto it = row.find("parent_id"); it != row.end() && !it->is_null()) ++m.subagents;
  }
  return m;
}

// The day travels with the text so that updateSubs can drop a total counted from another day.
std::optional<spendMsg> wideWatch::spendLocked() const {
  if (!spend) return std::nullopt;
  auto text = spendText(spend->Rows());
  if (!text) return std::nullopt;
  return spendMsg{day, std::move(*text)};
}

std::string spendAmount(double v) {
  std::string s = verbs::formatAmount(v);
  // A total too small for four decimals is still not nothing.
  if (s == "0" && v > 0) return "<0.0001";
  return s;
}

std::optional<std::string> spendText(const std::vector<J>& rows) {
  if (rows.empty()) return "$0.00";
  std::string out;
  for (const auto& row : rows) {
    auto r = json::RecordReader::Of(row);
    if (!r) return std::nullopt;
    std::string currency;
    double amount = 0;
    if (!r->String("currency", currency) || !r->Double("amount", amount)) return std::nullopt;
    // Currencies are listed side by side, not added up, since no exchange rate is known here.
    if (!out.empty()) out += " + ";
    out += currency + spendAmount(amount);
  }
  return out;
}

// ---- start commands ----

tui::Cmd Model::watchSessionCmd(int64_t id) const {
  // The command copies the shared holder, the client and the sender instead of capturing this, so
  // it can run after this copy of the model is gone.
  auto h = sessW;
  auto c = cl;
  auto post = send;
  return [h, c, id, post](const Context& ctx) -> tui::Msg {
    if (!h || !c) return {};
    return startWatch<sessionRowMsg>(
        ctx, h->start, h->mu, h->w, &h->id, id, [&h] { return h->rowLocked(); },
        [&](const Context& octx) {
          J filter = {{"ids", J::array({id})}};
          return c->Watch(octx, "sessions", filter, 0, onChange(h, &sessionWatch::rowLocked, post));
        },
        post);
  };
}

tui::Cmd Model::watchActivitiesCmd(int64_t id) const {
  auto h = acts;
  auto c = cl;
  auto post = send;
  return [h, c, id, post](const Context& ctx) -> tui::Msg {
    if (!h || !c) return {};
    return startWatch<activitiesMsg>(
        ctx, h->start, h->mu, h->w, &h->id, id, [&h] { return h->countsLocked(); },
        [&](const Context& octx) {
          J filter = {{"session_id", id}, {"live", true}};
          return c->Watch(octx, "activities", filter, 0, onChange(h, &activitiesWatch::countsLocked, post));
        },
        post);
  };
}

tui::Cmd Model::watchLiveCmd() const {
  auto h = wide;
  auto c = cl;
  auto post = send;
  return [h, c, post](const Context& ctx) -> tui::Msg {
    if (!h || !c) return {};
    // The null key marks a watch without a target. It has its own start lock, so a slow open of
    // the spend watch does not hold it up, though both share mu.
    return startWatch<liveMsg>(
        ctx, h->startLive, h->mu, h->live, nullptr, 0, [&h] { return h->countsLocked(); },
        [&](const Context& octx) {
          J filter = {{"live", true}};
          return c->Watch(octx, "sessions", filter, wideIntervalMS, onChange(h, &wideWatch::countsLocked, post));
        },
        post);
  };
}

tui::Cmd Model::watchSpendCmd() const {
  auto h = wide;
  auto c = cl;
  auto post = send;
  // The day is fixed when the command is built, not when it runs. It is also the holder's key, so
  // the first command built after midnight replaces the old watch.
  const int64_t day = startOfLocalDay(*zone, floorDiv(clock->NowMs(), 1000));
  return [h, c, post, day](const Context& ctx) -> tui::Msg {
    if (!h || !c) return {};
    return startWatch<spendMsg>(
        ctx, h->startSpend, h->mu, h->spend, &h->day, day, [&h] { return h->spendLocked(); },
        [&](const Context& octx) {
          J filter = {{"since", day}};
          return c->Watch(octx, "spend", filter, wideIntervalMS, onChange(h, &wideWatch::spendLocked, post));
        },
        post);
  };
}

tui::Cmd Model::midnightTick() const {
  int64_t delay = untilNextLocalDay(*zone, clock->NowMs());
  // A delay that comes out negative is raised to 0, so the message is sent at once.
  return tui::Tick(std::chrono::milliseconds(std::max<int64_t>(delay, 0)), [] { return tui::Msg(midnightMsg{}); });
}

tui::Cmd Model::watchChat() const {
  auto c = cl;
  auto post = send;
  return [c, post](const Context&) -> tui::Msg {
    if (!c || !post) return {};
    for (const char* method : chatWatchMethods) {
      std::string name = method;
      // Registered for the connection's life: the connection ends with the program.
      (void)c->Subscribe(name, [name, post](const J& params) { post(chatWatchMsg{name, json::Encode(params)}); });
    }
    return {};
  };
}

// ---- applying ----

tui::Cmd Model::updateSubs(const tui::Msg& msg) {
  if (auto* r = std::any_cast<sessionRowMsg>(&msg)) {
    // A row posted before the user switched sessions may arrive afterwards and must not overwrite
    // the new session's title and cost.
    if (r->session != sessionID) return {};
    sessionTitle = sanitizeText(r->title);
    sessionProject = sanitizeText(r->project);
    sessionEnded = r->ended;
    treeCurrency = r->currency;
    treeAmount = r->amount;
    // Notes where the usage counters stood when this row's amount was taken over, so later growth
    // can be told apart from it.
    usageBaseIn = usageIn;
    usageBaseCached = usageCached;
    usageBaseCacheWrite = usageCacheWrite;
    usageBaseCacheWrite1h = usageCacheWrite1h;
    usageBaseOut = usageOut;
    usageBaseMeasured = usageMeasured;
    if (!usageProvider.empty()) usage = usageLineLive(usageProvider, usageModel, r->ctx, std::nullopt);
    refresh();
    return {};
  }
  if (auto* l = std::any_cast<liveMsg>(&msg)) {
    liveSessions = l->sessions;
    liveSubagents = l->subagents;
    haveLive = true;
    refresh();
    return {};
  }
  if (std::any_cast<midnightMsg>(&msg)) {
    // Set before the new watch is started, so a late total from yesterday's watch fails the day
    // check below.
    spendDay = startOfLocalDay(*zone, floorDiv(clock->NowMs(), 1000));
    std::vector<tui::Cmd> cmds;
    if (wide && cl) cmds.push_back(watchSpendCmd());
    // Handling one midnight schedules the next, even when there is no client to watch spend with.
    cmds.push_back(midnightTick());
    refresh();
    return tui::Batch(std::move(cmds));
  }
  // The last case is assumed, not tested: a message of any other type makes this cast throw, so
  // callers must pass only the four types handled here.
  const auto& s = std::any_cast<const spendMsg&>(msg);
  // A spendDay of 0 means no day is known yet, and the first total sets it.
  if (spendDay != 0 && spendDay != s.day) return {};
  spendDay = s.day;
  spendToday = sanitizeText(s.text);
  refresh();
  return {};
}

tui::Cmd Model::watchEvent(const chatWatchMsg& msg) {
  // Parsing runs with exceptions off, so malformed text gives a discarded value and is ignored.
  J params = J::parse(msg.params, nullptr, false);
  if (params.is_discarded() || !params.is_object()) return {};
  auto sid = params.find("session_id");
  if (sid == params.end() || !sid->is_number_integer() || sid->get<int64_t>() != sessionID) return {};
  // While this client's own turn runs, the session's events are its own call's; while its message
  // waits behind another client's turn, that turn's events go on being drawn above it.
  if (busy && !sendWaits()) return {};
  // Set for events that show a turn in progress. The closing event alone does not count as having
  // watched one.
  if (msg.method != "chat.done") watchedTurn = true;
  if (msg.method == "chat.token") {
    auto delta = params.find("delta");
    if (delta == params.end() || !delta->is_string()) return {};
    return Update(chatTokenMsg{delta->get<std::string>(), true});
  }
  if (msg.method == "chat.done") return Update(drivenDoneMsg{});
  auto ev = rpc::DecodeChatEvent(msg.method, params);
  if (!ev) return {};
  std::optional<tui::Msg> m = eventMsg(ev->event);
  if (!m) return {};
  // At most one of these casts matches. The flag lets Update tell an event of a turn driven
  // elsewhere from one of this client's own.
  if (auto* n = std::any_cast<narrationMsg>(&*m)) n->watched = true;
  if (auto* r = std::any_cast<retryMsg>(&*m)) r->watched = true;
  if (auto* u = std::any_cast<usageMsg>(&*m)) u->watched = true;
  return Update(*m);
}

}  // namespace kiv::ui
