/*
 * Opens libcurl at run time and fills a table of function pointers from it, once per process. The
 * first LoadCurl call does the work through LoadOnce, which binds each symbol and then runs curl's
 * global initialisation. Later calls get the stored outcome, whether table or reason.
 */
#include "llm/curl_lib.h"

#include <dlfcn.h>

#include <mutex>

#include <fmt/format.h>

namespace kiv::llm {
namespace {

// The soname of libcurl's stable ABI (version 4 since 2006).
constexpr const char* kSoname = "libcurl.so.4";

// The outcome of the single attempt. The table may be partly filled when ok is false, so it is
// handed out only when ok is true.
struct Loaded {
  CurlLib lib{};
  bool ok = false;
  std::string why;
};

// F is deduced from the slot, so the untyped address gets the signature curl's header declares. On
// failure the slot keeps its old value.
template <typename F>
bool Bind(void* so, const char* name, F& slot, std::string& why) {
  void* sym = ::dlsym(so, name);
  if (sym == nullptr) {
    why = fmt::format("{} has no symbol {}", kSoname, name);
    return false;
  }
  slot = reinterpret_cast<F>(sym);
  return true;
}

Loaded LoadOnce() {
  Loaded l;
  // Never unloaded: handles and threads of the library may outlive any owner we could name.
  void* so = ::dlopen(kSoname, RTLD_NOW | RTLD_LOCAL);
  if (so == nullptr) {
    const char* err = ::dlerror();
    l.why = fmt::format("cannot load the HTTP client library {} ({}): install libcurl (Debian: libcurl4)", kSoname,
                        err != nullptr ? err : "unknown reason");
    return l;
  }
  CurlLib& c = l.lib;
  decltype(&::curl_global_init) global_init = nullptr;
  // The chain stops at the first missing symbol, so the reason names that one.
  bool ok = Bind(so, "curl_global_init", global_init, l.why) && Bind(so, "curl_easy_init", c.easy_init, l.why) &&
            Bind(so, "curl_easy_cleanup", c.easy_cleanup, l.why) && Bind(so, "curl_easy_reset", c.easy_reset, l.why) &&
            Bind(so, "curl_easy_setopt", c.easy_setopt, l.why) &&
            Bind(so, "curl_easy_strerror", c.easy_strerror, l.why) &&
            Bind(so, "curl_slist_append", c.slist_append, l.why) &&
            Bind(so, "curl_slist_free_all", c.slist_free_all, l.why) &&
            Bind(so, "curl_multi_init", c.multi_init, l.why) && Bind(so, "curl_multi_cleanup", c.multi_cleanup, l.why) &&
            Bind(so, "curl_multi_add_handle", c.multi_add_handle, l.why) &&
            Bind(so, "curl_multi_remove_handle", c.multi_remove_handle, l.why) &&
            Bind(so, "curl_multi_perform", c.multi_perform, l.why) && Bind(so, "curl_multi_poll", c.multi_poll, l.why) &&
            Bind(so, "curl_multi_wakeup", c.multi_wakeup, l.why) &&
            Bind(so, "curl_multi_info_read", c.multi_info_read, l.why) &&
            Bind(so, "curl_multi_strerror", c.multi_strerror, l.why);
  if (!ok) return l;
  // Must succeed before the table is given out, as curl needs it ahead of other calls.
  if (CURLcode rc = global_init(CURL_GLOBAL_DEFAULT); rc != CURLE_OK) {
    l.why = fmt::format("{}: global initialisation failed (code {})", kSoname, static_cast<int>(rc));
    return l;
  }
  l.ok = true;
  return l;
}

}  // namespace

const CurlLib* LoadCurl(std::string* why) {
  // Concurrent first callers wait for one load. A failure is kept too: installing the library
  // later has no effect until the process restarts.
  static std::once_flag once;
  static Loaded loaded;
  std::call_once(once, [] { loaded = LoadOnce(); });
  if (!loaded.ok) {
    if (why != nullptr) *why = loaded.why;
    return nullptr;
  }
  return &loaded.lib;
}

}  // namespace kiv::llm
