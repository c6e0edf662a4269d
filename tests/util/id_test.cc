/*
 * Runs validate_id over a table of ids: an accepted id comes back unchanged, a refused one gives
 * the exact message for its length or its characters.
 */
#include "util/id.h"

#include <string>

#include <gtest/gtest.h>

namespace torvane {
namespace {

constexpr const char* kCharacters = "invalid id: only A-Z, a-z, 0-9, '_' and '-' are allowed";

TEST(ValidateId, AcceptsOrNamesTheFault) {
  // 32 + 16 + 16 characters make 64, the longest length accepted here.
  std::string sixty_four = std::string(32, 'a') + std::string(16, 'Z') + "0123456789_-_-_-";
  std::string thirty_three_e_acute;
  for (int i = 0; i < 33; ++i) thirty_three_e_acute += "\xc3\xa9";
  struct Case {
    std::string id;
    std::string error;  // empty: accepted
  };
  // Length is judged before characters: 65 spaces report the length. It counts bytes, so 33
  // two-byte characters give 66. The NUL case passes its size, 5, because a plain literal would
  // end at the NUL.
  const Case cases[] = {
      {"a", ""},
      {sixty_four, ""},
      {"pty-1_A", ""},
      {"", "invalid id (length 0)"},
      {std::string(65, 'a'), "invalid id (length 65)"},
      {std::string(65, ' '), "invalid id (length 65)"},
      {thirty_three_e_acute, "invalid id (length 66)"},
      {"has space", kCharacters},
      {"dot.ted", kCharacters},
      {"caf\xc3\xa9", kCharacters},
      {"../x", kCharacters},
      {std::string("nul\0x", 5), kCharacters},
  };
  ASSERT_EQ(sixty_four.size(), 64u);
  for (const auto& c : cases) {
    auto result = validate_id(c.id);
    if (c.error.empty()) {
      ASSERT_TRUE(result) << c.id;
      EXPECT_EQ(*result, c.id);
    } else {
      ASSERT_FALSE(result) << c.id;
      EXPECT_EQ(result.error().message, c.error);
    }
  }
}

}  // namespace
}  // namespace torvane
