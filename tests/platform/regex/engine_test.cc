/*
 * Exercises the regex engine's C interface and checks that bad texts, bad offsets and null
 * arguments come back as codes or neutral values. The Engine helper compiles one pattern, makes a
 * matcher from it and owns a subject; a test puts a text in the subject, then searches from a byte
 * offset. Offsets count UTF-8 bytes, so an offset may fall inside a character.
 */
#include "platform/regex/regex_engine.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace {

const std::uint8_t* bytes(std::string_view text) { return reinterpret_cast<const std::uint8_t*>(text.data()); }

struct Engine {
  // Members are destroyed in reverse order, so the matcher is freed before the regex it was made
  // from.
  std::unique_ptr<TvRegex, decltype(&tv_regex_free)> regex{nullptr, tv_regex_free};
  std::unique_ptr<TvMatcher, decltype(&tv_matcher_free)> matcher{nullptr, tv_matcher_free};
  std::unique_ptr<TvSubject, decltype(&tv_subject_free)> subject{tv_subject_new(), tv_subject_free};

  explicit Engine(std::string_view pattern) {
    TvRegex* compiled = nullptr;
    std::uint8_t* message = nullptr;
    std::size_t message_len = 0;
    // A failed expectation does not leave the constructor. If compiled is still null then,
    // tv_matcher_new(nullptr) yields a null matcher and later searches answer kTvRegexBadArgument.
    EXPECT_EQ(tv_regex_compile(bytes(pattern), pattern.size(), 0, 1 << 20, 1 << 20, &compiled, &message, &message_len),
              kTvRegexOk);
    regex.reset(compiled);
    matcher.reset(tv_matcher_new(compiled));
  }
  int set(std::string_view text) { return tv_subject_set(subject.get(), bytes(text), text.size()); }
  int find(std::size_t start, std::size_t& match_start, std::size_t& match_end) {
    return tv_matcher_find_at(matcher.get(), subject.get(), start, &match_start, &match_end);
  }
};

// "a", "é" (bytes 1-2), "€" (3-5), "x": seven bytes.
constexpr std::string_view kMixed = "a\xC3\xA9\xE2\x82\xACx";

TEST(RegexEngine, RefusesATextThatIsNotUtf8UntilAGoodOneIsSet) {
  // The last entry gives its length because the NUL inside it would otherwise end the view after
  // one byte.
  const std::string_view bad_texts[] = {
      "\xFF",                // never a UTF-8 byte
      "ab\xC3",              // cut inside a character
      "\xC0\x80",            // an overlong NUL
      "x\xED\xA0\x80",       // a surrogate
      "\xE2\x82x",           // a lead byte without all its continuations
      std::string_view("a\0\x80", 3),  // a continuation byte with no lead
  };
  Engine engine("x");
  for (std::string_view bad : bad_texts) {
    SCOPED_TRACE(testing::PrintToString(std::string(bad)));
    EXPECT_EQ(engine.set(bad), kTvRegexNotUtf8);
    // 99 is a marker no match could produce here; finding it unchanged shows that a refused search
    // leaves match_start alone.
    std::size_t match_start = 99;
    std::size_t match_end = 99;
    EXPECT_EQ(engine.find(0, match_start, match_end), kTvRegexNotUtf8);
    EXPECT_EQ(match_start, 99u);
    EXPECT_EQ(tv_matcher_captures_at(engine.matcher.get(), engine.subject.get(), 0), kTvRegexNotUtf8);
    EXPECT_FALSE(tv_subject_word_boundary(engine.subject.get(), 0));
    // A refused text leaves no text behind: a later good one is searched as usual.
    ASSERT_EQ(engine.set(kMixed), kTvRegexOk);
    ASSERT_EQ(engine.find(0, match_start, match_end), kTvRegexOk);
    // The x follows characters of one, two and three bytes, so it spans 6 to 7.
    EXPECT_EQ(match_start, 6u);
    EXPECT_EQ(match_end, 7u);
  }
}

TEST(RegexEngine, AnswersAStartPastTheEndOrInsideACharacterWithACode) {
  struct Case {
    std::size_t start;
    int code;
    std::size_t match_start;  // where the code is kTvRegexOk
  };
  // Offsets 0, 1, 3 and 6 begin characters, while 2, 4 and 5 fall inside é or €. Offset 7, the end
  // of the text, is a legal start where a dot has nothing to match; 8 lies past it, and SIZE_MAX
  // would show up a bounds check that wraps around.
  const Case cases[] = {
      {0, kTvRegexOk, 0},       {1, kTvRegexOk, 1},          {2, kTvRegexBadStart, 0}, {3, kTvRegexOk, 3},
      {4, kTvRegexBadStart, 0}, {5, kTvRegexBadStart, 0},    {6, kTvRegexOk, 6},       {7, kTvRegexNoMatch, 0},
      {8, kTvRegexBadStart, 0}, {SIZE_MAX, kTvRegexBadStart, 0},
  };
  Engine engine(".");
  ASSERT_EQ(engine.set(kMixed), kTvRegexOk);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.start);
    std::size_t match_start = 99;
    std::size_t match_end = 99;
    EXPECT_EQ(engine.find(c.start, match_start, match_end), c.code);
    EXPECT_EQ(tv_matcher_captures_at(engine.matcher.get(), engine.subject.get(), c.start), c.code);
    if (c.code == kTvRegexOk) {
      EXPECT_EQ(match_start, c.match_start);
    }
    if (c.code == kTvRegexBadStart) {
      EXPECT_FALSE(tv_subject_word_boundary(engine.subject.get(), c.start));
    }
  }
}

TEST(RegexEngine, RefusesNullArgumentsWithACode) {
  Engine engine("a");
  ASSERT_EQ(engine.set("a"), kTvRegexOk);
  std::size_t match_start = 0;
  std::size_t match_end = 0;
  EXPECT_EQ(tv_matcher_find_at(nullptr, engine.subject.get(), 0, &match_start, &match_end), kTvRegexBadArgument);
  EXPECT_EQ(tv_matcher_find_at(engine.matcher.get(), nullptr, 0, &match_start, &match_end), kTvRegexBadArgument);
  EXPECT_EQ(tv_matcher_find_at(engine.matcher.get(), engine.subject.get(), 0, nullptr, &match_end),
            kTvRegexBadArgument);
  EXPECT_EQ(tv_matcher_captures_at(nullptr, engine.subject.get(), 0), kTvRegexBadArgument);
  EXPECT_EQ(tv_subject_set(engine.subject.get(), nullptr, 3), kTvRegexBadArgument);
  EXPECT_EQ(tv_subject_set(nullptr, bytes("a"), 1), kTvRegexBadArgument);
  // Functions that return no code answer null with a neutral value: a null matcher, 0 groups,
  // group number -1 or false.
  EXPECT_EQ(tv_matcher_new(nullptr), nullptr);
  EXPECT_EQ(tv_regex_group_count(nullptr), 0u);
  EXPECT_EQ(tv_regex_group_number(nullptr, bytes("a"), 1), -1);
  EXPECT_FALSE(tv_matcher_group(nullptr, 0, &match_start, &match_end));
  EXPECT_FALSE(tv_subject_word_boundary(nullptr, 0));
  std::uint8_t* message = nullptr;
  std::size_t message_len = 0;
  EXPECT_EQ(tv_regex_compile(bytes("a"), 1, 0, 1 << 20, 1 << 20, nullptr, &message, &message_len),
            kTvRegexBadArgument);
}

}  // namespace
