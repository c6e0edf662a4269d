// The preview's and the document statistics' command rows, and the statistics themselves.
#include <gtest/gtest.h>

#include <string>

#include "cmd/files/doc_stats.h"
#include "support/app_fixture.h"

namespace torvane {
namespace {

// The HTML comes back as a JSON string, so its final line break shows as an escape. A number in
// place of the text is refused with a message naming the argument.
TEST(RenderMarkdown, IsATask) {
  testing::AppFixture fixture;
  EXPECT_EQ(fixture.call("render_markdown", R"({"markdown":"*a*"})"), "ok: \"<p><em>a</em></p>\\n\"");
  EXPECT_EQ(fixture.call("render_markdown", R"({"markdown":1})"),
            "error: invalid args `markdown` for command `render_markdown`: invalid type: integer `1`, expected a string");
}

// Joins n one-letter words with single spaces, which makes 2n - 1 characters: 399 for 200 words.
std::string words(std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += i ? " w" : "w";
  return out;
}

TEST(DocStats, CountsWordsCharsLinesAndReadingTime) {
  struct Case {
    const char* name;
    std::string content;
    DocStats stats;
  };
  // Values run words, chars, lines, seconds, and chars are code points, so e with a combining
  // accent is two. The times fit words / 200 as a double, times 60, rounded up: 201 words are
  // 60.3, so 61. For 830 words the exact answer is 249, but 4.15 * 60 lands just above it in
  // floating point and gives 250; 1610 gives 484 the same way. Integer arithmetic would break both
  // rows.
  const Case cases[] = {
      {"empty", "", {0, 0, 0, 0}},
      {"one word", "a", {1, 1, 1, 1}},
      {"a final LF adds no line", "a\n", {1, 2, 1, 1}},
      {"two final LFs add one", "a\n\n", {1, 3, 2, 1}},
      {"a lone LF", "\n", {0, 1, 1, 0}},
      {"CR LF is one break and two chars", "a\r\nb", {2, 4, 2, 1}},
      {"no-break space separates", "a\xC2\xA0" "b", {2, 3, 1, 1}},
      {"zero-width space and BOM do not", "a\xE2\x80\x8B" "b\xEF\xBB\xBF" "c", {1, 5, 1, 1}},
      {"ideographic space and NEL separate", "a\xE3\x80\x80" "b\xC2\x85" "c", {3, 5, 1, 1}},
      {"precomposed and combining accents", "\xC3\xA9 e\xCC\x81", {2, 4, 1, 1}},
      {"an emoji outside the BMP is one char", "\xF0\x9F\x98\x80", {1, 1, 1, 1}},
      {"Markdown counts as text", "# Title **bold**", {3, 16, 1, 1}},
      {"200 words", words(200), {200, 399, 1, 60}},
      {"201 words", words(201), {201, 401, 1, 61}},
      {"830 words", words(830), {830, 1659, 1, 250}},
      {"1610 words", words(1610), {1610, 3219, 1, 484}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(doc_stats(c.content), c.stats) << c.name;
  }
}

// Pins the JSON names and order of the four fields; two words take 0.6 seconds, rounded up to 1.
TEST(DocStats, IsAUiThreadCommand) {
  testing::AppFixture fixture;
  EXPECT_EQ(fixture.call("doc_stats", R"({"content":"one two\n"})"),
            R"(ok: {"words":2,"chars":8,"lines":1,"reading_time_secs":1})");
}

}  // namespace
}  // namespace torvane
