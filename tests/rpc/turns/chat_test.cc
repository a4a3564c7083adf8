// Chat turns and tool runners over the wire: a real store file, the offline model client, a real
// TLS WebSocket server on 127.0.0.1 and real clients that answer the server's tool requests.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <future>
#include <stdexcept>
#include <thread>

#include "agent/service.h"
#include "db/config/aliases.h"
#include "db/config/models.h"
#include "db/config/providers.h"
#include "db/core/db.h"
#include "db/projects/projects.h"
#include "db/projects/purposes.h"
#include "db/transcript/messages.h"
#include "db/transcript/session_workspace.h"
#include "db/transcript/sessions.h"
#include "db/transcript/toolcalls.h"
#include "db/work/activities.h"
#include "llm/mock.h"
#include "rpc/transport/connwrite.h"
#include "rpc/transport/protocol.h"
#include "rpc/turns/chat_client.h"
#include "rpc/turns/runners.h"
#include "rpc/turns/toolrun.h"
#include "rpc/turns/turn_stop.h"
#include "rpc_fixture.h"
#include "testing/served_store.h"
#include "testing/temp_dir.h"
#include "toolhost/workspace/clientprotocol.h"

namespace kiv::rpc {
namespace {

// Collects the notifications of some methods a client receives, in arrival order. Its state is
// shared with the handlers, since a handler copied before an unsubscribe may still run after it.
class Recorder {
 public:
  // Subscribes once for each given method, and recording starts here, so a test builds its
  // Recorder before it sends the request whose notifications it wants to count. What arrived
  // earlier is missing from the list. One Recorder keeps a single arrival order across its
  // methods, since the handlers append to the same vector.
  Recorder(Client& c, std::vector<std::string> methods) {
    for (const auto& m : methods) {
      // The handler holds its own copies of the state pointer and of the method name, because the
      // loop variable is gone by the time a notification arrives. The name is stored with the
      // params so that Of and WaitFor can filter by it.
      unsubs_.push_back(c.Subscribe(m, [st = st_, m](const Notification& n) {
        std::lock_guard<std::mutex> g(st->mu);
        // A notification without params is kept as a null value instead of being skipped, so it
        // still counts in Of and still ends a WaitFor.
        st->seen.emplace_back(m, n.params.value_or(json::Value()));
        st->cv.notify_all();
      }));
    }
  }
  // Runs the unsubscribe functions against the client, so the client has to outlive its Recorder.
  // In these tests the fixture owns the clients and a Recorder is a local of the test body, which
  // is gone before TearDown closes them.
  ~Recorder() {
    for (auto& u : unsubs_) u();
  }
  // Returns a copy made under the lock, so the caller can walk it while handlers on other threads
  // go on appending.
  std::vector<std::pair<std::string, json::Value>> Seen() {
    std::lock_guard<std::mutex> g(st_->mu);
    return st_->seen;
  }
  // Filters a snapshot and does not wait. An empty result means "none so far"; it proves that none
  // was sent once something that the server sent later on the same connection has arrived, which
  // is why tests first wait for a chat.done or for a sentinel.
  std::vector<json::Value> Of(const std::string& method) {
    std::vector<json::Value> out;
    for (auto& [m, p] : Seen()) {
      if (m == method) out.push_back(p);
    }
    return out;
  }
  // Waits until a notification of method has arrived.
  bool WaitFor(const std::string& method, std::chrono::nanoseconds limit = 10s) {
    std::unique_lock<std::mutex> lk(st_->mu);
    // The predicate scans the whole list from its start, so a notification that came before the
    // call ends the wait at once. On timeout wait_for returns the predicate's last value, which is
    // false.
    return st_->cv.wait_for(lk, limit, [&] {
      for (auto& [m, _] : st_->seen) {
        if (m == method) return true;
      }
      return false;
    });
  }

 private:
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::pair<std::string, json::Value>> seen;  // guarded by mu
  };
  // The default initializer runs before the constructor body, so the handlers subscribed there
  // capture a pointer that is already set.
  std::shared_ptr<State> st_ = std::make_shared<State>();
  std::vector<std::function<void()>> unsubs_;
};

// Fixture that builds a fresh store, service, server and project "app" for a test and dials
// clients on demand. Tests drive the server through these clients and then check three places
// against each other: what the peers heard, what the store holds, and what the server's own gate,
// registry or log says.
class ChatTest : public ::testing::Test {
 protected:
  // A failed ASSERT here makes gtest skip the test body but still run TearDown, with whatever
  // members were set by then.
  void SetUp() override {
    mock_ = std::make_shared<llm::Mock>();
    mock_->prefix = "[mock] ";
    // "main" is bound by the tests that want it (BindMain).
    auto store = kiv::testing::OpenModelStore(tmp_.Join("agent.db"), mock_, false);
    ASSERT_TRUE(store.db);
    db_ = std::move(store.db);
    svc_ = std::move(store.svc);
    model_id_ = store.model_id;
    sink_ = std::make_shared<MemorySink>();
    // The server gets plain pointers to the store and the service, which the fixture goes on
    // owning, and writes its address to url_, from which Dial connects. The sink is kept so that
    // tests can search the server's log.
    server_ = ServeOnLoopback(db_.get(), svc_.get(), sink_, &url_);
    ASSERT_TRUE(server_);
    AddProject("app", "caller");
  }
  // Clients are closed before the server is shut down, while the members that both use still
  // exist. server_ is null when SetUp stopped before serving, hence the check.
  void TearDown() override {
    for (auto& c : clients_) c->Close();
    if (server_) server_->Shutdown();
  }

  // Tests that leave this out have no model for the name "main", which is how a turn is made to
  // fail in a controlled way. Being a helper, a failed ASSERT in it ends the helper and not the
  // calling test.
  void BindMain() { ASSERT_TRUE(db::AddModelAlias(*db_, ctx_, "main", model_id_, "")); }
  // The host decides where the project's tools run: "caller" means the peer that sent the turn,
  // another name such as "build" means the connection registered under that name.
  void AddProject(const std::string& name, const std::string& host) {
    db::Project p;
    p.Name = name;
    p.Host = host;
    auto r = db::AddProject(*db_, ctx_, p);
    ASSERT_TRUE(r) << r.error().message();
  }
  // The session's workspace is the fixture's temporary directory, and that is why tests compare a
  // tool request's cwd with tmp_.path().
  int64_t NewSession(const std::string& project = "app") {
    return kiv::testing::NewSessionIn(*db_, project, tmp_.path());
  }
  // Registers the workspace handlers right after dialling, since a turn asks its peer about the
  // workspace. The returned reference stays valid when more clients are dialled: the vector may
  // move its unique_ptrs, but the clients themselves stay where they are on the heap.
  Client& Dial() {
    auto c = kiv::testing::DialOrThrow(Within(5s), url_, kToken, Ident().fp);
    toolhost::RegisterWorkspaceHandlers(*c);
    clients_.push_back(std::move(c));
    return *clients_.back();
  }
  // Makes the client a watcher of the session. The call waits for the server's answer, so the
  // attachment stands by the time this returns.
  void Attach(Client& c, int64_t sid) {
    ASSERT_TRUE(c.Call(Within(5s), "session.attach", json::Value{{"session_id", sid}}));
  }
  // Fatal assertions need a void function, so a failed read is recorded with EXPECT and an empty
  // list is returned. The test is marked as failed either way.
  std::vector<db::Message> Messages(int64_t sid) {
    auto m = db::ListMessages(*db_, ctx_, sid);
    EXPECT_TRUE(m) << m.error().message();
    return m ? *m : std::vector<db::Message>{};
  }
  // Writes straight to the store, past the server, to build a transcript of a chosen shape. The
  // content follows from the role ("user" gives "user text"), and an empty tool_calls stands for a
  // message that asked for no tool.
  void AddMessage(int64_t sid, const std::string& role, const std::string& tool_calls = "") {
    db::NewMessage m;
    m.SessionID = sid;
    m.Role = role;
    m.Content = role + " text";
    m.ToolCalls = tool_calls;
    ASSERT_TRUE(db::AddMessage(*db_, ctx_, m));
  }
  // The server's side of a client's connection: the newest one registered.
  ConnPtr Newest() {
    auto conns = server_->conns().Connections();
    // Stays null when no connection is registered. Tests therefore poll with Eventually until it
    // is set, because the client's dial can return before the server lists the connection.
    ConnPtr best;
    for (auto& c : conns) {
      if (!best || c->id() > best->id()) best = c;
    }
    return best;
  }
  // A tool-call row of the session, for runs that need a real id.
  db::ToolCall ToolRow(int64_t sid, const std::string& tool, const std::string& args) {
    // The row refers to an assistant message, so one is stored first. Its id also makes the call's
    // wire id distinct: message 12 gives "call_12". On failure an empty row comes back and the
    // EXPECT has marked the test as failed.
    db::NewMessage m;
    m.SessionID = sid;
    m.Role = "assistant";
    auto a = db::AddMessage(*db_, ctx_, m);
    EXPECT_TRUE(a) << a.error().message();
    if (!a) return db::ToolCall{};
    auto row = db::CreateToolCall(*db_, ctx_, sid, a->ID, "call_" + std::to_string(a->ID), tool, args, {});
    EXPECT_TRUE(row) << row.error().message();
    return row ? *row : db::ToolCall{};
  }

  // The order of the members matters, since they are destroyed from last to first: the clients go
  // before the server, the server before the service and the store it points to, and the directory
  // that holds the store file goes last.
  kiv::testing::TempDir tmp_;
  Context ctx_ = Context::Background();
  std::unique_ptr<db::DB> db_;
  int64_t model_id_ = 0;
  std::shared_ptr<llm::Mock> mock_;
  std::unique_ptr<agent::Service> svc_;
  std::shared_ptr<MemorySink> sink_;
  std::unique_ptr<Server> server_;
  std::string url_;
  std::vector<std::unique_ptr<Client>> clients_;
};

// ---- chat.send and chat.resend ----

TEST_F(ChatTest, SendStreamsTokensThenDoneThenTheStoredMessage) {
  BindMain();
  const int64_t sid = NewSession();
  Client& caller = Dial();
  Client& other = Dial();
  Attach(caller, sid);
  // Waits until both connections are registered. A turn sent earlier could end before the second
  // peer is known to the server, and that peer would miss the chat.done expected below.
  ASSERT_TRUE(Eventually([&] { return server_->conns().Connections().size() == 2; }));
  Recorder mine(caller, {"chat.done", "chat.phase"});
  Recorder theirs(other, {"chat.done"});
  std::string streamed;
  std::vector<std::string> phases;
  // Blocks until the server answers the request. In the meantime the first callback collects the
  // reply's pieces and the second the phase names, and both are complete for this turn when the
  // call returns.
  auto r = rpc::ChatSend(caller, Within(10s), sid, "hello wire world", [&](const std::string& d) { streamed += d; },
                           [&](const Event& e) {
                             if (e.Kind == EventKind::kPhase) phases.push_back(e.Phase);
                           });
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ((*r)["role"], "assistant");
  EXPECT_EQ((*r)["session_id"], sid);
  const std::string content = (*r)["content"];
  EXPECT_NE(content.find("hello wire world"), std::string::npos) << content;
  // Comparing a prefix allows the stream to carry trailing characters that the stored reply lacks.
  // A stream that is too short fails all the same, since substr then returns less than content.
  EXPECT_EQ(streamed.substr(0, content.size()), content) << "the stored reply is the streamed text, trimmed";
  EXPECT_FALSE(phases.empty());
  // The caller's chat.done came before the answer; the other peer gets the same one.
  auto done = mine.Of("chat.done");
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0], (json::Value{{"session_id", sid}, {"message_id", (*r)["id"]}}));
  // The other peer has its own connection, with no order between its frames and the caller's
  // answer, so here a wait is needed where the caller's list could be read at once.
  ASSERT_TRUE(theirs.WaitFor("chat.done"));
  EXPECT_EQ(theirs.Of("chat.done")[0], done[0]);
  auto msgs = Messages(sid);
  ASSERT_GE(msgs.size(), 2u);
  // Closes the circle: the answer's id, the message_id in chat.done and the last stored row are
  // the same message.
  EXPECT_EQ(msgs.back().ID, (*r)["id"].get<int64_t>());
  EXPECT_EQ(msgs.back().Content, content);
  // By the time the caller has its answer the session is free again, so a client may send its next
  // turn at once.
  EXPECT_FALSE(server_->gate().turnInFlight(sid));
}

