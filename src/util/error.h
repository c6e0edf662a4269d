// Errors as values. Every fallible function returns `Result<T>`; the message is the text that
// reaches the page or an agent unchanged, callers add their own context in front of it.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace torvane {

// A place in a text. `line` counts from 1; `column` is the number of bytes of that line up to
// the place, so the place just after a line's first byte is column 1 and a line's start is 0.
struct TextPosition {
  std::size_t line = 0;
  std::size_t column = 0;
  friend bool operator==(const TextPosition&, const TextPosition&) = default;
};

// A failure's case where a caller must tell failures apart: a value of an area's enum together
// with that enum's identity, so that equal values of two enums are never the same kind, and an
// error that carries none matches no kind at all.
class ErrorKind {
 public:
  ErrorKind() = default;
  template <class Kind>
    requires std::is_enum_v<Kind>
  static ErrorKind of(Kind kind) {
    return ErrorKind(&family_tag<Kind>, static_cast<long long>(kind));
  }
  template <class Kind>
    requires std::is_enum_v<Kind>
  bool is(Kind kind) const {
    return family_ == &family_tag<Kind> && value_ == static_cast<long long>(kind);
  }
  bool empty() const { return family_ == nullptr; }
  friend bool operator==(const ErrorKind&, const ErrorKind&) = default;

 private:
  // One object per enum type: its address is the enum's identity.
  template <class Kind>
  static constexpr char family_tag = 0;
  ErrorKind(const void* family, long long value) : family_(family), value_(value) {}
  const void* family_ = nullptr;
  long long value_ = 0;
};

struct Error {
  std::string message;
  int os_code = 0;  // the errno when the failure came from the operating system, else 0
  ErrorKind kind;   // empty when there is no case to tell
  std::optional<TextPosition> position;  // where in a text read the fault is, when known

  // "{strerror} (os error {n})", the form every system error takes.
  static Error os(int errnum);
  static Error text(std::string message) { return Error{std::move(message), 0}; }
  static Error at(std::string message, std::optional<TextPosition> position) {
    return Error{std::move(message), 0, {}, position};
  }
  template <class Kind>
    requires std::is_enum_v<Kind>
  static Error of_kind(Kind kind, Error error) {
    error.kind = ErrorKind::of(kind);
    return error;
  }

  template <class Kind>
    requires std::is_enum_v<Kind>
  bool is(Kind kind_wanted) const {
    return kind.is(kind_wanted);
  }

  // "{prefix}: {message}", keeping the os code, the kind and the position.
  Error with_context(std::string_view prefix) const;

  // "{message} at line {line} column {column}" when the position is known, else the message.
  std::string placed_text() const;

  friend bool operator==(const Error&, const Error&) = default;
};

// The value or the error. A class of its own (not an alias) so that a dropped Result is a
// compile error: a failure is handled, passed on, or dropped with a `(void)` and a reason.
template <class T = void>
class [[nodiscard]] Result : public std::expected<T, Error> {
 public:
  using Base = std::expected<T, Error>;
  using Base::Base;
  Result() = default;
  Result(const Base& other) : Base(other) {}
  Result(Base&& other) : Base(std::move(other)) {}
};

inline std::unexpected<Error> fail(std::string message) {
  return std::unexpected(Error::text(std::move(message)));
}
inline std::unexpected<Error> fail_os(int errnum) { return std::unexpected(Error::os(errnum)); }
template <class Kind>
  requires std::is_enum_v<Kind>
std::unexpected<Error> fail_kind(Kind kind, Error error) {
  return std::unexpected(Error::of_kind(kind, std::move(error)));
}

// For TV_TRY_MAP: the error with "{prefix}: " in front.
inline auto add_context(std::string prefix) {
  return [prefix = std::move(prefix)](const Error& error) { return error.with_context(prefix); };
}

// The operating system's message for an errno followed by " (os error {n})".
std::string os_error_text(int errnum);

}  // namespace torvane

#include "util/try.h"
