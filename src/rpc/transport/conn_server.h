// The server's end of the transport: it knows connections, not sessions.
//
// One ConnServer serves every peer: each connection is a TLS WebSocket authenticated by the
// bearer token on its HTTP upgrade, with a reader (which classifies frames), a writer with a
// bounded queue, a request executor and a keepalive. Requests go to the router; the frames the
// application handles itself (its chat requests, a tool's streamed output, job traffic) go to the
// ConnApp it installs. The server also sends its own requests to peers ("drain", "tool.run" and
// the host-side requests) and matches their answers on the connection they were sent to.
//
// What a peer can make the server hold is bounded per peer (see admission.h and workers.h):
// sockets awaiting their upgrade have a short deadline and the one stalled longest makes room
// for a new one; a connection whose peer began the closing handshake is closed within a bound;
// open connections are capped (over the cap an upgrade is refused with HTTP 503 and a text that
// says so, and one line logged); sockets
// run on a fixed pool of I/O threads; each connection runs its requests in order on its own
// executor, holding at most one worker of a capped pool, and a request waiting on another peer
// parks its worker; every request the server sends a peer has a deadline. Reading, the keepalive
// and the writer run on the I/O threads and never wait. A message larger than kInlineFrameBytes
// is read as JSON (and handed to the router or the ConnApp) on a frame reader, one of a small
// fixed pool, while its connection reads nothing more; smaller ones, which take microseconds, on
// the I/O thread: so a large message delays its own connection and nobody else's, and the
// ConnApp's frame hooks must return promptly, on whichever thread they run. What a message may
// hold is bounded before a tree is built (MaxMessageValues); a message must arrive whole within
// MessageTimeout of its first bytes, and the bytes of messages not yet read whole, over all
// connections, within MaxUnfinishedBytes (see msgbudget.h).
//
// Thread-safety: every public operation may be called from any thread (the blocking ones, such
// as CallPeer, Drain and CloseAllConnections, not from an I/O thread). Locks (conns_mu_,
// serve_ctx_mu_, each connection's pending_mu) are taken one at a time and never held while
// waiting for a queue, a write or an answer.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "rpc/transport/conn.h"
#include "rpc/transport/dispatch.h"
#include "rpc/transport/frame_fit.h"
#include "rpc/transport/protocol.h"
#include "rpc/transport/read_gate.h"
#include "rpc/transport/workers.h"

namespace kiv::rpc {

class TlsListener;
class PendingConn;
class Admission;
class MessageBudget;

inline const ErrorKind ErrConnGone{
    "the connection resolved for this call has closed — its registration was torn down"};
inline const ErrorKind ErrConnUnwritable{"the connection's write queue stayed full past the write deadline"};

inline constexpr std::string_view kBusyText = "server busy: this connection has too many requests queued";
inline constexpr std::string_view kDrainingText = "server is draining; retry after it restarts";

// What the application adds to the transport. The frame hooks run on an I/O thread (or, for a
// large message, a frame reader) and never wait.
class ConnApp {
 public:
  virtual ~ConnApp() = default;
  // A request the application serves itself (queued on the connection's executor, or refused);
  // false leaves it to the router.
  virtual bool TakeRequest(const ConnPtr& conn, Request& req) = 0;
  // A notification from the peer: none when the application knows no such method (the peer is
  // answered "invalid message"), else whether reading goes on (false: it waits until whoever
  // holds it resumes it with ResumeReading).
  virtual std::optional<bool> OnNotification(const Context& req_ctx, const ConnPtr& conn, FrameHead& head) = 0;
  // The connection has closed: it is out of the table and its waiting calls have failed.
  virtual void OnClosed(const ConnPtr& conn, const Error& cause) = 0;
};

class ConnServer {
 public:
  ConnServer(std::string token, std::shared_ptr<Logger> logger);
  ~ConnServer();  // Shutdown
  ConnServer(const ConnServer&) = delete;
  ConnServer& operator=(const ConnServer&) = delete;

