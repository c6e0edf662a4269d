/*
 * Answers a request for one note's runnable commands and scripts in two awaited steps: the note is
 * loaded as a copy, then its content moves into a job on the blocking pool that gets the trust
 * store's verdict. A pool failure at either step ends the request with the blocking failure
 * response, and an id without a visible note with the not-found one. The verdict is then reshaped
 * into a record local to the handler and written as JSON.
 */
#include "cmd/etapi/notes_read/runnables.h"

#include "cmd/etapi/notes_read/visible_note.h"
#include "cmd/etapi/server/etapi_app.h"
#include "cmd/trust/trust_status.h"
#include "util/json_append.h"

namespace torvane::etapi {

boost::asio::awaitable<HttpResponse> etapi_runnables_handler(EtapiRequest& request) {
  auto loaded = co_await load_visible_note(*request.state->stores.notes, request.pool, std::string(request.param("id")));
  if (!loaded) co_return blocking_failure_response(loaded.error());
  if (!*loaded) co_return note_not_found_response();
  // A second blocking step: the trust check takes only the trust store's lock. Without a
  // signature to judge, the own certificate is never asked for.
  auto job = [&trust = *request.state->stores.trust, content = std::move((*loaded)->content)] {
    return runnables_trust_check(trust, content, std::nullopt, OwnCertificate{});
  };
  auto trust = co_await run_blocking(request.pool, std::move(job));
  if (!trust) co_return blocking_failure_response(trust.error());
  // The route's answer: the trust store's view of the runnables and the verdict on this device.
  struct RunnablesReply {
    std::vector<std::string> commands;
    std::string digest;
    bool has_hidden_chars = false;
    bool needs_review = false;
    std::vector<RunnableScript> scripts;
    bool trusted = false;
  };
  static const json::OutFields<RunnableScript> script_fields{
      .fields = {json::out_field("code", &RunnableScript::code), json::out_field("language", &RunnableScript::language)},
  };
  static const json::OutFields<RunnablesReply> fields{
      .fields = {json::out_field("commands", &RunnablesReply::commands), json::out_field("digest", &RunnablesReply::digest),
                 json::out_field("has_hidden_chars", &RunnablesReply::has_hidden_chars),
                 json::out_field("needs_review", &RunnablesReply::needs_review),
                 json::out_field("scripts", &RunnablesReply::scripts, script_fields),
                 json::out_field("trusted", &RunnablesReply::trusted)},
  };
  const bool trusted = trust->state == TrustVerdict::Trusted;
  // One command and a verdict other than Trusted gives true; a note with no commands and no
  // scripts gives false whatever the verdict.
  const bool needs_review = !trusted && (!trust->commands.empty() || !trust->scripts.empty());
  // The emptiness tests above must come before these moves, which take the vectors out of the
  // verdict. The values are positional, so their order has to follow the members of
  // RunnablesReply.
  const RunnablesReply runnables{std::move(trust->commands), std::move(trust->digest), trust->has_hidden_chars,
                            needs_review, std::move(trust->scripts), trusted};
  co_return json_response(json::record_text(runnables, fields));
}

}  // namespace torvane::etapi