// Sends parameters that the request must not accept and checks code, wording and that nothing was
// stored. Where the expected text ends after the code, the rest is a decoding message that the
// test leaves open.
TEST_F(ChatTest, MalformedRequestsAreRefusedWithTheirReason) {
  const int64_t sid = NewSession();
  Client& c = Dial();
  struct Case {
    const char* method;
    json::Value params;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"chat.send", json::Value{{"session_id", sid}, {"content", ""}}, "rpc -32602: content is empty"},
      {"chat.steer", json::Value{{"session_id", sid}, {"content", ""}}, "rpc -32602: content is empty"},
      {"chat.send", json::Value{{"session_id", "one"}, {"content", "x"}}, "rpc -32602: "},
      {"chat.resend", json::Value::array(), "rpc -32602: "},
      {"chat.retract", json::Value{{"session_id", sid}, {"count", "all"}}, "rpc -32602: "},
  };
  for (const auto& tc : cases) {
    // Uses the raw Call and not the ChatSend helpers, whose typed arguments could not carry a
    // string as the session id or as the count.
    auto st = c.Call(Within(5s), tc.method, tc.params);
    ASSERT_FALSE(st) << tc.method;
    // rfind with position 0 can match at the very start or not at all, so a result of 0 means
    // "begins with". The same idiom is used for prefixes throughout these tests.
    EXPECT_EQ(st.error().message().rfind(tc.want, 0), 0u) << tc.method << ": " << st.error().message();
  }
  EXPECT_TRUE(Messages(sid).empty());
}

// A turn for a session that does not exist is refused before anything is run or stored: the
// answer names the session, and the server logs no failed write.
TEST_F(ChatTest, ATurnForAnUnknownSessionIsRefusedFirst) {
  // The store holds no session at all at this point, so 999 is sure to be unknown. Send and resend
  // must give the same text, which shows that both check the session before doing their own work.
  Client& c = Dial();
  const std::string want = "rpc -32000: session 999 not found; `session list` shows the ones that exist";
  EXPECT_EQ(rpc::ChatSend(c, Within(5s), 999, "hi", nullptr, nullptr).error().message(), want);
  EXPECT_EQ(rpc::ChatResend(c, Within(5s), 999, nullptr, nullptr).error().message(), want);
  EXPECT_EQ(sink_->Text().find("persist turn error"), std::string::npos) << sink_->Text();
  EXPECT_EQ(sink_->Text().find("FOREIGN KEY"), std::string::npos) << sink_->Text();
}

// Takes one session through failure and recovery: a turn without a model fails and leaves an
// "error" message, a resend after the model is bound replaces that record with an answer, and a
// further resend finds nothing to do.
TEST_F(ChatTest, AFailedTurnIsStoredAnsweredPersistedAndResendRunsItAgain) {
  const int64_t sid = NewSession();  // no model bound to "main": the turn fails
  Client& caller = Dial();
  Client& other = Dial();
  ASSERT_TRUE(Eventually([&] { return server_->conns().Connections().size() == 2; }));
  Recorder mine(caller, {"chat.done"});
  Recorder theirs(other, {"chat.done"});
  auto r = rpc::ChatSend(caller, Within(10s), sid, "please", nullptr, nullptr);
  ASSERT_FALSE(r);
  // The typed error is needed for its fields: the code, and the persisted flag, which tells a
  // client that the failure text is already in the transcript. The last stored message below
  // confirms the flag.
  const RPCError* e = As<RPCError>(r.error());
  ASSERT_NE(e, nullptr) << r.error().message();
  EXPECT_EQ(e->code, -32000);
  EXPECT_TRUE(e->persisted);
  ASSERT_TRUE(theirs.WaitFor("chat.done"));
  // A failed turn has no assistant message to name, so the other peers hear its end with
  // message_id 0.
  EXPECT_EQ(theirs.Of("chat.done")[0], (json::Value{{"session_id", sid}, {"message_id", 0}}));
  // The caller learns of the failure from its answer and gets no chat.done. No wait is needed:
  // when a turn succeeds, that notification arrives ahead of the answer.
  EXPECT_TRUE(mine.Of("chat.done").empty());
  auto msgs = Messages(sid);
  ASSERT_FALSE(msgs.empty());
  EXPECT_EQ(msgs.back().Role, "error");
  EXPECT_EQ(msgs.back().Content, e->message);

  // The name now resolves, so the same session and the same stored user message succeed without
  // new input.
  BindMain();
  auto again = rpc::ChatResend(caller, Within(10s), sid, nullptr, nullptr);
  ASSERT_TRUE(again) << again.error().message();
  msgs = Messages(sid);
  for (const auto& m : msgs) EXPECT_NE(m.Role, "error") << "the failed turn's record is gone";
  int users = 0;
  // The comparison counts as 0 or 1. A resend that stored "please" again would make the sum 2.
  for (const auto& m : msgs) users += m.Role == "user";
  EXPECT_EQ(users, 1) << "resend adds no user message";
  EXPECT_EQ(msgs.back().Role, "assistant");

  // The transcript now ends with a finished answer, so a second resend is refused with a plain
  // reason and does not ask the model for another reply.
  auto nothing = rpc::ChatResend(caller, Within(10s), sid, nullptr, nullptr);
  ASSERT_FALSE(nothing);
  EXPECT_EQ(nothing.error().message(), "rpc -32000: nothing to resume: the last turn finished");
}

// Checks two separate decisions on hand-made transcripts: whether a resend has anything to run,
// and whether the last message is a failure record to delete first. An assistant message counts as
// finished when it asked for no tools, and "system" or "standing" messages after it do not change
// that.
TEST_F(ChatTest, ResendIsDueUnlessTheTranscriptEndsWithAFinishedAnswer) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> roles;  // role, tool calls
    bool due;
    bool error_dropped;
  };
  // With this text in its tool calls an assistant message still waits for results, so a resend is
  // due after it, with or without a "tool" message following.
  const std::string calls = R"([{"id":"c1","type":"function","function":{"name":"shell","arguments":"{}"}}])";
  const std::vector<Case> cases = {
      {{}, false, false},
      {{{"user", ""}}, true, false},
      {{{"user", ""}, {"assistant", ""}}, false, false},
      {{{"user", ""}, {"assistant", ""}, {"system", ""}, {"standing", ""}}, false, false},
      {{{"user", ""}, {"assistant", calls}}, true, false},
      {{{"user", ""}, {"assistant", calls}, {"tool", ""}}, true, false},
      {{{"user", ""}, {"error", ""}}, true, true},
      // Only the very last message is looked at for deletion.
      {{{"user", ""}, {"error", ""}, {"system", ""}}, true, false},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const int64_t sid = NewSession();
    for (const auto& [role, tc] : cases[i].roles) AddMessage(sid, role, tc);
    // Asked before the drop below, which may change the transcript that this decision reads.
    EXPECT_EQ(server_->chat().resendDue(ctx_, sid), cases[i].due) << "case " << i;
    const size_t before = Messages(sid).size();
    // Having nothing to drop is a success too. For user, error the count goes from 2 to 1; for
    // user, error, system it stays 3, because the error is no longer last, although a resend is
    // due in both cases.
    ASSERT_TRUE(server_->chat().dropResendRecord(ctx_, sid)) << "case " << i;
    EXPECT_EQ(Messages(sid).size(), before - (cases[i].error_dropped ? 1 : 0)) << "case " << i;
  }
}

// Covers turns that cannot be given a place to run: the session has ended, has no workspace path,
// has a relative one, or belongs to a project whose host is not registered. The refusal is stored
// as a "system" message, unlike the "error" of a turn that ran and failed.
TEST_F(ChatTest, UnresolvableTurnsStoreASystemMessageAndSendNoDone) {
  BindMain();
  AddProject("remote", "build");
  const int64_t ended = NewSession();
  ASSERT_TRUE(db::EndSession(*db_, ctx_, ended));
  const int64_t no_path = NewSession();
  // The helper gave the session the temporary directory as its workspace, so the path has to be
  // emptied or replaced afterwards to reach these two refusals.
  ASSERT_TRUE(db::SetSessionWorkspace(*db_, ctx_, no_path, ""));
  const int64_t relative = NewSession();
  ASSERT_TRUE(db::SetSessionWorkspace(*db_, ctx_, relative, "work/here"));
  // The project names the host "build" and no client registers under it in this test, so the
  // session is sound and its host is what is missing.
  const int64_t remote = NewSession("remote");
  struct Case {
    int64_t sid;
    std::string want_prefix;
  };
  const std::vector<Case> cases = {
      {ended, fmt::format("session {} has ended (", ended)},
      {no_path, fmt::format("session {} has no workspace path (project \"app\" has no base", no_path)},
      {relative, fmt::format("session {} workspace path \"work/here\" is not an absolute path", relative)},
      {remote, "project \"remote\" requires tool host \"build\", but it is not registered — start it with "
               "'kiv-agent tool-host -name build' (or set the project's host to caller)"},
  };
  Client& caller = Dial();
  Client& other = Dial();
  ASSERT_TRUE(Eventually([&] { return server_->conns().Connections().size() == 2; }));
  Recorder theirs(other, {"chat.done"});
  for (const auto& tc : cases) {
    auto r = rpc::ChatSend(caller, Within(10s), tc.sid, "go", nullptr, nullptr);
    ASSERT_FALSE(r);
    const RPCError* e = As<RPCError>(r.error());
    ASSERT_NE(e, nullptr);
    // Only the start is compared, since the text after it can vary, such as what follows "has
    // ended (".
    EXPECT_EQ(e->message.rfind(tc.want_prefix, 0), 0u) << e->message;
    EXPECT_TRUE(e->persisted);
    auto msgs = Messages(tc.sid);
    ASSERT_FALSE(msgs.empty());
    EXPECT_EQ(msgs.back().Role, "system");
    // The caller's error and the stored message carry the same text, so a client reading the
    // transcript later sees the reason the sender saw.
    EXPECT_EQ(msgs.back().Content, e->message);
  }
  EXPECT_NE(sink_->Text().find("chat.send refused"), std::string::npos);
  // A sentinel broadcast after the refusals arrives with no chat.done before it.
  Recorder sentinel(other, {"chat.phase"});
  server_->conns().BroadcastNotification(nullptr, "chat.phase", json::Value{{"session_id", 0}, {"phase", "x"}}, true);
  // The sentinel and a possible chat.done travel on the same connection in order. Once the
  // sentinel is here, an empty list proves that no chat.done was sent, which a mere pause could
  // not.
  ASSERT_TRUE(sentinel.WaitFor("chat.phase"));
  EXPECT_TRUE(theirs.Of("chat.done").empty());
}

