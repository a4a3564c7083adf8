/*
 * Serves scripted HTTP/1.1 answers on loopback sockets, with one acceptor thread and one worker
 * thread per connection. Enqueue fills a queue that the workers share; for each request a worker
 * asks the gate, records the request, picks the response and writes it out piece by piece. The
 * mutex mu_ guards the queue, the records, the open sockets and the stop flag, while cv_ wakes
 * both tests waiting for requests and workers waiting out a delay. Stop shuts the sockets down to
 * unblock the threads, then joins the acceptor before the workers, since only the acceptor adds
 * workers.
 */
#include "testing/http_stub.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace kiv::testing {
namespace {

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    // tolower needs a value in the unsigned char range or EOF, so a negative char is cast first.
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

const char* Phrase(int status) {
  switch (status) {
    case 200: return "OK";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 408: return "Request Timeout";
    case 422: return "Unprocessable Entity";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    // An unlisted code such as 418 goes out as "HTTP/1.1 418 Status" unless the response sets its
    // own reason.
    default: return "Status";
  }
}

bool SendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    // MSG_NOSIGNAL turns a write to a client that has gone into an error return; otherwise SIGPIPE
    // could end the whole test process. A send may take only part of data, hence the loop.
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

}  // namespace

StubResponse StubResponse::Json(std::string body, int status) {
  StubResponse r;
  r.status = status;
  r.headers = {{"Content-Type", "application/json"}};
  r.chunks = {{std::move(body), std::chrono::milliseconds(0)}};
  return r;
}

StubResponse StubResponse::Sse(const std::vector<std::string>& payloads, std::chrono::milliseconds delay) {
  StubResponse r;
  r.headers = {{"Content-Type", "text/event-stream"}, {"Cache-Control", "no-cache"}};
  r.framing = Framing::kChunked;
  for (const std::string& p : payloads) r.chunks.push_back({"data: " + p + "\n\n", delay});
  return r;
}

StubResponse StubResponse::Raw(std::vector<StubChunk> chunks) {
  StubResponse r;
  r.headers = {{"Content-Type", "text/event-stream"}};
  r.framing = Framing::kChunked;
  r.chunks = std::move(chunks);
  return r;
}

StubResponse StubResponse::Status(int status, std::string body,
                                  std::vector<std::pair<std::string, std::string>> headers) {
  StubResponse r;
  r.status = status;
  r.headers = std::move(headers);
  r.chunks = {{std::move(body), std::chrono::milliseconds(0)}};
  return r;
}

StubResponse StubResponse::Silent() {
  StubResponse r;
  r.silent = true;
  return r;
}

std::string RecordedRequest::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (EqualFold(k, name)) return v;
  }
  return "";
}

bool RecordedRequest::HasHeader(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (EqualFold(k, name)) return true;
  }
  return false;
}

HttpStub::HttpStub() {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) throw std::runtime_error("http stub: socket failed");
  int one = 1;
  ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel pick a free port, so stubs can run side by side; getsockname below
  // reads back the number for url.
  addr.sin_port = 0;
  // The destructor does not run when a constructor throws, so the socket is closed by hand here.
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listen_fd_, 64) != 0) {
    ::close(listen_fd_);
    throw std::runtime_error("http stub: bind/listen on 127.0.0.1 failed");
  }
  socklen_t len = sizeof addr;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  acceptor_ = std::thread([this] { AcceptLoop(); });
}

HttpStub::~HttpStub() { Stop(); }

std::string HttpStub::url() const { return "http://127.0.0.1:" + std::to_string(port_); }

void HttpStub::Enqueue(StubResponse r) {
  std::lock_guard<std::mutex> lock(mu_);
  queue_.push_back(std::move(r));
}

std::vector<RecordedRequest> HttpStub::Requests() const {
  std::lock_guard<std::mutex> lock(mu_);
  return requests_;
}

