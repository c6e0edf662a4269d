// What an agent server started by a test uses of an application: a recording shell behind an
// outlet, and notes and a trust store of its own, shared the way the application shares them.
#pragma once

#include <memory>

#include "cmd/etapi/server/server.h"
#include "cmd/notes/notes_state.h"
#include "cmd/trust/trust_state.h"
#include "core/shell_outlet.h"
#include "platform/shell/recording_shell.h"

namespace torvane::testing {

struct TestServerUses {
  ~TestServerUses() { outlet->close(); }

  etapi::EtapiServerUses operator()() {
    outlet->attach(shell);
    return {outlet, notes, trust};
  }

  RecordingShell shell;
  std::shared_ptr<NotesLock> notes = std::make_shared<NotesLock>();
  std::shared_ptr<TrustState> trust = std::make_shared<TrustState>();
  std::shared_ptr<ShellOutlet> outlet = std::make_shared<ShellOutlet>();
};

}  // namespace torvane::testing
