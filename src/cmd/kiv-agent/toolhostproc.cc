// The headless tool host: a process that registers under a name and serves the tool calls, jobs
// and host-side requests of every session whose project pins that name, reconnecting for as long
// as it lives; and the two ways it leaves a terminal behind (-detach, and a client's /detach).
#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <mutex>
#include <sstream>

#include <fmt/core.h>

#include "base/crypto.h"
#include "base/duration.h"
#include "base/flags.h"
#include "base/landlock.h"
#include "base/format.h"
#include "base/log.h"
#include "base/process.h"
#include "cmd/kiv-agent/entry.h"
#include "cmd/kiv-agent/loginstore.h"
#include "cmd/kiv-agent/toolhost.h"
#include "netcfg/backoff.h"
#include "rpc/turns/hosts.h"
#include "rpc/supervision/job_service.h"
#include "toolhost/confine/domain.h"
#include "toolhost/core/hoststate.h"

namespace kiv::cmd {
namespace {

// How the host's commands are confined, as its registration and `tool-host list` show it.
std::string ConfinementText() {
  std::string text = toolhost::LandlockStatusText();
  if (std::string m = toolhost::MountNamespaceStatusText(); !m.empty()) text += "; " + m;
  return text;
}

constexpr size_t kMaxNameRunes = 40;
constexpr auto kGitLimit = std::chrono::seconds(5);
constexpr auto kSpawnLimit = std::chrono::seconds(10);
constexpr auto kSpawnPoll = std::chrono::milliseconds(200);

bool isDetachWord(std::string_view w) {
  return w == "-detach" || w == "--detach" || w.starts_with("-detach=") || w.starts_with("--detach=");
}

// The arguments this process was started with, its program name first.
Result<std::vector<std::string>> ownArgs() {
  std::ifstream f("/proc/self/cmdline", std::ios::binary);
  if (!f) return Fail(std::string("read /proc/self/cmdline: cannot open it"));
  std::stringstream buf;
  buf << f.rdbuf();
  const std::string raw = buf.str();
  std::vector<std::string> args;
  size_t start = 0;
  while (start < raw.size()) {
    size_t end = raw.find('\0', start);
    if (end == std::string::npos) end = raw.size();
    args.push_back(raw.substr(start, end - start));
    start = end + 1;
  }
  return args;
}

Result<std::string> ownExecutable() {
  std::string path(4096, '\0');
  ssize_t n = ::readlink("/proc/self/exe", path.data(), path.size());
  if (n < 0) return Fail(process::OsError("readlink /proc/self/exe", errno));
  if (static_cast<size_t>(n) >= path.size()) return Fail(std::string("readlink /proc/self/exe: path too long"));
  path.resize(static_cast<size_t>(n));
  return path;
}

std::string envValue(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? std::string() : std::string(v);
}

// The delay before the next attempt, scaled for tests.
std::chrono::nanoseconds nextDelay(netcfg::Backoff& backoff, double scale) {
  auto d = netcfg::Jitter(backoff.Failed());
  if (scale == 1.0) return d;
  return std::chrono::nanoseconds(static_cast<int64_t>(static_cast<double>(d.count()) * scale));
}

void line(std::ostream& os, const std::string& text) { os << text << std::flush; }

}  // namespace

const std::string& ToolHostUsage() {
  static const std::string text =
      "Usage: kiv-agent [global flags] tool-host [-detach] [-name <name>]\n"
      "       kiv-agent [global flags] tool-host list [-v|--verbose]\n"
      "       kiv-agent [global flags] tool-host set <name> <field> <value>\n"
      "       kiv-agent [global flags] tool-host forget <name>\n"
      "\n"
      "Launch a headless tool host: it announces its name and serves the tool calls\n"
      "of every session whose project pins that name. Without -name the name is\n"
      "<hostname>-<username>. -detach daemonizes (setsid, stdio on /dev/null) so\n"
      "the host survives the terminal closing. `list` shows the registered and\n"
      "recorded hosts; `set` edits a host record (the machine and unix user a\n"
      "name is pinned to) and `forget` deletes it.\n";
  return text;
}

std::vector<std::string> WithoutDetach(const std::vector<std::string>& args) {
  std::vector<std::string> out;
  for (const auto& a : args) {
    if (!isDetachWord(a)) out.push_back(a);
  }
  return out;
}

int Daemonize(std::ostream& err) {
  auto exe = ownExecutable();
  if (!exe) {
    line(err, "kiv-agent: find executable to detach: " + exe.error().message() + "\n");
    return 1;
  }
  auto args = ownArgs();
  if (!args) {
    line(err, "kiv-agent: detach: " + args.error().message() + "\n");
    return 1;
  }
  std::vector<std::string> rest(args->size() > 1 ? args->begin() + 1 : args->end(), args->end());
  process::Spec spec{.program = *exe, .args = WithoutDetach(rest), .group = process::Group::kOwnSession};
  auto pid = process::Start(spec, process::Stdio{});
  if (!pid) {
    line(err, "kiv-agent: detach: " + pid.error().message() + "\n");
    return 1;
  }
  line(err, fmt::format("tool host starting (pid {})\n", *pid));
  return 0;
}

std::string Hostname() {
  char buf[256] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0 || buf[0] == '\0') return "unknown";
  return std::string(buf);
}

