/*
 * Sets one hashed bit per adjacent byte pair, then compares sketches by mask. Colliding pairs can
 * only make `may_hold` answer true needlessly, never false wrongly.
 */
#include "cmd/notes/pair_sketch.h"

#include "util/ascii.h"

namespace torvane {
namespace {

constexpr unsigned lower_ascii(unsigned char c) { return static_cast<unsigned char>(ascii_lower(static_cast<char>(c))); }

// The bit of a pair: its 16 bits spread by a multiplicative hash, top 12 bits kept.
constexpr unsigned pair_bit(unsigned first, unsigned second) {
  // The product wraps at 32 bits, so the shift leaves 0 to 4095.
  return static_cast<unsigned>(((first << 8 | second) * 0x9E3779B1u) >> 20);
}

}  // namespace

PairSketch PairSketch::of(std::string_view text) {
  PairSketch sketch;
  if (text.size() < 2) return sketch;
  unsigned previous = lower_ascii(static_cast<unsigned char>(text[0]));
  for (std::size_t i = 1; i < text.size(); ++i) {
    const unsigned current = lower_ascii(static_cast<unsigned char>(text[i]));
    const unsigned bit = pair_bit(previous, current);
    // Bit 130, for example, is bit 2 of word 2.
    sketch.bits_[bit / 64] |= std::uint64_t{1} << (bit % 64);
    previous = current;
  }
  return sketch;
}

bool PairSketch::may_hold(const PairSketch& needle) const {
  std::uint64_t missing = 0;
  // Collects needle bits the text lacks; an empty needle sketch leaves none.
  for (std::size_t i = 0; i < kWords; ++i) missing |= needle.bits_[i] & ~bits_[i];
  return missing == 0;
}

}  // namespace torvane
