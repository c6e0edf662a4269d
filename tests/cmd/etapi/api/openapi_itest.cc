// The API description document: its exact bytes for the full route list, and the served
// document against the served route rows, fetched with curl and read by Python's json module.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "cmd/etapi/api/openapi.h"
#include "cmd/etapi/server/etapi_app.h"
#include "cmd/etapi/server/server.h"
#include "cmd/etapi/server_uses.h"
#include "lib/http/api_error.h"
#include "lib/http/http_client.h"
#include "support/command_output.h"
#include "util/hash.h"
#include "util/json_write.h"

namespace torvane::etapi {
namespace {

// Checks the API description at two levels: built in memory from rows written out here, and served
// by a running server. The in-memory tests compare exact bytes, status texts and base addresses
// without opening a socket. The fixture tests start a server on a loopback port, fetch the
// document with the bearer token and compare it with what etapi_route_rows() returns. The requests
// spell this token out in their raw text, so a new value has to be changed there too.
constexpr const char* kToken = "s3cret";

// The whole document is held by its length and SHA-256, so a changed summary, version or base
// address fails here even when the result is still valid. Such a change needs both numbers taken
// anew.
TEST(OpenApiDocument, FullRouteListGivesTheExactDocument) {
  using http::verb;
  // Short names keep each row on one line. They are needed because the rows are positional: POST
  // /notes writes `none` for the condition only to reach the success status behind it.
  constexpr auto none = RouteCondition::None, if_match = RouteCondition::IfMatch, if_none = RouteCondition::IfNoneMatch;
  constexpr auto no_body = BodyKind::None, json_body = BodyKind::Json, raw_body = BodyKind::Raw;
  // Member order is what the rows below rely on. A row that stops after `since` gets no body, no
  // condition and status 200.
  struct Doc {
    verb method;
    std::string_view path, summary;
    int since;
    BodyKind body = BodyKind::None;
    RouteCondition condition = RouteCondition::None;
    http::status success = http::status::ok;
  };
  const Doc docs[] = {
      {verb::get, "/app-info", "App name, version and api_version", 1},
      {verb::get, "/openapi.json", "This API as an OpenAPI 3.1 document", 3},
      {verb::get, "/notes", "List notes (metadata only)", 1},
      {verb::post, "/notes", "Create a note", 1, json_body, none, http::status::created},
      {verb::get, "/notes/{id}", "Read a note (?fields=, ETag / If-None-Match)", 1, no_body, if_none},
      {verb::put, "/notes/{id}", "Update a note's title, content, workspace or group", 1, json_body, if_match},
      {verb::delete_, "/notes/{id}", "Delete a note", 1, no_body, if_match},
      {verb::get, "/notes/{id}/summary", "The first lines of a note (?lines=), total in X-Total-Lines", 1},
      {verb::get, "/notes/{id}/outline", "A note's headings with line numbers", 1},
      {verb::get, "/notes/{id}/lines", "Lines from..to of a note (?from=&to=&numbered=)", 1},
      {verb::post, "/notes/{id}/patch", "Line-level edits", 1, json_body, if_match},
      {verb::get, "/notes/{id}/pvx", "A note in PVX (compact notation)", 1, no_body, if_none},
      {verb::put, "/notes/{id}/pvx", "Write a note from PVX", 1, raw_body, if_match},
      {verb::get, "/notes/{id}/runnables",
       "The note's runnable commands and scripts, and whether they're trusted on this device", 3},
      {verb::get, "/notes/{id}/worklogs", "A note's worklogs", 2},
      {verb::post, "/notes/{id}/worklogs", "Start a worklog on a quote of the note", 2, json_body, if_match},
      {verb::post, "/notes/{id}/worklogs/{wid}/entries", "Add an entry to a worklog", 2, json_body, if_match},
      {verb::delete_, "/notes/{id}/worklogs/{wid}", "Delete a worklog", 2, no_body, if_match},
      {verb::get, "/notes/{id}/highlights", "A note's highlights", 2},
      {verb::post, "/notes/{id}/highlights", "Highlight text in a note", 2, json_body, if_match},
      {verb::delete_, "/notes/{id}/highlights", "Remove a highlight", 2, json_body, if_match},
      {verb::get, "/workspaces", "List workspaces", 2},
      {verb::get, "/groups", "List groups (?workspace=)", 2},
      {verb::post, "/groups/move", "Move or rename a group", 2, json_body},
      {verb::get, "/search", "Search notes (?q=&limit=)", 1},
  };
  EtapiRouteRows rows;
  for (const Doc& doc : docs) {
    // The params member is not set, so the path parameters of this document can't come from the
    // rows' parameter lists. The texts are views of string literals and stay valid after the loop.
    rows.push_back({.method = doc.method, .path_template = doc.path, .body = doc.body, .description = doc.summary,
                    .since = doc.since, .condition = doc.condition, .success = doc.success});
  }
  std::string text = json::write_compact(build_openapi_document("0.9.1", "http://127.0.0.1:37840", rows));
  // The size is checked apart from the digest and without stopping, so a failure also tells how
  // many bytes were gained or lost.
  EXPECT_EQ(text.size(), 36476u);
  EXPECT_EQ(sha256_hex(text), "d8879db5d1616204428bee45bf8b6780259b49bfc7f3f54776e0085d04c1100c");
}

// Every status an error answer carries is described, and only those.
TEST(OpenApiDocument, ErrorStatusDescriptions) {
  // The loop runs over the server's own table of error statuses, so a status added there without a
  // description fails here.
  for (const ApiErrorStatus& row : api_error_statuses()) {
    EXPECT_FALSE(error_status_description(row.status).empty()) << row.status;
  }
  EXPECT_TRUE(error_status_description(200).empty());
  const auto invalid = error_status_description(400);
  // The length is in bytes: the ellipsis is one character but takes three bytes in UTF-8.
  EXPECT_EQ(invalid.size(), 84u);
  EXPECT_TRUE(invalid.ends_with("found\u2026); nothing changed"));
}

// The cases fix which source wins: Forwarded before the X-Forwarded fields, those before Host, and
// the listen address when nothing else names a host. An absolute target is used when no header
// does. No case has both Host and an absolute target, so their order is not settled here.
TEST(OpenApiDocument, BaseAddressFromForwardingHeadersHostTargetAndListenAddress) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> headers;
    std::string target;
    std::string base;
  };
  const Case cases[] = {
      {{{"Host", "127.0.0.1:37840"}}, "/etapi/openapi.json", "http://127.0.0.1:37840"},
      {{{"Host", "h:1"}, {"X-Forwarded-Proto", "https"}, {"X-Forwarded-Host", "agent.example"}}, "/x",
       "https://agent.example"},
      {{{"X-Forwarded-Proto", "https, http"}, {"X-Forwarded-Host", "a:8, b"}}, "/x", "https://a:8"},
      {{{"Forwarded", "for=1.2.3.4;Proto=\"https\";HOST=\"f:9\", host=second"},
        {"X-Forwarded-Proto", "ftp"},
        {"X-Forwarded-Host", "xf"},
        {"Host", "h"}},
       "/x",
       "https://f:9"},
      {{{"Forwarded", "for=1.2.3.4"}, {"Host", "h:2"}}, "/x", "http://h:2"},
      {{}, "https://abs.example:5/etapi/x?y", "https://abs.example:5"},
      {{}, "/x", "http://127.0.0.1:37840"},
  };
  for (const Case& c : cases) {
    HttpRequestHead head;
    head.method(http::verb::get);
    head.target(c.target);
    // insert adds a field and leaves those already present, so a case could also list the same
    // name twice.
    for (const auto& [name, value] : c.headers) head.insert(name, value);
    EXPECT_EQ(request_base_address(head, "127.0.0.1:37840"), c.base) << c.target;
  }
}

