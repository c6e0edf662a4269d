// SipHash-1-3 (one compression round, three finalisation rounds) over bytes, the variant
// CPython uses for hash(bytes): with a zero key it matches `hash(b"...") % 2**64` under
// PYTHONHASHSEED=0, which gives outside test vectors.
#pragma once

#include <cstdint>
#include <string_view>

namespace torvane {

std::uint64_t siphash13(std::uint64_t k0, std::uint64_t k1, std::string_view bytes);

// Feeds pieces one after the other; the hash equals siphash13 of their concatenation.
class SipHash13 {
 public:
  SipHash13(std::uint64_t k0, std::uint64_t k1);
  SipHash13& update(std::string_view bytes);
  std::uint64_t finish() const;

 private:
  void compress(std::uint64_t m);
  std::uint64_t v0_, v1_, v2_, v3_;
  std::uint64_t tail_ = 0;     // bytes of the incomplete block, little-endian
  std::uint64_t length_ = 0;   // bytes fed so far
};

}  // namespace torvane
