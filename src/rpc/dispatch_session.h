// The parameter and result records of the "session." methods, as clients send and read them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/error.h"
#include "base/json.h"

namespace kiv::rpc {

struct SessionCreateParams {
  std::string title;
  std::string project;  // empty: the server chooses
  std::string cwd;      // the caller's absolute working directory
  std::optional<int64_t> seed_from;  // present: copy that session's transcript
  bool seed_window = false;          // copy only the tail window of the seed

  static Result<SessionCreateParams> FromJSON(const json::Value& v);
  json::Value ToJSON() const;
};

struct SessionAttachParams {
  int64_t session_id = 0;

  static Result<SessionAttachParams> FromJSON(const json::Value& v);
  json::Value ToJSON() const;
};

struct SessionAttachResult {
  int64_t session_id = 0;
  bool turn_in_flight = false;  // a turn of the session runs now

  static Result<SessionAttachResult> FromJSON(const json::Value& v);
  json::Value ToJSON() const;
};

struct SessionEndParams {
  int64_t session_id = 0;
  bool force = false;  // discard uncommitted and unpushed work

  static Result<SessionEndParams> FromJSON(const json::Value& v);
  json::Value ToJSON() const;
};

// Unix ms of the local wall-clock time moved back days calendar days (a day across a clock
// change is still one day); days beyond any calendar are held at a million.
int64_t LocalDaysAgoMs(int64_t days);

}  // namespace kiv::rpc
