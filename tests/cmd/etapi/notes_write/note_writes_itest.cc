// Creating, updating and deleting notes through a real socket: answers byte for byte, the
// change event before each successful answer and none for a refusal, and stores left as they
// were by every refused or failed request.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "cmd/etapi/agent_fixture.h"
#include "cmd/notes/tab_commands.h"
#include "util/io_faults.h"

namespace torvane::etapi {
namespace {

using testing::HttpReply;

// Sends create, update and delete requests over HTTP and compares the answers with the files on
// disk, the in-memory notes state and the events the shell recorded. A note lives in two files,
// its tab file and the session index, so several tests make a write fail through
// block_atomic_write or arm_io_fault and check what became of the other file. The page's side is
// played by calling save_session_index directly. Events pile up within a test, so a later check
// expects the earlier ones too.
class NoteWritesTest : public testing::AgentFixture {
 protected:
  // The id of a created note, checked to be a version 4 UUID.
  std::string created_id(const HttpReply& reply) {
    EXPECT_EQ(reply.status, 201) << reply.body;
    auto value = json::read_value(reply.body);
    // The check above does not stop the test, so an answer without a string id gives "" here
    // instead of an exception from get.
    if (!value || !(*value)["id"].is_string()) return "";
    const std::string id = (*value)["id"].get<std::string>();
    // The third group must start with the version digit 4 and the fourth with 8, 9, a or b, the
    // variant bits of a random UUID.
    EXPECT_TRUE(std::regex_match(id, std::regex("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$"))) << id;
    return id;
  }
  std::size_t tab_files() const {
    std::size_t count = 0;
    // Adds the comparison as 0 or 1, counting just names ending in .json; this iterator throws if
    // the folder does not exist.
    for (const auto& item : std::filesystem::directory_iterator(tabs())) count += item.path().extension() == ".json";
    return count;
  }
};

TEST_F(NoteWritesTest, CreateStoresTheNoteAndAnnouncesIt) {
  const HttpReply reply = send_json("POST", "/etapi/notes", R"({"title":"A"})");
  const std::string id = created_id(reply);
  EXPECT_EQ(reply.body, R"({"category_id":null,"content":"","group":null,"id":")" + id + R"(","title":"A"})");
  // The event was sent before the answer left.
  EXPECT_EQ(events(), std::vector<std::string>{"created " + id});
  EXPECT_EQ(file(tab(id)),
            R"({"title":"A","content":"","file_path":"","is_dirty":false,"group":null,"color":null,"threads":[],"highlights":[],"images":{}})");
  EXPECT_EQ(file(index_path()), R"([{"id":")" + id +
                                    R"(","title":"A","file_path":"","group":null,"color":null,"category_id":null,"type":null,"shell_profile":null}])");
  EXPECT_EQ(get("/etapi/notes/" + id).body, R"({"category_id":null,"content":"","group":null,"id":")" + id + R"(","title":"A"})");

  const HttpReply array = send_json("POST", "/etapi/notes", R"([" spaced ","body\n",""," X / Y "])");
  // An array body fills the fields by position: title, content, category_id, group. The title
  // keeps its spaces, the empty category stays "" and is not turned into null, and " X / Y " is
  // trimmed around each name to "X/Y".
  const std::string second = created_id(array);
  EXPECT_EQ(array.body, R"({"category_id":"","content":"body\n","group":"X/Y","id":")" + second + R"(","title":" spaced "})");
  // The list leaves out null fields: the first note shows id and title alone, the second also its
  // empty category_id and its group.
  EXPECT_EQ(get("/etapi/notes").body, R"([{"id":")" + id + R"(","title":"A"},{"id":")" + second +
                                          R"(","title":" spaced ","category_id":"","group":"X/Y"}])");
}

