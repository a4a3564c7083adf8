// The RPC transport on loopback: round-trip latency of a small call and notification
// throughput over one TLS WebSocket, against the same payloads over a plain TLS socket echo
// (4-byte length prefix, no WebSocket framing, no JSON-RPC handling).
#include "bench_main.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <sys/resource.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "agent/service.h"
#include "bench_store.h"
#include "db/config/aliases.h"
#include "db/config/models.h"
#include "db/config/providers.h"
#include "db/projects/projects.h"
#include "db/transcript/session_workspace.h"
#include "db/transcript/sessions.h"
#include "llm/mock.h"
#include "netcfg/cert.h"
#include "rpc/turns/chat_client.h"
#include "rpc/transport/client.h"
#include "rpc/server.h"
#include "rpc/transport/wsconn.h"

namespace KIV_BENCH_ID {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using namespace kiv;

const std::string kToken(64, 'b');

struct Identity {
  std::string cert, key, fp;
};
const Identity& Ident() {
  static const Identity id = [] {
    auto c = netcfg::GenerateCert("127.0.0.1");
    return Identity{c->CertPEM, c->KeyPEM, *netcfg::Fingerprint(c->CertPEM)};
  }();
  return id;
}

json::Value SmallParams() {
  json::Value p = json::Value::object();
  p["session_id"] = 42;
  p["name"] = "main";
  return p;
}

struct RpcRig {
  std::unique_ptr<rpc::Server> server;
  std::unique_ptr<rpc::Client> client;
  uint16_t port = 0;
  RpcRig() {
    server = std::make_unique<rpc::Server>(nullptr, nullptr, kToken,
                                           std::make_shared<Logger>(StreamSink(), Logger::Format::kStructured,
                                                                    LogLevel::kError));
    server->conns().router().Install(rpc::Family::kModel, [](const rpc::Call& c) -> std::optional<rpc::Response> {
      return c.answer.result(c.req.params.value_or(nullptr));
    });
    auto p = server->Serve("127.0.0.1", 0, Ident().cert, Ident().key);
    if (!p) std::abort();
    port = *p;
    auto c = rpc::Client::Dial(Context::Background(), fmt::format("wss://127.0.0.1:{}/", port), kToken, Ident().fp);
    if (!c) std::abort();
    client = std::move(*c);
  }
  ~RpcRig() {
    client.reset();
    server->Shutdown();
  }
};

void BM_WebSocketCallRoundTrip(benchmark::State& state) {
  RpcRig rig;
  const auto params = SmallParams();
  for (auto _ : state) {
    json::Value out;
    if (!rig.client->Call(Context::Background(), "model.list", params, &out)) state.SkipWithError("call failed");
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_WebSocketCallRoundTrip)->UseRealTime();

void BM_WebSocketNotifications(benchmark::State& state) {
  RpcRig rig;
  const auto params = SmallParams();
  for (auto _ : state) {
    for (int i = 0; i < 1000; ++i) rig.client->Notify("tool.output", params);
    // Frames are read in order: one answer means every notification before it was read.
    (void)rig.client->Call(Context::Background(), "model.list", params, nullptr);
  }
  state.SetItemsProcessed(state.iterations() * 1000);
}
BENCHMARK(BM_WebSocketNotifications)->UseRealTime();

// ---- idle connections: what 200 authenticated peers that send nothing cost ----

// A field of /proc/self/status ("Threads", "VmRSS" in kB).
long StatusField(const std::string& name) {
  std::FILE* f = std::fopen("/proc/self/status", "r");
  if (f == nullptr) return -1;
  char line[256];
  long v = -1;
  while (std::fgets(line, sizeof line, f) != nullptr) {
    if (std::strncmp(line, name.c_str(), name.size()) == 0 && line[name.size()] == ':') {
      v = std::strtol(line + name.size() + 1, nullptr, 10);
      break;
    }
  }
  std::fclose(f);
  return v;
}

void BM_IdleConnections(benchmark::State& state) {
  constexpr int kConns = 200;
  for (auto _ : state) {
    state.PauseTiming();
    RpcRig rig;
    const long threads0 = StatusField("Threads");
    const long rss0 = StatusField("VmRSS");
    state.ResumeTiming();
    std::vector<std::unique_ptr<rpc::WsConn>> conns;
    for (int i = 0; i < kConns; ++i) {
      rpc::DialOptions o{fmt::format("wss://127.0.0.1:{}/", rig.port), {{"Authorization", "Bearer " + kToken}},
                         Ident().fp};
      auto ws = rpc::DialWs(Context::Background(), o);
      if (!ws) {
        state.SkipWithError("dial failed");
        return;
      }
      conns.push_back(std::move(*ws));
    }
    // Every connection registered on the server before measuring.
    while (rig.server->conns().Connections().size() < kConns + 1) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    state.PauseTiming();
    // Each dialled connection holds one client-side I/O thread of its own; the rest is the server's.
    state.counters["server_threads_per_conn"] =
        static_cast<double>(StatusField("Threads") - threads0 - kConns) / kConns;
    state.counters["rss_kB_per_conn_both_ends"] = static_cast<double>(StatusField("VmRSS") - rss0) / kConns;
    conns.clear();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_IdleConnections)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

// ---- a chat turn's tokens streamed to the caller, and fanned out to attached peers ----

// A store with the offline model bound to "main", a project run by the caller, and a server with
// the agent service over them.
struct ChatRig {
  bench::BenchStore store{"chat"};
  std::unique_ptr<agent::Service> svc;
  std::unique_ptr<rpc::Server> server;
  std::unique_ptr<rpc::Client> caller;
  std::vector<std::unique_ptr<rpc::Client>> others;
  int64_t project_id = 0;

  explicit ChatRig(int n_others) {
    const Context ctx = Context::Background();
    db::DB& db = *store.db;
    auto prov = db::AddProvider(db, ctx, "mock", "http://127.0.0.1:9/", "", "mock");
    auto model = db::AddModel(db, ctx, prov->ID, "echo", "low");
    (void)db::AddModelAlias(db, ctx, "main", model->ID, "");
    db::Project p;
    p.Name = "bench";
    p.Host = "caller";
    project_id = db::AddProject(db, ctx, p)->ID;
    agent::ProviderTable table;
    table["mock"] = std::make_shared<llm::Mock>();
    svc = agent::NewService(db, std::move(table));
    svc->Logger = std::make_shared<Logger>(StreamSink(), Logger::Format::kStructured, LogLevel::kError);
    server = std::make_unique<rpc::Server>(&db, svc.get(), kToken,
                                           std::make_shared<Logger>(StreamSink(), Logger::Format::kStructured,
                                                                    LogLevel::kError));
    auto port = server->Serve("127.0.0.1", 0, Ident().cert, Ident().key);
    if (!port) std::abort();
    const std::string url = fmt::format("wss://127.0.0.1:{}/", *port);
    auto c = rpc::Client::Dial(ctx, url, kToken, Ident().fp);
    if (!c) std::abort();
    caller = std::move(*c);
    for (int i = 0; i < n_others; ++i) {
      auto o = rpc::Client::Dial(ctx, url, kToken, Ident().fp);
      if (!o) std::abort();
      others.push_back(std::move(*o));
    }
  }
  ~ChatRig() {
    caller.reset();
    others.clear();
    server->Shutdown();
  }
  // A fresh session each turn, so every turn streams the same text from the same history.
  int64_t NewSession() {
    const Context ctx = Context::Background();
    auto s = db::CreateSession(*store.db, ctx, "bench", project_id, "");
    (void)db::SetSessionWorkspace(*store.db, ctx, s->ID, store.dir.string());
    return s->ID;
  }
};

void BM_ChatTurnTokens(benchmark::State& state) {
  const int n_others = static_cast<int>(state.range(0));
  constexpr int kWords = 4000;
  ChatRig rig(n_others);
  std::string text;
  for (int i = 0; i < kWords; ++i) text += fmt::format("w{} ", i);
  std::atomic<int64_t> fanned{0};
  std::vector<std::function<void()>> unsubs;
  for (auto& o : rig.others) {
    unsubs.push_back(o->Subscribe("chat.token", [&](const rpc::Notification&) { fanned.fetch_add(1); }));
  }
  int64_t tokens = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const int64_t sid = rig.NewSession();
    state.ResumeTiming();
    auto r =
        rpc::ChatSend(*rig.caller, Context::Background(), sid, text, [&](const std::string&) { ++tokens; }, nullptr);
    if (!r) state.SkipWithError(r.error().message().c_str());
  }
  for (auto& u : unsubs) u();
  state.SetItemsProcessed(tokens);
  state.counters["caller_tokens_per_turn"] = static_cast<double>(tokens) / state.iterations();
  if (n_others > 0) {
    // Copies to the other peers are dropped, not waited for, when a peer falls behind.
    state.counters["fanout_delivered_fraction"] =
        static_cast<double>(fanned.load()) / (static_cast<double>(tokens) * n_others);
  }
}
BENCHMARK(BM_ChatTurnTokens)->Arg(0)->Arg(10)->UseRealTime()->Unit(benchmark::kMillisecond);

// ---- the plain TLS socket echo ----

struct TlsRig {
  asio::io_context ioc;
  ssl::context server_ctx{ssl::context::tls_server};
  ssl::context client_ctx{ssl::context::tls_client};
  tcp::acceptor acceptor{ioc, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
  std::unique_ptr<ssl::stream<tcp::socket>> client;
  std::thread server_thread;

  TlsRig() {
    server_ctx.use_certificate_chain(asio::buffer(Ident().cert));
    server_ctx.use_private_key(asio::buffer(Ident().key), ssl::context::pem);
    client_ctx.set_verify_mode(ssl::verify_none);
    server_thread = std::thread([this] {
      boost::system::error_code ec;
      ssl::stream<tcp::socket> s(acceptor.accept(), server_ctx);
      s.next_layer().set_option(tcp::no_delay(true));
      s.handshake(ssl::stream_base::server, ec);
      std::string buf;
      for (;;) {
        uint32_t n = 0;
        if (asio::read(s, asio::buffer(&n, 4), ec) != 4) return;
        buf.resize(n & 0x7fffffff);
        if (asio::read(s, asio::buffer(buf), ec) != buf.size()) return;
        if (n & 0x80000000u) continue;  // one-way: no echo
        asio::write(s, asio::buffer(&n, 4), ec);
        asio::write(s, asio::buffer(buf), ec);
        if (ec) return;
      }
    });
    client = std::make_unique<ssl::stream<tcp::socket>>(ioc, client_ctx);
    client->next_layer().connect(acceptor.local_endpoint());
    client->next_layer().set_option(tcp::no_delay(true));
    client->handshake(ssl::stream_base::client);
  }
  ~TlsRig() {
    boost::system::error_code ec;
    client->next_layer().close(ec);
    server_thread.join();
  }
  void Send(const std::string& payload, bool one_way) {
    uint32_t n = static_cast<uint32_t>(payload.size()) | (one_way ? 0x80000000u : 0);
    asio::write(*client, asio::buffer(&n, 4));
    asio::write(*client, asio::buffer(payload));
  }
  void Receive(std::string& buf) {
    uint32_t n = 0;
    asio::read(*client, asio::buffer(&n, 4));
    buf.resize(n);
    asio::read(*client, asio::buffer(buf));
  }
};

// The same bytes the WebSocket carries for one call and one notification.
std::string CallFrame() {
  return rpc::EncodeRequest(rpc::Request{json::Value(1), "model.list", SmallParams()});
}
std::string NoteFrame() { return rpc::EncodeNotification(rpc::Notification{"tool.output", SmallParams()}); }

void BM_TlsSocketEchoRoundTrip(benchmark::State& state) {
  TlsRig rig;
  const std::string frame = CallFrame();
  std::string buf;
  for (auto _ : state) {
    rig.Send(frame, false);
    rig.Receive(buf);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_TlsSocketEchoRoundTrip)->UseRealTime();

void BM_TlsSocketOneWay(benchmark::State& state) {
  TlsRig rig;
  const std::string note = NoteFrame();
  const std::string call = CallFrame();
  std::string buf;
  for (auto _ : state) {
    for (int i = 0; i < 1000; ++i) rig.Send(note, true);
    rig.Send(call, false);
    rig.Receive(buf);
  }
  state.SetItemsProcessed(state.iterations() * 1000);
}
BENCHMARK(BM_TlsSocketOneWay)->UseRealTime();

// ---- the two side by side, in one run ----
// The ratios the transport is judged by. Each iteration measures a short block of the RPC form
// and then one of the plain TLS form, so both see the same load on a shared machine; the figures
// are medians over the blocks, which a neighbour's burst of work moves less than a mean.

using Clock = std::chrono::steady_clock;

// Threads of this process put to sleep and woken again, both ends together: what a round trip
// costs in wake-ups, steadier than its time on a shared machine.
long Switches() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_nvcsw;
}

// The same, split by the threads' names: which of them a round trip puts to sleep. The
// transport names its threads (kiv-conn: a dialled connection's I/O thread; kiv-io: the server's
// I/O threads; kiv-work: its workers); the rest here are the caller and the client's read loop.
std::map<std::string, long> SwitchesByThread() {
  std::map<std::string, long> out;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(e.path() / "comm");
    std::string name;
    if (!std::getline(comm, name)) continue;
    if (name != "kiv-conn" && name != "kiv-io" && name != "kiv-work") name = "other";
    std::ifstream status(e.path() / "status");
    std::string line;
    while (std::getline(status, line)) {
      if (line.starts_with("voluntary_ctxt_switches:")) out[name] += std::stol(line.substr(line.find(':') + 1));
    }
  }
  return out;
}

double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

void BM_CallVsEcho(benchmark::State& state) {
  RpcRig rpc;
  TlsRig tls;
  const auto params = SmallParams();
  const std::string frame = CallFrame();
  std::string buf;
  constexpr int kRounds = 20;
  std::vector<double> rpc_us, tls_us;
  long rpc_switches = 0, tls_switches = 0;
  std::map<std::string, long> by_thread;  // rpc blocks only
  for (auto _ : state) {
    const auto b0 = SwitchesByThread();
    const long s0 = Switches();
    auto t0 = Clock::now();
    for (int i = 0; i < kRounds; ++i) {
      json::Value out;
      if (!rpc.client->Call(Context::Background(), "model.list", params, &out)) state.SkipWithError("call failed");
    }
    auto t1 = Clock::now();
    const long s1 = Switches();
    // Threads that end within a block (an idle worker) take their count with them: the split is
    // close to, not exactly, the total.
    for (const auto& [name, n] : SwitchesByThread()) {
      auto it = b0.find(name);
      by_thread[name] += n - (it == b0.end() ? 0 : it->second);
    }
    const long s2 = Switches();
    auto t2 = Clock::now();
    for (int i = 0; i < kRounds; ++i) {
      tls.Send(frame, false);
      tls.Receive(buf);
    }
    auto t3 = Clock::now();
    const long s3 = Switches();
    rpc_switches += s1 - s0;
    tls_switches += s3 - s2;
    rpc_us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count() / kRounds);
    tls_us.push_back(std::chrono::duration<double, std::micro>(t3 - t2).count() / kRounds);
  }
  const double r = Median(rpc_us), t = Median(tls_us);
  const double rounds = static_cast<double>(state.iterations()) * kRounds;
  state.counters["rpc_call_us"] = r;
  state.counters["tls_echo_us"] = t;
  state.counters["call_over_echo"] = r / t;  // goal: at most 2
  state.counters["rpc_sleeps_per_call"] = static_cast<double>(rpc_switches) / rounds;
  state.counters["tls_sleeps_per_echo"] = static_cast<double>(tls_switches) / rounds;
  // Where the call's sleeps are: client I/O thread, server I/O thread, server worker, and the
  // caller with the client's read loop.
  state.counters["sleeps_client_io"] = static_cast<double>(by_thread["kiv-conn"]) / rounds;
  state.counters["sleeps_server_io"] = static_cast<double>(by_thread["kiv-io"]) / rounds;
  state.counters["sleeps_worker"] = static_cast<double>(by_thread["kiv-work"]) / rounds;
  state.counters["sleeps_caller"] = static_cast<double>(by_thread["other"]) / rounds;
}
BENCHMARK(BM_CallVsEcho)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(3);

void BM_NotificationsVsOneWay(benchmark::State& state) {
  RpcRig rpc;
  TlsRig tls;
  const auto params = SmallParams();
  const std::string note = NoteFrame();
  const std::string call = CallFrame();
  std::string buf;
  constexpr int kNotes = 200;
  std::vector<double> rpc_rate, tls_rate;
  for (auto _ : state) {
    auto t0 = Clock::now();
    for (int i = 0; i < kNotes; ++i) rpc.client->Notify("tool.output", params);
    // Frames are read in order: one answer means every notification before it was read.
    (void)rpc.client->Call(Context::Background(), "model.list", params, nullptr);
    auto t1 = Clock::now();
    for (int i = 0; i < kNotes; ++i) tls.Send(note, true);
    tls.Send(call, false);
    tls.Receive(buf);
    auto t2 = Clock::now();
    rpc_rate.push_back(kNotes / std::chrono::duration<double>(t1 - t0).count());
    tls_rate.push_back(kNotes / std::chrono::duration<double>(t2 - t1).count());
  }
  const double r = Median(rpc_rate), t = Median(tls_rate);
  state.counters["rpc_notes_per_s"] = r;
  state.counters["tls_writes_per_s"] = t;
  state.counters["notes_over_writes"] = r / t;  // goal: at least 0.5
}
BENCHMARK(BM_NotificationsVsOneWay)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(3);

}  // namespace

KIV_BENCH_MAIN();
