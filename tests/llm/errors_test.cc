#include <gtest/gtest.h>

#include "base/context.h"
#include "llm/errors.h"

namespace kiv::llm {
namespace {

using std::chrono::seconds;

Error StatusErr(int code, std::string body) {
  StatusError s;
  s.code = code;
  s.status = std::to_string(code) + " X";
  s.body = std::move(body);
  return s.ToError();
}

TEST(Transient, StatusCodesAndMarkers) {
  struct Case {
    int code;
    std::string body;
    bool transient;
    bool budget;
  } cases[] = {
      {400, "bad field", true, false},
      {400, "prompt is too long: 300000 tokens", false, false},
      // The request's own fault: sent again unchanged it fails again.
      {400, R"({"type":"error","error":{"type":"invalid_request_error","message":"tools.0: bad"}})", false, false},
      {400, R"({"error":{"message":"Invalid 'messages[2]'","type":"INVALID_REQUEST_ERROR"}})", false, false},
      {429, R"({"error":{"type":"invalid_request_error","message":"slow down"}})", true, false},
      {429, "Insufficient Credits on this account", false, true},
      {401, "", false, false},
      {402, "", false, false},
      {403, "", false, false},
      {404, "", false, false},
      {422, "", false, false},
      {408, "", true, false},
      {500, "", true, false},
      {502, "", true, false},
      {503, "", true, false},
      {529, "overloaded", true, false},
      {500, "This model's maximum context length is 8192", false, false},
      {403, "billing hard limit reached", false, true},
  };
  for (const Case& c : cases) {
    Error e = StatusErr(c.code, c.body);
    EXPECT_EQ(Transient(e), c.transient) << c.code << " " << c.body;
    EXPECT_EQ(BudgetRefused(e), c.budget) << c.code << " " << c.body;
    // Found through a wrap as well.
    EXPECT_EQ(Transient(Wrap("turn", e)), c.transient);
  }
}

TEST(Transient, BodyErrors) {
  EXPECT_TRUE(Transient(BodyError{}.ToError()));
  BodyError meta{0, "refused", R"({"reason":"billing"})"};
  EXPECT_TRUE(BudgetRefused(meta.ToError()));
  EXPECT_FALSE(Transient(meta.ToError()));
  EXPECT_FALSE(Transient(BodyError{401, "no", ""}.ToError()));
  EXPECT_TRUE(Transient(BodyError{503, "busy", ""}.ToError()));
  EXPECT_FALSE(Transient(BodyError{400, "invalid_request_error: no", ""}.ToError()));
  EXPECT_TRUE(Transient(BodyError{400, "try later", ""}.ToError()));
  EXPECT_EQ(meta.ToError().message(), R"(llm error in 200 body: refused metadata: {"reason":"billing"})");
  EXPECT_EQ(BodyError({429, "  slow down \n", ""}).Text(), "llm error in 200 body (code 429): slow down");
}

TEST(Transient, SentinelsAndContexts) {
  Error refused = WrapSentinel(ErrRequest, Error("connect: connection refused"));
  EXPECT_EQ(refused.message(), "llm request: connect: connection refused");
  EXPECT_TRUE(Is(refused, ErrRequest));
  EXPECT_TRUE(Transient(refused));
  Error canceled = WrapSentinel(ErrRequest, Error(Canceled));
  EXPECT_TRUE(Is(canceled, Canceled));
  EXPECT_FALSE(Transient(canceled));
  EXPECT_TRUE(Transient(Error(DeadlineExceeded)));
  EXPECT_TRUE(Transient(WrapSentinel(ErrStream, Error("eof"))));
  EXPECT_TRUE(Transient(WrapSentinel(ErrResponse, Error("bad json"))));
  EXPECT_FALSE(Transient(Error("something else")));
  EXPECT_FALSE(BudgetRefused(refused));
}

TEST(StatusErrorText, Format) {
  StatusError s{429, "429 Too Many Requests", "  {\"error\":\"slow\"}\n", seconds(7)};
  EXPECT_EQ(s.ToError().message(), "llm status 429 Too Many Requests: {\"error\":\"slow\"}");
  Error wrapped = Wrap("call", s.ToError());
  const StatusError* back = As<StatusError>(wrapped);
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(back->retry_after, seconds(7));
}

// A proxy's or gateway's HTML page is shown by its title, or by its text when it has none; the
// kept body stays as it came, for the classifiers.
TEST(StatusErrorText, HTMLPagesAreShownAsText) {
  struct Case {
    const char* name;
    std::string body;
    std::string want;
  } cases[] = {
      {"titled", "<html><head><title> 401 Authorization Required </title></head><body><h1>401</h1></body></html>",
       "llm status 401 Unauthorized: 401 Authorization Required"},
      {"untitled", "<!DOCTYPE html>\n<html><body><h1>Bad\n gateway</h1><p>nginx</p></body></html>",
       "llm status 401 Unauthorized: Bad gateway nginx"},
      {"scripts are no text", "<HTML><script>var x = 1;</script><style>p{}</style><p>Denied</p></HTML>",
       "llm status 401 Unauthorized: Denied"},
      {"not a page", "<b>not html</b>", "llm status 401 Unauthorized: <b>not html</b>"},
  };
  for (const Case& c : cases) {
    StatusError s{401, "401 Unauthorized", c.body, seconds(0)};
    EXPECT_EQ(s.ToError().message(), c.want) << c.name;
    EXPECT_EQ(As<StatusError>(s.ToError())->body, c.body) << c.name;
  }
}

TEST(ParseRetryAfterTest, Forms) {
  const int64_t now = 1767225600000;  // 2026-01-01T00:00:00Z
  EXPECT_EQ(ParseRetryAfter("7", now), seconds(7));
  EXPECT_EQ(ParseRetryAfter("  12 ", now), seconds(12));
  EXPECT_EQ(ParseRetryAfter("0", now), seconds(0));
  EXPECT_EQ(ParseRetryAfter("-3", now), seconds(0));
  EXPECT_EQ(ParseRetryAfter("soon", now), seconds(0));
  EXPECT_EQ(ParseRetryAfter("", now), seconds(0));
  EXPECT_EQ(ParseRetryAfter("Thu, 01 Jan 2026 00:01:00 GMT", now), seconds(60));
  EXPECT_EQ(ParseRetryAfter("Thursday, 01-Jan-26 00:01:00 GMT", now), seconds(60));
  EXPECT_EQ(ParseRetryAfter("Thu Jan  1 00:01:00 2026", now), seconds(60));
  EXPECT_EQ(ParseRetryAfter("Wed, 31 Dec 2025 23:59:00 GMT", now), seconds(0));
  // Both forms saturate at one bound (a century): a date past where nanoseconds overflow must not
  // wrap into a negative or tiny wait.
  const seconds century(int64_t{100} * 365 * 24 * 3600);
  EXPECT_EQ(ParseRetryAfter("99999999999", now), century);
  EXPECT_EQ(ParseRetryAfter("99999999999999999999999", now), century);
  EXPECT_EQ(ParseRetryAfter("-99999999999999999999999", now), seconds(0));
  EXPECT_EQ(ParseRetryAfter("Sat, 01 Jan 2300 00:00:00 GMT", now), century);
  EXPECT_EQ(ParseRetryAfter("Fri, 31 Dec 9999 23:59:59 GMT", now), century);
  EXPECT_EQ(ParseRetryAfter("Fri, 01 Jan 2100 00:00:00 GMT", now), seconds(2335219200));
}

TEST(ProviderErrorTest, PresentAndCode) {
  ProviderError blank{true, "null", "  ", ""};
  EXPECT_FALSE(blank.Present());
  ProviderError code_only{true, "500", "", ""};
  EXPECT_TRUE(code_only.Present());
  EXPECT_FALSE((ProviderError{false, "", "x", ""}).Present());
  EXPECT_EQ((ProviderError{true, "\"429\"", "m", ""}).ToBodyError().code, 429);
  EXPECT_EQ((ProviderError{true, "\"rate_limited\"", "m", ""}).ToBodyError().code, 0);
  EXPECT_EQ((ProviderError{true, "402", "m", ""}).ToBodyError().code, 402);
  EXPECT_EQ((ProviderError{true, "4.5", "m", ""}).ToBodyError().code, 0);
}

TEST(RedactHeadersTest, CredentialsOnly) {
  Headers h = {{"Authorization", {"Bearer sk-secret"}},
               {"X-Api-Key", {"sk-ant-secret"}},
               {"Content-Type", {"application/json"}},
               {"User-Agent", {"kiv-agent/dev"}},
               {"x-session-key", {"abc"}},
               {"X-Auth-Token", {" leading"}}};
  auto r = RedactHeaders(h, {"user-agent", "x-session-key"});
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)["Authorization"], std::vector<std::string>{"Bearer <redacted>"});
  EXPECT_EQ((*r)["X-Api-Key"], std::vector<std::string>{"<redacted>"});
  EXPECT_EQ((*r)["Content-Type"], std::vector<std::string>{"application/json"});
  EXPECT_EQ((*r)["User-Agent"], std::vector<std::string>{"kiv-agent/dev"});
  EXPECT_EQ((*r)["x-session-key"], std::vector<std::string>{"abc"});
  EXPECT_EQ((*r)["X-Auth-Token"], std::vector<std::string>{"<redacted>"});
  EXPECT_FALSE(RedactHeaders({}, {}));
  EXPECT_TRUE(IsCredentialHeader("X-Client-SECRET"));
  EXPECT_FALSE(IsCredentialHeader("Accept"));
}

