#include "rpc/transport/read_gate.h"

#include <deque>
#include <vector>

namespace kiv::rpc {

namespace {

// The starts a Leave on this thread is running. A start that drops its ticket at once (it served
// its message inline) calls Leave again; the starts that frees go on this list instead of a
// deeper stack, so the stack does not grow with the queue.
struct PendingStart {
  std::shared_ptr<void> state;  // the gate's State, kept alive until its start has run
  size_t bytes = 0;
  std::function<void(ReadGate::Ticket)> start;
};
thread_local std::deque<PendingStart>* t_running = nullptr;

}  // namespace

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
  if (t_running != nullptr) {
    for (auto& [bytes, start] : go) t_running->push_back({s, bytes, std::move(start)});
    return;
  }
  std::deque<PendingStart> running;
  for (auto& [bytes, start] : go) running.push_back({s, bytes, std::move(start)});
  t_running = &running;
  while (!running.empty()) {
    PendingStart p = std::move(running.front());
    running.pop_front();
    p.start(Issue(std::static_pointer_cast<State>(p.state), p.bytes));
  }
  t_running = nullptr;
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
