// One WebSocket connection (TLS, or plain TCP to a loopback address) and the I/O threads that
// drive it.
//
// Sockets are driven by an IoPool: a fixed set of threads, each with an I/O context of its own. A
// server's connections share its listener's pool, each on one of its threads and on a strand of
// its own, so the number of threads does not grow with the number of connections and one
// connection's events never hand over between threads; a dialled connection gets a pool of one
// thread. TLS streams allow no blocking read on one thread while another writes or pings, so
// every socket operation runs asynchronously on the connection's strand. The strand is not tied
// to the I/O thread: an operation asked for while the connection is idle is started at once on
// the thread that asks (a caller's frame leaves without waking the I/O thread). A write whose
// bytes the kernel takes at once completes on that thread too, so the I/O thread is not woken for
// it either; any other completion, and everything asked for while the connection is busy, runs
// on the I/O thread. Writes start on the asking thread only when asked to (WriteAsync's
// start_here).
//
// Two ways to use a connection:
//  - blocking calls (Read, Write, Close), which any thread but the pool's own may make; a
//    blocking call on one of the pool's threads would wait for itself, and aborts instead;
//  - asynchronous ones (ReadAsync, WriteAsync, CloseAsync, StartKeepalive) whose callbacks run on
//    an I/O thread and must return without waiting. They never wait, but may start their work on
//    the calling thread; only a write started there (start_here) may also call back there, before
//    WriteAsync returns, so its caller must hold no lock that done takes.
// Contract: at most one read and one write in flight at a time (callers serialise); pings and
// closes may overlap them.
//
// Boost stays inside wsconn.cc; this header is what the rest of the package sees.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace kiv {
class Logger;
}

namespace kiv::rpc {

// The close frame that ended a read (payload of the read's error).
struct CloseInfo {
  int code = 0;
  std::string reason;
};

class IoPool;
class MessageBudget;

// A write the peer took nothing of for its whole timeout: the write is given up, and the
// connection is left for its owner to close (with a close frame the peer reads once it reads
// again, or at once).
inline const ErrorKind ErrPeerTookNothing{"the peer took nothing of a write"};

// Close codes of a message the server would not finish reading.
inline constexpr int kCloseTooBig = 1009;
inline constexpr int kClosePolicy = 1008;

class WsConn {
 public:
  class Impl;
  WsConn(std::shared_ptr<Impl> impl, std::shared_ptr<IoPool> owned_pool);
  // Closes the socket (a closing handshake under way may finish first); a dialled connection
  // also stops its pool.
  ~WsConn();
  WsConn(const WsConn&) = delete;
  WsConn& operator=(const WsConn&) = delete;

  // Reads one whole text message (with no deadline for its first byte; see SetMessageBounds for
  // the rest). A binary message is refused: the connection is closed with 1003 and the read
  // fails. The message is read into its own string, grown as its frames' headers say, so it is
  // handed on without a copy.
  Result<std::string> Read();
  // Writes one text message; on time-out or the end of ctx the connection is closed at once.
  Status Write(std::string_view text, const Context& ctx, std::chrono::nanoseconds timeout);
  // Closing handshake with a status and reason, bounded by timeout (then closed at once).
  void Close(int code, std::string_view reason, std::chrono::nanoseconds timeout);
  // Closes the socket at once, without a closing handshake; pending operations fail.
  void CloseNow();
  void SetReadLimit(uint64_t bytes);
  // Server side: a message must arrive whole within deadline of its first bytes (zero: no
  // bound), and what arrives of a message counts against budget until the next read begins
  // (null: no budget). Past the deadline the connection is closed with 1008, and when the budget
  // cuts it with 1009; the read under way then fails. Set before the first read.
  void SetMessageBounds(std::chrono::nanoseconds deadline, std::shared_ptr<MessageBudget> budget);
  // Bound of a closing handshake the peer began with its close frame (5 s unless set): past it
  // the socket is closed, whether or not the peer took the reply or closed its end.
  void SetCloseTimeout(std::chrono::nanoseconds timeout);

  // Asynchronous forms: done runs on an I/O thread (see start_here below for the exception).
  void ReadAsync(std::function<void(Result<std::string>)> done);
  void WriteAsync(std::string text, std::chrono::nanoseconds timeout, std::function<void(Status)> done);
  // Writes the texts as separate messages, in order; those shorter than a fragment leave in one
  // socket write. done runs once, when the last is written or the first write fails. With
  // start_here, a connection that is not busy starts the write on the calling thread: the frames
  // leave sooner, at the cost of that thread's time (for frames someone waits on, not for a
  // stream of them); otherwise the I/O thread starts it. A write started here that the kernel
  // takes at once runs done here too, before this returns.
  void WriteAsync(std::vector<std::string> texts, std::chrono::nanoseconds timeout, std::function<void(Status)> done,
                  bool start_here = false);
  // A close frame asked for while a write is under way (one a peer stopped taking) follows that
  // write, between two fragments of its message if need be; past timeout the socket is closed.
  void CloseAsync(int code, std::string reason, std::chrono::nanoseconds timeout, std::function<void()> done);
  // Pings every period from the I/O thread; a peer from which nothing (a pong, a ping or a
  // message's bytes) has arrived between the previous ping and the next one is cut (CloseNow), so
  // a dead peer is noticed within two periods, and a peer busy writing is not taken for one. A
  // ping that left behind a backlog the peer is still taking is not held against it: the stall
  // watch of the writes judges that peer.
  void StartKeepalive(std::chrono::nanoseconds period);

