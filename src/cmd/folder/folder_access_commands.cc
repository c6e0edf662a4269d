#include "cmd/folder/folder_access_commands.h"

#include "lib/access/path_grants.h"

namespace torvane {
namespace {

// The grants at or under the root are forgotten by their text; nothing there is opened.
struct RootArgs {
  std::string root;
  static auto fields() { return std::tuple{key_arg("root", &RootArgs::root)}; }
};

}  // namespace

CommandRows folder_access_commands_rows(PathGate& gate) {
  // On the blocking pool: it waits for the prompt lock, which a prompt may hold for long.
  return {blocking_command<RootArgs>("folder_forget_access",
                                     [&gate](Core&, const RootArgs& a) { return gate.forget_access(a.root); })};
}

}  // namespace torvane
