// The reader of server-sent event streams, shared by the model clients.
//
// It takes a response body in pieces as they arrive, cut anywhere, and hands its handler one event
// at a time. Lines end at a line feed, with a carriage return before it dropped. No line and no
// event may be longer than a bound (1 MiB by default): a provider that sends more is refused with
// an error instead of being buffered without end. Two modes, because the two wire shapes differ:
//
//   kEvents     the standard framing: "event:" names the event, "data:" lines are joined with
//               line feeds, a blank line dispatches, ":" starts a comment, other fields are
//               ignored (the Anthropic Messages stream);
//   kDataLines  every "data:" line is one payload on its own, trimmed of white space, dispatched
//               as soon as it is read; every other line is ignored (OpenAI-compatible chunks).
//
// One reader serves one body on one thread.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace kiv::llm {

inline constexpr size_t kMaxSseLine = size_t{1} << 20;

class SseReader {
 public:
  enum class Mode { kEvents, kDataLines };
  // Receives an event's name ("" when it has none) and its data; returns false to stop reading.
  using Handler = std::function<bool(std::string_view event, std::string_view data)>;

  SseReader(Mode mode, Handler handler, size_t max_line = kMaxSseLine);

  // Takes the next bytes of the body. False once reading should stop: the handler asked for it,
  // or a bound was broken (error() says which).
  bool Feed(std::string_view bytes);
  // The body ended: a last line without its line feed, and a last event without its blank line,
  // still count. False when the handler stopped or a bound was broken.
  bool Finish();

  // Set when a line or an event was longer than the bound.
  const std::optional<Error>& error() const { return error_; }
  // The handler asked to stop.
  bool stopped() const { return stopped_; }

 private:
  bool Line(std::string_view line);
  bool Dispatch();
  bool TooLong(const char* what);

  Mode mode_;
  Handler handler_;
  size_t max_line_;
  std::string partial_;  // a line whose line feed has not arrived yet
  std::string event_;
  std::string data_;
  bool has_data_ = false;
  bool stopped_ = false;
  std::optional<Error> error_;
};

}  // namespace kiv::llm
