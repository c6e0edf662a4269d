// The GTK shell's clipboard asked from a test's own thread: the question goes to the UI thread
// and the test waits for the answer.
#pragma once

#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "gtk/gtk_shell.h"

namespace torvane::testing {

template <class T, class Ask>
T answer_on_ui(GtkShell& shell, Ask ask) {
  auto done = std::make_shared<std::promise<T>>();
  auto future = done->get_future();
  shell.post_ui([&shell, ask, done] { ask(shell, [done](T value) { done->set_value(std::move(value)); }); });
  return future.get();
}

// The clipboard's text; none when it holds none or its owner did not answer.
inline std::optional<std::string> text_on_clipboard(GtkShell& shell) {
  auto read = answer_on_ui<Clipboard::Read<std::optional<std::string>>>(
      shell, [](GtkShell& s, Clipboard::TextDone done) { s.read_text(std::move(done)); });
  return read.owner == Clipboard::Owner::Answered ? read.value : std::nullopt;
}

// Whether the clipboard took `text`.
inline bool write_text(GtkShell& shell, const std::string& text) {
  return answer_on_ui<bool>(shell, [text](GtkShell& s, Clipboard::PlacedDone done) { s.set_text(text, std::move(done)); });
}

// Whether `check` holds within 5 s, asked every 50 ms: another program's clipboard takes a
// moment to reach ours.
template <class F>
bool eventually(F check) {
  for (int i = 0; i < 100; ++i) {
    if (check()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

}  // namespace torvane::testing
