// The web search and page fetch client behind the websearch and webfetch tools.
//
// A WebProvider answers two questions: search the web for a query, and fetch one page as readable
// text. Firecrawl is the one provider: one POST per call under its API, a bearer key, the answer
// read into memory up to kMaxResponseBytes (a longer one is refused, never cut). Every failure
// comes back as an Error carrying a ProviderError (As<ProviderError>(err)) whose Kind tells an
// outage from a wrong key, a rate limit or a refused request; nothing is retried here.
//
// Every reply is hostile bytes: bodies are bounded before they are parsed, and JSON is read
// through the bounded reader. The rendering helpers turn results and failures into the tools'
// texts for the model.
//
// Thread-safety: a Firecrawl object is immutable after NewFirecrawl and may serve concurrent
// calls; the HTTP client it shares is safe for concurrent use.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace kiv::llm {
class HttpClient;
}

namespace kiv::webtools {

struct SearchResult {
  std::string Title;
  std::string URL;
  std::string Snippet;
};

struct Page {
  std::string URL;  // the address that was fetched
  std::string Title;
  std::string Content;  // the readable text, Markdown
};

enum Kind : int {
  KindNetwork = 0,
  KindTimeout = 1,
  KindAuth = 2,
  KindRateLimit = 3,
  KindUnavailable = 4,
  KindRejected = 5,
};

// Why one exchange with a provider failed; the payload of the Error a provider returns.
struct ProviderError {
  Kind kind = KindNetwork;
  int Status = 0;          // the HTTP status; 0 when no response arrived
  std::string Msg;         // detail, may be empty
  std::string RetryAfter;  // the raw "Retry-After" header, "" when absent

  // "web provider: HTTP 502: <msg>", "web provider: unreachable: <msg>", ...
  std::string Text() const;
  Error ToError() const;
};

// The largest reply body read; one byte more is refused.
inline constexpr int64_t kMaxResponseBytes = 8388608;
// The longest provider error message quoted; longer ones are cut and marked with "…".
inline constexpr size_t kMaxErrorMessageBytes = 300;
// The provider's public API endpoint.
inline constexpr std::string_view kFirecrawlBaseURL = "https://api.firecrawl.dev/v2";

class WebProvider {
 public:
  virtual ~WebProvider() = default;
  virtual Result<Page> Fetch(const Context& ctx, const std::string& url) = 0;
  virtual Result<std::vector<SearchResult>> Search(const Context& ctx, const std::string& query, int64_t limit) = 0;
};

// What one POST brought back.
struct Reply {
  std::string body;
  int status = 0;
  std::string retry_after;
};

class Firecrawl : public WebProvider {
 public:
  Firecrawl(std::string base, std::string key, std::shared_ptr<llm::HttpClient> client);

  Result<Page> Fetch(const Context& ctx, const std::string& url) override;
  Result<std::vector<SearchResult>> Search(const Context& ctx, const std::string& query, int64_t limit) override;

  // The one HTTP exchange: POST base+path with payload (JSON text), bound to ctx.
  Result<Reply> post(const Context& ctx, std::string_view path, const std::string& payload);

  const std::string& base() const { return base_; }

 private:
  std::string base_;  // without a trailing "/"
  std::string key_;
  std::shared_ptr<llm::HttpClient> client_;
};

// An empty base takes kFirecrawlBaseURL; one trailing "/" is dropped; a null client becomes the
// process-wide default client.
std::unique_ptr<Firecrawl> NewFirecrawl(std::string_view base, std::string key,
                                        std::shared_ptr<llm::HttpClient> client);

// ---- reading replies (pure; the fuzz harness drives these) ----

// A 2xx status whose body does not say "success": false.
bool successResponse(std::string_view body, int status);
// The failure a non-successful reply stands for.
ProviderError responseError(int status, std::string_view body, std::string_view retry_after);
// The results of a successful search reply, or a KindRejected error.
Result<std::vector<SearchResult>> readSearchReply(std::string_view body, int status);
// The page of a successful scrape reply, or a KindRejected error.
Result<Page> readScrapeReply(std::string_view body, int status, const std::string& url);

// ---- texts for the model ----

// The error a failed call becomes in the tool's answer.
Error webError(std::string_view tool, std::string_view provider, const Error& err);
// ", retry after 30s" / ", retry after <header>" / "".
std::string retryAfterClause(std::string_view header);
// ": <msg>" or "".
std::string webMsgSuffix(std::string_view msg);
std::string renderSearchResults(std::string_view query, const std::vector<SearchResult>& results);
std::string renderPage(const Page& page);
// Runs of white space become one space; leading and trailing ones go.
std::string collapseSpace(std::string_view text);

// The URL a webfetch call names, trimmed and checked as an absolute http(s) URL with a host, in
// its normalised form (scheme in lower case, spaces and bytes outside ASCII in path and fragment
// escaped). A refusal's text quotes the URL as given.
Result<std::string> fetchURL(std::string_view given);

}  // namespace kiv::webtools
