// The parse budgets: one pass over a text says whether cmark-gfm's super-linear work on it stays
// within a budget that grows with the text's length up to a fixed bound. A text past a budget is
// read otherwise (the preview and the runnable content alike), which keeps every parse linear.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace torvane {

// The tables extension's own costs grow with the square of a table row's cells and, for every
// line shaped like a table's delimiter row, with the paragraph before it: an upper bound of the
// cells it builds. Past the budget the text is read as if it held no tables: its rows stay
// paragraphs, and whatever a row would have swallowed (an HTML line, a fence) is read as it
// stands.
bool preview_parse_is_cheap(std::string_view markdown);

// Each link the parser makes walks every image opener ("![") still open in its paragraph: an
// upper bound, counting per run of lines between blank lines every "]" times the "![" before
// it. Past the budget no "![" opens an image: its "!" is text, and what follows reads as it
// would after any "!" (a link, most often). Code, HTML, links' targets and every block stay as
// they are.
bool image_openers_are_cheap(std::string_view markdown);

// Each raw HTML opener that runs to an end mark ("<?" to "?>", "<![CDATA[" to "]]>", "<!" and a
// capital letter to ">") is scanned up to the first end it can match or to its paragraph's end:
// an upper bound, summing per opener the bytes to that end or to the next blank line. Openers
// surely at a block's start (an HTML block, or code) are scanned by no inline reader and count
// for nothing. Past the budget, an opener that has no end in its run, stands after text on its
// line and is no escape, link target or mail address (so is read as text anyway) is changed so
// that it fails at once, and the output stays as it was; if those are not enough, no opener
// after text, or after markers that may continue a paragraph, opens raw HTML: it reads as text.
bool html_openers_are_cheap(std::string_view markdown);

// The text the parser reads in place of one past the image or raw HTML budget: each image
// opener's "!", and one byte of each raw HTML opener changed so it fails, is a mark, a byte the
// text does not hold, which the tree's strings turn back into the byte it stands for
// (`restored[mark]`; every other byte stands for itself). A mark is punctuation that reads as
// what it stands for; else a control character, which emphasis beside it reads as a letter;
// else a byte no UTF-8 holds, at which the parser's scans stop. The "!" of "<![CDATA[" stays
// (it may start an HTML block) and counts for nothing. A text that holds every candidate byte
// is read as UTF-8 with its invalid sequences as U+FFFD, unless `keep_length` (then some of its
// own bytes read back as what a mark stands for). Nothing when the text is within both budgets.
struct OpenerRewrite {
  std::string text;
  std::array<char, 256> restored{};
};
std::optional<OpenerRewrite> rewrite_costly_openers(std::string_view markdown, bool keep_length);

}  // namespace torvane
