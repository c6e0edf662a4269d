// GET and PUT /etapi/notes/{id}/pvx: a note in the compact line notation, and its title and
// content written back from it.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "cmd/etapi/pvx/pvx.h"
#include "cmd/etapi/server/server_state.h"
#include "lib/http/body_record.h"

namespace torvane::etapi {

boost::asio::awaitable<HttpResponse> etapi_get_pvx_handler(EtapiRequest& request);
// The body is read raw; it is parsed before the note is looked up. Only the title and the
// content are stored.
boost::asio::awaitable<HttpResponse> etapi_put_pvx_handler(EtapiRequest& request);
// That body: a text read by `parse_pvx`.
using PvxBody = WholeBody<decltype(&parse_pvx)>;
const PvxBody& pvx_body();

}  // namespace torvane::etapi
