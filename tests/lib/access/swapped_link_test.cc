// A second thread swaps a real folder and a link to a folder outside with RENAME_EXCHANGE, as an
// attacker with write access to the folder would, while the commands run on the folder's name
// hundreds of times. Whatever each reply says, nothing outside may be created, changed, moved,
// deleted or shown; and each command must now and then have done its work, or a gate that refused
// everything would pass.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <string>

#include "cmd/folder/linked_fixture.h"
#include "lib/access/link_swapper.h"

namespace torvane::testing {
namespace {

namespace fs = std::filesystem;

constexpr int kRounds = 300;

// root/real (a folder), root/alt -> outside, root/dest; the same entry names in real and
// outside, so a command sent outside would find its entry there.
class SwappedLink : public LinkedFixture {
 protected:
  SwappedLink() {
    fs::create_directories(root() / "real");
    fs::create_directories(root() / "dest");
    fs::create_directory_symlink(outside(), root() / "alt");
    for (const auto* folder : {"real", "outside"}) {
      const fs::path at = std::string(folder) == "real" ? root() / "real" : outside();
      for (int i = 0; i < kRounds; ++i) {
        for (const char* kind : {"r", "m", "p", "t"}) touch(at / (kind + std::to_string(i)), folder);
      }
    }
    touch(outside() / "marker-outside.md", "secret");
  }

  // Runs `round` kRounds times while the swap runs; outside must be exactly as before, and every
  // command the rounds counted must have succeeded at least once.
  void race(const std::function<void(int)>& round) {
    const auto before = snapshot(outside());
    Swapper swapper(root() / "real", root() / "alt");
    for (int i = 0; i < kRounds; ++i) round(i);
    EXPECT_GT(swapper.stop(), 0);
    EXPECT_EQ(snapshot(outside()), before);
    EXPECT_TRUE(fs::is_symlink(root() / "alt"));
    EXPECT_FALSE(succeeded_.empty());
    for (const auto& [what, count] : succeeded_) EXPECT_GT(count, 0) << what << " never did its work";
  }

  // A reply of a round, counted under `what` when it says the work was done (by default, any
  // answer that is no error).
  std::string counted(const std::string& what, std::string reply, std::string_view done = "ok: ") {
    int& count = succeeded_[what];
    if (reply.starts_with(done)) ++count;
    return reply;
  }

  std::map<std::string, int> succeeded_;

  ScopedEnv trash_home_{"XDG_DATA_HOME", (base() / "data").string()};
};

TEST_F(SwappedLink, ChangesNeverLandOutside) {
  race([&](int i) {
    const std::string n = std::to_string(i);
    counted("create", call_root("folder_create_file", {{"parent", names({"real"})}, {"name", "c" + n}, {"content", "x"}}));
    counted("mkdir", call_root("folder_mkdir", {{"parent", names({"real"})}, {"name", "d" + n}}));
    counted("rename", call_root("folder_rename", {{"rel", names({"real", ("r" + n).c_str()})}, {"name", "renamed" + n}}));
    counted("move", call_root("folder_move", {{"rel", names({"real", ("m" + n).c_str()})}, {"dest", names({"dest"})}}));
  });
}

TEST_F(SwappedLink, DeletionsNeverTakeAnythingOutside) {
  bool answer_queued = false;
  race([&](int i) {
    const std::string n = std::to_string(i);
    // A refusal before the dialog leaves its answer queued for the next dialog.
    if (!answer_queued) fixture_.shell.queue_dialog_answer("Delete Permanently");
    const std::size_t shown = fixture_.shell.dialogs().size();
    counted("permanent delete", call_root("folder_delete", {{"rel", names({"real", ("p" + n).c_str()})}, {"permanent", true}}),
            "ok: true");
    answer_queued = fixture_.shell.dialogs().size() == shown;
    counted("trash", call_root("folder_delete", {{"rel", names({"real", ("t" + n).c_str()})}, {"permanent", false}}),
            "ok: true");
  });
  // Some of them did go: the race did not just refuse everything.
  EXPECT_LT(std::distance(fs::directory_iterator(root() / "real"), fs::directory_iterator()), 4 * kRounds);
}

TEST_F(SwappedLink, LooseFileDeletionsNeverTakeAnythingOutside) {
  bool answer_queued = false;
  race([&](int i) {
    if (!answer_queued) fixture_.shell.queue_dialog_answer("Delete Permanently");
    const std::size_t shown = fixture_.shell.dialogs().size();
    json::Value paths = json::Value::array();
    paths.push_back((root() / "real" / ("p" + std::to_string(i))).string());
    counted("delete", fixture_.call("delete_files", Body(json::Value{{"paths", paths}})), "ok: {\"cancelled\":false,\"deleted\":[\"");
    answer_queued = fixture_.shell.dialogs().size() == shown;
  });
}

TEST_F(SwappedLink, ListingsAndSearchesNeverShowWhatIsOutside) {
  race([&](int) {
    const std::string listing = counted("list", call_root("list_folder", {{"rel", names({"real"})}}));
    EXPECT_EQ(listing.find("marker-outside"), std::string::npos) << listing;
    const std::string found = counted("find", call_root("find_in_folder", {{"query", "marker"}}));
    EXPECT_EQ(found, "ok: {\"paths\":[],\"truncated\":false}");
  });
}

// A granted folder below the home folder whose dot-name needs the grant, and a private folder
// beside it that has none: a read or write sent there would need a prompt, which is refused.
class SwappedLinkInGrant : public LinkedFixture {
 protected:
  SwappedLinkInGrant() {
    fs::create_directories(granted() / "real");
    fs::create_directories(secret());
    fs::create_directory_symlink(secret(), granted() / "alt");
    touch(granted() / "real" / "note.md", "inside");
    touch(secret() / "note.md", "secret");
    fixture_.shell.queue_dialog_answer("Allow folder");
    EXPECT_TRUE(call_root("list_folder", {{"root", granted().string()}, {"rel", names({})}}).starts_with("ok: "));
  }
  fs::path granted() const { return home() / ".granted"; }
  fs::path secret() const { return home() / ".private"; }
};

TEST_F(SwappedLinkInGrant, ReadsAndWritesStayInTheGrantedFolder) {
  const auto before = snapshot(secret());
  int read_inside = 0;
  int written_inside = 0;
  {
    Swapper swapper(granted() / "real", granted() / "alt");
    for (int i = 0; i < kRounds; ++i) {
      const std::string note = (granted() / "real" / "note.md").string();
      for (const char* command : {"read_file", "read_text_file", "read_file_base64"}) {
        const std::string read = call_path(command, note);
        EXPECT_EQ(read.find("secret"), std::string::npos) << command << ": " << read;
        EXPECT_EQ(read.find("c2VjcmV0"), std::string::npos) << command << ": " << read;  // Base64
        if (read.starts_with("ok: ")) ++read_inside;
      }
      for (const std::string& path : {(granted() / "real" / ("w" + std::to_string(i) + ".md")).string(), note}) {
        if (call_path("write_file", path, {{"content", "inside"}}).starts_with("ok: ")) ++written_inside;
      }
    }
    EXPECT_GT(swapper.stop(), 0);
  }
  EXPECT_EQ(snapshot(secret()), before);
  EXPECT_GT(read_inside, 0);
  EXPECT_GT(written_inside, 0);
}

}  // namespace
}  // namespace torvane::testing
