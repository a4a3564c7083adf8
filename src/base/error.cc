/*
 * Represents errors as immutable trees: an Error is a shared pointer to a constant Rep, whose
 * causes are Errors themselves. Copying an Error shares its Rep, while WithKind and WithPayload
 * build a new one. The wrapping functions store the cause beside the new text, and Is and
 * FindPayload later walk those causes depth first.
 */
#include "base/error.h"

#include <cstdio>
#include <cstdlib>

namespace kiv {

struct Error::Rep {
  std::string message;
  // Not owned and compared by address, so the ErrorKind must outlive the errors that carry it.
  const ErrorKind* kind = nullptr;
  std::any payload;
  std::vector<Error> causes;
};

Error::Error(std::string message) : Error(std::move(message), nullptr, {}, {}) {}

Error::Error(const ErrorKind& kind) : Error(kind.text(), &kind, {}, {}) {}

Error::Error(std::string message, const ErrorKind* kind, std::any payload, std::vector<Error> causes)
    : rep_(std::make_shared<const Rep>(
          Rep{std::move(message), kind, std::move(payload), std::move(causes)})) {}

const std::string& Error::message() const { return rep_->message; }
const ErrorKind* Error::kind() const { return rep_->kind; }
const std::vector<Error>& Error::causes() const { return rep_->causes; }
const std::any& Error::payload() const { return rep_->payload; }

Error Error::WithKind(const ErrorKind& kind) const {
  return Error(rep_->message, &kind, rep_->payload, rep_->causes);
}

Error Error::WithPayload(std::any payload) const {
  return Error(rep_->message, rep_->kind, std::move(payload), rep_->causes);
}

Error Wrap(std::string_view op, const Error& cause) {
  // The new error has no kind or payload of its own; Is and As still reach the cause's through the
  // causes list.
  return Error(fmt::format("{}: {}", op, cause.message()), nullptr, {}, {cause});
}

Error WrapText(std::string message, const Error& cause) {
  return Error(std::move(message), nullptr, {}, {cause});
}

Error WrapText2(std::string message, const Error& first, const Error& second) {
  return Error(std::move(message), nullptr, {}, {first, second});
}

std::string PrefixOnce(std::string_view op, std::string_view text) {
  // The strict size test keeps text[op.size()] in range. With op "job.input", "job.input: bad"
  // stays as it is, but "job.inputs: bad" gets the prefix because an 's' follows op.
  if (text.size() > op.size() && text.starts_with(op) && (text[op.size()] == ':' || text[op.size()] == ' ')) {
    return std::string(text);
  }
  return fmt::format("{}: {}", op, text);
}

Error WrapOnce(std::string_view op, const Error& cause) { return WrapText(PrefixOnce(op, cause.message()), cause); }

bool Is(const Error& err, const ErrorKind& kind) {
  if (err.kind() == &kind) return true;
  for (const Error& c : err.causes()) {
    if (Is(c, kind)) return true;
  }
  return false;
}

namespace error_detail {
const std::any* FindPayload(const Error& err, bool (*match)(const std::any&)) {
  // An error's own payload comes before those of its causes. The pointer returned leads into a
  // shared Rep, so it holds only while an Error that keeps that Rep is alive.
  if (err.payload().has_value() && match(err.payload())) return &err.payload();
  for (const Error& c : err.causes()) {
    if (const std::any* a = FindPayload(c, match)) return a;
  }
  return nullptr;
}
}  // namespace error_detail

void Panic(std::string_view message) {
  // The precision bounds the output, as a string_view need not end in a zero byte.
  std::fprintf(stderr, "panic: %.*s\n", static_cast<int>(message.size()), message.data());
  std::fflush(stderr);
  std::abort();
}

}  // namespace kiv
