#include "cmd/trust/strip_outputs.h"

#include <algorithm>
#include <vector>

#include "cmd/trust/runnables.h"
#include "lib/markdown/code_blocks.h"
#include "util/unicode.h"

namespace torvane {
namespace {

struct Removal {
  std::size_t start;
  std::size_t end;
};

// Where each of the parser's lines starts: it ends lines at LF, CR LF and a lone CR, and so
// does every line this pass looks at, so an output marker never takes the line before it.
std::vector<std::size_t> parser_line_starts(std::string_view text) {
  std::vector<std::size_t> starts{0};
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\n' || (text[i] == '\r' && (i + 1 == text.size() || text[i + 1] != '\n'))) {
      starts.push_back(i + 1);
    }
  }
  return starts;
}

// The start of the parser's line holding `pos`.
std::size_t line_start_of(const std::vector<std::size_t>& starts, std::size_t pos) {
  return *(std::upper_bound(starts.begin(), starts.end(), pos) - 1);
}

// Where the parser's line after line `index` starts, or the end of the text.
std::size_t next_line_start(std::string_view text, const std::vector<std::size_t>& starts, std::size_t index) {
  return index + 1 < starts.size() ? starts[index + 1] : text.size();
}

// The line's text without its line break.
std::string_view line_text(std::string_view text, const std::vector<std::size_t>& starts, std::size_t index) {
  std::size_t begin = starts[index];
  std::size_t end = index + 1 < starts.size() ? starts[index + 1] : text.size();
  std::string_view line = text.substr(begin, end - begin);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  return line;
}

// Whether a source line closes a fence of `length` × `character`, container markers aside.
bool closes_fence(std::string_view line, char character, int length) {
  std::size_t i = 0;
  while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == '>')) ++i;
  std::size_t run = 0;
  while (i + run < line.size() && line[i + run] == character) ++run;
  if (run < static_cast<std::size_t>(length)) return false;
  for (std::size_t j = i + run; j < line.size(); ++j) {
    if (line[j] != ' ' && line[j] != '\t') return false;
  }
  return true;
}

}  // namespace

std::string strip_code_block_outputs(std::string_view content) {
  const auto starts = parser_line_starts(content);
  std::vector<Removal> removals;

  for (const FencedCodeBlock& block : commonmark_fenced_code_blocks(content)) {
    const std::size_t first_line = static_cast<std::size_t>(block.start_line) - 1;
    if (first_line >= starts.size()) continue;
    const std::size_t block_start = starts[first_line] + static_cast<std::size_t>(block.start_column) - 1;
    const std::size_t content_lines = std::count(block.literal.begin(), block.literal.end(), '\n');

    // The block's end: after its closing fence, or where the line after its content begins
    // (the end of its container), or the end of the text.
    const std::size_t after_content = first_line + 1 + content_lines;
    // cmark gives a block that its container closed the end of that container's closing
    // line, which may look like a fence; a line another node starts on is never this one's.
    const bool closed = static_cast<std::size_t>(block.end_line) - 1 == after_content &&
                        after_content < starts.size() &&
                        closes_fence(line_text(content, starts, after_content), block.fence_char, block.fence_length) &&
                        !(block.following_line != 0 && static_cast<std::size_t>(block.following_line) - 1 == after_content);
    std::size_t block_end;
    if (closed) {
      std::string_view fence_line = line_text(content, starts, after_content);
      block_end = starts[after_content] + fence_line.size();
    } else {
      block_end = after_content < starts.size() ? starts[after_content] : content.size();
    }

    const CodeBlockInfo info = parse_code_block_info(block.info);
    if (info.language == "output") {
      std::size_t end = block_end;
      if (end < content.size() && content[end] == '\n') ++end;
      if (end < content.size() && content[end] == '\n') ++end;
      removals.push_back({block_start, end});
    }
    if (info.mode != RunMode::Inline) continue;

    constexpr std::size_t kNoSection = std::string_view::npos;
    std::size_t section = kNoSection;  // where the open output section starts
    const std::string_view lines = block.literal;
    std::size_t at = 0;
    for (std::size_t j = 0; j < content_lines && first_line + 1 + j < starts.size(); ++j) {
      std::size_t lf = lines.find('\n', at);
      std::string_view piece = lines.substr(at, lf - at);
      at = lf + 1;
      const std::size_t p = starts[first_line + 1 + j];
      std::string_view trimmed = trim(piece);
      if (section == kNoSection && trimmed == "#>") {
        section = p;
      } else if (section != kNoSection && trimmed == "#<") {
        removals.push_back({section, next_line_start(content, starts, first_line + 1 + j)});
        section = kNoSection;
      }
    }
    if (section != kNoSection && block_end > 0) removals.push_back({section, line_start_of(starts, block_end - 1)});
  }

  std::stable_sort(removals.begin(), removals.end(),
                   [](const Removal& a, const Removal& b) { return a.start < b.start; });
  std::string out;
  out.reserve(content.size());
  std::size_t copied = 0;
  for (const auto& removal : removals) {
    if (removal.start < copied) continue;
    out.append(content.substr(copied, removal.start - copied));
    copied = std::max(copied, removal.end);
  }
  out.append(content.substr(std::min(copied, content.size())));
  return out;
}

namespace {

struct ContentArgs {
  std::string content;
  static auto fields() { return std::tuple{arg("content", &ContentArgs::content)}; }
};

}  // namespace

CommandRows strip_outputs_command_rows() {
  return {command<ContentArgs>("strip_code_block_outputs", CommandMode::Inline,
                               [](Core&, const ContentArgs& a) { return strip_code_block_outputs(a.content); })};
}

}  // namespace torvane
