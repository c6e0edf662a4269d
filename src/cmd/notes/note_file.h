// A tab file as the agent interface sees it: the file form of the tab record.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/notes/tab_record.h"
#include "util/json.h"
#include "util/json_record.h"

namespace torvane {

using NoteFile = TabRecord<json::Value, json::Value>;  // threads and highlights shaped by convention only

// The whole text of a tab file: valid UTF-8 holding exactly one JSON object. `title` and
// `content` are required, null stands only for `group` and `color`, a known key given twice
// makes the file unreadable, an unknown key given twice keeps its last value. No array form.
json::Read<NoteFile> parse_note_file(std::string_view text);

// Compact: the nine keys in their order (`group` and `color` null when absent), then the
// unknown keys in ascending byte order.
std::string note_file_text(const NoteFile& note);

}  // namespace torvane
