// Set-up shared by the subagent tool tests: children with activities in a real store, the tool
// called through the service's registry, and hooks that record what they were asked.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agent/subagents.h"
#include "agent/tools.h"
#include "agent_fixture.h"
#include "base/clock.h"
#include "db/transcript/messages.h"
#include "db/transcript/sessions.h"
#include "db/work/activities.h"
#include "db/work/notices.h"

namespace kiv::agent::testing {

// What the fake hooks saw. Kept behind a shared_ptr: a hook may outlive a test body.
struct HookLog {
  // Guards both vectors. The hooks append under it, and wakes() and cancels() return copies made
  // under it, so a test can walk the result while a hook still appends.
  std::mutex mu;
  std::vector<int64_t> woken;
  std::vector<int64_t> cancelled;
  std::vector<int64_t> wakes() {
    std::lock_guard l(mu);
    return woken;
  }
  std::vector<int64_t> cancels() {
    std::lock_guard l(mu);
    return cancelled;
  }
};

// Builds on the store, service and session that AgentTest sets up. The helpers that return a value
// use EXPECT and fall back to 0 or an empty object, because gtest's ASSERT macros need a function
// returning void.
class SubagentTest : public AgentTest {
 protected:
  void SetUp() override {
    AgentTest::SetUp();
    // A fatal failure inside AgentTest::SetUp() only returns from that function, so without this
    // check svc_ would be used half set up.
    if (HasFatalFailure()) return;
    // A local copy lets the lambdas capture the shared_ptr by value. Naming hooks_ inside them
    // would capture this, and a late hook call would then touch a destroyed fixture.
    auto hooks = hooks_;
    svc_->Wake = [hooks](int64_t id) {
      std::lock_guard l(hooks->mu);
      hooks->woken.push_back(id);
    };
    svc_->CancelTurn = [hooks](int64_t id) {
      std::lock_guard l(hooks->mu);
      hooks->cancelled.push_back(id);
    };
  }

  // A child of parent titled title, with a subagent activity in state; its activity id in *act.
  int64_t Child(int64_t parent, const std::string& title, const std::string& state, db::Activity* act = nullptr,
                int64_t deadline_in_ms = 3600000) {
    auto s = db::CreateSession(*db_, ctx_, title, project_.ID, "");
    EXPECT_TRUE(s) << s.error().message();
    if (!s) return 0;
    auto p = db::GetSession(*db_, ctx_, parent);
    // One below the parent: a child of a depth 1 session gets 2. If the parent cannot be read the
    // child counts as depth 1.
    int64_t depth = p ? p->Depth + 1 : 1;
    // Host, hostname and user stay empty here. A test that needs a pinned child calls
    // SetSessionSubagent again with the same parent and depth.
    auto st = db::SetSessionSubagent(*db_, ctx_, s->ID, parent, "main", depth, "", "", "", "", 0);
    EXPECT_TRUE(st) << st.error().message();
    db::Activity a;
    a.Kind = "subagent";
    a.RefID = s->ID;
    a.OwnerSession = parent;
    a.State = state;
    // Deadline and original duration come from the same number, so they agree at creation. The
    // default of 3600000 ms is one hour from now.
    a.DeadlineAt = NowMs() + deadline_in_ms;
    a.OriginalDurationMs = deadline_in_ms;
    a.HeartbeatInterval = 60000;
    auto made = db::CreateActivity(*db_, ctx_, a);
    EXPECT_TRUE(made) << made.error().message();
    // A copy of the row as created. Later state changes in the store do not reach it, so read it
    // again with ActivityOf() after changing the activity.
    if (made && act != nullptr) *act = *made;
    return s->ID;
  }

  db::Activity ActivityOf(int64_t session) {
    auto a = db::ActivityBySession(*db_, ctx_, session);
    EXPECT_TRUE(a) << a.error().message();
    return a ? *a : db::Activity{};
  }

  // Takes the child's session id and looks up its activity. A failed ASSERT here leaves only this
  // helper; the calling test runs on.
  void SetState(int64_t session, const std::string& state) {
    auto st = db::SetActivityState(*db_, ctx_, ActivityOf(session).ID, state);
    ASSERT_TRUE(st) << st.error().message();
  }

  int64_t Say(int64_t session, const std::string& role, const std::string& content, int64_t in = 0,
              int64_t out = 0) {
    db::NewMessage m;
    m.SessionID = session;
    m.Role = role;
    m.Content = content;
    m.TokensIn = in;
    m.TokensOut = out;
    auto r = db::AddMessage(*db_, ctx_, m);
    EXPECT_TRUE(r) << r.error().message();
    return r ? r->ID : 0;
  }

  int64_t Notify(int64_t session, const std::string& kind, int64_t activity, const std::string& body) {
    db::Notice n;
    n.SessionID = session;
    n.Kind = kind;
    n.ActivityID = activity;
    n.Body = body;
    auto r = db::AddNotice(*db_, ctx_, n);
    EXPECT_TRUE(r) << r.error().message();
    return r ? r->ID : 0;
  }

  // Reading does not mark anything delivered, so calling it twice gives the same notices until
  // something hands them over.
  std::vector<db::Notice> Pending(int64_t session) {
    auto n = db::UndeliveredNotices(*db_, ctx_, session);
    EXPECT_TRUE(n) << n.error().message();
    return n ? *n : std::vector<db::Notice>{};
  }
  // Every notice of the session, delivered ones too: (kind, activity, body, delivered).
  struct Filed {
    std::string kind;
    int64_t activity = 0;
    std::string body;
    bool delivered = false;
  };
  std::vector<Filed> AllNotices(int64_t session) {
    std::vector<Filed> out;
    // Read with plain SQL because UndeliveredNotices leaves out what was handed over. Ordering by
    // id gives the order of filing.
    auto rows = db_->Query(ctx_,
                           "SELECT kind, activity_id, body, delivered_at IS NOT NULL FROM notices WHERE session_id = ? "
                           "ORDER BY id",
                           session);
    EXPECT_TRUE(rows) << rows.error().message();
    if (!rows) return out;
    while (rows->Next()) {
      Filed f;
      // The IS NOT NULL column arrives as 0 or 1, so it is scanned into an integer and turned into
      // the bool afterwards.
      int64_t delivered = 0;
      EXPECT_TRUE(rows->Scan({&f.kind, &f.activity, &f.body, &delivered}));
      f.delivered = delivered != 0;
      out.push_back(std::move(f));
    }
    return out;
  }

  Result<std::string> Sub(const std::string& args, int64_t session = -1) {
    // Any negative session stands for the fixture's own session_, which is what the default of -1
    // selects.
    return svc_->tool("subagent")->Server(ctx_, session < 0 ? session_ : session, nullptr, args);
  }
  std::string SubOK(const std::string& args, int64_t session = -1) {
    auto r = Sub(args, session);
    // gtest evaluates the streamed text only when the check fails, so error() is read only on a
    // result that holds an error.
    EXPECT_TRUE(r) << args << ": " << r.error().message();
    return r ? *r : "";
  }
  std::string SubErr(const std::string& args, int64_t session = -1) {
    auto r = Sub(args, session);
    // Here the message is built when the call unexpectedly succeeded, so it prints the answer and
    // not an error.
    EXPECT_FALSE(r) << args << " answered " << (r ? *r : "");
    return r ? "" : r.error().message();
  }

  std::shared_ptr<HookLog> hooks_ = std::make_shared<HookLog>();
};

}  // namespace kiv::agent::testing