 private:
  std::shared_ptr<Impl> impl_;
  std::shared_ptr<IoPool> owned_pool_;
};

// An upgrade that its deadline cut short.
inline const ErrorKind ErrUpgradeTimedOut{"upgrade not finished in time"};

// Why an upgrade request is refused: the HTTP status and the plain-text body (one line) the peer
// gets, which a dialling client shows.
struct UpgradeRefusal {
  int status = 0;
  std::string text;
};

// An accepted TCP connection, before its TLS handshake and WebSocket upgrade.
class PendingConn {
 public:
  class Impl;
  explicit PendingConn(std::shared_ptr<Impl> impl);
  ~PendingConn();  // closes the socket unless it was upgraded

  // TLS handshake, then one HTTP request; admit gets its Authorization header (empty when
  // absent) on an I/O thread and says why the request is refused, if it is. Refused: the HTTP
  // status with the text and a line break as its body, and an error (the text). Accepted: the
  // upgraded connection. Everything is bounded by timeout (past it the socket is closed and the
  // failure is of kind ErrUpgradeTimedOut); done runs on an I/O thread, exactly once.
  void UpgradeAsync(std::function<std::optional<UpgradeRefusal>(std::string_view)> admit,
                    std::chrono::nanoseconds timeout, std::function<void(Result<std::unique_ptr<WsConn>>)> done);
  // When the socket took its last step: accepted, then TLS handshake done, then upgrade request
  // read. Bytes that complete no step do not move it.
  std::chrono::steady_clock::time_point LastStep() const;

 private:
  std::shared_ptr<Impl> impl_;
};

// A TLS listener with the I/O pool its connections run on. Accepted connections are handed to
// on_accept on an I/O thread, which must pass them on without waiting. Accept failures for want
// of descriptors or memory are logged and retried after a pause, never fatal.
class TlsListener {
 public:
  class Impl;
  // host "127.0.0.1", port 0 for any free port; io_threads fixed for the listener's life.
  static Result<std::unique_ptr<TlsListener>> Listen(const std::string& host, uint16_t port,
                                                     const std::string& cert_pem, const std::string& key_pem,
                                                     int io_threads, std::shared_ptr<Logger> logger);
  // Takes the address now and serves later: the port is bound and listening (peers wait in the
  // backlog) but nothing is accepted until Start, and the certificate is given in between with
  // UseCertificate. An empty host means every IPv4 address; a name is looked up. Errors are the
  // cause alone, without the address.
  static Result<std::unique_ptr<TlsListener>> Bind(const std::string& host, uint16_t port, int io_threads,
                                                   std::shared_ptr<Logger> logger);
  // Before Start only. Fails with "load server certificate: <cause>".
  Status UseCertificate(const std::string& cert_pem, const std::string& key_pem);
  explicit TlsListener(std::unique_ptr<Impl> impl);
  ~TlsListener();  // stops

  uint16_t Port() const;
  void Start(std::function<void(std::unique_ptr<PendingConn>)> on_accept);
  // Stops accepting (connections already accepted keep running).
  void StopAccepting();
  // Stops accepting, then waits until the pool's threads have run every handler left and ended.
  // Close every connection first, or this waits for them.
  void Stop();

 private:
  std::unique_ptr<Impl> impl_;
};

struct DialOptions {
  std::string url;  // ws:// or wss://
  std::vector<std::pair<std::string, std::string>> headers;
  // Lower-case hex SHA-256 of the server certificate's DER; when empty, wss:// is verified
  // against the system's certificate authorities and ws:// is allowed only to loopback.
  std::string fingerprint;
  // Bound of the whole dial (resolve, connect, TLS and WebSocket handshakes), whatever ctx says,
  // so that a silent or dead server cannot hold a client forever.
  std::chrono::nanoseconds timeout = std::chrono::seconds(15);
};

// Opens a connection, bounded by ctx and opts.timeout. Errors read "dial <url>: <cause>".
Result<std::unique_ptr<WsConn>> DialWs(const Context& ctx, const DialOptions& opts);

// Names the calling thread (shown by ps and in /proc), at most 15 bytes.
void NameThread(const char* name);

}  // namespace kiv::rpc
