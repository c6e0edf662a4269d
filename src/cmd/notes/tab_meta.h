// One entry of the session index: what the page needs of a tab before its tab file is read,
// plus every unknown key of the stored entry, kept and written back.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/json.h"
#include "util/json_record.h"

namespace torvane {

struct TabMeta {
  std::string id;  // compared byte for byte; not held to the tab id rule here
  std::string title;
  std::string file_path;  // required here; empty for a note that lives only in the store
  std::optional<std::string> group;
  std::optional<std::string> color;
  std::optional<std::string> category_id;
  std::optional<std::string> type;
  std::optional<json::Value> shell_profile;  // any value; null is none
  std::map<std::string, json::Value> extras;
  friend bool operator==(const TabMeta&, const TabMeta&) = default;
};

// One entry; an object only. A known key repeated is refused when the node came from text.
json::Read<TabMeta> read_tab_meta(const json::Node& node);
// An array of entries; one bad entry refuses the whole list. Also the reader of the
// `index` argument of `save_session_index`.
json::Read<std::vector<TabMeta>> read_tab_metas(const json::Node& node);
// The text of session_index.json: valid UTF-8 holding exactly one array of entries.
json::Read<std::vector<TabMeta>> parse_session_index(std::string_view text);

// Whether `entry` is one of the visible note `id`'s: an entry of that id with an empty
// `file_path` (one with a path shows a file on disk, the page's, never the store's note).
inline bool shows_visible_note(const TabMeta& entry, std::string_view id) {
  return entry.id == id && entry.file_path.empty();
}
// The visible note's entry: the first of `index` that shows it; null when none does.
const TabMeta* visible_entry(const std::vector<TabMeta>& index, std::string_view id);

// A compact array; every key of each entry written, absent values as null, unknown keys after
// `shell_profile` in ascending byte order.
std::string serialize_tab_metas(const std::vector<TabMeta>& list);

}  // namespace torvane
