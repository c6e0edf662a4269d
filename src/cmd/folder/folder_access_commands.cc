#include "cmd/folder/folder_access_commands.h"

#include "cmd/folder/path_grants.h"
#include "lib/runtime.h"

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

void register_folder_access_commands(Dispatcher& dispatcher) {
  dispatcher.add("folder_forget_access", forget_access_command);
}

}  // namespace torvane
