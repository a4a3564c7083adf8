// Context: cancellation, deadline and request-scoped values, passed first to every operation
// that may block.
//
// A Context is a cheap, copyable handle to shared state. Children inherit their parent's
// cancellation and deadline; WithoutCancel keeps the values but not the cancellation (a turn
// that must outlive the connection that asked for it). A context that ends has Err() Canceled
// ("context canceled") or DeadlineExceeded ("context deadline exceeded").
//
// Blocking waits end when the context ends: Sleep, Wait on a condition variable, and AfterFunc
// for code that must be told (a libcurl transfer, a child process). Thread-safe.
//
//   auto [ctx, cancel] = Context::WithTimeout(parent, 5s);
//   if (auto st = ctx.Sleep(100ms); !st) return st;   // ended early
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "base/error.h"

namespace kiv {

inline const ErrorKind Canceled{"context canceled"};
inline const ErrorKind DeadlineExceeded{"context deadline exceeded"};

using SteadyTime = std::chrono::steady_clock::time_point;

// Cancels its context (and the context's children). Idempotent; safe from any thread.
// It runs the context's AfterFunc callbacks, among them the wake-ups of Wait and Sleep, which
// take the waiter's mutex: do not call it while holding a mutex that a Wait on this context (or
// on a child) uses. Deadlines fire on a timer thread that holds no such lock.
class CancelFunc {
 public:
  CancelFunc() = default;
  explicit CancelFunc(std::function<void()> f) : f_(std::move(f)) {}
  void operator()() const {
    if (f_) f_();
  }

 private:
  std::function<void()> f_;
};

class Context {
 public:
  // A context that never ends and has no values.
  static Context Background();

  static std::pair<Context, CancelFunc> WithCancel(const Context& parent);
  static std::pair<Context, CancelFunc> WithDeadline(const Context& parent, SteadyTime deadline);
  static std::pair<Context, CancelFunc> WithTimeout(const Context& parent,
                                                    std::chrono::nanoseconds timeout);
  // Keeps parent's values; never ends by the parent's cancellation or deadline.
  static Context WithoutCancel(const Context& parent);
  // A child carrying one more value under key (a pointer identity, usually the address of a
  // static). Values are looked up through the chain.
  static Context WithValue(const Context& parent, const void* key, std::shared_ptr<const void> value);

  // Ok while live; Canceled or DeadlineExceeded once ended.
  Status Err() const;
  bool Done() const { return !Err().has_value(); }
  std::optional<SteadyTime> Deadline() const;

  // The value under key, or nullptr.
  std::shared_ptr<const void> Value(const void* key) const;
  template <class T>
  const T* ValueAs(const void* key) const {
    return static_cast<const T*>(Value(key).get());
  }

  // Sleeps for d, or less when the context ends first (then returns its error).
  Status Sleep(std::chrono::nanoseconds d) const;

  // Waits on cv (whose mutex lk holds) until pred() is true or the context ends. Returns Ok when
  // pred() became true, else the context's error. The context wakes cv when it ends, so no
  // polling is needed; the notifier of pred() must notify cv as usual.
  template <class Pred>
  Status Wait(std::unique_lock<std::mutex>& lk, std::condition_variable& cv, Pred pred) const;
  // Like Wait, but also gives up at `until` (then returns Ok with pred() still false).
  template <class Pred>
  Status WaitUntil(std::unique_lock<std::mutex>& lk, std::condition_variable& cv, SteadyTime until,
                   Pred pred) const;

  // Calls f once, on some thread, when the context ends (at once, on this thread, if it has
  // already ended). The returned handle deregisters f when destroyed or reset; after that f is
  // not called and is not running.
  class Registration;
  [[nodiscard]] Registration AfterFunc(std::function<void()> f) const;

  struct State;  // shared with the implementation

 private:
  explicit Context(std::shared_ptr<State> s) : state_(std::move(s)) {}
  std::shared_ptr<State> state_;
};

class Context::Registration {
 public:
  Registration() = default;
  Registration(Registration&& o) noexcept : state_(std::move(o.state_)), id_(o.id_) { o.id_ = 0; }
  Registration& operator=(Registration&& o) noexcept;
  Registration(const Registration&) = delete;
  Registration& operator=(const Registration&) = delete;
  ~Registration() { reset(); }
  void reset();

 private:
  friend class Context;
  Registration(std::shared_ptr<State> s, uint64_t id) : state_(std::move(s)), id_(id) {}
  std::shared_ptr<State> state_;
  uint64_t id_ = 0;
};

template <class Pred>
Status Context::Wait(std::unique_lock<std::mutex>& lk, std::condition_variable& cv, Pred pred) const {
  return WaitUntil(lk, cv, SteadyTime::max(), std::move(pred));
}

template <class Pred>
Status Context::WaitUntil(std::unique_lock<std::mutex>& lk, std::condition_variable& cv,
                          SteadyTime until, Pred pred) const {
  std::mutex* m = lk.mutex();
  for (;;) {
    if (pred()) return Ok();
    // Err() may end the context (a passed deadline) and so run its callbacks, which take
    // waiters' mutexes: never call it while holding the caller's.
    lk.unlock();
    Status st = Err();
    bool fired = false;  // guarded by *m
    Registration reg;
    if (st) {
      // The wake-up takes the mutex so that it cannot slip between our check and the wait.
      reg = AfterFunc([m, &cv, &fired] {
        std::lock_guard<std::mutex> g(*m);
        fired = true;
        cv.notify_all();
      });
    }
    lk.lock();
    if (!st) return st;
    auto dl = Deadline();
    SteadyTime limit = dl && *dl < until ? *dl : until;
    while (!pred() && !fired && std::chrono::steady_clock::now() < limit) {
      if (limit == SteadyTime::max()) {
        cv.wait(lk);
      } else {
        cv.wait_until(lk, limit);
      }
    }
    // Deregistering may wait for a running wake-up, which needs the mutex.
    lk.unlock();
    reg.reset();
    lk.lock();
    if (!pred() && !fired && std::chrono::steady_clock::now() >= until) return Ok();
  }
}

}  // namespace kiv
