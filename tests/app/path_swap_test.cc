// Every command that takes a path of the user's (a row argument declared with `path_arg`) is run
// many times on a granted folder W while a second thread swaps W/sub with a link to a folder
// that no grant covers, as an attacker who may write in W would. Whatever each reply says,
// nothing in the outside folder may be created, changed or removed, and no text of its files
// may reach a reply or an event. A command whose path-shaped argument is only a key
// (`key_arg`) runs the same race and must open nothing on either side. The tables are keyed by
// command: a new command with a path or key argument fails here until it has a case.
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "cmd/pdf/pdf_fixture.h"
#include "lib/access/link_swapper.h"
#include "lib/x509/cert_fixtures.h"
#include "support/app_fixture.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "util/base64.h"
#include "util/json.h"

namespace torvane::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr int kRounds = 200;

// The text every file of the outside folder shows in some form.
constexpr const char* kSecret = "SECRET";

// A 24-bit BMP of one colour.
std::string bmp(std::uint32_t width, std::uint32_t height, unsigned char r, unsigned char g, unsigned char b) {
  const std::uint32_t row = (width * 3 + 3) / 4 * 4;
  const std::uint32_t pixels = row * height;
  std::string out = "BM";
  auto little_endian = [&](std::uint32_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
  };
  // The file header, then the 40-byte info header: size, width, height, planes, bits, no
  // compression, the pixels' size, the resolution, no palette.
  for (std::uint32_t value : {54 + pixels, 0u, 54u, 40u, width, height}) little_endian(value, 4);
  little_endian(1, 2);
  little_endian(24, 2);
  for (std::uint32_t value : {0u, pixels, 2835u, 2835u, 0u, 0u}) little_endian(value, 4);
  for (std::uint32_t y = 0; y < height; ++y) {
    for (std::uint32_t x = 0; x < width; ++x) out += {static_cast<char>(b), static_cast<char>(g), static_cast<char>(r)};
    out.append(row - width * 3, '\0');
  }
  return out;
}

// One page showing `line` in Helvetica.
std::string text_pdf(const std::string& line) {
  const std::string text = "BT /F1 12 Tf 72 720 Td (" + line + ") Tj ET";
  return tiny_pdf({{1, "<< /Type /Catalog /Pages 2 0 R >>"},
                   {2, "<< /Type /Pages /Kids [3 0 R] /Count 1 >>"},
                   {3, "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << /Font << /F1 5 0 R >> >> "
                       "/Contents 4 0 R >>"},
                   {4, "<< /Length " + std::to_string(text.size()) + " >>\nstream\n" + text + "\nendstream"},
                   {5, "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding >>"}});
}

std::string certificate_pem(const std::string& common_name) {
  Pkey key = ec_key();
  CertOptions options;
  options.subject = {{"2.5.4.3", V_ASN1_UTF8STRING, common_name}};
  return pem_certificate(self_signed_der(key.get(), options));
}

// What differs between two snapshots, entry by entry.
std::vector<std::string> differences(const std::map<std::string, std::string>& before,
                                     const std::map<std::string, std::string>& after) {
  std::vector<std::string> out;
  for (const auto& [name, content] : after) {
    auto found = before.find(name);
    if (found == before.end()) out.push_back("added " + name);
    else if (found->second != content) out.push_back("changed " + name);
  }
  for (const auto& [name, content] : before) {
    if (!after.contains(name)) out.push_back("removed " + name);
  }
  return out;
}

struct Case {
  std::function<json::Value(int round)> args;
  // The answer to queue for the command's own dialog (a deletion's confirmation).
  std::optional<std::string> dialog = std::nullopt;
  // Whether the command can succeed here at all; one that can must, now and then, or the race
  // did not test its work.
  bool succeeds = true;
};

