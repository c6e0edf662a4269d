#include "core/data_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <string>

#include "core/app_paths.h"
#include "core/atomic_write.h"
#include "util/entry_at.h"
#include "util/secret_wipe.h"
#include "util/unicode.h"

namespace torvane {
namespace {

// 0 or the errno. A folder that appeared meanwhile, or was already there, counts as made.
int make_folders(const std::filesystem::path& dir) {
  if (dir.empty()) return 0;
  if (::mkdir(dir.c_str(), 0700) == 0) return 0;
  int error = errno;
  if (error == ENOENT) {
    const auto parent = dir.parent_path();
    if (!parent.empty() && parent != dir) {
      if (int parent_error = make_folders(parent); parent_error != 0) return parent_error;
      if (::mkdir(dir.c_str(), 0700) == 0) return 0;
      error = errno;
    }
  }
  struct stat status {};
  if (::stat(dir.c_str(), &status) == 0 && S_ISDIR(status.st_mode)) return 0;
  return error;
}

// The data folder and its folders down to `dir` become owner-only where an older version or
// the user left them open; folders above the data folder (the user's own) are left alone.
void tighten_data_folders(const std::filesystem::path& dir) {
  const std::filesystem::path data = app_data_dir().lexically_normal();
  const std::filesystem::path wanted = dir.lexically_normal();
  auto [data_end, wanted_at] = std::mismatch(data.begin(), data.end(), wanted.begin(), wanted.end());
  if (data_end != data.end()) return;
  std::filesystem::path folder = data;
  for (;;) {
    struct stat status {};
    if (::stat(folder.c_str(), &status) == 0 && S_ISDIR(status.st_mode) && status.st_uid == ::geteuid() &&
        (status.st_mode & 077) != 0) {
      ::chmod(folder.c_str(), 0700);
    }
    if (wanted_at == wanted.end() || wanted_at->empty()) return;
    folder /= *wanted_at++;
  }
}

}  // namespace

Result<std::string> read_file_bytes(const std::filesystem::path& path) {
  // Non-blocking, so a FIFO in place of a data file cannot hold start-up; only regular files
  // are read, so a link to a device cannot feed bytes without end.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return fail_os(errno);
  struct stat status {};
  int error = 0;
  if (::fstat(fd, &status) != 0) {
    error = errno;
  } else if (S_ISDIR(status.st_mode)) {
    error = EISDIR;
  } else if (!S_ISREG(status.st_mode)) {
    error = EINVAL;
  } else if (static_cast<std::uint64_t>(status.st_size) > kMaxDataFileBytes) {
    error = EFBIG;
  }
  std::string bytes;
  if (error == 0) bytes.reserve(static_cast<std::size_t>(status.st_size));
  char buffer[65536];
  while (error == 0) {
    ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0) {
      if (errno == EINTR) continue;
      error = errno;
      break;
    }
    if (got == 0) break;
    if (bytes.size() + static_cast<std::size_t>(got) > kMaxDataFileBytes) {
      error = EFBIG;  // it grew while being read
      break;
    }
    // A data file may hold a secret: a file that grew while read moves to a larger buffer
    // only through one that wipes the old.
    if (bytes.size() + static_cast<std::size_t>(got) > bytes.capacity()) {
      reserve_secret(bytes, std::max(bytes.capacity() * 2, bytes.size() + static_cast<std::size_t>(got)));
    }
    bytes.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(fd);
  wipe_secret(buffer, sizeof buffer);
  if (error != 0) {
    wipe_secret(bytes);
    return fail_os(error);
  }
  return bytes;
}

Result<std::string> read_data_file(const std::filesystem::path& path) {
  std::string bytes = TV_TRY(read_file_bytes(path));
  if (!is_valid_utf8(bytes)) return fail("stream did not contain valid UTF-8");
  return bytes;
}

Result<void> create_data_folder(const std::filesystem::path& dir) {
  if (int error = make_folders(dir); error != 0) return fail_os(error);
  tighten_data_folders(dir);
  return {};
}

namespace {

// Moves `from` to "{file}.bad-{unix time}", or with "-N" added where that is taken.
Result<void> move_to_set_aside_name(const std::filesystem::path& from, const std::filesystem::path& file) {
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(
                           std::chrono::system_clock::now().time_since_epoch())
                           .count();
  const std::string base = file.string() + ".bad-" + std::to_string(seconds);
  for (int attempt = 0;; ++attempt) {
    const std::string target = attempt == 0 ? base : base + "-" + std::to_string(attempt);
    // Never over an earlier broken file: each one may hold something the user wants back.
    auto moved = rename_no_replace_at(AT_FDCWD, from.c_str(), AT_FDCWD, target.c_str());
    if (moved) return {};
    const int error = moved.error().os_code;
    if (error == ENOENT) return {};
    if (error == EEXIST && attempt < 100) continue;
    return moved;
  }
}

}  // namespace

Result<void> set_aside_unreadable_file(const std::filesystem::path& file) { return move_to_set_aside_name(file, file); }

Result<void> keep_beside_data_file(const std::filesystem::path& file, std::string_view bytes) {
  const auto temp = file.parent_path() / ("." + file.filename().string() + ".kept");
  TV_TRY(write_file_atomic(temp, bytes, WriteMode::Private));
  auto moved = move_to_set_aside_name(temp, file);
  if (!moved) ::unlink(temp.c_str());
  return moved;
}

namespace {

// Sets `file` aside when it is there but cannot be read or `reads` refuses its bytes; answers
// whether something is left in place: a readable file, or a folder (no data file: it stays,
// and what is done to it fails).
Result<bool> set_aside_if_unreadable(const std::filesystem::path& file, const DataFileCheck& reads) {
  auto old = read_file_bytes(file);
  if (!old && old.error().os_code == ENOENT) return false;
  if (!old && old.error().os_code == EISDIR) return true;
  const bool readable = old && reads(*old);
  if (old) wipe_secret(*old);
  if (readable) return true;
  TV_TRY(set_aside_unreadable_file(file));
  return false;
}

}  // namespace

Result<void> replace_data_file(const std::filesystem::path& file, std::string_view bytes,
                               const DataFileCheck& reads) {
  TV_TRY(set_aside_if_unreadable(file, reads));
  return write_file_atomic(file, bytes, WriteMode::Private);
}

Result<void> remove_data_file(const std::filesystem::path& file, const DataFileCheck& reads) {
  if (!TV_TRY(set_aside_if_unreadable(file, reads))) return {};
  if (::unlink(file.c_str()) != 0 && errno != ENOENT) return fail_os(errno);
  return {};
}

}  // namespace torvane
