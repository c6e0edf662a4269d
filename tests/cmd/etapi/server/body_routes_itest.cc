// The agent's routes that take a body: each reads it as its row says (JSON or raw, each with its
// own limit), and a body that cannot be read is answered with the error body and changes nothing.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "cmd/etapi/agent_fixture.h"
#include "cmd/etapi/server/etapi_app.h"
#include "lib/http/body_route.h"

namespace torvane::etapi {
namespace {

using testing::kAgentToken;

constexpr testing::BodyRoute kBodyRoutes[] = {
    {"POST", "/notes", true},
    {"PUT", "/notes/{id}", true},
    {"POST", "/notes/{id}/patch", true},
    {"PUT", "/notes/{id}/pvx", false},
    {"POST", "/notes/{id}/worklogs", true},
    {"POST", "/notes/{id}/worklogs/{wid}/entries", true},
    {"POST", "/notes/{id}/highlights", true},
    {"DELETE", "/notes/{id}/highlights", true},
    {"POST", "/groups/move", true},
};

// The table, beside the rows served: every route that reads a body is in it, with its kind.
std::vector<std::string> routes_with_bodies() {
  std::vector<std::string> served;
  for (const EtapiRouteRow& row : etapi_route_rows()) {
    if (row.body == BodyKind::None) continue;
    served.push_back(std::string(http::to_string(row.method)) + " " + std::string(row.path_template) +
                     (row.body == BodyKind::Json ? " json" : " raw"));
  }
  std::sort(served.begin(), served.end());
  return served;
}
std::vector<std::string> routes_listed() {
  std::vector<std::string> listed;
  for (const testing::BodyRoute& route : kBodyRoutes) {
    listed.push_back(std::string(route.method) + " " + std::string(route.path_template) + (route.json ? " json" : " raw"));
  }
  std::sort(listed.begin(), listed.end());
  return listed;
}

using BodyRoutes = testing::AgentFixture;

// A declared length past the JSON limit is answered from the head in the words of the route's
// kind; a body that ends before its declared length is answered once the client stops sending.
TEST_F(BodyRoutes, EveryRouteThatTakesABodyReadsItAsItsRowSays) {
  write_index(json::Value::array({entry("n1", "T")}));
  write_tab("n1", "T", "c");
  ASSERT_EQ(routes_listed(), routes_with_bodies());
  const std::string read_error = "Error that occur during reading payload: ";
  struct Case {
    const char* name;
    std::string framing;  // the head's last lines and what is sent of the body
    std::string json_detail;
    std::string raw_detail;
  };
  const Case cases[] = {
      {"declared over the JSON limit", "Content-Length: 2097153\r\n\r\n",
       "JSON payload (2097153 bytes) is larger than allowed (limit: 2097152 bytes).",
       "Payload (2097153 bytes) is larger than allowed (limit: 262144 bytes)."},
      {"a length that lies", "Content-Length: 100\r\n\r\n{\"title\":", read_error + "the body ended before its declared length",
       read_error + "the body ended before its declared length"},
  };
  for (const testing::BodyRoute& route : kBodyRoutes) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(route.method) + " " + std::string(route.path_template) + ": " + c.name);
      testing::RawConnection connection(port_);
      connection.send(std::string(route.method) + " " + testing::filled_path(kEtapiScope, route.path_template) + " HTTP/1.1\r\nHost: x\r\n" +
                      "Authorization: Bearer " + kAgentToken + "\r\nContent-Type: application/json\r\n" + c.framing);
      connection.finish_sending();
      const auto reply = connection.read();
      ASSERT_TRUE(reply) << "no answer";
      EXPECT_EQ(reply->status, 400);
      EXPECT_EQ(reply->content_type, "application/json");
      EXPECT_EQ(reply->body, invalid(route.json ? c.json_detail : c.raw_detail));
    }
  }
  EXPECT_TRUE(events().empty());
  EXPECT_EQ(json::read_value(get("/etapi/notes/n1?fields=content").body).value()["content"], "c");
}

}  // namespace
}  // namespace torvane::etapi
