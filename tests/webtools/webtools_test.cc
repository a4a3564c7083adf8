// The web client against a loopback stand-in of the service: requests as sent, replies read,
// every failure row classified and worded for the model.
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/context.h"
#include "base/format.h"
#include "testing/http_stub.h"
#include "webtools/webtools.h"

namespace kiv::webtools {
namespace {

using kiv::testing::HttpStub;
using kiv::testing::StubResponse;
using namespace std::chrono_literals;

// Drives the client through canned HTTP replies and checks three things: the request the stub
// recorded, the values parsed from the reply, and the final text a tool would show. A reply has to
// be queued before the call that consumes it, since client and stub meet only over HTTP. gtest
// builds a fresh fixture for each test, so queued replies and recorded requests do not leak
// between tests. The suites after the fixture tests call the text, classification, rendering and
// URL helpers directly, with no server.
class FirecrawlTest : public ::testing::Test {
 protected:
  // The base carries a trailing slash on purpose: the request paths checked below, such as
  // /v2/search, come out right only if that slash is trimmed.
  std::unique_ptr<Firecrawl> Client() { return NewFirecrawl(stub_.url() + "/v2/", "fc-key", nullptr); }

  // The tool text a failed search becomes.
  std::string SearchFailure(StubResponse r) {
    stub_.Enqueue(std::move(r));
    auto res = Client()->Search(ctx_, "q", 5);
    // ASSERT_* needs a void function, so this uses EXPECT and then returns early; error() is never
    // read from a successful result.
    EXPECT_FALSE(res);
    if (res) return "";
    return webError("websearch", "firecrawl", res.error()).message();
  }

  HttpStub stub_;
  Context ctx_ = Context::Background();
};

TEST_F(FirecrawlTest, NewFirecrawlDefaultsAndTrimsTheBase) {
  EXPECT_EQ(NewFirecrawl("", "k", nullptr)->base(), "https://api.firecrawl.dev/v2");
  EXPECT_EQ(NewFirecrawl("http://h/v2/", "k", nullptr)->base(), "http://h/v2");
  EXPECT_EQ(NewFirecrawl("http://h/v2//", "k", nullptr)->base(), "http://h/v2/");
}

TEST_F(FirecrawlTest, SearchSendsTheQueryAndReadsResultsInOrder) {
  // The null entry and the missing description are deliberate: both must yield empty fields, not a
  // dropped row or a parse failure, so three entries in give three results out.
  stub_.Enqueue(StubResponse::Json(R"({"success":true,"data":{"web":[
      {"title":"First  hit","url":"https://a.example/1","description":"about\n the   first"},
      {"title":"Second","url":"https://b.example/2"},
      null]}})"));
  // A limit of 0 is replaced by the default, sent as 5 below. The padded query must reach the
  // service unchanged.
  auto res = Client()->Search(ctx_, "  c++ expected  ", 0);
  ASSERT_TRUE(res) << res.error().message();
  ASSERT_EQ(res->size(), 3u);
  // The double space survives parsing; whitespace is collapsed only when the results are rendered.
  EXPECT_EQ((*res)[0].Title, "First  hit");
  EXPECT_EQ((*res)[1].Snippet, "");
  EXPECT_EQ((*res)[2].URL, "");

  auto reqs = stub_.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].path, "/v2/search");
  EXPECT_EQ(reqs[0].Header("Authorization"), "Bearer fc-key");
  EXPECT_EQ(reqs[0].Header("Content-Type"), "application/json");
  auto body = nlohmann::json::parse(reqs[0].body);
  EXPECT_EQ(body["query"], "  c++ expected  ");
  EXPECT_EQ(body["limit"], 5);

  // An empty snippet drops its line, but the URL line is always written, so the null entry still
  // renders as "3. " followed by a line of three spaces.
  EXPECT_EQ(renderSearchResults("  c++ expected  ", *res),
            "websearch results for \"  c++ expected  \":\n"
            "1. First hit\n   https://a.example/1\n   about the first\n"
            "2. Second\n   https://b.example/2\n"
            "3. \n   ");
}

