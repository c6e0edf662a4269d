#include "cmd/etapi/etapi_commands.h"

#include <cstdio>

#include "cmd/etapi/etapi_state.h"
#include "cmd/etapi/server/server.h"
#include "cmd/etapi/server/server_state.h"
#include "cmd/settings/settings_file.h"
#include "core/build_info.h"
#include "lib/http/stop_slot.h"
#include "util/unicode.h"

namespace torvane {
namespace {

// The outlet a server started now emits through: the state's, attached to the shell.
std::shared_ptr<ShellOutlet> server_events(Shell& shell, EtapiState& etapi) {
  etapi.events->attach(shell);
  return etapi.events;
}

Result<void> etapi_start(Shell& shell, SettingsStore& store, const EtapiStores& stores, EtapiState& etapi) {
  // The settings lock and the slot lock are taken one after the other, never together.
  Settings settings = store.snapshot();
  if (etapi.stop_slot->running()) return fail("ETAPI server is already running");
  return etapi::start_etapi_server(etapi.server_threads, server_events(shell, etapi), stores,
                                   settings.etapi_host, settings.etapi_port, settings.etapi_token, etapi.stop_slot);
}

json::OrderedValue etapi_versions() {
  json::OrderedValue versions = json::OrderedValue::object();
  versions["api_version"] = std::string(etapi::kApiVersion);
  versions["app_version"] = std::string(kProductVersion);
  return versions;
}

}  // namespace

CommandRows etapi_commands_rows(SettingsStore& settings, EtapiStores stores, EtapiState& etapi) {
  std::shared_ptr<http::HttpStopSlot> slot = etapi.stop_slot;
  return {
      command("etapi_start", CommandMode::UiThread,
              [&settings, stores, &etapi](Core& core) {
                return etapi_start(core.shell, settings, stores, etapi);
              }),
      // Nothing waits for the server: the slot fires its sender after letting go of its lock.
      command("etapi_stop", CommandMode::UiThread, [slot](Core&) { slot->stop(); }),
      command("etapi_status", CommandMode::UiThread, [slot](Core&) { return slot->running(); }),
      command("etapi_versions", CommandMode::UiThread, [](Core&) { return etapi_versions(); }),
  };
}

void start_etapi_at_launch(Shell& shell, SettingsStore& store, const EtapiStores& stores, EtapiState& etapi) {
  Settings settings = store.snapshot();
  if (!settings.etapi_enabled || trim(settings.etapi_token.text()).empty()) return;
  auto started = etapi::start_etapi_server(etapi.server_threads, server_events(shell, etapi), stores,
                                           settings.etapi_host, settings.etapi_port, settings.etapi_token,
                                           etapi.stop_slot);
  // The window says nothing of a failed start at launch; one line here says why. The default
  // port lies in Linux's range for outgoing connections, so it can be taken on a busy machine.
  if (!started) {
    std::fprintf(stderr, "torvane: the agent interface did not start: %s\n", started.error().message.c_str());
  }
}

}  // namespace torvane