// An activity of kind "subagent" whose RefID is the session marks it as one. The state picks the
// wording: a running one points to its parent, an exited one says it cannot be resumed. Send,
// resend, steer and retract must all refuse with the same text and store nothing.
TEST_F(ChatTest, SubagentSessionsRefuseEveryChatMethod) {
  const int64_t live = NewSession();
  const int64_t gone = NewSession();
  const int64_t parent = NewSession();
  for (auto [sid, state] : {std::pair{live, "running"}, std::pair{gone, "exited"}}) {
    db::Activity a;
    a.Kind = "subagent";
    a.RefID = sid;
    a.OwnerSession = parent;
    a.State = state;
    auto made = db::CreateActivity(*db_, ctx_, a);
    ASSERT_TRUE(made) << made.error().message();
  }
  Client& c = Dial();
  const std::string live_text = fmt::format(
      "rpc -32000: session {} is a subagent — it is driven by the server; steer it through its parent with "
      "subagent.send",
      live);
  const std::string gone_text = fmt::format(
      "rpc -32000: session {} was a subagent and has ended (exited); it is not resumable — spawn a new subagent "
      "seeded with its transcript",
      gone);
  for (auto [sid, want] : {std::pair{live, live_text}, std::pair{gone, gone_text}}) {
    EXPECT_EQ(rpc::ChatSend(c, Within(5s), sid, "x", nullptr, nullptr).error().message(), want);
    EXPECT_EQ(rpc::ChatResend(c, Within(5s), sid, nullptr, nullptr).error().message(), want);
    EXPECT_EQ(rpc::ChatSteer(c, Within(5s), sid, "x").error().message(), want);
    EXPECT_EQ(rpc::ChatRetract(c, Within(5s), sid, 1).error().message(), want);
    EXPECT_TRUE(Messages(sid).empty());
  }
}

// Checks the queue of steering texts: they are withdrawn from the oldest on, the answer lists what
// remains, and asking for more than there is takes what is left.
TEST_F(ChatTest, SteerQueuesTextAndRetractWithdrawsOldestFirst) {
  const int64_t sid = NewSession();
  Client& c = Dial();
  // Held as a running turn would hold it, so the session's driver delivers nothing meanwhile.
  auto unlock = server_->gate().lockSession(sid);
  // Releases the session when the test leaves the scope, also when a failed ASSERT returns early.
  // Otherwise the session would still be held while TearDown shuts the server down.
  struct Unlock {
    std::function<void()> f;
    ~Unlock() { f(); }
  } release{unlock};
  for (const char* t : {"first", "second", "third"}) ASSERT_TRUE(rpc::ChatSteer(c, Within(5s), sid, t));
  json::Value out;
  // A count of 0 withdraws nothing and so serves as a look at the queue.
  ASSERT_TRUE(c.Call(Within(5s), "chat.retract", json::Value{{"session_id", sid}, {"count", 0}}, &out));
  EXPECT_EQ(out, (json::Value{{"retracted", 0}, {"pending", {"first", "second", "third"}}}));
  ASSERT_TRUE(c.Call(Within(5s), "chat.retract", json::Value{{"session_id", sid}, {"count", 1}}, &out));
  EXPECT_EQ(out, (json::Value{{"retracted", 1}, {"pending", {"second", "third"}}}));
  // Two texts are left and nine are asked for, so the answer says 2. An emptied queue is reported
  // as null and not as an empty array, which a client has to accept.
  ASSERT_TRUE(c.Call(Within(5s), "chat.retract", json::Value{{"session_id", sid}, {"count", 9}}, &out));
  EXPECT_EQ(out, (json::Value{{"retracted", 2}, {"pending", nullptr}}));
  // A session that does not exist cannot hold a notice.
  auto st = rpc::ChatSteer(c, Within(5s), 999999, "hello");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message().rfind("rpc -32000: ", 0), 0u) << st.error().message();
}

// Closing the sender's connection must not stop its turn. The other client is attached to the
// session, so it hears the tokens as well as the end, and the stored reply is complete.
TEST_F(ChatTest, ATurnOutlivesItsCallerAndTheOthersStillHearItsEnd) {
  BindMain();
  // Slows the model so that the turn is still streaming when the caller is closed. Without it the
  // reply could be finished before the close, and the test would prove nothing.
  mock_->delay = 30ms;
  const int64_t sid = NewSession();
  Client& caller = Dial();
  Client& other = Dial();
  ASSERT_TRUE(Eventually([&] { return server_->conns().Connections().size() == 2; }));
  ASSERT_TRUE(other.Call(Within(5s), "session.attach", json::Value{{"session_id", sid}}));
  Recorder theirs(other, {"chat.done", "chat.token"});
  // The call blocks until its answer, so it runs on its own thread. Its result is dropped because
  // the connection is closed under it and no reply to it is expected.
  std::thread sender(
      [&] { (void)rpc::ChatSend(caller, Within(10s), sid, "one two three four five six", nullptr, nullptr); });
  // A first token at the other client proves that the turn is under way before the caller goes.
  ASSERT_TRUE(theirs.WaitFor("chat.token"));
  caller.Close();
  sender.join();
  ASSERT_TRUE(theirs.WaitFor("chat.done"));
  const int64_t id = theirs.Of("chat.done")[0]["message_id"];
  EXPECT_GT(id, 0);
  EXPECT_EQ(Messages(sid).back().ID, id);
  // "six" is the last word of the request, which the model repeats, so finding it shows that the
  // reply ran to its end and was not cut where the caller left.
  EXPECT_NE(Messages(sid).back().Content.find("six"), std::string::npos);
}

// A sender that reads slowly while its long answer streams keeps its queue full; other sessions'
// turns end meanwhile (1, 2, then 5 of them), and each end goes to every connection. The sender
// still gets its whole stream, every other end, and its own answer as a result, never a failure.
TEST_F(ChatTest, ASenderWhoseStreamFillsItsQueueHearsOtherEndsAndGetsItsAnswer) {
  BindMain();
  // A peer that stops reading for a while is not cut for it here.
  server_->Shutdown();
  // The limits are set through the hook that ServeOnLoopback hands the new server to. The second
  // server uses the same store, service and log as the first, and writes its new address to url_.
  server_ = ServeOnLoopback(db_.get(), svc_.get(), sink_, &url_, [](Server& s) {
    s.conns().WriteTimeout = 60s;
    s.conns().PingInterval = 600s;
  });
  ASSERT_TRUE(server_);
  // 12,000 words of 1,000 bytes: far more than the socket buffers and the queue hold together,
  // and more than the default context budget.
  ASSERT_TRUE(db_->Exec(ctx_, "UPDATE projects SET context_budget = 8000000"));
  std::string content;
  // Six digits, 994 letters and a space make 1,001 bytes, so the content is 12,012,000 bytes. The
  // numbers tell the words apart: the last one is 011999, which is looked up in the stored reply
  // to show that the end was kept.
  for (int i = 0; i < 12000; ++i) content += fmt::format("{:06d}{} ", i, std::string(994, 'w'));
  int64_t request_id = 0;
  for (const int ends : {1, 2, 5}) {
    SCOPED_TRACE(fmt::format("{} ends", ends));
    const int64_t sid = NewSession();
    // Dials a bare WebSocket and not a Client, so that frames are taken from the socket when the
    // test calls Read and at no other time. That is what lets it play a slow reader.
    DialOptions o{url_, {{"Authorization", "Bearer " + kToken}}, Ident().fp};
    auto ws = DialWs(Within(5s), o);
    ASSERT_TRUE(ws) << ws.error().message();
    ConnPtr conn;
    ASSERT_TRUE(Eventually([&] {
      // Requires exactly one registered connection, so Newest is sure to be this one and not the
      // one from the round before.
      conn = Newest();
      return conn != nullptr && server_->conns().Connections().size() == 1;
    }));
    ++request_id;
    json::Value req{{"jsonrpc", "2.0"},
                    {"id", request_id},
                    {"method", "chat.send"},
                    {"params", {{"session_id", sid}, {"content", content}}}};
    // 12 MB in one frame: a sanitized server on a busy machine reads it slowly.
    ASSERT_TRUE((*ws)->Write(req.dump(), Within(300s), 300s));
    // The peer answers what the turn asks of it (its workspace) until the answer streams, then
    // stops reading.
    std::string streamed;
    // Reads until the first token. A frame with both method and id is a request from the server
    // and gets an answer; a frame with an id alone would be the answer to chat.send, which must
    // not come before the stream; other notifications are passed over.
    for (bool streaming = false; !streaming;) {
      auto m = (*ws)->Read();
      ASSERT_TRUE(m) << m.error().message();
      auto f = json::Value::parse(*m);
      if (f.contains("method") && f.contains("id")) {
        // Starts as a failure, so a method without a handler is answered with an error and the
        // server is not left waiting for a reply.
        Result<json::Value> out = Fail(std::string("not served here"));
        for (auto& [method, handler] : toolhost::WorkspaceHandlers()) {
          if (method == f["method"]) out = handler(Context::Background(), f.value("params", json::Value()));
        }
        const std::string answer = EncodeResponse(out ? ResultResponse(f["id"], std::move(*out))
                                                      : ErrorResponse(f["id"], kCodeFailure, out.error().message()));
        ASSERT_TRUE((*ws)->Write(answer, Within(10s), 10s));
      } else if (f.value("method", std::string()) == "chat.token") {
        // The first piece belongs to the stream too. Leaving it out would shift the text compared
        // with the stored reply at the end.
        streamed += f["params"]["delta"].get<std::string>();
        streaming = true;
      } else {
        ASSERT_FALSE(f.contains("id")) << "answered before it streamed: " << f.dump().substr(0, 300);
      }
    }
    // Nothing is read any more, so the socket buffers fill and then the connection's queue. The
    // other ends must be sent when the queue has reached its limit, since that is the state under
    // test.
    ASSERT_TRUE(Eventually([&] { return conn->writer().QueuedBytes() >= ConnWriter::kQueueBytes; }, 60s))
        << "the stream never filled the queue: " << sink_->Text().substr(0, 3000);
    // Stands in for other sessions ending. Their ids run from 1000 (1000 to 1004 for five ends)
    // and differ from this session's, which is how the reading loop tells them from the turn's own
    // end.
    for (int e = 0; e < ends; ++e) {
      server_->conns().BroadcastNotification(nullptr, "chat.done",
                                             json::Value{{"session_id", 1000 + e}, {"message_id", e + 1}}, true);
    }
    int others = 0;
    bool own_done = false;
    json::Value answer;
    // Drains the connection until the frame with an id, the answer. The loop stops there, so the
    // ends counted after it are those that came before the answer; one sent later would be missing
    // from the count.
    while (answer.is_null()) {
      auto m = (*ws)->Read();
      ASSERT_TRUE(m) << "cut after " << streamed.size() << " streamed bytes: " << m.error().message();
      auto f = json::Value::parse(*m);
      if (f.contains("id")) {
        answer = f;
      } else if (f["method"] == "chat.token") {
        streamed += f["params"]["delta"].get<std::string>();
      } else if (f["method"] == "chat.done") {
        if (f["params"]["session_id"] == sid) {
          own_done = true;
        } else {
          ++others;
        }
      }
    }
    // An answer also arrives when the turn is reported as failed, so the result has to be checked
    // for before its content is read.
    ASSERT_TRUE(answer.contains("result")) << "the finished turn was reported as failed: " << answer.dump().substr(0, 300);
    EXPECT_EQ(answer["id"], request_id);
    EXPECT_TRUE(own_done);
    EXPECT_EQ(others, ends);
    const std::string stored = answer["result"]["content"];
    EXPECT_NE(stored.find("011999"), std::string::npos);
    // Shows that no token was lost or reordered while the queue was full: the pieces read before
    // and after the pause join up to the stored text.
    EXPECT_EQ(streamed.substr(0, stored.size()), stored);
    EXPECT_EQ(Messages(sid).back().Content, stored);
    (*ws)->Close(1000, "bye", 5s);
    ws->reset();
    // The next round expects a single connection, so this one must have left the registry first.
    ASSERT_TRUE(Eventually([&] { return server_->conns().Connections().empty(); }, 10s));
  }
  // The log would name a connection that the server gave up on. None may appear in any of the
  // three rounds, as the slow reader was to be waited for.
  EXPECT_EQ(sink_->Text().find("connection closed"), std::string::npos) << sink_->Text();
}

