#include <dlfcn.h>

#include "varn/platform/loaded_library.hpp"

namespace varn::platform {

Result<LoadedLibrary, std::string> LoadedLibrary::open(const std::string& name) {
  // Local: its symbols serve only the lookups made through find(), never the program's own.
  void* handle = ::dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    const char* why = ::dlerror();
    return std::string(why ? why : name + ": cannot be loaded");
  }
  return LoadedLibrary(handle);
}

void* LoadedLibrary::find(const char* name) const { return ::dlsym(handle_, name); }

}  // namespace varn::platform
