#include "cmd/find/tab_search.h"

#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <cerrno>
#include <thread>

#include "cmd/files/text_view.h"
#include "cmd/notes/notes_state.h"
#include "cmd/notes/notes_store.h"
#include "core/runtime.h"
#include "lib/access/path_grants.h"
#include "lib/access/user_file.h"
#include "util/json_append.h"
#include "util/unicode.h"

namespace torvane {
namespace {

bool is_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// The position n characters before `pos`, or none when at most n characters come before it.
std::optional<std::size_t> back_chars(std::string_view text, std::size_t pos, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    if (pos == 0) return std::nullopt;
    --pos;
    while (pos > 0 && is_continuation(text[pos])) --pos;
  }
  if (pos == 0) return std::nullopt;
  return pos;
}

// Where one search's texts come from: paths pass the gate silently, judged against the places
// as they were when the search began; stored tabs are read under the notes lock.
struct SearchSources {
  PathGate::SilentReads reads;
  NotesLock& notes;
};

// A text of the search: borrowed from the input, or kept by the stored tabs' texts (checked as
// UTF-8 when it was read).
struct TabText {
  std::string_view text;
  StoredTabTexts::Text held;
};

enum class StampFound { Stamped, Missing, Unknown };

StampFound stamp_of(const DataFolder& tabs, const std::string& name, FileStamp& stamp) {
  auto status = tabs.status(name, true);
  if (!status) {
    const int error = status.error().os_code;
    return error == ENOENT || error == ENOTDIR ? StampFound::Missing : StampFound::Unknown;
  }
  stamp = file_stamp(*status);
  return StampFound::Stamped;
}

// The content text of a stored tab file; none when it does not decode as one.
std::optional<std::string> stored_tab_content(std::string_view bytes) {
  auto node = json::read_node(bytes);
  if (!node || node->kind != json::Kind::Object) return std::nullopt;
  const json::Node* content = nullptr;
  for (auto& member : node->members) {
    if (member.key == "content") content = &member.value;  // the last one counts, as in any reader
  }
  if (content == nullptr || content->kind != json::Kind::String) return std::nullopt;
  return std::string(content->string);
}

// A kept or freshly read text: none when its file did not decode.
std::optional<TabText> text_of(const StoredTabTexts::Text& held) {
  if (!held) return std::nullopt;
  return TabText{held->text(), held};
}

// What a read gave, kept for the next search when the stamps on either side of it agree on a
// settled file (`read_under`), else forgotten.
std::optional<TabText> keep_read(StoredTabTexts& kept, const std::string& key,
                                 const std::optional<FileStamp>& read_under, StoredTabTexts::Text held) {
  if (read_under && stamp_settled(*read_under)) {
    kept.put(key, *read_under, held);
  } else {
    kept.drop(key);
  }
  return text_of(held);
}

std::optional<TabText> stored_tab_text(const SearchSources& sources, StoredTabTexts& kept, const std::string& id) {
  auto name = tab_file_name(id);
  if (!name) return std::nullopt;
  const DataFolder tabs = tabs_folder(sources.notes.folder());
  // Kept by the file's path, which names the data folder too.
  const std::string path = (tabs.path() / *name).native();
  FileStamp before;
  const StampFound found = stamp_of(tabs, *name, before);
  if (found == StampFound::Missing) {
    kept.drop(path);
    return std::nullopt;
  }
  if (found == StampFound::Stamped) {
    if (auto text = kept.find(path, before)) return text_of(*text);
  }
  // Held for the read alone; decoding and searching happen outside it. The stamps on either
  // side of the read tell whether the bytes read are those of the file the stamp names.
  FileStamp after;
  auto stored = sources.notes.with_lock([&](NotesState& state) {
    auto bytes = read_stored_tab_file(state, id);
    if (found != StampFound::Stamped || stamp_of(tabs, *name, after) != StampFound::Stamped) after = FileStamp{};
    return bytes;
  });
  const bool stamped = found == StampFound::Stamped && after == before && after != FileStamp{};
  if (!stored || !*stored) {
    if (!stamped) kept.drop(path);
    return std::nullopt;
  }
  auto content = stored_tab_content(**stored);
  auto held = content ? std::make_shared<const CheckedText>(std::move(*content)) : nullptr;
  return keep_read(kept, path, stamped ? std::optional<FileStamp>(before) : std::nullopt, std::move(held));
}

// The text of a tab backed by a user's file, kept as the stored tabs' are: by the stamp of the
// open file, taken on either side of the read.
std::optional<TabText> file_tab_text(const PathGate::SilentReads& reads, StoredTabTexts& kept, const UserPath& path) {
  // Kept under the path as given: the gate is asked again each time, and the stamp of what it
  // lets us open says whether the kept text is still that file's. No path holds NUL, so no
  // stored tab's key starts with one.
  const std::string key = '\0' + echo_text(path);
  auto left_out = [&]() -> std::optional<TabText> {
    kept.drop(key);
    return std::nullopt;
  };
  const auto checked = reads.granted(path);
  if (!checked) return left_out();
  // The path that was checked is the one read, with no link followed.
  auto file = UserFile::open_checked(*checked);
  if (!file) return left_out();
  const FileStamp before = file->stamp_at_open();
  if (auto text = kept.find(key, before)) return text_of(*text);
  auto content = read_text_capped(*file);
  if (!content) return left_out();
  auto held = content->binary ? nullptr : std::make_shared<const CheckedText>(std::move(content->text));
  const bool stamped = file->stamp_now() == before;
  return keep_read(kept, key, stamped ? std::optional<FileStamp>(before) : std::nullopt, std::move(held));
}

// The searchable text of a tab, or none when it is to be left out.
std::optional<TabText> tab_text(const SearchSources& sources, StoredTabTexts& kept, const TabSearchInput& tab) {
  if (tab.content) return TabText{*tab.content, nullptr};
  if (tab.path && !tab.path->empty()) return file_tab_text(sources.reads, kept, *tab.path);
  return stored_tab_text(sources, kept, tab.id);
}

// Counts and builds the hits of one text.
std::optional<TabHits> search_text(const std::string& id, const TabText& tab_text, MatchWalker& walker) {
  TabHits tab{id, 0, false, {}};
  const std::string_view text = tab_text.text;
  // A text that is not UTF-8 is left out, as a binary file is.
  if (!(tab_text.held ? walker.reset(*tab_text.held) : walker.reset(text))) return std::nullopt;
  std::size_t scanned = 0;
  std::size_t line_start = 0;
  std::uint64_t line = 0;
  while (auto match = walker.next()) {
    if (match->start == match->end) continue;
    if (tab.total == kTabCountCap) {
      tab.capped = true;
      break;
    }
    if (tab.hits.size() < kHitsPerTab) {
      for (std::size_t at = scanned; at < match->start; ++at) {
        if (text[at] == '\n') {
          ++line;
          line_start = at + 1;
        }
      }
      scanned = match->start;
      SearchHit hit = build_search_hit(text, line_start, line, match->start, match->end);
      hit.occurrence = tab.total;
      tab.hits.push_back(std::move(hit));
    }
    ++tab.total;
  }
  if (tab.total == 0) return std::nullopt;
  return tab;
}

struct WorkerResult {
  std::vector<std::pair<std::size_t, TabHits>> found;
  bool cancelled = false;
};

WorkerResult search_tab_worker(FindState& state, const SearchSources& sources, std::size_t k,
                               const std::vector<TabSearchInput>& tabs, const SearchRegex& regex, std::uint64_t gen) {
  WorkerResult result;
  MatchWalker walker(regex);
  for (std::size_t i = k; i < tabs.size(); i += kTabSearchThreads) {
    if (state.generation.load() != gen) {
      result.cancelled = true;
      return result;
    }
    const auto text = tab_text(sources, state.stored_tabs, tabs[i]);
    if (!text) continue;
    if (auto hits = search_text(tabs[i].id, *text, walker)) result.found.emplace_back(i, std::move(*hits));
  }
  return result;
}

void raise_generation(FindState& state, std::uint64_t gen) {
  auto& current = state.generation;
  std::uint64_t seen = current.load();
  while (seen < gen && !current.compare_exchange_weak(seen, gen)) {
  }
}

const json::OutFields<SearchHit>& hit_fields() {
  static const json::OutFields<SearchHit> fields{
      .fields = {json::out_field("line", &SearchHit::line), json::out_field("occurrence", &SearchHit::occurrence),
                 json::out_field("snippet", &SearchHit::snippet), json::out_field("hlStart", &SearchHit::hl_start),
                 json::out_field("hlEnd", &SearchHit::hl_end), json::out_field("cutStart", &SearchHit::cut_start),
                 json::out_field("cutEnd", &SearchHit::cut_end)},
  };
  return fields;
}

const json::OutFields<TabHits>& tab_hits_fields() {
  static const json::OutFields<TabHits> fields{
      .fields = {json::out_field("id", &TabHits::id), json::out_field("total", &TabHits::total),
                 json::out_field("capped", &TabHits::capped), json::out_field("hits", &TabHits::hits, hit_fields())},
  };
  return fields;
}

}  // namespace

