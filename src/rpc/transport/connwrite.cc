#include "rpc/transport/connwrite.h"

namespace kiv::rpc {

ConnWriter::ConnWriter(std::shared_ptr<WsConn> ws, std::chrono::nanoseconds write_timeout,
                       std::shared_ptr<Logger> logger)
    : st_(std::make_shared<State>()) {
  st_->ws = std::move(ws);
  st_->write_timeout = write_timeout;
  st_->logger = std::move(logger);
}

ConnWriter::~ConnWriter() { Halt(); }

void ConnWriter::Kick(const std::shared_ptr<State>& st, std::unique_lock<std::mutex>& lk, bool here) {
  if (st->writing || st->done || (!st->overflow && st->queue.empty())) {
    lk.unlock();
    return;
  }
  // Everything waiting goes in one write, up to kJoinBytes (a longer frame goes alone): the
  // peer still reads separate messages, but the socket, the TLS record and the wake-up are paid
  // once for the lot.
  std::vector<std::string> batch;
  size_t bytes = 0;
  if (st->overflow) {
    bytes = st->overflow->size();
    batch.push_back(std::move(*st->overflow));
    st->overflow.reset();
  }
  while (!st->queue.empty() && (batch.empty() || bytes + st->queue.front().size() <= kJoinBytes)) {
    bytes += st->queue.front().size();
    batch.push_back(std::move(st->queue.front()));
    st->queue.pop_front();
  }
  st->writing = true;
  st->cv.notify_all();  // room for a waiting Enqueue
  lk.unlock();
  st->ws->WriteAsync(std::move(batch), st->write_timeout, [st](Status result) { Written(st, result); }, here);
}

void ConnWriter::Written(const std::shared_ptr<State>& st, const Status& result) {
  std::unique_lock<std::mutex> lk(st->mu);
  st->writing = false;
  if (!result) {
    const bool halted = st->done;
    st->done = true;
    if (!halted) st->failure = result.error();
    st->queue.clear();
    st->overflow.reset();
    st->cv.notify_all();
    lk.unlock();
    if (!halted && st->logger) st->logger->Warn("ws write failed", {{"err", result.error()}});
    st->ws->CloseNow();
    return;
  }
  st->cv.notify_all();  // a WaitFlushed may be waiting for the last frame
  Kick(st, lk, true);  // already on the connection's strand (the I/O thread's, or a writer's)
}

bool ConnWriter::WaitFlushed(std::chrono::steady_clock::time_point deadline) const {
  std::unique_lock<std::mutex> lk(st_->mu);
  auto flushed = [&] { return st_->done || (!st_->writing && !st_->overflow && st_->queue.empty()); };
  return st_->cv.wait_until(lk, deadline, flushed) && !st_->done;
}

bool ConnWriter::Enqueue(std::string frame, bool awaited) {
  std::unique_lock<std::mutex> lk(st_->mu);
  // A full queue has a write under way (Kick starts one whenever a frame waits), and that write
  // ends, one way or the other, within the write timeout of its current piece: so the wait is
  // as long as the peer keeps reading, and no longer than the timeout once it stops.
  st_->cv.wait(lk, [&] { return st_->done || st_->queue.size() < kQueueFrames; });
  if (st_->done) return false;
  st_->queue.push_back(std::move(frame));
  Kick(st_, lk, awaited);
  return true;
}

Status ConnWriter::Enqueue(std::string frame, const Context& ctx, bool awaited) {
  std::unique_lock<std::mutex> lk(st_->mu);
  if (auto st = ctx.Wait(lk, st_->cv, [&] { return st_->done || st_->queue.size() < kQueueFrames; }); !st) {
    return st;
  }
  if (st_->done) return Fail(std::string("connection closed"));
  st_->queue.push_back(std::move(frame));
  Kick(st_, lk, awaited);
  return Ok();
}

bool ConnWriter::TryEnqueue(std::string frame) {
  std::unique_lock<std::mutex> lk(st_->mu);
  if (st_->done) return false;
  if (st_->queue.size() >= kQueueFrames) {
    lk.unlock();
    st_->ws->CloseNow();
    return false;
  }
  st_->queue.push_back(std::move(frame));
  Kick(st_, lk);
  return true;
}

bool ConnWriter::EnqueueTerminal(std::string frame) {
  std::unique_lock<std::mutex> lk(st_->mu);
  if (st_->done) return false;
  if (st_->queue.size() < kQueueFrames) {
    st_->queue.push_back(std::move(frame));
  } else if (!st_->overflow) {
    st_->overflow = std::move(frame);
  } else {
    lk.unlock();
    st_->ws->CloseNow();
    return false;
  }
  Kick(st_, lk);
  return true;
}

bool ConnWriter::DropEnqueue(std::string frame) {
  std::unique_lock<std::mutex> lk(st_->mu);
  if (st_->done || st_->queue.size() >= kQueueFrames) return false;
  st_->queue.push_back(std::move(frame));
  Kick(st_, lk);
  return true;
}

bool ConnWriter::Backlogged() const { return QueuedFrames() >= kBacklogFrames; }

size_t ConnWriter::QueuedFrames() const {
  std::lock_guard<std::mutex> g(st_->mu);
  return st_->queue.size();
}

void ConnWriter::Halt() {
  std::lock_guard<std::mutex> g(st_->mu);
  st_->done = true;
  st_->queue.clear();
  st_->overflow.reset();
  st_->cv.notify_all();
}

bool ConnWriter::Done() const {
  std::lock_guard<std::mutex> g(st_->mu);
  return st_->done;
}

std::optional<Error> ConnWriter::Failure() const {
  std::lock_guard<std::mutex> g(st_->mu);
  return st_->failure;
}

}  // namespace kiv::rpc
