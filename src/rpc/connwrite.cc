/*
 * Moves frames from many threads to one socket through a bounded queue guarded by mu_. The enqueue
 * methods differ in what they do when 32 frames already wait. Loop, run on the thread that Start
 * makes, takes frames out and writes them with mu_ released, so Start must be called before
 * anything is sent. A failed write or Halt ends Loop, and from then on each enqueue returns false.
 */
#include "rpc/connwrite.h"

namespace kiv::rpc {

ConnWriter::ConnWriter(std::shared_ptr<WsConn> ws, std::chrono::nanoseconds write_timeout,
                       std::shared_ptr<Logger> logger)
    : ws_(std::move(ws)), write_timeout_(write_timeout), logger_(std::move(logger)) {}

ConnWriter::~ConnWriter() {
  Halt();
  // Loop uses the members, so they must outlive the thread. A writer that was never started has no
  // thread to join.
  if (thread_.joinable()) thread_.join();
}

void ConnWriter::Start() {
  thread_ = std::thread([this] { Loop(); });
}

void ConnWriter::CloseNow() { ws_->CloseNow(); }

void ConnWriter::Loop() {
  for (;;) {
    std::string frame;
    {
      std::unique_lock<std::mutex> lk(mu_);
      cv_.wait(lk, [&] { return halt_ || overflow_ || !queue_.empty(); });
      if (halt_) break;
      if (overflow_) {
        frame = std::move(*overflow_);
        overflow_.reset();
      } else {
        frame = std::move(queue_.front());
        queue_.pop_front();
      }
      cv_.notify_all();  // room for a waiting Enqueue
    }
    if (auto st = ws_->Write(frame, Context::Background(), write_timeout_); !st) {
      logger_->Warn("ws write failed", {{"err", st.error()}});
      CloseNow();
      break;
    }
  }
  // done_ is set and waiters are woken together, so an Enqueue waiting for room returns false at
  // once instead of sitting out its timeout.
  std::lock_guard<std::mutex> g(mu_);
  done_ = true;
  queue_.clear();
  overflow_.reset();
  cv_.notify_all();
}

bool ConnWriter::Enqueue(std::string frame) {
  std::unique_lock<std::mutex> lk(mu_);
  if (done_ || halt_) return false;
  const auto deadline = std::chrono::steady_clock::now() + write_timeout_;
  if (!cv_.wait_until(lk, deadline, [&] { return done_ || halt_ || queue_.size() < kQueueFrames; })) {
    lk.unlock();
    CloseNow();
    return false;
  }
  // The wait also ends on done_ or halt_, so waking up does not by itself mean there is room.
  if (done_ || halt_) return false;
  queue_.push_back(std::move(frame));
  cv_.notify_all();
  return true;
}

bool ConnWriter::TryEnqueue(std::string frame) {
  std::unique_lock<std::mutex> lk(mu_);
  if (done_ || halt_) return false;
  if (queue_.size() >= kQueueFrames) {
    lk.unlock();
    CloseNow();
    return false;
  }
  queue_.push_back(std::move(frame));
  cv_.notify_all();
  return true;
}

bool ConnWriter::EnqueueTerminal(std::string frame) {
  std::unique_lock<std::mutex> lk(mu_);
  if (done_ || halt_) return false;
  if (queue_.size() < kQueueFrames) {
    queue_.push_back(std::move(frame));
  } else if (!overflow_) {
    overflow_ = std::move(frame);
  } else {
    lk.unlock();
    CloseNow();
    return false;
  }
  cv_.notify_all();
  return true;
}

bool ConnWriter::DropEnqueue(std::string frame) {
  std::lock_guard<std::mutex> g(mu_);
  if (done_ || halt_ || queue_.size() >= kQueueFrames) return false;
  queue_.push_back(std::move(frame));
  cv_.notify_all();
  return true;
}

bool ConnWriter::Backlogged() const {
  std::lock_guard<std::mutex> g(mu_);
  return queue_.size() >= kBacklogFrames;
}

void ConnWriter::Halt() {
  std::lock_guard<std::mutex> g(mu_);
  halt_ = true;
  cv_.notify_all();
}

bool ConnWriter::Done() const {
  std::lock_guard<std::mutex> g(mu_);
  return done_;
}

}  // namespace kiv::rpc
