/*
 * Checks the ordered list of named attributes that is assembled for a session from its project,
 * purpose, model, server and caller, and the per-turn records that store such a list. Assembly
 * returns either the complete list or one error that names the cause. The record tests write lists
 * under a session and turn number, then read them back by turn, as the latest one, and as stored
 * JSON. Rows are changed through SQL where a test needs a state that it doesn't set up through the
 * ordinary functions.
 */
#include "db/transcript/attribute_pile.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/json.h"
#include "db/config/aliases.h"
#include "db/config/capabilities.h"
#include "db/core/db.h"
#include "db/config/models.h"
#include "db/projects/projects.h"
#include "db/config/providers.h"
#include "db/transcript/sessions.h"
#include "db/projects/attributes.h"
#include "db/store_fixture.h"

namespace kiv::db {
namespace {

using Strings = std::vector<std::string>;

// The helpers use EXPECT and return an empty value on failure, because gtest's fatal asserts don't
// work in functions that return a value.
class AttributePileTest : public testing::StoreTest {
 protected:
  // A session row of the project read back through the session reader.
  Session MustSession(int64_t project_id, const std::string& purpose = "", std::optional<int64_t> model_id = {},
                      std::optional<int64_t> parent_id = {}) {
    int64_t id = InsertSession(
        {.project_id = project_id, .title = "t", .parent_id = parent_id, .purpose = purpose, .model_id = model_id});
    auto s = GetSession(*db_, ctx_, id);
    EXPECT_TRUE(s) << s.error().message();
    return s ? *s : Session{};
  }
  // Drops the source of each attribute and keeps the order and any repeats. Tests that care about
  // sources call AssemblePile themselves.
  Strings PileNames(const Session& s, Runtime rt = {}) {
    auto pile = AssemblePile(*db_, ctx_, s, rt);
    EXPECT_TRUE(pile) << pile.error().message();
    Strings out;
    if (pile) {
      for (const auto& a : *pile) out.push_back(a.Name);
    }
    return out;
  }
};

TEST_F(AttributePileTest, FullPileInOrder) {
  MustAddProject("a", [](Project& p) { p.Base = "/src/app"; });
  MustAddProject("a/b");
  Project c = MustAddProject("a/b/c", [](Project& p) {
    p.Strategy = "worktree";
    // The empty language in the middle must yield no "project:lang:" entry, while "go" and "sql"
    // keep their order.
    p.Languages = Strings{"go", "", "sql"};
    p.Attributes = Strings{"team:infra"};
  });
  auto prov = AddProvider(*db_, ctx_, "p", "http://127.0.0.1:9/v1", "", "");
  ASSERT_TRUE(prov) << prov.error().message();
  auto m = AddModel(*db_, ctx_, prov->ID, "m", "");
  ASSERT_TRUE(m) << m.error().message();
  ASSERT_TRUE(SetModelCapability(*db_, ctx_, prov->ID, "m", "vision"));
  ASSERT_TRUE(AddModelAlias(*db_, ctx_, "vision", m->ID, ""));

  Session s = MustSession(c.ID, "review", m->ID);
  auto pile = AssemblePile(*db_, ctx_, s, Runtime{.Driven = true});
  ASSERT_TRUE(pile) << pile.error().message();
  // Compared as a whole vector, so order and source both matter: project facts first, then
  // session, purpose, model, server and caller. A path gives one "under" entry for each level,
  // outermost first: a, a/b, a/b/c. The purpose "review" adds two entries, its own name and a
  // write rule, each with a different source.
  const std::vector<Attribute> want = {
      {"project:name:a/b/c", "project"}, {"project:under:a", "project"},   {"project:under:a/b", "project"},
      {"project:under:a/b/c", "project"}, {"project:strategy:worktree", "project"}, {"project:lang:go", "project"},
      {"project:lang:sql", "project"},   {"team:infra", "project"},        {"purpose:review", "session"},
      {"write:no-commit", "purpose"},    {"model:m", "model"},             {"provider:p", "model"},
      {"cap:vision", "model"},           {"vision:available", "server"},   {"turn:driven", "caller"},
  };
  EXPECT_EQ(*pile, want);
}

TEST_F(AttributePileTest, SessionAndCallerFacts) {
  Project p = MustAddProject("app");
  Session parent = MustSession(p.ID);
  Session child = MustSession(p.ID, "", std::nullopt, parent.ID);
  // Driven is false here, so "turn:driven" must be absent, while the two true flags each add an
  // entry.
  Strings names = PileNames(child, Runtime{.Driven = false, .Attached = true, .HostUp = true});
  // The default strategy comes from resolution; whatever it is, it is listed once.
  Strings want = {"project:name:app", "project:under:app"};
  if (!MustGetProject("app").Strategy.empty()) want.push_back("project:strategy:" + MustGetProject("app").Strategy);
  // The parent id alone marks the session as a subagent. This entry comes after the project facts
  // and before those of the client and host.
  for (const char* n : {"session:subagent", "client:attached", "host:up"}) want.push_back(n);
  EXPECT_EQ(names, want);
}

TEST_F(AttributePileTest, DeletedPurposeGivesNoWriteAttribute) {
  Project p = MustAddProject("app");
  Session s = MustSession(p.ID, "gone-purpose");
  Strings names = PileNames(s);
  // The session keeps its purpose as plain text, so the name is still listed when no such purpose
  // exists. Only the write rule, which depends on the purpose's own definition, drops out.
  EXPECT_NE(std::find(names.begin(), names.end(), "purpose:gone-purpose"), names.end());
  for (const auto& n : names) EXPECT_FALSE(n.starts_with("write:")) << n;
}

TEST_F(AttributePileTest, DuplicatesStayAndValuesAreUnchanged) {
  Project p = MustAddProject("app", [](Project& p) {
    p.Attributes = Strings{"Team:Infra", "Team:Infra"};
  });
  Strings names = PileNames(MustSession(p.ID));
  // Neither duplicates nor upper-case letters are normalised: both copies of "Team:Infra" come
  // through as written.
  EXPECT_EQ(std::count(names.begin(), names.end(), "Team:Infra"), 2);
}

TEST_F(AttributePileTest, AssemblyFailures) {
  Project p = MustAddProject("app");
  // No project.
  Session none;
  // The session has an id but no project. The id appears in the message, and the error must still
  // match ErrNotFound under the added prefix.
  none.ID = 77;
  auto r = AssemblePile(*db_, ctx_, none, {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "session 77: project: not found");
  EXPECT_TRUE(Is(r.error(), ErrNotFound));

  // A reserved attribute stored on the row fails the whole assembly.
  ASSERT_TRUE(db_->Exec(ctx_, "UPDATE projects SET attributes = '[\"ok:1\",\"host:up\"]' WHERE name = 'app'"));
  // The stored list starts with "ok:1", which isn't what the error complains about. One reserved
  // entry rejects the whole list; it isn't skipped to return the rest.
  Session s = MustSession(p.ID);
  r = AssemblePile(*db_, ctx_, s, {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "project \"app\" holds an attribute that fails the attribute rules: attribute \"host:up\" uses the reserved "
            "\"host:\" namespace owned by the host source");

  // A model id that names no model.
  ASSERT_TRUE(db_->Exec(ctx_, "UPDATE projects SET attributes = NULL WHERE name = 'app'"));
  // Set on the struct and not saved, so assembly must take the model id from the session it is
  // given. The project's attributes were cleared first, otherwise the earlier error would be
  // returned instead.
  s.ModelID = 4242;
  r = AssemblePile(*db_, ctx_, s, {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), fmt::format("session {}: model 4242: not found", s.ID));
}

TEST_F(AttributePileTest, TurnRecords) {
  Project p = MustAddProject("app");
  Session s = MustSession(p.ID);
  auto latest_msg = LatestMessageID(*db_, ctx_, s.ID);
  ASSERT_TRUE(latest_msg);
  // The absence of messages and records is reported in different ways: the latest message id and
  // the count are 0 without an error, while reading a record gives ErrNotFound.
  EXPECT_EQ(*latest_msg, 0);
  EXPECT_EQ(*CountTurnAttributes(*db_, ctx_, s.ID), 0);
  EXPECT_TRUE(Is(LatestTurnAttributes(*db_, ctx_, s.ID).error(), ErrNotFound));
  EXPECT_TRUE(Is(GetTurnAttributes(*db_, ctx_, s.ID, 1).error(), ErrNotFound));

  ASSERT_TRUE(db_->Exec(ctx_, "INSERT INTO messages (session_id, role, content, created_at) VALUES (?, 'user', 'hi', 1)",
                        s.ID));
  auto msg = LatestMessageID(*db_, ctx_, s.ID);
  ASSERT_TRUE(msg);
  EXPECT_GT(*msg, 0);

  const std::vector<Attribute> one = {{"project:name:app", "project"}, {"host:up", "host"}};
  const std::vector<Attribute> two = {{"project:name:app", "project"}};
  ASSERT_TRUE(RecordTurnAttributes(*db_, ctx_, s.ID, 1, *msg, one));
  ASSERT_TRUE(RecordTurnAttributes(*db_, ctx_, s.ID, 2, *msg, two));
  // A session holds one record per turn number. The second write for turn 2 is refused, and the
  // check below that the latest list equals "two" shows that it didn't overwrite the first.
  auto dup = RecordTurnAttributes(*db_, ctx_, s.ID, 2, *msg, one);
  ASSERT_FALSE(dup);
  EXPECT_TRUE(dup.error().message().starts_with(fmt::format("record session attributes for session {}: ", s.ID)));
  // The database error must stay recognisable beneath the session prefix, so callers can tell a
  // repeated turn from other failures.
  EXPECT_TRUE(IsUniqueViolation(dup.error()));

  auto t1 = GetTurnAttributes(*db_, ctx_, s.ID, 1);
  ASSERT_TRUE(t1) << t1.error().message();
  EXPECT_EQ(t1->TurnNo, 1);
  EXPECT_EQ(t1->MessageID, *msg);
  EXPECT_EQ(t1->Attrs, one);
  auto latest = LatestTurnAttributes(*db_, ctx_, s.ID);
  ASSERT_TRUE(latest);
  EXPECT_EQ(latest->TurnNo, 2);
  EXPECT_EQ(latest->Attrs, two);
  EXPECT_EQ(*CountTurnAttributes(*db_, ctx_, s.ID), 2);

  std::string stored;
  // Reads the column directly to fix the stored format: an array of objects with name before
  // source.
  ASSERT_TRUE(db_->QueryRow(ctx_, "SELECT attributes FROM session_attributes WHERE turn_no = 1").Scan({&stored}));
  EXPECT_EQ(stored, R"([{"name":"project:name:app","source":"project"},{"name":"host:up","source":"host"}])");
  // Doubled braces are fmt's escape for literal ones. The creation time is set during the write,
  // so the expected text takes it from the record that was read.
  EXPECT_EQ(json::Encode(latest->ToJSON()),
            fmt::format(R"({{"turn_no":2,"message_id":{},"created_at":{},"attributes":[{{"name":"project:name:app",)"
                        R"("source":"project"}}]}})",
                        *msg, latest->CreatedAt));
}

TEST_F(AttributePileTest, UndecodableRecord) {
  Project p = MustAddProject("app");
  Session s = MustSession(p.ID);
  // The text is valid JSON, but its name is a number and it has no source, so it parses and then
  // can't be decoded as attributes.
  ASSERT_TRUE(db_->Exec(ctx_,
                        "INSERT INTO session_attributes (session_id, turn_no, attributes, created_at) "
                        "VALUES (?, 3, '[{\"name\":7}]', 1)",
                        s.ID));
  auto t = GetTurnAttributes(*db_, ctx_, s.ID, 3);
  ASSERT_FALSE(t);
  // Both readers report the damage instead of returning an empty list. Reading by number names the
  // turn, while reading the latest names just the session.
  EXPECT_TRUE(t.error().message().starts_with(fmt::format("session {} turn 3: decode attributes: ", s.ID)))
      << t.error().message();
  auto l = LatestTurnAttributes(*db_, ctx_, s.ID);
  ASSERT_FALSE(l);
  EXPECT_TRUE(l.error().message().starts_with(fmt::format("session {}: decode attributes: ", s.ID)))
      << l.error().message();
}

}  // namespace
}  // namespace kiv::db
