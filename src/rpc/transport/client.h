// The peer's end of the transport: one TLS WebSocket to the server with a pinned certificate
// and a bearer token. Sends calls and notifications, delivers the server's notifications to
// subscribed handlers, and serves the server's own requests with registered handlers. It
// never reconnects by itself: a process that wants a new connection dials again.
//
// Threads: the connection's I/O thread, which reads and writes the frames that the threads
// sending them queue (in order, frames queued together in one socket write; a call or an answer
// queued while nothing is being written is sent by its own thread); one read loop (notification handlers run on it, one after
// another, so they must return promptly); one thread per server request being served, at most
// kMaxServedRequests at once: past that a request waits in arrival order for one of them to end
// (at most kMaxQueuedRequests wait, each at most kQueuedRequestWait; past either it is answered
// "client busy"), and the thread that ends serves the oldest waiting one; callers' own
// threads for calls. A "tool.run" handler gets a context of its own, which the server's
// "tool.cancel" for that request id ends (as does the end of the connection). The dial is bounded (DialOptions::timeout) and the connection pings the
// server, so a dead or silent server ends calls instead of holding them forever. Thread-safe.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "rpc/transport/protocol.h"

namespace kiv::rpc {

class WsConn;
class ConnWriter;

// One exchange as the traffic hook sees it.
struct TrafficEvent {
  int64_t ID = 0;  // call or request id; 0 for a notification
  bool Out = false;  // this client sent it
  std::string Method;
  int64_t ReqBytes = 0;
  int64_t Bytes = 0;
  std::chrono::nanoseconds Duration{0};
  bool Done = false;
  bool OneWay = false;
};

class Client {
 public:
  using NotificationHandler = std::function<void(const Notification&)>;
  // Gets the connection's context and the raw params (null when absent).
  using RequestHandler = std::function<Result<json::Value>(const Context&, const json::Value& params)>;

  // Without a fingerprint, wss:// is verified against the system's authorities and ws:// is
  // allowed only to loopback; such a connection does not serve the requests that let the
  // server act as the user.
  static Result<std::unique_ptr<Client>> Dial(const Context& ctx, const std::string& url, const std::string& token,
                                              const std::string& fingerprint);
  // A client that never connected: every call fails with why (the failure of the look-up or the
  // dial), notifications go nowhere, and DoneContext has ended. A command run on it judges its
  // words as it would with a server, so a misuse reads the same whether one answers or not.
  static std::unique_ptr<Client> Unconnected(Error why);
  ~Client();  // closes and joins its threads
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // An error answer comes back as an Error with an RPCError payload ("rpc %d: %s").
  Status Call(const Context& ctx, const std::string& method, std::optional<json::Value> params,
              json::Value* result = nullptr);
  // A call whose answer ends a stream of notifications that may run long (a chat turn's
  // "chat.send", "chat.resend"): the call bound does not cover it; ctx alone bounds it.
  Status StreamingCall(const Context& ctx, const std::string& method, std::optional<json::Value> params,
                       json::Value* result = nullptr);
  // Bounds every later Call as a whole (StreamingCall aside): a call that has no answer after
  // bound fails naming the server and the method. Zero: calls are bounded by their contexts
  // alone (the default). For processes that make one call and exit.
  void SetCallBound(std::chrono::nanoseconds bound, std::string server);
  void Notify(const std::string& method, std::optional<json::Value> params);
  // Returns the operation that removes exactly this handler.
  std::function<void()> Subscribe(const std::string& method, NotificationHandler handler);
  // Registers or replaces the handler of a server request.
  void OnRequest(const std::string& method, RequestHandler handler);
  // Waits until no server request (other than "drain") is being served.
  Status WaitIdle(const Context& ctx);
  // Whether a call of this client whose method starts with prefix is waiting for its answer.
  bool CallInFlight(std::string_view prefix) const;

  // Ends when the read loop ends.
  Context DoneContext() const { return conn_ctx_; }
  // The failure that ended the read loop; none while connected.
  std::optional<Error> Err() const;
  // Closes with 1000 "bye".
  void Close();
  void SetTrafficHook(std::function<void(const TrafficEvent&)> hook);
  bool Pinned() const { return pinned_; }

  // A frame write of which the server takes no piece (64 KiB) for this long closes the
  // connection; a server that reads slowly only slows the writers down.
  static constexpr std::chrono::seconds kWriteTimeout{10};
  // A server from which nothing (a pong, a ping, a message) arrives between two pings is cut.
  static constexpr std::chrono::seconds kPingInterval{15};
  static constexpr size_t kMaxServedRequests = 64;
  static constexpr size_t kMaxQueuedRequests = 1024;
  static constexpr std::chrono::minutes kQueuedRequestWait{30};

 private:
  struct Traffic {
    int64_t id = 0;
    bool out = false;
    std::string method;
    int64_t req_bytes = 0;
    std::chrono::steady_clock::time_point start;
  };
  // A call waiting for its answer; its fields are guarded by mu_. Each call has a condition of
  // its own, so an answer wakes only its caller.
  struct PendingCall {
    std::condition_variable cv;
    std::optional<Response> response;
    int64_t answer_bytes = 0;
    bool closed = false;
    std::optional<Traffic> traffic;
  };
  struct RequestThread {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> finished;
  };
  // A server request as the read loop took it: served at once, or once a thread is free.
  struct ServedRequest {
    Request req;
    int64_t id = 0;
    Context ctx = Context::Background();
    bool cancellable = false;
    std::chrono::steady_clock::time_point at;
  };

