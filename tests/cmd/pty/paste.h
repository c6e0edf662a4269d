// The paste the terminal tests send: 1 MiB of 100-character lines, far more than a line
// discipline holds or an output window lets through.
#pragma once

#include <string>

namespace torvane::testing {

inline std::string paste_lines() {
  std::string line(99, 'p');
  line += '\n';
  std::string paste;
  while (paste.size() + line.size() <= 1'048'576) paste += line;
  return paste;
}

}  // namespace torvane::testing
