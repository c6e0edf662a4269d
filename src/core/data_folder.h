// The data folder the program keeps its files in: an open folder, made and judged at start-up
// and handed to each area's state. Its methods are the only file operations a store has, each
// done by name at the folder's descriptor and made durable by the one durable step, so a store
// writes in the folder it was given even when the folder's path comes to name another. Nothing
// else asks the environment where the folder is, so a state and its tests work on the folder
// they were given. Copies share the one descriptor.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/data_files.h"
#include "core/open_folder.h"
#include "util/error.h"
#include "util/file_stamp.h"

namespace torvane {

class DataFolder {
 public:
  // The folder at `root`, opened (and made, 0700) at its first use, for tests and benchmarks
  // that name a folder before anything is in it. The program's comes from open().
  explicit DataFolder(std::filesystem::path root);

  // The folder at `root`, made (0700, with its missing parents) and opened now: from here on
  // the path is only its name for messages.
  static Result<DataFolder> open(std::filesystem::path root);

  // What a message or the about box shows; never a way to the files.
  const std::filesystem::path& path() const;
  // Makes the folder now (each change below makes it as well), for a store whose folder that
  // cannot be made is to fail it before anything else it does.
  Result<void> create() const;

  // The folder opened (O_PATH), made on first use when `make`: the one form of open folder the
  // data folder shares with a user's folder, whose operations are the ones below that take no
  // check. A folder that is not there and not made is ENOENT.
  Result<OpenFolder> opened(bool make) const;
  // Its descriptor, for what a store does at it beyond these (its own sweep).
  Result<int> descriptor(bool make) const;

  // The folder `name` below this one as another such folder: opened at this folder's descriptor
  // at its first use, and made there durably (0700) by the first change in it; a read or listing
  // before then finds nothing.
  DataFolder folder(std::string_view name) const;

  // The whole file `name`, or the errno; as read_file_bytes.
  Result<std::string> read_bytes(std::string_view name) const;
  // A data file read whole and judged; as read_data_file.
  DataFileRead read(std::string_view name) const;
  // The names in the folder; a folder not yet there holds none, any other failure is the error.
  Result<std::vector<std::string>> list() const;

  // Replaces `name` by the atomic write, setting aside what `reads` refuses; as replace_data_file.
  Result<void> replace(std::string_view name, std::string_view bytes, const DataFileCheck& reads) const;
  Result<std::optional<FileStamp>> replace(std::string_view name, std::string_view bytes, const DataFileCheck& reads,
                                           const std::optional<FileStamp>& known_sound) const;
  // Replaces `name` by the atomic write (owner-only) whatever is there, the folder made first
  // when missing: a folder that cannot be made is the write's error.
  Result<void> write(std::string_view name, std::string_view bytes) const;
  // A new file `name` that appears whole or not at all, never over one there (EEXIST); as
  // create_file_at.
  Result<void> create_file(std::string_view name, std::string_view bytes, mode_t mode) const;
  // Removes `name`, setting aside what `reads` refuses instead; as remove_data_file.
  Result<void> remove(std::string_view name, const DataFileCheck& reads) const;
  // Removes `name` (never a folder) as it is: true when it went, false when it was not there.
  Result<bool> remove(std::string_view name) const;
  // Removes `name` with everything below it; as remove_tree_at.
  Result<void> remove_tree(std::string_view name) const;
  // Removes each of `names` (none a folder; one already gone is fine), then syncs the folder
  // once; the first failure ends it.
  Result<void> remove_each(std::span<const std::string> names) const;
  // What `name` is (a link as itself, or what it reaches when `follow_link`); the errno when it
  // is not there (ENOENT, or ENOTDIR for the folder) or cannot be told.
  Result<struct stat> status(std::string_view name, bool follow_link = false) const;
  // Renames `name` to "{name}.bad-{unix time}" beside the others; as set_aside_unreadable_file.
  Result<void> set_aside(std::string_view name) const;
  // Keeps `bytes` under the name set_aside would give `name`; as keep_beside_data_file_at.
  Result<void> keep_beside(std::string_view name, std::string_view bytes) const;

  // Removes the temp files that writers no longer running left here and two levels below.
  std::size_t remove_stale_temps() const;

 private:
  struct Open;
  explicit DataFolder(std::shared_ptr<Open> open);
  static Result<OpenFolder> open_folder(Open& folder, bool make);
  // The folder when it is there, none when it is not (ENOENT): nothing to remove or list then.
  Result<std::optional<OpenFolder>> existing() const;
  std::shared_ptr<Open> open_;
};

}  // namespace torvane
