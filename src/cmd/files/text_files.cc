#include "cmd/files/text_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "cmd/folder/path_grants.h"
#include "cmd/folder/path_norm.h"
#include "core/atomic_write.h"
#include "core/reply_string.h"
#include "util/siphash.h"
#include "util/unicode.h"

namespace torvane {
namespace fs = std::filesystem;
namespace {

std::optional<fs::path> canonical_of(const fs::path& path) {
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (resolved == nullptr) return std::nullopt;
  fs::path result(resolved);
  std::free(resolved);
  return result;
}

// An existing file that the process may not write: rename would replace it anyway, so the
// refusal has to be ours.
Result<void> refuse_read_only(const fs::path& target) {
  struct stat info{};
  if (::lstat(target.c_str(), &info) != 0) return {};
  if (::faccessat(AT_FDCWD, target.c_str(), W_OK, AT_EACCESS) != 0 &&
      (errno == EACCES || errno == EROFS || errno == EPERM)) {
    return fail_os(errno);
  }
  return {};
}

}  // namespace

std::uint64_t content_hash(std::string_view bytes) {
  // The message is LE64(len) followed by the bytes.
  std::string prefix;
  const std::uint64_t len = bytes.size();
  for (int i = 0; i < 8; ++i) prefix.push_back(static_cast<char>((len >> (8 * i)) & 0xff));
  return SipHash13(0, 0).update(prefix).update(bytes).finish();
}

bool looks_binary(std::string_view s) {
  auto starts = [&](std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; };
  if (s.size() >= 12 && starts("RIFF") && s.substr(8, 4) == "WEBP") return true;
  if (starts("%PDF-")) return true;
  if (starts(std::string_view("\x89PNG\r\n\x1a\n", 8))) return true;
  if (starts("\xFF\xD8\xFF")) return true;
  if (starts("GIF87a") || starts("GIF89a")) return true;
  if (starts(std::string_view("PK\x03\x04", 4))) return true;
  return s.find('\0') != std::string_view::npos;
}

fs::path path_key(std::string_view path) {
  std::string text = !path.empty() && path.front() == '/' ? "/" : "";
  for (std::string_view name : path_components(path)) {
    if (!text.empty() && text.back() != '/') text += '/';
    text += name;
  }
  return fs::path(text);
}

fs::path resolve_write_target(const fs::path& path) {
  if (auto canonical = canonical_of(path)) return *canonical;
  std::error_code error;
  fs::path link = fs::read_symlink(path, error);
  if (!error) {
    if (link.is_absolute()) return link;
    if (path.has_parent_path()) return path.parent_path() / link;
    return link;
  }
  return path;
}

Result<UserFile> UserFile::open(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return fail_os(errno);
  struct stat info{};
  int error = 0;
  if (::fstat(fd, &info) != 0) {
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

std::uint64_t UserFile::size() const {
  return regular() && info_.st_size > 0 ? static_cast<std::uint64_t>(info_.st_size) : 0;
}

Result<void> UserFile::rewind() {
  if (::lseek(fd_, 0, SEEK_SET) != 0) return fail_os(errno);
  return {};
}

Result<std::FILE*> UserFile::into_stdio() && {
  std::FILE* stream = ::fdopen(fd_, "rb");
  if (stream == nullptr) return fail_os(errno);
  fd_ = -1;
  return stream;
}

Result<std::size_t> UserFile::read_some(char* into, std::size_t size) {
  for (;;) {
    const ssize_t got = ::read(fd_, into, size);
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
    if (held == room) room = static_cast<std::size_t>(std::min<std::uint64_t>(room * 2, cap));
    bool ended = false;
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

Result<std::string> read_whole_file(const fs::path& path) {
  auto file = TV_TRY(UserFile::open(path));
  return file.read();
}

void OwnWrites::record(const fs::path& target, std::uint64_t hash, Clock::time_point now) {
  std::lock_guard lock(mutex_);
  if (entries_.size() > kPruneAbove) {
    std::erase_if(entries_, [&](const auto& item) {
      const auto recorded = item.second.recorded;
      if (recorded >= now) return false;  // a time after now counts as age 0
      return std::chrono::duration_cast<std::chrono::seconds>(now - recorded) >= kMaxAge;
    });
  }
  const fs::path key = path_key(canonical_of(target).value_or(target).native());
  entries_[key] = Entry{hash, now};
}

bool OwnWrites::retire_if_matches(const fs::path& key, std::uint64_t hash) {
  std::lock_guard lock(mutex_);
  auto found = entries_.find(path_key(key.native()));
  if (found == entries_.end() || found->second.hash != hash) return false;
  entries_.erase(found);
  return true;
}

std::optional<OwnWrites::Entry> OwnWrites::find(const fs::path& key) const {
  std::lock_guard lock(mutex_);
  auto found = entries_.find(path_key(key.native()));
  if (found == entries_.end()) return std::nullopt;
  return found->second;
}

std::size_t OwnWrites::size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

OwnWrites& own_writes() {
  static OwnWrites& record = *new OwnWrites;
  return record;
}

Result<std::string> read_file_json(Shell& shell, std::string_view path) {
  auto norm = TV_TRY(ensure_path_access(shell, path, AccessKind::Read));
  auto file = TV_TRY(UserFile::open(norm));
  std::string out;
  // The text, its quotes and room for escapes; only the bytes written are ever touched.
  out.reserve(file.size() + file.size() / 8 + 2);
  ReplyString text(out);
  // Read in blocks, checked and escaped straight into the reply. A character cut at a block's
  // end waits for the next block; after an invalid byte the rest is still read, so a read
  // error is told first, as when the whole file was read before the check.
  std::vector<char> block(1 << 18);  // fewer reads; still well inside the cache
  std::size_t held = 0;
  bool valid = true;
  for (;;) {
    const std::size_t got = TV_TRY(file.read_some(block.data() + held, block.size() - held));
    if (got == 0) break;
    held += got;
    if (!valid) {
      held = 0;
      continue;
    }
    const std::string_view bytes(block.data(), held);
    std::size_t complete = held;
    if (auto error = utf8_error(bytes)) {
      if (error->incomplete()) {
        complete = error->valid_up_to;
      } else {
        valid = false;
      }
    }
    if (valid) {
      text.add(bytes.substr(0, complete));
      std::memmove(block.data(), block.data() + complete, held - complete);
      held -= complete;
    }
  }
  if (!valid || held > 0) return fail("stream did not contain valid UTF-8");
  text.close();
  return out;
}

Result<void> write_file(Shell& shell, std::string_view path, std::string_view content) {
  auto norm = TV_TRY(ensure_path_access(shell, path, AccessKind::Write));
  const fs::path target = resolve_write_target(norm);

  // The guard: one read of at most 8192 bytes. A target that cannot be opened, or is not a
  // regular file, is not guarded (the write decides what happens to it).
  int fd = ::open(target.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd >= 0) {
    struct stat info{};
    const bool regular = ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode);
    if (regular) {
      std::array<char, 8192> sample;
      ssize_t got;
      do {
        got = ::read(fd, sample.data(), sample.size());
      } while (got < 0 && errno == EINTR);
      const int read_error = errno;
      ::close(fd);
      if (got < 0) return fail_os(read_error);
      if (looks_binary(std::string_view(sample.data(), static_cast<std::size_t>(got)))) {
        return fail("Refusing to overwrite binary file " + to_utf8_lossy(target.native()) + " with text");
      }
    } else {
      ::close(fd);
    }
  }

  // Recorded before the first byte lands, so the watcher already knows the save when it hears of
  // it; the entry stays even when the write then fails.
  own_writes().record(target, content_hash(content), OwnWrites::Clock::now());

  const fs::path target2 = resolve_write_target(target);
  TV_TRY(refuse_read_only(target2));
  return write_file_atomic(target2, content, WriteMode::KeepAttributes);
}

}  // namespace torvane
