// Files shown as text for viewing: at most 2 MiB read, with flags for content that was cut, was
// not text, needed repair, or uses CR LF line ends.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "lib/access/path_grants.h"
#include "lib/access/user_file.h"
#include "platform/shell/shell.h"
#include "util/error.h"

namespace torvane {

inline constexpr std::uint64_t kTextViewCap = 2'097'152;
inline constexpr std::size_t kBinarySniffLength = 8192;

struct TextFileContent {
  std::string text;
  std::uint64_t size = 0;  // the file's length before the read
  bool truncated = false;
  bool binary = false;
  bool lossy = false;
  bool crlf = false;
};
std::string reply_json(const TextFileContent& content);

// The path the gate checked, opened with no link followed. Anything that is not a regular file
// (a folder, a FIFO, a device) is "Not a file", so no read can block or never end. The command
// read_text_file: its row's gate passed the path for reading.
Result<TextFileContent> read_text_capped(const ReadablePath& checked);
// The same read of a file already opened so, from where it stands.
Result<TextFileContent> read_text_capped(UserFile& file);

}  // namespace torvane
