// The server under hostile and slow peers, on loopback only:
//  - honest dials and calls while 2,000 silent TCP sockets are renewed every second (each lives
//    about a second, then a new one takes its place): success rate and latency of dial + call;
//  - honest dials and calls, one every 0.2 s, under floods of sockets that stall part way through
//    their upgrade (silent; one byte, then silence; TLS done and half an upgrade request), opened
//    at 500 and 2,000 a second and each held until the server drops it: success rate and p99 of
//    dial + call;
//  - a fresh connection's "toolhost.list" while 200 connections each wait in "session.create"
//    on a tool host that never answers: the call's latency;
//  - honest "session.list" calls on a connection of their own, on a quiet server and while two
//    peers send 63 MiB messages again and again, as 64 fragments and as 64 KiB fragments (the
//    fragment the project's own writers use): p50, p99 and max, on 1 and on 2 I/O threads;
//  - four connections sending a legal 63 MB message of 1,048,000 short strings at once, three
//    rounds: the server's peak resident memory, and what it holds 10 s after the last answer.
// The last two run the server in a child process of its own, whose memory is the server's alone.
// Every loop is bounded in count and in time and stops by itself.
#include "bench_main.h"

#include <utility>  // before Boost.Asio, which uses std::exchange without it
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <memory>
#include <thread>
#include <vector>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <csignal>
#include <fstream>
#include <sys/wait.h>

#include "bench_store.h"
#include "db/projects/projects.h"
#include "rpc/transport/wsconn.h"
#include "wire_rig.h"

namespace KIV_BENCH_ID {

using namespace kiv;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const std::string kToken(64, 'f');

struct Endpoint {
  std::string url;
  std::string fp;
  uint16_t port = 0;
};

// A server over the store with a certificate of its own; its URL and fingerprint in *ep.
std::unique_ptr<rpc::Server> Serve(db::DB& db, Endpoint* ep) {
  auto cert = netcfg::GenerateCert("127.0.0.1");
  if (!cert) return nullptr;
  auto server = std::make_unique<rpc::Server>(
      &db, nullptr, kToken, std::make_shared<Logger>(std::make_shared<MemorySink>(), Logger::Format::kStructured));
  auto port = server->Serve("127.0.0.1", 0, cert->CertPEM, cert->KeyPEM);
  if (!port) return nullptr;
  ep->port = *port;
  ep->url = fmt::format("wss://127.0.0.1:{}/rpc", *port);
  ep->fp = *netcfg::Fingerprint(cert->CertPEM);
  return server;
}

int SilentConnect(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

double Percentile(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(q * static_cast<double>(v.size())))];
}

// Honest peers meanwhile: a fresh dial and one "toolhost.list" every `every` (at most `most` of
// them, for `run`), each with 5 s to answer; their success rate and latency go to the counters.
void HonestCalls(const Endpoint& ep, std::chrono::nanoseconds run, int64_t most, std::chrono::nanoseconds every,
                 benchmark::State& state) {
  std::vector<double> ms;
  int64_t tried = 0, ok = 0;
  const auto end = Clock::now() + run;
  while (Clock::now() < end && tried < most) {
    ++tried;
    const auto t0 = Clock::now();
    auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 5s);
    auto c = rpc::Client::Dial(ctx, ep.url, kToken, ep.fp);
    if (c && (*c)->Call(ctx, "toolhost.list", std::nullopt)) {
      ++ok;
      ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    }
    cancel();
    if (c) (*c)->Close();
    std::this_thread::sleep_until(t0 + every);
  }
  state.counters["honest_tried"] = static_cast<double>(tried);
  state.counters["honest_ok_pct"] = tried > 0 ? 100.0 * static_cast<double>(ok) / static_cast<double>(tried) : 0;
  state.counters["p50_ms"] = Percentile(ms, 0.50);
  state.counters["p99_ms"] = Percentile(ms, 0.99);
  state.counters["max_ms"] = ms.empty() ? 0 : *std::max_element(ms.begin(), ms.end());
}

