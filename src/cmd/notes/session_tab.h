// A tab as the page sends and receives it: the page's form of the tab record.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/notes/annotations.h"
#include "cmd/notes/tab_record.h"
#include "util/json.h"
#include "util/json_record.h"

namespace torvane {

using SessionTab = TabRecord<Thread, Highlight>;

// One element of `save_tabs_bulk`'s `tabs`: an object {id, tab} or the array [id, tab].
struct SaveTabRequest {
  std::string id;
  SessionTab tab;
};

// Object form, or array form in key order where the values after `is_dirty` may be left off.
json::Read<SessionTab> read_session_tab(const json::Node& node);
// A whole tab file: exactly one object or array, white space around it allowed.
json::Read<SessionTab> parse_session_tab(std::string_view text);
json::Read<SaveTabRequest> read_save_tab_request(const json::Node& node);

// Compact, the nine keys in order, `group` and `color` null when absent, annotations by
// their own writers.
std::string serialize_session_tab(const SessionTab& tab);

namespace json {
template <>
struct Decoder<SessionTab> {
  static Read<SessionTab> read(const Node& n) { return read_session_tab(n); }
};
template <>
struct Decoder<SaveTabRequest> {
  static Read<SaveTabRequest> read(const Node& n) { return read_save_tab_request(n); }
};
}  // namespace json

}  // namespace torvane
