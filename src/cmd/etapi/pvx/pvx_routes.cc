/*
 * Serves a note as PVX text and writes one back. GET looks the note up through
 * `visible_note_route` and renders it, or answers that the caller's copy is current. PUT goes
 * through the three steps of `blocking_route`: the body is parsed on the I/O thread, the store is
 * updated on the blocking pool, and the answer and the change event come from the request's
 * executor.
 */
#include "cmd/etapi/pvx/pvx_routes.h"

#include "cmd/etapi/notes_read/visible_note.h"
#include "cmd/etapi/notes_write/note_writes.h"
#include "cmd/etapi/notes_write/note_edits.h"
#include "cmd/etapi/server/blocking_route.h"
#include "cmd/etapi/server/etapi_app.h"
#include "lib/http/api_error.h"

namespace torvane::etapi {

boost::asio::awaitable<HttpResponse> etapi_get_pvx_handler(EtapiRequest& request) {
  // Built on the first call and shared by all later ones, so the steps must keep nothing of a
  // single request in themselves.
  static const EtapiHandler route = visible_note_route(
      [](EtapiRequest&) { return Decoded<Nothing>(); },
      [](EtapiRequest& request, Nothing, const NoteView& note) {
        const std::string etag = note_etag(note.content);
        // Checked before `render_pvx`, so a hit costs no rendering.
        if (if_none_match_hits(request.head, etag)) return not_modified_response(etag);
        HttpResponse response = make_response(http::status::ok, render_pvx(note));
        response.set(http::field::content_type, "text/x-pvx; charset=utf-8");
        response.set(http::field::etag, etag);
        return response;
      });
  return route(request);
}

const PvxBody& pvx_body() {
  static const PvxBody body{ParamType::String, "The note as text/x-pvx; only title and content are stored", parse_pvx,
                            "\u00a7A title\nThe content\n"};
  return body;
}

boost::asio::awaitable<HttpResponse> etapi_put_pvx_handler(EtapiRequest& request) {
  static const EtapiHandler route = blocking_route(
      [](EtapiRequest& request) -> Decoded<NoteInput<PvxDocument>> {
        auto document = pvx_body().read(request.body);
        // A parse failure ends the request here with the parser's own message; the job is not run
        // and the store is not touched.
        if (!document) return std::unexpected(api_error_response(ApiErrorCode::Invalid, document.error().message));
        return on_note(request, Decoded<PvxDocument>(std::move(*document)));
      },
      // The same change as an update of the title and the content, If-Match included.
      [](const EtapiServerState& state, NoteInput<PvxDocument>& in) {
        // The input belongs to this one run of the job, so its strings can be moved out. The
        // parsed threads, highlights and images go no further than this.
        UpdateReq update{std::move(in.value.title), std::move(in.value.content), std::nullopt, std::nullopt};
        return update_note_body(*state.stores.notes, *state.stores.categories, in.id, std::move(update), in.if_match);
      },
      [](EtapiRequest& request, UpdateResult stored) {
        if (!stored) return note_failure_response(stored.error());
        // Reached only after the store took the change, so a failed or refused write announces
        // nothing.
        emit_note_changed(request.state->app, request.param("id"), "updated");
        return json_response(R"({"ok":true})");
      });
  return route(request);
}

}  // namespace torvane::etapi
