// JSON pieces and call plumbing shared by the clients of this package (not for use outside it).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent/provider.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "llm/http.h"
#include "llm/llm.h"

namespace kiv::llm {

json::Value ToolCallJSON(const ToolCall& c);
kiv::Result<ToolCall> ToolCallFromJSON(const json::Value& v);
kiv::Result<std::vector<ToolCall>> ToolCallsFromJSON(const json::Value& v);
// A user message's part array, or the refusal of the content-part rules.
kiv::Result<json::Value> OpenAIContent(const Message& m);
// The message's JSON form as a value.
kiv::Result<json::Value> MessageJSON(const Message& m);

// Field readers in the manner of a typed decoder: a missing key or null leaves the target alone;
// a value of the wrong type makes the whole value undecodable (false).
namespace field {
bool Str(const json::Value& obj, const char* key, std::string& out);
bool Int(const json::Value& obj, const char* key, std::optional<int64_t>& out);
bool Int(const json::Value& obj, const char* key, int64_t& out);
// A nested object; out is null when it is missing or null.
bool Obj(const json::Value& obj, const char* key, const json::Value*& out);
// Str that moves the text out of obj instead of copying it.
bool TakeStr(json::Value& obj, const char* key, std::string& out);
}  // namespace field

// ---- reading provider bytes ----

// A JSON value read from provider bytes through the bounded reader. Text that a strict reader
// refuses only for its string contents (invalid UTF-8, a lone surrogate escape) is repaired
// first (RepairJSON), so no chunk is lost for it; repaired says that happened, and a caller that
// must join a character split over two pieces then reads its text fields from the raw literals.
struct ProviderJSON {
  json::Value value;
  bool repaired = false;
};
// Refuses text over the reader's bounds (json::ErrTooDeep, json::ErrTooLarge) and text that is no
// JSON, with error texts that carry only valid UTF-8.
kiv::Result<ProviderJSON> ParseProvider(std::string_view text);

// ParseProvider for a whole answer, whose texts may be long. A JSON reader holds a long string
// several times over while it reads it; here every string value longer than kLongString is kept
// out of the tree the reader builds and decoded straight from text into it afterwards (leniently,
// as valid UTF-8), so a whole answer costs about its text plus the tree.
inline constexpr size_t kLongString = 64 << 10;
kiv::Result<json::Value> ParseAnswer(std::string_view text);

// The contents (the bytes between its quotes) of the string literal found by walking path from
// the top of a JSON text: each step is a member key, or "[0]" for an array's first element.
// Nothing when a step is missing or the value there is not a string.
std::optional<std::string_view> RawStringAt(std::string_view text, std::initializer_list<std::string_view> path);

// ---- one Chat call's plumbing ----

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// How much of a failed answer's body is kept for its error.
inline constexpr size_t kStatusBodyLimit = 4096;

// The context of one call: the caller's, bounded by timeout when that is above zero. The bound is
// released when the scope ends, so no timer outlives the call.
class CallScope {
 public:
  CallScope(const Context& parent, std::chrono::nanoseconds timeout);
  ~CallScope() { cancel_(); }
  CallScope(const CallScope&) = delete;
  CallScope& operator=(const CallScope&) = delete;

  const Context& ctx() const { return ctx_; }

 private:
  Context ctx_;
  CancelFunc cancel_;
};

// An outcome with no result, only the failure.
agent::ChatOutcome ChatFailed(Error e);

// Hides the credential wherever a provider echoes it back into an error text, and makes the text
// valid UTF-8.
std::string ScrubKey(std::string text, const std::string& key);

// Runs one call of a client that holds key (call gets the wire callback to use) and hides the key
// in what reaches the API log: the request body handed to on_wire and the raw answer of the
// outcome. A provider that echoes the key in an error body or event thus never gets it stored.
agent::ChatOutcome WithKeyHidden(const std::string& key, const agent::WireCallback& on_wire,
                                 const std::function<agent::ChatOutcome(const agent::WireCallback&)>& call);

// Hands the request's header observer the headers about to be sent, credentials redacted except
// the session headers in extra (those with a value).
void ShowHeaders(const ChatRequest& req, const HeaderList& headers, const HeaderList& extra);

// Appends the head of a failed answer's body to kept, up to kStatusBodyLimit; false once full.
bool KeepStatusBody(std::string& kept, std::string_view data);

// The error of an answer whose status is not 200: its status, the kept body (trimmed, the
// credential hidden, made valid UTF-8) and the wait its Retry-After asks for.
Error StatusFailure(const HttpHead& head, std::string_view kept, const std::string& api_key);

}  // namespace kiv::llm
