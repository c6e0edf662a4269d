#include "util/unicode.h"

#include <unicode/uchar.h>

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/table.h"
#include "support/utf8_reference.h"

namespace torvane {
namespace {

TEST(Utf8Error, FindsTheFirstErrorAndItsMaximalSubpart) {
  struct Case {
    std::string bytes;
    std::optional<Utf8Error> expected;
  };
  const std::vector<Case> cases = {
      {"", std::nullopt},
      {"plain ascii", std::nullopt},
      {"\xC2\x80\xDF\xBF", std::nullopt},                  // U+0080, U+07FF
      {"\xE0\xA0\x80\xED\x9F\xBF\xEE\x80\x80", std::nullopt},  // U+0800, U+D7FF, U+E000
      {"\xF0\x90\x80\x80\xF4\x8F\xBF\xBF", std::nullopt},  // U+10000, U+10FFFF
      {"\x80", Utf8Error{0, 1}},                           // a lone continuation byte
      {"\xC0\x80", Utf8Error{0, 1}},                       // overlong NUL
      {"\xC1\xBF", Utf8Error{0, 1}},
      {"\xE0\x80", Utf8Error{0, 1}},                       // E0 needs A0-BF next
      {"\xE0\x9F\xBF", Utf8Error{0, 1}},
      {"\xED\xA0\x80", Utf8Error{0, 1}},                   // a surrogate
      {"\xF0\x8F\xBF\xBF", Utf8Error{0, 1}},               // F0 needs 90-BF next
      {"\xF4\x90\x80\x80", Utf8Error{0, 1}},               // above U+10FFFF
      {"\xF5\x80\x80\x80", Utf8Error{0, 1}},
      {"\xFF", Utf8Error{0, 1}},
      {"\xE2\x82\x41", Utf8Error{0, 2}},
      {"ab\xF0\x9F\x98\x41", Utf8Error{2, 3}},
      {"ab\xF0\x9F\x98", Utf8Error{2, 0}},                 // cut off at the end
      {"\xE0\xA0", Utf8Error{0, 0}},
      {"\xC3", Utf8Error{0, 0}},
      {"0123456789abcdefg\xFF", Utf8Error{17, 1}},         // past the eight-byte ASCII steps
      {"0123456789abcdef\xC3\xA9xyz\xC3", Utf8Error{21, 0}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(utf8_error(c.bytes), c.expected) << ::testing::PrintToString(c.bytes);
    EXPECT_EQ(is_valid_utf8(c.bytes), !c.expected.has_value()) << ::testing::PrintToString(c.bytes);
  }
  // At every place within and across the eight-byte steps, after ASCII and after other characters.
  for (std::size_t at = 0; at < 20; ++at) {
    for (const std::string& before : {std::string(at, 'a'), std::string(at, 'a') + "\xC3\xA9\xE6\x97\xA5"}) {
      const std::size_t p = before.size();
      EXPECT_EQ(utf8_error(before + "\xC3\xA9" + std::string(9, 'b')), std::nullopt) << p;
      EXPECT_EQ(utf8_error(before + "\xC3(" + std::string(9, 'b')), (Utf8Error{p, 1})) << p;
      EXPECT_EQ(utf8_error(before + "\xE2\x82"), (Utf8Error{p, 0})) << p;
      EXPECT_EQ(utf8_error(before + "\xC3\xA9\x80" "b"), (Utf8Error{p + 2, 1})) << p;
    }
  }
}

// Long texts are checked 32 bytes at a time first: every short sequence of telling bytes, at
// places on both sides of those blocks, after ASCII and after other characters, is judged as
// the table of well-formed sequences judges it, and the exact error still comes out.
TEST(Utf8Error, LongTextsAgreeWithTheTableAcrossBlockEdges) {
  const unsigned char telling[] = {0x00, 0x41, 0x7F, 0x80, 0x8F, 0x90, 0x9F, 0xA0, 0xBF, 0xC0, 0xC1,
                                   0xC2, 0xDF, 0xE0, 0xE1, 0xED, 0xEF, 0xF0, 0xF4, 0xF5, 0xFF};
  const std::string paddings[] = {std::string(128, 'a'), [] {
                                    std::string text;
                                    while (text.size() < 128) text += "\xC3\xA9z\xE6\x97\xA5\xF0\x9F\x98\x80";
                                    return text;
                                  }()};
  std::size_t mismatches = 0;
  for (const std::string& padding : paddings) {
    for (std::size_t at : {29, 31, 32, 33, 62, 64, 96}) {
      // A place inside a padding character would cut it; step back to a character's start.
      std::size_t start = at;
      while ((static_cast<unsigned char>(padding[start]) & 0xC0) == 0x80) --start;
      for (unsigned char a : telling) {
        for (unsigned char b : telling) {
          for (unsigned char c : telling) {
            for (unsigned char d : {0x41, 0x80, 0xBF, 0xC3}) {
              std::string text = padding.substr(0, start);
              text += {static_cast<char>(a), static_cast<char>(b), static_cast<char>(c), static_cast<char>(d)};
              text += padding.substr(start);
              const auto error = utf8_error(text);
              const auto expected = testing::utf8_first_error(text);
              if (error.has_value() != expected.has_value() || (error && error->valid_up_to != *expected)) {
                if (++mismatches < 10) ADD_FAILURE() << ::testing::PrintToString(text);
              }
            }
          }
        }
      }
    }
  }
  EXPECT_EQ(mismatches, 0u);
  // The error found past the fast part is the one the byte-by-byte check gives.
  std::string long_text(100, 'a');
  EXPECT_EQ(utf8_error(long_text + "\xE2\x82" "A" + long_text), (Utf8Error{100, 2}));
  EXPECT_EQ(utf8_error(long_text + "\xF0\x9F\x98"), (Utf8Error{100, 0}));
}

TEST(Utf8Lossy, EachMaximalInvalidSubpartBecomesOneReplacement) {
  testing::expect_table<std::string, std::string>(to_utf8_lossy, {
      {"d\xC3\xA9j\xC3\xA0 vu", "d\xC3\xA9j\xC3\xA0 vu"},
      {"A\xFF" "B", "A\uFFFDB"},
      {"\xE0\x80", "\uFFFD\uFFFD"},
      {"\xF0\x9F\x98\x41", "\uFFFDA"},
      {"\xED\xA0\x80", "\uFFFD\uFFFD\uFFFD"},
      {"\xC0\xAF", "\uFFFD\uFFFD"},
      {"x\xF0\x9F", "x\uFFFD"},  // a trailing incomplete sequence is one replacement too
      {"\xE2\x82\xE2\x82\xAC", "\uFFFD\u20AC"},
  });
}

TEST(Utf8Codec, EncodesAtEveryWidthBoundaryAndDecodesBack) {
  const struct {
    char32_t c;
    std::string utf8;
  } cases[] = {
      {U'\0', std::string(1, '\0')},
      {0x7F, "\x7F"},
      {0x80, "\xC2\x80"},
      {0x7FF, "\xDF\xBF"},
      {0x800, "\xE0\xA0\x80"},
      {0xFFFF, "\xEF\xBF\xBF"},
      {0x10000, "\xF0\x90\x80\x80"},
      {0x10FFFF, "\xF4\x8F\xBF\xBF"},
  };
  for (const auto& c : cases) {
    std::string out = ">";
    append_utf8(out, c.c);
    EXPECT_EQ(out, ">" + c.utf8);
    std::size_t pos = 0;
    EXPECT_EQ(next_scalar(c.utf8, pos), c.c);
    EXPECT_EQ(pos, c.utf8.size());
  }
  for (const char32_t not_scalar : {char32_t{0xD800}, char32_t{0xDFFF}, char32_t{0x110000}}) {
    std::string out;
    append_utf8(out, not_scalar);
    EXPECT_EQ(out, "\uFFFD");
  }
}

TEST(Utf8Codec, NextScalarSkipsInvalidSequencesOneSubpartAtATime) {
  const std::string bytes = "\xE0\x80" "A\xF0\x9F";
  std::vector<std::pair<char32_t, std::size_t>> steps;
  for (std::size_t pos = 0; pos < bytes.size();) {
    const char32_t c = next_scalar(bytes, pos);
    steps.emplace_back(c, pos);
  }
  const std::vector<std::pair<char32_t, std::size_t>> expected = {
      {U'\uFFFD', 1}, {U'\uFFFD', 2}, {U'A', 3}, {U'\uFFFD', 5}};
  EXPECT_EQ(steps, expected);
}

TEST(Utf8Counts, CountScalarValuesAndUtf16Units) {
  const struct {
    std::string text;
    std::size_t scalars;
    std::size_t utf16;
  } cases[] = {
      {"", 0, 0},
      {"abc", 3, 3},
      {"\xC3\xA9t\xC3\xA9", 3, 3},
      {"\u20AC", 1, 1},
      {"\U0001F600", 1, 2},
      {"a\U0001F600\xC3\xA9\U00010400", 4, 6},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(scalar_count(c.text), c.scalars) << c.text;
    EXPECT_EQ(utf16_length(c.text), c.utf16) << c.text;
  }
}

TEST(WhiteSpace, MatchesTheUnicodePropertyForEveryCodePoint) {
  std::size_t members = 0;
  for (char32_t c = 0; c <= 0x10FFFF; ++c) {
    const bool expected = u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_WHITE_SPACE);
    ASSERT_EQ(is_white_space(c), expected) << std::hex << static_cast<std::uint32_t>(c);
    if (expected) ++members;
  }
  // The property is stable; a change here means the ICU data moved, not our code.
  EXPECT_EQ(members, 25u);
}

TEST(Trim, RemovesWhiteSpaceByThePropertyOnly) {
  const struct {
    std::string text;
    std::string both;
    std::string start;
    std::string end;
  } cases[] = {
      {"", "", "", ""},
      {"  a b  ", "a b", "a b  ", "  a b"},
      {"\t\n\v\f\r x", "x", "x", "\t\n\v\f\r x"},
      {"\u3000\u00A0x\u2029\u0085", "x", "x\u2029\u0085", "\u3000\u00A0x"},
      {"\u1680\u2000\u200A\u2028\u202F\u205F", "", "", ""},
      // Zero width space, BOM and the Mongolian vowel separator are not White_Space.
      {"\u200Bx\u200B", "\u200Bx\u200B", "\u200Bx\u200B", "\u200Bx\u200B"},
      {"\uFEFFx", "\uFEFFx", "\uFEFFx", "\uFEFFx"},
      {"\u180Ex", "\u180Ex", "\u180Ex", "\u180Ex"},
      // Invalid bytes are not white space and stop the trim.
      {" \xFF ", "\xFF", "\xFF ", " \xFF"},
      {" \x80", "\x80", "\x80", " \x80"},
      {"x \xE3\x80", "x \xE3\x80", "x \xE3\x80", "x \xE3\x80"},  // a cut-off U+3000
  };
  for (const auto& c : cases) {
    EXPECT_EQ(trim(c.text), c.both) << ::testing::PrintToString(c.text);
    EXPECT_EQ(trim_start(c.text), c.start) << ::testing::PrintToString(c.text);
    EXPECT_EQ(trim_end(c.text), c.end) << ::testing::PrintToString(c.text);
  }
}

TEST(ToLower, FullRootLowerCasingWithFinalSigma) {
  testing::expect_table<std::string, std::string>(to_lower, {
      {"", ""},
      {"HeLLo, World 42!", "hello, world 42!"},
      {"HeLLo W\xC3\x96rld", "hello w\xC3\xB6rld"},
      {"\u00C0\u00C9\u00CE", "\u00E0\u00E9\u00EE"},
      {"\u0130stanbul", "i\u0307stanbul"},  // full mapping, not the Turkish one
      {"I", "i"},
      {"\u039F\u0394\u039F\u03A3", "\u03BF\u03B4\u03BF\u03C2"},  // word-final sigma
      {"\u03A3\u0391", "\u03C3\u03B1"},
      {"\u03A3", "\u03C3"},                                   // no cased letter before it
      {"\u0391\u03A3 \u0392\u03A3.", "\u03B1\u03C2 \u03B2\u03C2."},
      {"\u0391\u03A3\u0391", "\u03B1\u03C3\u03B1"},
      {"\u1E9E", "\u00DF"},
      {"\u01C5", "\u01C6"},
      {"\u2167", "\u2177"},
      {"\u212A", "k"},
      {"\U00010400", "\U00010428"},
  });
}

TEST(LowerChar, MapsOneCharacterWithoutContext) {
  const struct {
    char32_t c;
    std::u32string expected;
  } cases[] = {
      {U'A', U"a"},
      {U'a', U"a"},
      {U'1', U"1"},
      {0x0130, U"i\u0307"},
      {0x03A3, U"\u03C3"},  // never the final form alone
      {0x1E9E, U"\u00DF"},
      {0x212A, U"k"},
      {0x10400, U"\U00010428"},
      {0x4E2D, U"\u4E2D"},
      {0xD800, U"\uFFFD"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(lower_char(c.c), c.expected) << std::hex << static_cast<std::uint32_t>(c.c);
    std::string utf8 = ">";
    append_lower_char(utf8, c.c);
    std::string expected_utf8 = ">";
    for (const char32_t e : c.expected) append_utf8(expected_utf8, e);
    EXPECT_EQ(utf8, expected_utf8);
  }
}

}  // namespace
}  // namespace torvane
