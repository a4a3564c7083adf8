#include "base/context.h"

#include <map>
#include <thread>
#include <vector>

namespace kiv {
namespace {

// The cancellation state of one context (shared by value-only children).
struct CancelNode : std::enable_shared_from_this<CancelNode> {
  std::mutex mu;
  std::condition_variable callback_done;
  bool done = false;                      // guarded by mu
  const ErrorKind* err = nullptr;         // guarded by mu
  std::optional<SteadyTime> deadline;     // set before the node is shared
  std::map<uint64_t, std::function<void()>> callbacks;  // guarded by mu
  uint64_t next_id = 1;                   // guarded by mu
  uint64_t running_id = 0;                // guarded by mu: the callback now running, if any
  std::thread::id running_thread;         // guarded by mu: the thread running it
  // Keeps the parent's cancellation reaching us. Guarded by mu; reset only outside mu. Lock order:
  // a node's mu is never held while a parent's mu is taken.
  Context::Registration parent_link;

  void Cancel(const ErrorKind& kind) {
    std::unique_lock<std::mutex> g(mu);
    if (done) return;
    done = true;
    // Err() reports a passed deadline before the timer gets here; a cancel in between must not
    // change the reason already reported.
    err = deadline && std::chrono::steady_clock::now() >= *deadline ? &DeadlineExceeded : &kind;
    // Callbacks run one at a time, each taken out of the map only when its turn comes, so that a
    // Registration reset before then still prevents the call (its owner may free what the
    // callback touches as soon as reset returns).
    while (!callbacks.empty()) {
      auto it = callbacks.begin();
      running_id = it->first;
      running_thread = std::this_thread::get_id();
      std::function<void()> f = std::move(it->second);
      callbacks.erase(it);
      g.unlock();
      f();
      f = nullptr;
      g.lock();
      running_id = 0;
      callback_done.notify_all();
    }
    // Our parent no longer needs to reach us. Reset outside mu: the parent's callback that reaches
    // us may be running on another thread and waiting for mu.
    Context::Registration link = std::move(parent_link);
    g.unlock();
    link.reset();
  }

  // The reason the context has ended, or nullptr while live. A passed deadline counts at once,
  // but the callbacks are left to the deadline timer: Check runs inside Err(), which callers use
  // while holding their own mutexes (Wait does), and a callback that takes such a mutex on this
  // thread would deadlock.
  const ErrorKind* Check() {
    {
      std::lock_guard<std::mutex> g(mu);
      if (done) return err;
    }
    if (deadline && std::chrono::steady_clock::now() >= *deadline) return &DeadlineExceeded;
    return nullptr;
  }
};

// Fires deadlines so that AfterFunc callbacks run on time even when nobody polls Err().
class DeadlineTimer {
 public:
  static DeadlineTimer& Get() {
    static DeadlineTimer t;
    return t;
  }
  void Add(SteadyTime when, std::weak_ptr<CancelNode> node) {
    {
      std::lock_guard<std::mutex> g(mu_);
      due_.emplace(when, std::move(node));
      if (!thread_.joinable()) {
        thread_ = std::jthread([this](std::stop_token st) { Loop(st); });
      }
    }
    cv_.notify_all();
  }
  ~DeadlineTimer() {
    if (thread_.joinable()) {
      thread_.request_stop();
      cv_.notify_all();
      thread_.join();
    }
  }

