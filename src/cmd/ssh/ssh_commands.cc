#include "cmd/ssh/ssh_commands.h"

#include "cmd/ssh/ssh_profile.h"

namespace torvane {

CommandRows ssh_commands_rows(SshProfileStore& store, CredentialStore& keyring) {
  return {
      // Its file and credential-store work stays on the task's own worker. The request's
      // copies of the passwords (the node read and the body's value) are wiped once read.
      holding_secrets(CommandRow{"save_ssh_profiles", CommandMode::Task,
                                 [&store, &keyring](Core&, Args& args) -> Result<Reply> {
                                   auto profiles = args.required("profiles", take_ssh_profiles);
                                   if (auto held = args.take<json::Value>("profiles")) wipe_profile_passwords(*held);
                                   TV_TRY(save_ssh_profiles(store, keyring, TV_TRY(std::move(profiles))));
                                   return Reply::null();
                                 }}),
  };
}

}  // namespace torvane