TEST_F(NoteWritesTest, CreateRefusalsWriteNothingAndSendNoEvent) {
  write(data() / "categories.json",
        R"({"categories":[{"id":"w","name":"W","color":""}],"active_id":null,)"
        R"("folders":[{"id":"f","category_id":"w","group":"Code","root":"/r"}]})");
  struct Case {
    std::string body;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"{}", "Json deserialize error: missing field `title` at line 1 column 2"},
      {R"({"title":null})", "Json deserialize error: invalid type: null, expected a string at line 1 column 13"},
      {"[]", "Json deserialize error: invalid length 0, expected struct CreateReq with 4 elements at line 1 column 2"},
      {R"({"title":"a","title":"b"})", "Json deserialize error: duplicate field `title` at line 1 column 20"},
      {R"({"title":"a","group":"A//B"})", "Invalid group \"A//B\": empty name (use \"A/B\" for a subgroup)"},
      {R"({"title":"a","category_id":"nope"})", "No workspace with id \"nope\" (GET /etapi/workspaces)"},
      {R"({"title":"a","category_id":"w","group":"Code/src"})",
       "\"Code\" is a linked folder (real folders on disk); notes can't be placed in or moved around it"},
  };
  // Columns count from 1 to the last character the parser took in: in {"title":null} the null ends
  // at column 13, and in the duplicate case the second key closes at 20. The last case is refused
  // because "Code/src" lies under the group linked in workspace w.
  for (const Case& c : cases) {
    const HttpReply reply = send_json("POST", "/etapi/notes", c.body);
    EXPECT_EQ(reply.status, 400) << c.body;
    EXPECT_EQ(reply.body, invalid(c.error)) << c.body;
  }
  EXPECT_EQ(tab_files(), 0u);
  EXPECT_FALSE(std::filesystem::exists(index_path()));
  EXPECT_TRUE(events().empty());
  // The same group outside the folder's workspace is fine, and a blank group is no group.
  const HttpReply other = send_json("POST", "/etapi/notes", R"({"title":"a","group":"Code/src"})");
  EXPECT_EQ(other.status, 201);
  const HttpReply blank = send_json("POST", "/etapi/notes", R"({"title":"a","group":"   "})");
  EXPECT_NE(blank.body.find(R"("group":null)"), std::string::npos) << blank.body;
}

