// The writer of one server connection: a bounded frame queue drained by one thread, so that
// frames from every thread reach the peer whole and in order, and a slow peer can hold at
// most 32 frames plus one terminal frame of memory.
//
// Lock order: mu_ is taken alone; the socket is never written under it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "base/log.h"
#include "rpc/wsconn.h"

namespace kiv::rpc {

class ConnWriter {
 public:
  static constexpr size_t kQueueFrames = 32;
  static constexpr size_t kBacklogFrames = 16;

  ConnWriter(std::shared_ptr<WsConn> ws, std::chrono::nanoseconds write_timeout, std::shared_ptr<Logger> logger);
  ~ConnWriter();  // halts and joins
  ConnWriter(const ConnWriter&) = delete;
  ConnWriter& operator=(const ConnWriter&) = delete;

  void Start();

  // Answers: waits up to the write timeout for room; on time-out closes the connection at once.
  bool Enqueue(std::string frame);
  // The reader's own refusals: never waits; a full queue closes the connection at once.
  bool TryEnqueue(std::string frame);
  // Terminal broadcasts: the queue, else the one overflow slot, else the connection is closed.
  bool EnqueueTerminal(std::string frame);
  // Other broadcasts: dropped when the queue is full.
  bool DropEnqueue(std::string frame);
  // 16 or more frames wait.
  bool Backlogged() const;

  // Ends the writer; frames still queued are discarded.
  void Halt();
  bool Done() const;

 private:
  void Loop();
  void CloseNow();

  std::shared_ptr<WsConn> ws_;
  const std::chrono::nanoseconds write_timeout_;
  std::shared_ptr<Logger> logger_;

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> queue_;          // guarded by mu_
  std::optional<std::string> overflow_;    // guarded by mu_
  bool halt_ = false;                      // guarded by mu_
  bool done_ = false;                      // guarded by mu_
  std::thread thread_;
};

}  // namespace kiv::rpc
