// The page's controls of the agent interface: `etapi_start`, `etapi_stop`, `etapi_status`,
// `etapi_versions`, and the start at launch.
#pragma once

#include <memory>

#include "cmd/etapi/etapi_stores.h"
#include "core/command_row.h"

namespace torvane {

class Shell;
class SettingsStore;
struct EtapiState;

// The rows read the settings in force and start the server on the state's threads and slot,
// over `stores`.
CommandRows etapi_commands_rows(SettingsStore& settings, EtapiStores stores, EtapiState& etapi);

// The launch-time start: when the interface is enabled and the token is not blank, starts the
// server with the saved host, port and token. A failure is silent.
void start_etapi_at_launch(Shell& shell, SettingsStore& settings, const EtapiStores& stores, EtapiState& etapi);

}  // namespace torvane
