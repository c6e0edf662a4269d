// GET /etapi/openapi.json: the OpenAPI 3.1 description of the agent interface, built on every
// request from the served route rows, so a new route row is described as soon as it exists.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "cmd/etapi/server/server_state.h"

namespace torvane::etapi {

// The route group of the description document itself.
EtapiRouteRows api_description_routes();

// The next "{name}" segment of a route path from `pos` on, as its name; `pos` moves past it.
// None when no such segment is left.
std::optional<std::string_view> next_path_parameter(std::string_view path, std::size_t& pos);

// The document for these rows; `base` is the scheme and host, e.g. "http://127.0.0.1:37840".
json::Value build_openapi_document(std::string_view app_version, std::string_view base, const EtapiRouteRows& rows);

// What an error status means to an agent, for the document; empty for a status no error
// answer carries.
std::string_view error_status_description(unsigned status);

// The scheme and host the request reached the server under: Forwarded, then the first
// X-Forwarded-Proto / X-Forwarded-Host, then the request target and Host, then `listen`.
std::string request_base_address(const HttpRequestHead& head, std::string_view listen);

}  // namespace torvane::etapi
