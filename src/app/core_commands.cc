/*
 * Answers page commands from the shared application state and hands their rows to the dispatcher.
 * Readers serialise a snapshot, so no store lock is held while JSON is built; saving goes back
 * through the same settings store.
 */
#include "app/core_commands.h"

#include "app/app_flags.h"
#include "cmd/settings/app_state.h"

namespace torvane {
namespace {

Result<Reply> get_settings(Core& core, Args&) {
  Settings copy = core.app.settings.snapshot();
  return Reply::json(settings_to_json(copy));
}

Result<Reply> get_ssh_profiles(Core& core, Args&) {
  auto profiles = core.app.ssh_profiles.snapshot();
  // Started as an array, so having no profiles still answers a list.
  json::OrderedValue list = json::OrderedValue::array();
  for (const auto& profile : profiles) list.push_back(ssh_profile_to_json(profile));
  return Reply::json(list);
}

Result<Reply> runner_defaults(Core&, Args&) {
  Settings defaults;
  defaults.runners = default_runners();
  // Serialising whole settings and taking one key gives the runners the same shape as in
  // get_settings.
  return Reply::json(settings_to_json(defaults)["runners"]);
}

Result<Reply> cancel_quit(Core&, Args&) {
  // The old value is dropped: cancelling with no close pending succeeds too.
  CLOSE_PENDING.exchange(false);
  return Reply::null();
}

Result<Reply> save_settings_command(Core& core, Args& args) {
  auto settings = args.get<Settings>("settings");
  // A settings argument that cannot be read ends here, before the store is touched.
  if (!settings) return std::unexpected(settings.error());
  TV_TRY_VOID(save_settings(core.app.settings, std::move(*settings)));
  return Reply::null();
}

}  // namespace

CommandRows core_commands_rows() {
  CommandRows rows;
  rows.push_back(CommandRow{"get_settings", CommandMode::Inline, get_settings});
  rows.push_back(CommandRow{"get_ssh_profiles", CommandMode::Inline, get_ssh_profiles});
  rows.push_back(CommandRow{"runner_defaults", CommandMode::Inline, runner_defaults});
  rows.push_back(CommandRow{"cancel_quit", CommandMode::Inline, cancel_quit});
  rows.push_back(CommandRow{"save_settings", CommandMode::Task, save_settings_command});
  return rows;
}

}  // namespace torvane