TEST_F(FirecrawlTest, FetchAsksForMarkdownAndRendersThePage) {
  stub_.Enqueue(StubResponse::Json(
      R"({"success":true,"data":{"markdown":"\n  Body text.\n\n","metadata":{"title":"A page","other":1},"html":"x"}})"));
  // The reply holds no URL, so the source line in the rendered page comes from the argument given
  // here.
  auto page = Client()->Fetch(ctx_, "https://site.example/a");
  ASSERT_TRUE(page) << page.error().message();
  EXPECT_EQ(renderPage(*page), "# A page\n\nsource: https://site.example/a\n\nBody text.");
  auto body = nlohmann::json::parse(stub_.Requests().at(0).body);
  EXPECT_EQ(stub_.Requests().at(0).path, "/v2/scrape");
  EXPECT_EQ(body["url"], "https://site.example/a");
  EXPECT_EQ(body["formats"], nlohmann::json::array({"markdown"}));

  // With no "success" member the reply still counts as a success. Blank markdown becomes the
  // placeholder text, and a missing title leaves out the heading.
  stub_.Enqueue(StubResponse::Json(R"({"data":{"markdown":"   "}})"));
  page = Client()->Fetch(ctx_, "https://site.example/b");
  ASSERT_TRUE(page) << page.error().message();
  EXPECT_EQ(renderPage(*page), "source: https://site.example/b\n\n[no readable text content returned for this URL]");
}

TEST_F(FirecrawlTest, EmptySearchRendersNoResults) {
  stub_.Enqueue(StubResponse::Json(R"({"success":true,"data":{"web":[]}})"));
  auto res = Client()->Search(ctx_, "nothing", 3);
  ASSERT_TRUE(res) << res.error().message();
  EXPECT_EQ(renderSearchResults("nothing", *res), "websearch: no results for \"nothing\"");
  EXPECT_EQ(nlohmann::json::parse(stub_.Requests().at(0).body)["limit"], 3);
}

TEST_F(FirecrawlTest, FailureRows) {
  // Longer than the 300 characters of provider message that are kept, so the "502 long" row must
  // show 300 letters and then an ellipsis.
  const std::string long_error(400, 'e');
  struct Row {
    const char* name;
    StubResponse response;
    std::string want;
  };
  // The rows pin how status and body combine. 401 and 403 ignore the body and point at the key. A
  // numeric Retry-After gains an "s", while a date is passed through as it is. A 200 with success
  // false counts as unavailable, but a 200 that cannot be parsed counts as rejected. An error
  // member that is an object, not a string, adds no message.
  std::vector<Row> rows = {
      {"401", StubResponse::Status(401, R"({"error":"bad key"})"),
       "websearch: web provider \"firecrawl\" rejected the request (HTTP 401): the configured key is wrong or revoked "
       "— replace it with `key add web firecrawl -` (pipe the new key in)"},
      {"403", StubResponse::Status(403, "forbidden"),
       "websearch: web provider \"firecrawl\" rejected the request (HTTP 403): the configured key is wrong or revoked "
       "— replace it with `key add web firecrawl -` (pipe the new key in)"},
      {"429 seconds", StubResponse::Status(429, "{}", {{"Retry-After", "30"}}),
       "websearch: web provider \"firecrawl\" is rate-limited (HTTP 429, retry after 30s) — try again later"},
      {"429 date", StubResponse::Status(429, "{}", {{"Retry-After", "Wed, 21 Oct 2026 07:28:00 GMT"}}),
       "websearch: web provider \"firecrawl\" is rate-limited (HTTP 429, retry after Wed, 21 Oct 2026 07:28:00 GMT) "
       "— try again later"},
      {"429 bare", StubResponse::Status(429, ""),
       "websearch: web provider \"firecrawl\" is rate-limited (HTTP 429) — try again later"},
      {"502 body", StubResponse::Status(502, R"({"error":"upstream down"})", {{"Retry-After", "5"}}),
       "websearch: web provider \"firecrawl\" is unavailable (HTTP 502, retry after 5s): upstream down — likely "
       "transient; no retry happened inside the tool"},
      {"502 long", StubResponse::Status(502, R"({"error":")" + long_error + R"("})"),
       "websearch: web provider \"firecrawl\" is unavailable (HTTP 502): " + std::string(300, 'e') +
           "… — likely transient; no retry happened inside the tool"},
      {"200 success false", StubResponse::Json(R"({"success":false,"error":"quota"})"),
       "websearch: web provider \"firecrawl\" is unavailable (HTTP 200): quota — likely transient; no retry happened "
       "inside the tool"},
      {"200 not json", StubResponse::Json("<html>oops</html>"),
       "websearch: web provider \"firecrawl\" rejected the request (HTTP 200): unparseable search response"},
      {"200 wrong shape", StubResponse::Json(R"({"data":{"web":{"title":"x"}}})"),
       "websearch: web provider \"firecrawl\" rejected the request (HTTP 200): unparseable search response"},
      {"400 error object", StubResponse::Status(400, R"({"error":{"code":1}})"),
       "websearch: web provider \"firecrawl\" rejected the request (HTTP 400)"},
  };
  // The reference is non-const because the response is moved out, so a row can be used once. The
  // name identifies the failing row.
  for (auto& row : rows) {
    EXPECT_EQ(SearchFailure(std::move(row.response)), row.want) << row.name;
  }
}

