// The real GTK shell's dialogs on a desktop of the test's own (Xvfb, openbox, a session bus with
// at-spi), keys typed by xdotool and the dialogs read through at-spi as a screen reader reads
// them: Enter, Space and keypad Enter on a granting prompt refuse and write no grant; a key
// typed in the prompt's first moments answers nothing; Tab then Enter reaches the grant; each
// dialog is named by its title; and a delete shows a name's bidirectional control escaped.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "app/private_desktop.h"
#include "cmd/folder/entry_delete.h"
#include "lib/access/checked_path_fixture.h"
#include "lib/access/path_grants.h"
#include "support/env_data_folder.h"
#include "support/page_report.h"
#include "support/temp_dir.h"
#include "util/json.h"

namespace torvane {
namespace {

using namespace std::chrono_literals;

// Scenarios run beside the real shell's loop, each on a thread of its own.
class ShellScenario : public ::testing::Test {
 protected:
  static void run_with_shell(const std::function<void(GtkShell&)>& scenario) {
    EXPECT_EQ(testing::run_beside_shell(scenario), 0);
  }

  // Waits until GTK has mapped a dialog titled `title`.
  static bool wait_mapped(GtkShell& shell, const char* title, std::chrono::seconds limit) {
    for (const auto until = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < until;) {
      auto seen = std::make_shared<std::promise<bool>>();
      auto answer = seen->get_future();
      shell.post_ui([seen, title] {
        bool mapped = false;
        GList* windows = gtk_window_list_toplevels();
        for (GList* it = windows; it; it = it->next) {
          const char* shown = gtk_window_get_title(GTK_WINDOW(it->data));
          mapped |= shown && std::string_view(shown) == title && gtk_widget_get_mapped(GTK_WIDGET(it->data));
        }
        g_list_free(windows);
        seen->set_value(mapped);
      });
      if (answer.wait_for(5s) == std::future_status::ready && answer.get()) return true;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }

  // Declared after the call that waits on a dialog: a case that ends early closes what is left
  // open, so that the call returns instead of holding the case's end.
  struct ClosesDialogs {
    GtkShell& shell;
    ~ClosesDialogs() {
      shell.post_ui([] {
        GList* windows = gtk_window_list_toplevels();
        for (GList* it = windows; it; it = it->next) {
          if (GTK_IS_DIALOG(it->data)) gtk_dialog_response(GTK_DIALOG(it->data), GTK_RESPONSE_DELETE_EVENT);
        }
        g_list_free(windows);
      });
    }
  };

  static std::string grants_file() {
    const auto path = testing::env_data_folder().path() / "path_grants.json";
    return std::filesystem::exists(path) ? testing::read_file(path) : "";
  }

  // Longer than the shell's guard against keys in a dialog's first moments.
  static constexpr auto kPastTheGuard = 800ms;

  testing::TempDir outside_;  // outside the home folder: a write there asks
};

class DialogKeys : public ShellScenario {
 protected:
  void SetUp() override {
    ASSERT_TRUE(desktop_.ready()) << "Xvfb, openbox and dbus-daemon are needed";
    // GTK reads these as it starts: the shell's windows go to the test's desktop, with at-spi.
    for (const std::string& entry : desktop_.accessible_environment()) {
      const auto equals = entry.find('=');
      ::setenv(entry.substr(0, equals).c_str(), entry.substr(equals + 1).c_str(), 1);
    }
    ::unsetenv("NO_AT_BRIDGE");
    ::unsetenv("WAYLAND_DISPLAY");
    ::setenv("GDK_BACKEND", "x11", 1);
  }

  // What at-spi says of the active dialog titled `title` (accessible_dialog.py); none when no
  // such dialog came.
  std::optional<json::Value> read_dialog(const std::string& title) {
    testing::Pipe output;
    auto reader = testing::spawn_child(
        {"/usr/bin/python3", std::string(TORVANE_SOURCE_DIR) + "/tests/gtk/accessible_dialog.py",
         std::to_string(::getpid()), title},
        testing::environment_with(desktop_.accessible_environment()), {{output.write, 1}});
    output.close_write();
    auto line = testing::read_line(output.read, 40s);
    reader.wait_exit(10s);
    if (!line) return std::nullopt;
    auto value = json::read_value(*line);
    if (!value) return std::nullopt;
    return *value;
  }