// What a turn streams reaches the session's own watchers and the peer that sent it; every other
// connection hears only the turn's end.
TEST_F(ChatTest, StreamingReachesOnlyTheSessionsWatchers) {
  BindMain();
  const int64_t sid = NewSession();
  const int64_t elsewhere = NewSession();
  Client& caller = Dial();
  Client& watcher = Dial();
  Client& idle = Dial();
  Client& other = Dial();
  ASSERT_TRUE(Eventually([&] { return server_->conns().Connections().size() == 4; }));
  ASSERT_TRUE(watcher.Call(Within(5s), "session.attach", json::Value{{"session_id", sid}}));
  ASSERT_TRUE(other.Call(Within(5s), "session.attach", json::Value{{"session_id", elsewhere}}));
  const std::vector<std::string> methods{"chat.token", "chat.phase", "chat.usage", "tool.event", "chat.done"};
  // One listener and whether it should hear the stream. The client is held by reference, as the
  // fixture owns it.
  struct Peer {
    std::string name;
    Client& client;
    bool streams;
  };
  const std::vector<Peer> peers{{"the caller", caller, true},
                                {"a client attached to the session", watcher, true},
                                {"a connection that sent nothing", idle, false},
                                {"a client of another session", other, false}};
  // Held by pointer, so that a growing vector moves pointers and not recorders. A copied Recorder
  // would run the same unsubscribe functions twice.
  std::vector<std::unique_ptr<Recorder>> heard;
  for (const auto& p : peers) heard.push_back(std::make_unique<Recorder>(p.client, methods));
  auto r = rpc::ChatSend(caller, Within(10s), sid, "one two three", nullptr, nullptr);
  ASSERT_TRUE(r) << r.error().message();
  for (size_t i = 0; i < peers.size(); ++i) {
    SCOPED_TRACE(peers[i].name);
    // The turn's end is sent to all four and follows the stream, so once it is here a missing
    // token or phase is known to have been withheld and not to be merely late.
    ASSERT_TRUE(heard[i]->WaitFor("chat.done"));
    EXPECT_EQ(heard[i]->Of("chat.done")[0]["session_id"], sid);
    // Compares two booleans: "heard at least one" must equal "should hear the stream", which
    // covers the two peers that must and the two that must not in one line.
    EXPECT_EQ(!heard[i]->Of("chat.token").empty(), peers[i].streams);
    EXPECT_EQ(!heard[i]->Of("chat.phase").empty(), peers[i].streams);
  }
}

// Two clients send to one session. The second request is neither refused nor mixed into the first
// turn; it waits and then runs as a turn of its own.
TEST_F(ChatTest, ASecondSendForTheSessionWaitsForTheFirstTurnThenRuns) {
  BindMain();
  mock_->delay = 20ms;
  const int64_t sid = NewSession();
  Client& a = Dial();
  Client& b = Dial();
  std::atomic<bool> a_streaming{false};
  // Carries the first call's result out of its thread. It is read after the join, when the value
  // is sure to be set.
  std::promise<Result<json::Value>> first;
  std::thread ta([&] {
    first.set_value(rpc::ChatSend(
        a, Within(20s), sid, "one two three four five six seven eight", [&](const std::string&) { a_streaming = true; },
        nullptr));
  });
  // A token from the first turn proves that it holds the session. Without this wait the second
  // client's request might get there first.
  ASSERT_TRUE(Eventually([&] { return a_streaming.load(); }));
  // Asked mid-turn, the attach says so.
  json::Value att;
  ASSERT_TRUE(b.Call(Within(5s), "session.attach", json::Value{{"session_id", sid}}, &att));
  EXPECT_EQ(att["turn_in_flight"], true);
  // Blocks this thread until the second turn is done, and with it the first, so the join that
  // follows has little left to wait for.
  auto second = rpc::ChatSend(b, Within(20s), sid, "later words", nullptr, nullptr);
  ta.join();
  auto r1 = first.get_future().get();
  ASSERT_TRUE(r1) << r1.error().message();
  ASSERT_TRUE(second) << second.error().message();
  // The second turn's user message was stored after the first turn's reply.
  int64_t later_user = 0;
  for (const auto& m : Messages(sid)) {
    if (m.Role == "user" && m.Content == "later words") later_user = m.ID;
  }
  // Message ids grow in the order of storing, so the two comparisons give the sequence: first
  // reply, second user message, second reply.
  EXPECT_GT(later_user, (*r1)["id"].get<int64_t>());
  EXPECT_GT((*second)["id"].get<int64_t>(), later_user);
}

// Cancels through the server's gate while the reply streams. The caller must get an error, the
// transcript must record it, and the session must be free afterwards.
TEST_F(ChatTest, CancellingARunningTurnFailsItAndStoresTheError) {
  BindMain();
  // Sixteen words and a delay leave the turn running long enough for the cancel to reach it after
  // the first token.
  mock_->delay = 50ms;
  const int64_t sid = NewSession();
  Client& caller = Dial();
  std::atomic<bool> first{false};
  std::promise<Result<json::Value>> done;
  std::thread sender([&] {
    done.set_value(rpc::ChatSend(caller, Within(10s), sid, "a b c d e f g h i j k l m n o p",
                                 [&](const std::string&) { first = true; }, nullptr));
  });
  ASSERT_TRUE(Eventually([&] { return first.load(); }));
  EXPECT_TRUE(server_->gate().turnInFlight(sid));
  // Sent while the flag above says that a turn is in flight; a cancel before the turn began or
  // after it ended would test something else.
  server_->gate().cancelTurn(sid);
  sender.join();
  auto r = done.get_future().get();
  ASSERT_FALSE(r);
  const RPCError* e = As<RPCError>(r.error());
  ASSERT_NE(e, nullptr);
  EXPECT_TRUE(e->persisted);
  EXPECT_EQ(Messages(sid).back().Role, "error");
  EXPECT_FALSE(server_->gate().turnInFlight(sid));
}

// ---- host tools inside a turn ----

TEST_F(ChatTest, ATurnsHostToolRunsOnTheCallerWhileTheOthersHearToolEvents) {
  BindMain();
  const int64_t sid = NewSession();
  Client& caller = Dial();
  Client& other = Dial();
  Attach(caller, sid);
  Attach(other, sid);  // a call's start goes to the session's watchers
  ASSERT_TRUE(Eventually([&] { return server_->conns().Connections().size() == 2; }));
  json::Value asked;
  // Keeps the request for the checks below, streams the text and then answers with the same text.
  // The stored size expected further down is that of one copy, 19 bytes, so the answer does not
  // add to what was streamed.
  caller.OnRequest("tool.run", [&](const Context&, const json::Value& p) -> Result<json::Value> {
    asked = p;
    caller.Notify("tool.output", ToolOutputEvent{p["call_id"], "stdout", "hi from the caller\n"}.ToJSON());
    return json::Value{{"output", "hi from the caller\n"}};
  });
  Recorder mine(caller, {"tool.event", "chat.done"});
  Recorder theirs(other, {"tool.event", "chat.done"});
  // Content of the form TOOL:name:args makes the mock model ask for that tool with those
  // arguments, which the request recorded in asked confirms.
  auto r = rpc::ChatSend(caller, Within(20s), sid, R"(TOOL:shell:{"cmd":"echo hi"})", nullptr, nullptr);
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_TRUE(asked.is_object()) << "the caller was asked to run the tool";
  EXPECT_EQ(asked["tool"], "shell");
  EXPECT_EQ(asked["args"], (json::Value{{"cmd", "echo hi"}}));
  EXPECT_EQ(asked["cwd"], tmp_.path());
  // The id sent to the peer is the store's own row id, so it leads straight to the record of the
  // call.
  const int64_t call_id = asked["call_id"];
  auto row = db::ToolCallByID(*db_, ctx_, call_id);
  ASSERT_TRUE(row) << row.error().message();
  EXPECT_EQ(row->Tool, "shell");
  EXPECT_EQ(row->SessionID, sid);
  EXPECT_NE(row->Output.find("hi from the caller"), std::string::npos) << row->Output;
  // The tool's answer reached the model, whose reply ended the turn.
  bool answered = false;
  for (const auto& m : Messages(sid)) answered |= m.Role == "tool" && m.Content.find("hi from the caller") != std::string::npos;
  EXPECT_TRUE(answered);

  ASSERT_TRUE(theirs.WaitFor("chat.done"));
  auto evs = theirs.Of("tool.event");
  ASSERT_EQ(evs.size(), 2u);
  EXPECT_EQ(evs[0]["phase"], "started");
  EXPECT_EQ(evs[0]["call_id"], call_id);
  EXPECT_EQ(evs[1]["phase"], "done");
  EXPECT_EQ(evs[1]["output_size"], std::string("hi from the caller\n").size());
  // The caller is attached like the other client, so it is left out for running the tool and not
  // for lack of watching. The list can be read at once because the answer has already arrived.
  EXPECT_TRUE(mine.Of("tool.event").empty()) << "the caller ran the tool itself";
}

