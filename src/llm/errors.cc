/*
 * Builds the errors of a failed model call and answers from them whether to try again, how long to
 * wait and whether money was the cause. StatusError and BodyError turn themselves into an Error
 * that carries them as payload; Transient and BudgetRefused find that payload again with As and
 * search its text for marker fragments, which outrank the numeric code. ProviderError holds the
 * raw fields of an error inside a 200 answer: Present tells whether there is one, and ToBodyError
 * converts it without asking Present. Retry-After parsing, header redaction and the base-URL check
 * stand beside this and keep no state between calls.
 */
#include "llm/errors.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstring>
#include <ctime>
#include <span>

#include <fmt/format.h>

#include "base/clock.h"
#include "base/context.h"
#include "base/format.h"

namespace kiv::llm {
namespace {

// The account cannot pay for the call.
constexpr std::string_view kBudgetMarkers[] = {
    "insufficient_quota", "insufficient credits",       "credit balance",
    "exceeded your current quota", "billing", "payment required"};
// The same request will fail again however often it is sent.
constexpr std::string_view kFatalMarkers[] = {
    "exceed_context_size_error", "maximum context length", "prompt is too long",
    "failed to parse tool call arguments as json"};

// The longest wait a Retry-After can ask for, far below where nanoseconds overflow: a provider
// asking for a century is asking for ever.
constexpr int64_t kMaxRetryAfterSeconds = int64_t{100} * 365 * 24 * 3600;

// A 400 whose body names this type blames the request itself, which fails the same way unchanged.
constexpr std::string_view kRequestFaultMarkers[] = {"invalid_request_error"};

// Whether a code alone speaks for another try. 400 is in the list, so Transient has to look for
// request-fault markers before it asks here. The parameter is 64 bits wide because BodyError's
// code is.
bool PassingCode(int64_t code) { return code == 400 || code == 408 || code == 429 || code >= 500; }

// Works byte by byte, so the result has the length of the input and PageText can use offsets found
// in one string on the other.
std::string Lower(std::string_view s) {
  std::string out(s);
  // tolower is undefined for negative values other than EOF, which a signed char holds for bytes
  // above 0x7f; hence the unsigned parameter.
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// Reads the whole text as a signed 64-bit number or gives nullopt: "12x", a blank and an
// overflowing number are all refused.
std::optional<int64_t> ParseDecimal(std::string_view s) {
  if (s.empty()) return std::nullopt;
  // from_chars takes a leading '-' but no '+', so the plus is removed by hand. A second sign must
  // be refused here, or "+-5" would be read as -5.
  if (s.front() == '+') {
    s.remove_prefix(1);
    if (s.empty() || s.front() == '-' || s.front() == '+') return std::nullopt;
  }
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// One of the three date forms HTTP/1.1 allows; seconds since the epoch, UTC.
std::optional<int64_t> ParseHTTPDate(std::string_view value) {
  static const char* const kForms[] = {
      "%a, %d %b %Y %H:%M:%S GMT",  // IMF-fixdate
      "%A, %d-%b-%y %H:%M:%S GMT",  // obsolete RFC 850 form
      "%a %b %e %H:%M:%S %Y",       // asctime
  };
  // strptime needs a terminated string, which a string_view does not promise.
  std::string v(value);
  for (const char* form : kForms) {
    // A fresh tm for each form, so that fields filled by a failed attempt do not leak into the
    // next.
    std::tm tm{};
    const char* end = strptime(v.c_str(), form, &tm);
    // strptime stops happily before trailing text; only a match that uses up the value counts.
    if (end == nullptr || *end != '\0') continue;
    // timegm reads the fields as UTC, where mktime would shift them by the local zone.
    return static_cast<int64_t>(timegm(&tm));
  }
  return std::nullopt;
}

}  // namespace

Error WrapSentinel(const ErrorKind& sentinel, const Error& cause) {
  return WrapText2(fmt::format("{}: {}", sentinel.text(), cause.message()), Error(sentinel), cause);
}

namespace {

// Only the text is lower-cased, so the prefix must be given in lower case.
bool StartsWithFold(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && Lower(text.substr(0, prefix.size())) == prefix;
}

// The text of an HTML page a proxy or gateway answered with: its title when it has one, else its
// text without the tags, blanks folded.
std::string PageText(std::string_view page) {
  const std::string lower = Lower(page);
  if (size_t open = lower.find("<title"); open != std::string::npos) {
    size_t start = lower.find('>', open);
    size_t end = lower.find("</title", open);
    // An unclosed title falls through to the tag stripper below, as does one that is blank after
    // trimming.
    if (start != std::string::npos && end != std::string::npos && start < end) {
      std::string title(TrimSpace(page.substr(start + 1, end - start - 1)));
      if (!title.empty()) return title;
    }
  }
  std::string out;
  bool in_tag = false, blank = false;
  for (size_t i = 0; i < page.size(); ++i) {
    const char c = page[i];
    if (in_tag) {
      in_tag = c != '>';
      // A tag counts as a blank, so "<p>Bad</p><p>Gateway</p>" gives "Bad Gateway" and not
      // "BadGateway".
      if (!in_tag) blank = true;
      continue;
    }
    if (c == '<') {
      // Scripts and styles are no text.
      for (std::string_view skip : {"<script", "<style"}) {
        if (lower.compare(i, skip.size(), skip) != 0) continue;
        size_t end = lower.find(std::string("</") + std::string(skip.substr(1)), i);
        // Jumps to the closing tag, whose own characters are then skipped as a tag. Without a
        // closing tag the rest of the page is dropped and the loop ends.
        i = end == std::string::npos ? page.size() : end;
        break;
      }
      in_tag = true;
      continue;
    }
    if (std::isspace(static_cast<unsigned char>(c))) {
      blank = true;
      continue;
    }
    // The blank is written only once more text follows, so the result neither starts nor ends with
    // one, and a run of blanks becomes a single space.
    if (blank && !out.empty()) out += ' ';
    blank = false;
    out += c;
  }
  return out;
}

}  // namespace

std::string StatusError::Text() const {
  std::string_view shown = TrimSpace(body);
  // Tested on the trimmed body, so blank lines before the doctype do not hide a page.
  if (StartsWithFold(shown, "<!doctype html") || StartsWithFold(shown, "<html")) {
    return fmt::format("llm status {}: {}", status, PageText(shown));
  }
  return fmt::format("llm status {}: {}", status, shown);
}

Error StatusError::ToError() const { return Error(Text(), nullptr, *this, {}); }

std::string BodyError::Text() const {
  std::string out = "llm error in 200 body";
  // Zero stands for "no usable code" and is left out; code 429 with message "slow down" reads "llm
  // error in 200 body (code 429): slow down".
  if (code != 0) out += fmt::format(" (code {})", code);
  out += ": ";
  out += TrimSpace(message);
  if (!metadata.empty()) out += " metadata: " + metadata;
  return out;
}

std::string BodyError::MarkerText() const {
  // Joining both lets a marker that appears only in the metadata decide the classification.
  if (metadata.empty()) return message;
  return message + " " + metadata;
}

Error BodyError::ToError() const { return Error(Text(), nullptr, *this, {}); }

// An "error" key alone is not enough: with a blank message and a code that is missing or null, the
// answer counts as free of error. Metadata is not consulted.
bool ProviderError::Present() const {
  if (!in_answer) return false;
  if (!TrimSpace(message).empty()) return true;
  std::string_view c = TrimSpace(code);
  return !c.empty() && c != "null";
}

BodyError ProviderError::ToBodyError() const {
  BodyError e;
  e.message = message;
  e.metadata = metadata;
  std::string_view c = TrimSpace(code);
  // JSON numbers have no leading plus, so +5 is refused although ParseDecimal would take it.
  // front() is valid because ParseDecimal gives no value for an empty text.
  if (auto v = ParseDecimal(c); v && c.front() != '+') {
    e.code = *v;  // a JSON integer
  } else if (c.size() >= 2 && c.front() == '"' && c.back() == '"') {
    // A JSON string of digits; escapes inside it make it no number anyway.
    std::string_view inner = TrimSpace(c.substr(1, c.size() - 2));
    // Both 429 and "429" in quotes end up as 429. A word such as "rate_limited" leaves the code at
    // 0, which Transient treats as worth another try unless a marker objects.
    if (auto w = ParseDecimal(inner)) e.code = *w;
  }
  return e;
}

bool ContainsAnyFold(std::string_view text, std::span<const std::string_view> fragments) {
  std::string lower = Lower(text);
  for (std::string_view f : fragments) {
    if (lower.find(f) != std::string::npos) return true;
  }
  return false;
}

bool Transient(const Error& err) {
  // Comes first because a cancelled call may also carry ErrRequest or ErrStream, which would make
  // it look repeatable further down.
  if (Is(err, Canceled)) return false;
  if (const StatusError* s = As<StatusError>(err)) {
    // The body outranks the code: a 429 normally passes, but one that says "insufficient_quota"
    // will not improve by waiting.
    if (ContainsAnyFold(s->body, kBudgetMarkers) || ContainsAnyFold(s->body, kFatalMarkers)) {
      return false;
    }
    // A 400 is repeated unless its body blames the request; other codes are not subject to this
    // test.
    if (s->code == 400 && ContainsAnyFold(s->body, kRequestFaultMarkers)) return false;
    return PassingCode(s->code);
  }
  if (const BodyError* b = As<BodyError>(err)) {
    std::string marker = b->MarkerText();
    if (ContainsAnyFold(marker, kBudgetMarkers) || ContainsAnyFold(marker, kFatalMarkers)) {
      return false;
    }
    if (b->code == 400 && ContainsAnyFold(marker, kRequestFaultMarkers)) return false;
    // Unlike an HTTP status, the code may be missing here; 0 then counts as passing.
    return b->code == 0 || PassingCode(b->code);
  }
  if (Is(err, DeadlineExceeded) || Is(err, ErrNetTimeout)) return true;
  // Reached only without a payload, so a wrapped status or body error is judged by its content and
  // not by the sentinel around it.
  return Is(err, ErrRequest) || Is(err, ErrStream) || Is(err, ErrResponse);
}

// Looks at payloads only; an error that carries neither kind gives false, whatever its message
// says.
bool BudgetRefused(const Error& err) {
  if (const StatusError* s = As<StatusError>(err)) return ContainsAnyFold(s->body, kBudgetMarkers);
  if (const BodyError* b = As<BodyError>(err)) return ContainsAnyFold(b->MarkerText(), kBudgetMarkers);
  return false;
}

std::chrono::nanoseconds ParseRetryAfter(std::string_view value, int64_t now_unix_ms) {
  std::string_view trimmed = TrimSpace(value);
  bool all_digits = !trimmed.empty();
  // A lone "-" or "+" keeps start at 0, so the sign itself fails the digit test and the value goes
  // on to the date parser.
  size_t start = (trimmed.size() > 1 && (trimmed[0] == '-' || trimmed[0] == '+')) ? 1 : 0;
  for (size_t i = start; i < trimmed.size(); ++i) {
    if (trimmed[i] < '0' || trimmed[i] > '9') all_digits = false;
  }
  if (all_digits) {
    // The text is known to be an optional sign and digits, so the only way to fail is a number too
    // large for 64 bits.
    auto secs = ParseDecimal(trimmed);
    if (!secs) {
      // Digits past what 64 bits hold: a wait beyond any bound, or beyond any wait.
      return trimmed.front() == '-' ? std::chrono::nanoseconds(0) : std::chrono::seconds(kMaxRetryAfterSeconds);
    }
    if (*secs <= 0) return std::chrono::nanoseconds(0);
    // Capped while still in seconds: the limit of 3,153,600,000 s is about 3.15e18 ns, under the
    // 9.22e18 that 64 bits hold.
    return std::chrono::seconds(std::min<int64_t>(*secs, kMaxRetryAfterSeconds));
  }
  auto when = ParseHTTPDate(value);
  if (!when) return std::chrono::nanoseconds(0);
  // Seconds first: a date centuries ahead must saturate, not overflow into a negative wait.
  int64_t now_s = now_unix_ms / 1000;
  if (*when <= now_s - 1) return std::chrono::nanoseconds(0);
  if (*when - now_s > kMaxRetryAfterSeconds) return std::chrono::seconds(kMaxRetryAfterSeconds);
  // Milliseconds keep the fraction that now_s lost: at 10,500 ms a date of second 11 gives a wait
  // of 500 ms, and second 10 gives -500, hence 0.
  int64_t diff_ms = *when * 1000 - now_unix_ms;
  if (diff_ms <= 0) return std::chrono::nanoseconds(0);
  return std::chrono::milliseconds(diff_ms);
}

std::chrono::nanoseconds ParseRetryAfter(std::string_view value) { return ParseRetryAfter(value, NowMs()); }

// Matches a word anywhere in the name, so X-Api-Key and Proxy-Authorization count, and so does
// Idempotency-Key.
bool IsCredentialHeader(std::string_view name) {
  std::string lower = Lower(name);
  for (const char* word : {"authorization", "key", "token", "secret"}) {
    if (lower.find(word) != std::string::npos) return true;
  }
  return false;
}

std::optional<Headers> RedactHeaders(const Headers& headers, const std::vector<std::string>& keep) {
  if (headers.empty()) return std::nullopt;
  Headers out;
  for (const auto& [name, values] : headers) {
    std::string lower = Lower(name);
    // The lower-cased name is compared with keep as it stands, so an entry of keep with a capital
    // letter has no effect.
    bool redact = IsCredentialHeader(name) && std::find(keep.begin(), keep.end(), lower) == keep.end();
    std::vector<std::string>& dst = out[name];
    for (const std::string& v : values) {
      if (!redact) {
        dst.push_back(v);
        continue;
      }
      size_t sp = v.find(' ');
      // "Bearer abc" becomes "Bearer <redacted>". A value with no space, or one that starts with a
      // space, has no scheme word and is replaced whole.
      if (sp != std::string::npos && sp > 0) {
        dst.push_back(v.substr(0, sp) + " <redacted>");  // the scheme word stays
      } else {
        dst.push_back("<redacted>");
      }
    }
  }
  return out;
}

namespace {

struct ParsedURL {
  std::string scheme;
  std::string host;  // with its port
  std::string path;
  bool query_or_fragment = false;
};

bool IsHex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

// A strict-enough URL reader: refuses control characters, bad escapes and bad ports, and splits
// scheme, authority and path.
kiv::Result<ParsedURL> ParseURL(std::string_view raw) {
  auto fail = [&](std::string why) {
    return Fail(Errorf("parse {}: {}", Quote(raw), why));
  };
  // Read as unsigned char: as negative values, the bytes of non-ASCII text would fall below 0x20
  // and be refused.
  for (unsigned char c : raw) {
    if (c < 0x20 || c == 0x7f) return fail("net/url: invalid control character in URL");
  }
  for (size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] != '%') continue;
    // The bound is checked before the digits are read, so a "%4" at the end is refused without
    // reading past the text.
    if (i + 2 >= raw.size() || !IsHex(raw[i + 1]) || !IsHex(raw[i + 2])) {
      return fail(fmt::format("invalid URL escape {}", Quote(raw.substr(i, std::min<size_t>(3, raw.size() - i)))));
    }
  }
  if (!raw.empty() && raw[0] == ':') return fail("missing protocol scheme");
  ParsedURL u;
  std::string_view rest = raw;
  // Noted before the two cuts below remove the evidence. When find gives npos, substr keeps the
  // whole text.
  u.query_or_fragment = rest.find_first_of("?#") != std::string_view::npos;
  rest = rest.substr(0, rest.find('#'));
  rest = rest.substr(0, rest.find('?'));
  size_t colon = rest.find(':');
  if (colon != std::string_view::npos && colon > 0 && std::isalpha(static_cast<unsigned char>(rest[0]))) {
    bool scheme_ok = true;
    for (size_t i = 0; i < colon; ++i) {
      char c = rest[i];
      if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') scheme_ok = false;
    }
    // Any valid word before the first colon is taken as scheme: "localhost:8080/v1" yields scheme
    // "localhost" and, lacking "//", no host, so CheckBaseURL calls it not absolute.
    if (scheme_ok) {
      u.scheme = std::string(rest.substr(0, colon));
      rest.remove_prefix(colon + 1);
    }
  }
  if (rest.starts_with("//")) {
    rest.remove_prefix(2);
    size_t slash = rest.find('/');
    std::string_view authority = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
    // User information is dropped, so the URLs that CheckBaseURL rebuilds from the parts do not
    // contain it.
    if (size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
    std::string_view hostport = authority;
    std::string_view port;
    // A bracketed IPv6 address has colons of its own, so its port is looked for only after the
    // ']': "[::1]:8080" gives port 8080.
    if (hostport.starts_with("[")) {
      size_t close = hostport.find(']');
      if (close == std::string_view::npos) return fail("missing ']' in host");
      std::string_view after = hostport.substr(close + 1);
      if (!after.empty()) {
        if (after[0] != ':') return fail(fmt::format("invalid port {} after host", Quote(after)));
        port = after.substr(1);
      }
    } else if (size_t pc = hostport.rfind(':'); pc != std::string_view::npos) {
      port = hostport.substr(pc + 1);
    }
    // An empty port passes, as in "host:".
    for (char c : port) {
      if (c < '0' || c > '9') return fail(fmt::format("invalid port {} after host", Quote(std::string(":") + std::string(port))));
    }
    u.host = std::string(authority);
  }
  u.path = std::string(rest);
  return u;
}

}  // namespace

// The checks build on each other: scheme and host must be known to be present before the later
// messages assemble a URL from them.
Status CheckBaseURL(std::string_view label, std::string_view base_url,
                    const std::vector<std::string_view>& endings) {
  if (base_url.empty()) return Fail(Errorf("{}: the provider has no base_url", label));
  auto u = ParseURL(base_url);
  if (!u) {
    return Fail(WrapText(fmt::format("{}: provider base_url {} is not a URL: {}", label, Quote(base_url),
                                     u.error().message()),
                         u.error()));
  }
  if (u->scheme.empty() || u->host.empty()) {
    return Fail(Errorf("{}: provider base_url {} is not absolute: it needs a scheme and a host", label,
                       Quote(base_url)));
  }
  if (u->query_or_fragment) {
    // The client appends its own path to the base URL, which a query or fragment would end up in
    // front of; and a query is where a key sent in the URL would sit, so it is not echoed.
    std::string without = u->scheme + "://" + u->host + u->path;
    return Fail(Errorf(
        "{}: provider base_url {} is followed by a query or a fragment (not shown), which a base URL cannot "
        "carry: this client appends its own path to it; register {} and give a key as the provider's api_key",
        label, Quote(without), Quote(without)));
  }
  std::string_view path = u->path;
  // Lets "/v1/" be recognised like "/v1".
  if (path.ends_with("/")) path.remove_suffix(1);
  for (std::string_view ending : endings) {
    if (!path.ends_with(ending)) continue;
    // The first matching ending is cut off: "/v1/chat/completions" with the ending
    // "/chat/completions" suggests a URL whose path is "/v1".
    std::string suggestion = u->scheme + "://" + u->host + std::string(path.substr(0, path.size() - ending.size()));
    return Fail(Errorf(
        "{}: provider base_url {} already ends in {}, which this client appends to it — every call would "
        "send that path twice; register {}",
        label, Quote(base_url), ending, Quote(suggestion)));
  }
  return Ok();
}

Status CheckAnthropicBaseURL(std::string_view base_url) {
  // Here the version belongs to the appended path, so a base ending in "/v1" is refused too.
  return CheckBaseURL("anthropic", base_url, {"/messages", "/v1"});
}

Status CheckOpenAIBaseURL(std::string_view base_url) {
  // A base ending in "/v1" is accepted here, unlike in the check above; only the full call path is
  // refused.
  return CheckBaseURL("openai", base_url, {"/chat/completions"});
}

}  // namespace kiv::llm
