/*
 * Walks the marker segments of a JPEG in file order, remembers which Huffman tables have been
 * defined so far, and checks each scan header against them. Input that ends in the middle of a
 * segment passes, while a malformed segment does not. After a scan header the compressed data is
 * skipped and the walk resumes, so tables defined between two scans count for the later one.
 */
#include "util/jpeg_tables.h"

#include <cstddef>
#include <cstdint>

namespace torvane {

bool jpeg_scans_have_tables(std::string_view bytes) {
  if (!bytes.starts_with("\xFF\xD8")) return true;
  auto at_byte = [&](std::size_t i) { return static_cast<std::uint8_t>(bytes[i]); };
  // The first index is the table class, 0 for DC and 1 for AC; the second is the table id.
  bool defined[2][4] = {};
  bool progressive = false;
  std::size_t at = 2;
  while (at < bytes.size()) {
    if (at_byte(at) != 0xFF) return false;
    while (at < bytes.size() && at_byte(at) == 0xFF) ++at;  // fill bytes
    if (at >= bytes.size()) return true;
    const std::uint8_t marker = at_byte(at++);
    if (marker == 0xD9) return true;
    if (marker == 0xD8 || marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7)) continue;
    if (at + 2 > bytes.size()) return true;  // truncated: the decoder reports it
    // The length counts its own two bytes: 00 1F means 31, so 29 bytes of content follow.
    const std::size_t length = std::size_t{at_byte(at)} << 8 | at_byte(at + 1);
    if (length < 2) return false;
    const std::size_t end = at + length;
    if (end > bytes.size()) return true;
    if (marker == 0xC2 || marker == 0xC6 || marker == 0xCA || marker == 0xCE) progressive = true;
    if (marker == 0xC4) {
      for (std::size_t p = at + 2; p + 17 <= end;) {
        const std::uint8_t cls = at_byte(p) >> 4, id = at_byte(p) & 15;
        std::size_t count = 0;
        for (int i = 1; i <= 16; ++i) count += at_byte(p + i);
        // stb_image writes a table's code sizes and values into arrays of 257 and 256.
        if (cls > 1 || id > 3 || count > 256) return false;
        defined[cls][id] = true;
        // One byte of class and id and sixteen counts make 17; the values follow, then perhaps
        // another table in the same segment.
        p += 17 + count;
      }
    } else if (marker == 0xDA) {
      const std::size_t components = at + 2 < end ? at_byte(at + 2) : 0;
      const std::size_t tail = at + 3 + components * 2;
      if (tail + 3 > end) return false;
      const std::uint8_t spectral_start = at_byte(tail), approximation_high = at_byte(tail + 2) >> 4;
      // In a progressive image a scan starting at coefficient 0 carries DC data, and only its
      // first pass decodes with a table; refinement passes read plain bits.
      const bool needs_dc = !progressive || (spectral_start == 0 && approximation_high == 0);
      const bool needs_ac = !progressive || spectral_start != 0;
      for (std::size_t c = 0; c < components; ++c) {
        const std::uint8_t tables = at_byte(at + 4 + c * 2);
        if ((tables >> 4) > 3 || (tables & 15) > 3) return false;
        if (needs_dc && !defined[0][tables >> 4]) return false;
        if (needs_ac && !defined[1][tables & 15]) return false;
      }
      // The entropy-coded data runs to the next marker that is not a stuffed 0 or a restart.
      at = end;
      while (at + 1 < bytes.size() &&
             !(at_byte(at) == 0xFF && at_byte(at + 1) != 0 && !(at_byte(at + 1) >= 0xD0 && at_byte(at + 1) <= 0xD7))) {
        ++at;
      }
      if (at + 1 >= bytes.size()) return true;
      continue;
    }
    at = end;
  }
  return true;
}

}  // namespace torvane
