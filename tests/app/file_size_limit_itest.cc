// The file-size limit (RLIMIT_FSIZE) through the real driver: a save past it is that save's
// error ("File too large"), the file keeps its old bytes, no temp is left, and the driver goes
// on serving, its agent interface too; the children it starts get the limit's default signal back.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "lib/http/http_client.h"
#include "cmd/pdf/pdf_fixture.h"
#include "support/driver.h"

namespace torvane {
namespace {

namespace fs = std::filesystem;
using testing::DriverSession;
using testing::read_file;
using testing::run_driver;
using testing::TempDir;
using testing::write_file;

constexpr rlim_t kLimit = 65536;
// Below the few bytes of a trust mark's store or a trash entry's info file, which no save of
// theirs can make larger than the limit above.
constexpr rlim_t kTightLimit = 32;
const std::string kBig(100'000, 'x');
constexpr const char* kToken = "agent-token";

const std::vector<std::string> kUnderTheLimit = {"prlimit", "--fsize=" + std::to_string(kLimit), "--"};

// What a save left behind: the temps of the atomic write (".NAME.tmp-PID-N") and trash info
// files anywhere below.
std::vector<std::string> litter_below(const fs::path& root) {
  std::vector<std::string> found;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    const std::string name = entry.path().filename().string();
    if (name.find(".tmp-") != std::string::npos || name.ends_with(".trashinfo")) found.push_back(entry.path().string());
  }
  return found;
}

// What a place holds: a file's bytes, a folder's names and their bytes, or that it is absent.
std::string contents(const fs::path& place) {
  if (!fs::exists(place)) return "(absent)";
  if (!fs::is_directory(place)) return read_file(place);
  std::vector<std::string> entries;
  for (const auto& entry : fs::directory_iterator(place)) {
    entries.push_back(entry.path().filename().string() + ": " + contents(entry.path()));
  }
  std::sort(entries.begin(), entries.end());
  std::string out;
  for (const auto& entry : entries) out += entry + "\n";
  return out;
}

// The soft limit of a running driver; the hard one stays open, so it can be raised again.
void set_file_size_limit(pid_t pid, rlim_t soft) {
  const rlimit limit{soft, RLIM_INFINITY};
  ASSERT_EQ(::prlimit(pid, RLIMIT_FSIZE, &limit, nullptr), 0);
}

// The driver's answer to the line sent last, past the events it prints meanwhile.
std::string reply(DriverSession& driver) {
  for (;;) {
    const auto line = driver.next_line();
    if (!line) return "(no answer)";
    if (!line->starts_with(R"({"event")")) return *line;
  }
}

class FileSizeLimit : public ::testing::Test {
 protected:
  std::vector<std::pair<std::string, std::string>> env() const {
    return {{"APPDATA", root_.path().string()}, {"TORVANE_NO_KEYRING", "1"}, {"HOME", home().string()}};
  }
  fs::path data() const { return root_ / "torvane"; }
  fs::path home() const { return root_ / "home"; }
  TempDir root_;
};

// An agent's request: its answer is the route's JSON error.
struct AgentRequest {
  const char* method;
  std::string target;
  std::string body;
};

// Each kind of save: made once small without the limit, then past it under the limit. What the
// case names keeps what the first run left there (or stays absent), and the driver answers the
// next line and the next request.
TEST_F(FileSizeLimit, EverySavePastTheLimitIsAnErrorAndKeepsTheOldBytes) {
  const fs::path docs = home() / "docs";
  fs::create_directories(docs);
  const std::uint16_t port = testing::free_port();
  // A PDF past the limit once signed, and a file for the trash.
  write_file(docs / "big.pdf", testing::one_page_pdf("", "", {{4, testing::stream_object("BT ET" + std::string(100'000, ' '))}}));
  write_file(docs / "gone.md", "still here");
  auto settings = [&](const std::string& font) {
    return R"({"cmd":"save_settings","args":{"settings":{"font_family":")" + font +
           R"(","font_size":15,"dark_mode":true,"shell":"bash","shell_arg":"-c","etapi_enabled":true,"etapi_token":")" + kToken +
           R"(","etapi_port":)" + std::to_string(port) + "}}}";
  };
  // A document whose one block runs `command` (JSON-escaped).
  auto runnable = [](const std::string& command) { return R"(# t\n\n```sh {run=inline}\n)" + command + R"(\n```\n)"; };
  struct Case {
    const char* kind;
    std::vector<std::string> first;  // driver lines that make the state before, run without the limit
    std::string past;                // a driver line, or empty for the agent's request
    std::optional<AgentRequest> request;
    fs::path kept;  // what must hold what it held
    rlim_t limit = kLimit;
  };
  const std::vector<Case> cases = {
      {"write_file", {R"({"cmd":"write_file","args":{"path":")" + (docs / "doc.md").string() + R"(","content":"old"}})"},
       R"({"cmd":"write_file","args":{"path":")" + (docs / "doc.md").string() + R"(","content":")" + kBig + R"("}})", {},
       docs / "doc.md"},
      {"save_tab",
       {R"({"cmd":"save_tab","args":{"id":"t1","tab":{"title":"t1","content":"old","file_path":"","is_dirty":true}}})",
        R"({"cmd":"save_tab","args":{"id":"n1","tab":{"title":"n1","content":"old","file_path":"","is_dirty":true}}})"},
       R"({"cmd":"save_tab","args":{"id":"t1","tab":{"title":"t1","content":")" + kBig + R"(","file_path":"","is_dirty":true}}})", {},
       data() / "tabs" / "t1.json"},
      {"save_session_index",
       {R"({"cmd":"save_session_index","args":{"index":[{"id":"t1","title":"t1","file_path":""},{"id":"n1","title":"n1","file_path":""}]}})"},
       R"({"cmd":"save_session_index","args":{"index":[{"id":"t1","title":")" + kBig + R"(","file_path":""}]}})", {},
       data() / "session_index.json"},
      {"save_settings", {settings("Old")}, settings(kBig), {}, data() / "settings.json"},
      {"file_notes_save", {R"({"cmd":"file_notes_save","args":{"path":"/w/a.md","notes":{"threads":[{"id":"t","from":1,"to":2}]}}})"},
       R"({"cmd":"file_notes_save","args":{"path":"/w/a.md","notes":{"threads":[{"id":")" + kBig + R"(","from":1,"to":2}]}}})", {},
       data() / "file_notes"},
      {"save_categories", {R"({"cmd":"save_categories","args":{"data":{"categories":[],"assignments":{}}}})"},
       R"({"cmd":"save_categories","args":{"data":{"categories":[{"id":"c","name":")" + kBig +
           R"(","color":"red"}],"assignments":{}}}})",
       {}, data() / "categories.json"},
      {"save_ssh_profiles", {R"({"cmd":"save_ssh_profiles","args":{"profiles":[]}})"},
       R"({"cmd":"save_ssh_profiles","args":{"profiles":[{"name":")" + kBig +
           R"(","host":"h","port":22,"user":"u","auth_type":"agent","identity_file":""}]}})",
       {}, data() / "ssh_profiles.json"},
      {"folder_create_file", {},
       R"({"cmd":"folder_create_file","args":{"root":")" + docs.string() + R"(","parent":[],"name":"new.md","content":")" + kBig + R"("}})",
       {}, docs / "new.md"},
      {"save_asset", {R"({"cmd":"save_asset","args":{"dataBase64":"R0lGODlhAQABAAAAACw=","mime":"image/gif"}})"},
       R"({"cmd":"save_asset","args":{"dataBase64":"R0lGODlh)" + std::string(100'000, 'A') + R"(","mime":"image/gif"}})", {},
       data() / "assets"},
      {"postprocess_pdf in place", {R"({"cmd":"identity_create","args":{"name":"Ada","organisation":"","email":"ada@example.org"}})"},
       R"({"cmd":"postprocess_pdf","args":{"options":{"pdf_path":")" + (docs / "big.pdf").string() + R"(","output_path":""}}})", {},
       docs / "big.pdf"},
      {"postprocess_pdf to a new file", {},
       R"({"cmd":"postprocess_pdf","args":{"options":{"pdf_path":")" + (docs / "big.pdf").string() + R"(","output_path":")" +
           (docs / "signed.pdf").string() + R"("}}})",
       {}, docs / "signed.pdf"},
      {"agent POST", {}, "", AgentRequest{"POST", "/etapi/notes", R"({"title":"new","content":")" + kBig + R"("})"}, data() / "tabs"},
      {"agent PUT", {}, "", AgentRequest{"PUT", "/etapi/notes/n1", R"({"content":")" + kBig + R"("})"}, data() / "tabs" / "n1.json"},
      {"agent line patch", {}, "", AgentRequest{"POST", "/etapi/notes/n1/patch", R"([{"op":"append","text":")" + kBig + R"("}])"},
       data() / "tabs" / "n1.json"},
      {"trust_record", {R"({"cmd":"trust_record","args":{"content":")" + runnable("echo hi") + R"("}})"},
       R"({"cmd":"trust_record","args":{"content":")" + runnable("echo other") + R"("}})", {}, data() / "trust.json", kTightLimit},
      {"trash move", {},
       R"({"cmd":"folder_delete","args":{"root":")" + docs.string() + R"(","rel":["gone.md"],"permanent":false}})", {},
       docs / "gone.md", kTightLimit},
  };

  std::vector<std::string> first;
  for (const Case& c : cases) first.insert(first.end(), c.first.begin(), c.first.end());
  const auto made = run_driver(first, env());
  ASSERT_EQ(made.exit_code, 0);
  ASSERT_EQ(made.lines.size(), first.size());
  for (std::size_t i = 0; i < first.size(); ++i) ASSERT_TRUE(made.lines[i].starts_with(R"({"ok":)")) << first[i] << "\n" << made.lines[i];
  std::vector<std::string> held;
  for (const Case& c : cases) held.push_back(contents(c.kept));
  ASSERT_NE(held[0], "(absent)");

  DriverSession driver(env(), {"prlimit", "--fsize=" + std::to_string(kLimit) + ":unlimited", "--"});
  driver.send(R"({"cmd":"etapi_start"})");
  ASSERT_EQ(reply(driver), R"({"ok":null})");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    set_file_size_limit(driver.pid(), c.limit);
    if (c.request) {
      const auto answer = testing::exchange(
          port, testing::request_bytes(c.request->method, c.request->target, kToken, "Content-Type: application/json\r\n", c.request->body));
      ASSERT_TRUE(answer);
      EXPECT_EQ(answer->status, 500);
      EXPECT_TRUE(answer->body.starts_with(R"({"code":"internal","error":)")) << answer->body;
      EXPECT_NE(answer->body.find("File too large (os error 27)"), std::string::npos) << answer->body;
    } else {
      driver.send(c.past);
      const std::string answer = reply(driver);
      EXPECT_TRUE(answer.starts_with(R"({"error":)")) << answer;
      EXPECT_NE(answer.find("File too large (os error 27)"), std::string::npos) << answer;
    }
  }
  set_file_size_limit(driver.pid(), RLIM_INFINITY);
  for (std::size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(contents(cases[i].kept), held[i]) << cases[i].kind;
  EXPECT_EQ(litter_below(root_.path()), std::vector<std::string>{});

  // A bulk save goes on past the tab that does not fit: the small one after it is saved.
  set_file_size_limit(driver.pid(), kLimit);
  driver.send(R"({"cmd":"save_tabs_bulk","args":{"tabs":[{"id":"big","tab":{"title":"big","content":")" + kBig +
              R"(","file_path":"","is_dirty":true}},{"id":"small","tab":{"title":"small","content":"fits","file_path":"","is_dirty":true}}]}})");
  const std::string bulk = reply(driver);
  EXPECT_NE(bulk.find("big: File too large (os error 27)"), std::string::npos) << bulk;
  EXPECT_EQ(bulk.find("small:"), std::string::npos) << bulk;
  driver.send(R"({"cmd":"load_tab","args":{"id":"small"}})");
  const std::string small = reply(driver);
  EXPECT_NE(small.find("fits"), std::string::npos) << small;
  EXPECT_FALSE(fs::exists(data() / "tabs" / "big.json"));
  EXPECT_EQ(litter_below(root_.path()), std::vector<std::string>{});

  // Once there is room, the same save goes through: the agent's thread is still there.
  set_file_size_limit(driver.pid(), RLIM_INFINITY);
  const auto room = testing::exchange(port, testing::request_bytes("PUT", "/etapi/notes/n1", kToken, "Content-Type: application/json\r\n",
                                                                   R"({"content":")" + kBig + R"("})"));
  ASSERT_TRUE(room);
  EXPECT_EQ(room->status, 200) << room->body;
  EXPECT_NE(read_file(data() / "tabs" / "n1.json").find(kBig), std::string::npos);
}

// The programs ignore the limit's signal, their children do not: a run that writes past the
// limit ends by it (128 + 25 from its shell), as it would when started from a terminal.
TEST_F(FileSizeLimit, ARunsChildGetsTheSignalsDefaultBack) {
  const std::string out = (root_ / "out").string();
  const auto run = run_driver(
      {R"({"cmd":"exec_shell","args":{"cmd":"head -c 100000 /dev/zero > )" + out + R"(; echo status $?"}})"},
      env(), {}, kUnderTheLimit);
  ASSERT_EQ(run.exit_code, 0) << run.errors;
  ASSERT_FALSE(run.lines.empty());
  EXPECT_NE(run.lines.back().find("status 153"), std::string::npos) << run.lines.back();
}

}  // namespace
}  // namespace torvane