std::string Username() {
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384);
  struct passwd pw;
  struct passwd* found = nullptr;
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) != 0 || found == nullptr ||
      found->pw_name == nullptr || found->pw_name[0] == '\0') {
    return "unknown";
  }
  return std::string(found->pw_name);
}

std::string GitIdentity(const Context& ctx) {
  auto read = [&ctx](const char* key) -> std::optional<std::string> {
    auto [limited, cancel] = Context::WithTimeout(ctx, kGitLimit);
    std::string out;
    process::Spec spec{.program = "git", .args = {"config", "--global", key}};
    auto r = process::Run(limited, spec, {.on_output = [&out](process::Stream s, std::string_view b) {
                                            // Bounded: a configuration value is one short line.
                                            if (s == process::Stream::kStdout && out.size() < 4096) out.append(b);
                                          }});
    cancel();
    if (!r || !r->status.Success()) return std::nullopt;
    return std::string(TrimSpace(out));
  };
  auto name = read("user.name");
  if (!name || name->empty()) return "";
  auto email = read("user.email");
  if (!email || email->empty()) return "";
  return *name + " <" + *email + ">";
}

std::string SanitizeName(std::string_view name) {
  std::string out;
  size_t runes = 0;
  while (!name.empty() && runes < kMaxNameRunes) {
    DecodedRune r = DecodeRune(name);
    size_t width = r.width == 0 ? 1 : r.width;
    char32_t c = r.rune;
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
                (c == '.' && runes > 0);
    if (keep && r.width == 1) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('_');
    }
    name.remove_prefix(width);
    ++runes;
  }
  return out.empty() ? "host" : out;
}

std::string SpoolKey(std::string_view name, const netcfg::Endpoint& ep) {
  const std::string& identity = ep.Fingerprint.empty() ? ep.URL : ep.Fingerprint;
  return SanitizeName(name) + "-" + Sha256Hex(identity).substr(0, 8);
}

std::string JobsRoot(std::string_view name, const netcfg::Endpoint& ep, std::string_view home,
                     std::string_view tmpdir, uid_t uid) {
  const std::string key = SpoolKey(name, ep);
  if (!home.empty()) return fmt::format("{}/.kiv-agent/jobs/{}", home, key);
  return fmt::format("{}/kiv-agent-{}/jobs/{}", tmpdir.empty() ? std::string_view("/tmp") : tmpdir, uid, key);
}

json::Value ToolHostRegisterParams::ToJSON() const {
  json::Value v = json::Value::object();
  v["name"] = name;
  v["hostname"] = hostname;
  v["username"] = username;
  v["pid"] = pid;
  if (!git_identity.empty()) v["git_identity"] = git_identity;
  if (!jobs.empty()) {
    json::Value list = json::Value::array();
    for (const auto& s : jobs) list.push_back(s.ToJSON());
    v["jobs"] = std::move(list);
  }
  if (!version.empty()) v["version"] = version;
  if (!confinement.empty()) v["confinement"] = confinement;
  return v;
}

