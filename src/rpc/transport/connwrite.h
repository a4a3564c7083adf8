// The writer of one server connection: a bounded frame queue written out one frame at a time by
// asynchronous writes on the connection's I/O strand, so that frames from every thread reach the
// peer whole and in order, a slow peer can hold at most 32 frames plus one terminal frame of
// memory, and an idle connection holds no thread. A slow peer slows its writers down (answers
// wait for room); only a peer that takes nothing of a write for the write timeout is cut.
//
// Lock order: the state's mu is taken alone; the socket is never written under it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "rpc/transport/wsconn.h"

namespace kiv::rpc {

class ConnWriter {
 public:
  static constexpr size_t kQueueFrames = 32;
  static constexpr size_t kBacklogFrames = 16;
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
  // The reader's own refusals: never waits; a full queue closes the connection at once.
  bool TryEnqueue(std::string frame);
  // Terminal broadcasts: the queue, else the one overflow slot, else the connection is closed.
  bool EnqueueTerminal(std::string frame);
  // Other broadcasts: dropped when the queue is full.
  bool DropEnqueue(std::string frame);
  // 16 or more frames wait.
  bool Backlogged() const;
  // How many frames wait (the one overflow slot not counted).
  size_t QueuedFrames() const;
  // Waits until every queued frame has been written or the writer has ended, at most until the
  // deadline; true when nothing is left to write. Not from an I/O thread.
  bool WaitFlushed(std::chrono::steady_clock::time_point deadline) const;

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
    std::optional<std::string> overflow;  // guarded by mu
    bool writing = false;                 // a frame is being written; guarded by mu
    bool done = false;                    // halted or failed; guarded by mu
    std::optional<Error> failure;         // guarded by mu
  };
  // Starts writing the next frame unless one is being written: on this thread when here (where
  // its completion may run too, once lk is released), else on the I/O thread. Releases lk.
  static void Kick(const std::shared_ptr<State>& st, std::unique_lock<std::mutex>& lk, bool here = false);
  static void Written(const std::shared_ptr<State>& st, const Status& result);

  const std::shared_ptr<State> st_;
};

}  // namespace kiv::rpc
