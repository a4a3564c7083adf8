// The settings, todo, tool-list and stored-output families over the wire: a real client over TLS
// on loopback against a server on a real store file.
#include <gtest/gtest.h>

#include <string>

#include <fmt/format.h>

#include "db/core/db.h"
#include "db/projects/projects.h"
#include "db/transcript/attribute_pile.h"
#include "db/transcript/messages.h"
#include "db/transcript/repair.h"
#include "db/transcript/seed.h"
#include "db/transcript/sessions.h"
#include "db/transcript/toolcalls.h"
#include "db/work/todos.h"
#include "rpc/admin/dispatch_settings.h"
#include "store_server_fixture.h"

namespace kiv::rpc {
namespace {

class SettingsFamilyTest : public StoreServerTest {
 protected:
  // Records an unexpected error without ending the test, and hands back null in that case.
  json::Value Must(const std::string& method, std::optional<json::Value> params) {
    auto out = Call(method, std::move(params));
    EXPECT_TRUE(out) << method << ": " << out.error().message();
    return out ? *out : json::Value();
  }
  // An unexpected success yields an empty text and puts the reply into the failure message.
  std::string Refusal(const std::string& method, std::optional<json::Value> params) {
    auto out = Call(method, std::move(params));
    EXPECT_FALSE(out) << method << " answered " << out->dump();
    return out ? "" : out.error().message();
  }
  // Uses the project named local, which the tests do not create themselves. The title is the same
  // each time, so sessions are told apart by id alone. A failure gives 0.
  int64_t NewSession() {
    auto p = db::ProjectByName(*db_, ctx_, "local");
    EXPECT_TRUE(p) << p.error().message();
    if (!p) return 0;
    auto s = db::CreateSession(*db_, ctx_, "t", p->ID, "");
    EXPECT_TRUE(s) << s.error().message();
    return s ? s->ID : 0;
  }
  // A finished call of the session whose stored output is text.
  int64_t ToolCallWith(int64_t sid, const std::string& tool, const std::string& text) {
    // A tool call belongs to an assistant message, so one is stored first. The call's name is
    // built from that message's id, for example call_7 for message 7, which keeps repeated calls
    // within a test distinct.
    db::NewMessage m;
    m.SessionID = sid;
    m.Role = "assistant";
    auto a = db::AddMessage(*db_, ctx_, m);
    EXPECT_TRUE(a) << a.error().message();
    if (!a) return 0;
    auto row = db::CreateToolCall(*db_, ctx_, sid, a->ID, "call_" + std::to_string(a->ID), tool, "{}", {});
    EXPECT_TRUE(row) << row.error().message();
    if (!row) return 0;
    // The output is written in a separate step after the call's row exists, because it is
    // addressed by the row's id.
    EXPECT_TRUE(db::SetToolOutput(*db_, ctx_, row->ID, text));
    return row->ID;
  }
  std::string Output(int64_t sid, int64_t call, int64_t max) {
    auto v = Must("toolcall.output", ToolCallOutputParams{sid, call, max}.ToJSON());
    // The marker separates a reply without an output field from one whose output is empty.
    return v.value("output", std::string("<missing>"));
  }
};

// ---- settings ----

TEST_F(SettingsFamilyTest, SettingsListShowsTheDefaultOfANeverSetKey) {
  auto v = Must("settings.list", std::nullopt);
  ASSERT_TRUE(v["settings"].is_array());
  // A key that was never set is still listed, with its default value and an update time of 0.
  ASSERT_EQ(v["settings"].size(), 1u);
  EXPECT_EQ(v["settings"][0]["key"], "elision_notice");
  EXPECT_EQ(v["settings"][0]["value"], "off");
  EXPECT_EQ(v["settings"][0]["updated_at"], 0);
}

TEST_F(SettingsFamilyTest, SettingsSetAnswersTheStoredRowAndRefusesUnknownValuesWithTheKeyInFront) {
  auto v = Must("settings.set", SettingSetParams{"elision_notice", "trial"}.ToJSON());
  EXPECT_EQ(v["setting"]["key"], "elision_notice");
  EXPECT_EQ(v["setting"]["value"], "trial");
  // The two bounds fix the unit: a millisecond stamp of the same moment would be at least
  // 1,600,000,000,000 and exceed the upper one.
  EXPECT_GT(v["setting"]["updated_at"].get<int64_t>(), 1'600'000'000);
  EXPECT_LT(v["setting"]["updated_at"].get<int64_t>(), 100'000'000'000);  // seconds, not ms
  // A second request shows that the value was stored and not just echoed.
  EXPECT_EQ(Must("settings.list", std::nullopt)["settings"][0]["value"], "trial");

  EXPECT_EQ(Refusal("settings.set", SettingSetParams{"elision_notice", "maybe"}.ToJSON()),
            "rpc -32000: setting \"elision_notice\" does not take \"maybe\"; its values are [off on trial] (case "
            "matters)");
  // The refused value must not have replaced trial.
  EXPECT_EQ(Must("settings.list", std::nullopt)["settings"][0]["value"], "trial");
  EXPECT_EQ(Refusal("settings.set", std::nullopt), "rpc -32000: missing parameter \"params\": settings.set takes its parameters as a JSON object");
}

// ---- todo lists ----

TEST_F(SettingsFamilyTest, TodoListsAreShownByTitleWithoutRegardToCaseWithChildListTitles) {
  // The child list is made first because the parent's item needs its id. This order also puts
  // Release in front in the newest-first list below.
  auto child = db::CreateTodoListWithItems(*db_, ctx_, "Child steps", {{"c1", "do c1"}});
  ASSERT_TRUE(child) << child.error().message();
  auto parent = db::CreateTodoListWithItems(*db_, ctx_, "Release", {{"build", "run the build"}, {"ship", "ship it"}});
  ASSERT_TRUE(parent) << parent.error().message();
  auto items = db::TodoItems(*db_, ctx_, parent->ID);
  ASSERT_TRUE(items && items->size() == 2);
  auto linked = db::SetItemChildList(*db_, ctx_, (*items)[0].ID, child->ID);
  ASSERT_TRUE(linked) << linked.error().message();
  // Closing the second item leaves build as the only open one, hence 2 items and 1 open in the
  // listing.
  ASSERT_TRUE(db::UpdateTodoItem(*db_, ctx_, (*items)[1].ID, std::nullopt, std::nullopt, std::string("done")));

  auto lists = Must("todo.list", std::nullopt)["lists"];
  ASSERT_EQ(lists.size(), 2u);
  EXPECT_EQ(lists[0]["title"], "Release");  // newest first
  EXPECT_EQ(lists[0]["items"], 2);
  EXPECT_EQ(lists[0]["open"], 1);
  EXPECT_EQ(lists[1]["title"], "Child steps");

  auto shown = Must("todo.show", json::Value{{"title", "rELEASE"}});
  EXPECT_EQ(shown["list"]["id"], parent->ID);
  // The title was asked for in other letter case, and the reply carries the stored spelling.
  EXPECT_EQ(shown["list"]["title"], "Release");
  ASSERT_EQ(shown["items"].size(), 2u);
  EXPECT_EQ(shown["items"][0]["title"], "build");
  EXPECT_EQ(shown["items"][0]["child_list_id"], child->ID);
  EXPECT_EQ(shown["items"][0]["child_list_title"], "Child steps");
  // An item without a child list reads null for the id, while the title key is absent altogether.
  EXPECT_TRUE(shown["items"][1]["child_list_id"].is_null());
  EXPECT_FALSE(shown["items"][1].contains("child_list_title"));
  EXPECT_EQ(shown["items"][1]["state"], "done");
}

TEST_F(SettingsFamilyTest, AMissingTodoListHasItsOwnCodeAndNoLogLine) {
  // The quotes inside the title show that the message escapes them. Both methods answer -32001,
  // apart from the -32000 of the other refusals, so a client can recognise a missing list by its
  // code.
  for (const char* method : {"todo.show", "todo.delete"}) {
    EXPECT_EQ(Refusal(method, json::Value{{"title", "nope \"x\""}}), "rpc -32001: no todo list titled \"nope \\\"x\\\"\"")
        << method;
  }
  // A list that is not there is an ordinary answer, so the server's log must not report a failed
  // method.
  EXPECT_EQ(sink_->Text().find("method failed"), std::string::npos) << sink_->Text();
}

TEST_F(SettingsFamilyTest, TodoDeleteRemovesAListButNotOneUsedAsAChildList) {
  auto child = db::CreateTodoListWithItems(*db_, ctx_, "child", {{"c1", "do c1"}});
  auto parent = db::CreateTodoListWithItems(*db_, ctx_, "parent", {{"p1", "do p1"}});
  ASSERT_TRUE(child && parent);
  auto items = db::TodoItems(*db_, ctx_, parent->ID);
  ASSERT_TRUE(items && !items->empty());
  auto linked = db::SetItemChildList(*db_, ctx_, (*items)[0].ID, child->ID);
  ASSERT_TRUE(linked) << linked.error().message();

  EXPECT_EQ(Refusal("todo.delete", json::Value{{"title", "child"}}),
            "rpc -32000: delete todo list " + std::to_string(child->ID) +
                ": todo list is referenced as a child list by an item");
  // The refused delete leaves the child list in place.
  EXPECT_TRUE(db::GetTodoList(*db_, ctx_, child->ID));

  // The title is matched after trimming and without regard to case, and the reply gives the stored
  // title.
  EXPECT_EQ(Must("todo.delete", json::Value{{"title", " PARENT "}})["title"], "parent");
  EXPECT_FALSE(db::GetTodoList(*db_, ctx_, parent->ID));
  // Once the parent is deleted its item no longer refers to the child, so the delete refused above
  // now succeeds. Swapping the two deletes would fail.
  EXPECT_EQ(Must("todo.delete", json::Value{{"title", "child"}})["title"], "child");
  EXPECT_EQ(Must("todo.list", std::nullopt)["lists"].size(), 0u);
}

// ---- tool.list ----

TEST_F(SettingsFamilyTest, ToolListReportsTheLivePileOrARecordedTurn) {
  int64_t sid = NewSession();
  // Turn 0 asks for the tools as they stand now rather than for a recorded turn.
  auto live = Must("tool.list", ToolListParams{sid, 0}.ToJSON());
  EXPECT_EQ(live["session_id"], sid);
  EXPECT_EQ(live["turn_no"], 0);
  EXPECT_EQ(live["live"], true);
  ASSERT_TRUE(live["tools"].is_array());
  ASSERT_FALSE(live["tools"].empty());
  for (const auto& row : live["tools"]) {
    EXPECT_TRUE(row["name"].is_string());
    // A left-out tool always says why; a present one carries no reason.
    EXPECT_EQ(row.contains("reason"), !row["present"].get<bool>()) << row.dump();
  }

  // The message names session 1 literally, so this session has to be the first one created in a
  // fresh store.
  EXPECT_EQ(Refusal("tool.list", ToolListParams{sid, 3}.ToJSON()),
            "rpc -32000: turn 3 of session 1 not found; the session has recorded no turn yet (`tool list 1` shows it as "
            "it stands)");
  // An empty pile is enough to make turn 3 exist, and the request refused just before is then
  // answered.
  ASSERT_TRUE(db::RecordTurnAttributes(*db_, ctx_, sid, 3, 0, {}));
  auto recorded = Must("tool.list", ToolListParams{sid, 3}.ToJSON());
  EXPECT_EQ(recorded["turn_no"], 3);
  // With a turn on record the refusal points to the last one, 3, instead of to the live view.
  EXPECT_EQ(Refusal("tool.list", ToolListParams{sid, 4}.ToJSON()),
            "rpc -32000: turn 4 of session 1 not found; its last recorded turn is 3 (`tool list 1 --turn 3` shows it)");
  EXPECT_EQ(recorded["live"], false);
  // Tools left out of a turn are still listed, so the number of rows does not depend on the pile.
  EXPECT_EQ(recorded["tools"].size(), live["tools"].size());

  EXPECT_EQ(Refusal("tool.list", ToolListParams{sid + 100, 0}.ToJSON()),
            fmt::format("rpc -32000: session {} not found; `session list` shows the ones that exist", sid + 100));
}

// ---- toolcall.output ----

TEST_F(SettingsFamilyTest, ToolCallOutputCutsToTheAskedLimitKeepingHeadAndTail) {
  int64_t sid = NewSession();
  const std::string small = "short output\n";
  int64_t small_call = ToolCallWith(sid, "shell", small);
  // A limit of 0 means the default, and output shorter than that comes back unchanged.
  auto v = Must("toolcall.output", ToolCallOutputParams{sid, small_call, 0}.ToJSON());
  EXPECT_EQ(v["output"], small);
  EXPECT_EQ(v["output_format"], "text");

  // Holds 3,145,736 bytes, more than the largest limit served, so each case below has to cut. The
  // distinct ends show that both head and tail survive.
  std::string big = "HEAD" + std::string(3 * 1048576, 'x') + "TAIL";
  int64_t big_call = ToolCallWith(sid, "shell", big);
  // The limit asked for and the limit expected to apply.
  struct Case {
    int64_t max;
    size_t most;
  };
  // Zero and negative limits fall back to 65536, 5000 is taken as it is, and 5000000 is lowered to
  // 1048576.
  for (const Case& c : {Case{0, 65536}, Case{-5, 65536}, Case{5000, 5000}, Case{5000000, 1048576}}) {
    std::string out = Output(sid, big_call, c.max);
    EXPECT_LE(out.size(), c.most) << c.max;
    // The cut should use nearly all the room: for a limit of 5000 the result has between 4937 and
    // 5000 bytes, the marker included.
    EXPECT_GT(out.size(), c.most - 64) << c.max;
    EXPECT_TRUE(out.starts_with("HEADxxx")) << c.max;
    EXPECT_TRUE(out.ends_with("xxxTAIL")) << c.max;
    // The marker states the size before the cut, here 3145736.
    EXPECT_NE(out.find("[truncated: " + std::to_string(big.size()) + " bytes total]"), std::string::npos) << c.max;
  }
  // Too little room for the marker: a plain cut of the head.
  EXPECT_EQ(Output(sid, big_call, 10), "HEADxxxxxx");
}

TEST_F(SettingsFamilyTest, ToolCallOutputServesTheSeedChainOnly) {
  int64_t origin = NewSession();
  int64_t seeded = NewSession();
  int64_t other = NewSession();
  // Makes origin the seed of seeded. The third session has no link to either.
  ASSERT_TRUE(db::SetSessionSeedFrom(*db_, ctx_, seeded, origin));
  int64_t call = ToolCallWith(origin, "read_file", "file body");

  // A seeded session may read the calls of the session it was seeded from.
  EXPECT_EQ(Output(seeded, call, 0), "file body");
  EXPECT_EQ(Output(origin, call, 0), "file body");
  EXPECT_EQ(Refusal("toolcall.output", ToolCallOutputParams{other, call, 0}.ToJSON()),
            "rpc -32000: toolcall.output: call " + std::to_string(call) + " belongs to session " +
                std::to_string(origin) + ", which is not session " + std::to_string(other) +
                " or a seed ancestor of it");
  // The ancestor does not see its descendant's calls.
  int64_t child_call = ToolCallWith(seeded, "bash", "child");
  // The chain is followed only from a session to its ancestors, so origin is refused a call made
  // in seeded.
  EXPECT_NE(Refusal("toolcall.output", ToolCallOutputParams{origin, child_call, 0}.ToJSON()).find("seed ancestor"),
            std::string::npos);

  // A call id of 0 counts as not given and has its own message, apart from an id that matches no
  // call.
  EXPECT_EQ(Refusal("toolcall.output", ToolCallOutputParams{seeded, 0, 0}.ToJSON()),
            "rpc -32000: toolcall.output: call_id is required");
  EXPECT_EQ(Refusal("toolcall.output", ToolCallOutputParams{seeded, 999999, 0}.ToJSON()),
            "rpc -32000: toolcall.output 999999: not found");
}

TEST_F(SettingsFamilyTest, UnknownMethodsOfTheseFamiliesAreNotFound) {
  // A known family prefix is not enough; the method itself must exist, otherwise the JSON-RPC code
  // for an unknown method is answered.
  EXPECT_EQ(Refusal("settings.nope", std::nullopt), "rpc -32601: method not found: settings.nope");
}

}  // namespace
}  // namespace kiv::rpc