std::optional<StoredTabTexts::Text> StoredTabTexts::find(const std::string& id, const FileStamp& stamp) const {
  std::lock_guard lock(mutex_);
  auto found = entries_.find(id);
  if (found == entries_.end() || found->second.stamp != stamp) return std::nullopt;
  return found->second.text;
}

void StoredTabTexts::put(const std::string& id, const FileStamp& stamp, Text text) {
  const std::size_t bytes = text ? text->text().size() : 0;
  std::lock_guard lock(mutex_);
  auto found = entries_.find(id);
  if (found != entries_.end()) {
    kept_bytes_ -= found->second.text ? found->second.text->text().size() : 0;
    entries_.erase(found);
  }
  if (kept_bytes_ + bytes > kKeptBytes) return;
  kept_bytes_ += bytes;
  entries_.emplace(id, Entry{stamp, std::move(text)});
}

void StoredTabTexts::drop(const std::string& id) {
  std::lock_guard lock(mutex_);
  auto found = entries_.find(id);
  if (found == entries_.end()) return;
  kept_bytes_ -= found->second.text ? found->second.text->text().size() : 0;
  entries_.erase(found);
}

json::Read<TabSearchInput> read_tab_search_input(const json::Node& node) {
  static const json::RecordFields<TabSearchInput> fields{
      .name = "TabSearchInput",
      .fields = {json::field("id", &TabSearchInput::id, json::Presence::Required),
                 json::field("content", &TabSearchInput::content), json::field("path", &TabSearchInput::path)},
  };
  return json::read_record(node, fields);
}

