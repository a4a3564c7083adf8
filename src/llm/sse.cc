/*
 * Cuts a response body into lines and turns them into handler calls. Feed completes the line held
 * in partial_, passes further whole lines to Line straight from the piece, and stores the
 * unfinished tail back in partial_. Line either calls the handler at once or gathers fields in
 * event_ and data_ until a blank line reaches Dispatch, depending on the mode. Finish belongs
 * after the last Feed; once stopped_ or error_ is set, both refuse further work.
 */
#include "llm/sse.h"

#include <fmt/format.h>

#include "base/format.h"

namespace kiv::llm {

SseReader::SseReader(Mode mode, Handler handler, size_t max_line)
    : mode_(mode), handler_(std::move(handler)), max_line_(max_line) {}

bool SseReader::TooLong(const char* what) {
  error_ = Errorf("server-sent {} longer than {} bytes", what, max_line_);
  partial_.clear();
  data_.clear();
  return false;
}

bool SseReader::Feed(std::string_view bytes) {
  if (stopped_ || error_) return false;
  // Finish a line begun in an earlier piece; whole lines are read from the piece itself.
  if (!partial_.empty()) {
    size_t nl = bytes.find('\n');
    if (nl == std::string_view::npos) {
      partial_.append(bytes);
      // One byte over for a carriage return that the line feed may still follow.
      return partial_.size() <= max_line_ + 1 || TooLong("line");
    }
    partial_.append(bytes.substr(0, nl));
    bytes.remove_prefix(nl + 1);
    // Moved out so that partial_ is free before Line runs; clear() is needed because a moved-from
    // string has no defined content.
    std::string line = std::move(partial_);
    partial_.clear();
    if (!Line(line)) return false;
  }
  for (;;) {
    size_t nl = bytes.find('\n');
    if (nl == std::string_view::npos) break;
    if (!Line(bytes.substr(0, nl))) return false;
    bytes.remove_prefix(nl + 1);
  }
  if (bytes.size() > max_line_ + 1) return TooLong("line");
  partial_.assign(bytes);
  return true;
}

bool SseReader::Finish() {
  if (stopped_ || error_) return false;
  if (!partial_.empty()) {
    std::string line = std::move(partial_);
    partial_.clear();
    if (!Line(line)) return false;
  }
  return mode_ == Mode::kDataLines || Dispatch();
}

bool SseReader::Line(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  if (line.size() > max_line_) return TooLong("line");
  if (mode_ == Mode::kDataLines) {
    line = TrimSpace(line);
    if (!line.starts_with("data:")) return true;
    if (handler_("", TrimSpace(line.substr(5)))) return true;
    stopped_ = true;
    return false;
  }
  if (line.empty()) return Dispatch();
  if (line.front() == ':') return true;  // a comment
  size_t colon = line.find(':');
  std::string_view field = line.substr(0, colon);
  std::string_view value = colon == std::string_view::npos ? std::string_view() : line.substr(colon + 1);
  if (!value.empty() && value.front() == ' ') value.remove_prefix(1);
  if (field == "event") {
    event_.assign(value);
  } else if (field == "data") {
    // The joining line feed counts too: with a bound of 10, 6 bytes held and 4 more make 11 and
    // are refused.
    if (data_.size() + value.size() + (has_data_ ? 1 : 0) > max_line_) return TooLong("event");
    if (has_data_) data_ += '\n';
    data_.append(value);
    // Kept apart from data_.empty(), since an empty data line still makes an event.
    has_data_ = true;
  }
  return true;  // id, retry and unknown fields mean nothing here
}

bool SseReader::Dispatch() {
  bool go = true;
  // An event name without data reaches no handler, and is cleared below so that it can't label the
  // next event.
  if (has_data_) go = handler_(event_, data_);
  event_.clear();
  data_.clear();
  has_data_ = false;
  if (!go) stopped_ = true;
  return go;
}

}  // namespace kiv::llm
