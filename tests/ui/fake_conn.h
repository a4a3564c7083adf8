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

// A live view whose rows the test sets; Change plays one applied update.
class FakeWatch : public LiveWatch {
 public:
  void SetRows(std::vector<J> rows) {
    std::lock_guard lk(mu_);
    rows_ = std::move(rows);
  }
  void Break() {
    std::lock_guard lk(mu_);
    broken_ = true;
  }
  // Sets the rows and runs the change callback, as the reader thread would.
  void Change(std::vector<J> rows) {
    std::function<void()> cb;
    {
      std::lock_guard lk(mu_);
      rows_ = std::move(rows);
      if (closed_) return;
      cb = onChange;
    }
    if (cb) cb();
  }
  bool Closed() {
    std::lock_guard lk(mu_);
    return closed_;
  }
  bool Broken() const override {
    std::lock_guard lk(mu_);
    return broken_;
  }
  std::vector<J> Rows() const override {
    std::lock_guard lk(mu_);
    return rows_;
  }
  Status Close(const Context&) override {
    std::lock_guard lk(mu_);
    closed_ = true;
    return Ok();
  }

  std::string topic;
  std::optional<J> filter;
  int64_t interval = 0;
  std::function<void()> onChange;

 private:
  mutable std::mutex mu_;
  std::vector<J> rows_;  // guarded by mu_
  bool broken_ = false;  // guarded by mu_
  bool closed_ = false;  // guarded by mu_
};

// Owns what the model holds of a watch only weakly, so a test can look at watches the model has
// dropped: the model gets a forwarding handle.
class WatchHandle : public LiveWatch {
 public:
  explicit WatchHandle(std::shared_ptr<FakeWatch> w) : w_(std::move(w)) {}
  bool Broken() const override { return w_->Broken(); }
  std::vector<J> Rows() const override { return w_->Rows(); }
  Status Close(const Context& ctx) override { return w_->Close(ctx); }

 private:
  std::shared_ptr<FakeWatch> w_;
};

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
  // Rows the next watch of a topic starts with; a refusal makes the next open of it fail.
  void WatchRows(const std::string& topic, std::vector<J> rows) {
    std::lock_guard lk(mu_);
    watchRows_[topic] = std::move(rows);
  }
  void RefuseWatch(const std::string& topic, Error err) {
    std::lock_guard lk(mu_);
    watchErr_.insert_or_assign(topic, std::move(err));
  }
  std::vector<std::shared_ptr<FakeWatch>> Watches() {
    std::lock_guard lk(mu_);
    return watches_;
  }
  // Scripted reports of command rows (by their command) and of dispatched lines (by the words
  // joined with blanks); the words each got are recorded.
  void VerbAnswer(const std::string& key, Result<std::string> r) {
    std::lock_guard lk(mu_);
    verbs_.insert_or_assign(key, std::move(r));
  }
  std::vector<std::pair<std::string, std::vector<std::string>>> VerbRuns() {
    std::lock_guard lk(mu_);
    return verbRuns_;
  }
  // Plays a notification to the handlers registered for its method.
  void Notify(const std::string& method, const J& params) {
    std::vector<NotifyFn> hs;
    {
      std::lock_guard lk(mu_);
      for (auto& [m, h] : handlers_) {
        if (m == method) hs.push_back(h);
      }
    }
    for (auto& h : hs) h(params);
  }
  std::vector<std::string> Subscribed() {
    std::lock_guard lk(mu_);
    std::vector<std::string> out;
    for (auto& [m, h] : handlers_) out.push_back(m);
    return out;
  }

  Result<std::unique_ptr<LiveWatch>> Watch(const Context&, const std::string& topic, std::optional<J> filter,
                                           int64_t interval, std::function<void()> on_change) override {
    std::lock_guard lk(mu_);
    if (auto it = watchErr_.find(topic); it != watchErr_.end()) {
      Error e = it->second;
      watchErr_.erase(it);
      return Fail(std::move(e));
    }
    auto w = std::make_shared<FakeWatch>();
    w->topic = topic;
    w->filter = std::move(filter);
    w->interval = interval;
    w->onChange = std::move(on_change);
    w->SetRows(watchRows_[topic]);
    watches_.push_back(w);
    return std::unique_ptr<LiveWatch>(new WatchHandle(w));
  }
  std::function<void()> Subscribe(const std::string& method, NotifyFn handler) override {
    std::lock_guard lk(mu_);
    handlers_.emplace_back(method, std::move(handler));
    return [] {};
  }
  Result<std::string> RunVerb(const Context&, const verbs::Verb& row, const verbs::Args& args) override {
    return verb(row.Command, args);
  }
  Result<std::string> Dispatch(const Context&, const std::vector<std::string>& words) override {
    std::string key;
    for (const auto& w : words) key += (key.empty() ? "" : " ") + w;
    return verb(key, words);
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
  Result<std::string> verb(const std::string& key, const std::vector<std::string>& words) {
    std::lock_guard lk(mu_);
    verbRuns_.emplace_back(key, words);
    auto it = verbs_.find(key);
    if (it == verbs_.end()) return Fail(Error("no report for " + key));
    return it->second;
  }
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
  std::map<std::string, std::vector<J>> watchRows_;                      // guarded by mu_
  std::map<std::string, Error> watchErr_;                                // guarded by mu_
  std::vector<std::shared_ptr<FakeWatch>> watches_;                      // guarded by mu_
  std::map<std::string, Result<std::string>> verbs_;                     // guarded by mu_
  std::vector<std::pair<std::string, std::vector<std::string>>> verbRuns_;  // guarded by mu_
  std::vector<std::pair<std::string, NotifyFn>> handlers_;               // guarded by mu_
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

// Applies to the model the messages a command produces, and those it posts meanwhile, until none
// is left.
template <class Model>
void DrainInto(Model& m, Posted& posted, tui::Cmd cmd) {
  std::vector<tui::Cmd> pending{std::move(cmd)};
  while (!pending.empty()) {
    tui::Cmd c = std::move(pending.back());
    pending.pop_back();
    for (auto& msg : RunCmd(c)) {
      for (auto& p : posted.Take()) pending.push_back(m.Update(p));
      pending.push_back(m.Update(msg));
    }
    for (auto& p : posted.Take()) pending.push_back(m.Update(p));
  }
}

inline bool IsQuit(const tui::Cmd& cmd) {
  if (!cmd) return false;
  for (const auto& m : RunCmd(cmd)) {
    if (std::any_cast<tui::QuitMsg>(&m)) return true;
  }
  return false;
}

}  // namespace kiv::ui::testing