  // A frame read ahead for the read loop; its head when the I/O thread already decoded it.
  struct Inbound {
    Result<std::string> frame;
    std::optional<FrameHead> head;
  };

  Client(std::unique_ptr<WsConn> ws, bool pinned);
  void readLoop();
  // On the I/O thread: a frame (or the failure that ended reading) for the read loop, or, when
  // nothing is ahead of it, an answer straight to its caller.
  void onFrame(Result<std::string> frame);
  // The read loop's next frame, once the one before (of done_bytes) has been handled.
  Inbound nextFrame(size_t done_bytes);
  // Under inbox_mu_: a read should start now (marked as under way); issueRead starts it.
  bool startReadLocked();
  void issueRead();
  // An answer to its caller. From the I/O thread it declines (false, head untouched) while a
  // traffic hook is set: the hook runs on the read loop, never on the I/O thread.
  bool deliverResponse(FrameHead& head, int64_t frame_bytes, bool from_io_thread);
  // Runs the handler under ctx: the connection's, or (cancellable) a tool run's own that
  // "tool.cancel" ends and that is released here once the answer is written.
  // With refusal, the request is answered with it instead.
  void serveRequest(Request req, int64_t id, const Context& ctx, bool cancellable,
                    std::optional<std::string> refusal = std::nullopt);
  // A request thread's body: r, then the oldest waiting request while one waits.
  void serveRequests(ServedRequest r, const std::shared_ptr<std::atomic<bool>>& finished);
  // "tool.cancel" from the server: ends the context of the tool run it names, if one is served.
  void cancelToolRun(const Notification& n);
  // Queues a frame behind those already queued; it is written whole, in order. Waits only for
  // room in the queue (bounded by ctx). Awaited: a call or an answer (see ConnWriter::Enqueue).
  Status writeFrame(std::string frame, const Context& ctx, bool awaited = false);
  // Call, bounded by the call bound unless streaming.
  Status boundedCall(const Context& ctx, const std::string& method, std::optional<json::Value> params, json::Value* result,
              bool streaming);
  Status callOnce(const Context& ctx, const std::string& method, std::optional<json::Value> params,
                  json::Value* result);
  void emit(const TrafficEvent& ev);
  void emitDone(const Traffic& t, int64_t answer_bytes);

  std::unique_ptr<WsConn> ws_;
  const bool pinned_;
  Context conn_ctx_ = Context::Background();
  CancelFunc cancel_conn_;

  mutable std::mutex mu_;
  int64_t next_id_ = 0;                                              // guarded by mu_
  uint64_t next_sub_ = 0;                                            // guarded by mu_
  std::map<int64_t, std::shared_ptr<PendingCall>> pending_;         // guarded by mu_
  std::map<std::string, std::map<uint64_t, NotificationHandler>> handlers_;  // guarded by mu_
  std::map<std::string, RequestHandler> requests_;                  // guarded by mu_
  std::map<int64_t, Traffic> in_meta_;                              // guarded by mu_
  std::function<void(const TrafficEvent&)> traffic_;                // guarded by mu_
  std::optional<Error> read_err_;                                    // guarded by mu_
  std::vector<RequestThread> request_threads_;                       // guarded by mu_
  std::deque<ServedRequest> waiting_requests_;                       // guarded by mu_
  std::map<int64_t, CancelFunc> tool_runs_;  // guarded by mu_: the "tool.run" requests served now, by id
  std::chrono::nanoseconds call_bound_{0};                           // guarded by mu_
  std::string call_bound_server_;                                    // guarded by mu_

  // Frames queued together leave in one write; never holds the socket past ~Client.
  std::unique_ptr<ConnWriter> writer_;

  // Frames read ahead of the read loop: the I/O thread reads on while the loop holds less than
  // kReadAheadBytes or kReadAheadFrames (the frame it handles included), so that no read waits
  // for a hop to the I/O thread. Lock order: inbox_mu_ before mu_ (never the other way).
  static constexpr size_t kReadAheadBytes = 1u << 20;
  static constexpr size_t kReadAheadFrames = 64;
  std::mutex inbox_mu_;
  std::condition_variable inbox_cv_;
  std::deque<Inbound> inbox_;  // guarded by inbox_mu_
  size_t inbox_bytes_ = 0;     // guarded by inbox_mu_
  bool read_pending_ = false;  // guarded by inbox_mu_: a read is under way
  bool read_over_ = false;     // guarded by inbox_mu_: reading failed; nothing more is read
  bool loop_idle_ = false;     // guarded by inbox_mu_: the loop has handled every frame given it
  std::atomic<int64_t> busy_{0};
  std::atomic<bool> closed_{false};
  mutable std::mutex in_flight_mu_;
  std::multiset<std::string> in_flight_;  // guarded by in_flight_mu_: the methods of the calls under way
  std::thread reader_;
};

}  // namespace kiv::rpc
