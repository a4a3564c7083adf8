// One peer's connection on the server, as the server's parts see it.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "base/context.h"
#include "rpc/connwrite.h"
#include "rpc/protocol.h"
#include "rpc/wsconn.h"

namespace kiv::rpc {

// The request executor of one connection: 32 waiting requests at most, run one at a time in
// arrival order on a thread of its own (off the reader, since handlers may wait for answers
// that only the reader delivers).
class ConnExec {
 public:
  static constexpr size_t kQueueRequests = 32;
  ConnExec() = default;
  ~ConnExec();
  void Start();
  // False when 32 requests already wait or the queue is closed; the job is then not run.
  bool TryPush(std::function<void()> job);
  // No more jobs; the thread runs those queued, then ends.
  void Close();
  void Join();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;  // guarded by mu_
  bool closed_ = false;                     // guarded by mu_
  std::thread thread_;
};

// The one-slot answer queue of a request the server sent to this connection.
struct AnswerSlot {
  std::optional<Response> response;  // guarded by ServerConn::pending_mu
  bool gone = false;                 // the connection ended first; guarded by pending_mu
};

class ServerConn {
 public:
  ServerConn(uint64_t id, std::shared_ptr<WsConn> ws, std::unique_ptr<ConnWriter> writer)
      : id_(id), ws_(std::move(ws)), writer_(std::move(writer)) {}
  uint64_t id() const { return id_; }
  WsConn& ws() { return *ws_; }
  ConnWriter& writer() { return *writer_; }
  ConnExec& exec() { return exec_; }

  // Answers to the server's own requests are matched on the connection they were sent to.
  std::mutex pending_mu;
  std::condition_variable pending_cv;
  std::map<int64_t, std::shared_ptr<AnswerSlot>> pending;  // guarded by pending_mu
  bool closed = false;                                      // guarded by pending_mu

 private:
  const uint64_t id_;
  std::shared_ptr<WsConn> ws_;
  std::unique_ptr<ConnWriter> writer_;
  ConnExec exec_;
};

using ConnPtr = std::shared_ptr<ServerConn>;

}  // namespace kiv::rpc
