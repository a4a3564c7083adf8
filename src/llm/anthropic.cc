#include "llm/anthropic.h"

#include <algorithm>
#include <cctype>
#include <optional>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "agent/provider.h"
#include "base/format.h"
#include "base/json.h"
#include "base/log.h"
#include "llm/anthropic_wire.h"
#include "llm/errors.h"
#include "llm/sse.h"
#include "llm/text.h"
#include "llm/wire.h"

namespace kiv::llm {
namespace {

// Error types of an "error" event that say the same request may well succeed later.
constexpr std::string_view kPassingStreamErrors[] = {"api_error", "timeout_error", "overloaded_error",
                                                     "rate_limit_error"};

using Json = json::Value;

bool EqualFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

using field::Int;
using field::Obj;
using field::Str;
using field::TakeStr;

// One content block as the stream builds it.
struct Block {
  std::string type;
  std::string text;
  std::string thinking;
  std::string signature;
  std::string data;  // redacted_thinking
  std::string id;
  std::string name;
  std::string input;  // the tool input's JSON text
  bool input_streamed = false;  // a fragment arrived: input holds fragments only
  bool stopped = false;
  // Deltas may cut a character in two; each text joins its pieces before keeping them.
  TextStream text_stream;
  TextStream thinking_stream;
  TextStream input_stream;
};

struct AnthropicUsage {
  int64_t input = 0;
  int64_t output = 0;
  int64_t cache_read = 0;
  int64_t cache_creation = 0;
  int64_t cache_creation_1h = 0;  // the part written to be kept for an hour
};

// Folds the stream's events into one message, checking that they can be assembled.
class Fold {
 public:
  Fold(const agent::TextCallback& on_text, AnswerBound& bound) : on_text_(on_text), bound_(bound) {}

  // Applies one event, whose data is payload, read into ev (repaired: the data had to be repaired
  // to be read, so text deltas are read from their raw literals); an error means the events
  // cannot make one message. A text delta reaches the text callback once folded.
  Status Apply(std::string_view type, Json& ev, std::string_view payload, bool repaired) {
    if (!ev.is_object()) return Bad(type, "its data is not a JSON object");
    if (type == "message_start") return MessageStart(ev);
    if (type == "content_block_start") return BlockStart(ev);
    if (type == "content_block_delta") return BlockDelta(ev, payload, repaired);
    if (type == "content_block_stop") return BlockStop(ev);
    if (type == "message_delta") return MessageDelta(ev);
    if (type == "message_stop") {
      stopped_ = true;
      return Ok();
    }
    return Ok();  // ping and events this client does not know
  }

  // Gives up what the unstopped blocks hold back for characters that never completed.
  void Finish() {
    for (Block& b : blocks_) {
      if (!b.stopped) FlushBlock(b);
    }
  }

  bool stopped() const { return stopped_; }
  // The token counts the events reported so far, which a provider bills even for a stream that
  // broke off.
  void AddUsage(Result& r) const {
    r.tokens_in = usage_.input + usage_.cache_read + usage_.cache_creation;
    r.cached_in = usage_.cache_read;
    r.cache_write = usage_.cache_creation;
    r.cache_write_1h = std::clamp<int64_t>(usage_.cache_creation_1h, 0, std::max<int64_t>(usage_.cache_creation, 0));
    r.tokens_out = usage_.output;
  }
  // What streamed before the stream broke off: the text blocks' text, and, when no final output
  // count came, an output count of at least every byte that streamed (thinking and call inputs
  // too, which the provider bills as output).
  void AddPartial(Result& r) const {
    size_t streamed = 0;
    r.content.clear();
    for (const Block& b : blocks_) {
      if (b.type == "text") r.content += b.text;
      streamed += b.text.size() + b.thinking.size() + b.input.size();
    }
    r.partial = true;
    if (!output_counted_) r.tokens_out = std::max(r.tokens_out, TokensOfBytes(streamed));
  }
  // The answer grew past the bound: folding stopped there.
  bool too_large() const { return bound_.over(); }
  const std::string& stop_reason() const { return stop_reason_; }
  const std::string& refusal_category() const { return category_; }
  const std::string& refusal_explanation() const { return explanation_; }