// A server over a throw-away store; null (and the benchmark skipped) when it did not start.
std::unique_ptr<rpc::Server> ServeBench(benchmark::State& state, bench::BenchStore& store, Endpoint* ep) {
  auto server = store.db ? Serve(*store.db, ep) : nullptr;
  if (!server) state.SkipWithError("server did not start");
  return server;
}

// 2,000 silent sockets, renewed in steps of 10 every 5 ms, for 10 s; an honest peer dials and
// calls every 50 ms meanwhile.
void BM_HonestCallsUnderSilentFlood(benchmark::State& state) {
  bench::BenchStore store("peer-flood");
  Endpoint ep;
  auto server = ServeBench(state, store, &ep);
  if (!server) return;
  constexpr size_t kSilent = 2000;
  constexpr auto kRun = 10s;
  for (auto _ : state) {
    std::atomic<bool> stop{false};
    std::atomic<int64_t> opened{0};
    std::thread flood([&] {
      std::deque<int> live;
      const auto end = Clock::now() + kRun + 2s;
      auto next = Clock::now();
      while (!stop.load() && Clock::now() < end) {
        for (int i = 0; i < 10; ++i) {
          if (int fd = SilentConnect(ep.port); fd >= 0) {
            live.push_back(fd);
            opened.fetch_add(1);
          }
          if (live.size() > kSilent) {
            ::close(live.front());
            live.pop_front();
          }
        }
        next += 5ms;
        std::this_thread::sleep_until(next);
      }
      for (int fd : live) ::close(fd);
    });
    // Let the flood fill its 2,000 first.
    std::this_thread::sleep_for(1s);
    HonestCalls(ep, kRun, 1000, 50ms, state);
    stop.store(true);
    flood.join();
    state.counters["silent_per_s"] = static_cast<double>(opened.load()) / 11.0;
  }
  server->Shutdown();
}
BENCHMARK(BM_HonestCallsUnderSilentFlood)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

namespace asio = boost::asio;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

// How a flood's sockets stall on their way through the upgrade.
enum class Stall : int64_t {
  kSilent = 0,            // connects, sends nothing
  kOneByte = 1,           // connects, sends one byte of a TLS record
  kHeadersUnfinished = 2  // finishes TLS, sends half an upgrade request
};

// One stalled socket; false when it could not even connect.
bool OpenStalled(asio::io_context& ioc, ssl::context& tls, uint16_t port, Stall stall,
                 std::deque<std::unique_ptr<ssl::stream<tcp::socket>>>& live) {
  auto s = std::make_unique<ssl::stream<tcp::socket>>(ioc, tls);
  boost::system::error_code ec;
  s->next_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
  if (ec) return false;
  if (stall == Stall::kOneByte) {
    const char first = 0x16;
    asio::write(s->next_layer(), asio::buffer(&first, 1), ec);
  } else if (stall == Stall::kHeadersUnfinished) {
    s->handshake(ssl::stream_base::client, ec);
    if (!ec) asio::write(*s, asio::buffer(std::string_view("GET / HTTP/1.1\r\nHost: x\r\n")), ec);
  }
  live.push_back(std::move(s));
  return true;
}

// Closes the sockets the server has closed (it dropped them), so that each is held exactly
// until then.
void ForgetDropped(std::deque<std::unique_ptr<ssl::stream<tcp::socket>>>& live) {
  std::erase_if(live, [](const auto& s) {
    pollfd p{s->next_layer().native_handle(), POLLIN, 0};
    if (::poll(&p, 1, 0) != 1) return false;
    char c;
    return ::recv(p.fd, &c, 1, MSG_PEEK | MSG_DONTWAIT) == 0 || (p.revents & (POLLHUP | POLLERR)) != 0;
  });
}

