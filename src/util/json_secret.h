// A secret's text in records: read and written as a JSON string, held as SecretText so that
// every copy a record makes is wiped where it ends; and the glue for values and texts that hold
// one on their way to and from a file or a reply.
#pragma once

#include <cstddef>
#include <string>
#include <utility>

#include "util/json_record.h"
#include "util/json_write.h"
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

// Wipes every string of the value it watches when the scope ends, on every way out.
class WipeStringsAtExit {
 public:
  explicit WipeStringsAtExit(Value& value) : value_(value) {}
  WipeStringsAtExit(const WipeStringsAtExit&) = delete;
  WipeStringsAtExit& operator=(const WipeStringsAtExit&) = delete;
  ~WipeStringsAtExit() { wipe_strings(value_); }

 private:
  Value& value_;
};

// The record as compact text (`append_record`) in a buffer it never outgrows, so no buffer let
// go holds the secret. The text is first written with the secret left out: the room that
// writing came to ask for, with the secret's escaped form at its longest and the escaper's
// working room, is all the real one can ask for, since the secret moves what follows it by at
// most its own length.
template <class R>
std::string secret_record_text(R record, SecretText R::*secret, const RecordFields<R>& record_fields) {
  SecretText held = std::move(record.*secret);
  const std::size_t rest = record_text(record, record_fields).capacity();
  std::string out;
  out.reserve(rest + 6 * held.text().size() + kEscapeSlack);
  record.*secret = std::move(held);
  append_record(out, record, record_fields);
  return out;
}

}  // namespace torvane::json
