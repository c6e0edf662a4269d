#include "cmd/trust/runnables.h"

#include <unicode/uchar.h>

#include <algorithm>
#include <cstddef>

#include "lib/markdown/code_blocks.h"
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

// The block's text with one final LF removed. The parser ends a line at LF, CR LF and a lone
// CR alike and gives each content line back followed by one LF, so no line of it holds a CR.
std::string block_text(std::string_view literal) {
  if (literal.ends_with('\n')) literal.remove_suffix(1);
  return std::string(literal);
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
  // The preview's own reading, its budgets included, so what it shows as code is what runs.
  for (const FencedCodeBlock& block : preview_fenced_code_blocks(markdown)) {
    CodeBlockInfo info = parse_code_block_info(block.info);
    if (info.mode == RunMode::None) continue;
    std::string text = block_text(block.literal);
    if (info.mode == RunMode::Inline) {
      append_commands(text, result.commands);
    } else if (!trim(text).empty()) {
      result.scripts.push_back(RunnableScript{std::move(info.language), std::move(text)});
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
  // A terminal's line editor acts on control characters (Ctrl-U erases the line typed so far),
  // so they hide what runs as surely as invisible ones; TAB shows and LF ends the line.
  if (c < 0x20) return c != '\t' && c != '\n';
  if (c < 0x7f) return false;
  if (c <= 0x9f) return true;  // DEL and the C1 controls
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
