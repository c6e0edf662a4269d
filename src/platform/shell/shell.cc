#include "platform/shell/shell.h"

#include <unicode/uchar.h>

#include <fmt/format.h>

#include "util/unicode.h"

namespace torvane {
namespace {

// Characters that move text around, hide or break it: controls (C0, C1, DEL), format
// characters (the bidirectional controls, zero-width ones, the soft hyphen), and the line and
// paragraph separators.
bool needs_escape(char32_t c) {
  switch (u_charType(static_cast<UChar32>(c))) {
    case U_CONTROL_CHAR:
    case U_FORMAT_CHAR:
    case U_LINE_SEPARATOR:
    case U_PARAGRAPH_SEPARATOR: return true;
    default: return false;
  }
}

}  // namespace

std::string escape_for_dialog(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    switch (text[pos]) {
      case '\\': out += "\\\\"; ++pos; continue;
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
      out += fmt::format("\\u{{{:x}}}", +code);
    } else {
      out += sequence;
    }
  }
  return out;
}

bool is_valid_event_name(std::string_view name) {
  if (name.empty()) return false;
  for (unsigned char c : name) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
              c == '/' || c == ':' || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

}  // namespace torvane
