#include "platform/shell/recording_shell.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace torvane {
namespace {

// A shell that keeps no history still hands everything to its observer, as the driver prints
// it, and holds none of it afterwards; a test's shell keeps every event and send.
TEST(RecordingShell, KeepsItsHistoryOnlyWhenAsked) {
  for (const auto history : {RecordingShell::History::Kept, RecordingShell::History::None}) {
    RecordingShell shell(history);
    std::vector<std::string> seen;
    shell.set_observer(RecordingShell::Observer{
        .event = [&](const RecordingShell::Event& event) { seen.push_back(event.name + " " + event.payload); },
        .channel = [&](const RecordingShell::ChannelSend& send) { seen.push_back(send.bytes); },
    });
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(shell.emit("etapi-note-changed", std::to_string(i)));
    ASSERT_TRUE(shell.channel_send(1, "bytes"));
    ASSERT_TRUE(shell.window_hide());
    shell.request_exit(0);
    EXPECT_EQ(seen, (std::vector<std::string>{"etapi-note-changed 0", "etapi-note-changed 1", "etapi-note-changed 2", "bytes"}));
    const std::size_t kept = history == RecordingShell::History::Kept ? 1 : 0;
    EXPECT_EQ(shell.events().size(), 3 * kept);
    EXPECT_EQ(shell.channel_sends().size(), kept);
    EXPECT_EQ(shell.window_operations().size(), kept);
    EXPECT_EQ(shell.exit_requests().size(), kept);
  }
}

// Once the UI loop has ended nothing answers for it: a dialog is closed at once (a queued answer
// stays for nobody), and work handed to the loop is dropped, so a caller waiting on it returns.
TEST(RecordingShell, AfterTheUiLoopEndsADialogIsClosedAndWorkIsDropped) {
  RecordingShell shell;
  const MessageDialog dialog{"Delete", "Delete it?", MessageKind::Warning, {"Delete", "Cancel"}};
  shell.queue_dialog_answer("ok");
  bool ran_before = false;
  shell.run_on_ui([&] { ran_before = true; });
  EXPECT_TRUE(ran_before);

  shell.end_ui_loop();
  std::optional<std::string> answer = std::string("unset");
  std::thread asker([&] { answer = shell.message_blocking(dialog); });
  asker.join();
  EXPECT_EQ(answer, std::nullopt);
  bool ran_after = false;
  shell.run_on_ui([&] { ran_after = true; });
  EXPECT_FALSE(ran_after);
  EXPECT_EQ(shell.dialogs().size(), 1u);
}

}  // namespace
}  // namespace torvane