json::Read<std::vector<TabSearchInput>> read_tab_search_inputs(const json::Node& node) {
  return json::read_sequence(node, read_tab_search_input);
}

std::string reply_json(const TabSearchResult& result) {
  static const json::OutFields<TabSearchResult> fields{
      .fields = {json::out_field("gen", &TabSearchResult::gen),
                 json::out_field("tabs", &TabSearchResult::tabs, tab_hits_fields()),
                 json::out_field("truncated", &TabSearchResult::truncated),
                 json::out_field("cancelled", &TabSearchResult::cancelled)},
  };
  return json::record_text(result, fields);
}

std::size_t advance_chars(std::string_view text, std::size_t pos, std::size_t n) {
  for (std::size_t i = 0; i < n && pos < text.size(); ++i) {
    ++pos;
    while (pos < text.size() && is_continuation(text[pos])) ++pos;
  }
  return std::min(pos, text.size());
}

SearchHit build_search_hit(std::string_view text, std::size_t line_start, std::uint64_t line_number,
                           std::size_t start, std::size_t end) {
  std::size_t line_end = text.find('\n', start);
  if (line_end == std::string_view::npos) line_end = text.size();
  std::string_view line = text.substr(line_start, line_end - line_start);
  while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  const std::size_t n = line.size();
  const std::size_t a = std::min(start - line_start, n);
  const std::size_t b = std::min(end - line_start, n);
  const std::size_t h = std::min(b, advance_chars(line, a, kHighlightChars));
  const std::size_t w = back_chars(line, a, kSnippetBefore).value_or(0);
  const std::size_t z = advance_chars(line, h, kSnippetAfter);
  const std::string_view lead = line.substr(w, a - w);
  const std::size_t snippet_start = a - trim_start(lead).size();

  SearchHit hit;
  hit.line = line_number;
  hit.snippet = std::string(trim_end(line.substr(snippet_start, z - snippet_start)));
  hit.hl_start = utf16_length(line.substr(snippet_start, a - snippet_start));
  hit.hl_end = hit.hl_start + utf16_length(line.substr(a, h - a));
  hit.cut_start = w > 0;
  hit.cut_end = z < n;
  return hit;
}

Result<TabSearchResult> search_tabs(Runtime& runtime, FindState& state, const TabSources& sources, std::uint64_t gen,
                                    const SearchOptions& options, const std::vector<TabSearchInput>& tabs) {
  raise_generation(state, gen);
  TabSearchResult result;
  result.gen = gen;
  if (options.query.empty()) return result;
  const SearchRegex regex = TV_TRY(build_search_regex(options));

  const std::size_t workers = std::min(std::max<std::size_t>(tabs.size(), 1), kTabSearchThreads);
  std::vector<std::optional<WorkerResult>> outcomes(workers);
  // A worker that fails fails the search: partial results are not an answer.
  const SearchSources search_sources{sources.gate.silent_reads(), sources.notes};
  TV_TRY(runtime.run_on_threads(
      workers, [&](std::size_t k) { outcomes[k] = search_tab_worker(state, search_sources, k, tabs, regex, gen); }));

  std::vector<std::optional<TabHits>> slots(tabs.size());
  bool cancelled = state.generation.load() != gen;
  for (auto& outcome : outcomes) {
    if (!outcome) continue;
    cancelled = cancelled || outcome->cancelled;
    for (auto& [index, tab] : outcome->found) slots[index] = std::move(tab);
  }
  if (cancelled) {
    result.cancelled = true;
    return result;
  }

  std::size_t budget = kSharedHitCap;
  for (auto& slot : slots) {
    if (!slot) continue;
    if (slot->hits.size() > budget) slot->hits.resize(budget);
    budget -= slot->hits.size();
    if (slot->hits.size() < slot->total || slot->capped) result.truncated = true;
    result.tabs.push_back(std::move(*slot));
  }
  return result;
}

}  // namespace torvane
