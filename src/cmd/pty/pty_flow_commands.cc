#include "cmd/pty/pty_flow_commands.h"

#include "cmd/pty/pty_state.h"
#include "util/id.h"

namespace torvane {
namespace {

struct AckArgs {
  std::string id;
  std::uint32_t bytes = 0;
  static auto fields() { return std::tuple{arg("id", &AckArgs::id), arg("bytes", &AckArgs::bytes)}; }
};

// An id that names no terminal is ignored: the session may have ended while the page drew.
void pty_ack(Core& core, const AckArgs& a) {
  if (!validate_id(a.id) || !a.id.starts_with("pty-")) return;
  if (auto session = find_pty_session(core.pty, a.id)) acknowledge_pty_output(*session->shared, a.bytes);
}

}  // namespace

CommandRows pty_flow_commands_rows() { return {command<AckArgs>("pty_ack", CommandMode::Inline, pty_ack)}; }

}  // namespace torvane