TEST(BaseURL, Checks) {
  struct Case {
    bool anthropic;
    std::string url;
    std::string error;  // "" when accepted
  } cases[] = {
      {true, "https://api.anthropic.com/", ""},
      {true, "https://proxy.example/anthropic/", ""},
      {true, "https://api.anthropic.com/v1",
       "anthropic: provider base_url \"https://api.anthropic.com/v1\" already ends in /v1, which this client appends "
       "to it — every call would send that path twice; register \"https://api.anthropic.com\""},
      {true, "https://api.anthropic.com/v1/",
       "anthropic: provider base_url \"https://api.anthropic.com/v1/\" already ends in /v1, which this client "
       "appends to it — every call would send that path twice; register \"https://api.anthropic.com\""},
      {true, "https://gw.example:8443/v1/messages",
       "anthropic: provider base_url \"https://gw.example:8443/v1/messages\" already ends in /messages, which "
       "this client appends to it — every call would send that path twice; register \"https://gw.example:8443/v1\""},
      // A query or fragment would land in front of the path the client appends; a query is where a key
      // sent in the URL sits, so it is never echoed.
      {true, "https://gw.example:8443/v1/messages?key=sk-secret",
       "anthropic: provider base_url \"https://gw.example:8443/v1/messages\" is followed by a query or a fragment "
       "(not shown), which a base URL cannot carry: this client appends its own path to it; register "
       "\"https://gw.example:8443/v1/messages\" and give a key as the provider's api_key"},
      {false, "https://api.example.com/v1?api-key=sk-secret",
       "openai: provider base_url \"https://api.example.com/v1\" is followed by a query or a fragment (not shown), "
       "which a base URL cannot carry: this client appends its own path to it; register "
       "\"https://api.example.com/v1\" and give a key as the provider's api_key"},
      {false, "https://api.example.com/v1#frag",
       "openai: provider base_url \"https://api.example.com/v1\" is followed by a query or a fragment (not shown), "
       "which a base URL cannot carry: this client appends its own path to it; register "
       "\"https://api.example.com/v1\" and give a key as the provider's api_key"},
      {false, "https://api.example.com/v1/chat/completions",
       "openai: provider base_url \"https://api.example.com/v1/chat/completions\" already ends in "
       "/chat/completions, which this client appends to it — every call would send that path twice; register "
       "\"https://api.example.com/v1\""},
      {false, "https://api.example.com/v1", ""},
      {false, "/v1", "openai: provider base_url \"/v1\" is not absolute: it needs a scheme and a host"},
      {false, "", "openai: the provider has no base_url"},
      {false, "localhost:8080", "openai: provider base_url \"localhost:8080\" is not absolute: it needs a scheme "
                                "and a host"},
  };
  for (const Case& c : cases) {
    Status st = c.anthropic ? CheckAnthropicBaseURL(c.url) : CheckOpenAIBaseURL(c.url);
    if (c.error.empty()) {
      EXPECT_TRUE(st) << c.url << ": " << st.error().message();
    } else {
      ASSERT_FALSE(st) << c.url;
      EXPECT_EQ(st.error().message(), c.error);
    }
  }
  Status bad = CheckOpenAIBaseURL("http://host/%zz");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message().starts_with("openai: provider base_url \"http://host/%zz\" is not a URL: "))
      << bad.error().message();
}

}  // namespace
}  // namespace kiv::llm
