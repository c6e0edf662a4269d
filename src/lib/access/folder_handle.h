// A folder handle and the names below it. A path that passed a check is opened once; every name
// below it is walked from that descriptor with no link followed and never above it, and every
// change is made relative to the descriptor of the folder that holds the entry. A link swapped
// in after the check therefore cannot send the work anywhere else: the walk fails instead.
#pragma once

#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/open_folder.h"
#include "lib/access/checked_path.h"
#include "util/error.h"
#include "util/unique_fd.h"

namespace torvane {

struct HandleMaker;

// An open folder (a walking descriptor, O_PATH) and its canonical path, the text replies show.
// Only the openers here make one, from a checked path or below another handle. The entries
// found in it share its descriptor.
class FolderHandle {
 public:
  FolderHandle(FolderHandle&&) = default;
  FolderHandle& operator=(FolderHandle&&) = default;

  OpenFolder fd;
  std::filesystem::path path;

 private:
  friend struct HandleMaker;
  friend class PathGate;
  FolderHandle() = default;
};

// A place a walk below an open folder reached, not judged yet: the folder that holds it, its own
// name (never resolved) and the two joined. The gate judges it as it stands and answers the entry
// the opener takes (PathGate::ensure_walked_writable / ensure_walked_readable).
struct WalkedEntry {
  OpenFolder parent;
  std::string name;
  std::filesystem::path path;
};

namespace detail {

// One entry of an open folder, passed by the gate: the folder that holds it (opened) and its own
// name, which is never resolved, so a link there is the link, and the two joined, the path
// replies show. The read and the writable entry below have this one shape, held privately so that
// neither converts to it or to the other; only the gate and the openers here make either, and
// what is held cannot be changed after.
class OpenEntry {
 public:
  int parent_fd() const { return parent_.fd(); }
  const OpenFolder& folder() const { return parent_; }
  const std::string& name() const { return name_; }
  const std::filesystem::path& path() const { return path_; }

 protected:
  OpenEntry(OpenEntry&&) = default;
  OpenEntry& operator=(OpenEntry&&) = default;
  OpenEntry(OpenFolder parent, std::string name, std::filesystem::path path)
      : parent_(std::move(parent)), name_(std::move(name)), path_(std::move(path)) {}

 private:
  OpenFolder parent_;
  std::string name_;
  std::filesystem::path path_;
};

}  // namespace detail

// An entry passed for writing (which covers reading): what writers and removers take, and nothing
// else. Its folder is the same kind of open folder the data folder is (core/open_folder.h): a
// change of the entry is one of that folder's operations on the entry's name.
class WritableEntry : private detail::OpenEntry {
 public:
  using OpenEntry::folder;
  using OpenEntry::name;
  using OpenEntry::parent_fd;
  using OpenEntry::path;

  WritableEntry(WritableEntry&&) = default;
  WritableEntry& operator=(WritableEntry&&) = default;

 private:
  friend struct HandleMaker;
  friend class PathGate;
  WritableEntry(OpenFolder parent, std::string name, std::filesystem::path path)
      : OpenEntry(std::move(parent), std::move(name), std::move(path)) {}
};

// An entry passed for reading only: what UserFile::open_in, a folder watch and a look at an entry
// take, and no writer or remover does.
class ReadEntry : private detail::OpenEntry {
 public:
  using OpenEntry::name;
  using OpenEntry::parent_fd;
  using OpenEntry::path;

  ReadEntry(ReadEntry&&) = default;
  ReadEntry& operator=(ReadEntry&&) = default;

 private:
  friend struct HandleMaker;
  friend class PathGate;
  ReadEntry(OpenFolder parent, std::string name, std::filesystem::path path)
      : OpenEntry(std::move(parent), std::move(name), std::move(path)) {}
};

// The root folder "/", to open absolute paths beneath it: the process's one descriptor of it,
// opened on first use and kept until the process ends (the process never changes its root; a
// search opens thousands of files in a row), or one of the caller's own should that first open
// have failed.
class RootFolder {
 public:
  static Result<RootFolder> open();
  int fd() const { return own_ ? own_.get() : kept_; }

 private:
  int kept_ = -1;
  UniqueFd own_;
};

// Opens `rel` (names joined with "/"; "" or "." is the folder itself) below the open folder
// `base_fd`, with no link followed anywhere on the way and never climbing above it. `flags` are
// open(2) flags (O_CLOEXEC is added). Answers the descriptor, or -1 with errno set (ELOOP or
// EXDEV when a link or ".." stood in the way).
int open_beneath(int base_fd, std::string_view rel, int flags);

// The same for a folder to read: O_RDONLY | O_DIRECTORY.
int open_folder_beneath(int base_fd, const std::string& rel);

// Opens the path the gate checked with no link followed: what was checked is what is opened. A
// link that appeared since fails (ELOOP). For reading, listing or walking: flags that write,
// create or truncate fail with EPERM.
Result<UniqueFd> open_checked(const ReadablePath& checked, int flags);

// The folder that holds a path checked for writing, opened the same way, and the path's final
// name: what a write or a removal works from.
Result<WritableEntry> open_checked_entry(const WritablePath& checked);
// The same for a path checked for reading.
Result<ReadEntry> open_checked_entry(const ReadablePath& checked);
// The entry the gate passed in a folder checked for writing (PathGate::ensure_writable_entry),
// for a change there.
Result<WritableEntry> open_checked_entry(const WritableEntryPath& entry);

// The checked place opened for walking (O_PATH) with no link followed, and the checked path,
// which names what was opened, as its canonical path. Callers check that it is a folder.
Result<FolderHandle> open_folder_handle(const ReadablePath& checked);

// Why a place below a folder could not be opened, as the error's kind: its path does not
// resolve (the system's error), it resolves to a place outside the folder or a link stood on the
// way at the time of the open, or the open itself failed (the system's error).
enum class BeneathFailure { Unresolved = 1, Outside, Unopened };

// `path` (any path text) resolved to its canonical form with links followed, as realpath does;
// that form must be at or under the folder's path and is then opened (O_PATH) from the folder's
// descriptor with no link followed, so the place opened is the place checked.
Result<FolderHandle> open_canonical_beneath(const FolderHandle& folder, const std::string& path);
// The same for `rel` (names joined with "/") below the folder; "" is the folder itself. Walked
// one name at a time from the folder's descriptor, a link met on the way resolved as above, so
// its cost and the names' length have no bound but the names'.
Result<FolderHandle> open_resolved_beneath(const FolderHandle& folder, const std::string& rel);
Result<FolderHandle> open_resolved_beneath(const FolderHandle& folder, std::span<const std::string> names);

// The path the system reports for what `fd` holds now (through /proc), with no link in it;
// `known` where it cannot say.
std::filesystem::path descriptor_path(int fd, const std::filesystem::path& known);

// A path below `fd`'s folder for calls that only take a path (realpath): through /proc, so the
// folder the descriptor holds is the one used, wherever it now is; `known` (the folder's path)
// joined with the name where /proc is not mounted.
std::string path_through_fd(int fd, const std::filesystem::path& known, std::string_view name);

}  // namespace torvane
