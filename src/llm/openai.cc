#include "llm/openai.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <memory>
#include <mutex>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/format.h"
#include "base/json.h"
#include "base/rawjson.h"
#include "llm/errors.h"
#include "llm/sse.h"
#include "llm/text.h"
#include "llm/wire.h"

namespace kiv::llm {
namespace {

using Json = json::Value;  // ordered: the JSON we hand on keeps its members' order


using field::Int;
using field::Obj;
using field::Str;
using field::TakeStr;

// A text-or-null field: present only when it carries text, which is moved out of obj.
bool OptStr(Json& obj, const char* key, std::optional<std::string>& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  out = std::move(it->get_ref<std::string&>());
  return true;
}

bool Float(const Json& obj, const char* key, double& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return true;
  if (!it->is_number()) return false;
  out = it->get<double>();
  return true;
}

struct OpenAIUsage {
  int64_t prompt_tokens = 0;
  int64_t completion_tokens = 0;
  int64_t cached_tokens = 0;
  int64_t cache_write_tokens = 0;
  int64_t prompt_cache_hit_tokens = 0;
  double cost = 0;
};

bool ReadUsage(const Json& obj, OpenAIUsage& u) {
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
  if (auto c = it->find("code"); c != it->end()) e.code = json::Encode(*c);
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
  std::optional<std::string> refusal;  // the model's words declining to answer
  std::vector<ToolCall> tool_calls;
  OpenAIUsage usage;
  ProviderError error;

  // reasoning_content when it carries text, else reasoning; null counts as absent.
  const std::optional<std::string>& ReasoningField() const {
    return reasoning_content ? reasoning_content : reasoning;
  }

  // One choice as read; the first one is the answer's.
  struct Choice {
    std::string finish_reason;
    std::optional<std::string> content, reasoning_content, reasoning, refusal;
    std::vector<ToolCall> tool_calls;
  };
  void TakeFirst(Choice c) {
    has_choice = true;
    finish_reason = std::move(c.finish_reason);
    content = std::move(c.content);
    reasoning_content = std::move(c.reasoning_content);
    reasoning = std::move(c.reasoning);
    refusal = std::move(c.refusal);
    tool_calls = std::move(c.tool_calls);
  }
};

// A message's content given as a list of parts ([{"type":"text","text":…}, …]) becomes the text of
// its text parts joined, in place; parts of other kinds carry nothing this client keeps. False when
// the list is not one of part objects.
bool ContentParts(Json& body) {
  auto it = body.find("content");
  if (it == body.end() || !it->is_array()) return true;
  std::string text;
  for (const Json& part : *it) {
    if (part.is_null()) continue;
    if (!part.is_object()) return false;
    std::string type, piece;
    if (!Str(part, "type", type) || !Str(part, "text", piece)) return false;
    if (type == "text" || type == "output_text") text += piece;
  }
  *it = std::move(text);
  return true;
}

// A tool call whose arguments come as a JSON value (an object, not its text) gets that value's
// text, in place, so the call list reads as usual.
bool ObjectArgumentsAsText(Json& body) {
  auto calls = body.find("tool_calls");
  if (calls == body.end() || !calls->is_array()) return true;
  for (Json& call : *calls) {
    if (!call.is_object()) continue;
    auto fn = call.find("function");
    if (fn == call.end() || !fn->is_object()) continue;
    auto args = fn->find("arguments");
    if (args == fn->end() || args->is_null() || args->is_string()) continue;
    // Any other value is kept as its text: the call then fails as one with bad arguments would.
    *args = json::Encode(*args);
  }
  return true;
}

// inner is "delta" for a chunk and "message" for a whole answer. Texts are moved out of j, so an
// answer's text is never held twice.
bool DecodeAnswer(Json& j, const char* inner, Answer& a) {
  if (!j.is_object()) return false;
  if (!TakeStr(j, "model", a.model) || !TakeStr(j, "system_fingerprint", a.fingerprint)) return false;
  if (!ReadUsage(j, a.usage) || !ReadEnvelope(j, a.error)) return false;
  auto choices = j.find("choices");
  if (choices == j.end() || choices->is_null()) return true;
  if (!choices->is_array()) return false;
  for (size_t i = 0; i < choices->size(); ++i) {
    Json& c = (*choices)[i];
    if (c.is_null()) continue;
    if (!c.is_object()) return false;
    Answer::Choice choice;
    if (!Str(c, "finish_reason", choice.finish_reason)) return false;
    auto body = c.find(inner);
    if (body != c.end() && !body->is_null() && !body->is_object()) return false;
    if (body != c.end() && body->is_object()) {
      if (!ContentParts(*body) || !ObjectArgumentsAsText(*body)) return false;
      if (!OptStr(*body, "content", choice.content) || !OptStr(*body, "reasoning_content", choice.reasoning_content) ||
          !OptStr(*body, "reasoning", choice.reasoning) || !OptStr(*body, "refusal", choice.refusal)) {
        return false;
      }
      if (auto tc = body->find("tool_calls"); tc != body->end()) {
        auto list = ToolCallsFromJSON(*tc);
        if (!list) return false;
        choice.tool_calls = std::move(*list);
      }
    }
    if (i == 0) a.TakeFirst(std::move(choice));
  }
  return true;
}

// A plain chunk read where it stands (see WalkMembers): the same fields DecodeAnswer reads into a,
// or false, when the chunk is of another shape, for the whole reader to decide.
bool FastChunk(std::string_view payload, Answer& a) {
  // A text field that the bounded reader would give as it is written; null leaves it empty.
  auto text = [](std::string_view value, std::string& out) {
    switch (ReadLiteral(value, false, out)) {
      case Literal::kText: return true;
      case Literal::kNull: out.clear(); return true;
      case Literal::kGiveUp: break;
    }
    return false;
  };
  // A delta text read leniently, as the repaired reading takes it; null leaves it absent.
  auto delta_text = [](std::string_view value, std::optional<std::string>& out) {
    std::string t;
    switch (ReadLiteral(value, true, t)) {
      case Literal::kText: out = std::move(t); return true;
      case Literal::kNull: out.reset(); return true;
      case Literal::kGiveUp: break;
    }
    return false;
  };
  auto choices = [&](std::string_view value) {
    // A later "choices" replaces an earlier one whole, as in the tree.
    a.TakeFirst({});
    a.has_choice = false;
    if (IsNull(value)) return true;
    size_t index = 0;
    return WalkElements(value, [&](std::string_view element) {
      const size_t i = index++;
      if (IsNull(element)) return true;
      Answer::Choice c;
      bool ok = WalkMembers(element, [&](std::string_view key, std::string_view v) {
        if (key == "finish_reason") return text(v, c.finish_reason);
        if (key != "delta") return Passable(v, 3);
        c.content.reset();
        c.reasoning_content.reset();
        c.reasoning.reset();
        if (IsNull(v)) return true;
        return WalkMembers(v, [&](std::string_view k, std::string_view dv) {
          if (k == "content") return delta_text(dv, c.content);
          if (k == "reasoning_content") return delta_text(dv, c.reasoning_content);
          if (k == "reasoning") return delta_text(dv, c.reasoning);
          if (k == "tool_calls") return false;  // read by the whole reader
          if (k == "refusal") return IsNull(dv);  // read by the whole reader
          return Passable(dv, 4);
        });
      });
      if (!ok) return false;
      if (i == 0) a.TakeFirst(std::move(c));
      return true;
    });
  };
  return WalkMembers(payload, [&](std::string_view key, std::string_view value) {
    if (key == "model") return text(value, a.model);
    if (key == "system_fingerprint") return text(value, a.fingerprint);
    if (key == "usage" || key == "error") return IsNull(value);  // read by the whole reader
    if (key == "choices") return choices(value);
    return Passable(value, 1);
  });
}

// An answer the model declined to give, or the provider's filter stopped: the turn fails with why.
Error RefusalError(std::string_view refusal) {
  return Errorf("openai: the model refused the request: {}; rephrase the message and send it again",
                Quote(TrimSpace(refusal)));
}
Error ContentFilterError() {
  return Error(
      "openai: the provider's content filter stopped the answer (finish_reason \"content_filter\"); rephrase the "
      "message and send it again");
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

void ApplyUsage(const OpenAIUsage& u, Result& r) {
  if (u.prompt_tokens > 0) r.tokens_in = u.prompt_tokens;
  if (u.completion_tokens > 0) r.tokens_out = u.completion_tokens;
  if (u.cached_tokens > 0) r.cached_in = u.cached_tokens;
  if (u.prompt_cache_hit_tokens > 0) r.cached_in = u.prompt_cache_hit_tokens;
  if (u.cache_write_tokens > 0) r.cache_write = u.cache_write_tokens;
  if (u.cost > 0) r.cost = u.cost;
}

// Folds the chunks of a streamed answer into the result as their lines arrive.
class StreamReader {
 public:
  StreamReader(Result& r, const agent::TextCallback& on_text, const std::string& key, AnswerBound& bound)
      : result_(r),
        on_text_(on_text),
        key_(key),
        bound_(bound),
        sse_(SseReader::Mode::kDataLines,
             [this](std::string_view, std::string_view payload) { return Chunk(payload); }) {}

  // Takes the next bytes of the body; false to stop reading.
  bool Feed(std::string_view data) {
    // The wire bytes of a stream outgrow its text many times over: the log keeps their head only.
    size_t room = result_.raw.size() < bound_.max() ? bound_.max() - result_.raw.size() : 0;
    RoomToGrow(result_.raw, std::min(room, data.size()), bound_.max());
    result_.raw.append(data.substr(0, std::min(room, data.size())));
    raw_dropped_ += data.size() - std::min(room, data.size());
    return sse_.Feed(data);
  }

  // The body ended cleanly: a last line without a line feed still counts.
  void Finish() { sse_.Finish(); }

  // Gives up text held back for a character that never completed.
  void Flush() {
    std::string tail;
    content_.Flush(tail);
    if (!tail.empty()) {
      result_.content += tail;
      if (on_text_) on_text_(tail);
    }
    tail.clear();
    reasoning_.Flush(tail);
    result_.reasoning += tail;
    if (raw_dropped_ > 0) result_.raw += fmt::format("\n[{} more bytes of the stream were not kept]\n", raw_dropped_);
  }

  // A line over the bound stopped the reading.
  const std::optional<Error>& overflow() const { return sse_.error(); }
  // A chunk over the JSON reader's bounds stopped the reading.
  const std::optional<Error>& bad_chunk() const { return bad_chunk_; }
  bool done() const { return done_; }
  const std::optional<Error>& envelope() const { return envelope_; }
  // The refusal the answer streamed, joined.
  const std::string& refusal() const { return refusal_; }

 private:
  // A text piece of the first choice's delta: from the decoded value, or, when the chunk had to be
  // repaired, from its raw literal, so a character split over two chunks is joined.
  std::string Piece(std::string_view payload, bool repaired, const char* key, std::string decoded) {
    if (repaired) {
      if (auto raw = RawStringAt(payload, {"choices", "[0]", "delta", key})) return DecodeLiteral(*raw);
    }
    return decoded;
  }

  bool Chunk(std::string_view payload) {
    if (payload == "[DONE]") {
      done_ = true;
      return false;
    }
    Answer a;
    bool repaired = false;
    if (!FastChunk(payload, a)) {
      a = Answer{};
      auto parsed = ParseProvider(payload);
      if (!parsed) {
        if (Is(parsed.error(), json::ErrTooDeep) || Is(parsed.error(), json::ErrTooLarge)) {
          bad_chunk_ = WrapText("a chunk cannot be read: " + parsed.error().message(), parsed.error());
          return false;
        }
        return true;  // not JSON: skipped
      }
      if (!DecodeAnswer(parsed->value, "delta", a)) return true;  // not a chunk: skipped
      repaired = parsed->repaired;
    }
    if (a.error.Present() && !envelope_) envelope_ = BodyErrorOf(a.error, key_);
    if (!a.fingerprint.empty()) result_.fingerprint = std::move(a.fingerprint);
    if (!a.model.empty()) result_.served_model_name = std::move(a.model);
    if (a.has_choice) {
      const bool from_content = a.reasoning_content.has_value();
      if (auto& r = from_content ? a.reasoning_content : a.reasoning) {
        result_.reasoning_present = true;
        std::string piece =
            Piece(payload, repaired, from_content ? "reasoning_content" : "reasoning", std::move(*r));
        if (!bound_.Add(piece.size())) return false;
        reasoning_.Push(std::move(piece), result_.reasoning);
      }
      if (a.content && !a.content->empty()) {
        std::string piece = Piece(payload, repaired, "content", std::move(*a.content));
        if (!bound_.Add(piece.size())) return false;
        size_t before = result_.content.size();
        content_.Push(std::move(piece), result_.content);
        if (on_text_ && result_.content.size() > before) {
          on_text_(std::string_view(result_.content).substr(before));
        }
      }
      if (a.refusal) refusal_ += *a.refusal;
      if (!a.finish_reason.empty()) result_.finish_reason = std::move(a.finish_reason);
    }
    ApplyUsage(a.usage, result_);
    return true;
  }

  Result& result_;
  const agent::TextCallback& on_text_;
  const std::string& key_;
  AnswerBound& bound_;
  size_t raw_dropped_ = 0;  // stream bytes past the raw log's bound
  SseReader sse_;
  TextStream content_;
  TextStream reasoning_;
  bool done_ = false;  // "[DONE]" arrived
  std::optional<Error> bad_chunk_;
  std::optional<Error> envelope_;
  std::string refusal_;
};

// Where the first JSON value of a whole answer ends (the rest of the body is not read).
std::string_view FirstValue(std::string_view body) {
  size_t i = 0;
  rawjson::SkipWS(body, i);
  size_t start = i;
  if (!rawjson::SkipValue(body, i)) return body.substr(start);
  return body.substr(start, i - start);
}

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
    if (m.content.empty() && m.tool_calls.empty() && m.role == "assistant") {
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

namespace {

// Everything of a request body but its messages, encoded. A session sends the same model, effort
// and tools call after call, and their schemas are the most of it: the last few tails are kept,
// each under the exact texts it was made from.
kiv::Result<std::shared_ptr<const std::string>> requestTail(std::string_view model, const std::vector<Tool>& tools,
                                                           std::string_view effort) {
  constexpr size_t kKept = 8;
  constexpr size_t kKeptBytes = size_t{4} << 20;
  static std::mutex mu;
  static std::vector<std::pair<std::string, std::shared_ptr<const std::string>>> kept;  // guarded by mu; newest last
  std::string key;
  const auto add = [&](std::string_view text) {
    key += std::to_string(text.size());
    key += ':';
    key += text;
  };
  add(model);
  add(effort);
  for (const Tool& t : tools) {
    add(t.name);
    add(t.description);
    add(t.parameters);
  }
  {
    std::lock_guard lock(mu);
    for (auto it = kept.begin(); it != kept.end(); ++it) {
      if (it->first != key) continue;
      auto found = it->second;
      std::rotate(it, it + 1, kept.end());
      return found;
    }
  }
  json::Value body = json::Value::object();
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
  auto rest = std::make_shared<const std::string>(json::Encode(body));
  if (key.size() + rest->size() <= kKeptBytes) {
    std::lock_guard lock(mu);
    if (kept.size() >= kKept) kept.erase(kept.begin());
    kept.emplace_back(std::move(key), rest);
  }
  return rest;
}

}  // namespace

Status ExtendWireMessages(WireMessages& w, const std::vector<Message>& messages) {
  for (size_t i = w.first + w.ends.size(); i < messages.size(); ++i) {
    if (!w.ends.empty()) w.joined += ',';
    if (auto st = AppendMessageJSON(w.joined, messages[i]); !st) return st;
    w.ends.push_back(w.joined.size());
  }
  return Ok();
}

void TruncateWireMessages(WireMessages& w, size_t n) {
  if (n >= w.ends.size()) return;
  w.ends.resize(n);
  w.joined.resize(n == 0 ? 0 : w.ends.back());
}

bool TakesMaxCompletionTokens(std::string_view name) {
  // A routed name ("openai/o3") is judged by its last part, written in any case ("GPT-5",
  // "azure/O3-mini").
  std::string lower(name);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  std::string_view model = lower;
  if (auto slash = model.rfind('/'); slash != std::string_view::npos) model.remove_prefix(slash + 1);
  for (std::string_view family : {"o1", "o3", "o4", "gpt-5"}) {
    if (!model.starts_with(family)) continue;
    if (model.size() == family.size() || model[family.size()] == '-' || model[family.size()] == '.') return true;
  }
  return false;
}

std::string_view CapKey(std::string_view model) {
  return TakesMaxCompletionTokens(model) ? "max_completion_tokens" : "max_tokens";
}

kiv::Result<std::string> MarshalRequest(std::string_view model, const std::vector<Message>& messages,
                                        const std::vector<Tool>& tools, std::string_view effort,
                                        const WireMessages* wire, int64_t max_tokens) {
  if (auto st = ValidateOpenAIHistory(messages); !st) return Fail(st.error());
  if (wire != nullptr && (wire->ends.empty() || wire->first + wire->ends.size() > messages.size())) wire = nullptr;
  // Keys go in in byte order: the body is a key-value table. The messages, which are most of it,
  // are written straight; the rest is encoded after them.
  std::string out;
  size_t size = 64;
  for (const Message& m : messages) size += m.content.size() + m.reasoning.size() + 64;
  if (wire != nullptr) size += wire->joined.size();
  out.reserve(size);
  out += '{';
  if (max_tokens > 0) {
    out += fmt::format("\"{}\":{},", CapKey(model), max_tokens);
  }
  out += "\"messages\":[";
  for (size_t i = 0; i < messages.size(); ++i) {
    if (i > 0) out += ',';
    if (wire != nullptr && i == wire->first) {
      out += wire->joined;
      i += wire->ends.size() - 1;
      continue;
    }
    if (auto st = AppendMessageJSON(out, messages[i]); !st) return Fail(st.error());
  }
  out += "],";
  auto rest = requestTail(model, tools, effort);
  if (!rest) return Fail(rest.error());
  out.append(**rest, 1);  // past its opening brace
  return out;
}

agent::ChatOutcome OpenAI::Chat(const Context& ctx, const ChatRequest& req, const agent::TextCallback& on_text,
                                const agent::WireCallback& on_wire) {
  return WithKeyHidden(api_key, on_wire, [&](const agent::WireCallback& wire) { return call(ctx, req, on_text, wire); });
}

std::chrono::nanoseconds OpenAI::WholeAnswerBound(const ChatRequest& req) const {
  if (req.tools.empty() || whole_answer_timeout <= std::chrono::nanoseconds::zero()) return {};
  if (timeout > std::chrono::nanoseconds::zero()) return std::min(timeout, whole_answer_timeout);
  return whole_answer_timeout;
}

agent::ChatOutcome OpenAI::call(const Context& parent, const ChatRequest& req, const agent::TextCallback& on_text,
                                const agent::WireCallback& on_wire) {
  if (auto st = CheckOpenAIBaseURL(base_url); !st) return ChatFailed(st.error());
  CallScope scope(parent, timeout);
  // A whole answer sends nothing until it is done, so no silence bound applies: the wait for all
  // of it is bounded instead.
  const std::chrono::nanoseconds whole_bound = WholeAnswerBound(req);
  CallScope answer_scope(scope.ctx(), whole_bound);

  auto body =
      MarshalRequest(req.model, req.messages, req.tools, req.effort, req.wire_messages.get(), req.max_tokens);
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
  AnswerBound bound(max_answer_bytes);
  std::optional<StreamReader> stream;
  if (streaming) stream.emplace(result, on_text, api_key, bound);
  int code = 0;

  std::shared_ptr<HttpClient> client = http ? http : HttpClient::Default();
  HttpOutcome out = client->Post(
      answer_scope.ctx(), url, headers, *body,
      [&](const HttpHead& head) {
        code = head.code;
        if (code != 200 || streaming) return;
        // Sized up front when the length is known, so the body is never copied while it grows.
        uint64_t length = 0;
        std::string declared = head.Get("Content-Length");
        auto [p, ec] = std::from_chars(declared.data(), declared.data() + declared.size(), length);
        if (ec != std::errc() || p != declared.data() + declared.size()) return;
        // A declared length over the bound is refused before its first byte is kept.
        if (bound.Declare(length > SIZE_MAX ? SIZE_MAX : static_cast<size_t>(length))) {
          result.raw.reserve(static_cast<size_t>(length));
        }
      },
      [&](std::string_view data) {
        if (code != 200) return KeepStatusBody(status_body, data);
        if (stream) return stream->Feed(data);
        if (bound.over() || !bound.Add(data.size())) return false;
        result.raw.append(data);
        return true;
      },
      streaming ? idle_timeout : std::chrono::nanoseconds::zero());

  // The whole-answer bound passed while the caller's context and the call's own bound still ran.
  if (whole_bound > std::chrono::nanoseconds::zero() && out.error && answer_scope.ctx().Done() && !scope.ctx().Done()) {
    return ChatFailed(WrapSentinel(
        ErrResponse, Errorf("no whole answer within {}: the provider took the request and did not finish answering",
                            DurationText(whole_bound))));
  }
  if (!out.head) return ChatFailed(WrapSentinel(ErrRequest, out.error.value_or(Error("no answer"))));

  if (out.head->code != 200) {
    result.raw = out.head->status + "\n" + status_body;
    return agent::ChatOutcome{std::move(result), StatusFailure(*out.head, status_body, api_key)};
  }

  if (bound.over()) {
    // Nothing of the answer is kept, not even for the log: the refusal says what happened.
    Result refused;
    refused.model = req.model;
    return agent::ChatOutcome{std::move(refused), bound.Refusal()};
  }

  if (!streaming) {
    if (out.error) return ChatFailed(WrapSentinel(ErrStream, *out.error));
    auto parsed = ParseAnswer(FirstValue(result.raw));
    if (!parsed) return agent::ChatOutcome{std::move(result), WrapSentinel(ErrResponse, parsed.error())};
    Answer a;
    if (!DecodeAnswer(*parsed, "message", a)) {
      // The provider billed the call all the same: its counts go with the failure, when they read.
      OpenAIUsage u;
      if (ReadUsage(*parsed, u)) ApplyUsage(u, result);
      return agent::ChatOutcome{std::move(result),
                                WrapSentinel(ErrResponse, Error("json: the answer's fields are not of their types"))};
    }
    *parsed = Json();  // the texts moved out; the rest of the tree goes now
    // The usage first: an answer that reports it was billed, whatever its envelope says.
    result.tokens_in = a.usage.prompt_tokens;
    result.tokens_out = a.usage.completion_tokens;
    result.cached_in = a.usage.prompt_cache_hit_tokens > 0 ? a.usage.prompt_cache_hit_tokens : a.usage.cached_tokens;
    result.cache_write = a.usage.cache_write_tokens;
    result.cost = a.usage.cost;
    if (a.error.Present()) return agent::ChatOutcome{std::move(result), BodyErrorOf(a.error, api_key)};
    if (a.has_choice) {
      result.content = std::move(a.content).value_or("");
      result.tool_calls = std::move(a.tool_calls);
      // A call to a tool without parameters may come with empty arguments: that is the empty object.
      for (ToolCall& c : result.tool_calls) {
        if (TrimSpace(c.function.arguments).empty()) c.function.arguments = "{}";
      }
      const bool from_content = a.reasoning_content.has_value();
      if (auto& r = from_content ? a.reasoning_content : a.reasoning) {
        result.reasoning = std::move(*r);
        result.reasoning_present = true;
      }
      result.finish_reason = a.finish_reason;
    }
    if (!a.fingerprint.empty()) result.fingerprint = std::move(a.fingerprint);
    if (!a.model.empty()) result.served_model_name = std::move(a.model);
    if (result.finish_reason == "error") {
      std::string reason = result.finish_reason;
      return agent::ChatOutcome{std::move(result), FinishReasonError(reason)};
    }
    if (a.refusal && !BlankText(*a.refusal)) return agent::ChatOutcome{std::move(result), RefusalError(*a.refusal)};
    if (result.finish_reason == "content_filter") return agent::ChatOutcome{std::move(result), ContentFilterError()};
    if (result.finish_reason == "length" && !result.tool_calls.empty()) {
      // A call cut at the output cap has arguments that end mid-way: running it would only fail.
      const size_t calls = result.tool_calls.size();
      return agent::ChatOutcome{
          std::move(result),
          Errorf("openai: the response hit the output cap (finish_reason \"length\") while emitting {} tool "
                 "call(s), so at least one call's arguments are truncated: raise the model's output cap (kiv-agent "
                 "model max-tokens <provider>/<model> <tokens>) or shorten the turn",
                 calls)};
    }
    return agent::ChatOutcome{std::move(result), std::nullopt};
  }

  if (!out.error) stream->Finish();
  stream->Flush();
  if (auto env = stream->envelope()) return agent::ChatOutcome{std::move(result), *env};
  if (auto bad = stream->bad_chunk()) return agent::ChatOutcome{std::move(result), WrapSentinel(ErrResponse, *bad)};
  std::optional<Error> broke = stream->overflow();
  if (!broke) broke = out.error;
  // A stream that broke off keeps what streamed; its usage comes last, so the output streamed so
  // far is counted from its bytes when none came.
  const auto cut = [&](Error e) {
    result.partial = true;
    if (result.tokens_out == 0) result.tokens_out = TokensOfBytes(result.content.size() + result.reasoning.size());
    return agent::ChatOutcome{std::move(result), WrapSentinel(ErrStream, std::move(e))};
  };
  if (broke) return cut(*broke);
  if (result.finish_reason == "error") {
    std::string reason = result.finish_reason;
    return agent::ChatOutcome{std::move(result), FinishReasonError(reason)};
  }
  if (!stream->done() && result.finish_reason.empty()) {
    // A body cut off cleanly between two chunks would otherwise pass for a whole answer.
    return cut(Error("the event stream ended without [DONE] and without a finish reason"));
  }
  if (!BlankText(stream->refusal())) {
    std::string refusal = stream->refusal();
    return agent::ChatOutcome{std::move(result), RefusalError(refusal)};
  }
  if (result.finish_reason == "content_filter") return agent::ChatOutcome{std::move(result), ContentFilterError()};
  return agent::ChatOutcome{std::move(result), std::nullopt};
}

}  // namespace kiv::llm
