#include "rpc/turns/chat_client.h"

#include <array>
#include <limits>
#include <map>
#include <mutex>
#include <utility>

#include "rpc/turns/subscription.h"

namespace kiv::rpc {

using namespace std::chrono_literals;

namespace {

// The turns each client has running, by client and session; an entry goes when its count
// reaches zero.
std::mutex own_turns_mu;
std::map<std::pair<const Client*, int64_t>, int> own_turns;  // guarded by own_turns_mu

// Counts one turn of a client for one session while it runs.
class OwnTurn {
 public:
  OwnTurn(const Client& c, int64_t session_id) : key_(&c, session_id) {
    std::lock_guard lock(own_turns_mu);
    ++own_turns[key_];
  }
  ~OwnTurn() {
    std::lock_guard lock(own_turns_mu);
    if (auto it = own_turns.find(key_); it != own_turns.end() && --it->second <= 0) own_turns.erase(it);
  }
  OwnTurn(const OwnTurn&) = delete;
  OwnTurn& operator=(const OwnTurn&) = delete;

 private:
  std::pair<const Client*, int64_t> key_;
};

// A streaming turn: the session's token and event notifications go to the callbacks while the
// call runs, and to no one once it has returned.
Result<json::Value> chatStream(Client& client, const Context& ctx, const std::string& method, json::Value params,
                               int64_t session_id, TokenFn on_token, EventFn on_event) {
  static constexpr std::array<const char*, 7> kEvents{"chat.token", "chat.phase", "chat.narration", "chat.usage",
                                                      "chat.retry", "chat.input", "chat.wait"};
  std::vector<std::function<void()>> unsubs;
  for (const char* m : kEvents) {
    const std::string name = m;
    unsubs.push_back(client.Subscribe(name, [name, session_id, on_token, on_event](const Notification& n) {
      if (!n.params || !n.params->is_object()) return;
      // A turn a notice started while this one waited for the session is not this turn.
      if (FromDrivenTurn(*n.params)) return;
      if (name == "chat.token") {
        auto sid = n.params->find("session_id");
        auto delta = n.params->find("delta");
        if (sid == n.params->end() || !sid->is_number_integer() || sid->get<int64_t>() != session_id) return;
        if (!on_token) return;
        on_token(delta != n.params->end() && delta->is_string() ? delta->get<std::string>() : "");
        return;
      }
      auto ev = DecodeChatEvent(name, *n.params);
      if (!ev || ev->session_id != session_id || !on_event) return;
      on_event(ev->event);
    }));
  }
  json::Value result;
  Status st;
  {
    OwnTurn running(client, session_id);
    st = client.StreamingCall(ctx, method, std::move(params), &result);
  }
  for (auto it = unsubs.rbegin(); it != unsubs.rend(); ++it) (*it)();
  if (!st) return Fail(st.error());
  if (!result.is_object()) result = json::Value::object();
  return result;
}

}  // namespace

bool OwnTurnRunning(const Client& client, int64_t session_id) {
  std::lock_guard lock(own_turns_mu);
  return own_turns.count({&client, session_id}) > 0;
}

bool AnyOwnTurnRunning(const Client& client) {
  std::lock_guard lock(own_turns_mu);
  auto it = own_turns.lower_bound({&client, std::numeric_limits<int64_t>::min()});
  return it != own_turns.end() && it->first.first == &client;
}

Result<json::Value> ChatSend(Client& client, const Context& ctx, int64_t session_id, const std::string& content,
                             TokenFn on_token, EventFn on_event) {
  json::Value p = json::Value::object();
  p["session_id"] = session_id;
  p["content"] = content;
  return chatStream(client, ctx, "chat.send", std::move(p), session_id, std::move(on_token), std::move(on_event));
}

Result<json::Value> ChatResend(Client& client, const Context& ctx, int64_t session_id, TokenFn on_token,
                               EventFn on_event) {
  json::Value p = json::Value::object();
  p["session_id"] = session_id;
  return chatStream(client, ctx, "chat.resend", std::move(p), session_id, std::move(on_token), std::move(on_event));
}

Status ChatSteer(Client& client, const Context& ctx, int64_t session_id, const std::string& content) {
  json::Value p = json::Value::object();
  p["session_id"] = session_id;
  p["content"] = content;
  return client.Call(ctx, "chat.steer", std::move(p));
}

Result<ChatRetractResult> ChatRetract(Client& client, const Context& ctx, int64_t session_id, int64_t count) {
  json::Value p = json::Value::object();
  p["session_id"] = session_id;
  p["count"] = count;
  json::Value out;
  if (auto st = client.Call(ctx, "chat.retract", std::move(p), &out); !st) return Fail(st.error());
  ChatRetractResult r;
  if (out.is_object()) {
    if (auto it = out.find("retracted"); it != out.end() && it->is_number_integer()) r.retracted = it->get<int64_t>();
    if (auto it = out.find("pending"); it != out.end() && it->is_array()) {
      for (const auto& s : *it) {
        if (s.is_string()) r.pending.push_back(s.get<std::string>());
      }
    }
  }
  return r;
}

// ---- live views ----

struct Watch::State {
  mutable std::mutex mu;
  int64_t sub_id = 0;                        // guarded by mu
  std::function<void()> unsubscribe;         // guarded by mu; empty once closed
  bool seeded = false;                       // guarded by mu
  std::vector<SubUpdateEvent> pending;       // guarded by mu: arrived before seeding
  std::map<std::string, json::Value> rows;   // guarded by mu
  int64_t seq = 0;                           // guarded by mu: last applied
  bool broken = false;                       // guarded by mu
  bool closed = false;                       // guarded by mu
  std::function<void()> on_change;           // set once before the handler is registered
  // Held while on_change runs, so that Close can wait out a call already under way.
  std::mutex callback_mu;

