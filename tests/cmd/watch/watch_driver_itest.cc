// Watching through the headless driver: another program's write is announced once, a save
// through write_file is not, and the watch stands for its path whatever real programs do to the
// folders on its way.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/driver.h"
#include "util/json.h"
#include "util/json_write.h"

namespace torvane {
namespace {

namespace fs = std::filesystem;
using testing::DriverSession;
using testing::read_file;
using testing::shell_quote;
using testing::TempDir;
using testing::write_file;

TEST(WatchThroughTheDriver, OutsideWritesAreAnnouncedOwnSavesAreNot) {
  TempDir data;
  TempDir files;
  const auto note = files / "note.md";
  testing::write_file(note, "first\n");
  DriverSession driver({{"APPDATA", data.path().string()}, {"TORVANE_NO_KEYRING", "1"}});

  const std::string path_json = json::Value(note.string()).dump();
  driver.send(R"({"cmd":"watch_file","args":{"path":)" + path_json + "}}");
  ASSERT_EQ(driver.next_line(), std::optional<std::string>(R"({"ok":null})"));

  testing::write_file(note, "changed outside\n");
  driver.send(R"({"wait":"file-changed","timeout_ms":10000})");
  auto event = driver.next_line();
  ASSERT_TRUE(event);
  auto value = json::read_value(*event);
  ASSERT_TRUE(value) << *event;
  EXPECT_EQ((*value)["event"], "file-changed");
  EXPECT_EQ((*value)["payload"]["content"], "changed outside\n");
  EXPECT_EQ((*value)["payload"]["format"], "text");

  // Writing outside the home folder asks first; the driver answers and shows the dialog.
  driver.send(R"({"dialog":"Allow"})");
  driver.send(R"({"cmd":"write_file","args":{"path":)" + path_json + R"(,"content":"saved here\n"}})");
  auto shown = driver.next_line();
  ASSERT_TRUE(shown && shown->starts_with(R"({"dialog":{"title":"Allow file access?")")) << shown.value_or("");
  EXPECT_NE(shown->find(R"("answer":"Allow")"), std::string::npos) << *shown;
  ASSERT_EQ(driver.next_line(), std::optional<std::string>(R"({"ok":null})"));
  driver.send(R"({"wait":"file-changed","timeout_ms":2000})");
  EXPECT_EQ(driver.next_line(), std::optional<std::string>(R"({"error":"timed out waiting for file-changed"})"));
  EXPECT_EQ(testing::read_file(note), "saved here\n");

  driver.send(R"({"cmd":"unwatch_file","args":{"path":)" + path_json + "}}");
  EXPECT_EQ(driver.next_line(), std::optional<std::string>(R"({"ok":true})"));
  driver.send(R"({"quit":true})");
}

// A driver whose files live in a scratch home that real programs change. Every announcement is
// checked against the bytes the watched path holds on disk once the program has ended.
class WatchedHome {
 public:
  // `user`: the driver runs as that user (through `wrapper`), who owns its home and data folders.
  explicit WatchedHome(const std::vector<std::string>& wrapper = {}, std::optional<uid_t> user = std::nullopt)
      : ready_(prepare(user)),
        driver_({{"APPDATA", (scratch_ / "data").string()},
                 {"HOME", home().string()},
                 {"TORVANE_NO_KEYRING", "1"},
                 {"GIT_CONFIG_GLOBAL", "/dev/null"},
                 {"GIT_CONFIG_NOSYSTEM", "1"}},
                wrapper) {}

  fs::path home() const { return fs::canonical(scratch_.path()) / "home"; }
  bool ready() const { return ready_; }
  static fs::path prepared(const fs::path& path) {
    fs::create_directories(path);
    return path;
  }

  // The command's reply; the events that come before it wait their turn.
  std::string call(const std::string& command, json::Value args) {
    driver_.send(json::write_compact(json::Value{{"cmd", command}, {"args", std::move(args)}}));
    for (;;) {
      auto line = driver_.next_line();
      if (!line) return "no reply";
      if (line->starts_with(R"({"event")")) events_.push_back(*line);
      else return *line;
    }
  }
  std::string watch(const fs::path& path) { return call("watch_file", json::Value{{"path", path.string()}}); }
  std::string unwatch(const fs::path& path) { return call("unwatch_file", json::Value{{"path", path.string()}}); }

