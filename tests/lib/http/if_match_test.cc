// The If-Match precondition as a client writes it: lists, "*", weak tags and values that are no
// list of entity tags, against a current tag or none.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "lib/http/if_match.h"

namespace torvane::http {
namespace {

HttpRequestHead head_with(const std::vector<std::string>& values) {
  HttpRequestHead head;
  head.method(http::verb::put);
  head.target("/api/items/n1");
  // insert() adds a further field line where set() would replace the earlier one, so two values
  // make two If-Match lines.
  for (const auto& value : values) head.insert(http::field::if_match, value);
  return head;
}

TEST(IfMatch, HoldsOnlyForTheCurrentStrongTag) {
  struct Case {
    const char* name;
    std::vector<std::string> values;
    std::optional<std::string> current;  // none: no such item
    bool holds;
  };
  // Several failing rows contain text that would otherwise match, so the form alone decides. In
  // "without quotes" both sides are abc, and in "an unreadable line beside the tag" the first line
  // matches, yet the bad second line spoils the whole condition.
  const Case cases[] = {
      {"the tag", {"\"abc\""}, "\"abc\"", true},
      {"another tag", {"\"abd\""}, "\"abc\"", false},
      {"one of a list", {"\"x\", \"abc\""}, "\"abc\"", true},
      {"a list over two lines", {"\"x\"", "\"abc\""}, "\"abc\"", true},
      {"a list with empty elements and spaces", {" , \"x\" ,\t\"abc\" , "}, "\"abc\"", true},
      {"the weak form never matches", {"W/\"abc\""}, "\"abc\"", false},
      {"star on an item", {"*"}, "\"abc\"", true},
      {"star without an item", {"*"}, std::nullopt, false},
      {"a tag without an item", {"\"abc\""}, std::nullopt, false},
      {"without quotes", {"abc"}, "abc", false},
      {"an unclosed quote", {"\"abc"}, "\"abc\"", false},
      {"junk after a tag", {"\"abc\" x"}, "\"abc\"", false},
      {"star in a list", {"*, \"abc\""}, "\"abc\"", false},
      {"an unreadable line beside the tag", {"\"abc\"", "nonsense"}, "\"abc\"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto condition = read_if_match(head_with(c.values));
    // A malformed value still yields a condition, one that holds for no tag. Were it read as
    // absent, a garbled header would look like a request without a precondition.
    ASSERT_TRUE(condition.has_value());
    // The view borrows the string inside `c`, which outlives the check.
    const std::optional<std::string_view> current = c.current ? std::optional<std::string_view>(*c.current) : std::nullopt;
    EXPECT_EQ(if_match_holds(*condition, current), c.holds);
  }
  // Only a request with no If-Match line at all gives no condition.
  EXPECT_FALSE(read_if_match(head_with({})).has_value());
}

}  // namespace
}  // namespace torvane::http
