/*
 * Sets up a served test in separate steps: a store with one provider and one model and a service
 * over it, a session with its workspace, and a dialled client. Database errors become non-fatal
 * gtest failures, so the caller still runs and must check for a null db or a zero id. A failed
 * dial is thrown instead.
 */
#include "testing/served_store.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <utility>

#include "db/config/aliases.h"
#include "db/config/models.h"
#include "db/config/providers.h"
#include "db/projects/projects.h"
#include "db/transcript/session_workspace.h"
#include "db/transcript/sessions.h"

namespace kiv::testing {

ModelStore OpenModelStore(const std::string& path, std::shared_ptr<agent::Provider> model, bool bind_main) {
  ModelStore out;
  const Context ctx = Context::Background();
  auto d = db::DB::Open(path);
  if (!d) {
    ADD_FAILURE() << d.error().message();
    return out;
  }
  auto prov = db::AddProvider(**d, ctx, "mock", "http://127.0.0.1:9/", "", "mock");
  if (!prov) {
    ADD_FAILURE() << prov.error().message();
    return out;
  }
  auto echo = db::AddModel(**d, ctx, prov->ID, "echo", "low");
  if (!echo) {
    ADD_FAILURE() << echo.error().message();
    return out;
  }
  if (bind_main) {
    if (auto a = db::AddModelAlias(**d, ctx, "main", echo->ID, ""); !a) {
      ADD_FAILURE() << a.error().message();
      return out;
    }
  }
  agent::ProviderTable table;
  table["mock"] = std::move(model);
  out.svc = agent::NewService(**d, std::move(table));
  // Must follow NewService, since this leaves *d null. Moving the pointer keeps the DB object at
  // its address, so a reference to it taken above still holds.
  out.db = std::move(*d);
  out.model_id = echo->ID;
  return out;
}

int64_t NewSessionIn(db::DB& db, const std::string& project, const std::string& workspace) {
  const Context ctx = Context::Background();
  auto p = db::ProjectByName(db, ctx, project);
  EXPECT_TRUE(p) << project << ": " << p.error().message();
  // EXPECT_TRUE records the failure and carries on, so this return keeps p->ID from being read on
  // an error.
  if (!p) return 0;
  auto s = db::CreateSession(db, ctx, "t", p->ID, "");
  EXPECT_TRUE(s) << s.error().message();
  if (!s) return 0;
  EXPECT_TRUE(db::SetSessionWorkspace(db, ctx, s->ID, workspace));
  return s->ID;
}

std::unique_ptr<rpc::Client> DialOrThrow(const Context& ctx, const std::string& url, const std::string& token,
                                         const std::string& fp) {
  auto c = rpc::Client::Dial(ctx, url, token, fp);
  if (!c) throw std::runtime_error("dial: " + c.error().message());
  return std::move(*c);
}

}  // namespace kiv::testing
