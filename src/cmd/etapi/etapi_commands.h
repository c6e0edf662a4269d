// The page's controls of the agent interface: `etapi_start`, `etapi_stop`, `etapi_status`,
// `etapi_versions`, and the start at launch.
#pragma once

#include <memory>

#include "core/command_row.h"

namespace torvane {

class NotesLock;
class Shell;
class SettingsStore;
struct EtapiState;
struct TrustState;

// The rows read the settings in force and start the server on the state's threads and slot; the
// server's routes read and write `notes` and judge runnables on `trust`, which they share.
CommandRows etapi_commands_rows(SettingsStore& settings, std::shared_ptr<NotesLock> notes,
                                std::shared_ptr<TrustState> trust, EtapiState& etapi);

// The launch-time start: when the interface is enabled and the token is not blank, starts the
// server with the saved host, port and token. A failure is silent.
void start_etapi_at_launch(Shell& shell, SettingsStore& settings, std::shared_ptr<NotesLock> notes,
                           std::shared_ptr<TrustState> trust, EtapiState& etapi);

}  // namespace torvane