std::pair<std::optional<SteadyTime>, std::optional<Error>> ServeToolHostConnection(
    const Context& ctx, const netcfg::Endpoint& ep, jobs::Runner& runner, const std::string& name,
    const std::string& hostname, const std::string& username, std::ostream& out) {
  auto dialed = DialHost(ctx, ep.URL, ep.Token, ep.Fingerprint);
  if (!dialed) return {std::nullopt, Wrap("connect", dialed.error())};
  std::unique_ptr<rpc::Client> client = std::move(*dialed);
  // Job events wait until the server knows this host: it takes none from a host it does not know.
  runner.HoldEvents(true);
  auto detach_jobs = rpc::ServeJobs(*client, runner, {rpc::jobSessionEnv});
  // Every way out stops the job events reaching this connection (the runner keeps them for the
  // next one), then closes it with "bye".
  auto finish = [&](std::optional<SteadyTime> at, std::optional<Error> err) {
    runner.HoldEvents(true);
    detach_jobs();
    client->Close();
    return std::pair<std::optional<SteadyTime>, std::optional<Error>>{at, std::move(err)};
  };
  ServeToolRuns(*client, std::make_shared<toolhost::Executor>(toolhost::ProcessHostState()));

  ToolHostRegisterParams params{.name = name,
                                .hostname = hostname,
                                .username = username,
                                .pid = ::getpid(),
                                .git_identity = GitIdentity(ctx),
                                .jobs = runner.List(),
                                .version = VersionText(),
                                .confinement = ConfinementText()};
  if (auto st = client->Call(ctx, "toolhost.register", params.ToJSON(), nullptr); !st) {
    return finish(std::nullopt, Wrap("register tool host", st.error()));
  }
  const SteadyTime registered = std::chrono::steady_clock::now();
  runner.HoldEvents(false);
  line(out, fmt::format("tool host registered: {} ({}@{}, pid {}, build {}) — projects pinning {} will use it\n", name,
                        username, hostname, params.pid, params.version, Quote(name)));
  if (params.git_identity.empty()) {
    line(out, fmt::format("warning: no git identity for user {}: commits made on this host will fail — set one with "
                          "'git config --global user.name <name>' and 'git config --global user.email <email>'\n",
                          username));
  }

  std::mutex mu;
  std::condition_variable cv;
  bool lost = false;  // guarded by mu
  auto wake = client->DoneContext().AfterFunc([&] {
    std::lock_guard<std::mutex> g(mu);
    lost = true;
    cv.notify_all();
  });
  std::unique_lock<std::mutex> lk(mu);
  Status waited = ctx.Wait(lk, cv, [&] { return lost; });
  lk.unlock();
  wake.reset();
  if (!waited) return finish(registered, std::nullopt);
  if (auto why = client->Err()) return finish(registered, Wrap("connection lost", *why));
  return finish(registered, Error(std::string("connection lost")));
}

