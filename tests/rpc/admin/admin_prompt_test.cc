// The prompt family over the wire: versions of the base system prompt, prompt fragments with
// their partial updates, and the assembled prompt report, against a server on a real store file.
#include <gtest/gtest.h>

#include <string>

#include <fmt/format.h>

#include "db/config/fragments.h"
#include "db/config/prompts.h"
#include "db/core/db.h"
#include "db/projects/projects.h"
#include "db/transcript/apilog.h"
#include "db/transcript/attribute_pile.h"
#include "db/transcript/repair.h"
#include "db/transcript/sessions.h"
#include "rpc/admin/dispatch_prompt.h"
#include "store_server_fixture.h"

namespace kiv::rpc {
namespace {

// Drives the prompt, memory and api.log methods through Call and then checks the result twice, in
// the reply and by reading the store through db_ and ctx_. Must and Refusal wrap the two expected
// outcomes of a call, while Stored and ActiveVersion go round the wire, so a reply that merely
// echoes its input does not pass for a stored change.
class PromptFamilyTest : public StoreServerTest {
 protected:
  // A failed call is recorded with EXPECT, so the test goes on with a null value in place of the
  // reply. The streamed text is evaluated only when the expectation fails, which is why
  // out.error() can stand there without a check of its own.
  json::Value Must(const std::string& method, std::optional<json::Value> params) {
    auto out = Call(method, std::move(params));
    EXPECT_TRUE(out) << method << ": " << out.error().message();
    return out ? *out : json::Value();
  }
  // Gives back the error text for an exact comparison. If the call succeeds against expectation
  // the result is empty, so a comparison with a message fails as well and shows which refusal was
  // missing.
  std::string Refusal(const std::string& method, std::optional<json::Value> params) {
    auto out = Call(method, std::move(params));
    EXPECT_FALSE(out) << method << " answered " << out->dump();
    return out ? "" : out.error().message();
  }
  // A fragment that cannot be read yields a default-constructed one, so the field checks that
  // follow can still run after the recorded failure.
  db::PromptFragment Stored(const std::string& name) {
    auto f = db::GetPromptFragment(*db_, ctx_, name);
    EXPECT_TRUE(f) << f.error().message();
    return f ? *f : db::PromptFragment{};
  }
  // Answers -1 when no active prompt can be read, a value that no version compared here can have.
  int ActiveVersion() {
    auto a = db::ActiveSystemPrompt(*db_, ctx_);
    return a ? a->Version : -1;
  }
};

TEST_F(PromptFamilyTest, PromptSetAddsVersionsAndUseSwitchesTheActiveOne) {
  auto before = Must("prompt.list", std::nullopt)["versions"];
  // The store may already hold versions, so the expected numbers are worked out from the highest,
  // which comes first in the list. With 3 on top the two sets below give 4 and 5; with an empty
  // list they give 1 and 2.
  const int64_t first = before.empty() ? 1 : before[0]["version"].get<int64_t>() + 1;
  EXPECT_EQ(Must("prompt.set", json::Value{{"content", "you are careful"}})["version"], first);
  EXPECT_EQ(Must("prompt.set", json::Value{{"content", "you are brief"}})["version"], first + 1);
  // Setting a prompt also activates it; no prompt.use was sent yet.
  EXPECT_EQ(ActiveVersion(), first + 1);
  auto active = Must("prompt.get", std::nullopt);
  EXPECT_EQ(active["content"], "you are brief");
  EXPECT_EQ(active["active"], true);

  auto versions = Must("prompt.list", std::nullopt)["versions"];
  ASSERT_GE(versions.size(), 2u);
  EXPECT_EQ(versions[0]["version"], first + 1);  // highest first
  // The second entry is the version set just before, whose active flag was dropped when the newer
  // one took over.
  EXPECT_EQ(versions[1]["active"], false);

  // Switching back to an older version is allowed and adds no new one.
  EXPECT_EQ(Must("prompt.use", json::Value{{"version", first}})["version"], first);
  EXPECT_EQ(ActiveVersion(), first);
  EXPECT_EQ(Refusal("prompt.use", json::Value{{"version", 999}}),
            "rpc -32000: prompt version 999 not found; `prompt list` shows the ones that exist");
  // A refused switch must leave the earlier choice in force.
  EXPECT_EQ(ActiveVersion(), first);
  EXPECT_EQ(Refusal("prompt.set", json::Value{{"content", ""}}), "rpc -32000: system prompt cannot be empty");
  EXPECT_EQ(Refusal("prompt.set", std::nullopt), "rpc -32000: missing parameter \"params\": prompt.set takes its parameters as a JSON object");
}

TEST_F(PromptFamilyTest, FragmentAddFillsDefaultsFromTheCategoryTable) {
  // The parameters sent, followed by the category and sort order expected in the stored row.
  struct Case {
    json::Value params;
    std::string category;
    int sort_order;
  };
  // A missing category and an empty one both become purpose with order 30. An unknown category is
  // kept as written and gets 0. The last case sends 0 explicitly, which has to be stored as a
  // given value.
  const Case cases[] = {
      {json::Value{{"name", "only-name"}}, "purpose", 30},
      {json::Value{{"name", "mem"}, {"category", "memory"}}, "memory", 50},
      {json::Value{{"name", "odd"}, {"category", "unheard-of"}}, "unheard-of", 0},
      {json::Value{{"name", "blank-cat"}, {"category", ""}}, "purpose", 30},
      {json::Value{{"name", "zero"}, {"category", "standing"}, {"sort_order", 0}}, "standing", 0},
  };
  // The fragments added here stay in the store, and the duplicate check and the ordering checks
  // further down depend on them.
  for (const auto& c : cases) {
    const std::string name = c.params["name"];
    auto v = Must("prompt.fragment.add", c.params);
    EXPECT_EQ(v["name"], name);
    EXPECT_GT(v["id"].get<int64_t>(), 0);
    auto f = Stored(name);
    EXPECT_EQ(f.Category, c.category) << name;
    EXPECT_EQ(f.SortOrder, c.sort_order) << name;
    EXPECT_TRUE(f.Enabled) << name;
    EXPECT_EQ(f.Content, "") << name;
    EXPECT_TRUE(f.Requires.empty() && f.Forbids.empty()) << name;
  }
  auto off = Must("prompt.fragment.add", json::Value{{"name", "off"}, {"enabled", false}, {"requires", {"a:b"}}});
  EXPECT_FALSE(Stored("off").Enabled);
  EXPECT_EQ(Stored("off").Requires, std::vector<std::string>{"a:b"});

  // A name made only of blanks counts as missing.
  EXPECT_EQ(Refusal("prompt.fragment.add", json::Value{{"name", "  "}}),
            "rpc -32000: prompt fragment: name is required");
  // The name mem was taken in the loop above, so a second add is refused. Only the part naming the
  // fragment is compared, and the reason after it is left open.
  EXPECT_NE(Refusal("prompt.fragment.add", json::Value{{"name", "mem"}}).find("prompt fragment \"mem\": "),
            std::string::npos);

  auto list = Must("prompt.fragment.list", std::nullopt)["fragments"];
  std::vector<std::string> names;
  for (const auto& f : list) names.push_back(f["name"]);
  // Sort order, then name.
  auto pos = [&](const std::string& n) { return std::find(names.begin(), names.end(), n) - names.begin(); };
  // The orders are 0 for odd, 30 for blank-cat and only-name, and 50 for mem. The two at 30 are
  // told apart by name, b before o.
  EXPECT_LT(pos("odd"), pos("blank-cat"));
  EXPECT_LT(pos("blank-cat"), pos("only-name"));
  EXPECT_LT(pos("only-name"), pos("mem"));
}

TEST_F(PromptFamilyTest, FragmentSetChangesOnlyTheGivenFields) {
  Must("prompt.fragment.add", json::Value{{"name", "f"},
                                          {"content", "body"},
                                          {"requires", {"x:1", "y:2"}},
                                          {"forbids", {"z:3"}},
                                          {"category", "model"}});
  // Snapshot against which the later updates are compared, to show that fields not sent keep their
  // values.
  const auto base = Stored("f");
  // No sort order was sent, so 40 comes from the model category.
  EXPECT_EQ(base.SortOrder, 40);

  Must("prompt.fragment.set", json::Value{{"name", "f"}, {"enabled", false}});
  auto f = Stored("f");
  EXPECT_FALSE(f.Enabled);
  EXPECT_EQ(f.Content, base.Content);
  EXPECT_EQ(f.Requires, base.Requires);
  EXPECT_EQ(f.Forbids, base.Forbids);
  EXPECT_EQ(f.Category, base.Category);
  EXPECT_EQ(f.SortOrder, base.SortOrder);

  // An explicit null is treated like a field that was not sent, so the requires list survives.
  Must("prompt.fragment.set", json::Value{{"name", "f"}, {"requires", nullptr}, {"category", "memory"}});
  f = Stored("f");
  EXPECT_EQ(f.Requires, base.Requires);
  EXPECT_EQ(f.Category, "memory");
  EXPECT_EQ(f.SortOrder, 40);  // a new category alone keeps the order

  // Empty values differ by field: an empty array clears the list, empty content clears the text
  // and 0 is a real sort order, but an empty category changes nothing and memory stays.
  Must("prompt.fragment.set",
       json::Value{{"name", "f"}, {"requires", json::Value::array()}, {"content", ""}, {"sort_order", 0}, {"category", ""}});
  f = Stored("f");
  EXPECT_TRUE(f.Requires.empty());
  EXPECT_EQ(f.Forbids, base.Forbids);
  EXPECT_EQ(f.Content, "");
  EXPECT_EQ(f.SortOrder, 0);
  EXPECT_EQ(f.Category, "memory");

  EXPECT_EQ(Refusal("prompt.fragment.set", json::Value{{"name", "ghost"}, {"enabled", true}}),
            "rpc -32000: prompt fragment \"ghost\" not found; `prompt fragment list` shows the ones that exist");
  EXPECT_EQ(Refusal("prompt.fragment.set", json::Value{{"name", ""}, {"enabled", true}}),
            "rpc -32000: fragment name is required");
  // Here enabled has the wrong type. Searching backwards from position 0 tests that the message
  // starts with the prefix; the wording after it is not fixed.
  EXPECT_EQ(Refusal("prompt.fragment.set", json::Value{{"name", "f"}, {"enabled", "yes"}}).rfind("rpc -32000: ", 0),
            0u);
}

TEST_F(PromptFamilyTest, FragmentDeleteRemovesByTrimmedName) {
  Must("prompt.fragment.add", json::Value{{"name", "gone"}});
  // The lookup trims the name, yet the reply returns it as it was sent, blanks included.
  EXPECT_EQ(Must("prompt.fragment.delete", json::Value{{"name", " gone "}})["name"], " gone ");
  EXPECT_FALSE(db::GetPromptFragment(*db_, ctx_, "gone"));
  EXPECT_EQ(Refusal("prompt.fragment.delete", json::Value{{"name", "gone"}}),
            "rpc -32000: prompt fragment \"gone\" not found; `prompt fragment list` shows the ones that exist");
  EXPECT_EQ(Refusal("prompt.fragment.delete", json::Value{{"name", ""}}), "rpc -32000: fragment name is required");
}

TEST_F(PromptFamilyTest, ShowReportsTheLatestRecordedPileOrTheGivenOne) {
  // This fragment matches only when the attribute pile holds project:lang:rust, so its matched
  // flag reveals which pile the report was built from.
  Must("prompt.fragment.add",
       json::Value{{"name", "rusty"}, {"content", "use cargo"}, {"requires", {"project:lang:rust"}}});
  auto local = db::ProjectByName(*db_, ctx_, "local");
  ASSERT_TRUE(local);
  auto s = db::CreateSession(*db_, ctx_, "t", local->ID, "");
  ASSERT_TRUE(s) << s.error().message();
  // Records the attribute for turn 1 of the session. The first prompt.show sends no pile and has
  // to find this one.
  ASSERT_TRUE(db::RecordTurnAttributes(*db_, ctx_, s->ID, 1, 0,
                                       {db::Attribute{"project:lang:rust", "project"}}));
  // Gives null when the report lacks the fragment, which equals neither true nor false, so both
  // kinds of check fail on a missing row.
  auto row = [](const json::Value& report, const std::string& name) {
    for (const auto& r : report["fragments"]) {
      if (r["name"] == name) return r;
    }
    return json::Value();
  };
  auto recorded = Must("prompt.show", json::Value{{"session_id", s->ID}});
  EXPECT_EQ(row(recorded, "rusty")["matched"], true) << recorded.dump();
  ASSERT_TRUE(recorded["messages"].is_array());
  ASSERT_FALSE(recorded["messages"].empty());
  EXPECT_EQ(recorded["messages"][0]["role"], "system");
  // The fragment's text may sit in any of the messages, so the dump of each is searched.
  bool carried = false;
  for (const auto& m : recorded["messages"]) carried = carried || m.dump().find("use cargo") != std::string::npos;
  EXPECT_TRUE(carried);

  // An empty pile still counts as given: it replaces the recorded one, and the fragment stops
  // matching.
  auto empty = Must("prompt.show", json::Value{{"session_id", s->ID}, {"pile", json::Value::array()}});
  EXPECT_EQ(row(empty, "rusty")["matched"], false) << empty.dump();

  // With a pile in the parameters no session is needed.
  auto given = Must("prompt.show", json::Value{{"pile", {{{"name", "project:lang:rust"}, {"source", "project"}}}}});
  EXPECT_EQ(row(given, "rusty")["matched"], true);
}

}  // namespace
}  // namespace kiv::rpc

