#include "cmd/ssh/ssh_profile_commands.h"

#include "cmd/ssh/ssh_profile.h"

namespace torvane {

CommandRows ssh_profile_commands_rows(SshProfileStore& profiles) {
  return {
      command("get_ssh_profiles", CommandMode::Inline,
              [&profiles](Core&) { return ssh_profiles_to_json(profiles.snapshot()); }),
  };
}

}  // namespace torvane
