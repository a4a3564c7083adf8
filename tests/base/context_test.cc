/*
 * Exercises the Context tree: how cancellation, deadlines and values pass from parent to child,
 * and how blocked threads and registered callbacks learn that a context has ended. A context ends
 * once, by its cancel function, its deadline or its parent, and Err keeps reporting the first
 * reason. Sleep, Wait and WaitUntil return early with that reason, while AfterFunc runs a callback
 * for as long as its Registration is held. Timing checks use exact lower bounds but loose upper
 * ones, and threads are joined by scope before their results are read.
 */
#include "base/context.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace kiv {
namespace {

using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

// Generous upper bounds: sanitizer builds on a loaded machine are slow, but a missed wake-up
// would hang far longer than this.
constexpr auto kSlack = 5s;

// The short circuit matters: error() may be read only when the status holds no value.
bool IsKind(const Status& st, const ErrorKind& kind) { return !st.has_value() && Is(st.error(), kind); }

TEST(ContextTest, BackgroundNeverEnds) {
  Context bg = Context::Background();
  EXPECT_TRUE(bg.Err().has_value());
  EXPECT_FALSE(bg.Done());
  EXPECT_FALSE(bg.Deadline().has_value());
  auto start = SteadyClock::now();
  EXPECT_TRUE(bg.Sleep(20ms).has_value());
  EXPECT_GE(SteadyClock::now() - start, 20ms);
}

TEST(ContextTest, CancelReachesChildrenAndGrandchildren) {
  auto [parent, cancel] = Context::WithCancel(Context::Background());
  auto [child, cancel_child] = Context::WithCancel(parent);
  // One hour is far longer than the test runs, so an end seen here can only come from
  // cancellation, which the Canceled checks rely on.
  auto [grandchild, cancel_gc] = Context::WithTimeout(child, 1h);
  // The address of kSlack serves merely as a distinct key; its value plays no part.
  Context valued = Context::WithValue(grandchild, &kSlack, std::make_shared<int>(1));
  auto [sibling, cancel_sibling] = Context::WithCancel(parent);

  // Ending a child leaves its parent and siblings alone.
  cancel_sibling();
  EXPECT_TRUE(IsKind(sibling.Err(), Canceled));
  EXPECT_TRUE(parent.Err().has_value());
  EXPECT_TRUE(child.Err().has_value());

  // Err is checked right after this call without waiting, so cancel must have ended all
  // descendants by the time it returns.
  cancel();
  for (const Context* c : {&parent, &child, &grandchild, &valued}) {
    Status st = c->Err();
    ASSERT_TRUE(IsKind(st, Canceled));
    EXPECT_EQ(st.error().message(), "context canceled");
    EXPECT_TRUE(c->Done());
  }
  // A context cancelled later by its own function keeps the first reason.
  cancel_gc();
  EXPECT_TRUE(IsKind(grandchild.Err(), Canceled));
  cancel();  // idempotent
}

TEST(ContextTest, ValuesAreFoundThroughTheChain) {
  // Both keys hold 0 on purpose: keys are told apart by address, not by value. They are static so
  // that each has one fixed address.
  static const int kKeyA = 0, kKeyB = 0;
  Context a = Context::WithValue(Context::Background(), &kKeyA, std::make_shared<std::string>("a1"));
  auto [c, cancel] = Context::WithCancel(a);
  Context b = Context::WithValue(c, &kKeyB, std::make_shared<int>(7));
  Context a2 = Context::WithValue(b, &kKeyA, std::make_shared<std::string>("a2"));
  ASSERT_NE(b.ValueAs<std::string>(&kKeyA), nullptr);
  EXPECT_EQ(*b.ValueAs<std::string>(&kKeyA), "a1");
  EXPECT_EQ(*b.ValueAs<int>(&kKeyB), 7);
  EXPECT_EQ(*a2.ValueAs<std::string>(&kKeyA), "a2");  // the nearest wins
  // Lookup goes from a context towards its ancestors, so a value added further down is invisible
  // here.
  EXPECT_EQ(a.Value(&kKeyB), nullptr);
  EXPECT_EQ(b.Value(nullptr), nullptr);
}

TEST(ContextTest, WithoutCancelKeepsValuesButNotCancellation) {
  static const int kKey = 0;
  auto [parent, cancel] = Context::WithTimeout(
      Context::WithValue(Context::Background(), &kKey, std::make_shared<int>(42)), 1h);
  // Detaching drops the parent's one-hour deadline along with its cancellation, while values are
  // still looked up through the parent.
  Context detached = Context::WithoutCancel(parent);
  auto [child, cancel_child] = Context::WithCancel(detached);
  cancel();
  EXPECT_TRUE(IsKind(parent.Err(), Canceled));
  EXPECT_TRUE(detached.Err().has_value());
  EXPECT_TRUE(child.Err().has_value());
  EXPECT_FALSE(detached.Deadline().has_value());
  ASSERT_NE(detached.ValueAs<int>(&kKey), nullptr);
  EXPECT_EQ(*detached.ValueAs<int>(&kKey), 42);
  EXPECT_EQ(*child.ValueAs<int>(&kKey), 42);
  // Its own children can still be cancelled.
  cancel_child();
  EXPECT_TRUE(IsKind(child.Err(), Canceled));
}

TEST(ContextTest, DeadlineEndsSleepOnTime) {
  // Read before the context is made, so a deadline counted from a later moment cannot fall before
  // start + 100ms.
  auto start = SteadyClock::now();
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 100ms);
  ASSERT_TRUE(ctx.Deadline().has_value());
  EXPECT_GE(*ctx.Deadline(), start + 100ms);
  Status st = ctx.Sleep(1h);
  auto took = SteadyClock::now() - start;
  ASSERT_TRUE(IsKind(st, DeadlineExceeded));
  EXPECT_EQ(st.error().message(), "context deadline exceeded");
  EXPECT_GE(took, 100ms);
  EXPECT_LT(took, kSlack);
  cancel();  // a cancel after the deadline keeps the deadline's reason
  EXPECT_TRUE(IsKind(ctx.Err(), DeadlineExceeded));
}

