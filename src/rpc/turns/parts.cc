#include "rpc/turns/parts.h"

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
