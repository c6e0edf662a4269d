// The fenced code blocks of a Markdown text as the library's readers see them: the preview's
// (so that what runs is what the preview shows as code) and plain CommonMark's.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace torvane {

struct FencedCodeBlock {
  int start_line = 0;    // of the opening fence, from 1
  int start_column = 0;  // in bytes, from 1
  int end_line = 0;      // the parser's: may be its container's last line
  char fence_char = 0;
  int fence_length = 0;
  int following_line = 0;  // where the next node outside the block starts; 0 when none does
  std::string info;
  std::string literal;  // every content line followed by one LF
};

// The preview's reading (its table and opener budgets included) in source order: a footnote
// definition nested in a container comes back there in document order, after blocks of that
// container written below it. Lines count those of the text without its byte order mark.
std::vector<FencedCodeBlock> preview_fenced_code_blocks(std::string_view markdown);

// CommonMark's reading with no extension, in document order.
std::vector<FencedCodeBlock> commonmark_fenced_code_blocks(std::string_view markdown);

}  // namespace torvane
