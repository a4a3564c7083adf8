/*
 * Checks the tool host records and the lookups that ask who uses a host. The first tests create,
 * read, change and delete records; the later ones list the projects and live sessions tied to a
 * host name. Projects and sessions refer to a host by name alone, so those lookups work with or
 * without a record. A session's own host comes first, then its project's, then the nearest
 * ancestor's. Fixture state comes from StoreTest, and sessions are added through the local helper.
 */
#include "db/projects/toolhosts.h"

#include <memory>
#include <optional>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/log.h"
#include "db/core/db.h"
#include "db/store_fixture.h"

namespace kiv::db {
namespace {

class ToolHostsTest : public testing::StoreTest {
 protected:
  // A session row that leaves its title empty.
  int64_t AddSession(int64_t project_id, const std::string& own_host = "", int64_t ended_at = 0) {
    // An empty own_host leaves the choice to the project chain, and an ended_at of 0 means the
    // session is live.
    return InsertSession({.project_id = project_id, .title = "", .host = own_host, .ended_at = ended_at});
  }
};

TEST_F(ToolHostsTest, CreateReadListAndJSON) {
  auto empty = HostRecords(*db_, ctx_);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());

  // Added out of order so that the sorting shows. "Alpha" and "alpha" are two separate records,
  // because names are compared by byte.
  ASSERT_TRUE(CreateHostRecord(*db_, ctx_, {.Name = "zeta", .Hostname = "box2", .User = "bob"}));
  ASSERT_TRUE(CreateHostRecord(*db_, ctx_, {.Name = "Alpha", .Hostname = "", .User = "ann"}));
  ASSERT_TRUE(CreateHostRecord(*db_, ctx_, {.Name = "alpha", .Hostname = "box1", .User = ""}));

  auto all = HostRecords(*db_, ctx_);
  ASSERT_TRUE(all) << all.error().message();
  ASSERT_EQ(all->size(), 3u);
  EXPECT_EQ((*all)[0].Name, "Alpha");  // byte order
  EXPECT_EQ((*all)[1].Name, "alpha");
  EXPECT_EQ((*all)[2].Name, "zeta");

  auto rec = GetHostRecord(*db_, ctx_, "zeta");
  ASSERT_TRUE(rec);
  EXPECT_EQ(*rec, (HostRecord{.Name = "zeta", .Hostname = "box2", .User = "bob"}));
  EXPECT_EQ(json::Encode(rec->ToJSON()), R"({"name":"zeta","hostname":"box2","user":"bob"})");

  // An empty hostname is returned as empty; the record's name is not put in its place.
  auto pins = HostPins(*db_, ctx_, "Alpha");
  ASSERT_TRUE(pins);
  EXPECT_EQ(pins->Hostname, "");
  EXPECT_EQ(pins->User, "ann");
}

// The two reads treat an absent record differently. HostPins succeeds with empty fields, so a
// caller can use a host that has no record, while GetHostRecord reports ErrNotFound.
TEST_F(ToolHostsTest, MissingNameHasEmptyPinsButNoRecord) {
  auto pins = HostPins(*db_, ctx_, "ghost");
  ASSERT_TRUE(pins) << pins.error().message();
  EXPECT_EQ(pins->Hostname, "");
  EXPECT_EQ(pins->User, "");

  auto rec = GetHostRecord(*db_, ctx_, "ghost");
  ASSERT_FALSE(rec);
  EXPECT_TRUE(Is(rec.error(), ErrNotFound));
  EXPECT_EQ(rec.error().message(), "not found");  // unwrapped
}

TEST_F(ToolHostsTest, CreateOfExistingNameIsRefused) {
  ASSERT_TRUE(CreateHostRecord(*db_, ctx_, {.Name = "build", .Hostname = "a", .User = "u"}));
  // The second record differs in both other fields, so a silent overwrite would show in the
  // hostname read back below.
  auto st = CreateHostRecord(*db_, ctx_, {.Name = "build", .Hostname = "b", .User = "v"});
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().message().starts_with(R"(record tool host "build": )"))
      << st.error().message();
  // The added "record tool host" prefix must not hide the cause: callers still need to recognise a
  // duplicate name through the wrapped error.
  EXPECT_TRUE(IsUniqueViolation(st.error()));
  auto rec = GetHostRecord(*db_, ctx_, "build");
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->Hostname, "a");
}