TEST_F(FirecrawlTest, ScrapeReplyThatDoesNotParseNamesTheScrape) {
  stub_.Enqueue(StubResponse::Json("not json"));
  auto page = Client()->Fetch(ctx_, "https://x.example/");
  ASSERT_FALSE(page);
  EXPECT_EQ(webError("webfetch", "firecrawl", page.error()).message(),
            "webfetch: web provider \"firecrawl\" rejected the request (HTTP 200): unparseable scrape response");
}

// The limit is inclusive: 8 * 1024 * 1024 = 8388608 bytes are accepted and one more is refused.
TEST_F(FirecrawlTest, BodyLimitIsExactlyEightMebibytes) {
  // A JSON string exactly at the limit parses as a non-object and counts as a reply with no results.
  std::string exact = "\"" + std::string(kMaxResponseBytes - 2, 'a') + "\"";
  ASSERT_EQ(exact.size(), static_cast<size_t>(kMaxResponseBytes));
  stub_.Enqueue(StubResponse::Json(exact));
  // Calls post directly because Search returns parsed results, which would not show how many bytes
  // were read.
  auto ok = Client()->post(ctx_, "/search", "{}");
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(ok->body.size(), static_cast<size_t>(kMaxResponseBytes));

  // Trailing whitespace keeps the body valid JSON, so size is the only possible reason for this
  // failure.
  stub_.Enqueue(StubResponse::Json(exact + " "));
  auto res = Client()->Search(ctx_, "q", 5);
  ASSERT_FALSE(res);
  const auto* pe = As<ProviderError>(res.error());
  ASSERT_NE(pe, nullptr);
  EXPECT_EQ(pe->kind, KindRejected);
  EXPECT_EQ(webError("websearch", "firecrawl", res.error()).message(),
            "websearch: web provider \"firecrawl\" rejected the request (HTTP 200): response body exceeded the 8388608 "
            "byte limit");
}

TEST_F(FirecrawlTest, DeadlineGivesTheTimeoutText) {
  stub_.Enqueue(StubResponse::Silent());
  auto [ctx, cancel] = Context::WithTimeout(ctx_, 150ms);
  auto res = Client()->Search(ctx, "q", 5);
  // Runs after Search has returned, so the error checked below comes from the deadline and not
  // from this cancel.
  cancel();
  ASSERT_FALSE(res);
  const auto* pe = As<ProviderError>(res.error());
  ASSERT_NE(pe, nullptr);
  EXPECT_EQ(pe->kind, KindTimeout);
  // Status 0 means that no HTTP response arrived. The network failure test relies on the same
  // rule.
  EXPECT_EQ(pe->Status, 0);
  EXPECT_EQ(res.error().message(), "web provider: timed out: the request exceeded its deadline");
  EXPECT_EQ(webError("websearch", "firecrawl", res.error()).message(),
            "websearch: web provider \"firecrawl\" did not respond in time");
}

TEST_F(FirecrawlTest, CancelledTurnGivesTheCouldNotReachText) {
  stub_.Enqueue(StubResponse::Silent());
  auto [ctx, cancel] = Context::WithCancel(ctx_);
  // Waits until the stub has seen the request, so the cancel hits a call in flight and not one
  // that has yet to start. The 10s bound keeps the thread from waiting forever if no request
  // comes.
  std::thread canceller([this, c = cancel] {
    stub_.WaitForRequests(1, 10s);
    c();
  });
  auto res = Client()->Fetch(ctx, "https://x.example/");
  // Must come before the assertions: a failed ASSERT returns at once, and destroying a joinable
  // std::thread terminates the process.
  canceller.join();
  ASSERT_FALSE(res);
  EXPECT_EQ(webError("webfetch", "firecrawl", res.error()).message(),
            "webfetch: could not reach web provider \"firecrawl\" (an outage or a network problem, not a key problem): "
            "the request was canceled");
}

