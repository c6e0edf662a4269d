// The page's controls of the agent interface: `etapi_start`, `etapi_stop`, `etapi_status`,
// `etapi_versions`, and the start at launch.
#pragma once

#include "lib/dispatcher.h"

namespace torvane {

class Shell;
struct AppState;

void register_etapi_commands(Dispatcher& dispatcher);

// The launch-time start: when the interface is enabled and the token is not blank, starts the
// server with the saved host, port and token. A failure is silent.
void start_etapi_at_launch(Shell& shell, AppState& app);

}  // namespace torvane
