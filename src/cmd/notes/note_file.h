// A tab file as the agent interface sees it: the nine known keys typed, threads and highlights
// unchecked, and every other key kept so that an agent's write never loses what another writer
// stored.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/json.h"
#include "util/json_record.h"

namespace torvane {

struct NoteFile {
  std::string title;
  std::string content;
  std::string file_path;  // empty for a note that lives only in the store
  bool is_dirty = false;
  std::optional<std::string> group;
  std::optional<std::string> color;
  std::vector<json::Value> threads;     // shaped like Thread by convention
  std::vector<json::Value> highlights;  // shaped like Highlight by convention
  std::map<std::string, std::string> images;
  std::map<std::string, json::Value> extras;  // unknown keys, written back after the known ones
  friend bool operator==(const NoteFile&, const NoteFile&) = default;
};

// The whole text of a tab file: valid UTF-8 holding exactly one JSON object. `title` and
// `content` are required, null stands only for `group` and `color`, a known key given twice
// makes the file unreadable, an unknown key given twice keeps its last value. No array form.
json::Read<NoteFile> parse_note_file(std::string_view text);

// Compact: the nine keys in their order (`group` and `color` null when absent), then the
// unknown keys in ascending byte order.
std::string write_note_file(const NoteFile& note);

}  // namespace torvane
