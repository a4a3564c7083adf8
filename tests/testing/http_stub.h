// A loopback HTTP/1.1 server that stands in for a model provider in tests.
//
// It listens on 127.0.0.1 on a port of its own choosing, answers each request with the next
// scripted response (a whole body, a stream of pieces with delays between them, any status and
// headers, a clean or an abrupt end, or no answer at all) and records every request it reads (method, path, headers,
// body) so a test can assert what was sent. Connections are kept alive between requests unless
// a response ends them. The destructor stops the server and joins its threads, also while a
// response is still waiting out a delay. Thread-safe.
//
//   kiv::testing::HttpStub stub;
//   stub.Enqueue(kiv::testing::StubResponse::Sse({R"({"choices":[]})"}));
//   client.base_url = stub.url();
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace kiv::testing {

struct StubChunk {
  std::string data;
  std::chrono::milliseconds delay{0};  // waited out before this piece is sent
  // Sent this many times in a row (after one delay), so a test can stream a huge body without
  // building it.
  size_t repeat = 1;
};

struct StubResponse {
  enum class Framing {
    kContentLength,  // the whole length up front
    kChunked,        // chunked transfer coding, one HTTP chunk per piece
    kClose,          // no length: the body ends when the connection closes
  };

  int status = 200;
  std::string reason;  // empty: the standard phrase of status
  std::vector<std::pair<std::string, std::string>> headers;
  std::vector<StubChunk> chunks;
  Framing framing = Framing::kContentLength;
  // After the pieces, close the connection without finishing the body (no last chunk; with a
  // length, one byte short).
  bool abrupt_close = false;
  // Read the request and never answer, not even with a status line: the connection stays open
  // until the client gives up or the stub stops.
  bool silent = false;

  // A whole JSON answer.
  static StubResponse Json(std::string body, int status = 200);
  // A server-sent event stream: each payload becomes "data: <payload>\n\n" in a chunk of its own,
  // each after delay; "[DONE]" is not added.
  static StubResponse Sse(const std::vector<std::string>& payloads,
                          std::chrono::milliseconds delay = std::chrono::milliseconds(0));
  // A body sent in pieces exactly as given, chunked.
  static StubResponse Raw(std::vector<StubChunk> chunks);
  // A status with a body and optional headers.
  static StubResponse Status(int status, std::string body,
                             std::vector<std::pair<std::string, std::string>> headers = {});
  // No answer at all (silent).
  static StubResponse Silent();
};

struct RecordedRequest {
  std::string method;
  std::string path;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // The first value of a header, the name compared without regard to case; "" when missing.
  std::string Header(std::string_view name) const;
  bool HasHeader(std::string_view name) const;
};

class HttpStub {
 public:
  HttpStub();
  ~HttpStub();
  HttpStub(const HttpStub&) = delete;
  HttpStub& operator=(const HttpStub&) = delete;

  int port() const { return port_; }
  // "http://127.0.0.1:<port>"
  std::string url() const;

  // Answers the next request with r. With nothing queued, requests get 500 "no scripted response".
  void Enqueue(StubResponse r);
  std::vector<RecordedRequest> Requests() const;
  // Waits until at least n requests were read or timeout passes; returns whether they were.
  bool WaitForRequests(size_t n, std::chrono::milliseconds timeout) const;

  // Shows every request read from now on to gate first; a response the gate gives answers that
  // request in place of the next scripted one, which stays queued. A provider's own refusals (a
  // request the public service would turn away) are written as gates.
  using Gate = std::function<std::optional<StubResponse>(const RecordedRequest&)>;
  void SetGate(Gate gate);

  // Stops serving and joins every thread. Idempotent.
  void Stop();

 private:
  void AcceptLoop();
  void Serve(int fd);
  // Sleeps for d unless stopping; returns false when stopping.
  bool Pause(std::chrono::milliseconds d);

  int listen_fd_ = -1;
  int port_ = 0;

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool stopping_ = false;                  // guarded by mu_
  std::deque<StubResponse> queue_;         // guarded by mu_
  Gate gate_;                              // guarded by mu_; called without it
  std::vector<RecordedRequest> requests_;  // guarded by mu_
  std::vector<int> conns_;                 // open connection sockets; guarded by mu_
  std::vector<std::thread> workers_;       // guarded by mu_

  std::thread acceptor_;
};

}  // namespace kiv::testing
