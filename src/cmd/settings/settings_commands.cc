#include "cmd/settings/settings_commands.h"

#include "cmd/settings/app_state.h"

namespace torvane {
namespace {

struct SaveSettingsArgs {
  Settings settings;
  static auto fields() { return std::tuple{arg("settings", &SaveSettingsArgs::settings)}; }
};

json::OrderedValue runner_defaults() {
  Settings defaults;
  defaults.runners = default_runners();
  return settings_to_json(defaults)["runners"];
}

}  // namespace

CommandRows settings_commands_rows() {
  return {
      command("get_settings", CommandMode::Inline,
              [](Core& core) { return settings_to_json(core.app.settings.snapshot()); }),
      command("runner_defaults", CommandMode::Inline, [](Core&) { return runner_defaults(); }),
      command<SaveSettingsArgs>("save_settings", CommandMode::Task, [](Core& core, SaveSettingsArgs a) {
        return save_settings(core.app.settings, std::move(a.settings));
      }),
  };
}

}  // namespace torvane
