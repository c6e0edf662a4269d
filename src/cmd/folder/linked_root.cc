#include "cmd/folder/linked_root.h"

#include <dirent.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <fcntl.h>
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

Result<fs::path> canonical_form(const fs::path& path) {
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (resolved == nullptr) return fail_os(errno);
  fs::path out(resolved);
  std::free(resolved);
  return out;
}

std::string invalid_name(std::string_view name, std::string_view reason) {
  return fmt::format("Invalid name \"{}\": {}", name, reason);
}

bool is_separator_or_control(char32_t c) {
  return c < 0x20 || c == '/' || c == '\\' || (c >= 0x7F && c <= 0x9F);
}

char ascii_upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

bool reserved_on_windows(std::string_view name) {
  std::string stem(name.substr(0, name.find('.')));
  for (char& c : stem) c = ascii_upper(c);
  if (stem == "CON" || stem == "PRN" || stem == "AUX" || stem == "NUL") return true;
  return stem.size() == 4 && (stem.starts_with("COM") || stem.starts_with("LPT")) && stem[3] >= '0' &&
         stem[3] <= '9';
}

bool is_real_folder(const struct stat& info) { return S_ISDIR(info.st_mode); }

// A directory entry's kind as the listing records it; DT_UNKNOWN asks the file system once.
bool entry_is_real_folder(int dir_fd, const dirent& entry) {
  if (entry.d_type != DT_UNKNOWN) return entry.d_type == DT_DIR;
  struct stat info{};
  return ::fstatat(dir_fd, entry.d_name, &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(info.st_mode);
}

bool is_dot_or_dotdot(const char* name) {
  return name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
}

std::uint64_t count_tree(const fs::path& top) {
  const int top_fd = ::open(top.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (top_fd < 0) return 0;
  std::uint64_t count = 0;
  std::vector<std::string> stack{"."};
  while (!stack.empty()) {
    std::string folder = std::move(stack.back());
    stack.pop_back();
    int fd = open_folder_beneath(top_fd, folder);
    if (fd < 0) continue;
    DIR* dir = ::fdopendir(fd);
    if (dir == nullptr) {
      ::close(fd);
      continue;
    }
    while (dirent* entry = ::readdir(dir)) {
      if (is_dot_or_dotdot(entry->d_name)) continue;
      if (++count > kEntryCountCap - 1) {
        stack.clear();
        break;
      }
      if (entry_is_real_folder(fd, *entry)) stack.push_back(folder + "/" + entry->d_name);
    }
    ::closedir(dir);
  }
  ::close(top_fd);
  return count;
}

// Removes `name` inside the open folder `parent_fd`: a folder with its tree, anything else as
// itself. The first failure ends the removal; what went before stays removed.
Result<void> remove_tree_at(int parent_fd, const char* name) {
  if (::unlinkat(parent_fd, name, 0) == 0) return {};
  if (errno != EISDIR && errno != EPERM) return fail_os(errno);
  // O_NOFOLLOW: a folder swapped for a link after the check is removed as the link above.
  int fd = ::openat(parent_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return fail_os(errno);
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    const int error = errno;
    ::close(fd);
    return fail_os(error);
  }
  Result<void> result;
  std::vector<std::string> names;
  while (dirent* entry = ::readdir(dir)) {
    if (!is_dot_or_dotdot(entry->d_name)) names.emplace_back(entry->d_name);
  }
  for (const auto& child : names) {
    result = remove_tree_at(fd, child.c_str());
    if (!result) break;
  }
  ::closedir(dir);
  if (!result) return result;
  if (::unlinkat(parent_fd, name, AT_REMOVEDIR) != 0) return fail_os(errno);
  return {};
}

}  // namespace

int open_folder_beneath(int base_fd, const std::string& rel) {
  struct open_how how{};
  how.flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
  how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_BENEATH;
  const long fd = ::syscall(SYS_openat2, base_fd, rel.c_str(), &how, sizeof how);
  if (fd >= 0 || errno != ENOSYS) return static_cast<int>(fd);
  // Kernels before 5.6: only the last name is guarded.
  return ::openat(base_fd, rel.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

std::string reply_json(const EntryInfo& info) {
  std::string out = "{\"path\":";
  json::append_json_string(out, info.path);
  out += fmt::format(",\"isDir\":{},\"items\":{}}}", info.is_dir, info.items);
  return out;
}

Result<fs::path> open_linked_root(Shell& shell, std::string_view root, AccessKind kind) {
  register_linked_root(root);
  // The gate's path is the one checked, so it is the one opened.
  const fs::path checked = TV_TRY(ensure_path_access(shell, root, kind));
  auto resolved = canonical_form(checked);
  if (!resolved) return fail("Folder not found: " + resolved.error().message);
  struct stat info{};
  if (::stat(resolved->c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) return fail("Not a folder");
  return *resolved;
}

Result<void> validate_entry_name(std::string_view name) {
  if (trim(name).empty()) return fail(invalid_name(name, "empty"));
  if (name == "." || name == "..") return fail(invalid_name(name, "reserved"));
  if (name.size() > 255) return fail(invalid_name(name, "too long"));
  std::size_t at = 0;
  char32_t last = 0;
  while (at < name.size()) {
    last = next_scalar(name, at);
    if (is_separator_or_control(last)) {
      return fail(invalid_name(name, "contains a path separator or control character"));
    }
  }
  if (last == ' ' || last == '.') return fail(invalid_name(name, "ends with a space or dot"));
  if (reserved_on_windows(name)) return fail(invalid_name(name, "reserved on Windows"));
  return {};
}

std::string rel_text(const Names& names) {
  std::string out;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += '/';
    out += names[i];
  }
  return out;
}

Result<fs::path> resolve_inside_root(const fs::path& root, const Names& names) {
  fs::path joined = root;
  for (const auto& name : names) {
    TV_TRY(validate_entry_name(name));
    joined /= name;
  }
  auto resolved = canonical_form(joined);
  if (!resolved) return fail(rel_text(names) + ": " + resolved.error().message);
  if (!path_at_or_under(resolved->native(), root.native())) return fail("That path leads outside the folder");
  return *resolved;
}

Result<fs::path> resolve_existing_entry(const fs::path& root, const Names& names) {
  if (names.empty()) return fail("Can't change the folder root itself here");
  TV_TRY(validate_entry_name(names.back()));
  const Names parent(names.begin(), names.end() - 1);
  const fs::path entry = TV_TRY(resolve_inside_root(root, parent)) / names.back();
  struct stat info{};
  if (::lstat(entry.c_str(), &info) != 0) return fail(rel_text(names) + ": " + os_error_text(errno));
  return entry;
}

Result<fs::path> resolve_new_entry(const fs::path& root, const Names& parent, std::string_view name) {
  TV_TRY(validate_entry_name(name));
  const fs::path folder = TV_TRY(resolve_inside_root(root, parent));
  struct stat info{};
  if (::stat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) return fail("Not a folder");
  const fs::path target = folder / std::string(name);
  if (::lstat(target.c_str(), &info) == 0) return fail(fmt::format("\"{}\" already exists", name));
  return target;
}

Result<fs::path> resolve_entry_or_root(const fs::path& root, const Names& names) {
  if (!names.empty()) return resolve_existing_entry(root, names);
  if (is_protected_root(root.native())) return fail(std::string(kProtectedFolderText));
  return root;
}

Result<EntryInfo> inspect_entry(const fs::path& root, const Names& names) {
  const fs::path entry = TV_TRY(resolve_entry_or_root(root, names));
  EntryInfo info;
  struct stat status{};
  info.is_dir = ::lstat(entry.c_str(), &status) == 0 && is_real_folder(status);
  info.path = to_utf8_lossy(entry.native());
  if (info.is_dir) info.items = count_tree(entry);
  return info;
}

Result<void> delete_entry_permanently(const fs::path& root, const Names& names) {
  const fs::path entry = TV_TRY(resolve_entry_or_root(root, names));
  struct stat status{};
  if (::lstat(entry.c_str(), &status) != 0) return fail_os(errno);
  const fs::path parent = entry.parent_path();
  int parent_fd = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (parent_fd < 0) return fail("Couldn't delete: " + os_error_text(errno));
  auto removed = remove_tree_at(parent_fd, entry.filename().c_str());
  ::close(parent_fd);
  if (!removed) return fail("Couldn't delete: " + removed.error().message);
  return {};
}

}  // namespace torvane
