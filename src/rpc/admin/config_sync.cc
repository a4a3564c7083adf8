// A checkout's own configuration file kept true to the install without an operator: each file
// that a context refresh finds on origin is checked, and its context_files and instructions are
// applied unless a root it declares asked for notices only; session creation starts that refresh
// in the background at most once every half hour; config.sync.status reports a root's record.
#include "config/deprecation.h"
#include "rpc/admin/config_sync.h"

#include <chrono>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "config/check.h"
#include "config/document.h"
#include "config/sync.h"
#include "db/core/db.h"
#include "rpc/admin/context_refresh.h"
#include "rpc/transport/conn_server.h"
#include "rpc/turns/hosts.h"

namespace kiv::rpc {

namespace {

using config::kConfigFilePath;
// ConfigSync uses these two when its public ConfigCheckInterval or ConfigCheckLimit is left at
// zero or set negative; a positive value there wins.
constexpr auto kDefaultCheckInterval = std::chrono::minutes(30);
constexpr auto kDefaultCheckLimit = std::chrono::minutes(5);

// The root of a project path: the name up to its first "/".
std::string rootOf(const std::string& name) { return name.substr(0, name.find('/')); }

}  // namespace

Result<ConfigSyncStatusParams> ConfigSyncStatusParams::FromJSON(const json::Value& v) {
  auto r = json::RecordReader::Of(v);
  if (!r) return Fail(r.error());
  ConfigSyncStatusParams p;
  if (auto st = r->String("project", p.project); !st) return Fail(st.error());
  if (auto st = r->Bool("refresh", p.refresh); !st) return Fail(st.error());
  return p;
}

json::Value ConfigSyncStatusParams::ToJSON() const {
  json::Value v{{"project", project}};
  if (refresh) v["refresh"] = true;
  return v;
}

Result<ConfigSyncStatusResult> ConfigSyncStatusResult::FromJSON(const json::Value& v) {
  auto r = json::RecordReader::Of(v);
  if (!r) return Fail(r.error());
  ConfigSyncStatusResult res;
  if (auto st = r->String("root", res.root); !st) return Fail(st.error());
  // A missing or null record leaves res.record empty, which is how ToJSON writes a root without
  // one. A record that is there but malformed fails the whole decode, with the record's path put
  // before the error.
  if (const json::Value* rec = r->Find("record"); rec != nullptr && !rec->is_null()) {
    auto decoded = db::ConfigSyncRecord::FromJSON(*rec);
    if (!decoded) return Fail(Wrap(r->PathOf("record"), decoded.error()));
    res.record = std::move(*decoded);
  }
  if (auto st = r->Bool("out_of_sync", res.out_of_sync); !st) return Fail(st.error());
  if (auto st = r->String("report", res.report); !st) return Fail(st.error());
  return res;
}

json::Value ConfigSyncStatusResult::ToJSON() const {
  json::Value v = json::Value::object();
  v["root"] = root;
  if (record) v["record"] = record->ToJSON();
  v["out_of_sync"] = out_of_sync;
  if (!report.empty()) v["report"] = report;
  return v;
}

std::vector<std::string> configDeclaredRoots(const std::string& text) {
  auto doc = config::Parse(text);
  // A text that does not parse gives the same empty list as one without projects. syncConfigFile
  // then finds no root that could turn applying off and passes the text on to config::Sync as it
  // is.
  if (!doc) return {};
  std::vector<std::string> roots;
  for (const auto& kind : doc->Tree.Kinds) {
    // Only the nodes held directly by a "projects" kind are taken; whatever lies beneath a node is
    // not walked.
    if (kind.Kind != "projects") continue;
    for (const auto& node : kind.Nodes) roots.push_back(node->Identity);
  }
  return roots;
}

Result<config::SyncResult> ConfigSync::syncConfigFile(const Context& ctx, const std::string& text,
                                                  const std::string& commit, const std::string& blob) {
  if (db_ == nullptr) return Fail(std::string("config check: the server has no store"));
  // A root that asked for notices only turns applying off for the whole file; a root this install
  // lacks fails the run before anything is written.
  bool apply = true;
  for (const std::string& root : configDeclaredRoots(text)) {
    // The outer result is the lookup's success and the inner optional is the record: a root that
    // has no record yet does not turn applying off.
    auto rec = db::ConfigSyncState(*db_, ctx, root);
    if (!rec) return Fail(rec.error());
    if (*rec && (*rec)->NoticeOnly) {
      apply = false;
      break;
    }
  }
  config::SyncOptions o;
  o.Apply = apply;
  o.Fields = {"context_files", "instructions"};
  o.SourceCommit = commit;
  o.SourceBlob = blob;
  config::DBSyncStore st(*db_);
  return config::Sync(ctx, st, text, o);
}

std::optional<config::SyncResult> ConfigSync::fetchConfigFile(const Context& ctx, const std::string& root) {
  // A host wait of zero means that a tool host which is not registered now is not waited for. The
  // refresh covers the checkouts of all projects, not just the one holding root, so this costs as
  // much as a full refresh.
  ContextRefreshResult res = refresh_.refreshProjectContexts(ctx, std::chrono::nanoseconds(0));
  std::optional<config::SyncResult> found;
  for (auto& run : res.ConfigRuns) {
    const auto& roots = run.Check.Roots;
    // Several runs may cover the root, and a later one overwrites an earlier one. Moving the run
    // out is fine because res is local and dropped on return.
    if (std::find(roots.begin(), roots.end(), root) != roots.end()) found = std::move(run);
  }
  return found;
}

Result<ConfigSyncStatusResult> ConfigSync::configSyncStatus(const Context& ctx, const ConfigSyncStatusParams& p) {
  if (p.project.empty()) return Fail(std::string("config.sync.status: no project named"));
  if (db_ == nullptr) return Fail(std::string("config.sync.status: the server has no store"));
  ConfigSyncStatusResult out;
  // "a/b/c" gives "a"; a name without "/" is its own root, since find then answers npos and substr
  // takes the whole text.
  out.root = rootOf(p.project);
  if (p.refresh) {
    auto run = fetchConfigFile(ctx, out.root);
    if (!run) return Fail(Errorf("config.sync.status: origin's default branch carries no {}", kConfigFilePath));
    out.report = config::CheckText(kConfigFilePath, run->Check);
  }
  // The record is read after the refresh, so whatever that run stored for the root is already in
  // this answer.
  auto rec = db::ConfigSyncState(*db_, ctx, out.root);
  if (!rec) return Fail(rec.error());
  out.record = std::move(*rec);
  out.out_of_sync = out.record && !out.record->Drift.empty();
  // The text of a check made just now takes precedence. Otherwise a drift of the two entries x and
  // y reads "out of sync (2 field(s) recorded at the last check): x, y", and a root without drift
  // keeps an empty report.
  if (out.report.empty() && out.out_of_sync) {
    out.report = fmt::format("out of sync ({} field(s) recorded at the last check): {}", out.record->Drift.size(),
                             fmt::join(out.record->Drift, ", "));
  }
  return out;
}

void ConfigSync::maybeCheckConfig(const std::string& project) {
  const std::string root = rootOf(project);
  const auto interval = ConfigCheckInterval > std::chrono::nanoseconds(0)
                            ? ConfigCheckInterval
                            : std::chrono::nanoseconds(kDefaultCheckInterval);
  {
    std::lock_guard<std::mutex> g(cfg_check_mu_);
    // Testing and claiming happen under one lock, so of two sessions created together just one
    // starts a check. cfg_check_at_ is empty until a first check has ended, which lets the first
    // call through. With 30 minutes and a check that ended at 12:00, a call at 12:29 returns here
    // and one at 12:30 goes on.
    if (cfg_check_busy_) return;
    if (cfg_check_at_ && std::chrono::steady_clock::now() - *cfg_check_at_ < interval) return;
    cfg_check_busy_ = true;
    ++cfg_checks_started_;
  }
  const auto limit =
      ConfigCheckLimit > std::chrono::nanoseconds(0) ? ConfigCheckLimit : std::chrono::nanoseconds(kDefaultCheckLimit);
  // This must run once for each claim, on the background thread or below: a claim left standing
  // would turn away every later check. The mutex is released before startBackground is called, so
  // it is never held together with the lock taken there.
  auto finish = [this] {
    std::lock_guard<std::mutex> g(cfg_check_mu_);
    cfg_check_busy_ = false;
    cfg_check_at_ = std::chrono::steady_clock::now();
  };
  // The check's context is the server's, not the request's: the session's creation never waits
  // for it, and the server's stop ends it.
  bool started = refresh_.startBackground(conns_.BaseContext(), limit, std::make_shared<OneShot>(),
                                 [this, project, root, finish](const Context& ctx) {
                                   (void)fetchConfigFile(ctx, root);
                                   // The refresh logs its own failures and hands none back, so
                                   // what is left to report here is the context ending, through
                                   // the time limit or the server's stop.
                                   if (auto st = ctx.Err(); !st) {
                                     logger_->Warn("config check: refresh at session start",
                                                   {{"project", project}, {"err", st.error()}});
                                   }
                                   finish();
                                 });
  // A refused start means that the body will not run, so the claim is given back here.
  if (!started) finish();
}

int64_t ConfigSync::ConfigChecksStartedForTest() const {
  std::lock_guard<std::mutex> g(cfg_check_mu_);
  return cfg_checks_started_;
}

bool ConfigSync::ConfigCheckRunningForTest() const {
  std::lock_guard<std::mutex> g(cfg_check_mu_);
  return cfg_check_busy_;
}

}  // namespace kiv::rpc
