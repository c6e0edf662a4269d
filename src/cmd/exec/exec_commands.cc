#include "cmd/exec/exec_commands.h"

#include "cmd/exec/exec_state.h"
#include "cmd/exec/exec_stream.h"
#include "cmd/exec/one_shot.h"
#include "cmd/settings/app_state.h"

namespace torvane {
namespace {

struct ShellArgs {
  std::string cmd;
  std::optional<std::uint64_t> timeout_ms;
  static auto fields() { return std::tuple{arg("cmd", &ShellArgs::cmd), arg("timeoutMs", &ShellArgs::timeout_ms)}; }
};

struct IdArgs {
  std::string id;
  static auto fields() { return std::tuple{arg("id", &IdArgs::id)}; }
};

std::string exec_shell(Core& core, const ShellArgs& args) {
  const Settings settings = core.app.settings.snapshot();
  auto outcome = run_command_collect(shell_command(settings.shell, settings.shell_arg, args.cmd),
                                     run_timeout(args.timeout_ms));
  if (!outcome) return "Error: " + outcome.error().message;
  return format_run_result(*outcome);
}

}  // namespace

CommandRows exec_commands_rows() {
  return {
      blocking_command<ShellArgs>("exec_shell", exec_shell),
      command<IdArgs>("exec_cancel", CommandMode::UiThread,
                      [](Core& core, const IdArgs& args) { return exec_cancel(core.exec, args.id); }),
  };
}

}  // namespace torvane
