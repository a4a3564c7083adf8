// The key that ties a session's requests together at the provider: a digest of the install
// identity and the session id, so it names the session without revealing either.
#include "agent/service.h"
#include "base/crypto.h"
#include "db/config/settings.h"
#include "db/core/db.h"

namespace kiv::agent {


std::string Service::sessionKey(const Context& ctx, int64_t session_id) {
  auto id = db::InstallID(DB, ctx);
  if (!id) {
    log().Error("read install id for the session key", {{"session", session_id}, {"err", id.error()}});
    return "";
  }
  return Sha256Hex(*id + "/" + std::to_string(session_id));
}

Service::SessionHeaders Service::sessionHeaders(const Context& ctx, int64_t session_id,
                                                const std::string& provider_name) {
  SessionHeaders h;
  h.key = sessionKey(ctx, session_id);
  if (Catalog) {
    if (auto p = Catalog->FindProvider(provider_name)) h.header = p->session_header;
  }
  return h;
}

}  // namespace kiv::agent
