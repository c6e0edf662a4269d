// Small pieces shared by the writers and readers of the notes records.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "util/json.h"
#include "util/json_record.h"

namespace torvane::notes_json {

// `"key":` with the key escaped.
void append_key(std::string& out, std::string_view key);
void append_string(std::string& out, std::string_view key, std::string_view value);
void append_number(std::string& out, std::string_view key, std::uint64_t value);
// A none is written as null.
void append_optional_string(std::string& out, std::string_view key,
                            const std::optional<std::string>& value);
// The six members a tab file and a page tab begin with, in that order, followed by a comma.
template <class Tab>
void append_tab_head(std::string& out, const Tab& tab) {
  append_string(out, "title", tab.title);
  out += ',';
  append_string(out, "content", tab.content);
  out += ',';
  append_string(out, "file_path", tab.file_path);
  out += ',';
  append_key(out, "is_dirty");
  out += tab.is_dirty ? "true" : "false";
  out += ',';
  append_optional_string(out, "group", tab.group);
  out += ',';
  append_optional_string(out, "color", tab.color);
  out += ',';
}
// Generic values come out compact, object members in ascending byte order.
void append_value(std::string& out, std::string_view key, const json::Value& value);
// Each unknown key, preceded by a comma, in ascending byte order.
void append_extras(std::string& out, const std::map<std::string, json::Value>& extras);
void append_images(std::string& out, const std::map<std::string, std::string>& images);

// The members of an object value as a map (empty for anything but an object).
std::map<std::string, json::Value> extras_map(const json::Value& object);

// The strict parse of a whole stored file; bytes that are not UTF-8 are refused first.
json::Read<json::Node> read_text_node(std::string_view text);

}  // namespace torvane::notes_json
