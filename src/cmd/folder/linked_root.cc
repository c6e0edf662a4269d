#include "cmd/folder/linked_root.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include <fmt/format.h>

#include "lib/access/path_grants.h"
#include "lib/access/path_norm.h"
#include "util/entry_at.h"
#include "util/json_append.h"
#include "util/unicode.h"

namespace torvane {
namespace fs = std::filesystem;
namespace {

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

std::uint64_t count_tree(int parent_fd, const std::string& name) {
  const int top_fd = ::openat(parent_fd, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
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

}  // namespace

std::string reply_json(const EntryInfo& info) {
  static const json::OutFields<EntryInfo> fields{
      .fields = {json::out_field("path", &EntryInfo::path), json::out_field("isDir", &EntryInfo::is_dir),
                 json::out_field("items", &EntryInfo::items)},
  };
  return json::record_text(info, fields);
}

Result<LinkedRoot> open_linked_root(PathGate& gate, Shell& shell, const UserPath& root, AccessKind kind) {
  // The gate would normalize "" to the current folder; no linked folder has that name.
  if (root.empty()) return fail("Folder not found: " + os_error_text(ENOENT));
  const CheckedPath checked = TV_TRY(gate.ensure_linked_root(shell, root, kind));
  auto opened = open_folder_handle(checked);
  if (!opened) return fail("Folder not found: " + opened.error().message);
  struct stat info{};
  if (::fstat(opened->fd.get(), &info) != 0 || !S_ISDIR(info.st_mode)) return fail("Not a folder");
  // What was opened passes the gate on its own too, in the name the system gives it: moved since
  // the check (a folder above it renamed), it is judged where it now is.
  return LinkedRoot(gate, shell, TV_TRY(gate.ensure_walked_folder(shell, std::move(*opened), kind)));
}

bool LinkedRoot::may_list(int folder_fd, const fs::path& known) const {
  return gate_->walked_is_covered(folder_fd, known, "", AccessKind::Read);
}

Result<FolderHandle> LinkedRoot::folder(const Names& rel, AccessKind kind) const {
  return gate_->ensure_walked_folder(*shell_, TV_TRY(resolve_inside_root(root_, rel)), kind);
}

Result<EntryRef> LinkedRoot::existing(const Names& rel) const {
  return admit(TV_TRY(resolve_existing_entry(root_, rel)));
}

Result<EntryRef> LinkedRoot::fresh(const Names& parent, std::string_view name) const {
  return admit(TV_TRY(resolve_new_entry(root_, parent, name)));
}

Result<EntryRef> LinkedRoot::entry_or_root(const Names& rel) const {
  return admit(TV_TRY(resolve_entry_or_root(root_, rel)));
}

Result<ReadEntry> LinkedRoot::entry_or_root_to_read(const Names& rel) const {
  return gate_->ensure_walked_readable(*shell_, TV_TRY(resolve_entry_or_root(root_, rel)));
}

Result<EntryRef> LinkedRoot::admit(WalkedEntry entry) const {
  return gate_->ensure_walked_writable(*shell_, std::move(entry));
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

Result<FolderHandle> resolve_inside_root(const FolderHandle& root, const Names& names) {
  for (const auto& name : names) TV_TRY(validate_entry_name(name));
  auto opened = open_resolved_beneath(root, rel_text(names));
  if (opened) return std::move(*opened);
  if (opened.error().is(BeneathFailure::Outside)) return std::unexpected(std::move(opened.error()));
  return std::unexpected(opened.error().with_context(rel_text(names)));
}

Result<WalkedEntry> resolve_existing_entry(const FolderHandle& root, const Names& names) {
  if (names.empty()) return fail("Can't change the folder root itself here");
  TV_TRY(validate_entry_name(names.back()));
  FolderHandle folder = TV_TRY(resolve_inside_root(root, Names(names.begin(), names.end() - 1)));
  struct stat info{};
  if (::fstatat(folder.fd.get(), names.back().c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
    return fail(rel_text(names) + ": " + os_error_text(errno));
  }
  return WalkedEntry{std::move(folder.fd), names.back(), folder.path / names.back()};
}

Result<WalkedEntry> resolve_new_entry(const FolderHandle& root, const Names& parent, std::string_view name) {
  TV_TRY(validate_entry_name(name));
  FolderHandle folder = TV_TRY(resolve_inside_root(root, parent));
  struct stat info{};
  if (::fstat(folder.fd.get(), &info) != 0 || !S_ISDIR(info.st_mode)) return fail("Not a folder");
  const std::string own(name);
  if (::fstatat(folder.fd.get(), own.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0) {
    return fail(fmt::format("\"{}\" already exists", name));
  }
  return WalkedEntry{std::move(folder.fd), own, folder.path / own};
}

Result<WalkedEntry> resolve_entry_or_root(const FolderHandle& root, const Names& names) {
  if (!names.empty()) return resolve_existing_entry(root, names);
  if (is_protected_place(root.path.native())) return fail(std::string(kProtectedFolderText));
  // The root as an entry of its parent, which lies outside it: the entry is used only while it
  // is still the folder that was opened.
  WalkedEntry entry;
  entry.parent = UniqueFd(::open(root.path.parent_path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  entry.name = root.path.filename().native();
  entry.path = root.path;
  struct stat opened{}, named{};
  if (!entry.parent || ::fstat(root.fd.get(), &opened) != 0 ||
      ::fstatat(entry.parent.get(), entry.name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 ||
      opened.st_dev != named.st_dev || opened.st_ino != named.st_ino) {
    return fail("Folder not found: " + os_error_text(ENOENT));
  }
  return entry;
}

namespace {

// The entry `name` of the open folder `parent_fd`, known as `path`.
EntryInfo inspect_at(int parent_fd, const std::string& name, const fs::path& path) {
  EntryInfo info;
  struct stat status{};
  info.is_dir = ::fstatat(parent_fd, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0 && is_real_folder(status);
  info.path = to_utf8_lossy(path.native());
  if (info.is_dir) info.items = count_tree(parent_fd, name);
  return info;
}

Result<void> delete_at(int parent_fd, const std::string& name) {
  struct stat status{};
  if (::fstatat(parent_fd, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) return fail_os(errno);
  auto removed = remove_tree_at(parent_fd, name.c_str());
  if (!removed) return fail("Couldn't delete: " + removed.error().message);
  return {};
}

}  // namespace

Result<EntryInfo> inspect_entry(const FolderHandle& root, const Names& names) {
  const WalkedEntry entry = TV_TRY(resolve_entry_or_root(root, names));
  return inspect_at(entry.parent.get(), entry.name, entry.path);
}

Result<EntryInfo> inspect_entry(const EntryRef& entry) { return inspect_at(entry.parent.get(), entry.name, entry.path); }

Result<EntryInfo> inspect_entry(const ReadEntry& entry) { return inspect_at(entry.parent.get(), entry.name, entry.path); }

Result<void> delete_entry_permanently(const FolderHandle& root, const Names& names) {
  const WalkedEntry entry = TV_TRY(resolve_entry_or_root(root, names));
  return delete_at(entry.parent.get(), entry.name);
}

Result<void> delete_entry_permanently(const EntryRef& entry) { return delete_at(entry.parent.get(), entry.name); }

}  // namespace torvane
