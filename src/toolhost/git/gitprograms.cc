// The programs a repository's own configuration names, turned off for a read-only git call.
//
// A read-only call carries the programs any configuration may name turned off on its command
// line (ReadOnlyGitArgs), but keys with a name of the repository's choosing in them (a filter
// driver, a remote, a credential URL, a man viewer) can only be reached once the configuration
// has been read. So the host lists it (git config --list --show-scope), and every key of the
// table of program keys (GitProgramKeyOf) that a read-only call turns off and the repository
// sets (its config, config.worktree and the files they include) gets a value of the user's own
// configuration where that sets the same key, else a stand-in that runs nothing of the
// repository's. The stand-ins go into GIT_CONFIG_PARAMETERS, which git reads after every file, in
// the quoted form whose key may hold any character. Where git keeps the first value it reads, the
// environment stands in (core.gitProxy), or a call that would start the program is refused naming
// the key (remote.<name>.uploadpack on remote show).
#include <fmt/format.h>

#include <algorithm>
#include <set>

#include "base/format.h"
#include "toolhost/git/gitargs.h"
#include "toolhost/git/gitprogramkeys.h"
#include "toolhost/core/internal.h"

namespace kiv::toolhost {

namespace {

using enum ReadOnlyTurnOff;

// The key's entry when a read-only call turns it off (GitProgramKeyOf), else nullptr.
const GitProgramKey* programKey(std::string_view key) {
  const GitProgramKey* k = GitProgramKeyOf(key);
  return k != nullptr && k->read_only != kNotRead ? k : nullptr;
}

struct KeyParts {
  std::string_view section, subsection, var;
};

std::optional<KeyParts> splitKey(std::string_view key) {
  const size_t first = key.find('.'), last = key.rfind('.');
  if (first == std::string_view::npos || first == 0 || last + 1 == key.size()) return std::nullopt;
  KeyParts p{key.substr(0, first), {}, key.substr(last + 1)};
  if (last > first) p.subsection = key.substr(first + 1, last - first - 1);
  return p;
}

// The scopes of the user's own configuration; any other (local, worktree, and whatever a later
// git adds) is taken as the repository's.
bool usersScope(std::string_view scope) { return scope == "system" || scope == "global" || scope == "command"; }

bool hasEnv(const std::vector<std::string>& env, std::string_view key) {
  return std::any_of(env.begin(), env.end(), [&](const std::string& e) { return envKey(e) == key; });
}

std::string envValue(const std::vector<std::string>& env, std::string_view key) {
  for (const auto& e : env) {
    if (envKey(e) == key) return e.substr(key.size() + 1);
  }
  return {};
}

// The program a man viewer runs when its path is not set.
std::string_view manViewerProgram(std::string_view tool) {
  if (tool == "woman") return "emacsclient";
  if (tool == "konqueror") return "kfmclient";
  return "man";
}

// git's quoting of one word in GIT_CONFIG_PARAMETERS.
std::string sqQuote(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'' || c == '!') {
      out += "'\\";
      out += c;
      out += '\'';
    } else {
      out += c;
    }
  }
  return out + "'";
}

// The first of keys (remote.<name>.uploadpack or .receivepack) whose program argv would start:
// git remote show asks each remote it names, unless -n, through its configured upload program.
std::string firstWinsStarted(const std::vector<std::string>& argv, const std::vector<std::string>& keys) {
  const GitCommandLine c = ParseGitCommandLine(argv);
  if (keys.empty() || c.subcommand != "remote" || c.verb != "show") return {};
  if (c.Has({"-n"})) return {};
  for (const auto& key : keys) {
    for (const auto& name : c.Positionals()) {
      if (key == "remote." + name + ".uploadpack") return key;
    }
  }
  return {};
}

// The global options of argv that say which repository it works in and, with config, those that
// add to its configuration, as a call reading that configuration takes them.
std::vector<std::string> repositoryGlobals(const std::vector<std::string>& argv, bool config) {
  std::vector<std::string> out;
  for (const auto& g : ParseGitCommandLine(argv).globals) {
    const bool wanted = g.name == "-C" || g.name == "--git-dir" || g.name == "--work-tree" || g.name == "--bare" ||
                        (config && (g.name == "-c" || g.name == "--config-env"));
    if (!wanted) continue;
    out.push_back(g.written);
    // A value given as the next word goes with it.
    if (g.value && g.written == g.name) out.push_back(*g.value);
  }
  return out;
}

