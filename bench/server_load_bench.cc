// One busy user's load on a server over TLS WebSockets on loopback, each measured as chat turns
// per second with the load and without it, in one run (the mock model answers at once):
//   - one client's turns while 20 live views of the sessions topic (a store of 6,000 sessions, at
//     the default interval, as the full-screen client opens them) follow every change;
//   - one client's turns on a session of 20,000 messages while 10 full-screen clients attached
//     to it read what each turn added (after_id), as the full-screen client does; and, for
//     comparison, while they read the whole session and its spend per turn, as it did before,
//     and while they only hear the stream and read nothing (what the stream alone costs);
//   - ten chatting clients' turns beside 40 idle connections;
//   - thirty chatting clients' turns beside one, and beside twenty, full-screen viewers (its four
//     live views: its session's row, its session's live activities, the live sessions and today's
//     spend, the last two every 5 s) of a store of 5,000 sessions and 150,000 messages;
//   - one client's turns on a session of 20,000 messages, every other turn calling `shell` (which
//     the client runs in 30 ms), while ten full-screen clients attached to it read after each turn
//     what they lack, as it does: from the message of the oldest call they saw running, else from
//     their last message (a server that does not say which message a call belongs to sends such
//     a read to the start of the session).
// Windows without and with the load alternate (twice each), and each window's turns go to fresh
// sessions (but the one of 20,000 messages), so that neither a growing transcript nor the
// machine's other work in one moment weighs on one side. The counter `ratio` is the rate under
// load over the rate without it.
#include "bench_main.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench_store.h"
#include "db/config/aliases.h"
#include "db/config/models.h"
#include "db/config/providers.h"
#include "db/transcript/session_workspace.h"
#include "db/transcript/sessions.h"
#include "llm/mock.h"
#include "rpc/turns/chat_client.h"
#include "toolhost/workspace/clientprotocol.h"
#include "wire_rig.h"

namespace KIV_BENCH_ID {

using namespace kiv;
using namespace std::chrono_literals;

const std::string kToken(64, 'l');
constexpr auto kWindow = 3s;
// The windows beside the viewers: longer than the 5 s interval of their wide views.
constexpr auto kViewWindow = 6s;
constexpr int kRounds = 2;
const std::string kLine = "one two three four five six seven eight nine ten eleven twelve";

struct Rig {
  bench::SessionBenchStore store;
  bench::LoopbackServer net;
  std::vector<std::unique_ptr<rpc::Client>> clients;  // every connection but net.client
  bool ok = false;

