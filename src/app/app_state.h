// The shared application state: the agent interface's stop signal, the settings in force and
// the SSH profiles, each behind its own lock that is held only to copy or replace. The areas get
// their own part of it through their rows functions, so no area includes another for it.
#pragma once

#include <memory>
#include <mutex>
#include <vector>

#include "cmd/etapi/etapi_slot.h"
#include "cmd/settings/settings_file.h"
#include "cmd/ssh/ssh_profile.h"

namespace torvane {

struct AppState {
  AppState(LoadedSettings settings, LoadedSshProfiles profiles)
      : settings(std::move(settings)), ssh_profiles(std::move(profiles)) {}

  std::shared_ptr<EtapiStopSlot> etapi_stop_signal = std::make_shared<EtapiStopSlot>();
  SettingsStore settings;
  SshProfileStore ssh_profiles;
};

}  // namespace torvane
