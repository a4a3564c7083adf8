// Feeds arbitrary bytes to the readers of the web provider's replies and to the URL check of a
// fetch. Beyond not crashing: a reply read as results or a page never carries more text than the
// body held, a refused reply is always classified as rejected, a quoted provider message stays
// within its bound, and an accepted URL is an http(s) URL that the check accepts again unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "webtools/webtools.h"

using namespace kiv::webtools;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const int status = (data[0] | (data[1] << 8)) % 600;
  std::string_view body(reinterpret_cast<const char*>(data + 2), size - 2);

  (void)successResponse(body, status);
  ProviderError pe = responseError(status, body, body.substr(0, 40));
  if (pe.Msg.size() > kMaxErrorMessageBytes + std::string_view("…").size()) std::abort();
  (void)retryAfterClause(body.substr(0, 40));

  if (auto results = readSearchReply(body, status)) {
    size_t total = 0;
    for (const auto& r : *results) total += r.Title.size() + r.URL.size() + r.Snippet.size();
    if (total > body.size()) std::abort();
    (void)renderSearchResults(body.substr(0, 20), *results);
  } else if (const auto* e = kiv::As<ProviderError>(results.error()); e == nullptr || e->kind != KindRejected) {
    std::abort();
  }
  if (auto page = readScrapeReply(body, status, "https://example.com/")) {
    if (page->Content.size() + page->Title.size() > body.size()) std::abort();
    (void)renderPage(*page);
  } else if (const auto* e = kiv::As<ProviderError>(page.error()); e == nullptr || e->kind != KindRejected) {
    std::abort();
  }

  if (auto url = fetchURL(body)) {
    if (!url->starts_with("http://") && !url->starts_with("https://")) std::abort();
    auto again = fetchURL(*url);
    if (!again || *again != *url) std::abort();
  }
  return 0;
}