int ServeToolHost(const Context& ctx, const std::string& server, const std::string& db_path, const std::string& name,
                  const ToolHostOptions& opts, std::ostream& out, std::ostream& err) {
  const std::string hostname = Hostname();
  const std::string username = Username();
  const std::string host_name = name.empty() ? hostname + "-" + username : name;
  // Said once: without the kernel's confinement a call's words are all that is judged.
  if (std::string m = toolhost::MountNamespaceStatusText(); !m.empty()) {
    DefaultLogger()->Warn("tool host: repositories not kept by the kernel", {{"confinement", m}});
  }
  if (landlock::Abi() >= 1) {
    DefaultLogger()->Info("tool host: commands confined by the kernel", {{"confinement", toolhost::LandlockStatusText()}});
  } else {
    DefaultLogger()->Warn("tool host: commands not confined by the kernel", {{"confinement", toolhost::LandlockStatusText()}});
  }

  netcfg::Backoff backoff = netcfg::NewBackoff();
  std::optional<netcfg::Endpoint> last_good;
  // When a refused name is given up; max while no refusal is being counted.
  SteadyTime collision_deadline = SteadyTime::max();
  std::unique_ptr<jobs::Runner> runner;
  // Closing the runner kills the jobs it still holds; a host that is killed instead leaves them
  // to the next host of its name.
  auto done = [&runner](int status) {
    if (runner) runner->Close();
    return status;
  };
  auto wait = [&](std::chrono::nanoseconds d) { return netcfg::SleepCtx(ctx, d); };

  for (;;) {
    if (ctx.Done()) return done(0);
    auto ep = netcfg::ResolveEndpoint(ctx, db_path, server, OpenReadOnlyLoginStore);
    if (!ep) {
      if (!last_good) {
        auto d = nextDelay(backoff, opts.delay_scale);
        line(err, fmt::format("tool host: resolve server: {} — retrying in {}\n", ep.error().message(), DurationText(d)));
        if (!wait(d)) return done(0);
        continue;
      }
      line(err, fmt::format("tool host: resolve server: {} — keeping last good endpoint {}\n", ep.error().message(),
                            last_good->URL));
    } else {
      last_good = *ep;
    }

    if (!runner) {
      const std::string home = opts.home ? *opts.home : envValue("HOME");
      const std::string root = JobsRoot(host_name, *last_good, home, envValue("TMPDIR"), ::getuid());
      const std::string parent = root.substr(0, root.rfind('/'));
      Status made = Ok();
      if (home.empty()) {
        // Under a shared temporary directory the per-user directory must be private too.
        made = toolhost::EnsureHostStateDir(parent.substr(0, parent.rfind('/')));
      }
      if (made) made = toolhost::EnsureHostStateDir(parent);
      if (!made) {
        line(err, fmt::format("tool host: jobs: {}\n", made.error().message()));
        return done(1);
      }
      // Each job's keeper is this binary in a small role (through the link to the running image,
      // which stays valid when the file is replaced by an upgrade).
      jobs::RunnerOptions ro;
      ro.keeper = {"/proc/self/exe", std::string(kJobKeeperWord)};
      auto r = jobs::Runner::New(host_name, root, DefaultLogger(), std::move(ro));
      if (!r) {
        line(err, fmt::format("tool host: jobs: {}\n", r.error().message()));
        return done(1);
      }
      runner = std::move(*r);
    }

    auto [registered, ended] = ServeToolHostConnection(ctx, *last_good, *runner, host_name, hostname, username, out);
    if (!ended || ctx.Done()) return done(0);
    if (rpc::IsHostNameTaken(*ended)) {
      const SteadyTime now = std::chrono::steady_clock::now();
      if (collision_deadline == SteadyTime::max()) collision_deadline = now + opts.collision_budget;
      if (now > collision_deadline) {
        line(err, fmt::format("tool host: {} — giving up after {}; pick another -name or stop that host first\n",
                              ended->message(), DurationText(opts.collision_budget)));
        return done(3);
      }
      auto d = nextDelay(backoff, opts.delay_scale);
      line(err, fmt::format("tool host: {} — retrying in {}\n", ended->message(), DurationText(d)));
      if (!wait(d)) return done(0);
      continue;
    }
    if (registered) {
      collision_deadline = SteadyTime::max();
      backoff.NoteConnection(*registered, std::chrono::steady_clock::now());
    }
    auto d = nextDelay(backoff, opts.delay_scale);
    line(err, fmt::format("tool host: {} — reconnecting in {}\n", ended->message(), DurationText(d)));
    if (!wait(d)) return done(0);
  }
}

int RunToolHost(const Context& ctx, const std::string& server, const std::string& db_path,
                const std::vector<std::string>& words) {
  flags::FlagSet fs("tool-host");
  bool detach = false;
  std::string name;
  fs.Bool("detach", &detach, false, "detach from the terminal (daemonize); the host survives the terminal closing");
  fs.String("name", &name, "",
            "host name to register under (default: <hostname>-<username>; projects pin a host by name)");
  // The subcommands that are tree verbs answer their own help.
  fs.ArgsBelongElsewhere();
  if (auto st = fs.Parse(words); !st) return flags::ParseFailed(st.error(), ToolHostUsage(), std::cout, std::cerr);
  std::vector<std::string> rest;
  for (const auto& w : fs.Args()) {
    if (w == "-detach" || w == "--detach") {
      detach = true;
    } else {
      rest.push_back(w);
    }
  }
  if (!rest.empty()) {
    const std::string& sub = rest[0];
    if (sub == "list" || sub == "set" || sub == "forget") {
      QuietDefaultLog();
      return RunVerb(ctx, server, db_path, "tool-host", rest, std::cout, std::cerr);
    }
    if (flags::HelpAmong(rest)) {
      std::cout << ToolHostUsage() << std::flush;
      return flags::kExitDone;
    }
    if (sub == "project" || sub == "session") {
      std::cerr << fmt::format(
                       "kiv-agent: tool-host no longer takes {} targets — a host announces a name and projects pin "
                       "it. Use: kiv-agent tool-host [-detach] [-name <name>]\n",
                       sub)
                << ToolHostUsage() << std::flush;
      return 2;
    }
    std::cerr << fmt::format("kiv-agent: unknown tool-host subcommand {}\n\n", Quote(sub)) << ToolHostUsage()
              << std::flush;
    return 2;
  }
  if (detach) return Daemonize(std::cerr);
  // A shell starts a background job of a script with SIGINT and SIGQUIT ignored, and an ignored
  // signal stays ignored across exec: the host takes them as it documents, ending at once.
  for (int sig : {SIGINT, SIGQUIT, SIGTERM}) std::signal(sig, SIG_DFL);
  return ServeToolHost(ctx, server, db_path, name, ToolHostOptions{}, std::cout, std::cerr);
}

