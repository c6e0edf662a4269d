// A note as the agent interface presents it, built from the tab file and its index entry.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "cmd/notes/note_file.h"
#include "cmd/notes/tab_meta.h"
#include "util/json.h"

namespace torvane {

struct NoteView {
  std::string title;
  std::string content;
  std::vector<json::Value> threads;
  std::vector<json::Value> highlights;
  std::optional<std::string> category_id;
  std::optional<std::string> group;  // the index entry's group, not the tab file's
  std::map<std::string, std::string> images;
  friend bool operator==(const NoteView&, const NoteView&) = default;
};

// Reads nothing else of either record; without an entry, `category_id` and `group` are none.
NoteView build_note_view(const NoteFile& note, const TabMeta* entry);

}  // namespace torvane