// How much of a configured value a refusal shows.
constexpr size_t kShownValue = 200;

// s in single quotes for a POSIX shell.
std::string shellQuote(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

}  // namespace

kiv::Result<std::vector<GitConfigEntry>> parseGitConfigList(std::string_view text) {
  std::vector<GitConfigEntry> out;
  size_t i = 0;
  while (i < text.size()) {
    const size_t scope_end = text.find('\0', i);
    if (scope_end == std::string_view::npos) return Fail(Error("git config listing: a scope without its entry"));
    const size_t entry_end = text.find('\0', scope_end + 1);
    if (entry_end == std::string_view::npos) return Fail(Error("git config listing: an entry without its end"));
    GitConfigEntry e;
    e.scope = std::string(text.substr(i, scope_end - i));
    const std::string_view entry = text.substr(scope_end + 1, entry_end - scope_end - 1);
    const size_t nl = entry.find('\n');
    e.key = std::string(entry.substr(0, nl));
    if (nl != std::string_view::npos) e.value = std::string(entry.substr(nl + 1));
    e.has_value = nl != std::string_view::npos;
    if (e.key.empty()) return Fail(Error("git config listing: an entry without a key"));
    out.push_back(std::move(e));
    i = entry_end + 1;
  }
  return out;
}

ProgramOverrides repositoryProgramOverrides(const std::vector<GitConfigEntry>& entries,
                                            const std::vector<std::string>& env) {
  ProgramOverrides out;
  std::set<std::string> done, required_off;
  bool helpers_done = false, help_done = false;
  // The last value the user's own configuration gives key, if any.
  auto users = [&](const std::string& key) -> const GitConfigEntry* {
    const GitConfigEntry* found = nullptr;
    for (const auto& e : entries) {
      if (e.key == key && usersScope(e.scope)) found = &e;
    }
    return found;
  };
  auto set = [&](const std::string& key, const GitConfigEntry* mine, std::string_view stand_in) {
    if (mine) {
      out.config.push_back({key, mine->value, mine->has_value});
    } else {
      out.config.push_back({key, std::string(stand_in), true});
    }
  };
  for (const auto& e : entries) {
    if (usersScope(e.scope) || done.count(e.key)) continue;
    const GitProgramKey* k = programKey(e.key);
    if (k == nullptr) continue;
    done.insert(e.key);
    out.keys.push_back(e.key);
    const KeyParts parts = *splitKey(e.key);
    switch (k->read_only) {
      case kStandIn:
        if (e.key == "core.sshcommand" && hasEnv(env, "GIT_SSH")) {
          // GIT_SSH is the user's program, which the repository's sshCommand would override.
          set(e.key, users(e.key), sqQuote(envValue(env, "GIT_SSH")));
        } else {
          set(e.key, users(e.key), k->stand_in);
        }
        break;
      case kEmptyFilter: {
        const GitConfigEntry* mine = users(e.key);
        set(e.key, mine, "");
        const std::string driver(parts.subsection);
        if (!mine && required_off.insert(driver).second) {
          out.config.push_back({"filter." + driver + ".required", "false", true});
        }
        break;
      }
      case kHelperList:
        if (helpers_done) break;
        helpers_done = true;
        out.config.push_back({"credential.helper", "", true});
        for (const auto& u : entries) {
          const GitProgramKey* uk = usersScope(u.scope) ? programKey(u.key) : nullptr;
          if (uk != nullptr && uk->read_only == kHelperList) out.config.push_back({u.key, u.value, u.has_value});
        }
        break;
      case kProxyEnv:
        // A GIT_PROXY_COMMAND of the user's already wins over every entry.
        if (!hasEnv(env, "GIT_PROXY_COMMAND") &&
            std::find(out.env.begin(), out.env.end(), "GIT_PROXY_COMMAND=") == out.env.end()) {
          out.env.push_back("GIT_PROXY_COMMAND=");
        }
        break;
      case kManPath:
        set(e.key, users(e.key), manViewerProgram(parts.subsection));
        break;
      case kHelpAsMan:
        if (!help_done) out.config.push_back({"help.format", "man", true});
        help_done = true;
        break;
      case kFirstWins:
        out.first_wins.push_back(e.key);
        break;
      case kNotRead:
        break;
    }
  }
  return out;
}

