/*
 * Answers the memory.* calls and api.log from the store. The memory calls are plain list, add and
 * delete steps on single rows. api.log is a pipeline whose order matters: it proves that the
 * session exists, reads its entries, masks provider keys in a copy of each row, builds the answer,
 * and last cuts the longest texts to what a connection's frame can hold.
 */
#include "rpc/admin/dispatch_memory.h"

#include <fmt/format.h>

#include "base/secret.h"
#include "db/config/prompts.h"
#include "db/config/providers.h"
#include "db/core/db.h"
#include "db/transcript/apilog.h"
#include "db/transcript/sessions.h"
#include "rpc/transport/conn_server.h"
#include "rpc/transport/frame_fit.h"
#include "rpc/transport/params.h"
#include "rpc/turns/not_found.h"

namespace kiv::rpc {

Result<MemoryAddParams> MemoryAddParams::FromJSON(const json::Value& v) {
  auto r = json::RecordReader::Of(v);
  if (!r) return Fail(r.error());
  MemoryAddParams p;
  if (auto st = r->String("content", p.content); !st) return Fail(st.error());
  return p;
}

json::Value MemoryAddParams::ToJSON() const { return json::Value{{"content", content}}; }

Result<MemoryDeleteParams> MemoryDeleteParams::FromJSON(const json::Value& v) {
  auto r = json::RecordReader::Of(v);
  if (!r) return Fail(r.error());
  MemoryDeleteParams p;
  if (auto st = r->Int("id", p.id); !st) return Fail(st.error());
  return p;
}

json::Value MemoryDeleteParams::ToJSON() const { return json::Value{{"id", id}}; }

Result<APILogParams> APILogParams::FromJSON(const json::Value& v) {
  auto r = json::RecordReader::Of(v);
  if (!r) return Fail(r.error());
  APILogParams p;
  if (auto st = r->Int("session_id", p.session_id); !st) return Fail(st.error());
  return p;
}

json::Value APILogParams::ToJSON() const { return json::Value{{"session_id", session_id}}; }

std::optional<Response> DispatchMemory(const MemoryFamily& f, const Call& call) {
  const Request& req = call.req;
  const std::string& m = req.method;
  auto family = Router::Lookup(m);
  // The router's table decides which names belong here, so a name it maps to this family without a
  // branch below falls through to the delete at the end.
  if (!family || *family != Family::kMemory) return MethodNotFound(req);
  if (f.db == nullptr) return call.answer.error(Error(fmt::format("{}: the server has no store", m)));
  db::DB& db = *f.db;
  const Context& ctx = call.req_ctx;

  if (m == "memory.list") {
    auto rows = db::ListMemories(db, ctx);
    if (!rows) return call.answer.error(rows.error());
    json::Value list = json::Value::array();
    for (const auto& row : *rows) list.push_back(row.ToJSON());
    return call.answer.result(json::Value{{"memories", std::move(list)}});
  }
  if (m == "memory.add") {
    auto p = DecodeParams<MemoryAddParams>(req);
    if (!p) return call.answer.error(p.error());
    // Only a zero-length text is refused here, which also covers a request that leaves content
    // out; a text of blanks passes on to the store.
    if (p->content.empty()) return call.answer.error(Error(std::string("memory content is empty")));
    auto row = db::AddMemory(db, ctx, p->content);
    if (!row) return call.answer.error(row.error());
    return call.answer.result(row->ToJSON());
  }
  // memory.delete
  auto p = DecodeParams<MemoryDeleteParams>(req);
  if (!p) return call.answer.error(p.error());
  if (auto st = db::DeleteMemory(db, ctx, p->id); !st) {
    return call.answer.error(NotFoundOr(st.error(), "memory", p->id, "memory list"));
  }
  return call.answer.result(json::Value{{"id", p->id}});
}

std::optional<Response> DispatchAPILog(const MemoryFamily& f, const Call& call) {
  const Request& req = call.req;
  if (req.method != "api.log") return MethodNotFound(req);
  if (f.db == nullptr) return call.answer.error(Error(std::string("api.log: the server has no store")));
  auto p = DecodeParams<APILogParams>(req);
  if (!p) return call.answer.error(p.error());
  // No entries is an answer only for a session that is there.
  if (auto s = db::GetSession(*f.db, call.req_ctx, p->session_id); !s) {
    return call.answer.error(NotFoundOr(s.error(), "session", p->session_id, "session list"));
  }
  // The session was looked up first because an empty list from this call could not tell a quiet
  // session from an unknown id.
  auto rows = db::APILog(*f.db, call.req_ctx, p->session_id);
  if (!rows) return call.answer.error(rows.error());
  // Rows written before keys were hidden on the way in may still hold one: every provider's key
  // is hidden on the way out too.
  auto providers = db::ListProviders(*f.db, call.req_ctx);
  // Without the provider list the keys to hide are unknown, so the whole call fails rather than
  // send rows unmasked.
  if (!providers) return call.answer.error(providers.error());
  // No entries go out as null, which peers read as an empty list.
  json::Value list;
  // Taken by value: the masking changes this copy and not the rows that were read. Each pass works
  // on the result of the one before, so a text holding the keys of two providers loses both.
  for (auto row : *rows) {
    for (const auto& prov : *providers) {
      row.Payload = MaskSecret(row.Payload, prov.APIKey);
      row.Headers = MaskSecret(row.Headers, prov.APIKey);
    }
    list.push_back(row.ToJSON());
  }
  json::Value v{{"entries", std::move(list)}};
  // A failed call's pinned entries are kept whatever their size: the longest go out cut.
  std::vector<json::Value*> texts;
  if (v["entries"].is_array()) {
    for (auto& e : v["entries"]) {
      for (const char* key : {"payload", "headers"}) {
        // These pointers reach into v, so v must not be moved or have members added before
        // FitResult has used them. With no entries the value is null and texts stays empty.
        if (auto it = e.find(key); it != e.end() && it->is_string()) texts.push_back(&*it);
      }
    }
  }
  // Fitting has to follow masking: a cut made first could split a key, and the piece left over
  // would no longer match the key to hide.
  if (auto st = FitResult(v, texts, f.conns.maxResultBytes()); !st) return call.answer.error(st.error());
  return call.answer.result(std::move(v));
}

}  // namespace kiv::rpc
