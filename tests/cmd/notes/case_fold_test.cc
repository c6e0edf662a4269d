// The case fold for search and the pair sketch, each checked against the plain way: lower a
// copy, then look in it.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "cmd/notes/case_fold.h"
#include "cmd/notes/pair_sketch.h"
#include "support/folding_texts.h"
#include "util/unicode.h"

namespace torvane {
namespace {

// What the search did before the fold was kept: lower every character into a new text and
// remember where each lowered byte came from.
struct Reference {
  std::string lowered;
  std::vector<std::size_t> source;
};
Reference reference_fold(std::string_view text) {
  Reference out;
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t start = at;
    append_lower_char(out.lowered, next_scalar(text, at));
    out.source.resize(out.lowered.size(), start);
  }
  return out;
}

TEST(CaseFold, FoldAndUnfoldAgreeWithLoweringEachCharacter) {
  std::mt19937 random(5);
  // ASCII, Latin, Greek with both sigmas, Cyrillic, a letter whose lower form is longer (İ), a
  // CJK character and an emoji that have none.
  const std::vector<std::string> alphabet = {"a", "Q", " ", "\xC3\x89", "\xC3\xA9", "\xCE\xA3", "\xCF\x82", "\xD0\x96",
                                             "\xD0\xB6", "\xC4\xB0", "\xE6\x97\xA5", "\xF0\x9F\x98\x80", "\xE1\xBA\x9E"};
  for (int round = 0; round < 3000; ++round) {
    const std::string text = random_text(random, alphabet, 40);
    const Reference want = reference_fold(text);
    const std::optional<std::string> fold = fold_case(text);
    const std::string& got = fold ? *fold : ascii_lowered(text);
    ASSERT_EQ(got, want.lowered) << text;
    for (std::size_t begin = 0; begin < want.lowered.size(); begin += 1 + random() % 3) {
      const std::size_t end = begin + 1 + random() % (want.lowered.size() - begin);
      std::size_t last_end = want.source[end - 1];
      next_scalar(text, last_end);
      EXPECT_EQ(unfold_range(text, begin, end), std::pair(want.source[begin], last_end)) << text << " " << begin << " " << end;
    }
  }
}

TEST(CaseFold, TextThatLowersOnlyInAsciiNeedsNoFold) {
  EXPECT_EQ(fold_case("Plain ASCII"), std::nullopt);
  EXPECT_EQ(fold_case("Caf\xC3\xA9 \xE6\x97\xA5"), std::nullopt);  // é and 日 lower to themselves
  EXPECT_EQ(fold_case("CAF\xC3\x89"), std::optional<std::string>("caf\xC3\xA9"));
}

// The sketch rules out only needles that are not there: every lowered piece of a text passes,
// and a needle with a pair the text lacks does not.
TEST(PairSketch, RulesOutOnlyWhatIsNotThere) {
  std::mt19937 random(11);
  const std::vector<std::string> alphabet = {"a", "B", "c", " ", "\xC3\xA9", "\xD0\xB6", "x", "Y"};
  for (int round = 0; round < 500; ++round) {
    const std::string text = "a" + random_text(random, alphabet, 300);
    const PairSketch sketch = PairSketch::of(text);
    const std::string lowered = ascii_lowered(text);
    for (int piece = 0; piece < 20; ++piece) {
      const std::size_t begin = random() % lowered.size();
      const std::size_t length = 1 + random() % std::min<std::size_t>(12, lowered.size() - begin);
      ASSERT_TRUE(sketch.may_hold(PairSketch::of(lowered.substr(begin, length)))) << text << " " << begin;
    }
  }
  const PairSketch prose = PairSketch::of("The Quick brown fox jumps over the lazy dog, twice.");
  EXPECT_TRUE(prose.may_hold(PairSketch::of("quick brown")));
  EXPECT_TRUE(prose.may_hold(PairSketch::of("q")));  // one byte: no pair to rule it out by
  EXPECT_TRUE(prose.may_hold(PairSketch::of("")));
  EXPECT_FALSE(prose.may_hold(PairSketch::of("no-such-text")));  // "-s" is nowhere in it
  EXPECT_FALSE(prose.may_hold(PairSketch::of("zz")));
}

}  // namespace
}  // namespace torvane
