/*
 * Sends commands by name through an application fixture and compares the complete reply text, so a
 * change in wording, number range or error prefix fails a test. The fixture's constructor
 * registers small handlers that read arguments and echo them, and the table test feeds those and
 * some built commands with JSON bodies. The tests after it set up state first (a terminal session,
 * the close flag, the settings, a throwing handler) and check what one call makes of it. The last
 * test sends nothing and checks the table of command names and modes.
 */
#include "lib/dispatcher.h"

#include <future>
#include <map>
#include <set>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lib/app_flags.h"
#include "lib/startup.h"
#include "platform/shell/recording_shell.h"
#include "support/app_fixture.h"
#include "util/json_write.h"

namespace torvane {
namespace {

// An application with the built commands plus test handlers standing in, under real names,
// for commands whose subsystems read arguments of every type.
class DispatcherTest : public ::testing::Test, protected testing::AppFixture {
 protected:
  DispatcherTest() {
    // Turns a reader of arguments into a handler: a failed read is passed on as the handler's own
    // error, a value becomes the JSON reply. The reader is captured by value because the handler
    // runs after this constructor has returned.
    auto echo = [](auto read) {
      return [read](Core&, Args& args) -> Result<Reply> {
        auto value = read(args);
        if (!value) return std::unexpected(value.error());
        return Reply::json(*value);
      };
    };
    app.dispatcher.add("optimize_image", echo([](Args& args) -> Result<json::Value> {
      auto width = args.get<std::uint32_t>("maxWidth");
      // Arguments are read in order and the first failure ends the handler, so a bad maxWidth is
      // reported even when quality is bad too.
      if (!width) return std::unexpected(width.error());
      auto quality = args.get<std::uint8_t>("quality");
      if (!quality) return std::unexpected(quality.error());
      return json::Value{*width, *quality};
    }));
    app.dispatcher.add("pty_resize", echo([](Args& args) -> Result<json::Value> {
      auto cols = args.get<std::uint16_t>("cols");
      if (!cols) return std::unexpected(cols.error());
      return json::Value(*cols);
    }));
    // The range test needs the full 64 bits: 18446744073709551615 is the largest value and must
    // come back digit for digit, which a detour through a double would not allow.
    app.dispatcher.add("search_tabs", echo([](Args& args) -> Result<json::Value> {
      auto gen = args.get<std::uint64_t>("gen");
      if (!gen) return std::unexpected(gen.error());
      return json::Value(*gen);
    }));
    app.dispatcher.add("list_folder", echo([](Args& args) -> Result<json::Value> {
      auto rel = args.get<std::vector<std::string>>("rel");
      if (!rel) return std::unexpected(rel.error());
      return json::Value(*rel);
    }));
    app.dispatcher.add("exec_shell", echo([](Args& args) -> Result<json::Value> {
      auto timeout = args.get_optional<std::uint64_t>("timeoutMs");
      if (!timeout) return std::unexpected(timeout.error());
      // Two layers: the outer result says whether decoding failed, the inner optional whether a
      // value was given. A missing key and null both give "absent", while 0 is a value and comes
      // back as 0.
      return *timeout ? json::Value(**timeout) : json::Value("absent");
    }));
    app.dispatcher.add("pty_spawn", echo([](Args& args) -> Result<json::Value> {
      auto channel = args.required("onOutput", read_channel);
      if (!channel) return std::unexpected(channel.error());
      return json::Value(channel->id);
    }));
  }


