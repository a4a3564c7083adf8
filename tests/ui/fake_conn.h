// A scripted server connection for model tests: answers calls from a table of canned results or
// errors, records every call, and plays a chat turn's notifications before its answer.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "tui/program.h"
#include "ui/conn.h"
#include "ui/model.h"

namespace kiv::ui::testing {

using J = nlohmann::ordered_json;

class FakeConn : public Conn {
 public:
  struct Recorded {
    std::string method;
    J params;
  };
  // One step of a chat turn: a token delta, or an event.
  struct Step {
    std::string token;
    std::optional<agent::Event> event;
  };

  void Answer(const std::string& method, J result) {
    std::lock_guard lk(mu_);
    answers_[method] = Result<J>(std::move(result));
  }
  void Refuse(const std::string& method, Error err) {
    std::lock_guard lk(mu_);
    answers_[method] = Result<J>(Fail(std::move(err)));
  }
  void Turn(std::vector<Step> steps, Result<J> answer) {
    std::lock_guard lk(mu_);
    steps_ = std::move(steps);
    chatAnswer_ = std::move(answer);
  }
  std::vector<Recorded> Calls() {
    std::lock_guard lk(mu_);
    return calls_;
  }
  std::vector<std::string> Methods() {
    std::vector<std::string> out;
    for (const auto& c : Calls()) out.push_back(c.method);
    return out;
  }

  Status Call(const Context&, const std::string& method, std::optional<J> params, J* result) override {
    std::lock_guard lk(mu_);
    calls_.push_back({method, params ? *params : J()});
    auto it = answers_.find(method);
    if (it == answers_.end()) return Fail(Error("no answer for " + method));
    if (!it->second) return Fail(it->second.error());
    if (result) *result = *it->second;
    return Ok();
  }
  Result<J> ChatSend(const Context&, int64_t session_id, const std::string& content, TokenFn on_token,
                     EventFn on_event) override {
    J p = J::object();
    p["session_id"] = session_id;
    p["content"] = content;
    return play("chat.send", std::move(p), on_token, on_event);
  }
  Result<J> ChatResend(const Context&, int64_t session_id, TokenFn on_token, EventFn on_event) override {
    J p = J::object();
    p["session_id"] = session_id;
    return play("chat.resend", std::move(p), on_token, on_event);
  }

 private:
  Result<J> play(const std::string& method, J params, const TokenFn& on_token, const EventFn& on_event) {
    std::vector<Step> steps;
    Result<J> answer = J::object();
    {
      std::lock_guard lk(mu_);
      calls_.push_back({method, std::move(params)});
      steps = steps_;
      answer = chatAnswer_;
    }
    for (const auto& s : steps) {
      if (s.event) {
        if (on_event) on_event(*s.event);
      } else if (on_token) {
        on_token(s.token);
      }
    }
    return answer;
  }

  std::mutex mu_;
  std::map<std::string, Result<J>> answers_;  // guarded by mu_
  std::vector<Recorded> calls_;               // guarded by mu_
  std::vector<Step> steps_;                   // guarded by mu_
  Result<J> chatAnswer_ = J::object();        // guarded by mu_
};

// Runs a command to its end on this thread, batches and sequences included, with an ended
// context (so ticks yield nothing), and returns the messages it produced in order.
inline std::vector<tui::Msg> RunCmd(const tui::Cmd& cmd) {
  std::vector<tui::Msg> out;
  if (!cmd) return out;
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  cancel();
  std::vector<tui::Cmd> work{cmd};
  for (size_t i = 0; i < work.size(); ++i) {
    tui::Msg m = work[i](ctx);
    if (auto* b = std::any_cast<tui::BatchMsg>(&m)) {
      work.insert(work.end(), b->cmds.begin(), b->cmds.end());
    } else if (auto* s = std::any_cast<tui::SequenceMsg>(&m)) {
      work.insert(work.end(), s->cmds.begin(), s->cmds.end());
    } else if (m.has_value()) {
      out.push_back(std::move(m));
    }
  }
  return out;
}

// The messages a model posts through its send callback, kept outside the model so they outlive it.
struct Posted {
  std::mutex mu;
  std::vector<tui::Msg> msgs;
  std::vector<tui::Msg> Take() {
    std::lock_guard lk(mu);
    return std::exchange(msgs, {});
  }
};

inline bool IsQuit(const tui::Cmd& cmd) {
  if (!cmd) return false;
  for (const auto& m : RunCmd(cmd)) {
    if (std::any_cast<tui::QuitMsg>(&m)) return true;
  }
  return false;
}

}  // namespace kiv::ui::testing