  explicit Rig(const std::string& name) : store(name) {
    if (!store.db) return;
    const Context ctx = Context::Background();
    auto prov = db::AddProvider(*store.db, ctx, "mock", "http://127.0.0.1:9/", "", "mock");
    if (!prov) return;
    auto model = db::AddModel(*store.db, ctx, prov->ID, "echo", "low");
    if (!model || !db::AddModelAlias(*store.db, ctx, "main", model->ID, "")) return;
    if (!store.db->Exec(ctx, "UPDATE projects SET host = 'caller'")) return;
    auto mock = std::make_shared<llm::Mock>();
    mock->prefix = "[mock] ";
    agent::ProviderTable table;
    table["mock"] = mock;
    if (!net.Start(*store.db, kToken, std::move(table))) return;
    toolhost::RegisterWorkspaceHandlers(*net.client);
    ok = true;
  }
  ~Rig() {
    for (auto& c : clients) c->Close();
  }
  rpc::Client* Dial() {
    auto c = net.Dial();
    if (!c) return nullptr;
    toolhost::RegisterWorkspaceHandlers(*c);
    clients.push_back(std::move(c));
    return clients.back().get();
  }
  int64_t Session() {
    const int64_t id = store.NewSession();
    if (id != 0 && !db::SetSessionWorkspace(*store.db, Context::Background(), id, store.dir.string())) return 0;
    return id;
  }
};

// Turns the (client, session) pairs finish within the window, run side by side. A chatter whose
// turn fails stops and is counted in failed.
int64_t turnsIn(const std::vector<std::pair<rpc::Client*, int64_t>>& chatters, int64_t& failed,
                std::chrono::nanoseconds window = kWindow, const std::function<std::string(int)>& line = {}) {
  std::atomic<int64_t> turns{0}, failures{0};
  const auto end = std::chrono::steady_clock::now() + window;
  std::vector<std::thread> threads;
  for (const auto& [client, sid] : chatters) {
    threads.emplace_back([&, client = client, sid = sid] {
      for (int n = 0; std::chrono::steady_clock::now() < end; ++n) {
        const std::string text = line ? line(n) : kLine;
        if (client == nullptr || !rpc::ChatSend(*client, Context::Background(), sid, text, nullptr, nullptr)) {
          ++failures;
          return;
        }
        ++turns;
      }
    });
  }
  for (auto& t : threads) t.join();
  failed += failures.load();
  return turns.load();
}

void report(benchmark::State& state, int64_t alone, int64_t loaded, int64_t failed_alone, int64_t failed_loaded,
            std::chrono::nanoseconds window = kWindow) {
  if (alone <= 0) {
    state.SkipWithError("no turn finished without the load");
    return;
  }
  const double secs = std::chrono::duration<double>(window).count() * kRounds;
  state.counters["turns_per_s_alone"] = static_cast<double>(alone) / secs;
  state.counters["turns_per_s_loaded"] = static_cast<double>(loaded) / secs;
  state.counters["ratio"] = static_cast<double>(loaded) / static_cast<double>(alone);
  state.counters["failed_alone"] = static_cast<double>(failed_alone);
  state.counters["failed_loaded"] = static_cast<double>(failed_loaded);
}

// Alternates windows without and with the load: load() puts it on and returns what takes it off
// again when destroyed; chatters() gives the (client, session) pairs of one window.
template <class Load, class Chatters>
void alternate(benchmark::State& state, Load load, Chatters chatters, std::chrono::nanoseconds window = kWindow,
               const std::function<std::string(int)>& line = {}) {
  int64_t alone = 0, loaded = 0, failed_alone = 0, failed_loaded = 0;
  for (int round = 0; round < kRounds; ++round) {
    alone += turnsIn(chatters(), failed_alone, window, line);
    auto on = load();
    if (!on) {
      state.SkipWithError("the load did not start");
      return;
    }
    loaded += turnsIn(chatters(), failed_loaded, window, line);
  }
  report(state, alone, loaded, failed_alone, failed_loaded, window);
}

void BM_TurnsBeside20LiveViewsOf6000Sessions(benchmark::State& state) {
  Rig rig("server-load-views");
  if (!rig.ok) {
    state.SkipWithError("rig did not start");
    return;
  }
  const Context ctx = Context::Background();
  (void)rig.store.db->Exec(ctx, "BEGIN");
  for (int i = 0; i < 6000; ++i) rig.store.NewSession();
  (void)rig.store.db->Exec(ctx, "COMMIT");
  std::vector<rpc::Client*> viewers;
  for (int i = 0; i < 20; ++i) viewers.push_back(rig.Dial());
  for (auto _ : state) {
    alternate(
        state,
        [&] {
          auto views = std::make_unique<std::vector<std::unique_ptr<rpc::Watch>>>();
          for (rpc::Client* c : viewers) {
            if (c == nullptr) return decltype(views)();
            auto w = rpc::OpenWatch(*c, ctx, "sessions", std::nullopt, 0);
            if (!w) return decltype(views)();
            views->push_back(std::move(*w));
          }
          return views;
        },
        [&] { return std::vector<std::pair<rpc::Client*, int64_t>>{{rig.net.client.get(), rig.Session()}}; });
  }
}

// A client attached to a session that, at the end of each turn of it, reads the session's
// messages (only those after the last it holds, or all of them) and its usage, one read at a
// time, as the full-screen client does.
class Watcher {
 public:
  // park: the session the connection attaches to when the watcher goes, so that it no longer
  // hears this one's stream.
  enum class Reads { kWhatFollows, kWhole, kNone };
  Watcher(rpc::Client& c, int64_t sid, int64_t park, Reads reads) : c_(c), sid_(sid), park_(park), reads_(reads) {
    (void)c_.Call(Context::Background(), "session.attach", json::Value{{"session_id", sid}});
    last_ = readAfter(0);
    unsub_ = c_.Subscribe("chat.done", [this](const rpc::Notification& n) {
      if (!n.params || n.params->value("session_id", int64_t{0}) != sid_) return;
      std::lock_guard<std::mutex> g(mu_);
      due_ = true;
      cv_.notify_all();
    });
    reader_ = std::thread([this] { loop(); });
  }
  ~Watcher() {
    unsub_();
    {
      std::lock_guard<std::mutex> g(mu_);
      stop_ = true;
      cv_.notify_all();
    }
    reader_.join();
    (void)c_.Call(Context::Background(), "session.attach", json::Value{{"session_id", park_}});
  }

