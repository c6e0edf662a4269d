// A secret's text in records: read and written as a JSON string, held as SecretText so that
// every copy a record makes is wiped where it ends.
#pragma once

#include "util/json_record.h"
#include "util/secret_wipe.h"

namespace torvane::json {

template <>
struct Appender<SecretText> {
  static void append(std::string& out, const SecretText& value) { append_json_string(out, value.text()); }
};
template <>
struct Decoder<SecretText> {
  static Read<SecretText> read(const Node& node) { return SecretText(TV_TRY(read_string(node))); }
};
template <>
struct Encoder<SecretText> {
  static OrderedValue write(const SecretText& value) { return OrderedValue(value.text()); }
};

}  // namespace torvane::json
