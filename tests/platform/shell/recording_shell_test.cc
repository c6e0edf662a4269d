#include "platform/shell/recording_shell.h"

#include <gtest/gtest.h>

#include <string>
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

}  // namespace
}  // namespace torvane
