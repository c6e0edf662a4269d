/*
 * Carries out creating, updating and deleting a note as two writes, the tab file and the session
 * index, that must agree. Each handler parses the request, runs its body against the stores, then
 * maps the result to a reply and, on success, tells the page. The bodies judge the request before
 * writing, change a copy of the index, and touch the tab file first and the index last. When the
 * index write fails, they try to undo the tab file step and report both outcomes.
 */
#include "cmd/etapi/notes_write/note_writes.h"

#include "cmd/categories/categories.h"
#include "cmd/etapi/notes_write/note_edits.h"
#include "cmd/etapi/organize/placement.h"
#include "cmd/etapi/server/blocking_route.h"
#include "cmd/etapi/server/etapi_app.h"
#include "cmd/notes/notes_store.h"
#include "cmd/notes/session_index.h"
#include "lib/http/api_error.h"
#include "platform/random/random.h"
#include "util/json_append.h"
#include "util/unicode.h"

namespace torvane::etapi {
namespace {

// Tells null from a missing member: null gives a filled outer optional with an empty inside, "A/B"
// fills both levels, and a member left out keeps the field's default, an empty outer optional. An
// update takes these as remove, set and leave alone.
json::Read<std::optional<std::optional<std::string>>> read_three_state(const json::Node& node) {
  if (node.kind == json::Kind::Null) return ThreeState(std::in_place, std::nullopt);
  auto text = json::read_string(node);
  if (!text) return std::unexpected(std::move(text.error()));
  return ThreeState(std::in_place, std::move(*text));
}

// The placement a request settles on, after every check.
struct Placement {
  std::optional<std::string> category_id;
  std::optional<std::string> group;
};

// A blank group is no group; any other is normalised and kept clear of linked folders.
Result<std::optional<std::string>> settle_group(const CategoriesData& categories,
                                                const std::optional<std::string>& workspace,
                                                const std::optional<std::string>& group) {
  // Text of spaces only ends here as no group, so it is neither normalised nor checked against
  // linked folders.
  if (!group || trim(*group).empty()) return std::optional<std::string>{};
  std::string normalised = TV_TRY(normalize_group_path(*group));
  if (auto conflict = linked_folder_conflict(categories.folders, workspace, normalised)) return fail(*conflict);
  return std::optional<std::string>(std::move(normalised));
}

// {"category_id","content","group","id","title"}: in byte order of the keys, as every note
// reply has them.
std::string note_answer(std::string_view id, std::string_view title, std::string_view content,
                        const std::optional<std::string>& category_id, const std::optional<std::string>& group) {
  struct Answer {
    std::optional<std::string_view> category_id;
    std::string_view content;
    std::optional<std::string_view> group;
    std::string_view id, title;
  };
  const auto view = [](const std::optional<std::string>& text) {
    return text ? std::optional<std::string_view>(*text) : std::nullopt;
  };
  static const json::OutFields<Answer> fields{
      .fields = {json::out_field("category_id", &Answer::category_id), json::out_field("content", &Answer::content),
                 json::out_field("group", &Answer::group), json::out_field("id", &Answer::id),
                 json::out_field("title", &Answer::title)},
  };
  std::string out;
  // A first guess that leaves out workspace, group and escaping; the string grows by itself when
  // they need more.
  out.reserve(content.size() + title.size() + id.size() + 96);
  json::append_record(out, Answer{view(category_id), content, view(group), id, title}, fields);
  return out;
}

}  // namespace

const BodyRecord<CreateReq>& create_req_body() {
  using json::field;
  using R = CreateReq;
  static const BodyRecord<R> body{
      "CreateReq",
      {{field("title", &R::title, json::Presence::Required), ParamType::String, "The title"},
       {field("content", &R::content), ParamType::String, "Markdown text; empty when left out"},
       {field("category_id", &R::category_id), ParamType::String, "Workspace id, or null"},
       {field("group", &R::group), ParamType::String, "Group path such as A/B, or null"}},
  };
  return body;
}

json::Read<CreateReq> read_create_req(const json::Node& node) { return create_req_body().read(node); }

// The two placement members take their own reader because null and missing differ for them, while
// title and content use the plain one.
const BodyRecord<UpdateReq>& update_req_body() {
  using json::field;
  using R = UpdateReq;
  static const BodyRecord<R> body{
      "UpdateReq",
      {{field("title", &R::title), ParamType::String, "The new title"},
       {field("content", &R::content), ParamType::String, "The new content"},
       {field("group", &R::group, read_three_state), ParamType::String, "The new group path; null or blank removes it"},
       {field("category_id", &R::category_id, read_three_state), ParamType::String,
        "The new workspace id; null or \"\" removes it"}},
  };
  return body;
}

json::Read<UpdateReq> read_update_req(const json::Node& node) { return update_req_body().read(node); }

// Checks workspace and group against the categories file before taking the lock, then writes the
// tab file and appends the index entry under it. A categories file that can't be read is a store
// failure, while an unknown workspace or a bad group is a refusal.
CreateResult create_note_body(NotesLock& lock, const CategoriesState& categories_state, CreateReq request) {
  auto read = read_categories_file(categories_state);
  if (!read) return note_store_failed(std::move(read.error()));
  const CategoriesData& categories = *read;
  if (auto exists = ensure_workspace_exists(categories.categories, request.category_id); !exists) {
    return note_refused(exists.error().message);
  }
  auto group = settle_group(categories, request.category_id, request.group);
  if (!group) return note_refused(group.error().message);
  const std::string id = uuid_v4();
  NoteFile note;
  note.title = request.title;
  // Copied, not moved: the request's own content is still needed for the answer once both writes
  // are done.
  note.content = request.content;
  note.group = *group;
  return lock.with_lock([&](NotesState& state) -> CreateResult {
    TV_TRY(store_edited_note(state, id, std::move(note)));
    std::vector<TabMeta> index = cached_session_index(state);
    index.push_back(TabMeta{.id = id, .title = request.title, .file_path = "", .group = *group,
                            .category_id = request.category_id});
    state.agent_created_tab_ids.insert(id);
    if (auto written = write_session_index(state, std::move(index)); !written) {
      // Nothing of the note may stay behind: a retry must not find a second copy.
      auto removed = delete_tab_file(state, id);
      // The undo's outcome goes along with the write error: success becomes an empty Result<void>,
      // and a failed removal passes its own error.
      return note_store_failed(with_put_back(written.error(), removed ? Result<void>{} : Result<void>(std::unexpected(removed.error()))));
    }
    return CreatedNote{id, request.title, std::move(request.content), request.category_id, *group};
  });
}

// Settles everything that can refuse the request first, then writes the tab file, then the index
// if the title or placement was given. A change of content alone writes just the tab file.
UpdateResult update_note_body(NotesLock& lock, const CategoriesState& categories_state, std::string id,
                              UpdateReq request, const std::optional<IfMatch>& if_match) {
  if (!valid_note_id(id)) {
    // With an If-Match, an id of the wrong form answers as a failed precondition, not as not
    // found, just like a well-formed id without a note.
    TV_TRY(check_if_match(if_match, nullptr));
    return note_not_found();
  }
  // An explicit null counts as present, because its outer optional is filled. Without either
  // member the categories file isn't read, so a title or content edit doesn't depend on it.
  const bool places = request.group.has_value() || request.category_id.has_value();
  // Placement is judged only on what the file holds: a read the system refused is the store's
  // failure, never a record without workspaces or linked folders.
  auto read = places ? read_categories_file(categories_state) : Result<CategoriesData>(CategoriesData{});
  if (!read) return note_store_failed(std::move(read.error()));
  const CategoriesData& categories = *read;
  return lock.with_lock([&](NotesState& state) -> UpdateResult {
    const std::vector<TabMeta>& cached = cached_session_index(state);
    const TabMeta* visible = visible_entry(cached, id);
    const NoteFile* stored = visible == nullptr ? nullptr : load_note_file(state, id);
    TV_TRY(check_if_match(if_match, stored));
    if (stored == nullptr) return note_not_found();
    std::optional<std::vector<TabMeta>> index;  // the new index, when it changes
    if (places) {
      const TabMeta& entry = *visible;
      // An offset also fits the copy made below, where the pointer would still lead into the
      // cached index: a note at the third entry gives 2, and `(*index)[2]` is the same note in the
      // copy.
      const auto position = static_cast<std::size_t>(visible - cached.data());
      Placement target{entry.category_id, entry.group};
      if (request.category_id) {
        const std::optional<std::string>& given = *request.category_id;
        target.category_id = given && !given->empty() ? given : std::nullopt;
      }
      // Also runs when only the group changes, so a note whose present workspace is gone from the
      // categories file can't be regrouped without naming a valid one.
      if (auto exists = ensure_workspace_exists(categories.categories, target.category_id); !exists) {
        return note_refused(exists.error().message);
      }
      if (request.group) {
        // Judged in the target workspace, which is why the workspace is settled first: a path free
        // in one may collide with a linked folder in another.
        auto group = settle_group(categories, target.category_id, *request.group);
        if (!group) return note_refused(group.error().message);
        target.group = std::move(*group);
      } else if (target.group) {
        // A workspace change alone still has to keep the note's group clear of linked folders.
        if (auto conflict = linked_folder_conflict(categories.folders, target.category_id, *target.group)) {
          return note_refused(*conflict);
        }
      }
      index = cached;
      (*index)[position].category_id = std::move(target.category_id);
      (*index)[position].group = std::move(target.group);
    }
    const NoteFile before = *stored;
    NoteFile after = before;
    if (request.title) after.title = *request.title;
    if (request.content) after.content = std::move(*request.content);
    if (request.title) {
      // Placement may have made the copy already; reusing it puts title, group and workspace in
      // one index write.
      if (!index) index = cached;
      for (TabMeta& entry : *index) {
        if (entry.id == id) {
          entry.title = *request.title;
          break;
        }
      }
    }
    // The stored bytes are kept while the index is still to be written: should that fail, the
    // tab file goes back to exactly what it held, so the failed request changes nothing.
    std::optional<std::string> stored_bytes;
    if (index) {
      // A failed or empty read doesn't stop the update; it only leaves `stored_bytes` unset, and
      // the undo then uses `before`.
      if (auto bytes = read_stored_tab_file(state, id); bytes && *bytes) stored_bytes = std::move(**bytes);
    }
    TV_TRY(store_edited_note(state, id, after));
    if (index) {
      if (auto written = write_session_index(state, std::move(*index)); !written) {
        // The raw bytes are preferred, since storing `before` writes the note out anew, which
        // needn't give the same bytes.
        auto put_back = stored_bytes ? write_tab_file(state, id, *stored_bytes) : store_note_file(state, id, before);
        return note_store_failed(with_put_back(written.error(), put_back));
      }
    }
    // Looked up afresh: the write above may have replaced the cached index, so the earlier
    // `visible` pointer must not be used here.
    const TabMeta* first = nullptr;
    for (const TabMeta& entry : cached_session_index(state)) {
      if (entry.id == id) {
        first = &entry;
        break;
      }
    }
    return build_note_view(after, first);
  });
}

// False means there is no visible note; an error means a failed precondition or a failed store.
// The file goes first and the index after, so an index failure can still be undone from the bytes
// kept.
DeleteResult delete_note_body(NotesLock& lock, std::string_view id, const std::optional<IfMatch>& if_match) {
  if (!valid_note_id(id)) {
    TV_TRY(check_if_match(if_match, nullptr));
    return false;
  }
  return lock.with_lock([&](NotesState& state) -> DeleteResult {
    // The note is loaded only to compare its tag; without a condition the delete goes on without
    // loading it.
    if (if_match) TV_TRY(check_if_match(if_match, load_visible_note_file(state, id)));
    if (visible_entry(cached_session_index(state), id) == nullptr) return false;
    // Entries that show files on disk are the page's, not the agents': they stay.
    std::vector<TabMeta> index;
    for (const TabMeta& entry : cached_session_index(state)) {
      if (!shows_visible_note(entry, id)) index.push_back(entry);
    }
    // Kept so that a failed index write can put the tab file back.
    auto bytes = read_stored_tab_file(state, id);
    // Not removed unless it could be put back.
    if (!bytes && bytes.error().os_code != 0) return note_store_failed(bytes.error());
    const bool agent_created = state.agent_created_tab_ids.contains(std::string(id));
    auto removed = delete_tab_file(state, id);
    if (!removed) return note_store_failed(std::move(removed.error()));
    if (auto written = write_session_index(state, std::move(index)); !written) {
      Result<void> put_back;
      // Written back only when the removal took a file away and its bytes had been read; otherwise
      // `put_back` stays an empty success.
      if (*removed && bytes && *bytes) put_back = write_tab_file(state, id, **bytes);
      if (agent_created) state.agent_created_tab_ids.insert(std::string(id));
      return note_store_failed(with_put_back(written.error(), put_back));
    }
    return true;
  });
}

// The route is built once, on the first request, from lambdas without captures, so what belongs to
// one request passes through their arguments only.
boost::asio::awaitable<HttpResponse> etapi_create_note_handler(EtapiRequest& request) {
  static const EtapiHandler route = blocking_route(
      [](EtapiRequest&, const json::Node& body) { return from_body(read_create_req(body)); },
      [](const EtapiServerState& state, CreateReq& create) { return create_note_body(*state.stores.notes, *state.stores.categories, std::move(create)); },
      [](EtapiRequest& request, CreateResult result) {
        if (!result) return note_failure_response(result.error());
        const CreatedNote& created = *result;
        emit_note_changed(request.state->app, created.id, "created");
        return json_response(note_answer(created.id, created.title, created.content, created.category_id, created.group),
                             http::status::created);
      });
  return route(request);
}

boost::asio::awaitable<HttpResponse> etapi_update_note_handler(EtapiRequest& request) {
  static const EtapiHandler route = blocking_route(
      [](EtapiRequest& request, const json::Node& body) { return on_note(request, from_body(read_update_req(body))); },
      [](const EtapiServerState& state, NoteInput<UpdateReq>& in) {
        return update_note_body(*state.stores.notes, *state.stores.categories, in.id, std::move(in.value), in.if_match);
      },
      [](EtapiRequest& request, UpdateResult result) {
        if (!result) return note_failure_response(result.error());
        const NoteView& view = *result;
        const std::string_view id = request.param("id");
        emit_note_changed(request.state->app, id, "updated");
        return json_response(note_answer(id, view.title, view.content, view.category_id, view.group));
      });
  return route(request);
}

// Has three endings: an error goes to the failure mapping, false becomes the common not-found
// answer, and only true tells the page.
boost::asio::awaitable<HttpResponse> etapi_delete_note_handler(EtapiRequest& request) {
  static const EtapiHandler route = blocking_route(
      [](EtapiRequest& request) { return on_note(request); },
      [](const EtapiServerState& state, NoteInput<Nothing>& in) {
        return delete_note_body(*state.stores.notes, in.id, in.if_match);
      },
      [](EtapiRequest& request, DeleteResult result) {
        if (!result) return note_failure_response(result.error());
        if (!*result) return note_result_response(note_not_found());
        emit_note_changed(request.state->app, request.param("id"), "deleted");
        return json_response(R"({"deleted":true})");
      });
  return route(request);
}

}  // namespace torvane::etapi