 private:
  void loop() {
    for (;;) {
      {
        std::unique_lock<std::mutex> lk(mu_);
        cv_.wait(lk, [&] { return stop_ || due_; });
        if (stop_) return;
        due_ = false;
      }
      if (reads_ == Reads::kNone) continue;
      // Reads start at least 250 ms apart, as the full-screen client's do (the reads of the
      // whole session, as it did before, followed each other at once).
      if (reads_ == Reads::kWhatFollows) std::this_thread::sleep_until(started_ + 250ms);
      started_ = std::chrono::steady_clock::now();
      const int64_t last = readAfter(reads_ == Reads::kWhole ? 0 : last_);
      if (last > last_) last_ = last;
    }
  }
  // The id of the last message read (0 when none or on a failure). A whole read also reads the
  // tree's spend; a read of what follows leaves it to the session's live row.
  int64_t readAfter(int64_t after) {
    json::Value params{{"session_id", sid_}};
    if (after > 0) params["after_id"] = after;
    json::Value out;
    if (!c_.Call(Context::Background(), "session.messages", params, &out)) return 0;
    if (after == 0) {
      json::Value usage;
      (void)c_.Call(Context::Background(), "session.usage", json::Value{{"session_id", sid_}}, &usage);
    }
    const auto& msgs = out["messages"];
    return msgs.empty() ? 0 : msgs.back().value("id", int64_t{0});
  }