  // Called once, at the end: the blocks' texts move into the result.
  Result Build(const std::string& requested_model) {
    Result r;
    r.model = model_.empty() ? requested_model : model_;
    const bool ordered = !InReplayOrder();
    for (Block& b : blocks_) {
      if (b.type == "text") {
        if (ordered && !b.text.empty()) {
          r.reasoning_blocks.push_back(ReasoningBlock{std::string(kTextBlockKind), b.text, "", ""});
        }
        if (r.content.empty()) {
          r.content = std::move(b.text);  // the answer's text is not copied again
        } else {
          r.content += b.text;
        }
      } else if (b.type == "thinking") {
        r.reasoning = b.thinking;
        r.reasoning_signature = b.signature;
        // Without a signature the block cannot be sent back: it is kept as this provider's
        // thinking, shown and stored, which the next request leaves out (it is no other
        // provider's reasoning, whose tool exchanges a request drops).
        r.reasoning_blocks.push_back(ReasoningBlock{"thinking", b.thinking, b.signature, ""});
      } else if (b.type == "redacted_thinking") {
        r.reasoning_blocks.push_back(ReasoningBlock{"redacted_thinking", "", "", b.data});
      } else if (b.type == "tool_use") {
        // A call to a tool without parameters may stream an empty input: that is the empty object.
        if (b.input_streamed && TrimSpace(b.input).empty()) b.input = "{}";
        if (ordered) r.reasoning_blocks.push_back(ReasoningBlock{std::string(kToolUseBlockKind), "", "", b.id});
        r.tool_calls.push_back(ToolCall{b.id, "function", ToolCallFunction{b.name, b.input}});
      }
    }
    if (stop_reason_ == "end_turn" || stop_reason_ == "stop_sequence") {
      r.finish_reason = "stop";
    } else if (stop_reason_ == "tool_use") {
      r.finish_reason = "tool_calls";
    } else if (stop_reason_ == "max_tokens") {
      r.finish_reason = "length";
    } else if (stop_reason_ == "pause_turn") {
      r.finish_reason = std::string(kPausedFinish);
    }
    AddUsage(r);
    return r;
  }

 private:
  // Whether the blocks stand as a replay lays out an answer without a recorded order: thinking
  // first, then at most one non-empty text, then the tool calls. Only then need the order not be
  // kept.
  bool InReplayOrder() const {
    int stage = 0;  // 0 thinking, 1 text, 2 tool calls
    for (const Block& b : blocks_) {
      if (b.type == "thinking" || b.type == "redacted_thinking") {
        if (stage > 0) return false;
      } else if (b.type == "text") {
        if (b.text.empty()) continue;
        if (stage > 0) return false;
        stage = 1;
      } else if (b.type == "tool_use") {
        stage = 2;
      }
    }
    return true;
  }

  static Status Bad(std::string_view type, std::string_view why) {
    return Fail(Errorf("anthropic: event {} cannot be folded: {}", type, why));
  }

  // The output count is replaced always, the others only when the event carries them.
  bool ReadUsage(const Json& u) {
    std::optional<int64_t> in, out, read, creation;
    if (!Int(u, "input_tokens", in) || !Int(u, "output_tokens", out) || !Int(u, "cache_read_input_tokens", read) ||
        !Int(u, "cache_creation_input_tokens", creation)) {
      return false;
    }
    if (in) usage_.input = *in;
    if (read) usage_.cache_read = *read;
    if (creation) usage_.cache_creation = *creation;
    usage_.output = out.value_or(0);
    // The split of the cache writes by how long they are kept: the hour-long ones cost more.
    const Json* split = nullptr;
    if (!Obj(u, "cache_creation", split)) return false;
    if (split != nullptr) {
      std::optional<int64_t> hour;
      if (!Int(*split, "ephemeral_1h_input_tokens", hour)) return false;
      if (hour) usage_.cache_creation_1h = *hour;
    }
    return true;
  }

