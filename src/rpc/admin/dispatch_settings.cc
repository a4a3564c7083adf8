#include "rpc/admin/dispatch_settings.h"

#include <fmt/format.h>

#include "agent/service.h"
#include "agent/tools.h"
#include "base/format.h"
#include "db/config/settings.h"
#include "db/core/db.h"
#include "db/transcript/attribute_pile.h"
#include "db/transcript/digests.h"
#include "db/transcript/seed.h"
#include "db/transcript/sessions.h"
#include "db/transcript/toolcalls.h"
#include "db/work/todos.h"
#include "rpc/admin/dispatch_session.h"
#include "rpc/transport/params.h"
#include "rpc/turns/attach.h"
#include "rpc/turns/not_found.h"
#include "rpc/turns/workspaces.h"
#include "toolline/toolline.h"

namespace kiv::rpc {

Result<SettingSetParams> SettingSetParams::FromJSON(const json::Value& v) {
  auto r = json::RecordReader::Of(v);
  if (!r) return Fail(r.error());
  SettingSetParams p;
  if (auto st = r->String("key", p.key); !st) return Fail(st.error());
  if (auto st = r->String("value", p.value); !st) return Fail(st.error());
  return p;
}

json::Value SettingSetParams::ToJSON() const { return json::Value{{"key", key}, {"value", value}}; }

Result<TodoTitleParams> TodoTitleParams::FromJSON(const json::Value& v) {
  auto r = json::RecordReader::Of(v);
  if (!r) return Fail(r.error());
  TodoTitleParams p;
  if (auto st = r->String("title", p.title); !st) return Fail(st.error());
  return p;
}

json::Value TodoTitleParams::ToJSON() const { return json::Value{{"title", title}}; }

Result<ToolListParams> ToolListParams::FromJSON(const json::Value& v) {
  auto r = json::RecordReader::Of(v);
  if (!r) return Fail(r.error());
  ToolListParams p;
  if (auto st = r->Int("session_id", p.session_id); !st) return Fail(st.error());
  if (auto st = r->Int("turn", p.turn); !st) return Fail(st.error());
  return p;
}

json::Value ToolListParams::ToJSON() const {
  json::Value v{{"session_id", session_id}};
  if (turn != 0) v["turn"] = turn;
  return v;
}

Result<ToolCallOutputParams> ToolCallOutputParams::FromJSON(const json::Value& v) {
  auto r = json::RecordReader::Of(v);
  if (!r) return Fail(r.error());
  ToolCallOutputParams p;
  if (auto st = r->Int("session_id", p.session_id); !st) return Fail(st.error());
  if (auto st = r->Int("call_id", p.call_id); !st) return Fail(st.error());
  if (auto st = r->Int("max", p.max); !st) return Fail(st.error());
  return p;
}

json::Value ToolCallOutputParams::ToJSON() const {
  json::Value v{{"session_id", session_id}, {"call_id", call_id}};
  if (max != 0) v["max"] = max;
  return v;
}

Result<ToolCallOutputResult> ToolCallOutputResult::FromJSON(const json::Value& v) {
  auto r = json::RecordReader::Of(v);
  if (!r) return Fail(r.error());
  ToolCallOutputResult out;
  if (auto st = r->String("output", out.output); !st) return Fail(st.error());
  if (auto st = r->String("output_format", out.output_format); !st) return Fail(st.error());
  return out;
}

json::Value ToolCallOutputResult::ToJSON() const {
  json::Value v{{"output", output}};
  if (!output_format.empty()) v["output_format"] = output_format;
  return v;
}

namespace {

// Every family here works on the store; a server without one answers each method with that.
std::optional<Response> noStore(const Call& call) {
  return call.answer.error(Error(fmt::format("{}: the server has no store", call.req.method)));
}

bool inFamily(const std::string& method, Family f) {
  auto got = Router::Lookup(method);
  return got && *got == f;
}

}  // namespace

std::optional<Response> DispatchSettings(const SettingsFamily& f, const Call& call) {
  const Request& req = call.req;
  const std::string& m = req.method;
  if (!inFamily(m, Family::kSettings)) return MethodNotFound(req);
  if (f.db == nullptr) return noStore(call);
  db::DB& db = *f.db;
  const Context& ctx = call.req_ctx;

  if (m == "settings.list") {
    auto rows = db::ListSettings(db, ctx);
    if (!rows) return call.answer.error(rows.error());
    json::Value list = json::Value::array();
    for (const auto& row : *rows) list.push_back(row.ToJSON());
    return call.answer.result(json::Value{{"settings", std::move(list)}});
  }
  // settings.set
  auto p = DecodeParams<SettingSetParams>(req);
  if (!p) return call.answer.error(p.error());
  auto keyed = [&](const Error& err) { return WrapText(fmt::format("{}: {}", p->key, err.message()), err); };
  // The store's refusal names the key and says which is wrong; it is answered as it is.
  if (auto st = db::CheckSetting(p->key, p->value); !st) return call.answer.error(st.error());
  if (auto st = db::SetSetting(db, ctx, p->key, p->value); !st) return call.answer.error(keyed(st.error()));
  auto row = db::StoredSetting(db, ctx, p->key);
  if (!row) return call.answer.error(keyed(row.error()));
  return call.answer.result(json::Value{{"setting", row->ToJSON()}});
}

std::optional<Response> DispatchTodo(const SettingsFamily& f, const Call& call) {
  const Request& req = call.req;
  const std::string& m = req.method;
  if (!inFamily(m, Family::kTodo)) return MethodNotFound(req);
  if (f.db == nullptr) return noStore(call);
  db::DB& db = *f.db;
  const Context& ctx = call.req_ctx;

  if (m == "todo.list") {
    auto rows = db::TodoLists(db, ctx);
    if (!rows) return call.answer.error(rows.error());
    json::Value list = json::Value::array();
    for (const auto& row : *rows) list.push_back(row.ToJSON());
    return call.answer.result(json::Value{{"lists", std::move(list)}});
  }

  // todo.show and todo.delete find the list by title first.
  auto p = DecodeParams<TodoTitleParams>(req);
  if (!p) return call.answer.error(p.error());
  auto list = db::TodoListByTitle(db, ctx, p->title);
  if (!list) {
    if (Is(list.error(), db::ErrNotFound)) {
      // A missing list is an answer a client acts on (the verbs make it a usage error), not a
      // server failure: its own code and no log line.
      return ErrorResponse(req.id, kCodeNoTodoList, fmt::format("no todo list titled {}", Quote(p->title)));
    }
    return call.answer.error(list.error());
  }

  if (m == "todo.delete") {
    if (auto st = db::DeleteTodoList(db, ctx, list->ID); !st) return call.answer.error(st.error());
    return call.answer.result(json::Value{{"title", list->Title}});
  }

  // todo.show
  auto items = db::TodoItems(db, ctx, list->ID);
  if (!items) return call.answer.error(items.error());
  json::Value rows = json::Value::array();
  for (const auto& item : *items) {
    json::Value row = item.ToJSON();
    if (item.ChildListID) {
      auto child = db::GetTodoList(db, ctx, *item.ChildListID);
      if (child) {
        row["child_list_title"] = child->Title;
      } else if (!Is(child.error(), db::ErrNotFound)) {
        return call.answer.error(child.error());
      }
    }
    rows.push_back(std::move(row));
  }
  return call.answer.result(json::Value{{"list", list->ToJSON()}, {"items", std::move(rows)}});
}

std::optional<Response> DispatchTool(const SettingsFamily& f, const Call& call) {
  const Request& req = call.req;
  const std::string& m = req.method;
  if (!inFamily(m, Family::kTool)) return MethodNotFound(req);
  if (f.db == nullptr) return noStore(call);
  db::DB& db = *f.db;
  const Context& ctx = call.req_ctx;

  if (m == "tool.list") {
    auto p = DecodeParams<ToolListParams>(req);
    if (!p) return call.answer.error(p.error());
    if (f.agent == nullptr) return call.answer.error(Error(std::string("tool.list: no agent service")));
    auto s = db::GetSession(db, ctx, p->session_id);
    if (!s) return call.answer.error(NotFoundOr(s.error(), "session", p->session_id, "session list"));
    std::vector<db::Attribute> pile;
    if (p->turn != 0) {
      auto rec = RecordedTurn(db, ctx, p->session_id, p->turn, fmt::format("tool list {}", p->session_id));
      if (!rec) return call.answer.error(rec.error());
      pile = std::move(rec->Attrs);
    } else {
      // The same facts as the live session.attributes report.
      db::Runtime rt;
      rt.Attached = f.attach.HasAttachedClient(p->session_id);
      rt.HostUp = f.workspaces.sessionHostUp(ctx, &*s);
      auto live = db::AssemblePile(db, ctx, *s, rt);
      if (!live) return call.answer.error(live.error());
      pile = std::move(*live);
    }
    json::Value tools = json::Value::array();
    for (const auto& row : agent::ToolReport(*f.agent, ctx, p->session_id, pile)) {
      tools.push_back(row.ToJSON());
    }
    json::Value v = json::Value::object();
    v["session_id"] = p->session_id;
    v["turn_no"] = p->turn;
    v["live"] = p->turn == 0;
    v["tools"] = std::move(tools);
    return call.answer.result(std::move(v));
  }

  // toolcall.output
  auto p = DecodeParams<ToolCallOutputParams>(req);
  if (!p) return call.answer.error(p.error());
  if (p->call_id <= 0) return call.answer.error(Error(std::string("toolcall.output: call_id is required")));
  auto tc = db::ToolCallByID(db, ctx, p->call_id);
  if (!tc) {
    return call.answer.error(
        WrapText(fmt::format("toolcall.output {}: {}", p->call_id, tc.error().message()), tc.error()));
  }
  auto own = db::SeedChainIncludes(db, ctx, p->session_id, tc->SessionID);
  if (!own) return call.answer.error(own.error());
  if (!*own) {
    return call.answer.error(Errorf(
        "toolcall.output: call {} belongs to session {}, which is not session {} or a seed ancestor of it",
        p->call_id, tc->SessionID, p->session_id));
  }
  int64_t limit = p->max > 0 ? p->max : kToolCallOutputDefault;
  if (limit > kToolCallOutputMax) limit = kToolCallOutputMax;
  ToolCallOutputResult out;
  out.output = db::TruncateHeadTail(tc->Output, limit, "");
  out.output_format = toolline::FormatOf(tc->Tool);
  return call.answer.result(out.ToJSON());
}

}  // namespace kiv::rpc