  rpc::Client& c_;
  const int64_t sid_;
  const int64_t park_;
  const Reads reads_;
  int64_t last_ = 0;  // reader thread only (after construction)
  std::chrono::steady_clock::time_point started_;  // reader thread only: when its last read began
  std::function<void()> unsub_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool due_ = false;   // guarded by mu_
  bool stop_ = false;  // guarded by mu_
  std::thread reader_;
};

void attachedRun(benchmark::State& state, Watcher::Reads reads) {
  Rig rig("server-load-attached");
  if (!rig.ok) {
    state.SkipWithError("rig did not start");
    return;
  }
  const Context ctx = Context::Background();
  const int64_t sid = rig.Session();
  (void)rig.store.db->Exec(ctx, "BEGIN");
  for (int i = 0; i < 10000; ++i) {
    (void)rig.store.db->Exec(
        ctx, "INSERT INTO messages (session_id, role, content, created_at) VALUES (?, 'user', ?, 1), (?, 'assistant', ?, 1)",
        sid, kLine, sid, "[mock] " + kLine);
  }
  (void)rig.store.db->Exec(ctx, "COMMIT");
  const int64_t park = rig.Session();
  std::vector<rpc::Client*> attached;
  for (int i = 0; i < 10; ++i) attached.push_back(rig.Dial());
  for (auto _ : state) {
    alternate(
        state,
        [&] {
          auto watchers = std::make_unique<std::vector<std::unique_ptr<Watcher>>>();
          for (rpc::Client* c : attached) {
            if (!c) return decltype(watchers)();
            watchers->push_back(std::make_unique<Watcher>(*c, sid, park, reads));
          }
          return watchers;
        },
        [&] { return std::vector<std::pair<rpc::Client*, int64_t>>{{rig.net.client.get(), sid}}; });
  }
}

void BM_TurnsOnA20000MessageSessionWith10AttachedClients(benchmark::State& state) {
  attachedRun(state, Watcher::Reads::kWhatFollows);
}
void BM_TurnsOnA20000MessageSessionWith10ClientsReadingItWhole(benchmark::State& state) {
  attachedRun(state, Watcher::Reads::kWhole);
}
void BM_TurnsOnA20000MessageSessionWith10ClientsHearingOnly(benchmark::State& state) {
  attachedRun(state, Watcher::Reads::kNone);
}

struct IdleSet {
  std::vector<std::unique_ptr<rpc::Client>> conns;
  ~IdleSet() {
    for (auto& c : conns) c->Close();
  }
};

void BM_TenChattersBeside40IdleConnections(benchmark::State& state) {
  Rig rig("server-load-idle");
  if (!rig.ok) {
    state.SkipWithError("rig did not start");
    return;
  }
  std::vector<rpc::Client*> clients;
  for (int i = 0; i < 10; ++i) clients.push_back(i == 0 ? rig.net.client.get() : rig.Dial());
  for (auto _ : state) {
    alternate(
        state,
        [&] {
          // Connections that send nothing, closed again when the window is over.
          auto idle = std::make_unique<IdleSet>();
          for (int i = 0; i < 40; ++i) {
            auto c = rig.net.Dial();
            if (!c) return decltype(idle)();
            idle->conns.push_back(std::move(c));
          }
          return idle;
        },
        [&] {
          std::vector<std::pair<rpc::Client*, int64_t>> out;
          for (rpc::Client* c : clients) {
            const int64_t sid = rig.Session();
            if (c != nullptr) (void)c->Call(Context::Background(), "session.attach", json::Value{{"session_id", sid}});
            out.emplace_back(c, sid);
          }
          return out;
        });
  }
}


// ---- thirty chatters beside full-screen viewers of a large store ----

// The four live views a full-screen client keeps open on a session.
struct Viewer {
  std::vector<std::unique_ptr<rpc::Watch>> views;
};

void viewersRun(benchmark::State& state, int viewers_n) {
  Rig rig("server-load-viewers");
  if (!rig.ok) {
    state.SkipWithError("rig did not start");
    return;
  }
  const Context ctx = Context::Background();
  // 5,000 sessions of 30 messages each, today's, with tokens, so the session list's and the
  // spend's sums have rows to add.
  const int64_t now_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  (void)rig.store.db->Exec(ctx, "BEGIN");
  std::vector<int64_t> stored;
  for (int i = 0; i < 5000; ++i) {
    const int64_t sid = rig.store.NewSession();
    stored.push_back(sid);
    for (int k = 0; k < 15; ++k) {
      (void)rig.store.db->Exec(ctx,
                               "INSERT INTO messages (session_id, role, content, tokens_in, tokens_out, created_at) "
                               "VALUES (?, 'user', ?, 0, 0, ?), (?, 'assistant', ?, 1200, 80, ?)",
                               sid, kLine, now_ms, sid, "[mock] " + kLine, now_ms);
    }
  }
  (void)rig.store.db->Exec(ctx, "COMMIT");
  std::vector<rpc::Client*> chatters;
  for (int i = 0; i < 30; ++i) chatters.push_back(i == 0 ? rig.net.client.get() : rig.Dial());
  std::vector<rpc::Client*> viewers;
  for (int i = 0; i < viewers_n; ++i) viewers.push_back(rig.Dial());
  const int64_t day = now_ms / 1000 - 3600;
  for (auto _ : state) {
    alternate(
        state,
        [&] {
          auto on = std::make_unique<std::vector<Viewer>>();
          for (size_t i = 0; i < viewers.size(); ++i) {
            rpc::Client* c = viewers[i];
            if (c == nullptr) return decltype(on)();
            const int64_t sid = stored[i * 97 % stored.size()];
            Viewer v;
            auto open = [&](const std::string& topic, json::Value filter, int64_t interval) {
              auto w = rpc::OpenWatch(*c, ctx, topic, std::move(filter), interval);
              if (!w) return false;
              v.views.push_back(std::move(*w));
              return true;
            };
            if (!open("sessions", json::Value{{"ids", json::Value::array({sid})}}, 0) ||
                !open("activities", json::Value{{"session_id", sid}, {"live", true}}, 0) ||
                !open("sessions", json::Value{{"live", true}}, 5000) ||
                !open("spend", json::Value{{"since", day}}, 5000)) {
              return decltype(on)();
            }
            on->push_back(std::move(v));
          }
          return on;
        },
        [&] {
          std::vector<std::pair<rpc::Client*, int64_t>> out;
          for (rpc::Client* c : chatters) out.emplace_back(c, rig.Session());
          return out;
        },
        kViewWindow);
  }
}

void BM_ThirtyChattersBesideOneFullScreenViewerOf5000Sessions(benchmark::State& state) { viewersRun(state, 1); }
void BM_ThirtyChattersBeside20FullScreenViewersOf5000Sessions(benchmark::State& state) { viewersRun(state, 20); }

// ---- full-screen readers of a session whose turns call tools ----

// A client attached to the session that reads, after each turn's end and at most every 250 ms,
// what it lacks as the full-screen client does: from the message of the oldest call it holds as
// pending or running (the whole session when the server does not say which message that is),
// else from its last message.
class FullScreenReader {
 public:
  FullScreenReader(rpc::Client& c, int64_t sid, int64_t park) : c_(c), sid_(sid), park_(park) {
    (void)c_.Call(Context::Background(), "session.attach", json::Value{{"session_id", sid}});
    read();
    unsub_ = c_.Subscribe("chat.done", [this](const rpc::Notification& n) {
      if (!n.params || n.params->value("session_id", int64_t{0}) != sid_) return;
      std::lock_guard<std::mutex> g(mu_);
      due_ = true;
      cv_.notify_all();
    });
    reader_ = std::thread([this] { loop(); });
  }
  ~FullScreenReader() {
    unsub_();
    {
      std::lock_guard<std::mutex> g(mu_);
      stop_ = true;
      cv_.notify_all();
    }
    reader_.join();
    (void)c_.Call(Context::Background(), "session.attach", json::Value{{"session_id", park_}});
  }
  int64_t whole_reads() const { return whole_.load(); }
  int64_t reads() const { return reads_.load(); }

