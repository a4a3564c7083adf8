// The live watches of the full-screen client: the holders shared by every copy of the model, the
// row readers, today's spend text and the local calendar the spend day is counted in.
//
// Lock order: a holder's `start` lock (held for a whole start command, across sub.open and
// sub.close) comes before its `mu`; `mu` is never held across a call to the server, because the
// change callbacks (which take `mu`) run on the reader thread that delivers those answers.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "ui/conn.h"
#include "ui/messages.h"

namespace kiv::ui {

struct activitiesWatch {
  std::mutex start;  // serialises start commands
  std::mutex mu;
  std::shared_ptr<LiveWatch> w;  // guarded by mu
  int64_t id = 0;                // guarded by mu

  // Under mu; none when the rows do not decode.
  std::optional<activitiesMsg> countsLocked() const;
};

struct sessionWatch {
  std::mutex start;
  std::mutex mu;
  std::shared_ptr<LiveWatch> w;  // guarded by mu
  int64_t id = 0;                // guarded by mu

  // Under mu; none when the rows do not decode or the session is not among them.
  std::optional<sessionRowMsg> rowLocked() const;
};

struct wideWatch {
  std::mutex startLive;   // serialises start commands of the live-sessions watch
  std::mutex startSpend;  // and of the spend watch
  std::mutex mu;
  std::shared_ptr<LiveWatch> live;   // guarded by mu
  std::shared_ptr<LiveWatch> spend;  // guarded by mu
  int64_t day = 0;                   // guarded by mu: Unix seconds of the day the spend watch counts from

  std::optional<liveMsg> countsLocked() const;
  std::optional<spendMsg> spendLocked() const;
};

// Subagent and job counts over activities rows; none when a row does not decode.
std::optional<std::pair<int, int>> countActivities(const std::vector<nlohmann::ordered_json>& rows);

// "$0.00" for no rows, else each row's currency and amount, joined with " + ". None when a row
// does not decode.
std::optional<std::string> spendText(const std::vector<nlohmann::ordered_json>& rows);
std::string spendAmount(double v);

// A calendar date.
struct CivilDay {
  int64_t year = 1970;
  int month = 1;  // 1..12
  int day = 1;    // 1..31; Midnight also takes days past the month's end
};

class Zone {
 public:
  virtual ~Zone() = default;
  // The local date of an instant (Unix seconds).
  virtual CivilDay DayOf(int64_t unixSec) const = 0;
  // The instant (Unix seconds) the date's local day starts; a day number past the month's end
  // counts on into the next months.
  virtual int64_t Midnight(CivilDay d) const = 0;
};

// 00:00:00 of the calendar date of t (Unix seconds) in the zone.
int64_t startOfLocalDay(const Zone& z, int64_t unixSec);
// Milliseconds from nowMs to the start of the next calendar day (23 or 25 hours apart on the days
// the clocks change).
int64_t untilNextLocalDay(const Zone& z, int64_t nowMs);

// The chat notifications a watched session's turn driven elsewhere arrives by, in order.
inline const char* const chatWatchMethods[] = {"chat.token", "chat.phase", "chat.narration", "chat.usage",
                                               "chat.retry", "chat.input", "chat.done"};

}  // namespace kiv::ui
