/*
 * Accepts or refuses an id by its length and characters; on success the caller gets its own view
 * back, valid only while its text lives.
 */
#include "util/id.h"

#include <fmt/format.h>

namespace torvane {

Result<std::string_view> validate_id(std::string_view id) {
  if (id.empty() || id.size() > 64) return fail(fmt::format("invalid id (length {})", id.size()));
  for (unsigned char c : id) {
    bool allowed = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                   c == '_' || c == '-';
    if (!allowed) return fail("invalid id: only A-Z, a-z, 0-9, '_' and '-' are allowed");
  }
  return id;
}

}  // namespace torvane
