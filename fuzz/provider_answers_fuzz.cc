// Answers arbitrary bytes as a provider would, to both model clients, and lets each read them as it
// reads a real answer: the Anthropic event stream (its events folded into one message), the
// OpenAI-compatible stream (its chunks) and its whole answer (the decoder of a call with tools),
// behind a status the input chooses. Beyond not crashing: a call that passes has a result, and the
// verdict and what was read do not depend on where the body was cut into pieces.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "llm/anthropic.h"
#include "llm/http.h"
#include "llm/llm.h"
#include "llm/openai.h"

namespace {

using kiv::llm::HttpClient;
using kiv::llm::HttpHead;
using kiv::llm::HttpOutcome;

// Answers every request with one status and the given body, handed over in pieces of step bytes.
class Replay : public HttpClient {
 public:
  Replay(int code, std::string_view body, size_t step) : code_(code), body_(body), step_(step) {}

  HttpOutcome Post(const kiv::Context&, const std::string&, const std::vector<std::pair<std::string, std::string>>&,
                   std::string_view, const HeadHandler& on_head, const BodyHandler& on_body,
                   std::chrono::nanoseconds) override {
    HttpOutcome out;
    HttpHead head;
    head.code = code_;
    head.status = std::to_string(code_) + " " + std::string(kiv::llm::StatusPhrase(code_));
    out.head = head;
    if (on_head) on_head(head);
    for (size_t i = 0; i < body_.size(); i += step_) {
      if (!on_body(body_.substr(i, step_))) break;
    }
    return out;
  }

 private:
  int code_;
  std::string_view body_;
  size_t step_;
};

struct Read {
  bool ok = false;
  std::string error;
  std::string content;
  std::string streamed;  // what reached the text callback
  size_t calls = 0;
  int64_t tokens_in = 0, tokens_out = 0;
  std::string finish;
};

Read Call(uint8_t mode, int code, size_t bound, std::string_view body, size_t step) {
  kiv::llm::ChatRequest req;
  req.model = "m";
  req.messages.push_back(kiv::llm::Message{.role = "user", .content = "hi"});
  // With a tool offered the OpenAI-compatible client asks for a whole answer, not a stream.
  if (mode & 2) req.tools.push_back(kiv::llm::Tool{"open_file", "opens a file", R"({"type":"object"})"});
  auto http = std::make_shared<Replay>(code, body, step);
  Read r;
  auto on_text = [&](std::string_view t) { r.streamed += t; };
  kiv::agent::ChatOutcome out;
  if (mode & 1) {
    kiv::llm::Anthropic c;
    c.base_url = "http://127.0.0.1:9";
    c.http = http;
    c.max_answer_bytes = bound;
    out = c.Chat(kiv::Context::Background(), req, on_text, nullptr);
  } else {
    kiv::llm::OpenAI c;
    c.base_url = "http://127.0.0.1:9/v1";
    c.http = http;
    c.max_answer_bytes = bound;
    out = c.Chat(kiv::Context::Background(), req, on_text, nullptr);
  }
  r.ok = out.ok();
  if (out.error) r.error = out.error->message();
  if (r.ok && !out.result) std::abort();
  if (out.result) {
    r.content = out.result->content;
    r.calls = out.result->tool_calls.size();
    r.tokens_in = out.result->tokens_in;
    r.tokens_out = out.result->tokens_out;
    r.finish = out.result->finish_reason;
  }
  return r;
}

bool Same(const Read& a, const Read& b) {
  return a.ok == b.ok && a.error == b.error && a.content == b.content && a.streamed == b.streamed &&
         a.calls == b.calls && a.tokens_in == b.tokens_in && a.tokens_out == b.tokens_out && a.finish == b.finish;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  const uint8_t mode = data[0];
  // Mostly 200, sometimes a refusal or an overload whose body is an error envelope.
  static constexpr int kCodes[] = {200, 200, 200, 200, 200, 400, 429, 529};
  const int code = kCodes[(mode >> 2) & 7];
  // Small bounds reach the refusal of an answer that is too large.
  const size_t bound = (mode & 0x20) ? 64 + data[1] * 16 : kiv::llm::kMaxAnswerBytes;
  const size_t step = 1 + data[2] % 23;
  std::string_view body(reinterpret_cast<const char*>(data + 3), size - 3);
  const Read whole = Call(mode, code, bound, body, body.size() + 1);
  const Read pieces = Call(mode, code, bound, body, step);
  if (!Same(whole, pieces)) std::abort();
  return 0;
}
