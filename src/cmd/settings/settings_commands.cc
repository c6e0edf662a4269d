/*
 * Answers the page's reads and saves of the settings from one store: a read serialises a snapshot,
 * a save moves the decoded record into save_settings. The rows hold both arguments by reference,
 * so the store and the keyring must outlive them.
 */
#include "cmd/settings/settings_commands.h"

#include "cmd/settings/settings_file.h"


namespace torvane {
namespace {

struct SaveSettingsArgs {
  Settings settings;
  static auto fields() { return std::tuple{arg("settings", &SaveSettingsArgs::settings)}; }
};

// Goes through a whole default record, so the runners come out in the form settings_to_json gives
// them there.
json::OrderedValue runner_defaults() {
  Settings defaults;
  defaults.runners = default_runners();
  return settings_to_json(defaults)["runners"];
}

}  // namespace

CommandRows settings_commands_rows(SettingsStore& settings, CredentialStore& keyring) {
  // The record carries the agent token in clear, both ways.
  return {
      holding_secrets(command("get_settings", CommandMode::Inline,
                              [&settings](Core&) { return JsonText{settings_reply_text(settings.snapshot())}; })),
      command("runner_defaults", CommandMode::Inline, [](Core&) { return runner_defaults(); }),
      holding_secrets(command<SaveSettingsArgs>("save_settings", CommandMode::Task,
                                                [&settings, &keyring](Core&, SaveSettingsArgs a) {
                                                  return save_settings(settings, keyring, std::move(a.settings));
                                                })),
  };
}

}  // namespace torvane