// Args: the stall, then sockets opened per second. 10 s of flood on one thread per 125 sockets
// a second (a TLS handshake each takes a thread's time), each renewing its share on a schedule
// and holding each socket until the server drops it (at most 500 per thread, the oldest closed
// past that); an honest dial + "toolhost.list" every 0.2 s meanwhile, each bounded by 5 s.
void BM_HonestCallsUnderStalledFlood(benchmark::State& state) {
  const auto stall = static_cast<Stall>(state.range(0));
  const int64_t per_second = state.range(1);
  bench::BenchStore store("stalled-flood");
  Endpoint ep;
  auto server = ServeBench(state, store, &ep);
  if (!server) return;
  const int kThreads = static_cast<int>(std::max<int64_t>(1, per_second / 125));
  constexpr size_t kHeldPerThread = 500;
  constexpr auto kRun = 10s;
  for (auto _ : state) {
    std::atomic<bool> stop{false};
    std::atomic<int64_t> opened{0};
    std::vector<std::thread> flood;
    const auto start = Clock::now();
    for (int t = 0; t < kThreads; ++t) {
      flood.emplace_back([&] {
        asio::io_context ioc;
        ssl::context tls(ssl::context::tls_client);
        tls.set_verify_mode(ssl::verify_none);
        std::deque<std::unique_ptr<ssl::stream<tcp::socket>>> live;
        const auto gap = std::chrono::nanoseconds(1s) * kThreads / per_second;
        const auto end = Clock::now() + kRun + 1s;
        auto next = Clock::now();
        int64_t n = 0;
        while (!stop.load() && Clock::now() < end) {
          if (OpenStalled(ioc, tls, ep.port, stall, live)) opened.fetch_add(1);
          if (++n % 64 == 0) ForgetDropped(live);
          while (live.size() > kHeldPerThread) live.pop_front();
          next += gap;
          std::this_thread::sleep_until(next);
        }
      });
    }
    // Let the flood fill the pending set first.
    std::this_thread::sleep_for(1s);
    HonestCalls(ep, kRun, 100, 200ms, state);
    stop.store(true);
    for (auto& t : flood) t.join();
    const double flooded_s = std::chrono::duration<double>(Clock::now() - start).count();
    state.counters["flood_per_s"] = static_cast<double>(opened.load()) / flooded_s;
  }
  server->Shutdown();
}
BENCHMARK(BM_HonestCallsUnderStalledFlood)
    ->ArgNames({"stall", "per_s"})
    ->ArgsProduct({{static_cast<int64_t>(Stall::kSilent), static_cast<int64_t>(Stall::kOneByte),
                    static_cast<int64_t>(Stall::kHeadersUnfinished)},
                   {500, 2000}})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// A raw peer: sends frames and reads whatever comes, answering nothing.
struct RawPeer {
  std::unique_ptr<rpc::WsConn> ws;
  std::thread reader;
  std::atomic<int64_t> requests{0};  // server requests seen

  bool Dial(const Endpoint& ep) {
    rpc::DialOptions o{ep.url, {{"Authorization", "Bearer " + kToken}}, ep.fp};
    auto d = rpc::DialWs(Context::Background(), o);
    if (!d) return false;
    ws = std::move(*d);
    return true;
  }
  void Send(const std::string& frame) { (void)ws->Write(frame, Context::Background(), 5s); }
  void Read() {
    reader = std::thread([this] {
      for (;;) {
        auto m = ws->Read();
        if (!m) return;
        if (m->find("\"method\":\"workspace.") != std::string::npos) requests.fetch_add(1);
      }
    });
  }
  ~RawPeer() {
    if (ws) ws->CloseNow();
    if (reader.joinable()) reader.join();
  }
};