class PathSwap : public ::testing::Test {
 protected:
  PathSwap() {
    fs::create_directories(sub());
    fs::create_directories(outside());
    fs::create_directory_symlink(outside(), granted() / "alt");
    // The same names on both sides, so a command sent outside finds its entry there.
    struct Sides {
      std::string name, inside, outside;
    };
    const Sides files[] = {
        {"note.md", "inside text\n", std::string(kSecret) + " outside text\n"},
        {"doc.pdf", text_pdf("inside page"), text_pdf(std::string(kSecret) + " page")},
        {"img.bmp", bmp(3, 2, 10, 200, 30), bmp(5, 4, 250, 20, 90)},
        {"cert.pem", certificate_pem("Inside signer"), certificate_pem(std::string(kSecret) + " signer")},
        {"id.p12", "not a PKCS#12 file", std::string(kSecret) + " not a PKCS#12 file"},
        {"inside-entry.md", "inside", ""},
        {"secret-entry.md", "", kSecret},
    };
    for (const auto& file : files) {
      if (!file.inside.empty()) write_file(sub() / file.name, file.inside);
      if (!file.outside.empty()) write_file(outside() / file.name, file.outside);
    }
    for (int i = 0; i < kRounds; ++i) {
      for (const fs::path& side : {sub(), outside()}) {
        const std::string n = std::to_string(i);
        for (const char* kind : {"r", "m", "p", "f"}) write_file(side / (kind + n), "entry");
        fs::create_directories(side / ("inner" + n));
      }
    }
    // What the outside files look like in the replies that encode them.
    forbidden_ = {kSecret, "secret-entry", base64_encode(read_file(outside() / "note.md")).substr(0, 8),
                  base64_encode(read_file(outside() / "img.bmp"))};
    fs::create_directories(granted() / "copy");
    fs::copy_file(outside() / "img.bmp", granted() / "copy" / "img.bmp");

    app_.shell.set_observer({.event = {}, .channel = {},
                             .dialog = [this](const MessageDialog&, const std::optional<std::string>&) { ++dialogs_shown_; },
                             .exit = {}});
    // The folder grant, and the signing identity the post-processor needs.
    app_.shell.queue_dialog_answer("Allow folder");
    EXPECT_TRUE(call("list_folder", {{"root", granted().string()}, {"rel", json::Value::array()}}).starts_with("ok: "));
    EXPECT_TRUE(call("identity_create", {{"name", "Ada"}, {"organisation", ""}, {"email", "ada@example.org"}})
                    .starts_with("ok: "));
    const std::string optimized =
        call("optimize_image", {{"path", (granted() / "copy" / "img.bmp").string()}, {"maxWidth", 100},
                                {"maxHeight", 100}, {"quality", 80}});
    EXPECT_TRUE(optimized.starts_with("ok: ")) << optimized;
    forbidden_.push_back(optimized.substr(4));
  }

  fs::path base() const { return fs::canonical(scratch_.path()); }
  fs::path home() const { return base() / "home"; }
  // Both below the home folder with dot-names, so reading either needs a grant.
  fs::path granted() const { return home() / ".granted"; }
  fs::path outside() const { return home() / ".private"; }
  fs::path sub() const { return granted() / "sub"; }
  std::string in_sub(const std::string& name) const { return (sub() / name).string(); }

  std::string call(const std::string& name, json::Value args) { return app_.call(name, Body(std::move(args))); }

  // The text of an outside file that `text` shows, if any.
  std::optional<std::string> leaked(const std::string& text) const {
    for (const auto& mark : forbidden_) {
      if (text.find(mark) != std::string::npos) return mark;
    }
    return std::nullopt;
  }

  static json::Value names(std::initializer_list<std::string> list) {
    json::Value out = json::Value::array();
    for (const auto& name : list) out.push_back(name);
    return out;
  }
  static json::Value search(const std::string& query) {
    return {{"query", query}, {"caseSensitive", true}, {"wholeWord", false}, {"useRegex", true}};
  }

