#include "cmd/folder/folder_access_commands.h"

#include "cmd/folder/path_grants.h"
#include "core/runtime.h"

namespace torvane {
namespace {

// On the blocking pool: it waits for the prompt lock, which a prompt may hold for long.
Result<Reply> forget_access_command(Core& core, Args& args) {
  auto root = args.get<std::string>("root");
  if (!root) return std::unexpected(root.error());
  auto done = core.runtime.run_blocking([root = std::move(*root)] { return folder_forget_access(root); });
  if (!done) return std::unexpected(done.error());
  if (!*done) return std::unexpected(done->error());
  return Reply::null();
}

}  // namespace

CommandRows folder_access_commands_rows() {
  CommandRows rows;
  rows.push_back(CommandRow{"folder_forget_access", CommandMode::Task, forget_access_command});
  return rows;
}

}  // namespace torvane
