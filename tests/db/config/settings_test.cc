#include "db/config/settings.h"

#include <sys/wait.h>
#include <unistd.h>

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

class SettingsTest : public testing::StoreTest {};

TEST_F(SettingsTest, KnownKeysValuesAndValidity) {
  EXPECT_EQ(SettingKeys(), std::vector<std::string>{"elision_notice"});
  EXPECT_EQ(SettingValues("elision_notice"), (std::vector<std::string>{"off", "on", "trial"}));
  EXPECT_TRUE(SettingValues("colour").empty());
  EXPECT_TRUE(ValidSetting("elision_notice", "trial"));
  EXPECT_FALSE(ValidSetting("elision_notice", "ON"));
  EXPECT_FALSE(ValidSetting("colour", "off"));
}

TEST_F(SettingsTest, FreshListHoldsTheDefault) {
  auto list = ListSettings(*db_, ctx_);
  ASSERT_TRUE(list) << list.error().message();
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].Key, "elision_notice");
  EXPECT_EQ((*list)[0].Value, "off");
  EXPECT_EQ((*list)[0].UpdatedAt, 0);
}

TEST_F(SettingsTest, SetThenListAndReadBack) {
  const int64_t before = NowMs() / 1000;
  ASSERT_TRUE(SetSetting(*db_, ctx_, "elision_notice", "trial"));
  const int64_t after = NowMs() / 1000;

  auto list = ListSettings(*db_, ctx_);
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].Value, "trial");
  EXPECT_GE((*list)[0].UpdatedAt, before);  // seconds, not milliseconds
  EXPECT_LE((*list)[0].UpdatedAt, after);

  auto got = GetSetting(*db_, ctx_, "elision_notice");
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, "trial");

  ASSERT_TRUE(SetSetting(*db_, ctx_, "elision_notice", "on"));
  auto row = StoredSetting(*db_, ctx_, "elision_notice");
  ASSERT_TRUE(row) << row.error().message();
  EXPECT_EQ(row->Value, "on");
  EXPECT_EQ(json::Encode(row->ToJSON()),
            fmt::format(R"({{"key":"elision_notice","value":"on","updated_at":{}}})",
                        row->UpdatedAt));
}

// A refusal says which is wrong: a known key's value names the values it takes, an unknown key
// (not found) names the keys there are and the verb that lists them.
TEST_F(SettingsTest, SetRefusals) {
  struct Case {
    std::string key, value, want;
    bool not_found;
  };
  const std::string unknown = R"( not found; the known keys are [elision_notice] (`settings list` shows them))";
  const Case cases[] = {
      {"elision_notice", "ON",
       R"(setting "elision_notice" does not take "ON"; its values are [off on trial] (case matters))", false},
      {"elision_notice", "",
       R"(setting "elision_notice" does not take ""; its values are [off on trial] (case matters))", false},
      {"colour", "off", R"(setting "colour")" + unknown, true},
      {"Elision_notice", "on", R"(setting "Elision_notice")" + unknown, true},
  };
  for (const auto& c : cases) {
    auto st = SetSetting(*db_, ctx_, c.key, c.value);
    ASSERT_FALSE(st) << c.key << "=" << c.value;
    EXPECT_EQ(st.error().message(), c.want);
    EXPECT_EQ(Is(st.error(), ErrNotFound), c.not_found) << c.key;
    auto checked = CheckSetting(c.key, c.value);
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error().message(), c.want);
  }
  EXPECT_TRUE(CheckSetting("elision_notice", "trial"));
  // Nothing was written.
  auto got = GetSetting(*db_, ctx_, "elision_notice");
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, "");
}

TEST_F(SettingsTest, GetOfUnsetKnownKeyIsEmptyNotDefault) {
  auto got = GetSetting(*db_, ctx_, "elision_notice");
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, "");
}

TEST_F(SettingsTest, GetOfUnknownKeyIsRefused) {
  auto got = GetSetting(*db_, ctx_, "colour");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), R"(settings: unknown key "colour")");
}

