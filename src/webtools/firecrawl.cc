// The Firecrawl client: one POST per call, its reply bounded and classified.
#include <algorithm>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/json.h"
#include "llm/http.h"
#include "webtools/webtools.h"

namespace kiv::webtools {

// Sends a search or a page fetch to the provider as one POST and turns the outcome into parsed
// results or a ProviderError. Search and Fetch encode a JSON payload and hand it to post, which
// yields a Reply for any HTTP status once the head and a body within the limit have arrived.
// successResponse then decides whether that body goes to a reader or to responseError. In the
// error text a nonzero Status wins over the kind, so a body read that fails after a 200 starts
// with HTTP 200, not with unreachable.
std::string ProviderError::Text() const {
  std::string out;
  if (Status != 0) {
    out = fmt::format("web provider: HTTP {}", Status);
  } else if (kind == KindNetwork) {
    out = "web provider: unreachable";
  } else if (kind == KindTimeout) {
    out = "web provider: timed out";
  } else {
    out = "web provider: request failed";
  }
  if (!Msg.empty()) out += ": " + Msg;
  return out;
}

Error ProviderError::ToError() const { return Error(Text(), nullptr, *this, {}); }

Firecrawl::Firecrawl(std::string base, std::string key, std::shared_ptr<llm::HttpClient> client)
    : base_(std::move(base)), key_(std::move(key)), client_(std::move(client)) {}

std::unique_ptr<Firecrawl> NewFirecrawl(std::string_view base, std::string key,
                                        std::shared_ptr<llm::HttpClient> client) {
  std::string b(base.empty() ? kFirecrawlBaseURL : base);
  if (!b.empty() && b.back() == '/') b.pop_back();
  if (!client) client = llm::HttpClient::Default();
  return std::make_unique<Firecrawl>(std::move(b), std::move(key), std::move(client));
}

Result<Reply> Firecrawl::post(const Context& ctx, std::string_view path, const std::string& payload) {
  Reply reply;
  bool over = false;
  // The status is stored before the body is read, so failures found while reading can still quote
  // it.
  auto on_head = [&reply](const llm::HttpHead& head) {
    reply.status = head.code;
    reply.retry_after = head.Get("Retry-After");
  };
  auto on_body = [&reply, &over](std::string_view bytes) {
    // Read one byte past the limit at most: enough to know the body is too long.
    const size_t room = static_cast<size_t>(kMaxResponseBytes) + 1 - reply.body.size();
    // With 8388600 bytes held, room is 9: a 20-byte chunk adds 9, the size reaches 8388609 and the
    // callback returns false. Appending whole chunks would let one large chunk pass the bound.
    reply.body.append(bytes.substr(0, std::min(room, bytes.size())));
    if (reply.body.size() > static_cast<size_t>(kMaxResponseBytes)) {
      over = true;
      return false;
    }
    return true;
  };
  const std::vector<std::pair<std::string, std::string>> headers = {
      {"Authorization", "Bearer " + key_},
      {"Content-Type", "application/json"},
  };
  llm::HttpOutcome out = client_->Post(ctx, base_ + std::string(path), headers, payload, on_head, on_body);
  if (!out.head) {
    ProviderError pe;
    pe.kind = KindNetwork;
    // An expired or canceled context explains the missing head better than the client's error, so
    // it is asked first. A cancellation keeps KindNetwork and differs only in its message.
    if (auto st = ctx.Err(); !st) {
      if (Is(st.error(), DeadlineExceeded)) {
        pe.kind = KindTimeout;
        pe.Msg = "the request exceeded its deadline";
      } else {
        pe.Msg = "the request was canceled";
      }
    } else {
      pe.Msg = out.error ? out.error->message() : std::string("no response");
    }
    return Fail(pe.ToError());
  }
  // Tested before out.error, so an oversized body is KindRejected even if the transfer also set an
  // error.
  if (over) {
    ProviderError pe{KindRejected, reply.status, fmt::format("response body exceeded the {} byte limit", kMaxResponseBytes),
                     ""};
    return Fail(pe.ToError());
  }
  if (out.error) {
    ProviderError pe{KindNetwork, reply.status, "reading the response failed: " + out.error->message(), ""};
    return Fail(pe.ToError());
  }
  return reply;
}

Result<std::vector<SearchResult>> Firecrawl::Search(const Context& ctx, const std::string& query, int64_t limit) {
  json::Value payload = json::Value::object();
  payload["query"] = query;
  // Zero and negative limits become 5; positive ones pass through unchanged.
  payload["limit"] = limit <= 0 ? 5 : limit;
  auto reply = post(ctx, "/search", json::Encode(payload));
  if (!reply) return Fail(reply.error());
  if (!successResponse(reply->body, reply->status)) {
    return Fail(responseError(reply->status, reply->body, reply->retry_after).ToError());
  }
  return readSearchReply(reply->body, reply->status);
}

Result<Page> Firecrawl::Fetch(const Context& ctx, const std::string& url) {
  json::Value payload = json::Value::object();
  payload["url"] = url;
  payload["formats"] = json::Value::array({"markdown"});
  auto reply = post(ctx, "/scrape", json::Encode(payload));
  if (!reply) return Fail(reply.error());
  // A 2xx reply that says success is false also takes this branch.
  if (!successResponse(reply->body, reply->status)) {
    return Fail(responseError(reply->status, reply->body, reply->retry_after).ToError());
  }
  return readScrapeReply(reply->body, reply->status, url);
}

}  // namespace kiv::webtools