void BM_FreshCallWhileManyWaitOnAHungHost(benchmark::State& state) {
  bench::BenchStore store("hung-host");
  Endpoint ep;
  auto server = ServeBench(state, store, &ep);
  if (!server) return;
  db::Project p;
  p.Name = "bench";
  p.Base = "/srv/bench";
  p.Host = "hung";
  p.Strategy = "worktree";
  if (!db::AddProject(*store.db, Context::Background(), p)) {
    state.SkipWithError("project not stored");
    return;
  }
  // The host registers, then answers nothing it is asked.
  RawPeer host;
  if (!host.Dial(ep)) {
    state.SkipWithError("host did not dial");
    return;
  }
  host.Send(R"({"jsonrpc":"2.0","id":1,"method":"toolhost.register","params":{"name":"hung","hostname":"box","username":"ann","pid":1}})");
  host.Read();
  constexpr int kWaiting = 200;
  std::vector<std::unique_ptr<RawPeer>> waiting;
  for (int i = 0; i < kWaiting; ++i) {
    auto peer = std::make_unique<RawPeer>();
    if (!peer->Dial(ep)) break;
    peer->Send(R"({"jsonrpc":"2.0","id":1,"method":"session.create","params":{"title":"b","project":"bench","cwd":"/tmp"}})");
    peer->Read();
    waiting.push_back(std::move(peer));
  }
  const auto until = Clock::now() + 30s;
  while (host.requests.load() < kWaiting && Clock::now() < until) std::this_thread::sleep_for(10ms);
  state.counters["waiting_on_host"] = static_cast<double>(host.requests.load());
  std::vector<double> ms;
  for (auto _ : state) {
    auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 10s);
    auto c = rpc::Client::Dial(ctx, ep.url, kToken, ep.fp);
    if (!c) {
      state.SkipWithError("fresh dial failed");
      cancel();
      break;
    }
    const auto t0 = Clock::now();
    auto st = (*c)->Call(ctx, "toolhost.list", std::nullopt);
    const double took = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    state.SetIterationTime(took / 1000.0);
    cancel();
    (*c)->Close();
    if (!st) {
      state.SkipWithError("toolhost.list failed");
      break;
    }
    ms.push_back(took);
  }
  state.counters["p50_ms"] = Percentile(ms, 0.50);
  state.counters["p99_ms"] = Percentile(ms, 0.99);
  // The host goes: every waiting binding fails and its row goes.
  host.ws->CloseNow();
  waiting.clear();
  server->Shutdown();
}
BENCHMARK(BM_FreshCallWhileManyWaitOnAHungHost)->Iterations(50)->UseManualTime()->Unit(benchmark::kMillisecond);

// ---- big messages ----

namespace beast = boost::beast;
namespace websocket = beast::websocket;

// A server in a child process of its own (so that its memory is its alone), serving TLS on
// loopback on io I/O threads as the server process does; stopped and reaped with the object.
class ChildServer {
 public:
  explicit ChildServer(int io) {
    int ready[2], ctl[2];
    if (::pipe(ready) != 0) return;
    if (::pipe(ctl) != 0) {
      ::close(ready[0]);
      ::close(ready[1]);
      return;
    }
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(ready[0]);
      ::close(ctl[1]);
      Serve(io, ready[1], ctl[0]);
      ::_exit(0);
    }
    ::close(ready[1]);
    ::close(ctl[0]);
    ctl_ = ctl[1];
    if (pid_ < 0) {
      ::close(ready[0]);
      return;
    }
    std::string line;
    char c;
    while (::read(ready[0], &c, 1) == 1 && c != '\n') line += c;
    ::close(ready[0]);
    const size_t blank = line.find(' ');
    if (blank == std::string::npos) return;
    ep_.port = static_cast<uint16_t>(std::stoi(line.substr(0, blank)));
    ep_.fp = line.substr(blank + 1);
    ep_.url = fmt::format("wss://127.0.0.1:{}/rpc", ep_.port);
  }
  ~ChildServer() {
    if (ctl_ >= 0) ::close(ctl_);  // the child's end of input: it stops
    if (pid_ > 0) {
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
  }
  ChildServer(const ChildServer&) = delete;
  ChildServer& operator=(const ChildServer&) = delete;

  bool ok() const { return ep_.port != 0; }
  const Endpoint& ep() const { return ep_; }
  // A line of the child's /proc status in MB ("VmRSS", "VmHWM").
  double StatusMB(const std::string& key) const {
    std::ifstream in(fmt::format("/proc/{}/status", pid_));
    std::string line;
    while (std::getline(in, line)) {
      if (line.starts_with(key + ":")) return std::stod(line.substr(key.size() + 1)) / 1000.0;
    }
    return 0;
  }

 private:
  static void Serve(int io, int ready, int ctl) {
    bench::BenchStore store("big-message-" + std::to_string(::getpid()));
    auto cert = netcfg::GenerateCert("127.0.0.1");
    if (!store.db || !cert) return;
    auto log = std::make_shared<Logger>(std::make_shared<MemorySink>(), Logger::Format::kStructured);
    rpc::Server server(store.db.get(), nullptr, kToken, log);
    auto listener = rpc::TlsListener::Bind("127.0.0.1", 0, io, log);
    if (!listener) return;
    const uint16_t port = (*listener)->Port();
    if (!server.ServeListener(std::move(*listener), cert->CertPEM, cert->KeyPEM)) return;
    const std::string line = fmt::format("{} {}\n", port, *netcfg::Fingerprint(cert->CertPEM));
    (void)!::write(ready, line.data(), line.size());
    ::close(ready);
    char c;
    while (::read(ctl, &c, 1) > 0) {
    }
    server.Shutdown();
  }

  pid_t pid_ = -1;
  int ctl_ = -1;
  Endpoint ep_;
};

