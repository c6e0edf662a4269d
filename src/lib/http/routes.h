// A route is one row of the server's table:
//
//   RouteRows item_routes() {
//     return {RouteRow{http::verb::get, "/items/{id}", BodyKind::None, "Read an item", 1,
//                      {{"id", ParamIn::Path, ParamType::String, true, "The item's id"}},
//                      get_item_handler}};
//   }
//
// and whoever starts a server fills its table, below the scope it starts it with. The server checks the bearer token once,
// before routing; a handler never repeats it. Routes are matched in table order, method
// included; a template matches the whole path and each "{name}" segment takes exactly one
// non-empty path segment. A route nobody adds simply answers 404. The description, version
// and parameters are what the API description document lists.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/http/blocking_pool.h"
#include "lib/http/http_types.h"
#include "util/error.h"
#include "util/json.h"

namespace torvane::http {

// How a route reads its body before its handler runs.
enum class BodyKind {
  None,  // no body is read
  Json,  // a JSON media type, at most kJsonBodyLimit decoded bytes, parsed strictly
  Raw,   // any media type, at most kRawBodyLimit decoded bytes
};

// Everything a handler gets for one request. Path parameters are percent-decoded. What a
// starter's handlers use beyond it they are given when its table is built (`HttpServerParts`).
struct HttpRequest {
  const HttpRequestHead& head;
  std::string_view path;   // the target before "?"
  std::string_view query;  // after "?", still encoded; empty without one
  std::vector<std::pair<std::string, std::string>> params;
  std::optional<json::Node> json;  // BodyKind::Json
  std::string body;                // BodyKind::Raw: the decoded bytes
  BlockingPool& pool;
  // For long reads (searches): its threads run at background priority, so a search neither
  // takes the threads other requests' store work needs nor the processors of the I/O threads.
  BlockingPool& background_pool;

  // The value of a path parameter of the route's template; empty for an unknown name.
  std::string_view param(std::string_view name) const;
};

using RouteHandler = std::function<boost::asio::awaitable<HttpResponse>(HttpRequest&)>;

// Where a route parameter comes from.
enum class ParamIn { Path, Query, Body };
// The JSON type a parameter is documented with.
enum class ParamType { String, Integer, Boolean, Object, Array };

// A body parameter without a name stands for the whole body (a bare array, a text).
struct RouteParam {
  std::string_view name;
  ParamIn in = ParamIn::Path;
  ParamType type = ParamType::String;
  bool required = true;
  std::string_view description;
  // A value the route takes, where the type alone cannot make one (a text in a notation).
  std::string_view example{};
};

// The precondition header a route honours.
enum class RouteCondition {
  None,
  IfNoneMatch,  // a read: 304 when the tag is the current one
  IfMatch,      // a change: 412 when the tag is not the current one, nothing changed
};

// A row whose handler takes `Request`: the table's own rows take an HttpRequest; a starter may
// list its rows with a request of its own and bind them to a table's when it builds it.
template <class Request>
struct BasicRouteRow {
  http::verb method;
  std::string_view path_template;  // within the scope, e.g. "/items/{id}"
  BodyKind body = BodyKind::None;
  std::string_view description{};  // one line
  int since = 1;                   // the API version that introduced the route
  std::vector<RouteParam> params{};
  std::function<boost::asio::awaitable<HttpResponse>(Request&)> handler{};
  RouteCondition condition = RouteCondition::None;
  http::status success = http::status::ok;  // what a request that did its work answers

  // The same row with another handler.
  template <class Other>
  BasicRouteRow<Other> with_handler(std::function<boost::asio::awaitable<HttpResponse>(Other&)> other) && {
    return {method, path_template, body, description, since, std::move(params), std::move(other), condition, success};
  }
};
using RouteRow = BasicRouteRow<HttpRequest>;
using RouteRows = std::vector<RouteRow>;

// Every status a request to the route can be answered with, ascending: its success, 304 or 412
// for its condition, 404 when its path names something, 408 when it reads a body, and what
// the server answers on every route (400, 401, 414, 431, 500, 501).
std::vector<unsigned> route_statuses(http::status success, RouteCondition condition, std::string_view path_template,
                                     BodyKind body);
template <class Request>
std::vector<unsigned> route_statuses(const BasicRouteRow<Request>& row) {
  return route_statuses(row.success, row.condition, row.path_template, row.body);
}

class RouteTable {
 public:
  // Every route lies below `scope` ("/api", say; empty: the whole path is the route's).
  explicit RouteTable(std::string scope = {}) : scope_(std::move(scope)) {}

  void add(RouteRow row);
  void add_rows(RouteRows rows);

  // The first route whose template and method match the full path (scope included), with the
  // raw segments its parameters took; none otherwise.
  struct Match {
    const RouteRow* route = nullptr;
    std::vector<std::pair<std::string, std::string>> raw_params;
  };
  std::optional<Match> match(http::verb method, std::string_view path) const;

  const RouteRows& routes() const { return routes_; }
  const std::string& scope() const { return scope_; }

 private:
  std::string scope_;
  RouteRows routes_;
};

// Decodes %XX sequences; a "+" stays a "+". The result must be UTF-8; otherwise the error is
// the message for "Path deserialize error: …".
Result<std::string> percent_decode_segment(std::string_view segment);

// The query string as form pairs in their order: "+" is a space, %XX decoded; a pair without
// "=" has an empty value. An error is the message for "Query deserialize error: …".
Result<std::vector<std::pair<std::string, std::string>>> decode_query(std::string_view query);

// The 400 answers of the three extractors: code "invalid" with the extractor's text as detail.
HttpResponse json_body_error_response(std::string_view detail);       // detail given whole
HttpResponse query_error_response(std::string_view message);          // "Query deserialize error: {message}"
HttpResponse path_error_response(std::string_view message);           // "Path deserialize error: {message}"
HttpResponse json_deserialize_error_response(std::string_view message);  // "Json deserialize error: {message}"

}  // namespace torvane::http
