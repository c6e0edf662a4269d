// Request heads as the agent server reads them off a connection: the HTTP parser it uses, fed
// in two pieces, then what the server does with a head before any handler runs (the framing and
// Host checks, the bearer check, the base address from forwarding headers, the route match by
// the target's path and the decoding of the path parameters).
#include <memory>

#include <boost/beast/http.hpp>

#include "cmd/etapi/api/openapi.h"
#include "cmd/etapi/server/etapi_app.h"
#include "fuzz/fuzz_target.h"
#include "lib/http/framing.h"
#include "lib/http/token_check.h"
#include "lib/http/routes.h"
#include "util/unicode.h"

namespace {

const torvane::http::RouteTable& route_table() {
  static const auto table = [] {
    torvane::http::RouteTable routes{std::string(torvane::etapi::kEtapiScope)};
    torvane::etapi::build_etapi_app(routes, std::make_shared<const torvane::etapi::EtapiServerState>());
    return routes;
  }();
  return table;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace http = boost::beast::http;
  using namespace torvane::etapi;
  const std::string_view bytes = fuzz_bytes(data, size);
  http::request_parser<http::buffer_body> parser;
  parser.body_limit(boost::none);
  parser.eager(false);
  boost::beast::error_code ec;
  const std::size_t half = bytes.size() / 2;
  std::size_t used = parser.put(boost::asio::buffer(bytes.data(), half), ec);
  if (ec == http::error::need_more) {
    ec = {};
    const std::string joined(bytes.substr(used));
    parser.put(boost::asio::buffer(joined), ec);
  }
  if (!parser.is_header_done()) return 0;
  const HttpRequestHead& head = parser.get().base();

  const std::string base = request_base_address(head, "127.0.0.1:37840");
  FUZZ_ASSERT(base.find("://") != std::string::npos);
  HttpServerState state;
  state.token = "fuzz-token";
  (void)admit_request(head, &state);

  if (auto framing = check_request_framing(head, parser.chunked())) FUZZ_ASSERT(framing->size() <= kMaxContentCodings);
  const RequestTarget target = split_request_target(head.target());
  FUZZ_ASSERT(target.path.empty() == head.target().empty());
  if (auto match = route_table().match(head.method(), target.path)) {
    for (const auto& [name, raw] : match->raw_params) {
      if (auto decoded = percent_decode_segment(raw)) FUZZ_ASSERT(torvane::is_valid_utf8(*decoded));
    }
  }
  return 0;
}
