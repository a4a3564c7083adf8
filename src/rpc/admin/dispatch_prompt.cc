/*
 * Answers the "prompt." requests: a request's params are decoded into a typed record, the matching
 * store call runs, and its outcome becomes the response. DispatchPrompt is a chain of method tests
 * whose branches each return, and what remains at the end is prompt.show. The optional fields of a
 * fragment keep "absent" apart from "given" on the way from FromJSON to the store:
 * newPromptFragment fills an absent one with a default, while prompt.fragment.set keeps the stored
 * value. Only prompt.show needs the agent service and the tool runs; the other methods work on the
 * store alone.
 */
#include "rpc/admin/dispatch_prompt.h"

#include <fmt/format.h>

#include "agent/service.h"
#include "base/format.h"
#include "db/config/prompts.h"
#include "db/core/db.h"
#include "db/transcript/attribute_pile.h"
#include "db/transcript/sessions.h"
#include "rpc/transport/params.h"
#include "rpc/turns/not_found.h"
#include "rpc/turns/toolrun.h"

namespace kiv::rpc {
namespace {

// A member that is present and not null: the reader then checks its type.
bool given(const json::RecordReader& r, std::string_view key) {
  const json::Value* v = r.Find(key);
  return v != nullptr && !v->is_null();
}

// The reader method is passed as a member pointer, so a value of the wrong type fails with that
// method's own error. The value is read into a local first: out changes only after a good read,
// and an absent or null member leaves it as it was, which is nullopt in a fresh record.
template <class T>
Status readOptional(const json::RecordReader& r, std::string_view key, std::optional<T>& out,
                    Status (json::RecordReader::*read)(std::string_view, T&) const) {
  if (!given(r, key)) return Ok();
  T value{};
  if (auto st = (r.*read)(key, value); !st) return st;
  out = std::move(value);
  return Ok();
}

}  // namespace

Result<PromptContentParams> PromptContentParams::FromJSON(const json::Value& v) {
  auto r = json::RecordReader::Of(v);
  if (!r) return Fail(r.error());
  PromptContentParams p;
  if (auto st = r->String("content", p.content); !st) return Fail(st.error());
  return p;
}

json::Value PromptContentParams::ToJSON() const { return json::Value{{"content", content}}; }

Result<PromptVersionParams> PromptVersionParams::FromJSON(const json::Value& v) {
  auto r = json::RecordReader::Of(v);
  if (!r) return Fail(r.error());
  PromptVersionParams p;
  if (auto st = r->Int("version", p.version); !st) return Fail(st.error());
  return p;
}

json::Value PromptVersionParams::ToJSON() const { return json::Value{{"version", version}}; }

Result<PromptShowParams> PromptShowParams::FromJSON(const json::Value& v) {
  auto r = json::RecordReader::Of(v);
  if (!r) return Fail(r.error());
  PromptShowParams p;
  if (auto st = r->Int("session_id", p.session_id); !st) return Fail(st.error());
  // The dereference of Find below relies on this test, which is true only for a member that is
  // there and not null.
  if (given(*r, "pile")) {
    const json::Value& list = *r->Find("pile");
    if (!list.is_array()) return Fail(Errorf("{}: want an array, got {}", r->PathOf("pile"), json::TypeText(list)));
    std::vector<db::Attribute> pile;
    pile.reserve(list.size());
    for (const auto& item : list) {
      auto a = db::Attribute::FromJSON(item);
      // One bad entry refuses the whole list. The message starts with the path of the pile, not
      // with the index of the entry.
      if (!a) return Fail(WrapText(fmt::format("{}: {}", r->PathOf("pile"), a.error().message()), a.error()));
      pile.push_back(std::move(*a));
    }
    p.pile = std::move(pile);
  }
  return p;
}

json::Value PromptShowParams::ToJSON() const {
  json::Value v = json::Value::object();
  if (session_id != 0) v["session_id"] = session_id;
  // The test is for presence, so an empty pile is still written, as []. Left out, it would be read
  // as "use the latest turn".
  if (pile) {
    json::Value list = json::Value::array();
    for (const auto& a : *pile) list.push_back(a.ToJSON());
    v["pile"] = std::move(list);
  }
  return v;
}

Result<promptFragmentParams> promptFragmentParams::FromJSON(const json::Value& v) {
  auto r = json::RecordReader::Of(v);
  if (!r) return Fail(r.error());
  promptFragmentParams p;
  using R = json::RecordReader;
  // The first field that fails ends the decode, so a request with two bad fields reports just the
  // one read first.
  if (auto st = r->String("name", p.name); !st) return Fail(st.error());
  if (auto st = readOptional(*r, "content", p.content, &R::String); !st) return Fail(st.error());
  if (auto st = readOptional(*r, "requires", p.requires_, &R::Strings); !st) return Fail(st.error());
  if (auto st = readOptional(*r, "forbids", p.forbids, &R::Strings); !st) return Fail(st.error());
  if (auto st = readOptional(*r, "category", p.category, &R::String); !st) return Fail(st.error());
  if (auto st = readOptional(*r, "sort_order", p.sort_order, &R::Int); !st) return Fail(st.error());
  if (auto st = readOptional(*r, "enabled", p.enabled, &R::Bool); !st) return Fail(st.error());
  return p;
}

json::Value promptFragmentParams::ToJSON() const {
  json::Value v{{"name", name}};
  // These tests ask whether a value is given, not what it is: enabled = false and sort_order = 0
  // are written out, because a missing key would be read as "not given".
  if (content) v["content"] = *content;
  if (requires_) v["requires"] = *requires_;
  if (forbids) v["forbids"] = *forbids;
  if (category) v["category"] = *category;
  if (sort_order) v["sort_order"] = *sort_order;
  if (enabled) v["enabled"] = *enabled;
  return v;
}

Result<PromptFragmentNameParams> PromptFragmentNameParams::FromJSON(const json::Value& v) {
  auto r = json::RecordReader::Of(v);
  if (!r) return Fail(r.error());
  PromptFragmentNameParams p;
  if (auto st = r->String("name", p.name); !st) return Fail(st.error());
  return p;
}

json::Value PromptFragmentNameParams::ToJSON() const { return json::Value{{"name", name}}; }

Result<db::PromptFragment> newPromptFragment(const promptFragmentParams& p) {
  db::PromptFragment f;
  f.Name = p.name;
  f.Content = p.content.value_or("");
  f.Requires = p.requires_.value_or(std::vector<std::string>{});
  f.Forbids = p.forbids.value_or(std::vector<std::string>{});
  // An empty category counts as absent here, so "category": "" is stored as "purpose". This has to
  // come before the sort order, which may be looked up from the category chosen here.
  f.Category = p.category && !p.category->empty() ? *p.category : "purpose";
  // A given order, 0 included, wins over the category's. It arrives as 64 bits, and a failed
  // narrowing refuses the whole fragment.
  if (p.sort_order) {
    if (auto st = NarrowCount("sort_order", *p.sort_order, f.SortOrder); !st) return Fail(st.error());
  } else {
    // Only the lookup key is trimmed: " purpose " finds the order of "purpose", while f.Category
    // keeps its spaces.
    f.SortOrder = db::FragmentCategoryOrder(TrimSpace(f.Category)).first;
  }
  f.Enabled = p.enabled.value_or(true);
  return f;
}

std::optional<Response> DispatchPrompt(const PromptFamily& f, const Call& call) {
  const Request& req = call.req;
  const std::string& m = req.method;
  // The router's table decides what belongs to the family. A method listed there without a branch
  // below would run as prompt.show, so a new one needs its branch before that last block.
  auto family = Router::Lookup(m);
  if (!family || *family != Family::kPrompt) return MethodNotFound(req);
  // Tested before any params are decoded, so that every branch can use the store as a plain
  // reference.
  if (f.db == nullptr) return call.answer.error(Error(fmt::format("{}: the server has no store", m)));
  db::DB& db = *f.db;
  const Context& ctx = call.req_ctx;
  // Shared by prompt.set, which passes the number the store returned, and prompt.use, which passes
  // the one the caller sent.
  auto versionAnswer = [&](int64_t version) { return call.answer.result(json::Value{{"version", version}}); };

  if (m == "prompt.get") {
    auto row = db::ActiveSystemPrompt(db, ctx);
    if (!row) return call.answer.error(row.error());
    return call.answer.result(row->ToJSON());
  }
  if (m == "prompt.list") {
    auto rows = db::ListSystemPrompts(db, ctx);
    if (!rows) return call.answer.error(rows.error());
    json::Value list = json::Value::array();
    for (const auto& row : *rows) list.push_back(row.ToJSON());
    return call.answer.result(json::Value{{"versions", std::move(list)}});
  }
  if (m == "prompt.set") {
    auto p = DecodeParams<PromptContentParams>(req);
    if (!p) return call.answer.error(p.error());
    auto version = db::SetSystemPrompt(db, ctx, p->content);
    if (!version) return call.answer.error(version.error());
    return versionAnswer(*version);
  }
  if (m == "prompt.use") {
    auto p = DecodeParams<PromptVersionParams>(req);
    if (!p) return call.answer.error(p.error());
    // The store takes an int. Unchecked, a wire value such as 4294967297 cut to 32 bits would
    // select version 1.
    int version = 0;
    if (auto st = NarrowCount("version", p->version, version); !st) return call.answer.error(st.error());
    if (auto st = db::UseSystemPrompt(db, ctx, version); !st) {
      return call.answer.error(NotFoundOr(st.error(), "prompt version", p->version, "prompt list"));
    }
    return versionAnswer(p->version);
  }
  if (m == "prompt.fragment.list") {
    auto rows = db::ListPromptFragments(db, ctx);
    if (!rows) return call.answer.error(rows.error());
    json::Value list = json::Value::array();
    for (const auto& row : *rows) list.push_back(row.ToJSON());
    return call.answer.result(json::Value{{"fragments", std::move(list)}});
  }
  if (m == "prompt.fragment.add") {
    auto p = DecodeParams<promptFragmentParams>(req);
    if (!p) return call.answer.error(p.error());
    // This f hides the PromptFamily parameter of the same name for the rest of the branch; the
    // store is reached through db. The same holds in prompt.fragment.set.
    auto f = newPromptFragment(*p);
    if (!f) return call.answer.error(f.error());
    auto id = db::AddPromptFragment(db, ctx, *f);
    if (!id) return call.answer.error(id.error());
    return call.answer.result(json::Value{{"id", *id}, {"name", p->name}});
  }
  if (m == "prompt.fragment.set") {
    auto p = DecodeParams<promptFragmentParams>(req);
    if (!p) return call.answer.error(p.error());
    if (p->name.empty()) return call.answer.error(Error(std::string("fragment name is required")));
    // The stored row is loaded whole, changed in memory and written back, which is how fields left
    // out keep their values: a request with only a name and "enabled": false writes the rest back
    // as read.
    auto f = db::GetPromptFragment(db, ctx, p->name);
    if (!f) return call.answer.error(NotFoundOr(f.error(), "prompt fragment", p->name, "prompt fragment list"));
    // Presence decides, so "content": "" clears the text and "forbids": [] empties the list.
    if (p->content) f->Content = *p->content;
    if (p->requires_) f->Requires = *p->requires_;
    if (p->forbids) f->Forbids = *p->forbids;
    // An empty category would be refused by the store; it reads as "keep the one stored".
    if (p->category && !p->category->empty()) f->Category = *p->category;
    // A new category does not bring its own order along: the stored order stays unless one is
    // given. A failed narrowing returns before the write, so the stored row is untouched.
    if (p->sort_order) {
      if (auto st = NarrowCount("sort_order", *p->sort_order, f->SortOrder); !st) return call.answer.error(st.error());
    }
    if (p->enabled) f->Enabled = *p->enabled;
    if (auto st = db::SetPromptFragment(db, ctx, p->name, *f); !st) return call.answer.error(st.error());
    return call.answer.result(json::Value{{"name", p->name}});
  }
  if (m == "prompt.fragment.delete") {
    auto p = DecodeParams<PromptFragmentNameParams>(req);
    if (!p) return call.answer.error(p.error());
    if (p->name.empty()) return call.answer.error(Error(std::string("fragment name is required")));
    if (auto st = db::DeletePromptFragment(db, ctx, p->name); !st) {
      return call.answer.error(NotFoundOr(st.error(), "prompt fragment", p->name, "prompt fragment list"));
    }
    return call.answer.result(json::Value{{"name", p->name}});
  }

  // prompt.show
  auto p = DecodeParams<PromptShowParams>(req);
  if (!p) return call.answer.error(p.error());
  if (f.agent == nullptr) return call.answer.error(Error(std::string("prompt.show: no agent service")));
  // An id of 0 or below means "no session": this check, the recorded pile and the scanner are then
  // all skipped.
  if (p->session_id > 0) {
    if (auto s = db::GetSession(db, ctx, p->session_id); !s) {
      return call.answer.error(NotFoundOr(s.error(), "session", p->session_id, "session list"));
    }
  }
  std::vector<db::Attribute> pile;
  // A given pile wins even when a session is named; the session then still supplies the scanner
  // and the id for the report.
  if (p->pile) {
    pile = std::move(*p->pile);
  } else if (p->session_id > 0) {
    // No recorded turn (or an unreadable one) leaves the pile empty: the report still shows
    // what an empty pile assembles to.
    if (auto rec = db::LatestTurnAttributes(db, ctx, p->session_id); rec) pile = std::move(rec->Attrs);
  }
  // The shared pointer keeps the scanner alive during the assembly, which is handed a raw pointer.
  // Without a session that pointer is null.
  std::shared_ptr<agent::SkillScanner> scanner;
  if (p->session_id > 0) scanner = f.toolruns.sessionSkillScanner(ctx, call.conn, call.conn_ctx, p->session_id);
  auto report = f.agent->AssemblePromptReport(ctx, p->session_id, pile, scanner.get());
  if (!report) return call.answer.error(report.error());
  json::Value rows = json::Value::array();
  for (const auto& row : report->fragments) rows.push_back(row.ToJSON());
  json::Value msgs = json::Value::array();
  for (const auto& msg : report->messages) {
    // A message comes as JSON text and is parsed back because the answer is built from
    // json::Value. If either step fails, the request fails; no partial list goes out.
    auto text = msg.MarshalJSON();
    if (!text) return call.answer.error(text.error());
    auto v = json::Parse(*text);
    if (!v) return call.answer.error(v.error());
    msgs.push_back(std::move(*v));
  }
  return call.answer.result(json::Value{{"fragments", std::move(rows)}, {"messages", std::move(msgs)}});
}

}  // namespace kiv::rpc