  // A reference, not a copy: handlers, sessions and settings that a test changes through it are
  // changed in the fixture's own application.
  App& app_ = app;
  RecordingShell& shell_ = shell;
};

// Dereferences the result unchecked, so the text must be valid JSON.
json::Value parse(const char* text) { return *json::read_value(text); }

TEST_F(DispatcherTest, DecodesArgumentsWithTheExactTexts) {
  struct Case {
    const char* name;
    const char* body;  // JSON text; nullptr for a raw-bytes body
    std::string expected;
  };
  const std::string bad_bytes = "error: invalid args `bytes` for command `pty_ack`: ";
  // Names must match exactly, including case and trailing spaces. For pty_ack, `id` is checked
  // before `bytes`, so an empty object complains about `id` alone. The numbers sit at the edges of
  // their types: 4294967296 is one above the u32 maximum, 256 one above u8. A float is refused
  // even when whole, as 5.0 is. Unknown keys are ignored, and an array is not taken as arguments
  // by position.
  const Case cases[] = {
      {"Get_settings", "{}", "not found: Command Get_settings not found"},
      {"get_settings ", "{}", "not found: Command get_settings  not found"},
      {"no_such_command", "{}", "not found: Command no_such_command not found"},
      {"pty_ack", "{}",
       "error: invalid args `id` for command `pty_ack`: command pty_ack missing required key id"},
      {"pty_ack", "{\"id\":\"pty-1\"}",
       "error: invalid args `bytes` for command `pty_ack`: command pty_ack missing required key bytes"},
      {"pty_ack", "{\"id\":\"pty-1\",\"bytes\":-1}", bad_bytes + "invalid value: integer `-1`, expected u32"},
      {"pty_ack", "{\"id\":\"pty-1\",\"bytes\":4294967296}",
       bad_bytes + "invalid value: integer `4294967296`, expected u32"},
      {"pty_ack", "{\"id\":\"pty-1\",\"bytes\":1.5}", bad_bytes + "invalid type: floating point `1.5`, expected u32"},
      {"pty_ack", "{\"id\":\"pty-1\",\"bytes\":\"7\"}", bad_bytes + "invalid type: string \"7\", expected u32"},
      {"pty_ack", "{\"id\":\"pty-1\",\"bytes\":0,\"extra\":[1]}", "ok: null"},
      {"pty_ack", "{\"id\":\"no-prefix\",\"bytes\":5}", "ok: null"},
      {"pty_ack", "{\"id\":\"pty-bad id\",\"bytes\":5}", "ok: null"},
      {"pty_ack", "[\"pty-1\",5]",
       "error: invalid args `id` for command `pty_ack`: command pty_ack missing required key id"},
      {"pty_ack", nullptr,
       "error: invalid args `id` for command `pty_ack`: command pty_ack expected a value for key id "
       "but the IPC call used a bytes payload"},
      {"optimize_image", "{\"maxWidth\":10,\"quality\":255}", "ok: [10,255]"},
      {"optimize_image", "{\"maxWidth\":10,\"quality\":0}", "ok: [10,0]"},
      {"optimize_image", "{\"maxWidth\":10,\"quality\":256}",
       "error: invalid args `quality` for command `optimize_image`: invalid value: integer `256`, expected u8"},
      {"optimize_image", "{\"maxWidth\":5.0,\"quality\":1}",
       "error: invalid args `maxWidth` for command `optimize_image`: invalid type: floating point `5.0`, expected u32"},
      {"pty_resize", "{\"cols\":70000}",
       "error: invalid args `cols` for command `pty_resize`: invalid value: integer `70000`, expected u16"},
      {"pty_resize", "{\"cols\":80.5}",
       "error: invalid args `cols` for command `pty_resize`: invalid type: floating point `80.5`, expected u16"},
      {"pty_resize", "{\"cols\":1}", "ok: 1"},
      {"search_tabs", "{\"gen\":18446744073709551615}", "ok: 18446744073709551615"},
      {"search_tabs", "{\"gen\":-1}",
       "error: invalid args `gen` for command `search_tabs`: invalid value: integer `-1`, expected u64"},
      {"list_folder", "{\"rel\":\"a/b\"}",
       "error: invalid args `rel` for command `list_folder`: invalid type: string \"a/b\", expected a sequence"},
      {"list_folder", "{\"rel\":[]}", "ok: []"},
      {"exec_shell", "{}", "ok: \"absent\""},
      {"exec_shell", "{\"timeoutMs\":null}", "ok: \"absent\""},
      {"exec_shell", "{\"timeoutMs\":0}", "ok: 0"},
      {"pty_spawn", "{\"onOutput\":\"__CHANNEL__:12\"}", "ok: 12"},
      {"strip_code_block_outputs", "{\"content\":\"x\"}", "ok: \"x\""},
  };
  for (const auto& c : cases) {
    Body body = c.body ? Body(parse(c.body)) : Body(RawBytes{"\x01\x02"});
    EXPECT_EQ(call(c.name, std::move(body)), c.expected) << c.name << " " << (c.body ? c.body : "<bytes>");
  }
}

TEST_F(DispatcherTest, PtyAckCreditsARunningTerminal) {
  auto session = std::make_shared<PtySession>();
  // The acknowledgement below is far larger than these 70,000, so the counter must stop at 0 and
  // not wrap round to a large number.
  session->shared->unacknowledged = 70'000;
  {
    // The block ends the lock before the call, so a handler that takes the same mutex is not held
    // up by the test.
    std::lock_guard lock(app_.pty.mutex);
    app_.pty.sessions["pty-7"] = session;
  }
  EXPECT_EQ(call("pty_ack", parse("{\"id\":\"pty-7\",\"bytes\":4294967295}")), "ok: null");
  EXPECT_EQ(session->shared->unacknowledged, 0u);
}

TEST_F(DispatcherTest, CancelQuitClearsThePendingClose) {
  // The flag is global, so the test sets it itself. The second call below shows that cancelling
  // with nothing pending also succeeds.
  CLOSE_PENDING = true;
  EXPECT_EQ(call("cancel_quit", parse("{}")), "ok: null");
  EXPECT_FALSE(CLOSE_PENDING.load());
  EXPECT_EQ(call("cancel_quit", parse("{}")), "ok: null");
  EXPECT_FALSE(CLOSE_PENDING.load());
}

TEST_F(DispatcherTest, RunnerDefaultsIgnoreTheUsersRunners) {
  Settings settings = settings_default();
  // With the user's list emptied, the twelve entries expected below cannot have come from the
  // settings.
  settings.runners.clear();
  app_.app.settings.replace(settings);
  std::string reply = call("runner_defaults", parse("{}"));
  ASSERT_TRUE(reply.starts_with("ok: ["));
  // Drops the four characters of "ok: " to leave the JSON array.
  auto runners = *json::read_value(reply.substr(4));
  ASSERT_EQ(runners.size(), 12u);
  EXPECT_EQ(json::write_compact(runners[0]), R"({"command":"go run {file}","file":"main.go","languages":"go, golang"})");
}

TEST_F(DispatcherTest, ATaskThatThrowsStillAnswers) {
  // The exception must come back as an error reply carrying its text. The task number varies
  // between runs, hence the pattern.
  app_.dispatcher.add("read_file", [](Core&, Args&) -> Result<Reply> { throw std::runtime_error("lost"); });
  EXPECT_THAT(call("read_file", parse("{}")),
              ::testing::MatchesRegex("error: task [0-9]+ panicked with message \"lost\""));
}

TEST(CommandTable, HoldsEveryCommandWithItsMode) {
  std::map<CommandMode, int> per_mode;
  std::set<std::string_view> names;
  for (const auto& command : command_names()) {
    ++per_mode[command.mode];
    // insert reports false for a name already in the set, so a duplicate is named here and not
    // only missed in the total.
    EXPECT_TRUE(names.insert(command.name).second) << command.name;
  }
  // The three counts below add up to this total (6 + 18 + 71 = 95), so adding a command means
  // raising the total and the count of its mode.
  EXPECT_EQ(names.size(), 95u);
  EXPECT_EQ(per_mode[CommandMode::Inline], 6);
  EXPECT_EQ(per_mode[CommandMode::UiThread], 18);
  EXPECT_EQ(per_mode[CommandMode::Task], 71);
  const std::pair<const char*, CommandMode> spot_checks[] = {
      {"pty_ack", CommandMode::Inline},        {"strip_code_block_outputs", CommandMode::Inline},
      {"deserialize_xmd", CommandMode::UiThread}, {"etapi_start", CommandMode::UiThread},
      {"serialize_xmd", CommandMode::Task},    {"save_settings", CommandMode::Task},
      {"exec_cancel", CommandMode::UiThread},  {"read_clipboard_image", CommandMode::Task},
  };
  for (const auto& [name, mode] : spot_checks) {
    auto it = std::find_if(command_names().begin(), command_names().end(),
                           [&](const CommandName& c) { return c.name == name; });
    // Stops before the end iterator would be dereferenced.
    ASSERT_NE(it, command_names().end()) << name;
    EXPECT_EQ(it->mode, mode) << name;
  }
}

}  // namespace
}  // namespace torvane
