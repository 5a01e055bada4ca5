// Shared libraries opened at run time, for facilities that most runs of a
// program never use: linking such a library, with the libraries that it
// needs in turn, would make every run pay for loading them.
//
// A library once opened is never closed, so the functions taken from it
// stay valid for the life of the process.
//
// Thread safety: SharedLibrary's members may be called from several threads
// at once; so may LazyApi::Get.
#pragma once

#include <mutex>
#include <string>

#include "base/error.h"

namespace base {

class SharedLibrary {
 public:
  // Opens `file` (a name the dynamic loader looks up, "libz.so.1"), every
  // symbol resolved now and none made global.  The error reads
  // "cannot load FILE (the loader's reason)".
  static Result<SharedLibrary> Open(const char* file);

  // Sets `f` to the function `name` of the library; false, with `f` null,
  // when the library has no such symbol.
  template <typename F>
  bool Bind(const char* name, F& f) const {
    f = reinterpret_cast<F>(Symbol(name));
    return f != nullptr;
  }

 private:
  explicit SharedLibrary(void* handle) : handle_(handle) {}
  void* Symbol(const char* name) const;

  void* handle_;
};

// A table of functions from a shared library (Api: a struct of function
// pointers), loaded the first time it is asked for.  Meant to live in a
// function-local static, so that it is made on first use too.
template <typename Api>
class LazyApi {
 public:
  // Fills `api` from `lib`, or fails with a text that says what is wrong
  // (functions missing, an initialisation that failed).
  using Binder = Status (*)(const SharedLibrary& lib, Api& api);

  // `install` follows the error when `file` cannot be opened, telling what
  // to install ("install libz (Debian: zlib1g)").
  LazyApi(const char* file, const char* install, Binder bind) : file_(file), install_(install), bind_(bind) {}
  LazyApi(const LazyApi&) = delete;
  LazyApi& operator=(const LazyApi&) = delete;

  // The table.  The first call opens the library and binds the table; the
  // others, in any thread, wait for that and get its outcome, a failure
  // included: the library is not tried again.
  Result<const Api*> Get() {
    std::call_once(once_, [this] {
      auto lib = SharedLibrary::Open(file_);
      if (!lib) {
        status_ = Fail(lib.error().text() + "; " + install_);
        return;
      }
      status_ = bind_(*lib, api_);
    });
    if (!status_) return Fail(status_.error());
    return &api_;
  }

 private:
  const char* const file_;
  const char* const install_;
  const Binder bind_;
  std::once_flag once_;
  Status status_;
  Api api_{};
};

}  // namespace base
