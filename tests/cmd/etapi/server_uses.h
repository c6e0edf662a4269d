// What an agent server started by a test uses of an application: a recording shell behind an
// outlet, and notes and a trust store of its own, shared the way the application shares them.
#pragma once

#include <memory>

#include "cmd/categories/categories.h"
#include "cmd/etapi/server/server.h"
#include "cmd/notes/notes_state.h"
#include "cmd/trust/trust_state.h"
#include "core/shell_outlet.h"
#include "platform/shell/recording_shell.h"
#include "support/env_data_folder.h"

namespace torvane::testing {

struct TestServerUses {
  // In the data folder the environment names when it is made, or in `data`.
  TestServerUses() : TestServerUses(env_data_folder()) {}
  explicit TestServerUses(const DataFolder& data)
      : notes(std::make_shared<NotesLock>(data)),
        trust(std::make_shared<TrustState>(data)),
        categories(std::make_shared<CategoriesState>(data)) {}
  ~TestServerUses() { outlet->close(); }

  // The outlet a server emits through, attached to the shell.
  std::shared_ptr<ShellOutlet> events() {
    outlet->attach(shell);
    return outlet;
  }
  EtapiStores stores() const { return {notes, trust, categories}; }

  RecordingShell shell;
  std::shared_ptr<NotesLock> notes;
  std::shared_ptr<TrustState> trust;
  std::shared_ptr<CategoriesState> categories;
  std::shared_ptr<ShellOutlet> outlet = std::make_shared<ShellOutlet>();
};

}  // namespace torvane::testing
