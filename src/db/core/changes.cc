#include "db/core/changes.h"

#include <sqlite3.h>

#include <algorithm>

namespace kiv::db {

namespace {
void PreUpdateHook(void* arg, sqlite3*, int, const char*, const char* table, sqlite3_int64, sqlite3_int64) {
  static_cast<ChangeWatch*>(arg)->PreUpdate(table);
}
int CommitHook(void* arg) {
  static_cast<ChangeWatch*>(arg)->Commit();
  return 0;  // always let the commit proceed
}
void RollbackHook(void* arg) { static_cast<ChangeWatch*>(arg)->Rollback(); }
}  // namespace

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
    return !f || f.get() == feed;
  });
}

void ChangeWatch::PreUpdate(const char* table) {
  if (table == nullptr || *table == '\0') return;
  std::lock_guard<std::mutex> g(mu_);
  if (!pending_) pending_.emplace();
  pending_->emplace(table);
}

void ChangeWatch::Commit() {
  std::optional<std::set<std::string>> taken;
  std::vector<std::shared_ptr<ChangeFeed>> snapshot;
  {
    std::lock_guard<std::mutex> g(mu_);
    taken.swap(pending_);
    snapshot.reserve(feeds_.size());
    for (auto& w : feeds_) {
      if (auto f = w.lock()) snapshot.push_back(std::move(f));
    }
  }
  for (auto& f : snapshot) f->Publish(taken);
}

void ChangeWatch::Rollback() {
  std::lock_guard<std::mutex> g(mu_);
  pending_.reset();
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
    wake_ = false;
  }
}

void ChangeFeed::Close() {
  if (watch_) watch_->Unsubscribe(this);
}

}  // namespace kiv::db
