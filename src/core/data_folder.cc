/*
 * Turns names inside a folder into operations at that folder's descriptor. A DataFolder points to
 * an Open record, and a record below the root points to its parent's, so the first use of a nested
 * folder opens the chain from the root down and keeps what it opened. Operations on a name check
 * it first, then get the folder, made for a write and only looked up for a read or removal, and
 * pass both to OpenFolder or the data-file functions.
 */
#include "core/data_folder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

#include "util/entry_at.h"
#include "util/temp_file.h"
#include "util/unique_fd.h"

namespace torvane {

// Shared by the copies of a DataFolder, and held by the folders below it through `parent`, so a
// parent's record outlives its children's.
struct DataFolder::Open {
  std::filesystem::path path;
  std::shared_ptr<Open> parent;  // none for the data folder itself
  std::string name;              // within the parent
  // Guards `opened`. It stays held while the folder is made and opened, so threads meeting at the
  // first use do that work once.
  std::mutex mutex;
  OpenFolder opened;             // O_PATH, once opened; kept for the folder's life
};

namespace {

// A name within the folder: one entry, never a way out of it.
Result<std::string> entry_name(std::string_view name) {
  // "a/b" and ".." would lead out of the folder, and a text with a NUL inside would reach the
  // system call cut short there. All get EINVAL; "..." is an ordinary name and passes.
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos ||
      name.find('\0') != std::string_view::npos) {
    return fail_os(EINVAL);
  }
  return std::string(name);
}

// A folder this user owns that an older version or the user left open becomes owner-only (the
// data folder holds secrets); the user's own folders above it are never opened here.
void tighten(int folder) {
  // An O_PATH descriptor cannot be given to fchmod, so the same folder is opened again for reading
  // through ".".
  const UniqueFd readable(::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  struct stat status {};
  // Mode 0755 & 077 is 055, so the folder becomes 0700; 0700 & 077 is 0 and is left alone. A
  // failure here is ignored, so the folder stays usable.
  if (readable && ::fstat(readable.get(), &status) == 0 && status.st_uid == ::geteuid() && (status.st_mode & 077) != 0) {
    (void)::fchmod(readable.get(), 0700);
  }
}

}  // namespace

DataFolder::DataFolder(std::filesystem::path root) : open_(std::make_shared<Open>()) { open_->path = std::move(root); }

DataFolder::DataFolder(std::shared_ptr<Open> open) : open_(std::move(open)) {}

Result<DataFolder> DataFolder::open(std::filesystem::path root) {
  DataFolder folder(std::move(root));
  TV_TRY(folder.descriptor(true));
  return folder;
}

const std::filesystem::path& DataFolder::path() const { return open_->path; }

Result<void> DataFolder::create() const {
  TV_TRY(descriptor(true));
  return {};
}

// Answers from the record when it can. Otherwise the root is opened by its path, and a folder
// below it by its name at the parent's descriptor, with the parent opened first by recursion.
Result<OpenFolder> DataFolder::open_folder(Open& folder, bool make) {
  const std::lock_guard lock(folder.mutex);
  // Once opened, the path is not looked up again, even if it is renamed or replaced.
  if (folder.opened) return folder.opened;
  OpenFolder opened;
  if (!folder.parent) {
    UniqueFd fd;
    if (make) {
      // Each folder made is synced into its parent: the first save's folders would otherwise
      // be free to vanish whole with a power cut after the save's reply.
      fd = TV_TRY(make_folder_chain(folder.path.c_str(), 0700));
    } else {
      fd = UniqueFd(::open(folder.path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
      if (!fd) return fail_os(errno);
    }
    opened = OpenFolder(std::move(fd), LinksBelow::Followed);
  } else {
    // folder() cannot report an error, so a bad name given there is first refused here, at the
    // first use.
    TV_TRY(entry_name(folder.name));
    // The parent's lock is taken while this one is held. Locks go from child to parent only, so
    // two threads cannot wait on each other.
    const OpenFolder at = TV_TRY(open_folder(*folder.parent, make));
    bool taken = false;
    if (make) {
      // EEXIST is the usual answer for a folder made in an earlier run; `taken` remembers it for
      // the error below.
      auto made = at.make_folder(folder.name, 0700);
      if (!made && made.error().os_code != EEXIST) return std::unexpected(made.error());
      taken = !made;
    }
    auto below = at.folder(folder.name);
    // Something other than a folder under the name: mkdir's own answer for it.
    if (!below) return fail_os(taken && below.error().os_code == ENOTDIR ? EEXIST : below.error().os_code);
    opened = std::move(*below);
  }
  // A caller that only looks changes no modes.
  if (make) tighten(opened.fd());
  // Reached only on success, so a failed opening is tried afresh by the next call.
  folder.opened = opened;
  return opened;
}

Result<OpenFolder> DataFolder::opened(bool make) const { return open_folder(*open_, make); }

Result<std::optional<OpenFolder>> DataFolder::existing() const {
  auto folder = opened(false);
  if (folder) return std::optional<OpenFolder>(std::move(*folder));
  // A missing parent gives ENOENT too, so it also counts as no folder.
  if (folder.error().os_code == ENOENT) return std::optional<OpenFolder>();
  return std::unexpected(folder.error());
}

// The number is borrowed: the record keeps the descriptor open, so the caller must not close it or
// use it after the last DataFolder holding that record is gone.
Result<int> DataFolder::descriptor(bool make) const { return TV_TRY(opened(make)).fd(); }

// Touches no disk. Each call makes a new record, so two calls with one name open the folder
// separately; copy the result to share a descriptor.
DataFolder DataFolder::folder(std::string_view name) const {
  auto below = std::make_shared<Open>();
  below->path = open_->path / name;
  below->parent = open_;
  below->name = std::string(name);
  return DataFolder(std::move(below));
}

Result<std::string> DataFolder::read_bytes(std::string_view name) const {
  const std::string entry = TV_TRY(entry_name(name));
  // Unlike list(), a missing folder is an error here (ENOENT).
  return TV_TRY(opened(false)).read_bytes(entry);
}

DataFileRead DataFolder::read(std::string_view name) const {
  auto entry = entry_name(name);
  if (!entry) return data_file_not_read(entry.error());
  auto fd = descriptor(false);
  if (!fd) return data_file_not_read(fd.error());
  return read_data_file_at(*fd, *entry);
}

Result<std::vector<std::string>> DataFolder::list() const {
  const std::optional<OpenFolder> folder = TV_TRY(existing());
  if (!folder) return std::vector<std::string>{};
  return folder->list();
}

Result<void> DataFolder::replace(std::string_view name, std::string_view bytes, const DataFileCheck& reads) const {
  // The name is checked before the folder is made, so a refused name creates nothing.
  const std::string entry = TV_TRY(entry_name(name));
  return replace_data_file_at(TV_TRY(descriptor(true)), entry, bytes, reads);
}

Result<std::optional<FileStamp>> DataFolder::replace(std::string_view name, std::string_view bytes,
                                                     const DataFileCheck& reads,
                                                     const std::optional<FileStamp>& known_sound) const {
  const std::string entry = TV_TRY(entry_name(name));
  return replace_data_file_at(TV_TRY(descriptor(true)), entry, bytes, reads, known_sound);
}

Result<void> DataFolder::write(std::string_view name, std::string_view bytes) const {
  const std::string entry = TV_TRY(entry_name(name));
  return TV_TRY(opened(true)).replace(entry, bytes, WriteMode::Private);
}

Result<void> DataFolder::create_file(std::string_view name, std::string_view bytes, mode_t mode) const {
  const std::string entry = TV_TRY(entry_name(name));
  return TV_TRY(opened(true)).create_file(entry, bytes, mode);
}

Result<void> DataFolder::remove(std::string_view name, const DataFileCheck& reads) const {
  const std::string entry = TV_TRY(entry_name(name));
  const std::optional<OpenFolder> folder = TV_TRY(existing());
  // With no folder there is nothing to remove, which counts as success, and the folder is not made
  // for it.
  if (!folder) return {};
  return remove_data_file_at(folder->fd(), entry, reads);
}

Result<bool> DataFolder::remove(std::string_view name) const {
  const std::string entry = TV_TRY(entry_name(name));
  const std::optional<OpenFolder> folder = TV_TRY(existing());
  if (!folder) return false;
  return folder->remove(entry);
}

Result<void> DataFolder::remove_tree(std::string_view name) const {
  const std::string entry = TV_TRY(entry_name(name));
  // A missing folder is an error here, unlike in remove().
  return TV_TRY(opened(false)).remove_tree(entry);
}

Result<void> DataFolder::remove_each(std::span<const std::string> names) const {
  // All names are checked before the first removal: for "a" and "../b" the call fails with "a"
  // still there.
  for (const std::string& name : names) TV_TRY(entry_name(name));
  const std::optional<OpenFolder> folder = TV_TRY(existing());
  if (!folder) return {};
  return folder->remove_each(names);
}

Result<struct stat> DataFolder::status(std::string_view name, bool follow_link) const {
  const std::string entry = TV_TRY(entry_name(name));
  return TV_TRY(opened(false)).status(entry, follow_link);
}

Result<void> DataFolder::set_aside(std::string_view name) const {
  const std::string entry = TV_TRY(entry_name(name));
  const std::optional<OpenFolder> folder = TV_TRY(existing());
  if (!folder) return {};
  return folder->set_aside(entry);
}

Result<void> DataFolder::keep_beside(std::string_view name, std::string_view bytes) const {
  const std::string entry = TV_TRY(entry_name(name));
  // Makes the folder when missing, since there are bytes to store; set_aside has nothing to rename
  // then.
  return keep_beside_data_file_at(TV_TRY(descriptor(true)), entry, bytes);
}

std::size_t DataFolder::remove_stale_temps() const {
  auto fd = descriptor(false);
  // 0 also stands for a folder that could not be opened.
  return fd ? remove_stale_temp_files_at(*fd) : 0;
}

}  // namespace torvane
