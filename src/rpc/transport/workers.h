// Worker threads for the server's work that may wait: request handlers (which wait for the
// store, a model or a peer's answer) and the like, and the per-connection executors that feed
// them. Threads start on demand up to a cap and end after a spell of idleness, so an idle server
// holds none and the count never grows with the number of connections, only with the work in
// flight (and never past the caps: further jobs queue until a worker is free).
//
// What bounds what:
//  - a connection's requests run one at a time, in arrival order, on its own executor: one
//    connection holds at most one worker, and at most 32 requests wait behind it;
//  - a worker whose request waits on another peer's answer parks (ParkScope): it stops counting
//    against the pool's cap, so the peers that wait on a slow host cannot take the workers that
//    everyone else's requests need. Parked workers have a cap of their own; past it a waiting
//    request keeps its worker. So the threads are at most max_threads + max_parked, whatever
//    the number of connections.
//
// Thread-safety: every operation may be called from any thread. mu_ is taken alone.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace kiv::rpc {

class WorkerPool {
 public:
  // max_parked: how many workers may wait on peers at once beside the max_threads that run.
  WorkerPool(size_t max_threads, std::chrono::nanoseconds idle_exit, const char* thread_name,
             size_t max_parked = 0);
  ~WorkerPool();  // Stop
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Queues a job; never waits. False when the pool has stopped, or when it has no thread and
  // cannot start one (the process is out of threads): the job is then not run.
  bool Post(std::function<void()> job);
  // Refuses new jobs, lets the workers finish those queued, and joins them. Not from a job.
  void Stop();

  size_t ThreadsForTest() const;
  size_t ParkedForTest() const;

 private:
  friend class ParkScope;
  void Work();
  void ReapLocked(std::vector<std::thread>& out);
  // Starts a worker when a job waits and none is idle, under the running cap. Under mu_; the
  // caller wakes an idle worker (cv_) once it has let go of mu_.
  void StartWorkerLocked();
  // Under mu_: workers that count against max_threads_.
  size_t RunningLocked() const { return running_.size() - exited_.size() - parked_; }
  bool Park();
  void Unpark();

  const size_t max_threads_;
  const size_t max_parked_;
  const std::chrono::nanoseconds idle_exit_;
  const char* const name_;

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;          // guarded by mu_
  std::map<std::thread::id, std::thread> running_;  // guarded by mu_
  std::vector<std::thread::id> exited_;             // guarded by mu_: ended, not yet joined
  size_t idle_ = 0;                                 // guarded by mu_
  size_t parked_ = 0;                               // guarded by mu_: waiting on a peer
  bool stopped_ = false;                            // guarded by mu_
};

// For its scope, parks the calling thread when it is a worker of a pool with room for one more
// parked worker; elsewhere it does nothing. Wrap waits on another peer in one:
//
//   ParkScope park;  // this request now waits on a host: let another request have the worker
//   st = ctx.Wait(lk, cv, answered);
//
// Not across the taking of a lock that other workers hold while they run.
class ParkScope {
 public:
  ParkScope();
  ~ParkScope();
  ParkScope(const ParkScope&) = delete;
  ParkScope& operator=(const ParkScope&) = delete;
  bool parked() const { return pool_ != nullptr; }

 private:
  WorkerPool* pool_ = nullptr;
};

// The request executor of one connection: 32 waiting requests at most, run one at a time in
// arrival order on the server's workers (off the reader, since handlers may wait for answers
// that only the reader delivers). An idle connection holds no thread. The queue's state is
// shared with the worker draining it, so the executor may be destroyed from one of its own jobs
// (a job holding the last reference to its connection).
class ConnExec {
 public:
  static constexpr size_t kQueueRequests = 32;
  explicit ConnExec(WorkerPool* pool);
  ~ConnExec();  // Close; jobs already queued still run
  ConnExec(const ConnExec&) = delete;
  ConnExec& operator=(const ConnExec&) = delete;

  // False when 32 requests already wait, the queue is closed or no worker can be had; the job
  // is then not run.
  bool TryPush(std::function<void()> job);
  // No more jobs; those queued still run.
  void Close();
  // Waits until every queued job has run. Not from one of this executor's jobs.
  void Join();
  // Jobs queued and not yet started.
  size_t Waiting() const;

 private:
  struct State {
    mutable std::mutex mu;
    std::condition_variable cv;
    std::deque<std::function<void()>> jobs;  // guarded by mu
    bool running = false;                    // a worker is draining the queue; guarded by mu
    bool closed = false;                     // guarded by mu
  };
  static void Drain(const std::shared_ptr<State>& st);

  WorkerPool* const pool_;
  const std::shared_ptr<State> state_;
};

// Counts work in flight; Wait returns when it reaches zero or the context ends.
class WaitGroup {
 public:
  void Add(int n = 1);
  void Done();
  Status Wait(const Context& ctx);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int64_t count_ = 0;  // guarded by mu_
};

}  // namespace kiv::rpc
