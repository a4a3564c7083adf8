#include "rpc/transport/protocol.h"

#include <fmt/core.h>

#include "base/rawjson.h"

namespace kiv::rpc {

json::Value RPCError::ToJSON() const {
  json::Value v = json::Value::object();
  v["code"] = code;
  v["message"] = message;
  if (persisted) v["persisted"] = true;
  return v;
}

Error RPCErrorAsError(const RPCError& e) {
  return Error(fmt::format("rpc {}: {}", e.code, e.message)).WithPayload(e);
}

namespace {

// Frames are written member by member, so that params and results (which may be large) are
// encoded in place rather than copied into an envelope value first.
void AppendMember(std::string& out, std::string_view key, std::string_view encoded) {
  out.push_back(',');
  json::AppendString(out, key);
  out.push_back(':');
  out.append(encoded);
}

void AppendID(std::string& out, const ID& id) {
  if (!id.raw.empty()) {
    AppendMember(out, "id", id.raw);
  } else {
    AppendMember(out, "id", json::Encode(id.value));
  }
}

}  // namespace

std::string EncodeRequest(const Request& r) {
  std::string out = R"({"jsonrpc":"2.0")";
  AppendID(out, r.id);
  std::string method;
  json::AppendString(method, r.method);
  AppendMember(out, "method", method);
  if (r.params) AppendMember(out, "params", json::Encode(*r.params));
  out.push_back('}');
  return out;
}

std::string EncodeResponse(const Response& r) {
  std::string out = R"({"jsonrpc":"2.0")";
  AppendID(out, r.id);
  if (r.result) AppendMember(out, "result", json::Encode(*r.result));
  if (r.error) AppendMember(out, "error", json::Encode(r.error->ToJSON()));
  out.push_back('}');
  return out;
}

std::string EncodeNotification(const Notification& n) {
  std::string out = R"({"jsonrpc":"2.0")";
  std::string method;
  json::AppendString(method, n.method);
  AppendMember(out, "method", method);
  if (n.params) AppendMember(out, "params", json::Encode(*n.params));
  out.push_back('}');
  return out;
}

Result<FrameHead> DecodeHead(std::string_view frame, size_t max_values) {
  auto parsed = json::Parse(frame, json::Limits{kMaxMessageBytes, json::kMaxDepth, max_values});
  if (!parsed && (Is(parsed.error(), json::ErrTooMany) || Is(parsed.error(), json::ErrTooDeep))) {
    return Fail(parsed.error());
  }
  if (!parsed || !parsed->is_object()) return Fail(std::string("parse error"));
  json::Value& v = *parsed;
  FrameHead h;
  if (auto it = v.find("method"); it != v.end()) {
    if (!it->is_string() && !it->is_null()) return Fail(std::string("parse error"));
    if (it->is_string()) h.method = it->get<std::string>();
  }
  if (auto it = v.find("id"); it != v.end()) {
    h.has_id = true;
    h.id.value = std::move(*it);
    // The exact bytes, to echo them: the decoded value of a long number would be rounded.
    if (auto raw = rawjson::RawMemberLiteral(frame, "\"id\"")) h.id.raw = std::string(*raw);
  }
  h.has_method = !h.method.empty();
  h.object = std::move(v);
  return h;
}

RawHead WalkHead(std::string_view frame) {
  RawHead h;
  // The walk ends once it has both, or at a value it cannot step over: a peer writes its id and
  // method before its params.
  (void)rawjson::ForEachMember(frame, [&](std::string_view key, size_t& i) {
    rawjson::SkipWS(frame, i);
    const size_t start = i;
    if (!rawjson::SkipValue(frame, i)) return false;
    if (key == "\"method\"") h.method = true;
    if (key == "\"id\"" && !h.id) h.id = frame.substr(start, i - start);
    return !(h.id && h.method);
  });
  return h;
}

ID RefusedFrameID(std::string_view frame) {
  constexpr size_t kMaxIDBytes = 128;
  // Only a request is answered: an answer to one of the server's own requests carries an id of
  // the server's, which may be one of the peer's own call ids too.
  const RawHead h = WalkHead(frame);
  const std::optional<std::string_view>& raw = h.id;
  if (!raw || !h.method || raw->size() > kMaxIDBytes) return ID();
  auto v = json::Parse(*raw, json::Limits{kMaxIDBytes, 1, 1});
  if (!v || !(v->is_number() || v->is_string())) return ID();
  ID id(std::move(*v));
  id.raw = std::string(*raw);
  return id;
}

namespace {

// `jsonrpc`, when present, must be text (null reads as absent).
bool VersionOK(const json::Value& o) {
  auto it = o.find("jsonrpc");
  return it == o.end() || it->is_string() || it->is_null();
}

std::optional<json::Value> Member(json::Value& o, const char* key) {
  auto it = o.find(key);
  if (it == o.end() || it->is_null()) return std::nullopt;
  return std::move(*it);
}

}  // namespace

Result<Request> DecodeRequest(FrameHead& head) {
  if (!VersionOK(head.object)) return Fail(std::string("bad request envelope"));
  Request r;
  r.id = std::move(head.id);
  r.method = head.method;
  r.params = Member(head.object, "params");
  return r;
}

Result<Response> DecodeResponse(FrameHead& head) {
  if (!VersionOK(head.object)) return Fail(std::string("bad response envelope"));
  Response r;
  r.id = std::move(head.id);
  r.result = Member(head.object, "result");
  if (auto e = Member(head.object, "error")) {
    if (!e->is_object()) return Fail(std::string("bad error object"));
    RPCError err;
    if (auto c = e->find("code"); c != e->end() && !c->is_null()) {
      if (!c->is_number_integer()) return Fail(std::string("bad error code"));
      err.code = c->get<int>();
    }
    if (auto m = e->find("message"); m != e->end() && !m->is_null()) {
      if (!m->is_string()) return Fail(std::string("bad error message"));
      err.message = m->get<std::string>();
    }
    if (auto p = e->find("persisted"); p != e->end() && !p->is_null()) {
      if (!p->is_boolean()) return Fail(std::string("bad error flag"));
      err.persisted = p->get<bool>();
    }
    r.error = std::move(err);
  }
  return r;
}

Result<Notification> DecodeNotification(FrameHead& head) {
  if (!VersionOK(head.object)) return Fail(std::string("bad notification envelope"));
  return Notification{head.method, Member(head.object, "params")};
}

Result<int64_t> IDAsInt(const ID& wire_id) {
  const json::Value& id = wire_id.value;
  if (id.is_number_integer()) {
    if (id.is_number_unsigned() && id.get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) {
      return Fail(std::string("id out of range"));
    }
    return id.get<int64_t>();
  }
  return Fail(std::string("id is not an integer"));
}

Response ResultResponse(const ID& id, json::Value result) {
  // A handler that succeeds with no value answers with neither member.
  if (result.is_null()) return Response{id, std::nullopt, std::nullopt};
  return Response{id, std::move(result), std::nullopt};
}

Response ErrorResponse(const ID& id, int code, std::string message) {
  return Response{id, std::nullopt, RPCError{code, std::move(message), false}};
}

}  // namespace kiv::rpc