// The project's host is a registered name, so the tool must run there and not on the caller. The
// roles of the events turn round as well: the caller hears them, and the host that ran the tool
// does not.
TEST_F(ChatTest, ATurnsHostToolGoesToTheNamedHostAndTheCallerHearsIt) {
  BindMain();
  AddProject("remote", "build");
  const int64_t sid = NewSession("remote");
  Client& caller = Dial();
  Client& host = Dial();
  // Counts on the client's thread and is read by the test, hence the atomic. The caller does have
  // a handler, so a request sent to the wrong peer would succeed and show up in the count.
  std::atomic<int> caller_runs{0};
  caller.OnRequest("tool.run", [&](const Context&, const json::Value&) -> Result<json::Value> {
    caller_runs++;
    return json::Value{{"output", "wrong peer"}};
  });
  host.OnRequest("tool.run", [&](const Context&, const json::Value&) -> Result<json::Value> {
    return json::Value{{"output", "built on the host"}};
  });
  // The name must equal the project's host, and the call has to be answered before the turn is
  // sent; until then the host counts as not registered and the turn would be refused.
  ASSERT_TRUE(host.Call(Within(5s), "toolhost.register",
                        json::Value{{"name", "build"}, {"hostname", "box"}, {"username", "ann"}, {"pid", 7}}));
  Recorder caller_hears(caller, {"tool.event"});
  Recorder host_hears(host, {"tool.event", "chat.done"});
  auto r = rpc::ChatSend(caller, Within(20s), sid, R"(TOOL:shell:{"cmd":"make"})", nullptr, nullptr);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(caller_runs.load(), 0);
  bool answered = false;
  for (const auto& m : Messages(sid)) answered |= m.Role == "tool" && m.Content.find("built on the host") != std::string::npos;
  EXPECT_TRUE(answered);
  auto evs = caller_hears.Of("tool.event");
  ASSERT_EQ(evs.size(), 2u);
  EXPECT_EQ(evs[0]["phase"], "started");
  EXPECT_EQ(evs[1]["phase"], "done");
  // The end of the turn comes after its tool events, so after this wait the empty list means that
  // none was sent to the host.
  ASSERT_TRUE(host_hears.WaitFor("chat.done"));
  EXPECT_TRUE(host_hears.Of("tool.event").empty());
}

// A tool that fails does not fail the turn. The error field is passed to the model as a message
// that begins with "ERROR: ", and the model goes on to end the turn normally.
TEST_F(ChatTest, AToolRunAnswerWithAnErrorReachesTheModelAsAFailure) {
  BindMain();
  const int64_t sid = NewSession();
  Client& caller = Dial();
  Attach(caller, sid);
  caller.OnRequest("tool.run", [&](const Context&, const json::Value&) -> Result<json::Value> {
    return json::Value{{"output", ""}, {"error", "the sandbox refused"}};
  });
  auto r = rpc::ChatSend(caller, Within(20s), sid, R"(TOOL:shell:{"cmd":"rm -rf /"})", nullptr, nullptr);
  ASSERT_TRUE(r) << r.error().message();
  std::string answer;
  for (const auto& m : Messages(sid)) {
    if (m.Role == "tool") answer = m.Content;
  }
  EXPECT_EQ(answer.rfind("ERROR: ", 0), 0u) << answer;
  EXPECT_NE(answer.find("the sandbox refused"), std::string::npos) << answer;
}

// Counts the model calls that start after the server began to drain.
class DrainWatchingModel : public agent::Provider {
 public:
  // The check for draining is passed in as a function and asked again at each model call, so the
  // answer is the server's state at that moment and not at construction.
  DrainWatchingModel(std::shared_ptr<agent::Provider> inner, std::function<bool()> draining)
      : inner_(std::move(inner)), draining_(std::move(draining)) {}
  // Counts at the start of a call and then hands everything on unchanged. A call that was already
  // running when the drain began is therefore not counted as one after it.
  agent::ChatOutcome Chat(const Context& ctx, const llm::ChatRequest& req, const agent::TextCallback& on_text,
                          const agent::WireCallback& on_wire) override {
    ++calls_;
    if (draining_()) ++after_drain_;
    return inner_->Chat(ctx, req, on_text, on_wire);
  }
  int calls() const { return calls_.load(); }
  int afterDrain() const { return after_drain_.load(); }

 private:
  std::shared_ptr<agent::Provider> inner_;
  std::function<bool()> draining_;
  // Atomic because the model is called on the server's threads while the test reads the counts.
  std::atomic<int> calls_{0};
  std::atomic<int> after_drain_{0};
};

// A drain that comes while a tool runs: the tool's host is cut off under it, and the turn ends
// with the drain's stop note instead of asking the model again.
TEST_F(ChatTest, ADrainDuringAToolCallEndsTheTurnWithItsStopNoteAndStartsNoModelCall) {
  BindMain();
  auto model = std::make_shared<DrainWatchingModel>(mock_, [this] { return server_->Draining(); });
  // Puts the counting model in the place of the one registered as "mock", which the alias bound
  // above leads to.
  svc_->SetProvider("mock", model);
  const int64_t sid = NewSession();
  Client& caller = Dial();
  Attach(caller, sid);
  std::promise<void> running;
  std::atomic<bool> told{false};
  caller.OnRequest("tool.run", [&](const Context&, const json::Value&) -> Result<json::Value> {
    // A promise may be set once; a second set_value throws. The exchange lets the first run of the
    // tool set it and any later one pass by.
    if (!told.exchange(true)) running.set_value();
    // Held until the drain has begun, then lost as a host that went away mid-call.
    for (int i = 0; i < 3000 && !server_->Draining(); ++i) std::this_thread::sleep_for(10ms);
    // Ends the tool with an error as soon as the drain shows, or after 3,000 waits of 10 ms, about
    // 30 seconds, so that a drain that never begins cannot hang the test.
    return Fail(std::string("tool host disconnected mid-call"));
  });
  auto sent = std::async(std::launch::async, [&] {
    return rpc::ChatSend(caller, Within(60s), sid, R"(TOOL:shell:{"cmd":"make"})", nullptr, nullptr);
  });
  // The drain must start while the tool runs, so the test waits for the handler to be entered. The
  // model has then been asked once, for the answer that requested the tool.
  ASSERT_EQ(running.get_future().wait_for(30s), std::future_status::ready);
  EXPECT_EQ(model->calls(), 1);
  // Drain may wait for the running turn, so it gets its own thread and this one stays free to take
  // the turn's result.
  std::thread drain([this] { server_->Drain(Within(30s)); });
  auto r = sent.get();
  drain.join();
  ASSERT_FALSE(r) << "the turn went on to a model answer";
  EXPECT_EQ(r.error().message(), "rpc -32000: " + std::string(kTurnDrainedText));
  EXPECT_EQ(model->afterDrain(), 0);
  // Still one call: after the tool failed, the model was not asked to react to it, which is what a
  // normal tool failure would lead to.
  EXPECT_EQ(model->calls(), 1);
  const auto msgs = Messages(sid);
  ASSERT_FALSE(msgs.empty());
  EXPECT_EQ(msgs.back().Role, "error");
  EXPECT_EQ(msgs.back().Content, kTurnDrainedText);
}

// A peer that leaves the output in what it streamed: the server asked for that, and reads the
// output from the store, on a turn (the row, the model's answer and the others' tool event) and on
// a runner that stores the stream itself.
TEST_F(ChatTest, AnOutputLeftInTheStreamIsReadFromTheStore) {
  BindMain();
  const int64_t sid = NewSession();
  Client& caller = Dial();
  Client& other = Dial();
  Attach(caller, sid);
  Attach(other, sid);
  ASSERT_TRUE(Eventually([&] { return server_->conns().Connections().size() == 2; }));
  json::Value asked;
  caller.OnRequest("tool.run", [&](const Context&, const json::Value& p) -> Result<json::Value> {
    asked = p;
    // The two pieces make 9 + 13 = 22 bytes. Skipping 3 drops the line break and two spaces at the
    // front, the next 17 are "built\none warning", and the last two line breaks are left over.
    caller.Notify("tool.output", ToolOutputEvent{p["call_id"], "stdout", "\n  built\n"}.ToJSON());
    caller.Notify("tool.output", ToolOutputEvent{p["call_id"], "stderr", "one warning\n\n"}.ToJSON());
    return json::Value{{"output_streamed", {{"skip", 3}, {"size", 17}}}, {"exit_code", 2}};
  });
  Recorder theirs(other, {"tool.event", "chat.done"});
  auto r = rpc::ChatSend(caller, Within(20s), sid, R"(TOOL:shell:{"cmd":"make"})", nullptr, nullptr);
  ASSERT_TRUE(r) << r.error().message();
  // The server offers this way of answering in the request itself, and the peer makes use of that
  // offer.
  EXPECT_EQ(asked["output_by_stream"], true);
  auto row = db::ToolCallByID(*db_, ctx_, asked["call_id"]);
  ASSERT_TRUE(row) << row.error().message();
  EXPECT_EQ(row->Output, "built\none warning");
  EXPECT_EQ(row->ExitCode, std::optional<int64_t>(2));
  std::string answer;
  for (const auto& m : Messages(sid)) {
    if (m.Role == "tool") answer = m.Content;
  }
  EXPECT_NE(answer.find("built\none warning"), std::string::npos) << answer;
  ASSERT_TRUE(theirs.WaitFor("chat.done"));
  auto evs = theirs.Of("tool.event");
  ASSERT_EQ(evs.size(), 2u);
  // The size told to the others is that of the output read from the stream, 17, and not the 22
  // bytes that were sent.
  EXPECT_EQ(evs[1]["output_size"], 17);

  // No output callback: the runner stored the stream, and reads the output back itself.
  ConnPtr conn;  // the caller's, dialled first
  // Ids grow with each connection, so the lowest one belongs to the caller. Newest would give the
  // other client, which has no tool.run handler.
  for (auto& c : server_->conns().Connections()) {
    if (!conn || c->id() < conn->id()) conn = c;
  }
  ConnRunner runner(server_->toolRuns(), conn, conn->conn_ctx, sid, tmp_.path(), {});
  auto own = runner.Run(Within(5s), ToolRow(sid, "shell", R"({"cmd":"make"})"), nullptr);
  ASSERT_TRUE(own) << own.error().message();
  EXPECT_EQ(own->output, "built\none warning");
  // The flag is off because the output in the result is already the final text; nobody has to
  // fetch it from the stream any more.
  EXPECT_FALSE(own->from_stream);
}

// What a call keeps of a peer's output past the bound: its beginning, one line saying how much
// of the middle was dropped, and its end (the last line the peer sent); at most the bound in all.
// how: "streamed" or "answered with". sent: the bytes the peer sent.
// one_line: the output has no line break, so one is put before the marker line.
void ExpectMiddleDropped(const std::string& output, const std::string& how, size_t sent, const std::string& last,
                         bool one_line = false) {
  const std::string opening = "[… ";
  const std::string closing = " bytes of output dropped here: the tool host " + how +
                              " more than 16 MiB; its beginning is above and its end below …]\n";
  // Sets a bound on both sides: the output must not exceed the limit, and it must come within 4
  // KiB of it, so that dropping far more than needed is caught too.
  EXPECT_LE(output.size(), toolhost::kMaxCommandOutput);
  EXPECT_GE(output.size(), toolhost::kMaxCommandOutput - 4096);
  const size_t at = output.find(closing);
  ASSERT_NE(at, std::string::npos) << output.substr(output.size() - std::min<size_t>(output.size(), 300));
  EXPECT_EQ(output.rfind(closing), at) << "said once";
  // Searches backwards from the closing words, so it finds the opening that belongs to this
  // marker.
  const size_t open = output.rfind(opening, at);
  ASSERT_NE(open, std::string::npos);
  // The marker stands where the kept end (its last MiB) begins.
  EXPECT_GT(open, toolhost::kMaxCommandOutput - (2u << 20));
  // stoul reads the digits and stops at the space after them, so the number can be taken from the
  // middle of the text.
  const size_t dropped = std::stoul(output.substr(open + opening.size()));
  // The length of what was inserted, from the opening bracket to the line break after the closing
  // one, plus the extra break put before the marker in one-line output. It must be taken off
  // before the kept bytes can be counted.
  const size_t marker_line = at + closing.size() - open + (one_line ? 1 : 0);
  EXPECT_EQ(output.size() - marker_line + dropped, sent) << "kept and dropped add up to what was sent";
  EXPECT_TRUE(output.ends_with(last)) << output.substr(output.size() - std::min<size_t>(output.size(), 300));
}

