/*
 * Checks the sync record kept for a root project: commit, blob, time, a notice flag and the
 * KeepLocal and Drift lists. Three writers share that one row: one replaces it whole, one updates
 * where the config came from and what drifted, and one pins keys as local. Reading tells a missing
 * project, which is an error, from a project without a record, which is an empty optional.
 */
#include "db/projects/config_sync.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/json.h"
#include "db/core/db.h"
#include "db/projects/projects.h"
#include "db/store_fixture.h"

namespace kiv::db {
namespace {

using Strings = std::vector<std::string>;

class ConfigSyncTest : public testing::StoreTest {
 protected:
  void Seed() override { MustAdd("app"); }
  // The ASSERT leaves only this helper, not the calling test, which runs on after a failed add.
  void MustAdd(const std::string& name) { ASSERT_NE(MustAddProject(name).ID, 0) << name; }
  // Records a test failure on error and then returns nullopt, the same value as for no record.
  // Tests that expect an error call ConfigSyncState directly.
  std::optional<ConfigSyncRecord> State(const std::string& root) {
    auto r = ConfigSyncState(*db_, ctx_, root);
    EXPECT_TRUE(r) << r.error().message();
    return r ? *r : std::nullopt;
  }
  int64_t Rows() { return Count("SELECT COUNT(*) FROM config_sync"); }
};

TEST_F(ConfigSyncTest, StateOfProjectsWithoutRecord) {
  EXPECT_EQ(State("app"), std::nullopt);
  auto missing = ConfigSyncState(*db_, ctx_, "nope");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(Is(missing.error(), ErrNotFound));
  auto bad = ConfigSyncState(*db_, ctx_, "a//b");
  ASSERT_FALSE(bad);
  // A malformed name yields the validator's own message, with no prefix added.
  EXPECT_EQ(bad.error().message(), ValidProjectName("a//b").error().message());
}

TEST_F(ConfigSyncTest, SetWholeRecordAndReadBack) {
  // The values are positional: root, commit, blob, time, notice flag, KeepLocal, Drift. The two
  // lists come last and have the same form, so swapping those fields would still compile.
  ConfigSyncRecord rec{"app", "c1", std::string(40, 'a'), 1700000000, true, {"app.test"}, {"app/x"}};
  ASSERT_TRUE(SetConfigSync(*db_, ctx_, rec));
  EXPECT_EQ(State("app"), rec);
  // The whole record replaces the stored one.
  ConfigSyncRecord empty{.Root = "app"};
  ASSERT_TRUE(SetConfigSync(*db_, ctx_, empty));
  EXPECT_EQ(State("app"), empty);
  std::string keep, drift;
  ASSERT_TRUE(db_->QueryRow(ctx_, "SELECT keep_local, drift FROM config_sync WHERE root = 'app'").Scan({&keep, &drift}));
  EXPECT_EQ(keep, "[]");
  EXPECT_EQ(drift, "[]");
}

TEST_F(ConfigSyncTest, WritersRefuseBadOrMissingRoots) {
  struct Case {
    std::string root;
    bool not_found;
  };
  // "ghost" is a well-formed name without a project and gives ErrNotFound. The empty name and
  // "a//b" are malformed and must fail with a different error.
  for (const Case& c : {Case{"ghost", true}, Case{"", false}, Case{"a//b", false}}) {
    auto set = SetConfigSync(*db_, ctx_, ConfigSyncRecord{.Root = c.root});
    ASSERT_FALSE(set) << c.root;
    EXPECT_EQ(Is(set.error(), ErrNotFound), c.not_found) << c.root;
    auto prov = SetConfigSyncProvenance(*db_, ctx_, c.root, "c", "b", 1, {});
    ASSERT_FALSE(prov) << c.root;
    EXPECT_EQ(Is(prov.error(), ErrNotFound), c.not_found) << c.root;
    auto pin = PinConfigKeepLocal(*db_, ctx_, c.root, {"x.y"});
    ASSERT_FALSE(pin) << c.root;
    EXPECT_EQ(Is(pin.error(), ErrNotFound), c.not_found) << c.root;
  }
  EXPECT_EQ(Rows(), 0);
}

TEST_F(ConfigSyncTest, EmptyPinTouchesNothing) {
  // With no keys to pin, the call succeeds even for a missing or malformed root, which it refuses
  // when given a key.
  EXPECT_TRUE(PinConfigKeepLocal(*db_, ctx_, "ghost", {}));
  EXPECT_TRUE(PinConfigKeepLocal(*db_, ctx_, "a//b", {}));
  EXPECT_EQ(Rows(), 0);
}

TEST_F(ConfigSyncTest, PinMergesKeepLocalAndDrift) {
  ConfigSyncRecord rec{"app", "c1", "b1", 42, true, {"q"}, {"p", "r"}};
  ASSERT_TRUE(SetConfigSync(*db_, ctx_, rec));
  // "q" is already kept and "p" is given twice, so KeepLocal grows from {"q"} to {"q","p"}.
  // Pinning "p" also takes it out of Drift, leaving {"r"}.
  ASSERT_TRUE(PinConfigKeepLocal(*db_, ctx_, "app", {"p", "q", "p"}));
  auto got = State("app");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->KeepLocal, (Strings{"q", "p"}));
  EXPECT_EQ(got->Drift, (Strings{"r"}));
  EXPECT_EQ(got->Commit, "c1");
  EXPECT_EQ(got->Blob, "b1");
  EXPECT_EQ(got->SyncedAt, 42);
  EXPECT_TRUE(got->NoticeOnly);
}

TEST_F(ConfigSyncTest, PinWithoutRecordCreatesOne) {
  ASSERT_TRUE(PinConfigKeepLocal(*db_, ctx_, "app", {"app.model"}));
  ConfigSyncRecord want{.Root = "app", .KeepLocal = {"app.model"}};
  EXPECT_EQ(State("app"), want);
}

TEST_F(ConfigSyncTest, ProvenanceWithAndWithoutBlob) {
  ConfigSyncRecord rec{"app", "old", "oldblob", 1, true, {"k"}, {"d"}};
  ASSERT_TRUE(SetConfigSync(*db_, ctx_, rec));
  ASSERT_TRUE(SetConfigSyncProvenance(*db_, ctx_, "app", "new", "newblob", 99, {"d2", "d3"}));
  ConfigSyncRecord want{"app", "new", "newblob", 99, true, {"k"}, {"d2", "d3"}};
  EXPECT_EQ(State("app"), want);

  // An empty blob limits the write to Drift: the commit "ignored" and the time 123 are dropped,
  // and the empty list replaces {"d2","d3"}.
  ASSERT_TRUE(SetConfigSyncProvenance(*db_, ctx_, "app", "ignored", "", 123, {}));
  want.Drift = {};
  EXPECT_EQ(State("app"), want);

  // Without a blob on a root without a record: only the drift, everything else default.
  MustAdd("other");
  ASSERT_TRUE(SetConfigSyncProvenance(*db_, ctx_, "other", "c", "", 5, {"other/x"}));
  EXPECT_EQ(State("other"), (ConfigSyncRecord{.Root = "other", .Drift = {"other/x"}}));
}

TEST_F(ConfigSyncTest, RecordOutlivesItsProject) {
  MustAdd("tmp");
  ASSERT_TRUE(SetConfigSync(*db_, ctx_, ConfigSyncRecord{.Root = "tmp", .Commit = "c"}));
  // Deleting the project leaves its sync row in place. The read fails while the project is gone,
  // and a new project of the same name picks up the old record.
  ASSERT_TRUE(DeleteProject(*db_, ctx_, "tmp"));
  auto gone = ConfigSyncState(*db_, ctx_, "tmp");
  ASSERT_FALSE(gone);
  EXPECT_TRUE(Is(gone.error(), ErrNotFound));
  MustAdd("tmp");
  auto back = State("tmp");
  ASSERT_TRUE(back);
  EXPECT_EQ(back->Commit, "c");
  // The by-name look-up of a root carries it.
  auto p = ProjectByName(*db_, ctx_, "tmp");
  ASSERT_TRUE(p);
  ASSERT_TRUE(p->ConfigSync);
  EXPECT_EQ(p->ConfigSync->Commit, "c");
}

TEST_F(ConfigSyncTest, UndecodableListFailsTheRead) {
  // "{}" is valid JSON but no list, and it is planted with SQL because SetConfigSync writes
  // arrays. The read must fail instead of treating it as empty.
  ASSERT_TRUE(db_->Exec(ctx_, "INSERT INTO config_sync (root, keep_local) VALUES ('app', '{}')"));
  auto r = ConfigSyncState(*db_, ctx_, "app");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("read config sync state for app: ")) << r.error().message();
  // The pin reads inside its transaction and writes nothing.
  auto pin = PinConfigKeepLocal(*db_, ctx_, "app", {"x"});
  ASSERT_FALSE(pin);
  EXPECT_TRUE(pin.error().message().starts_with("read config sync state for app: "));
  std::string keep;
  ASSERT_TRUE(db_->QueryRow(ctx_, "SELECT keep_local FROM config_sync WHERE root = 'app'").Scan({&keep}));
  // The stored text is unchanged, so the failed pin did not replace the undecodable list with
  // {"x"}.
  EXPECT_EQ(keep, "{}");
}

TEST_F(ConfigSyncTest, NowIsUnixSeconds) {
  // Unix time in seconds has ten digits from 2001 until 2286; milliseconds would have thirteen
  // today.
  EXPECT_EQ(std::to_string(ConfigSyncNow()).size(), 10u);
}

}  // namespace
}  // namespace kiv::db
