/*
 * Shared plumbing for the model clients: typed reading of JSON members, lenient parsing of
 * provider answers, direct reading of raw string literals, and masking of the API key.
 * ParseProvider tries the strict reader first and repairs only on failure; ParseAnswer builds on
 * it but lifts long strings out beforehand and puts them back decoded. The raw readers avoid a
 * parse altogether and report when they can't. The closing functions limit a call's time, hide the
 * key in what observers see, and turn a refused request's status and body into an error.
 */
#include "llm/wire.h"

#include <cctype>
#include <charconv>
#include <tuple>

#include <fmt/format.h>

#include "base/format.h"
#include "base/secret.h"
#include "base/rawjson.h"
#include "llm/errors.h"
#include "llm/openai.h"
#include "llm/text.h"

namespace kiv::llm {

namespace field {

// A missing or null member counts as success and leaves out as it was, so a caller's default
// survives. False means the member has the wrong type.
bool Str(const json::Value& obj, const char* key, std::string& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

bool Int(const json::Value& obj, const char* key, std::optional<int64_t>& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return true;
  // A number written with a fraction or exponent, such as 3.0, is refused even when its value is
  // whole.
  if (!it->is_number_integer()) return false;
  out = it->is_number_unsigned() ? static_cast<int64_t>(it->get<uint64_t>()) : it->get<int64_t>();
  return true;
}

bool Int(const json::Value& obj, const char* key, int64_t& out) {
  // The optional tells an absent member from a zero, so out is overwritten only when a number was
  // there.
  std::optional<int64_t> v;
  if (!Int(obj, key, v)) return false;
  if (v) out = *v;
  return true;
}

bool Obj(const json::Value& obj, const char* key, const json::Value*& out) {
  // Reset first, so after success a null pointer means absent. Otherwise it points into obj and is
  // valid only while that member lives.
  out = nullptr;
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return true;
  if (!it->is_object()) return false;
  out = &*it;
  return true;
}

bool TakeStr(json::Value& obj, const char* key, std::string& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  // Moves the text out to spare a copy of a long string, so the member in obj must not be read for
  // its content afterwards.
  out = std::move(it->get_ref<std::string&>());
  return true;
}

}  // namespace field

// The flag beside the value tells the caller whether the text had to be repaired, in which case
// the value no longer mirrors the bytes received.
kiv::Result<ProviderJSON> ParseProvider(std::string_view text) {
  auto v = json::Parse(text);
  if (v) return ProviderJSON{std::move(*v), false};
  // Repair changes only string contents, so it can't cure excess depth or size; these errors go
  // back unchanged and callers can still test for them.
  if (Is(v.error(), json::ErrTooDeep) || Is(v.error(), json::ErrTooLarge)) return Fail(v.error());
  std::string fixed;
  if (RepairJSON(text, fixed)) {
    auto again = json::Parse(fixed);
    if (again) return ProviderJSON{std::move(*again), true};
    return Fail(Error(ValidText(again.error().message())));
  }
  // The reader's message quotes the bytes it stopped at, which need not be UTF-8.
  return Fail(Error(ValidText(v.error().message())));
}

kiv::Result<json::Value> ParseAnswer(std::string_view text) {
  // The skeleton: text with each long string value replaced by a placeholder, a string that
  // begins with U+0000 and names the value's index. A provider's own string that begins with an
  // escaped U+0000 is taken out the same way, so no placeholder can be forged.
  std::string skeleton;
  // Views into text, not copies, so text must stay alive until the values are put back.
  std::vector<std::string_view> taken;  // the contents of the literals taken out
  size_t copied = 0;
  for (size_t i = 0; i < text.size();) {
    if (text[i] != '"') {
      ++i;
      continue;
    }
    size_t start = i;
    if (!rawjson::SkipString(text, i)) break;  // unclosed: the reader reports it
    // i now stands just past the closing quote: for a five-byte literal at 10 it is 15, and the
    // contents are the 3 bytes from 11.
    std::string_view contents = text.substr(start + 1, i - start - 2);
    if (contents.size() <= kLongString && !contents.starts_with("\\u0000")) continue;
    // Only a colon after the string tells a key from a value, so white space is skipped on a copy
    // of i.
    size_t after = i;
    rawjson::SkipWS(text, after);
    if (after < text.size() && text[after] == ':') continue;  // a key stays where it is
    skeleton.append(text.substr(copied, start - copied));
    // The twelfth index, 11, is written as the escape followed by 11, which the reader turns into
    // a zero byte and the digits 11.
    skeleton += fmt::format("\"\\u0000{}\"", taken.size());
    taken.push_back(contents);
    copied = i;
  }
  if (taken.empty()) {
    auto v = ParseProvider(text);
    if (!v) return Fail(v.error());
    return std::move(v->value);
  }
  skeleton.append(text.substr(copied));
  auto v = ParseProvider(skeleton);
  if (!v) return Fail(v.error());
  // Swapping with an empty string releases the memory, which clear() need not do, before the long
  // values are decoded.
  std::string().swap(skeleton);
  // Put the long values in, walking the tree with a stack of its own.
  std::vector<json::Value*> pending = {&v->value};
  // The stored pointers stay valid because only string leaves are replaced; no array or object
  // changes its size during the walk.
  while (!pending.empty()) {
    json::Value* node = pending.back();
    pending.pop_back();
    if (node->is_structured()) {
      for (json::Value& child : *node) pending.push_back(&child);
      continue;
    }
    if (!node->is_string()) continue;
    const std::string& placeholder = node->get_ref<const std::string&>();
    if (placeholder.empty() || placeholder[0] != '\0') continue;
    size_t index = 0;
    auto [p, ec] = std::from_chars(placeholder.data() + 1, placeholder.data() + placeholder.size(), index);
    // The digits must fill the rest of the string and name a value that was taken out; otherwise
    // the string is left alone.
    if (ec != std::errc() || p != placeholder.data() + placeholder.size() || index >= taken.size()) continue;
    // Decoding works on the original bytes, which ParseProvider never saw, so validity has to be
    // checked here. The extra pass of ValidText is made only when needed.
    std::string decoded = DecodeLiteral(taken[index]);
    if (!IsValidText(decoded)) decoded = ValidText(decoded);
    *node = std::move(decoded);
  }
  return std::move(v->value);
}

// Narrows cur step by step: "[0]" takes an array's first element, any other step the member of
// that name. For {"a":["x"]} the path a, [0] yields x. The result is a view into text with its
// escapes still undecoded, and nullopt when a step finds nothing.
std::optional<std::string_view> RawStringAt(std::string_view text, std::initializer_list<std::string_view> path) {
  std::string_view cur = text;
  for (std::string_view step : path) {
    if (step == "[0]") {
      size_t i = 0;
      rawjson::SkipWS(cur, i);
      if (i >= cur.size() || cur[i] != '[') return std::nullopt;
      ++i;
      rawjson::SkipWS(cur, i);
      size_t start = i;
      if (i >= cur.size() || cur[i] == ']' || !rawjson::SkipValue(cur, i)) return std::nullopt;
      cur = cur.substr(start, i - start);
      continue;
    }
    std::string key = "\"";
    key.append(step);
    key += '"';
    auto member = rawjson::RawMemberLiteral(cur, key);
    if (!member) return std::nullopt;
    cur = *member;
  }
  size_t i = 0;
  // The value must be one string literal and nothing more, so a number, object or null yields
  // nullopt.
  if (!rawjson::SkipString(cur, i) || i != cur.size()) return std::nullopt;
  return cur.substr(1, cur.size() - 2);
}

// Reads a literal without the JSON reader, taking only what it can judge for itself. On kNull and
// kGiveUp out is untouched, so the caller can still take another route.
Literal ReadLiteral(std::string_view value, bool any_bytes, std::string& out) {
  if (IsNull(value)) return Literal::kNull;
  if (value.size() < 2 || value.front() != '"' || value.back() != '"') return Literal::kGiveUp;
  std::string_view contents = value.substr(1, value.size() - 2);
  bool escapes = false;
  for (size_t i = 0; i < contents.size(); ++i) {
    const auto c = static_cast<unsigned char>(contents[i]);
    if (c < 0x20 || c == '"') return Literal::kGiveUp;  // a raw control character, or no literal
    if (c >= 0x80 && !any_bytes) return Literal::kGiveUp;
    if (c != '\\') continue;
    escapes = true;
    // A backslash as the last byte means the final quote was itself escaped, so the literal never
    // closed.
    if (++i >= contents.size()) return Literal::kGiveUp;
    switch (contents[i]) {
      case '"': case '\\': case '/': case 'b': case 'f': case 'n': case 'r': case 't':
        continue;
      case 'u':
        // An escaped code point may be a surrogate the reader refuses: only lenient text takes it.
        if (!any_bytes || i + 4 >= contents.size()) return Literal::kGiveUp;
        for (size_t k = i + 1; k <= i + 4; ++k) {
          if (!std::isxdigit(static_cast<unsigned char>(contents[k]))) return Literal::kGiveUp;
        }
        i += 4;
        continue;
      default:
        return Literal::kGiveUp;
    }
  }
  // The text with its escapes decoded, surrogates the reader would refuse kept for the caller's
  // text stream to join or replace, as the repaired reading does.
  if (escapes) {
    out = DecodeLiteral(contents);
  } else {
    out.assign(contents);
  }
  return Literal::kText;
}

// Small strings grow as usual. Past kGrowInPlace one reservation of max covers all later growth up
// to that size, sparing repeated copies; when need is larger than max, need is reserved.
void RoomToGrow(std::string& s, size_t add, size_t max) {
  const size_t need = s.size() + add;
  if (need <= s.capacity() || need <= kGrowInPlace) return;
  s.reserve(std::max(need, max));
}

CallScope::CallScope(const Context& parent, std::chrono::nanoseconds timeout) : ctx_(parent) {
  // A timeout of zero or below leaves the parent's context in place, with no extra deadline.
  if (timeout > std::chrono::nanoseconds::zero()) std::tie(ctx_, cancel_) = Context::WithTimeout(parent, timeout);
}

agent::ChatOutcome ChatFailed(Error e) { return agent::ChatOutcome{std::nullopt, std::move(e)}; }

// Made valid before masking, so the search for the key runs over the same bytes that will be
// shown.
std::string ScrubKey(std::string text, const std::string& key) { return MaskSecret(ValidText(text), key); }

agent::ChatOutcome WithKeyHidden(const std::string& key, const agent::WireCallback& on_wire,
                                 const std::function<agent::ChatOutcome(const agent::WireCallback&)>& call) {
  if (key.empty()) return call(on_wire);
  agent::WireCallback wire;
  // The wrapper holds key and on_wire by reference, so call must not keep it beyond its return.
  // Without an on_wire it stays empty, and call can still test for that.
  if (on_wire) wire = [&](std::string_view body) { on_wire(MaskSecret(body, key)); };
  agent::ChatOutcome out = call(wire);
  if (out.result) out.result->raw = MaskSecret(out.result->raw, key);
  return out;
}

void ShowHeaders(const ChatRequest& req, const HeaderList& headers, const HeaderList& extra) {
  if (!req.on_headers) return;
  Headers table;
  // Values gather under their name, so a header given more than once keeps each value in order.
  for (const auto& [name, value] : headers) table[name].push_back(value);
  if (auto redacted = RedactHeaders(table, SessionHeaderNames(extra))) req.on_headers(*redacted);
}

bool KeepStatusBody(std::string& kept, std::string_view data) {
  // Needs kept to be no longer than the limit, or the subtraction would wrap; appending only what
  // still fits preserves that. With 10 bytes of room and 25 arriving, 10 are kept and the false
  // result says to stop reading.
  kept.append(data.substr(0, kStatusBodyLimit - kept.size()));
  return kept.size() < kStatusBodyLimit;
}

Error StatusFailure(const HttpHead& head, std::string_view kept, const std::string& api_key) {
  StatusError se;
  se.code = head.code;
  se.status = ValidText(head.status);
  // Trimmed first, then made valid and masked, since a provider's error body may repeat the key it
  // was sent.
  se.body = ScrubKey(std::string(TrimSpace(kept)), api_key);
  se.retry_after = ParseRetryAfter(head.Get("Retry-After"));
  return se.ToError();
}

}  // namespace kiv::llm
