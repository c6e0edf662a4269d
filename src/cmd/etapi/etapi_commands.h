// The page's controls of the agent interface: `etapi_start`, `etapi_stop`, `etapi_status`,
// `etapi_versions`, and the start at launch.
#pragma once

#include <memory>

#include "core/command_row.h"

namespace torvane {

class NotesLock;
class Shell;
class SettingsStore;
struct CategoriesState;
struct EtapiState;
struct TrustState;

// The application's stores that a server's routes share with it: they read and write `notes`,
// judge runnables on `trust` and read the workspaces and linked folders through `categories`.
struct EtapiStores {
  std::shared_ptr<NotesLock> notes;
  std::shared_ptr<TrustState> trust;
  std::shared_ptr<const CategoriesState> categories;
};

// The rows read the settings in force and start the server on the state's threads and slot,
// over `stores`.
CommandRows etapi_commands_rows(SettingsStore& settings, EtapiStores stores, EtapiState& etapi);

// The launch-time start: when the interface is enabled and the token is not blank, starts the
// server with the saved host, port and token. A failure is silent.
void start_etapi_at_launch(Shell& shell, SettingsStore& settings, const EtapiStores& stores, EtapiState& etapi);

}  // namespace torvane