TEST_F(ToolHostsTest, SetFieldRefusals) {
  ASSERT_TRUE(CreateHostRecord(*db_, ctx_, {.Name = "build", .Hostname = "a", .User = "u"}));
  struct Case {
    std::string name, field, want;
    bool not_found;
  };
  // A wrong field and a missing record must stay distinguishable, hence the not_found flag. Field
  // names are matched by exact case, and "name" is refused, so a record cannot be renamed this
  // way.
  const Case cases[] = {
      {"build", "Hostname", R"(unknown tool host field "Hostname" (want hostname or user))", false},
      {"build", "USER", R"(unknown tool host field "USER" (want hostname or user))", false},
      {"build", "name", R"(unknown tool host field "name" (want hostname or user))", false},
      {"build", "", R"(unknown tool host field "" (want hostname or user))", false},
      {"ghost", "hostname", R"(tool host "ghost": not found)", true},
      {"ghost", "user", R"(tool host "ghost": not found)", true},
  };
  for (const auto& c : cases) {
    auto r = SetHostRecordField(*db_, ctx_, c.name, c.field, "x");
    ASSERT_FALSE(r) << c.field;
    EXPECT_EQ(r.error().message(), c.want);
    EXPECT_EQ(Is(r.error(), ErrNotFound), c.not_found) << c.field;
  }
  // None of the refused calls may have touched the existing row.
  auto rec = GetHostRecord(*db_, ctx_, "build");
  ASSERT_TRUE(rec);
  EXPECT_EQ(*rec, (HostRecord{.Name = "build", .Hostname = "a", .User = "u"}));
}

TEST_F(ToolHostsTest, SetFieldStoresValueAsGiven) {
  ASSERT_TRUE(CreateHostRecord(*db_, ctx_, {.Name = "build", .Hostname = "a", .User = "u"}));

  // An empty value is valid and clears the field; it is not taken as "leave unchanged".
  auto r = SetHostRecordField(*db_, ctx_, "build", "user", "");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, (HostRecord{.Name = "build", .Hostname = "a", .User = ""}));

  // The quote, semicolon and comment dashes must come back unchanged, which holds only if the
  // value is bound as a parameter and not pasted into the statement.
  r = SetHostRecordField(*db_, ctx_, "build", "hostname", "b'; DROP TABLE tool_hosts; --");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->Hostname, "b'; DROP TABLE tool_hosts; --");

  // The value it already holds: still a success with the record.
  r = SetHostRecordField(*db_, ctx_, "build", "hostname", "b'; DROP TABLE tool_hosts; --");
  ASSERT_TRUE(r) << r.error().message();
  // Still empty from the first update, so setting the hostname leaves the user alone.
  EXPECT_EQ(r->User, "");
}

TEST_F(ToolHostsTest, DeleteRecordLeavesProjectsAlone) {
  ASSERT_TRUE(CreateHostRecord(*db_, ctx_, {.Name = "build", .Hostname = "a", .User = "u"}));
  // The project stores just the host's name, so deleting the record neither fails nor clears the
  // project. ProjectsPinningHost still finds it afterwards.
  InsertProject("svc", "build");
  ASSERT_TRUE(DeleteHostRecord(*db_, ctx_, "build"));
  EXPECT_TRUE(Is(GetHostRecord(*db_, ctx_, "build"), ErrNotFound));
  auto pinning = ProjectsPinningHost(*db_, ctx_, "build");
  ASSERT_TRUE(pinning);
  EXPECT_EQ(*pinning, std::vector<std::string>{"svc"});

  // A second delete is an error, not a silent success, and its message names the host while still
  // matching ErrNotFound.
  auto st = DeleteHostRecord(*db_, ctx_, "build");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), R"(tool host "build": not found)");
  EXPECT_TRUE(Is(st.error(), ErrNotFound));
}

TEST_F(ToolHostsTest, ProjectsPinningHostListsOnlyOwnHosts) {
  int64_t parent = InsertProject("web", "build");
  InsertProject("web/child", std::nullopt, parent);  // inherits
  InsertProject("api", "build");
  InsertProject("other", "elsewhere");
  auto names = ProjectsPinningHost(*db_, ctx_, "build");
  ASSERT_TRUE(names) << names.error().message();
  // Sorted by name, since "api" was inserted after "web". The inheriting child is left out because
  // its own column is empty.
  EXPECT_EQ(*names, (std::vector<std::string>{"api", "web"}));
  names = ProjectsPinningHost(*db_, ctx_, "nobody");
  ASSERT_TRUE(names);
  EXPECT_TRUE(names->empty());
}

