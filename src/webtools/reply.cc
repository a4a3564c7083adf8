// Reading the provider's replies: hostile bytes, parsed through the bounded reader, with every
// member the client does not name ignored and a member of the wrong type making the reply
// unreadable.
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/format.h"
#include "base/json.h"
#include "webtools/webtools.h"

namespace kiv::webtools {
namespace {

// Replies are small trees; a deep one is no reply of this service.
constexpr json::Limits kReplyLimits{static_cast<size_t>(kMaxResponseBytes) + 1, 64};

// Keeps the real status, so a 200 with an unreadable body is still a KindRejected error that names
// HTTP 200.
Error rejected(int status, std::string msg) { return ProviderError{KindRejected, status, std::move(msg), ""}.ToError(); }


}  // namespace

bool successResponse(std::string_view body, int status) {
  if (status < 200 || status > 299) return false;
  auto v = json::Parse(body, kReplyLimits);
  // An unreadable 2xx body counts as success here on purpose of the split: readSearchReply or
  // readScrapeReply then parses it again and reports it as unparseable, not as an outage.
  if (!v || !v->is_object()) return true;
  auto r = json::RecordReader::Of(*v);
  if (!r) return true;
  const json::Value* s = r->Find("success");
  // Only a real boolean decides; the string "false" leaves the reply successful.
  if (s == nullptr || !s->is_boolean()) return true;
  return s->get<bool>();
}

ProviderError responseError(int status, std::string_view body, std::string_view retry_after) {
  ProviderError pe;
  pe.Status = status;
  pe.RetryAfter = std::string(retry_after);
  // A 2xx gets this far when its body says success is false, since successResponse turned it away.
  if (status >= 200 && status <= 299) {
    pe.kind = KindUnavailable;
  } else if (status == 401 || status == 403) {
    pe.kind = KindAuth;
  } else if (status == 429) {
    pe.kind = KindRateLimit;
  } else if (status >= 500 && status <= 599) {
    pe.kind = KindUnavailable;
  } else {
    pe.kind = KindRejected;
  }
  // The kind is already settled by the status. The body can only add a message, so an HTML error
  // page just leaves Msg empty.
  if (auto v = json::Parse(body, kReplyLimits); v && v->is_object()) {
    if (auto r = json::RecordReader::Of(*v)) {
      std::string msg;
      if (r->String("error", msg) && !msg.empty()) {
        if (msg.size() > kMaxErrorMessageBytes) msg = msg.substr(0, kMaxErrorMessageBytes) + "…";
        pe.Msg = std::move(msg);
      }
    }
  }
  return pe;
}

Result<std::vector<SearchResult>> readSearchReply(std::string_view body, int status) {
  const std::string bad = "unparseable search response";
  auto v = json::Parse(body, kReplyLimits);
  if (!v) return Fail(rejected(status, bad));
  std::vector<SearchResult> out;
  // A null reply, and a missing or null "data" or "web", mean no results. A wrong type at any of
  // these levels is an error instead.
  if (v->is_null()) return out;
  auto top = json::RecordReader::Of(*v);
  if (!top) return Fail(rejected(status, bad));
  const json::Value* data = top->Find("data");
  if (data == nullptr || data->is_null()) return out;
  auto d = json::RecordReader::Of(*data);
  if (!d) return Fail(rejected(status, bad));
  const json::Value* web = d->Find("web");
  if (web == nullptr || web->is_null()) return out;
  if (!web->is_array()) return Fail(rejected(status, bad));
  out.reserve(web->size());
  for (const auto& item : *web) {
    SearchResult res;
    // A null item still adds an empty result, so the list stays as long as the provider's array.
    if (!item.is_null()) {
      auto r = json::RecordReader::Of(item);
      // One unreadable item refuses the whole reply; results already collected are not returned.
      if (!r || !r->String("title", res.Title) || !r->String("url", res.URL) ||
          !r->String("description", res.Snippet)) {
        return Fail(rejected(status, bad));
      }
    }
    out.push_back(std::move(res));
  }
  return out;
}

Result<Page> readScrapeReply(std::string_view body, int status, const std::string& url) {
  const std::string bad = "unparseable scrape response";
  auto v = json::Parse(body, kReplyLimits);
  if (!v) return Fail(rejected(status, bad));
  Page page;
  page.URL = url;
  if (v->is_null()) return page;
  auto top = json::RecordReader::Of(*v);
  if (!top) return Fail(rejected(status, bad));
  std::string markdown;
  // The lambdas hand their read status outward, so a "markdown" or "title" of the wrong type ends
  // in the single refusal below.
  Status st = top->Record("data", [&](const json::RecordReader& d) -> Status {
    if (auto s = d.String("markdown", markdown); !s) return s;
    return d.Record("metadata", [&](const json::RecordReader& m) { return m.String("title", page.Title); });
  });
  if (!st) return Fail(rejected(status, bad));
  // Trimming turns a body of white space into empty Content, for which renderPage writes its
  // placeholder.
  page.Content = std::string(TrimSpace(markdown));
  return page;
}

}  // namespace kiv::webtools