  // Tunables, set before Start. Zero (or negative) picks the default.
  std::chrono::nanoseconds DrainTimeout{0};  // 30 s
  // A write the peer takes no piece (64 KiB) of for this long closes its connection: 10 s.
  std::chrono::nanoseconds WriteTimeout{0};
  std::chrono::nanoseconds PingInterval{0};  // 15 s
  // A connection whose peer sent its close frame is closed this long after it at the latest,
  // whatever the peer does then (takes the reply or not, closes its end or not): 5 s.
  std::chrono::nanoseconds CloseTimeout{0};
  // Accepted sockets still in TLS or the HTTP upgrade (256); when full, the one stalled longest
  // since its last step is dropped to admit a new one (see admission.h). Each has
  // UpgradeTimeout (5 s) to finish.
  int MaxPendingUpgrades = 0;
  std::chrono::nanoseconds UpgradeTimeout{0};
  int MaxConnections = 0;    // 512: upgraded connections (pending ones not counted)
  int IOThreads = 0;         // kDefaultIOThreads
  int MaxWorkers = 0;        // 64: request handlers running at once
  int MaxParkedWorkers = 0;  // 512: request handlers waiting on a peer's answer
  // A message must arrive whole within this of its first bytes, else its connection is closed
  // with 1008: 30 s.
  std::chrono::nanoseconds MessageTimeout{0};
  // The bytes of messages still arriving or waiting to be read, over all connections; past it
  // the connection holding the most is closed with 1009: 256 MiB.
  size_t MaxUnfinishedBytes = 0;
  // The values (scalars, arrays, objects) one message may hold; a message with more is answered
  // -32700 before it is read: 1,048,576.
  size_t MaxMessageValues = 0;
  int FrameReaders = 0;  // 4: threads reading large messages, shared by every connection
  // The text of the messages of 1 MiB and more (kReleaseHeapAfterBytes) read into JSON trees at
  // once, until their requests are served; others wait their turn (see read_gate.h): 128 MiB.
  size_t MaxReadingBytes = 0;

  // Messages up to this size are read on the I/O thread: handing them over would cost more.
  static constexpr size_t kInlineFrameBytes = 16u << 10;
  // Once a message at least this large has been served and its text and tree are freed, the
  // heap's free memory goes back to the system (ReleaseFreeHeap).
  static constexpr size_t kReleaseHeapAfterBytes = 1u << 20;
  // The I/O threads a server's sockets run on, unless IOThreads says otherwise.
  static constexpr int kDefaultIOThreads = 2;

  // The application's hooks; set once, before Start.
  void SetApp(ConnApp* app) { app_ = app; }
  Router& router() { return router_; }
  const std::shared_ptr<Logger>& logger() const { return logger_; }

  // Binds host:port (port 0: any free one) on IOThreads I/O threads, nothing accepted yet;
  // errors name the address.
  Result<std::unique_ptr<TlsListener>> Bind(const std::string& host, uint16_t port) const;
  // Serving, in two steps so that the owner can do its start-up work in between. TakeListener
  // takes a bound listener (Bind, or TlsListener::Bind before the owner was built) and loads the
  // certificate ("load server certificate: ..."); the server owns the listener from here on, also
  // when this fails. Start then accepts: one WebSocket connection per HTTP request, on any path.
  Status TakeListener(std::unique_ptr<TlsListener> listener, const std::string& cert_pem, const std::string& key_pem);
  void Start();

  // Asks every peer to "drain" at once and waits for their answers, bounded by ctx; the answer's
  // content is not examined. Draining is set first and stays set; false (nothing asked) when it
  // was already set.
  bool DrainPeers(const Context& ctx);
  bool Draining() const { return draining_.load(); }
  // The drain's bound (DrainTimeout, 30 s by default).
  std::chrono::nanoseconds drainTimeout() const;
  // Closes every connection with 1000 "bye" once what is queued for it went out.
  void CloseAllConnections();
  // Shutdown's first step: stops listening, ends every request context (BaseContext) and drops
  // the sockets still in their upgrade. Idempotent.
  void StopAccepting();
  bool ShuttingDown() const { return shut_down_.load(); }
  // Closes every connection and waits for the handlers and the I/O threads to end. Idempotent.
  void Shutdown();

  // The parent of every request context; ended by StopAccepting.
  const Context& BaseContext() const { return base_ctx_; }
  std::vector<ConnPtr> Connections() const;
  // The connection's context while its reader runs.
  std::optional<Context> ServeContext(const ServerConn* conn) const;
  // Reads the connection's next frame: for a reading a ConnApp hook held back.
  void ResumeReading(const ConnPtr& conn);
  // Queues a request's work on the connection's executor, answering "server busy" when its
  // queue is full. Runs on the thread that reads the message.
  void Queue(const ConnPtr& conn, const ID& id, std::function<void()> work);

