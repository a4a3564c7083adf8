#include "rpc/turns/subscription.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/crypto.h"
#include "base/format.h"
#include "db/core/db.h"
#include "db/work/activities.h"
#include "db/work/session_list.h"
#include "db/work/spend.h"
#include "rpc/transport/conn_server.h"

namespace kiv::rpc {

using namespace std::chrono_literals;

namespace {

// An unknown topic is echoed in the refusal (and the failure log line): only its head.
constexpr size_t kShownTopicBytes = 64;

const char kShuttingDown[] = "server is shutting down";
const char kNoSuchSub[] = "sub.close: no subscription with that sub_id on this connection";

Result<std::vector<SubRow>> sessionsSnapshot(const Context& ctx, db::DB& db, const json::Value* filter) {
  db::SessionListFilter f;
  if (filter != nullptr) {
    auto parsed = db::SessionListFilter::FromJSON(*filter);
    if (!parsed) return Fail(Wrap("bad filter", parsed.error()));
    f = std::move(*parsed);
  }
  auto rows = db::SessionListRows(db, ctx, f);
  if (!rows) return Fail(rows.error());
  std::vector<SubRow> out;
  out.reserve(rows->size());
  for (const auto& r : *rows) out.push_back(SubRow{std::to_string(r.ID), r.ToJSON()});
  return out;
}

Result<std::vector<SubRow>> spendSnapshot(const Context& ctx, db::DB& db, const json::Value* filter) {
  if (filter == nullptr) return Fail(std::string("the spend topic's filter names the day (db.SpendFilter, unix seconds)"));
  auto f = db::SpendFilter::FromJSON(*filter);
  if (!f) return Fail(Wrap("bad filter", f.error()));
  auto rows = db::SpendSince(db, ctx, f->Since);
  if (!rows) return Fail(rows.error());
  std::vector<SubRow> out;
  out.reserve(rows->size());
  for (const auto& r : *rows) out.push_back(SubRow{r.Currency, r.ToJSON()});
  return out;
}

Result<std::vector<SubRow>> activitiesSnapshot(const Context& ctx, db::DB& db, const json::Value* filter) {
  std::optional<db::ActivitiesFilter> f;
  if (filter != nullptr) {
    auto parsed = db::ActivitiesFilter::FromJSON(*filter);
    if (!parsed) return Fail(Wrap("bad filter", parsed.error()));
    f = *parsed;
  }
  auto rows = db::ActivityRows(db, ctx, f);
  if (!rows) return Fail(rows.error());
  std::vector<SubRow> out;
  out.reserve(rows->size());
  for (const auto& r : *rows) out.push_back(SubRow{std::to_string(r.ID), r.ToJSON()});
  return out;
}

std::string knownTopics() {
  std::string out;
  for (const auto& t : Topics()) {
    if (!out.empty()) out += ", ";
    out += t.name;
  }
  return out;
}

// Reads [{key, row}, ...]; where names the member in errors.
Result<std::vector<SubRow>> rowsFromJSON(const json::Value& v, std::string_view where) {
  std::vector<SubRow> out;
  if (v.is_null()) return out;
  if (!v.is_array()) return Fail(fmt::format("{}: {} where an array is expected", where, json::TypeText(v)));
  out.reserve(v.size());
  for (size_t i = 0; i < v.size(); ++i) {
    const auto& e = v[i];
    auto key = e.is_object() ? e.find("key") : e.end();
    if (!e.is_object() || key == e.end() || !key->is_string()) {
      return Fail(fmt::format("{}[{}]: a row without a text key", where, i));
    }
    auto row = e.find("row");
    out.push_back(SubRow{key->get<std::string>(), row == e.end() ? json::Value() : *row});
  }
  return out;
}

template <class T>
struct Slot {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<T> out;  // guarded by mu
  bool stopped = false;  // guarded by mu: the engine stopped before running the operation
};

}  // namespace

// ---- wire records ----

json::Value SubRow::ToJSON() const {
  json::Value j = json::Value::object();
  j["key"] = key;
  j["row"] = row;
  return j;
}

json::Value SubOpenParams::ToJSON() const {
  json::Value j = json::Value::object();
  j["topic"] = topic;
  if (filter) j["filter"] = *filter;
  if (min_interval_ms != 0) j["min_interval_ms"] = min_interval_ms;
  return j;
}

Result<SubOpenParams> SubOpenParams::FromJSON(const json::Value& params) {
  SubOpenParams p;
  auto r = json::RecordReader::Of(params);
  if (!r) return Fail(r.error());
  if (auto st = r->String("topic", p.topic); !st) return Fail(st.error());
  if (const auto* f = r->Find("filter"); f != nullptr && !f->is_null()) p.filter = *f;
  if (auto st = r->Int("min_interval_ms", p.min_interval_ms); !st) return Fail(st.error());
  return p;
}

json::Value SubOpenResult::ToJSON() const {
  json::Value j = json::Value::object();
  j["sub_id"] = sub_id;
  json::Value list = json::Value::array();
  for (const auto& r : rows) list.push_back(r.ToJSON());
  j["rows"] = std::move(list);
  return j;
}

Result<SubOpenResult> SubOpenResult::FromJSON(const json::Value& result) {
  SubOpenResult out;
  if (!result.is_object()) return Fail(fmt::format("{} where an object is expected", json::TypeText(result)));
  auto id = result.find("sub_id");
  if (id == result.end() || !id->is_number_integer()) return Fail(std::string("sub_id: not a whole number"));
  out.sub_id = id->get<int64_t>();
  if (auto rows = result.find("rows"); rows != result.end()) {
    auto read = rowsFromJSON(*rows, "rows");
    if (!read) return Fail(read.error());
    out.rows = std::move(*read);
  }
  return out;
}

json::Value SubUpdateEvent::ToJSON() const {
  json::Value j = json::Value::object();
  j["sub_id"] = sub_id;
  j["seq"] = seq;
  if (!upsert.empty()) {
    json::Value list = json::Value::array();
    for (const auto& r : upsert) list.push_back(r.ToJSON());
    j["upsert"] = std::move(list);
  }
  if (!remove.empty()) j["remove"] = remove;
  return j;
}

SubUpdateEvent SubUpdateEvent::FromJSON(const json::Value& params) {
  SubUpdateEvent ev;
  if (!params.is_object()) return ev;
  auto num = [&](const char* name, int64_t& out) {
    auto it = params.find(name);
    if (it != params.end() && it->is_number_integer()) out = it->get<int64_t>();
  };
  num("sub_id", ev.sub_id);
  num("seq", ev.seq);
  if (auto it = params.find("upsert"); it != params.end()) {
    if (auto rows = rowsFromJSON(*it, "upsert")) ev.upsert = std::move(*rows);
  }
  if (auto it = params.find("remove"); it != params.end() && it->is_array()) {
    for (const auto& k : *it) {
      if (k.is_string()) ev.remove.push_back(k.get<std::string>());
    }
  }
  return ev;
}

// ---- topics ----

const std::vector<Topic>& Topics() {
  static const std::vector<Topic> topics = {
      {"sessions", {"sessions", "messages", "projects", "model_costs"}, sessionsSnapshot},
      {"spend", {"messages", "models", "model_costs"}, spendSnapshot},
      {"activities", {"activities", "jobs"}, activitiesSnapshot},
  };
  return topics;
}

std::string rowHash(std::string_view row_json) { return Sha256Hex(row_json); }

// ---- the engine ----

SubscriptionEngine::SubscriptionEngine(db::DB* db, std::shared_ptr<Logger> logger,
                                       std::function<void()> pump_start_for_test)
    : db_(db), logger_(logger ? std::move(logger) : DefaultLogger()) {
  std::tie(ctx_, cancel_) = Context::WithCancel(Context::Background());
  if (db_ != nullptr) {
    feed_ = db_->SubscribeChanges();
    if (!db_->path().empty() && db_->path() != ":memory:") {
      if (auto r = db::DB::OpenReadOnly(db_->path())) {
        reader_ = std::move(*r);
      } else {
        logger_->Warn("subscription snapshots share the store's connection: no reader of their own",
                      {{"err", r.error()}});
      }
    }
  }
  // Read here, not on the pump thread: a commit between subscribing and the thread's first
  // look would otherwise count as seen, and its update would wait for some later commit.
  const uint64_t gen = feed_ ? feed_->Gen() : 0;
  engine_ = std::thread([this] {
    NameThread("kiv-subs");
    engineLoop();
  });
  if (feed_) {
    pump_ = std::thread([this, feed = feed_, gen, start = std::move(pump_start_for_test)] {
      NameThread("kiv-subs-pump");
      if (start) start();
      pumpLoop(feed, gen);
    });
  }
}

SubscriptionEngine::~SubscriptionEngine() { Stop(); }

void SubscriptionEngine::Stop() {
  std::lock_guard<std::mutex> once(stop_mu_);
  if (stopped_) return;
  stopped_ = true;
  {
    std::lock_guard<std::mutex> g(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  cancel_();  // outside mu_: it wakes the pump's wait on the feed and ends a running snapshot
  if (engine_.joinable()) engine_.join();
  if (pump_.joinable()) pump_.join();
  if (feed_) feed_->Close();
  reader_.reset();
}

bool SubscriptionEngine::post(Op op) {
  {
    std::lock_guard<std::mutex> g(mu_);
    if (stop_) return false;
    ops_.push_back(std::move(op));
  }
  cv_.notify_all();
  return true;
}

void SubscriptionEngine::pumpLoop(std::shared_ptr<db::ChangeFeed> feed, uint64_t gen) {
  for (;;) {
    auto up = feed->Wait(ctx_, gen);
    if (!up) return;  // the engine's context ended
    {
      std::lock_guard<std::mutex> g(mu_);
      if (stop_) return;
      tables_.insert(up->tables.begin(), up->tables.end());
    }
    cv_.notify_all();
    gen = up->gen;
  }
}

void SubscriptionEngine::engineLoop() {
  for (;;) {
    std::deque<Op> ops;
    std::set<std::string> tables, marks;
    {
      std::unique_lock<std::mutex> lk(mu_);
      for (;;) {
        if (stop_ || !ops_.empty() || !tables_.empty() || !marks_.empty()) break;
        if (timers_.empty()) {
          cv_.wait(lk);
        } else {
          const SteadyTime next = timers_.begin()->first;
          if (std::chrono::steady_clock::now() >= next) break;
          cv_.wait_until(lk, next);
        }
      }
      if (stop_) break;
      ops.swap(ops_);
      tables.swap(tables_);
      marks.swap(marks_);
    }
    for (auto& op : ops) op(true);
    for (const auto& name : marks) {
      for (const auto& t : Topics()) {
        if (t.name == name) markTopic(t);
      }
    }
    if (!tables.empty()) {
      for (const auto& t : Topics()) {
        if (std::any_of(t.tables.begin(), t.tables.end(), [&](const std::string& n) { return tables.contains(n); })) {
          markTopic(t);
        }
      }
    }
    // Due ticks: each may take a snapshot, so the clock is read again for every one.
    while (!timers_.empty() && timers_.begin()->first <= std::chrono::steady_clock::now()) {
      const int64_t id = timers_.begin()->second;
      auto it = subs_.find(id);
      if (it == subs_.end()) {
        timers_.erase(timers_.begin());
        live_timers_.store(timers_.size());
        continue;
      }
      tick(it->second);
    }
  }
  // Stopped: whoever waits on an operation hears so; the subscriptions go with the engine.
  std::deque<Op> left;
  {
    std::lock_guard<std::mutex> g(mu_);
    left.swap(ops_);
  }
  for (auto& op : left) op(false);
  subs_.clear();
  conn_subs_.clear();
  timers_.clear();
  shared_.clear();
  live_subs_.store(0);
  live_timers_.store(0);
}

void SubscriptionEngine::markTopic(const Topic& topic) {
  ++topic_gen_[&topic];
  topic_changes_.fetch_add(1);
  for (auto& [_, s] : subs_) {
    if (s.topic != &topic) continue;
    s.dirty = true;
    schedule(s);
  }
}

void SubscriptionEngine::startTimer(Sub& s, std::chrono::nanoseconds delay) {
  stopTimer(s);
  const SteadyTime at = std::chrono::steady_clock::now() + delay;
  s.timer = at;
  timers_.emplace(at, s.id);
  live_timers_.store(timers_.size());
}

void SubscriptionEngine::stopTimer(Sub& s) {
  if (!s.timer) return;
  timers_.erase({*s.timer, s.id});
  s.timer.reset();
  live_timers_.store(timers_.size());
}

namespace {

// A delay that ends on the next point of the grid at or after now + delay; none stays none.
std::chrono::nanoseconds onGrid(std::chrono::nanoseconds delay, std::chrono::nanoseconds grid) {
  if (delay <= std::chrono::nanoseconds(0)) return delay;
  const auto at = (std::chrono::steady_clock::now() + delay).time_since_epoch();
  const auto up = (at + grid - std::chrono::nanoseconds(1)) / grid * grid;
  return delay + (up - at);
}

}  // namespace

void SubscriptionEngine::schedule(Sub& s) {
  if (!s.armed || !s.dirty || s.timer) return;
  std::chrono::nanoseconds delay{0};
  if (s.last_fire) delay = std::max(std::chrono::nanoseconds(0), s.min_interval - (std::chrono::steady_clock::now() - *s.last_fire));
  startTimer(s, onGrid(delay, kTickGrid));
}

void SubscriptionEngine::rearm(Sub& s) {
  std::chrono::nanoseconds delay = kRetryDelay;
  if (s.last_fire) {
    delay = std::max<std::chrono::nanoseconds>(kRetryDelay, s.min_interval - (std::chrono::steady_clock::now() - *s.last_fire));
  }
  startTimer(s, onGrid(delay, kTickGrid));
}

Result<std::vector<SubRow>> SubscriptionEngine::snapshot(const Topic& topic, const std::optional<json::Value>& filter) {
  if (db_ == nullptr) return Fail(std::string("no store is open on this server"));
  auto [ctx, cancel] = Context::WithTimeout(ctx_, kSnapshotLimit);
  db::DB* from = db_;
  if (reader_) {
    // The change feed hears of a commit from inside it, before other connections can see it;
    // the commit has ended once the store's connection is free, and a read started after that
    // sees it.
    int64_t one = 0;
    if (auto st = db_->QueryRow(ctx, "SELECT 1").Scan({&one}); !st) {
      cancel();
      return Fail(st.error());
    }
    from = reader_.get();
  }
  auto rows = topic.snapshot(ctx, *from, filter ? &*filter : nullptr);
  cancel();
  snapshots_.fetch_add(1);
  return rows;
}

Result<std::shared_ptr<const SubscriptionEngine::Shared>> SubscriptionEngine::sharedSnapshot(
    const std::string& key, const Topic& topic, const std::optional<json::Value>& filter) {
  const uint64_t gen = topic_gen_[&topic];
  if (auto it = shared_.find(key); it != shared_.end() && it->second->gen == gen) return it->second;
  auto rows = snapshot(topic, filter);
  if (!rows) return Fail(rows.error());
  auto out = std::make_shared<Shared>();
  out->gen = gen;
  out->hashes.reserve(rows->size());
  for (const auto& r : *rows) out->hashes.push_back(rowHash(json::Encode(r.row)));
  out->rows = std::move(*rows);
  if (shared_.size() >= kSharedSnapshots && !shared_.contains(key)) shared_.clear();
  shared_[key] = out;
  return std::shared_ptr<const Shared>(std::move(out));
}

Result<SubOpenResult> SubscriptionEngine::open(const ConnPtr& conn, const SubOpenParams& p) {
  const Topic* topic = nullptr;
  for (const auto& t : Topics()) {
    if (t.name == p.topic) topic = &t;
  }
  if (topic == nullptr) {
    std::string shown = p.topic.size() > kShownTopicBytes ? p.topic.substr(0, kShownTopicBytes) + "..." : p.topic;
    return Fail(fmt::format("unknown topic {} (known: {})", Quote(shown), knownTopics()));
  }
  if (p.min_interval_ms < 0) return Fail(fmt::format("min_interval_ms {} is negative", p.min_interval_ms));
  std::chrono::nanoseconds interval = kDefaultInterval;
  if (p.min_interval_ms > 0) {
    interval = std::clamp<std::chrono::milliseconds>(std::chrono::milliseconds(std::min<int64_t>(p.min_interval_ms, kMaxInterval.count())),
                                                     kIntervalFloor, kMaxInterval);
  }
  // A connection whose writer has ended is being cleaned up (its removal is posted after the
  // writer halts): a subscription made now would outlive it.
  if (conn->writer().Done()) return Fail(std::string("the connection is closing"));
  if (auto it = conn_subs_.find(conn->id()); it != conn_subs_.end() && it->second.size() >= kMaxSubsPerConn) {
    return Fail(fmt::format("too many subscriptions on this connection ({} open) — close one with sub.close first",
                            it->second.size()));
  }

  std::string key = topic->name + '\n' + (p.filter ? json::Encode(*p.filter) : std::string());
  auto shared = sharedSnapshot(key, *topic, p.filter);
  if (!shared) {
    return Fail(WrapText(fmt::format("topic {}: {}", Quote(topic->name), shared.error().message()), shared.error()));
  }

  Sub s;
  s.id = ++next_id_;
  s.conn = conn;
  s.topic = topic;
  s.filter = p.filter;
  s.share_key = std::move(key);
  s.min_interval = interval;
  const auto& rows = (*shared)->rows;
  for (size_t i = 0; i < rows.size(); ++i) s.last[rows[i].key] = (*shared)->hashes[i];
  const int64_t id = s.id;
  subs_.emplace(id, std::move(s));
  conn_subs_[conn->id()].insert(id);
  live_subs_.store(subs_.size());
  return SubOpenResult{id, rows};
}

void SubscriptionEngine::remove(int64_t id) {
  auto it = subs_.find(id);
  if (it == subs_.end()) return;
  stopTimer(it->second);
  const uint64_t conn_id = it->second.conn->id();
  const std::string key = std::move(it->second.share_key);
  subs_.erase(it);
  // A snapshot no view shares any more is not kept.
  if (std::none_of(subs_.begin(), subs_.end(), [&](const auto& e) { return e.second.share_key == key; })) {
    shared_.erase(key);
  }
  if (auto c = conn_subs_.find(conn_id); c != conn_subs_.end()) {
    c->second.erase(id);
    if (c->second.empty()) conn_subs_.erase(c);
  }
  live_subs_.store(subs_.size());
}

void SubscriptionEngine::tick(Sub& s) {
  stopTimer(s);
  if (!s.armed || !s.dirty) return;

  auto shared = sharedSnapshot(s.share_key, *s.topic, s.filter);
  if (!shared) {
    logger_->Warn("subscription snapshot failed", {{"topic", s.topic->name}, {"sub_id", s.id}, {"err", shared.error()}});
    rearm(s);
    return;
  }
  std::map<std::string, std::string> now_hashes;
  SubUpdateEvent ev;
  ev.sub_id = s.id;
  const auto& rows = (*shared)->rows;
  for (size_t i = 0; i < rows.size(); ++i) {
    const std::string& h = (*shared)->hashes[i];
    auto old = s.last.find(rows[i].key);
    const bool changed = old == s.last.end() || old->second != h;
    now_hashes[rows[i].key] = h;
    if (changed) ev.upsert.push_back(rows[i]);
  }
  for (const auto& [key, _] : s.last) {
    if (!now_hashes.contains(key)) ev.remove.push_back(key);
  }
  if (ev.upsert.empty() && ev.remove.empty()) {
    s.last = std::move(now_hashes);
    s.dirty = false;
    s.last_fire = std::chrono::steady_clock::now();
    return;
  }
  ConnWriter& w = s.conn->writer();
  if (w.Done()) return;  // the connection is going away; its clean-up removes the subscription
  if (w.Backlogged()) {
    rearm(s);
    return;
  }
  ev.seq = s.seq + 1;
  std::string frame = EncodeNotification(Notification{"sub.update", ev.ToJSON()});
  if (!w.DropEnqueue(std::move(frame))) {
    rearm(s);  // nothing changed: the next tick recomputes the difference from the same `last`
    return;
  }
  s.seq = ev.seq;
  s.last = std::move(now_hashes);
  s.dirty = false;
  s.last_fire = std::chrono::steady_clock::now();
}

Result<SubOpenResult> SubscriptionEngine::Open(const Context& ctx, const ConnPtr& conn, const SubOpenParams& params) {
  auto slot = std::make_shared<Slot<Result<SubOpenResult>>>();
  bool posted = post([this, slot, conn, params](bool run) {
    std::optional<Result<SubOpenResult>> out;
    if (run) out = open(conn, params);
    std::lock_guard<std::mutex> g(slot->mu);
    if (out) {
      slot->out = std::move(*out);
    } else {
      slot->stopped = true;
    }
    slot->cv.notify_all();
  });
  if (!posted) return Fail(std::string(kShuttingDown));
  std::unique_lock<std::mutex> lk(slot->mu);
  if (auto st = ctx.Wait(lk, slot->cv, [&] { return slot->out.has_value() || slot->stopped; }); !st) {
    return Fail(st.error());
  }
  if (slot->stopped) return Fail(std::string(kShuttingDown));
  return std::move(*slot->out);
}

void SubscriptionEngine::Arm(const ConnPtr& conn, int64_t sub_id) {
  (void)post([this, conn_id = conn->id(), sub_id](bool run) {
    if (!run) return;
    auto it = subs_.find(sub_id);
    if (it == subs_.end() || it->second.conn->id() != conn_id || it->second.armed) return;
    it->second.armed = true;
    schedule(it->second);
  });
}

Status SubscriptionEngine::Close(const Context& ctx, const ServerConn* conn, int64_t sub_id) {
  auto slot = std::make_shared<Slot<bool>>();
  bool posted = post([this, slot, conn_id = conn->id(), sub_id](bool run) {
    bool found = false;
    if (run) {
      auto it = subs_.find(sub_id);
      if (it != subs_.end() && it->second.conn->id() == conn_id) {
        remove(sub_id);
        found = true;
      }
    }
    std::lock_guard<std::mutex> g(slot->mu);
    slot->out = found;
    slot->cv.notify_all();
  });
  if (!posted) return Fail(std::string(kNoSuchSub));
  std::unique_lock<std::mutex> lk(slot->mu);
  if (auto st = ctx.Wait(lk, slot->cv, [&] { return slot->out.has_value(); }); !st) return st;
  if (!*slot->out) return Fail(std::string(kNoSuchSub));
  return Ok();
}

void SubscriptionEngine::RemoveConn(const ServerConn* conn) {
  (void)post([this, conn_id = conn->id()](bool run) {
    if (!run) return;
    auto it = conn_subs_.find(conn_id);
    if (it == conn_subs_.end()) return;
    const std::set<int64_t> ids = it->second;
    for (int64_t id : ids) remove(id);
  });
}

void SubscriptionEngine::MarkDirty(const std::string& topic) {
  {
    std::lock_guard<std::mutex> g(mu_);
    if (stop_) return;
    marks_.insert(topic);
  }
  cv_.notify_all();
}

// ---- the server's side ----

std::optional<Response> DispatchSubscribe(const SubscribeFamily& family, const Call& call) {
  const json::Value params = call.req.params.value_or(json::Value());
  if (call.req.method == "sub.open") {
    auto p = SubOpenParams::FromJSON(params);
    if (!p) return call.answer.error(p.error());
    if (p->filter) {
      const size_t bytes = json::Encode(*p->filter).size();
      if (bytes > SubscriptionEngine::kMaxFilterBytes) {
        return call.answer.error(
            Errorf("filter is {} bytes, over the limit of {} — narrow it", bytes, SubscriptionEngine::kMaxFilterBytes));
      }
    }
    SubscriptionEngine* engine = family.engine();
    auto out = engine->Open(call.req_ctx, *call.conn, *p);
    if (!out) return call.answer.error(out.error());
    const int64_t id = out->sub_id;
    // The answer is queued before the subscription is armed, so no update can overtake it.
    if (!family.conns.WriteErr(*call.conn, EncodeResponse(ResultResponse(call.req.id, out->ToJSON())))) {
      return std::nullopt;  // the connection is going: its clean-up removes the subscription
    }
    engine->Arm(*call.conn, id);
    return std::nullopt;
  }
  if (call.req.method == "sub.close") {
    int64_t id = 0;
    auto r = json::RecordReader::Of(params);
    if (!r) return call.answer.error(r.error());
    if (auto st = r->Int("sub_id", id); !st) return call.answer.error(st.error());
    if (auto st = family.engine()->Close(call.req_ctx, call.conn->get(), id); !st) {
      return call.answer.error(st.error());
    }
    json::Value res = json::Value::object();
    res["sub_id"] = id;
    return call.answer.result(std::move(res));
  }
  return MethodNotFound(call.req);
}

}  // namespace kiv::rpc
