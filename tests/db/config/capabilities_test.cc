/*
 * Exercises the capability list that each model stores as a JSON array in its capabilities column.
 * Adding and removing work on one name and return the resulting list, while the import writers
 * replace the list as a whole. Results are checked both through the readers and by looking at the
 * raw column, since the stored text matters as well as the decoded list. A model must be
 * registered before its capabilities can be changed.
 */
#include "db/config/capabilities.h"

#include <thread>

#include <gtest/gtest.h>

#include "base/format.h"
#include "db/config/models.h"
#include "db/core/db.h"
#include "db/store_fixture.h"

namespace kiv::db {
namespace {

class CapabilitiesTest : public testing::ProviderStoreTest {
 protected:
  // The column name is joined into the SQL because a parameter can stand only for a value; the
  // model name is bound. The lookup ignores the provider, so a name should be used once per test.
  // Failures use EXPECT, as ASSERT cannot be used in a function that returns a value, and the
  // result is then an empty string.
  std::string Column(const std::string& column, const std::string& name) {
    std::string v;
    auto st = db_->QueryRow(ctx_, "SELECT " + column + " FROM models WHERE name = ?", name).Scan({&v});
    EXPECT_TRUE(st) << st.error().message();
    return v;
  }
  // Rows changed by writes on the handle's connection so far.
  int64_t Writes() { return Count("SELECT total_changes()"); }
};

TEST_F(CapabilitiesTest, CapabilityAddedTwiceIsKeptOnceWithoutASecondWrite) {
  MustAddModel("m");
  auto first = SetModelCapability(*db_, ctx_, p_.ID, "m", "vision");
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(*first, std::vector<std::string>{"vision"});
  // Taken after the first add, so an equal count later proves that the repeated add changed no
  // row, not even by writing the same list again.
  int64_t before = Writes();
  auto again = SetModelCapability(*db_, ctx_, p_.ID, "m", "vision");
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, std::vector<std::string>{"vision"});
  EXPECT_EQ(Writes(), before);

  auto more = SetModelCapability(*db_, ctx_, p_.ID, "m", "tools:web");
  ASSERT_TRUE(more);
  // New names go to the end; the list is not sorted.
  EXPECT_EQ(*more, (std::vector<std::string>{"vision", "tools:web"}));
  EXPECT_EQ(Column("capabilities", "m"), R"(["vision","tools:web"])");
}

// Two processes adding capabilities to one model at once: each read-then-write holds the write
// lock from its read, so neither overwrites the other's list.
TEST_F(CapabilitiesTest, ConcurrentCapabilityAddsFromTwoHandlesLoseNothing) {
  MustAddModel("m");
  // A second handle has its own connection to the database file, so the two threads contend as
  // separate processes would.
  auto other = DB::Open(tmp_.Join("agent.db"));
  ASSERT_TRUE(other) << other.error().message();
  constexpr int kEach = 100;
  auto add = [&](DB& db, const std::string& prefix) {
    for (int i = 0; i < kEach; ++i) {
      auto r = SetModelCapability(db, ctx_, p_.ID, "m", prefix + std::to_string(i));
      // Waiting for the lock must not surface as an error: an add that fails because the database
      // is busy fails the test.
      EXPECT_TRUE(r) << r.error().message();
    }
  };
  std::thread a([&] { add(*db_, "a"); });
  std::thread b([&] { add(**other, "b"); });
  // Both threads use the handles and the lambda by reference, so they must end before the list is
  // read and the locals are destroyed.
  a.join();
  b.join();
  auto list = modelCapabilities(*db_, ctx_, p_.ID, "m");
  ASSERT_TRUE(list);
  // The prefixes a and b keep the names distinct, so 100 adds from each thread must give 200
  // entries. One overwritten list would leave fewer.
  EXPECT_EQ(list->size(), 2u * kEach);
}

TEST_F(CapabilitiesTest, CapabilityNames) {
  MustAddModel("m");
  struct Case {
    std::string cap;
    bool ok;
  };
  const Case cases[] = {{"a:b", true}, {"v.1", true}, {"x+y", true}, {"x-y", true}, {"A_9", true},
                        {"", false},   {"a b", false}, {"a/b", false}, {"é", false}};
  for (const auto& c : cases) {
    auto r = SetModelCapability(*db_, ctx_, p_.ID, "m", c.cap);
    if (c.ok) {
      EXPECT_TRUE(r) << c.cap << ": " << r.error().message();
    } else {
      ASSERT_FALSE(r) << c.cap;
      EXPECT_EQ(r.error().message(), "invalid capability " + Quote(c.cap) + " (must match ^[A-Za-z0-9._:+-]+$)");
    }
  }
  // The model must exist before the name is examined.
  auto missing = SetModelCapability(*db_, ctx_, p_.ID, "nope", "a b");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "not found");
}

