// The substring search that lowers ASCII as it goes, checked against the plain way: lower a
// copy, then find in it.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "cmd/etapi/notes_read/folded_find.h"
#include "support/folding_texts.h"

namespace torvane {
namespace {

TEST(FoldedFind, AgreesWithFindInTheLoweredText) {
  std::mt19937 random(11);
  const std::vector<std::string> alphabet = {"a", "B", "b", "A", "c", " ", "\xC3\xA9", "Z", "z", "-"};
  for (int round = 0; round < 20000; ++round) {
    const std::string hay = random_text(random, alphabet, 100);
    const std::string needle = ascii_lowered(random_text(random, alphabet, round % 7));
    EXPECT_EQ(find_folded(hay, needle), ascii_lowered(hay).find(needle)) << "hay " << hay << " needle " << needle;
  }
}

TEST(FoldedFind, Table) {
  struct Case {
    std::string hay;
    std::string needle;
    std::size_t at;
  };
  const std::string long_text = std::string(70, 'x') + "NeEdLe" + std::string(70, 'x');
  const std::vector<Case> cases = {
      {"", "", 0},
      {"abc", "", 0},
      {"", "a", std::string::npos},
      {"ab", "abc", std::string::npos},
      {long_text, "needle", 70},
      {long_text, "NEEDLE", std::string::npos},  // a needle with capitals never matches
      {std::string(40, 'x') + "\xC3\x89t\xC3\xA9", "\xC3\xA9t\xC3\xA9", std::string::npos},  // É is not ASCII
      {std::string(40, 'x') + "\xC3\xA9T\xC3\xA9", "\xC3\xA9t\xC3\xA9", 40},
      {std::string(63, 'Q') + "q", "qq", 0},
      {std::string(64, 'y') + "Kz", "kz", 64},
  };
  for (const Case& c : cases) EXPECT_EQ(find_folded(c.hay, c.needle), c.at) << c.hay << " / " << c.needle;
}

}  // namespace
}  // namespace torvane
