/*
 * Turns records into JSON-RPC text and back. Decoding has two steps: DecodeHead parses the frame
 * once and reads only method and id, then the caller picks DecodeRequest, DecodeResponse or
 * DecodeNotification, which take the rest from the object kept in the head. Encoders leave out
 * optional members that are unset, and decoders read a null member as absent, except id, which is
 * kept as sent. Malformed input comes back as a failed Result.
 */
#include "rpc/protocol.h"

#include <fmt/core.h>

namespace kiv::rpc {

json::Value RPCError::ToJSON() const {
  json::Value v = json::Value::object();
  v["code"] = code;
  v["message"] = message;
  if (persisted) v["persisted"] = true;
  return v;
}

// The text is for people; code that needs the number or the persisted flag takes the RPCError back
// from the payload. Code -32601 with message "no such method" reads "rpc -32601: no such method".
Error RPCErrorAsError(const RPCError& e) {
  return Error(fmt::format("rpc {}: {}", e.code, e.message)).WithPayload(e);
}

std::string EncodeRequest(const Request& r) {
  json::Value v = json::Value::object();
  v["jsonrpc"] = "2.0";
  v["id"] = r.id;
  v["method"] = r.method;
  if (r.params) v["params"] = *r.params;
  return json::Encode(v);
}

std::string EncodeResponse(const Response& r) {
  json::Value v = json::Value::object();
  v["jsonrpc"] = "2.0";
  v["id"] = r.id;
  if (r.result) v["result"] = *r.result;
  if (r.error) v["error"] = r.error->ToJSON();
  return json::Encode(v);
}

std::string EncodeNotification(const Notification& n) {
  json::Value v = json::Value::object();
  v["jsonrpc"] = "2.0";
  v["method"] = n.method;
  if (n.params) v["params"] = *n.params;
  return json::Encode(v);
}

Result<FrameHead> DecodeHead(std::string_view frame) {
  // With exceptions off, malformed text gives a discarded value, which the next check turns into
  // an error. An array is refused there too, so batches are not accepted.
  json::Value v = json::Value::parse(frame, nullptr, /*allow_exceptions=*/false);
  if (v.is_discarded() || !v.is_object()) return Fail(std::string("parse error"));
  FrameHead h;
  if (auto it = v.find("method"); it != v.end()) {
    if (!it->is_string() && !it->is_null()) return Fail(std::string("parse error"));
    if (it->is_string()) h.method = it->get<std::string>();
  }
  if (auto it = v.find("id"); it != v.end()) {
    // Set even for "id": null, so a null id can be told from a missing one.
    h.has_id = true;
    h.id = *it;
  }
  // An empty method counts as none: {"method":"","id":7} has an id but no method.
  h.has_method = !h.method.empty();
  h.object = std::move(v);
  return h;
}

namespace {

// `jsonrpc`, when present, must be text (null reads as absent).
bool VersionOK(const json::Value& o) {
  auto it = o.find("jsonrpc");
  return it == o.end() || it->is_string() || it->is_null();
}

// A peer's "result": null therefore decodes to an unset result, the same as no result at all.
std::optional<json::Value> Member(const json::Value& o, const char* key) {
  auto it = o.find(key);
  if (it == o.end() || it->is_null()) return std::nullopt;
  return *it;
}

}  // namespace

Result<Request> DecodeRequest(const FrameHead& head) {
  if (!VersionOK(head.object)) return Fail(std::string("bad request envelope"));
  Request r;
  r.id = head.id;
  r.method = head.method;
  r.params = Member(head.object, "params");
  return r;
}

Result<Response> DecodeResponse(const FrameHead& head) {
  if (!VersionOK(head.object)) return Fail(std::string("bad response envelope"));
  Response r;
  r.id = head.id;
  r.result = Member(head.object, "result");
  // Result and error are not checked against each other, so a decoded response can carry both or
  // neither, and the caller has to cope with that.
  if (auto e = Member(head.object, "error")) {
    if (!e->is_object()) return Fail(std::string("bad error object"));
    RPCError err;
    // Each member of the error may be missing or null and then keeps its default, but one of the
    // wrong type fails the whole response.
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

Result<Notification> DecodeNotification(const FrameHead& head) {
  if (!VersionOK(head.object)) return Fail(std::string("bad notification envelope"));
  return Notification{head.method, Member(head.object, "params")};
}

Result<int64_t> IDAsInt(const json::Value& id) {
  if (id.is_number_integer()) {
    // The largest unsigned values do not fit int64_t and would change their value in the
    // conversion: 9223372036854775807 passes and 9223372036854775808 is refused. Negative ids are
    // stored as signed and skip this test.
    if (id.is_number_unsigned() && id.get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) {
      return Fail(std::string("id out of range"));
    }
    return id.get<int64_t>();
  }
  return Fail(std::string("id is not an integer"));
}

Response ResultResponse(const json::Value& id, json::Value result) {
  // A handler that succeeds with no value answers with neither member.
  if (result.is_null()) return Response{id, std::nullopt, std::nullopt};
  return Response{id, std::move(result), std::nullopt};
}

Response ErrorResponse(const json::Value& id, int code, std::string message) {
  return Response{id, std::nullopt, RPCError{code, std::move(message), false}};
}

}  // namespace kiv::rpc
