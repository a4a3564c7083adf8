// Which model a session's turn runs on: resolved from the project's alias at the first turn,
// recorded on the session, and fixed from then on.
#include <fmt/format.h>

#include "agent/service.h"
#include "base/format.h"
#include "db/config/aliases.h"
#include "db/config/models.h"
#include "db/config/providers.h"
#include "db/core/db.h"
#include "db/projects/projects.h"
#include "db/projects/workspace.h"
#include "db/transcript/sessions.h"
#include "prompt/prompt.h"

namespace kiv::agent {

// Settles the model for a turn and words the failures along the way. resolveTurnModel loads the
// session and asks resolveSessionModel, which uses the model recorded on the session or, where
// none is recorded, follows the project's alias through resolveAliasModel and records what it
// finds. ResolveProjectModel walks the same alias path from a project name but writes nothing. An
// alias with no binding travels as a typed payload inside the error, so a caller can recognise it
// and put its own wording in place.
std::string UnboundAliasError::Text() const {
  return fmt::format("uses alias {}, which no model is bound to", Quote(alias));
}

Error UnboundAliasError::ToError() const { return Error(Text()).WithPayload(*this); }

// NoModels is set only when the listing succeeded and came back empty, so a failed listing is not
// reported as an empty one.
std::string remedies(db::DB& db, const Context& ctx, const std::string& alias, int64_t session_id, bool bound) {
  auto models = db::ListModels(db, ctx);
  return prompt::Remedies({.Alias = alias.empty() ? "<alias>" : alias,
                           .SessionID = session_id,
                           .Bound = bound,
                           .NoModels = models && models->empty()});
}

Result<Service::TurnModel> Service::resolveTurnModel(const Context& ctx, int64_t session_id) {
  auto sess = db::GetSession(DB, ctx, session_id);
  if (!sess) return Fail(WrapText(fmt::format("session {}: {}", session_id, sess.error().message()), sess.error()));
  auto model = resolveSessionModel(ctx, *sess);
  if (!model) return Fail(model.error());
  // resolveSessionModel takes the session as const and may have just written this id to the
  // database, so the copy in memory is brought into line before it moves into the result.
  sess->ModelID = model->ID;
  // sess and model are moved from here on; the lines below must read tm.session and tm.model.
  TurnModel tm{.session = std::move(*sess), .model = std::move(*model), .client = nullptr, .provider_row = {}};
  tm.client = provider(tm.model.ProviderName);
  auto row = db::ProviderByName(DB, ctx, tm.model.ProviderName);
  if (!row) {
    return Fail(WrapText(fmt::format("provider {}: {}", Quote(tm.model.ProviderName), row.error().message()),
                         row.error()));
  }
  tm.provider_row = std::move(*row);
  return tm;
}

Result<db::Model> Service::resolveSessionModel(const Context& ctx, const db::Session& session) {
  // A recorded model wins outright: the alias is not consulted, so rebinding it does not move a
  // session that has already resolved.
  if (session.ModelID) {
    auto model = db::ModelByID(DB, ctx, *session.ModelID);
    if (!model) {
      return Fail(WrapText(fmt::format("session {}: model {} is gone: {}", session.ID, *session.ModelID,
                                       model.error().message()),
                           model.error()));
    }
    if (provider(model->ProviderName)) {
      // The effort recorded with the session replaces the one on the model row, so a later change
      // to that row's effort leaves this session as it was.
      model->ReasoningEffort = session.ModelEffort;
      return model;
    }
    std::string alias;
    // This lookup only feeds the hint. If it fails, alias stays empty and remedies prints the
    // placeholder instead.
    if (auto p = db::ProjectBySession(DB, ctx, session.ID)) alias = p->Model;
    return Fail(Errorf("session {} runs on {}/{}, whose provider {} has no client on this server\n{}", session.ID,
                       model->ProviderName, model->Name, Quote(model->ProviderName),
                       remedies(DB, ctx, alias, session.ID, true)));
  }
  auto project = db::ProjectBySession(DB, ctx, session.ID);
  if (!project) {
    return Fail(WrapText(fmt::format("session {} has no project, so its model alias cannot be resolved: {}",
                                     session.ID, project.error().message()),
                         project.error()));
  }
  // ResolveProjectModel applies the same "main" default; the two must agree, or it would report a
  // different model from the one a session gets.
  std::string alias = project->Model.empty() ? "main" : project->Model;
  auto model = resolveAliasModel(ctx, alias);
  if (!model) {
    return Fail(WrapText(fmt::format("project {} {}\n{}", Quote(project->Name), model.error().message(),
                                     remedies(DB, ctx, alias, session.ID)),
                         model.error()));
  }
  // The effort stored here already includes the binding's override. A failed write fails the turn,
  // so no turn goes ahead on a model the session does not record.
  if (auto st = db::SetSessionModel(DB, ctx, session.ID, model->ID, model->ReasoningEffort); !st) {
    return Fail(
        WrapText(fmt::format("session {}: record resolved model: {}", session.ID, st.error().message()), st.error()));
  }
  return model;
}

Result<db::Model> Service::resolveAliasModel(const Context& ctx, const std::string& alias) {
  auto binding = db::GetModelAlias(DB, ctx, alias);
  if (!binding) {
    // Only a missing binding becomes the typed error; other database failures keep their own
    // message, so they are not mistaken for an alias that needs binding.
    if (Is(binding.error(), db::ErrNotFound)) return Fail(UnboundAliasError{alias}.ToError());
    return Fail(WrapText(fmt::format("alias {}: {}", Quote(alias), binding.error().message()), binding.error()));
  }
  auto model = db::ModelByID(DB, ctx, binding->ModelID);
  if (!model) return Fail(Errorf("alias {} is bound to model id {}, which is gone", Quote(alias), binding->ModelID));
  if (!provider(model->ProviderName)) {
    return Fail(Errorf("alias {} is bound to {}/{}, whose provider {} has no client on this server", Quote(alias),
                       model->ProviderName, model->Name, Quote(model->ProviderName)));
  }
  // The binding's effort outranks the model's: a model at "medium" bound with "high" runs at
  // "high", and an empty binding effort leaves "medium".
  if (!binding->Effort.empty()) model->ReasoningEffort = binding->Effort;
  return model;
}

Result<ResolvedProjectModel> Service::ResolveProjectModel(const Context& ctx, const std::string& name) {
  auto project = db::ProjectByName(DB, ctx, name);
  if (!project) {
    return Fail(WrapText(fmt::format("project {}: {}", Quote(name), project.error().message()), project.error()));
  }
  std::string alias = project->Model.empty() ? "main" : project->Model;
  auto model = resolveAliasModel(ctx, alias);
  if (model) return ResolvedProjectModel{.alias = alias, .model = std::move(*model)};
  if (As<UnboundAliasError>(model.error())) {
    return Fail(Errorf("model alias {} is unbound — no model is bound to it, so the run would measure nothing and "
                       "cannot be compared; bind one first (model alias set {} <provider>/<model>)",
                       Quote(alias), Quote(alias)));
  }
  return Fail(WrapText(fmt::format("project {}: {}", Quote(name), model.error().message()), model.error()));
}

}  // namespace kiv::agent
