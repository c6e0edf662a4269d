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

// A text and whether a budget lets the parser read it as it stands.
struct BudgetCase {
  const char* name;
  std::string markdown;
  bool cheap;
};

// A link walks the image openers still open in its paragraph: only many of both in one
// paragraph pass the budget, which ordinary documents of any length never do.
TEST(ImageOpenersAreCheap, CountsTheOpenersEachLinkMayWalk) {
  const BudgetCase cases[] = {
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

// A raw HTML opener scans to the first end it can match, or to its paragraph's end: only many
// openers that find no end soon, in one paragraph, pass the budget.
TEST(HtmlOpenersAreCheap, CountsTheBytesEachOpenerMayScan) {
  const BudgetCase cases[] = {
      {"a megabyte of instructions, CDATA and declarations that end", repeated("a <?php x ?> <![CDATA[y]]> <!DOCTYPE z>\n", 1 << 20),
       true},
      {"unclosed instructions in one paragraph", repeated("a <? ", 32 << 10), false},
      {"unclosed CDATA in one paragraph", repeated("a <![CDATA[ ", 32 << 10), false},
      {"unclosed declarations in one paragraph", repeated("a <!A ", 32 << 10), false},
      {"\"?\?>\", which ends no instruction", repeated("a <? ?\?> ", 32 << 10), false},
      {"\"]]]>\", which ends no CDATA", repeated("a <![CDATA[ ]]]> ", 32 << 10), false},
      {"\"??\?>\" and \"]]]]]>\", which end them", repeated("a <? ??\?> <![CDATA[ ]]]]]> ", 32 << 10), true},
      {"unclosed instructions, one a paragraph", repeated("a <? \n\n", 32 << 10), true},
      {"paragraphs ended by lines of quote markers", repeated("a <? \n> \t>\n", 32 << 10), true},
      {"instructions that start HTML blocks", repeated("<? a\n", 32 << 10), true},
      {"the same in quotes and list items", repeated("> - <? a\n", 32 << 10), true},
      {"indented four spaces, continuing a paragraph", "x\n" + repeated("    <? a\n", 32 << 10), false},
      {"after ordered list markers, continuing a paragraph", "x\n" + repeated("2) <? a\n", 32 << 10), false},
      {"comments and tags, which stop at the next opener", repeated("a <!-- <a b=\" ", 32 << 10), true},
      {"lowercase declarations, which fail at once", repeated("a <!a ", 32 << 10), true},
  };
  for (const auto& c : cases) EXPECT_EQ(html_openers_are_cheap(c.markdown), c.cheap) << c.name;
}

}  // namespace
}  // namespace torvane
