/*
 * Draws bytes from the kernel until the requested span is full and builds strings and UUIDs on
 * that one loop. A failure never reaches the caller: the process aborts.
 */
#include "platform/random/random.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "util/error.h"

namespace torvane {

void random_bytes(std::span<std::uint8_t> out) {
  std::size_t filled = 0;
  // Each round asks for the remainder after `filled`; an empty span makes no call.
  while (filled < out.size()) {
    // Blocks only until the kernel's pool is first initialised, early in boot.
    const ssize_t got = getrandom(out.data() + filled, out.size() - filled, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      std::fprintf(stderr, "torvane: getrandom failed: %s\n", os_error_text(errno).c_str());
      std::abort();
    }
    filled += static_cast<std::size_t>(got);
  }
}

std::string random_bytes(std::size_t count) {
  std::string bytes(count, '\0');
  random_bytes(std::span(reinterpret_cast<std::uint8_t*>(bytes.data()), bytes.size()));
  return bytes;
}

std::string uuid_v4() {
  std::uint8_t b[16];
  random_bytes(b);
  // A byte 0xAB becomes 0x4B here, and 0xFF becomes 0xBF below, which leaves 122 random bits.
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x40);  // version 4
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);  // variant 10xx (RFC 4122)
  static constexpr char digits[] = "0123456789abcdef";
  std::string text;
  text.reserve(36);
  for (int i = 0; i < 16; ++i) {
    // Dashes before bytes 4, 6, 8 and 10 add 4 to the 32 digits: 36 in all.
    if (i == 4 || i == 6 || i == 8 || i == 10) text.push_back('-');
    text.push_back(digits[b[i] >> 4]);
    text.push_back(digits[b[i] & 0x0F]);
  }
  return text;
}

}  // namespace torvane
