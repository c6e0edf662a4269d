// The SSH area's state: the saved profiles.
#pragma once

#include "cmd/ssh/ssh_profile.h"

namespace torvane {

struct SshState {
  explicit SshState(LoadedSshProfiles loaded) : profiles(std::move(loaded)) {}

  SshProfileStore profiles;
};

}  // namespace torvane
