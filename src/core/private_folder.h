// Whether a folder is this user's own and closed to others, judged as OpenSSH's StrictModes
// judges ~/.ssh: the one check behind the data folder and the runtime folder.
#pragma once

#include <sys/types.h>

#include <filesystem>

#include "util/error.h"
#include "util/unique_fd.h"

namespace torvane {

enum class FolderStanding {
  Private,           // this user's; group and others have no access
  ReadableByOthers,  // this user's; group or others may list it, none may write it
  WritableByOthers,  // this user's; group or others may write it
  OtherUsers,        // another user's, whatever its mode
};

struct FolderJudgement {
  UniqueFd folder;  // the folder judged, so that what is done to it is done to what was judged
  FolderStanding standing = FolderStanding::OtherUsers;
  uid_t owner = 0;
  mode_t bits = 0;  // its permission bits
};

// Opens `dir` without blocking (a link is judged by the folder it reaches) and judges it. The
// error is the system's: ENOENT when nothing is there, ENOTDIR when it is not a folder.
Result<FolderJudgement> judge_folder(const std::filesystem::path& dir);

}  // namespace torvane
