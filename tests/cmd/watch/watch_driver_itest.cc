// Watching through the headless driver: another program's write is announced once, a save
// through write_file is not.
#include <gtest/gtest.h>

#include "support/driver.h"
#include "util/json.h"

namespace torvane {
namespace {

using testing::DriverSession;
using testing::TempDir;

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

}  // namespace
}  // namespace torvane