 private:
  void Loop(std::stop_token st) {
    std::unique_lock<std::mutex> lk(mu_);
    while (!st.stop_requested()) {
      if (due_.empty()) {
        cv_.wait(lk, st, [&] { return !due_.empty(); });
        continue;
      }
      auto it = due_.begin();
      if (std::chrono::steady_clock::now() < it->first) {
        // Wake early when a sooner deadline arrives, or the new one would wait for this one.
        SteadyTime when = it->first;
        cv_.wait_until(lk, st, when, [&] { return !due_.empty() && due_.begin()->first < when; });
        continue;
      }
      std::weak_ptr<CancelNode> w = it->second;
      due_.erase(it);
      lk.unlock();
      if (auto n = w.lock()) n->Cancel(DeadlineExceeded);
      lk.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable_any cv_;
  std::multimap<SteadyTime, std::weak_ptr<CancelNode>> due_;  // guarded by mu_
  std::jthread thread_;
};

}  // namespace

struct Context::State {
  std::shared_ptr<const State> parent;  // for value lookup
  const void* key = nullptr;
  std::shared_ptr<const void> value;
  std::shared_ptr<CancelNode> node;  // nullptr: never ends
};

Context Context::Background() {
  static const std::shared_ptr<State> bg = std::make_shared<State>();
  return Context(bg);
}

namespace {
std::shared_ptr<CancelNode> NewChildNode(const std::shared_ptr<CancelNode>& parent,
                                         std::optional<SteadyTime> deadline) {
  auto node = std::make_shared<CancelNode>();
  if (parent && parent->deadline && (!deadline || *parent->deadline < *deadline)) {
    deadline = parent->deadline;
  }
  node->deadline = deadline;
  return node;
}
}  // namespace

std::pair<Context, CancelFunc> Context::WithCancel(const Context& parent) {
  return WithDeadline(parent, SteadyTime::max());
}

std::pair<Context, CancelFunc> Context::WithDeadline(const Context& parent, SteadyTime deadline) {
  std::optional<SteadyTime> dl;
  if (deadline != SteadyTime::max()) dl = deadline;
  auto node = NewChildNode(parent.state_->node, dl);
  auto st = std::make_shared<State>();
  st->parent = parent.state_;
  st->node = node;
  std::weak_ptr<CancelNode> weak = node;
  if (parent.state_->node) {
    std::weak_ptr<CancelNode> pweak = parent.state_->node;
    Registration link = parent.AfterFunc([weak, pweak] {
      auto n = weak.lock();
      if (!n) return;
      const ErrorKind* kind = &Canceled;
      if (auto p = pweak.lock()) {
        std::lock_guard<std::mutex> g(p->mu);
        if (p->err) kind = p->err;
      }
      n->Cancel(*kind);
    });
    {
      // The parent may have ended meanwhile (on another thread, or at once on this one) and
      // cancelled the node already; then the link is dropped below, outside mu.
      std::lock_guard<std::mutex> g(node->mu);
      if (!node->done) node->parent_link = std::move(link);
    }
    link.reset();
    // A parent that had already ended ends the child at once with the parent's own kind.
    if (auto pk = parent.state_->node->Check()) {
      node->Cancel(*pk);
    }
  }
  if (node->deadline) {
    if (std::chrono::steady_clock::now() >= *node->deadline) {
      node->Cancel(DeadlineExceeded);
    } else {
      DeadlineTimer::Get().Add(*node->deadline, weak);
    }
  }
  return {Context(st), CancelFunc([weak] {
            if (auto n = weak.lock()) n->Cancel(Canceled);
          })};
}

std::pair<Context, CancelFunc> Context::WithTimeout(const Context& parent,
                                                    std::chrono::nanoseconds timeout) {
  return WithDeadline(parent, std::chrono::steady_clock::now() + timeout);
}

Context Context::WithoutCancel(const Context& parent) {
  auto st = std::make_shared<State>();
  st->parent = parent.state_;
  st->node = nullptr;
  return Context(st);
}

Context Context::WithValue(const Context& parent, const void* key, std::shared_ptr<const void> value) {
  auto st = std::make_shared<State>();
  st->parent = parent.state_;
  st->key = key;
  st->value = std::move(value);
  st->node = parent.state_->node;
  return Context(st);
}

Status Context::Err() const {
  if (!state_->node) return Ok();
  if (const ErrorKind* k = state_->node->Check()) return Fail(Error(*k));
  return Ok();
}

std::optional<SteadyTime> Context::Deadline() const {
  if (!state_->node) return std::nullopt;
  return state_->node->deadline;
}

std::shared_ptr<const void> Context::Value(const void* key) const {
  for (const State* s = state_.get(); s != nullptr; s = s->parent.get()) {
    if (s->key == key && key != nullptr) return s->value;
  }
  return nullptr;
}

Status Context::Sleep(std::chrono::nanoseconds d) const {
  std::mutex m;
  std::condition_variable cv;
  std::unique_lock<std::mutex> lk(m);
  auto until = std::chrono::steady_clock::now() + d;
  if (auto st = WaitUntil(lk, cv, until, [] { return false; }); !st) return st;
  return Ok();
}

Context::Registration Context::AfterFunc(std::function<void()> f) const {
  auto& node = state_->node;
  if (!node) return Registration();
  if (node->Check()) {
    f();
    return Registration();
  }
  std::unique_lock<std::mutex> g(node->mu);
  if (node->done) {
    g.unlock();
    f();
    return Registration();
  }
  uint64_t id = node->next_id++;
  node->callbacks.emplace(id, std::move(f));
  return Registration(state_, id);
}

Context::Registration& Context::Registration::operator=(Registration&& o) noexcept {
  if (this != &o) {
    reset();
    state_ = std::move(o.state_);
    id_ = o.id_;
    o.id_ = 0;
  }
  return *this;
}

void Context::Registration::reset() {
  if (!state_ || id_ == 0) {
    state_.reset();
    return;
  }
  auto& node = state_->node;
  std::unique_lock<std::mutex> g(node->mu);
  if (node->callbacks.erase(id_) == 0 && node->running_id == id_ &&
      node->running_thread != std::this_thread::get_id()) {
    // The callback is running on the cancelling thread: wait until it has finished. (From inside
    // the callback itself there is nothing to wait for.)
    node->callback_done.wait(g, [&] { return node->running_id != id_; });
  }
  g.unlock();
  state_.reset();
  id_ = 0;
}

}  // namespace kiv
