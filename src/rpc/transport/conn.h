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

#include "base/context.h"
#include "rpc/transport/connwrite.h"
#include "rpc/transport/protocol.h"
#include "rpc/transport/workers.h"
#include "rpc/transport/wsconn.h"

namespace kiv::rpc {

// The one-slot answer queue of a request the server sent to this connection.
struct AnswerSlot {
  std::optional<Response> response;  // guarded by ServerConn::pending_mu
  bool gone = false;                 // the connection ended first; guarded by pending_mu
};

class ServerConn {
 public:
  ServerConn(uint64_t id, std::shared_ptr<WsConn> ws, std::unique_ptr<ConnWriter> writer,
             WorkerPool* workers = nullptr)
      : id_(id), ws_(std::move(ws)), writer_(std::move(writer)), exec_(workers) {}
  uint64_t id() const { return id_; }
  WsConn& ws() { return *ws_; }
  ConnWriter& writer() { return *writer_; }
  ConnExec& exec() { return exec_; }

  // Answers to the server's own requests are matched on the connection they were sent to.
  std::mutex pending_mu;
  std::condition_variable pending_cv;
  std::map<int64_t, std::shared_ptr<AnswerSlot>> pending;  // guarded by pending_mu
  bool closed = false;                                      // guarded by pending_mu

  // Set once by the server before the first frame is read: the context of the peer's requests
  // (ended when the connection has been cleaned up) and the connection's own (ended when
  // reading stops).
  Context req_ctx = Context::Background();
  CancelFunc cancel_req;
  Context conn_ctx = Context::Background();
  CancelFunc cancel_conn;

 private:
  const uint64_t id_;
  std::shared_ptr<WsConn> ws_;
  std::unique_ptr<ConnWriter> writer_;
  ConnExec exec_;
};

using ConnPtr = std::shared_ptr<ServerConn>;

}  // namespace kiv::rpc
