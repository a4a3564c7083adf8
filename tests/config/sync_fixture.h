// A real store in a temporary directory for the check and sync tests, and a sync store over it
// whose every operation can be made to fail and whose writes are counted.
#pragma once

#include <gtest/gtest.h>

#include <initializer_list>
#include <memory>
#include <string>
#include <utility>

#include "config/check.h"
#include "config/sync.h"
#include "db/core/db.h"
#include "db/projects/config_sync.h"
#include "db/projects/project_edits.h"
#include "db/projects/projects.h"
#include "testing/temp_dir.h"

namespace kiv::config {

// The store handle with switches: a failing read or write answers "injected: <operation>".
class FaultyStore : public syncStore {
 public:
  // The wrapper builds its own inner store over the given database, so what passes through it
  // lands in the same tables the fixture reads directly.
  explicit FaultyStore(db::DB& db) : inner_(db) {}

  // Each switch is independent, starts off and is read on every call, so a test can flip it
  // between two runs on the same store.
  bool fail_rows = false, fail_state = false, fail_pin = false, fail_set = false, fail_provenance = false,
       fail_sync = false;
  // Running totals over the life of the store, never reset here. A call is counted after its
  // switch has been passed and before it is forwarded: an injected failure leaves the number
  // alone, while a call the real store refuses still counts.
  int pins = 0, sets = 0, provenances = 0, syncs = 0;

  Result<db::SystemPrompt> ActiveSystemPrompt(const Context& ctx) override { return inner_.ActiveSystemPrompt(ctx); }
  Result<std::map<std::string, int>> AllModelBudgets(const Context& ctx) override { return inner_.AllModelBudgets(ctx); }
  Result<std::map<std::string, std::vector<std::string>>> AllModelCapabilities(const Context& ctx) override {
    return inner_.AllModelCapabilities(ctx);
  }
  Result<std::vector<db::CredentialNames>> CredentialFieldNames(const Context& ctx) override {
    return inner_.CredentialFieldNames(ctx);
  }
  Result<std::vector<db::HostRecord>> HostRecords(const Context& ctx) override { return inner_.HostRecords(ctx); }
  Result<std::vector<db::ForgeAdapter>> ListForgeAdapters(const Context& ctx) override {
    return inner_.ListForgeAdapters(ctx);
  }
  Result<std::vector<db::ModelAlias>> ListModelAliases(const Context& ctx) override {
    return inner_.ListModelAliases(ctx);
  }
  Result<std::vector<db::ModelCost>> ListModelCosts(const Context& ctx) override { return inner_.ListModelCosts(ctx); }
  Result<std::vector<db::Model>> ListModels(const Context& ctx) override { return inner_.ListModels(ctx); }
  Result<std::vector<db::PromptFragment>> ListPromptFragments(const Context& ctx) override {
    return inner_.ListPromptFragments(ctx);
  }
  Result<std::vector<db::Provider>> ListProviders(const Context& ctx) override { return inner_.ListProviders(ctx); }
  Result<std::vector<db::Purpose>> ListPurposes(const Context& ctx) override { return inner_.ListPurposes(ctx); }
  Result<std::vector<db::Setting>> ListSettings(const Context& ctx) override { return inner_.ListSettings(ctx); }
  Result<db::Project> ProjectByName(const Context& ctx, std::string_view name) override {
    return inner_.ProjectByName(ctx, name);
  }
  Result<std::vector<db::Project>> ProjectRows(const Context& ctx) override {
    // An injected failure returns before the inner store is reached, so the database stays exactly
    // as the previous step left it. The other switches work the same way.
    if (fail_rows) return Fail(Error("injected: project rows"));
    return inner_.ProjectRows(ctx);
  }
  Result<std::vector<std::string>> ImportConfig(const Context& ctx, const db::ImportConfig& rec) override {
    return inner_.ImportConfig(ctx, rec);
  }
  Result<std::optional<db::ConfigSyncRecord>> ConfigSyncState(const Context& ctx, std::string_view root) override {
    if (fail_state) return Fail(Error("injected: sync state"));
    return inner_.ConfigSyncState(ctx, root);
  }
  Status PinConfigKeepLocal(const Context& ctx, std::string_view root, const std::vector<std::string>& keys) override {
    if (fail_pin) return Fail(Error("injected: pin"));
    ++pins;
    return inner_.PinConfigKeepLocal(ctx, root, keys);
  }
  Status SetConfigSync(const Context& ctx, const db::ConfigSyncRecord& rec) override {
    if (fail_set) return Fail(Error("injected: flag"));
    ++sets;
    return inner_.SetConfigSync(ctx, rec);
  }
  Status SetConfigSyncProvenance(const Context& ctx, std::string_view root, const std::string& commit,
                                 const std::string& blob, int64_t synced_at,
                                 const std::vector<std::string>& drift) override {
    if (fail_provenance) return Fail(Error("injected: provenance"));
    ++provenances;
    return inner_.SetConfigSyncProvenance(ctx, root, commit, blob, synced_at, drift);
  }
  // Creates and updates travel in one call, so failing here blocks both together.
  Result<std::vector<std::string>> SyncConfig(const Context& ctx, const db::ImportConfig& creates,
                                              const std::vector<db::ImportSet>& updates) override {
    if (fail_sync) return Fail(Error("injected: sync transaction"));
    ++syncs;
    return inner_.SyncConfig(ctx, creates, updates);
  }

