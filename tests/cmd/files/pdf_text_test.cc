/*
 * Checks how PDF text is split into lines and how matches are written as a JSON array under a byte
 * limit. A writer takes begin_line first, then add for each match on that line, and finish is
 * called on an rvalue to hand the text over.
 */
#include "cmd/files/pdf_text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace torvane::testing {
namespace {

TEST(SplitPdfLines, EndsLinesAtLineFeedsAndDropsTheCrBeforeThem) {
  struct Case {
    std::string text;
    std::vector<std::string_view> lines;
  };
  // Just one CR goes with each line feed, so "a\r\r\nb" keeps "a\r", and a final line feed opens
  // no extra empty line.
  const Case cases[] = {
      {"", {}},
      {"one\ntwo\n", {"one", "two"}},
      {"one\r\ntwo", {"one", "two"}},
      {"\n\nx", {"", "", "x"}},
      {"end\r", {"end\r"}},
      {"a\r\r\nb", {"a\r", "b"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(split_pdf_lines(c.text), c.lines) << c.text;
  }
}

TEST(PdfMatchWriter, WritesEachMatchWithItsLineAndStopsAtTheBound) {
  const std::string expected =
      R"([{"line":0,"col":1,"line_text":"a\"b\"","match_start":1,"match_end":2},)"
      R"({"line":0,"col":3,"line_text":"a\"b\"","match_start":3,"match_end":4},)"
      R"({"line":4,"col":0,"line_text":"","match_start":0,"match_end":0}])";
  auto write = [](std::size_t limit) -> Result<std::string> {
    PdfMatchWriter writer(limit);
    writer.begin_line(0, "a\"b\"");
    TV_TRY(writer.add(1, 2));
    TV_TRY(writer.add(3, 4));
    writer.begin_line(4, "");
    TV_TRY(writer.add(0, 0));
    EXPECT_EQ(writer.matches(), 3u);
    return std::move(writer).finish();
  };
  auto fits = write(expected.size());
  ASSERT_TRUE(fits) << fits.error().message;
  EXPECT_EQ(*fits, expected);
  // One byte below the exact length must fail, so the closing bracket counts too.
  auto over = write(expected.size() - 1);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message, pdf_reply_limit_text(expected.size() - 1));
  EXPECT_EQ(std::move(PdfMatchWriter(2)).finish(), "[]");
}

}  // namespace
}  // namespace torvane::testing