namespace kiv::rpc {
namespace {

TEST_F(PromptFamilyTest, MemoriesAreAddedListedNewestFirstAndDeleted) {
  EXPECT_EQ(Refusal("memory.add", json::Value{{"content", ""}}), "rpc -32000: memory content is empty");
  // Also shows that the refused empty memory left no row behind.
  EXPECT_EQ(Must("memory.list", std::nullopt)["memories"].size(), 0u);
  auto first = Must("memory.add", json::Value{{"content", "prefers tabs"}});
  auto second = Must("memory.add", json::Value{{"content", "ships on fridays"}});
  EXPECT_EQ(first["content"], "prefers tabs");
  // Ids grow with each add, so the second memory can be told from the first by its id.
  EXPECT_GT(second["id"].get<int64_t>(), first["id"].get<int64_t>());
  auto list = Must("memory.list", std::nullopt)["memories"];
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0]["content"], "ships on fridays");
  EXPECT_EQ(Must("memory.delete", json::Value{{"id", first["id"]}})["id"], first["id"]);
  // Deleting the same id twice is an error, not a silent success.
  EXPECT_EQ(Refusal("memory.delete", json::Value{{"id", first["id"]}}),
            fmt::format("rpc -32000: memory {} not found; `memory list` shows the ones that exist",
                        first["id"].get<int64_t>()));
  EXPECT_EQ(Must("memory.list", std::nullopt)["memories"].size(), 1u);
}

