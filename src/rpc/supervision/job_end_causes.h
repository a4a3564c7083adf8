// The causes the server settled before it killed a job, held until the kill's end is recorded.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>

namespace kiv::rpc {

// The causes the server settled before it killed a job (a deadline, lost heartbeats), keyed by
// job id. The kill makes the host send the job's exit event before it answers the kill, and that
// event's text ("killed (SIGTERM)") would be recorded first; an end recorded while a cause is
// pending is told with the cause instead. Safe for use from any thread.
class JobEndCauses {
 public:
  void Set(int64_t job_id, std::string body) {
    std::lock_guard<std::mutex> g(mu_);
    bodies_[job_id] = std::move(body);
  }
  std::optional<std::string> Get(int64_t job_id) const {
    std::lock_guard<std::mutex> g(mu_);
    auto it = bodies_.find(job_id);
    if (it == bodies_.end()) return std::nullopt;
    return it->second;
  }
  void Clear(int64_t job_id) {
    std::lock_guard<std::mutex> g(mu_);
    bodies_.erase(job_id);
  }

 private:
  mutable std::mutex mu_;
  std::map<int64_t, std::string> bodies_;  // guarded by mu_
};

}  // namespace kiv::rpc
