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
  if (st->writing || st->done || st->queue.empty()) {
    lk.unlock();
    return;
  }
  // Everything waiting goes in one write, up to kJoinBytes (a longer frame goes alone): the
  // peer still reads separate messages, but the socket, the TLS record and the wake-up are paid
  // once for the lot.
  std::vector<std::string> batch;
  size_t bytes = 0;
  while (!st->queue.empty() && (batch.empty() || bytes + st->queue.front().size() <= kJoinBytes)) {
    bytes += st->queue.front().size();
    batch.push_back(std::move(st->queue.front()));
    st->queue.pop_front();
  }
  st->queued_bytes -= bytes;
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
    const size_t queued = st->queued_bytes;
    st->done = true;
    if (!halted) st->failure = result.error();
    st->queue.clear();
    st->queued_bytes = 0;
    st->cv.notify_all();
    std::function<void()> on_end = halted ? nullptr : std::move(st->on_end);
    st->on_end = nullptr;
    lk.unlock();
    if (Is(result.error(), ErrPeerTookNothing)) {
      // A peer that stopped reading is told why, in a close frame it reads once it reads again;
      // one that never does is cut when the close's own bound runs out.
      if (!halted && st->logger) {
        st->logger->Warn("connection closed: its outgoing queue is over its bound",
                         {{"queued_bytes", static_cast<int64_t>(queued)},
                          {"frame", std::string("a write the peer took nothing of")},
                          {"err", result.error()}});
      }
      st->ws->CloseAsync(kOverrunCode, std::string(kOverrunReason), kStalledCloseFactor * st->write_timeout, nullptr);
    } else {
      if (!halted && st->logger) st->logger->Warn("ws write failed", {{"err", result.error()}});
      st->ws->CloseNow();
    }
    if (on_end) on_end();
    return;
  }
  st->cv.notify_all();  // a WaitFlushed may be waiting for the last frame
  Kick(st, lk, true);  // already on the connection's strand (the I/O thread's, or a writer's)
}

bool ConnWriter::WaitFlushed(std::chrono::steady_clock::time_point deadline) const {
  std::unique_lock<std::mutex> lk(st_->mu);
  auto flushed = [&] { return st_->done || (!st_->writing && st_->queue.empty()); };
  return st_->cv.wait_until(lk, deadline, flushed) && !st_->done;
}

bool ConnWriter::Enqueue(std::string frame, bool awaited) {
  std::unique_lock<std::mutex> lk(st_->mu);
  // A full queue has a write under way (Kick starts one whenever a frame waits), and that write
  // ends, one way or the other, within the write timeout of its current piece: so the wait is
  // as long as the peer keeps reading, and no longer than the timeout once it stops.
  st_->cv.wait(lk, [&] { return st_->done || st_->queued_bytes < kQueueBytes; });
  if (st_->done) return false;
  st_->queued_bytes += frame.size();
  st_->queue.push_back(std::move(frame));
  Kick(st_, lk, awaited);
  return true;
}

Status ConnWriter::Enqueue(std::string frame, const Context& ctx, bool awaited) {
  std::unique_lock<std::mutex> lk(st_->mu);
  if (auto st = ctx.Wait(lk, st_->cv, [&] { return st_->done || st_->queued_bytes < kQueueBytes; }); !st) {
    return st;
  }
  if (st_->done) return Fail(std::string("connection closed"));
  st_->queued_bytes += frame.size();
  st_->queue.push_back(std::move(frame));
  Kick(st_, lk, awaited);
  return Ok();
}

bool ConnWriter::TryEnqueue(std::string frame) {
  std::unique_lock<std::mutex> lk(st_->mu);
  return enqueueMust(lk, std::move(frame), "a refusal");
}

bool ConnWriter::EnqueueTerminal(std::string frame) {
  std::unique_lock<std::mutex> lk(st_->mu);
  return enqueueMust(lk, std::move(frame), "the end of a turn or call");
}

bool ConnWriter::enqueueMust(std::unique_lock<std::mutex>& lk, std::string frame, const char* what) {
  if (st_->done) return false;
  // A frame that must arrive is never held for room: a sender streaming its own answer keeps the
  // ordinary room full, and the end of another session's turn still reaches it. Only a peer that
  // leaves the extra room full too has stopped reading, and is told so.
  if (st_->queued_bytes >= kQueueBytes && st_->queued_bytes + frame.size() > kQueueBytes + kTerminalBytes) {
    const size_t queued = st_->queued_bytes;
    st_->done = true;
    st_->failure = Error(std::string(kOverrunReason));
    st_->queue.clear();
    st_->queued_bytes = 0;
    st_->cv.notify_all();
    std::function<void()> on_end = std::move(st_->on_end);
    st_->on_end = nullptr;
    lk.unlock();
    if (on_end) on_end();
    if (st_->logger) {
      st_->logger->Warn("connection closed: its outgoing queue is over its bound",
                        {{"queued_bytes", static_cast<int64_t>(queued)},
                         {"bound", static_cast<int64_t>(kQueueBytes + kTerminalBytes)},
                         {"frame", std::string(what)}});
    }
    st_->ws->CloseAsync(kOverrunCode, std::string(kOverrunReason), st_->write_timeout, nullptr);
    return false;
  }
  st_->queued_bytes += frame.size();
  st_->queue.push_back(std::move(frame));
  Kick(st_, lk);
  return true;
}

bool ConnWriter::DropEnqueue(std::string frame) {
  std::unique_lock<std::mutex> lk(st_->mu);
  if (st_->done || st_->queued_bytes >= kQueueBytes) return false;
  st_->queued_bytes += frame.size();
  st_->queue.push_back(std::move(frame));
  Kick(st_, lk);
  return true;
}

void ConnWriter::OnEnd(std::function<void()> fn) {
  std::lock_guard<std::mutex> g(st_->mu);
  st_->on_end = std::move(fn);
}

bool ConnWriter::Backlogged() const { return QueuedBytes() >= kBacklogBytes; }

size_t ConnWriter::QueuedBytes() const {
  std::lock_guard<std::mutex> g(st_->mu);
  return st_->queued_bytes;
}

void ConnWriter::Halt() {
  std::lock_guard<std::mutex> g(st_->mu);
  st_->done = true;
  st_->on_end = nullptr;
  st_->queue.clear();
  st_->queued_bytes = 0;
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