TEST(ContextTest, DeadlineWakesWait) {
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 50ms);
  std::mutex mu;
  std::condition_variable cv;
  std::unique_lock<std::mutex> lk(mu);
  auto start = SteadyClock::now();
  // The predicate never holds and nobody notifies cv, so only the deadline can wake this thread.
  // Wait must hand the lock back held even when it fails, since callers go on to use the guarded
  // state.
  Status st = ctx.Wait(lk, cv, [] { return false; });
  EXPECT_TRUE(IsKind(st, DeadlineExceeded));
  EXPECT_LT(SteadyClock::now() - start, kSlack);
  EXPECT_TRUE(lk.owns_lock());
}

TEST(ContextTest, DeadlineWakesWaitersSharingOneMutex) {
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 50ms);
  std::mutex mu;
  std::condition_variable cv;
  std::atomic<int> expired{0};
  {
    // The inner scope joins the four threads at its end, so expired is final when it is compared.
    // Each waiter has to be woken by the same deadline; one that was missed would hang the join.
    std::vector<std::jthread> waiters;
    for (int i = 0; i < 4; ++i) {
      waiters.emplace_back([&] {
        std::unique_lock<std::mutex> lk(mu);
        if (IsKind(ctx.Wait(lk, cv, [] { return false; }), DeadlineExceeded)) expired++;
      });
    }
  }
  EXPECT_EQ(expired.load(), 4);
}

TEST(ContextTest, DeadlineRunsAfterFuncWithoutPolling) {
  // A longer deadline already pending must not hold back a sooner one.
  auto [long_lived, cancel_long] = Context::WithTimeout(Context::Background(), 1h);
  auto start = SteadyClock::now();
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 50ms);
  std::promise<SteadyClock::time_point> fired;
  // The callback may fire before get_future is called below: the promise keeps the value until
  // then. The registration must stay alive, because dropping it would withdraw the callback.
  auto reg = ctx.AfterFunc([&] { fired.set_value(SteadyClock::now()); });
  // Nobody calls Err(): the context must end by itself.
  auto fut = fired.get_future();
  // ASSERT stops the test here if the callback never ran; fut.get() would then block forever.
  ASSERT_EQ(fut.wait_for(kSlack), std::future_status::ready);
  EXPECT_GE(fut.get() - start, 50ms);
  EXPECT_TRUE(IsKind(ctx.Err(), DeadlineExceeded));
}