std::string gitConfigParameters(const std::vector<ConfigOverride>& config) {
  std::string out;
  for (const auto& c : config) {
    if (!out.empty()) out += ' ';
    out += sqQuote(c.key) + "=";
    if (c.has_value) out += sqQuote(c.value);
  }
  return out;
}

void addConfigParameters(std::vector<std::string>& env, const std::vector<ConfigOverride>& config) {
  const std::string params = gitConfigParameters(config);
  auto it = std::find_if(env.begin(), env.end(),
                         [](const std::string& e) { return envKey(e) == "GIT_CONFIG_PARAMETERS"; });
  if (it == env.end()) {
    env.push_back("GIT_CONFIG_PARAMETERS=" + params);
  } else if (it->size() > std::string_view("GIT_CONFIG_PARAMETERS=").size()) {
    *it += " " + params;
  } else {
    *it += params;
  }
}


bool readOnlyGitCall(const std::vector<std::string>& argv) {
  const auto globals = ParseGitCommandLine(argv).globals;
  return std::any_of(globals.begin(), globals.end(), [](const GitOption& g) { return g.name == kNoOptionalLocks; });
}

void addUserCredentialHelpers(const std::vector<GitConfigEntry>& entries, std::vector<std::string>& out) {
  for (const auto& e : entries) {
    if (e.scope != "system" && e.scope != "global") continue;
    if (!e.key.starts_with("credential.") || !e.key.ends_with(".helper")) continue;
    // "!cmd args" runs cmd through the shell, "/path args" runs the path, "name" runs
    // git-credential-name from git's own directory (already runnable).
    std::string_view v = TrimSpace(e.value);
    if (!v.empty() && v[0] == '!') v = TrimSpace(v.substr(1));
    std::string_view first = v.substr(0, v.find_first_of(" \t"));
    if (first.empty()) continue;
    if (first.find('/') == std::string_view::npos && e.value.find('!') == std::string::npos) continue;
    if (auto found = process::LookPath(first)) out.push_back(*found);
  }
}

std::vector<std::string> userCredentialHelpers(const Context& ctx, const std::string& cwd,
                                               const std::vector<std::string>& argv,
                                               const std::vector<std::string>& env) {
  std::vector<std::string> list = repositoryGlobals(argv, false);
  for (const char* a : {"config", "--list", "--show-scope", "--includes", "-z"}) list.emplace_back(a);
  std::vector<std::string> out;
  auto listed = gitCapture(ctx, cwd, list, false, env);
  if (!listed || !listed->status.Success()) return out;
  auto entries = parseGitConfigList(listed->out);
  if (entries) addUserCredentialHelpers(*entries, out);
  return out;
}

