/*
 * Collects, from SQLite's hooks, the tables and lowest rowids a transaction touches, and at commit
 * passes them on in two forms: a per-table log that RowsChangedSince searches, and a set of names
 * merged into each live feed. Pre-update calls fill the pending state, which the commit hook takes
 * and the rollback hook drops. Names gather in a feed until its Wait takes them, so a slow
 * subscriber gets several commits as one update. The watch holds feeds weakly while a feed holds
 * its watch strongly, which avoids an ownership cycle.
 */
#include "db/core/changes.h"

#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <limits>

namespace kiv::db {

namespace {
void PreUpdateHook(void* arg, sqlite3*, int op, const char*, const char* table, sqlite3_int64 before,
                   sqlite3_int64 after) {
  // The rowid before the change is undefined for an insert, the one after for a delete.
  int64_t low = op == SQLITE_INSERT ? after : op == SQLITE_DELETE ? before : std::min(before, after);
  static_cast<ChangeWatch*>(arg)->PreUpdate(table, low);
}

// Ids start at 1, leaving 0 free to mean no watch in a ChangeMark.
std::atomic<uint64_t> g_next_watch{0};
int CommitHook(void* arg) {
  static_cast<ChangeWatch*>(arg)->Commit();
  return 0;  // always let the commit proceed
}
void RollbackHook(void* arg) { static_cast<ChangeWatch*>(arg)->Rollback(); }
}  // namespace

ChangeWatch::ChangeWatch() : id_(g_next_watch.fetch_add(1) + 1) {}

void ChangeWatch::Attach(sqlite3* conn) {
  sqlite3_preupdate_hook(conn, PreUpdateHook, this);
  sqlite3_commit_hook(conn, CommitHook, this);
  sqlite3_rollback_hook(conn, RollbackHook, this);
}

void ChangeWatch::Subscribe(const std::shared_ptr<ChangeFeed>& feed) {
  std::lock_guard<std::mutex> g(mu_);
  feeds_.push_back(feed);
}

void ChangeWatch::Unsubscribe(const ChangeFeed* feed) {
  std::lock_guard<std::mutex> g(mu_);
  std::erase_if(feeds_, [&](const std::weak_ptr<ChangeFeed>& w) {
    auto f = w.lock();
    // Feeds destroyed without Close are dropped here too.
    return !f || f.get() == feed;
  });
}

void ChangeWatch::PreUpdate(const char* table, int64_t low) {
  if (table == nullptr || *table == '\0') return;
  std::lock_guard<std::mutex> g(mu_);
  if (!pending_) pending_.emplace();
  auto it = pending_low_.find(std::string_view(table));
  if (it == pending_low_.end()) {
    pending_->emplace(table);
    pending_low_.emplace(table, low);
  } else if (low < it->second) {
    it->second = low;
  }
}

uint64_t ChangeWatch::Seq() {
  std::lock_guard<std::mutex> g(mu_);
  return seq_;
}

bool ChangeWatch::RowsChangedSince(uint64_t seq, std::string_view table, int64_t upto) {
  std::lock_guard<std::mutex> g(mu_);
  auto it = rows_.find(table);
  if (it == rows_.end()) return false;
  // Newest first, so the walk ends at the first commit the caller already knew. With entries (3,
  // 40) and (5, 90) and upto 50, seq 3 gives false, since 90 is too high and commit 3 is not
  // later; seq 2 gives true through 40.
  for (auto e = it->second.rbegin(); e != it->second.rend() && e->first > seq; ++e) {
    if (e->second <= upto) return true;
  }
  return false;
}

void ChangeWatch::Commit() {
  std::optional<std::set<std::string>> taken;
  std::vector<std::shared_ptr<ChangeFeed>> snapshot;
  {
    std::lock_guard<std::mutex> g(mu_);
    taken.swap(pending_);
    ++seq_;
    for (const auto& [table, low] : pending_low_) {
      auto& log = rows_[table];
      log.emplace_back(seq_, low);
      if (log.size() > kRowLog) {
        // The two oldest become one, which stands for every commit before it as well: any row up
        // to that commit may have changed.
        log.pop_front();
        // After commits 1 to 257 on one table, entry 1 is gone and entry 2 matches every rowid:
        // marks at 0 or 1 get true, marks from 2 on stay exact.
        log.front().second = std::numeric_limits<int64_t>::min();
      }
    }
    pending_low_.clear();
    snapshot.reserve(feeds_.size());
    for (auto& w : feeds_) {
      if (auto f = w.lock()) snapshot.push_back(std::move(f));
    }
  }
  // Runs after mu_ is released, to keep the lock order; the shared pointers keep the feeds alive
  // meanwhile.
  for (auto& f : snapshot) f->Publish(taken);
}

void ChangeWatch::Rollback() {
  std::lock_guard<std::mutex> g(mu_);
  pending_.reset();
  pending_low_.clear();
}

ChangeFeed::ChangeFeed(std::shared_ptr<ChangeWatch> watch) : watch_(std::move(watch)) {}

uint64_t ChangeFeed::Gen() const {
  std::lock_guard<std::mutex> g(mu_);
  return gen_;
}

void ChangeFeed::Publish(const std::optional<std::set<std::string>>& tables) {
  {
    std::lock_guard<std::mutex> g(mu_);
    ++gen_;
    if (!dirty_) dirty_.emplace();
    if (tables) dirty_->insert(tables->begin(), tables->end());
    wake_ = true;  // a token already waiting absorbs this one
  }
  cv_.notify_all();
}

Result<ChangeFeed::Update> ChangeFeed::Wait(const Context& ctx, uint64_t after) {
  std::unique_lock<std::mutex> lk(mu_);
  for (;;) {
    if (gen_ > after) {
      Update u;
      u.gen = gen_;
      if (dirty_) u.tables.assign(dirty_->begin(), dirty_->end());  // std::set: byte order
      dirty_.reset();
      wake_ = false;
      return u;
    }
    auto st = ctx.Wait(lk, cv_, [&] { return wake_; });
    if (!st) return Fail(st.error());
    // The token only ends the sleep; the generation test decides, so an `after` still ahead of
    // gen_ waits again.
    wake_ = false;
  }
}

void ChangeFeed::Close() {
  if (watch_) watch_->Unsubscribe(this);
}

}  // namespace kiv::db
