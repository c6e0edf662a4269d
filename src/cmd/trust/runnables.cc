#include "cmd/trust/runnables.h"

#include <cmark-gfm.h>
#include <unicode/uchar.h>

#include <cstddef>

#include "util/c_handle.h"
#include "util/hash.h"
#include "util/hex.h"
#include "util/unicode.h"

namespace torvane {

namespace {

constexpr std::string_view kRunnablesTag = "torvane-runnables-v3";
constexpr std::string_view kFileTag = "torvane-file-v1";

// The tokens of `group` split at White_Space; the first run token decides.
RunMode first_run_token(std::string_view group) {
  std::size_t pos = 0;
  std::size_t token_start = 0;
  auto token_mode = [&](std::size_t end) {
    std::string_view token = group.substr(token_start, end - token_start);
    if (token == "run=inline") return RunMode::Inline;
    if (token == "run=script") return RunMode::Script;
    return RunMode::None;
  };
  while (pos < group.size()) {
    std::size_t next = pos;
    if (is_white_space(next_scalar(group, next))) {
      if (RunMode mode = token_mode(pos); mode != RunMode::None) return mode;
      token_start = next;
    }
    pos = next;
  }
  return token_mode(group.size());
}

// The line breaks of the source, looked up by line number as the parser counts lines (LF,
// CR LF and a lone CR each end a line). The parser hands code lines back with LF only, so the
// original breaks are taken from here. Lookups come in ascending order, so one pass suffices.
class SourceLines {
 public:
  explicit SourceLines(std::string_view text) : text_(text) {}

  // "\n", "\r\n", "\r", or empty for a last line without a break (or a line past the end).
  std::string_view ending(int number) {
    if (number < line_) {
      line_ = 1;
      line_start_ = 0;
    }
    while (line_ < number && line_start_ < text_.size()) {
      std::size_t end = text_.find_first_of("\r\n", line_start_);
      line_start_ = end == std::string_view::npos ? text_.size() : end + break_at(end).size();
      ++line_;
    }
    if (line_ < number || line_start_ >= text_.size()) return {};
    std::size_t end = text_.find_first_of("\r\n", line_start_);
    if (end == std::string_view::npos) return {};
    return break_at(end);
  }

 private:
  std::string_view break_at(std::size_t pos) const {
    if (text_[pos] == '\r' && pos + 1 < text_.size() && text_[pos + 1] == '\n') {
      return text_.substr(pos, 2);
    }
    return text_.substr(pos, 1);
  }