bool HttpStub::WaitForRequests(size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return requests_.size() >= n; });
}

void HttpStub::Stop() {
  std::vector<std::thread> workers;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (stopping_ && !acceptor_.joinable()) return;
    stopping_ = true;
    // Shutdown rather than close wakes workers blocked in recv or send, while the descriptors stay
    // theirs to close in Serve.
    for (int fd : conns_) ::shutdown(fd, SHUT_RDWR);
  }
  cv_.notify_all();
  // Makes the blocked accept4 return an error, which ends AcceptLoop. The descriptor is closed
  // only after the join, so its number cannot be reused while accept4 may still use it.
  if (listen_fd_ >= 0) ::shutdown(listen_fd_, SHUT_RDWR);
  if (acceptor_.joinable()) acceptor_.join();
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Taken out under the lock but joined without it: each worker needs mu_ at its end to remove
    // its socket.
    workers.swap(workers_);
  }
  for (auto& w : workers) w.join();
  if (listen_fd_ >= 0) {
    ::close(listen_fd_);
    listen_fd_ = -1;
  }
}

bool HttpStub::Pause(std::chrono::milliseconds d) {
  std::unique_lock<std::mutex> lock(mu_);
  // Stop's notify ends the wait early. With no delay the wait is skipped, but the stop flag is
  // still checked.
  if (d.count() > 0) cv_.wait_for(lock, d, [&] { return stopping_; });
  return !stopping_;
}

void HttpStub::AcceptLoop() {
  for (;;) {
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR) continue;
      return;  // the listening socket was shut down
    }
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::lock_guard<std::mutex> lock(mu_);
    // A connection accepted after Stop swept conns_ would get no shutdown, and its worker could
    // block the join, so it is closed here.
    if (stopping_) {
      ::close(fd);
      return;
    }
    conns_.push_back(fd);
    workers_.emplace_back([this, fd] { Serve(fd); });
  }
}

void HttpStub::SetGate(Gate gate) {
  std::lock_guard<std::mutex> lock(mu_);
  gate_ = std::move(gate);
}

