// The pieces of HTTP's own grammar (RFC 9110 §5.6) that the server's header readers share.
#pragma once

#include <string_view>

namespace torvane::http {

// A tchar: a visible ASCII character that is not a delimiter.
inline bool is_http_token_char(char c) {
  static constexpr std::string_view delimiters = "()<>@,;:\\\"/[]?={} \t";
  const auto u = static_cast<unsigned char>(c);
  return u > 0x20 && u < 0x7F && delimiters.find(c) == std::string_view::npos;
}

// A token: one or more tchars.
inline bool is_http_token(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    if (!is_http_token_char(c)) return false;
  }
  return true;
}

// `text` without the optional white space (spaces and tabs) around it.
inline std::string_view trim_http_ows(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

}  // namespace torvane::http