TEST_F(PromptFamilyTest, APILogAnswersTheSessionsEntriesInOrder) {
  auto local = db::ProjectByName(*db_, ctx_, "local");
  ASSERT_TRUE(local);
  auto s = db::CreateSession(*db_, ctx_, "t", local->ID, "");
  ASSERT_TRUE(s);
  // A session without log entries answers null here, not an empty array.
  EXPECT_TRUE(Must("api.log", json::Value{{"session_id", s->ID}})["entries"].is_null());
  ASSERT_TRUE(db::AppendAPILog(*db_, ctx_, s->ID, "request", "{\"a\":1}"));
  ASSERT_TRUE(db::AppendAPILogPinned(*db_, ctx_, s->ID, "response", "{\"error\":\"boom\"}"));
  auto entries = Must("api.log", json::Value{{"session_id", s->ID}})["entries"];
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0]["direction"], "request");
  // The pinned key is left out for an ordinary entry instead of being sent as false.
  EXPECT_FALSE(entries[0].contains("pinned"));
  EXPECT_EQ(entries[1]["pinned"], true);
  // The payload comes back as the text that was stored, not as parsed JSON.
  EXPECT_EQ(entries[1]["payload"], "{\"error\":\"boom\"}");
}

}  // namespace
}  // namespace kiv::rpc
