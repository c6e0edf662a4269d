#include "cmd/etapi/etapi_commands.h"

#include <cstdio>

#include "cmd/etapi/server/server.h"
#include "cmd/etapi/server/server_state.h"
#include "cmd/settings/app_state.h"
#include "util/unicode.h"

namespace torvane {
namespace {

Result<Reply> etapi_start(Core& core, Args&) {
  // The settings lock and the slot lock are taken one after the other, never together.
  Settings settings = core.app.settings.snapshot();
  if (core.app.etapi_stop_signal->running()) return fail("ETAPI server is already running");
  TV_TRY_VOID(etapi::start_etapi_server(core.shell, settings.etapi_host, settings.etapi_port,
                                        settings.etapi_token, core.app.etapi_stop_signal));
  return Reply::null();
}

Result<Reply> etapi_stop(Core& core, Args&) {
  // The sender is taken out and fired under the slot's lock; nothing waits for the server.
  EtapiStopSlot& slot = *core.app.etapi_stop_signal;
  std::lock_guard lock(slot.mutex);
  std::optional<StopSender> taken;
  taken.swap(slot.sender);
  if (taken) taken->fire();
  return Reply::null();
}

Result<Reply> etapi_status(Core& core, Args&) {
  return Reply::json(json::Value(core.app.etapi_stop_signal->running()));
}

Result<Reply> etapi_versions(Core&, Args&) {
  json::OrderedValue versions = json::OrderedValue::object();
  versions["api_version"] = std::string(etapi::kApiVersion);
  versions["app_version"] = std::string(etapi::kAppVersion);
  return Reply::json(versions);
}

}  // namespace

CommandRows etapi_commands_rows() {
  CommandRows rows;
  rows.push_back(CommandRow{"etapi_start", CommandMode::UiThread, etapi_start});
  rows.push_back(CommandRow{"etapi_stop", CommandMode::UiThread, etapi_stop});
  rows.push_back(CommandRow{"etapi_status", CommandMode::UiThread, etapi_status});
  rows.push_back(CommandRow{"etapi_versions", CommandMode::UiThread, etapi_versions});
  return rows;
}

void start_etapi_at_launch(Shell& shell, AppState& app) {
  Settings settings = app.settings.snapshot();
  if (!settings.etapi_enabled || trim(settings.etapi_token).empty()) return;
  auto started = etapi::start_etapi_server(shell, settings.etapi_host, settings.etapi_port, settings.etapi_token,
                                           app.etapi_stop_signal);
  // The window says nothing of a failed start at launch; one line here says why. The default
  // port lies in Linux's range for outgoing connections, so it can be taken on a busy machine.
  if (!started) {
    std::fprintf(stderr, "torvane: the agent interface did not start: %s\n", started.error().message.c_str());
  }
}

}  // namespace torvane
