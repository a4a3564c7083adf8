// The server: the transport and the application's objects, composed.
//
// The transport (ConnServer) knows connections; the application's state lives in the objects
// below, each with its own header that says what it guards. Every object receives, when it is
// built, references to the few others it uses, so its header says what it may touch; an object
// of a lower area that needs a higher one's behaviour declares an interface the higher one
// implements (HostJobs, StartupRefresh). The server owns them all, wires the router's method
// families to them and the agent service's hooks, and runs their stops at Shutdown.
//
// Areas, lowest first (each includes only those before it): transport (connections, frames,
// peer calls), turns (host registry, attachments, subscriptions, turn gate, fan-out, workspaces,
// tool runs, chat), supervision (jobs, drivers, completion, session trees, activities,
// supervisor, retention, start-up), admin (context refresh, configuration sync, the method
// families).
//
// Threads: objects are built in declaration order and destroyed in reverse; Shutdown stops the
// transport first, then waits for the wire turns, then runs the stops (supervisor, retention,
// drivers, subscriptions, background refreshes), so afterwards no thread of the server touches
// the store.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "rpc/admin/config_sync.h"
#include "rpc/admin/context_refresh.h"
#include "rpc/admin/dispatch_model.h"
#include "rpc/admin/dispatch_provider.h"
#include "rpc/admin/dispatch_purpose.h"
#include "rpc/admin/dispatch_session.h"
#include "rpc/supervision/activity.h"
#include "rpc/supervision/completion.h"
#include "rpc/supervision/drivers.h"
#include "rpc/supervision/jobs.h"
#include "rpc/supervision/retention.h"
#include "rpc/supervision/startup.h"
#include "rpc/supervision/supervisor.h"
#include "rpc/supervision/trees.h"
#include "rpc/transport/conn_server.h"
#include "rpc/turns/attach.h"
#include "rpc/turns/chat.h"
#include "rpc/turns/fan_out.h"
#include "rpc/turns/hosts.h"
#include "rpc/turns/subscription.h"
#include "rpc/turns/toolhost_family.h"
#include "rpc/turns/toolrun.h"
#include "rpc/turns/turn_gate.h"
#include "rpc/turns/workspaces.h"

namespace kiv::rpc {

class Server : private ConnApp {
 public:
  // The store and the agent service may be absent until their owners wire them; their hooks
  // are installed when they are present.
  Server(db::DB* db, agent::Service* agent, std::string token, std::shared_ptr<Logger> logger);
  ~Server() override;  // Shutdown
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Serves on host:port (port 0: any free one); returns the port.
  Result<uint16_t> Serve(const std::string& host, uint16_t port, const std::string& cert_pem,
                         const std::string& key_pem);
  // Serves on a listener bound before the server was built (TlsListener::Bind); the start-up
  // work (reconciliation, the supervisor, retention) runs first, before the first connection.
  Status ServeListener(std::unique_ptr<TlsListener> listener, const std::string& cert_pem,
                       const std::string& key_pem);
  // Refuses new chat turns, asks every peer to "drain" (answered once the peer has answered
  // everything the server asked of it), then waits for the wire turns; bounded by the
  // transport's DrainTimeout. A second call returns at once.
  void Drain(const Context& ctx);
  bool Draining() const { return conns_.Draining(); }
  // Closes every connection with 1000 "bye".
  void CloseAllConnections() { conns_.CloseAllConnections(); }
  // Stops listening, cancels the running turns, closes every connection, and waits for the
  // handlers, the I/O threads and the wire turns to end; then runs the registered stops.
  void Shutdown();
  // Gives the stop signal to the supervisor, the retention thread, the session drivers and the
  // subscription engine; once.
  void Stop();
  void OnShutdown(std::function<void()> stop) { stops_.OnShutdown(std::move(stop)); }

  // The subscription engine, made once (by Serve, and every "sub.open").
  SubscriptionEngine* subscriptions();
  // Test-only: set before Serve, runs on the engine's pump thread before its first wait.
  std::function<void()> SubscriptionPumpStartForTest;
  // Marks every subscription of the topic dirty, as a commit to one of its tables would. Every
  // store write already reaches the engine through the change feed; this is for state outside it.
  void MarkSubscriptionsDirty(const std::string& topic);

  db::DB* store() const { return db_; }
  agent::Service* agentService() const { return agent_; }
  const std::shared_ptr<Logger>& logger() const { return logger_; }

  // The parts, for the process that runs the server and for tests.
  ConnServer& conns() { return conns_; }
  HostRegistry& hosts() { return hosts_; }
  AttachRegistry& attachments() { return attach_; }
  TurnGate& gate() { return gate_; }
  FanOut& fanOut() { return fanout_; }
  Workspaces& workspaces() { return workspaces_; }
  ToolRuns& toolRuns() { return toolruns_; }
  Chat& chat() { return chat_; }
  Jobs& jobs() { return jobs_; }
  Drivers& drivers() { return drivers_; }
  Completion& completion() { return completion_; }
  SessionTrees& trees() { return trees_; }
  ActivityFamily& activities() { return activities_; }
  Supervisor& supervisor() { return supervisor_; }
  Retention& retention() { return retention_; }
  Startup& startup() { return startup_; }
  ContextRefresh& contextRefresh() { return refresh_; }
  ConfigSync& configSync() { return configsync_; }

 private:
  // ConnApp: the frames the application handles itself.
  bool TakeRequest(const ConnPtr& conn, Request& req) override;
  std::optional<bool> OnNotification(const Context& req_ctx, const ConnPtr& conn, FrameHead& head) override;
  void OnClosed(const ConnPtr& conn, const Error& cause) override;
  void installFamilies();

  // Constant after construction.
  db::DB* const db_;
  agent::Service* const agent_;
  const std::shared_ptr<Logger> logger_;

  // The parts, in the order they are built; each one's own header says what it guards.
  ConnServer conns_;
  StopList stops_;
  HostRegistry hosts_;
  AttachRegistry attach_;
  std::once_flag subs_once_;
  std::unique_ptr<SubscriptionEngine> subs_;  // made once, under subs_once_
  TurnGate gate_;
  FanOut fanout_;
  Workspaces workspaces_;
  ToolRuns toolruns_;
  Chat chat_;
  Jobs jobs_;
  ToolHostFamily toolhost_family_;
  Drivers drivers_;
  Completion completion_;
  SessionTrees trees_;
  ActivityFamily activities_;
  Supervisor supervisor_;
  Retention retention_;
  ConfigSync configsync_;
  ContextRefresh refresh_;
  Startup startup_;
  SessionFamily session_family_;
  ModelFamily model_family_;
  ProviderFamily provider_family_;
  PurposeFamily purpose_family_;

  std::mutex shutdown_mu_;  // one Shutdown at a time
  bool shut_down_ = false;  // guarded by shutdown_mu_
  std::once_flag stop_once_;
};

}  // namespace kiv::rpc
