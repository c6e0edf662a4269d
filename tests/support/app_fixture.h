// An application over a recording shell, with every built command registered, and a way to call
// a command the way the page does. The reply reads "ok: {json}", "bytes: {raw}", "error: {text}"
// or "not found: {text}".
#pragma once

#include <future>
#include <memory>
#include <string>

#include "app/startup.h"
#include "platform/keyring/keyring_fake.h"
#include "platform/shell/recording_shell.h"
#include "support/env_data_folder.h"
#include "util/json.h"

namespace torvane::testing {

class AppFixture {
 public:
  // Over a private credential store, or over the given one, in the data folder the environment
  // names when it is made.
  explicit AppFixture(Clipboard* clipboard = nullptr, Launcher* launcher = nullptr,
                      std::unique_ptr<CredentialStore> keyring = private_credential_store())
      : app(env_data_folder(), env_home_folder(), shell, clipboard, launcher, std::move(keyring),
            LoadedSettings{settings_default(), std::nullopt}, LoadedSshProfiles{}) {
    register_commands(app);
  }
  explicit AppFixture(std::unique_ptr<CredentialStore> keyring)
      : AppFixture(nullptr, nullptr, std::move(keyring)) {}
  // In the data folder `data`, whatever the environment names.
  explicit AppFixture(DataFolder data, std::unique_ptr<CredentialStore> keyring = private_credential_store())
      : app(std::move(data), env_home_folder(), shell, nullptr, nullptr, std::move(keyring), LoadedSettings{settings_default(), std::nullopt},
            LoadedSshProfiles{}) {
    register_commands(app);
  }

  std::string call(const std::string& name, Body body) {
    return call_with(name, std::move(body), [&](Invocation& invocation) {
      bool taken = false;
      shell.run_on_ui([&] { taken = app.dispatcher.invoke_handler(std::move(invocation)); });
      return taken;
    });
  }
  std::string call(const std::string& name, const char* json_text) {
    return call(name, Body(*json::read_value(json_text)));
  }
  // The same call handed in off the UI thread, as the GTK shell does.
  std::string call_off_ui(const std::string& name, Body body) {
    return call_with(name, std::move(body), [&](Invocation& invocation) { return app.dispatcher.invoke_off_ui(invocation); });
  }
  // The same call from a caller that waits for its answer, as the driver does: a task runs on
  // the calling thread; any other row is not taken ("not found: …").
  std::string call_task_here(const std::string& name, Body body) {
    return call_with(name, std::move(body), [&](Invocation& invocation) { return app.dispatcher.invoke_task_here(invocation); });
  }

  RecordingShell shell;
  App app;

 private:
  template <class F>
  std::string call_with(const std::string& name, Body body, F hand_in) {
    auto promise = std::make_shared<std::promise<Reply>>();
    auto future = promise->get_future();
    Invocation invocation{name, std::move(body),
                          Responder([promise](Reply reply) { promise->set_value(std::move(reply)); })};
    if (!hand_in(invocation)) return "not found: " + command_not_found_text(name);
    Reply reply = future.get();
    switch (reply.kind) {
      case Reply::Kind::Json: return "ok: " + reply.data;
      case Reply::Kind::Bytes: return "bytes: " + reply.data;
      case Reply::Kind::Failure: return "error: " + reply.data;
    }
    return "";
  }
};

}  // namespace torvane::testing
