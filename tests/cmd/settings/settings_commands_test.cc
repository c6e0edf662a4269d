#include "cmd/settings/settings_commands.h"

#include <gtest/gtest.h>

#include <future>
#include <string>
#include <string_view>

#include "cmd/settings/settings_file.h"
#include "core/dispatcher.h"
#include "core/runtime.h"
#include "platform/io/io_loop.h"
#include "platform/keyring/keyring_fake.h"
#include "platform/shell/recording_shell.h"
#include "support/freed_blocks.h"
#include "support/env_data_folder.h"

namespace torvane {
namespace {

using SettingsCommandsTest = testing::KeyringTest;

// Runs one call of the settings rows on the UI thread with a dispatcher of its own, which is
// gone (its threads joined, every copy of the request let go) when this returns the reply.
Reply call(SettingsStore& settings, CredentialStore& keyring, std::string_view name, json::Value body) {
  RecordingShell shell(RecordingShell::History::None);
  Runtime runtime;
  IoLoop io;
  Core core{shell, runtime, io};
  Dispatcher dispatcher(core);
  dispatcher.add_rows(settings_commands_rows(settings, keyring));
  std::promise<Reply> sent;
  Invocation invocation{std::string(name), std::move(body), Responder([&sent](Reply r) { sent.set_value(std::move(r)); })};
  shell.run_on_ui([&] { EXPECT_TRUE(dispatcher.invoke_handler(std::move(invocation))); });
  return sent.get_future().get();
}

// The reply of get_settings and the request of save_settings carry the token: no freed block
// holds it while either is served, nor when the reply goes. A long token and a short one.
TEST_F(SettingsCommandsTest, NoCopyOfTheTokenIsFreedUnwiped) {
  for (const std::string token : {"0123456789abcdef0123456789abcdef", "tok-Zq7x3"}) {
    SCOPED_TRACE(token.size());
    Settings held = settings_default();
    held.etapi_token = token;
    SettingsStore settings(testing::env_data_folder(), held);
    const std::string member = "\"etapi_token\":\"" + token + "\"";
    {
      testing::FreedBlocksWatch watch(token);
      {
        const Reply reply = call(settings, keyring, "get_settings", json::Value::object());
        EXPECT_TRUE(reply.secret);
        EXPECT_NE(reply.data.find(member), std::string::npos);
      }
      EXPECT_EQ(watch.found(), 0u);
    }

    // The request as the page sends it: the record's reply form, with a change.
    held.ui_scale = 150;
    json::Value body = json::Value::object();
    body["settings"] = json::read_value(settings_reply_text(held)).value();
    {
      testing::FreedBlocksWatch watch(token);
      EXPECT_EQ(call(settings, keyring, "save_settings", std::move(body)).data, "null");
      EXPECT_EQ(watch.found(), 0u);
    }
    EXPECT_EQ(settings.snapshot().ui_scale, 150u);
    EXPECT_EQ(backend->at("etapi-token"), token);
  }
}

}  // namespace
}  // namespace torvane