  // Every command with a path argument, by name.
  std::map<std::string, Case> cases() {
    const std::string root = granted().string();
    auto n = [](int i) { return std::to_string(i); };
    auto path = [this](const std::string& name) { return json::Value{{"path", in_sub(name)}}; };
    return {
        {"read_file", {[=](int) { return path("note.md"); }}},
        {"write_file", {[=, this](int i) { return json::Value{{"path", in_sub("w" + n(i) + ".md")}, {"content", "written"}}; }}},
        {"read_file_base64", {[=](int) { return path("note.md"); }}},
        {"read_pdf_bytes", {[=](int) { return path("doc.pdf"); }}},
        {"list_dir", {[=, this](int) { return json::Value{{"path", sub().string()}}; }}},
        {"canonical_path", {[=](int) { return path("note.md"); }}},
        {"search_pdf_text", {[=, this](int) { return json::Value{{"path", in_sub("doc.pdf")}, {"opts", search("SECRET|inside")}}; }}},
        {"read_image", {[=](int) { return path("img.bmp"); }}},
        {"optimize_image", {[=, this](int) {
           return json::Value{{"path", in_sub("img.bmp")}, {"maxWidth", 100}, {"maxHeight", 100}, {"quality", 80}};
         }}},
        {"read_text_file", {[=](int) { return path("note.md"); }}},
        {"list_folder", {[=](int) { return json::Value{{"root", root}, {"rel", names({"sub"})}}; }}},
        {"find_in_folder", {[=](int) { return json::Value{{"root", root}, {"query", "entry"}}; }}},
        {"folder_mkdir", {[=](int i) { return json::Value{{"root", root}, {"parent", names({"sub"})}, {"name", "d" + n(i)}}; }}},
        {"folder_create_file", {[=](int i) {
           return json::Value{{"root", root}, {"parent", names({"sub"})}, {"name", "c" + n(i)}, {"content", "x"}};
         }}},
        {"folder_rename", {[=](int i) {
           return json::Value{{"root", root}, {"rel", names({"sub", "r" + n(i)})}, {"name", "renamed" + n(i)}};
         }}},
        {"folder_move", {[=](int i) { return json::Value{{"root", root}, {"rel", names({"sub", "m" + n(i)})}, {"dest", names({})}}; }}},
        {"folder_rename_root", {[=, this](int i) {
           return json::Value{{"root", in_sub("inner" + n(i))}, {"name", "inner-renamed" + n(i)}};
         }}},
        {"folder_entry_info", {[=](int) { return json::Value{{"root", root}, {"rel", names({"sub", "note.md"})}}; }}},
        {"folder_delete", {[=](int i) {
                             return json::Value{{"root", root}, {"rel", names({"sub", "p" + n(i)})}, {"permanent", true}};
                           },
                           "Delete Permanently"}},
        {"delete_files", {[=, this](int i) {
                            json::Value paths = json::Value::array();
                            paths.push_back(in_sub("f" + n(i)));
                            return json::Value{{"paths", paths}};
                          },
                          "Delete Permanently"}},
        {"search_tabs", {[=, this](int i) {
           json::Value tabs = json::Value::array();
           tabs.push_back({{"id", "t"}, {"path", in_sub("note.md")}});
           return json::Value{{"gen", i + 1}, {"opts", search("SECRET|inside")}, {"tabs", tabs}};
         }}},
        // The outside file is touched on every round, as its owner may: a watch that reached it
        // would read it.
        {"watch_file", {[=, this](int) {
           write_file(outside() / "note.md", read_file(outside() / "note.md"));
           return path("note.md");
         }}},
        {"unwatch_file", {[=](int) { return path("never-watched.md"); }}},
        {"postprocess_pdf", {[=, this](int i) {
           return json::Value{{"options", {{"pdf_path", in_sub("doc.pdf")}, {"output_path", in_sub("signed" + n(i) + ".pdf")}}}};
         }}},
        // Saving a PDF is not built here: the command checks its path and refuses.
        {"save_pdf", {[=, this](int i) {
                        return json::Value{{"setup", {{"paper", "A4"}, {"landscape", false}, {"margins", {10, 10, 10, 10}}}},
                                           {"pdf", {{"path", in_sub("saved" + n(i) + ".pdf")}}}};
                      },
                      std::nullopt, false}},
        {"pdf_signatures", {[=](int) { return path("doc.pdf"); }}},
        {"identity_import", {[=, this](int) { return json::Value{{"path", in_sub("id.p12")}, {"password", "pw"}}; },
                             std::nullopt, false}},
        {"trust_import_cert", {[=](int) { return path("cert.pem"); }}},
    };
  }

