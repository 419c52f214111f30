// Shared libraries by dlopen.
#include <dlfcn.h>

#include "platform/library.h"

namespace upd::platform {

void* load_library(const char* name, std::string* why) {
  // A bare name is looked for in the system's library path only.
  void* library = dlopen(name, RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) {
    const char* text = dlerror();
    *why = text != nullptr ? text : "cannot be loaded";
  }
  return library;
}

void* library_symbol(void* library, const char* symbol) { return dlsym(library, symbol); }

}  // namespace upd::platform