TEST_F(FirecrawlTest, UnreachableServiceIsANetworkFailure) {
  // Copied before the stub stops, so the client dials an address where nothing listens any more.
  const std::string base = stub_.url();
  stub_.Stop();
  auto res = NewFirecrawl(base, "k", nullptr)->Search(ctx_, "q", 5);
  ASSERT_FALSE(res);
  const auto* pe = As<ProviderError>(res.error());
  ASSERT_NE(pe, nullptr);
  EXPECT_EQ(pe->kind, KindNetwork);
  EXPECT_EQ(pe->Status, 0);
  // Only the prefix is compared, because the rest describes the underlying connection failure.
  EXPECT_TRUE(res.error().message().starts_with("web provider: unreachable: ")) << res.error().message();
  EXPECT_TRUE(webError("websearch", "firecrawl", res.error())
                  .message()
                  .starts_with("websearch: could not reach web provider \"firecrawl\" (an outage or a network "
                               "problem, not a key problem): "));
}

TEST(ProviderErrorTest, TextsAndOtherErrors) {
  // With no message the text falls back to the status; with status 0 it says the request failed
  // and appends the message.
  EXPECT_EQ((ProviderError{KindRejected, 404, "", ""}).Text(), "web provider: HTTP 404");
  EXPECT_EQ((ProviderError{KindAuth, 0, "x", ""}).Text(), "web provider: request failed: x");
  // An error that is not a ProviderError has no kind to classify, so its message is passed on
  // after a plain "failed".
  EXPECT_EQ(webError("webfetch", "firecrawl", Error("boom")).message(),
            "webfetch: web provider \"firecrawl\" failed: boom");
  EXPECT_EQ(retryAfterClause(""), "");
  // The value is trimmed and read as decimal, so " 030 " gives 30 and not octal 24. A negative
  // number is not taken as seconds and is repeated without the "s".
  EXPECT_EQ(retryAfterClause(" 030 "), ", retry after 30s");
  EXPECT_EQ(retryAfterClause("-1"), ", retry after -1");
  EXPECT_EQ(webMsgSuffix(""), "");
}

TEST(ReplyTest, SuccessTest) {
  // A body that is not JSON passes here; Search and Fetch report it later as unparseable. Only a
  // boolean false in "success" turns a 2xx into a failure, so the string "no" does not, and a 301
  // fails whatever the body says.
  EXPECT_TRUE(successResponse("not json", 200));
  EXPECT_TRUE(successResponse(R"({"success":true})", 204));
  EXPECT_TRUE(successResponse(R"({"success":"no"})", 200));
  EXPECT_FALSE(successResponse(R"({"success":false})", 200));
  EXPECT_FALSE(successResponse(R"({"success":true})", 301));
  EXPECT_EQ(responseError(418, "", "").kind, KindRejected);
  EXPECT_EQ(responseError(503, "", "").kind, KindUnavailable);
}

TEST(RenderTest, CollapseSpace) {
  // The no-break space, two bytes in UTF-8, counts as whitespace too, so an ASCII-only test would
  // not be enough.
  EXPECT_EQ(collapseSpace("  a \t\n b\u00a0c  "), "a b c");
  EXPECT_EQ(collapseSpace(""), "");
}

TEST(FetchURLTest, AcceptsHttpAndRefusesTheRest) {
  struct Row {
    std::string given;
    std::string want;  // "" for a refusal
  };
  // Accepted URLs come back normalised: outer spaces trimmed, scheme lowercased, host case kept,
  // and a space in the path escaped as %20. Refusals cover another or missing scheme, an empty
  // host, a port that is not a number, a bad percent escape in the host and a control character.
  const std::vector<Row> rows = {
      {"  https://example.com/a?b=c#d  ", "https://example.com/a?b=c#d"},
      {"HTTP://Example.com", "http://Example.com"},
      {"http://user@host:8080/p a", "http://user@host:8080/p%20a"},
      {"http://[::1]:80/", "http://[::1]:80/"},
      {"ftp://example.com/", ""},
      {"example.com/page", ""},
      {"http:///no-host", ""},
      {"http://", ""},
      {"https://host:port/", ""},
      {"http://bad%zz/", ""},
      {"http://x/\x01", ""},
  };
  for (const auto& row : rows) {
    auto r = fetchURL(row.given);
    if (row.want.empty()) {
      ASSERT_FALSE(r) << row.given;
      EXPECT_EQ(r.error().message(), "webfetch: url must be an absolute http(s) URL, got " + Quote(row.given))
          << row.given;
    } else {
      ASSERT_TRUE(r) << row.given << ": " << r.error().message();
      EXPECT_EQ(*r, row.want);
    }
  }
}

}  // namespace
}  // namespace kiv::webtools
