#include "verbs/config.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <fstream>
#include <sstream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/format.h"
#include "config/deprecation.h"
#include "config/import.h"
#include "config/lint.h"
#include "config/show.h"
#include "config/sync.h"
#include "db/projects/config_sync.h"
#include "db/projects/project_fields.h"
#include "rpc/admin/dispatch_config.h"
#include "verbs/models.h"

namespace kiv::verbs {
namespace {

Result<std::string> readFile(const std::string& name) {
  std::ifstream in(name, std::ios::binary);
  if (!in) return Fail(Errorf("open {}: {}", name, std::strerror(errno)));
  std::ostringstream s;
  s << in.rdbuf();
  if (in.bad()) return Fail(Errorf("read {}: {}", name, std::strerror(errno)));
  return s.str();
}

}  // namespace

std::string noteFor(std::string_view file) {
  std::string note = config::DeprecationLine(file);
  return note.empty() ? note : note + "\n";
}

Result<std::map<std::string, RegisteredHost>> registeredHosts(const Context& ctx, Caller& c) {
  nlohmann::ordered_json out;
  if (auto st = c.Call(ctx, "toolhost.list", std::nullopt, &out); !st) return Fail(st.error());
  std::map<std::string, RegisteredHost> hosts;
  const auto& list = out.is_object() && out.contains("hosts") ? out["hosts"] : out;
  if (!list.is_array()) return hosts;
  for (const auto& h : list) {
    if (!h.is_object()) continue;
    RegisteredHost r;
    r.name = h.value("name", "");
    r.hostname = h.value("hostname", "");
    r.username = h.value("username", "");
    r.pid = h.value("pid", int64_t{0});
    hosts[r.name] = r;
  }
  return hosts;
}

const std::map<std::string, std::string, std::less<>>& projectFieldLabel() {
  static const std::map<std::string, std::string, std::less<>> labels = {
      {"host", "tool host"},
      {"test_command", "test"},
      {"lint_command", "lint"},
      {"build_command", "build"},
      {"skills_dir", "skills dir"},
      {"context_files", "context files"},
      {"git_remotes", "git remotes"},
      {"default_branch", "default branch"},
      {"setup_command", "setup command"},
      {"env", "env"},
      {"context_budget", "context budget"},
      {"max_turn_iterations", "max turn iterations"},
      {"cost_ceiling", "cost ceiling"},
  };
  return labels;
}

const std::map<std::string, std::string, std::less<>>& projectFieldDesc() {
  static const std::map<std::string, std::string, std::less<>> descs = {
      {"base", "the checkout root this project's workspace lives under"},
      {"host", "the named tool host this project pins its sessions to"},
      {"strategy", "how a session's workspace is materialized (shared, worktree, clone, attach)"},
      {"model", "the model alias this project's sessions route by"},
      {"purpose",
       "the purpose this project's sessions run under: its write level and instructions (`purpose list`)"},
      {"test_command", "the test command the agent runs for this project"},
      {"lint_command", "the lint command the agent runs for this project"},
      {"build_command", "the build command the agent runs for this project"},
      {"skills_dir", "the directory (relative to base) holding this project's skills"},
      {"context_files", "files injected at the start of every session bound to this project"},
      {"git_remotes", "the git remotes the agent pushes to and pulls from"},
      {"languages", "the languages the project is written in"},
      {"attributes", "free-text attributes"},
      {"instructions", "instructions for sessions here; every project on the path contributes, root first"},
      {"spawns", "projects a session here may spawn children into; unset means any"},
      {"default_branch", "the branch the agent's commits go to; unset means what origin/HEAD names"},
      {"setup_command",
       "the command run once when a session's private workspace is created, to restore gitignored state "
       "(dependencies, generated files) a fresh worktree or clone does not carry"},
      {"env",
       "NAME=value pairs added to every process a session here runs; each key inherits from the nearest project "
       "on the path that sets it"},
      {"context_budget",
       "per-turn request token ceiling, weighed in provider tokens from the first counted call on (the unmeasured "
       "first request is estimated); unset means the server default"},
      {"max_turn_iterations", "ceiling on trips around the turn loop; unset means the server default"},
      {"cost_ceiling", "ceiling on a session's cumulative spend, in the model's currency; unset or 0 means unlimited"},
  };
  return descs;
}

std::string formatConfigSync(const db::ConfigSyncRecord& rec) {
  std::string out;
  if (rec.SyncedAt != 0) {
    std::time_t t = static_cast<std::time_t>(rec.SyncedAt);
    std::tm local{};
    localtime_r(&t, &local);
    char when[32];
    std::strftime(when, sizeof when, "%Y-%m-%d %H:%M", &local);
    out = fmt::format("last synced {} from blob {}", when, rec.Blob.substr(0, 12));
  } else {
    out = "recorded, never synced";
  }
  if (!rec.Commit.empty()) out += fmt::format(" (commit {})", rec.Commit.substr(0, 12));
  if (rec.NoticeOnly) out += "; notice-only";
  if (!rec.Drift.empty()) out += fmt::format("; out of sync: {}", fmt::join(rec.Drift, ", "));
  return out;
}

std::string formatProject(const db::Project& p, const std::optional<std::map<std::string, RegisteredHost>>& hosts,
                          bool verbose) {
  std::string out = fmt::format("project {}\n", Quote(p.Name));
  for (const db::ProjectField& f : p.ShowFields()) {
    std::string value = f.Value.empty() ? std::string(db::kEmptyMark) : f.Value;
    if (f.Name == "host" && !f.Value.empty() && f.Value != "caller" && hosts) {
      auto it = hosts->find(f.Value);
      value = it != hosts->end()
                  ? fmt::format("{} (registered: {}@{}, pid {})", f.Value, it->second.username, it->second.hostname,
                                it->second.pid)
                  : fmt::format("{} (NOT registered — start it: kiv-agent tool-host -name {})", f.Value, f.Value);
    }
    std::string provenance = f.Source.empty() ? "(default)" : f.Source == p.Name ? "(set here)" : "(from " + f.Source + ")";
    const auto& labels = projectFieldLabel();
    const auto& descs = projectFieldDesc();
    auto label = labels.find(f.Name);
    auto desc = descs.find(f.Name);
    vfield(out, verbose, label != labels.end() ? label->second : f.Name, value + " " + provenance,
           desc != descs.end() ? desc->second : "");
  }
  if (p.ConfigSync) vfield(out, verbose, "config sync", formatConfigSync(*p.ConfigSync), "");
  if (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

Result<std::string> ConfigTree(const Context& ctx, Caller& c, const Args& args) {
  std::string path;
  bool values = false, have_path = false;
  for (const auto& w : args) {
    if (w == "-v" || w == "--verbose") {
      values = true;
    } else if (w.starts_with("-") || have_path) {
      return Fail(UsageError("usage: config tree [-v] [<path>]"));
    } else {
      path = w;
      have_path = true;
    }
  }
  nlohmann::ordered_json params{{"path", path}};
  if (values) params["values"] = true;
  nlohmann::ordered_json out;
  if (auto st = c.Call(ctx, "config.tree", params, &out); !st) return Fail(st.error());
  std::vector<config::TreeLine> rows;
  if (out.is_object() && out.contains("nodes") && out["nodes"].is_array()) {
    for (const auto& n : out["nodes"]) {
      auto row = config::TreeLine::FromJSON(n);
      if (!row) return Fail(row.error());
      rows.push_back(std::move(*row));
    }
  }
  if (rows.empty()) return have_path ? fmt::format("no configuration nodes under {}", path) : "no configuration nodes";
  return config::TreeText(rows);
}

Result<std::string> ConfigShow(const Context& ctx, Caller& c, const Args& args) {
  if (args.size() != 1 || args[0].starts_with("-")) return Fail(UsageError("usage: config show <path>"));
  nlohmann::ordered_json out;
  if (auto st = c.Call(ctx, "config.show", nlohmann::ordered_json{{"path", args[0]}}, &out); !st) return Fail(st.error());
  if (!out.is_object()) return Fail(Error("config show: the server answered nothing"));
  if (out.contains("project") && out["project"].is_object()) {
    auto p = db::Project::FromJSON(out["project"]);
    if (!p) return Fail(p.error());
    std::optional<std::map<std::string, RegisteredHost>> hosts;
    std::string host = p->Host;
    if (!host.empty() && host != "caller") {
      if (auto h = registeredHosts(ctx, c)) hosts = std::move(*h);
    }
    return formatProject(*p, hosts, false);
  }
  std::string path = out.value("path", "");
  std::string text = path + "\n";
  if (out.contains("fields") && out["fields"].is_array()) {
    for (const auto& f : out["fields"]) {
      std::string name = f.value("name", "");
      if (!f.value("set", false)) {
        text += fmt::format("  {}: (unset)\n", name);
        continue;
      }
      std::string source = f.value("source", "");
      std::string provenance = source.empty() ? "(default)" : source == path ? "(set here)" : "(from " + source + ")";
      text += fmt::format("  {}: {}  {}\n", name, f.value("value", ""), provenance);
    }
  }
  if (out.contains("children") && out["children"].is_array() && !out["children"].empty()) {
    std::vector<std::string> kids;
    for (const auto& k : out["children"]) {
      if (k.is_string()) kids.push_back(k.get<std::string>());
    }
    text += fmt::format("  children: {}\n", fmt::join(kids, ", "));
  }
  text.pop_back();
  return text;
}

Result<std::string> ConfigExport(const Context& ctx, Caller& c, const Args& args) {
  const auto usage = [] { return Fail(UsageError("usage: config export [<path>] [-o <file>]")); };
  std::string path, file;
  bool have_path = false, have_file = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& w = args[i];
    if (w == "-o" || w == "--output") {
      if (i + 1 >= args.size()) return usage();
      file = args[++i];
      have_file = true;
    } else if (w.starts_with("-o=") || w.starts_with("--output=")) {
      file = w.substr(w.find('=') + 1);
      have_file = true;
    } else if (w.starts_with("-") || have_path) {
      return usage();
    } else {
      path = w;
      have_path = true;
    }
  }
  nlohmann::ordered_json out;
  if (auto st = c.Call(ctx, "config.export", nlohmann::ordered_json{{"path", path}}, &out); !st) return Fail(st.error());
  std::string text = out.is_object() && out.contains("text") && out["text"].is_string() ? out["text"].get<std::string>() : "";
  if (have_file) {
    // A new file is its owner's alone whatever the umask: the document describes the whole setup.
    int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return Fail(Errorf("open {}: {}", file, std::strerror(errno)));
    std::string_view rest = text;
    while (!rest.empty()) {
      ssize_t n = ::write(fd, rest.data(), rest.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        int err = n < 0 ? errno : EIO;
        ::close(fd);
        return Fail(Errorf("write {}: {}", file, std::strerror(err)));
      }
      rest.remove_prefix(static_cast<size_t>(n));
    }
    if (::close(fd) != 0) return Fail(Errorf("write {}: {}", file, std::strerror(errno)));
    size_t lines = static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
    return fmt::format("wrote {} ({} line(s), {} byte(s))", file, lines, text.size());
  }
  if (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

// Reads the file the words named into params, sends it as method and decodes the answer as R.
template <class R, class P>
Result<R> sendConfigFile(const Context& ctx, Caller& c, const std::string& method, P& params) {
  auto data = readFile(params.path);
  if (!data) return Fail(data.error());
  params.text = std::move(*data);
  nlohmann::ordered_json out;
  if (auto st = c.Call(ctx, method, params.ToJSON(), &out); !st) return Fail(st.error());
  if (!out.is_object()) {
    std::string verb = method;
    std::replace(verb.begin(), verb.end(), '.', ' ');
    return Fail(Errorf("{}: the server answered nothing", verb));
  }
  return R::FromJSON(out);
}

Result<std::string> ConfigImport(const Context& ctx, Caller& c, const Args& args) {
  rpc::ConfigImportParams params;
  auto words = configFileAndSet(args,
                                "usage: config import <file> [--set <name>=<value>]… [--skip-refused] [--apply]",
                                [&](const Args& a, size_t& i) -> std::optional<bool> {
                                  if (a[i] == "--apply") {
                                    params.apply = true;
                                  } else if (a[i] == "--skip-refused") {
                                    params.skip_refused = true;
                                  } else {
                                    return false;
                                  }
                                  return true;
                                });
  if (!words) return Fail(words.error());
  params.path = words->first;
  params.set = std::move(words->second);
  auto res = sendConfigFile<config::ImportResult>(ctx, c, "config.import", params);
  if (!res) return Fail(res.error());
  const std::string note = noteFor(params.path);
  if (res->Refused()) return Fail(Error(note + res->Report()));
  return note + config::PlanText(params.path, *res);
}

Result<std::pair<std::string, std::vector<std::string>>> configFileAndSet(const Args& args, std::string_view usage,
                                                                          const ConfigFlag& flag) {
  std::string file;
  std::vector<std::string> set;
  bool have_file = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& w = args[i];
    if (flag) {
      std::optional<bool> took = flag(args, i);
      if (!took) return Fail(UsageError(std::string(usage)));
      if (*took) continue;
    }
    if (w == "--set") {
      if (i + 1 >= args.size()) return Fail(UsageError(std::string(usage)));
      set.push_back(args[++i]);
    } else if (w.starts_with("--set=")) {
      set.push_back(w.substr(6));
    } else if (w.starts_with("-") || have_file) {
      return Fail(UsageError(std::string(usage)));
    } else {
      file = w;
      have_file = true;
    }
  }
  if (!have_file) return Fail(UsageError(std::string(usage)));
  return std::pair{std::move(file), std::move(set)};
}

Result<std::string> ConfigCheck(const Context& ctx, Caller& c, const Args& args) {
  auto words = configFileAndSet(args, "usage: config check <file> [--set <name>=<value>]…");
  if (!words) return Fail(words.error());
  rpc::ConfigCheckParams params;
  params.path = words->first;
  params.set = std::move(words->second);
  auto res = sendConfigFile<config::CheckResult>(ctx, c, "config.check", params);
  if (!res) return Fail(res.error());
  std::string report = noteFor(params.path) + config::CheckText(params.path, *res);
  if (!res->Clean()) return Fail(Error(report));
  return report;
}

Result<std::string> ConfigSync(const Context& ctx, Caller& c, const Args& args) {
  rpc::ConfigSyncParams params;
  auto words = configFileAndSet(
      args,
      "usage: config sync <file> [--set <name>=<value>]… [--apply] [--keep-local <node>.<field>]… "
      "[--notice|--no-notice]",
      [&](const Args& a, size_t& i) -> std::optional<bool> {
        const std::string& w = a[i];
        if (w == "--apply") {
          params.apply = true;
        } else if (w == "--keep-local") {
          if (i + 1 >= a.size()) return std::nullopt;
          params.keep_local.push_back(a[++i]);
        } else if (w == "--notice" || w == "--no-notice") {
          params.notice = w == "--notice";
        } else {
          return false;
        }
        return true;
      });
  if (!words) return Fail(words.error());
  params.path = words->first;
  params.set = std::move(words->second);
  auto res = sendConfigFile<config::SyncResult>(ctx, c, "config.sync", params);
  if (!res) return Fail(res.error());
  const std::string note = noteFor(params.path);
  if (res->Refused()) return Fail(Error(note + res->Report()));
  std::string report = note + config::SyncText(params.path, *res);
  // As with `config check`: a run that leaves the file and the install apart fails — a plan not
  // applied yet, or an applied run with something outstanding.
  if (!res->Applied && !res->Check.Clean()) return Fail(Error(report));
  if (res->Applied && !res->Outstanding().empty()) return Fail(Error(report));
  return report;
}

Result<std::string> ConfigLint(const Context&, Caller&, const Args& args) {
  if (args.size() != 1 || args[0].starts_with("-")) return Fail(UsageError("usage: config lint <file>"));
  auto data = readFile(args[0]);
  if (!data) return Fail(data.error());
  auto problems = config::Lint(args[0], *data, ".");
  if (!problems) return Fail(problems.error());
  const std::string note = noteFor(args[0]);
  if (!problems->empty()) return Fail(Error(fmt::format("{}{}", note, fmt::join(*problems, "\n"))));
  return fmt::format("{}{}: sound", note, args[0]);
}

}  // namespace kiv::verbs
