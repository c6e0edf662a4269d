// A query read as a record: its names in any order, each at most once, required ones missing
// named in declaration order, and each value parsed as the extractor parses its type.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "lib/http/query_record.h"

namespace torvane::http {
namespace {

struct Range {
  std::uint64_t from = 0;
  std::uint64_t to = 0;
  bool numbered = false;
};

const QueryFields<Range>& range_fields() {
  static const QueryFields<Range> fields{
      query_field("from", &Range::from, true, "First"),
      query_field("to", &Range::to, true, "Last"),
      query_field("numbered", &Range::numbered, false, "Numbered"),
  };
  return fields;
}

TEST(QueryReader, MessagesOfTheExtractor) {
  struct Case {
    std::string query;
    std::string error;  // empty: accepted
  };
  const std::vector<Case> cases = {
      {"from=1&to=2", ""},
      {"to=2&from=%2B1&numbered=true&other=x", ""},
      {"", "missing field `from`"},
      {"to=2", "missing field `from`"},
      {"from=1", "missing field `to`"},
      {"from=1&from=2&to=3", "duplicate field `from`"},
      {"from=&to=1", "cannot parse integer from empty string"},
      {"from=-1&to=1", "invalid digit found in string"},
      {"from=+&to=1", "invalid digit found in string"},
      {"from=1+&to=1", "invalid digit found in string"},
      {"from=18446744073709551615&to=1", ""},
      {"from=18446744073709551616&to=1", "number too large to fit in target type"},
      {"from=99999999999999999999x&to=1", "number too large to fit in target type"},
      {"from=x&from=1&to=1", "invalid digit found in string"},
      {"from=1&to=1&numbered=TRUE", "provided string was not `true` or `false`"},
      {"from=1&to=1&numbered=1", "provided string was not `true` or `false`"},
  };
  for (const Case& c : cases) {
    auto read = read_query_record(c.query, range_fields());
    EXPECT_EQ(read ? std::string() : read.error().message, c.error) << c.query;
  }
}

}  // namespace
}  // namespace torvane::http
