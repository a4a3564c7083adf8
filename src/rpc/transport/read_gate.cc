#include "rpc/transport/read_gate.h"

#include <vector>

namespace kiv::rpc {

ReadGate::ReadGate(size_t limit) : s_(std::make_shared<State>()) { s_->limit = limit; }

ReadGate::Ticket ReadGate::Issue(const std::shared_ptr<State>& s, size_t n) {
  // The ticket owns nothing but its leaving: its deleter gives the bytes back.
  return Ticket(static_cast<void*>(nullptr), [s, n](void*) { Leave(s, n); });
}

void ReadGate::Enter(size_t n, std::function<void(Ticket)> start) {
  {
    std::lock_guard<std::mutex> g(s_->mu);
    if (s_->closed) return;
    // In arrival order: a large message is not passed over for ever by smaller ones.
    if (!s_->waiting.empty() || (s_->held > 0 && s_->held + n > s_->limit)) {
      s_->waiting.emplace_back(n, std::move(start));
      return;
    }
    s_->held += n;
  }
  start(Issue(s_, n));
}

void ReadGate::Leave(const std::shared_ptr<State>& s, size_t n) {
  std::vector<std::pair<size_t, std::function<void(Ticket)>>> go;
  {
    std::lock_guard<std::mutex> g(s->mu);
    s->held -= n;
    while (!s->closed && !s->waiting.empty() &&
           (s->held == 0 || s->held + s->waiting.front().first <= s->limit)) {
      s->held += s->waiting.front().first;
      go.push_back(std::move(s->waiting.front()));
      s->waiting.pop_front();
    }
  }
  for (auto& [bytes, start] : go) start(Issue(s, bytes));
}

void ReadGate::Close() {
  std::deque<std::pair<size_t, std::function<void(Ticket)>>> dropped;
  {
    std::lock_guard<std::mutex> g(s_->mu);
    s_->closed = true;
    dropped.swap(s_->waiting);
  }
  // Destroyed outside the lock: what they hold may hold tickets.
}

size_t ReadGate::HeldForTest() const {
  std::lock_guard<std::mutex> g(s_->mu);
  return s_->held;
}

}  // namespace kiv::rpc
