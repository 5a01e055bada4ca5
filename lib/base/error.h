// Errors as values.
//
// An Error carries one text, the text a user is shown.  Operations that can
// fail return Status (no value) or Result<T>; errors travel up unchanged.
//
// Thread safety: values; no shared state.
#pragma once

#include <expected>
#include <string>
#include <utility>

namespace base {

class Error {
 public:
  Error() = default;
  explicit Error(std::string text) : text_(std::move(text)) {}

  const std::string& text() const { return text_; }

  friend bool operator==(const Error& a, const Error& b) { return a.text_ == b.text_; }

 private:
  std::string text_;
};

using Status = std::expected<void, Error>;
template <typename T>
using Result = std::expected<T, Error>;

// Fail("x") converts to any Status or Result<T>.
inline std::unexpected<Error> Fail(std::string text) { return std::unexpected<Error>(Error(std::move(text))); }
inline std::unexpected<Error> Fail(Error e) { return std::unexpected<Error>(std::move(e)); }

// OK() is a successful Status.
inline Status OK() { return {}; }

// Text of errno `err` as the C library spells it ("No such file or directory").
std::string ErrnoText(int err);

}  // namespace base
