#include "cmd/kiv-agent/loginstore.h"

#include "db/core/db.h"
#include "db/config/server_identity.h"

namespace kiv::cmd {

namespace {

netcfg::AuthEntry toEntry(const db::AuthEntry& e) {
  return {e.ID, e.Alias, e.Host, e.Token, e.Fingerprint, e.IsDefault, e.CreatedAt};
}

Result<std::optional<netcfg::AuthEntry>> entryOrNone(Result<db::AuthEntry> r) {
  if (r) return std::optional<netcfg::AuthEntry>(toEntry(*r));
  if (Is(r.error(), db::ErrNotFound)) return std::optional<netcfg::AuthEntry>();
  return Fail(r.error());
}

// A login store over a database it owns.
class OwnedLoginStore : public netcfg::LoginStore {
 public:
  explicit OwnedLoginStore(std::unique_ptr<db::DB> db) : db_(std::move(db)), store_(*db_) {}
  ~OwnedLoginStore() override { (void)db_->Close(); }
  Result<std::optional<netcfg::AuthEntry>> AuthEntryByAlias(const Context& ctx, std::string_view alias) override {
    return store_.AuthEntryByAlias(ctx, alias);
  }
  Result<std::optional<netcfg::AuthEntry>> DefaultAuthEntry(const Context& ctx) override {
    return store_.DefaultAuthEntry(ctx);
  }
  Result<std::optional<netcfg::ServerIdentity>> ServerConfig(const Context& ctx) override {
    return store_.ServerConfig(ctx);
  }

 private:
  std::unique_ptr<db::DB> db_;
  DBLoginStore store_;
};

}  // namespace

Result<std::unique_ptr<netcfg::LoginStore>> OpenReadOnlyLoginStore(const std::string& path) {
  auto db = db::DB::OpenReadOnly(path);
  if (!db) return Fail(db.error());
  return std::unique_ptr<netcfg::LoginStore>(std::make_unique<OwnedLoginStore>(std::move(*db)));
}

Result<std::optional<netcfg::AuthEntry>> DBLoginStore::AuthEntryByAlias(const Context& ctx, std::string_view alias) {
  return entryOrNone(db::AuthEntryByAlias(db_, ctx, alias));
}

Result<std::optional<netcfg::AuthEntry>> DBLoginStore::DefaultAuthEntry(const Context& ctx) {
  return entryOrNone(db::DefaultAuthEntry(db_, ctx));
}

Result<std::optional<netcfg::ServerIdentity>> DBLoginStore::ServerConfig(const Context& ctx) {
  auto r = db::GetServerConfig(db_, ctx);
  if (!r) {
    if (Is(r.error(), db::ErrNotFound)) return std::optional<netcfg::ServerIdentity>();
    return Fail(r.error());
  }
  return std::optional<netcfg::ServerIdentity>(netcfg::ServerIdentity{r->Alias, r->Host, r->CertPEM, r->Token});
}

}  // namespace kiv::cmd
