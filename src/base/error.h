// Errors as values.
//
// An Error carries its full message, an optional kind (a sentinel such as db::ErrNotFound), an
// optional typed payload (a provider error's HTTP status, say) and the errors it wraps.
// Wrap("register tool host", err) reads "register tool host: <cause>". Kinds and payloads are
// found through the whole chain, so callers test Is(err, db::ErrNotFound) instead of comparing
// text. Errors are immutable and cheap to copy (shared representation); safe to share between
// threads.
#pragma once

#include <any>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/core.h>

namespace kiv {

// A sentinel identity. Declare one per sentinel as an inline constant in a header:
//   inline const ErrorKind ErrNotFound{"not found"};
// Identity is the object's address, so two kinds with the same text stay distinct.
class ErrorKind {
 public:
  explicit constexpr ErrorKind(const char* text) : text_(text) {}
  ErrorKind(const ErrorKind&) = delete;
  ErrorKind& operator=(const ErrorKind&) = delete;
  const char* text() const { return text_; }

 private:
  const char* text_;
};

class Error {
 public:
  // A plain error with the given message.
  explicit Error(std::string message);
  // The sentinel itself: its message is the kind's text.
  explicit Error(const ErrorKind& kind);
  // A message with a kind, optionally a payload and causes. Prefer the factories below.
  Error(std::string message, const ErrorKind* kind, std::any payload, std::vector<Error> causes);

  // The full text, causes included ("op: cause").
  const std::string& message() const;
  // Same as message(); reads well in fmt calls.
  const std::string& what() const { return message(); }

  // This error's own kind, or nullptr.
  const ErrorKind* kind() const;
  // The errors this one wraps (usually zero or one; two for a two-cause wrap).
  const std::vector<Error>& causes() const;
  // This error's own payload (empty when none).
  const std::any& payload() const;

  // A copy of this error carrying a kind; the message stays.
  Error WithKind(const ErrorKind& kind) const;
  // A copy of this error carrying a payload; the message stays.
  Error WithPayload(std::any payload) const;

 private:
  struct Rep;
  std::shared_ptr<const Rep> rep_;
};

using Status = std::expected<void, Error>;
template <class T>
using Result = std::expected<T, Error>;

// The success value of a Status.
inline Status Ok() { return {}; }

// Makes an unexpected from an error, for returning from a Result-returning function.
inline std::unexpected<Error> Fail(Error e) { return std::unexpected<Error>(std::move(e)); }
inline std::unexpected<Error> Fail(const ErrorKind& kind) { return std::unexpected<Error>(Error(kind)); }
inline std::unexpected<Error> Fail(std::string message) {
  return std::unexpected<Error>(Error(std::move(message)));
}

// "op: cause", keeping cause in the chain.
Error Wrap(std::string_view op, const Error& cause);
// A formatted message that already names the cause's text somewhere (the design's "a %w b"
// forms); cause stays in the chain. Example:
//   WrapText(fmt::format("apply migration {}: {}", name, err.message()), err)
Error WrapText(std::string message, const Error& cause);
// A message naming two causes; both stay in the chain.
Error WrapText2(std::string message, const Error& first, const Error& second);
// "op: text", or the text alone when it already opens with op followed by ':' or a blank, as a
// peer's or a tool's own messages do ("workspace.create worktree: …"): each prefix is read once.
std::string PrefixOnce(std::string_view op, std::string_view text);
// Wrap by PrefixOnce's rule: a cause that already opens with op ("job.input: …", as a peer's answer
// to job.input does) is not prefixed again. The cause stays in the chain.
Error WrapOnce(std::string_view op, const Error& cause);
// fmt-style construction of a plain error.
template <class... Args>
Error Errorf(fmt::format_string<Args...> f, Args&&... args) {
  return Error(fmt::format(f, std::forward<Args>(args)...));
}

// True when err or any error it wraps has the kind.
bool Is(const Error& err, const ErrorKind& kind);
template <class T>
bool Is(const Result<T>& r, const ErrorKind& kind) {
  return !r.has_value() && Is(r.error(), kind);
}

// The first payload of type T in the chain (depth first), or nullptr.
template <class T>
const T* As(const Error& err);

// Aborts the process with the message: for broken invariants only.
[[noreturn]] void Panic(std::string_view message);

// ---- implementation details ----
namespace error_detail {
const std::any* FindPayload(const Error& err, bool (*match)(const std::any&));
}  // namespace error_detail

template <class T>
const T* As(const Error& err) {
  const std::any* a =
      error_detail::FindPayload(err, [](const std::any& p) { return p.type() == typeid(T); });
  return a ? std::any_cast<T>(a) : nullptr;
}

}  // namespace kiv

template <>
struct fmt::formatter<kiv::Error> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const kiv::Error& e, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(e.message(), ctx);
  }
};
