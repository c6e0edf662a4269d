// Moving and renaming groups through a real socket.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cmd/etapi/agent_fixture.h"

namespace torvane::etapi {
namespace {

using testing::HttpReply;

// Sends group moves over HTTP and compares the status, the exact reply, the groups stored in the
// index and the events against fixed expectations. A test first writes an index, then posts to the
// move route, and groups() reads the index file back so that the stored result is checked and not
// just the answer. In the table test the requests share one index, so the order of the cases
// matters.
class GroupMoveTest : public testing::AgentFixture {
 protected:
  // The group of every entry, in index order ("-" for none).
  std::string groups() {
    // Each name is followed by a space, the last one too, so expected strings end in a space: "H G
    // H/Sub " stands for three entries.
    std::string out;
    auto index = json::read_value(file(index_path()));
    for (const auto& item : *index) out += (item["group"].is_string() ? item["group"].get<std::string>() : "-") + " ";
    return out;
  }
};

TEST_F(GroupMoveTest, MoveTable) {
  // "Linked" is a linked folder outside any workspace, which is where a request without a
  // workspace looks, so moving A onto it must be refused.
  write(data() / "categories.json",
        R"({"categories":[{"id":"w","name":"W","color":""}],"active_id":null,)"
        R"("folders":[{"id":"f","category_id":null,"group":"Linked","root":"/r"}]})");
  // The extra object is taken by value, so adding the group changes only this call's copy.
  const auto in = [](const std::string& group, json::Value extra = json::Value::object()) {
    extra["group"] = group;
    return extra;
  };
  // Several entries are near misses for a move of A: "AB" only shares its first letter, "B/A" has
  // A at the second level, and "wa" is in A but in workspace w. "deep" already has eight levels.
  write_index(json::Value::array({entry("a", "", "", in("A")), entry("ab", "", "", in("A/B")), entry("AB", "", "", in("AB")),
                                  entry("ba", "", "", in("B/A")), entry("wa", "", "", in("A", {{"category_id", "w"}})),
                                  entry("file", "", "/d.md", in("A")), entry("deep", "", "", in("Q/R/S/T/U/V/W/X"))}));
  struct Case {
    std::string body;
    int status;
    std::string answer;
    std::string groups;  // after the request
  };
  // Each case starts from the groups the previous one left, so reordering them breaks the expected
  // strings. Moving X to X still reports three entries, and the last case takes "deep" to nine
  // levels and is accepted.
  const std::vector<Case> cases = {
      {R"({"from":"A","to":"A/B"})", 400, invalid("A group can't be moved into itself"), "A A/B AB B/A A A Q/R/S/T/U/V/W/X "},
      {R"({"from":"A","to":"Linked"})", 400,
       invalid("\"Linked\" is a linked folder (real folders on disk); notes can't be placed in or moved around it"),
       "A A/B AB B/A A A Q/R/S/T/U/V/W/X "},
      {R"({"from":" Nope ","to":"X"})", 400, invalid("No group \"Nope\" in this workspace"), "A A/B AB B/A A A Q/R/S/T/U/V/W/X "},
      {R"({"from":"A","to":"X","workspace":"missing"})", 400, invalid("No group \"A\" in this workspace"),
       "A A/B AB B/A A A Q/R/S/T/U/V/W/X "},
      {R"({"from":"A"})", 400, invalid("Json deserialize error: missing field `to` at line 1 column 12"),
       "A A/B AB B/A A A Q/R/S/T/U/V/W/X "},
      // The file tab is an entry of the group like the notes: the group moves whole.
      {R"({"from":"A","to":"X"})", 200, R"({"ids":["a","ab","file"],"moved":3})", "X X/B AB B/A A X Q/R/S/T/U/V/W/X "},
      {R"(["X","X",""])", 200, R"({"ids":["a","ab","file"],"moved":3})", "X X/B AB B/A A X Q/R/S/T/U/V/W/X "},
      {R"({"from":"X/B","to":"X"})", 200, R"({"ids":["ab"],"moved":1})", "X X AB B/A A X Q/R/S/T/U/V/W/X "},
      {R"({"from":"A","to":"AB","workspace":"w"})", 200, R"({"ids":["wa"],"moved":1})", "X X AB B/A AB X Q/R/S/T/U/V/W/X "},
      {R"({"from":"Q","to":"P/Q"})", 200, R"({"ids":["deep"],"moved":1})", "X X AB B/A AB X P/Q/R/S/T/U/V/W/X "},
  };
  // Events pile up over the whole table: the five refusals leave the count at 0, then the moves
  // add 3, 3, 1, 1 and 1, which ends at 9.
  std::size_t events_expected = 0;
  for (const Case& c : cases) {
    const HttpReply reply = send_json("POST", "/etapi/groups/move", c.body);
    EXPECT_EQ(reply.status, c.status) << c.body;
    EXPECT_EQ(reply.body, c.answer) << c.body;
    EXPECT_EQ(groups(), c.groups) << c.body;
    if (c.status == 200) events_expected += json::read_value(reply.body)->at("moved").get<std::size_t>();
    EXPECT_EQ(events().size(), events_expected) << c.body;
  }
  EXPECT_EQ(events().front(), "updated a");
}

// A group made of file tabs alone exists for the page, so it moves and is listed like any other.
TEST_F(GroupMoveTest, FileTabGroupMoves) {
  const auto in = [](const std::string& group) { return json::Value{{"group", group}}; };
  // The note in G sits between the two file tabs, so the ids must come back in index order with
  // the middle entry skipped.
  write_index(json::Value::array({entry("f1", "", "/a.md", in("F")), entry("n", "", "", in("G")),
                                  entry("f2", "", "/b.md", in("F/Sub"))}));
  const HttpReply reply = send_json("POST", "/etapi/groups/move", R"({"from":"F","to":"H"})");
  EXPECT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(reply.body, R"({"ids":["f1","f2"],"moved":2})");
  EXPECT_EQ(groups(), "H G H/Sub ");
  EXPECT_EQ(events(), (std::vector<std::string>{"updated f1", "updated f2"}));
}

}  // namespace
}  // namespace torvane::etapi
