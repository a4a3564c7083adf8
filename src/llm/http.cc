/*
 * Sends one POST through libcurl's multi interface and streams the answer to the caller's
 * handlers. Post takes a handle from the idle list or makes one, drives the transfer in a poll
 * loop on the calling thread, and gives the handle back. While the loop runs, curl calls
 * HeaderCallback and WriteCallback, which record head, stop request and time of the last byte in a
 * Transfer on Post's stack. Calls share only the idle list, guarded by mu_; a context's end
 * reaches the loop through an atomic flag and a wakeup.
 */
#include "llm/http.h"

#include <atomic>
#include <cctype>
#include <cstring>

#include <fmt/format.h>

#include "base/format.h"
#include "llm/curl_lib.h"
#include "llm/errors.h"

namespace kiv::llm {
namespace {

// Bounds the handles kept for reuse, not the number of concurrent calls.
constexpr size_t kMaxIdleHandles = 16;

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

// The URL for an error text, without any user information before the host.
std::string URLForText(std::string_view url) {
  size_t scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return std::string(url);
  size_t host_start = scheme_end + 3;
  // Only the part up to the first '/', '?' or '#' is searched, so an '@' in a path or query is
  // left alone.
  size_t host_end = url.find_first_of("/?#", host_start);
  std::string_view authority = url.substr(host_start, host_end == std::string_view::npos ? url.npos : host_end - host_start);
  size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  return std::string(url.substr(0, host_start)) + std::string(url.substr(host_start + at + 1));
}

// What the two curl callbacks and Post's loop share during one transfer. The handler pointers
// refer to Post's arguments, so it must not outlive the call.
struct Transfer {
  const HttpClient::HeadHandler* on_head = nullptr;
  const HttpClient::BodyHandler* on_body = nullptr;
  HttpHead head;
  bool head_seen = false;      // a status line arrived
  bool head_delivered = false;  // on_head ran
  bool stopped = false;         // the body handler asked to stop
  // Starts at construction, so the idle bound also covers connecting and waiting for the first
  // byte.
  std::chrono::steady_clock::time_point last_byte = std::chrono::steady_clock::now();

  // Runs on_head at most once. It waits for the first body byte or the end of the transfer,
  // because until then an interim head may still be replaced by the final one.
  void DeliverHead() {
    if (head_delivered || !head_seen) return;
    head_delivered = true;
    if (*on_head) (*on_head)(head);
  }
};

// curl hands over one header line at a time, not terminated by a zero byte. Returning anything but
// size * n would abort the transfer.
size_t HeaderCallback(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  t->last_byte = std::chrono::steady_clock::now();
  std::string_view line(data, size * n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    // A new status line (an interim 100 Continue, say) starts the head afresh.
    t->head = HttpHead{};
    t->head_seen = true;
    // "HTTP/1.1 429 Too Many Requests" splits into "429" and "Too Many Requests".
    size_t sp = line.find(' ');
    std::string_view rest = sp == std::string_view::npos ? std::string_view() : line.substr(sp + 1);
    size_t sp2 = rest.find(' ');
    std::string_view code_text = rest.substr(0, sp2);
    std::string_view phrase = sp2 == std::string_view::npos ? std::string_view() : TrimSpace(rest.substr(sp2 + 1));
    int code = 0;
    for (char c : code_text) {
      if (c < '0' || c > '9') break;
      code = code * 10 + (c - '0');
    }
    t->head.code = code;
    if (phrase.empty()) phrase = StatusPhrase(code);  // HTTP/2 sends none
    // A code without any known phrase is shown as the bare number.
    t->head.status = phrase.empty() ? std::string(code_text) : fmt::format("{} {}", code_text, phrase);
    return size * n;
  }
  size_t colon = line.find(':');
  // The blank line that closes the head has no colon and is passed over. The split is at the first
  // colon, so a value may contain more of them.
  if (colon != std::string_view::npos && t->head_seen) {
    std::string name(line.substr(0, colon));
    t->head.headers[name].emplace_back(TrimSpace(line.substr(colon + 1)));
  }
  return size * n;
}

// Returning less than len makes curl fail with CURLE_WRITE_ERROR; the stopped flag lets Post tell
// a requested stop from a real failure.
size_t WriteCallback(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t len = size * n;
  t->last_byte = std::chrono::steady_clock::now();
  t->DeliverHead();
  if (t->stopped) return 0;
  if (*t->on_body && !(*t->on_body)(std::string_view(data, len))) {
    t->stopped = true;
    return 0;  // curl ends the transfer with a write error, which we know to be ours
  }
  return len;
}

}  // namespace

// An easy handle with a multi handle of its own. The multi handle owns the connection cache, so
// keeping the pair is what lets a later call reuse a connection.
struct HttpClient::Handle {
  const CurlLib* c;
  CURL* easy = nullptr;
  CURLM* multi = nullptr;
  explicit Handle(const CurlLib* lib) : c(lib) {
    easy = c->easy_init();
    multi = c->multi_init();
    if (easy == nullptr || multi == nullptr) Panic("libcurl: cannot create a transfer handle");
  }
  ~Handle() {
    c->multi_cleanup(multi);
    c->easy_cleanup(easy);
  }
};

// A missing header and one with an empty value both give "".
std::string HttpHead::Get(std::string_view name) const {
  for (const auto& [k, values] : headers) {
    if (EqualFold(k, name) && !values.empty()) return values.front();
  }
  return "";
}

HttpClient::HttpClient() = default;
HttpClient::~HttpClient() = default;

std::shared_ptr<HttpClient> HttpClient::Default() {
  static const std::shared_ptr<HttpClient> client = std::make_shared<HttpClient>();
  return client;
}

std::unique_ptr<HttpClient::Handle> HttpClient::Acquire(const CurlLib* lib) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!idle_.empty()) {
      // Takes the handle released last, whose connection is the most likely to be still open.
      auto h = std::move(idle_.back());
      idle_.pop_back();
      return h;
    }
  }
  // Creation happens after the lock is gone, so other calls do not wait for it.
  return std::make_unique<Handle>(lib);
}

