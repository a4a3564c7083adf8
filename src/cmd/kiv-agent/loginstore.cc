#include "cmd/kiv-agent/loginstore.h"

#include <sys/stat.h>

#include <charconv>

#include <fmt/core.h>

#include "base/format.h"
#include "db/config/settings.h"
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

int64_t clientLastSession(const Context& ctx, db::DB& db) {
  auto text = db::ClientSetting(db, ctx, "last_session");
  if (!text) return 0;
  int64_t id = 0;
  const char* end = text->data() + text->size();
  auto [ptr, ec] = std::from_chars(text->data(), end, id, 10);
  if (ec != std::errc() || ptr != end || text->empty()) return 0;
  return id;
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

bool UserStoreExists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

Result<netcfg::Endpoint> ResolveFromUserStore(const Context& ctx, const std::string& db_path, const std::string& server,
                                              int64_t* last_session) {
  if (netcfg::IsURL(server)) {
    if (last_session != nullptr && UserStoreExists(db_path)) {
      if (auto db = db::DB::Open(db_path); db) {
        *last_session = clientLastSession(ctx, **db);
        (void)(*db)->Close();
      }
    }
    return netcfg::Resolve(ctx, nullptr, server);
  }
  if (!UserStoreExists(db_path)) {
    if (!server.empty()) {
      return Fail(fmt::format(
          "no server named {}: there is no per-user database at {} — run 'kiv-agent login' with its blob (or "
          "check -db and KIV_DB)",
          Quote(server), db_path));
    }
    return Fail(fmt::format(
        "no server configured: there is no per-user database at {} — run 'kiv-agent login' with a server's blob, "
        "or 'kiv-agent server' to set one up (or check -db and KIV_DB)",
        db_path));
  }
  auto opened = db::DB::Open(db_path);
  if (!opened) return Fail(opened.error());
  std::unique_ptr<db::DB> db = std::move(*opened);
  DBLoginStore store(*db);
  auto resolved = netcfg::Resolve(ctx, &store, server);
  if (last_session != nullptr) *last_session = clientLastSession(ctx, *db);
  (void)db->Close();
  return resolved;
}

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
