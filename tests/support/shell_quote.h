// A text as one word of a shell command: in single quotes, each quote inside written '\''.
#pragma once

#include <string>

namespace torvane::testing {

inline std::string shell_quote(const std::string& text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') out += "'\\''";
    else out += c;
  }
  return out + "'";
}

}  // namespace torvane::testing