  // The block an event names by its index, which must have been started.
  kiv::Result<Block*> Indexed(std::string_view type, const Json& ev) {
    std::optional<int64_t> index;
    if (!Int(ev, "index", index) || !index) return Fail(Bad(type, "it has no index").error());
    if (auto st = Started(type, *index); !st) return Fail(st.error());
    return &blocks_[static_cast<size_t>(*index)];
  }

  // Whether index names a block that was started and not yet stopped.
  Status Started(std::string_view type, int64_t index) const {
    if (index < 0 || static_cast<size_t>(index) >= blocks_.size()) {
      return Bad(type, fmt::format("content block {} was never started", index));
    }
    if (blocks_[static_cast<size_t>(index)].stopped) {
      return Bad(type, fmt::format("content block {} was already stopped", index));
    }
    return Ok();
  }

  kiv::Result<Block> ReadBlock(std::string_view type, const Json& cb) {
    Block b;
    if (!Str(cb, "type", b.type) || !Str(cb, "text", b.text) || !Str(cb, "thinking", b.thinking) ||
        !Str(cb, "signature", b.signature) || !Str(cb, "data", b.data) || !Str(cb, "id", b.id) ||
        !Str(cb, "name", b.name)) {
      return Fail(Bad(type, "a content block field has the wrong type").error());
    }
    if (auto in = cb.find("input"); in != cb.end() && !in->is_null()) b.input = json::Encode(*in);
    if (!bound_.Add(b.text.size() + b.thinking.size() + b.signature.size() + b.data.size() + b.input.size())) {
      return Fail(bound_.Refusal());
    }
    return b;
  }

  Status MessageStart(const Json& ev) {
    const Json* msg = nullptr;
    if (!Obj(ev, "message", msg) || msg == nullptr) return Bad("message_start", "it carries no message object");
    if (!Str(*msg, "model", model_)) return Bad("message_start", "its model is not text");
    const Json* usage = nullptr;
    if (!Obj(*msg, "usage", usage)) return Bad("message_start", "its usage is not an object");
    if (usage != nullptr && !ReadUsage(*usage)) return Bad("message_start", "a usage count is not an integer");
    if (!Str(*msg, "stop_reason", stop_reason_)) return Bad("message_start", "its stop_reason is not text");
    blocks_.clear();
    if (auto c = msg->find("content"); c != msg->end() && !c->is_null()) {
      if (!c->is_array()) return Bad("message_start", "its content is not a list");
      for (const Json& cb : *c) {
        if (!cb.is_object()) return Bad("message_start", "a content block is not an object");
        auto b = ReadBlock("message_start", cb);
        if (!b) return Fail(b.error());
        b->stopped = true;
        blocks_.push_back(std::move(*b));
      }
    }
    return Ok();
  }

  Status BlockStart(const Json& ev) {
    std::optional<int64_t> index;
    if (!Int(ev, "index", index) || !index) return Bad("content_block_start", "it has no index");
    if (*index != static_cast<int64_t>(blocks_.size())) {
      return Bad("content_block_start",
                 fmt::format("content block {} started out of order (the next is {})", *index, blocks_.size()));
    }
    const Json* cb = nullptr;
    if (!Obj(ev, "content_block", cb) || cb == nullptr) return Bad("content_block_start", "it carries no content block");
    auto b = ReadBlock("content_block_start", *cb);
    if (!b) return Fail(b.error());
    blocks_.push_back(std::move(*b));
    return Ok();
  }

  Status BlockDelta(Json& ev, std::string_view payload, bool repaired) {
    std::optional<int64_t> index;
    if (!Int(ev, "index", index) || !index) return Bad("content_block_delta", "it has no index");
    if (auto st = Started("content_block_delta", *index); !st) return st;
    auto delta = ev.find("delta");
    if (delta == ev.end() || !delta->is_object()) return Bad("content_block_delta", "it carries no delta");
    std::string type, piece;
    if (!Str(*delta, "type", type)) return Bad("content_block_delta", "its delta type is not text");
    const char* key = DeltaKey(type);
    if (key == nullptr) return Ok();  // citations and deltas this client does not read
    if (!TakeStr(*delta, key, piece)) return Bad("content_block_delta", fmt::format("its {} is not text", key));
    if (repaired) {
      if (auto raw = RawStringAt(payload, {"delta", key})) piece = DecodeLiteral(*raw);
    }
    return AddDelta(blocks_[static_cast<size_t>(*index)], type, std::move(piece));
  }

