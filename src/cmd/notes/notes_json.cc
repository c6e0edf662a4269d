#include "cmd/notes/notes_json.h"

#include "util/json_write.h"
#include "util/unicode.h"

namespace torvane::notes_json {

void append_key(std::string& out, std::string_view key) {
  json::append_json_string(out, key);
  out += ':';
}

void append_string(std::string& out, std::string_view key, std::string_view value) {
  append_key(out, key);
  json::append_json_string(out, value);
}

void append_number(std::string& out, std::string_view key, std::uint64_t value) {
  append_key(out, key);
  out += std::to_string(value);
}

void append_optional_string(std::string& out, std::string_view key,
                            const std::optional<std::string>& value) {
  append_key(out, key);
  if (value) {
    json::append_json_string(out, *value);
  } else {
    out += "null";
  }
}

void append_value(std::string& out, std::string_view key, const json::Value& value) {
  append_key(out, key);
  out += json::write_compact(value);
}

void append_extras(std::string& out, const std::map<std::string, json::Value>& extras) {
  for (const auto& [key, value] : extras) {
    out += ',';
    append_value(out, key, value);
  }
}

void append_images(std::string& out, const std::map<std::string, std::string>& images) {
  out += '{';
  bool first = true;
  for (const auto& [name, text] : images) {
    if (!first) out += ',';
    first = false;
    append_string(out, name, text);
  }
  out += '}';
}

std::map<std::string, json::Value> extras_map(const json::Value& object) {
  std::map<std::string, json::Value> out;
  if (!object.is_object()) return out;
  for (const auto& [key, value] : object.items()) out.emplace(key, value);
  return out;
}

json::Read<json::Node> read_text_node(std::string_view text) {
  if (!is_valid_utf8(text)) {
    return std::unexpected(Error::text("stream did not contain valid UTF-8"));
  }
  return json::read_node(text);
}

}  // namespace torvane::notes_json