// A peer streaming more than a runner ever keeps has its middle dropped, once said, its end kept,
// and its call still ends: on a turn, whose output callback stores the stream, and on a runner
// storing it itself.
TEST_F(ChatTest, APeerStreamingPastTheOutputBoundHasItsMiddleDropped) {
  // Tens of MiB through a sanitized build on a busy machine take longer than the shell's own
  // minute: the bound is not what is tested here.
  svc_->ToolCallLimit = 10min;
  BindMain();
  const int64_t sid = NewSession();
  Client& caller = Dial();
  Attach(caller, sid);
  ASSERT_TRUE(Eventually([&] { return !server_->conns().Connections().empty(); }));
  // 1,023 letters and a line break are 1,024 bytes, so 1,024 lines make a piece of exactly 1 MiB.
  // Twenty pieces go past the bound of 16 MiB by 4 MiB and the last line.
  const std::string line = std::string(1023, 'x') + "\n";
  std::string mib;
  while (mib.size() < (1u << 20)) mib += line;
  constexpr int kPieces = 20;  // 20 MiB
  const std::string last = "3 tests FAILED\n";
  caller.OnRequest("tool.run", [&](const Context&, const json::Value& p) -> Result<json::Value> {
    for (int i = 0; i < kPieces; ++i) {
      caller.Notify("tool.output", ToolOutputEvent{p["call_id"], "stdout", mib}.ToJSON());
    }
    caller.Notify("tool.output", ToolOutputEvent{p["call_id"], "stdout", last}.ToJSON());
    // Claims the whole stream as the output, nothing skipped: 20 × 1,048,576 + 15 = 20,971,535
    // bytes. The peer states the full size although less of it is kept.
    return json::Value{{"output_streamed", {{"skip", 0}, {"size", kPieces * mib.size() + last.size()}}}};
  });
  const size_t sent = kPieces * mib.size() + last.size();

  auto r = rpc::ChatSend(caller, Within(600s), sid, R"(TOOL:shell:{"cmd":"yes"})", nullptr, nullptr);
  ASSERT_TRUE(r) << r.error().message();
  auto calls = db::ListToolCalls(*db_, ctx_, sid);
  ASSERT_TRUE(calls) << calls.error().message();
  ASSERT_EQ(calls->size(), 1u);
  // Going past the bound is not an error of the tool: the call still ends as "done".
  EXPECT_EQ((*calls)[0].Status, "done") << (*calls)[0].Error;
  {
    SCOPED_TRACE("turn");
    ExpectMiddleDropped((*calls)[0].Output, "streamed", sent, last);
  }

  ConnPtr conn = server_->conns().Connections().front();
  ConnRunner runner(server_->toolRuns(), conn, conn->conn_ctx, sid, tmp_.path(), {});
  // A row of its own, since the runner writes the stream to the row of the call it is given and
  // the turn's row is already full.
  db::ToolCall call = ToolRow(sid, "shell", R"({"cmd":"yes"})");
  auto own = runner.Run(Within(600s), call, nullptr);
  ASSERT_TRUE(own) << own.error().message();
  {
    SCOPED_TRACE("runner");
    ExpectMiddleDropped(own->output, "streamed", sent, last);
  }
}

// A peer's output past the bound is kept to it, its middle dropped and said once, whether the
// peer answers with it or streams it; the others hear the size that was stored, not what the peer
// claims. Output that is one line keeps its beginning and its end within that line.
TEST_F(ChatTest, APeersOutputPastTheBoundIsStoredBoundedAndReportedAsStored) {
  // Tens of MiB through a sanitized build on a busy machine take longer than the shell's own
  // minute: the bound is not what is tested here.
  svc_->ToolCallLimit = 10min;
  BindMain();
  const std::string line = std::string(1023, 'y') + "\n";
  std::string mib;
  while (mib.size() < (1u << 20)) mib += line;
  // The same size without any line break, which forces the cut to fall inside a line.
  const std::string mib_of_one_line(1u << 20, 'y');
  struct Case {
    const char* name;
    int answered_mib;  // the output in tool.run's answer
    int streamed_mib;  // streamed, the answer saying all of it is the output
    bool one_line;     // no newline anywhere in the output
  };
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
  // Under a sanitizer, reading an answer past the bound (tens of MiB) takes longer than the peer's
  // keepalive waits (a minute and more for 40 MiB under the thread sanitizer). The streamed case,
  // in frames of 1 MiB, runs there all the same.
  constexpr bool kAnswerIsQuick = false;
#else
  constexpr bool kAnswerIsQuick = true;
#endif
  const std::vector<Case> cases = {
      {"answered", 40, 0, false},
      {"streamed", 0, 20, false},
      {"answered as one line", 40, 0, true},
      {"streamed as one line", 0, 20, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Leaves out the answered cases where reading one large frame is too slow, and keeps the
    // streamed ones.
    if (c.answered_mib > 0 && !kAnswerIsQuick) continue;
    const int64_t sid = NewSession();
    Client& caller = Dial();
    Client& other = Dial();
    Attach(caller, sid);
    Attach(other, sid);
    const std::string& piece = c.one_line ? mib_of_one_line : mib;
    // Ends that differ from the filling, so that finding them proves that the kept end is the true
    // one. The one-line version has no line break, as the case requires.
    const std::string last = c.one_line ? "yyyEND" : "the last line\n";
    caller.OnRequest("tool.run",
                     [&caller, &piece, &last, c](const Context&, const json::Value& p) -> Result<json::Value> {
                       for (int i = 0; i < c.streamed_mib; ++i) {
                         caller.Notify("tool.output", ToolOutputEvent{p["call_id"], "stdout", piece}.ToJSON());
                       }
                       if (c.streamed_mib > 0) {
                         caller.Notify("tool.output", ToolOutputEvent{p["call_id"], "stdout", last}.ToJSON());
                         return json::Value{
                             {"output_streamed", {{"skip", 0}, {"size", c.streamed_mib * piece.size() + last.size()}}}};
                       }
                       std::string output;
                       output.reserve(c.answered_mib * piece.size() + last.size());
                       for (int i = 0; i < c.answered_mib; ++i) output += piece;
                       output += last;
                       return json::Value{{"output", std::move(output)}};
                     });
    Recorder theirs(other, {"tool.event", "chat.done"});
    auto r = rpc::ChatSend(caller, Within(600s), sid, R"(TOOL:shell:{"cmd":"yes"})", nullptr, nullptr);
    ASSERT_TRUE(r) << r.error().message();
    auto calls = db::ListToolCalls(*db_, ctx_, sid);
    ASSERT_TRUE(calls) << calls.error().message();
    ASSERT_EQ(calls->size(), 1u);
    const std::string& stored = (*calls)[0].Output;
    // One of the two numbers is 0 in each case, so the sum is what the peer sent. For "answered"
    // that is 40 MiB and the 14 bytes of the last line.
    const int mibs = c.answered_mib + c.streamed_mib;
    ExpectMiddleDropped(stored, c.answered_mib > 0 ? "answered with" : "streamed", mibs * piece.size() + last.size(),
                        last, c.one_line);
    if (c.one_line) {
      // The beginning is as much of the line as fits; the end, the line's last MiB.
      EXPECT_EQ(stored.find_first_not_of('y'), stored.find("\n[… "));
      // Counts the bytes after the last line break, which is the one that ends the marker line:
      // exactly the last MiB of the peer's single line.
      EXPECT_EQ(stored.size() - stored.rfind('\n') - 1, 1u << 20);
    }
    ASSERT_TRUE(theirs.WaitFor("chat.done", 30s));
    auto evs = theirs.Of("tool.event");
    ASSERT_EQ(evs.size(), 2u);
    EXPECT_EQ(evs[1]["phase"], "done");
    // The peer claimed or sent 20 or 40 MiB; the others are told the size in the store, so a
    // client that fetches the output finds as much as was announced.
    EXPECT_EQ(evs[1]["output_size"], stored.size());
  }
}

// ---- the runners ----

TEST_F(ChatTest, ACallerRunnerSendsToolRunAndRoutesItsStreamedOutput) {
  const int64_t sid = NewSession();
  Client& peer = Dial();
  ASSERT_TRUE(Eventually([&] { return Newest() != nullptr; }));
  ConnPtr conn = Newest();
  json::Value got;
  peer.OnRequest("tool.run", [&](const Context&, const json::Value& p) -> Result<json::Value> {
    got = p;
    const int64_t id = p["call_id"];
    peer.Notify("tool.output", ToolOutputEvent{id, "stdout", "line one\n"}.ToJSON());
    peer.Notify("tool.output", ToolOutputEvent{id, "stderr", "warn\n"}.ToJSON());
    return json::Value{{"output", "all done"}, {"exit_code", 3}};
  });
  // Drives the runner directly, without a turn or a model, so the request it sends and the pieces
  // it passes on can be checked by themselves.
  ConnRunner runner(server_->toolRuns(), conn, conn->conn_ctx, sid, tmp_.path(), {"s7"});
  db::ToolCall call = ToolRow(sid, "shell", R"({"cmd":"ls"})");
  std::vector<std::string> pieces;
  // Gets the stream's name and the text of each piece as it arrives. The two streams come through
  // the one callback in the order in which they were sent.
  auto r = runner.Run(Within(5s), call, [&](std::string_view s, std::string_view t) {
    pieces.push_back(std::string(s) + ":" + std::string(t));
  });
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->exit_code, 3);
  // The answer has its own output here, so that is the result. The streamed text went to the
  // callback and is not joined to it.
  EXPECT_EQ(r->output, "all done");
  EXPECT_EQ(pieces, (std::vector<std::string>{"stdout:line one\n", "stderr:warn\n"}));
  EXPECT_EQ(got["call_id"], call.ID);
  EXPECT_EQ(got["session_id"], sid);
  EXPECT_EQ(got["tool"], "shell");
  EXPECT_EQ(got["args"], (json::Value{{"cmd", "ls"}}));
  EXPECT_EQ(got["cwd"], tmp_.path());
  // The request carries a limit of one minute although this run's context ends after five seconds,
  // so the number is not derived from the context.
  EXPECT_EQ(got["timeout_ms"], 60000);
  EXPECT_EQ(got["dead_trees"], (json::Value{"s7"}));
  // The same runner answers no before the attach and yes after it, so it looks up the attachment
  // when asked and does not remember it from its construction.
  EXPECT_FALSE(runner.ClientLocus()) << "not attached";
  Attach(peer, sid);
  EXPECT_TRUE(runner.ClientLocus());
}

