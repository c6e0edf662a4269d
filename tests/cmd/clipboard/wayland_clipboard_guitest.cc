// The GTK shell's clipboard on headless Wayland compositors the test runs, with wl-copy and
// wl-paste as the other programs and wtype as the keyboard: a write the compositor refuses
// (no input of ours yet, or another program copied after our last input) answers "not placed",
// and a read answers what the compositor's clipboard holds, never the refused text; with no
// seat at all a write answers its error and the program goes on.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <future>
#include <string>
#include <thread>

#include "cmd/clipboard/clipboard_fixture.h"
#include "support/command_output.h"
#include "support/page_report.h"
#include "support/wayland_compositor.h"

namespace torvane {
namespace {

using namespace std::chrono_literals;
using testing::HeadlessCompositor;

// GTK takes its display from these as it starts.
void use_compositor(const HeadlessCompositor& compositor) {
  for (const std::string& entry : compositor.environment()) {
    const auto equals = entry.find('=');
    ::setenv(entry.substr(0, equals).c_str(), entry.substr(equals + 1).c_str(), 1);
  }
  ::unsetenv("DISPLAY");
}

// Whether the main window has the keyboard focus.
bool window_active(GtkShell& shell) {
  return testing::answer_on_ui<bool>(shell, [](GtkShell&, std::function<void(bool)> done) {
    bool active = false;
    GList* windows = gtk_window_list_toplevels();
    for (GList* it = windows; it; it = it->next) {
      const char* title = gtk_window_get_title(GTK_WINDOW(it->data));
      active |= title && std::string_view(title) == "Torvane" && gtk_window_is_active(GTK_WINDOW(it->data));
    }
    g_list_free(windows);
    done(active);
  });
}

std::string pasted() { return testing::run_command("timeout 5 wl-paste --no-newline 2>/dev/null").out; }
void copied_by_another_program(const std::string& text) {
  ASSERT_EQ(testing::run_command("timeout 5 wl-copy >/dev/null 2>&1", text).status, 0);
}
// A key pressed in the focused window: the input whose serial lets a client take the clipboard.
void press_a_key() { ASSERT_EQ(testing::run_command("timeout 5 wtype -k Shift_L >/dev/null 2>&1").status, 0); }

TEST(WaylandClipboard, AWriteTheCompositorRefusesIsNotPlacedAndReadsAnswerWhatItHolds) {
  // The window does not take the keyboard focus when it appears: until it is given the focus
  // it has had no input at all.
  HeadlessCompositor sway(HeadlessCompositor::Kind::Sway, "no_focus [title=\"Torvane\"]\n");
  if (!sway.skip_reason().empty()) GTEST_SKIP() << sway.skip_reason();
  use_compositor(sway);
  // A keyboard on the seat the whole time; only `press_a_key` types on it.
  auto keyboard = testing::spawn_child({"/usr/bin/wtype", "-s", "600000"}, testing::environment_with(sway.environment()));
  // Another program's window, first on the workspace, holds the focus (sway focuses the first
  // window of a workspace whatever its rules say).
  auto other = testing::spawn_child({"/usr/bin/python3", "-c",
                                     "import gi; gi.require_version('Gtk', '3.0'); from gi.repository import Gtk; "
                                     "w = Gtk.Window(title='another program'); w.show(); Gtk.main()"},
                                    testing::environment_with(sway.environment()));
  ASSERT_TRUE(testing::eventually([] {
    return testing::run_command("swaymsg -t get_tree 2>/dev/null").out.find("another program") != std::string::npos;
  })) << "the other program's window did not appear";
  EXPECT_EQ(testing::run_beside_shell([&](GtkShell& shell) {
              // No input of ours yet: the compositor takes nothing.
              EXPECT_FALSE(testing::write_text(shell, "before any input"));
              EXPECT_NE(pasted(), "before any input");
              EXPECT_EQ(testing::text_on_clipboard(shell), std::nullopt);

              ASSERT_EQ(testing::run_command("swaymsg '[title=\"Torvane\"] focus' >/dev/null 2>&1").status, 0);
              ASSERT_TRUE(testing::eventually([&] { return window_active(shell); })) << "the window never had the focus";

              // Another program copies after our last input: a write with that input loses.
              press_a_key();
              copied_by_another_program("another program's text");
              ASSERT_TRUE(testing::eventually([&] { return testing::text_on_clipboard(shell) == "another program's text"; }));
              EXPECT_FALSE(testing::write_text(shell, "after their copy"));
              EXPECT_EQ(pasted(), "another program's text");
              EXPECT_EQ(testing::text_on_clipboard(shell), "another program's text");

              // A third program's copy is what a read answers, not the text refused before it.
              copied_by_another_program("a third program's text");
              press_a_key();
              EXPECT_TRUE(testing::eventually([&] { return testing::text_on_clipboard(shell) == "a third program's text"; }))
                  << testing::text_on_clipboard(shell).value_or("(none)");

              // With a fresh input the write takes the clipboard, and both sides read it.
              press_a_key();
              EXPECT_TRUE(testing::write_text(shell, "placed by torvane"));
              EXPECT_EQ(pasted(), "placed by torvane");
              EXPECT_EQ(testing::text_on_clipboard(shell), "placed by torvane");
            }),
            0);
}

TEST(WaylandClipboard, WithoutASeatTheClipboardAnswersItsErrorsAndTheProgramGoesOn) {
  HeadlessCompositor weston(HeadlessCompositor::Kind::Weston);
  if (!weston.skip_reason().empty()) GTEST_SKIP() << weston.skip_reason();
  use_compositor(weston);
  EXPECT_EQ(testing::run_beside_shell([&](GtkShell& shell) {
              EXPECT_FALSE(testing::write_text(shell, "no seat to take it"));
              EXPECT_EQ(testing::text_on_clipboard(shell), std::nullopt);
              EXPECT_TRUE(shell.window_focus());
              EXPECT_TRUE(shell.window_exists()) << "the program goes on";
            }),
            0);
}

}  // namespace
}  // namespace torvane
