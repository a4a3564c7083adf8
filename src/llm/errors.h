// How a model call fails, and which failures are worth another try.
//
// Clients report a failure as "<sentinel>: <cause>" over ErrRequest, ErrStream or ErrResponse,
// keeping both recognisable with Is (a cancelled context stays visible through the wrap). An
// answer whose status is not 200 carries a StatusError payload; an error reported inside a 200
// answer carries a BodyError payload; find them with As<StatusError>/As<BodyError>.
//
// Also here: the base-URL check run before any request is sent and before a provider row is
// stored, and the redaction of credentials in the header copy that request observers see.
// Everything is a function of its arguments; safe from any thread.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "llm/llm.h"

namespace kiv::llm {

inline const ErrorKind ErrRequest{"llm request"};    // no answer arrived
inline const ErrorKind ErrStream{"llm stream"};      // a 200 answer broke off while read
inline const ErrorKind ErrResponse{"llm response"};  // the answer makes no sense
// A network operation that gave up waiting (not the end of a context).
inline const ErrorKind ErrNetTimeout{"i/o timeout"};

// "<sentinel>: <cause>", both kept in the chain.
Error WrapSentinel(const ErrorKind& sentinel, const Error& cause);

struct StatusError {
  int code = 0;
  std::string status;  // "429 Too Many Requests"
  std::string body;    // at most 4096 bytes, trimmed
  std::chrono::nanoseconds retry_after{0};

  // "llm status <status>: <body>"
  std::string Text() const;
  // The error value carrying this payload.
  Error ToError() const;
};

struct BodyError {
  int64_t code = 0;
  std::string message;
  // The provider's details as canonical JSON text of an object with at least one member; empty
  // when absent or empty.
  std::string metadata;

  std::string Text() const;
  // The text the classifiers search: the message, then the metadata's JSON.
  std::string MarkerText() const;
  Error ToError() const;
};

// The error envelope some OpenAI-compatible providers put into a 200 answer or a streamed chunk
// under "error".
struct ProviderError {
  bool in_answer = false;  // the key was there
  std::string code;        // raw JSON text of "code" ("" when missing)
  std::string message;
  std::string metadata;  // canonical JSON of "metadata" when it has members, else ""

  bool Present() const;
  BodyError ToBodyError() const;
};

// The failed call is worth repeating.
bool Transient(const Error& err);
// A provider refused the call for lack of funds.
bool BudgetRefused(const Error& err);

// Lower-cases text and reports whether any of the (lower-case) fragments occurs in it.
bool ContainsAnyFold(std::string_view text, const std::vector<std::string_view>& fragments);

// The wait a "Retry-After" value asks for; 0 when unreadable or not in the future, at most a
// century in either form. now_unix_ms is the present (injectable for tests).
std::chrono::nanoseconds ParseRetryAfter(std::string_view value, int64_t now_unix_ms);
std::chrono::nanoseconds ParseRetryAfter(std::string_view value);

bool IsCredentialHeader(std::string_view name);
// The copy of headers given to a request's observer: credential values redacted, except under
// the lower-cased names in keep. An empty table gives nullopt.
std::optional<Headers> RedactHeaders(const Headers& headers, const std::vector<std::string>& keep);

// Refuses a base URL that is empty, not an absolute URL, carries a query or a fragment, or
// already ends in a path the client appends (suggesting the URL to register instead).
Status CheckBaseURL(std::string_view label, std::string_view base_url,
                    const std::vector<std::string_view>& endings);
Status CheckAnthropicBaseURL(std::string_view base_url);
Status CheckOpenAIBaseURL(std::string_view base_url);

}  // namespace kiv::llm