void HttpClient::Release(std::unique_ptr<Handle> h) {
  std::lock_guard<std::mutex> lock(mu_);
  // With a full list h keeps its handle, which is freed when the parameter is destroyed, after the
  // lock is released.
  if (idle_.size() < kMaxIdleHandles) idle_.push_back(std::move(h));
}

HttpOutcome HttpClient::Post(const Context& ctx, const std::string& url,
                             const std::vector<std::pair<std::string, std::string>>& headers,
                             std::string_view body, const HeadHandler& on_head, const BodyHandler& on_body,
                             std::chrono::nanoseconds idle) {
  HttpOutcome out;
  // A context that has already ended costs no connection, and neither handler runs.
  if (auto st = ctx.Err(); !st) {
    out.error = st.error();
    return out;
  }
  std::string why;
  const CurlLib* c = LoadCurl(&why);
  if (c == nullptr) {
    out.error = Error(why);
    return out;
  }
  std::unique_ptr<Handle> h = Acquire(c);
  CURL* easy = h->easy;
  // Clears the options of the previous call, including its pointers, but keeps live connections.
  c->easy_reset(easy);

  struct curl_slist* list = nullptr;
  for (const auto& [name, value] : headers) {
    list = c->slist_append(list, fmt::format("{}: {}", name, value).c_str());
  }
  // curl would otherwise wait for a 100 Continue before a large body.
  list = c->slist_append(list, "Expect:");

  Transfer t;
  t.on_head = &on_head;
  t.on_body = &on_body;
  char errbuf[CURL_ERROR_SIZE] = {0};
  c->easy_setopt(easy, CURLOPT_URL, url.c_str());
  c->easy_setopt(easy, CURLOPT_POST, 1L);
  // curl stores only the pointer, so body must stay valid until the transfer ends. The size is set
  // explicitly because the view need not be terminated and may contain zero bytes.
  c->easy_setopt(easy, CURLOPT_POSTFIELDS, body.data());
  c->easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  c->easy_setopt(easy, CURLOPT_HTTPHEADER, list);
  c->easy_setopt(easy, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
  c->easy_setopt(easy, CURLOPT_HEADERFUNCTION, HeaderCallback);
  c->easy_setopt(easy, CURLOPT_HEADERDATA, &t);
  c->easy_setopt(easy, CURLOPT_WRITEFUNCTION, WriteCallback);
  c->easy_setopt(easy, CURLOPT_WRITEDATA, &t);
  c->easy_setopt(easy, CURLOPT_ERRORBUFFER, errbuf);
  // Keeps curl from using signals for timeouts, which does not go together with several threads.
  c->easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  c->easy_setopt(easy, CURLOPT_TCP_KEEPALIVE, 1L);

  CURLM* multi = h->multi;
  c->multi_add_handle(multi, easy);
  std::atomic<bool> ended{false};
  bool idled = false;
  CURLcode rc = CURLE_OK;
  {
    // The context's end wakes the poll below, so a cancelled turn stops the transfer at once.
    Context::Registration reg = ctx.AfterFunc([&ended, c, multi] {
      // The flag is set before the wakeup, so the loop finds it when the poll returns.
      ended.store(true);
      c->multi_wakeup(multi);
    });
    for (;;) {
      int running = 0;
      CURLMcode mc = c->multi_perform(multi, &running);
      if (mc != CURLM_OK) {
        rc = CURLE_FAILED_INIT;
        // A failure of the multi handle has no CURLcode of its own; its text goes into errbuf,
        // which the error below prefers.
        std::snprintf(errbuf, sizeof errbuf, "%s", c->multi_strerror(mc));
        break;
      }
      // No transfer is left running; its result is available only from the message queue.
      if (running == 0) {
        int queued = 0;
        while (CURLMsg* msg = c->multi_info_read(multi, &queued)) {
          if (msg->msg == CURLMSG_DONE) rc = msg->data.result;
        }
        break;
      }
      if (ended.load()) break;
      int wait_ms = 1000;
      if (idle > std::chrono::nanoseconds::zero()) {
        // Rounded up, so 0.4 ms left becomes a wait of 1 ms instead of counting as expired. With a
        // bound of 10 s and 9.5 s of silence the poll waits at most 500 ms.
        auto left = std::chrono::ceil<std::chrono::milliseconds>(t.last_byte + idle - std::chrono::steady_clock::now());
        if (left <= std::chrono::milliseconds::zero()) {
          idled = true;
          break;
        }
        if (left.count() < wait_ms) wait_ms = static_cast<int>(left.count());
      }
      c->multi_poll(multi, nullptr, 0, wait_ms, nullptr);
      if (ended.load()) break;
    }
    // The callback refers to ended and multi, so its registration ends before either goes out of
    // use.
    reg.reset();
  }
  // The easy handle must leave the multi handle before the header list is freed and before the
  // pair can serve another call.
  c->multi_remove_handle(multi, easy);
  c->slist_free_all(list);
  // errbuf lives on this stack while the handle lives on in the idle list.
  c->easy_setopt(easy, CURLOPT_ERRORBUFFER, nullptr);

  if (t.head_seen) {
    // Covers an answer without a body, for which WriteCallback never delivered the head.
    t.DeliverHead();
    out.head = t.head;
  }
  if (ended.load()) {
    auto st = ctx.Err();
    // The context's own error is reported; Canceled stands in if the flag is set but the context
    // shows no error.
    out.error = st ? Error(Canceled) : st.error();
  } else if (idled) {
    out.error = Error(fmt::format("no byte from the provider for {}", DurationText(idle)), &ErrNetTimeout, {}, {});
  } else if (rc != CURLE_OK && !(t.stopped && rc == CURLE_WRITE_ERROR)) {
    std::string detail = errbuf[0] != '\0' ? std::string(errbuf) : std::string(c->easy_strerror(rc));
    std::string text = fmt::format("Post {}: {}", Quote(URLForText(url)), detail);
    // No timeout is set here, but curl's default connect timeout ends with this code.
    // ErrNetTimeout makes Transient approve another try.
    out.error = rc == CURLE_OPERATION_TIMEDOUT ? Error(text, &ErrNetTimeout, {}, {}) : Error(text);
  }
  Release(std::move(h));
  return out;
}

// Supplies the phrase when the status line has none: "HTTP/2 200" becomes "200 OK".
std::string_view StatusPhrase(int code) {
  switch (code) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 413: return "Request Entity Too Large";
    case 415: return "Unsupported Media Type";
    case 422: return "Unprocessable Entity";
    case 425: return "Too Early";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    default: return "";
  }
}

}  // namespace kiv::llm