  // Answers of the executor: wait for queue room while the peer reads (one that takes nothing of
  // a write for WriteTimeout is cut).
  void Write(const ConnPtr& conn, const Response& r);
  // The reader's refusals: never wait (a full queue cuts the peer).
  void TryWrite(const ConnPtr& conn, const Response& r);
  // The server's own frames: ErrConnGone, ErrConnUnwritable or Ok. Awaited: a request whose
  // answer a thread waits for (see ConnWriter::Enqueue).
  Status WriteErr(const ConnPtr& conn, const std::string& frame, bool awaited = false);
  // A frame for the connection's writer, waiting for room; false when the connection is gone.
  bool WriteFrame(const ConnPtr& conn, const std::string& frame);
  // Sends a request and waits for the answer from that same connection, bounded only by ctx.
  // Host-side requests (and "drain") take the next id counting down from -1 (NextPeerCallID);
  // "tool.run" passes its tool-call id (positive).
  Result<Response> CallPeer(const Context& ctx, const ConnPtr& conn, const std::string& method,
                            std::optional<json::Value> params);
  Result<Response> CallPeerWithID(const Context& ctx, const ConnPtr& conn, int64_t id, const std::string& method,
                                  std::optional<json::Value> params);
  int64_t NextPeerCallID() { return --peer_call_next_; }
  // A peer call in two steps: sent, then awaited (so that one thread can ask many peers at once,
  // or watch for something else meanwhile).
  Result<std::shared_ptr<AnswerSlot>> StartPeerCall(const ConnPtr& conn, int64_t id, const std::string& method,
                                                    std::optional<json::Value> params);
  Result<Response> AwaitPeerCall(const Context& ctx, const ConnPtr& conn, int64_t id,
                                 const std::shared_ptr<AnswerSlot>& slot);
  // Fans a notification out to every connection but `except`: a terminal one is never dropped
  // (a peer that cannot take it is cut), others are dropped for a full queue.
  void BroadcastNotification(const ServerConn* except, const std::string& method,
                             std::optional<json::Value> params, bool terminal);
  void BroadcastFrame(const ServerConn* except, const std::string& frame, bool terminal);
  // The same for the given connections only (`except` among them skipped).
  void SendFrameTo(const std::vector<ConnPtr>& targets, const ServerConn* except, const std::string& frame,
                   bool terminal);

  // The most of one answer's result (or one notification) that goes in a frame: longer stored
  // texts go out cut. kMaxResultBytes; tests lower it.
  size_t maxResultBytes() const { return max_result_bytes_.load(); }
  void SetMaxResultBytesForTest(size_t n) { max_result_bytes_.store(n); }

  // Test-only: HTTP upgrade requests that reached the token check.
  uint64_t UpgradeRequestsForTest() const { return upgrade_requests_.load(); }

 private:
  std::chrono::nanoseconds writeTimeout() const;
  std::chrono::nanoseconds pingInterval() const;
  std::chrono::nanoseconds closeTimeout() const;
  std::chrono::nanoseconds upgradeTimeout() const;
  int maxPendingUpgrades() const;
  int maxConnections() const;
  size_t maxMessageValues() const;
  // Why a dial to a full server is refused.
  std::string fullText() const;
  // Serves one message; reading goes on after it unless the application holds it.
  void serveFrame(const ConnPtr& conn, std::string frame, ReadGate::Ticket ticket);
  // On a frame reader: a large message, through the read gate unless it need not.
  void readLarge(const ConnPtr& conn, const std::shared_ptr<std::string>& frame);

  // On an I/O thread: the accepted socket, its upgrade, the read loop and its end.
  void accept(std::unique_ptr<PendingConn> pending);
  void upgraded(std::unique_ptr<WsConn> ws);
  // False when reading must wait (the application holds it).
  // ticket: what the message holds of the read gate, kept with its request (null: nothing).
  bool handleFrame(const Context& req_ctx, const ConnPtr& conn, const Context& conn_ctx, const std::string& frame,
                   const ReadGate::Ticket& ticket);
  void cleanup(const ConnPtr& conn, const Error& cause);
  void routeConnResponse(const ConnPtr& conn, int64_t id, Response r);
  // A call of ours on this connection waits for the answer with this id.
  bool awaited(const ConnPtr& conn, int64_t id) const;
  ConnWriter* connWriterFor(const ServerConn* conn) const;

  // Constant after construction (and after SetApp).
  const std::string token_;
  std::shared_ptr<Logger> logger_;
  Router router_;
  ConnApp* app_ = nullptr;
  Context base_ctx_ = Context::Background();
  CancelFunc cancel_base_;

  // Set by TakeListener and Start, before the first connection; stopped by Shutdown.
  std::unique_ptr<TlsListener> listener_;
  std::unique_ptr<WorkerPool> workers_;
  std::unique_ptr<WorkerPool> readers_;   // large messages' reading
  std::unique_ptr<ReadGate> gate_;        // large messages' trees
  std::shared_ptr<MessageBudget> budget_;  // unfinished messages' bytes
  std::unique_ptr<Admission> admission_;  // sockets awaiting their upgrade

  mutable std::mutex conns_mu_;
  std::map<const ServerConn*, ConnPtr> conns_;  // guarded by conns_mu_; writable exactly while here
  mutable std::mutex serve_ctx_mu_;
  std::map<const ServerConn*, Context> serve_ctxs_;  // guarded by serve_ctx_mu_

  std::atomic<int64_t> peer_call_next_{0};  // last id handed out, counting down
  std::atomic<uint64_t> conn_next_{0};
  std::atomic<bool> draining_{false};
  std::atomic<uint64_t> upgrade_requests_{0};
  std::atomic<size_t> max_result_bytes_{kMaxResultBytes};
  std::atomic<bool> shut_down_{false};
  std::mutex shutdown_mu_;  // one StopAccepting or Shutdown at a time
  bool stopped_ = false;    // guarded by shutdown_mu_: Shutdown has run
};

}  // namespace kiv::rpc
