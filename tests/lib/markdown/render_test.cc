/*
 * Compares the HTML that render_markdown gives with exact expected text from two sources: a table
 * of small documents written here and the example file installed with the cmark-gfm package. The
 * table fixes the markup of tables, task items and footnotes, and shows what stays plain text. For
 * the package examples, gfm_examples unpacks and cuts up the file; the comparing test then skips
 * some extensions and rewrites the alignment markup of tables before it compares. One more test
 * feeds in a NUL and a byte that is not UTF-8, and looks for substrings instead of whole output.
 */
#include "lib/markdown/render.h"
#include "util/unicode.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <zlib.h>

#include <regex>
#include <string>
#include <vector>

namespace torvane {
namespace {

// Rows are compared byte for byte, newlines included. Footnote numbers follow the first appearance
// of a label, be it a reference or a definition: where [^b] is defined before the text that cites
// [^a] and [^b], b gets 1, a gets 2 and the uncited u still gets 3.
TEST(RenderMarkdown, WritesTheExtensionsMarkup) {
  struct Case {
    const char* name;
    std::string markdown;
    std::string html;
  };
  const Case cases[] = {
      {"aligned columns", "| a | b | c |\n|:--|--:|---|\n| 1 | 2 | 3 |\n",
       "<table>\n<thead>\n<tr>\n<th style=\"text-align: left\">a</th>\n<th style=\"text-align: right\">b</th>\n"
       "<th>c</th>\n</tr>\n</thead>\n<tbody>\n<tr>\n<td style=\"text-align: left\">1</td>\n"
       "<td style=\"text-align: right\">2</td>\n<td>3</td>\n</tr>\n</tbody>\n</table>\n"},
      {"centred column", "| a |\n|:-:|\n| 1 |\n",
       "<table>\n<thead>\n<tr>\n<th style=\"text-align: center\">a</th>\n</tr>\n</thead>\n<tbody>\n<tr>\n"
       "<td style=\"text-align: center\">1</td>\n</tr>\n</tbody>\n</table>\n"},
      {"strikethrough", "~~gone~~ kept\n", "<p><del>gone</del> kept</p>\n"},
      {"task items", "- [x] done\n- [ ] open\n",
       "<ul>\n<li><input type=\"checkbox\" disabled=\"\" checked=\"\" />\ndone</li>\n"
       "<li><input type=\"checkbox\" disabled=\"\" />\nopen</li>\n</ul>\n"},
      {"raw HTML passes", "<div onclick=\"x()\">\n*hi*\n</div>\n\na <span style=\"c\">b</span> <script>s()</script>\n",
       "<div onclick=\"x()\">\n*hi*\n</div>\n<p>a <span style=\"c\">b</span> <script>s()</script></p>\n"},
      {"no autolinks, tag filter, maths or alerts", "www.example.com $x$ <title>\n\n> [!NOTE]\n> n\n",
       "<p>www.example.com $x$ <title></p>\n<blockquote>\n<p>[!NOTE]\nn</p>\n</blockquote>\n"},
      {"reference before its definition, then a second label",
       "x[^n] y[^m]\n\n[^n]: first\n\n[^m]: second\n",
       "<p>x<sup class=\"footnote-reference\"><a href=\"#n\">1</a></sup> y<sup class=\"footnote-reference\"><a "
       "href=\"#m\">2</a></sup></p>\n"
       "<div class=\"footnote-definition\" id=\"n\"><sup class=\"footnote-definition-label\">1</sup>\n<p>first</p>\n</div>\n"
       "<div class=\"footnote-definition\" id=\"m\"><sup class=\"footnote-definition-label\">2</sup>\n<p>second</p>\n</div>\n"},
      {"a definition before its reference numbers first, one never referenced stays",
       "[^b]: bee\n\nsee [^a] and [^b]\n\n[^a]: ay\n\n[^u]: unused\n\nend\n",
       "<div class=\"footnote-definition\" id=\"b\"><sup class=\"footnote-definition-label\">1</sup>\n<p>bee</p>\n</div>\n"
       "<p>see <sup class=\"footnote-reference\"><a href=\"#a\">2</a></sup> and <sup "
       "class=\"footnote-reference\"><a href=\"#b\">1</a></sup></p>\n"
       "<div class=\"footnote-definition\" id=\"a\"><sup class=\"footnote-definition-label\">2</sup>\n<p>ay</p>\n</div>\n"
       "<div class=\"footnote-definition\" id=\"u\"><sup class=\"footnote-definition-label\">3</sup>\n<p>unused</p>\n</div>\n"
       "<p>end</p>\n"},
      {"labels are escaped, undefined references stay text", "a[^x&y] b[^none]\n\n[^x&y]: d\n",
       "<p>a<sup class=\"footnote-reference\"><a href=\"#x&amp;y\">1</a></sup> b[^none]</p>\n"
       "<div class=\"footnote-definition\" id=\"x&amp;y\"><sup class=\"footnote-definition-label\">1</sup>\n<p>d</p>\n"
       "</div>\n"},
      {"a reference in a table cell", "| a |\n|---|\n| x[^t] |\n\n[^t]: cell\n",
       "<table>\n<thead>\n<tr>\n<th>a</th>\n</tr>\n</thead>\n<tbody>\n<tr>\n<td>x<sup class=\"footnote-reference\"><a "
       "href=\"#t\">1</a></sup></td>\n</tr>\n</tbody>\n</table>\n<div class=\"footnote-definition\" id=\"t\"><sup "
       "class=\"footnote-definition-label\">1</sup>\n<p>cell</p>\n</div>\n"},
      {"a reference deep in a quote", "> - *see [^q]*\n\n[^q]: deep\n",
       "<blockquote>\n<ul>\n<li><em>see <sup class=\"footnote-reference\"><a href=\"#q\">1</a></sup></em></li>\n</ul>\n"
       "</blockquote>\n<div class=\"footnote-definition\" id=\"q\"><sup class=\"footnote-definition-label\">1</sup>\n"
       "<p>deep</p>\n</div>\n"},
      {"a reference after lone CRs", "a\r\rb\r\r\n\rc[^c]\r\n\r\n[^c]: x\r\n",
       "<p>a</p>\n<p>b</p>\n<p>c<sup class=\"footnote-reference\"><a href=\"#c\">1</a></sup></p>\n"
       "<div class=\"footnote-definition\" id=\"c\"><sup class=\"footnote-definition-label\">1</sup>\n<p>x</p>\n</div>\n"},
      {"a label in code is not a definition", "```\n[^c]: no\n```\n\n[^c]\n",
       "<pre><code>[^c]: no\n</code></pre>\n<p>[^c]</p>\n"},
      {"a byte-order mark is dropped", "\xEF\xBB\xBF# T\n", "<h1>T</h1>\n"},
      {"empty", "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(render_markdown(c.markdown).view(), c.html) << c.name;
  }
}

// One example cut from the GFM text. The number is its position in the file counted from 1, and
// examples that are later skipped are counted too.
struct Example {
  int number;
  std::string extension;
  std::string markdown;
  std::string html;
};

// Gives the first name ending in .txt.gz in directory order, which is unspecified, so the lookup
// relies on there being a single such file. No match gives an empty string; a missing directory
// makes the iterator throw.
std::string shipped_examples_path() {
  for (const auto& entry : std::filesystem::directory_iterator("/usr/share/doc/cmark-gfm")) {
    if (entry.path().string().ends_with(".txt.gz")) return entry.path().string();
  }
  return {};
}

// Gives an empty vector when the file cannot be opened; the caller notices that by counting the
// examples.
std::vector<Example> gfm_examples() {
  std::vector<Example> out;
  // The GFM examples the cmark-gfm package ships (its one compressed text file).
  gzFile file = gzopen(shipped_examples_path().c_str(), "rb");
  if (!file) return out;
  std::string text;
  char buffer[1 << 16];
  // gzread gives the number of bytes unpacked, 0 at the end and -1 on an error, so the loop ends
  // on either.
  for (int n; (n = gzread(file, buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(n));
  gzclose(file);
  const std::string fence(32, '`');
  const std::string arrow = "\xE2\x86\x92";
  // The text shows a tab as the arrow U+2192. Searching again from the start still ends, because a
  // tab never brings in a new arrow.
  auto untab = [&](std::string s) {
    for (std::size_t at; (at = s.find(arrow)) != std::string::npos;) s.replace(at, arrow.size(), "\t");
    return s;
  };
  std::size_t at = 0;
  int number = 0;
  // The newline in front ties the fence to the start of a line. It also means that `at` is the
  // newline itself and the first backtick is at + 1.
  while ((at = text.find("\n" + fence + " example", at)) != std::string::npos) {
    const std::size_t line_end = text.find('\n', at + 1);
    Example example;
    example.number = ++number;
    // The 8 is the length of " example". A fence line ending in " example table" leaves " table"
    // here, and the next line takes off the space; a core example leaves nothing.
    example.extension = std::string(text, at + 1 + fence.size() + 8, line_end - (at + 1 + fence.size() + 8));
    if (!example.extension.empty()) example.extension.erase(0, 1);
    // The search starts on the newline that ends the fence line, not after it, so an example with
    // no Markdown, whose dot line follows at once, is found as well.
    const std::size_t dot = text.find("\n.\n", line_end);
    const std::size_t close = text.find("\n" + fence + "\n", dot);
    // The slice ends at dot + 1 to keep the newline of the last Markdown line. With dot equal to
    // line_end its length is 0.
    example.markdown = untab(text.substr(line_end + 1, dot + 1 - (line_end + 1)));
    example.html = untab(text.substr(dot + 3, close + 1 - (dot + 3)));
    if (example.html == "\n") example.html.clear();
    out.push_back(std::move(example));
    // Going on from the closing fence is enough: it is followed by a newline, not by " example",
    // so it is not taken for an opening one.
    at = close;
  }
  return out;
}

// cmark-gfm's HTML for core CommonMark and the table and strikethrough examples of the GFM
// text; the autolink, tag-filter and task-list examples are of extensions this renderer writes
// its own way.
TEST(RenderMarkdown, UnicodeTextGivesUnicodeHtml) {
  // cmark-gfm alone writes two bytes of the three of U+FFFD for the NUL in this label.
  static constexpr char kLabel[] = "[^.\n\0\x0b^1]: > nested\n";
  // The explicit size carries the NUL inside the label, where a plain C string would end, and the
  // -1 drops the terminator of the literal.
  const std::string text(kLabel, sizeof kLabel - 1);
  const auto html = render_markdown(text);
  EXPECT_TRUE(is_valid_utf8(html.view())) << html.view();
  EXPECT_NE(html.view().find("nested"), std::string_view::npos);
  // Other bytes still pass through as they are.
  EXPECT_NE(render_markdown("caf\xe9").view().find("caf\xe9"), std::string_view::npos);
}

TEST(RenderMarkdown, AgreesWithTheGfmExamples) {
  const auto examples = gfm_examples();
  // Without this bound an empty list would let the loop below run zero times and the test pass.
  ASSERT_GT(examples.size(), 600u) << "the GFM examples (package cmark-gfm) are missing";
  const std::regex align(" align=\"(left|center|right)\"");
  for (const auto& example : examples) {
    if (example.extension == "autolink" || example.extension == "tagfilter" || example.extension == "disabled") continue;
    std::string expected = example.html;
    // Turns align="right" into style="text-align: right". This is done for table examples alone,
    // so an align attribute in any other expected HTML is left as it is.
    if (example.extension == "table") expected = std::regex_replace(expected, align, " style=\"text-align: $1\"");
    EXPECT_EQ(render_markdown(example.markdown).view(), expected) << "example " << example.number << "\n" << example.markdown;
  }
}

}  // namespace
}  // namespace torvane