  // The next event, within a generous time.
  std::optional<json::Value> next_event() {
    if (events_.empty()) {
      auto line = driver_.next_line(std::chrono::seconds(10));
      if (!line) return std::nullopt;
      events_.push_back(*line);
    }
    auto value = json::read_value(events_.front());
    events_.pop_front();
    if (!value) return json::Value("unreadable");
    return *value;
  }

  // The next event announces `path` with the bytes it holds now.
  void expect_announced(const fs::path& path) {
    auto event = next_event();
    ASSERT_TRUE(event) << "nothing announced for " << path;
    EXPECT_EQ((*event)["event"], "file-changed") << event->dump();
    EXPECT_EQ((*event)["payload"]["path"], path.string()) << event->dump();
    EXPECT_EQ((*event)["payload"]["content"], read_file(path)) << event->dump();
  }
  // Nothing is announced: a change of `marker` (watched) is the next event.
  void expect_quiet(const fs::path& marker) {
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    write_file(marker, "marker " + std::to_string(++markers_));
    expect_announced(marker);
  }

  // A shell command in `folder`, as a user runs it.
  static void run(const fs::path& folder, const std::string& command) {
    const std::string line = "cd " + shell_quote(folder.string()) + " && { " + command + "; } >/dev/null 2>&1";
    ASSERT_EQ(std::system(line.c_str()), 0) << command;
  }

  void quit() { driver_.send(R"({"quit":true})"); }

 private:
  bool prepare(std::optional<uid_t> user) {
    fs::create_directories(home());
    if (!user) return true;
    fs::create_directory(scratch_ / "data");
    ::chmod(scratch_.path().c_str(), 0755);
    ::chmod((scratch_ / "data").c_str(), 0700);
    return ::chown(home().c_str(), *user, *user) == 0 && ::chown((scratch_ / "data").c_str(), *user, *user) == 0;
  }

  TempDir scratch_;
  bool ready_;
  DriverSession driver_;
  std::deque<std::string> events_;
  int markers_ = 0;
};

constexpr const char* kVim = "vim -Nu NONE -n -es";

// The watched file's folder and its ancestors changed by the programs users run: each change
// at the path is announced with the bytes it holds, nothing from a folder that left the path
// is, an own save stays silent and the saved bytes restored later are announced, and watching
// the path again after each step answers ok and goes on watching it.
TEST(WatchThroughTheDriver, EveryChangeAtThePathIsAnnouncedWithItsBytes) {
  WatchedHome tree;
  const fs::path repo = WatchedHome::prepared(tree.home() / "docs" / "repo");
  const fs::path backup = WatchedHome::prepared(tree.home() / "docs" / "backup" / "sub");
  const fs::path file = repo / "d" / "sub" / "x.md";
  const fs::path marker = tree.home() / "docs" / "marker.md";
  write_file(backup / "x.md", "from the backup\n");
  write_file(marker, "marker 0");
  const std::string git = "git -c user.name=t -c user.email=t@example.invalid -c init.defaultBranch=main";
  WatchedHome::run(repo, git + " init -q && mkdir -p d/sub && printf 'v1\\n' > d/sub/x.md && " + git +
                             " add -A && " + git + " commit -qm one && " + git + " checkout -qb gone && " + git +
                             " rm -rq d/sub && " + git + " commit -qm gone && " + git + " checkout -q main && " + git +
                             " checkout -qb back && printf 'restored by git\\n' > d/sub/x.md && " + git +
                             " commit -qam back && " + git + " checkout -q main");
  ASSERT_EQ(tree.watch(file), R"({"ok":null})");
  ASSERT_EQ(tree.watch(marker), R"({"ok":null})");

  enum class Then { Announced, Quiet };
  struct Step {
    std::string command;  // run in the repository
    Then then;
  };
  const Step steps[] = {
      // A checkout of a branch without the folder, and back to one where the file holds new bytes.
      {git + " checkout -fq gone", Then::Quiet},
      {git + " checkout -fq back", Then::Announced},
      {git + " checkout -fq main", Then::Announced},
      // The folder removed and made again.
      {"rm -rf d/sub && mkdir d/sub && echo v3 > d/sub/x.md", Then::Announced},
      // Renamed away and a new one made; edits in the old one, by the shell and by vim, are not
      // the path's.
      {"mv d/sub d/sub.old && mkdir d/sub && echo 'new folder' > d/sub/x.md", Then::Announced},
      {"echo 'edit in the old folder' >> d/sub.old/x.md", Then::Quiet},
      {std::string(kVim) + " -c 'call append(0, \"vim in the old folder\")' -c wq d/sub.old/x.md", Then::Quiet},
      // An ancestor renamed away and a new tree made in its name.
      {"mv d d.moved && mkdir -p d/sub && echo 'new tree' > d/sub/x.md", Then::Announced},
      {"echo 'edit in the moved tree' >> d.moved/sub/x.md", Then::Quiet},
      // rsync makes the folder again and its file under a temp name, renamed into place.
      {"rm -rf d/sub && rsync -a ../backup/sub d/", Then::Announced},
      // vim saving at the path, in place and by writing a new file.
      {std::string(kVim) + " -c 'set backupcopy=yes' -c 'call append(0, \"vim in place\")' -c wq d/sub/x.md", Then::Announced},
      {std::string(kVim) + " -c 'set backupcopy=no writebackup' -c 'call append(0, \"vim anew\")' -c wq d/sub/x.md", Then::Announced},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.command);
    WatchedHome::run(repo, step.command);
    if (step.then == Then::Announced) tree.expect_announced(file);
    else tree.expect_quiet(marker);
    ASSERT_EQ(tree.watch(file), R"({"ok":null})");
  }

