// The server role: the one long-lived process of a user. It locks and opens the store, sets up
// its identity on the first run, binds its address before it writes anything, repairs what a
// previous process left in flight, serves TLS WebSockets, and drains on a stop signal.
#include "cmd/kiv-agent/server.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <iostream>
#include <mutex>
#include <optional>
#include <thread>

#include <fmt/core.h>

#include "agent/server_setup.h"
#include "agent/service.h"
#include "base/flags.h"
#include "base/format.h"
#include "base/heap.h"
#include "base/process.h"
#include "catalog/catalog.h"
#include "cmd/kiv-agent/entry.h"
#include "db/config/models.h"
#include "db/config/providers.h"
#include "db/core/db.h"
#include "db/transcript/repair.h"
#include "db/transcript/sessions.h"
#include "netcfg/blob.h"
#include "netcfg/cert.h"
#include "rpc/server.h"
#include "rpc/turns/turn_stop.h"
#include "rpc/transport/wsconn.h"

namespace kiv::cmd {

namespace {

using namespace std::chrono_literals;

constexpr std::string_view kNoServerConfigured =
    "no server configured for this user — run setup once: 'kiv-agent server -alias NAME -host HOST:PORT' (add "
    "-listen to change the bind address)";

// Creates dir and its missing parents with mode 0700.
Status mkdirAll(const std::string& dir) {
  if (dir.empty() || dir == "." || dir == "/") return Ok();
  struct stat st;
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Ok();
    return Fail(process::OsError("mkdir " + dir, ENOTDIR));
  }
  if (auto slash = dir.find_last_of('/'); slash != std::string::npos && slash > 0) {
    if (auto st2 = mkdirAll(dir.substr(0, slash)); !st2) return st2;
  }
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return Fail(process::OsError("mkdir " + dir, errno));
  return Ok();
}

std::string dirOf(const std::string& path) {
  auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return "";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string machineHostname() {
  char buf[256] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return "";
  return buf;
}

// Stop signals as a cancelled context. SIGINT and SIGTERM are blocked in every thread (they are
// blocked here, before the first thread of the process starts) and read from a signalfd by one
// thread of our own, so no thread is ever interrupted by them; the first one cancels, later ones
// change nothing.
class StopSignals {
 public:
  explicit StopSignals(CancelFunc cancel) : cancel_(std::move(cancel)) {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
    sigfd_ = ::signalfd(-1, &set, SFD_CLOEXEC);
    stopfd_ = ::eventfd(0, EFD_CLOEXEC);
    if (sigfd_ < 0 || stopfd_ < 0) return;  // without them the process still ends on SIGKILL
    thread_ = std::thread([this] { loop(); });
  }
  ~StopSignals() {
    if (thread_.joinable()) {
      uint64_t one = 1;
      [[maybe_unused]] auto n = ::write(stopfd_, &one, sizeof one);
      thread_.join();
    }
    if (sigfd_ >= 0) ::close(sigfd_);
    if (stopfd_ >= 0) ::close(stopfd_);
    // The signals stay blocked: one arriving now would kill a process that is about to exit 0.
  }
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

 private:
  void loop() {
    for (;;) {
      pollfd fds[2] = {{sigfd_, POLLIN, 0}, {stopfd_, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[1].revents != 0) return;
      if (fds[0].revents != 0) {
        signalfd_siginfo info;
        if (::read(sigfd_, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) cancel_();
      }
    }
  }

  CancelFunc cancel_;
  int sigfd_ = -1;
  int stopfd_ = -1;
  std::thread thread_;
};

std::string serverUsage(const flags::FlagSet& fs) {
  return "Usage: kiv-agent server [-db PATH] [-listen ADDR] [-alias NAME] [-host HOST:PORT]\n\n" + fs.Defaults() +
         "\n"
         "The first run sets up this user's server: alias + externally visible\n"
               "host:port are stored in the per-user DB along with a generated self-signed\n"
               "TLS certificate and bearer token, and the login blob is printed. Point\n"
               "clients at it with 'kiv-agent login' (or run clients as this user: the\n"
         "per-user DB is shared).\n";
}

// The identity in force: the stored one, or the first run's. -listen replaces the listen address
// for this run only.
Result<db::ServerConfig> serveIdentity(const Context& ctx, db::DB& db, const Logger& log, const std::string& listen,
                                       const std::string& alias, const std::string& host) {
  auto id = db::GetServerConfig(db, ctx);
  bool existed = true;
  if (!id) {
    if (!Is(id.error(), db::ErrNotFound)) return Fail(id.error());
    SetupIO io{&std::cin, &std::cerr, IsTerminal(STDIN_FILENO), machineHostname()};
    id = SetupServer(ctx, db, alias, host, listen, io);
    if (!id) return Fail(id.error());
    existed = false;
  }
  if (!listen.empty()) id->Listen = listen;
  if (existed && (!alias.empty() || !host.empty())) {
    log.Warn("server identity already configured; -alias/-host ignored (they name a new server only at its first run)");
  }
  return id;
}

agent::ProviderTable serverProvidersTable() {
  agent::ProviderTable table;
  agent::RegisterMock(table);
  return table;
}

Status recoverToolCalls(const Context& ctx, db::DB& db, const Logger& log) {
  auto recovered = db::RecoverInterruptedToolCalls(db, ctx);
  if (!recovered) return Fail(Wrap("recover interrupted tool calls", recovered.error()));
  if (*recovered > 0) log.Warn("recovered tool calls left in-flight by a previous server process", {{"count", *recovered}});
  auto repaired = db::RepairOrphanedToolMessages(db, ctx);
  if (!repaired) return Fail(Wrap("repair orphaned tool messages", repaired.error()));
  if (*repaired > 0) log.Warn("repaired unanswered tool-call messages", {{"count", *repaired}});
  auto cut = db::NoteInterruptedTurns(db, ctx, rpc::kTurnCutText);
  if (!cut) return Fail(Wrap("note turns cut by the previous server's end", cut.error()));
  if (*cut > 0) log.Warn("noted turns the previous server process left unfinished", {{"count", *cut}});
  return Ok();
}

Status logStartup(const Context& ctx, db::DB& db, const catalog::Catalog& cat, const Logger& log,
                  const std::string& db_path) {
  auto providers = db::ListProviders(db, ctx);
  if (!providers) return Fail(providers.error());
  auto models = db::ListModels(db, ctx);
  if (!models) return Fail(models.error());
  auto sessions = db::ListSessions(db, ctx);
  if (!sessions) return Fail(sessions.error());
  log.Info("server started", {{"db", db_path},
                              {"providers", providers->size()},
                              {"models", models->size()},
                              {"sessions", sessions->size()},
                              {"catalog providers", cat.providers().size()},
                              {"catalog models", cat.models().size()}});
  return Ok();
}

// The stop sequence: drain within the server's budget, close every connection with 1000 "bye",
// then shut the server down within kShutdownBudget. The shutdown ends every thread that can reach
// the store; when it cannot finish in time it is left running and the error says so, so that the
// caller does not close the store under it.
Status drainAndShutdown(rpc::Server& server, const Logger& log) {
  log.Info("shutting down (draining)");
  // The drain has its own budget; the stop signal has already cancelled the process's context.
  server.Drain(Context::Background());
  server.CloseAllConnections();
  auto done = std::make_shared<std::promise<void>>();
  auto finished = done->get_future();
  std::thread stopper([&server, done] {
    server.Shutdown();
    done->set_value();
  });
  if (finished.wait_for(kShutdownBudget) != std::future_status::ready) {
    stopper.detach();
    return Fail(std::string("shut down the server: context deadline exceeded (handlers or turns still running)"));
  }
  stopper.join();
  return Ok();
}

// The whole life of the server from the lock to the closed store. A failure that leaves threads
// running sets *abandon, so the caller exits without destroying what they use.
Status serve(const Context& ctx, const std::shared_ptr<Logger>& log, const std::string& db_path,
             const std::string& listen, const std::string& alias, const std::string& host, bool* abandon) {
  auto lock = LockDBWithRetry(ctx, *log, db_path, kLockBudget);
  if (!lock) return Fail(lock.error());

  auto opened = db::DB::Open(db_path);
  if (!opened) return Fail(opened.error());
  std::unique_ptr<db::DB> db = std::move(*opened);

  auto cat = catalog::Load();
  if (!cat) return Fail(Wrap("model catalog", cat.error()));

  auto id = serveIdentity(ctx, *db, *log, listen, alias, host);
  if (!id) return Fail(id.error());

  // The address is taken before anything is repaired: a server that cannot have it changes nothing.
  auto addr = netcfg::ListenAddress(id->Listen);
  if (!addr) return Fail(Wrap(fmt::format("listen on {}", id->Listen), addr.error()));
  auto listener = rpc::TlsListener::Bind(addr->first, addr->second, rpc::ConnServer::kDefaultIOThreads, log);
  if (!listener) return Fail(Wrap(fmt::format("listen on {}", id->Listen), listener.error()));
  // Port 0 asks for any free port: the line says which one was taken.
  std::string shown_addr = id->Listen;
  if (addr->second == 0) {
    shown_addr = (id->Listen.starts_with('[') ? "[" + addr->first + "]" : addr->first) + ":" +
                 std::to_string((*listener)->Port());
  }

  agent::ProviderTable providers = serverProvidersTable();
  if (auto st = agent::LoadProviders(ctx, *db, providers); !st) return st;

  if (auto st = recoverToolCalls(ctx, *db, *log); !st) return st;

  std::unique_ptr<agent::Service> svc = agent::NewService(*db, std::move(providers));
  svc->Logger = log;
  svc->Catalog = *cat;
  db->CatalogFacts = agent::CatalogContextFacts(*cat, &svc->ObservedFingerprints());

  auto server = std::make_unique<rpc::Server>(db.get(), svc.get(), id->Token, log);

  if (auto st = logStartup(ctx, *db, **cat, *log, db_path); !st) return st;

  if (auto st = server->ServeListener(std::move(*listener), id->CertPEM, id->KeyPEM); !st) return st;
  log->Info("listening", {{"addr", shown_addr}, {"alias", id->Alias}, {"scheme", "wss"}});
  // What start-up read and parsed (the schema check, the repairs, the catalogue) is not needed by
  // a server waiting for its first client: the store's page cache and the free heap go back.
  (void)db->Exec(ctx, "PRAGMA shrink_memory");
  ReleaseFreeHeap();

  // Serving runs on the listener's own threads and never ends by itself; only a stop signal
  // ends this wait.
  {
    std::mutex mu;
    std::condition_variable cv;
    std::unique_lock<std::mutex> lk(mu);
    (void)ctx.Wait(lk, cv, [] { return false; });
  }

  if (auto st = drainAndShutdown(*server, *log); !st) {
    *abandon = true;
    (void)server.release();
    (void)svc.release();
    (void)db.release();
    (void)lock->release();
    return st;
  }
  server.reset();
  svc.reset();
  if (auto st = db->Close(); !st) log->Warn("close database", {{"err", st.error()}});
  db.reset();
  lock->reset();
  return Ok();
}

}  // namespace

DBLock::~DBLock() {
  if (fd_ >= 0) ::close(fd_);
}

Result<std::unique_ptr<DBLock>> LockDBWithRetry(const Context& ctx, const Logger& log, const std::string& path,
                                                std::chrono::nanoseconds budget, std::chrono::nanoseconds retry) {
  if (auto st = mkdirAll(dirOf(path)); !st) return Fail(Wrap("create db dir", st.error()));
  int fd = ::open(path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return Fail(Wrap("open database for locking", process::OsError("open " + path, errno)));
  auto lock = std::make_unique<DBLock>(fd);
  const auto deadline = std::chrono::steady_clock::now() + budget;
  bool logged = false;
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return lock;
    const int err = errno;
    if (err != EWOULDBLOCK && err != EINTR) {
      return Fail(Errorf("database {} is locked by another running server process (is one already running?): {}",
                         path, process::ErrnoText(err)));
    }
    if (std::chrono::steady_clock::now() > deadline) {
      return Fail(Errorf("database {} is locked by another running server process (is one already running?): {}",
                         path, process::ErrnoText(EWOULDBLOCK)));
    }
    if (!logged) {
      log.Info("database locked, waiting for a draining predecessor", {{"budget", budget}});
      logged = true;
    }
    // A stop signal ends the wait at once: the person who asked for it must not wait out the budget.
    if (auto st = ctx.Sleep(retry); !st) {
      return Fail(Errorf("database {} is locked by another running server process (is one already running?): {}",
                         path, process::ErrnoText(EWOULDBLOCK)));
    }
  }
}

bool IsTerminal(int fd) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return false;
  return S_ISCHR(st.st_mode);
}

Answer Prompt(std::istream& in, std::ostream& err, std::string_view question, std::string_view def) {
  err << question << " [" << def << "]: " << std::flush;
  std::string line;
  if (!std::getline(in, line)) return Answer{std::string(def), true};
  std::string_view t = line;
  while (!t.empty() && std::isspace(static_cast<unsigned char>(t.front()))) t.remove_prefix(1);
  while (!t.empty() && std::isspace(static_cast<unsigned char>(t.back()))) t.remove_suffix(1);
  if (t.empty()) return Answer{std::string(def), false};
  return Answer{std::string(t), false};
}

Result<db::ServerConfig> SetupServer(const Context& ctx, db::DB& db, const std::string& alias,
                                     const std::string& host, const std::string& listen, const SetupIO& io) {
  std::istream& in = *io.in;
  std::ostream& err = *io.err;
  db::ServerConfig cfg;
  if (!host.empty()) {
    if (auto st = netcfg::CheckDialAddress(host); !st) {
      return Fail(Wrap(fmt::format("-host {} must be host:port", Quote(host)), st.error()));
    }
    cfg.Host = host;
  } else if (!io.terminal) {
    return Fail(std::string(kNoServerConfigured));
  } else {
    // A typed address is checked as -host is and asked for again; the end of input takes the default.
    const std::string def = io.hostname + ":7373";
    for (;;) {
      Answer a = Prompt(in, err, "Externally visible address clients will use (host:port)", def);
      if (auto st = netcfg::CheckDialAddress(a.text); !st) {
        // The end of input takes the default, which can only fail on a machine without a name.
        if (a.eof) return Fail(Wrap(fmt::format("{} must be host:port", Quote(a.text)), st.error()));
        err << fmt::format("{} must be host:port: {} — try again\n", Quote(a.text), st.error().message());
        continue;
      }
      cfg.Host = a.text;
      break;
    }
  }
  if (!alias.empty()) {
    cfg.Alias = alias;
  } else if (io.terminal) {
    cfg.Alias = Prompt(in, err, "Server alias", io.hostname).text;
  } else {
    cfg.Alias = io.hostname;
  }
  // Unless told otherwise, listen on the port clients are told to dial: a server answering on
  // 7373 while its blob names another port is one nobody reaches. A port forwarded elsewhere is
  // answered at the question or with -listen.
  std::string listen_def(kDefaultListen);
  if (auto hp = netcfg::SplitHostPort(cfg.Host)) {
    listen_def = std::string(kDefaultListen.substr(0, kDefaultListen.rfind(':') + 1)) + hp->second;
  }
  if (!listen.empty()) {
    if (auto addr = netcfg::ListenAddress(listen); !addr) {
      return Fail(Wrap(fmt::format("-listen {} must be host:port", Quote(listen)), addr.error()));
    }
    cfg.Listen = listen;
  } else if (io.terminal) {
    for (;;) {
      Answer a = Prompt(in, err, "Local listen address", listen_def);
      if (auto addr = netcfg::ListenAddress(a.text); !addr && !a.eof) {
        err << fmt::format("{} must be host:port: {} — try again\n", Quote(a.text), addr.error().message());
        continue;
      }
      cfg.Listen = a.text;
      break;
    }
  } else {
    cfg.Listen = listen_def;
  }
  auto cert = netcfg::GenerateCert(cfg.Host);
  if (!cert) return Fail(cert.error());
  auto token = netcfg::NewToken();
  if (!token) return Fail(token.error());
  cfg.CertPEM = cert->CertPEM;
  cfg.KeyPEM = cert->KeyPEM;
  cfg.Token = *token;
  if (auto st = db::SetServerConfig(db, ctx, cfg); !st) return Fail(st.error());
  auto stored = db::GetServerConfig(db, ctx);
  if (!stored) return Fail(stored.error());
  auto fp = netcfg::Fingerprint(stored->CertPEM);
  if (!fp) return Fail(fp.error());
  netcfg::Blob blob{stored->Alias, stored->Host, stored->Token, *fp};
  err << "\n"
      << fmt::format("Server {} configured (TLS cert + bearer token generated).\n", Quote(stored->Alias))
      << "Hand this blob to clients so they can log in:\n\n"
      << blob.String() << "\n"
      << std::flush;
  return stored;
}

int RunServer(const std::vector<std::string>& words, const std::string& global_db) {
  // Before any thread exists, so that every thread inherits the blocked stop signals.
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  std::optional<StopSignals> signals;

  flags::FlagSet fs("server");
  std::string db_path, listen, alias, host;
  fs.String("db", &db_path, global_db, "path to the per-user database");
  fs.String("listen", &listen, "", "local listen address (default: the configured one)");
  fs.String("alias", &alias, "", "server alias (first run only)");
  fs.String("host", &host, "", "externally visible host:port clients will use (first run only)");
  if (auto st = fs.Parse(words); !st) return flags::ParseFailed(st.error(), serverUsage(fs), std::cout, std::cerr);
  signals.emplace(cancel);
  // The log often goes through a pipe (`server 2>&1 | tee log`) whose reader the same ctrl+c
  // ends: a line written then is lost, it does not kill the server in its drain. What the server
  // starts gets the default action back.
  ::signal(SIGPIPE, SIG_IGN);
  auto log = std::make_shared<Logger>(StreamSink(stderr), Logger::Format::kStructured);
  // Code without a logger of its own (the store's migrations, the model clients' warnings) logs
  // through the default one: the server's log keeps one format.
  SetDefaultLogger(log);
  bool abandon = false;
  auto st = serve(ctx, log, db_path, listen, alias, host, &abandon);
  signals.reset();
  if (!st) {
    log->Error("server exited", {{"err", st.error()}});
    if (abandon) {
      // Threads still use the store: end here, without running destructors under them.
      std::fflush(nullptr);
      std::_Exit(1);
    }
    return 1;
  }
  return 0;
}

}  // namespace kiv::cmd
