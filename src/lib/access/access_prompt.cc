#include "lib/access/access_prompt.h"

#include <vector>

#include <fmt/format.h>

#include "util/unicode.h"

namespace torvane {
namespace {

void append_escape(std::string& out, char32_t code) { out += fmt::format("\\u{{{:x}}}", +code); }

// Characters that move text around or break it: C0 and C1 controls, DEL, the line and
// paragraph separators and the bidirectional controls.
bool needs_escape(char32_t c) {
  return c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0x2028 || c == 0x2029 || c == 0x061C ||
         c == 0x200E || c == 0x200F || (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

}  // namespace

std::string escape_for_prompt(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    const unsigned char byte = static_cast<unsigned char>(text[pos]);
    if (byte == '\\') {
      out += "\\\\";
      ++pos;
      continue;
    }
    switch (byte) {
      case '\n': out += "\\n"; ++pos; continue;
      case '\r': out += "\\r"; ++pos; continue;
      case '\t': out += "\\t"; ++pos; continue;
      default: break;
    }
    const std::size_t start = pos;
    const char32_t code = next_scalar(text, pos);
    const std::string_view sequence = text.substr(start, pos - start);
    if (!is_valid_utf8(sequence)) {
      for (char c : sequence) out += fmt::format("\\x{:02x}", static_cast<unsigned char>(c));
    } else if (needs_escape(code)) {
      append_escape(out, code);
    } else {
      out += sequence;
    }
  }
  return out;
}

MessageDialog access_prompt(std::string_view norm, AccessKind kind, bool is_folder,
                            const std::optional<std::string>& root) {
  std::vector<std::string> paragraphs{
      fmt::format("Torvane was asked to {} this {}:", kind == AccessKind::Write ? "write to" : "read",
                  is_folder ? "folder" : "file"),
      escape_for_prompt(norm),
      "This location can hold keys, passwords or settings. Allow it only if you just opened or "
      "saved it yourself.",
  };
  MessageDialog dialog{.title = std::string(kAccessPromptTitle),
                       .text = {},
                       .kind = MessageKind::Warning,
                       .buttons = {}};
  if (root) {
    paragraphs.push_back(fmt::format(
        "\"{}\" lets Torvane open and save every file in the linked folder", kAllowFolderLabel));
    paragraphs.push_back(escape_for_prompt(*root));
    paragraphs.push_back("without asking again, including hidden files such as .env and .git.");
    dialog.buttons = {std::string(kAllowFolderLabel), std::string(kAllowThisFileLabel),
                      std::string(kDenyLabel)};
  } else {
    dialog.buttons = {std::string(kAllowLabel), std::string(kDenyLabel)};
  }
  for (std::size_t i = 0; i < paragraphs.size(); ++i) {
    if (i > 0) dialog.text += "\n\n";
    dialog.text += paragraphs[i];
  }
  return dialog;
}

PromptAnswer read_prompt_answer(const std::optional<std::string>& reported, bool root_offered) {
  if (!reported) return PromptAnswer::Refused;
  const std::string_view answer = *reported;
  if (answer == kAllowThisFileLabel) return PromptAnswer::PathGrant;
  if (answer == kAllowFolderLabel) {
    return root_offered ? PromptAnswer::FolderGrant : PromptAnswer::PathGrant;
  }
  if (root_offered) {
    if (answer == "yes") return PromptAnswer::FolderGrant;
    if (answer == "no") return PromptAnswer::PathGrant;
    return PromptAnswer::Refused;
  }
  if (answer == "ok" || answer == kAllowLabel) return PromptAnswer::PathGrant;
  return PromptAnswer::Refused;
}

}  // namespace torvane
