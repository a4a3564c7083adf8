// One WARN line per reason and interval for events that come in floods (sockets refused,
// connections cut): the first event of a quiet spell is logged at once, and those that follow
// within the interval are counted and logged together in one line when the interval ends, even
// when nothing comes after them. Each line carries the number of events it stands for under the
// count key, and the keys of the last of them.
//
// Thread-safety: Note may be called from any thread. One thread of its own, started by the first
// count held back, logs the lines that fall due; it ends with the object, which logs what is
// still held first. mu_ is never held while a line is written.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/log.h"

namespace kiv::rpc {

class IntervalLog {
 public:
  // message: the line's text; count_key: the key of the number of events it stands for.
  IntervalLog(std::string message, std::string count_key, std::chrono::nanoseconds every,
              std::shared_ptr<Logger> logger);
  ~IntervalLog();
  IntervalLog(const IntervalLog&) = delete;
  IntervalLog& operator=(const IntervalLog&) = delete;

  // One event for the reason, with the line's other keys (after "reason").
  void Note(std::string_view reason, std::vector<LogAttr> attrs = {});

 private:
  using Clock = std::chrono::steady_clock;
  struct Reason {
    Clock::time_point last{};  // when its last line was written
    int64_t count = 0;         // events since
    std::vector<LogAttr> attrs;
  };
  struct Line {
    std::string reason;
    int64_t count = 0;
    std::vector<LogAttr> attrs;
  };
  void write(const Line& line) const;
  void run();
  // Under mu_: the lines of reasons whose interval has ended with events held, taken out.
  std::vector<Line> takeDue(Clock::time_point now, bool all);

  const std::string message_;
  const std::string count_key_;
  const std::chrono::nanoseconds every_;
  const std::shared_ptr<Logger> logger_;

  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, Reason, std::less<>> reasons_;  // guarded by mu_
  bool stopping_ = false;                               // guarded by mu_
  std::thread flusher_;                                 // started under mu_, joined by the destructor
};

}  // namespace kiv::rpc
