// One WebSocket connection (TLS, or plain TCP to a loopback address) with blocking operations
// that any thread may call, while the socket itself is driven by one I/O thread of its own.
//
// TLS streams allow no blocking read on one thread while another writes or pings, so every
// socket operation runs asynchronously on the connection's I/O thread and the calls below only
// wait for it. Contract: at most one Read at a time and at most one Write at a time (callers
// serialise); Ping, Close and CloseNow may overlap them.
//
// Boost stays inside wsconn.cc; this header is what the rest of the package sees.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace kiv::rpc {

// The close frame that ended a read (payload of the read's error).
struct CloseInfo {
  int code = 0;
  std::string reason;
};

class WsConn {
 public:
  class Impl;
  explicit WsConn(std::unique_ptr<Impl> impl);
  ~WsConn();
  WsConn(const WsConn&) = delete;
  WsConn& operator=(const WsConn&) = delete;

  // Reads one whole message (text or binary) with no deadline.
  Result<std::string> Read();
  // Writes one text message; on time-out or the end of ctx the connection is closed at once.
  Status Write(std::string_view text, const Context& ctx, std::chrono::nanoseconds timeout);
  // Sends a ping and waits for its pong (which arrives while a Read is in progress).
  Status Ping(std::chrono::nanoseconds timeout);
  // Closing handshake with a status and reason, bounded by timeout (then closed at once).
  void Close(int code, std::string_view reason, std::chrono::nanoseconds timeout);
  // Closes the socket at once, without a closing handshake; pending operations fail.
  void CloseNow();
  void SetReadLimit(uint64_t bytes);

 private:
  std::unique_ptr<Impl> impl_;
};

// An accepted TCP connection, before its TLS handshake and WebSocket upgrade.
class PendingConn {
 public:
  class Impl;
  explicit PendingConn(std::unique_ptr<Impl> impl);
  ~PendingConn();

  // TLS handshake, then one HTTP request; authorize gets its Authorization header (empty when
  // absent). Refused: HTTP 401 with the body "unauthorized\n" and an error. Accepted: the
  // upgraded connection. Everything is bounded by timeout.
  Result<std::unique_ptr<WsConn>> Upgrade(const std::function<bool(std::string_view)>& authorize,
                                          std::chrono::nanoseconds timeout);

 private:
  std::unique_ptr<Impl> impl_;
};

// A TLS listener. Accepted connections are handed to on_accept on the accept thread, which
// should pass them on quickly.
class TlsListener {
 public:
  class Impl;
  // host "127.0.0.1", port 0 for any free port.
  static Result<std::unique_ptr<TlsListener>> Listen(const std::string& host, uint16_t port,
                                                     const std::string& cert_pem, const std::string& key_pem);
  explicit TlsListener(std::unique_ptr<Impl> impl);
  ~TlsListener();  // stops

  uint16_t Port() const;
  void Start(std::function<void(std::unique_ptr<PendingConn>)> on_accept);
  // Stops accepting; returns once the accept thread has ended.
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
};

// Opens a connection, bounded by ctx. Errors read "dial <url>: <cause>".
Result<std::unique_ptr<WsConn>> DialWs(const Context& ctx, const DialOptions& opts);

}  // namespace kiv::rpc