  // The page saves, and at once the save is stashed away (announced: the committed bytes are
  // back) and popped (announced: the saved bytes are back, though they are the page's own).
  WatchedHome::run(repo, git + " reset -q --hard && " + git + " clean -fdq");
  tree.expect_announced(file);
  ASSERT_EQ(read_file(file), "v1\n");
  ASSERT_EQ(tree.call("write_file", json::Value{{"path", file.string()}, {"content", "saved by the page\n"}}), R"({"ok":null})");
  WatchedHome::run(repo, git + " stash -q");
  tree.expect_announced(file);
  EXPECT_EQ(read_file(file), "v1\n");
  WatchedHome::run(repo, git + " stash pop -q");
  tree.expect_announced(file);
  EXPECT_EQ(read_file(file), "saved by the page\n");
  ASSERT_EQ(tree.watch(file), R"({"ok":null})");
  // An own save read as itself stays silent.
  ASSERT_EQ(tree.call("write_file", json::Value{{"path", file.string()}, {"content", "saved again\n"}}), R"({"ok":null})");
  tree.expect_quiet(marker);
  tree.quit();
}

// Inside a user namespace of its own, whose limits can be set without touching the machine's:
// the per-user inotify limits.
std::vector<std::string> with_inotify_limit(const std::string& setting, int value) {
  return {"unshare", "-U", "-r", "sh", "-c",
          "echo " + std::to_string(value) + " > /proc/sys/user/" + setting + " && exec \"$0\""};
}

bool user_namespaces_work() {
  return std::system("unshare -U -r sh -c 'echo 7 > /proc/sys/user/max_inotify_watches' >/dev/null 2>&1") == 0;
}

// The watches a file's path takes: one for each folder from "/" down to the file's own.
int folders_on_the_way(const fs::path& file) {
  const fs::path folder = file.parent_path();
  return static_cast<int>(std::distance(folder.begin(), folder.end()));
}

TEST(WatchThroughTheDriver, AnExhaustedInotifyLimitIsNamed) {
  if (!user_namespaces_work()) GTEST_SKIP() << "no user namespaces here";
  struct Case {
    std::string setting;
    int value;
    std::string error;
  };
  const Case cases[] = {
      {"max_inotify_watches", 0, "the system's limit of file watches is reached (fs.inotify.max_user_watches)"},
      {"max_inotify_instances", 0, "the system's limit of file watch instances is reached (fs.inotify.max_user_instances)"},
  };
  for (const auto& c : cases) {
    WatchedHome tree(with_inotify_limit(c.setting, c.value));
    const fs::path folder = WatchedHome::prepared(tree.home() / "docs");
    write_file(folder / "x.md", "x");
    EXPECT_EQ(tree.watch(folder / "x.md"), json::write_compact(json::Value{{"error", c.error}})) << c.setting;
    tree.quit();
  }
}

// A watch that cannot follow its path any more says so once, leaves the table, and watching
// the path again tries anew.
TEST(WatchThroughTheDriver, AWatchThatCannotFollowItsPathSaysSoOnceAndLeavesTheTable) {
  if (!user_namespaces_work()) GTEST_SKIP() << "no user namespaces here";
  TempDir probe;
  // Exactly the watches the file's path takes, counted for the home the driver gets.
  const fs::path probe_file = fs::canonical(probe.path()) / "home" / "docs" / "d" / "sub" / "x.md";
  WatchedHome tree(with_inotify_limit("max_inotify_watches", folders_on_the_way(probe_file)));
  const fs::path d = WatchedHome::prepared(tree.home() / "docs" / "d");
  ASSERT_EQ(folders_on_the_way(d / "sub" / "x.md"), folders_on_the_way(probe_file));
  const fs::path file = WatchedHome::prepared(d / "sub") / "x.md";
  const fs::path other = WatchedHome::prepared(d / "other") / "c.md";
  write_file(file, "v1\n");
  write_file(other, "c0\n");
  ASSERT_EQ(tree.watch(file), R"({"ok":null})");
  // The folder goes, and its watch with it: the other file's folder takes that place.
  WatchedHome::run(d, "rm -rf sub");
  std::this_thread::sleep_for(std::chrono::milliseconds(600));
  ASSERT_EQ(tree.watch(other), R"({"ok":null})");
  // The folder made again has no watch left for it.
  WatchedHome::run(d, "mkdir sub && echo v2 > sub/x.md");
  auto failed = tree.next_event();
  ASSERT_TRUE(failed);
  EXPECT_EQ(*failed, (json::Value{{"event", "file-watch-failed"},
                                 {"payload",
                                  {{"path", file.string()},
                                   {"error", "the system's limit of file watches is reached (fs.inotify.max_user_watches)"}}}}))
      << failed->dump();
  WatchedHome::run(d, "echo v3 > sub/x.md");
  tree.expect_quiet(other);
  EXPECT_EQ(tree.unwatch(file), R"({"ok":false})");  // not in the table any more
  // With the other watch gone there is room again.
  ASSERT_EQ(tree.unwatch(other), R"({"ok":true})");
  ASSERT_EQ(tree.watch(file), R"({"ok":null})");
  WatchedHome::run(d, "echo v4 > sub/x.md");
  tree.expect_announced(file);
  tree.quit();
}

// The file's folder made again so that the driver's user cannot read it: the watch says so and
// goes, watching the path again answers the same reason, and once the folder can be read it
// watches again. A folder further up that can be passed but not read is no such stop.
TEST(WatchThroughTheDriver, AFolderOnTheWayThatCannotBeReadEndsTheWatchWithItsReason) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the driver as another user";
  constexpr uid_t kNobody = 65534;
  WatchedHome tree({"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"}, kNobody);
  ASSERT_TRUE(tree.ready());
  const fs::path d = WatchedHome::prepared(tree.home() / "docs" / "d");
  const fs::path file = WatchedHome::prepared(d / "sub") / "x.md";
  const fs::path marker = tree.home() / "docs" / "marker.md";
  write_file(file, "v1\n");
  write_file(marker, "marker 0");
  // A folder on the way that may be passed but not listed does not stop the watch.
  ASSERT_EQ(::chmod(d.c_str(), 0711), 0);
  ASSERT_EQ(tree.watch(file), R"({"ok":null})");
  ASSERT_EQ(tree.watch(marker), R"({"ok":null})");
  WatchedHome::run(d, "echo 'past a folder that cannot be read' > sub/x.md");
  tree.expect_announced(file);
  const std::string refused = "Permission denied (os error 13)";

  // Made again by root, for root alone.
  WatchedHome::run(d, "rm -rf sub && mkdir -m 700 sub && echo v2 > sub/x.md");
  auto failed = tree.next_event();
  ASSERT_TRUE(failed);
  EXPECT_EQ(*failed, (json::Value{{"event", "file-watch-failed"}, {"payload", {{"path", file.string()}, {"error", refused}}}}))
      << failed->dump();
  WatchedHome::run(d, "echo v3 > sub/x.md");
  tree.expect_quiet(marker);
  EXPECT_EQ(tree.watch(file), json::write_compact(json::Value{{"error", refused}}));

  WatchedHome::run(d, "chmod 755 sub");
  ASSERT_EQ(tree.watch(file), R"({"ok":null})");
  WatchedHome::run(d, "echo v4 > sub/x.md");
  tree.expect_announced(file);
  tree.quit();
}

}  // namespace
}  // namespace torvane
