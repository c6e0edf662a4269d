// The agent's route table: every row carries what the API description lists.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "cmd/etapi/server/etapi_app.h"
#include "lib/http/routes.h"

namespace torvane::etapi {
namespace {

// The rows every group gives carry what the API description lists: a description, and one
// path parameter per "{name}" segment of the template, in path order; no method and template
// is served twice.
TEST(RouteRows, EveryRowDescribesItsPathParameters) {
  const EtapiRouteRows rows = etapi_route_rows();
  ASSERT_FALSE(rows.empty());
  EXPECT_EQ(rows.front().path_template, "/app-info");
  std::set<std::pair<http::verb, std::string_view>> seen;
  for (const EtapiRouteRow& row : rows) {
    SCOPED_TRACE(std::string(row.path_template));
    EXPECT_TRUE(seen.emplace(row.method, row.path_template).second) << "served twice";
    EXPECT_FALSE(row.description.empty());
    EXPECT_TRUE(row.handler);
    std::vector<std::string_view> from_template;
    std::string_view rest = row.path_template;
    while (!rest.empty()) {
      rest.remove_prefix(1);
      std::string_view segment = rest.substr(0, rest.find('/'));
      if (segment.size() >= 2 && segment.front() == '{' && segment.back() == '}') {
        from_template.push_back(segment.substr(1, segment.size() - 2));
      }
      rest.remove_prefix(segment.size());
    }
    std::vector<std::string_view> listed;
    for (const RouteParam& param : row.params) {
      EXPECT_FALSE(param.description.empty()) << param.name;
      if (param.in == ParamIn::Path) listed.push_back(param.name);
    }
    EXPECT_EQ(listed, from_template);
  }
}

}  // namespace
}  // namespace torvane::etapi
