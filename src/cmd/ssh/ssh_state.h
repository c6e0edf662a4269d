// The SSH area's state: the saved profiles and the connections' name lookups.
#pragma once

#include "cmd/ssh/ssh_client.h"
#include "cmd/ssh/ssh_profile.h"

namespace torvane {

struct SshState {
  SshState(DataFolder folder, LoadedSshProfiles loaded) : profiles(std::move(folder), std::move(loaded)) {}

  SshProfileStore profiles;
  NameLookups name_lookups;
};

}  // namespace torvane
