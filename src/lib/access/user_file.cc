/*
 * Opens a user's file or folder and reads it through one owned descriptor. The ways to open all
 * end in adopt, which takes over the raw descriptor, checks its kind and keeps the stat that
 * regular, size and stamp_at_open answer from later. read and read_some move the descriptor's own
 * position, while read_at does not.
 */
#include "lib/access/user_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>

#include "lib/access/folder_handle.h"

namespace torvane {
bool looks_binary(std::string_view s) {
  auto starts = [&](std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; };
  // The length check comes first because substr(8, 4) throws when the sample is shorter than 8
  // bytes.
  if (s.size() >= 12 && starts("RIFF") && s.substr(8, 4) == "WEBP") return true;
  if (starts("%PDF-")) return true;
  if (starts(std::string_view("\x89PNG\r\n\x1a\n", 8))) return true;
  if (starts("\xFF\xD8\xFF")) return true;
  if (starts("GIF87a") || starts("GIF89a")) return true;
  if (starts(std::string_view("PK\x03\x04", 4))) return true;
  // One NUL anywhere is enough, so UTF-16 text with ASCII letters counts as binary ("A" is 41 00).
  return s.find('\0') != std::string_view::npos;
}

Result<UserFile> UserFile::open_checked(const ReadablePath& checked) {
  // The qualifier is needed, since the plain name would find this member instead of the free
  // function.
  UniqueFd opened = TV_TRY(torvane::open_checked(checked, O_RDONLY | O_NONBLOCK));
  return adopt(opened.release());
}

Result<UserFile> UserFile::open_in(const WritableEntry& entry) {
  // adopt reads errno when the open failed, so no other call may come between the two.
  return adopt(open_beneath(entry.parent_fd(), entry.name(), O_RDONLY | O_NONBLOCK));
}

Result<UserFile> UserFile::open_in(const ReadEntry& entry) {
  return adopt(open_beneath(entry.parent_fd(), entry.name(), O_RDONLY | O_NONBLOCK));
}

Result<UserFile> UserFile::adopt(int fd) {
  if (fd < 0) return fail_os(errno);
  struct stat info{};
  int error = 0;
  if (::fstat(fd, &info) != 0) {
    // The error is kept aside because close may overwrite errno.
    error = errno;
  } else if (!S_ISREG(info.st_mode) && !S_ISDIR(info.st_mode)) {
    error = EINVAL;
  }
  if (error != 0) {
    ::close(fd);
    return fail_os(error);
  }
  return UserFile(fd, info);
}

UserFile::~UserFile() {
  if (fd_ >= 0) ::close(fd_);
}

bool UserFile::regular() const { return S_ISREG(info_.st_mode); }

std::optional<FileStamp> UserFile::stamp_now() const {
  struct stat status {};
  // Asks the open descriptor, not the path, so another file renamed over the name does not show
  // here.
  if (::fstat(fd_, &status) != 0) return std::nullopt;
  return file_stamp(status);
}

std::uint64_t UserFile::size() const {
  return regular() && info_.st_size > 0 ? static_cast<std::uint64_t>(info_.st_size) : 0;
}

Result<std::size_t> UserFile::read_some(char* into, std::size_t size) {
  for (;;) {
    const ssize_t got = ::read(fd_, into, size);
    if (got >= 0) return static_cast<std::size_t>(got);
    if (errno != EINTR) return fail_os(errno);
  }
}

Result<std::size_t> UserFile::read_at(std::uint64_t offset, char* into, std::size_t size) {
  for (;;) {
    const ssize_t got = ::pread(fd_, into, size, static_cast<off_t>(offset));
    if (got >= 0) return static_cast<std::size_t>(got);
    if (errno != EINTR) return fail_os(errno);
  }
}

Result<std::string> UserFile::read(std::uint64_t cap) {
  // Sized for what was measured plus one byte (within the cap), so a file that has not changed
  // is read without growing the string (the byte past the end is where the end is seen); a file
  // that grew meanwhile doubles the room as often as it needs to.
  std::string bytes;
  std::size_t room = static_cast<std::size_t>(std::min<std::uint64_t>(size() + 1, cap));
  std::size_t held = 0;
  std::optional<Error> failed;
  while (held < cap && !failed) {
    // Reached when the file has outgrown the measured size: 100 bytes give a room of 101, then
    // 202, 404 and so on up to the cap.
    if (held == room) room = static_cast<std::size_t>(std::min<std::uint64_t>(room * 2, cap));
    bool ended = false;
    // The bytes already held survive each resize, and returning held trims the string to what was
    // really read, also after an error.
    bytes.resize_and_overwrite(room, [&](char* data, std::size_t) {
      while (held < room) {
        auto got = read_some(data + held, room - held);
        if (!got) {
          failed = std::move(got.error());
          break;
        }
        if (*got == 0) {
          ended = true;
          break;
        }
        held += *got;
      }
      return held;
    });
    if (ended) break;
  }
  if (failed) return std::unexpected(std::move(*failed));
  return bytes;
}

Result<std::string> read_checked_file(const ReadablePath& checked) {
  auto file = TV_TRY(UserFile::open_checked(checked));
  return file.read();
}

}  // namespace torvane
