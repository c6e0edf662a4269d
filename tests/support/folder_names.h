// What a folder holds, by name, for tests that check what a save left beside a file.
#pragma once

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

namespace torvane::testing {

// The names of `folder`'s entries, sorted.
inline std::vector<std::string> names_in(const std::filesystem::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

// The driver line that writes `content` (no character JSON would escape) to `path`.
inline std::string write_line(const std::filesystem::path& path, const std::string& content) {
  return R"({"cmd":"write_file","args":{"path":")" + path.string() + R"(","content":")" + content + R"("}})";
}

}  // namespace torvane::testing
