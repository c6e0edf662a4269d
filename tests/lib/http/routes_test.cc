// Route matching in order with the method, whole-path templates, and the path and query
// decoders.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lib/http/routes.h"

namespace torvane::http {
namespace {

// The text is dropped and merely labels the row where it is added. No handler runs in this test,
// since matches are told apart by the route's address.
RouteHandler tagged(std::string) {
  return [](HttpRequest&) -> boost::asio::awaitable<HttpResponse> { co_return make_response(http::status::ok); };
}

TEST(RouteTable, MatchesMethodAndWholePath) {
  // The order of the add() calls matters: `route` in the cases is an index into it, so a row
  // inserted in the middle shifts the numbers after it.
  RouteTable table("/api");
  table.add({.method = http::verb::get, .path_template = "/info", .body = BodyKind::None, .handler = tagged("info")});
  table.add({.method = http::verb::get, .path_template = "/items/{id}/raw", .body = BodyKind::None, .handler = tagged("get raw")});
  table.add({.method = http::verb::put, .path_template = "/items/{id}/raw", .body = BodyKind::Raw, .handler = tagged("put raw")});
  table.add({.method = http::verb::post, .path_template = "/items/{id}/parts/{pid}/entries", .body = BodyKind::Json, .handler = tagged("entry")});
  table.add({.method = http::verb::get, .path_template = "/items", .body = BodyKind::None, .handler = tagged("list")});
  table.add({.method = http::verb::get, .path_template = "/items/{id}", .body = BodyKind::None, .handler = tagged("item")});

  struct Case {
    http::verb method;
    std::string path;
    int route;  // index in the table, -1 for none
    std::vector<std::pair<std::string, std::string>> params;
  };
  // HEAD does not fall back to the GET row, and an empty segment cannot fill a parameter, so
  // "/api/items/" and "/api/items//raw" match nothing. "a%2Fb" is one segment and reaches row 5,
  // while "a/b" is two and finds no row.
  const std::vector<Case> cases = {
      {http::verb::get, "/api/info", 0, {}},
      {http::verb::head, "/api/info", -1, {}},
      {http::verb::post, "/api/info", -1, {}},
      {http::verb::get, "/api/info/", -1, {}},
      {http::verb::get, "/info", -1, {}},
      {http::verb::get, "/apiinfo", -1, {}},
      {http::verb::get, "/api/items/abc/raw", 1, {{"id", "abc"}}},
      {http::verb::put, "/api/items/abc/raw", 2, {{"id", "abc"}}},
      {http::verb::patch, "/api/items/abc", -1, {}},
      {http::verb::get, "/api/items", 4, {}},
      {http::verb::get, "/api/items/", -1, {}},
      {http::verb::get, "/api/items//raw", -1, {}},
      {http::verb::get, "/api/items/a%2Fb", 5, {{"id", "a%2Fb"}}},
      {http::verb::get, "/api/items/a/b", -1, {}},
      {http::verb::post, "/api/items/n1/parts/w1/entries", 3, {{"id", "n1"}, {"pid", "w1"}}},
      {http::verb::get, "/api/nothing", -1, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto found = table.match(c.method, c.path);
    if (c.route < 0) {
      EXPECT_FALSE(found);
      continue;
    }
    ASSERT_TRUE(found);
    // Comparing addresses separates rows 1 and 2, which share a template and differ only in
    // method.
    EXPECT_EQ(found->route, &table.routes()[static_cast<std::size_t>(c.route)]);
    // Parameters come out of the match still encoded: the id stays "a%2Fb" here.
    EXPECT_EQ(found->raw_params, c.params);
  }
}

TEST(PathSegments, PercentDecodedAfterTheSplit) {
  EXPECT_EQ(percent_decode_segment("a%2Fb").value(), "a/b");
  // In a path "+" is an ordinary character; only the query decoder below turns it into a space.
  EXPECT_EQ(percent_decode_segment("a+b%20c").value(), "a+b c");
  // A "%" without two hex digits after it is kept as it stands.
  EXPECT_EQ(percent_decode_segment("100%").value(), "100%");
  // %FF decodes to the byte 0xFF, which occurs in no valid UTF-8 text, so decoding fails.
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
  // "+" becomes a space before percent sequences are decoded: "+5" gives " 5", but "%2B5" keeps
  // its plus. The empty piece in "&&" yields no pair, and "flag" without "=" gets an empty value.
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
}  // namespace torvane::http
