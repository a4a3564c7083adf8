// The provider-neutral vocabulary of a model call.
//
// The turn engine rebuilds a conversation as a list of Message records, offers Tool definitions
// and hands both to a model client in a ChatRequest; every client answers with one Result. A
// Message's JSON form is the message of the OpenAI chat-completions wire; the store keeps an
// assistant message's tool calls and reasoning blocks as the JSON text of their lists.
//
// All records here are plain values with no shared state. UserAgent is written once at process
// start, before any model call, and only read afterwards.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/toolcall.h"

namespace kiv::llm {

// Header name to its values, as given to a request's header observer.
using Headers = std::map<std::string, std::vector<std::string>>;

// A tool call; its JSON form is the one the store keeps (base/toolcall_list.h).
using ToolCallFunction = toolcall::Function;
using ToolCall = toolcall::Call;

struct Tool {
  std::string name;
  std::string description;
  // The JSON schema of the tool's arguments, as JSON text; empty means null.
  std::string parameters;
};

struct ImageSource {
  std::string url;  // a data image URI or an http(s) URL
};

// A text part, or an image part when image is set (its text is then never sent).
struct Part {
  std::string text;
  std::shared_ptr<ImageSource> image;

  // Refuses an image that no provider accepts; a part without an image always passes.
  Status Validate() const;
};

// An entry of an assistant message's block list. The list holds the answer's thinking blocks;
// when the answer's blocks came in an order that thinking-first-then-text-then-calls would change
// (thinking between tool calls, text after a call), it holds every block in the order sent, the
// texts and the calls as entries of kinds kTextBlockKind and kToolUseBlockKind.
struct ReasoningBlock {
  std::string kind;  // "thinking", "redacted_thinking", kTextBlockKind or kToolUseBlockKind
  std::string text;  // a thinking block's or a text block's text
  std::string signature;
  std::string data;  // the opaque payload of a redacted_thinking block; a tool_use entry's call id
};
inline constexpr std::string_view kTextBlockKind = "text";
inline constexpr std::string_view kToolUseBlockKind = "tool_use";
// The list records the block order (it holds a text or a tool_use entry).
bool OrderRecorded(const std::vector<ReasoningBlock>& blocks);
// The list holds a thinking or redacted_thinking block.
bool HoldsThinking(const std::vector<ReasoningBlock>& blocks);

struct Message {
  std::string role;  // "system", "user", "assistant" or "tool"
  std::string content;  // empty when the message carries parts
  std::vector<ToolCall> tool_calls;
  std::string tool_call_id;
  std::string reasoning;
  bool reasoning_present = false;  // the answer carried a reasoning field, possibly empty
  std::string reasoning_signature;
  std::vector<ReasoningBlock> reasoning_blocks;
  std::vector<Part> parts;  // only on a user message; then content is empty

  // The JSON form; fails on content parts this wire cannot carry.
  kiv::Result<std::string> MarshalJSON() const;
  // Fills this message from its JSON form.
  Status UnmarshalJSON(std::string_view text);