// A raw peer that sends one text message in fragments of a size it chooses, then reads the
// answer; its own buffers hold no copy of the message.
class FragmentSender {
 public:
  bool Dial(const Endpoint& ep) {
    tls_.set_verify_mode(ssl::verify_none);
    boost::system::error_code ec;
    ws_.next_layer().next_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), ep.port), ec);
    if (ec) return false;
    ws_.next_layer().handshake(ssl::stream_base::client, ec);
    if (ec) return false;
    ws_.set_option(websocket::stream_base::decorator(
        [](websocket::request_type& r) { r.set(beast::http::field::authorization, "Bearer " + kToken); }));
    ws_.handshake("127.0.0.1", "/rpc", ec);
    if (ec) return false;
    ws_.read_message_max(64u << 20);
    ws_.text(true);
    ws_.auto_fragment(false);
    ws_.write_buffer_bytes(64u << 10);
    return true;
  }
  bool Send(std::string_view msg, size_t fragment) {
    boost::system::error_code ec;
    for (size_t at = 0; at < msg.size(); at += fragment) {
      const size_t n = std::min(fragment, msg.size() - at);
      ws_.write_some(at + n == msg.size(), asio::buffer(msg.data() + at, n), ec);
      if (ec) return false;
    }
    beast::flat_buffer answer;
    ws_.read(answer, ec);
    return !ec;
  }

 private:
  asio::io_context ioc_;
  ssl::context tls_{ssl::context::tls_client};
  websocket::stream<ssl::stream<tcp::socket>> ws_{ioc_, tls_};
};

// A request of about size bytes whose params is one long string.
std::string LongRequest(size_t size) {
  std::string m = R"({"jsonrpc":"2.0","id":1,"method":"session.list","params":")";
  m.append(size - m.size() - 2, 'x');
  m += "\"}";
  return m;
}

