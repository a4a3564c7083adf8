#include "rpc/transport/workers.h"

#include <system_error>

#include "rpc/transport/wsconn.h"

namespace kiv::rpc {

namespace {
thread_local WorkerPool* tls_worker_pool = nullptr;  // the pool whose worker this thread is
}  // namespace

WorkerPool::WorkerPool(size_t max_threads, std::chrono::nanoseconds idle_exit, const char* thread_name,
                       size_t max_parked)
    : max_threads_(max_threads < 1 ? 1 : max_threads),
      max_parked_(max_parked),
      idle_exit_(idle_exit),
      name_(thread_name) {}

WorkerPool::~WorkerPool() { Stop(); }

void WorkerPool::ReapLocked(std::vector<std::thread>& out) {
  for (auto id : exited_) {
    if (auto it = running_.find(id); it != running_.end()) {
      out.push_back(std::move(it->second));
      running_.erase(it);
    }
  }
  exited_.clear();
}

bool WorkerPool::Post(std::function<void()> job) {
  std::vector<std::thread> ended;
  bool ok = true;
  {
    std::lock_guard<std::mutex> g(mu_);
    if (stopped_) return false;
    ReapLocked(ended);
    jobs_.push_back(std::move(job));
    const size_t before = running_.size();
    StartWorkerLocked();
    // Out of threads: the job waits for a worker that exists, or is refused when none does.
    if (running_.size() == before && running_.empty()) {
      jobs_.pop_back();
      ok = false;
    }
  }
  // Outside the lock, so that the worker does not wake only to wait for it.
  if (ok) cv_.notify_one();
  for (auto& t : ended) t.join();
  return ok;
}

void WorkerPool::StartWorkerLocked() {
  if (idle_ >= jobs_.size() || RunningLocked() >= max_threads_) return;
  try {
    std::thread t([this] { Work(); });
    running_.emplace(t.get_id(), std::move(t));
  } catch (const std::system_error&) {
    // The job waits for a worker that exists.
  }
}

bool WorkerPool::Park() {
  {
    std::lock_guard<std::mutex> g(mu_);
    if (stopped_ || parked_ >= max_parked_) return false;
    ++parked_;
    // The worker given back: a job that waits for one starts now.
    if (jobs_.empty()) return true;
    StartWorkerLocked();
  }
  cv_.notify_one();
  return true;
}

void WorkerPool::Unpark() {
  std::lock_guard<std::mutex> g(mu_);
  --parked_;
  // Back among the running ones; the pool may be over its cap until a worker ends its job.
}

size_t WorkerPool::ParkedForTest() const {
  std::lock_guard<std::mutex> g(mu_);
  return parked_;
}

ParkScope::ParkScope() {
  WorkerPool* pool = tls_worker_pool;
  if (pool != nullptr && pool->Park()) pool_ = pool;
}

ParkScope::~ParkScope() {
  if (pool_ != nullptr) pool_->Unpark();
}

void WorkerPool::Work() {
  NameThread(name_);
  tls_worker_pool = this;
  std::unique_lock<std::mutex> lk(mu_);
  for (;;) {
    if (jobs_.empty()) {
      if (stopped_) break;
      ++idle_;
      bool woke = cv_.wait_for(lk, idle_exit_, [&] { return stopped_ || !jobs_.empty(); });
      --idle_;
      if (!woke) break;  // idle for a whole spell: this worker ends
      continue;
    }
    if (RunningLocked() > max_threads_) break;  // back from a park into a full pool: give way
    auto job = std::move(jobs_.front());
    jobs_.pop_front();
    lk.unlock();
    job();
    job = nullptr;  // what the job held is released outside the lock
    lk.lock();
  }
  exited_.push_back(std::this_thread::get_id());
}

void WorkerPool::Stop() {
  std::vector<std::thread> all;
  {
    std::lock_guard<std::mutex> g(mu_);
    stopped_ = true;
    cv_.notify_all();
    for (auto& [_, t] : running_) all.push_back(std::move(t));
    running_.clear();
    exited_.clear();
  }
  for (auto& t : all) {
    if (t.joinable()) t.join();
  }
}

size_t WorkerPool::ThreadsForTest() const {
  std::lock_guard<std::mutex> g(mu_);
  return running_.size() - exited_.size();
}

// ---- ConnExec ----

ConnExec::ConnExec(WorkerPool* pool) : pool_(pool), state_(std::make_shared<State>()) {}

ConnExec::~ConnExec() { Close(); }

bool ConnExec::TryPush(std::function<void()> job) {
  std::lock_guard<std::mutex> g(state_->mu);
  if (pool_ == nullptr || state_->closed || state_->jobs.size() >= kQueueRequests) return false;
  state_->jobs.push_back(std::move(job));
  if (state_->running) return true;
  if (!pool_->Post([st = state_] { Drain(st); })) {
    state_->jobs.pop_back();
    return false;
  }
  state_->running = true;
  return true;
}

void ConnExec::Drain(const std::shared_ptr<State>& st) {
  std::unique_lock<std::mutex> lk(st->mu);
  while (!st->jobs.empty()) {
    auto job = std::move(st->jobs.front());
    st->jobs.pop_front();
    lk.unlock();
    job();
    job = nullptr;  // may release the last reference to the executor's owner
    lk.lock();
  }
  st->running = false;
  st->cv.notify_all();
}

void ConnExec::Close() {
  std::lock_guard<std::mutex> g(state_->mu);
  state_->closed = true;
}

void ConnExec::Join() {
  std::unique_lock<std::mutex> lk(state_->mu);
  state_->cv.wait(lk, [&] { return !state_->running && state_->jobs.empty(); });
}

size_t ConnExec::Waiting() const {
  std::lock_guard<std::mutex> g(state_->mu);
  return state_->jobs.size();
}

void WaitGroup::Add(int n) {
  std::lock_guard<std::mutex> g(mu_);
  count_ += n;
}

void WaitGroup::Done() {
  std::lock_guard<std::mutex> g(mu_);
  if (--count_ <= 0) cv_.notify_all();
}

Status WaitGroup::Wait(const Context& ctx) {
  std::unique_lock<std::mutex> lk(mu_);
  return ctx.Wait(lk, cv_, [&] { return count_ <= 0; });
}


}  // namespace kiv::rpc
