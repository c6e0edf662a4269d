#include "core/data_folder.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "core/data_files.h"

namespace torvane {
namespace {

// The data folder and its folders down to `dir` become owner-only where an older version or
// the user left them open; folders above the data folder (the user's own) are left alone.
void tighten_data_folders(const std::filesystem::path& root, const std::filesystem::path& dir) {
  const std::filesystem::path data = root.lexically_normal();
  const std::filesystem::path wanted = dir.lexically_normal();
  auto [data_end, wanted_at] = std::mismatch(data.begin(), data.end(), wanted.begin(), wanted.end());
  if (data_end != data.end()) return;
  std::filesystem::path folder = data;
  for (;;) {
    struct stat status {};
    if (::stat(folder.c_str(), &status) == 0 && S_ISDIR(status.st_mode) && status.st_uid == ::geteuid() &&
        (status.st_mode & 077) != 0) {
      ::chmod(folder.c_str(), 0700);
    }
    if (wanted_at == wanted.end() || wanted_at->empty()) return;
    folder /= *wanted_at++;
  }
}

}  // namespace

Result<void> DataFolder::create(const std::filesystem::path& dir) const {
  const std::filesystem::path& wanted = dir.empty() ? root_ : dir;
  TV_TRY(create_data_folder(wanted));
  tighten_data_folders(root_, wanted);
  return {};
}

}  // namespace torvane
