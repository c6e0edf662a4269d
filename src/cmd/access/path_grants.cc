/*
 * Decides whether a user's path may be read or written, and remembers the answers. A path is
 * normalized once, then judged by pure rules against the stored grants; where these do not cover
 * it, a prompt asks the user and the answer goes to the grants file before it counts. The store is
 * loaded on first need and guarded by the grants lock, while a second lock lets one prompt run at
 * a time and a third holds back removals while a grant is in use. Linked roots live in memory
 * beside the store and decide which folder a prompt can offer.
 */
#include "cmd/access/path_grants.h"

#include <sys/stat.h>

#include <cassert>
#include <cerrno>

#include <fmt/format.h>

#include "core/data_files.h"
#include "cmd/access/checked_path_text.h"
#include "cmd/access/folder_handle.h"
#include "cmd/access/path_norm.h"
#include "core/app_paths.h"
#include "util/json_record.h"
#include "util/json_write.h"
#include "util/unicode.h"

namespace torvane {
namespace {

std::string denied_text(std::string_view path) {
  return fmt::format("Access to {} was denied.", path);
}

// No prompt is shown for such a path: no file can carry the name, so it is refused outright.
std::string nul_path_text(std::string_view path) {
  std::string shown = escape_for_prompt(path);
  for (std::size_t at = shown.find("\\u{0}"); at != std::string::npos; at = shown.find("\\u{0}", at)) {
    shown.replace(at, 5, "\\0");
  }
  return fmt::format("The path {} holds a NUL character and cannot be used.", shown);
}

bool holds_nul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

std::string normalized_data_dir() { return normalize_path(app_data_dir().string()).string(); }

// The place a walk by descriptor reached, in the system's own name for it.
std::string walked_path(int folder_fd, const std::filesystem::path& known, std::string_view name) {
  // An empty name means the folder itself. A slash is added only where none ends the folder, so
  // "/" and "etc" give "/etc" and not "//etc".
  std::string out = descriptor_path(folder_fd, known).native();
  if (!name.empty()) {
    if (out.empty() || out.back() != '/') out += '/';
    out += name;
  }
  return out;
}

// Follows links, and a failed stat counts as "not a folder". The result picks the word "folder" or
// "file" in the prompt and decides no access.
bool is_existing_folder(const std::string& path) {
  struct stat status {};
  return ::stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

// Adds `path` unless an equal path is there already.
bool add_path(std::set<std::string>& set, const std::string& path) {
  if (grant_set_contains(set, path)) return false;
  set.insert(path);
  return true;
}

// Returns how many entries went, which forget_access uses to tell whether the file has to be
// written at all.
std::size_t remove_at_or_under(std::set<std::string>& set, std::string_view root) {
  return std::erase_if(set, [&](const std::string& path) { return path_at_or_under(path, root); });
}

json::Read<std::set<std::string>> read_path_set(const json::Node& node) {
  // Read as a list first; building the set then drops duplicates the file may hold.
  auto list = TV_TRY(json::read_sequence(node, json::read_string));
  return std::set<std::string>(list.begin(), list.end());
}

const json::RecordFields<Grants>& grants_fields() {
  // The three keys must stay the same as those in serialize_grants, or saved grants would not be
  // read back.
  static const json::RecordFields<Grants> record_fields{
      .name = "Grants",
      .fields = {json::field("read", &Grants::read, read_path_set),
                 json::field("write", &Grants::write, read_path_set),
                 json::field("folders", &Grants::folders, read_path_set)},
      .array_form = json::ArrayForm::Accepted,
      .min_elements = 0,
      .surplus = json::Surplus::InvalidLength,
  };
  return record_fields;
}

void append_escape(std::string& out, char32_t code) { out += fmt::format("\\u{{{:x}}}", +code); }

// Characters that move text around or break it: C0 and C1 controls, DEL, the line and
// paragraph separators and the bidirectional controls.
bool needs_escape(char32_t c) {
  return c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0x2028 || c == 0x2029 || c == 0x061C ||
         c == 0x200E || c == 0x200F || (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

}  // namespace

bool grant_set_contains(const std::set<std::string>& set, std::string_view path) {
  // The exact lookup is the quick way; the scan behind it finds an entry that is the same path in
  // another spelling, such as one with a doubled slash.
  if (set.contains(std::string(path))) return true;
  for (const auto& entry : set) {
    if (paths_equal(entry, path)) return true;
  }
  return false;
}

// For text not yet normalized. A NUL is answered before normalize_path, which expects its callers
// to have refused one, and counts as protected so that such text can never become a root.
bool is_protected_root(std::string_view path) {
  if (holds_nul(path)) return true;
  return is_protected_place(normalize_path(path).native());
}

bool is_protected_place(std::string_view norm) {
  // A path without names, such as "/" or the empty text, is protected as the root of everything.
  if (holds_nul(norm) || path_components(norm).empty()) return true;
  // The arguments are turned round on purpose: the question is whether the home lies at or under
  // `norm`. With home /home/ann, both /home/ann and /home are protected, while /home/ann/docs is
  // not. The data folder is tested the same way below.
  if (auto home = home_dir(); home && path_at_or_under(home->string(), norm)) return true;
  return path_at_or_under(normalized_data_dir(), norm);
}

bool is_protected_place(const CheckedPath& checked) { return is_protected_place(CheckedPathText::of(checked).native()); }

// With home /home/ann, /home/ann/docs/a.txt needs no grant for either kind,
// /home/ann/docs/.git/config needs one for both, and /srv/a.txt needs one only for writing. The
// data folder is tested first because it needs a grant wherever it lies, even inside the home.
bool path_needs_grant(std::string_view norm, AccessKind kind,
                      const std::optional<std::filesystem::path>& home, std::string_view data) {
  if (path_at_or_under(norm, data)) return true;
  if (home) {
    const std::string home_text = home->string();
    if (path_at_or_under(norm, home_text)) {
      const auto names = path_components(norm);
      // Scanning starts below the home, so a dot name in the home's own path does not count. For
      // /home/ann this is 2, and names[2] is the first name under it.
      const std::size_t below = path_components(home_text).size();
      for (std::size_t i = below; i < names.size(); ++i) {
        if (names[i].starts_with('.')) return true;
      }
      // AppData counts only directly below the home. The size test guards the case where `norm` is
      // the home itself and names[below] would lie past the end.
      return names.size() > below && names[below] == "AppData";
    }
  }
  return kind == AccessKind::Write;
}

// A write grant also covers reading, but a read grant does not cover writing; a folder grant
// covers both kinds. The exact grants are tested before the data folder is ruled out, so a single
// file in it can still be granted by name.
bool path_is_granted(const Grants& grants, std::string_view norm, AccessKind kind,
                     std::string_view data) {
  if (grant_set_contains(grants.write, norm)) return true;
  if (kind == AccessKind::Read && grant_set_contains(grants.read, norm)) return true;
  // A folder grant never reaches into the data folder, even when the folder holds it.
  if (path_at_or_under(norm, data)) return false;
  for (const auto& folder : grants.folders) {
    // A folder grant on a protected root (from a file an older run wrote) would open the home
    // folder or the whole disk: it counts for nothing.
    if (path_at_or_under(norm, folder) && !is_protected_place(folder)) return true;
  }
  return false;
}

json::Read<Grants> parse_path_grants(std::string_view text) {
  auto node = TV_TRY(json::read_node(text));
  return json::read_record(node, grants_fields());
}

// One path that is not valid UTF-8 fails the whole text, since JSON could not carry it unchanged.
// In check_normalized this means a grant for such a path is not given, because it could not be
// saved.
Result<std::string> serialize_grants(const Grants& grants) {
  json::OrderedValue out = json::OrderedValue::object();
  for (auto [key, set] : {std::pair{"read", &grants.read}, std::pair{"write", &grants.write},
                          std::pair{"folders", &grants.folders}}) {
    json::OrderedValue list = json::OrderedValue::array();
    for (const auto& path : *set) {
      if (auto bad = utf8_error(path)) {
        return fail(fmt::format("invalid UTF-8 byte at index {} of the path {}", bad->valid_up_to,
                                to_utf8_lossy(path)));
      }
      list.push_back(path);
    }
    out[key] = std::move(list);
  }
  return json::write_pretty(out);
}

std::filesystem::path path_grants_file() { return app_data_dir() / "path_grants.json"; }

// The states differ in what store() does next. Missing and Unreadable yield empty grants that are
// kept for the run, while Refused carries an error and is tried again on the next call.
LoadedGrants load_path_grants() {
  // The one data-file reader: a FIFO in place of the file cannot hold the grants lock.
  DataFileRead read = read_data_file(path_grants_file());
  switch (read.found) {
    case DataFileFound::Missing:
      return LoadedGrants{{}, GrantFileState::Missing, {}};
    case DataFileFound::Damaged:
      return LoadedGrants{{}, GrantFileState::Unreadable, {}};
    case DataFileFound::Unreadable:
      // A folder standing where the file belongs is treated like damaged content, not as a read
      // error worth another try.
      if (read.folder_in_place()) return LoadedGrants{{}, GrantFileState::Unreadable, {}};
      return LoadedGrants{{}, GrantFileState::Refused, read.error.with_context("load path grants")};
    case DataFileFound::Bytes:
      break;
  }
  auto grants = parse_path_grants(read.bytes);
  if (!grants) return LoadedGrants{{}, GrantFileState::Unreadable, {}};
  return LoadedGrants{std::move(*grants), GrantFileState::Read, {}};
}

std::string escape_for_prompt(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    const unsigned char byte = static_cast<unsigned char>(text[pos]);
    if (byte == '\\') {
      out += "\\\\";
      ++pos;
      continue;
    }
    switch (byte) {
      case '\n': out += "\\n"; ++pos; continue;
      case '\r': out += "\\r"; ++pos; continue;
      case '\t': out += "\\t"; ++pos; continue;
      default: break;
    }
    const std::size_t start = pos;
    // Moves `pos` past the bytes it consumed, which is what advances the loop from here on.
    const char32_t code = next_scalar(text, pos);
    const std::string_view sequence = text.substr(start, pos - start);
    // The consumed bytes are tested rather than `code`, so malformed input is shown byte by byte
    // with its real values.
    if (!is_valid_utf8(sequence)) {
      for (char c : sequence) out += fmt::format("\\x{:02x}", static_cast<unsigned char>(c));
    } else if (needs_escape(code)) {
      append_escape(out, code);
    } else {
      out += sequence;
    }
  }
  return out;
}

// With a root there are three buttons, without one two. read_prompt_answer must be told which form
// was shown, as the same reply can mean different things in each.
MessageDialog access_prompt(std::string_view norm, AccessKind kind, bool is_folder,
                            const std::optional<std::string>& root) {
  std::vector<std::string> paragraphs{
      fmt::format("Torvane was asked to {} this {}:", kind == AccessKind::Write ? "write to" : "read",
                  is_folder ? "folder" : "file"),
      escape_for_prompt(norm),
      "This location can hold keys, passwords or settings. Allow it only if you just opened or "
      "saved it yourself.",
  };
  MessageDialog dialog{.title = std::string(kAccessPromptTitle),
                       .text = {},
                       .kind = MessageKind::Warning,
                       .buttons = {}};
  if (root) {
    paragraphs.push_back(fmt::format(
        "\"{}\" lets Torvane open and save every file in the linked folder", kAllowFolderLabel));
    paragraphs.push_back(escape_for_prompt(*root));
    paragraphs.push_back("without asking again, including hidden files such as .env and .git.");
    dialog.buttons = {std::string(kAllowFolderLabel), std::string(kAllowThisFileLabel),
                      std::string(kDenyLabel)};
  } else {
    dialog.buttons = {std::string(kAllowLabel), std::string(kDenyLabel)};
  }
  for (std::size_t i = 0; i < paragraphs.size(); ++i) {
    if (i > 0) dialog.text += "\n\n";
    dialog.text += paragraphs[i];
  }
  return dialog;
}

// Takes either a button's label or a generic word. No reply and unknown replies are refusals. With
// a root offered, "no" stands for the middle choice, this file alone, and not for a denial;
// without one, "yes" and "no" are unknown and refuse.
PromptAnswer read_prompt_answer(const std::optional<std::string>& reported, bool root_offered) {
  if (!reported) return PromptAnswer::Refused;
  const std::string_view answer = *reported;
  if (answer == kAllowThisFileLabel) return PromptAnswer::PathGrant;
  if (answer == kAllowFolderLabel) {
    // The folder label without an offered root falls back to the narrower grant, so FolderGrant is
    // returned only when there is a root to store.
    return root_offered ? PromptAnswer::FolderGrant : PromptAnswer::PathGrant;
  }
  if (root_offered) {
    if (answer == "yes") return PromptAnswer::FolderGrant;
    if (answer == "no") return PromptAnswer::PathGrant;
    return PromptAnswer::Refused;
  }
  if (answer == "ok" || answer == kAllowLabel) return PromptAnswer::PathGrant;
  return PromptAnswer::Refused;
}

// Callers hold grants_mutex_ for the call and for as long as they use the pointer, since it leads
// straight into the shared store.
Result<Grants*> PathGate::store() {
  if (!grants_) {
    LoadedGrants loaded = load_path_grants();
    // A refused read is not kept: no grant is judged or saved from it, the next call reads again.
    if (loaded.state == GrantFileState::Refused) return std::unexpected(std::move(loaded.error));
    grants_ = std::move(loaded.grants);
  }
  return &*grants_;
}

// Picks the root with the most path components that holds `norm`: with roots /srv/a and /srv/a/b,
// the path /srv/a/b/c gets /srv/a/b. This keeps the folder offered in the prompt as narrow as
// possible. Depth is counted in names, so a long folder name does not win over a deeper path.
std::optional<std::string> PathGate::deepest_root(std::string_view norm) {
  std::lock_guard lock(roots_mutex_);
  std::optional<std::string> best;
  std::size_t best_depth = 0;
  for (const auto& root : roots_) {
    if (!path_at_or_under(norm, root) || is_protected_place(root)) continue;
    const std::size_t depth = path_components(root).size();
    if (!best || depth > best_depth) {
      best = root;
      best_depth = depth;
    }
  }
  return best;
}

Result<void> PathGate::save(std::string bytes, bool create_folder) {
  // The result is dropped because a folder that could not be made shows up as a failed write just
  // below.
  if (create_folder) (void)create_data_folder(app_data_dir());
  const auto file = path_grants_file();
  // Grants the file held but this run could not read stay with the user, not overwritten.
  auto written = replace_data_file(file, bytes, [](std::string_view old) { return parse_path_grants(old).has_value(); });
  if (!written) return fail("save path grants: " + written.error().message);
  return {};
}

// The normalized text that was judged is the very text moved into the result, so callers work on
// what was checked and not on a second reading of `path`.
Result<CheckedPath> PathGate::ensure_access(Shell& shell, std::string_view path, AccessKind kind) {
  if (holds_nul(path)) return fail(nul_path_text(path));
  std::string norm = normalize_path(path).string();
  TV_TRY(check_normalized(shell, norm, kind));
  return CheckedPath(std::move(norm));
}

// Asks for write access in every case and returns a type of its own, so a path checked only for
// reading cannot be passed where a WritablePath is required.
Result<WritablePath> PathGate::ensure_writable(Shell& shell, std::string_view path) {
  if (holds_nul(path)) return fail(nul_path_text(path));
  std::string norm = normalize_path(path).string();
  TV_TRY(check_normalized(shell, norm, AccessKind::Write));
  return WritablePath(std::move(norm));
}

Result<CheckedPath> PathGate::ensure_linked_root(Shell& shell, std::string_view root, AccessKind kind) {
  if (holds_nul(root)) return fail(nul_path_text(root));
  std::string norm = normalize_path(root).string();
  // Registered before the check, so that a prompt raised by this very call can already offer the
  // folder as a whole.
  add_root(norm);
  TV_TRY(check_normalized(shell, norm, kind));
  return CheckedPath(std::move(norm));
}

// Judges the place an open descriptor stands for. The name comes from the descriptor and is not
// normalized again, which would walk the links a second time.
Result<void> PathGate::ensure_walked(Shell& shell, int folder_fd, const std::filesystem::path& known,
                                     std::string_view name, AccessKind kind) {
  const std::string walked = walked_path(folder_fd, known, name);
  if (holds_nul(walked)) return fail(nul_path_text(walked));
  return check_normalized(shell, walked, kind);
}

// The silent counterpart of ensure_walked: it opens no prompt, and a NUL in the path simply
// answers false.
bool PathGate::walked_is_covered(int folder_fd, const std::filesystem::path& known, std::string_view name,
                                 AccessKind kind) {
  const std::string walked = walked_path(folder_fd, known, name);
  if (holds_nul(walked)) return false;
  return covered(walked, kind);
}

Result<void> PathGate::ensure_entry_access(Shell& shell, const CheckedPath& folder, std::string_view name,
                                           AccessKind kind) {
  // The name must be one plain entry. With "../x" or "a/b" the joined path would leave the folder
  // or skip a level, and it is not normalized afterwards.
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos) {
    return fail(fmt::format("{}: not an entry name", name));
  }
  const std::string norm = (folder.path_ / name).string();
  if (holds_nul(norm)) return fail(nul_path_text(norm));
  return check_normalized(shell, norm, kind);
}

// Must run off the UI thread, as it blocks until the user has answered. Locks are taken in the
// order prompt, then grants, and the grants lock is released while the dialog is open, so other
// threads can still have covered paths judged.
Result<void> PathGate::check_normalized(Shell& shell, const std::string& norm, AccessKind kind) {
  if (shell.on_ui_thread()) {
    // The prompt runs on the UI thread; waiting for it there would never end.
    assert(!"ensure_access called on the UI thread");
    return fail(denied_text(norm));
  }
  if (covered(norm, kind)) return {};
  {
    // No prompt while the grants file cannot be read: the answer could not be kept.
    std::lock_guard lock(grants_mutex_);
    TV_TRY(store());
  }

  // Held to the end of the call, through the dialog, the save and the update of the store.
  std::lock_guard prompt(prompt_mutex_);
  // Another prompt may have granted it while this request waited.
  if (covered(norm, kind)) return {};
  const std::string data = normalized_data_dir();
  std::optional<std::string> root;
  // Paths in the data folder get no folder offer: path_is_granted ignores folder grants there, so
  // accepting one would change nothing.
  if (!path_at_or_under(norm, data)) root = deepest_root(norm);

  const auto answer = shell.message_blocking(access_prompt(norm, kind, is_existing_folder(norm), root));
  const PromptAnswer outcome = read_prompt_answer(answer, root.has_value());
  if (outcome == PromptAnswer::Refused) return fail(denied_text(norm));

  // The grant joins the store only once the file holds it: a grant the next run would not have
  // is not given in this one either. Only a prompt changes the store, and this one holds the
  // prompt lock, so the copy is the store when it is put back.
  Grants updated;
  {
    std::lock_guard lock(grants_mutex_);
    updated = *TV_TRY(store());
  }
  // `root` holds a value here, because read_prompt_answer returns FolderGrant only when one was
  // offered.
  if (outcome == PromptAnswer::FolderGrant) {
    // The root was judged when it was offered; it is judged again as the very text stored.
    if (is_protected_place(*root)) return fail(denied_text(norm));
    add_path(updated.folders, *root);
  } else {
    add_path(kind == AccessKind::Write ? updated.write : updated.read, norm);
  }
  std::string bytes = TV_TRY(serialize_grants(updated));
  // Runs without the grants lock, so slow disk work does not hold up covered(). A failure returns
  // here and leaves the store as it was.
  TV_TRY(save(std::move(bytes), true));
  std::lock_guard lock(grants_mutex_);
  grants_ = std::move(updated);
  return {};
}

// Takes the grants lock itself, so callers must not hold it. Paths that need no grant are answered
// without touching the file, and when the store cannot be loaded the answer is no.
bool PathGate::covered(const std::string& norm, AccessKind kind) {
  const std::string data = normalized_data_dir();
  if (!path_needs_grant(norm, kind, home_dir(), data)) return true;
  std::lock_guard lock(grants_mutex_);
  auto grants = store();
  return grants && path_is_granted(**grants, norm, kind, data);
}

// For reads that should not disturb the user: an empty result means a prompt would be needed or
// the path holds a NUL.
std::optional<CheckedPath> PathGate::granted_silently(std::string_view path) {
  if (holds_nul(path)) return std::nullopt;
  std::string norm = normalize_path(path).string();
  if (!covered(norm, AccessKind::Read)) return std::nullopt;
  return CheckedPath(std::move(norm));
}

// The shared lock spans both the check and use(), so a grant cannot be withdrawn between them.
// Several uses may run side by side. `use` must not call forget_access, which would wait for this
// lock on the same thread.
bool PathGate::while_read_granted(const CheckedPath& checked, const std::function<void()>& use) {
  std::shared_lock using_grants(uses_mutex_);
  if (!covered(CheckedPathText::of(checked).native(), AccessKind::Read)) return false;
  use();
  return true;
}

void PathGate::register_linked_root(std::string_view root) {
  if (holds_nul(root)) return;
  add_root(normalize_path(root).string());
}

void PathGate::add_root(std::string norm) {
  // Judged as the very text kept: a link swapped meanwhile changes neither.
  if (is_protected_place(norm)) return;
  std::lock_guard lock(roots_mutex_);
  for (const auto& known : roots_) {
    if (paths_equal(known, norm)) return;
  }
  roots_.push_back(std::move(norm));
}

// Drops the linked root equal to `root`, then the grants at or below it; a grant on a parent
// folder stays. The locks go prompt, uses, grants, matching the order elsewhere. Holding the
// prompt lock keeps an answer in progress from putting back an older copy of the store.
Result<void> PathGate::forget_access(std::string_view root) {
  if (holds_nul(root)) return fail(nul_path_text(root));
  const std::string norm = normalize_path(root).string();
  {
    std::lock_guard lock(roots_mutex_);
    std::erase_if(roots_, [&](const std::string& known) { return paths_equal(known, norm); });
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
    // With nothing removed the file is left alone.
    if (removed == 0) return {};
    auto text = TV_TRY(serialize_grants(grants));
    bytes = std::move(text);
  }
  // The store has already changed and its locks are free again; only the prompt lock is still
  // held, which keeps writes of the file in order. The data folder is not created just to record a
  // removal.
  return save(std::move(bytes), false);
}

std::vector<std::string> PathGate::linked_roots() {
  std::lock_guard lock(roots_mutex_);
  return roots_;
}

Grants PathGate::grants() {
  std::lock_guard lock(grants_mutex_);
  auto grants = store();
  // Returns a copy that stays valid after the lock is gone, or empty grants when the file cannot
  // be read.
  return grants ? **grants : Grants{};
}

}  // namespace torvane