// Knowing a call's id is not enough to add to its output. The piece must come on the connection
// that runs the call, and while the call runs.
TEST_F(ChatTest, ToolOutputIsTakenOnlyFromTheCallsConnectionWhileItRuns) {
  const int64_t sid = NewSession();
  Client& peer = Dial();
  Client& stranger = Dial();
  ASSERT_TRUE(Eventually([&] { return server_->conns().Connections().size() == 2; }));
  ConnPtr conn;
  for (auto& c : server_->conns().Connections()) {
    if (!conn || c->id() < conn->id()) conn = c;
  }
  db::ToolCall call = ToolRow(sid, "shell", R"({"cmd":"ls"})");
  Gate stranger_sent;
  peer.OnRequest("tool.run", [&](const Context&, const json::Value&) -> Result<json::Value> {
    // Uses the real id of the running call, so nothing but the connection it comes from can be the
    // reason for dropping it.
    stranger.Notify("tool.output", ToolOutputEvent{call.ID, "stdout", "forged\n"}.ToJSON());
    // The stranger's frame has been read once its own later call is answered.
    (void)stranger.Call(Within(5s), "test.nosuch", std::nullopt);
    peer.Notify("tool.output", ToolOutputEvent{call.ID, "stdout", "real\n"}.ToJSON());
    return json::Value{{"output", "ok"}};
  });
  ConnRunner runner(server_->toolRuns(), conn, conn->conn_ctx, sid, tmp_.path(), {});
  std::string seen;
  auto r = runner.Run(Within(5s), call, [&](std::string_view, std::string_view t) { seen += t; });
  ASSERT_TRUE(r) << r.error().message();
  // Run has returned, so the pieces sent before the answer have been handled. The peer's own piece
  // is there and the stranger's is not.
  EXPECT_EQ(seen, "real\n");
  // After the run, the call's own peer cannot add to the stored row either.
  peer.Notify("tool.output", ToolOutputEvent{call.ID, "stdout", "late\n"}.ToJSON());
  // A method that the server does not know fails, and that is expected. The answer shows that the
  // notification sent before it on this connection has been read, so the row can be checked
  // without a pause.
  ASSERT_FALSE(peer.Call(Within(5s), "test.nosuch", std::nullopt));
  auto row = db::ToolCallByID(*db_, ctx_, call.ID);
  ASSERT_TRUE(row);
  EXPECT_EQ(row->Output.find("late"), std::string::npos);
  EXPECT_EQ(row->Output.find("forged"), std::string::npos);
}

// Runs one runner against a list of answers. Failures begin with "tool shell: " unless the text
// already begins with the tool's name, and output sent along with an error follows it on a new
// line, as in "killed by limit\npartial".
TEST_F(ChatTest, ToolRunAnswersThatAreErrorsOrUnreadableFailTheCall) {
  const int64_t sid = NewSession();
  Client& peer = Dial();
  ASSERT_TRUE(Eventually([&] { return Newest() != nullptr; }));
  ConnPtr conn = Newest();
  struct Case {
    std::function<Result<json::Value>()> answer;
    std::string want;  // "" for success
  };
  const std::vector<Case> cases = {
      {[] { return Result<json::Value>(Fail(std::string("boom"))); }, "tool shell: "},
      {[] { return json::Value{{"output", "partial"}, {"error", "killed by limit"}}; },
       "tool shell: killed by limit\npartial"},
      // A tool's own refusal names the tool already: it is not named twice.
      {[] { return Result<json::Value>(Fail(std::string("shell: the command was refused"))); },
       "shell: the command was refused"},
      {[] { return json::Value{{"output", "partial"}, {"error", "shell: killed by limit"}}; },
       "shell: killed by limit\npartial"},
      {[] { return json::Value("just text"); }, "tool shell: the tool host's answer cannot be read: "},
      {[] { return json::Value{{"output", 12}}; }, "tool shell: the tool host's answer cannot be read: "},
      {[] { return json::Value{{"output", "fine"}}; }, ""},
  };
  ConnRunner runner(server_->toolRuns(), conn, conn->conn_ctx, sid, tmp_.path(), {});
  for (size_t i = 0; i < cases.size(); ++i) {
    // Replaces the handler of the case before. The index is captured by value because the handler
    // runs on another thread and the loop variable changes.
    peer.OnRequest("tool.run", [&, i](const Context&, const json::Value&) { return cases[i].answer(); });
    db::ToolCall call = ToolRow(sid, "shell", R"({"cmd":"true"})");
    auto r = runner.Run(Within(5s), call, nullptr);
    if (cases[i].want.empty()) {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(r->output, "fine");
      continue;
    }
    ASSERT_FALSE(r) << "case " << i;
    EXPECT_EQ(r.error().message().rfind(cases[i].want, 0), 0u) << "case " << i << ": " << r.error().message();
  }
  // Refusals before anything is sent.
  db::ToolCall bad = ToolRow(sid, "shell", "{not json");
  auto r = runner.Run(Within(5s), bad, nullptr);
  ASSERT_FALSE(r);
  // Arguments that are not JSON give an error type of their own, so a caller can tell them from a
  // tool that failed.
  EXPECT_NE(As<agent::ArgsParseError>(r.error()), nullptr) << r.error().message();
  db::ToolCall unknown = ToolRow(sid, "nosuch", "{}");
  EXPECT_EQ(runner.Run(Within(5s), unknown, nullptr).error().message(), "tool \"nosuch\" is not in the registry");
}

// Three ways for a run to end early. A passed deadline still leaves time for a late answer, a
// cancel does not, and a lost connection fails the call with its own text.
TEST_F(ChatTest, ARunEndsOnCancelAtOnceOnDisconnectAndTakesALateAnswerWithinTheGrace) {
  const int64_t sid = NewSession();
  Client& peer = Dial();
  ASSERT_TRUE(Eventually([&] { return Newest() != nullptr; }));
  ConnPtr conn = Newest();
  ConnRunner runner(server_->toolRuns(), conn, conn->conn_ctx, sid, tmp_.path(), {});

  // Past the call's deadline the answer is still awaited a while.
  peer.OnRequest("tool.run", [](const Context&, const json::Value&) -> Result<json::Value> {
    std::this_thread::sleep_for(300ms);
    return json::Value{{"output", "slow but here"}};
  });
  // The answer takes 300 ms and the deadline passes after 50 ms, so a success here can come from
  // the extra waiting time alone.
  auto late = runner.Run(Within(50ms), ToolRow(sid, "shell", "{}"), nullptr);
  ASSERT_TRUE(late) << late.error().message();
  EXPECT_EQ(late->output, "slow but here");

  // A cancelled call returns at once, without the grace.
  auto release = std::make_shared<Gate>();
  auto started = std::make_shared<Gate>();
  // The gates are shared pointers held by the handler, because the run is given up while the
  // handler still waits and may go on after that.
  peer.OnRequest("tool.run", [release, started](const Context&, const json::Value&) -> Result<json::Value> {
    started->Open();
    release->Wait();
    return json::Value{{"output", "x"}};
  });
  auto [cctx, cancel] = Context::WithCancel(Context::Background());
  // Cancels after the handler has been entered, so the cancel meets a call in progress and not one
  // that is still to be sent.
  std::thread canceller([&, started] {
    started->Wait();
    cancel();
  });
  auto t0 = std::chrono::steady_clock::now();
  auto cancelled = runner.Run(cctx, ToolRow(sid, "shell", "{}"), nullptr);
  canceller.join();
  ASSERT_FALSE(cancelled);
  EXPECT_TRUE(Is(cancelled.error(), Canceled));
  // The peer is still held at its gate, so a run that waited for an answer would come back late.
  // Three seconds leave room for a busy machine.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);

  // A peer that goes away mid-call fails the call.
  auto started2 = std::make_shared<Gate>();
  peer.OnRequest("tool.run", [release, started2](const Context&, const json::Value&) -> Result<json::Value> {
    started2->Open();
    release->Wait();
    return json::Value{{"output", "x"}};
  });
  std::thread closer([&, started2] {
    started2->Wait();
    // Cuts the connection from the server's side without a closing exchange, which the runner sees
    // as a host that is gone.
    conn->ws().CloseNow();
  });
  auto dropped = runner.Run(Within(5s), ToolRow(sid, "shell", "{}"), nullptr);
  closer.join();
  // Opened after both runs have returned. It lets the two handlers that wait on this gate, the
  // cancelled one and the cut one, come to an end.
  release->Open();
  ASSERT_FALSE(dropped);
  EXPECT_EQ(dropped.error().message(), "tool host disconnected mid-call");
}

// Giving up a call on the server must also stop it at the peer: the handler's context is cancelled
// there, a tool.cancel names the call, and the connection stays open.
TEST_F(ChatTest, ACancelledRunIsCancelledOnThePeerThatRunsIt) {
  const int64_t sid = NewSession();
  Client& peer = Dial();
  ASSERT_TRUE(Eventually([&] { return Newest() != nullptr; }));
  ConnPtr conn = Newest();
  ConnRunner runner(server_->toolRuns(), conn, conn->conn_ctx, sid, tmp_.path(), {});
  auto started = std::make_shared<Gate>();
  auto ended = std::make_shared<std::promise<bool>>();
  peer.OnRequest("tool.run", [started, ended](const Context& ctx, const json::Value&) -> Result<json::Value> {
    started->Open();
    // Waits for the server to give up on the call, bounded so a peer never told still answers.
    std::mutex mu;
    std::condition_variable cv;
    std::unique_lock<std::mutex> lk(mu);
    auto [bounded, release] = Context::WithTimeout(ctx, 10s);
    // The predicate stays false, so the wait ends when the context does. The error then tells the
    // two causes apart: Canceled means that the server's word came through, while reaching the 10
    // second limit gives another error and the check fails.
    const bool cancelled = !bounded.Wait(lk, cv, [] { return false; }) && Is(bounded.Err().error(), Canceled);
    release();
    ended->set_value(cancelled);
    return Fail(Error("stopped"));
  });
  Recorder heard(peer, {"tool.cancel"});
  auto [cctx, cancel] = Context::WithCancel(Context::Background());
  std::thread canceller([&, started] {
    started->Wait();
    cancel();
  });
  const db::ToolCall row = ToolRow(sid, "shell", "{}");
  auto r = runner.Run(cctx, row, nullptr);
  canceller.join();
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), Canceled));
  auto told = ended->get_future();
  // The run returns at once on the server, possibly before the peer's handler has noticed. The 20
  // seconds cover the handler's own limit of 10.
  ASSERT_EQ(told.wait_for(20s), std::future_status::ready);
  EXPECT_TRUE(told.get()) << "the peer's run went on after the server gave it up";
  ASSERT_TRUE(heard.WaitFor("tool.cancel"));
  EXPECT_EQ(heard.Of("tool.cancel").at(0), (json::Value{{"call_id", row.ID}}));
  EXPECT_FALSE(peer.DoneContext().Done()) << "only the call ends, not the connection";
}

