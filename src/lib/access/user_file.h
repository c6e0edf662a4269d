// A user's file opened for reading, and the judgement whether its first bytes are text.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "lib/access/checked_path.h"
#include "util/error.h"
#include "util/file_stamp.h"

namespace torvane {

class WritableEntry;
class ReadEntry;

// A file's first bytes carry an image, PDF or ZIP signature, or a NUL byte. Empty is text.
bool looks_binary(std::string_view sample);

// A user's file opened for reading. Opened without blocking so a FIFO cannot hold a thread:
// anything that is neither a regular file nor a folder is refused with EINVAL, and a folder
// fails with EISDIR when read.
class UserFile {
 public:
  // A path the gate checked, opened with no link followed (open_checked): a link swapped into
  // it after the check fails the open instead of redirecting the read.
  static Result<UserFile> open_checked(const ReadablePath& checked);
  // An entry of a checked folder, from the folder's descriptor: the name itself is not followed
  // either, wherever the folder has moved since.
  static Result<UserFile> open_in(const WritableEntry& entry);
  static Result<UserFile> open_in(const ReadEntry& entry);
  UserFile(UserFile&& other) noexcept : fd_(std::exchange(other.fd_, -1)), info_(other.info_) {}
  UserFile(const UserFile&) = delete;
  UserFile& operator=(const UserFile&) = delete;
  ~UserFile();

  bool regular() const;
  std::uint64_t size() const;  // as measured when opened
  // What the open file's stat said when it was opened, and what it says now (none when it
  // cannot tell).
  FileStamp stamp_at_open() const { return file_stamp(info_); }
  std::optional<FileStamp> stamp_now() const;
  // Everything from here on, but never more than `cap` bytes, read straight into the string.
  Result<std::string> read(std::uint64_t cap = UINT64_MAX);
  // The next bytes into `into` (at most `size`); 0 at the end.
  Result<std::size_t> read_some(char* into, std::size_t size);
  // Up to `size` bytes from `offset` into `into`, wherever the next read would start; 0 at the end.
  Result<std::size_t> read_at(std::uint64_t offset, char* into, std::size_t size);

 private:
  static Result<UserFile> adopt(int fd);  // fd < 0: errno tells why
  UserFile(int fd, const struct stat& info) : fd_(fd), info_(info) {}
  int fd_ = -1;
  struct stat info_{};
};

// The whole file at a path the gate checked, opened with UserFile::open_checked.
Result<std::string> read_checked_file(const ReadablePath& checked);

}  // namespace torvane
