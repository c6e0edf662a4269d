// Route matching in order with the method, whole-path templates, and the path and query
// decoders.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lib/http/routes.h"

namespace torvane::etapi {
namespace {

RouteHandler tagged(std::string) {
  return [](HttpRequest&) -> boost::asio::awaitable<HttpResponse> { co_return make_response(http::status::ok); };
}

TEST(RouteTable, MatchesMethodAndWholePath) {
  RouteTable table;
  table.add({.method = http::verb::get, .path_template = "/app-info", .body = BodyKind::None, .handler = tagged("info")});
  table.add({.method = http::verb::get, .path_template = "/notes/{id}/pvx", .body = BodyKind::None, .handler = tagged("get pvx")});
  table.add({.method = http::verb::put, .path_template = "/notes/{id}/pvx", .body = BodyKind::Raw, .handler = tagged("put pvx")});
  table.add({.method = http::verb::post, .path_template = "/notes/{id}/worklogs/{wid}/entries", .body = BodyKind::Json, .handler = tagged("entry")});
  table.add({.method = http::verb::get, .path_template = "/notes", .body = BodyKind::None, .handler = tagged("list")});
  table.add({.method = http::verb::get, .path_template = "/notes/{id}", .body = BodyKind::None, .handler = tagged("note")});

  struct Case {
    http::verb method;
    std::string path;
    int route;  // index in the table, -1 for none
    std::vector<std::pair<std::string, std::string>> params;
  };
  const std::vector<Case> cases = {
      {http::verb::get, "/etapi/app-info", 0, {}},
      {http::verb::head, "/etapi/app-info", -1, {}},
      {http::verb::post, "/etapi/app-info", -1, {}},
      {http::verb::get, "/etapi/app-info/", -1, {}},
      {http::verb::get, "/app-info", -1, {}},
      {http::verb::get, "/etapiapp-info", -1, {}},
      {http::verb::get, "/etapi/notes/abc/pvx", 1, {{"id", "abc"}}},
      {http::verb::put, "/etapi/notes/abc/pvx", 2, {{"id", "abc"}}},
      {http::verb::patch, "/etapi/notes/abc", -1, {}},
      {http::verb::get, "/etapi/notes", 4, {}},
      {http::verb::get, "/etapi/notes/", -1, {}},
      {http::verb::get, "/etapi/notes//pvx", -1, {}},
      {http::verb::get, "/etapi/notes/a%2Fb", 5, {{"id", "a%2Fb"}}},
      {http::verb::get, "/etapi/notes/a/b", -1, {}},
      {http::verb::post, "/etapi/notes/n1/worklogs/w1/entries", 3, {{"id", "n1"}, {"wid", "w1"}}},
      {http::verb::get, "/etapi/nothing", -1, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto found = table.match(c.method, c.path);
    if (c.route < 0) {
      EXPECT_FALSE(found);
      continue;
    }
    ASSERT_TRUE(found);
    EXPECT_EQ(found->route, &table.routes()[static_cast<std::size_t>(c.route)]);
    EXPECT_EQ(found->raw_params, c.params);
  }
}

TEST(PathSegments, PercentDecodedAfterTheSplit) {
  EXPECT_EQ(percent_decode_segment("a%2Fb").value(), "a/b");
  EXPECT_EQ(percent_decode_segment("a+b%20c").value(), "a+b c");
  EXPECT_EQ(percent_decode_segment("100%").value(), "100%");
  auto bad = percent_decode_segment("%FF");
  ASSERT_FALSE(bad);
  EXPECT_EQ(path_error_response(bad.error().message).body(),
            R"({"code":"invalid","error":"Path deserialize error: invalid utf-8 sequence in path segment"})");
}

TEST(Query, FormDecoded) {
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  struct Case {
    std::string query;
    Pairs pairs;
  };
  const std::vector<Case> cases = {
      {"", {}},
      {"from=1&to=5", {{"from", "1"}, {"to", "5"}}},
      {"limit=+5", {{"limit", " 5"}}},
      {"limit=%2B5", {{"limit", "+5"}}},
      {"q=a%20b+c&&flag", {{"q", "a b c"}, {"flag", ""}}},
      {"k=%zz", {{"k", "%zz"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    EXPECT_EQ(decode_query(c.query).value(), c.pairs);
  }
  EXPECT_EQ(query_error_response("missing field `from`").body(),
            R"({"code":"invalid","error":"Query deserialize error: missing field `from`"})");
}

}  // namespace
}  // namespace torvane::etapi
