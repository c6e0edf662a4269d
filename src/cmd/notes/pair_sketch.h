// A sketch of the adjacent byte pairs a text holds (its ASCII letters lowered), in 4,096 bits:
// a needle holding a pair the text's sketch lacks cannot be in the text, so a search skips the
// text without reading it. Made once per text and kept beside it; a search then reads 512
// bytes of a note that cannot match rather than the whole note.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace torvane {

class PairSketch {
 public:
  // The sketch of `text` as `find_folded` compares it (ASCII capitals as small letters).
  static PairSketch of(std::string_view text);

  // False only when `needle` (lower-cased, as `find_folded` takes it) holds a pair that the
  // text of `*this` does not, so it cannot occur there. A needle of under two bytes may
  // always be there.
  bool may_hold(const PairSketch& needle) const;

 private:
  static constexpr std::size_t kWords = 64;
  std::array<std::uint64_t, kWords> bits_{};
};

}  // namespace torvane
