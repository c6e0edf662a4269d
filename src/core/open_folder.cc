/*
 * Runs each by-name operation relative to the one shared descriptor, so the work stays in the same
 * folder even when its path is renamed or replaced meanwhile. Apart from that descriptor the only
 * state is the rule on links, which `folder` applies when it opens an entry and hands on to the
 * result.
 */
#include "core/open_folder.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include "core/data_files.h"

namespace torvane {

// An invalid descriptor is stored as null, not wrapped, so that fd() has a single test for "no
// folder" and answers -1.
OpenFolder::OpenFolder(UniqueFd fd, LinksBelow links)
    : fd_(fd ? std::make_shared<const UniqueFd>(std::move(fd)) : nullptr), links_(links) {}

Result<std::string> OpenFolder::read_bytes(const std::string& name) const { return read_file_bytes_at(fd(), name); }

Result<std::vector<std::string>> OpenFolder::list() const { return list_data_folder_at(fd()); }

Result<void> OpenFolder::replace(const std::string& name, std::string_view bytes, WriteMode mode) const {
  return write_file_atomic_at(fd(), name, bytes, mode);
}

Result<void> OpenFolder::create_file(const std::string& name, std::string_view bytes, mode_t mode) const {
  return create_file_at(fd(), name.c_str(), bytes, mode);
}

Result<void> OpenFolder::make_folder(const std::string& name, mode_t mode) const {
  return make_folder_at(fd(), name.c_str(), mode);
}

Result<void> OpenFolder::move(const std::string& name, const OpenFolder& to, const std::string& to_name) const {
  return rename_no_replace_at(fd(), name.c_str(), to.fd(), to_name.c_str());
}

Result<bool> OpenFolder::remove(const std::string& name) const {
  auto removed = remove_entry_at(fd(), name.c_str(), 0);
  if (!removed) {
    // Only ENOENT means already gone; another errno, such as EACCES, stays an error, so false is
    // not mistaken for an entry that could not be removed.
    if (removed.error().os_code == ENOENT) return false;
    return std::unexpected(removed.error());
  }
  return true;
}

Result<void> OpenFolder::remove_tree(const std::string& name) const { return remove_tree_at(fd(), name.c_str()); }

Result<void> OpenFolder::remove_each(std::span<const std::string> names) const {
  return remove_entries_at(fd(), names);
}

Result<void> OpenFolder::set_aside(const std::string& name) const { return set_aside_unreadable_file_at(fd(), name); }

Result<struct stat> OpenFolder::status(const std::string& name, bool follow_link) const {
  struct stat status {};
  if (::fstatat(fd(), name.c_str(), &status, follow_link ? 0 : AT_SYMLINK_NOFOLLOW) != 0) return fail_os(errno);
  return status;
}

Result<OpenFolder> OpenFolder::folder(const std::string& name) const {
  const int nofollow = links_ == LinksBelow::Followed ? 0 : O_NOFOLLOW;
  // O_NOFOLLOW covers only the last component, so `name` has to be a single entry name: in "a/b" a
  // link at "a" would still be followed.
  UniqueFd below(::openat(fd(), name.c_str(), O_PATH | O_DIRECTORY | nofollow | O_CLOEXEC));
  if (!below) return fail_os(errno);
  return OpenFolder(std::move(below), links_);
}

}  // namespace torvane
