// The web tools' texts for the model: results, pages, failures, and the URL check of a fetch.
#include <cctype>
#include <charconv>
#include <cstdint>

#include <fmt/format.h>

#include "base/format.h"
#include "webtools/webtools.h"

namespace kiv::webtools {

// Turns search results, pages and failures into text for the model, and checks and normalises the
// URL of a fetch. webError picks a sentence by the kind of the ProviderError and fills it with the
// clauses of retryAfterClause and webMsgSuffix; the search renderer passes its fields through
// collapseSpace, while page text is left as it came. fetchURL stands apart: it cuts the given text
// into views, checks each part, then joins them into a new string. The functions share no mutable
// state. A Retry-After value that is not a plain number of seconds, such as a date, is quoted raw.
std::string retryAfterClause(std::string_view header) {
  if (header.empty()) return "";
  std::string_view t = TrimSpace(header);
  std::string_view digits = t;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  int64_t n = 0;
  // from_chars takes no plus sign, so one was dropped above. This test refuses a second sign:
  // "+30" reads as 30, while "+-5" and "++5" fall through to the raw header.
  if (!digits.empty() && digits.front() != '+' && digits.front() != '-') {
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
    // The whole text must be consumed, so "30s" is not read as 30. A number too large for int64_t
    // sets ec and is quoted raw as well.
    if (ec == std::errc() && end == digits.data() + digits.size() && n >= 0) {
      return fmt::format(", retry after {}s", n);
    }
  }
  return ", retry after " + std::string(header);
}

std::string webMsgSuffix(std::string_view msg) { return msg.empty() ? std::string() : ": " + std::string(msg); }

Error webError(std::string_view tool, std::string_view provider, const Error& err) {
  const ProviderError* pe = As<ProviderError>(err);
  const std::string id = Quote(provider);
  // An error that carries no ProviderError has no kind to explain, so its own message is quoted.
  if (pe == nullptr) return WrapText(fmt::format("{}: web provider {} failed: {}", tool, id, err.message()), err);
  std::string text;
  switch (pe->kind) {
    case KindNetwork:
      text = fmt::format("{}: could not reach web provider {} (an outage or a network problem, not a key problem): {}",
                         tool, id, pe->Msg);
      break;
    case KindTimeout:
      text = fmt::format("{}: web provider {} did not respond in time", tool, id);
      break;
    case KindAuth:
      text = fmt::format(
          "{}: web provider {} rejected the request (HTTP {}): the configured key is wrong or revoked — replace it "
          "with `key add web {} -` (pipe the new key in)",
          tool, id, pe->Status, provider);
      break;
    case KindRateLimit:
      // The 429 can be literal because responseError sets this kind for that status alone.
      text = fmt::format("{}: web provider {} is rate-limited (HTTP 429{}) — try again later", tool, id,
                         retryAfterClause(pe->RetryAfter));
      break;
    // The status may be a 2xx here: a 200 whose body says success is false is classed as
    // unavailable, and the sentence then reads HTTP 200.
    case KindUnavailable:
      text = fmt::format("{}: web provider {} is unavailable (HTTP {}{}){} — likely transient; no retry happened inside "
                         "the tool",
                         tool, id, pe->Status, retryAfterClause(pe->RetryAfter), webMsgSuffix(pe->Msg));
      break;
    default:
      text = fmt::format("{}: web provider {} rejected the request (HTTP {}){}", tool, id, pe->Status,
                         webMsgSuffix(pe->Msg));
      break;
  }
  return WrapText(std::move(text), err);
}

// A space is owed, not written, until the next visible character arrives, so trailing white space
// vanishes; the out.empty() test does the same for leading white space. "  a \n b " becomes "a b".
std::string collapseSpace(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool pending_space = false;
  size_t i = 0;
  while (i < text.size()) {
    DecodedRune r = DecodeRune(text.substr(i));
    // Counting a zero width as one byte keeps the loop moving. The source bytes are copied, not
    // the decoded rune.
    const size_t n = r.width > 0 ? r.width : 1;
    if (IsSpace(r.rune)) {
      pending_space = !out.empty();
    } else {
      if (pending_space) out.push_back(' ');
      pending_space = false;
      out.append(text.substr(i, n));
    }
    i += n;
  }
  return out;
}

std::string renderSearchResults(std::string_view query, const std::vector<SearchResult>& results) {
  if (results.empty()) return fmt::format("websearch: no results for {}", Quote(query));
  std::string out = fmt::format("websearch results for {}:", Quote(query));
  for (size_t i = 0; i < results.size(); ++i) {
    const auto& r = results[i];
    // Each field is collapsed to one line, so a line break inside a title cannot be mistaken for
    // the next entry of the numbered list.
    out += fmt::format("\n{}. {}\n   {}", i + 1, collapseSpace(r.Title), collapseSpace(r.URL));
    std::string snippet = collapseSpace(r.Snippet);
    if (!snippet.empty()) out += "\n   " + snippet;
  }
  return out;
}

std::string renderPage(const Page& page) {
  std::string out;
  if (!page.Title.empty()) out += "# " + page.Title + "\n\n";
  out += "source: " + page.URL + "\n\n";
  // The placeholder tells the model that the fetch worked but brought no text.
  out += page.Content.empty() ? std::string("[no readable text content returned for this URL]") : page.Content;
  return out;
}

// ---- the URL of a fetch ----

namespace {

bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isHex(char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Bytes a path or fragment may carry as they are; everything else is written as %XX.
bool keepsInPath(unsigned char c) {
  if (isAlpha(static_cast<char>(c)) || isDigit(static_cast<char>(c))) return true;
  // "%" is kept so that an existing escape is not escaped twice: "%20" stays "%20" and does not
  // become "%2520". This relies on escapesValid having passed first.
  return std::string_view("-._~!$&'()*+,;=:@/%[]").find(static_cast<char>(c)) != std::string_view::npos;
}

// Every "%" begins two hexadecimal digits.
bool escapesValid(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') continue;
    // Two characters must follow the sign: in "a%4" the index is 1 and 1 + 2 reaches the size 3,
    // so it is refused, while "a%41" goes on to the digit test.
    if (i + 2 >= s.size()) return false;
    if (!isHex(s[i + 1]) || !isHex(s[i + 2])) return false;
    i += 2;
  }
  return true;
}

std::string escapePart(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  // The unsigned type matters for bytes from 0x80 up, which would be negative in a signed char;
  // "é" comes out as "%C3%A9".
  for (unsigned char c : s) {
    if (keepsInPath(c)) {
      out.push_back(static_cast<char>(c));
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

// Host characters a URL may carry: letters, digits, the sub-delimiters, ".", "-", "_", "~", "%",
// the brackets and colon of an IPv6 literal.
bool validHost(std::string_view host) {
  for (char c : host) {
    if (isAlpha(c) || isDigit(c)) continue;
    if (std::string_view("-._~!$&'()*+,;=[]:%").find(c) == std::string_view::npos) return false;
  }
  return true;
}

}  // namespace

Result<std::string> fetchURL(std::string_view given) {
  auto refuse = [given] {
    return Fail(Errorf("webfetch: url must be an absolute http(s) URL, got {}", Quote(given)));
  };
  std::string_view u = TrimSpace(given);
  // This runs after trimming, so a line break at the end is dropped quietly but one inside the URL
  // is refused.
  for (unsigned char c : u) {
    if (c < 0x20 || c == 0x7f) return refuse();
  }
  // The scheme: a letter, then letters, digits, "+", "-" or ".", then ":".
  size_t colon = 0;
  while (colon < u.size() && (isAlpha(u[colon]) || (colon > 0 && (isDigit(u[colon]) || u[colon] == '+' ||
                                                                  u[colon] == '-' || u[colon] == '.')))) {
    ++colon;
  }
  if (colon == 0 || colon >= u.size() || u[colon] != ':') return refuse();
  std::string scheme(u.substr(0, colon));
  for (auto& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (scheme != "http" && scheme != "https") return refuse();
  std::string_view rest = u.substr(colon + 1);

  std::string_view fragment;
  bool has_fragment = false;
  // The fragment is cut off before the query is looked for, because a "?" after "#" belongs to the
  // fragment: "/a#b?c" has the path "/a", the fragment "b?c" and no query.
  if (size_t hash = rest.find('#'); hash != std::string_view::npos) {
    fragment = rest.substr(hash + 1);
    rest = rest.substr(0, hash);
    has_fragment = true;
  }
  std::string_view query;
  bool has_query = false;
  if (size_t q = rest.find('?'); q != std::string_view::npos) {
    query = rest.substr(q + 1);
    rest = rest.substr(0, q);
    has_query = true;
  }
  if (!rest.starts_with("//")) return refuse();
  rest.remove_prefix(2);
  size_t slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  std::string_view path = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  std::string_view host = authority;
  // User information is skipped before the port is looked for, so the colon in "u:p@h" is not
  // taken for a port's.
  if (size_t at = host.rfind('@'); at != std::string_view::npos) host = host.substr(at + 1);
  // A port after the host: digits only.
  if (!host.empty() && host.front() != '[') {
    if (size_t pc = host.rfind(':'); pc != std::string_view::npos) {
      for (char c : host.substr(pc + 1)) {
        if (!isDigit(c)) return refuse();
      }
      host = host.substr(0, pc);
    }
  } else if (!host.empty()) {
    // An IPv6 literal has colons of its own, so the port is sought after the bracket: "[::1]:443"
    // leaves ":443" in after and "[::1]" as host.
    size_t close = host.find(']');
    if (close == std::string_view::npos) return refuse();
    std::string_view after = host.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return refuse();
      for (char c : after.substr(1)) {
        if (!isDigit(c)) return refuse();
      }
    }
    host = host.substr(0, close + 1);
  }
  if (host.empty() || !validHost(host)) return refuse();
  if (!escapesValid(authority) || !escapesValid(path) || !escapesValid(fragment) || !escapesValid(query)) {
    return refuse();
  }

  std::string out = scheme + "://" + std::string(authority) + escapePart(path);
  if (has_query) out += "?" + std::string(query);
  if (has_fragment && !fragment.empty()) out += "#" + escapePart(fragment);
  return out;
}

}  // namespace kiv::webtools
