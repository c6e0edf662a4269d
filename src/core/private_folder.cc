/*
 * Opens the folder first and reads owner and mode from that descriptor, so the verdict and the
 * returned descriptor concern the same folder.
 */
#include "core/private_folder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace torvane {

Result<FolderJudgement> judge_folder(const std::filesystem::path& dir) {
  FolderJudgement judged;
  judged.folder = UniqueFd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NONBLOCK));
  if (!judged.folder) return fail_os(errno);
  struct stat status {};
  if (::fstat(judged.folder.get(), &status) != 0) return fail_os(errno);
  judged.owner = status.st_uid;
  judged.bits = status.st_mode & 07777;
  // The order decides: 0775 has 020 under 022, so it is WritableByOthers though also readable;
  // 0755 has only 055 under 077, so ReadableByOthers.
  if (status.st_uid != ::geteuid()) {
    judged.standing = FolderStanding::OtherUsers;
  } else if ((judged.bits & 022) != 0) {
    judged.standing = FolderStanding::WritableByOthers;
  } else if ((judged.bits & 077) != 0) {
    judged.standing = FolderStanding::ReadableByOthers;
  } else {
    judged.standing = FolderStanding::Private;
  }
  return judged;
}

}  // namespace torvane