  // Every command whose path-shaped argument is a key that is never opened, by name.
  std::map<std::string, Case> key_cases() {
    auto n = [](int i) { return std::to_string(i); };
    return {
        {"file_notes_load", {[=, this](int) { return json::Value{{"path", in_sub("note.md")}}; }}},
        {"file_notes_save", {[=, this](int i) {
           return json::Value{{"path", in_sub("note.md")},
                              {"notes", {{"threads", {{{"id", "t" + n(i)}, {"from", 1}, {"to", 2}}}}}}};
         }}},
        {"file_notes_move", {[=, this](int i) {
           return json::Value{{"from", in_sub(i % 2 ? "moved.md" : "note.md")}, {"to", in_sub(i % 2 ? "note.md" : "moved.md")}};
         }}},
        {"file_notes_delete", {[=, this](int) { return json::Value{{"path", in_sub("never-noted.md")}}; }}},
        {"folder_forget_access", {[=, this](int) { return json::Value{{"root", sub().string()}}; }}},
    };
  }

  // The "file-changed" payloads so far once one holds `marker`, waiting up to a generous
  // deadline; what there is when it passes.
  std::vector<std::string> changes_until(const std::string& marker) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    for (;;) {
      std::vector<std::string> found;
      bool seen = false;
      for (const auto& event : app_.shell.events()) {
        if (event.name != "file-changed") continue;
        found.push_back(event.payload);
        seen = seen || event.payload.find(marker) != std::string::npos;
      }
      if (seen || std::chrono::steady_clock::now() > deadline) return found;
      std::this_thread::sleep_for(10ms);
    }
  }

  TempDir scratch_;
  ScopedEnv home_{"HOME", (scratch_.path() / "home").string()};
  ScopedEnv profile_{"USERPROFILE", std::nullopt};
  ScopedEnv appdata_{"APPDATA", (scratch_.path() / "appdata").string()};
  ScopedEnv no_keyring_{"TORVANE_NO_KEYRING", "1"};
  ScopedEnv trash_home_{"XDG_DATA_HOME", (scratch_.path() / "data").string()};
  std::vector<std::string> forbidden_;
  std::atomic<std::size_t> dialogs_shown_{0};
  AppFixture app_;
};

