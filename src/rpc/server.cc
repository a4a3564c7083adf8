/*
 * Builds the server's parts, ties each method family to the code that answers it, and runs the
 * start and the stop. The constructor links the parts by reference and installs the handlers;
 * Serve binds a port and leaves the rest to ServeListener, which sets up supervision,
 * subscriptions and the turn pool before it starts the transport. Shutdown begins with the
 * transport, waits for the wire turns and ends with the registered stops. The subscription engine
 * is made on first use, so code that must not create it tests subs_ directly.
 */
#include "rpc/server.h"

#include "rpc/admin/dispatch_catalog.h"
#include "rpc/admin/dispatch_config.h"
#include "rpc/admin/dispatch_credential.h"
#include "rpc/admin/dispatch_memory.h"
#include "rpc/admin/dispatch_project.h"
#include "rpc/admin/dispatch_prompt.h"
#include "rpc/admin/dispatch_settings.h"
#include "rpc/transport/wsconn.h"

namespace kiv::rpc {

// Some parts receive references to members declared further down, as jobs_ does to drivers_.
// Binding such a reference is allowed before the member is built, but a part's constructor must
// not use it yet. A null logger is replaced first, and since logger_ is declared ahead of the
// parts, they all receive the replacement.
Server::Server(db::DB* db, agent::Service* agent, std::string token, std::shared_ptr<Logger> logger)
    : db_(db),
      agent_(agent),
      logger_(logger ? std::move(logger) : DefaultLogger()),
      conns_(std::move(token), logger_),
      fanout_(FanOut::Deps{conns_, attach_}),
      workspaces_(Workspaces::Deps{db, logger_, conns_, hosts_, attach_}),
      toolruns_(ToolRuns::Deps{db, agent, logger_, conns_, hosts_, attach_, workspaces_, fanout_}),
      chat_(Chat::Deps{db, agent, logger_, conns_, gate_, fanout_, toolruns_}),
      jobs_(Jobs::Deps{db, logger_, hosts_, workspaces_, toolruns_, drivers_, stops_}),
      toolhost_family_(ToolHostFamily::Deps{db, logger_, hosts_, chat_, jobs_}),
      drivers_(Drivers::Deps{db, agent, logger_, conns_, hosts_, gate_, fanout_, chat_, workspaces_, toolruns_,
                             completion_, trees_, stops_}),
      completion_(Completion::Deps{db, agent, logger_, drivers_, trees_, workspaces_}),
      trees_(SessionTrees::Deps{db, logger_, gate_, workspaces_, completion_, jobs_, drivers_}),
      activities_(ActivityFamily::Deps{db, logger_, jobs_, [this](int64_t at) { supervisor_.activityDue(at); }}),
      supervisor_(Supervisor::Deps{db, logger_, gate_, drivers_, jobs_, trees_, stops_}),
      retention_(Retention::Deps{db, logger_, conns_, jobs_, trees_, workspaces_, stops_}),
      configsync_(ConfigSync::Deps{db, logger_, conns_, refresh_}),
      refresh_(ContextRefresh::Deps{db, logger_, hosts_, workspaces_, configsync_, stops_}),
      startup_(Startup::Deps{db, agent, logger_, conns_, hosts_, gate_, drivers_, workspaces_, supervisor_, retention_,
                             trees_, jobs_, refresh_, stops_}),
      session_family_(SessionFamily::Deps{db, agent, logger_, conns_, attach_, gate_, workspaces_, trees_, jobs_,
                                          retention_, configsync_}),
      model_family_(ModelFamily::Deps{db, agent}),
      provider_family_(ProviderFamily::Deps{db, agent}),
      purpose_family_(PurposeFamily::Deps{db, chat_}) {
  // Comes after all members are built, because the transport now holds a pointer to this object
  // and its callbacks use them.
  conns_.SetApp(this);
  installFamilies();
}

Server::~Server() { Shutdown(); }

void Server::installFamilies() {
  Router& r = conns_.router();
  r.Install(Family::kToolHost, [this](const Call& c) { return toolhost_family_.dispatchToolHost(c); });
  r.Install(Family::kSession, [this](const Call& c) { return session_family_.dispatchSession(c); });
  r.Install(Family::kProvider, [this](const Call& c) { return provider_family_.dispatchProvider(c); });
  r.Install(Family::kPurpose, [this](const Call& c) { return purpose_family_.dispatchPurpose(c); });
  r.Install(Family::kModel, [this](const Call& c) { return model_family_.dispatchModel(c); });
  r.Install(Family::kActivity, [this](const Call& c) { return activities_.dispatchActivity(c); });
  // The record is a local of this function, so the handler captures it by value; a captured
  // reference would dangle as soon as installFamilies returns. The records below follow the same
  // rule.
  const ConfigFamily config{db_, agent_, configsync_};
  r.Install(Family::kConfig, [config](const Call& c) { return DispatchConfig(config, c); });
  const StoreFamily store{db_, agent_};
  r.Install(Family::kCatalog, [store](const Call& c) { return DispatchCatalog(store, c); });
  r.Install(Family::kCredential, [store](const Call& c) { return DispatchCredential(store, c); });
  const PromptFamily prompt{db_, agent_, toolruns_};
  r.Install(Family::kPrompt, [prompt](const Call& c) { return DispatchPrompt(prompt, c); });
  const SettingsFamily settings{db_, agent_, attach_, workspaces_};
  r.Install(Family::kSettings, [settings](const Call& c) { return DispatchSettings(settings, c); });
  r.Install(Family::kTodo, [settings](const Call& c) { return DispatchTodo(settings, c); });
  r.Install(Family::kTool, [settings](const Call& c) { return DispatchTool(settings, c); });
  const MemoryFamily memory{db_, conns_};
  r.Install(Family::kMemory, [memory](const Call& c) { return DispatchMemory(memory, c); });
  r.Install(Family::kAPILog, [memory](const Call& c) { return DispatchAPILog(memory, c); });
  const ProjectFamily project{db_, chat_, refresh_};
  r.Install(Family::kProject, [project](const Call& c) { return DispatchProject(project, c); });
  // Hands over a function instead of the engine itself, so installing the handler does not create
  // the engine during construction.
  const SubscribeFamily subscribe{conns_, [this] { return subscriptions(); }};
  r.Install(Family::kSubscribe, [subscribe](const Call& c) { return DispatchSubscribe(subscribe, c); });
}

Result<uint16_t> Server::Serve(const std::string& host, uint16_t port, const std::string& cert_pem,
                               const std::string& key_pem) {
  auto l = conns_.Bind(host, port);
  if (!l) return Fail(l.error());
  // Read before the listener is moved away below. When port is 0, this is how the caller learns
  // which port was chosen.
  const uint16_t bound = (*l)->Port();
  if (auto st = ServeListener(std::move(*l), cert_pem, key_pem); !st) return Fail(st.error());
  return bound;
}

Status Server::ServeListener(std::unique_ptr<TlsListener> listener, const std::string& cert_pem,
                             const std::string& key_pem) {
  // When the transport refuses the listener or the certificate, the call ends here with nothing
  // else started.
  if (auto st = conns_.TakeListener(std::move(listener), cert_pem, key_pem); !st) return st;
  startup_.wireSupervision();
  (void)subscriptions();
  chat_.startTurnPool();
  // Last, so that the hooks, the subscription engine and the turn pool are in place before the
  // transport runs.
  conns_.Start();
  return Ok();
}

// Both waits share one deadline, the earlier of ctx's own and the drain timeout. If the timeout is
// 30 s and the peers take 20 s, the wire turns get the remaining 10 s. When DrainPeers returns
// false, the turns are not waited for at all.
void Server::Drain(const Context& ctx) {
  auto [dctx, cancel] = Context::WithTimeout(ctx, conns_.drainTimeout());
  if (conns_.DrainPeers(dctx)) (void)gate_.wireTurns().Wait(dctx);
  cancel();
}

// Waits for the wire turns without a deadline, unlike Drain, so a turn that does not react to its
// cancellation holds up this call. It must not be called from a wire turn, which would wait for
// itself, nor from a registered stop, which would block on the mutex held here.
void Server::Shutdown() {
  // Held throughout: a second call (the destructor's, say) returns only once the first is done.
  std::lock_guard<std::mutex> once(shutdown_mu_);
  if (shut_down_) return;
  shut_down_ = true;
  conns_.StopAccepting();
  // Turns run under contexts detached from their connections: each is cancelled by name.
  gate_.cancelAll();
  conns_.Shutdown();
  // Wire turns that outlived the drain hold the store until they return; cancelled above, they
  // end at their next wait.
  (void)gate_.wireTurns().Wait(Context::Background());
  chat_.stopTurnPool();
  // The wire turns have returned by now, so no stop takes a part away from under one of them.
  stops_.RunAll();
}

// Leaves the connections open and does not run the stop list, so Shutdown is still needed
// afterwards. The engine is tested through subs_, since subscriptions() would create one just to
// stop it.
void Server::Stop() {
  std::call_once(stop_once_, [this] {
    if (subs_) subs_->Stop();
    supervisor_.requestStop();
    retention_.requestStop();
    drivers_.stopDrivers();
  });
}

SubscriptionEngine* Server::subscriptions() {
  // Callers that arrive together wait for the same construction and get the same engine. The stop
  // is registered here as well, so it exists only if the engine does.
  std::call_once(subs_once_, [this] {
    subs_ = std::make_unique<SubscriptionEngine>(db_, logger_, SubscriptionPumpStartForTest);
    // Its snapshots read the store: it stops with the server, before the store may close.
    stops_.OnShutdown([this] { subs_->Stop(); });
  });
  return subs_.get();
}

void Server::MarkSubscriptionsDirty(const std::string& topic) { subscriptions()->MarkDirty(topic); }

bool Server::TakeRequest(const ConnPtr& conn, Request& req) { return chat_.takeRequest(conn, req); }

// Tool output passes back the answer of handleToolOutput, and job traffic is always reported as
// true. An empty optional says that the method is none of those handled here.
std::optional<bool> Server::OnNotification(const Context& req_ctx, const ConnPtr& conn, FrameHead& head) {
  if (head.method == "tool.output") return toolruns_.handleToolOutput(conn, head);
  if (head.method == "job.event" || head.method == "job.heartbeat") {
    jobs_.handleJobTraffic(req_ctx, conn, head);
    return true;
  }
  return std::nullopt;
}

void Server::OnClosed(const ConnPtr& conn, const Error& cause) {
  // One connection may have held several names, and each gets its own log line. The loop logs
  // nothing for a connection that held none.
  for (const std::string& name : hosts_.RemoveConn(conn.get())) {
    logger_->Info(
        "tool host connection dropped — the host must re-register before sessions pinned to it run again",
        {{"host", name}, {"cause", cause}});
  }
  attach_.Detach(conn.get());
  // Without an engine there are no subscriptions to remove, and a closing connection is no reason
  // to create one.
  if (subs_) subs_->RemoveConn(conn.get());
}

}  // namespace kiv::rpc
