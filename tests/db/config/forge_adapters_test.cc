/*
 * Stores forge adapters and checks the binding the store keeps: one name belongs to one host, and
 * one host to one name. Names and hosts are trimmed before they are compared or saved, and storing
 * an existing pair again replaces its spec and enabled flag. Most tests go through
 * StoreForgeAdapter and read back with the two helpers of the fixture; raw SQL serves to backdate
 * rows, set odd values or drop the table. Listings are compared whole, so the table must start
 * empty.
 */
#include "db/config/forge_adapters.h"

#include <memory>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "base/json.h"
#include "db/core/db.h"
#include "db/store_fixture.h"

namespace kiv::db {
namespace {

class ForgeAdaptersTest : public testing::StoreTest {
 protected:
  // For adapters that must exist. On an error or a missing row it records a failure and returns an
  // empty adapter, so the test goes on and its later checks may fail as well. The error text is
  // only built when the check fails, so error() is not called on a good result.
  ForgeAdapter Get(const std::string& name) {
    auto g = GetForgeAdapter(*db_, ctx_, name);
    EXPECT_TRUE(g) << g.error().message();
    EXPECT_TRUE(g && g->Found) << name;
    return g ? g->Adapter : ForgeAdapter{};
  }
  // Joins name and host as "name@host", so one comparison covers the bindings, their order and the
  // absence of other rows.
  std::vector<std::string> Names() {
    auto list = ListForgeAdapters(*db_, ctx_);
    EXPECT_TRUE(list) << list.error().message();
    std::vector<std::string> out;
    if (list) for (const auto& a : *list) out.push_back(a.Name + "@" + a.Host);
    return out;
  }
};

TEST_F(ForgeAdaptersTest, StoreNewAdapterTrimsNameAndHost) {
  // Taken before the store and cut to whole seconds like CreatedAt, so it is a true lower bound
  // even when both fall in the same second.
  const int64_t before = NowMs() / 1000;
  ASSERT_TRUE(StoreForgeAdapter(*db_, ctx_, "  pagure\t", " forge.example.org\n", "  adapter text\n", true));
  ForgeAdapter a = Get("pagure");
  EXPECT_EQ(a.Name, "pagure");
  EXPECT_EQ(a.Host, "forge.example.org");
  EXPECT_EQ(a.Spec, "  adapter text\n");  // Spec is stored untrimmed
  EXPECT_TRUE(a.Enabled);
  EXPECT_GE(a.CreatedAt, before);
  EXPECT_LE(a.CreatedAt, NowMs() / 1000);  // seconds
  EXPECT_EQ(a.CreatedAt, a.UpdatedAt);
  EXPECT_EQ(json::Encode(a.ToJSON()),
            fmt::format(R"({{"name":"pagure","host":"forge.example.org","enabled":true,"spec":"  adapter text\n","created_at":{},"updated_at":{}}})",
                        a.CreatedAt, a.UpdatedAt));
}

TEST_F(ForgeAdaptersTest, StoreRefusals) {
  ASSERT_TRUE(StoreForgeAdapter(*db_, ctx_, "pagure", "forge.example.org", "s1", true));
  ASSERT_TRUE(StoreForgeAdapter(*db_, ctx_, "other", "other.example.org", "s2", true));
  struct Case {
    std::string name, host, want;
    const ErrorKind* kind;
  };
  // The name is checked before the host, as the case with both empty shows, and a no-break space
  // (U+00A0) counts as blank. Matching is case-sensitive: "Forge.example.org" is another host for
  // pagure, while "Pagure" is a new name asking for a host already in use. A null kind means that
  // only the text is checked.
  const Case cases[] = {
      {"", "h", "forge adapter: name is required", nullptr},
      {" \t\n", "h", "forge adapter: name is required", nullptr},
      {"", "", "forge adapter: name is required", nullptr},
      {"n", "", "forge adapter: host is required", nullptr},
      {"n", "\u00a0 ", "forge adapter: host is required", nullptr},
      {"pagure", "elsewhere.org",
       R"(forge adapter name is already taken by another host: "pagure" is bound to host "forge.example.org", cannot rebind to "elsewhere.org")",
       &ErrForgeAdapterHostCollision},
      {"pagure", "Forge.example.org",
       R"(forge adapter name is already taken by another host: "pagure" is bound to host "forge.example.org", cannot rebind to "Forge.example.org")",
       &ErrForgeAdapterHostCollision},
      {"newname", "forge.example.org",
       R"(forge adapter host is already bound to another name: host "forge.example.org" is already bound to "pagure")",
       &ErrForgeAdapterHostInUse},
      {"Pagure", "forge.example.org",
       R"(forge adapter host is already bound to another name: host "forge.example.org" is already bound to "pagure")",
       &ErrForgeAdapterHostInUse},
  };
  for (const auto& c : cases) {
    // Spec and flag differ from the stored ones, so a refusal that still wrote something would
    // show in the checks after the loop.
    auto st = StoreForgeAdapter(*db_, ctx_, c.name, c.host, "changed", false);
    ASSERT_FALSE(st) << c.name << "@" << c.host;
    EXPECT_EQ(st.error().message(), c.want);
    if (c.kind) {
      EXPECT_TRUE(Is(st.error(), *c.kind)) << c.want;
    }
  }
  // Nothing changed.
  ForgeAdapter a = Get("pagure");
  // These values come from the first store. The name listing below also shows that no refused
  // name, such as "newname", gained a row.
  EXPECT_EQ(a.Host, "forge.example.org");
  EXPECT_EQ(a.Spec, "s1");
  EXPECT_TRUE(a.Enabled);
  EXPECT_EQ(Names(), (std::vector<std::string>{"other@other.example.org", "pagure@forge.example.org"}));
}

TEST_F(ForgeAdaptersTest, StoringAgainReplacesSpecAndFlagKeepingCreatedAt) {
  ASSERT_TRUE(StoreForgeAdapter(*db_, ctx_, "pagure", "forge.example.org", "s1", true));
  // Backdating to 100 makes a kept created_at and a fresh updated_at tell apart at once.
  ASSERT_TRUE(db_->Exec(ctx_, "UPDATE forge_adapters SET created_at = 100, updated_at = 100"));
  // The host has blanks around it. It must be trimmed before the comparison with the bound host,
  // or this would be refused as a collision.
  ASSERT_TRUE(StoreForgeAdapter(*db_, ctx_, "pagure", " forge.example.org ", "s2", false));
  ForgeAdapter a = Get("pagure");
  EXPECT_EQ(a.CreatedAt, 100);
  EXPECT_GT(a.UpdatedAt, 100);
  EXPECT_EQ(a.Spec, "s2");
  EXPECT_FALSE(a.Enabled);
}

TEST_F(ForgeAdaptersTest, DeleteFreesNameAndHost) {
  ASSERT_TRUE(StoreForgeAdapter(*db_, ctx_, "pagure", "forge.example.org", "", true));
  ASSERT_TRUE(DeleteForgeAdapter(*db_, ctx_, "pagure"));
  // A missing adapter is a successful result with Found false and an empty Adapter, so callers
  // must look at Found and not just at success.
  auto g = GetForgeAdapter(*db_, ctx_, "pagure");
  ASSERT_TRUE(g);
  EXPECT_FALSE(g->Found);
  EXPECT_EQ(g->Adapter.Name, "");

  // The name may now go to another host, and the host to another name.
  ASSERT_TRUE(StoreForgeAdapter(*db_, ctx_, "pagure", "new.example.org", "", true));
  // This works only because the delete released both sides of the binding; the host had belonged
  // to "pagure" until then.
  ASSERT_TRUE(StoreForgeAdapter(*db_, ctx_, "fresh", "forge.example.org", "", true));
  EXPECT_EQ(Names(), (std::vector<std::string>{"fresh@forge.example.org", "pagure@new.example.org"}));
}

TEST_F(ForgeAdaptersTest, DeletingAMissingNameIsNoError) {
  ASSERT_TRUE(StoreForgeAdapter(*db_, ctx_, "pagure", "forge.example.org", "", true));
  // Deleting is idempotent: success does not tell whether a row was removed.
  ASSERT_TRUE(DeleteForgeAdapter(*db_, ctx_, "nothing"));
  ASSERT_TRUE(DeleteForgeAdapter(*db_, ctx_, "Pagure"));  // exact name only
  EXPECT_EQ(Names(), std::vector<std::string>{"pagure@forge.example.org"});
}

TEST_F(ForgeAdaptersTest, ListIsOrderedByNameWithDisabledOnes) {
  ASSERT_TRUE(StoreForgeAdapter(*db_, ctx_, "zeta", "z.org", "", true));
  ASSERT_TRUE(StoreForgeAdapter(*db_, ctx_, "alpha", "a.org", "", false));
  ASSERT_TRUE(StoreForgeAdapter(*db_, ctx_, "Beta", "b.org", "", true));
  // Byte order again puts upper case first, so "Beta" precedes "alpha". That makes alpha, stored
  // disabled, the entry at index 1 below.
  EXPECT_EQ(Names(), (std::vector<std::string>{"Beta@b.org", "alpha@a.org", "zeta@z.org"}));
  auto list = ListForgeAdapters(*db_, ctx_);
  ASSERT_TRUE(list);
  EXPECT_FALSE((*list)[1].Enabled);
}

TEST_F(ForgeAdaptersTest, AnyNonZeroEnabledReadsTrue) {
  ASSERT_TRUE(StoreForgeAdapter(*db_, ctx_, "pagure", "forge.example.org", "", false));
  // The store is given a bool, so a 7 can only be planted by SQL. Readers must test for non-zero;
  // a comparison with 1 would read this row as disabled.
  ASSERT_TRUE(db_->Exec(ctx_, "UPDATE forge_adapters SET enabled = 7"));
  EXPECT_TRUE(Get("pagure").Enabled);
  auto list = ListForgeAdapters(*db_, ctx_);
  ASSERT_TRUE(list);
  EXPECT_TRUE((*list)[0].Enabled);
}

TEST_F(ForgeAdaptersTest, StatementFailuresNameTheOperation) {
  ASSERT_TRUE(db_->Exec(ctx_, "DROP TABLE forge_adapters"));
  auto st = StoreForgeAdapter(*db_, ctx_, "n", "h", "", true);
  ASSERT_FALSE(st);
  // Storing begins with a lookup by name, so that is the step which fails first and is named, not
  // the write.
  EXPECT_TRUE(st.error().message().starts_with(R"(forge adapter: look up "n": )")) << st.error().message();
  auto list = ListForgeAdapters(*db_, ctx_);
  ASSERT_FALSE(list);
  EXPECT_TRUE(list.error().message().starts_with("forge adapter: list: "));
  // The failed statement must surface as an error. Reporting it as Found false would make a broken
  // database look like a missing adapter.
  auto g = GetForgeAdapter(*db_, ctx_, "n");
  ASSERT_FALSE(g);
  EXPECT_TRUE(g.error().message().starts_with(R"(forge adapter: get "n": )"));
  auto del = DeleteForgeAdapter(*db_, ctx_, "n");
  ASSERT_FALSE(del);
  EXPECT_TRUE(del.error().message().starts_with(R"(forge adapter: delete "n": )"));
}

}  // namespace
}  // namespace kiv::db
