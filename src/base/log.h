// The logger.
//
// Two line formats:
//   Structured (the server's): time=2026-12-14T13:58:31.123Z level=INFO msg="server started" key=value
//   Default (code that logs through the process default logger):
//                              2026/12/14 13:58:31 INFO applying schema migration name=x
// Values are written bare when they are plain words and quoted (Quote) otherwise. One logger is
// handed down from main; code without one uses DefaultLogger(). Thread-safe: each line is one
// write.
//
//   log.Info("applied schema migration", {{"name", name}, {"took", took}});
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace kiv {

enum class LogLevel { kDebug = -4, kInfo = 0, kWarn = 4, kError = 8 };
const char* LogLevelName(LogLevel l);  // "DEBUG", "INFO", "WARN", "ERROR"

// One key=value pair; the value is already text.
struct LogAttr {
  LogAttr(std::string_view k, std::string_view v) : key(k), value(v) {}
  LogAttr(std::string_view k, const char* v) : key(k), value(v) {}
  LogAttr(std::string_view k, const std::string& v) : key(k), value(v) {}
  LogAttr(std::string_view k, int v) : key(k), value(std::to_string(v)) {}
  LogAttr(std::string_view k, long v) : key(k), value(std::to_string(v)) {}
  LogAttr(std::string_view k, long long v) : key(k), value(std::to_string(v)) {}
  LogAttr(std::string_view k, unsigned v) : key(k), value(std::to_string(v)) {}
  LogAttr(std::string_view k, unsigned long v) : key(k), value(std::to_string(v)) {}
  LogAttr(std::string_view k, unsigned long long v) : key(k), value(std::to_string(v)) {}
  LogAttr(std::string_view k, bool v) : key(k), value(v ? "true" : "false") {}
  LogAttr(std::string_view k, double v);
  LogAttr(std::string_view k, std::chrono::nanoseconds d);
  LogAttr(std::string_view k, const Error& e) : key(k), value(e.message()) {}
  std::string key;
  std::string value;
};

// Where lines go. Tests use a sink that keeps them.
class LogSink {
 public:
  virtual ~LogSink() = default;
  virtual void Write(std::string_view line) = 0;  // line ends with '\n'
};
// Writes to a stdio stream (stderr by default).
std::shared_ptr<LogSink> StreamSink(std::FILE* f = stderr);
// Keeps every line; for tests.
class MemorySink : public LogSink {
 public:
  void Write(std::string_view line) override;
  std::vector<std::string> Lines() const;
  std::string Text() const;

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;  // guarded by mu_
};

class Logger {
 public:
  enum class Format { kStructured, kDefault };
  Logger(std::shared_ptr<LogSink> sink, Format format, LogLevel min = LogLevel::kInfo);

  void Log(LogLevel level, std::string_view msg, std::initializer_list<LogAttr> attrs = {}) const;
  void Log(LogLevel level, std::string_view msg, const std::vector<LogAttr>& attrs) const;
  void Debug(std::string_view msg, std::initializer_list<LogAttr> attrs = {}) const {
    Log(LogLevel::kDebug, msg, attrs);
  }
  void Info(std::string_view msg, std::initializer_list<LogAttr> attrs = {}) const {
    Log(LogLevel::kInfo, msg, attrs);
  }
  void Warn(std::string_view msg, std::initializer_list<LogAttr> attrs = {}) const {
    Log(LogLevel::kWarn, msg, attrs);
  }
  void Error(std::string_view msg, std::initializer_list<LogAttr> attrs = {}) const {
    Log(LogLevel::kError, msg, attrs);
  }
  bool Enabled(LogLevel level) const { return level >= min_; }

  // Formats one line without writing it (exposed for tests).
  std::string FormatLine(int64_t unix_ms, LogLevel level, std::string_view msg,
                         const std::vector<LogAttr>& attrs) const;

 private:
  std::shared_ptr<LogSink> sink_;
  Format format_;
  LogLevel min_;
};

// The process default logger: default line format on stderr at INFO, until replaced.
std::shared_ptr<Logger> DefaultLogger();
void SetDefaultLogger(std::shared_ptr<Logger> logger);

}  // namespace kiv