 private:
  DBSyncStore inner_;
};

class SyncStoreTest : public ::testing::Test {
 protected:
  // A fatal assertion here makes GoogleTest skip the test body, so no test runs with a null db_ or
  // st_.
  void SetUp() override {
    auto db = db::DB::Open(dir_.Join("agent.db"));
    ASSERT_TRUE(db.has_value()) << db.error().message();
    db_ = std::move(*db);
    // The wrapper refers to the database that db_ owns, so db_ has to be filled first.
    st_ = std::make_unique<FaultyStore>(*db_);
  }

  // A project row that sets the given fields (in the setter's text form).
  void Add(const std::string& name, std::initializer_list<std::pair<const char*, const char*>> fields = {}) {
    // The row is inserted bare and then each field goes through the setter one at a time, as text:
    // "go,sql" for a list, "5" for a number. All of this goes straight to the database and passes
    // by the FaultyStore, so it moves no counter and ignores the switches.
    db::Project p;
    p.Name = name;
    auto r = db::AddProject(*db_, ctx_, p);
    ASSERT_TRUE(r.has_value()) << name << ": " << r.error().message();
    for (const auto& [field, value] : fields) {
      auto u = db::UpdateProjectField(*db_, ctx_, name, field, value);
      ASSERT_TRUE(u.has_value()) << name << " " << field << ": " << u.error().message();
    }
  }

  // For rows that must exist: a missing one fails the test and yields a default project. Tests
  // that expect absence call projectRowByName themselves.
  db::Project Row(const std::string& name) {
    auto p = db::projectRowByName(*db_, ctx_, name);
    EXPECT_TRUE(p.has_value()) << name << ": " << (p ? "" : p.error().message());
    return p ? *p : db::Project{};
  }

  // An empty optional means the root has no sync record yet. A read error gives the same value,
  // but only after a failure has been recorded.
  std::optional<db::ConfigSyncRecord> Record(const std::string& root) {
    auto r = db::ConfigSyncState(*db_, ctx_, root);
    EXPECT_TRUE(r.has_value()) << root << ": " << (r ? "" : r.error().message());
    return r ? *r : std::nullopt;
  }

  // Goes through st_, so switches apply. An error fails the test and yields an empty result, which
  // keeps the caller from dereferencing it.
  CheckResult RunCheck(std::string_view text, CheckOptions opts = {}) {
    auto r = Check(ctx_, *st_, text, opts);
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message());
    return r ? *r : CheckResult{};
  }

  // For runs that must return a result. A refused plan is still a result and comes through here,
  // to be examined with Refused(); tests that expect an error call Sync directly.
  SyncResult RunSync(std::string_view text, SyncOptions opts = {}) {
    auto r = Sync(ctx_, *st_, text, opts);
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message());
    return r ? *r : SyncResult{};
  }

  // Declaration order matters, since members are destroyed in reverse: the store wrapper goes
  // first, then the database, and the directory holding its file last.
  kiv::testing::TempDir dir_;
  Context ctx_ = Context::Background();
  std::unique_ptr<db::DB> db_;
  std::unique_ptr<FaultyStore> st_;
};

// The entries of a check as "class node.field here|file|update" lines, for one comparison.
inline std::string Lines(const CheckResult& r) {
  std::string out;
  // Entries keep the order of the check, so a comparison covers order as well as content. A drift
  // the sync would write reads: drift app.instructions "old"|new|update.
  for (const DiffEntry& d : r.Diffs) {
    out += d.Class + " " + d.Key() + " " + d.Here + "|" + d.File + (d.Update ? "|update" : "") + "\n";
  }
  return out;
}

}  // namespace kiv::config
