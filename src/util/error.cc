#include "util/error.h"

#include <cstring>

#include <fmt/format.h>

namespace torvane {

std::string os_error_text(int errnum) {
  char buffer[256];
  // GNU strerror_r: returns a pointer that may or may not be into buffer.
  const char* text = strerror_r(errnum, buffer, sizeof buffer);
  return fmt::format("{} (os error {})", text, errnum);
}

Error Error::os(int errnum) { return Error{os_error_text(errnum), errnum}; }

Error Error::with_context(std::string_view prefix) const {
  return Error{fmt::format("{}: {}", prefix, message), os_code, kind, position};
}

std::string Error::placed_text() const {
  if (!position) return message;
  return fmt::format("{} at line {} column {}", message, position->line, position->column);
}

}  // namespace torvane
