// libcurl, loaded by the first request rather than with the program: it brings its TLS, LDAP,
// SSH and RTMP libraries along, and their load-time work and relocated data would otherwise be
// memory in every window from its start, though most never download anything.
#pragma once

#include <curl/curl.h>

namespace varn::http::detail {

struct Curl {
  decltype(&::curl_easy_init) easy_init;
  decltype(&::curl_easy_cleanup) easy_cleanup;
  // Unchecked: the header's compile-time check of each option's value type sits on the macro of
  // the linked function.
  decltype(&::curl_easy_setopt) easy_setopt;
  decltype(&::curl_easy_getinfo) easy_getinfo;
  decltype(&::curl_easy_pause) easy_pause;
  decltype(&::curl_easy_strerror) easy_strerror;
  decltype(&::curl_multi_init) multi_init;
  decltype(&::curl_multi_cleanup) multi_cleanup;
  decltype(&::curl_multi_add_handle) multi_add_handle;
  decltype(&::curl_multi_remove_handle) multi_remove_handle;
  decltype(&::curl_multi_perform) multi_perform;
  decltype(&::curl_multi_poll) multi_poll;
  decltype(&::curl_multi_info_read) multi_info_read;
  decltype(&::curl_multi_strerror) multi_strerror;
};

// The library, loaded and set up by the first caller. Throws Error (other) when it cannot be;
// the next caller tries again.
const Curl& curl();

}  // namespace varn::http::detail
