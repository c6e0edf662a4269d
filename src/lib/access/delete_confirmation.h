// The confirmation the user gives before anything is deleted for good, whether an entry of a
// linked folder or a batch of files picked anywhere: one dialog, its title, buttons and default
// the same wherever it is asked.
#pragma once

#include <string>

#include "platform/shell/shell.h"

namespace torvane {

// True when the user chose "Delete Permanently"; the user asked for the delete, so Enter
// chooses it.
bool confirm_permanent_delete(Shell& shell, std::string text);

}  // namespace torvane
