#include "cmd/ssh/ssh_commands.h"

#include "cmd/ssh/ssh_profile.h"

namespace torvane {
namespace {

struct ProfilesArgs {
  std::vector<SshProfile> profiles;
  static auto fields() { return std::tuple{arg("profiles", &ProfilesArgs::profiles)}; }
};

}  // namespace

CommandRows ssh_commands_rows(SshProfileStore& store) {
  return {
      // Its file and credential-store work stays on the task's own worker.
      command<ProfilesArgs>("save_ssh_profiles", CommandMode::Task,
                            [&store](Core&, ProfilesArgs&& a) {
                              return save_ssh_profiles(store, std::move(a.profiles));
                            }),
  };
}

}  // namespace torvane
