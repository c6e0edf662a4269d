// UTF-8 checked the slow, obvious way, straight from the table of well-formed byte sequences:
// the yardstick for the fast validator.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

namespace torvane::testing {

// Where the first sequence that is not well formed starts (a sequence the input ends inside
// counts), or nothing.
inline std::optional<std::size_t> utf8_first_error(std::string_view text) {
  struct Row {
    unsigned char lead_low, lead_high, second_low, second_high;
    int width;
  };
  static constexpr Row kRows[] = {
      {0x00, 0x7F, 0, 0, 1},       {0xC2, 0xDF, 0x80, 0xBF, 2}, {0xE0, 0xE0, 0xA0, 0xBF, 3},
      {0xE1, 0xEC, 0x80, 0xBF, 3}, {0xED, 0xED, 0x80, 0x9F, 3}, {0xEE, 0xEF, 0x80, 0xBF, 3},
      {0xF0, 0xF0, 0x90, 0xBF, 4}, {0xF1, 0xF3, 0x80, 0xBF, 4}, {0xF4, 0xF4, 0x80, 0x8F, 4},
  };
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  std::size_t i = 0;
  while (i < text.size()) {
    const Row* row = nullptr;
    for (const Row& r : kRows) {
      if (s[i] >= r.lead_low && s[i] <= r.lead_high) row = &r;
    }
    if (row == nullptr || i + static_cast<std::size_t>(row->width) > text.size()) return i;
    if (row->width > 1 && (s[i + 1] < row->second_low || s[i + 1] > row->second_high)) return i;
    for (int k = 2; k < row->width; ++k) {
      if (s[i + static_cast<std::size_t>(k)] < 0x80 || s[i + static_cast<std::size_t>(k)] > 0xBF) return i;
    }
    i += static_cast<std::size_t>(row->width);
  }
  return std::nullopt;
}

}  // namespace torvane::testing
