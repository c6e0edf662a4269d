// Starting a helper program that runs on its own (a browser opener): standard streams on
// /dev/null, no inherited descriptors, the environment without our own secrets, and reaped in
// the background so it never lingers as a zombie.
#pragma once

#include <string>
#include <vector>

#include "platform/spawn/reaper.h"
#include "util/error.h"

namespace torvane {

// Finds `program` on PATH and starts it with `arguments`, reaped by one of `reapers`; the error
// is the system's text.
Result<void> spawn_detached(Reapers& reapers, const std::string& program, const std::vector<std::string>& arguments);

}  // namespace torvane
