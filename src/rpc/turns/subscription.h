// Live table subscriptions: a peer opens a view of one topic ("sessions", "spend", "activities")
// with "sub.open" and gets every row at once; from then on "sub.update" notifications carry only
// the rows that changed or went away, numbered 1, 2, 3, ... per subscription, at most one per the
// subscription's minimum interval, and never one before the "sub.open" answer has been queued.
//
// One engine per server. Its own thread owns every subscription and takes the snapshots, one at
// a time, each bounded by kSnapshotLimit, on a read-only connection of its own to the store file
// (the store is in WAL mode, so a snapshot neither waits for nor holds up the turns' writes;
// a store that cannot be opened twice is read on its one connection); views of one topic with one filter share a snapshot
// (and its row hashes) until the topic changes again, so twenty views of a busy table cost one
// query per change, not twenty; a pump thread moves the store's change feed (the tables
// each commit touched) to it; the pacing timers are kept by the engine thread itself. Everyone
// else (the "sub." handlers, the disconnect clean-up, MarkDirty) hands it work through a mailbox
// that never blocks the sender: the clean-up runs on an I/O thread, which must not wait behind a
// snapshot. Commits that arrive while the engine is busy coalesce into one set of table names.
//
// What a peer can make the server hold is bounded: kMaxSubsPerConn subscriptions per connection,
// each with a filter of at most kMaxFilterBytes, a minimum interval of at most kMaxInterval.
//
// Thread-safety: every public operation may be called from any thread; Open and Close wait for
// the engine, so not from an I/O thread.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/log.h"
#include "rpc/transport/conn.h"
#include "rpc/transport/dispatch.h"

namespace kiv::db {
class DB;
class ChangeFeed;
}

namespace kiv::rpc {

class ConnServer;

// ---- wire records ----

// One row of a topic: its key and the row as the snapshot produced it.
struct SubRow {
  std::string key;
  json::Value row;

  json::Value ToJSON() const;
};

struct SubOpenParams {
  std::string topic;
  std::optional<json::Value> filter;  // absent (or null): none
  int64_t min_interval_ms = 0;        // 0: the default

  json::Value ToJSON() const;
  static Result<SubOpenParams> FromJSON(const json::Value& params);
};

struct SubOpenResult {
  int64_t sub_id = 0;
  std::vector<SubRow> rows;

  json::Value ToJSON() const;
  static Result<SubOpenResult> FromJSON(const json::Value& result);
};

// The params of "sub.update".
struct SubUpdateEvent {
  int64_t sub_id = 0;
  int64_t seq = 0;
  std::vector<SubRow> upsert;
  std::vector<std::string> remove;

  json::Value ToJSON() const;
  // Members of the wrong type, and malformed rows, read as absent.
  static SubUpdateEvent FromJSON(const json::Value& params);
};

// ---- topics ----

// A topic's rows in the order of its store query. filter is null when absent.
using SnapshotFn = std::function<Result<std::vector<SubRow>>(const Context&, db::DB&, const json::Value* filter)>;

struct Topic {
  std::string name;
  std::vector<std::string> tables;  // commits touching any of these make the topic's views dirty
  SnapshotFn snapshot;
};

// The topics, in their fixed order: sessions, spend, activities.
const std::vector<Topic>& Topics();

// Lower-case hex SHA-256 of a row's JSON text exactly as the snapshot produced it.
std::string rowHash(std::string_view row_json);

// ---- the engine ----

class SubscriptionEngine {
 public:
  static constexpr size_t kMaxSubsPerConn = 32;
  static constexpr size_t kMaxFilterBytes = 64u << 10;
  static constexpr std::chrono::milliseconds kSnapshotLimit{5000};
  static constexpr std::chrono::milliseconds kDefaultInterval{2000};
  static constexpr std::chrono::milliseconds kIntervalFloor{250};
  // A put-off update (back-pressure, a failed snapshot) is retried no sooner than this.
  static constexpr std::chrono::milliseconds kRetryDelay{500};
  // Ticks put off by an interval land on this grid, so that views of one topic and filter that
  // fired together fire together again and share their snapshot.
  static constexpr std::chrono::milliseconds kTickGrid{100};
  static constexpr size_t kSharedSnapshots = 256;
  // Longer intervals are held to this, so that deadlines stay far from overflow.
  static constexpr std::chrono::milliseconds kMaxInterval{24 * 3600 * 1000};

  // db may be absent (then every snapshot fails). Starts the engine and pump threads.
  // pump_start_for_test, when set, runs on the pump thread before it first waits on the feed: a
  // test makes the pump start late with it.
  SubscriptionEngine(db::DB* db, std::shared_ptr<Logger> logger, std::function<void()> pump_start_for_test = {});
  ~SubscriptionEngine();  // Stop
  SubscriptionEngine(const SubscriptionEngine&) = delete;
  SubscriptionEngine& operator=(const SubscriptionEngine&) = delete;

  // Ends both threads; afterwards Open answers "server is shutting down", Close finds nothing
  // and every subscription is gone. Idempotent.
  void Stop();