void HttpStub::Serve(int fd) {
  std::string buf;
  char tmp[64 * 1024];
  auto fill = [&]() {
    ssize_t n;
    do {
      n = ::recv(fd, tmp, sizeof tmp, 0);
    } while (n < 0 && errno == EINTR);
    if (n <= 0) return false;
    buf.append(tmp, static_cast<size_t>(n));
    return true;
  };
  bool keep = true;
  while (keep) {
    size_t end;
    while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
      if (!fill()) goto done;
    }
    RecordedRequest req;
    {
      std::string_view head(buf.data(), end);
      size_t eol = head.find("\r\n");
      std::string_view line = head.substr(0, eol);
      size_t sp1 = line.find(' ');
      size_t sp2 = line.find(' ', sp1 + 1);
      req.method = std::string(line.substr(0, sp1));
      // For "POST /v1/x HTTP/1.1" sp1 is 4 and sp2 is 10, so the path is the 5 characters from
      // index 5.
      req.path = std::string(line.substr(sp1 + 1, sp2 - sp1 - 1));
      std::string_view rest = eol == std::string_view::npos ? std::string_view() : head.substr(eol + 2);
      while (!rest.empty()) {
        size_t e = rest.find("\r\n");
        std::string_view h = rest.substr(0, e);
        size_t colon = h.find(':');
        if (colon != std::string_view::npos) {
          req.headers.emplace_back(std::string(h.substr(0, colon)), std::string(Trim(h.substr(colon + 1))));
        }
        if (e == std::string_view::npos) break;
        rest.remove_prefix(e + 2);
      }
    }
    buf.erase(0, end + 4);
    // Such a client may hold its body back until it gets this interim answer, and the read below
    // would then wait for bytes that do not come.
    if (EqualFold(req.Header("Expect"), "100-continue")) SendAll(fd, "HTTP/1.1 100 Continue\r\n\r\n");
    // A missing header yields "", which strtoull turns into 0, so the body is then empty.
    size_t length = static_cast<size_t>(std::strtoull(req.Header("Content-Length").c_str(), nullptr, 10));
    while (buf.size() < length) {
      if (!fill()) goto done;
    }
    req.body = buf.substr(0, length);
    // Bytes past this body stay in buf, as they may start the next request on the same connection.
    buf.erase(0, length);
    if (EqualFold(req.Header("Connection"), "close")) keep = false;

    StubResponse resp;
    Gate gate;
    {
      std::lock_guard<std::mutex> lock(mu_);
      // Copied so that it runs without mu_: a gate may call Enqueue or Requests itself, and a slow
      // one does not hold up other connections. The request it judges is not recorded yet.
      gate = gate_;
    }
    std::optional<StubResponse> refused;
    if (gate) refused = gate(req);
    {
      std::lock_guard<std::mutex> lock(mu_);
      // Recording and choosing the answer share one hold of mu_, so with several connections the
      // order of requests_ is still the order in which scripted responses were taken.
      requests_.push_back(req);
      if (refused) {
        resp = std::move(*refused);
      } else if (queue_.empty()) {
        resp = StubResponse::Status(500, "no scripted response");
      } else {
        resp = std::move(queue_.front());
        queue_.pop_front();
      }
    }
    cv_.notify_all();

    if (resp.silent) {
      // Held until the client closes its end or Stop shuts the socket down; nothing is ever sent.
      while (fill()) buf.clear();
      break;
    }

    std::string head = "HTTP/1.1 " + std::to_string(resp.status) + " " +
                       (resp.reason.empty() ? std::string(Phrase(resp.status)) : resp.reason) + "\r\n";
    for (const auto& [k, v] : resp.headers) head += k + ": " + v + "\r\n";
    size_t total = 0;
    for (const auto& c : resp.chunks) total += c.data.size() * c.repeat;
    switch (resp.framing) {
      case StubResponse::Framing::kContentLength:
        // An abrupt end announces one byte too many: 10 bytes of pieces give a length of 11, so
        // the client sees a truncated body when the connection closes.
        head += "Content-Length: " + std::to_string(total + (resp.abrupt_close ? 1 : 0)) + "\r\n";
        break;
      case StubResponse::Framing::kChunked:
        head += "Transfer-Encoding: chunked\r\n";
        break;
      case StubResponse::Framing::kClose:
        head += "Connection: close\r\n";
        keep = false;
        break;
    }
    if (resp.abrupt_close) keep = false;
    head += "\r\n";
    if (!SendAll(fd, head)) break;
    for (const auto& c : resp.chunks) {
      if (!Pause(c.delay)) goto done;
      for (size_t i = 0; i < c.repeat; ++i) {
        if (resp.framing == StubResponse::Framing::kChunked) {
          if (c.data.empty()) continue;  // an empty chunk would end the body
          char size_line[32];
          // Chunk sizes are hexadecimal: 26 bytes are announced as "1a".
          std::snprintf(size_line, sizeof size_line, "%zx\r\n", c.data.size());
          if (!SendAll(fd, size_line) || !SendAll(fd, c.data) || !SendAll(fd, "\r\n")) goto done;
        } else if (!SendAll(fd, c.data)) {
          goto done;
        }
      }
    }
    if (resp.abrupt_close) break;
    if (resp.framing == StubResponse::Framing::kChunked && !SendAll(fd, "0\r\n\r\n")) break;
  }
done : {
  std::lock_guard<std::mutex> lock(mu_);
  // Removing and closing under one lock keeps Stop from shutting down a number that the system has
  // already given to another socket.
  conns_.erase(std::remove(conns_.begin(), conns_.end(), fd), conns_.end());
  ::close(fd);
}
}

}  // namespace kiv::testing
