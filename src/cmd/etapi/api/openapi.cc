/*
 * Describes the agent interface as an OpenAPI document, built from the route rows and the error
 * tables so that it follows the routes the server lists. For each request the handler works out
 * the base address the client used, then turns each row into one operation: placeholders in its
 * path become parameters, and its possible statuses become responses. The document is made afresh
 * each time, because the server address in it depends on the request's headers.
 */
#include "cmd/etapi/api/openapi.h"


#include "cmd/etapi/server/etapi_app.h"
#include "lib/http/api_error.h"
#include "lib/http/framing.h"
#include "lib/http/http_syntax.h"
#include "util/ascii.h"
#include "util/json_write.h"

namespace torvane::etapi {
namespace {

// The first "proto" and "host" parameters over every Forwarded header, values unquoted.
struct Forwarded {
  // Unset means that no Forwarded header gave the parameter, which lets request_base_address go on
  // to its next source.
  std::optional<std::string> proto;
  std::optional<std::string> host;
};

// Commas and semicolons cut alike, so the two values may come from different elements:
// "for=x;proto=https, proto=http;host=a" gives proto "https" and host "a". Parameter names are
// matched without regard to case.
Forwarded parse_forwarded(const HttpRequestHead& head) {
  Forwarded found;
  for (auto range = head.equal_range("forwarded"); range.first != range.second; ++range.first) {
    std::string_view rest = range.first->value();
    while (!rest.empty()) {
      auto cut = rest.find_first_of(";,");
      std::string_view pair = trim_http_ows(rest.substr(0, cut));
      // Without a further separator the rest becomes empty, which ends the loop after this pair.
      rest = cut == std::string_view::npos ? std::string_view{} : rest.substr(cut + 1);
      auto eq = pair.find('=');
      // Also skips the empty piece that a doubled or trailing separator leaves.
      if (eq == std::string_view::npos) continue;
      std::string name = ascii_lowered(trim_http_ows(pair.substr(0, eq)));
      std::string_view value = trim_http_ows(pair.substr(eq + 1));
      // The length test keeps a lone quote, which is both first and last character, from counting
      // as a quoted value.
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
      if (name == "proto" && !found.proto) found.proto = std::string(value);
      if (name == "host" && !found.host) found.host = std::string(value);
    }
  }
  return found;
}

// Proxies may append to these headers, so "https, http" gives "https"; a value without a comma is
// taken whole. A header that is present but empty gives an empty string, not none.
std::optional<std::string> first_value(const HttpRequestHead& head, std::string_view name) {
  auto found = head.find(name);
  if (found == head.end()) return std::nullopt;
  std::string_view value = found->value();
  return std::string(trim_http_ows(value.substr(0, value.find(','))));
}

}  // namespace

// Gives the text that follows the code's name in an error response, as in "unauthorized: Missing
// or wrong token". An error status added to the tables needs a case here, or its description ends
// after the colon.
std::string_view error_status_description(unsigned status) {
  switch (status) {
    case 400: return "The request was wrong (bad JSON, unknown group, quote not found\u2026); nothing changed";
    case 401: return "Missing or wrong token";
    case 404: return "No such note (or not visible to agents)";
    case 408: return "The body stopped arriving or took too long; nothing changed";
    case 412: return "The note is not the one the If-Match tag names (changed or gone since); nothing changed";
    case 414: return "The request target is too long; nothing changed";
    case 431: return "The request head is too large; nothing changed";
    case 500: return "Torvane couldn't complete it";
    case 501: return "A transfer coding the server does not decode; nothing changed";
    default: return {};
  }
}

namespace {

std::string_view success_description(unsigned status) {
  if (status == 201) return "Created";
  if (status == 304) return "Not Modified: the note still has the If-None-Match tag";
  return "OK";
}

// "invalid: 400, 408, …; unauthorized: 401; …": the statuses each code comes with.
std::string code_statuses() {
  std::string out;
  for (const ApiErrorCodeInfo& code : api_error_codes()) {
    if (!out.empty()) out += "; ";
    out += std::string(code.name) + ":";
    bool first = true;
    // Scanning all statuses for each code keeps the order of the code table and gathers a code's
    // statuses even where they are not adjacent.
    for (const ApiErrorStatus& status : api_error_statuses()) {
      if (status.code != code.code) continue;
      out += (first ? " " : ", ") + std::to_string(status.status);
      first = false;
    }
  }
  return out;
}

// Parameters are taken from the placeholders in the path, not from the row's own parameter list,
// so query fields appear only where the summary mentions them.
json::Value operation(const EtapiRouteRow& row, std::string_view full_path) {
  json::Value parameters = json::Value::array();
  std::size_t pos = 0;
  // `pos` carries the search on from one call to the next, so parameters come out in path order.
  while (auto name = next_path_parameter(full_path, pos)) {
    parameters.push_back({{"name", std::string(*name)},
                          {"in", "path"},
                          {"required", true},
                          {"schema", {{"type", "string"}}}});
  }
  json::Value responses = json::Value::object();
  for (const unsigned status : route_statuses(row)) {
    // A status found in the error table is described as an error; one that is not, such as 200,
    // 201 or 304, gets the success text and no body schema.
    if (const ApiErrorStatus* error = api_error_status(status)) {
      responses[std::to_string(status)] = {
          {"description", std::string(api_error_info(error->code).name) + ": " + std::string(error_status_description(status))},
          {"content", {{"application/json", {{"schema", {{"$ref", "#/components/schemas/Error"}}}}}}}};
    } else {
      responses[std::to_string(status)] = {{"description", std::string(success_description(status))}};
    }
  }
  return {{"summary", std::string(row.description)},
          {"parameters", std::move(parameters)},
          {"responses", std::move(responses)},
          {"x-since-api-version", row.since}};
}

// Nothing is awaited, but co_return makes this a coroutine, as the handler type in the route row
// expects.
boost::asio::awaitable<HttpResponse> etapi_openapi_handler(EtapiRequest& request) {
  json::Value document = build_openapi_document(
      request.state->app_version, request_base_address(request.head, request.state->listen_address),
      etapi_route_rows());
  co_return json_response(json::write_compact(document));
}

}  // namespace

EtapiRouteRows api_description_routes() {
  return {EtapiRouteRow{http::verb::get, "/openapi.json", BodyKind::None, "This API as an OpenAPI 3.1 document", 3, {},
                   etapi_openapi_handler}};
}

// Start `pos` at 0 and pass it back unchanged. For "/notes/{id}/worklogs/{wid}" the first call
// gives "id" and leaves 12, the second gives "wid" and leaves 27, one past the length of 26, so
// the next gives none. The result is a view into `path`, which must outlive it.
std::optional<std::string_view> next_path_parameter(std::string_view path, std::size_t& pos) {
  while (pos <= path.size()) {
    auto end = path.find('/', pos);
    if (end == std::string_view::npos) end = path.size();
    std::string_view segment = path.substr(pos, end - pos);
    pos = end + 1;
    // Braces count only when they enclose a whole segment, so "x{id}" is plain text.
    if (segment.size() >= 2 && segment.front() == '{' && segment.back() == '}') {
      return segment.substr(1, segment.size() - 2);
    }
  }
  return std::nullopt;
}

json::Value build_openapi_document(std::string_view app_version, std::string_view base, const EtapiRouteRows& rows) {
  json::Value paths = json::Value::object();
  for (const EtapiRouteRow& row : rows) {
    std::string full_path = std::string(kEtapiScope) + std::string(row.path_template);
    // Keyed by the template without the scope, since the server URL below already ends in it. GET
    // and PUT of one path become two members of the same entry, under lowercase method names as
    // OpenAPI requires.
    paths[std::string(row.path_template)][ascii_lowered(http::to_string(row.method))] = operation(row, full_path);
  }
  // The allowed codes and the text from code_statuses come from the same table, so a new code
  // shows up in both.
  json::Value enum_codes = json::Value::array();
  for (const ApiErrorCodeInfo& code : api_error_codes()) enum_codes.push_back(std::string(code.name));
  // Some parts are tied by name alone: "bearer" under "security" refers to the scheme in
  // "components", and operation() points at the "Error" schema. Renaming one side breaks the
  // reference.
  return {
      {"openapi", "3.1.0"},
      {"info",
       {{"title", "Torvane ETAPI"},
        {"version", std::string(kApiVersion)},
        {"x-app-version", std::string(app_version)},
        {"description",
         "Torvane's API for agents: notes, workspaces, groups, worklogs, highlights. Commands in notes never run "
         "through the API \u2014 the user reviews them in Torvane."}}},
      {"servers", json::Value::array({{{"url", std::string(base) + std::string(kEtapiScope)}}})},
      {"security", json::Value::array({{{"bearer", json::Value::array()}}})},
      {"components",
       {{"securitySchemes", {{"bearer", {{"type", "http"}, {"scheme", "bearer"}}}}},
        {"schemas",
         {{"Error",
           {{"type", "object"},
            {"required", json::Value::array({"error", "code"})},
            {"properties", {{"error", {{"type", "string"}}}, {"code", {{"type", "string"}, {"enum", enum_codes}, {"description", code_statuses()}}}}}}}}}}},
      {"paths", std::move(paths)},
  };
}

std::string request_base_address(const HttpRequestHead& head, std::string_view listen) {
  Forwarded forwarded = parse_forwarded(head);
  // An absolute-form target names its scheme and authority.
  const RequestTarget target = split_request_target(head.target());
  std::string scheme = "http";
  if (forwarded.proto) scheme = *forwarded.proto;
  else if (auto proto = first_value(head, "x-forwarded-proto")) scheme = *proto;
  else if (target.scheme) scheme = ascii_lowered(*target.scheme);
  // The listen address is the last resort, for a request that names no host at all; a Host header
  // goes before the target's authority.
  std::string host(listen);
  if (forwarded.host) host = *forwarded.host;
  else if (auto forwarded_host = first_value(head, "x-forwarded-host")) host = *forwarded_host;
  else if (auto found = head.find(http::field::host); found != head.end()) host = std::string(trim_http_ows(found->value()));
  else if (target.authority) host = std::string(*target.authority);
  return scheme + "://" + host;
}

}  // namespace torvane::etapi
