/*
 * Hashes bytes as little-endian 64-bit words, each mixed into four lanes. Bytes short of a word
 * wait in `tail_`, placed by `length_` modulo 8, so how the input is split into updates does not
 * matter. Finishing works on a copy, so feeding can go on.
 */
#include "util/siphash.h"

#include <bit>
#include <cstring>

namespace torvane {
namespace {

constexpr std::uint64_t rotl(std::uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

struct Lanes {
  // References, so a round changes the hasher's state in place.
  std::uint64_t& v0;
  std::uint64_t& v1;
  std::uint64_t& v2;
  std::uint64_t& v3;
  void round() {
    v0 += v1; v1 = rotl(v1, 13); v1 ^= v0; v0 = rotl(v0, 32);
    v2 += v3; v3 = rotl(v3, 16); v3 ^= v2;
    v0 += v3; v3 = rotl(v3, 21); v3 ^= v0;
    v2 += v1; v1 = rotl(v1, 17); v1 ^= v2; v2 = rotl(v2, 32);
  }
};

}  // namespace

SipHash13::SipHash13(std::uint64_t k0, std::uint64_t k1)
    : v0_(k0 ^ 0x736f6d6570736575ULL),
      v1_(k1 ^ 0x646f72616e646f6dULL),
      v2_(k0 ^ 0x6c7967656e657261ULL),
      v3_(k1 ^ 0x7465646279746573ULL) {}

void SipHash13::compress(std::uint64_t m) {
  v3_ ^= m;
  Lanes{v0_, v1_, v2_, v3_}.round();
  v0_ ^= m;
}

SipHash13& SipHash13::update(std::string_view bytes) {
  std::size_t at = 0;
  // Fill the pending block first, then take whole blocks straight from the input.
  while (at < bytes.size() && length_ % 8 != 0) {
    // With `length_` at 10 the byte is shifted by 16, the block's third place.
    tail_ |= std::uint64_t(static_cast<unsigned char>(bytes[at++])) << (8 * (length_ % 8));
    if (++length_ % 8 == 0) {
      compress(tail_);
      tail_ = 0;
    }
  }
  static_assert(std::endian::native == std::endian::little, "blocks are read as little-endian words");
  // Either no block is pending here or the input is used up.
  for (; at + 8 <= bytes.size(); at += 8) {
    std::uint64_t m;
    std::memcpy(&m, bytes.data() + at, 8);
    compress(m);
    length_ += 8;
  }
  for (; at < bytes.size(); ++at) {
    tail_ |= std::uint64_t(static_cast<unsigned char>(bytes[at])) << (8 * (length_ % 8));
    ++length_;
  }
  return *this;
}

std::uint64_t SipHash13::finish() const {
  SipHash13 s = *this;
  // At most seven bytes are pending, so the top byte is free for the length modulo 256: 300 gives
  // 44.
  s.compress(s.tail_ | ((s.length_ & 0xff) << 56));
  s.v2_ ^= 0xff;
  Lanes lanes{s.v0_, s.v1_, s.v2_, s.v3_};
  for (int i = 0; i < 3; ++i) lanes.round();
  return s.v0_ ^ s.v1_ ^ s.v2_ ^ s.v3_;
}

std::uint64_t siphash13(std::uint64_t k0, std::uint64_t k1, std::string_view bytes) {
  return SipHash13(k0, k1).update(bytes).finish();
}

}  // namespace torvane
