#include "lib/access/path_grants.h"

#include <sys/stat.h>

#include <cassert>
#include <cerrno>
#include <climits>

#include <fmt/format.h>

#include "core/data_files.h"
#include "lib/access/checked_path_text.h"
#include "lib/access/folder_handle.h"
#include "lib/access/path_norm.h"
#include "util/unicode.h"

namespace torvane {
namespace {

std::string denied_text(std::string_view path) {
  return fmt::format("Access to {} was denied.", path);
}

// No prompt is shown for such a path: no file can carry the name, so it is refused outright.
std::string nul_path_text(std::string_view path) {
  std::string shown = escape_for_dialog(path);
  for (std::size_t at = shown.find("\\u{0}"); at != std::string::npos; at = shown.find("\\u{0}", at)) {
    shown.replace(at, 5, "\\0");
  }
  return fmt::format("The path {} holds a NUL character and cannot be used.", shown);
}

// A path the process works on by its text must fit one system call: a longer one is refused at
// once, before any prompt quotes it, as each call on it would be.
// `opened`, when given, takes the place where normalizing opened it (normalize_path).
Result<NormalPath> usable_path(std::string_view path, UniqueFd* opened = nullptr) {
  NormalPath norm = opened != nullptr ? normalize_path(path, *opened) : normalize_path(path);
  if (norm.text().size() >= PATH_MAX) return fail_os(ENAMETOOLONG);
  return norm;
}

// The entry `name` ("" for the folder itself) of the folder at `folder`.
std::string joined_path(std::string folder, std::string_view name) {
  if (!name.empty()) {
    if (folder.empty() || folder.back() != '/') folder += '/';
    folder += name;
  }
  return folder;
}

// The place a walk by descriptor reached, in the system's own name for it.
std::string walked_path(int folder_fd, const std::filesystem::path& known, std::string_view name) {
  return joined_path(descriptor_path(folder_fd, known).native(), name);
}

bool is_existing_folder(const std::string& path) {
  struct stat status {};
  return ::stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

std::size_t remove_at_or_under(std::set<std::string>& set, const NormalPath& root) {
  return std::erase_if(set, [&](const std::string& path) { return NormalPath(path).at_or_under(root); });
}

}  // namespace

bool PathGate::is_protected_root(std::string_view path) const {
  if (holds_nul(path)) return true;
  return current_places().is_protected(normalize_path(path));
}

bool PathGate::is_protected_place(std::string_view norm) const { return current_places().is_protected(NormalPath(norm)); }

bool PathGate::is_protected_place(const ReadablePath& checked) const {
  return is_protected_place(CheckedPathText::of(checked).native());
}

Result<Grants*> PathGate::store() {
  if (!grants_) {
    LoadedGrants loaded = load_path_grants(data_);
    // A refused read is not kept: no grant is judged or saved from it, the next call reads again.
    if (loaded.state == GrantFileState::Refused) return std::unexpected(std::move(loaded.error));
    grants_ = std::move(loaded.grants);
    index_current_ = false;
  }
  return &*grants_;
}

Result<const GrantIndex*> PathGate::index() {
  const Grants* grants = TV_TRY(store());
  if (!index_current_) {
    grant_index_ = GrantIndex::of(*grants);
    index_current_ = true;
  }
  return &grant_index_;
}

std::optional<std::string> PathGate::deepest_root(const NormalPath& norm, const GatePlaces& places) {
  std::lock_guard lock(roots_mutex_);
  const NormalPath* root = root_index_.deepest_holding(norm, [&](const NormalPath& known) { return !places.is_protected(known); });
  if (root == nullptr) return std::nullopt;
  return root->text();
}

Result<ReadablePath> PathGate::ensure_readable(Shell& shell, std::string_view path) {
  if (holds_nul(path)) return fail(nul_path_text(path));
  NormalPath norm = TV_TRY(usable_path(path));
  TV_TRY(check_normalized(shell, norm, AccessKind::Read));
  return ReadablePath(norm.path());
}

Result<ReadablePath> PathGate::ensure_readable(Shell& shell, const UserPath& path) {
  return ensure_readable(shell, UserPathText::of(path));
}

Result<WritablePath> PathGate::ensure_writable(Shell& shell, std::string_view path) {
  if (holds_nul(path)) return fail(nul_path_text(path));
  NormalPath norm = TV_TRY(usable_path(path));
  TV_TRY(check_normalized(shell, norm, AccessKind::Write));
  return WritablePath(norm.path());
}

Result<WritablePath> PathGate::ensure_writable(Shell& shell, const UserPath& path) {
  return ensure_writable(shell, UserPathText::of(path));
}

Result<PathGate::CheckedRoot> PathGate::ensure_linked_root(Shell& shell, const UserPath& root_path, AccessKind kind) {
  const std::string& root = UserPathText::of(root_path);
  if (holds_nul(root)) return fail(nul_path_text(root));
  const PromptMark before = prompt_mark();
  UniqueFd opened;
  NormalPath norm = TV_TRY(usable_path(root, &opened));
  add_root(norm, current_places());
  TV_TRY(check_normalized(shell, norm, kind));
  CheckedRoot checked{ReadablePath(norm.path()), std::nullopt, before};
  // After a prompt the text is opened again: what it names now is what was judged.
  if (opened && unprompted_since(before)) {
    FolderHandle folder;
    folder.fd = OpenFolder(std::move(opened));
    folder.path = norm.path();
    checked.opened = std::move(folder);
  }
  return checked;
}

Result<void> PathGate::check_walked(Shell& shell, int folder_fd, const std::filesystem::path& known,
                                    std::string_view name, AccessKind kind, std::optional<PromptMark> known_since) {
  const std::string walked = known_since && unprompted_since(*known_since) ? joined_path(known, name)
                                                                           : walked_path(folder_fd, known, name);
  if (holds_nul(walked)) return fail(nul_path_text(walked));
  return check_normalized(shell, NormalPath(walked), kind);
}

Result<FolderHandle> PathGate::ensure_walked_folder(Shell& shell, FolderHandle folder, AccessKind kind,
                                                    std::optional<PromptMark> known_since) {
  TV_TRY(check_walked(shell, folder.fd.fd(), folder.path, "", kind, known_since));
  return folder;
}

Result<WritableEntry> PathGate::ensure_walked_writable(Shell& shell, WalkedEntry entry, std::optional<PromptMark> known_since) {
  TV_TRY(check_walked(shell, entry.parent.fd(), entry.path.parent_path(), entry.name, AccessKind::Write, known_since));
  return WritableEntry(std::move(entry.parent), std::move(entry.name), std::move(entry.path));
}

Result<ReadEntry> PathGate::ensure_walked_readable(Shell& shell, WalkedEntry entry, std::optional<PromptMark> known_since) {
  TV_TRY(check_walked(shell, entry.parent.fd(), entry.path.parent_path(), entry.name, AccessKind::Read, known_since));
  return ReadEntry(std::move(entry.parent), std::move(entry.name), std::move(entry.path));
}

bool PathGate::walked_is_covered(int folder_fd, const std::filesystem::path& known, std::string_view name,
                                 AccessKind kind) {
  const std::string walked = walked_path(folder_fd, known, name);
  if (holds_nul(walked)) return false;
  return covered(NormalPath(walked), kind, current_places());
}

Result<WritableEntryPath> PathGate::ensure_writable_entry(Shell& shell, const WritablePath& folder, std::string_view name) {
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos) {
    return fail(fmt::format("{}: not an entry name", name));
  }
  NormalPath norm((folder.path_ / name).native());
  if (holds_nul(norm.text())) return fail(nul_path_text(norm.text()));
  if (norm.text().size() >= PATH_MAX) return fail_os(ENAMETOOLONG);
  TV_TRY(check_normalized(shell, norm, AccessKind::Write));
  return WritableEntryPath(folder, name);
}

Result<void> PathGate::check_normalized(Shell& shell, const NormalPath& norm, AccessKind kind) {
  const std::string& text = norm.text();
  if (shell.on_ui_thread()) {
    // The prompt runs on the UI thread; waiting for it there would never end.
    assert(!"a path checked on the UI thread");
    return fail(denied_text(text));
  }
  const GatePlaces& places = current_places();
  if (covered(norm, kind, places)) return {};
  {
    // No prompt while the grants file cannot be read: the answer could not be kept.
    std::lock_guard lock(grants_mutex_);
    TV_TRY(store());
  }

  std::lock_guard prompt(prompt_mutex_);
  // Another prompt may have granted it while this request waited.
  if (covered(norm, kind, places)) return {};
  std::optional<std::string> root;
  if (!norm.at_or_under(places.data)) root = deepest_root(norm, places);

  prompt_turns_.fetch_add(1);
  const auto answer = shell.message_blocking(access_prompt(text, kind, is_existing_folder(text), root));
  prompt_turns_.fetch_add(1);
  const PromptAnswer outcome = read_prompt_answer(answer, root.has_value());
  if (outcome == PromptAnswer::Refused) return fail(denied_text(text));

  // The grant joins the store only once the file holds it: a grant the next run would not have
  // is not given in this one either. Only a prompt changes the store, and this one holds the
  // prompt lock, so the store is as written when the grant joins it.
  bool already_there = false;
  std::string granted = text;
  if (outcome == PromptAnswer::FolderGrant) {
    // The root was judged when it was offered; it is judged again as the very text stored.
    if (places.is_protected(NormalPath(*root))) return fail(denied_text(text));
    granted = *root;
  }
  std::set<std::string> Grants::*const list = outcome == PromptAnswer::FolderGrant ? &Grants::folders
                                               : kind == AccessKind::Write          ? &Grants::write
                                                                                    : &Grants::read;
  NormalPathSet GrantIndex::*const indexed = outcome == PromptAnswer::FolderGrant ? &GrantIndex::folders
                                             : kind == AccessKind::Write          ? &GrantIndex::write
                                                                                  : &GrantIndex::read;
  std::string bytes;
  {
    std::lock_guard lock(grants_mutex_);
    const Grants& current = *TV_TRY(store());
    already_there = ((*TV_TRY(index())).*indexed).contains(NormalPath(granted));
    // Written with the new path in its place: the store itself is not copied for it.
    bytes = TV_TRY(grants_text(current, &(current.*list), already_there ? nullptr : &granted));
  }
  TV_TRY(save_path_grants(data_, bytes, true));
  if (already_there) return {};
  std::lock_guard lock(grants_mutex_);
  // The index takes the one path too, rather than being made again from every grant.
  if (index_current_) (grant_index_.*indexed).insert(NormalPath(granted));
  ((*grants_).*list).insert(std::move(granted));
  return {};
}

bool PathGate::covered(const NormalPath& norm, AccessKind kind, const GatePlaces& places) {
  if (!path_needs_grant(norm, kind, places)) return true;
  std::lock_guard lock(grants_mutex_);
  auto known = index();
  return known && path_is_granted(**known, norm, kind, places);
}

std::optional<ReadablePath> PathGate::granted_silently(std::string_view path, const GatePlaces& places) {
  if (holds_nul(path)) return std::nullopt;
  NormalPath norm = normalize_path(path);
  if (!covered(norm, AccessKind::Read, places)) return std::nullopt;
  return ReadablePath(norm.path());
}

std::optional<ReadablePath> PathGate::granted_silently(std::string_view path) {
  return granted_silently(path, current_places());
}

std::optional<ReadablePath> PathGate::granted_silently(const UserPath& path) {
  return granted_silently(UserPathText::of(path));
}

PathGate::SilentReads PathGate::silent_reads() { return SilentReads(*this, current_places()); }

std::optional<ReadablePath> PathGate::SilentReads::granted(const UserPath& path) const {
  return gate_.granted_silently(UserPathText::of(path), places_);
}

bool PathGate::while_read_granted(const ReadablePath& checked, const std::function<void()>& use) {
  std::shared_lock using_grants(uses_mutex_);
  if (!covered(NormalPath(CheckedPathText::of(checked).native()), AccessKind::Read, current_places())) return false;
  use();
  return true;
}

void PathGate::register_linked_root(std::string_view root) {
  if (holds_nul(root)) return;
  add_root(normalize_path(root), current_places());
}

void PathGate::register_linked_roots(const std::vector<std::string>& roots) {
  const GatePlaces& places = current_places();
  for (const auto& root : roots) {
    if (!holds_nul(root)) add_root(normalize_path(root), places);
  }
}

void PathGate::add_root(NormalPath norm, const GatePlaces& places) {
  // Judged as the very text kept: a link swapped meanwhile changes neither.
  if (places.is_protected(norm)) return;
  std::lock_guard lock(roots_mutex_);
  if (root_index_.insert(norm)) roots_.push_back(std::move(norm));
}

Result<void> PathGate::forget_access(std::string_view root) {
  if (holds_nul(root)) return fail(nul_path_text(root));
  const NormalPath norm = normalize_path(root);
  {
    std::lock_guard lock(roots_mutex_);
    if (root_index_.erase(norm)) std::erase(roots_, norm);
  }
  std::lock_guard prompt(prompt_mutex_);
  std::string bytes;
  {
    // A use that relied on a grant removed here has ended before the removal is answered.
    std::unique_lock no_uses(uses_mutex_);
    std::lock_guard lock(grants_mutex_);
    Grants& grants = *TV_TRY(store());
    const std::size_t removed = remove_at_or_under(grants.read, norm) +
                                remove_at_or_under(grants.write, norm) +
                                remove_at_or_under(grants.folders, norm);
    if (removed == 0) return {};
    index_current_ = false;
    auto text = TV_TRY(serialize_grants(grants));
    bytes = std::move(text);
  }
  return save_path_grants(data_, bytes, false);
}

std::vector<std::string> PathGate::linked_roots() {
  std::lock_guard lock(roots_mutex_);
  std::vector<std::string> out;
  out.reserve(roots_.size());
  for (const auto& root : roots_) out.push_back(root.text());
  return out;
}

Grants PathGate::grants() {
  std::lock_guard lock(grants_mutex_);
  auto grants = store();
  return grants ? **grants : Grants{};
}

}  // namespace torvane
