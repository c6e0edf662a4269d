#include "cmd/notes/notes_store.h"

#include "core/data_files.h"
#include "cmd/notes/session_index.h"
#include "cmd/notes/session_tab.h"
#include "util/id.h"
#include "util/unicode.h"

namespace torvane {

DataFolder tabs_folder(const DataFolder& folder) { return folder.folder("tabs"); }

Result<std::string> tab_file_name(std::string_view id) {
  TV_TRY(validate_id(id));
  return std::string(id) + ".json";
}

Result<std::filesystem::path> tab_file_path(const DataFolder& folder, std::string_view id) {
  return tabs_folder(folder).path() / TV_TRY(tab_file_name(id));
}

namespace {

struct StoredTab {
  std::string bytes;
  FileStamp stamp;
  bool settled = false;
};

Result<std::optional<StoredTab>> read_stored_tab(const DataFolder& folder, std::string_view id) {
  const std::string name = TV_TRY(tab_file_name(id));
  DataFileRead read = tabs_folder(folder).read(name);
  if (read.folder_in_place()) return std::unexpected(read.error);
  const FileStamp stamp = read.stamp;
  const bool settled = read.settled;
  auto bytes = TV_TRY(std::move(read).take_for_load());
  if (!bytes) return std::optional<StoredTab>{};
  if (!is_valid_utf8(*bytes)) return fail("stream did not contain valid UTF-8");
  return std::optional<StoredTab>(StoredTab{std::move(*bytes), stamp, settled});
}

// Records that the reader of `form` takes the file with `stamp`; what was known of an earlier
// file of the id goes.
void know_sound(NotesState& state, const std::string& id, const FileStamp& stamp, TabForm form) {
  auto [entry, added] = state.sound_tab_files.try_emplace(id, SoundTabFile{stamp});
  if (!added && entry->second.stamp != stamp) entry->second = SoundTabFile{stamp};
  (form == TabForm::Page ? entry->second.page : entry->second.file) = true;
}

// `own`: the bytes are the writer's own form of `replaces`, so its reader takes what is written.
Result<void> write_tab_bytes(NotesState& state, std::string_view id, std::string_view bytes, TabForm replaces,
                             bool own) {
  const std::string name = TV_TRY(tab_file_name(id));
  const DataFolder tabs = tabs_folder(state.folder);
  TV_TRY_MAP(tabs.create(), add_context("create tabs dir"));
  std::string key(id);
  state.tab_cache.erase(key);
  state.tab_cache_warm = false;
  std::optional<FileStamp> known;
  if (auto found = state.sound_tab_files.find(key); found != state.sound_tab_files.end()) {
    if (replaces == TabForm::Page ? found->second.page : found->second.file) known = found->second.stamp;
    state.sound_tab_files.erase(found);
  }
  auto reads = [replaces](std::string_view old) {
    return replaces == TabForm::Page ? parse_session_tab(old).has_value() : parse_note_file(old).has_value();
  };
  auto written = TV_TRY_MAP(tabs.replace(name, bytes, reads, known), add_context("write tab " + key));
  if (own && written) know_sound(state, key, *written, replaces);
  state.tab_files_written.insert(std::move(key));
  return {};
}

}  // namespace

Result<std::optional<std::string>> read_stored_tab_file(const NotesState& state, std::string_view id) {
  auto tab = TV_TRY(read_stored_tab(state.folder, id));
  if (!tab) return std::optional<std::string>{};
  return std::optional<std::string>(std::move(tab->bytes));
}

Result<const NoteFile*> read_note_file(NotesState& state, std::string_view id) {
  if (!validate_id(id)) return nullptr;
  std::string key(id);
  if (auto it = state.tab_cache.find(key); it != state.tab_cache.end()) {
    return it->second ? &*it->second : nullptr;
  }
  CachedNote loaded;
  auto text = read_stored_tab(state.folder, id);
  // What was known of the file holds only for the one read now, and only while a later change
  // would show in its stamp: one this run wrote, or one settled.
  const auto known = state.sound_tab_files.find(key);
  const bool same = known != state.sound_tab_files.end() && text && *text && (*text)->stamp == known->second.stamp;
  if (!same) state.sound_tab_files.erase(key);
  // A read the system refused says nothing of the file: nothing is remembered, the next use
  // reads it again.
  if (!text && text.error().os_code != 0) return std::unexpected(text.error());
  if (text && *text) {
    if (auto note = parse_note_file((*text)->bytes)) {
      loaded = std::move(*note);
      if (same || (*text)->settled) know_sound(state, key, (*text)->stamp, TabForm::File);
    }
  }
  auto& entry = state.tab_cache[key] = std::move(loaded);
  return entry ? &*entry : nullptr;
}

const NoteFile* load_note_file(NotesState& state, std::string_view id) {
  auto note = read_note_file(state, id);
  return note ? *note : nullptr;
}

Result<void> write_tab_file(NotesState& state, std::string_view id, std::string_view bytes, TabForm replaces) {
  return write_tab_bytes(state, id, bytes, replaces, false);
}

Result<void> write_session_tab_file(NotesState& state, std::string_view id, const SessionTab& tab) {
  return write_tab_bytes(state, id, serialize_session_tab(tab), TabForm::Page, true);
}

Error with_put_back(const Error& failure, const Result<void>& put_back) {
  if (put_back) return failure;
  Error said = failure;
  said.message += "; putting the note back failed: " + put_back.error().message;
  return said;
}

Result<void> store_note_file(NotesState& state, std::string_view id, NoteFile note) {
  TV_TRY(write_tab_bytes(state, id, note_file_text(note), TabForm::File, true));
  state.tab_cache.insert_or_assign(std::string(id), CachedNote(std::move(note)));
  return {};
}

Result<bool> delete_tab_file(NotesState& state, std::string_view id) {
  const std::string name = TV_TRY(tab_file_name(id));
  const bool removed = TV_TRY(tabs_folder(state.folder).remove(name));
  std::string key(id);
  // No entry rather than an empty one: a load finds the file missing just as well, and the
  // cache does not grow with every note ever deleted.
  state.tab_cache.erase(key);
  state.sound_tab_files.erase(key);
  state.agent_created_tab_ids.erase(key);
  return removed;
}

namespace {

std::shared_ptr<const NoteSnapshot> take_snapshot(const NotesState& state) {
  auto snapshot = std::make_shared<NoteSnapshot>(NoteSnapshot{state.session_index_cache, {}});
  snapshot->notes.reserve(snapshot->index->size());
  for (const TabMeta& entry : *snapshot->index) {
    const auto cached = state.tab_cache.find(entry.id);
    snapshot->notes.push_back(cached == state.tab_cache.end() ? nullptr : cached->second.share());
  }
  state.last_snapshot.put(snapshot);
  return snapshot;
}

}  // namespace

std::shared_ptr<const NoteSnapshot> snapshot_notes(NotesLock& lock) {
  // With the caches complete the copy only reads them, beside the agents' note reads.
  auto shared = lock.with_read_lock([](const NotesState& state) -> std::shared_ptr<const NoteSnapshot> {
    if (!state.tab_cache_warm || !state.session_index_cache) return nullptr;
    if (auto last = state.last_snapshot.get()) return last;
    return take_snapshot(state);
  });
  if (shared) return shared;
  return lock.with_lock([](NotesState& state) {
    // An index read afresh may name ids the cache has not seen, so it gets the pass as well.
    if (!state.tab_cache_warm || !state.session_index_cache) {
      for (const TabMeta& entry : cached_session_index(state)) load_note_file(state, entry.id);
      state.tab_cache_warm = true;
    }
    return take_snapshot(state);
  });
}

Result<std::optional<NoteView>> store_note_file(NotesLock& lock, std::string_view id,
                                                std::optional<std::string> title,
                                                std::optional<std::string> content) {
  using Found = std::optional<NoteView>;
  if (!validate_id(id)) return Found{};
  return lock.with_lock([&](NotesState& state) -> Result<Found> {
    auto first_entry = [&]() -> const TabMeta* {
      for (const TabMeta& entry : cached_session_index(state)) {
        if (entry.id == id) return &entry;
      }
      return nullptr;
    };
    if (visible_entry(cached_session_index(state), id) == nullptr) return Found{};
    const NoteFile* cached = TV_TRY(read_note_file(state, id));
    if (cached == nullptr) return Found{};
    NoteFile updated = *cached;
    if (title) updated.title = *title;
    if (content) updated.content = std::move(*content);
    TV_TRY(store_note_file(state, id, updated));
    if (title) {
      // The title goes into a copy; the cache takes it only once the file holds it.
      std::vector<TabMeta> index = cached_session_index(state);
      for (TabMeta& entry : index) {
        if (entry.id == id) {
          entry.title = *title;
          break;
        }
      }
      TV_TRY(write_session_index(state, std::move(index)));
    }
    return Found(build_note_view(updated, first_entry()));
  });
}

}  // namespace torvane
