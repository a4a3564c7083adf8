/*
 * Routes a request by its method name to the handler of that method's family. A fixed table maps
 * names to families, and the router holds one handler slot per family, each answering "method not
 * found" until Install replaces it. Dispatch looks the name up, builds the result and error
 * helpers, attaches the connection for the families that use it, and returns whatever the handler
 * returns.
 */
#include "rpc/transport/dispatch.h"

#include <string>
#include <unordered_map>

namespace kiv::rpc {
namespace {

// Keys are views of string literals, which live as long as the program, so the map copies no
// names. A name built at run time would dangle here.
const std::unordered_map<std::string_view, Family>& Table() {
  // Built once, on first use, under the language's guard for static locals; never deleted, so
  // lookups stay valid even while other statics are being destroyed.
  static const auto* table = [] {
    auto* t = new std::unordered_map<std::string_view, Family>;
    auto add = [t](Family f, std::initializer_list<std::string_view> names) {
      // emplace keeps the first entry, so a name listed under two families stays with the earlier
      // one.
      for (auto n : names) t->emplace(n, f);
    };
    add(Family::kModel, {"model.add", "model.alias.list", "model.alias.rm", "model.alias.set", "model.argalias",
                         "model.budget", "model.budgets", "model.cap.add", "model.cap.rm", "model.capabilities",
                         "model.cost", "model.cost.list", "model.effort", "model.list", "model.maxtokens",
                         "model.observed", "model.resolve", "model.rm", "model.roundtrip", "model.serving",
                         "model.usablecontext"});
    add(Family::kSession, {"session.activities", "session.attach", "session.attributes", "session.cancel",
                           "session.create", "session.delete", "session.end", "session.gc", "session.get",
                           "session.list", "session.messages", "session.orientation", "session.profile",
                           "session.restartable", "session.usage"});
    add(Family::kProject, {"project.add", "project.attribute.add", "project.attribute.rm", "project.clone",
                           "project.context.refresh", "project.context.sync", "project.delete", "project.effort",
                           "project.get", "project.list", "project.set", "project.unset"});
    add(Family::kPrompt, {"prompt.fragment.add", "prompt.fragment.delete", "prompt.fragment.list",
                          "prompt.fragment.set", "prompt.get", "prompt.list", "prompt.set", "prompt.show",
                          "prompt.use"});
    add(Family::kConfig, {"config.check", "config.export", "config.import", "config.show", "config.sync",
                          "config.sync.status", "config.tree"});
    add(Family::kActivity, {"activity.extend", "activity.kill", "activity.list", "activity.output", "activity.rm",
                            "activity.show"});
    add(Family::kPurpose, {"purpose.add", "purpose.delete", "purpose.get", "purpose.list", "purpose.set"});
    add(Family::kCredential, {"credential.add", "credential.delete", "credential.get", "credential.list"});
    add(Family::kProvider, {"provider.add", "provider.list", "provider.rm", "provider.set"});
    add(Family::kToolHost, {"toolhost.forget", "toolhost.list", "toolhost.register", "toolhost.set"});
    add(Family::kMemory, {"memory.add", "memory.delete", "memory.list"});
    add(Family::kTodo, {"todo.delete", "todo.list", "todo.show"});
    add(Family::kCatalog, {"catalog.list", "catalog.show"});
    add(Family::kSettings, {"settings.list", "settings.set"});
    add(Family::kSubscribe, {"sub.close", "sub.open"});
    // The family comes from this table, not from the text before the dot: "toolcall.output" is
    // served with "tool.list".
    add(Family::kTool, {"tool.list", "toolcall.output"});
    add(Family::kAPILog, {"api.log"});
    return t;
  }();
  return *table;
}

}  // namespace

Response MethodNotFound(const Request& req) {
  return ErrorResponse(req.id, kCodeMethodNotFound, "method not found: " + req.method);
}

Router::Router(std::shared_ptr<Logger> logger) : logger_(std::move(logger)) {
  // Filling every slot means a known method whose family was never installed gets an ordinary
  // error response; calling an empty std::function would throw.
  for (auto& f : families_) f = [](const Call& c) -> std::optional<Response> { return MethodNotFound(c.req); };
}

// Exact, case-sensitive match; nullopt for an unlisted name.
std::optional<Family> Router::Lookup(std::string_view method) {
  const auto& t = Table();
  auto it = t.find(method);
  if (it == t.end()) return std::nullopt;
  return it->second;
}

bool Router::GetsConnection(Family f) {
  return f == Family::kSession || f == Family::kPrompt || f == Family::kToolHost || f == Family::kSubscribe;
}

// Replaces the slot without a lock, and Dispatch reads it without one, so install before requests
// are dispatched concurrently.
void Router::Install(Family f, FamilyFn fn) { families_[static_cast<int>(f)] = std::move(fn); }

std::optional<Response> Router::Dispatch(const Context& req_ctx, const ConnPtr& conn, const Context& conn_ctx,
                                         const Request& req) const {
  Builders b;
  // Holds its own copy of the id, whereas the error builder below borrows req and req_ctx and must
  // not be called after they are gone.
  b.result = [id = req.id](json::Value v) { return ResultResponse(id, std::move(v)); };
  // Logging is skipped only when both hold: the request's context has ended and the error is
  // Canceled. The response is built either way.
  b.error = [this, &req, &req_ctx](const Error& err) {
    // A request its connection's end cancelled has no one to fail to: the connection's end is
    // what the log tells.
    if (!(req_ctx.Done() && Is(err, Canceled))) logger_->Error("method failed", {{"method", req.method}, {"err", err}});
    return ErrorResponse(req.id, kCodeFailure, err.message());
  };
  auto family = Lookup(req.method);
  if (!family) return MethodNotFound(req);
  Call call{req_ctx, b, req};
  if (GetsConnection(*family)) {
    // Pointers to the caller's arguments, so they are good only as long as those are.
    // "session.list" gets them, "model.list" does not.
    call.conn = &conn;
    call.conn_ctx = &conn_ctx;
  }
  return families_[static_cast<int>(*family)](call);
}

}  // namespace kiv::rpc
