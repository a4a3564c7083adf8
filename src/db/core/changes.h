// The change feed: which tables each committed transaction changed.
//
// SQLite's pre-update hook reports every row change on the handle's connection; the changed
// table names are gathered per transaction and published, at commit, to every subscribed feed.
// A rolled-back transaction publishes nothing. A subscriber waits on its feed and gets a
// generation number and the sorted names changed since its previous wait. Publishing never
// blocks on a subscriber.
//
// The watch also keeps, per table, the lowest rowid each recent commit changed (inserted,
// updated from or to, deleted), so a memo of what is derived from rows up to some rowid can ask
// whether any of them changed since it was made (DB::RowsChanged).
//
// Lock order: the watch's mu_ is never held while a feed's mu_ is taken.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"

struct sqlite3;

namespace kiv::db {

class ChangeWatch;

class ChangeFeed : public std::enable_shared_from_this<ChangeFeed> {
 public:
  // Use DB::SubscribeChanges.
  explicit ChangeFeed(std::shared_ptr<ChangeWatch> watch);

  struct Update {
    uint64_t gen = 0;
    std::vector<std::string> tables;  // ascending byte order
  };

  // The current generation; read once right after subscribing as the first Wait's `after`.
  uint64_t Gen() const;
  // Returns as soon as the generation exceeds `after` (even with an ended context), else blocks
  // until a commit is published or ctx ends (then the context's error).
  Result<Update> Wait(const Context& ctx, uint64_t after);
  // Unregisters from the watch; later commits are not published here. Does not wake a Wait.
  void Close();

 private:
  friend class ChangeWatch;
  void Publish(const std::optional<std::set<std::string>>& tables);

  std::shared_ptr<ChangeWatch> watch_;  // none on a read-only handle
  mutable std::mutex mu_;
  std::condition_variable cv_;
  uint64_t gen_ = 0;                                // guarded by mu_
  std::optional<std::set<std::string>> dirty_;     // guarded by mu_
  bool wake_ = false;                               // guarded by mu_: the capacity-1 wake token
};

class ChangeWatch : public std::enable_shared_from_this<ChangeWatch> {
 public:
  ChangeWatch();

  // Registers the pre-update, commit and rollback hooks on a new connection, in that order.
  void Attach(sqlite3* conn);

  void Subscribe(const std::shared_ptr<ChangeFeed>& feed);
  void Unsubscribe(const ChangeFeed* feed);

  // Hook entry points (public for the C callbacks). low is the lowest rowid the change touched.
  void PreUpdate(const char* table, int64_t low);
  void Commit();
  void Rollback();

  // Unique in the process: tells one handle's record from another's.
  uint64_t id() const { return id_; }
  // The number of commits so far.
  uint64_t Seq();
  // Whether a commit after the seq-th changed a row of table whose rowid is at most upto. Old
  // commits are folded together, which can only make the answer "changed" sooner.
  bool RowsChangedSince(uint64_t seq, std::string_view table, int64_t upto);

 private:
  // Commits remembered per table before the oldest two are folded into one.
  static constexpr size_t kRowLog = 256;

  const uint64_t id_;
  std::mutex mu_;
  std::optional<std::set<std::string>> pending_;          // guarded by mu_
  std::map<std::string, int64_t, std::less<>> pending_low_;  // guarded by mu_: table -> lowest rowid
  std::vector<std::weak_ptr<ChangeFeed>> feeds_;          // guarded by mu_
  uint64_t seq_ = 0;                                       // guarded by mu_
  // Per table, oldest first: (commit, lowest rowid it changed). Guarded by mu_.
  std::map<std::string, std::deque<std::pair<uint64_t, int64_t>>, std::less<>> rows_;
};

// Where one handle's record of row changes stood, with the file's data version as that handle's
// connection saw it (it moves when another connection commits). Taken by DB::MarkChanges.
struct ChangeMark {
  uint64_t watch = 0;  // ChangeWatch::id(); 0 for none
  uint64_t seq = 0;
  int64_t data_version = 0;
};

}  // namespace kiv::db
