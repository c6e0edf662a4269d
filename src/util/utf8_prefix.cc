#include "util/utf8_prefix.h"

#include <cstdint>

#include "util/cpu_features.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace torvane {

namespace {

#if defined(__x86_64__)

// The table check of Keiser and Lemire ("Validating UTF-8 in less than one instruction per
// byte"): each byte's high nibble, with the nibbles of the byte before it, names the errors that
// pair could show; the three lookups agree on an error only where the pair really is one.
// Bytes that must be a third or fourth byte are found from the two and three bytes before.
constexpr std::uint8_t kTooShort = 1 << 0;     // a lead, then no continuation
constexpr std::uint8_t kTooLong = 1 << 1;      // ASCII, then a continuation
constexpr std::uint8_t kOverlong3 = 1 << 2;    // E0 80..9F
constexpr std::uint8_t kTooLarge = 1 << 3;     // F4 90..BF, F5..
constexpr std::uint8_t kSurrogate = 1 << 4;    // ED A0..BF
constexpr std::uint8_t kOverlong2 = 1 << 5;    // C0, C1
constexpr std::uint8_t kTooLarge1000 = 1 << 6; // F5.. 80..8F
constexpr std::uint8_t kOverlong4 = 1 << 6;    // F0 80..8F
constexpr std::uint8_t kTwoConts = 1 << 7;     // a continuation after a continuation
constexpr std::uint8_t kCarry = kTooShort | kTooLong | kTwoConts;

#define TV_TABLE(...) _mm256_setr_epi8(__VA_ARGS__, __VA_ARGS__)

__attribute__((target("avx2"))) inline __m256i previous(__m256i input, __m256i before, int n) {
  const __m256i joined = _mm256_permute2x128_si256(before, input, 0x21);
  switch (n) {
    case 1:
      return _mm256_alignr_epi8(input, joined, 15);
    case 2:
      return _mm256_alignr_epi8(input, joined, 14);
    default:
      return _mm256_alignr_epi8(input, joined, 13);
  }
}

struct Tables {
  __m256i low_nibble, first_high, first_low, second_high, incomplete_above, third_from, fourth_from, high_bit;
};

__attribute__((target("avx2"))) Tables make_tables() {
  const __m256i low_nibble = _mm256_set1_epi8(0x0F);
  const __m256i first_high = TV_TABLE(
      // 0_______ ________
      kTooLong, kTooLong, kTooLong, kTooLong, kTooLong, kTooLong, kTooLong, kTooLong,
      // 10______ ________
      kTwoConts, kTwoConts, kTwoConts, kTwoConts,
      // 1100____ ________
      kTooShort | kOverlong2,
      // 1101____ ________
      kTooShort,
      // 1110____ ________
      kTooShort | kOverlong3 | kSurrogate,
      // 1111____ ________
      kTooShort | kTooLarge | kTooLarge1000 | kOverlong4);
  const __m256i first_low = TV_TABLE(
      // ____0000 ________
      kCarry | kOverlong3 | kOverlong2 | kOverlong4,
      // ____0001 ________
      kCarry | kOverlong2,
      // ____001_ ________
      kCarry, kCarry,
      // ____0100 ________
      kCarry | kTooLarge,
      // ____0101 .. ____1100 ________
      kCarry | kTooLarge | kTooLarge1000, kCarry | kTooLarge | kTooLarge1000, kCarry | kTooLarge | kTooLarge1000,
      kCarry | kTooLarge | kTooLarge1000, kCarry | kTooLarge | kTooLarge1000, kCarry | kTooLarge | kTooLarge1000,
      kCarry | kTooLarge | kTooLarge1000, kCarry | kTooLarge | kTooLarge1000,
      // ____1101 ________
      kCarry | kTooLarge | kTooLarge1000 | kSurrogate,
      // ____111_ ________
      kCarry | kTooLarge | kTooLarge1000, kCarry | kTooLarge | kTooLarge1000);
  const __m256i second_high = TV_TABLE(
      // ________ 0_______
      kTooShort, kTooShort, kTooShort, kTooShort, kTooShort, kTooShort, kTooShort, kTooShort,
      // ________ 1000____
      kTooLong | kOverlong2 | kTwoConts | kOverlong3 | kTooLarge1000 | kOverlong4,
      // ________ 1001____
      kTooLong | kOverlong2 | kTwoConts | kOverlong3 | kTooLarge,
      // ________ 101_____
      kTooLong | kOverlong2 | kTwoConts | kSurrogate | kTooLarge,
      kTooLong | kOverlong2 | kTwoConts | kSurrogate | kTooLarge,
      // ________ 11______
      kTooShort, kTooShort, kTooShort, kTooShort);
  // Where a block's last bytes start a character the next block must finish.
  const __m256i incomplete_above = _mm256_setr_epi8(
      -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1,
      -1, -1, -1, static_cast<char>(0xF0 - 1), static_cast<char>(0xE0 - 1), static_cast<char>(0xC0 - 1));
  const __m256i third_from = _mm256_set1_epi8(static_cast<char>(0xE0 - 0x80));
  const __m256i fourth_from = _mm256_set1_epi8(static_cast<char>(0xF0 - 0x80));
  const __m256i high_bit = _mm256_set1_epi8(static_cast<char>(0x80));

  return Tables{low_nibble, first_high, first_low, second_high, incomplete_above, third_from, fourth_from, high_bit};
}

// The errors of one vector, judged with the vector before it.
__attribute__((target("avx2"))) inline __m256i errors(const Tables& t, __m256i input, __m256i before) {
  const __m256i prev1 = previous(input, before, 1);
  const __m256i nibble1_high = _mm256_and_si256(_mm256_srli_epi16(prev1, 4), t.low_nibble);
  const __m256i nibble1_low = _mm256_and_si256(prev1, t.low_nibble);
  const __m256i nibble2_high = _mm256_and_si256(_mm256_srli_epi16(input, 4), t.low_nibble);
  const __m256i pairs = _mm256_and_si256(
      _mm256_and_si256(_mm256_shuffle_epi8(t.first_high, nibble1_high), _mm256_shuffle_epi8(t.first_low, nibble1_low)),
      _mm256_shuffle_epi8(t.second_high, nibble2_high));
  const __m256i third = _mm256_subs_epu8(previous(input, before, 2), t.third_from);
  const __m256i fourth = _mm256_subs_epu8(previous(input, before, 3), t.fourth_from);
  const __m256i must_continue = _mm256_and_si256(_mm256_or_si256(third, fourth), t.high_bit);
  return _mm256_xor_si256(must_continue, pairs);
}

__attribute__((target("avx2"))) std::size_t valid_prefix_avx2(const unsigned char* s, std::size_t n) {
  const Tables t = make_tables();
  // Two vectors a step, tested once: other scripts mix with ASCII, so a branch per vector on
  // "all ASCII" would be mispredicted often.
  __m256i before = _mm256_setzero_si256();
  __m256i before_incomplete = _mm256_setzero_si256();
  std::size_t i = 0;
  for (; i + 64 <= n; i += 64) {
    const __m256i first = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + i));
    const __m256i second = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + i + 32));
    __m256i error;
    if (_mm256_movemask_epi8(_mm256_or_si256(first, second)) == 0) {
      error = before_incomplete;
      before_incomplete = _mm256_setzero_si256();
    } else {
      error = _mm256_or_si256(errors(t, first, before), errors(t, second, first));
      before_incomplete = _mm256_subs_epu8(second, t.incomplete_above);
    }
    if (!_mm256_testz_si256(error, error)) break;
    before = second;
  }
  // Every byte before i was checked against the three before it, so any non-continuation byte
  // there ends a valid prefix; the last such byte is at most four back.
  std::size_t end = i;
  for (std::size_t back = 0; back < 4 && end > 0; ++back) {
    --end;
    if ((s[end] & 0xC0) != 0x80) return end;
  }
  return 0;
}

#undef TV_TABLE

#endif

}  // namespace

std::size_t utf8_valid_prefix(std::string_view bytes) {
#if defined(__x86_64__)
  if (bytes.size() >= 64 && cpu_has_avx2()) {
    return valid_prefix_avx2(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  }
#endif
  return 0;
}

}  // namespace torvane