  std::string_view text_;
  std::size_t line_start_ = 0;
  int line_ = 1;
};

// The block's text with each line followed by its own source line break, then CR LF turned
// into LF and one final LF removed.
std::string normalised_block_text(std::string_view literal, int fence_line, SourceLines& lines) {
  std::string text;
  text.reserve(literal.size());
  std::size_t pos = 0;
  int line = fence_line + 1;
  while (pos < literal.size()) {
    std::size_t newline = literal.find('\n', pos);
    if (newline == std::string_view::npos) {
      text.append(literal.substr(pos));
      break;
    }
    text.append(literal.substr(pos, newline - pos));
    text.append(lines.ending(line));
    pos = newline + 1;
    ++line;
  }
  std::string out = crlf_to_lf(text);
  if (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

void append_commands(std::string_view text, std::vector<std::string>& commands) {
  bool in_output = false;
  std::size_t pos = 0;
  while (true) {
    std::size_t newline = text.find('\n', pos);
    std::string_view piece =
        trim(text.substr(pos, newline == std::string_view::npos ? text.npos : newline - pos));
    if (in_output) {
      if (piece == "#<") in_output = false;
    } else if (piece == "#>") {
      in_output = true;
    } else if (!piece.empty() && piece != "#<") {
      commands.emplace_back(piece);
    }
    if (newline == std::string_view::npos) break;
    pos = newline + 1;
  }
}

}  // namespace

std::string crlf_to_lf(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    out.push_back(text[i]);
  }
  return out;
}


CodeBlockInfo parse_code_block_info(std::string_view info) {
  std::string_view text = trim(info);
  std::size_t pos = 0;
  while (pos < text.size() && text[pos] != '{') {
    std::size_t next = pos;
    if (is_white_space(next_scalar(text, next))) break;
    pos = next;
  }
  CodeBlockInfo result{std::string(text.substr(0, pos)), RunMode::None};
  std::string_view rest = text.substr(pos);
  while (result.mode == RunMode::None) {
    std::size_t open = rest.find('{');
    if (open == std::string_view::npos) break;
    std::size_t close = rest.find('}', open + 1);
    if (close == std::string_view::npos) break;
    result.mode = first_run_token(rest.substr(open + 1, close - open - 1));
    rest = rest.substr(close + 1);
  }
  return result;
}

Runnables extract_runnables(std::string_view markdown) {
  Runnables result;
  // No extension is attached: runnable content is defined by plain CommonMark.
  CHandle<cmark_node, cmark_node_free> document(
      cmark_parse_document(markdown.data(), markdown.size(), CMARK_OPT_DEFAULT));
  if (document) {
    SourceLines lines(markdown);
    CHandle<cmark_iter, cmark_iter_free> iter(cmark_iter_new(document.get()));
    cmark_event_type event;
    while ((event = cmark_iter_next(iter.get())) != CMARK_EVENT_DONE) {
      cmark_node* node = cmark_iter_get_node(iter.get());
      if (event != CMARK_EVENT_ENTER || cmark_node_get_type(node) != CMARK_NODE_CODE_BLOCK) {
        continue;
      }
      int fence_length = 0;
      int fence_offset = 0;
      char fence_char = 0;
      // Indented blocks never count.
      if (!cmark_node_get_fenced(node, &fence_length, &fence_offset, &fence_char)) continue;
      const char* info_text = cmark_node_get_fence_info(node);
      CodeBlockInfo info = parse_code_block_info(info_text ? info_text : "");
      if (info.mode == RunMode::None) continue;
      const char* literal = cmark_node_get_literal(node);
      std::string text =
          normalised_block_text(literal ? literal : "", cmark_node_get_start_line(node), lines);
      if (info.mode == RunMode::Inline) {
        append_commands(text, result.commands);
      } else if (!trim(text).empty()) {
        result.scripts.push_back(RunnableScript{std::move(info.language), std::move(text)});
      }
    }
  }
  result.digest = runnables_digest(result.commands, result.scripts);
  return result;
}

std::string runnables_digest(const std::vector<std::string>& commands,
                             const std::vector<RunnableScript>& scripts) {
  Sha256 hash;
  hash.update(kRunnablesTag);
  hash.update_u64_be(commands.size());
  for (const std::string& command : commands) hash.update_length_prefixed(command);
  hash.update_u64_be(scripts.size());
  for (const RunnableScript& script : scripts) {
    hash.update_length_prefixed(script.language);
    hash.update_length_prefixed(script.code);
  }
  return hex_encode(hash.finish());
}

std::string file_runnable_digest(std::string_view text) {
  Sha256 hash;
  hash.update(kFileTag);
  hash.update_length_prefixed(crlf_to_lf(text));
  return hex_encode(hash.finish());
}

bool is_hidden_char(char32_t c) {
  // No ASCII character is ignorable or a bidi control; most code is ASCII.
  if (c < 0x80) return false;
  const auto scalar = static_cast<UChar32>(c);
  return u_hasBinaryProperty(scalar, UCHAR_DEFAULT_IGNORABLE_CODE_POINT) ||
         u_hasBinaryProperty(scalar, UCHAR_BIDI_CONTROL);
}

bool contains_hidden_chars(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    if (is_hidden_char(next_scalar(text, pos))) return true;
  }
  return false;
}

std::string strip_hidden_chars(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t start = pos;
    // An invalid sequence decodes to U+FFFD, which is not hidden, so its bytes are kept.
    if (!is_hidden_char(next_scalar(text, pos))) out.append(text.substr(start, pos - start));
  }
  return out;
}

}  // namespace torvane