TEST(ContextTest, ChildOfTimedOutParentReportsDeadlineExceeded) {
  auto [parent, cancel] = Context::WithTimeout(Context::Background(), 1ms);
  std::this_thread::sleep_for(20ms);
  // Made after the deadline passed, whether or not anything noticed it yet.
  auto [late, cancel_late] = Context::WithCancel(parent);
  EXPECT_TRUE(IsKind(late.Err(), DeadlineExceeded));

  // Made before: it inherits the deadline and the reason.
  auto [p2, cancel2] = Context::WithTimeout(Context::Background(), 50ms);
  auto [early, cancel_early] = Context::WithCancel(p2);
  ASSERT_TRUE(early.Deadline().has_value());
  EXPECT_EQ(*early.Deadline(), *p2.Deadline());
  EXPECT_TRUE(IsKind(early.Sleep(1h), DeadlineExceeded));
  EXPECT_TRUE(IsKind(p2.Err(), DeadlineExceeded));

  // A child's own earlier deadline wins; a later one is capped by the parent's.
  auto [p3, cancel3] = Context::WithTimeout(Context::Background(), 1h);
  auto [sooner, cs] = Context::WithTimeout(p3, 1ms);
  // The effective deadline is the earlier of the two: 2h asked under a parent with 1h left gives
  // exactly the parent's deadline, while 1ms above stays as asked.
  auto [later, cl] = Context::WithTimeout(p3, 2h);
  EXPECT_LT(*sooner.Deadline(), *p3.Deadline());
  EXPECT_EQ(*later.Deadline(), *p3.Deadline());
  EXPECT_TRUE(IsKind(sooner.Sleep(1h), DeadlineExceeded));
  EXPECT_TRUE(p3.Err().has_value());
}

TEST(ContextTest, CancelWakesWaitAndWaitSeesPredicate) {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  std::mutex mu;
  std::condition_variable cv;
  bool ready = false;  // guarded by mu

  std::jthread notifier([&] {
    std::this_thread::sleep_for(10ms);
    {
      // Setting ready under mu means the waiter cannot check the predicate, miss the change and
      // then sleep through the notification.
      std::lock_guard<std::mutex> g(mu);
      ready = true;
    }
    cv.notify_all();
  });
  {
    std::unique_lock<std::mutex> lk(mu);
    EXPECT_TRUE(ctx.Wait(lk, cv, [&] { return ready; }).has_value());
    EXPECT_TRUE(ready);
  }
  notifier.join();

  // This thread neither takes mu nor notifies cv, so the wake-up has to come from cancel itself.
  std::jthread canceller([&] {
    std::this_thread::sleep_for(10ms);
    cancel();
  });
  // Declared after canceller, so on leaving the test the lock is released before that thread is
  // joined. A cancel that still needed mu could otherwise never finish.
  std::unique_lock<std::mutex> lk(mu);
  auto start = SteadyClock::now();
  EXPECT_TRUE(IsKind(ctx.Wait(lk, cv, [] { return false; }), Canceled));
  EXPECT_LT(SteadyClock::now() - start, kSlack);
}

TEST(ContextTest, WaitUntilGivesUpWithOk) {
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 1h);
  std::mutex mu;
  std::condition_variable cv;
  std::unique_lock<std::mutex> lk(mu);
  auto start = SteadyClock::now();
  // Passing the given time point is no error, although the predicate is still false. An ok result
  // therefore does not prove that the predicate holds; a caller has to test it again.
  EXPECT_TRUE(ctx.WaitUntil(lk, cv, start + 30ms, [] { return false; }).has_value());
  EXPECT_GE(SteadyClock::now() - start, 30ms);
  EXPECT_TRUE(ctx.Err().has_value());
}

TEST(ContextTest, AfterFunc) {
  // On an ended context it runs at once, on the caller's thread.
  auto [ended, cancel_ended] = Context::WithCancel(Context::Background());
  cancel_ended();
  std::thread::id ran_on;
  auto r0 = ended.AfterFunc([&] { ran_on = std::this_thread::get_id(); });
  EXPECT_EQ(ran_on, std::this_thread::get_id());

  // Never on a context that cannot end.
  bool never = false;
  auto r1 = Context::Background().AfterFunc([&] { never = true; });
  EXPECT_FALSE(never);

  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  std::atomic<int> kept{0}, reset_early{0}, destroyed{0}, moved{0};
  auto keep = ctx.AfterFunc([&] { kept++; });
  auto gone = ctx.AfterFunc([&] { reset_early++; });
  gone.reset();
  { auto scoped = ctx.AfterFunc([&] { destroyed++; }); }
  // The registration passes through a move assignment and a move construction. The callback must
  // follow it to moved_to and run once, neither lost nor doubled.
  Context::Registration target;
  target = ctx.AfterFunc([&] { moved++; });
  Context::Registration moved_to(std::move(target));
  // Ending twice must not run the callbacks twice: kept and moved stay at 1.
  cancel();
  cancel();
  EXPECT_EQ(kept.load(), 1);
  EXPECT_EQ(reset_early.load(), 0);
  EXPECT_EQ(destroyed.load(), 0);
  EXPECT_EQ(moved.load(), 1);
  keep.reset();  // after the call: harmless
}

TEST(ContextTest, ResetFromAnotherCallbackPreventsTheCall) {
  // One callback resets a later one while the context is ending: the later one must not run.
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  // Declared ahead of first so that its callback can capture it while still empty. The test relies
  // on callbacks running in the order they were registered: with second run first, second_ran
  // would be true.
  Context::Registration second;
  bool second_ran = false;
  auto first = ctx.AfterFunc([&] { second.reset(); });
  second = ctx.AfterFunc([&] { second_ran = true; });
  cancel();
  EXPECT_FALSE(second_ran);
}