  // Types `keys` (xdotool's names) into the window that has the focus.
  void type(const std::vector<std::string>& keys) {
    std::vector<std::string> argv{"/usr/bin/xdotool", "key", "--delay", "80"};
    argv.insert(argv.end(), keys.begin(), keys.end());
    auto tool = testing::spawn_child(argv, testing::environment_with(desktop_.accessible_environment()));
    EXPECT_EQ(tool.wait_exit(10s), std::optional<int>(0));
  }

  testing::PrivateDesktop desktop_;
};

struct RefusingKey {
  const char* key;
  bool linked;  // the prompt offers the whole linked folder too
};

TEST_F(DialogKeys, EnterSpaceAndKeypadEnterRefuseAGrantAndWriteNothing) {
  const RefusingKey cases[] = {{"Return", false}, {"space", false}, {"KP_Enter", false},
                               {"Return", true},  {"space", true},  {"KP_Enter", true}};
  run_with_shell([&](GtkShell& shell) {
    PathGate gate(testing::env_data_folder(), testing::env_home_folder());
    const std::filesystem::path folder = outside_ / "linked";
    std::filesystem::create_directories(folder);
    for (const RefusingKey& c : cases) {
      SCOPED_TRACE(std::string(c.key) + (c.linked ? " on the folder prompt" : " on the file prompt"));
      if (c.linked) gate.register_linked_root(folder.string());
      const std::string target = ((c.linked ? folder : outside_.path()) / ".env").string();
      auto asked = std::async(std::launch::async, [&] { return gate.ensure_writable(shell, target); });
      const ClosesDialogs closing_asked{shell};
      auto seen = read_dialog("Allow file access?");
      ASSERT_TRUE(seen) << "no prompt";
      EXPECT_EQ((*seen)["focused"], "Deny");
      EXPECT_EQ((*seen)["default"], "Deny");
      std::this_thread::sleep_for(kPastTheGuard);
      type({c.key});
      ASSERT_EQ(asked.wait_for(20s), std::future_status::ready);
      auto answer = asked.get();
      ASSERT_FALSE(answer);
      EXPECT_EQ(answer.error().message, "Access to " + target + " was denied.");
      EXPECT_EQ(grants_file().find(outside_.path().string()), std::string::npos) << grants_file();
    }
  });
}

TEST_F(DialogKeys, AKeyAsThePromptAppearsAnswersNothing) {
  run_with_shell([&](GtkShell& shell) {
    PathGate gate(testing::env_data_folder(), testing::env_home_folder());
    const std::string target = (outside_ / "notes.md").string();
    auto asked = std::async(std::launch::async, [&] { return gate.ensure_writable(shell, target); });
    const ClosesDialogs closing_asked{shell};
    ASSERT_TRUE(wait_mapped(shell, "Allow file access?", 30s));
    std::this_thread::sleep_for(50ms);
    type({"Tab", "Return"});
    EXPECT_EQ(asked.wait_for(1500ms), std::future_status::timeout) << "a key typed as the prompt opened answered it";
    ASSERT_TRUE(read_dialog("Allow file access?"));
    std::this_thread::sleep_for(kPastTheGuard);
    type({"Escape"});
    ASSERT_EQ(asked.wait_for(20s), std::future_status::ready);
    EXPECT_FALSE(asked.get());
    EXPECT_EQ(grants_file().find(target), std::string::npos) << grants_file();
  });
}

struct GrantCase {
  bool linked;
  const char* set;  // the grants file's set that takes the grant
};

TEST_F(DialogKeys, TabThenEnterReachesTheGrant) {
  const GrantCase cases[] = {{false, "write"}, {true, "folders"}};
  run_with_shell([&](GtkShell& shell) {
    PathGate gate(testing::env_data_folder(), testing::env_home_folder());
    const std::filesystem::path folder = outside_ / "granted";
    std::filesystem::create_directories(folder);
    for (const GrantCase& c : cases) {
      SCOPED_TRACE(c.set);
      if (c.linked) gate.register_linked_root(folder.string());
      const std::string target = ((c.linked ? folder : outside_.path()) / "kept.md").string();
      auto asked = std::async(std::launch::async, [&] { return gate.ensure_writable(shell, target); });
      const ClosesDialogs closing_asked{shell};
      ASSERT_TRUE(read_dialog("Allow file access?"));
      std::this_thread::sleep_for(kPastTheGuard);
      type({"Tab", "Return"});
      ASSERT_EQ(asked.wait_for(20s), std::future_status::ready);
      EXPECT_TRUE(asked.get());
      auto grants = json::read_value(grants_file());
      ASSERT_TRUE(grants) << grants_file();
      const json::Value expected(c.linked ? folder.string() : target);
      const json::Value& set = (*grants)[c.set];
      EXPECT_NE(std::find(set.begin(), set.end(), expected), set.end()) << grants_file();
    }
  });
}

// Each dialog is announced by its title, its text is its description, and a name is shown with
// its bidirectional control escaped, as the delete acts on it.
TEST_F(DialogKeys, DialogsAreNamedByTheirTitlesAndShowNamesEscaped) {
  run_with_shell([&](GtkShell& shell) {
    PathGate gate(testing::env_data_folder(), testing::env_home_folder());
    const auto linked = std::filesystem::path(std::getenv("HOME")) / "linked";
    std::filesystem::create_directories(linked);
    testing::write_file(linked / "invoice\u202Efdp.exe", "x");

    auto asked = std::async(std::launch::async,
                            [&] { return gate.ensure_writable(shell, (outside_ / "a.md").string()); });
    const ClosesDialogs closing_asked{shell};
    auto prompt = read_dialog("Allow file access?");
    ASSERT_TRUE(prompt);
    EXPECT_EQ((*prompt)["name"], "Allow file access?");
    EXPECT_NE((*prompt)["description"].get<std::string>().find("Torvane was asked to write to this file:"),
              std::string::npos);
    std::this_thread::sleep_for(kPastTheGuard);
    type({"Escape"});
    ASSERT_EQ(asked.wait_for(20s), std::future_status::ready);

    auto deleted = std::async(std::launch::async, [&] {
      return folder_delete(gate, shell, testing::user_path(linked.string()), {"invoice\u202Efdp.exe"}, true);
    const ClosesDialogs closing_deleted{shell};
    });
    auto confirm = read_dialog("Delete Permanently?");
    ASSERT_TRUE(confirm);
    EXPECT_EQ((*confirm)["name"], "Delete Permanently?");
    EXPECT_EQ((*confirm)["default"], "Delete Permanently");
    EXPECT_EQ((*confirm)["focused"], "Delete Permanently");
    const std::string escaped = (linked / "invoice\\u{202e}fdp.exe").string();
    EXPECT_NE((*confirm)["description"].get<std::string>().find(escaped), std::string::npos) << (*confirm)["description"];
    bool shown = false;
    for (const auto& label : (*confirm)["labels"]) {
      const std::string text = label.get<std::string>();
      shown |= text.find(escaped) != std::string::npos;
      EXPECT_EQ(text.find("\u202E"), std::string::npos) << text;
    }
    EXPECT_TRUE(shown) << (*confirm)["labels"];
    std::this_thread::sleep_for(kPastTheGuard);
    type({"Escape"});
    ASSERT_EQ(deleted.wait_for(20s), std::future_status::ready);
    auto outcome = deleted.get();
    ASSERT_TRUE(outcome) << outcome.error().message;
    EXPECT_FALSE(*outcome);
    EXPECT_TRUE(std::filesystem::exists(linked / "invoice\u202Efdp.exe"));
  });
}

}  // namespace
}  // namespace torvane
