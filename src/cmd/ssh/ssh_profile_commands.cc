#include "cmd/ssh/ssh_profile_commands.h"

#include "cmd/ssh/ssh_profile.h"

namespace torvane {

CommandRows ssh_profile_commands_rows(SshProfileStore& profiles) {
  return {
      // The reply text is written straight from the list, so no other copy of the passwords
      // is left behind unwiped; the reply wipes that one.
      holding_secrets(command("get_ssh_profiles", CommandMode::Inline,
                              [&profiles](Core&) { return JsonText{ssh_profiles_json_text(profiles.snapshot())}; })),
  };
}

}  // namespace torvane
