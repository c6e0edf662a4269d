// Starting worklogs, adding entries and deleting worklogs through a real socket.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

#include "cmd/etapi/agent_fixture.h"

namespace torvane::etapi {
namespace {

using testing::HttpReply;

// Starts worklogs on a note, adds entries and deletes worklogs over HTTP, checking replies,
// refusals and events. note() writes a note with the given stored threads and resets the shared
// state; a test then sends its requests, and worklogs() reads the list back through the API.
// Threads can be seeded in odd shapes that way, which the requests must cope with. The last test
// adds entries from many threads at once to show that no update is lost.
class WorklogsTest : public testing::AgentFixture {
 protected:
  void note(const std::string& content, json::Value threads = json::Value::array()) {
    write_index(json::Value::array({entry("n1", "T")}));
    write(tab("n1"), json::write_compact(json::Value{{"title", "T"}, {"content", content}, {"threads", threads}}));
    notes_lock().with_lock([](NotesState& state) { state = NotesState{state.folder}; });
  }
  json::Value worklogs() { return *json::read_value(get("/etapi/notes/n1/worklogs").body); }
};

TEST_F(WorklogsTest, StartChecksInOrder) {
  const std::string e500(500, 'x');
  // Each of these characters takes two bytes in UTF-8, so 500 of them pass only if the limit
  // counts characters.
  std::string accented;
  for (int i = 0; i < 500; ++i) accented += "\u00e9";
  // The last line holds 501 accented characters, so the quote that is one too long does occur in
  // the note and can only fail on its length.
  note("the fox\n```\ncode line\n```\nline\rwith CR " + accented + "\u00e9");
  struct Case {
    std::string body;
    std::string error;  // empty: accepted
  };
  // A quote may come from a code block, and a lone CR does not end a line. Lengths of the
  // description and the entry count the spaces around them: 19999 letters and two spaces make
  // 20001, over the limit of 20000. A null entry is accepted, a null description is not.
  const std::vector<Case> cases = {
      {R"({"quote":"  fox  "})", ""},
      {R"({"quote":"code line","entry":null})", ""},
      {json::write_compact(json::Value{{"quote", accented}}), ""},
      {json::write_compact(json::Value{{"quote", accented + "\u00e9"}}), "quote must be one line of at most 500 characters"},
      {R"({"quote":"line\rwith"})", ""},
      {R"({"quote":"   "})", "quote is required: text from the note the worklog is about"},
      {R"({"quote":"a\nb"})", "quote must be one line of at most 500 characters"},
      {R"({"quote":"Fox"})", "quote not found in the note (copy plain text from one line, without markdown symbols)"},
      {json::write_compact(json::Value{{"quote", "fox"}, {"description", std::string(501, ' ')}}), "description longer than 500 characters"},
      {R"({"quote":"fox","entry":"  "})", "Empty entry"},
      {json::write_compact(json::Value{{"quote", "fox"}, {"entry", " " + std::string(19999, 'e') + " "}}),
       "Entry longer than 20000 characters"},
      {R"({"quote":"fox","description":null})", "Json deserialize error: invalid type: null, expected a string at line 1 column 33"},
  };
  std::size_t started = 0;
  for (const Case& c : cases) {
    const HttpReply reply = send_json("POST", "/etapi/notes/n1/worklogs", c.body);
    if (c.error.empty()) {
      ++started;
      EXPECT_EQ(reply.status, 200) << c.body << reply.body;
    } else {
      EXPECT_EQ(reply.body, invalid(c.error)) << c.body;
    }
  }
  // Four cases are accepted, so there must be four worklogs and four events; a refusal adds
  // neither.
  EXPECT_EQ(worklogs().size(), started);
  // The quote was sent as "  fox  " and is stored trimmed.
  EXPECT_EQ(worklogs()[0]["quote"], "fox");
  EXPECT_EQ(events().size(), started);
  // A missing note is answered before the body's fields are looked at.
  EXPECT_EQ(send_json("POST", "/etapi/notes/none/worklogs", R"({"quote":""})").body, not_found());
}

TEST_F(WorklogsTest, AnswerShapeAndLimit) {
  note("the fox");
  const HttpReply reply = send_json("POST", "/etapi/notes/n1/worklogs", R"({"quote":"fox","description":"d","entry":"first"})");
  ASSERT_EQ(reply.status, 200);
  const json::Value worklog = *json::read_value(reply.body);
  const std::string id = worklog["id"].get<std::string>();
  const std::string entry_id = worklog["entries"][0]["id"].get<std::string>();
  // Two characters of prefix and 36 of id.
  EXPECT_EQ(id.size(), 38u);
  EXPECT_TRUE(id.starts_with("w-"));
  EXPECT_TRUE(entry_id.starts_with("m-"));
  // The worklog and its first entry must not share one generated id under two prefixes.
  EXPECT_NE(id.substr(2), entry_id.substr(2));
  // Both are created by the same request and carry one time stamp.
  EXPECT_EQ(worklog["created_at"], worklog["entries"][0]["created_at"]);
  EXPECT_EQ(reply.body, json::write_compact(worklog));
  // The list must show the worklog just as the answer to its creation did.
  EXPECT_EQ(worklogs(), json::Value::array({worklog}));

  json::Value full = json::Value::array();
  for (int i = 0; i < 500; ++i) full.push_back(json::Value{{"id", "t" + std::to_string(i)}});
  note("the fox", full);
  // The quote is empty too, so this answer shows that the limit is checked before the fields.
  EXPECT_EQ(send_json("POST", "/etapi/notes/n1/worklogs", R"({"quote":""})").body, invalid("A note can have at most 500 worklogs"));
}

TEST_F(WorklogsTest, EntriesAndDeletion) {
  // The stored threads are awkward on purpose: messages that are no list, an id used twice, and an
  // id that is a number.
  note("the fox", json::Value::parse(R"([{"id":"w1","messages":"odd"},{"id":"w1"},{"id":7},{"id":"w2"}])"));
  EXPECT_EQ(send_json("POST", "/etapi/notes/n1/worklogs/none/entries", R"({"body":"x"})").body, invalid("No such worklog"));
  // With both faults present, the empty entry is reported before the unknown worklog.
  EXPECT_EQ(send_json("POST", "/etapi/notes/n1/worklogs/none/entries", R"({"body":""})").body, invalid("Empty entry"));
  // The stored id is the number 7, which the text "7" from the path must not match.
  EXPECT_EQ(send_json("POST", "/etapi/notes/n1/worklogs/7/entries", R"({"body":"x"})").body, invalid("No such worklog"));
  EXPECT_EQ(send_json("POST", "/etapi/notes/n1/worklogs/w1/entries", R"({"entry":"x"})").body,
            invalid("Json deserialize error: missing field `body` at line 1 column 13"));
  const HttpReply added = send_json("POST", "/etapi/notes/n1/worklogs/w1/entries", R"([" padded "])");
  ASSERT_EQ(added.status, 200) << added.body;
  const json::Value entry = *json::read_value(added.body);
  EXPECT_EQ(entry["body"], " padded ");
  // The first of the two w1 threads gets the entry, and its odd messages value gives way to a list
  // holding just that entry. The second stays empty.
  EXPECT_EQ(worklogs()[0]["entries"], json::Value::array({entry}));
  EXPECT_EQ(worklogs()[1]["entries"], json::Value::array());
  EXPECT_EQ(events().size(), 1u);

  // Deleting takes both threads with the id w1, which leaves two of the four, so a second attempt
  // finds nothing.
  EXPECT_EQ(request("DELETE", "/etapi/notes/n1/worklogs/w1").body, R"({"deleted":true})");
  EXPECT_EQ(worklogs().size(), 2u);
  EXPECT_EQ(request("DELETE", "/etapi/notes/n1/worklogs/w1").body, not_found());
  EXPECT_EQ(request("DELETE", "/etapi/notes/n1/worklogs/7").body, not_found());
  // One event for the added entry and one for the deletion; the failed requests add none.
  EXPECT_EQ(events().size(), 2u);
}

TEST_F(WorklogsTest, ParallelEntriesAreAllKept) {
  note("the fox", json::Value::parse(R"([{"id":"w1","messages":[]}])"));
  std::vector<std::thread> clients;
  // Sized before the threads start, so each one writes its own element and the vector never moves
  // under them.
  std::vector<int> statuses(100);
  for (int i = 0; i < 100; ++i) {
    // The index is captured by value because the loop changes it while the threads run.
    clients.emplace_back([&, i] {
      statuses[i] = send_json("POST", "/etapi/notes/n1/worklogs/w1/entries", R"({"body":"e)" + std::to_string(i) + R"("})").status;
    });
  }
  // The statuses may be read only once all threads have finished.
  for (auto& client : clients) client.join();
  for (int status : statuses) {
    EXPECT_EQ(status, 200);
  }
  const json::Value entries = worklogs()[0]["entries"];
  ASSERT_EQ(entries.size(), 100u);
  // Sets drop duplicates, so 100 ids and 100 bodies prove that no entry was overwritten or stored
  // twice and no id was reused.
  std::set<std::string> ids, bodies;
  for (const auto& item : entries) {
    ids.insert(item["id"].get<std::string>());
    bodies.insert(item["body"].get<std::string>());
  }
  EXPECT_EQ(ids.size(), 100u);
  EXPECT_EQ(bodies.size(), 100u);
  EXPECT_EQ(events().size(), 100u);
}

}  // namespace
}  // namespace torvane::etapi
