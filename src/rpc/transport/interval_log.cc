/*
 * Note and a lazily started thread share one map of per-reason counts under mu_, and either may
 * turn a count into a line. Taking a count resets it and restarts that reason's interval in the
 * same locked step, so an event is never counted in two lines. Lines are moved out under the lock
 * and written after it is released.
 */
#include "rpc/transport/interval_log.h"

#include <optional>
#include <system_error>
#include <utility>

namespace kiv::rpc {

IntervalLog::IntervalLog(std::string message, std::string count_key, std::chrono::nanoseconds every,
                         std::shared_ptr<Logger> logger)
    : message_(std::move(message)),
      count_key_(std::move(count_key)),
      every_(every),
      logger_(logger ? std::move(logger) : DefaultLogger()) {}

IntervalLog::~IntervalLog() {
  std::vector<Line> left;
  {
    std::lock_guard<std::mutex> g(mu_);
    // Set under mu_ so the thread cannot miss it between testing stopping_ and starting to wait.
    // Held counts are taken in the same step, even if their interval is still open.
    stopping_ = true;
    left = takeDue(Clock::now(), true);
  }
  cv_.notify_all();
  if (flusher_.joinable()) flusher_.join();
  for (const Line& l : left) write(l);
}

void IntervalLog::write(const Line& line) const {
  std::vector<LogAttr> attrs;
  attrs.reserve(line.attrs.size() + 2);
  attrs.emplace_back("reason", line.reason);
  attrs.insert(attrs.end(), line.attrs.begin(), line.attrs.end());
  attrs.emplace_back(count_key_, line.count);
  logger_->Log(LogLevel::kWarn, message_, attrs);
}

void IntervalLog::Note(std::string_view reason, std::vector<LogAttr> attrs) {
  std::optional<Line> now_line;
  {
    std::lock_guard<std::mutex> g(mu_);
    auto it = reasons_.find(reason);
    if (it == reasons_.end()) it = reasons_.emplace(std::string(reason), Reason{}).first;
    Reason& r = it->second;
    ++r.count;
    r.attrs = std::move(attrs);
    const auto now = Clock::now();
    // With a 10 s interval, events at 0, 3 and 4 s give a line with count 1 at once and one with
    // count 2 at about 10 s. That second line restarts the interval, so an event at 12 s is held
    // until about 20 s.
    if (r.last == Clock::time_point{} || now - r.last >= every_) {
      r.last = now;
      now_line = Line{it->first, r.count, std::move(r.attrs)};
      r.count = 0;
      r.attrs.clear();
    } else if (!stopping_) {
      // Held back: logged when the interval ends, whatever comes after.
      if (!flusher_.joinable()) {
        try {
          flusher_ = std::thread([this] { run(); });
        } catch (const std::system_error&) {
          // No thread to be had: the count waits for the next event, as it would have.
        }
      }
      cv_.notify_all();
    }
  }
  if (now_line) write(*now_line);
}

std::vector<IntervalLog::Line> IntervalLog::takeDue(Clock::time_point now, bool all) {
  std::vector<Line> due;
  for (auto& [name, r] : reasons_) {
    if (r.count == 0 || (!all && now - r.last < every_)) continue;
    r.last = now;
    due.push_back(Line{name, r.count, std::move(r.attrs)});
    r.count = 0;
    r.attrs.clear();
  }
  return due;
}

void IntervalLog::run() {
  std::unique_lock<std::mutex> lk(mu_);
  while (!stopping_) {
    std::vector<Line> due = takeDue(Clock::now(), false);
    if (!due.empty()) {
      lk.unlock();
      for (const Line& l : due) write(l);
      lk.lock();
      // The lock was dropped for writing, so stopping_ and the counts are read afresh before any
      // wait.
      continue;
    }
    // Until the earliest held count falls due, or a new one is held.
    std::optional<Clock::time_point> next;
    for (const auto& [name, r] : reasons_) {
      if (r.count > 0 && (!next || r.last + every_ < *next)) next = r.last + every_;
    }
    if (next) {
      cv_.wait_until(lk, *next);
    } else {
      cv_.wait(lk);
    }
  }
}

}  // namespace kiv::rpc
