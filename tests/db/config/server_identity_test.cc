#include "db/config/server_identity.h"

#include <memory>
#include <set>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "base/json.h"
#include "db/core/db.h"
#include "db/store_fixture.h"

namespace kiv::db {
namespace {

constexpr char kKey[] = "-----BEGIN EC PRIVATE KEY-----\nSECRETKEY\n-----END EC PRIVATE KEY-----\n";
constexpr char kToken[] = "secret-server-token";

class ServerIdentityTest : public testing::StoreTest {
 protected:
  AuthEntry Add(const std::string& alias, const std::string& host = "h:1") {
    auto e = AddAuthEntry(*db_, ctx_,
                          {.Alias = alias, .Host = host, .Token = "tok-" + alias,
                           .Fingerprint = std::string(64, 'a')});
    EXPECT_TRUE(e) << e.error().message();
    return e ? *e : AuthEntry{};
  }
  // Moves an entry's created_at, so ordering by time needs no sleeping.
  void SetCreatedAt(const std::string& alias, int64_t ms) {
    ASSERT_TRUE(db_->Exec(ctx_, "UPDATE server_auth SET created_at = ? WHERE alias = ?", ms, alias));
  }
  std::vector<std::string> Aliases() {
    auto list = ListAuthEntries(*db_, ctx_);
    EXPECT_TRUE(list) << list.error().message();
    std::vector<std::string> out;
    if (list) for (const auto& e : *list) out.push_back(e.Alias);
    return out;
  }
  std::string DefaultAlias() {
    auto d = DefaultAuthEntry(*db_, ctx_);
    if (!d) return Is(d.error(), ErrNotFound) ? "<none>" : d.error().message();
    return d->Alias;
  }
  int64_t DefaultCount() { return Count("SELECT COUNT(*) FROM server_auth WHERE is_default = 1"); }
};

TEST_F(ServerIdentityTest, ServerConfigAbsentOnFreshDatabase) {
  auto c = GetServerConfig(*db_, ctx_);
  ASSERT_FALSE(c);
  EXPECT_TRUE(Is(c.error(), ErrNotFound));
  EXPECT_EQ(c.error().message(), "not found");
}

TEST_F(ServerIdentityTest, ServerConfigWrittenTwiceKeepsOneRow) {
  ServerConfig cfg{.ID = 42, .Alias = "home", .Host = "example.test:7373", .Listen = "0.0.0.0:7373",
                   .CertPEM = "CERT", .KeyPEM = kKey, .Token = kToken, .CreatedAt = 7};
  const int64_t before = NowMs();
  ASSERT_TRUE(SetServerConfig(*db_, ctx_, cfg));
  auto got = GetServerConfig(*db_, ctx_);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->ID, 1);  // the record's id and time are not read
  EXPECT_GE(got->CreatedAt, before);
  EXPECT_EQ(got->Alias, "home");
  EXPECT_EQ(got->Host, "example.test:7373");
  EXPECT_EQ(got->Listen, "0.0.0.0:7373");
  EXPECT_EQ(got->CertPEM, "CERT");
  EXPECT_EQ(got->KeyPEM, kKey);
  EXPECT_EQ(got->Token, kToken);

  ASSERT_TRUE(db_->Exec(ctx_, "UPDATE server_config SET created_at = 5"));
  cfg.Listen = "127.0.0.1:9000";
  cfg.Token = "second-token";
  ASSERT_TRUE(SetServerConfig(*db_, ctx_, cfg));
  int64_t rows = 0;
  ASSERT_TRUE(db_->QueryRow(ctx_, "SELECT COUNT(*) FROM server_config").Scan({&rows}));
  EXPECT_EQ(rows, 1);
  got = GetServerConfig(*db_, ctx_);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Listen, "127.0.0.1:9000");
  EXPECT_EQ(got->Token, "second-token");
  EXPECT_GE(got->CreatedAt, before);  // the time of the second write
}

TEST_F(ServerIdentityTest, JSONFormsCarryNoSecrets) {
  ASSERT_TRUE(SetServerConfig(*db_, ctx_,
                              {.Alias = "home", .Host = "h:1", .Listen = "l:2", .CertPEM = "CERTTEXT",
                               .KeyPEM = kKey, .Token = kToken}));
  auto cfg = GetServerConfig(*db_, ctx_);
  ASSERT_TRUE(cfg);
  std::string text = json::Encode(cfg->ToJSON());
  EXPECT_EQ(text, fmt::format(R"({{"id":1,"alias":"home","host":"h:1","listen":"l:2","created_at":{}}})",
                              cfg->CreatedAt));

  auto e = AddAuthEntry(*db_, ctx_, {.Alias = "home", .Host = "h:1", .Token = kToken, .Fingerprint = "ff"});
  ASSERT_TRUE(e);
  EXPECT_EQ(json::Encode(e->ToJSON()),
            fmt::format(R"({{"id":{},"alias":"home","host":"h:1","fingerprint":"ff","is_default":true,"created_at":{}}})",
                        e->ID, e->CreatedAt));
}

