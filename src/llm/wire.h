// JSON pieces and call plumbing shared by the clients of this package (not for use outside it).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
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
#include "base/rawjson.h"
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
// Appends json::Encode(MessageJSON(m)) to out, written straight from the message: a request
// carries every message of a session.
Status AppendMessageJSON(std::string& out, const Message& m);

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

// ---- reading a stream's frequent chunks where they stand ----
//
// A stream sends tens of thousands of small chunks of one plain shape, and building a tree of
// each costs more than everything else the client does with it. The pieces below read such a
// chunk in place instead: the members of an object are walked with the raw member walk, the
// values the client uses are taken from their literals, and every other member is passed over
// unread (its brackets and quotes matched, its nesting held to the reader's depth bound). They
// give up (false) as soon as the text is not of the plain shape they expect, and the caller then
// reads it whole with ParseProvider, which decides as before. A chunk that is broken only inside a
// member the client does not read is thus still read.

// Calls f(key, value) for each member of the object that makes up the whole of text (blanks
// around it allowed), key as written between its quotes, value as written. False when text is
// not one such object, a key holds an escape, or f returns false.
template <class F>
bool WalkMembers(std::string_view text, F&& f);

// Calls f(element) for each element of the array that makes up the whole of value; false when it
// is not one, or f returns false.
template <class F>
bool WalkElements(std::string_view value, F&& f);

// A string value the client uses, read from its literal. kText: out holds the text the bounded
// reader gives, or for text read leniently (any_bytes) the text ParseProvider's repair would
// give. kNull: the value is null. kGiveUp: another type, or a literal the reader would refuse or
// repair (a control character, an unknown escape, and unless any_bytes a byte outside ASCII).
enum class Literal { kText, kNull, kGiveUp };
Literal ReadLiteral(std::string_view value, bool any_bytes, std::string& out);

// Whether a value the client does not read may be passed over: a value that nests must stay
// within the reader's depth bound where it stands, level being the depth of the object or array
// that holds it (1 for a text's top object).
inline bool Passable(std::string_view value, int level) {
  return (value[0] != '{' && value[0] != '[') || json::DepthWithin(value, json::kMaxDepth - level);
}

// Whether value is JSON's null.
inline bool IsNull(std::string_view value) { return value == "null"; }

// Makes room in s for add more bytes of a stream's wire bytes, kept for the log up to max. Once
// they pass kGrowInPlace the room up to max is taken at once: its pages are touched only as they
// are written, while growing by doublings would copy the bytes again at each and touch fresh pages
// for them every time, which on a stream of megabytes costs more than reading it.
inline constexpr size_t kGrowInPlace = size_t{1} << 20;
void RoomToGrow(std::string& s, size_t add, size_t max);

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

// ---- the walks' bodies ----

namespace walk_detail {
// Past the separator after a member or an element: true with i past a comma, or with done set
// and i past the closing bracket; false on anything else.
inline bool Next(std::string_view s, size_t& i, char close, bool& done) {
  rawjson::SkipWS(s, i);
  if (i >= s.size()) return false;
  if (s[i] == ',') {
    ++i;
    rawjson::SkipWS(s, i);
    return true;
  }
  if (s[i] != close) return false;
  ++i;
  done = true;
  return true;
}
// The value that starts at i, moved past; empty when there is none.
inline std::string_view Value(std::string_view s, size_t& i) {
  size_t start = i;
  if (!rawjson::SkipValue(s, i)) return {};
  return s.substr(start, i - start);
}
// Whether the rest of s from i is blank.
inline bool Rest(std::string_view s, size_t i) {
  rawjson::SkipWS(s, i);
  return i == s.size();
}
}  // namespace walk_detail

template <class F>
bool WalkMembers(std::string_view text, F&& f) {
  size_t i = 0;
  rawjson::SkipWS(text, i);
  if (i >= text.size() || text[i] != '{') return false;
  ++i;
  rawjson::SkipWS(text, i);
  bool done = i < text.size() && text[i] == '}';
  if (done) ++i;
  while (!done) {
    size_t key_start = i;
    if (!rawjson::SkipString(text, i)) return false;
    std::string_view key = text.substr(key_start + 1, i - key_start - 2);
    if (key.find('\\') != std::string_view::npos) return false;
    rawjson::SkipWS(text, i);
    if (i >= text.size() || text[i] != ':') return false;
    ++i;
    rawjson::SkipWS(text, i);
    std::string_view value = walk_detail::Value(text, i);
    if (value.empty()) return false;
    if (!f(key, value)) return false;
    if (!walk_detail::Next(text, i, '}', done)) return false;
  }
  return walk_detail::Rest(text, i);
}

template <class F>
bool WalkElements(std::string_view value, F&& f) {
  size_t i = 0;
  if (value.empty() || value[0] != '[') return false;
  ++i;
  rawjson::SkipWS(value, i);
  bool done = i < value.size() && value[i] == ']';
  if (done) ++i;
  while (!done) {
    std::string_view element = walk_detail::Value(value, i);
    if (element.empty()) return false;
    if (!f(element)) return false;
    if (!walk_detail::Next(value, i, ']', done)) return false;
  }
  return walk_detail::Rest(value, i);
}

}  // namespace kiv::llm
