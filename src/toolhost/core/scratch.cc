/*
 * Derives a session's scratch directory from its id, makes and removes it, and turns it into
 * environment entries and tool paths. Nothing is stored: scratchDirForSession works the path out
 * anew each time from the process environment, so making, using and removing a directory agree
 * only while XDG_RUNTIME_DIR, HOME and TMPDIR stay the same. Session id 0 stands for no session:
 * the functions that make, remove or export a directory then do nothing, and path tokens fall back
 * to the host's own variables.
 */
#include "toolhost/core/scratch.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>

#include "base/format.h"
#include "base/paths.h"
#include "base/process.h"
#include "toolhost/core/hoststate.h"
#include "toolhost/core/internal.h"

extern char** environ;

namespace kiv::toolhost {

namespace {

std::string getenvString(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

}  // namespace

std::string hostTempDir() {
  std::string t = getenvString("TMPDIR");
  return t.empty() ? "/tmp" : t;
}

std::string scratchRoot() {
  if (std::string xdg = getenvString("XDG_RUNTIME_DIR"); !xdg.empty()) {
    return JoinPath(xdg, "kiv-agent/tmp");
  }
  if (std::string home = getenvString("HOME"); !home.empty()) {
    return JoinPath(home, ".kiv-agent/tmp");
  }
  // The temp directory is shared between users, so the uid keeps their roots apart.
  return JoinPath(hostTempDir(), fmt::format("kiv-agent-{}", ::getuid()));
}

std::string scratchDirForSession(int64_t session_id) {
  return JoinPath(scratchRoot(), fmt::format("s{}", session_id));
}

// Reads the id from the last path component: ".kiv/s42/" gives 42, while "s", "s4x" and "main"
// give 0, the same value as no session.
int64_t sessionIDFromWorkspace(std::string_view workspace) {
  while (workspace.size() > 1 && workspace.back() == '/') workspace.remove_suffix(1);
  size_t slash = workspace.rfind('/');
  std::string_view base = slash == std::string_view::npos ? workspace : workspace.substr(slash + 1);
  if (base.size() < 2 || base[0] != 's') return 0;
  int64_t v = 0;
  for (char c : base.substr(1)) {
    if (c < '0' || c > '9') return 0;
    // Tests before multiplying, since signed overflow is undefined. At v = 922337203685477580 a
    // next digit 7 still fits and gives INT64_MAX; an 8 is refused.
    if (v > (INT64_MAX - (c - '0')) / 10) return 0;
    v = v * 10 + (c - '0');
  }
  return v;
}

Status ensureSessionScratch(int64_t session_id) {
  if (session_id == 0) return Ok();
  if (auto st = EnsureHostStateDir(scratchRoot()); !st)
    return Fail(Wrap("session scratch", st.error()));
  if (auto st = mkdirAll(scratchDirForSession(session_id), 0700); !st) {
    return Fail(Wrap("session scratch", st.error()));
  }
  return Ok();
}

Status removeSessionScratch(int64_t session_id) {
  if (session_id == 0) return Ok();
  std::error_code ec;
  std::filesystem::remove_all(scratchDirForSession(session_id), ec);
  if (ec && ec != std::errc::no_such_file_or_directory) {
    return Fail(Wrap("session scratch not removed", process::OsError("", ec.value())));
  }
  return Ok();
}

kiv::Result<std::vector<std::string>> SessionScratchEnv(int64_t session_id) {
  if (session_id == 0) return std::vector<std::string>{};
  if (auto st = ensureSessionScratch(session_id); !st) return Fail(st.error());
  std::string dir = scratchDirForSession(session_id);
  return std::vector<std::string>{"TMPDIR=" + dir, "TMP=" + dir, "TEMP=" + dir,
                                  fmt::format("KIV_SESSION_ID={}", session_id)};
}

std::string_view envKey(std::string_view entry) {
  size_t eq = entry.find('=');
  return eq == std::string_view::npos ? entry : entry.substr(0, eq);
}

std::vector<std::string> SetEnvEntries(const std::vector<std::string>& env,
                                       const std::vector<std::string>& entries) {
  std::vector<std::string> out;
  out.reserve(env.size() + entries.size());
  for (const auto& e : env) {
    bool replaced = false;
    for (const auto& n : entries) {
      if (envKey(e) == envKey(n)) {
        replaced = true;
        break;
      }
    }
    if (!replaced) out.push_back(e);
  }
  out.insert(out.end(), entries.begin(), entries.end());
  return out;
}

// An empty optional means the call has no session; the project's entries are not applied then
// either.
kiv::Result<std::optional<std::vector<std::string>>> toolEnv(const Context& ctx) {
  int64_t sid = sessionIDFrom(ctx);
  if (sid == 0) return std::optional<std::vector<std::string>>();
  auto scratch = SessionScratchEnv(sid);
  if (!scratch) return Fail(scratch.error());
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) env.emplace_back(*e);
  // Later layers win, so the scratch entries must come last: a TMPDIR set by the project would
  // otherwise replace the session's directory.
  env = SetEnvEntries(env, ProjectEnvFrom(ctx));
  env = SetEnvEntries(env, *scratch);
  return std::optional<std::vector<std::string>>(std::move(env));
}

std::string expandScratchTokens(const Context& ctx, std::string_view path) {
  std::string_view token;
  // The first match ends the search, so "$TMPDIR" must stand before "$TMP" in scratchTokens. The
  // other way round, "$TMPDIR/a" would match "$TMP", leave "DIR/a" and come back unexpanded.
  for (std::string_view t : scratchTokens) {
    if (path.substr(0, t.size()) == t) {
      token = t;
      break;
    }
  }
  if (token.empty()) return std::string(path);
  std::string_view rest = path.substr(token.size());
  if (!rest.empty() && rest[0] != '/') return std::string(path);
  std::string dir;
  if (int64_t sid = sessionIDFrom(ctx); sid != 0) {
    dir = scratchDirForSession(sid);
  } else {
    dir = getenvString(std::string(token.substr(1)).c_str());
    if (dir.empty()) dir = hostTempDir();
  }
  if (!rest.empty()) rest.remove_prefix(1);
  return CleanPath(JoinPath(dir, rest));
}

std::string resolveToolPath(const Context& ctx, const std::string& cwd, std::string_view path) {
  std::string p = expandScratchTokens(ctx, path);
  if (!p.empty() && p[0] == '/') return p;
  return CleanPath(JoinPath(cwd, p));
}

}  // namespace kiv::toolhost
