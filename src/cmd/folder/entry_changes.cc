#include "cmd/folder/entry_changes.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include <fmt/format.h>

#include "cmd/folder/path_grants.h"
#include "cmd/folder/path_norm.h"
#include "util/json_write.h"
#include "util/unicode.h"

namespace torvane {
namespace fs = std::filesystem;
namespace {

EntryPath entry_path(const fs::path& path) { return EntryPath{to_utf8_lossy(path.native())}; }

Result<void> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t wrote = ::write(fd, bytes.data(), bytes.size());
    if (wrote < 0) {
      if (errno == EINTR) continue;
      return fail_os(errno);
    }
    bytes.remove_prefix(static_cast<std::size_t>(wrote));
  }
  return {};
}

}  // namespace

// File systems without the flag fall back to a plain rename after the checks.
Result<void> rename_no_replace(const fs::path& from, const fs::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
  if (errno != EINVAL && errno != ENOSYS) return fail_os(errno);
  if (::rename(from.c_str(), to.c_str()) != 0) return fail_os(errno);
  return {};
}

std::string reply_json(const EntryPath& entry) {
  std::string out = "{\"path\":";
  json::append_json_string(out, entry.path);
  out += '}';
  return out;
}

Result<EntryPath> folder_mkdir(Shell& shell, std::string_view root_text, const Names& parent, std::string_view name) {
  const fs::path root = TV_TRY(open_linked_root(shell, root_text, AccessKind::Write));
  const fs::path target = TV_TRY(resolve_new_entry(root, parent, name));
  if (::mkdir(target.c_str(), 0777) != 0) return fail_os(errno);
  return entry_path(target);
}

Result<EntryPath> folder_create_file(Shell& shell, std::string_view root_text, const Names& parent,
                                     std::string_view name, std::string_view content) {
  const fs::path root = TV_TRY(open_linked_root(shell, root_text, AccessKind::Write));
  const fs::path target = TV_TRY(resolve_new_entry(root, parent, name));
  // O_EXCL: a file that appeared after the check, or a link there, is never opened.
  const int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) return fail_os(errno);
  auto written = write_all(fd, content);
  ::close(fd);
  TV_TRY(std::move(written));
  return entry_path(target);
}

Result<EntryPath> folder_rename(Shell& shell, std::string_view root_text, const Names& rel, std::string_view name) {
  const fs::path root = TV_TRY(open_linked_root(shell, root_text, AccessKind::Write));
  const fs::path source = TV_TRY(resolve_existing_entry(root, rel));
  const Names folder(rel.begin(), rel.end() - 1);
  const fs::path target = TV_TRY(resolve_new_entry(root, folder, name));
  TV_TRY(rename_no_replace(source, target));
  return entry_path(target);
}

Result<EntryPath> folder_move(Shell& shell, std::string_view root_text, const Names& rel, const Names& dest) {
  const fs::path root = TV_TRY(open_linked_root(shell, root_text, AccessKind::Write));
  const fs::path source = TV_TRY(resolve_existing_entry(root, rel));
  const fs::path destination = TV_TRY(resolve_inside_root(root, dest));
  struct stat info{};
  if (::stat(destination.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) return fail("Destination is not a folder");
  std::string canonical_source = source.native();
  if (char* resolved = ::realpath(source.c_str(), nullptr)) {
    canonical_source = resolved;
    std::free(resolved);
  }
  if (::stat(source.c_str(), &info) == 0 && S_ISDIR(info.st_mode) &&
      path_at_or_under(destination.native(), canonical_source)) {
    return fail("Can't move a folder into itself");
  }
  const fs::path target = TV_TRY(resolve_new_entry(root, dest, rel.back()));
  TV_TRY(rename_no_replace(source, target));
  return entry_path(target);
}

Result<EntryPath> folder_rename_root(Shell& shell, std::string_view root_text, std::string_view name) {
  TV_TRY(validate_entry_name(name));
  const fs::path root = TV_TRY(open_linked_root(shell, root_text, AccessKind::Write));
  if (root == root.root_path()) return fail("Can't rename a filesystem root");
  // Renaming the home folder, one above it or the data folder would pull them away from under
  // the program and the user without a word.
  if (is_protected_root(root.native())) return fail(fmt::format("Access to {} was denied.", to_utf8_lossy(root.native())));
  const fs::path target = root.parent_path() / std::string(name);
  TV_TRY(ensure_path_access(shell, to_utf8_lossy(target.native()), AccessKind::Write));
  struct stat info{};
  if (::lstat(target.c_str(), &info) == 0) return fail(fmt::format("\"{}\" already exists", name));
  TV_TRY(rename_no_replace(root, target));
  return entry_path(target);
}

}  // namespace torvane