 public:
  // A plain content_block_delta read where it stands (see WalkMembers), folded as Apply folds it;
  // nothing when the event is of another shape, for the whole reader to decide.
  std::optional<Status> FastDelta(std::string_view payload) {
    std::optional<int64_t> index;
    std::string_view delta;
    bool ok = WalkMembers(payload, [&](std::string_view key, std::string_view value) {
      if (key == "index") {
        index = PlainInt(value);
        return index.has_value();
      }
      if (key == "delta") {
        delta = value;
        return true;
      }
      return Passable(value, 1);
    });
    if (!ok || !index || delta.empty()) return std::nullopt;
    std::string type;
    std::string_view pieces[4];  // the literals of DeltaKey's fields, in its order
    ok = WalkMembers(delta, [&](std::string_view key, std::string_view value) {
      if (key == "type") {
        auto read = ReadLiteral(value, false, type);
        if (read == Literal::kNull) type.clear();
        return read != Literal::kGiveUp;
      }
      for (size_t k = 0; k < std::size(kDeltaKeys); ++k) {
        if (key == kDeltaKeys[k].field) {
          pieces[k] = value;
          return true;
        }
      }
      return Passable(value, 2);
    });
    if (!ok) return std::nullopt;
    if (auto st = Started("content_block_delta", *index); !st) return st;
    std::string piece;
    for (size_t k = 0; k < std::size(kDeltaKeys); ++k) {
      if (type != kDeltaKeys[k].type) continue;
      if (!pieces[k].empty() && ReadLiteral(pieces[k], true, piece) == Literal::kGiveUp) return std::nullopt;
      return AddDelta(blocks_[static_cast<size_t>(*index)], type, std::move(piece));
    }
    return Ok();  // citations and deltas this client does not read
  }

 private:
  // The delta types this client folds and the field each carries its piece in.
  struct DeltaField {
    std::string_view type;
    std::string_view field;
  };
  static constexpr DeltaField kDeltaKeys[] = {
      {"text_delta", "text"}, {"thinking_delta", "thinking"}, {"signature_delta", "signature"},
      {"input_json_delta", "partial_json"}};

  static const char* DeltaKey(std::string_view type) {
    for (const DeltaField& d : kDeltaKeys) {
      if (type == d.type) return d.field.data();
    }
    return nullptr;
  }

  // A JSON integer written plainly enough to be sure of its value; nothing otherwise (null too:
  // the whole reader says what an event without an index is).
  static std::optional<int64_t> PlainInt(std::string_view v) {
    size_t i = v.starts_with('-') ? 1 : 0;
    if (i >= v.size() || v.size() - i > 18 || (v[i] == '0' && v.size() - i > 1)) return std::nullopt;
    int64_t n = 0;
    for (size_t k = i; k < v.size(); ++k) {
      if (v[k] < '0' || v[k] > '9') return std::nullopt;
      n = n * 10 + (v[k] - '0');
    }
    return i == 1 ? -n : n;
  }

  // Folds one delta piece of the given type into its block.
  Status AddDelta(Block& blk, const std::string& type, std::string piece) {
    if (!bound_.Add(piece.size())) return Fail(bound_.Refusal());
    if (type == "text_delta") {
      size_t before = blk.text.size();
      blk.text_stream.Push(piece, blk.text);
      Emit(blk.text, before);
    } else if (type == "thinking_delta") {
      blk.thinking_stream.Push(piece, blk.thinking);
    } else if (type == "signature_delta") {
      blk.signature += piece;
    } else {
      // The start event's input is a placeholder that the fragments replace.
      if (!blk.input_streamed) blk.input.clear();
      blk.input_streamed = true;
      blk.input_stream.Push(piece, blk.input);
    }
    return Ok();
  }

