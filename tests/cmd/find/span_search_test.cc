/*
 * Checks find_spans, which searches a list of text segments for a literal or a regular expression
 * and returns spans as segment number, start and end, with an expanded replacement if one was
 * asked for. The tables of cases go through spans_in, which searches a single segment and keeps
 * just the offsets. Other tests call find_spans directly to look at errors, the span limit and
 * replacement templates, or go through the application's command to fix the JSON that callers see.
 */
#include "cmd/find/span_search.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/app_fixture.h"

namespace torvane::testing {
namespace {

SearchOptions regex(std::string query, bool case_sensitive = true, bool whole_word = false) {
  return {std::move(query), case_sensitive, whole_word, true};
}
SearchOptions literal(std::string query, bool case_sensitive = true, bool whole_word = false) {
  return {std::move(query), case_sensitive, whole_word, false};
}

// The message repeats the pattern indented by four spaces and puts the caret under the parenthesis
// that was never closed.
constexpr std::string_view kUnclosedGroupText = "regex parse error:\n    (a\n    ^\nerror: unclosed group";

using Spans = std::vector<std::pair<std::uint64_t, std::uint64_t>>;  // start, end in segment 0

// A failed search is recorded here as a test failure and then yields no spans, so a case that
// expects no match can't pass because of an error.
Spans spans_in(const std::string& text, const SearchOptions& options) {
  auto result = find_spans({text}, options, std::nullopt, std::nullopt);
  EXPECT_TRUE(result) << options.query << ": " << result.error().message;
  Spans out;
  if (result) {
    for (const auto& span : result->spans) out.emplace_back(span.start, span.end);
  }
  return out;
}

TEST(FindSpans, MatchesAsTheSearchOptionsSay) {
  struct Case {
    std::string text;
    SearchOptions options;
    Spans spans;
  };
  // Offsets count UTF-16 units, not bytes or characters: the emoji takes two, so the "a" after it
  // is {2, 3}, while an accented letter takes one. Empty matches are dropped, which leaves x* on
  // "axxb" with {1, 3} alone. Ignoring case pairs single characters, so "strasse" finds STRASSE at
  // {7, 14} but not the spelling with ß. Some literals are split because a hex escape in C++ would
  // swallow a following a or b as another digit.
  const Case cases[] = {
      {"axxb", regex("x*"), {{1, 3}}},
      {"\xF0\x9F\x98\x80" "a", literal("a"), {{2, 3}}},
      {"axb a.b", literal("a.b"), {{4, 7}}},
      {"cat dogs concat dog", regex("cat|dog", true, true), {{0, 3}, {16, 19}}},
      {"un caf\xC3\xA9 noir caf\xC3\xA9s", literal("caf\xC3\xA9", true, true), {{3, 7}}},
      {"un cafe\xCC\x81 noir", literal("cafe\xCC\x81", true, true), {{3, 8}}},
      {"\xC3\x9C" "ber \xC3\xBC" "berall", literal("\xC3\xBC" "ber", false, true), {{0, 4}}},
      {"a\xC2\xA0" "b", regex("a\\sb"), {{0, 3}}},
      {"\xE2\x84\xAA" "elvin", literal("kelvin", false), {{0, 6}}},
      {"ab\ncd", regex("^c"), {{3, 4}}},
      {"ab\r\ncd", regex("b$"), {}},  // CR is no line end
      {"a\nb", regex("a.b"), {}},
      {"un caf\xC3\xA9 noir caf\xC3\xA9s", regex("\\bcaf\xC3\xA9\\b"), {{3, 7}}},
      {"\xC3\x9C" "ber \xC3\xBC" "ber", literal("\xC3\xBC" "ber", false, true), {{0, 4}, {5, 9}}},
      {"\xC3\xBC" "ber ber", regex("\\bber\\b"), {{5, 8}}},
      // \b and \B right where the previous match ended see the character before them.
      {"ab", regex("a|\\Bb"), {{0, 1}, {1, 2}}},
      {"\xC3\xA9 b", regex("\xC3\xA9|\\b\\s"), {{0, 1}, {1, 2}}},
      {"x yz", regex("x|y", true, true), {{0, 1}}},
      // A whole word may overlap a place where the text stood without a boundary.
      {"xa-a-a", literal("a-a", true, true), {{3, 6}}},
      {"xa-a-a", regex("a-a", true, true), {{3, 6}}},
      {"\xE2\x84\xAA\xC3\xA9 k\xC3\xA9 K\xC3\xA9s", literal("k\xC3\xA9", false, true), {{0, 2}, {3, 5}}},
      {"Straße STRASSE", literal("strasse", false), {{7, 14}}},
      {"word_1 w\xC3\xB6rd", regex("\\w+"), {{0, 6}, {7, 11}}},
      // (?<name>...) is taken as a named group only where it starts a group.
      {"a(<n>b", regex("\\(?<n>b"), {{1, 6}}},
      {"<n>b", regex("[(]?<n>b"), {{0, 4}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(spans_in(c.text, c.options), c.spans) << c.options.query << " in " << c.text;
  }
}

TEST(FindSpans, ErrorsAndLimits) {
  const std::string ok_length(2000, 'a');
  std::string multi;
  // Each é is two bytes, so this text has 4000 bytes but 2000 characters and must pass, which
  // shows that the limit counts characters.
  for (int i = 0; i < 2000; ++i) multi += "\xC3\xA9";
  EXPECT_TRUE(find_spans({"a"}, literal(ok_length), std::nullopt, std::nullopt));
  EXPECT_TRUE(find_spans({"a"}, literal(multi), std::nullopt, std::nullopt));
  EXPECT_EQ(find_spans({"a"}, literal(ok_length + "a"), std::nullopt, std::nullopt).error().message,
            "Search text is too long (max 2000 characters)");
  EXPECT_EQ(find_spans({"a"}, regex("(a"), std::nullopt, std::nullopt).error().message, kUnclosedGroupText);
  // The engine has no lookaround, and says so in its own words.
  EXPECT_EQ(find_spans({"x2y"}, regex("(?<=x)\\d"), std::nullopt, std::nullopt).error().message,
            "regex parse error:\n    (?<=x)\\d\n    ^^^^\nerror: look-around, including look-ahead and look-behind, is not "
            "supported");
  // Unicode \w makes each repetition large: far beyond the 4 MiB the compiled form may take.
  EXPECT_EQ(find_spans({"a"}, regex("\\w{1000}\\w{1000}"), std::nullopt, std::nullopt).error().message,
            "Pattern is too complex");
  // An empty query is no error: it finds nothing and reports nothing cut off, even with a
  // replacement given.
  auto empty = find_spans({"abc"}, regex(""), std::string("x"), std::nullopt);
  EXPECT_TRUE(empty->spans.empty());
  EXPECT_FALSE(empty->truncated);

  // No limit means 10,000, and a given one is pulled into the range from 1 to 50,000, so 0 becomes
  // 1.
  EXPECT_EQ(effective_span_limit(std::nullopt), 10'000u);
  EXPECT_EQ(effective_span_limit(0), 1u);
  EXPECT_EQ(effective_span_limit(60'000), 50'000u);
  // The limit spans all segments together. Both matches of the first segment use it up, and the
  // one left in the second sets truncated.
  auto capped = find_spans({"a a", "a"}, literal("a"), std::nullopt, 2);
  EXPECT_EQ(capped->spans, (std::vector<TextSpan>{{0, 0, 1, {}}, {0, 2, 3, {}}}));
  EXPECT_TRUE(capped->truncated);
  // Reaching the limit exactly isn't truncation; the flag needs a further match that was left out.
  auto exact = find_spans({"a a", "b"}, literal("a"), std::nullopt, 2);
  EXPECT_EQ(exact->spans.size(), 2u);
  EXPECT_FALSE(exact->truncated);
  std::string many;
  for (int i = 0; i < 60'001; ++i) many += "a";
  // The requested 60,000 is lowered to 50,000 although the text has more matches than either.
  EXPECT_EQ(find_spans({many}, literal("a"), std::nullopt, 60'000)->spans.size(), 50'000u);
}

// Patterns that drive a backtracking engine into exponential time answer what they match,
// however long the text: matching never gives up.
TEST(FindSpans, NestedQuantifiersAnswerTheirSpansOnLongTexts) {
  auto repeated = [](std::string_view unit, std::size_t times) {
    std::string out;
    for (std::size_t i = 0; i < times; ++i) out += unit;
    return out;
  };
  // The closing "!" is neither a word character nor a space, so the patterns that must reach the
  // end of the text fail after trying the words before it.
  const std::string words = repeated("word ", 10) + "!";
  const std::string million_a(1'000'000, 'a');
  struct Case {
    std::string pattern;
    std::string text;
    Spans spans;
  };
  // The texts run up to a million characters and mix matches with near misses, since a failing
  // search is where backtracking explodes. With (.*a){20}, 19 letters a give nothing, while 20
  // pairs of "xa" give {0, 40} and leave the last x out.
  const Case cases[] = {
      {R"(^(\w+\s?)*$)", words, {}},
      {R"((\w+\s?)*$)", words, {}},
      {"(?:a?){30}a{30}", std::string(30, 'a'), {{0, 30}}},
      {"(a+)+$", std::string(1000, 'a') + "b", {}},
      {"(a+)+$", million_a, {{0, 1'000'000}}},
      {"(a|b)+", repeated("ab", 250'000), {{0, 500'000}}},
      {"(.)*", std::string(1'000'000, 'x'), {{0, 1'000'000}}},
      {"(x+x+)+y", std::string(1'000'000, 'x'), {}},
      {"(x+x+)+y", std::string(100'000, 'x') + "y", {{0, 100'001}}},
      {"(.*a){20}", repeated("xa", 19) + "x", {}},
      {"(.*a){20}", repeated("xa", 20) + "x", {{0, 40}}},
      {"(a|aa)+$", std::string(40, 'a') + "b", {}},
      {"(a|a?)+b", million_a, {}},
      {R"(([a-z]+\d*)*=)", repeated("key1value", 100'000), {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(spans_in(c.text, regex(c.pattern)), c.spans) << c.pattern << " on " << c.text.size() << " bytes";
  }
}

TEST(FindSpans, ReplacementTemplates) {
  struct Case {
    std::string pattern;
    std::string text;
    std::string replacement;
    std::string expanded;
  };
  // A name after $ takes in as many letters and digits as follow, so $1a asks for a group called
  // 1a and gives nothing, while ${1}a gives "bba". Groups that don't exist or took no part in the
  // match expand to nothing. A $ that starts no valid reference, such as $- or an unclosed ${x,
  // stays as written.
  const Case cases[] = {
      {"(b+)", "abbc", "[$1]", "[bb]"},
      {"(b+)", "abbc", "$$", "$"},
      {"(b+)", "abbc", "$9", ""},
      {"(b+)", "abbc", "${x", "${x"},
      {"(b+)", "abbc", "${1}a", "bba"},
      {"(b+)", "abbc", "$1a", ""},
      {"(b+)", "abbc", "$0-$", "bb-$"},
      {"(b+)", "abbc", "$-", "$-"},
      {"(?<n>b+)", "abbc", "<${n}|$n>", "<bb|bb>"},
      {"(?P<n>b+)", "abbc", "$n", "bb"},
      {"(x)?(b+)", "abbc", "[$1$2]", "[bb]"},
  };
  for (const auto& c : cases) {
    auto result = find_spans({c.text}, regex(c.pattern), c.replacement, std::nullopt);
    ASSERT_TRUE(result) << c.pattern;
    ASSERT_EQ(result->spans.size(), 1u) << c.pattern;
    EXPECT_EQ(result->spans[0].replacement, c.expanded) << c.replacement;
  }
  // The second match begins at 1, where the first one ended, and its \B depends on the "a" before
  // it. Its groups must still be filled in from the whole text, giving "bb" for both $1 and $0.
  auto resumed = find_spans({"abb"}, regex("a|\\B(b+)"), std::string("[$1|$0]"), std::nullopt);
  ASSERT_EQ(resumed->spans.size(), 2u);
  EXPECT_EQ(resumed->spans[1].replacement, "[bb|bb]");
  // In a literal search the replacement is plain text, so $1 isn't expanded.
  auto plain = find_spans({"abbc"}, literal("bb"), std::string("[$1]"), std::nullopt);
  EXPECT_EQ(plain->spans[0].replacement, "[$1]");
}

TEST(FindSpans, TheCommandCountsEachSegmentAfreshAndWritesReplacementsOnlyWhenGiven) {
  AppFixture app;
  // The options may come as an array in field order: query, case, whole word, regex. The é counts
  // as one unit, so the first span starts at 1, and the second segment counts from 0 again.
  EXPECT_EQ(app.call("find_spans", R"({"segments":["\u00e9a","a"],"opts":["a",true,false,false]})"),
            R"(ok: {"spans":[{"seg":0,"start":1,"end":2},{"seg":1,"start":0,"end":1}],"truncated":false})");
  // An empty replacement differs from none: the key is written with an empty string. The unknown
  // option "extra" is ignored.
  EXPECT_EQ(app.call("find_spans",
                     R"({"segments":["a"],"opts":{"query":"a","caseSensitive":true,"wholeWord":false,"useRegex":false,"extra":1},"replacement":""})"),
            R"(ok: {"spans":[{"seg":0,"start":0,"end":1,"replacement":""}],"truncated":false})");
  // A negative limit is refused while the arguments are read, so it never gets the adjustment that
  // turns 0 into 1.
  EXPECT_TRUE(app.call("find_spans", R"({"segments":["a"],"opts":["a",true,false,false],"limit":-1})")
                  .starts_with("error: invalid args `limit` for command `find_spans`: "));
  EXPECT_EQ(app.call("find_spans", R"({"segments":["a"],"opts":"a"})"),
            "error: invalid args `opts` for command `find_spans`: invalid type: string \"a\", expected struct SearchOptions");
}

// A search over several texts fails with the refusal rather than answer around the bad one.
TEST(FindSpans, ASearchOverATextThatIsNotUtf8FailsWithTheRefusal) {
  // Segment 0 is valid and contains a match, yet the call returns the error in place of that span.
  const auto result = find_spans({"b", "a\xFF" "b"}, {"b", true, false, false}, std::nullopt, std::nullopt);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message, "The searched text is not valid UTF-8");
}

}  // namespace
}  // namespace torvane::testing
