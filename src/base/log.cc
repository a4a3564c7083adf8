#include "base/log.h"

#include <ctime>

#include <fmt/format.h>

#include "base/clock.h"
#include "base/format.h"
#include "base/terminal.h"

namespace kiv {
namespace {

// A value is written bare when it reads back unambiguously as one word: not empty, no blank, no
// '=', no '"', no control character, and every non-ASCII rune printable and not white space.
// (A backslash alone does not force quoting.)
bool NeedsQuoting(std::string_view s) {
  if (s.empty()) return true;
  for (size_t i = 0; i < s.size();) {
    auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      if (b == ' ' || b == '=' || b == '"' || b < 0x20) return true;
      ++i;
      continue;
    }
    DecodedRune d = DecodeRune(s.substr(i));
    if (d.rune == 0xFFFD || IsSpace(d.rune) || !IsPrint(d.rune)) return true;
    i += d.width;
  }
  return false;
}

void AppendText(std::string& out, std::string_view s) {
  if (NeedsQuoting(s)) {
    out += Quote(s);
  } else {
    out += s;
  }
}

void AppendAttrs(std::string& out, const std::vector<LogAttr>& attrs) {
  for (const LogAttr& a : attrs) {
    out.push_back(' ');
    AppendText(out, a.key);
    out.push_back('=');
    AppendText(out, a.value);
  }
}

std::tm LocalTime(int64_t unix_ms) {
  int64_t secs = unix_ms / 1000;
  if (unix_ms % 1000 < 0) secs -= 1;
  std::time_t t = static_cast<std::time_t>(secs);
  std::tm tm{};
  localtime_r(&t, &tm);
  return tm;
}

class StdioSink : public LogSink {
 public:
  // A log line can carry outside text (a message naming a file, a peer's error): on a terminal it
  // is shown, never taken as a control, as everything else the process prints there.
  explicit StdioSink(std::FILE* f) : f_(f), terminal_(f != nullptr && ShowsOnTerminal(fileno(f))) {}
  void Write(std::string_view line) override {
    std::string shown;
    if (terminal_) {
      shown = TerminalText(line);
      line = shown;
    }
    // The stream's own lock keeps lines whole against other writers in this process; the flush
    // hands the line to the kernel in one write when it fits the stream's buffer.
    flockfile(f_);
    fwrite_unlocked(line.data(), 1, line.size(), f_);
    fflush_unlocked(f_);
    funlockfile(f_);
  }

 private:
  std::FILE* f_;
  const bool terminal_;
};

// Never destroyed, so code that logs from a static destructor still finds them.
struct DefaultLoggerSlot {
  std::mutex mu;
  std::shared_ptr<Logger> logger;  // guarded by mu
};
DefaultLoggerSlot& DefaultSlot() {
  static auto* slot = new DefaultLoggerSlot();
  return *slot;
}

std::shared_ptr<Logger> NewDefaultLogger() {
  return std::make_shared<Logger>(StreamSink(stderr), Logger::Format::kDefault, LogLevel::kInfo);
}

}  // namespace

const char* LogLevelName(LogLevel l) {
  switch (l) {
    case LogLevel::kDebug: return "DEBUG";
    case LogLevel::kInfo: return "INFO";
    case LogLevel::kWarn: return "WARN";
    case LogLevel::kError: return "ERROR";
  }
  return "INFO";
}

LogAttr::LogAttr(std::string_view k, double v) : key(k), value(FloatGeneral(v)) {}

LogAttr::LogAttr(std::string_view k, std::chrono::nanoseconds d) : key(k), value(DurationText(d)) {}

std::shared_ptr<LogSink> StreamSink(std::FILE* f) { return std::make_shared<StdioSink>(f); }

void MemorySink::Write(std::string_view line) {
  std::lock_guard<std::mutex> g(mu_);
  lines_.emplace_back(line);
}

std::vector<std::string> MemorySink::Lines() const {
  std::lock_guard<std::mutex> g(mu_);
  return lines_;
}

std::string MemorySink::Text() const {
  std::lock_guard<std::mutex> g(mu_);
  std::string out;
  for (const auto& l : lines_) out += l;
  return out;
}

Logger::Logger(std::shared_ptr<LogSink> sink, Format format, LogLevel min)
    : sink_(std::move(sink)), format_(format), min_(min) {}

void Logger::Log(LogLevel level, std::string_view msg, std::initializer_list<LogAttr> attrs) const {
  if (!Enabled(level)) return;
  Log(level, msg, std::vector<LogAttr>(attrs));
}

void Logger::Log(LogLevel level, std::string_view msg, const std::vector<LogAttr>& attrs) const {
  if (!Enabled(level) || !sink_) return;
  sink_->Write(FormatLine(NowMs(), level, msg, attrs));
}

std::string Logger::FormatLine(int64_t unix_ms, LogLevel level, std::string_view msg,
                               const std::vector<LogAttr>& attrs) const {
  std::string out;
  out.reserve(64 + msg.size() + attrs.size() * 24);
  if (format_ == Format::kStructured) {
    out += "time=";
    out += RFC3339Milli(unix_ms, /*local=*/true);
    out += " level=";
    out += LogLevelName(level);
    out += " msg=";
    AppendText(out, msg);
  } else {
    std::tm tm = LocalTime(unix_ms);
    out += fmt::format("{:04d}/{:02d}/{:02d} {:02d}:{:02d}:{:02d} ", tm.tm_year + 1900, tm.tm_mon + 1,
                       tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    out += LogLevelName(level);
    out.push_back(' ');
    out += msg;
  }
  AppendAttrs(out, attrs);
  out.push_back('\n');
  return out;
}

std::shared_ptr<Logger> DefaultLogger() {
  DefaultLoggerSlot& slot = DefaultSlot();
  std::lock_guard<std::mutex> g(slot.mu);
  if (!slot.logger) slot.logger = NewDefaultLogger();
  return slot.logger;
}

void SetDefaultLogger(std::shared_ptr<Logger> logger) {
  DefaultLoggerSlot& slot = DefaultSlot();
  std::lock_guard<std::mutex> g(slot.mu);
  // Passing nullptr restores the original stderr logger.
  slot.logger = logger ? std::move(logger) : NewDefaultLogger();
}

}  // namespace kiv
