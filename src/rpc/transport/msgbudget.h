// The server's bound on what peers make it hold in messages it has not finished reading: the
// bytes of every message still arriving or waiting to be read, across all connections.
//
// A message may be as large as the frame bound (64 MiB) and may come in fragments, so one peer
// can make the server hold up to that much per connection, and many connections together a great
// deal more. The budget caps the sum: when bytes arrive that take it over, the connection that
// holds the most is cut (with 1009, "message too big"), its bytes leave the count at once, and a
// WARN line is logged at most once per interval with the number of cuts since. The same interval
// bounds the log of connections cut for a message that outlived its deadline.
//
// A message's first kUncountedBytes are not counted: ordinary frames never touch the budget, and
// what that leaves out is at most that much per connection.
//
// Thread-safety: every operation may be called from any thread; no account's Cut runs under mu_,
// nor is a line logged under it.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string_view>

#include "base/log.h"
#include "rpc/transport/interval_log.h"

namespace kiv::rpc {

class MessageBudget {
 public:
  static constexpr size_t kUncountedBytes = 64u << 10;
  static constexpr std::string_view kOverBudget = "unfinished messages over the server's budget";
  static constexpr std::string_view kPastDeadline = "message not finished in time";

  // What the budget holds of one connection: the connection's reader.
  class Account {
   public:
    virtual ~Account() = default;
    // The budget chose this connection to go. Called once, outside the budget's locks, on the
    // thread whose bytes took the budget over.
    virtual void Cut() = 0;
  };

  MessageBudget(size_t limit, std::chrono::nanoseconds log_every, std::shared_ptr<Logger> logger);
  MessageBudget(const MessageBudget&) = delete;
  MessageBudget& operator=(const MessageBudget&) = delete;

  // The account holds n more bytes. When that takes the sum over the limit, the account holding
  // the most is cut (it may be this one). False when this account has been cut: its bytes no
  // longer count.
  bool Add(const std::shared_ptr<Account>& account, size_t n);
  // The account holds nothing any more (its message was served, or its reading ended).
  void Release(const Account* account);
  // Logs a connection cut for a message that outlived its deadline (at most one line per
  // interval); held: the bytes it had received of it.
  void NoteDeadline(size_t held);

  size_t limit() const { return limit_; }
  size_t HeldForTest() const;

 private:
  void note(std::string_view reason, size_t held);

  const size_t limit_;

  struct Entry {
    std::weak_ptr<Account> account;
    size_t held = 0;
    bool cut = false;
  };
  mutable std::mutex mu_;
  std::map<const Account*, Entry> accounts_;  // guarded by mu_: those holding bytes, or cut
  size_t held_ = 0;                           // guarded by mu_: the sum of the entries' bytes

  IntervalLog log_;  // "connection closed", per reason
};

}  // namespace kiv::rpc
