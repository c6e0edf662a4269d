#include "cmd/etapi/notes_read/folded_find.h"

#include <array>

#include "util/ascii.h"
#include "util/cpu_features.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace torvane {
namespace {

constexpr unsigned char lower_ascii(unsigned char c) { return static_cast<unsigned char>(ascii_lower(static_cast<char>(c))); }

// How common a byte is in note text, higher for more common: candidates are filtered on the
// two rarest bytes of the needle, so that a common first letter does not stop the scan at every
// word. UTF-8 lead bytes repeat in every character of a script; continuation bytes tell the
// characters apart.
constexpr std::array<unsigned char, 256> kByteRank = [] {
  std::array<unsigned char, 256> rank{};
  for (int c = 0; c < 256; ++c) rank[c] = 40;
  for (int c = 0x80; c < 0xC0; ++c) rank[c] = 120;
  for (int c = 0xC2; c < 0xF5; ++c) rank[c] = 250;
  constexpr std::string_view by_frequency = "etaoinshrdlcumwfgypbvkjxqz";
  for (std::size_t i = 0; i < by_frequency.size(); ++i) rank[static_cast<unsigned char>(by_frequency[i])] = static_cast<unsigned char>(240 - 8 * i);
  for (char c : std::string_view("0123456789")) rank[static_cast<unsigned char>(c)] = 60;
  for (char c : std::string_view(".,-\n")) rank[static_cast<unsigned char>(c)] = 150;
  rank[' '] = 255;
  return rank;
}();

bool equal_folded(const char* at, std::string_view needle) {
  for (std::size_t i = 0; i < needle.size(); ++i) {
    if (lower_ascii(static_cast<unsigned char>(at[i])) != static_cast<unsigned char>(needle[i])) return false;
  }
  return true;
}

// The needle offsets of its two rarest bytes (the same offset twice for a needle of one byte).
std::pair<std::size_t, std::size_t> filter_offsets(std::string_view needle) {
  std::size_t first = 0;
  for (std::size_t i = 1; i < needle.size(); ++i) {
    if (kByteRank[static_cast<unsigned char>(needle[i])] < kByteRank[static_cast<unsigned char>(needle[first])]) first = i;
  }
  std::size_t second = first;
  for (std::size_t i = 0; i < needle.size(); ++i) {
    if (i == first || needle[i] == needle[first]) continue;
    if (second == first || kByteRank[static_cast<unsigned char>(needle[i])] < kByteRank[static_cast<unsigned char>(needle[second])]) second = i;
  }
  return {first, second};
}

std::size_t find_scalar(std::string_view hay, std::string_view needle, std::size_t from, std::size_t p1) {
  const auto c1 = static_cast<unsigned char>(needle[p1]);
  for (std::size_t i = from; i + needle.size() <= hay.size(); ++i) {
    if (lower_ascii(static_cast<unsigned char>(hay[i + p1])) == c1 && equal_folded(hay.data() + i, needle)) return i;
  }
  return std::string_view::npos;
}

#if defined(__x86_64__)
// The 32 bytes at `p` as a mask of the places that, lowered, equal `c` (itself lower-cased).
__attribute__((target("avx2"))) inline __m256i folded_equal(const char* p, __m256i small, __m256i capital) {
  const __m256i chunk = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
  return _mm256_or_si256(_mm256_cmpeq_epi8(chunk, small), _mm256_cmpeq_epi8(chunk, capital));
}

__attribute__((target("avx2"))) std::size_t find_avx2(std::string_view hay, std::string_view needle) {
  const auto [p1, p2] = filter_offsets(needle);
  const auto capital_of = [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return static_cast<char>(u >= 'a' && u <= 'z' ? u - ('a' - 'A') : u);
  };
  const __m256i small1 = _mm256_set1_epi8(needle[p1]);
  const __m256i capital1 = _mm256_set1_epi8(capital_of(needle[p1]));
  const __m256i small2 = _mm256_set1_epi8(needle[p2]);
  const __m256i capital2 = _mm256_set1_epi8(capital_of(needle[p2]));
  const std::size_t last = needle.size() - 1;
  std::size_t i = 0;
  for (; i + last + 32 <= hay.size(); i += 32) {
    const char* base = hay.data() + i;
    auto hits = static_cast<unsigned>(_mm256_movemask_epi8(
        _mm256_and_si256(folded_equal(base + p1, small1, capital1), folded_equal(base + p2, small2, capital2))));
    while (hits != 0) {
      const int bit = __builtin_ctz(hits);
      if (equal_folded(base + bit, needle)) return i + static_cast<std::size_t>(bit);
      hits &= hits - 1;
    }
  }
  return find_scalar(hay, needle, i, p1);
}
#endif

}  // namespace

std::size_t find_folded(std::string_view haystack, std::string_view needle) {
  if (needle.empty()) return 0;
  if (needle.size() > haystack.size()) return std::string_view::npos;
#if defined(__x86_64__)
  if (cpu_has_avx2()) return find_avx2(haystack, needle);
#endif
  return find_scalar(haystack, needle, 0, filter_offsets(needle).first);
}

}  // namespace torvane