  // Takes the topic's snapshot and makes an unarmed subscription of conn. Waits for the engine,
  // bounded by ctx.
  Result<SubOpenResult> Open(const Context& ctx, const ConnPtr& conn, const SubOpenParams& params);
  // Lets updates flow, once the open answer is queued. Does not wait.
  void Arm(const ConnPtr& conn, int64_t sub_id);
  // Removes conn's subscription sub_id; fails when conn has none by that id.
  Status Close(const Context& ctx, const ServerConn* conn, int64_t sub_id);
  // Removes every subscription of a closing connection. Does not wait.
  void RemoveConn(const ServerConn* conn);
  // Marks every subscription of the topic dirty, as a commit to one of its tables would.
  void MarkDirty(const std::string& topic);

  // Test-only views of the engine thread's state.
  size_t SubscriptionsForTest() const { return live_subs_.load(); }
  size_t TimersForTest() const { return live_timers_.load(); }
  // Snapshots finished (successful or not).
  uint64_t SnapshotsForTest() const { return snapshots_.load(); }
  // Changes of a topic the engine has taken in (each makes its views look again).
  uint64_t TopicChangesForTest() const { return topic_changes_.load(); }

 private:
  // One topic+filter's rows as one snapshot produced them, with each row's hash: shared by every
  // view of that topic and filter until a commit touches the topic again.
  struct Shared {
    uint64_t gen = 0;  // the topic's generation it was taken at
    std::vector<SubRow> rows;
    std::vector<std::string> hashes;  // rowHash of rows[i]
  };
  struct Sub {
    int64_t id = 0;
    ConnPtr conn;
    const Topic* topic = nullptr;
    std::optional<json::Value> filter;
    std::string share_key;  // topic and filter text: views with one key share snapshots
    std::chrono::nanoseconds min_interval{0};
    int64_t seq = 0;                          // of the last update queued
    std::map<std::string, std::string> last;  // key -> rowHash, as the client last received it
    bool dirty = false;
    bool armed = false;
    std::optional<SteadyTime> timer;      // the pending tick
    std::optional<SteadyTime> last_fire;  // when the client's state was last brought up to date
  };
  // Runs on the engine thread with true, or with false when the engine stopped first.
  using Op = std::function<void(bool run)>;

  bool post(Op op);
  void engineLoop();
  // gen is the feed's generation read right after subscribing: a commit after it is never lost,
  // however late the pump thread starts.
  void pumpLoop(std::shared_ptr<db::ChangeFeed> feed, uint64_t gen);

  // ---- engine thread only ----
  Result<SubOpenResult> open(const ConnPtr& conn, const SubOpenParams& params);
  void remove(int64_t id);
  void markTopic(const Topic& topic);
  void schedule(Sub& s);
  void rearm(Sub& s);
  void startTimer(Sub& s, std::chrono::nanoseconds delay);
  void stopTimer(Sub& s);
  void tick(Sub& s);
  Result<std::vector<SubRow>> snapshot(const Topic& topic, const std::optional<json::Value>& filter);
  // The rows of key's topic and filter as of the topic's current generation: the shared
  // snapshot when one was taken since the topic last changed, else a new one (then shared).
  Result<std::shared_ptr<const Shared>> sharedSnapshot(const std::string& key, const Topic& topic,
                                                       const std::optional<json::Value>& filter);

  db::DB* const db_;
  // Snapshots are read here when it opened; only the engine thread uses it.
  std::unique_ptr<db::DB> reader_;
  const std::shared_ptr<Logger> logger_;
  Context ctx_ = Context::Background();  // ends at Stop: cancels the pump's wait and a snapshot
  CancelFunc cancel_;

  // The mailbox.
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Op> ops_;              // guarded by mu_
  std::set<std::string> tables_;    // guarded by mu_: changed since the engine last looked
  std::set<std::string> marks_;     // guarded by mu_: topic names
  bool stop_ = false;               // guarded by mu_

  // Engine thread only.
  std::map<int64_t, Sub> subs_;
  std::map<uint64_t, std::set<int64_t>> conn_subs_;  // connection id -> its subscriptions
  std::set<std::pair<SteadyTime, int64_t>> timers_;
  int64_t next_id_ = 0;
  std::map<const Topic*, uint64_t> topic_gen_;  // bumped by every change to a topic
  // Snapshots shared by key; an entry older than its topic's generation is taken again. At most
  // kSharedSnapshots keys: past that the table starts again.
  std::map<std::string, std::shared_ptr<const Shared>> shared_;

  std::atomic<size_t> live_subs_{0};
  std::atomic<size_t> live_timers_{0};
  std::atomic<uint64_t> snapshots_{0};
  std::atomic<uint64_t> topic_changes_{0};

  std::mutex stop_mu_;  // one Stop at a time
  bool stopped_ = false;  // guarded by stop_mu_
  std::thread engine_;
  std::thread pump_;
  std::shared_ptr<db::ChangeFeed> feed_;
};

// The "sub." family: "sub.open" writes its own answer (so that arming follows it), "sub.close"
// answers through the router; other names answer -32601.
// The "sub." methods: what they use of the server.
struct SubscribeFamily {
  ConnServer& conns;
  std::function<SubscriptionEngine*()> engine;  // made on first use
};
std::optional<Response> DispatchSubscribe(const SubscribeFamily& family, const Call& call);

}  // namespace kiv::rpc