// Args: I/O threads; the senders' fragment (0: nobody sends). An honest "session.list" every 5 ms
// on a connection of its own for 10 s (at most 2,000), while two peers send 63 MiB messages in
// fragments of that size, one after another, as fast as the server takes them.
void BM_HonestCallsWhileBigMessagesArrive(benchmark::State& state) {
  const int io = static_cast<int>(state.range(0));
  const size_t fragment = static_cast<size_t>(state.range(1));
  ChildServer child(io);
  if (!child.ok()) {
    state.SkipWithError("server did not start");
    return;
  }
  const std::string big = LongRequest(63u << 20);
  for (auto _ : state) {
    std::atomic<bool> stop{false};
    std::atomic<int64_t> sent{0};
    std::vector<std::thread> senders;
    for (int i = 0; fragment > 0 && i < 2; ++i) {
      senders.emplace_back([&] {
        FragmentSender s;
        if (!s.Dial(child.ep())) return;
        while (!stop.load() && s.Send(big, fragment)) sent.fetch_add(1);
      });
    }
    auto c = rpc::Client::Dial(Context::Background(), child.ep().url, kToken, child.ep().fp);
    if (!c) {
      stop.store(true);
      for (auto& t : senders) t.join();
      state.SkipWithError("honest dial failed");
      return;
    }
    if (fragment > 0) std::this_thread::sleep_for(1s);  // the senders under way
    std::vector<double> ms;
    int64_t failed = 0;
    const auto end = Clock::now() + 10s;
    for (int i = 0; i < 2000 && Clock::now() < end; ++i) {
      const auto t0 = Clock::now();
      auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 10s);
      if ((*c)->Call(ctx, "session.list", json::Value::object())) {
        ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
      } else {
        ++failed;
      }
      cancel();
      std::this_thread::sleep_until(t0 + 5ms);
    }
    stop.store(true);
    for (auto& t : senders) t.join();
    (*c)->Close();
    state.counters["calls"] = static_cast<double>(ms.size());
    state.counters["failed"] = static_cast<double>(failed);
    state.counters["p50_ms"] = Percentile(ms, 0.50);
    state.counters["p99_ms"] = Percentile(ms, 0.99);
    state.counters["max_ms"] = ms.empty() ? 0 : *std::max_element(ms.begin(), ms.end());
    state.counters["big_sent"] = static_cast<double>(sent.load());
  }
}
BENCHMARK(BM_HonestCallsWhileBigMessagesArrive)
    ->ArgNames({"io", "fragment"})
    ->ArgsProduct({{1, 2}, {0, 1032192 /* 63 MiB / 64 */, 65536}})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// Args: I/O threads. Four connections send, at once, a request whose params are 1,048,000 strings
// of 57 characters (63 MB, within the value bound), three rounds; the server's peak resident
// memory (its high-water mark) and what it holds 10 s after the last answer.
void BM_MemoryAfterFourLegalBigMessages(benchmark::State& state) {
  const int io = static_cast<int>(state.range(0));
  ChildServer child(io);
  if (!child.ok()) {
    state.SkipWithError("server did not start");
    return;
  }
  std::string big = R"({"jsonrpc":"2.0","id":1,"method":"session.list","params":[)";
  big.reserve(64u << 20);
  for (int i = 0; i < 1048000; ++i) {
    if (i > 0) big += ',';
    big += fmt::format("\"{:057d}\"", i);
  }
  big += "]}";
  state.counters["message_mb"] = static_cast<double>(big.size()) / 1e6;
  const double idle = child.StatusMB("VmRSS");
  for (auto _ : state) {
    for (int round = 0; round < 3; ++round) {
      std::vector<std::thread> senders;
      std::atomic<int> answered{0};
      for (int i = 0; i < 4; ++i) {
        senders.emplace_back([&] {
          FragmentSender s;
          if (s.Dial(child.ep()) && s.Send(big, 65536)) answered.fetch_add(1);
        });
      }
      for (auto& t : senders) t.join();
      if (answered.load() != 4) {
        state.SkipWithError("a big message was not answered");
        return;
      }
    }
    std::this_thread::sleep_for(10s);
  }
  state.counters["idle_mb"] = idle;
  state.counters["peak_mb"] = child.StatusMB("VmHWM");
  state.counters["after_10s_mb"] = child.StatusMB("VmRSS");
}
BENCHMARK(BM_MemoryAfterFourLegalBigMessages)
    ->ArgNames({"io"})
    ->Arg(1)
    ->Arg(2)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

KIV_BENCH_MAIN();
