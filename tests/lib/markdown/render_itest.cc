// The preview against cmark-gfm's command line, and against the runnable content read from the
// same text: a text whose tables would keep the parser long is shown, and read, as the command
// line shows it without the tables extension; every other text as it shows it with tables. A
// text whose image openers would keep it long is shown as the command line shows the text with
// those "!" written as an entity, which is text and opens nothing. A text whose raw HTML openers
// would each scan the rest of their paragraph is shown as the command line shows it, or, when
// the openers that cannot end are not enough, with every opener after text written "&lt;".
#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <string>
#include <vector>

#include "cmd/trust/runnables.h"
#include "cmd/trust/strip_outputs.h"
#include "lib/markdown/parse_budget.h"
#include "lib/markdown/render.h"
#include "support/command_output.h"
#include "support/driver.h"
#include "support/temp_dir.h"

namespace torvane {
namespace {

std::string reader_html(const std::string& markdown, bool tables) {
  testing::TempDir dir;
  testing::write_file(dir / "doc.md", markdown);
  const auto html = testing::command_output(std::string("cmark-gfm --unsafe --table-prefer-style-attributes ") +
                                            (tables ? "-e table " : "") + "-e strikethrough -e footnotes " +
                                            testing::shell_quote((dir / "doc.md").string()));
  EXPECT_TRUE(html) << "the cmark-gfm command line (package cmark-gfm) is missing";
  return html.value_or("");
}

// The lines of the shell code blocks the HTML shows; every fence of the documents below is
// marked to run inline and holds no output section.
std::vector<std::string> shown_commands(std::string_view html) {
  std::vector<std::string> out;
  const std::regex block(R"re(<pre><code class="language-sh">([^<]*)</code></pre>)re");
  const std::string text(html);
  for (std::sregex_iterator it(text.begin(), text.end(), block), end; it != end; ++it) {
    const std::string code = (*it)[1];
    for (std::size_t at = 0; at < code.size();) {
      const std::size_t lf = std::min(code.find('\n', at), code.size());
      if (lf > at) out.push_back(code.substr(at, lf - at));
      at = lf + 1;
    }
  }
  return out;
}

std::string repeated(const std::string& piece, std::size_t bytes) {
  std::string out;
  while (out.size() + piece.size() <= bytes) out += piece;
  return out;
}

TEST(RenderMarkdown, CostlyTablesAreShownAndReadWithoutTheTablesExtension) {
  const std::string fence = "```sh {run=inline}\ntouch /tmp/A37\n```\n";
  // A table swallows the HTML line and the fence after it; without tables the fence stands.
  const std::string swallowing = "Setup\n|---|\n<b>\n" + fence;
  const std::string after_a_table = "| a | b |\n|:--|--:|\n| 1 | 2 |\n\n```sh {run=inline}\nls -l\n```\n";
  std::string ordinary;
  for (int i = 0; i < 2000; ++i) ordinary += "| a | b | c |\n|---|---|---|\n| 1 | 2 | 3 |\n\nSome text, a - b | c.\n\n";
  std::string header = "|", rule = "|", row = "|";
  for (int i = 0; i < 100; ++i) header += " h |", rule += "---|", row += " 12 |";
  ordinary += header + "\n" + rule + "\n" + repeated(row + "\n", 1000 * (row.size() + 1)) + "\n" + swallowing;
  const std::string delimiter_lines = repeated("x|y\n|-|\n", 64 << 10);
  const std::string wide_row = repeated("a|", 32 << 10) + "\n" + repeated("-|", 32 << 10);
  // Cheap under a fixed budget, but its table work grows with the square of its length.
  const std::string short_wide_row = repeated("a|", 3000) + "\n" + repeated("-|", 3000);
  // Two hundred columns, thirty rows.
  std::string wide_table = "|" + repeated(" h |", 800) + "\n|" + repeated(":-:|", 800) + "\n";
  for (int i = 0; i < 30; ++i) wide_table += "|" + repeated(" 1 |", 800) + "\n";
  const struct {
    const char* name;
    std::string markdown;
    bool tables;
  } cases[] = {
      {"a small table", after_a_table, true},
      {"a table swallowing a fence", swallowing, true},
      {"many tables, one of a thousand rows of a hundred cells", ordinary, true},
      {"delimiter-like lines under one paragraph", delimiter_lines + "\n\n" + swallowing + "\n" + after_a_table, false},
      {"one row of many cells", wide_row + "\n\n" + after_a_table + "\n" + swallowing, false},
      {"one row of many cells, then more", "~~a~~\n\n" + wide_row + "\n" + swallowing, false},
      {"a few kilobytes of one row of many cells", short_wide_row + "\n\n" + swallowing, false},
      {"a table of two hundred columns", wide_table + "\n" + after_a_table, true},
      // The lines before the header row stay a paragraph, also at the text's start.
      {"a table that interrupts the first paragraph", "Intro\nmore\n| a |\n|---|\n| 1 |\n\n" + after_a_table, true},
      {"the same in a quote, after a heading", "# h\n> Intro\n> | a |\n> |---|\n\n" + after_a_table, true},
  };
  for (const auto& c : cases) {
    const auto html = render_markdown(c.markdown);
    const std::string expected = reader_html(c.markdown, c.tables);
    // The texts are long: say where they part rather than print both.
    const auto parted = std::mismatch(expected.begin(), expected.end(), html.view().begin(), html.view().end());
    EXPECT_TRUE(html.view() == expected) << c.name << ": the HTML differs from byte "
                                         << (parted.first - expected.begin()) << ", near \""
                                         << expected.substr(parted.first - expected.begin(), 80) << "\"";
    // The preview shows as code exactly what may run.
    EXPECT_EQ(extract_runnables(c.markdown).commands, shown_commands(html.view())) << c.name;
  }
  EXPECT_EQ(extract_runnables(swallowing).commands, std::vector<std::string>{});
  EXPECT_EQ(extract_runnables(delimiter_lines + "\n\n" + swallowing).commands, std::vector<std::string>{"touch /tmp/A37"});
}

// Says where two long texts part rather than print both.
std::string parting(const std::string& expected, std::string_view got) {
  const auto parted = std::mismatch(expected.begin(), expected.end(), got.begin(), got.end());
  const std::size_t at = static_cast<std::size_t>(parted.first - expected.begin());
  return "from byte " + std::to_string(at) + ", near \"" + expected.substr(at, 80) + "\"";
}

TEST(RenderMarkdown, CostlyImageOpenersAreShownAndReadAsText) {
  // Each link walks every "![" still open before it in its paragraph.
  const std::string openers = repeated("![[]()", 120 << 10);
  // Code keeps its "![", as do a link's target, raw HTML and a CDATA block (which holds a fence
  // that never runs); emphasis beside an opener stays, also in a text of entities and "$".
  const std::string line = "*![x](y)* and [a](u![v) `![c]` <span title=\"![t]\">s</span> &amp; $\n\n";
  const std::string fence = "```sh {run=inline}\necho ![a](b)\n```\n\n";
  const std::string cdata_block = "<![CDATA[\n```sh {run=inline}\nrm -r /tmp/A38\n```\n]]>\n\n";
  const std::string indented = "    ![indented](code)\n";
  // What the command line is given: each "!" that opened an image is the entity for "!".
  const std::string line_as_text = "*&#33;[x](y)* and [a](u![v) `![c]` <span title=\"![t]\">s</span> &amp; $\n\n";
  auto as_text = [](std::string text, const std::string& opener) {
    for (std::size_t at = 0; (at = text.find(opener, at)) != std::string::npos; at += opener.size()) {
      text.replace(at + opener.find('!'), 1, "&#33;");
    }
    return text;
  };
  const std::string few = repeated("![[]()", 1200) + "\n\n";
  const std::string rest = line + fence + cdata_block + indented;
  const std::string rest_as_text = line_as_text + fence + cdata_block + indented;
  const struct {
    const char* name;
    std::string markdown;
    std::string read_as;
    bool cheap;
  } cases[] = {
      {"a few openers", few + rest, few + rest, true},
      {"many openers", openers + "\n\n" + rest, as_text(openers, "![[") + "\n\n" + rest_as_text, false},
      {"many openers in a quote", "> " + openers + "\n\n" + rest, "> " + as_text(openers, "![[") + "\n\n" + rest_as_text,
       false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(image_openers_are_cheap(c.markdown), c.cheap) << c.name;
    const auto html = render_markdown(c.markdown);
    const std::string expected = reader_html(c.read_as, true);
    EXPECT_TRUE(html.view() == expected) << c.name << ": the HTML differs " << parting(expected, html.view());
    const auto commands = extract_runnables(c.markdown).commands;
    EXPECT_EQ(commands, shown_commands(html.view())) << c.name;
    EXPECT_EQ(commands, std::vector<std::string>{"echo ![a](b)"}) << c.name;
  }
  // Output stripping reads the blocks where they are.
  const std::string output = "```output\n![x]\n```\n";
  EXPECT_EQ(strip_code_block_outputs(openers + "\n\n" + output + "after\n"), openers + "\n\nafter\n");
}

TEST(RenderMarkdown, CostlyHtmlOpenersAreShownAsTheCommandLineShowsThem) {
  // After the openers, once each: an instruction that ends in a mail address, a link's target,
  // code, emphasis, a tag's attribute, a link's text, an escaped opener.
  const std::string once = "<?a@b.c> [l](<?u>) `<?` *<?* <span title='<?'>s</span> [<?](u) \\<? $\n\n";
  // A block instruction that ends (holding a fence that never runs), then one that runs.
  const std::string rest = "<?x\n```sh {run=inline}\nrm -r /tmp/A39\n```\n?>\n\n```sh {run=inline}\necho A39\n```\n";
  auto as_text = [](std::string text) {
    for (std::size_t at = 0; (at = text.find("<?", at)) != std::string::npos; at += 5) text.replace(at, 1, "&lt;");
    return text;
  };
  const std::string unclosed = repeated("a <? *b* ", 32 << 10);
  const std::string before_an_end = repeated("a <? ", 32 << 10) + "?>\n\n";
  const std::string after_code = repeated("`\\`<? ", 32 << 10) + "\n\n";
  const struct {
    const char* name;
    std::string markdown;
    std::string read_as;
  } cases[] = {
      {"unclosed instructions", unclosed + once + rest, unclosed + once + rest},
      {"the same in a quote", "> " + unclosed + once + rest, "> " + unclosed + once + rest},
      // The inner opener cannot end, but its "?" ends the instruction around it.
      {"an instruction ended by an opener", unclosed + "\n\na <? x <?> y\n\n" + rest, unclosed + "\n\na <? x <?> y\n\n" + rest},
      {"unclosed CDATA", repeated("a <![CDATA[ ", 32 << 10) + once + rest, repeated("a <![CDATA[ ", 32 << 10) + once + rest},
      // A ">" anywhere after them would end them all.
      {"unclosed declarations", repeated("a <!A ", 32 << 10) + "\n\n" + once + rest,
       repeated("a <!A ", 32 << 10) + "\n\n" + once + rest},
      {"\"?\?>\", which ends no instruction", repeated("a <? ?\?> ", 32 << 10) + once + rest,
       repeated("a <? ?\?> ", 32 << 10) + once + rest},
      {"after ordered list markers", "x\n" + repeated("2) <? y\n", 32 << 10) + "\n" + rest,
       "x\n" + repeated("2) <? y\n", 32 << 10) + "\n" + rest},
      // The openers that cannot end are not enough: every one after text reads as text.
      {"many openers before one end", before_an_end + rest, as_text(before_an_end) + rest},
      {"openers after code that looks escaped", after_code + rest, as_text(after_code) + rest},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(html_openers_are_cheap(c.markdown)) << c.name;
    const auto html = render_markdown(c.markdown);
    const std::string expected = reader_html(c.read_as, true);
    EXPECT_TRUE(html.view() == expected) << c.name << ": the HTML differs " << parting(expected, html.view());
    const auto commands = extract_runnables(c.markdown).commands;
    EXPECT_EQ(commands, shown_commands(html.view())) << c.name;
    EXPECT_EQ(commands, std::vector<std::string>{"echo A39"}) << c.name;
  }
}

}  // namespace
}  // namespace torvane
