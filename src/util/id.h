// The check every tab and terminal id passes before it becomes part of a file name or a map key.
#pragma once

#include <string_view>

#include "util/error.h"

namespace torvane {

// 1 to 64 bytes from A-Z, a-z, 0-9, '_' and '-'. The length is checked first, so an id that is
// both too long and badly formed gets the length message.
Result<std::string_view> validate_id(std::string_view id);

}  // namespace torvane
