#include <set>
#include "agent/event.h"
#include "agent/server_tools.h"
#include "db/core/db.h"
#include "db/projects/project_edits.h"
#include "db/projects/projects.h"
#include "db/transcript/sessions.h"
#include "rpc/transport/conn_server.h"
#include "rpc/turns/turn_event.h"
#include "rpc/turns/chat.h"
#include "rpc/turns/fan_out.h"
#include "rpc/turns/turn_gate.h"

namespace kiv::rpc {

void StopList::OnShutdown(std::function<void()> stop) {
  {
    std::lock_guard<std::mutex> g(mu_);
    if (!ran_) {
      stops_.push_back(std::move(stop));
      return;
    }
  }
  stop();
}

void StopList::RunAll() {
  std::vector<std::function<void()>> stops;
  {
    std::lock_guard<std::mutex> g(mu_);
    ran_ = true;
    stops.swap(stops_);
  }
  for (auto it = stops.rbegin(); it != stops.rend(); ++it) (*it)();
}

}  // namespace kiv::rpc