TEST_F(NoteWritesTest, CreateWhoseIndexWriteFailsLeavesNothingBehind) {
  block_atomic_write(index_path(), 1);  // the tab file is written first, the index second
  const HttpReply reply = send_json("POST", "/etapi/notes", R"({"title":"A"})");
  EXPECT_EQ(reply.status, 500);
  EXPECT_TRUE(reply.body.starts_with(R"({"code":"internal","error":"write session index: )")) << reply.body;
  // The tab file had been written by then, so a count of zero means the failed create removed it
  // again.
  EXPECT_EQ(tab_files(), 0u);
  EXPECT_TRUE(events().empty());
  // The id must leave this set too, since page saves carry over entries for notes the agents
  // created.
  notes_lock().with_lock([](NotesState& state) { EXPECT_TRUE(state.agent_created_tab_ids.empty()); });
  EXPECT_EQ(get("/etapi/notes").body, "[]");
}

TEST_F(NoteWritesTest, PageIndexSaveKeepsAgentCreatedNotes) {
  write_index(json::Value::array({entry("page1", "Page")}));
  write_tab("page1", "Page", "x");
  const std::string id = created_id(send_json("POST", "/etapi/notes", R"({"title":"Agent"})"));
  // The page saves the index it knows, which does not hold the agent's note yet.
  ASSERT_TRUE(save_session_index(notes_lock(), {TabMeta{.id = "page1", .title = "Page renamed", .file_path = ""}}));
  // The page's entries come first with their new titles, and the agent's note is added behind
  // them.
  EXPECT_EQ(get("/etapi/notes").body,
            R"([{"id":"page1","title":"Page renamed"},{"id":")" + id + R"(","title":"Agent"}])");
  // Once the page has saved it, the note is the page's like any other.
  ASSERT_TRUE(save_session_index(notes_lock(), {TabMeta{.id = id, .title = "Agent", .file_path = ""}}));
  // The save just above held the note's id, which ended its protection, so this empty save removes
  // it.
  ASSERT_TRUE(save_session_index(notes_lock(), {}));
  EXPECT_EQ(get("/etapi/notes").body, "[]");
}

TEST_F(NoteWritesTest, DeleteThenNotFound) {
  // Two entries share the id n1, the second with a file path, and "gone" is in the index without a
  // tab file.
  write_index(json::Value::array({entry("n1", "One"), entry("n1", "Same id on disk", "/d.md"), entry("n2", "Two"),
                                  entry("gone", "No tab")}));
  write_tab("n1", "One", "x");
  write_tab("n2", "Two", "y");
  const HttpReply deleted = request("DELETE", "/etapi/notes/n1");
  EXPECT_EQ(deleted.status, 200);
  EXPECT_EQ(deleted.body, R"({"deleted":true})");
  EXPECT_EQ(events(), std::vector<std::string>{"deleted n1"});
  EXPECT_FALSE(std::filesystem::exists(tab("n1")));
  // Only the entry agents could see goes; the file tab with the same id stays the page's.
  EXPECT_EQ(file(index_path()),
            R"([{"id":"n1","title":"Same id on disk","file_path":"/d.md","group":null,"color":null,"category_id":null,"type":null,"shell_profile":null},)"
            R"({"id":"n2","title":"Two","file_path":"","group":null,"color":null,"category_id":null,"type":null,"shell_profile":null},)"
            R"({"id":"gone","title":"No tab","file_path":"","group":null,"color":null,"category_id":null,"type":null,"shell_profile":null}])");
  // A deleted id, one of 65 characters, one with a dot and an unknown one get the same 404 body,
  // so the answer does not tell them apart.
  for (std::string id : {std::string("n1"), std::string(65, 'a'), std::string("a.b"), std::string("unknown")}) {
    const HttpReply again = request("DELETE", "/etapi/notes/" + id);
    EXPECT_EQ(again.status, 404) << id;
    EXPECT_EQ(again.body, not_found()) << id;
  }
  // A missing tab file does not fail the delete: the index entry goes and the event is sent.
  EXPECT_EQ(request("DELETE", "/etapi/notes/gone").status, 200);
  EXPECT_EQ(events(), (std::vector<std::string>{"deleted n1", "deleted gone"}));
}

TEST_F(NoteWritesTest, DeleteOfAnUnsavedAgentNoteForgetsIt) {
  const std::string id = created_id(send_json("POST", "/etapi/notes", R"({"title":"Agent"})"));
  EXPECT_EQ(request("DELETE", "/etapi/notes/" + id).status, 200);
  notes_lock().with_lock([](NotesState& state) { EXPECT_TRUE(state.agent_created_tab_ids.empty()); });
  // With the id forgotten, an empty page save has nothing to carry over and writes an empty list.
  ASSERT_TRUE(save_session_index(notes_lock(), {}));
  EXPECT_EQ(file(index_path()), "[]");
}

// Notes that come and go leave nothing in the store's memory: the caches hold what exists.
TEST_F(NoteWritesTest, CreatedAndDeletedNotesLeaveNoCacheEntries) {
  write_index(json::Value::array({entry("kept", "Kept")}));
  write_tab("kept", "Kept", "x");
  ASSERT_EQ(get("/etapi/search?q=x").status, 200);
  for (int round = 0; round < 50; ++round) {
    const std::string id = created_id(send_json("POST", "/etapi/notes", R"({"title":"Passing","content":"p"})"));
    // Reading and searching between create and delete gives the note the chance to enter the
    // caches, so the delete has something to clear.
    ASSERT_EQ(get("/etapi/notes/" + id).status, 200);
    ASSERT_EQ(get("/etapi/search?q=passing").status, 200);
    ASSERT_EQ(request("DELETE", "/etapi/notes/" + id).status, 200);
  }
  notes_lock().with_lock([](NotesState& state) {
    EXPECT_EQ(state.tab_cache.size(), 1u);
    EXPECT_TRUE(state.tab_cache.contains("kept"));
    EXPECT_TRUE(state.agent_created_tab_ids.empty());
    // Inside the lambda a failed ASSERT returns from the lambda alone; it stops the line below
    // from dereferencing an empty cache.
    ASSERT_TRUE(state.session_index_cache);
    EXPECT_EQ(state.session_index_cache->size(), 1u);
  });
}

TEST_F(NoteWritesTest, FailedDeletesChangeNothing) {
  write_index(json::Value::array({entry("n1", "One"), entry("n2", "Two")}));
  write_tab("n2", "Two", "y");
  // A folder where the tab file should be cannot be unlinked.
  std::filesystem::create_directories(tab("n1") / "inside");
  const HttpReply refused = request("DELETE", "/etapi/notes/n1");
  EXPECT_EQ(refused.status, 500);
  // The raw string needs the x delimiter because the message holds )" itself, which would end a
  // plain one.
  EXPECT_EQ(refused.body, R"x({"code":"internal","error":"Is a directory (os error 21)"})x");
  // The index write fails: the tab file comes back and the note can still be read.
  EXPECT_EQ(get("/etapi/notes/n2").status, 200);
  // No count is given, unlike for create: a delete unlinks the tab file, so the index is its first
  // atomic write.
  block_atomic_write(index_path());
  const HttpReply failed = request("DELETE", "/etapi/notes/n2");
  EXPECT_EQ(failed.status, 500);
  EXPECT_TRUE(failed.body.starts_with(R"({"code":"internal","error":"write session index: )")) << failed.body;
  EXPECT_EQ(get("/etapi/notes/n2").body, R"({"category_id":null,"content":"y","group":null,"id":"n2","title":"Two"})");
  EXPECT_TRUE(events().empty());
}

TEST_F(NoteWritesTest, UpdateTitleContentAndPlacement) {
  write(data() / "categories.json",
        R"({"categories":[{"id":"w","name":"W","color":""}],"active_id":null,)"
        R"("folders":[{"id":"f","category_id":"w","group":"Code","root":"/r"}]})");
  // Written with spaces, so any rewrite of the index shows.
  const std::string index = R"([ {"id":"n1","title":"T","file_path":"","group":"Code","category_id":null} ])";
  write(index_path(), index);
  write_tab("n1", "T", "c");
  struct Case {
    std::string body;
    int status;
    std::string answer;
    bool index_written;
  };
  // The note as it stands at the start; the first three bodies change nothing and must answer with
  // it.
  const std::string body_null = R"({"category_id":null,"content":"c","group":"Code","id":"n1","title":"T"})";
  const std::vector<Case> cases = {
      {"{}", 200, body_null, false},
      {R"({"title":null,"content":null})", 200, body_null, false},
      {"[]", 200, body_null, false},
      {R"({"content":"new"})", 200, R"({"category_id":null,"content":"new","group":"Code","id":"n1","title":"T"})", false},
      {R"({"category_id":"w"})", 400,
       invalid("\"Code\" is a linked folder (real folders on disk); notes can't be placed in or moved around it"), false},
      {R"({"category_id":" "})", 400, invalid("No workspace with id \" \" (GET /etapi/workspaces)"), false},
      {R"({"group":"A//B"})", 400, invalid("Invalid group \"A//B\": empty name (use \"A/B\" for a subgroup)"), false},
      {R"({"title":"a","title":"b"})", 400, invalid("Json deserialize error: duplicate field `title` at line 1 column 20"), false},
      {R"({"group":" A / B ","category_id":"w"})", 200, R"({"category_id":"w","content":"new","group":"A/B","id":"n1","title":"T"})", true},
      {R"({"group":"   "})", 200, R"({"category_id":"w","content":"new","group":null,"id":"n1","title":"T"})", true},
      {R"(["","text"])", 200, R"({"category_id":"w","content":"text","group":null,"id":"n1","title":""})", true},
      {R"({"category_id":""})", 200, R"({"category_id":null,"content":"text","group":null,"id":"n1","title":""})", true},
  };
  std::size_t successes = 0;
  // The cases build on each other against one note. "new" from the fourth shows up in later
  // answers, and {"category_id":"w"} is refused since the stored group "Code" would land on the
  // folder linked in w; moving to "A/B" in the same request as the workspace passes.
  for (const Case& c : cases) {
    const std::string before = file(index_path());
    const HttpReply reply = send_json("PUT", "/etapi/notes/n1", c.body);
    EXPECT_EQ(reply.status, c.status) << c.body;
    EXPECT_EQ(reply.body, c.answer) << c.body;
    // Content lives in the tab file, so a change of it alone leaves the index bytes as they were,
    // while a new title, group or workspace rewrites them.
    EXPECT_EQ(file(index_path()) != before, c.index_written) << c.body;
    successes += c.status == 200;
    // An update that changes nothing still sends its event: after {}, the nulls and [] there are
    // three. A refusal adds none.
    EXPECT_EQ(events().size(), successes) << c.body;
  }
  // The placement changes the index entry only; the tab file keeps its own group.
  EXPECT_EQ(file(tab("n1")),
            R"({"title":"","content":"text","file_path":"","is_dirty":false,"group":null,"color":null,"threads":[],"highlights":[],"images":{}})");
  for (std::string id : {std::string(65, 'a'), std::string("a.b"), std::string("unknown")}) {
    EXPECT_EQ(send_json("PUT", "/etapi/notes/" + id, R"({"title":"x"})").body, not_found()) << id;
  }
  EXPECT_EQ(events().size(), successes);
}

TEST_F(NoteWritesTest, UpdateOfANoteInAMissingWorkspace) {
  write_index(json::Value::array({entry("n1", "T", "", {{"category_id", "lost"}})}));
  write_tab("n1", "T", "c");
  // The new group is judged together with the stored workspace "lost", so a request that does not
  // name the workspace is still refused for it.
  EXPECT_EQ(send_json("PUT", "/etapi/notes/n1", R"({"group":"G"})").body,
            invalid("No workspace with id \"lost\" (GET /etapi/workspaces)"));
  // A title alone does not place the note, so the missing workspace is no obstacle.
  EXPECT_EQ(send_json("PUT", "/etapi/notes/n1", R"({"title":"New"})").status, 200);
  EXPECT_EQ(send_json("PUT", "/etapi/notes/n1", R"({"group":"G","category_id":null})").body,
            R"({"category_id":null,"content":"c","group":"G","id":"n1","title":"New"})");
}

TEST_F(NoteWritesTest, FailedUpdateWritesChangeNothing) {
  write_index(json::Value::array({entry("n1", "T", "", {{"group", "Old"}})}));
  write_tab("n1", "T", "c");
  const std::string index = file(index_path());
  const std::string tab_text = file(tab("n1"));
  // The tab file cannot be written: the placement is not kept either.
  block_atomic_write(tab("n1"));
  // Both title and group change here, so the index would need writing too; it must still hold its
  // old bytes afterwards.
  const HttpReply tab_failed = send_json("PUT", "/etapi/notes/n1", R"({"title":"New","group":"G"})");
  EXPECT_EQ(tab_failed.status, 500);
  EXPECT_TRUE(tab_failed.body.starts_with(R"({"code":"internal","error":"write tab n1: )")) << tab_failed.body;
  EXPECT_EQ(file(index_path()), index);
  // The index cannot be written after the tab file was: the tab file is put back.
  block_atomic_write(index_path(), 1);
  // The title has to change: with new content alone the index would not be written and nothing
  // would fail.
  const HttpReply index_failed = send_json("PUT", "/etapi/notes/n1", R"({"title":"New","content":"changed"})");
  EXPECT_EQ(index_failed.status, 500);
  EXPECT_TRUE(index_failed.body.starts_with(R"({"code":"internal","error":"write session index: )")) << index_failed.body;
  EXPECT_EQ(file(tab("n1")), tab_text);
  EXPECT_EQ(file(index_path()), index);
  // Read through the server, this shows that no changed copy of the note or its entry stays in
  // memory.
  EXPECT_EQ(get("/etapi/notes/n1").body, R"({"category_id":null,"content":"c","group":"Old","id":"n1","title":"T"})");
  EXPECT_TRUE(events().empty());
}

// Where a failed write puts the note back and that fails too, the error says so: "failed"
// never hides a half-changed note.
TEST_F(NoteWritesTest, AFailedPutBackIsNamedInTheError) {
  write_index(json::Value::array({entry("n1", "T", ""), entry("n2", "U", "")}));
  write_tab("n1", "T", "c");
  write_tab("n2", "U", "d");
  struct Case {
    const char* name;
    const char* method;
    const char* target;
    const char* body;
    std::uint64_t failing_rename;  // the put-back's rename, the index write being blocked first
    const char* said;
  };
  // The second case works on n2, since the first leaves n1 half changed on purpose.
  const Case cases[] = {
      {"update", "PUT", "/etapi/notes/n1", R"({"title":"New","content":"changed"})", 2,
       "; putting the note back failed: write tab n1: Input/output error (os error 5)"},
      {"delete", "DELETE", "/etapi/notes/n2", "", 1,
       "; putting the note back failed: write tab n2: Input/output error (os error 5)"},
  };
  for (const Case& c : cases) {
    // An update writes the tab file before the index, so one write is let through; a delete writes
    // the index first, so none is.
    block_atomic_write(index_path(), std::string_view(c.method) == "PUT" ? 1 : 0);
    // For the update, rename 1 is the tab file's write and rename 2 the put-back; the delete has
    // made no rename before its put-back, so there it is 1.
    arm_io_fault(IoStep::Rename, c.failing_rename, EIO);
    const HttpReply reply = std::string_view(c.method) == "PUT" ? send_json(c.method, c.target, c.body)
                                                                 : request(c.method, c.target);
    disarm_io_faults();
    EXPECT_EQ(reply.status, 500) << c.name;
    EXPECT_TRUE(reply.body.starts_with(R"({"code":"internal","error":"write session index: )")) << c.name << ": " << reply.body;
    EXPECT_NE(reply.body.find(c.said), std::string::npos) << c.name << ": " << reply.body;
  }
}

// Placement is judged on the workspaces and linked folders the file holds: a read the system
// refused is the store's failure (500) for the writes that judge it and for the reads that list
// it, never an empty record that would let a note into a linked folder's group.
TEST_F(NoteWritesTest, ARefusedCategoriesReadIsTheStoresFailure) {
  write(data() / "categories.json",
        R"({"categories":[{"id":"w","name":"W","color":""}],"active_id":null,)"
        R"("folders":[{"id":"f","category_id":"w","group":"Code","root":"/r"}]})");
  const std::string id = created_id(send_json("POST", "/etapi/notes", R"({"title":"n","category_id":"w","group":"G"})"));
  const std::string index_before = file(index_path());
  struct Case {
    const char* method;
    std::string target;
    const char* body;
  };
  const Case cases[] = {
      {"POST", "/etapi/notes", R"({"title":"a","category_id":"w","group":"Code/src"})"},
      {"POST", "/etapi/notes", R"({"title":"a","category_id":"w"})"},
      {"PUT", "/etapi/notes/" + id, R"({"group":"Code"})"},
      {"POST", "/etapi/groups/move", R"({"from":"G","to":"Code/G","workspace":"w"})"},
      {"GET", "/etapi/workspaces", ""},
      {"GET", "/etapi/groups?workspace=w", ""},
  };
  for (const Case& c : cases) {
    // The first open of each request fails with EMFILE, and the expected text shows it is the one
    // of categories.json. The POST without a group is among the cases because its workspace id is
    // looked up in the same file.
    arm_io_fault(IoStep::Open, 1, EMFILE);
    const HttpReply reply = std::string_view(c.method) == "GET" ? get(c.target) : send_json(c.method, c.target, c.body);
    disarm_io_faults();
    EXPECT_EQ(reply.status, 500) << c.method << " " << c.target;
    EXPECT_EQ(reply.body, R"x({"code":"internal","error":"read categories: Too many open files (os error 24)"})x")
        << c.method << " " << c.target;
  }
  // The one tab file is the note created above; the failed creates added none.
  EXPECT_EQ(tab_files(), 1u);
  EXPECT_EQ(file(index_path()), index_before);
  // Read again, the same requests are judged on what the file holds.
  EXPECT_EQ(send_json("POST", "/etapi/notes", R"({"title":"a","category_id":"w","group":"Code/src"})").status, 400);
  EXPECT_EQ(get("/etapi/workspaces").status, 200);
}

TEST_F(NoteWritesTest, AnswersStandWhenNoPageHearsTheEvent) {
  // With no page open the shell records no events, and create, update and delete must answer as
  // usual.
  uses_.shell.set_page_open(false);
  const HttpReply created = send_json("POST", "/etapi/notes", R"({"title":"A"})");
  const std::string id = created_id(created);
  EXPECT_EQ(send_json("PUT", "/etapi/notes/" + id, R"({"content":"x"})").status, 200);
  EXPECT_EQ(request("DELETE", "/etapi/notes/" + id).body, R"({"deleted":true})");
  EXPECT_TRUE(uses_.shell.events().empty());
}

}  // namespace
}  // namespace torvane::etapi
