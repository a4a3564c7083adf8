#include "verbs/config.h"

#include <fstream>
#include <sstream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/format.h"
#include "config/lint.h"
#include "config/show.h"
#include "db/projects/project_fields.h"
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
    vfield(out, verbose, f.Name, value + " " + provenance, "");
  }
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
    std::ofstream f(file, std::ios::binary | std::ios::trunc);
    if (!f) return Fail(Errorf("open {}: {}", file, std::strerror(errno)));
    f << text;
    f.close();
    if (!f) return Fail(Errorf("write {}: {}", file, std::strerror(errno)));
    size_t lines = static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
    return fmt::format("wrote {} ({} line(s), {} byte(s))", file, lines, text.size());
  }
  if (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

Result<std::string> ConfigLint(const Context&, Caller&, const Args& args) {
  if (args.size() != 1 || args[0].starts_with("-")) return Fail(UsageError("usage: config lint <file>"));
  auto data = readFile(args[0]);
  if (!data) return Fail(data.error());
  auto problems = config::Lint(args[0], *data, ".");
  if (!problems) return Fail(problems.error());
  if (!problems->empty()) return Fail(Error(fmt::format("{}", fmt::join(*problems, "\n"))));
  return fmt::format("{}: sound", args[0]);
}

}  // namespace kiv::verbs
