#include "llm/openai.h"

#include <algorithm>
#include <cctype>
#include <sstream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/format.h"
#include "base/json.h"
#include "llm/errors.h"
#include "llm/wire.h"

namespace kiv::llm {
namespace {

// A single server-sent line may be up to 1 MiB.
constexpr size_t kMaxLine = size_t{1} << 20;

using Json = json::Value;  // ordered: the JSON we hand on keeps its members' order

using field::Int;
using field::Obj;
using field::Str;

// A text-or-null field: present only when it carries text.
bool OptStr(const Json& obj, const char* key, std::optional<std::string>& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

bool Float(const Json& obj, const char* key, double& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return true;
  if (!it->is_number()) return false;
  out = it->get<double>();
  return true;
}

struct Usage {
  int64_t prompt_tokens = 0;
  int64_t completion_tokens = 0;
  int64_t cached_tokens = 0;
  int64_t cache_write_tokens = 0;
  int64_t prompt_cache_hit_tokens = 0;
  double cost = 0;
};

bool ReadUsage(const Json& obj, Usage& u) {
  const Json* usage = nullptr;
  if (!Obj(obj, "usage", usage)) return false;
  if (usage == nullptr) return true;
  if (!Int(*usage, "prompt_tokens", u.prompt_tokens) || !Int(*usage, "completion_tokens", u.completion_tokens) ||
      !Int(*usage, "prompt_cache_hit_tokens", u.prompt_cache_hit_tokens) || !Float(*usage, "cost", u.cost)) {
    return false;
  }
  const Json* details = nullptr;
  if (!Obj(*usage, "prompt_tokens_details", details)) return false;
  if (details != nullptr &&
      (!Int(*details, "cached_tokens", u.cached_tokens) || !Int(*details, "cache_write_tokens", u.cache_write_tokens))) {
    return false;
  }
  return true;
}

bool ReadEnvelope(const Json& obj, ProviderError& e) {
  auto it = obj.find("error");
  if (it == obj.end() || it->is_null()) return true;
  if (!it->is_object()) return false;
  e.in_answer = true;
  if (auto c = it->find("code"); c != it->end()) e.code = json::Encode(Json(*c));
  if (!Str(*it, "message", e.message)) return false;
  const Json* meta = nullptr;
  if (!Obj(*it, "metadata", meta)) return false;
  if (meta != nullptr && !meta->empty()) {
    // A key-value table: written with its keys in byte order.
    auto sorted = json::ParseSorted(json::Encode(*meta));
    e.metadata = sorted ? json::Encode(*sorted) : json::Encode(*meta);
  }
  return true;
}

// What the client reads of a streamed chunk or a whole answer.
struct Answer {
  std::string model;
  std::string fingerprint;
  bool has_choice = false;
  std::optional<std::string> content;  // delta or message content
  std::optional<std::string> reasoning_content;
  std::optional<std::string> reasoning;
  std::string finish_reason;
  std::vector<ToolCall> tool_calls;
  Usage usage;
  ProviderError error;

  // reasoning_content when it carries text, else reasoning; null counts as absent.
  const std::optional<std::string>& ReasoningField() const {
    return reasoning_content ? reasoning_content : reasoning;
  }
};

// inner is "delta" for a chunk and "message" for a whole answer.
bool DecodeAnswer(const Json& j, const char* inner, Answer& a) {
  if (!j.is_object()) return false;
  if (!Str(j, "model", a.model) || !Str(j, "system_fingerprint", a.fingerprint)) return false;
  if (!ReadUsage(j, a.usage) || !ReadEnvelope(j, a.error)) return false;
  auto choices = j.find("choices");
  if (choices == j.end() || choices->is_null()) return true;
  if (!choices->is_array()) return false;
  for (size_t i = 0; i < choices->size(); ++i) {
    const Json& c = (*choices)[i];
    if (c.is_null()) continue;
    if (!c.is_object()) return false;
    std::string finish;
    if (!Str(c, "finish_reason", finish)) return false;
    const Json* body = nullptr;
    if (!Obj(c, inner, body)) return false;
    std::optional<std::string> content, rc, r;
    std::vector<ToolCall> calls;
    if (body != nullptr) {
      if (!OptStr(*body, "content", content) || !OptStr(*body, "reasoning_content", rc) ||
          !OptStr(*body, "reasoning", r)) {
        return false;
      }
      if (auto tc = body->find("tool_calls"); tc != body->end()) {
        auto list = ToolCallsFromJSON(*tc);
        if (!list) return false;
        calls = std::move(*list);
      }
    }
    if (i == 0) {
      a.has_choice = true;
      a.finish_reason = std::move(finish);
      a.content = std::move(content);
      a.reasoning_content = std::move(rc);
      a.reasoning = std::move(r);
      a.tool_calls = std::move(calls);
    }
  }
  return true;
}

Error FinishReasonError(const std::string& reason) {
  BodyError e;
  e.message = fmt::format("finish_reason {}: the provider reported a failure without an error envelope", Quote(reason));
  return e.ToError();
}

Error BodyErrorOf(const ProviderError& env, const std::string& key) {
  BodyError b = env.ToBodyError();
  b.message = ScrubKey(std::move(b.message), key);
  b.metadata = ScrubKey(std::move(b.metadata), key);
  return b.ToError();
}

void ApplyUsage(const Usage& u, Result& r) {
  if (u.prompt_tokens > 0) r.tokens_in = u.prompt_tokens;
  if (u.completion_tokens > 0) r.tokens_out = u.completion_tokens;
  if (u.cached_tokens > 0) r.cached_in = u.cached_tokens;
  if (u.prompt_cache_hit_tokens > 0) r.cached_in = u.prompt_cache_hit_tokens;
  if (u.cache_write_tokens > 0) r.cache_write = u.cache_write_tokens;
  if (u.cost > 0) r.cost = u.cost;
}

// Reads server-sent lines as they arrive and folds each chunk into the result.
class StreamReader {
 public:
  StreamReader(Result& r, const agent::TextCallback& on_text, const std::string& key)
      : result_(r), on_text_(on_text), key_(key) {
    partial_.reserve(64 << 10);
  }

  // Returns false to stop reading: "[DONE]", or a line longer than the limit.
  bool Feed(std::string_view data) {
    result_.raw.append(data);
    // Finish a line begun in an earlier piece; whole lines are read from the piece itself.
    if (!partial_.empty()) {
      size_t nl = data.find('\n');
      if (nl == std::string_view::npos) {
        partial_.append(data);
        return partial_.size() < kMaxLine || Overflow();
      }
      partial_.append(data.substr(0, nl));
      data.remove_prefix(nl + 1);
      std::string line = std::move(partial_);
      partial_.clear();
      if (!TakeLine(line)) return false;
    }
    for (;;) {
      size_t nl = data.find('\n');
      if (nl == std::string_view::npos) break;
      if (!TakeLine(data.substr(0, nl))) return false;
      data.remove_prefix(nl + 1);
    }
    partial_.assign(data);
    return partial_.size() < kMaxLine || Overflow();
  }

  // The body ended: a last line without a line feed still counts.
  void Finish() {
    if (done_ || overflow_ || partial_.empty()) return;
    TakeLine(partial_);
  }

  bool overflow() const { return overflow_; }
  const std::optional<Error>& envelope() const { return envelope_; }

 private:
  bool Overflow() {
    overflow_ = true;
    return false;
  }

  // One line without its line feed; false ends the reading.
  bool TakeLine(std::string_view line) {
    if (line.size() >= kMaxLine) return Overflow();
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (Line(line)) return true;
    done_ = true;
    return false;
  }

  bool Line(std::string_view line) {
    line = TrimSpace(line);
    if (line.empty() || !line.starts_with("data:")) return true;
    std::string_view payload = TrimSpace(line.substr(5));
    if (payload == "[DONE]") return false;
    Json j = Json::parse(payload.begin(), payload.end(), nullptr, false);
    Answer a;
    if (j.is_discarded() || !DecodeAnswer(j, "delta", a)) return true;  // not a chunk: skipped
    if (a.error.Present() && !envelope_) envelope_ = BodyErrorOf(a.error, key_);
    if (!a.fingerprint.empty()) result_.fingerprint = a.fingerprint;
    if (!a.model.empty()) result_.served_model_name = a.model;
    if (a.has_choice) {
      if (const auto& r = a.ReasoningField()) {
        result_.reasoning_present = true;
        result_.reasoning += *r;
      }
      if (a.content && !a.content->empty()) {
        result_.content += *a.content;
        if (on_text_) on_text_(*a.content);
      }
      if (!a.finish_reason.empty()) result_.finish_reason = a.finish_reason;
    }
    ApplyUsage(a.usage, result_);
    return true;
  }

  Result& result_;
  const agent::TextCallback& on_text_;
  const std::string& key_;
  std::string partial_;  // a line whose line feed has not arrived yet
  bool done_ = false;
  bool overflow_ = false;
  std::optional<Error> envelope_;
};

}  // namespace

std::vector<std::string> SessionHeaderNames(const std::vector<std::pair<std::string, std::string>>& extra) {
  std::vector<std::string> names;
  for (const auto& [name, value] : extra) {
    if (value.empty()) continue;
    std::string lower = name;
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    names.push_back(std::move(lower));
  }
  return names;
}

Status ValidateOpenAIHistory(const std::vector<Message>& messages) {
  for (size_t i = 0; i < messages.size(); ++i) {
    const Message& m = messages[i];
    if (m.role == "assistant" && m.content.empty() && m.tool_calls.empty()) {
      return Fail(Errorf(
          "llm: message {} is an assistant message with neither content nor tool_calls, which no endpoint accepts "
          "(\"content or tool_calls must be set\"); the history pass that produced it left a turn with nothing "
          "sendable",
          i));
    }
    if (!m.parts.empty()) {
      if (auto c = OpenAIContent(m); !c) {
        return Fail(WrapText(fmt::format("llm: message {}: {}", i, c.error().message()), c.error()));
      }
    }
  }
  return Ok();
}

kiv::Result<std::string> MarshalRequest(std::string_view model, const std::vector<Message>& messages,
                                        const std::vector<Tool>& tools, std::string_view effort) {
  if (auto st = ValidateOpenAIHistory(messages); !st) return Fail(st.error());
  // Keys go in in byte order: the body is a key-value table.
  json::Value body = json::Value::object();
  json::Value msgs = json::Value::array();
  for (const Message& m : messages) {
    auto v = MessageJSON(m);
    if (!v) return Fail(v.error());
    msgs.push_back(std::move(*v));
  }
  body["messages"] = std::move(msgs);
  body["model"] = std::string(model);
  if (!effort.empty()) body["reasoning_effort"] = std::string(effort);
  if (!tools.empty()) {
    body["stream"] = false;
    json::Value list = json::Value::array();
    for (const Tool& t : tools) {
      json::Value params;  // null when the tool gives no schema
      if (!t.parameters.empty()) {
        auto p = json::Parse(t.parameters);
        if (!p) {
          return Fail(WrapText(fmt::format("llm: tool {} parameters are not JSON: {}", Quote(t.name),
                                           p.error().message()),
                               p.error()));
        }
        params = std::move(*p);
      }
      json::Value fn = json::Value::object();
      fn["description"] = t.description;
      fn["name"] = t.name;
      fn["parameters"] = std::move(params);
      json::Value entry = json::Value::object();
      entry["function"] = std::move(fn);
      entry["type"] = "function";
      list.push_back(std::move(entry));
    }
    body["tools"] = std::move(list);
  } else {
    body["stream"] = true;
    json::Value opts = json::Value::object();
    opts["include_usage"] = true;
    body["stream_options"] = std::move(opts);
  }
  return json::Encode(body);
}

agent::ChatOutcome OpenAI::Chat(const Context& parent, const ChatRequest& req, const agent::TextCallback& on_text,
                                const agent::WireCallback& on_wire) {
  if (auto st = CheckOpenAIBaseURL(base_url); !st) return ChatFailed(st.error());
  CallScope scope(parent, timeout);

  auto body = MarshalRequest(req.model, req.messages, req.tools, req.effort);
  if (!body) return ChatFailed(body.error());
  std::string url = base_url;
  if (url.ends_with("/")) url.pop_back();
  url += "/chat/completions";

  HeaderList headers;
  headers.emplace_back("Content-Type", "application/json");
  if (!api_key.empty()) headers.emplace_back("Authorization", "Bearer " + api_key);
  auto extra = SessionHeaders(req.session_key, req.session_header);
  for (const auto& [name, value] : extra) {
    if (!value.empty()) headers.emplace_back(name, value);
  }
  ShowHeaders(req, headers, extra);
  if (on_wire) on_wire(*body);

  const bool streaming = req.tools.empty();
  Result result;
  result.model = req.model;
  std::string status_body;  // the head of a failed answer's body
  std::optional<StreamReader> stream;
  if (streaming) stream.emplace(result, on_text, api_key);
  int code = 0;

  std::shared_ptr<HttpClient> client = http ? http : HttpClient::Default();
  HttpOutcome out = client->Post(
      scope.ctx(), url, headers, *body, [&](const HttpHead& head) { code = head.code; },
      [&](std::string_view data) {
        if (code != 200) return KeepStatusBody(status_body, data);
        if (stream) return stream->Feed(data);
        result.raw.append(data);
        return true;
      });

  if (!out.head) return ChatFailed(WrapSentinel(ErrRequest, out.error.value_or(Error("no answer"))));

  if (out.head->code != 200) {
    result.raw = out.head->status + "\n" + status_body;
    return agent::ChatOutcome{std::move(result), StatusFailure(*out.head, status_body, api_key)};
  }

  if (!streaming) {
    if (out.error) return ChatFailed(WrapSentinel(ErrStream, *out.error));
    Json j;
    try {
      std::istringstream in(result.raw);
      in >> j;  // the first JSON value of the body
    } catch (const Json::exception& e) {
      return agent::ChatOutcome{std::move(result), WrapSentinel(ErrResponse, Error(e.what()))};
    }
    Answer a;
    if (!DecodeAnswer(j, "message", a)) {
      return agent::ChatOutcome{std::move(result),
                                WrapSentinel(ErrResponse, Error("json: the answer's fields are not of their types"))};
    }
    if (a.error.Present()) return agent::ChatOutcome{std::move(result), BodyErrorOf(a.error, api_key)};
    if (a.has_choice) {
      result.content = a.content.value_or("");
      result.tool_calls = std::move(a.tool_calls);
      if (const auto& r = a.ReasoningField()) {
        result.reasoning = *r;
        result.reasoning_present = true;
      }
      result.finish_reason = a.finish_reason;
    }
    if (!a.fingerprint.empty()) result.fingerprint = a.fingerprint;
    if (!a.model.empty()) result.served_model_name = a.model;
    result.tokens_in = a.usage.prompt_tokens;
    result.tokens_out = a.usage.completion_tokens;
    result.cached_in = a.usage.prompt_cache_hit_tokens > 0 ? a.usage.prompt_cache_hit_tokens : a.usage.cached_tokens;
    result.cache_write = a.usage.cache_write_tokens;
    result.cost = a.usage.cost;
    if (result.finish_reason == "error") {
      std::string reason = result.finish_reason;
      return agent::ChatOutcome{std::move(result), FinishReasonError(reason)};
    }
    return agent::ChatOutcome{std::move(result), std::nullopt};
  }

  if (!out.error && !stream->overflow()) stream->Finish();
  std::optional<Error> read_error = out.error;
  if (stream->overflow()) {
    read_error = Error(fmt::format("server-sent line longer than {} bytes", kMaxLine));
  }
  if (auto env = stream->envelope()) return agent::ChatOutcome{std::move(result), *env};
  if (read_error) return agent::ChatOutcome{std::move(result), WrapSentinel(ErrStream, *read_error)};
  if (result.finish_reason == "error") {
    std::string reason = result.finish_reason;
    return agent::ChatOutcome{std::move(result), FinishReasonError(reason)};
  }
  return agent::ChatOutcome{std::move(result), std::nullopt};
}

}  // namespace kiv::llm
