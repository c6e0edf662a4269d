/*
 * Runs MatchWalker over patterns from build_search_regex: reset sets the subject, then next is
 * called until it gives nothing. The tests cover refused subjects and one CheckedText shared by
 * several threads.
 */
#include "lib/search/search_pattern.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace torvane::testing {
namespace {

TEST(MatchWalker, RefusesASubjectThatIsNotUtf8AndTakesTheNextOne) {
  auto regex = build_search_regex({"b", true, false, false});
  ASSERT_TRUE(regex);
  MatchWalker walker(*regex);
  const auto refused = walker.reset("ab\xC3");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "The searched text is not valid UTF-8");
  // The refused text does contain a b, yet after the refusal there is neither a match nor a group.
  EXPECT_FALSE(walker.next());
  EXPECT_EQ(walker.group(0), "");

  ASSERT_TRUE(walker.reset("abab"));
  std::vector<std::size_t> starts;
  while (auto match = walker.next()) starts.push_back(match->start);
  EXPECT_EQ(starts, (std::vector<std::size_t>{1, 3}));
}

// A text checked once is searched by walkers on several threads, between subjects they check
// themselves; one that is not UTF-8 stays refused however often it is asked.
TEST(MatchWalker, ACheckedTextIsSearchedByManyWalkersWithoutAnotherCheck) {
  auto regex = build_search_regex({"b\\b", true, false, true});
  ASSERT_TRUE(regex);
  const CheckedText text("ab b\nb");
  const CheckedText bad("ab\xC3");
  // Each thread writes to its own element and the outer vector keeps its size while they run, so
  // no lock is needed.
  std::vector<std::vector<std::size_t>> found(4);
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < found.size(); ++t) {
    threads.emplace_back([&, t] {
      MatchWalker walker(*regex);
      for (int round = 0; round < 50; ++round) {
        // 997 to 999 mark the step that failed; they cannot be offsets in a six-byte text, so the
        // comparison below shows them.
        if (walker.reset(bad) || walker.next()) found[t].push_back(999);
        if (!walker.reset("b")) found[t].push_back(998);
        if (!walker.reset(text)) found[t].push_back(997);
        while (auto match = walker.next()) {
          if (round == 0) found[t].push_back(match->start);
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  for (const auto& starts : found) EXPECT_EQ(starts, (std::vector<std::size_t>{1, 3, 5}));
  EXPECT_EQ(text.text(), "ab b\nb");
}

}  // namespace
}  // namespace torvane::testing
