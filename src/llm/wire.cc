#include "llm/wire.h"

#include <tuple>

#include "base/format.h"
#include "base/rawjson.h"
#include "llm/errors.h"
#include "llm/openai.h"
#include "llm/text.h"

namespace kiv::llm {

namespace field {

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
  if (!it->is_number_integer()) return false;
  out = it->is_number_unsigned() ? static_cast<int64_t>(it->get<uint64_t>()) : it->get<int64_t>();
  return true;
}

bool Int(const json::Value& obj, const char* key, int64_t& out) {
  std::optional<int64_t> v;
  if (!Int(obj, key, v)) return false;
  if (v) out = *v;
  return true;
}

bool Obj(const json::Value& obj, const char* key, const json::Value*& out) {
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
  out = std::move(it->get_ref<std::string&>());
  return true;
}

}  // namespace field

kiv::Result<ProviderJSON> ParseProvider(std::string_view text) {
  auto v = json::Parse(text);
  if (v) return ProviderJSON{std::move(*v), false};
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
  if (!rawjson::SkipString(cur, i) || i != cur.size()) return std::nullopt;
  return cur.substr(1, cur.size() - 2);
}

CallScope::CallScope(const Context& parent, std::chrono::nanoseconds timeout) : ctx_(parent) {
  if (timeout > std::chrono::nanoseconds::zero()) std::tie(ctx_, cancel_) = Context::WithTimeout(parent, timeout);
}

agent::ChatOutcome ChatFailed(Error e) { return agent::ChatOutcome{std::nullopt, std::move(e)}; }

std::string ScrubKey(std::string text, const std::string& key) {
  text = ValidText(text);
  if (key.empty()) return text;
  for (size_t pos = text.find(key); pos != std::string::npos; pos = text.find(key, pos)) {
    text.replace(pos, key.size(), "<redacted>");
    pos += 10;
  }
  return text;
}

void ShowHeaders(const ChatRequest& req, const HeaderList& headers, const HeaderList& extra) {
  if (!req.on_headers) return;
  Headers table;
  for (const auto& [name, value] : headers) table[name].push_back(value);
  if (auto redacted = RedactHeaders(table, SessionHeaderNames(extra))) req.on_headers(*redacted);
}

bool KeepStatusBody(std::string& kept, std::string_view data) {
  kept.append(data.substr(0, kStatusBodyLimit - kept.size()));
  return kept.size() < kStatusBodyLimit;
}

Error StatusFailure(const HttpHead& head, std::string_view kept, const std::string& api_key) {
  StatusError se;
  se.code = head.code;
  se.status = head.status;
  se.body = ScrubKey(std::string(TrimSpace(kept)), api_key);
  se.retry_after = ParseRetryAfter(head.Get("Retry-After"));
  return se.ToError();
}

}  // namespace kiv::llm