 private:
  struct Held {
    std::string status;
    int64_t message = 0;
  };
  void loop() {
    for (;;) {
      {
        std::unique_lock<std::mutex> lk(mu_);
        cv_.wait(lk, [&] { return stop_ || due_; });
        if (stop_) return;
        due_ = false;
      }
      std::this_thread::sleep_until(started_ + 250ms);
      started_ = std::chrono::steady_clock::now();
      read();
    }
  }
  void read() {
    int64_t after = last_;
    for (const auto& [_, h] : calls_) {
      if (h.status != "pending" && h.status != "running") continue;
      after = h.message > 0 ? std::min(after, h.message - 1) : 0;
    }
    json::Value params{{"session_id", sid_}};
    if (after > 0) params["after_id"] = after;
    json::Value out;
    ++reads_;
    if (after == 0) ++whole_;
    if (!c_.Call(Context::Background(), "session.messages", params, &out)) return;
    if (after == 0) {
      calls_.clear();
      json::Value usage;
      (void)c_.Call(Context::Background(), "session.usage", json::Value{{"session_id", sid_}}, &usage);
    }
    for (const auto& c : out["tool_calls"]) {
      calls_[c.value("id", int64_t{0})] = Held{c.value("status", std::string()), c.value("message_id", int64_t{0})};
    }
    const auto& msgs = out["messages"];
    if (!msgs.empty()) last_ = std::max(last_, msgs.back().value("id", int64_t{0}));
  }

