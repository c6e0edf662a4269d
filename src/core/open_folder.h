// An open folder whose entries are read and changed by name at its descriptor, every change
// through the durable step (util/entry_at.h): the one form in which the data folder
// (core/data_folder.h) and a user's folder below a linked root (WritableEntry::folder) are
// read whole, replaced, removed from, set aside in, listed and gone below. Copies share the one
// descriptor, which closes with the last of them.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "util/entry_at.h"
#include "util/error.h"
#include "util/unique_fd.h"

namespace torvane {

// Whether a folder below an open folder may be reached through a link: the data folder's own
// folders may be links the user made; a user's folder below a linked root is walked with none
// followed, so nothing reached from it lies outside what the gate passed.
enum class LinksBelow { Followed, NotFollowed };

class OpenFolder {
 public:
  // No folder: fd() is -1 and every operation fails (EBADF).
  OpenFolder() = default;
  // Takes the descriptor (O_PATH will do).
  explicit OpenFolder(UniqueFd fd, LinksBelow links = LinksBelow::NotFollowed);

  int fd() const { return fd_ ? fd_->get() : -1; }
  explicit operator bool() const { return fd() >= 0; }

  // The whole regular file `name`, or the errno; as read_file_bytes_at.
  Result<std::string> read_bytes(const std::string& name) const;
  // The names in the folder; as list_data_folder_at.
  Result<std::vector<std::string>> list() const;
  // Replaces `name` by the atomic write.
  Result<void> replace(const std::string& name, std::string_view bytes, WriteMode mode) const;
  // A new file `name` that appears whole or not at all, never over one there; as create_file_at.
  Result<void> create_file(const std::string& name, std::string_view bytes, mode_t mode) const;
  // A new folder `name`; as make_folder_at.
  Result<void> make_folder(const std::string& name, mode_t mode) const;
  // Moves `name` to `to_name` of `to` (this folder or another), never over an entry there; as
  // rename_no_replace_at.
  Result<void> move(const std::string& name, const OpenFolder& to, const std::string& to_name) const;
  // Removes `name` (never a folder) as it is: true when it went, false when it was not there.
  Result<bool> remove(const std::string& name) const;
  // Removes `name` with everything below it; as remove_tree_at.
  Result<void> remove_tree(const std::string& name) const;
  // Removes each of `names`, then syncs the folder once; as remove_entries_at.
  Result<void> remove_each(std::span<const std::string> names) const;
  // Renames `name` to "{name}.bad-{unix time}" beside the others; as set_aside_unreadable_file_at.
  Result<void> set_aside(const std::string& name) const;
  // What `name` is (a link as itself, or what it reaches when `follow_link`), or the errno.
  Result<struct stat> status(const std::string& name, bool follow_link = false) const;
  // The folder `name` below this one, opened (O_PATH), a link there followed only where this
  // folder's links below are; it keeps that rule.
  Result<OpenFolder> folder(const std::string& name) const;

 private:
  std::shared_ptr<const UniqueFd> fd_;
  LinksBelow links_ = LinksBelow::NotFollowed;
};

}  // namespace torvane
