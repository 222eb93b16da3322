/*
 * Loads libcurl at run time and fills a table of its functions for the client to call. load()
 * opens the library, looks up each entry and runs the global set-up before the table is handed
 * out. curl() keeps the table in a function-local static, so threads making the first request
 * together wait for one load and later callers share its result.
 */
#include "curl_library.hpp"

#include <string>

#include "varn/http/client.hpp"
#include "varn/platform/loaded_library.hpp"

namespace varn::http::detail {
namespace {

// The name of libcurl's interface since version 7.16.
constexpr const char* kLibrary = "libcurl.so.4";

// Throws at the first name not found, so no table with an empty slot reaches a caller. The slot's
// type fixes the type looked up.
template <class Function>
void bind(const platform::LoadedLibrary& library, const char* name, Function& slot) {
  slot = library.function<Function>(name);
  if (!slot) throw Error(ErrorKind::missing_library, std::string(kLibrary) + " has no " + name);
}

Curl load() {
  auto library = platform::LoadedLibrary::open(kLibrary);
  if (!library) throw Error(ErrorKind::missing_library, "could not load the https library: " + library.error());
  const platform::LoadedLibrary& l = *library;
  Curl c{};
  bind(l, "curl_easy_init", c.easy_init);
  bind(l, "curl_easy_cleanup", c.easy_cleanup);
  bind(l, "curl_easy_setopt", c.easy_setopt);
  bind(l, "curl_easy_getinfo", c.easy_getinfo);
  bind(l, "curl_easy_pause", c.easy_pause);
  bind(l, "curl_easy_strerror", c.easy_strerror);
  bind(l, "curl_multi_init", c.multi_init);
  bind(l, "curl_multi_cleanup", c.multi_cleanup);
  bind(l, "curl_multi_add_handle", c.multi_add_handle);
  bind(l, "curl_multi_remove_handle", c.multi_remove_handle);
  bind(l, "curl_multi_perform", c.multi_perform);
  bind(l, "curl_multi_poll", c.multi_poll);
  bind(l, "curl_multi_info_read", c.multi_info_read);
  bind(l, "curl_multi_strerror", c.multi_strerror);
  // Used only here, so it stays out of the table. It has to succeed before the first handle is
  // made.
  decltype(&::curl_global_init) global_init = nullptr;
  bind(l, "curl_global_init", global_init);
  if (global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) throw Error(ErrorKind::other, "could not set up the http client");
  return c;
}

}  // namespace

const Curl& curl() {
  // A throwing initialiser leaves the value unset, so a later request tries again.
  static const Curl kCurl = load();
  return kCurl;
}

}  // namespace varn::http::detail
