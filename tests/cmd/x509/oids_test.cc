#include "cmd/x509/oids.h"

#include <gtest/gtest.h>

#include <set>
#include <string_view>

#include "cmd/x509/der.h"

namespace torvane {
namespace {

// Each encoding is one strict OBJECT IDENTIFIER whose dotted text is the entry's own, so what
// the builders write is what the readers compare against.
TEST(OidTable, EachEncodingReadsAsItsDottedText) {
  std::set<std::string_view> seen;
  for (const oid::Oid& entry : oid::kAll) {
    EXPECT_TRUE(der::check_strict(entry.der)) << entry.dotted;
    der::Reader reader(entry.der);
    auto element = reader.read(der::kObjectIdentifier);
    ASSERT_TRUE(element) << entry.dotted;
    EXPECT_EQ(der::oid_text(element->contents), std::string(entry.dotted));
    EXPECT_TRUE(seen.insert(entry.dotted).second) << entry.dotted << " is in the table twice";
  }
}

}  // namespace
}  // namespace torvane
