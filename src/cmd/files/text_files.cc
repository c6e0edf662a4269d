#include "cmd/files/text_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "lib/access/folder_handle.h"
#include "lib/access/path_grants.h"
#include "lib/access/path_norm.h"
#include "util/entry_at.h"
#include "core/reply_string.h"
#include "util/siphash.h"
#include "util/unicode.h"
#include "util/real_path.h"

namespace torvane {
namespace fs = std::filesystem;
namespace {

std::optional<fs::path> canonical_of(const fs::path& path) {
  auto resolved = real_path(path.native());
  if (!resolved) return std::nullopt;
  return fs::path(std::move(*resolved));
}

// An existing file that the process may not write: rename would replace it anyway, so the
// refusal has to be ours.
Result<void> refuse_read_only(const WritableEntry& target) {
  struct stat info{};
  if (::fstatat(target.parent_fd(), target.name().c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) return {};
  if (::faccessat(target.parent_fd(), target.name().c_str(), W_OK, AT_EACCESS | AT_SYMLINK_NOFOLLOW) != 0 &&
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

fs::path path_key(std::string_view path) {
  std::string text = !path.empty() && path.front() == '/' ? "/" : "";
  for (std::string_view name : path_components(path)) {
    if (!text.empty() && text.back() != '/') text += '/';
    text += name;
  }
  return fs::path(text);
}

fs::path OwnWrites::record(const fs::path& target, std::uint64_t hash, Clock::time_point now) {
  std::lock_guard lock(mutex_);
  if (entries_.size() > kPruneAbove) {
    std::erase_if(entries_, [&](const auto& item) {
      const auto recorded = item.second.recorded;
      if (recorded >= now) return false;  // a time after now counts as age 0
      return std::chrono::duration_cast<std::chrono::seconds>(now - recorded) >= kMaxAge;
    });
  }
  fs::path key = path_key(canonical_of(target).value_or(target).native());
  entries_[key] = Entry{hash, now, std::nullopt};
  return key;
}

void OwnWrites::landed(const fs::path& key, std::uint64_t hash, Clock::time_point now) {
  std::lock_guard lock(mutex_);
  auto found = entries_.find(path_key(key.native()));
  if (found != entries_.end() && found->second.hash == hash) found->second.landed = now;
}

OwnWrites::SavedRead OwnWrites::spend(const fs::path& key, std::uint64_t hash, Clock::time_point read_started,
                                      Clock::time_point now) {
  std::lock_guard lock(mutex_);
  auto found = entries_.find(path_key(key.native()));
  if (found == entries_.end()) return SavedRead::NoSave;
  const Entry& entry = found->second;
  if (now - entry.recorded >= kSpendWithin) {
    entries_.erase(found);
    return SavedRead::NoSave;
  }
  if (entry.hash != hash && !(entry.landed && *entry.landed <= read_started)) return SavedRead::SaveUnderWay;
  const SavedRead answer = entry.hash == hash ? SavedRead::OwnSave : SavedRead::SaveOverwritten;
  entries_.erase(found);
  return answer;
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

Result<std::string> read_file_json(const ReadablePath& checked) {
  auto file = TV_TRY(UserFile::open_checked(checked));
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

Result<void> write_file(OwnWrites& own_writes, const WritablePath& norm, std::string_view content) {
  // The checked path already names the file a link leads to; resolving it again would undo the
  // check. Its folder is opened with no link followed, and the guard's read, the temp file and
  // the rename all work from there.
  auto opened = open_checked_entry(norm);
  // Recorded before the first byte lands, so the watcher already knows the save when it hears of
  // it; the entry stays even when the write then fails. A folder that cannot be opened gives no
  // entry, and the save is recorded under the checked path as shown.
  const std::uint64_t hash = content_hash(content);
  auto record_at = [&](const std::filesystem::path& target) { return own_writes.record(target, hash, OwnWrites::Clock::now()); };
  if (!opened) {
    record_at(norm.display());
    return std::unexpected(std::move(opened.error()));
  }
  const WritableEntry& target = *opened;

  // The guard: one read of at most 8192 bytes. A target that cannot be opened, or is not a
  // regular file, is not guarded (the write decides what happens to it). It is closed before
  // the write: SMB refuses to rename over an open file, and FUSE hides it meanwhile.
  if (const UniqueFd existing(::openat(target.parent_fd(), target.name().c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW));
      existing) {
    struct stat info{};
    if (::fstat(existing.get(), &info) == 0 && S_ISREG(info.st_mode)) {
      std::array<char, 8192> sample;
      ssize_t got;
      do {
        got = ::read(existing.get(), sample.data(), sample.size());
      } while (got < 0 && errno == EINTR);
      if (got < 0) return fail_os(errno);
      if (looks_binary(std::string_view(sample.data(), static_cast<std::size_t>(got)))) {
        return fail("Refusing to overwrite binary file " + to_utf8_lossy(target.path().native()) + " with text");
      }
    }
  }

  const fs::path key = record_at(target.path());
  TV_TRY(refuse_read_only(target));
  TV_TRY(target.folder().replace(target.name(), content, WriteMode::KeepAttributes));
  // From now on a read that finds other bytes finds another program's change.
  own_writes.landed(key, hash, OwnWrites::Clock::now());
  return {};
}

}  // namespace torvane