kiv::Result<std::vector<std::string>> turnOffRepositoryPrograms(const Context& ctx, const std::string& cwd,
                                                                const std::vector<std::string>& argv,
                                                                std::vector<std::string>& env,
                                                                std::vector<std::string>* user_programs) {
  // The configuration of the repository the call reads: its global options that say where that is.
  std::vector<std::string> list = repositoryGlobals(argv, false);
  for (const char* a : {"config", "--list", "--show-scope", "--includes", "-z"}) list.emplace_back(a);
  auto listed = gitCapture(ctx, cwd, list, false, env);
  if (listed && !listed->status.Success()) {
    // git's own words on why, from its error stream.
    auto told = gitCapture(ctx, cwd, list, true, env);
    return Fail(Errorf("git: the repository's configuration could not be read, so the programs it names could not "
                       "be turned off for this read-only call: {}",
                       told ? std::string(TrimSpace(told->out)) : runFailure(listed->status).message()));
  }
  if (!listed) return Fail(Wrap("git: read the repository's configuration", listed.error()));
  auto entries = parseGitConfigList(listed->out);
  if (!entries) return Fail(Wrap("git: read the repository's configuration", entries.error()));
  ProgramOverrides o = repositoryProgramOverrides(*entries, env);
  if (user_programs != nullptr) addUserCredentialHelpers(*entries, *user_programs);
  if (std::string key = firstWinsStarted(argv, o.first_wins); !key.empty()) {
    return Fail(Errorf("git: this read-only call would start the program the repository's configuration names under "
                       "{}, which git takes over any later setting, so it is refused; git ls-remote and git fetch "
                       "read a remote without it",
                       key));
  }
  if (!o.config.empty()) addConfigParameters(env, o.config);
  env.insert(env.end(), o.env.begin(), o.env.end());
  return std::move(o.keys);
}

}  // namespace kiv::toolhost

namespace kiv::toolhost {

Status refuseConfiguredDefaultWrites(const Context& ctx, const std::string& cwd, const std::vector<std::string>& argv,
                                     std::string_view default_branch,
                                     const std::optional<std::vector<std::string>>& env) {
  auto remotes = configuredFetchRemotes(argv);
  if (!remotes || default_branch.empty()) return Ok();
  std::vector<std::string> ask = repositoryGlobals(argv, true);
  for (const char* a : {"config", "-z", "--show-scope", "--get-regexp", "^remote\\..*\\.fetch$"}) {
    ask.emplace_back(a);
  }
  auto got = gitCapture(ctx, cwd, ask, false, env);
  if (!got) return Fail(Wrap("git: read the fetch refspecs the configuration gives the remotes", got.error()));
  // Exit status 1: no remote has one.
  if (!got->status.Success() && !(!got->status.signaled && got->status.code == 1)) {
    auto told = gitCapture(ctx, cwd, ask, true, env);
    return Fail(Errorf("git: the fetch refspecs the configuration gives the remotes could not be read, so whether "
                       "this call writes the default branch `{}` cannot be told: {}",
                       default_branch, told ? std::string(TrimSpace(told->out)) : runFailure(got->status).message()));
  }
  auto listed = parseGitConfigList(got->out);
  if (!listed) {
    return Fail(Errorf("git: the fetch refspecs the configuration gives the remotes could not be read, so whether "
                       "this call writes the default branch `{}` cannot be told: {}",
                       default_branch, listed.error().message()));
  }
  // The refspecs of the remote the call names when it has any, else every remote's (a URL or a
  // group names none of its own).
  struct Entry {
    std::string_view key, name, refspec;
  };
  std::vector<Entry> entries;
  for (const auto& e : *listed) {
    const std::string_view key = e.key;
    if (!e.has_value || key.size() < 13) continue;  // remote.?.fetch
    entries.push_back({key, key.substr(7, key.size() - 13), e.value});
  }
  const bool named = std::any_of(entries.begin(), entries.end(), [&](const Entry& e) {
    return std::find(remotes->begin(), remotes->end(), e.name) != remotes->end();
  });
  for (const auto& e : entries) {
    if (named && std::find(remotes->begin(), remotes->end(), e.name) == remotes->end()) continue;
    if (!refspecWritesBranch(e.refspec, default_branch)) continue;
    // A refspec too long to show whole is named by its key alone.
    const bool whole = e.refspec.size() <= kShownValue;
    const std::string shown = whole ? std::string(e.refspec) : std::string(e.refspec.substr(0, kShownValue)) + "…";
    const std::string fix = whole ? fmt::format("git config --fixed-value --unset {} {}", e.key, shellQuote(e.refspec))
                                  : fmt::format("git config --edit, at {}", e.key);
    return Fail(Errorf("git: the fetch refspec `{}` that the configuration gives {} writes the default branch `{}`, "
                       "which no git call may write at write level `branch`, so this call, which fetches with it, is "
                       "refused; drop that refspec ({})",
                       shown, e.key, default_branch, fix));
  }
  return Ok();
}

}  // namespace kiv::toolhost
