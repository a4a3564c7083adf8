// The JSON-RPC 2.0 envelopes that cross every connection, the error object and its codes, and
// how a receiver tells the envelopes apart.
//
// Each WebSocket message is one text frame holding one JSON object, read with the bounded JSON
// reader. Ids are echoed back as the exact bytes the peer sent (a 30-digit number stays 30
// digits); params are kept as the values received. Frames are written through the one canonical
// encoder (json::Encode).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "base/json.h"

namespace kiv::rpc {

inline constexpr int kCodeParseError = -32700;
inline constexpr int kCodeInvalidMessage = -32600;
inline constexpr int kCodeMethodNotFound = -32601;
inline constexpr int kCodeInvalidParams = -32602;
inline constexpr int kCodeNoTodoList = -32001;
inline constexpr int kCodeFailure = -32000;

// The incoming message limit of both ends.
inline constexpr size_t kMaxMessageBytes = 64u << 20;

// The JSON-RPC error object. As an Error payload its text reads "rpc %d: %s".
struct RPCError {
  int code = 0;
  std::string message;
  bool persisted = false;  // a failed chat turn: was the failure stored as a message

  json::Value ToJSON() const;
};
// An Error whose text is "rpc <code>: <message>", carrying the RPCError (As<RPCError>).
Error RPCErrorAsError(const RPCError& e);

// A request id: the decoded value, for matching, and the bytes the peer wrote, for the echo.
struct ID {
  json::Value value;  // null when absent or null
  std::string raw;    // the member's exact text when it came from a peer; empty: write value

  ID() = default;
  ID(json::Value v) : value(std::move(v)) {}  // NOLINT: ids are built from values everywhere
  ID(std::nullptr_t) {}                         // NOLINT
  ID(int64_t v) : value(v) {}                   // NOLINT
  ID(int v) : value(v) {}                       // NOLINT
  friend bool operator==(const ID& a, const json::Value& b) { return a.value == b; }
};

struct Request {
  ID id;  // as received; null when the member is null
  std::string method;
  std::optional<json::Value> params;  // absent: no member
};

struct Response {
  ID id;  // null when the request could not be read
  std::optional<json::Value> result;
  std::optional<RPCError> error;
};

struct Notification {
  std::string method;
  std::optional<json::Value> params;
};

// Canonical frame text of each envelope.
std::string EncodeRequest(const Request& r);
std::string EncodeResponse(const Response& r);
std::string EncodeNotification(const Notification& n);

// What a frame is, after decoding only its `id` (raw) and `method`.
struct FrameHead {
  bool has_id = false;      // an `id` member with any value, null included
  bool has_method = false;  // `method` is a non-empty text
  ID id;
  std::string method;
  json::Value object;  // the whole parsed object; the envelope decoders move members out of it
};
// Fails when the frame is not a JSON object (or is over the reader's size or depth bounds) or its
// `method` member is not text. max_values bounds the values the frame may hold (0: no bound); a
// frame over it fails with an error of kind json::ErrTooMany before any tree is built.
Result<FrameHead> DecodeHead(std::string_view frame, size_t max_values = 0);
// What a walk over a frame's top-level members finds without parsing its values: the first "id"
// member's text and whether a "method" member is there, as far as the frame can be walked (it
// stops once it has both). Linear; nothing is built.
struct RawHead {
  std::optional<std::string_view> id;
  bool method = false;
};
RawHead WalkHead(std::string_view frame);
// The id of a request that was not read (over a bound, or not valid JSON past its id), for an
// answer its caller can match: the first top-level "id" member when it is a short number or
// string and a "method" member is found too, as far as the frame can be walked; else null.
ID RefusedFrameID(std::string_view frame);
// The full envelopes; failure when a member has the wrong type (then the frame is dropped). They
// move the members they keep out of head.object, so a large or deep value is never copied.
Result<Request> DecodeRequest(FrameHead& head);
Result<Response> DecodeResponse(FrameHead& head);
Result<Notification> DecodeNotification(FrameHead& head);
// An id as a 64-bit integer; failure when it is not one.
Result<int64_t> IDAsInt(const ID& id);

// The two answer builders bound to one request's id.
Response ResultResponse(const ID& id, json::Value result);
Response ErrorResponse(const ID& id, int code, std::string message);

}  // namespace kiv::rpc
