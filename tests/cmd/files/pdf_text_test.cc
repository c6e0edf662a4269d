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

}  // namespace
}  // namespace torvane::testing
