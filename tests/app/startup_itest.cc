// The final exit with an agent request in progress: the server cuts the request off within its
// owner's bound and is joined, so nothing of it runs once the application has gone.
#include "app/startup.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "lib/http/http_client.h"
#include "platform/shell/recording_shell.h"
#include "support/app_fixture.h"
#include "support/env_data_folder.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace torvane {
namespace {

TEST(FinalExit, CutsOffAnAgentRequestHeldOpenAndLeavesNoThread) {
  testing::TempDir data;
  testing::ScopedEnv appdata("APPDATA", data.path().string());
  auto fixture = std::make_unique<testing::AppFixture>();
  App& app = fixture->app;
  const std::uint16_t port = testing::free_port();
  Settings settings = app.settings.snapshot();
  settings.etapi_host = "127.0.0.1";
  settings.etapi_port = port;
  settings.etapi_token = std::string("exit-token");
  app.settings.replace(std::move(settings));
  ASSERT_EQ(fixture->call("etapi_start", "{}"), "ok: null");

  // A note's body in two parts: the server is inside the request (it asked for the body) when
  // the application exits, and the rest comes once the application has gone.
  const std::string body = R"({"title":"late","content":"sent after the exit"})";
  testing::RawConnection client(port);
  client.send("POST /etapi/notes HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer exit-token\r\n"
              "Content-Type: application/json\r\nExpect: 100-continue\r\nContent-Length: " +
              std::to_string(body.size()) + "\r\n\r\n");
  ASSERT_TRUE(client.read_continue());
  client.send(body.substr(0, 10));

  ::testing::internal::CaptureStderr();
  on_final_exit(app);
  fixture.reset();
  // Every thread ended within its owner's bound: none is reported as left to the exit.
  EXPECT_THAT(::testing::internal::GetCapturedStderr(), ::testing::Not(::testing::HasSubstr("did not stop")));

  (void)client.try_send(body.substr(10));
  EXPECT_FALSE(client.read()) << "the request was answered after the exit";
  EXPECT_FALSE(std::filesystem::exists(data.path() / "torvane" / "tabs"));
}

// The application's end after the final exit. A command task still running past the run time's
// bound works on the application's states, so the process ends there with the exit's code,
// before any of them goes; with none left, the application goes and the code is answered.
TEST(FinalExit, ATaskPastTheBoundEndsTheProcessBeforeTheStatesGo) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  testing::TempDir data;
  testing::ScopedEnv appdata("APPDATA", data.path().string());
  auto make_app = [](RecordingShell& shell) {
    return std::make_unique<App>(testing::env_data_folder(), testing::env_home_folder(), shell, nullptr, nullptr, testing::private_credential_store(),
                                 LoadedSettings{settings_default(), std::nullopt}, LoadedSshProfiles{});
  };
  EXPECT_EXIT(
      {
        RecordingShell shell;
        auto app = make_app(shell);
        std::promise<void> started;
        App& states = *app;
        (void)app->runtime.spawn([&states, &started] {
          started.set_value();
          std::this_thread::sleep_for(std::chrono::seconds(4));
          // Had the states gone, this would read freed memory.
          std::fprintf(stderr, "the task read port %u\n", static_cast<unsigned>(states.settings.snapshot().etapi_port));
        });
        started.get_future().wait();
        on_final_exit(*app);
        const int code = end_app(std::move(app), 7);
        std::fprintf(stderr, "end_app answered %d\n", code);
        std::exit(0);
      },
      ::testing::ExitedWithCode(7), "a command task outlived the exit's bound");

  RecordingShell shell;
  auto app = make_app(shell);
  on_final_exit(*app);
  EXPECT_EQ(end_app(std::move(app), 5), 5);
}

}  // namespace
}  // namespace torvane
