// Errors as values. Every fallible function returns `Result<T>`; the message is the text that
// reaches the page or an agent unchanged, callers add their own context in front of it.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <utility>

namespace torvane {

struct Error {
  std::string message;
  int os_code = 0;  // the errno when the failure came from the operating system, else 0

  // "{strerror} (os error {n})", the form every system error takes.
  static Error os(int errnum);
  static Error text(std::string message) { return Error{std::move(message), 0}; }

  // "{prefix}: {message}", keeping the os code.
  Error with_context(std::string_view prefix) const;
};

template <class T = void>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> fail(std::string message) {
  return std::unexpected(Error::text(std::move(message)));
}
inline std::unexpected<Error> fail_os(int errnum) { return std::unexpected(Error::os(errnum)); }

// For TV_TRY_MAP: the error with "{prefix}: " in front.
inline auto add_context(std::string prefix) {
  return [prefix = std::move(prefix)](const Error& error) { return error.with_context(prefix); };
}

// The operating system's message for an errno followed by " (os error {n})".
std::string os_error_text(int errnum);

}  // namespace torvane

#include "util/try.h"
