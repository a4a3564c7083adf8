// libcurl, loaded when the first provider call needs it rather than when the program starts:
// only the server calls providers, and linking libcurl pulls some thirty libraries into every
// process, which client commands pay for at each start and the idle server in resident memory.
// The declarations still come from curl's own header; only the symbols are resolved late.
#pragma once

#include <curl/curl.h>

#include <string>

namespace kiv::llm {

struct CurlLib {
  decltype(&::curl_easy_init) easy_init;
  decltype(&::curl_easy_cleanup) easy_cleanup;
  decltype(&::curl_easy_reset) easy_reset;
  decltype(&::curl_easy_setopt) easy_setopt;
  decltype(&::curl_easy_strerror) easy_strerror;
  decltype(&::curl_slist_append) slist_append;
  decltype(&::curl_slist_free_all) slist_free_all;
  decltype(&::curl_multi_init) multi_init;
  decltype(&::curl_multi_cleanup) multi_cleanup;
  decltype(&::curl_multi_add_handle) multi_add_handle;
  decltype(&::curl_multi_remove_handle) multi_remove_handle;
  decltype(&::curl_multi_perform) multi_perform;
  decltype(&::curl_multi_poll) multi_poll;
  decltype(&::curl_multi_wakeup) multi_wakeup;
  decltype(&::curl_multi_info_read) multi_info_read;
  decltype(&::curl_multi_strerror) multi_strerror;
};

// The library, loaded and globally initialised once per process; null when it cannot be loaded,
// with the reason in *why (the same reason on every later call).
const CurlLib* LoadCurl(std::string* why);

}  // namespace kiv::llm