TEST_F(ServerIdentityTest, ErrorsCarryNoSecrets) {
  ASSERT_TRUE(db_->Exec(ctx_, "DROP TABLE server_auth"));
  ASSERT_TRUE(db_->Exec(ctx_, "DROP TABLE server_config"));
  auto st = SetServerConfig(*db_, ctx_, {.Alias = "home", .KeyPEM = kKey, .Token = kToken});
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().message().starts_with("write server config: ")) << st.error().message();
  auto e = AddAuthEntry(*db_, ctx_, {.Alias = "home", .Token = kToken});
  ASSERT_FALSE(e);
  EXPECT_TRUE(e.error().message().starts_with("count auth entries: ")) << e.error().message();
  for (const auto& msg : {st.error().message(), e.error().message()}) {
    EXPECT_EQ(msg.find("SECRET"), std::string::npos) << msg;
    EXPECT_EQ(msg.find(kToken), std::string::npos) << msg;
  }
}

TEST_F(ServerIdentityTest, FirstEntryIsDefaultSecondIsNot) {
  EXPECT_EQ(DefaultAlias(), "<none>");
  AuthEntry a = Add("home");
  EXPECT_TRUE(a.IsDefault);
  EXPECT_GT(a.ID, 0);
  EXPECT_EQ(a.Token, "tok-home");
  AuthEntry b = Add("work");
  EXPECT_FALSE(b.IsDefault);
  EXPECT_EQ(DefaultAlias(), "home");
  EXPECT_EQ(DefaultCount(), 1);
}

TEST_F(ServerIdentityTest, ReAddingUpdatesInPlaceAndMovesToHead) {
  AuthEntry home = Add("home", "old:1");
  Add("work");
  SetCreatedAt("home", 1000);
  SetCreatedAt("work", 2000);
  EXPECT_EQ(Aliases(), (std::vector<std::string>{"work", "home"}));

  auto again = AddAuthEntry(*db_, ctx_,
                            {.Alias = "home", .Host = "new:2", .Token = "t2", .Fingerprint = "f2"});
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(again->ID, home.ID);
  EXPECT_TRUE(again->IsDefault);  // keeps its flag
  EXPECT_EQ(Aliases(), (std::vector<std::string>{"home", "work"}));

  auto stored = AuthEntryByAlias(*db_, ctx_, "home");
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->Host, "new:2");
  EXPECT_EQ(stored->Token, "t2");
  EXPECT_EQ(stored->Fingerprint, "f2");
  EXPECT_EQ(stored->CreatedAt, again->CreatedAt);

  // Re-adding a non-default entry does not make it the default.
  auto work = AddAuthEntry(*db_, ctx_, {.Alias = "work", .Host = "w", .Token = "t", .Fingerprint = "f"});
  ASSERT_TRUE(work);
  EXPECT_FALSE(work->IsDefault);
  EXPECT_EQ(DefaultCount(), 1);
}

TEST_F(ServerIdentityTest, AliasesAreCaseSensitive) {
  Add("Home");
  Add("home");
  EXPECT_EQ(Aliases().size(), 2u);
  auto e = AuthEntryByAlias(*db_, ctx_, "HOME");
  ASSERT_FALSE(e);
  EXPECT_TRUE(Is(e.error(), ErrNotFound));
  EXPECT_EQ(e.error().message(), "not found");
}

TEST_F(ServerIdentityTest, SetDefaultMovesTheFlag) {
  Add("home");
  Add("work");
  ASSERT_TRUE(SetDefaultAuthEntry(*db_, ctx_, "work"));
  EXPECT_EQ(DefaultAlias(), "work");
  EXPECT_EQ(DefaultCount(), 1);
  ASSERT_TRUE(SetDefaultAuthEntry(*db_, ctx_, "work"));  // again: still one
  EXPECT_EQ(DefaultCount(), 1);
}

