// Outbound HTTP for the model clients (libcurl, loaded at the first call: see curl_lib.h).
//
// An HttpClient keeps idle transfer handles so that consecutive calls reuse their connections;
// one client serves concurrent calls (each call takes a handle of its own). Post sends one
// request over HTTP/1.1 (so the status line carries its reason phrase) and hands the answer's
// body to the caller as it arrives. The call ends at once when its context ends. It puts no
// bound of its own on the whole transfer: a reasoning stream may run for a long time, and a
// caller that wants a bound gives a context with a deadline. A caller may bound the silence
// instead: with an idle bound, a transfer during which no byte arrives for that long fails.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "llm/llm.h"

namespace kiv::llm {

struct CurlLib;

// How long a streamed answer may stay silent before the call gives up on it: generous, because a
// reasoning model may think for minutes between two bytes, and some providers send no pings.
inline constexpr std::chrono::nanoseconds kDefaultIdleTimeout = std::chrono::minutes(10);
// The longest wait for an answer that comes whole (not streamed): as long as a stream may stay silent.
inline constexpr std::chrono::nanoseconds kDefaultWholeAnswerTimeout = std::chrono::minutes(10);

struct HttpHead {
  int code = 0;
  std::string status;  // "200 OK": the code and its reason phrase
  Headers headers;     // names as received

  // The first value of a header, the name compared without regard to case.
  std::string Get(std::string_view name) const;
};

struct HttpOutcome {
  // The status line and headers arrived.
  std::optional<HttpHead> head;
  // The transfer failed: before an answer (head unset) or while its body was read. A stop asked
  // for by the body handler is no failure. A context that ended is the cause as its own error.
  std::optional<Error> error;
};

// Post is virtual so that what the model clients read from an answer can be driven by bytes that
// never crossed a network (the provider-answer fuzz harness); the process uses this class itself.
class HttpClient {
 public:
  HttpClient();
  virtual ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // The process-wide client used when a model client names none.
  static std::shared_ptr<HttpClient> Default();

  // Receives the head before any body byte (also for an answer without a body).
  using HeadHandler = std::function<void(const HttpHead&)>;
  // Receives body bytes as they arrive; returns false to stop reading (the rest is dropped).
  using BodyHandler = std::function<bool(std::string_view)>;

  // idle above zero fails the transfer (an error of kind ErrNetTimeout) once no byte of the
  // answer, head or body, has arrived for that long since the request went out or the last byte.
  virtual HttpOutcome Post(const Context& ctx, const std::string& url,
                           const std::vector<std::pair<std::string, std::string>>& headers, std::string_view body,
                           const HeadHandler& on_head, const BodyHandler& on_body,
                           std::chrono::nanoseconds idle = std::chrono::nanoseconds::zero());

 private:
  struct Handle;
  std::unique_ptr<Handle> Acquire(const CurlLib* lib);
  void Release(std::unique_ptr<Handle> h);

  std::mutex mu_;
  std::vector<std::unique_ptr<Handle>> idle_;  // guarded by mu_
};

// The standard reason phrase of an HTTP status code ("" when it has none).
std::string_view StatusPhrase(int code);

}  // namespace kiv::llm