Result<std::chrono::nanoseconds> DetachWait(const std::string& value) {
  if (value.empty()) return std::chrono::nanoseconds(kSpawnLimit);
  auto d = ParseDuration(value);
  if (!d || *d <= std::chrono::nanoseconds::zero()) {
    return Fail(fmt::format("{}={}: want a positive duration such as 30s", kDetachWaitVar, Quote(value)));
  }
  return *d;
}

Result<SpawnedHost> SpawnToolHost(const Context& ctx, rpc::Client& client, const std::string& server,
                              const std::string& db_path, int64_t session_id) {
  auto exe = ownExecutable();
  if (!exe) return Fail(Wrap("find executable", exe.error()));
  auto limit = DetachWait(envValue(kDetachWaitVar));
  if (!limit) return Fail(limit.error());
  return SpawnToolHostFrom(ctx, client, *exe, server, db_path, session_id, *limit);
}

Result<SpawnedHost> SpawnToolHostFrom(const Context& ctx, rpc::Client& client, const std::string& exe,
                                  const std::string& server, const std::string& db_path, int64_t session_id,
                                  std::chrono::nanoseconds limit) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  const std::string name = fmt::format("detach-{}-{:x}", session_id, ns);
  std::vector<std::string> args;
  if (!db_path.empty()) args.insert(args.end(), {"-db", db_path});
  if (!server.empty()) args.insert(args.end(), {"-server", server});
  args.insert(args.end(), {"tool-host", "-detach", "-name", name});
  const SteadyTime started = std::chrono::steady_clock::now();
  auto pid = process::Start(process::Spec{.program = exe, .args = args, .group = process::Group::kOwnSession},
                            process::Stdio{});
  if (!pid) return Fail(Wrap("start tool host", pid.error()));
  // The started program only starts its detached copy and ends; it is reaped as it ends.
  bool reaped = false;
  auto reap = [&] {
    if (reaped) return;
    int st = 0;
    if (::waitpid(*pid, &st, WNOHANG) == *pid) reaped = true;
  };
  const SteadyTime until = started + limit;
  for (;;) {
    reap();
    json::Value listed;
    if (client.Call(ctx, "toolhost.list", json::Value::object(), &listed)) {
      if (listed.is_object() && listed.contains("hosts") && listed["hosts"].is_array()) {
        for (const auto& h : listed["hosts"]) {
          if (h.is_object() && h.value("name", "") == name) {
            reap();
            return SpawnedHost{
                h.contains("pid") && h["pid"].is_number_integer() ? h["pid"].get<int64_t>() : int64_t{0}, name};
          }
        }
      }
    }
    if (auto st = ctx.Err(); !st) return Fail(st.error());
    const SteadyTime now = std::chrono::steady_clock::now();
    if (now >= until) break;
    auto st = ctx.Sleep(std::min<std::chrono::nanoseconds>(kSpawnPoll, until - now));
    if (!st) return Fail(st.error());
  }
  reap();
  return Fail(fmt::format(
      "tool host did not register within {} (is the server reachable? is the binary path current?)",
      DurationText(limit)));
}

}  // namespace kiv::cmd
