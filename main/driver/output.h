// The driver's output: each reply, event, channel send and shown dialog as one JSON line on
// standard output. Lines written from several threads never interleave, and a large reply goes
// out without a second copy of it in memory.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

#include "core/invocation.h"

namespace torvane::driver {

// One line made of `pieces` (empty ones skipped), written whole with its newline.
void write_line(std::initializer_list<std::string_view> pieces);
void print_line(std::string_view line);

// `text` as a JSON string.
std::string json_text(std::string_view text);
// {"error": TEXT}
std::string error_line(std::string_view text);
void print_error(std::string_view text);

// {"ok": VALUE}, {"bytes": BASE64} or {"error": TEXT}, as the reply is.
void print_reply(const Reply& reply);

}  // namespace torvane::driver