  Status BlockStop(const Json& ev) {
    auto b = Indexed("content_block_stop", ev);
    if (!b) return Fail(b.error());
    FlushBlock(**b);
    (*b)->stopped = true;
    return Ok();
  }

  void FlushBlock(Block& b) {
    size_t before = b.text.size();
    b.text_stream.Flush(b.text);
    Emit(b.text, before);
    b.thinking_stream.Flush(b.thinking);
    b.input_stream.Flush(b.input);
  }

  // Hands the text that grew past before to the text callback.
  void Emit(const std::string& text, size_t before) {
    if (on_text_ && text.size() > before) on_text_(std::string_view(text).substr(before));
  }

  Status MessageDelta(const Json& ev) {
    const Json* delta = nullptr;
    if (!Obj(ev, "delta", delta)) return Bad("message_delta", "its delta is not an object");
    if (delta != nullptr) {
      std::string reason;
      if (!Str(*delta, "stop_reason", reason)) return Bad("message_delta", "its stop_reason is not text");
      stop_reason_ = reason;
      const Json* details = nullptr;
      if (!Obj(*delta, "stop_details", details)) return Bad("message_delta", "its stop_details is not an object");
      category_.clear();
      explanation_.clear();
      if (details != nullptr &&
          (!Str(*details, "category", category_) || !Str(*details, "explanation", explanation_))) {
        return Bad("message_delta", "its stop_details fields are not text");
      }
    }
    const Json* usage = nullptr;
    if (!Obj(ev, "usage", usage)) return Bad("message_delta", "its usage is not an object");
    if (usage != nullptr && !ReadUsage(*usage)) return Bad("message_delta", "a usage count is not an integer");
    // message_start's output count is a placeholder; this one counts the answer.
    if (usage != nullptr) output_counted_ = true;
    return Ok();
  }

