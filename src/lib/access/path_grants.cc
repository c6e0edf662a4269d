#include "lib/access/path_grants.h"

#include <sys/stat.h>

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <climits>

#include <fmt/format.h>

#include "core/data_files.h"
#include "lib/access/checked_path_text.h"
#include "lib/access/folder_handle.h"
#include "lib/access/path_norm.h"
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

// A path the process works on by its text must fit one system call: a longer one is refused at
// once, before any prompt quotes it, as each call on it would be.
Result<NormalPath> usable_path(std::string_view path) {
  NormalPath norm = normalize_path(path);
  if (norm.text().size() >= PATH_MAX) return fail_os(ENAMETOOLONG);
  return norm;
}

// The place a walk by descriptor reached, in the system's own name for it.
std::string walked_path(int folder_fd, const std::filesystem::path& known, std::string_view name) {
  std::string out = descriptor_path(folder_fd, known).native();
  if (!name.empty()) {
    if (out.empty() || out.back() != '/') out += '/';
    out += name;
  }
  return out;
}

bool is_existing_folder(const std::string& path) {
  struct stat status {};
  return ::stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

std::size_t remove_at_or_under(std::set<std::string>& set, const NormalPath& root) {
  return std::erase_if(set, [&](const std::string& path) { return NormalPath(path).at_or_under(root); });
}

// Whether a name below the home folder starts with a dot, or the first one is "AppData"; `tail`
// is "" or "/" and the names.
bool is_hidden_below_home(std::string_view tail) {
  if (tail.find("/.") != std::string_view::npos) return true;
  if (tail.empty()) return false;
  const std::string_view first = tail.substr(1, tail.find('/', 1) - 1);
  return first == "AppData";
}

json::Read<std::string_view> read_path_text(const json::Node& node) {
  if (node.kind != json::Kind::String) return std::unexpected(json::invalid_type(node, "a string"));
  return node.string;
}

json::Read<std::set<std::string>> read_path_set(const json::Node& node) {
  // The texts as the parsed file holds them, sorted first: each path is copied once, onto the
  // set's end, with no search of the set. The file we write is sorted already.
  auto list = TV_TRY(json::read_sequence(node, read_path_text));
  if (!std::is_sorted(list.begin(), list.end())) std::sort(list.begin(), list.end());
  std::set<std::string> out;
  for (const std::string_view path : list) {
    if (out.empty() || *out.rbegin() != path) out.emplace_hint(out.end(), path);
  }
  return out;
}

// The file's shape alone, for the check before a save: each list is read as strings, none kept.
struct GrantShape {
  std::size_t read = 0;
  std::size_t write = 0;
  std::size_t folders = 0;
};

json::Read<std::size_t> count_paths(const json::Node& node) {
  if (node.kind != json::Kind::Array) return std::unexpected(json::invalid_type(node, "a sequence"));
  for (const json::Node& item : node.items) TV_TRY(read_path_text(item));
  return node.items.size();
}

// The one record form of path_grants.json, whatever its lists are read into.
template <class R, class F>
json::RecordFields<R> grants_record(F read_list) {
  return json::RecordFields<R>{
      .name = "Grants",
      .fields = {json::field("read", &R::read, read_list), json::field("write", &R::write, read_list),
                 json::field("folders", &R::folders, read_list)},
      .array_form = json::ArrayForm::Accepted,
      .min_elements = 0,
      .surplus = json::Surplus::InvalidLength,
  };
}

const json::RecordFields<Grants>& grants_fields() {
  static const auto record_fields = grants_record<Grants>(read_path_set);
  return record_fields;
}

// Whether the bytes read as path_grants.json, as parse_path_grants would take them.
bool grants_file_reads(std::string_view text) {
  static const auto shape_fields = grants_record<GrantShape>(count_paths);
  auto node = json::read_node(text);
  return node && json::read_record(*node, shape_fields).has_value();
}

// A path list as the next member's value; `added`, when given, is written in its place among
// the set's paths.
Result<void> append_path_list(json::PieceWriter& out, const std::set<std::string>& set, const std::string* added) {
  out.open_array();
  auto append = [&](const std::string& path) -> Result<void> {
    if (auto bad = utf8_error(path)) {
      return fail(fmt::format("invalid UTF-8 byte at index {} of the path {}", bad->valid_up_to, to_utf8_lossy(path)));
    }
    out.element();
    out.string(path);
    return {};
  };
  for (const auto& path : set) {
    if (added != nullptr && *added < path) {
      TV_TRY(append(*added));
      added = nullptr;
    }
    TV_TRY(append(path));
  }
  if (added != nullptr) TV_TRY(append(*added));
  out.close();
  return {};
}

// The grants' text, with `added` (none, or a path not yet in it) in the list `into`.
Result<std::string> grants_text(const Grants& grants, const std::set<std::string>* into, const std::string* added) {
  std::size_t size = 64;
  for (const auto* set : {&grants.read, &grants.write, &grants.folders}) {
    for (const auto& path : *set) size += path.size() + 8;
  }
  if (added != nullptr) size += added->size() + 8;
  std::string text;
  text.reserve(size + size / 16);
  // Laid out as write_pretty lays out the same record, without copying the store into a value.
  json::PieceWriter out(text, json::Layout::Pretty);
  out.open_object();
  out.member("read");
  TV_TRY(append_path_list(out, grants.read, into == &grants.read ? added : nullptr));
  out.member("write");
  TV_TRY(append_path_list(out, grants.write, into == &grants.write ? added : nullptr));
  out.member("folders");
  TV_TRY(append_path_list(out, grants.folders, into == &grants.folders ? added : nullptr));
  out.close();
  return text;
}

void append_escape(std::string& out, char32_t code) { out += fmt::format("\\u{{{:x}}}", +code); }

// Characters that move text around or break it: C0 and C1 controls, DEL, the line and
// paragraph separators and the bidirectional controls.
bool needs_escape(char32_t c) {
  return c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0x2028 || c == 0x2029 || c == 0x061C ||
         c == 0x200E || c == 0x200F || (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

}  // namespace

GrantIndex GrantIndex::of(const Grants& grants) {
  GrantIndex index;
  for (const auto& path : grants.read) index.read.insert(NormalPath(path));
  for (const auto& path : grants.write) index.write.insert(NormalPath(path));
  for (const auto& path : grants.folders) index.folders.insert(NormalPath(path));
  return index;
}

bool grant_set_contains(const NormalPathSet& set, const NormalPath& path) { return set.contains(path); }

GatePlaces GatePlaces::current() {
  GatePlaces places;
  if (auto home = home_dir()) places.home = NormalPath(home->native());
  places.data = normalize_path(app_data_dir().native());
  return places;
}

bool GatePlaces::is_protected(const NormalPath& norm) const {
  if (holds_nul(norm.text()) || norm.depth() == 0) return true;
  if (home && home->at_or_under(norm)) return true;
  return data.at_or_under(norm);
}

bool is_protected_root(std::string_view path) {
  if (holds_nul(path)) return true;
  return GatePlaces::current().is_protected(normalize_path(path));
}

bool is_protected_place(std::string_view norm) { return GatePlaces::current().is_protected(NormalPath(norm)); }

bool is_protected_place(const CheckedPath& checked) { return is_protected_place(CheckedPathText::of(checked).native()); }

bool path_needs_grant(const NormalPath& norm, AccessKind kind, const GatePlaces& places) {
  if (norm.at_or_under(places.data)) return true;
  if (places.home && norm.at_or_under(*places.home)) return is_hidden_below_home(norm.below(*places.home));
  return kind == AccessKind::Write;
}

bool path_is_granted(const GrantIndex& grants, const NormalPath& norm, AccessKind kind, const GatePlaces& places) {
  if (grants.write.contains(norm)) return true;
  if (kind == AccessKind::Read && grants.read.contains(norm)) return true;
  // A folder grant never reaches into the data folder, even when the folder holds it.
  if (norm.at_or_under(places.data)) return false;
  // A folder grant on a protected root (from a file an older run wrote) would open the home
  // folder or the whole disk: it counts for nothing.
  return grants.folders.deepest_holding(norm, [&](const NormalPath& folder) { return !places.is_protected(folder); }) !=
         nullptr;
}

json::Read<Grants> parse_path_grants(std::string_view text) {
  auto node = TV_TRY(json::read_node(text));
  return json::read_record(node, grants_fields());
}

Result<std::string> serialize_grants(const Grants& grants) { return grants_text(grants, nullptr, nullptr); }

std::filesystem::path path_grants_file() { return app_data_dir() / "path_grants.json"; }

LoadedGrants load_path_grants() {
  // The one data-file reader: a FIFO in place of the file cannot hold the grants lock.
  DataFileRead read = read_data_file(path_grants_file());
  switch (read.found) {
    case DataFileFound::Missing:
      return LoadedGrants{{}, GrantFileState::Missing, {}};
    case DataFileFound::Damaged:
      return LoadedGrants{{}, GrantFileState::Unreadable, {}};
    case DataFileFound::Unreadable:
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
    const char32_t code = next_scalar(text, pos);
    const std::string_view sequence = text.substr(start, pos - start);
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

PromptAnswer read_prompt_answer(const std::optional<std::string>& reported, bool root_offered) {
  if (!reported) return PromptAnswer::Refused;
  const std::string_view answer = *reported;
  if (answer == kAllowThisFileLabel) return PromptAnswer::PathGrant;
  if (answer == kAllowFolderLabel) {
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

Result<Grants*> PathGate::store() {
  if (!grants_) {
    LoadedGrants loaded = load_path_grants();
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

Result<void> PathGate::save(std::string bytes, bool create_folder) {
  // A folder that could not be made (or synced into its parent) is the save's failure: the
  // grant would not survive.
  if (create_folder) {
    if (auto made = create_data_folder(app_data_dir()); !made) return fail("save path grants: " + made.error().message);
  }
  const auto file = path_grants_file();
  // Grants the file held but this run could not read stay with the user, not overwritten.
  auto written = replace_data_file(file, bytes, grants_file_reads);
  if (!written) return fail("save path grants: " + written.error().message);
  return {};
}

Result<CheckedPath> PathGate::ensure_readable(Shell& shell, std::string_view path) {
  if (holds_nul(path)) return fail(nul_path_text(path));
  NormalPath norm = TV_TRY(usable_path(path));
  TV_TRY(check_normalized(shell, norm, AccessKind::Read));
  return CheckedPath(norm.path());
}

Result<CheckedPath> PathGate::ensure_readable(Shell& shell, const UserPath& path) {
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

Result<CheckedPath> PathGate::ensure_linked_root(Shell& shell, const UserPath& root_path, AccessKind kind) {
  const std::string& root = UserPathText::of(root_path);
  if (holds_nul(root)) return fail(nul_path_text(root));
  NormalPath norm = TV_TRY(usable_path(root));
  add_root(norm, GatePlaces::current());
  TV_TRY(check_normalized(shell, norm, kind));
  return CheckedPath(norm.path());
}

Result<void> PathGate::check_walked(Shell& shell, int folder_fd, const std::filesystem::path& known,
                                    std::string_view name, AccessKind kind) {
  const std::string walked = walked_path(folder_fd, known, name);
  if (holds_nul(walked)) return fail(nul_path_text(walked));
  return check_normalized(shell, NormalPath(walked), kind);
}

Result<FolderHandle> PathGate::ensure_walked_folder(Shell& shell, FolderHandle folder, AccessKind kind) {
  TV_TRY(check_walked(shell, folder.fd.get(), folder.path, "", kind));
  return folder;
}

Result<WritableEntry> PathGate::ensure_walked_writable(Shell& shell, WalkedEntry entry) {
  TV_TRY(check_walked(shell, entry.parent.get(), entry.path.parent_path(), entry.name, AccessKind::Write));
  return WritableEntry(std::move(entry.parent), std::move(entry.name), std::move(entry.path));
}

Result<ReadEntry> PathGate::ensure_walked_readable(Shell& shell, WalkedEntry entry) {
  TV_TRY(check_walked(shell, entry.parent.get(), entry.path.parent_path(), entry.name, AccessKind::Read));
  return ReadEntry(std::move(entry.parent), std::move(entry.name), std::move(entry.path));
}

bool PathGate::walked_is_covered(int folder_fd, const std::filesystem::path& known, std::string_view name,
                                 AccessKind kind) {
  const std::string walked = walked_path(folder_fd, known, name);
  if (holds_nul(walked)) return false;
  return covered(NormalPath(walked), kind, GatePlaces::current());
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
  const GatePlaces places = GatePlaces::current();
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

  const auto answer = shell.message_blocking(access_prompt(text, kind, is_existing_folder(text), root));
  const PromptAnswer outcome = read_prompt_answer(answer, root.has_value());
  if (outcome == PromptAnswer::Refused) return fail(denied_text(text));

  // The grant joins the store only once the file holds it: a grant the next run would not have
  // is not given in this one either. Only a prompt changes the store, and this one holds the
  // prompt lock, so the store is as written when the grant joins it.
  bool already_there = false;
  std::string granted = text;
  if (outcome == PromptAnswer::FolderGrant) {
    // The root was judged when it was offered; it is judged again as the very text stored.
    if (is_protected_place(*root)) return fail(denied_text(text));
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
  TV_TRY(save(std::move(bytes), true));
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

std::optional<CheckedPath> PathGate::granted_silently(std::string_view path, const GatePlaces& places) {
  if (holds_nul(path)) return std::nullopt;
  NormalPath norm = normalize_path(path);
  if (!covered(norm, AccessKind::Read, places)) return std::nullopt;
  return CheckedPath(norm.path());
}

std::optional<CheckedPath> PathGate::granted_silently(std::string_view path) {
  return granted_silently(path, GatePlaces::current());
}

std::optional<CheckedPath> PathGate::granted_silently(const UserPath& path) {
  return granted_silently(UserPathText::of(path));
}

PathGate::SilentReads PathGate::silent_reads() { return SilentReads(*this, GatePlaces::current()); }

std::optional<CheckedPath> PathGate::SilentReads::granted(const UserPath& path) const {
  return gate_.granted_silently(UserPathText::of(path), places_);
}

bool PathGate::while_read_granted(const CheckedPath& checked, const std::function<void()>& use) {
  std::shared_lock using_grants(uses_mutex_);
  if (!covered(NormalPath(CheckedPathText::of(checked).native()), AccessKind::Read, GatePlaces::current())) return false;
  use();
  return true;
}

void PathGate::register_linked_root(std::string_view root) {
  if (holds_nul(root)) return;
  add_root(normalize_path(root), GatePlaces::current());
}

void PathGate::register_linked_roots(const std::vector<std::string>& roots) {
  const GatePlaces places = GatePlaces::current();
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
  return save(std::move(bytes), false);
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
