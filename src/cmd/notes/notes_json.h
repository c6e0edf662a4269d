// Small pieces shared by the writers and readers of the notes records.
#pragma once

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
// A none is written as null.
void append_optional_string(std::string& out, std::string_view key,
                            const std::optional<std::string>& value);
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