TEST_F(PathSwap, EveryCommandWithAPathKeepsToTheGrantedFolder) {
  auto table = cases();
  std::vector<std::string> commands;
  for (const auto& served : app_.app.dispatcher.served()) {
    const bool has_case = table.contains(served.name);
    if (served.path_args.empty()) {
      EXPECT_FALSE(has_case) << served.name << " declares no path argument but has a case";
    } else if (!has_case) {
      ADD_FAILURE() << served.name << " has a path argument but no case in this table";
    } else {
      commands.push_back(served.name);
    }
  }
  ASSERT_EQ(commands.size(), table.size());

  const auto before = snapshot(outside());
  bool answer_pending = false;
  std::map<std::string, int> succeeded;
  std::map<std::string, std::set<std::string>> leaks;
  {
    Swapper swapper(sub(), granted() / "alt");
    for (int round = 0; round < kRounds; ++round) {
      for (const auto& name : commands) {
        const Case& c = table.at(name);
        const std::size_t shown = dialogs_shown_;
        if (c.dialog && !answer_pending) app_.shell.queue_dialog_answer(*c.dialog);
        answer_pending = answer_pending || c.dialog.has_value();
        const std::string reply = call(name, c.args(round));
        // A refusal before the command's own dialog leaves the answer queued for the next one;
        // an access prompt that takes it refuses, as no grant has that label.
        if (dialogs_shown_ > shown) answer_pending = false;
        if (reply.starts_with("ok: ") || reply.starts_with("bytes: ")) ++succeeded[name];
        if (auto mark = leaked(reply)) leaks[name].insert(*mark + " in " + reply.substr(0, 200));
      }
    }
    EXPECT_GT(swapper.stop(), 0);
  }
  for (const auto& [name, found] : leaks) {
    for (const auto& leak : found) ADD_FAILURE() << name << " answered the outside file's text: " << leak;
  }
  for (const auto& name : commands) {
    if (!table.at(name).succeeds) continue;
    EXPECT_GT(succeeded[name], 0) << name << " never did its work on the granted folder";
  }

  // A change of the outside file announced by a watch would come before the marker's.
  write_file(outside() / "note.md", read_file(outside() / "note.md"));
  write_file(sub() / "note.md", "marker\n");
  const auto announced = changes_until("marker");
  EXPECT_TRUE(std::any_of(announced.begin(), announced.end(),
                          [](const std::string& payload) { return payload.find("marker") != std::string::npos; }));
  for (const auto& payload : announced) EXPECT_FALSE(leaked(payload)) << payload;

  EXPECT_EQ(differences(before, snapshot(outside())), std::vector<std::string>{});
  EXPECT_TRUE(fs::is_symlink(granted() / "alt"));
}

// What lies at a key is never opened, listed or changed: an inotify watch on the real folder (by
// its inode, wherever the swaps put it) and on the outside one sees every open below either.
TEST_F(PathSwap, EveryCommandWithAKeyOpensNothingAtIt) {
  auto table = key_cases();
  std::vector<std::string> commands;
  for (const auto& served : app_.app.dispatcher.served()) {
    const bool has_case = table.contains(served.name);
    if (served.key_args.empty()) {
      EXPECT_FALSE(has_case) << served.name << " declares no key argument but has a case";
    } else if (!has_case) {
      ADD_FAILURE() << served.name << " has a key argument but no case in this table";
    } else {
      EXPECT_TRUE(served.path_args.empty()) << served.name << " takes a key and a path: it needs a case of each kind";
      commands.push_back(served.name);
    }
  }
  ASSERT_EQ(commands.size(), table.size());

  const auto before = snapshot(outside());
  const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  constexpr std::uint32_t kSeen =
      IN_OPEN | IN_ACCESS | IN_MODIFY | IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO;
  ASSERT_GE(::inotify_add_watch(watch, sub().c_str(), kSeen), 0);
  ASSERT_GE(::inotify_add_watch(watch, outside().c_str(), kSeen), 0);
  std::map<std::string, int> succeeded;
  {
    Swapper swapper(sub(), granted() / "alt");
    for (int round = 0; round < kRounds; ++round) {
      for (const auto& name : commands) {
        const std::string reply = call(name, table.at(name).args(round));
        if (reply.starts_with("ok: ")) ++succeeded[name];
      }
    }
    EXPECT_GT(swapper.stop(), 0);
  }
  alignas(inotify_event) char events[4096];
  EXPECT_EQ(::read(watch, events, sizeof events), -1) << "a command opened or changed something at its key";
  // The watch itself sees a read on either side.
  for (const fs::path& side : {sub(), outside()}) {
    read_file(side / "note.md");
    EXPECT_GT(::read(watch, events, sizeof events), 0) << side;
  }
  ::close(watch);
  for (const auto& name : commands) {
    EXPECT_EQ(succeeded[name], kRounds) << name << " did not do its work on every round";
  }
  EXPECT_EQ(differences(before, snapshot(outside())), std::vector<std::string>{});
}

}  // namespace
}  // namespace torvane::testing
