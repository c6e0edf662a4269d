// The real program on a headless sway the test runs: a second launch that carries its
// launcher's activation token brings the first program's window forward; one without a token
// leaves the focus where the user has it.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include "app/private_desktop.h"
#include "support/command_output.h"
#include "support/temp_dir.h"
#include "support/wayland_compositor.h"
#include "util/json.h"

namespace torvane {
namespace {

using namespace std::chrono_literals;
using testing::HeadlessCompositor;

// The process id of the window sway's focus is on; none when none has it.
std::optional<long> focused_pid(const HeadlessCompositor& sway) {
  std::string command = "swaymsg -t get_tree 2>/dev/null";
  for (const std::string& entry : sway.environment()) command = entry + " " + command;
  auto tree = json::read_value(testing::run_command("env " + command).out);
  if (!tree) return std::nullopt;
  std::vector<const json::Value*> nodes{&*tree};
  while (!nodes.empty()) {
    const json::Value* node = nodes.back();
    nodes.pop_back();
    if (node->value("focused", false) && node->contains("pid")) return (*node)["pid"].get<long>();
    for (const char* children : {"nodes", "floating_nodes"}) {
      if (!node->contains(children)) continue;
      for (const auto& child : (*node)[children]) nodes.push_back(&child);
    }
  }
  return std::nullopt;
}

template <class F>
bool eventually(F check, std::chrono::seconds limit) {
  for (const auto until = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < until;) {
    if (check()) return true;
    std::this_thread::sleep_for(100ms);
  }
  return false;
}

TEST(TorvaneOnWayland, ASecondLaunchWithItsLaunchersTokenBringsTheWindowForward) {
  // Sway's own default marks an activated window urgent; here it takes the focus.
  HeadlessCompositor sway(HeadlessCompositor::Kind::Sway, "focus_on_window_activation focus\n");
  if (!sway.skip_reason().empty()) GTEST_SKIP() << sway.skip_reason();
  testing::TempDir appdata;
  std::filesystem::create_directories(appdata / "torvane");
  testing::write_file(appdata / "torvane" / "settings.json", "{\"etapi_enabled\": false}\n");
  // The program's environment, with the launcher's token (none: empty).
  const auto env_with = [&](const std::string& token) {
    std::vector<std::string> extra = sway.environment();
    extra.insert(extra.end(), {"APPDATA=" + appdata.path().string(), "TORVANE_NO_KEYRING=1", "DISPLAY=",
                               "XDG_ACTIVATION_TOKEN=" + token, "DESKTOP_STARTUP_ID="});
    return testing::environment_with(extra);
  };
  const auto env = env_with("");
  auto keyboard = testing::spawn_child({"/usr/bin/wtype", "-s", "600000"}, env);

  auto first = testing::spawn_child({TORVANE_BINARY}, env);
  ASSERT_TRUE(eventually([&] { return focused_pid(sway) == first.pid(); }, 60s)) << "the program's window never came";

  // The user moves to another program's window.
  auto other = testing::spawn_child({"/usr/bin/python3", "-c",
                                     "import gi; gi.require_version('Gtk', '3.0'); from gi.repository import Gtk; "
                                     "w = Gtk.Window(title='another program'); w.show(); Gtk.main()"},
                                    env);
  const long other_pid = other.pid();
  ASSERT_TRUE(eventually([&] { return focused_pid(sway) == other_pid; }, 30s));

  // Without a token nothing may take the focus from the user.
  auto plain = testing::spawn_child({TORVANE_BINARY}, env);
  EXPECT_EQ(plain.wait_exit(30s), std::optional<int>(0));
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(focused_pid(sway), std::optional<long>(other_pid)) << "a launch without a token took the focus";

  // With the token a launcher asked the compositor for, the window comes forward.
  testing::Pipe output;
  auto asking = testing::spawn_child({"/usr/bin/python3", std::string(TORVANE_SOURCE_DIR) + "/tests/app/activation_token.py"},
                                     env, {{output.write, 1}});
  output.close_write();
  const auto token = testing::read_line(output.read, 10s);
  EXPECT_EQ(asking.wait_exit(10s), std::optional<int>(0));
  ASSERT_TRUE(token && !token->empty()) << "the compositor gave no token";
  auto handed = testing::spawn_child({TORVANE_BINARY}, env_with(*token));
  EXPECT_EQ(handed.wait_exit(30s), std::optional<int>(0));
  EXPECT_TRUE(eventually([&] { return focused_pid(sway) == first.pid(); }, 10s))
      << "the focus stayed on " << focused_pid(sway).value_or(-1);
  EXPECT_EQ(first.wait_exit(0s), std::nullopt) << "the first program goes on";
}

}  // namespace
}  // namespace torvane
