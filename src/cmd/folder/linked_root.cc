/*
 * Turns a linked folder's root and the names below it into open descriptors and entries that the
 * gate has judged. open_linked_root opens the root and yields a LinkedRoot; its methods first run
 * a resolve_ function, which walks from the root's descriptor, and then pass the place reached to
 * the gate. Names go through name_on_disk before they touch the disk, so the walks work with real
 * bytes while errors quote the text that was given. The entries that come out carry their parent's
 * descriptor, which inspecting and deleting then work from.
 */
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
#include "util/folder_walk.h"
#include "util/hex.h"
#include "util/json_append.h"
#include "util/unicode.h"

namespace torvane {
namespace fs = std::filesystem;
namespace {

// name_on_disk cuts the reason back out of this text by looking for the closing quote, colon and
// space, so the format must change in both places and no reason may contain that sequence.
std::string invalid_name(std::string_view name, std::string_view reason) {
  return fmt::format("Invalid name \"{}\": {}", name, reason);
}

// Takes a decoded character, not a byte: 0x80 to 0x9F are control characters here, but as bytes
// they also occur inside ordinary UTF-8 letters.
bool is_separator_or_control(char32_t c) {
  return c < 0x20 || c == '/' || c == '\\' || (c >= 0x7F && c <= 0x9F);
}

char ascii_upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

// Only the part before the first dot counts, in any ASCII case: "nul.tar.gz" has the stem "NUL"
// and is reserved, while "COM10" has five characters and passes.
bool reserved_on_windows(std::string_view name) {
  std::string stem(name.substr(0, name.find('.')));
  for (char& c : stem) c = ascii_upper(c);
  if (stem == "CON" || stem == "PRN" || stem == "AUX" || stem == "NUL") return true;
  return stem.size() == 4 && (stem.starts_with("COM") || stem.starts_with("LPT")) && stem[3] >= '0' &&
         stem[3] <= '9';
}

bool is_real_folder(const struct stat& info) { return S_ISDIR(info.st_mode); }

// Depth first, one folder open at a time. A folder that cannot be listed counts as itself alone.
std::uint64_t count_tree(int parent_fd, const std::string& name) {
  auto started = FolderWalk::start(parent_fd, name.c_str());
  if (!started) return 0;
  // The top folder is not part of its own count: one holding three files gives 3.
  std::uint64_t count = 0;
  // Back at the top, or the way up moved meanwhile: what was counted stands.
  (void)visit_tree(*started, FolderVisit{
      .list = [&](FolderWalk& walk) -> Result<std::optional<std::vector<std::string>>> {
        std::vector<std::string> folders;
        // A listing cut short counts what it found, as a folder that cannot be listed counts itself.
        (void)for_each_listed(walk.fd(), [&](const ListedEntry& entry) {
          // Counting comes before the test, so the entry that reaches the cap is included and the
          // count never goes past it.
          if (++count >= kEntryCountCap) return false;
          if (listed_is_folder(walk.fd(), entry)) folders.emplace_back(entry.name);
          return true;
        });
        if (count >= kEntryCountCap) return std::nullopt;
        return folders;
      },
  });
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
  PathGate::CheckedRoot checked = TV_TRY(gate.ensure_linked_root(shell, root, kind));
  // The mark is taken before the folder is opened below, so a prompt that opens later counts as
  // newer than the path.
  const PathGate::PromptMark known_since = checked.opened ? checked.opened_at : gate.prompt_mark();
  // What the gate kept is a folder (it opened it as one); anything opened again is looked at.
  const bool known_folder = checked.opened.has_value();
  auto opened = known_folder ? Result<FolderHandle>(std::move(*checked.opened)) : open_folder_handle(checked.path);
  if (!opened) return fail("Folder not found: " + opened.error().message);
  struct stat info{};
  // Asks the descriptor, not the path, so the answer is about the very folder that was opened.
  if (!known_folder && (::fstat(opened->fd.fd(), &info) != 0 || !S_ISDIR(info.st_mode))) return fail("Not a folder");
  // What was opened passes the gate on its own too, in the name the system gives it: moved since
  // the check (a folder above it renamed), it is judged where it now is.
  FolderHandle passed = TV_TRY(gate.ensure_walked_folder(shell, std::move(*opened), kind, known_since));
  return LinkedRoot(gate, shell, std::move(passed), known_since);
}

// Hands over no shell, unlike the ensure_ calls, since a walk in progress must not stop for a
// prompt.
bool LinkedRoot::may_list(int folder_fd, const fs::path& known) const {
  return gate_->walked_is_covered(folder_fd, known, "", AccessKind::Read);
}

bool LinkedRoot::may_change(int folder_fd, const fs::path& known) const {
  return gate_->walked_is_covered(folder_fd, known, "", AccessKind::Write);
}

// The walk runs first and the gate judges the folder it opened; a bad name or a missing folder
// returns before the gate is asked.
Result<FolderHandle> LinkedRoot::folder(const Names& rel, AccessKind kind) const {
  return gate_->ensure_walked_folder(*shell_, TV_TRY(resolve_inside_root(root_, rel)), kind, known_since_);
}

// An empty rel is refused here; entry_or_root is the call that accepts the root.
Result<WritableEntry> LinkedRoot::existing(const Names& rel) const {
  return admit(TV_TRY(resolve_existing_entry(root_, rel)));
}

// A name already taken fails before the gate is asked, so nobody is prompted for a place that
// can't be used.
Result<WritableEntry> LinkedRoot::fresh(const Names& parent, std::string_view name) const {
  return admit(TV_TRY(resolve_new_entry(root_, parent, name)));
}

Result<WritableEntry> LinkedRoot::entry_or_root(const Names& rel) const {
  return admit(TV_TRY(resolve_entry_or_root(*gate_, root_, rel)));
}

// Resolves just as entry_or_root does, so a protected root is refused for reading as well.
Result<ReadEntry> LinkedRoot::entry_or_root_to_read(const Names& rel) const {
  return gate_->ensure_walked_readable(*shell_, TV_TRY(resolve_entry_or_root(*gate_, root_, rel)), known_since_);
}

Result<WritableEntry> LinkedRoot::admit(WalkedEntry entry) const {
  return gate_->ensure_walked_writable(*shell_, std::move(entry), known_since_);
}

Result<void> validate_entry_name(std::string_view name) {
  if (trim(name).empty()) return fail(invalid_name(name, "empty"));
  if (name == "." || name == "..") return fail(invalid_name(name, "reserved"));
  // Counts bytes, not characters: 128 two-byte letters make 256 and are refused.
  if (name.size() > 255) return fail(invalid_name(name, "too long"));
  std::size_t at = 0;
  char32_t last = 0;
  while (at < name.size()) {
    // next_scalar moves `at` forward, and `last` is left holding the final character for the check
    // after the loop.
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
  if (out.size() <= kQuotedPathCap) return out;
  // Cut where a character starts, so the two ends stay text.
  const auto starts_char = [&](std::size_t at) { return (static_cast<unsigned char>(out[at]) & 0xC0) != 0x80; };
  // The head cut moves back and the tail cut moves forward, so neither end exceeds half the cap
  // and they can't overlap. For 2000 bytes the cuts start at 512 and 1488; if a two-byte letter
  // covers 511 and 512, the head ends at 511.
  std::size_t head = kQuotedPathCap / 2;
  while (head > 0 && !starts_char(head)) --head;
  std::size_t tail = out.size() - kQuotedPathCap / 2;
  while (tail < out.size() && !starts_char(tail)) ++tail;
  return out.substr(0, head) + "…" + out.substr(tail);
}

std::string command_name(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  while (!bytes.empty()) {
    // Each round copies the valid run, escapes the bad bytes after it and drops both. For the
    // bytes 'a', 0xFF, 'b' the first round writes "a\xff" and the second finds "b" valid and ends.
    const auto error = utf8_error(bytes);
    if (!error) {
      out += bytes;
      break;
    }
    out += bytes.substr(0, error->valid_up_to);
    // A sequence cut off by the end of the name takes all the bytes that remain: "caf" followed by
    // a lone 0xC3 has one left and becomes "caf\xc3".
    const std::size_t bad = error->incomplete() ? bytes.size() - error->valid_up_to : error->error_len;
    for (std::size_t i = 0; i < bad; ++i) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(bytes[error->valid_up_to + i]));
    }
    bytes.remove_prefix(error->valid_up_to + bad);
  }
  return out;
}

std::optional<std::string> escaped_name(std::string_view bytes) {
  if (is_valid_utf8(bytes)) return std::nullopt;
  return command_name(bytes);
}

namespace {

// The bytes "\xHH" forms write, when `text` is exactly command_name of them.
std::optional<std::string> unescaped(std::string_view text) {
  if (text.find('\\') == std::string_view::npos) return std::nullopt;
  std::string bytes;
  for (std::size_t at = 0; at < text.size(); ++at) {
    if (text[at] != '\\') {
      bytes += text[at];
      continue;
    }
    // Three more characters must follow the backslash; this also keeps the reads below in range.
    if (at + 3 >= text.size()) return std::nullopt;
    if (text[at + 1] != 'x') return std::nullopt;
    const int high = hex_digit_value(text[at + 2]), low = hex_digit_value(text[at + 3]);
    if (high < 0 || low < 0) return std::nullopt;
    bytes += static_cast<char>(high * 16 + low);
    at += 3;
  }
  // Writing the bytes again must give the same text, so each name has one accepted spelling.
  // "\x41" decodes to "A", which is written plainly, and "\xFF" would be written in lower case, so
  // both are turned down.
  if (command_name(bytes) != text) return std::nullopt;
  return bytes;
}

}  // namespace

Result<std::string> name_on_disk(std::string_view text) {
  auto bytes = unescaped(text);
  // A backslash that unescaped did not accept also lands here, and validate_entry_name refuses it
  // as a separator.
  if (!bytes) {
    TV_TRY(validate_entry_name(text));
    return std::string(text);
  }
  if (auto refused = validate_entry_name(*bytes); !refused) {
    // The reason is the bytes', the name shown the one the command was given.
    const std::string& message = refused.error().message;
    // Searches from the end, so a name that itself contains a quote, colon and space does not
    // shift the cut; the 3 skips those characters.
    const std::string reason = message.substr(message.rfind("\": ") + 3);
    return fail(invalid_name(text, reason));
  }
  return std::move(*bytes);
}

Result<FolderHandle> resolve_inside_root(const FolderHandle& root, const Names& names) {
  std::vector<std::string> on_disk;
  on_disk.reserve(names.size());
  // All names are converted before anything is opened, so one bad name fails the call without
  // touching the disk.
  for (const auto& name : names) on_disk.push_back(TV_TRY(name_on_disk(name)));
  auto opened = open_resolved_beneath(root, on_disk);
  if (opened) return std::move(*opened);
  // An error for leaving the root is passed on as it is; others get the names as context.
  if (opened.error().is(BeneathFailure::Outside)) return std::unexpected(std::move(opened.error()));
  return std::unexpected(opened.error().with_context(rel_text(names)));
}

Result<WalkedEntry> resolve_existing_entry(const FolderHandle& root, const Names& names) {
  // Must stay first: the lines below take the last name, which an empty list does not have.
  if (names.empty()) return fail("Can't change the folder root itself here");
  const std::string name = TV_TRY(name_on_disk(names.back()));
  // Only the names above the entry are resolved. The last one is looked up without following it,
  // so a dangling link still counts as existing.
  FolderHandle folder = TV_TRY(resolve_inside_root(root, Names(names.begin(), names.end() - 1)));
  struct stat info{};
  if (::fstatat(folder.fd.fd(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
    return fail(rel_text(names) + ": " + os_error_text(errno));
  }
  return WalkedEntry{std::move(folder.fd), name, folder.path / name};
}

Result<WalkedEntry> resolve_new_entry(const FolderHandle& root, const Names& parent, std::string_view name) {
  const std::string own = TV_TRY(name_on_disk(name));
  FolderHandle folder = TV_TRY(resolve_inside_root(root, parent));
  struct stat info{};
  // A handle is an open folder: only a place below it may turn out a file.
  if (!parent.empty() && (::fstat(folder.fd.fd(), &info) != 0 || !S_ISDIR(info.st_mode))) return fail("Not a folder");
  // A link occupies its name even when its target is gone, because the lookup does not follow it.
  if (::fstatat(folder.fd.fd(), own.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0) {
    return fail(fmt::format("\"{}\" already exists", name));
  }
  return WalkedEntry{std::move(folder.fd), own, folder.path / own};
}

Result<WalkedEntry> resolve_entry_or_root(const PathGate& gate, const FolderHandle& root, const Names& names) {
  if (!names.empty()) return resolve_existing_entry(root, names);
  if (gate.is_protected_place(root.path.native())) return fail(std::string(kProtectedFolderText));
  // The root as an entry of its parent, which lies outside it: the entry is used only while it
  // is still the folder that was opened.
  WalkedEntry entry;
  // O_PATH gives a descriptor for lookups only, so the parent need not be readable.
  entry.parent = OpenFolder(UniqueFd(::open(root.path.parent_path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC)));
  entry.name = root.path.filename().native();
  entry.path = root.path;
  struct stat opened{}, named{};
  // Device and inode together identify the folder. If the root was renamed, or another folder or a
  // link now has its name, the numbers differ and the call fails instead of handing out the wrong
  // entry.
  if (!entry.parent || ::fstat(root.fd.fd(), &opened) != 0 ||
      ::fstatat(entry.parent.fd(), entry.name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 ||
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
  // A failed lookup is not an error here: the entry is reported as no folder, with zero items, as
  // a file or link is.
  info.is_dir = ::fstatat(parent_fd, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0 && is_real_folder(status);
  // Bytes that are not UTF-8 are replaced, so this path is for showing and may not lead back to
  // the entry.
  info.path = to_utf8_lossy(path.native());
  if (info.is_dir) info.items = count_tree(parent_fd, name);
  return info;
}

}  // namespace

Result<EntryInfo> inspect_entry(const WritableEntry& entry) { return inspect_at(entry.parent_fd(), entry.name(), entry.path()); }

Result<EntryInfo> inspect_entry(const ReadEntry& entry) { return inspect_at(entry.parent_fd(), entry.name(), entry.path()); }

Result<void> delete_entry_permanently(const WritableEntry& entry) {
  // Looks the entry up first, so one that is already gone returns that error as it is, without the
  // "Couldn't delete" prefix of a failed removal.
  TV_TRY(entry.folder().status(entry.name()));
  auto removed = entry.folder().remove_tree(entry.name());
  if (!removed) return fail("Couldn't delete: " + removed.error().message);
  return {};
}

}  // namespace torvane