// Gives each test its own stores, port and running server.
class OpenApiServer : public ::testing::Test {
 protected:
  void SetUp() override {
    // The port was free when asked but is not held, so the start can fail. A failed ASSERT in
    // SetUp keeps the test body from running.
    port = testing::free_port();
    auto started = start_etapi_server(server_threads, app.events(), app.stores(), "127.0.0.1", port, kToken, slot);
    ASSERT_TRUE(started) << started.error().message;
  }
  // GoogleTest calls this after a failed SetUp as well, so stop() can also come when no server was
  // started.
  void TearDown() override { slot->stop(); }

  testing::TestServerUses app;
  std::shared_ptr<HttpStopSlot> slot = std::make_shared<HttpStopSlot>();
  // Declared after `app`, so it is destroyed before it: the stores given to the server outlive the
  // owner of its threads.
  ThreadOwner server_threads{"agent server"};
  std::uint16_t port = 0;
};

// The equal count and the lookup of each row work together: the lookup finds missing routes, the
// count finds extra ones.
TEST_F(OpenApiServer, ServedDocumentDescribesEveryServedRouteAndNothingElse) {
  auto reply = testing::exchange(port, "GET /etapi/openapi.json HTTP/1.1\r\nHost: 127.0.0.1:37840\r\n"
                                       "Authorization: Bearer s3cret\r\n\r\n");
  ASSERT_TRUE(reply);
  ASSERT_EQ(reply->status, 200);
  EXPECT_EQ(reply->content_type, "application/json");
  auto document = json::read_value(reply->body);
  ASSERT_TRUE(document) << reply->body;
  // The base address comes from the Host field of the request, with /etapi added.
  EXPECT_EQ((*document)["servers"], json::Value::parse(R"([{"url":"http://127.0.0.1:37840/etapi"}])"));
  EXPECT_EQ((*document)["info"]["x-app-version"], "0.9.1");

  EtapiRouteRows rows = etapi_route_rows();
  std::size_t operations = 0;
  // Every member of a path item is counted as an operation, so a member shared by the whole path
  // would break the count.
  for (const auto& [path, methods] : (*document)["paths"].items()) operations += methods.size();
  EXPECT_EQ(operations, rows.size());
  for (const EtapiRouteRow& row : rows) {
    std::string method(http::to_string(row.method));
    // The library's method names are upper case, while the document's keys are lower case. The
    // cast is needed because tolower is undefined for negative char values.
    for (char& c : method) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const json::Value& op = (*document)["paths"][std::string(row.path_template)][method];
    // Stops the test with the route's name before members of a missing operation are read.
    ASSERT_TRUE(op.is_object()) << method << " " << row.path_template;
    EXPECT_EQ(op["summary"], std::string(row.description));
    EXPECT_EQ(op["x-since-api-version"], row.since);
    // Both lists keep their order, so the parameters must come in the order of the row. Only path
    // parameters are taken from the row, so a query parameter listed in the document would fail
    // here.
    json::Value names = json::Value::array();
    for (const json::Value& parameter : op["parameters"]) names.push_back(parameter["name"]);
    json::Value row_names = json::Value::array();
    for (const RouteParam& param : row.params) {
      if (param.in == ParamIn::Path) row_names.push_back(std::string(param.name));
    }
    EXPECT_EQ(names, row_names) << row.path_template;
    // Only a route whose path names a note (or a worklog) can find none.
    if (row.path_template.find('{') != std::string_view::npos) {
      EXPECT_EQ(op["responses"]["404"]["description"], "not_found: No such note (or not visible to agents)");
    } else {
      EXPECT_FALSE(op["responses"].contains("404")) << row.path_template;
    }
  }

  // The same request without the Authorization field: the description needs the token too.
  auto refused = testing::exchange(port, "GET /etapi/openapi.json HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 401);
  EXPECT_EQ(refused->body, R"({"code":"unauthorized","error":"invalid token"})");
}

// An absolute-form target without a Host field (HTTP/1.0): the document names the target's
// authority as its server.
TEST_F(OpenApiServer, AnAbsoluteTargetsAuthorityNamesTheServer) {
  // The connection still goes to the test server on loopback. Only the request line names
  // agent.example:8080, and its port is kept in the address.
  auto reply = testing::exchange(port, "GET http://agent.example:8080/etapi/openapi.json HTTP/1.0\r\n"
                                       "Authorization: Bearer s3cret\r\n\r\n");
  ASSERT_TRUE(reply);
  ASSERT_EQ(reply->status, 200);
  auto document = json::read_value(reply->body);
  ASSERT_TRUE(document) << reply->body;
  EXPECT_EQ((*document)["servers"], json::Value::parse(R"([{"url":"http://agent.example:8080/etapi"}])"));
}

TEST_F(OpenApiServer, CurlAndPythonReadTheDocument) {
  if (!testing::have_tool("curl") || !testing::have_tool("python3")) GTEST_SKIP() << "curl or python3 missing";
  std::string url = "http://127.0.0.1:" + std::to_string(port) + "/etapi/openapi.json";
  // The Python program stands in single quotes for the shell, so it uses double quotes only. A
  // missing key ends it with an exception before anything is printed, and the comparison below
  // fails.
  std::string out = testing::run_command("curl -sS -H 'Authorization: Bearer s3cret' -H 'X-Forwarded-Proto: https' "
                        "-H 'X-Forwarded-Host: agent.example' " + url +
                        " | python3 -c 'import json,sys; d=json.load(sys.stdin); "
                        "print(d[\"openapi\"], d[\"servers\"][0][\"url\"], "
                        "sorted(d[\"paths\"][\"/notes\"]), "
                        "[p[\"name\"] for p in d[\"paths\"][\"/notes/{id}/worklogs/{wid}/entries\"][\"post\"][\"parameters\"]])'")
                        .out;
  // print separates its values with spaces and writes the lists in Python's own form, with single
  // quotes. The parameters follow the path: id, then wid.
  EXPECT_EQ(out, "3.1.0 https://agent.example/etapi ['get', 'post'] ['id', 'wid']\n");
}

}  // namespace
}  // namespace torvane::etapi