TEST_F(ServerIdentityTest, UnknownAliasRefusals) {
  Add("home");
  Add("work");
  struct Case {
    const char* op;
    std::string alias;
    Status (*run)(DB&, const Context&, std::string_view);
  };
  const Case cases[] = {
      {"set default", "Home", &SetDefaultAuthEntry},
      {"delete", "Home", &DeleteAuthEntry},
      {"set default", "", &SetDefaultAuthEntry},
      {"delete", "", &DeleteAuthEntry},
  };
  for (const auto& c : cases) {
    auto st = c.run(*db_, ctx_, c.alias);
    ASSERT_FALSE(st) << c.op;
    EXPECT_EQ(st.error().message(),
              fmt::format("no server named \"{}\" — run 'kiv-agent auth list' to see the ones configured", c.alias));
    EXPECT_FALSE(Is(st.error(), ErrNotFound)) << c.op;
    // Nothing changed: the earlier default stays.
    EXPECT_EQ(DefaultAlias(), "home") << c.op;
    EXPECT_EQ(Aliases().size(), 2u) << c.op;
  }
}

TEST_F(ServerIdentityTest, DeletingTheDefaultPromotesTheLatestAdded) {
  Add("home");
  Add("older");
  Add("newer");
  SetCreatedAt("home", 3000);
  SetCreatedAt("older", 1000);
  SetCreatedAt("newer", 2000);
  ASSERT_TRUE(DeleteAuthEntry(*db_, ctx_, "home"));
  EXPECT_EQ(DefaultAlias(), "newer");
  EXPECT_EQ(DefaultCount(), 1);
}

TEST_F(ServerIdentityTest, DeletingANonDefaultKeepsTheDefault) {
  Add("home");
  Add("work");
  SetCreatedAt("work", NowMs() + 10'000);
  ASSERT_TRUE(DeleteAuthEntry(*db_, ctx_, "work"));
  EXPECT_EQ(DefaultAlias(), "home");
  EXPECT_EQ(Aliases(), std::vector<std::string>{"home"});
}

TEST_F(ServerIdentityTest, DeletingTheOnlyEntryEmptiesTheList) {
  Add("home");
  ASSERT_TRUE(DeleteAuthEntry(*db_, ctx_, "home"));
  EXPECT_TRUE(Aliases().empty());
  EXPECT_EQ(DefaultAlias(), "<none>");
  // The next one added becomes the default again.
  EXPECT_TRUE(Add("work").IsDefault);
}

TEST_F(ServerIdentityTest, LookupsWorkReadOnly) {
  ASSERT_TRUE(SetServerConfig(*db_, ctx_, {.Alias = "me", .Host = "h:1", .Listen = "l:1"}));
  Add("home");
  auto ro = DB::OpenReadOnly(path());
  ASSERT_TRUE(ro) << ro.error().message();
  EXPECT_TRUE(GetServerConfig(**ro, ctx_));
  EXPECT_TRUE(AuthEntryByAlias(**ro, ctx_, "home"));
  auto d = DefaultAuthEntry(**ro, ctx_);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->Alias, "home");
  EXPECT_TRUE(Is(AuthEntryByAlias(**ro, ctx_, "none"), ErrNotFound));
}

// Several handles (as several client processes have) adding to an empty list at once: exactly
// one entry ends up the default.
TEST_F(ServerIdentityTest, ConcurrentFirstAddsMakeExactlyOneDefault) {
  constexpr int kHandles = 6;
  std::vector<std::unique_ptr<DB>> handles;
  for (int i = 0; i < kHandles; ++i) {
    auto h = DB::Open(path());
    ASSERT_TRUE(h) << h.error().message();
    handles.push_back(std::move(*h));
  }
  std::vector<Result<AuthEntry>> got(kHandles, Fail(std::string("not run")));
  {
    std::vector<std::jthread> threads;
    for (int i = 0; i < kHandles; ++i) {
      threads.emplace_back([&, i] {
        got[i] = AddAuthEntry(*handles[i], Context::Background(),
                              {.Alias = "s" + std::to_string(i), .Host = "h", .Token = "t",
                               .Fingerprint = "f"});
      });
    }
  }
  int defaults = 0;
  for (auto& g : got) {
    ASSERT_TRUE(g) << g.error().message();
    defaults += g->IsDefault ? 1 : 0;
  }
  EXPECT_EQ(defaults, 1);
  EXPECT_EQ(DefaultCount(), 1);
  EXPECT_EQ(Aliases().size(), size_t{kHandles});
}

}  // namespace
}  // namespace kiv::db
