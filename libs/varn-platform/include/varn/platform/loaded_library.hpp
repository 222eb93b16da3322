// A library the program loads while it runs, for a dependency it should pay for only once it is
// used: a library linked to the program is loaded at its start with everything that library
// needs in turn, and their relocated data and load-time work are memory from the first moment.
#pragma once

#include <string>

#include "varn/result.hpp"

namespace varn::platform {

class LoadedLibrary {
 public:
  // Loads the library the system's loader finds by `name` ("libcurl.so.4") with all it needs,
  // binding every symbol now; the loader's own message when it cannot. The library stays loaded
  // until the program ends: one that registers handlers with the C library, as TLS libraries do,
  // cannot be unloaded safely.
  static Result<LoadedLibrary, std::string> open(const std::string& name);

  // The address of the symbol `name`, or null when the library has none.
  void* find(const char* name) const;
  // The function `name` as the pointer type its declaration gives (`decltype(&::curl_easy_init)`),
  // or null when the library has none.
  template <class Function>
  Function function(const char* name) const {
    return reinterpret_cast<Function>(find(name));
  }

 private:
  explicit LoadedLibrary(void* handle) : handle_(handle) {}
  void* handle_;
};

}  // namespace varn::platform