  rpc::Client& c_;
  const int64_t sid_;
  const int64_t park_;
  int64_t last_ = 0;                // reader thread only (after construction)
  std::map<int64_t, Held> calls_;   // reader thread only (after construction)
  std::chrono::steady_clock::time_point started_;
  std::atomic<int64_t> reads_{0}, whole_{0};
  std::function<void()> unsub_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool due_ = false;   // guarded by mu_
  bool stop_ = false;  // guarded by mu_
  std::thread reader_;
};

void BM_ToolCallingTurnsOnA20000MessageSessionWith10FullScreenReaders(benchmark::State& state) {
  Rig rig("server-load-tools");
  if (!rig.ok) {
    state.SkipWithError("rig did not start");
    return;
  }
  const Context ctx = Context::Background();
  const int64_t sid = rig.Session();
  (void)rig.store.db->Exec(ctx, "BEGIN");
  for (int i = 0; i < 10000; ++i) {
    (void)rig.store.db->Exec(
        ctx, "INSERT INTO messages (session_id, role, content, created_at) VALUES (?, 'user', ?, 1), (?, 'assistant', ?, 1)",
        sid, std::string(300, 'u'), sid, "[mock] " + std::string(300, 'a'));
  }
  (void)rig.store.db->Exec(ctx, "COMMIT");
  // The sending client runs the calls: 30 ms each.
  rig.net.client->OnRequest("tool.run", [](const Context& c, const json::Value&) -> Result<json::Value> {
    if (auto st = c.Sleep(30ms); !st) return Fail(st.error());
    return json::Value{{"output", "built\n"}};
  });
  const int64_t park = rig.Session();
  std::vector<rpc::Client*> attached;
  for (int i = 0; i < 10; ++i) attached.push_back(rig.Dial());
  int64_t reads = 0, whole = 0;
  for (auto _ : state) {
    alternate(
        state,
        [&] {
          struct On {
            std::vector<std::unique_ptr<FullScreenReader>> readers;
            int64_t* reads;
            int64_t* whole;
            ~On() {
              for (const auto& r : readers) {
                *reads += r->reads();
                *whole += r->whole_reads();
              }
            }
          };
          auto on = std::make_unique<On>();
          on->reads = &reads;
          on->whole = &whole;
          for (rpc::Client* c : attached) {
            if (!c) return decltype(on)();
            on->readers.push_back(std::make_unique<FullScreenReader>(*c, sid, park));
          }
          return on;
        },
        [&] { return std::vector<std::pair<rpc::Client*, int64_t>>{{rig.net.client.get(), sid}}; }, kWindow,
        [](int n) { return n % 2 == 0 ? std::string(R"(TOOL:shell:{"cmd":"make"})") : kLine; });
  }
  state.counters["reads"] = static_cast<double>(reads);
  state.counters["whole_reads"] = static_cast<double>(whole);
}

BENCHMARK(BM_TurnsBeside20LiveViewsOf6000Sessions)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_TurnsOnA20000MessageSessionWith10AttachedClients)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_TurnsOnA20000MessageSessionWith10ClientsReadingItWhole)
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();
BENCHMARK(BM_TurnsOnA20000MessageSessionWith10ClientsHearingOnly)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_TenChattersBeside40IdleConnections)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_ThirtyChattersBesideOneFullScreenViewerOf5000Sessions)
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();
BENCHMARK(BM_ThirtyChattersBeside20FullScreenViewersOf5000Sessions)
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();
BENCHMARK(BM_ToolCallingTurnsOnA20000MessageSessionWith10FullScreenReaders)
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

}  // namespace KIV_BENCH_ID

KIV_BENCH_MAIN();
