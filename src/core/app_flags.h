// What a settings load tells start-up beside the settings; any thread may read it. The
// application holds the one set its settings load made (App::flags). The window life's flags
// live in its state (WindowState).
#pragma once

#include <atomic>

namespace torvane {

struct AppFlags {
  // Set by each settings load that decodes a record: true when the file referred to a stored
  // token that could not be read. Start-up reads it so as not to replace an unreadable token.
  std::atomic<bool> token_keyring_failed{false};
};

}  // namespace torvane