TEST_F(SettingsTest, StoredSettingWithoutRowIsNotFound) {
  auto row = StoredSetting(*db_, ctx_, "elision_notice");
  ASSERT_FALSE(row);
  EXPECT_TRUE(Is(row.error(), ErrNotFound));
  EXPECT_EQ(row.error().message(), R"(not found: settings "elision_notice")");
}

TEST_F(SettingsTest, ListLeavesOutStoredRowsOfUnknownKeys) {
  ASSERT_TRUE(db_->Exec(ctx_, "INSERT INTO settings(key, value, updated_at) VALUES('old', 'x', 5)"));
  auto list = ListSettings(*db_, ctx_);
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].Key, "elision_notice");
  // The stored row of any key is still readable on its own.
  auto row = StoredSetting(*db_, ctx_, "old");
  ASSERT_TRUE(row);
  EXPECT_EQ(row->Value, "x");
}

TEST_F(SettingsTest, ReadFailuresNameTheOperation) {
  ASSERT_TRUE(db_->Exec(ctx_, "DROP TABLE settings"));
  auto got = GetSetting(*db_, ctx_, "elision_notice");
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().message().starts_with(R"(settings: read "elision_notice": )"))
      << got.error().message();
  auto list = ListSettings(*db_, ctx_);
  ASSERT_FALSE(list);
  EXPECT_TRUE(list.error().message().starts_with("settings: list: ")) << list.error().message();
  auto st = SetSetting(*db_, ctx_, "elision_notice", "on");
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().message().starts_with(R"(settings: write "elision_notice": )"))
      << st.error().message();
}

TEST_F(SettingsTest, ClientSettingMissingIsEmptyAndUpsertKeepsOneRow) {
  auto got = ClientSetting(*db_, ctx_, "theme");
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, "");

  ASSERT_TRUE(SetClientSetting(*db_, ctx_, "theme", "dark"));
  ASSERT_TRUE(SetClientSetting(*db_, ctx_, "theme", "light"));
  got = ClientSetting(*db_, ctx_, "theme");
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, "light");

  int64_t rows = 0, updated = 0;
  ASSERT_TRUE(db_->QueryRow(ctx_, "SELECT COUNT(*), MAX(updated_at) FROM client_settings")
                  .Scan({&rows, &updated}));
  EXPECT_EQ(rows, 1);
  EXPECT_GT(updated, int64_t{1'000'000'000'000});  // milliseconds
}

TEST_F(SettingsTest, InstallIDIsMintedOnceAndSurvivesReopen) {
  auto id = InstallID(*db_, ctx_);
  ASSERT_TRUE(id) << id.error().message();
  ASSERT_EQ(id->size(), 32u);
  EXPECT_EQ(id->find_first_not_of("0123456789abcdef"), std::string::npos) << *id;
  auto again = InstallID(*db_, ctx_);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *id);

  db_.reset();
  auto reopened = DB::Open(path());
  ASSERT_TRUE(reopened);
  auto after = InstallID(**reopened, ctx_);
  ASSERT_TRUE(after);
  EXPECT_EQ(*after, *id);

  // A copy of the file (another machine) keeps it too.
  ASSERT_TRUE((*reopened)->Backup(ctx_, tmp_.Join("copy.db")));
  auto copy = DB::Open(tmp_.Join("copy.db"));
  ASSERT_TRUE(copy);
  auto copied = InstallID(**copy, ctx_);
  ASSERT_TRUE(copied);
  EXPECT_EQ(*copied, *id);
}

TEST_F(SettingsTest, InstallIDDiffersBetweenDatabases) {
  auto other = DB::Open(tmp_.Join("other.db"));
  ASSERT_TRUE(other);
  auto a = InstallID(*db_, ctx_);
  auto b = InstallID(**other, ctx_);
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
}

