#include "rpc/turns/hosts.h"
#include "rpc/turns/workspaces.h"

#include <algorithm>
#include <chrono>

#include "agent/interfaces.h"
#include "base/format.h"
#include "db/core/db.h"
#include "db/projects/projects.h"
#include "db/projects/toolhosts.h"
#include "db/transcript/sessions.h"
#include "db/work/jobs.h"
#include "rpc/transport/conn_server.h"
#include "rpc/turns/attach.h"
#include "rpc/turns/chat.h"
#include "rpc/turns/turn_gate.h"

namespace kiv::rpc {


json::Value ToolHostInfo::ToJSON() const {
  json::Value v = json::Value::object();
  v["name"] = name;
  v["hostname"] = hostname;
  v["username"] = username;
  v["pid"] = pid;
  v["since"] = since;
  if (!git_identity.empty()) v["git_identity"] = git_identity;
  if (!version.empty()) v["version"] = version;
  if (!confinement.empty()) v["confinement"] = confinement;
  if (jobs.is_array() && !jobs.empty()) v["jobs"] = jobs;
  return v;
}

void OneShot::Fire() {
  std::lock_guard<std::mutex> g(mu_);
  fired_ = true;
  cv_.notify_all();
}

bool OneShot::Fired() const {
  std::lock_guard<std::mutex> g(mu_);
  return fired_;
}

bool OneShot::Wait(const Context& ctx) const {
  std::unique_lock<std::mutex> lk(mu_);
  return ctx.Wait(lk, cv_, [this] { return fired_; }).has_value();
}

void HostRegistry::Register(const ConnPtr& conn, const Context& conn_ctx, ToolHostInfo info, json::Value jobs) {
  std::lock_guard<std::mutex> g(host_mu_);
  std::string name = info.name;
  info.jobs = json::Value::array();
  hosts_[name] = HostEntry{conn, conn_ctx, std::move(info), jobs.is_array() ? std::move(jobs) : json::Value::array()};
  if (wake_) wake_->Fire();
  wake_ = std::make_shared<OneShot>();
}

std::vector<std::string> HostRegistry::RemoveConn(const ServerConn* conn) {
  std::vector<std::string> names;
  std::lock_guard<std::mutex> g(host_mu_);
  for (auto it = hosts_.begin(); it != hosts_.end();) {
    if (it->second.conn.get() == conn) {
      names.push_back(it->first);
      it = hosts_.erase(it);
    } else {
      ++it;
    }
  }
  return names;
}

std::string HostRegistry::NameForConn(const ServerConn* conn) const {
  std::lock_guard<std::mutex> g(host_mu_);
  for (const auto& [name, e] : hosts_) {
    if (e.conn.get() == conn) return name;
  }
  return "";
}

std::optional<HostEntry> HostRegistry::Lookup(const std::string& name) const {
  std::lock_guard<std::mutex> g(host_mu_);
  auto it = hosts_.find(name);
  if (it == hosts_.end()) return std::nullopt;
  return it->second;
}

bool HostRegistry::Has(const std::string& name) const {
  std::lock_guard<std::mutex> g(host_mu_);
  return hosts_.contains(name);
}

std::vector<ToolHostInfo> HostRegistry::List() const {
  std::vector<ToolHostInfo> out;
  {
    std::lock_guard<std::mutex> g(host_mu_);
    for (const auto& [_, e] : hosts_) {
      ToolHostInfo i = e.info;
      i.jobs = e.jobs;
      out.push_back(std::move(i));
    }
  }
  std::sort(out.begin(), out.end(), [](const ToolHostInfo& a, const ToolHostInfo& b) { return a.name < b.name; });
  return out;
}

bool HostRegistry::SetJobs(const std::string& name, json::Value jobs) {
  std::lock_guard<std::mutex> g(host_mu_);
  auto it = hosts_.find(name);
  if (it == hosts_.end()) return false;
  it->second.jobs = jobs.is_array() ? std::move(jobs) : json::Value::array();
  return true;
}

void HostRegistry::MarkOrphans(const std::string& name, const std::vector<int64_t>& ids) {
  if (ids.empty()) return;
  std::vector<int64_t> sorted = ids;
  std::sort(sorted.begin(), sorted.end());
  std::lock_guard<std::mutex> g(host_mu_);
  auto it = hosts_.find(name);
  if (it == hosts_.end() || !it->second.jobs.is_array()) return;
  for (json::Value& st : it->second.jobs) {
    if (!st.is_object()) continue;
    auto id = st.find("id");
    if (id == st.end() || !id->is_number_integer()) continue;
    if (std::binary_search(sorted.begin(), sorted.end(), id->get<int64_t>())) st["orphan"] = true;
  }
}

std::optional<std::pair<ConnPtr, Context>> HostRegistry::ConnOf(const std::string& name) const {
  std::lock_guard<std::mutex> g(host_mu_);
  auto it = hosts_.find(name);
  if (it == hosts_.end()) return std::nullopt;
  return std::make_pair(it->second.conn, it->second.conn_ctx);
}

std::shared_ptr<OneShot> HostRegistry::RegistrationWake() {
  std::lock_guard<std::mutex> g(host_mu_);
  if (!wake_) wake_ = std::make_shared<OneShot>();
  return wake_;
}

bool HostRegistry::WaitRegistered(const Context& ctx, const std::string& name) {
  for (;;) {
    std::shared_ptr<OneShot> wake;
    {
      std::lock_guard<std::mutex> g(host_mu_);
      if (hosts_.contains(name)) return true;
      if (!wake_) wake_ = std::make_shared<OneShot>();
      wake = wake_;
    }
    if (!wake->Wait(ctx)) {
      return Has(name);
    }
  }
}

bool IsHostNameTaken(const Error& err) { return err.message().find(kTakenText) != std::string::npos; }

Status CheckHostPins(const std::string& name, const std::string& hostname, const std::string& user,
                     const ToolHostInfo& info) {
  if (!hostname.empty() && hostname != info.hostname) {
    return Fail(fmt::format("tool host {} runs on {}; its record pins {}", Quote(name), info.hostname, hostname));
  }
  if (!user.empty() && user != info.username) {
    return Fail(fmt::format("tool host {} runs as {}; its record pins {}", Quote(name), info.username, user));
  }
  return {};
}

std::string WorkspaceTreeBase(const std::string& path) {
  auto at = path.find("/.kiv/");
  return at == std::string::npos ? path : path.substr(0, at);
}

std::vector<std::string> DeadTreeNames(const std::string& base, const std::vector<std::string>& ended_paths) {
  std::vector<std::string> names;
  const std::string prefixes[] = {base + "/.kiv/wt/", base + "/.kiv/clone/"};
  for (const std::string& p : ended_paths) {
    for (const std::string& prefix : prefixes) {
      if (!p.starts_with(prefix)) continue;
      std::string rest = p.substr(prefix.size());
      bool ok = rest.size() >= 2 && rest[0] == 's' &&
                std::all_of(rest.begin() + 1, rest.end(), [](char c) { return c >= '0' && c <= '9'; });
      if (ok && std::find(names.begin(), names.end(), rest) == names.end()) names.push_back(rest);
      break;
    }
  }
  return names;
}

}  // namespace kiv::rpc
