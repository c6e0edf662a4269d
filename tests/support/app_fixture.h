// An application over a recording shell, with every built command registered, and a way to call
// a command the way the page does. The reply reads "ok: {json}", "bytes: {raw}", "error: {text}"
// or "not found: {text}".
#pragma once

#include <future>
#include <memory>
#include <string>

#include "app/startup.h"
#include "platform/shell/recording_shell.h"
#include "util/json.h"

namespace torvane::testing {

class AppFixture {
 public:
  explicit AppFixture(Clipboard* clipboard = nullptr, Launcher* launcher = nullptr)
      : app(shell, clipboard, launcher, LoadedSettings{settings_default(), std::nullopt}, LoadedSshProfiles{}) {
    register_commands(app.dispatcher);
  }

  std::string call(const std::string& name, Body body) {
    auto promise = std::make_shared<std::promise<Reply>>();
    auto future = promise->get_future();
    bool taken = false;
    Invocation invocation{name, std::move(body),
                          Responder([promise](Reply reply) { promise->set_value(std::move(reply)); })};
    shell.run_on_ui([&] { taken = app.dispatcher.invoke_handler(std::move(invocation)); });
    if (!taken) return "not found: " + command_not_found_text(name);
    Reply reply = future.get();
    switch (reply.kind) {
      case Reply::Kind::Json: return "ok: " + reply.data;
      case Reply::Kind::Bytes: return "bytes: " + reply.data;
      case Reply::Kind::Failure: return "error: " + reply.data;
    }
    return "";
  }
  std::string call(const std::string& name, const char* json_text) {
    return call(name, Body(*json::read_value(json_text)));
  }

  RecordingShell shell;
  App app;
};

}  // namespace torvane::testing
