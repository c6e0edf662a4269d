// What the readers of the stored notes files share.
#pragma once

#include <string_view>

#include "util/json.h"
#include "util/json_record.h"

namespace torvane::notes_json {

// The strict parse of a whole stored file; bytes that are not UTF-8 are refused first.
json::Read<json::Node> read_text_node(std::string_view text);

}  // namespace torvane::notes_json