  const agent::TextCallback& on_text_;
  AnswerBound& bound_;
  std::string model_;
  std::vector<Block> blocks_;
  AnthropicUsage usage_;
  std::string stop_reason_;
  std::string category_;
  std::string explanation_;
  bool stopped_ = false;
  bool output_counted_ = false;  // a message_delta reported the output count
};

// Sets a header, replacing one of the same name (compared without regard to case).
void SetHeader(std::vector<std::pair<std::string, std::string>>& headers, const std::string& name,
               const std::string& value) {
  for (auto& [k, v] : headers) {
    if (EqualFold(k, name)) {
      k = name;
      v = value;
      return;
    }
  }
  headers.emplace_back(name, value);
}

// The requested model and the bytes read so far, for the API log; a stream that broke off adds
// what it had streamed (AddPartial).
agent::ChatOutcome Partial(const std::string& model, std::string raw, Error e) {
  Result r;
  r.model = model;
  r.raw = std::move(raw);
  return agent::ChatOutcome{std::move(r), std::move(e)};
}

// The failure an "error" event carries: an API error with its type when the event reads as one.
// A provider may echo the request's key into the message; it never reaches the error text.
Error StreamEventError(std::string_view data, const std::string& key) {
  AnthropicStreamError api;
  if (auto ev = ParseProvider(data); ev && ev->value.is_object()) {
    const Json* err = nullptr;
    if (Obj(ev->value, "error", err) && err != nullptr) {
      Str(*err, "type", api.type);
      Str(*err, "message", api.message);
    }
  }
  api.message = ScrubKey(std::move(api.message), key);
  std::string text = fmt::format(
      "received an \"error\" event: {}",
      api.message.empty() ? ScrubKey(std::string(TrimSpace(data)), key) : std::string(TrimSpace(api.message)));
  if (api.type.empty()) return Error(text);
  return Error(text, nullptr, api, {});
}

// The error of a 200 stream that ended in a failure.
Error ClassifyStreamFailure(const Error& failure) {
  if (const auto* api = As<AnthropicStreamError>(failure)) {
    if (std::find(std::begin(kPassingStreamErrors), std::end(kPassingStreamErrors), api->type) ==
        std::end(kPassingStreamErrors)) {
      return WrapText(fmt::format("anthropic: stream failed with {}: {}", api->type, failure.message()), failure);
    }
  }
  return WrapSentinel(ErrStream, failure);
}

}  // namespace

std::string AnthropicMessagesURL(std::string_view base_url) {
  std::string_view base = base_url.substr(0, base_url.find_first_of("?#"));
  std::string url(base);
  if (!url.ends_with("/")) url += '/';
  return url + "v1/messages";
}

kiv::Result<std::string> AnthropicRequestBody(const ChatRequest& req) {
  auto params = ChatParams(req);
  if (!params) return Fail(params.error());
  return params->Body(/*stream=*/true);
}

agent::ChatOutcome Anthropic::Chat(const Context& ctx, const ChatRequest& req, const agent::TextCallback& on_text,
                                   const agent::WireCallback& on_wire) {
  return WithKeyHidden(api_key, on_wire, [&](const agent::WireCallback& wire) { return call(ctx, req, on_text, wire); });
}

agent::ChatOutcome Anthropic::call(const Context& parent, const ChatRequest& req, const agent::TextCallback& on_text,
                                   const agent::WireCallback& on_wire) {
  CallScope scope(parent, timeout);

  auto params = ChatParams(req);
  if (!params) return ChatFailed(params.error());
  if (auto st = CheckAnthropicBaseURL(base_url); !st) return ChatFailed(st.error());
  const int64_t max_tokens = params->max_tokens;
  const std::string body = params->Body(/*stream=*/true);

  HeaderList headers = {
      {"Content-Type", "application/json"},
      {"Accept", "text/event-stream"},
      {"anthropic-version", std::string(kAnthropicVersion)},
  };
  if (!api_key.empty()) headers.emplace_back("X-Api-Key", api_key);
  auto extra = SessionHeaders(req.session_key, req.session_header);
  for (const auto& [name, value] : extra) {
    if (value.empty()) continue;
    // No library user agent of our own to extend: ours is sent alone.
    SetHeader(headers, name, value);
  }
  ShowHeaders(req, headers, extra);
  if (on_wire) on_wire(body);

  int code = 0;
  std::string captured;  // the answer's bytes: for 200 up to the bound, the head of a failed answer's body
  size_t dropped = 0;    // bytes of a 200 stream past the bound, not captured
  AnswerBound bound(max_answer_bytes);
  Fold fold(on_text, bound);
  std::optional<Error> fold_error;
  std::optional<Error> event_error;  // an "error" event ended the stream
  SseReader events(SseReader::Mode::kEvents, [&](std::string_view name, std::string_view data) {
    // The event line names the event; a stream without it names it in the data's "type".
    std::string type(name);
    if (type == "content_block_delta") {
      // The stream's frequent event, read where it stands when it is plain.
      if (auto st = fold.FastDelta(data)) {
        if (*st) return true;
        if (!fold.too_large()) fold_error = Error(ValidText(st->error().message()));
        return false;
      }
    }
    auto ev = ParseProvider(data);
    if (ev && (type.empty() || type == "message") && ev->value.is_object()) Str(ev->value, "type", type);
    if (type == "error") {
      event_error = StreamEventError(data, api_key);
      return false;
    }
    if (type == "ping") return true;
    if (!ev) {
      // The name is the provider's bytes; an error text carries only valid UTF-8.
      std::string named = type.empty() ? "without a type" : ValidText(type);
      if (Is(ev.error(), json::ErrTooDeep) || Is(ev.error(), json::ErrTooLarge)) {
        fold_error = WrapText(fmt::format("anthropic: event {} cannot be read: {}", named, ev.error().message()),
                              ev.error());
      } else {
        fold_error = Errorf("anthropic: event {} is not JSON", named);
      }
      return false;
    }
    if (auto st = fold.Apply(type, ev->value, data, ev->repaired); !st) {
      if (!fold.too_large()) fold_error = Error(ValidText(st.error().message()));
      return false;
    }
    return true;
  });

  std::shared_ptr<HttpClient> client = http ? http : HttpClient::Default();
  HttpOutcome out = client->Post(
      scope.ctx(), AnthropicMessagesURL(base_url), headers, body, [&](const HttpHead& head) { code = head.code; },
      [&](std::string_view data) {
        if (code != 200) return KeepStatusBody(captured, data);
        // The wire bytes of a stream outgrow its text many times over: the log keeps their head.
        size_t room = captured.size() < max_answer_bytes ? max_answer_bytes - captured.size() : 0;
        RoomToGrow(captured, std::min(room, data.size()), max_answer_bytes);
        captured.append(data.substr(0, std::min(room, data.size())));
        dropped += data.size() - std::min(room, data.size());
        return events.Feed(data);
      },
      idle_timeout);

  if (!out.head) return Partial(req.model, "", WrapSentinel(ErrRequest, out.error.value_or(Error("no answer"))));

  if (out.head->code != 200) {
    return Partial(req.model, out.head->status + "\n" + captured, StatusFailure(*out.head, captured, api_key));
  }

  // Nothing of an answer over the bound is kept, not even for the log: the refusal says what
  // happened.
  if (fold.too_large()) return Partial(req.model, "", bound.Refusal());
  if (!out.error) events.Finish();
  if (fold.too_large()) return Partial(req.model, "", bound.Refusal());
  if (dropped > 0) captured += fmt::format("\n[{} more bytes of the stream were not kept]\n", dropped);
  // A stream that broke off keeps the counts it reported, so the call is still priced.
  const auto broke = [&](Error e) {
    agent::ChatOutcome o = Partial(req.model, std::move(captured), std::move(e));
    fold.AddUsage(*o.result);
    fold.AddPartial(*o.result);
    return o;
  };
  if (fold_error) return broke(WrapSentinel(ErrResponse, *fold_error));
  if (event_error) return broke(ClassifyStreamFailure(*event_error));
  if (events.error()) return broke(WrapSentinel(ErrStream, *events.error()));
  if (out.error) return broke(ClassifyStreamFailure(*out.error));
  if (!fold.stopped()) {
    // A body that ends before message_stop holds an unfinished answer, not a short one.
    return broke(WrapSentinel(ErrStream, Error("the event stream ended before message_stop")));
  }

  fold.Finish();
  Result r = fold.Build(req.model);
  r.raw = std::move(captured);
  if (fold.stop_reason() == "max_tokens") {
    if (!r.tool_calls.empty()) {
      size_t calls = r.tool_calls.size();
      return agent::ChatOutcome{
          std::move(r),
          Errorf("anthropic: the response hit max_tokens ({}) while emitting {} tool call(s), so at least one call's "
                 "arguments are truncated: raise the model's output cap (kiv-agent model max-tokens <provider>/<model> "
                 "<tokens>) or shorten the turn",
                 max_tokens, calls)};
    }
    DefaultLogger()->Warn("anthropic response truncated at max_tokens",
                          {{"model", r.model}, {"max_tokens", max_tokens}, {"tokens_out", r.tokens_out}});
  }
  if (fold.stop_reason() == "model_context_window_exceeded") {
    return agent::ChatOutcome{
        std::move(r),
        Error("anthropic: the answer stopped at the end of the model's context window (stop reason "
              "\"model_context_window_exceeded\"): the request leaves it no room to answer; lower the project's "
              "context_budget (project set <project> context_budget <tokens>) or go on in a new session")};
  }
  if (fold.stop_reason() == "refusal") {
    std::string category = fold.refusal_category();
    std::string explanation(TrimSpace(fold.refusal_explanation()));
    return agent::ChatOutcome{
        std::move(r), Errorf("anthropic refused the request (category {}): {}", Quote(category), explanation)};
  }
  return agent::ChatOutcome{std::move(r), std::nullopt};
}

}  // namespace kiv::llm
