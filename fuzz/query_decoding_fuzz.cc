// Paths and query strings of agent requests: a decoded segment is no longer than its text,
// every decoded text is UTF-8 (bad bytes in a query become U+FFFD), and what decodes once
// decodes the same after being percent-encoded again.
#include <string>

#include "fuzz/fuzz_target.h"
#include "lib/http/routes.h"
#include "util/unicode.h"

namespace {

std::string encode_every_byte(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    out += '%';
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz_bytes(data, size);
  if (auto segment = torvane::http::percent_decode_segment(text)) {
    FUZZ_ASSERT(segment->size() <= text.size());
    FUZZ_ASSERT(torvane::is_valid_utf8(*segment));
    auto again = torvane::http::percent_decode_segment(encode_every_byte(*segment));
    FUZZ_ASSERT(again && *again == *segment);
  }
  if (auto pairs = torvane::http::decode_query(text)) {
    std::string encoded;
    for (const auto& [key, value] : *pairs) {
      FUZZ_ASSERT(torvane::is_valid_utf8(key) && torvane::is_valid_utf8(value));
      if (!encoded.empty()) encoded += '&';
      encoded += encode_every_byte(key) + '=' + encode_every_byte(value);
    }
    auto again = torvane::http::decode_query(encoded);
    FUZZ_ASSERT(again && *again == *pairs);
  }
  return 0;
}