// Separate handles are separate connections, as separate processes have: all of them racing to
// mint must end with the one stored id.
TEST_F(SettingsTest, InstallIDRacingHandlesAgree) {
  constexpr int kHandles = 8;
  std::vector<std::unique_ptr<DB>> handles;
  for (int i = 0; i < kHandles; ++i) {
    auto h = DB::Open(path());
    ASSERT_TRUE(h) << h.error().message();
    handles.push_back(std::move(*h));
  }
  std::vector<Result<std::string>> got(kHandles, Fail(std::string("not run")));
  {
    std::vector<std::jthread> threads;
    for (int i = 0; i < kHandles; ++i) {
      threads.emplace_back([&, i] { got[i] = InstallID(*handles[i], Context::Background()); });
    }
  }
  std::set<std::string> ids;
  for (auto& g : got) {
    ASSERT_TRUE(g) << g.error().message();
    ids.insert(*g);
  }
  EXPECT_EQ(ids.size(), 1u);
  auto mine = InstallID(*db_, ctx_);
  ASSERT_TRUE(mine);
  EXPECT_EQ(*mine, *ids.begin());
}

// Real processes, each with its own handle on the one file, minting at the same moment.
TEST_F(SettingsTest, InstallIDRacingProcessesAgree) {
  db_.reset();  // the children open the file themselves
  constexpr int kChildren = 6;
  int start_pipe[2];
  ASSERT_EQ(::pipe(start_pipe), 0);
  struct Child {
    pid_t pid;
    int out;
  };
  std::vector<Child> children;
  for (int i = 0; i < kChildren; ++i) {
    int out_pipe[2];
    ASSERT_EQ(::pipe(out_pipe), 0);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::alarm(30);  // never outlive a stuck test
      ::close(out_pipe[0]);
      ::close(start_pipe[1]);
      auto h = DB::Open(path());
      char go;
      // All children wait at the same gate, so the mints overlap.
      if (::read(start_pipe[0], &go, 1) < 0) ::_exit(2);
      std::string answer = "error";
      if (h) {
        auto id = InstallID(**h, Context::Background());
        answer = id ? *id : "error: " + id.error().message();
      }
      (void)!::write(out_pipe[1], answer.data(), answer.size());
      ::_exit(0);
    }
    ::close(out_pipe[1]);
    children.push_back({pid, out_pipe[0]});
  }
  ::close(start_pipe[0]);
  ::close(start_pipe[1]);  // EOF opens the gate for every child at once

  std::set<std::string> ids;
  for (const Child& c : children) {
    std::string got;
    char buf[256];
    ssize_t n;
    while ((n = ::read(c.out, buf, sizeof buf)) > 0) got.append(buf, n);
    ::close(c.out);
    int status = 0;
    ::waitpid(c.pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(got.size(), 32u) << got;
    ids.insert(got);
  }
  EXPECT_EQ(ids.size(), 1u);

  auto reopened = DB::Open(path());
  ASSERT_TRUE(reopened);
  auto mine = InstallID(**reopened, ctx_);
  ASSERT_TRUE(mine);
  EXPECT_EQ(*mine, *ids.begin());
}

TEST_F(SettingsTest, InstallIDOnReadOnlyHandleWithoutRowFailsToWrite) {
  auto ro = DB::OpenReadOnly(path());
  ASSERT_TRUE(ro) << ro.error().message();
  auto id = InstallID(**ro, ctx_);
  ASSERT_FALSE(id);
  EXPECT_TRUE(id.error().message().starts_with("write install id: ")) << id.error().message();
}

// A failing random source is an error for the caller, and nothing is stored.
TEST_F(SettingsTest, InstallIDReturnsAFailedRandomSource) {
  const InstallIDRandomSource saved = installIDRandom;
  installIDRandom = [](unsigned char*, int) { return 0; };
  auto id = InstallID(*db_, ctx_);
  installIDRandom = saved;
  ASSERT_FALSE(id);
  EXPECT_EQ(id.error().message(), "mint install id: the system's random source failed");
  EXPECT_EQ(Count("SELECT COUNT(*) FROM install_identity"), 0);
  auto later = InstallID(*db_, ctx_);
  ASSERT_TRUE(later) << later.error().message();
  EXPECT_EQ(later->size(), 32u);
}

}  // namespace
}  // namespace kiv::db
