#include "cmd/ssh/ssh_commands.h"

#include "cmd/ssh/ssh_profile.h"

namespace torvane {
namespace {

// The reader wipes the passwords of the node it reads; the request's own value is wiped by the
// dispatcher once the body has run, as for every row holding secrets.
struct SaveProfilesArgs {
  std::vector<SshProfile> profiles;
  static auto fields() { return std::tuple{arg("profiles", &SaveProfilesArgs::profiles, take_ssh_profiles)}; }
};

}  // namespace

CommandRows ssh_commands_rows(SshProfileStore& store, CredentialStore& keyring) {
  return {
      // Its file and credential-store work stays on the task's own worker.
      holding_secrets(command<SaveProfilesArgs>("save_ssh_profiles", CommandMode::Task,
                                                [&store, &keyring](Core&, SaveProfilesArgs a) {
                                                  return save_ssh_profiles(store, keyring, std::move(a.profiles));
                                                })),
  };
}

}  // namespace torvane