  // Under mu. False when the update does not follow the last one applied.
  bool applyLocked(const SubUpdateEvent& ev) {
    if (ev.seq != seq + 1) return false;
    for (const auto& r : ev.upsert) rows[r.key] = r.row;
    for (const auto& k : ev.remove) rows.erase(k);
    seq = ev.seq;
    return true;
  }

  void onUpdate(const Notification& n) {
    SubUpdateEvent ev = SubUpdateEvent::FromJSON(n.params.value_or(json::Value()));
    bool changed = false;
    {
      std::lock_guard<std::mutex> g(mu);
      if (!seeded) {
        // Before the open answer our id is unknown: keep everything, bounded.
        if (pending.size() >= Watch::kMaxPending) {
          broken = true;
        } else {
          pending.push_back(std::move(ev));
        }
        return;
      }
      if (broken || ev.sub_id != sub_id) return;
      if (applyLocked(ev)) {
        changed = true;
      } else {
        broken = true;
      }
    }
    if (!changed || !on_change) return;
    std::lock_guard<std::mutex> cb(callback_mu);
    {
      std::lock_guard<std::mutex> g(mu);
      if (closed) return;
    }
    on_change();
  }
};

Result<std::unique_ptr<Watch>> OpenWatch(Client& client, const Context& ctx, const std::string& topic,
                                         std::optional<json::Value> filter, int64_t min_interval_ms,
                                         std::function<void()> on_change) {
  auto st = std::make_shared<Watch::State>();
  st->on_change = std::move(on_change);
  // Registered before opening, so that no update sent right after the answer is missed.
  auto unsubscribe = client.Subscribe("sub.update", [st](const Notification& n) { st->onUpdate(n); });
  SubOpenParams p{topic, std::move(filter), min_interval_ms};
  json::Value answer;
  if (auto s = client.Call(ctx, "sub.open", p.ToJSON(), &answer); !s) {
    unsubscribe();
    return Fail(s.error());
  }
  auto res = SubOpenResult::FromJSON(answer);
  if (!res) {
    unsubscribe();
    return Fail(Wrap("read sub.open answer", res.error()));
  }
  {
    std::lock_guard<std::mutex> g(st->mu);
    st->sub_id = res->sub_id;
    st->unsubscribe = std::move(unsubscribe);
    for (auto& r : res->rows) st->rows[r.key] = std::move(r.row);
    for (const auto& ev : st->pending) {
      if (ev.sub_id != st->sub_id) continue;
      if (!st->applyLocked(ev)) st->broken = true;
    }
    st->pending.clear();
    st->pending.shrink_to_fit();
    st->seeded = true;
  }
  return std::unique_ptr<Watch>(new Watch(&client, std::move(st)));
}

Watch::~Watch() {
  auto [ctx, cancel] = Context::WithTimeout(client_->DoneContext(), 5s);
  (void)Close(ctx);
  cancel();
}

int64_t Watch::SubID() const {
  std::lock_guard<std::mutex> g(st_->mu);
  return st_->sub_id;
}

bool Watch::Broken() const {
  std::lock_guard<std::mutex> g(st_->mu);
  return st_->broken;
}

std::vector<json::Value> Watch::Rows() const {
  std::lock_guard<std::mutex> g(st_->mu);
  std::vector<json::Value> out;
  out.reserve(st_->rows.size());
  // std::map orders std::string keys bytewise, as unsigned bytes.
  for (const auto& [_, row] : st_->rows) out.push_back(row);
  return out;
}

json::Value Watch::rowsArray() const {
  json::Value arr = json::Value::array();
  for (auto& r : Rows()) arr.push_back(std::move(r));
  return arr;
}

Status Watch::Close(const Context& ctx) {
  std::function<void()> unsubscribe;
  int64_t id;
  {
    std::lock_guard<std::mutex> g(st_->mu);
    unsubscribe.swap(st_->unsubscribe);
    id = st_->sub_id;
    st_->closed = true;
  }
  if (!unsubscribe) return Ok();
  unsubscribe();
  // A handler copied before the unsubscription may still be running: once this returns, the
  // change callback is never called again.
  { std::lock_guard<std::mutex> wait(st_->callback_mu); }
  json::Value p = json::Value::object();
  p["sub_id"] = id;
  return client_->Call(ctx, "sub.close", std::move(p));
}

}  // namespace kiv::rpc
