// Deleting a batch of files picked anywhere on disk: each path checked on its own, one
// confirmation listing what goes, then the folders the batch leaves empty. A bad path never
// stops the batch; it is reported beside the deleted files.
#pragma once

#include <string>
#include <vector>

#include "lib/access/path_grants.h"
#include "lib/access/user_path.h"
#include "platform/shell/shell.h"
#include "util/error.h"

namespace torvane {

inline constexpr std::size_t kDeleteFilesCap = 1000;

struct DeleteFilesResult {
  bool cancelled = false;
  std::vector<std::string> deleted;  // given paths, as they came
  std::vector<std::string> failed;
  std::vector<std::string> errors;  // one per element of `failed`
  std::vector<std::string> deleted_dirs;
};
std::string reply_json(const DeleteFilesResult& result);

// The confirmation text for the accepted files and the folders they leave empty.
std::string delete_files_text(const std::vector<std::string>& files, const std::vector<std::string>& folders);

Result<DeleteFilesResult> delete_files(PathGate& gate, Shell& shell, const std::vector<UserPath>& paths);

}  // namespace torvane
