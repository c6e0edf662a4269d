#include "cmd/etapi/pvx/pvx_routes.h"

#include "cmd/etapi/notes_read/visible_note.h"
#include "cmd/etapi/notes_write/write_road.h"
#include "cmd/etapi/pvx/pvx.h"
#include "cmd/etapi/server/api_error.h"
#include "cmd/etapi/server/etapi_app.h"
#include "cmd/notes/notes_store.h"

namespace torvane::etapi {

boost::asio::awaitable<HttpResponse> etapi_get_pvx_handler(EtapiRequest& request) {
  auto loaded = co_await load_visible_note(*request.state->notes, request.pool, std::string(request.param("id")));
  if (!loaded) co_return blocking_failure_response(loaded.error());
  if (!*loaded) co_return note_not_found_response();
  const std::string etag = note_etag((*loaded)->content);
  if (if_none_match_hits(request.head, etag)) co_return not_modified_response(etag);
  HttpResponse response = make_response(http::status::ok, render_pvx(**loaded));
  response.set(http::field::content_type, "text/x-pvx; charset=utf-8");
  response.set(http::field::etag, etag);
  co_return response;
}

boost::asio::awaitable<HttpResponse> etapi_put_pvx_handler(EtapiRequest& request) {
  auto document = parse_pvx(request.body);
  if (!document) co_return api_error_response(ApiErrorCode::Invalid, document.error().message);
  std::string id(request.param("id"));
  auto job = [&notes = *request.state->notes, id, title = std::move(document->title), content = std::move(document->content)]() mutable {
    return store_note_file(notes, id, std::move(title), std::move(content));
  };
  auto stored = co_await run_blocking(request.pool, std::move(job));
  if (!stored) co_return blocking_failure_response(stored.error());
  if (!*stored) co_return api_error_response(ApiErrorCode::Internal, stored->error().message);
  if (!**stored) co_return note_not_found_response();
  emit_note_changed(request.state->app, id, "updated");
  co_return json_response(R"({"ok":true})");
}

}  // namespace torvane::etapi
