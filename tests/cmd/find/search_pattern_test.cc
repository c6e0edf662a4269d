/*
 * Checks that text which isn't valid UTF-8 is refused with an error, both by a MatchWalker used
 * directly and by find_spans on top of it.
 */
#include "cmd/find/search_pattern.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cmd/find/span_search.h"

namespace torvane::testing {
namespace {

TEST(MatchWalker, RefusesASubjectThatIsNotUtf8AndTakesTheNextOne) {
  auto regex = build_search_regex({"b", true, false, false});
  ASSERT_TRUE(regex);
  MatchWalker walker(*regex);
  const auto refused = walker.reset("ab\xC3");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "The searched text is not valid UTF-8");
  // After a refused reset the walker holds no subject: it yields no match and an empty group. The
  // same walker then accepts "abab" and finds b at 1 and 3.
  EXPECT_FALSE(walker.next());
  EXPECT_EQ(walker.group(0), "");

  ASSERT_TRUE(walker.reset("abab"));
  std::vector<std::size_t> starts;
  while (auto match = walker.next()) starts.push_back(match->start);
  EXPECT_EQ(starts, (std::vector<std::size_t>{1, 3}));
}

// A search over several texts fails with the refusal rather than answer around the bad one.
TEST(MatchWalker, ASearchOverATextThatIsNotUtf8FailsWithTheRefusal) {
  const auto result = find_spans({"b", "a\xFF" "b"}, {"b", true, false, false}, std::nullopt, std::nullopt);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message, "The searched text is not valid UTF-8");
}

}  // namespace
}  // namespace torvane::testing
