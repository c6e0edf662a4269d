// The document conversion commands through the headless driver, with a real signing identity in
// a scratch data folder and no credential store.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cmd/identity/signing_identity.h"
#include "cmd/trust/signed_commands.h"
#include "cmd/trust/trust_store.h"
#include "support/driver.h"
#include "util/json.h"
#include "util/json_write.h"

namespace torvane {
namespace {

using json::Value;
using testing::TempDir;

Value parse(std::string_view text) { return json::read_value(text).value(); }

std::string command(std::string_view name, const Value& args) {
  return json::write_compact(Value{{"cmd", name}, {"args", args}});
}

class XmdDriver : public ::testing::Test {
 protected:
  // Runs the driver once over the given command lines and parses its output, one JSON reply per
  // line. Two calls are two separate runs, so what the second knows of the first is what was left
  // on disk in appdata.
  std::vector<Value> drive(const std::vector<std::string>& lines) {
    auto run = testing::run_driver(
        lines, {{"APPDATA", appdata.path().string()}, {"TORVANE_NO_KEYRING", "1"}});
    EXPECT_EQ(run.exit_code, 0);
    std::vector<Value> out;
    for (const auto& line : run.lines) out.push_back(parse(line));
    return out;
  }
  static Value document(std::string title, std::string content, bool sign) {
    return Value{{"title", title},      {"content", content},
                 {"threads", parse(R"([{"to":"b","from":"a"}])")},
                 {"highlights", Value::array()},
                 {"images", Value::object()},
                 {"sign", sign}};
  }
  TempDir appdata;
};

TEST_F(XmdDriver, SignSaveAndReadBack) {
  const std::string content = "```sh {run=inline}\necho hi\n```\n";
  // The same signing request goes in twice, on either side of identity_create: the first must be
  // refused for want of an identity and the third must succeed.
  auto first = drive({
      command("serialize_xmd", document("T", content, true)),
      command("identity_create", Value{{"name", "Ada"}, {"organisation", ""}, {"email", ""}}),
      command("serialize_xmd", document("T", content, true)),
  });
  // Fatal, because the lines below index the replies by position.
  ASSERT_EQ(first.size(), 3u);
  EXPECT_EQ(first[0], (Value{{"error", "Set up your signing certificate in Settings \u2192 Trust & Signing first."}}));
  ASSERT_TRUE(first[2].contains("ok")) << first[2];
  const std::string data = first[2]["ok"]["data"];
  const Value block = first[2]["ok"]["trust"];
  EXPECT_EQ(block["v"], 4);
  const std::string trust_file = testing::read_file(appdata.path() / "torvane" / "trust.json");
  const TrustStore store = parse_trust_store(trust_file).value();
  EXPECT_EQ(store.trusted_digests.size(), 1u);

  std::string retitled = data;
  // The 11 characters of "title":"T" give way to as many others, so the title changes while the
  // trust block stays as it was signed.
  retitled.replace(retitled.find("\"title\":\"T\""), 11, "\"title\":\"U\"");
  // Asks for no signing but hands back the existing block, as when a signed document is saved
  // again. The block is kept while the document is the one that was signed.
  Value carried = document("T", content, false);
  carried["trust"] = block;
  Value changed = carried;
  // Emptying the threads is enough to part the document from its signature, so the save succeeds
  // but drops the block.
  changed["threads"] = Value::array();
  auto second = drive({
      command("deserialize_xmd", Value{{"raw", data}}),
      command("deserialize_xmd", Value{{"raw", retitled}}),
      command("serialize_xmd", carried),
      command("serialize_xmd", changed),
      command("deserialize_xmd", Value{{"raw", "plain"}}),
  });
  ASSERT_EQ(second.size(), 5u);
  const Value& read = second[0]["ok"];
  EXPECT_EQ(read["trust"], block);
  EXPECT_EQ(read["trust_problem"], nullptr);
  EXPECT_EQ(read["content"], content);
  EXPECT_EQ(read["threads"], parse(R"([{"from":"a","to":"b"}])"));
  EXPECT_EQ(second[1]["ok"]["trust"], nullptr);
  EXPECT_EQ(second[1]["ok"]["trust_problem"],
            "This document was changed after it was signed, so its signature doesn't count.");
  EXPECT_EQ(second[2]["ok"]["trust"], block);
  EXPECT_EQ(second[3]["ok"]["trust"], nullptr);
  // The trust key must be absent from the written text, not just null in the reply.
  EXPECT_EQ(second[3]["ok"]["data"].get<std::string>().find("\"trust\""), std::string::npos);
  EXPECT_EQ(second[4], (Value{{"error", "Not an xmd file"}}));
}

}  // namespace
}  // namespace torvane