  // The reasoning came as Anthropic thinking: signed, to be replayed to that API, or unsigned,
  // kept and never sent.
  bool AnthropicThinking() const { return !reasoning_signature.empty() || HoldsThinking(reasoning_blocks); }
  // The JSON form carries "reasoning_content".
  bool ReasoningSent() const { return !reasoning.empty() || reasoning_present; }
  // content, or the texts of the parts that carry no image, joined with nothing between them.
  std::string Text() const;
};

// The OpenAI-shaped wire form of a run of a request's messages, kept by a caller that sends the
// same messages again (a session's history grows at its end), so that a client writing that form
// copies it instead of encoding them anew. Made by ExtendWireMessages from the very messages it
// covers; a caller that changes one of them drops it.
struct WireMessages {
  size_t first = 0;          // the index in the request of the first message covered
  std::string joined;        // their JSON forms joined by commas
  std::vector<size_t> ends;  // where each one's form ends in joined
};
// Covers messages[w.first + w.ends.size(), messages.size()) as well; fails as MarshalRequest
// would on a message that wire cannot carry.
Status ExtendWireMessages(WireMessages& w, const std::vector<Message>& messages);
// Keeps the first n messages covered.
void TruncateWireMessages(WireMessages& w, size_t n);

// Receives the headers of each outgoing HTTP request, credentials redacted.
using HeaderObserver = std::function<void(const Headers&)>;

struct ChatRequest {
  std::string model;
  std::string effort;    // empty: the model's default
  int64_t max_tokens = 0;  // 0: the client's default
  std::vector<Message> messages;
  // When set: the wire form of some of messages (see WireMessages).
  std::shared_ptr<const WireMessages> wire_messages;
  std::vector<Tool> tools;
  std::string session_key;     // empty: no session header
  std::string session_header;  // empty: "x-kiv-session-id"; exactly "none": no session header
  HeaderObserver on_headers;
};

struct Result {
  std::string content;
  std::string reasoning;
  bool reasoning_present = false;
  std::string reasoning_signature;
  std::vector<ReasoningBlock> reasoning_blocks;
  std::string model;
  int64_t tokens_in = 0;  // cache reads and writes included
  int64_t cached_in = 0;
  int64_t cache_write = 0;
  int64_t cache_write_1h = 0;  // the part of cache_write kept for an hour, billed at its own rate
  double cost = 0;  // the provider's reported charge; 0: not reported
  int64_t tokens_out = 0;
  std::vector<ToolCall> tool_calls;
  std::string raw;  // the response as received
  std::string fingerprint;
  std::string served_model_name;
  std::string finish_reason;
  // The answer broke off before its end: content is the text that streamed before it did (no cut
  // tool call is kept), and tokens_out, unless the provider had counted the output already, is an
  // estimate of what streamed.
  bool partial = false;
};

// The finish reason of an answer the provider paused before its end (a long turn of its own
// tools): the turn sends the history again for the model to go on.
inline constexpr std::string_view kPausedFinish = "pause";

// The token estimate of streamed bytes: 4 bytes a token, rounded up.
inline int64_t TokensOfBytes(size_t bytes) { return static_cast<int64_t>((bytes + 3) / 4); }

// Sent as the User-Agent of every client.
extern std::string UserAgent;
// Request-size estimate of a message whose reasoning is sent.
inline constexpr int ReasoningFieldBytes = 22;
// The session header's name when the request names none.
inline constexpr std::string_view kDefaultSessionHeader = "x-kiv-session-id";

// A part holding only an image of url.
Part ImagePart(std::string url);

// Recognises "data:<media type>[;params];base64,<data>".
struct DataURI {
  std::string media_type;
  std::string data;
};
std::optional<DataURI> ImageDataURI(std::string_view url);

// A call's arguments as the JSON object text both wires take back in a history: the arguments
// themselves, trimmed, when they are an object; "{}" when they are empty or null; otherwise (not
// JSON, or JSON of another kind) an object holding the text under kUnparsedArgumentsKey, so a
// provider that parses them takes the request and the model sees what it wrote.
std::string ObjectArguments(std::string_view arguments);
inline constexpr std::string_view kUnparsedArgumentsKey = "unparsed_arguments";

// The stored forms of an assistant message's lists: JSON text, empty text for an empty list.
std::string EncodeToolCalls(const std::vector<ToolCall>& calls);
kiv::Result<std::vector<ToolCall>> DecodeToolCalls(std::string_view text);
std::string EncodeReasoningBlocks(const std::vector<ReasoningBlock>& blocks);
// Empty text and "null" give an empty list.
kiv::Result<std::vector<ReasoningBlock>> DecodeReasoningBlocks(std::string_view text);

// Whether text holds nothing but white space (or nothing): a wire that refuses an empty text
// block refuses a blank one too, so blank text is left out wherever empty text is.
bool BlankText(std::string_view text);

// A new answer in the form it is stored and replayed in: its text emptied when blank, and every
// tool call given an id that every provider takes and no other call of the answer has (made up
// when the answer gave none, made portable, or renamed "<id>_<n>" when repeated); the block order
// list follows its calls.
void NormalizeAnswer(Result& r);

// A history in the form both wires take, whatever its stored rows hold: blank user messages and
// blank text parts are left out and blank assistant text is emptied; every tool call gets an id
// of [A-Za-z0-9_-] that no other call of the history has, each result following its own call in
// order; a call whose result was never kept gets a result saying so, and a result that answers no
// call of the assistant turn before it is left out. Returns whether anything changed.
bool NormalizeHistory(std::vector<Message>& messages);
// The result given to a call whose own was never kept.
inline constexpr std::string_view kResultNotKept =
    "[no result of this call was kept: run it again if its output is needed]";

// The extra headers every client sends: the session header (when a key is given and the name is
// not exactly "none") and User-Agent. Entries may have empty values; clients skip those.
std::vector<std::pair<std::string, std::string>> SessionHeaders(std::string_view session_key,
                                                                std::string_view header_name);

}  // namespace kiv::llm