TEST(ContextTest, ResetWaitsForARunningCallback) {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  std::atomic<bool> started{false}, finished{false};
  auto reg = ctx.AfterFunc([&] {
    started = true;
    std::this_thread::sleep_for(50ms);
    finished = true;
  });
  // Cancelling on another thread leaves this one free to call reset while the callback is in its
  // 50ms sleep. Waiting for started makes sure the two overlap; a reset before that would just
  // withdraw the callback.
  std::jthread canceller([&] { cancel(); });
  while (!started) std::this_thread::yield();
  reg.reset();
  EXPECT_TRUE(finished.load());  // reset returned only after the callback was done
}

TEST(ContextTest, ConcurrentCancelAndWait) {
  // With i % 4 choosing the case, each of the four kinds of waiter gets 4 of the 16 threads. Every
  // thread adds one to canceled if it sees the right reason, so a full round gives 16.
  constexpr int kWaiters = 16;
  for (int round = 0; round < 20; ++round) {
    auto [root, cancel_root] = Context::WithCancel(Context::Background());
    auto [ctx, cancel] = Context::WithCancel(root);
    std::atomic<int> canceled{0};
    std::atomic<int> callbacks{0};
    {
      std::vector<std::jthread> threads;
      for (int i = 0; i < kWaiters; ++i) {
        threads.emplace_back([&, i] {
          switch (i % 4) {
            case 0:
              if (IsKind(ctx.Sleep(1h), Canceled)) canceled++;
              break;
            case 1: {
              std::mutex mu;
              std::condition_variable cv;
              std::unique_lock<std::mutex> lk(mu);
              if (IsKind(ctx.Wait(lk, cv, [] { return false; }), Canceled)) canceled++;
              break;
            }
            case 2: {
              auto [child, cancel_child] = Context::WithCancel(ctx);
              if (IsKind(child.Sleep(1h), Canceled)) canceled++;
              break;
            }
            default: {
              // Register and deregister in a loop while the context ends.
              for (int j = 0; j < 200; ++j) {
                // Lives outside the inner block so that it outlasts the registration. Leaving the
                // block withdraws the callback or waits for it, so the count is settled when it is
                // read.
                std::atomic<int> calls{0};
                {
                  auto reg = ctx.AfterFunc([&] { calls++; });
                  // Odd passes deregister through reset, even ones through the destructor.
                  if (j % 2) reg.reset();
                }
                // Zero or one call is right, depending on when the context ends. A second call
                // turns callbacks negative, which the check after the join catches.
                if (calls.load() > 1) callbacks = -1000;
              }
              // Counted without a condition, as this case checks calls and not a status; the total
              // must still reach kWaiters.
              canceled++;
            }
          }
        });
      }
      // Several threads end the context at once, one through the parent.
      std::vector<std::jthread> cancellers;
      for (int i = 0; i < 4; ++i) {
        cancellers.emplace_back([&, i] {
          // The delay cycles through 0, 1 and 2 ms, so cancellation meets the waiters at different
          // stages, in some rounds possibly before they have begun to block.
          std::this_thread::sleep_for(std::chrono::milliseconds(round % 3));
          if (i == 0) {
            cancel_root();
          } else {
            cancel();
          }
        });
      }
    }
    EXPECT_EQ(canceled.load(), kWaiters) << "round " << round;
    EXPECT_EQ(callbacks.load(), 0);
    EXPECT_TRUE(IsKind(ctx.Err(), Canceled));
  }
}

TEST(ContextTest, ManyChildrenCreatedWhileParentEnds) {
  // Children made on other threads while their parent is being cancelled all end.
  for (int round = 0; round < 20; ++round) {
    auto [parent, cancel] = Context::WithCancel(Context::Background());
    // One list per thread, so push_back needs no lock.
    std::vector<Context> children[4];
    {
      std::vector<std::jthread> threads;
      for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
          // Only the context is kept and its own cancel function is dropped, so the child has to
          // end through the parent. A child made after the cancel must start out ended; one made
          // during it must not slip through.
          for (int i = 0; i < 50; ++i) children[t].push_back(Context::WithCancel(parent).first);
        });
      }
      threads.emplace_back([&] { cancel(); });
    }
    for (const auto& list : children) {
      // Read after all threads are joined, so 4 lists of 50 children are checked in each round.
      for (const Context& c : list) EXPECT_TRUE(IsKind(c.Err(), Canceled));
    }
  }
}

}  // namespace
}  // namespace kiv
