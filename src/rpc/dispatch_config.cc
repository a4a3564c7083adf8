/*
 * Answers three read requests on the configuration held in the store. DispatchConfig refuses an
 * unknown method first, then a server without a store, then params it cannot read, and only after
 * that builds the config::DBSource that the tree, show and export calls read through. When a step
 * fails, its own error becomes the answer.
 */
#include "rpc/dispatch_config.h"

#include <fmt/format.h>

#include "config/emit.h"
#include "config/export.h"
#include "config/show.h"
#include "rpc/admin_params.h"
#include "rpc/server.h"

namespace kiv::rpc {

Result<ConfigPathParams> ConfigPathParams::FromJSON(const json::Value& v) {
  auto r = json::RecordReader::Of(v);
  if (!r) return Fail(r.error());
  ConfigPathParams p;
  if (auto st = r->String("path", p.path); !st) return Fail(st.error());
  if (auto st = r->Bool("values", p.values); !st) return Fail(st.error());
  return p;
}

json::Value ConfigPathParams::ToJSON() const {
  json::Value v = json::Value::object();
  v["path"] = path;
  if (values) v["values"] = true;
  return v;
}

std::optional<Response> DispatchConfig(Server& server, const Call& call) {
  const Request& req = call.req;
  const std::string& m = req.method;
  if (m != "config.tree" && m != "config.show" && m != "config.export") return MethodNotFound(req);
  if (server.store() == nullptr) return call.answer.error(Error(fmt::format("{}: the server has no store", m)));
  const Context& ctx = call.req_ctx;
  auto p = DecodeAdminParams<ConfigPathParams>(req);
  if (!p) return call.answer.error(p.error());
  config::DBSource src(*server.store());

  if (m == "config.tree") {
    // values matters to this method alone; show and export use only the path.
    auto rows = config::TreeLines(ctx, src, p->path, p->values);
    if (!rows) return call.answer.error(rows.error());
    // Made an array up front, so a tree without rows is answered as [] and not as null.
    json::Value nodes = json::Value::array();
    for (const auto& row : *rows) nodes.push_back(row.ToJSON());
    return call.answer.result(json::Value{{"nodes", std::move(nodes)}});
  }
  if (m == "config.show") {
    auto shown = config::Show(ctx, src, p->path);
    if (!shown) return call.answer.error(shown.error());
    return call.answer.result(shown->ToJSON());
  }
  // Export is what remains of the names accepted at the top, so a name added there needs its own
  // branch above this line.
  auto doc = config::Export(ctx, src, p->path);
  if (!doc) return call.answer.error(doc.error());
  auto text = config::Emit(&*doc);
  if (!text) return call.answer.error(text.error());
  return call.answer.result(json::Value{{"text", std::move(*text)}});
}

}  // namespace kiv::rpc
