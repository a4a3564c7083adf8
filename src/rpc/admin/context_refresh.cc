// Context files as origin holds them: every project's context-file cache re-read from origin's
// default branch of its checkout, through the tool host that holds the checkout, without moving
// the checkout; and after each checkout the repository's own configuration file, when origin
// carries one, handed to the configuration sync.
#include <algorithm>
#include <chrono>
#include <map>
#include <set>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/format.h"
#include "config/deprecation.h"
#include "db/core/db.h"
#include "db/projects/context_cache.h"
#include "db/projects/projects.h"
#include "db/projects/toolhosts.h"
#include "rpc/admin/config_sync.h"
#include "rpc/admin/context_refresh.h"
#include "rpc/transport/conn_server.h"
#include "rpc/turns/hosts.h"
#include "rpc/turns/workspaces.h"
#include "toolhost/workspace/clientprotocol.h"

namespace kiv::rpc {

namespace {

// A fetch from origin goes over the network on the host's side; a minute bounds a stuck remote.
constexpr auto kContextFetchLimit = std::chrono::seconds(60);
// The start-up walk: each host may take this long to register, and the walk as a whole a minute
// more.
constexpr auto kDefaultStartupHostWait = std::chrono::seconds(120);
constexpr auto kStartupSlack = std::chrono::seconds(60);

using config::kConfigFilePath;
// This name is asked for along with the current one, but its content is used only when the answer
// holds no file under the current name, and then with a deprecation warning in the log.
constexpr std::string_view kLegacyConfigFile = "kiv.config.yaml";

// One checkout to read: every listed project that shares the host, base and default branch.
struct contextGroup {
  // These three are the same for every project in the group, because they make up its key; they
  // are copied from the first project that opens it.
  std::string host, base, branch;
  std::map<std::string, db::Project> owners;  // by the owner's id in decimal
  // The union of the owners' lists, so a file that several owners list is fetched once.
  std::set<std::string> files;
};

// The default form of a list of texts: in square brackets, separated by single blanks.
std::string listText(const std::vector<std::string>& items) { return fmt::format("[{}]", fmt::join(items, " ")); }

// A project without a list of its own counts as one with an empty list.
std::vector<std::string> listed(const db::Project& p) { return p.ContextFiles.value_or(db::StringList{}); }

}  // namespace

json::Value ContextRefreshPair::ToJSON() const {
  json::Value v = json::Value::object();
  v["host"] = host;
  v["base"] = base;
  // "branch" is the default branch recorded for the projects, while "default" is the branch the
  // host says it read. Either is left out when empty, for instance "default" when the fetch
  // failed.
  if (!branch.empty()) v["branch"] = branch;
  if (!default_branch.empty()) v["default"] = default_branch;
  v["owners"] = json::Value(owners);
  v["files"] = files;
  if (!error.empty()) v["error"] = error;
  return v;
}

Result<ContextRefreshPair> ContextRefreshPair::FromJSON(const json::Value& v) {
  auto r = json::RecordReader::Of(v);
  if (!r) return Fail(r.error());
  ContextRefreshPair p;
  for (auto [key, out] : {std::pair{"host", &p.host}, {"base", &p.base}, {"branch", &p.branch},
                          {"default", &p.default_branch}, {"error", &p.error}}) {
    if (auto st = r->String(key, *out); !st) return Fail(st.error());
  }
  if (auto st = r->Strings("owners", p.owners); !st) return Fail(st.error());
  if (auto st = r->Int("files", p.files); !st) return Fail(st.error());
  return p;
}

json::Value ContextRefreshSkip::ToJSON() const { return json::Value{{"project", project}, {"reason", reason}}; }

Result<ContextRefreshSkip> ContextRefreshSkip::FromJSON(const json::Value& v) {
  auto r = json::RecordReader::Of(v);
  if (!r) return Fail(r.error());
  ContextRefreshSkip s;
  if (auto st = r->String("project", s.project); !st) return Fail(st.error());
  if (auto st = r->String("reason", s.reason); !st) return Fail(st.error());
  return s;
}

json::Value ContextRefreshResult::ToJSON() const {
  json::Value v = json::Value::object();
  // No runs are written as null, whereas pairs and skipped are written as empty arrays, so a
  // reader must accept both forms.
  if (ConfigRuns.empty()) {
    v["ConfigRuns"] = nullptr;
  } else {
    json::Value runs = json::Value::array();
    for (const auto& run : ConfigRuns) runs.push_back(run.ToJSON());
    v["ConfigRuns"] = std::move(runs);
  }
  json::Value ps = json::Value::array();
  for (const auto& p : pairs) ps.push_back(p.ToJSON());
  v["pairs"] = std::move(ps);
  json::Value ss = json::Value::array();
  for (const auto& s : skipped) ss.push_back(s.ToJSON());
  v["skipped"] = std::move(ss);
  v["cached"] = cached;
  return v;
}

Result<ContextRefreshResult> ContextRefreshResult::FromJSON(const json::Value& v) {
  auto r = json::RecordReader::Of(v);
  if (!r) return Fail(r.error());
  ContextRefreshResult res;
  // Both lists go through the same checks: absent or null leaves the list empty, and anything else
  // that is not an array is an error. The first bad entry fails the decode and is named by its
  // index, so the third pair has "[2]" after the path. ConfigRuns is not read back, so a decoded
  // result holds none.
  for (const char* key : {"pairs", "skipped"}) {
    const json::Value* list = r->Find(key);
    if (list == nullptr || list->is_null()) continue;
    if (!list->is_array()) {
      return Fail(Errorf("{}: {} where an array is expected", r->PathOf(key), json::TypeText(*list)));
    }
    for (size_t i = 0; i < list->size(); ++i) {
      if (std::string_view(key) == "pairs") {
        auto p = ContextRefreshPair::FromJSON((*list)[i]);
        if (!p) return Fail(Wrap(fmt::format("{}[{}]", r->PathOf(key), i), p.error()));
        res.pairs.push_back(std::move(*p));
      } else {
        auto s = ContextRefreshSkip::FromJSON((*list)[i]);
        if (!s) return Fail(Wrap(fmt::format("{}[{}]", r->PathOf(key), i), s.error()));
        res.skipped.push_back(std::move(*s));
      }
    }
  }
  if (auto st = r->Int("cached", res.cached); !st) return Fail(st.error());
  return res;
}

Result<toolhost::ProjectContextFetchResult> ContextRefresh::fetchContextFiles(const Context& ctx, const ConnPtr& conn,
                                                                      const std::string& dir,
                                                                      const std::vector<std::string>& files,
                                                                      const std::string& branch) {
  toolhost::ProjectContextFetchParams params{dir, files, branch};
  // The limit is derived from ctx, so the fetch ends at whichever comes first, the minute or the
  // caller's own deadline or cancellation.
  auto [fctx, cancel] = Context::WithTimeout(ctx, kContextFetchLimit);
  json::Value raw;
  auto st = workspaces_.callHost(fctx, conn, "project.context.fetch", params.ToJSON(), &raw);
  // Cancelled before the status is looked at, so that the timeout is released on the failing path
  // as well.
  cancel();
  if (!st) return Fail(st.error());
  return toolhost::ProjectContextFetchResult::FromJSON(raw);
}

namespace {

// The caches a checkout's answer feeds, owners in name order: the number replaced, and the
// error that stopped the writing or says none could be written.
std::pair<int64_t, std::optional<Error>> writeRefreshedCaches(db::DB& db, const Context& ctx, const Logger& log,
                                                              const std::vector<const db::Project*>& owners,
                                                              const std::string& branch,
                                                              const std::vector<toolhost::ProjectContextReadEntry>& files) {
  // The map points into files, which must outlive it, and does so as the caller's argument. If a
  // path occurs twice, emplace keeps the first.
  std::map<std::string, const std::string*> by_path;
  for (const auto& f : files) by_path.emplace(f.file, &f.content);
  int64_t replaced = 0;
  std::vector<std::string> every;
  for (const db::Project* owner : owners) {
    const std::vector<std::string> list = listed(*owner);
    every.insert(every.end(), list.begin(), list.end());
    const bool any = std::any_of(list.begin(), list.end(), [&](const std::string& f) { return by_path.contains(f); });
    // An owner none of whose files came back is passed over, since its cache would otherwise be
    // filled with nothing but "absent" notes. One file found is enough to replace the whole cache.
    if (!any) {
      log.Warn("context refresh: none of the cache's files is on origin's default branch; cache left as it was",
               {{"cache_project", owner->Name}, {"files", listText(list)}, {"branch", branch}});
      continue;
    }
    // The entries follow the owner's list and not the host's answer, so their number and order
    // stay as configured. For a list of a.md and b.md with only b.md on the branch, the first
    // entry is the "absent" note and the second holds b.md's text.
    std::vector<db::ProjectContextEntry> entries;
    entries.reserve(list.size());
    for (const std::string& f : list) {
      auto it = by_path.find(f);
      // A file the branch lacks keeps its place in the cache, saying so.
      entries.push_back(db::ProjectContextEntry{
          f, it != by_path.end() ? *it->second : fmt::format("(absent from origin/{} at refresh time)", branch), 0});
    }
    // A store error ends the loop. Caches written before it stay replaced and are counted in the
    // answer, and the owners after it are not tried.
    if (auto st = db::ReplaceProjectContext(db, ctx, owner->ID, entries); !st) {
      return {replaced, Wrap(fmt::format("store {}'s cache", owner->Name), st.error())};
    }
    ++replaced;
  }
  // One replaced cache makes the checkout a success; owners passed over above then show up in the
  // log only. The error below is for the case that no owner had a single file on the branch.
  if (replaced > 0) return {replaced, std::nullopt};
  return {0, Errorf("none of {} is on origin/{} — is the base a checkout at a pushed revision?", listText(every),
                    branch)};
}

}  // namespace

// Works in two passes: the first sorts the projects into groups that share a checkout, the second
// does one fetch per group and feeds every owner's cache from it. Failures do not end the walk;
// they go into skipped, into a pair's error or into the log. Without a store, or when the projects
// cannot be listed, the result is empty.
ContextRefreshResult ContextRefresh::refreshProjectContexts(const Context& ctx, std::chrono::nanoseconds host_wait) {
  ContextRefreshResult res;
  if (db_ == nullptr) return res;
  auto projects = db::ListProjects(*db_, ctx);
  if (!projects) {
    logger_->Warn("context refresh: list the project tree", {{"err", projects.error()}});
    return res;
  }

  // The groups, in key order: host, base and branch joined by NUL bytes.
  std::map<std::string, contextGroup> groups;
  for (const db::Project& p : *projects) {
    // Projects without context files are left out silently; skipped names only those that have a
    // list which could not be followed.
    if (listed(p).empty()) continue;
    // The list may come from another project than p. The cache written later is that owner's,
    // while host, base and branch are taken from p itself.
    auto owner = db::ContextProject(*db_, ctx, p);
    if (!owner) {
      res.skipped.push_back(
          {p.Name, fmt::format("the project the list comes from is unreadable: {}", owner.error().message())});
      continue;
    }
    if (p.Base.empty()) {
      res.skipped.push_back(
          {p.Name, "no base — its context files are read from the client's directory at sync time, and the walk has "
                   "no client"});
      continue;
    }
    if (p.Host.empty() || p.Host == "caller") {
      res.skipped.push_back({p.Name, "no pinned tool host — the refresh reads checkouts on named hosts only; run "
                                     "`project context sync` from the client that reaches the checkout"});
      continue;
    }
    // The NUL bytes keep different triples apart: without them host "ab" with base "c" and host
    // "a" with base "bc" would both give "abc" and be read as one checkout.
    std::string key = p.Host;
    key.push_back('\0');
    key += p.Base;
    key.push_back('\0');
    key += p.DefaultBranch;
    auto [it, fresh] = groups.try_emplace(key);
    contextGroup& g = it->second;
    if (fresh) {
      g.host = p.Host;
      g.base = p.Base;
      g.branch = p.DefaultBranch;
    }
    // The files have to be read from owner before the next statement moves it into the group.
    for (const std::string& f : listed(*owner)) g.files.insert(f);
    // Keyed by id, so projects that take their list from the same owner add it once and its cache
    // is written once per group.
    g.owners.insert_or_assign(std::to_string(owner->ID), std::move(*owner));
  }

  for (auto& [_, g] : groups) {
    ContextRefreshPair pair;
    pair.host = g.host;
    pair.base = g.base;
    pair.branch = g.branch;
    // These point into g.owners, which is not changed again, so they stay valid for the rest of
    // the group's turn.
    std::vector<const db::Project*> owners;
    for (const auto& [_, o] : g.owners) owners.push_back(&o);
    // The map is ordered by ids as text, where "10" comes before "9"; sorting by name gives the
    // order that the answer, the messages and the cache writing use.
    std::sort(owners.begin(), owners.end(), [](const db::Project* a, const db::Project* b) { return a->Name < b->Name; });
    for (const db::Project* o : owners) pair.owners.push_back(o->Name);

    // Called on the spot, so that a return ends the work on this group only. The logging and the
    // push_back after it still run, and each group therefore leaves one pair, with or without an
    // error.
    [&] {
      // A host with a record may still be starting: wait for it, within what the context allows.
      if (host_wait > std::chrono::nanoseconds(0) && db::GetHostRecord(*db_, ctx, g.host)) {
        // The wait is cut to what is left before the context's deadline and never goes below zero:
        // a host_wait of 120 s with 45 s left gives 45 s, and a deadline already past gives 0.
        auto bound = host_wait;
        if (auto dl = ctx.Deadline()) {
          bound = std::min<std::chrono::nanoseconds>(bound, std::max<std::chrono::nanoseconds>(
                                                                *dl - std::chrono::steady_clock::now(), {}));
        }
        // The outcome of the wait is dropped on purpose: the lookup that follows decides, and it
        // also covers hosts that were not waited for.
        auto [wctx, cancel] = Context::WithTimeout(ctx, bound);
        (void)hosts_.WaitRegistered(wctx, g.host);
        cancel();
      }
      // The group may serve several projects: an absent host is named with all of them.
      if (!hosts_.Lookup(g.host)) {
        std::vector<std::string> quoted;
        for (const std::string& o : pair.owners) quoted.push_back(Quote(o));
        pair.error = fmt::format("tool host {} is not registered — start it with 'kiv-agent tool-host -name {}' (or "
                                 "set the host of {} {} to caller)",
                                 Quote(g.host), g.host, quoted.size() == 1 ? "project" : "projects",
                                 fmt::join(quoted, ", "));
        return;
      }
      const std::string first = pair.owners.empty() ? "" : pair.owners.front();
      auto conn = workspaces_.hostConn(g.host, "", "", first, nullptr, nullptr);
      if (!conn) {
        pair.error = conn.error().message();
        return;
      }
      std::vector<std::string> files(g.files.begin(), g.files.end());
      // Both config file names ride along in the same fetch, so finding the configuration needs no
      // second call to the host.
      files.emplace_back(kConfigFilePath);
      files.emplace_back(kLegacyConfigFile);
      // An owner may list a config file itself. unique drops only neighbouring duplicates, and the
      // two names appended above broke the set's order, so the sort has to come first.
      std::sort(files.begin(), files.end());
      files.erase(std::unique(files.begin(), files.end()), files.end());
      auto answer = fetchContextFiles(ctx, conn->first, g.base, files, g.branch);
      if (!answer) {
        pair.error = answer.error().message();
        return;
      }
      pair.default_branch = answer->branch;
      // Counts all the files in the answer, a config file included, even when no owner lists it.
      pair.files = static_cast<int64_t>(answer->files.size());
      auto [replaced, err] = writeRefreshedCaches(*db_, ctx, *logger_, owners, answer->branch, answer->files);
      res.cached += replaced;
      // There is no return here: a cache error is recorded in the pair and the configuration file
      // is still looked for.
      if (err) pair.error = err->message();

      // The repository's own configuration file, whether or not the caches could be written.
      const toolhost::ProjectContextReadEntry* cfg = nullptr;
      for (const auto& f : answer->files) {
        if (f.file == kConfigFilePath) {
          cfg = &f;
          break;
        }
      }
      // The older name is tried only after the whole answer was searched for the current one, so
      // the order of the files does not matter. When both are present the older one is ignored and
      // no warning is logged.
      if (cfg == nullptr) {
        for (const auto& f : answer->files) {
          if (f.file == kLegacyConfigFile) {
            cfg = &f;
            logger_->Warn(config::DeprecationLine(f.file), {{"host", g.host}, {"base", g.base}});
            break;
          }
        }
      }
      if (cfg == nullptr) return;
      // The revision and blob passed along come from the same answer as the text, so the run is
      // tied to exactly the content that was read.
      auto run = configsync_.syncConfigFile(ctx, cfg->content, answer->rev, cfg->blob);
      // A failed check goes to the log and not into pair.error: the caches were handled apart from
      // it, and the pair must not be reported as failed for this.
      if (!run) {
        logger_->Warn("config check: the repository's config file did not check",
                      {{"err", run.error()}, {"host", g.host}, {"base", g.base}, {"file", cfg->file}});
        return;
      }
      res.ConfigRuns.push_back(std::move(*run));
    }();

    if (!pair.error.empty()) {
      logger_->Warn("context refresh: pair keeps its old cache",
                    {{"host", pair.host}, {"base", pair.base}, {"caches", listText(pair.owners)}, {"err", pair.error}});
    } else {
      logger_->Info("context refresh: replaced the cache(s) from origin's default branch",
                    {{"host", pair.host},
                     {"base", pair.base},
                     {"branch", pair.default_branch},
                     {"files", pair.files},
                     {"caches", listText(pair.owners)}});
    }
    res.pairs.push_back(std::move(pair));
  }
  return res;
}

// The shutdown hook is registered with the first background start, and call_once keeps later
// starts from adding another.
void ContextRefresh::ownBackgroundThreads() {
  std::call_once(background_once_, [this] {
    stops_.OnShutdown([this] {
      std::vector<BackgroundRefresh> threads;
      {
        // Setting the flag and taking the threads under one lock leaves no gap: a start that got
        // the lock earlier has its thread in the list, and a later one sees the flag and is
        // refused.
        std::lock_guard<std::mutex> g(refresh_mu_);
        background_stopped_ = true;
        threads.swap(refresh_threads_);
      }
      // All contexts are cancelled before the first join, so the threads wind down side by side.
      // The bodies take no stop token, so it is this cancel, and not the jthread's own stop
      // request, that tells them to end. Joining happens without refresh_mu_, so other callers are
      // not held up by it.
      for (auto& t : threads) t.cancel();
      // Each jthread joins as the vector goes.
    });
  });
}

// Needs a fresh, unfired done for every call: a fired one marks the thread as ended, and the next
// start would then join a body still running while holding refresh_mu_. The limit counts from this
// call. True means that the body runs, and it may even have finished by the time the caller looks.
bool ContextRefresh::startBackground(const Context& parent, std::chrono::nanoseconds limit, std::shared_ptr<OneShot> done,
                             std::function<void(const Context&)> body) {
  // Called before refresh_mu_ is taken, because the hook it registers locks that same mutex.
  ownBackgroundThreads();
  std::lock_guard<std::mutex> g(refresh_mu_);
  if (background_stopped_) return false;
  // Threads that have ended are joined here, so a long-running server holds only live ones.
  std::erase_if(refresh_threads_, [](const BackgroundRefresh& t) { return t.done->Fired(); });
  auto [ctx, cancel] = Context::WithTimeout(parent, limit);
  BackgroundRefresh entry{done, cancel, {}};
  // The thread holds its own copies of the context, the cancel function and done, so moving the
  // entry into the vector does not disturb it.
  entry.thread = std::jthread([ctx, cancel, done, body = std::move(body)] {
    body(ctx);
    cancel();
    // Fired last, so whoever waits on done finds the body finished, and a thread that is joined
    // after firing has next to nothing left to do.
    done->Fire();
  });
  refresh_threads_.push_back(std::move(entry));
  return true;
}

// Every call starts a walk of its own and leaves refresh_done_ alone, so startupRefreshGate does
// not know of it. The returned signal fires when the walk ends, or at once when the server has
// already stopped.
std::shared_ptr<OneShot> ContextRefresh::refreshContextsAtStartup(const Context& ctx) {
  auto done = std::make_shared<OneShot>();
  startStartupWalk(ctx, done);
  return done;
}

void ContextRefresh::startStartupWalk(const Context& ctx, const std::shared_ptr<OneShot>& done) {
  // By default the walk gets 120 + 60 = 180 s in total. Two recorded hosts that never register use
  // up 120 s and then about 60 s, because the second wait is cut to what the deadline leaves.
  const auto wait = startupHostWait();
  // The findings of the start-up walk reach the log only.
  if (!startBackground(ctx, wait + kStartupSlack, done,
                       [this, wait](const Context& c) { (void)refreshProjectContexts(c, wait); })) {
    done->Fire();  // a stopped server has nothing to wait for
  }
}

void ContextRefresh::beginStartupRefresh(const Context& ctx) {
  std::shared_ptr<OneShot> done;
  {
    // The gate is set in the same locked step that tests it, so a second call returns without
    // starting another walk. The lock has to be released before startStartupWalk, since
    // startBackground takes refresh_mu_ too and a std::mutex cannot be locked twice by one thread.
    std::lock_guard<std::mutex> g(refresh_mu_);
    if (refresh_done_) return;
    done = refresh_done_ = std::make_shared<OneShot>();
  }
  startStartupWalk(ctx, done);
}

// Null until beginStartupRefresh has been called, so a caller must be ready for there being
// nothing to wait on. Afterwards it is the same signal for good, fired or not.
std::shared_ptr<OneShot> ContextRefresh::startupRefreshGate() const {
  std::lock_guard<std::mutex> g(refresh_mu_);
  return refresh_done_;
}

std::chrono::nanoseconds ContextRefresh::startupHostWait() const {
  // Zero or a negative value stands for "not set" and gives the default of 120 s.
  return StartupHostWait > std::chrono::nanoseconds(0) ? StartupHostWait
                                                       : std::chrono::nanoseconds(kDefaultStartupHostWait);
}

}  // namespace kiv::rpc
