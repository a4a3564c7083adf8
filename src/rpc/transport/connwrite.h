// The writer of one server connection: a frame queue bounded by bytes, written out by
// asynchronous writes on the connection's I/O strand, so that frames from every thread reach the
// peer whole and in order and an idle connection holds no thread. A slow peer slows its writers
// down (answers and a turn's stream wait for room below kQueueBytes); frames that must arrive
// (the end of a turn or a call, a refusal) never wait and never drop: they take the further
// kTerminalBytes, so a sender whose own stream keeps the queue full still gets every end. A peer
// whose queue passes even that, or that takes nothing of a write for the write timeout, is closed
// with a logged reason.
//
// Lock order: the state's mu is taken alone; the socket is never written under it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "rpc/transport/wsconn.h"

namespace kiv::rpc {

class ConnWriter {
 public:
  // Ordinary frames wait (or drop) once this many bytes are queued.
  static constexpr size_t kQueueBytes = 4u << 20;
  // Frames that must arrive may queue this much more; past it the connection is closed.
  static constexpr size_t kTerminalBytes = 8u << 20;
  // Subscriptions hold their updates back once this many bytes are queued.
  static constexpr size_t kBacklogBytes = kQueueBytes / 2;
  // The close code and reason of a connection closed for its queue.
  static constexpr int kOverrunCode = 1008;
  static constexpr std::string_view kOverrunReason = "too much waits to be sent: the peer reads too slowly";
  // A peer that took nothing of a write for the write timeout gets its close frame once it reads
  // again, within this many write timeouts; past them its socket is closed.
  static constexpr int kStalledCloseFactor = 3;
  // Frames queued together leave in one write up to this many bytes.
  static constexpr size_t kJoinBytes = 64u << 10;

  // A null logger: a failed write is not logged (the reader sees the connection end).
  ConnWriter(std::shared_ptr<WsConn> ws, std::chrono::nanoseconds write_timeout, std::shared_ptr<Logger> logger);
  ~ConnWriter();  // halts
  ConnWriter(const ConnWriter&) = delete;
  ConnWriter& operator=(const ConnWriter&) = delete;

  // Answers: waits for room as long as the peer keeps reading (the write under way is cut, and
  // the connection with it, once the peer takes nothing of it for the write timeout); false once
  // the writer has ended. Not from an I/O thread. An awaited frame (an answer or a call, which
  // someone waits on) finding nothing being written is written by the calling thread itself,
  // which saves waking the I/O thread; other frames leave that to the I/O thread, so that a
  // thread queueing many is not slowed to the pace of their writes and they leave together.
  bool Enqueue(std::string frame, bool awaited = false);
  // Enqueue, the wait for room bounded by ctx too: ctx's error when it ends first, "connection
  // closed" once the writer has ended.
  Status Enqueue(std::string frame, const Context& ctx, bool awaited = false);
  // The reader's own refusals: never waits; queued past kQueueBytes, up to the terminal room,
  // and past that the connection is closed (Overrun).
  bool TryEnqueue(std::string frame);
  // Frames that must arrive (chat.done, a finished tool.event): as TryEnqueue.
  bool EnqueueTerminal(std::string frame);
  // Other broadcasts: dropped when kQueueBytes are queued.
  bool DropEnqueue(std::string frame);
  // kBacklogBytes or more wait.
  bool Backlogged() const;
  // How many bytes wait to be written (the write under way not counted).
  size_t QueuedBytes() const;
  // Waits until every queued frame has been written or the writer has ended, at most until the
  // deadline; true when nothing is left to write. Not from an I/O thread.
  bool WaitFlushed(std::chrono::steady_clock::time_point deadline) const;

  // fn runs once, when a failed write or an overrun ends the writer (not when it is halted): the
  // owner's cue that nothing more reaches the peer, so the work for it can stop.
  void OnEnd(std::function<void()> fn);
  // Ends the writer; frames still queued are discarded.
  void Halt();
  // The writer has ended (halted, or a write failed and the connection was closed).
  bool Done() const;
  // The failed write that ended the writer, if one did.
  std::optional<Error> Failure() const;

 private:
  // Shared with the write in flight, which may finish after the writer is gone.
  struct State {
    std::shared_ptr<WsConn> ws;
    std::chrono::nanoseconds write_timeout;
    std::shared_ptr<Logger> logger;
    mutable std::mutex mu;
    std::condition_variable cv;
    std::deque<std::string> queue;        // guarded by mu
    size_t queued_bytes = 0;              // the queue's bytes; guarded by mu
    bool writing = false;                 // a frame is being written; guarded by mu
    bool done = false;                    // halted or failed; guarded by mu
    std::optional<Error> failure;         // guarded by mu
    std::function<void()> on_end;         // guarded by mu; taken (and run outside mu) once
  };
  // Starts writing the next frame unless one is being written: on this thread when here (where
  // its completion may run too, once lk is released), else on the I/O thread. Releases lk.
  static void Kick(const std::shared_ptr<State>& st, std::unique_lock<std::mutex>& lk, bool here = false);
  static void Written(const std::shared_ptr<State>& st, const Status& result);
  // Queues a frame that must not wait, or ends the writer and closes the connection with
  // kOverrunCode when it would pass the terminal room. Releases lk.
  bool enqueueMust(std::unique_lock<std::mutex>& lk, std::string frame, const char* what);

  const std::shared_ptr<State> st_;
};

}  // namespace kiv::rpc
