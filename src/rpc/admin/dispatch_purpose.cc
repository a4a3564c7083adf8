// The "purpose." family: what sessions are for. An edit stops the running turns of the live
// sessions carrying the purpose, so none runs on under the old rules.
#include <fmt/format.h>

#include "db/projects/purposes.h"
#include "rpc/admin/dispatch_provider.h"
#include "rpc/admin/dispatch_purpose.h"
#include "rpc/transport/conn_server.h"
#include "rpc/transport/params.h"
#include "rpc/turns/chat.h"
#include "rpc/turns/not_found.h"

namespace kiv::rpc {

// Fields are read in a fixed order and the first failure ends the decode, so a caller sees one
// error at a time.
Result<PurposeAddParams> PurposeAddParams::FromJSON(const json::Value& v) {
  auto r = json::RecordReader::Of(v);
  if (!r) return Fail(r.error());
  PurposeAddParams p;
  if (auto st = r->String("name", p.name); !st) return Fail(st.error());
  if (auto st = r->String("description", p.description); !st) return Fail(st.error());
  if (auto st = r->String("write", p.write); !st) return Fail(st.error());
  // Absent and null both leave tools unset, while [] gives a list that is set and empty. The list
  // is read into a local, so the field is set only after a good read.
  if (const json::Value* tools = r->Find("tools"); tools != nullptr && !tools->is_null()) {
    std::vector<std::string> list;
    if (auto st = r->Strings("tools", list); !st) return Fail(st.error());
    p.tools = std::move(list);
  }
  if (auto st = r->String("instructions", p.instructions); !st) return Fail(st.error());
  if (auto st = r->Bool("bare", p.bare); !st) return Fail(st.error());
  return p;
}

json::Value PurposeAddParams::ToJSON() const {
  json::Value v = json::Value::object();
  v["name"] = name;
  v["description"] = description;
  v["write"] = write;
  // An unset list is written as null, which FromJSON reads back as unset. Writing [] here would
  // turn an open tool set into no tools at all.
  if (tools) {
    v["tools"] = *tools;
  } else {
    v["tools"] = nullptr;
  }
  v["instructions"] = instructions;
  v["bare"] = bare;
  return v;
}

// One record serves purpose.get and purpose.delete through two aliases, so a change to it reaches
// both methods.
Result<PurposeNameParams> PurposeNameParams::FromJSON(const json::Value& v) {
  auto r = json::RecordReader::Of(v);
  if (!r) return Fail(r.error());
  PurposeNameParams p;
  if (auto st = r->String("name", p.name); !st) return Fail(st.error());
  return p;
}

json::Value PurposeNameParams::ToJSON() const { return json::Value{{"name", name}}; }

Result<PurposeSetParams> PurposeSetParams::FromJSON(const json::Value& v) {
  auto r = json::RecordReader::Of(v);
  if (!r) return Fail(r.error());
  PurposeSetParams p;
  if (auto st = r->String("name", p.name); !st) return Fail(st.error());
  if (auto st = r->String("field", p.field); !st) return Fail(st.error());
  if (auto st = r->String("value", p.value); !st) return Fail(st.error());
  return p;
}

json::Value PurposeSetParams::ToJSON() const { return json::Value{{"name", name}, {"field", field}, {"value", value}}; }

std::optional<Response> PurposeFamily::dispatchPurpose(const Call& call) {
  const Request& req = call.req;
  const std::string& m = req.method;
  // The code after the last branch deletes a purpose, so this list has to hold only names that
  // have a branch, plus purpose.delete itself. A name added here alone would run as a delete.
  if (m != "purpose.list" && m != "purpose.get" && m != "purpose.add" && m != "purpose.set" &&
      m != "purpose.delete") {
    return MethodNotFound(req);
  }
  // The one test of the store for all branches; below it db_ is dereferenced freely.
  if (db_ == nullptr) return call.answer.error(Error(fmt::format("{}: the server has no store", m)));
  const Context& ctx = call.req_ctx;

  if (m == "purpose.list") {
    auto rows = db::ListPurposes(*db_, ctx);
    if (!rows) return call.answer.error(rows.error());
    json::Value list = json::Value::array();
    for (const auto& row : *rows) list.push_back(row.ToJSON());
    return call.answer.result(json::Value{{"purposes", std::move(list)}});
  }

  if (m == "purpose.get") {
    auto p = DecodeParams<PurposeGetParams>(req);
    if (!p) return call.answer.error(p.error());
    // The purpose is read first, so that an unknown name is answered as such before its projects
    // are asked for. If either read fails, the request fails; a purpose without its projects is
    // not sent.
    auto purpose = db::PurposeByName(*db_, ctx, p->name);
    if (!purpose) return call.answer.error(NotFoundOr(purpose.error(), "purpose", p->name, "purpose list"));
    auto projects = db::PurposeProjects(*db_, ctx, p->name);
    if (!projects) return call.answer.error(projects.error());
    json::Value v = json::Value::object();
    v["purpose"] = purpose->ToJSON();
    v["projects"] = *projects;
    return call.answer.result(std::move(v));
  }

  if (m == "purpose.add") {
    auto p = DecodeParams<PurposeAddParams>(req);
    if (!p) return call.answer.error(p.error());
    // Tools is copied as an optional, which carries the difference between "no list" and "empty
    // list" into the store. The answer is the row the store returns, not this one.
    db::Purpose row;
    row.Name = p->name;
    row.Description = p->description;
    row.Write = p->write;
    row.Tools = p->tools;
    row.Instructions = p->instructions;
    row.Bare = p->bare;
    auto stored = db::AddPurpose(*db_, ctx, row);
    if (!stored) return call.answer.error(stored.error());
    return call.answer.result(stored->ToJSON());
  }

  if (m == "purpose.set") {
    auto p = DecodeParams<PurposeSetParams>(req);
    if (!p) return call.answer.error(p.error());
    // The write comes before the turns are stopped: a turn starting between an earlier stop and
    // the write would still pick up the old rules. A failed write returns at once, so no turn is
    // stopped for an edit that did not happen.
    auto stored = db::UpdatePurposeField(*db_, ctx, p->name, p->field, p->value);
    if (!stored) return call.answer.error(NotFoundOr(stored.error(), "purpose", p->name, "purpose list"));
    // Whatever changed, a turn running under the old purpose would act on stale rules.
    chat_.abortTurnsOnPurposeEdit(ctx, stored->Name);
    // The answer tells the edited purpose only; it does not say whether turns were stopped.
    return call.answer.result(stored->ToJSON());
  }

  // purpose.delete
  auto p = DecodeParams<PurposeDeleteParams>(req);
  if (!p) return call.answer.error(p.error());
  // DeletePurpose gives back a status and no row, so the answer can only echo the name from the
  // request.
  if (auto st = db::DeletePurpose(*db_, ctx, p->name); !st) {
    return call.answer.error(NotFoundOr(st.error(), "purpose", p->name, "purpose list"));
  }
  return call.answer.result(json::Value{{"name", p->name}});
}

}  // namespace kiv::rpc
