#include "util/ascii.h"

#include <string>

#include <gtest/gtest.h>

namespace torvane {
namespace {

TEST(Ascii, LowersOnlyAsciiLetters) {
  static_assert(ascii_lower('A') == 'a' && ascii_lower('Z') == 'z' && ascii_lower('@') == '@' && ascii_lower('[') == '[');
  // Bytes of other scripts stay as they are: "Ä" in UTF-8 and Latin-1, and the Kelvin sign.
  EXPECT_EQ(ascii_lowered("Content-Type: GZIP, Br"), "content-type: gzip, br");
  EXPECT_EQ(ascii_lowered("\xC3\x84X\xC4\xE2\x84\xAA"), "\xC3\x84x\xC4\xE2\x84\xAA");
  EXPECT_EQ(ascii_lowered(""), "");
  EXPECT_EQ(ascii_lowered(std::string("A\0B", 3)), std::string("a\0b", 3));
}

TEST(Ascii, IequalsComparesByAsciiCaseAlone) {
  struct Case {
    const char* a;
    const char* b;
    bool equal;
  };
  const Case cases[] = {
      {"gzip", "GZip", true}, {"", "", true}, {"br", "brr", false}, {"x-unknown", "X-UNKNOWN", true},
      {"\xC3\x84", "\xC3\xA4", false},  // Ä and ä differ outside ASCII
      {"K", "\xE2\x84\xAA", false},  // nor is the Kelvin sign a k
      {"@", "`", false},               // neighbours of the letters are not letters
  };
  for (const Case& c : cases) EXPECT_EQ(ascii_iequals(c.a, c.b), c.equal) << c.a << " / " << c.b;
}

}  // namespace
}  // namespace torvane