TEST_F(CapabilitiesTest, RemovingTheLastCapabilityStoresAnEmptyList) {
  MustAddModel("m");
  MustAddModel("n");
  ASSERT_TRUE(SetModelCapability(*db_, ctx_, p_.ID, "m", "vision"));
  ASSERT_TRUE(SetModelCapability(*db_, ctx_, p_.ID, "n", "tools"));
  auto all = AllModelCapabilities(*db_, ctx_);
  ASSERT_TRUE(all);
  EXPECT_EQ(all->size(), 2u);

  auto left = RemoveModelCapability(*db_, ctx_, p_.ID, "m", "vision");
  ASSERT_TRUE(left) << left.error().message();
  EXPECT_TRUE(left->empty());
  // The column holds an empty array, not NULL or an empty string.
  EXPECT_EQ(Column("capabilities", "m"), "[]");
  all = AllModelCapabilities(*db_, ctx_);
  ASSERT_TRUE(all);
  // A model with an empty list is left out of the map, so only p/n remains. Keys are provider
  // name, slash, model name.
  EXPECT_EQ(*all, (std::map<std::string, std::vector<std::string>>{{"p/n", {"tools"}}}));
}

TEST_F(CapabilitiesTest, RemovingAMissingCapabilityNamesTheModel) {
  MustAddModel("org/m");
  auto r = RemoveModelCapability(*db_, ctx_, p_.ID, "org/m", "vision");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "model p/org/m has no capability \"vision\"");
  // An unknown model is ErrNotFound, unlike a known model that lacks the capability, which gets
  // the message above.
  EXPECT_TRUE(Is(RemoveModelCapability(*db_, ctx_, p_.ID, "nope", "vision"), ErrNotFound));
}

TEST_F(CapabilitiesTest, UndecodableCapabilitiesAreReported) {
  Model m = MustAddModel("m");
  // The text is valid JSON but an object, so decoding it as a list of strings has to fail.
  ASSERT_TRUE(db_->Exec(ctx_, "UPDATE models SET capabilities = '{\"a\":1}' WHERE id = ?", m.ID));
  auto a = modelCapabilities(*db_, ctx_, p_.ID, "m");
  ASSERT_FALSE(a);
  EXPECT_TRUE(a.error().message().starts_with("model " + std::to_string(p_.ID) + "/m capabilities: "))
      << a.error().message();
  auto b = ModelCapabilitiesByID(*db_, ctx_, m.ID);
  ASSERT_FALSE(b);
  EXPECT_TRUE(b.error().message().starts_with("model " + std::to_string(m.ID) + " capabilities: "))
      << b.error().message();
  // One undecodable row fails the whole listing instead of being skipped, and the message names
  // the model it came from.
  auto c = AllModelCapabilities(*db_, ctx_);
  ASSERT_FALSE(c);
  EXPECT_TRUE(c.error().message().starts_with("model p/m capabilities: ")) << c.error().message();
  EXPECT_TRUE(Is(ModelCapabilitiesByID(*db_, ctx_, 999), ErrNotFound));
}

TEST_F(CapabilitiesTest, ImportCapabilityWriter) {
  MustAddModel("m");
  // One bad name refuses the whole list: "ok" is not stored either, as the untouched column shows.
  auto bad = saveModelCapabilitiesOn(db_->conn(), ctx_, p_.ID, "m", {"ok", "no good"});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "invalid capability \"no good\" (must match ^[A-Za-z0-9._:+-]+$)");
  EXPECT_EQ(Column("capabilities", "m"), "[]");
  ASSERT_TRUE(saveModelCapabilitiesOn(db_->conn(), ctx_, p_.ID, "m", {"b", "a", "b"}));
  // The import writer keeps the order and the duplicates it is given, whereas adding one name at a
  // time drops a repeat.
  EXPECT_EQ(Column("capabilities", "m"), R"(["b","a","b"])");
  ASSERT_TRUE(saveModelCapabilitiesOn(db_->conn(), ctx_, p_.ID, "m", {}));
  EXPECT_EQ(Column("capabilities", "m"), "[]");
  EXPECT_TRUE(Is(saveModelCapabilities(*db_, ctx_, p_.ID, "nope", {"a"}), ErrNotFound));
}

}  // namespace
}  // namespace kiv::db
