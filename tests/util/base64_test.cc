/*
 * Checks the base64 and hex codecs against fixed texts, refusal messages included. One table of
 * byte and text pairs serves encoding, decoding and appending, so a row added there is tested in
 * three ways. Refusals are compared as whole strings, so a change in a decoder's wording, or in
 * which fault it reports first, fails here.
 */
#include "util/base64.h"

#include <string>

#include <gtest/gtest.h>

#include "util/hex.h"

namespace torvane {
namespace {

// Lengths 0 to 6 reach each remainder of division by three, so zero, one and two padding signs
// occur. The NUL row is built by count, as a bare literal would end at the NUL. FB FF splits into
// the six-bit values 62, 63 and 60: '+', '/' and '8'.
const struct {
  std::string bytes;
  std::string text;
} ENCODINGS[] = {
    {"", ""},
    {"f", "Zg=="},
    {"fo", "Zm8="},
    {"foo", "Zm9v"},
    {"foob", "Zm9vYg=="},
    {"fooba", "Zm9vYmE="},
    {"foobar", "Zm9vYmFy"},
    {std::string(1, '\0'), "AA=="},
    {"\xFB\xFF", "+/8="},
    {"\xFF\xFE\xFD", "//79"},
};

TEST(Base64, EncodesAndDecodesTheRfcVectors) {
  for (const auto& e : ENCODINGS) {
    EXPECT_EQ(base64_encode(e.bytes), e.text);
    const auto decoded = base64_decode(e.text);
    ASSERT_TRUE(decoded.has_value()) << e.text << ": " << decoded.error().message;
    EXPECT_EQ(*decoded, e.bytes) << e.text;
  }
}

// Appending writes after what the text holds, whatever its spare capacity.
TEST(Base64, AppendsAfterTheTextAlreadyThere) {
  for (const auto& e : ENCODINGS) {
    std::string out = "data:;base64,";
    out.reserve(200);
    append_base64(out, e.bytes);
    EXPECT_EQ(out, "data:;base64," + e.text);
  }
}

TEST(Base64, RoundTripsEveryByteValueAtEveryTailLength) {
  std::string all;
  for (int b = 0; b < 256; ++b) all.push_back(static_cast<char>(b));
  for (std::size_t length = 250; length <= 256; ++length) {
    // Takes the last `length` bytes, so 256 holds every value; 250, 251 and 252 leave remainders
    // 1, 2 and 0 when divided by three.
    const std::string bytes = all.substr(256 - length);
    EXPECT_EQ(base64_decode(base64_encode(bytes)), bytes) << length;
  }
}

TEST(Base64, RefusesWithTheDecodersTexts) {
  const struct {
    std::string text;
    // Symbols are named by decimal byte value, offsets count from 0. In "Zh==" the 'h' stands for
    // 33, binary 100001; the single output byte takes only its top two bits, so the set low bit is
    // refused, while 'g' (32) passes.
    std::string error;
  } cases[] = {
      // A stray final byte is named before earlier bad bytes.
      {"Zm9v\n", "Invalid symbol 10, offset 4."},
      {"!m9v\n", "Invalid symbol 10, offset 4."},
      {"!m9vZm9v", "Invalid symbol 33, offset 0."},
      {" Zm9v", "Invalid symbol 32, offset 0."},
      {"Zm9v Zm9v", "Invalid symbol 32, offset 4."},
      {"Zm-_", "Invalid symbol 45, offset 2."},
      {"Zm9v\xC3\xA9==", "Invalid symbol 195, offset 4."},
      // Padding inside the body, or too early in the final group.
      {"Zg==Zg==", "Invalid symbol 61, offset 2."},
      {"Zm8==", "Invalid symbol 61, offset 3."},
      {"Zm9vYg===", "Invalid symbol 61, offset 6."},
      {"Zm9v=", "Invalid symbol 61, offset 4."},
      {"====", "Invalid symbol 61, offset 0."},
      {"Z===", "Invalid symbol 61, offset 1."},
      // A symbol after padding reports the first '='.
      {"Zg=a", "Invalid symbol 61, offset 2."},
      {"Zm9vZ==a", "Invalid symbol 61, offset 5."},
      {"Z", "Invalid input length: 1"},
      {"Zm9vZ", "Invalid input length: 5"},
      {"Zg", "Invalid padding"},
      {"Zg=", "Invalid padding"},
      {"Zm8", "Invalid padding"},
      {"Zm9vYmFy====", "Invalid symbol 61, offset 8."},
      // Bits that no output byte holds.
      {"Zh==", "Invalid last symbol 104, offset 1."},
      {"Zm9=", "Invalid last symbol 57, offset 2."},
      {"Zm9vZh==", "Invalid last symbol 104, offset 5."},
  };
  for (const auto& c : cases) {
    const auto decoded = base64_decode(c.text);
    ASSERT_FALSE(decoded.has_value()) << testing::PrintToString(c.text);
    EXPECT_EQ(decoded.error().message, c.error) << testing::PrintToString(c.text);
  }
}

TEST(Hex, EncodesLowercaseAndDecodesEitherCase) {
  // The length is given because the bytes begin with NUL.
  EXPECT_EQ(hex_encode(std::string("\x00\x01\x7F\x80\xAB\xFF", 6)), "00017f80abff");
  EXPECT_EQ(hex_encode(""), "");
  const std::uint8_t digest[] = {0xDE, 0xAD, 0xBE, 0xEF};
  EXPECT_EQ(hex_encode(std::span<const std::uint8_t>(digest)), "deadbeef");

  EXPECT_EQ(hex_decode("00017f80abff"), std::string("\x00\x01\x7F\x80\xAB\xFF", 6));
  EXPECT_EQ(hex_decode("DeadBEEF"), "\xDE\xAD\xBE\xEF");
  EXPECT_EQ(hex_decode(""), "");
}

TEST(Hex, RefusesOddLengthsAndNonDigits) {
  // "0x12" has an even length, so it is its 'x' that is refused: no prefix is skipped.
  for (const std::string text : {"abc", "0", "zz", "0x12", " 0", "0g", "12\n"}) {
    const auto decoded = hex_decode(text);
    ASSERT_FALSE(decoded.has_value()) << text;
    EXPECT_EQ(decoded.error().message, "invalid hex");
  }
}

}  // namespace
}  // namespace torvane
