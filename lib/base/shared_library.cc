#include "base/shared_library.h"

#include <dlfcn.h>

namespace base {

Result<SharedLibrary> SharedLibrary::Open(const char* file) {
  void* handle = ::dlopen(file, RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* why = ::dlerror();
    return Fail(std::string("cannot load ") + file + " (" + (why ? why : "unknown") + ")");
  }
  return SharedLibrary(handle);
}

void* SharedLibrary::Symbol(const char* name) const { return ::dlsym(handle_, name); }

}  // namespace base