TEST_F(ToolHostsTest, SessionsOnHostFollowsOwnHostThenProjectChain) {
  int64_t root = InsertProject("web", "build");
  int64_t child = InsertProject("web/child", std::nullopt, root);
  // Two levels below the project that sets the host, so the lookup has to climb past a parent that
  // sets none.
  int64_t grandchild = InsertProject("web/child/deep", std::nullopt, child);
  int64_t elsewhere = InsertProject("api", "other");
  int64_t unset = InsertProject("plain", std::nullopt);  // default host: caller

  int64_t s_root = AddSession(root);
  int64_t s_deep = AddSession(grandchild);
  int64_t s_pinned = AddSession(elsewhere, "build");     // own host beats the project's
  AddSession(root, "other");                            // own host elsewhere
  AddSession(elsewhere);                                // project elsewhere
  AddSession(unset);                                    // caller
  AddSession(root, "", /*ended_at=*/5);                 // ended
  int64_t s_child = AddSession(child);

  auto ids = SessionsOnHost(*db_, ctx_, "build");
  ASSERT_TRUE(ids) << ids.error().message();
  // The ids follow the order of insertion, not the depth of the project: s_child was added last
  // and comes last, although its project sits nearer the root than that of s_deep.
  EXPECT_EQ(*ids, (std::vector<int64_t>{s_root, s_deep, s_pinned, s_child}));

  ids = SessionsOnHost(*db_, ctx_, "other");
  ASSERT_TRUE(ids);
  // The two are the root session with its own host "other" and the unpinned session in "api". The
  // session in "api" pinned to "build" does not count.
  EXPECT_EQ(ids->size(), 2u);

  // Names are compared exactly.
  ids = SessionsOnHost(*db_, ctx_, "Build");
  ASSERT_TRUE(ids);
  EXPECT_TRUE(ids->empty());
}

TEST_F(ToolHostsTest, SessionsOnHostOfCallerOrEmptyIsEmpty) {
  int64_t unset = InsertProject("plain", std::nullopt);
  // A live session that falls back to the caller's host exists, so the empty results below come
  // from the names asked for and not from an empty store.
  AddSession(unset);
  for (const char* name : {"", "caller"}) {
    auto ids = SessionsOnHost(*db_, ctx_, name);
    ASSERT_TRUE(ids) << name;
    EXPECT_TRUE(ids->empty()) << name;
  }
}

TEST_F(ToolHostsTest, SessionsOnHostCountsInSessionsWhoseProjectCannotBeRead) {
  int64_t root = InsertProject("web", "build");
  int64_t s_root = AddSession(root);
  // A session pointing at a project row that is gone, as an old file may hold.
  ASSERT_TRUE(db_->Exec(ctx_, "PRAGMA foreign_keys = OFF"));
  // No project has id 9999, so this insert passes only while foreign keys are off. The results of
  // both inserts are checked after enforcement is back on; an ASSERT placed here could return
  // early and leave it off.
  auto orphan = db_->Exec(ctx_,
                          "INSERT INTO sessions(created_at, updated_at, project_id) "
                          "VALUES(1, 1, 9999)");
  auto orphan2 = db_->Exec(ctx_,
                           "INSERT INTO sessions(created_at, updated_at, project_id) "
                           "VALUES(1, 1, 9999)");
  ASSERT_TRUE(db_->Exec(ctx_, "PRAGMA foreign_keys = ON"));
  ASSERT_TRUE(orphan) << orphan.error().message();
  ASSERT_TRUE(orphan2) << orphan2.error().message();

  auto sink = std::make_shared<MemorySink>();
  // The default logger is shared by the whole process. It is put back right after the call and
  // before the assertions, since a failed ASSERT would leave the test with the memory sink still
  // installed.
  auto old = DefaultLogger();
  SetDefaultLogger(std::make_shared<Logger>(sink, Logger::Format::kStructured));
  auto ids = SessionsOnHost(*db_, ctx_, "build");
  SetDefaultLogger(old);

  ASSERT_TRUE(ids) << ids.error().message();
  // Sessions whose project cannot be resolved are counted in, so a caller asking whether a host is
  // in use gets the cautious answer. The call itself still succeeds.
  EXPECT_EQ(*ids, (std::vector<int64_t>{s_root, orphan->last_insert_id, orphan2->last_insert_id}));
  // One warning per session counted in on doubt.
  auto lines = sink->Lines();
  ASSERT_EQ(lines.size(), 2u) << sink->Text();
  for (const auto& line : lines) {
    EXPECT_NE(line.find("level=WARN"), std::string::npos) << line;
    EXPECT_NE(line.find("project_id=9999"), std::string::npos) << line;
  }
  // The second line belongs to the second orphan, so the warnings follow the order of the ids.
  EXPECT_NE(lines[1].find(fmt::format("session={}", orphan2->last_insert_id)), std::string::npos)
      << lines[1];
}

}  // namespace
}  // namespace kiv::db
