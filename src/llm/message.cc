/*
 * Turns messages into the JSON of the chat-completions wire and back, and repairs answers and
 * histories so that tool calls and their results pair up under unique ids. There are two encoders:
 * MessageJSON builds a JSON tree, while AppendMessageJSON writes text straight into a buffer. Both
 * take their rules for parts, calls and reasoning from the same helpers, so a rule changed there
 * holds for both. The repair functions choose ids with FreeToolID first and let RenameCalls write
 * them afterwards, because entries of the block order list are found by the old ids.
 */
#include <algorithm>
#include <cctype>
#include <set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/format.h"
#include "base/json.h"
#include "base/toolcall_list.h"
#include "llm/llm.h"
#include "llm/wire.h"

namespace kiv::llm {

std::string UserAgent = "kiv-agent/dev";

namespace {

// Compared exactly with the media type that ImageDataURI cuts out, which holds no parameters.
const char* const kImageMediaTypes[] = {"image/jpeg", "image/png", "image/gif", "image/webp"};

bool HTTPScheme(std::string_view url) {
  size_t colon = url.find(':');
  if (colon == std::string_view::npos) return false;
  std::string scheme(url.substr(0, colon));
  // The lambda takes an unsigned char because std::tolower is undefined for a negative char, which
  // a byte above 0x7f can be.
  std::transform(scheme.begin(), scheme.end(), scheme.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (scheme != "http" && scheme != "https") return false;
  // The rest must read as a URL: no control characters, no broken escapes.
  for (unsigned char c : url) {
    if (c < 0x20 || c == 0x7f) return false;
  }
  for (size_t i = 0; i < url.size(); ++i) {
    if (url[i] != '%') continue;
    if (i + 2 >= url.size() || !std::isxdigit(static_cast<unsigned char>(url[i + 1])) ||
        !std::isxdigit(static_cast<unsigned char>(url[i + 2]))) {
      return false;
    }
  }
  return true;
}

}  // namespace

Status Part::Validate() const {
  if (!image) return Ok();
  // A URL that ImageDataURI recognises is judged by its media type alone; the payload is not
  // decoded. A data URI without the base64 marker is not recognised, so it goes on to the scheme
  // check and fails there.
  if (auto d = ImageDataURI(image->url)) {
    if (std::find(std::begin(kImageMediaTypes), std::end(kImageMediaTypes), d->media_type) ==
        std::end(kImageMediaTypes)) {
      return Fail(Errorf(
          "llm: image part's data URI media type {} is not one the providers accept (jpeg, png, gif, webp)",
          Quote(d->media_type)));
    }
    return Ok();
  }
  if (!HTTPScheme(image->url)) {
    return Fail(Errorf("llm: image part URL {} is neither a data image URI nor an http(s) URL", Quote(image->url)));
  }
  return Ok();
}

Part ImagePart(std::string url) {
  Part p;
  p.image = std::make_shared<ImageSource>(ImageSource{std::move(url)});
  return p;
}

// Splits at the first ";base64,": "data:image/png;name=x;base64,AAAA" gives the media type
// "image/png" and the data "AAAA". It does not check that the type is an image or that the data is
// valid base64; Validate checks the type.
std::optional<DataURI> ImageDataURI(std::string_view url) {
  if (!url.starts_with("data:")) return std::nullopt;
  std::string_view rest = url.substr(5);
  size_t marker = rest.find(";base64,");
  if (marker == std::string_view::npos) return std::nullopt;
  std::string_view head = rest.substr(0, marker);
  DataURI d;
  // With no parameters find returns npos, and substr then takes the whole head.
  d.media_type = std::string(head.substr(0, head.find(';')));
  // 8 is the length of ";base64,".
  d.data = std::string(rest.substr(marker + 8));
  return d;
}

std::string Message::Text() const {
  // Parts win over content: once there is a part, content is not looked at.
  if (parts.empty()) return content;
  std::string out;
  for (const Part& p : parts) {
    if (!p.image) out += p.text;
  }
  return out;
}

std::string ObjectArguments(std::string_view arguments) {
  std::string_view args = TrimSpace(arguments);
  if (args.empty() || args == "null") return std::string("{}");
  auto parsed = json::Parse(args);
  // An object goes back as the model wrote it, not re-encoded, so its key order and number
  // spelling stay as they were.
  if (parsed && parsed->is_object()) return std::string(args);
  // A call the model wrote badly failed when it ran; its text goes back inside an object, so the
  // model sees what it wrote and can write it again, and the session goes on.
  json::Value wrapped = json::Value::object();
  // For example, " [1,2] " is valid JSON but no object, and becomes
  // {"unparsed_arguments":"[1,2]"}. The text is stored as a string, so it need not parse.
  wrapped[std::string(kUnparsedArgumentsKey)] = std::string(args);
  return json::Encode(wrapped);
}

// Only this wire form has its arguments rewritten; EncodeToolCalls does not come through here, and
// the call itself is left unchanged.
json::Value ToolCallJSON(const ToolCall& c) {
  json::Value v = toolcall::ToJSON(c);
  // The wire requires arguments on every call, as an object's text: a call stored without them
  // had none to give, and one whose text is no object is sent wrapped in one.
  v["function"]["arguments"] = ObjectArguments(c.function.arguments);
  return v;
}

// One bad part fails the whole message; no part is dropped silently.
kiv::Result<json::Value> OpenAIContent(const Message& m) {
  if (m.role != "user") {
    return Fail(Errorf(
        "llm: message with role {} carries content parts; this wire takes a part array only on a user message",
        Quote(m.role)));
  }
  if (!m.content.empty()) {
    return Fail(Error(
        "llm: message carries content parts and a Content string together; the parts are the content, so a "
        "message carries one or the other"));
  }
  json::Value arr = json::Value::array();
  for (const Part& p : m.parts) {
    if (auto st = p.Validate(); !st) return Fail(st.error());
    json::Value part = json::Value::object();
    if (p.image) {
      part["type"] = "image_url";
      json::Value img = json::Value::object();
      img["url"] = p.image->url;
      part["image_url"] = std::move(img);
    } else {
      // Only a truly empty text is refused here. A text of spaces would pass, which is why
      // NormalizeHistory removes blank parts beforehand.
      if (p.text.empty()) return Fail(Error("llm: empty text part, which has no sendable content on this wire"));
      part["type"] = "text";
      part["text"] = p.text;
    }
    arr.push_back(std::move(part));
  }
  return arr;
}

namespace {
// Reasoning goes back as "reasoning_content" when it came as such: Anthropic thinking (a session
// seeded from, or moved from, that provider) is no field this wire takes.
bool ReasoningCarried(const Message& m) {
  // Non-empty reasoning is held back when it has a signature or comes with thinking blocks. Empty
  // reasoning whose field was present is still sent, as an empty string, whatever the blocks hold.
  return m.ReasoningSent() && !(!m.reasoning.empty() && m.AnthropicThinking());
}
}  // namespace

// Members with nothing to say are left out, not sent empty: an assistant message that only makes
// calls has no "content" member at all.
kiv::Result<json::Value> MessageJSON(const Message& m) {
  json::Value v = json::Value::object();
  v["role"] = m.role;
  if (!m.parts.empty()) {
    auto content = OpenAIContent(m);
    if (!content) return Fail(content.error());
    v["content"] = std::move(*content);
  } else if (!m.content.empty()) {
    v["content"] = m.content;
  }
  if (!m.tool_calls.empty()) {
    json::Value calls = json::Value::array();
    for (const ToolCall& c : m.tool_calls) calls.push_back(ToolCallJSON(c));
    v["tool_calls"] = std::move(calls);
  }
  if (!m.tool_call_id.empty()) v["tool_call_id"] = m.tool_call_id;
  if (ReasoningCarried(m)) v["reasoning_content"] = m.reasoning;
  return v;
}

// Appends to out without clearing it. A failure from OpenAIContent comes after the role was
// written, so out then ends in an unfinished object that the caller must cut off or discard.
Status AppendMessageJSON(std::string& out, const Message& m) {
  // The members in MessageJSON's order.
  out += "{\"role\":";
  // The roles every history is made of need no escaping: written as they are.
  if (m.role == std::string_view("user") || m.role == std::string_view("assistant") ||
      m.role == std::string_view("tool") || m.role == std::string_view("system")) {
    out += '"';
    out += m.role;
    out += '"';
  } else {
    json::AppendString(out, m.role);
  }
  if (!m.parts.empty()) {
    // Parts and tool calls still go through a JSON tree; only plain strings are escaped straight
    // into the buffer, which spares a long content the extra copy.
    auto content = OpenAIContent(m);
    if (!content) return Fail(content.error());
    out += ",\"content\":";
    out += json::Encode(*content);
  } else if (!m.content.empty()) {
    out += ",\"content\":";
    json::AppendString(out, m.content);
  }
  if (!m.tool_calls.empty()) {
    out += ",\"tool_calls\":[";
    for (size_t i = 0; i < m.tool_calls.size(); ++i) {
      if (i > 0) out += ',';
      out += json::Encode(ToolCallJSON(m.tool_calls[i]));
    }
    out += ']';
  }
  if (!m.tool_call_id.empty()) {
    out += ",\"tool_call_id\":";
    json::AppendString(out, m.tool_call_id);
  }
  if (ReasoningCarried(m)) {
    out += ",\"reasoning_content\":";
    json::AppendString(out, m.reasoning);
  }
  out += '}';
  return Ok();
}

kiv::Result<std::string> Message::MarshalJSON() const {
  auto v = MessageJSON(*this);
  if (!v) return Fail(v.error());
  return json::Encode(*v);
}

kiv::Result<ToolCall> ToolCallFromJSON(const json::Value& v) { return toolcall::FromJSON(v); }

kiv::Result<std::vector<ToolCall>> ToolCallsFromJSON(const json::Value& v) { return toolcall::ListFromJSON(v); }

Status Message::UnmarshalJSON(std::string_view text) {
  auto parsed = json::Parse(text);
  if (!parsed) return Fail(parsed.error());
  const json::Value& v = *parsed;
  // JSON null resets the message to an empty one and counts as success.
  if (v.is_null()) {
    *this = Message{};
    return Ok();
  }
  if (!v.is_object()) return Fail(Error("json: cannot unmarshal a non-object into a message"));
  // Everything is read into a fresh message and moved over at the end, so a failure leaves the
  // target untouched. Success replaces all of it, including a signature and blocks, which this
  // form does not carry.
  Message m;
  if (!field::Str(v, "role", m.role) || !field::Str(v, "tool_call_id", m.tool_call_id) ||
      !field::Str(v, "reasoning_content", m.reasoning)) {
    return Fail(Error("json: a message's role, tool_call_id and reasoning_content are strings"));
  }
  if (auto tc = v.find("tool_calls"); tc != v.end()) {
    auto calls = ToolCallsFromJSON(*tc);
    if (!calls) return Fail(calls.error());
    m.tool_calls = std::move(*calls);
  }
  auto c = v.find("content");
  // A missing or null content is accepted and leaves the text empty, as on an assistant message
  // that only makes calls.
  if (c != v.end() && !c->is_null()) {
    if (c->is_string()) {
      m.content = c->get<std::string>();
    } else if (c->is_array()) {
      // Read the whole list first, so a malformed element fails as the reader's error.
      struct Raw {
        std::string type, text;
        // Optional, so that a missing or null image_url can be told from one whose url is empty.
        std::optional<std::string> url;
      };
      std::vector<Raw> raws;
      for (const json::Value& e : *c) {
        Raw r;
        if (!e.is_object() || !field::Str(e, "type", r.type) || !field::Str(e, "text", r.text)) {
          return Fail(Error("json: cannot unmarshal a content part"));
        }
        if (auto iu = e.find("image_url"); iu != e.end() && !iu->is_null()) {
          std::string url;
          if (!iu->is_object() || !field::Str(*iu, "url", url)) {
            return Fail(Error("json: cannot unmarshal a content part's image_url"));
          }
          r.url = std::move(url);
        }
        raws.push_back(std::move(r));
      }
      // The second pass judges the types. An image's URL is not validated here; that happens when
      // the message is encoded again.
      for (Raw& r : raws) {
        if (r.type == "text") {
          m.parts.push_back(Part{std::move(r.text), nullptr});
        } else if (r.type == "image_url") {
          if (!r.url) return Fail(Error("llm: image_url content part carries no image_url object"));
          m.parts.push_back(ImagePart(std::move(*r.url)));
        } else {
          return Fail(Errorf("llm: content part type {} is not one this decoder round-trips", Quote(r.type)));
        }
      }
    } else {
      return Fail(Error("llm: message content is neither a string nor a part array"));
    }
  }
  *this = std::move(m);
  return Ok();
}

std::string EncodeToolCalls(const std::vector<ToolCall>& calls) { return toolcall::EncodeList(calls); }

kiv::Result<std::vector<ToolCall>> DecodeToolCalls(std::string_view text) { return toolcall::DecodeList(text); }

// One text or tool_use entry is enough, because such entries are put in the list only when the
// whole order is recorded.
bool OrderRecorded(const std::vector<ReasoningBlock>& blocks) {
  return std::any_of(blocks.begin(), blocks.end(),
                     [](const ReasoningBlock& b) { return b.kind == kTextBlockKind || b.kind == kToolUseBlockKind; });
}

bool HoldsThinking(const std::vector<ReasoningBlock>& blocks) {
  return std::any_of(blocks.begin(), blocks.end(),
                     [](const ReasoningBlock& b) { return b.kind == "thinking" || b.kind == "redacted_thinking"; });
}

std::string EncodeReasoningBlocks(const std::vector<ReasoningBlock>& blocks) {
  if (blocks.empty()) return "";
  json::Value arr = json::Value::array();
  for (const ReasoningBlock& b : blocks) {
    json::Value v = json::Value::object();
    // The kind is written even when empty; the other members are left out when empty.
    v["kind"] = b.kind;
    if (!b.text.empty()) v["text"] = b.text;
    if (!b.signature.empty()) v["signature"] = b.signature;
    if (!b.data.empty()) v["data"] = b.data;
    arr.push_back(std::move(v));
  }
  return json::Encode(arr);
}

kiv::Result<std::vector<ReasoningBlock>> DecodeReasoningBlocks(std::string_view text) {
  std::vector<ReasoningBlock> out;
  if (text.empty()) return out;
  auto v = json::Parse(text);
  if (!v) return Fail(v.error());
  if (v->is_null()) return out;
  if (!v->is_array()) return Fail(Error("json: cannot unmarshal a non-array into a reasoning-block list"));
  // One malformed entry fails the whole list. The kind is not checked against the known ones, so
  // an unknown kind is kept as it stands.
  for (const json::Value& e : *v) {
    ReasoningBlock b;
    if (!e.is_object() || !field::Str(e, "kind", b.kind) || !field::Str(e, "text", b.text) ||
        !field::Str(e, "signature", b.signature) || !field::Str(e, "data", b.data)) {
      return Fail(Error("json: cannot unmarshal a reasoning block"));
    }
    out.push_back(std::move(b));
  }
  return out;
}

std::vector<std::pair<std::string, std::string>> SessionHeaders(std::string_view session_key,
                                                                std::string_view header_name) {
  std::vector<std::pair<std::string, std::string>> out;
  if (!session_key.empty()) {
    if (header_name.empty()) {
      out.emplace_back(std::string(kDefaultSessionHeader), std::string(session_key));
    } else if (header_name != "none") {
      // The comparison with "none" is exact: "None" would be used as a header name.
      out.emplace_back(std::string(header_name), std::string(session_key));
    }
  }
  out.emplace_back("User-Agent", UserAgent);
  return out;
}

}  // namespace kiv::llm

namespace kiv::llm {

bool BlankText(std::string_view text) { return TrimSpace(text).empty(); }

namespace {

// The id a call of an answer or a history goes by: its own when every provider takes it and it is
// free, else one made from it (or, for none, from its position) that is.
std::string FreeToolID(std::string_view id, size_t position, const std::set<std::string>& taken) {
  std::string base = id.empty() ? fmt::format("call_{}", position + 1) : toolcall::PortableIDOf(id);
  if (!taken.contains(base)) return base;
  // Counting starts at the call's one-based position, so a repeated "a" at position 1 first tries
  // "a_2". The loop ends because taken is finite.
  for (size_t n = position + 1;; ++n) {
    std::string renamed = fmt::format("{}_{}", base, n);
    if (!taken.contains(renamed)) return renamed;
  }
}

// Gives each call of calls its id in ids, renaming the block order list's entries, which name the
// calls in the same order.
void RenameCalls(std::vector<ToolCall>& calls, std::vector<ReasoningBlock>& blocks,
                 const std::vector<std::string>& ids) {
  // Marks the entries already matched to a call, so that calls with the same old id each find
  // their own. With calls "a", "a" and new ids "a", "a_2", the first call claims the first entry
  // and the second renames the second. The mark also keeps a new id from being taken for a later
  // call's old one.
  std::vector<bool> renamed(blocks.size(), false);
  for (size_t i = 0; i < calls.size(); ++i) {
    // An unchanged id must still claim its entry; otherwise the next call with that id would
    // rename this one's.
    if (calls[i].id == ids[i]) {
      // Its entry stays as it is, but is no longer another call's.
      for (size_t b = 0; b < blocks.size(); ++b) {
        if (!renamed[b] && blocks[b].kind == kToolUseBlockKind && blocks[b].data == calls[i].id) {
          renamed[b] = true;
          break;
        }
      }
      continue;
    }
    for (size_t b = 0; b < blocks.size(); ++b) {
      if (renamed[b] || blocks[b].kind != kToolUseBlockKind || blocks[b].data != calls[i].id) continue;
      blocks[b].data = ids[i];
      renamed[b] = true;
      break;
    }
    // Written only after the search, which needs the old id.
    calls[i].id = ids[i];
  }
}

}  // namespace

void NormalizeAnswer(Result& r) {
  if (BlankText(r.content)) r.content.clear();
  // Starts empty for each answer, so ids are unique within it only; NormalizeHistory makes them
  // unique across turns. Calls with the ids "", "a" and "a" get "call_1", "a" and "a_3".
  std::set<std::string> taken;
  std::vector<std::string> ids;
  for (size_t i = 0; i < r.tool_calls.size(); ++i) {
    ids.push_back(FreeToolID(r.tool_calls[i].id, i, taken));
    taken.insert(ids.back());
  }
  RenameCalls(r.tool_calls, r.reasoning_blocks, ids);
}

bool NormalizeHistory(std::vector<Message>& messages) {
  bool changed = false;
  std::vector<Message> out;
  out.reserve(messages.size());
  // Kept for the whole history and never cleared: when two turns each make a single call "c", the
  // second one becomes "c_1".
  std::set<std::string> taken;
  // The calls of the last assistant turn with calls: their stored ids, the ids they go by, and
  // whether a result answered them yet; results go in at `insert`.
  struct Open {
    // Results are matched by the stored id first, since they were saved under it, and are then
    // rewritten to the new one.
    std::string stored, id;
    bool answered = false;
  };
  std::vector<Open> open;
  size_t insert = 0;
  bool open_turn = false;
  const auto close = [&] {
    if (!open_turn) return;
    std::vector<Message> missing;
    for (const Open& o : open) {
      if (o.answered) continue;
      missing.push_back(Message{.role = "tool", .content = std::string(kResultNotKept), .tool_call_id = o.id});
    }
    if (!missing.empty()) {
      changed = true;
      out.insert(out.begin() + static_cast<std::ptrdiff_t>(insert), std::make_move_iterator(missing.begin()),
                 std::make_move_iterator(missing.end()));
    }
    open.clear();
    open_turn = false;
  };
  for (Message& m : messages) {
    if (m.role == "user") {
      if (m.parts.empty()) {
        if (BlankText(m.content)) {
          changed = true;
          continue;
        }
      } else {
        const size_t before = m.parts.size();
        std::erase_if(m.parts, [](const Part& p) { return !p.image && BlankText(p.text); });
        if (m.parts.size() != before) changed = true;
        // No need to set changed: the parts were not empty before, so the size check has already
        // done it.
        if (m.parts.empty() && m.content.empty()) continue;
      }
    } else if (m.role == "assistant") {
      close();
      if (!m.content.empty() && BlankText(m.content)) {
        m.content.clear();
        changed = true;
      }
      if (!m.tool_calls.empty()) {
        std::vector<std::string> ids;
        for (size_t i = 0; i < m.tool_calls.size(); ++i) {
          ids.push_back(FreeToolID(m.tool_calls[i].id, i, taken));
          taken.insert(ids.back());
          // The stored id is copied before RenameCalls overwrites it; without it the results saved
          // under it would find no call.
          open.push_back(Open{m.tool_calls[i].id, ids.back(), false});
          if (ids.back() != m.tool_calls[i].id) changed = true;
        }
        RenameCalls(m.tool_calls, m.reasoning_blocks, ids);
        out.push_back(std::move(m));
        // Missing results go right after the calls until a kept result moves this point further.
        insert = out.size();
        open_turn = true;
        continue;
      }
    } else if (m.role == "tool" && open_turn) {
      Open* match = nullptr;
      // Takes the first unanswered match, so two calls stored under one id get their results in
      // order.
      for (Open& o : open) {
        if (!o.answered && o.stored == m.tool_call_id) {
          match = &o;
          break;
        }
      }
      if (match == nullptr) {
        // The second search accepts a result that already carries the call's new id. It runs only
        // when no stored id fits, so a stored id has precedence.
        for (Open& o : open) {
          if (!o.answered && o.id == m.tool_call_id) {
            match = &o;
            break;
          }
        }
      }
      if (match == nullptr) {
        changed = true;  // answers no call of its turn
        continue;
      }
      // A second result for the same call now finds no match and is left out, unless another
      // unanswered call shares the id.
      match->answered = true;
      if (m.tool_call_id != match->id) {
        m.tool_call_id = match->id;
        changed = true;
      }
      out.push_back(std::move(m));
      insert = out.size();
      continue;
    }
    out.push_back(std::move(m));
  }
  // A history that ends in a turn's calls leaves them as they are: their results are not due yet.
  if (open_turn && insert == out.size() && !out.empty() && out.back().role == "assistant") {
    open_turn = false;
  }
  close();
  // Assigned even when nothing changed, because the kept messages were moved out of the old list.
  messages = std::move(out);
  return changed;
}

}  // namespace kiv::llm
