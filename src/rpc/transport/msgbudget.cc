/*
 * Keeps a sum of bytes per connection and, when an Add pushes it over the limit, drops the largest
 * uncut holder. That entry stays, marked cut with zero bytes, so later Adds for it return false
 * until Release erases it.
 */
#include "rpc/transport/msgbudget.h"

#include <string>
#include <vector>

namespace kiv::rpc {

MessageBudget::MessageBudget(size_t limit, std::chrono::nanoseconds log_every, std::shared_ptr<Logger> logger)
    : limit_(limit), log_("connection closed", "closed", log_every, std::move(logger)) {}

bool MessageBudget::Add(const std::shared_ptr<Account>& account, size_t n) {
  std::shared_ptr<Account> victim;
  size_t victim_held = 0;
  bool self_cut = false;
  {
    std::lock_guard<std::mutex> g(mu_);
    Entry& e = accounts_[account.get()];
    if (e.cut) return false;
    if (e.held == 0) e.account = account;
    e.held += n;
    held_ += n;
    if (held_ > limit_) {
      auto most = accounts_.end();
      for (auto it = accounts_.begin(); it != accounts_.end(); ++it) {
        if (!it->second.cut && (most == accounts_.end() || it->second.held > most->second.held)) most = it;
      }
      // An uncut entry exists, since this account's own is one. The largest holds at least n
      // bytes, so one cut is enough: with limit 100, A at 60 and B at 30, B adding 20 makes 110, A
      // goes and 50 remain.
      Entry& m = most->second;
      victim = m.account.lock();
      victim_held = m.held;
      held_ -= m.held;
      m.held = 0;
      m.cut = true;
      self_cut = most->first == account.get();
    }
  }
  if (victim_held > 0) note(kOverBudget, victim_held);
  if (victim) victim->Cut();
  return !self_cut;
}

void MessageBudget::Release(const Account* account) {
  std::lock_guard<std::mutex> g(mu_);
  auto it = accounts_.find(account);
  if (it == accounts_.end()) return;
  // Zero for a cut entry, whose bytes were already subtracted.
  held_ -= it->second.held;
  accounts_.erase(it);
}

void MessageBudget::NoteDeadline(size_t held) { note(kPastDeadline, held); }

size_t MessageBudget::HeldForTest() const {
  std::lock_guard<std::mutex> g(mu_);
  return held_;
}

void MessageBudget::note(std::string_view reason, size_t held) {
  log_.Note(reason, {{"held", static_cast<int64_t>(held)}, {"budget", static_cast<int64_t>(limit_)}});
}

}  // namespace kiv::rpc