// Wraps a runner so that the session's watchers hear when a tool starts and ends. The connection
// passed to the wrapper is the one left out, since it runs the tool itself.
TEST_F(ChatTest, ANotifyingRunnerAnnouncesToolsToTheWatchersButNotThePeerRunningThem) {
  const int64_t sid = NewSession();
  Client& runner_peer = Dial();
  Client& watcher = Dial();
  Attach(watcher, sid);
  ASSERT_TRUE(Eventually([&] { return server_->conns().Connections().size() == 2; }));
  ConnPtr conn;
  for (auto& c : server_->conns().Connections()) {
    if (!conn || c->id() < conn->id()) conn = c;
  }
  runner_peer.OnRequest("tool.run", [](const Context&, const json::Value&) -> Result<json::Value> {
    return json::Value{{"output", "12345"}, {"exit_code", 1}};
  });
  Recorder runs(runner_peer, {"tool.event", "chat.phase"});
  Recorder watches(watcher, {"tool.event"});
  auto inner = std::make_shared<ConnRunner>(server_->toolRuns(), conn, conn->conn_ctx, sid, tmp_.path(), std::vector<std::string>{});
  NotifyingRunner n(server_->toolRuns(), sid, conn.get(), inner);
  db::ToolCall call = ToolRow(sid, "read_file", R"({"path":"a.txt"})");
  auto r = n.Run(Within(5s), call, nullptr);
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_TRUE(Eventually([&] { return watches.Of("tool.event").size() == 2; }));
  auto evs = watches.Of("tool.event");
  // The start carries the arguments as the text that is stored in the row, not as parsed JSON.
  EXPECT_EQ(evs[0], (json::Value{{"session_id", sid},
                                 {"call_id", call.ID},
                                 {"phase", "started"},
                                 {"tool", "read_file"},
                                 {"args", R"({"path":"a.txt"})"},
                                 {"output_format", "text"}}));
  // The end carries the size of the output, 5 for "12345", and not the output itself. An exit code
  // other than 0 is still reported as "done".
  EXPECT_EQ(evs[1], (json::Value{{"session_id", sid},
                                 {"call_id", call.ID},
                                 {"phase", "done"},
                                 {"tool", "read_file"},
                                 {"exit_code", 1},
                                 {"output_size", 5},
                                 {"output_format", "text"}}));
  // The running peer should hear nothing, so a sentinel on its connection marks the point after
  // which silence is proven.
  server_->conns().BroadcastNotification(nullptr, "chat.phase", json::Value{{"session_id", 0}, {"phase", "x"}}, true);
  ASSERT_TRUE(runs.WaitFor("chat.phase"));
  EXPECT_TRUE(runs.Of("tool.event").empty());
}

// The question tool goes to a person, so its place is chosen by attachment and not by who sent the
// turn. The client that attached last is asked, and a turn from a connection that is not attached
// is refused even when others are.
TEST_F(ChatTest, TheQuestionGoesToTheNewestAttachedClient) {
  const int64_t sid = NewSession();
  Client& sender = Dial();
  Client& later = Dial();
  Client& outsider = Dial();
  std::atomic<int> asked_sender{0}, asked_later{0};
  sender.OnRequest("tool.run", [&](const Context&, const json::Value&) -> Result<json::Value> {
    asked_sender++;
    return json::Value{{"output", "from sender"}};
  });
  later.OnRequest("tool.run", [&](const Context&, const json::Value&) -> Result<json::Value> {
    asked_later++;
    return json::Value{{"output", "from later"}};
  });
  ASSERT_TRUE(Eventually([&] { return server_->conns().Connections().size() == 3; }));
  auto conns = server_->conns().Connections();
  // Sorted by id, the connections stand in the order of dialling: 0 is the sender, 1 the later
  // client, 2 the outsider.
  std::sort(conns.begin(), conns.end(), [](const ConnPtr& a, const ConnPtr& b) { return a->id() < b->id(); });
  const db::ToolCall q = ToolRow(sid, "question", R"({"question":"which?"})");

  // Nobody attached.
  auto none = server_->toolRuns().resolveTurn(sid, conns[0], conns[0]->conn_ctx);
  ASSERT_TRUE(none) << none.error().message();
  EXPECT_FALSE((*none)->ClientLocus());
  EXPECT_EQ((*none)->Run(Within(5s), q, nullptr).error().message(),
            "question tool is unavailable: no interactive client is attached to this session");

  Attach(sender, sid);
  Attach(later, sid);
  auto turn = server_->toolRuns().resolveTurn(sid, conns[0], conns[0]->conn_ctx);
  ASSERT_TRUE(turn) << turn.error().message();
  EXPECT_TRUE((*turn)->ClientLocus());
  auto r = (*turn)->Run(Within(5s), q, nullptr);
  ASSERT_TRUE(r) << r.error().message();
  // The sender is attached and its turn is the one running, yet the later client answers, because
  // it attached after the sender.
  EXPECT_EQ(r->output, "from later");
  EXPECT_EQ(asked_sender.load(), 0);

  // The session has attached clients by now, so this refusal is about the connection itself and
  // has a different text from the one given when nobody is attached.
  auto from_outside = server_->toolRuns().resolveTurn(sid, conns[2], conns[2]->conn_ctx);
  ASSERT_TRUE(from_outside);
  EXPECT_FALSE((*from_outside)->ClientLocus());
  EXPECT_EQ((*from_outside)->Run(Within(5s), q, nullptr).error().message(),
            "question tool is unavailable: this connection is not the session's attached interactive client");
  (void)outsider;
}

// The turn keeps the host's name and not its connection. One resolved turn is used before the host
// leaves, after it has come back on a new connection, and once it is gone for good.
TEST_F(ChatTest, ANamedHostRunsTheToolsAndIsFoundAgainAfterReRegistering) {
  AddProject("remote", "build");
  const int64_t sid = NewSession("remote");
  Client& caller = Dial();
  auto reg = [&](Client& h) {
    // The output contains the address of the client that ran the tool, which tells the two hosts
    // apart although they register under the same name.
    h.OnRequest("tool.run", [&h](const Context&, const json::Value& p) -> Result<json::Value> {
      return json::Value{{"output", fmt::format("ran {} on {}", p["tool"].get<std::string>(),
                                                static_cast<const void*>(&h))}};
    });
    ASSERT_TRUE(h.Call(Within(5s), "toolhost.register",
                       json::Value{{"name", "build"}, {"hostname", "box"}, {"username", "ann"}, {"pid", 7}}));
  };
  Client& host1 = Dial();
  reg(host1);
  ASSERT_TRUE(Eventually([&] { return server_->conns().Connections().size() == 2; }));
  auto conns = server_->conns().Connections();
  std::sort(conns.begin(), conns.end(), [](const ConnPtr& a, const ConnPtr& b) { return a->id() < b->id(); });
  Recorder caller_hears(caller, {"tool.event"});
  Recorder host_hears(host1, {"tool.event", "chat.phase"});
  auto turn = server_->toolRuns().resolveTurn(sid, conns[0], conns[0]->conn_ctx);
  ASSERT_TRUE(turn) << turn.error().message();
  auto r = (*turn)->Run(Within(5s), ToolRow(sid, "shell", "{}"), nullptr);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->output, fmt::format("ran shell on {}", static_cast<const void*>(&host1)));
  ASSERT_TRUE(Eventually([&] { return caller_hears.Of("tool.event").size() == 2; }));
  server_->conns().BroadcastNotification(nullptr, "chat.phase", json::Value{{"session_id", 0}, {"phase", "x"}}, true);
  ASSERT_TRUE(host_hears.WaitFor("chat.phase"));
  EXPECT_TRUE(host_hears.Of("tool.event").empty());

  // The host comes back on a new connection: the same turn reaches it there.
  host1.Close();
  // Waits until the server has dropped the old registration, so the run further down cannot reach
  // the closed connection under this name.
  ASSERT_TRUE(Eventually([&] { return !server_->hosts().Has("build"); }));
  Client& host2 = Dial();
  reg(host2);
  auto again = (*turn)->Run(Within(5s), ToolRow(sid, "shell", "{}"), nullptr);
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(again->output, fmt::format("ran shell on {}", static_cast<const void*>(&host2)));

  host2.Close();
  ASSERT_TRUE(Eventually([&] { return !server_->hosts().Has("build"); }));
  // With nobody registered under the name, the run fails with a text that says how to start the
  // host, and the turn object itself remains usable.
  EXPECT_EQ((*turn)->Run(Within(5s), ToolRow(sid, "shell", "{}"), nullptr).error().message(),
            "tool host \"build\" is not registered — start it with 'kiv-agent tool-host -name build'");
}

// Guarded writes on host caller are supported: resolving such a turn (which happens for every
// turn) logs no warning.
TEST_F(ChatTest, ACallerProjectGuardingCommitsRunsWithoutWarnings) {
  db::Purpose pur;
  pur.Name = "careful";
  pur.Write = "branch";
  ASSERT_TRUE(db::AddPurpose(*db_, ctx_, pur));
  auto p = db::ProjectByName(*db_, ctx_, "app");
  ASSERT_TRUE(p);
  // Created through the store directly because the fixture's helper takes no purpose. For the same
  // reason the workspace has to be set by hand below; without it the turn could not be resolved.
  auto s = db::CreateSession(*db_, ctx_, "t", p->ID, "careful");
  ASSERT_TRUE(s) << s.error().message();
  ASSERT_TRUE(db::SetSessionWorkspace(*db_, ctx_, s->ID, tmp_.path()));
  Client& caller = Dial();
  ASSERT_TRUE(Eventually([&] { return Newest() != nullptr; }));
  ConnPtr conn = Newest();
  // Resolved twice, as two turns of the session would do, so that a warning logged on a later
  // resolve is caught as well.
  for (int i = 0; i < 2; ++i) {
    auto turn = server_->toolRuns().resolveTurn(s->ID, conn, conn->conn_ctx);
    ASSERT_TRUE(turn) << turn.error().message();
  }
  EXPECT_EQ(sink_->Text().find("level=WARN"), std::string::npos) << sink_->Text();
  (void)caller;
}

// File reads and the scan for skills take the same way to the peer as the tools do, answered by
// the workspace handlers that Dial registered.
TEST_F(ChatTest, FilesAndSkillsAreReadThroughTheHostRunner) {
  const int64_t sid = NewSession();
  {
    std::ofstream f(tmp_.Join("notes.txt"), std::ios::binary);
    // The length is given because the text holds a zero byte; built from the literal alone the
    // string would end after "bin". Reading the 7 bytes back shows that the content survives the
    // way through JSON.
    f << std::string("bin\0ary", 7);
  }
  Client& caller = Dial();
  ASSERT_TRUE(Eventually([&] { return Newest() != nullptr; }));
  ConnPtr conn = Newest();
  auto turn = server_->toolRuns().resolveTurn(sid, conn, conn->conn_ctx);
  ASSERT_TRUE(turn) << turn.error().message();
  // The name is relative and is looked up in the session's workspace, the temporary directory. The
  // limit of 1,024 bytes is well above the file's 7.
  auto data = (*turn)->ReadFile(Within(5s), "notes.txt", 1024);
  ASSERT_TRUE(data) << data.error().message();
  EXPECT_EQ(*data, std::string("bin\0ary", 7));
  auto missing = (*turn)->ReadFile(Within(5s), "absent.txt", 1024);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message().rfind("file read absent.txt: ", 0), 0u) << missing.error().message();
  toolhost::SkillScanParams sp;
  sp.session_id = sid;
  sp.cwd = tmp_.path();
  auto skills = (*turn)->ScanSkills(Within(5s), sp);
  ASSERT_TRUE(skills) << skills.error().message();
  // A workspace without skills is a successful scan with an empty list and not an error.
  EXPECT_TRUE(skills->skills.empty());
  (void)caller;
}

}  // namespace
}  // namespace kiv::rpc
