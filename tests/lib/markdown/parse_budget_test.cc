#include "lib/markdown/parse_budget.h"

#include <gtest/gtest.h>

#include <string>

namespace torvane {
namespace {

std::string repeated(const std::string& piece, std::size_t bytes) {
  std::string out;
  while (out.size() + piece.size() <= bytes) out += piece;
  return out;
}

// A link walks the image openers still open in its paragraph: only many of both in one
// paragraph pass the budget, which ordinary documents of any length never do.
TEST(ImageOpenersAreCheap, CountsTheOpenersEachLinkMayWalk) {
  const struct {
    const char* name;
    std::string markdown;
    bool cheap;
  } cases[] = {
      {"a megabyte of images and links, a few a paragraph", repeated("![a](b.png) and [c](d), ![e][f]\n\n", 1 << 20), true},
      {"a paragraph of a hundred badges", repeated("[![b](https://x/b.svg)](https://x) ", 100 * 35), true},
      {"one paragraph of openers and links", repeated("![[]()", 64 << 10), false},
      {"the same in a quote", "> " + repeated("![[]()", 64 << 10), false},
      {"the same, one a paragraph", repeated("![[]()\n\n", 64 << 10), true},
      {"blank lines of spaces, tabs and CR LF", repeated("![[]()\r\n \t\r\n", 64 << 10), true},
      {"escaped openers open nothing", repeated("\\![[]()", 64 << 10), true},
      {"an escaped backslash escapes nothing", repeated("\\\\![[]()", 64 << 10), false},
      {"CDATA's openers, which stay", repeated("<![CDATA[[]()", 64 << 10), true},
      {"openers with no link after them", repeated("![", 1 << 20), true},
  };
  for (const auto& c : cases) EXPECT_EQ(image_openers_are_cheap(c.markdown), c.cheap) << c.name;
}

}  // namespace
}  // namespace torvane
