#include "cmd/ssh/ssh_profile_commands.h"

#include "cmd/settings/app_state.h"

namespace torvane {

CommandRows ssh_profile_commands_rows() {
  return {
      command("get_ssh_profiles", CommandMode::Inline,
              [](Core& core) { return ssh_profiles_to_json(core.app.ssh_profiles.snapshot()); }),
  };
}

}  // namespace torvane
